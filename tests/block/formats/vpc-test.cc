/*
 * The "vpc" format driver: probing, the open failures over images that
 * tests/support/fixtures/vpc.py writes (and over an in-memory file whose
 * reads and lengths fail on demand), the size rules, the CHS rounding
 * against the fixture's transcription of the published algorithm,
 * creation through a record and through the option list with the footer
 * and header fields checked by the fixture's parser, the order of the
 * writes that allocate a block (seen in the in-memory file's slot log)
 * and what a failure at each step leaves, bitmap rewrites, block status,
 * and images read both ways: ours by vhdiinfo and python3-libvhdi, the
 * fixture's by our driver and by libvhdi.
 */
#include "block/formats/vpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "block/graph/block-messages.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/formats/vpc-messages.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "block/io/block-backend-aio.h"
#include "util/host-os.h"
#include "util/iov.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"

namespace vpc_test {

using testing::ElementsAre;

namespace {

// Sizes and offsets in these tests are plain byte counts built from this, so it is a 64-bit
// constant: 10 * MiB * 1024 and the like do not overflow an int.
constexpr int64_t MiB = 1024 * 1024;
// Equals 4096 sectors, which is where the 4096 in the table entry calculations below comes from.
// In the file a block takes 512 bytes more, for the bitmap in front of its data.
constexpr int64_t BLOCK = 2 * MiB;
// Every other table entry is a sector number in the file, so an entry of 4 puts the block's bitmap
// at byte 2048 and its data at 2560.
constexpr uint32_t UNALLOCATED = 0xffffffff;

/* The guest bytes the fixture's "writes" put at virtual offset v (vpc.py pattern()). */
uint8_t pattern_byte(int64_t v, int seed)
{
    // Must stay in step with the fixture, or images written by one side would not compare equal on
    // the other. With seed 1, offset 0 gives 1 and offset 512 gives (512 + 1 + 1) % 251 = 12, so
    // neighbouring sectors do not look alike. Values end at 250, so 0xff is never part of the
    // pattern.
    return (uint8_t)((v + seed + v / 512) % 251);
}

// The bytes depend on the absolute virtual offset and not on the position in the vector, so any
// part of a pattern that was written can be checked by asking for that part with the same seed.
std::vector<uint8_t> pattern(int64_t offset, int64_t length, int seed)
{
    std::vector<uint8_t> out(length);
    for (int64_t i = 0; i < length; i++) {
        out[i] = pattern_byte(offset + i, seed);
    }
    return out;
}

// A failed stat gives -1, which keeps a missing file apart from an empty one, whose size is 0.
int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Takes the file's contents as they are on disk at the moment of the call. If reading fails, the
// expectation is recorded, bytes stays null with a length of 0, and the result is an empty vector;
// callers that index into it rely on the file having been read.
std::vector<uint8_t> file_bytes(const std::string &path)
{
    g_autofree char *bytes = nullptr;
    gsize len = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &bytes, &len, nullptr));
    return std::vector<uint8_t>(bytes, bytes + len);
}

// The table is stored big-endian. The casts come before the shifts because a byte of 0x80 or more
// shifted by 24 would not fit a signed int, and unallocated entries are made of 0xff bytes.
// Nothing checks the range: off + 3 has to lie inside buf.
uint32_t be32_at(const std::vector<uint8_t> &buf, size_t off)
{
    return (uint32_t)buf[off] << 24 | (uint32_t)buf[off + 1] << 16 |
           (uint32_t)buf[off + 2] << 8 | buf[off + 3];
}

/* What the driver's open slot returned last: open failures are checked by code too. */
int last_open_ret;
// Holds the driver's real open function while recording_open sits in its place; VpcTest sets it up
// and puts it back.
int (*vpc_open_slot)(BlockDriverState *, YDict *, int, Error **);

// Passes the call on unchanged and keeps a copy of the return value. The tests need it because
// opening through a BlockBackend yields only a null pointer and an Error, which do not carry the
// errno.
int recording_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    last_open_ret = vpc_open_slot(bs, options, flags, errp);
    return last_open_ret;
}

/*
 * Requests of the in-memory file at one offset fail (read or write, errno;
 * 0: none); or, after a read at length_after_read, every length query
 * fails with err (the request path asks the length of the file before
 * each request, so failing it from the start would fail the first read).
 */
struct OffsetFailure {
    bool write;
    int64_t offset;
    int err;
    // Request offsets are not negative, so the default of -1 matches no read and leaves the length
    // queries working.
    int64_t length_after_read = -1;
};
// Both hooks below consult this one record, so one kind of failure is armed at a time. An err of 0
// disarms it whatever the other fields hold, which is why assigning {} is enough to reset it.
OffsetFailure offset_failure;
TestBlockDriver *mem_driver;
// The in-memory driver's own request functions, saved by VpcMemTest::SetUp so that the failing
// versions can hand over whatever they do not refuse.
int (*mem_preadv_part)(BlockDriverState *, int64_t, int64_t, YOVAIOVector *, size_t,
                       BdrvRequestFlags);
int (*mem_pwritev_part)(BlockDriverState *, int64_t, int64_t, YOVAIOVector *, size_t,
                        BdrvRequestFlags);

// Only a request that starts exactly at the chosen offset fails; one that starts earlier and runs
// across it goes through. A test therefore has to name the start of the request that the driver
// really makes.
int failing_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                        size_t yiov_offset, BdrvRequestFlags flags)
{
    if (offset_failure.err && !offset_failure.write && offset == offset_failure.offset) {
        return -offset_failure.err;
    }
    int ret = mem_preadv_part(bs, offset, bytes, yiov, yiov_offset, flags);
    // Checked after the read was passed on, so that this read still succeeds and the next length
    // query is the first to fail. The failure is set in the driver itself and outlasts
    // offset_failure, so whoever arms it must also clear it there.
    if (offset == offset_failure.length_after_read) {
        test_block_driver_fail(mem_driver, "bdrv_co_getlength", offset_failure.err);
    }
    return ret;
}

// A refused write is not handed on, so the file's data stays as it was before the request. That
// lets the tests check on the "disk" what a failed step left behind.
int failing_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags)
{
    if (offset_failure.err && offset_failure.write && offset == offset_failure.offset) {
        return -offset_failure.err;
    }
    return mem_pwritev_part(bs, offset, bytes, yiov, yiov_offset, flags);
}

