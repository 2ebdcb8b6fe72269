/*
 * The quorum driver over in-memory test-driver children: opening (option
 * checks, children that fail to open), voting and fifo reads with the
 * events they send, writes, zero writes and flushes counted against the
 * threshold, blkverify mode ending the program at the first difference,
 * children added and deleted at run time, the permissions the children
 * get, length and block status, and the node in the graph (replacing,
 * child options, its "json:" name, base directory).
 *
 * Each child is its own registered protocol variant ("qc0" to "qc4"), so
 * each keeps its own data; a test fills it directly or makes one of its
 * request slots fail. The quorum node "q" is read and written through the
 * root edge of a backend, which holds what a device would.
 */
#include "block/filters/quorum.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "block/filters/quorum-messages.h"
#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "tests/support/error.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/iov.h"
#include "util/yova-option-messages.h"
#include "yapi/visitor-messages.h"
#include "yapi/yapi-gen.h"
#include "yobject/json-parser.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"

namespace quorum_test {

using testing::ElementsAre;
using testing::IsEmpty;

// The leak sanitizer looks this hook up by its C name. With extern "C" the definition at the end
// of the file is that function even though it sits inside a namespace. The flag it returns is
// declared further down, so the hook is defined after it.
extern "C" int __lsan_is_turned_off(void);

namespace {

// Enough variants for a quorum of three and two more nodes to add at run time.
constexpr int MAX_KIDS = 5;
// 1 MiB, or 2048 sectors of 512 bytes; the events count in such sectors.
constexpr int64_t DISK = 1 << 20;

/* The events sent, one line each: name, then the fields in schema order. */
std::vector<std::string> events;

// Stands in for the event emitter while a test runs. An outvoted child gives "QUORUM_REPORT_BAD
// read c2 1+9", and a child whose read failed has the error text in quotes before its name. Events
// of other kinds are dropped, so the tests can compare the whole list.
void record_event(const char *event, YDict *dict)
{
    YDict *data = ydict_get_ydict(dict, "data");
    std::string line = event;
    if (!strcmp(event, "QUORUM_REPORT_BAD")) {
        line += std::string(" ") + ydict_get_str(data, "type");
        // The error text is an optional member: a child that answered but was outvoted has none.
        if (ydict_haskey(data, "error")) {
            line += std::string(" '") + ydict_get_str(data, "error") + "'";
        }
        line += std::string(" ") + ydict_get_str(data, "node-name");
    } else if (!strcmp(event, "QUORUM_FAILURE")) {
        line += std::string(" ") + ydict_get_str(data, "reference");
    } else {
        return;
    }
    // First sector, then the number of sectors touched. A flush has no range and shows as 0+0.
    line += " " + std::to_string(ydict_get_int(data, "sector-num")) + "+" +
            std::to_string(ydict_get_int(data, "sectors-count"));
    events.push_back(line);
}

/* What a child does with a request: answer data of one byte value, or fail. */
struct Kid {
    uint8_t byte;
    int err; /* errno of a failing slot, 0: it answers */
};

// Fixture for a quorum over registered test variants. A test calls open(), sets the children's
// content or errors, sends a request through read() or write(), then compares the result, the
// buffer, the recorded events and the children's call logs. The children's data belongs to the
// variant and not to the node, so it outlives close() and has to be set again for the next case.
class Quorum : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        quorum_ = bdrv_find_format("quorum");
        ASSERT_NE(quorum_, nullptr);
        for (int i = 0; i < MAX_KIDS; i++) {
            std::string name = "qc" + std::to_string(i);
            TestBlockDriver *t =
                test_block_driver_registered(TEST_DRIVER_PROTOCOL, name.c_str());
            /* Registered variants outlive a test: start each one afresh. */
            test_block_driver_fill_io(t, TEST_IO_PLAIN);
            // These two slots are filled by name, on top of what the plain I/O set provides.
            for (const char *slot : {"bdrv_co_pwrite_zeroes", "bdrv_co_flush"}) {
                test_block_driver_fill(t, slot);
            }
            // An errno of 0 makes a slot answer again, which takes back a failure injected by an
            // earlier test.
            for (const char *slot :
                 {"bdrv_open", "bdrv_co_preadv", "bdrv_co_pwritev", "bdrv_co_pwrite_zeroes",
                  "bdrv_co_flush", "bdrv_co_block_status"}) {
                test_block_driver_fail(t, slot, 0);
            }
            // Left empty so that the test of block status, which fills the slot itself, is the one
            // that sees children reporting a status of their own.
            test_block_driver_empty(t, "bdrv_co_block_status");
            // Strong options are kept in a node's generated name, so the "json:" name carries the
            // children's size and can open them with the same length again.
            test_block_driver_set_strong_runtime_opts(t, {"size"});
            t->supported_zero_flags = 0;
            t->data.assign(DISK, 0);
            kids_[i] = t;
        }
        events.clear();
        // The recorder is installed once the list is empty, so a test starts with no events from
        // the one before.
        yapi_event_emit_test_hook = record_event;
        test_block_calls_clear();
    }

    void TearDown() override
    {
        // The hook goes first: whatever closing the nodes emits is then not recorded.
        yapi_event_emit_test_hook = nullptr;
        close();
        // Released after q_, so that q_ has let go of its children before the references held by
        // the test are dropped.
        for (BlockDriverState *bs : extra_) {
            bdrv_unref(bs);
        }
        test_main_loop_settle();
        BlockGraphTest::TearDown();
    }

    /* Options of a quorum "q" over n children "c0"... of the variants qc0...; extra last. */
    static YDict *quorum_options(int n,
                                 const std::vector<std::pair<std::string, std::string>> &extra)
    {
        // All values are strings under flattened keys, as from a command line: child 1 becomes
        // "children.1.driver" = "qc1", "children.1.node-name" = "c1" and "children.1.size" =
        // "1048576". With n = 0 the dict holds the driver name and the extra options alone, which
        // lets a case build its own, even broken, list of children.
        YDict *d = ydict_new();
        ydict_put_str(d, "driver", "quorum");
        for (int i = 0; i < n; i++) {
            std::string key = "children." + std::to_string(i) + ".";
            ydict_put_str(d, (key + "driver").c_str(), ("qc" + std::to_string(i)).c_str());
            ydict_put_str(d, (key + "node-name").c_str(), ("c" + std::to_string(i)).c_str());
            ydict_put_str(d, (key + "size").c_str(), std::to_string(DISK).c_str());
        }
        // Put last, so an extra option with a key used above replaces that value.
        for (const auto &[key, value] : extra) {
            ydict_put_str(d, key.c_str(), value.c_str());
        }
        return d;
    }

