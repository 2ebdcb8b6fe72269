/*
 * Block backends: creation, references and release with their checks, the
 * lists of all and of named backends with the name checks, legacy drive
 * descriptions, the attached device with its callbacks and tray event, the
 * I/O status, and the counting and holding back of requests while the
 * backend is quiesced through its root edge's class.
 *
 * Drained sections reach a backend through the drained callbacks of its
 * root edge's class; QuiescedRoot calls them on an edge record that is
 * linked to no node, as the node layer would on a real one.
 */
#include "block/io/block-backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "block/graph/permission-messages.h"
#include "block/io/block-backend-internal.h"
#include "block/io/block-backend-messages.h"
#include "block/io/io.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-device.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/yom.h"
#include "trace/control.h"
#include "util/async/aio-wait.h"
#include "util/log.h"
#include "util/module.h"
#include "util/yova-option.h"
#include "yapi/yapi-gen.h"
#include "yobject/ydict.h"

namespace block_backend_test {

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Walks the list of all backends from the start (a null argument) until the walk gives null. The
// vector holds bare pointers and takes no reference on them, so use it to compare identity and
// order, not to keep a backend alive.
std::vector<BlockBackend *> all_backends(void)
{
    std::vector<BlockBackend *> list;
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        list.push_back(blk);
    }
    return list;
}

// The same walk over the backends that carry a name. An unnamed backend shows up in all_backends()
// but not here, and the two lists may hold the same backends in a different order.
std::vector<BlockBackend *> named_backends(void)
{
    std::vector<BlockBackend *> list;
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        list.push_back(blk);
    }
    return list;
}

/* A root edge record linked to no node: the drained calls a node would make on it. */
struct QuiescedRoot {
    // The drained callbacks get only the edge, so they find the backend through opaque. No
    // reference is taken: the backend has to outlive this record.
    explicit QuiescedRoot(BlockBackend *blk)
    {
        edge.klass = &child_root;
        edge.opaque = blk;
    }
    void begin() { child_root.drained_begin(&edge); }
    // Sections nest, so each begin() needs its own end(). Requests queued in the meantime resume
    // inside the outermost end().
    void end() { child_root.drained_end(&edge); }
    // True means that the section is still busy and a drain would have to go on waiting; false
    // means the backend is quiet.
    bool poll() { return child_root.drained_poll(&edge); }

    // Zeroed apart from the two fields the constructor sets.
    BdrvChild edge = {};
};

/* Backends a test makes are released at its end, named ones unnamed first. */
class BlockBackendTest : public BlockGraphTest {
protected:
    // The snapshot is taken before the test body makes a backend, since release_backends() later
    // expects exactly this list again, in the same order.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        backends_before_ = all_backends();
    }

    // BlockBackendRoot overrides this without calling it: there nodes have to be released between
    // the backends and the base fixture's teardown, so it calls release_backends() and
    // BlockGraphTest::TearDown() itself.
    void TearDown() override
    {
        release_backends();
        BlockGraphTest::TearDown();
    }

    // Drops the one reference each backend was created with. A test that takes another reference,
    // or that makes a backend with blk_new directly, has to drop it itself, or the comparison at
    // the end fails. Removing the name first is needed because deletion asserts that none is left;
    // for an unnamed backend that call does nothing, so no test for it is needed here.
    void release_backends()
    {
        for (BlockBackend *blk : made_) {
            monitor_remove_blk(blk);
            blk_unref(blk);
        }
        made_.clear();
        EXPECT_EQ(all_backends(), backends_before_) << "the test left backends behind";
    }

    // The fixture keeps the creating reference, so a test must not unref the result. The default
    // masks ask for nothing and share everything, which conflicts with no other parent of a node.
    BlockBackend *backend(uint64_t perm = 0, uint64_t shared = BLK_PERM_MASK_ALL)
    {
        made_.push_back(blk_new(yova_get_aio_context(), perm, shared));
        return made_.back();
    }

    // A refused name aborts the run through error_abort, so a caller may rely on the name being
    // set.
    BlockBackend *named(const char *name)
    {
        BlockBackend *blk = backend();
        EXPECT_TRUE(monitor_add_blk(blk, name, &error_abort));
        return blk;
    }

private:
    std::vector<BlockBackend *> backends_before_;
    std::vector<BlockBackend *> made_;
};

/* ---- Creation and release ---- */

TEST(BlockBackend, new_backend_holds_one_reference_and_its_settings)
{
    BlockBackend *blk = blk_new(nullptr, BLK_PERM_WRITE, BLK_PERM_MASK_ALL);

    EXPECT_EQ(blk_get_refcnt(blk), 1);
    EXPECT_EQ(blk->perm, BLK_PERM_WRITE);
    // Written as a number to pin the value of the full mask. The root edge test further down pins
    // single bits of it in the same way: 0x3 and 0x5.
    EXPECT_EQ(blk->shared_perm, 0xfu);
    EXPECT_TRUE(blk->enable_write_cache);
    EXPECT_EQ(blk->on_read_error, BLOCKDEV_ON_ERROR_REPORT);
    // Together with the read default this is the first row of the I/O status policy table below: a
    // backend whose policies were never touched has its status enabled as soon as
    // blk_iostatus_enable is called.
    EXPECT_EQ(blk->on_write_error, BLOCKDEV_ON_ERROR_ENOSPC);
    EXPECT_EQ(blk_bs(blk), nullptr);
    // The accessor turns a missing name into an empty string. The field itself is null then, as
    // the test of taken names checks.
    EXPECT_STREQ(blk_name(blk), "");
    EXPECT_FALSE(blk_in_drain(blk));

    BlockAcctStats *stats = blk_get_stats(blk);
    EXPECT_EQ(stats, &blk->stats);
    // The statistics are a member of the backend, not a separate allocation, which is what lets a
    // pointer to them be mapped back to their owner.
    EXPECT_EQ(blk_from_stats(stats), blk);
    EXPECT_TRUE(stats->account_invalid);
    EXPECT_TRUE(stats->account_failed);
    blk_unref(blk);
}

// The count goes 1, 3, 1 and then to deletion. The list comparison expects this backend to be the
// only one in the process, so a backend leaked by an earlier test would fail here too.
TEST(BlockBackend, only_the_last_reference_deletes_it)
{
    BlockBackend *blk = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);

    blk_ref(blk);
    blk_ref(blk);
    EXPECT_EQ(blk_get_refcnt(blk), 3);
    blk_unref(blk);
    blk_unref(blk);
    EXPECT_EQ(blk_get_refcnt(blk), 1);
    EXPECT_EQ(all_backends(), std::vector<BlockBackend *>{blk});
    /* The statistics go with the backend, histograms and intervals included. */
    uint64List boundary = {nullptr, 1000};
    ASSERT_EQ(block_latency_histogram_set(blk_get_stats(blk), BLOCK_ACCT_READ, &boundary), 0);
    block_acct_add_interval(blk_get_stats(blk), 60);
    blk_unref(blk);
    EXPECT_TRUE(all_backends().empty());

    // Null is accepted on both calls: the unref does nothing and the count reads 0, so callers
    // need no check of their own.
    blk_unref(nullptr);
    EXPECT_EQ(blk_get_refcnt(nullptr), 0);
}

TEST(BlockBackend, backends_are_listed_in_creation_order_until_released)
{
    BlockBackend *a = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);
    BlockBackend *b = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);
    BlockBackend *c = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);

    EXPECT_EQ(all_backends(), (std::vector<BlockBackend *>{a, b, c}));
    // The middle entry goes first, so the walk has to cross the gap between its neighbours; then
    // the head goes, then the last one left.
    blk_unref(b);
    EXPECT_EQ(all_backends(), (std::vector<BlockBackend *>{a, c}));
    blk_unref(a);
    blk_unref(c);
    EXPECT_TRUE(all_backends().empty());
}

// Argument of the bottom halves below. It lives on the test's stack, so the bottom halves must
// have run before the test returns; the tests get that from a blk_unref or blk_drain that waits
// for them.
struct Completion {
    BlockBackend *blk;
    int completed;
};

/* A request ending in the main context: the backend's last touch is the decrement. */
void complete_request(void *opaque)
{
    Completion *c = static_cast<Completion *>(opaque);

    c->completed++;
    blk_dec_in_flight(c->blk);
}

TEST(BlockBackend, the_last_release_waits_for_requests_in_flight)
{
    test_main_loop_init();
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    Completion c = {blk, 0};

    blk_inc_in_flight(blk);
    blk_inc_in_flight(blk);
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), complete_request, &c, "complete");
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), complete_request, &c, "complete");
    // Nothing polls the context between scheduling the two bottom halves and this call, so only
    // the waiting inside the unref can run them. A count of 2 afterwards shows that it did not go
    // on after the first of them.
    blk_unref(blk);
    EXPECT_EQ(c.completed, 2);
    EXPECT_TRUE(all_backends().empty());
}

