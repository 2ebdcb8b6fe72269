/*
 * User-creatable objects: the interface "user-creatable", creation from
 * dictionaries, options and text, help output and deletion, and the general
 * helpers that create a configured object under a parent.
 *
 * A creation either returns a completed object or leaves nothing of it: a
 * failure after the object was filed under "objects" takes it out again
 * before the creation reference is dropped. Everything runs on the thread
 * that owns the object tree; nothing is locked.
 */
#include "yom/user-creatable.h"

#include <assert.h>

#include "util/error-report.h"
#include "util/id.h"
#include "util/module.h"
#include "util/string-utils.h"
#include "util/yova-config-groups.h"
#include "util/yova-option-messages.h"
#include "util/yova-option.h"
#include "yapi/keyval.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-yom.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-yom.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/ybool.h"
#include "yobject/ystring.h"
#include "yom/user-creatable-messages.h"

/* ---- The interface ---- */

bool user_creatable_complete(UserCreatable *uc, Error **errp)
{
    UserCreatableClass *ucc = USER_CREATABLE_GET_CLASS(uc);
    // A type without a complete operation needs no finishing, which counts as success.
    if (!ucc->complete) {
        return true;
    }

    // complete returns nothing, so its error is the only sign of failure. A local variable makes
    // that sign readable even when the caller passed a null errp.
    Error *err = NULL;
    ucc->complete(uc, &err);
    bool ok = !err;
    error_propagate(errp, err);
    return ok;
}

bool user_creatable_can_be_deleted(UserCreatable *uc)
{
    /*
     * Not the checked cast: anything may be filed under "objects", and the
     * class of an object without interfaces would pass that cast unchecked
     * and be read past its end.
     */
    UserCreatableClass *ucc = (UserCreatableClass *)object_class_dynamic_cast(
        object_get_class(OBJECT(uc)), TYPE_USER_CREATABLE);
    // An object whose class lacks the interface gives a null ucc and, like a type without the
    // hook, may be deleted.
    if (ucc && ucc->can_be_deleted) {
        return ucc->can_be_deleted(uc);
    }
    return true;
}

/* ---- Setting properties from a dictionary ---- */

bool object_set_properties_from_ydict(Object *obj, const YDict *ydict, Visitor *v, Error **errp)
{
    if (!visit_start_struct(v, NULL, NULL, 0, errp)) {
        return false;
    }

    bool ok = true;
    for (const YDictEntry *e = ydict_first(ydict); e; e = ydict_next(ydict, e)) {
        // The property's setter reads its own value from v under the key's name, so the entry's
        // value is not passed along. The first failure ends the loop, and properties set before it
        // stay set; callers that create objects drop the whole object.
        if (!object_property_set(obj, ydict_entry_key(e), v, errp)) {
            ok = false;
            break;
        }
    }
    // The check for unconsumed members runs only after every property was set. After a failure
    // errp already holds an error, and the members not yet reached would look unconsumed.
    if (ok) {
        ok = visit_check_struct(v, errp);
    }
    // Runs on failure too, to pair with the successful visit_start_struct.
    visit_end_struct(v, NULL);
    return ok;
}

bool object_set_properties_from_keyval(Object *obj, const YDict *ydict, bool from_json,
                                       Error **errp)
{
    /* The visitor holds a reference on the tree while it reads it. */
    YObject *tree = const_cast<YObject *>(YOBJECT(ydict));
    // In a key-value tree the scalars are strings, so a number arrives as "1" and must be parsed
    // by the visitor; a JSON tree already carries typed values.
    Visitor *v =
        from_json ? yobject_input_visitor_new(tree) : yobject_input_visitor_new_keyval(tree);
    bool ok = object_set_properties_from_ydict(obj, ydict, v, errp);
    visit_free(v);
    return ok;
}

/* ---- Creating and deleting ---- */

