/*
 * The "nvme" driver against the NVMe controller model (tests/support/
 * nvme-node.h): file names, bring-up as the controller sees it (register
 * writes and the admin command log) and each way it can fail, the data
 * path with its PRP entries and bounce buffers, zero writes, discard,
 * flush and truncate, the queue pairs (slots, waiting, the phase tag, bad
 * completions, status codes, doorbell batching), and DMA mappings
 * (registered buffers, running out of IOVA space). Every test that talks
 * to the model ends with no protocol fault at the model and nothing of the
 * device left open. Threads and context moves: nvme-mt-test.cc.
 */
#include "block/protocols/nvme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nvme/types.h>

#include <poll.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block/io/block-backend-aio.h"
#include "block/io/co-wrappers.h"
#include "block/protocols/nvme-internal.h"
#include "block/protocols/nvme-messages.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/capture.h"
#include "tests/support/fd-info.h"
#include "tests/support/nvme-node.h"
#include "tests/support/schema-json.h"
#include "tests/support/string-printf.h"
#include "tests/support/trace-capture.h"
#include "util/async/defer-call.h"
#include "util/iov.h"
#include "util/memalign.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-visit-block-core.h"

namespace nvme_test {

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Drives a block backend through ordinary reads, writes, zero writes, discards and flushes, then
// compares what the controller model logged and stored with what the driver should have sent. A
// typical test sets the model's or kernel's configuration, opens a node through the rig, runs
// requests and inspects the log, where queue 0 is the admin queue and queue 1 the I/O queue.
// Configuration that bring-up reads must be in place before the open, and the node is released
// before expect_clean() looks for leftovers. Buffers come from page_buf() when alignment matters
// and from plain vectors when it doesn't, while pattern() supplies contents that reveal misplaced
// blocks. Asynchronous tests hand out pointers to result slots and vectors, which must stay put
// until the callbacks have run.
constexpr size_t PAGE = 4096;
constexpr size_t MiB = 1024 * 1024;

// Memory from yova_memalign() has to go back through yova_vfree(), so the default deleter of
// unique_ptr would not do.
struct Vfree {
    void operator()(void *p) const { yova_vfree(p); }
};
typedef std::unique_ptr<uint8_t, Vfree> PageBuf;

// Returns a filled buffer aligned to 4096 bytes. At that controller page size the driver can map
// it directly; a test that wants the bounce path offsets into it, and one with larger controller
// pages can't count on this alignment being enough.
PageBuf page_buf(size_t size, uint8_t fill = 0)
{
    PageBuf buf(static_cast<uint8_t *>(yova_memalign(PAGE, size)));
    memset(buf.get(), fill, size);
    return buf;
}

// Without the last term the bytes would repeat every 256 positions, making all 512-byte blocks
// identical. Adding i >> 9 shifts each block by one from its neighbour, so a block that lands in
// the wrong place is noticed. The sequence does repeat after 128 KiB (256 blocks), so a shift by
// exactly that much would go unnoticed. Different seeds give tests distinguishable data.
std::vector<uint8_t> pattern(size_t size, unsigned seed)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; i++) {
        v[i] = (uint8_t)(i * 7 + seed * 13 + (i >> 9));
    }
    return v;
}

class NvmeTest : public BlockGraphTest {
protected:
    // The base fixture is set up first, then the block layer, so that bdrv_find_format("nvme") has
    // a driver to return.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
    }
};

/* ---- File names ---- */

TEST_F(NvmeTest, file_names_give_device_and_namespace)
{
    // A missing slash leaves the namespace unset, while a bare trailing slash yields "1". The two
    // invalid namespaces still leave the device set, because it is stored before the rest of the
    // name is checked. A name with nothing after the prefix, or with another prefix, sets neither
    // key and raises no error.
    static const struct {
        const char *name;
        const char *device;     /* null: not set */
        const char *namespace_; /* null: not set */
        const char *error;
    } cases[] = {
        {"nvme://0000:01:00.0", "0000:01:00.0", nullptr, nullptr},
        {"nvme://0000:01:00.0/", "0000:01:00.0", "1", nullptr},
        {"nvme://0000:01:00.0/2", "0000:01:00.0", "2", nullptr},
        {"nvme://0000:01:00.0/x", "0000:01:00.0", nullptr,
         "Invalid namespace 'x', positive number expected"},
        {"nvme://0000:01:00.0/2x", "0000:01:00.0", nullptr,
         "Invalid namespace '2x', positive number expected"},
        {"nvme://", nullptr, nullptr, nullptr},
        {"nvme:/", nullptr, nullptr, nullptr},
        {"nvmf://0000:01:00.0", nullptr, nullptr, nullptr},
    };
    BlockDriver *drv = bdrv_find_format("nvme");
    ASSERT_TRUE(drv);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        YDict *options = ydict_new();
        ErrorCatch e;
        // The driver's callback is called directly, so the dictionary holds just what the parser
        // put there, with no defaults added by an open.
        drv->bdrv_parse_filename(c.name, options, &e.err);
        EXPECT_EQ(e.text(), c.error ? c.error : TEST_NO_ERROR);
        // Maps an absent key to a marker text, so that a key that was never set can't be confused
        // with one set to an empty string.
        auto str = [&](const char *key) {
            const char *v = ydict_get_try_str(options, key);
            return std::string(v ? v : "(unset)");
        };
        EXPECT_EQ(str("device"), c.device ? c.device : "(unset)");
        EXPECT_EQ(str("namespace"), c.namespace_ ? c.namespace_ : "(unset)");
        ydict_unref(options);
    }
}

TEST_F(NvmeTest, device_option_is_required)
{
    NvmeRig rig;
    BlockDriverState *bs = bdrv_new();
    ErrorCatch e;

    // bdrv_open_driver() is called without the layers that normally prepare a node, so the test
    // supplies both option dictionaries itself.
    bs->options = test_options({{"namespace", "1"}});
    bs->explicit_options = ydict_clone_shallow(bs->options);
    EXPECT_EQ(bdrv_open_driver(bs, bdrv_find_format("nvme"), nullptr, bs->options, BDRV_O_RDWR,
                               &e.err),
              -EINVAL);
    EXPECT_EQ(e.text(), NVME_MSG_DEVICE_REQUIRED);
    // The open failed, so the test drops its two dictionaries by hand and clears the pointers.
    // Otherwise releasing the node would meet pointers to references already given up.
    ydict_unref(bs->explicit_options);
    bs->explicit_options = nullptr;
    ydict_unref(bs->options);
    bs->options = nullptr;
    bdrv_unref(bs);
}

TEST_F(NvmeTest, exact_file_name_names_device_and_namespace)
{
    NvmeRig rig;
    // The opens in the loop go through blk_new_open() instead of rig.open(), so the rig has to be
    // started explicitly.
    rig.start();
    // Both spellings must end up with the same full name: a name without a namespace gets
    // namespace 1 by default, and the refreshed name spells it out.
    for (const char *name : {"nvme://0000:01:00.0", "nvme://0000:01:00.0/1"}) {
        SCOPED_TRACE(name);
        BlockBackend *blk =
            blk_new_open(name, nullptr, nullptr, BDRV_O_RDWR | BDRV_O_PROTOCOL, &error_abort);
        bdrv_refresh_filename(blk_bs(blk));
        EXPECT_STREQ(blk_bs(blk)->exact_filename, "nvme://0000:01:00.0/1");
        EXPECT_STREQ(blk_bs(blk)->filename, "nvme://0000:01:00.0/1");
        blk_unref(blk);
    }
    // The same name must result when the node is opened from options and there is no file name to
    // copy it from.
    BlockBackend *blk = rig.open({{"namespace", "1"}});
    bdrv_refresh_filename(blk_bs(blk));
    EXPECT_STREQ(blk_bs(blk)->exact_filename, "nvme://0000:01:00.0/1");
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, without_vfio_the_open_fails_and_leaves_nothing_open)
{
    // No rig is built here, so the test relies on /dev/vfio/vfio being absent. The descriptor
    // count is taken before the open, so a container, group or event descriptor left over from the
    // failed attempt would show as a difference.
    int fds = open_fd_count();
    ErrorCatch e;

    EXPECT_EQ(blk_new_open("nvme://0000:01:00.0", nullptr, nullptr,
                           BDRV_O_RDWR | BDRV_O_PROTOCOL, &e.err),
              nullptr);
    EXPECT_EQ(e.text(), "Failed to open /dev/vfio/vfio: No such file or directory");
    EXPECT_EQ(open_fd_count(), fds);
}

