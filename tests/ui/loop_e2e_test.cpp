// The real dialog on the Linux layer and a real loop device: attaching the device refreshes the
// list through the kernel's events, writing an image through the dialog puts it onto the device,
// detaching removes the row; a loop device the list does not show comes and goes without touching
// the choice; a cancel says what the device holds. Needs root (losetup, raw access); skips when
// it cannot have a loop device. Only the test's own loop device counts as removable.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/platform_ext.h"
#include "ui/DeviceMonitor.h"
#include "ui_fixture.h"

using namespace uitest;

namespace {

struct Result {
    int status = -1;
    std::string output;
};

// Runs a program with the given arguments (no shell) and collects what it prints.
Result RunProgram(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    Result result;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void WriteFile(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<char> ReadBytes(const std::string& path, std::size_t count) {
    std::vector<char> bytes(count);
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

class LoopEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        unsetenv("TESSAROLL_LOOP_REMOVABLE");
        char dir[] = "/tmp/tessaroll_loop_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override {
        for (const std::string& loop : {m_loop, m_other}) {
            if (!loop.empty())
                RunProgram({"losetup", "-d", loop});
        }
        unsetenv("TESSAROLL_LOOP_REMOVABLE");
        for (const char* name : {"/medium.bin", "/image.img", "/other.bin"})
            std::remove((m_dir + name).c_str());
        rmdir(m_dir.c_str());
    }

    // Attaches `file` as a loop device; empty (with the reason in `why`) when that is not allowed.
    static std::string Attach(const std::string& file, std::string* why) {
        const Result attach = RunProgram({"losetup", "--find", "--show", file});
        if (attach.status != 0) {
            *why = attach.output;
            return {};
        }
        return attach.output.substr(0, attach.output.find('\n'));
    }
    // Attaches the medium and lets the list show it (and no other loop device).
    bool AttachMedium(const std::string& file, std::string* why) {
        m_loop = Attach(file, why);
        if (m_loop.empty())
            return false;
        setenv("TESSAROLL_LOOP_REMOVABLE", m_loop.c_str(), 1);
        return true;
    }

    std::string m_dir;
    std::string m_loop;
    std::string m_other;  // a loop device the list does not show
};

int RowOf(QTreeWidget* list, char letter) {
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(0).startsWith(QLatin1Char(letter)))
            return i;
    }
    return -1;
}

}  // namespace

TEST_F(LoopEndToEnd, AttachWriteImageDetach) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for losetup and raw access to the loop device";

    constexpr std::size_t kMediumBytes = 8 << 20;
    const std::string medium = m_dir + "/medium.bin";
    const std::string imagePath = m_dir + "/image.img";
    WriteFile(medium, std::vector<char>(kMediumBytes, static_cast<char>(0xEE)));
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::vector<char> image(3 * (1 << 20) + 1000);  // a last partial sector, padded with zeros
    for (char& byte : image)
        byte = static_cast<char>(random());
    WriteFile(imagePath, image);
    RecordProperty("seed", std::to_string(seed));
    std::printf("image seed %u\n", seed);

    FakeUi ui;
    CMainDlg dlg(nullptr, &ui);
    CDeviceMonitor monitor([&dlg](WPARAM type) { dlg.OnDeviceChange(type, 0); });
    ASSERT_TRUE(monitor.IsListening());
    dlg.show();
    auto* list = static_cast<QTreeWidget*>(dlg.GetDlgItem(IDC_MEDIA_LIST));

    std::string why;
    if (!AttachMedium(medium, &why))
        GTEST_SKIP() << "losetup is not permitted here: " << why;

    char letter = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            letter = GetLetterForDeviceNode(m_loop);
            return letter != 0 && RowOf(list, letter) >= 0;
        },
        std::chrono::seconds(10)))
        << "no row for " << m_loop << " after attaching it";

    list->topLevelItem(RowOf(list, letter))->setSelected(true);
    dlg.m_browse.setText(QString::fromStdString(imagePath));
    auto* start = static_cast<QAbstractButton*>(dlg.GetDlgItem(IDC_START));
    ASSERT_TRUE(start->isEnabled());
    start->click();
    ASSERT_TRUE(PumpUntil([&] { return !ui.boxes.empty(); }, std::chrono::seconds(60)));
    ASSERT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Abgeschlossen!")});
    EXPECT_FALSE(dlg.Logic().m_jobRunning);

    const std::size_t padded = (image.size() + 511) / 512 * 512;
    const std::vector<char> device = ReadBytes(m_loop, kMediumBytes);
    ASSERT_EQ(device.size(), kMediumBytes);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), device.begin())) << "seed " << seed;
    EXPECT_EQ(std::count(device.begin() + image.size(), device.begin() + padded, 0),
              static_cast<long>(padded - image.size()));
    EXPECT_EQ(std::count(device.begin() + padded, device.end(), static_cast<char>(0xEE)),
              static_cast<long>(kMediumBytes - padded));

    ASSERT_EQ(RunProgram({"losetup", "-d", m_loop}).status, 0);
    m_loop.clear();
    EXPECT_TRUE(PumpUntil([&] { return RowOf(list, letter) < 0; }, std::chrono::seconds(10)))
        << "the row stayed after detaching";
}

