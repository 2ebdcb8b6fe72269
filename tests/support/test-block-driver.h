/*
 * The test block driver: BlockDriver records that tests build at run time
 * from three bases, whose slots log every call with its arguments and can be
 * made to fail, plus helpers that build nodes and attach edges, and
 * test parents (TestChildClass) whose drained callbacks are logged and
 * whose drained poll answers what the test says.
 *
 * Bases (test_block_driver_new):
 *   TEST_DRIVER_PROTOCOL  an in-memory protocol driver: format and protocol
 *                         name alike; open, close, parse_filename,
 *                         probe_device, getlength. A node's size is its
 *                         "size" option; its contents read as zeroes (data
 *                         come with the request slots).
 *   TEST_DRIVER_FORMAT    an image format with backing support: open,
 *                         close, probe, getlength, make_empty.
 *   TEST_DRIVER_FILTER    a filter whose filtered child is its file child:
 *                         open, close.
 * Every base's open consumes "size", "filename" and the variant's strong
 * runtime options, and records the variant's backing file and format in
 * the node; that of a format or filter opens the file child ("file",
 * "file.*") its options describe, as real drivers do when a node is
 * opened from options.
 *
 * Every variant is a record of its own that the test may change at will:
 *   - any data field directly (t->drv.is_filter, .filtered_child_is_backing,
 *     .supports_backing, .instance_size, ...); names and strong runtime
 *     options through the setters below, which keep the strings alive;
 *   - any slot, by name: test_block_driver_fill() puts the fixture's logging
 *     implementation in (false when it has none for that slot),
 *     test_block_driver_empty() takes it out; or assign a function of the
 *     test's own to t->drv.<slot> directly;
 *   - the answers: probe and device-probe scores (with an optional magic or
 *     file-name prefix they require), the length getlength reports, block
 *     sizes and geometry, what refresh_filename and dirname give;
 *   - failures: test_block_driver_fail(t, "bdrv_open", EIO) makes that slot
 *     fail with -EIO (with an error "<format>: <slot> failed" where the slot
 *     takes one) until failed with 0 again.
 *
 * Creation and amendment: bdrv_co_create logs the driver of the typed
 * options it gets, bdrv_co_create_opts the file name and the options set
 * ("name=value,..." sorted by name, the last value of a repeated name), bdrv_co_amend the node, the options'
 * driver and force, bdrv_co_delete_file the node; all can fail, and
 * bdrv_amend_prepare too. No base fills them.
 *
 * The permission slots log their masks in hex: bdrv_check_perm (can fail),
 * bdrv_set_perm, bdrv_abort_perm_update, and bdrv_child_perm, which answers
 * bdrv_default_perms. No base fills them; tests fill what they need.
 * The reopen slots log the node: bdrv_reopen_prepare (can fail; it logs
 * the flags too and takes the variant's mutable options out of the
 * state's options, as a driver takes what it applies), bdrv_reopen_commit,
 * bdrv_reopen_commit_post and bdrv_reopen_abort; bdrv_join_options logs
 * and joins (keys already in the new options win).
 * bdrv_co_change_backing_file (can fail) logs node, file and format ("-"
 * for none); bdrv_co_check (can fail) logs node and mode and reports
 * check_corruptions; bdrv_recurse_can_replace logs both nodes and answers
 * can_replace. No base fills these.
 *
 * bdrv_refresh_limits (can fail) logs the node and sets the variant's
 * limits; bdrv_add_child and bdrv_del_child (both can fail) log parent
 * and child (node or edge name). No base fills these either.
 *
 * Calls are logged as "slot(args)" with nodes by node name ("-" when
 * unnamed), in the order they happened, per variant and in one log across
 * all variants ("format.slot(args)").
 *
 * Registered records (bdrv_register) stay alive for the whole process, as
 * the driver list requires; test_block_driver_free() leaves them alone.
 * Slots that take no node find their variant through one of
 * TEST_DRIVER_MAX_VARIANTS per-variant trampolines, so at most that many
 * variants live at once.
 *
 * No GoogleTest here: fuzz targets use this too. The GoogleTest helpers are
 * in test-block-driver-gtest.h. Everything is main-thread only except the
 * slots and the log, which any thread may reach.
 *
 * Extending: a slot implementation is a static function in
 * test-block-driver.cc logging through test_log_call() and asking
 * test_slot_errno(); one line in the slot table there names it.
 */
#ifndef TESTS_SUPPORT_TEST_BLOCK_DRIVER_H
#define TESTS_SUPPORT_TEST_BLOCK_DRIVER_H

