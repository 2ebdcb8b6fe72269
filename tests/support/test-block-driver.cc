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
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "block/graph/block-internal.h"
#include "block/graph/graph-lock.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "util/async/main-loop.h"
#include "util/cutils.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/string-utils.h"
#include "util/transactions.h"
#include "util/yova-option.h"
#include "yapi/yapi-util.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

namespace {

// Also guards the scripted failures and the allocation maps. It is not recursive, so code holding
// it must not call test_block_driver_of(), test_slot_errno() or test_log_call().
std::mutex fixture_lock;
// Finds the variant from the driver record a node points to. Records of other drivers are absent.
std::map<const BlockDriver *, TestBlockDriver *> variants;
// Finds the variant from a trampoline's index. A null entry is a free index.
std::array<TestBlockDriver *, TEST_DRIVER_MAX_VARIANTS> by_index;
/* Entries of test parents have no variant and carry their parent's name in front. */
std::vector<std::pair<const TestBlockDriver *, std::string>> call_log;

/* Per-node state of every base: the first instance_size bytes of opaque. */
struct TestNodeState {
    // Later changed by test_node_set_size(), for example after a successful truncate.
    int64_t size; /* the "size" option at open */
};

// The index comes from a trampoline's template argument. The assertion catches a call through a
// trampoline whose variant has been freed.
TestBlockDriver *variant_at(int index)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    TestBlockDriver *t = by_index[index];
    assert(t);
    return t;
}

// Lets the node slots find their variant's settings. It takes and releases fixture_lock, so it
// must not be called with that lock held.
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
    // A node can lack the state because nothing was allocated or because the variant's
    // instance_size was made smaller. The null return tells callers to treat the size as absent.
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
        // Callers without an error object pass null, and then only the return value carries the
        // failure.
        error_setg_errno(errp, err, TEST_DRIVER_MSG_FAILED, t->drv.format_name, slot);
    }
    return -err;
}

/* ---- Slots that take no node: one trampoline per variant index ---- */

int probe_impl(const TestBlockDriver *t, const uint8_t *buf, int buf_size, const char *filename)
{
    test_log_call(t, "bdrv_probe", "%d, %s", buf_size, text_or_dash(filename));
    const std::string &magic = t->probe_magic;
    // An empty magic matches any image. The size is compared before the bytes, so a 3-byte buffer
    // checked against a 4-byte magic gives 0 without reading past its end.
    if (!magic.empty() &&
        (buf_size < (int)magic.size() || memcmp(buf, magic.data(), magic.size()) != 0)) {
        return 0;
    }
    return t->probe_score;
}

int probe_device_impl(const TestBlockDriver *t, const char *filename)
{
    test_log_call(t, "bdrv_probe_device", "%s", filename);
    // Score 0 means that the device is not claimed. An empty device_prefix claims every filename.
    if (!strstart(filename, t->device_prefix.c_str(), NULL)) {
        return 0;
    }
    return t->probe_device_score;
}

void parse_filename_impl(const TestBlockDriver *t, const char *filename, YDict *options,
                         Error **errp)
{
    test_log_call(t, "bdrv_parse_filename", "%s", filename);
    // A scripted failure returns before options is touched.
    if (scripted_failure(t, "bdrv_parse_filename", errp)) {
        return;
    }
    // The prefix is built from the current protocol name. For "test-protocol", the filename
    // "test-protocol:disk" goes into options as "disk".
    g_autofree char *prefix = g_strconcat(text_or_dash(t->drv.protocol_name), ":", NULL);
    bdrv_parse_filename_strip_prefix(filename, prefix, options);
}

/* The typed create slot: the branch it was given, by driver name. */
int co_create_impl(const TestBlockDriver *t, BlockdevCreateOptions *opts, Error **errp)
{
    test_log_call(t, "bdrv_co_create", "%s",
                  yapi_enum_lookup(&BlockdevDriver_lookup, opts->driver));
    return scripted_failure(t, "bdrv_co_create", errp);
}

void join_options_impl(const TestBlockDriver *t, YDict *options, YDict *old_options)
{
    test_log_call(t, "bdrv_join_options", "%s", "");
    // With false, a key already present in options keeps its value and old_options only fills in
    // the missing ones.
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
int co_create_tramp(BlockdevCreateOptions *opts, Error **errp)
{
    return co_create_impl(variant_at(I), opts, errp);
}
template <int I>
void join_options_tramp(YDict *options, YDict *old_options)
{
    join_options_impl(variant_at(I), options, old_options);
}

// A common type for storing slots of different signatures. A stored pointer has to be called
// through the slot's real type, which happens because it is written back into the matching
// BlockDriver field.
typedef void (*TestSlotFn)(void);

// Expands the index sequence into one function per index, so entry 3 of the table is the
// trampoline that asks for variant_at(3).
template <template <int> class Tramp, size_t... I>
std::array<TestSlotFn, sizeof...(I)> tramp_table(std::index_sequence<I...>)
{
    return {reinterpret_cast<TestSlotFn>(Tramp<I>::fn)...};
}

// A function template cannot be passed as a template argument, so each trampoline is wrapped in a
// class template whose fn member tramp_table() can name.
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
struct CoCreateTramp {
    static constexpr auto fn = &co_create_tramp<I>;
};
template <int I>
struct JoinOptionsTramp {
    static constexpr auto fn = &join_options_tramp<I>;
};

// One index for each possible variant. The tables below therefore have exactly the size that
// SlotInfo's tramps member expects.
constexpr auto variant_indices = std::make_index_sequence<TEST_DRIVER_MAX_VARIANTS>{};
const auto probe_tramps = tramp_table<ProbeTramp>(variant_indices);
const auto probe_device_tramps = tramp_table<ProbeDeviceTramp>(variant_indices);
const auto parse_filename_tramps = tramp_table<ParseFilenameTramp>(variant_indices);
const auto join_options_tramps = tramp_table<JoinOptionsTramp>(variant_indices);
const auto co_create_tramps = tramp_table<CoCreateTramp>(variant_indices);

/* ---- Slots that take a node ---- */

/* Whether options describe the child key: a reference "key" or options "key.*". */
bool has_child_options(YDict *options, const char *key)
{
    size_t len = strlen(key);
    for (const YDictEntry *e = ydict_first(options); e; e = ydict_next(options, e)) {
        const char *k = ydict_entry_key(e);
        // A prefix match alone is not enough. For the key "file", both "file" and "file.driver"
        // match, while "filename" does not, because its next character is neither the end nor a
        // dot.
        if (!strncmp(k, key, len) && (k[len] == '\0' || k[len] == '.')) {
            return true;
        }
    }
    return false;
}

/*
 * Takes "size" and "filename" out of options, as a driver consumes what it
 * knows, and opens the file child that options describe (formats and
 * filters whose filtered child is the file child).
 */
int test_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    // Each step changes either the node or the options dictionary. test_node_new() passes a copy
    // of the options, so the deletions do not reach bs->options there.
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_open", "%s, 0x%x", node_label(bs), flags);
    // Fails before anything is consumed or opened, so there is nothing to undo.
    if (int ret = scripted_failure(t, "bdrv_open", errp)) {
        return ret;
    }
    bs->supported_read_flags = t->supported_read_flags;
    bs->supported_write_flags = t->supported_write_flags;
    bs->supported_zero_flags = t->supported_zero_flags;
    // Nodes without state skip the size but still have the option removed below.
    if (TestNodeState *s = node_state(bs)) {
        const char *size = ydict_get_try_str(options, "size");
        uint64_t bytes = 0;
        // A size given as a string may carry a suffix, so "64k" becomes 65536. A missing or
        // unparsable string falls through to the integer form.
        if (size && yova_strtosz(size, NULL, &bytes) == 0) {
            s->size = bytes;
        } else {
            // Covers sizes stored as numbers, as test_node_new_sized() does, and gives 0 when
            // there is no usable size.
            s->size = ydict_get_try_int(options, "size", 0);
        }
    }
    ydict_del(options, "size");
    ydict_del(options, "filename");
    for (const std::string &opt : t->strong_opts) {
        // A name ending in a dot stands for a whole group: "server." removes "server.host",
        // "server.port" and the like. Other names remove a single key.
        if (opt.ends_with('.')) {
            ydict_extract_subydict(options, NULL, opt.c_str());
        } else {
            ydict_del(options, opt.c_str());
        }
    }
    /* What the image header would record. */
    pstrcpy(bs->backing_file, sizeof(bs->backing_file), t->backing_file.c_str());
    // Both strings start out equal, as they do when nothing has overridden the image's recorded
    // backing file.
    pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file), t->backing_file.c_str());
    pstrcpy(bs->backing_format, sizeof(bs->backing_format), t->backing_format.c_str());
    // A protocol has no file child, and a filter over its backing child does not use this one.
    // Without file options the open succeeds with no child, so that a test can link one by hand.
    if (!t->drv.protocol_name && !t->drv.filtered_child_is_backing &&
        has_child_options(options, "file")) {
        return bdrv_open_file_child(NULL, options, "file", bs, errp);
    }
    return 0;
}

