/*
 * Availability from the emulator's answers and the objects along a path.
 * Hardware is started from the machine outwards, each device before the
 * drivers that consume what it produces; interface records are not objects
 * of their own and are not started.
 */
#include "probes/libyos/yos-graph-path.h"

#include "probes/core/libytest.h"
#include "probes/libyos/yos-graph.h"

// Turns emulator query results into availability marks on the graph, and one path of node names
// into live objects. Both query lists go through yos_graph_node_set_availability, which spreads a
// mark to what the named node contains or produces. allocate_objects then follows the path name by
// name with two pointers: the value reached last, and the last real object, which is the one asked
// for drivers and devices. It does not consult the marks, and it needs a path that starts at a
// machine.
void yos_free_machine_info_list(YOSMachineInfoList *list)
{
    YOSMachineInfoList *next;
    for (; list; list = next) {
        next = list->next;
        g_free(list->value->name);
        g_free(list->value->alias);
        g_free(list->value);
        g_free(list);
    }
}

static void yos_machine_set_available(const char *arch, const char *machine)
{
    g_autofree char *name = g_strdup_printf("%s/%s", arch, machine);
    yos_graph_node_set_availability(name, true);
}

void machines_apply_to_node(YOSMachineInfoList *mach_info)
{
    const char *arch = ytest_get_arch();
    for (YOSMachineInfoList *e = mach_info; e; e = e->next) {
        yos_machine_set_available(arch, e->value->name);
        // Nodes may be registered under the alias: arch "x86_64" with alias "pc" marks
        // "x86_64/pc".
        if (e->value->alias) {
            yos_machine_set_available(arch, e->value->alias);
        }
    }
}

void types_apply_to_node(ObjectTypeInfoList *type_info)
{
    for (ObjectTypeInfoList *e = type_info; e; e = e->next) {
        yos_graph_node_set_availability(e->value->name, true);
        if (e->value->has_abstract && e->value->abstract) {
            yos_delete_cmd_line(e->value->name);
        }
    }
}

/* The object reached from the current one by the edge that leads to node. */
static void *yos_step(YOSGraphEdge *edge, YOSGraphNode *node, YOSGraphObject *parent,
                      void *current, YGuestAllocator *alloc)
{
    switch (yos_graph_edge_get_type(edge)) {
    case YEDGE_PRODUCES:
        return parent->get_driver(parent, node->name);
    case YEDGE_CONSUMED_BY: {
        YOSGraphObject *obj =
            yos_driver_new(node, current, alloc, yos_graph_edge_get_arg(edge));
        yos_object_queue_destroy(obj);
        return obj;
    }
    case YEDGE_CONTAINS:
        return parent->get_device(parent, node->name);
    default:
        return current;
    }
}

void *allocate_objects(YTestState *yts, const char **path, YGuestAllocator **p_alloc)
{
    YOSGraphNode *node = yos_graph_get_node(path[0]);
    g_assert(node->type == YNODE_MACHINE);
    YOSGraphObject *machine = yos_machine_new(node, yts);
    // Queued before any driver, so destroyed after them: GLib empties this queue in reverse order,
    // and the drivers were handed the machine's allocator.
    yos_object_queue_destroy(machine);

    YGuestAllocator *alloc = (YGuestAllocator *)machine->get_driver(machine, "memory");
    if (p_alloc) {
        *p_alloc = alloc;
    }

    void *current = machine;
    YOSGraphObject *parent = machine;
    // No bound is checked here; only a test node ends the loop.
    for (int i = 1;; i++) {
        // Past an interface, parent stays at the device that produced it, while current is the
        // interface record handed to the consumer.
        if (node->type != YNODE_INTERFACE) {
            parent = (YOSGraphObject *)current;
            yos_object_start_hw(parent);
        }
        YOSGraphEdge *edge = yos_graph_get_edge(path[i - 1], path[i]);
        node = yos_graph_get_node(path[i]);
        if (node->type == YNODE_TEST) {
            g_assert(yos_graph_edge_get_type(edge) == YEDGE_CONSUMED_BY);
            return current;
        }
        current = yos_step(edge, node, parent, current, alloc);
    }
}
