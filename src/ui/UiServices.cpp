/*
 * Answers the dialog's requests for boxes, file names, window flashing and launcher progress with
 * Qt widgets and the session bus. Each box or file dialog lives on the stack of its method, which
 * returns only after the person has closed it, while a nested event loop keeps events running. The
 * owner decides what is blocked meanwhile: an owned box or question holds up its owner's window.
 * Callers reach all this through a single shared object, and the German Qt texts are installed
 * separately, before the first dialog is shown.
 */
#include "ui/UiServices.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <algorithm>
#include <vector>

#include "ui/DialogTexts.h"
#include "ui/TaskbarProgress.h"

namespace {

QMessageBox::Icon IconFor(UINT style) {
    // The icon styles are numbers within one masked field, not separate bits: the warning, 0x30,
    // contains both the error's 0x10 and the question's 0x20. Hence the comparison of the whole
    // field; testing single bits would take a warning for an error.
    switch (style & MB_ICONMASK) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

// Holds no data, so one instance can serve all callers. Its widgets must be used on the
// application's GUI thread, as Qt demands.
class CQtUiServices final : public IUiServices {
  public:
    void MessageBox(QWidget* owner, const QString& text, const QString& title,
                    UINT style) override {
        QMessageBox box(IconFor(style), title, text, QMessageBox::Ok, owner);
        if (owner != nullptr) {
            box.setWindowModality(Qt::WindowModal);
            box.exec();
            return;
        }
        // exec() would block every window; a box without owner must not, so wait for it in a
        // loop of our own. It still comes up in front and takes the keyboard, so that Return
        // answers it.
        box.setWindowModality(Qt::NonModal);
        // The connection is made before the box is shown, so its end cannot be missed and leave
        // the loop running.
        QEventLoop loop;
        QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
        box.show();
        box.raise();
        box.activateWindow();
        loop.exec();
    }

    bool AskYesNo(QWidget* owner, const QString& text, const QString& title) override {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, owner);
        // Our own captions: the question must read German even where Qt's translations are
        // missing.
        QPushButton* yes = box.addButton(QString::fromUtf8(DlgText::kYes), QMessageBox::YesRole);
        QPushButton* no = box.addButton(QString::fromUtf8(DlgText::kNo), QMessageBox::NoRole);
        box.setDefaultButton(no);
        box.setEscapeButton(no);
        box.setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
        box.exec();
        // With custom buttons the result of exec() is not a standard button code, so the answer is
        // read from the button itself.
        return box.clickedButton() == yes;
    }

    int AskChoice(QWidget* owner, const QString& text, const QString& title,
                  const QStringList& buttons) override {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, owner);
        // Filled in the order of the captions, so a position here is the index the caller gets
        // back, wherever the platform places the button.
        std::vector<QPushButton*> pressed;
        for (qsizetype i = 0; i < buttons.size(); ++i) {
            // The last is the one that does nothing; the roles only order the buttons as the
            // platform does.
            const bool last = i + 1 == buttons.size();
            pressed.push_back(box.addButton(
                buttons[i], last ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
        }
        // Without captions there is nothing to ask: no box appears, and back() below is never
        // called on an empty vector.
        if (pressed.empty())
            return -1;
        box.setDefaultButton(pressed.back());
        box.setEscapeButton(pressed.back());
        box.setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
        box.exec();
        const auto it = std::find(pressed.begin(), pressed.end(), box.clickedButton());
        // A box closed without one of these buttons counts as the last, harmless choice: with
        // three captions the answer is then 2.
        return static_cast<int>(it == pressed.end() ? pressed.size() - 1 : it - pressed.begin());
    }

    std::optional<QString> GetOpenFileName(QWidget* owner, const QString& initialPath,
                                           const QString& filter,
                                           const QString& defaultSuffix) override {
        QFileDialog dialog(owner, QString(), initialPath, filter);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setDefaultSuffix(defaultSuffix);
        // The list is tested as well as the result, because first() needs at least one entry.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().first();
    }

    std::optional<QString> GetSaveFileName(QWidget* owner, const QString& filter,
                                           const QString& defaultSuffix) override {
        QFileDialog dialog(owner, QString(), QString(), filter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(defaultSuffix);
        // The option is a negative one: false keeps Qt's question before an existing file is
        // chosen.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().first();
    }

    // A duration of 0 means the alert lasts until the window becomes active.
    void FlashWindow(QWidget* window) override { QApplication::alert(window, 0); }

    std::unique_ptr<ITaskbarList3> CreateTaskbarList() override {
        // Without a known session bus, asking for one could start a bus of its own (dbus
        // autolaunch); root started through pkexec has none, and does without progress.
        const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
        // A bus address in the environment is enough to go on. Without one, the socket named bus
        // must exist in the runtime directory.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
            (runtimeDir.isEmpty() ||
             !QFileInfo::exists(QString::fromLocal8Bit(runtimeDir) + QStringLiteral("/bus"))))
            return nullptr;
        if (!QDBusConnection::sessionBus().isConnected())
            return nullptr;
        return std::make_unique<CLauncherEntryTaskbar>(QDBusConnection::sessionBus(),
                                                       LauncherAppUri());
    }

    std::chrono::system_clock::time_point Now() override {
        return std::chrono::system_clock::now();
    }
};

}  // namespace

// Built on the first call and kept until the program ends; callers must not delete it.
IUiServices& DefaultUiServices() {
    static CQtUiServices services;
    return services;
}

bool InstallGermanQtTranslations() {
    // Kept for the program's lifetime; installed once however often this is called.
    static QTranslator* translator = nullptr;
    // Only a successful load sets the pointer, so a call after a failed one tries again.
    if (translator != nullptr)
        return true;
    auto* candidate = new QTranslator(QCoreApplication::instance());
    if (!candidate->load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // The application is its parent and would otherwise keep the useless object until the end.
        delete candidate;
        return false;
    }
    QCoreApplication::installTranslator(candidate);
    translator = candidate;
    return true;
}

QString AppTitle() {
    // Only the last extension is cut: tools.v2.bin would give tools.v2.
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}