#include <atomic>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "block/graph/block.h"
#include "block/graph/permission.h"
#include "block/graph/snapshot.h"

enum TestDriverBase {
    TEST_DRIVER_PROTOCOL,
    TEST_DRIVER_FORMAT,
    TEST_DRIVER_FILTER,
};

#define TEST_DRIVER_MAX_VARIANTS 64

/* The error a failing slot that takes one sets, with format name and slot name. */
inline constexpr char TEST_DRIVER_MSG_FAILED[] = "%s: %s failed";
/* The snapshot slots' error for an id and name ("-": not given) that match no snapshot. */
inline constexpr char TEST_DRIVER_MSG_NO_SNAPSHOT[] =
    "%s: no snapshot with id '%s' and name '%s'";

struct TestBlockDriver {
    BlockDriver drv; /* the record */

    /* bdrv_probe: the score, when the image begins with probe_magic (or it is empty). */
    int probe_score = 0;
    std::string probe_magic;
    /* bdrv_probe_device: the score, when the name begins with device_prefix (or it is empty). */
    int probe_device_score = 0;
    std::string device_prefix;
    /* bdrv_co_getlength: this many bytes; below 0, the node's "size" option. */
    int64_t length = -1;
    BlockSizes blocksizes = {512, 512};
    HDGeometry geometry = {16, 63, 1024};
    /* bdrv_refresh_filename sets the node's exact file name to this. */
    std::string exact_filename;
    /* bdrv_dirname answers this. */
    std::string dirname;
    /* bdrv_open records these as the backing file the image names, and its format. */
    std::string backing_file;
    std::string backing_format;
    /* bdrv_has_zero_init answers this. */
    int zero_init = 1;
    /*
     * bdrv_refresh_limits sets each non-zero field of this on the node, over
     * what the refresh merged from the children (zoned 1: host-managed).
     */
    BlockLimits limits = {};
    /*
     * The snapshot slots' table: each node's snapshots by node name, oldest
     * first. No base fills these slots. create appends (an empty id becomes
     * the next number), goto finds a snapshot by id or else by name,
     * load_tmp and delete find the first that matches every one of id and
     * name they are given (delete removes it), list copies them out.
     */
    std::map<std::string, std::vector<YOVASnapshotInfo>> snapshots;

    /*
     * ---- Request slots ----
     * The read, write, zero-write, flush and debug-event slots keep the
     * variant's data: in memory (data, grown by writes) or, after
     * test_block_driver_set_file(), in a host file. Reads past the data's
     * end give zeroes. Their calls log as
     *   bdrv_co_preadv_part(node, offset, bytes, yiov_offset, niov, 0xflags)
     *   bdrv_co_preadv(node, offset, bytes, niov, 0xflags)   (also aio_preadv)
     *   bdrv_co_readv(node, sector, count, niov)
     * and the same for writes (bdrv_co_writev adds 0xflags), then
     *   bdrv_co_pwrite_zeroes(node, offset, bytes, 0xflags)
     *   bdrv_co_pwritev_compressed_part(node, offset, bytes, yiov_offset, niov)
     *   bdrv_co_pwritev_compressed(node, offset, bytes, niov)
     *   bdrv_co_flush(node), bdrv_co_flush_to_disk(node), bdrv_co_flush_to_os(node)
     *   bdrv_co_debug_event(node, event name)
     * No base fills the two compressed-write slots (the request path calls
     * them for BDRV_REQ_WRITE_COMPRESSED, whose flag they do not get); they
     * store the data as the write slots do.
     * A scripted failure of a request slot fails it after logging; one of
     * bdrv_aio_preadv / bdrv_aio_pwritev makes the submission return null.
     */
    std::vector<uint8_t> data;
    int data_fd = -1;
    /*
     * The read and write slots of a node with a file child report this
     * debug event on that child before each request (BLKDBG__MAX: none),
     * as an image format reports its metadata steps, and with
     * io_through_file then pass the request on to the child instead of
     * keeping the data themselves.
     */
    BlkdebugEvent file_event = BLKDBG__MAX;
    bool io_through_file = false;
    /* What test_open sets on each node it opens. */
    unsigned supported_read_flags = 0;
    unsigned supported_write_flags = 0;
    unsigned supported_zero_flags = 0;
    /*
     * bdrv_co_pwrite_zeroes answers -ENOTSUP (after logging) to a request
     * carrying BDRV_REQ_NO_FALLBACK while this is set, as a device does
     * that claims fast zeroing but finds it cannot zero a range without
     * writing it.
     */
    bool refuse_no_fallback_zeroes = false;
    /*
     * Reads per cluster and node (see test_block_driver_count_reads):
     * clusters of read_count_cluster bytes (0: not counting).
     */
    int64_t read_count_cluster = 0;
    std::map<const BlockDriverState *, std::vector<int>> read_counts;
    /* Gates by slot name: requests entering a closed gate park there (see below). */
    struct Gate {
        std::string slot;
        bool closed = false;
        std::vector<Coroutine *> parked;
    };
    std::vector<Gate> gates;
    std::mutex data_lock; /* data, data_fd, gates, read counts: slots may run in any thread */

