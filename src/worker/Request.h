// What the window asks of the privileged worker (`tessaroll-cli worker`). The two talk over a
// socket pair that the window made: one JSON object per line both ways, each with the protocol's
// version "v". The worker reads this side as hostile input: anything that is not exactly one of
// these lines is refused.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/Jobs.h"

namespace worker {

constexpr int kProtocolVersion = 1;
// The longest line either side takes: a request names a few media and one file name.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Media one request may name: every drive letter there is.
constexpr std::size_t kMaxMedia = 23;

enum class Job { Write, Backup, Wipe, Format };

struct Request {
    Job job = Job::Write;
    // Each with the identity the window saw (GetDiskIdentity): the worker finds the medium by it
    // in its own listing. The letters are the window's, and name the media in the answers.
    std::vector<ChosenMedium> media;
    // Write: the image's file name without its folder, which decides how it is read (.img byte
    // for byte, .xz decoded); backup: the name the back-up will get, which decides its format.
    // Only ever a name: the files themselves travel as descriptors.
    std::string name;
    bool verify = true;
    bool probe = false;      // write: probe each medium's capacity first
    bool blockMap = false;   // write: a block map's descriptor follows the image's
    bool format = true;      // wipe: lay out a partition table and file system afterwards
    std::string fileSystem;  // wipe and format: "", "fat32" or "exfat"
    std::string label;       // wipe and format: the volume label
};

// The descriptors that travel with the request line (SCM_RIGHTS), in this order: write: the image,
// then the block map when `blockMap`; backup: the file the back-up goes into; none otherwise.
std::size_t DescriptorCount(const Request& request);

// A line that is not what this side of the protocol takes; what() says why.
class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The job's word in the protocol ("write", "backup", "wipe", "format").
const char* JobWord(Job job);

// The request as one line (no line feed).
std::string RequestLine(const Request& request);
// The window's first line. Throws ProtocolError for anything else: another version or type,
// missing, unknown or mistyped members, a name that is a path, letters that are no drive letters
// or repeat, more or fewer media than the job takes.
Request ParseRequest(std::string_view line);

// Stops the running job as the Cancel button would.
std::string CancelLine();
// The only line the window may send once the job runs; throws ProtocolError for any other.
void ParseCancel(std::string_view line);

}  // namespace worker
