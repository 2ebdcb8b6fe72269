/*
 * Image information as text (see block/monitor/image-info-dump.h).
 *
 * Records become value trees through the output visitor and the trees are
 * printed by one walker, so every schema record prints the same way. A
 * failed conversion or a null value inside a tree is a programming error:
 * the records come from the queries, never from outside.
 */
#include "block/monitor/image-info-dump.h"

#include <assert.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

#include "block/graph/snapshot.h"
#include "block/monitor/queries-messages.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/string-utils.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

/* ---- Value trees ---- */

static void dump_yobject(int indentation, YObject *obj);

// Decides the layout around a value. A dictionary or list starts on a fresh line below its key or
// index, while a scalar stays on the same line after a space and needs its own newline.
static bool yobject_is_composite(const YObject *obj)
{
    YType type = yobject_type(obj);
    return type == YTYPE_YDICT || type == YTYPE_YLIST;
}

/* Scalars are never empty; a dictionary or list is when it has no entries. */
static bool yobject_is_empty(const YObject *obj)
{
    // Bounds recursion in the callers' eyes: a type other than the two containers counts as having
    // content, so a record whose tree is a lone scalar would still be printed.
    switch (yobject_type(obj)) {
    case YTYPE_YDICT:
        return ydict_size(yobject_to<YDict>(obj)) == 0;
    case YTYPE_YLIST:
        return ylist_empty(yobject_to<YList>(obj));
    default:
        return false;
    }
}

/* A member's value at indentation + 1, with the newline a scalar needs after it. */
static void dump_member_value(int indentation, YObject *value)
{
    // Nested entries each end their own line, so only a scalar is followed by a newline here. An
    // empty dictionary or list adds nothing after the newline already printed behind its key.
    dump_yobject(indentation + 1, value);
    if (!yobject_is_composite(value)) {
        yova_printf("\n");
    }
}

// Prints one entry per line in the dictionary's own iteration order, recursing through
// dump_member_value. At indentation 0, an entry "a" holding a dictionary with b = 1 prints "a:"
// and then, four spaces in, "b: 1".
static void dump_ydict(int indentation, const YDict *dict)
{
    for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
        /* Keys read as words: "refcount-bits" prints as "refcount bits". */
        g_autofree char *key = g_strdup(ydict_entry_key(e));
        // g_strdelimit writes in place, hence the private copy: the key inside the tree must stay
        // as it is.
        g_strdelimit(key, "-", ' ');
        // The empty string padded to a width of indentation * 4 produces the leading spaces, so
        // level 2 gives eight and level 0 none.
        yova_printf(DUMP_DICT_KEY, indentation * 4, "", key,
                    yobject_is_composite(e->value) ? '\n' : ' ');
        dump_member_value(indentation, e->value);
    }
}

// Prints each element behind its zero-based index. At indentation 1, a list of true and 7 becomes
// "[0]: true" and "[1]: 7", each on its own line behind four spaces.
static void dump_ylist(int indentation, const YList *list)
{
    int i = 0;
    const YListEntry *e;

    YLIST_FOREACH_ENTRY (list, e) {
        YObject *value = ylist_entry_obj(e);
        yova_printf(DUMP_LIST_INDEX, indentation * 4, "", i++,
                    yobject_is_composite(value) ? '\n' : ' ');
        dump_member_value(indentation, value);
    }
}

// Each number is printed from the union member that its kind selects. Keeping unsigned apart from
// signed matters above INT64_MAX, where a signed format would show a negative number.
static void dump_ynum(const YNum *num)
{
    switch (num->kind) {
    case YNUM_KIND_SIGNED:
        yova_printf(DUMP_SIGNED, num->u.i64);
        break;
    case YNUM_KIND_UNSIGNED:
        yova_printf(DUMP_UNSIGNED, num->u.u64);
        break;
    default:
        yova_printf(DUMP_DOUBLE, num->u.dbl);
        break;
    }
}

// The walker's central switch; dictionaries and lists come back here through dump_member_value,
// one level deeper each time. It prints no newline after a scalar, which is left to the caller.
static void dump_yobject(int indentation, YObject *obj)
{
    switch (yobject_type(obj)) {
    case YTYPE_YNUM:
        dump_ynum(yobject_to<YNum>(obj));
        break;
    case YTYPE_YSTRING:
        yova_printf("%s", ystring_get_str(yobject_to<YString>(obj)));
        break;
    case YTYPE_YBOOL:
        yova_printf("%s", ybool_get_bool(yobject_to<YBool>(obj)) ? DUMP_TRUE : DUMP_FALSE);
        break;
    case YTYPE_YDICT:
        dump_ydict(indentation, yobject_to<YDict>(obj));
        break;
    case YTYPE_YLIST:
        dump_ylist(indentation, yobject_to<YList>(obj));
        break;
    default:
        // Reached for a null value or an unknown type, neither of which has a text form here.
        abort();
    }
}

