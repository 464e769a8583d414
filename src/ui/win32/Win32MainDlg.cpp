/*
 * Shows the main window as a modeless Win32 dialog and passes its events to m_logic, which decides
 * what happens. Run creates the window and pumps messages; DialogProc finds the object behind the
 * window handle, and HandleMessage turns clicks, list notifications, job records and device
 * changes into calls on m_logic. The logic answers through the methods further down, which set
 * texts, rows, focus and progress or put up boxes. m_hWnd is set at WM_INITDIALOG and cleared at
 * WM_NCDESTROY, so code that may run after the window has gone tests it first. m_fillingList keeps
 * the list changes made here from coming back as the user's own.
 */
#include "ui/win32/Win32MainDlg.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>

#include "ui/DialogTexts.h"
#include "ui/resource.h"
#include "ui/win32/Win32Text.h"

namespace {

// The page: white, a grey line under the header, a light band along the bottom (pixels).
constexpr COLORREF kPageColor = RGB(255, 255, 255);
constexpr COLORREF kSeparatorColor = RGB(166, 166, 166);
constexpr COLORREF kBandColor = RGB(248, 243, 247);
constexpr int HeaderLineY = 74;
constexpr int FooterBandHeight = 46;

// The length leaves out the terminating zero that GetWindowTextW writes, hence one character more
// in the buffer and the cut afterwards: "abc" gives length 3, a buffer of 4 and a result of 3.
std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// An overload beside the system's FillRect, told apart by its parameters. PATCOPY paints with the
// brush selected into the dc; the old brush goes back in first, because a selected GDI object must
// not be deleted.
void FillRect(HDC dc, int x, int y, int w, int h, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    HGDIOBJ old = SelectObject(dc, brush);
    PatBlt(dc, x, y, w, h, PATCOPY);
    SelectObject(dc, old);
    DeleteObject(brush);
}

// Window class names are compared without regard to case, as the system itself treats them.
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
    // Measured in the header's own font: a dc fresh from GetDC has the system font selected, which
    // would give another width. With a 60 pixel text and an SM_CXEDGE of 2 the result is 60 + 8 +
    // 12 = 80.
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(header, WM_GETFONT, 0, 0)));
    SIZE size = {};
    GetTextExtentPoint32W(dc, text, lstrlenW(text), &size);
    SelectObject(dc, old);
    ReleaseDC(header, dc);
    // Room for the item's margins on both sides and the divider.
    return size.cx + 4 * GetSystemMetrics(SM_CXEDGE) + 12;
}

// The default case adds no icon flag, so the box appears without a picture.
UINT IconStyle(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::Error:
            return MB_ICONERROR;
        case BoxIcon::Warning:
            return MB_ICONWARNING;
        case BoxIcon::Information:
            return MB_ICONINFORMATION;
        default:
            return 0;
    }
}

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// Owns the one reference to the taskbar object that CreateTaskbar hands over and releases it at
// the end; copying is barred because a second copy would release it again.
class CWin32Taskbar final : public ITaskbarProgress {
  public:
    CWin32Taskbar(ITaskbarList3* taskbar, HWND window) : m_taskbar(taskbar), m_window(window) {}
    ~CWin32Taskbar() override { m_taskbar->Release(); }
    CWin32Taskbar(const CWin32Taskbar&) = delete;
    CWin32Taskbar& operator=(const CWin32Taskbar&) = delete;

    // The button shows only the ratio of the two numbers, so they may be in whatever unit the
    // caller counts: 50 of 200 fills a quarter.
    void SetValue(std::uint64_t completed, std::uint64_t total) override {
        m_taskbar->SetProgressValue(m_window, completed, total);
    }
    // A state other than Indeterminate takes the progress display off the button.
    void SetState(TaskbarState state) override {
        m_taskbar->SetProgressState(
            m_window, state == TaskbarState::Indeterminate ? TBPF_INDETERMINATE : TBPF_NOPROGRESS);
    }

  private:
    ITaskbarList3* m_taskbar;
    HWND m_window;
};

}  // namespace