// The description comes from g_new0 and is never freed here: setting it hands it to the backend.
// The name has to go again before the last unref, because deletion asserts that there is none.
TEST(BlockBackend, legacy_drive_description_goes_with_the_backend)
{
    test_main_loop_init();
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    DriveInfo *dinfo = g_new0(DriveInfo, 1);

    EXPECT_EQ(blk_legacy_dinfo(blk), nullptr);
    EXPECT_EQ(blk_set_legacy_dinfo(blk, dinfo), dinfo);
    EXPECT_EQ(blk_legacy_dinfo(blk), dinfo);
    ASSERT_TRUE(monitor_add_blk(blk, "drive0", &error_abort));
    EXPECT_EQ(blk_by_legacy_dinfo(dinfo), blk);
    monitor_remove_blk(blk);
    /* ASan's leak check shows the description was freed with the backend. */
    blk_unref(blk);
}

TEST(BlockBackendDeathTest, creating_and_releasing_belong_to_the_main_loop)
{
    test_main_loop_init();
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);

    // The statement of a death test runs in a child process, so the parent's backend is untouched
    // by both checks and is released normally afterwards. The empty pattern accepts any output:
    // only the death itself is checked.
    EXPECT_DEATH(std::thread([] { blk_new(nullptr, 0, BLK_PERM_MASK_ALL); }).join(), "");
    EXPECT_DEATH(std::thread([blk] { blk_unref(blk); }).join(), "");
    blk_unref(blk);
}

// Each block makes its own backend inside the child process, so the parent has nothing to clean
// up. The patterns match the text of the failed assertion, which ties each death to the one
// leftover the block created: a name, a device, a notifier or a queued request.
TEST(BlockBackendDeathTest, deleting_a_backend_still_in_use_is_a_programming_error)
{
    test_main_loop_init();
    // The callback does nothing, since only its presence on the backend's list matters.
    static Notifier notifier = {[](Notifier *, void *) {}, {}};

    EXPECT_DEATH(
        {
            BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
            monitor_add_blk(blk, "named", &error_abort);
            blk_unref(blk);
        },
        "!blk->name");
    EXPECT_DEATH(
        {
            BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
            blk_attach_dev(blk, test_device_new("dev0"));
            blk_unref(blk);
        },
        "!blk->dev");
    EXPECT_DEATH(
        {
            BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
            blk_add_remove_bs_notifier(blk, &notifier);
            blk_unref(blk);
        },
        "notifier_list_empty");
    // The section is begun before the coroutine is entered, so the request parks on the backend's
    // queue and control comes back here. The unref then meets a queue that still has a waiter.
    EXPECT_DEATH(
        {
            BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
            QuiescedRoot root(blk);
            root.begin();
            Coroutine *co = yova_coroutine_create(
                [](void *opaque) { blk_co_start_request(static_cast<BlockBackend *>(opaque)); },
                blk);
            yova_aio_coroutine_enter(yova_get_aio_context(), co);
            blk_unref(blk);
        },
        "yova_co_queue_empty");
}

#if defined(__SANITIZE_ADDRESS__)
// Built only with AddressSanitizer, since the expected text is its report: the second unref
// touches memory that the first one freed, and without the sanitizer that has no defined outcome
// to check.
TEST(BlockBackendDeathTest, an_unref_after_the_last_is_a_programming_error)
{
    test_main_loop_init();
    EXPECT_DEATH(
        {
            BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
            blk_unref(blk);
            blk_unref(blk);
        },
        "heap-use-after-free");
}
#endif

/* ---- Names ---- */

TEST_F(BlockBackendTest, names_must_be_well_formed)
{
    // The accepted rows start with a letter and go on with letters, digits, '-', '.' or '_'; a
    // single letter is enough. The same '-', '_' and digits are refused in first place, as in
    // "0drive", "_drive" and "-drive", while a space, '/' or '!' is refused wherever the table
    // puts it.
    static const struct {
        const char *name;
        bool ok;
    } cases[] = {
        {"drive0", true},  {"d-r.i_v3", true}, {"D", true},       {"0drive", false},
        {"dri ve", false}, {"dri/ve", false},  {"_drive", false}, {"drive!", false},
        {" drive", false}, {"-drive", false},  {"drive/", false},
    };

    for (const auto &c : cases) {
        BlockBackend *blk = backend();
        Error *err = nullptr;
        EXPECT_EQ(monitor_add_blk(blk, c.name, &err), c.ok) << c.name;
        EXPECT_EQ(take_error(err), c.ok ? TEST_NO_ERROR : BLK_MSG_INVALID_NAME) << c.name;
        EXPECT_STREQ(blk_name(blk), c.ok ? c.name : "") << c.name;
        EXPECT_EQ(blk_by_name(c.name), c.ok ? blk : nullptr) << c.name;
        // Also runs for the refused rows, where there is no name and nothing happens. For the
        // accepted ones it takes the name back, so that the list of named backends is empty after
        // the loop.
        monitor_remove_blk(blk);
    }
    EXPECT_THAT(named_backends(), IsEmpty());
}

// Backends and nodes share one space of names: "drive0" is taken by a backend and "node0" by a
// node, and each refusal has its own message. After both, the second backend has no name at all
// and the list still holds only the first.
TEST_F(BlockBackendTest, a_taken_name_is_refused_and_nothing_changes)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT);
    BlockDriverState *bs = test_node_new(t.get(), "node0");
    BlockBackend *first = named("drive0");
    BlockBackend *blk = backend();
    Error *err = nullptr;

    EXPECT_FALSE(monitor_add_blk(blk, "drive0", &err));
    EXPECT_EQ(take_error(err), string_printf(BLK_MSG_DUPLICATE_NAME, "drive0"));
    EXPECT_FALSE(monitor_add_blk(blk, "node0", &err));
    EXPECT_EQ(take_error(err), string_printf(BLK_MSG_NAME_IS_NODE, "node0"));
    EXPECT_EQ(blk->name, nullptr);
    EXPECT_EQ(named_backends(), std::vector<BlockBackend *>{first});
    // A node of this name exists, but the lookup answers for backends only.
    EXPECT_EQ(blk_by_name("node0"), nullptr);

    /* A released name can be taken again. */
    monitor_remove_blk(first);
    EXPECT_STREQ(blk_name(first), "");
    EXPECT_TRUE(monitor_add_blk(blk, "drive0", &error_abort));
    EXPECT_EQ(blk_by_name("drive0"), blk);
    bdrv_unref(bs);
}

// Created as a, b, c but named c first, then a, with b left unnamed. The two lists therefore have
// to differ: {c, a} by naming and {a, b, c} by creation. A walk that followed creation order would
// give {a, c} and fail.
TEST_F(BlockBackendTest, named_backends_are_walked_in_naming_order)
{
    BlockBackend *a = backend();
    BlockBackend *b = backend();
    BlockBackend *c = backend();

    ASSERT_TRUE(monitor_add_blk(c, "c", &error_abort));
    ASSERT_TRUE(monitor_add_blk(a, "a", &error_abort));
    EXPECT_EQ(named_backends(), (std::vector<BlockBackend *>{c, a}));
    EXPECT_EQ(all_backends(), (std::vector<BlockBackend *>{a, b, c}));
    EXPECT_EQ(blk_by_name("a"), a);
    EXPECT_EQ(blk_by_name("c"), c);
    EXPECT_EQ(blk_by_name("b"), nullptr);
    monitor_remove_blk(c);
    monitor_remove_blk(b); /* unnamed: nothing */
    EXPECT_EQ(named_backends(), std::vector<BlockBackend *>{a});
}

/* ---- The attached device ---- */

TEST_F(BlockBackendTest, one_device_at_a_time_and_detaching_drops_its_reference)
{
    yom_test_init();
    BlockBackend *blk = backend(BLK_PERM_WRITE, BLK_PERM_READ_CONSISTENT);
    DeviceState *dev = test_device_new("dev0");
    DeviceState *other = test_device_new("dev1");
    TestDevice state;

    ASSERT_EQ(blk_attach_dev(blk, dev), 0);
    // One reference is the test's from creation, the other was taken by the attach. The refused
    // attach of the second device leaves that one's count at 1, so a failing caller has nothing to
    // give back.
    EXPECT_EQ(OBJECT(dev)->ref, 2u);
    EXPECT_EQ(blk_attach_dev(blk, other), -EBUSY);
    EXPECT_EQ(OBJECT(other)->ref, 1u);
    EXPECT_EQ(blk_get_attached_dev(blk), dev);
    EXPECT_EQ(blk_by_dev(dev), blk);
    EXPECT_EQ(blk_by_dev(other), nullptr);
    blk_set_dev_ops(blk, &test_dev_ops, &state);

    blk_detach_dev(blk, dev);
    EXPECT_EQ(OBJECT(dev)->ref, 1u);
    EXPECT_EQ(blk_get_attached_dev(blk), nullptr);
    // The callbacks and their argument must go with the device. The state they point to belongs to
    // the device side, here to the test's stack, and a later call through them would reach it
    // after its end.
    EXPECT_EQ(blk->dev_ops, nullptr);
    EXPECT_EQ(blk->dev_opaque, nullptr);
    uint64_t perm, shared;
    // The backend was made with the write permission and shared only consistent reads. Detaching
    // resets both masks to asking for nothing and sharing everything, so a backend without its
    // device no longer stands in the way of other users of a node.
    blk_get_perm(blk, &perm, &shared);
    EXPECT_EQ(perm, 0u);
    EXPECT_EQ(shared, BLK_PERM_MASK_ALL);
    object_unref(dev);
    object_unref(other);
}

