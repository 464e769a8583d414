// Where the device layer's diagnostics go: it prints them on standard output as they happen.
#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cli/Console.h"

namespace {

// The few descriptor calls below, under each system's names.
#if defined(_WIN32)
int MakePipe(int fds[2]) {
    return _pipe(fds, 4096, _O_BINARY | _O_NOINHERIT);
}
int Dup(int fd) {
    return _dup(fd);
}
int Dup2(int from, int to) {
    return _dup2(from, to);
}
void Close(int fd) {
    _close(fd);
}
long Read(int fd, char* buffer, unsigned size) {
    return _read(fd, buffer, size);
}
long Write(int fd, const char* buffer, unsigned size) {
    return _write(fd, buffer, size);
}
#else
int MakePipe(int fds[2]) {
    return pipe2(fds, O_CLOEXEC);
}
int Dup(int fd) {
    return dup(fd);
}
int Dup2(int from, int to) {
    return dup2(from, to);
}
void Close(int fd) {
    close(fd);
}
long Read(int fd, char* buffer, unsigned size) {
    return read(fd, buffer, size);
}
long Write(int fd, const char* buffer, unsigned size) {
    return write(fd, buffer, size);
}
#endif

constexpr int kStdout = 1;
constexpr int kStderr = 2;

}  // namespace

// Gives the line that stands for the repeats held back and sets the count to zero, so that they
// are told once. Empty when nothing was held back.
std::string RepeatedLines::Repeats() {
    if (repeats_ == 0)
        return {};
    std::string text = repeats_ == 1
                           ? "(the same error once more)\n"
                           : "(the same error " + std::to_string(repeats_) + " more times)\n";
    repeats_ = 0;
    return text;
}

// Works on whole lines, however the bytes were cut up. Fed "E\nE\nE\nF\n", it passes on "E\n",
// counts two repeats, then gives "(the same error 2 more times)\n" and "F\n".
std::string RepeatedLines::Feed(const std::string& bytes) {
    partial_ += bytes;
    std::string out;
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string line = partial_.substr(start, end + 1 - start);
        if (line == last_) {
            ++repeats_;
            continue;
        }
        out += Repeats();
        out += line;
        last_ = std::move(line);
    }
    // What follows the last line end stays here until the next Feed completes it or Finish hands
    // it out.
    partial_.erase(0, start);
    return out;
}

std::string RepeatedLines::Finish() {
    std::string out = Repeats();
    out += partial_;
    partial_.clear();
    return out;
}

struct DiagnosticsAroundBar::State {
    State(std::mutex& screen, bool aroundBar) : screen(screen), aroundBar(aroundBar) {}
    void Forward() {
        char buffer[4096];
        long n;
        while ((n = Read(reader, buffer, sizeof buffer)) > 0)
            Pass(lines.Feed(std::string(buffer, static_cast<std::size_t>(n))));
        Pass(lines.Finish());
    }

    // Runs on the forwarding thread and takes the screen mutex, so whoever waits for that thread
    // must not hold the mutex.
    void Pass(const std::string& text) {
        if (text.empty())
            return;
        std::lock_guard<std::mutex> lock(screen);
        if (aroundBar) {
            ClearBarLine();
            std::fflush(stderr);
        }
        // A write may take less than it was given, so the rest is offered again. An error drops
        // what remains of this piece.
        for (std::size_t done = 0; done < text.size();) {
            long w = Write(original, text.data() + done, static_cast<unsigned>(text.size() - done));
            if (w <= 0)
                break;
            done += static_cast<std::size_t>(w);
        }
        if (aroundBar)
            redraw = true;
    }

    std::mutex& screen;
    const bool aroundBar;
    RepeatedLines lines;
    // A duplicate of the real standard output, the way out while descriptor 1 leads into the pipe.
    int original = -1;
    int reader = -1;
    std::thread thread;
    std::atomic<bool> redraw{false};
};

DiagnosticsAroundBar::DiagnosticsAroundBar(std::mutex& screen, bool aroundBar) {
    int fds[2];
    // When the pipe or the redirection fails, state_ stays empty and diagnostics go straight to
    // standard output. The other methods check for that.
    if (MakePipe(fds) != 0)
        return;
    // Text buffered before the switch belongs to the old target and must leave before descriptor 1
    // changes.
    std::fflush(stdout);
    int original = Dup(kStdout);
    if (original < 0 || Dup2(fds[1], kStdout) < 0) {
        Close(fds[0]);
        Close(fds[1]);
        if (original >= 0)
            Close(original);
        return;
    }
    // Descriptor 1 is now the write end this object relies on. Were this one left open, the reader
    // would not see the end and the destructor's join would hang.
    Close(fds[1]);
    state_ = std::make_unique<State>(screen, aroundBar);
    state_->original = original;
    state_->reader = fds[0];
    // Started last, as Forward uses the descriptors set just above.
    state_->thread = std::thread([s = state_.get()] { s->Forward(); });
}

DiagnosticsAroundBar::~DiagnosticsAroundBar() {
    if (!state_)
        return;
    // Sends buffered text into the pipe while the thread still reads it.
    std::fflush(stdout);
    Dup2(state_->original, kStdout);  // drops the pipe's last writer: the thread sees the end
    state_->thread.join();
    Close(state_->reader);
    Close(state_->original);
}

bool DiagnosticsAroundBar::barNeedsRedraw() {
    return state_ && state_->redraw.exchange(false);
}

DiagnosticsToStderr::DiagnosticsToStderr() {
    // The buffer is flushed on both switches, here and in the destructor, so that text goes to the
    // target in force when it was printed.
    std::fflush(stdout);
    saved_ = Dup(kStdout);
    if (saved_ >= 0 && Dup2(kStderr, kStdout) < 0) {
        Close(saved_);
        saved_ = -1;
    }
}

DiagnosticsToStderr::~DiagnosticsToStderr() {
    std::fflush(stdout);
    if (saved_ >= 0) {
        Dup2(saved_, kStdout);
        Close(saved_);
    }
}
