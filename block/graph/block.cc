/*
 * The block graph core: the driver list and its lookups and probes, the
 * filename helpers and option parsers shared by the open path and the
 * drivers, block nodes with their references and close sequence, the child
 * class of node parents, the node lists with their name queries, and
 * operation blockers.
 *
 * The driver list, the node lists, the blockers and the shape of the graph
 * belong to the main thread (GLOBAL_STATE_CODE asserts it); edges are linked
 * and unlinked under the graph writer lock, which the child-class callbacks
 * assert.
 */
#include "block/graph/block.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/protocols/file-posix.h"
#include "block/formats/raw-format.h"
#include "block/graph/graph-lock.h"
#include "block/io/io.h"
#include "block/graph/permission.h"
#include "util/async/main-loop.h"
#include "util/macros.h"
#include "util/module.h"
#include "util/osdep.h"
#include "util/string-utils.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

// bdrv_register inserts at the head, so every walk below meets the latest registered driver first.
// That order settles equal probe scores and equal names.
BdrvDriverList bdrv_drivers = YLIST_HEAD_INITIALIZER(bdrv_drivers);
// bdrv_new appends and bdrv_delete removes, so a node is found here from the end of its creation
// until its last reference goes, whether or not it has a name.
BdrvStateList all_bdrv_states = YTAILQ_HEAD_INITIALIZER(all_bdrv_states);
// bdrv_delete unlinks from this list just when node_name is not empty. Setting a name and joining
// the list must therefore happen together, or the removal would work on links that were never set.
BdrvStateList graph_bdrv_states = YTAILQ_HEAD_INITIALIZER(graph_bdrv_states);

/* Set before the first bdrv_init_with_whitelist, never cleared. */
static bool use_bdrv_whitelist;

// Null means no override: the two getters below then return bdrv_file and bdrv_raw.
static BlockDriver *file_driver_override;
static BlockDriver *raw_driver_override;

/* ---- Whitelists and the drivers of loadable modules ---- */

static const char *const whitelist_rw[] = {
    "qcow2",
    "raw",
    "file",
    "host_device",
    "nbd",
    "iscsi",
    "rbd",
    "blkdebug",
    "luks",
    "null-co",
    "nvme",
    "copy-on-read",
    "throttle",
    "compress",
    "virtio-blk-vhost-vdpa",
    "virtio-blk-vfio-pci",
    "virtio-blk-vhost-user",
    "io_uring",
    "nvme-io_uring",
    "parallels",
    "preallocate",
    "copy-before-write",
    "snapshot-access",
};

// These count only for a caller that asks for read-only use. For example, "vpc" is accepted with
// read_only true and refused with false, while "qcow2" above is accepted either way.
static const char *const whitelist_ro[] = {"vdi", "vmdk", "vhdx", "vpc", "https"};

/* Drivers that would live in loadable modules "block-<library>". */
static const struct {
    // bdrv_find_format matches this column and bdrv_find_protocol the next one. library_name goes
    // to module_load behind the prefix "block-", so "https" asks for "block-curl", and several
    // rows may share one library.
    const char *format_name;
    const char *protocol_name;
    const char *library_name;
} block_driver_modules[] = {
    {"io_uring", "io_uring", "blkio"},
    {"nvme-io_uring", "nvme-io_uring", "blkio"},
    {"virtio-blk-vfio-pci", "virtio-blk-vfio-pci", "blkio"},
    {"virtio-blk-vhost-user", "virtio-blk-vhost-user", "blkio"},
    {"virtio-blk-vhost-vdpa", "virtio-blk-vhost-vdpa", "blkio"},
    {"http", "http", "curl"},
    {"https", "https", "curl"},
    {"ftp", "ftp", "curl"},
    {"ftps", "ftps", "curl"},
    {"rbd", "rbd", "rbd"},
};

/* ---- Registry ---- */

void bdrv_register(BlockDriver *bdrv)
{
    GLOBAL_STATE_CODE();
    // The lookups and the whitelist pass format_name to strcmp without a test, so a driver without
    // one must not get onto the list. protocol_name may be null and is tested where it is used.
    assert(bdrv->format_name);
    // Nothing checks for duplicates. A second driver of the same name hides the earlier one from
    // the lookups, because it is met first.
    YLIST_INSERT_HEAD(&bdrv_drivers, bdrv, list);
}

void bdrv_init(void)
{
    GLOBAL_STATE_CODE();
    // Runs the init functions collected for block drivers; these are what call bdrv_register.
    // Before this call the driver list is empty unless something registered a driver by hand.
    module_call_init(MODULE_INIT_BLOCK_DRIVER);
}

void bdrv_init_with_whitelist(void)
{
    // Set before bdrv_init, so that an init function that asks bdrv_uses_whitelist already gets
    // the final answer.
    use_bdrv_whitelist = true;
    bdrv_init();
}

bool bdrv_uses_whitelist(void)
{
    return use_bdrv_whitelist;
}

BlockDriver *bdrv_get_file_driver(void)
{
    return file_driver_override ? file_driver_override : &bdrv_file;
}

BlockDriver *bdrv_get_raw_driver(void)
{
    return raw_driver_override ? raw_driver_override : &bdrv_raw;
}

void bdrv_set_file_driver(BlockDriver *drv)
{
    file_driver_override = drv;
}

void bdrv_set_raw_driver(BlockDriver *drv)
{
    raw_driver_override = drv;
}

// Compares the whole name, with case, and does not try to load a module. bdrv_find_format uses it
// twice: before a module load and again after it.
static BlockDriver *bdrv_do_find_format(const char *format_name)
{
    BlockDriver *drv;

    YLIST_FOREACH (drv, &bdrv_drivers, list) {
        if (!strcmp(drv->format_name, format_name)) {
            return drv;
        }
    }
    return NULL;
}

static BlockDriver *bdrv_do_find_protocol(const char *protocol)
{
    BlockDriver *drv;

    YLIST_FOREACH (drv, &bdrv_drivers, list) {
        // Drivers without a protocol name are passed over here, since strcmp must not be given
        // null.
        if (drv->protocol_name && !strcmp(drv->protocol_name, protocol)) {
            return drv;
        }
    }
    return NULL;
}

