/*
 * Converts strings between UTF-16 and a Windows code page, and rewrites a bar-separated filter
 * into the NUL-separated form. The exported converters differ in direction and code page and share
 * two helpers, which call the Windows function twice: once to measure, once to fill.
 */
#include "ui/win32/Win32Text.h"

#include <windows.h>

namespace {

std::wstring ToWide(UINT codePage, const std::string& text) {
    // A source length of zero makes the Windows call fail, so empty text is answered beforehand.
    if (text.empty())
        return {};
    const int length =
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

std::string FromWide(UINT codePage, const std::wstring& text) {
    if (text.empty())
        return {};
    // With an explicit source length the result counts no terminating NUL, so it is exactly the
    // string's size.
    const int length = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                        length, nullptr, nullptr);
    return narrow;
}

}  // namespace

std::wstring Widen(const std::string& utf8) {
    return ToWide(CP_UTF8, utf8);
}

std::string Narrow(const std::wstring& utf16) {
    return FromWide(CP_UTF8, utf16);
}

std::string ToAnsi(const std::wstring& utf16) {
    return FromWide(CP_THREAD_ACP, utf16);
}

std::wstring FromAnsi(const std::string& ansi) {
    return ToWide(CP_THREAD_ACP, ansi);
}

std::wstring FileDialogFilter(const std::string& mfcFilter) {
    std::wstring filter = Widen(mfcFilter);
    // "Image|*.img||" becomes Image, NUL, *.img, NUL, NUL.
    for (wchar_t& c : filter) {
        if (c == L'|')
            c = L'\0';
    }
    // The closing "||" became the two NULs that end the list; make sure of them either way.
    filter.append(2, L'\0');
    return filter;
}
