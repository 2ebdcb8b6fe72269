/*
 * The "vmdk" format driver, read side: the probe, open failures over
 * images the python fixture (tests/support/fixtures/vmdk.py) writes,
 * descriptor rules, reads compared with python3-libvmdk's, compressed and
 * zeroed grains, backing images and their CID, seSparse entries, lookup
 * failures on an in-memory file child of the test driver (slot log and
 * failure injection), the grain-table cache, block status, the CID
 * rewrite and the informational slots.
 */
#include "block/formats/vmdk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "block/formats/vmdk-internal.h"
#include "block/formats/vmdk-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/reopen.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/io.h"
#include "block/monitor/queries.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"
#include "yapi/yapi-types-block-core.h"

namespace vmdk_test {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Both units are int64_t, so products and sums built from them are computed in 64 bits. The
// creation tests reach 5 * GiB, which a 32-bit int could not hold.
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

/* The driver's open code of the last open through the "vmdk-code" variant. */
int last_open_code;

// Wraps the driver's own open and keeps its return code. bdrv_open() hands its caller a null node
// and an Error but no errno, so the tests that check codes open through a driver variant whose
// open slot is this function. open_code() sets last_open_code to 1 beforehand, a value that is
// neither success nor a negative errno; it stays there when the open never reaches the driver.
int vmdk_open_recording(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    last_open_code = bdrv_vmdk.bdrv_open(bs, options, flags, errp);
    return last_open_code;
}

/* What the file child's read slot does before the test driver sees a read. */
struct ReadHook {
    // The slot that was installed before the hook. hooked_preadv_part() calls it for the reads it
    // lets through, so it has to be set before the hook goes into the driver table;
    // fail_reads_at() keeps that order.
    int (*original)(BlockDriverState *, int64_t, int64_t, YOVAIOVector *, size_t,
                    BdrvRequestFlags) = nullptr;
    // With -1 no read matches, since offsets are not negative. A test can therefore switch the
    // failure off again while the hook stays installed.
    int64_t fail_offset = -1; /* fails every read that starts here */
};
// A driver slot is a plain function pointer without an opaque argument, so the hook finds its
// state in this global. Only one test driver can be hooked at a time, and the state has to be
// reset before the next driver is hooked.
ReadHook hook;

int hooked_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                       size_t yiov_offset, BdrvRequestFlags flags)
{
    // The start of the request is compared, not the range it covers. With fail_offset 4, a read of
    // the first bytes at offset 0 still passes, which lets a test fail the header read while the
    // magic read before it succeeds.
    if (offset == hook.fail_offset) {
        return -EIO;
    }
    return hook.original(bs, offset, bytes, yiov, yiov_offset, flags);
}

std::string sha256(const std::string &data)
{
    // The length is passed explicitly because image data holds NUL bytes. The std::string return
    // value is built before g_autofree releases the hex text.
    g_autofree char *hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, (const guchar *)data.data(), data.size());
    return hex;
}

// Shared set-up for the driver tests. Images are written by the python fixture through make() and
// opened in one of three ways: open() for a backend over the real file, open_code() to learn the
// driver's errno, and open_over_test_file() for a node over a logging, failing test driver. The
// last one keeps its node in bs_ and its driver in t_; a test that calls it twice has to unref bs_
// and set it to null in between, or the first node's reference is lost.
class VmdkTest : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("vmdk");
    }

    // The order matters. The node in bs_ goes before the test driver in t_, because its file child
    // runs on that driver and closing may still call its slots. The hook is cleared after both, as
    // those slots may lead through it. The base class comes last, since the directory with the
    // images is reached through it.
    void TearDown() override
    {
        if (code_) {
            // The saved table is put back except for its list member. That member links the driver
            // to its neighbours in the list of registered drivers, and these may have changed
            // since the copy was taken, so the current links are kept.
            BlockDriver restore = saved_code_drv_;
            restore.list = code_->drv.list;
            code_->drv = restore;
        }
        // Still set when the test ended with its node open or left early through a fatal
        // assertion. Tests that release the node themselves set bs_ to null, which prevents a
        // second unref here.
        if (bs_) {
            bdrv_unref(bs_);
        }
        t_.reset();
        hook = ReadHook();
        FormatKitTest::TearDown();
    }

    std::string path(const std::string &name) { return dir_.path(name); }

    /* Runs "vmdk.py CMD PATH SPEC"; its JSON answer (size and sha256 of the disk it meant). */
    YRef<YDict> make(const char *cmd, const std::string &name, const std::string &spec = "{}")
    {
        PeerResult r = run_format_fixture("vmdk", {cmd, path(name), spec});
        EXPECT_TRUE(r.ok()) << r;
        // The output of "desc" is not parsed: a descriptor file alone does not say what the disk
        // holds. Callers get an empty reference for it and must not look anything up in the
        // result.
        if (std::string(cmd) == "desc") {
            return YRef<YDict>();
        }
        return test_json_dict(r.out.c_str());
    }

    void write_file(const std::string &name, const std::string &data)
    {
        // The explicit length lets the data hold NUL bytes or be empty; GLib would take -1 as "up
        // to the first NUL". A failing ASSERT_TRUE leaves only this helper, the calling test runs
        // on.
        ASSERT_TRUE(
            g_file_set_contents(path(name).c_str(), data.data(), (gssize)data.size(), nullptr));
    }

    std::string file_contents(const std::string &name)
    {
        gchar *contents = nullptr;
        gsize len = 0;
        EXPECT_TRUE(g_file_get_contents(path(name).c_str(), &contents, &len, nullptr));
        // The string is built with the length GLib reports, so NUL bytes inside an image survive.
        // When the read fails, contents is null and len 0, which gives an empty string next to the
        // recorded failure.
        std::string out(contents ? contents : "", len);
        g_free(contents);
        return out;
    }

    /* A backend over a vmdk node over the file name; null with the reason in errp. */
    BlockBackend *open(const std::string &name, int flags = 0, Error **errp = &error_abort,
                       const std::string &extra = "")
    {
        // extra is appended directly to the option string, so it has to begin with a comma. With
        // the default errp a failed open aborts the process instead of returning null, so tests
        // that expect a failure pass their own.
        return format_blk_open(("driver=vmdk,file.filename=" + path(name) + extra).c_str(),
                               flags, errp);
    }

    /* Opens name through a variant that records the driver's open code. */
    BlockDriverState *open_code(const std::string &name, int flags, Error **errp)
    {
        // The variant is registered on the first call in a test and reused by later ones. The
        // original table is saved right after registration, before it is overwritten, so that
        // TearDown() can put it back.
        if (!code_) {
            code_ = test_block_driver_registered(TEST_DRIVER_FORMAT, "vmdk-code");
            saved_code_drv_ = code_->drv;
            // Everything comes from the real driver except what ties the table to its
            // registration: its names, by which "driver=vmdk-code" finds it, and its list links,
            // without which the chain of registered drivers would break.
            BlockDriver copy = bdrv_vmdk;
            copy.format_name = code_->drv.format_name;
            copy.protocol_name = code_->drv.protocol_name;
            copy.list = code_->drv.list;
            copy.bdrv_open = vmdk_open_recording;
            // Without a probe function the variant takes no part in format detection, where it
            // would otherwise score the same as the real driver.
            copy.bdrv_probe = nullptr;
            code_->drv = copy;
        }
        last_open_code = 1;
        return bdrv_open(
            nullptr, nullptr,
            format_options(("driver=vmdk-code,file.filename=" + path(name)).c_str()), flags,
            errp);
    }

    /* Reads bytes at offset; ret gets the read's result. */
    std::string read(BlockBackend *blk, int64_t offset, int64_t bytes, int *ret = nullptr)
    {
        // The buffer starts out as 'x', so bytes that a read reports as done but did not write do
        // not pass for zeroes. Without ret a failing read is recorded as a test failure; with ret
        // the caller judges the code, and the contents mean something only when that is 0.
        std::string buf(bytes, 'x');
        int r = blk_pread(blk, offset, bytes, buf.data(), BdrvRequestFlags(0));
        if (ret) {
            *ret = r;
        } else {
            EXPECT_EQ(r, 0);
        }
        return buf;
    }

    // Reads the whole disk with one request into one buffer, which crosses every grain and extent
    // boundary at once. It fits images of up to some hundred MiB; the tests with disks of several
    // GiB use read() on a small range.
    std::string read_all(BlockBackend *blk) { return read(blk, 0, blk_getlength(blk)); }

    /* What python3-libvmdk reads from the image (and its parent). */
    YRef<YDict> libvmdk(const std::string &name, const std::string &parent = "")
    {
        std::vector<std::string> args = {"libvmdk", path(name)};
        if (!parent.empty()) {
            args.push_back(path(parent));
        }
        PeerResult r = run_format_fixture("vmdk", args);
        EXPECT_TRUE(r.ok()) << r;
        // When the peer fails, the failure is already recorded and this stand-alone answer lets
        // the test go on. Its size of -1 and cid of -1 match no expectation, so the comparisons
        // that follow fail too instead of hitting a parse error.
        return test_json_dict(r.ok() ? r.out.c_str()
                                     : R"({"size": -1, "sha256": "", "cid": -1})");
    }

    /* A vmdk node bs_ over test-driver node "f" whose data is the file name. */
    void open_over_test_file(const std::string &name, int flags = 0,
                             const std::string &extra = "")
    {
        // The debug-event and flush slots are filled in besides the I/O slots, because
        // file_calls() reads its order of events from the call log and an unfilled slot would
        // leave no entry there. The node gets the real file's size, which the driver needs for its
        // length checks.
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "vmdk-file");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        ASSERT_TRUE(test_block_driver_fill(t_.get(), "bdrv_co_debug_event"));
        ASSERT_TRUE(test_block_driver_fill(t_.get(), "bdrv_co_flush_to_disk"));
        test_block_driver_set_file(t_.get(), path(name).c_str());
        struct stat st;
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        BlockDriverState *f = test_node_new_sized(t_.get(), "f", st.st_size);
        bs_ = format_node_over("f", ("driver=vmdk" + extra).c_str(), flags);
        // The vmdk node holds its own reference to "f" as its file child, so the local one is
        // dropped. From here on "f" lives as long as bs_.
        bdrv_unref(f);
        // Opening has already read the header and the directories. Clearing the log here means
        // that a test sees the requests it makes itself.
        test_block_calls_clear();
    }

    /* Fails the test file's reads at offset. */
    void fail_reads_at(int64_t offset)
    {
        // The current slot is saved before it is replaced. This may be done once per test driver:
        // a second call would save the hook as its own original, and the next read that passes
        // would call itself without end. To change the offset later, set hook.fail_offset.
        hook.original = t_->drv.bdrv_co_preadv_part;
        hook.fail_offset = offset;
        t_->drv.bdrv_co_preadv_part = hooked_preadv_part;
    }

    /*
     * The test file's calls, reads as "r OFFSET BYTES", writes as
     * "w OFFSET BYTES", flushes as "flush", truncations as "truncate
     * LENGTH", debug events by name.
     */
    std::vector<std::string> file_calls()
    {
        std::vector<std::string> out;
        // Turns the log into short lines in call order, so that a test can compare a whole
        // sequence. Both numbers have to be parsed for a read or write to count, and calls that
        // fit none of the patterns are left out. For example "bdrv_co_preadv_part(f, 11264, 2048"
        // becomes "r 11264 2048".
        for (const std::string &c : test_block_driver_calls(t_.get())) {
            long long off, len;
            char event[64];
            if (sscanf(c.c_str(), "bdrv_co_preadv_part(f, %lld, %lld", &off, &len) == 2) {
                out.push_back(string_printf("r %lld %lld", off, len));
            } else if (sscanf(c.c_str(), "bdrv_co_pwritev_part(f, %lld, %lld", &off, &len) ==
                       2) {
                out.push_back(string_printf("w %lld %lld", off, len));
            } else if (c == "bdrv_co_flush_to_disk(f)") {
                out.push_back("flush");
            } else if (sscanf(c.c_str(), "bdrv_co_truncate(f, %lld", &off) == 1) {
                out.push_back(string_printf("truncate %lld", off));
            } else if (sscanf(c.c_str(), "bdrv_co_debug_event(f, %63[^)])", event) == 1 &&
                       strncmp(event, "pwritev", 7) != 0) {
                /* The request path's own write events say nothing of the driver's order. */
                out.push_back(event);
            }
        }
        return out;
    }

    /* Reads through the node's driver, as the request path would. */
    int bdrv_vmdk_read(int64_t offset, int64_t bytes, std::string *out)
    {
        int ret = 0;
        // Driver slots run in coroutine context, which test_co_run() provides. Calling the slot
        // directly means that ret is the driver's own answer and that the file's log holds the
        // driver's requests for this range alone. out must already have room for bytes, because
        // the iovec points straight into it.
        test_co_run([&] {
            YOVAIOVector yiov;
            struct iovec iov;
            yova_iovec_init_buf(&yiov, &iov, out->data(), (size_t)bytes);
            ret = bdrv_vmdk.bdrv_co_preadv(bs_, offset, bytes, &yiov, BdrvRequestFlags(0));
        });
        return ret;
    }

    /* Writes data at offset through the node's driver, as the request path would. */
    int slot_write(BlockDriverState *bs, int64_t offset, const std::string &data,
                   bool compressed = false)
    {
        int ret = 0;
        test_co_run([&] {
            YOVAIOVector yiov;
            struct iovec iov;
            // An iovec has no const form, hence the cast; a write takes its bytes from the buffer.
            // Data of length 0 with compressed set is a valid call: the driver takes it as the end
            // of the stream.
            yova_iovec_init_buf(&yiov, &iov, const_cast<char *>(data.data()), data.size());
            ret = compressed ? bdrv_vmdk.bdrv_co_pwritev_compressed(bs, offset,
                                                                    (int64_t)data.size(), &yiov)
                             : bdrv_vmdk.bdrv_co_pwritev(bs, offset, (int64_t)data.size(),
                                                         &yiov, BdrvRequestFlags(0));
        });
        return ret;
    }

    int slot_write_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes)
    {
        int ret = 0;
        // Goes straight to the driver's slot, so a refusal shows as -ENOTSUP and any data write in
        // the file's log is the driver's own.
        test_co_run([&] {
            ret = bdrv_vmdk.bdrv_co_pwrite_zeroes(bs, offset, bytes, BdrvRequestFlags(0));
        });
        return ret;
    }

    /* The python parser's view of a hosted sparse file. */
    YRef<YDict> parse(const std::string &name)
    {
        PeerResult r = run_format_fixture("vmdk", {"parse", path(name)});
        EXPECT_TRUE(r.ok()) << r;
        // A failed parse has been recorded above; the empty dictionary lets the caller's look-ups
        // run without parsing an error text as JSON.
        return test_json_dict(r.ok() ? r.out.c_str() : "{}");
    }

    int block_status(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum,
                     int64_t *map, BlockDriverState **file)
    {
        // map and file are set to -1 and null first, so a test can see that the driver left them
        // alone, as it does for ranges without a place in a file. pnum is not preset: the tests
        // read it after calls that set it.
        int ret = 0;
        *map = -1;
        *file = nullptr;
        test_co_run([&] {
            ret = bdrv_vmdk.bdrv_co_block_status(bs, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID,
                                                 offset, bytes, pnum, map, file);
        });
        return ret;
    }

    // Null until open_code() has registered the variant. TearDown() takes this as the sign that
    // there is a driver table to restore.
    TestBlockDriver *code_ = nullptr;
    BlockDriver saved_code_drv_ = {};
    // Owns the test driver, so it has to outlive bs_ and every other node that runs on it.
    TestBlockDriverPtr t_;
    // Holds one reference, which either the test or TearDown() drops.
    BlockDriverState *bs_ = nullptr;
};

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

/* Grain i of a fixture's "seq" data: byte k is (k * 7 + seq) % 251. */
std::string seq(int s, size_t n)
{
    std::string out(n, '\0');
    for (size_t k = 0; k < n; k++) {
        // 7 and 251 have no common factor, so the pattern repeats after 251 bytes. That does not
        // divide a sector, so neighbouring sectors differ and data taken from the wrong one shows
        // up in a comparison. seq(1, n) begins 1, 8, 15; seq(2, n) begins 2, 9, 16.
        out[k] = (char)((k * 7 + s) % 251);
    }
    return out;
}

/* ---- Probe ---- */

TEST_F(VmdkTest, probe_scores_magics_and_descriptor_texts)
{
    // The rules behind the scores: a known magic is enough by itself. A text passes when, after
    // comment lines and blank lines, its first other line is version=1, 2 or 3 and ends in a
    // newline. That is why "version=1" without a line end scores 0, as does a text line in front
    // of the version.
    struct Case {
        std::string buf;
        int score;
    } cases[] = {
        {"KDMV", 100},
        {"COWD\1\0\0\0", 100},
        {"# Disk DescriptorFile\n   \nversion=1\n", 100},
        {"# comment\r\n  \r\nversion=2\r\n", 100},
        {"version=3\n", 100},
        {"version=1\r\n", 100},
        {"   text\nversion=1\n", 0},
        {"version=4\n", 0},
        {"ver", 0},
        {"# only a comment\n", 0},
        {"version=1", 0},
        {"  ", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.buf);
        EXPECT_EQ(
            bdrv_vmdk.bdrv_probe((const uint8_t *)c.buf.data(), (int)c.buf.size(), nullptr),
            c.score);
    }

    /* Opening without a format finds it. */
    make("sparse", "p.vmdk");
    // No driver option is given, so the format has to come from probing the file's first bytes,
    // here the magic of a sparse file.
    BlockBackend *blk = format_blk_open(("file.filename=" + path("p.vmdk")).c_str(), 0);
    EXPECT_STREQ(blk_bs(blk)->drv->format_name, "vmdk");
    blk_unref(blk);
}

/* ---- Open failures ---- */

