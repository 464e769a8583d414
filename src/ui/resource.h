// Ids of the main dialog, its controls and its pictures. Tests find controls by these ids
// (CMainDlg::GetDlgItem), the way the dialog's handlers do.
#pragma once

constexpr int IDD_TESSAROLL_DIALOG = 101;
constexpr int IDB_SIDE_PICTURE = 109;  // 175 x 261, left edge of the page
constexpr int IDB_LOGO = 110;          // 234 x 20, after "powered by "
constexpr int IDR_MAINFRAME = 128;     // the application icon, 16 to 256 px

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDC_STATIC = -1;

constexpr int IDC_PROGRESS = 1001;
constexpr int IDC_IMAGE_FILE = 1003;
constexpr int IDC_SPEED = 1008;
constexpr int IDC_MEDIA_LIST = 1015;
constexpr int IDC_MODE_WRITE_IMAGE = 1018;
constexpr int IDC_MODE_BACKUP = 1019;
constexpr int IDC_MODE_WIPE = 1020;
constexpr int IDC_START = 1021;
constexpr int IDC_FILE_LABEL = 1022;
constexpr int IDC_MEDIUM_LABEL = 1023;
constexpr int IDC_TITLE = 1024;
constexpr int IDC_INTRO = 1025;
constexpr int IDC_POWERED_BY = 1026;
