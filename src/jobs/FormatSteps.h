// The quick set-up's steps, shared by the set-up on its own (FormatDisk) and the wipe that ends
// with it.
#pragma once

#include <functional>
#include <vector>

#include "format/DiskFormat.h"
#include "jobs/JobSteps.h"

namespace jobsteps {

// The layout of every medium made ready (options.fileSystem, options.label), decided before any
// medium is touched. A medium that cannot take it (too small for the file system, a label the
// file system cannot hold) is a refusal: with one medium the job's (thrown), with several that
// medium's own (FailMedium, its disk released and left out). A file system that is none of the
// known ones refuses the job.
std::vector<diskformat::Layout> PlanLayouts(std::vector<OpenMedium>& media,
                                            const JobOptions& options, ProgressCallback callback);

// Lays `layout` out on one medium made ready: the signatures of what the medium held cleared
// where its old tables named them, the new table and file system written, flushed and read back
// (a piece that reads back wrong is read up to CheckRereads times more), then the system asked to
// read the new table. Reports on the medium's record as PhaseFormat, the bytes written and read
// back counting as its progress; the record's `setUp` names the layout. Throws JobFailure (or
// MediumLost) when the medium fails; false when `cancelled` said so.
bool LayOut(OpenMedium& medium, const diskformat::Layout& layout, ProgressCallback callback,
            const std::function<bool()>& cancelled);

}  // namespace jobsteps
