/*
 * The test block driver's variants, slot implementations, call log and the
 * hand-made nodes and edges (see test-block-driver.h).
 *
 * fixture_lock guards the variant map, the trampoline table and the log:
 * slots may run in any thread, while variants are made and freed by the
 * test's main thread.
 */
#include "tests/support/test-block-driver.h"

#include "tests/support/test-block-driver-internal.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <string.h>

#include <array>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "block-internal.h"
#include "block/graph-lock.h"
#include "block/io.h"
#include "util/async/main-loop.h"
#include "util/cutils.h"
#include "util/string-utils.h"
#include "util/transactions.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

namespace {

std::mutex fixture_lock;
std::map<const BlockDriver *, TestBlockDriver *> variants;
std::array<TestBlockDriver *, TEST_DRIVER_MAX_VARIANTS> by_index;
/* Entries of test parents have no variant and carry their parent's name in front. */
std::vector<std::pair<const TestBlockDriver *, std::string>> call_log;

/* Per-node state of every base: the first instance_size bytes of opaque. */
struct TestNodeState {
    int64_t size; /* the "size" option at open */
};

TestBlockDriver *variant_at(int index)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    TestBlockDriver *t = by_index[index];
    assert(t);
    return t;
}

TestBlockDriver *of_node(BlockDriverState *bs)
{
    TestBlockDriver *t = test_block_driver_of(bs->drv);
    assert(t);
    return t;
}

const char *node_label(const BlockDriverState *bs)
{
    return bs && bs->node_name[0] ? bs->node_name : "-";
}

const char *text_or_dash(const char *s)
{
    return s ? s : "-";
}

TestNodeState *node_state(BlockDriverState *bs)
{
    if (!bs->opaque || bs->drv->instance_size < (int)sizeof(TestNodeState)) {
        return nullptr;
    }
    return static_cast<TestNodeState *>(bs->opaque);
}

/* -errno when the slot is scripted to fail, after setting errp if given. */
int scripted_failure(const TestBlockDriver *t, const char *slot, Error **errp = nullptr)
{
    int err = test_slot_errno(t, slot);
    if (err) {
        error_setg_errno(errp, err, TEST_DRIVER_MSG_FAILED, t->drv.format_name, slot);
    }
    return -err;
}

/* ---- Slots that take no node: one trampoline per variant index ---- */

int probe_impl(const TestBlockDriver *t, const uint8_t *buf, int buf_size, const char *filename)
{
    test_log_call(t, "bdrv_probe", "%d, %s", buf_size, text_or_dash(filename));
    const std::string &magic = t->probe_magic;
    if (!magic.empty() &&
        (buf_size < (int)magic.size() || memcmp(buf, magic.data(), magic.size()) != 0)) {
        return 0;
    }
    return t->probe_score;
}

int probe_device_impl(const TestBlockDriver *t, const char *filename)
{
    test_log_call(t, "bdrv_probe_device", "%s", filename);
    if (!strstart(filename, t->device_prefix.c_str(), NULL)) {
        return 0;
    }
    return t->probe_device_score;
}

void parse_filename_impl(const TestBlockDriver *t, const char *filename, YDict *options,
                         Error **errp)
{
    test_log_call(t, "bdrv_parse_filename", "%s", filename);
    if (scripted_failure(t, "bdrv_parse_filename", errp)) {
        return;
    }
    g_autofree char *prefix = g_strconcat(text_or_dash(t->drv.protocol_name), ":", NULL);
    bdrv_parse_filename_strip_prefix(filename, prefix, options);
}

void join_options_impl(const TestBlockDriver *t, YDict *options, YDict *old_options)
{
    test_log_call(t, "bdrv_join_options", "%s", "");
    ydict_join(options, old_options, false);
}

template <int I>
int probe_tramp(const uint8_t *buf, int buf_size, const char *filename)
{
    return probe_impl(variant_at(I), buf, buf_size, filename);
}
template <int I>
int probe_device_tramp(const char *filename)
{
    return probe_device_impl(variant_at(I), filename);
}
template <int I>
void parse_filename_tramp(const char *filename, YDict *options, Error **errp)
{
    parse_filename_impl(variant_at(I), filename, options, errp);
}
template <int I>
void join_options_tramp(YDict *options, YDict *old_options)
{
    join_options_impl(variant_at(I), options, old_options);
}

typedef void (*TestSlotFn)(void);

