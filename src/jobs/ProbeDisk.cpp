#include "device/Disk.h"
#include "jobs/ChunkEngine.h"
#include "jobs/JobSteps.h"
#include "jobs/Jobs.h"

void ProbeDisk(const std::vector<ChosenMedium>& chosen, ProgressCallback callback,
               const JobOptions&) {
    std::vector<char> letters;
    for (const ChosenMedium& m : chosen)
        letters.push_back(m.letter);
    jobsteps::RunJobBody(callback, letters, [&](const jobsteps::JobRecords& records) {
        jobsteps::RequireDistinctMedia(letters);
        // Released in reverse order on every way out: the engine, then the media with their
        // unbuffered handles, whose destruction unlocks the volumes. Nothing may write a medium
        // behind the probe's back while blocks are out: each is locked and dismounted.
        std::vector<jobsteps::OpenMedium> media;
        std::unique_ptr<jobsteps::ChunkEngine> engine;
        media = jobsteps::OpenMediaForWriting(chosen, records, callback);
        std::vector<RawDiskBase*> direct;
        for (jobsteps::OpenMedium& m : media) {
            if (!m.disk)
                continue;
            try {
                m.direct = jobsteps::OpenUnbuffered(*m.disk);
            } catch (...) {
                if (media.size() == 1)
                    throw;
                m.disk.reset();
                jobsteps::FailMedium(callback, m.record);
                continue;
            }
            if (!engine)
                engine = std::make_unique<jobsteps::ChunkEngine>(callback, m.disk->sectorSize);
            engine->AddTarget(jobsteps::TargetOf(m));
            direct.push_back(m.direct.get());
        }
        if (!engine)
            return true;  // every medium failed, each on its own record
        // A medium that holds less than it claims is a finding, not a failure.
        if (!engine->Probe(direct, jobsteps::ProbeDepth::Thorough, false))
            return false;
        engine->Finish();
        return true;
    });
}

void ProbeDisk(char driveLetter, ProgressCallback callback, const JobOptions& options) {
    ProbeDisk({{driveLetter, options.diskIdentity}}, callback, options);
}
