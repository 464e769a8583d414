#include "cli/ListJson.h"

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/Console.h"
#include "device/DriveList.h"
#include "platform/platform_ext.h"
#include "text/FormatSize.h"

std::string MediaListJson() {
    nlohmann::json media = nlohmann::json::array();
    DriveList drives = GetDriveList();
    for (const auto& [letter, label] : *drives) {
        // The same figures as the plain list, so that a script and a person see one medium.
        const std::uint64_t size = GetDiskSize(letter);
        DiskFacts facts;
        // A medium pulled between the list and this query keeps its listed fields; what the
        // system can no longer tell stays empty.
        if (!GetDiskFacts(letter, &facts))
            facts = DiskFacts{};
        media.push_back({
            {"letter", std::string(1, letter)},
            {"label", label},
            {"size", size},
            {"sizeText", FormatSize(static_cast<std::int64_t>(size))},
            {"device", GetDeviceNodeForLetter(letter)},
            {"vendor", facts.vendor},
            {"model", facts.model},
            {"serial", facts.serial},
            {"transport", facts.transport},
            {"readOnly", facts.readOnly},
            {"fixed", facts.fixed},
        });
    }
    // Volume labels and sysfs strings are bytes, not necessarily UTF-8; a script must still get
    // a document it can parse.
    std::string text = media.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // The dump escapes the control characters below 0x20 but passes DEL, which JSON allows. It
    // can stand only inside a string (as itself: UTF-8 never uses the byte otherwise).
    std::string escaped;
    for (char c : text)
        escaped += c == '\x7f' ? std::string("\\u007f") : std::string(1, c);
    return escaped + "\n";
}

int PrintMediaListJson() {
    std::string text;
    {
        DiagnosticsToStderr diagnostics;
        text = MediaListJson();
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
