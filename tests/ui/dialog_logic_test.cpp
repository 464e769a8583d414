// The dialog's logic without any window: a fake view records what it is told to show and answers
// from a script, the media come from the simulated platform, and launched jobs are recorded
// instead of run.
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "sim/sim_fixture.h"
#include "ui/MainDlgLogic.h"
#include "ui/resource.h"

using Brennwick::stProgressInfo;
using namespace std::chrono;

namespace {

class FakeView final : public IMainDlgView {
  public:
    struct Box {
        BoxOwner owner;
        std::string text;
        std::string title;
        BoxIcon icon;
    };
    struct TaskbarLog {
        std::vector<TaskbarState> states;
        std::uint64_t completed = 0;
        std::uint64_t total = 0;
    };
    class Taskbar final : public ITaskbarProgress {
      public:
        explicit Taskbar(std::shared_ptr<TaskbarLog> log) : m_log(std::move(log)) {}
        void SetValue(std::uint64_t completed, std::uint64_t total) override {
            m_log->completed = completed;
            m_log->total = total;
        }
        void SetState(TaskbarState state) override { m_log->states.push_back(state); }

      private:
        std::shared_ptr<TaskbarLog> m_log;
    };

    // What the controls show now.
    std::map<int, std::string> text;
    std::map<int, bool> enabled;
    int checked = 0;
    int focus = 0;
    int rangeUpper = -1;
    int pos = -1;
    std::vector<MediumRow> rows;

    // What was asked and shown.
    std::vector<Box> boxes;
    std::vector<std::string> questions;
    std::deque<bool> answers;                      // Ja when none is left
    std::vector<std::string> fileDialogs;          // "open <initial> <filter>" or "save <filter>"
    std::deque<std::optional<std::string>> files;  // nullopt: cancelled
    std::function<void()> whileAsking;
    int flashes = 0;
    bool ended = false;
    bool taskbarAvailable = true;
    std::shared_ptr<TaskbarLog> taskbar = std::make_shared<TaskbarLog>();
    std::set<std::string> existingFiles;
    system_clock::time_point now{seconds(1'700'000'000)};

    void SetText(int id, const std::string& t) override { text[id] = t; }
    void Enable(int id, bool e) override { enabled[id] = e; }
    void Check(int id) override { checked = id; }
    void SetFocus(int id) override { focus = id; }
    void SetProgressRange(int upper) override { rangeUpper = upper; }
    void SetProgressPos(int p) override { pos = p; }
    void SetMediumRows(const std::vector<MediumRow>& r) override { rows = r; }
    void ShowMessage(BoxOwner owner, const std::string& t, const std::string& title,
                     BoxIcon icon) override {
        boxes.push_back({owner, t, title, icon});
    }
    bool AskYesNo(const std::string& t, const std::string& title) override {
        EXPECT_EQ(title, "tessaroll");
        questions.push_back(t);
        if (whileAsking)
            whileAsking();
        if (answers.empty())
            return true;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<std::string> AskOpenFile(const std::string& initial, const std::string& filter,
                                           const std::string& ext) override {
        EXPECT_EQ(ext, "IMG");
        fileDialogs.push_back("open " + initial + " " + filter);
        return NextFile();
    }
    std::optional<std::string> AskSaveFile(const std::string& filter,
                                           const std::string& ext) override {
        EXPECT_EQ(ext, "IMG");
        fileDialogs.push_back("save " + filter);
        return NextFile();
    }
    void FlashWindow() override { ++flashes; }
    std::unique_ptr<ITaskbarProgress> CreateTaskbar() override {
        if (!taskbarAvailable)
            return nullptr;
        return std::make_unique<Taskbar>(taskbar);
    }
    void EndDialog() override { ended = true; }
    HWND ProgressWindow() override { return reinterpret_cast<HWND>(0x1234); }
    std::string AppTitle() override { return "tessaroll"; }
    bool FileExists(const std::string& path) override { return existingFiles.count(path) != 0; }
    std::string ToLocal8Bit(const std::string& t) override { return t; }
    std::string FromLocal8Bit(const std::string& t) override { return t; }
    system_clock::time_point Now() override { return now; }

    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const Box& b : boxes)
            texts.push_back(b.text);
        return texts;
    }

  private:
    std::optional<std::string> NextFile() {
        if (files.empty())
            return std::nullopt;
        auto file = files.front();
        files.pop_front();
        return file;
    }
};

LPARAM Message(const std::shared_ptr<stProgressInfo>& record) {
    return reinterpret_cast<LPARAM>(new std::shared_ptr<stProgressInfo>(record));
}

class DialogLogicTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        NewDialog();
    }

