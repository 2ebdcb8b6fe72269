/*
 * The "thread-context" object. Its thread loops on command_sem and serves
 * one command at a time: create a thread (the new thread inherits the
 * context thread's CPU affinity) or stop. The requester and the context
 * thread hand command, command_data and tid over through the two
 * semaphores, whose mutexes order those plain fields; request_lock keeps
 * requesters from overlapping.
 */
#include "yom/thread-context.h"

#include <assert.h>
#include <numa.h>
#include <string.h>

#include "util/bitmap.h"
#include "util/module.h"
#include "util/oslib-posix.h"
#include "yom/thread-context-messages.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-builtin.h"
#include "yapi/yapi-visit-builtin.h"
#include "yom/user-creatable.h"

// Runs a helper thread that creates other threads on request, so that they start with its CPU
// affinity. The property setters turn a CPU or node list into one bitmap, which is kept until
// completion or applied to the live thread; completion starts the thread, waits for its tid and
// applies the kept bitmap. From then on tid tells the other functions that the thread runs:
// creation requests require it, reading the affinity is refused without it, and finalization uses
// it to decide whether to stop and join. A request fills in its data before posting command_sem,
// then waits on progress_sem until command is back to none.
enum {
    THREAD_CONTEXT_CMD_NONE = 0,
    THREAD_CONTEXT_CMD_STOP = 1,
    THREAD_CONTEXT_CMD_NEW_THREAD = 2,
};

/* A creation request, on the requester's stack while it waits. */
typedef struct ThreadContextCmdNew {
    YovaThread *thread;
    const char *name;
    void *(*start_routine)(void *);
    void *arg;
    int mode;
} ThreadContextCmdNew;

static void *thread_context_run(void *opaque)
{
    ThreadContext *tc = static_cast<ThreadContext *>(opaque);

    // tid is stored before the post because thread_context_complete waits for it to leave -1 and
    // then uses the thread at once.
    tc->tid = yova_get_thread_id();
    yova_sem_post(&tc->progress_sem);

    /*
     * command is read only after command_sem was taken: a requester may
     * write it as soon as tid is published, and only the semaphore orders
     * that write before this read.
     */
    for (;;) {
        yova_sem_wait(&tc->command_sem);
        switch (tc->command) {
        case THREAD_CONTEXT_CMD_NONE:
            break;
        case THREAD_CONTEXT_CMD_STOP:
            tc->command = THREAD_CONTEXT_CMD_NONE;
            yova_sem_post(&tc->progress_sem);
            return NULL;
        case THREAD_CONTEXT_CMD_NEW_THREAD: {
            // The request lies on the requester's stack; it stays valid here because the requester
            // does not return while command is still set.
            ThreadContextCmdNew *cmd = static_cast<ThreadContextCmdNew *>(tc->command_data);
            yova_thread_create(cmd->thread, cmd->name, cmd->start_routine, cmd->arg, cmd->mode);
            // Both fields are reset before the post. Once progress_sem is posted the requester may
            // leave and the next one may fill them in, so a later write here could wipe out a new
            // request.
            tc->command = THREAD_CONTEXT_CMD_NONE;
            tc->command_data = NULL;
            yova_sem_post(&tc->progress_sem);
            break;
        }
        default:
            assert(!"thread_context_run: unknown command");
        }
    }
}

void thread_context_create_thread(ThreadContext *tc, YovaThread *thread, const char *name,
                                  void *(*start_routine)(void *), void *arg, int mode)
{
    ThreadContextCmdNew data = {
        .thread = thread,
        .name = name,
        .start_routine = start_routine,
        .arg = arg,
        .mode = mode,
    };

    /* Without its thread nobody would ever answer the request. */
    assert(tc->tid != -1);

    // The guard is held until the function returns, so the wait below is covered too and no second
    // requester can replace command_data or take this request's progress post.
    YovaMutexGuard guard(&tc->request_lock);
    // Both fields are written before the post, since the context thread reads them as soon as it
    // gets command_sem.
    tc->command_data = &data;
    tc->command = THREAD_CONTEXT_CMD_NEW_THREAD;
    yova_sem_post(&tc->command_sem);
    // A wake-up alone does not count as the answer; only command being back to none shows that the
    // thread was created and that data is no longer read.
    do {
        yova_sem_wait(&tc->progress_sem);
    } while (tc->command != THREAD_CONTEXT_CMD_NONE);
}

/* ---- Affinity ---- */

/*
 * Applies the CPU bitmap to the running context thread, or keeps it for
 * completion; takes ownership of cpus either way.
 */
static void thread_context_apply_or_keep(ThreadContext *tc, uint64_t *cpus, uint64_t nbits,
                                         Error **errp)
{
    // Before completion there is no thread to pin, so the bitmap is stored and
    // thread_context_complete or the finalizer frees it.
    if (tc->tid == -1) {
        tc->pending_cpus = cpus;
        tc->pending_ncpus = nbits;
        return;
    }
    int ret = yova_thread_set_affinity(&tc->context_thread, cpus, nbits);
    if (ret) {
        error_setg(errp, THREAD_CONTEXT_MSG_SET_FAILED, g_strerror(ret));
    }
    g_free(cpus);
}

