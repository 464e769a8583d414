// The main dialog on the simulated platform: set-up, medium list, Start button rules, the Start
// commands with their messages, the mode buttons, keys, and the device-change refresh.
#include <unistd.h>

#include <QFontMetrics>
#include <QKeyEvent>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>

#include "ui/DialogTexts.h"
#include "ui_fixture.h"

using namespace uitest;

namespace {

// A real file: the write command checks the file system, and the simulated platform reads
// absolute paths from disk.
class TempFile {
  public:
    // Creates the file under a unique name, then fills it through a stream opened by path, so the
    // descriptor from mkstemp is only needed to claim the name and is closed at once. A
    // constructor cannot use the ASSERT macros, which return from the function, hence EXPECT.
    explicit TempFile(const std::vector<BYTE>& bytes) {
        char name[] = "/tmp/tessaroll_ui_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path = name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // bytes are on disk before a job opens the path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // The file goes with the object, so a test must keep the TempFile in scope until the job that
    // reads it has sent its last report.
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

// A default-made iterator marks the end of the stream, so this reads to the end of the file. A
// file that cannot be opened gives an empty vector and shows up as a failed comparison in the
// test, not as an exception.
std::vector<BYTE> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

// Holds the job's thread in chosen calls of Pass() (counted from 1) until the test lets that call
// go on with Release(n).
class Gate {
  public:
    // An empty set holds nothing; the gate then just counts the calls.
    explicit Gate(std::set<int> holds) : m_holds(std::move(holds)) {}
    // Runs in the job's thread. With holds {3, 4}, calls 1 and 2 go straight on, call 3 waits for
    // Release(3) or higher, and call 4 still waits after Release(3). The condition is checked
    // before sleeping, so a Release that came first is not lost.
    void Pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        const int n = ++m_passed;
        if (m_holds.count(n) != 0)
            m_changed.wait(lock, [&] { return m_released >= n; });
    }
    // Runs in the test's thread. Releases add up: the highest number counts, so a smaller one
    // later closes nothing again, and Release(INT_MAX) opens every hold for good.
    void Release(int n) {
        {
            // The lock ends before the notification, so the woken thread does not run straight
            // into a mutex that is still held.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = std::max(m_released, n);
        }
        m_changed.notify_all();
    }
    // Counts arrivals, the waiting call included, because Pass() increments before it waits.
    // Passed() >= 1 therefore means that the job has reached the first call, and with 1 among the
    // holds that it stands there until released.
    int Passed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_passed;
    }

  private:
    std::set<int> m_holds;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Highest call number let go so far. Calls count from 1, so 0 releases none of them.
    int m_released = 0;
    int m_passed = 0;
};

}  // namespace

// Adds nothing to DialogTest but a suite name; KeyboardTest and MediumSafetyTest build on it.
class MainDialogTest : public DialogTest {};

// The media are added before Open(), because set-up fills the list; a drive added later appears
// only after a refresh.
TEST_F(MainDialogTest, OpensWithWriteModeNothingSelectedAndFocusOnClose) {
    AddMedium('E', "STICK");
    AddMedium('G', "CARD");
    CMainDlg& d = Open();

    EXPECT_EQ(d.windowTitle(), QStringLiteral("Korvandelis Tessaroll 3.0.1"));
    EXPECT_TRUE(List()->selectedItems().isEmpty());
    EXPECT_TRUE(Button(IDC_MODE_WRITE_IMAGE)->isChecked());
    EXPECT_FALSE(Button(IDC_MODE_BACKUP)->isChecked());
    EXPECT_FALSE(Button(IDC_MODE_WIPE)->isChecked());
    EXPECT_EQ(d.Logic().m_mode, CMainDlg::ModeWriteImage);
    EXPECT_FALSE(StartEnabled());
    // The same button has two captions: "Schließen" while the dialog is idle, "Abbrechen" from
    // Start until the job's last report.
    EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
    EXPECT_EQ(d.focusWidget(), Button(IDCANCEL));
    EXPECT_EQ(Label(IDC_FILE_LABEL)->text(), QStringLiteral("Quelldatei:"));
    EXPECT_EQ(Label(IDC_MEDIUM_LABEL)->text(), QStringLiteral("Ziel-Medium:"));
    EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("0.0 MB/s"));
    EXPECT_TRUE(d.m_browse.isEnabled());
    EXPECT_TRUE(d.m_browse.text().isEmpty());
    EXPECT_TRUE(d.Logic().m_openMode);
    EXPECT_FALSE(d.Logic().m_jobRunning);
    EXPECT_FALSE(d.Logic().m_cancelRequested);
    EXPECT_EQ(d.Logic().m_taskbar, nullptr);
    EXPECT_TRUE(ui.boxes.empty());
}

// The status beside the bar is one line: every text the logic can put there, with the longest
// speed figures, fits its width at the dialog's font (a wrapped line would lose its second half).
TEST_F(MainDialogTest, EveryStatusFitsItsOneLine) {
    Open();
    QLabel* status = Label(IDC_SPEED);
    EXPECT_FALSE(status->wordWrap());
    const QFontMetrics metrics(status->font());
    // One pixel of slack for the font's height; the widths below get none.
    EXPECT_LE(metrics.height(), status->contentsRect().height() + 1);
    std::vector<std::string> texts = {DlgText::kSpeedInitial, DlgText::kCancelling,
                                      DlgText::kCancelledStatus, DlgText::kMediumGone};
    // Five digits: 100 GB/s, beyond any medium.
    const std::string speeds[] = {SpeedText(9.9), SpeedText(99999.4)};
    for (const std::string& speed : speeds)
        texts.push_back(speed);
    // 3 phases, 3 modes and the block map on or off make 18 wordings, each tried alone and with
    // both speeds: 54 texts, on top of the 4 fixed texts and the 2 bare speeds, 60 in all. A new
    // phase or mode has to be added to these loops to be measured.
    for (int phase : {Brennwick::PhaseProbe, Brennwick::PhaseTransfer, Brennwick::PhaseCheck}) {
        for (int mode : {CMainDlg::ModeWriteImage, CMainDlg::ModeBackup, CMainDlg::ModeWipe}) {
            for (bool blockMap : {false, true}) {
                const std::string words = PhaseWords(phase, mode, blockMap);
                texts.push_back(words);
                for (const std::string& speed : speeds)
                    texts.push_back(words + " " + speed);
            }
        }
    }
    // EXPECT and the streamed text let one run name every text that is too wide.
    for (const std::string& text : texts) {
        EXPECT_LE(metrics.horizontalAdvance(QString::fromStdString(text)),
                  status->contentsRect().width())
            << text;
    }
}

// A minimum size equal to the maximum is what keeps the frame from being resized; the flags cover
// the title bar's buttons.
TEST_F(MainDialogTest, FixedFrameWithCloseBoxOnly) {
    CMainDlg& d = Open();
    EXPECT_EQ(d.minimumSize(), d.maximumSize());
    const Qt::WindowFlags flags = d.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
}