/* ---- Bring-up ---- */

TEST_F(NvmeTest, bring_up_resets_enables_identifies_and_creates_the_io_queue)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    NVMeNodeState *s = NvmeRig::state(blk);
    NVMeQueuePair *admin = s->queue_pairs[0], *io = s->queue_pairs[1];

    // The controller is disabled first, because the admin queue registers may only change while it
    // is off, and enabled last. In AQA both halves are 0x7F, a zero-based 127, which means 128
    // entries in each admin ring. In the final CC value bit 0 enables the controller, and the
    // digits 6 and 4 give entry sizes as powers of two: 64 bytes for submissions and 16 for
    // completions.
    auto regs = rig.model.register_writes();
    // This must stop the test on a mismatch, since the loop below indexes the five-entry table by
    // the number of writes.
    ASSERT_EQ(regs.size(), 5u);
    const std::pair<uint32_t, uint64_t> expected[] = {
        {NVME_REG_CC, 0},
        {NVME_REG_AQA, 0x007F007F},
        {NVME_REG_ASQ, admin->sq.iova},
        {NVME_REG_ACQ, admin->cq.iova},
        {NVME_REG_CC, 0x00460001},
    };
    for (size_t i = 0; i < regs.size(); i++) {
        EXPECT_EQ(regs[i].offset, expected[i].first) << i;
        EXPECT_EQ(regs[i].value, expected[i].second) << i;
    }

    // For identify, cdw10 selects the structure: 1 is the controller and 0 the namespace. The
    // controller comes first because its data is needed to judge the namespace number.
    auto cmds = rig.model.commands_on(0);
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0].sqe.opcode, nvme_admin_identify);
    EXPECT_EQ(cmds[0].sqe.cdw10, 1u);
    EXPECT_EQ(cmds[1].sqe.opcode, nvme_admin_identify);
    EXPECT_EQ(cmds[1].sqe.cdw10, 0u);
    EXPECT_EQ(cmds[1].sqe.nsid, 1u);
    // The completion queue is created before the submission queue, which has to name an existing
    // one. In cdw10 the upper half is the zero-based size (0x7F for 128 entries) and the lower
    // half the queue number 1. The low two bits of cdw11 ask for contiguous memory and for
    // interrupts.
    EXPECT_EQ(cmds[2].sqe.opcode, nvme_admin_create_cq);
    EXPECT_EQ(cmds[2].sqe.cdw10, 0x007F0001u);
    EXPECT_EQ(cmds[2].sqe.cdw11, 0x3u);
    EXPECT_EQ(cmds[2].sqe.prp1, io->cq.iova);
    EXPECT_EQ(cmds[3].sqe.opcode, nvme_admin_create_sq);
    EXPECT_EQ(cmds[3].sqe.cdw10, 0x007F0001u);
    // The upper half of cdw11 ties this submission queue to completion queue 1, and bit 0 says
    // that its memory is contiguous.
    EXPECT_EQ(cmds[3].sqe.cdw11, 0x00010001u);
    EXPECT_EQ(cmds[3].sqe.prp1, io->sq.iova);

    BlockSizes bsz;
    // The model's default namespace has 32768 blocks of 512 bytes, which is 16 MiB.
    EXPECT_EQ(blk_getlength(blk), 32768 * 512);
    ASSERT_EQ(blk_probe_blocksizes(blk, &bsz), 0);
    EXPECT_EQ(bsz.phys, 512u);
    EXPECT_EQ(bsz.log, 512u);
    EXPECT_EQ(blk_bs(blk)->bl.max_transfer, 2 * MiB);
    // Requests are aligned to the controller page, not to the 512-byte block: PRP entries describe
    // whole pages, so a smaller unit would need extra handling in the driver.
    EXPECT_EQ(blk_bs(blk)->bl.request_alignment, PAGE);
    blk_unref(blk);
    // Checked after the release, so the single reset covers the whole life of the node, closing
    // included, and the empty table shows that the queue memory was unmapped as well.
    EXPECT_EQ(rig.kernel.resets(), 1);
    EXPECT_THAT(rig.kernel.dma_table(), IsEmpty());
    rig.expect_clean();
}

TEST_F(NvmeTest, length_and_block_size_follow_the_namespace_format)
{
    NvmeRig rig;
    // The low bits of FLBAS select entry 1 of the format table, so 1000 blocks of 4096 bytes give
    // a length of 4096000 bytes.
    rig.model.config.nsze = 1000;
    rig.model.config.flbas = 1; /* 4096-byte blocks */
    BlockBackend *blk = rig.open();
    BlockSizes bsz;

    EXPECT_EQ(blk_getlength(blk), 1000 * 4096);
    ASSERT_EQ(blk_probe_blocksizes(blk, &bsz), 0);
    EXPECT_EQ(bsz.phys, 4096u);
    EXPECT_EQ(bsz.log, 4096u);
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, mdts_bounds_the_transfer_size)
{
    {
        NvmeRig rig;
        BlockBackend *blk = rig.open();
        // Twice the 2 MiB limit, so that the request has to be split.
        PageBuf buf = page_buf(4 * MiB);
        rig.model.clear_commands();
        EXPECT_EQ(blk_pread(blk, 0, 4 * MiB, buf.get(), BdrvRequestFlags(0)), 0);
        auto cmds = rig.model.commands_on(1);
        ASSERT_EQ(cmds.size(), 2u);
        for (const auto &c : cmds) {
            // The block count is zero-based: 4095 means 4096 blocks of 512 bytes, so each of the
            // two commands carries exactly 2 MiB.
            EXPECT_EQ(c.sqe.cdw12, 4095u);
        }
        blk_unref(blk);
        rig.expect_clean();
    }
    {
        NvmeRig rig;
        // MDTS is a power of two in units of the minimum page: 2^5 pages of 4096 bytes are 128
        // KiB, which is below the driver's own 2 MiB limit and therefore wins.
        rig.model.config.mdts = 5;
        BlockBackend *blk = rig.open();
        EXPECT_EQ(blk_bs(blk)->bl.max_transfer, 128 * 1024u);
        blk_unref(blk);
        rig.expect_clean();
    }
}

