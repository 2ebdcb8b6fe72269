/*
 * The "parallels" format driver: creation checked by the python fixture
 * (tests/support/fixtures/parallels.py), open checks over images it
 * writes, the in-use mark and the repair at open, allocation with its
 * preallocated tail and the reuse of freed clusters seen on an in-memory
 * file child of the test driver (slot log), backing files, flush of the
 * dirty BAT parts, block status, a header whose virtual size outgrows the
 * BAT, the format extension's read-only bitmaps and the image check.
 */
#include "block/formats/parallels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "block/formats/parallels-internal.h"
#include "block/formats/parallels-messages.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/peer.h"
#include "tests/support/program-name.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"
#include "util/bitmap.h"
#include "yapi/visitor-messages.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"

namespace parallels_test {

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

/* The driver's open code of the last open through the "parallels-code" variant. */
int last_open_code;

// bdrv_open hands its caller a node or an Error, not the driver's errno. Standing in the driver's
// open slot, this wrapper keeps that errno in last_open_code, so a test can tell -EFBIG from
// -EINVAL, and passes it on unchanged.
int parallels_open_recording(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    last_open_code = bdrv_parallels.bdrv_open(bs, options, flags, errp);
    return last_open_code;
}

/* What the file child's write slot does before the test driver sees a write. */
struct WriteHook {
    // The slot as hook_writes found it. It is null until then, and hooked_pwritev_part calls it
    // without a check, so the hook must be filled in before the slot is replaced.
    int (*original)(BlockDriverState *, int64_t, int64_t, YOVAIOVector *, size_t,
                    BdrvRequestFlags) = nullptr;
    // The driver whose log receives the "injected" line, which puts the refused write in order
    // among the calls that did go through.
    TestBlockDriver *t = nullptr;
    // -1 matches no real offset, so a hook without a chosen offset passes every write on.
    int64_t fail_offset = -1; /* fails the next write at this offset, once */
};
// A driver slot is a plain function pointer with no room for context, so the hook's state has to
// be global. TearDown resets it, or an offset left over from one test could fail a write in the
// next.
WriteHook hook;

int hooked_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                        size_t yiov_offset, BdrvRequestFlags flags)
{
    // The offset is cleared before the error is returned, so a retry of the same write goes
    // through. The test driver does not see the refused write and logs no bdrv_co_pwritev_part for
    // it; the "injected" line takes its place, and file_calls turns that into "fail OFFSET".
    if (offset == hook.fail_offset) {
        hook.fail_offset = -1;
        test_log_call(hook.t, "injected", "%lld", (long long)offset);
        return -EIO;
    }
    return hook.original(bs, offset, bytes, yiov, yiov_offset, flags);
}

/* What the file child's read slot does before the test driver sees a read. */
struct ReadHook {
    int (*original)(BlockDriverState *, int64_t, int64_t, YOVAIOVector *, size_t,
                    BdrvRequestFlags) = nullptr;
    // Unlike the write hook this one stays armed until it is reset, so a retry of the read fails
    // as well.
    int64_t fail_offset = -1; /* fails every read at this offset */
};
ReadHook read_hook;

int hooked_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                       size_t yiov_offset, BdrvRequestFlags flags)
{
    // The match is on the start of the request: a longer read that begins earlier and merely
    // covers this offset is passed through.
    if (offset == read_hook.fail_offset) {
        return -EIO;
    }
    return read_hook.original(bs, offset, bytes, yiov, yiov_offset, flags);
}

// The default length is one 512-byte sector, the unit most of the small writes here use.
std::string pattern(char c, size_t n = 512)
{
    return std::string(n, c);
}

// The length comes from the file, so zero bytes in an image survive. A read failure marks the test
// failed and yields an empty string, because ASSERT cannot be used in a function that returns a
// value.
std::string file_contents(const std::string &path)
{
    gchar *contents = nullptr;
    gsize len = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &contents, &len, nullptr)) << path;
    std::string out(contents ? contents : "", len);
    g_free(contents);
    return out;
}

// Offers two ways to open img_. open_blk and open_code go through the real file, while
// open_over_test_file puts a logging test driver below the format, so that the requests reaching
// the file can be counted and made to fail. A test using the second way has bs_, blk_ and f_
// released by close_test_file.
class ParallelsTest : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("parallels");
        img_ = dir_.path("a.hdd");
    }

    void TearDown() override
    {
        // Puts the registered test driver back as it was, except for its list link. Other drivers
        // may have been registered since the copy was saved, and writing the old link back would
        // damage the driver list.
        if (code_) {
            BlockDriver restore = saved_code_drv_;
            restore.list = code_->drv.list;
            code_->drv = restore;
        }
        // The nodes go before the hooks are reset: closing a read-write image can still write to
        // the file, and a hooked slot with a cleared hook would call a null original.
        close_test_file();
        hook = WriteHook();
        read_hook = ReadHook();
        FormatKitTest::TearDown();
    }

    /* Writes the fixture image the JSON description asks for at img_. */
    void image(const std::string &desc)
    {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test goes
        // on with whatever img_ then holds.
        PeerResult r = run_format_fixture("parallels", {"image", img_, desc});
        ASSERT_TRUE(r.ok()) << r;
    }

    /* The header, BAT, file size and extension of img_ as the fixture parses them. */
    YRef<YDict> parse()
    {
        // The fixture reads the file itself, not the driver's memory. Called while a node is open,
        // it shows what has reached the file so far; BAT changes still waiting for a flush are not
        // in it.
        PeerResult r = run_format_fixture("parallels", {"parse", img_});
        EXPECT_TRUE(r.ok()) << r;
        return test_json_dict(r.out.c_str());
    }

    // Entries come back as stored. With the "WithouFreSpacExt" magic they count clusters, so 2
    // with 64 KiB clusters is byte 131072; with the basic magic they count sectors.
    std::vector<int64_t> bat_of(YDict *h) { return test_json_ints(h, "bat"); }

    /* Opens img_ through a variant that records the driver's open code. */
    BlockDriverState *open_code(int flags, Error **errp, const std::string &extra = "")
    {
        // The variant is registered once per test and reused by later calls. It is a copy of
        // bdrv_parallels with the open slot swapped, so every other slot behaves as in the real
        // driver.
        if (!code_) {
            code_ = test_block_driver_registered(TEST_DRIVER_FORMAT, "parallels-code");
            saved_code_drv_ = code_->drv;
            BlockDriver copy = bdrv_parallels;
            // The names and the list link belong to the registered test driver. Taking them from
            // bdrv_parallels would give two drivers one name and tie the list to the wrong
            // neighbours.
            copy.format_name = code_->drv.format_name;
            copy.protocol_name = code_->drv.protocol_name;
            copy.list = code_->drv.list;
            copy.bdrv_open = parallels_open_recording;
            // Without a probe slot the variant takes no part in format detection and cannot
            // compete with the real driver for an image.
            copy.bdrv_probe = nullptr;
            code_->drv = copy;
        }
        // 1 is neither success nor a negative errno, so an open that fails before it reaches the
        // driver cannot pass for a driver result.
        last_open_code = 1;
        return bdrv_open(
            nullptr, nullptr,
            format_options(("driver=parallels-code,file.filename=" + img_ + extra).c_str()),
            flags, errp);
    }

    /* A backend over a parallels node over img_. */
    BlockBackend *open_blk(int flags = BDRV_O_RDWR, const std::string &extra = "")
    {
        // extra is pasted straight after the file name and therefore has to begin with a comma.
        return format_blk_open(("driver=parallels,file.filename=" + img_ + extra).c_str(),
                               flags);
    }

    /*
     * A parallels node bs_ (options extra) over test-driver node "f" kept
     * in img_, and a backend blk_ over it; the log starts empty.
     */
    void open_over_test_file(const std::string &extra = "", int flags = BDRV_O_RDWR,
                             Error **errp = &error_abort, int64_t fail_read = -1)
    {
        // The order matters: the slots are filled, the file attached and the node created with its
        // size before the format is opened on top, because opening already reads the header and
        // may repair the image.
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "parallels-file");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        // Flush, zero write, truncate and discard are filled one by one in addition to the plain
        // I/O slots, since allocation, repair and close in the driver use them.
        for (const char *slot : {"bdrv_co_flush_to_disk", "bdrv_co_pwrite_zeroes",
                                 "bdrv_co_truncate", "bdrv_co_pdiscard"}) {
            ASSERT_TRUE(test_block_driver_fill(t_.get(), slot));
        }
        test_block_driver_set_file(t_.get(), img_.c_str());
        // The node gets the length of the image on disk, which the driver relies on to find the
        // end of the data and any tail behind it.
        struct stat st;
        ASSERT_EQ(stat(img_.c_str(), &st), 0);
        f_ = test_node_new_sized(t_.get(), "f", st.st_size);
        // The hook has to be in place before the format node opens, since the extension and its
        // bitmaps are read during that open. The default of -1 leaves the slot untouched.
        if (fail_read >= 0) {
            read_hook.original = t_->drv.bdrv_co_preadv_part;
            read_hook.fail_offset = fail_read;
            t_->drv.bdrv_co_preadv_part = hooked_preadv_part;
        }
        bs_ = format_node_over("f", ("driver=parallels" + extra).c_str(), flags, errp);
        // With a caller's own errp the open may fail. bs_ and blk_ then stay null, while f_ and t_
        // remain for close_test_file to release.
        if (!bs_) {
            return;
        }
        // Write permission is asked for only when the node was opened read-write; a read-only node
        // would refuse it. Everything is shared, so tests can also call the driver's slots on bs_
        // directly.
        blk_ = blk_new_with_bs(bs_,
                               BLK_PERM_READ_CONSISTENT |
                                   (flags & BDRV_O_RDWR ? (uint64_t)BLK_PERM_WRITE : 0),
                               BLK_PERM_MASK_ALL, &error_abort);
        // Drops the calls made by the open itself, such as writing the in-use mark, so that
        // file_calls starts with the test's own requests.
        test_block_calls_clear();
    }

    void close_test_file()
    {
        // Releases from the top down: the backend, then the format node, whose close still writes
        // to the file, then the file node, and last the driver they run on. blk_ holds its own
        // reference to bs_, so both are dropped. Each pointer is nulled, which lets a test call
        // this between two images and TearDown call it again.
        if (blk_) {
            blk_unref(blk_);
            blk_ = nullptr;
        }
        if (bs_) {
            bdrv_unref(bs_);
            bs_ = nullptr;
        }
        if (f_) {
            bdrv_unref(f_);
            f_ = nullptr;
        }
        t_.reset();
    }

    /* Routes the test file's writes through hooked_pwritev_part. */
    void hook_writes()
    {
        // Call this after open_over_test_file and once per driver. A second call would save the
        // hook as its own original, and the next write would recurse without end.
        hook.t = t_.get();
        hook.original = t_->drv.bdrv_co_pwritev_part;
        t_->drv.bdrv_co_pwritev_part = hooked_pwritev_part;
    }

    /*
     * The file child's writes, zero writes, truncates and flushes as
     * "w OFFSET BYTES", "z OFFSET BYTES", "t OFFSET", "flush" and
     * "fail OFFSET".
     */
    std::vector<std::string> file_calls()
    {
        // Walks the driver's log in call order and drops what matches no pattern, reads and
        // discards among them. The patterns name node "f", so they depend on the name
        // open_over_test_file gives the file node.
        std::vector<std::string> out;
        for (const std::string &c : test_block_driver_calls(t_.get())) {
            long long off, len;
            if (sscanf(c.c_str(), "bdrv_co_pwritev_part(f, %lld, %lld", &off, &len) == 2) {
                out.push_back(string_printf("w %lld %lld", off, len));
            } else if (sscanf(c.c_str(), "bdrv_co_pwrite_zeroes(f, %lld, %lld", &off, &len) ==
                       2) {
                out.push_back(string_printf("z %lld %lld", off, len));
            } else if (sscanf(c.c_str(), "bdrv_co_truncate(f, %lld", &off) == 1) {
                out.push_back(string_printf("t %lld", off));
            } else if (c == "bdrv_co_flush_to_disk(f)") {
                out.push_back("flush");
            } else if (sscanf(c.c_str(), "injected(%lld", &off) == 1) {
                out.push_back(string_printf("fail %lld", off));
            }
        }
        return out;
    }

    // Gives the tests the driver's BAT, used bitmap and preallocation mode as they are in memory.
    // Valid only while bs_ is open.
    BDRVParallelsState *state() { return parallels_state(bs_); }

    std::string img_;
    // Stays null until the first open_code call; TearDown takes a non-null value to mean that
    // there is a driver to restore.
    TestBlockDriver *code_ = nullptr;
    BlockDriver saved_code_drv_ = {};
    // Must outlive f_, whose requests run through this driver's slots.
    TestBlockDriverPtr t_;
    BlockDriverState *f_ = nullptr;
    BlockDriverState *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

