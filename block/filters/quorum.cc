/*
 * The "quorum" driver: a node that keeps its children as replicas of one
 * disk (see block/filters/quorum.h).
 *
 * A request runs in a coroutine of the node's context and starts one
 * coroutine per child in the same thread; the counters of its QuorumAIOCB
 * are therefore touched by one thread only and need no lock. The caller
 * yields until the last child operation has counted itself, and that one
 * re-enters the caller only when the caller is not running already (a
 * child that never yields finishes inside the caller's loop).
 *
 * The child set (children, num_children, next_child_number) changes only
 * in open, add, delete and close: main thread, under the graph writer lock
 * with the node drained, so no request sees it change.
 */
#include "block/filters/quorum.h"

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "block/filters/quorum-messages.h"
#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/block-status.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "config/yova-option-ydict.h"
#include "crypto/hash.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/module.h"
#include "util/yova-option.h"
#include "yapi/visitor-messages.h"
#include "yapi/yapi-events-block-core.h"
#include "yapi/yapi-util.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"

#define QUORUM_OPT_VOTE_THRESHOLD "vote-threshold"
#define QUORUM_OPT_BLKVERIFY "blkverify"
#define QUORUM_OPT_REWRITE "rewrite-corrupted"
#define QUORUM_OPT_READ_PATTERN "read-pattern"

/* Child edge names are "children.%u"; a name must fit this buffer. */
#define QUORUM_CHILD_NAME_LEN 32
/* The largest child count whose pointer array still has a signed 32-bit byte size. */
#define QUORUM_MAX_CHILDREN ((int)(INT_MAX / sizeof(BdrvChild *)))

#define QUORUM_DIGEST_LEN 32

/* The largest block of child copies a node keeps between voting reads. */
#define QUORUM_SPARE_MAX (4 * 1024 * 1024)

typedef struct QuorumNodeState {
    BdrvChild **children;
    int num_children;
    unsigned next_child_number;
    int threshold;
    bool is_blkverify;
    bool rewrite_corrupted;
    QuorumReadPattern read_pattern;
    /* A block of child copies kept for the next voting read (atomic exchange), or none. */
    uint8_t *spare_buffers;
} QuorumNodeState;

/* A SHA-256 digest of a child's copy, or a child's error as a signed 64-bit value. */
typedef union QuorumDigest {
    uint8_t h[QUORUM_DIGEST_LEN];
    int64_t l;
} QuorumDigest;

typedef struct QuorumVoter {
    int index;
    YLIST_ENTRY(QuorumVoter) next;
} QuorumVoter;

typedef struct QuorumVersion {
    QuorumDigest digest;
    int first_index;
    int votes;
    YLIST_HEAD(, QuorumVoter) voters;
    YLIST_ENTRY(QuorumVersion) next;
} QuorumVersion;

typedef struct QuorumBallot {
    YLIST_HEAD(, QuorumVersion) versions;
    bool (*compare)(const QuorumDigest *a, const QuorumDigest *b);
} QuorumBallot;

typedef struct QuorumAIOCB QuorumAIOCB;

typedef struct QuorumChildOp {
    BlockDriverState *node;
    YOVAIOVector vector;
    void *buffer;
    int result;
    QuorumAIOCB *request;
} QuorumChildOp;

struct QuorumAIOCB {
    BlockDriverState *node;
    Coroutine *coroutine;
    uint64_t offset;
    uint64_t bytes;
    BdrvRequestFlags flags;
    YOVAIOVector *caller_vector;
    QuorumChildOp *child_ops;
    int count;
    int success_count;
    int rewrites_pending;
    QuorumBallot ballot;
    bool is_read;
    int vote_result;
    int children_tried;
    uint8_t *buffers; /* the block the child buffers lie in */
};

/* What a child coroutine works on: the request and the child's position. */
typedef struct QuorumCo {
    QuorumAIOCB *acb;
    int index;
} QuorumCo;

static const YovaOptDesc quorum_runtime_opt_desc[] = {
    {.name = QUORUM_OPT_VOTE_THRESHOLD,
     .type = YOVA_OPT_NUMBER,
     .help = QUORUM_HELP_VOTE_THRESHOLD},
    {.name = QUORUM_OPT_BLKVERIFY, .type = YOVA_OPT_BOOL, .help = QUORUM_HELP_BLKVERIFY},
    {.name = QUORUM_OPT_REWRITE, .type = YOVA_OPT_BOOL, .help = QUORUM_HELP_REWRITE},
    {.name = QUORUM_OPT_READ_PATTERN,
     .type = YOVA_OPT_STRING,
     .help = QUORUM_HELP_READ_PATTERN},
    {},
};

