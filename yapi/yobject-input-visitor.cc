/*
 * Reading records from a value tree. One frame per open structure or list
 * sits on a stack, innermost first. A structure frame keeps the set of keys
 * not yet read, so that check_struct can refuse members the schema does not
 * know; a list frame keeps the next entry to hand out and the index of the
 * last one handed out, for messages.
 *
 * Frames borrow their containers from the tree, which the visitor keeps
 * alive with its reference to the root.
 */
#include "yapi/yobject-input-visitor.h"

#include <assert.h>
#include <glib.h>
#include <stdio.h>

#include "util/cutils.h"
#include "yapi/keyval.h"
#include "util/macros.h"
#include "util/queue.h"
#include "yapi/visitor-impl.h"
#include "yapi/visitor-messages.h"
#include "yobject/json-parser.h"
#include "yobject/ybool.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynull.h"
#include "yobject/ynum.h"
#include "yobject/ystring.h"

// Converts a value tree into C values, one callback at a time. Starting a structure or list
// fetches its container and pushes a frame; scalar callbacks then fetch through
// yobject_input_get_object, which marks the value as read in the innermost frame. The check
// callbacks look for leftovers and must run before the end callbacks, which pop the frame. Two
// callback tables share this machinery: the plain one expects typed values, the keyval one parses
// scalars from strings.
typedef struct InputFrame {
    // The container's own name within its parent, null for a list element. The pointer is kept as
    // it is, so the caller's string must outlive the frame.
    const char *name;
    YObject *obj;
    // The output pointer passed to the start callback, kept only to verify that the matching end
    // callback passes the same one.
    void *yapi;
    // Null in a list frame. The keys are borrowed from the dictionary.
    GHashTable *h;
    // Null in a structure frame, and in a list frame once the last element has been read.
    const YListEntry *entry;
    unsigned index;
    YSLIST_ENTRY(InputFrame) node;
} InputFrame;

typedef struct YObjectInputVisitor {
    // The part that callers hold; to_qiv leads from it back to the whole record.
    Visitor visitor;
    YObject *root;
    // Affects only how list indexes are written in messages; the difference in parsing comes from
    // the callback table.
    bool keyval;
    YSLIST_HEAD(, InputFrame) stack;
    // Buffer shared by the calls of full_name_nth, which is why a returned name is short-lived.
    GString *errname;
} YObjectInputVisitor;

static YObjectInputVisitor *to_qiv(Visitor *v)
{
    return container_of(v, YObjectInputVisitor, visitor);
}

/*
 * The full name of member name, leaving out the n innermost frames: a[2].b
 * in the plain flavour, a.2.b in the keyval flavour. Valid until the next
 * call.
 */
static const char *full_name_nth(YObjectInputVisitor *qiv, const char *name, int n)
{
    InputFrame *tos;
    char buf[32];

    g_string_truncate(qiv->errname, 0);
    // The walk goes outwards and prepends, so the name grows from right to left. For member b of
    // the third element of a, the element's frame gives .b, the list's frame makes it [2].b, and
    // the outer structure's frame .a[2].b.
    YSLIST_FOREACH (tos, &qiv->stack, node) {
        // A skipped frame adds no text, but its name still becomes the one printed by the next
        // frame.
        if (n) {
            n--;
        } else if (yobject_type(tos->obj) == YTYPE_YDICT) {
            g_string_prepend(qiv->errname, name ? name : "<anonymous>");
            g_string_prepend_c(qiv->errname, '.');
        } else {
            snprintf(buf, sizeof(buf), qiv->keyval ? ".%u" : "[%u]", tos->index);
            g_string_prepend(qiv->errname, buf);
        }
        name = tos->name;
    }
    // The caller may not skip more frames than are open.
    assert(!n);

    // A name given to the top-level value goes in front. Without one, the leading dot has nothing
    // to follow and is removed, so .a[2].b ends up as a[2].b.
    if (name) {
        g_string_prepend(qiv->errname, name);
    } else if (qiv->errname->str[0] == '.') {
        g_string_erase(qiv->errname, 0, 1);
    } else if (!qiv->errname->str[0]) {
        return "<anonymous>";
    }
    return qiv->errname->str;
}

