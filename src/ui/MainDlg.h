// The program's one window (dialog 101): choose "Schreibe Image", "Sichere Medium" or "Bereinige
// Medium", a file and a medium, start the job, watch its progress, cancel it.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPoint>
#include <QSize>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jobs/ProgressInfo.h"
#include "ui/BrowseSaveCtrl.h"
#include "ui/DialogUnits.h"
#include "ui/WindowTypes.h"

class CProgressCtrl;
class IUiServices;
class QButtonGroup;
class QLabel;
class QPainter;
class QPushButton;
class QRadioButton;
class QTreeWidget;

class CMainDlg : public QDialog {
    Q_OBJECT
  public:
    enum { ModeWriteImage = 0, ModeBackup = 1, ModeWipe = 2 };

    // `services` null: the real message boxes, file dialogs, flashing, launcher progress and clock.
    explicit CMainDlg(QWidget* pParent = nullptr, IUiServices* services = nullptr);
    ~CMainDlg() override;

    // The control with dialog id `id` (resource.h), or null.
    QWidget* GetDlgItem(int id) const;
    // The handle that PostMessageW reaches this dialog through.
    HWND GetSafeHwnd() const { return m_hWnd; }
    DialogBaseUnits BaseUnits() const { return m_baseUnits; }

    // Runs once, when the dialog is first shown: fills the list and puts the controls in their
    // starting state.
    BOOL OnInitDialog();
    void FillMediumList(const char* labelFormat);

    void UpdateStartButton(QWidget* button);
    // 0 when no row is selected (after telling the user) or the row's text is empty.
    char GetSelectedDriveLetter();
    // The identity of the disk that the selected row was filled from; empty without a selection.
    std::string GetSelectedDiskIdentity() const;

    void OnStartClicked();
    void OnStartWriteImage();
    void OnStartBackup();
    void OnStartWipe();
    void OnCancelClicked();
    // Enter: the dialog's default command does nothing.
    void OnOK() {}
    void OnMediumSelectionChanged();
    void OnFileFieldChanged();
    void OnModeWriteImage();
    void OnModeBackup();
    void OnModeWipe();

    // WM_JOB_PROGRESS: lParam is a heap-allocated std::shared_ptr<stProgressInfo>; this handler
    // deletes it on every path. Returns 0.
    LRESULT OnJobProgress(WPARAM wParam, LPARAM lParam);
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

    // The members the handlers share. Public like a dialog's data-exchange members, so tests can
    // look at the state the dialog is in.
    bool m_cancelRequested =
        false;                  // Cancel pressed while a job runs; passed on by the next report
    QIcon m_hIcon;              // icon group 128
    CBrowseSaveCtrl m_browse;   // control 1003
    bool m_jobRunning = false;  // a job has reported its start and has not ended
    // From the click on Start until the last report of the job it launched (or until it stops
    // early): keeps Start disabled, so that only one job ever runs.
    bool m_jobActive = false;
    std::unique_ptr<ITaskbarList3> m_taskbar;  // made at the first start report; may stay empty
    int m_mode = ModeWriteImage;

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
    int SelectedRow() const;
    IUiServices& Services() const;
    // Sets the Cancel/Close button's caption.
    void SetCancelCaption(const QString& caption);
    // Steps every Start takes once its checks have passed.
    void Launch(const std::function<void()>& launch);
    // Ends a Start that stops before launching: no job is on its way any more.
    void StopStart(bool reevaluate);
    // False (after rebuilding the list and telling the user) when `letter` no longer names the
    // disk the row was filled from.
    bool StillSameDisk(char letter, const std::string& identity);
    // Asks before a write or wipe destroys what the selected medium holds; true for Ja.
    bool ConfirmOverwrite(char letter);
    void RefreshMediumList();

    // Sector counts onto the bar, whose range is an int.
    int ToBar(std::uint64_t sectors) const;
    bool HasEnded(const std::shared_ptr<Brennwick::stProgressInfo>& record);
    void MarkEnded(const std::shared_ptr<Brennwick::stProgressInfo>& record);
    void OnJobStarted(const std::shared_ptr<Brennwick::stProgressInfo>& record);
    void OnJobCompleted(const std::shared_ptr<Brennwick::stProgressInfo>& record);
    void OnJobFailed(const std::shared_ptr<Brennwick::stProgressInfo>& record);
    void OnCancelPassedOn(const std::shared_ptr<Brennwick::stProgressInfo>& record);
    void OnCheckStarted(Brennwick::stProgressInfo& record);
    void EndCheckDisplay();
    // The bar's range follows the record's total, which a job may refine while it runs.
    void SetBarRange(std::uint64_t total);
    void SampleSpeed(Brennwick::stProgressInfo& record, std::int64_t current);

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

    // The bar shows sectors >> m_barShift, so that totals beyond the int range fit.
    int m_barShift = 0;
    std::uint64_t m_barTotal = 0;
    // The phase the bar and the speed label show for the running job.
    int m_shownPhase = Brennwick::PhaseTransfer;
    QString m_speedBeforeCheck;
    // The record of the job whose start the dialog has seen last, and records of jobs that have
    // ended (completed, failed or cancelled) while messages for them may still be queued.
    std::weak_ptr<Brennwick::stProgressInfo> m_jobRecord;
    std::vector<std::weak_ptr<Brennwick::stProgressInfo>> m_endedRecords;
};

// The size of the medium list's columns, fitted once: each to the larger of its contents and its
// header, the last one also filling the rest of the list's width.
void AutoSizeColumns(QTreeWidget* list);

// Where the icon of a minimized window is drawn in its client area.
QPoint MinimizedIconPos(QSize client, QSize icon);
