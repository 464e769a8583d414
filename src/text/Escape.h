// Texts from outside (volume labels, file names the user gave) as they go into our output: a
// label holding a tab must not become a column of its own, and a name holding a newline or a
// terminal's escape sequence must not print a line or a colour of its own making.
#pragma once

#include <string>
#include <string_view>

// Tab, newline and carriage return as \t, \n and \r; every other control character (0x00-0x1F,
// 0x7F) as \xNN; the backslash itself as \\. The result holds no control character, and
// printf '%b' in a shell gives back the original bytes. Bytes from 0x80 on pass unchanged (UTF-8,
// or a Windows code page).
std::string EscapeControls(std::string_view text);

// The same for a file name inside a message, where Windows' backslashes are the folders'
// separators: a backslash is doubled only where it would otherwise read as the start of an
// escape (before another backslash, a control character, or t, n, r or x), so that
// "C:\Users\me\os.img" stays as it is and the result still reads back one way only.
std::string EscapeFileName(std::string_view name);
