/*
 * Conversions between nested option trees and flat option dictionaries.
 *
 * Several helpers delete entries of the dictionary they walk: they read the
 * successor of an entry before deleting it, and rely on ydict_put_obj()
 * keeping an existing key's entry in place when only its value changes.
 */
#include "yobject/block-ydict.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "util/cutils.h"
#include "util/macros.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/block-ydict-messages.h"
#include "yobject/json-streamer.h"
#include "yobject/ybool.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

void ydict_copy_default(YDict *dst, YDict *src, const char *key)
{
    if (ydict_haskey(dst, key)) {
        return;
    }
    YObject *val = ydict_get(src, key);
    if (val) {
        ydict_put_obj(dst, key, yobject_ref(val));
    }
}

void ydict_set_default_str(YDict *dst, const char *key, const char *val)
{
    if (!ydict_haskey(dst, key)) {
        ydict_put_str(dst, key, val);
    }
}

static void ydict_flatten_ydict(YDict *ydict, YDict *target, const char *prefix);

static void ydict_flatten_ylist(YList *ylist, YDict *target, const char *prefix)
{
    const YListEntry *entry;
    int i = 0;

    assert(prefix);
    YLIST_FOREACH_ENTRY (ylist, entry) {
        YObject *value = ylist_entry_obj(entry);
        YDict *dict_val = yobject_to<YDict>(value);
        YList *list_val = yobject_to<YList>(value);
        g_autofree char *new_key = g_strdup_printf("%s.%i", prefix, i++);

        if (dict_val && ydict_size(dict_val)) {
            ydict_flatten_ydict(dict_val, target, new_key);
        } else if (list_val && !ylist_empty(list_val)) {
            ydict_flatten_ylist(list_val, target, new_key);
        } else {
            ydict_put_obj(target, new_key, yobject_ref(value));
        }
    }
}

/*
 * Flattens ydict into target under prefix. At the top level (ydict is the
 * target, no prefix) scalars stay where they are and flattened containers
 * are removed; nested containers are left untouched, they may be shared.
 */
static void ydict_flatten_ydict(YDict *ydict, YDict *target, const char *prefix)
{
    const YDictEntry *entry = ydict_first(ydict);

    while (entry) {
        const YDictEntry *next = ydict_next(ydict, entry);
        YObject *value = ydict_entry_value(entry);
        YDict *dict_val = yobject_to<YDict>(value);
        YList *list_val = yobject_to<YList>(value);
        g_autofree char *new_key =
            prefix ? g_strdup_printf("%s.%s", prefix, ydict_entry_key(entry)) : nullptr;
        const char *key = new_key ? new_key : ydict_entry_key(entry);
        bool flattened = false;

        if (dict_val && ydict_size(dict_val)) {
            ydict_flatten_ydict(dict_val, target, key);
            flattened = true;
        } else if (list_val && !ylist_empty(list_val)) {
            ydict_flatten_ylist(list_val, target, key);
            flattened = true;
        } else if (target != ydict) {
            ydict_put_obj(target, key, yobject_ref(value));
        }

        if (flattened && target == ydict) {
            ydict_del(ydict, ydict_entry_key(entry));
        }
        entry = next;
    }
}

void ydict_flatten(YDict *ydict)
{
    ydict_flatten_ydict(ydict, ydict, nullptr);
}

void ydict_extract_subydict(YDict *src, YDict **dst, const char *start)
{
    size_t start_len = strlen(start);

    if (dst) {
        *dst = ydict_new();
    }
    const YDictEntry *entry = ydict_first(src);
    while (entry) {
        const YDictEntry *next = ydict_next(src, entry);
        const char *key = ydict_entry_key(entry);
        if (g_str_has_prefix(key, start)) {
            if (dst) {
                ydict_put_obj(*dst, key + start_len, yobject_ref(ydict_entry_value(entry)));
            }
            ydict_del(src, key);
        }
        entry = next;
    }
}

/* The number of keys of src starting with prefix. */
static size_t ydict_count_prefixed_entries(const YDict *src, const char *prefix)
{
    size_t count = 0;

    for (const YDictEntry *e = ydict_first(src); e; e = ydict_next(src, e)) {
        if (g_str_has_prefix(ydict_entry_key(e), prefix)) {
            count++;
        }
    }
    return count;
}