// The allocation map is keyed by the node's address. It is dropped here so that a later node at
// the same address does not inherit the runs.
void test_close(BlockDriverState *bs)
{
    test_log_call(of_node(bs), "bdrv_close", "%s", node_label(bs));
    test_node_forget_status(bs);
}

// Reports success or the scripted failure; the stored data and the allocation map are not cleared.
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
    // A length fixed on the variant wins over the node's own size, and 0 counts as fixed. A
    // negative value lets the size from open or truncate show through.
    if (t->length >= 0) {
        return t->length;
    }
    TestNodeState *s = node_state(bs);
    return s ? s->size : 0;
}

// On a scripted failure *bsz is left alone, so the caller's values remain. The geometry slot below
// works the same way.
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

// Overwrites the node's exact filename with the variant's on each call, even when the variant's is
// empty.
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
    // The caller gets its own allocated copy, to be released with g_free().
    return g_strdup(t->dirname.c_str());
}

// Simply reports the variant's setting; this slot cannot be scripted to fail.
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
    // Zero stands for "not set", so a variant can raise or replace a limit but cannot reset one to
    // zero or turn variable_length off.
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

// The graph is left unchanged. As the slot returns nothing, a scripted failure reaches the caller
// through errp alone.
void test_add_child(BlockDriverState *parent, BlockDriverState *child, Error **errp)
{
    TestBlockDriver *t = of_node(parent);
    test_log_call(t, "bdrv_add_child", "%s, %s", node_label(parent), node_label(child));
    scripted_failure(t, "bdrv_add_child", errp);
}

// Logs the edge's name, not the child node's, and does not remove the edge.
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

// Like the child slots, this can report its failure only through errp.
void test_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_invalidate_cache", "%s", node_label(bs));
    scripted_failure(t, "bdrv_co_invalidate_cache", errp);
}

/* ---- Snapshot slots over the variant's table ---- */

std::vector<YOVASnapshotInfo> &snapshot_table(BlockDriverState *bs)
{
    // Tables belong to the variant and are keyed by node name, so a later node of the same name
    // sees the earlier snapshots. All unnamed nodes share the "-" table. A first lookup creates an
    // empty table.
    return of_node(bs)->snapshots[node_label(bs)];
}

/* The first snapshot matching whichever of id and name is given. */
std::vector<YOVASnapshotInfo>::iterator find_snapshot(std::vector<YOVASnapshotInfo> &table,
                                                      const char *id, const char *name)
{
    // A null id or name places no condition. When both are given both must match, and when neither
    // is given the first snapshot matches.
    return std::find_if(table.begin(), table.end(), [id, name](const YOVASnapshotInfo &sn) {
        return (!id || !strcmp(sn.id_str, id)) && (!name || !strcmp(sn.name, name));
    });
}

// Sets the error and returns the code together, so that callers can return its result directly.
int no_snapshot(const TestBlockDriver *t, const char *id, const char *name, Error **errp)
{
    error_setg(errp, TEST_DRIVER_MSG_NO_SNAPSHOT, t->drv.format_name, text_or_dash(id),
               text_or_dash(name));
    return -ENOENT;
}

int test_snapshot_create(BlockDriverState *bs, YOVASnapshotInfo *sn)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_snapshot_create", "%s, %s, %" PRIu64, node_label(bs), sn->name,
                  sn->vm_state_size);
    if (int ret = scripted_failure(t, "bdrv_snapshot_create")) {
        return ret;
    }
    std::vector<YOVASnapshotInfo> &table = snapshot_table(bs);
    YOVASnapshotInfo copy = *sn;
    // An id supplied by the caller is kept. Otherwise the stored copy is numbered from the table's
    // size, so the first snapshot becomes "1" and the third "3".
    if (!copy.id_str[0]) {
        snprintf(copy.id_str, sizeof(copy.id_str), "%zu", table.size() + 1);
    }
    table.push_back(copy);
    return 0;
}

// Only checks that the snapshot exists; the node's data stays as it is.
int test_snapshot_goto(BlockDriverState *bs, const char *id)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_snapshot_goto", "%s, %s", node_label(bs), id);
    if (int ret = scripted_failure(t, "bdrv_snapshot_goto")) {
        return ret;
    }
    std::vector<YOVASnapshotInfo> &table = snapshot_table(bs);
    // The argument is tried as an id across the whole table before it is tried as a name, so an id
    // match takes precedence.
    bool found = find_snapshot(table, id, nullptr) != table.end() ||
                 find_snapshot(table, nullptr, id) != table.end();
    return found ? 0 : -ENOENT;
}

int test_snapshot_delete(BlockDriverState *bs, const char *id, const char *name, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_snapshot_delete", "%s, %s, %s", node_label(bs), text_or_dash(id),
                  text_or_dash(name));
    if (int ret = scripted_failure(t, "bdrv_snapshot_delete", errp)) {
        return ret;
    }
    // The table is looked up only after the failure check; the reference stays usable because
    // nothing adds a node's table before the erase.
    std::vector<YOVASnapshotInfo> &table = snapshot_table(bs);
    auto it = find_snapshot(table, id, name);
    if (it == table.end()) {
        return no_snapshot(t, id, name, errp);
    }
    // Removes one entry only, the first that matches; later duplicates stay.
    table.erase(it);
    return 0;
}

int test_snapshot_list(BlockDriverState *bs, YOVASnapshotInfo **psn_info)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_snapshot_list", "%s", node_label(bs));
    if (int ret = scripted_failure(t, "bdrv_snapshot_list")) {
        return ret;
    }
    std::vector<YOVASnapshotInfo> &table = snapshot_table(bs);
    *psn_info = g_new0(YOVASnapshotInfo, table.size());
    // The array is a copy that belongs to the caller, who releases it with g_free(). An empty
    // table gives a null array and the count 0.
    std::copy(table.begin(), table.end(), *psn_info);
    return table.size();
}

// Checks that the snapshot exists and loads nothing. Unlike test_snapshot_goto(), it treats id and
// name as separate conditions.
int test_snapshot_load_tmp(BlockDriverState *bs, const char *id, const char *name, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_snapshot_load_tmp", "%s, %s, %s", node_label(bs), text_or_dash(id),
                  text_or_dash(name));
    if (int ret = scripted_failure(t, "bdrv_snapshot_load_tmp", errp)) {
        return ret;
    }
    std::vector<YOVASnapshotInfo> &table = snapshot_table(bs);
    return find_snapshot(table, id, name) == table.end() ? no_snapshot(t, id, name, errp) : 0;
}

/* ---- Creation, amendment and deletion ---- */

int collect_opt(void *opaque, const char *name, const char *value, Error **)
{
    (*static_cast<std::map<std::string, std::string> *>(opaque))[name] = value;
    // Zero tells yova_opt_foreach() to go on to the next option.
    return 0;
}

/*
 * The options it was given, name=value sorted by name (sets built from
 * dictionaries have no order); the last value of a repeated name, the one
 * every lookup finds.
 */
int test_co_create_opts(BlockDriver *drv, const char *filename, YovaOpts *opts, Error **errp)
{
    // Creation has no node yet, so the variant is found from the driver record instead.
    TestBlockDriver *t = test_block_driver_of(drv);
    assert(t);
    // The map does both jobs at once: it sorts the names, and a repeated name overwrites its
    // earlier value.
    std::map<std::string, std::string> given;
    yova_opt_foreach(opts, collect_opt, &given, nullptr);
    std::string joined;
    for (const auto &[name, value] : given) {
        // Puts a comma before each entry except the first, giving for example
        // "cluster_size=64k,size=1M".
        joined += (joined.empty() ? "" : ",") + name + "=" + value;
    }
    test_log_call(t, "bdrv_co_create_opts", "%s, %s", filename, joined.c_str());
    return scripted_failure(t, "bdrv_co_create_opts", errp);
}

// Logs the driver branch of the options and the force flag. The amendment itself changes nothing.
int test_co_amend(BlockDriverState *bs, BlockdevAmendOptions *opts, bool force, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_amend", "%s, %s, %d", node_label(bs),
                  yapi_enum_lookup(&BlockdevDriver_lookup, opts->driver), force);
    return scripted_failure(t, "bdrv_co_amend", errp);
}

int test_co_delete_file(BlockDriverState *bs, Error **errp)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_delete_file", "%s", node_label(bs));
    return scripted_failure(t, "bdrv_co_delete_file", errp);
}

int test_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    TestBlockDriver *t = of_node(state->bs);
    test_log_call(t, "bdrv_reopen_prepare", "%s, 0x%x", node_label(state->bs), state->flags);
    // A failing prepare leaves all options in place.
    if (int ret = scripted_failure(t, "bdrv_reopen_prepare", errp)) {
        return ret;
    }
    // Takes out the options the variant declares changeable, as test_open() takes out those it
    // knows. What remains in state->options was not accepted by this driver.
    for (const std::string &opt : t->mutable_opts) {
        ydict_del(state->options, opt.c_str());
    }
    return 0;
}

