/*
 * The "vhdx" format driver: probing; images created from the option list
 * and from a creation record (block sizes, rounding, refusals before any
 * I/O, the layout, creator, headers and metadata entries read by the
 * Python fixture module); data written through the driver and read back
 * by python3-libvhdi and vhdiinfo (dynamic and fixed images, zero blocks
 * on and off); block allocation as the file child's request log shows it
 * (zeroes from the resize or zero padding, failures that leave the BAT
 * entry as it was, a second write held off the block until the first
 * one's BAT entry is logged); log replay at open end to end; the BAT check
 * at open and in bdrv_check; blocks in states the driver refuses; and the
 * node's facts.
 */
#include "block/formats/vhdx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/formats/vhdx-internal.h"
#include "block/formats/vhdx-messages.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"
#include "util/iov.h"
#include "yobject/ybool.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"
#include "yapi/yapi-visit-block-core.h"

namespace vhdx_test {

using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// These are 64-bit so that products such as 64 * TiB do not overflow. The tests cast them to
// int64_t where they meet signed file sizes and offsets, which keeps the comparison macros on one
// signedness.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;
constexpr uint64_t TiB = 1024 * GiB;

// Steps a linear congruential generator modulo 2^32 and keeps bits 16 to 23 of each state, since
// the low bits of such a generator repeat after few steps. Equal seeds give equal bytes. With seed
// 5 the first state is 1222621274, whose byte at bit 16 is 0xDF.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        v[i] = (uint8_t)(seed >> 16);
    }
    return v;
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    // A failed stat gives -1, which equals no expected size, so a missing image shows up as a
    // failed comparison.
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
    g_autofree char *bytes = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &bytes, &len, nullptr)) {
        // An unreadable file gives an empty vector. Callers that index into the bytes need to
        // check the length first.
        return {};
    }
    return std::vector<uint8_t>(bytes, bytes + len);
}

// Does no bounds check: off + 8 must lie within b.
uint64_t le64_at(const std::vector<uint8_t> &b, uint64_t off)
{
    return vhdx_ld_le64(b.data() + off);
}

BlockdevRef *node_ref(const char *name)
{
    BlockdevRef *ref = g_new0(BlockdevRef, 1);
    // The type tag selects the reference member of the union, so the record names a node that
    // already exists instead of describing a new one. The caller owns the result and frees it with
    // yapi_free_BlockdevRef.
    ref->type = YTYPE_YSTRING;
    ref->u.reference = g_strdup(name);
    return ref;
}

/* A parsed JSON text and its values by path ("a/0/b": key a, list item 0, key b). */
class Json {
public:
    explicit Json(const std::string &text) : root_(test_json(text.c_str())) {}

    int64_t i(const std::string &path) const
    {
        const YNum *n = yobject_to<YNum>(at(path));
        // INT64_MIN stands for a value that is not a number. It differs from the sizes, counts and
        // flags the tests expect, so a wrong path fails the comparison.
        return n ? ynum_get_int(n) : INT64_MIN;
    }
    // Gives false both for a false value and for one that is not a boolean, so it suits checks
    // that expect true.
    bool b(const std::string &path) const
    {
        const YBool *v = yobject_to<YBool>(at(path));
        return v && ybool_get_bool(v);
    }
    std::string s(const std::string &path) const
    {
        const YString *v = yobject_to<YString>(at(path));
        return v ? ystring_get_str(v) : "<none>";
    }

private:
    // Walks from the root one path part at a time, and the type of the current object decides how
    // the part is read. For "headers/1/seq" it looks up the key headers, steps one entry into the
    // list, then looks up seq. The result is borrowed from root_.
    const YObject *at(const std::string &path) const
    {
        const YObject *o = root_.get();
        for (const std::string &part : split(path)) {
            if (const YDict *d = yobject_to<YDict>(o)) {
                o = ydict_get(d, part.c_str());
            } else if (const YList *l = yobject_to<YList>(o)) {
                const YListEntry *e = ylist_first(l);
                // List entries are linked, so the index is counted down while stepping. An index
                // past the end leaves e null and the value null.
                for (int n = atoi(part.c_str()); e && n > 0; n--) {
                    e = ylist_next(e);
                }
                o = e ? ylist_entry_obj(e) : nullptr;
            } else {
                // Path parts are left over but the object is neither a dict nor a list, so nothing
                // can be found below it.
                return nullptr;
            }
        }
        return o;
    }
    static std::vector<std::string> split(const std::string &path)
    {
        std::vector<std::string> parts;
        size_t start = 0;
        // The loop condition finds the next slash and the increment moves past it. For "a/0/b" the
        // loop pushes "a" and "0", and the push after it adds "b"; a path without a slash comes
        // back whole as one part.
        for (size_t slash; (slash = path.find('/', start)) != std::string::npos;
             start = slash + 1) {
            parts.push_back(path.substr(start, slash - start));
        }
        parts.push_back(path.substr(start));
        return parts;
    }

    // Keeps the whole parsed tree alive for the pointers that at() hands out.
    YRef<YObject> root_;
};

/* Reads an image through python3-libvhdi: its facts, and whether its media equals expected. */
constexpr char LIBVHDI_READ[] = R"(
import json, sys, pyvhdi
f = pyvhdi.file()
f.open(sys.argv[1])
want = open(sys.argv[2], 'rb').read()
got = f.read_buffer_at_offset(f.media_size, 0)
diff = next((i for i in range(len(want)) if i >= len(got) or got[i] != want[i]), -1)
print(json.dumps({"disk_type": f.disk_type, "media_size": f.media_size,
                  "bytes_per_sector": f.bytes_per_sector,
                  "format_version": str(f.format_version),
                  "same_length": len(got) == len(want), "first_difference": diff}))
)";

