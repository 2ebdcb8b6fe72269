/*
 * The "file" protocol driver over real files in a temporary directory on
 * this machine's ext4, and over the host-OS seam where the kernel's answer
 * must be forced: opening and its refusals, the O_DIRECT alignment probe,
 * the pool's data path (short transfers, vectored I/O falling back, forced
 * unit access), flushes and their latched failure, zero writes and
 * discards with the primitives the host refuses, block status over holes,
 * resizing with preallocation and of devices through the LVM programs,
 * creation and deletion, image locking as another process sees it,
 * reopening, cache dropping and copy offload.
 */
#include "block/protocols/file-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/blkzoned.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/graph/permission.h"
#include "block/graph/reopen.h"
#include "block/io/co-wrappers.h"
#include "block/io/copy-range.h"
#include "block/io/io.h"
#include "block/protocols/file-posix-internal.h"
#include "block/protocols/file-posix-messages.h"
#include "scsi/pr-manager-messages.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/fd-info.h"
#include "tests/support/host-os.h"
#include "tests/support/loop-device.h"
#include "tests/support/ofd-lock-peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/iov.h"
#include "util/memalign.h"
#include "util/yova-option.h"

namespace file_posix_test {

using testing::ElementsAre;

constexpr BdrvRequestFlags NO_FLAGS = BdrvRequestFlags(0);

namespace {

/* Counters and scripted answers of seam slots; reset by each test's fixture. */
std::atomic<int> fdatasync_calls;
// The seam functions that count may run on the pool's worker threads while a test reads the totals
// on its own thread, hence the atomics. None of the functions put into the seam captures anything,
// so what they record or obey has to live in namespace or static variables like these.
std::atomic<int> fsync_calls;
std::atomic<int> lseek_calls;
std::atomic<int> fallocate_calls;
std::vector<int> fallocate_modes; /* written on worker threads one job at a time */
// Compared with the whole mode, not as a bit mask: refusing the hole punch still lets a zero range
// or a plain allocation (mode 0) through. The idle value -1 equals none of the modes expected
// here, so nothing is refused until a test sets it.
int fallocate_refuse_mode = -1;   /* fallocate fails with fallocate_errno for this mode */
int fallocate_errno = 0;

// The call inside is the C library's fdatasync, not the seam slot, so installing this function
// does not make it call itself. The data really is synced and the real result is returned.
int counting_fdatasync(int fd)
{
    fdatasync_calls++;
    return fdatasync(fd);
}

// Shares its counter with counting_fdatasync, so a test can swap one for the other halfway and
// still check the total number of attempts, failed and successful together.
int failing_fdatasync(int)
{
    fdatasync_calls++;
    errno = EIO;
    return -1;
}

int counting_fsync(int fd)
{
    fsync_calls++;
    return fsync(fd);
}

off_t counting_lseek(int fd, off_t offset, int whence)
{
    lseek_calls++;
    return lseek(fd, offset, whence);
}

// The mode is recorded before the refusal is decided. The list therefore holds refused attempts
// too, in order, which is what lets a test check the whole chain of fallbacks the driver walks
// through.
int scripted_fallocate(int fd, int mode, off_t offset, off_t len)
{
    fallocate_calls++;
    fallocate_modes.push_back(mode);
    if (mode == fallocate_refuse_mode) {
        errno = fallocate_errno;
        return -1;
    }
    return fallocate(fd, mode, offset, len);
}

class FilePosix : public BlockGraphTest {
protected:
    // Some driver behaviour lasts for the process and not for a node: vectored I/O stays off after
    // ENOSYS, and the hole punch complaint appears once. That state is reset here along with the
    // counters, so that a test does not depend on which tests ran before it.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        raw_test_reset_process_flags();
        fdatasync_calls = 0;
        fsync_calls = 0;
        lseek_calls = 0;
        fallocate_calls = 0;
        fallocate_modes.clear();
        fallocate_refuse_mode = -1;
        path_ = dir_.path("disk.img");
    }

    // Edges go before the nodes they point to, and the loop is settled after the last reference is
    // dropped so that pending work is done before the base class tears its part down. Seam objects
    // that are fixture members outlive this method, so nodes closed here still see the faked host.
    void TearDown() override
    {
        for (BdrvChild *c : edges_) {
            test_child_unlink(c);
        }
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
        test_main_loop_settle();
        BlockGraphTest::TearDown();
    }

    // The file comes out as one hole, because ftruncate sets the length without writing data. An
    // existing file is emptied first, so calling this again on the same path starts over even
    // while older nodes still have it open.
    void make_file(int64_t size, const std::string &path = "")
    {
        std::string p = path.empty() ? path_ : path;
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }

    // Opens without O_CREAT, so make_file must have run first. It goes through a descriptor of its
    // own and not through a node, which lets a test compare what the driver returns with what the
    // kernel holds.
    void write_file(int64_t offset, const std::string &data)
    {
        int fd = open(path_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), (ssize_t)data.size());
        /* Written back, so that dropping the page cache can drop these pages. */
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
    }

    // Also independent of the node under test. The whole range must lie inside the file, since a
    // short read fails the expectation; an EXPECT is used because an ASSERT cannot return from a
    // function with a result.
    std::string read_file(int64_t offset, size_t len)
    {
        std::string data(len, '\0');
        int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, data.data(), len, offset), (ssize_t)len);
        close(fd);
        return data;
    }

    // Asks the C library by path, past the seam. The device fixtures that fake fstat therefore
    // still see the real file's length and block count here.
    struct stat file_stat()
    {
        struct stat st = {};
        EXPECT_EQ(stat(path_.c_str(), &st), 0);
        return st;
    }

    /* A "file" node on path (default: the test's image); kept until the test ends. */
    BlockDriverState *open_node(const TestOpts &extra = {}, int flags = BDRV_O_RDWR,
                                Error **errp = &error_abort, const std::string &path = "")
    {
        std::string p = path.empty() ? path_ : path;
        TestOpts opts = {{"driver", "file"}, {"filename", p.c_str()}};
        opts.insert(opts.end(), extra.begin(), extra.end());
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, test_options(opts), flags, errp);
        // With the default errp an unexpected failure aborts the process, so callers that pass no
        // error object need not check for null. Callers that expect a refusal pass their own, get
        // null back, and nothing is kept for TearDown.
        if (bs) {
            nodes_.push_back(bs);
        }
        return bs;
    }

    /* An edge from a test parent (no permission refresh) for node-level I/O. */
    BdrvChild *link(BlockDriverState *bs)
    {
        // The edge stores a raw pointer to the parent, so the parent is kept in parents_ until the
        // fixture is destroyed, which is after TearDown has unlinked the edge. Growing the vector
        // moves the owning pointers, not the objects they own.
        parents_.push_back(test_child_class_make("parent"));
        edges_.push_back(test_child_class_link(parents_.back().get(), bs, "root",
                                               BDRV_CHILD_DATA,
                                               BLK_PERM_WRITE | BLK_PERM_RESIZE));
        return edges_.back();
    }

    /* An edge whose masks go through the driver's permission steps; null with the error. */
    BdrvChild *attach(BlockDriverState *bs, uint64_t perm, uint64_t shared, Error **errp)
    {
        parents_.push_back(test_child_class_make("user"));
        // The edge is given a reference of its own, so the one that nodes_ stands for is still
        // there for TearDown to drop. This function does not take it back, whether the attach
        // succeeds or fails.
        bdrv_ref(bs);
        BdrvChild *c;
        {
            // Attaching changes the graph and needs the write lock. The inner block ends the lock
            // before the main loop is settled below, so that work run by the loop does not find
            // the graph still locked.
            TestGraphWrlock lock;
            c = bdrv_root_attach_child(bs, "root", &parents_.back()->klass, BDRV_CHILD_DATA,
                                       perm, shared, parents_.back().get(), errp);
        }
        if (c) {
            edges_.push_back(c);
        }
        test_main_loop_settle();
        return c;
    }

    // Valid only for nodes whose driver keeps a HostFileState in opaque, that is "file" and
    // "host_device" nodes here, not the test driver or null-co nodes used as copy sources.
    static HostFileState *state(BlockDriverState *bs)
    {
        return static_cast<HostFileState *>(bs->opaque);
    }

    TempDir dir_;
    std::string path_;
    // One entry here is one reference for TearDown to drop, and one entry in edges_ is one edge
    // for it to unlink. A test that lets go of either earlier must also remove the entry, or it
    // would be released twice.
    std::vector<BlockDriverState *> nodes_;
    std::vector<BdrvChild *> edges_;
    std::vector<TestChildClassPtr> parents_;
};

/* ---- Opening ---- */

TEST_F(FilePosix, a_directory_or_a_fifo_is_no_regular_file)
{
    std::string fifo = dir_.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string subdir = dir_.path("sub");
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);

    /* A read-only FIFO open would wait for a writer; a read-write directory open fails first. */
    const struct {
        std::string path;
        int flags;
    } cases[] = {{fifo, BDRV_O_RDWR}, {subdir, 0}};
    for (const auto &c : cases) {
        ErrorCatch err;
        EXPECT_EQ(open_node({}, c.flags, &err.err, c.path), nullptr);
        EXPECT_EQ(err.text(), string_printf(RAW_MSG_NOT_REGULAR, "file", c.path.c_str()));
    }
}

// The image itself is fine in each case, so the option alone decides the outcome. The open at the
// end repeats the last refused option with direct I/O added, which shows that the combination was
// the reason and not the value "native".
TEST_F(FilePosix, bad_option_values_fail_the_open)
{
    make_file(4096);
    const struct {
        TestOpts opts;
        std::string message;
    } cases[] = {
        {{{"aio", "posix"}}, string_printf(RAW_MSG_INVALID_VALUE, "posix")},
        {{{"locking", "maybe"}}, string_printf(RAW_MSG_INVALID_VALUE, "maybe")},
        {{{"pr-manager", "pr0"}}, string_printf(PR_MSG_NO_MANAGER, "pr0")},
        {{{"aio", "native"}}, RAW_MSG_NATIVE_NEEDS_DIRECT},
    };
    for (const auto &c : cases) {
        ErrorCatch err;
        EXPECT_EQ(open_node(c.opts, BDRV_O_RDWR, &err.err), nullptr);
        EXPECT_EQ(err.text(), c.message);
    }
    /* With direct I/O, native AIO opens (its engine comes with the first request). */
    EXPECT_NE(open_node({{"aio", "native"}, {"cache.direct", "on"}}), nullptr);
}

TEST_F(FilePosix, the_file_prefix_is_stripped_and_plain_names_take_this_driver)
{
    YDict *options = ydict_new();
    bdrv_file.bdrv_parse_filename("file:/images/a.img", options, &error_abort);
    EXPECT_STREQ(ydict_get_try_str(options, "filename"), "/images/a.img");
    ydict_unref(options);

    EXPECT_EQ(bdrv_find_protocol("/images/a.img", true, &error_abort), &bdrv_file);
    EXPECT_EQ(bdrv_find_protocol("file:/images/a.img", true, &error_abort), &bdrv_file);
}

