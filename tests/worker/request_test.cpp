/*
 * Checks the text protocol that carries a job to the worker, from both ends. Sample builds one
 * request per job. RequestLine turns it into a line and ParseRequest reads it back; the same four
 * lines then serve as seeds for random damage. Between these two tests a table of hand-written
 * lines pins down the reason given for each refusal. A refusal is a thrown ProtocolError
 * throughout, and the cancel line has its own pair of functions, held to the same strictness.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "worker/Request.h"

namespace {

using worker::Job;
using worker::ParseRequest;
using worker::ProtocolError;
using worker::Request;
using worker::RequestLine;

// Fills the request according to the job, so that the lines differ in shape: Write carries a name,
// two media, probe and blockMap, while Wipe carries a file system and a label but clears format.
// The identities hold colons and a bar, which must come back untouched.
Request Sample(Job job) {
    Request request;
    request.job = job;
    request.media = {{'E', "usb:0781:5567:4C530001|1:62521344"}};
    // A back-up takes exactly one medium, so a second one here would make ParseRequest refuse the
    // sample.
    if (job != Job::Backup)
        request.media.push_back({'F', "usb:0951:1666:E0D55EA5|2:30277632"});
    if (job == Job::Write || job == Job::Backup)
        request.name = "raspios lite.img.xz";
    request.verify = false;
    request.probe = job == Job::Write;
    request.blockMap = job == Job::Write;
    request.format = job != Job::Wipe;
    if (job == Job::Wipe || job == Job::Format) {
        request.fileSystem = "exfat";
        // The umlauts take the label beyond ASCII, so the round trip also covers such text.
        request.label = "DATEN ÄÖÜ";
    }
    return request;
}

TEST(WorkerRequest, EveryJobSurvivesItsOwnLine) {
    for (Job job : {Job::Write, Job::Backup, Job::Wipe, Job::Format}) {
        SCOPED_TRACE(static_cast<int>(job));
        const Request sent = Sample(job);
        const Request got = ParseRequest(RequestLine(sent));
        EXPECT_EQ(got.job, sent.job);
        // This has to stop the test on a mismatch, because the loop below indexes got.media by the
        // size of sent.media.
        ASSERT_EQ(got.media.size(), sent.media.size());
        for (std::size_t i = 0; i < sent.media.size(); ++i) {
            EXPECT_EQ(got.media[i].letter, sent.media[i].letter);
            EXPECT_EQ(got.media[i].identity, sent.media[i].identity);
        }
        EXPECT_EQ(got.name, sent.name);
        EXPECT_EQ(got.verify, sent.verify);
        // Sample sets these two for Write alone; for the other jobs their value after parsing is
        // not checked.
        if (job == Job::Write) {
            EXPECT_TRUE(got.probe);
            EXPECT_TRUE(got.blockMap);
        }
        if (job == Job::Wipe) {
            EXPECT_FALSE(got.format);
        }
        EXPECT_EQ(got.fileSystem, sent.fileSystem);
        EXPECT_EQ(got.label, sent.label);
    }
}

// Lines a hostile or broken window might send: each is refused with the reason, never guessed at.
TEST(WorkerRequest, WhatIsNotExactlyARequestIsRefused) {
    // Spliced between the brackets of a media list: once for a plain request, twice for the
    // duplicate case.
    const std::string medium = R"({"letter":"E","identity":"usb:1"})";
    // The field why is a fragment of the expected message, so a line refused for a different
    // reason still fails its case.
    const struct {
        const char* name;
        std::string line;
        const char* why;
    } cases[] = {
        {"no JSON", "write E", "no JSON"},
        {"no object", "[1,2]", "no JSON object"},
        {"another version", R"({"v":2,"type":"job","job":"wipe","media":[)" + medium + "]}",
         "protocol version"},
        {"the version as text", R"({"v":"1","type":"job","job":"wipe","media":[)" + medium + "]}",
         "protocol version"},
        {"a cancel where a job belongs", R"({"v":1,"type":"cancel"})", "no job"},
        {"an unknown job", R"({"v":1,"type":"job","job":"shell","media":[)" + medium + "]}",
         "none the worker runs"},
        {"a member the job does not take",
         R"({"v":1,"type":"job","job":"wipe","path":"/etc/shadow","media":[)" + medium + "]}",
         "unknown member path"},
        {"a path for the image",
         R"({"v":1,"type":"job","job":"write","name":"../../etc/shadow","media":[)" + medium + "]}",
         "a path"},
        {"dot-dot as the name",
         R"({"v":1,"type":"job","job":"backup","name":"..","media":[)" + medium + "]}",
         "no file name"},
        {"a write without its file",
         R"({"v":1,"type":"job","job":"write","media":[)" + medium + "]}", "names no file"},
        {"no media", R"({"v":1,"type":"job","job":"wipe"})", "names no medium"},
        {"an empty list of media", R"({"v":1,"type":"job","job":"wipe","media":[]})",
         "names no medium"},
        {"the system's own letter",
         R"({"v":1,"type":"job","job":"wipe","media":[{"letter":"C","identity":"x"}]})",
         "no drive letter"},
        {"a letter of two characters",
         R"({"v":1,"type":"job","job":"wipe","media":[{"letter":"EF","identity":"x"}]})",
         "longer than"},
        {"an empty identity",
         R"({"v":1,"type":"job","job":"wipe","media":[{"letter":"E","identity":""}]})",
         "identity is empty"},
        {"a medium named twice",
         R"({"v":1,"type":"job","job":"wipe","media":[)" + medium + "," + medium + "]}",
         "named twice"},
        {"a back-up of two media",
         R"({"v":1,"type":"job","job":"backup","name":"a.img","media":[)" + medium +
             R"(,{"letter":"F","identity":"usb:2"}]})",
         "exactly one medium"},
        {"a control character in the label",
         R"({"v":1,"type":"job","job":"format","label":"a\u001b[2Jb","media":[)" + medium + "]}",
         "control characters"},
        {"a file system of its own",
         R"({"v":1,"type":"job","job":"format","fileSystem":"ext4","media":[)" + medium + "]}",
         "neither fat32 nor exfat"},
        {"verify as text",
         R"({"v":1,"type":"job","job":"wipe","verify":"no","media":[)" + medium + "]}",
         "no true or false"},
        {"nesting deeper than a request", R"({"v":1,"type":"job","job":"wipe","media":[[[[[]]]]]})",
         "nests deeper"},
        {"a line longer than any request", std::string(worker::kMaxLineBytes + 1, ' '),
         "longer than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Caught by hand rather than with EXPECT_THROW, since the text of the exception is
        // compared too.
        try {
            ParseRequest(c.line);
            // Cut to 200 characters, as the longest case runs past kMaxLineBytes.
            ADD_FAILURE() << "taken: " << c.line.substr(0, 200);
        } catch (const ProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

// Random damage to good lines: the parser either takes the line, and then only within the
// protocol's bounds, or refuses it with ProtocolError; nothing else escapes it (ASan watches the
// rest in the sanitizer build).
TEST(WorkerRequest, DamagedLinesAreRefusedOrTakenWithinBounds) {
    std::vector<std::string> seeds;
    for (Job job : {Job::Write, Job::Backup, Job::Wipe, Job::Format})
        seeds.push_back(RequestLine(Sample(job)));
    // JSON punctuation, characters of numbers, letters of true, false and null, then a control
    // character, DEL and two bytes that are not valid UTF-8 by themselves.
    const std::string alphabet = "{}[]\":,\\ 0123456789eE.-+tfnul/\x01\x7f\xff\xc3";
    // The fixed seed gives the same sequence on each run, so a failing line comes up again.
    std::mt19937 random(20261218);
    int taken = 0;
    for (int round = 0; round < 20000; ++round) {
        // The rounds take the four seeds in turn, so each is damaged 5000 times; round 5, for
        // example, starts from the Backup line.
        std::string line = seeds[round % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        // An empty line would make the modulo below divide by zero.
        for (int e = 0; e < edits && !line.empty(); ++e) {
            const std::size_t at = random() % line.size();
            switch (random() % 4) {
                case 0:
                    line[at] = alphabet[random() % alphabet.size()];
                    break;
                case 1:
                    // Removes one to eight characters; erase stops at the end of the line if fewer
                    // remain.
                    line.erase(at, 1 + random() % 8);
                    break;
                case 2:
                    line.insert(at, 1, alphabet[random() % alphabet.size()]);
                    break;
                default:
                    // Doubles up to 15 characters in place: abcd with at 1 and length 2 becomes
                    // abcbcd. This can repeat members or brackets, and length 0 changes nothing.
                    line.insert(at, line.substr(at, random() % 16));
                    break;
            }
        }
        try {
            const Request r = ParseRequest(line);
            ++taken;
            ASSERT_FALSE(r.media.empty()) << line;
            ASSERT_LE(r.media.size(), worker::kMaxMedia) << line;
            for (const ChosenMedium& m : r.media) {
                // The same bound by which the table above has the letter C refused.
                ASSERT_TRUE(m.letter >= 'D' && m.letter <= 'Z') << line;
                ASSERT_FALSE(m.identity.empty()) << line;
            }
            ASSERT_EQ(r.name.find('/'), std::string::npos) << line;
            ASSERT_TRUE(r.fileSystem.empty() || r.fileSystem == "fat32" || r.fileSystem == "exfat");
        } catch (const ProtocolError&) {
        }
    }
    // Some damage leaves a valid request (a changed letter, a renamed image): the test must have
    // reached the parser's far side too, not only its first refusals.
    EXPECT_GT(taken, 0);
}

// ParseCancel must accept what CancelLine writes, and refuse a cancel with an extra member, a
// complete job request and text that is no JSON.
TEST(WorkerRequest, TheCancelLineIsTheOnlyLineDuringAJob) {
    EXPECT_NO_THROW(worker::ParseCancel(worker::CancelLine()));
    for (const std::string& line : {std::string(R"({"v":1,"type":"cancel","now":true})"),
                                    RequestLine(Sample(Job::Wipe)), std::string("cancel")}) {
        SCOPED_TRACE(line);
        EXPECT_THROW(worker::ParseCancel(line), ProtocolError);
    }
}

}  // namespace