// Key presses as the focused control of the dialog receives them.
class KeyboardTest : public MainDialogTest {
  protected:
    // Focus moves by key need an active window, so this waits for the activation. It returns a
    // reference, which rules out ASSERT here; a window that stays inactive is reported and the
    // test goes on.
    CMainDlg& OpenActive() {
        CMainDlg& d = Open();
        d.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&d));
        return d;
    }
    // Looks up the focus anew on each call, so a sequence of keys follows the focus as it moves;
    // with no focused control the dialog itself gets the key. keyClick sends press and release,
    // which a button needs for Space.
    void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = dlg->focusWidget() != nullptr ? dlg->focusWidget() : dlg.get();
        QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    }
};

// Covers both ways of moving: Tab between the stops, and arrows inside the mode group, which is a
// single stop.
TEST_F(KeyboardTest, TabWalksGroupFieldBrowseListStartCloseAndArrowsMoveInTheGroup) {
    AddMedium('E', "STICK");
    CMainDlg& d = OpenActive();
    ASSERT_EQ(d.focusWidget(), Button(IDCANCEL));
    // The walk begins on the close button, so the first Tab wraps round to the group and the sixth
    // arrives back where it began. Of the three mode buttons only the marked one is a stop.
    const std::vector<QWidget*> forward = {Button(IDC_MODE_WRITE_IMAGE),
                                           &d.m_browse,
                                           d.m_browse.BrowseButton(),
                                           List(),
                                           Button(IDC_START),
                                           Button(IDCANCEL)};
    // Start takes the focus only when it can be pressed.
    SelectMedium('E');
    d.m_browse.setText(QStringLiteral("a.img"));
    for (QWidget* expected : forward) {
        Key(Qt::Key_Tab);
        EXPECT_EQ(d.focusWidget(), expected) << expected->objectName().toStdString();
    }
    Key(Qt::Key_Backtab);
    EXPECT_EQ(d.focusWidget(), Button(IDC_START));

    // In the group the arrows move the mark and the mode with it; Tab then stops on the marked
    // button.
    d.Logic().OnMediumSelectionChanged(-1);
    // The focus is put on the marked button first, because the arrows start from the button that
    // has the focus.
    Button(IDC_MODE_WRITE_IMAGE)->setFocus();
    struct Step {
        int key;
        int radio;
        int mode;
    };
    // Two steps right and one left end on backup, which is neither the first button nor the mode
    // at opening. That lets the last check tell "the marked button" from "the first button".
    const Step steps[] = {
        {Qt::Key_Right, IDC_MODE_BACKUP, CMainDlg::ModeBackup},
        {Qt::Key_Right, IDC_MODE_WIPE, CMainDlg::ModeWipe},
        {Qt::Key_Left, IDC_MODE_BACKUP, CMainDlg::ModeBackup},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.radio);
        Key(step.key);
        EXPECT_EQ(d.focusWidget(), Button(step.radio));
        EXPECT_TRUE(Button(step.radio)->isChecked());
        EXPECT_EQ(d.Logic().m_mode, step.mode);
    }
    // The label has changed too, so an arrow runs the same mode change as a click and does not
    // merely move the mark.
    EXPECT_EQ(Label(IDC_FILE_LABEL)->text(), QStringLiteral("Ziel Datei:"));
    // The focus leaves the group first, so that Tab enters it from outside and has to pick its
    // stop.
    Button(IDCANCEL)->setFocus();
    Key(Qt::Key_Tab);
    EXPECT_EQ(d.focusWidget(), Button(IDC_MODE_BACKUP));
}

// Each case opens a new dialog, gives one button the focus, presses one key and looks for that
// button's own effect: a message, a file dialog or a closed window.
TEST_F(KeyboardTest, SpaceAndEnterPressTheFocusedButton) {
    struct Case {
        int key;
        int button;  // IDC_IMAGE_FILE: its "..." button
    };
    const Case cases[] = {
        {Qt::Key_Space, IDC_START},       {Qt::Key_Return, IDC_START},
        {Qt::Key_Enter, IDC_START},       {Qt::Key_Space, IDC_IMAGE_FILE},
        {Qt::Key_Return, IDC_IMAGE_FILE}, {Qt::Key_Return, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " button " << c.button);
        // The simulated drives and the recorded boxes, questions and file dialogs start afresh,
        // otherwise the exact counts below would include earlier cases.
        sim::Reset();
        ui = FakeUi();
        AddMedium('E', "STICK");
        CMainDlg& d = OpenActive();
        // Wipe disables the file field and write mode enables it again, so the keys are tried
        // after that round trip as well as after set-up.
        ClickMode(IDC_MODE_WIPE);
        ClickMode(IDC_MODE_WRITE_IMAGE);
        SelectMedium('E');
        // Any text enables Start, but a path that does not exist ends the command with a message
        // before a job begins. No event loop has to run to see the effect of the key.
        d.m_browse.setText(QStringLiteral("/nonexistent/a.img"));
        if (c.button == IDC_IMAGE_FILE)
            d.m_browse.BrowseButton()->setFocus();
        else
            Button(c.button)->setFocus();
        Key(c.key);
        if (c.button == IDC_START) {
            // Comparing the whole list also catches a key that presses the button twice: that
            // would leave two messages.
            EXPECT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Datei nicht gefunden.")});
        } else if (c.button == IDC_IMAGE_FILE) {
            EXPECT_EQ(ui.fileDialogs.size(), 1u);
        } else {
            EXPECT_FALSE(d.isVisible());
        }
    }
}

// Enter must not act as a default button here, while Escape must go the same way as the cancel
// button.
TEST_F(KeyboardTest, EnterElsewhereDoesNothingEscapeActsAsCancel) {
    AddMedium('E', "STICK");
    CMainDlg& d = OpenActive();
    // With wipe chosen and a medium selected, Start is enabled. An Enter that reached it would
    // show as a question, so the empty lists below mean something.
    ClickMode(IDC_MODE_WIPE);
    SelectMedium('E');
    // Set-up has already made calls on the platform; without this the check for no calls would
    // fail on them.
    sim::ClearCalls();

    for (QWidget* focus : std::vector<QWidget*>{List(), Button(IDC_MODE_WIPE)}) {
        focus->setFocus();
        for (int key : {Qt::Key_Return, Qt::Key_Enter})
            Key(key);
    }
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_TRUE(ui.questions.empty());
    EXPECT_TRUE(sim::Calls().empty());

    // While a job runs, Escape and the close box only ask for the cancel.
    d.Logic().m_jobRunning = true;
    // sendEvent takes no ownership, so one event on the stack serves both times. It goes straight
    // to the dialog, whichever control has the focus.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&d, &escape);
    // Both ways out are tried under the running flag, and neither may hide the window; the request
    // is left for the job's next report to pick up.
    d.close();
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(d.Logic().m_cancelRequested);

    // With the flag cleared the very same key closes the dialog, with the result of a cancel.
    d.Logic().m_jobRunning = false;
    QApplication::sendEvent(&d, &escape);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), QDialog::Rejected);
}

