// Everything the main dialog decides, without any window toolkit: which controls are usable
// (UpdateStartButton), the three Start commands with their checks and questions, Cancel/Close, the
// medium list's rows, and the handling of a job's progress reports (bar, speed label, taskbar,
// completion, failure, cancel). It draws and asks through an IMainDlgView; the view forwards every
// click, selection, text change, progress message and device event here and keeps no state of
// its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/Jobs.h"
#include "ui/MainDlgView.h"

// What Start hands to a job once every check has passed.
struct JobRequest {
    int mode = 0;  // CMainDlgLogic::ModeWriteImage, ModeBackup or ModeWipe
    char letter = 0;
    std::string path;  // 8-bit; empty for a wipe
    JobOptions options;
};
// Starts the job and returns at once; throws when it cannot (the thread cannot be created).
using JobLauncher = std::function<void(const JobRequest&)>;
// The real launchers, on a detached thread reporting through PostProgress.
void LaunchJob(const JobRequest& request);

// The event types of WM_DEVICECHANGE that rebuild the medium list.
constexpr WPARAM kDeviceArrival = 0x8000;
constexpr WPARAM kDeviceRemoveComplete = 0x8004;
constexpr WPARAM kDevNodesChanged = 0x0007;

class CMainDlgLogic {
  public:
    enum { ModeWriteImage = 0, ModeBackup = 1, ModeWipe = 2 };

    explicit CMainDlgLogic(IMainDlgView& view, JobLauncher launcher = LaunchJob);
    ~CMainDlgLogic();
    CMainDlgLogic(const CMainDlgLogic&) = delete;
    CMainDlgLogic& operator=(const CMainDlgLogic&) = delete;

    // Once, when the dialog is first shown: fills the list, write mode, Start disabled, the
    // Cancel button reads "Schließen" and has the focus.
    void OnInitDialog();

    // What the view forwards.
    void OnModeWriteImage();
    void OnModeBackup();
    void OnModeWipe();
    void OnMediumSelectionChanged(int row);  // -1: none
    void OnFileFieldChanged(const std::string& text);
    void OnBrowseClicked();  // the file field's "..." button
    void OnStartClicked();
    // Cancel while a job is on its way; Close (EndDialog) otherwise. Escape and the close box
    // come here too.
    void OnCancelClicked();
    // WM_JOB_PROGRESS: lParam is a heap-allocated std::shared_ptr<stProgressInfo>, deleted here
    // on every path. Returns 0.
    LRESULT OnJobProgress(WPARAM wParam, LPARAM lParam);
    // WM_DEVICECHANGE's event type. True when the list was rebuilt.
    bool OnDeviceChange(WPARAM eventType);

    void UpdateStartButton();
    // 0 when no row is selected (after telling the user) or the row's text is empty.
    char GetSelectedDriveLetter();
    // The identity of the disk that the selected row was filled from; empty without a selection.
    std::string GetSelectedDiskIdentity() const;
    const std::vector<MediumRow>& Rows() const { return m_rows; }
    int SelectedRow() const { return m_selectedRow; }
    const std::string& FileText() const { return m_fileText; }

    // The state the handlers share. Public like a dialog's members, so tests can look at it.
    int m_mode = ModeWriteImage;
    bool m_cancelRequested =
        false;                  // Cancel pressed while a job runs; passed on by its next report
    bool m_jobRunning = false;  // a job has reported its start and has not ended
    // From the click on Start until the last report of the job it launched (or until it stops
    // early): keeps Start disabled, so that only one job ever runs.
    bool m_jobActive = false;
    // The "..." button picks a file to read (write mode) or to create (back-up mode).
    bool m_openMode = true;
    std::unique_ptr<ITaskbarProgress> m_taskbar;  // made at the first start report; may stay empty

  private:
    using RecordPtr = std::shared_ptr<Brennwick::stProgressInfo>;

    void FillMediumList(const char* labelFormat);
    void RefreshMediumList();
    void SetCancelCaption(const char* caption);
    void Launch(JobRequest request);
    // Ends a Start that stops before launching: no job is on its way any more.
    void StopStart(bool reevaluate);
    // False (after rebuilding the list and telling the user) when `letter` no longer names the
    // disk the row was filled from.
    bool StillSameDisk(char letter, const std::string& identity);
    // Asks before a write or wipe destroys what the selected medium holds; true for Ja.
    bool ConfirmOverwrite(char letter);
    void OnStartWriteImage();
    void OnStartBackup();
    void OnStartWipe();

    int ToBar(std::uint64_t sectors) const;
    // The bar's range follows the record's total, which a job may refine while it runs.
    void SetBarRange(std::uint64_t total, bool always = false);
    bool HasEnded(const RecordPtr& record);
    void MarkEnded(const RecordPtr& record);
    void OnJobStarted(const RecordPtr& record);
    void OnJobCompleted(const RecordPtr& record);
    void OnJobFailed(const RecordPtr& record);
    void OnCancelPassedOn(const RecordPtr& record);
    void OnPhaseStarted(Brennwick::stProgressInfo& record);
    void SampleSpeed(Brennwick::stProgressInfo& record, std::int64_t current);
    // The speed label for the phase shown, and once the job has ended.
    void ShowSpeed();
    void EndPhaseDisplay();

    IMainDlgView& m_view;
    JobLauncher m_launcher;
    std::vector<MediumRow> m_rows;
    int m_selectedRow = -1;
    std::string m_fileText;
    bool m_startEnabled = false;

    // The bar shows sectors >> m_barShift, so that totals beyond the int range fit.
    int m_barShift = 0;
    std::uint64_t m_barTotal = 0;
    // The phase the bar and the speed label show for the running job.
    int m_shownPhase = Brennwick::PhaseTransfer;
    bool m_withBlockMap = false;  // the running write skips what its block map leaves out
    // The last speed measured (kept across jobs, as the label is), and the one measured in the
    // phase shown, empty until its first sample.
    std::string m_lastSpeed;
    std::string m_phaseSpeed;
    // The record of the job whose start the dialog has seen last, and records of jobs that have
    // ended (completed, failed or cancelled) while messages for them may still be queued.
    std::weak_ptr<Brennwick::stProgressInfo> m_jobRecord;
    std::vector<std::weak_ptr<Brennwick::stProgressInfo>> m_endedRecords;
};

// What the speed label says in front of the speed while a job is in `phase`; empty where the
// speed stands alone.
std::string PhaseLabel(int phase);
