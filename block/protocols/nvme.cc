/*
 * The "nvme" protocol driver (see block/protocols/nvme.h): the controller is taken
 * over through VFIO, reset and enabled through its registers, identified,
 * and given one admin and one I/O queue pair (block/protocols/nvme-queue.cc). Every
 * read, write, zero write, discard and flush becomes one command whose
 * buffers are mapped for DMA and described by PRP entries.
 *
 * Request buffers already aligned to the controller page go to the
 * controller as they are; others are bounced. Their DMA mappings are
 * temporary and never undone one by one: when IOVA space runs out, the
 * whole temporary zone is dropped at once while no request uses it.
 * `mapping_lock` serialises mapping and release and guards `mapped_bytes`.
 *
 * Bring-up, identify and queue creation run in the main thread; bring-up
 * busy-waits on the status register for the enable and reset handshakes.
 * Request operations run as coroutines in the node's context.
 */
#include "block/protocols/nvme.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <memory>

#include "block/graph/image-file.h"
#include "block/protocols/nvme-internal.h"
#include "block/protocols/nvme-messages.h"
#include "block/trace.h"
#include "config/yova-option-ydict.h"
#include "util/async/timer.h"
#include "util/cutils.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/osdep.h"
#include "util/yova-option.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-util.h"
#include "yobject/ydict.h"

// The empty entry at the end closes the list. Neither option has a default here: nvme_open insists
// on a device and falls back to namespace 1 by itself.
static const YovaOptDesc nvme_runtime_opts_desc[] = {
    {.name = NVME_OPT_DEVICE,
     .type = YOVA_OPT_STRING,
     .help = NVME_MSG_HELP_DEVICE,
     .default_value = nullptr},
    {.name = NVME_OPT_NAMESPACE,
     .type = YOVA_OPT_NUMBER,
     .help = NVME_MSG_HELP_NAMESPACE,
     .default_value = nullptr},
    {},
};

static YovaOptsList nvme_runtime_opts = {
    .name = "nvme",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = nvme_runtime_opts_desc,
};

static const char *const nvme_strong_runtime_opts[] = {NVME_OPT_DEVICE, NVME_OPT_NAMESPACE,
                                                       nullptr};

// Lets a unique_ptr own the options, so each early return of nvme_open releases them.
struct NvmeOptsDel {
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};

// Pairs with yova_try_memalign: every aligned buffer in this driver is held by a unique_ptr with
// this deleter, so error returns need no explicit free.
struct VfreeDel {
    void operator()(void *p) const { yova_vfree(p); }
};

static NVMeNodeState *nvme_state(BlockDriverState *bs)
{
    return static_cast<NVMeNodeState *>(bs->opaque);
}

/* DMA buffers are aligned and sized to this (see nvme-queue.cc). */
static size_t nvme_buffer_align(NVMeNodeState *s)
{
    // The larger of the two page sizes satisfies both sides: with 4 KiB controller pages on a 64
    // KiB host it is 65536. It depends on s->page_size, so it is meaningful only after
    // nvme_init_with_registers has read the capabilities.
    return MAX(s->page_size, (size_t)yova_real_host_page_size());
}

/* ---- File names ---- */

static void nvme_parse_filename(const char *filename, YDict *options, Error **errp)
{
    static const char prefix[] = "nvme://";

    // A name without the prefix, or with nothing after it, leaves the options untouched and sets
    // no error; nvme_open then complains if no device came from elsewhere.
    if (strlen(filename) <= strlen(prefix) || !g_str_has_prefix(filename, prefix)) {
        return;
    }
    const char *device = filename + strlen(prefix);
    const char *slash = strchr(device, '/');
    if (!slash) {
        ydict_put_str(options, NVME_OPT_DEVICE, device);
        return;
    }
    g_autofree char *address = g_strndup(device, slash - device);
    ydict_put_str(options, NVME_OPT_DEVICE, address);
    const char *rest = slash + 1;
    if (*rest) {
        unsigned int ns;
        // The number is parsed only to reject bad text early. What goes into the options is the
        // text itself, which nvme_open converts again and checks against NVME_NSID_MAX.
        if (yova_strtoui(rest, nullptr, 10, &ns) < 0) {
            error_setg(errp, NVME_MSG_BAD_NAMESPACE_NAME, rest);
            return;
        }
        ydict_put_str(options, NVME_OPT_NAMESPACE, rest);
    } else {
        ydict_put_str(options, NVME_OPT_NAMESPACE, "1");
    }
}

static void nvme_refresh_filename(BlockDriverState *bs)
{
    NVMeNodeState *s = nvme_state(bs);

    snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nvme://%s/%" PRIu32,
             s->pci_address, s->namespace_id);
}

/* ---- Identify ---- */

static uint16_t nvme_le16(const uint8_t *p)
{
    // Assembling the value byte by byte makes it independent of host byte order and of the
    // alignment of p: bytes 0x34 0x12 give 0x1234.
    return p[0] | p[1] << 8;
}

static uint32_t nvme_le32(const uint8_t *p)
{
    // The cast comes before the shift so that a high half of 0x8000 or more is not shifted into
    // the sign bit of an int.
    return nvme_le16(p) | (uint32_t)nvme_le16(p + 2) << 16;
}

static uint64_t nvme_le64(const uint8_t *p)
{
    return nvme_le32(p) | (uint64_t)nvme_le32(p + 4) << 32;
}

/* Identify controller and namespace offsets. */
enum {
    // Byte offsets into the two 4096-byte identify structures. NVME_ID_NS_LBAF is the start of a
    // table of four-byte LBA format entries.
    NVME_ID_CTRL_MDTS = 77,
    NVME_ID_CTRL_NN = 516,
    NVME_ID_CTRL_ONCS = 520,
    NVME_ID_CTRL_VWC = 525,
    NVME_ID_NS_NSZE = 0,
    NVME_ID_NS_FLBAS = 26,
    NVME_ID_NS_DLFEAT = 33,
    NVME_ID_NS_LBAF = 128,
};

/*
 * One command moves at most one PRP list page of entries. MDTS is a power
 * of two of pages; values past what 64 bits hold are simply above the
 * list's limit.
 */
static uint64_t nvme_max_transfer(uint8_t mdts, size_t page_size)
{
    // A list page holds page_size / 8 entries of one page each. With 4096-byte pages that is 512
    // entries, or 2 MiB; an mdts of 5 gives 4096 << 5 = 128 KiB, and from 9 upwards the list limit
    // decides.
    uint64_t list_limit = page_size / 8 * page_size;
    // Zero means the controller states no limit. The second test keeps the shift below from
    // overflowing: for 4096-byte pages, whose trailing zero count is 12, it catches an mdts of 52
    // or more.
    if (mdts == 0 || mdts >= 64 - __builtin_ctzll(page_size)) {
        return list_limit;
    }
    return MIN((uint64_t)page_size << mdts, list_limit);
}

