// How the Windows layer judges a disk from what the storage stack says of it, as pure functions
// that the tests feed with canned answers.
#pragma once

#include "platform/win32.h"  // the system's own headers here

// Whether `bus` (STORAGE_DEVICE_DESCRIPTOR::BusType) is one that external disks hang from: USB, or
// an SD/MMC reader.
bool IsExternalBus(STORAGE_BUS_TYPE bus);

// Whether a disk that Windows calls fixed may be offered as a medium all the same: one on an
// external bus that is not the disk the running Windows lives on (Windows To Go, a system
// installed on a USB SSD). `diskNumber` and `systemDiskNumber` are physical drive numbers, -1
// where the system could not tell: a disk whose number or whose system's number is unknown is
// never offered.
bool CountsAsExternalDisk(STORAGE_BUS_TYPE bus, int diskNumber, int systemDiskNumber);