TEST_F(VmdkTest, open_failures_give_their_message_and_code)
{
    std::string big(128, 'a');
    // Each setup writes a.vmdk anew, together with the extent files it needs, so the cases do not
    // depend on each other. The message is compared as a whole, and the code is the one the
    // driver's open function returned.
    struct Case {
        const char *what;
        std::function<void()> setup;
        std::string error;
        int code;
    } cases[] = {
        /* A node's length counts whole sectors: only an empty file is too small. */
        {"empty file", [&] { write_file("a.vmdk", ""); }, VMDK_ERR_TOO_SMALL, -EINVAL},
        {"no createType",
         [&] { write_file("a.vmdk", "version=1\nCID=1\nparentCID=ffffffff\n"); },
         VMDK_ERR_BAD_DESCRIPTOR, -EINVAL},
        {"unterminated createType",
         [&] { write_file("a.vmdk", "version=1\ncreateType=\"vmfs\n"); },
         VMDK_ERR_BAD_DESCRIPTOR, -EINVAL},
        {"createType at the end", [&] { write_file("a.vmdk", "version=1\ncreateType=\""); },
         VMDK_ERR_BAD_DESCRIPTOR, -EINVAL},
        {"value of 128 characters",
         [&] { write_file("a.vmdk", "createType=\"" + big + "\"\n"); }, VMDK_ERR_BAD_DESCRIPTOR,
         -EINVAL},
        {"monolithicSparse descriptor file",
         [&] { make("desc", "a.vmdk", R"({"create_type": "monolithicSparse"})"); },
         string_printf(VMDK_ERR_IMAGE_TYPE, "monolithicSparse"), -ENOTSUP},
        {"FLAT without offset",
         [&] {
             // A FLAT line needs an offset behind the file name. The message takes the line's
             // length in front of its text: RW 8 FLAT "f.raw" counts 2 + 1 + 1 + 1 + 4 + 1 + 7 =
             // 17 characters. f.raw does not exist here, so the line is refused before its file
             // would be opened.
             make("desc", "a.vmdk",
                  R"({"create_type": "monolithicFlat", "extents": ["RW 8 FLAT \"f.raw\""]})");
         },
         string_printf(VMDK_ERR_EXTENT_LINE, 17, "RW 8 FLAT \"f.raw\""), -EINVAL},
        {"VMFS with offset",
         [&] {
             make("desc", "a.vmdk",
                  R"({"create_type": "vmfs", "extents": ["RW 8 VMFS \"f.raw\" 0"]})");
         },
         string_printf(VMDK_ERR_EXTENT_LINE, 19, "RW 8 VMFS \"f.raw\" 0"), -EINVAL},
        {"SPARSE with offset",
         [&] {
             // SPARSE lines take no offset either, since a sparse file's own header says where its
             // data lies. The line is 22 characters long.
             make("desc", "a.vmdk",
                  R"({"create_type": "vmfsSparse", "extents": ["RW 8 SPARSE \"s.vmdk\" 2"]})");
         },
         string_printf(VMDK_ERR_EXTENT_LINE, 22, "RW 8 SPARSE \"s.vmdk\" 2"), -EINVAL},
        {"grain above 1 GiB",
         [&] { make("sparse", "a.vmdk", R"({"header": {"granularity": 2097153}})"); },
         VMDK_ERR_GRANULARITY, -EFBIG},
        {"directory above 2^25 entries",
         [&] {
             // One entry per table and grains of one sector make the directory as long as the disk
             // has sectors: 2^40 entries, far above the limit of 2^25. The limit keeps a header
             // from asking for a directory of any size in memory.
             make(
                 "sparse", "a.vmdk",
                 R"({"header": {"capacity": 1099511627776, "num_gtes": 1, "granularity": 1}})");
         },
         VMDK_ERR_L1_SIZE, -EFBIG},
        {"capacity beyond a node's length",
         [&] {
             // 2^54 sectors are 2^63 bytes, one more than an int64_t holds. The large grain keeps
             // the directory small enough to pass its own limit first: 2^54 / (2^21 * 512) = 2^24
             // entries. So this case reaches the check on the disk's size.
             make("sparse", "a.vmdk",
                  R"({"header": {"capacity": 18014398509481984, "granularity": 2097152}})");
         },
         VMDK_ERR_DISK_SIZE, -EFBIG},
        {"extents beyond a node's length together",
         [&] {
             // The size of a FLAT extent is taken from its line, not from the file, so a small
             // file can stand behind a huge extent. The check meant here is the one on the sum of
             // both extents.
             make("sparse", "s.vmdk", R"({"descriptor": null})");
             make("desc", "a.vmdk", R"({"create_type": "vmfsSparse", "extents": [
                 "RW 18014398507383832 FLAT \"s.vmdk\" 0", "RW 2048 SPARSE \"s.vmdk\""]})");
         },
         VMDK_ERR_DISK_SIZE, -EFBIG},
        {"sparse extent without a magic",
         [&] {
             // The file is long enough for the header to be read, so the open fails on the missing
             // magic and not on the file's size.
             write_file("s.vmdk", repeat('X', 4096));
             make(
                 "desc", "a.vmdk",
                 R"({"create_type": "vmfsSparse", "extents": ["RW 8 VMFSSPARSE \"s.vmdk\""]})");
         },
         VMDK_ERR_NOT_VMDK, -EINVAL},
        {"footer past the file's start",
         [&] {
             // A directory offset with all bits set says that the valid header is a footer near
             // the end of the file. The file is cut to 1024 bytes, too short to hold that footer
             // with its markers, so its computed position lies in front of byte 0 and the read
             // fails with -EIO.
             make(
                 "sparse", "a.vmdk",
                 R"({"compress": 1, "descriptor": null, "header": {"gd_offset": 18446744073709551615}, "truncate": 1024})");
         },
         std::string(VMDK_ERR_READ_FOOTER) + ": Input/output error", -EIO},
        {"footer marker type",
         [&] {
             // This case and the next three leave the header at the start intact and damage one
             // field at the end of the file. A broken marker or magic gives the common footer
             // message and -EINVAL, while a footer of an unknown version is reported like a header
             // of that version, with -ENOTSUP.
             make("sparse", "a.vmdk",
                  R"({"compress": 1, "gd_at_end": true, "footer": {"footer_type": 2}})");
         },
         VMDK_ERR_FOOTER, -EINVAL},
        {"end-of-stream value",
         [&] {
             make("sparse", "a.vmdk",
                  R"({"compress": 1, "gd_at_end": true, "footer": {"eos_val": 1}})");
         },
         VMDK_ERR_FOOTER, -EINVAL},
        {"footer magic",
         [&] {
             make("sparse", "a.vmdk",
                  R"({"compress": 1, "gd_at_end": true, "footer": {"magic": "KDMW"}})");
         },
         VMDK_ERR_FOOTER, -EINVAL},
        {"footer version 4",
         [&] {
             make("sparse", "a.vmdk",
                  R"({"compress": 1, "gd_at_end": true, "footer_header": {"version": 4}})");
         },
         string_printf(VMDK_ERR_VERSION, 4u), -ENOTSUP},
        {"version 4", [&] { make("sparse", "a.vmdk", R"({"header": {"version": 4}})"); },
         string_printf(VMDK_ERR_VERSION, 4u), -ENOTSUP},
        {"513 entries per table",
         [&] { make("sparse", "a.vmdk", R"({"header": {"num_gtes": 513}})"); },
         VMDK_ERR_L2_SIZE, -EINVAL},
        {"grain of 0", [&] { make("sparse", "a.vmdk", R"({"header": {"granularity": 0}})"); },
         VMDK_ERR_L1_ENTRY_SIZE, -EINVAL},
        {"ESX grain of 0",
         [&] {
             // An ESX file has a different header from a hosted one and is reached through a
             // descriptor file, yet a grain of 0 sectors gives the same message. It has to be
             // refused before any division by the grain size.
             make("cowd", "e.vmdk", R"({"header": {"granularity": 0}})");
             make(
                 "desc", "a.vmdk",
                 R"({"create_type": "vmfsSparse", "extents": ["RW 8 VMFSSPARSE \"e.vmdk\""]})");
         },
         VMDK_ERR_L1_ENTRY_SIZE, -EINVAL},
        {"truncated",
         [&] {
             // The header says that grains begin at sector 100, so the file must be at least 100 *
             // 512 = 51200 bytes long, and that is the number in the message. The file ends at
             // 2048.
             make("sparse", "a.vmdk", R"({"header": {"grain_offset": 100}, "truncate": 2048})");
         },
         string_printf(VMDK_ERR_TRUNCATED, 51200l), -EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        ErrorCatch e;
        EXPECT_EQ(open_code("a.vmdk", 0, &e.err), nullptr);
        EXPECT_EQ(last_open_code, c.code);
        EXPECT_EQ(e.text(), c.error);
    }
}

// Changes one header field of an seSparse file at a time. A wrong magic means that this is not
// such a file and gives -EINVAL; a field that is well placed but holds a value the driver does not
// support gives -ENOTSUP, and so do non-zero padding and a journal that waits to be replayed.
TEST_F(VmdkTest, sesparse_header_checks_give_their_message_and_code)
{
    struct Case {
        const char *spec;
        std::string error;
        int code;
    } cases[] = {
        {R"({"const": {"magic": 1}})", string_printf(VMDK_ERR_CONST_MAGIC, 1ul), -EINVAL},
        {R"({"const": {"version": 8589934594}})",
         string_printf(VMDK_ERR_CONST_VERSION, 8589934594ul), -ENOTSUP},
        {R"({"const": {"grain_size": 16}})", string_printf(VMDK_ERR_CONST_GRAIN_SIZE, 16ul),
         -ENOTSUP},
        {R"({"const": {"grain_table_size": 32}})", string_printf(VMDK_ERR_CONST_GT_SIZE, 32ul),
         -ENOTSUP},
        {R"({"const": {"flags": 2}})", string_printf(VMDK_ERR_CONST_FLAGS, 2ul), -ENOTSUP},
        {R"({"const": {"reserved3": 5}})",
         string_printf(VMDK_ERR_CONST_RESERVED, 0ul, 0ul, 5ul, 0ul), -ENOTSUP},
        {R"({"const_pad": 1})", VMDK_ERR_CONST_PADDING, -ENOTSUP},
        {R"({"volatile": {"magic": 7}})", string_printf(VMDK_ERR_VOLATILE_MAGIC, 7ul), -EINVAL},
        {R"({"volatile": {"replay_journal": 1}})", VMDK_ERR_DIRTY, -ENOTSUP},
        {R"({"volatile_pad": 1})", VMDK_ERR_VOLATILE_PADDING, -ENOTSUP},
    };
    // The descriptor names s.vmdk and stays the same for all cases; the loop rewrites the extent
    // file alone.
    make("desc", "a.vmdk",
         R"({"create_type": "seSparse", "extents": ["RW 65536 SESPARSE \"s.vmdk\""]})");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        make("sesparse", "s.vmdk", c.spec);
        ErrorCatch e;
        EXPECT_EQ(open_code("a.vmdk", 0, &e.err), nullptr);
        EXPECT_EQ(last_open_code, c.code);
        EXPECT_EQ(e.text(), c.error);
    }
}

// Walks through the first steps of an open: the length query, the read of the first bytes at
// offset 0, then the header read at offset 4, right behind the four bytes of the magic. Failing
// one step at a time shows that each has its own message.
TEST_F(VmdkTest, failed_reads_at_open_say_what_could_not_be_read)
{
    make("sparse", "a.vmdk");
    struct Case {
        const char *what;
        int64_t offset; /* the read that fails; -1: the length query */
        std::string error;
    } cases[] = {
        {"length", -1, std::string(VMDK_ERR_ACCESS) + ": Input/output error"},
        {"head", 0, std::string(VMDK_ERR_READ) + ": Input/output error"},
        {"header", 4, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "vmdk-file");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        test_block_driver_set_file(t_.get(), path("a.vmdk").c_str());
        BlockDriverState *f = test_node_new_sized(t_.get(), "f", 2 * MiB);
        if (c.offset < 0) {
            // A node with a variable length asks its driver again instead of answering from the
            // size it was created with. The failure is set after the node exists, so that creating
            // "f" still works.
            f->bl.variable_length = true;
            ASSERT_TRUE(test_block_driver_fail(t_.get(), "bdrv_co_getlength", EIO));
        } else {
            fail_reads_at(c.offset);
        }
        ErrorCatch e;
        EXPECT_EQ(format_node_over("f", "driver=vmdk", 0, &e.err), nullptr);
        // The empty text marks the header case. Its message contains the file name of "f", which
        // is known only once the node exists and bdrv_refresh_filename() has computed it, so the
        // expected text is built here.
        std::string want = c.error;
        if (want.empty()) {
            bdrv_refresh_filename(f);
            want = string_printf(VMDK_ERR_READ_HEADER, f->filename) + ": Input/output error";
        }
        EXPECT_EQ(e.text(), want);
        // The node goes before its driver, and the hook is cleared so that the next round saves
        // the slot of the new driver and not a pointer from the old one.
        bdrv_unref(f);
        t_.reset();
        hook = ReadHook();
    }
}

// Both CIDs and the parent hint are parsed while opening, and a fault in any of them fails the
// open with -EINVAL. BDRV_O_SKIP_BACKING keeps the good hint from being followed, as no file of
// that name exists.
TEST_F(VmdkTest, cid_and_parent_hint_faults_fail_the_open)
{
    // One character more than fits: the backing file name holds 4095 characters and a terminating
    // NUL. substr(1) gives the longest hint that is accepted.
    std::string long_hint(4096, 'p');
    struct Case {
        const char *what;
        std::string text;
        bool opens;
    } cases[] = {
        {"no parentCID", "createType=\"monolithicFlat\"\nCID=12345678\n", false},
        {"CID not hexadecimal", "createType=\"monolithicFlat\"\nCID=xyz\nparentCID=ffffffff\n",
         false},
        {"unterminated hint",
         "createType=\"monolithicFlat\"\nCID=1\nparentCID=ffffffff\nparentFileNameHint=\"p",
         false},
        {"hint of 4096 characters",
         "createType=\"monolithicFlat\"\nCID=1\nparentCID=ffffffff\nparentFileNameHint=\"" +
             long_hint + "\"\n",
         false},
        {"hint of 4095 characters",
         "createType=\"monolithicFlat\"\nCID=1\nparentCID=ffffffff\nparentFileNameHint=\"" +
             long_hint.substr(1) + "\"\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file("a.vmdk", c.text);
        ErrorCatch e;
        BlockDriverState *bs = open_code("a.vmdk", BDRV_O_SKIP_BACKING, &e.err);
        EXPECT_EQ(bs != nullptr, c.opens) << e.text();
        if (bs) {
            // The accepted hint arrives at full length, so it was stored uncut. One case of the
            // table opens, so the expected length can be a constant.
            EXPECT_EQ(strlen(bs->backing_file), 4095u);
            bdrv_unref(bs);
        } else {
            EXPECT_EQ(last_open_code, -EINVAL);
        }
    }
}


/* ---- Descriptor rules ---- */

TEST_F(VmdkTest, extent_lines_that_are_not_read_write_zero_or_empty_are_ignored)
{
    // The two halves of the file differ so that the data shows which line was used. Of the six
    // lines, five drop out for their access word, their ZERO type, a size of 0 or a negative size.
    // The one left, RW 16 FLAT at offset 16, covers 16 * 512 = 8 KiB from byte 8192 on, which is
    // the half of 'b's.
    write_file("f.raw", repeat('a', 8 * KiB) + repeat('b', 8 * KiB));
    make("desc", "a.vmdk", R"({"create_type": "monolithicFlat", "extents": [
        "RDONLY 16 FLAT \"f.raw\" 0", "RW 16 ZERO \"f.raw\"", "NOACCESS 16 FLAT \"f.raw\" 0",
        "RW 0 FLAT \"f.raw\" 0", "RW 16 FLAT \"f.raw\" 16", "RW -4 FLAT \"f.raw\" 0"]})");
    BlockBackend *blk = open("a.vmdk");
    EXPECT_EQ(blk_getlength(blk), 8 * KiB);
    EXPECT_EQ(read_all(blk), repeat('b', 8 * KiB));
    EXPECT_EQ(static_cast<BDRVVmdkState *>(blk_bs(blk)->opaque)->num_extents, 1);
    blk_unref(blk);

    // When no line is usable the open still succeeds, with a disk of length 0 and no extents.
    make("desc", "a.vmdk", R"({"create_type": "monolithicFlat", "extents": [
        "RDONLY 16 FLAT \"f.raw\" 0", "RW 16 ZERO \"f.raw\"", "RW 0 FLAT \"f.raw\" 0"]})");
    blk = open("a.vmdk");
    EXPECT_EQ(blk_getlength(blk), 0);
    EXPECT_EQ(static_cast<BDRVVmdkState *>(blk_bs(blk)->opaque)->num_extents, 0);
    blk_unref(blk);
}

// Blank lines are ordinary in descriptors: between sections, and here also one made of a blank, a
// tab and a carriage return right before the extent line. The driver must count one extent of 8
// sectors, and libvmdk has to see the same 4096 bytes.
TEST_F(VmdkTest, a_blank_line_before_an_extent_line_adds_no_extent)
{
    write_file("f.raw", repeat('a', 4096));
    write_file("a.vmdk", "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\n\n# Extent description\n \t\r\n\n"
                         "RW 8 FLAT \"f.raw\" 0\n\n# The Disk Data Base\n#DDB\n\n"
                         "ddb.adapterType = \"ide\"\n");
    BlockBackend *blk = open("a.vmdk");
    EXPECT_EQ(blk_getlength(blk), 4096);
    EXPECT_EQ(static_cast<BDRVVmdkState *>(blk_bs(blk)->opaque)->num_extents, 1);
    blk_unref(blk);
    YRef<YDict> lib = libvmdk("a.vmdk");
    EXPECT_EQ(ydict_get_int(lib.get(), "size"), 4096);
}

// Sector i of the file is filled with the digit i. Offset 3 and length 4 select bytes 1536 to
// 3583, the sectors of '3' to '6'; an offset taken as bytes would begin among the '0's.
TEST_F(VmdkTest, a_flat_offset_counts_in_sectors)
{
    std::string data;
    for (int i = 0; i < 8; i++) {
        data += repeat((char)('0' + i), 512);
    }
    write_file("f.raw", data);
    make("desc", "a.vmdk",
         R"({"create_type": "monolithicFlat", "extents": ["RW 4 FLAT \"f.raw\" 3"]})");
    BlockBackend *blk = open("a.vmdk");
    EXPECT_EQ(read_all(blk), data.substr(1536, 2048));
    blk_unref(blk);
}

// A hosted sparse header with capacity 0 has no disk of its own: the driver turns to the text
// embedded in the file and opens the extents listed there. desc_offset stays at 512, because the
// text still lies at sector 1 of the sparse file. The CID text "abcd" is read as hexadecimal.
TEST_F(VmdkTest, a_sparse_file_without_capacity_holds_a_text_descriptor)
{
    write_file("f.raw", repeat('q', 4096));
    make("sparse", "a.vmdk",
         R"({"header": {"capacity": 0}, "descriptor": {"create_type": "monolithicFlat",
             "extents": ["RW 8 FLAT \"f.raw\" 0"], "cid": "abcd"}})");
    BlockBackend *blk = open("a.vmdk");
    EXPECT_EQ(read_all(blk), repeat('q', 4096));
    BDRVVmdkState *s = static_cast<BDRVVmdkState *>(blk_bs(blk)->opaque);
    EXPECT_STREQ(s->create_type, "monolithicFlat");
    EXPECT_EQ(s->desc_offset, 512u);
    EXPECT_EQ(s->cid, 0xabcdu);
    blk_unref(blk);
}

