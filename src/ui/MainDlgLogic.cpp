#include "ui/MainDlgLogic.h"

#include "device/BlockMapFile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <exception>

#include "device/DriveList.h"
#include "platform/platform_ext.h"
#include "text/FormatSize.h"
#include "ui/DialogTexts.h"
#include "ui/resource.h"

using Brennwick::stProgressInfo;

namespace {

std::string FormatLabel(const char* format, char letter, const std::string& label) {
    const int length = std::snprintf(nullptr, 0, format, letter, label.c_str());
    if (length <= 0)
        return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format, letter, label.c_str());
    return text;
}

// Words separated by single blanks, none at either end.
std::string Simplified(const std::string& text) {
    std::string result;
    bool blank = false;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            blank = !result.empty();
            continue;
        }
        if (blank)
            result += ' ';
        blank = false;
        result += c;
    }
    return result;
}

std::string TransportName(const std::string& transport) {
    if (transport == "usb")
        return "USB";
    if (transport == "mmc")
        return "SD/MMC";
    if (transport == "loop")
        return DlgText::kTransportLoop;
    if (transport == "nvme")
        return "NVMe";
    std::string upper = transport;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

std::string VendorAndModel(const DiskFacts& facts) {
    return Simplified(facts.vendor + " " + facts.model);
}

// Everything the system tells about a row's disk, so that two sticks with the same label and
// size can be told apart.
std::string DiskToolTip(const DiskFacts& facts) {
    std::string tip;
    const auto add = [&](const char* name, const std::string& value) {
        if (value.empty())
            return;
        if (!tip.empty())
            tip += '\n';
        tip += std::string(name) + ": " + value;
    };
    add(DlgText::kTipNode, facts.node);
    add(DlgText::kTipVendor, facts.vendor);
    add(DlgText::kTipModel, facts.model);
    add(DlgText::kTipSerial, facts.serial);
    add(DlgText::kTipTransport, TransportName(facts.transport));
    add(DlgText::kTipSize, std::to_string(facts.sizeBytes) + " " + DlgText::kTipBytes);
    if (facts.readOnly)
        tip += std::string(tip.empty() ? "" : "\n") + DlgText::kTipReadOnly;
    return tip;
}

std::string ReplaceFirst(std::string text, const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    if (at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

// "%.1f MB/s" whatever the process's locale: a German session would write a decimal comma.
std::string SpeedText(double mbPerSecond) {
    char number[64];
    const auto result =
        std::to_chars(number, number + sizeof number, mbPerSecond, std::chars_format::fixed, 1);
    return std::string(number, result.ptr) + " " + DlgText::kSpeedUnit;
}

// Every job the window starts checks its result and is bound to the disk the row was made from.
JobOptions CheckedOn(const std::string& identity) {
    JobOptions options;
    options.verify = true;
    options.diskIdentity = identity;
    return options;
}

}  // namespace

std::string PhaseLabel(int phase) {
    switch (phase) {
        case Brennwick::PhaseCheck:
            return DlgText::kChecking;
        case Brennwick::PhaseProbe:
            return DlgText::kProbing;
        default:
            return {};
    }
}

void LaunchJob(const JobRequest& request) {
    switch (request.mode) {
        case CMainDlgLogic::ModeWriteImage:
            StartWriteImage(request.path, request.letter, request.options);
            break;
        case CMainDlgLogic::ModeBackup:
            StartBackupDisk(request.letter, request.path, request.options);
            break;
        case CMainDlgLogic::ModeWipe:
            StartWipeDisk(request.letter, request.options);
            break;
        default:
            break;
    }
}

CMainDlgLogic::CMainDlgLogic(IMainDlgView& view, JobLauncher launcher)
    : m_view(view), m_launcher(std::move(launcher)), m_lastSpeed(DlgText::kSpeedInitial) {}

CMainDlgLogic::~CMainDlgLogic() = default;

void CMainDlgLogic::OnInitDialog() {
    FillMediumList(DlgText::kRowFormat);
    m_startEnabled = false;
    m_view.Enable(IDC_START, false);
    m_view.Check(IDC_MODE_WRITE_IMAGE);
    m_mode = ModeWriteImage;
    SetCancelCaption(DlgText::kClose);
    m_view.SetFocus(IDCANCEL);
}

void CMainDlgLogic::FillMediumList(const char* labelFormat) {
    DriveList drives = GetDriveList();
    std::vector<MediumRow> rows;
    for (const auto& [letter, label] : *drives) {
        MediumRow row;
        row.letter = letter;
        row.name = m_view.FromLocal8Bit(FormatLabel(labelFormat, letter, label));
        row.size = m_view.FromLocal8Bit(FormatSize(static_cast<std::int64_t>(GetDiskSize(letter))));
        // Letters are reused when disks come and go; Start makes sure the row still means the
        // disk it was filled from.
        row.identity = GetDiskIdentity(letter);
        DiskFacts facts;
        if (GetDiskFacts(letter, &facts))
            row.toolTip = DiskToolTip(facts);
        // Every row goes in at the top, so the list shows the letters in descending order.
        rows.insert(rows.begin(), std::move(row));
    }
    m_rows = std::move(rows);
    m_selectedRow = -1;
    m_view.SetMediumRows(m_rows);
}

void CMainDlgLogic::RefreshMediumList() {
    FillMediumList(DlgText::kRefreshedRowFormat);
    UpdateStartButton();
}

void CMainDlgLogic::SetCancelCaption(const char* caption) {
    m_view.SetText(IDCANCEL, caption);
}

void CMainDlgLogic::UpdateStartButton() {
    bool enable = false;
    if (m_jobRunning || m_jobActive)
        enable = false;
    else if (m_selectedRow < 0)
        enable = false;
    else if (m_mode == ModeWipe)
        enable = true;
    else
        enable = !m_fileText.empty();  // as it stands: not trimmed, not looked up
    m_startEnabled = enable;
    m_view.Enable(IDC_START, enable);
}

char CMainDlgLogic::GetSelectedDriveLetter() {
    if (m_selectedRow < 0 || m_selectedRow >= static_cast<int>(m_rows.size())) {
        m_view.ShowMessage(BoxOwner::Dialog, DlgText::kNoMedium, DlgText::kTitleFehler,
                           BoxIcon::Error);
        return 0;
    }
    const std::string text =
        m_view.ToLocal8Bit(m_rows[static_cast<std::size_t>(m_selectedRow)].name);
    return text.empty() ? 0 : text[0];
}

std::string CMainDlgLogic::GetSelectedDiskIdentity() const {
    if (m_selectedRow < 0 || m_selectedRow >= static_cast<int>(m_rows.size()))
        return {};
    return m_rows[static_cast<std::size_t>(m_selectedRow)].identity;
}

void CMainDlgLogic::OnModeWriteImage() {
    m_view.Check(IDC_MODE_WRITE_IMAGE);
    m_view.SetText(IDC_MEDIUM_LABEL, DlgText::kTargetMediumWrite);
    m_view.SetText(IDC_FILE_LABEL, DlgText::kSourceFile);
    m_view.Enable(IDC_FILE_LABEL, true);
    m_view.Enable(IDC_IMAGE_FILE, true);
    m_openMode = true;
    m_mode = ModeWriteImage;
    UpdateStartButton();
}

void CMainDlgLogic::OnModeBackup() {
    m_view.Check(IDC_MODE_BACKUP);
    m_view.SetText(IDC_MEDIUM_LABEL, DlgText::kSourceMedium);
    m_view.SetText(IDC_FILE_LABEL, DlgText::kTargetFile);
    m_view.Enable(IDC_FILE_LABEL, true);
    m_view.Enable(IDC_IMAGE_FILE, true);
    m_openMode = false;
    m_mode = ModeBackup;
    UpdateStartButton();
}

void CMainDlgLogic::OnModeWipe() {
    // The file label keeps its text and the "..." button its mode: both are disabled.
    m_view.Check(IDC_MODE_WIPE);
    m_view.SetText(IDC_MEDIUM_LABEL, DlgText::kTargetMedium);
    m_view.Enable(IDC_FILE_LABEL, false);
    m_view.Enable(IDC_IMAGE_FILE, false);
    m_mode = ModeWipe;
    UpdateStartButton();
}

void CMainDlgLogic::OnMediumSelectionChanged(int row) {
    m_selectedRow = row >= 0 && row < static_cast<int>(m_rows.size()) ? row : -1;
    UpdateStartButton();
}

void CMainDlgLogic::OnFileFieldChanged(const std::string& text) {
    m_fileText = text;
    UpdateStartButton();
}

void CMainDlgLogic::OnBrowseClicked() {
    const std::optional<std::string> path =
        m_openMode ? m_view.AskOpenFile(m_fileText, DlgText::kFileFilter, DlgText::kDefaultExt)
                   : m_view.AskSaveFile(DlgText::kFileFilter, DlgText::kDefaultExt);
    if (!path)
        return;
    m_view.SetText(IDC_IMAGE_FILE, *path);
    OnFileFieldChanged(*path);
}

void CMainDlgLogic::OnStartClicked() {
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

void CMainDlgLogic::Launch(JobRequest request) {
    request.mode = m_mode;
    try {
        SetCancelCaption(DlgText::kCancel);
        // A cancel still pending from an earlier job (pressed while its failure was shown) must
        // not stop this one.
        m_cancelRequested = false;
        g_hProgressWnd = m_view.ProgressWindow();
        m_launcher(request);
    } catch (...) {
        // The thread could not be started. The dialog stays as it is, but with no job on its
        // way Cancel closes it again.
        m_jobActive = false;
    }
}

void CMainDlgLogic::StopStart(bool reevaluate) {
    m_jobActive = false;
    if (!reevaluate)
        return;
    UpdateStartButton();
    // Disabling Start while the question or the save dialog stood open moved the focus on to
    // Schließen; a person who said no goes on where they were.
    if (m_startEnabled)
        m_view.SetFocus(IDC_START);
}

bool CMainDlgLogic::StillSameDisk(char letter, const std::string& identity) {
    if (IsSameDisk(letter, identity))
        return true;
    // Another disk has taken the letter (or the disk is gone) since the list was filled: the
    // row no longer says which disk would be written.
    StopStart(false);
    RefreshMediumList();
    m_view.ShowMessage(BoxOwner::Dialog, DlgText::kMediumChanged, DlgText::kTitleFehler,
                       BoxIcon::Error);
    return false;
}

bool CMainDlgLogic::ConfirmOverwrite(char letter) {
    std::string name;
    std::string size;
    if (m_selectedRow >= 0 && m_selectedRow < static_cast<int>(m_rows.size())) {
        name = m_rows[static_cast<std::size_t>(m_selectedRow)].name;
        size = m_rows[static_cast<std::size_t>(m_selectedRow)].size;
    }
    std::erase(name, '\n');
    if (name.empty())
        name = std::string(1, letter) + ":\\";
    std::vector<std::string> details;
    if (!size.empty())
        details.push_back(size);
    DiskFacts facts;
    if (GetDiskFacts(letter, &facts)) {
        if (!facts.node.empty())
            details.push_back(facts.node);
        if (!VendorAndModel(facts).empty())
            details.push_back(VendorAndModel(facts));
    }
    std::string medium = name;
    if (!details.empty()) {
        medium += " – ";
        for (std::size_t i = 0; i < details.size(); ++i)
            medium += (i == 0 ? "" : ", ") + details[i];
        medium += " –";
    }
    return m_view.AskYesNo(ReplaceFirst(DlgText::kConfirmOverwrite, "%s", medium),
                           m_view.AppTitle());
}

void CMainDlgLogic::OnStartWriteImage() {
    m_startEnabled = false;
    m_view.Enable(IDC_START, false);
    m_jobActive = true;
    const char letter = GetSelectedDriveLetter();
    if (letter == 0) {
        StopStart(true);
        return;
    }
    const std::string identity = GetSelectedDiskIdentity();
    const std::string path = m_view.ToLocal8Bit(m_fileText);
    if (path.empty()) {
        // Start stays disabled until the field, the selection or the mode changes.
        StopStart(false);
        m_view.ShowMessage(BoxOwner::Dialog, DlgText::kNoFile, DlgText::kTitleError,
                           BoxIcon::Error);
        return;
    }
    if (!m_view.FileExists(m_fileText)) {
        StopStart(false);
        m_view.ShowMessage(BoxOwner::Dialog, DlgText::kFileNotFound, DlgText::kTitleError,
                           BoxIcon::Error);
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
    // A counterfeit medium is found out before the image goes onto it.
    JobOptions options = CheckedOn(identity);
    options.probe = true;
    // A block map beside the image is used as the command line uses it; the label says so.
    options.blockMap = blockmap::FindBlockMapBeside(path);
    m_withBlockMap = !options.blockMap.empty();
    Launch({ModeWriteImage, letter, path, options});
}

void CMainDlgLogic::OnStartBackup() {
    m_startEnabled = false;
    m_view.Enable(IDC_START, false);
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
    const std::optional<std::string> target =
        m_view.AskSaveFile(DlgText::kBackupFilter, DlgText::kDefaultExt);
    if (!target) {
        StopStart(true);
        return;
    }
    if (!StillSameDisk(letter, identity))
        return;
    Launch({ModeBackup, letter, m_view.ToLocal8Bit(*target), CheckedOn(identity)});
}

void CMainDlgLogic::OnStartWipe() {
    m_startEnabled = false;
    m_view.Enable(IDC_START, false);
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
    Launch({ModeWipe, letter, std::string(), CheckedOn(identity)});
}

void CMainDlgLogic::OnCancelClicked() {
    // A job that is still setting up (unmounting can take seconds) is cancelled like a running
    // one, with its first report: closing now would end the program under it.
    if (m_jobRunning || m_jobActive) {
        // The job hears of it with its next report.
        m_cancelRequested = true;
        return;
    }
    m_view.EndDialog();
}

bool CMainDlgLogic::OnDeviceChange(WPARAM eventType) {
    if (eventType != kDeviceArrival && eventType != kDeviceRemoveComplete &&
        eventType != kDevNodesChanged)
        return false;
    RefreshMediumList();
    return true;
}

int CMainDlgLogic::ToBar(std::uint64_t sectors) const {
    return static_cast<int>(std::min<std::uint64_t>(sectors >> m_barShift, INT_MAX));
}

void CMainDlgLogic::SetBarRange(std::uint64_t total, bool always) {
    if (total == m_barTotal && !always)
        return;
    m_barTotal = total;
    m_barShift = 0;
    while ((total >> m_barShift) > static_cast<std::uint64_t>(INT_MAX))
        ++m_barShift;
    m_view.SetProgressRange(ToBar(total));
}

bool CMainDlgLogic::HasEnded(const RecordPtr& record) {
    std::erase_if(m_endedRecords, [](const auto& ended) { return ended.expired(); });
    return std::any_of(m_endedRecords.begin(), m_endedRecords.end(),
                       [&](const auto& ended) { return ended.lock() == record; });
}

void CMainDlgLogic::MarkEnded(const RecordPtr& record) {
    if (record != nullptr && !HasEnded(record))
        m_endedRecords.push_back(record);
}

LRESULT CMainDlgLogic::OnJobProgress(WPARAM, LPARAM lParam) {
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
    m_view.SetProgressPos(ToBar(static_cast<std::uint64_t>(std::max<std::int64_t>(current, 0))));
    if (m_taskbar)
        m_taskbar->SetValue(static_cast<std::uint64_t>(current), total);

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
            OnPhaseStarted(*record);
        SampleSpeed(*record, current);
    }
    return 0;
}

void CMainDlgLogic::OnJobStarted(const RecordPtr& record) {
    m_jobRecord = record;
    if (!m_taskbar)
        m_taskbar = m_view.CreateTaskbar();
    if (m_taskbar)
        m_taskbar->SetState(TaskbarState::Indeterminate);
    m_jobRunning = true;
    // Every start report sets the range, even to the total the bar already has.
    SetBarRange(record->totalSectors, true);
    m_view.SetProgressPos(
        ToBar(static_cast<std::uint64_t>(std::max<std::int64_t>(record->currentSector.load(), 0))));
    m_shownPhase = Brennwick::PhaseTransfer;
    if (record->phase != m_shownPhase)
        OnPhaseStarted(*record);
}

void CMainDlgLogic::OnPhaseStarted(stProgressInfo& record) {
    // The bar runs again from where the phase begins (a check that trailed the transfer begins
    // where it had got to) and the speed measures the new phase from here on.
    const bool labelled = !PhaseLabel(m_shownPhase).empty();
    m_shownPhase = record.phase;
    record.lastSampleSector = record.phaseStartSector;
    record.lastSampleTime = m_view.Now();
    m_phaseSpeed.clear();
    if (labelled || !PhaseLabel(m_shownPhase).empty())
        ShowSpeed();
}

void CMainDlgLogic::ShowSpeed() {
    std::string label = PhaseLabel(m_shownPhase);
    if (label.empty() && m_withBlockMap && m_shownPhase == Brennwick::PhaseTransfer)
        label = DlgText::kWithBlockMap;
    if (label.empty())
        m_view.SetText(IDC_SPEED, m_lastSpeed);
    else
        m_view.SetText(IDC_SPEED, m_phaseSpeed.empty() ? label : label + " " + m_phaseSpeed);
}

void CMainDlgLogic::EndPhaseDisplay() {
    // A phase's words say that something is still going on; once the job has ended the label
    // keeps only a speed: the last one measured, the transfer's where the check was too short
    // to measure.
    const bool labelled = !PhaseLabel(m_shownPhase).empty() || m_withBlockMap;
    m_shownPhase = Brennwick::PhaseTransfer;
    m_withBlockMap = false;
    if (labelled)
        ShowSpeed();
}

void CMainDlgLogic::SampleSpeed(stProgressInfo& record, std::int64_t current) {
    using namespace std::chrono;
    const system_clock::time_point now = m_view.Now();
    if (now - record.lastSampleTime < seconds(1))
        return;
    const std::int64_t elapsedMs = duration_cast<milliseconds>(now - record.lastSampleTime).count();
    const std::int64_t delta = current - record.lastSampleSector;
    record.lastSampleSector = current;
    const double speed = static_cast<double>(delta) * static_cast<double>(record.sectorSize) *
                         (1000.0 / static_cast<double>(elapsedMs)) * (1.0 / 1024) * (1.0 / 1024);
    m_lastSpeed = SpeedText(speed);
    m_phaseSpeed = m_lastSpeed;
    ShowSpeed();
    record.lastSampleTime = now;
}

void CMainDlgLogic::OnCancelPassedOn(const RecordPtr& record) {
    record->cancel = true;
    EndPhaseDisplay();
    m_jobRunning = false;
    m_jobActive = false;
    m_view.SetProgressRange(0);
    m_barTotal = 0;
    m_barShift = 0;
    SetCancelCaption(DlgText::kClose);
    m_cancelRequested = false;
    // A cancelled job sends nothing more, so nothing else would take the taskbar's bar away.
    if (m_taskbar)
        m_taskbar->SetState(TaskbarState::NoProgress);
    MarkEnded(record);
    MarkEnded(m_jobRecord.lock());
    UpdateStartButton();
}

void CMainDlgLogic::OnJobFailed(const RecordPtr& record) {
    std::string text;
    try {
        std::rethrow_exception(record->error);
    } catch (const std::exception& e) {
        text = m_view.FromLocal8Bit(e.what());
    } catch (...) {
        text = DlgText::kUnknownFailure;
    }
    // The failure ends the job whose start was seen, if any; its own record never finishes.
    MarkEnded(record);
    MarkEnded(m_jobRecord.lock());
    if (m_taskbar)
        m_taskbar->SetState(TaskbarState::NoProgress);
    EndPhaseDisplay();
    m_view.ShowMessage(BoxOwner::None, text, std::string(), BoxIcon::None);
    m_jobRunning = false;
    m_jobActive = false;
    SetCancelCaption(DlgText::kClose);
    UpdateStartButton();
}

void CMainDlgLogic::OnJobCompleted(const RecordPtr& record) {
    record->finished = false;
    // Before the box: it runs a message loop, and reports still queued for this job are stale.
    MarkEnded(record);
    // Full, whichever report moved the bar last: the total is exact once the job has finished.
    SetBarRange(record->totalSectors);
    m_view.SetProgressPos(ToBar(m_barTotal));
    EndPhaseDisplay();
    SetCancelCaption(DlgText::kClose);
    m_jobRunning = false;
    m_jobActive = false;
    UpdateStartButton();
    m_view.FlashWindow();
    if (m_taskbar)
        m_taskbar->SetState(TaskbarState::NoProgress);
    // Never a plain "done" for a check that only compared the cache with itself.
    const bool checkedThroughCache =
        record->phase == Brennwick::PhaseCheck && !record->independentCheck;
    m_view.ShowMessage(
        BoxOwner::Dialog,
        checkedThroughCache ? DlgText::kCompletedCheckNotIndependent : DlgText::kCompleted,
        m_view.AppTitle(), checkedThroughCache ? BoxIcon::Warning : BoxIcon::Information);
}
