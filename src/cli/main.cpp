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
#ifndef _WIN32
#include "cli/Worker.h"
#endif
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
    // Standard input that is no terminal counts as consent, just as --yes does, so a script goes
    // ahead without -y. Both tests come before question() is called, so a run that need not ask
    // never pays for building the text.
    if (yes || !InputIsInteractive())
        return true;
    // The question goes to standard error because standard output may carry the JSON lines of
    // --progress=json.
    std::fprintf(stderr, "%s [y/N] ", question().c_str());
    std::fflush(stderr);
    std::string answer;
    // End of input, such as Ctrl-D at the prompt, counts as no.
    if (!std::getline(std::cin, answer))
        return false;
    // Only these four spellings agree. The answer is compared as typed, without trimming or
    // folding case, so "Yes" or "y " with a trailing space declines, as an empty line does.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

// "E:\ (STICK)  /dev/sdb  64.00 MB", or for several media one such line each, indented.
std::string MediaNamed(const std::vector<ChosenMedium>& media) {
    // A single medium is named inside the caller's sentence. In a list, each entry brings its own
    // leading newline and the last has none after it, which is why the questions in main begin
    // their next part with "\n" when there are several media.
    if (media.size() == 1)
        return DescribeMedium(media[0].letter);
    std::string text;
    for (const ChosenMedium& m : media)
        text += "\n  " + DescribeMedium(m.letter);
    return text;
}

// The warnings for USB hard disks among the media, each before the question.
std::string Warnings(const std::vector<ChosenMedium>& media) {
    std::string text;
    for (const ChosenMedium& m : media)
        text += FixedDiskWarning(m.letter);
    return text;
}

// Whether every medium still is the disk it was when it was named.
bool StillTheNamedDisks(const std::vector<ChosenMedium>& media) {
    // The first mismatch stops the whole job, even if the other media are unchanged, so a set of
    // media is never written in part because one was swapped.
    for (const ChosenMedium& m : media) {
        // A medium without an identity is treated as changed, since nothing could prove it is
        // still the same disk. The letter alone does not prove it: it can pass to another disk
        // while the question waits for an answer.
        if (m.identity.empty() || !IsSameDisk(m.letter, m.identity)) {
            std::fprintf(stderr,
                         "tessaroll-cli: %c: now names another disk than the one asked about; "
                         "nothing was written\n",
                         m.letter);
            return false;
        }
    }
    return true;
}

}  // namespace

