// Runs jobs on the simulated platform and keeps what every report carried when it was sent.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobs/ChunkEngine.h"
#include "jobs/Jobs.h"
#include "sim/sim_fixture.h"

// One report as the job sent it (the record itself changes afterwards).
struct Report {
    std::int64_t currentSector;
    bool finished;
    std::uint64_t totalSectors;
    std::uint32_t sectorSize;
    std::string error;  // the job's fixed text of a stored failure (what() of others); "" when none
    const Brennwick::stProgressInfo* record;
    std::size_t callsBefore;  // platform calls made before the report
    int phase = Brennwick::PhaseTransfer;
    std::string cause;     // the cause a JobFailure carried
    bool refused = false;  // the failure was a refusal (JobRefusal)
    bool independentCheck = true;
    char letter = 0;         // the medium the record reports on
    bool cancelled = false;  // the last report of a cancelled job
    bool mediumChanged = false;
    std::uint64_t mediumDoneBytes = 0;
    bool touched = false;
    // When the report went out: no handle was open and no volume locked.
    bool released = false;
};

class JobTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
        onReport_ = nullptr;
    }

    static void Record(std::shared_ptr<Brennwick::stProgressInfo> info) {
        Report r{info->currentSector,
                 info->finished,
                 info->totalSectors,
                 info->sectorSize,
                 "",
                 info.get(),
                 sim::Calls().size(),
                 info->phase,
                 ""};
        if (info->error) {
            try {
                std::rethrow_exception(info->error);
            } catch (const jobsteps::JobFailure& e) {
                r.error = e.text();
                r.cause = e.cause();
                r.refused = e.refused();
            } catch (const std::exception& e) {
                r.error = e.what();
            } catch (...) {
                r.error = "?";
            }
        }
        r.independentCheck = info->independentCheck;
        r.letter = info->letter;
        r.cancelled = info->cancelled;
        r.mediumChanged = info->mediumChanged;
        r.mediumDoneBytes = info->mediumDoneBytes;
        r.touched = info->touched;
        r.released = sim::OpenHandleCount() == 0 && !sim::IsLocked(info->letter);
        std::function<void(Brennwick::stProgressInfo&, std::size_t)> hook;
        std::size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.push_back(r);
            index = reports_.size() - 1;
            hook = onReport_;
        }
        if (hook)
            hook(*info, index);
    }

    // Called with the record and the report's index, after the report is kept.
    static void OnReport(std::function<void(Brennwick::stProgressInfo&, std::size_t)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        onReport_ = std::move(hook);
    }

    static std::vector<Report> Reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

    // Positions of the transfer's reports, and of the finished report: what the job moved.
    static std::vector<std::int64_t> Positions() {
        std::vector<std::int64_t> out;
        for (const auto& r : Reports()) {
            if ((r.phase == Brennwick::PhaseTransfer || r.finished) && !r.cancelled)
                out.push_back(r.currentSector);
        }
        return out;
    }

    // The reports about one medium, in order.
    static std::vector<Report> ReportsOf(char letter) {
        std::vector<Report> out;
        for (const auto& r : Reports()) {
            if (r.letter == letter)
                out.push_back(r);
        }
        return out;
    }

    // Positions of the check phase's reports (the finished report aside).
    static std::vector<std::int64_t> CheckPositions() {
        std::vector<std::int64_t> out;
        for (const auto& r : Reports()) {
            if (r.phase == Brennwick::PhaseCheck && !r.finished)
                out.push_back(r.currentSector);
        }
        return out;
    }

    static JobOptions NoCheck() {
        JobOptions options;
        options.verify = false;
        return options;
    }

    static sim::Drive Medium(std::uint64_t sectors, DWORD sectorSize = 512, char letter = 'E') {
        sim::Drive d;
        d.letter = letter;
        d.diskSize = sectors * sectorSize;
        d.sectorSize = sectorSize;
        return d;
    }

    // The job ended well: the last report finished, every one before it not, no error.
    static void ExpectFinishedCleanly(std::uint64_t total) {
        auto reports = Reports();
        ASSERT_FALSE(reports.empty());
        for (std::size_t i = 0; i + 1 < reports.size(); ++i)
            EXPECT_FALSE(reports[i].finished);
        EXPECT_TRUE(reports.back().finished);
        EXPECT_EQ(reports.back().error, "");
        EXPECT_EQ(reports.back().currentSector, static_cast<std::int64_t>(total));
        for (const auto& r : reports)
            EXPECT_EQ(r.record, reports.front().record);
    }

    // The job ended with exactly one error record, as its last report.
    static void ExpectFailedWith(const std::string& text) {
        auto reports = Reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().error, text);
        for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
            EXPECT_EQ(reports[i].error, "");
            EXPECT_FALSE(reports[i].finished) << "a failed job's own record never gets finished";
        }
        const Report& e = reports.back();
        EXPECT_EQ(e.currentSector, 0);
        EXPECT_FALSE(e.finished);
        EXPECT_EQ(e.totalSectors, 0u);
        EXPECT_EQ(e.sectorSize, 0u);
    }

    // The job stopped on its cancel: its last report says so, once the medium was released, with
    // the medium's state; no report before it did.
    static void ExpectCancelled(bool mediumChanged, std::uint64_t mediumDoneBytes) {
        auto reports = Reports();
        ASSERT_FALSE(reports.empty());
        for (std::size_t i = 0; i + 1 < reports.size(); ++i)
            EXPECT_FALSE(reports[i].cancelled);
        const Report& last = reports.back();
        EXPECT_TRUE(last.cancelled);
        EXPECT_FALSE(last.finished);
        EXPECT_EQ(last.error, "");
        EXPECT_TRUE(last.released) << "the cancel was reported while the medium was still held";
        EXPECT_EQ(last.mediumChanged, mediumChanged);
        EXPECT_EQ(last.mediumDoneBytes, mediumDoneBytes);
        EXPECT_EQ(last.record, reports.front().record) << "the cancel is told on the job's record";
    }

    // Every device is released: no handle open, the volume unlocked.
    static void ExpectReleased(char letter = 'E') {
        EXPECT_EQ(sim::OpenHandleCount(), 0);
        EXPECT_FALSE(sim::IsLocked(letter));
    }

    // From here on, counts the bytes written below byte `end` of any device (the call hook is
    // taken); read the count once the job has returned.
    static std::shared_ptr<std::uint64_t> CountWritesBelow(std::uint64_t end) {
        auto written = std::make_shared<std::uint64_t>(0);
        sim::SetCallHook([written, end](const sim::Call& call) {
            if (call.op == sim::Op::Write && call.offset < end)
                *written += std::min<std::uint64_t>(call.bytes, end - call.offset);
        });
        return written;
    }

    static std::vector<BYTE> Slice(const std::vector<BYTE>& v, std::size_t from, std::size_t to) {
        return std::vector<BYTE>(v.begin() + from, v.begin() + to);
    }

  private:
    static inline std::mutex mutex_;
    static inline std::vector<Report> reports_;
    static inline std::function<void(Brennwick::stProgressInfo&, std::size_t)> onReport_;
};
