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
        if (map_.ranges[run].digest.empty() || offset >= map_.imageSize)
            return;
        // The last sector of an image may end inside it; the map hashes the image's bytes only.
        hasher_.Add(data, static_cast<std::size_t>(std::min(length, map_.imageSize - offset)));
    }

    void EndRun(std::size_t run) override {
        const std::string& expected = map_.ranges[run].digest;
        if (!expected.empty() && hasher_.Finish() != expected) {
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

// Lays the image's sectors that a transfer of `runs` (all of the image's `imageSectors` when
// null) writes into the medium's first `bytes` over `region`. An image that can only be read in
// order (a compressed stream) is read from its start, the sectors between the runs dropped; a
// stream that ends there lays what it held. False when the image cannot be read there.
bool LayImageStart(RawDiskBase& image, const std::vector<jobsteps::SectorRun>* runs, bool inOrder,
                   std::uint64_t imageSectors, BYTE* region, std::uint64_t bytes) {
    const std::uint64_t sectorSize = image.sectorSize;
    const std::uint64_t regionEnd = std::min(bytes / sectorSize, imageSectors);
    const std::vector<jobsteps::SectorRun> whole{{0, imageSectors}};
    const std::vector<jobsteps::SectorRun>& laid = runs != nullptr ? *runs : whole;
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
                if (a < b)
                    std::memcpy(region + a * sectorSize, data.get() + (a - at) * sectorSize,
                                (b - a) * sectorSize);
            }
            at = next;
        }
    }
    return true;
}

}  // namespace

