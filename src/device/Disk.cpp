/*
 * Opens a drive letter both as a volume and as the physical drive beneath it, and finds the
 * drive's sector size and length. The constructor gets the drive number through the volume, opens
 * the physical drive with it and asks that handle for the sector size. GetSectorCount relies on
 * QuerySize, which falls back from the geometry to the plain length and at last to probing by
 * reads. Failed system calls are reported rather than thrown, so a caller has to check IsOpen
 * after construction.
 */
#include "device/Disk.h"

#include <cstdio>
#include <new>

#include "platform/platform_ext.h"

namespace {

std::string VolumePath(char letter) {
    std::string path = "\\\\.\\A:";
    // With its escapes resolved the literal is \\.\A:, so index 4 is the letter. There is no
    // trailing backslash, which would name the root directory instead of the volume.
    path[4] = letter;
    return path;
}

// The constructor holds the volume open while GetDeviceNumber opens it again for writing, so each
// open has to share both kinds of access.
constexpr DWORD ShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The driver has no such request at all, as opposed to a disk that failed to answer it.
bool RequestNotSupported(DWORD error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// Bytes per sector assumed where the disk does not say: every disk reads in multiples of it.
constexpr DWORD SmallestSector = 512;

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
    // The request also fails on a volume that did not open, so ok covers both failures. The answer
    // is -1 because 0 is a valid drive number.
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
    const std::string physicalPath = GetPhysicalDrivePath(letter, number);
    physicalHandle = CreateFileA(physicalPath.c_str(), access, ShareReadWrite, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (physicalHandle == INVALID_HANDLE_VALUE)
        ReportLastError();
    // This is a second name for physicalHandle, not a handle of its own: the destructor closes
    // physicalHandle once and sets this one to null.
    handle = physicalHandle;

    DISK_GEOMETRY_EX geometry{};
    DWORD returned = 0;
    if (DeviceIoControl(physicalHandle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                        sizeof geometry, &returned, nullptr)) {
        sectorSize = geometry.Geometry.BytesPerSector;
    } else {
        // Fetched before ReportLastError, so that no call in between can replace the code that is
        // tested below.
        const DWORD error = GetLastError();
        ReportLastError();
        if (RequestNotSupported(error))
            sectorSize = SmallestSector;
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

// The two results are written only when the answer is true.
bool Disk::QuerySize(std::uint64_t* bytes, DWORD* bytesPerSector) {
    DISK_GEOMETRY_EX geometry{};
    DWORD returned = 0;
    if (DeviceIoControl(physicalHandle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                        sizeof geometry, &returned, nullptr)) {
        *bytes = static_cast<std::uint64_t>(geometry.DiskSize.QuadPart);
        *bytesPerSector = geometry.Geometry.BytesPerSector;
        return true;
    }
    DWORD error = GetLastError();
    ReportLastError();
    // Only a driver that does not know the request leads to the fallbacks. A disk that knows it
    // but failed, for instance with no medium inserted, ends here and is not probed.
    if (!RequestNotSupported(error))
        return false;
    // Some drivers answer no geometry but the length; others neither (wine's raw drives).
    GET_LENGTH_INFORMATION length{};
    if (DeviceIoControl(physicalHandle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                        sizeof length, &returned, nullptr)) {
        *bytes = static_cast<std::uint64_t>(length.Length.QuadPart);
        *bytesPerSector = sectorSize ? sectorSize : SmallestSector;
        return true;
    }
    // The probe costs many reads, so its result is kept for later calls. Zero means no size found
    // yet, and the next call probes again.
    if (sizeByReading_ == 0)
        sizeByReading_ = SizeByReading();
    if (sizeByReading_ == 0)
        return false;
    *bytes = sizeByReading_;
    *bytesPerSector = sectorSize ? sectorSize : SmallestSector;
    return true;
}

// Finds the last readable sector by search, which requires that sectors read up to the end of the
// disk and not beyond it. Returns the size in bytes, or 0 when even the first sector fails.
std::uint64_t Disk::SizeByReading() {
    const DWORD unit = sectorSize ? sectorSize : SmallestSector;
    // Device handles transfer into sector-aligned memory only.
    struct Free {
        // Memory from the aligned operator new[] has to go back through the delete of the same
        // alignment, which unique_ptr's default deleter does not call.
        void operator()(BYTE* p) const { ::operator delete[](p, std::align_val_t{4096}); }
    };
    std::unique_ptr<BYTE[], Free> buffer(
        static_cast<BYTE*>(::operator new[](unit, std::align_val_t{4096})));
    auto readable = [&](std::uint64_t sector) {
        const std::uint64_t offset = sector * unit;
        // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so the last error
        // decides. It is cleared first, lest an older error be taken for this call's.
        SetLastError(ERROR_SUCCESS);
        LONG high = static_cast<LONG>(offset >> 32);
        if (SetFilePointer(physicalHandle, static_cast<LONG>(offset & 0xFFFFFFFFu), &high,
                           FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
            GetLastError() != ERROR_SUCCESS) {
            return false;
        }
        DWORD read = 0;
        // A read at the end of a device may succeed with fewer bytes, so only a whole sector
        // counts.
        return ReadFile(physicalHandle, buffer.get(), unit, &read, nullptr) && read == unit;
    };
    if (!readable(0)) {
        std::fputs("The disk answers no size query and its first sector cannot be read\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    // Doubling finds a sector past the end, halving the last one before it: about 2 log2(n)
    // one-sector reads.
    std::uint64_t good = 0;
    std::uint64_t bad = 1;
    // The bound ends the doubling even if every read succeeds. The highest sector tried is 2^51,
    // at offset 2^60 with 512-byte sectors.
    while (bad < (std::uint64_t{1} << 52) && readable(bad)) {
        good = bad;
        bad *= 2;
    }
    // Sector good has been read, and bad lies past the end. With 1000 sectors, doubling stops at
    // good 512 and bad 1024; halving then narrows this to 999 and 1000.
    while (bad - good > 1) {
        std::uint64_t middle = good + (bad - good) / 2;
        if (readable(middle))
            good = middle;
        else
            bad = middle;
    }
    // Sectors count from 0, hence the one added: a last sector of 999 at 512 bytes gives 512000.
    const std::uint64_t size = (good + 1) * unit;
    char text[160];
    std::snprintf(text, sizeof text,
                  "The disk answers no size query; reading finds its last sector at %llu: %llu "
                  "bytes\n",
                  static_cast<unsigned long long>(good), static_cast<unsigned long long>(size));
    OutputDebugStringA(text);
    std::fputs(text, stdout);
    std::fflush(stdout);
    return size;
}

// Returns 0 when the size cannot be found. The division rounds down, so a partial sector at the
// end is not counted.
std::uint64_t Disk::GetSectorCount() {
    std::uint64_t bytes = 0;
    DWORD bytesPerSector = 0;
    if (!QuerySize(&bytes, &bytesPerSector))
        return 0;
    if (bytesPerSector == 0) {
        std::fputs("Sector size can not be 0\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    return bytes / bytesPerSector;
}

bool Disk::IsOpen() {
    // CreateFileA signals failure with INVALID_HANDLE_VALUE, not null, so both values are tested.
    auto usable = [](HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; };
    return usable(volumeHandle) && usable(physicalHandle);
}
