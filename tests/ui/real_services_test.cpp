// The dialog as the program runs it (RunMainDialog) with the real message boxes, driven through
// the window system's input path: boxes that a modal dialog blocks ignore these key presses and
// clicks, as they ignored a person's. Also Qt's own texts in German.
#include <unistd.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <fstream>

#include "ui/TessarollApp.h"
#include "ui_fixture.h"

using namespace uitest;

namespace {

// The visible message box, if there is exactly one.
QMessageBox* VisibleBox() {
    // Hidden boxes that still exist are skipped. Two visible boxes give null just as none does, so
    // a step that asks keeps waiting instead of acting on the wrong box.
    QMessageBox* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box != nullptr && box->isVisible()) {
            if (found != nullptr)
                return nullptr;
            found = box;
        }
    }
    return found;
}

// The label is compared with its mnemonic, so callers pass "&Ja" and not "Ja". Null when no button
// carries the text, or when the one that does is not a QPushButton.
QPushButton* ButtonLabelled(QMessageBox* box, const QString& text) {
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text)
            return qobject_cast<QPushButton*>(button);
    }
    return nullptr;
}

// A click at the button's centre, delivered to the box's window as the window system would.
void ClickThroughWindow(QMessageBox* box, QWidget* button) {
    // The click goes to the box's window, so the button's centre has to be mapped from the
    // button's own coordinates to the box's.
    QTest::mouseClick(box->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      button->mapTo(box, button->rect().center()));
}

// Steps that run from a timer inside whatever event loop is running (the dialog's, or a box's
// own), each until it reports itself done.
class Script {
  public:
    using Step = std::function<bool()>;
    Script(CMainDlg& dlg, std::vector<Step> steps) : m_dlg(dlg), m_steps(std::move(steps)) {
        // The lambda holds this, so the script must stay where it was built. The timer is a member
        // and takes the connection with it when the script goes.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
        // Nothing fires until an event loop runs, which lets a test build the script before it
        // enters RunMainDialog.
        m_timer.start(20);
        m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    }

    // Doubles as the index of the step now being tried.
    std::size_t Done() const { return m_next; }

  private:
    // Runs at most one step per tick. A step that returns false has found its moment not yet come
    // and is tried again about 20 ms later, so steps must do nothing lasting before they return
    // false.
    void Tick() {
        if (m_next < m_steps.size() && m_steps[m_next]())
            ++m_next;
        if (m_next == m_steps.size()) {
            m_timer.stop();
        } else if (std::chrono::steady_clock::now() > m_deadline) {
            // The 30 seconds cover all steps together. Stopping the timer first keeps the failure
            // from being reported again while the loops unwind.
            m_timer.stop();
            ADD_FAILURE() << "step " << m_next << " never came about";
            // Let every loop return, so that the test can end.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(w))
                    box->done(0);
            }
            // A dialog that has seen a job's start waits for its end, so the flags are cleared
            // before it is told to close.
            m_dlg.Logic().m_jobRunning = false;
            m_dlg.Logic().m_jobActive = false;
            m_dlg.done(QDialog::Rejected);
        }
    }

    // The dialog must outlive the script; the test declares it first, so it is destroyed last.
    CMainDlg& m_dlg;
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    QTimer m_timer;
    std::chrono::steady_clock::time_point m_deadline;
};

class RealServicesTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        App();
        // mkstemp replaces the X's in place, hence a writable array. It also creates the file, and
        // the descriptor can be closed at once because the stream below reopens it by name.
        char name[] = "/tmp/tessaroll_ui_big_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        m_image = name;
        // Twice the medium: the write fails in its set-up.
        std::ofstream(m_image, std::ios::binary) << std::string(2 << 20, 'x');
    }
    // Also runs when SetUp's assertion failed; m_image is then empty and the removal just fails.
    void TearDown() override {
        std::remove(m_image.c_str());
        SimTest::TearDown();
    }
    std::string m_image;
};

}  // namespace

