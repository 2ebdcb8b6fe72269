/*
 * The "host_device" and "host_cdrom" drivers on loop devices (root only)
 * and, where this machine has no such device, over the fake device kernel
 * behind the host-OS seam (tests/support/fake-device-kernel.h): probing and
 * opening, the SCSI-generic check and its limits, block status without any
 * system call, discards as the backing file sees them, block sizes, SCSI
 * pass-through with reservation commands handed to a manager, multipath
 * retries with their back-off and path probes, the path-error decision,
 * zone report, management and append on a fake zoned device, and the
 * CD-ROM medium requests.
 */
#include "block/protocols/host-device.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/blkzoned.h>
#include <linux/cdrom.h>
#include <scsi/sg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "block/io/co-wrappers.h"
#include "block/protocols/file-posix-internal.h"
#include "block/protocols/file-posix-messages.h"
#include "block/protocols/host-device-messages.h"
#include "block/io/io.h"
#include "block/io/passthrough.h"
#include "scsi/utils.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/fake-device-kernel.h"
#include "tests/support/host-os.h"
#include "tests/support/loop-device.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/test-pr-manager.h"
#include "util/iov.h"
#include "util/memalign.h"
#include "yapi/yapi-types-block-core.h"
#include "yom/user-creatable.h"
#include "yobject/ydict.h"
#include "yobject/ystring.h"

namespace host_device_test {

// C++ doesn't convert a plain 0 to an enum type, so the tests pass this constant wherever a call
// takes request flags.
constexpr BdrvRequestFlags NO_FLAGS = BdrvRequestFlags(0);

namespace {

// Counts the seeks made through counting_lseek. A free function has nowhere to keep per-test
// state, so the count sits at namespace scope and SetUp clears it for each test.
std::atomic<int> lseek_calls;

// Forwards to the real lseek, so the driver sees the same offsets and errors as without it.
// Install it only after the node is open; otherwise seeks made while opening would be counted too.
off_t counting_lseek(int fd, off_t offset, int whence)
{
    lseek_calls++;
    return lseek(fd, offset, whence);
}

/* Regular files of the test read as block device 7:98. */
int fstat_as_block_device(int fd, struct stat *st)
{
    int ret = fstat(fd, st);
    // Only the file type bits and the device number are replaced. Permissions and size stay those
    // of the regular file. The number must match the "7:98" directory that HostDeviceZoned builds
    // in its sysfs tree.
    st->st_mode = (st->st_mode & ~S_IFMT) | S_IFBLK;
    st->st_rdev = makedev(7, 98);
    return ret;
}

// Base fixture of the node tests. It owns the nodes, edges and parents that a test creates through
// open_node() and link(), so a test that stops early at an ASSERT is still torn down. Tests
// overwrite fields of yova_host_os directly and do not put them back themselves.
class HostDevice : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        lseek_calls = 0;
        path_ = dir_.path("disk.img");
    }

    void TearDown() override
    {
        // Teardown runs against the order of creation: link() puts an edge on top of a node from
        // open_node(), so edges are removed before the node references are dropped.
        for (BdrvChild *c : edges_) {
            test_child_unlink(c);
        }
        // One reference is dropped for each entry. A test that closes its nodes itself must also
        // clear nodes_, or they would be released twice here.
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
        test_main_loop_settle();
        BlockGraphTest::TearDown();
    }

    // With fill 0 the file is only extended, so it is sparse and reads as zeroes. Any other fill
    // writes real data. A failing ASSERT in here returns from this helper only; the calling test
    // carries on.
    void make_file(int64_t size, char fill = 0)
    {
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        if (fill) {
            std::string data(size, fill);
            ASSERT_EQ(pwrite(fd, data.data(), size, 0), size);
            // File systems may delay allocating blocks until data is written out. The discard test
            // compares the file's block count before and after, so the count has to be settled by
            // then.
            ASSERT_EQ(fsync(fd), 0);
        } else {
            ASSERT_EQ(ftruncate(fd, size), 0);
        }
        close(fd);
    }

    // The returned node belongs to nodes_, so callers must not unref it unless they also take it
    // off that list. With the default errp a failed open aborts the program. With an errp of its
    // own, the caller has to expect null, which is not recorded.
    BlockDriverState *open_node(const char *driver, const std::string &filename,
                                int flags = BDRV_O_RDWR, Error **errp = &error_abort,
                                const TestOpts &extra = {})
    {
        TestOpts opts = {{"driver", driver}, {"filename", filename.c_str()}};
        opts.insert(opts.end(), extra.begin(), extra.end());
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, test_options(opts), flags, errp);
        if (bs) {
            nodes_.push_back(bs);
        }
        return bs;
    }

    // The discard, zero-write and read calls of these tests take an edge rather than a node, so
    // the node needs a parent. The parent is kept in parents_ and so outlives the edge, which
    // TearDown unlinks before the fixture's members are destroyed.
    BdrvChild *link(BlockDriverState *bs)
    {
        parents_.push_back(test_child_class_make("parent"));
        edges_.push_back(test_child_class_link(parents_.back().get(), bs, "root",
                                               BDRV_CHILD_DATA,
                                               BLK_PERM_WRITE | BLK_PERM_RESIZE));
        return edges_.back();
    }

    // The cast is unchecked: it holds for nodes of the host_device and host_cdrom drivers, whose
    // private state is a HostFileState.
    static HostFileState *state(BlockDriverState *bs)
    {
        return static_cast<HostFileState *>(bs->opaque);
    }

    // Runs the request in a coroutine with the graph read lock held and returns 0 or a negative
    // errno. The lambda writes to ret by reference, so this relies on test_co_run() returning only
    // after the coroutine has finished.
    static int co_ioctl(BlockDriverState *bs, unsigned long req, void *buf)
    {
        int ret = 0;
        test_co_run([&] {
            GraphRdlockGuard guard;
            ret = bdrv_co_ioctl(bs, req, buf);
        });
        return ret;
    }

    ScopedHostOs seam_;
    TempDir dir_;
    std::string path_;
    std::vector<BlockDriverState *> nodes_;
    std::vector<BdrvChild *> edges_;
    std::vector<TestChildClassPtr> parents_;
};

