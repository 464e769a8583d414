/*
 * Reads a block map, an XML list of the block ranges an image really uses, with their checksums,
 * and refuses one whose figures disagree. ParseBlockMap runs a Parser over a MapSource: libxml2
 * pulls the bytes through Input, where MarkupGuard scans them first, and Node passes what was
 * parsed to Element and EndElement, which fill the BlockMap. Elements may come in varying order,
 * so checks that need several of them wait for Finish, which may rewind the source and hash the
 * whole map. RangeHasher, built on CNG or OpenSSL, begins a new digest after each Finish.
 */
#include "blockmap/BlockMap.h"

#if defined(_WIN32)
// Windows hashes with its own CNG; elsewhere OpenSSL's libcrypto does.
#include <windows.h>
// <bcrypt.h> needs the types of <windows.h> first.
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

namespace blockmap {

namespace {

// Strips blanks, tabs and line ends at both ends, since a value may stand on a line of its own
// inside its element. Text of nothing but these comes back empty, which ParseNumber then refuses.
std::string Trimmed(const std::string& s) {
    const char* space = " \t\r\n";
    std::size_t begin = s.find_first_not_of(space);
    if (begin == std::string::npos)
        return {};
    std::size_t end = s.find_last_not_of(space);
    return s.substr(begin, end - begin + 1);
}

// Takes plain decimal digits and nothing else: from_chars accepts no sign or leading blank for an
// unsigned type, and the test of end refuses trailing bytes, so "12x" fails. A number above 64
// bits fails through ec and leaves *value as it was.
bool ParseNumber(const std::string& text, std::uint64_t* value) {
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Counts hex digits, two for each byte of the digest. The 0 for a checksum not yet named is relied
// on by AddRange, which then accepts either length.
std::size_t DigestHexLength(Checksum kind) {
    switch (kind) {
        case Checksum::Sha1:
            return 40;
        case Checksum::Sha256:
            return 64;
        default:
            return 0;
    }
}

// Empty text passes too, so callers check the length as well.
bool IsHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Folds A to F and leaves other letters alone, which is enough to compare digests written in
// either case.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Expects a digit or a to f: callers run IsHex and Lower first. For example 'c' gives 99 - 97 + 10
// = 12.
int HexValue(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// Writes the high half of each byte first, in lower case, so byte 165 becomes "a5". Digests are
// compared as text, so this case must match what Lower produces.
std::string Hex(const unsigned char* digest, std::size_t length) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// How a range reads in its map.
std::string RangeText(const Range& range) {
    return range.first == range.last
               ? std::to_string(range.first)
               : std::to_string(range.first) + "-" + std::to_string(range.last);
}

// What libxml2 is handed, kept to what it holds in little memory and parses in linear time: no
// tag, comment, processing instruction or stretch of text longer than kLongestPiece (it holds each
// whole while it parses it), no tag with more than kMostAttributes attributes (it compares each
// with every other one: a tag of 50,000 took seconds), no document type (its entities expand).
// bmaptool's maps have lines of some 100 bytes, one attribute per tag and no document type.
class MarkupGuard {
  public:
    static constexpr std::size_t kLongestPiece = std::size_t{64} << 10;
    static constexpr int kMostAttributes = 16;

    // Empty when the next `length` bytes may go to the parser, else what is wrong with them.
    std::string Scan(const char* data, std::size_t length) {
        // The state, the piece's length and the offset are kept between calls, because a read may
        // end in the middle of a tag or a value.
        std::size_t i = 0;
        while (i < length) {
            // Text and quoted values are most of a map: passed over to their end in one go.
            if (state_ == State::Text || state_ == State::Quoted) {
                const char stop = state_ == State::Text ? '<' : quote_;
                const auto* found =
                    static_cast<const char*>(std::memchr(data + i, stop, length - i));
                const std::size_t end =
                    found != nullptr ? static_cast<std::size_t>(found - data) : length;
                piece_ += end - i;
                // Tested before the end of the piece is looked at, so a long text is refused even
                // if its closing byte is in this same buffer. Exactly 65536 bytes still pass.
                if (piece_ > kLongestPiece)
                    return TooLong(end);
                // The piece goes on in the next read: piece_ already counts this part of it.
                if (found == nullptr)
                    break;
                i = end + 1;
                if (state_ == State::Text) {
                    state_ = State::Open;
                    // The '<' just passed is the first byte of the new piece.
                    piece_ = 1;
                } else {
                    state_ = State::Tag;
                    // A quoted value counts towards its tag, closing quote included, so many
                    // middling values cannot add up to an oversized tag.
                    ++piece_;
                }
                continue;
            }
            const char c = data[i];
            if (++piece_ > kLongestPiece)
                return TooLong(i);
            std::string problem;
            switch (state_) {
                case State::Open:
                    if (c == '!') {
                        state_ = State::Bang;
                    } else if (c == '?') {
                        state_ = State::Pi;
                    } else {
                        state_ = State::Tag;
                        // The count is per tag, so it starts again here, before TagByte sees the
                        // tag's first byte.
                        attributes_ = 0;
                        problem = TagByte(c, i);
                    }
                    break;
                case State::Bang:
                case State::BangDash:
                    // After "<!" two dashes must follow. Anything else, such as "<!DOCTYPE" or
                    // "<![CDATA[", is refused at its first differing byte, before the parser is
                    // given the buffer.
                    if (c != '-')
                        return At(i,
                                  "it holds a document type, a CDATA section or another "
                                  "declaration, which no block map has");
                    state_ = state_ == State::Bang ? State::BangDash : State::Comment;
                    break;
                case State::Comment:
                    if (c == '>' && last_ == '-' && beforeLast_ == '-')
                        state_ = State::Text;
                    break;
                case State::Pi:
                    if (c == '>' && last_ == '?')
                        state_ = State::Text;
                    break;
                default:
                    problem = TagByte(c, i);
                    break;
            }
            if (!problem.empty())
                return problem;
            // A tag, comment or instruction has just closed, and the text after it is measured
            // from zero.
            if (state_ == State::Text)
                piece_ = 0;
            beforeLast_ = last_;
            last_ = c;
            ++i;
        }
        // Added once the whole buffer has passed, so that At can report offset_ + i as a position
        // in the map and not in this buffer.
        offset_ += length;
        return {};
    }

  private:
    enum class State { Text, Open, Bang, BangDash, Comment, Pi, Tag, Quoted };

    // Handles a byte of a tag outside its quoted values. Attributes are counted by their '=', and
    // one inside a value is not counted because Scan skips quoted text. The 17th '=' of a tag is
    // refused. A '>' returns to Text, and Scan then clears piece_.
    std::string TagByte(char c, std::size_t i) {
        if (c == '"' || c == '\'') {
            quote_ = c;
            state_ = State::Quoted;
        } else if (c == '=' && ++attributes_ > kMostAttributes) {
            return At(i, "a tag in it has more than " + std::to_string(kMostAttributes) +
                             " attributes, which no block map has");
        } else if (c == '>') {
            state_ = State::Text;
        }
        return {};
    }
    std::string At(std::size_t i, const std::string& what) const {
        return what + " (at byte " + std::to_string(offset_ + i) + ")";
    }
    std::string TooLong(std::size_t i) const {
        return At(i, "it holds more than " + std::to_string(kLongestPiece >> 10) +
                         " KiB in one tag, comment or text, which no block map has");
    }

    State state_ = State::Text;
    std::size_t piece_ = 0;  // bytes of the current tag, comment or text
    int attributes_ = 0;
    char quote_ = 0;
    char last_ = 0;  // the bytes before this one, of a comment or instruction
    char beforeLast_ = 0;
    std::uint64_t offset_ = 0;
};

// libxml2's structured error handler takes a const error in newer versions, a plain pointer in
// older ones: the parameter's type is taken from the handler's.
template <typename Handler>
struct ErrorParameter;
// Matches the handler's function type and picks out its second parameter, so OnXmlError has the
// exact signature that libxml2's headers ask for and needs no cast.
template <typename Error>
struct ErrorParameter<void (*)(void*, Error)> {
    using Type = Error;
};
using XmlError = ErrorParameter<xmlStructuredErrorFunc>::Type;

// Good for a single map: Parse moves the result out, and the fields record what has been seen so
// far. It keeps references to the source and the name, so both must outlive it.
class Parser {
  public:
    Parser(MapSource& source, const std::string& name) : source_(source), name_(name) {}

    BlockMap Parse() {
        static std::once_flag initialized;
        // libxml2's global set-up should run once before threads use it; call_once sees to that
        // when several maps are parsed at the same time.
        std::call_once(initialized, [] { xmlInitParser(); });
        Read();
        Finish();
        return std::move(map_);
    }

  private:
    // Names a map has; libxml2 keeps every name it meets for as long as it reads, so a map that
    // keeps naming new elements or attributes is stopped early.
    static constexpr std::size_t kMostNames = 32;
    // <bmap> lies at depth 0, <BlockMap> at 1, <Range> at 2; elements inside a range or a size
    // are let through unread, one level deep.
    static constexpr int kDeepest = 3;

    // Gives the errors about a map's content one form with the map's name in it. Called from
    // inside Input it throws as well, and the catch there holds the exception back.
    [[noreturn]] void Fail(const std::string& why) const {
        throw BlockMapError("The block map " + name_ + " cannot be used: " + why);
    }

    // --- Reading, one node of the document after the other.

    static int ReadInput(void* self, char* data, int length) {
        // libxml2 hands back the pointer given to xmlReaderForIO, which is this Parser.
        return static_cast<Parser*>(self)->Input(data, static_cast<std::size_t>(length));
    }
    // There is nothing to close: the source belongs to the caller, and CheckFileDigest may still
    // have to read it again.
    static int CloseInput(void*) { return 0; }
    static void OnXmlError(void* self, XmlError error) {
        auto* parser = static_cast<Parser*>(self);
        // Keeps the first real error, since later ones often merely follow from it. Warnings lie
        // below XML_ERR_ERROR and are passed over.
        if (error != nullptr && error->level >= XML_ERR_ERROR && parser->xmlError_.empty()) {
            std::string message = error->message != nullptr ? error->message : "error";
            // libxml2 ends its messages with a line break, which would split the sentence that
            // Fail builds around this one.
            while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
                message.pop_back();
            parser->xmlError_ = message + " at line " + std::to_string(error->line);
        }
    }

    // No exception may cross libxml2's C code: a failure is kept and thrown once it returns.
    int Input(char* data, std::size_t length) {
        if (inputFailure_)
            return -1;  // the first failure is the one told
        try {
            const std::size_t got = source_.Read(data, length);
            bytesRead_ += got;
            // A read of 0 bytes is the source's end. Read uses this to tell a map that is cut
            // short from one that is malformed in the middle.
            inputEnded_ = got == 0;
            // Both checks come before the return, so bytes that fail them are not parsed: the
            // parser is told -1 instead of a count.
            if (bytesRead_ > kMostMapBytes)
                Fail("it is larger than any block map (more than " +
                     std::to_string(kMostMapBytes >> 20) + " MiB)");
            if (std::string problem = guard_.Scan(data, got); !problem.empty())
                Fail(problem);
            return static_cast<int>(got);
        } catch (...) {
            inputFailure_ = std::current_exception();
            return -1;
        }
    }

    void Read() {
        // The map's bytes as they are: no encoding it names (the guard reads them as ASCII),
        // no network, no dictionary of every text seen.
        const int options = XML_PARSE_NONET | XML_PARSE_NODICT | XML_PARSE_IGNORE_ENC |
                            XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
        // Creating the reader may already call ReadInput, so inputFailure_ can be set even when no
        // reader comes back.
        xmlTextReaderPtr reader = xmlReaderForIO(&Parser::ReadInput, &Parser::CloseInput, this,
                                                 nullptr, "UTF-8", options);
        if (reader == nullptr) {
            if (inputFailure_)
                std::rethrow_exception(inputFailure_);
            throw std::bad_alloc();
        }
        reader_ = reader;
        xmlTextReaderSetStructuredErrorHandler(reader, &Parser::OnXmlError, this);
        int result = 0;
        try {
            // A result of 1 means a node is ready, 0 the document's end and a negative value an
            // error.
            while ((result = xmlTextReaderRead(reader)) == 1)
                Node();
        } catch (...) {
            // Node throws between two calls into libxml2, so the reader can be freed here before
            // the exception goes on.
            xmlFreeTextReader(reader);
            throw;
        }
        xmlFreeTextReader(reader);
        reader_ = nullptr;
        // Comes before libxml2's own verdict, which would describe a refused or failed read as
        // some parse error and hide the true reason.
        if (inputFailure_)
            std::rethrow_exception(inputFailure_);
        // A clean end is not enough: a root element must have been met too.
        if (result == 0 && sawRoot_)
            return;
        // libxml2's reader says "Extra content at the end of the document" of a map that is cut
        // short; say what it is.
        std::string why = xmlError_;
        // From the plainest cause to the vaguest. Both of the first two replace libxml2's message,
        // and its own words are used where neither applies.
        if (bytesRead_ == 0)
            why = "it is empty";
        else if (inputEnded_ && !rootClosed_)
            why = "it ends before its elements do: it is cut short";
        else if (why.empty())
            why = "libxml2 gave no reason";
        Fail("it is no well-formed XML (" + why + ")");
    }

    // Names whatever the reader stands on, an element or, during the loop in Element, an
    // attribute. The text is libxml2's, so Element copies the element's name before it moves on.
    const char* Name() const {
        const xmlChar* name = xmlTextReaderConstName(reader_);
        return name != nullptr ? reinterpret_cast<const char*>(name) : "";
    }

    // Remembers each distinct name once. The search is linear, but the list stops at 32 names,
    // three of which are there from the start because they come with nearly every range.
    void NoteName(const char* name) {
        for (const std::string& known : names_)
            if (known == name)
                return;
        if (names_.size() == kMostNames)
            Fail("it uses more names of elements and attributes than any block map");
        names_.emplace_back(name);
    }

    void Node() {
        const int type = xmlTextReaderNodeType(reader_);
        const int depth = xmlTextReaderDepth(reader_);
        if (type == XML_READER_TYPE_ELEMENT) {
            if (depth > kDeepest)
                Fail("its elements nest deeper than a block map's");
            NoteName(Name());
            Element(depth);
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            // An empty element such as <bmap/> gives no end node; Element sets rootClosed_ for
            // that case.
            rootClosed_ = depth == 0;
            EndElement(depth);
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
            // Like an element's first text: what follows a comment inside it is not read.
            if (depth == textDepth_ && !text_) {
                const char* value = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader_));
                text_ = value != nullptr ? value : "";
            }
        } else if (type == XML_READER_TYPE_PROCESSING_INSTRUCTION) {
            NoteName(Name());
        }
    }

    // Which element's text is being read.
    enum class Field {
        None,
        ImageSize,
        BlockSize,
        BlocksCount,
        MappedBlocksCount,
        ChecksumType,
        FileDigest,
        Range
    };

    // Depth decides what an element means: the root at 0, a field or <BlockMap> at 1, a range at
    // 2. Attributes are gathered first because the reader must visit them one by one, and are put
    // to use afterwards.
    void Element(int depth) {
        const std::string name = Name();
        // The attributes' names, and what the root and a range take from theirs.
        std::optional<std::string> version;
        std::optional<std::string> digest;
        if (xmlTextReaderHasAttributes(reader_) == 1) {
            for (int more = xmlTextReaderMoveToFirstAttribute(reader_); more == 1;
                 more = xmlTextReaderMoveToNextAttribute(reader_)) {
                const char* attribute = Name();
                // Tested before NoteName, so a namespace declaration gets its own message and
                // takes no place among the names.
                if (std::strcmp(attribute, "xmlns") == 0 ||
                    std::strncmp(attribute, "xmlns:", 6) == 0)
                    Fail("it declares XML namespaces, which no block map does");
                NoteName(attribute);
                const char* value = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader_));
                if (depth == 0 && name == "bmap" && std::strcmp(attribute, "version") == 0)
                    version = value != nullptr ? value : "";
                if (depth == 2 && std::strcmp(attribute, rangeAttribute_) == 0)
                    digest = value != nullptr ? value : "";
            }
            // Back to the element itself: while the reader stands on an attribute,
            // xmlTextReaderIsEmptyElement answers 0, and an empty element would then wait for an
            // end node that does not come.
            xmlTextReaderMoveToElement(reader_);
        }
        const bool empty = xmlTextReaderIsEmptyElement(reader_) == 1;