// Looks among the registered drivers first and only then in the module table, so a driver that is
// already there costs no load. Returns null when neither gives a driver.
BlockDriver *bdrv_find_format(const char *format_name)
{
    GLOBAL_STATE_CODE();
    BlockDriver *drv = bdrv_do_find_format(format_name);
    if (drv) {
        return drv;
    }

    for (const auto &module : block_driver_modules) {
        if (!strcmp(format_name, module.format_name)) {
            Error *local_err = NULL;
            int ret = module_load("block-", module.library_name, &local_err);
            // A positive result means that the list is worth a second look, and a module that did
            // not register the name still gives null. A result of 0 ends the search without any
            // message.
            if (ret > 0) {
                return bdrv_do_find_format(format_name);
            }
            if (ret < 0) {
                // This lookup has no errp, so a failed load is printed here and the caller just
                // sees null. bdrv_find_protocol hands the same failure to its caller instead.
                error_report_err(local_err);
            }
            break;
        }
    }
    return NULL;
}

/* The driver whose device probe scores highest above 0, the first met on ties. */
static BlockDriver *find_hdev_driver(const char *filename)
{
    BlockDriver *drv, *best = NULL;
    int score_max = 0;

    YLIST_FOREACH (drv, &bdrv_drivers, list) {
        if (drv->bdrv_probe_device) {
            int score = drv->bdrv_probe_device(filename);
            // The strict comparison against a start of 0 rules out drivers that score 0 or less,
            // and keeps the earlier driver when a later one scores the same.
            if (score > score_max) {
                score_max = score;
                best = drv;
            }
        }
    }
    return best;
}

BlockDriver *bdrv_find_protocol(const char *filename, bool allow_protocol_prefix, Error **errp)
{
    GLOBAL_STATE_CODE();
    /* A prefix longer than this is looked up, and reported, cut to its first 127 bytes. */
    char protocol[128];

    // Device probes come before the prefix is looked at. A name that a driver claims as a device
    // goes to that driver even when it contains a colon or when prefixes are allowed.
    BlockDriver *drv = find_hdev_driver(filename);
    if (drv) {
        return drv;
    }
    // Two cases end at the host-file driver: a name without a prefix, such as "/a:b", where the
    // slash comes before the colon, and a name such as "nbd:x" when the caller does not allow
    // prefixes.
    if (!path_has_protocol(filename) || !allow_protocol_prefix) {
        /* Every program that opens images links the host-file driver. */
        assert(bdrv_get_file_driver());
        return bdrv_get_file_driver();
    }

    const char *colon = strchr(filename, ':');
    // The size given to pstrcpy includes the terminator. For "nbd:x" the colon is at offset 3, so
    // the size is 4 and the buffer gets "nbd" without the colon.
    pstrcpy(protocol, MIN(colon - filename + 1, (ptrdiff_t)sizeof(protocol)), filename);
    drv = bdrv_do_find_protocol(protocol);
    if (drv) {
        return drv;
    }

    for (const auto &module : block_driver_modules) {
        if (!strcmp(protocol, module.protocol_name)) {
            Error *local_err = NULL;
            int ret = module_load("block-", module.library_name, &local_err);
            if (ret < 0) {
                error_propagate(errp, local_err);
                return NULL;
            }
            // A loaded module need not have registered this protocol. If the second lookup fails,
            // control leaves the loop and ends at the unknown-protocol error, as it does for a
            // load result of 0.
            if (ret > 0 && (drv = bdrv_do_find_protocol(protocol))) {
                return drv;
            }
            break;
        }
    }
    error_setg(errp, BLOCK_MSG_UNKNOWN_PROTOCOL, protocol);
    return NULL;
}

/*
 * Any thread may probe, also from a request: the raw format's first-sector
 * guard does. The list changes only while drivers register at start-up.
 */
BlockDriver *bdrv_probe_all(const uint8_t *buf, int buf_size, const char *filename)
{
    // Picks by the same rule as find_hdev_driver: the highest score above 0, and the first driver
    // met on a tie. Drivers without a bdrv_probe callback are never chosen here. Null means that
    // no driver recognised the bytes.
    BlockDriver *drv, *best = NULL;
    int score_max = 0;

    YLIST_FOREACH (drv, &bdrv_drivers, list) {
        if (drv->bdrv_probe) {
            int score = drv->bdrv_probe(buf, buf_size, filename);
            if (score > score_max) {
                score_max = score;
                best = drv;
            }
        }
    }
    return best;
}

int bdrv_probe_image_format(const uint8_t *buf, int buf_size, const char *filename,
                            BlockDriver **pdrv, Error **errp)
{
    *pdrv = bdrv_probe_all(buf, buf_size, filename);
    // *pdrv is written in either case, so after -ENOENT the caller's pointer is null and does not
    // keep its earlier value.
    if (!*pdrv) {
        error_setg(errp, BLOCK_MSG_PROBE_NO_DRIVER);
        return -ENOENT;
    }
    return 0;
}

static bool name_in(const char *name, const char *const *list, size_t n)
{
    // With n of 0 the range is empty and the answer is false, which bdrv_iterate_format relies on
    // for its first name.
    return std::any_of(list, list + n,
                       [name](const char *entry) { return !strcmp(entry, name); });
}

bool bdrv_format_is_whitelisted(const char *format_name, bool read_only)
{
    // This answers from the two tables alone and does not look at use_bdrv_whitelist. A caller
    // that wants the list applied only when it is in force has to check bdrv_uses_whitelist too,
    // as bdrv_iterate_format does with the flag.
    return name_in(format_name, whitelist_rw, ARRAY_SIZE(whitelist_rw)) ||
           (read_only && name_in(format_name, whitelist_ro, ARRAY_SIZE(whitelist_ro)));
}

int bdrv_is_whitelisted(BlockDriver *drv, bool read_only)
{
    return bdrv_format_is_whitelisted(drv->format_name, read_only);
}