    /* bdrv_recurse_can_replace answers this. */
    bool can_replace = false;
    /* bdrv_co_check reports this many corruptions. */
    int check_corruptions = 0;

    /* Kept by the fixture. */
    int index = -1;
    std::string format_name;
    std::string protocol_name;
    std::vector<std::string> strong_opts;
    std::vector<const char *> strong_opts_array;
    std::vector<std::string> mutable_opts;
    std::vector<const char *> mutable_opts_array;
    std::vector<std::pair<std::string, int>> failures;

    /* Flush, discard, truncate and pass-through slots (see below); ops_lock guards them. */
    std::map<std::string, std::deque<int>> answers;
    std::vector<uint8_t> vmstate;
    std::vector<uint64_t> zone_wps;
    std::atomic<bool> aio_held{false};
    int aio_ioctl_result = 0;
    /* Debug breakpoints, newest first, and the requests they parked (see below). */
    struct Breakpoint {
        BlkdebugEvent event;
        std::string tag;
    };
    std::vector<Breakpoint> breakpoints;
    struct SuspendedRequest {
        std::string tag;
        Coroutine *co;
    };
    std::vector<SuspendedRequest> suspended;
    /* bdrv_co_get_info answers this (see below). */
    BlockDriverInfo info = {};
    std::mutex ops_lock;
};

/* A new variant of the base; format_name null gives "test-protocol", "test-format", "test-filter". */
TestBlockDriver *test_block_driver_new(TestDriverBase base, const char *format_name = nullptr);
/*
 * The registered variant of that format name, made and registered
 * (bdrv_register) by the first call of the process: for opening by
 * driver name. Formats and filters have bdrv_child_perm filled, as
 * attaching children requires. It lives as long as the process; a test that changes it
 * sets it back.
 */
TestBlockDriver *test_block_driver_registered(TestDriverBase base, const char *format_name);
/* Frees an unregistered variant and its log entries; registered ones stay. */
void test_block_driver_free(TestBlockDriver *t);
/* The variant a record belongs to, or null. */
TestBlockDriver *test_block_driver_of(const BlockDriver *drv);

struct TestBlockDriverFree {
    void operator()(TestBlockDriver *t) const { test_block_driver_free(t); }
};
using TestBlockDriverPtr = std::unique_ptr<TestBlockDriver, TestBlockDriverFree>;

inline TestBlockDriverPtr test_block_driver_make(TestDriverBase base,
                                                 const char *format_name = nullptr)
{
    return TestBlockDriverPtr(test_block_driver_new(base, format_name));
}

/* Format name and protocol name (null: none). */
void test_block_driver_set_names(TestBlockDriver *t, const char *format_name,
                                 const char *protocol_name);
void test_block_driver_set_strong_runtime_opts(TestBlockDriver *t,
                                               const std::vector<std::string> &opts);
/* The options a reopen may leave out (reopen_mutable_opts); the reopen slots take them. */
void test_block_driver_set_reopen_mutable_opts(TestBlockDriver *t,
                                               const std::vector<std::string> &opts);

/* Every slot of the record, in record order. */
const std::vector<std::string> &test_block_driver_slot_names(void);
/* Offset of the named slot in BlockDriver; (size_t)-1 for an unknown name. */
size_t test_block_driver_slot_offset(const char *slot);
/* Whether the fixture has a logging implementation of the slot. */
bool test_block_driver_has_impl(const char *slot);

/* False for an unknown slot or, when filling, one the fixture does not implement. */
bool test_block_driver_fill(TestBlockDriver *t, const char *slot);
bool test_block_driver_empty(TestBlockDriver *t, const char *slot);
bool test_block_driver_slot_filled(const TestBlockDriver *t, const char *slot);
/* Fails the slot with -err from now on (0 stops it); false for a slot that cannot fail. */
bool test_block_driver_fail(TestBlockDriver *t, const char *slot, int err);

