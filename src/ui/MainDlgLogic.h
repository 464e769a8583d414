// Everything the main dialog decides, without any window toolkit: which controls are usable
// (UpdateStartButton), the three Start commands with their checks and questions, Cancel/Close, the
// medium list's rows and which of them are chosen (several for a write or a wipe, one for a
// back-up), and the handling of a job's progress reports (bar, status, taskbar, each chosen row's
// state, completion, failure, cancel). It draws and asks through an IMainDlgView; the view forwards
// every click, selection, text change, progress message and device event here and keeps no state of
// its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
    // The rows chosen now, in any order; the view sends all of them after every change.
    void OnMediumSelectionChanged(const std::vector<int>& rows);
    void OnMediumSelectionChanged(int row);  // one row, or -1: none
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
    // 0 when no row is selected (after telling the user) or the row's text is empty. With several
    // rows chosen: the first.
    char GetSelectedDriveLetter();
    // The identity of the disk that the (first) selected row was filled from; empty without a
    // selection.
    std::string GetSelectedDiskIdentity() const;
    const std::vector<MediumRow>& Rows() const { return m_rows; }
    // The first chosen row, or -1; and all of them, ascending.
    int SelectedRow() const { return m_selectedRows.empty() ? -1 : m_selectedRows.front(); }
    const std::vector<int>& SelectedRows() const { return m_selectedRows; }
    // The write speed in MB/s that a job of this session measured on the disk with `identity`
    // (GetDiskIdentity), 0 when none did; and the read speed its check or a back-up measured.
    double MeasuredWriteSpeed(const std::string& identity) const;
    double MeasuredReadSpeed(const std::string& identity) const;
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

    // One medium of the job on its way, as the window follows it: its record, the part of the bar
    // it has reached, the phase and speed the status would show for it, and how it ended.
    struct MediumTrack {
        enum class State { Waiting, Running, Passed, Failed, Cancelled };
        char letter = 0;
        std::string identity;
        std::string name;  // its row's text when the job started, for the end box
        State state = State::Waiting;
        // Its first report's record (expired until then): the job's, which it frees when done.
        std::weak_ptr<Brennwick::stProgressInfo> record;
        bool withProbe = false;
        int formatStart = 0;  // where the bar stood when its set-up began
        int barPos = 0;
        int shownPhase = Brennwick::PhaseTransfer;
        std::string phaseSpeed;
        // The phase being measured for its average speed (the transfer or the check): its span.
        bool inSpan = false;
        int spanPhase = Brennwick::PhaseTransfer;
        std::chrono::system_clock::time_point spanStart{};
        std::int64_t spanFirstSector = 0;
        std::int64_t spanLastSector = 0;
        std::uint32_t sectorSize = 0;  // its record's, as last reported
        // The transfer's span once it has closed, for its average speed at the end.
        std::chrono::milliseconds transferTime{0};
        std::int64_t transferSectors = 0;
        std::string result;  // its line in the end box, once it has ended
        bool warning = false;
    };
    struct MeasuredSpeeds {
        double write = 0;  // MB/s
        double read = 0;
    };

    // The rows for the disks there are now, each row's text made with `labelFormat`.
    std::vector<MediumRow> MakeRows(const char* labelFormat);
    // Shows `rows`, with `selected` selected, without taking the view's selection notices for the
    // person's.
    void ShowRows(std::vector<MediumRow> rows, std::vector<int> selected);
    // Chooses exactly `selected` in the view, without taking its notices for the person's.
    void ShowSelection(std::vector<int> selected);
    // Rebuilds the list, keeping the chosen disks chosen; `tellIfGone`: the status says so when
    // a chosen disk has gone.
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
    bool StillSameDisks(const std::vector<ChosenMedium>& media);
    // The chosen rows' media (letter and identity), in the list's order; empty (after telling the
    // user) when none is chosen.
    std::vector<ChosenMedium> ChosenMedia();
    // The medium of `row` as the questions name it: "E:\ (STICK) – 64.00 MB, /dev/sdb, SanDisk
    // Cruzer –"; `warning` gets the warning for a disk that calls itself fixed, if it is one.
    std::string MediumForQuestion(char letter, std::string* warning);
    // Before a write: the question naming the image and every medium once; true for Ja.
    bool ConfirmWrite(const std::vector<ChosenMedium>& media, bool blockMap);
    // Before a wipe: the full wipe, the quick set-up or nothing (Vollständig, Schnell, Nein).
    enum class WipeAnswer { Full, Quick, No };
    WipeAnswer ConfirmWipe(const std::vector<ChosenMedium>& media);
    // " Bei der … gemessenen Schreibgeschwindigkeit … dauert das etwa …", or empty when a medium
    // has no measured speed.
    std::string WipeDuration(const std::vector<ChosenMedium>& media);
    void OnStartWriteImage();
    void OnStartBackup();
    void OnStartWipe();

    void SetStatus(const std::string& text);
    // The words for the phase `medium` is in and, after them, the speed measured in it.
    void ShowPhaseStatus(const MediumTrack& medium);
    // `medium`'s part of the bar for `record` on the job's whole way: the probe, the transfer and
    // the check each fill a part of it, in that order, and it never moves back while the job
    // runs; a set-up fills what is left.
    void MoveTrack(MediumTrack& medium, const Brennwick::stProgressInfo& record);
    // Shows the bar at `pos` (and the taskbar with it).
    void ShowBar(int pos);
    bool HasEnded(const RecordPtr& record);
    void MarkEnded(const RecordPtr& record);
    // The job's one medium (made when the job reports without having been launched from here).
    MediumTrack& OnlyMedium();
    // What every end of a job shares: idle again, Schließen, Start re-evaluated, no taskbar.
    void EndJob(const RecordPtr& record);
    void StartTrack(MediumTrack& medium, const RecordPtr& record);
    void OnJobStarted(const RecordPtr& record);
    void OnJobReport(const RecordPtr& record);
    void OnJobCompleted(const RecordPtr& record);
    void OnJobFailed(const RecordPtr& record);
    void OnJobCancelled(const RecordPtr& record);
    void PassOnCancel();
    void OnPhaseStarted(MediumTrack& medium, Brennwick::stProgressInfo& record);
    // True when it took a sample (at most one a second).
    bool SampleSpeed(MediumTrack& medium, Brennwick::stProgressInfo& record, std::int64_t current);
    // Closes the span of the phase measured, and keeps its average speed for the medium.
    void EndSpan(MediumTrack& medium);
    // A medium's speed once the job has ended: the transfer's average, or nothing for a
    // transfer too short to measure.
    std::string FinalSpeed(const MediumTrack& medium) const;
    // The same in MB/s; negative when too short to measure.
    static double TransferSpeed(const MediumTrack& medium);
    // The words a failure record carries (German for a counterfeit medium), and whether the
    // medium was found counterfeit.
    std::string FailureText(const RecordPtr& record, bool* counterfeit,
                            bool* notStarted = nullptr);

    // A job with several media: each report goes to its medium; the bar, the status and the rows
    // follow the slowest, and one box tells every medium's end once the last has ended.
    void OnManyProgress(const RecordPtr& record);
    MediumTrack* TrackOf(char letter);
    void EndTrack(MediumTrack& medium, MediumTrack::State state, const RecordPtr& record);
    void ShowMany();
    void ShowRowStates();
    void OnManyEnded();

    IMainDlgView& m_view;
    JobLauncher m_launcher;
    std::vector<MediumRow> m_rows;
    std::vector<int> m_selectedRows;
    std::string m_fileText;
    bool m_startEnabled = false;
    bool m_fillingList = false;    // the view's selection notices are its own doing
    bool m_goneNoteShown = false;  // the status says that the chosen medium went
    bool m_multiSelect = true;     // as the view was told last

    // The job on its way: its mode, whether it writes only what its block map lists, whether
    // its cancel has been passed on, and its media.
    int m_jobMode = ModeWriteImage;
    bool m_withBlockMap = false;
    bool m_quick = false;
    bool m_cancelPassedOn = false;
    int m_barPos = 0;
    std::vector<MediumTrack> m_media;
    // The state column as shown last (empty: none).
    std::vector<std::string> m_rowStates;
    // The record of the job whose start the dialog has seen last, and records of jobs that have
    // ended (completed, failed or cancelled) while messages for them may still be queued.
    std::weak_ptr<Brennwick::stProgressInfo> m_jobRecord;
    std::vector<std::weak_ptr<Brennwick::stProgressInfo>> m_endedRecords;
    // What jobs of this session measured on each disk, by identity.
    std::map<std::string, MeasuredSpeeds> m_measured;
};

// The bar's range: the whole job, probe, transfer and check together.
constexpr int kBarRange = 1000;

// What the status says while a job of `mode` (CMainDlgLogic::ModeWriteImage ...) is in `phase`,
// before the speed.
std::string PhaseWords(int phase, int mode, bool withBlockMap);
// A speed for the status: one decimal below 10 MB/s, whole numbers above.
std::string SpeedText(double mbPerSecond);
// A duration as the wipe's question gives it: "weniger als eine Minute", "4 Minuten",
// "2 Stunden 10 Minuten".
std::string DurationText(double seconds);