/* An SG_IO header over a CDB, a data buffer and a sense buffer of the test's. */
struct SgIo {
    // The header points into this object's own vectors. A copied SgIo would still point at the
    // buffers of the one it was copied from, so keep it as a local and pass the address of hdr.
    // Fields not set here stay zero.
    explicit SgIo(std::vector<uint8_t> command, size_t sense_size = 32)
        : cdb(std::move(command)), sense(sense_size, 0)
    {
        // The sg version 3 interface requires 'S' in this field.
        hdr.interface_id = 'S';
        hdr.cmdp = cdb.data();
        hdr.cmd_len = cdb.size();
        hdr.sbp = sense.data();
        hdr.mx_sb_len = sense.size();
        // No data phase is set up for any command, including the reservation one. That is enough
        // because the tests look at where a command is routed, not at what it transfers.
        hdr.dxfer_direction = SG_DXFER_NONE;
    }
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> sense;
    struct sg_io_hdr hdr = {};
};

const std::vector<uint8_t> TEST_UNIT_READY_CDB = {0x00, 0, 0, 0, 0, 0};
// The first byte is the operation code; the reservation test expects to find it again in the call
// recorded by the manager.
const std::vector<uint8_t> PR_OUT_CDB = {0x5f, 0x00, 0, 0, 0, 0, 0, 0, 0x18, 0};

/* ---- Probing and opening ---- */

TEST_F(HostDevice, probe_scores_by_name_and_kind)
{
    make_file(1 << 20);
    // No such node is expected to exist, so this score comes from the name alone. It ranks between
    // 0 for a regular file and 100 for a real device such as /dev/null, and the CD-ROM driver
    // gives the same name 0.
    EXPECT_EQ(bdrv_host_device.bdrv_probe_device("/dev/cdrom-none"), 50);
    EXPECT_EQ(bdrv_host_device.bdrv_probe_device(path_.c_str()), 0);
    EXPECT_EQ(bdrv_host_cdrom.bdrv_probe_device(path_.c_str()), 0);
    EXPECT_EQ(bdrv_host_cdrom.bdrv_probe_device("/dev/cdrom-none"), 0);
    EXPECT_EQ(bdrv_host_device.bdrv_probe_device("/dev/null"), 100);

    LoopDevice loop(path_);
    REQUIRE_LOOP_DEVICE(loop);
    EXPECT_EQ(bdrv_host_device.bdrv_probe_device(loop.path().c_str()), 100);
    /* A loop device refuses CDROM_DRIVE_STATUS. */
    EXPECT_EQ(bdrv_host_cdrom.bdrv_probe_device(loop.path().c_str()), 0);

    FakeDeviceKernel &k = fake_device_kernel_install(loop.path());
    k.cdrom = true;
    k.drive_status = CDS_NO_DISC;
    // The drive reports that it holds no disc and still scores 100. What counts is that the drive
    // status request is answered, not what the answer says.
    EXPECT_EQ(bdrv_host_cdrom.bdrv_probe_device(loop.path().c_str()), 100);
    ASSERT_EQ(k.cdrom_requests.size(), 1u);
    EXPECT_EQ(k.cdrom_requests[0].first, (unsigned long)CDROM_DRIVE_STATUS);
    EXPECT_EQ(k.cdrom_requests[0].second, 0x7fffffffu);
}

TEST_F(HostDevice, prefixes_are_stripped)
{
    const struct {
        BlockDriver *drv;
        const char *name;
    } cases[] = {{&bdrv_host_device, "host_device:/dev/sdz"},
                 {&bdrv_host_cdrom, "host_cdrom:/dev/sdz"}};
    for (const auto &c : cases) {
        YDict *options = ydict_new();
        c.drv->bdrv_parse_filename(c.name, options, &error_abort);
        // The string belongs to the dictionary, so it is compared before the dictionary is
        // released.
        EXPECT_STREQ(ydict_get_str(options, "filename"), "/dev/sdz");
        ydict_unref(options);
    }
}

TEST_F(HostDevice, a_loop_device_is_a_multipath_candidate_not_scsi_generic)
{
    make_file(1 << 20);
    LoopDevice loop(path_);
    REQUIRE_LOOP_DEVICE(loop);
    BlockDriverState *bs = open_node("host_device", loop.path());
    EXPECT_FALSE(bdrv_is_sg(bs));
    // This flag marks a candidate only. It is set on opening and cleared later, once a path probe
    // is answered with ENOTTY, as a_device_that_is_not_multipath_is_never_probed_again shows.
    EXPECT_TRUE(state(bs)->multipath);
    EXPECT_STREQ(bs->drv->format_name, "host_device");
}

TEST_F(HostDevice, a_character_device_answering_the_sg_probes_is_scsi_generic)
{
    FakeDeviceKernel &k = fake_device_kernel_install("/dev/null");
    k.sg = true;
    k.sg_tablesize = 17;
    k.sectget_bytes = 123456;
    BlockDriverState *bs = open_node("host_device", "/dev/null");
    EXPECT_TRUE(bdrv_is_sg(bs));
    EXPECT_FALSE(state(bs)->multipath);
    // The fake's limits arrive unrounded: 123456 bytes is no multiple of a sector, and the request
    // alignment of 1 leaves it as it is.
    EXPECT_EQ(bs->bl.request_alignment, 1u);
    EXPECT_EQ(bs->bl.max_hw_transfer, 123456u);
    EXPECT_EQ(bs->bl.max_hw_iov, 17);

    /* Without the probes, a plain character device. */
    k.sg = false;
    // The first node is still open on the same path. Each node settles its kind when it is opened,
    // so changing the fake affects only this second one.
    BlockDriverState *plain = open_node("host_device", "/dev/null");
    EXPECT_FALSE(bdrv_is_sg(plain));
    EXPECT_TRUE(state(plain)->multipath);
}

/* ---- Block devices ---- */

