// The seam between the dialog and everything that waits for a person or reaches outside the
// window: message boxes, file dialogs, flashing, the launcher progress and the clock. The program
// uses DefaultUiServices(); tests hand the dialog a scripted stand-in and run it headless.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "ui/WindowTypes.h"

class QWidget;

class IUiServices {
  public:
    virtual ~IUiServices() = default;

    // MessageBoxA / AfxMessageBox: returns once the box is closed. An owned box blocks its owner;
    // a box without owner (`owner` null) leaves every window usable while the caller waits.
    // `style` holds one of the MB_ICON* values (or none).
    virtual void MessageBox(QWidget* owner, const QString& text, const QString& title,
                            UINT style) = 0;

    // A question owned by `owner` with the buttons Ja and Nein, Nein the default (Return and
    // Escape answer Nein until the user moves to Ja). True for Ja.
    virtual bool AskYesNo(QWidget* owner, const QString& text, const QString& title) = 0;

    // A question owned by `owner` with one button per caption of `buttons`, in that order ("&"
    // before a mnemonic); the last is the default and Escape's answer. The index of the button
    // pressed.
    virtual int AskChoice(QWidget* owner, const QString& text, const QString& title,
                          const QStringList& buttons) = 0;

    // The edit-browse control's open dialog: one existing file. `filter` is in Qt's form
    // ("IMG files (*.img);;..."), `defaultSuffix` without dot. Empty when cancelled.
    virtual std::optional<QString> GetOpenFileName(QWidget* owner, const QString& initialPath,
                                                   const QString& filter,
                                                   const QString& defaultSuffix) = 0;

    // A save dialog that starts with an empty name, appends `defaultSuffix` to a name typed
    // without one and asks before overwriting. Empty when cancelled.
    virtual std::optional<QString> GetSaveFileName(QWidget* owner, const QString& filter,
                                                   const QString& defaultSuffix) = 0;

    // FlashWindowEx with FLASHW_ALL | FLASHW_TIMERNOFG: until the window comes to the front.
    virtual void FlashWindow(QWidget* window) = 0;

    // CoCreateInstance(CLSID_TaskbarList): null when there is nothing to show progress on.
    virtual std::unique_ptr<ITaskbarList3> CreateTaskbarList() = 0;

    // std::chrono::system_clock::now().
    virtual std::chrono::system_clock::time_point Now() = 0;
};

// The real ones: Qt dialogs, QApplication::alert, the launcher entry on the session bus.
IUiServices& DefaultUiServices();

// The application's title for AfxMessageBox: the executable's name without extension.
QString AppTitle();

// Makes Qt's own texts (file dialogs, standard buttons, "already exists" questions) German, from
// the translations installed with Qt. Needs a QApplication; false when they are not installed,
// and the program then goes on with Qt's English texts.
bool InstallGermanQtTranslations();