static void thread_context_set_cpu_affinity(Object *obj, Visitor *v, const char *name, void *,
                                            Error **errp)
{
    ThreadContext *tc = THREAD_CONTEXT(obj);

    // Only a bitmap still waiting for completion blocks a new one, whichever of the two properties
    // stored it. Completion clears pending_cpus, so later settings of either kind pass and replace
    // the thread's affinity.
    if (tc->pending_cpus) {
        error_setg(errp, THREAD_CONTEXT_MSG_MIXING);
        return;
    }

    uint16List *host_cpus = NULL;
    if (!visit_type_uint16List(v, name, &host_cpus, errp)) {
        return;
    }
    if (!host_cpus) {
        error_setg(errp, THREAD_CONTEXT_MSG_NO_CPUS);
        return;
    }

    // The bitmap must reach the highest CPU listed, hence the plus one: the list 1, 5 gives nbits
    // 6 and one 64-bit word, while a list containing 64 gives nbits 65 and two words.
    uint64_t nbits = 0;
    for (uint16List *l = host_cpus; l; l = l->next) {
        nbits = MAX(nbits, (uint64_t)l->value + 1);
    }
    uint64_t *cpus = g_new0(uint64_t, BITS_TO_LONGS(nbits));
    for (uint16List *l = host_cpus; l; l = l->next) {
        // A CPU listed twice just sets the same bit again.
        bitmap_set(cpus, l->value, 1);
    }
    yapi_free_uint16List(host_cpus);
    thread_context_apply_or_keep(tc, cpus, nbits, errp);
}

static void thread_context_set_node_affinity(Object *obj, Visitor *v, const char *name, void *,
                                             Error **errp)
{
    ThreadContext *tc = THREAD_CONTEXT(obj);
    // The bitmap spans all possible CPUs rather than the highest one found, because which CPUs the
    // nodes hold is known only after each has been looked up.
    const int nbits = numa_num_possible_cpus();

    if (tc->pending_cpus) {
        error_setg(errp, THREAD_CONTEXT_MSG_MIXING);
        return;
    }

    uint16List *host_nodes = NULL;
    if (!visit_type_uint16List(v, name, &host_nodes, errp)) {
        return;
    }
    if (!host_nodes) {
        error_setg(errp, THREAD_CONTEXT_MSG_NO_NODES);
        return;
    }

    uint64_t *cpus = g_new0(uint64_t, BITS_TO_LONGS(nbits));
    struct bitmask *mask = numa_allocate_cpumask();
    for (uint16List *l = host_nodes; l; l = l->next) {
        // The one mask is reused for each node, so it is emptied first; the bits are gathered in
        // cpus, which ends up as the union over the listed nodes.
        numa_bitmask_clearall(mask);
        /* A node that does not exist selects nothing. */
        if (numa_node_to_cpus(l->value, mask)) {
            continue;
        }
        for (int cpu = 0; cpu < nbits; cpu++) {
            if (numa_bitmask_isbitset(mask, cpu)) {
                bitmap_set(cpus, cpu, 1);
            }
        }
    }
    numa_bitmask_free(mask);
    yapi_free_uint16List(host_nodes);

    // find_next_bit returns at least nbits when no bit is set. This catches lists made only of
    // nodes without CPUs or of nodes that do not exist, before an empty set could be kept or
    // applied.
    if (find_next_bit(cpus, nbits, 0) >= (uint64_t)nbits) {
        g_free(cpus);
        error_setg(errp, THREAD_CONTEXT_MSG_NODES_NO_CPUS);
        return;
    }
    thread_context_apply_or_keep(tc, cpus, nbits, errp);
}

static void thread_context_get_cpu_affinity(Object *obj, Visitor *v, const char *name, void *,
                                            Error **errp)
{
    ThreadContext *tc = THREAD_CONTEXT(obj);

    if (tc->tid == -1) {
        error_setg(errp, THREAD_CONTEXT_MSG_NOT_STARTED);
        return;
    }

    // The call allocates the bitmap and reports its size; the bitmap is released once the list has
    // been built.
    uint64_t *cpus;
    uint64_t nbits;
    int ret = yova_thread_get_affinity(&tc->context_thread, &cpus, &nbits);
    if (ret) {
        error_setg(errp, THREAD_CONTEXT_MSG_GET_FAILED, g_strerror(ret));
        return;
    }

    uint16List *host_cpus = NULL;
    // tail points at the link to fill next, first the list head and then the last entry's next
    // field, so the CPUs stay in ascending order without walking the list again.
    uint16List **tail = &host_cpus;
    for (uint64_t cpu = find_next_bit(cpus, nbits, 0); cpu < nbits;
         cpu = find_next_bit(cpus, nbits, cpu + 1)) {
        uint16List *entry = g_new0(uint16List, 1);
        entry->value = (uint16_t)cpu;
        *tail = entry;
        tail = &entry->next;
    }
    g_free(cpus);
    visit_type_uint16List(v, name, &host_cpus, errp);
    yapi_free_uint16List(host_cpus);
}

