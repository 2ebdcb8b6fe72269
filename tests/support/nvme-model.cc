/*
 * The NVMe controller model (see nvme-model.h). Register offsets, field
 * positions, identify structures, opcodes, CNS and feature values and
 * status codes come from libnvme's <nvme/types.h>; the queue entries are
 * the model's own (nvme-model.h).
 *
 * One pass of the thread, under lock_: register changes (the enable and
 * reset handshakes), the due handshake answer, every submission queue from
 * its head to the doorbell's tail, then the completions that are due.
 * Entries reach host memory through the IOMMU table of the simulated
 * kernel; a completion entry's status word, which carries the phase tag,
 * is stored last with release order.
 */
#include "tests/support/nvme-model.h"

#include <nvme/types.h>
#include <inttypes.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "util/macros.h"

#if defined(__SANITIZE_THREAD__)
/*
 * The model plays a device: it reads and writes host memory the driver
 * shares with it through barriers and doorbell registers the sanitizer
 * cannot see (the register window is another mapping of the same pages).
 * Its own memory accesses are left out; the driver's still count.
 */
extern "C" void __tsan_ignore_thread_begin(void);
extern "C" void __tsan_ignore_thread_end(void);
#endif

// identify() lays these structures over a 4096-byte buffer and transfers the whole of it, so any
// other size would overrun the buffer or shift what the host reads.
static_assert(sizeof(nvme_id_ctrl) == 4096 && sizeof(nvme_id_ns) == 4096);
// The Dataset Management path in io() copies nr * 16 raw bytes straight into an array of these.
static_assert(sizeof(nvme_dsm_range) == 16);

static constexpr uint32_t DOORBELLS = 0x1000;
// Fifteen status bits: a completion's 16-bit status word gives its lowest bit to the phase tag.
static constexpr uint16_t SC_MASK = 0x7fff;
static constexpr uint32_t CSTS_RDY = 1u << NVME_CSTS_RDY_SHIFT;

NvmeModel::NvmeModel(VfioKernel &kernel) : kernel_(kernel) {}