TEST_F(BlockBackendTest, the_device_id_falls_back_to_its_path)
{
    yom_test_init();
    BlockBackend *blk = backend();
    DeviceState *with_id = test_device_new("cd0");
    DeviceState *in_tree = test_device_new(nullptr);
    DeviceState *detached = test_device_new(nullptr);
    // Gives this device a path in the object tree, while "detached" has neither an id nor a path.
    // That yields the three sources in order: the id, then the path, then an empty string.
    object_property_add_child(object_get_root(), "blk-test-dev", OBJECT(in_tree));

    const struct {
        DeviceState *dev;
        const char *id;
    } cases[] = {
        {nullptr, ""},
        {with_id, "cd0"},
        {in_tree, "/blk-test-dev"},
        {detached, ""},
    };
    for (const auto &c : cases) {
        if (c.dev) {
            ASSERT_EQ(blk_attach_dev(blk, c.dev), 0);
        }
        // The result is a string the caller has to free, also when it is empty. It is never null
        // in these cases, as the comparison with "" would fail on null.
        g_autofree char *id = blk_get_attached_dev_id(blk);
        EXPECT_STREQ(id, c.id);
        if (c.dev) {
            blk_detach_dev(blk, c.dev);
        }
    }
    // The device has two holders: the tree, which lets go here, and the test, whose reference goes
    // with the unref that follows.
    object_unparent(OBJECT(in_tree));
    object_unref(in_tree);
    object_unref(with_id);
    object_unref(detached);
}


// The event names the backend ("cd") and the device id ("ide-cd0") and says where the tray ended
// up. Whether one is sent depends on the tray's position before and after the callback, not on the
// request: ejecting with a tray that stays put sends nothing.
TEST_F(BlockBackendTest, the_tray_event_comes_only_when_the_tray_moved)
{
    yom_test_init();
    BlockBackend *blk = named("cd");
    DeviceState *dev = test_device_new("ide-cd0");
    TestDevice state;
    TrayEvents events;

    ASSERT_EQ(blk_attach_dev(blk, dev), 0);
    blk_set_dev_ops(blk, &test_dev_ops, &state);

    blk_dev_change_media_cb(blk, false, &error_abort);
    EXPECT_THAT(events.log, IsEmpty());

    state.toggle_tray_on_change = true;
    blk_dev_change_media_cb(blk, false, &error_abort);
    blk_dev_change_media_cb(blk, true, &error_abort);
    EXPECT_THAT(events.log, ElementsAre("DEVICE_TRAY_MOVED cd ide-cd0 open",
                                        "DEVICE_TRAY_MOVED cd ide-cd0 closed"));

    /* A failed load moves nothing and reports the device's error. */
    events.log.clear();
    state.fail_load = true;
    Error *err = nullptr;
    blk_dev_change_media_cb(blk, true, &err);
    EXPECT_EQ(take_error(err), "no medium to load");
    EXPECT_THAT(events.log, IsEmpty());
    // Four calls reached the device but only two events came out: the first eject found a tray
    // that does not move, and the last load failed.
    EXPECT_THAT(state.calls, ElementsAre("change_media(eject)", "change_media(eject)",
                                         "change_media(load)", "change_media(load)"));

    blk_detach_dev(blk, dev);
    object_unref(dev);
}

TEST_F(BlockBackendTest, device_queries_answer_for_the_callbacks_present)
{
    yom_test_init();
    BlockBackend *blk = backend();
    DeviceState *dev = test_device_new("dev0");
    TestDevice state;

    /* Without a device the medium counts as removable. */
    EXPECT_TRUE(blk_dev_has_removable_media(blk));
    EXPECT_FALSE(blk_dev_has_tray(blk));
    EXPECT_FALSE(blk_dev_is_tray_open(blk));
    EXPECT_FALSE(blk_dev_is_medium_locked(blk));
    // With no device attached there is nobody to ask, and the request has to pass without effect.
    blk_dev_eject_request(blk, true);

    ASSERT_EQ(blk_attach_dev(blk, dev), 0);
    // The answer flips on attaching: no device counts as removable, a device without callbacks
    // does not, and with the callbacks set it is removable again. So the order of the attach and
    // blk_set_dev_ops shows in the result.
    EXPECT_FALSE(blk_dev_has_removable_media(blk));
    blk_set_dev_ops(blk, &test_dev_ops, &state);
    EXPECT_TRUE(blk_dev_has_removable_media(blk));
    EXPECT_TRUE(blk_dev_has_tray(blk));
    state.tray_open = true;
    EXPECT_TRUE(blk_dev_is_tray_open(blk));
    EXPECT_FALSE(blk_dev_is_medium_locked(blk));
    blk_detach_dev(blk, dev);
    object_unref(dev);
}

/* ---- I/O status ---- */

TEST_F(BlockBackendTest, the_io_status_is_enabled_by_a_stopping_policy)
{
    // Enabled means that writes stop on some error (ENOSPC or STOP) or that reads stop (STOP). The
    // last row shows that the two sides differ: ENOSPC as the read policy does not count.
    static const struct {
        BlockdevOnError read, write;
        bool enabled;
    } cases[] = {
        {BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_ENOSPC, true},
        {BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_STOP, true},
        {BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_REPORT, true},
        {BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT, false},
        {BLOCKDEV_ON_ERROR_ENOSPC, BLOCKDEV_ON_ERROR_IGNORE, false},
    };
    BlockBackend *blk = backend();

    EXPECT_FALSE(blk_iostatus_is_enabled(blk));
    blk_iostatus_enable(blk);
    // The policies are written straight into the backend and the status is not enabled again, so
    // the answer has to be worked out from the current policies at each query, not stored when
    // enabling.
    for (const auto &c : cases) {
        blk->on_read_error = c.read;
        blk->on_write_error = c.write;
        EXPECT_EQ(blk_iostatus_is_enabled(blk), c.enabled) << c.read << " " << c.write;
    }
}

// The two errors come in both orders, with a reset in between: ENOSPC then EIO stays at NOSPACE,
// EIO then ENOSPC stays at FAILED. So neither status outranks the other; whichever came first
// wins.
TEST_F(BlockBackendTest, the_io_status_keeps_the_first_error_until_reset)
{
    yom_test_init();
    BlockBackend *blk = backend();
    DeviceState *dev = test_device_new("dev0");

    // No policy is set here. The default write policy (ENOSPC) is what makes the status count as
    // enabled, and blk_iostatus_set_err asserts that it is.
    blk_iostatus_enable(blk);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_OK);
    blk_iostatus_set_err(blk, ENOSPC);
    blk_iostatus_set_err(blk, EIO);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_NOSPACE);
    blk_iostatus_reset(blk);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_OK);
    blk_iostatus_set_err(blk, EIO);
    blk_iostatus_set_err(blk, ENOSPC);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_FAILED);

    /* Attaching a device starts it from ok again. */
    ASSERT_EQ(blk_attach_dev(blk, dev), 0);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_OK);
    blk_detach_dev(blk, dev);
    object_unref(dev);
}

// The backend has the default policies, which would allow a status, but blk_iostatus_enable was
// never called. Callers have to ask blk_iostatus_is_enabled before they record an error.
TEST(BlockBackendDeathTest, an_error_without_io_status_is_a_programming_error)
{
    test_main_loop_init();
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);

    EXPECT_DEATH(blk_iostatus_set_err(blk, EIO), "blk_iostatus_is_enabled");
    blk_unref(blk);
}

/* ---- Holding requests back while quiesced ---- */

/* Requests that a test starts in coroutines of the main context, in order. */
struct StartedRequests {
    // The coroutines keep a pointer to this object and write into its vectors, possibly long after
    // start() returned. It must stay in place and alive until every request it started has passed
    // the queue.
    explicit StartedRequests(BlockBackend *b) : blk(b) {}

    /* Starts request i; it records when it passed the queue and what in_flight was then. */
    void start(int i)
    {
        // Allocated and kept in the vector because a queued coroutine still reads it when it
        // resumes, after start() has returned. Growing the vector moves only the owning pointers,
        // not the requests themselves.
        Request *r = new Request{this, i};
        requests.emplace_back(r);
        Coroutine *co = yova_coroutine_create(
            [](void *opaque) {
                Request *r = static_cast<Request *>(opaque);
                // In a quiesced backend the coroutine is suspended in this call and start()
                // returns with nothing recorded; the two lines below run when the section ends.
                // Otherwise the coroutine runs through to its end within start(). It does not end
                // its request, so the request stays counted until end_all().
                blk_co_start_request(r->owner->blk);
                r->owner->passed.push_back(r->index);
                r->owner->in_flight_seen.push_back(r->owner->blk->in_flight);
            },
            r);
        yova_aio_coroutine_enter(yova_get_aio_context(), co);
    }

