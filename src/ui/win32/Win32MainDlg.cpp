#include "ui/win32/Win32MainDlg.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>

#include "jobs/ProgressInfo.h"
#include "ui/resource.h"
#include "ui/win32/Win32Text.h"

namespace {

// The page: white, a grey line under the header, a light band along the bottom (pixels).
constexpr COLORREF kPageColor = RGB(255, 255, 255);
constexpr COLORREF kSeparatorColor = RGB(166, 166, 166);
constexpr COLORREF kBandColor = RGB(248, 243, 247);
constexpr int HeaderLineY = 74;
constexpr int FooterBandHeight = 46;

std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void FillRect(HDC dc, int x, int y, int w, int h, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    HGDIOBJ old = SelectObject(dc, brush);
    PatBlt(dc, x, y, w, h, PATCOPY);
    SelectObject(dc, old);
    DeleteObject(brush);
}

bool IsClass(HWND window, const wchar_t* name) {
    wchar_t buffer[32] = {};
    GetClassNameW(window, buffer, 32);
    return lstrcmpiW(buffer, name) == 0;
}

// What a header item needs to show its text uncut. Some list views (wine's) size a column by its
// header a few pixels short and end the text in an ellipsis.
int HeaderTextWidth(HWND header, int column) {
    wchar_t text[64] = {};
    HDITEMW item = {};
    item.mask = HDI_TEXT;
    item.pszText = text;
    item.cchTextMax = 64;
    if (!Header_GetItem(header, column, &item))
        return 0;
    HDC dc = GetDC(header);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(header, WM_GETFONT, 0, 0)));
    SIZE size = {};
    GetTextExtentPoint32W(dc, text, lstrlenW(text), &size);
    SelectObject(dc, old);
    ReleaseDC(header, dc);
    // Room for the item's margins on both sides and the divider.
    return size.cx + 4 * GetSystemMetrics(SM_CXEDGE) + 12;
}

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

}  // namespace

CWin32MainDlg::CWin32MainDlg(HINSTANCE instance) : m_instance(instance) {
    m_hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON),
                                            GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    m_hSmallIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME),
                                                 IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                 GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
}

CWin32MainDlg::~CWin32MainDlg() {
    if (m_taskbar != nullptr)
        m_taskbar->Release();
    if (m_hWnd != nullptr)
        DestroyWindow(m_hWnd);
    if (m_hIcon != nullptr)
        DestroyIcon(m_hIcon);
    if (m_hSmallIcon != nullptr)
        DestroyIcon(m_hSmallIcon);
}

int CWin32MainDlg::Run() {
    m_hWnd = CreateDialogParamW(m_instance, MAKEINTRESOURCEW(IDD_TESSAROLL_DIALOG), nullptr,
                                &CWin32MainDlg::DialogProc, reinterpret_cast<LPARAM>(this));
    if (m_hWnd == nullptr)
        return 1;
    ShowWindow(m_hWnd, SW_SHOW);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // The Alt key alone would put the focus into the system menu; Alt with another key
        // (Alt+F4) still arrives as messages of its own.
        if (msg.message == WM_SYSKEYDOWN && msg.wParam == VK_MENU)
            continue;
        if (IsDialogMessageW(m_hWnd, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

void CWin32MainDlg::Close() {
    DestroyWindow(m_hWnd);
}

INT_PTR CALLBACK CWin32MainDlg::DialogProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CWin32MainDlg*>(GetWindowLongPtrW(hWnd, DWLP_USER));
    if (msg == WM_INITDIALOG) {
        self = reinterpret_cast<CWin32MainDlg*>(lParam);
        SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
        self->m_hWnd = hWnd;
    }
    if (self == nullptr)
        return FALSE;
    return self->HandleMessage(msg, wParam, lParam);
}

INT_PTR CWin32MainDlg::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_INITDIALOG:
            return OnInitDialog();
        case WM_COMMAND: {
            HWND before = GetFocus();
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            RestoreFocus(before);
            return TRUE;
        }
        case WM_NOTIFY:
            SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, OnNotify(reinterpret_cast<NMHDR*>(lParam)));
            return TRUE;
        case WM_ERASEBKGND:
            SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, OnEraseBkgnd(reinterpret_cast<HDC>(wParam)));
            return TRUE;
        case WM_CTLCOLORSTATIC: {
            HBRUSH brush =
                OnCtlColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
            return reinterpret_cast<INT_PTR>(brush);
        }
        case WM_PAINT:
            if (IsIconic(m_hWnd)) {
                OnPaint();
                return TRUE;
            }
            return FALSE;
        case WM_JOB_PROGRESS: {
            // The message owns a copy of the record's pointer, whoever handles it.
            LRESULT result = 0;
            if (m_events != nullptr)
                result = m_events->OnJobProgress(wParam, lParam);
            else
                delete reinterpret_cast<std::shared_ptr<Brennwick::stProgressInfo>*>(lParam);
            SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
            return TRUE;
        }
        case WM_DEVICECHANGE: {
            LRESULT result = TRUE;
            if (m_events != nullptr)
                result = m_events->OnDeviceChange(wParam, lParam);
            SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
            return TRUE;
        }
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(m_hIcon);
        case WM_DESTROY:
            PostQuitMessage(0);
            return FALSE;
        default:
            return FALSE;
    }
}

