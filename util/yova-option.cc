/*
 * Option lists.
 *
 * A list's head of sets may be left zero by a static table; it is made a
 * proper empty list the first time a set is added. Every option keeps its
 * text (`str`) and, when its descriptor has a type, the parsed value beside
 * it, so getters never parse again and printing shows what was given.
 *
 * A list made by yova_opts_append is one allocation: the list, then its
 * descriptors, which its desc points to.
 */
#include "util/yova-option.h"

#include <assert.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/error.h"
#include "util/id.h"
#include "util/yova-option-internal.h"
#include "util/yova-option-messages.h"

/* The descriptors of a list that left them out: none. */
static const YovaOptDesc no_desc[] = {{}};

// Callers can walk the result without a null check, because the shared empty table still holds a
// terminator.
const YovaOptDesc *list_desc(const YovaOptsList *list)
{
    return list->desc ? list->desc : no_desc;
}

// Linear search up to the entry whose name is null, so a table passed in needs that terminator. If
// a name occurs twice, the first descriptor is returned.
const YovaOptDesc *find_desc_by_name(const YovaOptDesc *desc, const char *name)
{
    for (; desc->name != NULL; desc++) {
        if (strcmp(desc->name, name) == 0) {
            return desc;
        }
    }
    return NULL;
}

// An empty descriptor table means free-form: names are not checked, and texts stay unparsed until
// yova_opts_validate supplies descriptors.
bool opts_accepts_any(const YovaOptsList *list)
{
    return list_desc(list)->name == NULL;
}

// Null covers both an undescribed name and a descriptor without a default; callers treat the two
// alike.
static const char *find_default_by_name(YovaOpts *opts, const char *name)
{
    const YovaOptDesc *desc = find_desc_by_name(list_desc(opts->list), name);

    return desc ? desc->default_value : NULL;
}

static const char *opt_type_to_string(YovaOptType type)
{
    switch (type) {
    case YOVA_OPT_STRING:
        return "str";
    case YOVA_OPT_BOOL:
        return "bool (on/off)";
    case YOVA_OPT_NUMBER:
        return "num";
    case YOVA_OPT_SIZE:
        return "size";
    }
    g_assert_not_reached();
}

bool is_help_option(const char *s)
{
    return strcmp(s, "?") == 0 || strcmp(s, "help") == 0;
}

// The result is written only on success, so a default already held there survives a failure.
// Overflow gets its own message, because such a text is a number, only one that does not fit.
bool parse_option_number(const char *name, const char *value, uint64_t *ret, Error **errp)
{
    uint64_t number;
    int err = yova_strtou64(value, NULL, 0, &number);

    if (err == -ERANGE) {
        error_setg(errp, YOVA_OPT_ERR_TOO_LARGE, value, name);
        return false;
    }
    if (err) {
        error_setg(errp, YOVA_OPT_ERR_EXPECTS, name, YOVA_OPT_EXPECTS_NUMBER);
        return false;
    }
    *ret = number;
    return true;
}

bool parse_option_size(const char *name, const char *value, uint64_t *ret, Error **errp)
{
    // The hint below extends an existing error object, which the guard provides even when the
    // caller passed a null errp.
    ERRP_GUARD();
    uint64_t size;
    int err = yova_strtosz(value, NULL, &size);

    if (err == -ERANGE) {
        error_setg(errp, YOVA_OPT_ERR_OUT_OF_RANGE, value, name);
        return false;
    }
    if (err) {
        error_setg(errp, YOVA_OPT_ERR_EXPECTS, name, YOVA_OPT_EXPECTS_SIZE);
        error_append_hint(errp, YOVA_OPT_HINT_SIZE_SUFFIX);
        return false;
    }
    *ret = size;
    return true;
}

// Fills opt->value from opt->str as opt->desc directs, so desc must be set first. Options without
// a descriptor and string options succeed with value untouched, since their text is the value.
// Numbers and sizes share value.uint.
bool yova_opt_parse(YovaOpt *opt, Error **errp)
{
    if (!opt->desc) {
        return true;
    }
    switch (opt->desc->type) {
    case YOVA_OPT_STRING:
        return true;
    case YOVA_OPT_BOOL:
        return yapi_bool_parse(opt->name, opt->str, &opt->value.boolean, errp);
    case YOVA_OPT_NUMBER:
        return parse_option_number(opt->name, opt->str, &opt->value.uint, errp);
    case YOVA_OPT_SIZE:
        return parse_option_size(opt->name, opt->str, &opt->value.uint, errp);
    }
    g_assert_not_reached();
}

