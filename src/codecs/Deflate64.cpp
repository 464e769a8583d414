// Deflate64 (zip method 9) through zlib's inflate9. It decodes a whole stream in one call and
// hands its output to a callback, one 64 KiB window at a time; here it runs on a thread of its
// own that waits in that callback until the reader has taken the window, so that an entry is
// read in pieces like any other.
#include <zlib.h>
// Needs zlib.h first.
#include <infback9.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "codecs/Internal.h"

namespace codecs::detail {

struct Deflate64Stream::State {
    Input input;
    std::string name;

    std::mutex mutex;
    std::condition_variable changed;
    const std::uint8_t* pending = nullptr;  // the window the inflater offers
    std::size_t pendingLength = 0;
    bool done = false;  // the inflater has returned
    int result = Z_OK;
    std::string message;
    std::exception_ptr inputFailure;  // thrown by `input`, kept until the reader takes it
    bool inputEnded = false;
    bool stopping = false;

    std::vector<unsigned char> window = std::vector<unsigned char>(std::size_t{1} << 16);
    std::thread thread;

    static unsigned In(void* self, z_const unsigned char** data) {
        auto* state = static_cast<State*>(self);
        try {
            const std::uint8_t* bytes = nullptr;
            const std::size_t length = state->input(&bytes);
            *data = const_cast<unsigned char*>(bytes);
            if (length == 0)
                state->inputEnded = true;
            return static_cast<unsigned>(length);
        } catch (...) {
            // No exception may cross the C code: the inflater sees the end, the reader the cause.
            state->inputFailure = std::current_exception();
            *data = nullptr;
            return 0;
        }
    }

    static int Out(void* self, unsigned char* data, unsigned length) {
        auto* state = static_cast<State*>(self);
        std::unique_lock lock(state->mutex);
        state->pending = data;
        state->pendingLength = length;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->pendingLength == 0 || state->stopping; });
        return state->stopping ? 1 : 0;
    }

    void Run() {
        z_stream stream{};
        int ret = inflateBack9Init(&stream, window.data());
        if (ret == Z_OK) {
            ret = inflateBack9(&stream, &State::In, this, &State::Out, this);
            if (stream.msg != nullptr)
                message = stream.msg;
            inflateBack9End(&stream);
        }
        std::lock_guard lock(mutex);
        result = ret;
        done = true;
        changed.notify_all();
    }
};

Deflate64Stream::Deflate64Stream(Input input, std::string name)
    : state_(std::make_unique<State>()) {
    state_->input = std::move(input);
    state_->name = std::move(name);
}

Deflate64Stream::~Deflate64Stream() {
    if (!state_->thread.joinable())
        return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
}

std::size_t Deflate64Stream::Read(std::uint8_t* out, std::size_t capacity) {
    State& s = *state_;
    if (!s.thread.joinable())
        s.thread = std::thread([state = state_.get()] { state->Run(); });
    std::size_t got = 0;
    std::unique_lock lock(s.mutex);
    while (got < capacity) {
        s.changed.wait(lock, [&] { return s.pendingLength > 0 || s.done; });
        if (s.pendingLength == 0)
            break;  // done, and every window taken
        const std::size_t n = std::min(capacity - got, s.pendingLength);
        std::memcpy(out + got, s.pending, n);
        s.pending += n;
        s.pendingLength -= n;
        got += n;
        if (s.pendingLength == 0)
            s.changed.notify_all();
    }
    if (got == capacity || s.result == Z_STREAM_END)
        return got;
    if (s.inputFailure)
        std::rethrow_exception(s.inputFailure);
    const std::string prefix = "zip: " + s.name + ": ";
    if (s.result == Z_BUF_ERROR && s.inputEnded)
        throw Error(Error::Kind::Truncated, prefix + "unexpected end of data");
    if (s.result == Z_MEM_ERROR)
        throw Error(Error::Kind::Unusable, prefix + "out of memory");
    throw Error(Error::Kind::Damaged,
                prefix + "invalid compressed data (" +
                    (s.message.empty() ? "deflate64 " + std::to_string(s.result) : s.message) +
                    ")");
}

}  // namespace codecs::detail
