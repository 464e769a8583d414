// The file field: the filter in Qt's form, open and save browsing per mode, dropped files.
#include <QDropEvent>
#include <QMimeData>
#include <QToolButton>
#include <QUrl>

#include "ui_fixture.h"

using namespace uitest;

// The MFC form is a flat list of name|patterns| pairs closed by an extra bar; Qt wants "name
// (patterns)" joined by ";;". Inside a pattern list the semicolons become blanks and *.* becomes
// *. The second row shows that a name is kept as written even when it looks like patterns.
TEST(QtFilterFromMfc, TranslatesPairsAndPatternLists) {
    struct Case {
        const char* mfc;
        const char* qt;
    };
    const Case cases[] = {
        {"IMG files|*.img|ISO files|*.iso|All Files|*.*||",
         "IMG files (*.img);;ISO files (*.iso);;All Files (*)"},
        {"*.img;*.iso;*.*|*.img;*.iso;*.*||", "*.img;*.iso;*.* (*.img *.iso *)"},
        {"Images|*.img||", "Images (*.img)"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QtFilterFromMfc(QString::fromLatin1(c.mfc)), QString::fromLatin1(c.qt)) << c.mfc;
}

// The field's filter: every kind of image first (compressed ones are written as they are), then
// the designed entries.
const QString kFieldFilter = QStringLiteral(
    "Abbilder, auch komprimiert (*.img *.iso *.raw *.xz *.gz *.zst *.bz2 *.zip);;"
    "IMG files (*.img);;ISO files (*.iso);;All Files (*)");

class BrowseCtrlTest : public DialogTest {
  protected:
    // The click runs the whole browse before it returns, so a test that needs a certain answer
    // puts it into ui.fileAnswers first.
    void Browse() { dlg->m_browse.BrowseButton()->click(); }
};

TEST_F(BrowseCtrlTest, WriteModeOpensAnExistingFileWithTheFieldsFilter) {
    AddMedium('E', "STICK");
    CMainDlg& d = Open();
    SelectMedium('E');
    EXPECT_TRUE(d.m_browse.BrowseButton()->isVisible());
    d.m_browse.setText(QStringLiteral("/old/name.img"));
    ui.fileAnswers.push_back(QStringLiteral("/images/raspios.img"));
    Browse();

    ASSERT_EQ(ui.fileDialogs.size(), 1u);
    EXPECT_FALSE(ui.fileDialogs[0].save);
    EXPECT_EQ(ui.fileDialogs[0].initialPath, QStringLiteral("/old/name.img"));
    EXPECT_EQ(ui.fileDialogs[0].filter, kFieldFilter);
    // The suffix is lower case here, whereas the logic hands its view "IMG".
    EXPECT_EQ(ui.fileDialogs[0].defaultSuffix, QStringLiteral("img"));
    EXPECT_EQ(d.m_browse.text(), QStringLiteral("/images/raspios.img"));
    EXPECT_TRUE(StartEnabled());
}

TEST_F(BrowseCtrlTest, BackupModeAsksForAFileToCreate) {
    AddMedium('E', "STICK");
    CMainDlg& d = Open();
    SelectMedium('E');
    ClickMode(IDC_MODE_BACKUP);
    ui.fileAnswers.push_back(QStringLiteral("/backups/stick.img"));
    Browse();

    ASSERT_EQ(ui.fileDialogs.size(), 1u);
    EXPECT_TRUE(ui.fileDialogs[0].save);
    EXPECT_EQ(ui.fileDialogs[0].filter, kFieldFilter);
    EXPECT_EQ(ui.fileDialogs[0].defaultSuffix, QStringLiteral("img"));
    EXPECT_EQ(d.m_browse.text(), QStringLiteral("/backups/stick.img"));
    // The test itself puts no text into the field, so an enabled Start shows that the dialog's
    // answer reached the logic as well as the control.
    EXPECT_TRUE(StartEnabled());
}

TEST_F(BrowseCtrlTest, CancelledDialogLeavesTheField) {
    // Both modes are walked because cancelling the open dialog and cancelling the save dialog are
    // separate cases.
    for (int mode : {IDC_MODE_WRITE_IMAGE, IDC_MODE_BACKUP}) {
        SCOPED_TRACE(mode);
        CMainDlg& d = Open();
        ClickMode(mode);
        d.m_browse.setText(QStringLiteral("keep.img"));
        ui.fileAnswers.push_back(kCancelled);
        Browse();
        EXPECT_EQ(d.m_browse.text(), QStringLiteral("keep.img"));
    }
}

TEST_F(BrowseCtrlTest, BackToWriteModeRestoresTheOpenDialog) {
    CMainDlg& d = Open();
    ClickMode(IDC_MODE_BACKUP);
    // Wiping leaves the browse mode as it was, so the save dialog of the backup is still set here;
    // the return to writing has to bring back the open dialog itself.
    ClickMode(IDC_MODE_WIPE);
    ClickMode(IDC_MODE_WRITE_IMAGE);
    Browse();
    ASSERT_EQ(ui.fileDialogs.size(), 1u);
    EXPECT_FALSE(ui.fileDialogs[0].save);
    EXPECT_TRUE(d.Logic().m_openMode);
}

TEST_F(BrowseCtrlTest, DroppedFileBecomesTheFieldsText) {
    AddMedium('E', "STICK");
    CMainDlg& d = Open();
    SelectMedium('E');
    QMimeData data;
    // The first URL names no local file, so a drop that took the first entry unseen would miss the
    // image behind it.
    data.setUrls({QUrl(QStringLiteral("https://example.invalid/x.img")),
                  QUrl::fromLocalFile(QStringLiteral("/images/dropped.img"))});
    const QPoint at = d.m_browse.rect().center();

    // sendEvent returns once the widget has handled the event, so no event loop has to run before
    // the text is checked. Both events only point to data, which must outlive them.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d.m_browse, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d.m_browse, &drop);

    EXPECT_EQ(d.m_browse.text(), QStringLiteral("/images/dropped.img"));
    EXPECT_TRUE(StartEnabled());
}
