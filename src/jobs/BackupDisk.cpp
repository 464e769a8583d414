#include <string>

#include "codecs/Codecs.h"
#include "device/Disk.h"
#include "device/ImageFiles.h"
#include "jobs/ChunkEngine.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"
#include "platform/platform_ext.h"

using jobsteps::JobFailure;
using jobsteps::JobRefusal;

namespace {

// The back-up is written as a file of its own beside the target (unnamed where the file system
// allows) and takes the target's name only once it is complete and proved; until then an older
// file of that name stays as it was, and a failed or cancelled back-up leaves nothing behind.
class PartFile {
  public:
    explicit PartFile(const std::string& target) : target_(target) {
        ClearReportedError();
        handle_ = CreatePendingFile(target.c_str());
        if (handle_ == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            ReportLastError();
            // What the name reached when it was opened is no file: a refusal like the early one.
            if (error == ERROR_BAD_FILE_TYPE) {
                std::string problem = ImageTargetProblem(target);
                throw JobRefusal("Failed to create the image file",
                                 problem.empty() ? target + " is not an ordinary file" : problem);
            }
            throw JobFailure("Failed to create the image file", LastReportedError());
        }
    }
    ~PartFile() { CloseHandle(handle_); }  // removes it unless it became the back-up
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Opens the file itself, for writing it and for reading it back.
    std::string path() const { return GetPendingFilePath(handle_); }
    std::uint64_t limit() const { return GetPendingFileLimit(handle_); }
    std::uint64_t size() const { return GetPendingFileSize(handle_); }

    // Gives the file the target's name, replacing an older one in one step.
    void Commit() {
        ClearReportedError();
        if (!CommitPendingFile(handle_)) {
            const DWORD error = GetLastError();
            ReportLastError();
            if (error == ERROR_PATH_NOT_FOUND)
                throw JobFailure(
                    "Failed to write chunkdata",
                    "the folder of " + target_ + " was renamed or removed during the back-up");
            throw JobFailure("Failed to write chunkdata", LastReportedError());
        }
    }

  private:
    std::string target_;
    HANDLE handle_;
};

// Bytes a back-up's writer may still have in flight when one of its writes fails.
constexpr std::uint64_t kWritesInFlight = std::uint64_t{64} << 20;

// The size of the file at `path` now; 0 when it cannot be had.
std::uint64_t FileSizeAt(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    LARGE_INTEGER size{};
    const bool known = GetFileSizeEx(file, &size) != FALSE;
    CloseHandle(file);
    return known ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

std::string TooLargeText(std::uint64_t limit) {
    const std::uint64_t bytes = limit + 1;
    return "The target file system cannot hold files larger than " +
           (bytes >= (std::uint64_t{1} << 30) ? std::to_string(bytes >> 30) + " GiB"
                                              : std::to_string(bytes >> 20) + " MiB");
}

}  // namespace

void BackupDisk(char driveLetter, const std::string& imagePath, ProgressCallback callback,
                const JobOptions& options) {
    jobsteps::RunJobBody(callback, {driveLetter}, [&](const jobsteps::JobRecords& records) {
        // Released in reverse order on every way out: the engine, the image file, the part file
        // (removed unless it became the back-up), then the medium.
        std::unique_ptr<Disk> medium;
        std::unique_ptr<PartFile> part;
        std::unique_ptr<RawDiskBase> image;
        std::unique_ptr<RawDiskBase> copy;
        std::unique_ptr<jobsteps::ChunkEngine> engine;
        // A back-up goes into a file, never onto a device: "/dev/sda" as the target would
        // overwrite a disk that is no listed medium.
        // A file the caller made is no path of ours to check: it was checked where it was made.
        const bool ownFile = options.backupFile.empty();
        if (ownFile) {
            std::string problem = ImageTargetProblem(imagePath);
            if (!problem.empty())
                throw JobRefusal("Failed to create the image file", problem);
        }
        // A write-protected medium can still be saved: the back-up only reads it.
        jobsteps::CheckMediumBeforeOpening(driveLetter, options.diskIdentity, false);

        medium.reset(new Disk(driveLetter, false));
        if (ownFile)
            part = std::make_unique<PartFile>(imagePath);
        const std::string partPath = ownFile ? part->path() : options.backupFile;
        // A file system that cannot hold the whole medium (FAT and its 4 GiB) would fail the
        // back-up at its end; a raw one is known to be too large before the medium is touched.
        const std::uint64_t limit = ownFile ? part->limit() : options.backupFileLimit;
        if (limit != UINT64_MAX && codecs::TargetFormatForName(imagePath) == codecs::Format::Raw) {
            const std::uint64_t sectors = jobsteps::RequireSectorCount(*medium);
            if (sectors * medium->sectorSize > limit)
                throw JobRefusal(TooLargeText(limit));
        }
        ClearReportedError();
        image = CreateImageTarget(partPath, imagePath);
        if (!image->IsOpen())
            throw JobFailure("Failed to create the image file", jobsteps::CauseOf(image.get()));

        jobsteps::LockAndDismount(*medium);
        jobsteps::CheckStillTheChosenDisk(driveLetter, options.diskIdentity);

        std::uint64_t mediumSectors = jobsteps::RequireSectorCount(*medium);
        image->sectorSize = medium->sectorSize;

        engine = std::make_unique<jobsteps::ChunkEngine>(callback, medium->sectorSize);
        jobsteps::Target target;
        target.record = records[0];
        target.device = image.get();
        target.capacity = mediumSectors;
        target.isMedium = false;
        // A compressed back-up that outgrew the file system's limit: the write failed close to
        // the limit (a few writes in flight short of it).
        const char* writeFailure = "Failed to write chunkdata";
        PartFile* partFile = part.get();
        target.explainFailure = [limit, partFile, partPath, writeFailure](const JobFailure& e) {
            if (limit != UINT64_MAX && e.text() == writeFailure &&
                (partFile != nullptr ? partFile->size() : FileSizeAt(partPath)) + kWritesInFlight >=
                    limit)
                throw JobFailure(TooLargeText(limit));
        };
        engine->AddTarget(std::move(target));
        jobsteps::Transfer transfer;
        transfer.source = medium.get();
        transfer.sectors = mediumSectors;
        transfer.writeFailure = writeFailure;
        const std::uint32_t sectorSize = medium->sectorSize;
        transfer.sourceAnswers = [driveLetter, sectorSize] {
            return jobsteps::MediumAnswers(driveLetter, sectorSize);
        };
        if (!engine->Move(transfer, options.verify))
            return false;
        if (!engine->AnyLive())
            return true;
        // Closed before it is read back: the check opens the file afresh (and decodes it when
        // it was written compressed), and the flush dropped its pages from the cache, so the
        // check reads what the disk holds.
        image.reset();
        if (options.verify) {
            const bool checked = engine->Check([&](std::size_t) -> RawDiskBase* {
                ClearReportedError();
                copy = OpenBackUpCopy(partPath, imagePath);
                if (!copy->IsOpen())
                    throw JobFailure("Verification failed at byte 0",
                                     jobsteps::CauseOf(copy.get()));
                copy->sectorSize = medium->sectorSize;
                return copy.get();
            });
            if (!checked)
                return false;
            if (!engine->AnyLive())
                return true;
        }
        if (part)
            part->Commit();
        engine->Finish();
        return true;
    });
}