static const char *full_name(YObjectInputVisitor *qiv, const char *name)
{
    return full_name_nth(qiv, name, 0);
}

// Finds the requested value in the innermost frame, by name in a structure and by position in a
// list. The result is borrowed from the tree, or null if there is none. With consume false this is
// a mere peek: unread keys, list position and index stay as they are.
static YObject *yobject_input_try_get_object(YObjectInputVisitor *qiv, const char *name,
                                             bool consume)
{
    InputFrame *tos = YSLIST_FIRST(&qiv->stack);

    if (!tos) {
        /* the top-level value has no name to look up */
        return qiv->root;
    }

    if (YDict *dict = yobject_to<YDict>(tos->obj)) {
        assert(name);
        YObject *ret = ydict_get(dict, name);
        // Removing a key that is already gone does nothing, so reading a member twice does no harm
        // to the set.
        if (ret && consume) {
            g_hash_table_remove(tos->h, name);
        }
        return ret;
    }

    assert(yobject_type(tos->obj) == YTYPE_YLIST);
    assert(!name);
    YObject *ret = tos->entry ? ylist_entry_obj(tos->entry) : nullptr;
    if (consume) {
        if (tos->entry) {
            tos->entry = ylist_next(tos->entry);
        }
        // Advances past the end too, so that the error for a missing element shows the position
        // asked for: a third read from a list of two reports index 2.
        tos->index++;
    }
    return ret;
}

// The value counts as read before its type is looked at. For a list element this also means that
// the index already points at it when the caller builds a type error.
static YObject *yobject_input_get_object(YObjectInputVisitor *qiv, const char *name,
                                         Error **errp)
{
    YObject *obj = yobject_input_try_get_object(qiv, name, true);

    if (!obj) {
        error_setg(errp, YAPI_MSG_MISSING, full_name(qiv, name));
    }
    return obj;
}

/* The member as a value of kind T, or null with an error saying it should be "what". */
template <typename T>
static T *yobject_input_get_typed(YObjectInputVisitor *qiv, const char *name, const char *what,
                                  Error **errp)
{
    YObject *value = yobject_input_get_object(qiv, name, errp);
    if (!value) {
        return nullptr;
    }
    T *typed = yobject_to<T>(value);
    if (!typed) {
        error_setg(errp, YAPI_MSG_INVALID_TYPE, full_name(qiv, name), what);
    }
    return typed;
}

/* The text of a keyval scalar; null with errp set when there is none. */
static const char *yobject_input_get_keyval(YObjectInputVisitor *qiv, const char *name,
                                            Error **errp)
{
    YObject *obj = yobject_input_get_object(qiv, name, errp);
    if (!obj) {
        return nullptr;
    }

    if (YString *str = yobject_to<YString>(obj)) {
        return ystring_get_str(str);
    }
    switch (yobject_type(obj)) {
    case YTYPE_YDICT:
    case YTYPE_YLIST:
        // The input has sub-keys or a list where a single value belongs.
        error_setg(errp, YAPI_MSG_KEYVAL_NOT_SCALAR, full_name(qiv, name));
        break;
    default:
        /* key-value trees hold nothing but strings and containers */
        error_setg(errp, YAPI_MSG_KEYVAL_INTERNAL, full_name(qiv, name));
        break;
    }
    return nullptr;
}

static void yobject_input_push(YObjectInputVisitor *qiv, const char *name, YObject *obj,
                               void *yapi)
{
    InputFrame *tos = g_new0(InputFrame, 1);

    tos->name = name;
    tos->obj = obj;
    tos->yapi = yapi;

    if (YDict *dict = yobject_to<YDict>(obj)) {
        // Created without free functions, as the table does not own its keys; the dictionary must
        // therefore stay unchanged while the frame is open.
        tos->h = g_hash_table_new(g_str_hash, g_str_equal);
        for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
            // The cast only satisfies GLib's signature; hashing and comparing do not write to the
            // key.
            g_hash_table_add(tos->h, const_cast<char *>(ydict_entry_key(e)));
        }
    } else {
        assert(yobject_type(obj) == YTYPE_YLIST);
        tos->entry = ylist_first(yobject_to<YList>(obj));
        // Wraps to the largest unsigned value, so that reading the first element brings the index
        // to 0.
        tos->index = -1;
    }

    YSLIST_INSERT_HEAD(&qiv->stack, tos, node);
}