// Replaces the open function in the global bdrv_vpc for the length of one test. The helpers below
// open images through the normal option path, so their opens pass through recording_open too.
class VpcTest : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        vpc_open_slot = bdrv_vpc.bdrv_open;
        bdrv_vpc.bdrv_open = recording_open;
        // No open is expected to return 1, so a test that looks at the result without its open
        // having reached the driver fails its comparison and does not pass on a value left by an
        // earlier test.
        last_open_ret = 1;
    }

    void TearDown() override
    {
        // bdrv_vpc outlives the test. Without this step the next SetUp would save recording_open
        // as the function to forward to, and the first open would call itself without end.
        bdrv_vpc.bdrv_open = vpc_open_slot;
        FormatKitTest::TearDown();
    }

    /* An image the fixture writes from spec (JSON) at dir/name. */
    std::string image(const char *name, const std::string &spec)
    {
        // A second call with the same name writes to the same path, which the loops over cases
        // rely on. The path is returned even when the fixture fails, as EXPECT_TRUE does not leave
        // the function.
        std::string path = dir_.path(name);
        PeerResult r = run_format_fixture("vpc", {"image", path, spec});
        EXPECT_TRUE(r.ok()) << r;
        return path;
    }

    /* The fixture's parse of the image at path (yobject_unref when done). */
    YDict *parse(const std::string &path)
    {
        PeerResult r = run_format_fixture("vpc", {"parse", path});
        EXPECT_TRUE(r.ok()) << r;
        return yobject_to<YDict>(format_fixture_json(r));
    }

    BlockBackend *open(const std::string &path, const std::string &extra = "",
                       Error **errp = &error_abort)
    {
        // extra is appended as it stands, so it has to begin with a comma, as in
        // ",force_size_calc=chs". The driver is named outright, which is what lets fixed images
        // open here. With the default errp an unexpected failure ends the process; tests of
        // failures pass their own.
        return format_blk_open(("driver=vpc,file.filename=" + path + extra).c_str(),
                               BDRV_O_RDWR, errp);
    }

    std::vector<uint8_t> read(BlockBackend *blk, int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> buf(bytes);
        EXPECT_EQ(blk_pread(blk, offset, bytes, buf.data(), {}), 0);
        return buf;
    }

    void write_pattern(BlockBackend *blk, int64_t offset, int64_t bytes, int seed)
    {
        // The ASSERT below leaves only this helper and not the test that called it, so after a
        // failed write the caller carries on with its later checks.
        std::vector<uint8_t> data = pattern(offset, bytes, seed);
        ASSERT_EQ(blk_pwrite(blk, offset, bytes, data.data(), {}), 0);
    }
};

YDict *dict_at(YDict *d, const char *key)
{
    return ydict_get_ydict(d, key);
}

/* ---- Probe and open ---- */

TEST_F(VpcTest, the_cookie_at_the_start_probes_and_a_fixed_image_opens_only_by_name)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    std::string dyn = image("d.vhd", R"({"size": 4194304})");
    std::string fixed =
        image("f.vhd", R"({"type": "fixed", "size": 1032192, "creator": "abcd"})");

    // Eight bytes are enough to recognise the cookie and seven are not, so probing must look at
    // the buffer length before it compares. The temporary vector lives until the end of the whole
    // expression, which keeps the pointer valid during the call.
    EXPECT_EQ(bdrv_vpc.bdrv_probe(file_bytes(dyn).data(), 512, nullptr), 100);
    EXPECT_EQ(bdrv_vpc.bdrv_probe(file_bytes(dyn).data(), 8, nullptr), 100);
    EXPECT_EQ(bdrv_vpc.bdrv_probe(file_bytes(dyn).data(), 7, nullptr), 0);
    EXPECT_EQ(bdrv_vpc.bdrv_probe(reinterpret_cast<const uint8_t *>("conectiX"), 8, nullptr),
              0);
    EXPECT_EQ(bdrv_probe_all(file_bytes(dyn).data(), 512, nullptr), &bdrv_vpc);
    // A fixed image carries its footer only behind the data, so its first sector is plain guest
    // data and offers nothing to probe. The same file opens below because open() names the driver.
    EXPECT_NE(bdrv_probe_all(file_bytes(fixed).data(), 512, nullptr), &bdrv_vpc);

    BlockBackend *blk = open(fixed);
    EXPECT_EQ(blk_getlength(blk), 1032192);
    blk_unref(blk);
}

// One image that must be refused: the expected errno is compared with last_open_ret and the
// expected text with the whole error message, so a refusal for a different reason does not pass.
struct OpenFailure {
    const char *what;
    const char *spec; /* null: an empty file */
    const char *options;
    int ret;
    std::string error;
};

TEST_F(VpcTest, open_failures_name_their_reason)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    // Each image breaks one rule and keeps the others. Block size 3000 comes with 2000 entries,
    // 6000000 bytes in all, so the table is large enough for 4194304 and only the block size is at
    // fault. 536870912 entries of 4 bytes make 2147483648 bytes, one more than an int holds. The
    // table at 1048576 in a file of 1048578 bytes has only 2 bytes left of its first entry.
    const OpenFailure cases[] = {
        {"fixed footer not last", R"({"type": "fixed", "size": 1032192, "trailing": 512})", "",
         -EINVAL, VPC_ERR_INVALID_IMAGE},
        {"fixed footer of type 3", R"({"type": "fixed", "size": 1032192, "disk_type": 3})", "",
         -EINVAL, VPC_ERR_INVALID_IMAGE},
        {"no footer at all",
         R"({"type": "fixed", "size": 1032192, "footer_cookie": "conectiX"})", "", -EINVAL,
         VPC_ERR_INVALID_IMAGE},
        {"file too small", nullptr, "", -EINVAL, VPC_ERR_FILE_TOO_SMALL},
        {"footer checksum", R"({"size": 4194304, "footer_checksum": "wrong"})", "", -EINVAL,
         VPC_ERR_CHECKSUM},
        {"fixed footer checksum", R"({"type": "fixed", "size": 1032192, "footer_checksum": 7})",
         "", -EINVAL, VPC_ERR_CHECKSUM},
        {"size calculation mode", R"({"size": 4194304})", ",force_size_calc=cylinders", -EINVAL,
         string_printf(VPC_ERR_SIZE_CALC, "cylinders")},
        {"header magic", R"({"size": 4194304, "header_cookie": "cxsparsX"})", "", -EINVAL,
         VPC_ERR_HEADER_MAGIC},
        {"block size 3000", R"({"size": 4194304, "block_size": 3000, "table_entries": 2000})",
         "", -EINVAL, string_printf(VPC_ERR_BLOCK_SIZE, 3000u)},
        {"block size 256", R"({"size": 4194304, "block_size": 256, "table_entries": 20000})",
         "", -EINVAL, string_printf(VPC_ERR_BLOCK_SIZE, 256u)},
        {"table too small", R"({"size": 4194304, "table_entries": 1})", "", -EINVAL,
         VPC_ERR_TABLE_TOO_SMALL},
        {"table too large", R"({"size": 4194304, "block_size": 512, "table_entries": 536870912,
           "table_written": 8192})",
         "", -EINVAL, string_printf(VPC_ERR_TABLE_TOO_LARGE, 536870912)},
        {"table points past the end", R"({"size": 4194304, "table": [100000]})", "", -EINVAL,
         VPC_ERR_TRUNCATED},
        {"allocated block cut off", R"({"size": 4194304, "writes": [[0, 512, 1]],
           "truncate": 2000000})",
         "", -EINVAL, VPC_ERR_TRUNCATED},
        {"table cut off", R"({"size": 4194304, "table_offset": 1048576, "truncate": 1048578})",
         "", -EINVAL, VPC_ERR_TRUNCATED},
    };
    for (const OpenFailure &c : cases) {
        SCOPED_TRACE(c.what);
        // The case without a spec needs a file of zero bytes, which the test writes itself; all
        // others replace this path with the fixture's image of the same name.
        std::string path = dir_.path("bad.vhd");
        if (c.spec) {
            path = image("bad.vhd", c.spec);
        } else {
            ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
        }
        ErrorCatch e;
        EXPECT_EQ(open(path, c.options, &e.err), nullptr);
        EXPECT_EQ(e.text(), c.error);
        EXPECT_EQ(last_open_ret, c.ret);
    }
}

