/*
 * Key-value text: comma-separated key=value items whose keys are dotted
 * paths, parsed into a tree of dictionaries and lists whose leaves are all
 * strings. The keyval flavour of the value-tree input visitor reads such a
 * tree and parses each string by the schema type of its member.
 *
 *     a=1,b.c=2,b.d=3    {a: "1", b: {c: "2", d: "3"}}
 *     a.0=x,a.1=y        {a: ["x", "y"]}
 *     a=x,,y             {a: "x,y"}
 *
 * The first fragment of a key is a schema name (parse_yapi_name), every
 * later one a name or a list index (decimal digits); a fragment holds at
 * most KEYVAL_FRAGMENT_MAX characters.
 */
#ifndef YAPI_KEYVAL_H
#define YAPI_KEYVAL_H

#include <stdbool.h>

#include "util/error.h"
#include "yobject/ydict.h"

#define KEYVAL_FRAGMENT_MAX 127

/*
 * Parses params into a new dictionary, or null on error. The first item may
 * be a bare value for implied_key. With p_help an item "help" or "?" sets
 * *p_help; without it such an item is an error.
 */
YDict *keyval_parse(const char *params, const char *implied_key, bool *p_help, Error **errp);

/* As keyval_parse, into ydict; returns ydict, or null on error. */
YDict *keyval_parse_into(YDict *ydict, const char *params, const char *implied_key,
                         bool *p_help, Error **errp);

/*
 * Merges the tree src into dest: new keys are added, dictionaries merged,
 * lists appended to and strings replaced. A key holding different kinds in
 * the two trees stops the merge, leaving what was merged so far.
 */
void keyval_merge(YDict *dest, const YDict *src, Error **errp);

#endif