/* ---- Creation ---- */

TEST_F(ParallelsTest, a_record_creates_header_and_bat_in_the_first_cluster)
{
    std::string path = dir_.path("rec.hdd");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
    BlockDriverState *file =
        bdrv_open(nullptr, nullptr,
                  format_options(("driver=file,node-name=rec,filename=" + path).c_str()),
                  BDRV_O_RDWR, &error_abort);
    // The creation options name the file by node, so "rec" must stay open until the last creation
    // is done. The string still belongs to the node, and the const_cast only suits the type of the
    // field.
    BlockdevRef ref = {};
    ref.type = YTYPE_YSTRING;
    ref.u.reference = const_cast<char *>(bdrv_get_node_name(file));
    BlockdevCreateOptions options = {};
    options.driver = BLOCKDEV_DRIVER_PARALLELS;
    options.u.parallels.file = &ref;

    // The order of the checks shows in the first row: 0x7fffffff is not a multiple of 512 either,
    // yet the answer is "too large", so the limit is tested before the alignment. In the second
    // row 512 << 32 bytes in 512-byte clusters make 2^32 clusters, one more than a 32-bit count
    // can hold.
    struct Case {
        const char *what;
        uint64_t size;
        uint64_t cluster;
        std::string error;
        int code;
    } cases[] = {
        {"cluster too large", MiB, 0x7fffffff, PARALLELS_ERR_CLUSTER_TOO_LARGE, -EINVAL},
        {"image too large", 512ull << 32, 512, PARALLELS_ERR_SIZE_TOO_LARGE, -E2BIG},
        {"size off the sector grid", MiB + 1, MiB, PARALLELS_ERR_SIZE_ALIGN, -EINVAL},
        {"cluster off the sector grid", MiB, 1000, PARALLELS_ERR_CLUSTER_ALIGN, -EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        options.u.parallels.size = c.size;
        options.u.parallels.has_cluster_size = true;
        options.u.parallels.cluster_size = c.cluster;
        ErrorCatch e;
        int ret = 0;
        // The slot is called directly, inside a coroutine, to get its errno and message first
        // hand. The successful creation below goes through the job instead.
        test_co_run([&] { ret = bdrv_parallels.bdrv_co_create(&options, &e.err); });
        EXPECT_EQ(ret, c.code);
        EXPECT_EQ(e.text(), c.error);
    }

    options.u.parallels.size = 10 * MiB;
    options.u.parallels.has_cluster_size = true;
    options.u.parallels.cluster_size = MiB;
    ASSERT_EQ(format_create_job(&options, &error_abort), 0);
    // The file node is released before the fixture reads the image.
    bdrv_unref(file);
    img_ = path;
    YRef<YDict> h = parse();
    // 10 MiB in 1 MiB clusters need 10 entries, and 10 MiB are 20480 sectors. The 64-byte header
    // and 40 bytes of BAT fit in the first cluster, so the data start at sector 2048. "tracks"
    // holds the cluster size in sectors rather than a disk geometry.
    EXPECT_STREQ(ydict_get_str(h.get(), "magic"), "WithouFreSpacExt");
    EXPECT_EQ(ydict_get_int(h.get(), "version"), 2);
    EXPECT_EQ(ydict_get_int(h.get(), "data_off"), 2048);
    EXPECT_EQ(ydict_get_int(h.get(), "bat_entries"), 10);
    EXPECT_EQ(ydict_get_int(h.get(), "nb_sectors"), 20480);
    EXPECT_EQ(ydict_get_int(h.get(), "cylinders"), 40);
    EXPECT_EQ(ydict_get_int(h.get(), "heads"), 16);
    EXPECT_EQ(ydict_get_int(h.get(), "tracks"), 2048);
    EXPECT_EQ(ydict_get_int(h.get(), "inuse"), 0);
    EXPECT_EQ(ydict_get_int(h.get(), "ext_off"), 0);
    // Creation writes the header cluster alone. With no guest data yet, the file is one cluster
    // long and all ten entries are 0.
    EXPECT_EQ(ydict_get_int(h.get(), "file_size"), MiB);
    EXPECT_EQ(bat_of(h.get()), std::vector<int64_t>(10, 0));
}

TEST_F(ParallelsTest, the_option_list_rounds_size_and_cluster_up_to_sectors)
{
    ASSERT_EQ(
        format_create("parallels", img_.c_str(), "size=1000,cluster_size=1000", &error_abort),
        0);
    YRef<YDict> h = parse();
    // Both 1000-byte values become 1024, so the disk has 2 sectors, a cluster has 2, and one entry
    // covers everything. The header and that entry take 68 bytes, which rounds up to one cluster
    // of 2 sectors.
    EXPECT_EQ(ydict_get_int(h.get(), "nb_sectors"), 2);
    EXPECT_EQ(ydict_get_int(h.get(), "tracks"), 2);
    EXPECT_EQ(ydict_get_int(h.get(), "bat_entries"), 1);
    /* The header area rounds up to whole clusters. */
    EXPECT_EQ(ydict_get_int(h.get(), "data_off"), 2);

    /* The default cluster is 1 MiB, and the image opens and probes. */
    ASSERT_EQ(format_create("parallels", img_.c_str(), "size=4M", &error_abort), 0);
    EXPECT_EQ(ydict_get_int(parse().get(), "tracks"), 2048);
    // No driver is named, so the format has to be found from the header's content.
    BlockBackend *blk = format_blk_open(("file.filename=" + img_).c_str());
    EXPECT_STREQ(blk_bs(blk)->drv->format_name, "parallels");
    EXPECT_EQ(blk_getlength(blk), 4 * MiB);
    blk_unref(blk);
}

/* ---- Open ---- */

TEST_F(ParallelsTest, open_checks_give_their_messages_and_codes)
{
    // Each row spoils one thing. 536870912 entries of 4 bytes make exactly 2^31 bytes, one more
    // than a signed 32-bit size holds. The extension offset is 2^54 - 1 sectors, or 2^63 - 512
    // bytes, and is refused although it would still fit in 64 signed bits. The last row has a good
    // image and a bad option.
    struct Case {
        const char *what;
        std::string desc;
        std::string extra;
        std::string error;
        int code;
    } cases[] = {
        {"version", R"({"version": 3})", "", PARALLELS_ERR_FORMAT, -EINVAL},
        {"magic", R"({"magic": "WithoutFreeSpacX"})", "", PARALLELS_ERR_FORMAT, -EINVAL},
        {"zero tracks", R"({"tracks": 0})", "", PARALLELS_ERR_ZERO_TRACKS, -EINVAL},
        {"big cluster", R"({"tracks": 4186128})", "", PARALLELS_ERR_BIG_CLUSTER, -EFBIG},
        {"catalog", R"({"bat_entries": 536870912})", "", PARALLELS_ERR_CATALOG, -EFBIG},
        {"extension offset", R"({"ext_off": 18014398509481983})", "", PARALLELS_ERR_BIG_OFFSET,
         -EFBIG},
        {"prealloc mode", "{}", ",prealloc-mode=fast",
         string_printf(YAPI_MSG_INVALID_VALUE, "fast"), -EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every round writes a fresh image, so one row's damage cannot leak into the next.
        image(c.desc);
        ErrorCatch e;
        EXPECT_EQ(open_code(BDRV_O_RDWR, &e.err, c.extra), nullptr);
        EXPECT_EQ(last_open_code, c.code);
        EXPECT_EQ(e.text(), c.error);
    }

    /* The largest cluster is accepted. */
    image(R"({"tracks": 4186127, "bat": [], "size": 0})");
    // 4186127 sectors is one less than the "big cluster" row, which pins the limit from both
    // sides. The image has no entries and no size, so nothing but the cluster size is under test.
    BlockDriverState *bs = open_code(0, &error_abort);
    EXPECT_EQ(last_open_code, 0);
    bdrv_unref(bs);
}

TEST_F(ParallelsTest, probe_takes_either_magic_with_version_2)
{
    // The buffer is a zeroed header of 64 bytes with just the magic and the low byte of the
    // version, at offset 16, filled in. One byte less and the probe scores 0, because the whole
    // header has to be there.
    std::vector<uint8_t> buf(64, 0);
    memcpy(buf.data(), "WithoutFreeSpace", 16);
    buf[16] = 2;
    EXPECT_EQ(bdrv_parallels.bdrv_probe(buf.data(), 64, nullptr), 100);
    EXPECT_EQ(bdrv_parallels.bdrv_probe(buf.data(), 63, nullptr), 0);
    memcpy(buf.data(), "WithouFreSpacExt", 16);
    EXPECT_EQ(bdrv_parallels.bdrv_probe(buf.data(), 64, nullptr), 100);
    buf[16] = 3;
    EXPECT_EQ(bdrv_parallels.bdrv_probe(buf.data(), 64, nullptr), 0);
}

TEST_F(ParallelsTest, basic_magic_with_data_offset_0_puts_data_right_after_the_bat)
{
    /* 3 clusters of 4 KiB; the size's high word does not count with the basic magic. */
    image(R"({"basic": true, "cluster": 4096, "bat": [0, 0, 0], "data_off": 0,
              "nb_sectors": 4294967320})");
    // The stored count is 4294967320, which is 2^32 + 24. With the basic magic the low 32 bits
    // alone count, giving 24 sectors, or three clusters of 8.
    BlockBackend *blk = open_blk(BDRV_O_RDWR, ",prealloc-size=4096");
    EXPECT_EQ(blk_getlength(blk), 24 * 512);
    std::string a = pattern('a', 4096), b = pattern('b', 4096);
    ASSERT_EQ(blk_pwrite(blk, 0, 4096, a.data(), BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_pwrite(blk, 4096, 4096, b.data(), BdrvRequestFlags(0)), 0);
    std::string buf(8192, 'x');
    ASSERT_EQ(blk_pread(blk, 0, 8192, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, a + b);
    blk_unref(blk);

    /* The header and BAT take 76 bytes: the data start at sector 1, entries count sectors. */
    YRef<YDict> h = parse();
    // The first cluster lies at sector 1 and the second 8 sectors later, at 9. With this magic the
    // entries do not count clusters, so the data need not be aligned to the cluster size.
    EXPECT_THAT(bat_of(h.get()), ElementsAre(1, 9, 0));
    std::string bytes = file_contents(img_);
    EXPECT_EQ(bytes.substr(512, 8192), a + b);
    EXPECT_EQ(ydict_get_int(h.get(), "file_size"), 512 + 8192);
}

/* ---- In use ---- */

TEST_F(ParallelsTest, a_read_write_session_marks_the_image_in_use_and_cuts_it_at_close)
{
    /* One cluster in use and three clusters of tail past it. */
    image(R"({"cluster": 65536, "bat": [2, 0, 0, 0], "length": 393216,
              "data": [{"sector": 256, "length": 512, "byte": 120}]})");
    // Guest cluster 0 lies in file cluster 2, which ends at 3 * 65536; the file is 6 clusters
    // long. The image is marked closed, so the surplus is a tail to cut at close, not a leak to
    // repair at open.
    BlockBackend *blk = open_blk();
    // Parsed while the node is still open: the mark has to reach the file at open, or a session
    // that ended abruptly would leave no trace.
    YRef<YDict> h = parse();
    EXPECT_EQ(ydict_get_int(h.get(), "inuse"), 0x746F6E59);
    std::string buf(512, '\0');
    ASSERT_EQ(blk_pread(blk, 0, 512, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, pattern('x'));
    blk_unref(blk);

    h = parse();
    EXPECT_EQ(ydict_get_int(h.get(), "inuse"), 0);
    EXPECT_EQ(ydict_get_int(h.get(), "file_size"), 3 * 65536);
}

TEST_F(ParallelsTest, an_image_left_in_use_is_repaired_read_write_and_left_alone_read_only)
{
    // 1953459801 is 0x746F6E59, the in-use mark in decimal. The data occupy file cluster 1 and the
    // file is three clusters long, so cluster 2 is a leak of 65536 bytes.
    image(R"({"cluster": 65536, "bat": [1, 0, 0, 0], "inuse": 1953459801, "length": 196608,
              "data": [{"sector": 128, "length": 512, "byte": 121}]})");
    std::string copy = dir_.path("copy.hdd");
    ASSERT_TRUE(run_peer({"cp", img_, copy}).ok());

    // A read-only open must serve the data without touching the file, even though the mark calls
    // for a repair. The comparison with the copy below covers every byte, including the mark and
    // the leaked tail.
    BlockBackend *blk = open_blk(0);
    std::string buf(512, '\0');
    ASSERT_EQ(blk_pread(blk, 0, 512, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, pattern('y'));
    blk_unref(blk);
    REQUIRE_PEER("cmp");
    PeerResult same = run_peer({"cmp", img_, copy});
    EXPECT_TRUE(same.ok()) << same;

    CapturedOutput err(STDERR_FILENO);
    blk = open_blk();
    // The text is compared as a whole: the unclosed line comes first, the leak second, and nothing
    // else may be printed.
    EXPECT_EQ(err.take(),
              string_printf(PARALLELS_CHECK_UNCLOSED, PARALLELS_CHECK_REPAIRING) +
                  string_printf(PARALLELS_CHECK_LEAK, PARALLELS_CHECK_REPAIRING, 65536l));
    /* Writes after the repair allocate past the data. */
    std::string data = pattern('z');
    // The repair cut the file to two clusters, so guest cluster 1 gets file cluster 2. After close
    // the file ends right behind it, at 3 * 65536, with the preallocated tail gone.
    ASSERT_EQ(blk_pwrite(blk, 65536, 512, data.data(), BdrvRequestFlags(0)), 0);
    blk_unref(blk);
    YRef<YDict> h = parse();
    EXPECT_EQ(ydict_get_int(h.get(), "inuse"), 0);
    EXPECT_THAT(bat_of(h.get()), ElementsAre(1, 2, 0, 0));
    EXPECT_EQ(ydict_get_int(h.get(), "file_size"), 3 * 65536);
}

/* ---- Allocation ---- */

TEST_F(ParallelsTest, the_first_allocation_preallocates_a_tail_the_next_ones_take)
{
    image(R"({"size": 209715200, "cluster": 1048576})");
    open_over_test_file(",prealloc-size=128M,prealloc-mode=falloc");
    int64_t data = MiB; /* the header area takes the first cluster */
    std::string s = pattern('1');
    // The first write finds no free cluster. It reserves its own 1 MiB plus the 128 MiB of
    // preallocation in one zero write, then stores the data at the start of that area.
    ASSERT_EQ(blk_pwrite(blk_, 0, 512, s.data(), BdrvRequestFlags(0)), 0);
    EXPECT_THAT(file_calls(), ElementsAre(string_printf("z %lld %lld", (long long)data,
                                                        (long long)(MiB + 128 * MiB)),
                                          string_printf("w %lld 512", (long long)data)));
    // Entry 0 is 1 because file cluster 0 holds the header and BAT. The used bitmap counts from
    // the data start instead: its bit 0 is file cluster 1, it covers the 129 new clusters, and bit
    // 1 is the first free one.
    EXPECT_EQ(parallels_bat_entry(state(), 0), 1u);
    EXPECT_EQ(state()->used_bmap_size, 129u);
    EXPECT_EQ(find_next_zero_bit(state()->used_bmap, 129, 0), 1u);

    test_block_calls_clear();
    // These 128 writes use up the tail exactly. Each may cause one data write and nothing else, as
    // the clusters are already there and already zero.
    for (int i = 1; i <= 128; i++) {
        ASSERT_EQ(blk_pwrite(blk_, i * MiB, 512, s.data(), BdrvRequestFlags(0)), 0);
    }
    std::vector<std::string> calls = file_calls();
    ASSERT_EQ(calls.size(), 128u);
    for (int i = 1; i <= 128; i++) {
        EXPECT_EQ(calls[i - 1], string_printf("w %lld 512", (long long)(data + i * MiB)));
    }
    // find_next_zero_bit returns the bitmap's size when no bit is clear, so 129 means that every
    // cluster is in use and the next allocation would have to grow the file.
    EXPECT_EQ(find_next_zero_bit(state()->used_bmap, 129, 0), 129u);
}

TEST_F(ParallelsTest, truncate_mode_falls_back_to_zero_writes_for_good)
{
    image(R"({"size": 1048576, "cluster": 65536})");
    open_over_test_file(",prealloc-size=64K,prealloc-mode=truncate");
    /* The file takes the zero-write flag, and its resize answers that it cannot. */
    f_->supported_truncate_flags = BDRV_REQ_WRITE_ZEROES;
    // The flag tells the driver that a resize can zero the new space; the queued -ENOTSUP then
    // contradicts it at the first attempt. The flag sits on f_, so it can be set only after the
    // open, and must be set before the first allocation.
    test_block_driver_answer(t_.get(), "bdrv_co_truncate", {-ENOTSUP});
    std::string s = pattern('1');
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(blk_pwrite(blk_, i * 65536, 512, s.data(), BdrvRequestFlags(0)), 0);
    }
    int64_t data = 65536;
    // The first write tries to resize to 196608, is refused, and zeroes the same two clusters by a
    // write. The second takes the spare cluster. The third has to grow the file again and goes
    // straight to a zero write with no new truncate, which shows that the fallback is remembered.
    EXPECT_THAT(
        file_calls(),
        ElementsAre(string_printf("t %lld", (long long)(data + 2 * 65536)),
                    string_printf("z %lld %lld", (long long)data, 2 * 65536ll),
                    string_printf("w %lld 512", (long long)data),
                    string_printf("w %lld 512", (long long)(data + 65536)),
                    string_printf("z %lld %lld", (long long)(data + 2 * 65536), 2 * 65536ll),
                    string_printf("w %lld 512", (long long)(data + 2 * 65536))));
    EXPECT_EQ(state()->prealloc_mode, (uint32_t)PARALLELS_PREALLOC_FALLOC);

    /* A file that zeroes by resizing keeps the mode, and no zero write follows. */
    close_test_file();
    image(R"({"size": 1048576, "cluster": 65536})");
    open_over_test_file(",prealloc-size=64K,prealloc-mode=truncate");
    f_->supported_truncate_flags = BDRV_REQ_WRITE_ZEROES;
    // Here the resize succeeds, so the truncate is followed directly by the data write and the
    // mode stays as it was.
    ASSERT_EQ(blk_pwrite(blk_, 0, 512, s.data(), BdrvRequestFlags(0)), 0);
    EXPECT_THAT(file_calls(),
                ElementsAre(string_printf("t %lld", (long long)(data + 2 * 65536)),
                            string_printf("w %lld 512", (long long)data)));
    EXPECT_EQ(state()->prealloc_mode, (uint32_t)PARALLELS_PREALLOC_TRUNCATE);
}

TEST_F(ParallelsTest, a_discarded_cluster_is_reused_after_zeroing_in_either_mode)
{
    for (const char *mode : {"falloc", "truncate"}) {
        SCOPED_TRACE(mode);
        image(R"({"size": 1048576, "cluster": 65536, "bat": [1, 2, 3, 0, 0, 0, 0, 0],
                  "data": [{"sector": 128, "length": 196608, "byte": 100}]})");
        open_over_test_file(std::string(",prealloc-size=64K,prealloc-mode=") + mode);
        int ret = -1;
        // ret starts at -1 so that a coroutine that did not finish cannot look like success. The
        // slot is called directly to get the driver's own answer.
        test_co_run([&] { ret = bdrv_parallels.bdrv_co_pdiscard(bs_, 65536, 65536); });
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(parallels_bat_entry(state(), 1), 0u);
        // Guest cluster 1 lay in file cluster 2, which is bit 1 of the used bitmap, as the bits
        // count from the data start in cluster 1. The bits on both sides stay set.
        EXPECT_EQ(find_next_zero_bit(state()->used_bmap, state()->used_bmap_size, 0), 1u);

        std::string s = pattern('n');
        test_block_calls_clear();
        // Guest cluster 5 takes the freed file cluster 2, at byte 131072. That cluster still holds
        // the old 'd' bytes and lies inside the file, where no resize can clear it, so both modes
        // need the zero write before the data.
        ASSERT_EQ(blk_pwrite(blk_, 5 * 65536, 512, s.data(), BdrvRequestFlags(0)), 0);
        EXPECT_THAT(file_calls(), ElementsAre("z 131072 65536", "w 131072 512"));
        EXPECT_EQ(parallels_bat_entry(state(), 5), 2u);
        std::string buf(65536, 'x');
        // Reads the whole cluster, because the fault to catch would be old 'd' bytes showing up
        // behind the 512 new ones.
        ASSERT_EQ(blk_pread(blk_, 5 * 65536, 65536, buf.data(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(buf, s + std::string(65536 - 512, '\0'));
        /* The discarded cluster reads as zeroes. */
        ASSERT_EQ(blk_pread(blk_, 65536, 65536, buf.data(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(buf, std::string(65536, '\0'));
        // The next round rewrites img_ and opens new nodes, so these must be gone first.
        close_test_file();
    }
}

TEST_F(ParallelsTest, partial_cluster_discards_and_zero_writes_are_not_supported)
{
    image(R"({"size": 1048576, "cluster": 65536, "bat": [2],
              "data": [{"sector": 256, "length": 65536, "byte": 100}]})");
    open_over_test_file();
    int discard = 0, zeroes = 0;
    test_co_run([&] {
        // The discard covers half a cluster. The zero write has the length of a full cluster but
        // starts in the middle of one. Both get -ENOTSUP and leave the BAT alone, since a BAT
        // entry can be dropped only for a whole cluster.
        discard = bdrv_parallels.bdrv_co_pdiscard(bs_, 0, 32768);
        zeroes = bdrv_parallels.bdrv_co_pwrite_zeroes(bs_, 32768, 65536, BdrvRequestFlags(0));
    });
    EXPECT_EQ(discard, -ENOTSUP);
    EXPECT_EQ(zeroes, -ENOTSUP);
    EXPECT_EQ(parallels_bat_entry(state(), 0), 2u);

    /* Through the backend a zero write falls back to writing zeroes. */
    ASSERT_EQ(blk_pwrite_zeroes(blk_, 0, 32768, BdrvRequestFlags(0)), 0);
    // The other half of the cluster must keep its 'd' bytes, which proves that the fallback wrote
    // zeroes over the requested range and did not free the cluster.
    std::string buf(65536, 'x');
    ASSERT_EQ(blk_pread(blk_, 0, 65536, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, std::string(32768, '\0') + std::string(32768, 'd'));
}

TEST_F(ParallelsTest, a_backing_file_fills_unallocated_clusters_and_forbids_discard)
{
    std::string base = dir_.path("base.raw");
    std::string base_bytes;
    // Each of the 16 clusters gets its own letter, 'A' to 'P', so a read from the wrong cluster
    // would show. Cluster 3 is 'D'.
    for (int i = 0; i < 16; i++) {
        base_bytes += pattern((char)('A' + i), 65536);
    }
    ASSERT_TRUE(g_file_set_contents(base.c_str(), base_bytes.data(), (gssize)base_bytes.size(),
                                    nullptr));
    image(R"({"size": 1048576, "cluster": 65536})");
    BlockBackend *blk = open_blk(BDRV_O_RDWR, ",prealloc-size=64K,backing.driver=raw,"
                                              "backing.file.filename=" +
                                                  base);
    std::string buf(65536, 'x');
    ASSERT_EQ(blk_pread(blk, 3 * 65536, 65536, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, pattern('D', 65536));

    /* A write of one sector copies the rest of its cluster from the backing file. */
    std::string s = pattern('z');
    // The write starts at the second sector, so there is backing data to copy both before it (one
    // sector) and after it (65536 - 1024 bytes).
    ASSERT_EQ(blk_pwrite(blk, 3 * 65536 + 512, 512, s.data(), BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_pread(blk, 3 * 65536, 65536, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, pattern('D') + s + pattern('D', 65536 - 1024));

    int ret = 0;
    // A freed entry would make the cluster read from the backing file again, as the first read
    // here did, and not as zeroes. The driver therefore refuses.
    test_co_run([&] { ret = bdrv_parallels.bdrv_co_pdiscard(blk_bs(blk), 3 * 65536, 65536); });
    EXPECT_EQ(ret, -ENOTSUP);
    blk_unref(blk);
    // Guest cluster 3 was the first one allocated, so it sits in the first data cluster of the
    // file, at 65536: the order of writes decides the place, not the guest offset.
    std::string bytes = file_contents(img_);
    EXPECT_EQ(bytes.substr(65536, 65536), pattern('D') + s + pattern('D', 65536 - 1024));
}

TEST_F(ParallelsTest, clusters_past_the_bat_read_as_zeroes_and_refuse_changes)
{
    /* The header says 4 clusters; the BAT has 2. */
    image(R"({"size": 262144, "cluster": 65536, "bat": [2, 0],
              "data": [{"sector": 256, "length": 65536, "byte": 100}]})");
    open_over_test_file(",prealloc-size=64K");
    std::string buf(2 * 65536, 'x');
    ASSERT_EQ(blk_pread(blk_, 2 * 65536, 2 * 65536, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, std::string(2 * 65536, '\0'));

    std::string s = pattern('w');
    /* A write spanning cluster 1 and 2 stores nothing past the BAT. */
    EXPECT_EQ(blk_pwrite(blk_, 3 * 65536, 512, s.data(), BdrvRequestFlags(0)), -EIO);
    // One sector falls in cluster 1, which the BAT covers, and one in cluster 2, which it does
    // not. The whole request is refused, and entry 1 is checked below to be still 0.
    EXPECT_EQ(blk_pwrite(blk_, 2 * 65536 - 512, 1024, std::string(1024, 'w').data(),
                         BdrvRequestFlags(0)),
              -EIO);
    int discard = 0, zeroes = 0;
    test_co_run([&] {
        // This range too begins in a covered cluster and runs past the BAT. The answer is -EIO and
        // not -ENOTSUP, which the block layer would take as a hint to fall back to something else.
        discard = bdrv_parallels.bdrv_co_pdiscard(bs_, 65536, 2 * 65536);
        zeroes =
            bdrv_parallels.bdrv_co_pwrite_zeroes(bs_, 2 * 65536, 65536, BdrvRequestFlags(0));
    });
    EXPECT_EQ(discard, -EIO);
    EXPECT_EQ(zeroes, -EIO);
    EXPECT_EQ(parallels_bat_entry(state(), 0), 2u);
    EXPECT_EQ(parallels_bat_entry(state(), 1), 0u);
    EXPECT_EQ(blk_pwrite_zeroes(blk_, 2 * 65536, 65536, BdrvRequestFlags(0)), -EIO);
    // The image is closed before it is parsed, so that any change to the BAT would have been
    // written out and would show here.
    close_test_file();
    EXPECT_THAT(bat_of(parse().get()), ElementsAre(2, 0));
}

TEST_F(ParallelsTest, allocation_stops_where_a_bat_entry_cannot_hold_the_position)
{
    /* Basic magic: entries count sectors, and the data end lies just below 2^32 of them. */
    image(R"({"basic": true, "size": 65536, "cluster": 4096,
              "bat": [4294967280, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]})");
    // Entry 0 is 2^32 - 16 and a 4 KiB cluster is 8 sectors, so the data end at sector 2^32 - 8,
    // far past the real file. The check flag keeps the open from repairing such an entry away.
    open_over_test_file(",prealloc-size=4K", BDRV_O_RDWR | PARALLELS_OPEN_FOR_CHECK);
    std::string s = pattern('1');
    // The refusal must come before anything is changed: the file sees no zero write or truncate,
    // and the entry stays 0.
    EXPECT_EQ(blk_pwrite(blk_, 4096, 512, s.data(), BdrvRequestFlags(0)), -ENOSPC);
    EXPECT_THAT(file_calls(), ElementsAre());
    EXPECT_EQ(parallels_bat_entry(state(), 1), 0u);
}

/* ---- Flush and block status ---- */

TEST_F(ParallelsTest, flush_writes_only_dirty_parts_of_the_header_area)
{
    /* 8192 entries of 4 KiB clusters: the BAT spans three 16 KiB parts. */
    image(R"({"size": 33554432, "cluster": 4096})");
    open_over_test_file(",prealloc-size=4K");
    // Installed after the open, so the offset chosen below can be hit only by the test's own
    // flush.
    hook_writes();
    // The dirty unit is four pages. With 4 KiB pages that is 16384 bytes, and index becomes (16384
    // - 64) / 4 + 10 = 4090. The entry then lies at byte 64 + 4 * 4090 = 16424, which is 40 bytes
    // into the second part.
    uint32_t block = state()->bat_dirty_block;
    ASSERT_EQ(block, 4 * (uint32_t)getpagesize());
    uint32_t index = (block - 64) / 4 + 10; /* an entry in the second part */
    std::string s = pattern('1');
    ASSERT_EQ(blk_pwrite(blk_, (int64_t)index * 4096, 512, s.data(), BdrvRequestFlags(0)), 0);

    // Forgets the allocation and the data write, leaving the changed BAT entry, so far in memory
    // only, as the subject of the flush.
    test_block_calls_clear();
    hook.fail_offset = block;
    // The failed write ends the flush: no flush of the file follows it in the log.
    EXPECT_EQ(blk_flush(blk_), -EIO);
    EXPECT_THAT(file_calls(), ElementsAre(string_printf("fail %u", block)));

    test_block_calls_clear();
    // The part must still count as dirty after the failure. If it had been marked written too
    // early, this retry would store nothing and the entry would be lost.
    ASSERT_EQ(blk_flush(blk_), 0);
    EXPECT_THAT(file_calls(), ElementsAre(string_printf("w %u %u", block, block), "flush"));
    test_block_calls_clear();
    ASSERT_EQ(blk_flush(blk_), 0);
    EXPECT_THAT(file_calls(), testing::Each(testing::Not(testing::StartsWith("w"))));
    // data_start counts sectors and a cluster has 8 of them, so the quotient is the number of the
    // first data cluster, which the single write received.
    EXPECT_EQ(bat_of(parse().get())[index], (int64_t)(state()->data_start / 8));
}

TEST_F(ParallelsTest, block_status_maps_runs_of_clusters)
{
    /* The clusters lie past the file's end: read-only, nothing repairs them away. */
    image(R"({"size": 1048576, "cluster": 65536, "bat": [2, 3, 0, 0, 5, 4]})");
    // Opened without BDRV_O_RDWR, so the driver does not treat the entries beyond the file's end
    // as something to repair.
    open_over_test_file("", 0);
    // Clusters 0 and 1 lie side by side in the file (2, 3), so one run covers both, less the 512
    // bytes skipped at its start. Clusters 2 and 3 are unallocated and form a run of their own.
    // Clusters 4 and 5 are neighbours on the disk but lie at 5 and 4 in the file, so that run ends
    // after one cluster.
    struct Case {
        int64_t offset, bytes;
        int ret;
        int64_t pnum, map;
    } cases[] = {
        {512, 6 * 65536, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID, 2 * 65536 - 512,
         2 * 65536 + 512},
        {2 * 65536, 6 * 65536, 0, 2 * 65536, -1},
        {4 * 65536, 2 * 65536, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID, 65536, 5 * 65536},
    };
    for (const auto &c : cases) {
        // map starts at -1 and file at null. For an unallocated run the slot must leave both
        // alone, and the second row relies on that.
        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        int ret = -1;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = bdrv_parallels.bdrv_co_block_status(bs_, 0, c.offset, c.bytes, &pnum, &map,
                                                      &file);
        });
        EXPECT_EQ(ret, c.ret) << c.offset;
        EXPECT_EQ(pnum, c.pnum) << c.offset;
        EXPECT_EQ(map, c.map) << c.offset;
        EXPECT_EQ(file, c.ret ? f_ : nullptr);
    }
}

/* ---- Format extension ---- */

/*
 * Images of 8 MiB in 512-byte clusters: 16384 BAT entries put the data at
 * sector 129, and a bitmap of 512-byte granules serializes into four
 * clusters, each covering 2 MiB of the disk.
 */
constexpr char BITMAP_ID[] = "12345678-9abc-4def-8123-456789abcdef";
constexpr char OTHER_ID[] = "87654321-9abc-4def-8123-456789abcdef";

// The file is 400 sectors long, which puts the extension at 200 and the bitmap clusters used at
// 300 and 301 inside it. more goes behind the feature list within "ext" and has to begin with a
// comma.
std::string ext_image(const std::string &features, const std::string &more = "")
{
    return string_printf(R"({"size": 8388608, "cluster": 512, "length": 204800,
                             "ext": {"sector": 200, "features": [%s]%s}})",
                         features.c_str(), more.c_str());
}

// The size and granularity count sectors: 16384 is the full 8 MiB disk and 1 is a 512-byte
// granule. In l1 the value 0 stands for a part with no bit set, 1 for a part with all bits set,
// and a larger one is the sector holding that part's bits.
std::string bitmap_feature(const char *id, const std::string &l1, const std::string &more = "")
{
    return string_printf(R"({"size": 16384, "granularity": 1, "id": "%s", "l1": [%s]%s})", id,
                         l1.c_str(), more.c_str());
}

/* The serialized bits of the whole bitmap, as hex. */
std::string bitmap_hex(BdrvDirtyBitmap *bm)
{
    int64_t size = bdrv_dirty_bitmap_size(bm);
    std::vector<uint8_t> buf(bdrv_dirty_bitmap_serialization_size(bm, 0, size));
    bdrv_dirty_bitmap_serialize_part(bm, buf.data(), 0, size);
    std::string out;
    for (uint8_t b : buf) {
        out += string_printf("%02x", b);
    }
    return out;
}

/* What the fixture serializes for an 8 MiB bitmap of 512-byte granules with these byte ranges set. */
std::string fixture_bitmap_hex(const std::string &set)
{
    // set lists ranges as [offset, bytes]. The bits are built by the python side without the
    // driver, so comparing them with bitmap_hex checks the driver against a second implementation
    // of the layout.
    PeerResult r = run_format_fixture(
        "parallels",
        {"bitmap",
         string_printf(R"({"size": 8388608, "granularity": 512, "set": [%s]})", set.c_str())});
    EXPECT_TRUE(r.ok()) << r;
    return r.out.substr(0, r.out.find('\n'));
}

TEST_F(ParallelsTest, a_read_only_open_loads_the_extension_bitmaps)
{
    /* The end mark first: no bitmaps. */
    image(ext_image(""));
    BlockBackend *blk = open_blk(0);
    EXPECT_EQ(bdrv_dirty_bitmap_first(blk_bs(blk)), nullptr);
    blk_unref(blk);

    // The ranges fall in the two upper 2 MiB parts: 4198400 is 4 MiB + 4096, 6291968 is 6 MiB +
    // 512, and 8388096 is the last granule of the disk. They check that each data cluster lands in
    // its own part and that the final bit is not lost.
    const std::string bits = "[4198400, 8192], [6291968, 512], [8388096, 512]";
    // All rows use the same bits, but only the last names data clusters in its table, so the first
    // two must ignore them. In the last, entry 0 fills the first 2 MiB, entry 1 leaves the second
    // empty, and entries 2 and 3 take their bits from sectors 300 and 301.
    struct Case {
        const char *what;
        std::string l1;
        std::string set;
    } cases[] = {
        {"all ones", "1, 1, 1, 1", "[0, 8388608]"},
        {"all zeroes", "0, 0, 0, 0", ""},
        {"clusters", "1, 0, 300, 301", "[0, 2097152], " + bits},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image(ext_image(bitmap_feature(BITMAP_ID, c.l1, ", \"bits\": [" + bits + "]")));
        blk = open_blk(0);
        BlockDriverState *bs = blk_bs(blk);
        BdrvDirtyBitmap *bm = bdrv_find_dirty_bitmap(bs, BITMAP_ID);
        ASSERT_NE(bm, nullptr);
        // No second bitmap follows, so one feature gives exactly one bitmap.
        EXPECT_EQ(bdrv_dirty_bitmap_next(bm), nullptr);
        EXPECT_TRUE(bdrv_dirty_bitmap_readonly(bm));
        EXPECT_EQ(bdrv_dirty_bitmap_granularity(bm), 512u);
        EXPECT_EQ(bdrv_dirty_bitmap_size(bm), 8 * MiB);
        EXPECT_EQ(bitmap_hex(bm), fixture_bitmap_hex(c.set));
        blk_unref(blk);
    }
}

TEST_F(ParallelsTest, a_changed_bit_after_the_checksummed_start_fails_the_open)
{
    image(ext_image(bitmap_feature(BITMAP_ID, "1, 0, 0, 1")));
    std::string good = file_contents(img_);
    // 24 is the first byte behind the 8-byte magic and the 16-byte checksum, 511 the last of the
    // cluster, and 100 lies between. Together they show that the sum runs to the end of the
    // cluster and not just over the bytes in use.
    for (size_t at : {(size_t)24, (size_t)100, (size_t)511}) {
        SCOPED_TRACE(at);
        // Each round starts from the good image, so a single flipped bit is the only difference.
        std::string bad = good;
        bad[200 * 512 + at] ^= 0x10;
        ASSERT_TRUE(g_file_set_contents(img_.c_str(), bad.data(), (gssize)bad.size(), nullptr));
        ErrorCatch e;
        EXPECT_EQ(open_code(0, &e.err), nullptr);
        EXPECT_EQ(last_open_code, -EINVAL);
        EXPECT_EQ(e.text(), PARALLELS_EXT_ERR_CHECKSUM);
    }
}

TEST_F(ParallelsTest, extension_faults_give_their_messages)
{
    const std::string ok = bitmap_feature(BITMAP_ID, "0, 0, 0, 0");
    // A 512-byte cluster less the 24-byte extension header and a 24-byte feature header leaves 464
    // bytes of data. A data size of 465 is thus one too many, while 448 is accepted but leaves 16
    // bytes, too few for the next header. In the table size row, 8 MiB in 512-byte granules need
    // four clusters and the feature brings two.
    struct Case {
        const char *what;
        std::string desc;
        std::string error;
    } cases[] = {
        {"magic", ext_image(ok, R"(, "magic": 1234)"),
         string_printf(PARALLELS_EXT_ERR_MAGIC, 0x4d2ul, 0xAB234CEF23DCEA87ull)},
        {"checksum", ext_image(ok, R"(, "checksum": "00112233445566778899aabbccddeeff")"),
         PARALLELS_EXT_ERR_CHECKSUM},
        {"no room for a feature header",
         ext_image(bitmap_feature(BITMAP_ID, "0, 0, 0, 0", R"(, "data_size": 448)"),
                   R"(, "end": false)"),
         string_printf(PARALLELS_EXT_ERR_FEATURE_HEADER, 16, (size_t)24)},
        {"flags", ext_image(bitmap_feature(BITMAP_ID, "0, 0, 0, 0", R"(, "flags": 1)")),
         PARALLELS_EXT_ERR_FLAGS},
        {"data size",
         ext_image(bitmap_feature(BITMAP_ID, "0, 0, 0, 0", R"(, "data_size": 465)")),
         PARALLELS_EXT_ERR_DATA_SIZE},
        {"unknown", ext_image(R"({"magic": 4660, "data": ""})"),
         string_printf(PARALLELS_EXT_ERR_UNKNOWN, 0x1234ul)},
        {"bitmap size", ext_image(R"({"size": 100, "granularity": 1, "l1": [0, 0, 0, 0]})"),
         string_printf(PARALLELS_EXT_ERR_BITMAP_SIZE, 100l, 16384l)},
        {"small area", ext_image(R"({"data": "00112233445566778899aabbccddeeff"})"),
         string_printf(PARALLELS_EXT_ERR_BITMAP_AREA, (size_t)16, (size_t)32)},
        {"l1 overflow",
         ext_image(bitmap_feature(BITMAP_ID, "0, 0, 0, 0", R"(, "l1_size": 10)")),
         PARALLELS_EXT_ERR_L1_OVERFLOW},
        /* Not in the format's list of faults: a granule must be a power of two. */
        {"granularity", ext_image(R"({"size": 16384, "granularity": 3, "l1": [0, 0, 0, 0]})"),
         string_printf(PARALLELS_EXT_ERR_GRANULARITY, 3u)},
        {"table size", ext_image(bitmap_feature(BITMAP_ID, "0, 0")),
         string_printf(PARALLELS_EXT_ERR_TABLE_SIZE, 2u, 4ul)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image(c.desc);
        ErrorCatch e;
        EXPECT_EQ(open_code(0, &e.err), nullptr);
        EXPECT_EQ(last_open_code, -EINVAL);
        EXPECT_EQ(e.text(), c.error);
    }

    /* Read failures of the extension cluster and of a bitmap data cluster keep their errno. */
    struct Failure {
        int64_t offset;
        std::string error;
    } failures[] = {
        {200 * 512, error_with_errno(PARALLELS_EXT_ERR_READ, EIO)},
        {300 * 512, error_with_errno(PARALLELS_EXT_ERR_READ_DATA, EIO)},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.offset);
        image(ext_image(bitmap_feature(BITMAP_ID, "1, 0, 300, 1")));
        ErrorCatch e;
        open_over_test_file("", 0, &e.err, f.offset);
        EXPECT_EQ(bs_, nullptr);
        EXPECT_EQ(e.text(), f.error);
        // Closed by hand so that the next round can build its nodes anew, and in this order: the
        // hook must not be cleared while a node could still read through it.
        close_test_file();
        read_hook = ReadHook();
    }
}

TEST_F(ParallelsTest, a_corrupt_second_bitmap_takes_the_first_away)
{
    /* The extension is there, but the header does not name it: the node opens without it. */
    std::string second_ok = bitmap_feature(OTHER_ID, "1, 1, 0, 0");
    std::string second_bad = R"({"size": 16383, "granularity": 1, "l1": [0, 0, 0, 0]})";
    // Both rounds begin with a sound first bitmap. The second is sound in one round and claims
    // 16383 sectors instead of 16384 in the other.
    for (const std::string &second : {second_ok, second_bad}) {
        bool bad = second == second_bad;
        SCOPED_TRACE(bad);
        image(string_printf(R"({"size": 8388608, "cluster": 512, "length": 204800, "ext_off": 0,
                                "ext": {"sector": 200, "features": [%s, %s]}})",
                            bitmap_feature(BITMAP_ID, "1, 0, 0, 0").c_str(), second.c_str()));
        // With ext_off 0 the open succeeds and leaves a live node. If the bad extension were read
        // during the open, there would be no node left on which to look for the first bitmap.
        BlockBackend *blk = open_blk(0);
        BlockDriverState *bs = blk_bs(blk);
        ASSERT_EQ(bdrv_dirty_bitmap_first(bs), nullptr);
        ErrorCatch e;
        int ret;
        {
            // The block ends the lock guard before blk_unref, which changes the graph.
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            ret = parallels_read_format_extension(bs, 200 * 512, &e.err);
        }
        if (bad) {
            EXPECT_EQ(ret, -EINVAL);
            EXPECT_EQ(e.text(), string_printf(PARALLELS_EXT_ERR_BITMAP_SIZE, 16383l, 16384l));
            // Loading is all or nothing: the first bitmap had been read correctly by the time the
            // second failed, and it must be removed again.
            EXPECT_EQ(bdrv_dirty_bitmap_first(bs), nullptr);
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_NE(bdrv_find_dirty_bitmap(bs, BITMAP_ID), nullptr);
            EXPECT_NE(bdrv_find_dirty_bitmap(bs, OTHER_ID), nullptr);
        }
        blk_unref(blk);
    }
}

TEST_F(ParallelsTest, a_read_write_open_warns_and_loads_nothing)
{
    image(ext_image(bitmap_feature(BITMAP_ID, "1, 1, 1, 1")));
    // The warning starts with the program name, so a fixed name makes the whole line predictable.
    ScopedProgramName name("prog");
    CapturedOutput err(STDERR_FILENO);
    BlockBackend *blk = open_blk();
    EXPECT_EQ(err.take(), std::string("prog: warning: ") + PARALLELS_WARN_EXT_RW + "\n");
    EXPECT_EQ(bdrv_dirty_bitmap_first(blk_bs(blk)), nullptr);
    blk_unref(blk);
}

/*
 * Read-write sessions keep the extension's clusters: the extension at
 * sector 131 and the bitmap data at 132 are neither reused for guest
 * clusters nor cut off, so a later read-only open loads the same bitmap.
 */
TEST_F(ParallelsTest, the_extension_survives_read_write_sessions)
{
    // Both ranges lie in the first 2 MiB, whose bits are at sector 132. The last table entry is 1,
    // which adds the final 2 MiB to the expected set.
    const std::string bits = R"([[4096, 512], [1000448, 1024]])";
    const std::string set = "[4096, 512], [1000448, 1024], [6291456, 2097152]";
    // The rows place the extension where it is at risk in different ways: between guest clusters,
    // with free sectors 130 and 133 around it that invite reuse; behind the last guest cluster,
    // where cutting the tail would remove it; and in an image left in use, where the repair must
    // not count it as a leak.
    struct Case {
        const char *what;
        const char *bat;  /* entries in use */
        const char *data; /* their contents */
        int64_t length;   /* the file */
        bool unclean;
        std::string repair; /* what the open-time repair says */
    } cases[] = {
        {"in holes between data", "[129, 134]",
         R"([{"sector": 129, "length": 512, "byte": 97}, {"sector": 134, "length": 512, "byte": 98}])",
         135 * 512, false, ""},
        {"after the data", "[129, 130]",
         R"([{"sector": 129, "length": 512, "byte": 97}, {"sector": 130, "length": 512, "byte": 98}])",
         133 * 512, false, ""},
        {"through the repair", "[129, 134]",
         R"([{"sector": 129, "length": 512, "byte": 97}, {"sector": 134, "length": 512, "byte": 98}])",
         135 * 512, true, string_printf(PARALLELS_CHECK_UNCLOSED, PARALLELS_CHECK_REPAIRING)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string desc = string_printf(
            R"({"size": 8388608, "cluster": 512, "bat": %s, "data": %s,
                "length": %lld, "inuse": %u,
                "ext": {"sector": 131, "features": [%s]}})",
            "BAT", c.data, (long long)c.length, c.unclean ? 0x746F6E59u : 0u,
            bitmap_feature(BITMAP_ID, "132, 0, 0, 1", ", \"bits\": " + bits).c_str());
        /* The BAT: the used entries, then zeroes up to 16384. */
        std::string entries = c.bat;
        // Drops the closing bracket so that the zeroes can follow. The loop starts at 2 because
        // each row names two used entries.
        entries.pop_back();
        for (int i = 2; i < 16384; i++) {
            entries += ", 0";
        }
        entries += "]";
        // The search is case-sensitive, so it finds the placeholder and not the "bat" key before
        // it.
        desc.replace(desc.find("BAT"), 3, entries);
        image(desc);

        CapturedOutput err(STDERR_FILENO);
        BlockBackend *blk = open_blk(BDRV_O_RDWR, ",prealloc-size=512");
        std::string said = err.take();
        // The first line is the warning about an extension in a read-write open; what follows it
        // must be the repair's own output, or nothing for a clean image.
        EXPECT_EQ(said.substr(said.find('\n') + 1), c.repair);
        // Six new clusters are more than the holes around the extension can hold, so the allocator
        // has to fill gaps and also grow the file, passing sectors 131 and 132 both times.
        for (int i = 2; i < 8; i++) {
            std::string s = pattern((char)('a' + i));
            ASSERT_EQ(blk_pwrite(blk, i * 512, 512, s.data(), BdrvRequestFlags(0)), 0);
        }
        blk_unref(blk);

        YRef<YDict> h = parse();
        std::vector<int64_t> entries_now = bat_of(h.get());
        for (int i = 0; i < 8; i++) {
            EXPECT_NE(entries_now[i], 131) << i;
            EXPECT_NE(entries_now[i], 132) << i;
        }
        // The bitmap data end at sector 133, so a shorter file would mean that the cut at close
        // had removed them.
        EXPECT_GE(ydict_get_int(h.get(), "file_size"), 133 * 512);

        blk = open_blk(0);
        BdrvDirtyBitmap *bm = bdrv_find_dirty_bitmap(blk_bs(blk), BITMAP_ID);
        ASSERT_NE(bm, nullptr);
        EXPECT_EQ(bitmap_hex(bm), fixture_bitmap_hex(set));
        std::string buf(8 * 512, 'x');
        ASSERT_EQ(blk_pread(blk, 0, 8 * 512, buf.data(), BdrvRequestFlags(0)), 0);
        // The expected data run from 'a' to 'h': the first two clusters come from the image (bytes
        // 97 and 98), the other six from the writes above.
        std::string want;
        for (int i = 0; i < 8; i++) {
            want += pattern((char)('a' + i));
        }
        EXPECT_EQ(buf, want);
        blk_unref(blk);
    }
}

TEST_F(ParallelsTest, a_bat_entry_into_the_extension_is_repaired_as_a_duplicate)
{
    // Entry 0 is a proper data cluster. Entry 1 points at sector 131, where the extension lies, so
    // the same cluster is claimed twice.
    std::string entries = "[129, 131";
    for (int i = 2; i < 16384; i++) {
        entries += ", 0";
    }
    entries += "]";
    image(string_printf(
        R"({"size": 8388608, "cluster": 512, "bat": %s, "length": 68096,
                            "data": [{"sector": 129, "length": 512, "byte": 97}],
                            "ext": {"sector": 131, "features": [%s]}})",
        entries.c_str(),
        bitmap_feature(BITMAP_ID, "132, 0, 0, 1", R"(, "bits": [[0, 4096]])").c_str()));
    // Saved before the repair, because guest cluster 1 must afterwards still read these bytes, now
    // from a copy.
    std::string ext_cluster = file_contents(img_).substr(131 * 512, 512);
    CapturedOutput warning(STDERR_FILENO);
    BlockDriverState *bs =
        open_code(BDRV_O_RDWR | PARALLELS_OPEN_FOR_CHECK, &error_abort, ",prealloc-size=512");
    warning.take();
    BdrvCheckResult res = {};
    CapturedOutput err(STDERR_FILENO);
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        ASSERT_EQ(bdrv_check(bs, &res, BdrvCheckMode(BDRV_FIX_ERRORS | BDRV_FIX_LEAKED)), 0);
    }
    EXPECT_EQ(err.take(),
              string_printf(PARALLELS_CHECK_DUPLICATE, PARALLELS_CHECK_REPAIRING, 1u));
    EXPECT_EQ(res.corruptions, 1);
    EXPECT_EQ(res.corruptions_fixed, 1);
    EXPECT_EQ(res.leaks, 0);
    // The end is that of the bitmap data in sector 132, not that of the last guest cluster, so the
    // extension counts as part of the image.
    EXPECT_EQ(res.image_end_offset, 133 * 512);
    bdrv_unref(bs);

    /* The entry took the hole at sector 130 with a copy; the extension stays whole. */
    EXPECT_EQ(bat_of(parse().get())[1], 130);
    BlockBackend *blk = open_blk(0);
    BdrvDirtyBitmap *bm = bdrv_find_dirty_bitmap(blk_bs(blk), BITMAP_ID);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bitmap_hex(bm), fixture_bitmap_hex("[0, 4096], [6291456, 2097152]"));
    std::string buf(512, 'x');
    ASSERT_EQ(blk_pread(blk, 512, 512, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, ext_cluster);
    blk_unref(blk);
}

