// Partition tables: a fresh MBR or GPT with one partition, and reading what an old one named.
#include <algorithm>
#include <cstring>

#include "format/Internal.h"

namespace diskformat {
namespace detail {
namespace {

// Cylinder/head/sector of an LBA on the 255-head, 63-sector geometry; beyond its reach, the
// "use LBA" marker 1023/254/63.
void PutChs(std::uint8_t* p, std::uint64_t lba) {
    std::uint64_t c = lba / (255 * 63);
    std::uint64_t h = lba / 63 % 255;
    std::uint64_t s = lba % 63 + 1;
    if (c > 1023) {
        c = 1023, h = 254, s = 63;
    }
    p[0] = static_cast<std::uint8_t>(h);
    p[1] = static_cast<std::uint8_t>(s | (c >> 8) << 6);
    p[2] = static_cast<std::uint8_t>(c);
}

void PutEntry(std::uint8_t* e, std::uint8_t type, std::uint64_t first, std::uint64_t count) {
    e[0] = 0x00;  // not active: nothing to boot
    PutChs(e + 1, first);
    e[4] = type;
    PutChs(e + 5, first + count - 1);
    Put32(e + 8, static_cast<std::uint32_t>(first));
    Put32(e + 12, static_cast<std::uint32_t>(count));
}

// "Basic data partition" as Windows and Linux know it.
constexpr Guid kBasicData = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                             0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr std::uint64_t kEntryBytes = 128 * 128;

}  // namespace

void WriteMbr(LayoutBuilder& out, const Volume& partition, std::uint8_t type,
              std::uint32_t diskSignature) {
    const std::uint32_t ss = partition.sectorSize;
    std::vector<std::uint8_t>& mbr = out.Sectors(0, 1);
    std::copy(kBootStub.begin(), kBootStub.end(), mbr.begin());
    Put32(&mbr[440], diskSignature);
    PutEntry(&mbr[446], type, partition.offset / ss, partition.Sectors());
    mbr[510] = 0x55, mbr[511] = 0xAA;
}

std::uint64_t GptPartitionEnd(std::uint64_t mediumBytes, std::uint32_t sectorSize,
                              std::uint64_t align) {
    const std::uint64_t lastUsable = mediumBytes / sectorSize - 1 - kEntryBytes / sectorSize - 1;
    return RoundDown((lastUsable + 1) * sectorSize, align);
}

void WriteGpt(LayoutBuilder& out, std::uint64_t mediumBytes, const Volume& partition,
              const Guid& disk, const Guid& part) {
    const std::uint32_t ss = partition.sectorSize;
    const std::uint64_t lastLba = mediumBytes / ss - 1;
    const std::uint64_t entrySectors = kEntryBytes / ss;

    std::vector<std::uint8_t>& pmbr = out.Sectors(0, 1);
    std::uint8_t* e = &pmbr[446];
    e[2] = 0x02;  // CHS 0/0/2: LBA 1
    e[4] = 0xEE;
    e[5] = 0xFF, e[6] = 0xFF, e[7] = 0xFF;
    Put32(e + 8, 1);
    Put32(e + 12, static_cast<std::uint32_t>(std::min<std::uint64_t>(lastLba, 0xFFFFFFFF)));
    pmbr[510] = 0x55, pmbr[511] = 0xAA;

    std::vector<std::uint8_t> entries(kEntryBytes);
    std::copy(kBasicData.begin(), kBasicData.end(), entries.begin());
    std::copy(part.begin(), part.end(), entries.begin() + 16);
    Put64(&entries[32], partition.offset / ss);
    Put64(&entries[40], (partition.offset + partition.bytes) / ss - 1);
    const char16_t name[] = u"Basic data partition";
    for (std::size_t i = 0; name[i] != 0; ++i) {
        Put16(&entries[56 + 2 * i], name[i]);
    }
    const std::uint32_t entriesCrc = Crc32(entries.data(), entries.size());

    const auto header = [&](std::uint64_t self, std::uint64_t other, std::uint64_t entriesLba) {
        std::vector<std::uint8_t> h(ss);
        std::memcpy(h.data(), "EFI PART", 8);
        Put32(&h[8], 0x00010000);
        Put32(&h[12], 92);
        Put64(&h[24], self);
        Put64(&h[32], other);
        Put64(&h[40], 2 + entrySectors);
        Put64(&h[48], lastLba - entrySectors - 1);
        std::copy(disk.begin(), disk.end(), h.begin() + 56);
        Put64(&h[72], entriesLba);
        Put32(&h[80], 128);
        Put32(&h[84], 128);
        Put32(&h[88], entriesCrc);
        Put32(&h[16], Crc32(h.data(), 92));
        return h;
    };
    out.Sectors(ss, 1) = header(1, lastLba, 2);
    out.Sectors(2 * std::uint64_t{ss}, entrySectors) = entries;
    out.Sectors((lastLba - entrySectors) * ss, entrySectors) = entries;
    out.Sectors(lastLba * ss, 1) = header(lastLba, 1, lastLba - entrySectors);
    // Between the backup and the partition's end lies nothing: make sure nothing old does.
    out.Zero(partition.offset + partition.bytes,
             mediumBytes - (partition.offset + partition.bytes));
}

}  // namespace detail

using namespace detail;

namespace {

struct Regions {
    std::uint64_t medium;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // [begin, end), unclipped
    std::uint64_t partitionsEnd = 0;  // where the last partition named ends

