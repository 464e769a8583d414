// Lines over the window's socket pair with the worker, and the descriptors that travel with them.
#pragma once

#include <string>
#include <vector>

namespace worker {

// Sends `line` and a line feed on the stream socket `fd`, `fds` attached to its first byte
// (SCM_RIGHTS). False when the other side has gone (no SIGPIPE is raised).
bool SendLine(int fd, const std::string& line, const std::vector<int>& fds = {});

// The lines that arrive on a socket, and the descriptors that came with them.
class LineReader {
  public:
    enum class Result { Line, Timeout, End, TooLong, Error };

    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next whole line, without its line feed, waiting at most `timeoutMs` (-1: as long as it
    // takes). End: the other side closed its end (a part line before it is dropped). TooLong: no
    // line feed within kMaxLineBytes.
    Result Next(std::string* line, int timeoutMs);
    // The descriptors received so far, which the caller then owns (each close-on-exec).
    std::vector<int> TakeDescriptors();

  private:
    int fd_;
    std::string buffer_;
    std::vector<int> fds_;
    bool ended_ = false;
};

}  // namespace worker