    /* Opens q_ (asserting success) and puts a backend with read and write over it. */
    void open(int n, int threshold,
              const std::vector<std::pair<std::string, std::string>> &extra = {},
              uint64_t perm = BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE)
    {
        // The threshold and the node name are appended to a copy of the extra options, so a
        // "vote-threshold" passed in extra loses to the argument.
        auto opts = extra;
        opts.push_back({"vote-threshold", std::to_string(threshold)});
        opts.push_back({"node-name", "q"});
        ErrorCatch e;
        q_ = bdrv_open(nullptr, nullptr, quorum_options(n, opts), BDRV_O_RDWR, &e.err);
        ASSERT_NE(q_, nullptr) << e.text();
        // The backend shares all permissions, so a conflict a test sees on a child comes from the
        // quorum's own edges. It holds a reference of its own to the node, which is why close()
        // drops both blk_ and q_.
        blk_ = blk_new_with_bs(q_, perm, BLK_PERM_MASK_ALL, &error_abort);
        // Calls made while opening are forgotten; the logs then show just what the test's own
        // requests caused.
        test_block_calls_clear();
    }

    /* Drops the backend and q (for tests that open one per case). */
    void close()
    {
        // The backend goes before the node it sits on. Both pointers return to null because
        // TearDown() calls this again after tests that have closed already, and for tests that
        // never opened anything.
        blk_unref(blk_);
        blk_ = nullptr;
        bdrv_unref(q_);
        q_ = nullptr;
        test_main_loop_settle();
    }

    /* The driver's result of opening a quorum node with these options, and its message. */
    int open_result(YDict *options, std::string *message)
    {
        // Goes below bdrv_open(), which returns a node or null, to reach the driver's own error
        // number. The node fields that bdrv_open() would set up are therefore filled in by hand.
        BlockDriverState *bs = bdrv_new();
        bs->open_flags = BDRV_O_RDWR;
        bs->options = options;
        // The node holds two dicts, and the driver takes entries out of the first while it parses,
        // so the second needs to be a copy.
        bs->explicit_options = ydict_clone_shallow(options);
        ErrorCatch e;
        int ret = bdrv_open_driver(bs, quorum_, "q", bs->options, BDRV_O_RDWR, &e.err);
        *message = e.text();
        // After a failed open both dicts are released here. The pointers are cleared so that
        // bdrv_unref() does not find dicts that are gone; after a successful open the node's own
        // release deals with them.
        if (ret < 0) {
            ydict_unref(bs->explicit_options);
            bs->explicit_options = nullptr;
            ydict_unref(bs->options);
            bs->options = nullptr;
        }
        bdrv_unref(bs);
        test_main_loop_settle();
        return ret;
    }

    // Looks a child up by its node name ("c1"), which is not the name of its edge ("children.1").
    // Gives null once the node is gone.
    BlockDriverState *child_node(int i)
    {
        return bdrv_find_node(("c" + std::to_string(i)).c_str());
    }

    /* Child i's copy: every byte of the disk this value, or its read slot failing with err. */
    void set_kid(int i, Kid k)
    {
        // The content goes straight into the variant's store, so no request is logged, and it is
        // replaced even where err makes reads fail.
        kids_[i]->data.assign(DISK, k.byte);
        test_block_driver_fail(kids_[i], "bdrv_co_preadv", k.err);
    }

    // Copies a range out of the variant's store without sending a request. The range has to lie
    // inside the disk.
    std::vector<uint8_t> kid_bytes(int i, int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> data = test_block_driver_data(kids_[i]);
        return std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + bytes);
    }

    /* A read of q through the backend's edge: the result, and the buffer (0x55 before). */
    std::pair<int, std::vector<uint8_t>> read(int64_t offset, int64_t bytes)
    {
        // No test fills a whole child with 0x55, so a buffer still full of it shows that a failed
        // read left the caller's memory alone.
        std::vector<uint8_t> buf(bytes, 0x55);
        int ret = bdrv_pread(blk_root(blk_), offset, bytes, buf.data(), BdrvRequestFlags(0));
        return {ret, buf};
    }

    // Writes one repeated byte through the same edge as read(), without flags, and returns the
    // result of the whole quorum.
    int write(int64_t offset, int64_t bytes, uint8_t byte)
    {
        std::vector<uint8_t> buf(bytes, byte);
        return bdrv_pwrite(blk_root(blk_), offset, bytes, buf.data(), BdrvRequestFlags(0));
    }

    /* Adds or deletes a child as the block commands do: graph writer lock, all drained. */
    void add_child(BlockDriverState *bs, Error **errp)
    {
        bdrv_graph_wrlock_drained();
        bdrv_add_child(q_, bs, errp);
        bdrv_graph_wrunlock();
    }

    void del_child(const char *name, Error **errp)
    {
        // The edge is looked up with the lock already held, so it cannot leave the graph between
        // the lookup and the deletion. The name is that of the edge, such as "children.1".
        bdrv_graph_wrlock_drained();
        bdrv_del_child(q_, bdrv_find_child(q_, name), errp);
        bdrv_graph_wrunlock();
    }

    /* A fresh child node of variant i, not yet anyone's child; released at the end. */
    BlockDriverState *spare(int i, const char *name)
    {
        BlockDriverState *bs =
            test_node_new(kids_[i], name, BDRV_O_RDWR,
                          test_options({{"driver", kids_[i]->format_name.c_str()},
                                        {"size", std::to_string(DISK).c_str()}}));
        test_node_refresh(bs);
        // The reference kept here holds the node alive after the quorum deletes it as a child, so
        // a test can look at it or add it a second time.
        extra_.push_back(bs);
        return bs;
    }

    // Names of the edges, not of the nodes, in the order they were attached.
    std::vector<std::string> child_names()
    {
        std::vector<std::string> names;
        BdrvChild *c;
        YLIST_FOREACH (c, &q_->children, next) {
            names.insert(names.begin(), c->name); /* the list is newest first */
        }
        return names;
    }

    BlockDriver *quorum_ = nullptr;
    // Borrowed: the registered variants outlive the fixture, and SetUp() resets them.
    TestBlockDriver *kids_[MAX_KIDS] = {};
    BlockDriverState *q_ = nullptr;
    BlockBackend *blk_ = nullptr;
    // Nodes made by spare(), with one reference each to drop in TearDown().
    std::vector<BlockDriverState *> extra_;
};

/* ---- Opening ---- */