        if (depth == 0) {
            sawRoot_ = true;
            rootClosed_ = empty;
            if (name != "bmap")
                Fail("it has no <bmap> element");
            // Done before any child is read, because the version settles the names that FieldNamed
            // and the range attribute are matched against. A missing version becomes empty text,
            // which Version refuses.
            Version(Trimmed(version.value_or("")));
            return;
        }
        if (depth == 1) {
            if (name == "BlockMap") {
                if (sawBlockMap_)
                    Fail("it has more than one <BlockMap> element");
                sawBlockMap_ = true;
                // An empty <BlockMap/> is over at once; without this, later elements at depth 2
                // would be taken for ranges.
                inBlockMap_ = !empty;
                return;
            }
            // Unknown elements at this depth are skipped, whereas an unknown one inside <BlockMap>
            // is an error.
            Field field = FieldNamed(name);
            if (field != Field::None)
                StartField(field, 2, empty);
            return;
        }
        if (depth == 2 && inBlockMap_) {
            if (name != "Range")
                Fail("its block map holds an unknown element <" + name + ">");
            // Held until the range's text is complete, for AddRange checks both together. It is
            // set anew for each range, so a range without the attribute does not inherit the last
            // one's digest.
            rangeDigest_ = std::move(digest);
            StartField(Field::Range, 3, empty);
        }
    }