    // Ends one request for each that passed, not for each that was started: one still queued was
    // never counted, and ending it would lower the counts too far. The list is not cleared, so
    // call this once per object.
    void end_all()
    {
        for (size_t i = 0; i < passed.size(); i++) {
            blk_end_request(blk);
        }
    }

    struct Request {
        StartedRequests *owner;
        int index;
    };
    BlockBackend *blk;
    std::vector<std::unique_ptr<Request>> requests;
    std::vector<int> passed;
    // Runs parallel to passed: entry k is the count seen by the k-th request that got through,
    // that request included. As none ends before end_all(), three requests on an idle backend give
    // 1, 2, 3.
    std::vector<unsigned int> in_flight_seen;
};

TEST_F(BlockBackendTest, requests_wait_uncounted_while_quiesced_and_resume_in_order)
{
    BlockBackend *blk = backend();
    QuiescedRoot root(blk);
    StartedRequests reqs(blk);

    root.begin();
    EXPECT_TRUE(blk_in_drain(blk));
    for (int i = 0; i < 3; i++) {
        reqs.start(i);
    }
    EXPECT_THAT(reqs.passed, IsEmpty());
    // A waiting request must not count. If it did, the section would wait for the request while
    // the request waits for the end of the section, and neither could go on.
    EXPECT_EQ(blk->in_flight, 0u);
    EXPECT_FALSE(root.poll()) << "queued requests must not keep the section busy";

    // The queue is emptied within this call: the test does not poll the context before it looks at
    // what passed.
    root.end();
    EXPECT_THAT(reqs.passed, ElementsAre(0, 1, 2));
    /* Each resumed request was counted before it ran on. */
    EXPECT_THAT(reqs.in_flight_seen, ElementsAre(1u, 2u, 3u));
    EXPECT_EQ(blk->start_request_count, 3);
    reqs.end_all();
    EXPECT_EQ(blk->in_flight, 0u);
    EXPECT_EQ(blk->start_request_count, 0);
}

TEST_F(BlockBackendTest, nested_sections_tell_the_device_once_and_resume_at_the_outer_end)
{
    BlockBackend *blk = backend();
    QuiescedRoot root(blk);
    StartedRequests reqs(blk);
    TestDevice state;

    blk_set_dev_ops(blk, &test_dev_ops, &state);
    root.begin();
    root.begin();
    reqs.start(0);
    // Two begins and one end leave one section in force, so the request stays queued. Only the
    // second end lets it go, and only then does the device hear "drained_end".
    root.end();
    EXPECT_THAT(reqs.passed, IsEmpty());
    EXPECT_TRUE(blk_in_drain(blk));
    root.end();
    EXPECT_THAT(reqs.passed, ElementsAre(0));
    EXPECT_THAT(state.calls, ElementsAre("drained_begin", "drained_end"));
    // The sections also switch the throttling limits off by a count. It has to be back at 0 after
    // the outer end, or the limits would stay off for good.
    EXPECT_EQ(blk->y_public.throttle_group_member.io_limits_disabled, 0u);
    reqs.end_all();
}

TEST_F(BlockBackendTest, disabled_queuing_lets_requests_through_a_section)
{
    BlockBackend *blk = backend();
    QuiescedRoot root(blk);
    StartedRequests reqs(blk);

    blk_set_disable_request_queuing(blk, true);
    root.begin();
    reqs.start(0);
    EXPECT_THAT(reqs.passed, ElementsAre(0));
    // The request got past the queue and is counted, so the section is busy with it until it ends.
    // With queuing disabled a section still waits for requests; it just does not hold new ones
    // back.
    EXPECT_TRUE(root.poll());
    reqs.end_all();
    EXPECT_FALSE(root.poll());
    root.end();
}

TEST_F(BlockBackendTest, device_ops_set_while_quiesced_begin_at_once)
{
    BlockBackend *blk = backend();
    QuiescedRoot root(blk);
    TestDevice state;

    root.begin();
    // Had the device not been told here, it would get a "drained_end" at the close of the section
    // without the "drained_begin" that belongs to it.
    blk_set_dev_ops(blk, &test_dev_ops, &state);
    EXPECT_THAT(state.calls, ElementsAre("drained_begin"));
    root.end();
    EXPECT_THAT(state.calls, ElementsAre("drained_begin", "drained_end"));

    /* Outside a section nothing is called. */
    blk_set_dev_ops(blk, nullptr, nullptr);
    blk_set_dev_ops(blk, &test_dev_ops, &state);
    // Still the two calls from before: replacing the callbacks with no section in force adds
    // neither a begin nor an end.
    EXPECT_EQ(state.calls.size(), 2u);
}

// Either reason alone keeps the section busy: first the device's own answer with nothing in
// flight, then a request in flight with the device idle. Each is taken away again before the next
// is tried, so one cannot hide the other.
TEST_F(BlockBackendTest, the_section_is_busy_while_the_device_or_in_flight_is)
{
    BlockBackend *blk = backend();
    QuiescedRoot root(blk);
    TestDevice state;

    blk_set_dev_ops(blk, &test_dev_ops, &state);
    root.begin();
    EXPECT_FALSE(root.poll());
    state.busy = true;
    EXPECT_TRUE(root.poll());
    state.busy = false;
    blk_inc_in_flight(blk);
    EXPECT_TRUE(root.poll());
    blk_dec_in_flight(blk);
    EXPECT_FALSE(root.poll());
    root.end();
}

TEST_F(BlockBackendTest, lowering_the_count_wakes_the_main_context_only_while_somebody_waits)
{
    BlockBackend *blk = backend();
    AioContext *ctx = yova_get_aio_context();

    // Runs whatever is still pending in the context. Otherwise the first check below could see
    // progress that has nothing to do with the decrement.
    while (aio_poll(ctx, false)) {
    }
    blk_inc_in_flight(blk);
    blk_dec_in_flight(blk);
    EXPECT_FALSE(aio_poll(ctx, false));

    // Stands in for a waiter by raising the global count by hand. The decrement looks at the count
    // when it happens, so the waiter may be withdrawn before the poll: the wake-up is already
    // scheduled by then, and the poll reports it as progress.
    aio_wait_num_waiters().fetch_add(1);
    blk_inc_in_flight(blk);
    blk_dec_in_flight(blk);
    aio_wait_num_waiters().fetch_sub(1);
    EXPECT_TRUE(aio_poll(ctx, false));
}

TEST_F(BlockBackendTest, a_started_request_passes_a_later_section_with_its_flag)
{
    BlockBackend *blk = backend();
    QuiescedRoot root(blk);
    bool passed = false;

    // The coroutine ends but its request does not: it stays counted as started and in flight until
    // blk_end_request at the bottom.
    test_co_run([&] { blk_co_start_request(blk); });
    root.begin();
    test_co_run([&] {
        // The flag says that this call belongs to a request that has already passed the queue.
        // Queuing it now would hang: the section waits for the request in flight, and that request
        // would wait for the section to end.
        blk_wait_while_drained(blk, BDRV_REQ_ALREADY_STARTED);
        passed = true;
    });
    EXPECT_TRUE(passed);
    EXPECT_EQ(blk->in_flight, 1u);
    root.end();
    blk_end_request(blk);
}

TEST(BlockBackendDeathTest, the_started_flag_without_a_started_request_is_a_programming_error)
{
    test_main_loop_init();
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);

    // Raises only the in-flight count, not the count of started requests, so the flag claims
    // something that is not so and the assertion fires.
    blk_inc_in_flight(blk);
    EXPECT_DEATH(test_co_run([&] { blk_wait_while_drained(blk, BDRV_REQ_ALREADY_STARTED); }),
                 "start_request_count");
    blk_dec_in_flight(blk);
    // Without the flag the caller must already be counted in flight, as the wait has a count to
    // give up while it is queued. The count went back to 0 just above, so this call breaks that
    // rule.
    EXPECT_DEATH(test_co_run([&] { blk_wait_while_drained(blk, (BdrvRequestFlags)0); }),
                 "blk_in_flight");
    blk_unref(blk);
}

// The counterpart to blk_co_start_request, where complete_request above undoes a plain
// blk_inc_in_flight. The two must not be swapped, since only this one also lowers the count of
// started requests.
void end_started_request(void *opaque)
{
    Completion *c = static_cast<Completion *>(opaque);

    c->completed++;
    blk_end_request(c->blk);
}

TEST_F(BlockBackendTest, drain_returns_after_the_last_started_request_ended)
{
    BlockBackend *blk = backend();
    Completion c = {blk, 0};

    test_co_run([&] {
        blk_co_start_request(blk);
        blk_co_start_request(blk);
    });
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), end_started_request, &c, "end");
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), end_started_request, &c, "end");
    // Both requests were started by one coroutine that has already finished; what ends them are
    // the bottom halves, and only the polling inside this call runs those. Returning after the
    // first would leave completed at 1.
    blk_drain(blk);
    EXPECT_EQ(c.completed, 2);
    EXPECT_EQ(blk->in_flight, 0u);
}

/* ---- The root node ---- */