// The name is gone while the node is still open. The inode lives on as long as a descriptor refers
// to it, so the length can still be read through the node.
TEST_F(FilePosix, a_temporary_file_is_unlinked_once_open)
{
    make_file(4096);
    BlockDriverState *bs = open_node({}, BDRV_O_RDWR | BDRV_O_TEMP_FILE);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
    EXPECT_EQ(bdrv_getlength(bs), 4096);
}

/* ---- Data path ---- */

TEST_F(FilePosix, writes_reach_the_file_and_reads_return_them)
{
    // Each direction is checked against a second descriptor. The five-byte read at 6000 is allowed
    // without rounding because a node without direct I/O has a request alignment of 1.
    make_file(8192);
    BlockDriverState *bs = open_node();
    BdrvChild *c = link(bs);

    std::string data(4096, 'a');
    EXPECT_EQ(bdrv_pwrite(c, 1024, 4096, data.data(), NO_FLAGS), 0);
    EXPECT_EQ(read_file(1024, 4096), data);

    write_file(6000, "hello");
    std::string back(5, '\0');
    EXPECT_EQ(bdrv_pread(c, 6000, 5, back.data(), NO_FLAGS), 0);
    EXPECT_EQ(back, "hello");

    EXPECT_EQ(bdrv_getlength(bs), 8192);
    EXPECT_EQ(bdrv_get_allocated_file_size(bs), (int64_t)file_stat().st_blocks * 512);
}

TEST_F(FilePosix, a_short_read_is_zero_filled_and_a_short_write_fails)
{
    make_file(8192);
    write_file(0, std::string(4096, 'x'));
    BlockDriverState *bs = open_node();
    BdrvChild *c = link(bs);
    ScopedHostOs seam;

    /* The host returns half of every transfer and then end of file. */
    yova_host_os.pread = [](int fd, void *buf, size_t count, off_t offset) -> ssize_t {
        // The read at 0 asks for 4096 bytes and gets 2048. The driver goes on at 2048, which is no
        // multiple of 4096, and gets 0, meaning end of file. The remaining 2048 bytes must then be
        // zeroes and not the '?' the buffer started with.
        return offset % 4096 ? 0 : pread(fd, buf, count / 2, offset);
    };
    std::string buf(4096, '?');
    EXPECT_EQ(bdrv_pread(c, 0, 4096, buf.data(), NO_FLAGS), 0);
    EXPECT_EQ(buf, std::string(2048, 'x') + std::string(2048, '\0'));

    // The same pattern for writes: 2048 bytes are taken, then none. A read can fill the gap with
    // zeroes, but a write that stops making progress has lost data, so it must end in an error.
    yova_host_os.pwrite = [](int fd, const void *b, size_t count, off_t offset) -> ssize_t {
        return offset % 4096 ? 0 : pwrite(fd, b, count / 2, offset);
    };
    EXPECT_EQ(bdrv_pwrite(c, 0, 4096, buf.data(), NO_FLAGS), -EINVAL);
}

TEST_F(FilePosix, enosys_from_preadv_turns_vectored_io_off_for_the_process)
{
    make_file(8192);
    write_file(0, std::string(1024, 'p') + std::string(1024, 'q'));
    BlockDriverState *bs = open_node();
    BdrvChild *c = link(bs);
    ScopedHostOs seam;
    // Static so that the lambda can reach it without capturing. It is set to zero separately,
    // because a static initialiser would run only once if the test were repeated in one process.
    static std::atomic<int> preadv_calls;
    preadv_calls = 0;
    yova_host_os.preadv = [](int, const struct iovec *, int, off_t) -> ssize_t {
        preadv_calls++;
        errno = ENOSYS;
        return -1;
    };

    // The first round meets ENOSYS and falls back; the second must not try preadv again, so the
    // count ends at 1. Both rounds check the two buffers separately, since the fallback has to
    // split the 2048 bytes over them correctly: 'p' in the first 1024, 'q' in the second.
    for (int round = 0; round < 2; round++) {
        std::string a(1024, '\0'), b(1024, '\0');
        YOVAIOVector yiov;
        yova_iovec_init(&yiov, 2);
        yova_iovec_add(&yiov, a.data(), a.size());
        yova_iovec_add(&yiov, b.data(), b.size());
        test_co_run([&] {
            GraphRdlockGuard guard;
            EXPECT_EQ(bdrv_co_preadv(c, 0, 2048, &yiov, NO_FLAGS), 0);
        });
        yova_iovec_destroy(&yiov);
        EXPECT_EQ(a, std::string(1024, 'p'));
        EXPECT_EQ(b, std::string(1024, 'q'));
    }
    EXPECT_EQ(preadv_calls, 1);
}