    // Marks the element as seen when it opens. The table's order is fixed: CheckSizes reads
    // seen_[0] and seen_[1], and Finish takes the first four as the required elements.
    Field FieldNamed(const std::string& name) {
        struct Known {
            const char* name;
            Field field;
        };
        const Known known[] = {
            {"ImageSize", Field::ImageSize},       {"BlockSize", Field::BlockSize},
            {"BlocksCount", Field::BlocksCount},   {"MappedBlocksCount", Field::MappedBlocksCount},
            {"ChecksumType", Field::ChecksumType}, {fileDigestElement_, Field::FileDigest}};
        for (std::size_t i = 0; i < std::size(known); ++i) {
            if (name == known[i].name) {
                // The first element of a name counts; later ones are not read.
                if (seen_[i])
                    return Field::None;
                seen_[i] = true;
                return known[i].field;
            }
        }
        return Field::None;
    }

    // Text lies one level below its element, so a field at depth 1 passes 2 and a range at depth 2
    // passes 3. An empty element ends on the spot with empty text.
    void StartField(Field field, int textDepth, bool empty) {
        field_ = field;
        textDepth_ = textDepth;
        text_.reset();
        if (empty)
            EndField();
    }

    void EndElement(int depth) {
        // Closes the field when its own element ends: for </Range> at depth 2, textDepth_ is 3.
        // The end of an element nested inside the field lies deeper and does not match.
        if (field_ != Field::None && depth == textDepth_ - 1)
            EndField();
        else if (depth == 1 && inBlockMap_)
            inBlockMap_ = false;
    }

