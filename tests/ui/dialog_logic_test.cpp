// The dialog's logic without any window: a fake view records what it is told to show and answers
// from a script, the media come from the simulated platform, and launched jobs are recorded
// instead of run.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "jobs/JobFailure.h"
#include "sim/sim_fixture.h"
#include "ui/MainDlgLogic.h"
#include "ui/resource.h"

using Brennwick::stProgressInfo;
using namespace std::chrono;

namespace {

// What the wipe's question offers after naming the media, when no speed was measured.
const std::string kWipeChoices =
    "\n\nVollständig: Jeder Sektor wird überschrieben und überprüft, danach bekommt das Medium "
    "eine neue Partitionstabelle mit einer Partition und einem leeren Dateisystem (FAT32 bis 32 "
    "GiB, exFAT darüber).\n\nSchnell: Nur die neue Partitionstabelle und das leere Dateisystem, "
    "in Sekunden. Die alten Daten werden nicht überschrieben; Hilfsprogramme können sie "
    "wiederherstellen.";

// What the controls show is overwritten by each call, while boxes, questions, positions and the
// like grow, so a test can check both the end state and the way there. NewDialog replaces the
// whole object by assignment, so a new member needs a default value and must be assignable;
// otherwise one case's state would reach the next.
class FakeView final : public IMainDlgView {
  public:
    // ShowMessage fills a Box by position, so the members have to stay in the order owner, text,
    // title, icon. Swapping the two strings would still compile and would exchange text and title
    // in the tests.
    struct Box {
        BoxOwner owner;
        std::string text;
        std::string title;
        BoxIcon icon;
    };
    // The logic owns the Taskbar object and may destroy it when it likes, while the tests read the
    // log afterwards; so the log lives apart, held by both the view and the taskbar. States pile
    // up in order, while completed and total keep the last call's values.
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
    // Tests read this map with operator[], which adds a missing id: a control the logic never
    // touched reads as disabled.
    std::map<int, bool> enabled;
    int checked = 0;
    int focus = 0;
    // -1 means that the logic has not set it yet; 0 has a meaning of its own, as the range after a
    // cancelled job.
    int rangeUpper = -1;
    int pos = -1;
    std::vector<int> positions;  // every position the bar was given, in order
    std::vector<MediumRow> rows;
    int selected = -1;              // the first row selected
    std::vector<int> selectedRows;  // all of them
    bool multiSelect = false;
    std::vector<std::string> states;  // the state column; empty: none
    int rowsShown = 0;                // how often the list was rebuilt
    // The selection notices a list sends while it is rebuilt or its selection set: first none,
    // then the rows selected.
    std::function<void(const std::vector<int>&)> selectionNotice;

    // What was asked and shown.
    std::vector<Box> boxes;
    std::vector<std::string> questions;
    std::deque<bool> answers;  // Ja when none is left
    // For a question with named buttons: the index pressed; when none is left, an answer of
    // `answers` (Ja the first button, Nein the last), else the first button.
    std::deque<int> choices;
    std::vector<std::string> buttons;              // of the last such question
    std::vector<std::string> fileDialogs;          // "open <initial> <filter>" or "save <filter>"
    std::deque<std::optional<std::string>> files;  // nullopt: cancelled
    // Runs in the middle of a question, once it is recorded and before the answer is taken, so a
    // test can change the media or look at the focus while the question stands.
    std::function<void()> whileAsking;
    std::function<void(const Box&)> whileShowing;  // a box is open
    int flashes = 0;
    bool ended = false;
    bool taskbarAvailable = true;
    std::shared_ptr<TaskbarLog> taskbar = std::make_shared<TaskbarLog>();
    std::set<std::string> existingFiles;
    // Time stands still unless a test moves it, so two reports meant to be a second apart are
    // exactly 1000 ms apart however slow the machine is, and the speeds can be compared as texts.
    system_clock::time_point now{seconds(1'700'000'000)};

    // Setting a text sends no change notice back, so the logic has to update its own copy of the
    // file name when it fills the field itself.
    void SetText(int id, const std::string& t) override { text[id] = t; }
    // Enabling Start again does not bring the focus back; if it belongs on Start, the logic has to
    // put it there with SetFocus.
    void Enable(int id, bool e) override {
        enabled[id] = e;
        // As a toolkit does: a focused control that greys out hands the focus on to the next one
        // in the tab order, which for Starten is Schließen.
        if (!e && id == IDC_START && focus == IDC_START)
            focus = IDCANCEL;
    }
    void Check(int id) override { checked = id; }
    void SetFocus(int id) override { focus = id; }
    bool HasFocus(int id) override { return focus == id; }
    void SetProgressRange(int upper) override { rangeUpper = upper; }
    void SetProgressPos(int p) override {
        pos = p;
        positions.push_back(p);
    }
    // The rows are stored before the selection, since the notices sent with it call back into the
    // logic while the logic is still inside this call. Rebuilding with row 1 selected sends {} and
    // then {1}, and the logic must not take the first for the user's own choice.
    void SetMediumRows(const std::vector<MediumRow>& r, const std::vector<int>& s) override {
        rows = r;
        ++rowsShown;
        SetMediumSelection(s);
    }
    // The new selection is stored before the notices go out, so a callback that reads it sees the
    // new value. An empty selection sends {} twice.
    void SetMediumSelection(const std::vector<int>& s) override {
        selectedRows = s;
        selected = s.empty() ? -1 : s.front();
        if (selectionNotice) {
            selectionNotice({});
            selectionNotice(s);
        }
    }
    void SetMediumMultiSelect(bool several) override { multiSelect = several; }
    void SetMediumStates(const std::vector<std::string>& s) override { states = s; }
    // The box is recorded before the hook runs, so a hook can check the state behind an open box.
    // It gets a reference into boxes, which holds until the next box is added.
    void ShowMessage(BoxOwner owner, const std::string& t, const std::string& title,
                     BoxIcon icon) override {
        boxes.push_back({owner, t, title, icon});
        if (whileShowing)
            whileShowing(boxes.back());
    }
    // Each question uses up one answer, and with none left the answer is yes; a test that wants a
    // refusal has to queue false.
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
    // Choices win over answers, and a call takes from one queue at most. With three buttons an
    // answer of false gives index 2 and true gives 0, so a table can use the same yes or no for
    // both kinds of question. An index from choices is returned as it is, so it has to fit the
    // buttons.
    int AskChoice(const std::string& t, const std::string& title,
                  const std::vector<std::string>& b) override {
        EXPECT_EQ(title, "tessaroll");
        questions.push_back(t);
        buttons = b;
        if (whileAsking)
            whileAsking();
        int answer = 0;
        if (!choices.empty()) {
            answer = choices.front();
            choices.pop_front();
        } else if (!answers.empty()) {
            answer = answers.front() ? 0 : static_cast<int>(b.size()) - 1;
            answers.pop_front();
        }
        return answer;
    }
    std::optional<std::string> AskOpenFile(const std::string& initial, const std::string& filter,
                                           const std::string& ext) override {
        EXPECT_EQ(ext, "IMG");
        // The filter is kept in the form with bars that the logic uses. Both kinds of entry begin
        // with a word of four letters, which ModesSetLabelsFieldAndBrowsing cuts off and compares.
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
    // An arbitrary handle that is compared and never used as a window here;
    // StartSequencesAskCheckAndLaunch looks for it in g_hProgressWnd after a launch.
    HWND ProgressWindow() override { return reinterpret_cast<HWND>(0x1234); }
    std::string AppTitle() override { return "tessaroll"; }
    // Answers from the test's own set and not from the simulated platform. The image is entered
    // here, while a block map beside it is added with sim::AddFile.
    bool FileExists(const std::string& path) override { return existingFiles.count(path) != 0; }
    // Both conversions pass the text through, so paths and box texts can be compared with the
    // literals as they stand.
    std::string ToLocal8Bit(const std::string& t) override { return t; }
    std::string FromLocal8Bit(const std::string& t) override { return t; }
    system_clock::time_point Now() override { return now; }

    // Comparing this list checks the number, the order and the wording of the boxes at once.
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const Box& b : boxes)
            texts.push_back(b.text);
        return texts;
    }

  private:
    std::optional<std::string> NextFile() {
        // An empty queue counts as cancelled, just like a queued nullopt, so a test that expects a
        // chosen file has to queue one.
        if (files.empty())
            return std::nullopt;
        auto file = files.front();
        files.pop_front();
        return file;
    }
};

// The LPARAM carries a pointer to a new shared_ptr on the heap. Nothing here deletes it, so
// ownership goes to the receiver with the message. The shared_ptr is a copy but the record is the
// same one: the logic sees what a test changes between reports, and the test sees the flags that
// the logic sets, such as cancel.
LPARAM Message(const std::shared_ptr<stProgressInfo>& record) {
    return reinterpret_cast<LPARAM>(new std::shared_ptr<stProgressInfo>(record));
}

// The tests drive the logic as the window would: media go into the simulated platform,
// OnInitDialog or Ready builds the rows, a click on Start lands in launched, and Started and
// Report play the job's part. The logic works on view, and the view calls the logic back through
// selectionNotice, so NewDialog renews both together.
class DialogLogicTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        NewDialog();
    }