// Start is disabled while a question is open, and a disabled control loses the focus. The dialog
// has to give it back when the user backs out, or the next key would go elsewhere.
TEST_F(KeyboardTest, NeinOrACancelledSaveDialogGivesTheFocusBackToStart) {
    for (int mode : {IDC_MODE_WIPE, IDC_MODE_BACKUP}) {
        SCOPED_TRACE(mode);
        sim::Reset();
        ui = FakeUi();
        AddMedium('E', "STICK");
        CMainDlg& d = OpenActive();
        ClickMode(mode);
        SelectMedium('E');
        d.m_browse.setText(QStringLiteral("x.img"));
        // Both refusals are prepared, and each mode uses one of them: wipe asks its question,
        // backup opens the save dialog. That is why the two counts below add up to one.
        ui.questionAnswers = {false};
        ui.fileAnswers.push_back(kCancelled);
        Button(IDC_START)->setFocus();
        Key(Qt::Key_Return);
        EXPECT_EQ(ui.questions.size() + ui.fileDialogs.size(), 1u);
        EXPECT_TRUE(StartEnabled());
        EXPECT_EQ(d.focusWidget(), Button(IDC_START));
    }
}

// The drives are added in ascending order, so the descending rows come from the dialog and not
// from the order of adding. An empty label still gets its brackets.
TEST_F(MainDialogTest, ListsMediaInDescendingLetterOrderWithSizes) {
    // The sizes sit at the limits of the units: 1023 stays in bytes, 1048576 still reads "1024.0
    // kB", and one byte more turns it into "1.00 MB".
    AddMedium('E', "STICK", 1023);
    AddMedium('F', "", 1024 * 1024);
    AddMedium('G', "CARD", 1024 * 1024 + 1);
    Open();
    EXPECT_EQ(RowTexts(0),
              (std::vector<QString>{QStringLiteral("G:\\ (CARD)"), QStringLiteral("F:\\ ()"),
                                    QStringLiteral("E:\\ (STICK)")}));
    EXPECT_EQ(RowTexts(1),
              (std::vector<QString>{QStringLiteral("1.00 MB"), QStringLiteral("1024.0 kB"),
                                    QStringLiteral("1023 B")}));
    EXPECT_EQ(List()->headerItem()->text(0), QStringLiteral("Name"));
    EXPECT_EQ(List()->headerItem()->text(1), QStringLiteral("Größe"));
}

// A drive whose size query fails keeps its row and is not dropped from the list.
TEST_F(MainDialogTest, SizeThatCannotBeHadReadsZero) {
    AddMedium('E', "STICK");
    sim::Fault noGeometry;
    noGeometry.op = sim::Op::IoControl;
    noGeometry.code = IOCTL_DISK_GET_DRIVE_GEOMETRY_EX;
    // Injected before Open(), as the sizes are read when set-up fills the list.
    sim::Inject(noGeometry);
    Open();
    EXPECT_EQ(RowTexts(1), std::vector<QString>{QStringLiteral("0 B")});
}

TEST_F(MainDialogTest, StartButtonFollowsModeSelectionFileAndJob) {
    struct Case {
        int mode;
        bool selected;
        const char* file;
        bool running;
        bool enabled;
    };
    // Write and backup need a selected medium and a file name; wipe needs the medium alone; a
    // running job overrules all of it.
    const Case cases[] = {
        {IDC_MODE_WRITE_IMAGE, false, "", false, false},
        {IDC_MODE_WRITE_IMAGE, false, "a.img", false, false},
        {IDC_MODE_WRITE_IMAGE, true, "", false, false},
        {IDC_MODE_WRITE_IMAGE, true, "a.img", false, true},
        {IDC_MODE_WRITE_IMAGE, true, " ", false, true},  // used as it is, not trimmed
        {IDC_MODE_WRITE_IMAGE, true, "a.img", true, false},
        {IDC_MODE_BACKUP, false, "b.img", false, false},
        {IDC_MODE_BACKUP, true, "", false, false},
        {IDC_MODE_BACKUP, true, "b.img", false, true},
        {IDC_MODE_WIPE, false, "", false, false},
        {IDC_MODE_WIPE, true, "", false, true},
        {IDC_MODE_WIPE, true, "", true, false},
    };
    AddMedium('E', "STICK");
    CMainDlg& d = Open();
    // One dialog serves all rows, so each row sets mode, file, selection and running flag anew and
    // does not depend on what the row before left.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " selected " << c.selected
                                        << " file '" << c.file << "' running " << c.running);
        ClickMode(c.mode);
        d.m_browse.setText(QString::fromLatin1(c.file));
        if (c.selected)
            SelectMedium('E');
        else
            List()->clearSelection();
        // The flag is set by hand, with no job behind it, so no report follows that would
        // re-evaluate the button; the update has to be called directly.
        d.Logic().m_jobRunning = c.running;
        d.UpdateStartButton(Button(IDC_START));
        EXPECT_EQ(StartEnabled(), c.enabled);
    }
    // The dialog only asks for a cancel when it is closed with this flag set, so it is put back
    // before the fixture takes the dialog down.
    d.Logic().m_jobRunning = false;
}

// Unlike the table test, this one does not call UpdateStartButton(): the change of the selection
// or the text must do it by itself.
TEST_F(MainDialogTest, SelectionAndFileChangesReevaluateStart) {
    AddMedium('E', "STICK");
    CMainDlg& d = Open();
    d.m_browse.setText(QStringLiteral("a.img"));
    EXPECT_FALSE(StartEnabled());
    SelectMedium('E');
    EXPECT_TRUE(StartEnabled());
    d.m_browse.clear();
    EXPECT_FALSE(StartEnabled());
}