    void EndField() {
        const Field field = field_;
        // Cleared before the value is used, so that text between elements is not picked up for a
        // field that has ended.
        field_ = Field::None;
        textDepth_ = -1;
        const std::string text = Trimmed(text_.value_or(""));
        switch (field) {
            case Field::ImageSize:
                map_.imageSize = Number(text, "ImageSize");
                // The three sizes may come in any order, so the check is tried after each and
                // takes effect once the last one is in.
                CheckSizes();
                break;
            case Field::BlockSize:
                map_.blockSize = Number(text, "BlockSize");
                if (map_.blockSize == 0)
                    Fail("its block size is 0");
                CheckSizes();
                break;
            case Field::BlocksCount:
                map_.blocksCount = Number(text, "BlocksCount");
                haveBlocksCount_ = true;
                CheckSizes();
                break;
            case Field::MappedBlocksCount:
                map_.mappedBlocks = Number(text, "MappedBlocksCount");
                break;
            case Field::ChecksumType:
                // Format 1 has its checksum fixed by Version, so such an element there changes
                // nothing.
                if (major_ == 2)
                    ChecksumType(text);
                break;
            case Field::FileDigest:
                fileDigest_ = text;
                break;
            case Field::Range:
                AddRange(text);
                break;
            case Field::None:
                break;
        }
    }