// The logic gets this object as its view before there is a window; nothing is shown until Run. The
// icon is loaded once for each of the two sizes the system asks for, so that neither is scaled
// from the other. Loaded without LR_SHARED, both belong to this object.
CWin32MainDlg::CWin32MainDlg(HINSTANCE instance) : m_instance(instance), m_logic(*this) {
    m_hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON),
                                            GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    m_hSmallIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME),
                                                 IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                 GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
}

// The window goes before the icons, which it still refers to. DestroyWindow sends its last
// messages through DialogProc while the members still exist. After a normal close m_hWnd is
// already null and only the icons are left to free.
CWin32MainDlg::~CWin32MainDlg() {
    if (m_hWnd != nullptr)
        DestroyWindow(m_hWnd);
    if (m_hIcon != nullptr)
        DestroyIcon(m_hIcon);
    if (m_hSmallIcon != nullptr)
        DestroyIcon(m_hSmallIcon);
}

// Returns 1 when the dialog could not be created, otherwise 0 once the loop has ended. The window
// is filled during CreateDialogParamW, by OnInitDialog, and shown only afterwards.
int CWin32MainDlg::Run() {
    if (CreateDialogParamW(m_instance, MAKEINTRESOURCEW(IDD_TESSAROLL_DIALOG), nullptr,
                           &CWin32MainDlg::DialogProc, reinterpret_cast<LPARAM>(this)) == nullptr)
        return 1;
    ShowWindow(m_hWnd, SW_SHOW);
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT, which WM_DESTROY posts, and -1 for an error; comparing with
    // > 0 ends the loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // The Alt key alone would put the focus into the system menu; Alt with another key
        // (Alt+F4) still arrives as messages of its own.
        if (msg.message == WM_SYSKEYDOWN && msg.wParam == VK_MENU)
            continue;
        // Tab, the arrow keys in the mode group, Space and Enter on the focused button, Escape.
        if (m_hWnd != nullptr && IsDialogMessageW(m_hWnd, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

// The object's address travels as the creation parameter and is kept in the window's DWLP_USER
// slot. m_hWnd has to be set here, because OnInitDialog uses it before CreateDialogParamW returns.
// Messages that come before WM_INITDIALOG, such as WM_SETFONT, find the slot empty and are left to
// the default processing.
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

// A dialog procedure answers TRUE for "handled" and puts the message's real result into
// DWLP_MSGRESULT. A few messages are exceptions whose result is returned directly, among them
// WM_INITDIALOG, WM_CTLCOLORSTATIC and WM_QUERYDRAGICON. A new case has to follow the rule for its
// message, or the sender gets the wrong answer.
INT_PTR CWin32MainDlg::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_INITDIALOG:
            return OnInitDialog();
        case WM_COMMAND: {
            // Noted before the handler runs, since the handler may disable the very control that
            // has the focus.
            HWND before = GetFocus();
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            // The command may have closed the window, in which case WM_NCDESTROY has already
            // cleared m_hWnd.
            if (m_hWnd != nullptr)
                RestoreFocus(before);
            return TRUE;
        }
        case WM_NOTIFY:
            SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, OnNotify(reinterpret_cast<NMHDR*>(lParam)));
            return TRUE;
        case WM_JOB_PROGRESS:
            // The logic takes over the message's copy of the record's pointer.
            SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, m_logic.OnJobProgress(wParam, lParam));
            return TRUE;
        case WM_DEVICECHANGE:
            m_logic.OnDeviceChange(wParam);
            // What the default processing answers: the event is granted.
            SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, TRUE);
            return TRUE;
        case WM_ERASEBKGND:
            SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, OnEraseBkgnd(reinterpret_cast<HDC>(wParam)));
            return TRUE;
        case WM_CTLCOLORSTATIC:
            return reinterpret_cast<INT_PTR>(
                OnCtlColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam)));
        case WM_PAINT:
            // Only the minimised window is painted by hand; in its normal state the page is drawn
            // by OnEraseBkgnd and the controls, and the default processing does the rest.
            if (IsIconic(m_hWnd)) {
                OnPaint();
                return TRUE;
            }
            return FALSE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(m_hIcon);
        case WM_DESTROY:
            PostQuitMessage(0);
            return FALSE;
        // The last message a window gets. From here on the handle is worthless, and clearing it
        // keeps the destructor from destroying the window a second time.
        case WM_NCDESTROY:
            m_hWnd = nullptr;
            return FALSE;
        default:
            return FALSE;
    }
}

