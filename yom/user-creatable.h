/*
 * User-creatable objects: types that implement the interface
 * "user-creatable" can be created by naming the type, an identifier and
 * properties, as a dictionary, as object-creation options or as JSON or
 * key-value text. Objects with an identifier hang under the "objects"
 * container of the composition tree, which holds a reference on each, until
 * they are deleted.
 *
 *     user_creatable_add_from_str("thread-context,id=tc0,cpu-affinity.0=1", errp);
 *     user_creatable_del("tc0", errp);
 *
 * Every creation path completes the object once all its properties are set;
 * whatever fails, nothing of the new object remains. Everything here runs
 * on the thread that owns the object tree.
 *
 * The general helpers at the end create an object with properties given as
 * name/value texts, attach it to a parent and complete it when it is
 * user-creatable.
 */
#ifndef YOM_USER_CREATABLE_H
#define YOM_USER_CREATABLE_H

#include <stdarg.h>

#include "util/error.h"
#include "yobject/ydict.h"
#include "yom/object.h"

typedef struct ObjectOptions ObjectOptions;
typedef struct YovaOpts YovaOpts;

#define TYPE_USER_CREATABLE "user-creatable"

typedef struct UserCreatable UserCreatable;

typedef struct UserCreatableClass {
    InterfaceClass parent_class;

    /* Finishes the object after its properties are set; refuses through errp. */
    void (*complete)(UserCreatable *uc, Error **errp);
    /* False while the object is in use. */
    bool (*can_be_deleted)(UserCreatable *uc);
} UserCreatableClass;

#define USER_CREATABLE(obj) INTERFACE_CHECK(UserCreatable, obj, TYPE_USER_CREATABLE)
#define USER_CREATABLE_GET_CLASS(obj) \
    OBJECT_GET_CLASS(UserCreatableClass, obj, TYPE_USER_CREATABLE)
#define USER_CREATABLE_CLASS(klass) \
    OBJECT_CLASS_CHECK(UserCreatableClass, klass, TYPE_USER_CREATABLE)

/* ---- The interface ---- */

/* Runs the type's complete operation, when it has one. */
bool user_creatable_complete(UserCreatable *uc, Error **errp);
/* Whether the type's can_be_deleted allows it; true when it has none. */
bool user_creatable_can_be_deleted(UserCreatable *uc);

/* ---- Setting properties from a dictionary ---- */

/*
 * Sets a property for every entry of ydict, in its iteration order, reading
 * the values from v (an input visitor over ydict); a strict visitor then
 * refuses the members no property consumed.
 */
bool object_set_properties_from_ydict(Object *obj, const YDict *ydict, Visitor *v,
                                      Error **errp);
/* The same over a JSON-like tree (from_json) or a tree of key-value strings. */
bool object_set_properties_from_keyval(Object *obj, const YDict *ydict, bool from_json,
                                       Error **errp);

/* ---- Creating and deleting ---- */

/*
 * Creates an object of the user-creatable type, sets its properties from
 * ydict through v, files it under "objects" as id (when given) and
 * completes it. Returns the object with the caller's reference, or null.
 */
Object *user_creatable_add_type(const char *type, const char *id, const YDict *ydict,
                                Visitor *v, Error **errp);
/* Creates the object the options describe; it lives under "objects" only. */
void user_creatable_add_yapi(ObjectOptions *options, Error **errp);
/*
 * Reads options from JSON ("{...}") or key-value text whose first item is
 * the type. A help request prints the help and returns null, errp untouched.
 */
ObjectOptions *user_creatable_parse_str(const char *str, Error **errp);
/* Parses and creates; false after an error or a help request. */
bool user_creatable_add_from_str(const char *str, Error **errp);
/* As user_creatable_add_from_str; exits 1 on error, 0 after printing help. */
void user_creatable_process_cmdline(const char *cmdline);

/* Unparents the object filed under "objects" as id, unless it is in use. */
bool user_creatable_del(const char *id, Error **errp);
/* Releases the "objects" container and what only it kept alive; at exit. */
void user_creatable_cleanup(void);

/* ---- Help ---- */

/*
 * Prints the type list for a type of "help" or "?", or the type's settable
 * properties when opts asks for help; true when something was printed.
 */
bool user_creatable_print_help(const char *type, YovaOpts *opts);
/* Prints the settable properties of the type; false for an unknown type. */
bool type_print_class_properties(const char *type);
/* "  name=<type>", padded, " - description" and " (default: ...)" (g_free). */
char *object_property_help(const char *name, const char *type, YObject *defval,
                           const char *description);

/* ---- Creating configured objects ---- */

/*
 * Creates an object of the type with the name/value texts set (the list
 * ends with a null name), attaches it to parent as id, completes it when
 * it is user-creatable and returns it, held by its parent only; null on
 * failure. parent and id must be given.
 */
Object *object_new_with_props(const char *type, Object *parent, const char *id, Error **errp,
                              ...) G_GNUC_NULL_TERMINATED;
Object *object_new_with_propv(const char *type, Object *parent, const char *id, Error **errp,
                              va_list vargs);

/*
 * Initialises an object of the type in the caller's storage, sets the
 * name/value texts, attaches it to parent as propname and completes it when
 * it is user-creatable. On success the parent's child property holds the
 * only reference; on failure nothing stays attached.
 */
bool object_initialize_child_with_props(Object *parent, const char *propname, void *childobj,
                                        size_t size, const char *type, Error **errp,
                                        ...) G_GNUC_NULL_TERMINATED;
bool object_initialize_child_with_propsv(Object *parent, const char *propname, void *childobj,
                                         size_t size, const char *type, Error **errp,
                                         va_list vargs);
/* The same with no properties; any failure aborts. */
void object_initialize_child_internal(Object *parent, const char *propname, void *childobj,
                                      size_t size, const char *type);

#endif
