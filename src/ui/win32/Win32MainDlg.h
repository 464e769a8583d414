// The main dialog on Windows: dialog template 101 from the resources, shown with the plain Win32
// API. It draws, lists and asks; what the window decides is CMainDlgLogic's, to which it passes
// every click, selection, text change, progress message and device event.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/MainDlgLogic.h"
#include "ui/MainDlgView.h"

class CWin32MainDlg final : public IMainDlgView {
  public:
    explicit CWin32MainDlg(HINSTANCE instance);
    ~CWin32MainDlg() override;
    CWin32MainDlg(const CWin32MainDlg&) = delete;
    CWin32MainDlg& operator=(const CWin32MainDlg&) = delete;

    // Shows the dialog and runs the program's message loop until the dialog ends.
    int Run();

    // IMainDlgView
    void SetText(int id, const std::string& text) override;
    void Enable(int id, bool enabled) override;
    void Check(int id) override;
    void SetFocus(int id) override;
    bool HasFocus(int id) override;
    void SetProgressRange(int upper) override;
    void SetProgressPos(int pos) override;
    void SetMediumRows(const std::vector<MediumRow>& rows,
                       const std::vector<int>& selected) override;
    void SetMediumSelection(const std::vector<int>& selected) override;
    void SetMediumMultiSelect(bool several) override;
    void SetMediumStates(const std::vector<std::string>& states) override;
    void ShowMessage(BoxOwner owner, const std::string& text, const std::string& title,
                     BoxIcon icon) override;
    bool AskYesNo(const std::string& text, const std::string& title) override;
    int AskChoice(const std::string& text, const std::string& title,
                  const std::vector<std::string>& buttons) override;
    std::optional<std::string> AskOpenFile(const std::string& initialPath,
                                           const std::string& filter,
                                           const std::string& defaultExt) override;
    std::optional<std::string> AskSaveFile(const std::string& filter,
                                           const std::string& defaultExt) override;
    void FlashWindow() override;
    std::unique_ptr<ITaskbarProgress> CreateTaskbar() override;
    void EndDialog() override;
    HWND ProgressWindow() override { return m_hWnd; }
    std::string AppTitle() override;
    bool FileExists(const std::string& path) override;
    std::string ToLocal8Bit(const std::string& text) override;
    std::string FromLocal8Bit(const std::string& text) override;
    std::chrono::system_clock::time_point Now() override;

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
    // After a command: if it left the keyboard focus on nothing usable (a box closed over a
    // button that was disabled meanwhile), back to the control that started it.
    void RestoreFocus(HWND before);
    void FitColumns();
    // The rows selected now, ascending.
    std::vector<int> SelectedRows() const;

    HWND Item(int id) const { return GetDlgItem(m_hWnd, id); }

    HINSTANCE m_instance;
    CMainDlgLogic m_logic;
    HWND m_hWnd = nullptr;
    HICON m_hIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    // While the list is rebuilt its notifications are the view's own doing, not the person's.
    bool m_fillingList = false;
    std::vector<std::wstring> m_toolTips;  // per row, top row first
};