TEST_F(HostDevice, block_status_is_allocated_data_without_a_system_call)
{
    make_file(4 << 20);
    LoopDevice loop(path_);
    REQUIRE_LOOP_DEVICE(loop);
    BlockDriverState *bs = open_node("host_device", loop.path());
    // Hooked in after opening, so that the count of zero at the end covers the block status calls
    // alone.
    yova_host_os.lseek = counting_lseek;
    const int64_t ranges[][2] = {{0, 4 << 20}, {65536, 512}, {3 << 20, 1 << 20}};
    for (const auto &r : ranges) {
        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        int ret = 0;
        test_co_run([&] {
            // The driver callback is called directly, without the block layer's own processing of
            // status results in between.
            ret = bs->drv->bdrv_co_block_status(bs, BDRV_BLOCK_ZERO, r[0], r[1], &pnum, &map,
                                                &file);
        });
        EXPECT_EQ(ret, 0x15);
        // Each range is answered whole and maps to itself in the same node. For the second, offset
        // 65536 with 512 bytes gives pnum 512 and map 65536.
        EXPECT_EQ(pnum, r[1]);
        EXPECT_EQ(map, r[0]);
        EXPECT_EQ(file, bs);
    }
    EXPECT_EQ(lseek_calls, 0);
}

TEST_F(HostDevice, a_discard_punches_the_loop_file_and_is_counted)
{
    make_file(4 << 20, 'd');
    LoopDevice loop(path_);
    REQUIRE_LOOP_DEVICE(loop);
    BlockDriverState *bs =
        open_node("host_device", loop.path(), BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
    BdrvChild *c = link(bs);
    // Asks an external stat for the blocks allocated to the backing file. The count is in 512-byte
    // units here, which the expected difference below depends on.
    auto blocks = [&] {
        PeerResult r = run_peer({"stat", "-c", "%b", path_});
        EXPECT_TRUE(r.ok()) << r;
        return std::stoll(r.out);
    };
    long long before = blocks();
    EXPECT_EQ(bdrv_pdiscard(c, 1 << 20, 1 << 20), 0);
    // Discarding 1 MiB frees 1048576 / 512 = 2048 blocks. This works only because make_file()
    // filled the file with data; a sparse file would have had nothing to free.
    EXPECT_EQ(blocks(), before - 2048);

    BlockStatsSpecific *stats = bs->drv->bdrv_get_specific_stats(bs);
    EXPECT_EQ(stats->driver, BLOCKDEV_DRIVER_HOST_DEVICE);
    EXPECT_EQ(stats->u.host_device.discard_nb_ok, 1u);
    EXPECT_EQ(stats->u.host_device.discard_nb_failed, 0u);
    EXPECT_EQ(stats->u.host_device.discard_bytes_ok, 1u << 20);
    // The statistics are allocated for the caller, who has to free them.
    yapi_free_BlockStatsSpecific(stats);
}

/* ---- Zero writes ---- */

/*
 * The zeroing ioctl takes whole logical blocks only. A buffered node passes
 * any range on, so an unaligned one must end in plain zeroes written by the
 * block layer instead of the ioctl's EINVAL.
 */
TEST_F(HostDevice, unaligned_zero_writes_fall_back_to_writing_zeroes)
{
    const int64_t size = 1 << 20;
    make_file(size, 'd');
    std::string sysfs = dir_.path("sys");
    ASSERT_EQ(g_mkdir_with_parents(sysfs.c_str(), 0700), 0);
    // The directory is empty, so no queue attributes are found for the pretended block device and
    // it is not taken for a zoned one.
    yova_host_os.sysfs_root = sysfs.c_str();
    yova_host_os.fstat = fstat_as_block_device;
    FakeDeviceKernel &k = fake_device_kernel_install(path_);
    k.zeroout = true;
    k.logical_block = 4096;
    BlockDriverState *bs = open_node("host_device", path_);
    BdrvChild *c = link(bs);

    struct Case {
        int64_t offset, bytes;
        bool by_ioctl;
    } cases[] = {
        {1, 4096, false},           /* neither end on a sector */
        {8192 + 512, 4096, false},  /* whole sectors, not whole logical blocks */
        {65536, 4096 + 100, false}, /* the length alone */
        {131072, 8192, true},       /* whole logical blocks: the ioctl still serves them */
    };
    // The expected content of the whole file, updated alongside each request. Comparing everything
    // at the end also catches a fallback that zeroes bytes next to the requested range.
    std::string model(size, 'd');
    for (const Case &w : cases) {
        SCOPED_TRACE(
            string_printf("%lld bytes at %lld", (long long)w.bytes, (long long)w.offset));
        // Cleared for each case, so the list holds only the ranges that this request zeroed by
        // ioctl.
        k.zeroed.clear();
        EXPECT_EQ(bdrv_pwrite_zeroes(c, w.offset, w.bytes, NO_FLAGS), 0);
        // The second case covers 8704 to 12800: 8704 is 17 sectors of 512 but 2.125 blocks of
        // 4096, so it must not go to the ioctl. The last starts at block 32 and is two blocks
        // long, so it does.
        model.replace(w.offset, w.bytes, w.bytes, '\0');
        std::vector<std::pair<uint64_t, uint64_t>> by_ioctl;
        if (w.by_ioctl) {
            by_ioctl.push_back({w.offset, w.bytes});
        }
        EXPECT_EQ(k.zeroed, by_ioctl);
    }
    // Filled with a byte that appears in neither the old data nor the zeroes, so that a short read
    // can't pass for a match. The file is read directly, past the node.
    std::string file(size, 'x');
    int fd = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, file.data(), size, 0), size);
    close(fd);
    EXPECT_TRUE(file == model);

    /* A refusal of whole logical blocks is the device's answer, and stays the result. */
    k.zeroout_errno = EINVAL;
    // Offset 262144 is block 64 of 4096 bytes and the length is one block. The request is aligned,
    // so EINVAL must come through instead of triggering the fallback.
    EXPECT_EQ(bdrv_pwrite_zeroes(c, 262144, 4096, NO_FLAGS), -EINVAL);
}

