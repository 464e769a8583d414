// OnJobProgress: each branch (cancel, failure, start, completion, speed sample), the dialog's
// state afterwards, and the message's heap copy released on every path.
#include <climits>
#include <stdexcept>

#include "ui_fixture.h"

using namespace uitest;
using Brennwick::stProgressInfo;
using namespace std::chrono;

class JobProgressTest : public DialogTest {
  protected:
    // A dialog with medium E selected, a file named, write mode: Start is enabled when idle.
    CMainDlg& OpenReady() {
        AddMedium('E', "STICK");
        CMainDlg& d = Open();
        SelectMedium('E');
        d.m_browse.setText(QStringLiteral("a.img"));
        return d;
    }

    // A started job: its start report handled.
    std::shared_ptr<stProgressInfo> Started(std::uint64_t total, std::uint32_t sectorSize = 512) {
        // As Start leaves them.
        Button(IDC_START)->setEnabled(false);
        Button(IDCANCEL)->setText(QStringLiteral("Abbrechen"));
        auto record = Record(total, sectorSize);
        record->lastSampleTime = ui.now;
        Report(record);
        return record;
    }

    std::vector<TBPFLAG> TaskbarStates() const {
        std::vector<TBPFLAG> states;
        for (const TaskbarCall& call : *ui.taskbarLog) {
            if (call.kind == TaskbarCall::State)
                states.push_back(call.state);
        }
        return states;
    }

    static std::shared_ptr<stProgressInfo> ErrorRecord(std::exception_ptr error) {
        auto record = std::make_shared<stProgressInfo>();
        record->error = std::move(error);
        return record;
    }
};

TEST_F(JobProgressTest, StartReportSetsRangeAndMarksTheJobRunning) {
    CMainDlg& d = OpenReady();
    Started(1'000'000);

    EXPECT_TRUE(d.Logic().m_jobRunning);
    EXPECT_EQ(Bar()->GetRangeLower(), 0);
    EXPECT_EQ(Bar()->GetRangeUpper(), kBarRange);
    EXPECT_EQ(Bar()->GetPos(), 0);
    EXPECT_EQ(ui.taskbarsCreated, 1);
    EXPECT_EQ(TaskbarStates(), std::vector<TBPFLAG>{TBPF_INDETERMINATE});
    EXPECT_FALSE(StartEnabled());
    // Cancel now only asks for the cancel.
    Button(IDCANCEL)->click();
    EXPECT_TRUE(d.Logic().m_cancelRequested);
    EXPECT_TRUE(d.isVisible());
}

