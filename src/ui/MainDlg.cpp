#include "ui/MainDlg.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <string>

#include "jobs/Jobs.h"
#include "platform/platform_ext.h"
#include "ui/DialogTexts.h"
#include "ui/ProgressCtrl.h"
#include "ui/UiServices.h"
#include "ui/resource.h"

// The pictures are compiled into this static library; nothing else would pull them in.
static void InitResources() {
    Q_INIT_RESOURCE(tessaroll);
}

using RecordPtr = std::shared_ptr<Brennwick::stProgressInfo>;

namespace {

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

QString Text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// Page colours and the two separators; y = 74 and the footer are pixels, not dialog units.
const QColor kPageColor(255, 255, 255);
const QColor kSeparatorColor(166, 166, 166);
const QColor kBandColor(248, 243, 247);
constexpr int HeaderLineY = 74;
constexpr int FooterBandHeight = 46;

// Dialog 101 in dialog units.
constexpr int kDialogWidth = 419;
constexpr int kDialogHeight = 289;

// A window message on its way from a worker thread to the dialog's thread.
class CWindowMessage final : public QEvent {
  public:
    static QEvent::Type Kind() {
        static const auto kind = static_cast<QEvent::Type>(QEvent::registerEventType());
        return kind;
    }

    CWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam)
        : QEvent(Kind()), m_msg(msg), m_wParam(wParam), m_lParam(lParam) {}

    // A progress message that is thrown away unhandled (the dialog went first) still holds its
    // copy of the record's pointer.
    ~CWindowMessage() override {
        if (m_msg == WM_JOB_PROGRESS)
            delete reinterpret_cast<RecordPtr*>(m_lParam);
    }

    UINT Msg() const { return m_msg; }
    WPARAM WParam() const { return m_wParam; }
    // Hands lParam, and with it the ownership of a progress message's pointer, to the handler.
    LPARAM TakeLParam() { return std::exchange(m_lParam, 0); }

  private:
    UINT m_msg;
    WPARAM m_wParam;
    LPARAM m_lParam;
};

// The list view draws each cell on one line; a line feed at the end of a row's text (the refresh
// writes one) is not shown.
class CSingleLineDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant& value, const QLocale& locale) const override {
        QString text = QStyledItemDelegate::displayText(value, locale);
        text.remove(QLatin1Char('\n'));
        text.remove(QChar::LineSeparator);
        return text;
    }
};

// The launcher entry behind the logic's taskbar progress.
class CTaskbarAdapter final : public ITaskbarProgress {
  public:
    CTaskbarAdapter(std::unique_ptr<ITaskbarList3> taskbar, QWidget* window)
        : m_taskbar(std::move(taskbar)), m_window(window) {}
    void SetValue(std::uint64_t completed, std::uint64_t total) override {
        m_taskbar->SetProgressValue(m_window, completed, total);
    }
    void SetState(TaskbarState state) override {
        m_taskbar->SetProgressState(
            m_window, state == TaskbarState::Indeterminate ? TBPF_INDETERMINATE : TBPF_NOPROGRESS);
    }

  private:
    std::unique_ptr<ITaskbarList3> m_taskbar;
    QWidget* m_window;
};

QLabel* MakeLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QPushButton* MakeButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // No button is the default: Enter presses the button that has the focus, and elsewhere does
    // nothing (keyPressEvent).
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QRadioButton* MakeRadio(const QString& text, QWidget* parent) {
    auto* radio = new QRadioButton(text, parent);
    // The group is one tab stop, on its marked button (Check); the arrow keys move within it.
    radio->setFocusPolicy(Qt::ClickFocus);
    return radio;
}

QIcon LoadAppIcon() {
    InitResources();
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    return icon;
}

}  // namespace

void AutoSizeColumns(QTreeWidget* list) {
    list->setUpdatesEnabled(false);
    QHeaderView* header = list->header();
    const int count = header->count();
    for (int column = 0; column < count; ++column) {
        // Public in the item view, protected in the tree view.
        const int byContent =
            std::max(0, static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column));
        int byHeader = std::max(byContent, header->sectionSizeHint(column));
        if (column == count - 1) {
            int used = 0;
            for (int c = 0; c < column; ++c)
                used += header->sectionSize(c);
            byHeader = std::max(byHeader, list->maximumViewportSize().width() - used);
        }
        header->resizeSection(column, std::max(byContent, byHeader));
    }
    list->setUpdatesEnabled(true);
}

QPoint MinimizedIconPos(QSize client, QSize icon) {
    return QPoint((client.width() - icon.width() + 1) / 2,
                  (client.height() - icon.height() + 1) / 2);
}

