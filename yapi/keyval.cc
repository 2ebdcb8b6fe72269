/*
 * Key-value text to a tree of dictionaries and lists.
 *
 * Parsing builds nested dictionaries only: an index fragment is stored as an
 * ordinary key. Once every item is in, the tree is listified bottom-up, and
 * a dictionary whose keys are all indexes 0 .. n-1 becomes a list. Leaves
 * are strings, so the tree carries no types: the visitor reading it parses
 * each string as its member requires.
 */
#include "yapi/keyval.h"

#include <assert.h>
#include <limits.h>
#include <string.h>

#include "yapi/keyval-messages.h"
#include "util/macros.h"
#include "yapi/yapi-util.h"
#include "yobject/ylist.h"
#include "yobject/ystring.h"

/*
 * The list index a key stands for, or -1 when it is a name. Indexes too large
 * for an int are clamped to INT_MAX: such a list can never be complete.
 */
static int keyval_key_to_index(const char *key, const char **end)
{
    const char *p = key;
    uint64_t index = 0;

    while (g_ascii_isdigit(*p)) {
        if (index <= INT_MAX) {
            index = index * 10 + (*p - '0');
        }
        p++;
    }
    if (p == key) {
        return -1;
    }
    if (end) {
        *end = p;
    } else if (*p) {
        return -1;
    }
    return index > INT_MAX ? INT_MAX : index;
}

/*
 * Puts value (a string) under key_in_cur, or makes sure a dictionary is there
 * when value is null. key .. key_end names the item in messages.
 */
static YObject *keyval_parse_put(YDict *cur, const char *key_in_cur, YString *value,
                                 const char *key, const char *key_end, Error **errp)
{
    YObject *old = ydict_get(cur, key_in_cur);

    if (old) {
        if (yobject_type(old) != (value ? YTYPE_YSTRING : YTYPE_YDICT)) {
            error_setg(errp, KEYVAL_MSG_INCONSISTENT_KEY, (int)(key_end - key), key);
            yobject_unref(value);
            return nullptr;
        }
        if (!value) {
            return old;
        }
    }
    YObject *obj = value ? YOBJECT(value) : YOBJECT(ydict_new());
    ydict_put_obj(cur, key_in_cur, obj);
    return obj;
}

/* Exactly "help" or "?" up to the next '=' or ','. */
static bool keyval_is_help(const char *s, size_t len)
{
    return (len == 4 && !strncmp(s, "help", 4)) || (len == 1 && s[0] == '?');
}

/* The value of a key=value item; ",," stands for ','. */
static const char *keyval_parse_value(const char *s, GString *value)
{
    while (*s) {
        if (*s == ',') {
            s++;
            if (*s != ',') {
                break;
            }
        }
        g_string_append_c(value, *s++);
    }
    return s;
}

/*
 * Parses one item at params into ydict. Returns where the next item starts,
 * or null on error.
 */
static const char *keyval_parse_one(YDict *ydict, const char *params, const char *implied_key,
                                    bool *help, Error **errp)
{
    size_t len = strcspn(params, "=,");
    const char *key = params;
    const char *key_end = params + len;
    const char *val_end = nullptr;

    if (len && params[len] != '=') {
        if (keyval_is_help(params, len)) {
            *help = true;
            const char *s = params + len;
            return *s == ',' ? s + 1 : s;
        }
        if (implied_key) {
            /* a bare value: the whole text is the value, no comma escaping */
            key = implied_key;
            key_end = implied_key + strlen(implied_key);
            val_end = params + len;
        }
    }

    YDict *cur = ydict;
    char key_in_cur[KEYVAL_FRAGMENT_MAX + 1];
    const char *s = key;
    for (;;) {
        const char *end;
        size_t flen;
        if (s != key && keyval_key_to_index(s, &end) >= 0) {
            flen = end - s;
        } else {
            int ret = parse_yapi_name(s, false);
            flen = ret < 0 ? 0 : ret;
        }
        assert(s + flen <= key_end);
        if (!flen || (s + flen < key_end && s[flen] != '.')) {
            assert(key != implied_key);
            error_setg(errp, KEYVAL_MSG_INVALID_KEY, (int)(key_end - key), key);
            return nullptr;
        }
        if (flen > KEYVAL_FRAGMENT_MAX) {
            assert(key != implied_key);
            error_setg(errp, KEYVAL_MSG_TOO_LONG,
                       s != key || s + flen != key_end ? " fragment" : "", (int)flen, s);
            return nullptr;
        }

        if (s != key) {
            /* the previous fragment names the dictionary this one lives in */
            YObject *next = keyval_parse_put(cur, key_in_cur, nullptr, key, s - 1, errp);
            if (!next) {
                return nullptr;
            }
            cur = yobject_to<YDict>(next);
            assert(cur);
        }

        memcpy(key_in_cur, s, flen);
        key_in_cur[flen] = 0;
        s += flen;
        if (*s != '.') {
            break;
        }
        s++;
    }

    YString *value;
    if (key == implied_key) {
        assert(!*s);
        value = ystring_from_substr(params, 0, val_end - params);
        s = *val_end == ',' ? val_end + 1 : val_end;
    } else {
        if (*s != '=') {
            error_setg(errp, KEYVAL_MSG_EXPECTED_EQUALS, (int)(s - key), key);
            return nullptr;
        }
        GString *text = g_string_new(nullptr);
        s = keyval_parse_value(s + 1, text);
        value = ystring_from_gstring(text);
    }

    if (!keyval_parse_put(cur, key_in_cur, value, key, key_end, errp)) {
        return nullptr;
    }
    return s;
}