// Gathers the names of registered drivers and of loadable ones, then calls it once per name in
// sorted order. No module is loaded for this: a name from the table is listed whether or not its
// library can be loaded.
void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque,
                         bool read_only)
{
    std::vector<const char *> names;
    auto add = [&](const char *name) {
        // A name can come up twice, for example "rbd" from a registered driver and again from the
        // module table. The callback is to see it once.
        if (name_in(name, names.data(), names.size())) {
            return;
        }
        if (use_bdrv_whitelist && !bdrv_format_is_whitelisted(name, read_only)) {
            return;
        }
        // Stores the pointer and not a copy, so the callback gets the string of the driver record
        // or of the module table.
        names.push_back(name);
    };
    BlockDriver *drv;

    GLOBAL_STATE_CODE();
    YLIST_FOREACH (drv, &bdrv_drivers, list) {
        add(drv->format_name);
    }
    for (const auto &module : block_driver_modules) {
        add(module.format_name);
    }
    // Without this comparator the sort would order the pointers by address. strcmp gives byte
    // order, so capital letters come before small ones.
    std::sort(names.begin(), names.end(),
              [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    for (const char *name : names) {
        it(opaque, name);
    }
}

const char *bdrv_get_format_name(BlockDriverState *bs)
{
    // Null is the answer for a node without driver, so callers must test it before printing or
    // comparing the name.
    return bs->drv ? bs->drv->format_name : NULL;
}

/* ---- File names ---- */

bool path_has_protocol(const char *path)
{
    // Looks at the first ':' or '/' or, if there is neither, at the terminator. "nbd:x" has a
    // protocol; "/a:b" and "./a:b" have none because the slash comes first; "disk" has none
    // because the scan stops at the terminator.
    return path[strcspn(path, ":/")] == ':';
}

bool path_is_absolute(const char *path)
{
    return path[0] == '/';
}

// Returns a new string, to be freed with g_free, in every case. Examples: "dir/a.img" with "b.img"
// gives "dir/b.img", "nbd:a" with "b" gives "nbd:b", and "a.img" with "b" gives just "b", as the
// directory part is empty.
char *path_combine(const char *base_path, const char *filename)
{
    if (path_is_absolute(filename)) {
        return g_strdup(filename);
    }

    /* The directory part ends after the last '/', or after the protocol prefix's ':'. */
    const char *dir_end = base_path;
    if (path_has_protocol(base_path)) {
        dir_end = strchr(base_path, ':') + 1;
    }
    const char *slash = strrchr(base_path, '/');
    // The later of the two ends wins. For "nbd:dir/a" the prefix ends at offset 4 and the slash
    // moves the end to offset 8, so "nbd:dir/" is kept.
    if (slash && slash + 1 > dir_end) {
        dir_end = slash + 1;
    }

    size_t len = dir_end - base_path;
    size_t name_len = strlen(filename);
    char *result = (char *)g_malloc(len + name_len + 1);
    memcpy(result, base_path, len);
    // The extra byte copies the terminator of filename, which ends the result; the first memcpy
    // leaves none.
    memcpy(result + len, filename, name_len + 1);
    return result;
}

void bdrv_parse_filename_strip_prefix(const char *filename, const char *prefix, YDict *options)
{
    const char *rest;

    // A filename without the prefix leaves options untouched, and the caller is not told.
    if (!strstart(filename, prefix, &rest)) {
        return;
    }
    /* A rest that looks prefixed itself must stay a plain file name. */
    if (path_has_protocol(rest)) {
        // With the prefix "file:", the name "file:a:b" leaves "a:b", which a later lookup would
        // read as protocol "a". Stored as "./a:b" it has its slash before the colon and
        // path_has_protocol says no.
        g_autofree char *relative = g_strconcat("./", rest, NULL);
        ydict_put_str(options, "filename", relative);
    } else {
        ydict_put_str(options, "filename", rest);
    }
}

char *bdrv_get_full_backing_filename_from_filename(const char *backed, const char *backing,
                                                   Error **errp)
{
    // An empty backing name means that there is no backing file. The result is null with errp
    // unset, so callers have to check the error to tell this from a failure.
    if (backing[0] == '\0') {
        return NULL;
    }
    if (path_has_protocol(backing) || path_is_absolute(backing)) {
        return g_strdup(backing);
    }
    // A relative name needs a directory to start from. An empty name has none, and a "json:" name
    // is a set of options in which a slash does not mark a directory.
    if (backed[0] == '\0' || strstart(backed, "json:", NULL)) {
        error_setg(errp, BLOCK_MSG_RELATIVE_BACKING, backed);
        return NULL;
    }
    return path_combine(backed, backing);
}

char *bdrv_make_absolute_filename(BlockDriverState *relative_to, const char *filename,
                                  Error **errp)
{
    // Null here has two meanings: no file name was given, with no error set, or the directory
    // could not be found, with the error from bdrv_dirname.
    if (!filename || filename[0] == '\0') {
        return NULL;
    }
    if (path_has_protocol(filename) || path_is_absolute(filename)) {
        return g_strdup(filename);
    }
    g_autofree char *dir = bdrv_dirname(relative_to, errp);
    if (!dir) {
        return NULL;
    }
    // Nothing is put between the two parts, so the directory must end in its own separator or be
    // empty. path_combine with an empty name, as used in bdrv_dirname, gives just that form.
    return g_strconcat(dir, filename, NULL);
}

char *bdrv_get_full_backing_filename(BlockDriverState *bs, Error **errp)
{
    GLOBAL_STATE_CODE();
    return bdrv_make_absolute_filename(bs, bs->backing_file, errp);
}

// Tries three sources in turn: the driver's own callback, the directory of the primary child, and
// the node's exact file name. A format node thus usually answers with the directory of the file
// below it. The caller frees the result.
char *bdrv_dirname(BlockDriverState *bs, Error **errp)
{
    BlockDriver *drv = bs->drv;

    GLOBAL_STATE_CODE();
    if (!drv) {
        error_setg(errp, BLOCK_MSG_NODE_EJECTED, bs->node_name);
        return NULL;
    }
    if (drv->bdrv_dirname) {
        return drv->bdrv_dirname(bs, errp);
    }

    BdrvChild *child;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        child = bdrv_primary_child(bs);
    }
    // Once there is a primary child its answer is final: if it fails, its error is returned and
    // this node's own exact_filename is not tried.
    if (child) {
        return bdrv_dirname(child->bs, errp);
    }

    bdrv_refresh_filename(bs);
    if (bs->exact_filename[0] != '\0') {
        // Combining with an empty name cuts the last component off: "dir/a.img" gives "dir/". A
        // plain "a.img" gives an empty string, which is a success and not the null of a failure.
        return path_combine(bs->exact_filename, "");
    }
    error_setg(errp, BLOCK_MSG_NO_BASE_DIRECTORY, drv->format_name);
    return NULL;
}

/* ---- Option parsers ---- */

int bdrv_parse_aio(const char *mode, int *flags)
{
    if (!strcmp(mode, "threads")) {
        /* the default */
    } else if (!strcmp(mode, "native")) {
        *flags |= BDRV_O_AIO_NATIVE;
    } else if (!strcmp(mode, "io_uring")) {
        *flags |= BDRV_O_AIO_URING;
    } else {
        // An unknown mode leaves flags as they were. In the next two parsers the bits concerned
        // are already cleared by the time the mode is refused.
        return -1;
    }
    return 0;
}

int bdrv_parse_discard_flags(const char *mode, int *flags)
{
    *flags &= ~BDRV_O_DISCARD_UNMAP;

    if (!strcmp(mode, "off") || !strcmp(mode, "ignore")) {
        /* stays clear */
    } else if (!strcmp(mode, "on") || !strcmp(mode, "unmap")) {
        *flags |= BDRV_O_DISCARD_UNMAP;
    } else {
        // The discard bit is already off here, so a caller that goes on after -1 goes on without
        // discards.
        return -1;
    }
    return 0;
}

// Translates a mode name into two flag bits and a separate writethrough value. "directsync", for
// example, sets BDRV_O_CACHE_DIRECT and writethrough. For an unknown name both bits end up clear,
// but *writethrough keeps its old value.
int bdrv_parse_cache_mode(const char *mode, int *flags, bool *writethrough)
{
    static constexpr struct {
        const char *mode;
        int flags;
        bool writethrough;
    } modes[] = {
        {"off", BDRV_O_CACHE_DIRECT, false},       {"none", BDRV_O_CACHE_DIRECT, false},
        {"directsync", BDRV_O_CACHE_DIRECT, true}, {"writeback", 0, false},
        {"unsafe", BDRV_O_CACHE_NO_FLUSH, false},  {"writethrough", 0, true},
    };

    *flags &= ~(BDRV_O_CACHE_DIRECT | BDRV_O_CACHE_NO_FLUSH);
    for (const auto &m : modes) {
        if (!strcmp(mode, m.mode)) {
            *flags |= m.flags;
            *writethrough = m.writethrough;
            return 0;
        }
    }
    return -1;
}

/* ---- Node helpers ---- */

int bdrv_co_refresh_total_sectors(BlockDriverState *bs, int64_t hint)
{
    BlockDriver *drv = bs->drv;

    assert_bdrv_graph_readable();
    // A node without driver has no size to ask for. total_sectors is left alone in this case, for
    // SCSI generic devices and after a failed length query.
    if (!drv) {
        return -ENOMEDIUM;
    }
    /* The size of a SCSI generic device is not known to us. */
    if (bdrv_is_sg(bs)) {
        return 0;
    }
    // A driver without this callback has its size taken from hint. Otherwise hint is overwritten
    // with the length rounded up: 1000 bytes give 1000 / 512 = 1 plus 1 for the remainder, so 2
    // sectors.
    if (drv->bdrv_co_getlength) {
        int64_t length = drv->bdrv_co_getlength(bs);
        if (length < 0) {
            return length;
        }
        /* Whole sectors, without overflowing near INT64_MAX. */
        hint = length / BDRV_SECTOR_SIZE + (length % BDRV_SECTOR_SIZE != 0);
    }
    // Stored before the limit is checked, so after -EFBIG the field holds the refused size.
    // Callers have to treat the node as failed by the return value.
    bs->total_sectors = hint;
    if (hint > BDRV_MAX_LENGTH / (int64_t)BDRV_SECTOR_SIZE) {
        return -EFBIG;
    }
    return 0;
}

// Returns null for a null node, a node without driver and a node that is not a filter, so chain
// walks can call it without testing first.
BdrvChild *bdrv_filter_child(BlockDriverState *bs)
{
    if (!bs || !bs->drv || !bs->drv->is_filter) {
        return NULL;
    }
    /* A filter has its filtered child as backing or as file, never both. */
    assert(!(bs->backing && bs->file));
    BdrvChild *c = bs->backing ? bs->backing : bs->file;
    if (!c) {
        return NULL;
    }
    // The slot of a filter must hold the very edge it filters. bdrv_child_cb_attach fills the
    // slots under the same rule.
    assert(c->role & BDRV_CHILD_FILTERED);
    return c;
}

/* The slot of the first node down a filter chain that has it, or -ENOTSUP. */
template <typename T>
static int bdrv_probe_down_filters(BlockDriverState *bs,
                                   int (*BlockDriver::*slot)(BlockDriverState *, T *), T *out)
{
    // Goes down only through filters: at the first node that is not one, bdrv_filter_child gives
    // null and the walk ends. A slot that is found decides the result even when it fails, so
    // nothing further down is asked then.
    while (bs && bs->drv) {
        if (bs->drv->*slot) {
            return (bs->drv->*slot)(bs, out);
        }
        BdrvChild *filtered = bdrv_filter_child(bs);
        bs = filtered ? filtered->bs : NULL;
    }
    return -ENOTSUP;
}

int bdrv_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    assert_bdrv_graph_readable();
    return bdrv_probe_down_filters(bs, &BlockDriver::bdrv_probe_blocksizes, bsz);
}