TEST_F(VpcTest, more_sectors_than_the_format_allows_fail_without_a_message)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    /* Only the current size counts for this creator; one sector past 2040 GiB. */
    std::string path = image("big.vhd", R"({"size": 2190433321472, "creator": "abcd",
        "geometry": [100, 16, 63]})");
    ErrorCatch e;
    EXPECT_EQ(open(path, "", &e.err), nullptr);
    EXPECT_EQ(last_open_ret, -EFBIG);
    // The driver returns only the code here, so the expected text is the block layer's general
    // message: the path, followed by the errno in words.
    EXPECT_EQ(e.text(),
              string_printf(BLOCK_MSG_COULD_NOT_OPEN, path.c_str()) + ": " + strerror(EFBIG));
}

TEST_F(VpcTest, a_dynamic_header_with_a_wrong_checksum_still_opens)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    std::string path = image("d.vhd", R"({"size": 4194304, "creator": "abcd",
        "header_checksum": "wrong", "writes": [[4096, 512, 3]]})");
    // A wrong header checksum is tolerated, while the same flaw in the footer is refused in the
    // cases above. Reading the pattern back shows that the header was really used, since the block
    // is found through the table it points to.
    BlockBackend *blk = open(path);
    EXPECT_EQ(blk_getlength(blk), 4194304);
    EXPECT_EQ(read(blk, 4096, 512), pattern(4096, 512, 3));
    blk_unref(blk);
}

/* ---- The in-memory file ---- */

class VpcMemTest : public VpcTest {
protected:
    void SetUp() override
    {
        VpcTest::SetUp();
        // The slots must be filled before they are saved, and saved before they are replaced.
        // Saving after the replacement would make each failing function its own target. Flush is
        // filled in as well so that flushes show up in the log.
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "vpc-mem");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        ASSERT_TRUE(test_block_driver_fill(t_.get(), "bdrv_co_flush"));
        mem_preadv_part = t_->drv.bdrv_co_preadv_part;
        mem_pwritev_part = t_->drv.bdrv_co_pwritev_part;
        t_->drv.bdrv_co_preadv_part = failing_preadv_part;
        t_->drv.bdrv_co_pwritev_part = failing_pwritev_part;
        mem_driver = t_.get();
        offset_failure = {};
    }

    void TearDown() override
    {
        // The backend goes first because closing its nodes can still call into the driver that t_
        // owns. blk_ is null in a test that opened nothing through open_mem.
        blk_unref(blk_);
        offset_failure = {};
        t_.reset();
        VpcTest::TearDown();
    }

    /*
     * The in-memory node "f" holding the fixture's image of spec, room
     * bytes longer than the image (a dynamic image grows; the node's length
     * is what it was made with).
     */
    BlockDriverState *mem_file(const std::string &spec, int64_t room = 0)
    {
        // The image takes a detour through a real file because the fixture can only write to a
        // path; from here on the tests work on the copy in t_->data, and m.vhd itself no longer
        // changes.
        std::vector<uint8_t> bytes = file_bytes(image("m.vhd", spec));
        t_->data = bytes;
        BlockDriverState *f = test_node_new_sized(t_.get(), "f", (int64_t)bytes.size() + room);
        f->bl.variable_length = true; /* the length is asked of the driver each time */
        return f;
    }

    /* A "vpc" node over mem_file(spec) behind blk_; false with the open's error. */
    bool open_mem(const std::string &spec, Error **errp = &error_abort)
    {
        // The kind of image is recognised by the word "fixed" in the spec. A fixed image gets no
        // extra room, since its footer has to be the last 512 bytes of the file. A dynamic one
        // gets 16 MiB, ample for the 8 or 10 MiB disks used here even if every block were
        // allocated.
        BlockDriverState *f =
            mem_file(spec, spec.find("fixed") == std::string::npos ? 16 * MiB : 0);
        BlockDriverState *bs =
            format_node_over("f", "driver=vpc,node-name=v", BDRV_O_RDWR, errp);
        // Drops this function's own reference before the result is checked, so that the failure
        // path releases the file node too. After a successful open the "vpc" node keeps it alive
        // as its child.
        bdrv_unref(f);
        if (!bs) {
            return false;
        }
        // Other users of the node are allowed everything, so the backend does not stand in the way
        // of the tests that call the driver's functions directly.
        blk_ = blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE, BLK_PERM_MASK_ALL,
                               &error_abort);
        bdrv_unref(bs);
        // Opening reads the footer, header and table; clearing the log here means that
        // file_calls() begins with the test's own first request.
        test_block_calls_clear();
        return true;
    }

    // Looks at the file's bytes and not at the table the driver holds in memory, so a test can
    // tell whether an entry was really written. The table starts at 1536, behind the 512-byte
    // footer copy and the 1024-byte header, which puts entry 1 at 1540.
    uint32_t disk_entry(uint32_t index)
    {
        return be32_at(test_block_driver_data(t_.get()), 1536 + 4 * index);
    }

    std::vector<std::string> file_calls()
    {
        std::vector<std::string> out;
        for (const std::string &c : test_block_driver_calls(t_.get())) {
            // rfind with a start position of 0 can match only at the beginning, so this keeps the
            // coroutine calls and drops the log's other entries.
            if (c.rfind("bdrv_co_", 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }

    // Calls the driver's slot directly, so the result is the driver's own answer, before the
    // generic layer adds flags or trims the range. The slot needs coroutine context and the graph
    // read lock, hence the wrapper. file has a meaning only when an offset is reported, so it is
    // compared only then.
    int block_status(int64_t offset, int64_t bytes, int64_t *pnum, int64_t *map)
    {
        BlockDriverState *bs = blk_bs(blk_);
        BlockDriverState *file = nullptr;
        int ret = 0;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = bs->drv->bdrv_co_block_status(bs, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID,
                                                offset, bytes, pnum, map, &file);
        });
        if (ret & BDRV_BLOCK_OFFSET_VALID) {
            EXPECT_EQ(file, bs->file->bs);
        }
        return ret;
    }

    // Goes through the generic bdrv_co_get_info and not through the slot, again in a coroutine
    // under the graph read lock. bdi starts zeroed, so a field that nobody fills reads as 0.
    BlockDriverInfo get_info()
    {
        BlockDriverInfo bdi = {};
        BlockDriverState *bs = blk_bs(blk_);
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            EXPECT_EQ(bdrv_co_get_info(bs, &bdi), 0);
        });
        return bdi;
    }

    TestBlockDriverPtr t_;
    BlockBackend *blk_ = nullptr;
};

