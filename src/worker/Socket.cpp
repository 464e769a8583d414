/*
 * Carries newline-ended text over a stream socket, with open descriptors attached as SCM_RIGHTS
 * control data. Sending keeps no state: one call loops until the whole line is out. Receiving
 * keeps bytes and descriptors between calls, since one read may bring part of a line or several;
 * it answers from the buffer first and polls only when no whole line is there. Descriptors gather
 * in a list of their own, not tied to a particular line, until the caller takes them.
 */
#include "worker/Socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "worker/Request.h"

namespace worker {

namespace {

// More than any line carries: the rest are closed at once.
constexpr std::size_t kMaxDescriptors = 8;

}  // namespace

bool SendLine(int fd, const std::string& line, const std::vector<int>& fds) {
    const std::string data = line + "\n";
    std::size_t sent = 0;
    bool attach = !fds.empty();
    while (sent < data.size()) {
        iovec part{const_cast<char*>(data.data() + sent), data.size() - sent};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        std::vector<char> control;
        if (attach) {
            control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
        }
        const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Cleared once bytes have gone: if 3 of 4 go first, the next round sends the last one
        // without control data, as attaching again would hand over duplicates. A retry after EINTR
        // still attaches.
        attach = false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes only the descriptors nobody took; fd_ itself is left open.
LineReader::~LineReader() {
    for (int fd : fds_)
        close(fd);
}

std::vector<int> LineReader::TakeDescriptors() {
    std::vector<int> taken;
    // The swap empties fds_, so the destructor cannot close what the caller now owns.
    taken.swap(fds_);
    return taken;
}

LineReader::Result LineReader::Next(std::string* line, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            if (end > kMaxLineBytes)
                return Result::TooLong;
            line->assign(buffer_, 0, end);
            buffer_.erase(0, end + 1);
            return Result::Line;
        }
        // A line of exactly kMaxLineBytes still passes. Nothing is consumed here, so later calls
        // answer TooLong again.
        if (buffer_.size() > kMaxLineBytes)
            return Result::TooLong;
        if (ended_)
            return Result::End;
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Less than a millisecond left truncates to 0 and counts as timed out.
            if (left.count() <= 0)
                return Result::Timeout;
            wait = static_cast<int>(left.count());
        }
        pollfd watched{fd_, POLLIN, 0};
        const int ready = poll(&watched, 1, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Result::Error;
        }
        if (ready == 0)
            return Result::Timeout;

        char data[16384];
        iovec part{data, sizeof data};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return Result::Error;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            // The length includes the header: with a 16-byte header, two descriptors give 24, and
            // (24 - 16) / 4 = 2.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                fds_.push_back(fd);
            }
        }
        // Descriptors cut off for want of room are lost to us; what came is closed by the
        // owner, and the request that needed them is refused for their number.
        if ((message.msg_flags & MSG_CTRUNC) != 0)
            fds_.push_back(-1);
        if (n == 0) {
            // Remembered, so that later calls return End without polling again.
            ended_ = true;
            continue;
        }
        buffer_.append(data, static_cast<std::size_t>(n));
    }
}

}  // namespace worker
