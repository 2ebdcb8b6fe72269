/*
 * The option lists' own helpers, shared with the conversions between sets
 * and value trees, which live in a folder above the value trees.
 */
#ifndef UTIL_YOVA_OPTION_INTERNAL_H
#define UTIL_YOVA_OPTION_INTERNAL_H

#include "util/yova-option.h"

/* The list's descriptors; an empty table when it left them out. */
const YovaOptDesc *list_desc(const YovaOptsList *list);
const YovaOptDesc *find_desc_by_name(const YovaOptDesc *desc, const char *name);
bool opts_accepts_any(const YovaOptsList *list);
/* Appends and validates an option; takes over value; removes it again on failure. */
bool opt_set(YovaOpts *opts, const char *name, char *value, Error **errp);
/* Unlinks and frees one option. */
void yova_opt_del(YovaOpt *opt);

#endif
