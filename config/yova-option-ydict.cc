/*
 * Conversions between option sets and dictionaries. Dictionaries, lists and
 * null entries have no option form and are passed over.
 */
#include "config/yova-option-ydict.h"

#include <inttypes.h>
#include <string.h>

#include <glib.h>

#include "util/yova-option-internal.h"
#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

// Turns dictionary entries into options and back. Building a new set leaves the dictionary as it
// was, while absorbing deletes the entries it has taken; both go through this single-entry
// conversion, which renders a scalar as newly allocated text and hands it to opt_set. The way back
// writes text only, so a number or boolean does not regain its type.
bool yova_opts_from_ydict_entry(YovaOpts *opts, const YDictEntry *entry, Error **errp)
{
    const char *key = ydict_entry_key(entry);
    YObject *obj = ydict_entry_value(entry);
    char *value;

    // yova_opts_from_ydict has already given the id to yova_opts_create, so here it counts as
    // handled and sets no option.
    if (strcmp(key, "id") == 0) {
        return true;
    }

    switch (yobject_type(obj)) {
    case YTYPE_YSTRING:
        value = g_strdup(ystring_get_str(yobject_to<YString>(obj)));
        break;
    case YTYPE_YNUM: {
        const YNum *num = yobject_to<YNum>(obj);
        switch (num->kind) {
        case YNUM_KIND_SIGNED:
            value = g_strdup_printf("%" PRId64, num->u.i64);
            break;
        case YNUM_KIND_UNSIGNED:
            value = g_strdup_printf("%" PRIu64, num->u.u64);
            break;
        default:
            // 17 significant digits let a double be read back exactly: 0.1 becomes
            // 0.10000000000000001.
            value = g_strdup_printf("%.17g", num->u.dbl);
            break;
        }
        break;
    }
    case YTYPE_YBOOL:
        value = g_strdup(ybool_get_bool(yobject_to<YBool>(obj)) ? "on" : "off");
        break;
    default:
        /* Dictionaries, lists and null have no option form. */
        return true;
    }
    return opt_set(opts, key, value, errp);
}

YovaOpts *yova_opts_from_ydict(YovaOptsList *list, const YDict *ydict, Error **errp)
{
    YovaOpts *opts = yova_opts_create(list, ydict_get_try_str(ydict, "id"), true, errp);

    if (!opts) {
        return NULL;
    }
    for (const YDictEntry *entry = ydict_first(ydict); entry;
         entry = ydict_next(ydict, entry)) {
        if (!yova_opts_from_ydict_entry(opts, entry, errp)) {
            // A half-filled set must not stay in the list after a failure.
            yova_opts_del(opts);
            return NULL;
        }
    }
    return opts;
}

// After a failure the entries moved so far are in opts and gone from ydict; deleting the set is
// left to the caller.
bool yova_opts_absorb_ydict(YovaOpts *opts, YDict *ydict, Error **errp)
{
    const YDictEntry *entry = ydict_first(ydict);

    while (entry) {
        // Fetched before the deletion below, which invalidates entry.
        const YDictEntry *next = ydict_next(ydict, entry);

        if (opts_accepts_any(opts->list) ||
            find_desc_by_name(list_desc(opts->list), ydict_entry_key(entry))) {
            if (!yova_opts_from_ydict_entry(opts, entry, errp)) {
                return false;
            }
            ydict_del(ydict, ydict_entry_key(entry));
        }
        entry = next;
    }
    return true;
}

// A null ydict starts a new dictionary; otherwise the given one is filled and returned. With del,
// only copied options are removed, so those the list does not describe stay in the set.
YDict *yova_opts_to_ydict_filtered(YovaOpts *opts, YDict *ydict, YovaOptsList *list, bool del)
{
    YovaOpt *opt, *next_opt;

    if (!ydict) {
        ydict = ydict_new();
    }
    if (opts->id) {
        ydict_put_str(ydict, "id", opts->id);
    }
    YTAILQ_FOREACH_SAFE (opt, &opts->head, next, next_opt) {
        if (list && !find_desc_by_name(list_desc(list), opt->name)) {
            continue;
        }
        ydict_put_str(ydict, opt->name, opt->str);
        if (del) {
            yova_opt_del(opt);
        }
    }
    return ydict;
}

YDict *yova_opts_to_ydict(YovaOpts *opts, YDict *ydict)
{
    return yova_opts_to_ydict_filtered(opts, ydict, NULL, false);
}