// Reads the controller half on each call and the namespace half only when ns is given, so
// nvme_identify can check the namespace number before asking for that namespace. On false, out may
// be partly filled and must not be applied.
bool nvme_parse_identify(const uint8_t *ctrl, const uint8_t *ns, uint32_t namespace_id,
                         size_t page_size, NVMeIdentity *out, Error **errp)
{
    // Namespace numbers start at 1, so the controller's namespace count is also the highest number
    // accepted here.
    if (nvme_le32(ctrl + NVME_ID_CTRL_NN) < namespace_id) {
        error_setg(errp, NVME_MSG_INVALID_NAMESPACE);
        return false;
    }
    out->volatile_write_cache = ctrl[NVME_ID_CTRL_VWC] & 1;
    out->max_transfer = nvme_max_transfer(ctrl[NVME_ID_CTRL_MDTS], page_size);
    uint16_t oncs = nvme_le16(ctrl + NVME_ID_CTRL_ONCS);
    // Bit 3 of ONCS announces Write Zeroes and bit 2 Dataset Management, the command
    // nvme_co_pdiscard sends. Without the bit, the matching request returns -ENOTSUP.
    out->can_write_zeroes = oncs & (1 << 3);
    out->can_discard = oncs & (1 << 2);
    if (!ns) {
        return true;
    }

    out->namespace_blocks = nvme_le64(ns + NVME_ID_NS_NSZE);
    // The low four bits of FLBAS pick the format in use. Index 2, for instance, gives 128 + 4 * 2
    // = byte 136; its first two bytes are the metadata size and the third is the block size as a
    // power of two.
    const uint8_t *lbaf = ns + NVME_ID_NS_LBAF + 4 * (ns[NVME_ID_NS_FLBAS] & 0xf);
    // Two facts must hold together: bit 3 says Write Zeroes honours the deallocate bit, and the
    // low three bits equal to 1 say deallocated blocks read as zeroes. 8 + 1 makes the 9; with
    // only one of them, unmapping could not stand in for writing zeroes.
    out->zeroes_deallocate = (ns[NVME_ID_NS_DLFEAT] & 0xf) == 9;
    // Requests carry data buffers only, with no place for per-block metadata, so a format that has
    // metadata is refused.
    if (nvme_le16(lbaf)) {
        error_setg(errp, NVME_MSG_METADATA);
        return false;
    }
    int lbads = lbaf[2];
    // Accepts blocks of 512 to 4096 bytes. nvme_get_blocksize asserts the same range, and a block
    // no larger than a page means page-aligned requests cover whole blocks.
    if (lbads < 9 || lbads > 12 || ((size_t)1 << lbads) > page_size) {
        error_setg(errp, NVME_MSG_BLOCK_SIZE, lbads);
        return false;
    }
    out->blkshift = lbads;
    return true;
}

// Copies a parsed identity into the node. The namespace fields are taken only when with_ns is set,
// because after the first of nvme_identify's two commands they have not been filled yet.
static void nvme_apply_identity(BlockDriverState *bs, const NVMeIdentity *id, bool with_ns)
{
    NVMeNodeState *s = nvme_state(bs);

    s->volatile_write_cache = id->volatile_write_cache;
    s->max_transfer = id->max_transfer;
    s->can_write_zeroes = id->can_write_zeroes;
    s->can_discard = id->can_discard;
    if (with_ns) {
        s->namespace_blocks = id->namespace_blocks;
        if (id->zeroes_deallocate) {
            // This adds to the flags, so nvme_open must have assigned their starting value before
            // bring-up gets here.
            bs->supported_write_flags |= BDRV_REQ_ALLOW_UNMAP;
        }
        s->blkshift = id->blkshift;
    }
}

// Sends two identify commands through one DMA buffer: first the controller, then the namespace.
// Needs a working admin queue, and s->page_size must already be set, since it fixes the buffer's
// alignment.
static bool nvme_identify(BlockDriverState *bs, uint32_t namespace_id, Error **errp)
{
    NVMeNodeState *s = nvme_state(bs);
    size_t align = nvme_buffer_align(s);
    // The structure is 4096 bytes, but the mapping must span whole pages of both sides, so with an
    // alignment of 65536 the buffer grows to 65536. The data itself still fits in one controller
    // page, so prp1 alone describes it.
    size_t size = ROUND_UP((size_t)4096, align);
    std::unique_ptr<uint8_t, VfreeDel> id(
        static_cast<uint8_t *>(yova_try_memalign(align, size)));
    NVMeIdentity identity = {};
    uint64_t iova;
    bool ok = false;

    if (!id) {
        error_setg(errp, NVME_MSG_ALLOC_IDENTIFY);
        return false;
    }
    if (yova_vfio_dma_map(s->vfio_device, id.get(), size, true, &iova, errp) < 0) {
        error_prepend(errp, NVME_MSG_MAP_DMA);
        return false;
    }
    uint8_t ctrl[4096];
    NvmeCmd cmd = {};
    cmd.opcode = NVME_ADM_CMD_IDENTIFY;
    cmd.prp1 = GUINT64_TO_LE(iova);
    // The value 1 selects the identify controller structure; the second command leaves cdw10 at
    // zero, which selects the namespace named by nsid.
    cmd.cdw10 = GUINT32_TO_LE(1);
    memset(id.get(), 0, size);
    if (nvme_admin_cmd_sync(bs, &cmd)) {
        error_setg(errp, NVME_MSG_IDENTIFY_CTRL);
        goto out;
    }
    // The controller data is saved because the namespace command overwrites the same buffer, and
    // the second parse needs both structures.
    memcpy(ctrl, id.get(), sizeof(ctrl));
    if (!nvme_parse_identify(ctrl, nullptr, namespace_id, s->page_size, &identity, errp)) {
        goto out;
    }
    nvme_apply_identity(bs, &identity, false);

    memset(id.get(), 0, size);
    cmd = {};
    cmd.opcode = NVME_ADM_CMD_IDENTIFY;
    cmd.nsid = GUINT32_TO_LE(namespace_id);
    cmd.prp1 = GUINT64_TO_LE(iova);
    if (nvme_admin_cmd_sync(bs, &cmd)) {
        error_setg(errp, NVME_MSG_IDENTIFY_NS);
        goto out;
    }
    if (!nvme_parse_identify(ctrl, id.get(), namespace_id, s->page_size, &identity, errp)) {
        goto out;
    }
    nvme_apply_identity(bs, &identity, true);
    ok = true;
// Reached only once the buffer is mapped; the earlier failures return directly. The unmap must
// precede the free, which happens when id goes out of scope at the return.
out:
    yova_vfio_dma_unmap(s->vfio_device, id.get());
    return ok;
}

/* ---- Bring-up ---- */

