#include "ui/MainDlgLogic.h"

#include "device/BlockMapFile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>

#include "device/DriveList.h"
#include "jobs/JobFailure.h"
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

std::string Replace(std::string text, const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    if (at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

// A size as German writes it: "7,451 GB".
std::string GermanSize(std::uint64_t bytes) {
    std::string text = FormatSize(static_cast<std::int64_t>(bytes));
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// The list's size column for a disk: its size, after the marker for a disk that calls itself
// fixed.
std::string SizeColumn(std::uint64_t bytes, bool fixedDisk) {
    const std::string size = FormatSize(static_cast<std::int64_t>(bytes));
    return fixedDisk ? std::string(DlgText::kFixedDisk) + ", " + size : size;
}

// The warning before the question for a disk that calls itself fixed, with its size rounded so
// that it is taken in at once: "1,82 TB (Samsung Portable SSD T7)".
std::string FixedDiskWarning(const DiskFacts& facts) {
    std::string disk = FormatSizeRounded(static_cast<std::int64_t>(facts.sizeBytes));
    std::replace(disk.begin(), disk.end(), '.', ',');
    if (!VendorAndModel(facts).empty())
        disk += " (" + VendorAndModel(facts) + ")";
    return Replace(DlgText::kFixedDiskWarning, "{disk}", disk);
}

// How much of a medium a stopped job left done, rounded down so that it never claims more:
// tenths below 10 MB ("0,5 MB"), whole MB above.
std::string GermanAmount(std::uint64_t bytes) {
    const std::uint64_t tenths = bytes * 10 / (1024 * 1024);
    if (tenths < 100)
        return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " MB";
    return std::to_string(tenths / 10) + " MB";
}

// Every job the window starts checks its result and is bound to the disk the row was made from.
JobOptions CheckedOn(const std::string& identity) {
    JobOptions options;
    options.verify = true;
    options.diskIdentity = identity;
    return options;
}

}  // namespace

std::string PhaseWords(int phase, int mode, bool withBlockMap) {
    switch (phase) {
        case Brennwick::PhaseProbe:
            return DlgText::kProbing;
        case Brennwick::PhaseCheck:
            return DlgText::kChecking;
        default:
            break;
    }
    switch (mode) {
        case CMainDlgLogic::ModeBackup:
            return DlgText::kBackingUp;
        case CMainDlgLogic::ModeWipe:
            return DlgText::kWiping;
        default:
            return withBlockMap ? DlgText::kWritingBlocks : DlgText::kWriting;
    }
}

std::string SpeedText(double mbPerSecond) {
    // Whatever the process's locale: a German session would write a decimal comma. Whole numbers
    // from 10 on keep the status on one line however fast the medium.
    char number[64];
    const auto result = std::to_chars(number, number + sizeof number, mbPerSecond,
                                      std::chars_format::fixed, mbPerSecond < 9.95 ? 1 : 0);
    return std::string(number, result.ptr) + " " + DlgText::kSpeedUnit;
}

void LaunchJob(const JobRequest& request) {
    switch (request.mode) {
        case CMainDlgLogic::ModeWriteImage:
            StartWriteImage(request.path, request.media, request.options);
            break;
        case CMainDlgLogic::ModeBackup: {
            JobOptions options = request.options;
            options.diskIdentity = request.media.at(0).identity;
            StartBackupDisk(request.media.at(0).letter, request.path, options);
            break;
        }
        case CMainDlgLogic::ModeWipe:
            if (request.quick)
                StartFormatDisk(request.media, request.options);
            else
                StartWipeDisk(request.media, request.options);
            break;
        default:
            break;
    }
}

CMainDlgLogic::CMainDlgLogic(IMainDlgView& view, JobLauncher launcher)
    : m_view(view), m_launcher(std::move(launcher)) {}

CMainDlgLogic::~CMainDlgLogic() = default;

void CMainDlgLogic::OnInitDialog() {
    ShowRows(MakeRows(DlgText::kRowFormat), -1);
    m_startEnabled = false;
    m_view.Enable(IDC_START, false);
    m_view.Check(IDC_MODE_WRITE_IMAGE);
    m_mode = ModeWriteImage;
    SetCancelCaption(DlgText::kClose);
    m_view.SetFocus(IDCANCEL);
}

std::vector<MediumRow> CMainDlgLogic::MakeRows(const char* labelFormat) {
    DriveList drives = GetDriveList();
    std::vector<MediumRow> rows;
    for (const auto& [letter, label] : *drives) {
        MediumRow row;
        row.letter = letter;
        row.name = m_view.FromLocal8Bit(FormatLabel(labelFormat, letter, label));
        DiskFacts facts;
        const bool known = GetDiskFacts(letter, &facts);
        row.size = m_view.FromLocal8Bit(SizeColumn(GetDiskSize(letter), known && facts.fixed));
        // Letters are reused when disks come and go; Start makes sure the row still means the
        // disk it was filled from.
        row.identity = GetDiskIdentity(letter);
        if (known)
            row.toolTip = DiskToolTip(facts);
        // Every row goes in at the top, so the list shows the letters in descending order.
        rows.insert(rows.begin(), std::move(row));
    }
    return rows;
}

void CMainDlgLogic::ShowRows(std::vector<MediumRow> rows, int selected) {
    m_rows = std::move(rows);
    m_selectedRow = selected;
    m_fillingList = true;
    m_view.SetMediumRows(m_rows, selected);
    m_fillingList = false;
}

namespace {

// Two lists that show the same disks the same way; a refresh's line feed does not count.
bool SameRows(const std::vector<MediumRow>& a, const std::vector<MediumRow>& b) {
    const auto shown = [](std::string name) {
        std::erase(name, '\n');
        return name;
    };
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [&](const MediumRow& x, const MediumRow& y) {
            return x.letter == y.letter && x.identity == y.identity && x.size == y.size &&
                   x.toolTip == y.toolTip && shown(x.name) == shown(y.name);
        });
}

}  // namespace

void CMainDlgLogic::RefreshMediumList(bool tellIfGone) {
    std::vector<MediumRow> rows = MakeRows(DlgText::kRefreshedRowFormat);
    // Disks that have no row came or went: rebuilding would only take the person's choice away.
    if (SameRows(rows, m_rows))
        return;
    const std::string chosen = GetSelectedDiskIdentity();
    int selected = -1;
    if (!chosen.empty()) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].identity == chosen)
                selected = static_cast<int>(i);
        }
    }
    ShowRows(std::move(rows), selected);
    if (tellIfGone && !chosen.empty() && selected < 0 && !m_jobRunning && !m_jobActive) {
        SetStatus(DlgText::kMediumGone);
        m_goneNoteShown = true;
    }
    UpdateStartButton();
}