    // The first and last MiB of a partition named as `first` and `count` units of `unit` bytes;
    // numbers from a damaged table may be anything.
    void AddPartition(std::uint64_t first, std::uint64_t count, std::uint64_t unit) {
        if (count == 0 || first >= (medium + unit - 1) / unit) {
            return;
        }
        const std::uint64_t begin = first * unit;
        const std::uint64_t end =
            count > (UINT64_MAX - begin) / unit ? UINT64_MAX : begin + count * unit;
        partitionsEnd = std::max(partitionsEnd, end);
        Add(begin, end);
    }
    void Add(std::uint64_t begin, std::uint64_t end) {
        const std::uint64_t span = std::min(MiB, end - begin);
        spans.emplace_back(begin, begin + span);
        spans.emplace_back(end - span, end);
    }
};

bool IsExtended(std::uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

void ReadMbr(Regions& r, const std::vector<std::uint8_t>& d, std::uint64_t unit) {
    if (d.size() < 512 || d[510] != 0x55 || d[511] != 0xAA) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        if ((d[446 + 16 * i] & 0x7F) != 0) {
            return;  // no partition table (a boot sector of a file system, or garbage)
        }
    }
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = &d[446 + 16 * i];
        // A GPT's protective entry names the whole medium, whose ends are cleared anyway.
        if (e[4] == 0 || e[4] == 0xEE) {
            continue;
        }
        const std::uint64_t start = Get32(e + 8);
        r.AddPartition(start, Get32(e + 12), unit);
        if (!IsExtended(e[4])) {
            continue;
        }
        // The chain of extended boot records, as far as the bytes we have reach.
        std::uint64_t ebr = start;
        for (int hop = 0; hop < 128; ++hop) {
            if (ebr > (d.size() - 512) / unit) {
                break;
            }
            const std::uint8_t* s = &d[ebr * unit];
            if (s[510] != 0x55 || s[511] != 0xAA) {
                break;
            }
            if (s[446 + 4] != 0) {
                r.AddPartition(ebr + Get32(s + 446 + 8), Get32(s + 446 + 12), unit);
            }
            const std::uint8_t* next = s + 446 + 16;
            if (!IsExtended(next[4]) || Get32(next + 8) == 0) {
                break;
            }
            ebr = start + Get32(next + 8);
        }
    }
}

void ReadGpt(Regions& r, const std::vector<std::uint8_t>& d, std::uint64_t unit) {
    if (d.size() < 2 * unit || std::memcmp(&d[unit], "EFI PART", 8) != 0) {
        return;
    }
    std::vector<std::uint8_t> h(d.begin() + unit, d.begin() + 2 * unit);
    const std::uint32_t size = Get32(&h[12]);
    if (size < 92 || size > unit) {
        return;
    }
    const std::uint32_t crc = Get32(&h[16]);
    Put32(&h[16], 0);
    if (Crc32(h.data(), size) != crc) {
        return;
    }
    // A backup header that is not at the medium's end marks where an image written onto a larger
    // medium ended; its last MiB holds the backup table.
    const std::uint64_t alternate = Get64(&h[32]);
    if (alternate < r.medium / unit) {
        const std::uint64_t end = (alternate + 1) * unit;
        r.spans.emplace_back(end - std::min(end, MiB), end);
    }
    const std::uint64_t entriesLba = Get64(&h[72]);
    const std::uint64_t count = Get32(&h[80]);
    const std::uint64_t entrySize = Get32(&h[84]);
    if (entrySize < 128 || entrySize % 8 != 0 || entrySize > 4096 || count > 65536 ||
        entriesLba > d.size() / unit) {
        return;
    }
    const std::uint64_t from = entriesLba * unit;
    const std::uint64_t available = std::min(count, (d.size() - from) / entrySize);
    if (available == count && Crc32(&d[from], count * entrySize) != Get32(&h[88])) {
        return;
    }
    for (std::uint64_t i = 0; i < available; ++i) {
        const std::uint8_t* e = &d[from + i * entrySize];
        if (std::all_of(e, e + 16, [](std::uint8_t b) { return b == 0; })) {
            continue;
        }
        const std::uint64_t first = Get64(e + 32);
        const std::uint64_t last = Get64(e + 40);
        if (last >= first) {
            r.AddPartition(first, last - first + 1, unit);
        }
    }
}

}  // namespace

