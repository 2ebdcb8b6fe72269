/*
 * Grace periods, the callback queue and the "call_rcu" thread.
 *
 * Locks: rcu_gp_lock serialises grace periods; rcu_readers_lock guards the
 * reader list, every record's link and its force notifiers. rcu_gp_lock is
 * always taken first; both are held across fork. A writer drops
 * rcu_readers_lock while it sleeps on rcu_gp_event, so threads may register
 * and unregister during a grace period.
 *
 * The callback queue has many producers and one consumer, the "call_rcu"
 * thread. A permanent dummy record keeps it from ever becoming empty, so
 * producers never touch the head.
 */
#include "util/rcu.h"

#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>

#include <glib.h>

#include "util/emulator.h"

/* Batches of this many callbacks start at once; smaller ones wait for company. */
static constexpr int RCU_CALL_MIN_SIZE = 30;
static constexpr int RCU_SMALL_BATCH_TRIES = 5;
static constexpr gulong RCU_BATCH_WAIT_US = 10000;
static constexpr size_t RCU_TRIM_PAD = 4 * 1024 * 1024;
static constexpr uint64_t RCU_GP_CTR = 2;

uint64_t rcu_gp_ctr = 1;
YovaEvent rcu_gp_event;
YovaMutex rcu_gp_lock;

static YovaMutex rcu_readers_lock;
static YLIST_HEAD(, rcu_reader_data) rcu_readers = YLIST_HEAD_INITIALIZER(rcu_readers);

static thread_local struct rcu_reader_data rcu_reader;

static struct rcu_head rcu_queue_dummy;
static struct rcu_head *rcu_queue_head = &rcu_queue_dummy;
static struct rcu_head **rcu_queue_tail = &rcu_queue_dummy.next;
static int rcu_pending_count;
static YovaEvent rcu_pending_event;
static int rcu_drain_count;
static int rcu_atfork_depth = 1;

/* Out of line on purpose: see the header on coroutines moving threads. */
__attribute__((noinline)) struct rcu_reader_data *get_ptr_rcu_reader(void)
{
    return &rcu_reader;
}

struct rcu_reader_data get_rcu_reader(void)
{
    return rcu_reader;
}

void set_rcu_reader(struct rcu_reader_data data)
{
    rcu_reader = data;
}

/* ---- grace periods ---- */

typedef YLIST_HEAD(, rcu_reader_data) RCUReaderList;

/* True while the reader is inside a section that began before this grace period. */
static bool rcu_gp_ongoing(struct rcu_reader_data *reader)
{
    uint64_t ctr = std::atomic_ref<uint64_t>(reader->ctr).load(std::memory_order_acquire);

    return ctr != 0 && ctr != rcu_gp_ctr;
}

/* Called with both locks held; returns with both held. */
static void wait_for_readers(void)
{
    RCUReaderList quiescent = YLIST_HEAD_INITIALIZER(quiescent);
    struct rcu_reader_data *reader, *next;

    for (;;) {
        /*
         * Reset before raising the flags: a reader that sees its flag sets
         * the event afterwards, so its wake-up cannot be lost.
         */
        yova_event_reset(&rcu_gp_event);
        YLIST_FOREACH (reader, &rcu_readers, link) {
            std::atomic_ref<bool>(reader->waiting).store(true, std::memory_order_relaxed);
        }
        /* Orders the flags before the reads of the counters. */
        std::atomic_thread_fence(std::memory_order_seq_cst);

        YLIST_FOREACH_SAFE (reader, &rcu_readers, link, next) {
            if (!rcu_gp_ongoing(reader)) {
                YLIST_REMOVE(reader, link);
                YLIST_INSERT_HEAD(&quiescent, reader, link);
                std::atomic_ref<bool>(reader->waiting).store(false, std::memory_order_relaxed);
            } else if (std::atomic_ref<int>(rcu_drain_count).load()) {
                notifier_list_notify(&reader->force_notifiers, NULL);
            }
        }
        if (YLIST_EMPTY(&rcu_readers)) {
            break;
        }

        yova_mutex_unlock(&rcu_readers_lock);
        yova_event_wait(&rcu_gp_event);
        yova_mutex_lock(&rcu_readers_lock);
    }

    /* Every reader is quiescent: they make up the list again. */
    rcu_readers.lh_first = quiescent.lh_first;
    if (rcu_readers.lh_first) {
        rcu_readers.lh_first->link.le_prev = &rcu_readers.lh_first;
    }
}