/* Where the doorbells of the node's queues end, from the start of BAR 0. */
static size_t nvme_doorbells_end(size_t doorbell_stride)
{
    // Each queue pair has two doorbells, one for submission and one for completion, each a stride
    // apart. That is why the pair count is doubled.
    return NVME_DOORBELL_OFFSET + 2 * NVME_QUEUE_PAIRS * doorbell_stride;
}

/* The bytes of BAR 0 mapped for the registers and doorbells: whole host pages. */
static size_t nvme_register_window_size(size_t doorbell_stride)
{
    // nvme_close calls this again with the stored stride to get the length to unmap, so the result
    // must depend on nothing that changes while the node is open.
    return MAX(NVME_REGISTER_WINDOW_MIN, ROUND_UP(nvme_doorbells_end(doorbell_stride),
                                                  (size_t)yova_real_host_page_size()));
}

// Bits 24 to 31 of CAP count units of 500 ms. A field of 20 gives 10000 ms; from 60 upwards the
// result stays at 30000 ms, which bounds the busy-wait of bring-up.
int64_t nvme_controller_timeout_ms(uint64_t cap)
{
    return MIN(500 * (int64_t)((cap >> 24) & 0xff), 30000);
}

static uint64_t nvme_read_reg64(const uint8_t *regs, uint32_t off)
{
    // Volatile forces a real load each time, without which the polling loop could keep testing a
    // stale value. Registers are little-endian, hence the conversion.
    return GUINT64_FROM_LE(*reinterpret_cast<const volatile uint64_t *>(regs + off));
}

static uint32_t nvme_read_reg32(const uint8_t *regs, uint32_t off)
{
    return GUINT32_FROM_LE(*reinterpret_cast<const volatile uint32_t *>(regs + off));
}

static void nvme_write_reg32(uint8_t *regs, uint32_t off, uint32_t v)
{
    *reinterpret_cast<volatile uint32_t *>(regs + off) = GUINT32_TO_LE(v);
}

static void nvme_write_reg64(uint8_t *regs, uint32_t off, uint64_t v)
{
    *reinterpret_cast<volatile uint64_t *>(regs + off) = GUINT64_TO_LE(v);
}

/* Spins on CSTS.RDY without pause until it equals ready; false past the timeout. */
static bool nvme_wait_ready(const uint8_t *regs, bool ready, int64_t timeout_ms)
{
    // Milliseconds become nanoseconds. The register is read before the clock in each round, so a
    // controller that is already in the wanted state succeeds even with a timeout of zero.
    int64_t deadline = yova_clock_get_ns(YOVA_CLOCK_REALTIME) + timeout_ms * 1000000;

    while ((nvme_read_reg32(regs, NVME_REG_CSTS_OFFSET) & 1) != (ready ? 1u : 0u)) {
        if (yova_clock_get_ns(YOVA_CLOCK_REALTIME) > deadline) {
            return false;
        }
    }
    return true;
}

static void nvme_trace_capabilities(uint64_t cap, uint32_t vs)
{
    trace_nvme_controller_capability_raw(cap);
    // The field is zero-based, so 0x3ff is traced as 1024 entries. The stride and page sizes below
    // are stored as exponents and traced in bytes.
    trace_nvme_controller_capability(NVME_CAP_MQES, 1 + (cap & 0xffff));
    trace_nvme_controller_capability(NVME_CAP_CQR, (cap >> 16) & 1);
    trace_nvme_controller_capability(NVME_CAP_DSTRD, 4ULL << ((cap >> 32) & 0xf));
    trace_nvme_controller_capability(NVME_CAP_NSSRS, (cap >> 36) & 1);
    trace_nvme_controller_capability(NVME_CAP_MPSMIN, 4096ULL << ((cap >> 48) & 0xf));
    trace_nvme_controller_capability(NVME_CAP_MPSMAX, 4096ULL << ((cap >> 52) & 0xf));
    // Major, minor and tertiary version sit in 16, 8 and 8 bits: 0x00010400 is traced as 1, 4, 0.
    trace_nvme_controller_spec_version(vs >> 16, (vs >> 8) & 0xff, vs & 0xff);
}

// Creates the next queue pair and announces it to the controller. The count of existing pairs
// serves both as its queue number and as its index in queue_pairs, so the first pair added after
// the admin one lands at index 1, where the request operations look for it.
static bool nvme_add_io_queue(BlockDriverState *bs, Error **errp)
{
    NVMeNodeState *s = nvme_state(bs);
    unsigned n = s->queue_count;

    /* The register window reaches the doorbells of NVME_QUEUE_PAIRS queues only. */
    assert(n < NVME_QUEUE_PAIRS);
    NVMeQueuePair *q =
        nvme_create_queue_pair(s, bdrv_get_aio_context(bs), n, NVME_QUEUE_SIZE, errp);
    if (!q) {
        return false;
    }
    NvmeCmd cmd = {};
    // The completion queue comes first, because the command that creates the submission queue
    // names the completion queue it reports to, and the controller rejects one that does not
    // exist.
    cmd.opcode = NVME_ADM_CMD_CREATE_CQ;
    cmd.prp1 = GUINT64_TO_LE(q->cq.iova);
    // The queue size is zero-based in the upper 16 bits, the queue number sits in the lower 16.
    cmd.cdw10 = GUINT32_TO_LE((NVME_QUEUE_SIZE - 1) << 16 | n);
    // Bit 0 says the queue memory is physically contiguous, so prp1 is its plain start; bit 1
    // enables interrupts. The upper half stays zero and selects vector 0.
    cmd.cdw11 = GUINT32_TO_LE(0x3);
    if (nvme_admin_cmd_sync(bs, &cmd)) {
        error_setg(errp, NVME_MSG_CREATE_CQ, n);
        goto fail;
    }
    cmd = {};
    cmd.opcode = NVME_ADM_CMD_CREATE_SQ;
    cmd.prp1 = GUINT64_TO_LE(q->sq.iova);
    cmd.cdw10 = GUINT32_TO_LE((NVME_QUEUE_SIZE - 1) << 16 | n);
    // The upper half ties this submission queue to completion queue n, and bit 0 again marks
    // contiguous memory.
    cmd.cdw11 = GUINT32_TO_LE(n << 16 | 0x1);
    if (nvme_admin_cmd_sync(bs, &cmd)) {
        error_setg(errp, NVME_MSG_CREATE_SQ, n);
        goto fail;
    }
    // The pair joins the array only after both commands succeed. Until then this method owns it
    // and frees it on failure; afterwards nvme_close does.
    s->queue_pairs = g_renew(NVMeQueuePair *, s->queue_pairs, n + 1);
    s->queue_pairs[n] = q;
    s->queue_count++;
    return true;
fail:
    nvme_free_queue_pair(q);
    return false;
}

