#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "device/Disk.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

void WipeDisk(char driveLetter, ProgressCallback callback, const JobOptions& options) {
    // Released in reverse order on every way out: the fill buffer, the record, then the medium.
    std::unique_ptr<Disk> medium;
    std::shared_ptr<Brennwick::stProgressInfo> record;
    std::unique_ptr<BYTE[]> fill;
    try {
        medium.reset(new Disk(driveLetter, true));
        jobsteps::LockAndDismount(*medium);

        std::uint64_t mediumSectors = medium->GetSectorCount();

        record = jobsteps::StartRecord(mediumSectors, medium->sectorSize);
        if (callback)
            callback(record);

        // One chunk's worth, written unchanged for every chunk: 0x01 over the first 1024 bytes,
        // zeros after them, so a wiped medium holds a known pattern.
        std::size_t fillBytes = std::size_t{medium->sectorSize} * ChunkSectors;
        fill.reset(new BYTE[fillBytes]());
        std::memset(fill.get(), 0x01, std::min<std::size_t>(1024, fillBytes));

        for (std::uint64_t position = 0; position < mediumSectors; position += ChunkSectors) {
            if (record->cancel)
                return;
            std::uint64_t end = jobsteps::ChunkEnd(position, mediumSectors);
            if (!medium->WriteSectors(fill.get(), position, end)) {
                throw std::runtime_error("Failed to write chunkdata");
            }
            record->currentSector = static_cast<std::int64_t>(position);
            if (callback)
                callback(record);
        }

        if (mediumSectors > 0 && !medium->Flush()) {
            throw std::runtime_error("Failed to write chunkdata");
        }
        record->finished = true;
        record->currentSector = static_cast<std::int64_t>(mediumSectors);
        if (callback)
            callback(record);
    } catch (...) {
        jobsteps::ReportFailure(callback);
    }
}
