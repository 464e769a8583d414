// What our own platform layers offer beyond the Win32 subset: the things Windows gives through
// other channels (real window handles, the device manager). Implemented by the Linux layer and by
// the simulated platform alike; the device and job code never calls these, only the front ends.
#pragma once

#include <string>

#include "platform/win32.h"

// A window that PostMessageW can reach. The sink is called on the posting thread, so it must only
// queue the message for the window's own thread (and be safe to call from any thread). After
// UnregisterMessageWindow returns, the sink is never called again and PostMessageW to that handle
// fails with ERROR_INVALID_WINDOW_HANDLE.
using MessageSink = void (*)(void* context, UINT msg, WPARAM wParam, LPARAM lParam);
HWND RegisterMessageWindow(MessageSink sink, void* context);
void UnregisterMessageWindow(HWND window);

// The device node (for example "/dev/sdb") of the disk behind a drive letter; empty when the
// letter names no disk.
std::string GetDeviceNodeForLetter(char letter);

// The drive letter of the whole disk whose device node is `path` (symbolic links are followed),
// or 0 when the path is no whole disk that has a letter (a partition, a file, nothing).
char GetLetterForDeviceNode(const std::string& path);