// Installs the interrupt notifier's handler and its polling callbacks in ctx, or removes them by
// passing nulls. Removal must name the context they were installed in, which is what s->context
// records.
static void nvme_set_handlers(NVMeNodeState *s, AioContext *ctx, bool on)
{
    aio_set_event_notifier(ctx, &s->interrupt_notifier, on ? nvme_handle_event : nullptr,
                           on ? nvme_poll_cb : nullptr, on ? nvme_poll_ready : nullptr);
}

/* The steps that need the read-write register mapping; the caller unmaps it. */
static int nvme_init_with_registers(BlockDriverState *bs, uint8_t *regs, Error **errp)
{
    NVMeNodeState *s = nvme_state(bs);
    uint64_t cap = nvme_read_reg64(regs, NVME_REG_CAP_OFFSET);

    // Bit 37 is the lowest bit of the supported command sets field and stands for the NVM command
    // set, whose reads and writes this driver issues.
    if (!((cap >> 37) & 0xff)) {
        error_setg(errp, NVME_MSG_NO_NVM_CSS);
        return -EINVAL;
    }
    unsigned mpsmin = (cap >> 48) & 0xf;
    // Page size and stride have to be known before any queue is created or buffer aligned, since
    // both calculations use them. A field of 0 gives 4096-byte pages, and a stride field of 0
    // gives 4 bytes.
    s->page_size = (size_t)4096 << mpsmin;
    s->doorbell_stride = (size_t)4 << ((cap >> 32) & 0xf);
    bs->bl.opt_mem_alignment = s->page_size;
    bs->bl.request_alignment = s->page_size;
    int64_t timeout_ms = nvme_controller_timeout_ms(cap);
    nvme_trace_capabilities(cap, nvme_read_reg32(regs, NVME_REG_VS_OFFSET));

    /* Clearing EN (and every field above bit 7) resets the controller. */
    uint32_t cc = nvme_read_reg32(regs, NVME_REG_CC_OFFSET);
    nvme_write_reg32(regs, NVME_REG_CC_OFFSET, cc & 0xfe);
    if (!nvme_wait_ready(regs, false, timeout_ms)) {
        error_setg(errp, NVME_MSG_RESET_TIMEOUT, (long)timeout_ms);
        return -ETIMEDOUT;
    }

    /*
     * The doorbells lie a stride apart, and the standard allows strides up
     * to 128 KiB: the window covers those of every queue the node uses, and
     * a BAR too small to hold them refuses the controller.
     */
    size_t window = nvme_register_window_size(s->doorbell_stride);
    uint64_t bar_size = s->vfio_device->bar_region_info[0].size;
    if (bar_size < nvme_doorbells_end(s->doorbell_stride)) {
        error_setg(errp, NVME_MSG_REGISTER_WINDOW, nvme_doorbells_end(s->doorbell_stride),
                   bar_size);
        return -EINVAL;
    }
    // A second mapping, separate from regs: it is write-only, serves the doorbells and stays until
    // nvme_close, while the caller drops regs as soon as bring-up ends.
    s->register_window = yova_vfio_pci_map_bar(s->vfio_device, 0, 0, window, PROT_WRITE, errp);
    if (!s->register_window) {
        return -EINVAL;
    }
    s->doorbell_area = reinterpret_cast<volatile uint32_t *>(
        static_cast<uint8_t *>(s->register_window) + NVME_DOORBELL_OFFSET);

    s->queue_pairs = g_new0(NVMeQueuePair *, 1);
    s->queue_pairs[0] = nvme_create_queue_pair(s, s->context, 0, NVME_QUEUE_SIZE, errp);
    if (!s->queue_pairs[0]) {
        return -EINVAL;
    }
    // Counted only now that the pair exists. If its creation fails, queue_count does not cover the
    // null slot, and nvme_close frees the array without touching it.
    s->queue_count = 1;
    NVMeQueuePair *admin = s->queue_pairs[0];
    // The admin queue's sizes and addresses are given while the controller is disabled; it takes
    // them up when EN is set below. Both sizes are zero-based, completion in the upper half and
    // submission in the lower.
    nvme_write_reg32(regs, NVME_REG_AQA_OFFSET,
                     (NVME_QUEUE_SIZE - 1) << 16 | (NVME_QUEUE_SIZE - 1));
    nvme_write_reg64(regs, NVME_REG_ASQ_OFFSET, admin->sq.iova);
    nvme_write_reg64(regs, NVME_REG_ACQ_OFFSET, admin->cq.iova);

    /*
     * Completion entries of 2^4 bytes, submission entries of 2^6, and the
     * memory page size the controller's smallest: the page every PRP rule
     * below is counted in.
     */
    nvme_write_reg32(regs, NVME_REG_CC_OFFSET, 4 << 20 | 6 << 16 | mpsmin << 7 | 1);
    if (!nvme_wait_ready(regs, true, timeout_ms)) {
        error_setg(errp, NVME_MSG_START_TIMEOUT, (long)timeout_ms);
        return -ETIMEDOUT;
    }

    int ret = yova_vfio_pci_init_irq(s->vfio_device, &s->interrupt_notifier,
                                     VFIO_PCI_MSIX_IRQ_INDEX, errp);
    if (ret) {
        return ret;
    }
    nvme_set_handlers(s, s->context, true);
    // Identify comes before the I/O queue, so a bad namespace or an unsupported format ends
    // bring-up before that queue is created.
    if (!nvme_identify(bs, s->namespace_id, errp)) {
        return -EIO;
    }
    if (!nvme_add_io_queue(bs, errp)) {
        return -EIO;
    }
    return 0;
}

// Fills in the node and brings the controller up. It returns at the first failure without undoing
// earlier steps; nvme_open then calls nvme_close, which releases whatever was reached.
static int nvme_init(BlockDriverState *bs, const char *device, uint32_t namespace_id,
                     Error **errp)
{
    NVMeNodeState *s = nvme_state(bs);

    yova_co_mutex_init(&s->mapping_lock);
    yova_co_queue_init(&s->mapping_waiters);
    s->pci_address = g_strdup(device);
    s->namespace_id = namespace_id;
    s->context = bdrv_get_aio_context(bs);
    int ret = event_notifier_init(&s->interrupt_notifier, 0);
    if (ret) {
        error_setg(errp, NVME_MSG_NOTIFIER);
        return ret;
    }
    s->vfio_device = yova_vfio_open_pci(device, errp);
    if (!s->vfio_device) {
        return -EINVAL;
    }
    uint8_t *regs = static_cast<uint8_t *>(
        yova_vfio_pci_map_bar(s->vfio_device, 0, 0, 4096, PROT_READ | PROT_WRITE, errp));
    if (!regs) {
        return -EINVAL;
    }
    // This mapping is needed for the handshakes only and is dropped whether or not they succeed.
    ret = nvme_init_with_registers(bs, regs, errp);
    yova_vfio_pci_unmap_bar(s->vfio_device, 0, regs, 0, 4096);
    return ret;
}

