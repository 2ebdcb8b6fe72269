/*
 * The NVMe driver's state shared by its two units: the node state
 * (block/protocols/nvme.cc), and the queue pairs with their request slots, command
 * submission and completion processing (block/protocols/nvme-queue.cc).
 *
 * Locking: a queue pair's `lock` guards its submission ring, `pending_kick`,
 * `inflight`, its free-slot list and completion processing; it is dropped
 * around every completion callback and while a coroutine waits for a slot.
 * The node's `mapping_lock` (a CoMutex) guards `mapped_bytes` and the
 * mapping and release of request buffers. Completions are processed only in
 * the node's event-loop thread.
 */
#ifndef BLOCK_NVME_INTERNAL_H
#define BLOCK_NVME_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "block/graph/block.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/async/event-notifier.h"
#include "util/iov.h"
#include "util/thread.h"
#include "util/async/vfio.h"

/* Ring entries per queue, and request slots (one fewer, so a full ring stays tellable). */
inline constexpr int NVME_QUEUE_SIZE = 128;
inline constexpr int NVME_NUM_REQS = NVME_QUEUE_SIZE - 1;
inline constexpr size_t NVME_SQ_ENTRY_BYTES = 64;
inline constexpr size_t NVME_CQ_ENTRY_BYTES = 16;

/* Controller registers in BAR 0. */
inline constexpr uint32_t NVME_REG_CAP_OFFSET = 0x00;
inline constexpr uint32_t NVME_REG_VS_OFFSET = 0x08;
inline constexpr uint32_t NVME_REG_CC_OFFSET = 0x14;
inline constexpr uint32_t NVME_REG_CSTS_OFFSET = 0x1c;
inline constexpr uint32_t NVME_REG_AQA_OFFSET = 0x24;
inline constexpr uint32_t NVME_REG_ASQ_OFFSET = 0x28;
inline constexpr uint32_t NVME_REG_ACQ_OFFSET = 0x30;
inline constexpr uint32_t NVME_DOORBELL_OFFSET = 0x1000;
/* The register window of a stride-0 controller; a wider stride needs more. */
inline constexpr size_t NVME_REGISTER_WINDOW_MIN = 8192;

/* The admin queue and the one I/O queue: the doorbells the register window must reach. */
inline constexpr unsigned NVME_QUEUE_PAIRS = 2;

/* The largest namespace identifier; 0xFFFFFFFF names every namespace at once. */
inline constexpr uint32_t NVME_NSID_MAX = 0xFFFFFFFE;

/* Status field bits 1-8 (code) and 9-11 (type): any bit set fails the command. */
inline constexpr uint16_t NVME_STATUS_CODE_MASK = 0xff;
inline constexpr uint16_t NVME_STATUS_CODE_AND_TYPE_MASK = 0x7ff;

/* Opcodes. */
enum : uint8_t {
    NVME_ADM_CMD_CREATE_SQ = 0x01,
    NVME_ADM_CMD_CREATE_CQ = 0x05,
    NVME_ADM_CMD_IDENTIFY = 0x06,
    NVME_ADM_CMD_SET_FEATURES = 0x09,
    NVME_CMD_FLUSH = 0x00,
    NVME_CMD_WRITE = 0x01,
    NVME_CMD_READ = 0x02,
    NVME_CMD_WRITE_ZEROES = 0x08,
    NVME_CMD_DSM = 0x09,
};

inline constexpr uint32_t NVME_RW_FUA = 1u << 30;
inline constexpr uint32_t NVME_RW_DEAC = 1u << 25;
inline constexpr uint32_t NVME_FEAT_VOLATILE_WC = 0x06;
inline constexpr uint32_t NVME_DSM_DEALLOCATE = 0x4;

/* A submission queue entry. */
typedef struct NvmeCmd {
    uint8_t opcode;
    uint8_t flags;
    uint16_t cid;
    uint32_t nsid;
    uint64_t reserved;
    uint64_t mptr;
    uint64_t prp1;
    uint64_t prp2;
    uint32_t cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
} NvmeCmd;
static_assert(sizeof(NvmeCmd) == 64);
static_assert(offsetof(NvmeCmd, cid) == 2 && offsetof(NvmeCmd, nsid) == 4);
static_assert(offsetof(NvmeCmd, prp1) == 24 && offsetof(NvmeCmd, prp2) == 32);
static_assert(offsetof(NvmeCmd, cdw10) == 40 && offsetof(NvmeCmd, cdw15) == 60);

/* A completion queue entry. */
typedef struct NvmeCqe {
    uint32_t result;
    uint32_t dw1;
    uint16_t sq_head;
    uint16_t sq_id;
    uint16_t cid;
    uint16_t status;
} NvmeCqe;
static_assert(sizeof(NvmeCqe) == 16 && offsetof(NvmeCqe, status) == 14);

/* A dataset-management range. */
typedef struct NvmeDsmRange {
    uint32_t cattr;
    uint32_t nlb;
    uint64_t slba;
} NvmeDsmRange;
static_assert(sizeof(NvmeDsmRange) == 16);

