// tessaroll-cli: the jobs of the window for scripts and benchmarks.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

#include "cli/Console.h"
#include "cli/JobRunner.h"
#include "cli/ListJson.h"
#include "cli/Medium.h"
#include "device/BlockMapFile.h"
#include "device/DriveList.h"
#include "device/ImageFiles.h"
#include "platform/platform_ext.h"
#include "text/Escape.h"
#include "text/FormatSize.h"

namespace {

// Asks on the terminal before anything is overwritten; without a terminal there is nobody to ask.
// The question is only made when it is asked: naming the medium probes it once more.
bool Confirmed(const std::function<std::string()>& question, bool yes) {
    if (yes || !InputIsInteractive())
        return true;
    std::fprintf(stderr, "%s [y/N] ", question().c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Tessaroll: writes image files onto removable media, backs media up into image "
        "files and wipes media, sector by sector.",
        "tessaroll-cli"};
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 done (and checked); 1 failed after something was written to the medium or "
        "the back-up file (the medium is said to be partly overwritten), or, for probe, a medium "
        "that holds less than it claims; 2 refused or failed before anything was written (usage "
        "error, no raw access, not a usable medium, in use, swapped, write-protected, an image "
        "that cannot be written, the question not answered with yes); 130, 143, 129 cancelled by "
        "Ctrl-C, SIGTERM, SIGHUP.");
    app.set_version_flag("--version", "tessaroll-cli 3.0.1");
    std::string image, medium;
    bool yes = false;
    bool noVerify = false;
    const std::string noVerifyHelp =
        "do not read the target back afterwards to check that it holds what was written";
    const std::string mediumHelp =
        "the medium: a drive letter (E, E: or E:\\) or a device node (/dev/sdb), as 'list' shows "
        "it";