// Releases the frame and its key set, but not the container or the name, which are borrowed.
static void yobject_input_frame_free(InputFrame *tos)
{
    if (tos->h) {
        g_hash_table_unref(tos->h);
    }
    g_free(tos);
}

static void yobject_input_pop(YObjectInputVisitor *qiv, YType type, void *obj)
{
    InputFrame *tos = YSLIST_FIRST(&qiv->stack);

    // Catches ends that are out of order, of the wrong kind or given another output pointer than
    // their start.
    assert(tos && tos->yapi == obj && yobject_type(tos->obj) == type);
    YSLIST_REMOVE_HEAD(&qiv->stack, node);
    yobject_input_frame_free(tos);
}

static bool yobject_input_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                                       Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    YObject *value = yobject_input_get_object(qiv, name, errp);

    // Cleared before the failure returns, so the caller finds null and not an uninitialised
    // pointer. A null obj asks for a walk without building a record.
    if (obj) {
        *obj = nullptr;
    }
    if (!value) {
        return false;
    }
    if (yobject_type(value) != YTYPE_YDICT) {
        // The name must be composed while the parent is still the innermost frame, so this check
        // comes before the push.
        error_setg(errp, YAPI_MSG_INVALID_TYPE, full_name(qiv, name), "object");
        return false;
    }

    yobject_input_push(qiv, name, value, obj);
    // The memory is zeroed, so members that are not visited, or not reached because of an error,
    // read as zero or null.
    if (obj) {
        *obj = g_malloc0(size);
    }
    return true;
}

static bool yobject_input_check_struct(Visitor *v, Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    InputFrame *tos = YSLIST_FIRST(&qiv->stack);

    assert(tos && tos->h);
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, tos->h);
    // One leftover key is enough to fail. If there are several, the hash table's order decides
    // which one is named. The frame stays open either way, so the end callback is still due.
    if (g_hash_table_iter_next(&iter, &key, nullptr)) {
        error_setg(errp, YAPI_MSG_UNEXPECTED, full_name(qiv, static_cast<const char *>(key)));
        return false;
    }
    return true;
}

static void yobject_input_end_struct(Visitor *v, void **obj)
{
    yobject_input_pop(to_qiv(v), YTYPE_YDICT, obj);
}

static bool yobject_input_start_list(Visitor *v, const char *name, GenericList **list,
                                     size_t size, Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    YObject *value = yobject_input_get_object(qiv, name, errp);

    if (list) {
        *list = nullptr;
    }
    if (!value) {
        return false;
    }
    if (yobject_type(value) != YTYPE_YLIST) {
        error_setg(errp, YAPI_MSG_INVALID_TYPE, full_name(qiv, name), "array");
        return false;
    }

    yobject_input_push(qiv, name, value, list);
    // An empty list succeeds with *list null, so success has to be judged by the return value and
    // not by the pointer. Otherwise this is the first node; yobject_input_next_list adds the
    // others.
    if (list && !ylist_empty(yobject_to<YList>(value))) {
        *list = static_cast<GenericList *>(g_malloc0(size));
    }
    return true;
}

static GenericList *yobject_input_next_list(Visitor *v, GenericList *tail, size_t size)
{
    InputFrame *tos = YSLIST_FIRST(&to_qiv(v)->stack);

    assert(tos && yobject_type(tos->obj) == YTYPE_YLIST);
    // Reading an element has already moved entry on, so null means that the element just read was
    // the last. With two elements, the first call adds the second node and the second call ends
    // the loop.
    if (!tos->entry) {
        return nullptr;
    }
    tail->next = static_cast<GenericList *>(g_malloc0(size));
    return tail->next;
}

static bool yobject_input_check_list(Visitor *v, Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    InputFrame *tos = YSLIST_FIRST(&qiv->stack);

    assert(tos && yobject_type(tos->obj) == YTYPE_YLIST);
    // Entries remain when the caller stops before the end of the list, for instance because it
    // expects a fixed number of elements.
    if (tos->entry) {
        // Index plus one is the number of elements read: 2 after two reads, and 0 after none, as
        // the wrapped start value overflows back. Skipping the innermost frame makes the message
        // name the list and not an element of it.
        error_setg(errp, YAPI_MSG_LIST_TOO_LONG, tos->index + 1,
                   full_name_nth(qiv, nullptr, 1));
        return false;
    }
    return true;
}