/* The value tree of a schema record, through its visitor. */
template <typename T>
static YObject *record_to_tree(bool (*visit)(Visitor *, const char *, T **, Error **),
                               T *record)
{
    YObject *tree = nullptr;
    Visitor *v = yobject_output_visitor_new(&tree);

    // The visitor takes the address of the record pointer, as schema visitors do for input and
    // output alike. With error_abort a failed conversion ends the process, so the result needs no
    // check.
    visit(v, nullptr, &record, &error_abort);
    // Completing the visit delivers the tree, so this must come before the visitor is freed. The
    // caller then owns the tree and drops it with yobject_unref.
    visit_complete(v, &tree);
    visit_free(v);
    return tree;
}

void bdrv_image_info_specific_dump(ImageInfoSpecific *info_spec, const char *prefix,
                                   int indentation)
{
    YObject *tree = record_to_tree(visit_type_ImageInfoSpecific, info_spec);
    // Only the "data" member is printed, so the rest of the record, such as the member naming its
    // kind, does not appear. The pointer is borrowed from the tree, which must therefore live
    // until the dump is done.
    YObject *data = ydict_get(yobject_to<YDict>(tree), "data");

    assert(data);
    if (!yobject_is_empty(data)) {
        // A null prefix drops only the title line; the data is still printed one level deeper than
        // indentation.
        if (prefix) {
            yova_printf(DUMP_TITLE, indentation * 4, "", prefix);
        }
        dump_yobject(indentation + 1, data);
    }
    yobject_unref(tree);
}

/* ---- Snapshots ---- */

void bdrv_snapshot_dump(YOVASnapshotInfo *sn)
{
    // Header and rows go through the same format, which keeps the columns aligned.
    if (!sn) {
        yova_printf(SNAPSHOT_ROW, SNAPSHOT_HEAD_ID, SNAPSHOT_HEAD_TAG, SNAPSHOT_HEAD_VM_SIZE,
                    SNAPSHOT_HEAD_DATE, SNAPSHOT_HEAD_VM_CLOCK, SNAPSHOT_HEAD_ICOUNT);
        return;
    }
    g_autoptr(GDateTime) date = g_date_time_new_from_unix_local(sn->date_sec);
    g_autofree char *date_buf = g_date_time_format(date, SNAPSHOT_DATE);
    g_autofree char *size_buf = size_to_str(sn->vm_state_size);
    // Split into hours, minutes, seconds and milliseconds by whole division. For example
    // 3661250000000 ns gives 1 hour, 61 % 60 = 1 minute, 3661 % 60 = 1 second and 250 ms, printed
    // as "0001:01:01.250".
    uint64_t ns = sn->vm_clock_nsec;
    char clock_buf[128], icount_buf[128];

    /* Hours are not reduced: a guest may run for days. */
    snprintf(clock_buf, sizeof(clock_buf), SNAPSHOT_CLOCK, (int)(ns / 3600000000000ULL),
             (int)((ns / 60000000000ULL) % 60), (int)((ns / 1000000000ULL) % 60),
             (int)((ns / 1000000ULL) % 1000));
    // UINT64_MAX marks a snapshot without an instruction count, the same mark that
    // snapshot_info_to_internal sets.
    if (sn->icount == UINT64_MAX) {
        pstrcpy(icount_buf, sizeof(icount_buf), SNAPSHOT_NO_ICOUNT);
    } else {
        snprintf(icount_buf, sizeof(icount_buf), SNAPSHOT_ICOUNT, (int64_t)sn->icount);
    }
    // The date text can be null when it could not be formatted; an empty column is printed then,
    // because a null argument for %s is undefined.
    yova_printf(SNAPSHOT_ROW, sn->id_str, sn->name, size_buf, date_buf ? date_buf : "",
                clock_buf, icount_buf);
}

/* The internal record of a listed snapshot, strings cut to their fields. */
static void snapshot_info_to_internal(const SnapshotInfo *elem, YOVASnapshotInfo *sn)
{
    *sn = YOVASnapshotInfo{};
    pstrcpy(sn->id_str, sizeof(sn->id_str), elem->id);
    pstrcpy(sn->name, sizeof(sn->name), elem->name);
    sn->vm_state_size = elem->vm_state_size;
    sn->date_sec = elem->date_sec;
    sn->date_nsec = elem->date_nsec;
    // Rejoins the two parts that bdrv_query_snapshot_info_list split: 3661 s and 250000000 ns
    // become 3661250000000 ns. The LL constant keeps the product in 64 bits.
    sn->vm_clock_nsec = elem->vm_clock_sec * 1000000000LL + elem->vm_clock_nsec;
    sn->icount = elem->has_icount ? (uint64_t)elem->icount : UINT64_MAX;
}

