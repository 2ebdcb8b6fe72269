/*
 * The guest driver graph's tables, registration, queries, walk and dump.
 *
 * Two process-wide tables exist from yos_graph_init to yos_graph_destroy:
 * nodes by name (the key is the node's own copy of its name, freed with the
 * node) and edge lists by source name (the key is a copy of its own). The
 * walk keeps its stack in a fixed array of 128 elements: a graph deep or
 * wide enough to need more is a registration mistake, and aborts.
 */
#include "probes/libyos/yos-graph.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "probes/libyos/yos-graph-messages.h"

// Keeps named nodes and directed edges, and finds the routes from the root through available nodes
// to tests. Edges store names instead of pointers, so either end may be registered later and is
// looked up at use. The search runs depth first on an explicit stack, hands each complete route to
// a callback and leaves its steps in the nodes' path_edge fields. yos_graph_init must run before
// registration, since the tables, like the stack, are shared by the whole process. The object
// helpers at the end construct, start and destroy what machine and driver nodes describe.
#define YOS_STACK_SIZE 128

/* The head of a source's edges, newest first. */
typedef struct YOSGraphEdgeList {
    YOSGraphEdge *first;
} YOSGraphEdgeList;

/* One pending node of the walk and how it was reached. */
typedef struct YOSStackElement {
    YOSGraphNode *node;
    struct YOSStackElement *parent;
    YOSGraphEdge *parent_edge;
    int length;
} YOSStackElement;

static GHashTable *node_table;
static GHashTable *edge_table;

// Elements point at their parents inside this array, so it must not move while a walk runs; a
// growable buffer would break those links.
static YOSStackElement yos_stack[YOS_STACK_SIZE];
static int yos_stack_count;

static void yos_node_free(gpointer data)
{
    YOSGraphNode *node = (YOSGraphNode *)data;
    g_free(node->name);
    g_free(node->yova_name);
    g_free(node->command_line);
    g_free(node);
}

static void yos_edge_free(YOSGraphEdge *edge)
{
    g_free(edge->dest);
    g_free(edge->arg);
    g_free(edge->extra_device_opts);
    g_free(edge->before_cmd_line);
    g_free(edge->after_cmd_line);
    g_free(edge->edge_name);
    g_free(edge);
}

static void yos_edge_list_free(gpointer data)
{
    YOSGraphEdgeList *list = (YOSGraphEdgeList *)data;
    YOSGraphEdge *next;
    for (YOSGraphEdge *edge = list->first; edge; edge = next) {
        // Read before the edge is freed, since the link lives inside it.
        next = edge->next;
        yos_edge_free(edge);
    }
    g_free(list);
}

static YOSGraphEdgeList *yos_edge_list(const char *source)
{
    return (YOSGraphEdgeList *)g_hash_table_lookup(edge_table, source);
}

static YOSGraphNode *yos_node_create(const char *name, YOSNodeType type)
{
    // Inserting over an existing name would free the older node, whose name buffer is still the
    // table's key, so a duplicate aborts instead.
    if (g_hash_table_contains(node_table, name)) {
        g_printerr(YOS_MSG_NODE_EXISTS, name);
        abort();
    }
    YOSGraphNode *node = g_new0(YOSGraphNode, 1);
    node->type = type;
    node->available = false;
    node->name = g_strdup(name);
    g_hash_table_insert(node_table, node->name, node);
    return node;
}

/* A copy of text behind its separator, or none without text. */
static char *yos_prefixed(const char *separator, const char *text)
{
    // Null stays null, so an unset option adds no stray separator; "addr=4" behind "," becomes
    // ",addr=4".
    return text ? g_strconcat(separator, text, nullptr) : nullptr;
}

static void yos_edge_add(const char *source, const char *dest, YOSEdgeType type,
                         const YOSGraphEdgeOptions *opts)
{
    // Neither end is checked against the node table, which lets node files register in any order.
    // A destination still missing is caught by the walk.
    YOSGraphEdgeList *list = yos_edge_list(source);
    if (!list) {
        list = g_new0(YOSGraphEdgeList, 1);
        g_hash_table_insert(edge_table, g_strdup(source), list);
    }

    YOSGraphEdge *edge = g_new0(YOSGraphEdge, 1);
    edge->type = type;
    edge->dest = g_strdup(dest);
    if (opts) {
        edge->edge_name = g_strdup(opts->edge_name ? opts->edge_name : dest);
        // An argument given with size 0 is dropped, and edge->arg stays null.
        if (opts->arg && opts->size_arg) {
            edge->arg = g_memdup2(opts->arg, opts->size_arg);
        }
        edge->before_cmd_line = yos_prefixed(" ", opts->before_cmd_line);
        edge->extra_device_opts = yos_prefixed(",", opts->extra_device_opts);
        edge->after_cmd_line = yos_prefixed(" ", opts->after_cmd_line);
    } else {
        edge->edge_name = g_strdup(dest);
    }

    edge->next = list->first;
    list->first = edge;
}