/* ---- Open and close ---- */

static void nvme_close(BlockDriverState *bs)
{
    // Also cleans up after a failed bring-up, so each resource is tested before it is released.
    // The order matters: the queues and handlers go first, then the register window, and the VFIO
    // device last because unmapping the window still needs it.
    NVMeNodeState *s = nvme_state(bs);

    for (unsigned i = 0; i < s->queue_count; i++) {
        nvme_free_queue_pair(s->queue_pairs[i]);
    }
    /* A pair whose creation failed half-way freed itself; the array may hold a null. */
    g_free(s->queue_pairs);
    s->queue_pairs = nullptr;
    s->queue_count = 0;
    if (s->interrupt_notifier.initialized) {
        nvme_set_handlers(s, s->context, false);
        event_notifier_cleanup(&s->interrupt_notifier);
    }
    if (s->register_window) {
        yova_vfio_pci_unmap_bar(s->vfio_device, 0, s->register_window, 0,
                                nvme_register_window_size(s->doorbell_stride));
        s->register_window = nullptr;
    }
    if (s->vfio_device) {
        yova_vfio_close(s->vfio_device);
        s->vfio_device = nullptr;
    }
    g_free(s->pci_address);
    s->pci_address = nullptr;
}

// Switches the controller's volatile write cache with a Set Features command on the admin queue:
// bit 0 of cdw11 is the new state. Returns the command's result and sets errp if it is not zero.
static int nvme_enable_disable_write_cache(BlockDriverState *bs, bool enable, Error **errp)
{
    NVMeNodeState *s = nvme_state(bs);
    NvmeCmd cmd = {};

    cmd.opcode = NVME_ADM_CMD_SET_FEATURES;
    cmd.nsid = GUINT32_TO_LE(s->namespace_id);
    cmd.cdw10 = GUINT32_TO_LE(NVME_FEAT_VOLATILE_WC);
    cmd.cdw11 = GUINT32_TO_LE(enable ? 1 : 0);
    int ret = nvme_admin_cmd_sync(bs, &cmd);
    if (ret) {
        error_setg(errp, NVME_MSG_WRITE_CACHE);
    }
    return ret;
}

static int nvme_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    NVMeNodeState *s = nvme_state(bs);
    std::unique_ptr<YovaOpts, NvmeOptsDel> opts(
        yova_opts_create(&nvme_runtime_opts, nullptr, false, &error_abort));

    // Must stay ahead of nvme_init: identify may add BDRV_REQ_ALLOW_UNMAP to these flags, and a
    // later plain assignment would wipe it out.
    bs->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    const char *device = yova_opt_get(opts.get(), NVME_OPT_DEVICE);
    if (!device) {
        error_setg(errp, NVME_MSG_DEVICE_REQUIRED);
        return -EINVAL;
    }
    // Fetched as 64 bits and checked before it is narrowed to the 32-bit namespace_id, so an
    // oversized number is refused and not silently cut down.
    uint64_t namespace_id = yova_opt_get_number(opts.get(), NVME_OPT_NAMESPACE, 1);
    if (namespace_id > NVME_NSID_MAX) {
        error_setg(errp, NVME_MSG_NAMESPACE_RANGE, namespace_id, NVME_NSID_MAX);
        return -EINVAL;
    }
    int ret = nvme_init(bs, device, namespace_id, errp);
    if (ret < 0) {
        nvme_close(bs);
        return ret;
    }
    // Direct mode turns the volatile cache off. A controller that reports no such cache makes the
    // open fail here, and both failures undo the whole bring-up.
    if (flags & BDRV_O_CACHE_DIRECT) {
        if (!s->volatile_write_cache) {
            error_setg(errp, NVME_MSG_NO_WRITE_CACHE);
            ret = -EINVAL;
        } else {
            ret = nvme_enable_disable_write_cache(bs, false, errp);
        }
        if (ret) {
            nvme_close(bs);
            return ret;
        }
    }
    return 0;
}

// Accepts every reopen and changes nothing on the controller; the arguments are not looked at.
static int nvme_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

/* ---- Mapping request buffers ---- */

/*
 * Maps every element of yiov as a temporary DMA mapping and writes its
 * controller pages into the slot's PRP list; with mapping_lock held. When
 * IOVA space runs out, the temporary zone is recycled: at once when no
 * other request holds mappings, else after the last of them released
 * theirs. Either way the mappings this request made for its earlier
 * elements went with the zone, so the whole vector is mapped again (once).
 */
static int nvme_cmd_map_yiov(BlockDriverState *bs, NvmeCmd *cmd, NVMeRequest *req,
                             YOVAIOVector *yiov)
{
    NVMeNodeState *s = nvme_state(bs);
    size_t page_size = s->page_size;
    size_t align = nvme_buffer_align(s);
    uint64_t *pagelist = static_cast<uint64_t *>(req->prp_page);
    Error *local_err = nullptr;
    bool restarted = false;
    int entries, ret = 0;

    // The PRP list holds whole pages, so an empty or ragged vector cannot be described. The second
    // check bounds the entries by what one list page holds: 512 for 4096-byte pages.
    assert(yiov->size && YOVA_IS_ALIGNED(yiov->size, page_size));
    assert(yiov->size / page_size <= page_size / sizeof(uint64_t));
restart:
    entries = 0;
    for (int i = 0; i < yiov->niov; i++) {
        void *base = yiov->iov[i].iov_base;
        size_t len = yiov->iov[i].iov_len;
        uint64_t iova;

        // The mapping may be longer than the element: a 4096-byte element under a 65536-byte
        // alignment maps 65536 bytes but fills only one list entry. No error text is requested on
        // the first pass, because running out of space then is not final.
        ret = yova_vfio_dma_map(s->vfio_device, base, ROUND_UP(len, align), true, &iova,
                                restarted ? &local_err : nullptr);
        // Both codes mean that address space ran out, so they share the single retry below; other
        // errors end the request at once.
        if (ret == -ENOSPC) {
            ret = -ENOMEM;
        }
        if (ret == -ENOMEM && !restarted) {
            trace_nvme_dma_flush_queue_wait(s);
            // The request's own mappings are not counted yet, so a nonzero value means other
            // requests hold some. Resetting the zone now would pull it from under their running
            // commands.
            if (s->mapped_bytes) {
                trace_nvme_dma_map_flush(s);
                // The wait is given mapping_lock because the requests it waits for need that lock
                // in nvme_cmd_unmap_yiov. The last of them resets the zone before waking the
                // waiters, so no reset is needed here.
                yova_co_queue_wait(&s->mapping_waiters, &s->mapping_lock);
            } else {
                ret = yova_vfio_dma_reset_temporary(s->vfio_device);
                if (ret) {
                    return ret;
                }
            }
            restarted = true;
            goto restart;
        }
        if (ret) {
            if (local_err) {
                error_reportf_err(local_err, NVME_MSG_MAP_DMA);
            }
            return ret;
        }
        for (size_t j = 0; j < len / page_size; j++) {
            // One entry per controller page: an 8192-byte element mapped at iova yields iova and
            // iova + 4096 when pages are 4096 bytes.
            pagelist[entries++] = GUINT64_TO_LE(iova + j * page_size);
        }
        trace_nvme_cmd_map_yiov_iov(s, i, base, len / page_size);
    }
    // Counted only when the whole vector is mapped, so a failed attempt leaves nothing to
    // subtract. nvme_cmd_unmap_yiov takes off the same yiov->size, so the vector must not change
    // size in between.
    s->mapped_bytes += yiov->size;
    assert(entries >= 1 && (size_t)entries <= page_size / sizeof(uint64_t));
    // The entries were stored little-endian, so they are copied into the command without another
    // conversion.
    cmd->prp1 = pagelist[0];
    if (entries == 1) {
        cmd->prp2 = 0;
    } else if (entries == 2) {
        cmd->prp2 = pagelist[1];
    } else {
        // With more than two pages, prp2 points to a list. prp1 already holds the first page, so
        // the list starts at the second entry, 8 bytes in: 16384 bytes make 4 entries, of which
        // the list supplies 1 to 3.
        cmd->prp2 = GUINT64_TO_LE(req->prp_page_iova + sizeof(uint64_t));
    }
    trace_nvme_cmd_map_yiov(s, cmd, req, yiov, entries);
    for (int i = 0; i < entries; i++) {
        trace_nvme_cmd_map_yiov_pages(s, i, GUINT64_FROM_LE(pagelist[i]));
    }
    return 0;
}