std::uint64_t PartitionsEnd(std::uint64_t mediumBytes, std::uint32_t sectorSize,
                            const std::vector<std::uint8_t>& firstMiB) {
    const std::uint64_t ss = sectorSize == 0 ? 512 : sectorSize;
    Regions r{RoundDown(mediumBytes, ss), {}};
    ReadMbr(r, firstMiB, ss);
    ReadGpt(r, firstMiB, ss);
    return r.partitionsEnd;
}

std::vector<Extent> OldSignatureRegions(std::uint64_t mediumBytes, std::uint32_t sectorSize,
                                        const std::vector<std::uint8_t>& firstMiB) {
    const std::uint64_t ss = sectorSize == 0 ? 512 : sectorSize;
    const std::uint64_t medium = RoundDown(mediumBytes, ss);
    Regions r{medium, {}};
    if (medium == 0) {
        return {};
    }
    r.Add(0, medium);
    // An old MBR counts in the sectors of the system that wrote it: an image made on 512-byte
    // sectors says the same numbers on a medium of 4096-byte ones. Both readings are cleared.
    ReadMbr(r, firstMiB, ss);
    if (ss != 512) {
        ReadMbr(r, firstMiB, 512);
    }
    ReadGpt(r, firstMiB, 512);
    ReadGpt(r, firstMiB, 4096);

    std::vector<Extent> spans;
    for (auto [begin, end] : r.spans) {
        begin = RoundDown(begin, ss);
        end = std::min(RoundUp(std::min(end, medium), ss), medium);
        if (begin < end) {
            spans.push_back({begin, end - begin});
        }
    }
    std::sort(spans.begin(), spans.end(),
              [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    std::vector<Extent> merged;
    for (const Extent& e : spans) {
        if (!merged.empty() && merged.back().offset + merged.back().bytes >= e.offset) {
            Extent& last = merged.back();
            last.bytes = std::max(last.offset + last.bytes, e.offset + e.bytes) - last.offset;
        } else {
            merged.push_back(e);
        }
    }
    return merged;
}

}  // namespace diskformat