TEST_F(HostDevice, unaligned_zero_writes_on_a_loop_device_read_back_as_zeroes)
{
    const int64_t size = 4 << 20;
    make_file(size, 'd');
    LoopDevice loop(path_);
    REQUIRE_LOOP_DEVICE(loop);
    BlockDriverState *bs = open_node("host_device", loop.path());
    BdrvChild *c = link(bs);
    // The first range ends at 4097 and the second runs from 65636 to 66148, so both share sectors
    // with data that must survive. The third is aligned at both ends.
    const int64_t ranges[][2] = {{1, 4096}, {65536 + 100, 512}, {1 << 20, 1 << 20}};
    std::string model(size, 'd');
    for (const auto &r : ranges) {
        EXPECT_EQ(bdrv_pwrite_zeroes(c, r[0], r[1], NO_FLAGS), 0)
            << r[1] << " bytes at " << r[0];
        model.replace(r[0], r[1], r[1], '\0');
    }
    std::string got(size, 'x');
    // Unlike pread(2), this returns 0 on success and not the number of bytes.
    ASSERT_EQ(bdrv_pread(c, 0, size, got.data(), NO_FLAGS), 0);
    EXPECT_TRUE(got == model);
}

TEST_F(HostDevice, block_sizes_only_for_zoned_devices_and_never_a_geometry)
{
    make_file(1 << 20);
    LoopDevice loop(path_);
    REQUIRE_LOOP_DEVICE(loop);
    BlockDriverState *bs = open_node("host_device", loop.path());
    BlockSizes bsz = {};
    // The refusal depends on the device not being zoned; HostDeviceZoned has the counterpart where
    // the same call succeeds.
    EXPECT_EQ(bdrv_probe_blocksizes(bs, &bsz), -ENOTSUP);
    HDGeometry geo = {};
    EXPECT_EQ(bs->drv->bdrv_probe_geometry(bs, &geo), -ENOTSUP);
}

/* ---- SCSI pass-through ---- */

TEST_F(HostDevice, sg_io_on_a_loop_device_is_refused_without_a_path_probe)
{
    make_file(1 << 20);
    LoopDevice loop(path_);
    REQUIRE_LOOP_DEVICE(loop);
    BlockDriverState *bs = open_node("host_device", loop.path());
    // Installed after opening, so that the list of requests starts with the SG_IO under test.
    FakeDeviceKernel &k = fake_device_kernel_install(loop.path());
    SgIo io(TEST_UNIT_READY_CDB);
    EXPECT_EQ(co_ioctl(bs, SG_IO, &io.hdr), -EINVAL);
    // A single entry shows both that the command was not sent again and that no path was probed,
    // although a loop device starts out as a multipath candidate. EINVAL does not count as a path
    // error.
    EXPECT_THAT(k.requests, testing::ElementsAre((unsigned long)SG_IO));
}

TEST_F(HostDevice, reservation_commands_go_to_the_manager_when_the_node_has_one)
{
    FakeDeviceKernel &k = fake_device_kernel_install("/dev/null");
    k.sg = true;
    k.sg_io_answers = true;
    Object *pr = test_pr_manager_create("pr0");
    BlockDriverState *managed = open_node("host_device", "/dev/null", BDRV_O_RDWR, &error_abort,
                                          {{"pr-manager", "pr0"}});
    BlockDriverState *plain = open_node("host_device", "/dev/null");

    SgIo tur(TEST_UNIT_READY_CDB);
    // Having a manager does not divert every command: this one is no reservation command and still
    // reaches the kernel.
    EXPECT_EQ(co_ioctl(managed, SG_IO, &tur.hdr), 0);
    EXPECT_EQ(k.sg_io_calls, 1);

    SgIo out(PR_OUT_CDB);
    EXPECT_EQ(co_ioctl(managed, SG_IO, &out.hdr), 0);
    // The count is unchanged from the previous command, so the reservation went to the manager
    // instead of the kernel, not to both.
    EXPECT_EQ(k.sg_io_calls, 1);
    auto calls = test_pr_manager_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, state(managed)->fd);
    EXPECT_EQ(calls[0].second, 0x5f);

    SgIo out2(PR_OUT_CDB);
    EXPECT_EQ(co_ioctl(plain, SG_IO, &out2.hdr), 0);
    // The same command on a node without a manager goes to the kernel like any other, and the
    // manager's call list does not grow.
    EXPECT_EQ(k.sg_io_calls, 2);
    EXPECT_EQ(test_pr_manager_calls().size(), 1u);

    // The nodes are closed before the manager is removed, as an open node keeps it alive. Clearing
    // the list then stops TearDown from releasing them again.
    for (BlockDriverState *bs : nodes_) {
        bdrv_unref(bs);
    }
    nodes_.clear();
    object_unparent(pr);
    // Unparenting removes the manager from the object tree; this drops the test's own reference
    // from its creation.
    object_unref(pr);
}

/*
 * The node keeps its manager alive: deleted while the node is open, the
 * manager still runs the node's commands and goes with the node; deleted
 * after the node closed, it goes at once.
 */
TEST_F(HostDevice, a_reservation_manager_deleted_under_an_open_node_lives_until_the_node_closes)
{
    FakeDeviceKernel &k = fake_device_kernel_install("/dev/null");
    k.sg = true;
    k.sg_io_answers = true;
    for (bool node_first : {false, true}) {
        SCOPED_TRACE(node_first ? "node closed first" : "manager deleted first");
        Object *pr = test_pr_manager_create("pr0");
        BlockDriverState *bs = open_node("host_device", "/dev/null", BDRV_O_RDWR, &error_abort,
                                         {{"pr-manager", "pr0"}});
        // The nodes still open when the manager is deleted. When the node is closed first, the
        // list is empty and the command loop below does nothing.
        std::vector<BlockDriverState *> open = {bs};
        if (node_first) {
            bdrv_unref(bs);
            open.clear();
        }
        ASSERT_TRUE(user_creatable_del("pr0", &error_abort));
        // With the test's reference gone too, an open node is the last thing holding the manager.
        object_unref(pr);
        // The name is free at once in both orders, even while a node still uses the object. The
        // second pass needs that to create "pr0" again.
        EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "pr0"), nullptr);

        for (BlockDriverState *n : open) {
            SgIo out(PR_OUT_CDB);
            EXPECT_EQ(co_ioctl(n, SG_IO, &out.hdr), 0);
            EXPECT_EQ(test_pr_manager_calls().size(), 1u);
            bdrv_unref(n);
        }
        nodes_.clear();
    }
}