int bdrv_probe_geometry(BlockDriverState *bs, HDGeometry *geo)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    return bdrv_probe_down_filters(bs, &BlockDriver::bdrv_probe_geometry, geo);
}

bool bdrv_is_sg(BlockDriverState *bs)
{
    return bs->sg;
}

bool bdrv_is_read_only(BlockDriverState *bs)
{
    // Read-only is the absence of BDRV_O_RDWR, not a flag of its own. bdrv_apply_auto_read_only
    // makes a node read-only by clearing that one bit.
    return !(bs->open_flags & BDRV_O_RDWR);
}

/* Buffers of a node without driver keep to pages, and at least to 4 KiB. */
static size_t bdrv_default_mem_align(void)
{
    // With 4 KiB pages this gives 4096, and with 64 KiB pages 65536.
    return MAX((size_t)4096, (size_t)yova_real_host_page_size());
}

size_t bdrv_opt_mem_align(BlockDriverState *bs)
{
    if (!bs || !bs->drv) {
        return bdrv_default_mem_align();
    }
    return bs->bl.opt_mem_alignment;
}

size_t bdrv_min_mem_align(BlockDriverState *bs)
{
    if (!bs || !bs->drv) {
        return bdrv_default_mem_align();
    }
    return bs->bl.min_mem_alignment;
}

