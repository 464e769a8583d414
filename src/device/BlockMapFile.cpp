#include "device/BlockMapFile.h"

#include <vector>

#include "platform/platform_ext.h"
#include "text/Escape.h"

namespace blockmap {

namespace {

// A map of a 2 TB image with a range every other block stays far below this; anything larger is
// no map.
constexpr LONGLONG kMostMapBytes = LONGLONG{1} << 30;

}  // namespace

BlockMap ReadBlockMap(const std::string& path) {
    const std::string name = EscapeFileName(path);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILENAME_EXCED_RANGE)
            throw BlockMapError("The block map " + name +
                                " cannot be opened: the name is too long");
        throw BlockMapError("The block map " + name + " cannot be opened");
    }
    std::string text;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) != 0 && size.QuadPart <= kMostMapBytes;
    if (ok) {
        text.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD got = 0;
        ok = ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) != 0 &&
             got == text.size();
    }
    CloseHandle(file);
    if (!ok)
        throw BlockMapError("The block map " + name + " cannot be read");
    return ParseBlockMap(text, name);
}

std::string FindBlockMapBeside(const std::string& imagePath) {
    std::vector<std::string> candidates{imagePath + ".bmap"};
    static const char* const suffixes[] = {".xz", ".gz", ".zst", ".bz2", ".zip"};
    for (const char* suffix : suffixes) {
        std::string s(suffix);
        if (imagePath.size() > s.size() &&
            imagePath.compare(imagePath.size() - s.size(), s.size(), s) == 0) {
            candidates.push_back(imagePath.substr(0, imagePath.size() - s.size()) + ".bmap");
        }
    }
    for (const std::string& candidate : candidates) {
        if (GetPathKind(candidate) == PathKind::Regular)
            return candidate;
    }
    return {};
}

}  // namespace blockmap
