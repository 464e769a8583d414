#include "device/Disk.h"

#include <cstdio>

namespace {

std::string VolumePath(char letter) {
    std::string path = "\\\\.\\A:";
    path[4] = letter;
    return path;
}

constexpr DWORD ShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

}  // namespace

int GetDeviceNumber(char letter) {
    std::string path = VolumePath(letter);
    // Always for writing, whatever the caller's Disk asks: that is the access the request needs.
    HANDLE volume = CreateFileA(path.c_str(), GENERIC_WRITE, ShareReadWrite, nullptr, OPEN_EXISTING,
                                0, nullptr);
    if (volume == INVALID_HANDLE_VALUE)
        ReportLastError();

    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                              sizeof number, &returned, nullptr);
    if (!ok)
        ReportLastError();

    if (volume != INVALID_HANDLE_VALUE)
        CloseHandle(volume);
    return ok ? static_cast<int>(number.DeviceNumber) : -1;
}

Disk::Disk(char letter, bool writeAccess) : letter(letter) {
    // A medium that is written is also read: the job reads back what it wrote to prove it.
    DWORD access = writeAccess ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;

    std::string volumePath = VolumePath(letter);
    volumeHandle =
        CreateFileA(volumePath.c_str(), access, ShareReadWrite, nullptr, OPEN_EXISTING, 0, nullptr);
    if (volumeHandle == INVALID_HANDLE_VALUE)
        ReportLastError();

    int number = GetDeviceNumber(letter);
    char physicalPath[22] = {};
    std::snprintf(physicalPath, sizeof physicalPath, "\\\\.\\PhysicalDrive%d", number);

    physicalHandle =
        CreateFileA(physicalPath, access, ShareReadWrite, nullptr, OPEN_EXISTING, 0, nullptr);
    if (physicalHandle == INVALID_HANDLE_VALUE)
        ReportLastError();
    handle = physicalHandle;

    DISK_GEOMETRY_EX geometry{};
    DWORD returned = 0;
    if (DeviceIoControl(physicalHandle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                        sizeof geometry, &returned, nullptr)) {
        sectorSize = geometry.Geometry.BytesPerSector;
    } else {
        ReportLastError();
    }
}

Disk::~Disk() {
    DWORD returned = 0;
    if (!DeviceIoControl(volumeHandle, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned,
                         nullptr)) {
        ReportLastError();
    }
    CloseHandle(volumeHandle);
    CloseHandle(physicalHandle);
    handle = nullptr;
}

std::uint64_t Disk::GetSectorCount() {
    DISK_GEOMETRY_EX geometry{};
    DWORD returned = 0;
    if (!DeviceIoControl(physicalHandle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                         sizeof geometry, &returned, nullptr)) {
        ReportLastError();
        return 0;
    }
    if (geometry.Geometry.BytesPerSector == 0) {
        std::fputs("Sector size can not be 0\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    return static_cast<std::uint64_t>(geometry.DiskSize.QuadPart) /
           geometry.Geometry.BytesPerSector;
}

bool Disk::IsOpen() {
    auto usable = [](HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; };
    return usable(volumeHandle) && usable(physicalHandle);
}
