// The table of windows that PostMessageW can reach, shared by every platform layer of ours.
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/platform_ext.h"

namespace {

struct Sink {
    MessageSink sink;
    void* context;
};

std::mutex g_windowsMutex;
std::map<std::uintptr_t, Sink>& Windows() {
    static std::map<std::uintptr_t, Sink> windows;
    return windows;
}
std::uintptr_t g_nextWindow = 0x10000;

}  // namespace

HWND RegisterMessageWindow(MessageSink sink, void* context) {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    // Handles are never reused, so a stale handle cannot reach a newer window.
    std::uintptr_t id = g_nextWindow;
    g_nextWindow += 0x10;
    Windows()[id] = Sink{sink, context};
    return reinterpret_cast<HWND>(id);
}

void UnregisterMessageWindow(HWND window) {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    Windows().erase(reinterpret_cast<std::uintptr_t>(window));
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // The sink runs under the table's lock, so unregistering waits for a post in progress.
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    auto it = Windows().find(reinterpret_cast<std::uintptr_t>(hWnd));
    if (it == Windows().end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    it->second.sink(it->second.context, Msg, wParam, lParam);
    return TRUE;
}
