/*
 * An NVMe controller model for driver tests, on the simulated VFIO device
 * of tests/support/vfio-kernel.h. It follows the public NVM Express base
 * standard: the registers of BAR 0 (CAP, VS, CC, CSTS, AQA, ASQ, ACQ
 * and the doorbells), the admin queue, Identify (controller and namespace),
 * Set Features for the volatile write cache, Create I/O completion and
 * submission queues, and Read, Write, Write Zeroes, Dataset Management and
 * Flush over an in-memory namespace. Data moves through PRP1, PRP2 and PRP
 * lists, every address translated through the simulated IOMMU.
 *
 *     VfioKernel kernel;
 *     NvmeModel model(kernel);
 *     model.config.mdts = 5;         // before start()
 *     model.start();                 // registers written, thread running
 *     ... open "nvme" on VfioKernel::DEVICE ...
 *     EXPECT_THAT(model.violations(), IsEmpty());
 *
 * The model runs on its own thread and polls the doorbells at a short
 * interval, sleeping in between, so it also runs on machines with few
 * cores. What the host does wrong (a command identifier reused while it is
 * outstanding, a doorbell past the queue size or onto a full queue, a PRP
 * entry against the offset rules, DMA outside the IOMMU's table) is
 * collected in violations(); a test fails on any. Every command received is
 * logged with its 64 bytes, every register the host changed with its value.
 *
 * Configuration is read by the thread from start() on; the scripting and
 * observation calls may come from any thread at any time.
 */
#ifndef TESTS_SUPPORT_NVME_MODEL_H
#define TESTS_SUPPORT_NVME_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/vfio-kernel.h"

/* The 64-byte submission queue entry. */
struct NvmeModelSqe {
    uint8_t opcode;
    uint8_t flags;
    uint16_t cid;
    uint32_t nsid;
    uint64_t reserved;
    uint64_t mptr;
    uint64_t prp1;
    uint64_t prp2;
    uint32_t cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
};
static_assert(sizeof(NvmeModelSqe) == 64);
static_assert(offsetof(NvmeModelSqe, cid) == 2);
static_assert(offsetof(NvmeModelSqe, nsid) == 4);
static_assert(offsetof(NvmeModelSqe, mptr) == 16);
static_assert(offsetof(NvmeModelSqe, prp1) == 24);
static_assert(offsetof(NvmeModelSqe, prp2) == 32);
static_assert(offsetof(NvmeModelSqe, cdw10) == 40);
static_assert(offsetof(NvmeModelSqe, cdw15) == 60);

/* The 16-byte completion queue entry; bit 0 of status is the phase tag. */
struct NvmeModelCqe {
    uint32_t result;
    uint32_t reserved;
    uint16_t sq_head;
    uint16_t sq_id;
    uint16_t cid;
    uint16_t status;
};
static_assert(sizeof(NvmeModelCqe) == 16);
static_assert(offsetof(NvmeModelCqe, sq_head) == 8);
static_assert(offsetof(NvmeModelCqe, sq_id) == 10);
static_assert(offsetof(NvmeModelCqe, cid) == 12);
static_assert(offsetof(NvmeModelCqe, status) == 14);

class NvmeModel {
public:
    struct Config {
        /* CAP */
        uint16_t mqes = 1023; /* zero-based */
        bool cqr = true;
        uint8_t to = 1;    /* 500 ms units */
        uint8_t dstrd = 0; /* queues whose doorbells lie past BAR 0's end do not exist */
        uint8_t css = 1;
        uint8_t mpsmin = 0, mpsmax = 4;
        uint32_t vs = 0x00010400;
        /* Delay of the enable and reset handshakes, or never. */
        unsigned ready_delay_ms = 0;
        bool never_ready = false;   /* RDY never goes to 1 */
        bool never_unready = false; /* RDY never goes back to 0 */
        /* The controller comes up enabled, as firmware leaves it. */
        bool start_enabled = true;
        /* Identify controller */
        uint8_t mdts = 0;
        uint32_t nn = 1;
        uint16_t oncs = 0x000c; /* Write Zeroes and Dataset Management */
        uint8_t vwc = 1;
        /* Identify namespace (every namespace alike) */
        uint64_t nsze = 2048;
        uint8_t flbas = 0;
        uint8_t dlfeat = 0;
        struct {
            uint16_t ms;
            uint8_t lbads;
        } lbaf[16] = {{0, 9}, {0, 12}};
        /* How long the thread sleeps between passes. */
        unsigned poll_interval_us = 20;
    } config;

    explicit NvmeModel(VfioKernel &kernel);
    ~NvmeModel();
    NvmeModel(const NvmeModel &) = delete;
    NvmeModel &operator=(const NvmeModel &) = delete;

    /* Lays out the device, writes the registers, starts the thread. */
    void start();