void CMainDlgLogic::SetCancelCaption(const char* caption) {
    m_view.SetText(IDCANCEL, caption);
}

void CMainDlgLogic::DisableStart() {
    // Schließen follows Start in the tab order; a second Space or Enter for Start would close
    // the window there. The list comes before Start and keeps what such a key does harmless.
    if (m_view.HasFocus(IDC_START))
        m_view.SetFocus(IDC_MEDIA_LIST);
    m_startEnabled = false;
    m_view.Enable(IDC_START, false);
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
    if (!enable) {
        DisableStart();
        return;
    }
    m_startEnabled = true;
    m_view.Enable(IDC_START, true);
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
    if (m_fillingList)
        return;
    m_selectedRow = row >= 0 && row < static_cast<int>(m_rows.size()) ? row : -1;
    // A medium chosen anew: the note that the last one went is old news.
    if (m_selectedRow >= 0 && m_goneNoteShown) {
        m_goneNoteShown = false;
        SetStatus(std::string());
    }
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
        m_cancelPassedOn = false;
        m_jobMode = request.mode;
        m_withBlockMap = !request.options.blockMap.empty();
        // Nothing of an earlier job, nor a note about the list, stays beside the new job's bar.
        SetStatus(std::string());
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
    // Start was disabled while the question or the save dialog stood open, and the focus moved
    // off it; a person who said no goes on where they were.
    if (m_startEnabled)
        m_view.SetFocus(IDC_START);
}

bool CMainDlgLogic::StillSameDisk(char letter, const std::string& identity) {
    if (IsSameDisk(letter, identity))
        return true;
    // Another disk has taken the letter (or the disk is gone) since the list was filled: the
    // row no longer says which disk would be written. The box says so; no status needed.
    StopStart(false);
    RefreshMediumList(false);
    m_view.ShowMessage(BoxOwner::Dialog, DlgText::kMediumChanged, DlgText::kTitleFehler,
                       BoxIcon::Error);
    return false;
}