// Makes a writable node read-only if its options allow that. A node that is read-only already is a
// success, so drivers can call this without checking. On -EACCES the flags are unchanged.
int bdrv_apply_auto_read_only(BlockDriverState *bs, const char *errmsg, Error **errp)
{
    assert_bdrv_graph_readable();
    if (!(bs->open_flags & BDRV_O_RDWR)) {
        return 0;
    }
    // Copy-on-read writes the data it reads into the node, so while it is in use the node must
    // stay writable, even with the automatic fall-back on.
    if (!(bs->open_flags & BDRV_O_AUTO_READ_ONLY) ||
        std::atomic_ref(bs->copy_on_read).load() != 0) {
        error_setg(errp, "%s", errmsg ? errmsg : BLOCK_MSG_IMAGE_READ_ONLY);
        return -EACCES;
    }
    bs->open_flags &= ~BDRV_O_RDWR;
    return 0;
}

/* ---- Nodes and references ---- */

BlockDriverState *bdrv_new(void)
{
    GLOBAL_STATE_CODE();
    // The zero fill is relied on: bs->drv is null and node_name is empty, so the node counts as
    // having no medium and is not on the named-node list.
    BlockDriverState *bs = g_new0(BlockDriverState, 1);

    YLIST_INIT(&bs->dirty_bitmaps);
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        YLIST_INIT(&bs->op_blockers[i]);
    }
    yova_mutex_init(&bs->reqs_lock);
    yova_mutex_init(&bs->dirty_bitmap_mutex);
    // This first reference belongs to the caller, who gives it back with bdrv_unref.
    bs->refcnt = 1;
    bs->aio_context = yova_get_aio_context();
    yova_co_queue_init(&bs->flush_queue);
    yova_co_mutex_init(&bs->bsc_modify_lock);
    bs->block_status_cache = g_new0(BdrvBlockStatusCache, 1);

    /* Born inside drain-all sections: as quiesced as every other node. */
    for (int i = 0; i < bdrv_drain_all_count; i++) {
        bdrv_do_drained_begin_quiesce(bs, NULL);
    }
    YTAILQ_INSERT_TAIL(&all_bdrv_states, bs, bs_list);
    return bs;
}

void bdrv_ref(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    bs->refcnt++;
}

// Takes a node apart in a fixed order: finish I/O, close the driver, cut the children, then free
// what is left. The driver goes before the children so that its close can still write to them. The
// node itself is freed by bdrv_delete.
static void bdrv_close(BlockDriverState *bs)
{
    BdrvChild *child, *next;
    BdrvAioNotifier *ban, *ban_next;

    assert(!bs->refcnt);

    bdrv_drained_begin(bs); /* complete I/O */
    // The flush has to come while the driver is still set and the children are attached, as both
    // are gone a few steps later.
    bdrv_flush(bs);
    bdrv_drain(bs); /* in case flush left pending I/O */

    if (bs->drv) {
        if (bs->drv->bdrv_close) {
            bs->drv->bdrv_close(bs);
        }
        bs->drv = NULL;
    } else if (bs->lost_driver_release) {
        // Runs in place of the driver's close for a node whose drv is null by now. The pointer is
        // cleared on both paths, so the hook cannot run twice.
        bs->lost_driver_release(bs);
    }
    bs->lost_driver_release = NULL;

    // Cutting edges needs the writer lock, because the detach callback asserts it. The drained
    // section begun here is ended by bdrv_graph_wrunlock.
    bdrv_graph_wrlock_drained();
    // Each call takes child off this list, so the next edge has to be fetched before it.
    YLIST_FOREACH_SAFE (child, &bs->children, next, next) {
        bdrv_unref_child(bs, child);
    }
    // The detach callback clears both pointers when it meets their edges. One still set would be
    // an edge that was missing from the children list.
    assert(!bs->backing);
    assert(!bs->file);
    bdrv_graph_wrunlock();

    g_free(bs->opaque);
    bs->opaque = NULL;
    std::atomic_ref(bs->copy_on_read).store(0);
    bs->backing_file[0] = '\0';
    bs->backing_format[0] = '\0';
    bs->total_sectors = 0;
    bs->encrypted = false;
    bs->sg = false;
    ydict_unref(bs->options);
    ydict_unref(bs->explicit_options);
    bs->options = NULL;
    bs->explicit_options = NULL;
    ydict_unref(bs->full_open_options);
    bs->full_open_options = NULL;
    g_free(bs->block_status_cache);
    bs->block_status_cache = NULL;
    g_free(bs->full_json_filename);
    bs->full_json_filename = NULL;

    // This takes the named bitmaps alone. One without a name belongs to whoever made it and must
    // be gone by now, or the assertion that follows stops the program.
    bdrv_release_named_dirty_bitmaps(bs);
    assert(YLIST_EMPTY(&bs->dirty_bitmaps));

    YLIST_FOREACH_SAFE (ban, &bs->aio_notifiers, list, ban_next) {
        g_free(ban);
    }
    // The loop frees the entries without unlinking them, so the head must be reset or it would
    // point to freed memory.
    YLIST_INIT(&bs->aio_notifiers);
    // Ends the section begun at the top of this function. What quiesce_counter still holds after
    // this comes from drain-all sections.
    bdrv_drained_end(bs);

    /* Deleted inside drain-all sections: nobody else would end them for this node. */
    if (bs->quiesce_counter) {
        bdrv_drain_all_end_quiesce(bs);
    }
}

static void bdrv_delete(BlockDriverState *bs)
{
    // Each blocker borrows its reason from someone who still expects the node to exist, so
    // blockers must be lifted before the last reference is dropped.
    assert(bdrv_op_blocker_is_empty(bs));
    assert(!bs->refcnt);

    /* Gone from the lists before the close, so that no lookup finds a half-closed node. */
    if (bs->node_name[0] != '\0') {
        YTAILQ_REMOVE(&graph_bdrv_states, bs, node_list);
    }
    YTAILQ_REMOVE(&all_bdrv_states, bs, bs_list);

    // The locks are destroyed after this, since the drain, the flush and the release of bitmaps in
    // the close may still take them.
    bdrv_close(bs);

    yova_mutex_destroy(&bs->reqs_lock);
    yova_mutex_destroy(&bs->dirty_bitmap_mutex);
    g_free(bs);
}

