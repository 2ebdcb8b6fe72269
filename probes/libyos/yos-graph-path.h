/*
 * The driver graph tied to one emulator and one test run: the answers of
 * the emulator's machine and type queries mark nodes available, and the
 * objects along one reported path are built from the machine outwards.
 *
 * A path is the array of node names from the machine to the test node (the
 * root "" is not part of it). Every object built is queued for destruction
 * when the running test case of GLib's framework ends, so the objects of a
 * path live exactly as long as the case that uses them.
 */
#ifndef PROBES_LIBYOS_YOS_GRAPH_PATH_H
#define PROBES_LIBYOS_YOS_GRAPH_PATH_H

#include "yapi/yapi-types-yom.h"

typedef struct YTestState YTestState;
typedef struct YGuestAllocator YGuestAllocator;

/* One machine type of the emulator, in the shape of a generated list. */
typedef struct YOSMachineInfo {
    char *name;
    char *alias; /* or none */
} YOSMachineInfo;

typedef struct YOSMachineInfoList YOSMachineInfoList;
struct YOSMachineInfoList {
    YOSMachineInfoList *next;
    YOSMachineInfo *value;
};

void yos_free_machine_info_list(YOSMachineInfoList *list);

/* Marks "<arch>/<name>", and "<arch>/<alias>" for an alias, available. */
void machines_apply_to_node(YOSMachineInfoList *mach_info);
/* Marks each type available; an abstract one also loses its fragment. */
void types_apply_to_node(ObjectTypeInfoList *type_info);

/*
 * Builds and starts the objects of path on the instance; returns the object
 * the test works on and, when asked, the machine's allocator.
 */
void *allocate_objects(YTestState *yts, const char **path, YGuestAllocator **p_alloc);

#endif
