#include "blockmap/BlockMap.h"

#if defined(_WIN32)
// Windows hashes with its own CNG; elsewhere OpenSSL's libcrypto does.
#include <windows.h>
// <bcrypt.h> needs the types of <windows.h> first.
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>

namespace blockmap {

namespace {

std::string Trimmed(const char* text) {
    std::string s(text);
    const char* space = " \t\r\n";
    std::size_t begin = s.find_first_not_of(space);
    if (begin == std::string::npos)
        return {};
    std::size_t end = s.find_last_not_of(space);
    return s.substr(begin, end - begin + 1);
}

bool ParseNumber(const std::string& text, std::uint64_t* value) {
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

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

bool IsHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

class Parser {
  public:
    Parser(const std::string& text, const std::string& name) : text_(text), name_(name) {}

    BlockMap Parse() {
        pugi::xml_document doc;
        pugi::xml_parse_result parsed = doc.load_buffer(text_.data(), text_.size());
        if (!parsed) {
            Fail("it is no well-formed XML (" + std::string(parsed.description()) + " at byte " +
                 std::to_string(parsed.offset) + ")");
        }
        pugi::xml_node root = doc.child("bmap");
        if (!root)
            Fail("it has no <bmap> element");
        map_.version = Trimmed(root.attribute("version").value());
        std::uint64_t major = 0;
        std::string majorText = map_.version.substr(0, map_.version.find('.'));
        if (!ParseNumber(majorText, &major))
            Fail("it names no format version");
        if (major != 1 && major != 2)
            Fail("its format " + map_.version + " is not known (1.x and 2.0 are)");

        map_.imageSize = Number(root, "ImageSize");
        map_.blockSize = Number(root, "BlockSize");
        map_.blocksCount = Number(root, "BlocksCount");
        map_.mappedBlocks = Number(root, "MappedBlocksCount");
        if (map_.blockSize == 0)
            Fail("its block size is 0");
        if (map_.blocksCount !=
            map_.imageSize / map_.blockSize + (map_.imageSize % map_.blockSize != 0 ? 1 : 0)) {
            Fail("its block count does not match its image size");
        }

        // Format 1 knows SHA-1 only; format 2 says which checksum it uses.
        std::string fileDigestElement = "BmapFileSHA1";
        const char* rangeAttribute = "sha1";
        map_.checksum = Checksum::Sha1;
        if (major == 2) {
            std::string type = Lower(Trimmed(root.child("ChecksumType").child_value()));
            if (type == "sha256")
                map_.checksum = Checksum::Sha256;
            else if (type != "sha1")
                Fail("its checksum type '" + type + "' is not known (sha1 and sha256 are)");
            fileDigestElement = "BmapFileChecksum";
            rangeAttribute = "chksum";
        }

        pugi::xml_node blockMap = root.child("BlockMap");
        if (!blockMap)
            Fail("it has no <BlockMap> element");
        std::uint64_t mapped = 0;
        for (pugi::xml_node node : blockMap.children()) {
            if (node.type() != pugi::node_element)
                continue;
            if (std::string(node.name()) != "Range")
                Fail(std::string("its block map holds an unknown element <") + node.name() + ">");
            Range range = ParseRange(node, rangeAttribute);
            if (!map_.ranges.empty() && range.first <= map_.ranges.back().last)
                Fail("its ranges overlap or are out of order at block " +
                     std::to_string(range.first));
            mapped += range.last - range.first + 1;
            map_.ranges.push_back(std::move(range));
        }
        if (mapped != map_.mappedBlocks)
            Fail("its ranges hold " + std::to_string(mapped) + " blocks, not the " +
                 std::to_string(map_.mappedBlocks) + " it counts");

        // A map that was cut or edited is caught by its own checksum, where it carries one.
        pugi::xml_node fileDigest = root.child(fileDigestElement.c_str());
        if (fileDigest)
            CheckFileDigest(Trimmed(fileDigest.child_value()));
        return std::move(map_);
    }

  private:
    [[noreturn]] void Fail(const std::string& why) const {
        throw BlockMapError("The block map " + name_ + " cannot be used: " + why);
    }

    std::uint64_t Number(pugi::xml_node root, const char* element) const {
        pugi::xml_node node = root.child(element);
        if (!node)
            Fail(std::string("it has no <") + element + "> element");
        std::uint64_t value = 0;
        if (!ParseNumber(Trimmed(node.child_value()), &value))
            Fail(std::string("its <") + element + "> is no number");
        return value;
    }

    Range ParseRange(pugi::xml_node node, const char* attribute) const {
        std::string text = Trimmed(node.child_value());
        Range range;
        std::size_t dash = text.find('-');
        bool ok = dash == std::string::npos
                      ? ParseNumber(text, &range.first)
                      : ParseNumber(Trimmed(text.substr(0, dash).c_str()), &range.first) &&
                            ParseNumber(Trimmed(text.substr(dash + 1).c_str()), &range.last);
        if (dash == std::string::npos)
            range.last = range.first;
        if (!ok || range.last < range.first)
            Fail("its range '" + text + "' is no range of blocks");
        if (range.last >= map_.blocksCount)
            Fail("its range '" + text + "' lies beyond the image's " +
                 std::to_string(map_.blocksCount) + " blocks");
        pugi::xml_attribute digest = node.attribute(attribute);
        if (digest) {
            range.digest = Lower(Trimmed(digest.value()));
            if (range.digest.size() != DigestHexLength(map_.checksum) || !IsHex(range.digest))
                Fail("the checksum of its range '" + text + "' is damaged");
        }
        return range;
    }

    // The file's checksum is taken over the file with its own value written as zeros.
    void CheckFileDigest(const std::string& expected) const {
        if (expected.size() != DigestHexLength(map_.checksum) || !IsHex(expected))
            Fail("its own checksum is damaged");
        std::size_t at = text_.find(expected);
        if (at == std::string::npos)
            Fail("its own checksum is damaged");
        std::string zeroed = text_;
        zeroed.replace(at, expected.size(), std::string(expected.size(), '0'));
        RangeHasher hasher(map_.checksum);
        hasher.Add(zeroed.data(), zeroed.size());
        if (hasher.Finish() != Lower(expected))
            Fail("it does not match its own checksum (damaged or edited)");
    }

    const std::string& text_;
    const std::string& name_;
    BlockMap map_;
};

}  // namespace

std::uint64_t BlockMap::MappedBytes() const {
    std::uint64_t bytes = 0;
    for (const Range& r : ranges) {
        std::uint64_t begin = r.first * blockSize;
        std::uint64_t end = std::min((r.last + 1) * blockSize, imageSize);
        bytes += end > begin ? end - begin : 0;
    }
    return bytes;
}

BlockMap ParseBlockMap(const std::string& text, const std::string& name) {
    return Parser(text, name).Parse();
}

namespace {

std::string Hex(const unsigned char* digest, unsigned int length) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace

#if defined(_WIN32)

struct RangeHasher::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ULONG length = 0;

    void Begin() {
        if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)))
            throw std::bad_alloc();
    }
};

RangeHasher::RangeHasher(Checksum kind) : state_(std::make_unique<State>()) {
    const bool sha1 = kind == Checksum::Sha1;
    state_->length = sha1 ? 20 : 32;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(
            &state_->algorithm, sha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM, nullptr,
            0)))
        throw std::bad_alloc();
    try {
        state_->Begin();
    } catch (...) {
        BCryptCloseAlgorithmProvider(state_->algorithm, 0);
        throw;
    }
}

RangeHasher::~RangeHasher() {
    BCryptDestroyHash(state_->hash);
    BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void RangeHasher::Add(const void* data, std::size_t length) {
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (length > 0) {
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
    EVP_DigestInit_ex(state_->context, state_->digest, nullptr);
    return Hex(digest, length);
}

#endif

}  // namespace blockmap