    // A dialog of its own for each case of a table, on media of its own.
    void NewDialog() {
        sim::Reset();
        view = FakeView();
        launched.clear();
        logic = std::make_unique<CMainDlgLogic>(view, [this](const JobRequest& request) {
            if (launchFails)
                throw std::runtime_error("no thread");
            launched.push_back(request);
        });
    }

    void AddMedium(char letter, const std::string& label, std::uint64_t size = 1024 * 1024,
                   const std::string& node = "", const std::string& vendor = "",
                   const std::string& model = "") {
        sim::Drive drive;
        drive.letter = letter;
        drive.label = label;
        drive.diskSize = size;
        drive.node = node;
        drive.vendor = vendor;
        drive.model = model;
        sim::AddDrive(drive);
    }

    int RowOf(char letter) const {
        for (std::size_t i = 0; i < logic->Rows().size(); ++i) {
            if (logic->Rows()[i].letter == letter)
                return static_cast<int>(i);
        }
        ADD_FAILURE() << "no row for " << letter;
        return -1;
    }

    void Mode(int id) {
        if (id == IDC_MODE_WRITE_IMAGE)
            logic->OnModeWriteImage();
        else if (id == IDC_MODE_BACKUP)
            logic->OnModeBackup();
        else
            logic->OnModeWipe();
    }

    // Initialised, `letter` selected, a file named that exists, in mode `mode`.
    void Ready(int mode, char letter = 'E') {
        logic->OnInitDialog();
        Mode(mode);
        logic->OnMediumSelectionChanged(RowOf(letter));
        view.existingFiles.insert("/images/a.img");
        logic->OnFileFieldChanged("/images/a.img");
    }

    bool StartEnabled() { return view.enabled[IDC_START]; }

    std::shared_ptr<stProgressInfo> Started(std::uint64_t total, std::uint32_t sectorSize = 512) {
        auto record = std::make_shared<stProgressInfo>();
        record->totalSectors = total;
        record->sectorSize = sectorSize;
        record->lastSampleTime = view.now;
        Report(record);
        return record;
    }
    void Report(const std::shared_ptr<stProgressInfo>& record) {
        logic->OnJobProgress(0, Message(record));
    }

    FakeView view;
    std::unique_ptr<CMainDlgLogic> logic;
    std::vector<JobRequest> launched;
    bool launchFails = false;
};

}  // namespace