BOOL CWin32MainDlg::OnInitDialog() {
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));
    SetWindowSubclass(Item(IDC_IMAGE_FILE), &CWin32MainDlg::FileFieldProc, 0,
                      reinterpret_cast<DWORD_PTR>(this));

    HWND list = Item(IDC_MEDIA_LIST);
    ListView_SetExtendedListViewStyle(
        list, ListView_GetExtendedListViewStyle(list) | LVS_EX_FULLROWSELECT | LVS_EX_INFOTIP);
    std::wstring name = L"Name";
    std::wstring size = Widen("Größe");
    LVCOLUMNW column = {};
    column.mask = LVCF_TEXT | LVCF_FMT;
    column.fmt = LVCFMT_LEFT;
    column.pszText = name.data();
    ListView_InsertColumn(list, 0, &column);
    column.fmt = LVCFMT_RIGHT;
    column.pszText = size.data();
    ListView_InsertColumn(list, 1, &column);
    FitColumns();
    if (m_events != nullptr)
        m_events->OnInitDialog();
    // The focus goes where the dialog logic puts it; TRUE would move it to the first tab stop.
    return FALSE;
}

void CWin32MainDlg::OnCommand(int id, int code) {
    if (m_events == nullptr)
        return;
    switch (id) {
        case IDC_IMAGE_FILE:
            if (code == EN_CHANGE)
                m_events->OnFileFieldChanged();
            break;
        case IDC_BROWSE:
            if (code == BN_CLICKED)
                m_events->OnBrowse();
            break;
        case IDOK:
        case IDCANCEL:
        case IDC_START:
        case IDC_MODE_WRITE_IMAGE:
        case IDC_MODE_BACKUP:
        case IDC_MODE_WIPE:
            // Escape and the close box arrive as IDCANCEL, Enter outside a button as IDOK.
            if (code == BN_CLICKED)
                m_events->OnCommand(id);
            break;
        default:
            break;
    }
}

LRESULT CWin32MainDlg::OnNotify(NMHDR* header) {
    if (header->idFrom == IDC_MEDIA_LIST && header->code == LVN_ITEMCHANGED) {
        if (m_events != nullptr)
            m_events->OnMediumSelectionChanged();
        return 0;
    }
    if (header->idFrom == IDC_MEDIA_LIST && header->code == LVN_GETINFOTIPW) {
        auto* tip = reinterpret_cast<NMLVGETINFOTIPW*>(header);
        if (tip->iItem >= 0 && static_cast<std::size_t>(tip->iItem) < m_toolTips.size() &&
            tip->cchTextMax > 0) {
            lstrcpynW(tip->pszText, m_toolTips[static_cast<std::size_t>(tip->iItem)].c_str(),
                      tip->cchTextMax);
        }
    }
    return 0;
}

void CWin32MainDlg::RestoreFocus(HWND before) {
    HWND now = GetFocus();
    if (now != nullptr && IsWindowEnabled(now) && IsChild(m_hWnd, now))
        return;
    if (before != nullptr && IsChild(m_hWnd, before) && IsWindowEnabled(before))
        SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(before), TRUE);
}

BOOL CWin32MainDlg::OnEraseBkgnd(HDC dc) {
    RECT client;
    GetClientRect(m_hWnd, &client);
    const int w = client.right;
    const int h = client.bottom;
    FillRect(dc, 0, 0, w, h, kPageColor);
    HPEN pen = CreatePen(PS_SOLID, 1, kSeparatorColor);
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, 0, HeaderLineY, nullptr);
    LineTo(dc, w, HeaderLineY);
    MoveToEx(dc, 0, h - FooterBandHeight - 1, nullptr);
    LineTo(dc, w, h - FooterBandHeight - 1);
    SelectObject(dc, old);
    DeleteObject(pen);
    FillRect(dc, 0, h - FooterBandHeight, w, FooterBandHeight, kBandColor);
    return TRUE;
}