TEST_F(Quorum, registers_under_its_name_with_its_strong_options)
{
    EXPECT_STREQ(quorum_->format_name, "quorum");
    // Without a protocol name the driver is chosen by its "driver" option and not by a filename
    // prefix.
    EXPECT_EQ(quorum_->protocol_name, nullptr);
    std::vector<std::string> strong;
    // The list of options ends with a null pointer.
    for (const char *const *o = quorum_->strong_runtime_opts; *o; o++) {
        strong.push_back(*o);
    }
    EXPECT_THAT(strong, ElementsAre("vote-threshold", "blkverify", "rewrite-corrupted",
                                    "read-pattern"));
    // An empty create slot: the driver makes no images of its own.
    EXPECT_EQ(quorum_->bdrv_co_create, nullptr);
}

TEST_F(Quorum, open_checks_children_threshold_and_modes)
{
    // Shared by the cases with threshold "0" and with no threshold at all: a missing one counts as
    // 0 and gets the same range error.
    const std::string expects_one =
        string_printf(YAPI_MSG_EXPECTS, "vote-threshold", QUORUM_MSG_THRESHOLD_MIN);
    // The first case skips child 1, so the children do not form a list. The threshold has to lie
    // between 1 and the number of children: with three, 3 opens and 4 does not. Blkverify mode
    // needs two children and a threshold of two, so three children with threshold 2 and two with
    // threshold 1 are both refused.
    const struct {
        int children;
        std::vector<std::pair<std::string, std::string>> opts;
        int ret;
        std::string message;
    } cases[] = {
        {0,
         {{"children.0.driver", "qc0"}, {"children.2.driver", "qc2"}, {"vote-threshold", "1"}},
         -EINVAL,
         QUORUM_MSG_CHILDREN_NOT_ARRAY},
        {0, {{"vote-threshold", "1"}}, -EINVAL, QUORUM_MSG_NO_CHILDREN},
        {3, {{"vote-threshold", "0"}}, -ERANGE, expects_one},
        {3, {}, -ERANGE, expects_one},
        {3, {{"vote-threshold", "4"}}, -ERANGE, QUORUM_MSG_THRESHOLD_ABOVE_COUNT},
        {3,
         {{"vote-threshold", "two"}},
         -EINVAL,
         string_printf(YOVA_OPT_ERR_EXPECTS, "vote-threshold", YOVA_OPT_EXPECTS_NUMBER)},
        /* A count that would wrap to 1 as a 32-bit int is still far above the children. */
        {3, {{"vote-threshold", "4294967297"}}, -ERANGE, QUORUM_MSG_THRESHOLD_ABOVE_COUNT},
        {3,
         {{"vote-threshold", "2"}, {"read-pattern", "lifo"}},
         -EINVAL,
         QUORUM_MSG_BAD_READ_PATTERN},
        {3,
         {{"vote-threshold", "2"}, {"blkverify", "on"}},
         -EINVAL,
         QUORUM_MSG_BLKVERIFY_SHAPE},
        {2,
         {{"vote-threshold", "1"}, {"blkverify", "on"}},
         -EINVAL,
         QUORUM_MSG_BLKVERIFY_SHAPE},
        {2,
         {{"vote-threshold", "2"}, {"blkverify", "on"}, {"rewrite-corrupted", "on"}},
         -EINVAL,
         QUORUM_MSG_REWRITE_WITH_BLKVERIFY},
        /* fifo reads no copies to compare, so neither mode applies and neither is checked. */
        {3,
         {{"vote-threshold", "1"},
          {"read-pattern", "fifo"},
          {"blkverify", "on"},
          {"rewrite-corrupted", "on"}},
         0,
         TEST_NO_ERROR},
        {2, {{"vote-threshold", "2"}, {"blkverify", "on"}}, 0, TEST_NO_ERROR},
        {3, {{"vote-threshold", "3"}, {"read-pattern", "quorum"}}, 0, TEST_NO_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::string message;
        // Both the number and the message are compared, since several refusals share -EINVAL or
        // -ERANGE and differ in their text alone.
        EXPECT_EQ(open_result(quorum_options(c.children, c.opts), &message), c.ret);
        EXPECT_EQ(message, c.message);
    }
}

TEST_F(Quorum, fifo_ignores_rewrite_so_children_of_a_reader_are_not_written)
{
    // The backend asks for reads alone, so a write permission found on a child could only have
    // come from the driver's rewrite mode.
    open(3, 1, {{"read-pattern", "fifo"}, {"rewrite-corrupted", "on"}, {"blkverify", "on"}},
         BLK_PERM_READ_CONSISTENT);
    BdrvChild *c;
    YLIST_FOREACH (c, &q_->children, next) {
        EXPECT_EQ(c->perm, (uint64_t)BLK_PERM_READ_CONSISTENT) << c->name;
    }
    /* Not in blkverify mode either: children may be added. */
    add_child(spare(3, "c3"), &error_abort);
    EXPECT_THAT(child_names(),
                ElementsAre("children.0", "children.1", "children.2", "children.3"));
}

TEST_F(Quorum, a_child_that_fails_to_open_takes_the_children_before_it_along)
{
    // The third child fails, so two are already attached when the driver has to undo its work.
    test_block_driver_fail(kids_[2], "bdrv_open", EIO);
    std::string message;
    // The driver returns -EINVAL, not the child's EIO; the child's own error survives in the
    // message.
    EXPECT_EQ(open_result(quorum_options(3, {{"vote-threshold", "2"}}), &message), -EINVAL);
    EXPECT_EQ(message, string_printf(TEST_DRIVER_MSG_FAILED, "qc2", "bdrv_open") +
                           ": Input/output error");
    /* c0 and c1 were opened and attached; they are gone with the failed open. */
    EXPECT_EQ(bdrv_find_node("c0"), nullptr);
    EXPECT_EQ(bdrv_find_node("c1"), nullptr);
}

/* ---- Voting reads ---- */

TEST_F(Quorum, voting_reads_return_the_majority_and_report_the_rest)
{
    // Successful reads are counted first, then equal copies are grouped and the largest group is
    // held against the threshold. With 0xaa, 0xaa, 0xbb the largest group has two votes: enough
    // for threshold 2, which names c2 as bad, but not for threshold 3, which sends a failure and
    // blames no child. With one success and threshold 2 there is no vote at all.
    const struct {
        const char *what;
        std::vector<Kid> kids;
        int threshold;
        int ret;
        uint8_t data; /* what the caller's buffer holds afterwards */
        std::vector<std::string> events;
    } cases[] = {
        {"one copy differs",
         {{0xaa, 0}, {0xaa, 0}, {0xbb, 0}},
         2,
         0,
         0xaa,
         {"QUORUM_REPORT_BAD read c2 1+9"}},
        {"two copies, one vote each: the second child's wins",
         {{0xaa, 0}, {0xbb, 0}},
         1,
         0,
         0xbb,
         {"QUORUM_REPORT_BAD read c0 1+9"}},
        {"the majority is below the threshold",
         {{0xaa, 0}, {0xaa, 0}, {0xbb, 0}},
         3,
         -EIO,
         0x55,
         {"QUORUM_FAILURE q 1+9"}},
        {"too many children fail",
         {{0, EIO}, {0xaa, 0}, {0, EIO}},
         2,
         -EIO,
         0x55,
         {"QUORUM_REPORT_BAD read 'Input/output error' c0 1+9",
          "QUORUM_REPORT_BAD read 'Input/output error' c2 1+9", "QUORUM_FAILURE q 1+9"}},
        {"every child fails: the most common error",
         {{0, EIO}, {0, EIO}, {0, ENOSPC}},
         2,
         -EIO,
         0x55,
         {"QUORUM_REPORT_BAD read 'Input/output error' c0 1+9",
          "QUORUM_REPORT_BAD read 'Input/output error' c1 1+9",
          "QUORUM_REPORT_BAD read 'No space left on device' c2 1+9", "QUORUM_FAILURE q 1+9"}},
        {"one child fails, the others agree",
         {{0xaa, 0}, {0, ENOSPC}, {0xaa, 0}},
         2,
         0,
         0xaa,
         {"QUORUM_REPORT_BAD read 'No space left on device' c1 1+9"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The threshold and the number of children are fixed by the options, so each case opens a
        // quorum of its own.
        open((int)c.kids.size(), c.threshold);
        for (size_t i = 0; i < c.kids.size(); i++) {
            set_kid((int)i, c.kids[i]);
        }
        events.clear();
        /* 4096 bytes at 1000 touch sectors 1 to 9. */
        auto [ret, buf] = read(1000, 4096);
        EXPECT_EQ(ret, c.ret);
        // On failure no child's copy reaches the caller, not even the largest group's.
        EXPECT_EQ(buf, std::vector<uint8_t>(4096, c.data));
        // The whole list is compared in order: the bad children by index, then the failure of the
        // quorum.
        EXPECT_EQ(events, c.events);
        /* Nothing is rewritten without "rewrite-corrupted". */
        for (size_t i = 0; i < c.kids.size(); i++) {
            EXPECT_THAT(test_block_driver_calls_starting(kids_[i], "bdrv_co_pwritev"),
                        IsEmpty());
        }
        close();
    }
}

TEST_F(Quorum, rewrite_corrupted_repairs_the_outvoted_child_before_the_read_returns)
{
    open(3, 2, {{"rewrite-corrupted", "on"}});
    set_kid(0, {0xaa, 0});
    set_kid(1, {0xbb, 0});
    set_kid(2, {0xaa, 0});

    auto [ret, buf] = read(1000, 4096);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xaa));
    EXPECT_THAT(events, ElementsAre("QUORUM_REPORT_BAD read c1 1+9"));
    // Checked straight after the read, with no polling in between: the repair is part of the read
    // and not work left for later.
    EXPECT_EQ(kid_bytes(1, 1000, 4096), std::vector<uint8_t>(4096, 0xaa));
    EXPECT_EQ(kid_bytes(1, 0, 1000), std::vector<uint8_t>(1000, 0xbb)) << "only the range read";
    // The arguments are offset, bytes, number of buffers and flags: one write with exactly the
    // range that was read.
    EXPECT_THAT(test_block_driver_calls_starting(kids_[1], "bdrv_co_pwritev"),
                ElementsAre("bdrv_co_pwritev(c1, 1000, 4096, 1, 0x0)"));
    EXPECT_THAT(test_block_driver_calls_starting(kids_[0], "bdrv_co_pwritev"), IsEmpty());
}

/* A read of q running in a coroutine of its own, which the test steps through. */
struct PendingRead {
    BdrvChild *root;
    YOVAIOVector *yiov;
    // Starts at 1, which no read here returns, so a result that was never stored is noticed.
    int ret;
    bool done;
};

void pending_read_entry(void *opaque)
{
    PendingRead *r = static_cast<PendingRead *>(opaque);
    // The request runs in coroutine context and needs the graph read lock for as long as it lasts,
    // waiting included.
    GRAPH_RDLOCK_GUARD();
    r->ret = bdrv_co_preadv(r->root, 0, r->yiov->size, r->yiov, BdrvRequestFlags(0));
    // Set after ret, because the test stops polling as soon as it sees this.
    r->done = true;
}

TEST_F(Quorum, children_read_unflagged_into_buffers_of_their_own)
{
    open(3, 2);
    set_kid(0, {0xaa, 0});
    set_kid(1, {0xbb, 0});
    set_kid(2, {0xaa, 0});
    /* The last child waits: the first two have read by then, not into the caller's buffer. */
    test_block_driver_close_gate(kids_[2], "bdrv_co_preadv");

    // Two buffers of 1000 and 3096 bytes make up the 4096. The uneven split shows that the winning
    // copy is spread over the caller's vector correctly.
    std::vector<uint8_t> head(1000, 0x55), tail(3096, 0x55);
    struct iovec iov[2] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, iov, 2);
    PendingRead r = {blk_root(blk_), &yiov, 1, false};
    // Runs the coroutine until it first waits, which is at the closed gate; control then returns
    // here with the read unfinished.
    yova_aio_coroutine_enter(yova_get_aio_context(),
                             yova_coroutine_create(pending_read_entry, &r));
    // Without a request held at the gate the buffer checks below would prove nothing about the
    // time before the vote.
    ASSERT_EQ(test_block_driver_parked(kids_[2], "bdrv_co_preadv"), 1u);
    EXPECT_FALSE(r.done);
    // Had a child read into the caller's memory, 0xaa or 0xbb would show here.
    EXPECT_EQ(head, std::vector<uint8_t>(1000, 0x55));
    EXPECT_EQ(tail, std::vector<uint8_t>(3096, 0x55));

    test_block_driver_open_gate(kids_[2], "bdrv_co_preadv");
    // A blocking poll per round: the opened gate has to wake the last child before the vote can
    // finish.
    while (!r.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(head, std::vector<uint8_t>(1000, 0xaa));
    EXPECT_EQ(tail, std::vector<uint8_t>(3096, 0xaa));
    for (int i = 0; i < 3; i++) {
        /* One request per child, of the caller's shape, without flags. */
        EXPECT_THAT(test_block_driver_calls_starting(kids_[i], "bdrv_co_preadv"),
                    ElementsAre(string_printf("bdrv_co_preadv(c%d, 0, 4096, 2, 0x0)", i)));
    }
    EXPECT_THAT(events, ElementsAre("QUORUM_REPORT_BAD read c1 0+8"));
}

TEST_F(Quorum, copies_of_reads_of_any_size_and_overlapping_reads_stay_apart)
{
    open(3, 2);
    /* Each child's bytes count up from its own start, so a misplaced copy shows. */
    for (int i = 0; i < 3; i++) {
        for (int64_t b = 0; b < DISK; b++) {
            // Byte 10 is 70 in children 0 and 2 and 71 in child 1, so child 1 is outvoted at every
            // position. As 7 is odd, the pattern runs through all 256 values before it repeats,
            // and a copy shifted by less than that does not match.
            kids_[i]->data[b] = (uint8_t)(b * 7 + (i == 1 ? 1 : 0));
        }
    }
    /* The copies' block is kept between reads: smaller, larger and whole-disk reads reuse it. */
    for (int64_t bytes : {512, 65536, 4096, 1 << 20}) {
        SCOPED_TRACE(bytes);
        // Places the read at the end of the disk: 512 bytes start at 1048064, and the whole-disk
        // read starts at 0.
        int64_t offset = (1 << 20) - bytes;
        auto [ret, buf] = read(offset, bytes);
        EXPECT_EQ(ret, 0);
        // Child 0 is on the winning side, so its own bytes are the expected result.
        EXPECT_EQ(buf, kid_bytes(0, offset, bytes));
    }

    /* Two reads in flight at once, both waiting for the last child. */
    test_block_driver_close_gate(kids_[2], "bdrv_co_preadv");
    // Different sizes over the same start: if the two reads shared one block of copies, one would
    // overwrite or outgrow the other's.
    std::vector<uint8_t> a(4096), b(8192);
    struct iovec iov_a = {a.data(), a.size()}, iov_b = {b.data(), b.size()};
    YOVAIOVector yiov_a, yiov_b;
    yova_iovec_init_external(&yiov_a, &iov_a, 1);
    yova_iovec_init_external(&yiov_b, &iov_b, 1);
    PendingRead ra = {blk_root(blk_), &yiov_a, 1, false};
    PendingRead rb = {blk_root(blk_), &yiov_b, 1, false};
    // Entering returns once the read waits at the gate, so the second one starts while the first
    // is still in flight.
    for (PendingRead *r : {&ra, &rb}) {
        yova_aio_coroutine_enter(yova_get_aio_context(),
                                 yova_coroutine_create(pending_read_entry, r));
    }
    ASSERT_EQ(test_block_driver_parked(kids_[2], "bdrv_co_preadv"), 2u);
    test_block_driver_open_gate(kids_[2], "bdrv_co_preadv");
    // Waits for both, as either may finish first.
    while (!ra.done || !rb.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(ra.ret, 0);
    EXPECT_EQ(rb.ret, 0);
    EXPECT_EQ(a, kid_bytes(0, 0, 4096));
    EXPECT_EQ(b, kid_bytes(0, 0, 8192));
}

TEST_F(Quorum, failure_names_the_backend_when_the_node_has_one)
{
    // All three votes are needed, so one differing child is enough to make the read fail.
    open(3, 3);
    monitor_add_blk(blk_, "drive0", &error_abort);
    set_kid(2, {0xbb, 0});
    EXPECT_EQ(read(0, 512).first, -EIO);
    // The name is taken back before close() releases the backend.
    monitor_remove_blk(blk_);
    EXPECT_THAT(events, ElementsAre("QUORUM_FAILURE drive0 0+1"));
}

/* ---- Fifo reads ---- */

TEST_F(Quorum, fifo_reads_take_the_first_child_that_answers)
{
    open(3, 1, {{"read-pattern", "fifo"}});
    set_kid(0, {0, EIO});
    set_kid(1, {0xbb, 0});
    set_kid(2, {0xcc, 0});

    auto [ret, buf] = read(1000, 4096);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xbb));
    EXPECT_THAT(events, ElementsAre("QUORUM_REPORT_BAD read 'Input/output error' c0 1+9"));
    // Children are asked in turn and the second one answered, so the third never sees a request.
    EXPECT_THAT(test_block_driver_calls_starting(kids_[2], "bdrv_co_preadv"), IsEmpty());
    /* The failed child is left as it is. */
    EXPECT_THAT(test_block_driver_calls_starting(kids_[0], "bdrv_co_pwritev"), IsEmpty());
    // Child 0 was filled with zeroes; had the answer been written back to it, it would hold 0xbb.
    EXPECT_EQ(kid_bytes(0, 1000, 4096), std::vector<uint8_t>(4096, 0));

    set_kid(1, {0, EIO});
    set_kid(2, {0, ENOSPC});
    events.clear();
    // There is no vote over the errors here: EIO occurs twice, yet the ENOSPC met last is
    // returned. No QUORUM_FAILURE follows either, just one report per child.
    EXPECT_EQ(read(1000, 4096).first, -ENOSPC) << "the last child's error";
    EXPECT_THAT(events, ElementsAre("QUORUM_REPORT_BAD read 'Input/output error' c0 1+9",
                                    "QUORUM_REPORT_BAD read 'Input/output error' c1 1+9",
                                    "QUORUM_REPORT_BAD read 'No space left on device' c2 1+9"));
}