    /* ---- Scripting ---- */
    /*
     * The next times commands of opcode on queue qid (-1: any queue) whose
     * dword 10 equals cdw10 (-1: any) complete with status code sc.
     */
    void fail_command(int qid, uint8_t opcode, int64_t cdw10, uint16_t sc, int times = 1);
    /* Completions of queue qid wait until released (count, or all when -1). */
    void hold_completions(int qid, bool on);
    void release_completions(int count = -1);
    size_t held_completions() const;
    /* Each completion waits a random 0..max_us before it is posted. */
    void set_random_delay(unsigned max_us);
    /* Posts a completion with identifier cid on queue qid's completion queue. */
    void post_bogus_completion(int qid, uint16_t cid);
    /*
     * Writes an entry carrying the phase of the previous pass at the tail of
     * queue qid's completion queue and raises the interrupt; the host must
     * not take it.
     */
    void plant_stale_entry(int qid, uint16_t cid);

    /* ---- What happened ---- */
    struct Command {
        int qid;
        NvmeModelSqe sqe;
    };
    std::vector<Command> commands() const;
    std::vector<Command> commands_on(int qid) const;
    void clear_commands();
    struct RegisterWrite {
        uint32_t offset;
        uint64_t value;
    };
    std::vector<RegisterWrite> register_writes() const;
    std::vector<std::string> violations() const;
    /* Bytes of namespace nsid (created on first use, zero-filled). */
    std::vector<uint8_t> namespace_bytes(uint32_t nsid, uint64_t offset, size_t len);
    void fill_namespace(uint32_t nsid, uint64_t offset, const void *data, size_t len);
    /* Commands submitted and not yet completed, over every I/O queue. */
    size_t outstanding() const;
    /* Whether Set Features turned the volatile write cache off. */
    bool write_cache_enabled() const;
    /* Passes of the polling loop so far (to wait for a pass to end). */
    uint64_t passes() const;
    /* Waits until the thread finished a pass begun after the call. */
    void sync();
    /* Waits pass by pass until done() holds (called without the model's lock), or gives up. */
    bool await(const std::function<bool()> &done, int timeout_ms = 20000);

private:
    struct Queue {
        bool live = false;
        uint64_t base = 0;
        uint32_t size = 0;
        uint32_t index = 0; /* sq: head; cq: tail */
        uint32_t db = 0;    /* last doorbell value: sq tail or cq head */
        uint16_t cqid = 0;  /* sq */
        bool irq = false;   /* cq */
        uint16_t phase = 1; /* cq */
    };
    struct Pending {
        int sqid;
        NvmeModelCqe cqe;
        uint64_t due_ns;
    };

    void run();
    void pass();
    void check_registers();
    void enable();
    void disable();
    void drain_sq(int qid);
    void execute(int qid, const NvmeModelSqe &cmd);
    uint16_t admin(const NvmeModelSqe &cmd, uint32_t *result);
    uint16_t io(const NvmeModelSqe &cmd);
    uint16_t identify(const NvmeModelSqe &cmd);
    uint16_t create_cq(const NvmeModelSqe &cmd);
    uint16_t create_sq(const NvmeModelSqe &cmd);
    bool transfer(const NvmeModelSqe &cmd, uint8_t *buf, size_t len, bool to_host);
    bool prp_segments(const NvmeModelSqe &cmd, size_t len,
                      std::vector<std::pair<uint64_t, size_t>> *out);
    void complete(int sqid, uint16_t cid, uint16_t sc, uint32_t result);
    void post_due(bool flush_all);
    bool post(const Pending &p);
    std::vector<uint8_t> &ns(uint32_t nsid);
    uint8_t lbads() const;
    int queues() const;
    uint32_t doorbell(int qid, bool completion) const;
    size_t mps() const;
    uint32_t reg32(uint32_t off) const;
    uint64_t reg64(uint32_t off) const;
    void set_reg32(uint32_t off, uint32_t v);
    void violation(const std::string &what);
    static uint64_t now_ns();

    VfioKernel &kernel_;
    uint8_t *bar_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};

    mutable std::mutex lock_;
    std::condition_variable pass_done_;
    uint64_t passes_ = 0;
    Queue sq_[16], cq_[16];
    uint32_t cc_ = 0, aqa_ = 0;
    uint64_t asq_ = 0, acq_ = 0;
    uint64_t ready_at_ns_ = 0;
    int ready_target_ = -1;                                /* RDY value due at ready_at_ns_ */
    std::map<std::pair<int, uint16_t>, bool> outstanding_; /* (sqid, cid) */
    std::deque<Pending> pending_;
    std::vector<Pending> held_;
    bool hold_[16] = {};
    unsigned random_delay_us_ = 0;
    struct Fault {
        int qid;
        uint8_t opcode;
        int64_t cdw10;
        uint16_t sc;
        int times;
    };
    std::vector<Fault> faults_;
    std::vector<Command> log_;
    std::vector<RegisterWrite> reg_log_;
    std::vector<std::string> violations_;
    std::map<uint32_t, std::vector<uint8_t>> namespaces_;
    bool write_cache_ = true;
    uint64_t rng_ = 0x9e3779b97f4a7c15ULL;
};

#endif