class VhdxDriverTest : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        img_ = dir_.path("a.vhdx");
    }

    // May be called several times in one test, each time making the image again at img_. The
    // assertion returns from this helper and not from the test that called it.
    void create(const std::string &options)
    {
        ASSERT_EQ(format_create("vhdx", img_.c_str(), options.c_str(), &error_abort), 0);
    }

    // The caller must drop the returned backend with blk_unref. Tests that expect the open to fail
    // pass their own errp and compare the result with nullptr.
    BlockBackend *open_img(int flags = BDRV_O_RDWR, Error **errp = &error_abort)
    {
        return format_blk_open(("driver=vhdx,file.driver=file,file.filename=" + img_).c_str(),
                               flags, errp);
    }

    uint32_t cluster_size()
    {
        // The driver reports the image's block size as cluster_size, so a short session with no
        // write flag is enough to learn what creation chose.
        BlockBackend *blk = open_img(0);
        BlockDriverInfo bdi = {};
        EXPECT_EQ(bdrv_get_info(blk_bs(blk), &bdi), 0);
        blk_unref(blk);
        return (uint32_t)bdi.cluster_size;
    }

    /* The data write GUID of the current header (the valid one with the larger number). */
    std::string data_write_guid()
    {
        // Reads the image file and not the open node, so it can be called in the middle of a
        // session and shows what has already reached the file.
        Json p = parse();
        // Right after creation the second copy has the larger number, so index 1 is taken; equal
        // numbers would give index 0.
        int cur = p.i("headers/1/seq") > p.i("headers/0/seq") ? 1 : 0;
        return p.s("headers/" + std::to_string(cur) + "/data_write_guid");
    }

    /* The fixture module's reading of the image: headers, region table, metadata. */
    Json parse()
    {
        // A separate process decodes the image, so these checks do not depend on the driver's own
        // parsing.
        PeerResult r = run_format_fixture("vhdx", {"parse", img_});
        EXPECT_TRUE(r.ok()) << r;
        return Json(r.out);
    }

    // Path of the image that the helpers create, open and parse; set anew for each test.
    std::string img_;
};

/* ---- Probe ---- */

TEST(VhdxProbe, eight_bytes_of_signature_score_100_and_fewer_score_0)
{
    const uint8_t buf[] = "vhdxfile-and-more";
    // The 17-byte case has text after the signature, which must not matter. The 7-byte case is a
    // correct prefix that is too short, and the last case differs in its eighth byte alone.
    struct {
        const uint8_t *buf;
        int len;
        int score;
    } cases[] = {
        {buf, 8, 100},
        {buf, 17, 100},
        {buf, 7, 0},
        {(const uint8_t *)"vhdxfilx", 8, 0},
    };
    for (const auto &c : cases) {
        // The file name ends in .vhdx in each case, so the zero scores also show that the
        // extension earns nothing.
        EXPECT_EQ(bdrv_vhdx.bdrv_probe(c.buf, c.len, "x.vhdx"), c.score) << c.len;
    }
}

/* ---- Creation ---- */

TEST_F(VhdxDriverTest, block_size_follows_the_disk_size)
{
    // The limits are inclusive: exactly 1 GiB still gets 8 MiB blocks and one sector more gets 16
    // MiB; exactly 32 TiB still gets 32 MiB and one sector more gets 64 MiB. The images are
    // dynamic, so even the largest ones need little host space.
    struct {
        uint64_t size;
        uint32_t block_size;
    } cases[] = {
        {GiB, 8 * MiB},  {GiB + 512, 16 * MiB}, {100 * GiB, 16 * MiB},
        {TiB, 32 * MiB}, {32 * TiB, 32 * MiB},  {32 * TiB + 512, 64 * MiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        create("size=" + std::to_string(c.size));
        EXPECT_EQ(cluster_size(), c.block_size);
    }
}

TEST_F(VhdxDriverTest, option_list_rounds_log_and_block_sizes)
{
    // 1572864 bytes is 1.5 MiB and becomes 2 MiB. The option list adjusts such values, while a
    // creation record with the same log size is refused.
    create("size=64M,log_size=1572864");
    Json p = parse();
    EXPECT_EQ(p.i("headers/0/log_length"), (int64_t)(2 * MiB));

    // 300 MiB is above the largest block size, so it is cut to 256 MiB instead of being refused.
    create("size=64M,block_size=300M");
    EXPECT_EQ(cluster_size(), 256 * MiB);

    // 1536 KiB is 1.5 MiB, neither a whole number of MiB nor a power of two; 2 MiB is the next
    // size that is both.
    create("size=64M,block_size=1536K");
    EXPECT_EQ(cluster_size(), 2 * MiB);
}

TEST_F(VhdxDriverTest, record_refusals_fail_before_any_io)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "vhdx-create-child");
    BlockDriverState *f = test_node_new_sized(t.get(), "f", (int64_t)MiB);
    // Making the node may itself leave calls in the log. Clearing it here lets the check at the
    // end speak for the creation jobs alone.
    test_block_calls_clear();

    // The block size of 1.5 MiB breaks two rules, yet the multiple-of-1-MiB message is expected,
    // so that check comes before the power-of-two one; 3 MiB passes the first and fails the
    // second. The limit 268435456 is 256 MiB, and the last row is one sector over 64 TiB.
    struct {
        uint64_t size;
        uint64_t log_size; /* 0: not given */
        uint64_t block_size;
        std::string error;
    } cases[] = {
        {64 * MiB, 3 * MiB / 2, 0, VHDX_ERR_LOG_MULTIPLE},
        {64 * MiB, 512 * KiB, 0, VHDX_ERR_LOG_MULTIPLE},
        {64 * MiB, 4 * GiB, 0, VHDX_ERR_LOG_TOO_LARGE},
        {64 * MiB, 0, 3 * MiB, VHDX_ERR_BLOCK_POWER_OF_TWO},
        {64 * MiB, 0, 3 * MiB / 2, VHDX_ERR_BLOCK_MULTIPLE},
        {64 * MiB, 0, 512 * MiB, string_printf(VHDX_ERR_BLOCK_TOO_LARGE, 268435456L)},
        {64 * TiB + 512, 0, 0, VHDX_ERR_IMAGE_TOO_LARGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        BlockdevCreateOptions options = {};
        options.driver = BLOCKDEV_DRIVER_VHDX;
        BlockdevCreateOptionsVhdx *o = &options.u.vhdx;
        o->file = node_ref("f");
        o->size = c.size;
        // The has_ flags tell a value that was given from one left to the driver. Zero in the
        // table means not given, so a size of zero itself is not covered here.
        o->has_log_size = c.log_size != 0;
        o->log_size = c.log_size;
        o->has_block_size = c.block_size != 0;
        o->block_size = c.block_size;
        // Declared inside the loop so that each case starts without an error from the one before.
        ErrorCatch e;
        EXPECT_EQ(format_create_job(&options, &e.err), -EINVAL);
        EXPECT_EQ(e.text(), c.error);
        // The options struct lives on the stack; the reference is its one heap allocation and is
        // released for each case.
        yapi_free_BlockdevRef(o->file);
    }
    EXPECT_THAT(test_block_driver_calls(t.get()), IsEmpty());
    bdrv_unref(f);
}

