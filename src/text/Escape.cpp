/*
 * Both public functions make the same single pass over the bytes and differ only in which
 * backslashes they double. Nothing is kept between calls.
 */
#include "text/Escape.h"

#include <cstdio>

namespace {

bool IsControl(unsigned char c) {
    // The parameter must be unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be
    // negative and count as a control character.
    return c < 0x20 || c == 0x7F;
}

void AppendEscaped(std::string& out, unsigned char c) {
    switch (c) {
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        default: {
            char hex[5];
            // Two digits at least, so 0x1B gives \x1b; with the terminator that fills the five
            // bytes.
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
}

// Whether a backslash followed by `next` would be read as an escape of its own.
bool StartsEscape(unsigned char next) {
    return next == '\\' || IsControl(next) || next == 't' || next == 'n' || next == 'r' ||
           next == 'x';
}

std::string Escape(std::string_view text, bool everyBackslash) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            // The backslash in "C:\temp" is doubled because t follows; one at the very end stays
            // single.
            const bool doubled =
                everyBackslash ||
                (i + 1 < text.size() && StartsEscape(static_cast<unsigned char>(text[i + 1])));
            out += doubled ? "\\\\" : "\\";
        } else if (IsControl(c)) {
            AppendEscaped(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    return Escape(text, true);
}

std::string EscapeFileName(std::string_view name) {
    return Escape(name, false);
}