    // --- What the elements say.

    void Version(const std::string& version) {
        map_.version = version;
        // "2.0" gives "2"; without a dot find returns npos and the whole text is taken.
        std::string majorText = version.substr(0, version.find('.'));
        if (!ParseNumber(majorText, &major_))
            Fail("it names no format version");
        if (major_ != 1 && major_ != 2)
            Fail("its format " + version + " is not known (1.x and 2.0 are)");
        // Format 1 knows SHA-1 only; format 2 says which checksum it uses.
        if (major_ == 1) {
            map_.checksum = Checksum::Sha1;
        } else {
            fileDigestElement_ = "BmapFileChecksum";
            rangeAttribute_ = "chksum";
        }
    }

    void ChecksumType(const std::string& text) {
        const std::string type = Lower(text);
        if (type == "sha256")
            map_.checksum = Checksum::Sha256;
        else if (type == "sha1")
            map_.checksum = Checksum::Sha1;
        else
            Fail("its checksum type '" + type + "' is not known (sha1 and sha256 are)");
    }

    std::uint64_t Number(const std::string& text, const char* element) const {
        std::uint64_t value = 0;
        if (!ParseNumber(text, &value))
            Fail(std::string("its <") + element + "> is no number");
        return value;
    }

    void CheckSizes() const {
        // Returns quietly while a figure is still missing. The test for 0 also keeps the division
        // below from dividing by zero.
        if (!seen_[0] || !seen_[1] || !haveBlocksCount_ || map_.blockSize == 0)
            return;
        // The count is the size divided by the block size, rounded up: 10000 bytes in blocks of
        // 4096 give 2, plus 1 for the remainder of 1808, so 3. Adding the remainder's block after
        // dividing avoids the overflow that adding blockSize - 1 first could cause.
        if (map_.blocksCount !=
            map_.imageSize / map_.blockSize + (map_.imageSize % map_.blockSize != 0 ? 1 : 0))
            Fail("its block count does not match its image size");
    }