NvmeModel::~NvmeModel()
{
    // The flag has to be set before the join, since run() tests it once per pass. A model that was
    // never started has no thread to join.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

uint64_t NvmeModel::now_ns()
{
    // The steady clock keeps due times valid when the wall clock is changed.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* ---- Registers ---- */

uint32_t NvmeModel::reg32(uint32_t off) const
{
    // Acquire order makes what the host wrote before a doorbell, the queue entries above all,
    // visible once the new doorbell value is read.
    return __atomic_load_n(reinterpret_cast<uint32_t *>(bar_ + off), __ATOMIC_ACQUIRE);
}

uint64_t NvmeModel::reg64(uint32_t off) const
{
    return __atomic_load_n(reinterpret_cast<uint64_t *>(bar_ + off), __ATOMIC_ACQUIRE);
}

void NvmeModel::set_reg32(uint32_t off, uint32_t v)
{
    __atomic_store_n(reinterpret_cast<uint32_t *>(bar_ + off), v, __ATOMIC_RELEASE);
}

size_t NvmeModel::mps() const
{
    // This reads the cached cc_, so the result follows CC only after check_registers() has stored
    // the new value. MPS 0 gives 4096 bytes, MPS 1 gives 8192.
    return (size_t)4096 << NVME_CC_MPS(cc_);
}

/*
 * Queues whose doorbells lie inside BAR 0: a wide stride leaves room for
 * fewer than the model's sixteen, and queues past the BAR do not exist.
 */
int NvmeModel::queues() const
{
    // Each queue takes two doorbells, hence 2 * stride. With dstrd 10 the stride is 4096 bytes, so
    // a 16 KiB BAR has 12288 bytes left after the doorbell base and fits 12288 / 8192 = 1 queue,
    // the admin queue alone.
    uint64_t stride = 4ull << config.dstrd;
    uint64_t bar = kernel_.bar_size[0];
    uint64_t fit = bar > DOORBELLS ? (bar - DOORBELLS) / (2 * stride) : 0;
    return (int)std::min<uint64_t>(fit, 16);
}

/* Offset in BAR 0 of queue qid's submission tail (or completion head) doorbell. */
uint32_t NvmeModel::doorbell(int qid, bool completion) const
{
    // With dstrd 0, queue 1 has its submission tail at 0x1000 + 2 * 4 = 0x1008 and its completion
    // head at 0x100c.
    return DOORBELLS + (2 * qid + (completion ? 1 : 0)) * (4u << config.dstrd);
}

uint8_t NvmeModel::lbads() const
{
    // The low four bits of flbas pick the format and the result is a power of two: the default
    // format 0 has lbads 9, which is 512-byte blocks.
    return config.lbaf[config.flbas & 0xf].lbads;
}

void NvmeModel::start()
{
    kernel_.lay_out();
    bar_ = kernel_.bar(0);
    g_assert(bar_);
    // Every field is widened before its shift because several of them lie above bit 31, where a
    // 32-bit shift would lose them.
    uint64_t cap = (uint64_t)config.mqes | (uint64_t)config.cqr << NVME_CAP_CQR_SHIFT |
                   (uint64_t)config.to << NVME_CAP_TO_SHIFT |
                   (uint64_t)config.dstrd << NVME_CAP_DSTRD_SHIFT |
                   (uint64_t)config.css << NVME_CAP_CSS_SHIFT |
                   (uint64_t)config.mpsmin << NVME_CAP_MPSMIN_SHIFT |
                   (uint64_t)config.mpsmax << NVME_CAP_MPSMAX_SHIFT;
    memcpy(bar_ + NVME_REG_CAP, &cap, sizeof(cap));
    set_reg32(NVME_REG_VS, config.vs);
    // cc_ takes the same value as the register, so the first pass sees no change and does not call
    // enable(). A controller that starts enabled therefore shows RDY but has no live queue until
    // the host disables and enables it.
    cc_ = config.start_enabled ? 0x00460001 : 0;
    set_reg32(NVME_REG_CC, cc_);
    set_reg32(NVME_REG_CSTS, config.start_enabled ? CSTS_RDY : 0);
    // What the BAR already holds becomes the baseline, so that only later changes by the host
    // reach the register log.
    aqa_ = reg32(NVME_REG_AQA);
    asq_ = reg64(NVME_REG_ASQ);
    acq_ = reg64(NVME_REG_ACQ);
    // The thread comes last because it uses bar_ and the cached register values from its first
    // pass on.
    thread_ = std::thread([this] { run(); });
}

void NvmeModel::run()
{
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
#endif
    while (!stop_) {
        pass();
        // tv_nsec has to stay below one second, so poll_interval_us must be below 1000000. The
        // default of 20 becomes 20000 ns.
        struct timespec ts = {0, (long)config.poll_interval_us * 1000};
        nanosleep(&ts, nullptr);
    }
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_end();
#endif
}

void NvmeModel::pass()
{
    // The lock is held for the whole pass, so the observation calls see the state between passes
    // and never a half-processed queue.
    std::lock_guard<std::mutex> guard(lock_);
    check_registers();
    // This follows check_registers(), so with a ready delay of 0 the handshake is answered in the
    // same pass that noticed the CC change.
    if (ready_target_ >= 0 && now_ns() >= ready_at_ns_) {
        set_reg32(NVME_REG_CSTS, ready_target_ ? CSTS_RDY : 0);
        ready_target_ = -1;
    }
    // Doorbells are ignored until RDY is 1. After a disable RDY may stay 1 for the configured
    // delay, but disable() has left no queue live by then.
    if (NVME_CSTS_RDY(reg32(NVME_REG_CSTS))) {
        for (int q = 0; q < 16; q++) {
            if (sq_[q].live) {
                drain_sq(q);
            }
        }
        // Head doorbells are read before posting, so slots the host has just freed can be filled
        // in this pass. A head that is out of range leaves the last good value in use.
        for (int q = 0; q < 16; q++) {
            if (cq_[q].live) {
                uint32_t head = reg32(doorbell(q, true));
                if (head >= cq_[q].size) {
                    violation("completion queue " + std::to_string(q) + " head doorbell " +
                              std::to_string(head) + " past its size");
                } else {
                    cq_[q].db = head;
                }
            }
        }
        post_due(false);
    }
    passes_++;
    pass_done_.notify_all();
}

/* AQA, ASQ and ACQ before CC: a pass that sees them all logs them in the order they are due. */
void NvmeModel::check_registers()
{
    uint32_t aqa = reg32(NVME_REG_AQA);
    uint64_t asq = reg64(NVME_REG_ASQ), acq = reg64(NVME_REG_ACQ);
    uint32_t cc = reg32(NVME_REG_CC);
    if (aqa != aqa_) {
        reg_log_.push_back({NVME_REG_AQA, aqa});
        aqa_ = aqa;
    }
    if (asq != asq_) {
        reg_log_.push_back({NVME_REG_ASQ, asq});
        asq_ = asq;
    }
    if (acq != acq_) {
        reg_log_.push_back({NVME_REG_ACQ, acq});
        acq_ = acq;
    }
    // Registers are sampled once a pass, so only the value present at that moment counts:
    // rewriting the same value, or changing it and back between two passes, leaves no trace.
    if (cc != cc_) {
        reg_log_.push_back({NVME_REG_CC, cc});
        bool was = NVME_CC_EN(cc_), now = NVME_CC_EN(cc);
        // cc_ is updated before the handlers run because enable() takes the page size from it,
        // directly and through mps().
        cc_ = cc;
        if (was && !now) {
            disable();
        } else if (!was && now) {
            enable();
        }
    }
}

/* A reset forgets the queues, their doorbells included. */
void NvmeModel::disable()
{
    // A fresh Queue also restores index 0, doorbell 0 and phase 1, the state both sides start from
    // after a reset.
    for (int q = 0; q < 16; q++) {
        sq_[q] = Queue();
        cq_[q] = Queue();
    }
    // A tail left over from before the reset would otherwise look like new submissions once the
    // queue is live again. The loop stops at queues() because later doorbells would lie outside
    // the BAR.
    for (int q = 0; q < queues(); q++) {
        set_reg32(doorbell(q, false), 0);
        set_reg32(doorbell(q, true), 0);
    }
    // Commands in flight are dropped without a completion, and their identifiers become free.
    // Scripted faults, hold flags, logs and namespace contents survive the reset.
    pending_.clear();
    held_.clear();
    outstanding_.clear();
    // Either value replaces a handshake still waiting from an earlier enable; -1 means that no
    // change of RDY is due.
    ready_target_ = config.never_unready ? -1 : 0;
    ready_at_ns_ = now_ns() + config.ready_delay_ms * 1000000ULL;
}

void NvmeModel::enable()
{
    unsigned mps_field = NVME_CC_MPS(cc_);
    if (mps_field < config.mpsmin || mps_field > config.mpsmax) {
        violation("CC.MPS " + std::to_string(mps_field) + " outside MPSMIN..MPSMAX");
    }
    // This returns before the handshake is armed, so such an enable does not raise RDY.
    if (queues() == 0) {
        violation("enabled without room in BAR 0 for the admin queue's doorbells");
        return;
    }
    sq_[0] = Queue();
    sq_[0].live = true;
    sq_[0].base = asq_;
    // The AQA sizes are zero-based: a field of 31 means 32 entries.
    sq_[0].size = NVME_AQA_ASQS(aqa_) + 1;
    cq_[0] = Queue();
    cq_[0].live = true;
    cq_[0].base = acq_;
    cq_[0].size = NVME_AQA_ACQS(aqa_) + 1;
    cq_[0].irq = true;
    if (asq_ % mps() || acq_ % mps()) {
        violation("admin queue base not page aligned");
    }
    ready_target_ = config.never_ready ? -1 : 1;
    ready_at_ns_ = now_ns() + config.ready_delay_ms * 1000000ULL;
}

/* ---- Submission ---- */

void NvmeModel::drain_sq(int qid)
{
    Queue &sq = sq_[qid];
    uint32_t tail = reg32(doorbell(qid, false));

    if (tail == sq.db) {
        return;
    }
    if (tail >= sq.size) {
        violation("submission queue " + std::to_string(qid) + " tail doorbell " +
                  std::to_string(tail) + " past its size " + std::to_string(sq.size));
        return;
    }
    // A command counts as occupying its queue until post() removes it from outstanding_, so held
    // and delayed completions count too.
    size_t busy = std::count_if(outstanding_.begin(), outstanding_.end(),
                                [&](const auto &o) { return o.first.first == qid; });
    // The distance wraps around the ring: with size 8, an old tail of 6 and a new tail of 1, it is
    // (1 + 8 - 6) % 8 = 3 new entries.
    size_t added = (tail + sq.size - sq.db) % sq.size;
    // A ring holds at most size - 1 entries, because a full one would have equal head and tail and
    // look empty. The violation is only recorded; the entries are still executed.
    if (busy + added > sq.size - 1) {
        violation("submission queue " + std::to_string(qid) + " doorbell onto a full queue");
    }
    sq.db = tail;
    while (sq.index != tail) {
        void *p = kernel_.dma(sq.base + (uint64_t)sq.index * 64, 64);
        // The head advances before the entry is checked, so skipping an unreachable entry cannot
        // leave the loop stuck on it.
        sq.index = (sq.index + 1) % sq.size;
        if (!p) {
            violation("submission entry outside the IOMMU's table");
            continue;
        }
        NvmeModelSqe cmd;
        // The entry is copied out once, so the log and the execution see the same command even if
        // the host reuses the slot.
        memcpy(&cmd, p, sizeof(cmd));
        log_.push_back({qid, cmd});
        auto key = std::make_pair(qid, cmd.cid);
        if (outstanding_.count(key)) {
            violation("command identifier " + std::to_string(cmd.cid) + " on queue " +
                      std::to_string(qid) + " reused while outstanding");
        }
        // The entry must exist before execute(), which queues the completion that later erases it.
        // A reused identifier shares one entry, so the first of its completions clears it.
        outstanding_[key] = true;
        execute(qid, cmd);
    }
}

void NvmeModel::execute(int qid, const NvmeModelSqe &cmd)
{
    uint32_t result = 0;
    uint16_t sc = qid == 0 ? admin(cmd, &result) : io(cmd);

    // The command has already run when a fault is applied, so only its status changes: a write
    // made to fail has still stored its data. The first matching fault with uses left wins, in the
    // order they were added.
    for (Fault &f : faults_) {
        if (f.times > 0 && (f.qid < 0 || f.qid == qid) && f.opcode == cmd.opcode &&
            (f.cdw10 < 0 || f.cdw10 == cmd.cdw10)) {
            f.times--;
            sc = f.sc;
            break;
        }
    }
    complete(qid, cmd.cid, sc, result);
}

uint16_t NvmeModel::admin(const NvmeModelSqe &cmd, uint32_t *)
{
    switch (cmd.opcode) {
    case nvme_admin_identify:
        return identify(cmd);
    case nvme_admin_set_features:
        // The low byte of dword 10 names the feature. The write cache is the one feature accepted,
        // and only if config.vwc reports that there is a cache.
        if ((cmd.cdw10 & 0xff) != NVME_FEAT_FID_VOLATILE_WC || !(config.vwc & 1)) {
            return NVME_SC_INVALID_FIELD;
        }
        write_cache_ = cmd.cdw11 & 1;
        return NVME_SC_SUCCESS;
    case nvme_admin_create_cq:
        return create_cq(cmd);
    case nvme_admin_create_sq:
        return create_sq(cmd);
    }
    return NVME_SC_INVALID_OPCODE;
}

uint16_t NvmeModel::identify(const NvmeModelSqe &cmd)
{
    // The buffer starts zeroed, so fields not set below reach the host as 0.
    std::vector<uint8_t> page(4096);
    switch (cmd.cdw10 & 0xff) {
    case NVME_IDENTIFY_CNS_CTRL: {
        auto *id = reinterpret_cast<nvme_id_ctrl *>(page.data());
        memcpy(id->mn, "yova model controller", 21);
        memcpy(id->sn, "YM0001", 6);
        id->mdts = config.mdts;
        id->nn = config.nn;
        id->oncs = config.oncs;
        id->vwc = config.vwc;
        // The low and high four bits give the required and maximum entry size as powers of two:
        // 2^6 = 64 bytes here and 2^4 = 16 for completions. create_sq() and create_cq() insist on
        // the same 6 and 4 in CC.
        id->sqes = 0x66;
        id->cqes = 0x44;
        break;
    }
    case NVME_IDENTIFY_CNS_NS: {
        if (cmd.nsid == 0 || cmd.nsid > config.nn) {
            return NVME_SC_INVALID_NS;
        }
        auto *id = reinterpret_cast<nvme_id_ns *>(page.data());
        id->nsze = id->ncap = id->nuse = config.nsze;
        id->flbas = config.flbas;
        id->dlfeat = config.dlfeat;
        // The count is zero-based, so 15 announces all sixteen formats.
        id->nlbaf = 15;
        for (int i = 0; i < 16; i++) {
            id->lbaf[i].ms = config.lbaf[i].ms;
            id->lbaf[i].ds = config.lbaf[i].lbads;
        }
        break;
    }
    default:
        return NVME_SC_INVALID_FIELD;
    }
    return transfer(cmd, page.data(), page.size(), true) ? NVME_SC_SUCCESS
                                                         : NVME_SC_DATA_XFER_ERROR;
}

uint16_t NvmeModel::create_cq(const NvmeModelSqe &cmd)
{
    // Dword 10 holds the queue identifier in its low half and the zero-based size in its high
    // half: 0x00ff0001 asks for queue 1 with 256 entries.
    unsigned qid = cmd.cdw10 & 0xffff, size = (cmd.cdw10 >> 16) + 1;
    if (qid == 0 || (int)qid >= queues() || cq_[qid].live) {
        return NVME_SC_QID_INVALID | NVME_SCT_CMD_SPECIFIC << NVME_SCT_SHIFT;
    }
    // The upper bound is mqes + 1 because CAP.MQES is zero-based too. Bit 0 of dword 11 says that
    // the queue is physically contiguous, which the host must set when config.cqr is on.
    if (size < 2 || size > config.mqes + 1u || (config.cqr && !(cmd.cdw11 & 1)) ||
        NVME_CC_IOCQES(cc_) != 4 || cmd.prp1 % mps()) {
        return NVME_SC_INVALID_FIELD;
    }
    Queue &cq = cq_[qid];
    cq = Queue();
    cq.live = true;
    cq.base = cmd.prp1;
    cq.size = size;
    cq.irq = cmd.cdw11 & 2;
    return NVME_SC_SUCCESS;
}

uint16_t NvmeModel::create_sq(const NvmeModelSqe &cmd)
{
    unsigned qid = cmd.cdw10 & 0xffff, size = (cmd.cdw10 >> 16) + 1;
    unsigned cqid = cmd.cdw11 >> 16;
    if (qid == 0 || (int)qid >= queues() || sq_[qid].live) {
        return NVME_SC_QID_INVALID | NVME_SCT_CMD_SPECIFIC << NVME_SCT_SHIFT;
    }
    // The completion queue has to be created first, as post() finds it through the cqid stored
    // here. The limit of 16 also guards the index into cq_.
    if (cqid == 0 || cqid >= 16 || !cq_[cqid].live) {
        return NVME_SC_CQ_INVALID | NVME_SCT_CMD_SPECIFIC << NVME_SCT_SHIFT;
    }
    if (size < 2 || size > config.mqes + 1u || (config.cqr && !(cmd.cdw11 & 1)) ||
        NVME_CC_IOSQES(cc_) != 6 || cmd.prp1 % mps()) {
        return NVME_SC_INVALID_FIELD;
    }
    Queue &sq = sq_[qid];
    sq = Queue();
    sq.live = true;
    sq.base = cmd.prp1;
    sq.size = size;
    sq.cqid = cqid;
    return NVME_SC_SUCCESS;
}

std::vector<uint8_t> &NvmeModel::ns(uint32_t nsid)
{
    std::vector<uint8_t> &v = namespaces_[nsid];
    // The default 2048 blocks of 512 bytes make 1 MiB, allocated on first use and zero-filled by
    // resize().
    if (v.empty()) {
        v.resize(config.nsze << lbads());
    }
    return v;
}

uint16_t NvmeModel::io(const NvmeModelSqe &cmd)
{
    if (cmd.nsid == 0 || cmd.nsid > config.nn) {
        return NVME_SC_INVALID_NS;
    }
    uint64_t slba = cmd.cdw10 | (uint64_t)cmd.cdw11 << 32;
    // The block count is zero-based: a field of 7 means 8 blocks, or 4096 bytes with 512-byte
    // blocks.
    uint64_t nlb = (cmd.cdw12 & 0xffff) + 1;
    size_t len = nlb << lbads();
    std::vector<uint8_t> &data = ns(cmd.nsid);

    switch (cmd.opcode) {
    case nvme_cmd_flush:
        return NVME_SC_SUCCESS;
    case nvme_cmd_read:
    case nvme_cmd_write:
    case nvme_cmd_write_zeroes:
        if (slba + nlb > config.nsze) {
            return NVME_SC_LBA_RANGE;
        }
        // Write Zeroes moves no data from the host, so it is handled before the MDTS limit and
        // never looks at the PRP entries.
        if (cmd.opcode == nvme_cmd_write_zeroes) {
            memset(&data[slba << lbads()], 0, len);
            return NVME_SC_SUCCESS;
        }
        // MDTS is a power of two in units of the memory page, and 0 means no limit. With 4096-byte
        // pages, mdts 5 allows 4096 << 5 = 131072 bytes.
        if (config.mdts && len > (mps() << config.mdts)) {
            violation("transfer of " + std::to_string(len) + " bytes above MDTS");
            return NVME_SC_INVALID_FIELD;
        }
        return transfer(cmd, &data[slba << lbads()], len, cmd.opcode == nvme_cmd_read)
                   ? NVME_SC_SUCCESS
                   : NVME_SC_DATA_XFER_ERROR;
    case nvme_cmd_dsm: {
        // The range count is zero-based in eight bits, so one command carries 1 to 256 ranges.
        size_t nr = (cmd.cdw10 & 0xff) + 1;
        std::vector<nvme_dsm_range> ranges(nr);
        if (!transfer(cmd, reinterpret_cast<uint8_t *>(ranges.data()), nr * 16, false)) {
            return NVME_SC_DATA_XFER_ERROR;
        }
        // Ranges are applied in order, so one that is out of range fails the command after the
        // earlier ones have been zeroed. Without the deallocate bit the ranges are checked and
        // nothing else happens.
        for (const nvme_dsm_range &r : ranges) {
            if (r.slba + r.nlb > config.nsze) {
                return NVME_SC_LBA_RANGE;
            }
            if (cmd.cdw11 & NVME_DSMGMT_AD) {
                memset(&data[r.slba << lbads()], 0, (size_t)r.nlb << lbads());
            }
        }
        return NVME_SC_SUCCESS;
    }
    }
    return NVME_SC_INVALID_OPCODE;
}

/* ---- Data transfer ---- */

/*
 * The pieces of host memory a command's PRP entries describe for len bytes:
 * PRP1 may start inside a page (dword aligned); a second page is PRP2, or
 * PRP2 points (qword aligned) at a list whose entries start pages, the
 * last entry of a full list page pointing at the next list page.
 */
bool NvmeModel::prp_segments(const NvmeModelSqe &cmd, size_t len,
                             std::vector<std::pair<uint64_t, size_t>> *out)
{
    const size_t page = mps();
    if (cmd.prp1 & 3) {
        violation("PRP1 not dword aligned");
        return false;
    }
    // The first piece ends at a page boundary. For 8192 bytes at page offset 0x200 with 4096-byte
    // pages it is 3584 bytes, leaving 4608: more than a page, so PRP2 is a list with pieces of
    // 4096 and 512.
    size_t first = std::min(len, page - cmd.prp1 % page);
    out->push_back({cmd.prp1, first});
    size_t rem = len - first;
    if (rem == 0) {
        return true;
    }
    if (rem <= page) {
        if (cmd.prp2 % page) {
            violation("PRP2 data pointer with an offset");
            return false;
        }
        out->push_back({cmd.prp2, rem});
        return true;
    }
    if (cmd.prp2 & 7) {
        violation("PRP list pointer not qword aligned");
        return false;
    }
    uint64_t p = cmd.prp2;
    while (rem > 0) {
        void *e = kernel_.dma(p, 8);
        if (!e) {
            violation("PRP list outside the IOMMU's table");
            return false;
        }
        uint64_t entry;
        memcpy(&entry, e, 8);
        // The last slot of a list page is a link only if more than one page of data remains;
        // otherwise it is an ordinary data entry. From the start of a 4096-byte list page, 512
        // data pages fit exactly, while 513 use 511 slots for data and the last one as the link.
        if (p % page == page - 8 && rem > page) {
            p = entry;
            continue;
        }
        if (entry % page) {
            violation("PRP list entry with an offset");
            return false;
        }
        size_t n = std::min(rem, page);
        out->push_back({entry, n});
        rem -= n;
        p += 8;
    }
    return true;
}

bool NvmeModel::transfer(const NvmeModelSqe &cmd, uint8_t *buf, size_t len, bool to_host)
{
    std::vector<std::pair<uint64_t, size_t>> segs;
    // All pieces are worked out before any byte is copied, so a malformed PRP moves nothing. An
    // unmapped address is found only when its piece is reached, after earlier pieces have been
    // copied.
    if (!prp_segments(cmd, len, &segs)) {
        return false;
    }
    for (const auto &[iova, n] : segs) {
        void *host = kernel_.dma(iova, n);
        if (!host) {
            char text[64];
            snprintf(text, sizeof(text), "DMA to unmapped IOVA 0x%" PRIx64, iova);
            violation(text);
            return false;
        }
        if (to_host) {
            memcpy(host, buf, n);
        } else {
            memcpy(buf, host, n);
        }
        buf += n;
    }
    return true;
}

/* ---- Completion ---- */

void NvmeModel::complete(int sqid, uint16_t cid, uint16_t sc, uint32_t result)
{
    NvmeModelCqe cqe = {};
    cqe.result = result;
    cqe.sq_id = sqid;
    cqe.cid = cid;
    // The shift leaves bit 0 clear for the phase tag, which is known only when post() picks the
    // slot.
    cqe.status = (sc & SC_MASK) << 1;
    uint64_t due = now_ns();
    // An xorshift generator gives a delay from 0 up to, but not including, random_delay_us_
    // microseconds. Its starting state is fixed, so the sequence of delays repeats from run to
    // run, and completions may overtake each other.
    if (random_delay_us_) {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        due += (rng_ % random_delay_us_) * 1000;
    }
    Pending p = {sqid, cqe, due};
    if (hold_[sqid]) {
        held_.push_back(p);
    } else {
        pending_.push_back(p);
    }
}

void NvmeModel::post_due(bool)
{
    uint64_t now = now_ns();
    for (auto it = pending_.begin(); it != pending_.end();) {
        // A completion that finds its queue full stays in the list and is tried again next pass,
        // without blocking those behind it.
        if (it->due_ns <= now && post(*it)) {
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

/* False while the completion queue is full. */
bool NvmeModel::post(const Pending &p)
{
    // True tells post_due() to discard the completion, here because its submission queue no longer
    // exists.
    if (!sq_[p.sqid].live) {
        return true;
    }
    Queue &cq = cq_[sq_[p.sqid].cqid];
    // One slot always stays free, so that a full queue differs from an empty one: with size 4 and
    // head 0, the queue is full at tail 3.
    if (!cq.live || (cq.index + 1) % cq.size == cq.db) {
        return !cq.live;
    }
    auto *e = static_cast<NvmeModelCqe *>(kernel_.dma(cq.base + (uint64_t)cq.index * 16, 16));
    // The completion is lost, and its command stays in outstanding_.
    if (!e) {
        violation("completion entry outside the IOMMU's table");
        return true;
    }
    NvmeModelCqe cqe = p.cqe;
    // The head is taken at posting time, so it can be past the slot of the command being
    // completed.
    cqe.sq_head = sq_[p.sqid].index;
    memcpy(e, &cqe, offsetof(NvmeModelCqe, status));
    // The host recognises a new entry by its phase bit, so a status stored earlier could let it
    // read a stale identifier or result.
    __atomic_store_n(&e->status, (uint16_t)(cqe.status | cq.phase), __ATOMIC_RELEASE);
    cq.index = (cq.index + 1) % cq.size;
    // The phase flips at each wrap: entries carry 1 on the first trip round the ring, 0 on the
    // second, and so on.
    if (cq.index == 0) {
        cq.phase ^= 1;
    }
    outstanding_.erase({p.sqid, p.cqe.cid});
    if (cq.irq) {
        kernel_.raise_irq(VFIO_PCI_MSIX_IRQ_INDEX);
    }
    return true;
}

/* ---- Scripting and observation ---- */

void NvmeModel::violation(const std::string &what)
{
    // Callers hold lock_ already; taking it here as well would deadlock, as the mutex is not
    // recursive.
    violations_.push_back(what);
}

void NvmeModel::fail_command(int qid, uint8_t opcode, int64_t cdw10, uint16_t sc, int times)
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_.push_back({qid, opcode, cdw10, sc, times});
}

void NvmeModel::hold_completions(int qid, bool on)
{
    std::lock_guard<std::mutex> guard(lock_);
    // This affects completions created from now on. Those already pending still go out, and
    // turning the hold off does not release the ones held, which needs release_completions().
    hold_[qid] = on;
}

void NvmeModel::release_completions(int count)
{
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = count < 0 ? held_.size() : std::min<size_t>(count, held_.size());
    for (size_t i = 0; i < n; i++) {
        Pending p = held_[i];
        // A due time of 0 is always in the past, so the next pass posts the completion if the
        // queue has room. The oldest held ones go first, whatever their queue.
        p.due_ns = 0;
        pending_.push_back(p);
    }
    held_.erase(held_.begin(), held_.begin() + n);
}

size_t NvmeModel::held_completions() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
}

void NvmeModel::set_random_delay(unsigned max_us)
{
    std::lock_guard<std::mutex> guard(lock_);
    random_delay_us_ = max_us;
}

void NvmeModel::post_bogus_completion(int qid, uint16_t cid)
{
    std::lock_guard<std::mutex> guard(lock_);
    NvmeModelCqe cqe = {};
    cqe.sq_id = qid;
    cqe.cid = cid;
    // The entry goes directly to the pending list, past any hold or random delay, with a zero
    // status, which means success. If the identifier matches an outstanding command, posting it
    // clears that command as well.
    pending_.push_back({qid, cqe, 0});
}

void NvmeModel::plant_stale_entry(int qid, uint16_t cid)
{
    std::lock_guard<std::mutex> guard(lock_);
    Queue &cq = cq_[sq_[qid].cqid];
    auto *e = static_cast<NvmeModelCqe *>(kernel_.dma(cq.base + (uint64_t)cq.index * 16, 16));
    g_assert(e);
    NvmeModelCqe cqe = {};
    cqe.sq_id = qid;
    cqe.cid = cid;
    memcpy(e, &cqe, offsetof(NvmeModelCqe, status));
    // The inverted phase marks the entry as not yet written. The tail does not move, so the next
    // real completion overwrites this slot.
    __atomic_store_n(&e->status, (uint16_t)((NVME_SC_INTERNAL << 1) | (cq.phase ^ 1)),
                     __ATOMIC_RELEASE);
    kernel_.raise_irq(VFIO_PCI_MSIX_IRQ_INDEX);
}

std::vector<NvmeModel::Command> NvmeModel::commands() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

std::vector<NvmeModel::Command> NvmeModel::commands_on(int qid) const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Command> out;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(out),
                 [&](const Command &c) { return c.qid == qid; });
    return out;
}

void NvmeModel::clear_commands()
{
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
}

std::vector<NvmeModel::RegisterWrite> NvmeModel::register_writes() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return reg_log_;
}