TEST_F(NvmeTest, bring_up_failures_leave_nothing_behind)
{
    // The rows follow the order of bring-up, so later rows have more to undo: from a refused
    // capability, through identify and queue creation, to the write cache setting. The last two
    // need BDRV_O_CACHE_DIRECT, because without it the driver leaves the write cache alone. The
    // doorbell row is 4096 bytes of registers plus four doorbells 4 << 12 = 16384 bytes apart,
    // together 69632, against a BAR of 16384.
    static const struct {
        const char *name;
        // The lambdas capture nothing, which lets them convert to this plain function pointer.
        // Each one runs before the driver is opened.
        void (*setup)(NvmeModel &m);
        int flags;
        int ret;
        const char *message;
    } cases[] = {
        {"no NVM command set", [](NvmeModel &m) { m.config.css = 0; }, 0, -EINVAL,
         "Device doesn't support NVMe command set"},
        {"identify controller",
         [](NvmeModel &m) { m.fail_command(0, nvme_admin_identify, 1, NVME_SC_INTERNAL); }, 0,
         -EIO, "Failed to identify controller"},
        {"identify namespace",
         [](NvmeModel &m) { m.fail_command(0, nvme_admin_identify, 0, NVME_SC_INTERNAL); }, 0,
         -EIO, "Failed to identify namespace"},
        {"namespace above NN", [](NvmeModel &m) { m.config.nn = 0; }, 0, -EIO,
         "Invalid namespace"},
        {"metadata", [](NvmeModel &m) { m.config.lbaf[0].ms = 8; }, 0, -EIO,
         "Namespaces with metadata are not yet supported"},
        {"blocks of 2^8", [](NvmeModel &m) { m.config.lbaf[0].lbads = 8; }, 0, -EIO,
         "Namespace has unsupported block size (2^8)"},
        {"blocks of 2^13", [](NvmeModel &m) { m.config.lbaf[0].lbads = 13; }, 0, -EIO,
         "Namespace has unsupported block size (2^13)"},
        {"doorbells past BAR 0", [](NvmeModel &m) { m.config.dstrd = 12; }, 0, -EINVAL,
         "NVMe doorbells need 69632 bytes of BAR 0, which has only 16384"},
        {"create CQ",
         [](NvmeModel &m) {
             // The third argument tells apart commands that share an opcode, such as the two
             // identify variants above. Here the opcode alone is enough, so it is -1.
             m.fail_command(0, nvme_admin_create_cq, -1, NVME_SC_INVALID_FIELD);
         },
         0, -EIO, "Failed to create CQ io queue [1]"},
        {"create SQ",
         [](NvmeModel &m) {
             m.fail_command(0, nvme_admin_create_sq, -1, NVME_SC_INVALID_FIELD);
         },
         0, -EIO, "Failed to create SQ io queue [1]"},
        {"direct cache without VWC", [](NvmeModel &m) { m.config.vwc = 0; },
         BDRV_O_CACHE_DIRECT, -EINVAL,
         "NVMe controller doesn't support write cache configuration"},
        {"write cache feature",
         [](NvmeModel &m) {
             // The feature number narrows the failure to the write cache setting.
             m.fail_command(0, nvme_admin_set_features, NVME_FEAT_FID_VOLATILE_WC,
                            NVME_SC_INVALID_FIELD);
         },
         BDRV_O_CACHE_DIRECT, -EINVAL, "Failed to configure NVMe write cache"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Counted outside the inner scope and again after it, so descriptors opened by the rig
        // have to balance too, not just those of the driver.
        int fds = open_fd_count();
        {
            NvmeRig rig;
            std::string message;
            c.setup(rig.model);
            EXPECT_EQ(rig.open_driver({}, BDRV_O_RDWR | c.flags, &message), c.ret);
            EXPECT_EQ(message, c.message);
            // Looked at while the rig still exists: the driver itself must have removed its
            // mappings on the error path.
            EXPECT_THAT(rig.kernel.dma_table(), IsEmpty());
            rig.expect_clean();
        }
        EXPECT_EQ(open_fd_count(), fds);
    }
}

/*
 * Doorbells lie a stride of 4 << CAP.DSTRD bytes apart: from stride 9 on
 * the I/O queue's lie past the first 8 KiB of BAR 0, and with stride 15,
 * the standard's largest, past 512 KiB.
 */
TEST_F(NvmeTest, doorbells_follow_the_stride_up_to_the_largest)
{
    // Both queue pairs need four strides after the first 4096 bytes of the BAR. Stride exponent 9
    // gives 4096 + 4 * 2048 = 12288 bytes and still fits 0x4000, 12 needs 69632, and 15 needs 4096
    // + 4 * 131072 = 528384, hence the larger BARs.
    static const struct {
        uint8_t dstrd;
        uint64_t bar_size;
    } cases[] = {{0, 0x4000}, {4, 0x4000}, {9, 0x4000}, {12, 0x20000}, {15, 0x100000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dstrd);
        NvmeRig rig;
        // The BAR size and the stride are fixed before the open, since bring-up reads both to
        // decide how much of the BAR to map.
        rig.kernel.bar_size[0] = c.bar_size;
        rig.model.config.dstrd = c.dstrd;
        BlockBackend *blk = rig.open();
        NVMeNodeState *s = NvmeRig::state(blk);
        size_t stride = (size_t)4 << c.dstrd;
        EXPECT_EQ(s->doorbell_stride, stride);
        // Doorbells alternate, submission then completion, for each queue. With exponent 9 the I/O
        // queue's lie at 4096 and 6144 bytes into the doorbell area.
        for (unsigned q = 0; q < 2; q++) {
            EXPECT_EQ((uintptr_t)s->queue_pairs[q]->sq.doorbell - (uintptr_t)s->doorbell_area,
                      2 * q * stride);
            EXPECT_EQ((uintptr_t)s->queue_pairs[q]->cq.doorbell - (uintptr_t)s->doorbell_area,
                      (2 * q + 1) * stride);
        }

        // Correct pointers alone wouldn't show that the mapping reaches that far, so real traffic
        // has to ring the doorbells and get its data through.
        std::vector<uint8_t> data = pattern(2 * PAGE, c.dstrd);
        PageBuf buf = page_buf(2 * PAGE);
        ASSERT_EQ(blk_pwrite(blk, 3 * PAGE, data.size(), data.data(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(rig.model.namespace_bytes(1, 3 * PAGE, data.size()), data);
        ASSERT_EQ(blk_pread(blk, 3 * PAGE, 2 * PAGE, buf.get(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(memcmp(buf.get(), data.data(), data.size()), 0);
        blk_unref(blk);
        EXPECT_THAT(rig.kernel.dma_table(), IsEmpty());
        rig.expect_clean();
    }
}

/* Namespace identifiers end at 0xFFFFFFFE (0xFFFFFFFF names them all). */
TEST_F(NvmeTest, namespaces_above_the_largest_identifier_are_refused)
{
    // Cut down to 32 bits, 0x100000001 would become 1, an existing namespace, and the wrong data
    // would be opened without an error. The check therefore has to be made on the full 64-bit
    // value.
    for (uint64_t id : {uint64_t{0xFFFFFFFF}, uint64_t{0x100000001}, uint64_t{UINT64_MAX}}) {
        SCOPED_TRACE(id);
        int fds = open_fd_count();
        {
            NvmeRig rig;
            std::string message, text = std::to_string(id);
            EXPECT_EQ(rig.open_driver({{"namespace", text.c_str()}}, BDRV_O_RDWR, &message),
                      -EINVAL);
            EXPECT_EQ(message, string_printf(NVME_MSG_NAMESPACE_RANGE, id, NVME_NSID_MAX));
            // The number is refused before the first admin command goes out, without asking the
            // controller.
            EXPECT_THAT(rig.model.commands(), IsEmpty());
            rig.expect_clean();
        }
        EXPECT_EQ(open_fd_count(), fds);
    }

    /* The largest opens, and names itself in full. */
    NvmeRig rig;
    // The controller has to announce this many namespaces, or the identifier would be refused as
    // lying above NN.
    rig.model.config.nn = 0xFFFFFFFE;
    BlockBackend *blk = rig.open({{"namespace", "4294967294"}});
    auto cmds = rig.model.commands_on(0);
    ASSERT_GE(cmds.size(), 2u);
    // The second admin command is the namespace identify; the number must arrive unsigned and
    // uncut.
    EXPECT_EQ(cmds[1].sqe.nsid, 0xFFFFFFFEu);
    bdrv_refresh_filename(blk_bs(blk));
    EXPECT_STREQ(blk_bs(blk)->exact_filename, "nvme://0000:01:00.0/4294967294");
    std::vector<uint8_t> data = pattern(PAGE, 3);
    ASSERT_EQ(blk_pwrite(blk, 0, PAGE, data.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(rig.model.namespace_bytes(0xFFFFFFFE, 0, PAGE), data);
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, direct_cache_turns_the_write_cache_off)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open({}, BDRV_O_RDWR | BDRV_O_CACHE_DIRECT);
    // The four commands of an ordinary bring-up come first, so the feature command is the fifth,
    // sent once the I/O queue exists. Feature 6 is the volatile write cache, and the zero in cdw11
    // clears its enable bit.
    auto cmds = rig.model.commands_on(0);
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(cmds[4].sqe.opcode, nvme_admin_set_features);
    EXPECT_EQ(cmds[4].sqe.cdw10, 0x06u);
    EXPECT_EQ(cmds[4].sqe.cdw11, 0u);
    EXPECT_FALSE(rig.model.write_cache_enabled());
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, handshakes_time_out_after_the_controller_timeout)
{
    // A controller that never drops its ready bit fails the first handshake, after the disable.
    // One that never raises it fails the second, after the enable. The message tells which wait
    // expired.
    static const struct {
        bool never_ready, never_unready;
        const char *message;
    } cases[] = {
        {true, false, "Timeout while waiting for device to start (500 ms)"},
        {false, true, "Timeout while waiting for device to reset (500 ms)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        NvmeRig rig;
        std::string message;
        // The timeout field counts half seconds, so 1 keeps the test short and gives the 500 ms in
        // the messages.
        rig.model.config.to = 1;
        rig.model.config.never_ready = c.never_ready;
        rig.model.config.never_unready = c.never_unready;
        gint64 start = g_get_monotonic_time();
        EXPECT_EQ(rig.open_driver({}, BDRV_O_RDWR, &message), -ETIMEDOUT);
        // The clock counts microseconds. Just the lower bound is checked, as a loaded machine may
        // take longer.
        EXPECT_GE(g_get_monotonic_time() - start, 500 * 1000);
        EXPECT_EQ(message, c.message);
        EXPECT_THAT(rig.kernel.dma_table(), IsEmpty());
        rig.expect_clean();
    }
}

TEST_F(NvmeTest, controller_timeout_is_half_seconds_of_to_capped_at_thirty_seconds)
{
    // The value 60 reaches the limit exactly, 60 * 500 = 30000 ms, while 255 would give 127500 ms
    // and is cut.
    static const struct {
        uint64_t to;
        int64_t ms;
    } cases[] = {{0, 0}, {1, 500}, {4, 2000}, {60, 30000}, {255, 30000}};
    for (const auto &c : cases) {
        // The field occupies bits 24 to 31 of the capability register. The bits set below it must
        // not leak into the result.
        EXPECT_EQ(nvme_controller_timeout_ms(c.to << 24 | 0xffff), c.ms) << c.to;
    }
}

TEST_F(NvmeTest, a_handshake_delay_within_the_timeout_is_waited_out)
{
    NvmeRig rig;
    // The ready bit comes 50 ms late, so an open that looked at the status once instead of polling
    // would fail.
    rig.model.config.ready_delay_ms = 50;
    BlockBackend *blk = rig.open();
    EXPECT_EQ(blk_getlength(blk), 32768 * 512);
    blk_unref(blk);
    rig.expect_clean();
}

/* ---- Data path ---- */

TEST_F(NvmeTest, data_lands_at_its_block_and_reads_back)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    std::vector<uint8_t> data = pattern(3 * PAGE, 1), other = pattern(PAGE, 2);
    std::vector<uint8_t> buf(3 * PAGE);

    // Page 5 starts at block 5 * 8 = 40, since a page holds eight 512-byte blocks. Three pages are
    // 24 blocks, written as 23 in the zero-based count. The upper half of the block number, in
    // cdw11, stays zero this low in the namespace.
    ASSERT_EQ(blk_pwrite(blk, 5 * PAGE, data.size(), data.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(rig.model.namespace_bytes(1, 5 * PAGE, data.size()), data);
    auto cmd = rig.model.commands_on(1).back().sqe;
    EXPECT_EQ(cmd.opcode, nvme_cmd_write);
    EXPECT_EQ(cmd.cdw10, 5u * 8);
    EXPECT_EQ(cmd.cdw11, 0u);
    EXPECT_EQ(cmd.cdw12, 3u * 8 - 1);
    EXPECT_EQ(cmd.nsid, 1u);

    // The data is placed in the namespace directly, so this read is checked without depending on
    // the driver's own write path.
    rig.model.fill_namespace(1, 9 * PAGE, other.data(), other.size());
    ASSERT_EQ(blk_pread(blk, 9 * PAGE, PAGE, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_TRUE(std::equal(other.begin(), other.end(), buf.begin()));
    ASSERT_EQ(blk_pread(blk, 5 * PAGE, data.size(), buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, data);
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, prp2_is_zero_the_second_page_or_the_slots_list)
{
    // One page needs just PRP1, two pages fit in PRP1 and PRP2, and from three on PRP2 points to a
    // list. The buffer is contiguous in IOVA space, which is why the second page lies at prp1 +
    // PAGE.
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    NVMeQueuePair *io = NvmeRig::state(blk)->queue_pairs[1];
    PageBuf buf = page_buf(3 * PAGE);

    for (size_t pages : {1, 2, 3}) {
        SCOPED_TRACE(pages);
        ASSERT_EQ(blk_pread(blk, 0, pages * PAGE, buf.get(), BdrvRequestFlags(0)), 0);
        auto cmd = rig.model.commands_on(1).back().sqe;
        // Identifiers start at 1 while the request array starts at 0. The slot can still be
        // examined after completion, because no later command has reused it.
        const NVMeRequest &req = io->requests[cmd.cid - 1];
        switch (pages) {
        case 1:
            EXPECT_EQ(cmd.prp2, 0u);
            break;
        case 2:
            EXPECT_EQ(cmd.prp2, cmd.prp1 + PAGE);
            break;
        case 3:
            // Entry 0 of the slot's page repeats PRP1, so the list handed to the controller starts
            // at entry 1, eight bytes in.
            EXPECT_EQ(cmd.prp2, req.prp_page_iova + 8);
            break;
        }
    }
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, two_mib_fill_the_prp_list_with_511_entries)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    NVMeQueuePair *io = NvmeRig::state(blk)->queue_pairs[1];
    // 2 MiB are 512 pages: the first goes in PRP1 and the other 511 fill entries 1 to 511.
    // Together with entry 0 that uses up the 4096-byte list page, which is why a transfer can't be
    // larger without chaining lists.
    std::vector<uint8_t> data = pattern(2 * MiB, 3);
    PageBuf buf = page_buf(2 * MiB);

    rig.model.fill_namespace(1, 4 * MiB, data.data(), data.size());
    ASSERT_EQ(blk_pread(blk, 4 * MiB, 2 * MiB, buf.get(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(memcmp(buf.get(), data.data(), data.size()), 0);
    auto cmds = rig.model.commands_on(1);
    // The open sends nothing on the I/O queue, so the read is the one command there even though
    // the log wasn't cleared.
    ASSERT_EQ(cmds.size(), 1u);
    const NVMeRequest &req = io->requests[cmds[0].sqe.cid - 1];
    EXPECT_EQ(cmds[0].sqe.prp2, req.prp_page_iova + 8);
    const uint64_t *list = static_cast<const uint64_t *>(req.prp_page);
    EXPECT_EQ(list[0], cmds[0].sqe.prp1);
    int entries = 0;
    for (int i = 1; i < 512; i++) {
        // Counting matches instead of checking each entry gives one failure with the number of
        // good entries, not hundreds of lines.
        entries += list[i] == cmds[0].sqe.prp1 + i * PAGE;
    }
    EXPECT_EQ(entries, 511);
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, fua_write_sets_the_bit_and_sends_no_flush)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    std::vector<uint8_t> data = pattern(PAGE, 4);

    rig.model.clear_commands();
    ASSERT_EQ(blk_pwrite(blk, 0, PAGE, data.data(), BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    auto cmds = rig.model.commands_on(1);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].sqe.opcode, nvme_cmd_write);
    // Bit 30 is force unit access, and 7 is the zero-based count of eight blocks. The controller
    // makes this write durable itself, so a flush after it would be wasted.
    EXPECT_EQ(cmds[0].sqe.cdw12, 1u << 30 | 7);
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, unaligned_elements_go_through_a_bounce_buffer)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    BlockDriverState *bs = blk_bs(blk);
    std::vector<uint8_t> data = pattern(2 * PAGE, 5);
    // Three pages leave room for two pages of data behind the 512-byte offset that breaks the
    // alignment.
    PageBuf backing = page_buf(3 * PAGE);
    uint8_t *odd = backing.get() + 512;

    rig.model.fill_namespace(1, 2 * PAGE, data.data(), data.size());
    ASSERT_EQ(blk_pread(blk, 2 * PAGE, 2 * PAGE, odd, BdrvRequestFlags(0)), 0);
    EXPECT_EQ(memcmp(odd, data.data(), data.size()), 0);
    std::vector<uint8_t> other = pattern(2 * PAGE, 6);
    // The buffer is refilled with different data before the write, so stale contents of a bounce
    // buffer from the read would be noticed.
    memcpy(odd, other.data(), other.size());
    ASSERT_EQ(blk_pwrite(blk, 6 * PAGE, 2 * PAGE, odd, BdrvRequestFlags(0)), 0);
    EXPECT_EQ(rig.model.namespace_bytes(1, 6 * PAGE, other.size()), other);
    // One aligned request makes the counters differ: two unaligned accesses from above and one
    // aligned.
    PageBuf aligned = page_buf(PAGE);
    ASSERT_EQ(blk_pread(blk, 0, PAGE, aligned.get(), BdrvRequestFlags(0)), 0);

    BlockStatsSpecific *stats = bs->drv->bdrv_get_specific_stats(bs);
    EXPECT_EQ(stats->driver, BLOCKDEV_DRIVER_NVME);
    EXPECT_EQ(stats->u.nvme.unaligned_accesses, 2u);
    EXPECT_EQ(stats->u.nvme.aligned_accesses, 1u);
    EXPECT_EQ(stats->u.nvme.completion_errors, 0u);
    // The same counters go through the schema visitor too, which checks the member names and that
    // the driver tag selects the right branch.
    EXPECT_TRUE(same_json(write_value(visit_type_BlockStatsSpecific, stats),
                          R"({"driver": "nvme", "completion-errors": 0,
                              "aligned-accesses": 1, "unaligned-accesses": 2})"));
    yapi_free_BlockStatsSpecific(stats);
    blk_unref(blk);
    rig.expect_clean();
}

/* ---- Zero writes, discard, flush, truncate ---- */

TEST_F(NvmeTest, zero_writes_carry_the_block_count_and_no_flags)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    // Filled with a non-zero byte, so that zeroed blocks stand out and the pages on either side
    // can show an overrun.
    std::vector<uint8_t> ones(16 * PAGE, 0xAA);

    rig.model.fill_namespace(1, 0, ones.data(), ones.size());
    rig.model.clear_commands();
    ASSERT_EQ(blk_pwrite_zeroes(blk, PAGE, 2 * PAGE, BdrvRequestFlags(0)), 0);
    auto cmds = rig.model.commands_on(1);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].sqe.opcode, nvme_cmd_write_zeroes);
    // The range starts at page 1, which is block 8, and its 16 blocks are sent as 15.
    EXPECT_EQ(cmds[0].sqe.cdw10, 8u);
    EXPECT_EQ(cmds[0].sqe.cdw12, 15u);
    EXPECT_EQ(rig.model.namespace_bytes(1, PAGE, 2 * PAGE), std::vector<uint8_t>(2 * PAGE));
    EXPECT_EQ(rig.model.namespace_bytes(1, 0, PAGE), std::vector<uint8_t>(PAGE, 0xAA));
    EXPECT_EQ(rig.model.namespace_bytes(1, 3 * PAGE, PAGE), std::vector<uint8_t>(PAGE, 0xAA));

    /* Neither flag reaches the command; force-unit-access becomes a flush. */
    rig.model.clear_commands();
    ASSERT_EQ(
        blk_pwrite_zeroes(blk, 0, PAGE,
                          BdrvRequestFlags(BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP)),
        0);
    cmds = rig.model.commands_on(1);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].sqe.opcode, nvme_cmd_write_zeroes);
    // The value is the bare count of eight blocks: a flag passed on to the command would add a
    // high bit here.
    EXPECT_EQ(cmds[0].sqe.cdw12, 7u);
    EXPECT_EQ(cmds[1].sqe.opcode, nvme_cmd_flush);
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, a_large_zero_write_is_split_at_65536_blocks)
{
    NvmeRig rig;
    // The default of 32768 blocks would be too small: the request covers 65536 + 8 blocks.
    rig.model.config.nsze = 70000;
    BlockBackend *blk = rig.open();

    rig.model.clear_commands();
    ASSERT_EQ(blk_pwrite_zeroes(blk, 0, 32 * MiB + PAGE, BdrvRequestFlags(0)), 0);
    auto cmds = rig.model.commands_on(1);
    ASSERT_EQ(cmds.size(), 2u);
    // The 16-bit zero-based count tops out at 0xFFFF, or 65536 blocks (32 MiB). The remaining page
    // follows as eight blocks starting at block 65536.
    EXPECT_EQ(cmds[0].sqe.cdw12, 0xFFFFu);
    EXPECT_EQ(cmds[1].sqe.cdw10, 65536u);
    EXPECT_EQ(cmds[1].sqe.cdw12, 7u);
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, zero_write_and_discard_slots_without_support_or_length)
{
    NvmeRig rig;
    rig.model.config.oncs = 0;
    BlockBackend *blk = rig.open();
    BlockDriverState *bs = blk_bs(blk);

    rig.model.clear_commands();
    // The driver's coroutine callbacks are called directly, so the test sees their own return
    // values and not the result of a fallback in the block layer.
    test_co_run([&] {
        EXPECT_EQ(bs->drv->bdrv_co_pwrite_zeroes(bs, 0, PAGE, BdrvRequestFlags(0)), -ENOTSUP);
        EXPECT_EQ(bs->drv->bdrv_co_pdiscard(bs, 0, PAGE), -ENOTSUP);
    });
    // Support is switched on by hand to get past that check and reach the length check. A
    // zero-based count can't express zero blocks, so an empty request has to succeed without
    // sending a command.
    NvmeRig::state(blk)->can_write_zeroes = true;
    test_co_run(
        [&] { EXPECT_EQ(bs->drv->bdrv_co_pwrite_zeroes(bs, 0, 0, BdrvRequestFlags(0)), 0); });
    EXPECT_THAT(rig.model.commands_on(1), IsEmpty());
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, discard_sends_one_deallocate_range)
{
    NvmeRig rig;
    // The node is opened with unmapping allowed, so that the discard gets as far as the driver.
    BlockBackend *blk = rig.open({}, BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
    std::vector<uint8_t> ones(8 * PAGE, 0x55);

    rig.model.fill_namespace(1, 0, ones.data(), ones.size());
    rig.model.clear_commands();
    ASSERT_EQ(blk_pdiscard(blk, 2 * PAGE, 3 * PAGE, BdrvRequestFlags(0)), 0);
    auto cmds = rig.model.commands_on(1);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].sqe.opcode, nvme_cmd_dsm);
    // The number of ranges is zero-based, so 0 means one. Bit 2 of cdw11 asks for deallocation,
    // and a single range entry needs no second PRP.
    EXPECT_EQ(cmds[0].sqe.cdw10, 0u);
    EXPECT_EQ(cmds[0].sqe.cdw11, 0x4u);
    EXPECT_EQ(cmds[0].sqe.prp2, 0u);
    EXPECT_EQ(rig.model.namespace_bytes(1, 2 * PAGE, 3 * PAGE), std::vector<uint8_t>(3 * PAGE));
    EXPECT_EQ(rig.model.namespace_bytes(1, PAGE, PAGE), std::vector<uint8_t>(PAGE, 0x55));
    EXPECT_EQ(rig.model.namespace_bytes(1, 5 * PAGE, PAGE), std::vector<uint8_t>(PAGE, 0x55));
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, flush_sends_opcode_zero)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    std::vector<uint8_t> data = pattern(PAGE, 7);

    // A write comes first, so that the flush has something to follow. Its command is then cleared
    // from the log.
    ASSERT_EQ(blk_pwrite(blk, 0, PAGE, data.data(), BdrvRequestFlags(0)), 0);
    rig.model.clear_commands();
    ASSERT_EQ(blk_flush(blk), 0);
    auto cmds = rig.model.commands_on(1);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].sqe.opcode, nvme_cmd_flush);
    EXPECT_EQ(cmds[0].sqe.nsid, 1u);
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, truncate_only_accepts_the_current_length)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open({}, BDRV_O_RDWR | BDRV_O_WANT_RESIZE);
    BlockDriverState *bs = blk_bs(blk);
    const int64_t len = 32768 * 512;
    // An inexact request may ask for less than the device has, and then succeeds with the length
    // unchanged. Growing fails either way, but with different errors, and an exact request fails
    // for any other length. Preallocation is refused even at the current length.
    static const struct {
        int64_t delta;
        bool exact;
        PreallocMode prealloc;
        int ret;
        const char *message;
    } cases[] = {
        {0, false, PREALLOC_MODE_OFF, 0, TEST_NO_ERROR},
        {0, true, PREALLOC_MODE_OFF, 0, TEST_NO_ERROR},
        {-(int64_t)PAGE, false, PREALLOC_MODE_OFF, 0, TEST_NO_ERROR},
        {PAGE, false, PREALLOC_MODE_OFF, -EINVAL, "Cannot grow NVMe devices"},
        {PAGE, true, PREALLOC_MODE_OFF, -ENOTSUP, "Cannot resize NVMe devices"},
        {-(int64_t)PAGE, true, PREALLOC_MODE_OFF, -ENOTSUP, "Cannot resize NVMe devices"},
        {0, false, PREALLOC_MODE_FALLOC, -ENOTSUP, "Unsupported preallocation mode 'falloc'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        ErrorCatch e;
        // No case expects 1, so a callback that never ran can't pass for a success.
        int ret = 1;
        test_co_run([&] {
            ret = bs->drv->bdrv_co_truncate(bs, len + c.delta, c.exact, c.prealloc,
                                            BdrvRequestFlags(0), &e.err);
        });
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(e.text(), c.message);
    }
    EXPECT_EQ(blk_getlength(blk), len);
    blk_unref(blk);
    rig.expect_clean();
}

/* ---- Queue pairs ---- */

TEST_F(NvmeTest, slots_are_handed_out_from_the_highest_identifier)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    NVMeQueuePair *io = NvmeRig::state(blk)->queue_pairs[1];

    NVMeRequest *a = nvme_get_free_req_nowait(io);
    NVMeRequest *b = nvme_get_free_req_nowait(io);
    EXPECT_EQ(a->cid, 127);
    EXPECT_EQ(b->cid, 126);
    // Both slots go back before the node is closed, in the reverse of the order they were taken.
    nvme_put_free_req_and_wake(io, b);
    nvme_put_free_req_and_wake(io, a);
    blk_unref(blk);
    rig.expect_clean();
}

// Collects the outcome of one asynchronous request. The value -EINPROGRESS means that the callback
// hasn't run yet, so the object must outlive the request and keep its address.
struct AioResult {
    int ret = -EINPROGRESS;
    static void cb(void *opaque, int ret) { static_cast<AioResult *>(opaque)->ret = ret; }
};

TEST_F(NvmeTest, the_128th_command_waits_for_a_free_slot)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    // One more than the 127 slots. A ring of 128 entries can hold just 127 commands, because a
    // completely full ring would look the same as an empty one.
    const int n = 128;
    std::vector<PageBuf> bufs;
    // These vectors get their full size up front, since requests keep pointers to their elements.
    // The list of buffers may grow, as moving a PageBuf doesn't move the memory it owns.
    std::vector<struct iovec> iovs(n);
    std::vector<YOVAIOVector> yiovs(n);
    std::vector<AioResult> results(n);

    rig.model.hold_completions(1, true);
    for (int i = 0; i < n; i++) {
        bufs.push_back(page_buf(PAGE));
        yova_iovec_init_buf(&yiovs[i], &iovs[i], bufs[i].get(), PAGE);
        blk_aio_preadv(blk, i * PAGE, &yiovs[i], BdrvRequestFlags(0), AioResult::cb,
                       &results[i]);
    }
    ASSERT_TRUE(rig.model.await([&] { return rig.model.held_completions() == 127; }));
    EXPECT_EQ(rig.model.commands_on(1).size(), 127u);

    /* The admin queue answers at once when it has no slot left. */
    NVMeQueuePair *admin = NvmeRig::state(blk)->queue_pairs[0];
    // Taking every admin slot by hand stands for 127 admin commands in flight. The synchronous
    // admin call must then return -EBUSY at once, and the slots go back afterwards so that the
    // queue is usable again.
    std::vector<NVMeRequest *> taken;
    while (NVMeRequest *req = nvme_get_free_req_nowait(admin)) {
        taken.push_back(req);
    }
    EXPECT_EQ(taken.size(), 127u);
    NvmeCmd cmd = {};
    cmd.opcode = NVME_ADM_CMD_IDENTIFY;
    EXPECT_EQ(nvme_admin_cmd_sync(blk_bs(blk), &cmd), -EBUSY);
    for (NVMeRequest *req : taken) {
        nvme_put_free_req_and_wake(admin, req);
    }

    // One completion frees one slot, which must wake the waiting request and let the 128th command
    // out.
    rig.model.release_completions(1);
    ASSERT_TRUE(iterate_until([&] { return rig.model.commands_on(1).size() == 128; }));
    // Holding is switched off before the rest is released. In the other order the last command's
    // completion could still be held back after the release, and its callback would never run.
    rig.model.hold_completions(1, false);
    rig.model.release_completions();
    ASSERT_TRUE(iterate_until([&] {
        return std::all_of(results.begin(), results.end(),
                           [](const AioResult &r) { return r.ret != -EINPROGRESS; });
    }));
    for (const AioResult &r : results) {
        EXPECT_EQ(r.ret, 0);
    }
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, completion_head_wraps_and_stale_phase_entries_are_left)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    NVMeNodeState *s = NvmeRig::state(blk);
    NVMeQueuePair *io = s->queue_pairs[1];
    PageBuf buf = page_buf(PAGE);

    // The reads run one after another over a ring of 128 entries, so the head passes the end once
    // and stands at 130 - 128 = 2. The phase has flipped with that pass.
    for (int i = 0; i < 130; i++) {
        ASSERT_EQ(blk_pread(blk, 0, PAGE, buf.get(), BdrvRequestFlags(0)), 0);
    }
    EXPECT_EQ(io->cq.head, 2);
    EXPECT_EQ(io->phase, 1);

    CapturedOutput err(STDERR_FILENO);
    // The planted entry names a valid identifier but carries the phase of the previous pass. If
    // the driver looked at the identifier alone, it would consume the entry and move the head.
    rig.model.plant_stale_entry(1, 127);
    /* The interrupt is taken (the notifier drained) without taking the entry. */
    struct pollfd pfd = {event_notifier_get_fd(&s->interrupt_notifier), POLLIN, 0};
    ASSERT_TRUE(iterate_until([&] { return poll(&pfd, 1, 0) == 0; }));
    EXPECT_EQ(io->cq.head, 2);
    std::vector<uint8_t> data = pattern(PAGE, 8);
    rig.model.fill_namespace(1, PAGE, data.data(), data.size());
    ASSERT_EQ(blk_pread(blk, PAGE, PAGE, buf.get(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(memcmp(buf.get(), data.data(), PAGE), 0);
    // The genuine completion overwrites the stale entry at index 2 and moves the head by one, with
    // no error counted and nothing printed.
    EXPECT_EQ(io->cq.head, 3);
    EXPECT_EQ(s->counters.completion_errors, 0u);
    EXPECT_EQ(err.take(), "");
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, completions_with_unknown_identifiers_are_reported_and_skipped)
{
    // Valid identifiers run from 1 to 127, so 0 and 128 fall just outside and would index beyond
    // the request array if used. Identifiers 1 and 5 are valid but idle, and completing them would
    // run a callback that isn't there.
    static const struct {
        uint16_t cid;
        bool in_range;
    } cases[] = {
        {0, false},
        {128, false},
        /* In range, but its slot holds no command (slots go out from 127 down). */
        {1, true},
        {5, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cid);
        NvmeRig rig;
        BlockBackend *blk = rig.open();
        PageBuf buf = page_buf(PAGE);
        std::vector<uint8_t> data = pattern(PAGE, 9);

        rig.model.post_bogus_completion(1, c.cid);
        // Waits until the model has posted the entry, so that the read's own completion is sure to
        // come after it in the ring.
        rig.model.sync();
        rig.model.fill_namespace(1, 0, data.data(), data.size());
        CapturedOutput err(STDERR_FILENO);
        ASSERT_EQ(blk_pread(blk, 0, PAGE, buf.get(), BdrvRequestFlags(0)), 0);
        std::string warning =
            c.in_range ? string_printf(NVME_MSG_CID_NOT_IN_FLIGHT, c.cid)
                       : string_printf(NVME_MSG_UNEXPECTED_CID, c.cid, NVME_NUM_REQS);
        EXPECT_THAT(err.take(), testing::HasSubstr("warning: " + warning + "\n"));
        EXPECT_EQ(memcmp(buf.get(), data.data(), PAGE), 0);
        // A second read shows that the queue keeps going: the head moved past the bogus entry and
        // no slot was lost.
        ASSERT_EQ(blk_pread(blk, 0, PAGE, buf.get(), BdrvRequestFlags(0)), 0);
        blk_unref(blk);
        rig.expect_clean();
    }
}

TEST_F(NvmeTest, status_codes_become_errno_values_and_count_as_errors)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    BlockDriverState *bs = blk_bs(blk);
    PageBuf buf = page_buf(PAGE);
    // Codes 1 and 2 have errors of their own and the others become -EIO. The last row, type 3 with
    // code 1, still gives -ENOSYS, so the low eight bits choose the error while a non-zero type is
    // enough to make the command fail.
    static const struct {
        uint16_t sc;
        int ret;
    } cases[] = {
        {1, -ENOSYS},
        {2, -EINVAL},
        {3, -EIO},
        {4, -EIO},
        /* Status code type in bits 8-10: any type but 0 fails, even with code 0. */
        {3 << 8, -EIO},
        {1 << 8, -EIO},
        {7 << 8, -EIO},
        {3 << 8 | 1, -ENOSYS},
    };

    uint64_t errors = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sc);
        // Each armed failure hits a single command, which is why the read after the loop succeeds
        // without anything being reset.
        rig.model.fail_command(1, nvme_cmd_read, -1, c.sc);
        EXPECT_EQ(blk_pread(blk, 0, PAGE, buf.get(), BdrvRequestFlags(0)), c.ret);
        BlockStatsSpecific *stats = bs->drv->bdrv_get_specific_stats(bs);
        EXPECT_EQ(stats->u.nvme.completion_errors, ++errors);
        yapi_free_BlockStatsSpecific(stats);
    }
    EXPECT_EQ(blk_pread(blk, 0, PAGE, buf.get(), BdrvRequestFlags(0)), 0);
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, reads_in_one_deferred_section_ring_the_doorbell_once)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    const int n = 16;
    std::vector<PageBuf> bufs;
    std::vector<struct iovec> iovs(n);
    std::vector<YOVAIOVector> yiovs(n);
    std::vector<AioResult> results(n);

    // Started after the open, so that doorbell writes from bring-up are not in the captured text.
    TraceCapture trace({"nvme_kick"});
    // Inside the section the submissions are queued, but the doorbell write is put off until
    // defer_call_end(). Without it, 16 reads could cause up to 16 register writes.
    defer_call_begin();
    for (int i = 0; i < n; i++) {
        bufs.push_back(page_buf(PAGE));
        yova_iovec_init_buf(&yiovs[i], &iovs[i], bufs[i].get(), PAGE);
        blk_aio_preadv(blk, i * PAGE, &yiovs[i], BdrvRequestFlags(0), AioResult::cb,
                       &results[i]);
    }
    defer_call_end();
    ASSERT_TRUE(iterate_until([&] {
        return std::all_of(results.begin(), results.end(),
                           [](const AioResult &r) { return r.ret != -EINPROGRESS; });
    }));
    std::string text = trace.take();
    size_t kicks = 0;
    // The newline is part of the search text, so that a queue number merely starting with 1
    // wouldn't be counted.
    for (size_t pos = 0; (pos = text.find("q #1\n", pos)) != std::string::npos; pos++) {
        kicks++;
    }
    EXPECT_EQ(kicks, 1u) << text;
    EXPECT_EQ(rig.model.commands_on(1).size(), (size_t)n);
    blk_unref(blk);
    rig.expect_clean();
}