static YovaOptsList quorum_runtime_opts = {
    .name = "quorum",
    .implied_opt_name = NULL,
    .merge_lists = false,
    .head = {},
    .desc = quorum_runtime_opt_desc,
};

/* ---- Events ---- */

static int64_t quorum_sector_num(uint64_t offset)
{
    return offset / BDRV_SECTOR_SIZE;
}

static int64_t quorum_sectors_count(uint64_t offset, uint64_t bytes)
{
    return DIV_ROUND_UP(offset + bytes, BDRV_SECTOR_SIZE) - quorum_sector_num(offset);
}

/* A child answered badly: ret < 0 is its error, 0 a copy outvoted. */
static void quorum_report_bad(QuorumOpType type, uint64_t offset, uint64_t bytes,
                              const char *node_name, int ret)
{
    const char *msg = ret < 0 ? strerror(-ret) : NULL;

    yapi_event_send_quorum_report_bad(type, msg, node_name, quorum_sector_num(offset),
                                      quorum_sectors_count(offset, bytes));
}

static void quorum_report_failure(QuorumAIOCB *acb)
{
    yapi_event_send_quorum_failure(bdrv_get_device_or_node_name(acb->node),
                                   quorum_sector_num(acb->offset),
                                   quorum_sectors_count(acb->offset, acb->bytes));
}

static void quorum_report_bad_op(QuorumChildOp *op, int ret)
{
    QuorumAIOCB *acb = op->request;
    QuorumOpType type = acb->is_read ? QUORUM_OP_TYPE_READ : QUORUM_OP_TYPE_WRITE;

    quorum_report_bad(type, acb->offset, acb->bytes, op->node->node_name, ret);
}

/* ---- Ballots ---- */

static bool quorum_sha256_compare(const QuorumDigest *a, const QuorumDigest *b)
{
    return memcmp(a->h, b->h, sizeof(a->h)) == 0;
}

static bool quorum_64bits_compare(const QuorumDigest *a, const QuorumDigest *b)
{
    return a->l == b->l;
}

static void quorum_ballot_init(QuorumBallot *ballot,
                               bool (*compare)(const QuorumDigest *, const QuorumDigest *))
{
    YLIST_INIT(&ballot->versions);
    ballot->compare = compare;
}

/* Counts child index's vote for digest: the version that has it, else a new one in front. */
static void quorum_count_vote(QuorumBallot *ballot, const QuorumDigest *digest, int index)
{
    QuorumVersion *version;

    YLIST_FOREACH (version, &ballot->versions, next) {
        if (ballot->compare(&version->digest, digest)) {
            break;
        }
    }
    if (!version) {
        version = g_new0(QuorumVersion, 1);
        version->digest = *digest;
        version->first_index = index;
        YLIST_INIT(&version->voters);
        YLIST_INSERT_HEAD(&ballot->versions, version, next);
    }
    QuorumVoter *voter = g_new0(QuorumVoter, 1);
    voter->index = index;
    YLIST_INSERT_HEAD(&version->voters, voter, next);
    version->votes++;
}

/* The version with the most votes; on a tie, the one created last (it is nearer the front). */
static QuorumVersion *quorum_ballot_winner(QuorumBallot *ballot)
{
    QuorumVersion *version, *winner = NULL;
    int max = 0;

    YLIST_FOREACH (version, &ballot->versions, next) {
        if (version->votes > max) {
            max = version->votes;
            winner = version;
        }
    }
    return winner;
}

static void quorum_ballot_free(QuorumBallot *ballot)
{
    QuorumVersion *version, *next_version;
    QuorumVoter *voter, *next_voter;

    YLIST_FOREACH_SAFE (version, &ballot->versions, next, next_version) {
        YLIST_FOREACH_SAFE (voter, &version->voters, next, next_voter) {
            YLIST_REMOVE(voter, next);
            g_free(voter);
        }
        YLIST_REMOVE(version, next);
        g_free(version);
    }
}

/* The error most children answered (0 when none failed), from a ballot of their results. */
static int quorum_vote_error(QuorumAIOCB *acb)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);
    QuorumBallot errors;
    int ret = 0;

    quorum_ballot_init(&errors, quorum_64bits_compare);
    for (int i = 0; i < s->num_children; i++) {
        if (acb->child_ops[i].result) {
            QuorumDigest value = {};
            value.l = acb->child_ops[i].result;
            quorum_count_vote(&errors, &value, i);
        }
    }
    if (QuorumVersion *winner = quorum_ballot_winner(&errors)) {
        ret = (int)winner->digest.l;
    }
    quorum_ballot_free(&errors);
    return ret;
}