typedef struct NVMeNodeState NVMeNodeState;

typedef struct NVMeRing {
    int32_t head;
    int32_t tail;
    uint8_t *ring;
    uint64_t iova;
    volatile uint32_t *doorbell;
} NVMeRing;

typedef struct NVMeRequest {
    BlockCompletionFunc *cb;
    void *cb_arg;
    int cid;
    void *prp_page;
    uint64_t prp_page_iova;
    int next_free;
} NVMeRequest;

typedef struct NVMeQueuePair {
    YovaMutex lock;
    NVMeNodeState *owner;
    unsigned index;
    uint8_t *prp_pages;
    CoQueue free_waiters;
    NVMeRing sq, cq;
    int phase;
    int free_head;
    NVMeRequest requests[NVME_NUM_REQS];
    int pending_kick;
    int inflight;
    YOVABH *completion_task;
} NVMeQueuePair;

/*
 * The waiting side of one I/O command, on the issuing coroutine's stack.
 * coroutine: null until the issuer waits, then the issuer, or a mark once
 * the completion came first; both fields are exchanged atomically, since
 * the completion may run in another thread than the issuer.
 */
typedef struct NVMeCommandWait {
    Coroutine *coroutine;
    int result;
    AioContext *context;
} NVMeCommandWait;

/* Atomic (std::atomic_ref, relaxed): issuers and completions may run in different threads. */
typedef struct NVMeCounters {
    uint64_t completion_errors;
    uint64_t aligned_accesses;
    uint64_t unaligned_accesses;
} NVMeCounters;

struct NVMeNodeState {
    AioContext *context;
    YOVAVFIOState *vfio_device;
    void *register_window;
    volatile uint32_t *doorbell_area;
    NVMeQueuePair **queue_pairs;
    unsigned queue_count;
    size_t page_size;
    size_t doorbell_stride;
    bool volatile_write_cache;
    EventNotifier interrupt_notifier;
    uint64_t namespace_blocks;
    uint32_t namespace_id;
    int blkshift;
    uint64_t max_transfer;
    bool can_write_zeroes;
    bool can_discard;
    CoMutex mapping_lock;
    CoQueue mapping_waiters;
    int mapped_bytes;
    char *pci_address;
    NVMeCounters counters;
};

/* What bring-up takes from the two identify pages. */
typedef struct NVMeIdentity {
    bool volatile_write_cache;
    uint64_t max_transfer;
    bool can_write_zeroes;
    bool can_discard;
    uint64_t namespace_blocks;
    bool zeroes_deallocate; /* DLFEAT: zero writes may unmap, unmapped reads zeroes */
    int blkshift;
} NVMeIdentity;

/*
 * The node's parameters from the identify controller page and, when ns is
 * not null, the identify namespace page (4096 bytes each): true, or false
 * with the message that refuses the device.
 */
bool nvme_parse_identify(const uint8_t *ctrl, const uint8_t *ns, uint32_t namespace_id,
                         size_t page_size, NVMeIdentity *out, Error **errp);

/* How long bring-up waits for each handshake: min(500 ms x CAP.TO, 30 s). */
int64_t nvme_controller_timeout_ms(uint64_t cap);

/* ---- Queue pairs (block/protocols/nvme-queue.cc) ---- */

NVMeQueuePair *nvme_create_queue_pair(NVMeNodeState *s, AioContext *aio_context, unsigned idx,
                                      size_t size, Error **errp);
void nvme_free_queue_pair(NVMeQueuePair *q);
bool nvme_init_queue(NVMeNodeState *s, NVMeRing *q, size_t nentries, size_t entry_bytes,
                     Error **errp);
/* A free slot; waits (coroutine only) while none is free. */
NVMeRequest *nvme_get_free_req(NVMeQueuePair *q);
/* A free slot without waiting, or null. */
NVMeRequest *nvme_get_free_req_nowait(NVMeQueuePair *q);
/* Returns a slot that was taken but never submitted, and wakes slot waiters. */
void nvme_put_free_req_and_wake(NVMeQueuePair *q, NVMeRequest *req);
void nvme_submit_command(NVMeQueuePair *q, NVMeRequest *req, NvmeCmd *cmd,
                         BlockCompletionFunc cb, void *opaque);
bool nvme_process_completion(NVMeQueuePair *q);
void nvme_process_completion_bh(void *opaque);
bool nvme_poll_queues(NVMeNodeState *s);
void nvme_handle_event(EventNotifier *n);
bool nvme_poll_cb(void *opaque);
void nvme_poll_ready(EventNotifier *n);
/* 0, -EBUSY or the command's translated status. */
int nvme_admin_cmd_sync(BlockDriverState *bs, NvmeCmd *cmd);
/* Submits cmd on q and waits in the calling coroutine for its result. */
int nvme_cmd_submit_wait(NVMeQueuePair *q, NVMeRequest *req, NvmeCmd *cmd);

#endif