// Texts and columns are in place before m_logic.OnInitDialog runs, because the logic may call back
// at once: SetMediumRows, for one, writes the size into column 1.
BOOL CWin32MainDlg::OnInitDialog() {
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));
    SetWindowSubclass(Item(IDC_IMAGE_FILE), &CWin32MainDlg::FileFieldProc, 0,
                      reinterpret_cast<DWORD_PTR>(this));
    // The texts from the one place both windows take them from.
    SetWindowTextW(m_hWnd, Widen(DlgText::kCaption).c_str());
    const std::pair<int, const char*> texts[] = {
        {IDC_TITLE, DlgText::kCaption},          {IDC_INTRO, DlgText::kIntro},
        {IDC_POWERED_BY, DlgText::kPoweredBy},   {IDC_MODE_WRITE_IMAGE, DlgText::kModeWriteImage},
        {IDC_MODE_BACKUP, DlgText::kModeBackup}, {IDC_MODE_WIPE, DlgText::kModeWipe},
        {IDC_FILE_LABEL, DlgText::kSourceFile},  {IDC_MEDIUM_LABEL, DlgText::kTargetMedium},
        {IDC_SPEED, DlgText::kSpeedInitial},     {IDC_START, DlgText::kStart},
        {IDC_BROWSE, DlgText::kBrowse},
    };
    for (const auto& [id, text] : texts)
        SetText(id, text);

    HWND list = Item(IDC_MEDIA_LIST);
    ListView_SetExtendedListViewStyle(
        list, ListView_GetExtendedListViewStyle(list) | LVS_EX_FULLROWSELECT | LVS_EX_INFOTIP);
    // Named variables, not temporaries: the column structure takes a plain pointer to writable
    // text, which must stay valid until the insert call has returned.
    std::wstring name = Widen(DlgText::kColumnName);
    std::wstring size = Widen(DlgText::kColumnSize);
    LVCOLUMNW column = {};
    column.mask = LVCF_TEXT | LVCF_FMT;
    column.fmt = LVCFMT_LEFT;
    column.pszText = name.data();
    ListView_InsertColumn(list, 0, &column);
    column.fmt = LVCFMT_RIGHT;
    column.pszText = size.data();
    ListView_InsertColumn(list, 1, &column);
    FitColumns();

    m_logic.OnInitDialog();
    // The logic has put the focus; TRUE would move it to the first tab stop.
    return FALSE;
}

// Each control counts only with the notification code given for it; the others it sends, for
// instance on gaining the focus, are dropped. The exception is IDCANCEL, which is taken whatever
// its code.
void CWin32MainDlg::OnCommand(int id, int code) {
    switch (id) {
        case IDC_IMAGE_FILE:
            if (code == EN_CHANGE)
                m_logic.OnFileFieldChanged(Narrow(WindowText(Item(IDC_IMAGE_FILE))));
            break;
        case IDC_BROWSE:
            if (code == BN_CLICKED)
                m_logic.OnBrowseClicked();
            break;
        case IDC_MODE_WRITE_IMAGE:
            if (code == BN_CLICKED)
                m_logic.OnModeWriteImage();
            break;
        case IDC_MODE_BACKUP:
            if (code == BN_CLICKED)
                m_logic.OnModeBackup();
            break;
        case IDC_MODE_WIPE:
            if (code == BN_CLICKED)
                m_logic.OnModeWipe();
            break;
        case IDC_START:
            if (code == BN_CLICKED)
                m_logic.OnStartClicked();
            break;
        case IDCANCEL:
            // Escape and the close box arrive here too.
            m_logic.OnCancelClicked();
            break;
        default:
            // IDOK, Enter where no button has the focus: nothing.
            break;
    }
}