/* ---- Request records ---- */

static QuorumAIOCB *quorum_aio_get(BlockDriverState *bs, YOVAIOVector *yiov, uint64_t offset,
                                   uint64_t bytes, BdrvRequestFlags flags)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);
    QuorumAIOCB *acb = g_new0(QuorumAIOCB, 1);

    acb->node = bs;
    acb->coroutine = yova_coroutine_self();
    acb->offset = offset;
    acb->bytes = bytes;
    acb->flags = flags;
    acb->caller_vector = yiov;
    acb->child_ops = g_new0(QuorumChildOp, s->num_children);
    quorum_ballot_init(&acb->ballot, quorum_sha256_compare);
    for (int i = 0; i < s->num_children; i++) {
        acb->child_ops[i].node = s->children[i]->bs;
        acb->child_ops[i].request = acb;
    }
    return acb;
}

static void quorum_aio_finalize(QuorumAIOCB *acb)
{
    g_free(acb->child_ops);
    g_free(acb);
}

/* Too few children succeeded: the request gets the majority error and the failure is sent. */
static bool quorum_has_too_much_io_failed(QuorumAIOCB *acb)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);

    if (acb->success_count < s->threshold) {
        acb->vote_result = quorum_vote_error(acb);
        quorum_report_failure(acb);
        return true;
    }
    return false;
}

/* One child operation ended with ret: count it, and wake the caller after the last one. */
static void quorum_child_op_done(QuorumChildOp *op, int ret)
{
    QuorumAIOCB *acb = op->request;
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);

    op->result = ret;
    if (ret == 0) {
        acb->success_count++;
    } else {
        quorum_report_bad_op(op, ret);
    }
    acb->count++;
    assert(acb->count <= s->num_children);
    if (acb->count == s->num_children) {
        yova_coroutine_enter_if_inactive(acb->coroutine);
    }
}

/* Starts entry once per child, in order, and yields until every one has counted itself. */
static void quorum_run_children(QuorumAIOCB *acb, CoroutineEntry *entry)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);
    g_autofree QuorumCo *cos = g_new0(QuorumCo, s->num_children);

    for (int i = 0; i < s->num_children; i++) {
        cos[i] = {acb, i};
        yova_coroutine_enter(yova_coroutine_create(entry, &cos[i]));
    }
    while (acb->count < s->num_children) {
        yova_coroutine_yield();
    }
}

/* ---- Voting reads ---- */

/* Copies between two vectors of the same shape, element by element. */
static void quorum_copy_yiov(YOVAIOVector *dest, YOVAIOVector *source)
{
    assert(dest->niov == source->niov);
    assert(dest->size == source->size);
    for (int i = 0; i < source->niov; i++) {
        assert(dest->iov[i].iov_len == source->iov[i].iov_len);
        memcpy(dest->iov[i].iov_base, source->iov[i].iov_base, source->iov[i].iov_len);
    }
}

/*
 * Whether two copies hold the same bytes. In blkverify mode a difference
 * ends the program: that mode exists to stop at the first divergence.
 */
static bool quorum_compare(QuorumAIOCB *acb, YOVAIOVector *a, YOVAIOVector *b)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);

    if (s->is_blkverify) {
        ssize_t offset = yova_iovec_compare(a, b);
        if (offset != -1) {
            fprintf(stderr, QUORUM_MSG_BLKVERIFY_MISMATCH, acb->offset, acb->bytes,
                    acb->offset + (uint64_t)offset);
            exit(1);
        }
        return true;
    }
    assert(a->niov == b->niov);
    for (int i = 0; i < a->niov; i++) {
        assert(a->iov[i].iov_len == b->iov[i].iov_len);
        if (memcmp(a->iov[i].iov_base, b->iov[i].iov_base, a->iov[i].iov_len)) {
            return false;
        }
    }
    return true;
}

static int quorum_compute_hash(QuorumChildOp *op, QuorumDigest *digest)
{
    uint8_t *data = digest->h;
    size_t len = sizeof(digest->h);

    return ycrypto_hash_bytesv(YCRYPTO_HASH_ALGO_SHA256, op->vector.iov, op->vector.niov, &data,
                               &len, NULL);
}