    // Reads "5" as the one block 5 and "5-9" as five blocks, both ends included. The order of the
    // checks decides which error is told; the range is stored after all have passed.
    void AddRange(const std::string& text) {
        Range range;
        std::size_t dash = text.find('-');
        bool ok = dash == std::string::npos
                      ? ParseNumber(text, &range.first)
                      : ParseNumber(Trimmed(text.substr(0, dash)), &range.first) &&
                            ParseNumber(Trimmed(text.substr(dash + 1)), &range.last);
        if (dash == std::string::npos)
            range.last = range.first;
        if (!ok || range.last < range.first)
            Fail("its range '" + text + "' is no range of blocks");
        // A map that names its image's size after its ranges has them checked at its end.
        if (haveBlocksCount_ && range.last >= map_.blocksCount)
            Beyond(text);

        std::uint8_t digest[32];
        std::size_t digestBytes = 0;
        if (rangeDigest_) {
            const std::string hex = Lower(Trimmed(*rangeDigest_));
            // Before a format 2 map has named its checksum, either length may be right.
            const std::size_t wanted = DigestHexLength(map_.checksum);
            const bool length =
                wanted != 0 ? hex.size() == wanted : hex.size() == 40 || hex.size() == 64;
            if (!length || !IsHex(hex))
                Fail("the checksum of its range '" + text + "' is damaged");
            digestBytes = hex.size() / 2;
            // Two hex digits make a byte: "3c" gives 3 << 4 | 12 = 60. Lower has run, as HexValue
            // needs.
            for (std::size_t i = 0; i < digestBytes; ++i)
                digest[i] =
                    static_cast<std::uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
            // The range is not stored yet, so size() is the index it will get. The minimum keeps
            // the first such range, the one Finish names if the length turns out wrong.
            if (wanted == 0 && digestBytes == 20)
                sha1Digest_ = std::min(sha1Digest_, map_.ranges.size());
            if (wanted == 0 && digestBytes == 32)
                sha256Digest_ = std::min(sha256Digest_, map_.ranges.size());
        }
        // Adjacent ranges pass: after 0-4 a range may start at 5, but not at 4. Finish relies on
        // this order when it looks at the last range alone.
        if (!map_.ranges.empty() && range.first <= map_.ranges.back().last)
            Fail("its ranges overlap or are out of order at block " + std::to_string(range.first));
        // Ranges ascending and apart within the image are no more than its blocks; this bounds
        // them whatever the image's size.
        if (map_.ranges.size() == kMostRanges)
            Fail("it lists more than " + std::to_string(kMostRanges) +
                 " ranges, more than any block map this program reads");
        // Both ends count, so 5-9 adds 9 - 5 + 1 = 5. Finish compares the sum with the map's own
        // count.
        mapped_ += range.last - range.first + 1;
        map_.AddRange(range, digest, digestBytes);
    }

    [[noreturn]] void Beyond(const std::string& text) const {
        Fail("its range '" + text + "' lies beyond the image's " +
             std::to_string(map_.blocksCount) + " blocks");
    }

    // --- What can only be checked at the end.

    void Finish() {
        static const char* const numbers[] = {"ImageSize", "BlockSize", "BlocksCount",
                                              "MappedBlocksCount"};
        // These indexes are those of the first four entries in FieldNamed's table.
        for (std::size_t i = 0; i < std::size(numbers); ++i) {
            if (!seen_[i])
                Fail(std::string("it has no <") + numbers[i] + "> element");
        }
        // A format 2 map that never named its checksum: the empty type is refused with the same
        // error as an unknown one. Past this line the checksum is SHA-1 or SHA-256.
        if (map_.checksum == Checksum::None)
            ChecksumType("");
        if (!sawBlockMap_)
            Fail("it has no <BlockMap> element");
        // Needed for maps that gave their block count after their ranges. As the ranges ascend,
        // looking at the last one tells whether any lies too far, and the search then finds the
        // first to name.
        if (!map_.ranges.empty() && map_.ranges.back().last >= map_.blocksCount) {
            const auto first =
                std::find_if(map_.ranges.begin(), map_.ranges.end(),
                             [&](const Range& r) { return r.last >= map_.blocksCount; });
            Beyond(RangeText(*first));
        }
        // Only the digests of the other length can be wrong: with SHA-1 chosen, a range that
        // brought 64 digits is the one at fault.
        const std::size_t wrong = map_.checksum == Checksum::Sha1 ? sha256Digest_ : sha1Digest_;
        if (wrong != kNone)
            Fail("the checksum of its range '" + RangeText(map_.ranges[wrong]) + "' is damaged");
        if (map_.ranges.empty())
            throw BlockMapError("The block map lists no data: " + name_);
        if (mapped_ != map_.mappedBlocks)
            Fail("its ranges hold " + std::to_string(mapped_) + " blocks, not the " +
                 std::to_string(map_.mappedBlocks) + " it counts");
        // A map that was cut or edited is caught by its own checksum, where it carries one.
        if (fileDigest_)
            CheckFileDigest(*fileDigest_);
    }

