#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "device/BlockMapFile.h"
#include "device/CompressedImageFile.h"
#include "device/Disk.h"
#include "device/ImageFiles.h"
#include "jobs/ChunkEngine.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"
#include "text/Escape.h"

using jobsteps::JobFailure;
using jobsteps::JobRefusal;

namespace {

// Checks each range of a block map against its checksum as the image is read.
class BlockMapCheck : public jobsteps::SourceCheck {
  public:
    explicit BlockMapCheck(const blockmap::BlockMap& map) : map_(map), hasher_(map.checksum) {}

    void Add(std::size_t run, std::uint64_t offset, const BYTE* data,
             std::uint64_t length) override {
        if (!map_.HasDigest(run) || offset >= map_.imageSize)
            return;
        // The last sector of an image may end inside it; the map hashes the image's bytes only.
        hasher_.Add(data, static_cast<std::size_t>(std::min(length, map_.imageSize - offset)));
    }

    void EndRun(std::size_t run) override {
        if (map_.HasDigest(run) && hasher_.Finish() != map_.Digest(run)) {
            throw JobFailure("The image does not match its block map (range " +
                             std::to_string(run + 1) + ")");
        }
    }

  private:
    const blockmap::BlockMap& map_;
    blockmap::RangeHasher hasher_;
};

// The map's ranges as runs of the medium's sectors, up to the image's last sector.
std::vector<jobsteps::SectorRun> RunsOf(const blockmap::BlockMap& map, std::uint32_t sectorSize,
                                        std::uint64_t imageSectors) {
    const std::uint64_t perBlock = map.blockSize / sectorSize;
    std::vector<jobsteps::SectorRun> runs;
    runs.reserve(map.ranges.size());
    for (const blockmap::Range& range : map.ranges)
        runs.push_back(
            {range.first * perBlock, std::min((range.last + 1) * perBlock, imageSectors)});
    return runs;
}

// Refuses a map that is not this image's, or whose image would not fit on the medium.
void RequireMapFits(const blockmap::BlockMap& map, const std::string& mapPath, RawDiskBase& image,
                    std::uint32_t sectorSize, std::uint64_t mediumSectors) {
    if (map.blockSize % sectorSize != 0) {
        throw JobRefusal("The block map does not fit the medium",
                         mapPath + " has blocks of " + std::to_string(map.blockSize) +
                             " bytes, no whole number of the medium's " +
                             std::to_string(sectorSize) + "-byte sectors");
    }
    if (image.IsLengthKnown()) {
        // One-byte sectors give the image's exact length.
        image.sectorSize = 1;
        const std::uint64_t imageBytes = image.GetSectorCount();
        image.sectorSize = sectorSize;
        if (imageBytes != map.imageSize) {
            throw JobRefusal("The block map does not fit the image",
                             mapPath + " is the map of an image of " +
                                 std::to_string(map.imageSize) + " bytes; the image holds " +
                                 std::to_string(imageBytes) + " bytes");
        }
    }
    const std::uint64_t available = std::uint64_t{sectorSize} * mediumSectors;
    if (map.imageSize > available) {
        throw JobRefusal(
            "The disk is too small.\nspace required: " + std::to_string(map.imageSize) +
            " Bytes\nspace available: " + std::to_string(available) + " Bytes");
    }
}

// What a transfer of `runs` (all of the image's `imageSectors` when null) writes into the
// medium's first `bytes`: the layer the capacity probe pushes its blocks out of a cache with. An
// image that can only be read in order (a compressed stream) is read from its start, the sectors
// between the runs dropped; a stream that ends there covers what it held. False when the image
// cannot be read there.
bool LayImageStart(RawDiskBase& image, const std::vector<jobsteps::SectorRun>* runs, bool inOrder,
                   std::uint64_t imageSectors, std::uint64_t bytes,
                   jobsteps::ImageStartLayer* layer) {
    const std::uint64_t sectorSize = image.sectorSize;
    const std::uint64_t regionEnd = std::min(bytes / sectorSize, imageSectors);
    const std::vector<jobsteps::SectorRun> whole{{0, imageSectors}};
    const std::vector<jobsteps::SectorRun>& laid = runs != nullptr ? *runs : whole;
    layer->bytes.assign(regionEnd * sectorSize, 0);
    layer->covered.clear();
    for (const jobsteps::SectorRun& read : inOrder ? whole : laid) {
        const std::uint64_t end = std::min(read.end, regionEnd);
        for (std::uint64_t at = read.first; at < end;) {
            const std::uint64_t next = jobsteps::ChunkEnd(at, end);
            ClearReportedError();
            auto data = image.ReadSectors(at, next);
            if (!data)
                return false;
            const std::uint64_t held = inOrder ? at + image.SectorsYielded() : next;
            for (const jobsteps::SectorRun& run : laid) {
                const std::uint64_t a = std::max(run.first, at);
                const std::uint64_t b = std::min({run.end, next, held});
                if (a >= b)
                    continue;
                std::memcpy(layer->bytes.data() + a * sectorSize,
                            data.get() + (a - at) * sectorSize, (b - a) * sectorSize);
                if (!layer->covered.empty() && layer->covered.back().second == a * sectorSize)
                    layer->covered.back().second = b * sectorSize;
                else
                    layer->covered.emplace_back(a * sectorSize, b * sectorSize);
            }
            at = next;
        }
    }
    return true;
}

// Where a backup GPT lies at a medium's end: its header in the last sector, its 128 entries of
// 128 bytes in the sectors before.
std::uint64_t BackupGptSectors(std::uint32_t sectorSize) {
    return 1 + (16384 + sectorSize - 1) / sectorSize;
}

// The sectors at the medium's end that a backup GPT of what it held before may still occupy and
// the image does not reach. An image smaller than the medium leaves them: a tool that finds the
// image's own table, or none, and a whole GPT at the end, reports a damaged table or repairs the
// wrong one.
jobsteps::SectorRun StaleGptTail(std::uint64_t imageSectors, std::uint64_t mediumSectors,
                                 std::uint32_t sectorSize) {
    const std::uint64_t gpt = std::min(mediumSectors, BackupGptSectors(sectorSize));
    return {std::min(mediumSectors, std::max(imageSectors, mediumSectors - gpt)), mediumSectors};
}

// Whether the sector holds a GPT header (its signature, "EFI PART"). A sector that cannot be read
// is taken as none: the check, not this look, judges the medium.
bool HoldsGptHeader(Disk& disk, std::uint64_t sector) {
    ClearReportedError();
    const auto data = disk.ReadSectors(sector, sector + 1);
    return data && disk.sectorSize >= 8 && std::memcmp(data.get(), "EFI PART", 8) == 0;
}

// Clears the tail on one medium after the image is written, and makes it land.
void ClearStaleGpt(jobsteps::OpenMedium& medium, const jobsteps::SectorRun& tail) {
    Disk& disk = *medium.disk;
    std::vector<BYTE> zeros((tail.end - tail.first) * disk.sectorSize, 0);
    ClearReportedError();
    if (!disk.WriteSectors(zeros.data(), tail.first, tail.end) || !disk.Flush()) {
        const std::string cause = jobsteps::CauseOf(&disk);
        if (!jobsteps::MediumAnswers(medium.letter, disk.sectorSize))
            throw jobsteps::MediumLost("Failed to write chunkdata: " + cause);
        throw JobFailure("Failed to write chunkdata", cause);
    }
}

// Reads the cleared tail back, as the check reads the image: a block that reads wrong is read
// again up to CheckRereads times.
void CheckStaleGptCleared(jobsteps::OpenMedium& medium, const jobsteps::SectorRun& tail) {
    Disk& disk = *medium.disk;
    const std::size_t bytes = (tail.end - tail.first) * disk.sectorSize;
    std::string cause;
    for (int attempt = 0; attempt <= jobsteps::CheckRereads; ++attempt) {
        ClearReportedError();
        auto data = disk.ReadSectors(tail.first, tail.end);
        if (!data) {
            cause = jobsteps::CauseOf(&disk);
            continue;
        }
        if (std::all_of(data.get(), data.get() + bytes, [](BYTE b) { return b == 0; }))
            return;
        cause.clear();
    }
    if (!cause.empty() && !jobsteps::MediumAnswers(medium.letter, disk.sectorSize))
        throw jobsteps::MediumLost("Verification failed: " + cause);
    throw JobFailure("Verification failed at byte " +
                         std::to_string(tail.first * disk.sectorSize),
                     cause);
}

}  // namespace