template <template <int> class Tramp, size_t... I>
std::array<TestSlotFn, sizeof...(I)> tramp_table(std::index_sequence<I...>)
{
    return {reinterpret_cast<TestSlotFn>(Tramp<I>::fn)...};
}

template <int I>
struct ProbeTramp {
    static constexpr auto fn = &probe_tramp<I>;
};
template <int I>
struct ProbeDeviceTramp {
    static constexpr auto fn = &probe_device_tramp<I>;
};
template <int I>
struct ParseFilenameTramp {
    static constexpr auto fn = &parse_filename_tramp<I>;
};
template <int I>
struct JoinOptionsTramp {
    static constexpr auto fn = &join_options_tramp<I>;
};

constexpr auto variant_indices = std::make_index_sequence<TEST_DRIVER_MAX_VARIANTS>{};
const auto probe_tramps = tramp_table<ProbeTramp>(variant_indices);
const auto probe_device_tramps = tramp_table<ProbeDeviceTramp>(variant_indices);
const auto parse_filename_tramps = tramp_table<ParseFilenameTramp>(variant_indices);
const auto join_options_tramps = tramp_table<JoinOptionsTramp>(variant_indices);

/* ---- Slots that take a node ---- */

int test_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_open", "%s, 0x%x", node_label(bs), flags);
    if (int ret = scripted_failure(t, "bdrv_open", errp)) {
        return ret;
    }
    if (TestNodeState *s = node_state(bs)) {
        const char *size = ydict_get_try_str(options, "size");
        uint64_t bytes = 0;
        if (size && yova_strtosz(size, NULL, &bytes) == 0) {
            s->size = bytes;
        } else {
            s->size = ydict_get_try_int(options, "size", 0);
        }
    }
    return 0;
}

void test_close(BlockDriverState *bs)
{
    test_log_call(of_node(bs), "bdrv_close", "%s", node_label(bs));
}

int test_make_empty(BlockDriverState *bs)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_make_empty", "%s", node_label(bs));
    return scripted_failure(t, "bdrv_make_empty");
}

int64_t test_getlength(BlockDriverState *bs)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_getlength", "%s", node_label(bs));
    if (int ret = scripted_failure(t, "bdrv_co_getlength")) {
        return ret;
    }
    if (t->length >= 0) {
        return t->length;
    }
    TestNodeState *s = node_state(bs);
    return s ? s->size : 0;
}

int test_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_probe_blocksizes", "%s", node_label(bs));
    if (int ret = scripted_failure(t, "bdrv_probe_blocksizes")) {
        return ret;
    }
    *bsz = t->blocksizes;
    return 0;
}

int test_probe_geometry(BlockDriverState *bs, HDGeometry *geo)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_probe_geometry", "%s", node_label(bs));
    if (int ret = scripted_failure(t, "bdrv_probe_geometry")) {
        return ret;
    }
    *geo = t->geometry;
    return 0;
}

void test_refresh_filename(BlockDriverState *bs)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_refresh_filename", "%s", node_label(bs));
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), t->exact_filename.c_str());
}

char *test_dirname(BlockDriverState *bs, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_dirname", "%s", node_label(bs));
    if (scripted_failure(t, "bdrv_dirname", errp)) {
        return nullptr;
    }
    return g_strdup(t->dirname.c_str());
}

int test_has_zero_init(BlockDriverState *bs)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_has_zero_init", "%s", node_label(bs));
    return t->zero_init;
}

/* Every field the variant sets (non-zero) overrides what the refresh merged so far. */
void test_refresh_limits(BlockDriverState *bs, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    const BlockLimits &set = t->limits;
    BlockLimits &bl = bs->bl;

    test_log_call(t, "bdrv_refresh_limits", "%s", node_label(bs));
    if (scripted_failure(t, "bdrv_refresh_limits", errp)) {
        return;
    }
    auto apply = [](auto &field, auto value) {
        if (value) {
            field = value;
        }
    };
    apply(bl.request_alignment, set.request_alignment);
    apply(bl.max_pdiscard, set.max_pdiscard);
    apply(bl.pdiscard_alignment, set.pdiscard_alignment);
    apply(bl.max_pwrite_zeroes, set.max_pwrite_zeroes);
    apply(bl.write_zeroes_alignment, set.write_zeroes_alignment);
    apply(bl.opt_transfer, set.opt_transfer);
    apply(bl.max_transfer, set.max_transfer);
    apply(bl.max_hw_transfer, set.max_hw_transfer);
    apply(bl.max_hw_iov, set.max_hw_iov);
    apply(bl.min_mem_alignment, set.min_mem_alignment);
    apply(bl.opt_mem_alignment, set.opt_mem_alignment);
    apply(bl.max_iov, set.max_iov);
    apply(bl.variable_length, set.variable_length);
    apply(bl.zoned, set.zoned);
    apply(bl.zone_size, set.zone_size);
    apply(bl.nr_zones, set.nr_zones);
    apply(bl.max_append_sectors, set.max_append_sectors);
    apply(bl.write_granularity, set.write_granularity);
    apply(bl.max_open_zones, set.max_open_zones);
    apply(bl.max_active_zones, set.max_active_zones);
}