/* Getters */

YovaOpt *yova_opt_find(YovaOpts *opts, const char *name)
{
    YovaOpt *opt;

    if (!opts) {
        return NULL;
    }
    // Searching from the tail makes the last setting win: after "a=1,a=2" this finds the option
    // holding "2".
    YTAILQ_FOREACH_REVERSE (opt, &opts->head, next) {
        if (strcmp(opt->name, name) == 0) {
            return opt;
        }
    }
    return NULL;
}

// The descriptor is not freed: it belongs to the list's table or to the one given to
// yova_opts_validate.
void yova_opt_del(YovaOpt *opt)
{
    YTAILQ_REMOVE(&opt->opts->head, opt, next);
    g_free(opt->name);
    g_free(opt->str);
    g_free(opt);
}

// Removes every occurrence. Deleting only the last one would let an earlier setting of the same
// name show through on the next lookup.
static void yova_opt_del_all(YovaOpts *opts, const char *name)
{
    YovaOpt *opt, *next_opt;

    YTAILQ_FOREACH_SAFE (opt, &opts->head, next, next_opt) {
        if (strcmp(opt->name, name) == 0) {
            yova_opt_del(opt);
        }
    }
}

// The text is borrowed from the option or the descriptor table, so it must not be freed, and an
// option's text dies with the option. A null set gives null, as there is no list to take a default
// from.
const char *yova_opt_get(YovaOpts *opts, const char *name)
{
    if (!opts) {
        return NULL;
    }
    YovaOpt *opt = yova_opt_find(opts, name);
    return opt ? opt->str : find_default_by_name(opts, name);
}

// The caller owns the result and releases it with g_free. A default is therefore copied, and
// g_strdup passes a missing one on as null.
char *yova_opt_get_del(YovaOpts *opts, const char *name)
{
    if (!opts) {
        return NULL;
    }
    YovaOpt *opt = yova_opt_find(opts, name);
    if (!opt) {
        return g_strdup(find_default_by_name(opts, name));
    }
    char *str = opt->str;
    // Detaching the text keeps yova_opt_del from freeing what is about to be returned; g_free
    // accepts the null left behind.
    opt->str = NULL;
    yova_opt_del_all(opts, name);
    return str;
}

/*
 * The option's typed value. A wrong type is a programming error, and so is
 * a default text that does not parse: both are fixed in the caller's table.
 */
static YovaOpt *yova_opt_find_typed(YovaOpts *opts, const char *name, YovaOptType type)
{
    YovaOpt *opt = yova_opt_find(opts, name);

    if (opt) {
        // Options in a free-form set have no descriptor, so a typed getter stops here unless
        // yova_opts_validate has attached one of the right type.
        assert(opt->desc && opt->desc->type == type);
    }
    return opt;
}

// The stored option comes first, then the descriptor's default, then defval. With defval false and
// the default text "on", parsing overwrites defval and the result is true.
static bool yova_opt_get_bool_helper(YovaOpts *opts, const char *name, bool defval, bool del)
{
    if (!opts) {
        return defval;
    }
    YovaOpt *opt = yova_opt_find_typed(opts, name, YOVA_OPT_BOOL);
    if (!opt) {
        const char *def = find_default_by_name(opts, name);
        if (def) {
            yapi_bool_parse(name, def, &defval, &error_abort);
        }
        return defval;
    }
    bool ret = opt->value.boolean;
    if (del) {
        yova_opt_del_all(opts, name);
    }
    return ret;
}

// Follows the same precedence as the boolean helper. The type both checks the stored option and
// picks the parser for the default text, where anything but YOVA_OPT_NUMBER is parsed as a size.
static uint64_t yova_opt_get_uint_helper(YovaOpts *opts, const char *name, uint64_t defval,
                                         bool del, YovaOptType type)
{
    if (!opts) {
        return defval;
    }
    YovaOpt *opt = yova_opt_find_typed(opts, name, type);
    if (!opt) {
        const char *def = find_default_by_name(opts, name);
        if (def) {
            if (type == YOVA_OPT_NUMBER) {
                parse_option_number(name, def, &defval, &error_abort);
            } else {
                parse_option_size(name, def, &defval, &error_abort);
            }
        }
        return defval;
    }
    uint64_t ret = opt->value.uint;
    if (del) {
        yova_opt_del_all(opts, name);
    }
    return ret;
}