bool CMainDlgLogic::ConfirmJob(char letter, const std::string& question) {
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
    std::string warning;
    if (GetDiskFacts(letter, &facts)) {
        if (!facts.node.empty())
            details.push_back(facts.node);
        if (!VendorAndModel(facts).empty())
            details.push_back(VendorAndModel(facts));
        if (facts.fixed)
            warning = FixedDiskWarning(facts) + "\n\n";
    }
    std::string medium = name;
    if (!details.empty()) {
        medium += " – ";
        for (std::size_t i = 0; i < details.size(); ++i)
            medium += (i == 0 ? "" : ", ") + details[i];
        medium += " –";
    }
    return m_view.AskYesNo(warning + Replace(question, "{medium}", medium), m_view.AppTitle());
}

void CMainDlgLogic::OnStartWriteImage() {
    DisableStart();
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
    // A counterfeit medium is found out before the image goes onto it.
    JobOptions options = CheckedOn(identity);
    options.probe = true;
    // A block map beside the image is used as the command line uses it; the question and the
    // status say so.
    options.blockMap = blockmap::FindBlockMapBeside(path);
    const char* question =
        options.blockMap.empty() ? DlgText::kConfirmWrite : DlgText::kConfirmWriteBlockMap;
    if (!ConfirmJob(letter, Replace(question, "{image}", m_fileText))) {
        StopStart(true);
        return;
    }
    // The question may have stood open while disks came and went.
    if (!StillSameDisk(letter, identity))
        return;
    Launch({ModeWriteImage, {{letter, identity}}, path, options});
}

void CMainDlgLogic::OnStartBackup() {
    DisableStart();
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
    Launch({ModeBackup, {{letter, identity}}, m_view.ToLocal8Bit(*target), CheckedOn(identity)});
}

void CMainDlgLogic::OnStartWipe() {
    DisableStart();
    m_jobActive = true;
    const char letter = GetSelectedDriveLetter();
    if (letter == 0) {
        StopStart(true);
        return;
    }
    const std::string identity = GetSelectedDiskIdentity();
    if (!StillSameDisk(letter, identity))
        return;
    if (!ConfirmJob(letter, DlgText::kConfirmWipe)) {
        StopStart(true);
        return;
    }
    if (!StillSameDisk(letter, identity))
        return;
    Launch({ModeWipe, {{letter, identity}}, std::string(), CheckedOn(identity)});
}

void CMainDlgLogic::OnCancelClicked() {
    // A job that is still setting up (unmounting can take seconds), or that is letting go of
    // its medium after a cancel, is cancelled like a running one: closing now would end the
    // program under it.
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
    RefreshMediumList(true);
    return true;
}

void CMainDlgLogic::SetStatus(const std::string& text) {
    m_goneNoteShown = false;
    m_view.SetText(IDC_SPEED, text);
}

void CMainDlgLogic::ShowPhaseStatus() {
    if (m_cancelPassedOn) {
        SetStatus(DlgText::kCancelling);
        return;
    }
    const std::string words = PhaseWords(m_shownPhase, m_jobMode, m_withBlockMap);
    SetStatus(m_phaseSpeed.empty() ? words : words + " " + m_phaseSpeed);
}

void CMainDlgLogic::MoveBar(const stProgressInfo& record) {
    // Weights by the time each part takes on a typical stick: the probe's few blocks, writing,
    // and reading back at about twice the writing's speed.
    constexpr int kProbe = kBarRange / 20;
    constexpr int kCheck = kBarRange * 3 / 10;
    const int probe = m_withProbe ? kProbe : 0;
    int start = 0;
    int width = 0;
    switch (record.phase) {
        case Brennwick::PhaseProbe:
            width = probe;
            break;
        case Brennwick::PhaseCheck:
            start = kBarRange - kCheck;
            width = kCheck;
            break;
        default:
            start = probe;
            width = kBarRange - kCheck - probe;
            break;
    }
    const std::uint64_t total = record.totalSectors;
    const auto current =
        static_cast<std::uint64_t>(std::max<std::int64_t>(record.currentSector.load(), 0));
    // In floating point: totals reach beyond what a product of two 32-bit values can hold.
    const double done =
        total == 0 ? 0.0 : std::min(1.0, static_cast<double>(current) / static_cast<double>(total));
    // An estimated total that grows, or a check that starts behind the transfer, never takes the
    // bar back.
    m_barPos = std::max(m_barPos, start + static_cast<int>(done * width));
    m_view.SetProgressPos(m_barPos);
    if (m_taskbar)
        m_taskbar->SetValue(static_cast<std::uint64_t>(m_barPos), kBarRange);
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

    if (record->error) {
        OnJobFailed(record);
        return 0;
    }
    if (m_jobRecord.lock() != record) {
        // The first report of a record is its start report, whatever it carries by the time it
        // is handled; the job's last report always follows it, even when both carry sector 0.
        OnJobStarted(record);
        // Except for a job stopped before it could report (every job is, when the program
        // ends): its one report is its last. A last report still queued then finds it ended.
        if (record->cancelled) {
            OnJobCancelled(record);
            return 0;
        }
    } else if (record->cancelled) {
        OnJobCancelled(record);
        return 0;
    } else if (record->finished) {
        OnJobCompleted(record);
        return 0;
    } else {
        OnJobReport(record);
    }
    if (m_cancelRequested)
        PassOnCancel(record);
    return 0;
}

