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
        case Brennwick::PhaseFormat:
            return DlgText::kSettingUp;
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

std::string DurationText(double seconds) {
    if (seconds < 60)
        return "weniger als eine Minute";
    const auto minutes = static_cast<long long>(seconds / 60 + 0.999);
    if (minutes < 100)
        return std::to_string(minutes) + (minutes == 1 ? " Minute" : " Minuten");
    // Hours: to ten minutes, more would claim a precision that a speed measured once lacks.
    const long long tens = (minutes + 9) / 10;
    const long long hours = tens / 6;
    const long long rest = tens % 6 * 10;
    std::string text = std::to_string(hours) + (hours == 1 ? " Stunde" : " Stunden");
    if (rest > 0)
        text += " " + std::to_string(rest) + " Minuten";
    return text;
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
    ShowRows(MakeRows(DlgText::kRowFormat), {});
    m_multiSelect = true;
    m_view.SetMediumMultiSelect(true);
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

void CMainDlgLogic::ShowRows(std::vector<MediumRow> rows, std::vector<int> selected) {
    m_rows = std::move(rows);
    m_selectedRows = std::move(selected);
    m_fillingList = true;
    m_view.SetMediumRows(m_rows, m_selectedRows);
    m_fillingList = false;
    // New rows have no state yet: the chosen media's states go with their disks.
    if (!m_rowStates.empty()) {
        m_rowStates.clear();
        ShowRowStates();
    }
}

void CMainDlgLogic::ShowSelection(std::vector<int> selected) {
    m_selectedRows = std::move(selected);
    m_fillingList = true;
    m_view.SetMediumSelection(m_selectedRows);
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
    std::vector<std::string> chosen;
    for (int row : m_selectedRows) {
        if (!m_rows[static_cast<std::size_t>(row)].identity.empty())
            chosen.push_back(m_rows[static_cast<std::size_t>(row)].identity);
    }
    std::vector<int> selected;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (std::find(chosen.begin(), chosen.end(), rows[i].identity) != chosen.end())
            selected.push_back(static_cast<int>(i));
    }
    const bool gone = selected.size() < chosen.size();
    ShowRows(std::move(rows), std::move(selected));
    if (tellIfGone && gone && !m_jobRunning && !m_jobActive) {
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
    else if (m_selectedRows.empty())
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
    const int row = SelectedRow();
    if (row < 0 || row >= static_cast<int>(m_rows.size())) {
        m_view.ShowMessage(BoxOwner::Dialog, DlgText::kNoMedium, DlgText::kTitleFehler,
                           BoxIcon::Error);
        return 0;
    }
    const std::string text = m_view.ToLocal8Bit(m_rows[static_cast<std::size_t>(row)].name);
    return text.empty() ? 0 : text[0];
}

std::string CMainDlgLogic::GetSelectedDiskIdentity() const {
    const int row = SelectedRow();
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return {};
    return m_rows[static_cast<std::size_t>(row)].identity;
}

std::vector<ChosenMedium> CMainDlgLogic::ChosenMedia() {
    if (GetSelectedDriveLetter() == 0)
        return {};
    std::vector<ChosenMedium> media;
    for (int row : m_selectedRows) {
        const std::string text = m_view.ToLocal8Bit(m_rows[static_cast<std::size_t>(row)].name);
        if (text.empty())
            return {};
        media.push_back({text[0], m_rows[static_cast<std::size_t>(row)].identity});
    }
    return media;
}

double CMainDlgLogic::MeasuredWriteSpeed(const std::string& identity) const {
    const auto it = m_measured.find(identity);
    return it == m_measured.end() ? 0 : it->second.write;
}

double CMainDlgLogic::MeasuredReadSpeed(const std::string& identity) const {
    const auto it = m_measured.find(identity);
    return it == m_measured.end() ? 0 : it->second.read;
}

void CMainDlgLogic::OnModeWriteImage() {
    m_view.Check(IDC_MODE_WRITE_IMAGE);
    if (!m_multiSelect) {
        m_multiSelect = true;
        m_view.SetMediumMultiSelect(true);
    }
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
    // A back-up reads one medium: of several chosen, the first stays.
    if (m_multiSelect) {
        m_multiSelect = false;
        m_view.SetMediumMultiSelect(false);
    }
    if (m_selectedRows.size() > 1)
        ShowSelection({m_selectedRows.front()});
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
    if (!m_multiSelect) {
        m_multiSelect = true;
        m_view.SetMediumMultiSelect(true);
    }
    m_view.SetText(IDC_MEDIUM_LABEL, DlgText::kTargetMedium);
    m_view.Enable(IDC_FILE_LABEL, false);
    m_view.Enable(IDC_IMAGE_FILE, false);
    m_mode = ModeWipe;
    UpdateStartButton();
}

void CMainDlgLogic::OnMediumSelectionChanged(int row) {
    OnMediumSelectionChanged(row < 0 ? std::vector<int>{} : std::vector<int>{row});
}

void CMainDlgLogic::OnMediumSelectionChanged(const std::vector<int>& rows) {
    if (m_fillingList)
        return;
    std::vector<int> chosen;
    for (int row : rows) {
        if (row >= 0 && row < static_cast<int>(m_rows.size()))
            chosen.push_back(row);
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    if (!m_multiSelect && chosen.size() > 1)
        chosen.erase(chosen.begin() + 1, chosen.end());  // not resize: GCC 12 -O3 warns falsely
    m_selectedRows = std::move(chosen);
    // A medium chosen anew: the note that the last one went is old news, and so are the states
    // the last job left beside its rows.
    if (!m_selectedRows.empty() && m_goneNoteShown) {
        m_goneNoteShown = false;
        SetStatus(std::string());
    }
    if (!m_rowStates.empty() && !m_jobRunning && !m_jobActive) {
        m_rowStates.clear();
        m_view.SetMediumStates({});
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
        m_quick = request.mode == ModeWipe && request.quick;
        m_media.clear();
        for (const ChosenMedium& medium : request.media) {
            MediumTrack track;
            track.letter = medium.letter;
            track.identity = medium.identity;
            for (const MediumRow& row : m_rows) {
                if (row.letter == medium.letter)
                    track.name = row.name;
            }
            std::erase(track.name, '\n');
            if (track.name.empty())
                track.name = std::string(1, medium.letter) + ":\\";
            m_media.push_back(std::move(track));
        }
        // Nothing of an earlier job, nor a note about the list, stays beside the new job's bar;
        // with several media each chosen row shows its own state from here on.
        SetStatus(std::string());
        if (m_media.size() > 1)
            ShowRowStates();
        else if (!m_rowStates.empty()) {
            m_rowStates.clear();
            m_view.SetMediumStates({});
        }
        g_hProgressWnd = m_view.ProgressWindow();
        m_launcher(request);
    } catch (...) {
        // The thread could not be started. The dialog stays as it is, but with no job on its
        // way Cancel closes it again.
        m_jobActive = false;
        m_media.clear();
        if (!m_rowStates.empty()) {
            m_rowStates.clear();
            m_view.SetMediumStates({});
        }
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

bool CMainDlgLogic::StillSameDisks(const std::vector<ChosenMedium>& media) {
    for (const ChosenMedium& medium : media) {
        if (!StillSameDisk(medium.letter, medium.identity))
            return false;
    }
    return true;
}

std::string CMainDlgLogic::MediumForQuestion(char letter, std::string* warning) {
    std::string name;
    std::string size;
    for (const MediumRow& row : m_rows) {
        if (row.letter == letter) {
            name = row.name;
            size = row.size;
        }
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
        if (facts.fixed)
            *warning += FixedDiskWarning(facts) + "\n\n";
    }
    std::string medium = name;
    if (!details.empty()) {
        medium += " – ";
        for (std::size_t i = 0; i < details.size(); ++i)
            medium += (i == 0 ? "" : ", ") + details[i];
        medium += " –";
    }
    return medium;
}

namespace {

// The question's text for one medium (`single`, its {medium} filled in) or several (`many`, with
// {count} and one line per medium for {media}).
std::string NameMedia(const char* single, const char* many, const std::vector<std::string>& names) {
    if (names.size() == 1)
        return Replace(single, "{medium}", names[0]);
    std::string lines;
    for (const std::string& name : names)
        lines += (lines.empty() ? "" : "\n") + name;
    return Replace(Replace(many, "{count}", std::to_string(names.size())), "{media}", lines);
}

}  // namespace

bool CMainDlgLogic::ConfirmWrite(const std::vector<ChosenMedium>& media, bool blockMap) {
    std::string warning;
    std::vector<std::string> names;
    for (const ChosenMedium& medium : media)
        names.push_back(MediumForQuestion(medium.letter, &warning));
    const std::string question = NameMedia(
        blockMap ? DlgText::kConfirmWriteBlockMap : DlgText::kConfirmWrite,
        blockMap ? DlgText::kConfirmWriteBlockMapMany : DlgText::kConfirmWriteMany, names);
    return m_view.AskYesNo(warning + Replace(question, "{image}", m_fileText), m_view.AppTitle());
}

std::string CMainDlgLogic::WipeDuration(const std::vector<ChosenMedium>& media) {
    constexpr double MiB = 1024.0 * 1024.0;
    double longest = -1;
    char slowest = 0;
    double speed = 0;
    for (const ChosenMedium& medium : media) {
        const double write = MeasuredWriteSpeed(medium.identity);
        if (write <= 0)
            return {};
        // The check reads every sector back; where no read was measured, at twice the writing's
        // speed, as a stick typically reads.
        const double read = MeasuredReadSpeed(medium.identity);
        const double mb = static_cast<double>(GetDiskSize(medium.letter)) / MiB;
        const double seconds = mb / write + mb / (read > 0 ? read : 2 * write);
        if (seconds > longest) {
            longest = seconds;
            slowest = medium.letter;
            speed = write;
        }
    }
    if (slowest == 0)
        return {};
    return Replace(Replace(Replace(DlgText::kWipeDuration, "{letter}", std::string(1, slowest)),
                           "{speed}", SpeedText(speed)),
                   "{time}", DurationText(longest));
}

CMainDlgLogic::WipeAnswer CMainDlgLogic::ConfirmWipe(const std::vector<ChosenMedium>& media) {
    std::string warning;
    std::vector<std::string> names;
    for (const ChosenMedium& medium : media)
        names.push_back(MediumForQuestion(medium.letter, &warning));
    const std::string question =
        NameMedia(DlgText::kConfirmWipe, DlgText::kConfirmWipeMany, names) + "\n\n" +
        Replace(DlgText::kWipeChoices, "{duration}", WipeDuration(media));
    const int answer = m_view.AskChoice(warning + question, m_view.AppTitle(),
                                        {DlgText::kWipeFull, DlgText::kWipeQuick, DlgText::kNo});
    return answer == 0 ? WipeAnswer::Full : answer == 1 ? WipeAnswer::Quick : WipeAnswer::No;
}

void CMainDlgLogic::OnStartWriteImage() {
    DisableStart();
    m_jobActive = true;
    const std::vector<ChosenMedium> media = ChosenMedia();
    if (media.empty()) {
        StopStart(true);
        return;
    }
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
    if (!StillSameDisks(media))
        return;
    // A counterfeit medium is found out before the image goes onto it.
    JobOptions options = CheckedOn(media[0].identity);
    options.probe = true;
    // A block map beside the image is used as the command line uses it; the question and the
    // status say so.
    options.blockMap = blockmap::FindBlockMapBeside(path);
    if (!ConfirmWrite(media, !options.blockMap.empty())) {
        StopStart(true);
        return;
    }
    // The question may have stood open while disks came and went.
    if (!StillSameDisks(media))
        return;
    Launch({ModeWriteImage, media, path, options});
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
    const std::vector<ChosenMedium> media = ChosenMedia();
    if (media.empty()) {
        StopStart(true);
        return;
    }
    if (!StillSameDisks(media))
        return;
    const WipeAnswer answer = ConfirmWipe(media);
    if (answer == WipeAnswer::No) {
        StopStart(true);
        return;
    }
    if (!StillSameDisks(media))
        return;
    JobOptions options = CheckedOn(media[0].identity);
    // The full wipe ends as the quick set-up does: with an empty, usable medium.
    options.format = true;
    JobRequest request{ModeWipe, media, std::string(), options};
    request.quick = answer == WipeAnswer::Quick;
    Launch(request);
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

void CMainDlgLogic::ShowPhaseStatus(const MediumTrack& medium) {
    if (m_cancelPassedOn) {
        SetStatus(DlgText::kCancelling);
        return;
    }
    const std::string words = PhaseWords(medium.shownPhase, m_jobMode, m_withBlockMap);
    SetStatus(medium.phaseSpeed.empty() ? words : words + " " + medium.phaseSpeed);
}

void CMainDlgLogic::MoveTrack(MediumTrack& medium, const stProgressInfo& record) {
    // Weights by the time each part takes on a typical stick: the probe's few blocks, writing,
    // and reading back at about twice the writing's speed. A set-up takes seconds: alone (the
    // quick one) it fills the whole bar, after a wipe whatever the wipe left.
    constexpr int kProbe = kBarRange / 20;
    constexpr int kCheck = kBarRange * 3 / 10;
    const int probe = medium.withProbe ? kProbe : 0;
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
        case Brennwick::PhaseFormat:
            start = medium.formatStart;
            width = kBarRange - start;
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
    medium.barPos = std::max(medium.barPos, start + static_cast<int>(done * width));
}

void CMainDlgLogic::ShowBar(int pos) {
    m_barPos = pos;
    m_view.SetProgressPos(pos);
    if (m_taskbar)
        m_taskbar->SetValue(static_cast<std::uint64_t>(pos), kBarRange);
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

CMainDlgLogic::MediumTrack& CMainDlgLogic::OnlyMedium() {
    if (m_media.empty())
        m_media.emplace_back();
    return m_media.front();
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

    if (m_media.size() > 1) {
        OnManyProgress(record);
        return 0;
    }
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
        PassOnCancel();
    return 0;
}

void CMainDlgLogic::StartTrack(MediumTrack& medium, const RecordPtr& record) {
    medium.record = record;
    medium.sectorSize = record->sectorSize;
    medium.state = MediumTrack::State::Running;
    // A write whose job probes the medium first gives the probe the bar's first part.
    medium.withProbe = record->phase == Brennwick::PhaseProbe;
    medium.formatStart = 0;
    medium.barPos = 0;
    medium.inSpan = false;
    medium.transferTime = std::chrono::milliseconds(0);
    medium.transferSectors = 0;
    // The job has set the clock of its first speed sample: that phase measures from the job's
    // start.
    medium.shownPhase = record->phase;
    medium.phaseSpeed.clear();
    if (medium.shownPhase == Brennwick::PhaseTransfer) {
        medium.inSpan = true;
        medium.spanPhase = Brennwick::PhaseTransfer;
        medium.spanStart = record->lastSampleTime;
        medium.spanFirstSector = record->phaseStartSector;
        medium.spanLastSector = record->currentSector;
    }
    // A medium that starts after the cancel was passed on hears of it at once.
    if (m_cancelPassedOn)
        record->cancel = true;
}

void CMainDlgLogic::OnJobStarted(const RecordPtr& record) {
    m_jobRecord = record;
    if (!m_taskbar)
        m_taskbar = m_view.CreateTaskbar();
    if (m_taskbar)
        m_taskbar->SetState(TaskbarState::Indeterminate);
    m_jobRunning = true;
    MediumTrack& medium = OnlyMedium();
    StartTrack(medium, record);
    m_view.SetProgressRange(kBarRange);
    MoveTrack(medium, *record);
    ShowBar(medium.barPos);
    ShowPhaseStatus(medium);
}

void CMainDlgLogic::OnJobReport(const RecordPtr& record) {
    MediumTrack& medium = OnlyMedium();
    medium.sectorSize = record->sectorSize;
    const std::int64_t current = record->currentSector;
    if (record->phase != medium.shownPhase) {
        OnPhaseStarted(medium, *record);
        ShowPhaseStatus(medium);
    } else if (medium.inSpan) {
        medium.spanLastSector = current;
    }
    MoveTrack(medium, *record);
    ShowBar(medium.barPos);
    // The probe's transfers are small and scattered: no speed worth showing.
    if (!m_cancelPassedOn && medium.shownPhase != Brennwick::PhaseProbe &&
        SampleSpeed(medium, *record, current))
        ShowPhaseStatus(medium);
}

void CMainDlgLogic::OnPhaseStarted(MediumTrack& medium, stProgressInfo& record) {
    // The speed measures the new phase from here on; the bar goes on from where the phase's
    // part of it begins.
    EndSpan(medium);
    medium.shownPhase = record.phase;
    record.lastSampleSector = record.phaseStartSector;
    record.lastSampleTime = m_view.Now();
    medium.phaseSpeed.clear();
    if (medium.shownPhase == Brennwick::PhaseTransfer ||
        medium.shownPhase == Brennwick::PhaseCheck) {
        medium.inSpan = true;
        medium.spanPhase = medium.shownPhase;
        medium.spanStart = record.lastSampleTime;
        medium.spanFirstSector = record.phaseStartSector;
        medium.spanLastSector = record.currentSector;
    }
    if (medium.shownPhase == Brennwick::PhaseFormat)
        medium.formatStart = medium.barPos;
}

void CMainDlgLogic::EndSpan(MediumTrack& medium) {
    if (!medium.inSpan)
        return;
    medium.inSpan = false;
    const auto time =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_view.Now() - medium.spanStart);
    const std::int64_t sectors =
        std::max<std::int64_t>(medium.spanLastSector - medium.spanFirstSector, 0);
    if (medium.spanPhase == Brennwick::PhaseTransfer) {
        medium.transferTime = time;
        medium.transferSectors = sectors;
    }
    // What this session measured on the disk, for the wipe's question: a back-up and a check
    // read it, a write and a wipe write it. Under a second is noise.
    if (time < std::chrono::seconds(1) || medium.identity.empty())
        return;
    const double speed = static_cast<double>(sectors) * static_cast<double>(medium.sectorSize) *
                         1000.0 / static_cast<double>(time.count()) / 1024 / 1024;
    if (speed <= 0)
        return;
    MeasuredSpeeds& measured = m_measured[medium.identity];
    if (medium.spanPhase == Brennwick::PhaseCheck || m_jobMode == ModeBackup)
        measured.read = speed;
    else
        measured.write = speed;
}

double CMainDlgLogic::TransferSpeed(const MediumTrack& medium) {
    // Under a second nothing was measured; a figure from so little would be noise.
    if (medium.transferTime < std::chrono::seconds(1))
        return -1;
    const double sectorSize = medium.sectorSize;
    const double bytes = static_cast<double>(medium.transferSectors) * sectorSize;
    return bytes * 1000.0 / static_cast<double>(medium.transferTime.count()) / 1024 / 1024;
}

std::string CMainDlgLogic::FinalSpeed(const MediumTrack& medium) const {
    const double speed = TransferSpeed(medium);
    return speed < 0 ? std::string() : SpeedText(speed);
}

bool CMainDlgLogic::SampleSpeed(MediumTrack& medium, stProgressInfo& record, std::int64_t current) {
    using namespace std::chrono;
    const system_clock::time_point now = m_view.Now();
    if (now - record.lastSampleTime < seconds(1))
        return false;
    const std::int64_t elapsedMs = duration_cast<milliseconds>(now - record.lastSampleTime).count();
    const std::int64_t delta = current - record.lastSampleSector;
    record.lastSampleSector = current;
    const double speed = static_cast<double>(delta) * static_cast<double>(record.sectorSize) *
                         (1000.0 / static_cast<double>(elapsedMs)) * (1.0 / 1024) * (1.0 / 1024);
    medium.phaseSpeed = SpeedText(speed);
    record.lastSampleTime = now;
    return true;
}

void CMainDlgLogic::PassOnCancel() {
    bool passed = false;
    if (m_media.size() > 1) {
        for (MediumTrack& medium : m_media) {
            const RecordPtr record = medium.record.lock();
            if (record != nullptr && medium.state == MediumTrack::State::Running) {
                record->cancel = true;
                passed = true;
            }
        }
    } else if (const RecordPtr record = m_jobRecord.lock()) {
        record->cancel = true;
        passed = true;
    }
    // No medium has reported yet: the cancel waits for the first that does.
    if (!passed)
        return;
    m_cancelRequested = false;
    // The job stops before its next chunk, lets go of the media and then sends its last
    // reports; until then a job is still on its way.
    m_cancelPassedOn = true;
    if (m_media.size() > 1)
        ShowMany();
    else
        ShowPhaseStatus(OnlyMedium());
}

void CMainDlgLogic::EndJob(const RecordPtr& record) {
    // Reports still queued for this job are stale from here on, also while a box runs its loop.
    MarkEnded(record);
    MarkEnded(m_jobRecord.lock());
    for (MediumTrack& medium : m_media) {
        MarkEnded(medium.record.lock());
        EndSpan(medium);
    }
    m_jobRunning = false;
    m_jobActive = false;
    m_cancelRequested = false;
    m_cancelPassedOn = false;
    if (m_taskbar)
        m_taskbar->SetState(TaskbarState::NoProgress);
    SetCancelCaption(DlgText::kClose);
    UpdateStartButton();
}

namespace {

// What a cancelled job left on the medium, in German.
std::string CancelledState(const stProgressInfo& record, int mode, bool quick) {
    if (mode == CMainDlgLogic::ModeBackup)
        return DlgText::kBackupNotSaved;
    if (!record.mediumChanged)
        return DlgText::kMediumUnchanged;
    if (quick || record.phase == Brennwick::PhaseFormat)
        return DlgText::kMediumPartlySetUp;
    return Replace(
        mode == CMainDlgLogic::ModeWipe ? DlgText::kMediumPartlyWiped : DlgText::kMediumPartlyImage,
        "{amount}", GermanAmount(record.mediumDoneBytes));
}

std::string Capitalised(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// A check that could read only this computer's cache compared, but proves nothing.
bool CheckedThroughCache(const stProgressInfo& record) {
    return (record.phase == Brennwick::PhaseCheck || record.phase == Brennwick::PhaseFormat) &&
           !record.independentCheck;
}

std::string MisreadText(std::uint32_t misread) {
    return Replace(Replace(DlgText::kMisreadWarning, "{count}", std::to_string(misread)),
                   "{blocks}", misread == 1 ? "Block" : "Blöcke");
}

}  // namespace

void CMainDlgLogic::OnJobCancelled(const RecordPtr& record) {
    EndJob(record);
    m_view.SetProgressRange(0);
    SetStatus(DlgText::kCancelledStatus);
    m_view.ShowMessage(
        BoxOwner::Dialog,
        std::string(DlgText::kCancelled) + " " + CancelledState(*record, m_jobMode, m_quick),
        m_view.AppTitle(), record->mediumChanged ? BoxIcon::Warning : BoxIcon::Information);
}

std::string CMainDlgLogic::FailureText(const RecordPtr& record, bool* counterfeit,
                                       bool* notStarted) {
    std::string text;
    *counterfeit = false;
    if (notStarted != nullptr)
        *notStarted = false;
    try {
        std::rethrow_exception(record->error);
    } catch (const JobNotStarted& failure) {
        text = failure.what();
        if (notStarted != nullptr)
            *notStarted = true;
    } catch (const jobsteps::JobFailure& failure) {
        text = m_view.FromLocal8Bit(failure.what());
        *counterfeit = failure.counterfeit();
    } catch (const std::exception& e) {
        text = m_view.FromLocal8Bit(e.what());
    } catch (...) {
        text = DlgText::kUnknownFailure;
    }
    return text;
}

namespace {

// A counterfeit medium's words, with the sizes the probe found on `job` (may be null).
std::string CounterfeitText(const stProgressInfo* job, const stProgressInfo& failure) {
    std::string german = DlgText::kCounterfeitNoSizes;
    if (job != nullptr && job->realBytes > 0 && job->claimedBytes > job->realBytes)
        german = Replace(Replace(DlgText::kCounterfeit, "{real}", GermanSize(job->realBytes)),
                         "{claimed}", GermanSize(job->claimedBytes));
    german += " ";
    german += failure.mediumChanged ? Replace(DlgText::kMediumPartlyImage, "{amount}",
                                              GermanAmount(failure.mediumDoneBytes))
                                    : DlgText::kNothingOfTheImageWritten;
    return german;
}

}  // namespace

void CMainDlgLogic::OnJobFailed(const RecordPtr& record) {
    bool counterfeit = false;
    bool notStarted = false;
    std::string text = FailureText(record, &counterfeit, &notStarted);
    // The sizes the probe found are on the job's own record, which the failure ends.
    const RecordPtr job = m_jobRecord.lock();
    // The failure ends the job whose start was seen, if any; its own record never finishes.
    // The window is idle behind the box: the job is over whatever the person does with it.
    EndJob(record);
    m_view.SetProgressPos(0);
    SetStatus(FinalSpeed(OnlyMedium()));
    // The worker never started (not authorised, not found): nothing was touched, no state to add.
    if (notStarted) {
        m_view.ShowMessage(BoxOwner::Dialog, text, m_view.AppTitle(), BoxIcon::Warning);
        return;
    }
    if (counterfeit) {
        m_view.ShowMessage(BoxOwner::Dialog, CounterfeitText(job.get(), *record), m_view.AppTitle(),
                           BoxIcon::Warning);
        return;
    }
    const std::string state = MediumStateText(
        *record, m_jobMode == ModeWipe     ? (m_quick ? MediumWork::Format : MediumWork::Wipe)
                 : m_jobMode == ModeBackup ? MediumWork::None
                                           : MediumWork::Image);
    if (!state.empty())
        text += "\n" + Capitalised(state);
    m_view.ShowMessage(BoxOwner::None, text, std::string(), BoxIcon::None);
}

void CMainDlgLogic::OnJobCompleted(const RecordPtr& record) {
    record->finished = false;
    // Full, whichever report moved the bar last: the total is exact once the job has finished.
    ShowBar(kBarRange);
    MediumTrack& medium = OnlyMedium();
    medium.sectorSize = record->sectorSize;
    if (medium.inSpan && medium.spanPhase == Brennwick::PhaseCheck)
        medium.spanLastSector = record->currentSector;
    EndJob(record);
    SetStatus(FinalSpeed(medium));
    m_view.FlashWindow();
    // Never a plain "done" for a check that only compared the cache with itself, nor for one
    // whose reader misread blocks.
    const bool checkedThroughCache = CheckedThroughCache(*record);
    std::string text =
        checkedThroughCache ? DlgText::kCompletedCheckNotIndependent : DlgText::kCompleted;
    const std::uint32_t misread = record->misreadBlocks;
    if (misread > 0)
        text += " " + MisreadText(misread);
    const bool warning = checkedThroughCache || misread > 0;
    m_view.ShowMessage(BoxOwner::Dialog, text, m_view.AppTitle(),
                       warning ? BoxIcon::Warning : BoxIcon::Information);
}

// A job with several media.

CMainDlgLogic::MediumTrack* CMainDlgLogic::TrackOf(char letter) {
    for (MediumTrack& medium : m_media) {
        if (medium.letter == letter)
            return &medium;
    }
    return nullptr;
}

void CMainDlgLogic::OnManyProgress(const RecordPtr& record) {
    using State = MediumTrack::State;
    const auto open = [](const MediumTrack& m) {
        return m.state == State::Waiting || m.state == State::Running;
    };
    if (record->error && record->letter == 0) {
        // A failure that names no medium is every open medium's.
        for (MediumTrack& medium : m_media) {
            if (open(medium))
                EndTrack(medium, State::Failed, record);
        }
    } else if (MediumTrack* medium = TrackOf(record->letter); medium == nullptr || !open(*medium)) {
        // Names no medium of this job, or one that has had its last word.
        return;
    } else if (record->error) {
        EndTrack(*medium, State::Failed, record);
    } else {
        const bool first = medium->record.lock() != record;
        if (first) {
            if (!m_jobRunning) {
                // The job's first report, of whichever medium: the job runs.
                m_jobRecord = record;
                m_jobRunning = true;
                if (!m_taskbar)
                    m_taskbar = m_view.CreateTaskbar();
                if (m_taskbar)
                    m_taskbar->SetState(TaskbarState::Indeterminate);
                m_view.SetProgressRange(kBarRange);
                ShowBar(0);
            }
            StartTrack(*medium, record);
            MoveTrack(*medium, *record);
        }
        if (record->cancelled) {
            EndTrack(*medium, State::Cancelled, record);
        } else if (record->finished) {
            EndTrack(*medium, State::Passed, record);
        } else if (!first) {
            medium->sectorSize = record->sectorSize;
            const std::int64_t current = record->currentSector;
            if (record->phase != medium->shownPhase)
                OnPhaseStarted(*medium, *record);
            else if (medium->inSpan)
                medium->spanLastSector = current;
            MoveTrack(*medium, *record);
            if (!m_cancelPassedOn && medium->shownPhase != Brennwick::PhaseProbe)
                SampleSpeed(*medium, *record, current);
        }
    }
    if (std::none_of(m_media.begin(), m_media.end(), open)) {
        OnManyEnded();
        return;
    }
    if (m_cancelRequested)
        PassOnCancel();
    ShowMany();
}

void CMainDlgLogic::EndTrack(MediumTrack& medium, MediumTrack::State state,
                             const RecordPtr& record) {
    using State = MediumTrack::State;
    if (!record->error) {
        medium.sectorSize = record->sectorSize;
        if (medium.inSpan && medium.spanPhase == Brennwick::PhaseCheck)
            medium.spanLastSector = record->currentSector;
    }
    EndSpan(medium);
    medium.state = state;
    MarkEnded(record);
    MarkEnded(medium.record.lock());
    medium.warning = false;
    if (state == State::Passed) {
        record->finished = false;
        medium.barPos = kBarRange;
        if (CheckedThroughCache(*record)) {
            medium.result = DlgText::kMediumPassedCheckNotIndependent;
            medium.warning = true;
        } else {
            medium.result = DlgText::kMediumPassed;
        }
        if (record->misreadBlocks > 0) {
            medium.result += " " + MisreadText(record->misreadBlocks);
            medium.warning = true;
        }
    } else if (state == State::Cancelled) {
        medium.result = std::string(DlgText::kMediumCancelled) + " " +
                        CancelledState(*record, m_jobMode, m_quick);
    } else {
        bool counterfeit = false;
        std::string text = FailureText(record, &counterfeit);
        if (counterfeit) {
            text = CounterfeitText(medium.record.lock().get(), *record);
        } else {
            // One line per medium: a failure's text that runs over lines is joined.
            std::replace(text.begin(), text.end(), '\n', ' ');
            const std::string mediumState =
                MediumStateText(*record, m_quick                 ? MediumWork::Format
                                         : m_jobMode == ModeWipe ? MediumWork::Wipe
                                                                 : MediumWork::Image);
            if (!mediumState.empty())
                text += ". " + Capitalised(mediumState) + ".";
        }
        medium.result = DlgText::kMediumFailed + text;
    }
}

void CMainDlgLogic::ShowMany() {
    using State = MediumTrack::State;
    if (m_jobRunning) {
        // The bar follows the slowest medium still on its way, the status the slowest of those
        // that are writing or reading now.
        int slowest = kBarRange;
        const MediumTrack* shown = nullptr;
        for (const MediumTrack& medium : m_media) {
            if (medium.state != State::Waiting && medium.state != State::Running)
                continue;
            slowest = std::min(slowest, medium.barPos);
            if (medium.state == State::Running &&
                (shown == nullptr || medium.barPos < shown->barPos))
                shown = &medium;
        }
        if (slowest > m_barPos)
            ShowBar(slowest);
        if (shown != nullptr)
            ShowPhaseStatus(*shown);
        else if (m_cancelPassedOn)
            SetStatus(DlgText::kCancelling);
    }
    ShowRowStates();
}

void CMainDlgLogic::ShowRowStates() {
    using State = MediumTrack::State;
    std::vector<std::string> states(m_rows.size());
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        for (const MediumTrack& medium : m_media) {
            const bool same = medium.identity.empty() ? medium.letter == m_rows[i].letter
                                                      : medium.identity == m_rows[i].identity;
            if (!same)
                continue;
            switch (medium.state) {
                case State::Waiting:
                    states[i] = m_cancelPassedOn ? DlgText::kCancelling : DlgText::kRowWaiting;
                    break;
                case State::Running:
                    states[i] = m_cancelPassedOn
                                    ? DlgText::kCancelling
                                    : PhaseWords(medium.shownPhase, m_jobMode, m_withBlockMap) +
                                          " " + std::to_string(medium.barPos * 100 / kBarRange) +
                                          " %";
                    break;
                case State::Passed:
                    states[i] = medium.warning ? DlgText::kRowPassedWarning : DlgText::kRowPassed;
                    break;
                case State::Failed:
                    states[i] = DlgText::kRowFailed;
                    break;
                case State::Cancelled:
                    states[i] = DlgText::kRowCancelled;
                    break;
            }
        }
    }
    if (states == m_rowStates)
        return;
    m_rowStates = std::move(states);
    m_view.SetMediumStates(m_rowStates);
}

void CMainDlgLogic::OnManyEnded() {
    using State = MediumTrack::State;
    int passed = 0;
    int failed = 0;
    bool cancelled = false;
    bool warning = false;
    const MediumTrack* slowest = nullptr;
    for (const MediumTrack& medium : m_media) {
        passed += medium.state == State::Passed ? 1 : 0;
        failed += medium.state == State::Failed ? 1 : 0;
        cancelled = cancelled || medium.state == State::Cancelled;
        warning = warning || medium.warning;
        if (medium.state == State::Passed && TransferSpeed(medium) >= 0 &&
            (slowest == nullptr || TransferSpeed(medium) < TransferSpeed(*slowest)))
            slowest = &medium;
    }
    const bool wasRunning = m_jobRunning;
    EndJob(m_jobRecord.lock());
    std::string text;
    if (cancelled) {
        m_view.SetProgressRange(0);
        SetStatus(DlgText::kCancelledStatus);
        text = DlgText::kCancelled;
    } else {
        if (wasRunning)
            ShowBar(passed > 0 ? kBarRange : 0);
        SetStatus(slowest != nullptr ? FinalSpeed(*slowest) : std::string());
        text = failed == 0
                   ? std::string(DlgText::kCompleted)
                   : Replace(Replace(DlgText::kManyFailed, "{failed}", std::to_string(failed)),
                             "{count}", std::to_string(m_media.size()));
    }
    ShowRowStates();
    if (passed > 0 && !cancelled)
        m_view.FlashWindow();
    text += "\n";
    for (const MediumTrack& medium : m_media)
        text += "\n" + medium.name + ": " + medium.result;
    m_view.ShowMessage(
        BoxOwner::Dialog, text, m_view.AppTitle(),
        failed > 0 || cancelled || warning ? BoxIcon::Warning : BoxIcon::Information);
}
