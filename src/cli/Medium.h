// Which medium the user means on the command line, and whether it may be touched at all.
#pragma once

#include <string>
#include <vector>

#include "jobs/Jobs.h"

struct MediumChoice {
    char letter = 0;    // 0 when refused
    std::string error;  // why it was refused
};

// Parses "E", "E:", "E:\" (any case) or a device node path such as /dev/sdb.
// Returns the letter, or 0 when the text is neither.
char ParseDriveLetter(const std::string& text);

// Resolves MEDIUM to a drive letter that GetDriveList lists; anything else (an internal or system
// disk, a partition, a missing device, a drive without a medium) is refused with a reason.
MediumChoice ResolveMedium(const std::string& text);

// The MEDIUM arguments of a job, each resolved as ResolveMedium does and with the identity it had
// when named; refused (empty, `error` saying why) when any names no usable medium, is in use, is
// write-protected where the job writes (`writes`), or names a disk another one names too.
struct MediaChoice {
    std::vector<ChosenMedium> media;
    std::string error;
};
MediaChoice ResolveMedia(const std::vector<std::string>& texts, bool writes);

// Whether the disk behind `letter` is write-protected (a card's lock switch, a read-only device).
bool IsWriteProtected(char letter);

// `list`: one line per listed medium on standard output, "E:\ (STICK)", its size and its device
// node, tab-separated, and a fourth field "USB hard disk" for a disk that calls itself fixed; the
// label's tabs, newlines, other control characters and backslashes escaped (\t, \n, \xNN, \\).
// Says so on standard error when there is none.
int PrintMediaList();

// "E:\ (STICK)  /dev/sdb  64.00 MB": how the medium is named in questions and messages.
std::string DescribeMedium(char letter);

// For a disk that calls itself fixed (a USB hard disk or SSD), the line that the question starts
// with: "Caution: this is a USB hard disk of 1.82 TB (Samsung Portable SSD T7), not a stick or a
// memory card.\n". Empty for any other medium.
std::string FixedDiskWarning(char letter);
