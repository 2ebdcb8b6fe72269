/*
 * The "vdi" format driver: open checks over images the python fixture
 * (tests/support/fixtures/vdi.py) writes, the allocated-block count that
 * keeps broken images read-only, the probe, creation from options and
 * from a record checked by the fixture's parser and `file`, reads and
 * block status, allocating writes seen on an in-memory file child of the
 * test driver (slot log), the block map made durable by flush with
 * injected failures and gates, concurrent allocations, and the check.
 */
#include "block/formats/vdi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/io/io.h"
#include "block/graph/reopen.h"
#include "block/formats/vdi-messages.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"
#include "yapi/yapi-visit-block-core.h"

namespace vdi_test {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

constexpr int64_t MiB = 1024 * 1024;
// Map entries are unsigned 32-bit numbers. Being unsigned, this converts to 4294967295 in the
// int64_t vectors that map_of returns, the same number the JSON specs spell out, and not to -1.
constexpr uint32_t UNALLOCATED = 0xffffffff;
constexpr uint32_t DISCARDED = 0xfffffffe;

/* The driver's open code of the last open through the "vdi-code" variant. */
int last_open_code;

// bdrv_open() gives its caller a node or null, so the errno a format driver returned is lost on
// the way. This wrapper stands in the open slot of the "vdi-code" variant, calls the real driver's
// open and keeps the value for the test to read.
int vdi_open_recording(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    last_open_code = bdrv_vdi.bdrv_open(bs, options, flags, errp);
    return last_open_code;
}

/* What the file child's write slot does before the test driver sees a write. */
struct WriteHook {
    // The slot's previous function, saved by hook_writes() before it installs the hook. Writes
    // that are neither failed nor parked go on to it, so they are logged and stored as usual.
    int (*original)(BlockDriverState *, int64_t, int64_t, YOVAIOVector *, size_t,
                    BdrvRequestFlags) = nullptr;
    TestBlockDriver *t = nullptr;
    // No write has a negative offset, so -1 switches the injection off; the same holds for
    // park_offset.
    int64_t fail_offset = -1; /* fails the next write at this offset, once */
    int fail_errno = EIO;
    int64_t park_offset = -1; /* sends writes at this offset through the gated plain slot */
};
// A global, because the write slot's signature has no room for a test's own pointer. TearDown puts
// it back to its defaults so that one test's offsets and driver pointer do not reach the next.
WriteHook hook;

// Sorts writes by file offset: offset 0 is the header, 512 the first map sector and 1024 the first
// data block in the images used here. The failure check comes first, so an offset set for both
// failing and parking fails once and parks after that.
int hooked_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                        size_t yiov_offset, BdrvRequestFlags flags)
{
    if (offset == hook.fail_offset) {
        // Disarmed before returning, so a retry of the same write gets through. The flush tests
        // depend on this, and a test that wants two failures has to set the offset again.
        hook.fail_offset = -1;
        // The failed write never reaches the original slot, so it would leave no trace in the log.
        // This entry keeps its place in the order, and file_calls() shows it as "fail OFFSET".
        test_log_call(hook.t, "injected", "%lld", (long long)offset);
        return -hook.fail_errno;
    }
    // The plain slot takes no offset into the vector, so a write whose data starts further in
    // cannot be handed to it and stays on the original path.
    if (offset == hook.park_offset && yiov_offset == 0) {
        // Gates belong to one slot. Sending just this offset through bdrv_co_pwritev lets a test
        // hold the map sector's write while other writes keep flowing through
        // bdrv_co_pwritev_part.
        return hook.t->drv.bdrv_co_pwritev(bs, offset, bytes, yiov, flags);
    }
    return hook.original(bs, offset, bytes, yiov, yiov_offset, flags);
}