/* ---- DMA mappings ---- */

TEST_F(NvmeTest, a_registered_buffer_is_mapped_once)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    PageBuf buf = page_buf(4 * PAGE);

    ASSERT_TRUE(blk_register_buf(blk, buf.get(), 4 * PAGE, &error_abort));
    auto table = rig.kernel.dma_table();
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const VfioKernel::DmaMapping &m) {
        return m.vaddr == (uintptr_t)buf.get() && m.size == 4 * PAGE;
    }));
    // The count is taken after registration, so any increase during the reads would mean a
    // temporary mapping was made for memory already mapped.
    size_t maps = rig.kernel.ioctl_count(VFIO_IOMMU_MAP_DMA);
    for (int i = 0; i < 3; i++) {
        // The reads start one page into the buffer, so the driver has to find an address inside
        // the registered range and not just its start.
        ASSERT_EQ(blk_pread(blk, i * PAGE, 2 * PAGE, buf.get() + PAGE, BDRV_REQ_REGISTERED_BUF),
                  0);
    }
    EXPECT_EQ(rig.kernel.ioctl_count(VFIO_IOMMU_MAP_DMA), maps);
    blk_unregister_buf(blk, buf.get(), 4 * PAGE);
    table = rig.kernel.dma_table();
    EXPECT_FALSE(std::any_of(table.begin(), table.end(), [&](const VfioKernel::DmaMapping &m) {
        return m.vaddr == (uintptr_t)buf.get();
    }));
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, running_out_of_mappings_with_nothing_in_flight_resets_the_zone)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    // Earlier buffers are kept alive, so each write gets a new address. A freed buffer could come
    // back at the same address and hide the shortage.
    std::vector<PageBuf> bufs;

    // Room for two more mappings: the first two writes fit and the third runs out. As each write
    // has finished before the next begins, the temporary mappings can be dropped at once.
    rig.kernel.max_mappings = rig.kernel.dma_table().size() + 2;
    for (int i = 0; i < 6; i++) {
        std::vector<uint8_t> data = pattern(PAGE, 20 + i);
        bufs.push_back(page_buf(PAGE));
        memcpy(bufs[i].get(), data.data(), PAGE);
        ASSERT_EQ(blk_pwrite(blk, i * PAGE, PAGE, bufs[i].get(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(rig.model.namespace_bytes(1, i * PAGE, PAGE), data);
    }
    EXPECT_GE(rig.kernel.ioctl_count(VFIO_IOMMU_UNMAP_DMA), 1u);
    blk_unref(blk);
    rig.expect_clean();
}

TEST_F(NvmeTest, running_out_while_others_hold_mappings_waits_for_them)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    std::vector<uint8_t> a = pattern(PAGE, 30), b = pattern(PAGE, 31);
    PageBuf abuf = page_buf(PAGE), bbuf = page_buf(PAGE);
    memcpy(abuf.get(), a.data(), PAGE);
    memcpy(bbuf.get(), b.data(), PAGE);
    struct iovec aiov, biov;
    YOVAIOVector ayiov, byiov;
    yova_iovec_init_buf(&ayiov, &aiov, abuf.get(), PAGE);
    yova_iovec_init_buf(&byiov, &biov, bbuf.get(), PAGE);
    AioResult ar, br;

    // One free mapping is left, and the first write takes it. With its completion held back the
    // mapping stays in use, so the second write can't clear the temporary zone and has to wait.
    rig.kernel.max_mappings = rig.kernel.dma_table().size() + 1;
    rig.model.hold_completions(1, true);
    blk_aio_pwritev(blk, 0, &ayiov, BdrvRequestFlags(0), AioResult::cb, &ar);
    ASSERT_TRUE(rig.model.await([&] { return rig.model.held_completions() == 1; }));
    blk_aio_pwritev(blk, PAGE, &byiov, BdrvRequestFlags(0), AioResult::cb, &br);
    // A few non-blocking passes give the second write every chance to go ahead wrongly before its
    // absence from the log is checked.
    for (int i = 0; i < 4; i++) {
        aio_poll(yova_get_aio_context(), false);
    }
    // Just the first write's page is accounted for; a waiting request must not count bytes that it
    // hasn't mapped.
    EXPECT_EQ(NvmeRig::state(blk)->mapped_bytes, (int)PAGE);
    EXPECT_EQ(rig.model.commands_on(1).size(), 1u);
    // Holding ends before the release, so the second write, sent once the first gives up its
    // mapping, completes normally.
    rig.model.hold_completions(1, false);
    rig.model.release_completions();
    ASSERT_TRUE(
        iterate_until([&] { return ar.ret != -EINPROGRESS && br.ret != -EINPROGRESS; }));
    EXPECT_EQ(ar.ret, 0);
    EXPECT_EQ(br.ret, 0);
    EXPECT_EQ(rig.model.namespace_bytes(1, 0, PAGE), a);
    EXPECT_EQ(rig.model.namespace_bytes(1, PAGE, PAGE), b);
    blk_unref(blk);
    rig.expect_clean();
}

/*
 * The second element of a write runs out of mappings. The reset that makes
 * room drops the first element's mapping as well, so the first element is
 * mapped again: the controller never reaches an unmapped address.
 */
TEST_F(NvmeTest, a_reset_mid_vector_maps_the_whole_vector_again)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    std::vector<uint8_t> data = pattern(2 * PAGE, 40);
    // Two separate allocations, so that each element needs a mapping of its own.
    PageBuf first = page_buf(PAGE), second = page_buf(PAGE);
    memcpy(first.get(), data.data(), PAGE);
    memcpy(second.get(), data.data() + PAGE, PAGE);
    struct iovec iov[2] = {{first.get(), PAGE}, {second.get(), PAGE}};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, iov, 2);

    /* The identify buffer's temporary mapping is live: one more fits, not two. */
    rig.kernel.max_mappings = rig.kernel.dma_table().size() + 1;
    ASSERT_EQ(blk_pwritev(blk, 3 * PAGE, 2 * PAGE, &yiov, BdrvRequestFlags(0)), 0);
    EXPECT_EQ(rig.model.namespace_bytes(1, 3 * PAGE, 2 * PAGE), data);
    // A first PRP entry still pointing at the dropped mapping would show up here as a fault, even
    // if the data happened to look right.
    EXPECT_EQ(rig.kernel.dma_faults(), 0u);
    blk_unref(blk);
    rig.expect_clean();
}

