/*
 * Lets one thread decode into a bounded queue of buffers while another copies them out. Run fills
 * pieces and appends them to `ready`; Next takes them off in order, hands emptied ones back
 * through `spare`, and reports the end or the failure once the queue is empty. One mutex guards
 * the queues and flags, and one condition variable announces changes in both directions. The piece
 * being decoded and the piece being read each belong to one thread, which works on their bytes
 * without the lock.
 */
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codecs/Codecs.h"

namespace codecs {

struct DecodeAhead::State {
    struct Piece {
        // Left uninitialised: the decoder overwrites it, and zeroing it first cost a pass over
        // memory per buffer.
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t length = 0;
    };

    std::unique_ptr<Decoder> decoder;
    std::size_t bufferBytes = 0;
    std::size_t depth = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> ready;     // decoded, in stream order
    std::vector<Piece> spare;    // emptied by the reader, for the decoder to fill again
    bool ended = false;          // the decoder returned its last piece
    std::exception_ptr failure;  // what ended it instead
    bool stopping = false;
    std::uint64_t consumed = 0;

    Piece current;  // the reader's piece, partly read
    std::size_t currentOffset = 0;

    std::thread thread;

    void Run() {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex);
                // Only this thread adds to `ready`, so the room found here is still there when the
                // decoded piece is queued.
                changed.wait(lock, [&] { return stopping || ready.size() < depth; });
                if (stopping)
                    return;
                if (!spare.empty()) {
                    piece = std::move(spare.back());
                    spare.pop_back();
                }
            }
            if (!piece.data)
                piece.data = std::make_unique_for_overwrite<std::uint8_t[]>(bufferBytes);
            std::exception_ptr error;
            std::size_t got = 0;
            try {
                // Runs without the lock, so the reader can go on emptying the queue meanwhile.
                got = decoder->Read(piece.data.get(), bufferBytes);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(mutex);
            consumed = decoder->Consumed();
            if (error) {
                failure = error;
            } else {
                piece.length = got;
                if (got > 0)
                    ready.push_back(std::move(piece));
                // A short piece is the last: with 1 MiB buffers, 2.5 MiB arrive as 1, 1 and 0.5,
                // while exactly 2 MiB take a third read that returns 0 and queues nothing.
                ended = got < bufferBytes;
            }
            changed.notify_all();
            if (failure || ended)
                return;
        }
    }

    // Makes `current` hold unread data; false at the end. Throws the decoder's failure.
    bool Next() {
        if (currentOffset < current.length)
            return true;
        std::unique_lock lock(mutex);
        if (current.data) {
            spare.push_back(std::move(current));
            // Moving a piece leaves its length behind; without this reset a later call could take
            // a piece with no data for an unread one.
            current = {};
            currentOffset = 0;
        }
        changed.wait(lock, [&] { return !ready.empty() || ended || failure; });
        if (!ready.empty()) {
            current = std::move(ready.front());
            ready.pop_front();
            currentOffset = 0;
            changed.notify_all();
            return true;
        }
        // Tested after the queue, so data decoded before the failure is delivered first. The
        // failure stays set and is thrown again by later calls.
        if (failure)
            std::rethrow_exception(failure);
        return false;
    }
};

DecodeAhead::DecodeAhead(std::unique_ptr<Decoder> decoder, std::size_t bufferBytes, int depth)
    : state_(std::make_unique<State>()) {
    state_->decoder = std::move(decoder);
    state_->bufferBytes = bufferBytes;
    // With a depth of 0 Run would never find room, and the reader would wait for ever.
    state_->depth = depth < 1 ? 1 : static_cast<std::size_t>(depth);
    // Started last, since Run uses the fields set above.
    state_->thread = std::thread([state = state_.get()] { state->Run(); });
}

DecodeAhead::~DecodeAhead() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    // A decoder call under way finishes first; the decoder and the buffers are destroyed only
    // after the join.
    state_->thread.join();
}

std::size_t DecodeAhead::Read(std::uint8_t* out, std::size_t length) {
    std::size_t got = 0;
    while (got < length && state_->Next()) {
        State& s = *state_;
        const std::size_t n = std::min(length - got, s.current.length - s.currentOffset);
        std::memcpy(out + got, s.current.data.get() + s.currentOffset, n);
        s.currentOffset += n;
        got += n;
    }
    return got;
}

bool DecodeAhead::MoreData() {
    return state_->Next();
}

std::uint64_t DecodeAhead::Consumed() const {
    std::lock_guard lock(state_->mutex);
    return state_->consumed;
}

}  // namespace codecs