TEST_F(VpcMemTest, read_and_length_failures_of_the_file_name_the_step)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    const char *dynamic = R"({"size": 4194304})";
    const char *fixed = R"({"type": "fixed", "size": 1032192})";
    // An offset of -1 switches off that kind of failure for the case. Where error is
    // TEST_NO_ERROR, only the return code is checked and the message is left alone.
    struct Case {
        const char *what;
        const char *spec;
        int64_t read_offset;       /* the read that fails, or -1 */
        int64_t length_after_read; /* the read after which lengths fail, or -1 */
        std::string error;
    } cases[] = {
        {"first sector", dynamic, 0, -1, VPC_ERR_READ_HEADER},
        {"fixed length", fixed, -1, 0, VPC_ERR_FILE_SIZE},
        {"fixed footer", fixed, 1032192, -1, TEST_NO_ERROR},
        {"dynamic header", dynamic, 512, -1, VPC_ERR_READ_DYN_HEADER},
        {"table", dynamic, 1536, -1, VPC_ERR_READ_TABLE},
        {"dynamic length", dynamic, -1, 512,
         std::string(VPC_ERR_IMAGE_SIZE) + ": " + strerror(ENOSPC)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BlockDriverState *f = mem_file(c.spec);
        // Armed once the file node exists, so that only the "vpc" open on top of it meets the
        // failure. ENOSPC is not what a read would normally report, so finding it in the result
        // shows that the injected code is handed on and not replaced by a fixed one.
        offset_failure = {false, c.read_offset, ENOSPC, c.length_after_read};
        ErrorCatch e;
        EXPECT_EQ(format_node_over("f", "driver=vpc", BDRV_O_RDWR, &e.err), nullptr);
        bdrv_unref(f);
        // Clears the length failure that the read hook planted in the driver; otherwise it would
        // still be in force when the next case builds its node. offset_failure needs no reset here
        // because the next round overwrites it.
        test_block_driver_fail(t_.get(), "bdrv_co_getlength", 0);
        EXPECT_EQ(last_open_ret, -ENOSPC);
        if (c.error != TEST_NO_ERROR) {
            EXPECT_EQ(e.text(), c.error);
        }
    }
}

/* ---- Size rules ---- */

TEST_F(VpcTest, the_creator_and_the_option_choose_geometry_or_current_size)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    // The two candidates are far apart: 256000000 / 512 = 500000 sectors by current size, and 1000
    // * 16 * 63 = 1008000 by geometry. The option overrides the creator's rule, but the maximal
    // geometry 65535 x 16 x 255 falls back to the current size even when chs is asked for.
    struct Case {
        const char *creator;
        int cyls, heads, secs;
        const char *option;
        int64_t sectors;
    } cases[] = {
        {"abcd", 1000, 16, 63, "", 500000},
        {"vpc ", 1000, 16, 63, "", 1008000},
        {"yova", 1000, 16, 63, "", 1008000},
        {"yov2", 1000, 16, 63, "", 500000},
        {"abcd", 1000, 16, 63, ",force_size_calc=chs", 1008000},
        {"vpc ", 1000, 16, 63, ",force_size_calc=current_size", 500000},
        {"vpc ", 65535, 16, 255, "", 500000},
        {"yova", 65535, 16, 255, ",force_size_calc=chs", 500000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.creator) + c.option + " " + std::to_string(c.cyls));
        // 247 entries cover the larger of the two answers: 1008000 sectors in blocks of 4096 come
        // to 246.1. With a table sized only for 500000 sectors, the geometry cases would be
        // refused for a table that is too small.
        std::string spec = string_printf(
            R"({"size": 256000000, "creator": "%s", "geometry": [%d, %d, %d],
                "table_entries": 247})",
            c.creator, c.cyls, c.heads, c.secs);
        BlockBackend *blk = open(image("s.vhd", spec), c.option);
        EXPECT_EQ(blk_getlength(blk), c.sectors * 512);
        blk_unref(blk);
    }
}

TEST_F(VpcTest, a_fixed_image_shorter_than_its_disk_does_not_open)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    // What counts is whether the data in front of the footer covers the disk that the size rules
    // produce. 8388608 bytes are 16384 sectors, while the geometry gives 16320; the file then
    // holds 64 sectors more than the disk, which is accepted. The opposite direction is refused
    // with both byte counts in the message.
    struct Case {
        const char *what;
        const char *spec;
        int64_t opened;      /* the disk's bytes when it opens; 0: refused */
        uint64_t data, disk; /* when refused */
    } cases[] = {
        {"geometry past the data", R"({"type": "fixed", "size": 1032192,
            "geometry": [1000, 16, 63]})",
         0, 1032192, 1008000ULL * 512},
        {"current size past the data", R"({"type": "fixed", "size": 4194304, "creator": "abcd",
            "data_bytes": 1048576})",
         0, 1048576, 4194304},
        {"geometry rounded down from the size", R"({"type": "fixed", "size": 8388608})",
         16320 * 512, 0, 0},
        {"exact", R"({"type": "fixed", "size": 4194304, "creator": "abcd"})", 4194304, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = image("f.vhd", c.spec);
        ErrorCatch e;
        BlockBackend *blk = open(path, "", &e.err);
        if (c.opened) {
            ASSERT_NE(blk, nullptr) << e.text();
            EXPECT_EQ(blk_getlength(blk), c.opened);
            blk_unref(blk);
            continue;
        }
        EXPECT_EQ(blk, nullptr);
        EXPECT_EQ(last_open_ret, -EINVAL);
        EXPECT_EQ(e.text(), string_printf(VPC_ERR_FIXED_DATA_SHORT, c.data, c.disk));
    }
}

/* ---- Geometry ---- */

