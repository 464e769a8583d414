// Everything the main dialog decides, without any window toolkit: which controls are usable
// (UpdateStartButton), the three Start commands with their checks and questions, Cancel/Close, the
// medium list's rows, and the handling of a job's progress reports (bar, status, taskbar,
// completion, failure, cancel). It draws and asks through an IMainDlgView; the view forwards every
// click, selection, text change, progress message and device event here and keeps no state of
// its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobs/Jobs.h"
#include "ui/MainDlgView.h"

// What Start hands to a job once every check has passed.
struct JobRequest {
    int mode = 0;  // CMainDlgLogic::ModeWriteImage, ModeBackup or ModeWipe
    // The chosen media, each with the identity of the disk its row was made from: one or more for
    // a write or a wipe, one for a back-up.
    std::vector<ChosenMedium> media;
    std::string path;  // 8-bit; empty for a wipe
    JobOptions options;
    // Wipe mode: only the quick set-up (a new table and file system, seconds), not the full wipe.
    bool quick = false;
};
// The failure of a job that never started because the rights for it were not had: its text is
// the window's own and complete; no medium state follows it.
class JobNotStarted : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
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
        false;  // Cancel pressed while a job runs; passed on by its next report
    // A job has reported its start and has not sent its last report (finished, failed, or
    // cancelled: after a cancel the job still has to let go of the medium).
    bool m_jobRunning = false;
    // From the click on Start until the last report of the job it launched (or until it stops
    // early): keeps Start disabled, so that only one job ever runs, and Schließen from ending the
    // program under it.
    bool m_jobActive = false;
    // The "..." button picks a file to read (write mode) or to create (back-up mode).
    bool m_openMode = true;
    std::unique_ptr<ITaskbarProgress> m_taskbar;  // made at the first start report; may stay empty

  private:
    using RecordPtr = std::shared_ptr<Brennwick::stProgressInfo>;

    // The rows for the disks there are now, each row's text made with `labelFormat`.
    std::vector<MediumRow> MakeRows(const char* labelFormat);
    // Shows `rows`, with `selected` selected, without taking the view's selection notices for the
    // person's.
    void ShowRows(std::vector<MediumRow> rows, int selected);
    // Rebuilds the list, keeping the chosen disk chosen; `tellIfGone`: the status says so when
    // the chosen disk has gone.
    void RefreshMediumList(bool tellIfGone);
    void SetCancelCaption(const char* caption);
    // Start greys out; a key meant for it must not land on Schließen, where the toolkit would
    // move the focus next.
    void DisableStart();
    void Launch(JobRequest request);
    // Ends a Start that stops before launching: no job is on its way any more.
    void StopStart(bool reevaluate);
    // False (after rebuilding the list and telling the user) when `letter` no longer names the
    // disk the row was filled from.
    bool StillSameDisk(char letter, const std::string& identity);
    // Asks before a write or wipe destroys what the selected medium holds; true for Ja.
    bool ConfirmJob(char letter, const std::string& question);
    void OnStartWriteImage();
    void OnStartBackup();
    void OnStartWipe();

    void SetStatus(const std::string& text);
    // The words for the phase shown and, after them, the speed measured in it.
    void ShowPhaseStatus();
    // The bar's position for `record` on the job's whole way: the probe, the transfer and the
    // check each fill a part of it, in that order, and it never moves back while the job runs.
    void MoveBar(const Brennwick::stProgressInfo& record);
    bool HasEnded(const RecordPtr& record);
    void MarkEnded(const RecordPtr& record);
    // What every end of a job shares: idle again, Schließen, Start re-evaluated, no taskbar.
    void EndJob(const RecordPtr& record);
    void OnJobStarted(const RecordPtr& record);
    void OnJobReport(const RecordPtr& record);
    void OnJobCompleted(const RecordPtr& record);
    void OnJobFailed(const RecordPtr& record);
    void OnJobCancelled(const RecordPtr& record);
    void PassOnCancel(const RecordPtr& record);
    void OnPhaseStarted(Brennwick::stProgressInfo& record);
    void SampleSpeed(Brennwick::stProgressInfo& record, std::int64_t current);
    // Closes the transfer's span for its average speed.
    void EndTransfer();
    // The job's speed once it has ended: the transfer's average, or nothing for a transfer too
    // short to measure.
    std::string FinalSpeed() const;

    IMainDlgView& m_view;
    JobLauncher m_launcher;
    std::vector<MediumRow> m_rows;
    int m_selectedRow = -1;
    std::string m_fileText;
    bool m_startEnabled = false;
    bool m_fillingList = false;    // the view's selection notices are its own doing
    bool m_goneNoteShown = false;  // the status says that the chosen medium went

    // The job on its way: its mode, whether it writes only what its block map lists, whether
    // its bar begins with a probe, and whether its cancel has been passed on.
    int m_jobMode = ModeWriteImage;
    bool m_withBlockMap = false;
    bool m_withProbe = false;
    bool m_cancelPassedOn = false;
    int m_barPos = 0;
    // The phase the status shows for the running job, and the speed measured in it, empty until
    // its first sample.
    int m_shownPhase = Brennwick::PhaseTransfer;
    std::string m_phaseSpeed;
    // The transfer's span, for its average speed at the end.
    std::chrono::system_clock::time_point m_transferStart{};
    std::chrono::milliseconds m_transferTime{0};
    std::int64_t m_transferFirstSector = 0;
    std::int64_t m_transferLastSector = 0;
    bool m_inTransfer = false;
    // The record of the job whose start the dialog has seen last, and records of jobs that have
    // ended (completed, failed or cancelled) while messages for them may still be queued.
    std::weak_ptr<Brennwick::stProgressInfo> m_jobRecord;
    std::vector<std::weak_ptr<Brennwick::stProgressInfo>> m_endedRecords;
};

// The bar's range: the whole job, probe, transfer and check together.
constexpr int kBarRange = 1000;

// What the status says while a job of `mode` (CMainDlgLogic::ModeWriteImage ...) is in `phase`,
// before the speed.
std::string PhaseWords(int phase, int mode, bool withBlockMap);
// A speed for the status: one decimal below 10 MB/s, whole numbers above.
std::string SpeedText(double mbPerSecond);