class HostDeviceMultipath : public HostDevice {
protected:
    void SetUp() override
    {
        HostDevice::SetUp();
        make_file(1 << 20);
        loop_ = std::make_unique<LoopDevice>(path_);
        if (!loop_->ready()) {
            // This returns from SetUp and the test body does not run, but TearDown does. bs_ and
            // kernel_ are then still null.
            GTEST_SKIP() << loop_->why_not();
        }
        bs_ = open_node("host_device", loop_->path());
        // The node is opened against the real loop device first; the fake then takes over, and
        // SG_IO is answered from the script that each test sets in sg_io.
        kernel_ = &fake_device_kernel_install(loop_->path());
        kernel_->sg_io_answers = true;
    }

    std::unique_ptr<LoopDevice> loop_;
    BlockDriverState *bs_ = nullptr;
    FakeDeviceKernel *kernel_ = nullptr;
};

TEST_F(HostDeviceMultipath, a_busy_path_is_waited_out_with_a_doubling_pause)
{
    kernel_->sg_io = {{.err = EAGAIN}};
    kernel_->probe_errnos = {0};
    SgIo io(TEST_UNIT_READY_CDB);
    EXPECT_EQ(co_ioctl(bs_, SG_IO, &io.hdr), -EAGAIN);
    // One first attempt and ten retries. The script has a single entry, which serves all eleven
    // calls, so the last entry of a script is repeated.
    ASSERT_EQ(kernel_->sg_io_calls, 11);
    EXPECT_EQ(kernel_->probe_calls, 0);
    for (int i = 0; i < 10; i++) {
        int64_t gap = kernel_->sg_io_times[i + 1] - kernel_->sg_io_times[i];
        // Pause i lasts at least 2^i times 1000000: 1000000 for the first and 512000000 for the
        // tenth. Only the lower bound is checked, since scheduling can lengthen a pause but not
        // shorten it.
        EXPECT_GE(gap, (1LL << i) * 1000000) << "sleep " << i;
    }
}

TEST_F(HostDeviceMultipath, a_failed_path_is_probed_and_retried_eight_times)
{
    kernel_->sg_io = {{.err = ENODEV}};
    kernel_->probe_errnos = {0};
    SgIo io(TEST_UNIT_READY_CDB);
    EXPECT_EQ(co_ioctl(bs_, SG_IO, &io.hdr), -ENODEV);
    EXPECT_EQ(kernel_->probe_calls, 8);
    // One first attempt, then one more after each of the eight probes. The error of the last
    // attempt is what the caller gets.
    EXPECT_EQ(kernel_->sg_io_calls, 9);

    /* A probe answering EAGAIN still retries; one that recovers ends the loop. */
    kernel_->sg_io = {{.err = ENODEV}, {.err = ENODEV}, {}};
    // The counters run on across requests, so they are reset to let the second part be counted
    // from zero.
    kernel_->sg_io_calls = 0;
    kernel_->probe_errnos = {EAGAIN};
    kernel_->probe_calls = 0;
    EXPECT_EQ(co_ioctl(bs_, SG_IO, &io.hdr), 0);
    EXPECT_EQ(kernel_->probe_calls, 2);
    // Two ENODEV answers each cost a probe and a retry, and the third attempt succeeds.
    EXPECT_EQ(kernel_->sg_io_calls, 3);
}

TEST_F(HostDeviceMultipath, a_device_that_is_not_multipath_is_never_probed_again)
{
    kernel_->sg_io = {{.err = ENODEV}};
    kernel_->probe_errnos = {ENOTTY};
    SgIo io(TEST_UNIT_READY_CDB);
    EXPECT_EQ(co_ioctl(bs_, SG_IO, &io.hdr), -ENODEV);
    // The probe itself is refused with ENOTTY, so the command is not retried and the flag is
    // cleared for as long as the node stays open.
    EXPECT_EQ(kernel_->probe_calls, 1);
    EXPECT_FALSE(state(bs_)->multipath);

    EXPECT_EQ(co_ioctl(bs_, SG_IO, &io.hdr), -ENODEV);
    EXPECT_EQ(kernel_->probe_calls, 1);
    // One attempt for each of the two requests. The second fails with the same ENODEV but no
    // longer leads to a probe.
    EXPECT_EQ(kernel_->sg_io_calls, 2);
}

TEST(HostDevicePathError, status_host_status_and_sense_decide)
{
    uint8_t recoverable[SCSI_SENSE_LEN];
    scsi_build_sense(recoverable, sense_code_INVALID_FIELD);
    uint8_t fatal[SCSI_SENSE_LEN];
    scsi_build_sense(fatal, sense_code_TARGET_FAILURE);
    // The rows fix an order of precedence. A negative ret decides alone: ENODEV is a path error,
    // EIO is not, even beside a busy status. With ret 0, a non-zero host status makes it a path
    // error whatever the SCSI status says. Only then does the status count, and for a check
    // condition the sense data decides.
    const struct {
        int ret;
        uint8_t status;
        uint16_t host_status;
        const uint8_t *sense;
        bool path_error;
    } cases[] = {
        {0, SCSI_STATUS_GOOD, 0, nullptr, false},
        {0, SCSI_STATUS_CONDITION_MET, 0, nullptr, false},
        {0, SCSI_STATUS_INTERMEDIATE, 0, nullptr, false},
        {0, SCSI_STATUS_INTERMEDIATE_CONDITION_MET, 0, nullptr, false},
        {0, SCSI_STATUS_RESERVATION_CONFLICT, 0, nullptr, false},
        {0, SCSI_STATUS_COMMAND_TERMINATED, 0, nullptr, false},
        {0, SCSI_STATUS_CHECK_CONDITION, 0, recoverable, false},
        {0, SCSI_STATUS_CHECK_CONDITION, 0, fatal, true},
        {0, SCSI_STATUS_BUSY, 0, nullptr, true},
        {0, SCSI_STATUS_TASK_SET_FULL, 0, nullptr, true},
        {0, SCSI_STATUS_GOOD, SCSI_HOST_NO_LUN, nullptr, true},
        {0, SCSI_STATUS_RESERVATION_CONFLICT, SCSI_HOST_TIME_OUT, nullptr, true},
        {0, SCSI_STATUS_CHECK_CONDITION, SCSI_HOST_BUSY, recoverable, true},
        {-ENODEV, SCSI_STATUS_GOOD, 0, nullptr, true},
        {-EIO, SCSI_STATUS_BUSY, SCSI_HOST_NO_LUN, nullptr, false},
    };
    for (const auto &c : cases) {
        struct sg_io_hdr hdr = {};
        hdr.status = c.status;
        hdr.host_status = c.host_status;
        hdr.sbp = const_cast<uint8_t *>(c.sense);
        // A null sense pointer has to come with length 0, as the length says how many bytes may be
        // read through it.
        hdr.mx_sb_len = c.sense ? SCSI_SENSE_LEN : 0;
        EXPECT_EQ(hdev_sg_io_is_path_error(c.ret, &hdr), c.path_error)
            << "ret " << c.ret << " status " << (int)c.status << " host " << c.host_status;
    }
}