/*
 * ---- Flush, discard, truncate and pass-through slots ----
 * No base fills these; test_block_driver_fill() puts them in. Their calls
 * log as
 *   bdrv_aio_flush(node)
 *   bdrv_co_pdiscard(node, offset, bytes)
 *   bdrv_co_truncate(node, offset, exact, prealloc, 0xflags)
 *   bdrv_co_copy_range_from(node, src, src_offset, dst, dst_offset, bytes, 0xr, 0xw)
 *   bdrv_co_copy_range_to(the same)
 *   bdrv_co_ioctl(node, 0xreq), bdrv_aio_ioctl(node, 0xreq)
 *   bdrv_co_zone_report(node, offset, nr_zones)
 *   bdrv_co_zone_mgmt(node, op, offset, len)
 *   bdrv_co_zone_append(node, offset, bytes, 0xflags)
 *   bdrv_register_buf(node, size), bdrv_unregister_buf(node, size)
 *   bdrv_co_save_vmstate(node, pos, bytes), bdrv_co_load_vmstate(node, pos, bytes)
 *   bdrv_co_preadv_snapshot(node, offset, bytes, yiov_offset)
 *   bdrv_co_snapshot_block_status(node, 0xmode, offset, bytes)
 *   bdrv_co_pdiscard_snapshot(node, offset, bytes)
 *   bdrv_co_pull_bitmap(node, name, remove), bdrv_co_push_bitmap(node, name, flags)
 *   bdrv_co_can_store_new_dirty_bitmap(node, name, granularity) (a failure answers false),
 *   bdrv_co_remove_persistent_dirty_bitmap(node, name)
 * Each answers, in turn, the results test_block_driver_answer() queued
 * for it, then its scripted failure, else success. A successful truncate
 * sets the node's size (what getlength reports without t->length). The
 * truncate and VM-state slots pass the variant's gates (after logging). The
 * VM-state slots keep the variant's VM state in memory (reads past its end
 * give zeroes). Callback-style flush and ioctl complete from a bottom half
 * of the node's context (ioctl with aio_ioctl_result); a scripted failure
 * makes their submission return null; with aio_held set they wait instead
 * until cancelled (bdrv_aio_cancel_async), then complete with -ECANCELED.
 * Requests made without aio_held are of a kind that has no cancel function.
 */
void test_block_driver_answer(TestBlockDriver *t, const char *slot, std::vector<int> answers);
/*
 * A host-managed zoned device of nr_zones zones of zone_size bytes (set on
 * t->limits, for the node's limits refresh), all empty, with the zone
 * slots filled: a report describes the zones from offset's on (sequential
 * write required, empty, open or full by write pointer); reset and finish
 * move write pointers; an append must fit in its zone and lands at its
 * write pointer.
 */
void test_block_driver_set_zoned(TestBlockDriver *t, uint32_t zone_size, uint32_t nr_zones);
/*
 * ---- Debug breakpoints and driver information ----
 * No base fills these slots. bdrv_debug_breakpoint(node, event, tag)
 * (logged; an unknown event name gives -ENOENT) sets a breakpoint on the
 * debug event: the next request whose bdrv_co_debug_event reports it
 * (after logging) parks, tagged, and the breakpoint is spent.
 * bdrv_debug_resume(node, tag) (logged) wakes the first parked request
 * with the tag, inside the call when it is in the caller's context;
 * bdrv_debug_remove_breakpoint(node, tag) (logged) drops every
 * breakpoint with the tag and wakes every request parked with it; both
 * give -ENOENT when they found nothing to do. bdrv_debug_is_suspended
 * (not logged: callers poll it) tells whether a request with the tag is
 * parked. Breakpoints and parked requests belong to the variant, as the
 * gates do. bdrv_co_get_info (logged, can fail) copies t->info out.
 */

/* A copy of the VM state the slots keep. */
std::vector<uint8_t> test_block_driver_vmstate(TestBlockDriver *t);
/* The size the base slots report for the node (without t->length). */
void test_node_set_size(BlockDriverState *bs, int64_t size);

/* The calls of one variant, "slot(args)", oldest first. */
std::vector<std::string> test_block_driver_calls(const TestBlockDriver *t);
/* The calls of one variant whose text starts with prefix ("bdrv_co_pwritev" for those slots). */
std::vector<std::string> test_block_driver_calls_starting(const TestBlockDriver *t,
                                                          const char *prefix);