// Prepare stores nothing on the variant or the node, so commit, the later commit step and abort
// have nothing to apply or undo and just log.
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

// Records the request in the log but leaves the node's own backing strings as test_open() set
// them.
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
    // Only this field of the result is filled in, and only on success.
    result->corruptions = t->check_corruptions;
    return 0;
}

bool test_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_recurse_can_replace", "%s, %s", node_label(bs),
                  node_label(to_replace));
    // The answer is the variant's setting and does not depend on which node is to be replaced.
    return t->can_replace;
}

/* Slots that only tell that they ran. */
#define TEST_LOGGING_SLOT(slot) \
    void test_##slot(BlockDriverState *bs) \
    { \
        test_log_call(of_node(bs), #slot, "%s", node_label(bs)); \
    }
// The macro puts test_ before the full slot name, so this defines test_bdrv_drain_begin(). The
// slot table refers to it by that longer name.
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

// The scripted failure here means "no medium". Which errno was scripted makes no difference.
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

// Can refuse a permission change through a scripted failure. test_set_perm() and the abort slot
// only log, so the log shows which of the two followed the check.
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
    // Fills nperm and nshared by the common rules. c may be null here, which is why the log line
    // above checks it.
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
}

/* ---- Request slots ---- */

/* The allocation map's part in the request slots (defined with the map below). */
bool map_reads_backing(BlockDriverState *bs);
int read_through_backing(TestBlockDriver *t, BlockDriverState *bs, int64_t offset,
                         int64_t bytes, YOVAIOVector *yiov, size_t yiov_offset);
void map_mark_written(BlockDriverState *bs, int64_t offset, int64_t bytes, int status, int ret);

/* Parks the calling coroutine while the slot's gate is closed. */
void gate_pass(TestBlockDriver *t, const char *slot)
{
    {
        // The check and the parking share one critical section. An opener therefore either finds
        // this coroutine in the list or has already opened the gate, and no wake-up is lost.
        std::lock_guard<std::mutex> guard(t->data_lock);
        auto gate =
            std::find_if(t->gates.begin(), t->gates.end(),
                         [slot](const TestBlockDriver::Gate &g) { return g.slot == slot; });
        // A slot whose gate was never used has no entry and counts as open.
        if (gate == t->gates.end() || !gate->closed) {
            return;
        }
        gate->parked.push_back(yova_coroutine_self());
    }
    // Yields with data_lock released, because opening the gate takes that lock. After waking, the
    // gate is not checked again, so the request goes on even if it has been closed meanwhile.
    yova_coroutine_yield();
}

void data_read(TestBlockDriver *t, int64_t offset, uint8_t *buf, size_t len)
{
    if (len == 0) {
        return; /* a zero-length request may come without a buffer */
    }
    std::lock_guard<std::mutex> guard(t->data_lock);
    // Clearing the buffer first makes everything past the end of the stored data read as zeros,
    // for a file as well as for memory.
    memset(buf, 0, len);
    if (t->data_fd >= 0) {
        // A short count is accepted: it means that the file ended, and the rest of the buffer is
        // already zero.
        ssize_t got = pread(t->data_fd, buf, len, offset);
        assert(got >= 0);
        return;
    }
    if ((uint64_t)offset < t->data.size()) {
        // Limits the copy to what is stored. With 4096 bytes held, a 1024-byte read at 3584 copies
        // 512 bytes and leaves 512 zeros.
        size_t n = MIN(len, t->data.size() - offset);
        memcpy(buf, t->data.data() + offset, n);
    }
}

void data_write(TestBlockDriver *t, int64_t offset, const uint8_t *buf, size_t len)
{
    std::lock_guard<std::mutex> guard(t->data_lock);
    if (t->data_fd >= 0) {
        ssize_t put = pwrite(t->data_fd, buf, len, offset);
        // A short write counts as a broken test environment, not as an I/O error for the request
        // to return.
        assert(put == (ssize_t)len);
        return;
    }
    // Grows the store as needed and fills gaps with zeros. Writing 512 bytes at 4096 into an empty
    // store leaves 4608 bytes, the first 4096 of them zero.
    if (t->data.size() < offset + len) {
        t->data.resize(offset + len);
    }
    // A zero-length request may have a null buffer, which must not reach memcpy().
    if (len) {
        memcpy(t->data.data() + offset, buf, len);
    }
}

/* Reports the variant's file event on the file child; whether the request goes there too. */
bool pass_to_file(TestBlockDriver *t, BlockDriverState *bs)
{
    if (!bs->file) {
        return false;
    }
    // BLKDBG__MAX means that no event is configured. The event is reported even when the data then
    // stays in this node, and a breakpoint in the child's driver may park the request here.
    if (t->file_event != BLKDBG__MAX) {
        bdrv_co_debug_event(bs->file->bs, t->file_event);
    }
    return t->io_through_file;
}

/* Counts a read of bs's data for each cluster it touches, when the test counts them. */
void count_read(TestBlockDriver *t, const BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    std::lock_guard<std::mutex> guard(t->data_lock);
    int64_t cluster = t->read_count_cluster;
    // Counting is off while the cluster size is not positive. Empty requests are left out too, as
    // the last-cluster formula below needs at least one byte.
    if (cluster <= 0 || bytes <= 0) {
        return;
    }
    std::vector<int> &counts = t->read_counts[bs];
    // Uses the last byte, not the end, to avoid counting one cluster too many. With 65536-byte
    // clusters, 1000 bytes at 65000 end at byte 65999, so clusters 0 and 1 each gain one.
    size_t last = (offset + bytes - 1) / cluster;
    if (counts.size() <= last) {
        counts.resize(last + 1);
    }
    for (size_t c = offset / cluster; c <= last; c++) {
        counts[c]++;
    }
}

int do_read(TestBlockDriver *t, BlockDriverState *bs, const char *slot, int64_t offset,
            int64_t bytes, YOVAIOVector *yiov, size_t yiov_offset)
{
    // The gate comes first, so a failure scripted while the request is parked still applies to it.
    gate_pass(t, slot);
    if (int ret = scripted_failure(t, slot)) {
        return ret;
    }
    // Reads that were scripted to fail have returned by now and are not counted.
    count_read(t, bs, offset, bytes);
    // The data goes through a flat buffer, since the store works on one contiguous range while the
    // vector may be scattered.
    std::vector<uint8_t> buf(bytes);
    data_read(t, offset, buf.data(), bytes);
    yova_iovec_from_buf(yiov, yiov_offset, buf.data(), bytes);
    return 0;
}

/*
 * The next result test_block_driver_answer() queued for slot, if any. The
 * write slots take it before their scripted failure: a negative one fails
 * that write alone (0 lets it through), so a test can fail the n-th write
 * of a sequence.
 */
bool queued_answer(TestBlockDriver *t, const char *slot, int *ret)
{
    // Uses ops_lock, not the data_lock of the gates and the store; the lock is released before the
    // write goes on.
    std::lock_guard<std::mutex> guard(t->ops_lock);
    auto it = t->answers.find(slot);
    if (it == t->answers.end() || it->second.empty()) {
        return false;
    }
    *ret = it->second.front();
    it->second.pop_front();
    return true;
}

int do_write(TestBlockDriver *t, const char *slot, int64_t offset, int64_t bytes,
             YOVAIOVector *yiov, size_t yiov_offset)
{
    gate_pass(t, slot);
    int answer = 0;
    // The answer is used up either way. A zero or positive one does not settle the result, because
    // the scripted failure below is still consulted.
    if (queued_answer(t, slot, &answer) && answer < 0) {
        return answer;
    }
    if (int ret = scripted_failure(t, slot)) {
        return ret;
    }
    // Nothing is stored before this point, so a failed write leaves the old data intact.
    std::vector<uint8_t> buf(bytes);
    yova_iovec_to_buf(yiov, yiov_offset, buf.data(), bytes);
    data_write(t, offset, buf.data(), bytes);
    return 0;
}

int test_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                        size_t yiov_offset, BdrvRequestFlags flags)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_preadv_part", "%s, %" PRId64 ", %" PRId64 ", %zu, %d, 0x%x",
                  node_label(bs), offset, bytes, yiov_offset, yiov->niov, (unsigned)flags);
    // Once the read goes to the file child, this slot's own gate, scripted failure, read counts
    // and allocation map play no part.
    if (pass_to_file(t, bs)) {
        return bdrv_co_preadv_part(bs->file, offset, bytes, yiov, yiov_offset, flags);
    }
    // With the allocation map in use and a backing node present, each part of the range may come
    // from a different node, so the read is split.
    if (map_reads_backing(bs)) {
        return read_through_backing(t, bs, offset, bytes, yiov, yiov_offset);
    }
    return do_read(t, bs, "bdrv_co_preadv_part", offset, bytes, yiov, yiov_offset);
}

