/*
 * Property values as text, and the global property defaults that set
 * properties from text.
 *
 * Global default lists are applied in index order: 0 the accelerator's and
 * 1 the machine's (each installed once by the code that owns it), 2 the
 * user's, grown by object_register_sugar_prop(). Nothing here is locked:
 * the lists are installed and applied on the main thread.
 */
#include <assert.h>

#include "yapi/string-input-visitor.h"
#include "yapi/string-output-visitor.h"
#include "yapi/visitor.h"
#include "yom/object-messages.h"
#include "yom/object.h"

// Sets and reads properties as text by running string visitors through object_property_set() and
// object_property_get(), and builds on that to give objects default values from lists.
// object_set_props() and the global lists both end in object_property_parse(), so a default meets
// the same setter and the same errors as any other write. The lists sit in object_compat_props,
// and object_apply_compat_props() uses what is installed when it is called: an empty slot is
// passed over without an error.
bool object_property_parse(Object *obj, const char *name, const char *string, Error **errp)
{
    Visitor *v = string_input_visitor_new(string);
    bool ok = object_property_set(obj, name, v, errp);
    visit_free(v);
    return ok;
}

// The result stays NULL when the getter fails, because visit_complete() runs only after success.
char *object_property_print(Object *obj, const char *name, bool human, Error **errp)
{
    char *string = NULL;
    Visitor *v = string_output_visitor_new(human, &string);

    if (object_property_get(obj, name, v, errp)) {
        visit_complete(v, &string);
    }
    visit_free(v);
    return string;
}

// Takes name and value pairs up to a NULL name. Pairs set before a failing one stay set.
bool object_set_propv(Object *obj, Error **errp, va_list vargs)
{
    const char *propname;

    while ((propname = va_arg(vargs, const char *))) {
        const char *value = va_arg(vargs, const char *);
        assert(value != NULL);
        if (!object_property_parse(obj, propname, value, errp)) {
            return false;
        }
    }
    return true;
}

bool object_set_props(Object *obj, Error **errp, ...)
{
    va_list vargs;

    va_start(vargs, errp);
    bool ok = object_set_propv(obj, errp, vargs);
    va_end(vargs);
    return ok;
}

/* ---- Global property defaults ---- */

GPtrArray *object_compat_props[3];

void object_set_accelerator_compat_props(GPtrArray *compat_props)
{
    assert(!object_compat_props[0]);
    object_compat_props[0] = compat_props;
}

void object_set_machine_compat_props(GPtrArray *compat_props)
{
    assert(!object_compat_props[1]);
    object_compat_props[1] = compat_props;
}

// Copies the three strings, so the caller may free its own. Entries are appended, so for a
// repeated property the later value is written last.
void object_register_sugar_prop(const char *driver, const char *prop, const char *value,
                                bool optional)
{
    GlobalPropDefault *g = g_new0(GlobalPropDefault, 1);
    g->driver = g_strdup(driver);
    g->property = g_strdup(prop);
    g->value = g_strdup(value);
    g->optional = optional;

    if (!object_compat_props[2]) {
        object_compat_props[2] = g_ptr_array_new();
    }
    g_ptr_array_add(object_compat_props[2], g);
}

bool object_apply_global_props(Object *obj, const GPtrArray *props, Error **errp)
{
    if (!props) {
        return true;
    }
    for (guint i = 0; i < props->len; i++) {
        GlobalPropDefault *p = (GlobalPropDefault *)g_ptr_array_index(props, i);
        Error *err = NULL;

        if (!object_dynamic_cast(obj, p->driver)) {
            continue;
        }
        // An entry that is not optional goes on to the parse below, where a missing property is an
        // error.
        if (p->optional && !object_property_find(obj, p->property)) {
            continue;
        }
        // Marked before the write, so an entry whose value is rejected still counts as used.
        p->used = true;
        if (!object_property_parse(obj, p->property, p->value, &err)) {
            error_prepend(&err, YOM_MSG_GLOBAL_PREFIX, p->driver, p->property, p->value);
            // With errp the first failure ends the walk; without it each failure becomes a warning
            // and the next entry is tried.
            if (errp) {
                error_propagate(errp, err);
                return false;
            }
            warn_report_err(err);
        }
    }
    return true;
}

void object_apply_compat_props(Object *obj)
{
    // The order sets the precedence: list 2 is written last and so overrides lists 0 and 1.
    object_apply_global_props(obj, object_compat_props[0], &error_abort);
    object_apply_global_props(obj, object_compat_props[1], &error_abort);
    object_apply_global_props(obj, object_compat_props[2], &error_fatal);
}