static uint64_t yova_opt_get_number_helper(YovaOpts *opts, const char *name, uint64_t defval,
                                           bool del)
{
    return yova_opt_get_uint_helper(opts, name, defval, del, YOVA_OPT_NUMBER);
}

static uint64_t yova_opt_get_size_helper(YovaOpts *opts, const char *name, uint64_t defval,
                                         bool del)
{
    return yova_opt_get_uint_helper(opts, name, defval, del, YOVA_OPT_SIZE);
}

bool yova_opt_get_bool(YovaOpts *opts, const char *name, bool defval)
{
    return yova_opt_get_bool_helper(opts, name, defval, false);
}

uint64_t yova_opt_get_number(YovaOpts *opts, const char *name, uint64_t defval)
{
    return yova_opt_get_number_helper(opts, name, defval, false);
}

uint64_t yova_opt_get_size(YovaOpts *opts, const char *name, uint64_t defval)
{
    return yova_opt_get_size_helper(opts, name, defval, false);
}

// Reads and consumes: a second call no longer finds the option and gives the descriptor's default
// or defval.
bool yova_opt_get_bool_del(YovaOpts *opts, const char *name, bool defval)
{
    return yova_opt_get_bool_helper(opts, name, defval, true);
}

uint64_t yova_opt_get_number_del(YovaOpts *opts, const char *name, uint64_t defval)
{
    return yova_opt_get_number_helper(opts, name, defval, true);
}

uint64_t yova_opt_get_size_del(YovaOpts *opts, const char *name, uint64_t defval)
{
    return yova_opt_get_size_helper(opts, name, defval, true);
}

// Looks at names, not values: "help=off" counts, "x=help" does not.
bool yova_opt_has_help_opt(YovaOpts *opts)
{
    YovaOpt *opt;

    if (!opts) {
        return false;
    }
    YTAILQ_FOREACH (opt, &opts->head, next) {
        if (is_help_option(opt->name)) {
            return true;
        }
    }
    return false;
}

// The set must not be null. A null name makes the iterator return the text of every option.
void yova_opt_iter_init(YovaOptIterator *iter, YovaOpts *opts, const char *name)
{
    iter->opts = opts;
    iter->opt = YTAILQ_FIRST(&opts->head);
    iter->name = name;
}

const char *yova_opt_iter_next(YovaOptIterator *iter)
{
    while (iter->opt) {
        YovaOpt *opt = iter->opt;
        // Stepping on before returning lets the caller delete the option just returned, but not
        // the one after it. Repeated options come oldest first, unlike in yova_opt_find.
        iter->opt = YTAILQ_NEXT(opt, next);
        if (!iter->name || strcmp(opt->name, iter->name) == 0) {
            return opt->str;
        }
    }
    return NULL;
}

// The first nonzero result of func ends the walk and is passed back. The successor is read after
// the call, so func must not delete the option it is given.
int yova_opt_foreach(YovaOpts *opts, yova_opt_loopfunc func, void *opaque, Error **errp)
{
    YovaOpt *opt;

    YTAILQ_FOREACH (opt, &opts->head, next) {
        int rc = func(opaque, opt->name, opt->str, errp);
        if (rc) {
            return rc;
        }
        // A zero result promises that no error was set; a callback that sets one must also return
        // nonzero.
        assert(!errp || !*errp);
    }
    return 0;
}

/* Setters */

/* Appends an option; takes over value. */
static YovaOpt *opt_create(YovaOpts *opts, const char *name, char *value)
{
    // Zeroed memory leaves desc null and the value zero until the option is validated or given its
    // value.
    YovaOpt *opt = g_new0(YovaOpt, 1);

    opt->name = g_strdup(name);
    opt->str = value;
    opt->opts = opts;
    // No earlier option of the same name is replaced. Repeats stay in order, so the iterator can
    // return each while lookups see the last.
    YTAILQ_INSERT_TAIL(&opts->head, opt, next);
    return opt;
}

