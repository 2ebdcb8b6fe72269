/*
 * Conversions between option sets and dictionaries of the value tree: an
 * entry's text, number or boolean becomes an option's text, and back every
 * option becomes a text entry.
 */
#ifndef CONFIG_YOVA_OPTION_YDICT_H
#define CONFIG_YOVA_OPTION_YDICT_H

#include "util/yova-option.h"

typedef struct YDict YDict;
typedef struct YDictEntry YDictEntry;

YovaOpts *yova_opts_from_ydict(YovaOptsList *list, const YDict *ydict, Error **errp);
bool yova_opts_from_ydict_entry(YovaOpts *opts, const YDictEntry *entry, Error **errp);
/* Moves the entries the list describes (all, for lists that accept any) into the set. */
bool yova_opts_absorb_ydict(YovaOpts *opts, YDict *ydict, Error **errp);
YDict *yova_opts_to_ydict_filtered(YovaOpts *opts, YDict *ydict, YovaOptsList *list, bool del);
YDict *yova_opts_to_ydict(YovaOpts *opts, YDict *ydict);

#endif
