// The peers themselves: a program is taken for ImageMagick only when it says
// it is one, so that a machine whose `convert` is another program skips the
// ImageMagick tests instead of failing them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "peers.h"
#include "test_util.h"

namespace {

TEST(Peers, ConvertIsImageMagickOnlyWhenItSaysSo) {
    vola::test::TempDir dir;
    const std::string stand_in = dir.file("convert");
    const std::string text = "#!/bin/sh\necho 'convert: a stand-in that only serves the file viewer'\n";
    vola::test::write_file(stand_in, vola::test::Bytes(text.begin(), text.end()));
    ASSERT_EQ(::chmod(stand_in.c_str(), 0755), 0);
    EXPECT_FALSE(vola::interop::is_imagemagick(stand_in));
    EXPECT_FALSE(vola::interop::is_imagemagick(dir.file("missing")));
    const std::string found = vola::interop::find_program("convert");
    if (found.empty()) GTEST_SKIP() << "ImageMagick is not installed (Debian package imagemagick)";
    EXPECT_TRUE(vola::interop::is_imagemagick(found)) << found;
}

}  // namespace