class VdiTest : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("vdi");
        img_ = dir_.path("a.vdi");
    }

    // Undoes the setup from the top of the stack down: the backend, the node under it, then the
    // test driver that the node's file child runs on. Tests that drop blk_ or bs_ themselves set
    // them to null, or they would be released a second time here.
    void TearDown() override
    {
        if (code_) {
            BlockDriver restore = saved_code_drv_;
            // The saved record holds the list links as they were when it was copied. Drivers
            // registered or removed since may have changed them, so the current links are kept and
            // the other fields restored.
            restore.list = code_->drv.list;
            code_->drv = restore;
        }
        if (blk_) {
            blk_unref(blk_);
        }
        if (bs_) {
            bdrv_unref(bs_);
        }
        // Goes after the nodes, since closing them may still call into this driver's slots.
        t_.reset();
        hook = WriteHook();
        FormatKitTest::TearDown();
    }

    /* Writes the fixture image the JSON description asks for at img_. */
    void image(const std::string &spec)
    {
        PeerResult r = run_format_fixture("vdi", {"image", img_, spec});
        ASSERT_TRUE(r.ok()) << r;
    }

    /* The header, map and file size of img_ as the fixture parses them. */
    YRef<YDict> parse()
    {
        PeerResult r = run_format_fixture("vdi", {"parse", img_});
        // EXPECT and not ASSERT: a failed ASSERT returns from the function without a value, which
        // gtest allows in void functions but not in one that returns a dictionary.
        EXPECT_TRUE(r.ok()) << r;
        return test_json_dict(r.out.c_str());
    }

    std::vector<int64_t> map_of(YDict *h) { return test_json_ints(h, "map"); }

    /* Opens img_ through a variant that records the driver's open code. */
    BlockDriverState *open_code(int flags, Error **errp)
    {
        // The variant is built on the first call of a test and reused by later ones, so
        // saved_code_drv_ holds the record as registered and never an already patched copy.
        if (!code_) {
            code_ = test_block_driver_registered(TEST_DRIVER_FORMAT, "vdi-code");
            saved_code_drv_ = code_->drv;
            /* The vdi record under the variant's names, its list links kept. */
            BlockDriver copy = bdrv_vdi;
            // The names stay the variant's own so that "driver=vdi-code" finds it. The links must
            // stay too: this record sits in the driver list, and taking over those of bdrv_vdi
            // would break the chain.
            copy.format_name = code_->drv.format_name;
            copy.protocol_name = code_->drv.protocol_name;
            copy.list = code_->drv.list;
            copy.bdrv_open = vdi_open_recording;
            // Without a probe the variant cannot compete with the real "vdi" driver when an image
            // is opened without naming a format.
            copy.bdrv_probe = nullptr;
            code_->drv = copy;
        }
        // Neither 0 nor a negative errno, so an open that fails before it gets to the driver is
        // not mistaken for the result of an earlier one.
        last_open_code = 1;
        return bdrv_open(nullptr, nullptr,
                         format_options(("driver=vdi-code,file.filename=" + img_).c_str()),
                         flags, errp);
    }

    /* A backend over a vdi node over img_. */
    BlockBackend *open_blk(int flags = BDRV_O_RDWR)
    {
        // The caller owns the returned backend and drops it with blk_unref(). Tests do so before
        // they parse the file, so that the parser sees what the closed image left behind.
        return format_blk_open(("driver=vdi,file.filename=" + img_).c_str(), flags);
    }

    /* A vdi node bs_ over test-driver node "f" kept in img_, and a backend blk_ over it. */
    void open_over_test_file()
    {
        // Builds the stack from the bottom: test driver, node "f" on the host file, vdi node,
        // backend. image() must have run first, because the size of "f" is taken from the file on
        // disk.
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "vdi-file");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        // Fills the flush slot, so that a flush which reaches the file leaves a log entry for
        // file_calls() to report.
        ASSERT_TRUE(test_block_driver_fill(t_.get(), "bdrv_co_flush_to_disk"));
        test_block_driver_set_file(t_.get(), img_.c_str());
        struct stat st;
        ASSERT_EQ(stat(img_.c_str(), &st), 0);
        BlockDriverState *f = test_node_new_sized(t_.get(), "f", st.st_size);
        bs_ = format_node_over("f", "driver=vdi");
        // The vdi node holds "f" through its file child, so the reference taken here is no longer
        // needed.
        bdrv_unref(f);
        blk_ = blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                               BLK_PERM_MASK_ALL, &error_abort);
        // Drops what opening the image logged, so that file_calls() starts with the test's own
        // requests.
        test_block_calls_clear();
    }

    /* Routes the test file's writes through hooked_pwritev_part. */
    void hook_writes()
    {
        // Needs t_, so open_over_test_file() comes first. Call it once per driver: a second call
        // would save the hook as its own original, and the next ordinary write would recurse
        // without end.
        hook.t = t_.get();
        hook.original = t_->drv.bdrv_co_pwritev_part;
        t_->drv.bdrv_co_pwritev_part = hooked_pwritev_part;
    }

    /* The file child's writes and flushes as "w OFFSET BYTES", "flush" and "fail OFFSET". */
    std::vector<std::string> file_calls()
    {
        std::vector<std::string> out;
        for (const std::string &c : test_block_driver_calls(t_.get())) {
            long long off, len;
            // A write may arrive through either slot, depending on whether the hook parked it, and
            // both become the same "w" entry. sscanf must convert two numbers to match. Calls that
            // fit none of the patterns, such as reads, are left out, so the expected lists speak
            // of writes and flushes alone.
            if (sscanf(c.c_str(), "bdrv_co_pwritev_part(f, %lld, %lld", &off, &len) == 2 ||
                sscanf(c.c_str(), "bdrv_co_pwritev(f, %lld, %lld", &off, &len) == 2) {
                out.push_back(string_printf("w %lld %lld", off, len));
            } else if (c == "bdrv_co_flush_to_disk(f)") {
                out.push_back("flush");
            } else if (sscanf(c.c_str(), "injected(%lld", &off) == 1) {
                out.push_back(string_printf("fail %lld", off));
            }
        }
        return out;
    }

    std::string img_;
    TestBlockDriver *code_ = nullptr;
    BlockDriver saved_code_drv_ = {};
    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

/* A request run in its own coroutine, that the test can let park and then wait for. */
struct Pending {
    std::function<int()> fn;
    // Not a possible success or errno, so a request that never finished is not taken for one that
    // returned 0.
    int ret = 1;
    bool done = false;

    // The coroutine is entered at once and runs until it first yields, so the order in which
    // Pending objects are made is the order in which the requests start.
    explicit Pending(std::function<int()> f) : fn(std::move(f))
    {
        yova_aio_coroutine_enter(yova_get_aio_context(),
                                 yova_coroutine_create(
                                     [](void *opaque) {
                                         // The coroutine keeps the object's address until it ends.
                                         // A Pending must therefore stay where it is and be waited
                                         // for before it leaves scope.
                                         Pending *p = static_cast<Pending *>(opaque);
                                         p->ret = p->fn();
                                         p->done = true;
                                     },
                                     this));
    }

    // Runs the event loop until the coroutine has stored its result, and returns at once if it
    // already has. The poll blocks, so a gate that the request depends on must be opened before
    // this is called.
    int wait()
    {
        while (!done) {
            aio_poll(yova_get_aio_context(), true);
        }
        return ret;
    }
};

std::string pattern(char c, size_t n = 4096)
{
    return std::string(n, c);
}

/* ---- Open ---- */

