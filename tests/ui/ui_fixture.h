// Running the real dialog headless: a QApplication on the offscreen platform, a scripted stand-in
// for message boxes, file dialogs, flashing, the launcher progress and the clock, and helpers to
// wait for a job's messages.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTreeWidget>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/ProgressInfo.h"
#include "sim/sim_fixture.h"
#include "ui/MainDlg.h"
#include "ui/ProgressCtrl.h"
#include "ui/UiServices.h"
#include "ui/resource.h"

namespace uitest {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "ui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

struct TaskbarCall {
    enum Kind { Value, State } kind;
    ULONGLONG completed = 0;
    ULONGLONG total = 0;
    TBPFLAG state = TBPF_NOPROGRESS;
};

class FakeTaskbar final : public ITaskbarList3 {
  public:
    explicit FakeTaskbar(std::shared_ptr<std::vector<TaskbarCall>> log) : m_log(std::move(log)) {}
    void SetProgressValue(QWidget*, ULONGLONG completed, ULONGLONG total) override {
        m_log->push_back({TaskbarCall::Value, completed, total, TBPF_NOPROGRESS});
    }
    void SetProgressState(QWidget*, TBPFLAG state) override {
        m_log->push_back({TaskbarCall::State, 0, 0, state});
    }

  private:
    std::shared_ptr<std::vector<TaskbarCall>> m_log;
};

inline const QString kCancelled;

// Records what the dialog shows and answers from a script.
class FakeUi final : public IUiServices {
  public:
    struct Box {
        QWidget* owner;
        QString text;
        QString title;
        UINT style;
    };
    struct FileDialog {
        bool save;
        QString initialPath;
        QString filter;
        QString defaultSuffix;
    };

    std::vector<Box> boxes;
    // Runs while a box is "open", before it returns: what a person might do meanwhile.
    std::function<void(const Box&)> whileBoxOpen;
    // Questions asked (owner, text, title as a Box with no style) and the answers to give: Ja
    // when the script has none left.
    std::vector<Box> questions;
    std::deque<bool> questionAnswers;
    std::function<void(const Box&)> whileQuestionOpen;
    std::vector<FileDialog> fileDialogs;
    std::deque<QString> fileAnswers;  // a null QString (kCancelled): the dialog is cancelled
    int flashes = 0;
    bool taskbarAvailable = true;
    int taskbarsCreated = 0;
    std::shared_ptr<std::vector<TaskbarCall>> taskbarLog =
        std::make_shared<std::vector<TaskbarCall>>();
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};

    void MessageBox(QWidget* owner, const QString& text, const QString& title,
                    UINT style) override {
        boxes.push_back({owner, text, title, style});
        if (whileBoxOpen)
            whileBoxOpen(boxes.back());
    }
    bool AskYesNo(QWidget* owner, const QString& text, const QString& title) override {
        questions.push_back({owner, text, title, MB_ICONQUESTION});
        if (whileQuestionOpen)
            whileQuestionOpen(questions.back());
        if (questionAnswers.empty())
            return true;
        const bool answer = questionAnswers.front();
        questionAnswers.pop_front();
        return answer;
    }
    // A question with named buttons is recorded with the others; it takes its answer from
    // `choiceAnswers` (the index pressed), else from `questionAnswers` (Ja: the first button,
    // Nein: the last), else the first button.
    std::deque<int> choiceAnswers;
    QStringList choiceButtons;
    int AskChoice(QWidget* owner, const QString& text, const QString& title,
                  const QStringList& buttons) override {
        questions.push_back({owner, text, title, MB_ICONQUESTION});
        choiceButtons = buttons;
        if (whileQuestionOpen)
            whileQuestionOpen(questions.back());
        int answer = 0;
        if (!choiceAnswers.empty()) {
            answer = choiceAnswers.front();
            choiceAnswers.pop_front();
        } else if (!questionAnswers.empty()) {
            answer = questionAnswers.front() ? 0 : static_cast<int>(buttons.size()) - 1;
            questionAnswers.pop_front();
        }
        return answer;
    }
    std::optional<QString> GetOpenFileName(QWidget*, const QString& initialPath,
                                           const QString& filter,
                                           const QString& defaultSuffix) override {
        fileDialogs.push_back({false, initialPath, filter, defaultSuffix});
        return NextAnswer();
    }
    std::optional<QString> GetSaveFileName(QWidget*, const QString& filter,
                                           const QString& defaultSuffix) override {
        fileDialogs.push_back({true, QString(), filter, defaultSuffix});
        return NextAnswer();
    }
    void FlashWindow(QWidget*) override { ++flashes; }
    std::unique_ptr<ITaskbarList3> CreateTaskbarList() override {
        if (!taskbarAvailable)
            return nullptr;
        ++taskbarsCreated;
        return std::make_unique<FakeTaskbar>(taskbarLog);
    }
    std::chrono::system_clock::time_point Now() override { return now; }