TEST_F(MainDialogTest, ModeButtonsSetLabelsFieldAndBrowseMode) {
    struct Step {
        int radio;
        const char* mediumLabel;
        const char* fileLabel;
        bool fieldEnabled;
        bool openMode;
        int mode;
    };
    // One walk through the modes; wipe leaves the file label's text and the browse mode alone.
    const Step steps[] = {
        {IDC_MODE_BACKUP, "Quell-Medium:", "Ziel Datei:", true, false, CMainDlg::ModeBackup},
        {IDC_MODE_WIPE, "Ziel-Medium:", "Ziel Datei:", false, false, CMainDlg::ModeWipe},
        {IDC_MODE_WRITE_IMAGE, "Ziel Medium:", "Quelldatei:", true, true, CMainDlg::ModeWriteImage},
        {IDC_MODE_WIPE, "Ziel-Medium:", "Quelldatei:", false, true, CMainDlg::ModeWipe},
    };
    CMainDlg& d = Open();
    d.m_browse.setText(QStringLiteral("kept.img"));
    // Each row's expected values build on the row before: wipe after backup still shows "Ziel
    // Datei:" with the browse mode for saving, wipe after write shows "Quelldatei:" with the one
    // for opening. Reordering the steps changes what is expected.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.radio);
        ClickMode(s.radio);
        EXPECT_EQ(Label(IDC_MEDIUM_LABEL)->text(), QString::fromUtf8(s.mediumLabel));
        EXPECT_EQ(Label(IDC_FILE_LABEL)->text(), QString::fromUtf8(s.fileLabel));
        EXPECT_EQ(Label(IDC_FILE_LABEL)->isEnabled(), s.fieldEnabled);
        EXPECT_EQ(d.m_browse.isEnabled(), s.fieldEnabled);
        EXPECT_EQ(d.Logic().m_openMode, s.openMode);
        EXPECT_EQ(d.Logic().m_mode, s.mode);
        // Neither a mode change nor the disabled field costs the user the text already entered.
        EXPECT_EQ(d.m_browse.text(), QStringLiteral("kept.img"));
        EXPECT_TRUE(Button(s.radio)->isChecked());
    }
    EXPECT_FALSE(Button(IDC_MODE_BACKUP)->isChecked());
}

// The check for a medium comes before everything that is particular to a mode.
TEST_F(MainDialogTest, StartWithoutMediumSaysSoInEveryMode) {
    AddMedium('E', "STICK");
    CMainDlg& d = Open();
    // A file name is there, and its file does not exist, so a message about the file would betray
    // a wrong order of the checks in write mode.
    d.m_browse.setText(QStringLiteral("/nonexistent.img"));
    for (int mode : {IDC_MODE_WRITE_IMAGE, IDC_MODE_BACKUP, IDC_MODE_WIPE}) {
        SCOPED_TRACE(mode);
        ui.boxes.clear();
        ClickMode(mode);
        // Called directly: without a selection Start is disabled, and a click on it would do
        // nothing.
        d.OnStartClicked();
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Kein Medium ausgewählt"));
        EXPECT_EQ(ui.boxes[0].title, QStringLiteral("Fehler"));
        EXPECT_EQ(ui.boxes[0].style, MB_ICONERROR);
        EXPECT_EQ(ui.boxes[0].owner, &d);
        EXPECT_FALSE(StartEnabled());
    }
    // Backup has not opened its save dialog either; the user is not asked for a target before a
    // medium is chosen.
    EXPECT_TRUE(ui.fileDialogs.empty());
    EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
}

// Goes through the checks of the write command that follow the one for the medium; both end before
// the user is asked anything and before a job starts.
TEST_F(MainDialogTest, WriteChecksFileNameThenExistence) {
    struct Case {
        const char* field;
        const char* message;
    };
    const Case cases[] = {
        {"", "Keine Datai ausgewählt"},
        {"/nonexistent/tessaroll.img", "Datei nicht gefunden."},
    };
    AddMedium('E', "STICK");
    CMainDlg& d = Open();
    SelectMedium('E');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        ui.boxes.clear();
        d.m_browse.setText(QString::fromUtf8(c.field));
        // Called directly, because with an empty field the button is disabled and a click would
        // not reach the command.
        d.OnStartClicked();
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].text, QString::fromUtf8(c.message));
        EXPECT_EQ(ui.boxes[0].title, QStringLiteral("Error"));
        EXPECT_EQ(ui.boxes[0].style, MB_ICONERROR);
        EXPECT_EQ(ui.boxes[0].owner, &d);
        // Stays disabled until the field, the selection or the mode changes.
        EXPECT_FALSE(StartEnabled());
        EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
    }
    // A different text is a change of the field and enables Start again, although this file does
    // not exist either: existence is checked on Start, not while typing.
    d.m_browse.setText(QStringLiteral("/nonexistent/other.img"));
    EXPECT_TRUE(StartEnabled());
}

// The whole way of a write: click, question, job in its own thread, reports through the event
// loop, final message, and then the bytes on the disk.
TEST_F(MainDialogTest, WriteImageRunsToCompletion) {
    AddMedium('E', "STICK", 3 * 512 * 1024);
    // Twice 512 KiB and seven sectors of 512 bytes make 1052160 bytes. The image ends on a sector
    // but not on a multiple of 512 KiB, and it is shorter than the medium with its 1572864 bytes.
    const std::vector<BYTE> image = sim::Pattern(2 * 512 * 1024 + 512 * 7, 11);
    TempFile file(image);
    CMainDlg& d = Open();
    SelectMedium('E');
    d.m_browse.setText(QString::fromStdString(file.path));
    ASSERT_TRUE(StartEnabled());

    // No answer is prepared, and the job goes ahead, so the simulated user says yes by default.
    // The question is over when click() returns, and the buttons must already be in their busy
    // state, before any report has been handled.
    Button(IDC_START)->click();
    EXPECT_EQ(ui.questions.size(), 1u);
    EXPECT_FALSE(StartEnabled());
    EXPECT_EQ(CancelCaption(), QStringLiteral("Abbrechen"));
    // The reports need the event loop to reach the dialog, so waiting without pumping would never
    // see the box.
    ASSERT_TRUE(PumpUntil([&] { return !ui.boxes.empty(); }));

    ASSERT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Abgeschlossen!")});
    EXPECT_EQ(ui.boxes[0].owner, &d);
    EXPECT_EQ(ui.boxes[0].title, AppTitle());
    EXPECT_EQ(ui.boxes[0].style, MB_ICONINFORMATION);
    EXPECT_EQ(ui.flashes, 1);
    EXPECT_FALSE(d.Logic().m_jobRunning);
    EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
    EXPECT_TRUE(StartEnabled());
    // A finished job leaves the bar full; a cancelled one resets its range to 0.
    EXPECT_EQ(Bar()->GetPos(), Bar()->GetRangeUpper());
    const std::vector<BYTE> disk = sim::DiskContents('E');
    // Compares as many bytes as the image has; what the medium holds behind them is not looked at
    // here.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), disk.begin()));
}

