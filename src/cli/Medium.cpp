#include "cli/Medium.h"

#include <cctype>
#include <cstdio>

#include "cli/Console.h"
#include "device/DriveList.h"
#include "platform/platform_ext.h"
#include "text/Escape.h"
#include "text/FormatSize.h"

char ParseDriveLetter(const std::string& text) {
    if (text.empty() || text.size() > 3 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return 0;
    }
    if (text.size() >= 2 && text[1] != ':')
        return 0;
    if (text.size() == 3 && text[2] != '\\')
        return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

namespace {

std::string ListedLabel(char letter, bool* listed) {
    DriveList drives = GetDriveList();
    for (const auto& [l, label] : *drives) {
        if (l == letter) {
            *listed = true;
            return label;
        }
    }
    *listed = false;
    return {};
}

}  // namespace

MediumChoice ResolveMedium(const std::string& text) {
    MediumChoice choice;
    char letter = ParseDriveLetter(text);
    if (letter == 0 && LooksLikeDevicePath(text)) {
        letter = GetLetterForDeviceNode(text);
        if (letter == 0) {
            choice.error = UnlistedDevicePathProblem(text);
            return choice;
        }
    } else if (letter == 0) {
        choice.error = "'" + EscapeFileName(text) +
                       "' names no medium; give a drive letter (E, E: or E:\\) or a "
                       "device node (/dev/sdb) as 'list' shows them";
        return choice;
    }

    bool listed = false;
    ListedLabel(letter, &listed);
    if (!listed) {
        std::string node = GetDeviceNodeForLetter(letter);
        choice.error = std::string(1, letter) + ":" + (node.empty() ? "" : " (" + node + ")") +
                       " is not a removable medium that can be used: only the media that 'list' "
                       "shows are written, backed up or wiped";
        return choice;
    }
    choice.letter = letter;
    return choice;
}

namespace {

// "E:\ (STICK)": the label escaped, so that a tab or a newline in it cannot make a column or a
// line of its own.
std::string NameOf(char letter, const std::string& label) {
    return std::string(1, letter) + ":\\ (" + EscapeControls(label) + ")";
}

}  // namespace

MediaChoice ResolveMedia(const std::vector<std::string>& texts, bool writes) {
    MediaChoice choice;
    auto refuse = [&](const std::string& why) {
        choice.media.clear();
        choice.error = why;
        return choice;
    };
    for (const std::string& text : texts) {
        // A medium that another job or program is writing is refused before anything reads it:
        // listing it reads its label, and on a busy medium each such read waits behind the other
        // job's writes for seconds. Only removable disks are asked about; the rest are refused
        // by ResolveMedium.
        char named = ParseDriveLetter(text);
        if (named == 0 && LooksLikeDevicePath(text))
            named = GetLetterForDeviceNode(text);
        // The disk as it is when named: if the letter names another disk after the question, it
        // is not the one the user agreed to.
        const std::string identity = named != 0 ? GetDiskIdentity(named) : std::string();
        if (named != 0) {
            const char root[] = {named, ':', '\\', '\0'};
            std::string holder;
            const UINT type = GetDriveTypeA(root);
            if ((type == DRIVE_REMOVABLE || (type == DRIVE_FIXED && IsExternalFixedDisk(named))) &&
                IsMediumInUse(named, &holder))
                return refuse("The medium is in use: " + EscapeControls(holder));
        }
        MediumChoice one = ResolveMedium(text);
        if (one.letter == 0)
            return refuse(one.error);
        // Every write to a write-protected medium would fail on its own, each with its error
        // line; only a job that reads may go on.
        if (writes && IsWriteProtected(one.letter))
            return refuse(texts.size() == 1
                              ? std::string("The medium is write-protected")
                              : std::string(1, one.letter) + ": the medium is write-protected");
        for (const ChosenMedium& earlier : choice.media) {
            if (earlier.letter == one.letter)
                return refuse(EscapeFileName(text) + " names " + std::string(1, one.letter) +
                              ": once more; each medium is named once");
        }
        choice.media.push_back({one.letter, identity});
    }
    return choice;
}

bool IsWriteProtected(char letter) {
    DiskFacts facts;
    return GetDiskFacts(letter, &facts) && facts.readOnly;
}

int PrintMediaList() {
    DriveList drives = GetDriveList();
    for (const auto& [letter, label] : *drives) {
        std::string size = FormatSize(static_cast<std::int64_t>(GetDiskSize(letter)));
        DiskFacts facts;
        // A fourth column only where there is something to say: scripts that cut the first
        // three keep working.
        const bool fixed = GetDiskFacts(letter, &facts) && facts.fixed;
        std::printf("%s\t%s\t%s%s\n", NameOf(letter, label).c_str(), size.c_str(),
                    GetDeviceNodeForLetter(letter).c_str(), fixed ? "\tUSB hard disk" : "");
    }
    std::fflush(stdout);
    if (drives->empty())
        std::fprintf(stderr, "No removable medium found.\n");
    return 0;
}

std::string DescribeMedium(char letter) {
    bool listed = false;
    std::string text = NameOf(letter, ListedLabel(letter, &listed));
    std::string node = GetDeviceNodeForLetter(letter);
    if (!node.empty())
        text += "  " + node;
    text += "  " + FormatSize(static_cast<std::int64_t>(GetDiskSize(letter)));
    return text;
}

std::string FixedDiskWarning(char letter) {
    DiskFacts facts;
    if (!GetDiskFacts(letter, &facts) || !facts.fixed)
        return {};
    std::string model = facts.vendor;
    if (!facts.model.empty())
        model += (model.empty() ? "" : " ") + facts.model;
    return "Caution: this is a USB hard disk of " +
           FormatSizeRounded(static_cast<std::int64_t>(facts.sizeBytes)) +
           (model.empty() ? "" : " (" + EscapeControls(model) + ")") +
           ", not a stick or a memory card.\n";
}
