/*
 * Builds and parses the window's lines to the worker: the job request and the cancel. Both parsers
 * begin with ParseObject, which checks length, nesting, syntax, version and type in that order.
 * ParseRequest then settles the job, derives the permitted members from it, reads them in one pass
 * and finally checks what shows only when all are known. A mismatch ends in Refuse, which throws
 * ProtocolError. A member that RequestLine writes must also be permitted and read in ParseRequest,
 * or the worker turns the request down.
 */
#include "worker/Request.h"

#include <algorithm>
#include <climits>
#include <set>

#include <nlohmann/json.hpp>

namespace worker {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxIdentityBytes = 256;
// Limits count bytes, not characters: 32 characters of two UTF-8 bytes each already fill a label.
constexpr std::size_t kMaxLabelBytes = 64;
// Objects inside arrays inside the request: anything deeper is no request, and is refused before
// the parser builds it.
constexpr int kMaxDepth = 3;

[[noreturn]] void Refuse(const std::string& why) {
    throw ProtocolError(why);
}

// Scans the raw text once without building anything. Brackets inside strings don't count, so a
// label such as "[[[[" passes. A request reaches depth 3 with its object, the media list and a
// medium in it; one more opening bracket makes 4 and is refused. Whether brackets match is left to
// the parser.
bool TooDeep(std::string_view line) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : line) {
        if (inString) {
            // An escape covers exactly one character. An escaped quote therefore doesn't end the
            // string, while after an escaped backslash the next quote does.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth)
                return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

// The line as one JSON object of this protocol's version with `type`, or ProtocolError.
json ParseObject(std::string_view line, const char* type) {
    if (line.size() > kMaxLineBytes)
        Refuse("the line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
    if (TooDeep(line))
        Refuse("the line nests deeper than a request does");
    // Parsing without exceptions: bad input comes back as a discarded value, which the next check
    // turns into a ProtocolError.
    json object = json::parse(line.begin(), line.end(), nullptr, false);
    if (object.is_discarded())
        Refuse("the line is no JSON");
    if (!object.is_object())
        Refuse("the line is no JSON object");
    const auto v = object.find("v");
    // The version has to be an integer in the JSON itself: 1 passes, while 1.0 and "1" are
    // refused.
    if (v == object.end() || !v->is_number_integer() || v->get<long long>() != kProtocolVersion)
        Refuse("the line is not of protocol version " + std::to_string(kProtocolVersion));
    const auto t = object.find("type");
    if (t == object.end() || !t->is_string() || t->get<std::string>() != type)
        Refuse(std::string("the line is no ") + type);
    return object;
}

// Text without control characters, at most `limit` bytes.
std::string Text(const json& value, const char* member, std::size_t limit) {
    if (!value.is_string())
        Refuse(std::string(member) + " is no string");
    std::string text = value.get<std::string>();
    if (text.size() > limit)
        Refuse(std::string(member) + " is longer than " + std::to_string(limit) + " bytes");
    // The cast matters where char is signed: the UTF-8 bytes of an accented letter, 0xC3 0xA9 for
    // instance, would be negative there and count as control characters.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        Refuse(std::string(member) + " holds control characters");
    return text;
}

bool Flag(const json& value, const char* member) {
    if (!value.is_boolean())
        Refuse(std::string(member) + " is no true or false");
    return value.get<bool>();
}

// A file's name, never a path: the worker opens no file by name.
std::string FileName(const json& value) {
    std::string name = Text(value, "name", NAME_MAX);
    // "." and ".." contain no slash, so the path check below would let them through.
    if (name.empty() || name == "." || name == "..")
        Refuse("name is no file name");
    if (name.find('/') != std::string::npos)
        Refuse("name is a path, not a file name");
    return name;
}

ChosenMedium Medium(const json& value) {
    if (!value.is_object())
        Refuse("a medium is no object");
    ChosenMedium medium;
    // Members can come in whatever order, and a default value in ChosenMedium wouldn't show that
    // one was left out, so presence is tracked separately.
    bool hasLetter = false;
    bool hasIdentity = false;
    for (const auto& [key, member] : value.items()) {
        if (key == "letter") {
            const std::string letter = Text(member, "letter", 1);
            // The length is tested first, so an empty text is refused before its first character
            // is looked at.
            if (letter.size() != 1 || letter[0] < 'D' || letter[0] > 'Z')
                Refuse("letter is no drive letter from D to Z");
            medium.letter = letter[0];
            hasLetter = true;
        } else if (key == "identity") {
            medium.identity = Text(member, "identity", kMaxIdentityBytes);
            if (medium.identity.empty())
                Refuse("identity is empty");
            hasIdentity = true;
        } else {
            Refuse("a medium has the unknown member " + key);
        }
    }
    if (!hasLetter || !hasIdentity)
        Refuse("a medium lacks its letter or identity");
    return medium;
}

}  // namespace

std::size_t DescriptorCount(const Request& request) {
    switch (request.job) {
        case Job::Write:
            return request.blockMap ? 2 : 1;
        case Job::Backup:
            return 1;
        default:
            return 0;
    }
}

// Writes just the members that the job takes, because ParseRequest refuses the others even when
// they hold defaults. A wipe falls through to the format case and so sends "format", "fileSystem"
// and "label"; a format job sends the last two.
std::string RequestLine(const Request& request) {
    json media = json::array();
    for (const ChosenMedium& m : request.media)
        media.push_back({{"letter", std::string(1, m.letter)}, {"identity", m.identity}});
    json line = {
        {"v", kProtocolVersion},       {"type", "job"},
        {"job", JobWord(request.job)}, {"media", media},
        {"verify", request.verify},
    };
    switch (request.job) {
        case Job::Write:
            line["name"] = request.name;
            line["probe"] = request.probe;
            line["blockMap"] = request.blockMap;
            break;
        case Job::Backup:
            line["name"] = request.name;
            break;
        case Job::Wipe:
            line["format"] = request.format;
            [[fallthrough]];
        case Job::Format:
            line["fileSystem"] = request.fileSystem;
            line["label"] = request.label;
            break;
    }
    // An indent of -1 puts everything on one line, and line feeds inside strings are escaped, so
    // one request stays one line. Bytes that are not valid UTF-8 are replaced, where the default
    // handling would throw.
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* JobWord(Job job) {
    switch (job) {
        case Job::Write:
            return "write";
        case Job::Backup:
            return "backup";
        case Job::Wipe:
            return "wipe";
        case Job::Format:
            return "format";
    }
    return "";
}

Request ParseRequest(std::string_view text) {
    const json line = ParseObject(text, "job");
    Request request;
    // The job is looked up ahead of the other members because the permitted set depends on it.
    const auto job = line.find("job");
    if (job == line.end() || !job->is_string())
        Refuse("the request names no job");
    // Past the comparisons below this is one of the four known words, so later refusals quote it
    // whole; the refusal of an unknown word cuts it to 32 bytes.
    const std::string word = job->get<std::string>();
    if (word == "write")
        request.job = Job::Write;
    else if (word == "backup")
        request.job = Job::Backup;
    else if (word == "wipe")
        request.job = Job::Wipe;
    else if (word == "format")
        request.job = Job::Format;
    else
        Refuse("the job " + word.substr(0, 32) + " is none the worker runs");

    // The members each job takes; any other is refused, so that nothing is silently ignored.
    std::set<std::string> allowed = {"v", "type", "job", "media", "verify"};
    switch (request.job) {
        case Job::Write:
            allowed.insert({"name", "probe", "blockMap"});
            break;
        case Job::Backup:
            allowed.insert("name");
            break;
        case Job::Wipe:
            allowed.insert("format");
            [[fallthrough]];
        case Job::Format:
            allowed.insert({"fileSystem", "label"});
            break;
    }
    bool hasMedia = false;
    bool hasName = false;
    // The JSON object hands out its members sorted by key, not in the order sent. Rules that
    // involve two members, such as job and number of media, therefore wait until after the loop.
    for (const auto& [key, value] : line.items()) {
        if (allowed.count(key) == 0)
            Refuse("the " + word + " request has the unknown member " + key.substr(0, 64));
        if (key == "media") {
            if (!value.is_array())
                Refuse("media is no list");
            if (value.empty() || value.size() > kMaxMedia)
                Refuse("media names no medium, or more than there are letters");
            for (const json& m : value)
                request.media.push_back(Medium(m));
            hasMedia = true;
        } else if (key == "verify") {
            request.verify = Flag(value, "verify");
        } else if (key == "name") {
            request.name = FileName(value);
            hasName = true;
        } else if (key == "probe") {
            request.probe = Flag(value, "probe");
        } else if (key == "blockMap") {
            request.blockMap = Flag(value, "blockMap");
        } else if (key == "format") {
            request.format = Flag(value, "format");
        } else if (key == "fileSystem") {
            // Five bytes is the length of both "fat32" and "exfat". Empty text is accepted too and
            // leaves the choice open.
            request.fileSystem = Text(value, "fileSystem", 5);
            if (!request.fileSystem.empty() && request.fileSystem != "fat32" &&
                request.fileSystem != "exfat")
                Refuse("fileSystem is neither fat32 nor exfat");
        } else if (key == "label") {
            request.label = Text(value, "label", kMaxLabelBytes);
        }
    }
    // Media, and for some jobs the name, must be present. Other members may be missing and then
    // keep the defaults of Request: verify and format true, probe and blockMap false, the texts
    // empty.
    if (!hasMedia)
        Refuse("the request names no medium");
    if ((request.job == Job::Write || request.job == Job::Backup) && !hasName)
        Refuse("the " + word + " request names no file");
    if (request.job == Job::Backup && request.media.size() != 1)
        Refuse("a back-up reads exactly one medium");
    // Answers name a medium by its letter alone, so two entries with the same letter couldn't be
    // told apart. Inserting a letter that is already in the set reports false.
    std::set<char> letters;
    for (const ChosenMedium& m : request.media) {
        if (!letters.insert(m.letter).second)
            Refuse(std::string("the medium ") + m.letter + ": is named twice");
    }
    return request;
}

std::string CancelLine() {
    return json{{"v", kProtocolVersion}, {"type", "cancel"}}.dump();
}

void ParseCancel(std::string_view text) {
    const json line = ParseObject(text, "cancel");
    // ParseObject has already found "v" and "type", so a size of 2 proves that there is nothing
    // else.
    if (line.size() != 2)
        Refuse("the cancel line has members of its own");
}

}  // namespace worker