    // A dialog of its own for each case of a table, on media of its own.
    void NewDialog() {
        // The order matters: platform and view are cleared before the logic is built on them, and
        // selectionNotice is set last because assigning a new FakeView wipes it. launchFails is
        // not reset here, so a test that uses it has to set it for each case.
        sim::Reset();
        view = FakeView();
        launched.clear();
        logic = std::make_unique<CMainDlgLogic>(view, [this](const JobRequest& request) {
            // The throw comes before the recording, so a failed launch leaves launched empty. The
            // flag is read at each launch and can therefore be set after the dialog has been
            // built.
            if (launchFails)
                throw std::runtime_error("no thread");
            launched.push_back(request);
        });
        view.selectionNotice = [this](const std::vector<int>& rows) {
            logic->OnMediumSelectionChanged(rows);
        };
    }

    // A medium has 1 MiB unless told otherwise. One of exactly 64 MiB still keeps its bytes;
    // sparse begins above that, as with the stick of 8,000,000,000 bytes.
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
        // The list's tests need a medium's size, not its bytes: an 8 GB stick kept in memory
        // (twice, with what would survive a power cut) is 16 GB, which a machine may not have.
        drive.sparse = size > (std::uint64_t{64} << 20);
        sim::AddDrive(drive);
    }

    // Rows run from the highest letter down and shift as media come and go, so tests look a row up
    // instead of counting. A missing letter marks the test as failed but lets it run on with -1,
    // which the logic takes as no selection.
    int RowOf(char letter) const {
        for (std::size_t i = 0; i < logic->Rows().size(); ++i) {
            if (logic->Rows()[i].letter == letter)
                return static_cast<int>(i);
        }
        ADD_FAILURE() << "no row for " << letter;
        return -1;
    }

    // An id that is neither write nor backup counts as wipe, so a wrong id in a table would test
    // the wipe.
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
        // Media have to be added before this call, because it builds the rows that RowOf searches.
        // A medium added later gets its row through OnDeviceChange.
        logic->OnInitDialog();
        Mode(mode);
        logic->OnMediumSelectionChanged(RowOf(letter));
        // Without this entry a click on Start in write mode would stop at the box "Datei nicht
        // gefunden."
        view.existingFiles.insert("/images/a.img");
        logic->OnFileFieldChanged("/images/a.img");
    }

    // Reads what the view was told and not what the logic thinks, so a state that was worked out
    // but not shown does not pass.
    bool StartEnabled() { return view.enabled[IDC_START]; }

    // The first report turns the launched job into a running one. lastSampleTime comes from the
    // view's clock, so the first speed is measured from this moment. The caller keeps the record,
    // changes it and hands it to Report again for each further step.
    std::shared_ptr<stProgressInfo> Started(std::uint64_t total, std::uint32_t sectorSize = 512,
                                            int phase = Brennwick::PhaseTransfer) {
        auto record = std::make_shared<stProgressInfo>();
        record->totalSectors = total;
        record->sectorSize = sectorSize;
        record->phase = phase;
        record->lastSampleTime = view.now;
        Report(record);
        return record;
    }
    void Report(const std::shared_ptr<stProgressInfo>& record) {
        logic->OnJobProgress(0, Message(record));
    }
    // A failure arrives in a record of its own, without totals or sizes, so what the logic says
    // about those has to come from the job's earlier reports.
    static std::shared_ptr<stProgressInfo> ErrorRecord(std::exception_ptr error,
                                                       bool mediumChanged = false,
                                                       std::uint64_t doneBytes = 0) {
        auto record = std::make_shared<stProgressInfo>();
        record->error = std::move(error);
        record->mediumChanged = mediumChanged;
        record->mediumDoneBytes = doneBytes;
        return record;
    }
    // The window is idle: nothing on its way, Schließen, Start as the selection allows.
    void ExpectIdle() {
        // m_jobActive is set by the launch and m_jobRunning by the first report, and either of
        // them alone keeps Start grey, so an end that cleared only one would fail here. The check
        // of Start also needs a selected medium and, except for a wipe, a file, which Ready
        // provides.
        EXPECT_FALSE(logic->m_jobRunning);
        EXPECT_FALSE(logic->m_jobActive);
        EXPECT_EQ(view.text[IDCANCEL], "Schließen");
        EXPECT_TRUE(StartEnabled());
    }

    FakeView view;
    // Declared after the view, so it is destroyed before it and the view it works on still exists
    // at that time.
    std::unique_ptr<CMainDlgLogic> logic;
    std::vector<JobRequest> launched;
    bool launchFails = false;
};

}  // namespace