void synchronize_rcu(void)
{
    YovaMutexGuard gp_guard(&rcu_gp_lock);

    /* Orders the writer's publication before the counter update and the reads below. */
    std::atomic_thread_fence(std::memory_order_seq_cst);
    YovaMutexGuard readers_guard(&rcu_readers_lock);
    if (!YLIST_EMPTY(&rcu_readers)) {
        /* Only written here, under rcu_gp_lock. */
        std::atomic_ref<uint64_t>(rcu_gp_ctr)
            .store(rcu_gp_ctr + RCU_GP_CTR, std::memory_order_relaxed);
        wait_for_readers();
    }
}

void rcu_register_thread(void)
{
    assert(get_ptr_rcu_reader()->ctr == 0);
    YovaMutexGuard guard(&rcu_readers_lock);
    YLIST_INSERT_HEAD(&rcu_readers, get_ptr_rcu_reader(), link);
}

void rcu_unregister_thread(void)
{
    YovaMutexGuard guard(&rcu_readers_lock);
    YLIST_REMOVE(get_ptr_rcu_reader(), link);
}

void rcu_add_force_rcu_notifier(Notifier *notifier)
{
    YovaMutexGuard guard(&rcu_readers_lock);
    notifier_list_add(&get_ptr_rcu_reader()->force_notifiers, notifier);
}

void rcu_remove_force_rcu_notifier(Notifier *notifier)
{
    YovaMutexGuard guard(&rcu_readers_lock);
    notifier_remove(notifier);
}

/* ---- the callback queue ---- */

static void rcu_enqueue(struct rcu_head *node)
{
    node->next = NULL;
    struct rcu_head **old_tail =
        std::atomic_ref<struct rcu_head **>(rcu_queue_tail).exchange(&node->next);
    /* Until this store the queue is unlinked here; the consumer sees a null next. */
    std::atomic_ref<struct rcu_head *>(*old_tail).store(node, std::memory_order_release);
}

/* Consumer side: only the "call_rcu" thread touches the head. */
static struct rcu_head *rcu_try_dequeue(void)
{
    for (;;) {
        struct rcu_head *node = rcu_queue_head;
        struct rcu_head *next =
            std::atomic_ref<struct rcu_head *>(node->next).load(std::memory_order_acquire);
        if (!next) {
            return NULL;
        }
        if (node == &rcu_queue_dummy &&
            std::atomic_ref<struct rcu_head **>(rcu_queue_tail).load() ==
                &rcu_queue_dummy.next) {
            abort();
        }
        rcu_queue_head = next;
        if (node != &rcu_queue_dummy) {
            return node;
        }
        /* Keep the placeholder in the queue and take the next record. */
        rcu_enqueue(node);
    }
}

void call_rcu1(struct rcu_head *head, RCUCBFunc *func)
{
    head->func = func;
    rcu_enqueue(head);
    std::atomic_ref<int>(rcu_pending_count).fetch_add(1);
    yova_event_set(&rcu_pending_event);
}

static int rcu_pending(void)
{
    return std::atomic_ref<int>(rcu_pending_count).load();
}

