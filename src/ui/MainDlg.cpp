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
#include <QTreeWidget>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "device/DriveList.h"
#include "jobs/Jobs.h"
#include "platform/platform_ext.h"
#include "text/FormatSize.h"
#include "ui/ProgressCtrl.h"
#include "ui/UiServices.h"
#include "ui/resource.h"

// The pictures are compiled into this static library; nothing else would pull them in.
static void InitResources() {
    Q_INIT_RESOURCE(tessaroll);
}

using Brennwick::stProgressInfo;
using RecordPtr = std::shared_ptr<stProgressInfo>;

namespace {

const QString kCaption = QStringLiteral("Korvandelis Tessaroll 3.0.1");
const QString kClose = QStringLiteral("Schließen");
const QString kCancel = QStringLiteral("Abbrechen");
// Compressed images are written as they are, so the first entry offers every kind of image.
constexpr const char* kFileFilter =
    "Abbilder, auch komprimiert|*.img;*.iso;*.raw;*.xz;*.gz;*.zst;*.bz2;*.zip|IMG files|*.img|"
    "ISO files|*.iso|All Files|*.*||";
// The back-up's save dialog offers one file type whose name is its pattern list, and the
// compressed back-ups (a name ending in .zst, .xz or .gz is written in that format).
constexpr const char* kBackupFilter =
    "*.img;*.iso;*.*|*.img;*.iso;*.*|Abbild, zstd-komprimiert|*.zst|Abbild, xz-komprimiert|*.xz|"
    "Abbild, gzip-komprimiert|*.gz||";
constexpr const char* kDefaultExt = "IMG";
// A stored failure that carries no text of its own.
constexpr const char* kUnknownFailure = "The job failed with an unknown error.";
// Shown before the speed while a job reads its result back.
const QString kChecking = QStringLiteral("Überprüfe …");
// Where a row keeps the identity of the disk it was filled from.
constexpr int kIdentityRole = Qt::UserRole + 1;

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

std::string FormatLabel(const char* format, char letter, const std::string& label) {
    const int length = std::snprintf(nullptr, 0, format, letter, label.c_str());
    if (length <= 0)
        return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format, letter, label.c_str());
    return text;
}

QString TransportName(const std::string& transport) {
    if (transport == "usb")
        return QStringLiteral("USB");
    if (transport == "mmc")
        return QStringLiteral("SD/MMC");
    if (transport == "loop")
        return QStringLiteral("Loop-Gerät (Datei)");
    if (transport == "nvme")
        return QStringLiteral("NVMe");
    return QString::fromStdString(transport).toUpper();
}

QString VendorAndModel(const DiskFacts& facts) {
    return QStringLiteral("%1 %2")
        .arg(QString::fromStdString(facts.vendor), QString::fromStdString(facts.model))
        .simplified();
}

// Everything the system tells about a row's disk, so that two sticks with the same label and
// size can be told apart.
QString DiskToolTip(const DiskFacts& facts) {
    QStringList lines;
    const auto add = [&](const QString& name, const QString& value) {
        if (!value.isEmpty())
            lines << QStringLiteral("%1: %2").arg(name, value);
    };
    add(QStringLiteral("Gerät"), QString::fromStdString(facts.node));
    add(QStringLiteral("Hersteller"), QString::fromStdString(facts.vendor));
    add(QStringLiteral("Modell"), QString::fromStdString(facts.model));
    add(QStringLiteral("Seriennummer"), QString::fromStdString(facts.serial));
    add(QStringLiteral("Anschluss"), TransportName(facts.transport));
    add(QStringLiteral("Größe"), QStringLiteral("%1 Bytes").arg(facts.sizeBytes));
    if (facts.readOnly)
        lines << QStringLiteral("schreibgeschützt");
    return lines.join(QLatin1Char('\n'));
}

QLabel* MakeLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QPushButton* MakeButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // No button is the default: Enter does nothing.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QRadioButton* MakeRadio(const QString& text, QWidget* parent) {
    auto* radio = new QRadioButton(text, parent);
    // Not a tab stop: the radio buttons belong to the group that begins at label 1023.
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

