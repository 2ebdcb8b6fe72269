/*
 * The abstract "event-loop-base" object type. Its three limits are class
 * properties of type "int" that refuse negative values; every accepted
 * change is handed to the concrete type's update-params.
 *
 * This unit needs only the object model and the visitors, so programs
 * without event loops of their own can link it.
 */
#include "event-loop-base.h"

#include <stddef.h>

#include "event-loop-base-messages.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yom/user-creatable.h"

// Publishes three int64_t fields of an event loop as properties through one shared getter and
// setter, driven by a table of names and offsets. Class init registers each table row as a
// property's opaque pointer, and the accessors use that row to find the field. Creation, deletion
// and parameter changes are forwarded to hooks in the concrete class, each of which may be absent.
typedef struct EventLoopBaseParamInfo {
    const char *name;
    ptrdiff_t offset; /* of the int64_t field in EventLoopBase */
} EventLoopBaseParamInfo;

// Needs static lifetime, since the registered properties keep pointers to these rows. A new row is
// enough to add another int64_t limit with the same range.
static const EventLoopBaseParamInfo event_loop_base_params[] = {
    {"aio-max-batch", offsetof(EventLoopBase, aio_max_batch)},
    {"thread-pool-min", offsetof(EventLoopBase, thread_pool_min)},
    {"thread-pool-max", offsetof(EventLoopBase, thread_pool_max)},
};

/* Thread-pool maximum of a new event loop. */
enum { EVENT_LOOP_BASE_POOL_MAX_DEFAULT = 8 };

// The offset counts bytes, so it is added to a char pointer before the cast to the field's type.
static int64_t *event_loop_base_field(Object *obj, const EventLoopBaseParamInfo *info)
{
    return (int64_t *)((char *)EVENT_LOOP_BASE(obj) + info->offset);
}

static void event_loop_base_get_param(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    const EventLoopBaseParamInfo *info = (const EventLoopBaseParamInfo *)opaque;

    visit_type_int64(v, name, event_loop_base_field(obj, info), errp);
}

static void event_loop_base_set_param(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_GET_CLASS(obj);
    const EventLoopBaseParamInfo *info = (const EventLoopBaseParamInfo *)opaque;
    // The input lands in a local first, so a failed visit or a negative value leaves the field as
    // it was: -1 is refused, 0 is accepted.
    int64_t value;

    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_setg(errp, EVENT_LOOP_BASE_MSG_RANGE, info->name, (long)INT64_MAX);
        return;
    }

    *event_loop_base_field(obj, info) = value;
    // Runs after the store, so the hook finds the new value in the object.
    if (bc->update_params) {
        bc->update_params(EVENT_LOOP_BASE(obj), errp);
    }
}

static void event_loop_base_complete(UserCreatable *uc, Error **errp)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_GET_CLASS(uc);

    if (bc->init) {
        bc->init(EVENT_LOOP_BASE(uc), errp);
    }
}

// A concrete type without this hook can always be deleted.
static bool event_loop_base_can_be_deleted(UserCreatable *uc)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_GET_CLASS(uc);

    return bc->can_be_deleted ? bc->can_be_deleted(EVENT_LOOP_BASE(uc)) : true;
}

static void event_loop_base_instance_init(Object *obj)
{
    EVENT_LOOP_BASE(obj)->thread_pool_max = EVENT_LOOP_BASE_POOL_MAX_DEFAULT;
}

static void event_loop_base_class_init(ObjectClass *klass, void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);

    ucc->complete = event_loop_base_complete;
    ucc->can_be_deleted = event_loop_base_can_be_deleted;

    // Iterates by reference because &info is kept as the opaque pointer; a by-value loop variable
    // would leave the properties pointing at a dead copy.
    for (const EventLoopBaseParamInfo &info : event_loop_base_params) {
        object_class_property_add(klass, info.name, "int", event_loop_base_get_param,
                                  event_loop_base_set_param, NULL, (void *)&info);
    }
}

// The empty entry ends the list.
static const InterfaceInfo event_loop_base_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {},
};

static const TypeInfo event_loop_base_info = {
    .name = TYPE_EVENT_LOOP_BASE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(EventLoopBase),
    .instance_init = event_loop_base_instance_init,
    .abstract = true,
    .class_size = sizeof(EventLoopBaseClass),
    .class_init = event_loop_base_class_init,
    .interfaces = event_loop_base_interfaces,
};

static void register_types(void)
{
    type_register_static(&event_loop_base_info);
}

module_init(register_types, MODULE_INIT_OBJECT_TYPE)