/* With mapping_lock held; recycles the temporary zone for whoever waits on it. */
static int nvme_cmd_unmap_yiov(BlockDriverState *bs, YOVAIOVector *yiov)
{
    NVMeNodeState *s = nvme_state(bs);

    s->mapped_bytes -= yiov->size;
    assert(s->mapped_bytes >= 0);
    // With no one waiting, the zone is left as it is; the next request to run out of space finds
    // mapped_bytes at zero and resets it itself.
    if (s->mapped_bytes == 0 && !yova_co_queue_empty(&s->mapping_waiters)) {
        int ret = yova_vfio_dma_reset_temporary(s->vfio_device);
        if (ret) {
            return ret;
        }
        // The reset comes before the wake-up, since every waiter maps its vector again and has
        // only that one retry.
        yova_co_queue_restart_all(&s->mapping_waiters);
    }
    return 0;
}

/* Takes a slot, maps yiov into cmd, runs it and releases the vector: the command's result. */
static int nvme_co_mapped_command(BlockDriverState *bs, NvmeCmd *cmd, YOVAIOVector *yiov)
{
    NVMeNodeState *s = nvme_state(bs);
    NVMeQueuePair *ioq = s->queue_pairs[1];
    // The slot is taken before the lock: mapping writes into the slot's PRP page, and a request
    // still looking for a slot must not block others from releasing their mappings.
    NVMeRequest *req = nvme_get_free_req(ioq);

    yova_co_mutex_lock(&s->mapping_lock);
    int ret = nvme_cmd_map_yiov(bs, cmd, req, yiov);
    yova_co_mutex_unlock(&s->mapping_lock);
    if (ret) {
        // Nothing was submitted, so the slot is handed back here and nvme_cmd_unmap_yiov is not
        // called, as a failed mapping added nothing to mapped_bytes.
        nvme_put_free_req_and_wake(ioq, req);
        return ret;
    }
    // The lock is not held while the command runs, so other requests can map and release
    // meanwhile. The vector and its memory must stay valid until this returns.
    ret = nvme_cmd_submit_wait(ioq, req, cmd);
    yova_co_mutex_lock(&s->mapping_lock);
    int unmap_ret = nvme_cmd_unmap_yiov(bs, yiov);
    yova_co_mutex_unlock(&s->mapping_lock);
    // A failed release outranks the command's own result, even when the command succeeded.
    return unmap_ret ? unmap_ret : ret;
}

/* ---- Reads and writes ---- */

/* Counters grow in whichever thread issues or completes a request. */
static void nvme_count(uint64_t *counter)
{
    // Relaxed order is enough because the counters are plain totals and no other data is published
    // through them. The atomic add keeps concurrent increments from being lost.
    std::atomic_ref<uint64_t>(*counter).fetch_add(1, std::memory_order_relaxed);
}

static uint64_t nvme_counter(uint64_t *counter)
{
    return std::atomic_ref<uint64_t>(*counter).load(std::memory_order_relaxed);
}

static int nvme_co_prw_aligned(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                               YOVAIOVector *yiov, bool is_write, int flags)
{
    NVMeNodeState *s = nvme_state(bs);
    // Byte offsets become block numbers: with 512-byte blocks, offset 1048576 is block 2048, split
    // over cdw10 and cdw11.
    uint64_t lba = offset >> s->blkshift;
    // The block count is zero-based in the low 16 bits: 4096 bytes in 512-byte blocks are 8
    // blocks, stored as 7. The FUA flag shares the same word.
    uint32_t cdw12 = (((bytes >> s->blkshift) - 1) & 0xffff) |
                     ((flags & BDRV_REQ_FORCE_UNIT_ACCESS) ? NVME_RW_FUA : 0);
    NvmeCmd cmd = {};

    cmd.opcode = is_write ? NVME_CMD_WRITE : NVME_CMD_READ;
    cmd.nsid = GUINT32_TO_LE(s->namespace_id);
    cmd.cdw10 = GUINT32_TO_LE(lba & 0xffffffff);
    cmd.cdw11 = GUINT32_TO_LE(lba >> 32);
    cmd.cdw12 = GUINT32_TO_LE(cdw12);
    trace_nvme_prw_aligned(s, is_write, offset, bytes, flags, yiov->niov);
    int ret = nvme_co_mapped_command(bs, &cmd, yiov);
    if (ret >= 0) {
        trace_nvme_rw_done(s, is_write, offset, bytes, ret);
    }
    return ret;
}

static bool nvme_yiov_aligned(BlockDriverState *bs, const YOVAIOVector *yiov)
{
    // Both the address and the length of each element are checked against the larger page size, so
    // an element aligned only to the controller page still counts as unaligned on a host with
    // bigger pages. One bad element sends the whole request through the bounce buffer.
    size_t align = nvme_buffer_align(nvme_state(bs));

    for (int i = 0; i < yiov->niov; i++) {
        const struct iovec *iov = &yiov->iov[i];
        if (!YOVA_IS_ALIGNED((uintptr_t)iov->iov_base, align) ||
            !YOVA_IS_ALIGNED(iov->iov_len, align)) {
            trace_nvme_yiov_unaligned(const_cast<YOVAIOVector *>(yiov), i, iov->iov_base,
                                      iov->iov_len, align);
            return false;
        }
    }
    return true;
}

