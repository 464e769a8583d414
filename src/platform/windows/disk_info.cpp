// What Windows tells about the disk behind a drive letter, for the front ends and the jobs' checks:
// its physical drive, identity, facts, whether another program holds it, and what a path is.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/Disk.h"
#include "device/DriveList.h"
#include "platform/platform_ext.h"
#include "platform/windows/disk_rules.h"

namespace {

constexpr DWORD ShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::string VolumePath(char letter) {
    return std::string("\\\\.\\") + letter + ":";
}

// A handle that closes itself.
class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (ok())
            CloseHandle(h_);
    }
    bool ok() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

  private:
    HANDLE h_;
};

// The volume opened without asking for data access: enough for the storage queries, and it does
// not disturb a job that holds the volume locked.
HANDLE OpenVolumeForQueries(char letter) {
    return CreateFileA(VolumePath(letter).c_str(), 0, ShareReadWrite, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

struct DeviceDescriptor {
    bool valid = false;
    std::string vendor, product, serial;
    STORAGE_BUS_TYPE bus = BusTypeUnknown;
    bool removable = false;
};

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    std::size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

DeviceDescriptor QueryDescriptor(HANDLE device) {
    DeviceDescriptor d;
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<BYTE> buffer(4096);
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &returned, nullptr) ||
        returned < sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
        return d;
    }
    const auto* desc = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer.data());
    auto text = [&](DWORD offset) {
        if (offset == 0 || offset >= returned)
            return std::string();
        const char* start = reinterpret_cast<const char*>(buffer.data()) + offset;
        return Trimmed(std::string(start, strnlen(start, returned - offset)));
    };
    d.valid = true;
    d.vendor = text(desc->VendorIdOffset);
    d.product = text(desc->ProductIdOffset);
    d.serial = text(desc->SerialNumberOffset);
    d.bus = desc->BusType;
    d.removable = desc->RemovableMedia != FALSE;
    return d;
}

const char* BusName(STORAGE_BUS_TYPE bus) {
    switch (bus) {
        case BusTypeUsb:
            return "usb";
        case BusTypeSd:
            return "sd";
        case BusTypeMmc:
            return "mmc";
        case BusTypeAta:
        case BusTypeSata:
            return "ata";
        case BusTypeNvme:
            return "nvme";
        case BusTypeScsi:
        case BusTypeSas:
            return "scsi";
        case BusType1394:
            return "ieee1394";
        case BusTypeFileBackedVirtual:
        case BusTypeVirtual:
            return "virtual";
        default:
            return "";
    }
}

// The facts about the disk a volume lives on, asked on the physical drive `number` where it
// answers and on the volume otherwise (both forward the query to the same disk on Windows).
DeviceDescriptor DescriptorForDisk(char letter, int number) {
    if (number >= 0) {
        char path[32];
        std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%d", number);
        Handle disk(CreateFileA(path, 0, ShareReadWrite, nullptr, OPEN_EXISTING, 0, nullptr));
        if (disk.ok()) {
            DeviceDescriptor d = QueryDescriptor(disk.get());
            if (d.valid)
                return d;
        }
    }
    Handle volume(OpenVolumeForQueries(letter));
    return volume.ok() ? QueryDescriptor(volume.get()) : DeviceDescriptor{};
}

DeviceDescriptor DescriptorForLetter(char letter) {
    return DescriptorForDisk(letter, GetDeviceNumber(letter));
}

// The physical drive number of the disk behind `letter`, or -1. Unlike GetDeviceNumber it reports
// nothing: it is asked of every fixed drive, and a drive that is no disk (a network share, a
// folder mapped to a letter) is no failure worth telling.
int QuietDeviceNumber(char letter) {
    Handle volume(OpenVolumeForQueries(letter));
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    if (!volume.ok() || !DeviceIoControl(volume.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0,
                                         &number, sizeof number, &returned, nullptr)) {
        return -1;
    }
    return static_cast<int>(number.DeviceNumber);
}

// The disk the running Windows lives on: the one that holds its Windows folder. -1 when that
// cannot be told.
int SystemDiskNumber() {
    char folder[MAX_PATH] = {};
    const UINT length = GetSystemWindowsDirectoryA(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || !std::isalpha(static_cast<unsigned char>(folder[0])) ||
        folder[1] != ':') {
        return -1;
    }
    return QuietDeviceNumber(
        static_cast<char>(std::toupper(static_cast<unsigned char>(folder[0]))));
}

// The volume's own serial number: the only mark a disk without a descriptor serial still has.
std::string VolumeSerial(char letter) {
    char root[] = {letter, ':', '\\', '\0'};
    DWORD serial = 0;
    if (!GetVolumeInformationA(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        return {};
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(serial));
    return text;
}

bool IsWritable(char letter) {
    Handle volume(OpenVolumeForQueries(letter));
    DWORD returned = 0;
    if (!volume.ok())
        return true;
    if (DeviceIoControl(volume.get(), IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned,
                        nullptr)) {
        return true;
    }
    return GetLastError() != ERROR_WRITE_PROTECT;
}

}  // namespace

std::string GetDeviceNodeForLetter(char letter) {
    int number = GetDeviceNumber(letter);
    if (number < 0)
        return {};
    return "\\\\.\\PhysicalDrive" + std::to_string(number);
}

