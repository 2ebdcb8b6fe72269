/*
 * The abstract persistent-reservation manager: executing a command on a
 * worker thread, and finding managers among the user-created objects.
 *
 * A command holds a reference on its manager until the worker is done, so
 * deleting the object while a command runs only finalizes it afterwards.
 */
#include "scsi/pr-manager.h"

#include "scsi/pr-manager-messages.h"
#include "scsi/trace.h"
#include "util/async/coroutine.h"
#include "util/async/thread-pool.h"
#include "util/module.h"
#include "yom/user-creatable.h"

// Carries a reservation command from a coroutine to a worker thread and reports on the managers.
// pr_manager_execute puts manager, header and descriptor into this struct on its own stack, and
// pr_manager_worker unpacks it and calls the concrete type's run; the coroutine waits for that
// result, so the struct outlives its use. The lookup and the query both read the user-created
// objects' container and filter it by type.
typedef struct PRManagerData {
    PRManager *pr_mgr;
    struct sg_io_hdr *hdr;
    int fd;
} PRManagerData;

static int pr_manager_worker(void *opaque)
{
    PRManagerData *data = static_cast<PRManagerData *>(opaque);
    PRManagerClass *pr_mgr_class = PR_MANAGER_GET_CLASS(data->pr_mgr);
    const uint8_t *cdb = data->hdr->cmdp;

    // The low five bits of CDB byte 1 are the service action: 0x41 is traced as 1.
    trace_pr_manager_run(data->fd, cdb[0], cdb[1] & 0x1f);
    int ret = pr_mgr_class->run(data->pr_mgr, data->fd, data->hdr);
    // Dropped after run has returned, because this may be the last reference and would then
    // finalize the manager.
    object_unref(OBJECT(data->pr_mgr));
    return ret;
}

int pr_manager_execute(PRManager *pr_mgr, AioContext *, int fd, struct sg_io_hdr *hdr)
{
    const uint8_t *cdb = hdr->cmdp;
    PRManagerData data = {
        .pr_mgr = pr_mgr,
        .hdr = hdr,
        .fd = fd,
    };

    assert(yova_in_coroutine());
    trace_pr_manager_execute(fd, cdb[0], cdb[1] & 0x1f);
    // Taken before the submit: the worker drops this reference and may finish at any moment once
    // queued.
    object_ref(OBJECT(pr_mgr));
    return thread_pool_submit_co(pr_manager_worker, &data);
}

bool pr_manager_is_connected(PRManager *pr_mgr)
{
    PRManagerClass *pr_mgr_class = PR_MANAGER_GET_CLASS(pr_mgr);

    return !pr_mgr_class->is_connected || pr_mgr_class->is_connected(pr_mgr);
}

PRManager *pr_manager_lookup(const char *id, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_objects_root(), id);
    if (!obj) {
        error_setg(errp, PR_MSG_NO_MANAGER, id);
        return NULL;
    }
    // The container also holds objects of other types, so the type is checked before the cast.
    if (!object_dynamic_cast(obj, TYPE_PR_MANAGER)) {
        error_setg(errp, PR_MSG_NOT_A_MANAGER, id);
        return NULL;
    }
    return PR_MANAGER(obj);
}

static int ymp_query_pr_manager_one(Object *obj, void *opaque)
{
    // The address of the query's tail pointer, so moving it here makes the next callback append
    // after this element and keeps container order.
    PRManagerInfoList ***tail = static_cast<PRManagerInfoList ***>(opaque);

    if (!object_dynamic_cast(obj, TYPE_PR_MANAGER)) {
        // 0 lets the walk go on to the next child.
        return 0;
    }
    PRManagerInfo *info = g_new0(PRManagerInfo, 1);
    info->id = g_strdup(object_get_canonical_path_component(obj));
    info->connected = pr_manager_is_connected(PR_MANAGER(obj));
    PRManagerInfoList *elem = g_new0(PRManagerInfoList, 1);
    elem->value = info;
    **tail = elem;
    *tail = &elem->next;
    return 0;
}

PRManagerInfoList *ymp_query_pr_managers(Error **)
{
    // Stays null when the container holds no manager, which is the empty list.
    PRManagerInfoList *head = NULL;
    PRManagerInfoList **tail = &head;

    object_child_foreach(object_get_objects_root(), ymp_query_pr_manager_one, &tail);
    return head;
}

static const InterfaceInfo pr_manager_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

static const TypeInfo pr_manager_info = {
    .name = TYPE_PR_MANAGER,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(PRManager),
    .abstract = true,
    .class_size = sizeof(PRManagerClass),
    .interfaces = pr_manager_interfaces,
};

static void pr_manager_register_types(void)
{
    type_register_static(&pr_manager_info);
}

module_init(pr_manager_register_types, MODULE_INIT_OBJECT_TYPE)