    bool json = false;
    app.add_subcommand("list",
                       "List the removable media that can be used, one per line: "
                       "name, size and device node, tab-separated")
        ->add_flag("--json", json,
                   "print a JSON array instead, one object per medium: letter, label, size, "
                   "sizeText, device, vendor, model, serial, transport, readOnly");
    auto* write = app.add_subcommand("write", "Write IMAGE onto MEDIUM, from its first sector on");
    write
        ->add_option("IMAGE", image,
                     "the image file: raw or compressed with xz, gzip, zstd, bzip2 or zip. An "
                     "image's name (.img, .iso, .raw, .bin) keeps it raw whatever its first bytes "
                     "are; a compression suffix (.xz, .gz, .zst, .bz2, .zip) must match the "
                     "file's first bytes, else it is refused before the medium is touched; other "
                     "names are told by their first bytes")
        ->required();
    write->add_option("MEDIUM", medium, mediumHelp)->required();
    write->add_flag("-y,--yes", yes, "do not ask before overwriting the medium");
    write->add_flag("--no-verify", noVerify, noVerifyHelp);
    std::string bmap;
    bool noBmap = false;
    auto* bmapOption = write->add_option(
        "--bmap", bmap,
        "write only the blocks that the bmaptool block map FILE lists, checking each range's "
        "checksum; by default a map beside the image (IMAGE.bmap, or os.img.bmap for "
        "os.img.xz) is used");
    bmapOption->type_name("FILE");
    write
        ->add_flag("--no-bmap", noBmap,
                   "write the whole image even when a block map lies beside it")
        ->excludes(bmapOption);
    bool noProbe = false;
    write->add_flag("--no-probe", noProbe,
                    "do not probe first whether the medium holds the capacity it claims");
    auto* backup = app.add_subcommand("backup", "Copy the whole MEDIUM into the image file IMAGE");
    backup->add_option("MEDIUM", medium, mediumHelp)->required();
    backup
        ->add_option("IMAGE", image,
                     "the image file to create (an existing one is replaced once the back-up "
                     "is complete and checked); a name ending in .zst, .xz or .gz is written "
                     "compressed in that format, any other raw and sparse")
        ->required();
    backup->add_flag("--no-verify", noVerify, noVerifyHelp);
    auto* wipe = app.add_subcommand("wipe", "Overwrite every sector of MEDIUM");
    wipe->add_option("MEDIUM", medium, mediumHelp)->required();
    wipe->add_flag("-y,--yes", yes, "do not ask before wiping the medium");
    wipe->add_flag("--no-verify", noVerify, noVerifyHelp);
    auto* probe = app.add_subcommand(
        "probe",
        "Find out whether MEDIUM holds the capacity it claims (counterfeit cards do not): print "
        "the claimed and the real capacity; exit code 1 for a counterfeit medium. The probe "
        "unmounts the medium and writes test blocks onto it, each place saved first; the old "
        "contents are put back at the end, also when it fails or is cancelled");
    probe->add_option("MEDIUM", medium, mediumHelp)->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : ExitRefused;
    }

    // Without raw access (root; on Windows an elevated prompt) every medium would fail to open
    // one by one ("Access is denied.") and the list would look empty, as if nothing were
    // plugged in.
    if (!HasRawAccessRights()) {
        std::fprintf(stderr, "%s\n", NoRawAccessText());
        return ExitRefused;
    }

    if (app.got_subcommand("list"))
        return json ? PrintMediaListJson() : PrintMediaList();

    // What the job may touch is settled before any disk is even looked at.
    if (app.got_subcommand(write) || app.got_subcommand(backup)) {
        std::string problem =
            app.got_subcommand(write) ? ImageSourceProblem(image) : ImageTargetProblem(image);
        if (!problem.empty()) {
            std::fprintf(stderr, "tessaroll-cli: %s\n", problem.c_str());
            return ExitRefused;
        }
    }
    // A medium that another job or program is writing is refused before anything reads it:
    // listing it reads its label, and on a busy medium each such read waits behind the other
    // job's writes for seconds. Only disks that may be media are asked about; the rest are refused
    // below.
    char named = ParseDriveLetter(medium);
    if (named == 0 && LooksLikeDevicePath(medium))
        named = GetLetterForDeviceNode(medium);
    // The disk as it is when named: if the letter names another disk after the question, it is
    // not the one the user agreed to.
    const std::string identity = named != 0 ? GetDiskIdentity(named) : std::string();
    if (named != 0) {
        const char root[] = {named, ':', '\\', '\0'};
        std::string holder;
        const UINT type = GetDriveTypeA(root);
        if ((type == DRIVE_REMOVABLE || (type == DRIVE_FIXED && IsExternalFixedDisk(named))) &&
            IsMediumInUse(named, &holder)) {
            std::fprintf(stderr, "tessaroll-cli: The medium is in use: %s\n",
                         EscapeControls(holder).c_str());
            return ExitRefused;
        }
    }
    // The map is named first, so the user knows what will and will not be written.
    if (app.got_subcommand(write) && !noBmap) {
        if (bmap.empty()) {
            bmap = blockmap::FindBlockMapBeside(image);
        } else if (PathKind kind = GetPathKind(bmap); kind != PathKind::Regular) {
            std::fprintf(stderr, "tessaroll-cli: the block map %s%s\n",
                         EscapeFileName(bmap).c_str(),
                         kind == PathKind::NameTooLong ? ": the name is too long" : " is no file");
            return ExitRefused;
        }
        if (!bmap.empty()) {
            try {
                blockmap::BlockMap map = blockmap::ReadBlockMap(bmap);
                std::string mapped = FormatSize(static_cast<std::int64_t>(map.MappedBytes()));
                std::string whole = FormatSize(static_cast<std::int64_t>(map.imageSize));
                std::fprintf(stderr, "Block map: %s (%s of %s mapped)\n",
                             EscapeFileName(bmap).c_str(), mapped.c_str(), whole.c_str());
            } catch (const blockmap::BlockMapError& e) {
                std::fprintf(stderr, "tessaroll-cli: %s\n", e.what());
                return ExitRefused;
            }
        }
    }
    MediumChoice choice = ResolveMedium(medium);
    if (choice.letter == 0) {
        std::fprintf(stderr, "tessaroll-cli: %s\n", choice.error.c_str());
        return ExitRefused;
    }
    // Every write to a write-protected medium would fail on its own, each with its error line;
    // only a back-up, which reads, may go on.
    if (!app.got_subcommand(backup) && IsWriteProtected(choice.letter)) {
        std::fprintf(stderr, "tessaroll-cli: The medium is write-protected\n");
        return ExitRefused;
    }
    JobRequest request;
    request.kind = JobKind::Write;
    request.letter = choice.letter;
    request.imagePath = image;
    request.verify = !noVerify;
    request.probe = !noProbe;
    request.identity = identity;
    request.blockMap = noBmap ? std::string() : bmap;
    std::function<std::string()> question;
    if (app.got_subcommand(write)) {
        question = [&] {
            return FixedDiskWarning(choice.letter) + "Write " + EscapeFileName(image) + " onto " +
                   DescribeMedium(choice.letter) +
                   "? Everything on the medium will be overwritten.";
        };
    } else if (app.got_subcommand(backup)) {
        request.kind = JobKind::Backup;
    } else if (app.got_subcommand(probe)) {
        request.kind = JobKind::Probe;
    } else {
        request.kind = JobKind::Wipe;
        question = [&] {
            return FixedDiskWarning(choice.letter) + "Wipe " + DescribeMedium(choice.letter) +
                   "? Everything on it will be lost.";
        };
    }
    if (question && !Confirmed(question, yes)) {
        std::fprintf(stderr, "Nothing was done.\n");
        return ExitRefused;
    }
    if (identity.empty() || !IsSameDisk(choice.letter, identity)) {
        std::fprintf(stderr,
                     "tessaroll-cli: %c: now names another disk than the one asked about; "
                     "nothing was written\n",
                     choice.letter);
        return ExitRefused;
    }
    // The probe leaves the file systems it took off unmounted, as a write does; unlike a write
    // it was not asked to change the medium, so it says so.
    const bool wasMounted = request.kind == JobKind::Probe && IsMediumMounted(choice.letter);
    const int code = RunJob(request);
    if (wasMounted && !IsMediumMounted(choice.letter))
        std::fprintf(stderr, "The medium was unmounted for the probe and is not mounted again\n");
    return code;
}