std::vector<std::string> NvmeModel::violations() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return violations_;
}

std::vector<uint8_t> NvmeModel::namespace_bytes(uint32_t nsid, uint64_t offset, size_t len)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint8_t> &v = ns(nsid);
    g_assert(offset + len <= v.size());
    return std::vector<uint8_t>(v.begin() + offset, v.begin() + offset + len);
}

void NvmeModel::fill_namespace(uint32_t nsid, uint64_t offset, const void *data, size_t len)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint8_t> &v = ns(nsid);
    g_assert(offset + len <= v.size());
    memcpy(&v[offset], data, len);
}

size_t NvmeModel::outstanding() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Admin commands, which have queue id 0, are left out of the count.
    return std::count_if(outstanding_.begin(), outstanding_.end(),
                         [](const auto &o) { return o.first.first != 0; });
}

bool NvmeModel::write_cache_enabled() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // The cache starts enabled, and a controller reset does not restore a setting the host
    // changed.
    return write_cache_;
}

uint64_t NvmeModel::passes() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return passes_;
}

void NvmeModel::sync()
{
    std::unique_lock<std::mutex> guard(lock_);
    // The second of the two passes starts only after the first has ended, so it sees all that the
    // host wrote before this call.
    uint64_t target = passes_ + 2;
    pass_done_.wait(guard, [&] { return passes_ >= target || stop_; });
}

bool NvmeModel::await(const std::function<bool()> &done, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // done() runs without lock_ because it will usually call observation methods that take the
    // lock themselves.
    while (!done()) {
        std::unique_lock<std::mutex> guard(lock_);
        uint64_t seen = passes_;
        if (!pass_done_.wait_until(guard, deadline, [&] { return passes_ > seen; })) {
            guard.unlock();
            // The condition is tested once more after the deadline, since it may have become true
            // during the last wait.
            return done();
        }
    }
    return true;
}