TEST_F(VpcTest, rounded_sizes_match_the_published_algorithm)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    const int64_t S = 512;
    // The sizes sit on or next to the points where the calculation changes course: 278528 = 17 *
    // 16 * 1024, 507904 = 31 * 16 * 1024, 66059280 = 65535 * 16 * 63 and 267382800 = 65535 * 16 *
    // 255. 4278190080 sectors are exactly 2040 GiB, and the last size is one sector more.
    const std::vector<int64_t> sizes = {
        512,           MiB,                       /* at least four heads */
        10 * MiB,      278527 * S,    278528 * S, /* 17 to 31 sectors per track */
        507903 * S,    507904 * S,                /* 31 to 63 */
        1024 * MiB,                               /* 2081 x 16 x 63 */
        66059279 * S,  66059280 * S,  66059281 * S,     100000000 * S,    267382799 * S,
        267382800 * S, 267382801 * S, 4278190080LL * S, 4278190081LL * S,
    };
    // All sizes go to the fixture in a single run, and its answers are matched to them by position
    // alone.
    std::vector<std::string> args = {"rounded"};
    for (int64_t size : sizes) {
        args.push_back(std::to_string(size));
    }
    PeerResult r = run_format_fixture("vpc", args);
    ASSERT_TRUE(r.ok()) << r;
    YList *expected = yobject_to<YList>(format_fixture_json(r));
    ASSERT_NE(expected, nullptr);
    size_t i = 0;
    for (const YListEntry *e = ylist_first(expected); e; e = ylist_next(e), i++) {
        // Stops before sizes[i] would run past the end if the fixture returned too many answers;
        // the check of i after the loop catches too few.
        ASSERT_LT(i, sizes.size());
        SCOPED_TRACE(sizes[i]);
        YDict *want = yobject_to<YDict>(ylist_entry_obj(e));
        BlockdevCreateOptionsVpc opts = {};
        opts.size = (uint64_t)sizes[i];
        uint16_t cyls = 0;
        uint8_t heads = 0, secs = 0;
        int64_t total = 0;
        ErrorCatch err;
        int ret = calculate_rounded_image_size(&opts, &cyls, &heads, &secs, &total, &err.err);
        // The fixture marks a size it refuses with an "error" key in place of the geometry. The
        // driver must refuse it as well, and the output values are then not looked at.
        if (ydict_haskey(want, "error")) {
            EXPECT_EQ(ret, -EFBIG);
            EXPECT_EQ(err.text(), VPC_ERR_DISK_TOO_LARGE);
            continue;
        }
        ASSERT_EQ(ret, 0) << err.text();
        EXPECT_EQ(cyls, ydict_get_int(want, "cylinders"));
        EXPECT_EQ(heads, ydict_get_int(want, "heads"));
        EXPECT_EQ(secs, ydict_get_int(want, "sectors"));
        EXPECT_EQ(total, ydict_get_int(want, "total_sectors"));
    }
    EXPECT_EQ(i, sizes.size());
    yobject_unref(expected);

    /* Forced: the maximal geometry and the size itself. */
    BlockdevCreateOptionsVpc forced = {};
    // With force_size set, the total is simply 1024 MiB / 512 = 2097152 sectors and no longer the
    // product of the geometry. Both has_force_size and force_size have to be set, as the first
    // says that the second is present.
    forced.size = 1024 * MiB;
    forced.has_force_size = true;
    forced.force_size = true;
    uint16_t cyls = 0;
    uint8_t heads = 0;
    int64_t total = 0;
    ASSERT_EQ(
        calculate_rounded_image_size(&forced, &cyls, &heads, nullptr, &total, &error_abort), 0);
    EXPECT_EQ(cyls, 65535);
    EXPECT_EQ(heads, 16);
    EXPECT_EQ(total, 2097152);
}

/* ---- Creation ---- */

BlockdevRef *node_ref(const char *name)
{
    // The type tells which member of the union is in use, so it must agree with u.reference. The
    // structure and the copied name belong to the caller, who frees them with
    // yapi_free_BlockdevRef.
    BlockdevRef *ref = g_new0(BlockdevRef, 1);
    ref->type = YTYPE_YSTRING;
    ref->u.reference = g_strdup(name);
    return ref;
}

BlockDriverState *file_node(const std::string &path, const char *name)
{
    // The file must already exist, because this opens it and does not create it. The caller owns
    // the returned reference; the node name is what node_ref() later refers to.
    return bdrv_open(
        nullptr, nullptr,
        format_options(("driver=file,filename=" + path + ",node-name=" + name).c_str()),
        BDRV_O_RDWR, &error_abort);
}

/* The footer fields every creation writes, whatever the disk. */
/* Seconds since 2000-01-01 00:00:00 UTC, the footer's timestamps. */
int64_t vhd_now(void)
{
    // 946684800 is the Unix time of that starting point. The division drops fractions of a second,
    // so a value taken before a creation is at most equal to the timestamp written by it.
    return yova_host_realtime_ns() / 1000000000 - 946684800;
}

// Used for the footer and, in dynamic images, for the copy at the start as well. The timestamp
// cannot be known exactly, so it is bracketed between the time taken before the creation and the
// time now. Type 2 is a fixed disk and type 3 a dynamic one.
void expect_created_footer(YDict *f, int64_t size, int type, const char *creator,
                           std::vector<int64_t> geometry, int64_t created_after)
{
    EXPECT_STREQ(ydict_get_str(f, "cookie"), "conectix");
    EXPECT_EQ(ydict_get_int(f, "features"), 2);
    EXPECT_EQ(ydict_get_int(f, "version"), 0x10000);
    // A dynamic footer points at byte 512, where the header follows the footer copy; a fixed disk
    // has no header and carries all ones.
    EXPECT_STREQ(ydict_get_str(f, "data_offset"), type == 3 ? "0x200" : "0xffffffffffffffff");
    EXPECT_GE(ydict_get_int(f, "timestamp"), created_after);
    EXPECT_LE(ydict_get_int(f, "timestamp"), vhd_now());
    EXPECT_STREQ(ydict_get_str(f, "creator"), creator);
    EXPECT_EQ(ydict_get_int(f, "creator_major"), 5);
    EXPECT_EQ(ydict_get_int(f, "creator_minor"), 3);
    EXPECT_STREQ(ydict_get_str(f, "host"), "Wi2k");
    EXPECT_EQ(ydict_get_int(f, "original_size"), size);
    EXPECT_EQ(ydict_get_int(f, "current_size"), size);
    YList *geo = ydict_get_ylist(f, "geometry");
    std::vector<int64_t> got;
    for (const YListEntry *e = ylist_first(geo); e; e = ylist_next(e)) {
        got.push_back(ynum_get_int(yobject_to<YNum>(ylist_entry_obj(e))));
    }
    EXPECT_EQ(got, geometry);
    EXPECT_EQ(ydict_get_int(f, "disk_type"), type);
    EXPECT_TRUE(ydict_get_bool(f, "checksum_ok"));
    EXPECT_EQ(ydict_get_int(f, "uuid_version"), 4);
    EXPECT_EQ(ydict_get_int(f, "uuid_variant"), 2);
    EXPECT_EQ(ydict_get_int(f, "saved_state"), 0);
    EXPECT_TRUE(ydict_get_bool(f, "reserved_zero"));
}