HBRUSH CWin32MainDlg::OnCtlColorStatic(HDC dc, HWND control) {
    // A disabled edit field asks too; it keeps the system's look.
    if (!IsClass(control, L"Static") && !IsClass(control, L"Button"))
        return reinterpret_cast<HBRUSH>(DefWindowProcW(m_hWnd, WM_CTLCOLORSTATIC,
                                                       reinterpret_cast<WPARAM>(dc),
                                                       reinterpret_cast<LPARAM>(control)));
    RECT rect;
    GetClientRect(control, &rect);
    FillRect(dc, 0, 0, rect.right, rect.bottom,
             GetDlgCtrlID(control) == IDC_POWERED_BY ? kBandColor : kPageColor);
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    SetBkMode(dc, TRANSPARENT);
    return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
}

void CWin32MainDlg::OnPaint() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(m_hWnd, &paint);
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(m_hWnd, &client);
    DrawIcon(dc, (client.right - GetSystemMetrics(SM_CXICON) + 1) / 2,
             (client.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2, m_hIcon);
    EndPaint(m_hWnd, &paint);
}

LRESULT CALLBACK CWin32MainDlg::FileFieldProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                              UINT_PTR, DWORD_PTR) {
    if (msg == WM_DROPFILES) {
        // A file dropped onto the field is taken as if it had been chosen.
        auto drop = reinterpret_cast<HDROP>(wParam);
        const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
        if (length > 0) {
            std::wstring path(length + 1, L'\0');
            DragQueryFileW(drop, 0, path.data(), length + 1);
            path.resize(length);
            SetWindowTextW(hWnd, path.c_str());
        }
        DragFinish(drop);
        return 0;
    }
    if (msg == WM_NCDESTROY)
        RemoveWindowSubclass(hWnd, &CWin32MainDlg::FileFieldProc, 0);
    return DefSubclassProc(hWnd, msg, wParam, lParam);
}

void CWin32MainDlg::SetControlText(int id, const std::string& text) {
    SetWindowTextW(Item(id), Widen(text).c_str());
}

std::string CWin32MainDlg::ControlText(int id) const {
    return Narrow(WindowText(Item(id)));
}

void CWin32MainDlg::EnableControl(int id, bool enable) {
    EnableWindow(Item(id), enable ? TRUE : FALSE);
    // The file field's button goes with the field.
    if (id == IDC_IMAGE_FILE)
        EnableWindow(Item(IDC_BROWSE), enable ? TRUE : FALSE);
}

bool CWin32MainDlg::IsControlEnabled(int id) const {
    return IsWindowEnabled(Item(id)) != FALSE;
}

void CWin32MainDlg::CheckRadio(int id) {
    CheckRadioButton(m_hWnd, IDC_MODE_WRITE_IMAGE, IDC_MODE_WIPE, id);
}

void CWin32MainDlg::ClearRows() {
    ListView_DeleteAllItems(Item(IDC_MEDIA_LIST));
    m_toolTips.clear();
}

void CWin32MainDlg::InsertRowAtTop(const std::string& name, const std::string& size,
                                   const std::string& toolTip) {
    HWND list = Item(IDC_MEDIA_LIST);
    // A line feed at the end of a row's text (the refresh writes one) is not shown.
    std::string shown = name;
    shown.erase(std::remove(shown.begin(), shown.end(), '\n'), shown.end());
    std::wstring nameText = Widen(shown);
    std::wstring sizeText = Widen(size);
    LVITEMW item = {};
    item.mask = LVIF_TEXT | LVIF_STATE;
    item.iItem = 0;
    item.pszText = nameText.data();
    const int row = ListView_InsertItem(list, &item);
    ListView_SetItemText(list, row, 1, sizeText.data());
    m_toolTips.insert(m_toolTips.begin(), Widen(toolTip));
}

int CWin32MainDlg::SelectedRow() const {
    return ListView_GetNextItem(Item(IDC_MEDIA_LIST), -1, LVNI_SELECTED);
}

std::string CWin32MainDlg::RowText(int row, int column) const {
    wchar_t buffer[512] = {};
    ListView_GetItemText(Item(IDC_MEDIA_LIST), row, column, buffer, 512);
    return Narrow(buffer);
}

