// Where the device layer's diagnostics go: it prints them on standard output as they happen.
#include <fcntl.h>

#include <atomic>
#include <cstdio>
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

struct DiagnosticsAroundBar::State {
    explicit State(std::mutex& screen) : screen(screen) {}
    void Forward() {
        char buffer[4096];
        long n;
        while ((n = Read(reader, buffer, sizeof buffer)) > 0) {
            std::lock_guard<std::mutex> lock(screen);
            ClearBarLine();
            std::fflush(stderr);
            for (long done = 0; done < n;) {
                long w = Write(original, buffer + done, static_cast<unsigned>(n - done));
                if (w <= 0)
                    break;
                done += w;
            }
            redraw = true;
        }
    }

    std::mutex& screen;
    int original = -1;
    int reader = -1;
    std::thread thread;
    std::atomic<bool> redraw{false};
};

DiagnosticsAroundBar::DiagnosticsAroundBar(std::mutex& screen) {
    int fds[2];
    if (MakePipe(fds) != 0)
        return;
    std::fflush(stdout);
    int original = Dup(kStdout);
    if (original < 0 || Dup2(fds[1], kStdout) < 0) {
        Close(fds[0]);
        Close(fds[1]);
        if (original >= 0)
            Close(original);
        return;
    }
    Close(fds[1]);
    state_ = std::make_unique<State>(screen);
    state_->original = original;
    state_->reader = fds[0];
    state_->thread = std::thread([s = state_.get()] { s->Forward(); });
}

DiagnosticsAroundBar::~DiagnosticsAroundBar() {
    if (!state_)
        return;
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