/* Finds the option's descriptor, then parses its text; false when either fails. */
static bool opt_validate(YovaOpt *opt, Error **errp)
{
    YovaOptsList *list = opt->opts->list;
    const YovaOptDesc *desc = find_desc_by_name(list_desc(list), opt->name);

    // An unknown name is acceptable only when the list has no descriptors at all.
    if (!desc && !opts_accepts_any(list)) {
        error_setg(errp, YOVA_OPT_ERR_INVALID_PARAM, opt->name);
        return false;
    }
    // Must be stored before parsing, because yova_opt_parse takes the type from it.
    opt->desc = desc;
    return yova_opt_parse(opt, errp);
}

/* Appends and validates an option; takes over value; removes it again on failure. */
bool opt_set(YovaOpts *opts, const char *name, char *value, Error **errp)
{
    YovaOpt *opt = opt_create(opts, name, value);

    if (!opt_validate(opt, errp)) {
        // The option was appended last, so removing it leaves the set as it was. The text is freed
        // with it, and callers must not free it again.
        yova_opt_del(opt);
        return false;
    }
    return true;
}

bool yova_opt_set(YovaOpts *opts, const char *name, const char *value, Error **errp)
{
    return opt_set(opts, name, g_strdup(value), errp);
}

/* Appends an option whose value is given parsed, after the name check. */
static YovaOpt *opt_create_typed(YovaOpts *opts, const char *name, char *str, Error **errp)
{
    const YovaOptDesc *desc = find_desc_by_name(list_desc(opts->list), name);

    if (!desc && !opts_accepts_any(opts->list)) {
        error_setg(errp, YOVA_OPT_ERR_INVALID_PARAM, name);
        // The text is taken over on failure as well, so callers never free it.
        g_free(str);
        return NULL;
    }
    YovaOpt *opt = opt_create(opts, name, str);
    opt->desc = desc;
    return opt;
}

bool yova_opt_set_bool(YovaOpts *opts, const char *name, bool val, Error **errp)
{
    YovaOpt *opt = opt_create_typed(opts, name, g_strdup(val ? "on" : "off"), errp);

    if (!opt) {
        return false;
    }
    opt->value.boolean = val;
    return true;
}

bool yova_opt_set_number(YovaOpts *opts, const char *name, int64_t val, Error **errp)
{
    /* A size parses back from its text only when that text is unsigned. */
    const YovaOptDesc *desc = find_desc_by_name(list_desc(opts->list), name);
    // With val -1 a size gets the text "18446744073709551615" and a number "-1"; value.uint holds
    // the same 64 bits in both cases.
    char *str = desc && desc->type == YOVA_OPT_SIZE ? g_strdup_printf("%" PRIu64, (uint64_t)val)
                                                    : g_strdup_printf("%" PRId64, val);
    YovaOpt *opt = opt_create_typed(opts, name, str, errp);

    if (!opt) {
        return false;
    }
    opt->value.uint = (uint64_t)val;
    return true;
}

// Removes only the last setting, so after "a=1,a=2" one call makes "1" visible again. Returns 0
// when an option was removed and -1 when there was none. Only free-form lists are allowed.
int yova_opt_unset(YovaOpts *opts, const char *name)
{
    assert(opts_accepts_any(opts->list));
    YovaOpt *opt = yova_opt_find(opts, name);
    if (!opt) {
        return -1;
    }
    yova_opt_del(opt);
    return 0;
}

/* Sets */

YovaOpts *yova_opts_find(YovaOptsList *list, const char *id)
{
    YovaOpts *opts;

    // A null id asks for the first set without id. Named sets are skipped then, and nameless ones
    // are skipped when an id is given.
    YTAILQ_FOREACH (opts, &list->head, next) {
        if (!opts->id) {
            if (!id) {
                return opts;
            }
            continue;
        }
        if (id && strcmp(id, opts->id) == 0) {
            return opts;
        }
    }
    return NULL;
}