LRESULT CWin32MainDlg::OnNotify(NMHDR* header) {
    if (header->idFrom != IDC_MEDIA_LIST)
        return 0;
    // Comes once for each item whose state changes. A click that moves the selection from row 0 to
    // row 2 reports both the loss and the gain, so the logic may be called several times and for a
    // moment see a selection in between. It is given the whole selection each time, never a
    // difference.
    if (header->code == LVN_ITEMCHANGED) {
        const auto* change = reinterpret_cast<NMLISTVIEW*>(header);
        if (!m_fillingList && (change->uChanged & LVIF_STATE) != 0)
            m_logic.OnMediumSelectionChanged(SelectedRows());
    } else if (header->code == LVN_GETINFOTIPW) {
        // The row number indexes m_toolTips, which SetMediumRows fills in step with the rows. The
        // text is copied into the list's own buffer and cut to cchTextMax, terminating zero
        // included.
        auto* tip = reinterpret_cast<NMLVGETINFOTIPW*>(header);
        if (tip->iItem >= 0 && static_cast<std::size_t>(tip->iItem) < m_toolTips.size() &&
            tip->cchTextMax > 0) {
            lstrcpynW(tip->pszText, m_toolTips[static_cast<std::size_t>(tip->iItem)].c_str(),
                      tip->cchTextMax);
        }
    }
    return 0;
}

// Keeps the keyboard usable after a command. Focus that sits on an enabled control of the dialog,
// perhaps put there by the logic, is left alone. Otherwise it returns to the control that had it
// before, unless that one is now disabled, as a button that has just switched itself off would be;
// then nothing is moved.
void CWin32MainDlg::RestoreFocus(HWND before) {
    HWND now = GetFocus();
    if (now != nullptr && IsChild(m_hWnd, now) && IsWindowEnabled(now))
        return;
    if (before != nullptr && IsChild(m_hWnd, before) && IsWindowEnabled(before))
        SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(before), TRUE);
}

// Paints the whole page, so nothing else needs to erase it. With a client height of 400 the band
// covers rows 354 to 399 and its separating line is row 353; the header line is row 74.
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
    // The pen has to be out of the dc before it can be deleted.
    SelectObject(dc, old);
    DeleteObject(pen);
    FillRect(dc, 0, h - FooterBandHeight, w, FooterBandHeight, kBandColor);
    return TRUE;
}

// Radio buttons ask through this message as well as labels. The background is painted here, and
// the control gets an empty brush and transparent text so that it does not paint over it.
HBRUSH CWin32MainDlg::OnCtlColorStatic(HDC dc, HWND control) {
    // A disabled edit field asks too; it keeps the system's look.
    if (!IsClass(control, L"Static") && !IsClass(control, L"Button"))
        return reinterpret_cast<HBRUSH>(DefWindowProcW(m_hWnd, WM_CTLCOLORSTATIC,
                                                       reinterpret_cast<WPARAM>(dc),
                                                       reinterpret_cast<LPARAM>(control)));
    RECT rect;
    GetClientRect(control, &rect);
    // This fill also wipes the previous text: drawn transparently, a new speed or label would
    // otherwise appear on top of the old one. IDC_POWERED_BY lies on the footer band and takes its
    // colour.
    FillRect(dc, 0, 0, rect.right, rect.bottom,
             GetDlgCtrlID(control) == IDC_POWERED_BY ? kBandColor : kPageColor);
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    SetBkMode(dc, TRANSPARENT);
    return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
}

// Draws the icon in the middle of the minimised window: a client width of 36 and an icon of 32
// give (36 - 32 + 1) / 2 = 2 pixels at the left. BeginPaint also marks the area as painted;
// without it WM_PAINT would keep coming.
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