Object *user_creatable_add_type(const char *type, const char *id, const YDict *ydict,
                                Visitor *v, Error **errp)
{
    ERRP_GUARD();

    // The identifier and the type are checked before anything is created, so these early returns
    // have nothing to undo. A null id is allowed and leaves the object unfiled.
    if (id && !id_wellformed(id)) {
        error_setg(errp, YOVA_OPT_ERR_EXPECTS, "id", YOVA_OPT_EXPECTS_IDENTIFIER);
        error_append_hint(errp, YOVA_OPT_HINT_IDENTIFIER);
        return NULL;
    }

    ObjectClass *klass = module_object_class_by_name(type);
    if (!klass) {
        error_setg(errp, USER_CREATABLE_MSG_INVALID_TYPE, type);
        return NULL;
    }
    if (!object_class_dynamic_cast(klass, TYPE_USER_CREATABLE)) {
        error_setg(errp, USER_CREATABLE_MSG_NOT_CREATABLE, type);
        return NULL;
    }
    if (object_class_is_abstract(klass)) {
        error_setg(errp, USER_CREATABLE_MSG_ABSTRACT, type);
        return NULL;
    }
    assert(ydict);

    // From here on this function owns the creation reference, and every failure goes through fail
    // to drop it.
    Object *obj = object_new_with_class(klass);
    if (!object_set_properties_from_ydict(obj, ydict, v, errp)) {
        goto fail;
    }
    // Filed before completion so that complete can already see the object's name, as
    // thread_context_complete does for its thread name. An id already in use is reported as an
    // error here, with the object not attached, so dropping the creation reference is enough.
    if (id && !object_property_try_add_child(object_get_objects_root(), id, obj, errp)) {
        goto fail;
    }
    if (!user_creatable_complete(USER_CREATABLE(obj), errp)) {
        // The container holds its own reference by now. Removing the child property releases it,
        // and fail then drops the creation reference; without this step a half-finished object
        // would remain under "objects".
        if (id) {
            object_property_del(object_get_objects_root(), id);
        }
        goto fail;
    }
    // The caller gets the creation reference; with an id the container holds a second one, without
    // an id this is the only one.
    return obj;

fail:
    object_unref(obj);
    return NULL;
}

/*
 * The type an ObjectOptions branch creates. The enumeration spells the
 * list-file authorization type "authz-listfile" while the type is named
 * "authz-list-file"; both names are fixed by their users, so the one
 * mismatch is mapped here rather than renaming either.
 */
static const char *user_creatable_yapi_type(ObjectType type)
{
    if (type == OBJECT_TYPE_AUTHZ_LISTFILE) {
        return "authz-list-file";
    }
    return yapi_enum_lookup(&ObjectType_lookup, type);
}

void user_creatable_add_yapi(ObjectOptions *options, Error **errp)
{
    /* The options as a dictionary: what is left after the base are properties. */
    YObject *tree = NULL;
    Visitor *v = yobject_output_visitor_new(&tree);
    // The options are already typed, so turning them into a tree is not expected to fail, and a
    // failure aborts instead of reaching errp.
    visit_type_ObjectOptions(v, NULL, &options, &error_abort);
    visit_complete(v, &tree);
    visit_free(v);

    // props is the tree itself seen as a dictionary, not a copy, so the removals below also change
    // what the input visitor reads. Left in, "yom-type" and "id" would be set as properties. For
    // thread-context,id=tc0,cpu-affinity.0=1 only cpu-affinity with the list [1] remains.
    YDict *props = yobject_to<YDict>(tree);
    ydict_del(props, "yom-type");
    ydict_del(props, "id");

    v = yobject_input_visitor_new(tree);
    Object *obj = user_creatable_add_type(user_creatable_yapi_type(options->yom_type),
                                          options->id, props, v, errp);
    // Drops the reference handed back by user_creatable_add_type, which leaves the object to the
    // "objects" container.
    object_unref(obj);
    yobject_unref(tree);
    visit_free(v);
}

static void user_creatable_print_types(void);