static void quorum_rewrite_entry(void *opaque)
{
    QuorumCo *co = static_cast<QuorumCo *>(opaque);
    QuorumAIOCB *acb = co->acb;
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);

    /* A repair of data known to be bad: its failure changes nothing for the read. */
    bdrv_co_pwritev(s->children[co->index], acb->offset, acb->bytes, acb->caller_vector,
                    BdrvRequestFlags(acb->flags & ~BDRV_REQ_UNCHANGED_DATA));
    g_free(co);
    acb->rewrites_pending--;
    if (acb->rewrites_pending == 0) {
        yova_coroutine_enter_if_inactive(acb->coroutine);
    }
}

/* Writes the caller's vector (the winning data) over every child that voted otherwise. */
static void quorum_rewrite_bad_versions(QuorumAIOCB *acb, QuorumVersion *winner)
{
    QuorumVersion *version;
    QuorumVoter *voter;

    YLIST_FOREACH (version, &acb->ballot.versions, next) {
        if (version != winner) {
            YLIST_FOREACH (voter, &version->voters, next) {
                acb->rewrites_pending++;
            }
        }
    }
    YLIST_FOREACH (version, &acb->ballot.versions, next) {
        if (version == winner) {
            continue;
        }
        YLIST_FOREACH (voter, &version->voters, next) {
            QuorumCo *co = g_new0(QuorumCo, 1);
            *co = {acb, voter->index};
            yova_coroutine_enter(yova_coroutine_create(quorum_rewrite_entry, co));
        }
    }
}

static void quorum_report_bad_versions(QuorumAIOCB *acb, QuorumVersion *winner)
{
    QuorumVersion *version;
    QuorumVoter *voter;

    YLIST_FOREACH (version, &acb->ballot.versions, next) {
        if (version == winner) {
            continue;
        }
        YLIST_FOREACH (voter, &version->voters, next) {
            quorum_report_bad(QUORUM_OP_TYPE_READ, acb->offset, acb->bytes,
                              acb->child_ops[voter->index].node->node_name, 0);
        }
    }
}

/* Hashes the successful copies onto the ballot and lets the most common one win. */
static void quorum_vote_by_digest(QuorumAIOCB *acb)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);

    for (int i = 0; i < s->num_children; i++) {
        if (acb->child_ops[i].result) {
            continue;
        }
        QuorumDigest digest = {};
        if (quorum_compute_hash(&acb->child_ops[i], &digest) < 0) {
            acb->vote_result = -EINVAL;
            return;
        }
        quorum_count_vote(&acb->ballot, &digest, i);
    }

    QuorumVersion *winner = quorum_ballot_winner(&acb->ballot);
    if (winner->votes < s->threshold) {
        quorum_report_failure(acb);
        acb->vote_result = -EIO;
        return;
    }
    quorum_copy_yiov(acb->caller_vector, &acb->child_ops[winner->first_index].vector);
    quorum_report_bad_versions(acb, winner);
    if (s->rewrite_corrupted) {
        quorum_rewrite_bad_versions(acb, winner);
    }
}

static void quorum_vote(QuorumAIOCB *acb)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);
    int first;

    if (quorum_has_too_much_io_failed(acb)) {
        return;
    }
    for (first = 0; first < s->num_children; first++) {
        if (!acb->child_ops[first].result) {
            break;
        }
    }
    assert(first < s->num_children);

    /* The common case costs a comparison, not a digest per copy. */
    bool agree = true;
    for (int j = first + 1; j < s->num_children && agree; j++) {
        if (!acb->child_ops[j].result) {
            agree =
                quorum_compare(acb, &acb->child_ops[first].vector, &acb->child_ops[j].vector);
        }
    }
    if (agree) {
        quorum_copy_yiov(acb->caller_vector, &acb->child_ops[first].vector);
        return;
    }
    quorum_vote_by_digest(acb);
    quorum_ballot_free(&acb->ballot);
}

static void read_quorum_children_entry(void *opaque)
{
    QuorumCo *co = static_cast<QuorumCo *>(opaque);
    QuorumAIOCB *acb = co->acb;
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);
    QuorumChildOp *op = &acb->child_ops[co->index];

    int ret = bdrv_co_preadv(s->children[co->index], acb->offset, acb->bytes, &op->vector,
                             BdrvRequestFlags(0));
    quorum_child_op_done(op, ret);
}

/*
 * A block that holds every child's copy, each aligned for every child, its
 * byte size in its first alignment unit. Voting reads reuse one: freeing
 * the copies after each read would make the allocator hand the memory back
 * to the system and fault it in again on the next read, which costs far
 * more than the read.
 */