// Sits in front of the edit field's own window procedure, installed by OnInitDialog. It needs
// nothing from the dialog object, so the reference data passed at installation goes unused.
LRESULT CALLBACK CWin32MainDlg::FileFieldProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                              UINT_PTR, DWORD_PTR) {
    if (msg == WM_DROPFILES) {
        // A file dropped onto the field is taken as if it had been chosen.
        auto drop = reinterpret_cast<HDROP>(wParam);
        // Without a buffer the call returns the length, not counting the terminating zero. Only
        // index 0 is asked for, so of several files dropped together the first is taken.
        const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
        if (length > 0) {
            std::wstring path(length + 1, L'\0');
            DragQueryFileW(drop, 0, path.data(), length + 1);
            path.resize(length);
            // Goes through the field itself: a single-line edit reports the new text with
            // EN_CHANGE, and OnCommand hands it to the logic just as if it had been typed.
            SetWindowTextW(hWnd, path.c_str());
        }
        // Frees the memory behind the drop handle, so it must come after the last query and run
        // even when no path was found.
        DragFinish(drop);
        return 0;
    }
    if (msg == WM_NCDESTROY)
        RemoveWindowSubclass(hWnd, &CWin32MainDlg::FileFieldProc, 0);
    return DefSubclassProc(hWnd, msg, wParam, lParam);
}

// Gives each column the wider of its content and its header. The two automatic widths can only be
// read back after being applied, so both are set in turn, with redrawing off to avoid flicker.
// Going from left to right matters: for the last column LVSCW_AUTOSIZE_USEHEADER takes up the
// width the others leave free.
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
    // Switching redraw back on does not repaint by itself.
    InvalidateRect(list, nullptr, TRUE);
}

// The search begins after the row it is given, so -1 starts it at the top, and the rows come out
// in ascending order. Empty when nothing is selected.
std::vector<int> CWin32MainDlg::SelectedRows() const {
    std::vector<int> rows;
    HWND list = Item(IDC_MEDIA_LIST);
    for (int row = ListView_GetNextItem(list, -1, LVNI_SELECTED); row >= 0;
         row = ListView_GetNextItem(list, row, LVNI_SELECTED))
        rows.push_back(row);
    return rows;
}

void CWin32MainDlg::SetText(int id, const std::string& text) {
    SetWindowTextW(Item(id), Widen(text).c_str());
}

void CWin32MainDlg::Enable(int id, bool enabled) {
    EnableWindow(Item(id), enabled ? TRUE : FALSE);
    // The file field's button goes with the field.
    if (id == IDC_IMAGE_FILE)
        EnableWindow(Item(IDC_BROWSE), enabled ? TRUE : FALSE);
}

// Clears the whole id range and sets one button, so the three mode ids must stay consecutive (1018
// to 1020). It raises no BN_CLICKED, so the mode handlers do not run again.
void CWin32MainDlg::Check(int id) {
    CheckRadioButton(m_hWnd, IDC_MODE_WRITE_IMAGE, IDC_MODE_WIPE, id);
}

void CWin32MainDlg::SetFocus(int id) {
    // As the dialog manager moves it, so that a button that gets the focus also becomes the one
    // Enter presses.
    SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(id)), TRUE);
}

bool CWin32MainDlg::HasFocus(int id) {
    return GetFocus() == Item(id);
}

// The 32-bit form of the message; the older PBM_SETRANGE packs both limits into 16 bits each.
void CWin32MainDlg::SetProgressRange(int upper) {
    SendMessageW(Item(IDC_PROGRESS), PBM_SETRANGE32, 0, upper);
}