/* ---- Zones on a fake zoned device ---- */

/*
 * A regular file that reads as block device 7:98 with a fake sysfs tree:
 * eight zones of 64 KiB (conventional first, then empty sequential zones,
 * zone 2 with 8 sectors written).
 */
class HostDeviceZoned : public HostDevice {
protected:
    void SetUp() override
    {
        HostDevice::SetUp();
        make_file(8 * 65536);
        std::string queue = dir_.path("sys") + "/dev/block/7:98/queue";
        ASSERT_EQ(g_mkdir_with_parents(queue.c_str(), 0700), 0);
        // The seam stores a bare pointer into this string, so it is a member and remains valid
        // while TearDown closes the node.
        sysfs_ = dir_.path("sys");
        yova_host_os.sysfs_root = sysfs_.c_str();
        // These values must agree with the file and the zone list below: 128 sectors of 512 bytes
        // make a 64 KiB zone, and eight of those fill the 524288 bytes of the file.
        const std::pair<const char *, const char *> attrs[] = {
            {"zoned", "host-managed\n"},
            {"chunk_sectors", "128\n"},
            {"nr_zones", "8\n"},
            {"zone_append_max_bytes", "65536\n"},
            {"physical_block_size", "4096\n"},
            {"max_open_zones", "4\n"},
        };
        for (const auto &a : attrs) {
            ASSERT_TRUE(
                g_file_set_contents((queue + "/" + a.first).c_str(), a.second, -1, nullptr));
        }
        yova_host_os.fstat = fstat_as_block_device;
        k_ = &fake_device_kernel_install(path_);
        // Kernel zone descriptors count in 512-byte sectors, while the block layer calls in the
        // tests use bytes. Zone 2 starts at sector 256 with its write pointer at 264, which is
        // 4096 bytes into the zone.
        for (int i = 0; i < 8; i++) {
            struct blk_zone z = {};
            z.start = i * 128;
            z.len = 128;
            z.capacity = 128;
            z.wp = z.start + (i == 2 ? 8 : 0);
            z.type = i == 0 ? BLK_ZONE_TYPE_CONVENTIONAL : BLK_ZONE_TYPE_SEQWRITE_REQ;
            z.cond = i == 0 ? BLK_ZONE_COND_NOT_WP
                            : (i == 2 ? BLK_ZONE_COND_IMP_OPEN : BLK_ZONE_COND_EMPTY);
            k_->zones.push_back(z);
        }
        k_->logical_block = 512;
        k_->physical_block = 4096;
        // Opened last, because opening already reads the attributes and the zone list. The node's
        // write pointers start from what the fake reports here.
        bs_ = open_node("host_device", path_, BDRV_O_RDWR | BDRV_O_CACHE_DIRECT);
    }

    // Offset and length are in bytes; the fake records the resulting kernel request in sectors.
    int mgmt(BlockZoneOp op, int64_t offset, int64_t len)
    {
        int ret = 0;
        test_co_run([&] {
            GraphRdlockGuard guard;
            ret = bdrv_co_zone_mgmt(bs_, op, offset, len);
        });
        return ret;
    }

    // nr works both ways: the room in zones on entry, the number of zones filled in on return.
    int report(int64_t offset, unsigned int *nr, BlockZoneDescriptor *zones)
    {
        int ret = 0;
        test_co_run([&] {
            GraphRdlockGuard guard;
            ret = bdrv_co_zone_report(bs_, offset, nr, zones);
        });
        return ret;
    }

    std::string sysfs_;
    FakeDeviceKernel *k_ = nullptr;
    BlockDriverState *bs_ = nullptr;
};

TEST_F(HostDeviceZoned, block_sizes_come_from_the_device)
{
    // Changed after opening, so the sizes can't come from values remembered when the node was
    // opened with 512 and 4096.
    k_->logical_block = 4096;
    k_->physical_block = 8192;
    BlockSizes bsz = {};
    EXPECT_EQ(bdrv_probe_blocksizes(bs_, &bsz), 0);
    EXPECT_EQ(bsz.log, 4096u);
    EXPECT_EQ(bsz.phys, 8192u);
}

TEST_F(HostDeviceZoned, a_report_takes_several_kernel_answers)
{
    k_->report_max = 3;
    // Opening the node has already asked for reports, so only the difference is meaningful.
    int before = k_->report_calls;
    unsigned int nr = 7;
    BlockZoneDescriptor zones[8] = {};
    EXPECT_EQ(report(65536, &nr, zones), 0);
    EXPECT_EQ(nr, 7u);
    // Seven zones at no more than three per answer arrive as 3 + 3 + 1.
    EXPECT_EQ(k_->report_calls - before, 3);
    for (unsigned int i = 0; i < nr; i++) {
        EXPECT_EQ(zones[i].start, (i + 1) * 65536u) << i;
        EXPECT_EQ(zones[i].length, 65536u);
        EXPECT_EQ(zones[i].cap, 65536u);
        EXPECT_EQ(zones[i].type, BLK_ZT_SWR);
    }
    // The report starts at zone 1, so entry 1 is device zone 2: it starts at 131072 and its
    // pointer is at 135168.
    EXPECT_EQ(zones[1].wp, 2 * 65536u + 4096);
    EXPECT_EQ(zones[1].state, BLK_ZS_IOPEN);

    /* Asking beyond the last zone gives what there is. */
    nr = 8;
    EXPECT_EQ(report(6 * 65536, &nr, zones), 0);
    // Zones 6 and 7 are all that is left from this offset, so nr shrinks from 8 to 2 and the call
    // still succeeds.
    EXPECT_EQ(nr, 2u);
}