    std::vector<QString> BoxTexts() const {
        std::vector<QString> texts;
        for (const Box& b : boxes)
            texts.push_back(b.text);
        return texts;
    }

  private:
    std::optional<QString> NextAnswer() {
        if (fileAnswers.empty())
            return std::nullopt;
        const QString answer = fileAnswers.front();
        fileAnswers.pop_front();
        if (answer.isNull())
            return std::nullopt;
        return answer;
    }
};

// Processes the dialog's events until `done` holds or `timeout` passes; false on time-out.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The heap copy that PostProgress would make; OnJobProgress owns it.
inline LPARAM Message(const std::shared_ptr<Brennwick::stProgressInfo>& record) {
    return reinterpret_cast<LPARAM>(new std::shared_ptr<Brennwick::stProgressInfo>(record));
}

inline std::shared_ptr<Brennwick::stProgressInfo> Record(std::uint64_t total,
                                                         std::uint32_t sectorSize = 512) {
    auto record = std::make_shared<Brennwick::stProgressInfo>();
    record->totalSectors = total;
    record->sectorSize = sectorSize;
    return record;
}

// A dialog on the simulated platform with scripted answers, shown (so set up) and ready.
class DialogTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        App();
    }
    void TearDown() override {
        dlg.reset();
        SimTest::TearDown();
    }

    void AddMedium(char letter, const std::string& label, std::uint64_t size = 1024 * 1024) {
        sim::Drive drive;
        drive.letter = letter;
        drive.label = label;
        drive.diskSize = size;
        sim::AddDrive(drive);
    }

    // The row whose text begins with `letter`, or null.
    QTreeWidgetItem* Row(char letter) const {
        for (int i = 0; i < List()->topLevelItemCount(); ++i) {
            if (List()->topLevelItem(i)->text(0).startsWith(QLatin1Char(letter)))
                return List()->topLevelItem(i);
        }
        return nullptr;
    }

    CMainDlg& Open() {
        dlg = std::make_unique<CMainDlg>(nullptr, &ui);
        dlg->show();
        return *dlg;
    }

    QTreeWidget* List() const { return static_cast<QTreeWidget*>(dlg->GetDlgItem(IDC_MEDIA_LIST)); }
    QAbstractButton* Button(int id) const {
        return static_cast<QAbstractButton*>(dlg->GetDlgItem(id));
    }
    QLabel* Label(int id) const { return static_cast<QLabel*>(dlg->GetDlgItem(id)); }
    CProgressCtrl* Bar() const {
        return static_cast<CProgressCtrl*>(dlg->GetDlgItem(IDC_PROGRESS));
    }
    QString CancelCaption() const { return Button(IDCANCEL)->text(); }
    bool StartEnabled() const { return Button(IDC_START)->isEnabled(); }

    std::vector<QString> RowTexts(int column = 0) const {
        std::vector<QString> texts;
        for (int i = 0; i < List()->topLevelItemCount(); ++i)
            texts.push_back(List()->topLevelItem(i)->text(column));
        return texts;
    }

    // Selects the row whose text begins with `letter`.
    void SelectMedium(char letter) {
        for (int i = 0; i < List()->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = List()->topLevelItem(i);
            if (row->text(0).startsWith(QLatin1Char(letter))) {
                List()->clearSelection();
                row->setSelected(true);
                return;
            }
        }
        FAIL() << "no row for " << letter;
    }

    void ClickMode(int id) { Button(id)->click(); }

    // Hands a report to the dialog as the message loop would.
    void Report(const std::shared_ptr<Brennwick::stProgressInfo>& record) {
        dlg->OnJobProgress(0, Message(record));
    }

    FakeUi ui;
    std::unique_ptr<CMainDlg> dlg;
};

}  // namespace uitest