void CWin32MainDlg::FitColumns() {
    HWND list = Item(IDC_MEDIA_LIST);
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    HWND header = ListView_GetHeader(list);
    const int count = Header_GetItemCount(header);
    for (int column = 0; column < count; ++column) {
        ListView_SetColumnWidth(list, column, LVSCW_AUTOSIZE);
        const int byContent = ListView_GetColumnWidth(list, column);
        ListView_SetColumnWidth(list, column, LVSCW_AUTOSIZE_USEHEADER);
        const int byHeader =
            std::max(ListView_GetColumnWidth(list, column), HeaderTextWidth(header, column));
        ListView_SetColumnWidth(list, column, std::max(byContent, byHeader));
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

void CWin32MainDlg::SetBarRange(int upper) {
    SendMessageW(Item(IDC_PROGRESS), PBM_SETRANGE32, 0, upper);
}

void CWin32MainDlg::SetBarPos(int pos) {
    SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

int CWin32MainDlg::BarPos() const {
    return static_cast<int>(SendMessageW(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0));
}

int CWin32MainDlg::BarUpper() const {
    return static_cast<int>(SendMessageW(Item(IDC_PROGRESS), PBM_GETRANGE, FALSE, 0));
}

void CWin32MainDlg::ShowMessage(bool owned, const std::string& text, const std::string& title,
                                UINT style) {
    MessageBoxW(owned ? m_hWnd : nullptr, Widen(text).c_str(), Widen(title).c_str(), style);
}

bool CWin32MainDlg::AskYesNo(const std::string& text, const std::string& title) {
    const std::wstring wideText = Widen(text);
    const std::wstring wideTitle = Widen(title);
    // A task dialog carries our own captions, so the question reads German whatever the
    // system's language; comctl32 version 6 has it (the manifest asks for that version).
    auto taskDialog = reinterpret_cast<TaskDialogIndirectFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"comctl32.dll"), "TaskDialogIndirect")));
    if (taskDialog != nullptr) {
        const TASKDIALOG_BUTTON buttons[] = {{IDYES, L"&Ja"}, {IDNO, L"&Nein"}};
        TASKDIALOGCONFIG config = {};
        config.cbSize = sizeof(config);
        config.hwndParent = m_hWnd;
        config.hInstance = m_instance;
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
        config.pszWindowTitle = wideTitle.c_str();
        config.pszMainIcon = TD_WARNING_ICON;
        config.pszContent = wideText.c_str();
        config.cButtons = 2;
        config.pButtons = buttons;
        config.nDefaultButton = IDNO;
        int pressed = IDNO;
        if (SUCCEEDED(taskDialog(&config, &pressed, nullptr, nullptr)))
            return pressed == IDYES;
    }
    return MessageBoxW(m_hWnd, wideText.c_str(), wideTitle.c_str(),
                       MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING) == IDYES;
}

std::optional<std::string> CWin32MainDlg::AskOpenFile(const std::string& current,
                                                      const std::string& filter,
                                                      const std::string& defaultExt) {
    const std::wstring filterText = FileDialogFilter(filter);
    const std::wstring ext = Widen(defaultExt);
    std::wstring file(MAX_PATH * 4, L'\0');
    const std::wstring start = Widen(current);
    if (start.size() < file.size())
        std::copy(start.begin(), start.end(), file.begin());
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = m_hWnd;
    ofn.lpstrFilter = filterText.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = ext.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetOpenFileNameW(&ofn))
        return std::nullopt;
    return Narrow(file.c_str());
}

std::optional<std::string> CWin32MainDlg::AskSaveFile(const std::string& filter,
                                                      const std::string& defaultExt) {
    const std::wstring filterText = FileDialogFilter(filter);
    const std::wstring ext = Widen(defaultExt);
    // Starts with an empty name.
    std::wstring file(MAX_PATH * 4, L'\0');
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = m_hWnd;
    ofn.lpstrFilter = filterText.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = ext.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
    if (!GetSaveFileNameW(&ofn))
        return std::nullopt;
    return Narrow(file.c_str());
}

void CWin32MainDlg::Flash() {
    FLASHWINFO info = {};
    info.cbSize = sizeof(info);
    info.hwnd = m_hWnd;
    info.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    info.uCount = 0xFFFFFFFFu;
    info.dwTimeout = 0;
    FlashWindowEx(&info);
}

bool CWin32MainDlg::EnsureTaskbar() {
    if (m_taskbar != nullptr)
        return true;
    ITaskbarList3* taskbar = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_ALL, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&taskbar))) ||
        taskbar == nullptr)
        return false;
    if (FAILED(taskbar->HrInit())) {
        taskbar->Release();
        return false;
    }
    m_taskbar = taskbar;
    return true;
}

void CWin32MainDlg::TaskbarState(int flags) {
    if (m_taskbar != nullptr)
        m_taskbar->SetProgressState(m_hWnd, static_cast<TBPFLAG>(flags));
}

void CWin32MainDlg::TaskbarValue(ULONGLONG completed, ULONGLONG total) {
    if (m_taskbar != nullptr)
        m_taskbar->SetProgressValue(m_hWnd, completed, total);
}