void ydict_array_split(YDict *src, YList **dst)
{
    *dst = ylist_new();
    for (unsigned i = 0; i < UINT_MAX; i++) {
        char indexstr[32], prefix[32];
        int snprintf_ret;

        snprintf_ret = snprintf(indexstr, 32, "%u", i);
        assert(snprintf_ret < 32);
        YObject *subyobj = ydict_get(src, indexstr);

        snprintf_ret = snprintf(prefix, 32, "%u.", i);
        assert(snprintf_ret < 32);
        bool is_subydict = ydict_count_prefixed_entries(src, prefix) > 0;

        /* neither form ends the array, and so does an index with both */
        if (!subyobj == !is_subydict) {
            break;
        }

        if (is_subydict) {
            YDict *subydict;
            ydict_extract_subydict(src, &subydict, prefix);
            assert(ydict_size(subydict) > 0);
            subyobj = YOBJECT(subydict);
        } else {
            yobject_ref(subyobj);
            ydict_del(src, indexstr);
        }
        ylist_append_obj(*dst, subyobj);
    }
}

int ydict_array_entries(YDict *src, const char *subydict)
{
    size_t subydict_len = strlen(subydict);
    size_t entries = 0;
    unsigned i;

    assert(!subydict_len || subydict[subydict_len - 1] == '.');

    for (i = 0; i < INT_MAX; i++) {
        g_autofree char *prefix = g_strdup_printf("%s%u.", subydict, i);
        size_t subyobj_count = ydict_count_prefixed_entries(src, prefix);
        if (subyobj_count >= INT_MAX) {
            return -ERANGE;
        }
        /* the single-value form is the prefix without its final dot */
        prefix[strlen(prefix) - 1] = 0;
        bool has_value = ydict_haskey(src, prefix);

        if (subyobj_count && has_value) {
            return -EINVAL;
        }
        if (!subyobj_count && !has_value) {
            break;
        }
        entries += subyobj_count ? subyobj_count : 1;
    }

    /* every key under the prefix must have been part of the array */
    if (subydict_len) {
        for (const YDictEntry *e = ydict_first(src); e; e = ydict_next(src, e)) {
            if (!g_str_has_prefix(ydict_entry_key(e), subydict)) {
                entries++;
            }
        }
    }
    if (entries != ydict_size(src)) {
        return -EINVAL;
    }
    return i;
}

/*
 * Splits a flat key at its first "." that is not half of an escaped "..":
 * *prefix gets the part before it with ".." unescaped, *suffix the rest (or
 * null when there is no such dot). The caller frees *prefix.
 */
static void ydict_split_flat_key(const char *key, char **prefix, const char **suffix)
{
    const char *separator = key;

    while ((separator = strchr(separator, '.')) && separator[1] == '.') {
        separator += 2;
    }
    if (separator) {
        *prefix = g_strndup(key, separator - key);
        *suffix = separator + 1;
    } else {
        *prefix = g_strdup(key);
        *suffix = nullptr;
    }

    char *out = *prefix;
    for (size_t i = 0; (*prefix)[i]; i++) {
        if ((*prefix)[i] == '.') {
            assert((*prefix)[i + 1] == '.');
            i++;
        }
        *out++ = (*prefix)[i];
    }
    *out = 0;
}

/*
 * 1 when all keys of maybe_list are list indexes 0 .. n-1 in some order, 0
 * when none is an index, -1 with errp set otherwise. An empty dictionary is
 * not a list.
 */
static int ydict_is_list(const YDict *maybe_list, Error **errp)
{
    ssize_t len = 0, max = -1;
    int is_list = -1;

    for (const YDictEntry *e = ydict_first(maybe_list); e; e = ydict_next(maybe_list, e)) {
        int64_t val;
        int is_index = yova_strtoi64(ydict_entry_key(e), nullptr, 10, &val) == 0;

        if (is_list == -1) {
            is_list = is_index;
        }
        if (is_list != is_index) {
            error_setg(errp, YDICT_MSG_MIX_LIST);
            return -1;
        }
        if (is_index) {
            len++;
            max = MAX(max, (ssize_t)val);
        }
    }

    if (is_list == -1) {
        assert(!ydict_size(maybe_list));
        return 0;
    }
    /* Compared this way round, the largest index may be INT64_MAX. */
    if (is_list && max != len - 1) {
        error_setg(errp, YDICT_MSG_NOT_CONTIGUOUS, len, max);
        return -1;
    }
    return is_list;
}