ObjectOptions *user_creatable_parse_str(const char *str, Error **errp)
{
    ERRP_GUARD();
    YObject *args;
    Visitor *v;

    // Only the very first character decides, so JSON with a leading space is parsed as key-value
    // text.
    if (str[0] == '{') {
        args = yobject_from_json(str, errp);
        if (!args) {
            return NULL;
        }
        v = yobject_input_visitor_new(args);
    } else {
        bool help = false;
        // "yom-type" is the key implied for a first item without one: thread-context,id=tc0 is
        // read as yom-type=thread-context,id=tc0.
        YDict *dict = keyval_parse(str, "yom-type", &help, errp);
        if (!dict) {
            return NULL;
        }
        if (help) {
            const char *type = ydict_get_try_str(dict, "yom-type");
            // thread-context,help prints that type's properties; a help request with no type, or
            // with one that is not known, falls back to the type list.
            if (!type || !type_print_class_properties(type)) {
                user_creatable_print_types();
            }
            ydict_unref(dict);
            return NULL;
        }
        // args takes over the dictionary's reference, so the single yobject_unref below serves
        // both input forms.
        args = YOBJECT(dict);
        v = yobject_input_visitor_new_keyval(args);
    }

    ObjectOptions *options = NULL;
    visit_type_ObjectOptions(v, NULL, &options, errp);
    visit_free(v);
    yobject_unref(args);
    return options;
}

bool user_creatable_add_from_str(const char *str, Error **errp)
{
    ERRP_GUARD();

    ObjectOptions *options = user_creatable_parse_str(str, errp);
    // Null means either an error or printed help; both give false, and only an error leaves errp
    // set.
    if (!options) {
        return false;
    }
    user_creatable_add_yapi(options, errp);
    yapi_free_ObjectOptions(options);
    // user_creatable_add_yapi returns nothing, so success is read from the error itself.
    // ERRP_GUARD is what makes *errp readable when the caller passed null.
    return !*errp;
}

void user_creatable_process_cmdline(const char *cmdline)
{
    /* Errors exit with status 1 on their own; false is left for help. */
    if (!user_creatable_add_from_str(cmdline, &error_fatal)) {
        exit(0);
    }
}

bool user_creatable_del(const char *id, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_objects_root(), id);
    if (!obj) {
        error_setg(errp, USER_CREATABLE_MSG_NOT_FOUND, id);
        return false;
    }
    if (!user_creatable_can_be_deleted(USER_CREATABLE(obj))) {
        error_setg(errp, USER_CREATABLE_MSG_IN_USE, id);
        return false;
    }

    /* An object created from an option set takes its set along. */
    Error *no_group = NULL;
    // The "object" group need not be registered. That lookup error goes to a local variable and is
    // discarded, so it cannot make the deletion fail.
    YovaOptsList *list = yova_find_opts_err("object", &no_group);
    error_free(no_group);
    if (list) {
        YovaOpts *opts = yova_opts_find(list, id);
        if (opts) {
            yova_opts_del(opts);
        }
    }

    // Takes the object out of the tree and drops the container's reference; if others still hold
    // references, the object lives on without its name.
    object_unparent(obj);
    return true;
}

void user_creatable_cleanup(void)
{
    object_unparent(object_get_objects_root());
}

/* ---- Help ---- */

static void user_creatable_print_types(void)
{
    GSList *list = object_class_get_list_sorted(TYPE_USER_CREATABLE, false);

    yova_printf(USER_CREATABLE_HELP_LIST);
    for (GSList *l = list; l; l = l->next) {
        yova_printf(USER_CREATABLE_HELP_LIST_ITEM,
                    object_class_get_name(OBJECT_CLASS(l->data)));
    }
    // Frees the list nodes only; the classes in them belong to the type system.
    g_slist_free(list);
}

bool user_creatable_print_help(const char *type, YovaOpts *opts)
{
    // Asking for the list takes precedence over the options and needs no valid type name.
    if (is_help_option(type)) {
        user_creatable_print_types();
        return true;
    }
    if (yova_opt_has_help_opt(opts)) {
        // For an unknown type nothing is printed and false is returned, as if no help had been
        // asked for.
        return type_print_class_properties(type);
    }
    return false;
}