/* ---- Writes, zero writes and flushes ---- */

TEST_F(Quorum, writes_need_threshold_successes_else_fail_with_the_majority_error)
{
    const struct {
        // One errno per child, 0 for a write that works.
        std::vector<int> errs;
        int ret;
        std::vector<std::string> events;
    } cases[] = {
        {{0, 0, EIO}, 0, {"QUORUM_REPORT_BAD write 'Input/output error' c2 1+9"}},
        {{0, EIO, EIO},
         -EIO,
         {"QUORUM_REPORT_BAD write 'Input/output error' c1 1+9",
          "QUORUM_REPORT_BAD write 'Input/output error' c2 1+9", "QUORUM_FAILURE q 1+9"}},
        /* One vote each: the error met last wins the tie. */
        {{EIO, ENOSPC, 0},
         -ENOSPC,
         {"QUORUM_REPORT_BAD write 'Input/output error' c0 1+9",
          "QUORUM_REPORT_BAD write 'No space left on device' c1 1+9", "QUORUM_FAILURE q 1+9"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ret);
        open(3, 2);
        for (int i = 0; i < 3; i++) {
            // The variants' data survives close(), so what the case before wrote has to be
            // cleared.
            kids_[i]->data.assign(DISK, 0);
            test_block_driver_fail(kids_[i], "bdrv_co_pwritev", c.errs[i]);
        }
        events.clear();
        EXPECT_EQ(write(1000, 4096, 0xdd), c.ret);
        EXPECT_EQ(events, c.events);
        for (int i = 0; i < 3; i++) {
            // A write that fails as a whole is not undone: in the second case child 0 keeps the
            // new 0xdd while the two failing children keep their zeroes.
            EXPECT_EQ(kid_bytes(i, 1000, 4096),
                      std::vector<uint8_t>(4096, c.errs[i] ? 0 : 0xdd))
                << i;
        }
        close();
    }
}

TEST_F(Quorum, zero_writes_reach_every_child_as_zero_writes_with_the_callers_flags)
{
    for (int i = 0; i < 3; i++) {
        // Set before open(), because the quorum works out its own zero-write flags from those of
        // its children.
        kids_[i]->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_FORCE_UNIT_ACCESS;
    }
    open(3, 2);
    for (int i = 0; i < 3; i++) {
        // Non-zero content, so the zeroes found afterwards must have been written by the request.
        kids_[i]->data.assign(DISK, 0xaa);
    }
    EXPECT_EQ(bdrv_pwrite_zeroes(blk_root(blk_), 1000, 4096, BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    for (int i = 0; i < 3; i++) {
        // The prefix matches plain data writes too, so a list with this single entry also shows
        // that no child got the zeroes as a buffer. The range arrives unaligned as it was sent,
        // and 0x10 is the one flag passed in above.
        EXPECT_THAT(
            test_block_driver_calls_starting(kids_[i], "bdrv_co_pwrite"),
            ElementsAre(string_printf("bdrv_co_pwrite_zeroes(c%d, 1000, 4096, 0x10)", i)));
        EXPECT_EQ(kid_bytes(i, 1000, 4096), std::vector<uint8_t>(4096, 0));
    }
    EXPECT_THAT(events, IsEmpty());
}

TEST_F(Quorum, flushes_count_failures_against_the_threshold)
{
    open(3, 2);
    test_block_driver_fail(kids_[1], "bdrv_co_flush", EIO);
    // One of three fails, which leaves two successes for a threshold of two.
    EXPECT_EQ(bdrv_flush(q_), 0);
    EXPECT_THAT(events, ElementsAre("QUORUM_REPORT_BAD flush 'Input/output error' c1 0+0"));
    for (int i = 0; i < 3; i++) {
        EXPECT_THAT(test_block_driver_calls_starting(kids_[i], "bdrv_co_flush"),
                    ElementsAre(string_printf("bdrv_co_flush(c%d)", i)));
    }

    // Child 1 still fails, so now one success is left and the flush fails.
    test_block_driver_fail(kids_[2], "bdrv_co_flush", EIO);
    events.clear();
    EXPECT_EQ(bdrv_flush(q_), -EIO);
    // Unlike a write, a failed flush sends no QUORUM_FAILURE after its reports.
    EXPECT_THAT(events, ElementsAre("QUORUM_REPORT_BAD flush 'Input/output error' c1 0+0",
                                    "QUORUM_REPORT_BAD flush 'Input/output error' c2 0+0"));
}

/* ---- Blkverify mode ---- */

TEST_F(Quorum, blkverify_with_equal_copies_returns_the_data)
{
    open(2, 2, {{"blkverify", "on"}});
    set_kid(0, {0xaa, 0});
    set_kid(1, {0xaa, 0});
    auto [ret, buf] = read(4096, 4096);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xaa));
    EXPECT_THAT(events, IsEmpty());
}

// A suite whose name ends in DeathTest is run by GoogleTest before the others, while the process
// is still as simple as possible for forking.
class QuorumDeathTest : public Quorum {};

/*
 * The sanitizer's leak check at exit cannot see the main stack from a
 * coroutine's, where blkverify mode ends the program: it would report
 * everything the main stack holds, and change the exit status.
 */
bool exiting_from_coroutine;

/* Standard error without the address sanitizer's one-time note about coroutine stacks. */
MATCHER_P(StderrIs, expected, "")
{
    std::string err = arg;
    static const char note[] = "doesn't fully support makecontext/swapcontext";
    for (size_t at; (at = err.find(note)) != std::string::npos;) {
        // The note is cut out as a whole line: from just after the newline before it, or from the
        // start of the text if there is none, through the newline that ends it. "a\nnote\nb\n"
        // becomes "a\nb\n".
        size_t start = err.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        err.erase(start, err.find('\n', at) + 1 - start);
    }
    *result_listener << "without sanitizer notes: \"" << err << "\"";
    // What remains has to equal the expected text in full, so any further output fails the match.
    return err == expected;
}

TEST_F(QuorumDeathTest, blkverify_ends_the_program_at_the_first_difference)
{
    open(2, 2, {{"blkverify", "on"}});
    set_kid(0, {0xaa, 0});
    set_kid(1, {0xaa, 0});
    // The sixth byte of the range read. The message gives its position on the disk, 4096 + 5 =
    // 4101, and not its index in the buffer.
    kids_[1]->data[4096 + 5] = 0xbb;
    // The block runs in a child process. The flag it sets stays false in the test process, whose
    // own leak check is therefore unaffected.
    EXPECT_EXIT(
        {
            exiting_from_coroutine = true;
            read(4096, 4096);
        },
        testing::ExitedWithCode(1),
        StderrIs(
            std::string("quorum: offset=4096 bytes=4096 contents mismatch at offset 4101\n")));
}

/* ---- Children at run time ---- */

TEST_F(Quorum, added_children_are_numbered_on_and_the_newest_number_comes_back)
{
    open(3, 2);
    BlockDriverState *c3 = spare(3, "c3");
    BlockDriverState *c4 = spare(4, "c4");
    add_child(c3, &error_abort);
    add_child(c4, &error_abort);
    EXPECT_THAT(child_names(), ElementsAre("children.0", "children.1", "children.2",
                                           "children.3", "children.4"));

    del_child("children.4", &error_abort);
    // The deleted node has lost its edge but still exists, because extra_ holds a reference; it
    // can be added again below.
    EXPECT_TRUE(YLIST_EMPTY(&c4->parents));
    add_child(c4, &error_abort);
    // Deleting the child with the highest number frees that number, so the node gets "children.4"
    // again and not "children.5".
    EXPECT_EQ(bdrv_find_child(q_, "children.4")->bs, c4);

    /* Only the newest number comes back. */
    del_child("children.1", &error_abort);
    // The gap left by number 1 is not filled. The next number is still 5, so edge names do not
    // repeat among the living children.
    add_child(spare(1, "again"), &error_abort);
    EXPECT_THAT(child_names(), ElementsAre("children.0", "children.2", "children.3",
                                           "children.4", "children.5"));

    /* The new children vote with the others. */
    for (int i = 0; i < MAX_KIDS; i++) {
        kids_[i]->data.assign(DISK, 0xaa);
    }
    kids_[3]->data.assign(DISK, 0xbb);
    // Four equal copies against one. The report names the node c3, one of the children added
    // later.
    auto [ret, buf] = read(0, 512);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(512, 0xaa));
    EXPECT_THAT(events, ElementsAre("QUORUM_REPORT_BAD read c3 0+1"));
}