    // The file's checksum is taken over the file with its own value written as zeros: the map
    // is read once more, the first place that holds the value hashed as zeros.
    void CheckFileDigest(const std::string& expected) {
        const std::size_t length = expected.size();
        // Rules out an empty value as well, so length is 40 or 64 below and length - 1 cannot
        // wrap.
        if (length != DigestHexLength(map_.checksum) || !IsHex(expected))
            Fail("its own checksum is damaged");
        source_.Rewind();
        RangeHasher hasher(map_.checksum);
        constexpr std::size_t kPiece = std::size_t{1} << 16;
        // Room for a full read behind the bytes held back, which are at most length - 1.
        std::vector<char> buffer(kPiece + length);
        std::size_t held = 0;  // bytes at the buffer's start, not yet hashed
        std::uint64_t total = 0;
        bool found = false;
        for (;;) {
            const std::size_t got = source_.Read(buffer.data() + held, kPiece);
            total += got;
            // Also bounds this second reading, should the source keep growing.
            if (total > bytesRead_)
                Fail("it changed while it was read");
            held += got;
            if (!found) {
                // Searched as the map spells it, before any change of case, since the bytes in the
                // file must match.
                const auto at = std::search(buffer.begin(), buffer.begin() + held, expected.begin(),
                                            expected.end());
                if (at != buffer.begin() + held) {
                    std::fill(at, at + static_cast<std::ptrdiff_t>(length), '0');
                    found = true;
                }
            }
            // Until the value is found, its start may be among the last bytes: they wait.
            const std::size_t keep = found || got == 0 ? 0 : std::min(held, length - 1);
            hasher.Add(buffer.data(), held - keep);
            // The two areas may overlap, which memmove allows and memcpy does not.
            std::memmove(buffer.data(), buffer.data() + (held - keep), keep);
            held = keep;
            if (got == 0)
                break;
        }
        if (!found)
            Fail("its own checksum is damaged");
        if (hasher.Finish() != Lower(expected))
            Fail("it does not match its own checksum (damaged or edited)");
    }

    static constexpr std::size_t kNone = ~std::size_t{0};

    MapSource& source_;
    const std::string& name_;
    BlockMap map_;

    xmlTextReaderPtr reader_ = nullptr;
    MarkupGuard guard_;
    std::uint64_t bytesRead_ = 0;
    bool inputEnded_ = false;
    std::exception_ptr inputFailure_;
    std::string xmlError_;
    // Starts with the names that come with ranges, so NoteName finds them at its first steps; they
    // count towards kMostNames.
    std::vector<std::string> names_{"Range", "chksum", "sha1"};

    bool sawRoot_ = false;
    bool rootClosed_ = false;
    std::uint64_t major_ = 0;
    // The format 1 names; Version replaces both for format 2.
    const char* fileDigestElement_ = "BmapFileSHA1";
    const char* rangeAttribute_ = "sha1";
    bool seen_[6] = {};  // the elements FieldNamed knows, in its order
    bool haveBlocksCount_ = false;
    bool sawBlockMap_ = false;
    bool inBlockMap_ = false;
    Field field_ = Field::None;
    int textDepth_ = -1;  // where the field's text lies
    std::optional<std::string> text_;
    std::optional<std::string> rangeDigest_;
    std::optional<std::string> fileDigest_;
    std::uint64_t mapped_ = 0;
    // Ranges whose checksums came before the map named its checksum: the first of each length,
    // checked once it is known.
    std::size_t sha1Digest_ = kNone;
    std::size_t sha256Digest_ = kNone;
};

