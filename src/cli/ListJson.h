// The medium list for scripts: `tessaroll-cli list --json`.
#pragma once

#include <string>

// A JSON array with one object per medium that `list` shows, in the same order:
//   {"letter": "E", "label": "STICK", "size": 67108864, "sizeText": "64.00 MB",
//    "device": "/dev/sdb", "vendor": "...", "model": "...", "serial": "...",
//    "transport": "usb", "readOnly": false, "fixed": false}
// "fixed" is true for a disk that calls itself fixed: a USB hard disk or SSD, or a stick that
// sets no removable bit. Text the system does not know is "". Labels and sysfs strings that are not
// valid UTF-8 have the offending bytes replaced by U+FFFD, so the output always parses. No media:
// "[]".
std::string MediaListJson();

// Prints MediaListJson() to standard output; the exit code of `list --json`.
int PrintMediaListJson();