static gint help_line_cmp(gconstpointer a, gconstpointer b)
{
    // g_ptr_array_sort passes pointers to the array's elements, not the elements, so each argument
    // is the address of a string pointer.
    return yova_pstrcmp0((const char **)a, (const char **)b);
}

bool type_print_class_properties(const char *type)
{
    ObjectClass *klass = object_class_by_name(type);
    if (!klass) {
        return false;
    }

    // The array owns the help lines and frees them through g_free when it is released.
    GPtrArray *lines = g_ptr_array_new_with_free_func(g_free);
    ObjectPropertyIter iter;
    object_class_property_iter_init(&iter, klass);
    for (ObjectProperty *prop; (prop = object_property_iter_next(&iter)) != NULL;) {
        // A property without a setter cannot be given at creation, so it is not listed: for
        // thread-context, cpu-affinity and node-affinity appear and thread-id does not.
        if (prop->set) {
            g_ptr_array_add(lines, object_property_help(prop->name, prop->type, prop->defval,
                                                        prop->description));
        }
    }
    // Whole lines are compared, not names, so the "=" after a name takes part: cpu-affinity=<int>
    // would sort before cpu=<int>, because "-" comes before "=".
    g_ptr_array_sort(lines, help_line_cmp);

    // A known type with no settable properties still prints a line and returns true; false is kept
    // for unknown types.
    if (lines->len > 0) {
        yova_printf(USER_CREATABLE_HELP_OPTIONS, type);
    } else {
        yova_printf(USER_CREATABLE_HELP_NO_OPTIONS, type);
    }
    for (guint i = 0; i < lines->len; i++) {
        yova_printf("%s\n", (const char *)g_ptr_array_index(lines, i));
    }
    g_ptr_array_free(lines, TRUE);
    return true;
}

/* Where a help line's " - " starts, unless the line is longer already. */
#define HELP_LINE_INDENT 24

char *object_property_help(const char *name, const char *type, YObject *defval,
                           const char *description)
{
    GString *str = g_string_new(NULL);

    g_string_append_printf(str, "  %s=<%s>", name, type);
    if (description || defval) {
        // Pads with an empty string printed at the missing width. "  cpu-affinity=<int>" is 20
        // characters long, so 4 spaces bring it to 24 before the " - "; a line of 24 or more gets
        // the " - " directly. The cast is needed because the width argument must be an int.
        if (str->len < HELP_LINE_INDENT) {
            g_string_append_printf(str, "%*s", HELP_LINE_INDENT - (int)str->len, "");
        }
        g_string_append(str, " - ");
    }
    if (description) {
        g_string_append(str, description);
    }
    if (defval) {
        // Strings and booleans are written as a user would type them, without quotes and as on or
        // off; any other kind, such as a number or a list, is shown as JSON.
        switch (yobject_type(defval)) {
        case YTYPE_YSTRING:
            g_string_append_printf(str, " (default: %s)",
                                   ystring_get_str(yobject_to<YString>(defval)));
            break;
        case YTYPE_YBOOL:
            g_string_append_printf(str, " (default: %s)",
                                   ybool_get_bool(yobject_to<YBool>(defval)) ? "on" : "off");
            break;
        default: {
            GString *json = yobject_to_json(defval);
            g_string_append_printf(str, " (default: %s)", json->str);
            g_string_free(json, TRUE);
            break;
        }
        }
    }
    // FALSE frees only the GString wrapper and hands the character buffer to the caller, who
    // releases it with g_free.
    return g_string_free(str, FALSE);
}

/* ---- Creating configured objects ---- */