// E is added first but G comes first in the list, as the letters descend. 8,000,000,000 / 1024^3
// is 7.4506, shown with three decimals for GB, while 1023 bytes are one short of a KB and stay
// bytes. With no row chosen and no file named, Start has to be grey.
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
    // One dialog serves all the rows, so each pass sets all five inputs anew. The two flags are
    // written directly, which gives the logic no notice; UpdateStartButton then works out the
    // button from the whole state.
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
    // The order of the steps is part of the test. The first wipe follows a backup and keeps "Ziel
    // Datei:" and the save dialog; the second follows a write and keeps "Quelldatei:" and the open
    // dialog.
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
        // A cancelled browse shows which dialog the button opens without changing the field, so
        // "/kept.img" is still there for the next step.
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
    // "/images/new.img" is not among the existing files: a text in the field is enough to enable
    // Start, and whether the file is there is asked on the click.
    EXPECT_TRUE(StartEnabled());
}

// Ready leaves everything in order and each situation then breaks one thing. Write and wipe ask
// one question and open no file dialog; backup asks no question and opens one save dialog, even
// though Ready has put a path into the field.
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
        // With the focus on no control, the fake's hand-over from Start cannot happen, so a focus
        // found afterwards was set by the logic: on Start after a refusal or a cancelled save
        // dialog, and still 0 in the other rows.
        view.focus = 0;
        if (c.situation == NoSelection)
            logic->OnMediumSelectionChanged(-1);
        if (c.situation == NoFile)
            logic->OnFileFieldChanged("");
        if (c.situation == Missing)
            logic->OnFileFieldChanged("/images/missing.img");
        // Where the question has named buttons, false presses the last one, which has to mean that
        // nothing is launched, and true presses the first.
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
        // Stops the test here if the count is wrong, since launched[0] is read below.
        ASSERT_EQ(launched.size(), c.launches ? 1u : 0u);
        if (c.launches) {
            const JobRequest& job = launched[0];
            ASSERT_EQ(job.media.size(), 1u);
            EXPECT_EQ(job.media[0].letter, 'E');
            // The job gets the disk's identity along with the letter, because a letter can pass to
            // another disk.
            EXPECT_EQ(job.media[0].identity, logic->Rows()[0].identity);
            EXPECT_TRUE(job.options.verify);
            // The check is asked for in all three modes, the capacity probe only when an image is
            // written.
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
    // The global outlives this test, so it is cleared to keep the made-up handle from tests that
    // run later in the same process.
    g_hProgressWnd = nullptr;
}