// The flagged write has to be followed by exactly one fdatasync before it completes. The plain
// write after it leaves the count at 1, so the sync belongs to the flag and not to writes in
// general.
TEST_F(FilePosix, a_forced_unit_access_write_syncs_once)
{
    make_file(8192);
    BlockDriverState *bs = open_node();
    BdrvChild *c = link(bs);
    ScopedHostOs seam;
    yova_host_os.fdatasync = counting_fdatasync;

    std::string data(512, 'f');
    EXPECT_EQ(bdrv_pwrite(c, 0, 512, data.data(), BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    EXPECT_EQ(fdatasync_calls, 1);
    EXPECT_EQ(bdrv_pwrite(c, 0, 512, data.data(), NO_FLAGS), 0);
    EXPECT_EQ(fdatasync_calls, 1);
}

TEST_F(FilePosix, a_misaligned_buffer_on_a_direct_node_goes_through_a_bounce_buffer)
{
    make_file(8192);
    write_file(4096, std::string(4096, 'd'));
    BlockDriverState *bs = open_node({{"cache.direct", "on"}});
    BdrvChild *c = link(bs);
    // Asserted first, because on a node that needs no alignment the transfers below would succeed
    // without a bounce buffer and the test would show nothing.
    ASSERT_TRUE(state(bs)->align_requests);

    // The block starts on a 4096 boundary, so mem + 1 and mem + 3 are certain to be misaligned.
    // File offsets and lengths stay multiples of 4096, which leaves the memory address as the one
    // thing that is off. The extra 4096 bytes leave room for the shifted buffer.
    char *mem = static_cast<char *>(yova_memalign(4096, 8192 + 4096));
    EXPECT_EQ(bdrv_pread(c, 4096, 4096, mem + 1, NO_FLAGS), 0);
    EXPECT_EQ(std::string(mem + 1, 4096), std::string(4096, 'd'));
    memset(mem + 3, 'e', 4096);
    EXPECT_EQ(bdrv_pwrite(c, 0, 4096, mem + 3, NO_FLAGS), 0);
    EXPECT_EQ(read_file(0, 4096), std::string(4096, 'e'));
    yova_vfree(mem);
}

/* ---- Alignment ---- */

TEST_F(FilePosix, direct_io_alignment_comes_from_probing_the_file)
{
    /* Every probe read of an empty file returns 0: the 1-byte read wins and gives the page size. */
    make_file(0);
    BlockDriverState *bs = open_node({{"cache.direct", "on"}});
    EXPECT_EQ(bs->bl.request_alignment, 4096u);
    EXPECT_EQ(bs->bl.min_mem_alignment, 4096u);

    std::string written = dir_.path("written.img");
    make_file(65536, written);
    int fd = open(written.c_str(), O_RDWR);
    // Real data at offset 0 gives the probe reads something to return, unlike the empty file
    // above, so the sizes the filesystem refuses now show. The expected 512 is what the filesystem
    // under the temporary directory accepts and can differ on another one.
    ASSERT_EQ(pwrite(fd, std::string(4096, 'w').data(), 4096, 0), 4096);
    fsync(fd);
    close(fd);
    BlockDriverState *bs2 =
        open_node({{"cache.direct", "on"}}, BDRV_O_RDWR, &error_abort, written);
    EXPECT_EQ(bs2->bl.request_alignment, 512u);
    EXPECT_EQ(bs2->bl.min_mem_alignment, 512u);

    /* Without direct I/O nothing is probed. */
    BlockDriverState *bs3 = open_node({}, BDRV_O_RDWR, &error_abort, written);
    EXPECT_EQ(bs3->bl.request_alignment, 1u);

    /* tmpfs takes a 1-byte direct read, so the probe size it gets. */
    struct statfs fs;
    // The check on the filesystem type keeps the expectation to hosts where /dev/shm really is
    // tmpfs. This file lies outside the temporary directory, so it is unlinked by hand; the
    // process id in its name keeps parallel runs apart.
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
        std::string shm = string_printf("/dev/shm/yova-file-posix-%d.img", (int)getpid());
        make_file(65536, shm);
        BlockDriverState *bs4 =
            open_node({{"cache.direct", "on"}}, BDRV_O_RDWR, &error_abort, shm);
        EXPECT_EQ(bs4->bl.request_alignment, 4096u);
        unlink(shm.c_str());
    }
}

TEST_F(FilePosix, alignment_through_the_seam)
{
    make_file(65536);
    ScopedHostOs seam;

    /* A device that refuses reads below 4096 bytes. */
    yova_host_os.pread = [](int fd, void *buf, size_t count, off_t offset) -> ssize_t {
        // EINVAL is what Linux gives for a misaligned direct transfer. Probes with a smaller size
        // or a less aligned buffer fail here, so the first one to get through has 4096 for both,
        // and both limits must take that value.
        if (count < 4096 || (uintptr_t)buf % 4096) {
            errno = EINVAL;
            return -1;
        }
        return pread(fd, buf, count, offset);
    };
    BlockDriverState *bs = open_node({{"cache.direct", "on"}});
    EXPECT_EQ(bs->bl.request_alignment, 4096u);
    EXPECT_EQ(bs->bl.min_mem_alignment, 4096u);

    /* One that refuses every size. */
    yova_host_os.pread = [](int, void *, size_t, off_t) -> ssize_t {
        errno = EINVAL;
        return -1;
    };
    ErrorCatch err;
    EXPECT_EQ(open_node({{"cache.direct", "on"}}, BDRV_O_RDWR, &err.err), nullptr);
    EXPECT_EQ(err.text(), RAW_MSG_NO_ALIGNMENT);
    EXPECT_EQ(err.hint(), RAW_HINT_NO_ALIGNMENT);

    /* NFS needs none. */
    yova_host_os.fstatfs = [](int fd, struct statfs *st) {
        // The pread that refuses every size is still installed. The open can therefore succeed
        // only if the filesystem type settles the matter without relying on a probe read.
        int ret = fstatfs(fd, st);
        st->f_type = 0x6969;
        return ret;
    };
    BlockDriverState *nfs = open_node({{"cache.direct", "on"}});
    EXPECT_EQ(nfs->bl.request_alignment, 1u);
    EXPECT_FALSE(state(nfs)->align_requests);
}

/* ---- Flush ---- */

/* A write through c, so that the next flush has something to write back. */
static int write_then_flush(BdrvChild *c)
{
    // Aligned to 4096 so that the helper also works on direct nodes without a bounce buffer. A
    // failed write is returned before any flush, so callers that expect -EIO from the flush also
    // check the fdatasync count.
    void *buf = yova_memalign(4096, 4096);
    memset(buf, 'w', 4096);
    int ret = bdrv_pwrite(c, 0, 4096, buf, NO_FLAGS);
    yova_vfree(buf);
    return ret ? ret : bdrv_flush(c->bs);
}

// After a failed write-back the kernel may drop the dirty state of the pages, so a later fdatasync
// could report success for data that never reached the disk. The driver therefore keeps failing.
// The count of 1 shows that the second and third flush did not even ask the host, although it
// would have succeeded.
TEST_F(FilePosix, a_failed_buffered_flush_fails_every_later_flush)
{
    make_file(4096);
    BlockDriverState *bs = open_node();
    BdrvChild *c = link(bs);
    ScopedHostOs seam;
    yova_host_os.fdatasync = failing_fdatasync;

    EXPECT_EQ(write_then_flush(c), -EIO);
    yova_host_os.fdatasync = counting_fdatasync;
    EXPECT_EQ(write_then_flush(c), -EIO);
    EXPECT_EQ(write_then_flush(c), -EIO);
    EXPECT_EQ(fdatasync_calls, 1);
}

// The counterpart of the buffered case: direct writes leave no dirty pages whose fate is unknown,
// so a failure is not latched. One failed and one successful call make the count 2.
TEST_F(FilePosix, a_failed_direct_flush_is_tried_again)
{
    make_file(4096);
    BlockDriverState *bs = open_node({{"cache.direct", "on"}});
    BdrvChild *c = link(bs);
    ScopedHostOs seam;
    yova_host_os.fdatasync = failing_fdatasync;

    EXPECT_EQ(write_then_flush(c), -EIO);
    yova_host_os.fdatasync = counting_fdatasync;
    EXPECT_EQ(write_then_flush(c), 0);
    EXPECT_EQ(fdatasync_calls, 2);
}

/* ---- Zero writes and discards ---- */

TEST_F(FilePosix, a_zero_write_that_may_unmap_punches_a_hole)
{
    make_file(1 << 20);
    write_file(0, std::string(1 << 20, 'z'));
    BlockDriverState *bs = open_node({}, BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
    BdrvChild *c = link(bs);
    ScopedHostOs seam;
    yova_host_os.fallocate = scripted_fallocate;
    blkcnt_t before = file_stat().st_blocks;

    // The punch must free blocks and still read back as zeroes. Linux accepts FALLOC_FL_PUNCH_HOLE
    // only together with FALLOC_FL_KEEP_SIZE, so the two flags are recorded as one mode.
    EXPECT_EQ(bdrv_pwrite_zeroes(c, 0, 524288, BDRV_REQ_ALLOW_UNMAP), 0);
    EXPECT_LT(file_stat().st_blocks, before);
    EXPECT_EQ(read_file(0, 524288), std::string(524288, '\0'));
    EXPECT_THAT(fallocate_modes, ElementsAre(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE));

    fallocate_modes.clear();
    // Without permission to unmap, the range has to be zeroed while its space stays reserved,
    // which is what FALLOC_FL_ZERO_RANGE does. The list was cleared before, so it shows this
    // request alone.
    EXPECT_EQ(bdrv_pwrite_zeroes(c, 524288, 4096, NO_FLAGS), 0);
    EXPECT_THAT(fallocate_modes, ElementsAre(FALLOC_FL_ZERO_RANGE));
    EXPECT_EQ(read_file(524288, 4096), std::string(4096, '\0'));
}

TEST_F(FilePosix, a_primitive_the_host_refuses_is_not_tried_again)
{
    make_file(65536);
    BlockDriverState *bs = open_node();
    BdrvChild *c = link(bs);
    ScopedHostOs seam;
    yova_host_os.fallocate = scripted_fallocate;
    fallocate_refuse_mode = FALLOC_FL_ZERO_RANGE;
    fallocate_errno = EOPNOTSUPP;

    // The request still succeeds although the first primitive is refused: the driver falls back to
    // punching a hole and then allocating it again with mode 0. It remembers the refusal in
    // zero_write_ok, so the next request starts directly with the punch and records two modes
    // instead of three.
    EXPECT_EQ(bdrv_pwrite_zeroes(c, 0, 4096, NO_FLAGS), 0);
    EXPECT_THAT(fallocate_modes, ElementsAre(FALLOC_FL_ZERO_RANGE,
                                             FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0));
    EXPECT_FALSE(state(bs)->zero_write_ok);
    fallocate_modes.clear();
    EXPECT_EQ(bdrv_pwrite_zeroes(c, 4096, 4096, NO_FLAGS), 0);
    EXPECT_THAT(fallocate_modes, ElementsAre(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0));

    /* A refused hole punch ends discards for the node. */
    fallocate_refuse_mode = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
    // The node was opened without this flag. It is set on the live node so that the discards below
    // get as far as the driver.
    bs->open_flags |= BDRV_O_DISCARD_UNMAP;
    fallocate_modes.clear();
    EXPECT_EQ(bdrv_pdiscard(c, 0, 4096), 0); /* discards are advisory above the driver */
    EXPECT_FALSE(state(bs)->discard_ok);
    EXPECT_EQ(bdrv_pdiscard(c, 0, 4096), 0);
    // Two discards, one recorded mode: the first is refused and clears discard_ok, the second
    // never reaches the host.
    EXPECT_THAT(fallocate_modes, ElementsAre(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE));
}

TEST_F(FilePosix, a_misbehaving_hole_punch_is_reported_once_per_process)
{
    make_file(65536);
    BlockDriverState *bs = open_node();
    BdrvChild *c = link(bs);
    ScopedHostOs seam;
    yova_host_os.fallocate = [](int fd, int mode, off_t offset, off_t len) {
        // The zero range has to fail as well. If it worked, the driver would stop there and never
        // come to the hole punch whose EINVAL is to be reported. Plain allocation still goes to
        // the real call.
        if (mode & FALLOC_FL_PUNCH_HOLE || mode == FALLOC_FL_ZERO_RANGE) {
            errno = EINVAL;
            return -1;
        }
        return fallocate(fd, mode, offset, len);
    };
    CapturedOutput err(STDERR_FILENO);
    /* The write ends in -ENOTSUP, and the request path writes zeroes from a buffer. */
    EXPECT_EQ(bdrv_pwrite_zeroes(c, 0, 4096, NO_FLAGS), 0);
    EXPECT_EQ(bdrv_pwrite_zeroes(c, 4096, 4096, NO_FLAGS), 0);
    std::string text = err.take();
    EXPECT_THAT(text, testing::HasSubstr(RAW_MSG_PUNCH_HOLE_EINVAL));
    // The first and the last occurrence being at the same place means there is just one. The check
    // above is needed too, because find and rfind would also agree if the message were absent
    // altogether.
    EXPECT_EQ(text.find(RAW_MSG_PUNCH_HOLE_EINVAL), text.rfind(RAW_MSG_PUNCH_HOLE_EINVAL));
}

TEST_F(FilePosix, discards_are_counted_in_the_node_statistics)
{
    make_file(65536);
    write_file(0, std::string(65536, 's'));
    BlockDriverState *bs = open_node({}, BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
    BdrvChild *c = link(bs);

    EXPECT_EQ(bdrv_pdiscard(c, 0, 8192), 0);
    EXPECT_EQ(read_file(0, 8192), std::string(8192, '\0'));
    {
        ScopedHostOs seam;
        yova_host_os.fallocate = [](int, int, off_t, off_t) {
            errno = EIO;
            return -1;
        };
        // Unlike a refusal of the operation, a real I/O error is passed on to the caller. It
        // counts as one failed discard, and its 4096 bytes stay out of discard_bytes_ok, which
        // remains at the 8192 of the first request.
        EXPECT_EQ(bdrv_pdiscard(c, 8192, 4096), -EIO);
    }
    // The statistics are allocated for the caller, so the test frees them when it is done. The
    // seam is already restored at this point, as its scope ended above.
    BlockStatsSpecific *stats = bs->drv->bdrv_get_specific_stats(bs);
    EXPECT_EQ(stats->driver, BLOCKDEV_DRIVER_FILE);
    EXPECT_EQ(stats->u.file.discard_nb_ok, 1u);
    EXPECT_EQ(stats->u.file.discard_nb_failed, 1u);
    EXPECT_EQ(stats->u.file.discard_bytes_ok, 8192u);
    yapi_free_BlockStatsSpecific(stats);
}

/* ---- Block status ---- */

class FilePosixStatus : public FilePosix {
protected:
    /* data [0, 64K), hole [64K, 128K), data [128K, 192K), trailing hole to 256K */
    void SetUp() override
    {
        FilePosix::SetUp();
        make_file(262144);
        write_file(0, std::string(65536, '1'));
        write_file(131072, std::string(65536, '2'));
        // Opened after the data is in place, so the layout is complete before the node first looks
        // at the file. The extents are 64 KiB each, far larger than a usual filesystem block, so
        // their edges fall on block boundaries.
        bs_ = open_node();
    }

    // Calls the driver's callback directly, so the test sees its own answer and not one the block
    // layer has merged or trimmed. map and file start with values the driver would not return,
    // which proves that it sets both: the host offset equal to the guest offset, and the node
    // itself.
    int status(unsigned mode, int64_t offset, int64_t bytes, int64_t *pnum)
    {
        int64_t map = -1;
        BlockDriverState *file = nullptr;
        int ret;
        test_co_run([&] {
            ret = bs_->drv->bdrv_co_block_status(bs_, mode, offset, bytes, pnum, &map, &file);
        });
        EXPECT_EQ(map, offset);
        EXPECT_EQ(file, bs_);
        return ret;
    }

    BlockDriverState *bs_ = nullptr;
};

// Each answer ends at the nearer of the extent's end and the request's end. At 65536 the hole
// stops at 131072, so 65536 of 196608 bytes are reported. At 4096 the data goes on, but only the
// 4096 bytes asked for count. At 200704, inside the trailing hole, 262144 - 200704 = 61440 remain
// to the end of the file.
TEST_F(FilePosixStatus, holes_and_data_follow_seek_data_and_seek_hole)
{
    const int data = BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    const int zero = BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;
    const struct {
        int64_t offset, bytes;
        int ret;
        int64_t pnum;
    } cases[] = {
        {0, 262144, data, 65536},     {4096, 4096, data, 4096},
        {65536, 196608, zero, 65536}, {131072, 131072, data, 65536},
        {196608, 65536, zero, 65536}, {200704, 61440, zero, 61440},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        int64_t pnum = -1;
        EXPECT_EQ(status(BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID, c.offset, c.bytes, &pnum),
                  c.ret);
        EXPECT_EQ(pnum, c.pnum);
    }
}

TEST_F(FilePosixStatus, without_the_zero_bit_everything_is_data_and_nothing_is_asked)
{
    ScopedHostOs seam;
    yova_host_os.lseek = counting_lseek;
    int64_t pnum = -1;
    // The range starts in a hole, yet it is reported as data in one piece of 196608 bytes. A
    // caller that leaves out BDRV_BLOCK_ZERO does not care about holes, so the driver can skip the
    // seeks, as the lseek count of 0 confirms.
    EXPECT_EQ(status(BDRV_BLOCK_OFFSET_VALID, 65536, 196608, &pnum),
              BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, 196608);
    EXPECT_EQ(lseek_calls, 0);
}

TEST_F(FilePosixStatus, a_hole_boundary_off_the_alignment_is_rounded_up)
{
    ScopedHostOs seam;
    yova_host_os.lseek = [](int fd, off_t offset, int whence) -> off_t {
        return whence == SEEK_HOLE ? 1000 : lseek(fd, offset, whence);
    };
    // A buffered node has an alignment of 1, which would leave nothing to round, so the limit is
    // raised by hand. The faked hole at 1000 lies between 512 and 1024, and the data must be
    // reported up to 1024, the next multiple of 512.
    bs_->bl.request_alignment = 512;
    int64_t pnum = -1;
    EXPECT_EQ(status(BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID, 0, 65536, &pnum),
              BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, 1024);
}

/* ---- Truncate ---- */

TEST_F(FilePosix, truncate_with_preallocation_modes)
{
    const struct {
        int64_t from, to;
        PreallocMode prealloc;
        int ret;
        std::string message;
    } cases[] = {
        {4096, 8192, PREALLOC_MODE_METADATA, -ENOTSUP,
         string_printf(RAW_MSG_UNSUPPORTED_PREALLOC, "metadata")},
        {8192, 4096, PREALLOC_MODE_FALLOC, -ENOTSUP, RAW_MSG_PREALLOC_SHRINK},
        {8192, 4096, PREALLOC_MODE_OFF, 0, TEST_NO_ERROR},
        {4096, 1 << 20, PREALLOC_MODE_FALLOC, 0, TEST_NO_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        make_file(c.from);
        BlockDriverState *bs = open_node();
        BdrvChild *c_ = link(bs);
        ErrorCatch err;
        EXPECT_EQ(bdrv_truncate(c_, c.to, false, c.prealloc, NO_FLAGS, &err.err), c.ret);
        EXPECT_EQ(err.text(), c.message);
        // A refused resize must leave the old length, so the expected size depends on the result.
        // The shrink with preallocation shows this: the request was for 4096, but the file stays
        // at 8192.
        EXPECT_EQ(file_stat().st_size, c.ret ? c.from : c.to);
    }
}

TEST_F(FilePosix, full_preallocation_writes_zeroes_and_syncs_once)
{
    make_file(0);
    BlockDriverState *bs = open_node();
    BdrvChild *c = link(bs);
    ScopedHostOs seam;
    yova_host_os.fsync = counting_fsync;

    EXPECT_EQ(bdrv_truncate(c, 1 << 20, false, PREALLOC_MODE_FULL, NO_FLAGS, &error_abort), 0);
    struct stat st = file_stat();
    EXPECT_EQ(st.st_size, 1 << 20);
    // The length alone would also be right for a sparse file. The block count, in units of 512
    // bytes, shows that the full 1 MiB is really allocated. A single fsync has to cover all the
    // zero writes.
    EXPECT_GE((int64_t)st.st_blocks * 512, 1 << 20);
    EXPECT_EQ(fsync_calls, 1);
}

TEST_F(FilePosix, a_failing_falloc_puts_the_old_length_back)
{
    make_file(4096);
    BlockDriverState *bs = open_node();
    BdrvChild *c = link(bs);
    ScopedHostOs seam;
    yova_host_os.posix_fallocate = [](int fd, off_t, off_t len) {
        // posix_fallocate returns its error number directly and does not set errno, and the fake
        // does the same. It grows the file before failing, so the old length of 4096 at the end
        // can only come from the driver cutting the file back.
        EXPECT_EQ(ftruncate(fd, 4096 + len), 0); /* a half-done preallocation */
        return ENOSPC;
    };
    ErrorCatch err;
    EXPECT_EQ(bdrv_truncate(c, 1 << 20, false, PREALLOC_MODE_FALLOC, NO_FLAGS, &err.err),
              -ENOSPC);
    EXPECT_EQ(err.text(), std::string(RAW_MSG_COULD_NOT_PREALLOCATE) + ": " + strerror(ENOSPC));
    EXPECT_EQ(file_stat().st_size, 4096);
}

// The size of the first write follows the new length: 1 MiB has room for 4096 bytes, but in a file
// of 2048 bytes such a write would run past the end, so 512 are written. Exactly one write at
// offset 0 is expected, and it must leave blocks allocated.
TEST_F(FilePosix, growing_an_empty_file_writes_its_first_block)
{
    const struct {
        int64_t size;
        int64_t first_block;
    } cases[] = {{2048, 512}, {1 << 20, 4096}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        make_file(0);
        BlockDriverState *bs = open_node();
        BdrvChild *edge = link(bs);
        ScopedHostOs seam;
        static std::vector<std::pair<size_t, off_t>> writes;
        writes.clear();
        yova_host_os.pwrite = [](int fd, const void *buf, size_t count, off_t offset) {
            writes.push_back({count, offset});
            return pwrite(fd, buf, count, offset);
        };
        EXPECT_EQ(bdrv_truncate(edge, c.size, false, PREALLOC_MODE_OFF, NO_FLAGS, &error_abort),
                  0);
        EXPECT_THAT(writes, ElementsAre(std::make_pair((size_t)c.first_block, (off_t)0)));
        EXPECT_GT(file_stat().st_blocks, 0);
    }
}

/* ---- Devices: truncation through the LVM programs ---- */

class FilePosixDevice : public FilePosix {
protected:
    // The order matters: the "file" driver refuses anything but a regular file, so the node is
    // opened before fstat starts to claim a block device. Only the type bits are exchanged; the
    // rest of the answer is that of the real file.
    void SetUp() override
    {
        FilePosix::SetUp();
        make_file(1 << 20);
        bs_ = open_node();
        edge_ = link(bs_);
        /* The node's descriptor reads as a block device from here on. */
        yova_host_os.fstat = [](int fd, struct stat *st) {
            int ret = fstat(fd, st);
            st->st_mode = (st->st_mode & ~S_IFMT) | S_IFBLK;
            return ret;
        };
        bin_ = dir_.path("bin");
        ASSERT_EQ(mkdir(bin_.c_str(), 0700), 0);
        // The list holds a pointer into bin_, so bin_ must not change after this. The second
        // element stays null and ends the list.
        trusted_[0] = bin_.c_str();
        yova_host_os.trusted_dirs = trusted_;
    }

    /* A fake program in the trusted directory that logs its arguments and exits with status. */
    void fake(const char *name, int status, const char *err = "")
    {
        // The log is appended to, so it shows the runs in order, and the shell strips the
        // directory from $0 so that only the program's name appears. The text for stderr is put
        // inside single quotes and used as a printf format, so it must not contain quotes, percent
        // signs or backslashes.
        std::string script =
            string_printf("#!/bin/sh\necho \"${0##*/} $*\" >> %s\nprintf '%s' >&2\nexit %d\n",
                          dir_.path("log").c_str(), err, status);
        std::string p = bin_ + "/" + name;
        ASSERT_TRUE(g_file_set_contents(p.c_str(), script.c_str(), -1, nullptr));
        ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    }

    // No program run means no log file, and that reads as an empty string, so a test can compare
    // with "" to show that nothing was started. The result is copied into a std::string before the
    // buffer is freed.
    std::string log()
    {
        g_autofree char *text = nullptr;
        return g_file_get_contents(dir_.path("log").c_str(), &text, nullptr, nullptr) ? text
                                                                                      : "";
    }

    int truncate(int64_t size, bool exact, ErrorCatch &err)
    {
        return bdrv_truncate(edge_, size, exact, PREALLOC_MODE_OFF, NO_FLAGS, &err.err);
    }

    ScopedHostOs seam_;
    BlockDriverState *bs_ = nullptr;
    BdrvChild *edge_ = nullptr;
    std::string bin_;
    const char *trusted_[2] = {nullptr, nullptr};
};

// An lvdisplay that exits with 0 identifies the device as a logical volume. The size is passed in
// bytes with a B suffix, and -f is given, once for growing the 1 MiB device and once for shrinking
// it. The volume is checked again before each resize, which makes four log lines.
TEST_F(FilePosixDevice, a_logical_volume_is_resized_by_lvresize_either_way)
{
    fake("lvdisplay", 0);
    fake("lvresize", 0);
    const int64_t sizes[] = {1073741824, 4096};
    for (int64_t size : sizes) {
        ErrorCatch err;
        EXPECT_EQ(truncate(size, true, err), 0) << err.text();
    }
    EXPECT_EQ(log(), string_printf("lvdisplay %s\nlvresize -f -L 1073741824B %s\n"
                                   "lvdisplay %s\nlvresize -f -L 4096B %s\n",
                                   path_.c_str(), path_.c_str(), path_.c_str(), path_.c_str()));
}

TEST_F(FilePosixDevice, lvresize_failures_are_reported)
{
    fake("lvdisplay", 0);
    fake("lvresize", 5, "no space in group");
    ErrorCatch err;
    EXPECT_EQ(truncate(1 << 21, false, err), -EINVAL);
    Error *status = nullptr;
    // A wait status carries the exit code in its second byte, so 5 << 8 is a normal exit with code
    // 5. Running it through the same checker gives the expected text without spelling it out here;
    // the program's stderr follows after a colon.
    yova_host_wait_status_check(5 << 8, &status);
    EXPECT_EQ(err.text(), take_error(status) + ": no space in group");

    // With lvresize gone while lvdisplay still says yes, starting the program fails instead of the
    // program itself. The result is the same -EINVAL, but the message has to tell the two apart.
    ASSERT_EQ(unlink((bin_ + "/lvresize").c_str()), 0);
    err.clear();
    EXPECT_EQ(truncate(1 << 21, false, err), -EINVAL);
    EXPECT_THAT(err.text(), testing::StartsWith("lvresize execution error: "));
}

// The device has 1 MiB. Growing is refused either way, with a different error for an exact
// request. Shrinking to 4096 fails when the size must be exact, but succeeds without one, because
// a device larger than asked for is good enough. Nothing is changed in any case, so the length
// stays 1 MiB.
TEST_F(FilePosixDevice, a_device_that_is_no_logical_volume_cannot_grow)
{
    fake("lvdisplay", 1);
    const struct {
        int64_t size;
        bool exact;
        int ret;
        std::string message;
    } cases[] = {
        {1 << 21, false, -EINVAL, RAW_MSG_CANNOT_GROW_DEVICE},
        {1 << 21, true, -ENOTSUP, RAW_MSG_CANNOT_RESIZE_DEVICE},
        {4096, true, -ENOTSUP, RAW_MSG_CANNOT_RESIZE_DEVICE},
        {4096, false, 0, TEST_NO_ERROR},
    };
    for (const auto &c : cases) {
        ErrorCatch err;
        EXPECT_EQ(truncate(c.size, c.exact, err), c.ret);
        EXPECT_EQ(err.text(), c.message);
    }
    EXPECT_EQ(file_stat().st_size, 1 << 20);
}

TEST_F(FilePosixDevice,
       lvm_programs_come_from_trusted_directories_and_names_never_read_as_options)
{
    /* A planted lvdisplay first on PATH that would say yes is never run. */
    std::string planted = dir_.path("planted");
    ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
    std::string p = planted + "/lvdisplay";
    ASSERT_TRUE(g_file_set_contents(
        p.c_str(), string_printf("#!/bin/sh\ntouch %s\n", dir_.path("ran").c_str()).c_str(), -1,
        nullptr));
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    std::string path = planted + ":" + (getenv("PATH") ? getenv("PATH") : "");
    // The trusted directory is still empty here, so a driver that searched PATH would find the
    // planted program first and take the device for a logical volume. The refusal, together with
    // the missing marker file, shows that it did not look there.
    g_setenv("PATH", path.c_str(), true);
    ErrorCatch err;
    EXPECT_EQ(truncate(1 << 21, false, err), -EINVAL);
    EXPECT_EQ(err.text(), RAW_MSG_CANNOT_GROW_DEVICE);
    EXPECT_NE(access(dir_.path("ran").c_str(), F_OK), 0);

    fake("lvdisplay", 0);
    fake("lvresize", 0);
    // A name that starts with a dash would be taken for options by the LVM programs. Both fakes
    // would answer yes, so the empty log proves that the name is refused before anything is
    // started. The real name is put back afterwards because the node is still in use.
    strcpy(bs_->filename, "-rf");
    err.clear();
    EXPECT_EQ(truncate(1 << 21, false, err), -EINVAL);
    EXPECT_EQ(err.text(), string_printf(RAW_MSG_BAD_DEVICE_NAME, "-rf"));
    EXPECT_EQ(log(), "");
    strcpy(bs_->filename, path_.c_str());
}

/* ---- Creation and deletion ---- */

TEST_F(FilePosix, create_sizes_the_file_and_refuses_a_huge_extent_hint)
{
    YovaOpts *opts = yova_opts_create(bdrv_file.create_opts, nullptr, false, &error_abort);
    yova_opt_set(opts, "size", "1000", &error_abort);
    EXPECT_EQ(bdrv_create(&bdrv_file, ("file:" + path_).c_str(), opts, &error_abort), 0);
    yova_opts_del(opts);
    // The size is rounded up to whole 512-byte sectors: 1000 bytes become 2 sectors, or 1024. This
    // creation uses the prefixed name and the later ones the plain path.
    EXPECT_EQ(file_stat().st_size, 1024);

    opts = yova_opts_create(bdrv_file.create_opts, nullptr, false, &error_abort);
    yova_opt_set(opts, "size", "4096", &error_abort);
    yova_opt_set(opts, "extent_size_hint", "8G", &error_abort);
    ErrorCatch err;
    EXPECT_EQ(bdrv_create(&bdrv_file, path_.c_str(), opts, &err.err), -EINVAL);
    EXPECT_EQ(err.text(), RAW_MSG_HINT_TOO_LARGE);
    yova_opts_del(opts);

    opts = yova_opts_create(bdrv_file.create_opts, nullptr, false, &error_abort);
    yova_opt_set(opts, "preallocation", "sometimes", &error_abort);
    err.clear();
    EXPECT_EQ(bdrv_create(&bdrv_file, path_.c_str(), opts, &err.err), -EINVAL);
    EXPECT_EQ(err.text(), string_printf(RAW_MSG_INVALID_VALUE, "sometimes"));
    yova_opts_del(opts);
}

TEST_F(FilePosix, a_failing_extent_hint_warns_only_when_one_was_given)
{
    ScopedHostOs seam;
    yova_host_os.ioctl = [](int, unsigned long request, void *) {
        // The two errors differ on purpose: the one named in the warning shows which of the
        // requests failed first.
        errno = request == FS_IOC_FSSETXATTR ? EPERM : ENOTTY;
        return -1;
    };
    // The extent size hint is only a hint, so creation succeeds in all three cases. A failure to
    // set it is worth a warning if the user asked for one, as with 64k; with no hint given, or
    // with 0, it is passed over in silence.
    const struct {
        const char *hint;
        bool warns;
    } cases[] = {{nullptr, false}, {"0", false}, {"64k", true}};
    for (const auto &c : cases) {
        YovaOpts *opts = yova_opts_create(bdrv_file.create_opts, nullptr, false, &error_abort);
        yova_opt_set(opts, "size", "4096", &error_abort);
        if (c.hint) {
            yova_opt_set(opts, "extent_size_hint", c.hint, &error_abort);
        }
        CapturedOutput err(STDERR_FILENO);
        EXPECT_EQ(bdrv_create(&bdrv_file, path_.c_str(), opts, &error_abort), 0);
        yova_opts_del(opts);
        /* FS_IOC_FSGETXATTR fails first (ENOTTY): the warning carries its error. */
        EXPECT_EQ(err.take().find(string_printf(RAW_MSG_SET_HINT_FAILED, strerror(ENOTTY))) !=
                      std::string::npos,
                  c.warns)
            << (c.hint ? c.hint : "none");
    }
}

TEST_F(FilePosix, create_refuses_a_file_another_user_locks)
{
    make_file(0);
    OfdLockPeer peer(path_);
    REQUIRE_PYTHON_MODULE("fcntl", "python3");
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(peer.lock(SHARED_LOCK_BYTE_BASE + 1, false)); /* write not shared */

    YovaOpts *opts = yova_opts_create(bdrv_file.create_opts, nullptr, false, &error_abort);
    yova_opt_set(opts, "size", "4096", &error_abort);
    ErrorCatch err;
    EXPECT_LT(bdrv_create(&bdrv_file, path_.c_str(), opts, &err.err), 0);
    yova_opts_del(opts);
    EXPECT_EQ(err.text(), string_printf(RAW_MSG_GET_LOCK, "write"));
    EXPECT_EQ(err.hint(), string_printf(RAW_HINT_OTHER_PROCESS, path_.c_str()));
    // The length is still 0, so the refusal came before the file was resized to the 4096 bytes
    // asked for. Another user's image must not be touched until the locks are held.
    EXPECT_EQ(file_stat().st_size, 0);
}

TEST_F(FilePosix, deleting_needs_a_regular_file)
{
    make_file(4096);
    BlockDriverState *bs = open_node();
    // The driver deletes by the name stored in the node, so the test replaces that name. The
    // directory does exist; the -ENOENT therefore comes from the driver's check for a regular file
    // and not from a missing path.
    strcpy(bs->filename, dir_.path("sub").c_str());
    ASSERT_EQ(mkdir(bs->filename, 0700), 0);
    ErrorCatch err;
    test_co_run([&] {
        GraphRdlockGuard guard;
        EXPECT_EQ(bdrv_co_delete_file(bs, &err.err), -ENOENT);
    });
    EXPECT_EQ(err.text(), string_printf(RAW_MSG_NOT_REGULAR_DELETE, bs->filename) + ": " +
                              strerror(ENOENT));
    strcpy(bs->filename, path_.c_str());
    test_co_run([&] {
        GraphRdlockGuard guard;
        EXPECT_EQ(bdrv_co_delete_file(bs, &error_abort), 0);
    });
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

/* ---- Image locking ---- */

/* What "locking" gives on a host with and without open-file-description locks (seam). */
TEST_F(FilePosix, locking_choice_follows_whether_the_host_has_ofd_locks)
{
    // "on" insists on locking even without open-file-description locks and warns about what that
    // costs, while "auto" quietly goes without. When the host has them, both lock and neither
    // warns.
    struct Case {
        const char *locking;
        bool ofd;
        bool enabled;
        bool warned;
    } cases[] = {
        {"on", false, true, true},     {"on", true, true, false},
        {"auto", false, false, false}, {"auto", true, true, false},
        {"off", false, false, false},
    };
    make_file(65536);
    const std::string warning =
        std::string("warning: ") + RAW_MSG_OFD_UNAVAILABLE + "\n" + RAW_MSG_OFD_LOSS;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.locking) + (c.ofd ? " with" : " without") + " OFD locks");
        ScopedHostOs seam;
        // The unary plus turns each lambda into a plain function pointer. Without it the two
        // branches would have unrelated closure types and the conditional would have no common
        // type.
        yova_host_os.has_ofd_lock = c.ofd ? +[] { return true; } : +[] { return false; };
        CapturedOutput err(STDERR_FILENO);
        BlockDriverState *bs = open_node({{"locking", c.locking}});
        std::string text = err.take();
        EXPECT_EQ(state(bs)->lock_enabled, c.enabled);
        /* The warning line, then the note on lost locks, once (ASan may add its own lines). */
        EXPECT_EQ(text.find(warning) != std::string::npos, c.warned) << text;
        EXPECT_EQ(text.find(RAW_MSG_OFD_UNAVAILABLE), text.rfind(RAW_MSG_OFD_UNAVAILABLE));
        EXPECT_EQ(text.find(RAW_MSG_OFD_LOSS) != std::string::npos, c.warned) << text;
        // The node is closed inside the loop, while this round's seam is still in place, so its
        // entry is removed to keep TearDown from dropping the reference again.
        nodes_.pop_back();
        bdrv_unref(bs);
    }
}

TEST_F(FilePosix, lock_bytes_follow_the_permissions_held_and_not_shared)
{
    make_file(4096);
    OfdLockPeer peer(path_);
    REQUIRE_PYTHON_MODULE("fcntl", "python3");
    ASSERT_TRUE(peer.ready());
    BlockDriverState *bs = open_node();
    ASSERT_NE(attach(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                     BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED, &error_abort),
              nullptr);

    // Byte i of the first group belongs to permission bit i being held, byte i of the second to
    // bit i not being shared. The bits run in the order consistent read, write, write unchanged,
    // resize. The edge holds bits 0 and 1 and shares bits 0 and 2, which leaves 1 and 3 locked in
    // the second group.
    std::vector<std::string> seen;
    for (int i = 0; i < 4; i++) {
        seen.push_back(peer.test(PERM_LOCK_BYTE_BASE + i));
    }
    for (int i = 0; i < 4; i++) {
        seen.push_back(peer.test(SHARED_LOCK_BYTE_BASE + i));
    }
    /* Held: consistent read, write. Not shared: write, resize. */
    EXPECT_THAT(seen, ElementsAre("r", "r", "free", "free", "free", "r", "free", "r"));
}

TEST_F(FilePosix, a_second_writer_is_refused_and_the_first_keeps_its_bytes)
{
    make_file(4096);
    // Two nodes in one process can stand in each other's way here because these locks belong to
    // the open file description and not to the process. The first node shares only consistent
    // read, so its byte for "write not shared" is locked and the second one's wish to write runs
    // into it.
    BlockDriverState *first = open_node();
    ASSERT_NE(attach(first, BLK_PERM_WRITE, BLK_PERM_READ_CONSISTENT, &error_abort), nullptr);
    uint64_t held_perm = state(first)->held_perm_locks;
    uint64_t held_shared = state(first)->held_shared_locks;

    BlockDriverState *second = open_node();
    ErrorCatch err;
    EXPECT_EQ(attach(second, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &err.err), nullptr);
    EXPECT_EQ(err.text(), string_printf(RAW_MSG_GET_LOCK, "write"));
    EXPECT_EQ(err.hint(), string_printf(RAW_HINT_OTHER_PROCESS, path_.c_str()));
    EXPECT_EQ(state(second)->held_perm_locks, 0u);
    EXPECT_EQ(state(second)->held_shared_locks, 0u);
    EXPECT_EQ(state(first)->held_perm_locks, held_perm);
    EXPECT_EQ(state(first)->held_shared_locks, held_shared);

    /* A refused change of a node that holds bytes leaves them as they were. */
    BlockDriverState *reader = open_node();
    ASSERT_NE(attach(reader, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort),
              nullptr);
    err.clear();
    // The last edge is the reader's, since the refused attach of the second node added none. The
    // change asks for write on top of consistent read; after the refusal the masks must read as
    // before, with no byte of the half-made change left behind.
    EXPECT_EQ(bdrv_child_try_set_perm(edges_.back(), BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                      BLK_PERM_MASK_ALL, &err.err),
              -EAGAIN);
    EXPECT_EQ(err.text(), string_printf(RAW_MSG_GET_LOCK, "write"));
    EXPECT_EQ(state(reader)->held_perm_locks, BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(state(reader)->held_shared_locks, 0u);

    /* Without locking nothing is taken, and nothing refuses. */
    BlockDriverState *unlocked = open_node({{"locking", "off"}});
    ASSERT_NE(attach(unlocked, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &error_abort), nullptr);
    EXPECT_EQ(state(unlocked)->held_perm_locks, 0u);
}

TEST_F(FilePosix, another_process_refusing_write_blocks_a_writer)
{
    make_file(4096);
    OfdLockPeer peer(path_);
    REQUIRE_PYTHON_MODULE("fcntl", "python3");
    ASSERT_TRUE(peer.ready());
    // The byte for bit 1, write, in the "not shared" group. A node that wants to write must find
    // it free; a reader looks at the byte for bit 0, so the same node can still be attached for
    // reading after the refusal.
    ASSERT_TRUE(peer.lock(SHARED_LOCK_BYTE_BASE + 1, false));
    BlockDriverState *bs = open_node();
    ErrorCatch err;
    EXPECT_EQ(attach(bs, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &err.err), nullptr);
    EXPECT_EQ(err.text(), string_printf(RAW_MSG_GET_LOCK, "write"));
    /* Reading is still allowed. */
    EXPECT_NE(attach(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort), nullptr);
}

/* ---- Reopen ---- */

TEST_F(FilePosix, read_only_to_read_write_takes_a_new_descriptor)
{
    make_file(4096);
    BlockDriverState *bs = open_node({}, 0);
    int old_fd = state(bs)->fd;
    EXPECT_EQ(fdinfo_flags(old_fd) & O_ACCMODE, O_RDONLY);

    ASSERT_EQ(bdrv_reopen_set_read_only(bs, false, &error_abort), 0);
    int fd = state(bs)->fd;
    // The new descriptor is opened while the old one is still open, so the numbers differ; the old
    // one is closed afterwards, which fdinfo_flags reports as -1. pending_fd and reopen_state must
    // be cleared too, or the node would look as if a reopen were still under way.
    EXPECT_NE(fd, old_fd);
    EXPECT_EQ(fdinfo_flags(old_fd), -1);
    EXPECT_EQ(fdinfo_flags(fd) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(state(bs)->open_flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(state(bs)->pending_fd, 0);
    EXPECT_EQ(state(bs)->reopen_state, nullptr);

    /* Equal flags keep the descriptor, unless the reopen is forced. */
    ASSERT_EQ(bdrv_reopen(bs, test_options({}), true, &error_abort), 0);
    EXPECT_EQ(state(bs)->fd, fd);
    ASSERT_EQ(bdrv_reopen(bs, test_options({{"__fz_force-reopen", "on"}}), true, &error_abort),
              0);
    EXPECT_NE(state(bs)->fd, fd);
    EXPECT_EQ(fdinfo_flags(fd), -1);
    EXPECT_EQ(fdinfo_flags(state(bs)->fd) & O_ACCMODE, O_RDWR);
}

TEST_F(FilePosix, the_flush_latch_holds_after_a_reopen_that_keeps_the_descriptor)
{
    make_file(4096);
    BlockDriverState *bs = open_node();
    int fd = state(bs)->fd;
    // Only an option changes and the open flags stay equal, so the node keeps its descriptor.
    ASSERT_EQ(bdrv_reopen(bs, test_options({{"drop-cache", "off"}}), true, &error_abort), 0);
    ASSERT_EQ(state(bs)->fd, fd);
    EXPECT_FALSE(state(bs)->drop_cache);
    /* open_flags still describes the buffered descriptor. */
    EXPECT_EQ(state(bs)->open_flags & (O_ACCMODE | O_DIRECT),
              fdinfo_flags(fd) & (O_ACCMODE | O_DIRECT));

    BdrvChild *c = link(bs);
    ScopedHostOs seam;
    yova_host_os.fdatasync = failing_fdatasync;
    // The single fdatasync call shows that the node still counts as buffered after the reopen: a
    // direct node would have asked the host again on the second flush, as
    // a_failed_direct_flush_is_tried_again shows.
    EXPECT_EQ(write_then_flush(c), -EIO);
    EXPECT_EQ(write_then_flush(c), -EIO);
    EXPECT_EQ(fdatasync_calls, 1);
}

/* ---- Cache invalidation ---- */

TEST_F(FilePosix, cache_dropping_is_checked_when_asked)
{
    make_file(1 << 20);
    write_file(0, std::string(1 << 20, 'c'));
    BlockDriverState *bs = open_node({{"x-check-cache-dropped", "on"}});
    // Dropping the page cache removes clean pages only. It works here because write_file has
    // synced the data, so no page should be left when the driver checks.
    EXPECT_EQ(bdrv_invalidate_cache(bs, &error_abort), 0);

    ScopedHostOs seam;
    yova_host_os.mincore = [](void *addr, size_t length, unsigned char *vec) {
        int ret = mincore(addr, length, vec);
        // The low bit of a vector byte says that the page is in memory. Setting it for the first
        // page, after the real call has filled the vector, looks like a page that something else
        // keeps in the cache.
        vec[0] = 1;
        return ret;
    };
    ErrorCatch err;
    EXPECT_LT(bdrv_invalidate_cache(bs, &err.err), 0);
    EXPECT_EQ(err.text(), RAW_MSG_CACHE_IN_USE);
}

/* ---- Copy offload ---- */

TEST_F(FilePosix, copy_offload_between_two_file_nodes)
{
    make_file(65536);
    write_file(4096, std::string(8192, 'k'));
    std::string dst_path = dir_.path("dst.img");
    make_file(65536, dst_path);
    BlockDriverState *src = open_node();
    BlockDriverState *dst = open_node({}, BDRV_O_RDWR, &error_abort, dst_path);
    BdrvChild *src_c = link(src);
    BdrvChild *dst_c = link(dst);

    test_co_run([&] {
        GraphRdlockGuard guard;
        EXPECT_EQ(bdrv_co_copy_range(src_c, 4096, dst_c, 0, 8192, NO_FLAGS, NO_FLAGS), 0);
    });
    // An outside program compares the result: 8192 bytes, skipping 4096 in the source and none in
    // the destination. The destination was one hole before, so it can only match if the 'k' bytes
    // were really copied.
    PeerResult r = run_peer({"cmp", "-n", "8192", "-i", "4096:0", path_, dst_path});
    EXPECT_TRUE(r.ok()) << r;
}

TEST_F(FilePosix, copy_offload_needs_a_file_node_as_source)
{
    make_file(65536);
    BlockDriverState *dst = open_node();
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "other");
    BlockDriverState *src = test_node_new_sized(t.get(), "src", 65536);
    BdrvChild *src_c = link(src);
    BdrvChild *dst_c = link(dst);
    test_co_run([&] {
        // The driver's callback is called directly, so that its own check of the source is reached
        // whatever the block layer would have decided beforehand.
        EXPECT_EQ(
            bdrv_file.bdrv_co_copy_range_to(dst, src_c, 0, dst_c, 0, 4096, NO_FLAGS, NO_FLAGS),
            -ENOTSUP);
    });
    /* The node goes before its driver record. */
    test_child_unlink(src_c);
    // The driver record is a local and is destroyed before TearDown runs, so this edge and node
    // have to be released here. The edge is also taken out of edges_, or TearDown would unlink it
    // a second time; the node was never added to nodes_.
    edges_.erase(std::find(edges_.begin(), edges_.end(), src_c));
    bdrv_unref(src);
}

TEST_F(FilePosix, copy_offload_from_a_null_co_source_is_not_supported)
{
    make_file(65536);
    write_file(0, std::string(4096, 'n'));
    BlockDriverState *dst = open_node();
    BlockDriverState *src =
        bdrv_open(nullptr, nullptr, test_options({{"driver", "null-co"}, {"size", "65536"}}), 0,
                  &error_abort);
    nodes_.push_back(src);
    BdrvChild *src_c = link(src);
    BdrvChild *dst_c = link(dst);
    test_co_run([&] {
        GraphRdlockGuard guard;
        /* Through the block layer, and straight to the driver's own check of its source. */
        EXPECT_EQ(bdrv_co_copy_range(src_c, 0, dst_c, 0, 4096, NO_FLAGS, NO_FLAGS), -ENOTSUP);
        EXPECT_EQ(
            bdrv_file.bdrv_co_copy_range_to(dst, src_c, 0, dst_c, 0, 4096, NO_FLAGS, NO_FLAGS),
            -ENOTSUP);
    });
    // A refused copy must leave the destination as it was. The null-co source stands for no stored
    // data, so anything written by mistake would replace the 'n' bytes.
    EXPECT_EQ(read_file(0, 4096), std::string(4096, 'n'));
}

/* ---- A zero write past the end holds back everything behind its offset ---- */

struct HeldFallocate {
    // Guards the fields below, which are shared between the pool's worker threads and the test's
    // own thread. The test sets hold and reads entered; the faked host functions do the reverse
    // and add to reads.
    std::mutex lock;
    std::condition_variable cond;
    bool hold = false;
    bool entered = false;
    std::vector<off_t> reads; /* offsets of the reads and writes that reached the host */
};
HeldFallocate held;

// Runs one request as a coroutine beside others, so that several can be in flight at once. Results
// are 0 or a negative errno, so the initial 1 is a clear sign that the request has not finished.
// The coroutine keeps a pointer to this object, which must therefore stay alive until ret has
// changed.
struct CoRequest {
    std::function<int()> fn;
    int ret = 1; /* 1 while it runs */

    void start()
    {
        Coroutine *co = yova_coroutine_create(
            [](void *opaque) {
                CoRequest *req = static_cast<CoRequest *>(opaque);
                req->ret = req->fn();
            },
            this);
        // Entering runs the coroutine up to its first wait and then returns here. From then on it
        // advances only when the test polls the AIO context.
        yova_aio_coroutine_enter(yova_get_aio_context(), co);
    }
};

// The file is 65536 bytes long and the zero write covers 61440 to 69632, so it moves the end of
// the file. With it held inside fallocate, a read at 0 must complete, while a write at 73728 must
// wait although the two ranges do not overlap.
TEST_F(FilePosix, a_zero_write_past_the_end_serialises_everything_behind_its_offset)
{
    make_file(65536);
    BlockDriverState *bs = open_node();
    BdrvChild *c = link(bs);
    ScopedHostOs seam;
    held.hold = true;
    held.entered = false;
    held.reads.clear();
    yova_host_os.fallocate = [](int fd, int mode, off_t offset, off_t len) {
        std::unique_lock<std::mutex> guard(held.lock);
        held.entered = true;
        /* The main loop waits in aio_poll for this. */
        aio_notify(yova_get_aio_context());
        // Waiting gives up the mutex, so the test's thread can look at entered and later clear
        // hold. The predicate covers a wake-up without cause and a hold that was cleared before
        // the wait began.
        held.cond.wait(guard, [] { return !held.hold; });
        return fallocate(fd, mode, offset, len);
    };
    yova_host_os.pread = [](int fd, void *buf, size_t count, off_t offset) {
        {
            // The inner block ends the lock before the real transfer, so a slow read does not keep
            // the test's thread from looking at the shared fields.
            std::lock_guard<std::mutex> guard(held.lock);
            held.reads.push_back(offset);
        }
        return pread(fd, buf, count, offset);
    };
    yova_host_os.pwrite = [](int fd, const void *buf, size_t count, off_t offset) {
        {
            std::lock_guard<std::mutex> guard(held.lock);
            held.reads.push_back(offset);
        }
        return pwrite(fd, buf, count, offset);
    };

    std::string before(4096, '\0'), behind(4096, '\0');
    CoRequest zero{[&] {
        GraphRdlockGuard guard;
        return bdrv_co_pwrite_zeroes(c, 61440, 8192, NO_FLAGS);
    }};
    CoRequest early{[&] {
        GraphRdlockGuard guard;
        return bdrv_co_pread(c, 0, 4096, before.data(), NO_FLAGS);
    }};
    CoRequest late{[&] {
        GraphRdlockGuard guard;
        return bdrv_co_pwrite(c, 73728, 4096, behind.data(), NO_FLAGS);
    }};

    /* The pool starts its worker from the main loop: poll until the zero write is in fallocate. */
    zero.start();
    auto entered = [] {
        std::lock_guard<std::mutex> guard(held.lock);
        return held.entered;
    };
    // A blocking poll is used because the worker's aio_notify wakes it. entered is read under the
    // lock on each pass, since the worker sets it.
    while (!entered()) {
        aio_poll(yova_get_aio_context(), true);
    }
    /* A request before the zero write's offset runs. */
    early.start();
    while (early.ret == 1) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(early.ret, 0);
    /* One past the zero write's end, beyond the end of file, waits for it. */
    late.start();
    // Non-blocking polls until there is no more progress: whatever could run has run. If late is
    // still at 1 after this, it is really waiting and has not just been slow to start.
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    EXPECT_EQ(late.ret, 1);
    /* It waits among the node's requests, blocked by the zero write, not in the pool. */
    BdrvTrackedRequest *req;
    BdrvTrackedRequest *late_req = nullptr, *zero_req = nullptr;
    // The early read has finished and left the list, so the two requests remaining can be told
    // apart by offset alone.
    YLIST_FOREACH (req, &bs->tracked_requests, list) {
        (req->offset == 73728 ? late_req : zero_req) = req;
    }
    ASSERT_NE(late_req, nullptr);
    ASSERT_NE(zero_req, nullptr);
    EXPECT_EQ(late_req->blocked_by, zero_req);
    EXPECT_EQ(zero_req->offset, 61440);
    // The tracked range does not end at 69632 but reaches up to the largest possible length. That
    // is what makes any request behind offset 61440 overlap with it and wait.
    EXPECT_EQ(zero_req->offset + zero_req->bytes, BDRV_MAX_LENGTH);
    {
        std::lock_guard<std::mutex> guard(held.lock);
        // Only the early read has reached the host so far. hold is cleared under the same lock, so
        // the worker cannot miss the change between testing its predicate and going to sleep.
        EXPECT_THAT(held.reads, ElementsAre(0));
        held.hold = false;
        held.cond.notify_all();
    }
    while (zero.ret == 1 || late.ret == 1) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(zero.ret, 0);
    EXPECT_EQ(late.ret, 0);
    // The late write shows up after the zero write was released. The zero write itself adds no
    // entry, as it goes through fallocate.
    EXPECT_THAT(held.reads, ElementsAre(0, 73728));
}

/* ---- Block devices through "host_device" ---- */

class FilePosixBlockDevice : public FilePosix {
protected:
    BlockDriverState *open_device(const std::string &path, int flags, Error **errp)
    {
        TestOpts opts = {{"driver", "host_device"}, {"filename", path.c_str()}};
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, test_options(opts), flags, errp);
        if (bs) {
            nodes_.push_back(bs);
        }
        return bs;
    }

    // Reads the host's real sysfs, found by the device number and not by name, to have an
    // independent value to compare the node's limits with. The trailing newline is stripped so
    // that the text converts cleanly to a number.
    static std::string sysfs_value(const std::string &dev, const char *attr)
    {
        struct stat st;
        EXPECT_EQ(stat(dev.c_str(), &st), 0);
        g_autofree char *text = nullptr;
        std::string path = string_printf("/sys/dev/block/%u:%u/queue/%s", major(st.st_rdev),
                                         minor(st.st_rdev), attr);
        EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) << path;
        return text ? g_strstrip(text) : "";
    }
};

TEST_F(FilePosixBlockDevice, a_loop_device_gives_its_limits_and_zeroes_ranges)
{
    make_file(16 << 20);
    write_file(0, std::string(1 << 20, 'L'));
    LoopDevice loop(path_);
    REQUIRE_LOOP_DEVICE(loop);
    BlockDriverState *bs =
        open_device(loop.path(), BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP, &error_abort);
    BdrvChild *c = link(bs);

    PeerResult maxsect = run_peer({"blockdev", "--getmaxsect", loop.path()});
    ASSERT_TRUE(maxsect.ok()) << maxsect;
    // blockdev reports sectors of 512 bytes, while the node keeps this limit in bytes.
    EXPECT_EQ(bs->bl.max_hw_transfer, std::stoull(maxsect.out) * 512);
    EXPECT_EQ(bs->bl.max_hw_iov, std::stoi(sysfs_value(loop.path(), "max_segments")));
    EXPECT_EQ(bs->bl.pdiscard_alignment,
              std::stoul(sysfs_value(loop.path(), "discard_granularity")));

    std::string buf(65536, '?');
    EXPECT_EQ(bdrv_pwrite_zeroes(c, 0, 65536, NO_FLAGS), 0);
    EXPECT_EQ(bdrv_pread(c, 0, 65536, buf.data(), NO_FLAGS), 0);
    EXPECT_EQ(buf, std::string(65536, '\0'));
    // The 4096 bytes right after the zeroed 64 KiB must still hold 'L', which shows that the
    // zeroing stopped at its end. The discard further down also lies in the first MiB, so its
    // zeroes replace real data.
    EXPECT_EQ(bdrv_pread(c, 65536, 4096, buf.data(), NO_FLAGS), 0);
    EXPECT_EQ(buf.substr(0, 4096), std::string(4096, 'L'));

    EXPECT_EQ(bdrv_pdiscard(c, 131072, 65536), 0);
    EXPECT_EQ(state(bs)->discard_ok_count, 1u);
    EXPECT_EQ(bdrv_pread(c, 131072, 65536, buf.data(), NO_FLAGS), 0);
    EXPECT_EQ(buf, std::string(65536, '\0'));
}

/* A regular file that reads as block device 7:99, with a fake sysfs tree and sector size 512. */
class FilePosixFakeDevice : public FilePosixBlockDevice {
protected:
    void SetUp() override
    {
        FilePosixBlockDevice::SetUp();
        sysfs_ = dir_.path("sys");
        queue_ = sysfs_ + "/dev/block/7:99/queue";
        ASSERT_EQ(g_mkdir_with_parents(queue_.c_str(), 0700), 0);
        yova_host_os.sysfs_root = sysfs_.c_str();
        yova_host_os.fstat = [](int fd, struct stat *st) {
            int ret = fstat(fd, st);
            st->st_mode = (st->st_mode & ~S_IFMT) | S_IFBLK;
            // The device number leads the driver to the 7:99 directory created above under the
            // faked sysfs root, so the attributes it reads are the files written by attr.
            st->st_rdev = makedev(7, 99);
            return ret;
        };
        // Only the sector size and the read-only state are answered here, as 512 and writable.
        // Other requests go to the real descriptor, which is a regular file, and get whatever the
        // kernel answers for one.
        yova_host_os.ioctl = [](int fd, unsigned long request, void *arg) {
            if (request == BLKSSZGET) {
                *static_cast<int *>(arg) = 512;
                return 0;
            }
            if (request == BLKROGET) {
                *static_cast<int *>(arg) = 0;
                return 0;
            }
            return ioctl(fd, request, arg);
        };
    }

    void attr(const char *name, const char *value)
    {
        ASSERT_TRUE(g_file_set_contents((queue_ + "/" + name).c_str(), value, -1, nullptr));
    }

    ScopedHostOs seam_;
    std::string sysfs_;
    std::string queue_;
};

TEST_F(FilePosixFakeDevice, sysfs_attributes_read_as_numbers)
{
    attr("a", "128\n");
    attr("b", "128 kB");
    struct stat st = {};
    st.st_mode = S_IFBLK;
    st.st_rdev = makedev(7, 99);
    const struct {
        const char *name;
        int value;
        int err;
    } cases[] = {{"a", 128, 0}, {"b", 0, 0}, {"missing", -ENOENT, -ENOENT}};
    for (const auto &c : cases) {
        int err = 1;
        EXPECT_EQ(raw_sysfs_get_int(&st, c.name, &err), c.value) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
    }
    st.st_mode = S_IFREG;
    int err = 1;
    EXPECT_EQ(raw_sysfs_get_int(&st, "a", &err), -ENOTSUP);
    EXPECT_EQ(err, -ENOTSUP);
}

TEST_F(FilePosixFakeDevice, a_discard_granularity_off_the_request_alignment_fails)
{
    make_file(1 << 20);
    // 768 is neither a multiple nor a divisor of the 512-byte sector, so it cannot be lined up
    // with requests and the open fails. 256 divides 512, so each aligned request already covers
    // whole discard units, and 512 is used.
    attr("discard_granularity", "768\n");
    attr("max_segments", "64\n");
    ErrorCatch err;
    EXPECT_EQ(open_device(path_, BDRV_O_RDWR | BDRV_O_CACHE_DIRECT, &err.err), nullptr);
    EXPECT_EQ(err.text(), string_printf(RAW_MSG_BAD_DISCARD_ALIGNMENT, 768u, 512u));

    /* Below the alignment and dividing it, the alignment is taken. */
    attr("discard_granularity", "256\n");
    BlockDriverState *bs = open_device(path_, BDRV_O_RDWR | BDRV_O_CACHE_DIRECT, &error_abort);
    EXPECT_EQ(bs->bl.pdiscard_alignment, 512u);
    EXPECT_EQ(bs->bl.max_hw_iov, 64);
}

/* ---- Zoned devices ---- */

/* Five zones of 64 KiB: conventional, open with 8 sectors written, read-only, full, offline. */
struct FakeZones {
    struct blk_zone zones[5];
    // Counted before the failure is looked at, so failed reports are included.
    int reports = 0;
    int fail_reports = 0; /* errno of failing reports, 0: none */
};
FakeZones fake_zones;

int fake_zone_ioctl(int fd, unsigned long request, void *arg)
{
    if (request == BLKREPORTZONE) {
        fake_zones.reports++;
        if (fake_zones.fail_reports) {
            errno = fake_zones.fail_reports;
            return -1;
        }
        auto *rep = static_cast<struct blk_zone_report *>(arg);
        // Positions are in 512-byte sectors, 128 to a zone, so sector 128 means zone 1. At most
        // nr_zones entries are copied, the room the caller has, and the number really copied goes
        // back in the same field. A start at sector 640, behind the last zone, yields 0.
        unsigned int first = rep->sector / 128;
        unsigned int n = 0;
        for (unsigned int i = first; i < 5 && n < rep->nr_zones; i++, n++) {
            rep->zones[n] = fake_zones.zones[i];
        }
        rep->nr_zones = n;
        return 0;
    }
    if (request == BLKSSZGET) {
        *static_cast<int *>(arg) = 512;
        return 0;
    }
    if (request == BLKROGET) {
        *static_cast<int *>(arg) = 0;
        return 0;
    }
    return ioctl(fd, request, arg);
}

class FilePosixZoned : public FilePosixFakeDevice {
protected:
    void SetUp() override
    {
        FilePosixFakeDevice::SetUp();
        const uint8_t conds[] = {BLK_ZONE_COND_NOT_WP, BLK_ZONE_COND_IMP_OPEN,
                                 BLK_ZONE_COND_READONLY, BLK_ZONE_COND_FULL,
                                 BLK_ZONE_COND_OFFLINE};
        fake_zones = {};
        for (int i = 0; i < 5; i++) {
            struct blk_zone &z = fake_zones.zones[i];
            z.start = i * 128;
            z.len = 128;
            z.capacity = 128;
            // Zone 1 starts at sector 128 and has 8 sectors written, so its pointer is at 136, or
            // byte 69632. The other zones report their own start, even the full one, so for them
            // the driver must go by the zone's condition.
            z.wp = z.start + (i == 1 ? 8 : 0);
            z.type = i == 0 ? BLK_ZONE_TYPE_CONVENTIONAL : BLK_ZONE_TYPE_SEQWRITE_REQ;
            z.cond = conds[i];
        }
        // Takes the place of the base fixture's ioctl and answers the same two requests, with zone
        // reports in addition. Like the attributes below it has to be in place before a node is
        // opened, because opening reads the limits.
        yova_host_os.ioctl = fake_zone_ioctl;
        make_file(5 * 65536);
        attr("zoned", "host-managed\n");
        attr("chunk_sectors", "128\n");
        attr("nr_zones", "5\n");
        attr("zone_append_max_bytes", "65536\n");
        attr("physical_block_size", "4096\n");
        attr("max_open_zones", "2\n");
        attr("max_active_zones", "3\n");
    }

    BlockDriverState *open_zoned(Error **errp = &error_abort)
    {
        return open_device(path_, BDRV_O_RDWR | BDRV_O_CACHE_DIRECT, errp);
    }
};

TEST_F(FilePosixZoned, the_node_takes_the_zone_model_limits_and_write_pointers)
{
    BlockDriverState *bs = open_zoned();
    EXPECT_EQ(bs->bl.zoned, BLK_Z_HM);
    EXPECT_EQ(bs->bl.zone_size, 65536u);
    EXPECT_EQ(bs->bl.nr_zones, 5u);
    EXPECT_EQ(bs->bl.max_append_sectors, 128u);
    EXPECT_EQ(bs->bl.write_granularity, 4096);
    EXPECT_EQ(bs->bl.max_open_zones, 2u);
    EXPECT_EQ(bs->bl.max_active_zones, 3u);
    ASSERT_NE(bs->wps, nullptr);
    // Conventional zones get a marker instead of a position. Zone 1 stands 4096 bytes into its
    // range. The read-only and the full zone are put at their ends, 3 and 4 times 65536, so that
    // they have no room left. The offline zone 4 keeps the reported pointer, which is its start.
    const uint64_t expected[] = {ZONE_WP_CONVENTIONAL, 65536 + 4096, 3 * 65536, 4 * 65536,
                                 4 * 65536};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(bs->wps->wp[i], expected[i]) << "zone " << i;
    }
}

TEST_F(FilePosixZoned, writes_and_appends_move_the_write_pointer)
{
    BlockDriverState *bs = open_zoned();
    BdrvChild *c = link(bs);
    void *buf = yova_memalign(4096, 8192);
    memset(buf, 'a', 8192);

    EXPECT_EQ(bdrv_pwrite(c, 65536 + 4096, 4096, buf, NO_FLAGS), 0);
    EXPECT_EQ(bs->wps->wp[1], 65536u + 8192);
    /* A conventional zone has no pointer to move. */
    EXPECT_EQ(bdrv_pwrite(c, 0, 4096, buf, NO_FLAGS), 0);
    EXPECT_EQ(bs->wps->wp[0], ZONE_WP_CONVENTIONAL);

    memset(buf, 'p', 8192);
    // An append names the zone by its start, and the driver writes at the current pointer and
    // returns the place through offset. The pointer was at 65536 + 8192, so that is where the data
    // lands, and it moves on by 8192 to 65536 + 16384.
    int64_t offset = 65536;
    test_co_run([&] {
        struct iovec iov = {buf, 8192};
        YOVAIOVector yiov;
        yova_iovec_init_external(&yiov, &iov, 1);
        EXPECT_EQ(raw_co_prw(bs, &offset, 8192, &yiov, HOST_AIO_ZONE_APPEND, NO_FLAGS), 0);
    });
    EXPECT_EQ(offset, 65536 + 8192);
    EXPECT_EQ(bs->wps->wp[1], 65536u + 16384);
    EXPECT_EQ(read_file(65536 + 8192, 8192), std::string(8192, 'p'));

    /* A failed write reads its zone's pointer again from the device. */
    ScopedHostOs seam;
    yova_host_os.pwrite = [](int, const void *, size_t, off_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    int reports = fake_zones.reports;
    EXPECT_EQ(bdrv_pwrite(c, 65536 + 16384, 4096, buf, NO_FLAGS), -EIO);
    EXPECT_EQ(fake_zones.reports, reports + 1);
    // The fake device never moves its own pointer and still reports 8 sectors. Falling back from
    // 65536 + 16384 to 65536 + 4096 therefore proves that the value was read again and not just
    // left alone.
    EXPECT_EQ(bs->wps->wp[1], 65536u + 4096);
    yova_vfree(buf);
}

TEST_F(FilePosixZoned, a_bad_geometry_or_report_leaves_the_node_not_zoned)
{
    BlockDriverState *bs = open_zoned();
    attr("chunk_sectors", "0\n");
    ErrorCatch err;
    // The limits are refreshed on a node that was opened as zoned, so this also shows that the
    // earlier model and pointers are taken back. The bad value is found in the attributes, before
    // the zones matter; the second half keeps the geometry valid and lets the report fail instead.
    bs->drv->bdrv_refresh_limits(bs, &err.err);
    EXPECT_EQ(err.text(), RAW_MSG_CHUNK_SECTORS_ZERO);
    EXPECT_EQ(bs->bl.zoned, BLK_Z_NONE);
    EXPECT_EQ(bs->wps, nullptr);

    attr("chunk_sectors", "128\n");
    fake_zones.fail_reports = EIO;
    err.clear();
    CapturedOutput out(STDERR_FILENO);
    bs->drv->bdrv_refresh_limits(bs, &err.err);
    EXPECT_THAT(out.take(), testing::HasSubstr(string_printf(RAW_MSG_REPORT_ZONE_FAILED,
                                                             state(bs)->fd, 0L, EIO)));
    EXPECT_EQ(err.text(), std::string(RAW_MSG_REPORT_WPS_FAILED) + ": " + strerror(EIO));
    EXPECT_EQ(bs->bl.zoned, BLK_Z_NONE);
    EXPECT_EQ(bs->wps, nullptr);
}

} // namespace

} // namespace file_posix_test