void CWin32MainDlg::SetProgressPos(int pos) {
    SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

// Replaces all rows. Row numbers, m_toolTips and the indices in `selected` all count in the order
// of `rows`. A state column stays, but its texts go with the deleted items.
void CWin32MainDlg::SetMediumRows(const std::vector<MediumRow>& rows, const std::vector<int>& selected) {
    HWND list = Item(IDC_MEDIA_LIST);
    m_fillingList = true;
    ListView_DeleteAllItems(list);
    m_toolTips.clear();
    int index = 0;
    for (const MediumRow& row : rows) {
        // A line feed at the end of a row's text (the refresh writes one) is not shown.
        std::string shown = row.name;
        shown.erase(std::remove(shown.begin(), shown.end(), '\n'), shown.end());
        std::wstring name = Widen(shown);
        std::wstring size = Widen(row.size);
        LVITEMW item = {};
        item.mask = LVIF_TEXT | LVIF_STATE;
        item.iItem = index;
        item.pszText = name.data();
        const int inserted = ListView_InsertItem(list, &item);
        ListView_SetItemText(list, inserted, 1, size.data());
        m_toolTips.push_back(Widen(row.toolTip));
        ++index;
    }
    // Reset before SetMediumSelection, which sets and clears the same flag for itself; the flag
    // does not nest.
    m_fillingList = false;
    SetMediumSelection(selected);
    // Fitted to the rows after every fill, so that no label is cut short.
    FitColumns();
}

// Selects exactly the given rows without telling the logic, which is the one asking. Item -1
// stands for all items, so the first call clears the old selection. Rows outside the list are
// skipped, and the first valid one is focused and scrolled into view.
void CWin32MainDlg::SetMediumSelection(const std::vector<int>& selected) {
    HWND list = Item(IDC_MEDIA_LIST);
    m_fillingList = true;
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
    bool first = true;
    for (int row : selected) {
        if (row < 0 || row >= ListView_GetItemCount(list))
            continue;
        // The first is focused too, so that the arrow keys go on from there.
        const UINT state = first ? LVIS_SELECTED | LVIS_FOCUSED : LVIS_SELECTED;
        ListView_SetItemState(list, row, state, state);
        if (first)
            ListView_EnsureVisible(list, row, FALSE);
        first = false;
    }
    m_fillingList = false;
}

void CWin32MainDlg::SetMediumMultiSelect(bool several) {
    // Ctrl- and Shift-clicks add rows, Ctrl+Space adds the focused one; LVS_SINGLESEL only for
    // the back-up, which reads one medium.
    HWND list = Item(IDC_MEDIA_LIST);
    LONG_PTR style = GetWindowLongPtrW(list, GWL_STYLE);
    style = several ? style & ~static_cast<LONG_PTR>(LVS_SINGLESEL) : style | LVS_SINGLESEL;
    SetWindowLongPtrW(list, GWL_STYLE, style);
}

// Column 2 exists only while there are states to show: an empty vector removes it, the first
// non-empty one adds it, and later calls just rewrite the texts. states[i] belongs to row i, so a
// refilled list needs its states set again.
void CWin32MainDlg::SetMediumStates(const std::vector<std::string>& states) {
    HWND list = Item(IDC_MEDIA_LIST);
    const int columns = Header_GetItemCount(ListView_GetHeader(list));
    if (states.empty()) {
        if (columns > 2)
            ListView_DeleteColumn(list, 2);
        FitColumns();
        return;
    }
    if (columns < 3) {
        std::wstring caption = Widen(DlgText::kColumnState);
        LVCOLUMNW column = {};
        column.mask = LVCF_TEXT | LVCF_FMT;
        column.fmt = LVCFMT_LEFT;
        column.pszText = caption.data();
        ListView_InsertColumn(list, 2, &column);
    }
    for (std::size_t i = 0; i < states.size(); ++i) {
        std::wstring text = Widen(states[i]);
        ListView_SetItemText(list, static_cast<int>(i), 2, text.data());
    }
    FitColumns();
}

// Returns only when the box is closed, yet its own message loop keeps delivering messages to the
// dialog, job records included; the logic can therefore be entered again while a box is open.
// Without an owner the dialog is not disabled meanwhile.
void CWin32MainDlg::ShowMessage(BoxOwner owner, const std::string& text, const std::string& title,
                                BoxIcon icon) {
    MessageBoxW(owner == BoxOwner::Dialog ? m_hWnd : nullptr, Widen(text).c_str(),
                Widen(title).c_str(), MB_OK | IconStyle(icon));
}

// True only for an explicit yes. Escape or closing the box counts as no, and no is also the
// default button, so a stray Enter does not confirm.
bool CWin32MainDlg::AskYesNo(const std::string& text, const std::string& title) {
    const std::wstring wideText = Widen(text);
    const std::wstring wideTitle = Widen(title);
    const std::wstring yes = Widen(DlgText::kYes);
    const std::wstring no = Widen(DlgText::kNo);
    // A task dialog carries our own captions, so the question reads German whatever the
    // system's language. comctl32 has it from version 6 on, which the manifest asks for.
    auto taskDialog = reinterpret_cast<TaskDialogIndirectFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"comctl32.dll"), "TaskDialogIndirect")));
    // Looked up at run time, so the program also starts where comctl32 lacks the function. If it
    // is missing or the call fails, the message box below asks the same question.
    if (taskDialog != nullptr) {
        const TASKDIALOG_BUTTON buttons[] = {{IDYES, yes.c_str()}, {IDNO, no.c_str()}};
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

// Returns the index of the chosen button, or -1 when there are none to offer. By convention the
// last button is the harmless one: it is the default and also the answer for Escape or a closed
// box.
int CWin32MainDlg::AskChoice(const std::string& text, const std::string& title,
                             const std::vector<std::string>& buttons) {
    if (buttons.empty())
        return -1;
    const int last = static_cast<int>(buttons.size()) - 1;
    const std::wstring wideText = Widen(text);
    const std::wstring wideTitle = Widen(title);
    std::vector<std::wstring> captions;
    for (const std::string& button : buttons)
        captions.push_back(Widen(button));
    // Ids of our own, from 100: none of them may be IDCANCEL, which Escape answers.
    constexpr int kFirstId = 100;
    auto taskDialog = reinterpret_cast<TaskDialogIndirectFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"comctl32.dll"), "TaskDialogIndirect")));
    if (taskDialog != nullptr) {
        // The entries point into the strings in `captions`, which therefore must not change until
        // the dialog has returned.
        std::vector<TASKDIALOG_BUTTON> ids;
        for (std::size_t i = 0; i < captions.size(); ++i)
            ids.push_back({kFirstId + static_cast<int>(i), captions[i].c_str()});
        TASKDIALOGCONFIG config = {};
        config.cbSize = sizeof(config);
        config.hwndParent = m_hWnd;
        config.hInstance = m_instance;
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
        config.pszWindowTitle = wideTitle.c_str();
        config.pszMainIcon = TD_WARNING_ICON;
        config.pszContent = wideText.c_str();
        config.cButtons = static_cast<UINT>(ids.size());
        config.pButtons = ids.data();
        config.nDefaultButton = kFirstId + last;
        int pressed = IDCANCEL;
        if (SUCCEEDED(taskDialog(&config, &pressed, nullptr, nullptr))) {
            // With three buttons the ids are 100 to 102: pressing the second gives 101 - 100 = 1.
            // Escape gives IDCANCEL, which is 2, so the index is -98 and the last button's 2 is
            // returned.
            const int index = pressed - kFirstId;
            return index >= 0 && index <= last ? index : last;
        }
    }
    // Without task dialogs the system's buttons carry its own captions: the text says which
    // stands for which, the last (the one that does nothing) the default.
    static constexpr UINT kStyles[] = {MB_OK, MB_YESNO, MB_YESNOCANCEL};
    static constexpr int kAnswers[] = {IDYES, IDNO, IDCANCEL};
    static constexpr const wchar_t* kSystemCaptions[] = {L"Ja", L"Nein", L"Abbrechen"};
    // A message box has at most three buttons. The count is at least 1 here, since an empty list
    // was turned away at the top, so kStyles[count - 1] is in range.
    const std::size_t count = std::min<std::size_t>(captions.size(), 3);
    std::wstring withKey = wideText + L"\n";
    for (std::size_t i = 0; i < count; ++i) {
        std::wstring caption = captions[i];
        // The '&' marks a button's access key and does not belong in running text.
        caption.erase(std::remove(caption.begin(), caption.end(), L'&'), caption.end());
        withKey += std::wstring(L"\n") + kSystemCaptions[i] + L": " + caption;
    }
    const UINT defaultButton = count == 3 ? MB_DEFBUTTON3 : count == 2 ? MB_DEFBUTTON2 : 0;
    const int pressed = MessageBoxW(m_hWnd, withKey.c_str(), wideTitle.c_str(),
                                    kStyles[count - 1] | defaultButton | MB_ICONWARNING);
    // Translates the system's answer back: with two choices, IDNO is kAnswers[1] and gives 1. A
    // single choice is shown with an OK button, whose IDOK is not in the table and is tested
    // separately. Anything else, a failed box included, gives the last.
    for (std::size_t i = 0; i < count; ++i) {
        if (pressed == kAnswers[i] || (count == 1 && pressed == IDOK))
            return static_cast<int>(i);
    }
    return last;
}