CMainDlg::CMainDlg(QWidget* pParent, IUiServices* services, JobLauncher launcher)
    : QDialog(pParent),
      m_hIcon(LoadAppIcon()),
      m_browse(this),
      m_services(services),
      m_logic(static_cast<IMainDlgView&>(*this), std::move(launcher)) {
    m_browse.SetUiServices(services);
    CreateControls();
    m_hWnd = RegisterMessageWindow(&CMainDlg::PostToWindow, this);
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->installEventFilter(this);
}

CMainDlg::~CMainDlg() {
    // After this no worker can post here; messages still queued die with the dialog and free
    // their pointers (CWindowMessage).
    UnregisterMessageWindow(m_hWnd);
}

void CMainDlg::PostToWindow(void* context, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Runs on the worker's thread: only queue.
    QCoreApplication::postEvent(static_cast<CMainDlg*>(context),
                                new CWindowMessage(msg, wParam, lParam));
}

IUiServices& CMainDlg::Services() const {
    return m_services != nullptr ? *m_services : DefaultUiServices();
}

QWidget* CMainDlg::GetDlgItem(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

QWidget* CMainDlg::Place(int id, QWidget* control, const QRect& units) {
    control->setGeometry(MapDialogRect(units, m_baseUnits));
    control->setProperty("dlgCtrlId", id);
    if (id != IDC_STATIC) {
        control->setObjectName(QString::number(id));
        m_controls[id] = control;
    }
    return control;
}

void CMainDlg::CreateControls() {
    setWindowTitle(Text(DlgText::kCaption));
    // A fixed frame with a close box only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(DialogFont(logicalDpiY()));
    m_baseUnits = BaseUnitsOf(font());
    setFixedSize(MapDialogRect(QRect(0, 0, kDialogWidth, kDialogHeight), m_baseUnits).size());

    // Template order, which is also the stacking order.
    m_cancel = MakeButton(Text(DlgText::kCancel), this);
    Place(IDCANCEL, m_cancel, QRect(359, 222, 50, 14));

    m_progress = new CProgressCtrl(this);
    m_progress->setFocusPolicy(Qt::NoFocus);
    Place(IDC_PROGRESS, m_progress, QRect(127, 201, 150, 14));

    Place(IDC_IMAGE_FILE, &m_browse, QRect(125, 87, 270, 12));

    // The status: one line beside the bar, wide enough for a phase's words and the speed after
    // them ("Überprüfe … 56 MB/s"); it never wraps.
    m_speed = MakeLabel(Text(DlgText::kSpeedInitial), this);
    m_speed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_speed->setWordWrap(false);
    Place(IDC_SPEED, m_speed, QRect(281, 201, 128, 14));

    m_fileLabel = MakeLabel(Text(DlgText::kSourceFile), this);
    Place(IDC_FILE_LABEL, m_fileLabel, QRect(127, 79, 53, 8));

    m_mediumLabel = MakeLabel(Text(DlgText::kTargetMedium), this);
    Place(IDC_MEDIUM_LABEL, m_mediumLabel, QRect(127, 106, 81, 8));

    m_list = new QTreeWidget(this);
    m_list->setRootIsDecorated(false);
    m_list->setItemsExpandable(false);
    m_list->setUniformRowHeights(true);
    m_list->setSortingEnabled(false);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setItemDelegate(new CSingleLineDelegate(m_list));
    m_list->setColumnCount(0);
    Place(IDC_MEDIA_LIST, m_list, QRect(127, 114, 270, 79));

    m_modeWrite = MakeRadio(Text(DlgText::kModeWriteImage), this);
    Place(IDC_MODE_WRITE_IMAGE, m_modeWrite, QRect(127, 55, 65, 10));
    m_modeBackup = MakeRadio(Text(DlgText::kModeBackup), this);
    Place(IDC_MODE_BACKUP, m_modeBackup, QRect(209, 55, 65, 10));
    m_modeWipe = MakeRadio(Text(DlgText::kModeWipe), this);
    Place(IDC_MODE_WIPE, m_modeWipe, QRect(295, 55, 71, 10));
    m_modeGroup = new QButtonGroup(this);
    m_modeGroup->setExclusive(true);
    m_modeGroup->addButton(m_modeWrite, IDC_MODE_WRITE_IMAGE);
    m_modeGroup->addButton(m_modeBackup, IDC_MODE_BACKUP);
    m_modeGroup->addButton(m_modeWipe, IDC_MODE_WIPE);

    m_start = MakeButton(Text(DlgText::kStart), this);
    Place(IDC_START, m_start, QRect(126, 222, 50, 14));

    // A bitmap control takes the size of its bitmap.
    m_sidePicture = new QLabel(this);
    m_sidePicture->setPixmap(QPixmap(QStringLiteral(":/bitmaps/109.png")));
    Place(IDC_STATIC, m_sidePicture, QRect(0, 87, 117, 149));
    m_sidePicture->resize(m_sidePicture->pixmap().size());

    auto* title = MakeLabel(Text(DlgText::kCaption), this);
    Place(IDC_TITLE, title, QRect(24, 7, 110, 8));
    auto* intro = MakeLabel(Text(DlgText::kIntro), this);
    intro->setWordWrap(true);
    Place(IDC_INTRO, intro, QRect(23, 22, 350, 18));
    auto* poweredBy = MakeLabel(Text(DlgText::kPoweredBy), this);
    Place(IDC_POWERED_BY, poweredBy, QRect(8, 271, 41, 8));

    m_logo = new QLabel(this);
    m_logo->setPixmap(QPixmap(QStringLiteral(":/bitmaps/110.png")));
    Place(IDC_STATIC, m_logo, QRect(52, 269, 156, 12));
    m_logo->resize(m_logo->pixmap().size());

    // Tab goes as the eye reads the page: the mode group, the file field and its "..." button,
    // the medium list, Starten, Schließen.
    QWidget::setTabOrder(m_modeWrite, m_modeBackup);
    QWidget::setTabOrder(m_modeBackup, m_modeWipe);
    QWidget::setTabOrder(m_modeWipe, &m_browse);
    QWidget::setTabOrder(&m_browse, m_browse.BrowseButton());
    QWidget::setTabOrder(m_browse.BrowseButton(), m_list);
    QWidget::setTabOrder(m_list, m_start);
    QWidget::setTabOrder(m_start, m_cancel);

    connect(m_cancel, &QPushButton::clicked, this, [this] { m_logic.OnCancelClicked(); });
    connect(m_start, &QPushButton::clicked, this, [this] { m_logic.OnStartClicked(); });
    connect(m_modeWrite, &QRadioButton::clicked, this, [this] { m_logic.OnModeWriteImage(); });
    connect(m_modeBackup, &QRadioButton::clicked, this, [this] { m_logic.OnModeBackup(); });
    connect(m_modeWipe, &QRadioButton::clicked, this, [this] { m_logic.OnModeWipe(); });
    connect(m_list, &QTreeWidget::itemSelectionChanged, this,
            [this] { m_logic.OnMediumSelectionChanged(SelectedRows()); });
    connect(&m_browse, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_logic.OnFileFieldChanged(text.toStdString()); });
    m_browse.SetBrowseHandler([this] { m_logic.OnBrowseClicked(); });
}