TEST_F(VhdxDriverTest, record_creates_a_fixed_image)
{
    // A creation record takes a node, not a file name, so an empty file must exist before the file
    // driver can open it.
    ASSERT_TRUE(g_file_set_contents(img_.c_str(), "", 0, nullptr));
    BlockDriverState *f =
        bdrv_open(nullptr, nullptr,
                  format_options(("driver=file,filename=" + img_ + ",node-name=f").c_str()),
                  BDRV_O_RDWR, &error_abort);
    BlockdevCreateOptions options = {};
    options.driver = BLOCKDEV_DRIVER_VHDX;
    BlockdevCreateOptionsVhdx *o = &options.u.vhdx;
    o->file = node_ref("f");
    o->size = 16 * MiB;
    o->has_subformat = true;
    o->subformat = BLOCKDEV_VHDX_SUBFORMAT_FIXED;
    ASSERT_EQ(format_create_job(&options, &error_abort), 0);
    yapi_free_BlockdevRef(o->file);
    // The node goes away before the file is measured and opened again, so that two nodes do not
    // hold the same image.
    bdrv_unref(f);
    /* 8 MiB of regions and 16 MiB of blocks. */
    EXPECT_EQ(file_size(img_), (int64_t)(24 * MiB));
    BlockBackend *blk = open_img(0);
    EXPECT_EQ(blk_getlength(blk), (int64_t)(16 * MiB));
    blk_unref(blk);
}

/* An empty disk, whose BAT has no entry, opens. (libvhdi refuses any disk of size 0.) */
TEST_F(VhdxDriverTest, an_empty_image_opens_with_an_empty_bat)
{
    create("size=0");
    BlockBackend *blk = open_img(0);
    EXPECT_EQ(blk_getlength(blk), 0);
    blk_unref(blk);
}

TEST_F(VhdxDriverTest, new_dynamic_image_layout_creator_headers_and_metadata)
{
    create("size=64M,block_state_zero=off");
    // The log starts at 1 MiB and the two regions checked below end at 4 MiB, while the file is 8
    // MiB long. No data block is present yet.
    EXPECT_EQ(file_size(img_), (int64_t)(8 * MiB));
    std::vector<uint8_t> b = file_bytes(img_);
    // Stops the test on a short file, because the reads below index into the buffer without
    // further checks.
    ASSERT_GE(b.size(), 8 * MiB);

    /* The creator in UTF-16LE without a terminator. */
    const char creator[] = "YOVA v10.1.0";
    std::vector<uint8_t> utf16;
    for (const char *p = creator; *p; p++) {
        utf16.push_back((uint8_t)*p);
        utf16.push_back(0);
    }
    // One zero code unit is added to the expected bytes, so the comparison also covers the two
    // bytes after the text: 12 characters give 24 bytes, plus 2, starting at offset 8 behind the
    // eight signature bytes.
    utf16.push_back(0);
    utf16.push_back(0);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.begin() + 8 + utf16.size()), utf16);

    Json p = parse();
    int64_t seq1 = p.i("headers/0/seq");
    // Just the relation between the two numbers is checked. The second copy must be newer by one,
    // which makes it the current header.
    EXPECT_EQ(p.i("headers/1/seq"), seq1 + 1);
    EXPECT_TRUE(p.b("headers/0/valid"));
    EXPECT_TRUE(p.b("headers/1/valid"));
    EXPECT_EQ(p.i("headers/0/log_offset"), (int64_t)MiB);
    EXPECT_EQ(p.i("headers/0/log_length"), (int64_t)MiB);

    EXPECT_EQ(p.i("region_table/entries/0/offset"), (int64_t)(2 * MiB));
    EXPECT_EQ(p.i("region_table/entries/0/length"), (int64_t)MiB);
    EXPECT_EQ(p.i("region_table/entries/1/offset"), (int64_t)(3 * MiB));
    EXPECT_EQ(p.i("region_table/entries/1/length"), (int64_t)MiB);

    // The offsets count from the start of the metadata region, and the items follow one another
    // without gaps: 65536 + 8 = 65544, + 8 = 65552, + 16 = 65568, + 4 = 65572.
    struct {
        int64_t offset, length, flags;
    } items[] = {
        {65536, 8, 4}, {65544, 8, 6}, {65552, 16, 6}, {65568, 4, 6}, {65572, 4, 6},
    };
    for (int i = 0; i < 5; i++) {
        std::string e = "metadata/entries/" + std::to_string(i) + "/";
        EXPECT_EQ(p.i(e + "offset"), items[i].offset) << i;
        EXPECT_EQ(p.i(e + "length"), items[i].length) << i;
        EXPECT_EQ(p.i(e + "flags"), items[i].flags) << i;
    }
    /* Zero blocks off on a file that reads as zeroes: the BAT is left to the file. */
    for (uint64_t i = 0; i < 64; i++) {
        EXPECT_EQ(le64_at(b, 2 * MiB + 8 * i), 0u) << i;
    }
}