YovaOpts *yova_opts_create(YovaOptsList *list, const char *id, bool fail_if_exists,
                           Error **errp)
{
    ERRP_GUARD();
    YovaOpts *opts;

    // A merging list works with a single nameless set: the first call creates it and later calls
    // return it, so their options pile up there. An id would contradict that and is rejected.
    if (list->merge_lists) {
        if (id) {
            error_setg(errp, YOVA_OPT_ERR_INVALID_PARAM, "id");
            return NULL;
        }
        opts = yova_opts_find(list, NULL);
        if (opts) {
            return opts;
        }
    } else if (id) {
        // Outside merging lists an existing set is never handed out again, so a caller that names
        // an id must ask for failure on duplicates.
        assert(fail_if_exists);
        if (!id_wellformed(id)) {
            error_setg(errp, YOVA_OPT_ERR_EXPECTS, "id", YOVA_OPT_EXPECTS_IDENTIFIER);
            error_append_hint(errp, YOVA_OPT_HINT_IDENTIFIER);
            return NULL;
        }
        if (yova_opts_find(list, id)) {
            error_setg(errp, YOVA_OPT_ERR_DUPLICATE_ID, id, list->name);
            return NULL;
        }
    }

    // Without an id, a list that does not merge gets a new nameless set on each call.
    opts = g_new0(YovaOpts, 1);
    opts->id = g_strdup(id);
    opts->list = list;
    // Remembers the current location, so that later messages about this set can point to where it
    // was created.
    loc_save(&opts->loc);
    YTAILQ_INIT(&opts->head);
    // An initialised head never has a null back pointer, so null identifies a zeroed static table.
    // Inserting at the tail without this step would write through that null pointer.
    if (!list->head.tqh_circ.tql_prev) {
        YTAILQ_INIT(&list->head);
    }
    YTAILQ_INSERT_TAIL(&list->head, opts, next);
    return opts;
}

void yova_opts_del(YovaOpts *opts)
{
    YovaOpt *opt;

    if (!opts) {
        return;
    }
    // Taking the first option each time ends the loop, because yova_opt_del unlinks it.
    while ((opt = YTAILQ_FIRST(&opts->head)) != NULL) {
        yova_opt_del(opt);
    }
    YTAILQ_REMOVE(&opts->list->head, opts, next);
    g_free(opts->id);
    g_free(opts);
}

// Deletes the sets but keeps the list and its descriptors, so new sets can be added afterwards.
void yova_opts_reset(YovaOptsList *list)
{
    YovaOpts *opts, *next_opts;

    YTAILQ_FOREACH_SAFE (opts, &list->head, next, next_opts) {
        yova_opts_del(opts);
    }
}

void yova_opts_loc_restore(YovaOpts *opts)
{
    loc_restore(&opts->loc);
}

const char *yova_opts_id(YovaOpts *opts)
{
    return opts->id;
}

// Takes over id, which must come from the GLib allocator because yova_opts_del releases it with
// g_free. The set must be nameless so far.
void yova_opts_set_id(YovaOpts *opts, char *id)
{
    assert(!opts->id);
    opts->id = id;
}

int yova_opts_foreach(YovaOptsList *list, yova_opts_loopfunc func, void *opaque, Error **errp)
{
    Location loc;
    YovaOpts *opts, *next_opts;
    int rc = 0;

    // Pushes a scratch location that each round overwrites with the set's own, so messages from
    // func point to where that set was created. The pop below gives the caller its location back,
    // which is why the loop breaks instead of returning.
    loc_push_none(&loc);
    // The next set is fetched beforehand, so func may delete the set it is given, but not the one
    // after it.
    YTAILQ_FOREACH_SAFE (opts, &list->head, next, next_opts) {
        loc_restore(&opts->loc);
        rc = func(opaque, opts, errp);
        if (rc) {
            break;
        }
        assert(!errp || !*errp);
    }
    loc_pop(&loc);
    return rc;
}

/* Parsing */

const char *get_opt_value(const char *p, char **value)
{
    GString *str = g_string_new(NULL);

    for (;;) {
        // Without a further comma this is the terminating null, and the test below then does not
        // read past it. For "a,,b,c" the first round adds "a" and one comma, the second adds "b"
        // and stops at ",c", giving "a,b".
        const char *comma = strchrnul(p, ',');
        g_string_append_len(str, p, comma - p);
        if (comma[0] != ',' || comma[1] != ',') {
            *value = g_string_free(str, false);
            return comma;
        }
        /* A doubled comma stands for one. */
        g_string_append_c(str, ',');
        p = comma + 2;
    }
}

/*
 * One item: "name=value", a bare value of the implied option, or a bare
 * name (a short-form boolean). Returns the position after the item.
 */
