// How a job fails: its fixed English text, the cause, and what it leaves the medium as.
#pragma once

#include <stdexcept>
#include <string>

class RawDiskBase;

namespace jobsteps {

// A job's own failure: what() is the job's fixed English text, followed by ": " and the cause
// when one is known ("Failed to write chunkdata: The media is write protected.").
class JobFailure : public std::runtime_error {
  public:
    explicit JobFailure(const std::string& text, const std::string& cause = {});
    const std::string& text() const { return text_; }
    const std::string& cause() const { return cause_; }
    // A refusal: the job stopped before it touched anything, because what it was given is not
    // what it may work on (no file, a medium in use, claimed or swapped, an image it cannot
    // write).
    bool refused() const { return refused_; }
    // The medium no longer answers (unplugged, or it stopped answering): no finding about its
    // contents or its capacity can be made.
    bool mediumLost() const { return mediumLost_; }
    // A capacity probe found that the medium holds less than it claims.
    bool counterfeit() const { return counterfeit_; }

  protected:
    bool refused_ = false;
    bool mediumLost_ = false;
    bool counterfeit_ = false;

  private:
    std::string text_;
    std::string cause_;
};

class JobRefusal : public JobFailure {
  public:
    explicit JobRefusal(const std::string& text, const std::string& cause = {})
        : JobFailure(text, cause) {
        refused_ = true;
    }
};

// "The medium was removed or stopped answering (<what failed>)".
class MediumLost : public JobFailure {
  public:
    explicit MediumLost(const std::string& what);
};

class CounterfeitMedium : public JobFailure {
  public:
    explicit CounterfeitMedium(const std::string& text) : JobFailure(text) { counterfeit_ = true; }
};

// The cause that the device layer reported last on this thread, or what `device` knows better.
std::string CauseOf(const RawDiskBase* device);

}  // namespace jobsteps