/* ---- Data checked from outside ---- */

class VhdxDataTest : public VhdxDriverTest {
protected:
    /* Writes at offsets inside a block, across a boundary and into the last partial block. */
    std::vector<uint8_t> write_pattern(uint64_t disk)
    {
        // Starts as zeroes, so ranges that are not written below are expected to read back as
        // zeroes.
        std::vector<uint8_t> expected(disk);
        BlockBackend *blk = open_img();
        // With 8 MiB blocks the second write puts 1024 bytes in block 0 and 3072 in block 1. The
        // last one goes back to block 0, in front of the first, when the block is already
        // allocated. The disk must be a multiple of 512 bytes and reach past the second write.
        struct {
            uint64_t offset, bytes;
        } writes[] = {
            {4096, 8192},
            {8 * MiB - 1024, 4096},
            {disk - 1536, 1536},
            {512, 512},
        };
        uint32_t seed = 7;
        for (const auto &w : writes) {
            // Each write gets its own seed, so data that lands at another write's place does not
            // compare equal.
            std::vector<uint8_t> data = pattern(w.bytes, seed++);
            EXPECT_EQ(blk_pwrite(blk, (int64_t)w.offset, (int64_t)w.bytes, data.data(), {}), 0);
            std::copy(data.begin(), data.end(), expected.begin() + w.offset);
        }
        std::vector<uint8_t> got(disk);
        EXPECT_EQ(blk_pread(blk, 0, (int64_t)disk, got.data(), {}), 0);
        EXPECT_TRUE(got == expected);
        // The session ends before the caller hands the file to an outside reader.
        blk_unref(blk);
        return expected;
    }
};

TEST_F(VhdxDataTest, written_pattern_reads_back_through_libvhdi)
{
    REQUIRE_PYTHON_MODULE("pyvhdi", "python3-libvhdi");
    REQUIRE_PEER("vhdiinfo");
    // This is 20973056 bytes, the figure vhdiinfo must print below. The disk ends 4 MiB and three
    // sectors into its third 8 MiB block, so the last block is partial.
    const uint64_t disk = 20 * MiB + 1536;
    struct {
        const char *options;
        bool fixed;
    } cases[] = {
        {"", false},
        {",block_state_zero=off", false},
        {",subformat=fixed", true},
        {",subformat=fixed,block_state_zero=off", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        create("size=" + std::to_string(disk) + c.options);
        std::vector<uint8_t> expected = write_pattern(disk);
        // The expected media goes to a file of its own because the comparison is done inside the
        // Python process, which prints back a short JSON summary.
        std::string want = dir_.path("want.bin");
        ASSERT_TRUE(g_file_set_contents(want.c_str(), (const char *)expected.data(),
                                        expected.size(), nullptr));
        PeerResult r = run_python(LIBVHDI_READ, {img_, want});
        ASSERT_TRUE(r.ok()) << r;
        Json d(r.out);
        // The reader's codes are 2 for a fixed disk and 3 for a dynamic one.
        EXPECT_EQ(d.i("disk_type"), c.fixed ? 2 : 3) << r.out;
        EXPECT_EQ(d.i("media_size"), (int64_t)disk);
        EXPECT_EQ(d.i("bytes_per_sector"), 512);
        EXPECT_EQ(d.s("format_version"), "1.0") << r.out;
        // The script looks for differences over the expected length only, so extra bytes at the
        // end of the media would show up here and not in first_difference.
        EXPECT_TRUE(d.b("same_length"));
        EXPECT_EQ(d.i("first_difference"), -1);

        PeerResult info = run_peer({"vhdiinfo", img_});
        ASSERT_TRUE(info.ok()) << info;
        EXPECT_THAT(info.out,
                    HasSubstr(c.fixed ? "Disk type\t\t: Fixed" : "Disk type\t\t: Dynamic"));
        EXPECT_THAT(info.out, HasSubstr("Media size\t\t: 20 MiB (20973056 bytes)"));
        EXPECT_THAT(info.out, HasSubstr("Bytes per sector\t: 512 bytes"));
        EXPECT_THAT(info.out, HasSubstr("Format version\t\t: 1\n"));
    }
}

TEST_F(VhdxDataTest, fixed_image_with_zero_blocks_allocates_at_the_end)
{
    struct {
        const char *options;
        int64_t length_after;
    } cases[] = {
        /* Two blocks written (the last one twice): two new 8 MiB blocks after 8 + 16 MiB. */
        {",subformat=fixed", (int64_t)(40 * MiB)},
        {",subformat=fixed,block_state_zero=off", (int64_t)(24 * MiB)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        create(std::string("size=16M") + c.options);
        // Both variants start with the file at full size, so any growth measured later comes from
        // the writes.
        ASSERT_EQ(file_size(img_), (int64_t)(24 * MiB));
        BlockBackend *blk = open_img();
        std::vector<uint8_t> data = pattern(4096, 3);
        // The offsets fall into blocks 0, 1 and 1. With zero blocks on, the entries do not yet
        // point at data, so the first write to each block allocates 8 MiB at the end, 24 + 8 + 8 =
        // 40; with them off the blocks are written in place.
        for (int64_t off : {(int64_t)0, (int64_t)(9 * MiB), (int64_t)(10 * MiB)}) {
            ASSERT_EQ(blk_pwrite(blk, off, 4096, data.data(), {}), 0);
        }
        blk_unref(blk);
        EXPECT_EQ(file_size(img_), c.length_after);
    }
}

/* ---- The node's facts ---- */

TEST_F(VhdxDriverTest, never_written_blocks_read_zero_and_facts)
{
    struct {
        const char *options;
        int zero_init;
    } cases[] = {
        {"", 1},
        {",subformat=fixed", 1},
        {",subformat=fixed,block_state_zero=off", -1}, /* the file's answer */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        create(std::string("size=16M") + c.options);
        BlockBackend *blk = open_img(0);
        // Filled with 0xaa so that the zeroes checked below must come from the read.
        std::vector<uint8_t> got(16 * MiB, 0xaa);
        ASSERT_EQ(blk_pread(blk, 0, (int64_t)got.size(), got.data(), {}), 0);
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t v) { return v == 0; }));
        BlockDriverState *bs = blk_bs(blk);
        // A table value of -1 means the expected answer is asked of the file child, since without
        // zero blocks the content of a fixed image depends on what the file itself reads as.
        int expected = c.zero_init >= 0 ? c.zero_init : bdrv_has_zero_init(bs->file->bs);
        EXPECT_EQ(bdrv_vhdx.bdrv_has_zero_init(bs), expected);
        blk_unref(blk);
    }
}