static const char *get_opt_name_value(const char *params, const char *firstname,
                                      bool warn_on_flag, bool *help_wanted, char **name,
                                      char **value)
{
    // Whichever of '=' and ',' comes first decides the form: in "a,b=c" the first item is the bare
    // "a".
    size_t len = strcspn(params, "=,");
    const char *p;
    bool is_help = false;

    if (params[len] == '=') {
        *name = g_strndup(params, len);
        p = get_opt_value(params + len + 1, value);
    } else if (firstname) {
        *name = g_strdup(firstname);
        // An implied value may contain doubled commas, while a bare name ends at its first comma.
        // With firstname "file", "a,,b,x=1" gives file the value "a,b".
        p = get_opt_value(params, value);
    } else {
        const char *prefix = "";

        p = params + len;
        // The prefix turns the flag off: "nodelay" becomes delay with the value "off". Help words
        // are looked for only in names without it.
        if (strncmp(params, "no", 2) == 0) {
            *name = g_strndup(params + 2, len - 2);
            *value = g_strdup("off");
            prefix = "no";
        } else {
            *name = g_strndup(params, len);
            *value = g_strdup("on");
            is_help = is_help_option(*name);
        }
        if (!is_help && warn_on_flag) {
            warn_report(YOVA_OPT_WARN_SHORT_BOOLEAN, prefix, *name);
            // The hint uses the inverted name: "nodelay" leads to "nodelay=on" and "delay" to
            // "nodelay=off".
            if (g_str_equal(*name, "delay")) {
                error_printf(YOVA_OPT_HINT_NODELAY, prefix[0] ? "on" : "off");
            } else {
                error_printf(YOVA_OPT_HINT_LONG_BOOLEAN, *name, *value);
            }
        }
    }

    assert(!*p || *p == ',');
    // The flag is only ever raised here, so callers must clear it before the first item.
    if (help_wanted && is_help) {
        *help_wanted = true;
    }
    // Swallowing the comma places the next call at the start of the next item. A trailing comma
    // therefore adds no empty item.
    if (*p == ',') {
        p++;
    }
    return p;
}