// The same version 3 header is accepted read-only, and read-write when the image is compressed.
// The plain image fails a read-write open with -EINVAL before any data could be written.
TEST_F(VmdkTest, version_3_is_writable_only_when_stream_optimized)
{
    make("sparse", "a.vmdk", R"({"version": 3})");
    ErrorCatch e;
    EXPECT_EQ(open_code("a.vmdk", BDRV_O_RDWR, &e.err), nullptr);
    EXPECT_EQ(last_open_code, -EINVAL);
    EXPECT_EQ(e.text(), VMDK_ERR_VERSION3_RW);
    BlockBackend *blk = open("a.vmdk", 0);
    blk_unref(blk);

    make("sparse", "a.vmdk", R"({"compress": 1, "version": 3})");
    blk = open("a.vmdk", BDRV_O_RDWR);
    EXPECT_FALSE(bdrv_is_read_only(blk_bs(blk)));
    blk_unref(blk);
}

// seSparse support is read-only. A strict read-write open fails with -EACCES; with auto-read-only
// set, both as option and as flag, the same request succeeds and gives a read-only node.
TEST_F(VmdkTest, sesparse_opens_read_write_only_as_read_only)
{
    make("desc", "a.vmdk",
         R"({"create_type": "seSparse", "extents": ["RW 65536 SESPARSE \"s.vmdk\""]})");
    make("sesparse", "s.vmdk", R"({"grains": [{"index": 1, "byte": 5}]})");
    ErrorCatch e;
    EXPECT_EQ(open_code("a.vmdk", BDRV_O_RDWR, &e.err), nullptr);
    EXPECT_EQ(last_open_code, -EACCES);
    EXPECT_EQ(e.text(), VMDK_ERR_SESPARSE_RO);

    BlockDriverState *bs = bdrv_open(
        nullptr, nullptr,
        format_options(
            ("driver=vmdk,auto-read-only=on,file.filename=" + path("a.vmdk")).c_str()),
        BDRV_O_RDWR | BDRV_O_AUTO_READ_ONLY, &error_abort);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    bdrv_unref(bs);
}

// Grain 0 is allocated in the parent with byte 80 ('P') and grain 1 in the child with byte 67
// ('C'). The hint is relative and is resolved next to the child, and the parent's format is set to
// vmdk without probing. The parent's cid and the child's parent_cid agree, otherwise the reads of
// grain 0 would fail.
TEST_F(VmdkTest, the_parent_hint_names_a_vmdk_backing_file)
{
    make("sparse", "parent.vmdk",
         R"({"grains": [{"index": 0, "byte": 80}], "descriptor": {"cid": "1234abcd"}})");
    make("sparse", "child.vmdk",
         R"({"grains": [{"index": 1, "byte": 67}], "descriptor": {"parent_cid": "1234abcd",
             "parent_hint": "parent.vmdk"}})");
    BlockBackend *blk = open("child.vmdk");
    BlockDriverState *bs = blk_bs(blk);
    EXPECT_STREQ(bs->backing_file, "parent.vmdk");
    EXPECT_STREQ(bs->backing_format, "vmdk");
    ASSERT_NE(bs->backing, nullptr);
    // The disk has 1024 KiB: 64 from the parent, 64 from the child and 896 that neither image has
    // allocated and that therefore read as zeroes.
    std::string want = repeat('P', 64 * KiB) + repeat('C', 64 * KiB) + repeat('\0', 896 * KiB);
    EXPECT_EQ(read_all(blk), want);
    blk_unref(blk);

    YRef<YDict> lib = libvmdk("child.vmdk", "parent.vmdk");
    EXPECT_STREQ(ydict_get_str(lib.get(), "sha256"), sha256(want).c_str());
}

// One extent is named relative to the descriptor's directory, with a subdirectory in it, the other
// by an absolute path that must be taken as it is. The order of the lines decides the order on the
// disk: first 4 KiB of 'x', then 4 KiB of 'y'.
TEST_F(VmdkTest, extent_names_join_the_descriptor_directory_unless_absolute)
{
    ASSERT_EQ(g_mkdir(path("sub").c_str(), 0700), 0);
    write_file("sub/x", repeat('x', 4096));
    write_file("abs.raw", repeat('y', 4096));
    std::string spec = R"({"create_type": "twoGbMaxExtentFlat", "extents": [
        "RW 8 FLAT \"sub/x\" 0", "RW 8 FLAT \")" +
                       path("abs.raw") + R"(\" 0"]})";
    make("desc", "a.vmdk", spec);
    BlockBackend *blk = open("a.vmdk");
    EXPECT_EQ(read_all(blk), repeat('x', 4096) + repeat('y', 4096));
    blk_unref(blk);
}

// The test-driver node has no directory that a relative name could be joined to, unlike a real
// file.
TEST_F(VmdkTest, relative_extent_names_need_a_directory)
{
    make("desc", "a.vmdk",
         R"({"create_type": "monolithicFlat", "extents": ["RW 8 FLAT \"f.raw\" 0"]})");
    t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "vmdk-file");
    test_block_driver_fill_io(t_.get(), TEST_IO_PART);
    test_block_driver_set_file(t_.get(), path("a.vmdk").c_str());
    struct stat st;
    ASSERT_EQ(stat(path("a.vmdk").c_str(), &st), 0);
    BlockDriverState *f = test_node_new_sized(t_.get(), "f", st.st_size);
    // The driver passes on the reason that bdrv_dirname() gives. The same call is made here first
    // to capture that text, so that the expected message can be put together from the driver's
    // part and this one.
    ErrorCatch cause;
    EXPECT_EQ(bdrv_dirname(f, &cause.err), nullptr);
    ErrorCatch e;
    EXPECT_EQ(format_node_over("f", "driver=vmdk", 0, &e.err), nullptr);
    // f->filename is filled in on demand; without the refresh the expected message could hold an
    // outdated name.
    bdrv_refresh_filename(f);
    EXPECT_EQ(e.text(), string_printf(VMDK_ERR_RELATIVE_PATHS, f->filename) + cause.text());
    bdrv_unref(f);
}

/* ---- Reads ---- */

TEST_F(VmdkTest, reads_give_what_the_fixture_and_libvmdk_read)
{
    // The fixture answers with the size and checksum of the disk it meant to write, and the
    // driver's reads must match both. In the version 2 case, 300000 sectors in grains of 128 make
    // 2344 grains, and grain 2343 is the last one, with 300000 - 2343 * 128 = 96 sectors. The
    // table left out would cover grains 512 to 1023, which must read as zeroes.
    struct Case {
        const char *what;
        const char *cmd;
        const char *spec;
    } cases[] = {
        {"hosted", "sparse",
         R"({"check": true, "grains": [{"index": 0, "byte": 1}, {"index": 3, "seq": 5},
             {"index": 15, "seq": 2}]})"},
        {"redundant directory", "sparse",
         R"({"check": true, "rgd": true, "grains": [{"index": 1, "byte": 9}]})"},
        {"version 2, two tables, one left out", "sparse",
         R"({"check": true, "version": 2, "capacity": 300000, "no_tables": [1],
             "grains": [{"index": 0, "byte": 7}, {"index": 1100, "seq": 1},
                        {"index": 2343, "byte": 3}]})"},
        {"stream-optimized", "sparse",
         R"({"check": true, "compress": 1, "grains": [{"index": 0, "byte": 1},
             {"index": 5, "seq": 3}]})"},
        {"stream-optimized, footer", "sparse",
         R"({"check": true, "compress": 1, "gd_at_end": true, "grains": [{"index": 2, "seq": 1},
             {"index": 7, "seq": 9}]})"},
        {"compressed without markers", "sparse",
         R"({"compress": 1, "markers": false, "grains": [{"index": 4, "seq": 4}]})"},
        {"ESX sparse", "cowd",
         R"({"capacity": 70000, "grains": [{"index": 0, "seq": 2}, {"index": 4100, "byte": 6}]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* An ESX sparse file carries no descriptor: a descriptor file names it. */
        bool esx = strcmp(c.cmd, "cowd") == 0;
        // For the ESX case the answer describes e.vmdk; the descriptor written next makes that
        // file readable as a disk of the same size, so the comparison stays valid.
        YRef<YDict> meant = make(c.cmd, esx ? "e.vmdk" : "a.vmdk", c.spec);
        if (esx) {
            make("desc", "a.vmdk", R"({"create_type": "vmfsSparse",
                 "extents": ["RW 70000 VMFSSPARSE \"e.vmdk\""]})");
        }
        BlockBackend *blk = open("a.vmdk");
        EXPECT_EQ(blk_getlength(blk), ydict_get_int(meant.get(), "size"));
        EXPECT_EQ(sha256(read_all(blk)), ydict_get_str(meant.get(), "sha256"));
        blk_unref(blk);
    }
}

// The sparse extent has 64 sectors in grains of 16, that is four grains of 8 KiB, and grain 0 is
// not allocated. The flat extent follows at 32 KiB.
TEST_F(VmdkTest, a_read_is_split_at_grains_and_at_the_extent_boundary)
{
    make("sparse", "s.vmdk",
         R"({"capacity": 64, "grain": 16, "descriptor": null,
             "grains": [{"index": 1, "seq": 1}, {"index": 2, "seq": 2}, {"index": 3, "seq": 3}]})");
    write_file("f.raw", seq(40, 32 * KiB));
    make("desc", "a.vmdk", R"({"create_type": "vmfsSparse", "extents": [
        "RW 64 SPARSE \"s.vmdk\"", "RW 64 FLAT \"f.raw\" 0"]})");
    BlockBackend *blk = open("a.vmdk");
    std::string whole = repeat('\0', 8 * KiB) + seq(1, 8 * KiB) + seq(2, 8 * KiB) +
                        seq(3, 8 * KiB) + seq(40, 32 * KiB);
    EXPECT_EQ(read_all(blk), whole);
    // Starts in the middle of grain 1, runs over grains 2 and 3 and ends 4 KiB into the flat
    // extent, so one request meets both kinds of boundary.
    EXPECT_EQ(read(blk, 12 * KiB, 24 * KiB), whole.substr(12 * KiB, 24 * KiB));
    blk_unref(blk);

    /*
     * On the sparse file alone: grains that lie one behind the other in the
     * file are read with one request, others piece by piece.
     */
    struct Case {
        // The read made below covers bytes 10 KiB to 30 KiB: 6 KiB of grain 1, grain 2 whole and 6
        // KiB of grain 3. With the first grain at file byte 16384, a start 2 KiB into it is 18432,
        // and three neighbouring grains give one read of 20480. In the second case the file ranges
        // touch at 24576 as well, but grain 2 lies between them on the disk and is filled with
        // zeroes, so there are two reads.
        const char *grains;
        std::string data; /* grains 1 to 3 */
        std::vector<std::string> reads;
    } cases[] = {
        {R"([{"index": 1, "seq": 1}, {"index": 2, "seq": 2}, {"index": 3, "seq": 3}])",
         seq(1, 8 * KiB) + seq(2, 8 * KiB) + seq(3, 8 * KiB),
         {"r 18432 20480"}},
        {R"([{"index": 1, "seq": 1}, {"index": 3, "seq": 3}])",
         seq(1, 8 * KiB) + repeat('\0', 8 * KiB) + seq(3, 8 * KiB),
         {"r 18432 6144", "r 24576 6144"}},
        /* Written last to first: each grain lies in front of the one before. */
        {R"([{"index": 3, "seq": 3}, {"index": 2, "seq": 2}, {"index": 1, "seq": 1}],
             "keep_order": true)",
         seq(1, 8 * KiB) + seq(2, 8 * KiB) + seq(3, 8 * KiB),
         {"r 34816 6144", "r 24576 8192", "r 16384 6144"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.grains);
        make("sparse", "s.vmdk",
             std::string(R"({"capacity": 64, "grain": 16, "grains": )") + c.grains + "}");
        open_over_test_file("s.vmdk");
        std::string buf(20 * KiB, 'x');
        test_block_calls_clear();
        ASSERT_EQ(bdrv_vmdk_read(10 * KiB, 20 * KiB, &buf), 0);
        // c.data begins with grain 1, at disk byte 8 KiB, so the read at 10 KiB starts 2 KiB into
        // it.
        EXPECT_EQ(buf, c.data.substr(2 * KiB, 20 * KiB));
        /* The grain reads, each behind its read_aio event (the table load comes first). */
        std::vector<std::string> reads;
        std::vector<std::string> calls = file_calls();
        // A read counts as grain data when the entry before it is the read_aio event; the table
        // load is announced by another event and is left out. The loop starts at 1 because each
        // step looks at the entry before.
        for (size_t i = 1; i < calls.size(); i++) {
            if (calls[i - 1] == "read_aio") {
                reads.push_back(calls[i]);
            }
        }
        EXPECT_EQ(reads, c.reads);
        // The next round makes a new node over a new driver, so both are released here, the node
        // first.
        bdrv_unref(bs_);
        bs_ = nullptr;
        t_.reset();
    }
}

/*
 * Extents whose size is no multiple of the grain end inside their last
 * grain: every request stops there, whichever side of the boundary it
 * starts on, and libvmdk reads what the writes left.
 */
TEST_F(VmdkTest, reads_hold_the_lock_for_the_lookup_only)
{
    make("sparse", "s.vmdk", R"({"grains": [{"index": 0, "seq": 1}, {"index": 1, "seq": 2}]})");
    open_over_test_file("s.vmdk");
    // Loads the grain table before the gate is closed. Otherwise the readers would meet the gate
    // with a table load instead of their data reads, and the count of parked calls would not say
    // anything about the data path.
    std::string warm(512, 'x');
    ASSERT_EQ(bdrv_vmdk_read(0, 512, &warm), 0); /* the table is cached from now on */

    /* Two reads of other grains: both reach the file while the first is still there. */
    struct Reader {
        // State of one reader coroutine, reached through its opaque pointer. ret starts at 1,
        // which is neither success nor an error code, and done tells the polling loop when the
        // coroutine has finished.
        BlockDriverState *bs;
        int64_t offset;
        std::string buf;
        int ret;
        bool done;
    } readers[] = {{bs_, 0, std::string(4096, 'x'), 1, false},
                   {bs_, 64 * KiB, std::string(4096, 'x'), 1, false}};
    // While the gate is closed, calls to the read slot stop inside the test driver. A coroutine
    // that got that far has left the driver's lookup behind it.
    test_block_driver_close_gate(t_.get(), "bdrv_co_preadv_part");
    for (Reader &r : readers) {
        yova_aio_coroutine_enter(
            yova_get_aio_context(),
            yova_coroutine_create(
                [](void *opaque) {
                    Reader *r = static_cast<Reader *>(opaque);
                    YOVAIOVector yiov;
                    struct iovec iov;
                    yova_iovec_init_buf(&yiov, &iov, r->buf.data(), r->buf.size());
                    r->ret = bdrv_vmdk.bdrv_co_preadv(r->bs, r->offset, (int64_t)r->buf.size(),
                                                      &yiov, BdrvRequestFlags(0));
                    r->done = true;
                },
                &r));
    }
    // Two parked calls are the point of the test: if the first reader held the driver's lock
    // during its file read, the second would wait for that lock and the count would be 1.
    EXPECT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_preadv_part"), 2u);
    test_block_driver_open_gate(t_.get(), "bdrv_co_preadv_part");
    // The array lives on this stack frame and the coroutines write into it, so the function must
    // not go on before both are done.
    while (!readers[0].done || !readers[1].done) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(readers[0].ret, 0);
    EXPECT_EQ(readers[1].ret, 0);
    EXPECT_EQ(readers[0].buf, seq(1, 4096));
    EXPECT_EQ(readers[1].buf, seq(2, 4096));
}

// Checks that reads, writes and status requests are cut at an extent's end even when its last
// grain reaches further. Each write is also applied to a model string, and the disk has to match
// the model after every step.
TEST_F(VmdkTest, requests_stop_at_an_extent_end_inside_a_grain)
{
    struct Geometry {
        int64_t first, second, grain; /* sectors */
    } geometries[] = {{40, 52, 16}, {6176, 2048, 128}};
    // In the first geometry 40 sectors are two grains of 16 and a rest of 8; in the second 6176
    // sectors are 48 grains of 128 and a rest of 32. So the first extent ends inside a grain in
    // both.
    for (const Geometry &g : geometries) {
        SCOPED_TRACE(string_printf("extents of %lld and %lld sectors, grains of %lld",
                                   (long long)g.first, (long long)g.second,
                                   (long long)g.grain));
        /* Each extent file also describes itself, so that libvmdk can read it alone. */
        const std::string spec = R"(, "grain": )" + std::to_string(g.grain) + "}";
        make("sparse", "s1.vmdk", R"({"capacity": )" + std::to_string(g.first) + spec);
        make("sparse", "s2.vmdk", R"({"capacity": )" + std::to_string(g.second) + spec);
        make("desc", "a.vmdk",
             R"({"create_type": "twoGbMaxExtentSparse", "extents": ["RW )" +
                 std::to_string(g.first) + R"( SPARSE \"s1.vmdk\"", "RW )" +
                 std::to_string(g.second) + R"( SPARSE \"s2.vmdk\""]})");
        const int64_t boundary = g.first * BDRV_SECTOR_SIZE;
        // First geometry: the boundary is 40 * 512 = 20480, and 20480 % 8192 leaves a tail of 4096
        // bytes. Second geometry: the tail is 32 sectors, 16384 bytes.
        const int64_t tail = boundary % (g.grain * BDRV_SECTOR_SIZE); /* of the last grain */
        std::string model((g.first + g.second) * BDRV_SECTOR_SIZE, '\0');

        BlockBackend *blk = open("a.vmdk", BDRV_O_RDWR);
        BlockDriverState *bs = blk_bs(blk);
        BDRVVmdkState *s = static_cast<BDRVVmdkState *>(bs->opaque);
        int64_t pnum, map;
        BlockDriverState *file;
        /* The first extent's last grain reaches past the boundary, unallocated. */
        EXPECT_EQ(block_status(bs, boundary - 512, MiB, &pnum, &map, &file), 0);
        // The request asks for 1 MiB and the grain itself goes on behind the extent's end, but the
        // answer covers the one sector that still belongs to the first extent.
        EXPECT_EQ(pnum, 512);

        struct Write {
            int64_t offset, bytes;
        } writes[] = {
            {boundary - 4096, 8192},         /* across, from the first extent */
            {boundary, 4096},                /* from the boundary on */
            {boundary - tail, tail},         /* the first extent's last grain, to its end */
            {boundary - 512, 1024},          /* one sector on each side */
            {boundary - tail - 4096, 12288}, /* from the grain before, across */
        };
        int seed = 1;
        for (const Write &w : writes) {
            SCOPED_TRACE(string_printf("write of %lld at %lld", (long long)w.bytes,
                                       (long long)w.offset));
            // A new seed for each write gives it its own pattern, so bytes left over from an
            // earlier write at the same place are noticed.
            std::string data = seq(seed++, w.bytes);
            ASSERT_EQ(blk_pwrite(blk, w.offset, w.bytes, data.data(), BdrvRequestFlags(0)), 0);
            model.replace(w.offset, w.bytes, data);
            // The three reads lie behind the boundary, in front of it and across it, so a write
            // that landed on the wrong side shows in at least one of them. Comparing inside
            // EXPECT_TRUE keeps binary data out of the failure output.
            EXPECT_TRUE(read(blk, boundary, 4096) == model.substr(boundary, 4096));
            EXPECT_TRUE(read(blk, boundary - 4096, 4096) ==
                        model.substr(boundary - 4096, 4096));
            EXPECT_TRUE(read(blk, boundary - 2048, 6144) ==
                        model.substr(boundary - 2048, 6144));
        }
        EXPECT_TRUE(read_all(blk) == model);

        /* Both sides are allocated now, each answered by its own extent. */
        EXPECT_EQ(block_status(bs, boundary - 1024, MiB, &pnum, &map, &file),
                  BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
        // From 1024 bytes before the boundary the answer ends at the boundary, although the second
        // extent's first grain is allocated too: it lies in another file, and file names the first
        // extent's node.
        EXPECT_EQ(pnum, 1024);
        EXPECT_EQ(file, s->extents[0].file->bs);
        EXPECT_EQ(block_status(bs, boundary, MiB, &pnum, &map, &file),
                  BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
        // Grains are counted from the start of their extent, so a new grain begins exactly at the
        // boundary. The answer covers that one grain, 16 * 512 = 8192 bytes in the first geometry.
        EXPECT_EQ(pnum, g.grain * BDRV_SECTOR_SIZE);
        EXPECT_EQ(file, s->extents[1].file->bs);
        blk_unref(blk);

        /*
         * libvmdk places an extent behind the previous one's last whole
         * grain rather than behind its size, so it reads each extent alone.
         */
        const std::string parts[] = {model.substr(0, boundary), model.substr(boundary)};
        const char *names[] = {"s1.vmdk", "s2.vmdk"};
        for (int i = 0; i < 2; i++) {
            YRef<YDict> lib = libvmdk(names[i]);
            EXPECT_EQ(ydict_get_int(lib.get(), "size"), (int64_t)parts[i].size()) << names[i];
            EXPECT_STREQ(ydict_get_str(lib.get(), "sha256"), sha256(parts[i]).c_str())
                << names[i];
        }
    }
}