int test_co_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_pwritev_part", "%s, %" PRId64 ", %" PRId64 ", %zu, %d, 0x%x",
                  node_label(bs), offset, bytes, yiov_offset, yiov->niov, (unsigned)flags);
    // A write passed to the file child is not recorded in this node's allocation map.
    if (pass_to_file(t, bs)) {
        return bdrv_co_pwritev_part(bs->file, offset, bytes, yiov, yiov_offset, flags);
    }
    // The result is kept instead of returned at once, because the map must learn of the write, and
    // map_mark_written() ignores a failed one.
    int ret = do_write(t, "bdrv_co_pwritev_part", offset, bytes, yiov, yiov_offset);
    map_mark_written(bs, offset, bytes, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID, ret);
    return ret;
}

/* The compressed forms store the data as it came: only the call shows that it was compressed. */
int test_co_pwritev_compressed_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    YOVAIOVector *yiov, size_t yiov_offset)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_pwritev_compressed_part", "%s, %" PRId64 ", %" PRId64 ", %zu, %d",
                  node_label(bs), offset, bytes, yiov_offset, yiov->niov);
    // Uses this slot's own gate and failure, and stores in this node even when io_through_file is
    // set.
    int ret = do_write(t, "bdrv_co_pwritev_compressed_part", offset, bytes, yiov, yiov_offset);
    map_mark_written(bs, offset, bytes, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID, ret);
    return ret;
}

int test_co_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               YOVAIOVector *yiov)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_pwritev_compressed", "%s, %" PRId64 ", %" PRId64 ", %d",
                  node_label(bs), offset, bytes, yiov->niov);
    // This form has no vector offset, so the data is taken from the vector's start.
    int ret = do_write(t, "bdrv_co_pwritev_compressed", offset, bytes, yiov, 0);
    map_mark_written(bs, offset, bytes, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID, ret);
    return ret;
}

// Unlike the _part form, this one does not consult the allocation map: it reads the variant's own
// store even when there is a backing node.
int test_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                   BdrvRequestFlags flags)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_preadv", "%s, %" PRId64 ", %" PRId64 ", %d, 0x%x", node_label(bs),
                  offset, bytes, yiov->niov, (unsigned)flags);
    if (pass_to_file(t, bs)) {
        return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
    }
    return do_read(t, bs, "bdrv_co_preadv", offset, bytes, yiov, 0);
}

// Stores the data without marking the range in the allocation map; the _part and compressed forms
// do mark it.
int test_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                    BdrvRequestFlags flags)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_pwritev", "%s, %" PRId64 ", %" PRId64 ", %d, 0x%x",
                  node_label(bs), offset, bytes, yiov->niov, (unsigned)flags);
    if (pass_to_file(t, bs)) {
        return bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
    }
    return do_write(t, "bdrv_co_pwritev", offset, bytes, yiov, 0);
}

// Converts sectors to bytes and then follows the common read path. With 512-byte sectors, 3
// sectors at sector 8 become 1536 bytes at 4096.
int test_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors, YOVAIOVector *yiov)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_readv", "%s, %" PRId64 ", %d, %d", node_label(bs), sector_num,
                  nb_sectors, yiov->niov);
    return do_read(t, bs, "bdrv_co_readv", sector_num * BDRV_SECTOR_SIZE,
                   (int64_t)nb_sectors * BDRV_SECTOR_SIZE, yiov, 0);
}

int test_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors, YOVAIOVector *yiov,
                   BdrvRequestFlags flags)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_writev", "%s, %" PRId64 ", %d, %d, 0x%x", node_label(bs),
                  sector_num, nb_sectors, yiov->niov, (unsigned)flags);
    // The count is widened before multiplying, so that a large int sector count does not overflow.
    return do_write(t, "bdrv_co_writev", sector_num * BDRV_SECTOR_SIZE,
                    (int64_t)nb_sectors * BDRV_SECTOR_SIZE, yiov, 0);
}

/* A callback-style request, carried out from a bottom half of the node's context. */
struct TestAioRequest {
    // A raw pointer: the variant has to outlive the request.
    TestBlockDriver *t;
    bool write;
    int64_t offset, bytes;
    // Borrowed from the submitter and used only when the bottom half runs, so it must stay valid
    // until the callback.
    YOVAIOVector *yiov;
    BlockCompletionFunc *cb;
    void *opaque;
};

BlockAIOCB test_aiocb; /* what a submission returns: the request path only tests it for null */

// Moves the data and calls back with 0. Scripted failures were already handled at submission, so a
// queued request always reports success.
void test_aio_bh(void *opaque)
{
    TestAioRequest *r = static_cast<TestAioRequest *>(opaque);
    std::vector<uint8_t> buf(r->bytes);
    if (r->write) {
        yova_iovec_to_buf(r->yiov, 0, buf.data(), r->bytes);
        data_write(r->t, r->offset, buf.data(), r->bytes);
    } else {
        data_read(r->t, r->offset, buf.data(), r->bytes);
        yova_iovec_from_buf(r->yiov, 0, buf.data(), r->bytes);
    }
    // Comes after the copy, so a reader finds its vector filled, and before the delete, because cb
    // and opaque are read from the request.
    r->cb(r->opaque, 0);
    delete r;
}

BlockAIOCB *test_aio_submit(BlockDriverState *bs, const char *slot, bool write, int64_t offset,
                            int64_t bytes, YOVAIOVector *yiov, BdrvRequestFlags flags,
                            BlockCompletionFunc *cb, void *opaque)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, slot, "%s, %" PRId64 ", %" PRId64 ", %d, 0x%x", node_label(bs), offset,
                  bytes, yiov->niov, (unsigned)flags);
    // A null return means that nothing was queued and cb will not be called.
    if (test_slot_errno(t, slot)) {
        return nullptr;
    }
    // The new request belongs to the bottom half, which deletes it after the callback.
    aio_bh_schedule_oneshot_full(bdrv_get_aio_context(bs), test_aio_bh,
                                 new TestAioRequest{t, write, offset, bytes, yiov, cb, opaque},
                                 "test-aio");
    return &test_aiocb;
}

BlockAIOCB *test_aio_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                            YOVAIOVector *yiov, BdrvRequestFlags flags, BlockCompletionFunc *cb,
                            void *opaque)
{
    return test_aio_submit(bs, "bdrv_aio_preadv", false, offset, bytes, yiov, flags, cb,
                           opaque);
}

BlockAIOCB *test_aio_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                             YOVAIOVector *yiov, BdrvRequestFlags flags,
                             BlockCompletionFunc *cb, void *opaque)
{
    return test_aio_submit(bs, "bdrv_aio_pwritev", true, offset, bytes, yiov, flags, cb,
                           opaque);
}

int test_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          BdrvRequestFlags flags)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_pwrite_zeroes", "%s, %" PRId64 ", %" PRId64 ", 0x%x",
                  node_label(bs), offset, bytes, (unsigned)flags);
    gate_pass(t, "bdrv_co_pwrite_zeroes");
    if (int ret = scripted_failure(t, "bdrv_co_pwrite_zeroes")) {
        return ret;
    }
    // Lets a variant act like a driver without a fast way to write zeroes: a caller that forbids
    // the fallback gets -ENOTSUP, and others get the zeroes written below.
    if (t->refuse_no_fallback_zeroes && (flags & BDRV_REQ_NO_FALLBACK)) {
        return -ENOTSUP;
    }
    // Zeroes are really written, because the store may hold older data in the range.
    std::vector<uint8_t> zeroes(bytes);
    data_write(t, offset, zeroes.data(), bytes);
    // Reached only on success, hence the fixed 0. The range becomes allocated and known to be
    // zero, so reads no longer go to a backing node.
    map_mark_written(bs, offset, bytes, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID, 0);
    return 0;
}