/* ---- Images from the fixture module ---- */

class VhdxFixtureTest : public VhdxDriverTest {
protected:
    void fixture(const std::string &spec)
    {
        PeerResult r = run_format_fixture("vhdx", {"image", img_, spec});
        ASSERT_TRUE(r.ok()) << r;
    }
};

TEST_F(VhdxFixtureTest, blocks_in_refused_states_fail_with_eio)
{
    REQUIRE_FORMAT_FIXTURE("vhdx");
    /* Block 0 partially present, block 1 in the undefined state 4, block 2 zero. */
    fixture(R"({"bat": {"0": 7340039, "1": 4, "2": 2}})");
    BlockBackend *blk = open_img();
    std::vector<uint8_t> buf(512);
    for (int64_t block : {0, 1}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(blk_pread(blk, block * (int64_t)MiB, 512, buf.data(), {}), -EIO);
        EXPECT_EQ(blk_pwrite(blk, block * (int64_t)MiB, 512, buf.data(), {}), -EIO);
    }
    // The refusals belong to single blocks: the same session still reads the zero block.
    EXPECT_EQ(blk_pread(blk, 2 * (int64_t)MiB, 512, buf.data(), {}), 0);
    BlockDriverInfo bdi = {};
    EXPECT_EQ(bdrv_get_info(blk_bs(blk), &bdi), 0);
    EXPECT_EQ(bdi.cluster_size, (int)MiB);
    blk_unref(blk);
}

TEST_F(VhdxFixtureTest, bat_entries_past_the_end_fail_the_open_unless_checking)
{
    REQUIRE_FORMAT_FIXTURE("vhdx");
    // 16777222 is 16 MiB + 6, a fully present block that starts beyond the 4 MiB file. 4194310 is
    // 4 MiB + 6, which starts inside a file of 4.5 MiB but ends at 5 MiB - 1, past its end. The
    // two cases therefore give different messages.
    struct {
        const char *spec;
        std::string message;
    } cases[] = {
        {R"({"bat": {"0": 16777222}})",
         string_printf(VHDX_MSG_BAT_START_PAST_EOF, 0UL, 16 * MiB, (long)(4 * MiB))},
        {R"({"bat": {"1": 4194310}, "file_size": 4718592})",
         string_printf(VHDX_MSG_BAT_END_PAST_EOF, 1UL, 5 * MiB - 1, (long)(4608 * KiB))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        fixture(c.spec);
        {
            // Captured in a scope of its own, so the message found here comes from the failed open
            // and the one found further down from the check.
            CapturedOutput err(STDERR_FILENO);
            ErrorCatch e;
            EXPECT_EQ(open_img(BDRV_O_RDWR, &e.err), nullptr);
            EXPECT_THAT(err.take(), HasSubstr(c.message));
        }
        /* Opened for a check, the image opens and the check counts the entry. */
        BlockBackend *blk = open_img(BDRV_O_RDWR | VHDX_OPEN_FOR_CHECK);
        BdrvCheckResult res = {};
        {
            CapturedOutput err(STDERR_FILENO);
            EXPECT_EQ(bdrv_check(blk_bs(blk), &res, BDRV_FIX_ERRORS), 0);
            EXPECT_THAT(err.take(), HasSubstr(c.message));
        }
        EXPECT_EQ(res.corruptions, 1);
        // Fixing is requested, yet the entry is reported and not repaired.
        EXPECT_EQ(res.corruptions_fixed, 0);
        blk_unref(blk);
    }

    /* Every failing entry counts, and the check goes on past the first. */
    fixture(R"({"bat": {"0": 16777222, "1": 17825798, "2": 2}})");
    BlockBackend *blk = open_img(VHDX_OPEN_FOR_CHECK);
    BdrvCheckResult res = {};
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, BDRV_FIX_ERRORS), 0);
    // Entries 0 and 1 point to 16 MiB and 17 MiB, both past the end. Entry 2 is a zero block
    // without a place in the file and is not counted.
    EXPECT_EQ(res.corruptions, 2);
    blk_unref(blk);
}