// Stores the items in order. On failure the ones already stored stay in the set; opts_parse
// deletes the whole set then, while yova_opts_do_parse leaves them to its caller.
bool opts_do_parse(YovaOpts *opts, const char *params, const char *firstname, bool warn_on_flag,
                   bool *help_wanted, Error **errp)
{
    for (const char *p = params; *p;) {
        char *option, *value;

        p = get_opt_name_value(p, firstname, warn_on_flag, help_wanted, &option, &value);
        // A request for help returns false without setting an error, so the caller has to look at
        // help_wanted to tell the two apart.
        if (help_wanted && *help_wanted) {
            g_free(option);
            g_free(value);
            return false;
        }
        // Only the first item may leave out its name.
        firstname = NULL;

        /* Ids are taken when the set is created. */
        if (strcmp(option, "id") == 0) {
            g_free(option);
            g_free(value);
            continue;
        }
        bool ok = opt_set(opts, option, value, errp);
        // Only the name is freed here, since opt_set has taken over the value whether it succeeded
        // or not.
        g_free(option);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The id is needed to create the set, before any option can be stored, so it is fetched in a pass
// of its own. The first id wins, and the caller frees it; null means there is none.
static char *opts_parse_id(const char *params)
{
    for (const char *p = params; *p;) {
        char *name, *value;

        p = get_opt_name_value(p, NULL, false, NULL, &name, &value);
        bool is_id = strcmp(name, "id") == 0;
        g_free(name);
        if (is_id) {
            return value;
        }
        g_free(value);
    }
    return NULL;
}

// Only bare items count and the scan stops at the first hit: "a=1,help" gives true, "a=help" and
// "help=1" give false.
bool has_help_option(const char *param)
{
    bool help = false;

    for (const char *p = param; *p && !help;) {
        char *name, *value;

        p = get_opt_name_value(p, NULL, false, &help, &name, &value);
        g_free(name);
        g_free(value);
    }
    return help;
}

// Returns null either with an error set or with help_wanted raised. Abbreviation is only permitted
// for lists that name an implied option.
YovaOpts *opts_parse(YovaOptsList *list, const char *params, bool permit_abbrev,
                     bool warn_on_flag, bool *help_wanted, Error **errp)
{
    const char *firstname = NULL;

    if (permit_abbrev) {
        assert(list->implied_opt_name);
        firstname = list->implied_opt_name;
    }

    g_autofree char *id = opts_parse_id(params);
    // The set keeps its own copy of the id, so the local one can be freed on every return.
    YovaOpts *opts = yova_opts_create(list, id, !list->merge_lists, errp);
    if (!opts) {
        return NULL;
    }
    if (!opts_do_parse(opts, params, firstname, warn_on_flag, help_wanted, errp)) {
        yova_opts_del(opts);
        return NULL;
    }
    return opts;
}

bool yova_opts_do_parse(YovaOpts *opts, const char *params, const char *firstname, Error **errp)
{
    return opts_do_parse(opts, params, firstname, false, NULL, errp);
}

YovaOpts *yova_opts_parse(YovaOptsList *list, const char *params, bool permit_abbrev,
                          Error **errp)
{
    return opts_parse(list, params, permit_abbrev, false, NULL, errp);
}

YovaOpts *yova_opts_parse_noisily(YovaOptsList *list, const char *params, bool permit_abbrev)
{
    Error *err = NULL;
    bool help_wanted = false;
    // A list without descriptors has no options to explain, so "help" is stored there like any
    // other flag, with the value "on".
    YovaOpts *opts = opts_parse(list, params, permit_abbrev, true,
                                opts_accepts_any(list) ? NULL : &help_wanted, &err);

    if (!opts) {
        // Failure has exactly one cause, an error or a help request, and that decides what is
        // printed.
        assert(!!err + !!help_wanted == 1);
        if (help_wanted) {
            yova_opts_print_help(list, true);
        } else {
            error_report_err(err);
        }
    }
    return opts;
}

// Gives the options of a free-form set their types, so that the typed getters work on them. The
// options keep pointers into desc, which must outlive them. Defaults in desc do not take effect,
// because getters look for defaults in the set's own list. On failure, the options before the
// failing one stay converted.
bool yova_opts_validate(YovaOpts *opts, const YovaOptDesc *desc, Error **errp)
{
    YovaOpt *opt;

    assert(opts_accepts_any(opts->list));
    YTAILQ_FOREACH (opt, &opts->head, next) {
        opt->desc = find_desc_by_name(desc, opt->name);
        if (!opt->desc) {
            error_setg(errp, YOVA_OPT_ERR_INVALID_PARAM, opt->name);
            return false;
        }
        if (!yova_opt_parse(opt, errp)) {
            return false;
        }
    }
    return true;
}

/* Lists */

static size_t count_opts_list(const YovaOptsList *list)
{
    size_t n = 0;

    // A null list counts as zero, which lets yova_opts_append size its first allocation.
    while (list && list_desc(list)[n].name) {
        n++;
    }
    return n;
}

// Start with a null dst, and afterwards pass only earlier results, since the block is reallocated.
// The caller must go on with the returned pointer. Descriptors are copied but the strings they
// point to are not, so those must outlive the result.
YovaOptsList *yova_opts_append(YovaOptsList *dst, YovaOptsList *list)
{
    if (!list) {
        return dst;
    }
    // Sets point back to their list, which may move below, so dst must not hold any.
    assert(!dst || YTAILQ_EMPTY(&dst->head));

    size_t num_dst_opts = count_opts_list(dst);
    size_t num_opts = num_dst_opts + count_opts_list(list);
    bool created = !dst;

    static_assert(sizeof(YovaOptsList) % alignof(YovaOptDesc) == 0,
                  "descriptors follow the list directly");
    // Sized as if no name were shared, plus the terminator. With 2 descriptors in dst and 3 in
    // list there is room for 6, though one shared name leaves only 4 and the terminator in use.
    dst = (YovaOptsList *)g_realloc(dst, sizeof(YovaOptsList) +
                                             (num_opts + 1) * sizeof(YovaOptDesc));
    // g_realloc does not clear new memory, so the plain fields need values on the first call.
    if (created) {
        dst->name = NULL;
        dst->implied_opt_name = NULL;
        dst->merge_lists = false;
    }
    /* The head and the table refer into the list, so both are set anew wherever it now lives. */
    YTAILQ_INIT(&dst->head);
    YovaOptDesc *table = (YovaOptDesc *)(dst + 1);
    dst->desc = table;
    // Ends the table before the first search; what lies beyond is uninitialised.
    table[num_dst_opts].name = NULL;

    for (const YovaOptDesc *desc = list_desc(list); desc->name; desc++) {
        // When a name is in both lists, the descriptor already in dst wins. The terminator moves
        // along with each copy, so the table can be searched in every round.
        if (!find_desc_by_name(table, desc->name)) {
            table[num_dst_opts++] = *desc;
            table[num_dst_opts].name = NULL;
        }
    }
    return dst;
}

// For results of yova_opts_append only: the descriptors go with the single block, but sets still
// in the list are not released.
void yova_opts_free(YovaOptsList *list)
{
    g_free(list);
}

/* Printing */

static void escaped_print(const char *value)
{
    // Doubles each comma, the reverse of get_opt_value: "a,b" is printed as "a,,b".
    for (const char *p = value; *p; p++) {
        if (*p == ',') {
            putchar(',');
        }
        putchar(*p);
    }
}

void yova_opts_print(YovaOpts *opts, const char *separator)
{
    // Stays empty until something has been printed, so the separator appears only between items.
    const char *sep = "";

    if (opts->id) {
        printf("id=%s", opts->id);
        sep = separator;
    }
    // A free-form set prints each stored option, repeats included. With descriptors, each name
    // appears at most once in table order, with its last setting or its default.
    if (opts_accepts_any(opts->list)) {
        YovaOpt *opt;
        YTAILQ_FOREACH (opt, &opts->head, next) {
            printf("%s%s=", sep, opt->name);
            escaped_print(opt->str);
            sep = separator;
        }
        return;
    }
    for (const YovaOptDesc *desc = list_desc(opts->list); desc->name; desc++) {
        YovaOpt *opt = yova_opt_find(opts, desc->name);
        const char *value = opt ? opt->str : desc->default_value;

        if (!value) {
            continue;
        }
        if (desc->type == YOVA_OPT_STRING) {
            printf("%s%s=", sep, desc->name);
            escaped_print(value);
        } else if (desc->type == YOVA_OPT_SIZE && opt) {
            /* Sizes of 8 EiB and more are sizes too, not negative numbers. */
            printf("%s%s=%" PRIu64, sep, desc->name, opt->value.uint);
        } else if (desc->type == YOVA_OPT_NUMBER && opt) {
            // Shown as signed, so that -1 given to yova_opt_set_number is printed as -1.
            printf("%s%s=%" PRId64, sep, desc->name, (int64_t)opt->value.uint);
        } else {
            // Booleans, and defaults of numbers and sizes, are printed as their text; a default
            // has no parsed value to show.
            printf("%s%s=%s", sep, desc->name, value);
        }
        sep = separator;
    }
}

/* Help lines are padded to this width before the help text. */
#define HELP_LINE_WIDTH 24

static gint compare_help_lines(gconstpointer a, gconstpointer b)
{
    // The array sorts its pointers, so the arguments are addresses of elements and need one more
    // dereference to reach the strings.
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

void yova_opts_print_help(YovaOptsList *list, bool print_caption)
{
    GPtrArray *array = g_ptr_array_new_with_free_func(g_free);

    for (const YovaOptDesc *desc = list_desc(list); desc->name; desc++) {
        GString *str = g_string_new(NULL);

        g_string_append_printf(str, "  %s=<%s>", desc->name, opt_type_to_string(desc->type));
        if (desc->help) {
            if (str->len < HELP_LINE_WIDTH) {
                // Pads so that the help texts line up: "  size=<size>" has 13 characters and gets
                // 11 spaces. Lines that already reach the width go on without padding.
                g_string_append_printf(str, "%*s", HELP_LINE_WIDTH - (int)str->len, "");
            }
            g_string_append_printf(str, " - %s", desc->help);
        }
        g_ptr_array_add(array, g_string_free(str, false));
    }
    g_ptr_array_sort(array, compare_help_lines);

    // The notice about missing options appears even when no caption was asked for.
    if (array->len == 0) {
        if (list->name) {
            printf("There are no options for %s.\n", list->name);
        } else {
            printf("No options available.\n");
        }
    } else if (print_caption) {
        if (list->name) {
            printf("%s options:\n", list->name);
        } else {
            printf("Options:\n");
        }
    }
    for (guint i = 0; i < array->len; i++) {
        printf("%s\n", (const char *)g_ptr_array_index(array, i));
    }
    // Frees the lines too, through the free function given when the array was created.
    g_ptr_array_free(array, true);
}