std::optional<std::string> CWin32MainDlg::AskOpenFile(const std::string& initialPath,
                                                      const std::string& filter,
                                                      const std::string& defaultExt) {
    const std::wstring filterText = FileDialogFilter(filter);
    const std::wstring ext = Widen(defaultExt);
    // Serves as both input and output: it holds the starting path and receives the chosen one. A
    // starting path too long to leave room for the terminating zero is dropped, and the dialog
    // opens with an empty name.
    std::wstring file(32768, L'\0');
    const std::wstring start = Widen(initialPath);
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
    // Cancelling and a failure of the dialog both come back as no file.
    if (!::GetOpenFileNameW(&ofn))
        return std::nullopt;
    return Narrow(file.c_str());
}

std::optional<std::string> CWin32MainDlg::AskSaveFile(const std::string& filter,
                                                      const std::string& defaultExt) {
    const std::wstring filterText = FileDialogFilter(filter);
    const std::wstring ext = Widen(defaultExt);
    // Starts with an empty name.
    std::wstring file(32768, L'\0');
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = m_hWnd;
    ofn.lpstrFilter = filterText.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = ext.c_str();
    // The dialog itself asks before an existing file is accepted, so a returned path may name a
    // file that is already there.
    ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
    if (!::GetSaveFileNameW(&ofn))
        return std::nullopt;
    return Narrow(file.c_str());
}