void test_add_child(BlockDriverState *parent, BlockDriverState *child, Error **errp)
{
    TestBlockDriver *t = of_node(parent);
    test_log_call(t, "bdrv_add_child", "%s, %s", node_label(parent), node_label(child));
    scripted_failure(t, "bdrv_add_child", errp);
}

void test_del_child(BlockDriverState *parent, BdrvChild *child, Error **errp)
{
    TestBlockDriver *t = of_node(parent);
    test_log_call(t, "bdrv_del_child", "%s, %s", node_label(parent), child->name);
    scripted_failure(t, "bdrv_del_child", errp);
}

int test_inactivate(BlockDriverState *bs)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_inactivate", "%s", node_label(bs));
    return scripted_failure(t, "bdrv_inactivate");
}

void test_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_invalidate_cache", "%s", node_label(bs));
    scripted_failure(t, "bdrv_co_invalidate_cache", errp);
}

int test_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    TestBlockDriver *t = of_node(state->bs);
    test_log_call(t, "bdrv_reopen_prepare", "%s, 0x%x", node_label(state->bs), state->flags);
    if (int ret = scripted_failure(t, "bdrv_reopen_prepare", errp)) {
        return ret;
    }
    for (const std::string &opt : t->mutable_opts) {
        ydict_del(state->options, opt.c_str());
    }
    return 0;
}

void test_reopen_commit(BDRVReopenState *state)
{
    test_log_call(of_node(state->bs), "bdrv_reopen_commit", "%s", node_label(state->bs));
}

void test_reopen_commit_post(BDRVReopenState *state)
{
    test_log_call(of_node(state->bs), "bdrv_reopen_commit_post", "%s", node_label(state->bs));
}

void test_reopen_abort(BDRVReopenState *state)
{
    test_log_call(of_node(state->bs), "bdrv_reopen_abort", "%s", node_label(state->bs));
}

int test_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                const char *backing_fmt)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_change_backing_file", "%s, %s, %s", node_label(bs),
                  text_or_dash(backing_file), text_or_dash(backing_fmt));
    return scripted_failure(t, "bdrv_co_change_backing_file");
}

int test_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_check", "%s, %d", node_label(bs), (int)fix);
    if (int ret = scripted_failure(t, "bdrv_co_check")) {
        return ret;
    }
    result->corruptions = t->check_corruptions;
    return 0;
}

bool test_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_recurse_can_replace", "%s, %s", node_label(bs),
                  node_label(to_replace));
    return t->can_replace;
}

/* Slots that only tell that they ran. */
#define TEST_LOGGING_SLOT(slot) \
    void test_##slot(BlockDriverState *bs) \
    { \
        test_log_call(of_node(bs), #slot, "%s", node_label(bs)); \
    }
TEST_LOGGING_SLOT(bdrv_drain_begin)
TEST_LOGGING_SLOT(bdrv_drain_end)
TEST_LOGGING_SLOT(bdrv_cancel_in_flight)
TEST_LOGGING_SLOT(bdrv_detach_aio_context)
TEST_LOGGING_SLOT(bdrv_amend_cleanup)

void test_attach_aio_context(BlockDriverState *bs, AioContext *)
{
    test_log_call(of_node(bs), "bdrv_attach_aio_context", "%s", node_label(bs));
}

int test_amend_prepare(BlockDriverState *bs, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_amend_prepare", "%s", node_label(bs));
    return scripted_failure(t, "bdrv_amend_prepare", errp);
}

bool test_co_is_inserted(BlockDriverState *bs)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_is_inserted", "%s", node_label(bs));
    return !test_slot_errno(t, "bdrv_co_is_inserted");
}

void test_co_eject(BlockDriverState *bs, bool eject_flag)
{
    test_log_call(of_node(bs), "bdrv_co_eject", "%s, %d", node_label(bs), eject_flag);
}