void CMainDlg::ApplyStaticColors() {
    for (QWidget* control : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (qobject_cast<QLabel*>(control) == nullptr &&
            qobject_cast<QRadioButton*>(control) == nullptr)
            continue;
        QPalette palette = control->palette();
        palette.setColor(control->backgroundRole(), OnCtlColorStatic(control));
        control->setPalette(palette);
        control->setAutoFillBackground(true);
    }
}

QColor CMainDlg::OnCtlColorStatic(QWidget* control) const {
    // "powered by " sits in the band; everything else on the white page.
    return control->property("dlgCtrlId").toInt() == IDC_POWERED_BY ? kBandColor : kPageColor;
}

BOOL CMainDlg::OnInitDialog() {
    m_initialised = true;
    setWindowIcon(m_hIcon);
    m_browse.EnableFileBrowseButton(Text(DlgText::kDefaultExt), Text(DlgText::kFileFilter));

    m_list->setHeaderLabels({Text(DlgText::kColumnName), Text(DlgText::kColumnSize)});
    m_list->headerItem()->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
    m_list->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    m_list->header()->setStretchLastSection(false);
    m_list->header()->setSectionsMovable(false);
    AutoSizeColumns(m_list);

    ApplyStaticColors();
    m_logic.OnInitDialog();
    return TRUE;
}

std::vector<int> CMainDlg::SelectedRows() const {
    std::vector<int> rows;
    for (QTreeWidgetItem* item : m_list->selectedItems())
        rows.push_back(m_list->indexOfTopLevelItem(item));
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CMainDlg::SetText(int id, const std::string& text) {
    if (id == IDC_IMAGE_FILE) {
        m_browse.setText(Text(text));
        return;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(id)))
        button->setText(Text(text));
    else if (auto* label = qobject_cast<QLabel*>(GetDlgItem(id)))
        label->setText(Text(text));
}

