// Draws the window's pictures: bitmap 109 (the side picture), bitmap 110 (the logo after
// "powered by ") and icon group 128 (the application icon, 16 to 256 px).
//
// Usage: tessaroll_artwork <resources-dir>   (scripts/make_artwork.sh builds and runs it)
// Writes <dir>/bitmaps/109.png, <dir>/bitmaps/110.png and
// <dir>/icons/hicolor/<n>x<n>/apps/tessaroll.png. Everything is drawn from code; the output
// depends only on this file and the installed DejaVu Sans font.
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const QColor kPage(255, 255, 255);
const QColor kBand(248, 243, 247);
const QColor kPlum(104, 38, 92);
const QColor kViolet(142, 84, 170);
const QColor kTeal(38, 140, 150);
const QColor kLavender(214, 196, 226);
const QColor kRose(206, 92, 130);

// A small deterministic hash, so the mosaic is the same on every run.
quint32 Hash(int x, int y) {
    quint32 h = static_cast<quint32>(x) * 73856093u ^ static_cast<quint32>(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

QColor TileColor(int x, int y) {
    static const QColor palette[] = {kPlum, kViolet, kTeal, kLavender, kRose, kLavender};
    return palette[Hash(x, y) % 6];
}

// An SD card: a rectangle with one corner cut off, contacts at the top.
QPainterPath CardPath(const QRectF& r) {
    const qreal cut = r.width() * 0.28;
    QPainterPath path;
    path.moveTo(r.left() + cut, r.top());
    path.lineTo(r.right(), r.top());
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + cut);
    path.closeSubpath();
    return path;
}

void DrawCard(QPainter& p, const QRectF& r, qreal line, bool contacts, int tiles) {
    QPainterPath card = CardPath(r);
    QLinearGradient fill(r.topLeft(), r.bottomRight());
    fill.setColorAt(0, QColor(255, 255, 255));
    fill.setColorAt(1, QColor(236, 228, 242));
    p.setPen(QPen(kPlum, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(card);

    if (contacts) {
        const qreal cut = r.width() * 0.28;
        const int n = 4;
        const qreal left = r.left() + cut + line;
        const qreal span = r.right() - line - left;
        const qreal w = span / (n * 1.6);
        for (int i = 0; i < n; ++i) {
            QRectF c(left + i * span / n + w * 0.3, r.top() + line * 1.6, w, r.height() * 0.14);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(214, 170, 70));
            p.drawRoundedRect(c, w * 0.2, w * 0.2);
        }
    }

    // The tesserae: a grid of coloured tiles on the card's face.
    const qreal top = r.top() + r.height() * (contacts ? 0.36 : 0.30);
    const qreal area = std::min(r.width() - 4 * line, r.bottom() - line * 2 - top);
    const qreal gap = area * 0.08;
    const qreal tile = (area - gap * (tiles - 1)) / tiles;
    const qreal left = r.center().x() - area / 2;
    p.setPen(Qt::NoPen);
    for (int y = 0; y < tiles; ++y) {
        for (int x = 0; x < tiles; ++x) {
            p.setBrush(TileColor(x + 3, y + 7));
            p.drawRoundedRect(QRectF(left + x * (tile + gap), top + y * (tile + gap), tile, tile),
                              tile * 0.18, tile * 0.18);
        }
    }
}

QImage Icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // A rounded tile in plum and violet, the card standing on it.
    const qreal margin = size <= 16 ? 0.5 : size * 0.04;
    const QRectF back(margin, margin, size - 2 * margin, size - 2 * margin);
    QLinearGradient gradient(back.topLeft(), back.bottomRight());
    gradient.setColorAt(0, kViolet);
    gradient.setColorAt(1, kPlum);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(back, size * 0.2, size * 0.2);

    const qreal cardW = size * 0.54;
    const qreal cardH = size * 0.68;
    const QRectF card((size - cardW) / 2, (size - cardH) / 2, cardW, cardH);
    const qreal line = std::max<qreal>(1.0, size / 40.0);
    DrawCard(p, card, line, size >= 32, size >= 48 ? 3 : 2);
    p.end();
    return image;
}

QImage SidePicture() {
    const int w = 175;
    const int h = 261;
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(kPage);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // A mosaic that rolls in from the lower left and fades into the page.
    const int tile = 13;
    const int gap = 3;
    // Whole tiles only, so the picture has no cut edge against the page.
    for (int y = 0; y * (tile + gap) + tile <= h; ++y) {
        for (int x = 0; x * (tile + gap) + tile <= w; ++x) {
            const qreal cx = x * (tile + gap) + tile / 2.0;
            const qreal cy = y * (tile + gap) + tile / 2.0;
            // Distance from a point beyond the lower left corner, as a falling strength.
            const qreal d = std::hypot(cx + 20.0, h + 10.0 - cy) / std::hypot(w + 20.0, h + 10.0);
            qreal strength = 1.0 - d * 1.35;
            // Thin the mosaic out towards its edge, tile by tile.
            if (strength < 0.35 && (Hash(x, y) % 100) > strength * 240)
                continue;
            strength = std::clamp(strength, 0.0, 1.0);
            if (strength <= 0.02)
                continue;
            QColor c = TileColor(x, y);
            c.setAlphaF(0.25 + 0.75 * strength);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawRoundedRect(QRectF(x * (tile + gap), y * (tile + gap), tile, tile), 2.5, 2.5);
        }
    }

    // The card, and an arrow from the card down into the mosaic: an image going onto a medium.
    const QRectF card(58, 26, 70, 92);
    p.setBrush(QColor(0, 0, 0, 28));
    p.setPen(Qt::NoPen);
    p.drawPath(CardPath(card.translated(4, 5)));
    DrawCard(p, card, 2.5, true, 3);

    QPainterPath arrow;
    const qreal ax = card.center().x();
    arrow.moveTo(ax - 7, 128);
    arrow.lineTo(ax + 7, 128);
    arrow.lineTo(ax + 7, 146);
    arrow.lineTo(ax + 16, 146);
    arrow.lineTo(ax, 164);
    arrow.lineTo(ax - 16, 146);
    arrow.lineTo(ax - 7, 146);
    arrow.closeSubpath();
    p.setBrush(kPlum);
    p.setPen(QPen(kPage, 2));
    p.drawPath(arrow);
    p.end();
    return image;
}

QImage Logo() {
    const int w = 234;
    const int h = 20;
    QImage image(w, h, QImage::Format_RGB888);
    // The logo sits in the dialog's bottom band.
    image.fill(kBand);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // Four tiles as the mark.
    const qreal t = 7;
    const QColor mark[] = {kPlum, kTeal, kViolet, kRose};
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 4; ++i) {
        p.setBrush(mark[i]);
        p.drawRoundedRect(QRectF(2 + (i % 2) * (t + 1.5), 2.5 + (i / 2) * (t + 1.5), t, t), 1.5,
                          1.5);
    }

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.6);
    p.setFont(font);
    p.setPen(kPlum);
    p.drawText(QRectF(22, 0, 150, h), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("KORVANDELIS"));

    QFont small(QStringLiteral("DejaVu Sans"));
    small.setPixelSize(10);
    p.setFont(small);
    p.setPen(kViolet);
    p.drawText(QRectF(160, 1, w - 162, h), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("imaging tools"));
    p.end();
    return image;
}

bool Save(const QImage& image, const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <resources-dir>\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    bool ok = Save(SidePicture(), dir + QStringLiteral("/bitmaps/109.png"));
    ok = Save(Logo(), dir + QStringLiteral("/bitmaps/110.png")) && ok;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        ok = Save(Icon(size),
                  dir + QStringLiteral("/icons/hicolor/%1x%1/apps/tessaroll.png").arg(size)) &&
             ok;
    }
    return ok ? 0 : 1;
}
