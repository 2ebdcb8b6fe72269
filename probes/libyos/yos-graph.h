/*
 * The guest driver graph: which guest-side drivers can run on which
 * emulated machine. Machines contain devices, devices produce interfaces
 * (an abstract bus or device kind such as "pci-bus"), and drivers and
 * tests consume interfaces. Every path from the root "" through available
 * nodes to a test node is one way of running that test.
 *
 * Node files register their nodes once the tables exist (yos_graph_init);
 * every name handed in is copied. The emulator's answers mark nodes
 * available, the walk reports each test path, and the objects along a path
 * are built from the machine outwards (yos-graph-path.h).
 *
 * An edge list holds its source's edges newest first; the walk pushes them
 * in list order, so the consumer registered first is explored first.
 * Contains and produces edges must form no cycle: availability follows
 * them without remembering where it has been. Everything here runs on one
 * thread, and the walk must not be re-entered from its callback.
 *
 * YOSGraphObject is the operations record at the start of every machine
 * and driver object: how the object answers for the interfaces it produces
 * and the devices it contains, prepares its hardware and is released. An
 * empty slot means the object has nothing to do there.
 */
#ifndef PROBES_LIBYOS_YOS_GRAPH_H
#define PROBES_LIBYOS_YOS_GRAPH_H

#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

typedef struct YTestState YTestState;
typedef struct YGuestAllocator YGuestAllocator;
typedef struct YOSGraphObject YOSGraphObject;
typedef struct YOSGraphNode YOSGraphNode;
typedef struct YOSGraphEdge YOSGraphEdge;

struct YOSGraphObject {
    /* The interface record this object provides under that name. */
    void *(*get_driver)(void *object, const char *interface);
    /* The object contained under that name. */
    YOSGraphObject *(*get_device)(void *object, const char *name);
    void (*start_hw)(YOSGraphObject *object);
    void (*destructor)(YOSGraphObject *object);
    void (*free)(YOSGraphObject *object);
};

typedef enum YOSNodeType {
    YNODE_MACHINE = 0,
    YNODE_DRIVER = 1,
    YNODE_INTERFACE = 2,
    YNODE_TEST = 3,
} YOSNodeType;

typedef enum YOSEdgeType {
    YEDGE_CONTAINS = 0,    /* machine or device to a device it contains */
    YEDGE_PRODUCES = 1,    /* device to an interface it provides */
    YEDGE_CONSUMED_BY = 2, /* interface to a driver or test that uses it */
} YOSEdgeType;

/* Constructors return an object that begins with a YOSGraphObject. */
typedef void *(*YOSCreateMachineFunc)(YTestState *yts);
typedef void *(*YOSCreateDriverFunc)(void *parent, YGuestAllocator *alloc, void *arg);
typedef void (*YOSTestFunc)(void *object, void *arg, YGuestAllocator *alloc);
/*
 * Runs before the emulator starts: may add to the command line the test
 * runs with, and returns the argument the test function receives.
 */
typedef void *(*YOSBeforeTest)(GString *cmd_line, void *arg);
/* Called with the root of the reported path and the path's edge count. */
typedef void (*YOSTestCallback)(YOSGraphNode *root, int length);

struct YOSGraphEdge {
    YOSEdgeType type;
    char *dest;
    void *arg; /* private copy of size_arg bytes, or none */
    char *extra_device_opts;
    char *before_cmd_line;
    char *after_cmd_line;
    char *edge_name;
    YOSGraphEdge *next; /* the source's previously registered edge */
};

struct YOSGraphNode {
    YOSNodeType type;
    bool available;
    bool visited;
    char *name;
    char *yova_name;    /* the emulator's type name, when it differs */
    char *command_line; /* the node's command-line fragment, or none */
    union {
        struct {
            YOSCreateMachineFunc constructor;
        } machine;
        struct {
            YOSCreateDriverFunc constructor;
        } driver;
        struct {
            YOSTestFunc function;
            void *arg;
            YOSBeforeTest before;
            bool subprocess;
        } test;
    } u;
    /* Set by the walk during its callback: the step to the path's next node. */
    YOSGraphEdge *path_edge;
};

/* Caller-owned; registration copies what it keeps. */
typedef struct YOSGraphEdgeOptions {
    void *arg;
    uint32_t size_arg;
    const char *extra_device_opts;
    const char *before_cmd_line;
    const char *after_cmd_line;
    const char *edge_name;
} YOSGraphEdgeOptions;

typedef struct YOSGraphTestOptions {
    YOSGraphEdgeOptions edge; /* of the test's consumed-by edge; no argument */
    void *arg;
    YOSBeforeTest before;
    bool subprocess;
} YOSGraphTestOptions;

void yos_graph_init(void);
void yos_graph_destroy(void);
void yos_node_destroy(const char *name);
void yos_edge_destroy(const char *source);

/* name is "<arch>/<machine>"; options follow the machine name after a comma. */
void yos_node_create_machine(const char *name, YOSCreateMachineFunc constructor);
void yos_node_create_machine_args(const char *name, YOSCreateMachineFunc constructor,
                                  const char *opts);
void yos_node_create_driver(const char *name, YOSCreateDriverFunc constructor);
void yos_node_create_driver_named(const char *name, const char *yova_name,
                                  YOSCreateDriverFunc constructor);
/* One contains edge per options record; one without options when none is given. */
void yos_node_contains(const char *container, const char *contained,
                       ...) G_GNUC_NULL_TERMINATED;
void yos_node_produces(const char *producer, const char *interface);
void yos_node_consumes(const char *consumer, const char *interface, YOSGraphEdgeOptions *opts);
void yos_add_test(const char *name, const char *interface, YOSTestFunc test_func,
                  YOSGraphTestOptions *opts);

YOSGraphNode *yos_graph_get_node(const char *name);
bool yos_graph_has_node(const char *name);
int yos_graph_get_node_type(const char *name);
bool yos_graph_get_node_availability(const char *name);
YOSGraphEdge *yos_graph_get_edge(const char *source, const char *dest);
bool yos_graph_has_edge(const char *source, const char *dest);
int yos_graph_edge_get_type(YOSGraphEdge *edge);
const char *yos_graph_edge_get_dest(YOSGraphEdge *edge);
void *yos_graph_edge_get_arg(YOSGraphEdge *edge);
const char *yos_graph_edge_get_after_cmd_line(YOSGraphEdge *edge);
const char *yos_graph_edge_get_before_cmd_line(YOSGraphEdge *edge);
const char *yos_graph_edge_get_extra_device_opts(YOSGraphEdge *edge);
const char *yos_graph_edge_get_name(YOSGraphEdge *edge);
YOSGraphNode *yos_graph_get_machine(const char *name);
bool yos_graph_has_machine(const char *name);
/* The machine part of "<arch>/<machine>"; points into name. */
const char *yos_get_machine_type(const char *name);

void yos_graph_node_set_availability(const char *node, bool av);
void yos_delete_cmd_line(const char *name);

void yos_graph_foreach_test_path(YOSTestCallback fn);
void yos_print_graph(void);
void yos_dump_graph(void);

YOSGraphObject *yos_machine_new(YOSGraphNode *node, YTestState *yts);
YOSGraphObject *yos_driver_new(YOSGraphNode *node, void *parent, YGuestAllocator *alloc,
                               void *arg);
void yos_object_destroy(YOSGraphObject *obj);
/* Destroys the object when the running test case of GLib's framework ends. */
void yos_object_queue_destroy(YOSGraphObject *obj);
void yos_object_start_hw(YOSGraphObject *obj);

#endif
