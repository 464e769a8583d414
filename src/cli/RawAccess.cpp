// Who may open media for raw access: the decision on what a Windows token says, apart from the
// calls that ask it, so that it is tested where every process is an administrator (wine) too.
#include "cli/Console.h"

bool RawAccessAllowed(const TokenRights& rights) {
    if (rights.elevated && *rights.elevated)
        return true;
    if (rights.administrator)
        return *rights.administrator;
    return !rights.elevated.has_value();
}
