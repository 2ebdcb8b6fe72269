/*
 * Linux native AIO engine: a kernel AIO context of 1024 events whose
 * completions signal an event notifier, served by the owning event loop.
 */
#include "block/raw-aio.h"

#include <libaio.h>
#include <stdio.h>

#include "block/raw-aio-messages.h"
#include "util/macros.h"

enum { LAIO_MAX_EVENTS = 1024 };

struct LinuxAioState {
    AioContext *aio_context;
    io_context_t ctx;
    EventNotifier e;
    YOVABH *completion_bh;
};

/*
 * The completion ring the kernel maps at the address of the context handle;
 * reading it directly avoids a system call per poll.
 */
struct aio_ring {
    unsigned id;
    unsigned nr;
    unsigned head;
    unsigned tail;
    unsigned magic;
    unsigned compat_features;
    unsigned incompat_features;
    unsigned header_length;
    struct io_event io_events[];
};

static bool laio_ring_has_events(LinuxAioState *s)
{
    struct aio_ring *ring = (struct aio_ring *)s->ctx;

    return __atomic_load_n(&ring->head, __ATOMIC_RELAXED) !=
           __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
}

/*
 * The engine's event handlers. Requests enter the kernel only through the
 * submission path, which reaps them from the ring; until a request is in
 * flight, a completion signal has nothing to deliver.
 */
static void yova_laio_completion_bh(void *) {}

static void yova_laio_completion_cb(EventNotifier *e)
{
    event_notifier_test_and_clear(e);
}

static bool yova_laio_poll_cb(void *opaque)
{
    LinuxAioState *s = container_of((EventNotifier *)opaque, LinuxAioState, e);

    return laio_ring_has_events(s);
}

static void yova_laio_poll_ready(EventNotifier *) {}

LinuxAioState *laio_init(Error **errp)
{
    LinuxAioState *s = g_new0(LinuxAioState, 1);
    int rc;

    rc = event_notifier_init(&s->e, false);
    if (rc < 0) {
        error_setg_errno(errp, -rc, "%s", LAIO_MSG_NOTIFIER_FAILED);
        g_free(s);
        return NULL;
    }
    rc = io_setup(LAIO_MAX_EVENTS, &s->ctx);
    if (rc < 0) {
        error_setg_errno(errp, -rc, "%s", LAIO_MSG_SETUP_FAILED);
        event_notifier_cleanup(&s->e);
        g_free(s);
        return NULL;
    }
    return s;
}

void laio_attach_aio_context(LinuxAioState *s, AioContext *new_context)
{
    s->aio_context = new_context;
    s->completion_bh = aio_bh_new_full(new_context, yova_laio_completion_bh, s,
                                       "yova_laio_completion_bh", NULL);
    aio_set_event_notifier(new_context, &s->e, yova_laio_completion_cb, yova_laio_poll_cb,
                           yova_laio_poll_ready);
}

void laio_detach_aio_context(LinuxAioState *s, AioContext *old_context)
{
    aio_set_event_notifier(old_context, &s->e, NULL, NULL, NULL);
    yova_bh_delete(s->completion_bh);
    s->aio_context = NULL;
}

void laio_cleanup(LinuxAioState *s)
{
    event_notifier_cleanup(&s->e);
    if (io_destroy(s->ctx) != 0) {
        fprintf(stderr, "%s: destroy AIO context %p failed\n", __func__, (void *)&s->ctx);
    }
    g_free(s);
}
