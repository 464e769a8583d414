// Ids of the main dialog, its controls and its pictures. Tests find controls by these ids
// (CMainDlg::GetDlgItem), the way the dialog's handlers do. Plain defines, because the Windows
// resource compiler reads this file too.
#pragma once

#define IDD_TESSAROLL_DIALOG 101
#define IDB_SIDE_PICTURE 109  // 175 x 261, left edge of the page
#define IDB_LOGO 110          // 234 x 20, after "powered by "
#define IDR_MAINFRAME 128     // the application icon, 16 to 256 px

// <windows.h> has the first three already.
#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDCANCEL
#define IDCANCEL 2
#endif
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#define IDC_PROGRESS 1001
#define IDC_IMAGE_FILE 1003
#define IDC_SPEED 1008
#define IDC_MEDIA_LIST 1015
#define IDC_MODE_WRITE_IMAGE 1018
#define IDC_MODE_BACKUP 1019
#define IDC_MODE_WIPE 1020
#define IDC_START 1021
#define IDC_FILE_LABEL 1022
#define IDC_MEDIUM_LABEL 1023
#define IDC_TITLE 1024
#define IDC_INTRO 1025
#define IDC_POWERED_BY 1026
// The Windows window's browse button beside the file field; the Qt field carries its own.
#define IDC_BROWSE 1027
