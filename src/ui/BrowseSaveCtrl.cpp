/*
 * A line edit that carries its browse button as a child widget and lays it out itself. The button
 * stays hidden until EnableFileBrowseButton stores the extension and filter that the base's dialog
 * uses. A path picked in that dialog or dropped on the field ends up in setText, and a cancelled
 * dialog leaves the text alone.
 */
#include "ui/BrowseSaveCtrl.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QStringList>
#include <QToolButton>
#include <QUrl>

#include "ui/UiServices.h"

namespace {

// The first local file of a drag, or empty when it carries none.
QString DroppedFile(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls())
        return {};
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            return url.toLocalFile();
    }
    return {};
}

}  // namespace

QString QtFilterFromMfc(const QString& filter) {
    // Pairs of display name and pattern list; the closing "||" leaves empty parts behind.
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList entries;
    // "A|*.img||" splits into "A", "*.img" and two empty parts, so the second pair ends the loop.
    // A last part without a partner is ignored.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty() && parts[i + 1].isEmpty())
            break;
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : patterns) {
            if (pattern == QLatin1String("*.*"))
                pattern = QStringLiteral("*");
        }
        entries << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                       QLatin1Char(')');
    }
    return entries.join(QStringLiteral(";;"));
}

CMFCEditBrowseCtrl::CMFCEditBrowseCtrl(QWidget* parent) : QLineEdit(parent) {
    m_button = new QToolButton(this);
    m_button->setObjectName(QStringLiteral("browseButton"));
    m_button->setText(QStringLiteral("..."));
    m_button->setCursor(Qt::ArrowCursor);
    // A tab stop of its own, right after the field: Space and Enter press it.
    m_button->setFocusPolicy(Qt::StrongFocus);
    m_button->hide();
    // The lambda calls the virtual method at click time, so a subclass's override runs.
    connect(m_button, &QToolButton::clicked, this, [this] { OnBrowse(); });
    setAcceptDrops(true);
}

CMFCEditBrowseCtrl::~CMFCEditBrowseCtrl() = default;

void CMFCEditBrowseCtrl::EnableFileBrowseButton(const QString& defaultExt, const QString& filter) {
    m_defaultExt = defaultExt;
    m_filter = filter;
    m_button->show();
    // Showing the button does not resize the field, so the layout is run by hand; the null event
    // skips the base handler.
    resizeEvent(nullptr);
}

IUiServices& CMFCEditBrowseCtrl::Services() const {
    // The pointer is not owned: services that were set must outlive their use here.
    return m_services != nullptr ? *m_services : DefaultUiServices();
}

QString CMFCEditBrowseCtrl::DefaultSuffix() const {
    // File names are case-sensitive here, and images are named ".img", not ".IMG".
    return m_defaultExt.toLower();
}

void CMFCEditBrowseCtrl::OnBrowse() {
    std::optional<QString> path =
        Services().GetOpenFileName(window(), text(), QtFilterFromMfc(m_filter), DefaultSuffix());
    if (path)
        setText(*path);
}

void CMFCEditBrowseCtrl::resizeEvent(QResizeEvent* event) {
    if (event != nullptr)
        QLineEdit::resizeEvent(event);
    // isHidden, unlike isVisible, is already false for a shown button whose window is not open
    // yet, so the layout works before then.
    if (m_button->isHidden()) {
        setTextMargins(0, 0, 0, 0);
        return;
    }
    // A square button inside the frame at the right end; the text stops before it.
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    const int side = inner.height();
    // QRect's right() is the last column inside, hence the + 1: a 200 by 24 field gives side 22
    // and x = 198 - 22 + 1 = 177.
    m_button->setGeometry(inner.right() - side + 1, inner.top(), side, side);
    setTextMargins(0, 0, side, 0);
}

void CMFCEditBrowseCtrl::dragEnterEvent(QDragEnterEvent* event) {
    if (!DroppedFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    QLineEdit::dragEnterEvent(event);
}

void CMFCEditBrowseCtrl::dragMoveEvent(QDragMoveEvent* event) {
    // The same test as on entering, so that a file accepted there is not left to the line edit's
    // own handling while it moves.
    if (!DroppedFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    QLineEdit::dragMoveEvent(event);
}

void CMFCEditBrowseCtrl::dropEvent(QDropEvent* event) {
    const QString file = DroppedFile(event->mimeData());
    // Drags without a local file, such as plain text, keep the line edit's usual behaviour.
    if (file.isEmpty()) {
        QLineEdit::dropEvent(event);
        return;
    }
    setText(file);
    event->acceptProposedAction();
}

CBrowseSaveCtrl::~CBrowseSaveCtrl() = default;

void CBrowseSaveCtrl::OnBrowse() {
    // The handler returns nothing, so the field's text changes only if the handler sets it.
    if (m_onBrowse)
        m_onBrowse();
    else
        CMFCEditBrowseCtrl::OnBrowse();
}
