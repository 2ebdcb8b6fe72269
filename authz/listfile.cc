/*
 * "authz-list-file": the rules of an "authz-list" read from a JSON file,
 * reloaded on file events when "refresh" is on.
 */
#include "authz/listfile.h"

#include <glib.h>

#include "authz/authz-messages.h"
#include "authz/list.h"
#include "authz/trace.h"
#include "util/module.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/json-parser.h"
#include "yobject/ydict.h"
#include "yom/user-creatable.h"

// Answers by handing the question to an inner "authz-list" built from the file. Completion loads
// that list for the first time and, with refresh on, sets up a watch whose callback drops the list
// and loads another. The loader parses the text and lets the object system set the JSON members as
// properties, so the file obeys the same rules as a list made by hand. The properties must be set
// before completion, which is where they are first used.
static bool yauthz_list_file_is_allowed(YAuthZ *authz, const char *identity, Error **errp)
{
    YAuthZListFile *fauthz = YAUTHZ_LIST_FILE(authz);
    // With no list the answer is false and errp stays unset, so the caller sees an ordinary
    // refusal.
    return fauthz->list && yauthz_is_allowed(fauthz->list, identity, errp);
}

/* A new unnamed "authz-list" from the file, or null with errp set. */
static YAuthZ *yauthz_list_file_load(YAuthZListFile *fauthz, Error **errp)
{
    trace_yauthz_list_file_load(fauthz, fauthz->filename);

    g_autofree char *content = NULL;
    GError *gerr = NULL;
    if (!g_file_get_contents(fauthz->filename, &content, NULL, &gerr)) {
        error_setg(errp, YAUTHZ_MSG_READ, fauthz->filename, gerr->message);
        g_error_free(gerr);
        return NULL;
    }
    YObject *obj = yobject_from_jsonv(content, NULL, errp);
    if (!obj) {
        return NULL;
    }
    // pdict is the same object seen as a dictionary, without a reference of its own, so only obj
    // is released. Valid JSON of another kind, such as an array, ends here.
    YDict *pdict = yobject_to<YDict>(obj);
    if (!pdict) {
        error_setg(errp, YAUTHZ_MSG_NOT_OBJECT, fauthz->filename);
        yobject_unref(obj);
        return NULL;
    }

    Visitor *v = yobject_input_visitor_new(obj);
    // The null id keeps the list out of the "objects" container, so it is reached only through
    // this object. The visitor reads from obj, so both are released after the call. The reference
    // returned passes to the caller.
    YAuthZ *list = (YAuthZ *)user_creatable_add_type(TYPE_YAUTHZ_LIST, NULL, pdict, v, errp);
    visit_free(v);
    yobject_unref(obj);
    return list;
}

static void yauthz_list_file_event(int64_t, YovaFileMonitorEvent ev, const char *, void *opaque)
{
    YAuthZListFile *fauthz = (YAuthZListFile *)opaque;
    // Other events leave the current list in force.
    if (ev != YOVA_FILE_MONITOR_EVENT_MODIFIED && ev != YOVA_FILE_MONITOR_EVENT_CREATED) {
        return;
    }

    // The old list goes before the file is read and the result is stored even when null, so rules
    // from an earlier version of the file do not outlive a failed reload.
    object_unref(fauthz->list);
    Error *err = NULL;
    fauthz->list = yauthz_list_file_load(fauthz, &err);
    trace_yauthz_list_file_refresh(fauthz, fauthz->filename, fauthz->list ? 1 : 0);
    if (!fauthz->list) {
        // An event has no caller to hand the error to, so it is reported here, which also frees
        // it.
        error_report_err(err);
    }
}