void test_co_lock_medium(BlockDriverState *bs, bool locked)
{
    test_log_call(of_node(bs), "bdrv_co_lock_medium", "%s, %d", node_label(bs), locked);
}

int test_check_perm(BlockDriverState *bs, uint64_t perm, uint64_t shared, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_check_perm", "%s, 0x%" PRIx64 ", 0x%" PRIx64, node_label(bs), perm,
                  shared);
    return scripted_failure(t, "bdrv_check_perm", errp);
}

void test_set_perm(BlockDriverState *bs, uint64_t perm, uint64_t shared)
{
    test_log_call(of_node(bs), "bdrv_set_perm", "%s, 0x%" PRIx64 ", 0x%" PRIx64, node_label(bs),
                  perm, shared);
}

TEST_LOGGING_SLOT(bdrv_abort_perm_update)

/* Logs the question, then answers what format and filter drivers answer. */
void test_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                     BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                     uint64_t *nperm, uint64_t *nshared)
{
    test_log_call(of_node(bs), "bdrv_child_perm", "%s, %s, 0x%x, 0x%" PRIx64 ", 0x%" PRIx64,
                  node_label(bs), c ? c->name : "-", (unsigned)role, perm, shared);
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
}

/* ---- The slot table ---- */

struct SlotInfo {
    const char *name;
    size_t offset;
    TestSlotFn impl;                                                /* slots that take a node */
    const std::array<TestSlotFn, TEST_DRIVER_MAX_VARIANTS> *tramps; /* slots that do not */
    bool can_fail;
};

/* The implementation converts to the slot's own type, or the table does not compile. */
template <typename Slot>
TestSlotFn checked(Slot impl)
{
    return reinterpret_cast<TestSlotFn>(impl);
}

#define SLOT(name) \
    { \
#name, offsetof(BlockDriver, name), nullptr, nullptr, false \
    }
#define IMPL(name, impl, can_fail) \
    { \
#name, offsetof(BlockDriver, name), checked < decltype(BlockDriver::name)>(impl), \
            nullptr, can_fail \
    }
#define TRAMP(name, tramps, can_fail) \
    { \
#name, offsetof(BlockDriver, name), nullptr, &tramps, can_fail \
    }

