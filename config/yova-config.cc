/*
 * Configuration files and their dictionary counterpart.
 *
 * The file is read line by line (a line longer than the buffer continues as
 * the next one): group names and keys are runs of non-blank characters,
 * values and identifiers are quoted and hold no quote. A set created from a section
 * keeps the location of the section's last key line, so later reports about
 * it point into the file.
 */
#include "config/yova-config.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "config/yova-config-messages.h"
#include "config/yova-option-ydict.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"

/* Lengths of the fields of a line, terminating NUL included. */
#define CONFIG_NAME_SIZE 64
#define CONFIG_VALUE_SIZE 1024

static const char *skip_blanks(const char *p)
{
    while (g_ascii_isspace(*p)) {
        p++;
    }
    return p;
}

/* Copies the run of characters at p that stop() rejects; false when empty or too long. */
template <typename Stop>
static bool config_take(const char **pp, char *out, size_t size, bool allow_empty, Stop stop)
{
    const char *p = *pp;
    size_t len = 0;

    while (p[len] && !stop(p[len])) {
        len++;
    }
    if (len >= size || (!len && !allow_empty)) {
        return false;
    }
    memcpy(out, p, len);
    out[len] = '\0';
    *pp = p + len;
    return true;
}

static bool is_blank(char c)
{
    return g_ascii_isspace(c);
}

static bool is_quote(char c)
{
    return c == '"';
}

/*
 * A section header: '[' group, blanks, '"' identifier '"' ']'; or '[' and
 * the group name up to the first ']'. *has_id tells which.
 */
static bool config_parse_header(const char *line, char *group, char *id, bool *has_id)
{
    const char *p = line + 1;

    if (config_take(&p, group, CONFIG_NAME_SIZE, false, is_blank) && g_ascii_isspace(*p)) {
        p = skip_blanks(p);
        if (*p == '"') {
            p++;
            if (config_take(&p, id, CONFIG_NAME_SIZE, true, is_quote) && p[0] == '"' &&
                p[1] == ']') {
                *has_id = true;
                return true;
            }
        }
    }
    p = line + 1;
    *has_id = false;
    return config_take(&p, group, CONFIG_NAME_SIZE, false, [](char c) { return c == ']'; }) &&
           *p == ']';
}

/*
 * A key line: blanks, the key, at least one blank, '=', blanks, and the
 * value in quotes; anything after the closing quote is ignored.
 */
static bool config_parse_key(const char *line, char *key, char *value)
{
    const char *p = skip_blanks(line);

    if (!config_take(&p, key, CONFIG_NAME_SIZE, false, is_blank) || !g_ascii_isspace(*p)) {
        return false;
    }
    p = skip_blanks(p);
    if (*p != '=') {
        return false;
    }
    p = skip_blanks(p + 1);
    if (*p != '"') {
        return false;
    }
    p++;
    return config_take(&p, value, CONFIG_VALUE_SIZE, true, is_quote) && *p == '"';
}