/* ---- Allocation as the file child sees it ---- */

/*
 * A vhdx node "v" over node "f" of the test driver, which keeps its bytes
 * in the image file made by create and logs every request; 1 MiB blocks in
 * the zero state, of which block 0 was written once so that the data write
 * GUID and the log GUID are behind.
 */
class VhdxChildTest : public VhdxDriverTest {
protected:
    void SetUp() override
    {
        VhdxDriverTest::SetUp();
        // The image is made through the normal file path first; the test driver is then laid over
        // the finished file.
        create("size=16M,block_size=1M");
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "vhdx-child");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        // Flush and resize need filled slots too, so that the tests can count them, read their
        // arguments and make them fail.
        for (const char *slot : {"bdrv_co_flush_to_disk", "bdrv_co_truncate"}) {
            ASSERT_TRUE(test_block_driver_fill(t_.get(), slot));
        }
        test_block_driver_set_file(t_.get(), img_.c_str());
    }

    void TearDown() override
    {
        // The backend holds the nodes that run on the test driver, so it is released before the
        // driver.
        blk_unref(blk_);
        t_.reset();
        VhdxDriverTest::TearDown();
    }

    void open(bool zero_on_resize)
    {
        BlockDriverState *f = test_node_new_sized(t_.get(), "f", file_size(img_));
        // Decides whether the file child offers zeroed growth. The driver then asks for it when
        // resizing, seen as flags 0x2 instead of 0x0 in the log, and can skip padding the block
        // itself.
        f->supported_truncate_flags = zero_on_resize ? (unsigned)BDRV_REQ_WRITE_ZEROES : 0u;
        BlockDriverState *v = format_node_over("f", "driver=vhdx,node-name=v");
        // The vhdx node keeps its own reference to f, and the backend later keeps one to v, so the
        // local references can go.
        bdrv_unref(f);
        blk_ = blk_new_with_bs(v, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                               BLK_PERM_MASK_ALL, &error_abort);
        bdrv_unref(v);
        // The first write of a session also updates headers for the new GUIDs. Doing it here and
        // clearing the log leaves the tests with the requests of their own write.
        std::vector<uint8_t> first(512, 0x11);
        ASSERT_EQ(blk_pwrite(blk_, 0, 512, first.data(), {}), 0);
        test_block_calls_clear();
    }

    // The driver's state in memory, for comparing its BAT with the one in the file.
    BDRVVHDXState *state() { return static_cast<BDRVVHDXState *>(blk_bs(blk_)->opaque); }

    /* BAT entry i as the file holds it. */
    uint64_t bat_on_disk(int i) { return le64_at(file_bytes(img_), 2 * MiB + 8 * i); }

    std::vector<std::string> calls_of(const char *slot)
    {
        return test_block_driver_calls_starting(t_.get(), slot);
    }

    /* Offset and length of each write that reached the child, in order. */
    std::vector<std::pair<int64_t, int64_t>> write_ranges()
    {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const std::string &c : calls_of("bdrv_co_pwritev_part")) {
            long long off = 0, len = 0;
            // Depends on the child being named f and on the call log's text form; a line that does
            // not match fails the test with its text.
            EXPECT_EQ(sscanf(c.c_str(), "bdrv_co_pwritev_part(f, %lld, %lld,", &off, &len), 2)
                << c;
            out.emplace_back(off, len);
        }
        return out;
    }

    TestBlockDriverPtr t_;
    BlockBackend *blk_ = nullptr;
};

TEST_F(VhdxChildTest, zero_state_block_gets_zeroes_from_the_resize)
{
    open(true);
    int64_t end = file_size(img_);
    std::vector<uint8_t> data = pattern(512, 5);
    ASSERT_EQ(blk_pwrite(blk_, (int64_t)(MiB + 256 * KiB), 512, data.data(), {}), 0);

    // The test driver's resize does not grow the host file, so after the 512 bytes written to
    // block 0 the file ends 512 bytes into that block. Rounding up to 1 MiB gives the end of block
    // 0, where the next block goes.
    int64_t block = ROUND_UP(end, (int64_t)MiB);
    EXPECT_THAT(calls_of("bdrv_co_truncate"),
                testing::ElementsAre(string_printf(
                    "bdrv_co_truncate(f, %" PRId64 ", 0, 0, 0x2)", block + (int64_t)MiB)));
    /*
     * The data, then the log entry's two sectors, then the BAT sector it is
     * replayed into; one header copy is rewritten as the log starts naming
     * the entry, the other as it stops. Three flushes: the data, the entry
     * with its header copy, the BAT sector.
     */
    std::vector<std::pair<int64_t, int64_t>> writes = write_ranges();
    ASSERT_EQ(writes.size(), 6u);
    // Just the 512 bytes are written, at the same 256 KiB distance into the new block. The rest is
    // zero through the resize.
    EXPECT_EQ(writes[0], std::make_pair(block + (int64_t)(256 * KiB), (int64_t)512));
    for (int i : {2, 3}) {
        EXPECT_EQ(writes[i].second, 4096);
        EXPECT_GE(writes[i].first, (int64_t)MiB);
        EXPECT_LT(writes[i].first, (int64_t)(2 * MiB));
    }
    // BAT entry 1 is at byte 8 of the table, so the 4096-byte sector at 2 MiB, which covers
    // entries 0 to 511, is the one rewritten. It comes after the log entry so that an interrupted
    // update can be replayed.
    EXPECT_EQ(writes[4], std::make_pair((int64_t)(2 * MiB), (int64_t)4096));
    EXPECT_EQ(writes[1].second, (int64_t)sizeof(VHDXHeader));
    EXPECT_EQ(writes[5].second, (int64_t)sizeof(VHDXHeader));
    EXPECT_NE(writes[1].first, writes[5].first);
    EXPECT_EQ(calls_of("bdrv_co_flush_to_disk").size(), 3u);
    EXPECT_EQ(bat_on_disk(1), (uint64_t)block | PAYLOAD_BLOCK_FULLY_PRESENT);
}