// The target comes from the save dialog alone. The field holds another path, and both the file
// written and the unchanged field show that it was left out.
TEST_F(MainDialogTest, BackupAsksForTargetAndIgnoresField) {
    AddMedium('E', "STICK", 2 * 512 * 1024);
    char dir[] = "/tmp/tessaroll_ui_backup_XXXXXX";
    // A directory of its own means that the target does not exist yet, so the file found later was
    // made by this backup.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string target = std::string(dir) + "/backup.img";
    CMainDlg& d = Open();
    ClickMode(IDC_MODE_BACKUP);
    SelectMedium('E');
    d.m_browse.setText(QStringLiteral("/somewhere/else.img"));
    // The answer is queued first, because the save dialog opens and closes inside
    // OnStartClicked().
    ui.fileAnswers.push_back(QString::fromStdString(target));

    d.OnStartClicked();
    ASSERT_EQ(ui.fileDialogs.size(), 1u);
    EXPECT_TRUE(ui.fileDialogs[0].save);
    EXPECT_EQ(ui.fileDialogs[0].filter,
              QStringLiteral("*.img;*.iso;*.* (*.img *.iso *);;Abbild, zstd-komprimiert (*.zst);;"
                             "Abbild, xz-komprimiert (*.xz);;Abbild, gzip-komprimiert (*.gz)"));
    EXPECT_EQ(ui.fileDialogs[0].defaultSuffix, QStringLiteral("img"));
    ASSERT_TRUE(PumpUntil([&] { return !ui.boxes.empty(); }));

    EXPECT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Abgeschlossen!")});
    // It only reads the medium: nothing to confirm.
    EXPECT_TRUE(ui.questions.empty());
    // The backup holds the whole medium, byte for byte and with the same length, since vectors of
    // different sizes are not equal.
    EXPECT_EQ(ReadFile(target), sim::DiskContents('E'));
    EXPECT_EQ(d.m_browse.text(), QStringLiteral("/somewhere/else.img"));
    // The file goes first; rmdir removes only an empty directory.
    std::remove(target.c_str());
    rmdir(dir);
}

// Backing out of the save dialog must leave the window as it was before Start.
TEST_F(MainDialogTest, BackupCancelledInSaveDialogStartsNothing) {
    AddMedium('E', "STICK");
    CMainDlg& d = Open();
    ClickMode(IDC_MODE_BACKUP);
    SelectMedium('E');
    d.m_browse.setText(QStringLiteral("x.img"));
    ui.fileAnswers.push_back(kCancelled);
    // The calls made while listing the drives are dropped, so an empty record afterwards means
    // that this Start did not touch the platform.
    sim::ClearCalls();

    d.OnStartClicked();
    EXPECT_TRUE(StartEnabled());
    EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
    // Gives anything queued by the command a chance to run before the checks that nothing
    // happened.
    QApplication::processEvents();
    EXPECT_TRUE(sim::Calls().empty());
    EXPECT_TRUE(ui.boxes.empty());
}

// Follows a cancel in its stages: requested by the click, passed on to the job at its next report,
// and finished when the job has let go of the medium. The window counts as busy until the last
// stage.
TEST_F(MainDialogTest, CancelWhileRunningStopsTheJobAtItsNextReport) {
    AddMedium('E', "STICK", 8 * 512 * 1024);
    CMainDlg& d = Open();
    ClickMode(IDC_MODE_WIPE);
    SelectMedium('E');

    // The job is held after its third chunk until Cancel has been pressed, and after its fourth
    // until the dialog has passed the cancel on, so it cannot run ahead of the dialog. The gate
    // outlives the test: the job's thread may still pass the hook after the test has ended.
    auto gate = std::make_shared<Gate>(std::set<int>{3, 4});
    // Only writes count, so the calls for opening and locking do not shift the numbers. The hook
    // holds its own share of the gate.
    sim::SetCallHook([gate](const sim::Call& call) {
        if (call.op == sim::Op::Write)
            gate->Pass();
    });
    // Opens every hold when the test ends, also when an ASSERT leaves it early. Without it the
    // job's thread would wait at the gate for good.
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->Release(INT_MAX); }
    } opener{gate};

    d.OnStartClicked();
    // The flag is set by the first report the dialog handles, not by the click on Start.
    ASSERT_TRUE(PumpUntil([&] { return d.Logic().m_jobRunning; }));
    // The click just notes the request. The job learns of it through the dialog's handling of a
    // report, and the window stays open meanwhile.
    Button(IDCANCEL)->click();
    EXPECT_TRUE(d.Logic().m_cancelRequested);
    EXPECT_TRUE(d.isVisible());
    gate->Release(3);

    // Passed on; the job still holds the medium, so the window is not idle yet.
    ASSERT_TRUE(PumpUntil([&] { return !d.Logic().m_cancelRequested; }));
    EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Breche ab …"));
    EXPECT_TRUE(d.Logic().m_jobRunning);
    EXPECT_FALSE(StartEnabled());
    EXPECT_EQ(CancelCaption(), QStringLiteral("Abbrechen"));
    // A second press during the wait must not be taken for "close".
    Button(IDCANCEL)->click();
    EXPECT_TRUE(d.isVisible());

    // The job stops before its next chunk, unlocks the medium and then sends its last report.
    bool unlockedAtTheBox = false;
    // The lock is looked up while the box is open, because a check after the box could pass
    // although the medium was still locked when the user read the message. It is set before the
    // release, as the job may finish right after it.
    ui.whileBoxOpen = [&](const FakeUi::Box&) { unlockedAtTheBox = !sim::IsLocked('E'); };
    gate->Release(4);
    ASSERT_TRUE(PumpUntil([&] { return !ui.boxes.empty(); }));
    EXPECT_TRUE(unlockedAtTheBox);
    EXPECT_TRUE(ui.boxes[0].text.startsWith(
        QStringLiteral("Abgebrochen. Das Medium wurde teilweise überschrieben: seine ersten ")))
        << ui.boxes[0].text.toStdString();
    EXPECT_EQ(ui.boxes[0].owner, &d);
    EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Abgebrochen"));
    EXPECT_FALSE(d.Logic().m_jobRunning);
    EXPECT_FALSE(d.Logic().m_jobActive);
    EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
    EXPECT_EQ(Bar()->GetRangeUpper(), 0);
    EXPECT_TRUE(StartEnabled());
    // The hook saw four writes: the job did not begin a fifth after the cancel reached it.
    EXPECT_EQ(gate->Passed(), 4);
}