/* Hands a finished section to the handler; false when the handler failed. */
static bool config_section_done(YovaConfigCB cb, const char *group, YDict *ydict, void *opaque,
                                Error **errp)
{
    Error *local_err = NULL;

    cb(group, ydict, opaque, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    return true;
}

int yova_config_foreach(FILE *fp, YovaConfigCB cb, void *opaque, const char *fname,
                        Error **errp)
{
    char line[CONFIG_VALUE_SIZE], prev_group[CONFIG_NAME_SIZE], group[CONFIG_NAME_SIZE];
    char id[CONFIG_NAME_SIZE], key[CONFIG_NAME_SIZE], value[CONFIG_VALUE_SIZE];
    Location loc;
    YDict *ydict = NULL;
    int res = -EINVAL, lno = 0, count = 0;
    bool has_id;

    loc_push_none(&loc);
    while (fgets(line, sizeof(line), fp) != NULL) {
        ++lno;
        if (line[0] == '\n' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[' && config_parse_header(line, group, id, &has_id)) {
            if (ydict) {
                bool ok = config_section_done(cb, prev_group, ydict, opaque, errp);
                ydict_unref(ydict);
                ydict = NULL;
                if (!ok) {
                    goto out;
                }
            }
            ydict = ydict_new();
            if (has_id) {
                ydict_put_str(ydict, "id", id);
            }
            count++;
            strcpy(prev_group, group);
            continue;
        }
        loc_set_file(fname, lno);
        if (!config_parse_key(line, key, value)) {
            error_setg(errp, YOVA_CONFIG_ERR_PARSE);
            goto out;
        }
        if (!ydict) {
            error_setg(errp, YOVA_CONFIG_ERR_NO_GROUP_DEFINED);
            goto out;
        }
        ydict_put_str(ydict, key, value);
    }
    if (ferror(fp)) {
        error_setg_errno(errp, errno, YOVA_CONFIG_ERR_READ);
        goto out;
    }
    res = count;
    if (ydict && !config_section_done(cb, prev_group, ydict, opaque, errp)) {
        res = -EINVAL;
    }
out:
    loc_pop(&loc);
    ydict_unref(ydict);
    return res;
}

void yova_config_do_parse(const char *group, YDict *ydict, void *opaque, Error **errp)
{
    YovaOptsList **lists = static_cast<YovaOptsList **>(opaque);

    yova_load_module_for_opts(group);
    YovaOptsList *list = yova_find_opts_in(lists, group, errp);
    if (!list) {
        return;
    }
    yova_opts_from_ydict(list, ydict, errp);
}

int yova_config_parse(FILE *fp, YovaOptsList **lists, const char *fname, Error **errp)
{
    return yova_config_foreach(fp, yova_config_do_parse, lists, fname, errp);
}

int yova_read_config_file(const char *filename, YovaConfigCB cb, Error **errp)
{
    FILE *f = fopen(filename, "r");

    if (f == NULL) {
        int err = errno;
        error_setg_errno(errp, err, YOVA_CONFIG_ERR_OPEN, filename);
        return -err;
    }
    int ret = yova_config_foreach(f, cb, vm_config_groups, filename, errp);
    fclose(f);
    return ret;
}

static const char *first_key(const YDict *ydict)
{
    return ydict_entry_key(ydict_first(ydict));
}

/* Creates a set "<group>.<i>" for each element of the indexed sections. */
static bool config_parse_indexed_sets(YovaOptsList *opts, YList *list, Error **errp)
{
    unsigned i = 0;

    for (const YListEntry *entry = ylist_first(list); entry; entry = ylist_next(entry), i++) {
        YDict *section = yobject_to<YDict>(ylist_entry_obj(entry));
        if (!section) {
            error_setg(errp, YOVA_CONFIG_ERR_NOT_KEYS, opts->name, i);
            return false;
        }

        g_autofree char *id = g_strdup_printf("%s.%u", opts->name, i);
        YovaOpts *subopts = yova_opts_create(opts, id, true, errp);
        if (!subopts) {
            return false;
        }
        if (!yova_opts_absorb_ydict(subopts, section, errp)) {
            yova_opts_del(subopts);
            return false;
        }
        if (ydict_size(section)) {
            error_setg(errp, YOVA_CONFIG_ERR_UNSUPPORTED, opts->name, first_key(section));
            yova_opts_del(subopts);
            return false;
        }
    }
    return true;
}

static bool config_parse_ydict_section(YDict *options, YovaOptsList *opts, Error **errp)
{
    g_autofree char *prefix = g_strdup_printf("%s.", opts->name);
    YDict *subydict = NULL;
    YList *list = NULL;
    bool ok = false;

    ydict_extract_subydict(options, &subydict, prefix);
    size_t orig_size = ydict_size(subydict);
    if (!orig_size) {
        ok = true;
        goto out;
    }

    {
        /* A merged set made earlier must survive a section that is not for it. */
        bool existed = opts->merge_lists && yova_opts_find(opts, NULL);
        YovaOpts *subopts = yova_opts_create(opts, NULL, false, errp);
        if (!subopts || !yova_opts_absorb_ydict(subopts, subydict, errp)) {
            goto out;
        }

        size_t left = ydict_size(subydict);
        if (left == 0) {
            ok = true;
            goto out;
        }
        if (left != orig_size) {
            error_setg(errp, YOVA_CONFIG_ERR_UNKNOWN_OPTION, first_key(subydict), opts->name);
            goto out;
        }

        /* Nothing was an option of the group: a list of indexed sections. */
        if (!existed) {
            yova_opts_del(subopts);
        }
    }
    ydict_array_split(subydict, &list);
    if (ydict_size(subydict)) {
        error_setg(errp, YOVA_CONFIG_ERR_UNUSED_OPTION, first_key(subydict), opts->name);
        goto out;
    }
    ok = config_parse_indexed_sets(opts, list, errp);

out:
    ydict_unref(subydict);
    ylist_unref(list);
    return ok;
}

bool yova_config_parse_ydict(YDict *options, YovaOptsList **lists, Error **errp)
{
    for (size_t i = 0; lists[i]; i++) {
        if (!config_parse_ydict_section(options, lists[i], errp)) {
            return false;
        }
    }
    return true;
}