/* How many callbacks the next batch takes, once it is due. */
static int rcu_wait_for_batch(void)
{
    int tries = 0;
    int n = rcu_pending();

    while (n == 0 || (n < RCU_CALL_MIN_SIZE && ++tries <= RCU_SMALL_BATCH_TRIES)) {
        g_usleep(RCU_BATCH_WAIT_US);
        if (n == 0) {
            yova_event_reset(&rcu_pending_event);
            n = rcu_pending();
            if (n == 0) {
                /* Idle: give memory back once, then sleep without polling. */
                malloc_trim(RCU_TRIM_PAD);
                yova_event_wait(&rcu_pending_event);
            }
        }
        n = rcu_pending();
    }
    return n;
}

static void *call_rcu_thread(void *)
{
    rcu_register_thread();

    for (;;) {
        int n = rcu_wait_for_batch();

        /* Only the callbacks counted now belong to this batch. */
        std::atomic_ref<int>(rcu_pending_count).fetch_sub(n);
        synchronize_rcu();

        byl_lock_impl(__FILE__, __LINE__);
        while (n-- > 0) {
            struct rcu_head *node = rcu_try_dequeue();
            while (!node) {
                /* Its producer has counted it but not linked it yet. */
                byl_unlock();
                yova_event_reset(&rcu_pending_event);
                node = rcu_try_dequeue();
                if (!node) {
                    yova_event_wait(&rcu_pending_event);
                    node = rcu_try_dequeue();
                }
                byl_lock_impl(__FILE__, __LINE__);
            }
            node->func(node);
        }
        byl_unlock();
    }
    return NULL;
}

/* ---- draining ---- */

struct RCUDrain {
    struct rcu_head rcu;
    YovaEvent drain_complete_event;
};

static void drain_rcu_callback(struct rcu_head *node)
{
    struct RCUDrain *event = container_of(node, struct RCUDrain, rcu);

    yova_event_set(&event->drain_complete_event);
}

void drain_call_rcu(void)
{
    struct RCUDrain rcu_drain = {};
    bool locked = byl_locked();

    yova_event_init(&rcu_drain.drain_complete_event, false);
    /* The callbacks may need the big lock. */
    if (locked) {
        byl_unlock();
    }

    /* Callbacks run in queue order: ours runs after every earlier one. */
    std::atomic_ref<int>(rcu_drain_count).fetch_add(1);
    call_rcu1(&rcu_drain.rcu, drain_rcu_callback);
    yova_event_wait(&rcu_drain.drain_complete_event);
    std::atomic_ref<int>(rcu_drain_count).fetch_sub(1);

    if (locked) {
        byl_lock_impl(__FILE__, __LINE__);
    }
    yova_event_destroy(&rcu_drain.drain_complete_event);
}

/* ---- start-up and fork ---- */

void rcu_enable_atfork(void)
{
    rcu_atfork_depth++;
}

void rcu_disable_atfork(void)
{
    rcu_atfork_depth--;
}

static void rcu_init_complete(void)
{
    YovaThread thread;

    yova_mutex_init(&rcu_readers_lock);
    yova_mutex_init(&rcu_gp_lock);
    yova_event_init(&rcu_gp_event, true);
    yova_event_init(&rcu_pending_event, false);

    yova_thread_create(&thread, "call_rcu", call_rcu_thread, NULL, YOVA_THREAD_DETACHED);
    rcu_register_thread();
}

static void rcu_init_lock(void)
{
    if (rcu_atfork_depth < 1) {
        return;
    }
    yova_mutex_lock(&rcu_gp_lock);
    yova_mutex_lock(&rcu_readers_lock);
}

static void rcu_init_unlock(void)
{
    if (rcu_atfork_depth < 1) {
        return;
    }
    yova_mutex_unlock(&rcu_readers_lock);
    yova_mutex_unlock(&rcu_gp_lock);
}

static void rcu_init_child(void)
{
    if (rcu_atfork_depth < 1) {
        return;
    }
    /* The parent's other threads do not exist here. */
    YLIST_INIT(&rcu_readers);
    rcu_init_complete();
}

__attribute__((constructor)) static void rcu_init(void)
{
    pthread_atfork(rcu_init_lock, rcu_init_unlock, rcu_init_child);
    rcu_init_complete();
}