TEST_F(DialogLogicTest, OpensWithRowsInDescendingOrderWriteModeAndFocusOnClose) {
    AddMedium('E', "STICK", 8'000'000'000, "/dev/sdb", "SanDisk", "Cruzer");
    AddMedium('G', "", 1023);
    logic->OnInitDialog();

    ASSERT_EQ(view.rows.size(), 2u);
    EXPECT_EQ(view.rows[0].name, "G:\\ ()");
    EXPECT_EQ(view.rows[0].size, "1023 B");
    EXPECT_EQ(view.rows[1].name, "E:\\ (STICK)");
    EXPECT_EQ(view.rows[1].size, "7.451 GB");
    EXPECT_EQ(view.rows[1].toolTip,
              "Gerät: /dev/sdb\nHersteller: SanDisk\nModell: Cruzer\nAnschluss: USB\n"
              "Größe: 8000000000 Bytes");
    EXPECT_FALSE(view.rows[1].identity.empty());
    EXPECT_NE(view.rows[0].identity, view.rows[1].identity);
    EXPECT_EQ(view.checked, IDC_MODE_WRITE_IMAGE);
    EXPECT_FALSE(StartEnabled());
    EXPECT_EQ(view.text[IDCANCEL], "Schließen");
    EXPECT_EQ(view.focus, IDCANCEL);
    EXPECT_EQ(logic->SelectedRow(), -1);
}

TEST_F(DialogLogicTest, StartIsEnabledByModeSelectionFileAndNoJob) {
    struct Case {
        int mode;
        bool selected;
        const char* file;
        bool running;
        bool active;
        bool enabled;
    };
    const Case cases[] = {
        {IDC_MODE_WRITE_IMAGE, false, "a.img", false, false, false},
        {IDC_MODE_WRITE_IMAGE, true, "", false, false, false},
        {IDC_MODE_WRITE_IMAGE, true, "a.img", false, false, true},
        {IDC_MODE_WRITE_IMAGE, true, " ", false, false, true},  // not trimmed
        {IDC_MODE_WRITE_IMAGE, true, "a.img", true, false, false},
        {IDC_MODE_WRITE_IMAGE, true, "a.img", false, true, false},
        {IDC_MODE_BACKUP, true, "", false, false, false},
        {IDC_MODE_BACKUP, true, "b.img", false, false, true},
        {IDC_MODE_WIPE, false, "", false, false, false},
        {IDC_MODE_WIPE, true, "", false, false, true},
        {IDC_MODE_WIPE, true, "", false, true, false},
    };
    AddMedium('E', "STICK");
    logic->OnInitDialog();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.mode << " selected " << c.selected << " file '" << c.file
                     << "' running " << c.running << " active " << c.active);
        Mode(c.mode);
        logic->OnFileFieldChanged(c.file);
        logic->OnMediumSelectionChanged(c.selected ? 0 : -1);
        logic->m_jobRunning = c.running;
        logic->m_jobActive = c.active;
        logic->UpdateStartButton();
        EXPECT_EQ(StartEnabled(), c.enabled);
    }
}

TEST_F(DialogLogicTest, ModesSetLabelsFieldAndBrowsing) {
    struct Step {
        int radio;
        const char* mediumLabel;
        const char* fileLabel;
        bool fieldEnabled;
        bool openMode;
        const char* browse;  // the "..." button's dialog
    };
    // One walk through the modes; wipe leaves the file label's text and the browse mode alone.
    const Step steps[] = {
        {IDC_MODE_BACKUP, "Quell-Medium:", "Ziel Datei:", true, false, "save"},
        {IDC_MODE_WIPE, "Ziel-Medium:", "Ziel Datei:", false, false, "save"},
        {IDC_MODE_WRITE_IMAGE, "Ziel Medium:", "Quelldatei:", true, true, "open"},
        {IDC_MODE_WIPE, "Ziel-Medium:", "Quelldatei:", false, true, "open"},
    };
    logic->OnInitDialog();
    logic->OnFileFieldChanged("/kept.img");
    for (const Step& s : steps) {
        SCOPED_TRACE(s.radio);
        view.fileDialogs.clear();
        Mode(s.radio);
        EXPECT_EQ(view.checked, s.radio);
        EXPECT_EQ(view.text[IDC_MEDIUM_LABEL], s.mediumLabel);
        EXPECT_EQ(view.text[IDC_FILE_LABEL], s.fileLabel);
        EXPECT_EQ(view.enabled[IDC_FILE_LABEL], s.fieldEnabled);
        EXPECT_EQ(view.enabled[IDC_IMAGE_FILE], s.fieldEnabled);
        EXPECT_EQ(logic->m_openMode, s.openMode);
        EXPECT_EQ(logic->FileText(), "/kept.img");
        view.files.push_back(std::nullopt);
        logic->OnBrowseClicked();
        ASSERT_EQ(view.fileDialogs.size(), 1u);
        EXPECT_EQ(view.fileDialogs[0].substr(0, 4), s.browse);
    }
}

