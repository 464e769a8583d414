// Where every physical drive object takes transfers, as in our own platform layers.
#include <cstdio>

#include "platform/platform_ext.h"

std::string GetPhysicalDrivePath(char, int number) {
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%d", number);
    return path;
}
