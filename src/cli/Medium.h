// Which medium the user means on the command line, and whether it may be touched at all.
#pragma once

#include <string>

struct MediumChoice {
    char letter = 0;    // 0 when refused
    std::string error;  // why it was refused
};

// Parses "E", "E:", "E:\" (any case) or a device node path such as /dev/sdb.
// Returns the letter, or 0 when the text is neither.
char ParseDriveLetter(const std::string& text);

// Resolves MEDIUM to a drive letter that GetDriveList lists; anything else (a fixed or system
// disk, a partition, a missing device, a drive without a medium) is refused with a reason.
MediumChoice ResolveMedium(const std::string& text);

// "E:\ (STICK)  /dev/sdb  64.00 MB": how the medium is named in questions and messages.
std::string DescribeMedium(char letter);