// Flashes caption and taskbar button until the window comes to the foreground, at the system's
// default rate (timeout 0).
void CWin32MainDlg::FlashWindow() {
    FLASHWINFO info = {};
    info.cbSize = sizeof(info);
    info.hwnd = m_hWnd;
    info.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    info.uCount = 0xFFFFFFFFu;
    info.dwTimeout = 0;
    FlashWindowEx(&info);
}

// Null when the taskbar object cannot be had, so a caller must be ready to do without it. HrInit
// has to succeed before the other methods may be used; the reference is released here if it fails
// and otherwise passes to the returned object.
std::unique_ptr<ITaskbarProgress> CWin32MainDlg::CreateTaskbar() {
    ITaskbarList3* taskbar = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_ALL, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&taskbar))) ||
        taskbar == nullptr)
        return nullptr;
    if (FAILED(taskbar->HrInit())) {
        taskbar->Release();
        return nullptr;
    }
    return std::make_unique<CWin32Taskbar>(taskbar, m_hWnd);
}

// The dialog is modeless, made by CreateDialogParamW, so it is destroyed and not ended with the
// system's EndDialog. WM_DESTROY then posts the quit message that stops Run, and m_hWnd is null
// when this returns.
void CWin32MainDlg::EndDialog() {
    DestroyWindow(m_hWnd);
}

std::string CWin32MainDlg::AppTitle() {
    // The executable's name without its extension, as the system titles an application's boxes.
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = 0;
    // A result equal to the buffer's size means the path was cut, so the buffer doubles from
    // MAX_PATH (260, 520, ...) until the path fits or the size reaches 32768.
    while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) ==
               path.size() &&
           path.size() < 32768)
        path.resize(path.size() * 2);
    path.resize(length);
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // string.
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    // Only the last extension goes: "a.b.exe" becomes "a.b". A name whose only dot is its first
    // character stays as it is.
    const std::size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos && dot > 0)
        name.resize(dot);
    return Narrow(name);
}

// True for directories as well as files. False whenever the attributes cannot be read, whatever
// the reason.
bool CWin32MainDlg::FileExists(const std::string& path) {
    return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string CWin32MainDlg::ToLocal8Bit(const std::string& text) {
    return ToAnsi(Widen(text));
}

std::string CWin32MainDlg::FromLocal8Bit(const std::string& text) {
    return Narrow(FromAnsi(text));
}

std::chrono::system_clock::time_point CWin32MainDlg::Now() {
    return std::chrono::system_clock::now();
}
