/*
 * A node's file names: the plain name it could be opened again by when the
 * tree below it is what opening that file would build, otherwise a "json:"
 * pseudo-filename holding exactly the options that rebuild it.
 *
 * Main thread only. Children are refreshed before their parent, so a
 * parent always builds on its children's current full_open_options.
 */
#include <string.h>

#include "block/graph/block.h"
#include "util/string-utils.h"
#include "yobject/json-writer.h"
#include "yobject/ydict.h"

static const char JSON_PREFIX[] = "json:";

/*
 * Whether the backing node is other than the one the image names (or the
 * image names one and there is none). Without I/O the backing changes
 * nothing, so such a node never counts as overridden.
 */
static bool bdrv_backing_overridden(BlockDriverState *bs)
{
    if (bs->open_flags & BDRV_O_NO_IO) {
        return false;
    }
    if (bs->backing) {
        return strcmp(bs->auto_backing_file, bs->backing->bs->filename) != 0;
    }
    return bs->auto_backing_file[0] != '\0';
}

/* Copies the node's options of one strong name (a prefix when it ends in "."); any found. */
static bool bdrv_copy_strong_option(BlockDriverState *bs, const char *name, YDict *d)
{
    size_t len = strlen(name);
    bool found = false;

    assert(len > 0);
    if (name[len - 1] != '.') {
        YObject *value = bs->options ? ydict_get(bs->options, name) : NULL;
        if (value) {
            ydict_put_obj(d, name, yobject_ref(value));
            found = true;
        }
        return found;
    }
    if (!bs->options) {
        return false;
    }
    for (const YDictEntry *e = ydict_first(bs->options); e; e = ydict_next(bs->options, e)) {
        if (strncmp(ydict_entry_key(e), name, len) == 0) {
            ydict_put_obj(d, ydict_entry_key(e), yobject_ref(ydict_entry_value(e)));
            found = true;
        }
    }
    return found;
}

/* The strong options into d; true when one beyond "driver" and "filename" was there. */
static bool bdrv_gather_strong_options(BlockDriverState *bs, YDict *d)
{
    bdrv_copy_strong_option(bs, "driver", d);
    bdrv_copy_strong_option(bs, "filename", d);

    bool found_any = false;
    const char *const *names = bs->drv->strong_runtime_opts;
    for (; names && *names; names++) {
        found_any |= bdrv_copy_strong_option(bs, *names, d);
    }
    /* Nodes opened directly with a driver have no "driver" option. */
    if (!ydict_haskey(d, "driver")) {
        ydict_put_str(d, "driver", bs->drv->format_name);
    }
    return found_any;
}

static void bdrv_gather_children(BlockDriverState *bs, YDict *d, bool backing_overridden)
{
    if (bs->drv->bdrv_gather_child_options) {
        bs->drv->bdrv_gather_child_options(bs, d, backing_overridden);
        return;
    }
    BdrvChild *c;
    YLIST_FOREACH (c, &bs->children, next) {
        if (c == bs->backing && !backing_overridden) {
            continue;
        }
        if (c->bs->full_open_options) {
            ydict_put_obj(d, c->name, YOBJECT(yobject_ref(c->bs->full_open_options)));
        }
    }
    if (backing_overridden && !bs->backing) {
        ydict_put_null(d, "backing");
    }
}

/* The plain name, from the driver or from a protocol child the node adds nothing to. */
static void bdrv_refresh_exact_filename(BlockDriverState *bs, bool needs_json)
{
    if (bs->drv->bdrv_refresh_filename) {
        bs->exact_filename[0] = '\0';
        bs->drv->bdrv_refresh_filename(bs);
        return;
    }
    BdrvChild *primary = bdrv_primary_child(bs);
    if (!primary) {
        return;
    }
    BlockDriverState *child = primary->bs;
    bs->exact_filename[0] = '\0';
    if (child->exact_filename[0] && child->drv && child->drv->protocol_name &&
        !bs->drv->is_filter && !needs_json) {
        pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), child->exact_filename);
    }
}

/* "json:" and the options; cut with "..." when too long, the whole text kept aside. */
static void bdrv_write_json_filename(BlockDriverState *bs)
{
    GString *json = yobject_to_json(YOBJECT(bs->full_open_options));
    g_autofree char *text = g_strconcat(JSON_PREFIX, json->str, NULL);
    g_string_free(json, true);

    size_t len = strlen(text);
    if (len < sizeof(bs->filename)) {
        memcpy(bs->filename, text, len + 1);
        return;
    }
    static const char ellipsis[] = "...";
    size_t keep = sizeof(bs->filename) - sizeof(ellipsis);
    memcpy(bs->filename, text, keep);
    memcpy(bs->filename + keep, ellipsis, sizeof(ellipsis));
    bs->full_json_filename = g_steal_pointer(&text);
}

void bdrv_refresh_filename(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    if (!bs->drv) {
        return;
    }
    g_free(bs->full_json_filename);
    bs->full_json_filename = NULL;

    BdrvChild *c;
    YLIST_FOREACH (c, &bs->children, next) {
        bdrv_refresh_filename(c->bs);
    }

    if (bs->implicit) {
        /* An implicit filter is invisible: it shows the names of the node below. */
        BdrvChild *child = YLIST_FIRST(&bs->children);
        assert(child && !YLIST_NEXT(child, next));
        pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), child->bs->exact_filename);
        pstrcpy(bs->filename, sizeof(bs->filename), child->bs->filename);
        ydict_unref(bs->full_open_options);
        bs->full_open_options =
            child->bs->full_open_options ? yobject_ref(child->bs->full_open_options) : NULL;
        return;
    }

    bool backing_overridden = bdrv_backing_overridden(bs);
    YDict *opts = ydict_new();
    bool needs_json = bdrv_gather_strong_options(bs, opts) || backing_overridden;
    bdrv_gather_children(bs, opts, backing_overridden);
    ydict_unref(bs->full_open_options);
    bs->full_open_options = opts;

    bdrv_refresh_exact_filename(bs, needs_json);
    if (bs->exact_filename[0]) {
        pstrcpy(bs->filename, sizeof(bs->filename), bs->exact_filename);
    } else {
        bdrv_write_json_filename(bs);
    }
}
