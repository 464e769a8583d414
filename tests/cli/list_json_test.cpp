// `list --json` on the simulated platform: what scripts rely on is that the array holds exactly
// the media `list` shows, with the same figures, and that it parses whatever the labels hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/ListJson.h"
#include "sim/sim_fixture.h"
#include "text/FormatSize.h"

using nlohmann::json;

namespace {

json Parsed() {
    std::string text = MediaListJson();
    EXPECT_TRUE(json::accept(text)) << text;
    return json::parse(text, nullptr, false);
}

}  // namespace

class ListJsonTest : public SimTest {};

TEST_F(ListJsonTest, NoMediaIsAnEmptyArray) {
    sim::Drive fixed;
    fixed.letter = 'C';
    fixed.type = DRIVE_FIXED;
    fixed.transport = "ata";
    sim::AddDrive(fixed);
    EXPECT_EQ(MediaListJson(), "[]\n");
}

TEST_F(ListJsonTest, OneObjectPerListedMediumWithEveryField) {
    sim::Drive stick;
    stick.letter = 'E';
    stick.label = "STICK";
    stick.node = "/dev/sdb";
    stick.diskSize = 3 * 1024 * 1024 + 512;  // not a round figure: size and text must agree
    stick.vendor = "SanDisk";
    stick.model = "Cruzer Blade";
    stick.serial = "4C530001";
    sim::AddDrive(stick);
    sim::Drive card;
    card.letter = 'G';
    card.label = "";
    card.node = "/dev/mmcblk0";
    card.transport = "mmc";
    card.model = "SD16G";
    card.writeProtected = true;
    card.sparse = true;
    card.diskSize = 64ull << 30;  // beyond 32 bits
    sim::AddDrive(card);
    // A USB SSD that calls itself fixed is listed and says so.
    sim::Drive ssd = stick;
    ssd.letter = 'H';
    ssd.type = DRIVE_FIXED;
    ssd.label = "BACKUP";
    ssd.node = "/dev/sdd";
    ssd.vendor = "Samsung";
    ssd.model = "PSSD T7";
    ssd.serial = "S6XJNS0W";
    ssd.sparse = true;
    ssd.diskSize = 1'000'204'886'016;
    sim::AddDrive(ssd);
    // Never in the array: a fixed disk that holds the system and a reader without a card.
    sim::Drive system = stick;
    system.letter = 'C';
    system.type = DRIVE_FIXED;
    system.holdsSystem = true;
    system.node = "/dev/sda";
    sim::AddDrive(system);
    sim::Drive empty = stick;
    empty.letter = 'F';
    empty.mediumPresent = false;
    empty.node = "/dev/sdc";
    sim::AddDrive(empty);

    json media = Parsed();
    ASSERT_TRUE(media.is_array());
    ASSERT_EQ(media.size(), 3u) << media.dump(2);
    json expected = json::array({
        {{"letter", "E"},
         {"label", "STICK"},
         {"size", 3 * 1024 * 1024 + 512},
         {"sizeText", FormatSize(3 * 1024 * 1024 + 512)},
         {"device", "/dev/sdb"},
         {"vendor", "SanDisk"},
         {"model", "Cruzer Blade"},
         {"serial", "4C530001"},
         {"transport", "usb"},
         {"readOnly", false},
         {"fixed", false}},
        {{"letter", "G"},
         {"label", ""},
         {"size", 64ull << 30},
         {"sizeText", FormatSize(std::int64_t{64} << 30)},
         {"device", "/dev/mmcblk0"},
         {"vendor", ""},
         {"model", "SD16G"},
         {"serial", ""},
         {"transport", "mmc"},
         {"readOnly", true},
         {"fixed", false}},
        {{"letter", "H"},
         {"label", "BACKUP"},
         {"size", 1'000'204'886'016},
         {"sizeText", FormatSize(1'000'204'886'016)},
         {"device", "/dev/sdd"},
         {"vendor", "Samsung"},
         {"model", "PSSD T7"},
         {"serial", "S6XJNS0W"},
         {"transport", "usb"},
         {"readOnly", false},
         {"fixed", true}},
    });
    EXPECT_EQ(media, expected) << media.dump(2);
    // Integers, not texts or floats: a script compares them with sizes it computes.
    EXPECT_TRUE(media[1]["size"].is_number_unsigned());
    EXPECT_TRUE(media[1]["readOnly"].is_boolean());
}

TEST_F(ListJsonTest, LabelsThatNeedEscapingOrAreNotUtf8StillParse) {
    struct Case {
        std::string label;
        std::string parsed;
    } cases[] = {
        {"say \"hi\"", "say \"hi\""},
        {"C:\\back", "C:\\back"},
        {"tab\there\nline", "tab\there\nline"},
        {"Grüße", "Grüße"},
        {"bad\xff\xfe", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},  // each stray byte becomes U+FFFD
        {"cut\xc3", "cut\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim::Reset();
        sim::Drive stick;
        stick.label = c.label;
        stick.model = c.label;  // sysfs texts are bytes too
        sim::AddDrive(stick);
        json media = Parsed();
        ASSERT_EQ(media.size(), 1u);
        EXPECT_EQ(media[0]["label"], c.parsed);
        EXPECT_EQ(media[0]["model"], c.parsed);
    }
}

TEST_F(ListJsonTest, NoControlCharacterReachesTheDocumentRaw) {
    // A label holding every control character: each is escaped (\t, \n, \u001b, ...), so the
    // document's lines are its own and no terminal sequence runs when it is shown.
    std::string label;
    for (int c = 1; c < 0x20; ++c)
        label += static_cast<char>(c);
    label += '\x7f';
    sim::Drive stick;
    stick.label = label;
    sim::AddDrive(stick);
    const std::string text = MediaListJson();
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f))
            << "raw control character " << static_cast<int>(byte);
    }
    EXPECT_EQ(Parsed()[0]["label"], label);
}