TEST_F(VpcTest, a_record_refuses_a_size_that_chs_cannot_hold_and_hints_at_the_next)
{
    std::string path = dir_.path("r.vhd");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
    BlockDriverState *file = file_node(path, "target");
    BlockdevCreateOptions options = {};
    options.driver = BLOCKDEV_DRIVER_VPC;
    options.u.vpc.file = node_ref("target");
    // 1024 MiB are 2097152 sectors, which no geometry of the algorithm hits exactly. The next one
    // is 2081 * 16 * 63 = 2097648 sectors, or 1073995776 bytes, the number expected in the hint.
    options.u.vpc.size = 1024 * MiB;
    ErrorCatch e;
    EXPECT_EQ(format_create_job(&options, &e.err), -EINVAL);
    EXPECT_EQ(e.text(), VPC_ERR_NOT_CHS);
    EXPECT_EQ(e.hint(), string_printf(VPC_HINT_NOT_CHS, 1073995776ULL));
    // The refusal has to come before anything is written to the target, which is still empty.
    EXPECT_EQ(file_size(path), 0);

    /* The suggested size works, and so does forcing the requested one. */
    for (bool force : {false, true}) {
        // Both rounds create over the same file node, so the second also has to bring the file
        // down from the larger size to 1073741824 + 512 bytes.
        options.u.vpc.size = force ? 1024 * MiB : 1073995776;
        options.u.vpc.has_force_size = force;
        options.u.vpc.force_size = force;
        options.u.vpc.has_subformat = true;
        options.u.vpc.subformat = BLOCKDEV_VPC_SUBFORMAT_FIXED;
        ASSERT_EQ(format_create_job(&options, &error_abort), 0);
        EXPECT_EQ(file_size(path), (int64_t)options.u.vpc.size + 512);
    }
    // The options themselves live on the stack; only the reference made by node_ref() was
    // allocated and needs freeing.
    yapi_free_BlockdevRef(options.u.vpc.file);
    bdrv_unref(file);
}

TEST_F(VpcTest, the_option_list_rounds_up_and_force_size_keeps_the_size)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    // Unlike the record, the option list rounds up by itself. 1000 bytes need 2 sectors, but the
    // smallest geometry here is 1 x 4 x 17, so the disk becomes 68 sectors or 34816 bytes. Creator
    // and geometry change together with force_size, which is what makes a later open pick the
    // right size rule.
    struct Case {
        const char *options;
        int type;
        int64_t size;
        const char *creator;
        std::vector<int64_t> geometry;
    } cases[] = {
        {"size=1G", 3, 1073995776, "yova", {2081, 16, 63}},
        {"size=1G,force_size=on", 3, 1073741824, "yov2", {65535, 16, 255}},
        {"size=1G,subformat=fixed", 2, 1073995776, "yova", {2081, 16, 63}},
        {"size=1000,subformat=fixed", 2, 4 * 17 * 512, "yova", {1, 4, 17}},
        {"size=10M,subformat=dynamic,force_size=on", 3, 10 * MiB, "yov2", {65535, 16, 255}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        std::string path = dir_.path("o.vhd");
        // All cases share one path; removing the file keeps an earlier and larger image from
        // influencing the size checks.
        unlink(path.c_str());
        int64_t before = vhd_now();
        ASSERT_EQ(format_create("vpc", path.c_str(), c.options, &error_abort), 0);
        YDict *p = parse(path);
        expect_created_footer(dict_at(p, "footer"), c.size, c.type, c.creator, c.geometry,
                              before);
        if (c.type == 2) {
            EXPECT_EQ(ydict_get_int(p, "file_size"), c.size + 512);
            EXPECT_EQ(yobject_type(ydict_get(p, "copy")), YTYPE_YNULL);
        } else {
            YDict *h = dict_at(p, "header");
            // Rounds up to whole blocks of 4096 sectors. The rounded 1G disk has 2097648 sectors
            // and needs 513 entries, while the forced one has 2097152 and fits exactly into 512.
            int64_t entries = (c.size / 512 + 4095) / 4096;
            EXPECT_STREQ(ydict_get_str(h, "cookie"), "cxsparse");
            EXPECT_STREQ(ydict_get_str(h, "data_offset"), "0xffffffffffffffff");
            EXPECT_EQ(ydict_get_int(h, "table_offset"), 1536);
            EXPECT_EQ(ydict_get_int(h, "version"), 0x10000);
            EXPECT_EQ(ydict_get_int(h, "table_entries"), entries);
            EXPECT_EQ(ydict_get_int(h, "block_size"), BLOCK);
            EXPECT_TRUE(ydict_get_bool(h, "checksum_ok"));
            EXPECT_TRUE(ydict_get_bool(h, "rest_zero"));
            /* The footer copy at 0 is the footer; the footer follows the table. */
            expect_created_footer(dict_at(p, "copy"), c.size, c.type, c.creator, c.geometry,
                                  before);
            EXPECT_STREQ(ydict_get_str(dict_at(p, "copy"), "uuid"),
                         ydict_get_str(dict_at(p, "footer"), "uuid"));
            // The table is padded to a full sector before the footer. 513 entries take 2052 bytes,
            // padded to 2560, so the file is 1536 + 2560 + 512 = 4608 bytes long.
            EXPECT_EQ(ydict_get_int(p, "file_size"),
                      1536 + (entries * 4 + 511) / 512 * 512 + 512);
            YList *table = ydict_get_ylist(p, "table");
            for (const YListEntry *e = ylist_first(table); e; e = ylist_next(e)) {
                EXPECT_EQ(ynum_get_int(yobject_to<YNum>(ylist_entry_obj(e))), UNALLOCATED);
            }
        }
        yobject_unref(YOBJECT(p));

        // Closes the circle: the creator and geometry just written must lead the driver's own size
        // rules back to the size that was created.
        BlockBackend *blk = open(path);
        EXPECT_EQ(blk_getlength(blk), c.size);
        blk_unref(blk);
    }
}

