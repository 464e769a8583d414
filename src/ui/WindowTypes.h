// The window-side Win32 names the dialog keeps: message-box styles, device-change event types and
// the taskbar-progress interface. The Qt implementations behind them live in UiServices.h and
// TaskbarProgress.h.
#pragma once

#include "platform/win32.h"

class QWidget;

// Message-box styles and the one answer the program asks for.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr UINT MB_ICONMASK = 0x000000F0;

// wParam of WM_DEVICECHANGE. Only the first three make the dialog rebuild its medium list.
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
constexpr WPARAM DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr WPARAM DBT_DEVICEREMOVEPENDING = 0x8003;
constexpr WPARAM DBT_CONFIGCHANGED = 0x0018;

enum TBPFLAG {
    TBPF_NOPROGRESS = 0x0,
    TBPF_INDETERMINATE = 0x1,
    TBPF_NORMAL = 0x2,
    TBPF_ERROR = 0x4,
    TBPF_PAUSED = 0x8,
};

// Progress on the program's taskbar or launcher entry. A call that fails changes nothing; the
// dialog never learns about it.
class ITaskbarList3 {
  public:
    virtual ~ITaskbarList3() = default;
    // Shows completed/total and leaves any indeterminate state.
    virtual void SetProgressValue(QWidget* window, ULONGLONG completed, ULONGLONG total) = 0;
    virtual void SetProgressState(QWidget* window, TBPFLAG state) = 0;
};
