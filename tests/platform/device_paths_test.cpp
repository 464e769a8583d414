// The device paths are recognised exactly; near misses must not reach the file system.
#include "platform/linux/device_paths.h"

#include <gtest/gtest.h>

namespace tessaroll::linux_platform {
namespace {

TEST(DevicePaths, Volumes) {
    EXPECT_EQ(VolumePathLetter("\\\\.\\E:"), 'E');
    EXPECT_EQ(VolumePathLetter("\\\\.\\e:"), 'E');
    // A trailing backslash makes the path a root, which RootPathLetter handles, so here it is
    // refused.
    for (const char* no : {"\\\\.\\E:\\", "\\\\.\\E", "E:", "\\\\.\\1:", "\\\\?\\E:", ""}) {
        EXPECT_FALSE(VolumePathLetter(no)) << no;
    }
}

TEST(DevicePaths, Roots) {
    EXPECT_EQ(RootPathLetter("\\\\.\\F:\\"), 'F');
    EXPECT_EQ(RootPathLetter("F:\\"), 'F');
    // The mirror image of the volume test: the closing backslash is required, exactly once, and
    // nothing may follow it.
    for (const char* no : {"\\\\.\\F:", "F:", "F:\\x", "\\\\.\\F:\\\\", "/"}) {
        EXPECT_FALSE(RootPathLetter(no)) << no;
    }
}

TEST(DevicePaths, PhysicalDrives) {
    EXPECT_EQ(PhysicalDriveNumber("\\\\.\\PhysicalDrive0"), 0);
    EXPECT_EQ(PhysicalDriveNumber("\\\\.\\PHYSICALDRIVE22"), 22);
    // A sign, missing digits, trailing characters, five digits or a missing prefix each rule the
    // path out.
    for (const char* no :
         {"\\\\.\\PhysicalDrive-1", "\\\\.\\PhysicalDrive", "\\\\.\\PhysicalDrive1x",
          "\\\\.\\PhysicalDrive12345", "PhysicalDrive1"}) {
        EXPECT_FALSE(PhysicalDriveNumber(no)) << no;
    }
}

// A malformed drive name is refused as a drive yet still counts as a device path, so it cannot
// pass for a file name.
TEST(DevicePaths, EverythingUnderTheDevicePrefixIsADevicePath) {
    EXPECT_TRUE(IsDevicePath("\\\\.\\PhysicalDrive-1"));
    EXPECT_TRUE(IsDevicePath("\\\\.\\Q:"));
    EXPECT_FALSE(IsDevicePath("/tmp/x.img"));
    EXPECT_FALSE(IsDevicePath("\\\\?\\C:\\x"));
}

}  // namespace
}  // namespace tessaroll::linux_platform
