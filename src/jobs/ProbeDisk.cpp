#include "device/Disk.h"
#include "jobs/ChunkEngine.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

void ProbeDisk(char driveLetter, ProgressCallback callback, const JobOptions& options) {
    jobsteps::RunJobBody(callback, [&](const std::shared_ptr<Brennwick::stProgressInfo>& record) {
        record->letter = driveLetter;
        // Released in reverse order on every way out: the unbuffered handle, the engine with its
        // record, then the medium, whose destruction unlocks the volume.
        std::unique_ptr<Disk> medium;
        std::unique_ptr<jobsteps::ChunkEngine> engine;
        std::unique_ptr<RawDiskBase> direct;
        jobsteps::CheckMediumBeforeOpening(driveLetter, options.diskIdentity);
        medium.reset(new Disk(driveLetter, true));
        // Nothing may write the medium behind the probe's back while blocks are out.
        jobsteps::LockAndDismount(*medium);
        jobsteps::CheckStillTheChosenDisk(driveLetter, options.diskIdentity);
        std::uint64_t sectors = jobsteps::RequireSectorCount(*medium);

        engine = std::make_unique<jobsteps::ChunkEngine>(callback, medium->sectorSize, record);
        direct = jobsteps::OpenUnbuffered(*medium);
        jobsteps::ProbeFindings findings;
        if (!engine->Probe(*direct, sectors, jobsteps::ProbeDepth::Thorough, &findings))
            return false;
        engine->Finish();
        return true;
    });
}