Object *object_new_with_props(const char *type, Object *parent, const char *id, Error **errp,
                              ...)
{
    va_list vargs;

    va_start(vargs, errp);
    Object *obj = object_new_with_propv(type, parent, id, errp, vargs);
    // Once the other function has read from vargs, va_end is all that may still be done with it
    // here.
    va_end(vargs);
    return obj;
}

Object *object_new_with_propv(const char *type, Object *parent, const char *id, Error **errp,
                              va_list vargs)
{
    /* The parent's child property is what keeps the result alive. */
    assert(parent && id);

    ObjectClass *klass = object_class_by_name(type);
    if (!klass) {
        error_setg(errp, USER_CREATABLE_MSG_INVALID_TYPE, type);
        return NULL;
    }
    if (object_class_is_abstract(klass)) {
        error_setg(errp, USER_CREATABLE_MSG_ABSTRACT, type);
        return NULL;
    }

    Object *obj = object_new_with_class(klass);
    // Properties are set before the object is attached, so a failure here only has to drop the
    // creation reference, which is the only one so far.
    if (!object_set_propv(obj, errp, vargs)) {
        object_unref(obj);
        return NULL;
    }
    // Adds the parent's reference. This call takes no errp, unlike the try variant in
    // user_creatable_add_type, so a name clash cannot be returned as an ordinary error and the
    // caller must choose a free id.
    object_property_add_child(parent, id, obj);
    if (object_dynamic_cast(obj, TYPE_USER_CREATABLE) &&
        !user_creatable_complete(USER_CREATABLE(obj), errp)) {
        // Two references are held at this point: unparenting drops the parent's and the unref
        // drops the one from creation.
        object_unparent(obj);
        object_unref(obj);
        return NULL;
    }
    // From here only the parent keeps the object alive, so the returned pointer is borrowed and
    // stays valid only while something still holds the object.
    object_unref(obj);
    return obj;
}

bool object_initialize_child_with_props(Object *parent, const char *propname, void *childobj,
                                        size_t size, const char *type, Error **errp, ...)
{
    va_list vargs;

    va_start(vargs, errp);
    bool ok = object_initialize_child_with_propsv(parent, propname, childobj, size, type, errp,
                                                  vargs);
    va_end(vargs);
    return ok;
}

bool object_initialize_child_with_propsv(Object *parent, const char *propname, void *childobj,
                                         size_t size, const char *type, Error **errp,
                                         va_list vargs)
{
    Object *obj = OBJECT(childobj);
    bool ok = false;

    // The storage belongs to the caller and must hold size bytes. Initialization gives the object
    // its first reference, which the unref at the end drops on every path.
    object_initialize(childobj, size, type);
    if (object_set_propv(obj, errp, vargs)) {
        object_property_add_child(parent, propname, obj);
        // An object that is not user-creatable has nothing to complete and counts as done once
        // attached.
        ok = !object_dynamic_cast(obj, TYPE_USER_CREATABLE) ||
             user_creatable_complete(USER_CREATABLE(obj), errp);
        if (!ok) {
            // Releases the parent's reference, so that the unref below drops the last one held
            // here and the caller's storage is no longer reachable through the tree.
            object_unparent(obj);
        }
    }
    /* Success leaves the parent's child property as the only holder. */
    object_unref(obj);
    return ok;
}

void object_initialize_child_internal(Object *parent, const char *propname, void *childobj,
                                      size_t size, const char *type)
{
    // The final NULL is an empty property list, not a missing argument. The result can be ignored
    // because error_abort ends the program on any failure.
    object_initialize_child_with_props(parent, propname, childobj, size, type, &error_abort,
                                       NULL);
}

/* ---- Registration ---- */

static void user_creatable_register_types(void)
{
    // class_size makes room for the complete and can_be_deleted hooks; implementing types fill
    // them in from their class_init, as thread-context does with complete.
    static const TypeInfo user_creatable_info = {
        .name = TYPE_USER_CREATABLE,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(UserCreatableClass),
    };

    type_register_static(&user_creatable_info);
}

module_init(user_creatable_register_types, MODULE_INIT_OBJECT_TYPE)