void WriteImage(const std::string& imagePath, const std::vector<ChosenMedium>& chosen,
                ProgressCallback callback, const JobOptions& options) {
    std::vector<char> letters;
    for (const ChosenMedium& m : chosen)
        letters.push_back(m.letter);
    // The name the image goes by: its path's, or the one its descriptor's path stands for.
    const std::string& imageName = options.imageName.empty() ? imagePath : options.imageName;
    jobsteps::RunJobBody(callback, letters, [&](const jobsteps::JobRecords& records) {
        jobsteps::RequireDistinctMedia(letters);
        // Only an ordinary file is an image: a disk or /dev/zero given as the image would copy
        // another disk, or nothing, and still "succeed".
        std::string problem = ImageSourceProblem(imagePath);
        if (!problem.empty())
            throw JobRefusal("Failed to open the image file", problem);
        // A map that cannot be used ends the job before a medium is touched.
        std::optional<blockmap::BlockMap> map;
        if (!options.blockMap.empty()) {
            try {
                map = blockmap::ReadBlockMap(options.blockMap);
            } catch (const blockmap::BlockMapError& e) {
                throw JobRefusal(e.what());
            }
        }
        for (char letter : letters) {
            // Writing a medium would destroy the image it is written from.
            if (DiskHoldsFile(letter, imagePath))
                throw JobRefusal(
                    "Failed to open the image file",
                    imageName + " lies on " + letter + ":, the medium it would be written onto");
        }

        // Released in reverse order on every way out: the engine, the image file, then the
        // media, whose destruction unlocks their volumes after the last message has gone out.
        std::vector<jobsteps::OpenMedium> media;
        std::unique_ptr<RawDiskBase> image;
        std::unique_ptr<jobsteps::ImageStartLayer> layer;
        std::unique_ptr<jobsteps::ChunkEngine> engine;

        // A medium in use or swapped is refused before anything is opened, the image included.
        jobsteps::CheckMediaBeforeOpening(chosen, records, callback);
        ClearReportedError();
        image = OpenImageFile(imagePath, imageName);
        // An unreadable image would otherwise look like an empty one and "succeed" with nothing
        // written; stop before a medium is even dismounted.
        if (!image->IsOpen()) {
            // A name swapped for a disk or a pipe since it was looked at is caught on what was
            // opened, before a byte of it is read.
            if (IsRefusedImage(image.get()))
                throw JobRefusal("Failed to open the image file", jobsteps::CauseOf(image.get()));
            throw JobFailure("Failed to open the image file", jobsteps::CauseOf(image.get()));
        }
        if (std::string refusal = ImageContentProblem(*image, imageName); !refusal.empty())
            throw JobRefusal(refusal);

        media = jobsteps::OpenMediaForWriting(chosen, records, callback);
        std::uint32_t sectorSize = 0;
        for (const jobsteps::OpenMedium& m : media) {
            if (m.disk)
                sectorSize = m.disk->sectorSize;
        }
        if (sectorSize == 0)
            return true;  // every medium failed, each on its own record
        image->sectorSize = sectorSize;
        std::uint64_t imageSectors = image->GetSectorCount();
        std::vector<jobsteps::SectorRun> runs;
        std::unique_ptr<BlockMapCheck> mapCheck;
        if (map) {
            // The map knows the length a stream does not record.
            imageSectors = map->imageSize / sectorSize + (map->imageSize % sectorSize != 0 ? 1 : 0);
            runs = RunsOf(*map, sectorSize, imageSectors);
            mapCheck = std::make_unique<BlockMapCheck>(*map);
        }
        engine = std::make_unique<jobsteps::ChunkEngine>(callback, sectorSize);
        std::vector<RawDiskBase*> direct;
        std::vector<std::size_t> mediumOf;  // by target
        for (jobsteps::OpenMedium& m : media) {
            if (!m.disk)
                continue;
            try {
                if (map)
                    RequireMapFits(*map, EscapeFileName(options.blockMap), *image, sectorSize,
                                   m.sectors);
                // A compressed image that records no length is checked chunk by chunk as it is
                // written.
                if (image->IsLengthKnown() && !map && imageSectors > m.sectors) {
                    const std::uint64_t required = std::uint64_t{sectorSize} * imageSectors;
                    const std::uint64_t available = std::uint64_t{sectorSize} * m.sectors;
                    throw JobRefusal(
                        "The disk is too small.\nspace required: " + std::to_string(required) +
                        " Bytes\nspace available: " + std::to_string(available) + " Bytes");
                }
                if (options.probe)
                    m.direct = jobsteps::OpenUnbuffered(*m.disk);
            } catch (...) {
                if (media.size() == 1)
                    throw;
                m.disk.reset();
                jobsteps::FailMedium(callback, m.record);
                continue;
            }
            const std::size_t t = engine->AddTarget(jobsteps::TargetOf(m));
            direct.resize(t + 1);
            direct[t] = m.direct.get();
            mediumOf.push_back(static_cast<std::size_t>(&m - media.data()));
        }
        if (!engine->AnyLive())
            return true;

        // A compressed image can only be read front to back, once.
        const bool streamed = dynamic_cast<CompressedImageFile*>(image.get()) != nullptr;
        if (options.probe) {
            // The probe pushes its blocks out of a card's cache with the image's own start (a
            // map's ranges there, the medium's own contents between them): what it writes then
            // need not be written twice, which on a slow stick is seconds. A compressed stream
            // keeps the start it decoded for the transfer to read once more. The length of a
            // stream that records none is only an estimate: it is read up to the push's end.
            // Damage in the start fails the job before anything is written.
            layer = std::make_unique<jobsteps::ImageStartLayer>();
            const std::uint64_t bytes = jobsteps::CapacityProbe::MostFlushBytes;
            const std::vector<jobsteps::SectorRun>* laid = map ? &runs : nullptr;
            bool laidOut = false;
            if (!streamed) {
                laidOut = LayImageStart(*image, laid, false, imageSectors, bytes, layer.get());
            } else {
                auto& stream = static_cast<CompressedImageFile&>(*image);
                const std::uint64_t readable =
                    image->IsLengthKnown() || map ? imageSectors : ~std::uint64_t{0};
                laidOut = stream.KeepStart(bytes) &&
                          LayImageStart(stream, laid, true, readable, bytes, layer.get()) &&
                          stream.ReadStartAgain();
            }
            if (!laidOut)
                throw JobFailure("Failed to read chunkdata", jobsteps::CauseOf(image.get()));
            if (!engine->Probe(direct, jobsteps::ProbeDepth::Quick, true, layer.get()))
                return false;
            for (jobsteps::OpenMedium& m : media)
                m.direct.reset();
        }
        if (options.verify) {
            // The check trails the transfer through a handle of its own: on a medium that reads
            // while it writes, or while a decoder keeps it waiting, most of it is then done by
            // the time the last block is written. Without that handle it follows the transfer.
            std::size_t t = 0;
            for (jobsteps::OpenMedium& m : media) {
                if (!m.disk)
                    continue;
                if (engine->Live(t)) {
                    m.readBack = jobsteps::TryOpenUnbuffered(*m.disk);
                    if (m.readBack)
                        engine->CheckWhileMoving(t, *m.readBack);
                }
                ++t;
            }
        }
        jobsteps::Transfer transfer;
        transfer.source = image.get();
        transfer.sectors = imageSectors;
        if (map) {
            transfer.runs = &runs;
            transfer.sourceCheck = mapCheck.get();
            transfer.sourceInOrder = streamed;
        }
        if (!engine->Move(transfer, options.verify))
            return false;
        for (jobsteps::OpenMedium& m : media)
            m.readBack.reset();
        // Each medium has its own end, and only the image's length (what a stream turned out
        // to hold) says where the image stops.
        std::vector<jobsteps::SectorRun> tails(mediumOf.size());
        for (std::size_t t = 0; t < mediumOf.size(); ++t) {
            jobsteps::OpenMedium& m = media[mediumOf[t]];
            tails[t] = StaleGptTail(engine->Moved(), m.sectors, sectorSize);
            if (!engine->Live(t) || tails[t].first == tails[t].end)
                continue;
            // Past the image the medium keeps its own contents, unless they are a backup GPT.
            if (!HoldsGptHeader(*m.disk, m.sectors - 1)) {
                tails[t] = {};
                continue;
            }
            try {
                ClearStaleGpt(m, tails[t]);
            } catch (...) {
                engine->Fail(t, std::current_exception());
            }
        }
        // The media are read back with direct I/O: what the device holds, not what a cache
        // remembers of it.
        if (options.verify) {
            std::vector<Disk*> disks;
            for (jobsteps::OpenMedium& m : media) {
                if (m.disk)
                    disks.push_back(m.disk.get());
            }
            if (!engine->Check([&](std::size_t t) -> RawDiskBase* { return disks[t]; }))
                return false;
            for (std::size_t t = 0; t < mediumOf.size(); ++t) {
                if (!engine->Live(t) || tails[t].first == tails[t].end)
                    continue;
                try {
                    CheckStaleGptCleared(media[mediumOf[t]], tails[t]);
                } catch (...) {
                    engine->Fail(t, std::current_exception());
                }
            }
        }
        engine->Finish();
        return true;
    });
}

void WriteImage(const std::string& imagePath, char driveLetter, ProgressCallback callback,
                const JobOptions& options) {
    WriteImage(imagePath, {{driveLetter, options.diskIdentity}}, callback, options);
}
