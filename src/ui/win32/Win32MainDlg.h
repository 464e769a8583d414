// The main dialog on Windows: dialog template 101 from the resources, shown with the plain Win32
// API. It draws, lists, asks and reports; what the window decides is the dialog logic's.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

struct ITaskbarList3;

// What the dialog's controls and the system tell the window; the dialog logic answers.
class IMainDlgEvents {
  public:
    virtual ~IMainDlgEvents() = default;
    virtual void OnInitDialog() = 0;
    virtual void OnCommand(int id) = 0;
    virtual void OnMediumSelectionChanged() = 0;
    virtual void OnFileFieldChanged() = 0;
    virtual void OnBrowse() = 0;
    virtual LRESULT OnJobProgress(WPARAM wParam, LPARAM lParam) = 0;
    virtual LRESULT OnDeviceChange(WPARAM wParam, LPARAM lParam) = 0;
};

class CWin32MainDlg {
  public:
    explicit CWin32MainDlg(HINSTANCE instance);
    void SetEvents(IMainDlgEvents* events) { m_events = events; }
    ~CWin32MainDlg();
    CWin32MainDlg(const CWin32MainDlg&) = delete;
    CWin32MainDlg& operator=(const CWin32MainDlg&) = delete;

    // Shows the dialog and runs the program's message loop until the dialog closes.
    int Run();

    HWND Hwnd() const { return m_hWnd; }

    // Controls by their id in resource.h. Texts are UTF-8.
    void SetControlText(int id, const std::string& text);
    std::string ControlText(int id) const;
    void EnableControl(int id, bool enable);
    bool IsControlEnabled(int id) const;
    void CheckRadio(int id);

    // The medium list.
    void ClearRows();
    void InsertRowAtTop(const std::string& name, const std::string& size,
                        const std::string& toolTip);
    int SelectedRow() const;
    std::string RowText(int row, int column) const;
    void FitColumns();

    void SetBarRange(int upper);
    void SetBarPos(int pos);
    int BarPos() const;
    int BarUpper() const;

    // `owned` false: a box without owner, the dialog stays usable meanwhile.
    void ShowMessage(bool owned, const std::string& text, const std::string& title, UINT style);
    // Ja and Nein, Nein the default; true for Ja.
    bool AskYesNo(const std::string& text, const std::string& title);
    // `filter` in the "Name|pattern|...||" form, `defaultExt` without dot. Paths are UTF-8.
    std::optional<std::string> AskOpenFile(const std::string& current, const std::string& filter,
                                           const std::string& defaultExt);
    std::optional<std::string> AskSaveFile(const std::string& filter,
                                           const std::string& defaultExt);
    void Flash();
    // Taskbar-button progress; made on first use, nothing happens where it cannot be had.
    bool EnsureTaskbar();
    void TaskbarState(int flags);
    void TaskbarValue(ULONGLONG completed, ULONGLONG total);
    void Close();

  private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK FileFieldProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                          UINT_PTR id, DWORD_PTR self);
    INT_PTR HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);

    BOOL OnInitDialog();
    void OnCommand(int id, int code);
    LRESULT OnNotify(NMHDR* header);
    BOOL OnEraseBkgnd(HDC dc);
    HBRUSH OnCtlColorStatic(HDC dc, HWND control);
    void OnPaint();
    // After a command: if it left the keyboard focus nowhere (a question answered with Nein, a
    // box closed over a button that was disabled meanwhile), back to the control that started it.
    void RestoreFocus(HWND before);

    HWND Item(int id) const { return GetDlgItem(m_hWnd, id); }

    HINSTANCE m_instance;
    IMainDlgEvents* m_events = nullptr;
    HWND m_hWnd = nullptr;
    HICON m_hIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    ITaskbarList3* m_taskbar = nullptr;
    std::vector<std::wstring> m_toolTips;  // per row, top row first
};
