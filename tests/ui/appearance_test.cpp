// The dialog's look: dialog units to pixels, the painted page (white, two grey lines, the band),
// static controls blending into it, nothing clipped, the minimized icon's place.
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QPushButton>
#include <QRadioButton>

#include "ui_fixture.h"

using namespace uitest;

TEST(DialogUnits, MulDivRoundsHalfAwayFromZero) {
    struct Case {
        int a, b, c, result;
    };
    const Case cases[] = {
        {419, 6, 4, 629},   // 628.5
        {289, 13, 8, 470},  // 469.625
        {10, 13, 8, 16},    // 16.25
        {-3, 1, 2, -2},     // -1.5
        {7, 1, 0, -1},      // no divisor
    };
    for (const Case& c : cases)
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.result) << c.a << "*" << c.b << "/" << c.c;
}

// Horizontal values are scaled by 6/4 and vertical ones by 13/8, with width and height rounded as
// lengths, not as the distance between rounded edges. The last rectangle tells the two apart: its
// height 149 gives 242.125, so 242, while its bottom edge 236 would round to 384 and leave 384 -
// 141 = 243.
TEST(DialogUnits, MapsEachCoordinateOnItsOwn) {
    // The base units of an 8-point dialog font on a 96 dpi screen.
    const DialogBaseUnits base{6, 13};
    EXPECT_EQ(MapDialogRect(QRect(0, 0, 419, 289), base).size(), QSize(629, 470));
    EXPECT_EQ(MapDialogRect(QRect(359, 222, 50, 14), base), QRect(539, 361, 75, 23));
    EXPECT_EQ(MapDialogRect(QRect(0, 87, 117, 149), base), QRect(0, 141, 176, 242));
}

TEST(MinimizedIcon, IsCentredWithTruncatingDivision) {
    EXPECT_EQ(MinimizedIconPos(QSize(160, 32), QSize(32, 32)), QPoint(64, 0));
    // The icon is one pixel larger than the area: -1 / 2 truncates to 0, where rounding down would
    // give -1.
    EXPECT_EQ(MinimizedIconPos(QSize(31, 31), QSize(32, 32)), QPoint(0, 0));
}

// Adds nothing to DialogTest; TEST_F takes the suite name from the class.
class AppearanceTest : public DialogTest {};

TEST_F(AppearanceTest, SizeFollowsTheDialogFontsBaseUnits) {
    CMainDlg& d = Open();
    // The expected sizes come from the font the dialog really has, so the test holds on machines
    // with different fonts.
    const DialogBaseUnits base = BaseUnitsOf(d.font());
    EXPECT_EQ(d.BaseUnits().cx, base.cx);
    // Lower bounds, so that a font without usable metrics cannot pass by making both sides of the
    // comparisons below equally tiny.
    EXPECT_GT(base.cx, 3);
    EXPECT_GT(base.cy, 8);
    EXPECT_EQ(d.size(), MapDialogRect(QRect(0, 0, 419, 289), base).size());
    EXPECT_EQ(Button(IDC_START)->geometry(), MapDialogRect(QRect(126, 222, 50, 14), base));
}

TEST_F(AppearanceTest, PagesLinesAndBandArePaintedFromTheClientSize) {
    CMainDlg& d = Open();
    const QImage page = d.grab().toImage();
    const int h = page.height();
    // The rows below are counted in image pixels. On a scaled screen the grabbed image would be
    // taller than the widget and every row would be off, so the test stops here.
    ASSERT_EQ(h, d.height());
    const QRgb white = qRgb(255, 255, 255);
    const QRgb grey = qRgb(166, 166, 166);
    const QRgb band = qRgb(248, 243, 247);
    // Columns where no control stands: the left edge above the side picture and the right edge.
    for (int x : {0, page.width() - 2}) {
        SCOPED_TRACE(x);
        // The rows on both sides of each line are checked too, which pins its thickness to one
        // pixel. The upper line has a fixed row, the lower one is counted from the bottom, leaving
        // the band the last 46 rows.
        EXPECT_EQ(page.pixel(x, 73), white);
        EXPECT_EQ(page.pixel(x, 74), grey);
        EXPECT_EQ(page.pixel(x, 75), white);
        EXPECT_EQ(page.pixel(x, h - 48), white);
        EXPECT_EQ(page.pixel(x, h - 47), grey);
        EXPECT_EQ(page.pixel(x, h - 46), band);
        EXPECT_EQ(page.pixel(x, h - 1), band);
    }
}

