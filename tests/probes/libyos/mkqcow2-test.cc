/*
 * mkqcow2, which guest-driver tests use for their disks, through the
 * disk-image tool YTEST_YOVA_IMG names (CTest sets it to the build's
 * standin/yova-img).
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "probes/libyos/libyos.h"
#include "tests/support/temp-dir.h"

namespace mkqcow2_test {

namespace {

TEST(Mkqcow2, makes_a_qcow2_image_of_the_size)
{
    ASSERT_NE(getenv("YTEST_YOVA_IMG"), nullptr) << "CTest sets YTEST_YOVA_IMG";
    TempDir dir;
    std::string img = dir.path("guest disk.qcow2");
    mkqcow2(img.c_str(), 3);

    unsigned char h[32] = {};
    std::ifstream in(img, std::ios::binary);
    ASSERT_TRUE(in.read(reinterpret_cast<char *>(h), sizeof(h)));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h), 4), "QFI\xfb");
    uint64_t size = 0;
    for (int i = 24; i < 32; i++) {
        size = size << 8 | h[i];
    }
    EXPECT_EQ(size, 3u << 20);
}

} // namespace

} // namespace mkqcow2_test