TEST_F(Quorum, children_are_not_deleted_below_the_threshold)
{
    open(3, 2);
    // Allowed: two children remain and the threshold is two.
    del_child("children.2", &error_abort);
    ErrorCatch e;
    // Refused: a single child could never collect two votes. The edge stays where it was.
    del_child("children.0", &e.err);
    EXPECT_EQ(e.text(), string_printf(QUORUM_MSG_BELOW_THRESHOLD, 2));
    EXPECT_THAT(child_names(), ElementsAre("children.0", "children.1"));
}

TEST_F(Quorum, blkverify_mode_takes_no_further_children)
{
    open(2, 2, {{"blkverify", "on"}});
    BlockDriverState *c2 = spare(2, "c2");
    ErrorCatch e;
    add_child(c2, &e.err);
    EXPECT_EQ(e.text(), QUORUM_MSG_ADD_IN_BLKVERIFY);
    // The refused node gained no parent, so the failed call left nothing behind on either side.
    EXPECT_TRUE(YLIST_EMPTY(&c2->parents));
    EXPECT_THAT(child_names(), ElementsAre("children.0", "children.1"));
}

TEST_F(Quorum, zero_write_flags_are_those_every_child_takes)
{
    const unsigned all =
        BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK;
    for (int i = 0; i < 3; i++) {
        // One flag more than the quorum passes on; it is missing from the result below although
        // all three children have it.
        kids_[i]->supported_zero_flags = all | BDRV_REQ_SERIALISING;
    }
    kids_[3]->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
    open(3, 2);
    // The children's common flags plus one the driver adds by itself, as none of the children
    // lists it.
    EXPECT_EQ(q_->supported_zero_flags, all | BDRV_REQ_UNCHANGED_DATA);
    EXPECT_EQ(q_->supported_write_flags, BDRV_REQ_UNCHANGED_DATA | BDRV_REQ_REGISTERED_BUF);

    // The new child knows a single flag, so the common set shrinks to that one.
    add_child(spare(3, "c3"), &error_abort);
    EXPECT_EQ(q_->supported_zero_flags, BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_UNCHANGED_DATA);
    del_child("children.3", &error_abort);
    // The set is worked out again on deletion and not just narrowed, so the flags come back.
    EXPECT_EQ(q_->supported_zero_flags, all | BDRV_REQ_UNCHANGED_DATA);
}

