#include <algorithm>
#include <cstring>

#include "device/Disk.h"
#include "jobs/ChunkEngine.h"
#include "jobs/FormatSteps.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

void WipeDisk(const std::vector<ChosenMedium>& chosen, ProgressCallback callback,
              const JobOptions& options) {
    std::vector<char> letters;
    for (const ChosenMedium& m : chosen)
        letters.push_back(m.letter);
    jobsteps::RunJobBody(callback, letters, [&](const jobsteps::JobRecords& records) {
        jobsteps::RequireDistinctMedia(letters);
        // Released in reverse order on every way out: the engine, the fill buffer, then the
        // media.
        std::vector<jobsteps::OpenMedium> media;
        std::unique_ptr<BYTE[]> fill;
        std::unique_ptr<jobsteps::ChunkEngine> engine;
        media = jobsteps::OpenMediaForWriting(chosen, records, callback);
        // The layout that ends the wipe is decided first: a medium that cannot take it is
        // refused before its wipe begins, not after an hour of it.
        std::vector<diskformat::Layout> layouts;
        if (options.format)
            layouts = jobsteps::PlanLayouts(media, options, callback);

        std::uint32_t sectorSize = 0;
        std::uint64_t most = 0;
        for (const jobsteps::OpenMedium& m : media) {
            if (!m.disk)
                continue;
            sectorSize = m.disk->sectorSize;
            most = std::max(most, m.sectors);
        }
        if (sectorSize == 0)
            return true;  // every medium failed, each on its own record

        // One chunk's worth, written unchanged for every chunk: 0x01 over the first 1024 bytes,
        // zeros after them, so a wiped medium holds a known pattern.
        std::size_t fillBytes = std::size_t{sectorSize} * ChunkSectors;
        fill.reset(new BYTE[fillBytes]());
        std::memset(fill.get(), 0x01, std::min<std::size_t>(1024, fillBytes));

        engine = std::make_unique<jobsteps::ChunkEngine>(callback, sectorSize);
        std::vector<Disk*> disks;
        std::vector<std::size_t> mediumOf;  // by target
        for (std::size_t i = 0; i < media.size(); ++i) {
            if (!media[i].disk)
                continue;
            engine->AddTarget(jobsteps::TargetOf(media[i]));
            disks.push_back(media[i].disk.get());
            mediumOf.push_back(i);
        }
        // Each medium is wiped to its own end.
        jobsteps::Transfer transfer;
        transfer.pattern = fill.get();
        transfer.sectors = most;
        if (!engine->Move(transfer, options.verify))
            return false;
        if (options.verify &&
            !engine->Check([&](std::size_t t) -> RawDiskBase* { return disks[t]; }))
            return false;
        // Only now, each wiped medium proved to hold the pattern, its new table and file system:
        // a medium that then fails keeps a complete wipe under what the set-up left.
        if (options.format) {
            auto cancelled = [&] { return engine->Cancelled(); };
            for (std::size_t t = 0; t < mediumOf.size(); ++t) {
                if (!engine->Live(t))
                    continue;
                const std::size_t i = mediumOf[t];
                try {
                    if (!jobsteps::LayOut(media[i], layouts[i], callback, cancelled))
                        return false;
                } catch (...) {
                    engine->Fail(t, std::current_exception());
                }
            }
        }
        engine->Finish();
        return true;
    });
}

void WipeDisk(char driveLetter, ProgressCallback callback, const JobOptions& options) {
    WipeDisk({{driveLetter, options.diskIdentity}}, callback, options);
}