/* The calls of every variant, "format.slot(args)". */
std::vector<std::string> test_block_calls(void);
void test_block_calls_clear(void);

/* For slot implementations: logs a call, and the errno it is scripted to fail with. */
void test_log_call(const TestBlockDriver *t, const char *slot, const char *fmt, ...)
    G_GNUC_PRINTF(3, 4);
int test_slot_errno(const TestBlockDriver *t, const char *slot);

/* ---- Request slots ---- */

/* Which read and write slots a variant has: one kind at a time. */
enum TestIoSlots {
    TEST_IO_PART,     /* bdrv_co_preadv_part, bdrv_co_pwritev_part */
    TEST_IO_PLAIN,    /* bdrv_co_preadv, bdrv_co_pwritev */
    TEST_IO_CALLBACK, /* bdrv_aio_preadv, bdrv_aio_pwritev (completed from a bottom half) */
    TEST_IO_SECTORS,  /* bdrv_co_readv, bdrv_co_writev */
};

/* Empties every read and write slot, then fills those of kind. */
void test_block_driver_fill_io(TestBlockDriver *t, TestIoSlots kind);
/* Keeps the variant's data in the host file at path (created, not truncated) from now on. */
void test_block_driver_set_file(TestBlockDriver *t, const char *path);
/* A copy of the in-memory data. */
std::vector<uint8_t> test_block_driver_data(TestBlockDriver *t);

/*
 * Counts from now on, from zero, how often the coroutine read slots read
 * each cluster of cluster bytes of each node of t (0 stops counting): a
 * read that reaches the data counts once for every cluster it touches; a
 * failed or refused one counts nothing. test_block_driver_read_counts()
 * gives a node's counts, its first cluster first, up to the last cluster
 * read.
 */
void test_block_driver_count_reads(TestBlockDriver *t, int64_t cluster);
std::vector<int> test_block_driver_read_counts(TestBlockDriver *t, const BlockDriverState *bs);

/*
 * Closes the gate of a request slot: a request entering it parks (logged
 * first) until test_block_driver_open_gate(), which wakes every parked one
 * in its own context. test_block_driver_parked() counts those waiting.
 */
void test_block_driver_close_gate(TestBlockDriver *t, const char *slot);
void test_block_driver_open_gate(TestBlockDriver *t, const char *slot);
size_t test_block_driver_parked(TestBlockDriver *t, const char *slot);

/* ---- Nodes and edges ---- */

/* A flat option dictionary of strings, as opening takes it: test_options({{"driver", "x"}}). */
YDict *test_options(std::initializer_list<std::pair<const char *, const char *>> kv);

/*
 * A node driven by t (or none), as opening would leave it: opaque of the
 * instance size, open flags, the options (taken over; null: empty), the
 * "filename" option as file name and exact file name, the node name on
 * the named-node list, then the driver's bdrv_open and, for a node born
 * inside drained sections, its bdrv_drain_begin once per section. Null with
 * the open's error when the open fails (the node is gone then). No size or
 * limits are refreshed.
 */
BlockDriverState *test_node_new(TestBlockDriver *t, const char *node_name = nullptr,
                                int flags = BDRV_O_RDWR, YDict *options = nullptr,
                                Error **errp = &error_abort);

/*
 * Attaches an edge from parent to child with the given masks
 * (bdrv_attach_child_common in a transaction committed at once, under the
 * graph writer lock; no permission refresh): the edge takes a reference on
 * child, joins child's parents and the child class's attach puts it among
 * parent's children. A child already quiesced keeps the parent quiesced
 * through the new edge.
 */
BdrvChild *test_child_link(BlockDriverState *parent, BlockDriverState *child, const char *name,
                           BdrvChildRole role, uint64_t perm = 0,
                           uint64_t shared_perm = BLK_PERM_MASK_ALL);
/*
 * A parent that is no node, with a child class of its own whose drained
 * callbacks are logged, in the common log as "<name>.drained_begin(<edge>)",
 * "<name>.drained_end(<edge>)" and "<name>.drained_poll(<edge>)", and whose
 * drained_poll answers busy. Its edges' opaque is the record. Tests may
 * change any slot of klass before linking (an empty one is not called).
 */
struct TestChildClass {
    BdrvChildClass klass;
    std::string name;
    std::atomic<bool> busy{false};
};

/* A new test parent; its klass has the logging drained callbacks and the required slots. */
TestChildClass *test_child_class_new(const char *name);
/* Frees the record and its log entries; its edges must be unlinked. */
void test_child_class_free(TestChildClass *tc);

