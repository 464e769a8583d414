#include <stdexcept>
#include <string>

#include "device/Disk.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

void BackupDisk(char driveLetter, const std::string& imagePath, ProgressCallback callback,
                const JobOptions& options) {
    // Released in reverse order on every way out: the record, the image file, then the medium.
    std::unique_ptr<Disk> medium;
    std::unique_ptr<RawDiskBase> image;
    std::shared_ptr<Brennwick::stProgressInfo> record;
    try {
        medium.reset(new Disk(driveLetter, false));
        // An existing file of that name is emptied here, before the volume is touched.
        image.reset(new RawFile(imagePath, true));
        if (!image->IsOpen())
            throw std::runtime_error("Failed to create the image file");

        jobsteps::LockAndDismount(*medium);

        image->sectorSize = medium->sectorSize;
        std::uint64_t mediumSectors = medium->GetSectorCount();

        record = jobsteps::StartRecord(mediumSectors, medium->sectorSize);
        if (callback)
            callback(record);

        for (std::uint64_t position = 0; position < mediumSectors; position += ChunkSectors) {
            if (record->cancel)
                return;
            std::uint64_t end = jobsteps::ChunkEnd(position, mediumSectors);
            auto chunk = medium->ReadSectors(position, end);
            if (!chunk)
                throw std::runtime_error("Failed to read chunkdata");
            if (!image->WriteSectors(chunk.get(), position, end)) {
                throw std::runtime_error("Failed to write chunkdata");
            }
            chunk.reset();
            record->currentSector = static_cast<std::int64_t>(position);
            if (callback)
                callback(record);
        }

        // The image is only a back-up once it is on its disk.
        if (!image->Flush())
            throw std::runtime_error("Failed to write chunkdata");
        record->finished = true;
        record->currentSector = static_cast<std::int64_t>(mediumSectors);
        if (callback)
            callback(record);
    } catch (...) {
        jobsteps::ReportFailure(callback);
    }
}
