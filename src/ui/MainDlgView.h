// What the main dialog's logic (CMainDlgLogic) asks of a window that shows it: set a control's
// text, enabled state, check mark or bar, show the medium list, ask a person (boxes, questions,
// file dialogs), flash, show taskbar progress, and the few platform facts it needs. Texts are UTF-8
// throughout; controls are named by their ids in resource.h. The Qt window (CMainDlg) implements
// it on Linux; a Win32 dialog can implement the same on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

// A row of the medium list as the logic made it.
struct MediumRow {
    char letter = 0;
    std::string name;      // column 0: "E:\ (STICK)", the letter first
    std::string size;      // column 1: "7.451 GB"
    std::string toolTip;   // lines of what the system knows about the disk; may be empty
    std::string identity;  // GetDiskIdentity when the row was made
};

enum class BoxOwner {
    Dialog,  // owned by the dialog, which is blocked while the box is open
    None,    // a box of its own: the dialog stays usable meanwhile
};

enum class BoxIcon { None, Error, Warning, Information };

enum class TaskbarState { NoProgress, Indeterminate };

// Progress on the program's taskbar button (or launcher entry). A call that fails changes nothing.
class ITaskbarProgress {
  public:
    virtual ~ITaskbarProgress() = default;
    // Shows completed/total and leaves any indeterminate state.
    virtual void SetValue(std::uint64_t completed, std::uint64_t total) = 0;
    virtual void SetState(TaskbarState state) = 0;
};

class IMainDlgView {
  public:
    virtual ~IMainDlgView() = default;

    // Controls. SetText names the captions and labels, the status (IDC_SPEED) and the file field;
    // Check marks one radio button and clears the others of its group. The file field is
    // enabled and disabled together with its "..." button.
    virtual void SetText(int id, const std::string& text) = 0;
    virtual void Enable(int id, bool enabled) = 0;
    virtual void Check(int id) = 0;
    virtual void SetFocus(int id) = 0;
    // True when `id` is the dialog's focused control (the one keys would reach).
    virtual bool HasFocus(int id) = 0;
    // The progress bar: range 0..upper, and the position within it.
    virtual void SetProgressRange(int upper) = 0;
    virtual void SetProgressPos(int pos) = 0;
    // Replaces every row of the medium list, in this order, and selects the rows `selected`
    // (ascending; empty: none). The selection changes it makes may be passed on to
    // OnMediumSelectionChanged; the logic ignores them.
    virtual void SetMediumRows(const std::vector<MediumRow>& rows,
                               const std::vector<int>& selected) = 0;
    // Selects exactly the rows `selected` (ascending), the rows left as they are.
    virtual void SetMediumSelection(const std::vector<int>& selected) = 0;
    // `several`: Ctrl- and Shift-clicks and the keyboard (Ctrl+arrows, Space) choose more than one
    // row; otherwise a row chosen replaces the one before.
    virtual void SetMediumMultiSelect(bool several) = 0;
    // A state beside each row (its job's phase and percentage, or how it ended), one text per row
    // in the list's order; an empty vector: no such column at all.
    virtual void SetMediumStates(const std::vector<std::string>& states) = 0;

    // Each returns once the person has answered. `title` empty: a box without title.
    virtual void ShowMessage(BoxOwner owner, const std::string& text, const std::string& title,
                             BoxIcon icon) = 0;
    // Owned by the dialog, buttons Ja and Nein with Nein the default. True for Ja.
    virtual bool AskYesNo(const std::string& text, const std::string& title) = 0;
    // Owned by the dialog, one button per caption of `buttons` in that order ("&" before a
    // mnemonic); the last is the default, and Escape or the close box answer it too. The index of
    // the button pressed.
    virtual int AskChoice(const std::string& text, const std::string& title,
                          const std::vector<std::string>& buttons) = 0;
    // `filter` in the "Name|patterns|...||" form, `defaultExt` without dot. Empty when cancelled.
    virtual std::optional<std::string> AskOpenFile(const std::string& initialPath,
                                                   const std::string& filter,
                                                   const std::string& defaultExt) = 0;
    // Starts with an empty name and asks before overwriting an existing file.
    virtual std::optional<std::string> AskSaveFile(const std::string& filter,
                                                   const std::string& defaultExt) = 0;
    // Until the window comes to the foreground.
    virtual void FlashWindow() = 0;
    // Null when there is nothing to show progress on; asked again at the next job.
    virtual std::unique_ptr<ITaskbarProgress> CreateTaskbar() = 0;
    // Ends the dialog, and with it the program.
    virtual void EndDialog() = 0;

    // The handle the jobs' progress messages are posted to (WM_JOB_PROGRESS).
    virtual HWND ProgressWindow() = 0;
    // The application's name, the title of its own message boxes.
    virtual std::string AppTitle() = 0;
    virtual bool FileExists(const std::string& path) = 0;
    // Between UTF-8 and the 8-bit encoding that the device layer and the jobs use for paths,
    // labels and failure texts.
    virtual std::string ToLocal8Bit(const std::string& text) = 0;
    virtual std::string FromLocal8Bit(const std::string& text) = 0;
    virtual std::chrono::system_clock::time_point Now() = 0;
};
