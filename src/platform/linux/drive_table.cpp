#include "platform/linux/drive_table.h"

#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/linux/sys_reader.h"

namespace tessaroll::linux_platform {

namespace {

std::mutex g_tableMutex;
LetterTable g_table;

std::string NodeFor(const std::string& name) {
    // sysfs writes the '/' of nested device names (cciss/c0d0) as '!'.
    std::string node = "/dev/" + name;
    for (char& c : node) {
        if (c == '!') {
            c = '/';
        }
    }
    return node;
}

Drive MakeDrive(char letter, const DiskEntry& disk) {
    Drive d;
    d.letter = letter;
    d.number = letter - LetterTable::kFirstLetter;
    d.disk = disk;
    d.node = NodeFor(disk.name);
    return d;
}

// Rescans and hands the up-to-date table to `f` under the lock.
template <typename F>
auto WithTable(F&& f) {
    std::vector<DiskEntry> present;
    for (DiskEntry& d : ReadDisks()) {
        if (IsDriveCandidate(d)) {
            present.push_back(std::move(d));
        }
    }
    std::lock_guard<std::mutex> lock(g_tableMutex);
    g_table.Update(present);
    return f(static_cast<const LetterTable&>(g_table));
}

// Whether the disk, one of its partitions or anything stacked on them holds a system mount or an
// active swap area now.
bool CarriesSystem(const Drive& drive) {
    const std::set<std::uint64_t> system = SystemDevices(ReadMounts(), ReadSwaps());
    return DiskCarriesAny(ReadBlockNodes(), drive.disk.name, system);
}

}  // namespace

std::optional<Drive> FindDriveByLetter(char letter) {
    return WithTable([&](const LetterTable& t) -> std::optional<Drive> {
        const DiskEntry* disk = t.ForLetter(letter);
        if (disk == nullptr) {
            return std::nullopt;
        }
        return MakeDrive(t.LetterOf(disk->dev), *disk);
    });
}

std::optional<Drive> FindDriveByNumber(int number) {
    if (number < 0 || number > LetterTable::kLastLetter - LetterTable::kFirstLetter) {
        return std::nullopt;
    }
    return FindDriveByLetter(static_cast<char>(LetterTable::kFirstLetter + number));
}

std::optional<Drive> FindDriveByDev(std::uint64_t dev) {
    return WithTable([&](const LetterTable& t) -> std::optional<Drive> {
        char letter = t.LetterOf(dev);
        if (letter == 0) {
            return std::nullopt;
        }
        return MakeDrive(letter, *t.ForLetter(letter));
    });
}

DWORD LogicalDriveMask() {
    return WithTable([](const LetterTable& t) { return t.Mask(); });
}

UINT DriveTypeOf(const Drive& drive) {
    const bool carriesSystem = CarriesSystem(drive);
    bool loopRemovable = false;
    if (const char* env = std::getenv("TESSAROLL_LOOP_REMOVABLE")) {
        char resolved[PATH_MAX];
        loopRemovable =
            LoopRemovableSetting(env, drive.node) ||
            (realpath(env, resolved) != nullptr && LoopRemovableSetting(resolved, drive.node));
    }
    return DriveTypeFor(drive.disk, carriesSystem, loopRemovable);
}

bool IsExternalFixedDrive(const Drive& drive) {
    // Most fixed disks are internal ones: they are ruled out before mounts and swaps are read.
    return drive.disk.onUsbBus && IsExternalFixedDisk(drive.disk, CarriesSystem(drive));
}

}  // namespace tessaroll::linux_platform