/* ---- Permissions ---- */

TEST_F(Quorum, children_hold_the_parents_permissions_and_share_no_writes)
{
    open(3, 2, {}, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE);
    BdrvChild *c;
    YLIST_FOREACH (c, &q_->children, next) {
        EXPECT_EQ(c->perm,
                  (uint64_t)(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE))
            << c->name;
        // Neither writes nor resizes are shared: a write to one child behind the quorum's back
        // would make the copies differ.
        EXPECT_EQ(c->shared_perm,
                  (uint64_t)(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED))
            << c->name;
    }

    ErrorCatch e;
    // This user would share everything itself, so the refusal comes from what the quorum's edge
    // does not share.
    EXPECT_EQ(blk_new_with_bs(child_node(1), BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &e.err),
              nullptr);
    EXPECT_NE(e.text(), TEST_NO_ERROR);
    test_main_loop_settle();
    /* Readers are welcome. */
    BlockBackend *reader = blk_new_with_bs(child_node(1), BLK_PERM_READ_CONSISTENT,
                                           BLK_PERM_MASK_ALL, &error_abort);
    blk_unref(reader);
}

TEST_F(Quorum, rewrite_corrupted_children_may_be_written_under_a_reader)
{
    open(3, 2, {{"rewrite-corrupted", "on"}}, BLK_PERM_READ_CONSISTENT);
    BdrvChild *c;
    YLIST_FOREACH (c, &q_->children, next) {
        // The backend only reads, but a read may repair a child, so the driver asks for write
        // permission on its own account.
        EXPECT_EQ(c->perm, (uint64_t)(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE)) << c->name;
    }
}