TEST_F(VhdxChildTest, without_zeroes_from_the_file_the_whole_block_is_written_padded)
{
    open(false);
    // Here opening already wrote block 0 in full, so the file should end on a block boundary and
    // rounding changes nothing.
    int64_t block = ROUND_UP(file_size(img_), (int64_t)MiB);
    std::vector<uint8_t> data = pattern(512, 6);
    ASSERT_EQ(blk_pwrite(blk_, (int64_t)(MiB + 256 * KiB), 512, data.data(), {}), 0);

    EXPECT_THAT(calls_of("bdrv_co_truncate"),
                testing::ElementsAre(string_printf(
                    "bdrv_co_truncate(f, %" PRId64 ", 0, 0, 0x0)", block + (int64_t)MiB)));
    std::vector<std::pair<int64_t, int64_t>> writes = write_ranges();
    ASSERT_EQ(writes.size(), 6u);
    // The file does not promise zeroes, so one request covers the whole block and leaves no part
    // of it with unknown content.
    EXPECT_EQ(writes[0], std::make_pair(block, (int64_t)MiB));
    EXPECT_EQ(writes[4], std::make_pair((int64_t)(2 * MiB), (int64_t)4096));
    std::vector<uint8_t> b = file_bytes(img_);
    std::vector<uint8_t> expected(MiB);
    std::copy(data.begin(), data.end(), expected.begin() + 256 * KiB);
    ASSERT_GE(b.size(), (size_t)block + MiB);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.begin() + block));
}

TEST_F(VhdxChildTest, failed_data_or_log_write_leaves_the_entry_as_it_was)
{
    open(true);
    std::vector<uint8_t> data = pattern(512, 8);
    std::vector<uint8_t> got(512);

    /* The data write fails. */
    ASSERT_TRUE(test_block_driver_fail(t_.get(), "bdrv_co_pwritev_part", EIO));
    EXPECT_EQ(blk_pwrite(blk_, (int64_t)MiB, 512, data.data(), {}), -EIO);
    test_block_driver_fail(t_.get(), "bdrv_co_pwritev_part", 0);
    // Both copies are checked: the entry must not name a block whose data was not written, neither
    // in memory nor in the file.
    EXPECT_EQ(state()->bat[1], (uint64_t)PAYLOAD_BLOCK_ZERO);
    EXPECT_EQ(bat_on_disk(1), (uint64_t)PAYLOAD_BLOCK_ZERO);

    /* The log update fails (at the flush that comes first): the entry goes back in memory. */
    ASSERT_TRUE(test_block_driver_fail(t_.get(), "bdrv_co_flush_to_disk", EIO));
    // A different block is used so that the earlier failure cannot influence this result. The data
    // write itself succeeds here, and the allocation stops before anything reaches the log.
    EXPECT_EQ(blk_pwrite(blk_, 2 * (int64_t)MiB, 512, data.data(), {}), -EIO);
    test_block_driver_fail(t_.get(), "bdrv_co_flush_to_disk", 0);
    EXPECT_EQ(state()->bat[2], (uint64_t)PAYLOAD_BLOCK_ZERO);
    EXPECT_EQ(bat_on_disk(2), (uint64_t)PAYLOAD_BLOCK_ZERO);
    // With the entry back in the zero state, the data already written to the file must not become
    // visible.
    EXPECT_EQ(blk_pread(blk_, 2 * (int64_t)MiB, 512, got.data(), {}), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(512, 0));
}

/* A write through the backend from a coroutine of its own. */
struct ParallelWrite {
    BlockBackend *blk;
    int64_t offset;
    std::vector<uint8_t> data;
    // Starts at 1, which is neither success nor a negative error, so a write that has not finished
    // cannot pass for either.
    int ret = 1;
    bool done = false;

    static void entry(void *opaque)
    {
        ParallelWrite *w = static_cast<ParallelWrite *>(opaque);
        w->ret = blk_co_pwrite(w->blk, w->offset, (int64_t)w->data.size(), w->data.data(), {});
        w->done = true;
    }
    void start()
    {
        // Entering runs the write until it first has to wait, then returns to the caller. The
        // coroutine keeps a pointer to this object, which must stay alive until done is set.
        yova_aio_coroutine_enter(yova_get_aio_context(), yova_coroutine_create(entry, this));
    }
};