TEST_F(JobProgressTest, ProgressMovesBarAndLauncher) {
    OpenReady();
    auto record = Started(10'000);
    record->currentSector = 4096;
    Report(record);
    // The transfer fills the bar's first 700 of 1000 when a check follows.
    EXPECT_EQ(Bar()->GetPos(), 286);
    ASSERT_FALSE(ui.taskbarLog->empty());
    const TaskbarCall& last = ui.taskbarLog->back();
    EXPECT_EQ(last.kind, TaskbarCall::Value);
    EXPECT_EQ(last.completed, 286u);
    EXPECT_EQ(last.total, 1000u);
}

TEST_F(JobProgressTest, CompletionShowsBoxFlashesAndGoesIdle) {
    CMainDlg& d = OpenReady();
    auto record = Started(3000);
    record->currentSector = 3000;
    record->finished = true;
    // While the box is open the dialog already counts as idle.
    ui.whileBoxOpen = [&](const FakeUi::Box&) {
        EXPECT_FALSE(d.Logic().m_jobRunning);
        EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
    };
    Report(record);

    ASSERT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Abgeschlossen!")});
    EXPECT_EQ(ui.boxes[0].owner, &d);
    EXPECT_EQ(ui.boxes[0].title, AppTitle());
    EXPECT_EQ(ui.boxes[0].style, MB_ICONINFORMATION);
    EXPECT_EQ(ui.flashes, 1);
    EXPECT_FALSE(record->finished);
    EXPECT_FALSE(d.Logic().m_jobRunning);
    EXPECT_TRUE(StartEnabled());
    EXPECT_EQ(Bar()->GetPos(), kBarRange);
    EXPECT_EQ(TaskbarStates(), (std::vector<TBPFLAG>{TBPF_INDETERMINATE, TBPF_NOPROGRESS}));

    // A report still queued for the same job shows nothing again and starts nothing.
    Report(record);
    EXPECT_EQ(ui.boxes.size(), 1u);
    EXPECT_FALSE(d.Logic().m_jobRunning);
}

TEST_F(JobProgressTest, EmptyJobEndsThoughItsLastReportCarriesSectorZero) {
    // Handled one by one, and handled only after the job has already finished.
    for (bool bothQueued : {false, true}) {
        SCOPED_TRACE(bothQueued);
        sim::Reset();
        ui = FakeUi();
        CMainDlg& d = OpenReady();
        Button(IDCANCEL)->setText(QStringLiteral("Abbrechen"));
        auto record = Record(0);
        if (bothQueued)
            record->finished = true;
        Report(record);
        record->finished = true;
        Report(record);

        EXPECT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Abgeschlossen!")});
        EXPECT_FALSE(d.Logic().m_jobRunning);
        EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
        EXPECT_TRUE(StartEnabled());
        // Idle: the dialog can be closed.
        d.OnCancelClicked();
        EXPECT_FALSE(d.isVisible());
    }
}

TEST_F(JobProgressTest, LateStartReportStillStartsAndCompletes) {
    // The dialog handles the start report only after the job has moved on (or finished).
    CMainDlg& d = OpenReady();
    auto record = Record(5000);
    record->currentSector = 3072;
    Report(record);
    EXPECT_TRUE(d.Logic().m_jobRunning);
    EXPECT_EQ(Bar()->GetRangeUpper(), kBarRange);
    EXPECT_EQ(Bar()->GetPos(), 430);

    record->currentSector = 5000;
    record->finished = true;
    Report(record);
    EXPECT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Abgeschlossen!")});
    EXPECT_EQ(Bar()->GetPos(), kBarRange);
}

TEST_F(JobProgressTest, CancelIsPassedOnWithTheNextReportAndEndsWithTheJobsLast) {
    CMainDlg& d = OpenReady();
    auto record = Started(100'000);
    ui.now += seconds(5);
    record->currentSector = 2048;
    Report(record);

    d.OnCancelClicked();
    EXPECT_TRUE(d.Logic().m_cancelRequested);
    EXPECT_FALSE(record->cancel);  // nothing happens before the next report
    record->currentSector = 3072;
    ui.now += seconds(5);
    Report(record);
    EXPECT_TRUE(record->cancel);
    EXPECT_FALSE(d.Logic().m_cancelRequested);
    EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Breche ab …"));
    // The job still has to let go of the medium.
    EXPECT_TRUE(d.Logic().m_jobRunning);
    EXPECT_EQ(CancelCaption(), QStringLiteral("Abbrechen"));
    EXPECT_FALSE(StartEnabled());

    record->cancelled = true;
    Report(record);
    EXPECT_FALSE(d.Logic().m_jobRunning);
    EXPECT_EQ(Bar()->GetRangeUpper(), 0);
    EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
    EXPECT_TRUE(StartEnabled());
    EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Abgebrochen"));
    EXPECT_EQ(ui.BoxTexts(), std::vector<QString>{
                                 QStringLiteral("Abgebrochen. Das Medium wurde nicht verändert.")});
    EXPECT_EQ(ui.boxes[0].style, MB_ICONINFORMATION);
    EXPECT_EQ(TaskbarStates().back(), TBPF_NOPROGRESS);

    // Reports that were still queued for the cancelled job do not make it count as running,
    // not even one that carries sector 0.
    record->currentSector = 0;
    Report(record);
    record->currentSector = 4096;
    Report(record);
    EXPECT_FALSE(d.Logic().m_jobRunning);
    EXPECT_EQ(Bar()->GetRangeUpper(), 0);
    EXPECT_TRUE(StartEnabled());

    // Nor when they arrive after the next job has started: that job keeps the bar and its end.
    auto next = Started(7000);
    record->currentSector = 0;
    Report(record);
    EXPECT_TRUE(d.Logic().m_jobRunning);
    EXPECT_EQ(Bar()->GetRangeUpper(), kBarRange);
    next->currentSector = 7000;
    next->finished = true;
    Report(next);
    EXPECT_EQ(ui.BoxTexts().back(), QStringLiteral("Abgeschlossen!"));
    EXPECT_FALSE(d.Logic().m_jobRunning);
}

// The job had moved its last chunk before it could hear of the cancel: it is done, and says so.
TEST_F(JobProgressTest, ACancelTooLateForTheJobLeavesItsCompletion) {
    CMainDlg& d = OpenReady();
    auto record = Started(2048);
    d.OnCancelClicked();
    record->currentSector = 2048;
    record->finished = true;
    Report(record);
    EXPECT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Abgeschlossen!")});
    EXPECT_FALSE(record->cancel);
    EXPECT_EQ(Bar()->GetPos(), kBarRange);
    EXPECT_FALSE(d.Logic().m_jobRunning);
    EXPECT_FALSE(d.Logic().m_cancelRequested);
}

TEST_F(JobProgressTest, FailureShowsTheJobsTextInABoxOfItsOwn) {
    struct Case {
        std::exception_ptr error;
        const char* text;
    };
    const Case cases[] = {
        {std::make_exception_ptr(std::runtime_error("Failed to unmount the volume")),
         "Failed to unmount the volume"},
        {std::make_exception_ptr(std::runtime_error(
             "The disk is too small.\nspace required: 2048 Bytes\nspace available: 1024 Bytes")),
         "The disk is too small.\nspace required: 2048 Bytes\nspace available: 1024 Bytes"},
        // Not a std::exception: a generic text, and the dialog still returns to idle.
        {std::make_exception_ptr(42), "The job failed with an unknown error."},
    };
    const std::string state = "\nThe medium was not changed";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::Reset();
        ui = FakeUi();
        CMainDlg& d = OpenReady();
        auto record = Started(10'000);
        record->currentSector = 5120;
        Report(record);
        ui.whileBoxOpen = [&](const FakeUi::Box&) {
            // The box has no owner: the dialog stays usable, and the job is over.
            EXPECT_FALSE(d.Logic().m_jobRunning);
            EXPECT_TRUE(StartEnabled());
            EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
        };
        Report(ErrorRecord(c.error));

        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].text, QString::fromStdString(c.text + state));
        EXPECT_EQ(ui.boxes[0].owner, nullptr);
        EXPECT_TRUE(ui.boxes[0].title.isEmpty());
        EXPECT_EQ(ui.boxes[0].style, MB_OK);
        EXPECT_EQ(Bar()->GetPos(), 0);
        EXPECT_FALSE(d.Logic().m_jobRunning);
        EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
        EXPECT_TRUE(StartEnabled());
        EXPECT_EQ(TaskbarStates().back(), TBPF_NOPROGRESS);
        EXPECT_EQ(ui.flashes, 0);
    }
}