/*
 * A node "n" of a format "fmt" whose permission slots log (bdrv_child_perm
 * answering the default masks); backends and further nodes the test makes
 * go at its end, backends first.
 */
class BlockBackendRoot : public BlockBackendTest {
protected:
    // The drain and permission slots are filled so that their calls land in the driver's log,
    // which some tests compare line by line. ctx2_ is a second context that no thread runs: it
    // serves as a place to move nodes to, and nothing polls it.
    void SetUp() override
    {
        BlockBackendTest::SetUp();
        yom_test_init();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        for (const char *slot : {"bdrv_check_perm", "bdrv_set_perm", "bdrv_abort_perm_update",
                                 "bdrv_child_perm", "bdrv_drain_begin", "bdrv_drain_end"}) {
            EXPECT_TRUE(test_block_driver_fill(fmt_.get(), slot)) << slot;
        }
        n_ = node("n");
        ctx2_ = aio_context_new(&error_abort);
    }

    // Goes from the users down to what they use: node-to-node edges, backends, nodes (newest
    // first), then devices, the second context and the driver that the nodes were made from. A
    // device has to be detached by its test before this, as releasing a backend that still has one
    // fails an assertion.
    void TearDown() override
    {
        for (BdrvChild *edge : edges_) {
            test_child_unlink(edge);
        }
        release_backends();
        /* Detached nodes lose the edges' references from bottom halves. */
        aio_poll(yova_get_aio_context(), false);
        for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
            bdrv_unref(*it);
        }
        for (DeviceState *dev : devices_) {
            object_unref(dev);
        }
        aio_context_unref(ctx2_);
        fmt_.reset();
        BlockGraphTest::TearDown();
    }

    // The fixture holds the creating reference until TearDown, so tests do not unref these nodes.
    // When a test compares a node's refcnt, 1 of it is this reference.
    BlockDriverState *node(const char *name, int flags = BDRV_O_RDWR)
    {
        nodes_.push_back(test_node_new(fmt_.get(), name, flags));
        return nodes_.back();
    }

    /* A backend with bs as its root. */
    BlockBackend *backend_on(BlockDriverState *bs, uint64_t perm = BLK_PERM_READ_CONSISTENT,
                             uint64_t shared = BLK_PERM_MASK_ALL)
    {
        BlockBackend *blk = backend(perm, shared);
        EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        return blk;
    }

    /* A node parent "top" of bs through a "file" edge with the given masks. */
    BdrvChild *node_parent(BlockDriverState *bs, uint64_t perm, uint64_t shared)
    {
        BlockDriverState *top = node("top");
        // The edge is remembered because TearDown has to unlink it before it releases the two
        // nodes. An edge that a test links in another way must be unlinked by that test.
        edges_.push_back(test_child_link(top, bs, "file", BDRV_CHILD_IMAGE, perm, shared));
        return edges_.back();
    }

    // The fixture keeps the creating reference; the one an attach takes has to be given back by
    // the test with blk_detach_dev.
    DeviceState *device(const char *id)
    {
        devices_.push_back(test_device_new(id));
        return devices_.back();
    }

    static std::vector<std::string> driver_calls_named(const TestBlockDriver *t,
                                                       const std::string &prefix)
    {
        std::vector<std::string> out;
        for (const std::string &call : test_block_driver_calls(t)) {
            // Starts-with test: the search is allowed to match at position 0 only. The prefix
            // "bdrv_drain" therefore picks up both the begin and the end calls, in the order they
            // were logged.
            if (call.rfind(prefix, 0) == 0) {
                out.push_back(call);
            }
        }
        return out;
    }

    // Counts edges, not distinct parents, and includes backend roots as well as edges from other
    // nodes.
    static size_t parents_of(BlockDriverState *bs)
    {
        size_t n = 0;
        BdrvChild *c;
        YLIST_FOREACH (c, &bs->parents, next_parent) {
            n++;
        }
        return n;
    }

    TestBlockDriverPtr fmt_;
    BlockDriverState *n_ = nullptr;
    AioContext *ctx2_ = nullptr;

private:
    std::vector<BlockDriverState *> nodes_;
    std::vector<BdrvChild *> edges_;
    std::vector<DeviceState *> devices_;
};

TEST_F(BlockBackendRoot, insert_attaches_the_node_as_root_with_the_backends_masks)
{
    // Static because the callback is a lambda without captures, used as a plain function, and can
    // reach only variables of static lifetime. That is also why the count is set to 0 again before
    // use.
    static int inserted;
    static Notifier on_insert = {[](Notifier *, void *data) {
                                     // Counts a notification only if the root is already in place
                                     // at that moment, so the later check for 1 covers both the
                                     // number of calls and their timing.
                                     inserted +=
                                         blk_bs(static_cast<BlockBackend *>(data)) != nullptr;
                                 },
                                 {}};
    BlockBackend *blk = backend(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED);

    inserted = 0;
    notifier_list_add(&blk->insert_bs_notifiers, &on_insert);
    ASSERT_EQ(blk_insert_bs(blk, n_, &error_abort), 0);
    notifier_remove(&on_insert);

    BdrvChild *root = blk_root(blk);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(blk_bs(blk), n_);
    EXPECT_STREQ(root->name, "root");
    EXPECT_EQ(root->klass, &child_root);
    EXPECT_EQ(root->role, 0x14u);
    EXPECT_EQ(root->opaque, blk);
    // Consistent read is 0x1 and write is 0x2, which makes 0x3. The shared mask on the next line
    // adds 0x4 for unchanged writes to 0x1, which makes 0x5. The edge thus carries the backend's
    // own masks unaltered.
    EXPECT_EQ(root->perm, 0x3u);
    EXPECT_EQ(root->shared_perm, 0x5u);
    EXPECT_FALSE(blk->disable_perm);
    EXPECT_EQ(inserted, 1);
    EXPECT_TRUE(bdrv_has_blk(n_));
    EXPECT_TRUE(bdrv_is_root_node(n_));
    // One reference is the fixture's, the other belongs to the root edge.
    EXPECT_EQ(n_->refcnt, 2);
}

TEST_F(BlockBackendRoot, the_last_unref_removes_the_root_after_draining_the_backend)
{
    /* Logs what it sees and leaves, as the backend's deletion wants no notifier left. */
    static std::vector<std::string> log;
    static int ended;
    static Notifier on_remove = {
        [](Notifier *n, void *data) {
            BlockBackend *blk = static_cast<BlockBackend *>(data);
            log.push_back(std::string("root ") + (blk_bs(blk) ? "attached" : "gone") +
                          ", in flight " + std::to_string(blk->in_flight) + ", ended " +
                          std::to_string(ended));
            notifier_remove(n);
        },
        {}};
    // Made directly and not through backend(), because this test drops the last reference itself
    // and the fixture must not do it a second time.
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    ASSERT_EQ(blk_insert_bs(blk, n_, &error_abort), 0);
    Completion c = {blk, 0};

    log.clear();
    ended = 0;
    blk_add_remove_bs_notifier(blk, &on_remove);
    test_co_run([&] { blk_co_start_request(blk); });
    aio_bh_schedule_oneshot_full(
        yova_get_aio_context(),
        [](void *opaque) {
            end_started_request(opaque);
            ended++;
        },
        &c, "end");
    // From here on the driver's log holds only what the release causes, so that the drain calls
    // can be compared exactly.
    test_block_calls_clear();
    blk_unref(blk);

    /* The request ended before the notifier ran, with the root still attached. */
    EXPECT_THAT(log, ElementsAre("root attached, in flight 0, ended 1"));
    EXPECT_EQ(parents_of(n_), 0u);
    /*
     * Drained by the release's drain, by the removal's drain, and around
     * the edge's release under the write lock.
     */
    EXPECT_THAT(driver_calls_named(fmt_.get(), "bdrv_drain"),
                ElementsAre("bdrv_drain_begin(n)", "bdrv_drain_end(n)", "bdrv_drain_begin(n)",
                            "bdrv_drain_end(n)", "bdrv_drain_begin(n)", "bdrv_drain_end(n)"));
    // The edge has left the node's parent list at once, but its reference on the node is dropped
    // later, from a bottom half. Before this poll the count could still read 2.
    aio_poll(yova_get_aio_context(), false);
    EXPECT_EQ(n_->refcnt, 1);
}

TEST_F(BlockBackendRoot, the_root_edge_traces_its_attach_and_detach)
{
    module_call_init(MODULE_INIT_TRACE_GROUP);
    const char *names[] = {"blk_root_attach", "blk_root_detach"};
    for (const char *name : names) {
        ASSERT_NE(trace_event_name(name), nullptr) << name;
        trace_event_set_state_dynamic(trace_event_name(name), true);
    }
    yova_set_log(0);
    // The backend is made before the capture starts, and the capture is taken before the events
    // are switched off, so the text holds only what the insert and the removal print.
    BlockBackend *blk = backend();

    CapturedOutput err(STDERR_FILENO);
    ASSERT_EQ(blk_insert_bs(blk, n_, &error_abort), 0);
    blk_remove_bs(blk);
    std::string text = err.take();
    // Switches the events off before the result is checked, so that a mismatch does not leave them
    // on for the tests that follow.
    for (const char *name : names) {
        trace_event_set_state_dynamic(trace_event_name(name), false);
    }
    EXPECT_EQ(text, "blk_root_attach \nblk_root_detach \n");
}

