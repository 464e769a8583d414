/*
 * Copies one disk sector by sector onto one or several others. The source is locked, identified
 * and measured before a target is opened for writing, and its first sectors tell how much a target
 * must hold at least. Targets that don't qualify are dropped; the rest go to a ChunkEngine, which
 * moves the data, optionally checks it and sends the finished reports. The job body returns false
 * only for a cancel, while failures travel as exceptions or on a target's own record.
 */
#include <algorithm>
#include <vector>

#include "device/Disk.h"
#include "format/DiskFormat.h"
#include "jobs/ChunkEngine.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

using jobsteps::JobRefusal;

void CloneDisk(const ChosenMedium& source, const std::vector<ChosenMedium>& targets,
               ProgressCallback callback, const JobOptions& options) {
    std::vector<char> letters;
    for (const ChosenMedium& m : targets)
        letters.push_back(m.letter);
    jobsteps::RunJobBody(callback, letters, [&](const jobsteps::JobRecords& records) {
        // Refused before any medium is opened, since the same disk would otherwise be both read
        // and overwritten.
        if (std::find(letters.begin(), letters.end(), source.letter) != letters.end())
            throw JobRefusal("The source medium cannot be a target",
                             std::string(1, source.letter) + ": is only read");
        jobsteps::RequireDistinctMedia(letters);
        // Released in reverse order on every way out: the engine, the targets, then the source,
        // whose file systems are mounted again where they were.
        std::unique_ptr<Disk> from;
        std::vector<jobsteps::OpenMedium> media;
        std::unique_ptr<jobsteps::ChunkEngine> engine;

        jobsteps::CheckMediumBeforeOpening(source.letter, source.identity, false);
        jobsteps::CheckMediaBeforeOpening(targets, records, callback);
        // Only read; its file systems come off so that nothing changes it while it is read.
        from = std::make_unique<Disk>(source.letter, false);
        jobsteps::LockAndDismount(*from);
        // Compared again now that the disk is held, because the letter may have passed to another
        // medium since the check before opening.
        jobsteps::CheckStillTheChosenDisk(source.letter, source.identity);
        const std::uint64_t sourceSectors = jobsteps::RequireSectorCount(*from);
        const std::uint32_t sectorSize = from->sectorSize;

        // What lies beyond the source's last partition holds nothing a system would use: a target
        // that holds less than the source but all of its partitions takes the source up to its
        // own end.
        const std::uint64_t firstSectors =
            std::min<std::uint64_t>(sourceSectors, (std::uint64_t{1} << 20) / sectorSize);
        ClearReportedError();
        std::vector<std::uint8_t> first;
        if (auto start = from->ReadSectors(0, firstSectors))
            first.assign(start.get(), start.get() + firstSectors * sectorSize);
        else
            throw jobsteps::JobFailure("Failed to read chunkdata", jobsteps::CauseOf(from.get()));
        const std::uint64_t partitionsEnd =
            diskformat::PartitionsEnd(sourceSectors * sectorSize, sectorSize, first);
        // A result of 0 makes the whole source required, so no smaller target is accepted.
        // Otherwise the byte position is rounded up to whole sectors: with 512-byte sectors, an
        // end at byte 1049000 needs 2049 sectors, not 2048.
        const std::uint64_t needed =
            partitionsEnd == 0
                ? sourceSectors
                : std::min(sourceSectors, (partitionsEnd + sectorSize - 1) / sectorSize);

        media = jobsteps::OpenMediaForWriting(targets, records, callback);
        engine = std::make_unique<jobsteps::ChunkEngine>(callback, sectorSize);
        for (jobsteps::OpenMedium& m : media) {
            if (!m.disk)
                continue;
            try {
                if (m.disk->sectorSize != sectorSize)
                    throw JobRefusal("The media have sectors of different sizes",
                                     std::string(1, source.letter) + ": " +
                                         std::to_string(sectorSize) + " bytes, " + m.letter + ": " +
                                         std::to_string(m.disk->sectorSize) + " bytes");
                if (m.sectors < needed)
                    throw JobRefusal("The disk is too small.\nspace required: " +
                                     std::to_string(needed * sectorSize) +
                                     " Bytes\nspace available: " +
                                     std::to_string(m.sectors * sectorSize) + " Bytes");
            } catch (...) {
                // With a single target the refusal ends the job. With several, only this medium is
                // given up: its null disk makes the later loop skip it too, which keeps the
                // engine's indexes and `disks` in step.
                if (media.size() == 1)
                    throw;
                m.disk.reset();
                jobsteps::FailMedium(callback, m.record);
                continue;
            }
            const std::size_t t = engine->AddTarget(jobsteps::TargetOf(m));
            if (options.verify) {
                // Without a second handle the target is still verified, but wholly in Check after
                // the transfer.
                m.readBack = jobsteps::TryOpenUnbuffered(*m.disk);
                if (m.readBack)
                    engine->CheckWhileMoving(t, *m.readBack);
            }
        }
        // Having no target left is not a cancel, hence true.
        if (!engine->AnyLive())
            return true;

        jobsteps::Transfer transfer;
        transfer.source = from.get();
        transfer.sectors = sourceSectors;
        // If 600 of 1000 source sectors are needed, a target of 800 receives sectors 0 to 799, and
        // one of 1200 receives all 1000.
        transfer.clipToCapacity = true;
        const char letter = source.letter;
        transfer.sourceAnswers = [letter, sectorSize] {
            return jobsteps::MediumAnswers(letter, sectorSize);
        };
        if (!engine->Move(transfer, options.verify))
            return false;
        std::vector<Disk*> disks;
        for (jobsteps::OpenMedium& m : media) {
            // The trailing check reads through this handle until Move returns, so it can't be
            // closed earlier.
            m.readBack.reset();
            if (m.disk)
                disks.push_back(m.disk.get());
        }
        // A target that failed during Move keeps its entry in `disks`, so `t` still finds the
        // right disk for those after it.
        if (options.verify &&
            !engine->Check([&](std::size_t t) -> RawDiskBase* { return disks[t]; }))
            return false;
        engine->Finish();
        return true;
    });
}