// Swallowed means that PreTranslateMessage() returns true and the event goes no further. A press
// of Alt itself is caught, but Alt+F4 has to get through, since it closes the window.
TEST_F(MainDialogTest, AltAloneIsSwallowed) {
    CMainDlg& d = Open();
    struct Case {
        QEvent::Type type;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool swallowed;
    };
    const Case cases[] = {
        {QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier, true},
        {QEvent::KeyPress, Qt::Key_F4, Qt::AltModifier, false},
        {QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, false},
        {QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The event is handed to the filter directly and not sent, so the result is the filter's
        // own answer.
        QKeyEvent event(c.type, c.key, c.modifiers);
        EXPECT_EQ(d.PreTranslateMessage(&event), c.swallowed);
    }
}

// Three event types rebuild the list, the others leave it untouched, and every type is answered
// with TRUE.
TEST_F(MainDialogTest, DeviceChangeRefreshesOnlyForArrivalRemovalAndNodeChange) {
    struct Case {
        WPARAM type;
        bool refreshes;
    };
    const Case cases[] = {
        {DBT_DEVICEARRIVAL, true},
        {DBT_DEVICEREMOVECOMPLETE, true},
        {DBT_DEVNODES_CHANGED, true},
        {DBT_DEVICEQUERYREMOVE, false},
        {DBT_DEVICEREMOVEPENDING, false},
        {DBT_CONFIGCHANGED, false},
        {0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        sim::Reset();
        AddMedium('E', "STICK");
        CMainDlg& d = Open();
        SelectMedium('E');
        d.m_browse.setText(QStringLiteral("a.img"));
        ASSERT_TRUE(StartEnabled());
        // This drive arrives after set-up, so whether it has a row tells whether a refresh took
        // place.
        AddMedium('G', "CARD");

        EXPECT_EQ(d.OnDeviceChange(c.type, 0), TRUE);
        if (c.refreshes) {
            // The refresh's rows end in a line feed; sizes are as at set-up; the chosen medium
            // stays chosen.
            EXPECT_EQ(RowTexts(0), (std::vector<QString>{QStringLiteral("G:\\ (CARD)\n"),
                                                         QStringLiteral("E:\\ (STICK)\n")}));
            EXPECT_EQ(RowTexts(1), (std::vector<QString>{QStringLiteral("1024.0 kB"),
                                                         QStringLiteral("1024.0 kB")}));
            ASSERT_EQ(List()->selectedItems().size(), 1);
            // E was the first row and is the second once G is listed above it. A refresh that
            // restored the selection by position would choose G, which is the wrong disk.
            EXPECT_EQ(List()->selectedItems()[0], Row('E'));
            EXPECT_EQ(List()->currentItem(), Row('E'));
            EXPECT_TRUE(StartEnabled());
        } else {
            // Without a refresh the row is still the one from set-up, recognisable by the missing
            // line feed.
            EXPECT_EQ(RowTexts(0), std::vector<QString>{QStringLiteral("E:\\ (STICK)")});
            EXPECT_EQ(List()->selectedItems().size(), 1);
            EXPECT_TRUE(StartEnabled());
        }
    }
}

TEST_F(MainDialogTest, RemovedMediumLeavesTheListAndARefreshedRowStillGivesItsLetter) {
    AddMedium('E', "STICK");
    AddMedium('G', "CARD");
    CMainDlg& d = Open();
    SelectMedium('G');
    sim::RemoveDrive('G');
    // The removal is reported by hand; taking the drive out of the simulation does not tell the
    // dialog.
    d.OnDeviceChange(DBT_DEVICEREMOVECOMPLETE, 0);
    EXPECT_EQ(RowTexts(0), std::vector<QString>{QStringLiteral("E:\\ (STICK)\n")});
    EXPECT_FALSE(StartEnabled());

    // The refreshed row's text ends in a line feed, and the letter must still be found in it.
    SelectMedium('E');
    EXPECT_EQ(d.GetSelectedDriveLetter(), 'E');
}

// Which disk a row is, and what Start makes sure of before it destroys data.
class MediumSafetyTest : public MainDialogTest {
  protected:
    // Describes a disk without adding it, so that a test can set further fields, such as the write
    // protection or who uses it, before sim::AddDrive(). Exactly 64 MiB is not above the limit and
    // stays a disk with real contents unless the test marks it sparse.
    static sim::Drive Disk(char letter, const std::string& label, std::uint64_t size,
                           const std::string& node, const std::string& vendor,
                           const std::string& model, const std::string& serial,
                           const std::string& transport) {
        sim::Drive drive;
        drive.letter = letter;
        drive.label = label;
        drive.diskSize = size;
        drive.node = node;
        drive.vendor = vendor;
        drive.model = model;
        drive.serial = serial;
        drive.transport = transport;
        drive.sparse = size > (std::uint64_t{64} << 20);  // a size to list, not bytes to hold
        return drive;
    }

    // Looks through the calls recorded so far; a test clears the record first if earlier writes
    // must not count.
    static bool AnythingWritten() {
        for (const sim::Call& call : sim::Calls()) {
            if (call.op == sim::Op::Write)
                return true;
        }
        return false;
    }
};

// Two sticks share label, size, vendor and model, and differ in letter, node and serial number.
// The letters and the nodes run in opposite order (D is sdc, E is sdb), so a tip attached to the
// wrong row is noticed.
TEST_F(MediumSafetyTest, ToolTipTellsDisksWithTheSameLabelAndSizeApart) {
    sim::AddDrive(
        Disk('D', "", 64 << 20, "/dev/sdc", "SanDisk", "Cruzer Blade", "4C530001", "usb"));
    sim::AddDrive(
        Disk('E', "", 64 << 20, "/dev/sdb", "SanDisk", "Cruzer Blade", "4C530002", "usb"));
    // An empty vendor and an empty serial number drop their lines from the tip, and the write
    // protection adds one at the end.
    sim::Drive card = Disk('G', "CARD", 2'000'000'000, "/dev/mmcblk0", "", "SD16G", "", "mmc");
    card.writeProtected = true;
    sim::AddDrive(card);
    Open();

    EXPECT_EQ(RowTexts(0),
              (std::vector<QString>{QStringLiteral("G:\\ (CARD)"), QStringLiteral("E:\\ ()"),
                                    QStringLiteral("D:\\ ()")}));
    struct Case {
        char letter;
        const char* tip;
    };
    const Case cases[] = {
        {'E',
         "Gerät: /dev/sdb\nHersteller: SanDisk\nModell: Cruzer Blade\nSeriennummer: 4C530002\n"
         "Anschluss: USB\nGröße: 67108864 Bytes"},
        {'D',
         "Gerät: /dev/sdc\nHersteller: SanDisk\nModell: Cruzer Blade\nSeriennummer: 4C530001\n"
         "Anschluss: USB\nGröße: 67108864 Bytes"},
        // What the system does not know is left out.
        {'G',
         "Gerät: /dev/mmcblk0\nModell: SD16G\nAnschluss: SD/MMC\nGröße: 2000000000 Bytes\n"
         "schreibgeschützt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        QTreeWidgetItem* row = Row(c.letter);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->toolTip(0), QString::fromUtf8(c.tip));
        // Both columns carry the tip, so it shows wherever the mouse is on the row.
        EXPECT_EQ(row->toolTip(1), row->toolTip(0));
    }
}

// A "no" has to leave no trace: nothing written or locked, the medium still selected, and the
// buttons back in their idle state.
TEST_F(MediumSafetyTest, WriteAndWipeAskFirstAndNeinLeavesEverythingAsItWas) {
    for (int mode : {IDC_MODE_WRITE_IMAGE, IDC_MODE_WIPE}) {
        SCOPED_TRACE(mode);
        sim::Reset();
        ui = FakeUi();
        sim::Drive stick =
            Disk('E', "STICK", 64 << 20, "/dev/sdb", "SanDisk", "Cruzer", "1234", "usb");
        // 64 MiB is just at the limit where Disk() does not mark a drive sparse, so it is set
        // here; the contents do not matter to this test.
        stick.sparse = true;
        sim::AddDrive(stick);
        // Lives for one round of the loop, so the file exists when write mode checks for it. Wipe
        // does not use it.
        TempFile image(std::vector<BYTE>(4096, 7));
        CMainDlg& d = Open();
        ClickMode(mode);
        SelectMedium('E');
        d.m_browse.setText(QString::fromStdString(image.path));
        ui.questionAnswers = {false};
        // Checked from inside the question, since Start must be locked at that moment; afterwards
        // it is enabled again.
        ui.whileQuestionOpen = [&](const FakeUi::Box&) { EXPECT_FALSE(StartEnabled()); };
        sim::ClearCalls();

        Button(IDC_START)->click();
        ASSERT_EQ(ui.questions.size(), 1u);
        // The question names letter, label, size, node, vendor and model, so the user can tell
        // which disk is meant and not just which letter.
        const QString medium =
            QStringLiteral("E:\\ (STICK) – 64.00 MB, /dev/sdb, SanDisk Cruzer –");
        EXPECT_TRUE(ui.questions[0].text.contains(medium)) << ui.questions[0].text.toStdString();
        // Both sides are truth values: the sentence about the image must appear when writing and
        // must be absent when wiping.
        EXPECT_EQ(ui.questions[0].text.startsWith(QStringLiteral("Das Image ")),
                  mode == IDC_MODE_WRITE_IMAGE);
        EXPECT_EQ(ui.questions[0].owner, &d);
        QApplication::processEvents();
        EXPECT_FALSE(AnythingWritten());
        EXPECT_FALSE(sim::IsLocked('E'));
        EXPECT_TRUE(StartEnabled());
        EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
        EXPECT_FALSE(d.Logic().m_jobActive);
        EXPECT_TRUE(ui.boxes.empty());
        EXPECT_EQ(List()->selectedItems().size(), 1);
    }
}

TEST_F(MediumSafetyTest, StartOnARowWhoseDiskHasChangedRefreshesAndStartsNothing) {
    // The disk is swapped under the same letter (no device event has reached the dialog yet),
    // before Start or while the question stands open.
    for (bool whileAsking : {false, true}) {
        SCOPED_TRACE(whileAsking);
        sim::Reset();
        ui = FakeUi();
        AddMedium('E', "STICK", 2 * 512 * 1024);
        CMainDlg& d = Open();
        ClickMode(IDC_MODE_WIPE);
        SelectMedium('E');
        // The new disk has the same letter and the same size, so neither of them can give the
        // change away.
        const auto swap = [&] {
            sim::RemoveDrive('E');
            AddMedium('E', "OTHER", 2 * 512 * 1024);
        };
        if (whileAsking)
            ui.whileQuestionOpen = [&](const FakeUi::Box&) { swap(); };
        else
            swap();
        // Read before the swap when it happens during the question, and after it otherwise. The
        // comparison below thus relies on AddMedium() filling disks of the same size alike.
        const std::vector<BYTE> before = sim::DiskContents('E');
        sim::ClearCalls();

        Button(IDC_START)->click();
        // The row is checked twice: before asking, which ends the command without a question, and
        // again after the answer, because the disk may change while the question is open.
        EXPECT_EQ(ui.questions.size(), whileAsking ? 1u : 0u);
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].owner, &d);
        EXPECT_EQ(ui.boxes[0].style, MB_ICONERROR);
        EXPECT_TRUE(ui.boxes[0].text.contains(QStringLiteral("nicht mehr dasselbe")));
        // The list shows what is there now, and nothing is chosen for the user.
        EXPECT_EQ(RowTexts(0), std::vector<QString>{QStringLiteral("E:\\ (OTHER)\n")});
        EXPECT_TRUE(List()->selectedItems().isEmpty());
        EXPECT_FALSE(StartEnabled());
        EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
        // The condition cannot come true, so this runs the event loop for the full 50 ms. A job
        // started by mistake gets time to show itself.
        PumpUntil([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_FALSE(AnythingWritten());
        EXPECT_EQ(sim::DiskContents('E'), before);

        // Chosen again, the new disk can be wiped.
        ui.whileQuestionOpen = nullptr;
        // The refresh cleared the selection, so the user has to choose the new disk knowingly
        // before it can be wiped.
        SelectMedium('E');
        Button(IDC_START)->click();
        // The first of the two boxes is the refusal from above.
        ASSERT_TRUE(PumpUntil([&] { return ui.boxes.size() == 2; }));
        EXPECT_EQ(ui.boxes[1].text, QStringLiteral("Abgeschlossen!"));
    }
}

// Between the click on Start and the first report the dialog must already count as busy, although
// m_jobRunning is still false; m_jobActive covers that gap.
TEST_F(MediumSafetyTest, OneJobAtATimeFromStartToItsLastReport) {
    AddMedium('E', "STICK", 2 * 512 * 1024);
    AddMedium('G', "CARD", 2 * 512 * 1024);
    // Both contents are kept to show afterwards which of the two disks the job worked on.
    const std::vector<BYTE> stick = sim::DiskContents('E');
    const std::vector<BYTE> card = sim::DiskContents('G');
    CMainDlg& d = Open();
    ClickMode(IDC_MODE_WIPE);
    SelectMedium('E');

    // The job is held in its set-up (its first call of all) while the user goes on clicking.
    const std::thread::id dialogThread = std::this_thread::get_id();
    auto gate = std::make_shared<Gate>(std::set<int>{1});
    // The refresh below makes platform calls in the dialog's thread. Held at the gate, that thread
    // would wait for a release it has to give itself, so only other threads pass through the gate.
    sim::SetCallHook([gate, dialogThread](const sim::Call&) {
        if (std::this_thread::get_id() != dialogThread)
            gate->Pass();
    });
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->Release(INT_MAX); }
    } opener{gate};

    Button(IDC_START)->click();
    ASSERT_TRUE(PumpUntil([&] { return gate->Passed() >= 1; }));
    EXPECT_FALSE(d.Logic().m_jobRunning);  // no report yet
    // Selection, mode, file name and refresh are the events that re-evaluate Start, and each of
    // them could enable it again while the job is being set up.
    const std::vector<std::function<void()>> meanwhile = {
        [&] { SelectMedium('G'); },
        [&] { ClickMode(IDC_MODE_WRITE_IMAGE); },
        [&] { d.m_browse.setText(QStringLiteral("x.img")); },
        [&] { ClickMode(IDC_MODE_WIPE); },
        [&] {
            d.OnDeviceChange(DBT_DEVNODES_CHANGED, 0);
            SelectMedium('G');
        },
    };
    for (std::size_t i = 0; i < meanwhile.size(); ++i) {
        SCOPED_TRACE(i);
        meanwhile[i]();
        EXPECT_FALSE(StartEnabled());
        // A click that gets through all the same starts nothing.
        Button(IDC_START)->click();
        // Calls the command past the disabled button, so the command's own check for an active job
        // is tested too.
        d.OnStartClicked();
    }
    // Still the one question from the first click: none of the attempts got as far as asking.
    EXPECT_EQ(ui.questions.size(), 1u);
    gate->Release(1);

    ASSERT_TRUE(PumpUntil([&] { return !ui.boxes.empty(); }));
    EXPECT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Abgeschlossen!")});
    EXPECT_FALSE(d.Logic().m_jobActive);
    EXPECT_TRUE(StartEnabled());  // G is selected
    // G was selected while the job was in its set-up, but the job keeps to the disk chosen when
    // Start was clicked.
    EXPECT_EQ(sim::DiskContents('G'), card);
    EXPECT_NE(sim::DiskContents('E'), stick);
}

TEST_F(MediumSafetyTest, CancelDuringSetUpStopsTheJobInsteadOfEndingTheProgram) {
    // 256 MiB leaves a wide margin between a cancelled job and a complete one, and sparse spares
    // the test from holding that much.
    sim::Drive big = Disk('E', "BIG", 256 << 20, "", "", "", "", "usb");
    big.sparse = true;
    sim::AddDrive(big);
    CMainDlg& d = Open();
    ClickMode(IDC_MODE_WIPE);
    SelectMedium('E');

    // The job is held at its first call (set-up) until Cancel has been pressed, and at its first
    // write until the dialog has passed the cancel on: a job is faster than the dialog's events.
    const std::thread::id dialogThread = std::this_thread::get_id();
    // Two gates, because they count different things: one all calls of the job, the other its
    // writes. The first hold lets the click come before any report, the second keeps the job from
    // running ahead once the set-up goes on.
    auto setUp = std::make_shared<Gate>(std::set<int>{1});
    auto writes = std::make_shared<Gate>(std::set<int>{1});
    sim::SetCallHook([setUp, writes, dialogThread](const sim::Call& call) {
        // The dialog's own calls are left out, or they would use up the numbers and could block
        // the thread that does the releasing.
        if (std::this_thread::get_id() == dialogThread)
            return;
        setUp->Pass();
        if (call.op == sim::Op::Write)
            writes->Pass();
    });
    struct Opener {
        std::shared_ptr<Gate> a, b;
        ~Opener() {
            a->Release(INT_MAX);
            b->Release(INT_MAX);
        }
    } opener{setUp, writes};

    Button(IDC_START)->click();
    ASSERT_TRUE(PumpUntil([&] { return setUp->Passed() >= 1; }));
    // No report has come yet, so m_jobRunning is false. If the button went by that flag alone,
    // this click would close the window with a job under way.
    Button(IDCANCEL)->click();
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(d.Logic().m_cancelRequested);
    setUp->Release(1);

    // The start report carries the cancel to the job, which stops long before the end, and the
    // window is idle once the job has let go of the medium.
    ASSERT_TRUE(PumpUntil([&] { return !d.Logic().m_cancelRequested; }));
    // The request has been passed on, but the job still has the medium; it stays active until its
    // last report.
    EXPECT_TRUE(d.Logic().m_jobActive);
    writes->Release(1);
    ASSERT_TRUE(PumpUntil([&] { return !d.Logic().m_jobActive; }));
    EXPECT_FALSE(d.Logic().m_jobRunning);
    EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
    EXPECT_FALSE(sim::IsLocked('E'));
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_TRUE(ui.boxes[0].text.startsWith(QStringLiteral("Abgebrochen.")));
    // Adds up what was really written. The limit of 128 MiB is half the disk: far more than a
    // prompt stop needs, and far less than a full wipe.
    std::uint64_t written = 0;
    for (const sim::Call& call : sim::Calls()) {
        if (call.op == sim::Op::Write)
            written += call.bytes;
    }
    EXPECT_LT(written, std::uint64_t{128} << 20);
    EXPECT_TRUE(d.isVisible());
}

TEST_F(MediumSafetyTest, JobsRefuseADiskInUseOrSwappedDuringSetUpAndTheBoxSaysSo) {
    // The dialog hands the job the row's identity; the job checks it again once it has the
    // disk open, so a disk that takes the letter during set-up is not wiped either.
    enum Case { InUse, SwappedDuringSetUp };
    for (Case c : {InUse, SwappedDuringSetUp}) {
        SCOPED_TRACE(c);
        sim::Reset();
        ui = FakeUi();
        sim::Drive stick = Disk('E', "STICK", 2 * 512 * 1024, "", "", "", "", "usb");
        // The text comes back in the message, so the user learns which program holds the disk.
        if (c == InUse)
            stick.inUseBy = "held open for writing by dd (pid 4711)";
        sim::AddDrive(stick);
        CMainDlg& d = Open();
        ClickMode(IDC_MODE_WIPE);
        SelectMedium('E');

        const std::thread::id dialogThread = std::this_thread::get_id();
        // When the disk is in use nothing has to be timed, and the empty set lets the job run
        // straight through.
        auto gate =
            std::make_shared<Gate>(c == SwappedDuringSetUp ? std::set<int>{1} : std::set<int>{});
        sim::SetCallHook([gate, dialogThread](const sim::Call&) {
            if (std::this_thread::get_id() != dialogThread)
                gate->Pass();
        });
        // Declared inside the loop, so each round opens its own gate before the next one resets
        // the simulation.
        struct Opener {
            std::shared_ptr<Gate> gate;
            ~Opener() { gate->Release(INT_MAX); }
        } opener{gate};

        Button(IDC_START)->click();
        std::vector<BYTE> other;
        if (c == SwappedDuringSetUp) {
            // The dialog's checks are over and the job stands at its first call, so the swap falls
            // into the gap that only the job's own check can cover.
            ASSERT_TRUE(PumpUntil([&] { return gate->Passed() >= 1; }));
            sim::RemoveDrive('E');
            AddMedium('E', "OTHER", 2 * 512 * 1024);
            // Read before the job goes on, so that the comparison shows whether the newly inserted
            // disk was spared.
            other = sim::DiskContents('E');
            gate->Release(1);
        }
        ASSERT_TRUE(PumpUntil([&] { return !ui.boxes.empty(); }));
        // These refusals come without an owner window, unlike the one the dialog gives when it
        // notices a swapped disk itself.
        EXPECT_EQ(ui.boxes[0].owner, nullptr);
        EXPECT_TRUE(ui.boxes[0].text.startsWith(c == InUse
                                                    ? QStringLiteral("The medium is in use")
                                                    : QStringLiteral("The medium has changed")))
            << ui.boxes[0].text.toStdString();
        if (c == InUse)
            EXPECT_TRUE(ui.boxes[0].text.contains(QStringLiteral("dd (pid 4711)")));
        else
            EXPECT_EQ(sim::DiskContents('E'), other);
        EXPECT_FALSE(d.Logic().m_jobActive);
        EXPECT_FALSE(d.Logic().m_jobRunning);
        EXPECT_TRUE(d.isVisible());
        // Waits for the unlocking instead of checking at once, as the box may be there before the
        // job has given the medium back. It also keeps the next round from starting on a locked
        // disk.
        ASSERT_TRUE(PumpUntil([] { return !sim::IsLocked('E'); }));
    }
}