/*
 * Turns every dictionary below cur whose keys are all list indexes into a
 * list, depth first. path holds the fragments leading to cur, each followed
 * by '.'. Returns the new value for cur (a borrowed cur itself, or a new
 * list), or null on error.
 */
static YObject *keyval_listify(YDict *cur, GString *path, Error **errp)
{
    bool has_index = false, has_member = false;
    size_t path_len = path->len;

    for (const YDictEntry *ent = ydict_first(cur); ent; ent = ydict_next(cur, ent)) {
        if (keyval_key_to_index(ent->key, nullptr) >= 0) {
            has_index = true;
        } else {
            has_member = true;
        }

        YDict *sub = yobject_to<YDict>(ent->value);
        if (!sub) {
            continue;
        }
        g_string_append(path, ent->key);
        g_string_append_c(path, '.');
        YObject *val = keyval_listify(sub, path, errp);
        g_string_truncate(path, path_len);
        if (!val) {
            return nullptr;
        }
        if (val != ent->value) {
            /* replacing a value keeps its entry in place, so the walk goes on */
            ydict_put_obj(cur, ent->key, val);
        }
    }

    if (has_index && has_member) {
        error_setg(errp, KEYVAL_MSG_INCONSISTENT_PATH, path->str);
        return nullptr;
    }
    if (!has_index) {
        return YOBJECT(cur);
    }

    size_t nelt = ydict_size(cur);
    g_autofree YObject **elt = g_new0(YObject *, nelt);
    int max_index = -1;
    for (const YDictEntry *ent = ydict_first(cur); ent; ent = ydict_next(cur, ent)) {
        int index = keyval_key_to_index(ent->key, nullptr);
        if ((size_t)index < nelt) {
            elt[index] = ent->value;
        }
        max_index = MAX(max_index, index);
    }

    YList *list = ylist_new();
    for (size_t i = 0; i < MIN(nelt, (size_t)max_index + 1); i++) {
        if (!elt[i]) {
            error_setg(errp, KEYVAL_MSG_INDEX_MISSING, path->str, (int)i);
            ylist_unref(list);
            return nullptr;
        }
        ylist_append_obj(list, yobject_ref(elt[i]));
    }
    return YOBJECT(list);
}

YDict *keyval_parse_into(YDict *ydict, const char *params, const char *implied_key,
                         bool *p_help, Error **errp)
{
    bool help = false;

    for (const char *s = params; *s;) {
        s = keyval_parse_one(ydict, s, implied_key, &help, errp);
        if (!s) {
            return nullptr;
        }
        implied_key = nullptr;
    }

    if (p_help) {
        *p_help = help;
    } else if (help) {
        error_setg(errp, KEYVAL_MSG_NO_HELP);
        return nullptr;
    }

    GString *path = g_string_new(nullptr);
    YObject *listified = keyval_listify(ydict, path, errp);
    g_string_free(path, TRUE);
    if (!listified) {
        return nullptr;
    }
    /* top-level keys are names, never indexes */
    assert(listified == YOBJECT(ydict));
    return ydict;
}

YDict *keyval_parse(const char *params, const char *implied_key, bool *p_help, Error **errp)
{
    YDict *ydict = ydict_new();

    if (!keyval_parse_into(ydict, params, implied_key, p_help, errp)) {
        ydict_unref(ydict);
        return nullptr;
    }
    return ydict;
}

static bool keyval_do_merge(YDict *dest, const YDict *src, GString *path, Error **errp)
{
    size_t path_len = path->len;

    for (const YDictEntry *ent = ydict_first(src); ent; ent = ydict_next(src, ent)) {
        YObject *old = ydict_get(dest, ent->key);

        if (old) {
            if (yobject_type(old) != yobject_type(ent->value)) {
                error_setg(errp, KEYVAL_MSG_MERGE_INCONSISTENT, path->str, ent->key);
                return false;
            }
            if (YDict *old_dict = yobject_to<YDict>(old)) {
                g_string_append(path, ent->key);
                g_string_append_c(path, '.');
                bool ok = keyval_do_merge(old_dict, yobject_to<YDict>(ent->value), path, errp);
                g_string_truncate(path, path_len);
                if (!ok) {
                    return false;
                }
                continue;
            }
            if (YList *old_list = yobject_to<YList>(old)) {
                const YListEntry *e;
                YLIST_FOREACH_ENTRY (yobject_to<YList>(ent->value), e) {
                    ylist_append_obj(old_list, yobject_ref(ylist_entry_obj(e)));
                }
                continue;
            }
        }
        ydict_put_obj(dest, ent->key, yobject_ref(ent->value));
    }
    return true;
}

void keyval_merge(YDict *dest, const YDict *src, Error **errp)
{
    GString *path = g_string_new(nullptr);

    keyval_do_merge(dest, src, path, errp);
    g_string_free(path, TRUE);
}