// The new user: a row chosen and the focus on Starten, another disk came and went (one
// the list does not show), and Space for Starten closed the window. Here the choice, Starten and
// the focus stay; then a write cancelled at once ends in words that match what the device holds.
TEST_F(LoopEndToEnd, AnUnlistedDiskLeavesTheChoiceAndACancelSaysWhatTheMediumHolds) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for losetup and raw access to the loop device";

    constexpr std::size_t kMediumBytes = 64 << 20;
    const std::string medium = m_dir + "/medium.bin";
    const std::string imagePath = m_dir + "/image.img";
    WriteFile(medium, std::vector<char>(kMediumBytes, static_cast<char>(0xEE)));
    WriteFile(m_dir + "/other.bin", std::vector<char>(1 << 20, 0));
    std::mt19937 random(std::random_device{}());
    std::vector<char> image(24 << 20);
    for (char& byte : image)
        byte = static_cast<char>(random());
    WriteFile(imagePath, image);

    FakeUi ui;
    CMainDlg dlg(nullptr, &ui);
    int events = 0;
    CDeviceMonitor monitor([&](WPARAM type) {
        ++events;
        dlg.OnDeviceChange(type, 0);
    });
    ASSERT_TRUE(monitor.IsListening());
    dlg.show();
    auto* list = static_cast<QTreeWidget*>(dlg.GetDlgItem(IDC_MEDIA_LIST));
    auto* start = static_cast<QAbstractButton*>(dlg.GetDlgItem(IDC_START));
    auto* status = static_cast<QLabel*>(dlg.GetDlgItem(IDC_SPEED));

    std::string why;
    if (!AttachMedium(medium, &why))
        GTEST_SKIP() << "losetup is not permitted here: " << why;
    char letter = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            letter = GetLetterForDeviceNode(m_loop);
            return letter != 0 && RowOf(list, letter) >= 0;
        },
        std::chrono::seconds(10)))
        << "no row for " << m_loop << " after attaching it";
    list->topLevelItem(RowOf(list, letter))->setSelected(true);
    dlg.m_browse.setText(QString::fromStdString(imagePath));
    start->setFocus();
    ASSERT_TRUE(start->isEnabled());
    ASSERT_EQ(dlg.focusWidget(), start);

    const auto chosenAndReady = [&] {
        const QList<QTreeWidgetItem*> selected = list->selectedItems();
        EXPECT_EQ(selected.size(), 1);
        if (!selected.isEmpty()) {
            EXPECT_TRUE(selected[0]->text(0).startsWith(QLatin1Char(letter)));
        }
        EXPECT_TRUE(start->isEnabled());
        EXPECT_EQ(dlg.focusWidget(), start);
    };
    const auto untilAnEvent = [&] {
        const int seen = events;
        return PumpUntil([&] { return events > seen; }, std::chrono::seconds(10));
    };
    {
        SCOPED_TRACE("attached");
        m_other = Attach(m_dir + "/other.bin", &why);
        ASSERT_FALSE(m_other.empty()) << why;
        ASSERT_TRUE(untilAnEvent()) << "no device event for " << m_other;
        chosenAndReady();
    }
    {
        SCOPED_TRACE("detached");
        ASSERT_EQ(RunProgram({"losetup", "-d", m_other}).status, 0);
        m_other.clear();
        ASSERT_TRUE(untilAnEvent()) << "no device event for the detach";
        chosenAndReady();
    }

    // Cancelled before the dialog has handled a single report of the job: the first one carries
    // the cancel, and the job's last report comes once it has let go of the device.
    start->click();
    ASSERT_EQ(ui.questions.size(), 1u);
    dlg.OnCancelClicked();
    EXPECT_TRUE(dlg.isVisible());
    ASSERT_TRUE(PumpUntil([&] { return !ui.boxes.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(status->text(), QStringLiteral("Abgebrochen"));
    EXPECT_FALSE(dlg.Logic().m_jobActive);
    const QString box = ui.boxes[0].text;
    const std::vector<char> device = ReadBytes(m_loop, kMediumBytes);
    ASSERT_EQ(device.size(), kMediumBytes);
    const QString partly = QStringLiteral(
        "Abgebrochen. Das Medium wurde teilweise überschrieben: es enthält die ersten ");
    if (box == QStringLiteral("Abgebrochen. Das Medium wurde nicht verändert.")) {
        EXPECT_EQ(std::count(device.begin(), device.end(), static_cast<char>(0xEE)),
                  static_cast<long>(kMediumBytes));
    } else {
        ASSERT_TRUE(box.startsWith(partly)) << box.toStdString();
        // "0,5 MB" or "24 MB": rounded down, so the device holds at least that much of the image.
        const QString amount = box.mid(partly.size()).section(QLatin1Char(' '), 0, 0);
        bool number = false;
        const double mb =
            QString(amount).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&number);
        ASSERT_TRUE(number) << amount.toStdString();
        const auto bytes = static_cast<std::size_t>(mb * 1024 * 1024);
        EXPECT_TRUE(
            std::equal(image.begin(), image.begin() + static_cast<long>(bytes), device.begin()))
            << box.toStdString();
    }
    std::printf("after the cancel: %s\n", box.toStdString().c_str());
}