// The damage is limited to grain 1: the image opens, grain 0 reads correctly, and a read of grain
// 1 fails with -EINVAL instead of returning partial data.
TEST_F(VmdkTest, compressed_grain_faults_fail_reads_with_einval)
{
    // The accepted marker length ends at two grains less the 12-byte marker: 2 * 65536 - 12 =
    // 131060. The second case claims one byte more, 131061, and is refused by the length alone.
    struct Case {
        const char *what;
        const char *spec;
    } cases[] = {
        {"marker length 0", R"({"compress": 1, "marker_len": {"1": 0}})"},
        {"marker length past two grains", R"({"compress": 1, "marker_len": {"1": 131061}})"},
        {"corrupt stream", R"({"compress": 1, "corrupt_stream": [1]})"},
        {"corrupt stream, no markers",
         R"({"compress": 1, "markers": false, "corrupt_stream": [1]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string spec = c.spec;
        // The grains are the same in all cases, so they are put in front of the closing brace of
        // each spec.
        spec.insert(spec.size() - 1,
                    R"(, "grains": [{"index": 0, "byte": 1}, {"index": 1, "seq": 1}])");
        make("sparse", "a.vmdk", spec);
        BlockBackend *blk = open("a.vmdk");
        EXPECT_EQ(read(blk, 0, 4096), repeat('\1', 4096));
        int ret = 0;
        read(blk, 64 * KiB, 4096, &ret);
        EXPECT_EQ(ret, -EINVAL);
        blk_unref(blk);
    }
    /* A length of exactly two grains less the marker is read. */
    make("sparse", "a.vmdk",
         R"({"compress": 1, "grains": [{"index": 1, "seq": 1}], "marker_len": {"1": 131060}})");
    BlockBackend *blk = open("a.vmdk");
    // The marker claims far more than the real stream holds. The grain still comes out right
    // because a deflate stream marks its own end, so the surplus does not matter.
    EXPECT_EQ(read(blk, 64 * KiB, 64 * KiB), seq(1, 64 * KiB));
    blk_unref(blk);
}

// The parent holds 'P' (80) in grain 0 and 'Q' (81) in grain 1; the child marks grain 0 as zeroed.
// Zeroed differs from not allocated: it hides the parent, so grain 0 reads as zeroes while grain 1
// still shows the parent's 'Q'.
TEST_F(VmdkTest, zeroed_grains_read_zeroes_over_the_backing_image)
{
    make("sparse", "parent.vmdk",
         R"({"grains": [{"index": 0, "byte": 80}, {"index": 1, "byte": 81}],
             "descriptor": {"cid": "77"}})");
    make("sparse", "child.vmdk",
         R"({"version": 2, "zero_grain": true, "grains": [{"index": 0, "zero": true}],
             "descriptor": {"parent_cid": "77", "parent_hint": "parent.vmdk"}})");
    BlockBackend *blk = open("child.vmdk");
    // One read over both grains, so that the switch from a zeroed grain to one taken from the
    // backing image happens inside a request.
    EXPECT_EQ(read(blk, 0, 128 * KiB), repeat('\0', 64 * KiB) + repeat('Q', 64 * KiB));
    blk_unref(blk);

    /* Without the flag, entry 1 is sector 1: the embedded descriptor. */
    make("sparse", "child.vmdk",
         R"({"version": 2, "grains": [{"index": 0, "zero": true}],
             "descriptor": {"parent_cid": "77", "parent_hint": "parent.vmdk"}})");
    blk = open("child.vmdk");
    EXPECT_THAT(read(blk, 0, 30), StartsWith("# Disk DescriptorFile"));
    blk_unref(blk);
}

// The parent's CID is checked when a read falls through to the backing image, not at open: all
// four opens succeed, and a mismatch or a backing image that is not vmdk shows as -EINVAL from the
// read of grain 0, which the child has not allocated.
TEST_F(VmdkTest, backing_reads_need_a_vmdk_parent_with_the_expected_cid)
{
    make("sparse", "parent.vmdk",
         R"({"grains": [{"index": 0, "byte": 80}], "descriptor": {"cid": "5eed"}})");
    write_file("parent.raw", repeat('R', 1 * MiB));
    struct Case {
        const char *what;
        std::string child_desc;
        std::string extra; /* options of the open */
        int ret;
        // The byte expected throughout the read, compared when ret is 0; the failing cases leave
        // it at 0.
        char first;
    } cases[] = {
        {"matching CID", R"({"parent_cid": "5eed", "parent_hint": "parent.vmdk"})", "", 0, 'P'},
        {"other CID", R"({"parent_cid": "5eef", "parent_hint": "parent.vmdk"})", "", -EINVAL,
         0},
        {"raw backing", R"({"parent_cid": "5eed"})",
         ",backing.driver=raw,backing.file.filename=" + path("parent.raw"), -EINVAL, 0},
        {"no backing, parentCID ffffffff", R"({"parent_cid": "ffffffff"})", "", 0, '\0'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make("sparse", "child.vmdk",
             R"({"grains": [{"index": 1, "byte": 67}], "descriptor": )" + c.child_desc + "}");
        BlockBackend *blk = open("child.vmdk", 0, &error_abort, c.extra);
        int ret = 0;
        std::string got = read(blk, 0, 4096, &ret);
        EXPECT_EQ(ret, c.ret);
        if (ret == 0) {
            EXPECT_EQ(got, repeat(c.first, 4096));
        }
        /* The allocated grain reads whatever the backing image is. */
        EXPECT_EQ(read(blk, 64 * KiB, 4096), repeat('C', 4096));
        blk_unref(blk);
    }
}

TEST_F(VmdkTest, sesparse_entries_decode_by_their_kind)
{
    /* Table entry 3 names grain 0x12345: bits 48-59 hold 0x345, bits 0-47 hold 0x12. */
    uint64_t spread = (3ull << 60) | (0x345ull << 48) | 0x12;
    // The raw entries are passed as decimal strings, as 15 << 60 does not fit a signed 64-bit
    // integer. The kind sits in the top four bits: grains 2 and 3 are the two zeroed kinds, entry
    // 4 has kind 3 for an allocated grain, entries 5 and 6 have the unknown kinds 4 and 15, and
    // entry 7 has kind 0 but a non-zero rest.
    std::string spec = R"({"grains": [{"index": 1, "seq": 6}, {"index": 2, "zero": true},
        {"index": 3, "zero": true, "zero_kind": 2}], "raw_entries": {"4": ")" +
                       std::to_string(spread) + R"(", "5": ")" + std::to_string(4ull << 60) +
                       R"(", "6": ")" + std::to_string(15ull << 60) + R"(", "7": "1"}})";
    make("sesparse", "s.vmdk", spec);
    make("desc", "a.vmdk",
         R"({"create_type": "seSparse", "extents": ["RW 65536 SESPARSE \"s.vmdk\""]})");
    BlockBackend *blk = open("a.vmdk");
    BlockDriverState *bs = blk_bs(blk);
    EXPECT_EQ(read(blk, 0, 16 * KiB),
              repeat('\0', 4 * KiB) + seq(6, 4 * KiB) + repeat('\0', 8 * KiB));
    int64_t pnum, map;
    BlockDriverState *file;
    // Data starts at sector 137, and a grain is 8 sectors long. Grain 1 is the first in the file
    // and maps to 137 * 512 = 70144. Entry 4 joins its two parts to (0x12 << 12) | 0x345 = 0x12345
    // and maps to (137 + 74565 * 8) * 512; that place is only compared, its data is not read.
    const int64_t grains = 8 + 1 + 2 * 64; /* directory at 8, one sector, two tables */
    struct Status {
        int64_t grain;
        int ret;
        int64_t map;
    } statuses[] = {
        {0, 0, -1},
        {1, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID, grains * 512},
        {2, BDRV_BLOCK_ZERO, -1},
        {3, BDRV_BLOCK_ZERO, -1},
        {4, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID, (grains + 0x12345 * 8) * 512},
        {5, -EIO, -1},
        {6, -EIO, -1},
        {7, -EIO, -1},
    };
    for (const Status &st : statuses) {
        SCOPED_TRACE(st.grain);
        EXPECT_EQ(block_status(bs, st.grain * 4096, 4096, &pnum, &map, &file), st.ret);
        EXPECT_EQ(map, st.map);
    }
    // Malformed entries fail a read in the same way as a status request, rather than being taken
    // for unallocated and read as zeroes.
    for (int64_t g : {5, 6, 7}) {
        int ret = 0;
        read(blk, g * 4096, 512, &ret);
        EXPECT_EQ(ret, -EIO);
    }
    blk_unref(blk);
}

TEST_F(VmdkTest, lookup_failures_fail_reads_with_eio)
{
    /* The one grain table of the default layout lies at sector 22. */
    make("sparse", "a.vmdk", R"({"grains": [{"index": 0, "byte": 1}]})");
    open_over_test_file("a.vmdk");
    // Opening has read the header and the directory already, so the first read that needs the
    // grain table is the one that fails.
    fail_reads_at(22 * 512);
    std::string buf;
    buf.resize(4096);
    EXPECT_EQ(bdrv_vmdk_read(0, 4096, &buf), -EIO);
    int64_t pnum, map;
    BlockDriverState *file;
    EXPECT_EQ(block_status(bs_, 0, 4096, &pnum, &map, &file), -EIO);
    /* The failed load left no slot claiming the table. */
    VmdkExtent *e = &static_cast<BDRVVmdkState *>(bs_->opaque)->extents[0];
    // An offset of 0 marks a free slot; sector 0 holds the header, so no table can lie there. Had
    // the failed load left the table's offset behind, the next lookup would count as a hit and use
    // whatever the slot contains.
    for (uint32_t off : e->l2_cache_offsets) {
        EXPECT_EQ(off, 0u);
    }
    // With the hook let through, the same read loads the table again and succeeds, so the failure
    // has left nothing behind.
    hook.fail_offset = -1;
    EXPECT_EQ(bdrv_vmdk_read(0, 4096, &buf), 0);
    EXPECT_EQ(buf, repeat('\1', 4096));
    bdrv_unref(bs_);
    bs_ = nullptr;

    /* A directory shorter than the disk. */
    make("cowd", "e.vmdk", R"({"header": {"gd_entries": 0}})");
    make("desc", "a.vmdk",
         R"({"create_type": "vmfsSparse", "extents": ["RW 2048 VMFSSPARSE \"e.vmdk\""]})");
    BlockBackend *blk = open("a.vmdk");
    int ret = 0;
    read(blk, 0, 512, &ret);
    EXPECT_EQ(ret, -EIO);
    blk_unref(blk);
}

TEST_F(VmdkTest, the_cache_loads_into_the_least_used_slot_and_halves_counts_at_the_top)
{
    /* Tables of 4 entries of 8-sector grains: one table per 16 KiB. */
    std::string grains;
    // 576 sectors in grains of 8 are 72 grains, and tables of 4 entries make 18 of them, two more
    // than the 16 cache slots. The first grain of table t is filled with the byte t + 1, so a read
    // also proves that the right table was used.
    for (int t = 0; t < 18; t++) {
        grains += (t ? ", " : "") + string_printf(R"({"index": %d, "byte": %d})", t * 4, t + 1);
    }
    make("sparse", "a.vmdk",
         R"({"capacity": 576, "grain": 8, "num_gtes": 4, "grains": [)" + grains + "]}");
    open_over_test_file("a.vmdk");
    VmdkExtent *e = &static_cast<BDRVVmdkState *>(bs_->opaque)->extents[0];
    std::string buf(512, 'x');
    // Reads the first sector of table t's range and returns how often a table was loaded for it: 1
    // for a miss, 0 for a hit. The log is cleared first so that the count belongs to this read.
    auto read_table = [&](int t) {
        test_block_calls_clear();
        EXPECT_EQ(bdrv_vmdk_read(t * 16 * KiB, 512, &buf), 0);
        EXPECT_EQ(buf, repeat((char)(t + 1), 512));
        std::vector<std::string> calls = file_calls();
        return std::count(calls.begin(), calls.end(), "l2_load");
    };
    // The load sets the slot's count to 1 and the second read, a hit, raises it to 2. This makes
    // table 0 the most used one when the cache is full.
    EXPECT_EQ(read_table(0), 1);
    EXPECT_EQ(read_table(0), 0);
    EXPECT_EQ(e->l2_cache_counts[0], 2u);
    uint32_t first_table = e->l2_cache_offsets[0];
    for (int t = 1; t < 16; t++) {
        EXPECT_EQ(read_table(t), 1);
        EXPECT_EQ(e->l2_cache_counts[t], 1u);
    }
    /* Slots 1 to 15 share the smallest count: the first of them goes. */
    uint32_t second_table = e->l2_cache_offsets[1];
    // All 16 slots are taken, so table 16 pushes one out. Slot 0 with its count of 2 stays, and
    // slot 1 gets the new table and starts again at 1.
    EXPECT_EQ(read_table(16), 1);
    EXPECT_NE(e->l2_cache_offsets[1], second_table);
    EXPECT_EQ(e->l2_cache_offsets[0], first_table);
    EXPECT_EQ(e->l2_cache_counts[1], 1u);

    /* The hit that brings a count to the top halves every count. */
    e->l2_cache_counts[5] = 0xfffffffe;
    // Slot 5 still holds table 5, so the next read of it is a hit: 0xfffffffe becomes 0xffffffff
    // and all counts are then halved. 0xffffffff gives 0x7fffffff, 9 gives 4 and the 1 in slot 2
    // gives 0. Halving keeps the order of use roughly intact and keeps a count from wrapping to 0.
    e->l2_cache_counts[0] = 9;
    EXPECT_EQ(read_table(5), 0);
    EXPECT_EQ(e->l2_cache_counts[5], 0x7fffffffu);
    EXPECT_EQ(e->l2_cache_counts[0], 4u);
    EXPECT_EQ(e->l2_cache_counts[2], 0u);
}

/* ---- Block status ---- */

TEST_F(VmdkTest, block_status_answers_by_grain_kind)
{
    // Three extents in a row: a sparse one of 1 MiB with an unallocated, an allocated and a zeroed
    // grain, a flat one of 64 KiB, and a compressed one.
    make("sparse", "s.vmdk",
         R"({"version": 2, "zero_grain": true, "descriptor": null,
             "grains": [{"index": 1, "byte": 1}, {"index": 2, "zero": true}]})");
    make("sparse", "c.vmdk",
         R"({"compress": 1, "descriptor": null, "grains": [{"index": 0, "byte": 2}]})");
    write_file("f.raw", repeat('f', 64 * KiB));
    make("desc", "a.vmdk", R"({"create_type": "vmfsSparse", "extents": [
        "RW 2048 SPARSE \"s.vmdk\"", "RW 128 FLAT \"f.raw\" 2", "RW 2048 SPARSE \"c.vmdk\""]})");
    BlockBackend *blk = open("a.vmdk");
    BlockDriverState *bs = blk_bs(blk);
    BDRVVmdkState *s = static_cast<BDRVVmdkState *>(bs->opaque);
    const int64_t flat = MiB, comp = MiB + 64 * KiB;
    // A map of -1 means that the driver must leave the offset unset, and -2 that the value is not
    // compared in the loop. extent is the index of the extent whose file must be returned, or -1
    // for none.
    struct Case {
        const char *what;
        int64_t offset, bytes;
        int ret;
        int64_t pnum;
        int64_t map;
        int extent;
    } cases[] = {
        {"unallocated", 4096, MiB, 0, 60 * KiB, -1, -1},
        {"allocated", 64 * KiB + 512, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID,
         64 * KiB - 512, -2, 0},
        {"allocated, short", 64 * KiB, 4096, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID, 4096,
         -2, 0},
        {"zeroed", 128 * KiB, MiB, BDRV_BLOCK_ZERO, 64 * KiB, -1, -1},
        {"flat", flat + 4096, MiB,
         BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_PROBE_FILE, 60 * KiB,
         1024 + 4096, 1},
        {"compressed", comp + 512, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_COMPRESSED, 64 * KiB - 512,
         -1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int64_t pnum = 0, map;
        BlockDriverState *file;
        EXPECT_EQ(block_status(bs, c.offset, c.bytes, &pnum, &map, &file), c.ret);
        EXPECT_EQ(pnum, c.pnum);
        if (c.map != -2) {
            EXPECT_EQ(map, c.map);
        }
        EXPECT_EQ(file, c.extent < 0 ? nullptr : s->extents[c.extent].file->bs);
    }
    /* The mapped offset reads the same bytes as the node. */
    int64_t pnum, map;
    BlockDriverState *file;
    // The loop does not compare the mapped offset of the sparse grain, so it is proved here by its
    // contents: the bytes at that offset in the raw file must be the grain's.
    block_status(bs, 64 * KiB, 4096, &pnum, &map, &file);
    std::string raw = file_contents("s.vmdk");
    EXPECT_EQ(raw.substr(map, 4096), repeat('\1', 4096));
    blk_unref(blk);
}