void yos_graph_init(void)
{
    if (!node_table) {
        node_table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, yos_node_free);
        // The root has to exist before any walk, which starts from it. Its table must already be
        // in place, as yos_node_create looks the name up there.
        yos_node_create("", YNODE_DRIVER);
    }
    if (!edge_table) {
        edge_table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, yos_edge_list_free);
    }
}

void yos_graph_destroy(void)
{
    if (node_table) {
        g_hash_table_destroy(node_table);
        // Cleared so that a later yos_graph_init builds a fresh table.
        node_table = nullptr;
    }
    if (edge_table) {
        g_hash_table_destroy(edge_table);
        edge_table = nullptr;
    }
}

// Removes the node alone. Edges that name it as destination stay, and the walk aborts if it
// reaches one; the node's own edge list also stays until yos_edge_destroy.
void yos_node_destroy(const char *name)
{
    g_hash_table_remove(node_table, name);
}

void yos_edge_destroy(const char *source)
{
    g_hash_table_remove(edge_table, source);
}

/* Registration */

void yos_node_create_machine(const char *name, YOSCreateMachineFunc constructor)
{
    yos_node_create_machine_args(name, constructor, nullptr);
}

void yos_node_create_machine_args(const char *name, YOSCreateMachineFunc constructor,
                                  const char *opts)
{
    YOSGraphNode *node = yos_node_create(name, YNODE_MACHINE);
    const char *machine = yos_get_machine_type(name);
    // "x86_64/pc" gives "-M pc " without options and "-M pc,a=b" with the options "a=b".
    node->command_line =
        opts ? g_strdup_printf("-M %s,%s", machine, opts) : g_strdup_printf("-M %s ", machine);
    node->u.machine.constructor = constructor;
    // This edge from the root is what lets the walk reach the machine, and yos_graph_get_machine
    // requires it too.
    yos_edge_add("", name, YEDGE_CONTAINS, nullptr);
}

void yos_node_create_driver(const char *name, YOSCreateDriverFunc constructor)
{
    YOSGraphNode *node = yos_node_create(name, YNODE_DRIVER);
    node->command_line = g_strconcat(" -device ", name, nullptr);
    // May be null for a device reached only through contains edges, as with "i440FX-pcihost": its
    // container supplies the object through get_device.
    node->u.driver.constructor = constructor;
}

// The graph knows the node by name, while the command line and the availability match use
// yova_name, so several nodes can stand for one emulator type.
void yos_node_create_driver_named(const char *name, const char *yova_name,
                                  YOSCreateDriverFunc constructor)
{
    YOSGraphNode *node = yos_node_create(name, YNODE_DRIVER);
    node->yova_name = g_strdup(yova_name);
    node->command_line = g_strconcat(" -device ", yova_name, nullptr);
    node->u.driver.constructor = constructor;
}

void yos_node_contains(const char *container, const char *contained, ...)
{
    va_list ap;
    va_start(ap, contained);
    YOSGraphEdgeOptions *opts = va_arg(ap, YOSGraphEdgeOptions *);
    if (!opts) {
        yos_edge_add(container, contained, YEDGE_CONTAINS, nullptr);
    }
    // Skipped when the first argument was already the terminator, so nothing is read past it.
    // Otherwise each record adds a parallel edge to the same destination, and the walk follows
    // each one as a separate path.
    for (; opts; opts = va_arg(ap, YOSGraphEdgeOptions *)) {
        yos_edge_add(container, contained, YEDGE_CONTAINS, opts);
    }
    va_end(ap);
}

/* The interface node of that name, created when it does not exist yet. */
static void yos_interface_ensure(const char *interface)
{
    // Producers and consumers both come through here, so whichever registers first creates the
    // interface. A machine, driver or test already holding the name aborts.
    YOSGraphNode *node = yos_graph_get_node(interface);
    if (!node) {
        yos_node_create(interface, YNODE_INTERFACE);
    } else if (node->type != YNODE_INTERFACE) {
        fprintf(stderr, YOS_MSG_NOT_INTERFACE, interface);
        abort();
    }
}

void yos_node_produces(const char *producer, const char *interface)
{
    yos_interface_ensure(interface);
    yos_edge_add(producer, interface, YEDGE_PRODUCES, nullptr);
}