const SlotInfo slot_table[] = {
    IMPL(bdrv_amend_prepare, test_amend_prepare, true),
    IMPL(bdrv_amend_cleanup, test_bdrv_amend_cleanup, false),
    IMPL(bdrv_recurse_can_replace, test_recurse_can_replace, false),
    TRAMP(bdrv_probe_device, probe_device_tramps, false),
    TRAMP(bdrv_parse_filename, parse_filename_tramps, true),
    IMPL(bdrv_reopen_prepare, test_reopen_prepare, true),
    IMPL(bdrv_reopen_commit, test_reopen_commit, false),
    IMPL(bdrv_reopen_commit_post, test_reopen_commit_post, false),
    IMPL(bdrv_reopen_abort, test_reopen_abort, false),
    TRAMP(bdrv_join_options, join_options_tramps, false),
    IMPL(bdrv_open, test_open, true),
    IMPL(bdrv_close, test_close, false),
    SLOT(bdrv_co_create),
    SLOT(bdrv_co_create_opts),
    SLOT(bdrv_amend_options),
    IMPL(bdrv_make_empty, test_make_empty, true),
    IMPL(bdrv_refresh_filename, test_refresh_filename, false),
    SLOT(bdrv_gather_child_options),
    IMPL(bdrv_dirname, test_dirname, true),
    IMPL(bdrv_cancel_in_flight, test_bdrv_cancel_in_flight, false),
    IMPL(bdrv_inactivate, test_inactivate, true),
    SLOT(bdrv_snapshot_create),
    SLOT(bdrv_snapshot_goto),
    SLOT(bdrv_snapshot_delete),
    SLOT(bdrv_snapshot_list),
    SLOT(bdrv_snapshot_load_tmp),
    IMPL(bdrv_co_change_backing_file, test_co_change_backing_file, true),
    SLOT(bdrv_debug_breakpoint),
    SLOT(bdrv_debug_remove_breakpoint),
    SLOT(bdrv_debug_resume),
    SLOT(bdrv_debug_is_suspended),
    IMPL(bdrv_refresh_limits, test_refresh_limits, true),
    IMPL(bdrv_has_zero_init, test_has_zero_init, false),
    IMPL(bdrv_detach_aio_context, test_bdrv_detach_aio_context, false),
    IMPL(bdrv_attach_aio_context, test_attach_aio_context, false),
    IMPL(bdrv_drain_begin, test_bdrv_drain_begin, false),
    IMPL(bdrv_drain_end, test_bdrv_drain_end, false),
    IMPL(bdrv_probe_blocksizes, test_probe_blocksizes, true),
    IMPL(bdrv_probe_geometry, test_probe_geometry, true),
    IMPL(bdrv_add_child, test_add_child, true),
    IMPL(bdrv_del_child, test_del_child, true),
    IMPL(bdrv_check_perm, test_check_perm, true),
    IMPL(bdrv_set_perm, test_set_perm, false),
    IMPL(bdrv_abort_perm_update, test_bdrv_abort_perm_update, false),
    IMPL(bdrv_child_perm, test_child_perm, false),
    IMPL(bdrv_co_pull_bitmap, test_co_pull_bitmap, true),
    IMPL(bdrv_co_push_bitmap, test_co_push_bitmap, true),
    IMPL(bdrv_register_buf, test_register_buf, true),
    IMPL(bdrv_unregister_buf, test_unregister_buf, false),
    TRAMP(bdrv_probe, probe_tramps, false),
    SLOT(bdrv_co_amend),
    SLOT(bdrv_aio_preadv),
    SLOT(bdrv_aio_pwritev),
    IMPL(bdrv_aio_flush, test_aio_flush, true),
    SLOT(bdrv_co_readv),
    SLOT(bdrv_co_preadv),
    SLOT(bdrv_co_preadv_part),
    SLOT(bdrv_co_writev),
    SLOT(bdrv_co_pwritev),
    SLOT(bdrv_co_pwritev_part),
    SLOT(bdrv_co_pwrite_zeroes),
    IMPL(bdrv_co_pdiscard, test_co_pdiscard, true),
    IMPL(bdrv_co_copy_range_from, test_co_copy_range_from, true),
    IMPL(bdrv_co_copy_range_to, test_co_copy_range_to, true),
    SLOT(bdrv_co_block_status),
    IMPL(bdrv_co_preadv_snapshot, test_co_preadv_snapshot, true),
    IMPL(bdrv_co_snapshot_block_status, test_co_snapshot_block_status, true),
    IMPL(bdrv_co_pdiscard_snapshot, test_co_pdiscard_snapshot, true),
    IMPL(bdrv_co_invalidate_cache, test_co_invalidate_cache, true),
    SLOT(bdrv_co_flush),
    SLOT(bdrv_co_delete_file),
    SLOT(bdrv_co_flush_to_disk),
    SLOT(bdrv_co_flush_to_os),
    IMPL(bdrv_co_truncate, test_co_truncate, true),
    IMPL(bdrv_co_getlength, test_getlength, true),
    SLOT(bdrv_co_get_allocated_file_size),
    SLOT(bdrv_measure),
    SLOT(bdrv_co_pwritev_compressed),
    SLOT(bdrv_co_pwritev_compressed_part),
    SLOT(bdrv_co_get_info),
    SLOT(bdrv_get_specific_info),
    SLOT(bdrv_get_specific_stats),
    IMPL(bdrv_co_save_vmstate, test_co_save_vmstate, true),
    IMPL(bdrv_co_load_vmstate, test_co_load_vmstate, true),
    IMPL(bdrv_co_zone_report, test_co_zone_report, true),
    IMPL(bdrv_co_zone_mgmt, test_co_zone_mgmt, true),
    IMPL(bdrv_co_zone_append, test_co_zone_append, true),
    IMPL(bdrv_co_is_inserted, test_co_is_inserted, true),
    IMPL(bdrv_co_eject, test_co_eject, false),
    IMPL(bdrv_co_lock_medium, test_co_lock_medium, false),
    IMPL(bdrv_aio_ioctl, test_aio_ioctl, true),
    IMPL(bdrv_co_ioctl, test_co_ioctl, true),
    IMPL(bdrv_co_check, test_co_check, true),
    SLOT(bdrv_co_debug_event),
    SLOT(bdrv_supports_persistent_dirty_bitmap),
    SLOT(bdrv_co_can_store_new_dirty_bitmap),
    SLOT(bdrv_co_remove_persistent_dirty_bitmap),
};

const SlotInfo *find_slot(const char *name)
{
    for (const SlotInfo &slot : slot_table) {
        if (!strcmp(slot.name, name)) {
            return &slot;
        }
    }
    return nullptr;
}

