// Tells every top-level window that the device tree changed, as Windows does when a stick comes
// or goes (wine sends nothing when a drive mapping appears or disappears). The wine test of the
// window runs it after changing the drive E:.
#include <windows.h>

#include <dbt.h>

int main() {
    DWORD_PTR result = 0;
    // Sent, not posted: it returns once every window has handled it, so the list is rebuilt by
    // the time the test looks.
    return SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0,
                               SMTO_ABORTIFHUNG, 10000, &result) != 0
               ? 0
               : 1;
}
