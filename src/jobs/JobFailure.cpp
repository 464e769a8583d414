/*
 * Composes the text of a job's failure and finds its cause: what() joins text and cause, while
 * both stay readable separately.
 */
#include "jobs/JobFailure.h"

#include "device/RawDisk.h"

namespace jobsteps {

JobFailure::JobFailure(const std::string& text, const std::string& cause)
    : std::runtime_error(cause.empty() ? text : text + ": " + cause), text_(text), cause_(cause) {}

MediumLost::MediumLost(const std::string& what)
    : JobFailure("The medium was removed or stopped answering" +
                 (what.empty() ? std::string() : " (" + what + ")")) {
    mediumLost_ = true;
}

// The device's own cause wins; the last reported error is only the fallback.
std::string CauseOf(const RawDiskBase* device) {
    if (device != nullptr) {
        std::string own = device->FailureCause();
        if (!own.empty())
            return own;
    }
    return LastReportedError();
}

}  // namespace jobsteps
