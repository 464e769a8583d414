// The launchers and PostProgress, with the job on its own thread as in the program: these are the
// tests that ThreadSanitizer watches.
#include <condition_variable>
#include <deque>
#include <future>

#include "jobs/job_fixture.h"
#include "platform/platform_ext.h"

namespace {

// Stands in for the window: queues what PostMessageW delivers, like a message loop would.
class FakeWindow {
  public:
    FakeWindow() { hwnd_ = RegisterMessageWindow(&FakeWindow::Sink, this); }
    ~FakeWindow() {
        UnregisterMessageWindow(hwnd_);
        for (LPARAM p : queue_)
            delete reinterpret_cast<std::shared_ptr<Brennwick::stProgressInfo>*>(p);
    }
    HWND hwnd() const { return hwnd_; }

    // The next report, owned by the caller; null after `timeout`.
    std::unique_ptr<std::shared_ptr<Brennwick::stProgressInfo>> Next(
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); }))
            return nullptr;
        LPARAM p = queue_.front();
        queue_.pop_front();
        return std::unique_ptr<std::shared_ptr<Brennwick::stProgressInfo>>(
            reinterpret_cast<std::shared_ptr<Brennwick::stProgressInfo>*>(p));
    }

  private:
    static void Sink(void* context, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = static_cast<FakeWindow*>(context);
        EXPECT_EQ(msg, WM_JOB_PROGRESS);
        EXPECT_EQ(wParam, 0u);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->queue_.push_back(lParam);
        self->cv_.notify_all();
    }

    HWND hwnd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<LPARAM> queue_;
};

bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

class LaunchTest : public JobTest {};

TEST_F(LaunchTest, AWriteJobOnItsOwnThreadReportsThroughTheWindowUntilFinished) {
    sim::AddDrive(Medium(8192));
    auto image = sim::Pattern(5000 * 512 + 17, 21);
    sim::AddFile("image.img", image);
    FakeWindow window;
    g_hProgressWnd = window.hwnd();
    {
        std::string path = "image.img";
        StartWriteImage(path, 'E');
    }  // the launcher keeps its own copy of the path

    std::int64_t lastSeen = -1;
    int phase = Brennwick::PhaseTransfer;
    for (;;) {
        auto message = window.Next();
        ASSERT_TRUE(message) << "the job stopped reporting";
        Brennwick::stProgressInfo& record = **message;
        ASSERT_FALSE(record.error);
        // The record is shared: by the time a message is handled it may be in the check phase,
        // which counts from 0 again; within a phase it only moves forward.
        // The job sets the phase before it resets the position, so a position read before the
        // phase belongs to that phase or the one before it.
        std::int64_t position = record.currentSector;
        if (record.phase != phase)
            phase = record.phase;
        else
            EXPECT_GE(position, lastSeen);
        lastSeen = position;
        if (record.finished)
            break;
    }
    EXPECT_EQ(lastSeen, 5001);
    ASSERT_TRUE(WaitFor([] { return sim::OpenHandleCount() == 0; }));
    auto disk = sim::DiskContents('E');
    image.resize(5001 * 512, 0);
    EXPECT_EQ(Slice(disk, 0, image.size()), image);
}

TEST_F(LaunchTest, ACancelSetByTheWindowStopsTheJobBetweenChunks) {
    sim::AddDrive(Medium(64 * 1024));
    FakeWindow window;
    g_hProgressWnd = window.hwnd();
    // Hold the job in its first chunk until the window has set the cancel, so the test does not
    // depend on which thread runs faster.
    std::promise<void> inFirstChunk, cancelSet;
    std::shared_future<void> cancelSeen = cancelSet.get_future().share();
    std::atomic<bool> first{true};
    sim::SetCallHook([&inFirstChunk, &first, cancelSeen](const sim::Call& call) {
        if (call.op != sim::Op::Write || !first.exchange(false))
            return;
        inFirstChunk.set_value();
        cancelSeen.wait_for(std::chrono::seconds(20));
    });
    StartWipeDisk('E');

    auto start = window.Next();
    ASSERT_TRUE(start);
    ASSERT_EQ(inFirstChunk.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
    (*start)->cancel = true;  // as the window does with the next report it handles
    std::weak_ptr<Brennwick::stProgressInfo> record = *start;
    start.reset();
    cancelSet.set_value();

    ASSERT_TRUE(WaitFor([] { return sim::OpenHandleCount() == 0; })) << "the job did not stop";
    // The messages carry the record itself, which says by now that the job was cancelled: what
    // counts is how many there are.
    std::size_t messages = 0;
    while (auto message = window.Next(std::chrono::milliseconds(50))) {
        EXPECT_FALSE((*message)->finished) << "a cancelled job never reports finished";
        EXPECT_TRUE((*message)->cancelled);
        EXPECT_TRUE((*message)->mediumChanged);
        EXPECT_EQ((*message)->currentSector, 0);
        ++messages;
    }
    EXPECT_EQ(messages, 2u) << "the chunk in flight, then the cancel's last report";
    EXPECT_EQ(CallsOf(sim::Op::Write).size(), 1u);
    EXPECT_TRUE(record.expired()) << "once every message is handled nobody holds the record";
    EXPECT_FALSE(sim::IsLocked('E'));
}

TEST_F(LaunchTest, ABackupAndItsFailureArriveAsAnErrorRecord) {
    sim::AddDrive(Medium(3000));
    sim::Inject({sim::Op::Read, "", 0, 2048 * 512, ERROR_CRC});
    FakeWindow window;
    g_hProgressWnd = window.hwnd();
    testing::internal::CaptureStdout();
    StartBackupDisk('E', "backup.img");
    std::string text;
    while (auto message = window.Next()) {
        if ((*message)->error) {
            try {
                std::rethrow_exception((*message)->error);
            } catch (const std::exception& e) {
                text = e.what();
            }
            break;
        }
    }
    ASSERT_TRUE(WaitFor([] { return sim::OpenHandleCount() == 0; }));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "Failed to read chunkdata: Data error (cyclic redundancy check).");
}

TEST_F(LaunchTest, PostProgressToAWindowThatIsGoneReleasesItsCopy) {
    HWND gone = RegisterMessageWindow([](void*, UINT, WPARAM, LPARAM) {}, nullptr);
    UnregisterMessageWindow(gone);
    g_hProgressWnd = gone;
    auto record = std::make_shared<Brennwick::stProgressInfo>();
    PostProgress(record);
    EXPECT_EQ(record.use_count(), 1);
}
