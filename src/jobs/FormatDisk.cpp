#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "device/Disk.h"
#include "format/DiskFormat.h"
#include "jobs/ChunkEngine.h"
#include "jobs/FormatSteps.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

using jobsteps::JobFailure;
using jobsteps::JobRefusal;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
// The set-up writes and reads back in pieces of at most this much.
constexpr std::uint64_t PieceBytes = 4 * MiB;

diskformat::FileSystemChoice ChoiceOf(const std::string& name) {
    if (name == "fat32")
        return diskformat::FileSystemChoice::Fat32;
    if (name == "exfat")
        return diskformat::FileSystemChoice::ExFat;
    if (name.empty())
        return diskformat::FileSystemChoice::Auto;
    throw JobRefusal("The file system " + name + " is not one that can be laid out",
                     "choose fat32 or exfat");
}

using Extent = diskformat::Extent;

// The stretches the set-up writes: the old contents' signatures, the layout's zeroed areas and its
// pieces, merged. What ends up there is zeros with the pieces laid over them.
std::vector<Extent> Stretches(std::vector<Extent> extents, const diskformat::Layout& layout) {
    extents.insert(extents.end(), layout.zeroed.begin(), layout.zeroed.end());
    for (const diskformat::Piece& piece : layout.pieces)
        extents.push_back({piece.offset, piece.data.size()});
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    std::vector<Extent> merged;
    for (const Extent& e : extents) {
        if (e.bytes == 0)
            continue;
        if (!merged.empty() && merged.back().offset + merged.back().bytes >= e.offset) {
            Extent& last = merged.back();
            last.bytes = std::max(last.offset + last.bytes, e.offset + e.bytes) - last.offset;
        } else {
            merged.push_back(e);
        }
    }
    return merged;
}

// What the medium must hold at [offset, offset + bytes) once the layout is written.
void Expected(const diskformat::Layout& layout, std::uint64_t offset, std::uint64_t bytes,
              BYTE* out) {
    std::memset(out, 0, bytes);
    for (const diskformat::Piece& piece : layout.pieces) {
        const std::uint64_t a = std::max(offset, piece.offset);
        const std::uint64_t b = std::min(offset + bytes, piece.offset + piece.data.size());
        if (a < b)
            std::memcpy(out + (a - offset), piece.data.data() + (a - piece.offset), b - a);
    }
}

}  // namespace

