/*
 * Builds the Win32 replies for a disk's number, medium and geometry from the drive table and
 * block-device ioctls. The two that fill a buffer check its size first and copy a finished struct
 * out last, so a failure leaves both the buffer and `*returned` untouched.
 */
#include "platform/linux/device_answers.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/drive_table.h"
#include "platform/linux/errors.h"

namespace tessaroll::linux_platform {

BOOL AnswerDeviceNumber(std::uint64_t dev, void* out, DWORD outSize, DWORD* returned) {
    if (out == nullptr || outSize < sizeof(STORAGE_DEVICE_NUMBER)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::optional<Drive> drive = FindDriveByDev(dev);
    if (!drive) {
        return Fail(ERROR_DEV_NOT_EXIST);
    }
    STORAGE_DEVICE_NUMBER answer = {};
    answer.DeviceType = FILE_DEVICE_DISK;
    answer.DeviceNumber = static_cast<DWORD>(drive->number);
    answer.PartitionNumber = 0;
    std::memcpy(out, &answer, sizeof answer);
    *returned = sizeof answer;
    return TRUE;
}

BOOL AnswerMediumPresent(int fd) {
    std::uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
        return FailErrno(errno);
    }
    // A successful ioctl that reports size 0 still fails, as not ready; a failing ioctl passes on
    // its errno instead.
    return size > 0 ? TRUE : Fail(ERROR_NOT_READY);
}

BOOL AnswerGeometry(int fd, bool removable, void* out, DWORD outSize, DWORD* returned) {
    if (out == nullptr || outSize < sizeof(DISK_GEOMETRY_EX)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    int sectorSize = 0;
    std::uint64_t size = 0;
    // `||` stops at the first failing ioctl, so errno below belongs to that one.
    if (ioctl(fd, BLKSSZGET, &sectorSize) != 0 || ioctl(fd, BLKGETSIZE64, &size) != 0) {
        return FailErrno(errno);
    }
    DISK_GEOMETRY_EX answer = {};
    answer.Geometry.BytesPerSector = static_cast<DWORD>(sectorSize);
    // The conventional translated geometry; nothing here relies on it but its consistency.
    answer.Geometry.TracksPerCylinder = 255;
    answer.Geometry.SectorsPerTrack = 63;
    answer.Geometry.MediaType = removable ? RemovableMedia : FixedMedia;
    // Guards the division: with no sector size, Cylinders stays 0. With 512-byte sectors a
    // cylinder is 255 * 63 * 512 = 8225280 bytes, so a 16000000000-byte disk gives 1945; the
    // remainder is dropped, and only DiskSize is exact.
    if (sectorSize > 0) {
        answer.Geometry.Cylinders.QuadPart =
            static_cast<LONGLONG>(size / (255u * 63u * static_cast<std::uint64_t>(sectorSize)));
    }
    answer.DiskSize.QuadPart = static_cast<LONGLONG>(size);
    std::memcpy(out, &answer, sizeof answer);
    *returned = sizeof answer;
    return TRUE;
}

}  // namespace tessaroll::linux_platform
