// The program's one window (dialog 101): choose "Schreibe Image", "Sichere Medium" or "Bereinige
// Medium", a file and a medium, start the job, watch its progress, cancel it. The Qt view over
// CMainDlgLogic: it lays out and paints the controls, passes every event on to the logic and
// shows what the logic sets.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPoint>
#include <QSize>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/ProgressInfo.h"
#include "ui/BrowseSaveCtrl.h"
#include "ui/DialogUnits.h"
#include "ui/MainDlgLogic.h"
#include "ui/MainDlgView.h"
#include "ui/WindowTypes.h"

class CProgressCtrl;
class IUiServices;
class QButtonGroup;
class QLabel;
class QPainter;
class QPushButton;
class QRadioButton;
class QTreeWidget;

class CMainDlg : public QDialog, private IMainDlgView {
    Q_OBJECT
  public:
    enum {
        ModeWriteImage = CMainDlgLogic::ModeWriteImage,
        ModeBackup = CMainDlgLogic::ModeBackup,
        ModeWipe = CMainDlgLogic::ModeWipe
    };

    // `services` null: the real message boxes, file dialogs, flashing, launcher progress and clock.
    explicit CMainDlg(QWidget* pParent = nullptr, IUiServices* services = nullptr,
                      JobLauncher launcher = LaunchJob);
    ~CMainDlg() override;

    // What the dialog decides, and the state it is in.
    CMainDlgLogic& Logic() { return m_logic; }

    // The control with dialog id `id` (resource.h), or null.
    QWidget* GetDlgItem(int id) const;
    // The handle that PostMessageW reaches this dialog through.
    HWND GetSafeHwnd() const { return m_hWnd; }
    DialogBaseUnits BaseUnits() const { return m_baseUnits; }

    // Runs once, when the dialog is first shown: sets up the controls and hands over to the logic.
    BOOL OnInitDialog();

    // The logic's operations, as the handlers and tests know them.
    void UpdateStartButton(QWidget*) { m_logic.UpdateStartButton(); }
    char GetSelectedDriveLetter() { return m_logic.GetSelectedDriveLetter(); }
    std::string GetSelectedDiskIdentity() const { return m_logic.GetSelectedDiskIdentity(); }
    void OnStartClicked() { m_logic.OnStartClicked(); }
    void OnCancelClicked() { m_logic.OnCancelClicked(); }
    // WM_JOB_PROGRESS: lParam is a heap-allocated std::shared_ptr<stProgressInfo>; the handler
    // deletes it on every path. Returns 0.
    LRESULT OnJobProgress(WPARAM wParam, LPARAM lParam) {
        return m_logic.OnJobProgress(wParam, lParam);
    }
    // WM_DEVICECHANGE: rebuilds the medium list on arrival, completed removal and device-tree
    // change. Returns the default processing's answer.
    LRESULT OnDeviceChange(WPARAM wParam, LPARAM lParam);

    // Sees key events of the dialog and its controls before they are dispatched; true consumes.
    bool PreTranslateMessage(QEvent* event);

    // Painting of the page: white, a grey line under the header, a band along the bottom.
    BOOL OnEraseBkgnd(QPainter& dc);
    void OnPaint(QPainter& dc);
    // The colour a static control is filled with behind its text.
    QColor OnCtlColorStatic(QWidget* control) const;

    // Escape and the close box come here, as the Cancel command.
    void reject() override;

    QIcon m_hIcon;             // icon group 128
    CBrowseSaveCtrl m_browse;  // control 1003

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    static void PostToWindow(void* context, UINT msg, WPARAM wParam, LPARAM lParam);

    void CreateControls();
    QWidget* Place(int id, QWidget* control, const QRect& units);
    void ApplyStaticColors();
    // The rows selected now, ascending.
    std::vector<int> SelectedRows() const;
    IUiServices& Services() const;

    // IMainDlgView: what the logic shows and asks through this window.
    void SetText(int id, const std::string& text) override;
    void Enable(int id, bool enabled) override;
    void Check(int id) override;
    void SetFocus(int id) override;
    bool HasFocus(int id) override;
    void SetProgressRange(int upper) override;
    void SetProgressPos(int pos) override;
    void SetMediumRows(const std::vector<MediumRow>& rows,
                       const std::vector<int>& selected) override;
    void SetMediumSelection(const std::vector<int>& selected) override;
    void SetMediumMultiSelect(bool several) override;
    void SetMediumStates(const std::vector<std::string>& states) override;
    void ShowMessage(BoxOwner owner, const std::string& text, const std::string& title,
                     BoxIcon icon) override;
    bool AskYesNo(const std::string& text, const std::string& title) override;
    int AskChoice(const std::string& text, const std::string& title,
                  const std::vector<std::string>& buttons) override;
    std::optional<std::string> AskOpenFile(const std::string& initialPath,
                                           const std::string& filter,
                                           const std::string& defaultExt) override;
    std::optional<std::string> AskSaveFile(const std::string& filter,
                                           const std::string& defaultExt) override;
    void FlashWindow() override;
    std::unique_ptr<ITaskbarProgress> CreateTaskbar() override;
    void EndDialog() override;
    HWND ProgressWindow() override { return m_hWnd; }
    std::string AppTitle() override;
    bool FileExists(const std::string& path) override;
    std::string ToLocal8Bit(const std::string& text) override;
    std::string FromLocal8Bit(const std::string& text) override;
    std::chrono::system_clock::time_point Now() override;

    IUiServices* m_services;
    HWND m_hWnd = nullptr;
    bool m_initialised = false;
    DialogBaseUnits m_baseUnits;
    std::map<int, QWidget*> m_controls;

    QPushButton* m_cancel = nullptr;
    CProgressCtrl* m_progress = nullptr;
    QLabel* m_speed = nullptr;
    QLabel* m_fileLabel = nullptr;
    QLabel* m_mediumLabel = nullptr;
    QTreeWidget* m_list = nullptr;
    QRadioButton* m_modeWrite = nullptr;
    QRadioButton* m_modeBackup = nullptr;
    QRadioButton* m_modeWipe = nullptr;
    QButtonGroup* m_modeGroup = nullptr;
    QPushButton* m_start = nullptr;
    QLabel* m_sidePicture = nullptr;
    QLabel* m_logo = nullptr;

    // Last, so that it is made once the controls it shows exist.
    CMainDlgLogic m_logic;
};

// The size of the medium list's columns, fitted once: each to the larger of its contents and its
// header, the last one also filling the rest of the list's width.
void AutoSizeColumns(QTreeWidget* list);

// Where the icon of a minimized window is drawn in its client area.
QPoint MinimizedIconPos(QSize client, QSize icon);
