/*
 * The abstract "event-loop-base" object type. Its three limits are class
 * properties of type "int" that refuse negative values; every accepted
 * change is handed to the concrete type's update-params.
 *
 * The concrete "main-loop" type lives here too, above the event loop it
 * configures: the main loop itself stays free of the object model.
 */
#include "yom/event-loop-base.h"

#include <stddef.h>

#include "util/async/aio.h"
#include "util/async/main-loop-messages.h"
#include "util/async/main-loop.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yom/event-loop-base-messages.h"
#include "yom/user-creatable.h"

// Defines the abstract event-loop object with its three limits, and the single main-loop object
// that applies them to the main AioContext. One getter and one setter serve the three properties,
// finding the field through the table entry passed as opaque. An accepted value is stored and then
// announced through the class's update_params, and completing the object runs the class's init.
// The main-loop class fills in these hooks, so both a property change and the completion end up in
// main_loop_update_params.
typedef struct EventLoopBaseParamInfo {
    const char *name;
    ptrdiff_t offset; /* of the int64_t field in EventLoopBase */
} EventLoopBaseParamInfo;

// The address of an entry is registered as a property's opaque pointer, so the table must live as
// long as the class does. Each field named here must be an int64_t, because event_loop_base_field
// casts to that type.
static const EventLoopBaseParamInfo event_loop_base_params[] = {
    {"aio-max-batch", offsetof(EventLoopBase, aio_max_batch)},
    {"thread-pool-min", offsetof(EventLoopBase, thread_pool_min)},
    {"thread-pool-max", offsetof(EventLoopBase, thread_pool_max)},
};

/* Thread-pool maximum of a new event loop. */
enum { EVENT_LOOP_BASE_POOL_MAX_DEFAULT = 8 };

// The object is converted to EventLoopBase before the offset is added, since the offsets count
// from the start of that struct.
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
    // The value is read into a local first, so a failed visit or a negative number leaves the
    // field as it was.
    int64_t value;

    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        // The cast to long matches the %ld in the message. Setting aio-max-batch to -1 reports
        // "aio-max-batch value must be in range [0, 9223372036854775807]".
        error_setg(errp, EVENT_LOOP_BASE_MSG_RANGE, info->name, (long)INT64_MAX);
        return;
    }

    *event_loop_base_field(obj, info) = value;
    // The field is written before this call because the hook takes the limits from the object, not
    // from an argument. A concrete type may leave the hook null.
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

// A concrete type without a can_be_deleted hook allows deletion.
static bool event_loop_base_can_be_deleted(UserCreatable *uc)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_GET_CLASS(uc);

    return bc->can_be_deleted ? bc->can_be_deleted(EVENT_LOOP_BASE(uc)) : true;
}

// Writes the field directly rather than through the property, so update_params does not run for
// the default.
static void event_loop_base_instance_init(Object *obj)
{
    EVENT_LOOP_BASE(obj)->thread_pool_max = EVENT_LOOP_BASE_POOL_MAX_DEFAULT;
}

static void event_loop_base_class_init(ObjectClass *klass, void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);

    ucc->complete = event_loop_base_complete;
    ucc->can_be_deleted = event_loop_base_can_be_deleted;

    // The loop variable has to be a reference: &info must point into the static table, not at a
    // copy that ends with the iteration. The cast drops const only to fit the opaque parameter,
    // and both accessors cast it back.
    for (const EventLoopBaseParamInfo &info : event_loop_base_params) {
        object_class_property_add(klass, info.name, "int", event_loop_base_get_param,
                                  event_loop_base_set_param, NULL, (void *)&info);
    }
}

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

static void event_loop_base_register_types(void)
{
    type_register_static(&event_loop_base_info);
}

module_init(event_loop_base_register_types, MODULE_INIT_OBJECT_TYPE)

    /* ---- The "main-loop" object ---- */

    static MainLoop *mloop;

static void main_loop_update_params(EventLoopBase *base, Error **errp)
{
    // Lets *errp be read below even when the caller passed a null errp.
    ERRP_GUARD();

    AioContext *ctx = yova_get_aio_context();
    if (!ctx) {
        error_setg(errp, MAIN_LOOP_MSG_NOT_READY);
        return;
    }

    aio_context_set_aio_params(ctx, base->aio_max_batch, errp);
    // When the batch limit is refused, the thread-pool limits are not applied, and errp is not
    // passed on with an error already in it.
    if (*errp) {
        return;
    }

    aio_context_set_thread_pool_params(ctx, base->thread_pool_min, base->thread_pool_max, errp);
}

static void main_loop_init(EventLoopBase *base, Error **errp)
{
    // Only one main-loop object can be completed. mloop is never reset, which fits
    // main_loop_can_be_deleted refusing every deletion.
    if (mloop) {
        error_setg(errp, MAIN_LOOP_MSG_ONE_INSTANCE);
        return;
    }

    /* The object is the main loop's even when its limits were refused. */
    main_loop_update_params(base, errp);
    mloop = MAIN_LOOP(base);
}

static bool main_loop_can_be_deleted(EventLoopBase *)
{
    return false;
}

// Fills the hooks that the base type's complete, can_be_deleted and property setter look up
// through the object's class.
static void main_loop_class_init(ObjectClass *oc, void *)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_CLASS(oc);

    bc->init = main_loop_init;
    bc->update_params = main_loop_update_params;
    bc->can_be_deleted = main_loop_can_be_deleted;
}

static const TypeInfo main_loop_info = {
    .name = TYPE_MAIN_LOOP,
    .parent = TYPE_EVENT_LOOP_BASE,
    .instance_size = sizeof(MainLoop),
    .class_init = main_loop_class_init,
};

static void main_loop_register_types(void)
{
    type_register_static(&main_loop_info);
}

module_init(main_loop_register_types, MODULE_INIT_OBJECT_TYPE)