static uint8_t *quorum_buffers_get(QuorumNodeState *s, size_t align, size_t need)
{
    uint8_t *block = std::atomic_ref(s->spare_buffers).exchange(nullptr);

    if (block && *(size_t *)block >= need && (uintptr_t)block % align == 0) {
        return block;
    }
    yova_vfree(block);
    block = static_cast<uint8_t *>(yova_memalign(align, need));
    *(size_t *)block = need;
    return block;
}

/* Keeps the block for the next read unless it is large or another one is kept already. */
static void quorum_buffers_put(QuorumNodeState *s, uint8_t *block)
{
    uint8_t *none = nullptr;

    if (*(size_t *)block > QUORUM_SPARE_MAX ||
        !std::atomic_ref(s->spare_buffers).compare_exchange_strong(none, block)) {
        yova_vfree(block);
    }
}

/* Gives every child operation a buffer of the request size and a vector of the caller's shape. */
static void quorum_child_buffers_init(QuorumAIOCB *acb)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);
    size_t size = acb->caller_vector->size;
    size_t align = sizeof(size_t);

    for (int i = 0; i < s->num_children; i++) {
        align = MAX(align, bdrv_opt_mem_align(s->children[i]->bs));
    }
    size_t stride = ROUND_UP(MAX(size, (size_t)1), align);
    acb->buffers = quorum_buffers_get(s, align, align + s->num_children * stride);
    for (int i = 0; i < s->num_children; i++) {
        QuorumChildOp *op = &acb->child_ops[i];
        op->buffer = acb->buffers + align + i * stride;
        yova_iovec_init(&op->vector, acb->caller_vector->niov);
        yova_iovec_clone(&op->vector, acb->caller_vector, op->buffer);
    }
}

static void quorum_child_buffers_free(QuorumAIOCB *acb)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);

    for (int i = 0; i < s->num_children; i++) {
        yova_iovec_destroy(&acb->child_ops[i].vector);
        acb->child_ops[i].buffer = NULL;
    }
    quorum_buffers_put(s, acb->buffers);
    acb->buffers = NULL;
}

static int read_quorum_children(QuorumAIOCB *acb)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);

    acb->children_tried = s->num_children;
    quorum_child_buffers_init(acb);
    quorum_run_children(acb, read_quorum_children_entry);
    quorum_vote(acb);
    quorum_child_buffers_free(acb);
    while (acb->rewrites_pending) {
        yova_coroutine_yield();
    }
    return acb->vote_result;
}

/* ---- Fifo reads ---- */

static int read_fifo_child(QuorumAIOCB *acb)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);
    int ret;

    do {
        int n = acb->children_tried++;
        ret = bdrv_co_preadv(s->children[n], acb->offset, acb->bytes, acb->caller_vector,
                             BdrvRequestFlags(0));
        if (ret < 0) {
            quorum_report_bad_op(&acb->child_ops[n], ret);
        }
    } while (ret < 0 && acb->children_tried < s->num_children);
    return ret;
}

static int quorum_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                            YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);
    QuorumAIOCB *acb = quorum_aio_get(bs, yiov, offset, bytes, flags);
    int ret;

    acb->is_read = true;
    if (s->read_pattern == QUORUM_READ_PATTERN_QUORUM) {
        ret = read_quorum_children(acb);
    } else {
        ret = read_fifo_child(acb);
    }
    quorum_aio_finalize(acb);
    return ret;
}

/* ---- Writes ---- */

static void write_quorum_entry(void *opaque)
{
    QuorumCo *co = static_cast<QuorumCo *>(opaque);
    QuorumAIOCB *acb = co->acb;
    QuorumNodeState *s = static_cast<QuorumNodeState *>(acb->node->opaque);
    BdrvChild *child = s->children[co->index];
    int ret;

    if (acb->flags & BDRV_REQ_WRITE_ZEROES) {
        ret = bdrv_co_pwrite_zeroes(child, acb->offset, acb->bytes, acb->flags);
    } else {
        ret = bdrv_co_pwritev(child, acb->offset, acb->bytes, acb->caller_vector, acb->flags);
    }
    quorum_child_op_done(&acb->child_ops[co->index], ret);
}

static int quorum_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                             YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    QuorumAIOCB *acb = quorum_aio_get(bs, yiov, offset, bytes, flags);

    quorum_run_children(acb, write_quorum_entry);
    quorum_has_too_much_io_failed(acb);
    int ret = acb->vote_result;
    quorum_aio_finalize(acb);
    return ret;
}

static int quorum_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   BdrvRequestFlags flags)
{
    return quorum_co_pwritev(bs, offset, bytes, NULL,
                             BdrvRequestFlags(flags | BDRV_REQ_WRITE_ZEROES));
}