void yos_node_consumes(const char *consumer, const char *interface, YOSGraphEdgeOptions *opts)
{
    yos_interface_ensure(interface);
    // The edge runs from interface to consumer, against the argument order, so that the walk flows
    // from machines towards tests.
    yos_edge_add(interface, consumer, YEDGE_CONSUMED_BY, opts);
}

void yos_add_test(const char *name, const char *interface, YOSTestFunc test_func,
                  YOSGraphTestOptions *opts)
{
    static YOSGraphTestOptions no_opts;
    // Name "basic" on interface "pci-bus" becomes "pci-bus-tests/basic", so the same short name
    // can be used again on another interface.
    g_autofree char *test_name = g_strdup_printf("%s-tests/%s", interface, name);
    YOSGraphNode *node = yos_node_create(test_name, YNODE_TEST);

    if (!opts) {
        opts = &no_opts;
    }
    node->u.test.function = test_func;
    // Only the pointer is kept, and yos_node_free does not release it, so the argument must stay
    // valid for as long as the test may run.
    node->u.test.arg = opts->arg;
    // A test takes its argument from opts->arg; one placed on the edge would not reach the test
    // function.
    g_assert(!opts->edge.arg);
    g_assert(!opts->edge.size_arg);
    node->u.test.before = opts->before;
    node->u.test.subprocess = opts->subprocess;
    // The emulator reports machines and types, not tests, and availability does not spread over
    // consumed-by edges, so a test must start out available.
    node->available = true;
    yos_edge_add(interface, test_name, YEDGE_CONSUMED_BY, &opts->edge);
}

/* Queries */

YOSGraphNode *yos_graph_get_node(const char *name)
{
    return (YOSGraphNode *)g_hash_table_lookup(node_table, name);
}

bool yos_graph_has_node(const char *name)
{
    return yos_graph_get_node(name) != nullptr;
}

int yos_graph_get_node_type(const char *name)
{
    YOSGraphNode *node = yos_graph_get_node(name);
    return node ? (int)node->type : -1;
}

bool yos_graph_get_node_availability(const char *name)
{
    YOSGraphNode *node = yos_graph_get_node(name);
    return node && node->available;
}

// Of several parallel edges, the one registered last is returned, because the list is newest
// first.
YOSGraphEdge *yos_graph_get_edge(const char *source, const char *dest)
{
    YOSGraphEdgeList *list = yos_edge_list(source);
    for (YOSGraphEdge *edge = list ? list->first : nullptr; edge; edge = edge->next) {
        if (strcmp(edge->dest, dest) == 0) {
            return edge;
        }
    }
    return nullptr;
}

bool yos_graph_has_edge(const char *source, const char *dest)
{
    return yos_graph_get_edge(source, dest) != nullptr;
}

// Returns int so that -1 can stand for no edge. Like the accessors below, it takes null, so a
// yos_graph_get_edge result can be passed straight in.
int yos_graph_edge_get_type(YOSGraphEdge *edge)
{
    return edge ? (int)edge->type : -1;
}

const char *yos_graph_edge_get_dest(YOSGraphEdge *edge)
{
    return edge ? edge->dest : nullptr;
}

void *yos_graph_edge_get_arg(YOSGraphEdge *edge)
{
    return edge ? edge->arg : nullptr;
}

const char *yos_graph_edge_get_after_cmd_line(YOSGraphEdge *edge)
{
    return edge ? edge->after_cmd_line : nullptr;
}

const char *yos_graph_edge_get_before_cmd_line(YOSGraphEdge *edge)
{
    return edge ? edge->before_cmd_line : nullptr;
}

const char *yos_graph_edge_get_extra_device_opts(YOSGraphEdge *edge)
{
    return edge ? edge->extra_device_opts : nullptr;
}

const char *yos_graph_edge_get_name(YOSGraphEdge *edge)
{
    return edge ? edge->edge_name : nullptr;
}

YOSGraphNode *yos_graph_get_machine(const char *name)
{
    YOSGraphNode *node = yos_graph_get_node(name);
    if (!node || node->type != YNODE_MACHINE || !yos_graph_has_edge("", name)) {
        return nullptr;
    }
    return node;
}

bool yos_graph_has_machine(const char *name)
{
    return yos_graph_get_machine(name) != nullptr;
}

// Splits at the first slash, so "a/b/c" yields "b/c"; "pc" and "x86_64/" both abort.
const char *yos_get_machine_type(const char *name)
{
    const char *slash = strchr(name, '/');
    if (!slash || slash[1] == '\0') {
        fprintf(stderr, YOS_MSG_MACHINE_NAME);
        abort();
    }
    return slash + 1;
}

