// Measures a piece of work in a child process of its own: how far its peak memory rose above what
// the process held when it started, and its CPU time. A child starts its peak (getrusage's
// ru_maxrss) at the memory it holds, so neither earlier tests nor the parent's peaks count. POSIX
// only; under a sanitizer the figures are the sanitizer's, and tests that check them skip.
#pragma once

#if !defined(_WIN32)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace peakmemory {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasurable = false;
#else
constexpr bool kMeasurable = true;
#endif

struct Measured {
    bool finished = false;  // the work returned or threw, and the child exited
    std::string result;     // what the work returned, or what() of what it threw
    bool threw = false;
    long growthKiB = 0;     // peak resident memory above the start
    double cpuSeconds = 0;  // user and system time
};

inline double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

inline Measured MeasureInChild(const std::function<std::string()>& work) {
    int channel[2];
    if (pipe(channel) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        std::string result;
        char threw = 0;
        try {
            result = work();
        } catch (const std::exception& e) {
            result = e.what();
            threw = 1;
        }
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const long growth = after.ru_maxrss - before.ru_maxrss;
        const double cpu = Seconds(after.ru_utime) + Seconds(after.ru_stime) -
                           Seconds(before.ru_utime) - Seconds(before.ru_stime);
        std::string message(1, threw);
        message.append(reinterpret_cast<const char*>(&growth), sizeof growth);
        message.append(reinterpret_cast<const char*>(&cpu), sizeof cpu);
        message += result;
        for (std::size_t at = 0; at < message.size();) {
            const ssize_t n = write(channel[1], message.data() + at, message.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string message;
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    Measured measured;
    constexpr std::size_t head = 1 + sizeof(long) + sizeof(double);
    if (child < 0 || !WIFEXITED(status) || message.size() < head)
        return measured;
    measured.finished = true;
    measured.threw = message[0] != 0;
    std::memcpy(&measured.growthKiB, message.data() + 1, sizeof(long));
    std::memcpy(&measured.cpuSeconds, message.data() + 1 + sizeof(long), sizeof(double));
    measured.result = message.substr(head);
    return measured;
}

}  // namespace peakmemory

#endif