/* ---- Length and block status ---- */

TEST_F(Quorum, children_of_different_lengths_give_no_length)
{
    open(3, 2);
    EXPECT_EQ(bdrv_getlength(q_), DISK);

    test_node_set_size(child_node(2), 2 * DISK);
    // Updates the length kept in the child node, which would otherwise still be the old one.
    ASSERT_EQ(bdrv_refresh_total_sectors(child_node(2), 0), 0);
    int64_t len = 0;
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        // The driver's slot is called directly, since the length known for q_ itself dates from
        // when it was opened. It is coroutine code and needs the graph read lock.
        len = quorum_->bdrv_co_getlength(q_);
    });
    EXPECT_EQ(len, -EIO);
}

TEST_F(Quorum, block_status_is_data_where_any_child_has_data)
{
    const int64_t K = 1024;
    const struct {
        const char *what;
        // A run starts where the one before it ends: (16K, zero), (64K, data) means zeroes from 0
        // to 16K and data from there to 64K.
        std::vector<std::vector<std::pair<int64_t, int>>> runs; /* per child: (end, status) */
        int fail;                                               /* child 1's errno */
        int status;
        int64_t pnum;
        std::vector<std::string> events;
    } cases[] = {
        {"zeroes as far as all agree",
         {{{64 * K, BDRV_BLOCK_ZERO}}, {{16 * K, BDRV_BLOCK_ZERO}, {64 * K, BDRV_BLOCK_DATA}}},
         0,
         BDRV_BLOCK_ZERO,
         16 * K,
         {}},
        {"data as far as a child has it",
         {{{4 * K, BDRV_BLOCK_DATA}, {64 * K, BDRV_BLOCK_ZERO}}, {{64 * K, BDRV_BLOCK_ZERO}}},
         0,
         BDRV_BLOCK_DATA,
         4 * K,
         {}},
        {"a child that cannot tell makes it all data",
         {{{64 * K, BDRV_BLOCK_ZERO}}, {{64 * K, BDRV_BLOCK_ZERO}}},
         EIO,
         BDRV_BLOCK_DATA,
         64 * K,
         {"QUORUM_REPORT_BAD read 'Input/output error' c1 0+128"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 2; i++) {
            // SetUp() leaves this slot empty. It is filled before open(), so the nodes have it
            // from the start.
            test_block_driver_fill(kids_[i], "bdrv_co_block_status");
        }
        test_block_driver_fail(kids_[1], "bdrv_co_block_status", c.fail);
        open(2, 1);
        for (int i = 0; i < 2; i++) {
            int64_t start = 0;
            for (const auto &[end, status] : c.runs[i]) {
                test_node_set_status(child_node(i), start, end - start, status);
                start = end;
            }
        }
        events.clear();
        int64_t pnum = 0;
        // In the first case child 0 reports zeroes to 64K and child 1 to 16K, so the answer is
        // zeroes for 16K. In the second, child 0's 4K of data outweigh the other child's zeroes.
        // In the third, an error counts as data for the whole request, 64K or 128 sectors.
        int ret = bdrv_block_status_above(q_, nullptr, 0, 64 * K, &pnum, nullptr, nullptr);
        // The block layer may set further bits, so just the two that matter are compared.
        EXPECT_EQ(ret & (BDRV_BLOCK_DATA | BDRV_BLOCK_ZERO), c.status);
        EXPECT_EQ(pnum, c.pnum);
        EXPECT_EQ(events, c.events);
        close();
    }
}

/* ---- The node in the graph ---- */

TEST_F(Quorum, only_a_direct_child_used_by_nothing_else_may_be_replaced)
{
    open(3, 2);
    // Calls the driver's slot directly, with the graph read lock held in its main-loop form.
    auto can_replace = [&](BlockDriverState *bs) {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        return quorum_->bdrv_recurse_can_replace(q_, bs);
    };
    EXPECT_TRUE(can_replace(child_node(1)));
    EXPECT_FALSE(can_replace(spare(3, "apart")));

    BlockDriverState *below = spare(4, "below");
    BdrvChild *under_child = test_child_link(child_node(0), below, "file", BDRV_CHILD_IMAGE);
    EXPECT_FALSE(can_replace(below)) << "the search stops at the children";
    // The link is taken away again so that "below" ends without a parent, as it began.
    test_child_unlink(under_child);

    // The edge made from this class refers to it, so it has to be unlinked before the class goes
    // out of scope.
    TestChildClassPtr other = test_child_class_make("other");
    BdrvChild *second_parent = test_child_class_link(other.get(), child_node(2), "other");
    // Still a direct child of q, but replacing it would also change what the second parent sees.
    EXPECT_FALSE(can_replace(child_node(2)));
    test_child_unlink(second_parent);
    EXPECT_TRUE(can_replace(child_node(2)));
}

TEST_F(Quorum, child_options_list_the_children_in_order)
{
    open(3, 2);
    // Leaves a gap in the numbers, while the generated list has to stay dense: two entries, for
    // edges 0 and 2.
    del_child("children.1", &error_abort);
    // Rebuilds the options that describe the node, from which the list is read.
    bdrv_refresh_filename(q_);
    YList *children = ydict_get_ylist(q_->full_open_options, "children");
    ASSERT_NE(children, nullptr);
    std::vector<std::string> drivers;
    for (const YListEntry *e = ylist_first(children); e; e = ylist_next(e)) {
        drivers.push_back(ydict_get_str(yobject_to<YDict>(ylist_entry_obj(e)), "driver"));
    }
    EXPECT_THAT(drivers, ElementsAre("qc0", "qc2"));
}

TEST_F(Quorum, json_name_parses_and_opens_the_same_graph_again)
{
    REQUIRE_PEER("jq");
    open(3, 2, {{"rewrite-corrupted", "on"}});
    bdrv_refresh_filename(q_);
    std::string name = q_->filename;
    ASSERT_EQ(name.rfind("json:", 0), 0u) << name;
    // An outside JSON parser gets the text after the five characters of "json:", so the check does
    // not rest on the parser that belongs to the same code base.
    PeerResult r = run_peer({"jq", "-e", "."}, {.input = name.substr(5)});
    EXPECT_TRUE(r.ok()) << r;

    ErrorCatch e;
    // The first graph is still open. Node names have to be unique, so this also shows that the
    // generated name does not carry "q" or "c0" along.
    BlockDriverState *again = bdrv_open(name.c_str(), nullptr, nullptr, BDRV_O_RDWR, &e.err);
    ASSERT_NE(again, nullptr) << e.text() << "\n" << name;
    EXPECT_EQ(again->drv, quorum_);
    for (const char *opt : {"vote-threshold", "rewrite-corrupted"}) {
        EXPECT_STREQ(ydict_get_try_str(again->options, opt),
                     ydict_get_try_str(q_->options, opt))
            << opt;
    }
    for (int i = 0; i < 3; i++) {
        std::string edge = "children." + std::to_string(i);
        BdrvChild *c = bdrv_find_child(again, edge.c_str());
        ASSERT_NE(c, nullptr) << edge;
        // Compares the driver itself: child i has to come back on the same variant, which shows
        // that the order was kept.
        EXPECT_EQ(c->bs->drv, &kids_[i]->drv) << edge;
    }
    // The size of the children went through the name as well; without it the lengths would not
    // match.
    EXPECT_EQ(bdrv_getlength(again), DISK);
    bdrv_unref(again);
    test_main_loop_settle();
}

TEST_F(Quorum, has_no_base_directory)
{
    open(2, 1);
    ErrorCatch e;
    // With several children there is no single directory that relative names could start from, so
    // the result is null with an error.
    EXPECT_EQ(bdrv_dirname(q_, &e.err), nullptr);
    EXPECT_EQ(e.text(), string_printf(BLOCK_MSG_NO_BASE_DIRECTORY, "quorum"));
}
} // namespace

/* Only the blkverify death test's child turns the leak check off. */
extern "C" int __lsan_is_turned_off(void)
{
    return exiting_from_coroutine;
}

} // namespace quorum_test