/* ---- CIDs ---- */

TEST_F(VmdkTest, a_new_cid_changes_only_the_value_in_a_descriptor_file)
{
    write_file("f.raw", repeat('f', 4096));
    // The two directions in which the text can change its length: eight digits down to one, and
    // one up to eight. Everything behind the value has to move along and stay intact.
    struct Case {
        const char *what;
        const char *old_cid;
        uint32_t cid;
        const char *new_cid;
    } cases[] = {
        {"shorter", "12345678", 0x1, "1"},
        {"longer", "1", 0xabcdef12, "abcdef12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* A node's length counts whole sectors: the text fills one exactly. */
        std::string text = string_printf("# Disk DescriptorFile\nversion=1\nCID=%s\n"
                                         "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n"
                                         "RW 8 FLAT \"f.raw\" 0\n\n#",
                                         c.old_cid);
        // Fills with '-' up to byte 510 and ends with a newline as byte 511, which makes 512 bytes
        // in total. The '#' at the end of the text turns the filling into a comment line.
        text += repeat('-', 511 - text.size()) + "\n";
        write_file("a.vmdk", text);
        BlockBackend *blk = open("a.vmdk", BDRV_O_RDWR);
        int ret = 1;
        test_co_run([&] { ret = vmdk_write_cid(blk_bs(blk), c.cid); });
        EXPECT_EQ(ret, 0);
        blk_unref(blk);

        std::string want = text;
        // The newline in the search text excludes "parentCID=", which contains the same "CID=".
        // The 5 skips the newline and "CID=", up to the first digit.
        size_t at = want.find(std::string("\nCID=") + c.old_cid) + 5;
        want.replace(at, strlen(c.old_cid), c.new_cid);
        // A shorter value does not shorten the file: the seven bytes that become free are NUL
        // bytes at its end. A longer value makes the file seven bytes longer, so nothing is added
        // in that case.
        if (want.size() < text.size()) {
            want += std::string(text.size() - want.size(), '\0');
        }
        EXPECT_EQ(file_contents("a.vmdk"), want);
        // The file is opened afresh so that the value comes from the file's text and not from the
        // state of the node that wrote it.
        blk = open("a.vmdk");
        EXPECT_EQ(static_cast<BDRVVmdkState *>(blk_bs(blk)->opaque)->cid, c.cid);
        blk_unref(blk);
    }

    /* Above 16 MiB the file is not rewritten. */
    make("desc", "a.vmdk",
         R"({"create_type": "monolithicFlat", "extents": ["RW 8 FLAT \"f.raw\" 0"],
             "pad": 16777216})");
    BlockBackend *blk = open("a.vmdk", BDRV_O_RDWR);
    CapturedOutput err(STDERR_FILENO);
    int ret = 0;
    // The 16 MiB of padding put the text above the limit, and the whole text would have to be read
    // to change the value. The refusal is -EFBIG with a message on stderr.
    test_co_run([&] { ret = vmdk_write_cid(blk_bs(blk), 5); });
    EXPECT_EQ(ret, -EFBIG);
    EXPECT_THAT(err.take(), HasSubstr(VMDK_ERR_DESC_TOO_BIG));
    blk_unref(blk);
}

// Here the descriptor is a fixed area of 10240 bytes at byte 512, followed by the directories. The
// text may change inside that area, but its length must not, or the tables behind it would move.
TEST_F(VmdkTest, a_new_cid_inside_a_sparse_file_stays_in_the_descriptor_area)
{
    make("sparse", "a.vmdk", R"({"descriptor": {"cid": "fffffffe"}})");
    std::string before = file_contents("a.vmdk");
    BlockBackend *blk = open("a.vmdk", BDRV_O_RDWR);
    int ret = 1;
    test_co_run([&] { ret = vmdk_write_cid(blk_bs(blk), 0x42); });
    EXPECT_EQ(ret, 0);
    blk_unref(blk);
    std::string after = file_contents("a.vmdk");
    std::string want = before;
    size_t at = want.find("\nCID=fffffffe") + 5;
    // Eight digits become two, so all that follows shifts six bytes to the front. The NUL bytes
    // inserted next at the end of the area, 512 + 10240 - 6, bring everything behind it back to
    // its old place.
    want.replace(at, 8, "42");
    /* The text after the value moves up; the area ends in NUL bytes as before. */
    want.insert(512 + 10240 - 6, 6, '\0');
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(after == want);
    YRef<YDict> lib = libvmdk("a.vmdk");
    EXPECT_EQ(ydict_get_int(lib.get(), "cid"), 0x42);
}

// "parentCID=2222" contains "CID=2222". With the parent's line in front, a plain search for "CID="
// would find the parent's value first, so both orders are tried, for reading as well as for
// rewriting.
TEST_F(VmdkTest, the_own_cid_is_found_only_at_the_start_of_a_line)
{
    write_file("f.raw", repeat('f', 4096));
    for (bool parent_first : {false, true}) {
        SCOPED_TRACE(parent_first);
        make("desc", "a.vmdk",
             std::string(
                 R"({"create_type": "monolithicFlat", "cid": "1111", "parent_cid": "2222",
                 "extents": ["RW 8 FLAT \"f.raw\" 0"], "cid_after_parent": )") +
                 (parent_first ? "true" : "false") + "}");
        std::string before = file_contents("a.vmdk");
        BlockBackend *blk = open("a.vmdk", BDRV_O_RDWR);
        BDRVVmdkState *s = static_cast<BDRVVmdkState *>(blk_bs(blk)->opaque);
        EXPECT_EQ(s->cid, 0x1111u);
        EXPECT_EQ(s->parent_cid, 0x2222u);
        int ret = 1;
        test_co_run([&] { ret = vmdk_write_cid(blk_bs(blk), 0x3333); });
        EXPECT_EQ(ret, 0);
        blk_unref(blk);

        std::string want = before;
        want.replace(want.find("\nCID=1111") + 5, 4, "3333");
        // The text is written back in whole sectors, so the file grows to the next multiple of 512
        // and the gap is filled with NUL bytes. The new value has as many digits as the old one,
        // so nothing else moves.
        want += std::string(512 - want.size() % 512, '\0');
        EXPECT_EQ(file_contents("a.vmdk"), want);
        blk = open("a.vmdk");
        s = static_cast<BDRVVmdkState *>(blk_bs(blk)->opaque);
        EXPECT_EQ(s->cid, 0x3333u);
        // The rewrite must leave the parent's CID alone: if it changed, a child's reads from its
        // backing image would start to fail.
        EXPECT_EQ(s->parent_cid, 0x2222u);
        blk_unref(blk);
    }
}

/* ---- Information ---- */

TEST_F(VmdkTest, specific_info_describes_every_extent)
{
    // One flat, one sparse and one compressed extent, so that each optional member of the report
    // is seen both present and absent.
    write_file("f.raw", repeat('f', 64 * KiB));
    make("sparse", "s.vmdk", R"({"grain": 16, "descriptor": null})");
    make("sparse", "c.vmdk", R"({"compress": 1, "descriptor": null})");
    make("desc", "a.vmdk", R"({"create_type": "vmfsSparse", "cid": "a1", "parent_cid": "b2",
        "extents": ["RW 128 FLAT \"f.raw\" 0", "RW 2048 SPARSE \"s.vmdk\"",
                    "RW 2048 VMFSSPARSE \"c.vmdk\""]})");
    BlockBackend *blk = open("a.vmdk");
    ImageInfoSpecific *spec = nullptr;
    {
        // The query needs the graph read lock. The block ends the guard right after the call; the
        // returned structure belongs to the test and can be examined without the lock.
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        spec = bdrv_get_specific_info(blk_bs(blk), &error_abort);
    }
    ASSERT_NE(spec, nullptr);
    ASSERT_EQ(spec->type, IMAGE_INFO_SPECIFIC_KIND_VMDK);
    ImageInfoSpecificVmdk *info = spec->u.vmdk.data;
    /* A stream-optimized extent names the whole image so, whatever the descriptor says. */
    EXPECT_STREQ(info->create_type, "streamOptimized");
    EXPECT_EQ(info->cid, 0xa1);
    EXPECT_EQ(info->parent_cid, 0xb2);
    struct Want {
        std::string file;
        const char *format;
        int64_t size;
        bool has_cluster;
        int64_t cluster;
        bool compressed;
    } want[] = {
        {path("f.raw"), "FLAT", 64 * KiB, false, 0, false},
        {path("s.vmdk"), "SPARSE", MiB, true, 8 * KiB, false},
        {path("c.vmdk"), "VMFSSPARSE", MiB, true, 64 * KiB, true},
    };
    // The list has to follow the order of the descriptor's lines. Cluster sizes are grains in
    // bytes: 16 sectors are 8 KiB and the default of 128 sectors is 64 KiB. A flat extent has no
    // grain, so its report has no cluster size.
    VmdkExtentInfoList *l = info->extents;
    for (const Want &w : want) {
        SCOPED_TRACE(w.format);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->value->filename, w.file);
        EXPECT_STREQ(l->value->format, w.format);
        EXPECT_EQ(l->value->virtual_size, w.size);
        EXPECT_EQ(l->value->has_cluster_size, w.has_cluster);
        if (w.has_cluster) {
            EXPECT_EQ(l->value->cluster_size, w.cluster);
        }
        EXPECT_EQ(l->value->has_compressed, w.compressed);
        EXPECT_EQ(l->value->compressed, w.compressed);
        l = l->next;
    }
    // After three extents the list has to end, so an extra entry would be noticed too.
    EXPECT_EQ(l, nullptr);
    yapi_free_ImageInfoSpecific(spec);

    /* Mixed kinds give no driver information. */
    BlockDriverInfo bdi = {};
    test_co_run([&] { EXPECT_EQ(bdrv_vmdk.bdrv_co_get_info(blk_bs(blk), &bdi), -ENOTSUP); });
    /* The largest grain of the sparse extents. */
    EXPECT_EQ(blk_bs(blk)->bl.write_zeroes_alignment, 64 * KiB);
    blk_unref(blk);
}

TEST_F(VmdkTest, driver_info_of_uniform_and_empty_nodes)
{
    // A single file that is its own extent: the cluster size is 16 * 512 = 8 KiB, and a compressed
    // image tells callers that it needs compressed writes. Unlike extents listed in a descriptor
    // file, this one has no line to take a type from, so its format is null.
    make("sparse", "a.vmdk", R"({"compress": 1, "grain": 16})");
    BlockBackend *blk = open("a.vmdk");
    BlockDriverInfo bdi = {};
    test_co_run([&] { EXPECT_EQ(bdrv_vmdk.bdrv_co_get_info(blk_bs(blk), &bdi), 0); });
    EXPECT_EQ(bdi.cluster_size, 8 * KiB);
    EXPECT_TRUE(bdi.needs_compressed_writes);
    ImageInfoSpecific *spec;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        spec = bdrv_get_specific_info(blk_bs(blk), &error_abort);
    }
    EXPECT_STREQ(spec->u.vmdk.data->create_type, "streamOptimized");
    ASSERT_NE(spec->u.vmdk.data->extents, nullptr);
    EXPECT_EQ(spec->u.vmdk.data->extents->value->format, nullptr);
    yapi_free_ImageInfoSpecific(spec);
    blk_unref(blk);

    /* Without extents there is nothing to tell, and that is no failure. */
    make("desc", "a.vmdk", R"({"create_type": "monolithicFlat", "extents": []})");
    blk = open("a.vmdk");
    bdi = {};
    test_co_run([&] { EXPECT_EQ(bdrv_vmdk.bdrv_co_get_info(blk_bs(blk), &bdi), 0); });
    EXPECT_EQ(bdi.cluster_size, 0);
    blk_unref(blk);
}

// The sum covers the descriptor file and each extent file. The first must not be left out although
// it holds no disk data, so the expected value is added up from the three child nodes.
TEST_F(VmdkTest, allocated_size_adds_every_extent_file)
{
    write_file("f.raw", repeat('f', 64 * KiB));
    make("sparse", "s.vmdk", R"({"descriptor": null, "grains": [{"index": 0, "byte": 1}]})");
    make("desc", "a.vmdk", R"({"create_type": "vmfsSparse",
        "extents": ["RW 128 FLAT \"f.raw\" 0", "RW 2048 SPARSE \"s.vmdk\""]})");
    BlockBackend *blk = open("a.vmdk");
    BlockDriverState *bs = blk_bs(blk);
    BDRVVmdkState *s = static_cast<BDRVVmdkState *>(bs->opaque);
    int64_t got = 0, want = 0;
    test_co_run([&] {
        got = bdrv_vmdk.bdrv_co_get_allocated_file_size(bs);
        want = bdrv_co_get_allocated_file_size(bs->file->bs) +
               bdrv_co_get_allocated_file_size(s->extents[0].file->bs) +
               bdrv_co_get_allocated_file_size(s->extents[1].file->bs);
    });
    // Guards against a comparison of two zeroes: f.raw alone is 64 KiB of non-zero data.
    EXPECT_GT(want, 64 * KiB);
    EXPECT_EQ(got, want);
    blk_unref(blk);
}

// A flat extent holds raw data, so whether a new image reads as zeroes depends on the node below
// it. A regular file says yes, and the vmdk node repeats that.
TEST_F(VmdkTest, zero_init_follows_the_flat_extent_files)
{
    write_file("f.raw", repeat('f', 64 * KiB));
    make("desc", "a.vmdk",
         R"({"create_type": "monolithicFlat", "extents": ["RW 128 FLAT \"f.raw\" 0"]})");
    BlockBackend *blk = open("a.vmdk");
    EXPECT_EQ(bdrv_has_zero_init(blk_bs(blk)), 1);
    blk_unref(blk);

    /* A flat extent on a node that cannot tell. */
    TestBlockDriver *nz = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "vmdk-nozero");
    test_block_driver_fill_io(nz, TEST_IO_PART);
    // The extents.0 options replace the file that the descriptor names by a node of the test
    // driver, whose 65536 bytes match the 128 sectors of the line. That driver has only its I/O
    // slots filled, so it does not promise zeroes and the answer becomes 0.
    blk = open("a.vmdk", 0, &error_abort, ",extents.0.driver=vmdk-nozero,extents.0.size=65536");
    EXPECT_EQ(bdrv_has_zero_init(blk_bs(blk)), 0);
    blk_unref(blk);
}

// In a single-file image the extent uses the node's own file child. When a reopen replaces that
// child, the extent's pointer has to follow, or it would go on using a child that no longer
// belongs to the node.
TEST_F(VmdkTest, after_a_reopen_extents_follow_a_replaced_protocol_child)
{
    make("sparse", "a.vmdk", R"({"grains": [{"index": 0, "byte": 1}]})");
    make("sparse", "b.vmdk", R"({"grains": [{"index": 0, "byte": 2}]})");
    BlockDriverState *other = bdrv_open(
        nullptr, nullptr,
        format_options(("driver=file,node-name=other,filename=" + path("b.vmdk")).c_str()), 0,
        &error_abort);
    BlockDriverState *bs = bdrv_open(
        nullptr, nullptr,
        format_options(("driver=vmdk,node-name=top,file.filename=" + path("a.vmdk")).c_str()),
        0, &error_abort);
    BDRVVmdkState *s = static_cast<BDRVVmdkState *>(bs->opaque);
    EXPECT_EQ(s->extents[0].file, bs->file);
    YDict *opts = ydict_new();
    ydict_put_str(opts, "file", "other");
    ASSERT_EQ(bdrv_reopen(bs, opts, true, &error_abort), 0);
    EXPECT_EQ(bs->file->bs, other);
    // The extent points at the new child, and the byte 2 of b.vmdk in the read below proves that
    // the data comes from there as well.
    EXPECT_EQ(s->extents[0].file, bs->file);
    std::string buf(4096, 'x');
    BlockBackend *blk =
        blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
    EXPECT_EQ(read(blk, 0, 4096), repeat('\2', 4096));
    blk_unref(blk);
    bdrv_unref(bs);
    bdrv_unref(other);
}

/* ---- Writes ---- */

/*
 * The fixture's default layout with a redundant directory: the redundant
 * table at sector 22, the primary one at 27, the first grain at 128.
 */
constexpr int64_t RGT = 22 * 512, GT = 27 * 512, GRAIN0 = 128 * 512;

/* Table entry i of the cached table at sector l2_sector (host order), or -1 when not cached. */
int64_t cached_entry(VmdkExtent *e, uint32_t l2_sector, uint32_t i)
{
    // Compares the table's sector with each slot's offset. The cache keeps tables as they are on
    // disk, in little-endian order, so the entry is copied out and converted. Entry 3 in slot 1
    // with 512 entries per table lies at byte (512 + 3) * 4 = 2060. The result is wider than an
    // entry, so -1 cannot be mistaken for one.
    for (int slot = 0; slot < VMDK_L2_CACHE_SIZE; slot++) {
        if (e->l2_cache_offsets[slot] == l2_sector) {
            uint32_t v;
            memcpy(&v, static_cast<uint8_t *>(e->l2_cache) + (slot * e->l2_size + i) * 4, 4);
            return GUINT32_FROM_LE(v);
        }
    }
    return -1;
}