// The job failed before it heard of the cancel: the failure and what it left are worth knowing.
TEST_F(JobProgressTest, AFailureWhileACancelIsPendingIsShown) {
    CMainDlg& d = OpenReady();
    Started(10'000);
    d.OnCancelClicked();
    Report(ErrorRecord(std::make_exception_ptr(std::runtime_error("Failed to read chunkdata"))));
    EXPECT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral(
                                 "Failed to read chunkdata\nThe medium was not changed")});
    EXPECT_FALSE(d.Logic().m_jobRunning);
    EXPECT_FALSE(d.Logic().m_cancelRequested);
}

// Behind a failure's box the job is over: Schließen there closes the window, as it reads.
TEST_F(JobProgressTest, SchliessenWhileAFailureIsShownClosesTheIdleWindow) {
    AddMedium('E', "STICK", 3 * 512 * 1024);
    CMainDlg& d = Open();
    ClickMode(IDC_MODE_WIPE);
    SelectMedium('E');
    Started(10'000);
    ui.whileBoxOpen = [&](const FakeUi::Box&) { Button(IDCANCEL)->click(); };
    Report(ErrorRecord(std::make_exception_ptr(std::runtime_error("Failed to read chunkdata"))));
    EXPECT_FALSE(d.Logic().m_cancelRequested);
    EXPECT_FALSE(d.isVisible());
}

TEST_F(JobProgressTest, SpeedIsSampledAtMostOnceASecond) {
    struct Case {
        std::int64_t sectors;
        std::uint32_t sectorSize;
        int ms;
        const char* text;
    };
    const Case cases[] = {
        {20'480, 512, 1000, "Schreibe … 10 MB/s"},
        {3000, 512, 1500, "Schreibe … 1.0 MB/s"},
        {2048, 4096, 1001, "Schreibe … 8.0 MB/s"},
        {0, 512, 1000, "Schreibe … 0.0 MB/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::Reset();
        ui = FakeUi();
        OpenReady();
        auto record = Started(1'000'000, c.sectorSize);
        EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Schreibe …"));
        const auto start = record->lastSampleTime;

        // Under a second after the start: no sample.
        ui.now = start + milliseconds(999);
        record->currentSector = c.sectors + 7;
        Report(record);
        EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Schreibe …"));

        ui.now = start + milliseconds(c.ms);
        record->currentSector = c.sectors;
        Report(record);
        EXPECT_EQ(Label(IDC_SPEED)->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(record->lastSampleSector, c.sectors);
        EXPECT_EQ(record->lastSampleTime, ui.now);
    }
}

TEST_F(JobProgressTest, LaterSamplesMeasureFromThePreviousOne) {
    OpenReady();
    auto record = Started(1'000'000);
    ui.now += seconds(1);
    record->currentSector = 20'480;
    Report(record);
    ASSERT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Schreibe … 10 MB/s"));
    ui.now += seconds(2);
    record->currentSector = 20'480 + 4096;
    Report(record);
    EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Schreibe … 1.0 MB/s"));
}

TEST_F(JobProgressTest, TotalsBeyondTheIntRangeFillTheBarInProportion) {
    OpenReady();
    const std::uint64_t total = 6'000'000'000;  // sectors: about 2.8 TiB of 512-byte sectors
    auto record = Started(total);
    EXPECT_EQ(Bar()->GetRangeUpper(), kBarRange);
    record->currentSector = static_cast<std::int64_t>(total / 2);
    Report(record);
    EXPECT_EQ(Bar()->GetPos(), 350);
    EXPECT_EQ(ui.taskbarLog->back().completed, 350u);
    EXPECT_EQ(ui.taskbarLog->back().total, 1000u);
    record->currentSector = static_cast<std::int64_t>(total);
    record->finished = true;
    Report(record);
    EXPECT_EQ(Bar()->GetPos(), kBarRange);
}

TEST_F(JobProgressTest, WorksWithoutLauncherAndTriesAgainAtTheNextStart) {
    CMainDlg& d = OpenReady();
    ui.taskbarAvailable = false;
    auto first = Started(2048);
    EXPECT_EQ(d.Logic().m_taskbar, nullptr);
    EXPECT_TRUE(d.Logic().m_jobRunning);
    first->currentSector = 2048;
    first->finished = true;
    Report(first);
    EXPECT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Abgeschlossen!")});

    ui.taskbarAvailable = true;
    Started(2048);
    EXPECT_NE(d.Logic().m_taskbar, nullptr);
    EXPECT_EQ(ui.taskbarsCreated, 1);
    Started(2048);
    EXPECT_EQ(ui.taskbarsCreated, 1);  // kept for the dialog's lifetime
}

TEST_F(JobProgressTest, EveryPathReleasesTheMessagesCopy) {
    enum Path { Start, Progress, Completion, Cancel, Failure, Stale };
    for (Path path : {Start, Progress, Completion, Cancel, Failure, Stale}) {
        SCOPED_TRACE(path);
        sim::Reset();
        ui = FakeUi();
        CMainDlg& d = OpenReady();
        std::shared_ptr<stProgressInfo> record;
        if (path == Start) {
            record = Record(4096);
        } else if (path == Failure) {
            record = std::make_shared<stProgressInfo>();
            record->error = std::make_exception_ptr(std::runtime_error("Failed to read chunkdata"));
        } else {
            record = Started(4096);
            record->currentSector = 1024;
            if (path == Completion) {
                record->currentSector = 4096;
                record->finished = true;
            }
            if (path == Cancel)
                d.OnCancelClicked();
            if (path == Stale) {
                d.OnCancelClicked();
                Report(record);
            }
        }
        const std::weak_ptr<stProgressInfo> watch = record;
        const LPARAM message = Message(record);
        record.reset();
        ASSERT_FALSE(watch.expired());
        d.OnJobProgress(0, message);
        EXPECT_TRUE(watch.expired());
    }
}

TEST_F(JobProgressTest, QueuedMessagesReachTheDialogOrAreFreedWithIt) {
    CMainDlg& d = OpenReady();
    g_hProgressWnd = d.GetSafeHwnd();
    auto record = Record(4096);
    const std::weak_ptr<stProgressInfo> watch = record;

    PostProgress(record);  // as a job's thread would
    ASSERT_TRUE(PumpUntil([&] { return d.Logic().m_jobRunning; }));
    EXPECT_EQ(Bar()->GetRangeUpper(), kBarRange);

    // Still queued when the dialog goes away: the queue frees the copy.
    PostProgress(record);
    dlg.reset();
    // The window is gone: posting fails and PostProgress keeps nothing.
    PostProgress(record);
    g_hProgressWnd = nullptr;
    record.reset();
    EXPECT_TRUE(watch.expired());
}

TEST_F(JobProgressTest, CheckPhaseGoesOnWithTheBarAndShowsTheReadSpeed) {
    CMainDlg& d = OpenReady();
    auto record = Started(100'000);
    ui.now += seconds(2);
    record->currentSector = 81'920;
    Report(record);
    ASSERT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Schreibe … 20 MB/s"));
    EXPECT_EQ(Bar()->GetPos(), 573);

    // The transfer is flushed; the check's first report starts again at sector 0, and the bar
    // goes on from the check's part of it.
    record->phase = Brennwick::PhaseCheck;
    record->currentSector = 0;
    Report(record);
    EXPECT_TRUE(d.Logic().m_jobRunning);
    EXPECT_EQ(Bar()->GetPos(), 700);
    EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Überprüfe …"));
    EXPECT_EQ(ui.taskbarLog->back().completed, 700u);
    EXPECT_TRUE(ui.boxes.empty());

    // The speed now is the reading's, measured from the check's start.
    ui.now += seconds(1);
    record->currentSector = 20'480;
    Report(record);
    EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Überprüfe … 10 MB/s"));
    EXPECT_EQ(Bar()->GetPos(), 761);
    EXPECT_FALSE(StartEnabled());
    EXPECT_TRUE(ui.boxes.empty());

    record->currentSector = 100'000;
    record->finished = true;
    Report(record);
    EXPECT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Abgeschlossen!")});
    EXPECT_FALSE(d.Logic().m_jobRunning);
    // Done: no word of checking remains; the speed is the writing's, over the whole transfer.
    EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("20 MB/s"));
}

TEST_F(JobProgressTest, CheckTooShortToMeasureLeavesTheTransferSpeedAtTheEnd) {
    OpenReady();
    auto record = Started(100'000);
    ui.now += seconds(2);
    record->currentSector = 81'920;
    Report(record);
    record->phase = Brennwick::PhaseCheck;
    record->currentSector = 0;
    Report(record);
    ASSERT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Überprüfe …"));
    record->currentSector = 100'000;
    record->finished = true;
    Report(record);
    EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("20 MB/s"));
}

TEST_F(JobProgressTest, CancelDuringTheCheckEndsTheJobAsCancelled) {
    CMainDlg& d = OpenReady();
    auto record = Started(4096);
    record->phase = Brennwick::PhaseCheck;
    record->currentSector = 0;
    Report(record);
    d.OnCancelClicked();
    record->currentSector = 1024;
    Report(record);
    EXPECT_TRUE(record->cancel);
    record->mediumChanged = true;
    record->mediumDoneBytes = 4096 * 512;
    record->cancelled = true;
    Report(record);
    EXPECT_EQ(ui.BoxTexts(),
              std::vector<QString>{QStringLiteral(
                  "Abgebrochen. Das Medium wurde teilweise überschrieben: es enthält die ersten "
                  "2,0 MB des Images und muss neu beschrieben oder bereinigt werden.")});
    EXPECT_EQ(ui.boxes[0].style, MB_ICONWARNING);
    EXPECT_EQ(ui.flashes, 0);
    EXPECT_EQ(Bar()->GetRangeUpper(), 0);
    EXPECT_FALSE(d.Logic().m_jobRunning);
    EXPECT_EQ(CancelCaption(), QStringLiteral("Schließen"));
    EXPECT_EQ(Label(IDC_SPEED)->text(), QStringLiteral("Abgebrochen"));
}

TEST_F(JobProgressTest, BarIsFullAtCompletionWhateverTheReportsShowed) {
    enum Order { RefinedTotal, LaggingSector, StaleAfterwards, AfterCheck };
    for (Order order : {RefinedTotal, LaggingSector, StaleAfterwards, AfterCheck}) {
        SCOPED_TRACE(order);
        sim::Reset();
        ui = FakeUi();
        OpenReady();
        // An image of unknown length: the start report carries an estimate.
        auto record = Started(order == RefinedTotal ? 1000 : 5000);
        record->totalSectors = order == RefinedTotal ? 3000 : 5000;
        record->currentSector = 2048;
        Report(record);
        EXPECT_EQ(Bar()->GetRangeUpper(), kBarRange);
        auto stale = Message(record);  // queued now, handled after the completion

        record->totalSectors = 5000;
        record->currentSector = order == LaggingSector ? 1024 : 5000;
        if (order == AfterCheck) {
            record->phase = Brennwick::PhaseCheck;
            record->currentSector = 0;
            Report(record);
            record->currentSector = 5000;
        }
        record->finished = true;
        Report(record);
        ASSERT_EQ(ui.BoxTexts(), std::vector<QString>{QStringLiteral("Abgeschlossen!")});
        record->currentSector = 2048;
        dlg->OnJobProgress(0, stale);
        EXPECT_EQ(Bar()->GetRangeUpper(), kBarRange);
        EXPECT_EQ(Bar()->GetPos(), kBarRange);
    }
}
