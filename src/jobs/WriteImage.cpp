#include <stdexcept>
#include <string>

#include "device/Disk.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

void WriteImage(const std::string& imagePath, char driveLetter, ProgressCallback callback,
                const JobOptions& options) {
    // Released in reverse order on every way out: the record, the image file, then the medium,
    // whose destruction unlocks the volume after the last message has gone out.
    std::unique_ptr<Disk> medium;
    std::unique_ptr<RawDiskBase> image;
    std::shared_ptr<Brennwick::stProgressInfo> record;
    try {
        medium.reset(new Disk(driveLetter, true));
        image.reset(new RawFile(imagePath, false));
        // An unreadable image would otherwise look like an empty one and "succeed" with nothing
        // written; stop before the medium is even dismounted.
        if (!image->IsOpen())
            throw std::runtime_error("Failed to open the image file");

        jobsteps::LockAndDismount(*medium);

        image->sectorSize = medium->sectorSize;
        std::uint64_t imageSectors = image->GetSectorCount();
        std::uint64_t mediumSectors = medium->GetSectorCount();
        if (imageSectors > mediumSectors) {
            std::uint64_t required = std::uint64_t{medium->sectorSize} * imageSectors;
            std::uint64_t available = std::uint64_t{medium->sectorSize} * mediumSectors;
            throw std::runtime_error(
                "The disk is too small.\nspace required: " + std::to_string(required) +
                " Bytes\nspace available: " + std::to_string(available) + " Bytes");
        }

        record = jobsteps::StartRecord(imageSectors, medium->sectorSize);
        if (callback)
            callback(record);

        for (std::uint64_t position = 0; position < imageSectors; position += ChunkSectors) {
            if (record->cancel)
                return;
            std::uint64_t end = jobsteps::ChunkEnd(position, imageSectors);
            auto chunk = image->ReadSectors(position, end);
            if (!chunk)
                throw std::runtime_error("Failed to read chunkdata");
            if (!medium->WriteSectors(chunk.get(), position, end)) {
                throw std::runtime_error("Failed to write chunkdata");
            }
            chunk.reset();
            record->currentSector = static_cast<std::int64_t>(position);
            if (callback)
                callback(record);
        }

        // Until the device has the data, "finished" would be a promise, not a fact.
        if (imageSectors > 0 && !medium->Flush()) {
            throw std::runtime_error("Failed to write chunkdata");
        }
        record->finished = true;
        record->currentSector = static_cast<std::int64_t>(imageSectors);
        if (callback)
            callback(record);
    } catch (...) {
        jobsteps::ReportFailure(callback);
    }
}