TestSlotFn *slot_field(TestBlockDriver *t, const SlotInfo *slot)
{
    return reinterpret_cast<TestSlotFn *>(reinterpret_cast<char *>(&t->drv) + slot->offset);
}

TestSlotFn slot_impl(const TestBlockDriver *t, const SlotInfo *slot)
{
    return slot->tramps ? (*slot->tramps)[t->index] : slot->impl;
}

const char *const protocol_slots[] = {"bdrv_probe_device", "bdrv_parse_filename", "bdrv_open",
                                      "bdrv_close", "bdrv_co_getlength"};
const char *const format_slots[] = {"bdrv_probe", "bdrv_open", "bdrv_close",
                                    "bdrv_co_getlength", "bdrv_make_empty"};
const char *const filter_slots[] = {"bdrv_open", "bdrv_close"};

int take_index(TestBlockDriver *t)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    for (int i = 0; i < TEST_DRIVER_MAX_VARIANTS; i++) {
        if (!by_index[i]) {
            by_index[i] = t;
            variants[&t->drv] = t;
            return i;
        }
    }
    return -1;
}

} // namespace

TestBlockDriver *test_block_driver_new(TestDriverBase base, const char *format_name)
{
    static const char *const default_names[] = {"test-protocol", "test-format", "test-filter"};
    TestBlockDriver *t = new TestBlockDriver();

    t->index = take_index(t);
    assert(t->index >= 0);
    t->drv.instance_size = sizeof(TestNodeState);

    const char *name = format_name ? format_name : default_names[base];
    std::span<const char *const> slots;
    switch (base) {
    case TEST_DRIVER_PROTOCOL:
        test_block_driver_set_names(t, name, name);
        slots = protocol_slots;
        break;
    case TEST_DRIVER_FORMAT:
        test_block_driver_set_names(t, name, nullptr);
        t->drv.is_image_format = true;
        t->drv.supports_backing = true;
        slots = format_slots;
        break;
    case TEST_DRIVER_FILTER:
        test_block_driver_set_names(t, name, nullptr);
        t->drv.is_filter = true;
        slots = filter_slots;
        break;
    }
    for (const char *slot : slots) {
        bool filled = test_block_driver_fill(t, slot);
        assert(filled);
    }
    return t;
}

void test_block_driver_free(TestBlockDriver *t)
{
    if (!t || t->drv.list.le_prev) {
        return; /* registered records live as long as the driver list */
    }
    std::lock_guard<std::mutex> guard(fixture_lock);
    variants.erase(&t->drv);
    by_index[t->index] = nullptr;
    std::erase_if(call_log, [t](const auto &entry) { return entry.first == t; });
    delete t;
}

TestBlockDriver *test_block_driver_of(const BlockDriver *drv)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    auto it = variants.find(drv);
    return it == variants.end() ? nullptr : it->second;
}

void test_block_driver_set_names(TestBlockDriver *t, const char *format_name,
                                 const char *protocol_name)
{
    t->format_name = format_name;
    t->drv.format_name = t->format_name.c_str();
    t->protocol_name = protocol_name ? protocol_name : "";
    t->drv.protocol_name = protocol_name ? t->protocol_name.c_str() : nullptr;
}

void test_block_driver_set_strong_runtime_opts(TestBlockDriver *t,
                                               const std::vector<std::string> &opts)
{
    t->strong_opts = opts;
    t->strong_opts_array.clear();
    for (const std::string &opt : t->strong_opts) {
        t->strong_opts_array.push_back(opt.c_str());
    }
    t->strong_opts_array.push_back(nullptr);
    t->drv.strong_runtime_opts = t->strong_opts_array.data();
}

void test_block_driver_set_reopen_mutable_opts(TestBlockDriver *t,
                                               const std::vector<std::string> &opts)
{
    t->mutable_opts = opts;
    t->mutable_opts_array.clear();
    for (const std::string &opt : t->mutable_opts) {
        t->mutable_opts_array.push_back(opt.c_str());
    }
    t->mutable_opts_array.push_back(nullptr);
    t->drv.reopen_mutable_opts = t->mutable_opts_array.data();
}

const std::vector<std::string> &test_block_driver_slot_names(void)
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const SlotInfo &slot : slot_table) {
            list.push_back(slot.name);
        }
        return list;
    }();
    return names;
}

