/*
 * Block option dictionaries: converting between nested option trees and
 * flat dictionaries whose keys are dotted paths (file.driver,
 * children.0.file.filename), and carving sub-dictionaries out of a node's
 * options.
 *
 * In a flat key a segment is separated by "."; a literal "." inside a
 * segment is written "..", and a segment made of digits is a list index.
 */
#ifndef YOBJECT_BLOCK_YDICT_H
#define YOBJECT_BLOCK_YDICT_H

#include <stdbool.h>

#include "util/error.h"
#include "yapi/visitor.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"

/* As deep as JSON input may nest a tree, so every such tree crumples back. */
#define YDICT_MAX_KEY_PARTS 1024

/* One renaming; a table ends with an entry whose from is null. */
typedef struct YDictRename {
    const char *from;
    const char *to;
} YDictRename;

/* When dst lacks key and src has it, dst gets a reference to src's value. */
void ydict_copy_default(YDict *dst, YDict *src, const char *key);
/* When dst lacks key, dst gets a copy of val. */
void ydict_set_default_str(YDict *dst, const char *key, const char *val);

/*
 * Flattens nested dictionaries and lists in place: {a: {b: 1}, c: [2]}
 * becomes {a.b: 1, c.0: 2}. Empty containers stay as values. Nested keys
 * are not escaped.
 */
void ydict_flatten(YDict *ydict);

/*
 * Moves every entry whose key starts with start out of src, into a new
 * dictionary *dst without the prefix; with a null dst they are only deleted.
 */
void ydict_extract_subydict(YDict *src, YDict **dst, const char *start);

/*
 * Moves the entries 0, 1, ... (values) or 0.*, 1.*, ... (sub-dictionaries)
 * of src into a new list *dst, up to the first index that is missing or has
 * both forms.
 */
void ydict_array_split(YDict *src, YList **dst);

/*
 * The number of elements of the array encoded under the prefix subydict
 * (empty or ending with "."); -EINVAL when some key under the prefix is not
 * part of the array, -ERANGE when an element has too many keys.
 */
int ydict_array_entries(YDict *src, const char *subydict);

/*
 * The nested value (a dictionary, or a list when all keys are indexes) that
 * the flat dictionary src stands for; src is not changed. Null on error,
 * among others for a key of more than YDICT_MAX_KEY_PARTS parts.
 */
YObject *ydict_crumple(const YDict *src, Error **errp);

/*
 * Moves every entry of src into dest; an entry whose key dest already has
 * is moved only with overwrite (replacing dest's value), else it stays.
 */
void ydict_join(YDict *dest, YDict *src, bool overwrite);

/*
 * Renames keys by the table, in order. Fails when both the old and the new
 * key are present; renames done before the failure stay done.
 */
bool ydict_rename_keys(YDict *ydict, const YDictRename *renames, Error **errp);

/*
 * An input visitor for a schema structure held by a flat dictionary whose
 * scalars may be typed values or strings: numbers and booleans are turned
 * into text (on a copy) and everything is read with the key-value rules.
 * Null with the crumpling error.
 */
Visitor *yobject_input_visitor_new_flat_confused(YDict *ydict, Error **errp);

#endif