// Dropping the last reference deletes the node at once, within this call. The close takes the
// graph writer lock, which asserts that no writer holds it, so a caller that holds the lock must
// use bdrv_schedule_unref for what may be the last reference. Null is ignored.
void bdrv_unref(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    if (!bs) {
        return;
    }
    assert(bs->refcnt > 0);
    if (--bs->refcnt == 0) {
        bdrv_delete(bs);
    }
}

static void bdrv_schedule_unref_bh(void *opaque)
{
    bdrv_unref(static_cast<BlockDriverState *>(opaque));
}

void bdrv_schedule_unref(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    if (!bs) {
        return;
    }
    // The reference stays counted until the bottom half runs, so the node is still valid when this
    // returns. bdrv_graph_wrunlock polls bottom halves after it has released the lock, which suits
    // an unref scheduled under it.
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), bdrv_schedule_unref_bh, bs,
                                 "bdrv_schedule_unref_bh");
}

int bdrv_make_empty(BdrvChild *c, Error **errp)
{
    BlockDriver *drv = c->bs->drv;

    GLOBAL_STATE_CODE();
    // Emptying changes the node, so the edge must already hold one of the write permissions.
    // Taking it is the caller's job.
    assert(c->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED));

    /* A node without driver has nothing to empty: say so instead of dereferencing none. */
    if (!drv) {
        error_setg(errp, BLOCK_MSG_NODE_EJECTED, c->bs->node_name);
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_make_empty) {
        error_setg(errp, BLOCK_MSG_NO_EMPTYING, drv->format_name);
        return -ENOTSUP;
    }
    int ret = drv->bdrv_make_empty(c->bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, BLOCK_MSG_EMPTY_FAILED, c->bs->filename);
        return ret;
    }
    return 0;
}

BdrvChild *bdrv_find_child(BlockDriverState *parent_bs, const char *child_name)
{
    BdrvChild *c;

    // Returns the first match in list order. Attaching inserts at the head, so that is the latest
    // attached child of this name.
    YLIST_FOREACH (c, &parent_bs->children, next) {
        if (!strcmp(c->name, child_name)) {
            return c;
        }
    }
    return NULL;
}

BdrvChild *bdrv_primary_child(BlockDriverState *bs)
{
    BdrvChild *c, *found = NULL;

    YLIST_FOREACH (c, &bs->children, next) {
        if (c->role & BDRV_CHILD_PRIMARY) {
            // A node has at most one primary child, so the walk goes on after a match to catch a
            // second one.
            assert(!found);
            found = c;
        }
    }
    return found;
}

// Searches depth first and counts a node as reachable from itself. The recursion ends because the
// graph has no cycles. A node that is reached over two paths may be searched twice.
bool bdrv_recurse_has_child(BlockDriverState *bs, BlockDriverState *child)
{
    BdrvChild *c;

    if (bs == child) {
        return true;
    }
    YLIST_FOREACH (c, &bs->children, next) {
        if (bdrv_recurse_has_child(c->bs, child)) {
            return true;
        }
    }
    return false;
}

AioContext *bdrv_get_aio_context(BlockDriverState *bs)
{
    // Without a node this is the context of the calling thread, so the result for null depends on
    // where it is called.
    return bs ? bs->aio_context : yova_get_aio_context();
}

AioContext *bdrv_child_get_parent_aio_context(BdrvChild *c)
{
    // The callback is not tested, so every child class whose edges get here must provide it.
    return c->klass->get_parent_aio_context(c);
}

/* ---- Inherited options and the child class of node parents ---- */

void bdrv_inherited_options(BdrvChildRole role, bool parent_is_format, int *child_flags,
                            YDict *child_options, int parent_flags, YDict *parent_options)
{
    // Works out the flags and options of a child from its role. Flags start as a copy of the
    // parent's and are then adjusted; options are filled in only where child_options has no value
    // yet, so settings given for the child win.
    int flags = parent_flags;

    /* Cache and sharing settings pass down unless the child says otherwise. */
    ydict_copy_default(child_options, parent_options, BDRV_OPT_CACHE_DIRECT);
    ydict_copy_default(child_options, parent_options, BDRV_OPT_CACHE_NO_FLUSH);
    ydict_copy_default(child_options, parent_options, BDRV_OPT_FORCE_SHARE);

    /* A backing image is opened read-only unless asked otherwise. */
    if (role & BDRV_CHILD_COW) {
        ydict_set_default_str(child_options, BDRV_OPT_READ_ONLY, "on");
        ydict_set_default_str(child_options, BDRV_OPT_AUTO_READ_ONLY, "off");
    } else {
        ydict_copy_default(child_options, parent_options, BDRV_OPT_READ_ONLY);
        ydict_copy_default(child_options, parent_options, BDRV_OPT_AUTO_READ_ONLY);
    }

    /* Discards pass down by default: the parent decides whether to issue them. */
    ydict_set_default_str(child_options, BDRV_OPT_DISCARD, "unmap");

    /* A data child of a non-format parent (quorum-like) may hold any format. */
    if ((role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED)) ==
            BDRV_CHILD_DATA &&
        !parent_is_format) {
        // Without this bit the child may be opened as an image format. The test wants DATA alone
        // among the three roles: a child that also holds metadata or is filtered does not pass it.
        flags &= ~BDRV_O_PROTOCOL;
    }

    if (role & BDRV_CHILD_METADATA) {
        /* The format reads its metadata itself: the child must do I/O, as a protocol. */
        flags &=
            ~(BDRV_O_NO_IO | BDRV_O_TEMP_OVERLAY | BDRV_O_SKIP_BACKING | BDRV_O_COPY_READS);
        flags |= BDRV_O_PROTOCOL;
    } else {
        // A format's pure data child, such as a separate data file, is opened as a protocol too. A
        // backing image is left out, since it may be in a format of its own.
        if (parent_is_format && !(role & BDRV_CHILD_COW)) {
            flags |= BDRV_O_PROTOCOL;
        }
        flags &= ~(BDRV_O_TEMP_OVERLAY | BDRV_O_SKIP_BACKING | BDRV_O_COPY_READS);
    }

    /* The temporary overlay's file is temporary; its backing image is not. */
    if (role & BDRV_CHILD_COW) {
        flags &= ~BDRV_O_TEMP_FILE;
    }
    *child_flags = flags;
}

