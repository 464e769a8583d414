#include <algorithm>
#include <cstring>

#include "device/Disk.h"
#include "jobs/ChunkEngine.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

void WipeDisk(char driveLetter, ProgressCallback callback, const JobOptions& options) {
    jobsteps::RunJobBody(callback, [&](const std::shared_ptr<Brennwick::stProgressInfo>& record) {
        record->letter = driveLetter;
        // Released in reverse order on every way out: the fill buffer, the engine with its record,
        // then the medium.
        std::unique_ptr<Disk> medium;
        std::unique_ptr<jobsteps::ChunkEngine> engine;
        std::unique_ptr<BYTE[]> fill;
        jobsteps::CheckMediumBeforeOpening(driveLetter, options.diskIdentity);
        medium.reset(new Disk(driveLetter, true));
        jobsteps::LockAndDismount(*medium);
        jobsteps::CheckStillTheChosenDisk(driveLetter, options.diskIdentity);

        std::uint64_t mediumSectors = jobsteps::RequireSectorCount(*medium);

        // One chunk's worth, written unchanged for every chunk: 0x01 over the first 1024 bytes,
        // zeros after them, so a wiped medium holds a known pattern.
        std::size_t fillBytes = std::size_t{medium->sectorSize} * ChunkSectors;
        fill.reset(new BYTE[fillBytes]());
        std::memset(fill.get(), 0x01, std::min<std::size_t>(1024, fillBytes));

        engine = std::make_unique<jobsteps::ChunkEngine>(callback, medium->sectorSize, record);
        jobsteps::Transfer transfer;
        transfer.pattern = fill.get();
        transfer.target = medium.get();
        transfer.sectors = mediumSectors;
        transfer.capacity = mediumSectors;
        if (!engine->Move(transfer, options.verify))
            return false;
        if (options.verify && !engine->Check(*medium))
            return false;
        engine->Finish();
        return true;
    });
}
