/*
 * Option lists: a named group of typed option descriptors (YovaOptsList)
 * holding option sets (YovaOpts), each an ordered sequence of name=value
 * options with an optional identifier. Sets come from text of
 * comma-separated name=value items ("a=b,,c" escapes a comma), from
 * dictionaries (config/yova-option-ydict.h), or from code.
 *
 * Names may repeat within a set; every lookup takes the last option of a
 * name, the iterator and the printing of lists without descriptors go
 * forwards. A list whose descriptor table is empty accepts any option name
 * and keeps text values only.
 *
 * A list is usually a static table of its user, its descriptors in an
 * array of their own that the list points to:
 *
 *     static const YovaOptDesc disk_opt_desc[] = {
 *         { .name = "file", .type = YOVA_OPT_STRING, .help = "image file" },
 *         { .name = "size", .type = YOVA_OPT_SIZE, .default_value = "1M" },
 *         { }
 *     };
 *     static YovaOptsList disk_opts = {
 *         .name = "disk",
 *         .implied_opt_name = "file",
 *         .desc = disk_opt_desc,
 *     };
 *
 * (An array initialised in place at the end of the list would be a flexible
 * array member, which only some compilers accept in a static initialiser.)
 * A list that accepts any option may leave .desc out. The list of sets
 * starts empty when left zero. No locking: lists and sets are used from one
 * thread at a time.
 */
#ifndef UTIL_YOVA_OPTION_H
#define UTIL_YOVA_OPTION_H

#include <stdbool.h>
#include <stdint.h>

#include "util/error-report.h"
#include "util/queue.h"

typedef struct Error Error;

typedef enum YovaOptType {
    YOVA_OPT_STRING = 0, /* text kept as given */
    YOVA_OPT_BOOL = 1,   /* on/off */
    YOVA_OPT_NUMBER = 2, /* unsigned 64-bit */
    YOVA_OPT_SIZE = 3,   /* unsigned 64-bit byte count with suffixes */
} YovaOptType;

typedef struct YovaOptDesc {
    const char *name;
    YovaOptType type;
    const char *help;
    /* Parsed like a given value when a getter falls back to it. */
    const char *default_value;
} YovaOptDesc;

typedef struct YovaOpt YovaOpt;
typedef struct YovaOpts YovaOpts;

typedef struct YovaOptsList {
    const char *name;
    /* The option a leading bare value belongs to, when abbreviation is permitted. */
    const char *implied_opt_name;
    /* All text parsed into the list fills its one set without id. */
    bool merge_lists;
    YTAILQ_HEAD(, YovaOpts) head;
    /* Ends with an entry whose name is null; null or empty: any option is accepted. */
    const YovaOptDesc *desc;
} YovaOptsList;

struct YovaOpt {
    char *name;
    char *str;
    /* Null for lists that accept any option. */
    const YovaOptDesc *desc;
    union {
        bool boolean;
        uint64_t uint;
    } value;
    YovaOpts *opts;
    YTAILQ_ENTRY(YovaOpt) next;
};

struct YovaOpts {
    char *id;
    YovaOptsList *list;
    /* Where the set was given, for later reports. */
    Location loc;
    YTAILQ_HEAD(, YovaOpt) head;
    YTAILQ_ENTRY(YovaOpts) next;
};

typedef struct YovaOptIterator {
    YovaOpts *opts;
    YovaOpt *opt;
    const char *name;
} YovaOptIterator;

/* Getters: a null set is allowed and yields the fallback. */
YovaOpt *yova_opt_find(YovaOpts *opts, const char *name);
const char *yova_opt_get(YovaOpts *opts, const char *name);
/* An owned copy (g_free); removes every option of that name. */
char *yova_opt_get_del(YovaOpts *opts, const char *name);
bool yova_opt_get_bool(YovaOpts *opts, const char *name, bool defval);
uint64_t yova_opt_get_number(YovaOpts *opts, const char *name, uint64_t defval);
uint64_t yova_opt_get_size(YovaOpts *opts, const char *name, uint64_t defval);
bool yova_opt_get_bool_del(YovaOpts *opts, const char *name, bool defval);
uint64_t yova_opt_get_number_del(YovaOpts *opts, const char *name, uint64_t defval);
uint64_t yova_opt_get_size_del(YovaOpts *opts, const char *name, uint64_t defval);
bool yova_opt_has_help_opt(YovaOpts *opts);