static char *bdrv_child_get_parent_desc(BdrvChild *c)
{
    BlockDriverState *parent = static_cast<BlockDriverState *>(c->opaque);
    return g_strdup_printf(BLOCK_MSG_PARENT_NODE, parent->node_name);
}

static int bdrv_child_cb_inactivate(BdrvChild *child)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(child->opaque);
    // bdrv_inactivate_perms_recurse passes over a node while a parent node is active, so by the
    // time this is called the parent must already carry the flag.
    assert(bs->open_flags & BDRV_O_INACTIVE);
    return 0;
}

/* The parent node blocks what must not happen to a node it uses as backing. */
static void bdrv_backing_attach(BdrvChild *c)
{
    BlockDriverState *parent = static_cast<BlockDriverState *>(c->opaque);
    BlockDriverState *backing_hd = c->bs;

    // A parent has one backing node at a time, and its blocker exists just as long as the edge
    // does. A blocker left over here means a detach was missed.
    assert(!parent->backing_blocker);
    error_setg(&parent->backing_blocker, BLOCK_MSG_BACKING_BLOCKER,
               bdrv_get_device_or_node_name(parent));

    bdrv_refresh_filename(backing_hd);
    // The flag stands for a backing file that was left out, which is no longer so once one is
    // attached.
    parent->open_flags &= ~BDRV_O_SKIP_BACKING;

    // Everything is blocked first and a few operations are released after, so an operation added
    // to the enum later is blocked by default. The Error pointer also serves as the key by which
    // the blockers are found again.
    bdrv_op_block_all(backing_hd, parent->backing_blocker);
    /* What may still use a backing node: committing into it, opening it, backups. */
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_COMMIT_TARGET, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_BACKING_OPEN, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_BACKUP_SOURCE, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_BACKUP_TARGET, parent->backing_blocker);
}

static void bdrv_backing_detach(BdrvChild *c)
{
    BlockDriverState *parent = static_cast<BlockDriverState *>(c->opaque);

    assert(parent->backing_blocker);
    // The blockers hold this pointer and no copy, so they must be taken off before the error is
    // freed.
    bdrv_op_unblock_all(c->bs, parent->backing_blocker);
    error_free(parent->backing_blocker);
    parent->backing_blocker = NULL;
}

// Enters the edge in the parent's children list and, by role, in one of its two slots. A filter's
// primary child goes to backing or file as the driver says, a COW child to backing, and any other
// primary child to file. The rest are reachable through the list alone.
static void bdrv_child_cb_attach(BdrvChild *c)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(c->opaque);

    assert_bdrv_graph_writable();
    YLIST_INSERT_HEAD(&bs->children, c, next);

    if ((bs->drv && bs->drv->is_filter) || (c->role & BDRV_CHILD_FILTERED)) {
        /* A filter's filtered child is its only primary child, in one of two places. */
        assert(!(c->role & BDRV_CHILD_COW));
        if (c->role & BDRV_CHILD_PRIMARY) {
            assert(c->role & BDRV_CHILD_FILTERED);
            assert(!bs->backing);
            assert(!bs->file);
            // Both places are legal for a filter, and bdrv_filter_child looks in both. The
            // driver's field decides which one its own code can rely on.
            if (bs->drv->filtered_child_is_backing) {
                bs->backing = c;
            } else {
                bs->file = c;
            }
        } else {
            assert(!(c->role & BDRV_CHILD_FILTERED));
        }
    } else if (c->role & BDRV_CHILD_COW) {
        assert(bs->drv->supports_backing);
        assert(!(c->role & BDRV_CHILD_PRIMARY));
        assert(!bs->backing);
        bs->backing = c;
        // Called after the slot is set, and for COW children alone; a filtered child in the
        // backing slot gets no blocker.
        bdrv_backing_attach(c);
    } else if (c->role & BDRV_CHILD_PRIMARY) {
        assert(!bs->file);
        bs->file = c;
    }
}

static void bdrv_child_cb_detach(BdrvChild *c)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(c->opaque);

    // Goes by the role, like the attach, and not by the slot: a filter's child in the backing slot
    // has no blocker to remove. c->bs must still be the old backing node here.
    if (c->role & BDRV_CHILD_COW) {
        bdrv_backing_detach(c);
    }

    assert_bdrv_graph_writable();
    YLIST_REMOVE(c, next);
    // The slots are compared by pointer, so an edge that was in neither leaves both as they are.
    if (c == bs->backing) {
        assert(c != bs->file);
        bs->backing = NULL;
    } else if (c == bs->file) {
        bs->file = NULL;
    }
}

/* A node whose child drains stops sending it requests: it drains too, without polling. */
static void bdrv_child_cb_drained_begin(BdrvChild *child)
{
    bdrv_do_drained_begin_quiesce(static_cast<BlockDriverState *>(child->opaque), NULL);
}

static void bdrv_child_cb_drained_end(BdrvChild *child)
{
    // Must match one call of bdrv_child_cb_drained_begin, so that the parent's quiesce count comes
    // back to its earlier value.
    bdrv_do_drained_end(static_cast<BlockDriverState *>(child->opaque), NULL);
}

static bool bdrv_child_cb_drained_poll(BdrvChild *child)
{
    return bdrv_drain_poll(static_cast<BlockDriverState *>(child->opaque), NULL, false);
}

/* A node parent moves with its child, and takes the rest of its graph along. */
static bool bdrv_child_cb_change_aio_ctx(BdrvChild *child, AioContext *ctx, GHashTable *visited,
                                         Transaction *tran, Error **errp)
{
    return bdrv_change_aio_context(static_cast<BlockDriverState *>(child->opaque), ctx, visited,
                                   tran, errp);
}

static AioContext *child_of_bds_get_parent_aio_context(BdrvChild *c)
{
    return bdrv_get_aio_context(static_cast<BlockDriverState *>(c->opaque));
}