static void yobject_input_end_list(Visitor *v, void **obj)
{
    yobject_input_pop(to_qiv(v), YTYPE_YLIST, obj);
}

// Records the value's kind in a new object, from which the caller can choose the branch to visit.
// No frame is pushed, so both tables leave end_alternate null. Unlike in the structure and list
// callbacks, obj must not be null.
static bool yobject_input_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                                          size_t size, Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    /* the branch visit that follows reads the value itself */
    YObject *value = yobject_input_try_get_object(qiv, name, false);

    if (!value) {
        *obj = nullptr;
        error_setg(errp, YAPI_MSG_MISSING, full_name(qiv, name));
        return false;
    }
    *obj = static_cast<GenericAlternate *>(g_malloc0(size));
    (*obj)->type = yobject_type(value);
    return true;
}

static bool yobject_input_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    YObject *value = yobject_input_get_object(qiv, name, errp);
    if (!value) {
        return false;
    }
    YNum *num = yobject_to<YNum>(value);
    // A value that is no number and a number that does not convert to int64_t give the same
    // message.
    if (!num || !ynum_get_try_int(num, obj)) {
        error_setg(errp, YAPI_MSG_INVALID_TYPE, full_name(qiv, name), "integer");
        return false;
    }
    return true;
}

static bool yobject_input_type_int64_keyval(Visitor *v, const char *name, int64_t *obj,
                                            Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    const char *str = yobject_input_get_keyval(qiv, name, errp);
    if (!str) {
        return false;
    }
    if (yova_strtoi64(str, nullptr, 0, obj) < 0) {
        error_setg(errp, YAPI_MSG_EXPECTS, full_name(qiv, name), "integer");
        return false;
    }
    return true;
}

static bool yobject_input_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    YObject *value = yobject_input_get_object(qiv, name, errp);
    if (!value) {
        return false;
    }
    YNum *num = yobject_to<YNum>(value);
    if (num) {
        // The unsigned reading comes first, so that values above the int64_t maximum are not lost
        // to the signed one.
        if (ynum_get_try_uint(num, obj)) {
            return true;
        }
        /* a negative number stands for its two's complement */
        int64_t i;
        // The assignment wraps modulo 2^64: -1 becomes 18446744073709551615.
        if (ynum_get_try_int(num, &i)) {
            *obj = i;
            return true;
        }
    }
    // Reached by values that are no numbers and by numbers that neither conversion takes.
    error_setg(errp, YAPI_MSG_EXPECTS, full_name(qiv, name), "uint64");
    return false;
}

static bool yobject_input_type_uint64_keyval(Visitor *v, const char *name, uint64_t *obj,
                                             Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    const char *str = yobject_input_get_keyval(qiv, name, errp);
    if (!str) {
        return false;
    }
    if (yova_strtou64(str, nullptr, 0, obj) < 0) {
        error_setg(errp, YAPI_MSG_EXPECTS, full_name(qiv, name), "integer");
        return false;
    }
    return true;
}

static bool yobject_input_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    YBool *b = yobject_input_get_typed<YBool>(to_qiv(v), name, "boolean", errp);
    if (!b) {
        return false;
    }
    *obj = ybool_get_bool(b);
    return true;
}

static bool yobject_input_type_bool_keyval(Visitor *v, const char *name, bool *obj,
                                           Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    const char *str = yobject_input_get_keyval(qiv, name, errp);
    if (!str) {
        return false;
    }
    // The parser reports its own error, so it is given the full name and not just the member's.
    return yapi_bool_parse(full_name(qiv, name), str, obj, errp);
}

// Hands out a copy that belongs to the caller and outlives the visitor; after a failure *obj is
// null.
static bool yobject_input_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    *obj = nullptr;
    YString *str = yobject_input_get_typed<YString>(to_qiv(v), name, "string", errp);
    if (!str) {
        return false;
    }
    *obj = g_strdup(ystring_get_str(str));
    return true;
}