TEST_F(VmdkTest, a_new_grain_is_filled_from_the_backing_image_before_the_tables_name_it)
{
    // The parent fills grain 0 with a pattern and the child starts without grains, so the child's
    // first write has to make a grain and complete it from the parent.
    make("sparse", "parent.vmdk",
         R"({"grains": [{"index": 0, "seq": 3}], "descriptor": {"cid": "77"}})");
    make("sparse", "child.vmdk",
         R"({"rgd": true, "descriptor": {"parent_cid": "77", "parent_hint": "parent.vmdk"}})");
    open_over_test_file("child.vmdk", BDRV_O_RDWR,
                        ",backing.driver=vmdk,backing.file.filename=" + path("parent.vmdk"));
    // Writes bytes 8192 to 12287 of a 64 KiB grain. The missing parts are the 8192 bytes in front
    // and 65536 - 12288 = 53248 behind. The order in the log is the rule: data first, then both
    // tables, then a flush, and the new CID after that. An interruption can then leave a grain
    // that no table names, but not a table entry whose grain is incomplete.
    ASSERT_EQ(slot_write(bs_, 8192, repeat('w', 4096)), 0);
    /* Head and tail of the grain from the parent, then the data, then both tables, then the CID. */
    EXPECT_THAT(file_calls(),
                ElementsAre("l2_load", string_printf("r %lld 2048", (long long)GT), "cow_read",
                            "cow_write", string_printf("w %lld 8192", (long long)GRAIN0),
                            "cow_read", "cow_write",
                            string_printf("w %lld 53248", (long long)GRAIN0 + 12288),
                            "write_aio", string_printf("w %lld 4096", (long long)GRAIN0 + 8192),
                            "l2_update", string_printf("w %lld 4", (long long)GT),
                            string_printf("w %lld 4", (long long)RGT), "flush", "r 512 10240",
                            "w 512 10240", "flush"));
    std::string got(64 * KiB, 'x');
    ASSERT_EQ(bdrv_vmdk_read(0, 64 * KiB, &got), 0);
    std::string parent = seq(3, 64 * KiB);
    EXPECT_EQ(got, parent.substr(0, 8192) + repeat('w', 4096) + parent.substr(12288));
    YRef<YDict> h = parse("child.vmdk");
    // Both tables have to name the same sector for the new grain, 128, and the python parser reads
    // them from the file and not from the driver's cache.
    EXPECT_EQ(test_json_ints(h.get(), "entries")[0], 128);
    EXPECT_EQ(test_json_ints(h.get(), "rentries")[0], 128);

    /* A failed flush leaves the cache as it was, so reads do not run ahead of the disk. */
    VmdkExtent *e = &static_cast<BDRVVmdkState *>(bs_->opaque)->extents[0];
    test_block_calls_clear();
    test_block_driver_fail(t_.get(), "bdrv_co_flush_to_disk", EIO);
    // The write covers grain 1 completely, so nothing is copied from the parent and the log shows
    // no cow events. The flush fails after the table entries were written to the file, and the
    // cached entry must still be 0.
    EXPECT_EQ(slot_write(bs_, 64 * KiB, repeat('v', 64 * KiB)), -EIO);
    EXPECT_THAT(file_calls(),
                ElementsAre("write_aio", string_printf("w %lld 65536", (long long)GRAIN0 * 2),
                            "l2_update", string_printf("w %lld 4", (long long)GT + 4),
                            string_printf("w %lld 4", (long long)RGT + 4), "flush"));
    EXPECT_EQ(cached_entry(e, 27, 0), 128);
    EXPECT_EQ(cached_entry(e, 27, 1), 0);
}

TEST_F(VmdkTest, only_the_first_write_of_an_open_writes_a_new_cid)
{
    make("sparse", "a.vmdk", R"({"descriptor": {"cid": "fffffffe"}})");
    open_over_test_file("a.vmdk", BDRV_O_RDWR);
    // Seeds GLib's global generator after the open, so that numbers drawn while opening do not
    // count. A second generator with the same seed then tells which value the first draw will
    // give, and that must become the CID.
    g_random_set_seed(87);
    GRand *same = g_rand_new_with_seed(87);
    uint32_t want = g_rand_int(same);
    g_rand_free(same);
    ASSERT_EQ(slot_write(bs_, 0, repeat('a', 512)), 0);
    EXPECT_THAT(file_calls(), testing::Contains("w 512 10240"));
    test_block_calls_clear();
    // The grain exists and the CID has been renewed, so the second write is a single data request:
    // no table update, no descriptor rewrite and no flush.
    ASSERT_EQ(slot_write(bs_, 512, repeat('b', 512)), 0);
    EXPECT_THAT(file_calls(),
                ElementsAre("write_aio", string_printf("w %lld 512", (long long)GRAIN0 + 512)));
    uint32_t cid = 0;
    int ret = 1;
    // Reads the CID back from the descriptor; the second argument of 0 asks for the image's own
    // CID and not the parent's.
    test_co_run([&] { ret = vmdk_read_cid(bs_, 0, &cid); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(cid, want);
}

TEST_F(VmdkTest, a_write_flushes_the_tables_of_all_its_new_grains_once)
{
    // With a redundant directory each new grain needs two table entries, so the log shows whether
    // both are covered by the same flush.
    make("sparse", "a.vmdk", R"({"rgd": true})");
    open_over_test_file("a.vmdk", BDRV_O_RDWR);
    /* The first write of the open: its table entry is flushed before the new CID. */
    ASSERT_EQ(slot_write(bs_, 0, repeat('a', 64 * KiB)), 0);
    EXPECT_THAT(file_calls(),
                ElementsAre("l2_load", string_printf("r %lld 2048", (long long)GT), "write_aio",
                            string_printf("w %lld 65536", (long long)GRAIN0), "l2_update",
                            string_printf("w %lld 4", (long long)GT),
                            string_printf("w %lld 4", (long long)RGT), "flush", "r 512 10240",
                            "w 512 10240", "flush"));

    /* Three new grains: data and both entries of each, then one flush for all. */
    test_block_calls_clear();
    ASSERT_EQ(slot_write(bs_, 64 * KiB, repeat('b', 3 * 64 * KiB)), 0);
    std::vector<std::string> want;
    for (int i = 1; i <= 3; i++) {
        // Grains are placed one behind the other from GRAIN0 on, and GRAIN0 is itself one grain
        // length, so disk grain i lies at GRAIN0 * (i + 1). Its entries are 4 bytes wide and lie
        // at 4 * i in both tables.
        want.insert(want.end(),
                    {"write_aio", string_printf("w %lld 65536", (long long)GRAIN0 * (i + 1)),
                     "l2_update", string_printf("w %lld 4", (long long)GT + 4 * i),
                     string_printf("w %lld 4", (long long)RGT + 4 * i)});
    }
    want.push_back("flush");
    EXPECT_THAT(file_calls(), testing::ElementsAreArray(want));
    VmdkExtent *e = &static_cast<BDRVVmdkState *>(bs_->opaque)->extents[0];
    for (int i = 0; i <= 3; i++) {
        // Now that the flush has succeeded, the cached table names the new grains as well: sector
        // 128 for grain 0, 256 for grain 1 and so on.
        EXPECT_EQ(cached_entry(e, 27, i), 128 * (i + 1));
    }
    std::string got(4 * 64 * KiB, 'x');
    ASSERT_EQ(bdrv_vmdk_read(0, 4 * 64 * KiB, &got), 0);
    EXPECT_EQ(got, repeat('a', 64 * KiB) + repeat('b', 3 * 64 * KiB));
    YRef<YDict> h = parse("a.vmdk");
    for (int i = 0; i <= 3; i++) {
        EXPECT_EQ(test_json_ints(h.get(), "entries")[i], 128 * (i + 1));
        EXPECT_EQ(test_json_ints(h.get(), "rentries")[i], 128 * (i + 1));
    }

    /* The flush fails: none of the request's entries reaches the cache. */
    test_block_calls_clear();
    test_block_driver_fail(t_.get(), "bdrv_co_flush_to_disk", EIO);
    EXPECT_EQ(slot_write(bs_, 4 * 64 * KiB, repeat('c', 2 * 64 * KiB)), -EIO);
    std::vector<std::string> calls = file_calls();
    // One flush was tried for both new grains. After its failure neither entry may appear in the
    // cache, because a read in this open would then rely on a table that may not have reached the
    // disk.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "flush"), 1);
    EXPECT_EQ(cached_entry(e, 27, 4), 0);
    EXPECT_EQ(cached_entry(e, 27, 5), 0);
}

TEST_F(VmdkTest, writes_that_cannot_be_placed_fail_and_write_nothing)
{
    CapturedOutput err(STDERR_FILENO);
    /* Past the end: the disk has 2048 sectors. */
    make("sparse", "a.vmdk", "{}");
    open_over_test_file("a.vmdk", BDRV_O_RDWR);
    // Sector 2049 lies behind the last one. The message gives the offset in bytes, 2049 * 512 =
    // 0x100200, and the disk's size in sectors, 2048 = 0x800.
    EXPECT_EQ(slot_write(bs_, 2049 * 512, repeat('a', 512)), -EIO);
    EXPECT_THAT(err.take(),
                HasSubstr(string_printf(VMDK_ERR_WRONG_OFFSET, 0x100200ul, 0x800ul)));

    /* A new grain would lie at sector 2^32, beyond what a table entry holds. */
    VmdkExtent *e = &static_cast<BDRVVmdkState *>(bs_->opaque)->extents[0];
    // Table entries have 32 bits. Setting the next free sector directly to 2^32 reaches that limit
    // without a file of 2 TiB. The write must fail before anything is sent to the file, since the
    // entry would be cut to 0.
    e->next_cluster_sector = (int64_t)1 << 32;
    test_block_calls_clear();
    EXPECT_EQ(slot_write(bs_, 0, repeat('a', 512)), -EINVAL);
    EXPECT_THAT(test_block_driver_calls_starting(t_.get(), "bdrv_co_pwritev"), ElementsAre());
    bdrv_unref(bs_);
    bs_ = nullptr;

    /* A directory entry of 0: no table to point at a grain. */
    make("sparse", "a.vmdk", R"({"zero_grain": true, "version": 2, "no_tables": [1],
                                 "capacity": 131072})");
    open_over_test_file("a.vmdk", BDRV_O_RDWR);
    // A table covers 512 grains of 128 sectors, 32 MiB, so this is the first byte that belongs to
    // the missing second table. The disk of 131072 sectors, 64 MiB, has exactly two tables.
    int64_t second_table = 512LL * 128 * 512;
    EXPECT_EQ(slot_write(bs_, second_table, repeat('a', 4096)), -EIO);
    // A data write has nowhere to record its grain and fails with -EIO, while a zero write is
    // answered with -ENOTSUP. Reading the range still works and gives zeroes.
    EXPECT_EQ(slot_write_zeroes(bs_, second_table, 64 * KiB), -ENOTSUP);
    EXPECT_THAT(test_block_driver_calls_starting(t_.get(), "bdrv_co_pwritev"), ElementsAre());
    std::string got(4096, 'x');
    ASSERT_EQ(bdrv_vmdk_read(second_table, 4096, &got), 0);
    EXPECT_EQ(got, repeat('\0', 4096));
    /* The first table is there: the same writes succeed. */
    EXPECT_EQ(slot_write(bs_, 0, repeat('a', 4096)), 0);
    EXPECT_EQ(slot_write_zeroes(bs_, 64 * KiB, 64 * KiB), 0);
    bdrv_unref(bs_);
    bs_ = nullptr;

    /* seSparse extents are read-only. */
    make("sesparse", "s.vmdk", "{}");
    make("desc", "d.vmdk",
         R"({"create_type": "seSparse", "extents": ["RW 65536 SESPARSE \"s.vmdk\""]})");
    BlockBackend *blk = open("d.vmdk");
    // The backend is opened read-only, but the slot is called directly, so this is the driver's
    // own refusal and not one made above it.
    EXPECT_EQ(slot_write(blk_bs(blk), 0, repeat('a', 512)), -ENOTSUP);
    blk_unref(blk);
}

TEST_F(VmdkTest, a_redundant_directory_without_the_table_leaves_the_header_alone)
{
    /* No redundant table: the primary one lies at sector 23. */
    make("sparse", "a.vmdk", R"({"rgd": true, "no_rtables": [0]})");
    open_over_test_file("a.vmdk", BDRV_O_RDWR);
    // The redundant directory's entry is 0. Taken as a table's sector, it would send the entry of
    // grain 0 to byte 0 of the file, over the header's magic. The second table write therefore has
    // to be left out.
    ASSERT_EQ(slot_write(bs_, 0, repeat('a', 64 * KiB)), 0);
    std::vector<std::string> calls = file_calls();
    // The first seven calls end with the flush of the table entry. What follows belongs to the
    // rewrite of the CID and is not compared. 11776 is 23 * 512: without the redundant table's
    // four sectors the primary one moves from 27 to 23.
    calls.resize(std::min<size_t>(calls.size(), 7));
    EXPECT_THAT(calls, ElementsAre("l2_load", "r 11776 2048", "write_aio",
                                   string_printf("w %lld 65536", (long long)GRAIN0),
                                   "l2_update", "w 11776 4", "flush"));
    YRef<YDict> h = parse("a.vmdk");
    // The magic is what a write to sector 0 would have destroyed, so finding it intact confirms
    // what the log showed.
    EXPECT_STREQ(ydict_get_str(ydict_get_ydict(h.get(), "header"), "magic"), "KDMV");
    EXPECT_EQ(test_json_ints(h.get(), "entries")[0], 128);
}

/* ---- Zero writes ---- */

TEST_F(VmdkTest, zero_writes_mark_whole_grains_of_zeroed_grain_extents_only)
{
    // Grains 0 and 1 hold data and grain 2 is not allocated, so marking grains 1 and 2 covers both
    // the loss of old data and an entry that was empty.
    make("sparse", "z.vmdk",
         R"({"rgd": true, "zero_grain": true, "version": 2,
             "grains": [{"index": 0, "byte": 1}, {"index": 1, "byte": 2}]})");
    open_over_test_file("z.vmdk", BDRV_O_RDWR);
    /* One and a half grains: refused before anything is written. */
    EXPECT_EQ(slot_write_zeroes(bs_, 0, 96 * KiB), -ENOTSUP);
    EXPECT_THAT(test_block_driver_calls_starting(t_.get(), "bdrv_co_pwritev"), ElementsAre());
    std::string got(128 * KiB, 'x');
    ASSERT_EQ(bdrv_vmdk_read(0, 128 * KiB, &got), 0);
    EXPECT_EQ(got, repeat('\1', 64 * KiB) + repeat('\2', 64 * KiB));

    /* Whole grains: table value 1 in both tables, no data. */
    test_block_calls_clear();
    EXPECT_EQ(slot_write_zeroes(bs_, 64 * KiB, 128 * KiB), 0);
    std::vector<std::string> calls = file_calls();
    // Only the first four calls are compared here: the entries of grain 1 in both tables and what
    // follows them. The entries of grain 2 are checked further down through the parser.
    calls.resize(std::min<size_t>(calls.size(), 4));
    EXPECT_THAT(calls, ElementsAre("l2_update", string_printf("w %lld 4", (long long)GT + 4),
                                   string_printf("w %lld 4", (long long)RGT + 4), "flush"));
    EXPECT_THAT(file_calls(), testing::Not(testing::Contains("write_aio")));
    /* The image changed: it gets its new CID now, not in the refused request above. */
    EXPECT_THAT(file_calls(), testing::Contains("w 512 10240"));
    // Grain 1 held the byte 2 before and now reads as zeroes, while its neighbour grain 0 is
    // untouched.
    ASSERT_EQ(bdrv_vmdk_read(0, 128 * KiB, &got), 0);
    EXPECT_EQ(got, repeat('\1', 64 * KiB) + repeat('\0', 64 * KiB));
    YRef<YDict> h = parse("z.vmdk");
    std::vector<int64_t> entries = test_json_ints(h.get(), "entries");
    std::vector<int64_t> rentries = test_json_ints(h.get(), "rentries");
    EXPECT_EQ(entries[1], 1);
    EXPECT_EQ(entries[2], 1);
    EXPECT_EQ(rentries[1], 1);
    EXPECT_EQ(rentries[2], 1);
    bdrv_unref(bs_);
    bs_ = nullptr;

    /* Without zeroed grains nothing can be marked. */
    make("sparse", "n.vmdk", R"({"grains": [{"index": 0, "byte": 1}]})");
    open_over_test_file("n.vmdk", BDRV_O_RDWR);
    // An image whose header does not announce zeroed grains would take the value 1 for sector 1,
    // so the driver must not write it there.
    EXPECT_EQ(slot_write_zeroes(bs_, 0, 64 * KiB), -ENOTSUP);
    EXPECT_THAT(test_block_driver_calls_starting(t_.get(), "bdrv_co_pwritev"), ElementsAre());
}

/* ---- Stream-optimized writes ---- */

TEST_F(VmdkTest, compressed_writes_pack_whole_grains_behind_each_other)
{
    /* 16 whole grains and a last one of 32 KiB. */
    make("sparse", "s.vmdk", R"({"compress": 1, "capacity": 2112})");
    BlockBackend *blk = open("s.vmdk", BDRV_O_RDWR);
    BlockDriverState *bs = blk_bs(blk);
    // 2112 sectors are 16 grains of 128 and 64 sectors more. Two patterns compress to different
    // lengths, so the place of each following stream depends on the one before.
    std::string g0 = seq(1, 64 * KiB), g1 = repeat('b', 64 * KiB), last = seq(2, 32 * KiB);
    EXPECT_EQ(slot_write(bs, 0, g0, true), 0);
    EXPECT_EQ(slot_write(bs, 64 * KiB, g1, true), 0);
    // A piece shorter than a grain is accepted here because it ends exactly where the extent ends.
    EXPECT_EQ(slot_write(bs, 16 * 64 * KiB, last, true), 0);

    CapturedOutput err(STDERR_FILENO);
    // A grain that already has a stream cannot be written again: streams follow each other without
    // gaps, and a new one could be longer than the old. The write fails with -EIO and the contents
    // stay, as the reads below show.
    EXPECT_EQ(slot_write(bs, 0, g0, true), -EIO);
    EXPECT_THAT(err.take(), HasSubstr(VMDK_ERR_STREAM_ALLOCATED));
    /* Half a grain in the middle of the extent. */
    EXPECT_EQ(slot_write(bs, 2 * 64 * KiB, repeat('h', 32 * KiB), true), -EINVAL);
    EXPECT_EQ(read(blk, 0, 128 * KiB), g0 + g1);
    EXPECT_EQ(read(blk, 16 * 64 * KiB, 32 * KiB), last);

    /* The end of the stream rounds the file up to whole sectors. */
    ASSERT_EQ(truncate(path("s.vmdk").c_str(), (off_t)file_contents("s.vmdk").size() + 100), 0);
    EXPECT_EQ(slot_write(bs, 0, "", true), 0);
    blk_unref(blk);
    EXPECT_EQ(file_contents("s.vmdk").size() % 512, 0u);

    /* Compressed grains are written behind markers only: an extent without them refuses. */
    make("sparse", "n.vmdk", R"({"compress": 1, "markers": false})");
    BlockBackend *bare = open("n.vmdk", BDRV_O_RDWR);
    EXPECT_EQ(slot_write(blk_bs(bare), 0, g0, true), -EINVAL);
    blk_unref(bare);

    /* Each stream starts on the sector after the previous one and inflates to its grain. */
    YRef<YDict> h = parse("s.vmdk");
    YList *streams = ydict_get_ylist(h.get(), "streams");
    ASSERT_EQ(ylist_size(streams), 3u);
    const std::string want[] = {g0, g1, last};
    // The marker holds the disk sector of its grain: grains 0, 1 and 16 begin at sectors 0, 128
    // and 16 * 128 = 2048.
    const int64_t want_sector[] = {0, 128, 2048};
    int64_t prev_end = -1;
    int i = 0;
    const YListEntry *entry;
    YLIST_FOREACH_ENTRY (streams, entry) {
        YDict *st = yobject_to<YDict>(ylist_entry_obj(entry));
        EXPECT_EQ(ydict_get_str(st, "sha256"), sha256(want[i]));
        EXPECT_EQ(ydict_get_int(st, "marker_sector"), want_sector[i]);
        int64_t sector = ydict_get_int(st, "sector");
        if (prev_end >= 0) {
            EXPECT_EQ(sector, prev_end);
        }
        // A stream begins with a 12-byte marker, and its end is rounded up to the next sector,
        // where the following one must start. With sector 128 and length 1000 the end is at byte
        // 65536 + 12 + 1000 = 66548, so the next stream starts at sector 130.
        prev_end = (sector * 512 + 12 + ydict_get_int(st, "length") + 511) / 512;
        i++;
    }
}