static void thread_context_get_thread_id(Object *obj, Visitor *v, const char *name, void *,
                                         Error **errp)
{
    ThreadContext *tc = THREAD_CONTEXT(obj);
    // Going through uint32_t prevents sign extension: before completion the -1 reads as
    // 4294967295, not as a 64-bit value with all bits set.
    uint64_t value = (uint32_t)tc->tid;

    visit_type_uint64(v, name, &value, errp);
}

/* ---- Object life ---- */

static void thread_context_complete(UserCreatable *uc, Error **errp)
{
    ThreadContext *tc = THREAD_CONTEXT(uc);
    // The component is the name under the parent, so an object filed as tc0 gets a thread named
    // "TC tc0". user_creatable_add_type files the object before completing it, which is why the
    // name is already there; an object without one gets "TC " alone.
    const char *component = object_get_canonical_path_component(OBJECT(uc));
    g_autofree char *thread_name = g_strdup_printf("TC %s", component ? component : "");

    yova_thread_create(&tc->context_thread, thread_name, thread_context_run, tc,
                       YOVA_THREAD_JOINABLE);
    do {
        yova_sem_wait(&tc->progress_sem);
    } while (tc->tid == -1);

    // Applied before completion returns, so that no thread is requested from a completed context
    // that still lacks its affinity. On failure the thread keeps running and is stopped by the
    // finalizer when the object is released.
    if (tc->pending_cpus) {
        int ret =
            yova_thread_set_affinity(&tc->context_thread, tc->pending_cpus, tc->pending_ncpus);
        if (ret) {
            error_setg(errp, THREAD_CONTEXT_MSG_SET_FAILED, g_strerror(ret));
        }
        g_free(tc->pending_cpus);
        // Cleared so that the finalizer does not free the bitmap again and later affinity settings
        // are not refused as mixing.
        tc->pending_cpus = NULL;
    }
}

static void thread_context_instance_init(Object *obj)
{
    ThreadContext *tc = THREAD_CONTEXT(obj);

    // -1 marks the thread as not started. Both semaphores begin at 0, so each wait blocks until
    // the other side has posted.
    tc->tid = -1;
    yova_sem_init(&tc->progress_sem, 0);
    yova_sem_init(&tc->command_sem, 0);
    yova_mutex_init(&tc->request_lock);
}

static void thread_context_instance_finalize(Object *obj)
{
    ThreadContext *tc = THREAD_CONTEXT(obj);

    // With tid still -1 no thread exists and there is nothing to join. The stop command is written
    // without request_lock, so no creation request may be under way when the last reference is
    // dropped.
    if (tc->tid != -1) {
        tc->command = THREAD_CONTEXT_CMD_STOP;
        yova_sem_post(&tc->command_sem);
        yova_thread_join(&tc->context_thread);
    }
    /* An affinity set on an object that was never completed. */
    g_free(tc->pending_cpus);
    // The context thread posts progress_sem once more on its way out, so the semaphores may be
    // destroyed only after the join.
    yova_sem_destroy(&tc->progress_sem);
    yova_sem_destroy(&tc->command_sem);
    yova_mutex_destroy(&tc->request_lock);
}

static void thread_context_class_init(ObjectClass *oc, void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);

    ucc->complete = thread_context_complete;
    // Without a setter thread-id is read-only, and type_print_class_properties leaves it out of
    // the help.
    object_class_property_add(oc, "thread-id", "int", thread_context_get_thread_id, NULL, NULL,
                              NULL);
    // The type text is only a label here: help shows cpu-affinity=<int>, while the accessors read
    // and write a list of CPU numbers.
    object_class_property_add(oc, "cpu-affinity", "int", thread_context_get_cpu_affinity,
                              thread_context_set_cpu_affinity, NULL, NULL);
    // Write-only: the nodes are turned into CPUs at once and not stored, so the result is read
    // back through cpu-affinity.
    object_class_property_add(oc, "node-affinity", "int", NULL,
                              thread_context_set_node_affinity, NULL, NULL);
}

// This entry is what lets user_creatable_add_type accept the type; without it the class check
// there would refuse it.
static const InterfaceInfo thread_context_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {},
};

static const TypeInfo thread_context_info = {
    .name = TYPE_THREAD_CONTEXT,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ThreadContext),
    .instance_init = thread_context_instance_init,
    .instance_finalize = thread_context_instance_finalize,
    .class_init = thread_context_class_init,
    .interfaces = thread_context_interfaces,
};

static void thread_context_register_types(void)
{
    type_register_static(&thread_context_info);
}

module_init(thread_context_register_types, MODULE_INIT_OBJECT_TYPE)

    /* Preallocation, below the object layer, creates its workers through this. */
    __attribute__((constructor)) static void thread_context_register_creator(void)
{
    // As a constructor this normally runs before main, so the creator is registered before
    // ordinary program code asks for workers.
    yova_set_thread_context_creator(thread_context_create_thread);
}
