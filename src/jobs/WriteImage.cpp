#include <string>

#include "device/Disk.h"
#include "device/ImageFiles.h"
#include "jobs/ChunkEngine.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

using jobsteps::JobFailure;

void WriteImage(const std::string& imagePath, char driveLetter, ProgressCallback callback,
                const JobOptions& options) {
    // Released in reverse order on every way out: the engine with its record, the image file,
    // then the medium, whose destruction unlocks the volume after the last message has gone out.
    std::unique_ptr<Disk> medium;
    std::unique_ptr<RawDiskBase> image;
    std::unique_ptr<jobsteps::ChunkEngine> engine;
    try {
        // Only an ordinary file is an image: a disk or /dev/zero given as the image would copy
        // another disk, or nothing, and still "succeed".
        std::string problem = ImageSourceProblem(imagePath);
        if (!problem.empty())
            throw JobFailure("Failed to open the image file", problem);
        jobsteps::CheckMediumBeforeOpening(driveLetter, options.diskIdentity);

        medium.reset(new Disk(driveLetter, true));
        ClearReportedError();
        image = OpenImageFile(imagePath);
        // An unreadable image would otherwise look like an empty one and "succeed" with nothing
        // written; stop before the medium is even dismounted.
        if (!image->IsOpen())
            throw JobFailure("Failed to open the image file", jobsteps::CauseOf(image.get()));

        jobsteps::LockAndDismount(*medium);
        jobsteps::CheckStillTheChosenDisk(driveLetter, options.diskIdentity);

        image->sectorSize = medium->sectorSize;
        std::uint64_t mediumSectors = jobsteps::RequireSectorCount(*medium);
        std::uint64_t imageSectors = image->GetSectorCount();
        // A compressed image that records no length is checked chunk by chunk as it is written.
        if (image->IsLengthKnown() && imageSectors > mediumSectors) {
            std::uint64_t required = std::uint64_t{medium->sectorSize} * imageSectors;
            std::uint64_t available = std::uint64_t{medium->sectorSize} * mediumSectors;
            throw JobFailure("The disk is too small.\nspace required: " + std::to_string(required) +
                             " Bytes\nspace available: " + std::to_string(available) + " Bytes");
        }

        engine = std::make_unique<jobsteps::ChunkEngine>(callback, medium->sectorSize);
        jobsteps::Transfer transfer;
        transfer.source = image.get();
        transfer.target = medium.get();
        transfer.sectors = imageSectors;
        transfer.capacity = mediumSectors;
        if (!engine->Move(transfer, options.verify))
            return;
        // The medium is read back with direct I/O: what the device holds, not what a cache
        // remembers of it.
        if (options.verify && !engine->Check(*medium))
            return;
        engine->Finish();
    } catch (...) {
        jobsteps::ReportFailure(callback);
    }
}