TEST_F(VhdxChildTest, second_write_waits_until_the_allocation_is_logged)
{
    open(false);
    // Both writes fall into block 1 but do not overlap, so any waiting comes from the shared
    // allocation. Without it, the zero padding of the first write, which covers the whole 1 MiB
    // block, could overwrite the second one's data.
    ParallelWrite first{blk_, (int64_t)MiB, pattern(512, 9)};
    ParallelWrite second{blk_, (int64_t)(MiB + 4096), pattern(512, 10)};

    test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev_part");
    first.start();
    // Polls without blocking until no more progress is possible, so whatever could reach the child
    // has done so before the counts are read.
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    ASSERT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_pwritev_part"), 1u);
    second.start();
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    /* Only the first one's padded block write reached the child. */
    EXPECT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_pwritev_part"), 1u);
    EXPECT_EQ(calls_of("bdrv_co_pwritev_part").size(), 1u);
    EXPECT_FALSE(second.done);

    test_block_driver_open_gate(t_.get(), "bdrv_co_pwritev_part");
    // Blocking polls are fine now, because the open gate lets both writes finish. Leaving earlier
    // would destroy objects that the coroutines still use.
    while (!first.done || !second.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(first.ret, 0);
    EXPECT_EQ(second.ret, 0);
    std::vector<uint8_t> got(512);
    for (const ParallelWrite *w : {&first, &second}) {
        ASSERT_EQ(blk_pread(blk_, w->offset, 512, got.data(), {}), 0);
        EXPECT_EQ(got, w->data);
    }
}

TEST_F(VhdxDriverTest, data_write_guid_changes_once_per_session_at_its_first_write)
{
    create("size=16M");
    std::vector<uint8_t> before = file_bytes(img_);
    std::string created = data_write_guid();
    BlockBackend *blk = open_img(0);
    std::vector<uint8_t> buf = pattern(4096, 13);
    std::vector<uint8_t> got(4096);
    ASSERT_EQ(blk_pread(blk, 0, 4096, got.data(), {}), 0);
    blk_unref(blk);
    EXPECT_TRUE(file_bytes(img_) == before) << "a read-only session wrote";

    blk = open_img();
    // Opening for writing and then reading is not enough to change the GUID; the check that
    // follows still expects the one from creation.
    ASSERT_EQ(blk_pread(blk, 0, 4096, got.data(), {}), 0);
    EXPECT_EQ(data_write_guid(), created);
    ASSERT_EQ(blk_pwrite(blk, 0, 4096, buf.data(), {}), 0);
    std::string first = data_write_guid();
    EXPECT_NE(first, created);
    /* Another allocating write and one into the same block keep it. */
    ASSERT_EQ(blk_pwrite(blk, 8 * (int64_t)MiB, 4096, buf.data(), {}), 0);
    ASSERT_EQ(blk_pwrite(blk, 8192, 4096, buf.data(), {}), 0);
    EXPECT_EQ(data_write_guid(), first);
    blk_unref(blk);

    blk = open_img();
    // This write goes to a block that is already allocated, so the change comes from the new
    // session and not from an allocation.
    ASSERT_EQ(blk_pwrite(blk, 0, 4096, buf.data(), {}), 0);
    EXPECT_NE(data_write_guid(), first) << "a new session keeps the old GUID";
    blk_unref(blk);
}

/* ---- Log replay at open ---- */

TEST_F(VhdxChildTest, bat_write_failing_after_the_log_flush_is_replayed_at_open)
{
    open(true);
    std::vector<uint8_t> data = pattern(512, 12);
    /*
     * The data, the header copy naming the log and the entry's two sectors
     * reach the file; the BAT sector does not.
     */
    test_block_driver_answer(t_.get(), "bdrv_co_pwritev_part", {0, 0, 0, 0, -EIO});
    EXPECT_EQ(blk_pwrite(blk_, 5 * (int64_t)MiB, 512, data.data(), {}), -EIO);
    EXPECT_EQ(write_ranges().back(), std::make_pair((int64_t)(2 * MiB), (int64_t)4096));
    /* The test driver's resize sets the node's size only; a host file grows with it. */
    int64_t node_len = bdrv_getlength(blk_bs(blk_)->file->bs);
    blk_unref(blk_);
    // Cleared so that TearDown does not release the backend a second time.
    blk_ = nullptr;
    // Without this the new block would run past the end of the host file, because just its first
    // 512 bytes were written.
    ASSERT_EQ(truncate(img_.c_str(), node_len), 0);
    // The file still has the old entry at this point, so the data found after reopening must come
    // from the replay.
    EXPECT_EQ(bat_on_disk(5), (uint64_t)PAYLOAD_BLOCK_ZERO);

    {
        CapturedOutput err(STDERR_FILENO);
        ErrorCatch e;
        // Replaying writes to the image, so an open without write access is refused, with a
        // message and a separate hint.
        EXPECT_EQ(open_img(0, &e.err), nullptr);
        EXPECT_EQ(e.text(), string_printf(VHDX_MSG_LOG_READ_ONLY, img_.c_str()));
        EXPECT_EQ(e.hint(), string_printf(VHDX_MSG_LOG_REPLAY_HINT, img_.c_str()));
    }
    BlockBackend *blk = open_img();
    std::vector<uint8_t> got(512);
    ASSERT_EQ(blk_pread(blk, 5 * (int64_t)MiB, 512, got.data(), {}), 0);
    EXPECT_EQ(got, data);
    BdrvCheckResult res = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, BDRV_FIX_ERRORS), 0);
    // The replay during the open is reported by the check as one repaired corruption, while the
    // BAT itself has nothing left to report.
    EXPECT_EQ(res.corruptions_fixed, 1);
    EXPECT_EQ(res.corruptions, 0);
    blk_unref(blk);
}

} // namespace

} // namespace vhdx_test