CMainDlg::CMainDlg(QWidget* pParent, IUiServices* services)
    : QDialog(pParent), m_hIcon(LoadAppIcon()), m_browse(this), m_services(services) {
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
    setWindowTitle(kCaption);
    // A fixed frame with a close box only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(DialogFont(logicalDpiY()));
    m_baseUnits = BaseUnitsOf(font());
    setFixedSize(MapDialogRect(QRect(0, 0, kDialogWidth, kDialogHeight), m_baseUnits).size());

    // Template order, which is also the stacking and tab order.
    m_cancel = MakeButton(kCancel, this);
    Place(IDCANCEL, m_cancel, QRect(359, 222, 50, 14));

    m_progress = new CProgressCtrl(this);
    m_progress->setFocusPolicy(Qt::NoFocus);
    Place(IDC_PROGRESS, m_progress, QRect(127, 201, 224, 14));

    Place(IDC_IMAGE_FILE, &m_browse, QRect(125, 87, 270, 12));

    m_speed = MakeLabel(QStringLiteral("0.0 MB/s"), this);
    m_speed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Two lines beside the bar, for "Überprüfe …" above the speed while a job checks its result.
    m_speed->setWordWrap(true);
    Place(IDC_SPEED, m_speed, QRect(353, 200, 56, 17));

    m_fileLabel = MakeLabel(QStringLiteral("Quelldatei:"), this);
    Place(IDC_FILE_LABEL, m_fileLabel, QRect(127, 79, 53, 8));

    m_mediumLabel = MakeLabel(QStringLiteral("Ziel-Medium:"), this);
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

    m_modeWrite = MakeRadio(QStringLiteral("Schreibe Image"), this);
    Place(IDC_MODE_WRITE_IMAGE, m_modeWrite, QRect(127, 55, 65, 10));
    m_modeBackup = MakeRadio(QStringLiteral("Sichere Medium"), this);
    Place(IDC_MODE_BACKUP, m_modeBackup, QRect(209, 55, 65, 10));
    m_modeWipe = MakeRadio(QStringLiteral("Bereinige Medium"), this);
    Place(IDC_MODE_WIPE, m_modeWipe, QRect(295, 55, 71, 10));
    m_modeGroup = new QButtonGroup(this);
    m_modeGroup->setExclusive(true);
    m_modeGroup->addButton(m_modeWrite, IDC_MODE_WRITE_IMAGE);
    m_modeGroup->addButton(m_modeBackup, IDC_MODE_BACKUP);
    m_modeGroup->addButton(m_modeWipe, IDC_MODE_WIPE);

    m_start = MakeButton(QStringLiteral("Starten"), this);
    Place(IDC_START, m_start, QRect(126, 222, 50, 14));

    // A bitmap control takes the size of its bitmap.
    m_sidePicture = new QLabel(this);
    m_sidePicture->setPixmap(QPixmap(QStringLiteral(":/bitmaps/109.png")));
    Place(IDC_STATIC, m_sidePicture, QRect(0, 87, 117, 149));
    m_sidePicture->resize(m_sidePicture->pixmap().size());

    auto* title = MakeLabel(kCaption, this);
    Place(IDC_TITLE, title, QRect(24, 7, 110, 8));
    auto* intro = MakeLabel(
        QStringLiteral("Mit diesem Hilfsprogramm können Sie auf einfache Weise Image-Dateien von "
                       "diversen Medien erstellen, Images wiederherstellen und Medien löschen."),
        this);
    intro->setWordWrap(true);
    Place(IDC_INTRO, intro, QRect(23, 22, 350, 18));
    auto* poweredBy = MakeLabel(QStringLiteral("powered by "), this);
    Place(IDC_POWERED_BY, poweredBy, QRect(8, 271, 41, 8));

    m_logo = new QLabel(this);
    m_logo->setPixmap(QPixmap(QStringLiteral(":/bitmaps/110.png")));
    Place(IDC_STATIC, m_logo, QRect(52, 269, 156, 12));
    m_logo->resize(m_logo->pixmap().size());

    // The tab stops: Cancel/Close, the file field, the medium list, Start.
    QWidget::setTabOrder(m_cancel, &m_browse);
    QWidget::setTabOrder(&m_browse, m_list);
    QWidget::setTabOrder(m_list, m_start);

    connect(m_cancel, &QPushButton::clicked, this, [this] { OnCancelClicked(); });
    connect(m_start, &QPushButton::clicked, this, [this] { OnStartClicked(); });
    connect(m_modeWrite, &QRadioButton::clicked, this, [this] { OnModeWriteImage(); });
    connect(m_modeBackup, &QRadioButton::clicked, this, [this] { OnModeBackup(); });
    connect(m_modeWipe, &QRadioButton::clicked, this, [this] { OnModeWipe(); });
    connect(m_list, &QTreeWidget::itemSelectionChanged, this,
            [this] { OnMediumSelectionChanged(); });
    connect(&m_browse, &QLineEdit::textChanged, this, [this] { OnFileFieldChanged(); });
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

void CMainDlg::SetCancelCaption(const QString& caption) {
    m_cancel->setText(caption);
}

BOOL CMainDlg::OnInitDialog() {
    m_initialised = true;
    setWindowIcon(m_hIcon);
    m_browse.EnableFileBrowseButton(QString::fromLatin1(kDefaultExt),
                                    QString::fromLatin1(kFileFilter));

    m_list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Größe")});
    m_list->headerItem()->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
    m_list->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    m_list->header()->setStretchLastSection(false);
    m_list->header()->setSectionsMovable(false);
    AutoSizeColumns(m_list);

    FillMediumList("%c:\\ (%s)");

    m_start->setEnabled(false);
    m_modeWrite->setChecked(true);
    m_mode = ModeWriteImage;
    SetCancelCaption(kClose);
    ApplyStaticColors();
    m_cancel->setFocus(Qt::OtherFocusReason);
    return TRUE;
}

void CMainDlg::FillMediumList(const char* labelFormat) {
    DriveList drives = GetDriveList();
    for (const auto& [letter, label] : *drives) {
        auto* row = new QTreeWidgetItem;
        row->setText(0, QString::fromLocal8Bit(FormatLabel(labelFormat, letter, label)));
        row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        // Every row goes in at the top, so the list shows the letters in descending order.
        m_list->insertTopLevelItem(0, row);
        const std::uint64_t bytes = GetDiskSize(letter);
        row->setText(1, QString::fromLocal8Bit(FormatSize(static_cast<std::int64_t>(bytes))));
        // Letters are reused when disks come and go; Start makes sure the row still means the
        // disk it was filled from.
        row->setData(0, kIdentityRole, QString::fromStdString(GetDiskIdentity(letter)));
        DiskFacts facts;
        if (GetDiskFacts(letter, &facts)) {
            const QString tip = DiskToolTip(facts);
            row->setToolTip(0, tip);
            row->setToolTip(1, tip);
        }
    }
    // Fitted to the rows after every fill: widths fitted to the empty list would leave the name
    // column as narrow as its header and cut every label short.
    AutoSizeColumns(m_list);
}

int CMainDlg::SelectedRow() const {
    const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
    return selected.isEmpty() ? -1 : m_list->indexOfTopLevelItem(selected.first());
}

void CMainDlg::UpdateStartButton(QWidget* button) {
    bool enable = false;
    if (m_jobRunning || m_jobActive)
        enable = false;
    else if (SelectedRow() < 0)
        enable = false;
    else if (m_mode == ModeWipe)
        enable = true;
    else
        enable = !m_browse.text().isEmpty();
    button->setEnabled(enable);
}

char CMainDlg::GetSelectedDriveLetter() {
    const int row = SelectedRow();
    if (row < 0) {
        Services().MessageBox(this, QStringLiteral("Kein Medium ausgewählt"),
                              QStringLiteral("Fehler"), MB_ICONERROR);
        return 0;
    }
    const QByteArray text = m_list->topLevelItem(row)->text(0).toLocal8Bit();
    return text.isEmpty() ? 0 : text[0];
}

std::string CMainDlg::GetSelectedDiskIdentity() const {
    const int row = SelectedRow();
    if (row < 0)
        return {};
    return m_list->topLevelItem(row)->data(0, kIdentityRole).toString().toStdString();
}

void CMainDlg::RefreshMediumList() {
    m_list->clear();
    FillMediumList("%c:\\ (%s)\n");
    UpdateStartButton(m_start);
}

void CMainDlg::StopStart(bool reevaluate) {
    m_jobActive = false;
    if (reevaluate)
        UpdateStartButton(m_start);
}

bool CMainDlg::StillSameDisk(char letter, const std::string& identity) {
    if (IsSameDisk(letter, identity))
        return true;
    // Another disk has taken the letter (or the disk is gone) since the list was filled: the
    // row no longer says which disk would be written.
    StopStart(false);
    RefreshMediumList();
    Services().MessageBox(this,
                          QStringLiteral("Das ausgewählte Medium ist nicht mehr dasselbe. Die "
                                         "Liste wurde neu eingelesen; bitte wählen Sie das "
                                         "Medium erneut aus."),
                          QStringLiteral("Fehler"), MB_ICONERROR);
    return false;
}

bool CMainDlg::ConfirmOverwrite(char letter) {
    const int row = SelectedRow();
    QString name;
    QString size;
    if (row >= 0) {
        name = m_list->topLevelItem(row)->text(0);
        size = m_list->topLevelItem(row)->text(1);
    }
    name.remove(QLatin1Char('\n'));
    QStringList parts{name.isEmpty() ? QStringLiteral("%1:\\").arg(QLatin1Char(letter)) : name};
    QStringList details;
    if (!size.isEmpty())
        details << size;
    DiskFacts facts;
    if (GetDiskFacts(letter, &facts)) {
        if (!facts.node.empty())
            details << QString::fromStdString(facts.node);
        if (!VendorAndModel(facts).isEmpty())
            details << VendorAndModel(facts);
    }
    const QString medium = details.isEmpty()
                               ? parts.first()
                               : QStringLiteral("%1 – %2 –").arg(parts.first(), details.join(", "));
    return Services().AskYesNo(
        this, QStringLiteral("Alle Daten auf %1 werden überschrieben. Fortfahren?").arg(medium),
        AppTitle());
}

void CMainDlg::OnModeWriteImage() {
    m_mediumLabel->setText(QStringLiteral("Ziel Medium:"));
    m_fileLabel->setText(QStringLiteral("Quelldatei:"));
    m_fileLabel->setEnabled(true);
    m_browse.setEnabled(true);
    m_browse.m_openMode = true;
    m_mode = ModeWriteImage;
    UpdateStartButton(m_start);
}

void CMainDlg::OnModeBackup() {
    m_mediumLabel->setText(QStringLiteral("Quell-Medium:"));
    m_fileLabel->setText(QStringLiteral("Ziel Datei:"));
    m_fileLabel->setEnabled(true);
    m_browse.setEnabled(true);
    m_browse.m_openMode = false;
    m_mode = ModeBackup;
    UpdateStartButton(m_start);
}

void CMainDlg::OnModeWipe() {
    m_mediumLabel->setText(QStringLiteral("Ziel-Medium:"));
    m_fileLabel->setEnabled(false);
    m_browse.setEnabled(false);
    m_mode = ModeWipe;
    UpdateStartButton(m_start);
}

void CMainDlg::OnMediumSelectionChanged() {
    UpdateStartButton(m_start);
}

void CMainDlg::OnFileFieldChanged() {
    UpdateStartButton(m_start);
}

void CMainDlg::OnStartClicked() {
    // A click queued before Start was disabled must not launch a second job.
    if (m_jobRunning || m_jobActive)
        return;
    switch (m_mode) {
        case ModeWriteImage:
            OnStartWriteImage();
            break;
        case ModeBackup:
            OnStartBackup();
            break;
        case ModeWipe:
            OnStartWipe();
            break;
        default:
            break;
    }
}

void CMainDlg::Launch(const std::function<void()>& launch) {
    try {
        SetCancelCaption(kCancel);
        // A cancel still pending from an earlier job (pressed while its failure was shown) must
        // not stop this one.
        m_cancelRequested = false;
        g_hProgressWnd = GetSafeHwnd();
        launch();
    } catch (...) {
        // The thread could not be started. The dialog stays as it is, but with no job on its
        // way Cancel closes it again.
        m_jobActive = false;
    }
}

void CMainDlg::OnStartWriteImage() {
    m_start->setEnabled(false);
    m_jobActive = true;
    const char letter = GetSelectedDriveLetter();
    if (letter == 0) {
        StopStart(true);
        return;
    }
    const std::string identity = GetSelectedDiskIdentity();
    const QString field = m_browse.text();
    const std::string path = field.toLocal8Bit().toStdString();
    if (path.empty()) {
        StopStart(false);
        Services().MessageBox(this, QStringLiteral("Keine Datai ausgewählt"),
                              QStringLiteral("Error"), MB_ICONERROR);
        return;
    }
    if (!QFileInfo::exists(field)) {
        StopStart(false);
        Services().MessageBox(this, QStringLiteral("Datei nicht gefunden."),
                              QStringLiteral("Error"), MB_ICONERROR);
        return;
    }
    if (!StillSameDisk(letter, identity))
        return;
    if (!ConfirmOverwrite(letter)) {
        StopStart(true);
        return;
    }
    // The question may have stood open while disks came and went.
    if (!StillSameDisk(letter, identity))
        return;
    Launch([&] { StartWriteImage(path, letter, JobOptions{true, identity}); });
}

void CMainDlg::OnStartBackup() {
    m_start->setEnabled(false);
    m_jobActive = true;
    const char letter = GetSelectedDriveLetter();
    if (letter == 0) {
        StopStart(true);
        return;
    }
    const std::string identity = GetSelectedDiskIdentity();
    if (!StillSameDisk(letter, identity))
        return;
    // Always asked, whatever the field holds: the field only has to be non-empty for Start.
    const std::optional<QString> target =
        Services().GetSaveFileName(this, QtFilterFromMfc(QString::fromLatin1(kBackupFilter)),
                                   QString::fromLatin1(kDefaultExt).toLower());
    if (!target) {
        StopStart(true);
        return;
    }
    if (!StillSameDisk(letter, identity))
        return;
    const std::string path = target->toLocal8Bit().toStdString();
    Launch([&] { StartBackupDisk(letter, path, JobOptions{true, identity}); });
}

void CMainDlg::OnStartWipe() {
    m_start->setEnabled(false);
    m_jobActive = true;
    const char letter = GetSelectedDriveLetter();
    if (letter == 0) {
        StopStart(true);
        return;
    }
    const std::string identity = GetSelectedDiskIdentity();
    if (!StillSameDisk(letter, identity))
        return;
    if (!ConfirmOverwrite(letter)) {
        StopStart(true);
        return;
    }
    if (!StillSameDisk(letter, identity))
        return;
    Launch([&] { StartWipeDisk(letter, JobOptions{true, identity}); });
}

void CMainDlg::OnCancelClicked() {
    // A job that is still setting up (unmounting can take seconds) is cancelled like a running
    // one, with its first report: closing now would end the program under it.
    if (m_jobRunning || m_jobActive) {
        // The job hears of it with its next report.
        m_cancelRequested = true;
        return;
    }
    QDialog::reject();
}

void CMainDlg::reject() {
    OnCancelClicked();
}

int CMainDlg::ToBar(std::uint64_t sectors) const {
    return static_cast<int>(std::min<std::uint64_t>(sectors >> m_barShift, INT_MAX));
}

bool CMainDlg::HasEnded(const RecordPtr& record) {
    std::erase_if(m_endedRecords, [](const auto& ended) { return ended.expired(); });
    return std::any_of(m_endedRecords.begin(), m_endedRecords.end(),
                       [&](const auto& ended) { return ended.lock() == record; });
}

void CMainDlg::MarkEnded(const RecordPtr& record) {
    if (record != nullptr && !HasEnded(record))
        m_endedRecords.push_back(record);
}

LRESULT CMainDlg::OnJobProgress(WPARAM, LPARAM lParam) {
    // The message's copy of the pointer is ours from here on, whatever path is taken.
    std::unique_ptr<RecordPtr> message(reinterpret_cast<RecordPtr*>(lParam));
    if (message == nullptr || *message == nullptr)
        return 0;
    const RecordPtr record = *message;

    // A job that has ended sends nothing more that matters: a report still queued for it may
    // neither move the bar of an idle dialog nor count the job as running again.
    if (HasEnded(record))
        return 0;

    // The phase first: a check's first report sets the sector back to 0 after the phase.
    const int phase = record->phase;
    const std::int64_t current = record->currentSector;
    const std::uint64_t total = record->totalSectors;
    const bool known = m_jobRecord.lock() == record;
    if (known && !m_cancelRequested && !record->error)
        SetBarRange(total);
    m_progress->SetPos(ToBar(static_cast<std::uint64_t>(std::max<std::int64_t>(current, 0))));
    if (m_taskbar)
        m_taskbar->SetProgressValue(this, static_cast<ULONGLONG>(current), total);

    if (m_cancelRequested) {
        OnCancelPassedOn(record);
    } else if (record->error) {
        OnJobFailed(record);
    } else if (!known) {
        // The first report of a record is its start report, whatever it carries by the time it
        // is handled; the job's last report always follows it, even when both carry sector 0.
        OnJobStarted(record);
    } else if (record->finished) {
        OnJobCompleted(record);
    } else {
        if (phase != m_shownPhase)
            OnCheckStarted(*record);
        SampleSpeed(*record, current);
    }
    return 0;
}

void CMainDlg::SetBarRange(std::uint64_t total) {
    if (total == m_barTotal)
        return;
    m_barTotal = total;
    m_barShift = 0;
    while ((total >> m_barShift) > static_cast<std::uint64_t>(INT_MAX))
        ++m_barShift;
    m_progress->SetRange32(0, ToBar(total));
}

void CMainDlg::OnCheckStarted(stProgressInfo& record) {
    // The bar runs again from 0 and the speed measures the reading from here on.
    m_shownPhase = record.phase;
    record.lastSampleSector = 0;
    record.lastSampleTime = Services().Now();
    if (m_shownPhase == Brennwick::PhaseCheck) {
        m_speedBeforeCheck = m_speed->text();
        m_speed->setText(kChecking);
    }
}

void CMainDlg::EndCheckDisplay() {
    // "Überprüfe …" says that something is still going on; once the job has ended the label
    // keeps only a speed: the check's, or the transfer's where the check was too short to
    // measure.
    if (m_speed->text().startsWith(kChecking)) {
        const QString speed = m_speed->text().mid(kChecking.size()).trimmed();
        m_speed->setText(speed.isEmpty() ? m_speedBeforeCheck : speed);
    }
    m_shownPhase = Brennwick::PhaseTransfer;
}

void CMainDlg::OnCancelPassedOn(const RecordPtr& record) {
    record->cancel = true;
    EndCheckDisplay();
    m_jobRunning = false;
    m_jobActive = false;
    m_progress->SetRange32(0, 0);
    SetCancelCaption(kClose);
    m_cancelRequested = false;
    // A cancelled job sends nothing more, so nothing else would take the launcher's bar away.
    if (m_taskbar)
        m_taskbar->SetProgressState(this, TBPF_NOPROGRESS);
    MarkEnded(record);
    MarkEnded(m_jobRecord.lock());
    UpdateStartButton(m_start);
}

void CMainDlg::OnJobFailed(const RecordPtr& record) {
    std::string text;
    try {
        std::rethrow_exception(record->error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = kUnknownFailure;
    }
    // The failure ends the job whose start was seen, if any; its own record never finishes.
    MarkEnded(record);
    MarkEnded(m_jobRecord.lock());
    if (m_taskbar)
        m_taskbar->SetProgressState(this, TBPF_NOPROGRESS);
    EndCheckDisplay();
    Services().MessageBox(nullptr, QString::fromLocal8Bit(text), QString(), MB_OK);
    m_jobRunning = false;
    m_jobActive = false;
    SetCancelCaption(kClose);
    UpdateStartButton(m_start);
}

void CMainDlg::OnJobStarted(const RecordPtr& record) {
    m_jobRecord = record;
    if (!m_taskbar)
        m_taskbar = Services().CreateTaskbarList();
    if (m_taskbar)
        m_taskbar->SetProgressState(this, TBPF_INDETERMINATE);
    m_jobRunning = true;
    // Every start report sets the range, even to the total the bar already has.
    m_barTotal = record->totalSectors;
    m_barShift = 0;
    while ((m_barTotal >> m_barShift) > static_cast<std::uint64_t>(INT_MAX))
        ++m_barShift;
    m_progress->SetRange32(0, ToBar(m_barTotal));
    m_progress->SetPos(
        ToBar(static_cast<std::uint64_t>(std::max<std::int64_t>(record->currentSector.load(), 0))));
    m_shownPhase = Brennwick::PhaseTransfer;
    if (record->phase != m_shownPhase)
        OnCheckStarted(*record);
}

void CMainDlg::OnJobCompleted(const RecordPtr& record) {
    record->finished = false;
    // Before the box: it runs a message loop, and reports still queued for this job are stale.
    MarkEnded(record);
    // Full, whichever report moved the bar last: the total is exact once the job has finished.
    SetBarRange(record->totalSectors);
    m_progress->SetPos(m_progress->GetRangeUpper());
    EndCheckDisplay();
    SetCancelCaption(kClose);
    m_jobRunning = false;
    m_jobActive = false;
    UpdateStartButton(m_start);
    Services().FlashWindow(this);
    if (m_taskbar)
        m_taskbar->SetProgressState(this, TBPF_NOPROGRESS);
    Services().MessageBox(this, QStringLiteral("Abgeschlossen!"), AppTitle(), MB_ICONINFORMATION);
}

void CMainDlg::SampleSpeed(stProgressInfo& record, std::int64_t current) {
    using namespace std::chrono;
    const system_clock::time_point now = Services().Now();
    if (now - record.lastSampleTime < seconds(1))
        return;
    const std::int64_t elapsedMs = duration_cast<milliseconds>(now - record.lastSampleTime).count();
    const std::int64_t delta = current - record.lastSampleSector;
    record.lastSampleSector = current;
    const double speed = static_cast<double>(delta) * static_cast<double>(record.sectorSize) *
                         (1000.0 / static_cast<double>(elapsedMs)) * (1.0 / 1024) * (1.0 / 1024);
    const QString text = QString::asprintf("%.1f MB/s", speed);
    m_speed->setText(m_shownPhase == Brennwick::PhaseCheck ? kChecking + QLatin1Char(' ') + text
                                                           : text);
    record.lastSampleTime = now;
}

LRESULT CMainDlg::OnDeviceChange(WPARAM wParam, LPARAM) {
    // What the default processing answers to WM_DEVICECHANGE.
    const LRESULT result = TRUE;
    if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE ||
        wParam == DBT_DEVNODES_CHANGED) {
        RefreshMediumList();
    }
    return result;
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
        OnOK();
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