char GetLetterForDeviceNode(const std::string& path) {
    static const char prefix[] = "\\\\.\\PhysicalDrive";
    const std::size_t n = sizeof prefix - 1;
    if (path.size() <= n || _strnicmp(path.c_str(), prefix, n) != 0)
        return 0;
    char* end = nullptr;
    long number = std::strtol(path.c_str() + n, &end, 10);
    if (*end != '\0' || number < 0)
        return 0;
    // Only a letter whose volume is listed as a medium may stand for the disk; the letters of a
    // fixed disk are given out only where it is listed as an external one.
    DriveList drives = GetDriveList();
    for (const auto& entry : *drives) {
        if (GetDeviceNumber(entry.first) == number)
            return entry.first;
    }
    return 0;
}

PathKind GetPathKind(const std::string& path) {
    // Device namespace paths ("\\.\E:", "\\.\PhysicalDrive1") are disks, never files.
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("\\\\?\\GLOBALROOT", 0) == 0)
        return PathKind::BlockDevice;
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_INVALID_NAME || error == ERROR_INVALID_DRIVE) {
            return PathKind::Missing;
        }
        if (error == ERROR_FILENAME_EXCED_RANGE)
            return PathKind::NameTooLong;
        // Names such as NUL, CON or a named pipe have no attributes but open all the same.
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return PathKind::Directory;
    }
    Handle file(CreateFileA(path.c_str(), 0, ShareReadWrite | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.ok())
        return attributes == INVALID_FILE_ATTRIBUTES ? PathKind::Unknown : PathKind::Regular;
    switch (GetFileType(file.get())) {
        case FILE_TYPE_DISK:
            return PathKind::Regular;
        case FILE_TYPE_CHAR:
            return PathKind::CharDevice;
        case FILE_TYPE_PIPE:
            return PathKind::Fifo;
        default:
            return PathKind::Unknown;
    }
}

// Windows reuses physical drive numbers as disks come and go: a different stick in the same port
// may get the same one. The number together with the disk's serial number and size does not
// repeat for another disk; where a disk has no serial number, the volume's serial stands in.
std::string GetDiskIdentity(char letter) {
    int number = GetDeviceNumber(letter);
    if (number < 0)
        return {};
    DeviceDescriptor d = DescriptorForLetter(letter);
    std::string serial = d.serial.empty() ? "volume " + VolumeSerial(letter) : d.serial;
    return std::to_string(number) + "|" + d.vendor + "|" + d.product + "|" + serial + "|" +
           std::to_string(GetDiskSize(letter));
}

bool IsSameDisk(char letter, const std::string& identity) {
    return !identity.empty() && GetDiskIdentity(letter) == identity;
}

bool GetDiskFacts(char letter, DiskFacts* facts) {
    int number = GetDeviceNumber(letter);
    if (number < 0)
        return false;
    DeviceDescriptor d = DescriptorForLetter(letter);
    facts->node = "\\\\.\\PhysicalDrive" + std::to_string(number);
    facts->vendor = d.vendor;
    facts->model = d.product;
    facts->serial = d.serial;
    facts->transport = BusName(d.bus);
    facts->sizeBytes = GetDiskSize(letter);
    facts->readOnly = !IsWritable(letter);
    const char root[] = {letter, ':', '\\', '\0'};
    facts->fixed = GetDriveTypeA(root) == DRIVE_FIXED;
    return true;
}

bool IsExternalFixedDisk(char letter) {
    const char root[] = {letter, ':', '\\', '\0'};
    if (GetDriveTypeA(root) != DRIVE_FIXED)
        return false;
    // Every fixed drive is asked about when the list is made: quietly, and about the system's
    // disk only once its own bus may make it a medium.
    const int number = QuietDeviceNumber(letter);
    if (number < 0)
        return false;
    const DeviceDescriptor d = DescriptorForDisk(letter, number);
    return IsExternalBus(d.bus) && CountsAsExternalDisk(d.bus, number, SystemDiskNumber());
}

// Windows' writes to a disk end with their calls: the callers' results say what landed.
bool GetWriteTally(HANDLE, std::uint64_t*, std::uint64_t*) {
    return false;
}

bool DiskHoldsFile(char letter, const std::string& path) {
    char volume[MAX_PATH] = {};
    if (!GetVolumePathNameA(path.c_str(), volume, sizeof volume))
        return false;
    if (!std::isalpha(static_cast<unsigned char>(volume[0])) || volume[1] != ':')
        return false;
    const int holder = GetDeviceNumber(static_cast<char>(std::toupper(volume[0])));
    return holder >= 0 && holder == GetDeviceNumber(letter);
}

bool IsMediumMounted(char) {
    return false;
}

bool IsMediumInUse(char letter, std::string* who) {
    // A job holds its medium's volume locked (FSCTL_LOCK_VOLUME) from before its first write to
    // its end; while it does, Windows refuses every other open of the volume for data access.
    // Open files of a mounted file system are no use in this sense: the jobs dismount it.
    HANDLE volume = CreateFileA(VolumePath(letter).c_str(), GENERIC_READ, ShareReadWrite, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (volume != INVALID_HANDLE_VALUE) {
        CloseHandle(volume);
        return false;
    }
    DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
        return false;
    if (who)
        *who = "locked for exclusive use by another program";
    return true;
}