TEST_F(VdiTest, open_checks_run_in_order_with_their_messages_and_codes)
{
    // The specs give decimals where the messages give parts. Version 65538 is 0x00010002, so major
    // 1 and minor 2; 131073 is 0x00020001, so 2 and 1. The size limit is the largest block count
    // times the block size: 536870784 * 1 MiB = 0x1fffff8000000, and the first case asks for
    // 0x2000000000001.
    struct Case {
        const char *what;
        std::string spec;
        std::string error;
        int code;
    } cases[] = {
        {"size above the limit", R"({"size": 1048576, "disk_size": 562949953421313})",
         string_printf(VDI_ERR_SIZE, 0x2000000000001ul, 0x1fffff8000000ul), -ENOTSUP},
        {"bad signature", R"({"signature": 305419896})",
         string_printf(VDI_ERR_SIGNATURE, 0x12345678u), -EINVAL},
        {"version 1.2", R"({"version": 65538})", string_printf(VDI_ERR_VERSION, 1u, 2u),
         -ENOTSUP},
        {"map offset", R"({"bmap_offset": 520})", string_printf(VDI_ERR_BMAP_ALIGN, 520u),
         -ENOTSUP},
        {"data offset", R"({"data_offset": 1030})", string_printf(VDI_ERR_DATA_ALIGN, 1030u),
         -ENOTSUP},
        {"sector size", R"({"sector_size": 4096})",
         string_printf(VDI_ERR_SECTOR_SIZE, 4096u, 512ull), -ENOTSUP},
        {"block size", R"({"block_size": 2097152})",
         string_printf(VDI_ERR_BLOCK_SIZE, 2097152u, 1048576u), -ENOTSUP},
        {"disk beyond the map", R"({"size": 5242880, "blocks_in_image": 4})",
         string_printf(VDI_ERR_DISK_SIZE, 5242880ul, 4194304ul), -ENOTSUP},
        {"link", R"({"uuid_link": "12345678-9abc-4def-8123-456789abcdef"})", VDI_ERR_LINK_UUID,
         -ENOTSUP},
        {"parent", R"({"uuid_parent": "12345678-9abc-4def-8123-456789abcdef"})",
         VDI_ERR_PARENT_UUID, -ENOTSUP},
        {"too many blocks",
         R"({"size": 1048576, "map": [4294967295], "blocks_in_image": 536870785})",
         string_printf(VDI_ERR_TOO_MANY_BLOCKS, 536870785u, 536870784u), -ENOTSUP},
        /* Two faults: the earlier check speaks. */
        {"signature before version", R"({"signature": 1, "version": 65538})",
         string_printf(VDI_ERR_SIGNATURE, 1u), -EINVAL},
        {"version before sector size", R"({"version": 131073, "sector_size": 4096})",
         string_printf(VDI_ERR_VERSION, 2u, 1u), -ENOTSUP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image(c.spec);
        ErrorCatch e;
        EXPECT_EQ(open_code(BDRV_O_RDWR, &e.err), nullptr);
        // The null node says just that the open failed; the errno comes from the recording
        // wrapper.
        EXPECT_EQ(last_open_code, c.code);
        EXPECT_EQ(e.text(), c.error);
    }
}

TEST_F(VdiTest, a_disk_size_off_the_sector_grid_opens_rounded_up)
{
    image(R"({"size": 1000})");
    BlockBackend *blk = open_blk();
    // 1000 bytes take two sectors of 512, so the node reports 1024.
    EXPECT_EQ(blk_getlength(blk), 1024);
    blk_unref(blk);
}

TEST_F(VdiTest, probe_needs_a_whole_header_with_the_signature)
{
    std::vector<uint8_t> buf(512, 0);
    uint32_t sig = GUINT32_TO_LE(VDI_SIGNATURE);
    // The signature sits 64 bytes into the header, in little-endian order whatever the host uses.
    memcpy(&buf[64], &sig, 4);
    EXPECT_EQ(bdrv_vdi.bdrv_probe(buf.data(), 512, nullptr), 100);
    // One byte short of the 512-byte header scores 0 although the signature itself lies well
    // inside the buffer.
    EXPECT_EQ(bdrv_vdi.bdrv_probe(buf.data(), 511, nullptr), 0);
    buf[64] ^= 1;
    EXPECT_EQ(bdrv_vdi.bdrv_probe(buf.data(), 512, nullptr), 0);

    /* Opening without a format finds it. */
    image("{}");
    BlockBackend *blk = format_blk_open(("file.filename=" + img_).c_str());
    EXPECT_STREQ(blk_bs(blk)->drv->format_name, "vdi");
    blk_unref(blk);
}

TEST_F(VdiTest, an_allocated_count_below_a_used_block_keeps_the_image_read_only)
{
    // In the first case virtual block 1 already uses data block 2, and a count of 2 would hand out
    // number 2 next, giving two virtual blocks the same storage. In the second, a count of 10
    // covers entry 9 but cannot be right for an image of 4 blocks.
    struct Case {
        const char *what;
        const char *spec;
        std::string error;
    } cases[] = {
        /* Entry 2 at or above the count: the next block would share data block 2. */
        {"entry at the count", R"({"map": [0, 2, 4294967295, 1], "blocks_allocated": 2})",
         string_printf(VDI_ERR_ENTRY_ABOVE_COUNT, 2u, 2u)},
        /* Below the count, but past the block count: the map, not the count, is broken. */
        {"entry past the blocks",
         R"({"map": [0, 9, 4294967295, 4294967295], "blocks_allocated": 10})",
         string_printf(VDI_ERR_COUNT_ABOVE_BLOCKS, 10u, 4u)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image(c.spec);
        ErrorCatch e;
        EXPECT_EQ(open_code(BDRV_O_RDWR, &e.err), nullptr);
        EXPECT_EQ(last_open_code, -EINVAL);
        EXPECT_EQ(e.text(), c.error);

        /* Read-only, it opens, reads and checks; a change to read-write is refused. */
        BlockDriverState *bs = open_code(0, &error_abort);
        EXPECT_EQ(last_open_code, 0);
        BdrvCheckResult res = {};
        CapturedOutput err(STDERR_FILENO);
        {
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            // A return of 0 means the check ran to its end. What it found is in res and on stderr,
            // which is captured here to keep it out of the test's output.
            EXPECT_EQ(bdrv_check(bs, &res, BdrvCheckMode(0)), 0);
        }
        err.take();
        ErrorCatch re;
        // The reopen must repeat the test made at open time; otherwise a read-only open followed
        // by a reopen would be a way around the refusal. The same message shows that it does.
        EXPECT_LT(bdrv_reopen_set_read_only(bs, false, &re.err), 0);
        EXPECT_EQ(re.text(), c.error);
        bdrv_unref(bs);
    }
}

TEST_F(VdiTest, an_allocated_count_above_every_used_block_is_corrected_by_the_next_allocation)
{
    // The next block number follows from the map and not from the header: the highest used entry
    // plus one. Map [0, 2, -, 1] gives 3 and a new count of 4; with just entry 0 in use it gives 1
    // and a count of 2; with an empty map it gives 0 and a count of 1.
    struct Case {
        const char *what;
        const char *spec;
        std::vector<int64_t> map_after; /* after a write into virtual block 2 */
        int64_t count_after;
    } cases[] = {
        {"above the used blocks",
         R"({"map": [0, 2, 4294967295, 1], "blocks_allocated": 4})",
         {0, 2, 3, 1},
         4},
        /* Counting on would reach 0xfffffffe, which reads as unallocated. */
        {"near the top",
         R"({"map": [0, 4294967295, 4294967295, 4294967295], "blocks_allocated": 4294967294})",
         {0, UNALLOCATED, 1, UNALLOCATED},
         2},
        {"above the blocks",
         R"({"blocks_allocated": 5})",
         {UNALLOCATED, UNALLOCATED, 0, UNALLOCATED},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image(c.spec);
        int64_t count_before = ydict_get_int(parse().get(), "blocks_allocated");

        /* Opened read-write and closed again, the header is left as it was. */
        blk_unref(open_blk());
        // Opening does not write the corrected count. Until an allocation needs it, the header
        // keeps the value it had.
        EXPECT_EQ(ydict_get_int(parse().get(), "blocks_allocated"), count_before);

        /* Before the allocation the check still sees the header's count. */
        BlockBackend *blk = open_blk();
        BdrvCheckResult res = {};
        CapturedOutput err(STDERR_FILENO);
        {
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            EXPECT_EQ(bdrv_check(blk_bs(blk), &res, BdrvCheckMode(0)), 0);
        }
        EXPECT_THAT(err.take(), HasSubstr("allocated blocks mismatch"));
        EXPECT_EQ(res.corruptions, 1);

        std::string data = pattern('n');
        // 2 MiB is the start of virtual block 2, which is unallocated in each of the cases, so
        // this write has to allocate.
        ASSERT_EQ(blk_pwrite(blk, 2 * MiB, 4096, data.data(), BdrvRequestFlags(0)), 0);
        blk_unref(blk);
        YRef<YDict> h = parse();
        EXPECT_EQ(map_of(h.get()), c.map_after);
        EXPECT_EQ(ydict_get_int(h.get(), "blocks_allocated"), c.count_after);

        // A fresh read-only open gets its map from the file, so the data is found through what was
        // written and not through state left in memory.
        blk = open_blk(0);
        std::string back(4096, '\0');
        ASSERT_EQ(blk_pread(blk, 2 * MiB, 4096, back.data(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(back, data);
        blk_unref(blk);
    }
}

TEST_F(VdiTest, a_block_map_past_the_end_of_the_file_is_refused)
{
    /* A 1 KiB file: the header, a map sector of one block, nothing more. */
    struct Case {
        // A map entry takes 4 bytes: 1024 blocks need 4096 bytes, and 536870784 blocks need
        // 2147483136, which is 512 short of 2 GiB. The map starts at 512 in a file of 1024 bytes,
        // so there is room for 512.
        const char *what;
        const char *spec;
        uint64_t map_bytes;
    } cases[] = {
        {"a few sectors more",
         R"({"map": [4294967295], "blocks_in_image": 1024, "data_offset": 1024})", 4096},
        {"the largest map",
         R"({"map": [4294967295], "blocks_in_image": 536870784, "data_offset": 1024})",
         2147483136},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image(c.spec);
        struct stat st;
        ASSERT_EQ(stat(img_.c_str(), &st), 0);
        ASSERT_EQ(st.st_size, 1024);
        ErrorCatch e;
        EXPECT_EQ(open_code(0, &e.err), nullptr);
        EXPECT_EQ(last_open_code, -EINVAL);
        EXPECT_EQ(e.text(),
                  string_printf(VDI_ERR_BMAP_PAST_EOF, 512u, c.map_bytes, (int64_t)1024));
    }

    /* A map that ends exactly at the end of the file opens. */
    image(R"({"map": [4294967295, 4294967295], "blocks_in_image": 128})");
    // 128 entries of 4 bytes fill the 512 bytes from offset 512 up to 1024, the end of the file.
    // This is the largest map that still fits, and it guards the comparison against being off by
    // one.
    ASSERT_EQ(ydict_get_int(parse().get(), "file_size"), 1024);
    BlockDriverState *bs = open_code(0, &error_abort);
    bdrv_unref(bs);
}

/* ---- Creation ---- */

TEST_F(VdiTest, a_static_image_from_options_has_every_block_in_place)
{
    ASSERT_EQ(format_create("vdi", img_.c_str(), "size=1048577,static=on", &error_abort), 0);
    YRef<YDict> h = parse();
    EXPECT_EQ(ydict_get_int(h.get(), "image_type"), 2);
    EXPECT_EQ(ydict_get_int(h.get(), "blocks_in_image"), 2);
    EXPECT_EQ(ydict_get_int(h.get(), "blocks_allocated"), 2);
    EXPECT_EQ(ydict_get_int(h.get(), "data_offset"), 1024);
    // The option path rounds 1048577 up to whole sectors, giving 1049088. The one sector past the
    // first MiB is what makes a second block necessary.
    EXPECT_EQ(ydict_get_int(h.get(), "disk_size"), 1048576 + 512);
    EXPECT_THAT(map_of(h.get()), ElementsAre(0, 1));
    EXPECT_EQ(ydict_get_int(h.get(), "file_size"), 1024 + 2 * MiB);
}

/* The host file's "preallocation" reaches the option list too; the format refuses it there as well. */
TEST_F(VdiTest, preallocation_the_format_cannot_do_is_refused_from_options_before_the_file)
{
    for (const char *mode : {"falloc", "full"}) {
        SCOPED_TRACE(mode);
        ErrorCatch e;
        std::string options = std::string("size=1M,preallocation=") + mode;
        EXPECT_EQ(format_create("vdi", img_.c_str(), options.c_str(), &e.err), -EINVAL);
        EXPECT_EQ(e.text(), VDI_ERR_PREALLOC);
        // The refusal has to come before the protocol layer creates the file, or a failed command
        // would leave an empty file behind.
        EXPECT_FALSE(g_file_test(img_.c_str(), G_FILE_TEST_EXISTS));
    }
    ASSERT_EQ(format_create("vdi", img_.c_str(), "size=1M,preallocation=off", &error_abort), 0);
    YRef<YDict> h = parse();
    EXPECT_EQ(ydict_get_int(h.get(), "image_type"), 1);
    // The header sector and one map sector, 512 bytes each. A dynamic image has no data blocks
    // until something is written.
    EXPECT_EQ(ydict_get_int(h.get(), "file_size"), 1024);
}

TEST_F(VdiTest, a_created_header_matches_the_layout)
{
    ASSERT_EQ(format_create("vdi", img_.c_str(), "size=5M", &error_abort), 0);
    YRef<YDict> h = parse();
    EXPECT_STREQ(ydict_get_str(h.get(), "text"), "<<< YOVA VM Virtual Disk Image >>>\n");
    EXPECT_EQ((uint32_t)ydict_get_int(h.get(), "signature"), VDI_SIGNATURE);
    EXPECT_EQ(ydict_get_int(h.get(), "version"), 0x00010001);
    EXPECT_EQ(ydict_get_int(h.get(), "header_size"), 0x180);
    EXPECT_EQ(ydict_get_int(h.get(), "image_type"), 1);
    EXPECT_EQ(ydict_get_int(h.get(), "bmap_offset"), 512);
    EXPECT_EQ(ydict_get_int(h.get(), "data_offset"), 1024);
    EXPECT_EQ(ydict_get_int(h.get(), "sector_size"), 512);
    EXPECT_EQ(ydict_get_int(h.get(), "block_size"), MiB);
    EXPECT_EQ(ydict_get_int(h.get(), "blocks_in_image"), 5);
    EXPECT_EQ(ydict_get_int(h.get(), "blocks_allocated"), 0);
    EXPECT_EQ(ydict_get_int(h.get(), "file_size"), 1024);
    EXPECT_THAT(map_of(h.get()),
                ElementsAre(UNALLOCATED, UNALLOCATED, UNALLOCATED, UNALLOCATED, UNALLOCATED));
    /* Fresh version-4 identifiers of the RFC variant, read back through bytes_le. */
    std::string image_id = ydict_get_str(h.get(), "uuid_image");
    std::string snap_id = ydict_get_str(h.get(), "uuid_last_snap");
    for (const std::string &id : {image_id, snap_id}) {
        // In the text form of a UUID, character 14 is the version digit and character 19 holds the
        // variant bits, so it is one of 8, 9, a or b. Had the bytes been stored in the wrong
        // order, these digits would turn up elsewhere.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, id[19]))) << id;
    }
    EXPECT_NE(image_id, snap_id);
    EXPECT_STREQ(ydict_get_str(h.get(), "uuid_link"), "00000000-0000-0000-0000-000000000000");
    EXPECT_STREQ(ydict_get_str(h.get(), "uuid_parent"), "00000000-0000-0000-0000-000000000000");

    // Placed after the checks that need the fixture alone, so those have run before the extra tool
    // is asked for.
    REQUIRE_PEER("file");
    PeerResult r = run_peer({"file", "-b", img_});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_THAT(r.out, HasSubstr("major 1, minor 1"));
    EXPECT_THAT(r.out, HasSubstr("5242880 bytes"));
}

TEST_F(VdiTest, creation_refuses_what_the_format_cannot_hold)
{
    std::string path = dir_.path("rec.vdi");
    // The protocol node is opened on an existing file, so an empty one is made first.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
    BlockDriverState *file =
        bdrv_open(nullptr, nullptr,
                  format_options(("driver=file,node-name=rec,filename=" + path).c_str()),
                  BDRV_O_RDWR, &error_abort);
    BlockdevRef ref = {};
    ref.type = YTYPE_YSTRING;
    // Points at the node's own name rather than a copy, and options in turn points at ref. The
    // node has to stay open for as long as options is in use.
    ref.u.reference = const_cast<char *>(bdrv_get_node_name(file));
    BlockdevCreateOptions options = {};
    options.driver = BLOCKDEV_DRIVER_VDI;
    options.u.vdi.file = &ref;

    struct Case {
        const char *what;
        PreallocMode prealloc;
        uint64_t size;
        size_t block_size;
        std::string error;
        int code;
    } cases[] = {
        {"falloc", PREALLOC_MODE_FALLOC, MiB, MiB, VDI_ERR_PREALLOC, -EINVAL},
        {"full", PREALLOC_MODE_FULL, MiB, MiB, VDI_ERR_PREALLOC, -EINVAL},
        {"block size", PREALLOC_MODE_OFF, MiB, 2 * MiB, VDI_ERR_CLUSTER_SIZE, -ENOTSUP},
        {"size", PREALLOC_MODE_OFF, 0x1fffff8000000ull + 512, MiB,
         string_printf(VDI_ERR_SIZE, 0x1fffff8000200ul, 0x1fffff8000000ul), -ENOTSUP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        options.u.vdi.has_preallocation = true;
        options.u.vdi.preallocation = c.prealloc;
        options.u.vdi.size = c.size;
        ErrorCatch e;
        int ret = 0;
        // Calls the creating function directly, since the block size is an argument there and not
        // a field of the options record. It is a coroutine function, hence the helper that runs it
        // in one.
        test_co_run([&] { ret = vdi_co_do_create(&options, c.block_size, &e.err); });
        EXPECT_EQ(ret, c.code);
        EXPECT_EQ(e.text(), c.error);
    }

    /* The record through the job: a static image of 1 MiB + 1 byte. */
    options.u.vdi.preallocation = PREALLOC_MODE_METADATA;
    options.u.vdi.size = MiB + 1;
    ASSERT_EQ(format_create_job(&options, &error_abort), 0);
    // The node is closed before the fixture, a separate program, reads the file.
    bdrv_unref(file);
    img_ = path;
    YRef<YDict> h = parse();
    EXPECT_EQ(ydict_get_int(h.get(), "image_type"), 2);
    EXPECT_THAT(map_of(h.get()), ElementsAre(0, 1));
    EXPECT_EQ(ydict_get_int(h.get(), "file_size"), 1024 + 2 * MiB);
    // The record's size is kept to the byte, unlike the option path, which rounds it up to a
    // sector. The two block counts agree all the same.
    EXPECT_EQ(ydict_get_int(h.get(), "disk_size"), MiB + 1);
}

/* ---- Data ---- */

TEST_F(VdiTest, writing_into_an_unallocated_block_writes_the_block_then_header_then_map_sector)
{
    image(R"({"size": 4194304})");
    open_over_test_file();
    std::string data = pattern('a');
    // Lands in virtual block 1, 8192 bytes in. It is the first allocation, so it takes data block
    // 0 at file offset 1024, and the 4 KiB are padded to a full 1 MiB write.
    ASSERT_EQ(blk_pwrite(blk_, MiB + 8192, 4096, data.data(), BdrvRequestFlags(0)), 0);
    // The map sector goes last, so a write cut short before it leaves the entry unallocated on
    // disk instead of pointing at data that never arrived.
    EXPECT_THAT(file_calls(), ElementsAre("w 1024 1048576", "w 0 512", "w 512 512"));

    /* The block holds zeroes around the data, and the header counts it. */
    std::string block;
    gchar *contents;
    gsize len;
    // Reads the host file directly, past the driver, so the padding is checked as it is stored and
    // not as the driver would report it.
    ASSERT_TRUE(g_file_get_contents(img_.c_str(), &contents, &len, nullptr));
    block.assign(contents + 1024, MiB);
    g_free(contents);
    EXPECT_EQ(block, std::string(8192, '\0') + data + std::string(MiB - 8192 - 4096, '\0'));
    YRef<YDict> h = parse();
    EXPECT_EQ(ydict_get_int(h.get(), "blocks_allocated"), 1);
    EXPECT_THAT(map_of(h.get()), ElementsAre(UNALLOCATED, 0, UNALLOCATED, UNALLOCATED));

    /* A write into an allocated block goes in place, without metadata. */
    test_block_calls_clear();
    ASSERT_EQ(blk_pwrite(blk_, MiB, 4096, data.data(), BdrvRequestFlags(0)), 0);
    // Virtual block 1 now maps to data block 0, so its start is file offset 1024, and just the
    // guest's 4096 bytes are written.
    EXPECT_THAT(file_calls(), ElementsAre("w 1024 4096"));
}

TEST_F(VdiTest, a_write_covering_a_whole_block_allocates_it_from_the_guest_data)
{
    image(R"({"size": 4194304})");
    open_over_test_file();
    /* The second half of block 0, then the whole of block 1. */
    std::string data(MiB + MiB / 2, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        // The pattern repeats after 251 bytes, which divides neither a sector nor a block, so data
        // shifted by whole sectors or put into the wrong block does not compare equal.
        data[i] = (char)(i * 7 % 251);
    }
    ASSERT_EQ(blk_pwrite(blk_, MiB / 2, data.size(), data.data(), BdrvRequestFlags(0)), 0);
    // Block 0 is padded to a full block at 1024; block 1 goes out whole at 1024 + 1048576 =
    // 1049600. Header and map sector follow once for the request, since both new entries lie in
    // the same sector.
    EXPECT_THAT(file_calls(),
                ElementsAre("w 1024 1048576", "w 1049600 1048576", "w 0 512", "w 512 512"));

    std::string got(2 * MiB, 'x');
    ASSERT_EQ(blk_pread(blk_, 0, got.size(), got.data(), BdrvRequestFlags(0)), 0);
    // A plain EXPECT_TRUE, because EXPECT_EQ would print megabytes of data on a mismatch.
    EXPECT_TRUE(got == std::string(MiB / 2, '\0') + data);
    YRef<YDict> h = parse();
    EXPECT_EQ(ydict_get_int(h.get(), "blocks_allocated"), 2);
    EXPECT_THAT(map_of(h.get()), ElementsAre(0, 1, UNALLOCATED, UNALLOCATED));
}

TEST_F(VdiTest, fixture_images_read_right_and_discarded_blocks_are_allocated_afresh)
{
    image(R"({"size": 4194304, "map": [1, 4294967294, 0, 4294967295],
              "data": [{"block": 0, "offset": 0, "length": 4096, "byte": 99},
                       {"block": 1, "offset": 512, "length": 512, "byte": 100}]})");
    BlockBackend *blk = open_blk();
    std::string buf(4 * MiB, 'x');
    ASSERT_EQ(blk_pread(blk, 0, 4 * MiB, buf.data(), BdrvRequestFlags(0)), 0);
    std::string want(4 * MiB, '\0');
    // The spec's data names data blocks, not virtual ones. Data block 1 belongs to virtual block
    // 0, so its 'd' bytes (100) appear at 512; data block 0 belongs to virtual block 2, so the 'c'
    // bytes (99) appear at 2 MiB.
    want.replace(512, 512, 512, 'd');
    want.replace(2 * MiB, 4096, 4096, 'c');
    EXPECT_TRUE(buf == want);

    /* The discarded block reads as zeroes and takes the next data block on write. */
    std::string data = pattern('e');
    // Data blocks 0 and 1 are taken, so virtual block 1 gets number 2. The map becomes [1, 2, 0,
    // -] and the count 3.
    ASSERT_EQ(blk_pwrite(blk, MiB + 4096, 4096, data.data(), BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_pread(blk, MiB, 8192, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf.substr(0, 8192), std::string(4096, '\0') + data);
    blk_unref(blk);

    YRef<YDict> h = parse();
    EXPECT_THAT(map_of(h.get()), ElementsAre(1, 2, 0, UNALLOCATED));
    EXPECT_EQ(ydict_get_int(h.get(), "blocks_allocated"), 3);
    EXPECT_EQ(ydict_get_int(h.get(), "file_size"), 1024 + 3 * MiB);
}

TEST_F(VdiTest, block_status_maps_allocated_blocks_and_zeroes_the_rest)
{
    struct Case {
        const char *spec;
        int allocated; /* the driver's answer for block 1 */
    } cases[] = {
        {R"({"size": 3145728, "map": [4294967295, 0, 4294967294]})", 0x5},
        {R"({"size": 3145728, "static": true})", 0x45},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        image(c.spec);
        BlockBackend *blk = open_blk();
        BlockDriverState *bs = blk_bs(blk);
        // The flag in the expected answer also tells which layout is in use: in the static image
        // virtual block 1 is data block 1, in the dynamic one it is data block 0.
        bool is_static = c.allocated & BDRV_BLOCK_PROBE_FILE;
        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        int ret;
        {
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            // Calls the driver's slot directly, so the answer is not merged or extended by the
            // generic layer. 2 MiB are asked for, but the driver answers for one block at a time.
            ret = bdrv_vdi.bdrv_co_block_status(bs, 0, MiB + 512, 2 * MiB, &pnum, &map, &file);
        }
        EXPECT_EQ(ret, c.allocated);
        EXPECT_EQ(pnum, MiB - 512);
        // Data offset, plus the data block, plus the offset within it: 1024 + 0 + 512 = 1536 for
        // the dynamic image, 1024 + 1048576 + 512 = 1050112 for the static one.
        EXPECT_EQ(map, 1024 + (is_static ? MiB : 0) + 512);
        EXPECT_EQ(file, bs->file->bs);
        if (!is_static) {
            // Block 0 is unallocated and block 2 discarded; both must read as zeroes. The answer
            // again stops at the block's end: 1 MiB from offset 0, and 1 MiB less 4096 from the
            // second offset.
            for (int64_t off : {(int64_t)0, 2 * MiB + 4096}) {
                GRAPH_RDLOCK_GUARD_MAINLOOP();
                EXPECT_EQ(bdrv_vdi.bdrv_co_block_status(bs, 0, off, MiB, &pnum, &map, &file),
                          BDRV_BLOCK_ZERO);
                EXPECT_EQ(pnum, MiB - off % MiB);
            }
        }
        blk_unref(blk);
    }
}

TEST_F(VdiTest, info_and_zero_init_follow_the_image_type)
{
    image("{}");
    BlockBackend *blk = open_blk();
    BlockDriverInfo bdi = {};
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        ASSERT_EQ(bdrv_vdi.bdrv_co_get_info(blk_bs(blk), &bdi), 0);
        EXPECT_EQ(bdrv_vdi.bdrv_has_zero_init(blk_bs(blk)), 1);
    }
    EXPECT_EQ(bdi.cluster_size, MiB);
    blk_unref(blk);
}

/* ---- Durability of the map ---- */

TEST_F(VdiTest, a_failed_header_write_leaves_the_map_to_the_next_flush)
{
    image(R"({"size": 4194304})");
    open_over_test_file();
    hook_writes();
    std::string first = pattern('1'), second = pattern('2');

    // Offset 0 is the header, the first metadata written after the data block.
    hook.fail_offset = 0;
    EXPECT_EQ(blk_pwrite(blk_, 0, 4096, first.data(), BdrvRequestFlags(0)), -EIO);
    ASSERT_EQ(blk_pwrite(blk_, 4096, 4096, second.data(), BdrvRequestFlags(0)), 0);
    // The failed request still leaves its map entry in memory. The second write therefore finds
    // the block allocated and goes in place at 1024 + 4096 = 5120, without trying the metadata
    // again.
    EXPECT_THAT(file_calls(), ElementsAre("w 1024 1048576", "fail 0", "w 5120 4096"));

    test_block_calls_clear();
    ASSERT_EQ(blk_flush(blk_), 0);
    // The flush makes up for the metadata still owed, and it does so before the file's own flush,
    // which would otherwise not cover it.
    EXPECT_THAT(file_calls(), ElementsAre("w 0 512", "w 512 512", "flush"));

    // Both references go, so that the image is read back through a new node with the map taken
    // from the file.
    blk_unref(blk_);
    blk_ = nullptr;
    bdrv_unref(bs_);
    bs_ = nullptr;
    BlockBackend *blk = open_blk();
    std::string buf(8192, 'x');
    ASSERT_EQ(blk_pread(blk, 0, 8192, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, first + second);
    blk_unref(blk);
}

TEST_F(VdiTest, a_flush_waits_for_the_map_sector_a_request_is_writing)
{
    image(R"({"size": 4194304})");
    open_over_test_file();
    // The hook sends parked writes to the plain slot, which open_over_test_file() does not ask
    // for, so it is filled here.
    ASSERT_TRUE(test_block_driver_fill(t_.get(), "bdrv_co_pwritev"));
    hook_writes();
    hook.park_offset = 512;
    test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev");
    std::string first = pattern('1'), second = pattern('2');

    Pending alloc(
        [&] { return blk_co_pwrite(blk_, 0, 4096, first.data(), BdrvRequestFlags(0)); });
    // Once something is parked, the data block and the header have been written, and the
    // allocation is stopped in its map sector write.
    while (test_block_driver_parked(t_.get(), "bdrv_co_pwritev") == 0) {
        aio_poll(yova_get_aio_context(), true);
    }
    // Goes into the block just allocated while that block's map sector is still on its way. It
    // must finish with the gate closed, so an in-place write may not wait for metadata.
    Pending next(
        [&] { return blk_co_pwrite(blk_, 4096, 4096, second.data(), BdrvRequestFlags(0)); });
    EXPECT_EQ(next.wait(), 0);

    Pending flush([&] { return blk_co_flush(blk_); });
    // Polls without blocking, because with the gate closed there may be no event to wait for. The
    // rounds give a flush that failed to wait the time to finish and be caught.
    for (int i = 0; i < 10; i++) {
        aio_poll(yova_get_aio_context(), false);
    }
    EXPECT_FALSE(flush.done);
    EXPECT_FALSE(alloc.done);

    test_block_driver_open_gate(t_.get(), "bdrv_co_pwritev");
    EXPECT_EQ(alloc.wait(), 0);
    EXPECT_EQ(flush.wait(), 0);
    // Writes are logged on arrival, so the parked "w 512 512" stands before the later "w 5120
    // 4096". It appears once: the flush waits for the running write instead of repeating it, and
    // reaches the file last.
    EXPECT_THAT(file_calls(),
                ElementsAre("w 1024 1048576", "w 0 512", "w 512 512", "w 5120 4096", "flush"));
}

TEST_F(VdiTest, a_flush_whose_map_write_fails_fails_and_the_next_one_writes_it)
{
    image(R"({"size": 4194304})");
    open_over_test_file();
    hook_writes();
    std::string data = pattern('1');

    hook.fail_offset = 512;
    EXPECT_EQ(blk_pwrite(blk_, 0, 4096, data.data(), BdrvRequestFlags(0)), -EIO);
    test_block_calls_clear();
    // The first failure disarmed the hook, so it is set again for the flush.
    hook.fail_offset = 512;
    EXPECT_EQ(blk_flush(blk_), -EIO);
    // No "flush" entry follows: with the map not written, the driver reports the error without
    // flushing the file.
    EXPECT_THAT(file_calls(), ElementsAre("fail 512"));

    test_block_calls_clear();
    ASSERT_EQ(blk_flush(blk_), 0);
    // The sector is still marked as owed after two failures and is written now. The header is not,
    // since its write succeeded during the allocation.
    EXPECT_THAT(file_calls(), ElementsAre("w 512 512", "flush"));
    EXPECT_THAT(map_of(parse().get()), ElementsAre(0, UNALLOCATED, UNALLOCATED, UNALLOCATED));
}

/* ---- Concurrent allocation ---- */

TEST_F(VdiTest, concurrent_writes_allocate_one_block_each_and_keep_both_data)
{
    struct Case {
        const char *what;
        int64_t second_offset;
        std::vector<int64_t> map;
    } cases[] = {
        {"same block", 8192, {0, UNALLOCATED, UNALLOCATED, UNALLOCATED}},
        {"two blocks", 2 * MiB, {0, UNALLOCATED, 1, UNALLOCATED}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image(R"({"size": 4194304})");
        open_over_test_file();
        std::string first = pattern('1'), second = pattern('2');

        /* The first allocation parks in its block write, holding the map's writer lock. */
        test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev_part");
        Pending a(
            [&] { return blk_co_pwrite(blk_, 0, 4096, first.data(), BdrvRequestFlags(0)); });
        // Started while the first request is under way. For the same block it must look at the map
        // again once it gets its turn, or it would allocate a second data block and lose the first
        // request's data. For another block it takes the next number, 1.
        Pending b([&] {
            return blk_co_pwrite(blk_, c.second_offset, 4096, second.data(),
                                 BdrvRequestFlags(0));
        });
        while (test_block_driver_parked(t_.get(), "bdrv_co_pwritev_part") == 0) {
            aio_poll(yova_get_aio_context(), true);
        }
        test_block_driver_open_gate(t_.get(), "bdrv_co_pwritev_part");
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);

        std::string buf(4096, 'x');
        ASSERT_EQ(blk_pread(blk_, 0, 4096, buf.data(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(buf, first);
        ASSERT_EQ(blk_pread(blk_, c.second_offset, 4096, buf.data(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(buf, second);
        // The stack is taken down before the file is parsed, and so that the next case can build
        // its own. The pointers are cleared because TearDown releases whatever is left in them.
        blk_unref(blk_);
        blk_ = nullptr;
        bdrv_unref(bs_);
        bs_ = nullptr;
        t_.reset();
        EXPECT_EQ(map_of(parse().get()), c.map);
    }
}

TEST_F(VdiTest, whole_block_allocations_go_out_side_by_side_and_padded_ones_one_at_a_time)
{
    struct Case {
        const char *what;
        int64_t bytes; /* written at the start of blocks 0 and 2 */
        size_t parked; /* block writes at the file at once */
    } cases[] = {
        {"whole blocks", MiB, 2},
        {"padded blocks", 4096, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image(R"({"size": 4194304})");
        open_over_test_file();
        std::string first(c.bytes, '1'), second(c.bytes, '2');

        test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev_part");
        Pending a([&] { return blk_co_pwrite(blk_, 0, c.bytes, first.data(), {}); });
        Pending b([&] { return blk_co_pwrite(blk_, 2 * MiB, c.bytes, second.data(), {}); });
        while (test_block_driver_parked(t_.get(), "bdrv_co_pwritev_part") == 0) {
            aio_poll(yova_get_aio_context(), true);
        }
        // Runs until a poll makes no more progress, so the second request has come as far as it
        // can. Counting at the first parked write could miss one that was about to follow.
        while (aio_poll(yova_get_aio_context(), false)) {
        }
        // A whole block needs no padding, so two such writes can be at the file together. A padded
        // one keeps the other out while it writes, and the count stays at 1.
        EXPECT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_pwritev_part"), c.parked);
        test_block_driver_open_gate(t_.get(), "bdrv_co_pwritev_part");
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);

        std::string buf(c.bytes, 'x');
        ASSERT_EQ(blk_pread(blk_, 0, c.bytes, buf.data(), {}), 0);
        EXPECT_EQ(buf, first);
        ASSERT_EQ(blk_pread(blk_, 2 * MiB, c.bytes, buf.data(), {}), 0);
        EXPECT_EQ(buf, second);
        blk_unref(blk_);
        blk_ = nullptr;
        bdrv_unref(bs_);
        bs_ = nullptr;
        t_.reset();
        EXPECT_EQ(map_of(parse().get()),
                  std::vector<int64_t>({0, UNALLOCATED, 1, UNALLOCATED}));
    }
}

/* ---- Check ---- */

TEST_F(VdiTest, check_reports_each_corruption_on_its_own_line)
{
    // With map [-, 0, 1, 0] and count 2, the shared block gives one line, and three used entries
    // against a count of 2 give another. In the "too large" case entry 9 is left out of the total,
    // so one used entry matches the count of 1 and no mismatch line follows.
    struct Case {
        const char *what;
        const char *spec;
        std::string lines;
    } cases[] = {
        /* Virtual blocks 1 and 3 share data block 0: the line names both virtual blocks. */
        {"duplicate", R"({"map": [4294967295, 0, 1, 0], "blocks_allocated": 2})",
         string_printf(VDI_CHECK_DUPLICATE, 3u, 1u) +
             string_printf(VDI_CHECK_MISMATCH, 3u, 2u)},
        {"too large", R"({"map": [0, 9, 4294967295, 4294967295], "blocks_allocated": 1})",
         string_printf(VDI_CHECK_TOO_LARGE, 1u, 9u)},
        {"count", R"({"map": [0, 1, 4294967295, 4294967295], "blocks_allocated": 3})",
         string_printf(VDI_CHECK_MISMATCH, 2u, 3u)},
        {"clean", R"({"map": [1, 4294967295, 0, 4294967294]})", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image(c.spec);
        // Read-only, because the "too large" image has entry 9 above its count of 1 and would be
        // refused for writing.
        BlockDriverState *bs = open_code(0, &error_abort);
        BdrvCheckResult res = {};
        CapturedOutput err(STDERR_FILENO);
        int ret;
        {
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            ret = bdrv_check(bs, &res, BdrvCheckMode(0));
        }
        EXPECT_EQ(err.take(), c.lines);
        EXPECT_EQ(ret, 0);
        // The first letter picks out the "duplicate" case, which counts two corruptions: the
        // shared block and the wrong total. A new case whose name starts with 'd' would be held to
        // 2 as well.
        EXPECT_EQ(res.corruptions, c.lines.empty() ? 0 : (c.what[0] == 'd' ? 2 : 1));

        GRAPH_RDLOCK_GUARD_MAINLOOP();
        BdrvCheckResult fix = {};
        // The driver can find faults but not repair them, so a request to fix is refused, even for
        // the image that has none.
        EXPECT_EQ(bdrv_check(bs, &fix, BDRV_FIX_ERRORS), -ENOTSUP);
        bdrv_unref(bs);
    }
}

} // namespace

} // namespace vdi_test
