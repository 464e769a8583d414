// tessaroll_screenshot <out.png> [--confirm|--writing|--cancelled|--counterfeit]: the main dialog
// as the program shows it, with two simulated media in the list and the tooltip of one, grabbed
// from the screen once it has been drawn; with --confirm, the question before a wipe over it;
// with --writing, a write's status and bar; with --cancelled or --counterfeit, the box at such a
// write's end. scripts/screenshot.sh runs it under Xvfb.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jobs/JobFailure.h"
#include "jobs/ProgressInfo.h"
#include "sim/sim_platform.h"
#include "ui/MainDlg.h"
#include "ui/UiServices.h"
#include "ui/resource.h"

namespace {

sim::Drive Medium(char letter, const char* label, std::uint64_t size, const char* node,
                  const char* vendor, const char* model, const char* transport) {
    sim::Drive drive;
    drive.letter = letter;
    drive.label = label;
    drive.diskSize = size;
    drive.sparse = true;  // nothing is read or written; no memory for its contents
    drive.node = node;
    drive.vendor = vendor;
    drive.model = model;
    drive.transport = transport;
    return drive;
}

bool Save(const QPixmap& shot, const char* path) {
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(path), "PNG")) {
        std::fprintf(stderr, "cannot grab or save the window\n");
        return false;
    }
    std::printf("%s: %dx%d\n", path, shot.width(), shot.height());
    return true;
}

// Hands the dialog a report as a job's thread would have posted it.
void Report(CMainDlg& dlg, const std::shared_ptr<Brennwick::stProgressInfo>& record) {
    dlg.OnJobProgress(
        0, reinterpret_cast<LPARAM>(new std::shared_ptr<Brennwick::stProgressInfo>(record)));
}

// A write on its way: the probe done, a second of writing at 28 MB/s measured.
std::shared_ptr<Brennwick::stProgressInfo> Writing(CMainDlg& dlg) {
    auto record = std::make_shared<Brennwick::stProgressInfo>();
    record->sectorSize = 512;
    record->totalSectors = 400'000;
    record->lastSampleTime = std::chrono::system_clock::now() - std::chrono::seconds(1);
    Report(dlg, record);
    record->currentSector = 57'344;
    Report(dlg, record);
    return record;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const char* scene = argc == 3 ? argv[2] : "";
    const bool confirm = std::strcmp(scene, "--confirm") == 0;
    const bool writing = std::strcmp(scene, "--writing") == 0;
    const bool cancelled = std::strcmp(scene, "--cancelled") == 0;
    const bool counterfeit = std::strcmp(scene, "--counterfeit") == 0;
    if (argc != 2 && !confirm && !writing && !cancelled && !counterfeit) {
        std::fprintf(stderr,
                     "usage: %s <out.png> [--confirm|--writing|--cancelled|--counterfeit]\n",
                     argv[0]);
        return 2;
    }
    InstallGermanQtTranslations();
    sim::Reset();
    sim::AddDrive(
        Medium('E', "STICK", 8'004'304'896, "/dev/sdb", "SanDisk", "Cruzer Blade", "usb"));
    sim::AddDrive(Medium('G', "SDCARD", 15'931'539'456, "/dev/mmcblk0", "", "SD16G", "mmc"));

    CMainDlg dlg;
    dlg.show();
    int status = 1;
    if (writing) {
        QTimer::singleShot(300, &dlg, [&] {
            auto* list = static_cast<QTreeWidget*>(dlg.GetDlgItem(IDC_MEDIA_LIST));
            list->topLevelItem(1)->setSelected(true);
            Writing(dlg);
        });
    }
    if (!confirm && !cancelled && !counterfeit) {
        // The stick's row chosen, with what the system tells about it.
        QTimer::singleShot(300, &dlg, [&] {
            auto* list = static_cast<QTreeWidget*>(dlg.GetDlgItem(IDC_MEDIA_LIST));
            QTreeWidgetItem* row = list->topLevelItem(1);
            row->setSelected(true);
            if (writing)
                return;
            const QRect cell = list->visualItemRect(row);
            QToolTip::showText(list->viewport()->mapToGlobal(cell.center() + QPoint(0, 12)),
                               row->toolTip(0), list);
        });
        // Give the X server a moment to map and draw the windows before reading them back.
        QTimer::singleShot(1200, &dlg, [&] {
            const QRect area = dlg.geometry();
            status =
                Save(dlg.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()),
                     argv[1])
                    ? 0
                    : 1;
            // A dialog that has seen a job's start waits for its end: no ordinary way out.
            if (writing) {
                std::fflush(nullptr);
                std::_Exit(status);
            }
            app.quit();
        });
        app.exec();
        return status;
    }

    QTimer::singleShot(300, &dlg, [&] {
        auto* list = static_cast<QTreeWidget*>(dlg.GetDlgItem(IDC_MEDIA_LIST));
        if (!confirm) {
            // The box runs its own loop from here; the grab comes from the timer below.
            list->topLevelItem(1)->setSelected(true);
            if (cancelled) {
                auto record = Writing(dlg);
                dlg.OnCancelClicked();
                Report(dlg, record);
                record->mediumChanged = true;
                record->mediumDoneBytes = 24 << 20;
                record->cancelled = true;
                Report(dlg, record);
                return;
            }
            // The probe, the job's first part, finds it out.
            auto record = std::make_shared<Brennwick::stProgressInfo>();
            record->phase = Brennwick::PhaseProbe;
            record->sectorSize = 512;
            record->totalSectors = 200;
            Report(dlg, record);
            record->claimedBytes = 64'000'000'000;
            record->realBytes = 8'004'304'896;
            auto failure = std::make_shared<Brennwick::stProgressInfo>();
            failure->error = std::make_exception_ptr(jobsteps::CounterfeitMedium(
                "This medium holds only 7.454 GB of the 59.605 GB it claims: it is counterfeit or "
                "faulty"));
            Report(dlg, failure);
            return;
        }
        static_cast<QAbstractButton*>(dlg.GetDlgItem(IDC_MODE_WIPE))->click();
        list->topLevelItem(1)->setSelected(true);  // E, below G
        // The question runs its own loop from here; the grab comes from the timer below.
        static_cast<QAbstractButton*>(dlg.GetDlgItem(IDC_START))->click();
    });
    QTimer::singleShot(1500, &dlg, [&] {
        QRect area = dlg.frameGeometry();
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible())
                area = area.united(w->frameGeometry());
        }
        const bool saved = Save(
            dlg.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()), argv[1]);
        // The question is left unanswered: nothing is to be wiped.
        std::fflush(nullptr);
        std::_Exit(saved ? 0 : 1);
    });
    app.exec();
    return status;
}