/* ---- Controller page size ---- */

TEST_F(NvmeTest, a_larger_minimum_page_is_programmed_and_used)
{
    NvmeRig rig;
    // The minimum page is 2^(12 + 1) = 8192 bytes, larger than the 4096 the other tests use.
    rig.model.config.mpsmin = 1;
    BlockBackend *blk = rig.open();
    const size_t page = 2 * PAGE;
    std::vector<uint8_t> data = pattern(3 * page, 50);
    PageBuf buf = page_buf(3 * page);

    // The last register write is the enable. Compared with 0x00460001 it has bit 7 set, which is
    // page size 1 in the field that starts there.
    EXPECT_EQ(rig.model.register_writes().back().value, 0x00460081u);
    EXPECT_EQ(blk_bs(blk)->bl.request_alignment, page);
    memcpy(buf.get(), data.data(), data.size());
    // One, two and three pages cover the three forms of PRP2 at the larger page size as well.
    for (size_t pages : {1, 2, 3}) {
        SCOPED_TRACE(pages);
        ASSERT_EQ(blk_pwrite(blk, page, pages * page, buf.get(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(rig.model.namespace_bytes(1, page, pages * page),
                  std::vector<uint8_t>(data.begin(), data.begin() + pages * page));
        auto cmd = rig.model.commands_on(1).back().sqe;
        // The buffer is guaranteed only 4096-byte alignment, so an address aligned to 8192 doesn't
        // come for free.
        EXPECT_EQ(cmd.prp1 % page, 0u);
    }
    std::vector<uint8_t> back(3 * page);
    ASSERT_EQ(blk_pread(blk, page, back.size(), back.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(back, data);
    blk_unref(blk);
    rig.expect_clean();
}

/* ---- Identify parsing ---- */

TEST_F(NvmeTest, identify_parsing_takes_the_limits_and_refuses_formats)
{
    // The raw identify pages are built by hand and given to the parser directly, without a
    // controller. Fields that aren't set stay zero.
    uint8_t ctrl[4096] = {}, ns[4096] = {};
    NVMeIdentity id;
    ErrorCatch e;

    ctrl[516] = 1;    /* NN */
    // Bit 2 announces dataset management, which discard needs, and bit 3 write zeroes.
    ctrl[520] = 0x0c; /* ONCS */
    ctrl[525] = 1;    /* VWC */
    // Used as a shift count this would overflow, so the parser has to fall back to its own limit
    // of 2 MiB.
    ctrl[77] = 200;   /* MDTS past any shift */
    ns[0] = 0x10;     /* NSZE */
    ns[26] = 1;       /* FLBAS */
    // The value 9 sets bit 3, deallocation through write zeroes, and has 1 in the low three bits,
    // meaning deallocated blocks read as zeroes.
    ns[33] = 9;       /* DLFEAT */
    // Formats are four bytes each from byte 128 on, with the block size exponent in the third.
    // Format 1 thus has it at byte 134, and 12 means 4096-byte blocks.
    ns[128 + 4 + 2] = 12;
    ASSERT_TRUE(nvme_parse_identify(ctrl, ns, 1, PAGE, &id, &e.err)) << e.text();
    EXPECT_EQ(id.max_transfer, 2 * MiB);
    EXPECT_TRUE(id.volatile_write_cache && id.can_write_zeroes && id.can_discard);
    EXPECT_EQ(id.namespace_blocks, 16u);
    EXPECT_EQ(id.blkshift, 12);
    EXPECT_TRUE(id.zeroes_deallocate);

    ns[128 + 4 + 2] = 12;
    // The upper limit for the block size is the page size passed in: 4096-byte blocks are refused
    // when a page has 2048 bytes.
    EXPECT_FALSE(nvme_parse_identify(ctrl, ns, 1, PAGE / 2, &id, &e.err));
    EXPECT_EQ(e.text(), "Namespace has unsupported block size (2^12)");
    // The caught error is cleared before the next call, which needs an empty place to store its
    // own.
    e.clear();
    // Namespace 2 lies above the one namespace that NN announces.
    EXPECT_FALSE(nvme_parse_identify(ctrl, ns, 2, PAGE, &id, &e.err));
    EXPECT_EQ(e.text(), "Invalid namespace");
}

} // namespace

} // namespace nvme_test