/* ---- Flush, length and block status ---- */

static int quorum_co_flush(BlockDriverState *bs)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);
    QuorumBallot errors;
    int success_count = 0;

    quorum_ballot_init(&errors, quorum_64bits_compare);
    for (int i = 0; i < s->num_children; i++) {
        int ret = bdrv_co_flush(s->children[i]->bs);
        if (ret) {
            quorum_report_bad(QUORUM_OP_TYPE_FLUSH, 0, 0, s->children[i]->bs->node_name, ret);
            QuorumDigest value = {};
            value.l = ret;
            quorum_count_vote(&errors, &value, i);
        } else {
            success_count++;
        }
    }
    int result = 0;
    if (success_count < s->threshold) {
        result = (int)quorum_ballot_winner(&errors)->digest.l;
    }
    quorum_ballot_free(&errors);
    return result;
}

static int64_t quorum_co_getlength(BlockDriverState *bs)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);
    int64_t result = bdrv_co_getlength(s->children[0]->bs);

    if (result < 0) {
        return result;
    }
    for (int i = 1; i < s->num_children; i++) {
        int64_t value = bdrv_co_getlength(s->children[i]->bs);
        if (value < 0) {
            return value;
        }
        if (value != result) {
            return -EIO;
        }
    }
    return result;
}

/*
 * Data wherever any child has data (as far as the longest such run), else
 * zeroes as far as every child agrees. A child that cannot answer makes
 * the whole range data: claiming zeroes would be a guess.
 */
static int quorum_co_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                  int64_t count, int64_t *pnum, int64_t *, BlockDriverState **)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);
    int64_t pnum_zero = count;
    int64_t pnum_data = 0;

    for (int i = 0; i < s->num_children; i++) {
        int64_t bytes;
        int ret = bdrv_co_common_block_status_above(s->children[i]->bs, NULL, false, mode,
                                                    offset, count, &bytes, NULL, NULL, NULL);
        if (ret < 0) {
            quorum_report_bad(QUORUM_OP_TYPE_READ, offset, count, s->children[i]->bs->node_name,
                              ret);
            pnum_data = count;
            break;
        }
        if (ret & BDRV_BLOCK_ZERO) {
            pnum_zero = MIN(pnum_zero, bytes);
        } else {
            pnum_data = MAX(pnum_data, bytes);
        }
    }
    if (pnum_data) {
        *pnum = pnum_data;
        return BDRV_BLOCK_DATA;
    }
    *pnum = pnum_zero;
    return BDRV_BLOCK_ZERO;
}

/* ---- Opening and closing ---- */

/* Zero writes may carry only the flags every child takes. */
static void quorum_refresh_flags(BlockDriverState *bs)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);

    bs->supported_zero_flags =
        BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK;
    for (int i = 0; i < s->num_children; i++) {
        bs->supported_zero_flags &= s->children[i]->bs->supported_zero_flags;
    }
    bs->supported_zero_flags |= BDRV_REQ_UNCHANGED_DATA;
}

/* "vote-threshold" lies in [1, num_children]: 0 or -ERANGE. */
static int quorum_valid_threshold(uint64_t threshold, int num_children, Error **errp)
{
    if (threshold < 1) {
        error_setg(errp, YAPI_MSG_EXPECTS, QUORUM_OPT_VOTE_THRESHOLD, QUORUM_MSG_THRESHOLD_MIN);
        return -ERANGE;
    }
    if (threshold > (uint64_t)num_children) {
        error_setg(errp, QUORUM_MSG_THRESHOLD_ABOVE_COUNT);
        return -ERANGE;
    }
    return 0;
}