void yova_opt_iter_init(YovaOptIterator *iter, YovaOpts *opts, const char *name);
const char *yova_opt_iter_next(YovaOptIterator *iter);

typedef int (*yova_opt_loopfunc)(void *opaque, const char *name, const char *value,
                                 Error **errp);
/* Stops at the first non-zero result and returns it; a zero result sets no error. */
int yova_opt_foreach(YovaOpts *opts, yova_opt_loopfunc func, void *opaque, Error **errp);

/* Setters: on failure the set is left unchanged. */
bool yova_opt_set(YovaOpts *opts, const char *name, const char *value, Error **errp);
bool yova_opt_set_bool(YovaOpts *opts, const char *name, bool val, Error **errp);
bool yova_opt_set_number(YovaOpts *opts, const char *name, int64_t val, Error **errp);
/* Only for lists that accept any option; -1 when there is none of that name. */
int yova_opt_unset(YovaOpts *opts, const char *name);

/* Sets. */
YovaOpts *yova_opts_find(YovaOptsList *list, const char *id);
YovaOpts *yova_opts_create(YovaOptsList *list, const char *id, bool fail_if_exists,
                           Error **errp);
void yova_opts_del(YovaOpts *opts);
void yova_opts_reset(YovaOptsList *list);
void yova_opts_loc_restore(YovaOpts *opts);
const char *yova_opts_id(YovaOpts *opts);
/* Takes over id (g_free) as the id of a set that has none. */
void yova_opts_set_id(YovaOpts *opts, char *id);

typedef int (*yova_opts_loopfunc)(void *opaque, YovaOpts *opts, Error **errp);
/*
 * Calls func for each set in order with the set's location current; func
 * may delete the set it is given. Stops at the first non-zero result.
 */
int yova_opts_foreach(YovaOptsList *list, yova_opts_loopfunc func, void *opaque, Error **errp);

/* Parsing. */
/* Copies up to the first single comma, ",," standing for ","; returns the comma or the end. */
const char *get_opt_value(const char *p, char **value);
bool opts_do_parse(YovaOpts *opts, const char *params, const char *firstname, bool warn_on_flag,
                   bool *help_wanted, Error **errp);
YovaOpts *opts_parse(YovaOptsList *list, const char *params, bool permit_abbrev,
                     bool warn_on_flag, bool *help_wanted, Error **errp);
bool yova_opts_do_parse(YovaOpts *opts, const char *params, const char *firstname,
                        Error **errp);
YovaOpts *yova_opts_parse(YovaOptsList *list, const char *params, bool permit_abbrev,
                          Error **errp);
/* Reports failures itself; a help item prints the list's help. */
YovaOpts *yova_opts_parse_noisily(YovaOptsList *list, const char *params, bool permit_abbrev);
bool has_help_option(const char *param);
bool is_help_option(const char *s);
bool parse_option_number(const char *name, const char *value, uint64_t *ret, Error **errp);
bool parse_option_size(const char *name, const char *value, uint64_t *ret, Error **errp);
bool yova_opt_parse(YovaOpt *opt, Error **errp);

/* Checks. */
/* Only for sets of lists that accept any option. */
bool yova_opts_validate(YovaOpts *opts, const YovaOptDesc *desc, Error **errp);

/*
 * A new list (or dst grown) holding dst's descriptors and then those of list
 * it lacks. dst must come from this function and hold no sets; free the
 * result with yova_opts_free.
 */
YovaOptsList *yova_opts_append(YovaOptsList *dst, YovaOptsList *list);
void yova_opts_free(YovaOptsList *list);

/* Printing, to standard output. */
void yova_opts_print(YovaOpts *opts, const char *separator);
void yova_opts_print_help(YovaOptsList *list, bool print_caption);

#endif