#define TEST_FLUSH_SLOT(slot) \
    int test_##slot(BlockDriverState *bs) \
    { \
        TestBlockDriver *t = of_node(bs); \
        test_log_call(t, #slot, "%s", node_label(bs)); \
        return scripted_failure(t, #slot); \
    }
// Each expansion defines a test_bdrv_... function that returns the scripted failure. Stored data
// needs no flushing.
TEST_FLUSH_SLOT(bdrv_co_flush)
TEST_FLUSH_SLOT(bdrv_co_flush_to_disk)
TEST_FLUSH_SLOT(bdrv_co_flush_to_os)

void test_co_debug_event(BlockDriverState *bs, BlkdebugEvent event)
{
    test_log_call(of_node(bs), "bdrv_co_debug_event", "%s, %s", node_label(bs),
                  yapi_enum_lookup(&BlkdebugEvent_lookup, event));
    // Comes after the log entry, so a test finds the event in the log while the request is still
    // parked.
    test_debug_event_suspend(of_node(bs), event);
}

/* ---- The slot table ---- */

struct SlotInfo {
    // The BlockDriver field's name, which is also the key for scripted failures, queued answers
    // and gates.
    const char *name;
    // Byte position of the field in BlockDriver; slot_field() adds it to the variant's driver
    // record.
    size_t offset;
    // At most one of impl and tramps is set. With both null the slot can be listed and emptied but
    // not filled.
    TestSlotFn impl;                                                /* slots that take a node */
    const std::array<TestSlotFn, TEST_DRIVER_MAX_VARIANTS> *tramps; /* slots that do not */
    // Whether the slot's implementation looks at scripted failures; test_block_driver_fail()
    // refuses the others.
    bool can_fail;
};

/* The implementation converts to the slot's own type, or the table does not compile. */
template <typename Slot>
TestSlotFn checked(Slot impl)
{
    // By now the argument has been converted to the field's own type, so a wrong signature was
    // rejected before this cast erases it.
    return reinterpret_cast<TestSlotFn>(impl);
}

// For slots that have no implementation here.
#define SLOT(name) \
    { \
#name, offsetof(BlockDriver, name), nullptr, nullptr, false \
    }
// The field's type is given to checked() explicitly, so that the compiler compares the function
// with the field instead of deducing the type from the function.
#define IMPL(name, impl, can_fail) \
    { \
#name, offsetof(BlockDriver, name), checked < decltype(BlockDriver::name)>(impl), \
            nullptr, can_fail \
    }
// Stores the address of the whole trampoline table; the entry is chosen later from the variant's
// index.
#define TRAMP(name, tramps, can_fail) \
    { \
#name, offsetof(BlockDriver, name), nullptr, &tramps, can_fail \
    }

// An entry's can_fail flag must agree with its implementation. Names are looked up by search, so
// the order matters only to test_block_driver_slot_names(), which lists them in this order.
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
    TRAMP(bdrv_co_create, co_create_tramps, true),
    IMPL(bdrv_co_create_opts, test_co_create_opts, true),
    SLOT(bdrv_amend_options),
    IMPL(bdrv_make_empty, test_make_empty, true),
    IMPL(bdrv_refresh_filename, test_refresh_filename, false),
    SLOT(bdrv_gather_child_options),
    IMPL(bdrv_dirname, test_dirname, true),
    IMPL(bdrv_cancel_in_flight, test_bdrv_cancel_in_flight, false),
    IMPL(bdrv_inactivate, test_inactivate, true),
    IMPL(bdrv_snapshot_create, test_snapshot_create, true),
    IMPL(bdrv_snapshot_goto, test_snapshot_goto, true),
    IMPL(bdrv_snapshot_delete, test_snapshot_delete, true),
    IMPL(bdrv_snapshot_list, test_snapshot_list, true),
    IMPL(bdrv_snapshot_load_tmp, test_snapshot_load_tmp, true),
    IMPL(bdrv_co_change_backing_file, test_co_change_backing_file, true),
    IMPL(bdrv_debug_breakpoint, test_debug_breakpoint, false),
    IMPL(bdrv_debug_remove_breakpoint, test_debug_remove_breakpoint, false),
    IMPL(bdrv_debug_resume, test_debug_resume, false),
    IMPL(bdrv_debug_is_suspended, test_debug_is_suspended, false),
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
    IMPL(bdrv_co_amend, test_co_amend, true),
    IMPL(bdrv_aio_preadv, test_aio_preadv, true),
    IMPL(bdrv_aio_pwritev, test_aio_pwritev, true),
    IMPL(bdrv_aio_flush, test_aio_flush, true),
    IMPL(bdrv_co_readv, test_co_readv, true),
    IMPL(bdrv_co_preadv, test_co_preadv, true),
    IMPL(bdrv_co_preadv_part, test_co_preadv_part, true),
    IMPL(bdrv_co_writev, test_co_writev, true),
    IMPL(bdrv_co_pwritev, test_co_pwritev, true),
    IMPL(bdrv_co_pwritev_part, test_co_pwritev_part, true),
    IMPL(bdrv_co_pwrite_zeroes, test_co_pwrite_zeroes, true),
    IMPL(bdrv_co_pdiscard, test_co_pdiscard, true),
    IMPL(bdrv_co_copy_range_from, test_co_copy_range_from, true),
    IMPL(bdrv_co_copy_range_to, test_co_copy_range_to, true),
    IMPL(bdrv_co_block_status, test_block_status_slot, true),
    IMPL(bdrv_co_preadv_snapshot, test_co_preadv_snapshot, true),
    IMPL(bdrv_co_snapshot_block_status, test_co_snapshot_block_status, true),
    IMPL(bdrv_co_pdiscard_snapshot, test_co_pdiscard_snapshot, true),
    IMPL(bdrv_co_invalidate_cache, test_co_invalidate_cache, true),
    IMPL(bdrv_co_flush, test_bdrv_co_flush, true),
    IMPL(bdrv_co_delete_file, test_co_delete_file, true),
    IMPL(bdrv_co_flush_to_disk, test_bdrv_co_flush_to_disk, true),
    IMPL(bdrv_co_flush_to_os, test_bdrv_co_flush_to_os, true),
    IMPL(bdrv_co_truncate, test_co_truncate, true),
    IMPL(bdrv_co_getlength, test_getlength, true),
    SLOT(bdrv_co_get_allocated_file_size),
    SLOT(bdrv_measure),
    IMPL(bdrv_co_pwritev_compressed, test_co_pwritev_compressed, true),
    IMPL(bdrv_co_pwritev_compressed_part, test_co_pwritev_compressed_part, true),
    IMPL(bdrv_co_get_info, test_co_get_info, true),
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
    IMPL(bdrv_co_debug_event, test_co_debug_event, false),
    SLOT(bdrv_supports_persistent_dirty_bitmap),
    IMPL(bdrv_co_can_store_new_dirty_bitmap, test_co_can_store_new_dirty_bitmap, true),
    IMPL(bdrv_co_remove_persistent_dirty_bitmap, test_co_remove_persistent_dirty_bitmap, true),
};

// Returns null for an unknown name, which the public functions turn into false or, for the offset,
// (size_t)-1.
const SlotInfo *find_slot(const char *name)
{
    for (const SlotInfo &slot : slot_table) {
        if (!strcmp(slot.name, name)) {
            return &slot;
        }
    }
    return nullptr;
}

// Treats the field at the slot's offset as a generic function pointer. This works because each
// table entry names a function pointer member of BlockDriver.
TestSlotFn *slot_field(TestBlockDriver *t, const SlotInfo *slot)
{
    return reinterpret_cast<TestSlotFn *>(reinterpret_cast<char *>(&t->drv) + slot->offset);
}

// Slots without a node get the trampoline made for this variant's index, so the index must be
// assigned before a slot is filled.
TestSlotFn slot_impl(const TestBlockDriver *t, const SlotInfo *slot)
{
    return slot->tramps ? (*slot->tramps)[t->index] : slot->impl;
}

// What each kind of driver starts with. Other slots stay null until a test fills them.
const char *const protocol_slots[] = {"bdrv_probe_device", "bdrv_parse_filename", "bdrv_open",
                                      "bdrv_close", "bdrv_co_getlength"};
const char *const format_slots[] = {"bdrv_probe", "bdrv_open", "bdrv_close",
                                    "bdrv_co_getlength", "bdrv_make_empty"};
// Filters have no length slot of their own at first.
const char *const filter_slots[] = {"bdrv_open", "bdrv_close"};

// Claims the lowest free index and enters the variant in both lookup tables under one lock, so
// neither is seen without the other. Returns -1 when all indexes are in use.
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
    // Indexed by base, so the order must follow TestDriverBase.
    static const char *const default_names[] = {"test-protocol", "test-format", "test-filter"};
    TestBlockDriver *t = new TestBlockDriver();

    // Has to come before any slot is filled, since slot_impl() picks trampolines by this index.
    t->index = take_index(t);
    assert(t->index >= 0);
    // Makes room for the state that node_state() looks for in each node's opaque.
    t->drv.instance_size = sizeof(TestNodeState);

    const char *name = format_name ? format_name : default_names[base];
    std::span<const char *const> slots;
    switch (base) {
    case TEST_DRIVER_PROTOCOL:
        // A protocol uses the same name for its format and its protocol.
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
        // Catches a name in the default lists that is missing from the slot table or has no
        // implementation.
        assert(filled);
    }
    return t;
}

TestBlockDriver *test_block_driver_registered(TestDriverBase base, const char *format_name)
{
    BlockDriver *drv;
    // Walks all registered drivers. test_block_driver_of() gives null for those that are not
    // variants, and they are skipped.
    YLIST_FOREACH (drv, &bdrv_drivers, list) {
        TestBlockDriver *t = test_block_driver_of(drv);
        // Only the name is compared: an existing variant is returned with its current settings,
        // whatever base is asked for. format_name must not be null.
        if (t && t->format_name == format_name) {
            return t;
        }
    }
    TestBlockDriver *t = test_block_driver_new(base, format_name);
    /* Opening attaches children, which needs the parent's masks for them. */
    if (base != TEST_DRIVER_PROTOCOL) {
        test_block_driver_fill(t, "bdrv_child_perm");
    }
    bdrv_register(&t->drv);
    return t;
}