/* Reads threshold, pattern and the pattern's modes from the runtime options: 0 or -errno. */
static int quorum_parse_options(QuorumNodeState *s, YDict *options, Error **errp)
{
    YovaOpts *opts = yova_opts_create(&quorum_runtime_opts, NULL, false, &error_abort);
    int ret = -EINVAL;

    if (!yova_opts_absorb_ydict(opts, options, errp)) {
        goto out;
    }
    {
        /* Checked as the full 64-bit value, so that no huge number wraps into range. */
        uint64_t threshold = yova_opt_get_number(opts, QUORUM_OPT_VOTE_THRESHOLD, 0);
        ret = quorum_valid_threshold(threshold, s->num_children, errp);
        if (ret < 0) {
            goto out;
        }
        s->threshold = (int)threshold;
    }
    {
        const char *pattern = yova_opt_get(opts, QUORUM_OPT_READ_PATTERN);
        int value = pattern ? yapi_enum_parse(&QuorumReadPattern_lookup, pattern, -1, NULL)
                            : QUORUM_READ_PATTERN_QUORUM;
        if (value < 0) {
            error_setg(errp, QUORUM_MSG_BAD_READ_PATTERN);
            ret = -EINVAL;
            goto out;
        }
        s->read_pattern = (QuorumReadPattern)value;
    }
    if (s->read_pattern == QUORUM_READ_PATTERN_QUORUM) {
        s->is_blkverify = yova_opt_get_bool(opts, QUORUM_OPT_BLKVERIFY, false);
        if (s->is_blkverify && (s->num_children != 2 || s->threshold != 2)) {
            error_setg(errp, QUORUM_MSG_BLKVERIFY_SHAPE);
            ret = -EINVAL;
            goto out;
        }
        s->rewrite_corrupted = yova_opt_get_bool(opts, QUORUM_OPT_REWRITE, false);
        if (s->rewrite_corrupted && s->is_blkverify) {
            error_setg(errp, QUORUM_MSG_REWRITE_WITH_BLKVERIFY);
            ret = -EINVAL;
            goto out;
        }
    }
    ret = 0;
out:
    yova_opts_del(opts);
    return ret;
}

/* Detaches the first count children; main thread, outside any graph lock. */
static void quorum_detach_children(BlockDriverState *bs, int count)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);

    bdrv_graph_wrlock_drained();
    for (int i = 0; i < count; i++) {
        bdrv_unref_child(bs, s->children[i]);
    }
    bdrv_graph_wrunlock();
    g_free(s->children);
    s->children = NULL;
    s->num_children = 0;
}

static int quorum_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);

    ydict_flatten(options);
    s->num_children = ydict_array_entries(options, "children.");
    if (s->num_children < 0) {
        error_setg(errp, QUORUM_MSG_CHILDREN_NOT_ARRAY);
        return -EINVAL;
    }
    if (s->num_children < 1) {
        error_setg(errp, QUORUM_MSG_NO_CHILDREN);
        return -EINVAL;
    }
    int ret = quorum_parse_options(s, options, errp);
    if (ret < 0) {
        return ret;
    }

    s->children = g_new0(BdrvChild *, s->num_children);
    for (int i = 0; i < s->num_children; i++) {
        char name[QUORUM_CHILD_NAME_LEN];
        int len = snprintf(name, sizeof(name), "children.%d", i);
        assert(len < (int)sizeof(name));
        s->children[i] = bdrv_open_child(NULL, options, name, bs, &child_of_bds,
                                         BDRV_CHILD_DATA, false, errp);
        if (!s->children[i]) {
            quorum_detach_children(bs, i);
            return -EINVAL;
        }
    }
    s->next_child_number = s->num_children;
    bs->supported_write_flags = BDRV_REQ_UNCHANGED_DATA;
    quorum_refresh_flags(bs);
    return 0;
}

static void quorum_close(BlockDriverState *bs)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);

    quorum_detach_children(bs, s->num_children);
    yova_vfree(s->spare_buffers);
    s->spare_buffers = NULL;
}

/* ---- Children at run time (main thread, graph writer lock held, node drained) ---- */

static void quorum_add_child(BlockDriverState *bs, BlockDriverState *child_bs, Error **errp)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);
    char name[QUORUM_CHILD_NAME_LEN];

    if (s->is_blkverify) {
        error_setg(errp, QUORUM_MSG_ADD_IN_BLKVERIFY);
        return;
    }
    assert(s->num_children <= QUORUM_MAX_CHILDREN);
    if (s->num_children == QUORUM_MAX_CHILDREN || s->next_child_number == UINT_MAX) {
        error_setg(errp, QUORUM_MSG_TOO_MANY_CHILDREN);
        return;
    }
    int len = snprintf(name, sizeof(name), "children.%u", s->next_child_number);
    if (len < 0 || len >= (int)sizeof(name)) {
        error_setg(errp, QUORUM_MSG_CHILD_NAME);
        return;
    }
    s->next_child_number++;

    bdrv_ref(child_bs);
    BdrvChild *child =
        bdrv_attach_child(bs, child_bs, name, &child_of_bds, BDRV_CHILD_DATA, errp);
    if (!child) {
        s->next_child_number--;
        return;
    }
    s->children = g_renew(BdrvChild *, s->children, s->num_children + 1);
    s->children[s->num_children++] = child;
    quorum_refresh_flags(bs);
}