static_assert(YDICT_MAX_KEY_PARTS == JSON_MAX_NESTING);

/* The number of parts of a flat key: its dots that are not half of "..", plus one. */
static size_t ydict_flat_key_parts(const char *key)
{
    size_t parts = 1;

    for (const char *dot = key; (dot = strchr(dot, '.'));) {
        if (dot[1] == '.') {
            dot += 2;
        } else {
            parts++;
            dot++;
        }
    }
    return parts;
}

/*
 * Groups the entries of the flat dictionary src by the first part of their
 * keys: a key without a dot keeps its value, the others go into a new
 * sub-dictionary under their first part, keyed by the rest. Null with errp
 * set when a value is not flat or a part is both a value and a prefix.
 */
static YDict *ydict_crumple_split(const YDict *src, Error **errp)
{
    YRef<YDict> two_level(ydict_new());
    /* the sub-dictionaries made here, as opposed to empty ones of src */
    g_autoptr(GHashTable) made =
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);

    for (const YDictEntry *ent = ydict_first(src); ent; ent = ydict_next(src, ent)) {
        YObject *value = ydict_entry_value(ent);
        YDict *dict_val = yobject_to<YDict>(value);
        YList *list_val = yobject_to<YList>(value);
        if ((dict_val && ydict_size(dict_val)) || (list_val && !ylist_empty(list_val))) {
            error_setg(errp, YDICT_MSG_NOT_FLAT, ydict_entry_key(ent));
            return nullptr;
        }

        g_autofree char *prefix = nullptr;
        const char *suffix;
        ydict_split_flat_key(ydict_entry_key(ent), &prefix, &suffix);

        YObject *child = ydict_get(two_level.get(), prefix);
        YDict *child_dict = yobject_to<YDict>(child);
        /*
         * An empty dictionary of src under the same prefix counts as a
         * scalar: filling it would change the caller's tree.
         */
        if (child && (!suffix || !child_dict || !g_hash_table_contains(made, prefix))) {
            error_setg(errp, YDICT_MSG_MIX_SCALAR);
            return nullptr;
        }

        if (suffix) {
            if (!child_dict) {
                child_dict = ydict_new();
                ydict_put_obj(two_level.get(), prefix, YOBJECT(child_dict));
                g_hash_table_add(made, g_strdup(prefix));
            }
            ydict_put_obj(child_dict, suffix, yobject_ref(value));
        } else {
            ydict_put_obj(two_level.get(), prefix, yobject_ref(value));
        }
    }
    return two_level.release();
}

/* The list that the crumpled dictionary level stands for, or level itself. */
static YObject *ydict_crumple_finish(YRef<YDict> level, Error **errp)
{
    int is_list = ydict_is_list(level.get(), errp);
    if (is_list < 0) {
        return nullptr;
    }
    if (!is_list) {
        return YOBJECT(level.release());
    }

    YRef<YList> list(ylist_new());
    for (size_t i = 0; i < ydict_size(level.get()); i++) {
        char key[32];
        snprintf(key, sizeof(key), "%zu", i);
        YObject *child = ydict_get(level.get(), key);
        if (!child) {
            error_setg(errp, YDICT_MSG_MISSING_INDEX, i);
            return nullptr;
        }
        ylist_append_obj(list.get(), yobject_ref(child));
    }
    return YOBJECT(list.release());
}

namespace {

/*
 * One level of the tree being crumpled: the entries of its grouped
 * dictionary in iteration order (a sub-dictionary still to crumple, or a
 * value taken as it is), and the result built from those done so far.
 */
struct CrumpleLevel {
    struct Entry {
        std::string key;
        YRef<YObject> value;
    };
    std::vector<Entry> entries;
    size_t next = 0;
    YRef<YDict> result{ydict_new()};
};

} // namespace

/* Takes the grouped dictionary apart into a level, keeping its order. */
static void ydict_crumple_push(std::vector<CrumpleLevel> &levels, YRef<YDict> two_level)
{
    CrumpleLevel &level = levels.emplace_back();

    level.entries.reserve(ydict_size(two_level.get()));
    for (const YDictEntry *e = ydict_first(two_level.get()); e;
         e = ydict_next(two_level.get(), e)) {
        CrumpleLevel::Entry &entry = level.entries.emplace_back();
        entry.key = ydict_entry_key(e);
        entry.value.reset(yobject_ref(ydict_entry_value(e)));
    }
}