void test_block_driver_free(TestBlockDriver *t)
{
    // A non-null le_prev means that the record is linked into a list. Null is accepted and
    // ignored.
    if (!t || t->drv.list.le_prev) {
        return; /* registered records live as long as the driver list */
    }
    // Held until the variant is deleted, so that no lookup by record or index can find it half
    // removed.
    std::lock_guard<std::mutex> guard(fixture_lock);
    if (t->data_fd >= 0) {
        close(t->data_fd);
    }
    variants.erase(&t->drv);
    // Frees the index, and with it the trampolines, for the next variant.
    by_index[t->index] = nullptr;
    // Log entries hold a bare pointer that test_block_calls() follows to get the format name, so
    // they have to go with the variant.
    std::erase_if(call_log, [t](const auto &entry) { return entry.first == t; });
    delete t;
}

// The test for "is this one of ours": null for any driver record that does not belong to a live
// variant.
TestBlockDriver *test_block_driver_of(const BlockDriver *drv)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    auto it = variants.find(drv);
    return it == variants.end() ? nullptr : it->second;
}

void test_block_driver_set_names(TestBlockDriver *t, const char *format_name,
                                 const char *protocol_name)
{
    // The variant keeps its own copy and the driver record points into it. The pointer is set
    // again after the assignment, which may have moved the text.
    t->format_name = format_name;
    t->drv.format_name = t->format_name.c_str();
    t->protocol_name = protocol_name ? protocol_name : "";
    // The record needs null, not an empty name, when there is no protocol; test_open() tells
    // protocols from other drivers by it.
    t->drv.protocol_name = protocol_name ? t->protocol_name.c_str() : nullptr;
}

void test_block_driver_set_strong_runtime_opts(TestBlockDriver *t,
                                               const std::vector<std::string> &opts)
{
    // The strings are stored first, because the array built below points into them. The caller's
    // vector may go away afterwards.
    t->strong_opts = opts;
    t->strong_opts_array.clear();
    for (const std::string &opt : t->strong_opts) {
        t->strong_opts_array.push_back(opt.c_str());
    }
    // A null entry ends the list for readers of the driver record.
    t->strong_opts_array.push_back(nullptr);
    // Set last, as adding entries may have moved the array.
    t->drv.strong_runtime_opts = t->strong_opts_array.data();
}

void test_block_driver_set_reopen_mutable_opts(TestBlockDriver *t,
                                               const std::vector<std::string> &opts)
{
    // Same scheme as for the strong options: own copies, an array of pointers into them and a
    // closing null.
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
    // Built once, on the first call, in the slot table's order; the reference stays valid for the
    // rest of the run.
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
    // Zero is a possible offset, so an unknown slot gives the largest size_t instead.
    return info ? info->offset : (size_t)-1;
}

bool test_block_driver_has_impl(const char *slot)
{
    const SlotInfo *info = find_slot(slot);
    // Slots listed with SLOT have neither form and give false.
    return info && (info->impl || info->tramps);
}

// Puts the implementation into the driver record, replacing what is there. False means an unknown
// slot or one without an implementation, and the record is unchanged.
bool test_block_driver_fill(TestBlockDriver *t, const char *slot)
{
    const SlotInfo *info = find_slot(slot);
    if (!info || !test_block_driver_has_impl(slot)) {
        return false;
    }
    *slot_field(t, info) = slot_impl(t, info);
    return true;
}

// Works for every slot in the table, also those that cannot be filled.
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
    // The cast is needed only to share slot_field(); the field is read, not written.
    return info && *slot_field(const_cast<TestBlockDriver *>(t), info);
}

// err is a positive errno, and 0 removes the failure again. The failure lasts until it is changed,
// unlike the queued answers, which are used once.
bool test_block_driver_fail(TestBlockDriver *t, const char *slot, int err)
{
    const SlotInfo *info = find_slot(slot);
    // Refuses slots whose implementation would ignore the failure, so a test finds out at once.
    if (!info || !info->can_fail) {
        return false;
    }
    std::lock_guard<std::mutex> guard(fixture_lock);
    // Removing the old entry first keeps at most one failure per slot.
    std::erase_if(t->failures, [slot](const auto &f) { return f.first == slot; });
    if (err) {
        t->failures.emplace_back(slot, err);
    }
    return true;
}

void test_block_driver_fill_io(TestBlockDriver *t, TestIoSlots kind)
{
    // Indexed by kind, so the rows must follow the order of TestIoSlots.
    static const char *const slots[][2] = {
        {"bdrv_co_preadv_part", "bdrv_co_pwritev_part"},
        {"bdrv_co_preadv", "bdrv_co_pwritev"},
        {"bdrv_aio_preadv", "bdrv_aio_pwritev"},
        {"bdrv_co_readv", "bdrv_co_writev"},
    };
    // Clears all four pairs first, so that afterwards exactly one read and write pair is filled,
    // whatever the variant had before.
    for (const auto &pair : slots) {
        for (const char *slot : pair) {
            test_block_driver_empty(t, slot);
        }
    }
    for (const char *slot : slots[kind]) {
        test_block_driver_fill(t, slot);
    }
}

// Switches the variant's data from memory to a file. Existing contents are kept, since the file is
// opened without truncation, and block status then comes from the file's extents.
void test_block_driver_set_file(TestBlockDriver *t, const char *path)
{
    std::lock_guard<std::mutex> guard(t->data_lock);
    if (t->data_fd >= 0) {
        // Calling this again replaces the earlier file; test_block_driver_free() closes the last
        // one.
        close(t->data_fd);
    }
    t->data_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    assert(t->data_fd >= 0);
}

// Returns the in-memory store only; data written while a file is set is not in it.
std::vector<uint8_t> test_block_driver_data(TestBlockDriver *t)
{
    std::lock_guard<std::mutex> guard(t->data_lock);
    return t->data;
}

// Starts counting afresh with the given cluster size; 0 turns counting off. Either way the earlier
// counts are dropped, as they belong to another cluster size.
void test_block_driver_count_reads(TestBlockDriver *t, int64_t cluster)
{
    std::lock_guard<std::mutex> guard(t->data_lock);
    t->read_count_cluster = cluster;
    t->read_counts.clear();
}

std::vector<int> test_block_driver_read_counts(TestBlockDriver *t, const BlockDriverState *bs)
{
    std::lock_guard<std::mutex> guard(t->data_lock);
    // Uses find() so that asking about a node does not create an entry. The result ends at the
    // highest cluster read, so clusters beyond it were not read at all.
    auto it = t->read_counts.find(bs);
    return it == t->read_counts.end() ? std::vector<int>() : it->second;
}

namespace {

// Finds the slot's gate or adds an open one. The caller must hold data_lock for as long as it uses
// the reference.
TestBlockDriver::Gate &gate_of(TestBlockDriver *t, const char *slot)
{
    for (TestBlockDriver::Gate &g : t->gates) {
        if (g.slot == slot) {
            return g;
        }
    }
    t->gates.push_back({slot, false, {}});
    return t->gates.back();
}

} // namespace

// Affects requests that arrive from now on; those already past the gate continue.
void test_block_driver_close_gate(TestBlockDriver *t, const char *slot)
{
    std::lock_guard<std::mutex> guard(t->data_lock);
    gate_of(t, slot).closed = true;
}

void test_block_driver_open_gate(TestBlockDriver *t, const char *slot)
{
    std::vector<Coroutine *> parked;
    {
        std::lock_guard<std::mutex> guard(t->data_lock);
        TestBlockDriver::Gate &gate = gate_of(t, slot);
        gate.closed = false;
        // Emptying the list under the lock means that each coroutine is woken once, even if the
        // gate is opened twice.
        parked.swap(gate.parked);
    }
    for (Coroutine *co : parked) {
        // Woken without data_lock, because the coroutine may run at once and take that lock to
        // reach the data or the next gate.
        aio_co_wake(co);
    }
}

// Counts requests still waiting at the gate. It drops to 0 as soon as the gate is opened, even if
// the woken requests have not run yet.
size_t test_block_driver_parked(TestBlockDriver *t, const char *slot)
{
    std::lock_guard<std::mutex> guard(t->data_lock);
    return gate_of(t, slot).parked.size();
}

// Returns the positive errno; callers negate it. Slot names are compared as text, so any string
// equal to the name works.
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
    // Formatted before the lock is taken, which keeps the locked part down to the append.
    g_autofree char *args = g_strdup_vprintf(fmt, ap);
    va_end(ap);

    // An entry looks like "bdrv_open(node0, 0x2)", and tests compare or search this exact text.
    std::string call = std::string(slot) + "(" + args + ")";
    std::lock_guard<std::mutex> guard(fixture_lock);
    call_log.emplace_back(t, std::move(call));
}