// The question says what is about to happen: which image goes onto which medium, whether only
// a block map's blocks are written, or that the medium is wiped.
TEST_F(DialogLogicTest, QuestionsNameTheJobTheImageAndTheMedium) {
    const std::string probe =
        " Zuvor wird die Kapazität mit Testblöcken geprüft, deren Inhalt danach wiederhergestellt "
        "wird. Fortfahren?";
    struct Case {
        int mode;
        bool blockMap;
        const char* label;
        const char* node;
        const char* vendor;
        const char* model;
        std::string question;
    };
    // The rows cover how a medium is described: a run of blanks in the model shrinks to one,
    // blanks at its ends go, an empty vendor leaves no gap and an empty label shows as "()". 64 <<
    // 20 bytes are 67,108,864, printed as 64.00 MB with two decimals.
    const Case cases[] = {
        {IDC_MODE_WIPE, false, "STICK", "/dev/sdb", "SanDisk", "Cruzer  Blade",
         "Alle Daten auf E:\\ (STICK) – 64.00 MB, /dev/sdb, SanDisk Cruzer Blade – werden "
         "gelöscht." +
             kWipeChoices},
        {IDC_MODE_WIPE, false, "", "/dev/mmcblk0", "", " SD16G ",
         "Alle Daten auf E:\\ () – 64.00 MB, /dev/mmcblk0, SD16G – werden gelöscht." +
             kWipeChoices},
        {IDC_MODE_WRITE_IMAGE, false, "STICK", "/dev/sdb", "", "",
         "Das Image /images/a.img wird auf E:\\ (STICK) – 64.00 MB, /dev/sdb – geschrieben; alle "
         "Daten darauf werden überschrieben." +
             probe},
        {IDC_MODE_WRITE_IMAGE, true, "STICK", "/dev/sdb", "", "",
         "Das Image /images/a.img wird auf E:\\ (STICK) – 64.00 MB, /dev/sdb – geschrieben; nur "
         "die belegten Blöcke werden geschrieben, der Rest bleibt unverändert." +
             probe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        NewDialog();
        AddMedium('E', c.label, 64 << 20, c.node, c.vendor, c.model);
        // An empty file is enough for the question: the block map is found by its name, the
        // image's path with .bmap added.
        if (c.blockMap)
            sim::AddFile("/images/a.img.bmap", {});
        Ready(c.mode);
        view.answers = {false};
        logic->OnStartClicked();
        EXPECT_EQ(view.questions, std::vector<std::string>{c.question});
    }
}

// A USB SSD that calls itself fixed is offered, marked, and asked about with a warning that
// names how large it is; the system's own disk and an internal one never show up.
TEST_F(DialogLogicTest, AUsbDiskThatCallsItselfFixedIsMarkedAndTheQuestionWarnsOfItsSize) {
    // G and H are copies of F that differ, besides letter and node, in one property each: G holds
    // the system, and H is attached by nvme instead of USB. If they are missing from the list,
    // that one property explains it.
    const auto addDisks = [this] {
        AddMedium('E', "STICK", 64 << 20, "/dev/sdb");
        sim::Drive ssd;
        ssd.letter = 'F';
        ssd.type = DRIVE_FIXED;
        ssd.label = "BACKUP";
        ssd.node = "/dev/sdc";
        ssd.vendor = "Samsung";
        ssd.model = "PSSD T7";
        ssd.sparse = true;
        ssd.diskSize = 2'000'398'934'016;
        sim::AddDrive(ssd);
        sim::Drive booted = ssd;
        booted.letter = 'G';
        booted.node = "/dev/sdd";
        booted.holdsSystem = true;
        sim::AddDrive(booted);
        sim::Drive internal = ssd;
        internal.letter = 'H';
        internal.node = "/dev/nvme0n1";
        internal.transport = "nvme";
        sim::AddDrive(internal);
    };
    // The size appears in two forms: 2,000,398,934,016 / 1024^4 is 1.81935, written "1,82 TB" in
    // the German sentence of the warning and "1.8194 TB" in the description of the medium, which
    // matches the row's text.
    const std::string warning =
        "Achtung: Dies ist eine USB-Festplatte mit 1,82 TB (Samsung PSSD T7), kein USB-Stick und "
        "keine Speicherkarte. Prüfen Sie, ob Sie wirklich diese Festplatte meinen.\n\n";
    const std::string medium =
        "F:\\ (BACKUP) – USB-Festplatte, 1.8194 TB, /dev/sdc, Samsung PSSD T7 –";
    struct Case {
        int mode;
        std::string question;
    } cases[] = {
        {IDC_MODE_WIPE, warning + "Alle Daten auf " + medium + " werden gelöscht." + kWipeChoices},
        {IDC_MODE_WRITE_IMAGE, warning + "Das Image /images/a.img wird auf " + medium +
                                   " geschrieben; alle Daten darauf werden überschrieben. Zuvor "
                                   "wird die Kapazität mit Testblöcken geprüft, deren Inhalt "
                                   "danach wiederhergestellt wird. Fortfahren?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        NewDialog();
        addDisks();
        Ready(c.mode, 'F');
        // Four disks are attached but two rows are expected, F above E by descending letter. The
        // assertion also guards the indexing below.
        ASSERT_EQ(view.rows.size(), 2u);
        EXPECT_EQ(view.rows[0].name, "F:\\ (BACKUP)");
        EXPECT_EQ(view.rows[0].size, "USB-Festplatte, 1.8194 TB");
        EXPECT_EQ(view.rows[1].size, "64.00 MB");
        view.answers = {true};
        logic->OnStartClicked();
        EXPECT_EQ(view.questions, std::vector<std::string>{c.question});
        ASSERT_EQ(launched.size(), 1u);
        EXPECT_EQ(launched[0].media.at(0).letter, 'F');
    }
    // A stick is asked about as ever: no warning.
    NewDialog();
    addDisks();
    Ready(IDC_MODE_WIPE, 'E');
    view.answers = {false};
    logic->OnStartClicked();
    ASSERT_EQ(view.questions.size(), 1u);
    // rfind from position 0 finds a prefix only, so the question has to open with the wipe's own
    // sentence and nothing may stand before it.
    EXPECT_EQ(view.questions[0].rfind("Alle Daten auf E:", 0), 0u) << view.questions[0];
}

TEST_F(DialogLogicTest, ADiskSwappedWhileTheQuestionStandsRefreshesAndStartsNothing) {
    AddMedium('E', "STICK");
    Ready(IDC_MODE_WIPE);
    // The letter stays E and only the disk behind it changes, so comparing letters would notice
    // nothing; the identity has to be compared again after the answer. No answer is queued, which
    // counts as consent, so it is the swap alone that stops the job.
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
    // The new disk is not chosen in place of the old one although it has the same letter. The user
    // has to pick it, and until then Start stays grey.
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
        // The return value says whether the event led to a new look at the media. G sorts above E
        // and moves it from row 0 to row 1. For the ignored types G is attached as well, but the
        // list keeps its single row, which shows that it was not read again.
        EXPECT_EQ(logic->OnDeviceChange(c.type), c.refreshes);
        if (c.refreshes) {
            ASSERT_EQ(view.rows.size(), 2u);
            EXPECT_EQ(view.rows[0].name, "G:\\ (CARD)\n");
            EXPECT_EQ(view.rows[1].name, "E:\\ (STICK)\n");
            // The chosen medium stays chosen in its new place.
            EXPECT_EQ(logic->SelectedRow(), 1);
            EXPECT_EQ(view.selected, 1);
            EXPECT_TRUE(StartEnabled());
        } else {
            EXPECT_EQ(view.rows.size(), 1u);
            EXPECT_EQ(logic->SelectedRow(), 0);
            EXPECT_TRUE(StartEnabled());
        }
    }
}

TEST_F(DialogLogicTest, ARefreshKeepsTheChosenMediumAndTheFocus) {
    AddMedium('E', "STICK");
    Ready(IDC_MODE_WRITE_IMAGE);
    view.focus = IDC_START;
    const int shown = view.rowsShown;

    // A disk that has no row came: the list is not touched at all.
    ASSERT_TRUE(logic->OnDeviceChange(kDeviceArrival));
    // The event is still taken, hence the true above, but equal rows are not set again. That
    // spares the user a list that flickers or jumps at each device event.
    EXPECT_EQ(view.rowsShown, shown);
    EXPECT_EQ(logic->SelectedRow(), 0);

    struct Step {
        char add;     // a medium that comes, or 0
        char remove;  // one that goes, or 0
        int row;      // where E is then (-1: gone)
    };
    // The steps build on each other: G sorts above E and pushes it to row 1, D sorts below and
    // leaves it there, and removing G brings E back to row 0.
    const Step steps[] = {{'G', 0, 1}, {'D', 0, 1}, {0, 'G', 0}};
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "add " << step.add << " remove " << step.remove);
        if (step.add != 0)
            AddMedium(step.add, "OTHER");
        if (step.remove != 0)
            sim::RemoveDrive(step.remove);
        ASSERT_TRUE(logic->OnDeviceChange(step.add != 0 ? kDeviceArrival : kDeviceRemoveComplete));
        EXPECT_EQ(logic->SelectedRow(), step.row);
        EXPECT_EQ(view.selected, step.row);
        EXPECT_EQ(logic->GetSelectedDriveLetter(), 'E');
        EXPECT_TRUE(StartEnabled());
        // A rebuild first sends an empty selection. If the logic greyed Start out for that moment,
        // the fake would move the focus to Schließen and it would stay there, so this check
        // catches even a short flicker.
        EXPECT_EQ(view.focus, IDC_START);
    }
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_EQ(view.text[IDC_SPEED], "");
}

TEST_F(DialogLogicTest, TheChosenMediumGoneTakesItsRowAndTheStatusSaysSo) {
    AddMedium('E', "STICK");
    AddMedium('G', "CARD");
    Ready(IDC_MODE_WRITE_IMAGE, 'G');
    view.focus = IDC_START;
    sim::RemoveDrive('G');
    ASSERT_TRUE(logic->OnDeviceChange(kDeviceRemoveComplete));
    ASSERT_EQ(view.rows.size(), 1u);
    EXPECT_EQ(view.rows[0].letter, 'E');
    // E is still there but is not chosen instead of G; otherwise the next click on Start would aim
    // at a medium nobody picked.
    EXPECT_EQ(logic->SelectedRow(), -1);
    EXPECT_EQ(view.selected, -1);
    EXPECT_FALSE(StartEnabled());
    EXPECT_EQ(view.text[IDC_SPEED], "Medium entfernt");
    // Not on Schließen, where a Space meant for Starten would close the window.
    EXPECT_EQ(view.focus, IDC_MEDIA_LIST);

    // Another medium chosen: the note has had its day.
    logic->OnMediumSelectionChanged(RowOf('E'));
    EXPECT_EQ(view.text[IDC_SPEED], "");
    EXPECT_TRUE(StartEnabled());
}