namespace jobsteps {

bool LayOut(jobsteps::OpenMedium& medium, const diskformat::Layout& layout,
            ProgressCallback callback, const std::function<bool()>& cancelled) {
    Disk& disk = *medium.disk;
    Brennwick::stProgressInfo& record = *medium.record;
    const std::uint32_t ss = disk.sectorSize;
    const std::uint64_t mediumBytes = medium.sectors * ss;

    // What the medium held is told by its first MiB: its tables name where the rest lies.
    const std::uint64_t firstSectors = std::min<std::uint64_t>(medium.sectors, MiB / ss);
    ClearReportedError();
    std::vector<std::uint8_t> first;
    if (auto start = disk.ReadSectors(0, firstSectors))
        first.assign(start.get(), start.get() + firstSectors * ss);
    else
        throw JobFailure("Failed to read chunkdata", jobsteps::CauseOf(&disk));
    const std::vector<Extent> stretches =
        Stretches(diskformat::OldSignatureRegions(mediumBytes, ss, first), layout);

    std::uint64_t total = 0;
    for (const Extent& e : stretches)
        total += 2 * e.bytes;  // written, then read back
    // The label as stored: FAT keeps it in capitals.
    record.setUp =
        layout.summary + (layout.label.empty() ? "" : ", label \"" + layout.label + "\"");
    record.phase = Brennwick::PhaseFormat;
    record.sectorSize = ss;
    record.totalSectors = total / ss;
    record.currentSector = 0;
    record.phaseStartSector = 0;
    record.lastSampleTime = std::chrono::system_clock::now();
    record.touched = true;
    if (callback)
        callback(medium.record);
    std::uint64_t done = 0;
    auto progress = [&](std::uint64_t bytes) {
        done += bytes;
        record.currentSector = static_cast<std::int64_t>(done / ss);
        if (callback)
            callback(medium.record);
    };

    std::vector<BYTE> buffer(PieceBytes);
    for (const Extent& e : stretches) {
        for (std::uint64_t at = e.offset; at < e.offset + e.bytes; at += PieceBytes) {
            if (cancelled())
                return false;
            const std::uint64_t bytes = std::min(PieceBytes, e.offset + e.bytes - at);
            Expected(layout, at, bytes, buffer.data());
            ClearReportedError();
            if (!disk.WriteSectors(buffer.data(), at / ss, (at + bytes) / ss)) {
                const std::string cause = jobsteps::CauseOf(&disk);
                if (!jobsteps::MediumAnswers(medium.letter, ss))
                    throw jobsteps::MediumLost("Failed to write chunkdata: " + cause);
                throw JobFailure("Failed to write chunkdata", cause);
            }
            record.mediumChanged = true;
            progress(bytes);
        }
    }
    ClearReportedError();
    if (!disk.Flush())
        throw JobFailure("Failed to write chunkdata", jobsteps::CauseOf(&disk));

    // Read back with direct I/O: what the medium holds, not what a cache remembers.
    std::vector<BYTE> expected(PieceBytes);
    for (const Extent& e : stretches) {
        disk.ExpectReads(e.offset / ss, (e.offset + e.bytes) / ss);
        for (std::uint64_t at = e.offset; at < e.offset + e.bytes; at += PieceBytes) {
            if (cancelled())
                return false;
            const std::uint64_t bytes = std::min(PieceBytes, e.offset + e.bytes - at);
            Expected(layout, at, bytes, expected.data());
            bool same = false;
            std::string cause;
            for (int attempt = 0; !same && attempt <= jobsteps::CheckRereads; ++attempt) {
                ClearReportedError();
                auto data = disk.ReadSectors(at / ss, (at + bytes) / ss);
                if (!data) {
                    cause = jobsteps::CauseOf(&disk);
                    continue;
                }
                same = std::memcmp(data.get(), expected.data(), bytes) == 0;
            }
            if (!same) {
                if (!cause.empty() && !jobsteps::MediumAnswers(medium.letter, ss))
                    throw jobsteps::MediumLost("Verification failed: " + cause);
                // The first byte that differs is not known after rereads; the piece is.
                throw JobFailure("Verification failed at byte " + std::to_string(at), cause);
            }
            progress(bytes);
        }
    }
    // The system reads the new table, so that the new partition shows at once. A system that
    // cannot be asked sees it when the medium comes again: no reason to fail.
    DWORD returned = 0;
    ClearReportedError();
    if (!DeviceIoControl(disk.physicalHandle, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0,
                         &returned, nullptr))
        ReportLastError();
    return true;
}

std::vector<diskformat::Layout> PlanLayouts(std::vector<OpenMedium>& media,
                                            const JobOptions& options, ProgressCallback callback) {
    const diskformat::FileSystemChoice fs = ChoiceOf(options.fileSystem);
    // Every layout is decided before any medium is touched: a file system a medium cannot
    // hold, or a label it cannot take, is a refusal with nothing written.
    const auto now =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::random_device entropy;
    std::vector<diskformat::Layout> layouts(media.size());
    for (std::size_t i = 0; i < media.size(); ++i) {
        OpenMedium& m = media[i];
        if (!m.disk)
            continue;
        diskformat::FormatOptions format;
        format.fs = fs;
        format.label = options.label;
        // The serial from the time, as formatters make it; the table's identity from the
        // time and the medium too, so that two media set up together differ.
        format.volumeSerial = static_cast<std::uint32_t>(now / 10000000 ^ (now >> 32) ^
                                                         static_cast<std::uint64_t>(i));
        format.identitySeed = now ^ (std::uint64_t{entropy()} << 32) ^ entropy() ^
                              (static_cast<std::uint64_t>(m.letter) << 56);
        try {
            try {
                layouts[i] = diskformat::PlanLayout(m.sectors * m.disk->sectorSize,
                                                    m.disk->sectorSize, format);
            } catch (const diskformat::FormatRefusal& e) {
                throw JobRefusal(e.what());
            }
        } catch (...) {
            if (media.size() == 1)
                throw;
            m.disk.reset();
            FailMedium(callback, m.record);
        }
    }
    return layouts;
}

}  // namespace jobsteps

void FormatDisk(const std::vector<ChosenMedium>& chosen, ProgressCallback callback,
                const JobOptions& options) {
    std::vector<char> letters;
    for (const ChosenMedium& m : chosen)
        letters.push_back(m.letter);
    jobsteps::RunJobBody(callback, letters, [&](const jobsteps::JobRecords& records) {
        jobsteps::RequireDistinctMedia(letters);
        std::vector<jobsteps::OpenMedium> media =
            jobsteps::OpenMediaForWriting(chosen, records, callback);
        const std::vector<diskformat::Layout> layouts =
            jobsteps::PlanLayouts(media, options, callback);
        auto cancelled = [&] {
            if (AllJobsCancelled())
                return true;
            return std::any_of(records.begin(), records.end(),
                               [](const auto& record) { return record->cancel.load(); });
        };
        for (std::size_t i = 0; i < media.size(); ++i) {
            jobsteps::OpenMedium& m = media[i];
            if (!m.disk)
                continue;
            try {
                if (!LayOut(m, layouts[i], callback, cancelled))
                    return false;
            } catch (...) {
                if (media.size() == 1)
                    throw;
                jobsteps::FailMedium(callback, m.record);
                continue;
            }
            m.record->currentSector = static_cast<std::int64_t>(m.record->totalSectors.load());
            m.record->finished = true;
            if (callback)
                callback(m.record);
        }
        return true;
    });
}