std::vector<std::string> test_block_driver_calls(const TestBlockDriver *t)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    std::vector<std::string> calls;
    for (const auto &entry : call_log) {
        // Compares the pointer, so variants with the same format name keep separate calls.
        if (entry.first == t) {
            calls.push_back(entry.second);
        }
    }
    return calls;
}

std::vector<std::string> test_block_driver_calls_starting(const TestBlockDriver *t,
                                                          const char *prefix)
{
    std::vector<std::string> calls = test_block_driver_calls(t);
    // Filters a private copy, so the log itself is unchanged. The prefix "bdrv_co_flush(" selects
    // that one slot, while "bdrv_co_flush" also selects bdrv_co_flush_to_disk.
    std::erase_if(calls, [prefix](const std::string &c) { return !c.starts_with(prefix); });
    return calls;
}

// The calls of all variants and test parents in one list, in the order they were logged, which
// shows how calls interleave.
std::vector<std::string> test_block_calls(void)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    std::vector<std::string> calls;
    for (const auto &entry : call_log) {
        // Variant entries get their format name in front here, as in "test-format.bdrv_close(a)".
        // Parent entries already contain their name.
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

YDict *test_options(std::initializer_list<std::pair<const char *, const char *>> kv)
{
    // Returns a new dictionary that the caller owns. test_node_new() takes it over when it is
    // passed on.
    YDict *d = ydict_new();
    for (const auto &[k, v] : kv) {
        ydict_put_str(d, k, v);
    }
    return d;
}

BlockDriverState *test_node_new(TestBlockDriver *t, const char *node_name, int flags,
                                YDict *options, Error **errp)
{
    BlockDriverState *bs = bdrv_new();

    bs->open_flags = flags;
    // Takes over the caller's dictionary instead of copying it, so the caller must not release it
    // afterwards.
    bs->options = options ? options : ydict_new();
    bs->explicit_options = ydict_new();
    // Set before the driver opens, so that the open slot already sees the filename.
    if (const char *filename = ydict_get_try_str(bs->options, "filename")) {
        pstrcpy(bs->filename, sizeof(bs->filename), filename);
        pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), filename);
    }
    if (node_name) {
        pstrcpy(bs->node_name, sizeof(bs->node_name), node_name);
        // Named nodes join the global list, where lookups by name find them; unnamed ones stay
        // out.
        YTAILQ_INSERT_TAIL(&graph_bdrv_states, bs, node_list);
    }
    // Without a variant the node has no driver, and neither open nor any other slot is called.
    if (!t) {
        return bs;
    }

    bs->drv = &t->drv;
    if (t->drv.instance_size) {
        // Zeroed, so a driver without an open slot starts with a size of 0.
        bs->opaque = g_malloc0(t->drv.instance_size);
    }
    /* The driver consumes a copy, as when opening: the node keeps all its options. */
    YDict *to_consume = ydict_clone_shallow(bs->options);
    // A variant may have its open slot emptied; that counts as a successful open.
    int ret = t->drv.bdrv_open ? t->drv.bdrv_open(bs, to_consume, flags, errp) : 0;
    ydict_unref(to_consume);
    if (ret < 0) {
        g_free(bs->opaque);
        bs->opaque = nullptr;
        // The driver and its state are cleared before the reference is dropped, so that teardown
        // does not call the close slot for a node that failed to open.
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
    // Changing edges needs the graph write lock, which is held until the function returns.
    TestGraphWrlock lock;
    Transaction *tran = tran_new();
    // An attach that fails aborts the test, so callers need not check for null.
    BdrvChild *c = bdrv_attach_child_common(child, name, klass, role, perm, shared_perm, opaque,
                                            tran, &error_abort);
    tran_commit(tran);
    return c;
}

// Valid only for edges made by test_child_class_link(). Edges from test_child_link() have the
// parent node in opaque instead.
TestChildClass *test_parent_of(BdrvChild *c)
{
    return static_cast<TestChildClass *>(c->opaque);
}

void log_parent_call(BdrvChild *c, const char *callback)
{
    std::string call = test_parent_of(c)->name + "." + callback + "(" + c->name + ")";
    std::lock_guard<std::mutex> guard(fixture_lock);
    // A null variant marks a parent's entry; the text carries the parent's name, as in
    // "p.drained_begin(edge)".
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
    // While busy is set the parent reports activity, so a drain keeps waiting for it. The flag is
    // atomic and may be cleared from another thread.
    return test_parent_of(c)->busy.load();
}

// The caller releases the returned string.
char *test_parent_get_parent_desc(BdrvChild *c)
{
    return g_strdup_printf("test parent '%s'", test_parent_of(c)->name.c_str());
}

AioContext *test_parent_get_parent_aio_context(BdrvChild *)
{
    // The parent follows whichever context the calling thread is in, so it has no context of its
    // own to keep.
    return yova_get_aio_context();
}

} // namespace

BdrvChild *test_child_link(BlockDriverState *parent, BlockDriverState *child, const char *name,
                           BdrvChildRole role, uint64_t perm, uint64_t shared_perm)
{
    // Uses the real class for node-to-node edges, so parent is an ordinary parent node for the
    // graph code.
    return link_edge(&child_of_bds, parent, child, name, role, perm, shared_perm);
}

// Makes a parent that is not a node and whose callbacks log what the graph code asks of it.
// Callbacks not set here stay empty.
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

// Unlink its edges first: they point to this object through both their class and their opaque.
void test_child_class_free(TestChildClass *tc)
{
    if (!tc) {
        return;
    }
    // The dot is part of the prefix, so freeing parent "p" does not remove the entries of "p1".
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
            // Drops the parent's name, leaving for example "drained_begin(edge)".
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
    // Remembered here, because detaching clears the edge's pointer to the child.
    BlockDriverState *child = c->bs;
    {
        // The write lock covers only the detaching. It is released before the reference is
        // dropped, which may delete the child.
        TestGraphWrlock lock;
        bdrv_replace_child_noperm(c, nullptr);
    }
    // Drops the reference that the edge held, not the one the test got when it made the node.
    bdrv_unref(child);
    bdrv_child_free(c);
}

void test_main_loop_settle(void)
{
    // Polls without blocking until a round makes no progress, so all work that is ready has run,
    // including work queued by earlier rounds.
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

// Takes over one reference on each node. All edges are removed before any node is dropped, so the
// order of the nodes does not matter.
void test_nodes_release(const std::vector<BlockDriverState *> &nodes)
{
    for (BlockDriverState *bs : nodes) {
        bdrv_graph_wrlock_drained();
        // Each pass removes the first child, so the list is read afresh every time.
        while (!YLIST_EMPTY(&bs->children)) {
            bdrv_unref_child(bs, YLIST_FIRST(&bs->children));
        }
        bdrv_graph_wrunlock();
    }
    // Runs the work that unlinking left for the main loop while the nodes are still held.
    test_main_loop_settle();
    for (BlockDriverState *bs : nodes) {
        bdrv_unref(bs);
    }
    // Runs again for the work left by deleting the nodes.
    test_main_loop_settle();
}

// Holds the graph write lock for the life of the object, so that each way out of the scope
// releases it.
TestGraphWrlock::TestGraphWrlock()
{
    bdrv_graph_wrlock();
}

TestGraphWrlock::~TestGraphWrlock()
{
    bdrv_graph_wrunlock();
}

// Makes the gate available to the slots in the other unit, which cannot see gate_pass().
void test_slot_gate(TestBlockDriver *t, const char *slot)
{
    gate_pass(t, slot);
}

// Does nothing for nodes without a TestNodeState.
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
        // Unnamed nodes appear as "-", so the list has one entry for each node visited.
        names.push_back(node_label(bs));
    }
    return names;
}

/* ---- Allocation map and block status ---- */

namespace {

struct StatusRun {
    // Exclusive: the run covers its key up to, but not including, end.
    int64_t end;
    // Not 0 for a stored run; an unallocated range is simply a gap between runs.
    int status;
    BlockDriverState *file; /* null: the node itself */
    int64_t map;            /* mapped offset of the run's first byte */
};

/* Runs by start offset, per node; guarded by fixture_lock. */
std::map<const BlockDriverState *, std::map<int64_t, StatusRun>> allocation_maps;

/* Cuts the runs of one node so that none crosses offset. */
void split_run_at(std::map<int64_t, StatusRun> &runs, int64_t offset)
{
    // Steps back from the first run after offset to the last one starting at or before it, the
    // only run that can cross offset, since runs do not overlap.
    auto it = runs.upper_bound(offset);
    if (it == runs.begin()) {
        return;
    }
    --it;
    // A run that starts exactly at offset, or ends there, needs no cut.
    if (it->first < offset && it->second.end > offset) {
        StatusRun tail = it->second;
        // The tail's mapping moves along with its start. Cutting a run of 0 to 100 mapped at 1000
        // at offset 40 gives 0 to 40 at 1000 and 40 to 100 at 1040.
        tail.map += offset - it->first;
        it->second.end = offset;
        runs.emplace(offset, tail);
    }
}

} // namespace

