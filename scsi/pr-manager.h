/*
 * Persistent-reservation managers: objects that carry out PERSISTENT
 * RESERVE IN and OUT commands for a host device node instead of the kernel.
 * "pr-manager" is the abstract type; "pr-manager-helper" forwards each
 * command to a privileged helper process.
 *
 * pr_manager_execute runs in a coroutine and hands the command to a worker
 * thread; lookups and the query run on the thread that owns the object
 * tree.
 */
#ifndef SCSI_PR_MANAGER_H
#define SCSI_PR_MANAGER_H

#include <scsi/sg.h>

#include "util/error.h"
#include "yapi/yapi-types-block.h"
#include "yom/object.h"

#define TYPE_PR_MANAGER "pr-manager"

typedef struct AioContext AioContext;

typedef struct PRManager {
    Object parent_obj;
} PRManager;

typedef struct PRManagerClass {
    ObjectClass parent_class;
    /* 0 or a negative errno; the SCSI outcome is written into hdr. Runs on a worker thread. */
    int (*run)(PRManager *pr_mgr, int fd, struct sg_io_hdr *hdr);
    /* Optional: without it a manager counts as connected. */
    bool (*is_connected)(PRManager *pr_mgr);
} PRManagerClass;

#define PR_MANAGER(obj) OBJECT_CHECK(PRManager, obj, TYPE_PR_MANAGER)
#define PR_MANAGER_CLASS(klass) OBJECT_CLASS_CHECK(PRManagerClass, klass, TYPE_PR_MANAGER)
#define PR_MANAGER_GET_CLASS(obj) OBJECT_GET_CLASS(PRManagerClass, obj, TYPE_PR_MANAGER)

/* Runs the command of hdr on fd through the manager, in a coroutine; the manager's result. */
int pr_manager_execute(PRManager *pr_mgr, AioContext *ctx, int fd, struct sg_io_hdr *hdr);
bool pr_manager_is_connected(PRManager *pr_mgr);
/* The manager with this id in the "objects" container, or null with errp set. */
PRManager *pr_manager_lookup(const char *id, Error **errp);
/* Every manager in container order with its state. */
PRManagerInfoList *ymp_query_pr_managers(Error **errp);

#endif
