/*
 * io_uring engine: a ring of 128 entries whose descriptor the owning event
 * loop watches for completions.
 */
#include "block/raw-aio.h"

#include "block/raw-aio-messages.h"
#include "util/host-os.h"

enum { LURING_MAX_ENTRIES = 128 };

struct LuringState {
    AioContext *aio_context;
    struct io_uring ring;
    YOVABH *completion_bh;
};

/*
 * The engine's event handlers. Requests enter the ring only through the
 * submission path, which reaps their completions; until a request is in
 * flight there is nothing to deliver.
 */
static void yova_luring_completion_bh(void *) {}

static void yova_luring_completion_cb(void *) {}

static bool yova_luring_poll_cb(void *opaque)
{
    LuringState *s = (LuringState *)opaque;

    return io_uring_cq_ready(&s->ring) > 0;
}

static void yova_luring_poll_ready(void *) {}

LuringState *luring_init(Error **errp)
{
    LuringState *s = g_new0(LuringState, 1);
    int rc = yova_host_os.io_uring_queue_init(LURING_MAX_ENTRIES, &s->ring, 0);

    if (rc < 0) {
        error_setg_errno(errp, -rc, "%s", LURING_MSG_INIT_FAILED);
        g_free(s);
        return NULL;
    }
    return s;
}

void luring_attach_aio_context(LuringState *s, AioContext *new_context)
{
    s->aio_context = new_context;
    s->completion_bh = aio_bh_new_full(new_context, yova_luring_completion_bh, s,
                                       "yova_luring_completion_bh", NULL);
    aio_set_fd_handler(new_context, s->ring.ring_fd, yova_luring_completion_cb, NULL,
                       yova_luring_poll_cb, yova_luring_poll_ready, s);
}

void luring_detach_aio_context(LuringState *s, AioContext *old_context)
{
    aio_set_fd_handler(old_context, s->ring.ring_fd, NULL, NULL, NULL, NULL, s);
    yova_bh_delete(s->completion_bh);
    s->aio_context = NULL;
}

void luring_cleanup(LuringState *s)
{
    io_uring_queue_exit(&s->ring);
    g_free(s);
}