void CMainDlgLogic::OnJobStarted(const RecordPtr& record) {
    m_jobRecord = record;
    if (!m_taskbar)
        m_taskbar = m_view.CreateTaskbar();
    if (m_taskbar)
        m_taskbar->SetState(TaskbarState::Indeterminate);
    m_jobRunning = true;
    // A write whose job probes the medium first gives the probe the bar's first part.
    m_withProbe = record->phase == Brennwick::PhaseProbe;
    m_barPos = 0;
    m_inTransfer = false;
    m_transferTime = std::chrono::milliseconds(0);
    m_view.SetProgressRange(kBarRange);
    // The job has set the clock of its first speed sample: that phase measures from the job's
    // start.
    m_shownPhase = record->phase;
    m_phaseSpeed.clear();
    if (m_shownPhase == Brennwick::PhaseTransfer) {
        m_inTransfer = true;
        m_transferStart = record->lastSampleTime;
        m_transferFirstSector = record->phaseStartSector;
        m_transferLastSector = record->currentSector;
    }
    MoveBar(*record);
    ShowPhaseStatus();
}

void CMainDlgLogic::OnJobReport(const RecordPtr& record) {
    const std::int64_t current = record->currentSector;
    if (record->phase != m_shownPhase)
        OnPhaseStarted(*record);
    else if (m_inTransfer)
        m_transferLastSector = current;
    MoveBar(*record);
    // The probe's transfers are small and scattered: no speed worth showing.
    if (!m_cancelPassedOn && m_shownPhase != Brennwick::PhaseProbe)
        SampleSpeed(*record, current);
}

void CMainDlgLogic::OnPhaseStarted(stProgressInfo& record) {
    // The speed measures the new phase from here on; the bar goes on from where the phase's
    // part of it begins.
    EndTransfer();
    m_shownPhase = record.phase;
    record.lastSampleSector = record.phaseStartSector;
    record.lastSampleTime = m_view.Now();
    m_phaseSpeed.clear();
    if (m_shownPhase == Brennwick::PhaseTransfer) {
        m_inTransfer = true;
        m_transferStart = record.lastSampleTime;
        m_transferFirstSector = record.phaseStartSector;
        m_transferLastSector = record.currentSector;
    }
    ShowPhaseStatus();
}

void CMainDlgLogic::EndTransfer() {
    if (!m_inTransfer)
        return;
    m_inTransfer = false;
    m_transferTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_view.Now() - m_transferStart);
}

std::string CMainDlgLogic::FinalSpeed() const {
    // Under a second nothing was measured; a figure from so little would be noise.
    if (m_transferTime < std::chrono::seconds(1))
        return {};
    const auto record = m_jobRecord.lock();
    const double sectorSize = record != nullptr ? record->sectorSize : 0;
    const double bytes = static_cast<double>(std::max<std::int64_t>(
                             m_transferLastSector - m_transferFirstSector, 0)) *
                         sectorSize;
    return SpeedText(bytes * 1000.0 / static_cast<double>(m_transferTime.count()) / 1024 / 1024);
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
    m_phaseSpeed = SpeedText(speed);
    ShowPhaseStatus();
    record.lastSampleTime = now;
}

void CMainDlgLogic::PassOnCancel(const RecordPtr& record) {
    record->cancel = true;
    m_cancelRequested = false;
    // The job stops before its next chunk, lets go of the medium and then sends its last
    // report; until then a job is still on its way.
    m_cancelPassedOn = true;
    ShowPhaseStatus();
}

void CMainDlgLogic::EndJob(const RecordPtr& record) {
    // Reports still queued for this job are stale from here on, also while a box runs its loop.
    MarkEnded(record);
    MarkEnded(m_jobRecord.lock());
    EndTransfer();
    m_jobRunning = false;
    m_jobActive = false;
    m_cancelRequested = false;
    m_cancelPassedOn = false;
    if (m_taskbar)
        m_taskbar->SetState(TaskbarState::NoProgress);
    SetCancelCaption(DlgText::kClose);
    UpdateStartButton();
}