static void yauthz_list_file_complete(UserCreatable *uc, Error **errp)
{
    YAuthZListFile *fauthz = YAUTHZ_LIST_FILE(uc);

    if (!fauthz->filename) {
        error_setg(errp, YAUTHZ_MSG_NO_FILENAME);
        return;
    }
    // The first load must succeed for the object to complete, unlike a later reload. With refresh
    // off nothing more is needed, and the monitor stays null.
    fauthz->list = yauthz_list_file_load(fauthz, errp);
    if (!fauthz->list || !fauthz->refresh) {
        return;
    }

    fauthz->file_monitor = yova_file_monitor_new(errp);
    if (!fauthz->file_monitor) {
        return;
    }
    g_autofree char *dir = g_path_get_dirname(fauthz->filename);
    // The directory comes out as "." for a bare name such as "acl.json"; "/etc/acl.json" splits
    // into "/etc" and "acl.json".
    if (g_str_equal(dir, ".")) {
        error_setg(errp, YAUTHZ_MSG_NOT_ABSOLUTE);
        return;
    }
    g_autofree char *file = g_path_get_basename(fauthz->filename);
    if (g_str_equal(file, ".")) {
        error_setg(errp, YAUTHZ_MSG_NO_TRAILING);
        return;
    }
    // The watch is on the directory, filtered by name, so a file newly created under that name is
    // noticed as well. The callback gets a bare pointer to this object, which is why finalize must
    // stop the monitor. An early return above leaves the list and monitor for finalize to release.
    fauthz->file_watch = yova_file_monitor_add_watch(fauthz->file_monitor, dir, file,
                                                     yauthz_list_file_event, fauthz, errp);
}

YAuthZListFile *yauthz_list_file_new(const char *id, const char *filename, bool refresh,
                                     Error **errp)
{
    return YAUTHZ_LIST_FILE(
        object_new_with_props(TYPE_YAUTHZ_LIST_FILE, object_get_objects_root(), id, errp,
                              "filename", filename, "refresh", refresh ? "yes" : "no", NULL));
}

/* ---- Properties and the type ---- */

static char *yauthz_list_file_prop_get_filename(Object *obj, Error **)
{
    return g_strdup(YAUTHZ_LIST_FILE(obj)->filename);
}

static void yauthz_list_file_prop_set_filename(Object *obj, const char *value, Error **)
{
    YAuthZListFile *fauthz = YAUTHZ_LIST_FILE(obj);
    g_free(fauthz->filename);
    // Only the path is stored; the file is read at completion and on events.
    fauthz->filename = g_strdup(value);
}

static bool yauthz_list_file_prop_get_refresh(Object *obj, Error **)
{
    return YAUTHZ_LIST_FILE(obj)->refresh;
}

static void yauthz_list_file_prop_set_refresh(Object *obj, bool value, Error **)
{
    YAUTHZ_LIST_FILE(obj)->refresh = value;
}

static void yauthz_list_file_init(Object *obj)
{
    YAuthZListFile *fauthz = YAUTHZ_LIST_FILE(obj);
    // Instance setup runs before any property is set, so these are defaults: -1 for no watch, and
    // refresh on unless the property turns it off.
    fauthz->file_watch = -1;
    fauthz->refresh = true;
}

static void yauthz_list_file_finalize(Object *obj)
{
    YAuthZListFile *fauthz = YAUTHZ_LIST_FILE(obj);

    /* The monitor goes first: no event may reach a half-freed object. */
    if (fauthz->file_monitor) {
        yova_file_monitor_free(fauthz->file_monitor);
    }
    object_unref(fauthz->list);
    g_free(fauthz->filename);
}

static void yauthz_list_file_class_init(ObjectClass *oc, void *)
{
    USER_CREATABLE_CLASS(oc)->complete = yauthz_list_file_complete;
    YAUTHZ_CLASS(oc)->is_allowed = yauthz_list_file_is_allowed;
    object_class_property_add_str(oc, "filename", yauthz_list_file_prop_get_filename,
                                  yauthz_list_file_prop_set_filename);
    object_class_property_add_bool(oc, "refresh", yauthz_list_file_prop_get_refresh,
                                   yauthz_list_file_prop_set_refresh);
}

static const InterfaceInfo yauthz_list_file_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {},
};

static const TypeInfo yauthz_list_file_info = {
    .name = TYPE_YAUTHZ_LIST_FILE,
    .parent = TYPE_YAUTHZ,
    .instance_size = sizeof(YAuthZListFile),
    .instance_init = yauthz_list_file_init,
    .instance_finalize = yauthz_list_file_finalize,
    .class_size = sizeof(YAuthZClass),
    .class_init = yauthz_list_file_class_init,
    .interfaces = yauthz_list_file_interfaces,
};

static void yauthz_list_file_register_types(void)
{
    type_register_static(&yauthz_list_file_info);
}

module_init(yauthz_list_file_register_types, MODULE_INIT_OBJECT_TYPE)
