/*
 * Turns a volume label typed in UTF-8 into what each file system stores: 11 blank-padded bytes of
 * code page 850 in capitals for FAT, up to 11 UTF-16 units for exFAT. Both paths decode to code
 * points first, then check and convert character by character, and measure the length last, in
 * stored units rather than input bytes. Whatever cannot be stored ends in a FormatRefusal, so the
 * caller gets a whole label or none.
 */
#include <algorithm>
#include <cstring>

#include "format/Internal.h"

namespace diskformat::detail {
namespace {

// Code page 850's bytes 0x80..0xFF as Unicode.
constexpr char16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

// Lower-case letters of code page 850 and their capitals there. Windows stores FAT labels in
// capitals, and so do we: a label shows the same everywhere.
constexpr std::uint8_t kCp850Upper[][2] = {
    {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0xB6}, {0x84, 0x8E}, {0x85, 0xB7}, {0x86, 0x8F},
    {0x87, 0x80}, {0x88, 0xD2}, {0x89, 0xD3}, {0x8A, 0xD4}, {0x8B, 0xD8}, {0x8C, 0xD7},
    {0x8D, 0xDE}, {0x91, 0x92}, {0x93, 0xE2}, {0x94, 0x99}, {0x95, 0xE3}, {0x96, 0xEA},
    {0x97, 0xEB}, {0x9B, 0x9D}, {0xA0, 0xB5}, {0xA1, 0xD6}, {0xA2, 0xE0}, {0xA3, 0xE9},
    {0xA4, 0xA5}, {0xC6, 0xC7}, {0xD0, 0xD1}, {0xE4, 0xE5}, {0xE7, 0xE8}, {0xEC, 0xED}};

// Being noreturn, it lets the checks below carry on without an else: code after a refusal may rely
// on the condition having passed.
[[noreturn]] void Refuse(const std::string& text) {
    throw FormatRefusal(text);
}

// Code points of a UTF-8 text; refuses what is not UTF-8 (overlong forms, surrogates included).
std::vector<char32_t> DecodeUtf8(const std::string& text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t c = 0;
        // The smallest code point that needs this many bytes; a smaller result is an overlong
        // form, as C0 80 giving 0.
        char32_t min = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07, min = 0x10000;
        } else {
            Refuse("The volume label is not valid UTF-8 text.");
        }
        // i + extra is the index of the sequence's last byte, so a text that ends after C3 (size
        // 1, extra 1) is refused before the loop reads past it.
        if (extra > 0 && i + extra >= text.size()) {
            Refuse("The volume label is not valid UTF-8 text.");
        }
        for (int k = 1; k <= extra; ++k) {
            const auto n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80) {
                Refuse("The volume label is not valid UTF-8 text.");
            }
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
            c = c << 6 | (n & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            Refuse("The volume label is not valid UTF-8 text.");
        }
        out.push_back(c);
        i += 1 + extra;
    }
    return out;
}

// Expects a valid code point and checks nothing; U+00E9 becomes C3 A9.
std::string EncodeUtf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | c >> 6);
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | c >> 12);
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | c >> 18);
        s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

std::string Shown(char32_t c) {
    return c < 0x20 || c == 0x7F ? "a control character" : "\"" + EncodeUtf8(c) + "\"";
}

char32_t Cp850ToUnicode(std::uint8_t b) {
    return b < 0x80 ? b : kCp850High[b - 0x80];
}

}  // namespace

// An empty or all-blank label returns with present false, for which WriteFat puts "NO NAME" in the
// boot sector and makes no root directory entry.
FatLabel MakeFatLabel(const std::string& utf8) {
    FatLabel label;
    std::vector<char32_t> chars = DecodeUtf8(utf8);
    // Trailing blanks are the field's padding: typed ones could not be told apart.
    while (!chars.empty() && chars.back() == U' ') {
        chars.pop_back();
    }
    if (chars.empty()) {
        return label;
    }
    std::vector<std::uint8_t> bytes;
    for (char32_t c : chars) {
        // strchr narrows its argument to char, so without the c < 0x80 test U+012A would pass for
        // '*'. A zero, which would match the string's terminator, is already caught as a control
        // character.
        if (c < 0x20 || c == 0x7F ||
            (c < 0x80 && std::strchr("\"*+,./:;<=>?[\\]|", static_cast<int>(c)) != nullptr)) {
            Refuse("A FAT volume label cannot contain " + Shown(c) + ".");
        }
        std::uint8_t b = 0;
        if (c < 0x80) {
            b = static_cast<std::uint8_t>(c >= U'a' && c <= U'z' ? c - 0x20 : c);
        } else {
            const char16_t* found = std::find(std::begin(kCp850High), std::end(kCp850High), c);
            if (found == std::end(kCp850High) || c > 0xFFFF) {
                Refuse("A FAT volume label is stored in code page 850, which has no " + Shown(c) +
                       ".");
            }
            b = static_cast<std::uint8_t>(0x80 + (found - kCp850High));
            // No capital in the table is also listed as a small letter, so going on after a match
            // changes nothing more. U+00E9 is found at index 2, becomes 0x82 and then 0x90;
            // letters without a pair, such as 0xE1, stay as they are.
            for (const auto& pair : kCp850Upper) {
                if (pair[0] == b) {
                    b = pair[1];
                }
            }
        }
        bytes.push_back(b);
    }
    // Must come before the copy below, which would otherwise run past the 11-byte array.
    if (bytes.size() > label.bytes.size()) {
        Refuse("A FAT volume label holds at most 11 characters; \"" + utf8 + "\" has " +
               std::to_string(bytes.size()) + ".");
    }
    label.present = true;
    label.bytes.fill(' ');
    std::copy(bytes.begin(), bytes.end(), label.bytes.begin());
    // Read back from the converted bytes, without the padding, so the text shows the capitals that
    // are really stored.
    for (std::uint8_t b : bytes) {
        label.utf8 += EncodeUtf8(Cp850ToUnicode(b));
    }
    return label;
}

// Unlike FAT, case and trailing blanks are kept, and an empty label gives an empty vector.
std::vector<char16_t> MakeExFatLabel(const std::string& utf8) {
    std::vector<char16_t> units;
    for (char32_t c : DecodeUtf8(utf8)) {
        if (c < 0x20 || c == 0x7F ||
            (c < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<int>(c)) != nullptr)) {
            Refuse("An exFAT volume label cannot contain " + Shown(c) + ".");
        }
        // Beyond 16 bits a character takes a surrogate pair: U+1F600 becomes D83D DE00.
        if (c >= 0x10000) {
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    // Counts units, not characters, so six characters beyond U+FFFF are already too many.
    // WriteExFat copies the units into a 32-byte directory entry without checking again.
    if (units.size() > 11) {
        Refuse("An exFAT volume label holds at most 11 UTF-16 characters; \"" + utf8 + "\" has " +
               std::to_string(units.size()) + ".");
    }
    return units;
}

}  // namespace diskformat::detail