TEST_F(VpcTest, the_first_write_moves_the_footer_behind_the_new_block)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    std::string path = dir_.path("m.vhd");
    ASSERT_EQ(format_create("vpc", path.c_str(), "size=10M,force_size=on", &error_abort), 0);
    // 10 MiB make 5 blocks, whose 20 bytes of table fill one sector up to 2048, with the footer
    // right behind. The comparison below shows that this footer and the copy at 0 are the same
    // bytes.
    EXPECT_EQ(file_size(path), 2048 + 512);
    std::vector<uint8_t> before = file_bytes(path);
    EXPECT_EQ(std::vector<uint8_t>(before.begin() + 2048, before.end()),
              std::vector<uint8_t>(before.begin(), before.begin() + 512));

    BlockBackend *blk = open(path);
    write_pattern(blk, 4096, 4096, 1);
    blk_unref(blk);

    // The new block's bitmap takes the footer's old place at 2048, the data runs from 2560, and
    // the footer is written again behind it. The file ends at 2048 + 512 + 2097152 + 512 =
    // 2100224.
    EXPECT_EQ(file_size(path), 2048 + 512 + BLOCK + 512);
    YDict *p = parse(path);
    EXPECT_TRUE(ydict_get_bool(dict_at(p, "footer"), "checksum_ok"));
    EXPECT_STREQ(ydict_get_str(dict_at(p, "footer"), "uuid"),
                 ydict_get_str(dict_at(p, "copy"), "uuid"));
    YList *table = ydict_get_ylist(p, "table");
    EXPECT_EQ(ylist_size(table), 5u);
    EXPECT_EQ(ynum_get_int(yobject_to<YNum>(ylist_entry_obj(ylist_first(table)))), 2048 / 512);
    yobject_unref(YOBJECT(p));
    // Only 8 sectors were written, yet all 4096 bits are set. The sectors that were not written
    // count as present too, and are read from the file.
    std::vector<uint8_t> after = file_bytes(path);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 2048, after.begin() + 2560),
              std::vector<uint8_t>(512, 0xff))
        << "the bitmap marks every sector present";
}

/* ---- Allocation, through the slot log ---- */

/* 8 MiB dynamic, creator taken by current size; block 0 allocated at 2048. */
constexpr char MEM_SPEC[] = R"({"size": 8388608, "creator": "abcd", "writes": [[0, 512, 5]]})";
// This is byte 2099712, so a table entry that points here reads 4101.
constexpr int64_t FREE = 2048 + 512 + BLOCK; /* where the next block's bitmap goes */

TEST_F(VpcMemTest, allocation_flushes_bitmap_and_footer_before_the_entry_then_writes_the_data)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    ASSERT_TRUE(open_mem(MEM_SPEC));
    // Block 1 is unallocated, so this one write triggers the whole sequence. The bitmap overwrites
    // the old footer, so a new one has to stand at the new end. The flush keeps the entry from
    // becoming stable first: after a crash, the table could otherwise point at a block whose
    // bitmap, or a file whose footer, never reached the disk.
    write_pattern(blk_, BLOCK + 4096, 4096, 2);
    /* One flush: the entry and the data are made stable by the next one. */
    EXPECT_THAT(file_calls(),
                ElementsAre(string_printf("bdrv_co_pwritev_part(f, %lld, 512, 0, 1, 0x0)",
                                          (long long)FREE),
                            string_printf("bdrv_co_pwritev_part(f, %lld, 512, 0, 1, 0x0)",
                                          (long long)(FREE + 512 + BLOCK)),
                            "bdrv_co_flush(f)", "bdrv_co_pwritev_part(f, 1540, 4, 0, 1, 0x0)",
                            string_printf("bdrv_co_pwritev_part(f, %lld, 4096, 0, 1, 0x0)",
                                          (long long)(FREE + 512 + 4096))));
    EXPECT_EQ(disk_entry(1), FREE / 512);
    EXPECT_EQ(read(blk_, BLOCK + 4096, 4096), pattern(BLOCK + 4096, 4096, 2));
}

TEST_F(VpcMemTest, a_failed_allocation_step_leaves_the_entry_unallocated)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    struct Case {
        const char *step;
        int64_t offset;
    } cases[] = {
        {"bitmap", FREE},
        {"footer", FREE + 512 + BLOCK},
        {"entry", 1540},
    };
    // The node stays open across all the cases, so each failure must leave the driver's memory as
    // well as the file in a state from which the next attempt can start.
    ASSERT_TRUE(open_mem(MEM_SPEC));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        offset_failure = {true, c.offset, ENOSPC};
        std::vector<uint8_t> data = pattern(BLOCK, 512, 3);
        EXPECT_EQ(blk_pwrite(blk_, BLOCK, 512, data.data(), {}), -ENOSPC);
        // Disarmed before the checks, so that they and the next case run against a working file.
        offset_failure = {};
        // Looks at the file, while the status and the read below go by the table in the driver's
        // memory. Both must still say unallocated, or later reads would be served from a block
        // that was never completed.
        EXPECT_EQ(disk_entry(1), UNALLOCATED);
        int64_t pnum = 0, map = 0;
        EXPECT_EQ(block_status(BLOCK, BLOCK, &pnum, &map), BDRV_BLOCK_ZERO);
        EXPECT_EQ(read(blk_, BLOCK, 512), std::vector<uint8_t>(512, 0));
    }
    /* The next allocation takes the position the failed ones had. */
    write_pattern(blk_, BLOCK, 512, 3);
    // Three failed attempts have not moved the place for the next block; otherwise every failure
    // would leave a hole of a whole block in the file.
    EXPECT_EQ(disk_entry(1), FREE / 512);
    EXPECT_EQ(read(blk_, BLOCK, 512), pattern(BLOCK, 512, 3));
}

TEST_F(VpcMemTest, an_allocated_block_rewrites_its_bitmap_only_after_another_block_s)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    ASSERT_TRUE(open_mem(MEM_SPEC));
    /* Bitmap writes at block 0's (2048) and block 1's (FREE) place since the last call. */
    auto bitmap_writes = [&] {
        // The comparisons add 0 or 1 to each count, and clearing the log afterwards makes every
        // call report only the writes since the one before. A bitmap write is told from a data
        // write by its offset and its length of 512.
        std::pair<int, int> n = {0, 0};
        for (const std::string &c : file_calls()) {
            n.first += c == "bdrv_co_pwritev_part(f, 2048, 512, 0, 1, 0x0)";
            n.second += c == string_printf("bdrv_co_pwritev_part(f, %lld, 512, 0, 1, 0x0)",
                                           (long long)FREE);
        }
        test_block_calls_clear();
        return n;
    };
    // The expected counts follow from the driver remembering a single block as the one whose
    // bitmap was last written. The first write into block 0 after opening rewrites the bitmap and
    // the second does not. Once block 1 has taken over that memory, going back to block 0 costs
    // another rewrite, and so does the return to block 1.
    write_pattern(blk_, 512, 512, 1);
    EXPECT_EQ(bitmap_writes(), std::make_pair(1, 0));
    write_pattern(blk_, 1024, 512, 1);
    EXPECT_EQ(bitmap_writes(), std::make_pair(0, 0));
    write_pattern(blk_, BLOCK, 512, 1); /* allocates block 1 */
    EXPECT_EQ(bitmap_writes(), std::make_pair(0, 1));
    /* The allocation wrote its bitmap all ones: the next writes into it leave it be. */
    write_pattern(blk_, BLOCK + 512, 512, 1);
    EXPECT_EQ(bitmap_writes(), std::make_pair(0, 0));
    write_pattern(blk_, 1536, 512, 1);
    EXPECT_EQ(bitmap_writes(), std::make_pair(1, 0));
    write_pattern(blk_, BLOCK + 1024, 512, 1);
    EXPECT_EQ(bitmap_writes(), std::make_pair(0, 1));
}

