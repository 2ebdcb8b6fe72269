/*
 * The "container" type: a plain object whose only content is its child
 * properties, used as a directory of the composition tree.
 */
#include "util/module.h"
#include "yom/object.h"

static void container_register_types(void)
{
    static const TypeInfo container_info = {
        .name = TYPE_CONTAINER,
        .parent = TYPE_OBJECT,
    };

    type_register_static(&container_info);
}

module_init(container_register_types, MODULE_INIT_OBJECT_TYPE)