TEST_F(AppearanceTest, StaticsBlendIntoPageAndBand) {
    CMainDlg& d = Open();
    const QImage page = d.grab().toImage();
    struct Case {
        int id;
        QRgb color;
    };
    const Case cases[] = {
        {IDC_POWERED_BY, qRgb(248, 243, 247)},  {IDC_TITLE, qRgb(255, 255, 255)},
        {IDC_FILE_LABEL, qRgb(255, 255, 255)},  {IDC_SPEED, qRgb(255, 255, 255)},
        {IDC_MODE_BACKUP, qRgb(255, 255, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        QWidget* control = d.GetDlgItem(c.id);
        // The colour the handler answers and the pixel really painted are checked separately,
        // since a right answer could still be painted over.
        EXPECT_EQ(d.OnCtlColorStatic(control).rgb(), c.color);
        // The control's bottom right corner is background, not text.
        const QPoint corner = control->geometry().bottomRight();
        EXPECT_EQ(page.pixel(corner), c.color);
    }
}

TEST_F(AppearanceTest, NoTextIsClipped) {
    AddMedium('E', "LONG LABEL 1", 8'000'000);
    CMainDlg& d = Open();
    // The second pass adds a longer label after the list was filled, so the columns must be
    // widened again on the device notification and not only when the dialog opens.
    for (int refresh = 0; refresh < 2; ++refresh) {
        if (refresh == 1) {
            AddMedium('F', "EVEN LONGER LABEL", 1'000'000);
            d.OnDeviceChange(DBT_DEVICEARRIVAL, 0);
        }
        for (int column = 0; column < 2; ++column) {
            SCOPED_TRACE(column);
            // Qt's tree view redeclares sizeHintForColumn as protected; through the base class it
            // is public.
            const auto* view = static_cast<QAbstractItemView*>(List());
            EXPECT_GE(List()->header()->sectionSize(column), view->sizeHintForColumn(column));
        }
    }
    for (int id : {IDC_SPEED, IDC_FILE_LABEL, IDC_MEDIUM_LABEL, IDC_TITLE, IDC_POWERED_BY}) {
        auto* label = Label(id);
        SCOPED_TRACE(label->text().toStdString());
        const QFontMetrics metrics(label->font());
        EXPECT_LE(metrics.horizontalAdvance(label->text()), label->contentsRect().width());
        EXPECT_LE(metrics.height(), label->contentsRect().height() + 1);
    }
    // The texts the mode buttons put into the labels fit too.
    const QFontMetrics metrics(d.font());
    for (const char* text : {"Quell-Medium:", "Ziel Datei:", "Ziel Medium:"})
        EXPECT_LE(metrics.horizontalAdvance(QString::fromUtf8(text)),
                  Label(IDC_MEDIUM_LABEL)->contentsRect().width())
            << text;
    auto* intro = Label(IDC_INTRO);
    // Height needed when the text wraps at the label's present width, with one pixel of tolerance.
    EXPECT_LE(intro->heightForWidth(intro->width()), intro->height() + 1);
    for (int id : {IDC_MODE_WRITE_IMAGE, IDC_MODE_BACKUP, IDC_MODE_WIPE, IDC_START, IDCANCEL}) {
        QWidget* control = d.GetDlgItem(id);
        SCOPED_TRACE(id);
        // The size hint includes the margins of the style, so it may exceed the control by a few
        // pixels.
        EXPECT_LE(control->sizeHint().width(), control->width() + 8);
    }
    for (const char* caption : {"Abbrechen", "Schließen"}) {
        // Both captions are measured against the same button, whichever it shows now, keeping 6
        // pixels for its frame.
        EXPECT_LE(metrics.horizontalAdvance(QString::fromUtf8(caption)),
                  Button(IDCANCEL)->width() - 6);
    }
}

TEST_F(AppearanceTest, PicturesKeepTheirBitmapSizeAndTheIconHasEverySize) {
    CMainDlg& d = Open();
    const QList<QLabel*> pictures = d.findChildren<QLabel*>();
    std::vector<QSize> sizes;
    for (QLabel* label : pictures) {
        // Labels that hold only text have a null pixmap and are passed over.
        if (!label->pixmap().isNull())
            sizes.push_back(label->size());
    }
    // The order counts as well: findChildren lists the labels in the order of the dialog's
    // children.
    EXPECT_EQ(sizes, (std::vector<QSize>{QSize(175, 261), QSize(234, 20)}));
    for (int size : {16, 32, 48, 64, 128, 256})
        EXPECT_EQ(d.m_hIcon.pixmap(size, size).size(), QSize(size, size)) << size;
    EXPECT_FALSE(d.windowIcon().isNull());
}