static void quorum_del_child(BlockDriverState *bs, BdrvChild *child, Error **errp)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);
    char name[QUORUM_CHILD_NAME_LEN];
    int i;

    for (i = 0; i < s->num_children; i++) {
        if (s->children[i] == child) {
            break;
        }
    }
    /* The generic delete made sure the edge is one of this node's. */
    assert(i < s->num_children);

    if (s->num_children <= s->threshold) {
        error_setg(errp, QUORUM_MSG_BELOW_THRESHOLD, s->threshold);
        return;
    }
    /* Above the threshold, so never in blkverify mode, which has exactly two children. */
    assert(!s->is_blkverify);

    /* The newest number comes back, so that adding and deleting does not use numbers up. */
    snprintf(name, sizeof(name), "children.%u", s->next_child_number - 1);
    if (!strncmp(child->name, name, sizeof(name))) {
        s->next_child_number--;
    }
    memmove(&s->children[i], &s->children[i + 1],
            (s->num_children - i - 1) * sizeof(BdrvChild *));
    s->children = g_renew(BdrvChild *, s->children, --s->num_children);
    bdrv_unref_child(bs, child);
    quorum_refresh_flags(bs);
}

/* ---- Graph ---- */

static void quorum_child_perm(BlockDriverState *bs, BdrvChild *, BdrvChildRole,
                              BlockReopenQueue *, uint64_t perm, uint64_t shared,
                              uint64_t *nperm, uint64_t *nshared)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);

    *nperm = perm & BLK_PERM_MASK_ALL;
    /* Repairs write to a child even when the node's parents only read. */
    if (s->rewrite_corrupted) {
        *nperm |= BLK_PERM_WRITE;
    }
    /* Another writer on one replica would make the replicas drift apart. */
    *nshared = shared & (BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED);
}

/*
 * Only a direct child's node that nothing else uses may be replaced: the
 * vote hides what one child shows, so deeper nodes cannot be judged.
 */
static bool quorum_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);

    for (int i = 0; i < s->num_children; i++) {
        if (s->children[i]->bs == to_replace) {
            BdrvChild *first = YLIST_FIRST(&to_replace->parents);
            return first == s->children[i] && !YLIST_NEXT(first, next_parent);
        }
    }
    return false;
}

static void quorum_gather_child_options(BlockDriverState *bs, YDict *target, bool)
{
    QuorumNodeState *s = static_cast<QuorumNodeState *>(bs->opaque);
    YList *children = ylist_new();

    /* A list in child order, so that the numbering written out has no gaps. */
    for (int i = 0; i < s->num_children; i++) {
        ylist_append_obj(children, YOBJECT(yobject_ref(s->children[i]->bs->full_open_options)));
    }
    ydict_put_obj(target, "children", YOBJECT(children));
}

static char *quorum_dirname(BlockDriverState *bs, Error **errp)
{
    error_setg(errp, BLOCK_MSG_NO_BASE_DIRECTORY, bs->drv->format_name);
    return NULL;
}

static const char *const quorum_strong_runtime_opts[] = {
    QUORUM_OPT_VOTE_THRESHOLD,
    QUORUM_OPT_BLKVERIFY,
    QUORUM_OPT_REWRITE,
    QUORUM_OPT_READ_PATTERN,
    NULL,
};

static BlockDriver bdrv_quorum = {
    .format_name = "quorum",
    .instance_size = sizeof(QuorumNodeState),
    .strong_runtime_opts = quorum_strong_runtime_opts,

    .bdrv_recurse_can_replace = quorum_recurse_can_replace,
    .bdrv_open = quorum_open,
    .bdrv_close = quorum_close,
    .bdrv_gather_child_options = quorum_gather_child_options,
    .bdrv_dirname = quorum_dirname,
    .bdrv_add_child = quorum_add_child,
    .bdrv_del_child = quorum_del_child,
    .bdrv_child_perm = quorum_child_perm,
    .bdrv_co_preadv = quorum_co_preadv,
    .bdrv_co_pwritev = quorum_co_pwritev,
    .bdrv_co_pwrite_zeroes = quorum_co_pwrite_zeroes,
    .bdrv_co_block_status = quorum_co_block_status,
    .bdrv_co_flush = quorum_co_flush,
    .bdrv_co_getlength = quorum_co_getlength,
};

void bdrv_quorum_init(void)
{
    /* The vote compares SHA-256 digests: without them there is no quorum driver. */
    if (!ycrypto_hash_supports(YCRYPTO_HASH_ALGO_SHA256)) {
        return;
    }
    bdrv_register(&bdrv_quorum);
}