void CMainDlgLogic::OnJobCancelled(const RecordPtr& record) {
    EndJob(record);
    m_view.SetProgressRange(0);
    SetStatus(DlgText::kCancelledStatus);
    std::string state;
    if (m_jobMode == ModeBackup)
        state = DlgText::kBackupNotSaved;
    else if (!record->mediumChanged)
        state = DlgText::kMediumUnchanged;
    else
        state = Replace(
            m_jobMode == ModeWipe ? DlgText::kMediumPartlyWiped : DlgText::kMediumPartlyImage,
            "{amount}", GermanAmount(record->mediumDoneBytes));
    m_view.ShowMessage(BoxOwner::Dialog, std::string(DlgText::kCancelled) + " " + state,
                       m_view.AppTitle(),
                       record->mediumChanged ? BoxIcon::Warning : BoxIcon::Information);
}

void CMainDlgLogic::OnJobFailed(const RecordPtr& record) {
    std::string text;
    bool counterfeit = false;
    bool notStarted = false;
    try {
        std::rethrow_exception(record->error);
    } catch (const JobNotStarted& failure) {
        text = failure.what();
        notStarted = true;
    } catch (const jobsteps::JobFailure& failure) {
        text = m_view.FromLocal8Bit(failure.what());
        counterfeit = failure.counterfeit();
    } catch (const std::exception& e) {
        text = m_view.FromLocal8Bit(e.what());
    } catch (...) {
        text = DlgText::kUnknownFailure;
    }
    // The sizes the probe found are on the job's own record, which the failure ends.
    const RecordPtr job = m_jobRecord.lock();
    // The failure ends the job whose start was seen, if any; its own record never finishes.
    // The window is idle behind the box: the job is over whatever the person does with it.
    EndJob(record);
    m_view.SetProgressPos(0);
    SetStatus(FinalSpeed());
    if (notStarted) {
        m_view.ShowMessage(BoxOwner::Dialog, text, m_view.AppTitle(), BoxIcon::Warning);
        return;
    }
    if (counterfeit) {
        std::string german = DlgText::kCounterfeitNoSizes;
        if (job != nullptr && job->realBytes > 0 && job->claimedBytes > job->realBytes)
            german = Replace(Replace(DlgText::kCounterfeit, "{real}", GermanSize(job->realBytes)),
                             "{claimed}", GermanSize(job->claimedBytes));
        german += " ";
        german += record->mediumChanged ? Replace(DlgText::kMediumPartlyImage, "{amount}",
                                                  GermanAmount(record->mediumDoneBytes))
                                        : DlgText::kNothingOfTheImageWritten;
        m_view.ShowMessage(BoxOwner::Dialog, german, m_view.AppTitle(), BoxIcon::Warning);
        return;
    }
    std::string state = MediumStateText(*record, m_jobMode == ModeWipe     ? MediumWork::Wipe
                                                 : m_jobMode == ModeBackup ? MediumWork::None
                                                                           : MediumWork::Image);
    if (!state.empty()) {
        state[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(state[0])));
        text += "\n" + state;
    }
    m_view.ShowMessage(BoxOwner::None, text, std::string(), BoxIcon::None);
}

void CMainDlgLogic::OnJobCompleted(const RecordPtr& record) {
    record->finished = false;
    // Full, whichever report moved the bar last: the total is exact once the job has finished.
    m_barPos = kBarRange;
    m_view.SetProgressPos(kBarRange);
    if (m_taskbar)
        m_taskbar->SetValue(kBarRange, kBarRange);
    EndJob(record);
    SetStatus(FinalSpeed());
    m_view.FlashWindow();
    // Never a plain "done" for a check that only compared the cache with itself, nor for one
    // whose reader misread blocks.
    const bool checkedThroughCache =
        record->phase == Brennwick::PhaseCheck && !record->independentCheck;
    std::string text =
        checkedThroughCache ? DlgText::kCompletedCheckNotIndependent : DlgText::kCompleted;
    const std::uint32_t misread = record->misreadBlocks;
    if (misread > 0)
        text += " " + Replace(Replace(DlgText::kMisreadWarning, "{count}", std::to_string(misread)),
                              "{blocks}", misread == 1 ? "Block" : "Blöcke");
    const bool warning = checkedThroughCache || misread > 0;
    m_view.ShowMessage(BoxOwner::Dialog, text, m_view.AppTitle(),
                       warning ? BoxIcon::Warning : BoxIcon::Information);
}