size_t test_block_driver_slot_offset(const char *slot)
{
    const SlotInfo *info = find_slot(slot);
    return info ? info->offset : (size_t)-1;
}

bool test_block_driver_has_impl(const char *slot)
{
    const SlotInfo *info = find_slot(slot);
    return info && (info->impl || info->tramps);
}

bool test_block_driver_fill(TestBlockDriver *t, const char *slot)
{
    const SlotInfo *info = find_slot(slot);
    if (!info || !test_block_driver_has_impl(slot)) {
        return false;
    }
    *slot_field(t, info) = slot_impl(t, info);
    return true;
}

bool test_block_driver_empty(TestBlockDriver *t, const char *slot)
{
    const SlotInfo *info = find_slot(slot);
    if (!info) {
        return false;
    }
    *slot_field(t, info) = nullptr;
    return true;
}

bool test_block_driver_slot_filled(const TestBlockDriver *t, const char *slot)
{
    const SlotInfo *info = find_slot(slot);
    return info && *slot_field(const_cast<TestBlockDriver *>(t), info);
}

bool test_block_driver_fail(TestBlockDriver *t, const char *slot, int err)
{
    const SlotInfo *info = find_slot(slot);
    if (!info || !info->can_fail) {
        return false;
    }
    std::lock_guard<std::mutex> guard(fixture_lock);
    std::erase_if(t->failures, [slot](const auto &f) { return f.first == slot; });
    if (err) {
        t->failures.emplace_back(slot, err);
    }
    return true;
}

int test_slot_errno(const TestBlockDriver *t, const char *slot)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    for (const auto &f : t->failures) {
        if (f.first == slot) {
            return f.second;
        }
    }
    return 0;
}

void test_log_call(const TestBlockDriver *t, const char *slot, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *args = g_strdup_vprintf(fmt, ap);
    va_end(ap);

    std::string call = std::string(slot) + "(" + args + ")";
    std::lock_guard<std::mutex> guard(fixture_lock);
    call_log.emplace_back(t, std::move(call));
}

std::vector<std::string> test_block_driver_calls(const TestBlockDriver *t)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    std::vector<std::string> calls;
    for (const auto &entry : call_log) {
        if (entry.first == t) {
            calls.push_back(entry.second);
        }
    }
    return calls;
}

std::vector<std::string> test_block_calls(void)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    std::vector<std::string> calls;
    for (const auto &entry : call_log) {
        calls.push_back(entry.first ? entry.first->format_name + "." + entry.second
                                    : entry.second);
    }
    return calls;
}

void test_block_calls_clear(void)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    call_log.clear();
}

/* ---- Nodes and edges by hand ---- */

BlockDriverState *test_node_new(TestBlockDriver *t, const char *node_name, int flags,
                                YDict *options, Error **errp)
{
    BlockDriverState *bs = bdrv_new();

    bs->open_flags = flags;
    bs->options = options ? options : ydict_new();
    bs->explicit_options = ydict_new();
    if (const char *filename = ydict_get_try_str(bs->options, "filename")) {
        pstrcpy(bs->filename, sizeof(bs->filename), filename);
        pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), filename);
    }
    if (node_name) {
        pstrcpy(bs->node_name, sizeof(bs->node_name), node_name);
        YTAILQ_INSERT_TAIL(&graph_bdrv_states, bs, node_list);
    }
    if (!t) {
        return bs;
    }

    bs->drv = &t->drv;
    if (t->drv.instance_size) {
        bs->opaque = g_malloc0(t->drv.instance_size);
    }
    if (t->drv.bdrv_open && t->drv.bdrv_open(bs, bs->options, flags, errp) < 0) {
        g_free(bs->opaque);
        bs->opaque = nullptr;
        bs->drv = nullptr;
        bdrv_unref(bs);
        return nullptr;
    }
    /* Opened inside drained sections: the driver hears of each, as opening tells it. */
    for (int i = 0; i < bs->quiesce_counter && t->drv.bdrv_drain_begin; i++) {
        t->drv.bdrv_drain_begin(bs);
    }
    return bs;
}