// The hooks not named here are null, and callers test for that. Without get_name,
// bdrv_get_parent_name passes over node parents, and without activate, bdrv_activate leaves them
// to be activated by themselves.
const BdrvChildClass child_of_bds = {
    .parent_is_bds = true,
    .inherit_options = bdrv_inherited_options,
    .get_parent_desc = bdrv_child_get_parent_desc,
    .inactivate = bdrv_child_cb_inactivate,
    .attach = bdrv_child_cb_attach,
    .detach = bdrv_child_cb_detach,
    .drained_begin = bdrv_child_cb_drained_begin,
    .drained_end = bdrv_child_cb_drained_end,
    .drained_poll = bdrv_child_cb_drained_poll,
    .update_filename = bdrv_backing_update_filename,
    .change_aio_ctx = bdrv_child_cb_change_aio_ctx,
    .get_parent_aio_context = child_of_bds_get_parent_aio_context,
};

/* ---- Names, flags and the node lists ---- */

BlockDriverState *bdrv_find_node(const char *node_name)
{
    BlockDriverState *bs;

    assert(node_name);
    GLOBAL_STATE_CODE();
    YTAILQ_FOREACH (bs, &graph_bdrv_states, node_list) {
        // Nodes without a name are not on this list, so an empty node_name finds nothing. Null is
        // a caller's mistake and is asserted against.
        if (!strcmp(node_name, bs->node_name)) {
            return bs;
        }
    }
    return NULL;
}

BlockDriverState *bdrv_next_node(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    // Null starts the walk and null ends it. The node passed in must still be on the list, so a
    // caller that may drop it has to fetch the next one first.
    return bs ? YTAILQ_NEXT(bs, node_list) : YTAILQ_FIRST(&graph_bdrv_states);
}

BlockDriverState *bdrv_next_all_states(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    // Unlike bdrv_next_node this walk also meets nodes without a name.
    return bs ? YTAILQ_NEXT(bs, bs_list) : YTAILQ_FIRST(&all_bdrv_states);
}

const char *bdrv_get_node_name(const BlockDriverState *bs)
{
    return bs->node_name;
}

// Returns the first parent name that is neither null nor empty, or null if there is none. The
// string belongs to the parent, so it must not be freed or kept beyond the parent's life.
const char *bdrv_get_parent_name(const BlockDriverState *bs)
{
    BdrvChild *c;

    /* Backends and other named parents tell their own names. */
    YLIST_FOREACH (c, &bs->parents, next_parent) {
        if (c->klass->get_name) {
            const char *name = c->klass->get_name(c);
            if (name && *name) {
                return name;
            }
        }
    }
    return NULL;
}

const char *bdrv_get_device_name(const BlockDriverState *bs)
{
    const char *name = bdrv_get_parent_name(bs);
    // Never null, so the result can be printed directly; an empty string means that no parent has
    // a name.
    return name ? name : "";
}

const char *bdrv_get_device_or_node_name(const BlockDriverState *bs)
{
    const char *name = bdrv_get_parent_name(bs);
    // Falls back on the node's own name, which may be empty but is not null.
    return name ? name : bs->node_name;
}

int bdrv_get_flags(BlockDriverState *bs)
{
    return bs->open_flags;
}

bool bdrv_is_inactive(BlockDriverState *bs)
{
    return bs->open_flags & BDRV_O_INACTIVE;
}

/* ---- Operation blockers ---- */

bool bdrv_op_is_blocked(BlockDriverState *bs, BlockOpType op, Error **errp)
{
    GLOBAL_STATE_CODE();
    assert((int)op >= 0 && op < BLOCK_OP_TYPE_MAX);
    if (YLIST_EMPTY(&bs->op_blockers[op])) {
        return false;
    }
    // New blockers go in at the head, so this is the latest one. Older reasons for the same
    // operation are not reported.
    BdrvOpBlocker *blocker = YLIST_FIRST(&bs->op_blockers[op]);
    // The reason is copied because the error handed to the caller is the caller's to free, while
    // the blocker keeps its own for the next query.
    error_propagate_prepend(errp, error_copy(blocker->reason), BLOCK_MSG_NODE_BUSY,
                            bdrv_get_device_or_node_name(bs));
    return true;
}

void bdrv_op_block(BlockDriverState *bs, BlockOpType op, Error *reason)
{
    GLOBAL_STATE_CODE();
    assert((int)op >= 0 && op < BLOCK_OP_TYPE_MAX);

    BdrvOpBlocker *blocker = g_new0(BdrvOpBlocker, 1);
    // The pointer is borrowed: the caller keeps the error alive until it has unblocked, and frees
    // it itself. Blocking twice with one reason makes two entries.
    blocker->reason = reason;
    YLIST_INSERT_HEAD(&bs->op_blockers[op], blocker, list);
}

void bdrv_op_unblock(BlockDriverState *bs, BlockOpType op, Error *reason)
{
    BdrvOpBlocker *blocker, *next;

    GLOBAL_STATE_CODE();
    assert((int)op >= 0 && op < BLOCK_OP_TYPE_MAX);
    YLIST_FOREACH_SAFE (blocker, &bs->op_blockers[op], list, next) {
        // Compares pointers and not texts, so two errors with the same words are different
        // reasons. All entries with this reason go, even if it was added more than once, and a
        // reason that is not there is ignored.
        if (blocker->reason == reason) {
            YLIST_REMOVE(blocker, list);
            g_free(blocker);
        }
    }
}

void bdrv_op_block_all(BlockDriverState *bs, Error *reason)
{
    GLOBAL_STATE_CODE();
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        // Makes a separate entry for each operation, so that single ones can be released later, as
        // bdrv_backing_attach does.
        bdrv_op_block(bs, (BlockOpType)i, reason);
    }
}

void bdrv_op_unblock_all(BlockDriverState *bs, Error *reason)
{
    GLOBAL_STATE_CODE();
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        // Also works when some operations were released before, since unblocking one that has no
        // such entry does nothing.
        bdrv_op_unblock(bs, (BlockOpType)i, reason);
    }
}

// bdrv_delete asserts this, because the entries are separate allocations that the close does not
// free.
bool bdrv_op_blocker_is_empty(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        if (!YLIST_EMPTY(&bs->op_blockers[i])) {
            return false;
        }
    }
    return true;
}