static int nvme_co_prw(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                       YOVAIOVector *yiov, bool is_write, int flags)
{
    NVMeNodeState *s = nvme_state(bs);

    // These hold because nvme_refresh_limits publishes the page size as request alignment and
    // max_transfer as the largest request; changing either limit there affects these checks.
    assert(YOVA_IS_ALIGNED(offset, s->page_size) && YOVA_IS_ALIGNED(bytes, s->page_size));
    assert(bytes <= s->max_transfer);
    if (nvme_yiov_aligned(bs, yiov)) {
        nvme_count(&s->counters.aligned_accesses);
        return nvme_co_prw_aligned(bs, offset, bytes, yiov, is_write, flags);
    }
    nvme_count(&s->counters.unaligned_accesses);
    trace_nvme_prw_buffered(s, offset, bytes, yiov->niov, is_write);
    size_t align = nvme_buffer_align(s);
    // Rounded up because the mapping covers whole aligned units. Only the first bytes of it are
    // transferred, as the local vector's length shows.
    std::unique_ptr<void, VfreeDel> buf(yova_try_memalign(align, ROUND_UP(bytes, align)));
    if (!buf) {
        return -ENOMEM;
    }
    if (is_write) {
        // Write data has to be in the bounce buffer before the command is submitted, since the
        // controller reads it from there.
        yova_iovec_to_buf(yiov, 0, buf.get(), bytes);
    }
    struct iovec iov;
    YOVAIOVector local;
    yova_iovec_init_buf(&local, &iov, buf.get(), bytes);
    int ret = nvme_co_prw_aligned(bs, offset, bytes, &local, is_write, flags);
    // Read data is copied back only on success, so a failed read leaves the caller's buffers
    // untouched.
    if (!is_write && ret == 0) {
        yova_iovec_from_buf(yiov, 0, buf.get(), bytes);
    }
    return ret;
}

static int nvme_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    return nvme_co_prw(bs, offset, bytes, yiov, false, flags);
}

static int nvme_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                           YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    return nvme_co_prw(bs, offset, bytes, yiov, true, flags);
}

/* ---- Zero writes, discard, flush ---- */

static int nvme_co_command(BlockDriverState *bs, NvmeCmd *cmd)
{
    NVMeQueuePair *ioq = nvme_state(bs)->queue_pairs[1];
    NVMeRequest *req = nvme_get_free_req(ioq);
    return nvme_cmd_submit_wait(ioq, req, cmd);
}

static int nvme_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 BdrvRequestFlags flags)
{
    NVMeNodeState *s = nvme_state(bs);

    if (!s->can_write_zeroes) {
        return -ENOTSUP;
    }
    // Without this return, the zero-based count below would wrap to 0xffff and ask for 65536
    // blocks to be zeroed.
    if (bytes == 0) {
        return 0;
    }
    uint32_t cdw12 = ((bytes >> s->blkshift) - 1) & 0xffff;
    /* The limits keep a zero write within the 16-bit block count. */
    assert(((uint64_t)(cdw12 + 1) << s->blkshift) == (uint64_t)bytes);
    // Lets the controller deallocate the blocks while zeroing them. The flag is advertised only
    // when identify showed that deallocated blocks read as zeroes.
    if (flags & BDRV_REQ_ALLOW_UNMAP) {
        cdw12 |= NVME_RW_DEAC;
    }
    if (flags & BDRV_REQ_FORCE_UNIT_ACCESS) {
        cdw12 |= NVME_RW_FUA;
    }
    uint64_t lba = offset >> s->blkshift;
    NvmeCmd cmd = {};
    cmd.opcode = NVME_CMD_WRITE_ZEROES;
    cmd.nsid = GUINT32_TO_LE(s->namespace_id);
    cmd.cdw10 = GUINT32_TO_LE(lba & 0xffffffff);
    cmd.cdw11 = GUINT32_TO_LE(lba >> 32);
    cmd.cdw12 = GUINT32_TO_LE(cdw12);
    trace_nvme_write_zeroes(s, offset, bytes, flags);
    int ret = nvme_co_command(bs, &cmd);
    trace_nvme_rw_done(s, true, offset, bytes, ret);
    return ret;
}

static int nvme_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    NVMeNodeState *s = nvme_state(bs);

    if (!s->can_discard) {
        return -ENOTSUP;
    }
    assert(YOVA_IS_ALIGNED(offset | bytes, (int64_t)1 << s->blkshift));
    // The range's length field has 32 bits; max_pdiscard in nvme_refresh_limits is the matching
    // limit.
    assert((bytes >> s->blkshift) <= UINT32_MAX);
    size_t align = nvme_buffer_align(s);
    std::unique_ptr<void, VfreeDel> buf(yova_try_memalign(align, align));
    if (!buf) {
        return -ENOMEM;
    }
    // Clears the range's remaining fields along with the rest of the page the controller is given.
    memset(buf.get(), 0, align);
    NvmeDsmRange *range = static_cast<NvmeDsmRange *>(buf.get());
    // Unlike the count of a read or write, this one is not zero-based: 1 MiB in 512-byte blocks is
    // stored as 2048.
    range->nlb = GUINT32_TO_LE(bytes >> s->blkshift);
    range->slba = GUINT64_TO_LE(offset >> s->blkshift);

    struct iovec iov;
    YOVAIOVector local;
    // The vector covers one controller page, which satisfies the whole-page rule of
    // nvme_cmd_map_yiov and gives a single PRP entry.
    yova_iovec_init_buf(&local, &iov, buf.get(), s->page_size);
    NvmeCmd cmd = {};
    cmd.opcode = NVME_CMD_DSM;
    cmd.nsid = GUINT32_TO_LE(s->namespace_id);
    // The number of ranges is zero-based, so 0 means the one range built above.
    cmd.cdw10 = 0;
    cmd.cdw11 = GUINT32_TO_LE(NVME_DSM_DEALLOCATE);
    trace_nvme_dsm(s, offset, bytes);
    int ret = nvme_co_mapped_command(bs, &cmd, &local);
    trace_nvme_dsm_done(s, offset, bytes, ret);
    return ret;
}

static int nvme_co_flush(BlockDriverState *bs)
{
    NvmeCmd cmd = {};

    cmd.opcode = NVME_CMD_FLUSH;
    cmd.nsid = GUINT32_TO_LE(nvme_state(bs)->namespace_id);
    return nvme_co_command(bs, &cmd);
}

/* ---- Sizes and limits ---- */