void WriteImage(const std::string& imagePath, char driveLetter, ProgressCallback callback,
                const JobOptions& options) {
    jobsteps::RunJobBody(callback, [&](const std::shared_ptr<Brennwick::stProgressInfo>& record) {
        record->letter = driveLetter;
        // Released in reverse order on every way out: the engine with its record, the image file,
        // then the medium, whose destruction unlocks the volume after the last message has gone
        // out.
        std::unique_ptr<Disk> medium;
        std::unique_ptr<RawDiskBase> image;
        std::unique_ptr<RawDiskBase> checkReadBack;  // the engine's check reads through it
        std::unique_ptr<jobsteps::ChunkEngine> engine;
        // Only an ordinary file is an image: a disk or /dev/zero given as the image would copy
        // another disk, or nothing, and still "succeed".
        std::string problem = ImageSourceProblem(imagePath);
        if (!problem.empty())
            throw JobRefusal("Failed to open the image file", problem);
        // A map that cannot be used ends the job before the medium is touched.
        std::optional<blockmap::BlockMap> map;
        if (!options.blockMap.empty()) {
            try {
                map = blockmap::ReadBlockMap(options.blockMap);
            } catch (const blockmap::BlockMapError& e) {
                throw JobRefusal(e.what());
            }
        }
        jobsteps::CheckMediumBeforeOpening(driveLetter, options.diskIdentity);

        medium.reset(new Disk(driveLetter, true));
        ClearReportedError();
        image = OpenImageFile(imagePath);
        // An unreadable image would otherwise look like an empty one and "succeed" with nothing
        // written; stop before the medium is even dismounted.
        if (!image->IsOpen()) {
            // A name swapped for a disk or a pipe since it was looked at is caught on what was
            // opened, before a byte of it is read.
            if (IsRefusedImage(image.get()))
                throw JobRefusal("Failed to open the image file", jobsteps::CauseOf(image.get()));
            throw JobFailure("Failed to open the image file", jobsteps::CauseOf(image.get()));
        }
        if (std::string refusal = ImageContentProblem(*image, imagePath); !refusal.empty())
            throw JobRefusal(refusal);

        jobsteps::LockAndDismount(*medium);
        jobsteps::CheckStillTheChosenDisk(driveLetter, options.diskIdentity);

        std::uint64_t mediumSectors = jobsteps::RequireSectorCount(*medium);
        image->sectorSize = medium->sectorSize;
        std::uint64_t imageSectors = image->GetSectorCount();
        std::vector<jobsteps::SectorRun> runs;
        std::unique_ptr<BlockMapCheck> mapCheck;
        if (map) {
            RequireMapFits(*map, EscapeFileName(options.blockMap), *image, medium->sectorSize,
                           mediumSectors);
            // The map knows the length a stream does not record.
            imageSectors = map->imageSize / medium->sectorSize +
                           (map->imageSize % medium->sectorSize != 0 ? 1 : 0);
            runs = RunsOf(*map, medium->sectorSize, imageSectors);
            mapCheck = std::make_unique<BlockMapCheck>(*map);
        }
        // A compressed image that records no length is checked chunk by chunk as it is written.
        if (image->IsLengthKnown() && !map && imageSectors > mediumSectors) {
            std::uint64_t required = std::uint64_t{medium->sectorSize} * imageSectors;
            std::uint64_t available = std::uint64_t{medium->sectorSize} * mediumSectors;
            throw JobRefusal("The disk is too small.\nspace required: " + std::to_string(required) +
                             " Bytes\nspace available: " + std::to_string(available) + " Bytes");
        }

        // A compressed image can only be read front to back, once.
        const bool streamed = dynamic_cast<CompressedImageFile*>(image.get()) != nullptr;
        engine = std::make_unique<jobsteps::ChunkEngine>(callback, medium->sectorSize, record);
        std::uint64_t writtenAhead = 0;
        if (options.probe) {
            // The probe pushes its blocks out of a card's cache with the image's own start (a
            // map's ranges there, the medium's own contents between them): what it writes then
            // need not be written twice, which on a slow stick is seconds. A compressed stream
            // keeps the start it decoded for the transfer to read once more. The length of a
            // stream that records none is only an estimate: it is read up to the push's end.
            jobsteps::CapacityProbe::ImageStart imageStart;
            const std::vector<jobsteps::SectorRun>* laid = map ? &runs : nullptr;
            if (!streamed) {
                imageStart = [&, laid](BYTE* region, std::uint64_t bytes) {
                    return LayImageStart(*image, laid, false, imageSectors, region, bytes);
                };
            } else {
                auto& stream = static_cast<CompressedImageFile&>(*image);
                const std::uint64_t readable =
                    image->IsLengthKnown() || map ? imageSectors : ~std::uint64_t{0};
                imageStart = [&, laid, readable](BYTE* region, std::uint64_t bytes) {
                    return stream.KeepStart(bytes) &&
                           LayImageStart(stream, laid, true, readable, region, bytes) &&
                           stream.ReadStartAgain();
                };
            }
            if (!jobsteps::ProbeBeforeWriting(*engine, *medium, mediumSectors,
                                              std::move(imageStart), &writtenAhead))
                return false;
        }
        jobsteps::Transfer transfer;
        transfer.writtenAhead = writtenAhead;
        transfer.source = image.get();
        transfer.target = medium.get();
        transfer.sectors = imageSectors;
        transfer.capacity = mediumSectors;
        if (map) {
            transfer.runs = &runs;
            transfer.sourceCheck = mapCheck.get();
            transfer.sourceInOrder = streamed;
        }
        if (options.verify) {
            // The check trails the transfer through a handle of its own: on a medium that reads
            // while it writes, or while a decoder keeps it waiting, most of it is then done by
            // the time the last block is written. Without that handle it follows the transfer.
            checkReadBack = jobsteps::TryOpenUnbuffered(*medium);
            if (checkReadBack)
                engine->CheckWhileMoving(*checkReadBack);
        }
        if (!engine->Move(transfer, options.verify))
            return false;
        checkReadBack.reset();
        // The medium is read back with direct I/O: what the device holds, not what a cache
        // remembers of it.
        if (options.verify && !engine->Check(*medium))
            return false;
        engine->Finish();
        return true;
    });
}