// The same holding back as with QuiescedRoot, but through a real edge: draining the node reaches
// the backend by way of its root. The requests again stay uncounted while queued and pass in order
// when the node's section ends.
TEST_F(BlockBackendRoot, a_drained_root_node_holds_the_backends_requests_back)
{
    BlockBackend *blk = backend_on(n_);
    StartedRequests reqs(blk);

    bdrv_drained_begin(n_);
    EXPECT_TRUE(blk_in_drain(blk));
    reqs.start(0);
    reqs.start(1);
    EXPECT_THAT(reqs.passed, IsEmpty());
    EXPECT_EQ(blk->in_flight, 0u);
    bdrv_drained_end(n_);
    EXPECT_FALSE(blk_in_drain(blk));
    EXPECT_THAT(reqs.passed, ElementsAre(0, 1));
    EXPECT_THAT(reqs.in_flight_seen, ElementsAre(1u, 2u));
    reqs.end_all();
}

TEST_F(BlockBackendRoot, removing_the_root_keeps_its_state_for_the_next_one)
{
    BlockBackend *blk = backend_on(n_);

    n_->detect_zeroes = BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP;
    EXPECT_TRUE(blk_supports_write_perm(blk));
    // Removal copies the node's open flags and zero detection into the backend. The three answers
    // after it come from that copy, as there is no node left to ask.
    blk_remove_bs(blk);
    EXPECT_EQ(blk_bs(blk), nullptr);
    EXPECT_EQ(blk_get_open_flags_from_root_state(blk), BDRV_O_RDWR);
    EXPECT_TRUE(blk_get_detect_zeroes_from_root_state(blk));
    EXPECT_TRUE(blk_supports_write_perm(blk));
    EXPECT_FALSE(bdrv_has_blk(n_));

    BlockDriverState *ro = node("ro", 0);
    ASSERT_EQ(blk_insert_bs(blk, ro, &error_abort), 0);
    // With a root attached the node decides, not the stored state, which still says read-write
    // from the first root.
    EXPECT_FALSE(blk_supports_write_perm(blk));
    blk_remove_all_bs();
    EXPECT_EQ(blk_bs(blk), nullptr);
    // The second removal replaced the copy: the flags of "ro" are 0, and its zero detection was
    // never switched on.
    EXPECT_EQ(blk_get_open_flags_from_root_state(blk), 0);
    EXPECT_FALSE(blk_get_detect_zeroes_from_root_state(blk));
}

TEST_F(BlockBackendRoot, an_inactive_node_is_attached_without_permissions_when_allowed)
{
    BlockDriverState *inactive = node("inactive", BDRV_O_RDWR | BDRV_O_INACTIVE);
    // Each row gives exactly one reason for which a backend may sit on an inactive node. The first
    // only reads; the other three want to write and are let in by a name, a device or the force
    // setting.
    static const struct {
        const char *why;
        uint64_t perm;
        bool named, with_device, force;
    } cases[] = {
        {"it only reads", BLK_PERM_READ_CONSISTENT, false, false, false},
        {"it has a name", BLK_PERM_WRITE, true, false, false},
        {"it has a device", BLK_PERM_WRITE, false, true, false},
        {"it is forced", BLK_PERM_WRITE, false, false, true},
    };

    for (const auto &c : cases) {
        BlockBackend *blk = backend(c.perm, BLK_PERM_READ_CONSISTENT);
        if (c.named) {
            ASSERT_TRUE(monitor_add_blk(blk, "drive0", &error_abort));
        }
        if (c.with_device) {
            ASSERT_EQ(blk_attach_dev(blk, device("dev0")), 0);
        }
        if (c.force) {
            blk_set_force_allow_inactivate(blk);
        }
        ASSERT_EQ(blk_insert_bs(blk, inactive, &error_abort), 0) << c.why;
        // The backend keeps its own masks, while the edge asks for nothing and shares everything.
        // disable_perm marks that difference, so that activating the backend later can apply the
        // stored masks to the edge.
        EXPECT_TRUE(blk->disable_perm) << c.why;
        EXPECT_EQ(blk_root(blk)->perm, 0u) << c.why;
        EXPECT_EQ(blk_root(blk)->shared_perm, BLK_PERM_MASK_ALL) << c.why;
        EXPECT_EQ(blk->perm, c.perm) << c.why;
        // The rows share one node, so each takes its root, name and device off again. The device
        // also has to go because the fixture's release does not detach it.
        blk_remove_bs(blk);
        monitor_remove_blk(blk);
        if (c.with_device) {
            blk_detach_dev(blk, blk->dev);
        }
    }
}

/*
 * The attach is tried with the backend's full masks, which the node layer
 * refuses on an inactive node: no root, masks kept.
 */
