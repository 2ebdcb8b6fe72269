/*
 * The operations record at the start of every guest driver object: how a
 * machine or driver object answers for the interfaces it produces and the
 * devices it contains, prepares its hardware and is released. An empty
 * slot means the object has nothing to do there.
 */
#ifndef PROBES_LIBYOS_YOS_GRAPH_H
#define PROBES_LIBYOS_YOS_GRAPH_H

typedef struct YOSGraphObject YOSGraphObject;

struct YOSGraphObject {
    /* The interface record this object provides under that name. */
    void *(*get_driver)(void *object, const char *interface);
    /* The object contained under that name. */
    YOSGraphObject *(*get_device)(void *object, const char *name);
    void (*start_hw)(YOSGraphObject *object);
    void (*destructor)(YOSGraphObject *object);
    void (*free)(YOSGraphObject *object);
};

#endif