TEST_F(DialogLogicTest, BrowsingPutsTheChosenFileIntoTheField) {
    AddMedium('E', "STICK");
    logic->OnInitDialog();
    logic->OnMediumSelectionChanged(0);
    logic->OnFileFieldChanged("/old.img");
    view.files = {std::string("/images/new.img")};
    logic->OnBrowseClicked();
    EXPECT_EQ(view.fileDialogs,
              std::vector<std::string>{"open /old.img Abbilder, auch komprimiert|*.img;*.iso;"
                                       "*.raw;*.xz;*.gz;*.zst;*.bz2;*.zip|IMG files|*.img|"
                                       "ISO files|*.iso|All Files|*.*||"});
    EXPECT_EQ(view.text[IDC_IMAGE_FILE], "/images/new.img");
    EXPECT_EQ(logic->FileText(), "/images/new.img");
    EXPECT_TRUE(StartEnabled());
}

TEST_F(DialogLogicTest, StartSequencesAskCheckAndLaunch) {
    enum Situation { NoSelection, NoFile, Missing, Nein, Ja, SaveCancelled, Saved, LaunchFails };
    struct Case {
        int mode;
        Situation situation;
        std::vector<std::string> boxes;
        int questions;
        int fileDialogs;
        bool launches;
        bool startEnabled;
        const char* cancelCaption;
        int focus;  // 0: left where it was
    };
    const std::string box = "Kein Medium ausgewählt";
    const Case cases[] = {
        {IDC_MODE_WRITE_IMAGE, NoSelection, {box}, 0, 0, false, false, "Schließen", 0},
        {IDC_MODE_BACKUP, NoSelection, {box}, 0, 0, false, false, "Schließen", 0},
        {IDC_MODE_WIPE, NoSelection, {box}, 0, 0, false, false, "Schließen", 0},
        {IDC_MODE_WRITE_IMAGE,
         NoFile,
         {"Keine Datai ausgewählt"},
         0,
         0,
         false,
         false,
         "Schließen",
         0},
        {IDC_MODE_WRITE_IMAGE,
         Missing,
         {"Datei nicht gefunden."},
         0,
         0,
         false,
         false,
         "Schließen",
         0},
        {IDC_MODE_WRITE_IMAGE, Nein, {}, 1, 0, false, true, "Schließen", IDC_START},
        {IDC_MODE_WRITE_IMAGE, Ja, {}, 1, 0, true, false, "Abbrechen", 0},
        {IDC_MODE_WIPE, Nein, {}, 1, 0, false, true, "Schließen", IDC_START},
        {IDC_MODE_WIPE, Ja, {}, 1, 0, true, false, "Abbrechen", 0},
        {IDC_MODE_BACKUP, SaveCancelled, {}, 0, 1, false, true, "Schließen", IDC_START},
        {IDC_MODE_BACKUP, Saved, {}, 0, 1, true, false, "Abbrechen", 0},
        // The thread cannot be started: nothing is on its way, so Cancel closes again.
        {IDC_MODE_WIPE, LaunchFails, {}, 1, 0, false, false, "Abbrechen", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " situation " << c.situation);
        NewDialog();
        launchFails = c.situation == LaunchFails;
        AddMedium('E', "STICK");
        Ready(c.mode);
        view.focus = 0;
        if (c.situation == NoSelection)
            logic->OnMediumSelectionChanged(-1);
        if (c.situation == NoFile)
            logic->OnFileFieldChanged("");
        if (c.situation == Missing)
            logic->OnFileFieldChanged("/images/missing.img");
        view.answers = {c.situation != Nein};
        view.files = {c.situation == Saved ? std::optional<std::string>("/backups/e.img")
                                           : std::nullopt};

        logic->OnStartClicked();
        EXPECT_EQ(view.BoxTexts(), c.boxes);
        for (const FakeView::Box& b : view.boxes) {
            EXPECT_EQ(b.owner, BoxOwner::Dialog);
            EXPECT_EQ(b.icon, BoxIcon::Error);
            EXPECT_EQ(b.title, c.situation == NoSelection ? "Fehler" : "Error");
        }
        EXPECT_EQ(static_cast<int>(view.questions.size()), c.questions);
        EXPECT_EQ(static_cast<int>(view.fileDialogs.size()), c.fileDialogs);
        EXPECT_EQ(StartEnabled(), c.startEnabled);
        EXPECT_EQ(view.text[IDCANCEL], c.cancelCaption);
        EXPECT_EQ(view.focus, c.focus);
        EXPECT_EQ(logic->m_jobActive, c.launches);
        ASSERT_EQ(launched.size(), c.launches ? 1u : 0u);
        if (c.launches) {
            const JobRequest& job = launched[0];
            EXPECT_EQ(job.letter, 'E');
            EXPECT_EQ(job.options.diskIdentity, logic->Rows()[0].identity);
            EXPECT_TRUE(job.options.verify);
            EXPECT_EQ(job.options.probe, c.mode == IDC_MODE_WRITE_IMAGE);
            EXPECT_EQ(g_hProgressWnd, reinterpret_cast<HWND>(0x1234));
            if (c.mode == IDC_MODE_WRITE_IMAGE) {
                EXPECT_EQ(job.path, "/images/a.img");
            } else if (c.mode == IDC_MODE_BACKUP) {
                EXPECT_EQ(job.path, "/backups/e.img");  // the dialog's answer, not the field
            }
            EXPECT_EQ(job.mode, c.mode == IDC_MODE_WRITE_IMAGE ? CMainDlgLogic::ModeWriteImage
                                : c.mode == IDC_MODE_BACKUP    ? CMainDlgLogic::ModeBackup
                                                               : CMainDlgLogic::ModeWipe);
            // Launching: a second click starts nothing until the job has ended.
            logic->OnStartClicked();
            EXPECT_EQ(launched.size(), 1u);
        }
    }
    g_hProgressWnd = nullptr;
}