TEST_F(BlockBackendRoot, an_inactive_node_refuses_a_writer_that_may_not_be_inactivated)
{
    BlockDriverState *inactive = node("inactive", BDRV_O_RDWR | BDRV_O_INACTIVE);
    // None of the four reasons from the table above applies: it wants to write and has no name, no
    // device and no force setting.
    BlockBackend *blk = backend(BLK_PERM_WRITE, BLK_PERM_READ_CONSISTENT);
    Error *err = nullptr;

    EXPECT_EQ(blk_insert_bs(blk, inactive, &err), -EPERM);
    EXPECT_EQ(take_error(err), "Permission 'write' unavailable on inactive node");
    EXPECT_EQ(blk_bs(blk), nullptr);
    EXPECT_FALSE(blk->disable_perm);
    EXPECT_EQ(blk->perm, BLK_PERM_WRITE);
    EXPECT_EQ(blk->shared_perm, BLK_PERM_READ_CONSISTENT);

    /* blk_new_with_bs leaves no backend behind, and the node gets its reference back. */
    std::vector<BlockBackend *> before = all_backends();
    EXPECT_EQ(blk_new_with_bs(inactive, BLK_PERM_WRITE, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Permission 'write' unavailable on inactive node");
    EXPECT_EQ(all_backends(), before);
    // The node's reference from the failed attaches is dropped in a bottom half, so the count is
    // back at 1 only after a poll.
    aio_poll(yova_get_aio_context(), false);
    EXPECT_EQ(inactive->refcnt, 1);
    EXPECT_EQ(parents_of(inactive), 0u);
}

/*
 * A backend that may be inactivated sets disable_perm for an inactive node;
 * when the attach then fails, it must not keep it, or the permissions of
 * every later root would only be recorded.
 */
TEST_F(BlockBackendRoot, a_failed_attach_leaves_the_backend_active)
{
    BlockDriverState *inactive = node("inactive", BDRV_O_RDWR | BDRV_O_INACTIVE);
    /* A parent whose class cannot move keeps the node in the main context... */
    TestChildClassPtr pinned = test_child_class_make("pinned");
    // Insertion has to bring the node and the backend into one context. Here the node cannot leave
    // the main one and the backend cannot leave ctx2, so the attach fails after the backend, a
    // mere reader, has already been prepared for an inactive node.
    BdrvChild *pin = test_child_class_link(pinned.get(), inactive, "pin");
    /* ...and an unnamed backend without device refuses to leave ctx2. */
    BlockBackend *blk = blk_new(ctx2_, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL);
    Error *err = nullptr;

    EXPECT_EQ(blk_insert_bs(blk, inactive, &err), -EPERM);
    EXPECT_NE(err, nullptr);
    error_free(err);
    EXPECT_EQ(blk_bs(blk), nullptr);
    EXPECT_FALSE(blk->disable_perm);

    // With no root there is nothing to object, so the backend can be moved to the main context to
    // join n.
    ASSERT_EQ(blk_set_aio_context(blk, yova_get_aio_context(), &error_abort), 0);
    ASSERT_EQ(blk_insert_bs(blk, n_, &error_abort), 0);
    EXPECT_EQ(blk_set_perm(blk, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE, BLK_PERM_MASK_ALL,
                           &error_abort),
              0);
    // The edge is what tells the two outcomes apart: with disable_perm left over, blk_set_perm
    // would also return 0, but it would only store the masks and the edge would never get the
    // write permission.
    EXPECT_EQ(blk_root(blk)->perm, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    blk_unref(blk);
    // Unlinked here and not in TearDown, which does not know this edge. The class it uses is local
    // to the test, so the edge must not outlive the test body.
    test_child_unlink(pin);
}

TEST_F(BlockBackendRoot, new_with_bs_creates_the_backend_in_the_nodes_context)
{
    ASSERT_EQ(bdrv_try_change_aio_context(n_, ctx2_, nullptr, &error_abort), 0);
    BlockBackend *blk =
        blk_new_with_bs(n_, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_get_aio_context(blk), ctx2_);
    EXPECT_EQ(blk_bs(blk), n_);
    // Moved back before the release, since nothing runs ctx2_ in these tests.
    ASSERT_EQ(blk_set_aio_context(blk, yova_get_aio_context(), &error_abort), 0);
    blk_unref(blk);
}

/* ---- How the backend appears in the node layer's messages ---- */

TEST_F(BlockBackendRoot, a_conflict_describes_the_backend_by_name_then_device_id)
{
    static const struct {
        const char *name, *dev_id, *desc;
    } cases[] = {
        {"drive0", "dev0", "block device 'drive0'"},
        {nullptr, "dev0", "block device 'dev0'"},
        {nullptr, nullptr, "an unnamed block device"},
    };
    // The node parent shares consistent reads only, so a backend that wants to write conflicts
    // with it in each row and the message has to describe the backend.
    node_parent(n_, BLK_PERM_READ_CONSISTENT, BLK_PERM_READ_CONSISTENT);

    for (const auto &c : cases) {
        BlockBackend *blk = backend(BLK_PERM_WRITE, BLK_PERM_MASK_ALL);
        if (c.name) {
            ASSERT_TRUE(monitor_add_blk(blk, c.name, &error_abort));
        }
        if (c.dev_id) {
            ASSERT_EQ(blk_attach_dev(blk, device(c.dev_id)), 0);
        }
        Error *err = nullptr;
        EXPECT_EQ(blk_insert_bs(blk, n_, &err), -EPERM);
        EXPECT_EQ(take_error(err), string_printf(PERM_MSG_CONFLICT, "n", "write", c.desc, "n",
                                                 "root", "node 'top'", "n", "file"));
        EXPECT_EQ(blk_bs(blk), nullptr);
        // Clears the way for the next row: each one makes a new backend on the same node, and the
        // fixture must not find a device still attached.
        monitor_remove_blk(blk);
        if (c.dev_id) {
            blk_detach_dev(blk, blk->dev);
        }
    }
}

/* ---- Permissions ---- */

TEST_F(BlockBackendRoot, a_refused_permission_change_stores_nothing)
{
    BlockBackend *blk = backend_on(n_, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL);
    node_parent(n_, BLK_PERM_READ_CONSISTENT, BLK_PERM_READ_CONSISTENT);
    Error *err = nullptr;

    // Reading together with "top" is fine, adding write is not. The change is tried on the edge
    // before the backend stores anything, so afterwards both still agree on the old masks, and
    // blk_is_writable, which goes by the stored ones, stays false.
    EXPECT_LT(
        blk_set_perm(blk, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &err),
        0);
    EXPECT_EQ(take_error(err),
              string_printf(PERM_MSG_CONFLICT, "n", "write", "an unnamed block device", "n",
                            "root", "node 'top'", "n", "file"));
    uint64_t perm, shared;
    blk_get_perm(blk, &perm, &shared);
    EXPECT_EQ(perm, BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(shared, BLK_PERM_MASK_ALL);
    EXPECT_EQ(blk_root(blk)->perm, BLK_PERM_READ_CONSISTENT);
    EXPECT_FALSE(blk_is_writable(blk));
}

TEST_F(BlockBackendRoot, without_root_or_while_inactive_masks_are_only_stored)
{
    BlockBackend *alone = backend();
    BlockBackend *inactive = backend(BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL);
    ASSERT_EQ(blk_insert_bs(inactive, node("i", BDRV_O_RDWR | BDRV_O_INACTIVE), &error_abort),
              0);
    ASSERT_TRUE(inactive->disable_perm);
    // The insert above may have logged permission checks of its own. With the log cleared, finding
    // none at the end shows that neither change of the masks reached the node layer.
    test_block_calls_clear();

    for (BlockBackend *blk : {alone, inactive}) {
        EXPECT_EQ(blk_set_perm(blk, BLK_PERM_WRITE, BLK_PERM_READ_CONSISTENT, &error_abort), 0);
        EXPECT_EQ(blk->perm, BLK_PERM_WRITE);
        EXPECT_EQ(blk->shared_perm, BLK_PERM_READ_CONSISTENT);
        EXPECT_TRUE(blk_is_writable(blk));
    }
    // The backend now records write, but its edge still asks for nothing: the two differ on
    // purpose while disable_perm is set.
    EXPECT_EQ(blk_root(inactive)->perm, 0u);
    EXPECT_THAT(driver_calls_named(fmt_.get(), "bdrv_check_perm"), IsEmpty());
}

TEST_F(BlockBackendRoot, giving_permissions_up_succeeds_even_when_the_refresh_fails)
{
    BlockBackend *blk =
        backend_on(n_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE, BLK_PERM_READ_CONSISTENT);

    ASSERT_TRUE(test_block_driver_fail(fmt_.get(), "bdrv_check_perm", EIO));
    // The new masks ask for less (write is dropped) and share more, so nobody can be in conflict
    // with them and the call reports success. The error_abort shows that no error is passed on
    // even though the driver's check fails.
    EXPECT_EQ(blk_set_perm(blk, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort), 0);
    EXPECT_EQ(blk->perm, BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(blk->shared_perm, BLK_PERM_MASK_ALL);
    /* The edge keeps what it had: the refresh that would lower it failed. */
    EXPECT_EQ(blk_root(blk)->perm, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    EXPECT_EQ(blk_root(blk)->shared_perm, BLK_PERM_READ_CONSISTENT);
    // Takes the failure away again, so that the release of the backend and the node does not run
    // into it.
    ASSERT_TRUE(test_block_driver_fail(fmt_.get(), "bdrv_check_perm", 0));
}

TEST_F(BlockBackendRoot, inactivation_needs_a_backend_that_may_be_inactivated)
{
    BlockBackend *writer = backend_on(n_, BLK_PERM_WRITE, BLK_PERM_MASK_ALL);

    // Calls the class callback directly, as the node layer would when it inactivates the node.
    // This backend writes and has neither a name nor a device, so it refuses and changes nothing.
    EXPECT_EQ(child_root.inactivate(blk_root(writer)), -EPERM);
    EXPECT_FALSE(writer->disable_perm);
    EXPECT_EQ(blk_root(writer)->perm, BLK_PERM_WRITE);

    ASSERT_TRUE(monitor_add_blk(writer, "drive0", &error_abort));
    EXPECT_EQ(child_root.inactivate(blk_root(writer)), 0);
    EXPECT_TRUE(writer->disable_perm);
    EXPECT_EQ(blk_root(writer)->perm, 0u);
    EXPECT_EQ(blk_root(writer)->shared_perm, BLK_PERM_MASK_ALL);
    // A second call has to succeed without effect, so a caller need not track which backends it
    // has already inactivated.
    EXPECT_EQ(child_root.inactivate(blk_root(writer)), 0) << "already inactive";

    child_root.activate(blk_root(writer), &error_abort);
    EXPECT_FALSE(writer->disable_perm);
    // The edge gets back what the backend had kept while its own masks were at 0 and full sharing.
    EXPECT_EQ(blk_root(writer)->perm, BLK_PERM_WRITE);
    EXPECT_EQ(blk_root(writer)->shared_perm, BLK_PERM_MASK_ALL);
}

TEST_F(BlockBackendRoot, activation_restores_the_masks_or_stays_inactive)
{
    BlockBackend *blk =
        backend(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE, BLK_PERM_READ_CONSISTENT);
    ASSERT_TRUE(monitor_add_blk(blk, "drive0", &error_abort));
    BlockDriverState *bs = node("i", BDRV_O_RDWR | BDRV_O_INACTIVE);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    ASSERT_TRUE(blk->disable_perm);
    // Makes the node count as active again without going through its own activation, so that the
    // test can call the backend's part alone and let it fail first.
    bs->open_flags &= ~BDRV_O_INACTIVE;

    /* A failing check refuses the new write permission: the backend stays inactive. */
    ASSERT_TRUE(test_block_driver_fail(fmt_.get(), "bdrv_check_perm", EIO));
    Error *err = nullptr;
    child_root.activate(blk_root(blk), &err);
    EXPECT_NE(err, nullptr);
    error_free(err);
    EXPECT_TRUE(blk->disable_perm);
    EXPECT_EQ(blk_root(blk)->perm, 0u);
    // The failed attempt must not touch the backend's stored masks, because the second activation
    // reads them. Had the shared mask been widened here, the edge would end up sharing more than
    // the backend was created with.
    EXPECT_EQ(blk->shared_perm, BLK_PERM_READ_CONSISTENT);

    ASSERT_TRUE(test_block_driver_fail(fmt_.get(), "bdrv_check_perm", 0));
    child_root.activate(blk_root(blk), &error_abort);
    EXPECT_FALSE(blk->disable_perm);
    EXPECT_EQ(blk_root(blk)->perm, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    EXPECT_EQ(blk_root(blk)->shared_perm, BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(blk->shared_perm, BLK_PERM_READ_CONSISTENT);
}

/* ---- Top-level nodes ---- */

std::vector<BlockDriverState *> top_level_nodes(void)
{
    // The walk runs until null on purpose: the iterator holds a node and a backend while it is
    // under way. Code that leaves the loop early has to call bdrv_next_cleanup to give them back.
    std::vector<BlockDriverState *> list;
    BdrvNextIterator it;
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        list.push_back(bs);
    }
    return list;
}

TEST_F(BlockBackendRoot, each_backend_root_is_visited_once)
{
    BlockDriverState *m = node("m");
    backend_on(n_);
    /* The newest parent edge comes first: n is visited through this one. */
    BlockBackend *first = backend_on(n_);
    // Has no root, so the walk has to step over it and must not end there.
    backend();
    backend_on(m);

    EXPECT_EQ(top_level_nodes(), (std::vector<BlockDriverState *>{n_, m}));
    // With no predicate any backend on the node matches. The checks after it use one that looks
    // for a certain backend, which sits on n and not on m.
    EXPECT_TRUE(bdrv_has_matching_blk(n_, nullptr, nullptr));
    EXPECT_TRUE(bdrv_has_matching_blk(
        n_, [](BlockBackend *blk, void *opaque) { return blk == opaque; }, first));
    EXPECT_FALSE(bdrv_has_matching_blk(
        m, [](BlockBackend *blk, void *opaque) { return blk == opaque; }, first));

    /* An interrupted walk holds a node and a backend until cleaned up. */
    BdrvNextIterator it;
    ASSERT_EQ(bdrv_first(&it), n_);
    // One reference is the fixture's, two belong to the root edges of the two backends and one is
    // the iterator's, which makes 4. The 3 after the cleanup also shows that the full walk above
    // left none behind.
    EXPECT_EQ(n_->refcnt, 4);
    EXPECT_EQ(blk_get_refcnt(first), 2);
    bdrv_next_cleanup(&it);
    EXPECT_EQ(n_->refcnt, 3);
    EXPECT_EQ(blk_get_refcnt(first), 1);
    EXPECT_EQ(it.bs, nullptr);
    EXPECT_EQ(it.blk, nullptr);

    /* A node with a node parent besides its backend is no root node. */
    node_parent(m, 0, BLK_PERM_MASK_ALL);
    EXPECT_FALSE(bdrv_is_root_node(m));
    EXPECT_TRUE(bdrv_is_root_node(n_));
}

/* ---- Contexts ---- */

TEST_F(BlockBackendRoot, a_backend_without_node_only_changes_its_own_context)
{
    BlockBackend *blk = backend();

    ASSERT_EQ(blk_set_aio_context(blk, ctx2_, &error_abort), 0);
    EXPECT_EQ(blk_get_aio_context(blk), ctx2_);
    // The node n has no tie to this backend and must stay where it is.
    EXPECT_EQ(bdrv_get_aio_context(n_), yova_get_aio_context());
    ASSERT_EQ(blk_set_aio_context(blk, yova_get_aio_context(), &error_abort), 0);
    // A null backend answers with the main context, so callers need not tell the cases apart.
    EXPECT_EQ(blk_get_aio_context(nullptr), yova_get_aio_context());
}

TEST_F(BlockBackendRoot, set_aio_context_moves_the_node_and_the_backend_together)
{
    yom_test_init();
    BlockBackend *blk = backend_on(n_);
    // A backend with a device refuses a move that starts at the node, as the next test shows.
    // Started from the backend itself, the same move has to go through.
    ASSERT_EQ(blk_attach_dev(blk, device("dev0")), 0);

    ASSERT_EQ(blk_set_aio_context(blk, ctx2_, &error_abort), 0);
    EXPECT_EQ(blk_get_aio_context(blk), ctx2_);
    EXPECT_EQ(bdrv_get_aio_context(n_), ctx2_);
    // The leave to change contexts holds only for the duration of the call. If it stayed set,
    // later moves started from the node would no longer be refused.
    EXPECT_FALSE(blk->allow_aio_context_change);
    ASSERT_EQ(blk_set_aio_context(blk, yova_get_aio_context(), &error_abort), 0);
    EXPECT_EQ(bdrv_get_aio_context(n_), yova_get_aio_context());
    blk_detach_dev(blk, blk->dev);
}

TEST_F(BlockBackendRoot, a_move_from_the_node_is_refused_by_an_active_backend)
{
    // Only the row with a name and no device follows the node. A device counts as a user of the
    // current context, with or without a name, and so does a backend that has neither.
    static const struct {
        const char *name, *dev_id;
        bool follows;
    } cases[] = {
        {nullptr, nullptr, false},
        {"drive0", "dev0", false},
        {nullptr, "dev0", false},
        {"drive0", nullptr, true},
    };

    for (const auto &c : cases) {
        BlockBackend *blk = backend_on(n_);
        if (c.name) {
            ASSERT_TRUE(monitor_add_blk(blk, c.name, &error_abort));
        }
        if (c.dev_id) {
            ASSERT_EQ(blk_attach_dev(blk, device(c.dev_id)), 0);
        }
        Error *err = nullptr;
        int ret = bdrv_try_change_aio_context(n_, ctx2_, nullptr, &err);
        // Node and backend end up in the same context either way: both in ctx2 or, after a
        // refusal, both still in the main one.
        AioContext *expected = c.follows ? ctx2_ : yova_get_aio_context();
        EXPECT_EQ(ret, c.follows ? 0 : -EPERM);
        EXPECT_EQ(take_error(err), c.follows ? TEST_NO_ERROR : BLK_MSG_ACTIVE_CONTEXT_CHANGE);
        EXPECT_EQ(bdrv_get_aio_context(n_), expected);
        EXPECT_EQ(blk_get_aio_context(blk), expected);

        // After a refusal this changes nothing; for the row that followed, it brings the node
        // back, so that the next row starts from the main context again.
        ASSERT_EQ(blk_set_aio_context(blk, yova_get_aio_context(), &error_abort), 0);
        blk_remove_bs(blk);
        monitor_remove_blk(blk);
        if (c.dev_id) {
            blk_detach_dev(blk, blk->dev);
        }
    }
}

// Records context notifications as text. Only ctx2 is named; a move to any other context shows up
// as "attached(other)".
struct ContextCalls {
    std::vector<std::string> calls;
    AioContext *ctx2;

    static void attached(AioContext *ctx, void *opaque)
    {
        ContextCalls *c = static_cast<ContextCalls *>(opaque);
        c->calls.push_back(ctx == c->ctx2 ? "attached(ctx2)" : "attached(other)");
    }
    static void detach(void *opaque)
    {
        static_cast<ContextCalls *>(opaque)->calls.push_back("detach");
    }
};

TEST_F(BlockBackendRoot, context_notifiers_follow_the_root_node)
{
    BlockDriverState *m = node("m");
    BlockBackend *blk = backend_on(n_);
    // The backend has neither name nor device and would otherwise refuse the moves that this test
    // starts from the nodes.
    blk_set_allow_aio_context_change(blk, true);
    ContextCalls calls = {{}, ctx2_};

    // The notifier is kept on the backend's own list and also put on the current root. The
    // backend's copy is what lets it reappear on the next root.
    blk_add_aio_context_notifier(blk, ContextCalls::attached, ContextCalls::detach, &calls);
    EXPECT_FALSE(YLIST_EMPTY(&n_->aio_notifiers));
    blk_remove_bs(blk);
    EXPECT_TRUE(YLIST_EMPTY(&n_->aio_notifiers));
    ASSERT_EQ(bdrv_try_change_aio_context(n_, ctx2_, nullptr, &error_abort), 0);
    EXPECT_THAT(calls.calls, IsEmpty()) << "the old root no longer tells the backend";
    ASSERT_EQ(bdrv_try_change_aio_context(n_, yova_get_aio_context(), nullptr, &error_abort),
              0);

    ASSERT_EQ(blk_insert_bs(blk, m, &error_abort), 0);
    ASSERT_EQ(bdrv_try_change_aio_context(m, ctx2_, nullptr, &error_abort), 0);
    // Nothing was registered on m by hand: the insert carried the notifier over. The detach comes
    // first, so a user can let go of the old context before it is given the new one.
    EXPECT_THAT(calls.calls, ElementsAre("detach", "attached(ctx2)"));
    ASSERT_EQ(blk_set_aio_context(blk, yova_get_aio_context(), &error_abort), 0);

    blk_remove_aio_context_notifier(blk, ContextCalls::attached, ContextCalls::detach, &calls);
    EXPECT_TRUE(YLIST_EMPTY(&m->aio_notifiers));
    EXPECT_TRUE(YLIST_EMPTY(&blk->aio_notifiers));
}

TEST(BlockBackendDeathTest, removing_a_context_notifier_never_added_is_a_programming_error)
{
    test_main_loop_init();
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    ContextCalls calls = {{}, nullptr};

    blk_add_aio_context_notifier(blk, ContextCalls::attached, ContextCalls::detach, &calls);
    // The two functions are right and only the opaque pointer differs, so all three have to match
    // an entry. The child process dies; in the parent the notifier is still registered, and the
    // proper removal below succeeds.
    EXPECT_DEATH(blk_remove_aio_context_notifier(blk, ContextCalls::attached,
                                                 ContextCalls::detach, nullptr),
                 "");
    blk_remove_aio_context_notifier(blk, ContextCalls::attached, ContextCalls::detach, &calls);
    blk_unref(blk);
}

} // namespace

} // namespace block_backend_test
