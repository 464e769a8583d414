// Which paths may be images, and what the refusals say: the name as the user gave it, its control
// characters escaped, and a name that is too long called so.
#include <gtest/gtest.h>

#include "device/ImageFiles.h"
#include "sim/sim_fixture.h"

class ImageFilesTest : public SimTest {};

TEST_F(ImageFilesTest, RefusalsNameThePathAndWhatIsWrongWithIt) {
    const std::string tooLong = std::string(256, 'a') + ".img";
    sim::SetPathKind(tooLong, PathKind::NameTooLong);
    sim::SetPathKind("sdc", PathKind::BlockDevice);
    sim::SetPathKind("odd\n\x1b[2Jname.img", PathKind::Unknown);
    sim::SetPathKind("dir/new.img", PathKind::Missing);
    sim::SetPathKind("dir", PathKind::Missing);
    sim::SetPathKind("two\nlines", PathKind::Missing);
    sim::SetPathKind("two\nlines/b.img", PathKind::Missing);
    struct Case {
        std::string path;
        std::string source;  // ImageSourceProblem
        std::string target;  // ImageTargetProblem
    } cases[] = {
        {tooLong, tooLong + ": the name is too long", tooLong + ": the name is too long"},
        {"sdc", "sdc is a disk (block device), not an image file",
         "sdc is a disk (block device), not an image file"},
        {"odd\n\x1b[2Jname.img", "odd\\n\\x1b[2Jname.img cannot be examined",
         "odd\\n\\x1b[2Jname.img cannot be examined"},
        {"dir/new.img", "dir/new.img does not exist", "the folder dir does not exist"},
        {"two\nlines/b.img", "two\\nlines/b.img does not exist",
         "the folder two\\nlines does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ImageSourceProblem(c.path), c.source);
        EXPECT_EQ(ImageTargetProblem(c.path), c.target);
    }
}