/* ---- The node summary ---- */

static void dump_backing_file(const BlockNodeInfo *info, const char *prefix)
{
    // Without a backing file nothing is printed, not even the format line.
    if (!info->backing_filename) {
        return;
    }
    yova_printf(IMAGE_INFO_MSG_BACKING_FILE, prefix, info->backing_filename);
    // The resolved path is shown only when it adds something: a note replaces it when it is
    // unknown, and it is left out when it equals the recorded name. The line is built in pieces,
    // so its newline comes after this choice.
    if (!info->full_backing_filename) {
        yova_printf(IMAGE_INFO_MSG_NO_ACTUAL_PATH);
    } else if (strcmp(info->backing_filename, info->full_backing_filename) != 0) {
        yova_printf(IMAGE_INFO_MSG_ACTUAL_PATH, info->full_backing_filename);
    }
    yova_printf("\n");
    if (info->backing_filename_format) {
        yova_printf(IMAGE_INFO_MSG_BACKING_FORMAT, prefix, info->backing_filename_format);
    }
}

// Converts the limits to a tree and prints it under its title, one level in. The tree belongs to
// this function and is released on both paths.
static void dump_limits(BlockLimitsInfo *limits, int indentation)
{
    YObject *tree = record_to_tree(visit_type_BlockLimitsInfo, limits);

    if (!yobject_is_empty(tree)) {
        yova_printf(DUMP_TITLE, indentation * 4, "", IMAGE_INFO_MSG_LIMITS);
        dump_yobject(indentation + 1, tree);
    }
    yobject_unref(tree);
}

static void dump_snapshots(SnapshotInfoList *list, const char *prefix)
{
    // The row printer emits neither prefix nor newline, so this function adds both around the
    // header and around each row.
    yova_printf(IMAGE_INFO_MSG_SNAPSHOT_LIST, prefix);
    yova_printf("%s", prefix);
    bdrv_snapshot_dump(nullptr);
    yova_printf("\n");
    for (SnapshotInfoList *e = list; e; e = e->next) {
        // A stack copy is enough: the strings are copied into its fixed fields, so nothing has to
        // be freed after the row.
        YOVASnapshotInfo sn;
        snapshot_info_to_internal(e->value, &sn);
        yova_printf("%s", prefix);
        bdrv_snapshot_dump(&sn);
        yova_printf("\n");
    }
}

void bdrv_node_info_dump(BlockNodeInfo *info, int indentation, bool protocol)
{
    // The same indentation as ready-made spaces, for the message texts that take a prefix string
    // instead of a width. Level 0 gives an empty string.
    g_autofree char *prefix = g_strnfill(indentation * 4, ' ');
    // The top node keeps the image labels even when protocol is set, because indentation 0 fails
    // the test.
    bool is_protocol = indentation > 0 && protocol;
    g_autofree char *size_buf = size_to_str(info->virtual_size);
    // Stays null when the allocated size is unknown, and the summary then says so instead of
    // showing 0.
    g_autofree char *disk_buf =
        info->has_actual_size ? size_to_str(info->actual_size) : nullptr;

    yova_printf(
        IMAGE_INFO_MSG_SUMMARY, prefix,
        is_protocol ? IMAGE_INFO_LABEL_FILENAME : IMAGE_INFO_LABEL_IMAGE, info->filename,
        prefix, is_protocol ? IMAGE_INFO_LABEL_PROTOCOL : IMAGE_INFO_LABEL_FORMAT, info->format,
        prefix, is_protocol ? IMAGE_INFO_LABEL_LENGTH : IMAGE_INFO_LABEL_SIZE, size_buf,
        info->virtual_size, prefix, disk_buf ? disk_buf : IMAGE_INFO_MSG_DISK_SIZE_UNAVAILABLE);
    // Optional members are tested through their has_ flag first; the line appears only for a value
    // that is both present and true.
    if (info->has_encrypted && info->encrypted) {
        yova_printf(IMAGE_INFO_MSG_ENCRYPTED, prefix);
    }
    if (info->has_cluster_size) {
        yova_printf(IMAGE_INFO_MSG_CLUSTER_SIZE, prefix, info->cluster_size);
    }
    if (info->has_dirty_flag && info->dirty_flag) {
        yova_printf(IMAGE_INFO_MSG_DIRTY, prefix);
    }
    dump_backing_file(info, prefix);
    if (info->limits) {
        dump_limits(info->limits, indentation);
    }
    // bdrv_query_image_info sets the flag only for a non-empty list, so its records never lead to
    // a table with just a header.
    if (info->has_snapshots) {
        dump_snapshots(info->snapshots, prefix);
    }
    if (info->format_specific) {
        bdrv_image_info_specific_dump(info->format_specific, IMAGE_INFO_MSG_FORMAT_SPECIFIC,
                                      indentation);
    }
}