TEST_F(HostDeviceZoned, unknown_kernel_zone_kinds_are_refused)
{
    const struct {
        uint8_t type, cond;
        std::string message;
    } cases[] = {
        {4, BLK_ZONE_COND_EMPTY, string_printf(HDEV_MSG_ZONE_TYPE, 4)},
        {BLK_ZONE_TYPE_SEQWRITE_REQ, 5, string_printf(HDEV_MSG_ZONE_STATE, 5)},
    };
    for (const auto &c : cases) {
        // Both fields are set for each case, so the bad type of the first does not carry over into
        // the second. One unknown zone fails the whole report, though the other seven are fine.
        k_->zones[3].type = c.type;
        k_->zones[3].cond = c.cond;
        unsigned int nr = 8;
        BlockZoneDescriptor zones[8] = {};
        CapturedOutput err(STDERR_FILENO);
        EXPECT_EQ(report(0, &nr, zones), -ENOTSUP);
        EXPECT_THAT(err.take(), testing::HasSubstr(c.message));
    }
}

TEST_F(HostDeviceZoned, management_checks_its_arguments)
{
    const int64_t cap = 8 * 65536;
    const struct {
        BlockZoneOp op;
        int64_t offset, len;
        int ret;
        std::string message;
    } cases[] = {
        {BLK_ZO_OPEN, 4096, 65536, -EINVAL, string_printf(HDEV_MSG_MGMT_OFFSET, 8L, 128L)},
        {BLK_ZO_OPEN, 65536, 4096, -EINVAL, string_printf(HDEV_MSG_MGMT_LENGTH, 8L, 128L)},
        {BLK_ZO_OPEN, 7 * 65536, 2 * 65536, -EINVAL,
         string_printf(HDEV_MSG_MGMT_LENGTH, 256L, 128L)},
        {BLK_ZO_RESET, 0, 65536, -EIO, HDEV_MSG_MGMT_CONVENTIONAL},
        {BlockZoneOp(4), 65536, 65536, -ENOTSUP, string_printf(HDEV_MSG_MGMT_OP, 4)},
    };
    for (const auto &c : cases) {
        CapturedOutput err(STDERR_FILENO);
        EXPECT_EQ(mgmt(c.op, c.offset, c.len), c.ret) << c.message;
        EXPECT_THAT(err.take(), testing::HasSubstr(c.message));
    }
    // All of these are refused before the kernel is asked for anything.
    EXPECT_TRUE(k_->mgmt.empty());

    /* A range ending at the capacity need not be whole zones. */
    EXPECT_EQ(mgmt(BLK_ZO_OPEN, 7 * 65536, cap - 7 * 65536), 0);
    ASSERT_EQ(k_->mgmt.size(), 1u);
    EXPECT_EQ(k_->mgmt[0].first, (unsigned long)BLKOPENZONE);
    // Zone 7 starts at byte 458752, which is sector 896.
    EXPECT_EQ(k_->mgmt[0].second.sector, 7u * 128);
    EXPECT_EQ(k_->mgmt[0].second.nr_sectors, 128u);
}

TEST_F(HostDeviceZoned, management_keeps_the_write_pointers)
{
    // The node's own copy of the write pointers, as byte offsets on the device. The test sets some
    // by hand to stand for earlier writes, without telling the fake.
    uint64_t *wp = bs_->wps->wp;
    wp[3] = 3 * 65536 + 8192;
    wp[4] = 4 * 65536 + 4096;

    /* Reset of a range: zone starts. */
    EXPECT_EQ(mgmt(BLK_ZO_RESET, 3 * 65536, 2 * 65536), 0);
    EXPECT_EQ(wp[3], 3 * 65536u);
    EXPECT_EQ(wp[4], 4 * 65536u);
    EXPECT_EQ(k_->mgmt.back().first, (unsigned long)BLKRESETZONE);

    /* Finish: zone ends, the last capped at the range end (the device's end). */
    EXPECT_EQ(mgmt(BLK_ZO_FINISH, 5 * 65536, 3 * 65536), 0);
    // A finished zone has its pointer at its end, which is the start of the next zone; for zone 7
    // that is the end of the device, 524288.
    EXPECT_EQ(wp[5], 6 * 65536u);
    EXPECT_EQ(wp[6], 7 * 65536u);
    EXPECT_EQ(wp[7], 8 * 65536u);

    /* Open and close leave the pointers alone. */
    EXPECT_EQ(mgmt(BLK_ZO_CLOSE, 5 * 65536, 65536), 0);
    EXPECT_EQ(wp[5], 6 * 65536u);

    /* Reset of the whole device reads every pointer back, reset. */
    int reports = k_->report_calls;
    EXPECT_EQ(mgmt(BLK_ZO_RESET, 0, 8 * 65536), 0);
    // Only some increase is required, as the number of reports needed to read all zones is not
    // what this test is about.
    EXPECT_GT(k_->report_calls, reports);
    EXPECT_EQ(wp[0], ZONE_WP_CONVENTIONAL);
    for (int i = 1; i < 8; i++) {
        // This includes zone 2, which had data from the start, and the zones finished above. The
        // conventional zone has no write pointer and keeps its marker.
        EXPECT_EQ(wp[i], i * 65536u) << i;
    }
}

TEST_F(HostDeviceZoned, a_failed_request_reads_the_pointers_back)
{
    uint64_t *wp = bs_->wps->wp;
    // Deliberately different from the fake, whose pointer is 4096 bytes into the zone, so that a
    // pointer read back can be told from one left alone.
    wp[2] = 2 * 65536 + 60000;
    k_->mgmt_errno = EIO;
    int reports = k_->report_calls;
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(mgmt(BLK_ZO_FINISH, 2 * 65536, 65536), -EIO);
    EXPECT_THAT(err.take(),
                testing::HasSubstr(string_printf(HDEV_MSG_MGMT_FAILED, "BLKFINISHZONE", -EIO)));
    EXPECT_EQ(k_->report_calls, reports + 1);
    // Neither the value set above nor the zone end that a successful finish would give: after a
    // failure the device's own pointer is taken over.
    EXPECT_EQ(wp[2], 2 * 65536u + 4096);
}