/* ---- Creation ---- */

constexpr int64_t GiB = 1024 * MiB;

// Adds the two ways to create an image. create() goes through the option list and makes the files
// by name; create_record() fills nodes that are already open, which record_files() makes and
// record() puts into the creation record.
class VmdkCreateTest : public VmdkTest {
protected:
    /* Through the driver's option-list slot, with the file protocol's options too. */
    int create(const std::string &filename, const std::string &options, Error **errp)
    {
        BlockDriver *proto = bdrv_find_protocol("/x", true, &error_abort);
        // The image's file is created by the file protocol, so its options are appended to the
        // driver's, and a plain path like "/x" selects that protocol. ret stays at -EINVAL when
        // the option string cannot be parsed. The options are deleted before the list they were
        // created from.
        YovaOptsList *list = yova_opts_append(nullptr, bdrv_vmdk.create_opts);
        list = yova_opts_append(list, proto->create_opts);
        YovaOpts *opts = yova_opts_create(list, nullptr, false, &error_abort);
        int ret = -EINVAL;
        if (yova_opts_do_parse(opts, options.c_str(), nullptr, errp)) {
            ret = bdrv_create(&bdrv_vmdk, filename.c_str(), opts, errp);
        }
        yova_opts_del(opts);
        yova_opts_free(list);
        return ret;
    }

    /* Empty files name0, name1, ... opened as nodes of those names, for records. */
    void record_files(int n)
    {
        for (int i = 0; i < n; i++) {
            std::string name = string_printf("r%d.vmdk", i);
            write_file(name, "");
            // The nodes stay open for the whole test, so several creations can be run over the
            // same files one after the other. Node r0 belongs to r0.vmdk, which makes the names in
            // records and in descriptors easy to match.
            nodes_.push_back(
                bdrv_open(nullptr, nullptr,
                          format_options(string_printf("driver=file,node-name=r%d,filename=%s",
                                                       i, path(name).c_str())
                                             .c_str()),
                          BDRV_O_RDWR, &error_abort));
        }
    }

    /* A record over the first nodes of record_files: r0 the file, the next extents of them. */
    void record(BlockdevCreateOptions *o, int extents)
    {
        *o = {};
        o->driver = BLOCKDEV_DRIVER_VMDK;
        refs_.clear();
        lists_.clear();
        // The record stores pointers into both vectors, so they get their full size before any
        // address is taken; growing them later would leave those pointers dangling. It is
        // therefore valid only until the next call of record(). There must be more than extents
        // nodes, because r0 is taken for the image file.
        refs_.resize(extents + 1);
        lists_.resize(extents);
        for (int i = 0; i <= extents; i++) {
            refs_[i].type = YTYPE_YSTRING;
            refs_[i].u.reference = const_cast<char *>(bdrv_get_node_name(nodes_[i]));
        }
        o->u.vmdk.file = &refs_[0];
        for (int i = 0; i < extents; i++) {
            lists_[i].value = &refs_[i + 1];
            // Links the entries in order and ends the list with null. For extents == 2 the list is
            // r1, then r2.
            lists_[i].next = i + 1 < extents ? &lists_[i + 1] : nullptr;
        }
        o->u.vmdk.has_extents = extents > 0;
        o->u.vmdk.extents = extents > 0 ? &lists_[0] : nullptr;
    }

    int create_record(BlockdevCreateOptions *o, Error **errp)
    {
        int ret = 0;
        test_co_run([&] { ret = bdrv_vmdk.bdrv_co_create(o, errp); });
        return ret;
    }

    int64_t file_size(const std::string &name)
    {
        struct stat st;
        // -1 for a missing file, so that it cannot be confused with an empty one.
        return stat(path(name).c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
    }

    void TearDown() override
    {
        // These nodes go first: one of them may run on the test driver in t_, and the base class
        // releases that driver.
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
        VmdkTest::TearDown();
    }

    // One reference per node. A test may replace an element, after dropping the reference it held,
    // and the new node is then released in its place.
    std::vector<BlockDriverState *> nodes_;
    // The file and extent references of the last record; lists_ below points into this vector, and
    // the record points into both.
    std::vector<BlockdevRef> refs_;
    std::vector<BlockdevRefList> lists_;
};

/* The descriptor text a file holds: up to its first NUL. */
std::string text_of(const std::string &contents)
{
    // Without a NUL the search gives npos, and the whole contents are returned. That is how a
    // descriptor file is told from a sparse file: its text is as long as the file.
    return contents.substr(0, contents.find('\0'));
}

TEST_F(VmdkCreateTest, each_subformat_makes_its_files_from_the_image_name)
{
    // 5 GiB are split into pieces of at most 2 GiB: 2 + 2 + 1, so three files. The names are made
    // from the image name: "d.vmdk" gives "d-flat.vmdk", "d-s001.vmdk" or "d-f001.vmdk", counted
    // from 1.
    struct Case {
        const char *subformat;
        int64_t size;
        std::vector<std::pair<std::string, int64_t>> extents; /* file, size (-1: sparse) */
        bool flat;
    } cases[] = {
        {"monolithicFlat", 1 * MiB, {{"d-flat.vmdk", 1 * MiB}}, true},
        {"twoGbMaxExtentSparse",
         5 * GiB,
         {{"d-s001.vmdk", -1}, {"d-s002.vmdk", -1}, {"d-s003.vmdk", -1}},
         false},
        {"twoGbMaxExtentFlat",
         5 * GiB,
         {{"d-f001.vmdk", 2 * GiB}, {"d-f002.vmdk", 2 * GiB}, {"d-f003.vmdk", GiB}},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subformat);
        ASSERT_EQ(
            create(path("d.vmdk"),
                   string_printf("size=%lld,subformat=%s", (long long)c.size, c.subformat),
                   &error_abort),
            0);
        /* The descriptor file is cut to its text. */
        std::string desc = file_contents("d.vmdk");
        EXPECT_EQ(text_of(desc).size(), desc.size());
        EXPECT_THAT(desc, HasSubstr(string_printf("createType=\"%s\"\n", c.subformat)));
        std::string lines;
        int64_t left = c.size;
        for (const auto &[name, size] : c.extents) {
            // Repeats the split to get the sector count that each extent line must show: 4194304
            // for a full piece of 2 GiB and 2097152 for the last GiB.
            int64_t piece = MIN(2 * GiB, left);
            left -= piece;
            lines += c.flat ? string_printf("RW %lld FLAT \"%s\" 0\n", (long long)piece / 512,
                                            name.c_str())
                            : string_printf("RW %lld SPARSE \"%s\"\n", (long long)piece / 512,
                                            name.c_str());
            if (size > 0) {
                EXPECT_EQ(file_size(name), size) << name;
            } else {
                // A sparse piece has no fixed file size, so the capacity in its header is compared
                // with the size of the piece.
                YRef<YDict> h = parse(name);
                EXPECT_EQ(ydict_get_int(ydict_get_ydict(h.get(), "header"), "capacity"),
                          piece / 512)
                    << name;
            }
        }
        EXPECT_THAT(desc, HasSubstr("# Extent description\n" + lines + "\n"));
        BlockBackend *blk = open("d.vmdk", BDRV_O_RDWR);
        EXPECT_EQ(blk_getlength(blk), c.size);
        std::string data = seq(5, 8192);
        // The last 4 KiB of the disk lie in the last extent, so the write proves that the split
        // image can be opened as a whole and that its last file is writable.
        ASSERT_EQ(blk_pwrite(blk, c.size - 4096, 8192 - 4096, data.data(), BdrvRequestFlags(0)),
                  0);
        EXPECT_EQ(read(blk, c.size - 4096, 4096), data.substr(0, 4096));
        blk_unref(blk);
    }
    /* Split sparse: the descriptor file began as an empty sparse file of one grain. */
    EXPECT_FALSE(g_file_test(path("d-s004.vmdk").c_str(), G_FILE_TEST_EXISTS));

    /* The single sparse files carry the descriptor at byte 512. */
    for (const char *subformat : {"monolithicSparse", "streamOptimized"}) {
        SCOPED_TRACE(subformat);
        ASSERT_EQ(create(path("m.vmdk"), string_printf("size=1M,subformat=%s", subformat),
                         &error_abort),
                  0);
        std::string contents = file_contents("m.vmdk");
        EXPECT_EQ(contents.substr(0, 4), "KDMV");
        EXPECT_THAT(text_of(contents.substr(512)),
                    HasSubstr(string_printf("createType=\"%s\"\n\n# Extent description\n"
                                            "RW 2048 SPARSE \"m.vmdk\"\n\n",
                                            subformat)));
        YRef<YDict> h = parse("m.vmdk");
        EXPECT_EQ(ydict_get_str(h.get(), "descriptor"), text_of(contents.substr(512)));
    }
}

TEST_F(VmdkCreateTest, each_subformat_takes_its_files_from_a_record)
{
    // 2 GiB + 1 MiB is the smallest kind of size that needs a second, short piece: 4194304 sectors
    // and 2048. The single sparse files take no extents, because the image file is its own extent
    // and the line names it.
    struct Case {
        BlockdevVmdkSubformat subformat;
        int64_t size;
        int extents;
        const char *lines; /* the extent lines of the descriptor */
        bool sparse_top;   /* the descriptor lies inside r0.vmdk at byte 512 */
    } cases[] = {
        {BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICSPARSE, MiB, 0, "RW 2048 SPARSE \"r0.vmdk\"\n",
         true},
        {BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICFLAT, MiB, 1, "RW 2048 FLAT \"r1.vmdk\" 0\n", false},
        {BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTSPARSE, 2 * GiB + MiB, 2,
         "RW 4194304 SPARSE \"r1.vmdk\"\nRW 2048 SPARSE \"r2.vmdk\"\n", false},
        {BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTFLAT, 2 * GiB + MiB, 2,
         "RW 4194304 FLAT \"r1.vmdk\" 0\nRW 2048 FLAT \"r2.vmdk\" 0\n", false},
        {BLOCKDEV_VMDK_SUBFORMAT_STREAMOPTIMIZED, MiB, 0, "RW 2048 SPARSE \"r0.vmdk\"\n", true},
    };
    // The files are made once and reused by all cases, so each creation also has to replace what
    // the previous one left, whether that was a descriptor text or a sparse header.
    record_files(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        BlockdevCreateOptions o;
        record(&o, c.extents);
        o.u.vmdk.size = (uint64_t)c.size;
        o.u.vmdk.has_subformat = true;
        o.u.vmdk.subformat = c.subformat;
        ASSERT_EQ(create_record(&o, &error_abort), 0);
        std::string contents = file_contents("r0.vmdk");
        std::string desc = text_of(contents.substr(c.sparse_top ? 512 : 0));
        EXPECT_THAT(desc, HasSubstr(std::string("# Extent description\n") + c.lines + "\n"));
        if (!c.sparse_top) {
            // No bytes of an earlier and longer file may remain behind the text.
            EXPECT_EQ(contents.size(), desc.size());
        }
        BlockBackend *blk = open("r0.vmdk", BDRV_O_RDWR);
        EXPECT_EQ(blk_getlength(blk), c.size);
        /* Stream-optimized images take whole compressed grains only. */
        bool compressed = c.subformat == BLOCKDEV_VMDK_SUBFORMAT_STREAMOPTIMIZED;
        // A stream-optimized image takes a whole grain of 64 KiB through the compressed write
        // call. The write ends at the end of the disk, which for the split images lies in the
        // second extent.
        int64_t length = compressed ? 64 * KiB : 8192;
        std::string data = seq(7, (size_t)length);
        ASSERT_EQ(compressed ? blk_pwrite_compressed(blk, c.size - length, length, data.data())
                             : blk_pwrite(blk, c.size - length, length, data.data(),
                                          BdrvRequestFlags(0)),
                  0);
        EXPECT_EQ(read(blk, c.size - length, length), data);
        blk_unref(blk);
    }
}

TEST_F(VmdkCreateTest, the_split_sparse_descriptor_starts_as_an_empty_sparse_file)
{
    /* The descriptor is a test-driver node, so that its requests show. */
    record_files(2);
    t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "vmdk-file");
    test_block_driver_fill_io(t_.get(), TEST_IO_PART);
    ASSERT_TRUE(test_block_driver_fill(t_.get(), "bdrv_co_truncate"));
    test_block_driver_set_file(t_.get(), path("r0.vmdk").c_str());
    // The real node over r0.vmdk is replaced by a test-driver node over the same file, so the
    // requests are logged while the bytes still reach the file. record() takes the node's name, so
    // the record now refers to "f".
    bdrv_unref(nodes_[0]);
    nodes_[0] = test_node_new_sized(t_.get(), "f", 0);
    BlockdevCreateOptions o;
    record(&o, 1);
    o.u.vmdk.size = 1 * MiB;
    o.u.vmdk.has_subformat = true;
    o.u.vmdk.subformat = BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTSPARSE;
    test_block_calls_clear();
    ASSERT_EQ(create_record(&o, &error_abort), 0);
    // The text is read first because its length is part of the expected requests: the last write
    // and the last truncation are both as long as the descriptor.
    std::string desc = text_of(file_contents("r0.vmdk"));
    EXPECT_THAT(desc, StartsWith("# Disk DescriptorFile\n"));
    EXPECT_THAT(desc, HasSubstr("RW 2048 SPARSE \"r1.vmdk\"\n"));
    /* Header of an empty sparse file, one grain long; then the text over it, cut to it. */
    EXPECT_THAT(file_calls(), ElementsAre("w 0 4", "w 4 75", "truncate 65536",
                                          string_printf("w 0 %zu", desc.size()),
                                          string_printf("truncate %zu", desc.size())));
}

TEST_F(VmdkCreateTest, the_descriptor_is_the_template_filled_in)
{
    /*
     * The CID comes from GLib's generator, seeded here; creating the files
     * may draw from it first (node names do), so it is one of the first
     * few values of the seed's sequence, the same in every run.
     */
    auto seeded_cid = [&]() -> uint32_t {
        g_autofree char *text = nullptr;
        g_file_get_contents(path("d.vmdk").c_str(), &text, nullptr, nullptr);
        uint32_t cid = 0;
        EXPECT_EQ(sscanf(text ? strstr(text, "\nCID=") : "", "\nCID=%x", &cid), 1);
        GRand *same = g_rand_new_with_seed(87);
        bool seeded = false;
        // The same seed gives the same sequence, so the CID has to be among its first eight
        // values. A CID from another source would almost certainly not be.
        for (int i = 0; i < 8; i++) {
            seeded |= g_rand_int(same) == cid;
        }
        g_rand_free(same);
        EXPECT_TRUE(seeded) << std::hex << cid;
        return cid;
    };
    // The geometry follows from the size and the adapter. 1 GiB has 2097152 sectors; with 255
    // heads and 63 sectors per track that makes 2097152 / 16065 = 130 cylinders, and for ide with
    // 16 heads 2097152 / 1008 = 2080, both rounded down. compat6 selects hardware version 6, an
    // explicit hwversion is taken as given, and the default is 4.
    struct Case {
        const char *options;
        const char *hw, *cylinders, *heads, *adapter, *tools;
    } cases[] = {
        {"adapter_type=lsilogic", "4", "130", "255", "lsilogic", "2147483647"},
        {"", "4", "2080", "16", "ide", "2147483647"},
        {"adapter_type=buslogic,compat6=on,toolsversion=1234", "6", "130", "255", "buslogic",
         "1234"},
        {"hwversion=11,adapter_type=legacyESX", "11", "130", "255", "legacyESX", "2147483647"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        // Seeded anew for each case and before the creation, so that seeded_cid() can compare with
        // the start of the sequence every time.
        g_random_set_seed(87);
        ASSERT_EQ(create(path("d.vmdk"),
                         std::string("size=1G,subformat=monolithicFlat,") + c.options,
                         &error_abort),
                  0);
        std::string want =
            string_printf("# Disk DescriptorFile\nversion=1\nCID=%x\nparentCID=ffffffff\n"
                          "createType=\"monolithicFlat\"\n\n# Extent description\n"
                          "RW 2097152 FLAT \"d-flat.vmdk\" 0\n\n# The Disk Data Base\n#DDB\n\n"
                          "ddb.virtualHWVersion = \"%s\"\nddb.geometry.cylinders = \"%s\"\n"
                          "ddb.geometry.heads = \"%s\"\nddb.geometry.sectors = \"63\"\n"
                          "ddb.adapterType = \"%s\"\nddb.toolsVersion = \"%s\"\n",
                          seeded_cid(), c.hw, c.cylinders, c.heads, c.adapter, c.tools);
        EXPECT_EQ(file_contents("d.vmdk"), want);
    }
}

TEST_F(VmdkCreateTest, a_new_sparse_file_has_the_layout_of_its_kind)
{
    // Checks every position of a default 1 GiB image. The descriptor takes sectors 1 to 20, the
    // redundant directory 21, its tables 22 to 149, the primary directory 150 and its tables 151
    // to 278. Grains begin at the next multiple of 128, which is 384.
    ASSERT_EQ(create(path("d.vmdk"), "size=1G", &error_abort), 0);
    YRef<YDict> h = parse("d.vmdk");
    YDict *hdr = ydict_get_ydict(h.get(), "header");
    EXPECT_STREQ(ydict_get_str(hdr, "magic"), "KDMV");
    EXPECT_EQ(ydict_get_int(hdr, "version"), 1);
    EXPECT_EQ(ydict_get_int(hdr, "flags"), 0x3);
    EXPECT_EQ(ydict_get_int(hdr, "capacity"), 2097152);
    EXPECT_EQ(ydict_get_int(hdr, "granularity"), 128);
    EXPECT_EQ(ydict_get_int(hdr, "num_gtes"), 512);
    EXPECT_EQ(ydict_get_int(hdr, "desc_offset"), 1);
    EXPECT_EQ(ydict_get_int(hdr, "desc_size"), 20);
    EXPECT_EQ(ydict_get_int(hdr, "rgd_offset"), 21);
    EXPECT_EQ(ydict_get_int(hdr, "gd_offset"), 150);
    EXPECT_EQ(ydict_get_int(hdr, "grain_offset"), 384);
    EXPECT_STREQ(ydict_get_str(hdr, "check_bytes"), "0a200d0a");
    EXPECT_EQ(ydict_get_int(hdr, "compress"), 0);
    /* 16384 grains in 32 tables of 4 sectors, each directory in one sector before its tables. */
    std::vector<int64_t> gd = test_json_ints(h.get(), "gd");
    std::vector<int64_t> rgd = test_json_ints(h.get(), "rgd");
    ASSERT_EQ(gd.size(), 32u);
    ASSERT_EQ(rgd.size(), 32u);
    // A table of 512 entries of 4 bytes takes 4 sectors, so the tables of each directory follow in
    // steps of 4: the last primary one starts at 151 + 4 * 31 = 275.
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(gd[i], 151 + 4 * i);
        EXPECT_EQ(rgd[i], 22 + 4 * i);
    }
    std::vector<int64_t> entries = test_json_ints(h.get(), "entries");
    EXPECT_EQ(entries.size(), 16384u);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), 0), 16384);
    // The file ends where the first grain would begin: the tables are complete and empty, and no
    // grain has been written.
    EXPECT_EQ(ydict_get_int(h.get(), "size"), 384 * 512);

    // Each option shows in the version, the flags and the compression field together. Against the
    // default flags of 0x3, zeroed grains add 0x4 and the stream-optimized kind adds 0x30000.
    struct Case {
        const char *options;
        int version, flags, compress;
    } cases[] = {
        {"size=1G,zeroed_grain=on", 2, 0x7, 0},
        {"size=1G,subformat=streamOptimized", 3, 0x30003, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(create(path("d.vmdk"), c.options, &error_abort), 0);
        h = parse("d.vmdk");
        hdr = ydict_get_ydict(h.get(), "header");
        EXPECT_EQ(ydict_get_int(hdr, "version"), c.version);
        EXPECT_EQ(ydict_get_int(hdr, "flags"), c.flags);
        EXPECT_EQ(ydict_get_int(hdr, "compress"), c.compress);
    }
}

