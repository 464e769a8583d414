#include "device/DriveList.h"

#include <cstdio>

#include "device/Disk.h"

namespace {
constexpr DWORD ShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD LabelBufferSize = 260;
}  // namespace

DriveList GetDriveList() {
    auto drives = std::make_shared<std::vector<std::pair<char, std::string>>>();
    DWORD mask = GetLogicalDrives();
    for (int i = 0; mask != 0; ++i, mask >>= 1) {
        if ((mask & 1) == 0)
            continue;
        std::string rootPath = "\\\\.\\A:\\";
        rootPath[4] = static_cast<char>('A' + i);
        char label[LabelBufferSize] = {};
        if (CheckDrive(rootPath)) {
            // A failed label query leaves the buffer empty; the medium is listed all the same.
            GetVolumeInformationA(rootPath.c_str(), label, LabelBufferSize, nullptr, nullptr,
                                  nullptr, nullptr, 0);
            drives->emplace_back(rootPath[4], std::string(label));
        }
    }
    return drives;
}

bool CheckDrive(const std::string& rootPath) {
    UINT type = GetDriveTypeA(rootPath.c_str());
    if (rootPath.empty() || rootPath.back() != '\\') {
        std::fputs("CheckDrive name does not end with \\\n", stdout);
        std::fflush(stdout);
        return false;
    }
    std::string devicePath = rootPath.substr(0, rootPath.size() - 1);
    if (type != DRIVE_REMOVABLE)
        return false;

    HANDLE device = CreateFileA(devicePath.c_str(), FILE_READ_ATTRIBUTES, ShareReadWrite, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        ReportLastError();
        return false;
    }
    DWORD returned = 0;
    if (DeviceIoControl(device, IOCTL_STORAGE_CHECK_VERIFY2, nullptr, 0, nullptr, 0, &returned,
                        nullptr)) {
        CloseHandle(device);
        return true;
    }
    CloseHandle(device);

    // Older drivers answer only the request that needs read access.
    device = CreateFileA(devicePath.c_str(), FILE_READ_DATA, ShareReadWrite, nullptr, OPEN_EXISTING,
                         0, nullptr);
    BOOL present = DeviceIoControl(device, IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, nullptr, 0,
                                   &returned, nullptr);
    if (device != INVALID_HANDLE_VALUE)
        CloseHandle(device);
    return present != FALSE;
}

std::uint64_t GetDiskSize(char letter) {
    Disk disk(letter, false);
    DISK_GEOMETRY_EX geometry{};
    DWORD returned = 0;
    if (!DeviceIoControl(disk.physicalHandle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0,
                         &geometry, sizeof geometry, &returned, nullptr)) {
        ReportLastError();
        return 0;
    }
    return static_cast<std::uint64_t>(geometry.DiskSize.QuadPart);
}