void test_node_set_status(BlockDriverState *bs, int64_t offset, int64_t bytes, int status,
                          BlockDriverState *file, int64_t map)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    std::map<int64_t, StatusRun> &runs = allocation_maps[bs];

    // Cuts at both edges first. After that each run that starts inside the range also ends inside
    // it, so the erase below removes exactly the range and keeps its neighbours.
    split_run_at(runs, offset);
    split_run_at(runs, offset + bytes);
    runs.erase(runs.lower_bound(offset), runs.lower_bound(offset + bytes));
    // Status 0 stores nothing, which turns the range back into a hole.
    if (status) {
        // A negative map stands for the identity mapping, where data lies at its own offset.
        runs.emplace(offset, StatusRun{offset + bytes, status, file, map < 0 ? offset : map});
    }
}

void test_node_forget_status(BlockDriverState *bs)
{
    std::lock_guard<std::mutex> guard(fixture_lock);
    // The node then reads as one single hole until a status is set again.
    allocation_maps.erase(bs);
}

namespace {

/* The map's answer at offset (fixture_lock held). */
int map_lookup(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum, int64_t *map,
               BlockDriverState **file)
{
    const std::map<int64_t, StatusRun> &runs = allocation_maps[bs];
    auto it = runs.upper_bound(offset);
    // Moves to the run that covers offset, if there is one; otherwise it stays at the next run,
    // which then bounds the hole.
    if (it != runs.begin() && std::prev(it)->second.end > offset) {
        --it;
    }
    if (it == runs.end() || it->first > offset) {
        /* A hole up to the next run, or to the end of the asked range. */
        *pnum = (it == runs.end() ? offset + bytes : it->first) - offset;
        *map = offset;
        *file = bs;
        return 0;
    }
    const StatusRun &first = it->second;
    int64_t run_end = first.end;
    BlockDriverState *run_file = first.file ? first.file : bs;
    // Joins following runs that carry on seamlessly, so that cuts made by earlier writes do not
    // show. The result may reach beyond the asked range, and callers have to limit it.
    for (auto next = std::next(it); next != runs.end(); ++next) {
        const StatusRun &r = next->second;
        // To be joined, a run must touch the previous one, have the same status and file, and
        // continue the same mapping. After 0 to 40 mapped at 1000, the next must start at 40 and
        // map to 1040.
        bool continues = next->first == run_end && r.status == first.status &&
                         (r.file ? r.file : bs) == run_file &&
                         r.map == first.map + (next->first - it->first);
        if (!continues) {
            break;
        }
        run_end = r.end;
    }
    *pnum = run_end - offset;
    *map = first.map + (offset - it->first);
    *file = run_file;
    return first.status;
}

/* A host file answers from its data extents and holes. */
int file_extent_status(TestBlockDriver *t, BlockDriverState *bs, int64_t offset, int64_t bytes,
                       int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    std::lock_guard<std::mutex> guard(t->data_lock);
    // Moving the file position does no harm here, since data_read() and data_write() pass explicit
    // offsets.
    off_t data = lseek(t->data_fd, offset, SEEK_DATA);
    *map = offset;
    *file = bs;
    // ENXIO means that there is no data at or after offset, which is a normal answer and not a
    // failure.
    if (data < 0 && errno != ENXIO) {
        return -errno;
    }
    // If data starts at 8192 and offset is 4096, the hole is 4096 bytes long. Data at offset
    // itself falls through to the search for the hole's start.
    if (data < 0 || data > offset) {
        /* A hole, up to the next data or, past the file's end, over the asked range. */
        *pnum = data < 0 ? bytes : data - offset;
        /* Above a backing node a hole is what a format calls unallocated. */
        return bs->backing ? 0 : BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;
    }
    // The end of a file counts as a hole, so a data extent that runs to the end stops there.
    off_t hole = lseek(t->data_fd, offset, SEEK_HOLE);
    if (hole < 0) {
        return -errno;
    }
    *pnum = hole - offset;
    return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
}

// True only when the block-status slot holds this file's implementation, so emptying that slot
// also turns the map off for reads and writes.
bool uses_allocation_map(BlockDriverState *bs)
{
    return bs->drv->bdrv_co_block_status == test_block_status_slot;
}

} // namespace

int test_block_status_slot(BlockDriverState *bs, unsigned int mode, int64_t offset,
                           int64_t bytes, int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    TestBlockDriver *t = of_node(bs);
    test_log_call(t, "bdrv_co_block_status", "%s, 0x%x, %" PRId64 ", %" PRId64, node_label(bs),
                  mode, offset, bytes);
    if (int ret = scripted_failure(t, "bdrv_co_block_status")) {
        return ret;
    }
    // With a data file, the file's extents are the only source and the runs set by hand are
    // ignored.
    if (t->data_fd >= 0) {
        return file_extent_status(t, bs, offset, bytes, pnum, map, file);
    }
    // Taken after scripted_failure(), which locks fixture_lock itself. map_lookup() expects it
    // held.
    std::lock_guard<std::mutex> guard(fixture_lock);
    return map_lookup(bs, offset, bytes, pnum, map, file);
}

namespace {

// Without a backing node a hole has nowhere else to read from, and the plain read returns the
// store's zeros.
bool map_reads_backing(BlockDriverState *bs)
{
    return uses_allocation_map(bs) && bs->backing;
}

/* What a format driver does: its own data where allocated, the backing node's elsewhere. */
int read_through_backing(TestBlockDriver *t, BlockDriverState *bs, int64_t offset,
                         int64_t bytes, YOVAIOVector *yiov, size_t yiov_offset)
{
    // The gate and the scripted failure apply once to the whole request, under the slot's real
    // name, and not to each piece.
    gate_pass(t, "bdrv_co_preadv_part");
    if (int ret = scripted_failure(t, "bdrv_co_preadv_part")) {
        return ret;
    }
    // Each turn handles one stretch with a single status. If the first 64k are allocated and the
    // next 64k are not, a 128k read takes two turns, one from each node.
    for (int64_t done = 0; done < bytes;) {
        int64_t pnum, map;
        BlockDriverState *file;
        int status;
        if (t->data_fd >= 0) {
            status = file_extent_status(t, bs, offset + done, bytes - done, &pnum, &map, &file);
            if (status < 0) {
                return status;
            }
        } else {
            // Held for the lookup only: do_read() takes the same lock for its own checks, and the
            // backing read may yield.
            std::lock_guard<std::mutex> guard(fixture_lock);
            status = map_lookup(bs, offset + done, bytes - done, &pnum, &map, &file);
        }
        // The map's answer may extend past the request, so it is cut to what is left.
        pnum = MIN(pnum, bytes - done);
        int ret;
        // Zero ranges count as this node's own and hide the backing data.
        if (status & (BDRV_BLOCK_DATA | BDRV_BLOCK_ZERO)) {
            // The "-" name matches no slot, so a piece is not parked or failed a second time.
            // count_read() still counts it.
            ret = do_read(t, bs, "-", offset + done, pnum, yiov, yiov_offset + done);
        } else {
            ret = bdrv_co_preadv_part(bs->backing, offset + done, pnum, yiov,
                                      yiov_offset + done, BdrvRequestFlags(0));
        }
        // Stops at the first failing piece; the vector then holds what was read before it.
        if (ret < 0) {
            return ret;
        }
        done += pnum;
    }
    return 0;
}

void map_mark_written(BlockDriverState *bs, int64_t offset, int64_t bytes, int status, int ret)
{
    // Failed writes leave the map unchanged. With a data file the extents already show what was
    // written.
    if (ret >= 0 && uses_allocation_map(bs) && of_node(bs)->data_fd < 0) {
        test_node_set_status(bs, offset, bytes, status);
    }
}

} // namespace

// Brings the node's cached limits and length in line with the variant, so call it again after
// changing either. A failure stops the test.
void test_node_refresh(BlockDriverState *bs)
{
    bdrv_refresh_limits(bs, nullptr, &error_abort);
    int ret = bdrv_refresh_total_sectors(bs, 0);
    assert(ret == 0);
}

BlockDriverState *test_node_new_sized(TestBlockDriver *t, const char *node_name, int64_t size)
{
    YDict *options = ydict_new();
    // Stored as a number, so test_open() takes it through its integer branch, and test_getlength()
    // then reports it to the refresh below.
    ydict_put_int(options, "size", size);
    BlockDriverState *bs = test_node_new(t, node_name, BDRV_O_RDWR, options);
    // Expects the open to have succeeded, so the variant must not be scripted to fail it.
    test_node_refresh(bs);
    return bs;
}