void CMainDlg::Enable(int id, bool enabled) {
    if (QWidget* control = GetDlgItem(id))
        control->setEnabled(enabled);
}

void CMainDlg::Check(int id) {
    for (QAbstractButton* radio : m_modeGroup->buttons()) {
        const bool marked = m_modeGroup->id(radio) == id;
        if (marked)
            radio->setChecked(true);
        // Tab stops on the group's marked button only, as in a dialog's radio group.
        radio->setFocusPolicy(marked ? Qt::StrongFocus : Qt::ClickFocus);
    }
}

void CMainDlg::SetFocus(int id) {
    if (QWidget* control = GetDlgItem(id))
        control->setFocus(Qt::OtherFocusReason);
}

bool CMainDlg::HasFocus(int id) {
    // The dialog's focus widget, whether or not the window is active: the one a toolkit moves
    // on when it is disabled.
    QWidget* control = GetDlgItem(id);
    return control != nullptr && focusWidget() == control;
}

void CMainDlg::SetProgressRange(int upper) {
    m_progress->SetRange32(0, upper);
}

void CMainDlg::SetProgressPos(int pos) {
    m_progress->SetPos(pos);
}

void CMainDlg::SetMediumRows(const std::vector<MediumRow>& rows, const std::vector<int>& selected) {
    m_list->clear();
    for (const MediumRow& medium : rows) {
        auto* row = new QTreeWidgetItem;
        row->setText(0, Text(medium.name));
        row->setText(1, Text(medium.size));
        row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        if (!medium.toolTip.empty()) {
            row->setToolTip(0, Text(medium.toolTip));
            row->setToolTip(1, Text(medium.toolTip));
        }
        m_list->addTopLevelItem(row);
    }
    SetMediumSelection(selected);
    // Fitted to the rows after every fill: widths fitted to the empty list would leave the name
    // column as narrow as its header and cut every label short.
    AutoSizeColumns(m_list);
}

void CMainDlg::SetMediumSelection(const std::vector<int>& selected) {
    m_list->clearSelection();
    bool first = true;
    for (int index : selected) {
        QTreeWidgetItem* row = m_list->topLevelItem(index);
        if (row == nullptr)
            continue;
        if (first) {
            // Current too, so that the arrow keys go on from the first chosen row.
            m_list->selectionModel()->setCurrentIndex(m_list->indexFromItem(row),
                                                      QItemSelectionModel::NoUpdate);
            first = false;
        }
        row->setSelected(true);
    }
}

void CMainDlg::SetMediumMultiSelect(bool several) {
    // Ctrl- and Shift-clicks add rows; Ctrl with the arrows moves without choosing, and Space
    // (Ctrl+Space: on and off) chooses the row there.
    m_list->setSelectionMode(several ? QAbstractItemView::ExtendedSelection
                                     : QAbstractItemView::SingleSelection);
}

void CMainDlg::SetMediumStates(const std::vector<std::string>& states) {
    const int columns = states.empty() ? 2 : 3;
    const bool changed = m_list->columnCount() != columns;
    if (changed) {
        m_list->setColumnCount(columns);
        if (columns == 3)
            m_list->headerItem()->setText(2, Text(DlgText::kColumnState));
    }
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (QTreeWidgetItem* row = m_list->topLevelItem(static_cast<int>(i)))
            row->setText(2, Text(states[i]));
    }
    AutoSizeColumns(m_list);
}

void CMainDlg::ShowMessage(BoxOwner owner, const std::string& text, const std::string& title,
                           BoxIcon icon) {
    const UINT style = icon == BoxIcon::Error         ? MB_ICONERROR
                       : icon == BoxIcon::Warning     ? MB_ICONWARNING
                       : icon == BoxIcon::Information ? MB_ICONINFORMATION
                                                      : MB_OK;
    Services().MessageBox(owner == BoxOwner::Dialog ? this : nullptr, Text(text), Text(title),
                          style);
}

bool CMainDlg::AskYesNo(const std::string& text, const std::string& title) {
    return Services().AskYesNo(this, Text(text), Text(title));
}

int CMainDlg::AskChoice(const std::string& text, const std::string& title,
                        const std::vector<std::string>& buttons) {
    QStringList captions;
    for (const std::string& button : buttons)
        captions.push_back(Text(button));
    return Services().AskChoice(this, Text(text), Text(title), captions);
}