TEST_F(DialogLogicTest, ConfirmationNamesTheMediumWithWhatTheSystemKnows) {
    struct Case {
        const char* label;
        const char* node;
        const char* vendor;
        const char* model;
        const char* question;
    };
    const Case cases[] = {
        {"STICK", "/dev/sdb", "SanDisk", "Cruzer  Blade",
         "Alle Daten auf E:\\ (STICK) – 64.00 MB, /dev/sdb, SanDisk Cruzer Blade – werden "
         "überschrieben. Fortfahren?"},
        {"", "/dev/mmcblk0", "", " SD16G ",
         "Alle Daten auf E:\\ () – 64.00 MB, /dev/mmcblk0, SD16G – werden überschrieben. "
         "Fortfahren?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        NewDialog();
        AddMedium('E', c.label, 64 << 20, c.node, c.vendor, c.model);
        Ready(IDC_MODE_WIPE);
        view.answers = {false};
        logic->OnStartClicked();
        EXPECT_EQ(view.questions, std::vector<std::string>{c.question});
    }
}

TEST_F(DialogLogicTest, ADiskSwappedWhileTheQuestionStandsRefreshesAndStartsNothing) {
    AddMedium('E', "STICK");
    Ready(IDC_MODE_WIPE);
    view.whileAsking = [] {
        sim::RemoveDrive('E');
        sim::Drive other;
        other.letter = 'E';
        other.label = "OTHER";
        sim::AddDrive(other);
    };
    logic->OnStartClicked();
    EXPECT_TRUE(launched.empty());
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_NE(view.boxes[0].text.find("nicht mehr dasselbe"), std::string::npos);
    ASSERT_EQ(view.rows.size(), 1u);
    EXPECT_EQ(view.rows[0].name, "E:\\ (OTHER)\n");
    EXPECT_EQ(logic->SelectedRow(), -1);
    EXPECT_FALSE(StartEnabled());
    EXPECT_FALSE(logic->m_jobActive);
}

TEST_F(DialogLogicTest, DeviceEventsRebuildTheListForArrivalRemovalAndNodeChangeOnly) {
    struct Case {
        WPARAM type;
        bool refreshes;
    };
    const Case cases[] = {
        {kDeviceArrival, true},   {kDeviceRemoveComplete, true},
        {kDevNodesChanged, true}, {0x8001, false},
        {0x8003, false},          {0x0018, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(IDC_MODE_WRITE_IMAGE);
        ASSERT_TRUE(StartEnabled());
        AddMedium('G', "CARD");
        EXPECT_EQ(logic->OnDeviceChange(c.type), c.refreshes);
        if (c.refreshes) {
            ASSERT_EQ(view.rows.size(), 2u);
            EXPECT_EQ(view.rows[0].name, "G:\\ (CARD)\n");
            EXPECT_EQ(view.rows[1].name, "E:\\ (STICK)\n");
            EXPECT_EQ(logic->SelectedRow(), -1);
            EXPECT_FALSE(StartEnabled());
        } else {
            EXPECT_EQ(view.rows.size(), 1u);
            EXPECT_EQ(logic->SelectedRow(), 0);
            EXPECT_TRUE(StartEnabled());
        }
    }
}

TEST_F(DialogLogicTest, CancelClosesWhenIdleAndOtherwiseAsksTheJobToStop) {
    AddMedium('E', "STICK");
    Ready(IDC_MODE_WIPE);
    logic->OnStartClicked();  // launched, no report yet
    logic->OnCancelClicked();
    EXPECT_FALSE(view.ended);
    EXPECT_TRUE(logic->m_cancelRequested);

    // The start report carries the cancel to the job.
    auto record = Started(4096);
    EXPECT_TRUE(record->cancel);
    EXPECT_FALSE(logic->m_cancelRequested);
    EXPECT_FALSE(logic->m_jobActive);
    EXPECT_EQ(view.rangeUpper, 0);
    EXPECT_EQ(view.text[IDCANCEL], "Schließen");
    EXPECT_TRUE(StartEnabled());
    EXPECT_TRUE(view.boxes.empty());

    logic->OnCancelClicked();
    EXPECT_TRUE(view.ended);
}

// A check that could read only this computer's cache compared, but proves nothing about the medium:
// the end says so with a warning instead of a plain "done".
TEST_F(DialogLogicTest, TheEndSaysWhenTheCheckCouldReadOnlyTheCache) {
    struct Case {
        int lastPhase;
        bool independent;
        std::string box;
        BoxIcon icon;
    } cases[] = {
        {Brennwick::PhaseCheck, true, "Abgeschlossen!", BoxIcon::Information},
        {Brennwick::PhaseCheck, false,
         "Abgeschlossen! Die Überprüfung konnte aber nur den Zwischenspeicher dieses Computers "
         "lesen, nicht das Medium selbst: sie ist nicht unabhängig.",
         BoxIcon::Warning},
        {Brennwick::PhaseTransfer, false, "Abgeschlossen!", BoxIcon::Information},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lastPhase) + (c.independent ? " independent" : " cache"));
        NewDialog();
        AddMedium('E', "STICK");
        Ready(IDC_MODE_WRITE_IMAGE);
        logic->OnStartClicked();
        auto record = Started(3000);
        record->phase = c.lastPhase;
        record->independentCheck = c.independent;
        record->currentSector = 3000;
        record->finished = true;
        Report(record);
        ASSERT_EQ(view.BoxTexts(), std::vector<std::string>{c.box});
        EXPECT_EQ(view.boxes[0].icon, c.icon);
    }
}