// Runs in stages, from what costs nothing to what touches a disk: parse, check for raw access,
// check the image path, resolve the media, read the block map, ask, compare identities, run. Each
// stage before RunJob that fails returns ExitRefused, which scripts may read as "nothing was
// written", so a new check belongs before RunJob. The options are bound by reference to locals of
// this function, which therefore have to be declared before the subcommands that use them and
// outlive the parse.
int main(int argc, char** argv) {
#ifndef _WIN32
    // The window's own worker, started through pkexec: not for people, so not in --help.
    if (argc >= 2 && std::string(argv[1]) == "worker")
        return RunWorker(argc - 2, argv + 2);
#endif
    CLI::App app{
        "Tessaroll: writes image files onto removable media, backs media up into image "
        "files, wipes media and copies one medium onto others, sector by sector.",
        "tessaroll-cli"};
    // Exactly one subcommand has to be given. That is what lets the subcommands share the
    // variables below: only one of them fills them in a run.
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 done (and checked); 1 failed after something was written to the medium or "
        "the back-up file (the medium is said to be partly overwritten), or, for probe, a medium "
        "that holds less than it claims; 2 refused or failed before anything was written (usage "
        "error, no raw access, not a usable medium, in use, swapped, write-protected, an image "
        "that cannot be written, the question not answered with yes); 130, 143, 129 cancelled by "
        "Ctrl-C, SIGTERM, SIGHUP. With several media: 0 only when every medium ended well, 1 "
        "when any was written and failed.");
    app.set_version_flag("--version", "tessaroll-cli 3.0.1");
    // `image` is the file read by write but the file created by backup. `mediaArgs` holds the
    // media a job works on (for clone, the targets), while `sourceArg` holds the one medium that
    // backup or clone reads.
    std::string image;
    std::vector<std::string> mediaArgs;
    std::string sourceArg;
    bool yes = false;
    bool noVerify = false;
    std::string progress;
    const std::string noVerifyHelp =
        "do not read the target back afterwards to check that it holds what was written";
    const std::string mediumHelp =
        "the medium: a drive letter (E, E: or E:\\) or a device node (/dev/sdb), as 'list' shows "
        "it";
    const std::string mediaHelp =
        "the media, one or more: each a drive letter (E, E: or E:\\) or a device node "
        "(/dev/sdb), as 'list' shows them";
    const std::string progressHelp =
        "json: progress as one JSON object per line on standard output (medium, phase, done, "
        "total, bytesPerSecond), and each medium's end as one more (medium, result, text, state)";
    // Without the option `progress` stays empty, which later selects the plain display. The check
    // makes any value other than "json" a usage error.
    auto addProgress = [&](CLI::App* command) {
        command->add_option("--progress", progress, progressHelp)
            ->check(CLI::IsMember({"json"}))
            ->type_name("json");
    };

    bool json = false;
    app.add_subcommand("list",
                       "List the removable media that can be used, one per line: "
                       "name, size and device node, tab-separated")
        ->add_flag("--json", json,
                   "print a JSON array instead, one object per medium: letter, label, size, "
                   "sizeText, device, vendor, model, serial, transport, readOnly");
    auto* write = app.add_subcommand(
        "write",
        "Write IMAGE onto MEDIUM, from its first sector on; with several media, the image is "
        "read once and written to each, and each is checked on its own");
    // Positionals are filled in the order they are added. IMAGE takes the first word and the
    // MEDIUM vector takes those that follow, so swapping these two calls would change what the
    // command line means.
    write
        ->add_option("IMAGE", image,
                     "the image file: raw or compressed with xz, gzip, zstd, bzip2 or zip. An "
                     "image's name (.img, .iso, .raw, .bin) keeps it raw whatever its first bytes "
                     "are; a compression suffix (.xz, .gz, .zst, .bz2, .zip) must match the "
                     "file's first bytes, else it is refused before the medium is touched; other "
                     "names are told by their first bytes")
        ->required();
    write->add_option("MEDIUM", mediaArgs, mediaHelp)->required();
    write->add_flag("-y,--yes", yes, "do not ask before overwriting the media");
    write->add_flag("--no-verify", noVerify, noVerifyHelp);
    std::string bmap;
    bool noBmap = false;
    auto* bmapOption = write->add_option(
        "--bmap", bmap,
        "write only the blocks that the bmaptool block map FILE lists, checking each range's "
        "checksum; by default a map beside the image (IMAGE.bmap, or os.img.bmap for "
        "os.img.xz) is used");
    bmapOption->type_name("FILE");
    // Giving both --bmap and --no-bmap is a usage error, so the code after the parse never has to
    // choose between them.
    write
        ->add_flag("--no-bmap", noBmap,
                   "write the whole image even when a block map lies beside it")
        ->excludes(bmapOption);
    bool noProbe = false;
    write->add_flag("--no-probe", noProbe,
                    "do not probe first whether each medium holds the capacity it claims");
    addProgress(write);
    auto* backup = app.add_subcommand("backup", "Copy the whole MEDIUM into the image file IMAGE");
    backup->add_option("MEDIUM", sourceArg, mediumHelp)->required();
    backup
        ->add_option("IMAGE", image,
                     "the image file to create (an existing one is replaced once the back-up "
                     "is complete and checked); a name ending in .zst, .xz or .gz is written "
                     "compressed in that format, any other raw and sparse")
        ->required();
    backup->add_flag("--no-verify", noVerify, noVerifyHelp);
    addProgress(backup);
    std::string fileSystem;
    std::string label;
    const std::string fsHelp =
        "the file system: fat32 or exfat; by default the one SD cards of the medium's size ship "
        "with (FAT16 or FAT32 up to 32 GiB, exFAT above). FAT32 holds at most 2 TiB";
    const std::string labelHelp =
        "the volume label (default: none), at most 11 characters and none of \" * / : < > ? "
        "\\ |; FAT stores it in capitals and takes none of + , . ; = [ ] either";
    // Shared by wipe and format. Without --fs the string stays empty, and the choice by the
    // medium's size is left to the job. Only --fs is checked while parsing; the label is handed on
    // as typed.
    auto addLayout = [&](CLI::App* command) {
        command->add_option("--fs", fileSystem, fsHelp)
            ->check(CLI::IsMember({"fat32", "exfat"}))
            ->type_name("fat32|exfat");
        command->add_option("--label", label, labelHelp)->type_name("NAME");
    };
    auto* wipe = app.add_subcommand(
        "wipe",
        "Overwrite every sector of MEDIUM and check it; then lay out a new partition table with "
        "one partition and an empty file system, and read them back, so that the medium is "
        "ready to use (--no-format: only the overwritten sectors, no table, no file system)");
    wipe->add_option("MEDIUM", mediaArgs, mediaHelp)->required();
    wipe->add_flag("-y,--yes", yes, "do not ask before wiping the media");
    wipe->add_flag("--no-verify", noVerify, noVerifyHelp);
    bool noFormat = false;
    auto* noFormatFlag = wipe->add_flag(
        "--no-format", noFormat,
        "leave only the wipe's pattern: no partition table and no file system, so that systems "
        "see the medium as empty and unformatted");
    addLayout(wipe);
    // get_option throws for a name the subcommand does not have, so addLayout(wipe) has to run
    // before these two lines. A file system or a label makes no sense when no file system is laid
    // out, hence the usage error.
    wipe->get_option("--fs")->excludes(noFormatFlag);
    wipe->get_option("--label")->excludes(noFormatFlag);
    addProgress(wipe);
    auto* format = app.add_subcommand(
        "format",
        "Set MEDIUM up for use in seconds: clear the signatures of what it held (its old "
        "partition tables and file systems), lay out a new partition table with one partition "
        "and an empty file system, and read them back. The old data between them is not "
        "overwritten: 'wipe' does that");
    format->add_option("MEDIUM", mediaArgs, mediaHelp)->required();
    format->add_flag("-y,--yes", yes, "do not ask before setting the media up");
    addLayout(format);
    addProgress(format);
    auto* probe = app.add_subcommand(
        "probe",
        "Find out whether MEDIUM holds the capacity it claims (counterfeit cards do not): print "
        "the claimed and the real capacity; exit code 1 for a counterfeit medium. The probe "
        "unmounts the medium and writes test blocks onto it, each place saved first; the old "
        "contents are put back at the end, also when it fails or is cancelled (only a medium "
        "that stops answering keeps some, and the probe says how many)");
    probe->add_option("MEDIUM", mediaArgs, mediaHelp)->required();
    addProgress(probe);
    auto* clone = app.add_subcommand(
        "clone",
        "Copy the whole medium SOURCE onto each TARGET, reading it once; each target is checked "
        "against what was read. SOURCE is only read. A target smaller than SOURCE is refused, "
        "unless what does not fit lies beyond SOURCE's last partition: it is then left out");
    // SOURCE has to be added before TARGET: the first word is the medium that is read, and all
    // that follow are overwritten.
    clone->add_option("SOURCE", sourceArg, mediumHelp)->required();
    clone->add_option("TARGET", mediaArgs, mediaHelp)->required();
    clone->add_flag("-y,--yes", yes, "do not ask before overwriting the targets");
    clone->add_flag("--no-verify", noVerify, noVerifyHelp);
    addProgress(clone);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help, the version or the error and returns the library's code. Help
        // and version arrive here as exceptions too, with code 0. Any other code, for instance 106
        // for a missing required argument, is turned into ExitRefused to keep to the codes the
        // footer documents.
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

    // This returns before the job kinds are told apart below, so list needs no JobKind.
    if (app.got_subcommand("list"))
        return json ? PrintMediaListJson() : PrintMediaList();

    // What the job may touch is settled before any disk is even looked at.
    if (app.got_subcommand(write) || app.got_subcommand(backup)) {
        // IMAGE has to be readable as a source for write and usable as a target for backup, so
        // each job has its own check. An empty string means there is no problem.
        std::string problem =
            app.got_subcommand(write) ? ImageSourceProblem(image) : ImageTargetProblem(image);
        if (!problem.empty()) {
            std::fprintf(stderr, "tessaroll-cli: %s\n", problem.c_str());
            return ExitRefused;
        }
    }
    JobRequest request;
    // Clone is what remains when no other subcommand matches. A new subcommand needs its own
    // branch above it, or it would run as a clone.
    request.kind = app.got_subcommand(write)    ? JobKind::Write
                   : app.got_subcommand(backup) ? JobKind::Backup
                   : app.got_subcommand(wipe)   ? JobKind::Wipe
                   : app.got_subcommand(probe)  ? JobKind::Probe
                   : app.got_subcommand(format) ? JobKind::Format
                                                : JobKind::Clone;
    // The media: each named once, usable, and (where the job writes) not write-protected. A
    // back-up and a clone's source are only read.
    const bool onlyReads = request.kind == JobKind::Backup;
    // The second argument asks for media that can be written. Probe passes true as well, because
    // it writes test blocks even though it puts the old contents back.
    MediaChoice chosen =
        ResolveMedia(onlyReads ? std::vector<std::string>{sourceArg} : mediaArgs, !onlyReads);
    if (!chosen.error.empty()) {
        std::fprintf(stderr, "tessaroll-cli: %s\n", chosen.error.c_str());
        return ExitRefused;
    }
    if (request.kind == JobKind::Clone) {
        // The source is resolved on its own with false, so a write-protected card can still be
        // cloned.
        MediaChoice source = ResolveMedia({sourceArg}, false);
        if (!source.error.empty()) {
            std::fprintf(stderr, "tessaroll-cli: %s\n", source.error.c_str());
            return ExitRefused;
        }
        request.source = source.media[0];
        // The resolved letters are compared, not the words typed, so a source given as a device
        // node and a target given as a drive letter are still recognised as the same medium.
        for (const ChosenMedium& m : chosen.media) {
            if (m.letter == request.source.letter) {
                std::fprintf(stderr,
                             "tessaroll-cli: %c: is the source; it cannot be a target too\n",
                             m.letter);
                return ExitRefused;
            }
        }
    }
    // Writing a medium that holds the image would destroy the image while it is read.
    if (request.kind == JobKind::Write) {
        for (const ChosenMedium& m : chosen.media) {
            if (DiskHoldsFile(m.letter, image)) {
                std::fprintf(stderr,
                             "tessaroll-cli: %s lies on %c:, a medium it would be written onto\n",
                             EscapeFileName(image).c_str(), m.letter);
                return ExitRefused;
            }
        }
    }
    // The map is named first, so the user knows what will and will not be written.
    if (request.kind == JobKind::Write && !noBmap) {
        // A map named with --bmap has to be a regular file, else the job is refused. When none is
        // named, one is looked for beside the image; finding none is no error, `bmap` stays empty
        // and the whole image is written.
        if (bmap.empty()) {
            bmap = blockmap::FindBlockMapBeside(image);
        } else if (PathKind kind = GetPathKind(bmap); kind != PathKind::Regular) {
            std::fprintf(stderr, "tessaroll-cli: the block map %s%s\n",
                         EscapeFileName(bmap).c_str(),
                         kind == PathKind::NameTooLong ? ": the name is too long" : " is no file");
            return ExitRefused;
        }
        if (!bmap.empty()) {
            // A map that cannot be read stops the job, also when it was found beside the image and
            // not asked for. Falling back to the whole image would silently change what gets
            // written; --no-bmap is the way to ask for that.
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
    request.media = chosen.media;
    request.imagePath = image;
    request.verify = !noVerify;
    request.probe = !noProbe;
    // Empty tells the job to write without a map. By now `bmap` holds either the user's choice or
    // the map found beside the image.
    request.blockMap = noBmap ? std::string() : bmap;
    request.jsonProgress = progress == "json";
    request.format = !noFormat;
    request.fileSystem = fileSystem;
    request.label = label;
    const bool several = request.media.size() > 1;
    // Stays empty for backup and probe, which start without a question. The lambdas capture
    // `request` and `several` by reference and are called only below, while both are in scope and
    // `request` is complete.
    std::function<std::string()> question;
    switch (request.kind) {
        case JobKind::Write:
            question = [&] {
                return Warnings(request.media) + "Write " + EscapeFileName(image) + " onto " +
                       MediaNamed(request.media) +
                       (several ? "\n? Everything on these media will be overwritten."
                                : "? Everything on the medium will be overwritten.");
            };
            break;
        case JobKind::Wipe:
            question = [&] {
                return Warnings(request.media) + "Wipe " + MediaNamed(request.media) +
                       (several ? "\n? Everything on them will be lost."
                                : "? Everything on it will be lost.");
            };
            break;
        case JobKind::Format:
            question = [&] {
                return Warnings(request.media) + "Set up " + MediaNamed(request.media) +
                       (several ? "\n with a new partition table and file system? Everything on "
                                  "them will be lost."
                                : " with a new partition table and file system? Everything on "
                                  "it will be lost.");
            };
            break;
        case JobKind::Clone:
            question = [&] {
                return Warnings(request.media) + "Copy " + DescribeMedium(request.source.letter) +
                       " onto " + MediaNamed(request.media) +
                       (several ? "\n? Everything on these media will be overwritten."
                                : "? Everything on the medium will be overwritten.");
            };
            break;
        default:
            break;
    }
    // The test for an empty function comes first, because calling an empty std::function throws.
    if (question && !Confirmed(question, yes)) {
        std::fprintf(stderr, "Nothing was done.\n");
        return ExitRefused;
    }
    // A copy, so that the clone's source can be checked along with the targets without ever
    // joining request.media, the list that gets overwritten.
    std::vector<ChosenMedium> named = request.media;
    if (request.kind == JobKind::Clone)
        named.push_back(request.source);
    // Has to come after the question, since a medium can be swapped while the prompt waits. It
    // runs for every job, including those that ask nothing.
    if (!StillTheNamedDisks(named))
        return ExitRefused;
    // The probe leaves the file systems it took off unmounted, as a write does; unlike a write
    // it was not asked to change the medium, so it says so.
    std::vector<char> wasMounted;
    // Noted before the job runs, because afterwards a medium the probe unmounted looks the same as
    // one that was never mounted.
    if (request.kind == JobKind::Probe) {
        for (const ChosenMedium& m : request.media) {
            if (IsMediumMounted(m.letter))
                wasMounted.push_back(m.letter);
        }
    }
    const int code = RunJob(request);
    for (char letter : wasMounted) {
        // Mounted again by now, for instance by the desktop, so there is nothing to tell.
        if (IsMediumMounted(letter))
            continue;
        // The letter is given only when there are several media to tell apart.
        if (several)
            std::fprintf(stderr, "%c: was unmounted for the probe and is not mounted again\n",
                         letter);
        else
            std::fprintf(stderr,
                         "The medium was unmounted for the probe and is not mounted again\n");
    }
    // The job's own code is passed on unchanged; the notes about unmounted media do not affect it.
    return code;
}