/*
 * Each level is grouped by first parts, then its sub-dictionaries are
 * crumpled depth first in iteration order and its result is turned into a
 * list when the keys are indexes: the order of results and errors is that
 * of a recursion, but the levels live on the heap, and a sub-dictionary is
 * released as soon as it is grouped, so only one copy of the rest of a long
 * key is held at a time. A key is limited to the nesting depth JSON input
 * may have, which bounds the work on each key to that many passes over it.
 */
YObject *ydict_crumple(const YDict *src, Error **errp)
{
    for (const YDictEntry *e = ydict_first(src); e; e = ydict_next(src, e)) {
        if (ydict_flat_key_parts(ydict_entry_key(e)) > YDICT_MAX_KEY_PARTS) {
            error_setg(errp, YDICT_MSG_TOO_DEEP, YDICT_MAX_KEY_PARTS);
            return nullptr;
        }
    }

    std::vector<CrumpleLevel> levels;
    YRef<YDict> two_level(ydict_crumple_split(src, errp));
    if (!two_level) {
        return nullptr;
    }
    ydict_crumple_push(levels, std::move(two_level));

    for (;;) {
        CrumpleLevel &level = levels.back();
        if (level.next < level.entries.size()) {
            CrumpleLevel::Entry &entry = level.entries[level.next];
            YDict *sub = yobject_to<YDict>(entry.value.get());
            if (!sub || !ydict_size(sub)) {
                ydict_put_obj(level.result.get(), entry.key.c_str(), entry.value.release());
                level.next++;
                continue;
            }
            two_level.reset(ydict_crumple_split(sub, errp));
            entry.value.reset();
            if (!two_level) {
                return nullptr;
            }
            ydict_crumple_push(levels, std::move(two_level));
            continue;
        }

        YObject *done = ydict_crumple_finish(std::move(level.result), errp);
        levels.pop_back();
        if (!done || levels.empty()) {
            return done;
        }
        CrumpleLevel &parent = levels.back();
        ydict_put_obj(parent.result.get(), parent.entries[parent.next].key.c_str(), done);
        parent.next++;
    }
}

void ydict_join(YDict *dest, YDict *src, bool overwrite)
{
    const YDictEntry *entry = ydict_first(src);

    while (entry) {
        const YDictEntry *next = ydict_next(src, entry);
        const char *key = ydict_entry_key(entry);
        if (overwrite || !ydict_haskey(dest, key)) {
            ydict_put_obj(dest, key, yobject_ref(ydict_entry_value(entry)));
            ydict_del(src, key);
        }
        entry = next;
    }
}

bool ydict_rename_keys(YDict *ydict, const YDictRename *renames, Error **errp)
{
    for (; renames->from; renames++) {
        YObject *value = ydict_get(ydict, renames->from);
        if (!value) {
            continue;
        }
        if (ydict_haskey(ydict, renames->to)) {
            error_setg(errp, YDICT_MSG_ALIAS_CONFLICT, renames->to, renames->from);
            return false;
        }
        ydict_put_obj(ydict, renames->to, yobject_ref(value));
        ydict_del(ydict, renames->from);
    }
    return true;
}

Visitor *yobject_input_visitor_new_flat_confused(YDict *ydict, Error **errp)
{
    YRef<YDict> copy;

    for (const YDictEntry *e = ydict_first(ydict); e; e = ydict_next(ydict, e)) {
        YObject *value = ydict_entry_value(e);
        char *text;

        if (YNum *num = yobject_to<YNum>(value)) {
            text = ynum_to_string(num);
        } else if (YBool *b = yobject_to<YBool>(value)) {
            text = g_strdup(ybool_get_bool(b) ? "on" : "off");
        } else {
            continue;
        }
        if (!copy) {
            copy.reset(ydict_clone_shallow(ydict));
        }
        ydict_put_obj(copy.get(), ydict_entry_key(e), YOBJECT(ystring_from_str(text)));
        g_free(text);
    }

    YObject *crumpled = ydict_crumple(copy ? copy.get() : ydict, errp);
    if (!crumpled) {
        return nullptr;
    }
    Visitor *v = yobject_input_visitor_new_keyval(crumpled);
    yobject_unref(crumpled);
    return v;
}