// Starten greys out from the click until the job has ended; keys pressed for it meanwhile must not
// reach Schließen, which would close the window once the job is over.
TEST_F(DialogLogicTest, StartGreyingOutNeverHandsTheFocusToSchliessen) {
    for (int mode : {IDC_MODE_WRITE_IMAGE, IDC_MODE_BACKUP, IDC_MODE_WIPE}) {
        SCOPED_TRACE(mode);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(mode);
        view.files = {std::string("/backups/e.img")};
        view.focus = IDC_START;
        // Stays 0 when no question is asked, as in a backup, which is why the check below leaves
        // that mode out.
        int focusWhileAsking = 0;
        view.whileAsking = [&] { focusWhileAsking = view.focus; };
        logic->OnStartClicked();
        ASSERT_EQ(launched.size(), 1u);
        if (mode != IDC_MODE_BACKUP) {
            // The focus has to leave Start before the question is shown and not only at the
            // launch, as Start is already grey while the question stands.
            EXPECT_EQ(focusWhileAsking, IDC_MEDIA_LIST);
        }
        EXPECT_EQ(view.focus, IDC_MEDIA_LIST);
        auto record = Started(2048);
        record->currentSector = 2048;
        record->finished = true;
        Report(record);
        // Where the focus goes after the end is left open here; only Schließen is ruled out.
        EXPECT_NE(view.focus, IDCANCEL);
    }
}