// opaque is the test's counter of finished requests. It has to outlive every request, so the test
// waits until all of them are counted.
void count_completion(void *opaque, int ret)
{
    EXPECT_EQ(ret, 0);
    ++*static_cast<int *>(opaque);
}

/*
 * The metadata lock is let go around payload transfers: a read of one
 * block and a read of another both reach the file while the first is
 * still parked there, and a write behind them gets the lock for its bitmap.
 */
TEST_F(VpcMemTest, payload_transfers_run_without_the_metadata_lock)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    ASSERT_TRUE(open_mem(R"({"size": 8388608, "creator": "abcd",
        "writes": [[0, 512, 1], [2097152, 512, 2]]})"));
    // The buffers, iovecs and vectors are only pointed to by the requests, so they are declared
    // out here, where they last until everything has completed.
    std::vector<uint8_t> bufs[3] = {std::vector<uint8_t>(512), std::vector<uint8_t>(512),
                                    std::vector<uint8_t>(512, 0x11)};
    struct iovec iovs[3];
    YOVAIOVector yiovs[3];
    for (int i = 0; i < 3; i++) {
        yova_iovec_init_buf(&yiovs[i], &iovs[i], bufs[i].data(), bufs[i].size());
    }
    int done = 0;
    // The gates are closed before the first request is issued, so that each request stops at the
    // file and can be counted there.
    test_block_driver_close_gate(t_.get(), "bdrv_co_preadv_part");
    test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev_part");
    blk_aio_preadv(blk_, 0, &yiovs[0], {}, count_completion, &done);
    blk_aio_preadv(blk_, BLOCK, &yiovs[1], {}, count_completion, &done);
    /* Its bitmap write parks first, with the lock held; opening lets it reach its data. */
    blk_aio_pwritev(blk_, 4096, &yiovs[2], {}, count_completion, &done);
    // Polls without blocking until nothing moves any more. After that the numbers of parked
    // requests are final and do not depend on timing.
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    // If the lock were held during the transfer, the second read would wait for the first and only
    // one would be parked. The one parked write is the bitmap of block 0, as the payload of that
    // write is sent only afterwards.
    EXPECT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_preadv_part"), 2u);
    EXPECT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_pwritev_part"), 1u);
    EXPECT_EQ(done, 0);

    test_block_driver_open_gate(t_.get(), "bdrv_co_pwritev_part");
    test_block_driver_open_gate(t_.get(), "bdrv_co_preadv_part");
    // From here on polling may block, since with the gates open all three requests are bound to
    // finish.
    while (done < 3) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(bufs[0], pattern(0, 512, 1));
    EXPECT_EQ(bufs[1], pattern(BLOCK, 512, 2));
    EXPECT_EQ(read(blk_, 4096, 512), std::vector<uint8_t>(512, 0x11));
}

/* ---- Block status, zero init and information ---- */

TEST_F(VpcMemTest, a_dynamic_disk_maps_allocated_blocks_and_merges_unallocated_ones)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    /* Blocks 0 and 3 of 5 allocated (at 2048 and after block 0). */
    ASSERT_TRUE(open_mem(
        R"({"size": 10485760, "creator": "abcd", "writes": [[0, 512, 1], [6291456, 512, 2]]})"));
    int64_t pnum = 0, map = 0;
    // An allocated run ends at the block's edge although the request goes on to the end of the
    // disk, because the bitmap of the next block would break up the mapping. 2097152 - 4096 leaves
    // 2093056 bytes, mapped to file offset 6656.
    EXPECT_EQ(block_status(4096, 10 * MiB - 4096, &pnum, &map),
              BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, BLOCK - 4096);
    EXPECT_EQ(map, 2048 + 512 + 4096);

    EXPECT_EQ(block_status(BLOCK + 512, 10 * MiB - BLOCK - 512, &pnum, &map), BDRV_BLOCK_ZERO);
    // Unallocated blocks need no file offset, so they can be reported together: the run starts 512
    // bytes into block 1 and ends where the allocated block 3 begins, after 4193792 bytes.
    EXPECT_EQ(pnum, 2 * BLOCK - 512) << "one run over blocks 1 and 2";

    // A request shorter than the rest of the block limits the answer to its own length. Block 3
    // was the second to be allocated and so lies behind block 0 in the file, with two bitmaps
    // before its data: 2048 + 1024 + 2097152 = 2100224.
    EXPECT_EQ(block_status(3 * BLOCK, 100, &pnum, &map),
              BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, 100);
    EXPECT_EQ(map, 2048 + 2 * 512 + BLOCK);

    EXPECT_EQ(block_status(4 * BLOCK, BLOCK, &pnum, &map), BDRV_BLOCK_ZERO);
    EXPECT_EQ(pnum, BLOCK);

    BlockDriverState *bs = blk_bs(blk_);
    // Whatever is unallocated in a dynamic image reads as zeros, so the answer is 1 without asking
    // the file.
    EXPECT_EQ(bs->drv->bdrv_has_zero_init(bs), 1);
    EXPECT_EQ(get_info().cluster_size, BLOCK);
}

TEST_F(VpcMemTest, a_fixed_disk_maps_everything_and_answers_its_file_s_zero_init)
{
    REQUIRE_FORMAT_FIXTURE("vpc");
    ASSERT_TRUE(open_mem(R"({"type": "fixed", "size": 4194304, "creator": "abcd"})"));
    int64_t pnum = 0, map = 0;
    EXPECT_EQ(block_status(8192, 4194304 - 8192, &pnum, &map), 0x45);
    EXPECT_EQ(pnum, 4194304 - 8192);
    // In a fixed image the data starts at the beginning of the file, so the file offset is the
    // guest offset, and the run covers the whole request without stopping at block edges.
    EXPECT_EQ(map, 8192);

    BlockDriverState *bs = blk_bs(blk_);
    ASSERT_TRUE(test_block_driver_fill(t_.get(), "bdrv_has_zero_init"));
    // Both answers are tried, as a constant in the driver would agree with one of them. The slot
    // is filled in just above because the "vpc" node has to find it in the file's driver.
    for (int zero_init : {0, 1}) {
        t_->zero_init = zero_init;
        EXPECT_EQ(bs->drv->bdrv_has_zero_init(bs), zero_init);
    }
    EXPECT_EQ(get_info().cluster_size, 0);
    test_block_calls_clear();

    /* Requests go straight through at the same offset. */
    write_pattern(blk_, 4096, 4096, 7);
    // One write and nothing else: a fixed disk has no bitmap, table entry or moving footer to
    // update, and hence no flush to put them in order.
    EXPECT_THAT(file_calls(), ElementsAre("bdrv_co_pwritev_part(f, 4096, 4096, 0, 1, 0x0)"));
}

} // namespace

} // namespace vpc_test