std::optional<std::string> CMainDlg::AskOpenFile(const std::string& initialPath,
                                                 const std::string& filter,
                                                 const std::string& defaultExt) {
    // File names are case-sensitive here, and images are named ".img", not ".IMG".
    const std::optional<QString> path = Services().GetOpenFileName(
        this, Text(initialPath), QtFilterFromMfc(Text(filter)), Text(defaultExt).toLower());
    return path ? std::optional<std::string>(path->toStdString()) : std::nullopt;
}

std::optional<std::string> CMainDlg::AskSaveFile(const std::string& filter,
                                                 const std::string& defaultExt) {
    const std::optional<QString> path =
        Services().GetSaveFileName(this, QtFilterFromMfc(Text(filter)), Text(defaultExt).toLower());
    return path ? std::optional<std::string>(path->toStdString()) : std::nullopt;
}

void CMainDlg::FlashWindow() {
    Services().FlashWindow(this);
}

std::unique_ptr<ITaskbarProgress> CMainDlg::CreateTaskbar() {
    std::unique_ptr<ITaskbarList3> taskbar = Services().CreateTaskbarList();
    if (!taskbar)
        return nullptr;
    return std::make_unique<CTaskbarAdapter>(std::move(taskbar), this);
}

void CMainDlg::EndDialog() {
    QDialog::reject();
}

std::string CMainDlg::AppTitle() {
    return ::AppTitle().toStdString();
}

bool CMainDlg::FileExists(const std::string& path) {
    return QFileInfo::exists(Text(path));
}

std::string CMainDlg::ToLocal8Bit(const std::string& text) {
    return Text(text).toLocal8Bit().toStdString();
}

std::string CMainDlg::FromLocal8Bit(const std::string& text) {
    return QString::fromLocal8Bit(text).toStdString();
}

std::chrono::system_clock::time_point CMainDlg::Now() {
    return Services().Now();
}

void CMainDlg::reject() {
    m_logic.OnCancelClicked();
}

LRESULT CMainDlg::OnDeviceChange(WPARAM wParam, LPARAM) {
    m_logic.OnDeviceChange(wParam);
    // What the default processing answers to WM_DEVICECHANGE.
    return TRUE;
}

bool CMainDlg::PreTranslateMessage(QEvent* event) {
    // The Alt key alone goes nowhere; Alt together with another key still does.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        return static_cast<QKeyEvent*>(event)->key() == Qt::Key_Alt;
    }
    return false;
}

bool CMainDlg::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
        watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this)
        return PreTranslateMessage(event);
    return QDialog::eventFilter(watched, event);
}

bool CMainDlg::event(QEvent* event) {
    if (event->type() == CWindowMessage::Kind()) {
        auto* message = static_cast<CWindowMessage*>(event);
        if (message->Msg() == WM_JOB_PROGRESS)
            OnJobProgress(message->WParam(), message->TakeLParam());
        else if (message->Msg() == WM_DEVICECHANGE)
            OnDeviceChange(message->WParam(), message->TakeLParam());
        return true;
    }
    if (event->type() == QEvent::Show && !m_initialised)
        OnInitDialog();
    return QDialog::event(event);
}

void CMainDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter presses the push button that has the focus (Starten, Schließen, "..."), as in
        // any dialog; anywhere else it does nothing and never closes the dialog.
        auto* button = qobject_cast<QAbstractButton*>(focusWidget());
        if (button != nullptr && button->isEnabled() &&
            qobject_cast<QRadioButton*>(button) == nullptr)
            button->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CMainDlg::paintEvent(QPaintEvent*) {
    QPainter dc(this);
    OnEraseBkgnd(dc);
    OnPaint(dc);
}

BOOL CMainDlg::OnEraseBkgnd(QPainter& dc) {
    const int w = width();
    const int h = height();
    dc.fillRect(0, 0, w, h, kPageColor);
    dc.setRenderHint(QPainter::Antialiasing, false);
    dc.setPen(QPen(kSeparatorColor, 1, Qt::SolidLine));
    // The end point is not drawn, as with MoveTo/LineTo.
    dc.drawLine(0, HeaderLineY, w - 1, HeaderLineY);
    dc.drawLine(0, h - FooterBandHeight - 1, w - 1, h - FooterBandHeight - 1);
    dc.fillRect(0, h - FooterBandHeight, w, FooterBandHeight, kBandColor);
    return TRUE;
}

void CMainDlg::OnPaint(QPainter& dc) {
    // Window managers draw a minimized window's icon themselves; this covers those that show
    // the client area instead.
    if (!isMinimized())
        return;
    const QSize icon(32, 32);
    dc.drawPixmap(MinimizedIconPos(size(), icon), m_hIcon.pixmap(icon));
}