namespace {

/* The real attach with the caller's masks, committed at once; no permission refresh. */
BdrvChild *link_edge(const BdrvChildClass *klass, void *opaque, BlockDriverState *child,
                     const char *name, BdrvChildRole role, uint64_t perm, uint64_t shared_perm)
{
    TestGraphWrlock lock;
    Transaction *tran = tran_new();
    BdrvChild *c = bdrv_attach_child_common(child, name, klass, role, perm, shared_perm, opaque,
                                            tran, &error_abort);
    tran_commit(tran);
    return c;
}

TestChildClass *test_parent_of(BdrvChild *c)
{
    return static_cast<TestChildClass *>(c->opaque);
}

void log_parent_call(BdrvChild *c, const char *callback)
{
    std::string call = test_parent_of(c)->name + "." + callback + "(" + c->name + ")";
    std::lock_guard<std::mutex> guard(fixture_lock);
    call_log.emplace_back(nullptr, std::move(call));
}

void test_parent_drained_begin(BdrvChild *c)
{
    log_parent_call(c, "drained_begin");
}

void test_parent_drained_end(BdrvChild *c)
{
    log_parent_call(c, "drained_end");
}

bool test_parent_drained_poll(BdrvChild *c)
{
    log_parent_call(c, "drained_poll");
    return test_parent_of(c)->busy.load();
}

char *test_parent_get_parent_desc(BdrvChild *c)
{
    return g_strdup_printf("test parent '%s'", test_parent_of(c)->name.c_str());
}

AioContext *test_parent_get_parent_aio_context(BdrvChild *)
{
    return yova_get_aio_context();
}

} // namespace

BdrvChild *test_child_link(BlockDriverState *parent, BlockDriverState *child, const char *name,
                           BdrvChildRole role, uint64_t perm, uint64_t shared_perm)
{
    return link_edge(&child_of_bds, parent, child, name, role, perm, shared_perm);
}

TestChildClass *test_child_class_new(const char *name)
{
    TestChildClass *tc = new TestChildClass();
    tc->name = name;
    tc->klass.drained_begin = test_parent_drained_begin;
    tc->klass.drained_end = test_parent_drained_end;
    tc->klass.drained_poll = test_parent_drained_poll;
    tc->klass.get_parent_desc = test_parent_get_parent_desc;
    tc->klass.get_parent_aio_context = test_parent_get_parent_aio_context;
    return tc;
}

void test_child_class_free(TestChildClass *tc)
{
    if (!tc) {
        return;
    }
    std::string prefix = tc->name + ".";
    {
        std::lock_guard<std::mutex> guard(fixture_lock);
        std::erase_if(call_log, [&prefix](const auto &entry) {
            return !entry.first && entry.second.starts_with(prefix);
        });
    }
    delete tc;
}

std::vector<std::string> test_child_class_calls(const TestChildClass *tc)
{
    std::string prefix = tc->name + ".";
    std::lock_guard<std::mutex> guard(fixture_lock);
    std::vector<std::string> calls;
    for (const auto &entry : call_log) {
        if (!entry.first && entry.second.starts_with(prefix)) {
            calls.push_back(entry.second.substr(prefix.size()));
        }
    }
    return calls;
}

BdrvChild *test_child_class_link(TestChildClass *tc, BlockDriverState *child, const char *name,
                                 BdrvChildRole role, uint64_t perm, uint64_t shared_perm)
{
    return link_edge(&tc->klass, tc, child, name, role, perm, shared_perm);
}

void test_child_unlink(BdrvChild *c)
{
    BlockDriverState *child = c->bs;
    {
        TestGraphWrlock lock;
        bdrv_replace_child_noperm(c, nullptr);
    }
    bdrv_unref(child);
    bdrv_child_free(c);
}

void test_main_loop_settle(void)
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

void test_nodes_release(const std::vector<BlockDriverState *> &nodes)
{
    for (BlockDriverState *bs : nodes) {
        bdrv_graph_wrlock_drained();
        while (!YLIST_EMPTY(&bs->children)) {
            bdrv_unref_child(bs, YLIST_FIRST(&bs->children));
        }
        bdrv_graph_wrunlock();
    }
    test_main_loop_settle();
    for (BlockDriverState *bs : nodes) {
        bdrv_unref(bs);
    }
    test_main_loop_settle();
}

TestGraphWrlock::TestGraphWrlock()
{
    bdrv_graph_wrlock();
}

TestGraphWrlock::~TestGraphWrlock()
{
    bdrv_graph_wrunlock();
}

void test_node_set_size(BlockDriverState *bs, int64_t size)
{
    if (TestNodeState *s = node_state(bs)) {
        s->size = size;
    }
}

std::vector<std::string> test_all_node_names(void)
{
    std::vector<std::string> names;
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
         bs = bdrv_next_all_states(bs)) {
        names.push_back(node_label(bs));
    }
    return names;
}
