/*
 * Combines a bus test with drive-number checks; without the sign tests, an unknown -1 would pass
 * as different.
 */
#include "platform/windows/disk_rules.h"

bool IsExternalBus(STORAGE_BUS_TYPE bus) {
    return bus == BusTypeUsb || bus == BusTypeSd || bus == BusTypeMmc;
}

bool CountsAsExternalDisk(STORAGE_BUS_TYPE bus, int diskNumber, int systemDiskNumber) {
    return IsExternalBus(bus) && diskNumber >= 0 && systemDiskNumber >= 0 &&
           diskNumber != systemDiskNumber;
}