static int64_t nvme_co_getlength(BlockDriverState *bs)
{
    NVMeNodeState *s = nvme_state(bs);
    // The namespace size is a count of blocks, so 1000000 blocks with a shift of 9 are 512000000
    // bytes.
    return s->namespace_blocks << s->blkshift;
}

static uint32_t nvme_get_blocksize(BlockDriverState *bs)
{
    NVMeNodeState *s = nvme_state(bs);
    assert(s->blkshift >= 9 && s->blkshift <= 12);
    return 1u << s->blkshift;
}

static int nvme_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    uint32_t blocksize = nvme_get_blocksize(bs);
    bsz->phys = blocksize;
    bsz->log = blocksize;
    return 0;
}

// The device's size is fixed, so this only judges the request. An exact size must equal the
// current one; an inexact one may be smaller, which succeeds and changes nothing, but not larger.
static int nvme_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                            PreallocMode prealloc, BdrvRequestFlags, Error **errp)
{
    int64_t cur_length;

    if (prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, NVME_MSG_PREALLOC, yapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    cur_length = nvme_co_getlength(bs);
    if (offset != cur_length && exact) {
        error_setg(errp, NVME_MSG_RESIZE);
        return -ENOTSUP;
    }
    if (offset > cur_length) {
        error_setg(errp, NVME_MSG_GROW);
        return -EINVAL;
    }
    return 0;
}

static void nvme_refresh_limits(BlockDriverState *bs, Error **)
{
    NVMeNodeState *s = nvme_state(bs);

    bs->bl.opt_mem_alignment = s->page_size;
    bs->bl.request_alignment = s->page_size;
    bs->bl.max_transfer = s->max_transfer;
    // The 16-bit zero-based count reaches 65536 blocks, or 32 MiB with 512-byte blocks. The
    // assertion in nvme_co_pwrite_zeroes depends on this limit.
    bs->bl.max_pwrite_zeroes = (int64_t)1 << (s->blkshift + 16);
    bs->bl.write_zeroes_alignment = MAX(bs->bl.request_alignment, 1u << s->blkshift);
    bs->bl.pdiscard_alignment = MAX(bs->bl.request_alignment, 1u << s->blkshift);
    // The most blocks one discard range can name, expressed in bytes. It must not exceed what the
    // assertion in nvme_co_pdiscard allows.
    bs->bl.max_pdiscard = (int64_t)0xffffffff << s->blkshift;
}

/* ---- Contexts, registered buffers, statistics ---- */

static void nvme_detach_aio_context(BlockDriverState *bs)
{
    // Takes each queue's completion bottom half and the notifier handlers out of the old context.
    // The pointers are nulled until nvme_attach_aio_context creates new ones, so no request may
    // complete in between.
    NVMeNodeState *s = nvme_state(bs);

    for (unsigned i = 0; i < s->queue_count; i++) {
        NVMeQueuePair *q = s->queue_pairs[i];
        yova_bh_delete(q->completion_task);
        q->completion_task = nullptr;
    }
    nvme_set_handlers(s, s->context, false);
}

static void nvme_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    NVMeNodeState *s = nvme_state(bs);

    // Recorded so that a later detach or close removes the handlers from the context they are
    // really in.
    s->context = new_context;
    nvme_set_handlers(s, new_context, true);
    for (unsigned i = 0; i < s->queue_count; i++) {
        NVMeQueuePair *q = s->queue_pairs[i];
        q->completion_task = aio_bh_new_full(new_context, nvme_process_completion_bh, q,
                                             "nvme_process_completion_bh", nullptr);
    }
}

// Maps the buffer as a fixed mapping (temporary is false), so it is outside the zone that
// nvme_cmd_map_yiov recycles and lasts until nvme_unregister_buf.
static bool nvme_register_buf(BlockDriverState *bs, void *host, size_t size, Error **errp)
{
    NVMeNodeState *s = nvme_state(bs);
    /* Fixed IOVA space is not given back on unregistering. */
    return yova_vfio_dma_map(s->vfio_device, host, size, false, nullptr, errp) == 0;
}

static void nvme_unregister_buf(BlockDriverState *bs, void *host, size_t)
{
    // The mapping is found by its host address alone, so this must be the address given to
    // nvme_register_buf; the size is ignored.
    yova_vfio_dma_unmap(nvme_state(bs)->vfio_device, host);
}

static BlockStatsSpecific *nvme_get_specific_stats(BlockDriverState *bs)
{
    NVMeNodeState *s = nvme_state(bs);
    // The caller receives a fresh allocation. Each counter is loaded separately while requests may
    // be running, so the three values need not belong to the same instant.
    BlockStatsSpecific *stats = g_new0(BlockStatsSpecific, 1);

    stats->driver = BLOCKDEV_DRIVER_NVME;
    stats->u.nvme.completion_errors = nvme_counter(&s->counters.completion_errors);
    stats->u.nvme.aligned_accesses = nvme_counter(&s->counters.aligned_accesses);
    stats->u.nvme.unaligned_accesses = nvme_counter(&s->counters.unaligned_accesses);
    return stats;
}

/* ---- The record ---- */

static BlockDriver bdrv_nvme = {
    .format_name = "nvme",
    .instance_size = sizeof(NVMeNodeState),
    .protocol_name = "nvme",
    .create_opts = &bdrv_create_opts_simple,
    .strong_runtime_opts = nvme_strong_runtime_opts,

    .bdrv_parse_filename = nvme_parse_filename,
    .bdrv_reopen_prepare = nvme_reopen_prepare,
    .bdrv_open = nvme_open,
    .bdrv_close = nvme_close,
    .bdrv_co_create_opts = bdrv_co_create_opts_simple,
    .bdrv_refresh_filename = nvme_refresh_filename,
    .bdrv_refresh_limits = nvme_refresh_limits,
    .bdrv_detach_aio_context = nvme_detach_aio_context,
    .bdrv_attach_aio_context = nvme_attach_aio_context,
    .bdrv_probe_blocksizes = nvme_probe_blocksizes,
    .bdrv_register_buf = nvme_register_buf,
    .bdrv_unregister_buf = nvme_unregister_buf,

    .bdrv_co_preadv = nvme_co_preadv,
    .bdrv_co_pwritev = nvme_co_pwritev,
    .bdrv_co_pwrite_zeroes = nvme_co_pwrite_zeroes,
    .bdrv_co_pdiscard = nvme_co_pdiscard,
    .bdrv_co_flush_to_disk = nvme_co_flush,
    .bdrv_co_truncate = nvme_co_truncate,
    .bdrv_co_getlength = nvme_co_getlength,
    .bdrv_get_specific_stats = nvme_get_specific_stats,
};

void bdrv_nvme_init(void)
{
    // The record is registered by address, which stays valid because it has static storage.
    bdrv_register(&bdrv_nvme);
}
