// Texts between the window (UTF-16), the dialog logic (UTF-8) and the core, whose device layer and
// jobs call the A-functions and so take paths in the process's ANSI code page.
#pragma once

#include <string>

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);

// UTF-16 in the ANSI code page; characters it lacks become its default character.
std::string ToAnsi(const std::wstring& utf16);
std::wstring FromAnsi(const std::string& ansi);

// "Name|pattern|...||" as OPENFILENAMEW wants it: the same pairs, separated and ended by NULs.
std::wstring FileDialogFilter(const std::string& mfcFilter);