// Duplicating a null string gives null in GLib, so a failed lookup clears *obj without a branch of
// its own.
static bool yobject_input_type_str_keyval(Visitor *v, const char *name, char **obj,
                                          Error **errp)
{
    const char *str = yobject_input_get_keyval(to_qiv(v), name, errp);

    *obj = g_strdup(str);
    return str != nullptr;
}

// Integers are accepted too, since they are held in a YNum as well; beyond 2^53 a double may not
// represent them exactly.
static bool yobject_input_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    YNum *num = yobject_input_get_typed<YNum>(to_qiv(v), name, "number", errp);
    if (!num) {
        return false;
    }
    *obj = ynum_get_double(num);
    return true;
}

static bool yobject_input_type_number_keyval(Visitor *v, const char *name, double *obj,
                                             Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    const char *str = yobject_input_get_keyval(qiv, name, errp);
    if (!str) {
        return false;
    }
    if (yova_strtod_finite(str, nullptr, obj) < 0) {
        error_setg(errp, YAPI_MSG_INVALID_TYPE, full_name(qiv, name), "number");
        return false;
    }
    return true;
}

// Shares the tree's own value through a new reference instead of copying it. A container taken
// this way counts as read as a whole: no frame is opened, so its inner keys are not checked.
static bool yobject_input_type_any(Visitor *v, const char *name, YObject **obj, Error **errp)
{
    YObject *value = yobject_input_get_object(to_qiv(v), name, errp);

    *obj = yobject_ref(value);
    return value != nullptr;
}

static bool yobject_input_type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    *obj = nullptr;
    // A missing member is an error here; only a null that is present in the tree is accepted.
    YObject *value = yobject_input_get_object(qiv, name, errp);
    if (!value) {
        return false;
    }
    if (yobject_type(value) != YTYPE_YNULL) {
        error_setg(errp, YAPI_MSG_INVALID_TYPE, full_name(qiv, name), "null");
        return false;
    }
    *obj = ynull();
    return true;
}

// Has no plain counterpart: that table leaves type_size null.
static bool yobject_input_type_size_keyval(Visitor *v, const char *name, uint64_t *obj,
                                           Error **errp)
{
    YObjectInputVisitor *qiv = to_qiv(v);
    const char *str = yobject_input_get_keyval(qiv, name, errp);
    if (!str) {
        return false;
    }
    if (yova_strtosz(str, nullptr, obj) < 0) {
        error_setg(errp, YAPI_MSG_EXPECTS, full_name(qiv, name), "size");
        return false;
    }
    return true;
}

// Only peeks, so the value is still there for the visit that follows. A null in the tree counts as
// present, and in a list the question becomes whether another element is left.
static void yobject_input_optional(Visitor *v, const char *name, bool *present)
{
    *present = yobject_input_try_get_object(to_qiv(v), name, false) != nullptr;
}

// Turns the answer round: the policy function returns true for acceptable input, this callback
// returns true for a rejection. It consults the visitor's own policy, not the global one.
static bool yobject_input_policy_reject(Visitor *v, const char *name, uint64_t features,
                                        Error **errp)
{
    return !compat_policy_input_ok(features, &v->compat_policy, ERROR_CLASS_GENERIC_ERROR,
                                   "parameter", name, errp);
}

static void yobject_input_free(Visitor *v)
{
    YObjectInputVisitor *qiv = to_qiv(v);

    /* frames left over from a visit that failed half-way */
    while (InputFrame *tos = YSLIST_FIRST(&qiv->stack)) {
        YSLIST_REMOVE_HEAD(&qiv->stack, node);
        yobject_input_frame_free(tos);
    }
    // Gives back the constructor's reference, which may free the tree; the frames that borrow from
    // it are gone by then.
    yobject_unref(qiv->root);
    // TRUE frees the text as well, so names returned by full_name end with the visitor.
    g_string_free(qiv->errname, TRUE);
    // The Visitor is embedded in this record, so the caller's pointer becomes invalid here.
    g_free(qiv);
}

