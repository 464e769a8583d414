// Labels and file names in our output: nothing in them can make a line, a column or a terminal
// sequence of its own, and every escaped text reads back as exactly one original.
#include <gtest/gtest.h>

#include <string>

#include "text/Escape.h"

namespace {

// Reads an escaped text back: \\, \t, \n, \r and \xNN; a backslash before anything else is
// itself (EscapeFileName leaves those).
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[i + 1];
        if (next == '\\' || next == 't' || next == 'n' || next == 'r') {
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
            ++i;
        } else if (next == 'x' && i + 3 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += '\\';
        }
    }
    return out;
}

bool HoldsControl(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

}  // namespace

TEST(EscapeTest, ControlCharactersAndBackslashes) {
    struct Case {
        std::string text;
        const char* controls;  // EscapeControls
        const char* fileName;  // EscapeFileName
    };
    const Case cases[] = {
        {"STICK", "STICK", "STICK"},
        {"tab\there", "tab\\there", "tab\\there"},
        {"two\nlines\r", "two\\nlines\\r", "two\\nlines\\r"},
        {"\x1b[31mred", "\\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0byte", 8), "nul\\x00byte", "nul\\x00byte"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e \xff",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xff",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xff"},
        // A literal backslash-t is not a tab: in a label every backslash is doubled, in a file
        // name only those that would start an escape.
        {"a\\tb", "a\\\\tb", "a\\\\tb"},
        {"C:\\Users\\me\\os.img", "C:\\\\Users\\\\me\\\\os.img", "C:\\Users\\me\\os.img"},
        {"C:\\tools\\x.img", "C:\\\\tools\\\\x.img", "C:\\\\tools\\\\x.img"},
        {"back\\\\slash", "back\\\\\\\\slash", "back\\\\\\slash"},
        {"\\\t", "\\\\\\t", "\\\\\\t"},
        {"end\\", "end\\\\", "end\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EscapeControls(c.text), c.controls);
        EXPECT_EQ(EscapeFileName(c.text), c.fileName);
    }
}

TEST(EscapeTest, EveryPairOfBytesReadsBackAsItselfAndHoldsNoControl) {
    // Pairs (and a backslash before each) reach every neighbour a backslash can have.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string text{static_cast<char>(a), static_cast<char>(b), '\\'};
            for (const std::string& escaped : {EscapeControls(text), EscapeFileName(text)}) {
                ASSERT_FALSE(HoldsControl(escaped)) << a << " " << b;
                ASSERT_EQ(Unescape(escaped), text) << a << " " << b << ": " << escaped;
            }
        }
    }
}
