// tessaroll_screenshot <out.png>: the main dialog as the program shows it, with two simulated
// media in the list, grabbed from the screen once it has been drawn. scripts/screenshot.sh runs
// it under Xvfb.
#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>

#include "sim/sim_platform.h"
#include "ui/MainDlg.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
        return 2;
    }
    sim::Reset();
    sim::Drive stick;
    stick.letter = 'E';
    stick.label = "STICK";
    stick.diskSize = 8 * 1024 * 1024;
    sim::AddDrive(stick);
    sim::Drive card;
    card.letter = 'G';
    card.label = "SDCARD";
    card.diskSize = 12 * 1024 * 1024;
    sim::AddDrive(card);

    CMainDlg dlg;
    dlg.show();
    int status = 1;
    // Give the X server a moment to map and draw the window before reading it back.
    QTimer::singleShot(700, &dlg, [&] {
        const QPixmap shot = dlg.screen()->grabWindow(dlg.winId());
        if (!shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
            std::printf("%s: %dx%d\n", argv[1], shot.width(), shot.height());
            status = 0;
        } else {
            std::fprintf(stderr, "cannot grab or save the window\n");
        }
        app.quit();
    });
    app.exec();
    return status;
}