/* Availability */

/*
 * Contains and produces edges have no cycle, so the recursion ends without
 * remembering where it has been.
 */
static void yos_node_set_available_recursive(YOSGraphNode *node, bool av)
{
    // Marks are plain flags, not counts. Both PC machines contain "i440FX-pcihost", so the last
    // call that touches it decides its state.
    node->available = av;
    YOSGraphEdgeList *list = yos_edge_list(node->name);
    for (YOSGraphEdge *edge = list ? list->first : nullptr; edge; edge = edge->next) {
        // A consumer is an emulator type of its own and waits for its own mark. Marking
        // "x86_64/pc" thus reaches "i440FX-pcihost" and "pci-bus-pc", but no driver plugged into a
        // bus.
        if (edge->type == YEDGE_CONSUMED_BY) {
            continue;
        }
        YOSGraphNode *dest = yos_graph_get_node(edge->dest);
        if (dest) {
            yos_node_set_available_recursive(dest, av);
        }
    }
}

void yos_graph_node_set_availability(const char *node, bool av)
{
    GHashTableIter iter;
    gpointer value;

    // The table is keyed by node name, so matching yova_name takes a full scan, and more than one
    // node may match. The recursion changes flags only; adding or removing nodes here would
    // invalidate the iterator.
    g_hash_table_iter_init(&iter, node_table);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
        YOSGraphNode *n = (YOSGraphNode *)value;
        const char *type_name = n->yova_name ? n->yova_name : n->name;
        if (strcmp(type_name, node) == 0) {
            yos_node_set_available_recursive(n, av);
        }
    }
}

void yos_delete_cmd_line(const char *name)
{
    YOSGraphNode *node = yos_graph_get_node(name);
    if (node) {
        g_free(node->command_line);
        // Null keeps yos_node_free and a repeated call from freeing the text twice. The node
        // itself stays available.
        node->command_line = nullptr;
    }
}

/* The walk */

static void yos_stack_push(YOSGraphNode *node, YOSStackElement *parent, YOSGraphEdge *edge,
                           int length)
{
    // The count is also the index of the next free slot, so at 128 the write would land past the
    // array.
    if (yos_stack_count == YOS_STACK_SIZE) {
        g_printerr(YOS_MSG_STACK_FULL);
        abort();
    }
    yos_stack[yos_stack_count++] = YOSStackElement{
        .node = node,
        .parent = parent,
        .parent_edge = edge,
        .length = length,
    };
}

/* The popped element stays readable until the next push. */
static YOSStackElement *yos_stack_pop(void)
{
    if (yos_stack_count == 0) {
        g_printerr(YOS_MSG_STACK_EMPTY);
        abort();
    }
    return &yos_stack[--yos_stack_count];
}

static void yos_push_children(YOSStackElement *el, YOSGraphEdgeList *list)
{
    for (YOSGraphEdge *edge = list->first; edge; edge = edge->next) {
        YOSGraphNode *dest = yos_graph_get_node(edge->dest);
        if (!dest) {
            fprintf(stderr, YOS_MSG_MISSING_NODE, edge->dest, el->node->name, edge->dest);
            abort();
        }
        // visited marks the nodes on the current path, so this test stops cycles through
        // consumed-by edges. A node that is merely pending elsewhere on the stack can be pushed
        // again, which gives one path per route.
        if (!dest->visited && dest->available) {
            yos_stack_push(dest, el, edge, el->length + 1);
        }
    }
}

/* Links the path from the root to the test through path_edge. */
static void yos_report_path(YOSStackElement *test, YOSTestCallback fn)
{
    // The null marks the end for a callback that follows path_edge from the root.
    test->node->path_edge = nullptr;
    // A node occurs at most once on a path, so one path_edge per node is enough. The next report
    // overwrites these links, so a callback must copy what it wants to keep.
    for (YOSStackElement *el = test; el->parent; el = el->parent) {
        el->parent->node->path_edge = el->parent_edge;
    }
    fn(yos_graph_get_node(""), test->length);
}