// Serves a map already in memory through the same interface as a file. It refers to the caller's
// text without copying it, so the text must outlive it.
class TextSource : public MapSource {
  public:
    explicit TextSource(const std::string& text) : text_(text) {}
    void Rewind() override { at_ = 0; }
    std::size_t Read(char* data, std::size_t length) override {
        // At the end this is 0, which Input and CheckFileDigest take as the end of the map.
        const std::size_t n = std::min(length, text_.size() - at_);
        std::memcpy(data, text_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    const std::string& text_;
    std::size_t at_ = 0;
};

}  // namespace

// Gives the digest as lower-case hex, the form RangeHasher::Finish returns, so the two can be
// compared directly. A range without one gives empty text.
std::string BlockMap::Digest(std::size_t index) const {
    if (!HasDigest(index))
        return {};
    // Half the hex length is the number of bytes in use: 20 for SHA-1, 32 for SHA-256.
    return Hex(digests_[index].data(), DigestHexLength(checksum) / 2);
}

void BlockMap::AddRange(const Range& range, const std::uint8_t* digest, std::size_t digestBytes) {
    const std::size_t index = ranges.size();
    ranges.push_back(range);
    hasDigest_.push_back(digestBytes > 0);
    if (digestBytes > 0) {
        // Grows just as far as the latest range that has a digest, so a map without checksums
        // stores none. digests_ may therefore be shorter than ranges, and hasDigest_ must be asked
        // before indexing it.
        digests_.resize(index + 1);
        std::memcpy(digests_[index].data(), digest, std::min(digestBytes, digests_[index].size()));
    }
}

std::uint64_t BlockMap::MappedBytes() const {
    std::uint64_t bytes = 0;
    for (const Range& r : ranges) {
        std::uint64_t begin = r.first * blockSize;
        // The image may end inside its last block, so the end is cut to its size. With 10000 bytes
        // in blocks of 4096, range 2-2 runs from 8192 to 10000 and counts 1808 bytes, not 4096.
        std::uint64_t end = std::min((r.last + 1) * blockSize, imageSize);
        bytes += end > begin ? end - begin : 0;
    }
    return bytes;
}

BlockMap ParseBlockMap(MapSource& source, const std::string& name) {
    return Parser(source, name).Parse();
}

// The source lives on this stack frame, which is enough because parsing is finished before the
// return.
BlockMap ParseBlockMap(const std::string& text, const std::string& name) {
    TextSource source(text);
    return Parser(source, name).Parse();
}

#if defined(_WIN32)

struct RangeHasher::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ULONG length = 0;

    // Needs algorithm to be open already. Used by the constructor and again by Finish, since a
    // finished CNG hash made this way takes no more data.
    void Begin() {
        if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)))
            throw std::bad_alloc();
    }
};

RangeHasher::RangeHasher(Checksum kind) : state_(std::make_unique<State>()) {
    const bool sha1 = kind == Checksum::Sha1;
    // The digest's size in bytes; any kind other than Sha1 is hashed as SHA-256.
    state_->length = sha1 ? 20 : 32;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(
            &state_->algorithm, sha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM, nullptr,
            0)))
        throw std::bad_alloc();
    try {
        state_->Begin();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the provider is closed by
        // hand.
        BCryptCloseAlgorithmProvider(state_->algorithm, 0);
        throw;
    }
}

RangeHasher::~RangeHasher() {
    // The hash goes before the provider it was created from.
    BCryptDestroyHash(state_->hash);
    BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void RangeHasher::Add(const void* data, std::size_t length) {
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (length > 0) {
        // CNG takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 3 GiB take
        // three calls.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(length, 1u << 30));
        BCryptHashData(state_->hash, bytes, piece, 0);
        bytes += piece;
        length -= piece;
    }
}

std::string RangeHasher::Finish() {
    unsigned char digest[32];
    BCryptFinishHash(state_->hash, digest, state_->length, 0);
    BCryptDestroyHash(state_->hash);
    // Cleared before Begin, which may throw: the destructor would otherwise destroy the same hash
    // twice.
    state_->hash = nullptr;
    state_->Begin();
    return Hex(digest, state_->length);
}

#else

struct RangeHasher::State {
    EVP_MD_CTX* context = nullptr;
    const EVP_MD* digest = nullptr;
};

RangeHasher::RangeHasher(Checksum kind) : state_(std::make_unique<State>()) {
    state_->digest = kind == Checksum::Sha1 ? EVP_sha1() : EVP_sha256();
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr ||
        EVP_DigestInit_ex(state_->context, state_->digest, nullptr) != 1) {
        // The destructor does not run after a throw here, so the context is freed by hand;
        // EVP_MD_CTX_free accepts null, which covers a failed allocation.
        EVP_MD_CTX_free(state_->context);
        throw std::bad_alloc();
    }
}

RangeHasher::~RangeHasher() {
    EVP_MD_CTX_free(state_->context);
}

void RangeHasher::Add(const void* data, std::size_t length) {
    EVP_DigestUpdate(state_->context, data, length);
}

std::string RangeHasher::Finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, digest, &length);
    // Sets the same context up again, so the next range can be added without a new hasher.
    EVP_DigestInit_ex(state_->context, state_->digest, nullptr);
    return Hex(digest, length);
}

#endif

}  // namespace blockmap
