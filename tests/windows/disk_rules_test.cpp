// Which fixed disks Windows offers as media: the bus type and the disk numbers as the storage
// stack answers them.
#include "platform/windows/disk_rules.h"

#include <gtest/gtest.h>

TEST(ExternalFixedDisk, UsbAndCardReadersButNoInternalBusNorTheSystemsDisk) {
    constexpr int kSystem = 0;
    struct Case {
        STORAGE_BUS_TYPE bus;
        int disk;
        int system;
        bool offered;
    } cases[] = {
        {BusTypeUsb, 2, kSystem, true},  // a USB SSD or a stick without the removable bit
        {BusTypeSd, 3, kSystem, true},
        {BusTypeMmc, 3, kSystem, true},
        {BusTypeSata, 1, kSystem, false},  // the second internal disk
        {BusTypeAta, 1, kSystem, false},
        {BusTypeNvme, 1, kSystem, false},
        {BusTypeScsi, 1, kSystem, false},
        {BusTypeSas, 1, kSystem, false},
        {BusTypeRAID, 1, kSystem, false},
        {BusTypeVirtual, 1, kSystem, false},  // a mounted VHD
        {BusTypeFileBackedVirtual, 1, kSystem, false},
        {BusTypeUnknown, 1, kSystem, false},
        {BusTypeUsb, 0, kSystem, false},   // Windows To Go: the system runs from this disk
        {BusTypeUsb, 2, -1, false},        // the system's disk could not be told
        {BusTypeUsb, -1, kSystem, false},  // a volume spanning disks has no one number
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CountsAsExternalDisk(c.bus, c.disk, c.system), c.offered)
            << "bus " << static_cast<int>(c.bus) << " disk " << c.disk << " system " << c.system;
    }
}