void yos_graph_foreach_test_path(YOSTestCallback fn)
{
    // The root enters at length 0 without the availability test its children get. From there
    // "x86_64/pc" has length 1, "i440FX-pcihost" 2 and "pci-bus-pc" 3.
    yos_stack_push(yos_graph_get_node(""), nullptr, nullptr, 0);

    while (yos_stack_count > 0) {
        YOSStackElement *el = &yos_stack[yos_stack_count - 1];
        YOSGraphNode *node = el->node;
        // Seeing a marked node on top means that everything pushed above it is finished. Clearing
        // the mark lets other paths pass through the node.
        if (node->visited) {
            node->visited = false;
            yos_stack_pop();
            continue;
        }
        node->visited = true;
        YOSGraphEdgeList *list = yos_edge_list(node->name);
        if (list) {
            // The element stays on the stack beneath its children as their parent. If no child
            // qualifies, the next round finds it marked and pops it.
            yos_push_children(el, list);
            continue;
        }
        // A node without an edge list ends its route at once. Anything but a test is a dead end
        // and is dropped without a report.
        node->visited = false;
        el = yos_stack_pop();
        if (node->type == YNODE_TEST) {
            yos_report_path(el, fn);
        }
    }
}

static void yos_print_cb(YOSGraphNode *, int) {}

void yos_print_graph(void)
{
    // With the empty callback nothing is printed for a sound graph, yet the walk still aborts on a
    // missing destination or a full stack.
    yos_graph_foreach_test_path(yos_print_cb);
}

static void yos_dump_edges(void)
{
    GHashTableIter iter;
    gpointer key, value;

    printf(YOS_DUMP_EDGES);
    g_hash_table_iter_init(&iter, edge_table);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        printf(YOS_DUMP_SOURCE, (const char *)key);
        for (YOSGraphEdge *edge = ((YOSGraphEdgeList *)value)->first; edge; edge = edge->next) {
            YOSGraphNode *dest = yos_graph_get_node(edge->dest);
            printf(YOS_DUMP_EDGE, edge->dest, (int)edge->type, (void *)dest);
            // The dump flags a missing destination and carries on, where the walk would abort, so
            // it can be used to inspect a broken graph.
            if (!dest) {
                printf(YOS_DUMP_EDGE_ERROR);
            }
            printf("\n");
        }
    }
    printf(YOS_DUMP_END);
}

static void yos_dump_nodes(void)
{
    GHashTableIter iter;
    gpointer value;

    printf(YOS_DUMP_NODES);
    g_hash_table_iter_init(&iter, node_table);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
        YOSGraphNode *node = (YOSGraphNode *)value;
        printf(YOS_DUMP_NODE, node->name);
        if (node->yova_name) {
            printf(YOS_DUMP_NODE_YOVA_NAME, node->yova_name);
        }
        printf(YOS_DUMP_NODE_TAIL, (int)node->type,
               node->command_line ? node->command_line : YOS_DUMP_NO_CMD_LINE,
               node->available ? YOS_DUMP_AVAILABLE : YOS_DUMP_UNAVAILABLE);
    }
    printf(YOS_DUMP_END);
}

void yos_dump_graph(void)
{
    yos_dump_edges();
    yos_dump_nodes();
}

/* Objects */

static void yos_object_free(YOSGraphObject *obj)
{
    g_free(obj);
}

YOSGraphObject *yos_machine_new(YOSGraphNode *node, YTestState *yts)
{
    g_assert(node->type == YNODE_MACHINE);
    YOSGraphObject *obj = (YOSGraphObject *)node->u.machine.constructor(yts);
    // Set only on objects that own their allocation. The operations record comes first in the
    // object, so freeing its address releases the whole block; a device embedded in a machine
    // keeps an empty slot.
    obj->free = yos_object_free;
    return obj;
}

YOSGraphObject *yos_driver_new(YOSGraphNode *node, void *parent, YGuestAllocator *alloc,
                               void *arg)
{
    g_assert(node->type == YNODE_DRIVER);
    // A driver node registered with a null constructor must not be reached through a consumed-by
    // edge, because that step calls the constructor.
    YOSGraphObject *obj = (YOSGraphObject *)node->u.driver.constructor(parent, alloc, arg);
    obj->free = yos_object_free;
    return obj;
}

void yos_object_destroy(YOSGraphObject *obj)
{
    if (!obj) {
        return;
    }
    // The destructor goes first because it still reads the object: the PC machine's one destroys
    // the allocator stored inside the block that free then releases.
    if (obj->destructor) {
        obj->destructor(obj);
    }
    if (obj->free) {
        obj->free(obj);
    }
}

static void yos_object_destroy_notify(gpointer obj)
{
    yos_object_destroy((YOSGraphObject *)obj);
}

void yos_object_queue_destroy(YOSGraphObject *obj)
{
    g_test_queue_destroy(yos_object_destroy_notify, obj);
}

void yos_object_start_hw(YOSGraphObject *obj)
{
    if (obj->start_hw) {
        obj->start_hw(obj);
    }
}
