// The record a job shares with whoever shows its progress, and how reports reach the window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "platform/win32.h"

namespace Brennwick {

// What a job is doing: moving its sectors, then reading its target back to prove the result.
// A write first finds out whether the medium holds what it claims.
enum Phase : int {
    PhaseTransfer = 0,  // writing the medium, reading it into the back-up, or wiping it
    PhaseCheck = 1,     // reading the target back and comparing it with what was moved
    PhaseProbe = 2,     // writing and reading back tagged blocks to find the real capacity
    // Laying out a new partition table and file system, and reading it back: the quick set-up's
    // only phase, and a wipe's last (after its check).
    PhaseFormat = 3,
};

// Shared by a job's thread and the window's thread. `finished`, `cancel`, `currentSector`,
// `phase` and `totalSectors` are written by one side while the other reads them; everything else
// is written by the job only before its start message, or by the window only afterwards.
struct stProgressInfo {
    std::atomic<bool> finished{false};           // the job has moved its last chunk
    std::atomic<bool> cancel{false};             // the window asks the job to stop
    std::atomic<std::int64_t> currentSector{0};  // first sector of the chunk moved last
    std::int64_t lastSampleSector = 0;           // currentSector at the last speed sample
    // Sectors the phase moves. An image whose length its file does not record (a compressed
    // stream) has an estimate here that the job refines as it goes; it is exact once finished.
    std::atomic<std::uint64_t> totalSectors{0};
    // PhaseTransfer, then PhaseCheck: the check's first report starts again at sector 0, or
    // where a check that trailed the transfer had got to (`phaseStartSector`). A write that
    // probes the medium starts with PhaseProbe, whose sectors count the probe's transfers.
    std::atomic<int> phase{PhaseTransfer};
    // Where the phase's own work began, set with its first report: speeds count from there.
    std::atomic<std::int64_t> phaseStartSector{0};
    // Set with the check's first report: false when the check can only read what this machine's
    // cache kept of the writes (a device that refuses direct I/O and whose cache could not be
    // emptied). It still compares, but a success proves nothing about the device.
    std::atomic<bool> independentCheck{true};
    std::uint32_t sectorSize = 0;  // bytes per sector of the medium
    std::chrono::system_clock::time_point lastSampleTime{};
    std::exception_ptr error;  // set only in an error record
    // What a capacity probe found, written before the report that ends its phase: the bytes the
    // medium claims and those it was found to hold (equal for a genuine medium).
    std::uint64_t claimedBytes = 0;
    std::uint64_t realBytes = 0;
    // What the quick set-up lays out on the medium ("MBR, FAT32 (32 KiB clusters) at 4 MiB"),
    // written before the report that starts its phase (PhaseFormat).
    std::string setUp;

    // The medium this record reports on; a job with several media sends one record per medium.
    char letter = 0;
    // What the job has done to the medium so far, for the words at its end. `mediumChanged`: the
    // medium no longer holds what it held before the job (what a capacity probe wrote and put
    // back does not count); `mediumDoneBytes`: the bytes from its start that hold what the job
    // puts there (the image, or the wipe's pattern), when it stopped.
    std::atomic<bool> mediumChanged{false};
    // The job has written to its medium or to its back-up file, even if a capacity probe put
    // back what it wrote: a failure from here on is no refusal.
    std::atomic<bool> touched{false};
    std::atomic<std::uint64_t> mediumDoneBytes{0};
    // The job's failure with this medium has been reported (on an error record of its own); the
    // record tells nothing more. A job with several media goes on with the others.
    std::atomic<bool> failed{false};
    // Test blocks of a capacity probe that could not be put back (the medium stopped answering).
    std::atomic<std::uint32_t> probeBlocksLeft{0};
    // Set on the last report of a job that stopped because it was cancelled: by then the job has
    // released its medium, and `mediumChanged` and `mediumDoneBytes` are final.
    std::atomic<bool> cancelled{false};
    // The check found blocks that read back wrong once and right when read again: a reader, hub
    // or cable misread them. The result stands; the count is worth a warning.
    std::atomic<std::uint32_t> misreadBlocks{0};
};

}  // namespace Brennwick

using ProgressCallback = void (*)(std::shared_ptr<Brennwick::stProgressInfo>);

// What a job that stopped early (failed or cancelled) left on its medium, in English: "the medium
// was not changed", or "the medium was partly overwritten: …" with how much of the image (or,
// `wipe`, of the wipe) it holds. Empty when the job writes no medium (a back-up).
enum class MediumWork { Image, Wipe, Format, Probe, None };
std::string MediumStateText(const Brennwick::stProgressInfo& record, MediumWork work);

// Every job moves this many sectors at a time and reports after each chunk.
constexpr std::uint32_t ChunkSectors = 1024;

// Posted to g_hProgressWnd per report; lParam is a heap-allocated
// std::shared_ptr<Brennwick::stProgressInfo> that the receiver deletes.
constexpr UINT WM_JOB_PROGRESS = WM_APP + 0x10;

// The window that PostProgress posts to; set before each launch.
extern HWND g_hProgressWnd;

// The callback the launchers pass: posts WM_JOB_PROGRESS with a heap copy of the pointer.
void PostProgress(std::shared_ptr<Brennwick::stProgressInfo> info);
