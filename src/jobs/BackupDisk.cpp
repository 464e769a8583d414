#include <random>
#include <string>

#include "device/Disk.h"
#include "device/ImageFiles.h"
#include "jobs/ChunkEngine.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

using jobsteps::JobFailure;

namespace {

// The back-up is written under a name of its own beside the target and takes the target's name
// only once it is complete and proved; until then an older file of that name stays as it was,
// and a failed or cancelled back-up leaves nothing behind.
class PartFile {
  public:
    explicit PartFile(const std::string& target) {
        std::random_device random;
        char tag[32];
        std::snprintf(tag, sizeof tag, ".tessaroll-%08x.part", static_cast<unsigned>(random()));
        path_ = target + tag;
    }
    ~PartFile() {
        if (!kept_)
            DeleteFileA(path_.c_str());
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    const std::string& path() const { return path_; }

    // Gives the file the target's name, replacing an older one in one step.
    void MoveTo(const std::string& target) {
        ClearReportedError();
        if (!MoveFileExA(path_.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            ReportLastError();
            throw JobFailure("Failed to write chunkdata", LastReportedError());
        }
        kept_ = true;
    }

  private:
    std::string path_;
    bool kept_ = false;
};

}  // namespace

void BackupDisk(char driveLetter, const std::string& imagePath, ProgressCallback callback,
                const JobOptions& options) {
    // Released in reverse order on every way out: the engine with its record, the image file,
    // the part file (removed unless it became the back-up), then the medium.
    std::unique_ptr<Disk> medium;
    std::unique_ptr<PartFile> part;
    std::unique_ptr<RawDiskBase> image;
    std::unique_ptr<jobsteps::ChunkEngine> engine;
    try {
        // A back-up goes into a file, never onto a device: "/dev/sda" as the target would
        // overwrite a disk that is no listed medium.
        std::string problem = ImageTargetProblem(imagePath);
        if (!problem.empty())
            throw JobFailure("Failed to create the image file", problem);
        jobsteps::CheckMediumBeforeOpening(driveLetter, options.diskIdentity);

        medium.reset(new Disk(driveLetter, false));
        part = std::make_unique<PartFile>(imagePath);
        ClearReportedError();
        image = CreateImageTarget(part->path(), imagePath);
        if (!image->IsOpen())
            throw JobFailure("Failed to create the image file", jobsteps::CauseOf(image.get()));

        jobsteps::LockAndDismount(*medium);
        jobsteps::CheckStillTheChosenDisk(driveLetter, options.diskIdentity);

        image->sectorSize = medium->sectorSize;
        std::uint64_t mediumSectors = jobsteps::RequireSectorCount(*medium);

        engine = std::make_unique<jobsteps::ChunkEngine>(callback, medium->sectorSize);
        jobsteps::Transfer transfer;
        transfer.source = medium.get();
        transfer.target = image.get();
        transfer.sectors = mediumSectors;
        transfer.capacity = mediumSectors;
        if (!engine->Move(transfer, options.verify))
            return;
        // Closed before it is read back: the check opens the file afresh (and decodes it when
        // it was written compressed), and the flush dropped its pages from the cache, so the
        // check reads what the disk holds.
        image.reset();
        if (options.verify) {
            ClearReportedError();
            std::unique_ptr<RawDiskBase> copy = OpenBackUpCopy(part->path(), imagePath);
            if (!copy->IsOpen())
                throw JobFailure("Verification failed at byte 0", jobsteps::CauseOf(copy.get()));
            copy->sectorSize = medium->sectorSize;
            if (!engine->Check(*copy))
                return;
        }
        part->MoveTo(imagePath);
        engine->Finish();
    } catch (...) {
        jobsteps::ReportFailure(callback);
    }
}