TEST_F(RealServicesTest, FailureBoxCanBeAnsweredAndTheDialogIsIdleAfterwards) {
    enum Answer { Return, Escape, Mouse };
    for (Answer answer : {Return, Escape, Mouse}) {
        SCOPED_TRACE(answer);
        // Each pass starts from a fresh platform, because the first step waits for exactly one row
        // in the list.
        sim::Reset();
        sim::Drive stick;
        stick.letter = 'E';
        stick.label = "STICK";
        stick.diskSize = 1 << 20;
        sim::AddDrive(stick);
        // Taken before the dialog exists and compared at the end: neither the refused question nor
        // the failed write may change a byte.
        const std::vector<BYTE> before = sim::DiskContents('E');

        CMainDlg dlg;  // the real services
        auto* start = static_cast<QAbstractButton*>(dlg.GetDlgItem(IDC_START));
        auto* cancel = static_cast<QAbstractButton*>(dlg.GetDlgItem(IDCANCEL));
        const auto clickStart = [&] {
            // Queued, so that the step returns and is counted before the question opens. A direct
            // click would run the box's loop inside Tick, with m_next still on the old step.
            QMetaObject::invokeMethod(start, &QAbstractButton::click, Qt::QueuedConnection);
        };
        const auto question = [] {
            QMessageBox* box = VisibleBox();
            return box != nullptr && box->icon() == QMessageBox::Question ? box : nullptr;
        };
        Script script(
            dlg,
            {
                [&] {
                    auto* list = static_cast<QTreeWidget*>(dlg.GetDlgItem(IDC_MEDIA_LIST));
                    if (!dlg.isVisible() || list->topLevelItemCount() != 1)
                        return false;
                    list->topLevelItem(0)->setSelected(true);
                    dlg.m_browse.setText(QString::fromStdString(m_image));
                    EXPECT_TRUE(start->isEnabled());
                    clickStart();
                    return true;
                },
                // Return answers the question with its default, Nein.
                [&] {
                    QMessageBox* box = question();
                    if (box == nullptr)
                        return false;
                    // The size follows from the drive: 1 << 20 is 1048576 bytes, divided by 1024
                    // gives 1024.0 kB.
                    EXPECT_TRUE(
                        box->text().contains(QStringLiteral(" wird auf E:\\ (STICK) – 1024.0 kB")))
                        << box->text().toStdString();
                    EXPECT_EQ(box->defaultButton(), ButtonLabelled(box, QStringLiteral("&Nein")));
                    QTest::keyClick(box->windowHandle(), Qt::Key_Return);
                    return true;
                },
                [&] {
                    // Nein has to lead back to a dialog that can start again with no job begun;
                    // only then is the question raised a second time.
                    if (VisibleBox() != nullptr || !start->isEnabled())
                        return false;
                    EXPECT_FALSE(dlg.Logic().m_jobActive);
                    clickStart();
                    return true;
                },
                [&] {
                    QMessageBox* box = question();
                    QPushButton* yes = box ? ButtonLabelled(box, QStringLiteral("&Ja")) : nullptr;
                    if (yes == nullptr)
                        return false;
                    ClickThroughWindow(box, yes);
                    return true;
                },
                // The job's failure: on screen, usable, and nothing modal in its way.
                [&] {
                    QMessageBox* box = VisibleBox();
                    // The question may still be up when this step is first tried, and must not be
                    // taken for the failure.
                    if (box == nullptr || box->icon() == QMessageBox::Question)
                        return false;
                    EXPECT_TRUE(box->text().startsWith(QStringLiteral("The disk is too small.")))
                        << box->text().toStdString();
                    EXPECT_TRUE(box->isEnabled());
                    EXPECT_TRUE(box->windowTitle().isEmpty());
                    EXPECT_EQ(box->parentWidget(), nullptr);
                    // With no modal window and no parent, the box cannot block the dialog, nor the
                    // dialog the box.
                    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
                    EXPECT_TRUE(dlg.isEnabled());
                    // The job is over: the window is idle behind its box.
                    EXPECT_TRUE(start->isEnabled());
                    EXPECT_EQ(cancel->text(), QStringLiteral("Schließen"));
                    if (answer == Return)
                        QTest::keyClick(box->windowHandle(), Qt::Key_Return);
                    else if (answer == Escape)
                        QTest::keyClick(box->windowHandle(), Qt::Key_Escape);
                    else
                        ClickThroughWindow(box, box->buttons().first());
                    return true;
                },
                [&] {
                    if (VisibleBox() != nullptr)
                        return false;
                    // The same idle state as behind the open box: closing it by any of the three
                    // ways must change nothing.
                    EXPECT_FALSE(dlg.Logic().m_jobRunning);
                    EXPECT_FALSE(dlg.Logic().m_jobActive);
                    EXPECT_TRUE(start->isEnabled());
                    EXPECT_EQ(cancel->text(), QStringLiteral("Schließen"));
                    // Queued, so that Tick counts this last step and stops the timer before the
                    // click ends the dialog's loop.
                    QMetaObject::invokeMethod(cancel, &QAbstractButton::click,
                                              Qt::QueuedConnection);
                    return true;
                },
            });
        RunMainDialog(dlg);
        // A script that timed out leaves a smaller number, for example 4 if the failure box never
        // appeared.
        EXPECT_EQ(script.Done(), 6u);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(sim::DiskContents('E'), before);
    }
}

TEST(GermanQtTexts, StandardDialogsAndButtonsSpeakGerman) {
    App();
    // Fatal, since every check below depends on the catalogue being loaded.
    ASSERT_TRUE(InstallGermanQtTranslations()) << "qt6-translations-l10n is not installed";
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes"), QStringLiteral("&Ja"));
    // The source text is the lookup key, line break included. Without a match translate returns
    // the English text, which the check below then rejects.
    const QString replace = QCoreApplication::translate(
        "QFileDialog", "%1 already exists.\nDo you want to replace it?");
    EXPECT_TRUE(replace.contains(QStringLiteral("existiert bereits"))) << replace.toStdString();
    // Once is enough, however often the program asks.
    EXPECT_TRUE(InstallGermanQtTranslations());
}