TEST_F(VmdkCreateTest, creation_failures_give_their_message_and_code)
{
    // A backing image that is not vmdk, for the case that is refused only when the backing image
    // is looked at. The name p.vmdk in the flat case needs no file, because a flat image with a
    // backing file is refused first.
    write_file("raw.img", repeat('\0', 1 * MiB));
    struct Case {
        std::string filename, options, error;
        int code;
    } cases[] = {
        {"d.vmdk", "size=1M,backing_fmt=raw", VMDK_ERR_BACKING_FMT, -EINVAL},
        {"", "size=1M", VMDK_ERR_NO_FILENAME, -EINVAL},
        {"d.vmdk", "size=1M,adapter_type=scsi",
         string_printf(VMDK_ERR_INVALID_PARAMETER, "scsi"), -EINVAL},
        {"d.vmdk", "size=1M,subformat=monolithic",
         string_printf(VMDK_ERR_INVALID_PARAMETER, "monolithic"), -EINVAL},
        {"d.vmdk", "size=1M,compat6=on,hwversion=7", VMDK_ERR_COMPAT6_HWVERSION, -EINVAL},
        {"d.vmdk", "size=1M,subformat=monolithicFlat,backing_file=p.vmdk",
         VMDK_ERR_FLAT_BACKING, -ENOTSUP},
        {"d.vmdk", "size=1M,subformat=twoGbMaxExtentFlat,zeroed_grain=on",
         VMDK_ERR_FLAT_ZEROED_GRAIN, -ENOTSUP},
        {"d.vmdk", "size=1M,backing_file=raw.img",
         string_printf(VMDK_ERR_BACKING_FORMAT, "raw"), -EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ErrorCatch e;
        // The empty name is passed on as it is; through path() it would become the name of the
        // test directory.
        EXPECT_EQ(create(c.filename.empty() ? "" : path(c.filename), c.options, &e.err),
                  c.code);
        EXPECT_EQ(e.text(), c.error);
    }
    /* The backing image was checked after the sparse file was made: the failure took it away. */
    EXPECT_FALSE(g_file_test(path("d.vmdk").c_str(), G_FILE_TEST_EXISTS));

    /* Through the option list a size is rounded up to whole sectors. */
    ASSERT_EQ(create(path("r.vmdk"), "size=1000", &error_abort), 0);
    // 1000 bytes become two sectors, 1024 bytes. A creation record gets no such rounding: the same
    // size is refused with an error in the first record case below.
    BlockBackend *blk = open("r.vmdk");
    EXPECT_EQ(blk_getlength(blk), 1024);
    blk_unref(blk);

    /* Records. */
    record_files(4);
    // The extents in a record have to match the size exactly. A flat image of 1 MiB needs one
    // file, one of 3 GiB needs two, and the single sparse kinds need none. The number in the
    // message about a missing extent is its index, counted from 0.
    struct RecordCase {
        const char *what;
        uint64_t size;
        BlockdevVmdkSubformat subformat;
        int extents;
        std::string error;
        int code;
    } records[] = {
        {"size", 1000, BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICSPARSE, 0, VMDK_ERR_SIZE_ALIGN,
         -EINVAL},
        {"one extent too many", 1 * MiB, BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICFLAT, 2,
         VMDK_ERR_UNUSED_EXTENTS, -EINVAL},
        {"no extent", 1 * MiB, BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICFLAT, 0,
         string_printf(VMDK_ERR_EXTENT_MISSING, 0), -EINVAL},
        {"one extent too few", 3 * GiB, BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTFLAT, 1,
         string_printf(VMDK_ERR_EXTENT_MISSING, 1), -EINVAL},
        {"a sparse file with an extent", 1 * MiB, BLOCKDEV_VMDK_SUBFORMAT_STREAMOPTIMIZED, 1,
         VMDK_ERR_UNUSED_EXTENTS, -EINVAL},
    };
    for (const RecordCase &c : records) {
        SCOPED_TRACE(c.what);
        BlockdevCreateOptions o;
        record(&o, c.extents);
        o.u.vmdk.size = c.size;
        o.u.vmdk.has_subformat = true;
        o.u.vmdk.subformat = c.subformat;
        ErrorCatch e;
        EXPECT_EQ(create_record(&o, &e.err), c.code);
        EXPECT_EQ(e.text(), c.error);
    }
    /* The first piece made before the failure stays. */
    EXPECT_EQ(file_size("r1.vmdk"), 2 * GiB);

    /* A record of the right files, through the job. */
    BlockdevCreateOptions o;
    record(&o, 3);
    o.u.vmdk.size = 5 * GiB;
    o.u.vmdk.has_subformat = true;
    o.u.vmdk.subformat = BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTSPARSE;
    // The same creation run as a job instead of through the driver's slot. 5 GiB give two pieces
    // of 4194304 sectors and one of 2097152, all sparse.
    ASSERT_EQ(format_create_job(&o, &error_abort), 0);
    EXPECT_THAT(file_contents("r0.vmdk"),
                HasSubstr("RW 4194304 SPARSE \"r1.vmdk\"\nRW 4194304 SPARSE \"r2.vmdk\"\n"
                          "RW 2097152 SPARSE \"r3.vmdk\"\n"));
    blk = open("r0.vmdk");
    EXPECT_EQ(blk_getlength(blk), 5 * GiB);
    blk_unref(blk);
}

// A child records the CID that the parent has at the moment of its creation, and its hint is the
// name as the caller wrote it, relative or not.
TEST_F(VmdkCreateTest, a_child_names_its_parent_as_given_and_carries_its_cid)
{
    ASSERT_EQ(create(path("p.vmdk"), "size=1M", &error_abort), 0);
    BlockBackend *blk = open("p.vmdk", BDRV_O_RDWR);
    std::string data = seq(9, 64 * KiB);
    ASSERT_EQ(blk_pwrite(blk, 0, 64 * KiB, data.data(), BdrvRequestFlags(0)), 0);
    blk_unref(blk);
    /* The write gave the parent a new CID: the child carries that one. */
    blk = open("p.vmdk");
    // The parent is opened again to read the CID from its file. The value from before the write
    // would be outdated, since the first write of an open replaces it.
    uint32_t parent_cid = static_cast<BDRVVmdkState *>(blk_bs(blk)->opaque)->cid;
    blk_unref(blk);

    ASSERT_EQ(
        create(path("c.vmdk"), "size=1M,backing_file=p.vmdk,backing_fmt=vmdk", &error_abort),
        0);
    std::string desc = text_of(file_contents("c.vmdk").substr(512));
    EXPECT_THAT(desc, HasSubstr(string_printf("parentCID=%x\n", parent_cid)));
    EXPECT_THAT(desc,
                HasSubstr("createType=\"monolithicSparse\"\nparentFileNameHint=\"p.vmdk\"\n"
                          "# Extent description\n"));
    blk = open("c.vmdk", BDRV_O_RDWR);
    // The child has no grain yet, so the read goes through to the parent, which works only because
    // the CIDs match.
    EXPECT_EQ(read(blk, 0, 64 * KiB), data);
    /* A write into the child's first grain keeps the parent's bytes around it. */
    ASSERT_EQ(blk_pwrite(blk, 4096, 512, repeat('c', 512).data(), BdrvRequestFlags(0)), 0);
    // The write covers bytes 4096 to 4607. The rest of the 64 KiB grain has to be copied from the
    // parent when the child allocates it.
    EXPECT_EQ(read(blk, 0, 64 * KiB),
              data.substr(0, 4096) + repeat('c', 512) + data.substr(4608));
    blk_unref(blk);
}

/* ---- Check ---- */

TEST_F(VmdkTest, the_check_reports_a_grain_past_the_end_of_its_file)
{
    auto check = [&](BlockDriverState *bs, BdrvCheckMode fix, BdrvCheckResult *res) {
        int ret = 1;
        test_co_run([&] { ret = bdrv_vmdk.bdrv_co_check(bs, res, fix); });
        return ret;
    };
    // An intact image reports no corruption. Repairing is not supported, and both kinds of fix are
    // refused with -ENOTSUP.
    make("sparse", "a.vmdk",
         R"({"grains": [{"index": 0, "byte": 1}, {"index": 5, "byte": 2}]})");
    BlockBackend *blk = open("a.vmdk");
    BdrvCheckResult res = {};
    EXPECT_EQ(check(blk_bs(blk), BdrvCheckMode(0), &res), 0);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(check(blk_bs(blk), BDRV_FIX_ERRORS, &res), -ENOTSUP);
    EXPECT_EQ(check(blk_bs(blk), BDRV_FIX_LEAKED, &res), -ENOTSUP);
    blk_unref(blk);

    /* The second grain (disk grain 5) is cut off: it would start where the file ends. */
    make("sparse", "a.vmdk",
         R"({"grains": [{"index": 0, "byte": 1}, {"index": 5, "byte": 2}],
             "truncate": 98304})");
    blk = open("a.vmdk");
    CapturedOutput err(STDERR_FILENO);
    res = {};
    // One grain is reported, so grain 0 in front of the cut was accepted. The message names the
    // position on the disk in sectors: grain 5 * 128 = 640.
    EXPECT_EQ(check(blk_bs(blk), BdrvCheckMode(0), &res), -EINVAL);
    EXPECT_EQ(res.corruptions, 1);
    EXPECT_EQ(err.take(), string_printf(VMDK_CHECK_AFTER_EOF, 640l));
    blk_unref(blk);

    /* A grain table that cannot be read (the default layout's lies at sector 22). */
    make("sparse", "a.vmdk", R"({"grains": [{"index": 0, "byte": 1}]})");
    open_over_test_file("a.vmdk");
    fail_reads_at(22 * 512);
    CapturedOutput lookup_err(STDERR_FILENO);
    res = {};
    // A failed lookup is a different result from a grain behind the file's end: -1 in place of
    // -EINVAL. The output holds one message, for sector 0, although the other grains depend on the
    // same table, so the check stops at the first failure.
    EXPECT_EQ(check(bs_, BdrvCheckMode(0), &res), -1);
    EXPECT_EQ(res.corruptions, 1);
    EXPECT_EQ(lookup_err.take(), string_printf(VMDK_CHECK_LOOKUP, 0l));
}

/* ---- Created images read from outside ---- */

TEST_F(VmdkCreateTest, libvmdk_and_vmdkinfo_read_every_created_subformat)
{
    REQUIRE_PYTHON_MODULE("pyvmdk", "python3-libvmdk");
    REQUIRE_PEER("vmdkinfo");
    // Besides the driver's own view, each created image is read by two independent programs. The
    // boundary is where the test pattern is centred: 2 GiB for the split kinds, so that it crosses
    // from the first extent file into the second, and 1 MiB for the others.
    struct Case {
        const char *subformat;
        int64_t size;
        const char *disk_type;
        std::vector<std::pair<std::string, int64_t>> extents;
        const char *extent_type;
        int64_t boundary; /* the pattern is written across it */
    } cases[] = {
        {"monolithicSparse",
         4 * MiB,
         "MONOLITHIC_SPARSE",
         {{"d.vmdk", 4 * MiB}},
         "SPARSE",
         MiB},
        {"monolithicFlat", 4 * MiB, "MONOLITHIC_FLAT", {{"d-flat.vmdk", 4 * MiB}}, "FLAT", MiB},
        {"twoGbMaxExtentSparse",
         2 * GiB + MiB,
         "2GB_EXTENT_SPARSE",
         {{"d-s001.vmdk", 2 * GiB}, {"d-s002.vmdk", MiB}},
         "SPARSE",
         2 * GiB},
        {"twoGbMaxExtentFlat",
         2 * GiB + MiB,
         "2GB_EXTENT_FLAT",
         {{"d-f001.vmdk", 2 * GiB}, {"d-f002.vmdk", MiB}},
         "FLAT",
         2 * GiB},
        {"streamOptimized", 4 * MiB, "STREAM_OPTIMIZED", {{"d.vmdk", 4 * MiB}}, "SPARSE", MiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subformat);
        ASSERT_EQ(
            create(path("d.vmdk"),
                   string_printf("size=%lld,subformat=%s", (long long)c.size, c.subformat),
                   &error_abort),
            0);
        /* Through grain boundaries and the boundary between two extents. */
        int64_t start = c.boundary - 96 * KiB, length = 192 * KiB;
        std::string data = seq(11, (size_t)length);
        BlockBackend *blk = open("d.vmdk", BDRV_O_RDWR);
        bool compressed = strcmp(c.subformat, "streamOptimized") == 0;
        if (compressed) {
            // Compressed writes take whole grains, so the start moves to a multiple of 64 KiB:
            // 1024 - 128 = 896 KiB. The same 192 KiB of pattern are then written as three grains.
            start = c.boundary - 128 * KiB;
            for (int64_t g = 0; g < length; g += 64 * KiB) {
                ASSERT_EQ(slot_write(blk_bs(blk), start + g, data.substr(g, 64 * KiB), true),
                          0);
            }
            // The empty write ends the stream, before other programs read the file.
            ASSERT_EQ(slot_write(blk_bs(blk), 0, "", true), 0);
        } else {
            ASSERT_EQ(blk_pwrite(blk, start, length, data.data(), BdrvRequestFlags(0)), 0);
        }
        blk_unref(blk);
        blk = open("d.vmdk");
        // Taken after the image has been written and opened again, because the write has replaced
        // the CID that the creation gave it. The outside readers must report this one.
        uint32_t cid = static_cast<BDRVVmdkState *>(blk_bs(blk)->opaque)->cid;
        EXPECT_EQ(read(blk, start, length), data);
        blk_unref(blk);

        PeerResult r = run_format_fixture("vmdk", {"info", path("d.vmdk")});
        ASSERT_TRUE(r.ok()) << r;
        YRef<YDict> info = test_json_dict(r.out.c_str());
        EXPECT_STREQ(ydict_get_str(info.get(), "disk_type"), c.disk_type);
        EXPECT_EQ(ydict_get_int(info.get(), "media_size"), c.size);
        EXPECT_EQ(ydict_get_int(info.get(), "cid"), cid);
        EXPECT_EQ(ydict_get_int(info.get(), "parent_cid"), 0xffffffff);
        std::string extents;
        // Builds the expected list as JSON, with name, size in bytes, type and offset 0 for each
        // extent, and puts a comma in front of each entry but the first.
        for (const auto &[name, size] : c.extents) {
            extents += string_printf(R"(%s["%s", %lld, "%s", 0])", extents.empty() ? "" : ", ",
                                     name.c_str(), (long long)size, c.extent_type);
        }
        EXPECT_TRUE(
            test_tree_equal(ydict_get(info.get(), "extents"), ("[" + extents + "]").c_str()));

        // libvmdk reads the range back by itself, which checks the tables and, for the
        // stream-optimized image, the compressed grains as they lie in the files.
        r = run_format_fixture(
            "vmdk", {"read", path("d.vmdk"), std::to_string(start), std::to_string(length)});
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_STREQ(ydict_get_str(test_json_dict(r.out.c_str()).get(), "sha256"),
                     sha256(data).c_str());

        // vmdkinfo prints text, so the size, the CID as eight hexadecimal digits and the number of
        // extents are searched for in its output.
        r = run_peer({"vmdkinfo", path("d.vmdk")});
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_THAT(r.out, HasSubstr(string_printf("(%lld bytes)", (long long)c.size)));
        EXPECT_THAT(r.out, HasSubstr(string_printf("0x%08x", cid)));
        EXPECT_THAT(r.out,
                    HasSubstr(string_printf("Number of extents:\t\t%zu", c.extents.size())));
    }
}

// An outside reader has to follow the child's and the parent's tables together, which checks that
// the grain the driver completed from the parent is whole.
TEST_F(VmdkCreateTest, libvmdk_reads_a_created_child_through_its_parent)
{
    REQUIRE_PYTHON_MODULE("pyvmdk", "python3-libvmdk");
    ASSERT_EQ(create(path("p.vmdk"), "size=1M", &error_abort), 0);
    BlockBackend *blk = open("p.vmdk", BDRV_O_RDWR);
    std::string data = seq(4, 256 * KiB);
    ASSERT_EQ(blk_pwrite(blk, 0, 256 * KiB, data.data(), BdrvRequestFlags(0)), 0);
    blk_unref(blk);
    ASSERT_EQ(create(path("c.vmdk"), "size=1M,backing_file=p.vmdk", &error_abort), 0);
    blk = open("c.vmdk", BDRV_O_RDWR);
    /* 4 KiB inside one grain: the rest of it comes from the parent into the child's grain. */
    ASSERT_EQ(blk_pwrite(blk, 70 * KiB, 4096, repeat('c', 4096).data(), BdrvRequestFlags(0)),
              0);
    std::string all = read_all(blk);
    blk_unref(blk);
    // The write goes from 70 KiB to 74 KiB, inside grain 1, which covers 64 to 128 KiB. The
    // parent's pattern has to continue on both sides of it, first from the child's copy and then
    // from the parent itself.
    EXPECT_EQ(all.substr(0, 256 * KiB),
              data.substr(0, 70 * KiB) + repeat('c', 4096) + data.substr(74 * KiB));
    YRef<YDict> got = libvmdk("c.vmdk", "p.vmdk");
    // libvmdk opens the child together with its parent and must arrive at the same 1 MiB that the
    // driver read.
    EXPECT_EQ(ydict_get_int(got.get(), "size"), MiB);
    EXPECT_STREQ(ydict_get_str(got.get(), "sha256"), sha256(all).c_str());
}

} // namespace

} // namespace vmdk_test