struct TestChildClassFree {
    void operator()(TestChildClass *tc) const { test_child_class_free(tc); }
};
using TestChildClassPtr = std::unique_ptr<TestChildClass, TestChildClassFree>;

inline TestChildClassPtr test_child_class_make(const char *name)
{
    return TestChildClassPtr(test_child_class_new(name));
}

/* The calls of one test parent's class, "drained_begin(edge)", oldest first. */
std::vector<std::string> test_child_class_calls(const TestChildClass *tc);

/*
 * Attaches an edge of tc's class from tc to child, as test_child_link
 * does: a reference on child, one of child's parents. A child already
 * quiesced keeps the new parent quiesced.
 */
BdrvChild *test_child_class_link(TestChildClass *tc, BlockDriverState *child, const char *name,
                                 BdrvChildRole role = BDRV_CHILD_DATA, uint64_t perm = 0,
                                 uint64_t shared_perm = BLK_PERM_MASK_ALL);

/*
 * Undoes test_child_link or test_child_class_link at once: unlinks the
 * edge (releasing a quiesced parent), drops the reference, frees the edge.
 */
void test_child_unlink(BdrvChild *c);

/*
 * Releases nodes a test made, whatever edits moved their edges meanwhile:
 * detaches every child edge of each node (none may be frozen), drops each
 * node's own reference in the given order, and runs the main loop's
 * bottom halves until the nodes that lost their last reference are gone.
 */
void test_nodes_release(const std::vector<BlockDriverState *> &nodes);

/* Runs the main context's ready bottom halves (scheduled node releases) until none is left. */
void test_main_loop_settle(void);

/* The graph writer lock for a scope. */
struct TestGraphWrlock {
    TestGraphWrlock();
    ~TestGraphWrlock();
    TestGraphWrlock(const TestGraphWrlock &) = delete;
    TestGraphWrlock &operator=(const TestGraphWrlock &) = delete;
};

/* Names of the nodes on all_bdrv_states, "-" for unnamed ones, in creation order. */
std::vector<std::string> test_all_node_names(void);

/* ---- Allocation map and block status ---- */

/*
 * The bdrv_co_block_status slot (no base fills it; it can fail) answers
 * from the node's allocation map: runs of status bits that the test sets
 * (BDRV_BLOCK_DATA, _ZERO, _OFFSET_VALID, _PASSTHROUGH, _PROBE_FILE of
 * block/io/block-status.h), each with the file node its mapping points into
 * (null: the node itself) and the mapped offset of its first byte (-1:
 * its own offset). Bytes no run covers answer 0, unallocated, up to the
 * next run or the end of the asked range. A run's answer goes on through
 * neighbouring runs that continue it (same bits, same file, mapping in
 * step) and, as a host file's data extents do, past the end of the asked
 * range; runs set on alignment boundaries give answers the block layer
 * accepts. Setting a range with status 0 makes it a hole again. Calls are
 * logged as "bdrv_co_block_status(node, mode, offset, bytes)" (mode in hex).
 * A node's map goes when the node closes.
 *
 * With the slot filled, the request slots keep the map as a format's
 * metadata would: the vector-offset write slot marks what it wrote
 * BDRV_BLOCK_DATA | _OFFSET_VALID, the zero slot BDRV_BLOCK_ZERO |
 * _OFFSET_VALID, and the vector-offset read slot of a node with a backing
 * child reads the runs the map leaves unallocated from that child (through
 * the request path). A variant kept in a host file answers from the file
 * instead, through SEEK_DATA and SEEK_HOLE: data runs as data, holes as
 * zeroes, both mapped onto the node itself. On a node with a backing child
 * holes are unallocated instead and the read slot reads them from that
 * child, so a sparse file makes a layer of a backing chain.
 */
void test_node_set_status(BlockDriverState *bs, int64_t offset, int64_t bytes, int status,
                          BlockDriverState *file = nullptr, int64_t map = -1);
void test_node_forget_status(BlockDriverState *bs);
int test_block_status_slot(BlockDriverState *bs, unsigned int mode, int64_t offset,
                           int64_t bytes, int64_t *pnum, int64_t *map, BlockDriverState **file);

/* The node's size and limits refreshed, as opening leaves them (main thread). */
void test_node_refresh(BlockDriverState *bs);
/* A node of t with the "size" option, refreshed (read-write, no children yet). */
BlockDriverState *test_node_new_sized(TestBlockDriver *t, const char *node_name, int64_t size);

#endif