// What the status beside the bar says through a whole write: the probe, the transfer and the
// check each with its words and speed on one line, the bar moving only forward, and at the end
// the transfer's average speed.
TEST_F(DialogLogicTest, TheStatusFollowsTheJobAndTheBarOnlyMovesForward) {
    AddMedium('E', "STICK");
    Ready(IDC_MODE_WRITE_IMAGE);
    view.text[IDC_SPEED] = "31 MB/s";  // the last job's
    logic->OnStartClicked();
    EXPECT_EQ(view.text[IDC_SPEED], "");
    auto record = Started(100, 512, Brennwick::PhaseProbe);
    const auto start = view.now;
    EXPECT_EQ(view.text[IDC_SPEED], "Prüfe Kapazität …");
    EXPECT_EQ(view.rangeUpper, kBarRange);
    struct Step {
        int ms;
        int phase;
        std::int64_t sector;
        std::uint64_t total;
        const char* status;
        int pos;
    };
    // With a probe the bar's 1000 steps are split into 50 for the probe, 650 for the transfer and
    // 300 for the check. Transfer sector 57,344 of 1,000,000 gives 50 + 37 = 87, check sector
    // 114,688 gives 700 + 34 = 734. 57,344 sectors of 512 bytes are 28 MB in one second; the
    // report half a second later is too early for a new speed and keeps that figure.
    const Step steps[] = {
        {500, Brennwick::PhaseProbe, 50, 100, "Prüfe Kapazität …", 25},
        {1500, Brennwick::PhaseProbe, 100, 100, "Prüfe Kapazität …", 50},
        // The transfer starts again at sector 0 of its own total: the bar stays where it was.
        {2000, Brennwick::PhaseTransfer, 0, 1'000'000, "Schreibe …", 50},
        {3000, Brennwick::PhaseTransfer, 57'344, 1'000'000, "Schreibe … 28 MB/s", 87},
        {3500, Brennwick::PhaseTransfer, 100'000, 1'000'000, "Schreibe … 28 MB/s", 115},
        {4000, Brennwick::PhaseCheck, 0, 1'000'000, "Überprüfe …", 700},
        {5000, Brennwick::PhaseCheck, 114'688, 1'000'000, "Überprüfe … 56 MB/s", 734},
        {6000, Brennwick::PhaseCheck, 114'688 + 10'240, 1'000'000, "Überprüfe … 5.0 MB/s", 737},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.ms);
        view.now = start + milliseconds(s.ms);
        // A new phase comes with its own total and sector in the same report, so the logic has to
        // start its measurement afresh there; that is why the first status of each phase has no
        // speed.
        record->phase = s.phase;
        record->totalSectors = s.total;
        record->currentSector = s.sector;
        Report(record);
        EXPECT_EQ(view.text[IDC_SPEED], s.status);
        EXPECT_EQ(view.pos, s.pos);
        // The taskbar gets the bar's own position and range and not the sectors, so the two cannot
        // drift apart.
        EXPECT_EQ(view.taskbar->completed, static_cast<std::uint64_t>(s.pos));
        EXPECT_EQ(view.taskbar->total, static_cast<std::uint64_t>(kBarRange));
    }
    record->finished = true;
    Report(record);
    EXPECT_EQ(view.pos, kBarRange);
    EXPECT_TRUE(std::is_sorted(view.positions.begin(), view.positions.end()));
    // 100,000 sectors of 512 bytes in the transfer's 2 s: no word of a phase remains.
    EXPECT_EQ(view.text[IDC_SPEED], "24 MB/s");
    EXPECT_EQ(view.BoxTexts(), std::vector<std::string>{"Abgeschlossen!"});
}

TEST_F(DialogLogicTest, TheBarRunsForwardWhateverTheTotals) {
    struct Case {
        std::uint64_t total;
        bool estimateGrows;  // the transfer's total is refined upwards as it goes
    };
    // The second total is one more than an int can hold and the third lies far beyond 32 bits, so
    // a position has to be worked out in 64 bits and made an int only once it is scaled.
    const Case cases[] = {
        {3000, false},
        {static_cast<std::uint64_t>(INT_MAX) + 1, false},
        {std::uint64_t{1} << 40, false},
        {3000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(IDC_MODE_WIPE);
        logic->OnStartClicked();
        // In the growing case the job starts with a total of 1000, and 750 sectors make 525 of the
        // transfer's 700. Once the total is 3000, 1500 sectors would make only 350, so the bar has
        // to wait at 525.
        auto record = Started(c.estimateGrows ? c.total / 3 : c.total);
        EXPECT_EQ(view.rangeUpper, kBarRange);
        EXPECT_EQ(view.pos, 0);
        record->currentSector = static_cast<std::int64_t>(c.total / 4);
        Report(record);
        const int quarter = view.pos;
        EXPECT_EQ(quarter, c.estimateGrows ? 525 : 175);  // of the transfer's 700
        record->totalSectors = c.total;
        record->currentSector = static_cast<std::int64_t>(c.total / 2);
        Report(record);
        EXPECT_EQ(view.pos, c.estimateGrows ? quarter : 350);
        record->phase = Brennwick::PhaseCheck;
        record->currentSector = static_cast<std::int64_t>(c.total / 2);
        Report(record);
        // Half of the check is 700 + 150 whatever the total, and also where the bar had been
        // waiting: the check's share begins at a fixed place.
        EXPECT_EQ(view.pos, 850);
        record->currentSector = static_cast<std::int64_t>(c.total);
        record->finished = true;
        Report(record);
        EXPECT_EQ(view.pos, kBarRange);
        EXPECT_TRUE(std::is_sorted(view.positions.begin(), view.positions.end()));
    }
}

TEST(PhaseWords, EachPhaseAndModeHasWordsOfItsOwn) {
    struct Case {
        int phase;
        int mode;
        bool blockMap;
        const char* words;
    };
    // The block map changes the words only for the transfer of an image. The check has the same
    // words in both modes listed, with a block map or without.
    const Case cases[] = {
        {Brennwick::PhaseProbe, CMainDlgLogic::ModeWriteImage, false, "Prüfe Kapazität …"},
        {Brennwick::PhaseTransfer, CMainDlgLogic::ModeWriteImage, false, "Schreibe …"},
        {Brennwick::PhaseTransfer, CMainDlgLogic::ModeWriteImage, true, "Schreibe Blöcke …"},
        {Brennwick::PhaseTransfer, CMainDlgLogic::ModeBackup, false, "Sichere …"},
        {Brennwick::PhaseTransfer, CMainDlgLogic::ModeWipe, false, "Bereinige …"},
        {Brennwick::PhaseCheck, CMainDlgLogic::ModeWriteImage, true, "Überprüfe …"},
        {Brennwick::PhaseCheck, CMainDlgLogic::ModeWipe, false, "Überprüfe …"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PhaseWords(c.phase, c.mode, c.blockMap), c.words);
}

TEST(SpeedText, OneDecimalBelowTenWholeNumbersAbove) {
    // The limit of ten applies to the rounded value: 9.96 would read "10.0" with one decimal and
    // is shown as "10 MB/s". Large values are neither grouped nor capped.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0 MB/s"}, {1.0, "1.0 MB/s"}, {8.04, "8.0 MB/s"},
        {9.96, "10 MB/s"}, {28.2, "28 MB/s"}, {99999.4, "99999 MB/s"},
    };
    for (const auto& [speed, text] : cases)
        EXPECT_EQ(SpeedText(speed), text);
}

// The speed once the job has ended is this job's own: the transfer's average, or nothing where
// the transfer was too short to measure.
TEST_F(DialogLogicTest, TheEndShowsTheTransfersAverageOrNothing) {
    struct Case {
        int transferMs;
        bool withCheck;
        bool fails;
        const char* status;
    };
    // The transfer runs at 40,960 sectors of 512 bytes a second, which is 20 MB. In 2000 ms that
    // makes 81,920 sectors or 40 MB, so the average is 20. 999 ms stay just below the second that
    // a measurement needs, and the status ends empty.
    const Case cases[] = {
        {2000, true, false, "20 MB/s"},
        {2000, false, false, "20 MB/s"},
        {2000, false, true, "20 MB/s"},
        {999, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.transferMs << " ms, check " << c.withCheck);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(IDC_MODE_WRITE_IMAGE);
        // Left over from an earlier job: where this one has no average, the old figure must not
        // show again.
        view.text[IDC_SPEED] = "99 MB/s";
        logic->OnStartClicked();
        auto record = Started(100'000);
        view.now += milliseconds(c.transferMs);
        record->currentSector = 40'960 * c.transferMs / 1000;
        Report(record);
        if (c.withCheck) {
            record->phase = Brennwick::PhaseCheck;
            record->currentSector = 0;
            Report(record);
            ASSERT_EQ(view.text[IDC_SPEED], "Überprüfe …");
            // The check covers 100,000 sectors in this one second, more than twice the transfer's
            // speed, so an average that let the check in would not come out at 20.
            view.now += seconds(1);
            record->currentSector = 100'000;
        }
        if (c.fails) {
            Report(ErrorRecord(std::make_exception_ptr(std::runtime_error("Failed"))));
        } else {
            record->finished = true;
            Report(record);
        }
        EXPECT_EQ(view.text[IDC_SPEED], c.status);
    }
}

TEST_F(DialogLogicTest, ReportsDriveTheBarTaskbarAndTheJobsEnd) {
    enum End { Completed, Failed, Cancelled };
    struct Case {
        End end;
        int rangeUpper;
        int pos;
        int flashes;
    };
    // The three ends leave the bar in different states: completing fills it, a failure sets it
    // back to 0, and a cancel sets the range to 0 but leaves the last position.
    const Case cases[] = {
        {Completed, kBarRange, kBarRange, 1},
        {Failed, kBarRange, 0, 0},
        {Cancelled, 0, 477, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(IDC_MODE_WRITE_IMAGE);
        logic->OnStartClicked();
        auto record = Started(3000);
        EXPECT_TRUE(logic->m_jobRunning);
        // One state is expected up to here; NoProgress may only follow when the job ends.
        EXPECT_EQ(view.taskbar->states, std::vector<TaskbarState>{TaskbarState::Indeterminate});
        EXPECT_FALSE(StartEnabled());

        record->currentSector = 2048;
        Report(record);
        // 2048 * 700 / 3000 is 477.87, and the fraction is cut off, not rounded.
        EXPECT_EQ(view.pos, 477);  // 2048 of 3000 sectors, of the transfer's 700
        EXPECT_EQ(view.taskbar->completed, 477u);
        EXPECT_EQ(view.taskbar->total, 1000u);

        if (c.end == Completed) {
            record->currentSector = 1024;  // lagging behind: the bar is full all the same
            record->finished = true;
            Report(record);
            // The logic clears the flag in the shared record once it has handled the end. The test
            // sets it again below to play a late report.
            EXPECT_FALSE(record->finished);
        } else if (c.end == Cancelled) {
            logic->OnCancelClicked();
            // The click alone reaches only the logic. This report is the one with which the cancel
            // gets into the record, and the job's answer follows with cancelled set.
            Report(record);
            EXPECT_TRUE(record->cancel);
            record->cancelled = true;
            Report(record);
        } else {
            Report(ErrorRecord(
                std::make_exception_ptr(std::runtime_error("Failed to unmount the volume"))));
        }
        ASSERT_EQ(view.boxes.size(), 1u);
        EXPECT_EQ(view.flashes, c.flashes);
        EXPECT_EQ(view.rangeUpper, c.rangeUpper);
        EXPECT_EQ(view.pos, c.pos);
        EXPECT_EQ(view.taskbar->states.back(), TaskbarState::NoProgress);
        ExpectIdle();

        // Reports still queued for the ended job change nothing, not even one at sector 0.
        view.boxes.clear();
        record->currentSector = 0;
        record->finished = true;
        record->cancelled = c.end == Cancelled;
        // After a failure this is still the job's own record, as the error came in another one.
        // The logic therefore has to know from its own state that the job is over, since this
        // record does not tell it.
        Report(record);
        EXPECT_FALSE(logic->m_jobRunning);
        EXPECT_TRUE(view.boxes.empty());
        EXPECT_EQ(view.rangeUpper, c.rangeUpper);
        EXPECT_EQ(view.pos, c.pos);
    }
}

TEST_F(DialogLogicTest, AJobWithNothingToCopyEndsThoughBothReportsCarrySectorZero) {
    AddMedium('E', "STICK");
    Ready(IDC_MODE_WRITE_IMAGE);
    // With a total of 0 the first and the last report both carry sector 0, so neither may be
    // recognised by its sector, and the position cannot come from a division by the total.
    auto record = Started(0);
    record->finished = true;
    Report(record);
    EXPECT_EQ(view.BoxTexts(), std::vector<std::string>{"Abgeschlossen!"});
    EXPECT_FALSE(logic->m_jobRunning);
    logic->OnCancelClicked();
    EXPECT_TRUE(view.ended);
}

// A cancel is passed on with the job's next report; the job then lets go of the medium and sends
// its last report, and only that makes the window idle, with words for what the medium holds.
TEST_F(DialogLogicTest, ACancelWaitsForTheJobsLastReportAndSaysWhatTheMediumHolds) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        int mode;
        bool beforeTheStart;  // pressed while the job was still setting up
        bool changed;
        std::uint64_t doneBytes;
        std::string box;
        BoxIcon icon;
    };
    // Amounts are in units of 1024 * 1024 bytes, with one decimal and a German comma below ten and
    // whole above: 24 MiB and 500,000 bytes are 24.48 and read "24 MB", half a MiB reads "0,5 MB"
    // and 3 MiB read "3,0 MB".
    const Case cases[] = {
        {IDC_MODE_WRITE_IMAGE, false, false, 0, "Abgebrochen. Das Medium wurde nicht verändert.",
         BoxIcon::Information},
        {IDC_MODE_WRITE_IMAGE, true, false, 0, "Abgebrochen. Das Medium wurde nicht verändert.",
         BoxIcon::Information},
        {IDC_MODE_WRITE_IMAGE, false, true, 24 * MiB + 500'000,
         "Abgebrochen. Das Medium wurde teilweise überschrieben: es enthält die ersten 24 MB des "
         "Images und muss neu beschrieben oder bereinigt werden.",
         BoxIcon::Warning},
        {IDC_MODE_WRITE_IMAGE, false, true, MiB / 2,
         "Abgebrochen. Das Medium wurde teilweise überschrieben: es enthält die ersten 0,5 MB des "
         "Images und muss neu beschrieben oder bereinigt werden.",
         BoxIcon::Warning},
        {IDC_MODE_WIPE, false, true, 3 * MiB,
         "Abgebrochen. Das Medium wurde teilweise überschrieben: seine ersten 3,0 MB wurden "
         "gelöscht, der Rest enthält noch die alten Daten.",
         BoxIcon::Warning},
        {IDC_MODE_BACKUP, false, false, 0,
         "Abgebrochen. Die Sicherung wurde nicht gespeichert; das Medium wurde nicht verändert.",
         BoxIcon::Information},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(c.mode);
        // Needed by the backup row, whose click would otherwise end in a cancelled save dialog and
        // launch nothing.
        view.files = {std::string("/backups/e.img")};
        logic->OnStartClicked();
        ASSERT_EQ(launched.size(), 1u);
        // No report has come yet, so there is no record to put the cancel into. The logic has to
        // remember the click and hand it over with the first report, which Started sends.
        if (c.beforeTheStart)
            logic->OnCancelClicked();
        auto record = Started(4096);
        if (!c.beforeTheStart) {
            record->currentSector = 1024;
            Report(record);
            logic->OnCancelClicked();
            EXPECT_FALSE(record->cancel);  // nothing happens before the next report
            record->currentSector = 2048;
            Report(record);
        }
        EXPECT_TRUE(record->cancel);
        // The request is dropped once it is handed over; one that stayed would cancel the next job
        // with its first report.
        EXPECT_FALSE(logic->m_cancelRequested);
        EXPECT_EQ(view.text[IDC_SPEED], "Breche ab …");

        // The job is still letting go of the medium: Start stays grey, and Abbrechen (or the
        // close box) does not end the program under it.
        EXPECT_TRUE(logic->m_jobActive);
        EXPECT_FALSE(StartEnabled());
        EXPECT_EQ(view.text[IDCANCEL], "Abbrechen");
        logic->OnCancelClicked();
        EXPECT_FALSE(view.ended);
        // Two seconds and 1024 more sectors would be enough for a new speed, but a report that
        // arrives during the cancel must not replace its words.
        view.now += seconds(2);
        record->currentSector = 3072;
        Report(record);
        EXPECT_EQ(view.text[IDC_SPEED], "Breche ab …");
        EXPECT_TRUE(view.boxes.empty());

        record->mediumChanged = c.changed;
        record->mediumDoneBytes = c.doneBytes;
        record->cancelled = true;
        // A real message box holds the user until it is closed, so the window has to be idle
        // before the box is shown and not after. The hook checks this at the moment the box opens;
        // the call further down checks that it stays so.
        view.whileShowing = [&](const FakeView::Box&) { ExpectIdle(); };
        Report(record);
        ASSERT_EQ(view.BoxTexts(), std::vector<std::string>{c.box});
        EXPECT_EQ(view.boxes[0].icon, c.icon);
        EXPECT_EQ(view.boxes[0].owner, BoxOwner::Dialog);
        EXPECT_EQ(view.text[IDC_SPEED], "Abgebrochen");
        EXPECT_EQ(view.rangeUpper, 0);
        EXPECT_EQ(view.taskbar->states.back(), TaskbarState::NoProgress);
        ExpectIdle();
        EXPECT_FALSE(logic->m_cancelRequested);
        logic->OnCancelClicked();
        EXPECT_TRUE(view.ended);
    }
}

// A job stopped before it could report (the program ending cancels every job) sends one report,
// its last: the window does not wait for another.
TEST_F(DialogLogicTest, ACancelledJobsOnlyReportEndsIt) {
    for (bool lastQueuedToo : {false, true}) {
        SCOPED_TRACE(lastQueuedToo);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(IDC_MODE_WIPE);
        logic->OnStartClicked();
        // Built by hand and not with Started, which would first send a report without cancelled
        // and so make the job a running one. Here a single report has to be enough to end a job
        // that was launched but never seen running.
        auto record = std::make_shared<stProgressInfo>();
        record->totalSectors = 4096;
        record->cancelled = true;
        Report(record);
        // The second report carries the same record with cancelled still set. It has to be
        // dropped, or a second box would appear.
        if (lastQueuedToo)
            Report(record);
        EXPECT_EQ(view.text[IDC_SPEED], "Abgebrochen");
        EXPECT_EQ(view.boxes.size(), 1u);
        ExpectIdle();
    }
}

// A failure's box gives the job's English text and, on a line of its own, what the medium holds;
// the window is idle behind it.
TEST_F(DialogLogicTest, AFailureBoxAddsTheMediumsStateWithTheWindowIdleBehindIt) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        int mode;
        std::exception_ptr error;
        bool changed;
        std::uint64_t doneBytes;
        const char* box;
    };
    // The line about the medium depends on the mode and on whether the medium was changed, and a
    // backup gets none. The thrown 42 is no std::exception and has no text, so a fixed sentence
    // takes its place. Amounts have a decimal point here, as in "3.0 MB", because these texts are
    // English.
    const Case cases[] = {
        {IDC_MODE_WRITE_IMAGE,
         std::make_exception_ptr(std::runtime_error("Failed to unmount the volume")), false, 0,
         "Failed to unmount the volume\nThe medium was not changed"},
        {IDC_MODE_WRITE_IMAGE,
         std::make_exception_ptr(
             std::runtime_error("Failed to write chunkdata: The media is write protected.")),
         true, 24 * MiB,
         "Failed to write chunkdata: The media is write protected.\nThe medium was partly "
         "overwritten: it holds the first 24 MB of the image and must be written again or wiped"},
        {IDC_MODE_WIPE, std::make_exception_ptr(std::runtime_error("Failed to write chunkdata")),
         true, 3 * MiB,
         "Failed to write chunkdata\nThe medium was partly overwritten: its first 3.0 MB were "
         "wiped, the rest may still hold its old data"},
        {IDC_MODE_BACKUP, std::make_exception_ptr(std::runtime_error("Failed to read chunkdata")),
         false, 0, "Failed to read chunkdata"},
        {IDC_MODE_WIPE, std::make_exception_ptr(42), false, 0,
         "The job failed with an unknown error.\nThe medium was not changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(c.mode);
        view.files = {std::string("/backups/e.img")};
        logic->OnStartClicked();
        auto record = Started(4096);
        record->currentSector = 2048;
        Report(record);
        view.whileShowing = [&](const FakeView::Box&) { ExpectIdle(); };
        Report(ErrorRecord(c.error, c.changed, c.doneBytes));
        ASSERT_EQ(view.BoxTexts(), std::vector<std::string>{c.box});
        // A failure's box differs from those of the other ends: it has no owner, no title and no
        // icon.
        EXPECT_EQ(view.boxes[0].owner, BoxOwner::None);
        EXPECT_EQ(view.boxes[0].title, "");
        EXPECT_EQ(view.boxes[0].icon, BoxIcon::None);
        EXPECT_EQ(view.pos, 0);
        EXPECT_EQ(view.taskbar->states.back(), TaskbarState::NoProgress);
        ExpectIdle();
    }
}

TEST_F(DialogLogicTest, ACounterfeitMediumIsAGermanWarningWithTheWindowIdleBehindIt) {
    struct Case {
        bool sizesKnown;
        std::string box;
    };
    // 8,000,000,000 / 1024^3 is 7.451 and 64,000,000,000 / 1024^3 is 59.605, written with a comma
    // as the sentence is German.
    const Case cases[] = {
        {true,
         "Dieses Medium fasst nur 7,451 GB der 59,605 GB, die es angibt: es ist gefälscht oder "
         "defekt. Es wurde nichts vom Image geschrieben."},
        {false,
         "Dieses Medium fasst weniger, als es angibt: es ist gefälscht oder defekt. Es wurde "
         "nichts vom Image geschrieben."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizesKnown);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(IDC_MODE_WRITE_IMAGE);
        logic->OnStartClicked();
        auto record = Started(200, 512, Brennwick::PhaseProbe);
        // The sizes are in the running job's record and reach the logic with the report below; the
        // error comes in another record without them, so the logic has to look back. Where they
        // were never set, the box has to do without numbers.
        if (c.sizesKnown) {
            record->claimedBytes = 64'000'000'000;
            record->realBytes = 8'000'000'000;
        }
        record->currentSector = 200;
        Report(record);
        view.whileShowing = [&](const FakeView::Box&) { ExpectIdle(); };
        // The type of the exception selects the German warning. Its English text goes unused in
        // the box, unlike that of an ordinary failure.
        Report(ErrorRecord(std::make_exception_ptr(jobsteps::CounterfeitMedium(
            "This medium holds only 7.451 GB of the 59.605 GB it claims: it is counterfeit or "
            "faulty"))));
        ASSERT_EQ(view.BoxTexts(), std::vector<std::string>{c.box});
        EXPECT_EQ(view.boxes[0].icon, BoxIcon::Warning);
        EXPECT_EQ(view.boxes[0].owner, BoxOwner::Dialog);
        EXPECT_EQ(view.boxes[0].title, "tessaroll");
        // The job ended in the probe, before any transfer, so there is no average to leave in the
        // status.
        EXPECT_EQ(view.text[IDC_SPEED], "");
        ExpectIdle();
    }
}

// A check that could read only this computer's cache compared, but proves nothing about the
// medium; one whose reader misread blocks stands, but the reader is worth a look: the end says so
// with a warning instead of a plain "done".
TEST_F(DialogLogicTest, TheEndWarnsOfACheckThroughTheCacheAndOfMisreadBlocks) {
    const std::string misread =
        " Achtung: Kartenleser, Hub oder Kabel haben %s einmal falsch gelesen; beim erneuten Lesen "
        "stimmten sie. Das Ergebnis gilt.";
    // The count is passed with its noun because German needs "1 Block" but "3 Blöcke". The text in
    // misread begins with a blank, so it can follow either sentence directly.
    const auto withMisread = [&](const std::string& head, const char* count) {
        std::string text = misread;
        text.replace(text.find("%s"), 2, count);
        return head + text;
    };
    const std::string cache =
        "Abgeschlossen! Die Überprüfung konnte aber nur den Zwischenspeicher dieses Computers "
        "lesen, nicht das Medium selbst: sie ist nicht unabhängig.";
    // The third row has no independent check either, but its job ended with the transfer: no check
    // ran, so there is nothing to warn of. In the last row both warnings share one box, the cache
    // first and the misread blocks after it.
    struct Case {
        int lastPhase;
        bool independent;
        std::uint32_t misread;
        std::string box;
        BoxIcon icon;
    } cases[] = {
        {Brennwick::PhaseCheck, true, 0, "Abgeschlossen!", BoxIcon::Information},
        {Brennwick::PhaseCheck, false, 0, cache, BoxIcon::Warning},
        {Brennwick::PhaseTransfer, false, 0, "Abgeschlossen!", BoxIcon::Information},
        {Brennwick::PhaseCheck, true, 1, withMisread("Abgeschlossen!", "1 Block"),
         BoxIcon::Warning},
        {Brennwick::PhaseCheck, true, 3, withMisread("Abgeschlossen!", "3 Blöcke"),
         BoxIcon::Warning},
        {Brennwick::PhaseCheck, false, 2, withMisread(cache, "2 Blöcke"), BoxIcon::Warning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        NewDialog();
        AddMedium('E', "STICK");
        Ready(IDC_MODE_WRITE_IMAGE);
        logic->OnStartClicked();
        // The first report is that of an ordinary transfer. What the check found is set in the
        // same record and arrives with the last report, so the logic has to read it there and not
        // at the start.
        auto record = Started(3000);
        record->phase = c.lastPhase;
        record->independentCheck = c.independent;
        record->misreadBlocks = c.misread;
        record->currentSector = 3000;
        record->finished = true;
        Report(record);
        ASSERT_EQ(view.BoxTexts(), std::vector<std::string>{c.box});
        EXPECT_EQ(view.boxes[0].icon, c.icon);
        EXPECT_EQ(view.boxes[0].owner, BoxOwner::Dialog);
    }
}
