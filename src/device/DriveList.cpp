#include "device/DriveList.h"

#include <cstdio>

#include "device/Disk.h"
#include "platform/platform_ext.h"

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
    // The type is asked of the drive's root "X:\", the form the system documents: not every
    // implementation answers the device namespace's "\\.\X:\" with the drive's own type.
    const std::string driveRoot =
        rootPath.size() >= 3 ? rootPath.substr(rootPath.size() - 3) : rootPath;
    UINT type = GetDriveTypeA(driveRoot.c_str());
    if (rootPath.empty() || rootPath.back() != '\\') {
        std::fputs("CheckDrive name does not end with \\\n", stdout);
        std::fflush(stdout);
        return false;
    }
    std::string devicePath = rootPath.substr(0, rootPath.size() - 1);
    // Many sticks and most USB hard disks and SSDs call themselves fixed; those are offered too,
    // the disks built into the machine and the one it runs from never.
    if (type != DRIVE_REMOVABLE && !(type == DRIVE_FIXED && IsExternalFixedDisk(driveRoot[0])))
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
    const DWORD error = GetLastError();
    if (device != INVALID_HANDLE_VALUE)
        CloseHandle(device);
    if (present)
        return true;
    // A driver that understands neither request cannot say whether a medium is there; its
    // volume opened, so there is one (an empty slot answers ERROR_NOT_READY instead).
    return device != INVALID_HANDLE_VALUE &&
           (error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER ||
            error == ERROR_NOT_SUPPORTED);
}

std::uint64_t GetDiskSize(char letter) {
    Disk disk(letter, false);
    std::uint64_t bytes = 0;
    DWORD bytesPerSector = 0;
    if (disk.QuerySize(&bytes, &bytesPerSector))
        return bytes;
    // Without raw access (the window runs as the user) the system still tells the disk's size.
    // A disk that opened but would not say its size reads zero, as it always did.
    if (disk.IsOpen())
        return 0;
    // Where the system's facts take their size from here (Windows' do), the question must not
    // come back round: asked once, a disk that cannot be opened reads zero.
    static thread_local bool asking = false;
    if (asking)
        return 0;
    asking = true;
    DiskFacts facts;
    const bool known = GetDiskFacts(letter, &facts);
    asking = false;
    return known ? facts.sizeBytes : 0;
}
