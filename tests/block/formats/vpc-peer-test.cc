/*
 * VHD images checked against libvhdi, an independent reader: `vhdiinfo`
 * (libvhdi-utils) must report the disk type and media size of the fixed
 * and dynamic images we create (creator "yova", sized by geometry, and
 * "yov2", sized as asked), python3-libvhdi under /usr/bin/python3 must read
 * back the guest bytes we wrote across 2 MiB block boundaries with
 * unallocated blocks between them, and images that the fixture module
 * writes from the published format must read the same through our driver
 * and through libvhdi.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"

namespace vpc_peer_test {

namespace {

using testing::HasSubstr;

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t BLOCK = 2 * MiB;

/* Copies the guest bytes libvhdi reads from image argv[1] into file argv[2]. */
constexpr char PYVHDI_DUMP[] = R"(
import sys, pyvhdi
f = pyvhdi.file()
f.open(sys.argv[1])
n = f.media_size
with open(sys.argv[2], "wb") as out:
    pos = 0
    while pos < n:
        data = f.read_buffer_at_offset(min(1 << 20, n - pos), pos)
        if not data:
            raise SystemExit("short read at %d" % pos)
        out.write(data)
        pos += len(data)
f.close()
)";

/* The guest bytes the fixture's "writes" put at virtual offset v (vpc.py pattern()). */
std::vector<uint8_t> pattern(int64_t offset, int64_t length, int seed)
{
    std::vector<uint8_t> out(length);
    for (int64_t i = 0; i < length; i++) {
        int64_t v = offset + i;
        out[i] = (uint8_t)((v + seed + v / 512) % 251);
    }
    return out;
}

struct Write {
    int64_t offset, length;
    int seed;
};

/* The disk of size bytes after writes, unwritten bytes zero. */
std::vector<uint8_t> expected_disk(int64_t size, const std::vector<Write> &writes)
{
    std::vector<uint8_t> disk(size, 0);
    for (const Write &w : writes) {
        std::vector<uint8_t> p = pattern(w.offset, w.length, w.seed);
        std::copy(p.begin(), p.end(), disk.begin() + w.offset);
    }
    return disk;
}

/* Writes crossing block boundaries, blocks 2 and 4 of 5 left unallocated. */
const std::vector<Write> WRITES = {
    {BLOCK - 4096, 8192, 1},           /* the end of block 0 and the start of block 1 */
    {BLOCK + 123 * 512, 3 * 512, 2},   /* inside block 1 */
    {3 * BLOCK + 100 * 512, 65536, 3}, /* inside block 3 */
    {4 * BLOCK - 512, 512, 4},         /* the last sector of block 3 */
};

class VpcPeerTest : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("vpc");
        REQUIRE_PEER("vhdiinfo");
        REQUIRE_PYTHON_MODULE("pyvhdi", "python3-libvhdi");
    }

    std::vector<uint8_t> libvhdi_read(const std::string &path)
    {
        std::string out = dir_.path("dump.raw");
        PeerResult r = run_python(PYVHDI_DUMP, {path, out});
        EXPECT_TRUE(r.ok()) << r;
        g_autofree char *bytes = nullptr;
        gsize len = 0;
        EXPECT_TRUE(g_file_get_contents(out.c_str(), &bytes, &len, nullptr));
        return std::vector<uint8_t>(bytes, bytes + len);
    }

    std::vector<uint8_t> our_read(const std::string &path)
    {
        BlockBackend *blk = format_blk_open(("driver=vpc,file.filename=" + path).c_str());
        std::vector<uint8_t> buf(blk_getlength(blk));
        EXPECT_EQ(blk_pread(blk, 0, buf.size(), buf.data(), {}), 0);
        blk_unref(blk);
        return buf;
    }
};

TEST_F(VpcPeerTest, vhdiinfo_reports_the_type_and_size_of_our_images)
{
    struct Case {
        const char *options;
        const char *type;
        int64_t size;
    } cases[] = {
        {"size=8M", "Dynamic", 241 * 4 * 17 * 512},
        {"size=8M,force_size=on", "Dynamic", 8 * MiB},
        {"size=8M,subformat=fixed", "Fixed", 241 * 4 * 17 * 512},
        {"size=8M,subformat=fixed,force_size=on", "Fixed", 8 * MiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        std::string path = dir_.path("i.vhd");
        unlink(path.c_str());
        ASSERT_EQ(format_create("vpc", path.c_str(), c.options, &error_abort), 0);
        BlockBackend *blk = format_blk_open(("driver=vpc,file.filename=" + path).c_str());
        EXPECT_EQ(blk_getlength(blk), c.size);
        blk_unref(blk);

        PeerResult r = run_peer({"vhdiinfo", path});
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_THAT(r.out, HasSubstr(std::string("Disk type\t\t: ") + c.type + "\n"));
        EXPECT_THAT(r.out, HasSubstr("(" + std::to_string(c.size) + " bytes)\n"));
    }
}

TEST_F(VpcPeerTest, libvhdi_reads_what_we_wrote_and_zeroes_where_we_did_not)
{
    for (const char *sub : {"dynamic", "fixed"}) {
        SCOPED_TRACE(sub);
        std::string path = dir_.path(std::string(sub) + ".vhd");
        std::string opts = std::string("size=10M,force_size=on,subformat=") + sub;
        ASSERT_EQ(format_create("vpc", path.c_str(), opts.c_str(), &error_abort), 0);
        BlockBackend *blk = format_blk_open(("driver=vpc,file.filename=" + path).c_str());
        for (const Write &w : WRITES) {
            std::vector<uint8_t> p = pattern(w.offset, w.length, w.seed);
            ASSERT_EQ(blk_pwrite(blk, w.offset, w.length, p.data(), {}), 0);
        }
        blk_unref(blk);

        std::vector<uint8_t> want = expected_disk(10 * MiB, WRITES);
        EXPECT_TRUE(libvhdi_read(path) == want);
        EXPECT_TRUE(our_read(path) == want);
    }
}

TEST_F(VpcPeerTest, fixture_images_read_the_same_through_our_driver_and_libvhdi)
{
    std::string writes = "[";
    for (const Write &w : WRITES) {
        writes += (writes.size() > 1 ? "," : "") + std::string("[") + std::to_string(w.offset) +
                  "," + std::to_string(w.length) + "," + std::to_string(w.seed) + "]";
    }
    writes += "]";
    for (const char *type : {"dynamic", "fixed"}) {
        SCOPED_TRACE(type);
        std::string path = dir_.path(std::string(type) + ".vhd");
        std::string spec = std::string(R"({"type": ")") + type +
                           R"(", "size": 10485760, "creator": "abcd", "writes": )" + writes +
                           "}";
        PeerResult r = run_format_fixture("vpc", {"image", path, spec});
        ASSERT_TRUE(r.ok()) << r;

        std::vector<uint8_t> want = expected_disk(10 * MiB, WRITES);
        EXPECT_TRUE(libvhdi_read(path) == want);
        EXPECT_TRUE(our_read(path) == want);
    }
}

} // namespace

} // namespace vpc_peer_test
