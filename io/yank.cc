/*
 * The yank registry: a list of instance entries, each with its list of
 * function entries, both newest first. yank_lock guards both lists and
 * every entry in them; it is held for the whole of each operation,
 * including while yank functions run.
 *
 * An entry owns a deep copy of its instance, so callers may register a
 * value they then free, and look it up again with any equal value.
 */
#include "io/yank.h"

#include <assert.h>

#include "util/queue.h"
#include "util/thread.h"
#include "io/yank-messages.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yapi-visit-yank.h"

typedef struct YankFuncEntry {
    YankFn func;
    void *opaque;
    YLIST_ENTRY(YankFuncEntry) next;
} YankFuncEntry;

typedef struct YankInstanceEntry {
    YankInstance *instance;
    YLIST_HEAD(, YankFuncEntry) funcs;
    YLIST_ENTRY(YankInstanceEntry) next;
} YankInstanceEntry;

static YovaMutex yank_lock;
static YLIST_HEAD(, YankInstanceEntry) yank_instances = YLIST_HEAD_INITIALIZER(yank_instances);

__attribute__((constructor)) static void yank_init(void)
{
    yova_mutex_init(&yank_lock);
}

/* Block nodes are told apart by node name, devices by id; there is one migration. */
static bool yank_instance_equal(const YankInstance *a, const YankInstance *b)
{
    if (a->type != b->type) {
        return false;
    }
    switch (a->type) {
    case YANK_INSTANCE_TYPE_BLOCK_NODE:
        return g_str_equal(a->u.block_node.node_name, b->u.block_node.node_name);
    case YANK_INSTANCE_TYPE_CHARDEV:
        return g_str_equal(a->u.chardev.id, b->u.chardev.id);
    case YANK_INSTANCE_TYPE_MIGRATION:
        return true;
    default:
        g_assert_not_reached();
    }
}

/* Called with yank_lock held. */
static YankInstanceEntry *yank_find_entry(const YankInstance *instance)
{
    YankInstanceEntry *entry;

    YLIST_FOREACH (entry, &yank_instances, next) {
        if (yank_instance_equal(entry->instance, instance)) {
            return entry;
        }
    }
    return NULL;
}

bool yank_register_instance(const YankInstance *instance, Error **errp)
{
    YovaMutexGuard guard(&yank_lock);

    if (yank_find_entry(instance)) {
        error_setg(errp, YANK_MSG_DUPLICATE);
        return false;
    }
    YankInstanceEntry *entry = g_new0(YankInstanceEntry, 1);
    entry->instance = yapi_clone_value(instance, visit_type_YankInstance);
    YLIST_INIT(&entry->funcs);
    YLIST_INSERT_HEAD(&yank_instances, entry, next);
    return true;
}

void yank_unregister_instance(const YankInstance *instance)
{
    YovaMutexGuard guard(&yank_lock);
    YankInstanceEntry *entry = yank_find_entry(instance);

    assert(entry);
    assert(YLIST_EMPTY(&entry->funcs));
    YLIST_REMOVE(entry, next);
    yapi_free_YankInstance(entry->instance);
    g_free(entry);
}

void yank_register_function(const YankInstance *instance, YankFn func, void *opaque)
{
    YovaMutexGuard guard(&yank_lock);
    YankInstanceEntry *entry = yank_find_entry(instance);

    assert(entry);
    YankFuncEntry *func_entry = g_new0(YankFuncEntry, 1);
    func_entry->func = func;
    func_entry->opaque = opaque;
    YLIST_INSERT_HEAD(&entry->funcs, func_entry, next);
}

void yank_unregister_function(const YankInstance *instance, YankFn func, void *opaque)
{
    YovaMutexGuard guard(&yank_lock);
    YankInstanceEntry *entry = yank_find_entry(instance);
    YankFuncEntry *func_entry;

    assert(entry);
    YLIST_FOREACH (func_entry, &entry->funcs, next) {
        if (func_entry->func == func && func_entry->opaque == opaque) {
            YLIST_REMOVE(func_entry, next);
            g_free(func_entry);
            return;
        }
    }
    /* Whoever holds the pair believes it registered: its bookkeeping is broken. */
    g_assert_not_reached();
}

void ymp_yank(YankInstanceList *instances, Error **errp)
{
    YovaMutexGuard guard(&yank_lock);

    for (YankInstanceList *tail = instances; tail; tail = tail->next) {
        if (!yank_find_entry(tail->value)) {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, YANK_MSG_NOT_FOUND);
            return;
        }
    }
    for (YankInstanceList *tail = instances; tail; tail = tail->next) {
        YankInstanceEntry *entry = yank_find_entry(tail->value);
        YankFuncEntry *func_entry;

        YLIST_FOREACH (func_entry, &entry->funcs, next) {
            func_entry->func(func_entry->opaque);
        }
    }
}

YankInstanceList *ymp_query_yank(Error **)
{
    YovaMutexGuard guard(&yank_lock);
    YankInstanceList *result = NULL;
    YankInstanceEntry *entry;

    /* Newest first, each prepended: the result lists them oldest first. */
    YLIST_FOREACH (entry, &yank_instances, next) {
        YankInstanceList *node = g_new0(YankInstanceList, 1);
        node->value = yapi_clone_value(entry->instance, visit_type_YankInstance);
        node->next = result;
        result = node;
    }
    return result;
}