TEST_F(HostDeviceZoned, an_append_is_checked_then_lands_at_the_write_pointer)
{
    void *buf = yova_memalign(4096, 8192);
    memset(buf, 'z', 8192);
    // The total is 5120 bytes, and the second element of 1024 is not a multiple of 4096. The
    // message expected below names it by its index, 1.
    struct iovec iov[2] = {{buf, 4096}, {static_cast<char *>(buf) + 4096, 1024}};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, iov, 2);
    int64_t offset = 2 * 65536;
    int ret = 0;
    CapturedOutput err(STDERR_FILENO);
    test_co_run([&] {
        GraphRdlockGuard guard;
        ret = bdrv_co_zone_append(bs_, &offset, &yiov, NO_FLAGS);
    });
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_THAT(err.take(),
                testing::HasSubstr(string_printf(HDEV_MSG_APPEND_LENGTH, 1, 1024L, 4096L)));
    // A refused append must leave the pointer where it was, or the next one would be placed after
    // a gap.
    EXPECT_EQ(bs_->wps->wp[2], 2 * 65536u + 4096);

    iov[1].iov_len = 4096;
    // The vector keeps a total size computed at initialisation, so changing an element's length
    // calls for setting it up again.
    yova_iovec_init_external(&yiov, iov, 2);
    test_co_run([&] {
        GraphRdlockGuard guard;
        ret = bdrv_co_zone_append(bs_, &offset, &yiov, NO_FLAGS);
    });
    EXPECT_EQ(ret, 0);
    // The offset goes in as the zone start, 131072, and comes back as the place where the data
    // landed, 135168. The pointer then moves on by the 8192 bytes written, to 143360.
    EXPECT_EQ(offset, 2 * 65536 + 4096);
    EXPECT_EQ(bs_->wps->wp[2], 2 * 65536u + 4096 + 8192);
    int fd = open(path_.c_str(), O_RDONLY);
    std::string data(8192, '\0');
    EXPECT_EQ(pread(fd, data.data(), 8192, 2 * 65536 + 4096), 8192);
    close(fd);
    EXPECT_EQ(data, std::string(8192, 'z'));
    yova_vfree(buf);
}

/* ---- CD-ROM ---- */

class HostCdrom : public HostDevice {
protected:
    void SetUp() override
    {
        HostDevice::SetUp();
        make_file(1 << 20);
        loop_ = std::make_unique<LoopDevice>(path_);
        if (!loop_->ready()) {
            GTEST_SKIP() << loop_->why_not();
        }
        k_ = &fake_device_kernel_install(loop_->path());
        // Unlike in HostDeviceMultipath, the fake is in place before the node is opened, because a
        // plain loop device does not answer the CD-ROM requests.
        k_->cdrom = true;
        bs_ = open_node("host_cdrom", loop_->path());
    }

    std::unique_ptr<LoopDevice> loop_;
    FakeDeviceKernel *k_ = nullptr;
    BlockDriverState *bs_ = nullptr;
};

TEST_F(HostCdrom, inserted_exactly_when_the_drive_says_disc_ok)
{
    const struct {
        int status;
        bool inserted;
    } cases[] = {{CDS_DISC_OK, true},          {CDS_NO_DISC, false}, {CDS_TRAY_OPEN, false},
                 {CDS_DRIVE_NOT_READY, false}, {CDS_NO_INFO, false}, {-EIO, false}};
    for (const auto &c : cases) {
        // Changed while the node stays open, so each answer must come from asking the drive again.
        // The last row stands for a failing status request, which also counts as no medium.
        k_->drive_status = c.status;
        bool inserted = false;
        test_co_run([&] {
            GraphRdlockGuard guard;
            inserted = bdrv_co_is_inserted(bs_);
        });
        EXPECT_EQ(inserted, c.inserted) << c.status;
    }
}

TEST_F(HostCdrom, eject_load_and_lock_reach_the_drive)
{
    // Opening the node may have sent requests of its own; they would upset the exact comparison
    // below.
    k_->cdrom_requests.clear();
    test_co_run([&] {
        GraphRdlockGuard guard;
        bdrv_co_eject(bs_, true);
        bdrv_co_eject(bs_, false);
        bdrv_co_lock_medium(bs_, true);
        bdrv_co_lock_medium(bs_, false);
    });
    const std::vector<std::pair<unsigned long, uintptr_t>> expected = {
        {CDROMEJECT, 0}, {CDROMCLOSETRAY, 0}, {CDROM_LOCKDOOR, 1}, {CDROM_LOCKDOOR, 0}};
    EXPECT_EQ(k_->cdrom_requests, expected);

    k_->eject_errno = EBUSY;
    CapturedOutput err(STDERR_FILENO);
    test_co_run([&] {
        GraphRdlockGuard guard;
        bdrv_co_eject(bs_, true);
    });
    // The eject call gives the test no result to check, so the message on stderr is where the
    // failure shows.
    EXPECT_THAT(err.take(), testing::HasSubstr(string_printf(HDEV_MSG_MEDIUM_REQUEST,
                                                             "CDROMEJECT", strerror(EBUSY))));
}

TEST_F(HostCdrom, opened_non_blocking_and_asked_for_its_length_each_time)
{
    // On Linux a CD-ROM drive opened this way can be opened without a disc in it, which a driver
    // that also reports an empty drive depends on.
    EXPECT_TRUE(fcntl(state(bs_)->fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(bs_->bl.variable_length);
    yova_host_os.lseek = counting_lseek;
    int64_t len = 0;
    for (int i = 0; i < 2; i++) {
        test_co_run([&] {
            GraphRdlockGuard guard;
            len = bdrv_co_getlength(bs_);
        });
        EXPECT_EQ(len, 1 << 20);
    }
    // One seek for each length query. The length is not remembered between calls, as a medium may
    // be changed while the node is open.
    EXPECT_EQ(lseek_calls, 2);
}

} // namespace

} // namespace host_device_test