TEST_F(DialogLogicTest, ReportsDriveTheBarTaskbarAndTheJobsEnd) {
    enum End { Completed, Failed, FailedUnknown, Cancelled };
    struct Case {
        End end;
        std::vector<std::string> boxes;
        BoxOwner owner;
        int flashes;
        int rangeUpper;
        int pos;
    };
    const Case cases[] = {
        {Completed, {"Abgeschlossen!"}, BoxOwner::Dialog, 1, 3000, 3000},
        {Failed, {"Failed to unmount the volume"}, BoxOwner::None, 0, 3000, 0},
        {FailedUnknown, {"The job failed with an unknown error."}, BoxOwner::None, 0, 3000, 0},
        {Cancelled, {}, BoxOwner::None, 0, 0, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(IDC_MODE_WRITE_IMAGE);
        logic->OnStartClicked();
        auto record = Started(3000);
        EXPECT_TRUE(logic->m_jobRunning);
        EXPECT_EQ(view.rangeUpper, 3000);
        EXPECT_EQ(view.taskbar->states, std::vector<TaskbarState>{TaskbarState::Indeterminate});
        EXPECT_FALSE(StartEnabled());

        record->currentSector = 2048;
        Report(record);
        EXPECT_EQ(view.pos, 2048);
        EXPECT_EQ(view.taskbar->completed, 2048u);
        EXPECT_EQ(view.taskbar->total, 3000u);

        if (c.end == Completed) {
            record->currentSector = 1024;  // lagging behind: the bar is full all the same
            record->finished = true;
            Report(record);
            EXPECT_FALSE(record->finished);
        } else if (c.end == Cancelled) {
            logic->OnCancelClicked();
            Report(record);
            EXPECT_TRUE(record->cancel);
        } else {
            auto error = std::make_shared<stProgressInfo>();
            error->error =
                c.end == Failed
                    ? std::make_exception_ptr(std::runtime_error("Failed to unmount the volume"))
                    : std::make_exception_ptr(42);
            Report(error);
        }
        EXPECT_EQ(view.BoxTexts(), c.boxes);
        for (const FakeView::Box& b : view.boxes) {
            EXPECT_EQ(b.owner, c.owner);
            EXPECT_EQ(b.title, c.end == Completed ? "tessaroll" : "");
            EXPECT_EQ(b.icon, c.end == Completed ? BoxIcon::Information : BoxIcon::None);
        }
        EXPECT_EQ(view.flashes, c.flashes);
        EXPECT_EQ(view.rangeUpper, c.rangeUpper);
        EXPECT_EQ(view.pos, c.pos);
        EXPECT_EQ(view.taskbar->states.back(), TaskbarState::NoProgress);
        EXPECT_FALSE(logic->m_jobRunning);
        EXPECT_FALSE(logic->m_jobActive);
        EXPECT_EQ(view.text[IDCANCEL], "Schließen");
        EXPECT_TRUE(StartEnabled());

        // Reports still queued for the ended job change nothing, not even one at sector 0.
        view.boxes.clear();
        record->currentSector = 0;
        record->finished = true;
        Report(record);
        EXPECT_FALSE(logic->m_jobRunning);
        EXPECT_TRUE(view.boxes.empty());
        EXPECT_EQ(view.rangeUpper, c.rangeUpper);
    }
}

TEST_F(DialogLogicTest, AJobWithNothingToCopyEndsThoughBothReportsCarrySectorZero) {
    AddMedium('E', "STICK");
    Ready(IDC_MODE_WRITE_IMAGE);
    auto record = Started(0);
    record->finished = true;
    Report(record);
    EXPECT_EQ(view.BoxTexts(), std::vector<std::string>{"Abgeschlossen!"});
    EXPECT_FALSE(logic->m_jobRunning);
    logic->OnCancelClicked();
    EXPECT_TRUE(view.ended);
}

TEST_F(DialogLogicTest, TheBarIsScaledForTotalsBeyondItsRange) {
    struct Case {
        std::uint64_t total;
        int upper;
    };
    const Case cases[] = {
        {1'000'000, 1'000'000},
        {static_cast<std::uint64_t>(INT_MAX), INT_MAX},
        {std::uint64_t{INT_MAX} + 1, 1 << 30},  // halved
        {6'000'000'000, 1'500'000'000},         // quartered
        {std::uint64_t{1} << 40, 1 << 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(IDC_MODE_WIPE);
        auto record = Started(c.total);
        EXPECT_EQ(view.rangeUpper, c.upper);
        record->currentSector = static_cast<std::int64_t>(c.total / 2);
        Report(record);
        EXPECT_NEAR(view.pos, c.upper / 2, 1);
        EXPECT_EQ(view.taskbar->total, c.total);  // the taskbar takes the sectors unscaled
    }
}

TEST_F(DialogLogicTest, SpeedLabelSamplesOnceASecondAndNamesTheCheckPhase) {
    AddMedium('E', "STICK");
    Ready(IDC_MODE_WRITE_IMAGE);
    view.taskbarAvailable = false;  // works without one
    auto record = Started(1'000'000);
    const auto start = view.now;
    struct Step {
        int ms;  // since the start
        int phase;
        std::int64_t sector;
        std::uint32_t sectorSize;
        const char* label;  // null: unchanged since the step before
    };
    const Step steps[] = {
        {999, Brennwick::PhaseTransfer, 20'480, 512, nullptr},  // under a second
        {1000, Brennwick::PhaseTransfer, 20'480, 512, "10.0 MB/s"},
        {2500, Brennwick::PhaseTransfer, 23'480, 512, "1.0 MB/s"},
        {2600, Brennwick::PhaseTransfer, 99'999, 512, nullptr},
        // The check starts again at sector 0 and measures from its own start.
        {3000, Brennwick::PhaseCheck, 0, 512, "Überprüfe …"},
        {3500, Brennwick::PhaseCheck, 2048, 512, nullptr},
        {4001, Brennwick::PhaseCheck, 2048, 4096, "Überprüfe … 8.0 MB/s"},
        {5001, Brennwick::PhaseCheck, 2048, 4096, "Überprüfe … 0.0 MB/s"},
    };
    std::string label = view.text[IDC_SPEED];
    for (const Step& s : steps) {
        SCOPED_TRACE(s.ms);
        view.now = start + milliseconds(s.ms);
        record->phase = s.phase;
        record->currentSector = s.sector;
        record->sectorSize = s.sectorSize;
        Report(record);
        if (s.label != nullptr)
            label = s.label;
        EXPECT_EQ(view.text[IDC_SPEED], label);
        EXPECT_EQ(view.pos, s.sector);
    }
    // Done: no word of checking remains, the check's speed does.
    record->finished = true;
    Report(record);
    EXPECT_EQ(view.text[IDC_SPEED], "0.0 MB/s");
    EXPECT_EQ(view.BoxTexts(), std::vector<std::string>{"Abgeschlossen!"});
}

TEST_F(DialogLogicTest, ACheckTooShortToMeasureEndsWithTheTransferSpeed) {
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(IDC_MODE_WRITE_IMAGE);
        auto record = Started(100'000);
        view.now += seconds(2);
        record->currentSector = 81'920;
        Report(record);
        record->phase = Brennwick::PhaseCheck;
        record->currentSector = 0;
        Report(record);
        ASSERT_EQ(view.text[IDC_SPEED], "Überprüfe …");
        if (cancelled)
            logic->OnCancelClicked();
        record->currentSector = 100'000;
        record->finished = true;
        Report(record);
        EXPECT_EQ(view.text[IDC_SPEED], "20.0 MB/s");
    }
}

TEST(PhaseLabel, TheCheckAndTheProbeHaveWordsOfTheirOwn) {
    EXPECT_EQ(PhaseLabel(Brennwick::PhaseTransfer), "");
    EXPECT_EQ(PhaseLabel(Brennwick::PhaseCheck), "Überprüfe …");
    EXPECT_EQ(PhaseLabel(Brennwick::PhaseProbe), "Prüfe Kapazität …");
}