/* ---- Check and repair ---- */

/* What a check reports beside its lines. */
struct CheckCounts {
    // The rows of the check table fill these fields by position, so their order must not change
    // without the table.
    int corruptions, corruptions_fixed, leaks, leaks_fixed, check_errors;
    // The image end the check has to report. When leaks are repaired it is also the exact size the
    // file must have.
    int64_t image_end;
};

TEST_F(ParallelsTest, check_reports_and_repairs_each_fault)
{
    const char *one = R"([{"sector": 128, "length": 65536, "byte": 49}])";
    const int both = BDRV_FIX_ERRORS | BDRV_FIX_LEAKED;
    // Cluster 1 is the one sound data cluster, so the image ends at 131072. The leak rows have a
    // file of 360448 bytes: 229376 too many, which is 3.5 clusters and counts as 4. The repaired
    // duplicate gets a copy in cluster 2, moving the end to 196608. Mode 0 only reports, so faults
    // are counted but not fixed.
    struct Case {
        const char *what;
        std::string desc;
        int mode;
        // The exact error output; an extra or reordered line fails the row.
        std::string lines;
        CheckCounts counts;
        // Runs after the node is gone, so it sees the header and BAT as the close left them. It
        // may be null when there is nothing to look at in the file.
        std::function<void()> after; /* with the node closed */
    } cases[] = {
        {"unclean",
         string_printf(R"({"bat": [1], "inuse": 1953459801, "data": %s})", one),
         0,
         string_printf(PARALLELS_CHECK_UNCLOSED, PARALLELS_CHECK_ERROR),
         {1, 0, 0, 0, 0, 131072},
         nullptr},
        {"unclean repaired",
         string_printf(R"({"bat": [1], "inuse": 1953459801, "data": %s})", one),
         BDRV_FIX_ERRORS,
         string_printf(PARALLELS_CHECK_UNCLOSED, PARALLELS_CHECK_REPAIRING),
         {1, 1, 0, 0, 0, 131072},
         [&] { EXPECT_EQ(ydict_get_int(parse().get(), "inuse"), 0); }},
        {"data offset",
         string_printf(R"({"bat": [1], "data_off": 5, "data": %s})", one),
         0,
         string_printf(PARALLELS_CHECK_DATA_OFF, PARALLELS_CHECK_ERROR),
         {1, 0, 0, 0, 0, 131072},
         [&] { EXPECT_EQ(ydict_get_int(parse().get(), "data_off"), 5); }},
        {"data offset repaired",
         string_printf(R"({"bat": [1], "data_off": 5, "data": %s})", one),
         BDRV_FIX_ERRORS,
         string_printf(PARALLELS_CHECK_DATA_OFF, PARALLELS_CHECK_REPAIRING),
         {1, 1, 0, 0, 0, 131072},
         [&] { EXPECT_EQ(ydict_get_int(parse().get(), "data_off"), 128); }},
        {"outside",
         string_printf(R"({"bat": [1, 13], "data": %s})", one),
         0,
         string_printf(PARALLELS_CHECK_OUTSIDE, PARALLELS_CHECK_ERROR, 1u),
         {1, 0, 0, 0, 0, 131072},
         nullptr},
        /* Nothing stays inside the file: the image ends where its data start. */
        {"all outside",
         R"({"bat": [40]})",
         BDRV_FIX_ERRORS,
         string_printf(PARALLELS_CHECK_OUTSIDE, PARALLELS_CHECK_REPAIRING, 0u),
         {1, 1, 0, 0, 0, 65536},
         [&] {
             YRef<YDict> h = parse();
             EXPECT_THAT(bat_of(h.get()), ElementsAre(0));
             EXPECT_EQ(ydict_get_int(h.get(), "file_size"), 65536);
         }},
        {"leak",
         string_printf(R"({"bat": [1], "data": %s, "length": 360448})", one),
         0,
         string_printf(PARALLELS_CHECK_LEAK, PARALLELS_CHECK_ERROR, 229376l),
         {0, 0, 4, 0, 0, 131072},
         nullptr},
        {"leak repaired",
         string_printf(R"({"bat": [1], "data": %s, "length": 360448})", one),
         BDRV_FIX_LEAKED,
         string_printf(PARALLELS_CHECK_LEAK, PARALLELS_CHECK_REPAIRING, 229376l),
         {0, 0, 4, 4, 0, 131072},
         nullptr},
        {"duplicate",
         string_printf(R"({"bat": [1, 1], "data": %s})", one),
         0,
         string_printf(PARALLELS_CHECK_DUPLICATE, PARALLELS_CHECK_ERROR, 1u),
         {1, 0, 0, 0, 0, 131072},
         nullptr},
        {"duplicate repaired",
         string_printf(R"({"bat": [1, 1], "data": %s})", one),
         both,
         string_printf(PARALLELS_CHECK_DUPLICATE, PARALLELS_CHECK_REPAIRING, 1u),
         {1, 1, 0, 0, 0, 196608},
         [&] {
             YRef<YDict> h = parse();
             EXPECT_THAT(bat_of(h.get()), ElementsAre(1, 2));
             // The text from 131072 to the end of the file equals one cluster of '1', so this also
             // shows that nothing follows the copy.
             EXPECT_EQ(file_contents(img_).substr(131072), pattern('1', 65536));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image(c.desc);
        // With the check flag the driver opens even an unclean image without repairing it;
        // otherwise the faults would be gone before bdrv_check could count them.
        BlockDriverState *bs = open_code(BDRV_O_RDWR | PARALLELS_OPEN_FOR_CHECK, &error_abort,
                                         ",prealloc-size=64K");
        BdrvCheckResult res = {};
        // The capture begins after the open, so it holds the lines of the check alone.
        CapturedOutput err(STDERR_FILENO);
        int ret;
        {
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            ret = bdrv_check(bs, &res, BdrvCheckMode(c.mode));
        }
        EXPECT_EQ(err.take(), c.lines);
        // Faults that were found are not a failure of the check. They appear in the counts, and
        // the return value stays 0 whether or not they were repaired.
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(res.corruptions, c.counts.corruptions);
        EXPECT_EQ(res.corruptions_fixed, c.counts.corruptions_fixed);
        EXPECT_EQ(res.leaks, c.counts.leaks);
        EXPECT_EQ(res.leaks_fixed, c.counts.leaks_fixed);
        EXPECT_EQ(res.check_errors, c.counts.check_errors);
        EXPECT_EQ(res.image_end_offset, c.counts.image_end);
        if (c.mode & BDRV_FIX_LEAKED) {
            /* Cut back exactly, before close cuts anything. */
            struct stat st;
            ASSERT_EQ(stat(img_.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, c.counts.image_end);
        }
        bdrv_unref(bs);
        if (c.after) {
            c.after();
        }
    }
}

TEST_F(ParallelsTest, check_counts_fragments_and_allocated_clusters)
{
    // From cluster 1 to 2 the data are contiguous, from 2 to 4 they jump, which makes one
    // fragment. File cluster 3 belongs to no entry, yet no leak is expected: it is a hole inside
    // the data, not a tail behind them.
    image(R"({"bat": [1, 2, 4, 0], "data": [{"sector": 128, "length": 262144, "byte": 1}]})");
    BlockDriverState *bs = open_code(0, &error_abort);
    BdrvCheckResult res = {};
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        ASSERT_EQ(bdrv_check(bs, &res, BdrvCheckMode(0)), 0);
    }
    EXPECT_EQ(res.total_clusters, 4u);
    EXPECT_EQ(res.allocated_clusters, 3u);
    EXPECT_EQ(res.fragmented_clusters, 1u);
    EXPECT_EQ(res.compressed_clusters, 0u);
    EXPECT_EQ(res.corruptions + res.leaks + res.check_errors, 0);
    bdrv_unref(bs);
}

TEST_F(ParallelsTest, a_failing_flush_after_the_check_counts_as_a_check_error)
{
    image(R"({"bat": [1], "data": [{"sector": 128, "length": 65536, "byte": 1}]})");
    open_over_test_file(",prealloc-size=64K", BDRV_O_RDWR | PARALLELS_OPEN_FOR_CHECK);
    std::string s = pattern('2');
    ASSERT_EQ(blk_pwrite(blk_, 0, 512, s.data(), BdrvRequestFlags(0)), 0);
    // Set after the write, so the flush that belongs to the check is the request that fails.
    test_block_driver_fail(t_.get(), "bdrv_co_flush_to_disk", EIO);
    BdrvCheckResult res = {};
    int ret;
    {
        CapturedOutput err(STDERR_FILENO);
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        ret = bdrv_check(bs_, &res, BdrvCheckMode(0));
    }
    // The failure is reported twice, as the return value and as one check error, even though the
    // image itself has no fault.
    EXPECT_EQ(ret, -EIO);
    EXPECT_EQ(res.check_errors, 1);
    // Lifted again so that the flush at close in TearDown can succeed.
    test_block_driver_fail(t_.get(), "bdrv_co_flush_to_disk", 0);
}

TEST_F(ParallelsTest, a_repair_that_fails_at_open_fails_the_open)
{
    /* In use, with a leak whose cut the file refuses. */
    image(R"({"bat": [1], "inuse": 1953459801, "length": 196608,
              "data": [{"sector": 128, "length": 65536, "byte": 1}]})");
    // The nodes are built by hand because the truncate has to be made to fail before the format
    // opens, and open_over_test_file creates the driver and opens the format in one go.
    t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "parallels-file");
    test_block_driver_fill_io(t_.get(), TEST_IO_PART);
    for (const char *slot : {"bdrv_co_flush_to_disk", "bdrv_co_truncate"}) {
        ASSERT_TRUE(test_block_driver_fill(t_.get(), slot));
    }
    test_block_driver_set_file(t_.get(), img_.c_str());
    test_block_driver_fail(t_.get(), "bdrv_co_truncate", EIO);
    // The size repeats the image's length of three clusters. The data end after two, so the repair
    // wants to cut 65536 bytes.
    f_ = test_node_new_sized(t_.get(), "f", 196608);
    ErrorCatch e;
    CapturedOutput err(STDERR_FILENO);
    // bs_ stays null, and TearDown releases f_ and t_.
    EXPECT_EQ(format_node_over("f", "driver=parallels", BDRV_O_RDWR, &e.err), nullptr);
    std::string said = err.take();
    // Looks for a part of the output only, as the line about the unclosed image is printed as
    // well. The leak is announced before the cut is tried, so it appears even though the repair
    // fails.
    EXPECT_THAT(said, HasSubstr(string_printf(PARALLELS_CHECK_LEAK, PARALLELS_CHECK_REPAIRING,
                                              65536l)));
    EXPECT_EQ(e.text(), error_with_errno(PARALLELS_ERR_REPAIR, EIO));
}

} // namespace

} // namespace parallels_test