// Callbacks for trees with typed values. Nothing is converted from text: a string "5" is refused
// where an integer is wanted.
static const Visitor yobject_input_visitor_ops = {
    .start_struct = yobject_input_start_struct,
    .check_struct = yobject_input_check_struct,
    .end_struct = yobject_input_end_struct,
    .start_list = yobject_input_start_list,
    .next_list = yobject_input_next_list,
    .check_list = yobject_input_check_list,
    .end_list = yobject_input_end_list,
    .start_alternate = yobject_input_start_alternate,
    .end_alternate = nullptr,
    .type_int64 = yobject_input_type_int64,
    .type_uint64 = yobject_input_type_uint64,
    .type_size = nullptr,
    .type_bool = yobject_input_type_bool,
    .type_str = yobject_input_type_str,
    .type_number = yobject_input_type_number,
    .type_any = yobject_input_type_any,
    .type_null = yobject_input_type_null,
    .optional = yobject_input_optional,
    .policy_reject = yobject_input_policy_reject,
    .policy_skip = nullptr,
    .type = VISITOR_INPUT,
    .compat_policy = {},
    .complete = nullptr,
    .free = yobject_input_free,
};

// Callbacks for trees whose scalars are strings, so "5" is parsed where an integer is wanted.
// Containers, alternates and optional members work as in the plain table, and type_any hands out
// the string unparsed.
static const Visitor yobject_input_visitor_keyval_ops = {
    .start_struct = yobject_input_start_struct,
    .check_struct = yobject_input_check_struct,
    .end_struct = yobject_input_end_struct,
    .start_list = yobject_input_start_list,
    .next_list = yobject_input_next_list,
    .check_list = yobject_input_check_list,
    .end_list = yobject_input_end_list,
    .start_alternate = yobject_input_start_alternate,
    .end_alternate = nullptr,
    .type_int64 = yobject_input_type_int64_keyval,
    .type_uint64 = yobject_input_type_uint64_keyval,
    .type_size = yobject_input_type_size_keyval,
    .type_bool = yobject_input_type_bool_keyval,
    .type_str = yobject_input_type_str_keyval,
    .type_number = yobject_input_type_number_keyval,
    .type_any = yobject_input_type_any,
    .type_null = yobject_input_type_null,
    .optional = yobject_input_optional,
    .policy_reject = yobject_input_policy_reject,
    .policy_skip = nullptr,
    .type = VISITOR_INPUT,
    .compat_policy = {},
    .complete = nullptr,
    .free = yobject_input_free,
};

static Visitor *yobject_input_visitor_base_new(YObject *obj, const Visitor *ops, bool keyval)
{
    assert(obj);

    // The zeroed memory doubles as the empty frame stack, which gets no initialisation of its own.
    YObjectInputVisitor *qiv = g_new0(YObjectInputVisitor, 1);
    // The table is copied, not pointed to, so each visitor has a policy of its own while the
    // constant tables stay unchanged.
    qiv->visitor = *ops;
    // With its own reference the visitor does not depend on the caller's, which may be dropped
    // right after construction.
    qiv->root = yobject_ref(obj);
    qiv->keyval = keyval;
    qiv->errname = g_string_new(nullptr);
    return &qiv->visitor;
}

Visitor *yobject_input_visitor_new(YObject *obj)
{
    return yobject_input_visitor_base_new(obj, &yobject_input_visitor_ops, false);
}

Visitor *yobject_input_visitor_new_keyval(YObject *obj)
{
    return yobject_input_visitor_base_new(obj, &yobject_input_visitor_keyval_ops, true);
}

// Picks the syntax by the very first character: a brace means JSON, everything else goes to the
// keyval parser. Leading blanks are not skipped, so a blank before the brace selects keyval. The
// implied key matters only there. Returns null if the text does not parse.
Visitor *yobject_input_visitor_new_str(const char *str, const char *implied_key, Error **errp)
{
    Visitor *v;

    if (str[0] == '{') {
        YObject *obj = yobject_from_json(str, errp);
        if (!obj) {
            return nullptr;
        }
        /* text opening with a brace can only be an object */
        assert(yobject_type(obj) == YTYPE_YDICT);
        v = yobject_input_visitor_new(obj);
        // The visitor holds its own reference, so dropping this one leaves the tree to be released
        // together with the visitor.
        yobject_unref(obj);
    } else {
        YDict *args = keyval_parse(str, implied_key, nullptr, errp);
        if (!args) {
            return nullptr;
        }
        v = yobject_input_visitor_new_keyval(YOBJECT(args));
        ydict_unref(args);
    }
    return v;
}
