/*
 * Migration sockets of the stand-in; see migration-channel.h. Everything
 * runs on the main loop's thread: the handlers below are called from the
 * process's poll loop, between the commands of its protocol clients.
 *
 * Pages are taken from RAM when they go into the output buffer, and their
 * dirty mark is dropped then: a write after that point marks the page again
 * and the switch-over sends it once more.
 */
#include "standin/migration-channel.h"

#include <string.h>

#include "io/channel-socket.h"
#include "standin/migration-messages.h"
#include "standin/migration.h"
#include "standin/runstate.h"
#include "util/async/main-loop.h"
#include "util/async/timer.h"
#include "util/error-report.h"
#include "io/yova-sockets.h"

/* Pages per step when nothing paces the stream: the loop serves others between steps. */
#define STANDIN_MIG_BATCH 64
#define STANDIN_MIG_READ_CHUNK 65536
// The one byte the destination writes back after a complete load. The source takes any other byte,
// an end of stream or a read error as a failed migration.
#define STANDIN_MIG_ACK_OK 1

// The outgoing side moves from SETUP through ACTIVE and DEVICE to COMPLETED, and can drop to
// FAILED from any of these three. A new migration may start from NONE, COMPLETED or FAILED.
typedef enum StandinMigStatus {
    STANDIN_MIG_NONE,
    STANDIN_MIG_STATUS_SETUP,
    STANDIN_MIG_STATUS_ACTIVE,
    STANDIN_MIG_STATUS_DEVICE,
    STANDIN_MIG_STATUS_COMPLETED,
    STANDIN_MIG_STATUS_FAILED,
} StandinMigStatus;

struct StandinMigration {
    StandinMachine *m;
    int64_t step_delay_ms;
    YOVATimer timer; /* the next paced step */

    /* Outgoing. */
    StandinMigStatus status;
    YIOChannelSocket *out;
    GByteArray *buf; /* bytes not sent yet, from sent on */
    size_t sent;
    GArray *pages; /* uint64_t page indexes of the first pass */
    // Index into pages of the next one to queue; equal to the length of pages once the first pass
    // is over.
    guint next_page;
    bool stopped; /* stopped here for the switch-over */

    /* Incoming. */
    bool incoming; /* waiting for the stream or loading it */
    YIOChannelSocket *listener;
    YIOChannelSocket *in;
    StandinLoader *loader;
    // -1 until a load fails, then 1.
    int exit_status;
    uint8_t chunk[STANDIN_MIG_READ_CHUNK];
};

// The handler is removed while the descriptor is still open, so the poll loop never watches a
// closed one. Clearing the caller's pointer makes a second call do nothing.
static void standin_channel_close(YIOChannelSocket **sioc)
{
    if (*sioc) {
        yova_set_fd_handler((*sioc)->fd, nullptr, nullptr, nullptr);
        object_unref(OBJECT(*sioc));
        *sioc = nullptr;
    }
}

/* ---- Outgoing ------------------------------------------------------------ */

static void standin_mig_write_ready(void *opaque);

// Shared by success, failure and teardown, so it also has to work when nothing was started.
// Dropping dirty_pages ends the tracking of writes; buf itself is kept, emptied, for the next
// attempt.
static void standin_mig_out_cleanup(StandinMigration *mig)
{
    StandinMachine *m = mig->m;
    timer_del(&mig->timer);
    standin_channel_close(&mig->out);
    if (m->dirty_pages) {
        g_hash_table_destroy(m->dirty_pages);
        m->dirty_pages = nullptr;
    }
    if (mig->pages) {
        g_array_free(mig->pages, true);
        mig->pages = nullptr;
    }
    g_byte_array_set_size(mig->buf, 0);
    mig->sent = 0;
}

/* The source goes on in the run state it had before "migrate". */
static void standin_mig_fail(StandinMigration *mig)
{
    standin_mig_out_cleanup(mig);
    mig->status = STANDIN_MIG_STATUS_FAILED;
    // Only a stop made by the switch-over is undone: a machine the user had paused stays paused.
    if (mig->stopped) {
        mig->stopped = false;
        standin_runstate_cont(mig->m);
    }
}

// The source is not resumed here, since the destination now carries the machine on.
static void standin_mig_complete(StandinMigration *mig)
{
    standin_mig_out_cleanup(mig);
    mig->status = STANDIN_MIG_STATUS_COMPLETED;
    mig->m->status_note = STANDIN_MIG_STATUS_DONE;
}

static void standin_mig_put_page(StandinMigration *mig, uint64_t index)
{
    // A page written since the start but not yet sent by the first pass loses its mark here, so it
    // travels once instead of twice. Removing an index that is not in the set does nothing.
    g_hash_table_remove(mig->m->dirty_pages, GSIZE_TO_POINTER(index));
    standin_migration_put_page(mig->m, index, mig->buf);
}

/* Stops a running source and queues everything that is left. */
static void standin_mig_switch_over(StandinMigration *mig)
{
    StandinMachine *m = mig->m;
    /* A "stop" during the first pass counts: the destination then stays paused. */
    bool running = standin_runstate_running(m);
    mig->stopped = running && standin_runstate_stop(m);
    mig->status = STANDIN_MIG_STATUS_DEVICE;
    // The indexes are copied out first because putting a page removes its key, and a hash table
    // must not change while it is being iterated.
    g_autoptr(GArray) dirty = g_array_new(false, false, sizeof(uint64_t));
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, m->dirty_pages);
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
        uint64_t index = GPOINTER_TO_SIZE(key);
        g_array_append_val(dirty, index);
    }
    for (guint i = 0; i < dirty->len; i++) {
        standin_mig_put_page(mig, g_array_index(dirty, uint64_t, i));
    }
    // Device state is taken after the stop and after the last pages. The end record carries the
    // run state sampled before the stop, which tells the destination whether to go on.
    standin_migration_put_state(m, mig->buf);
    standin_migration_put_end(running, mig->buf);
}

/* Queues the next part of the stream. */
static void standin_mig_step(StandinMigration *mig)
{
    // Each call queues one part: the header, a batch of pages, or the whole switch-over. With 150
    // pages and no pacing, the ACTIVE steps queue 64, 64 and 22 pages, and a fourth finds
    // next_page at 150 and switches over. With no pages the first ACTIVE step switches over.
    switch (mig->status) {
    case STANDIN_MIG_STATUS_SETUP:
        standin_migration_put_header(mig->m, mig->buf);
        mig->status = STANDIN_MIG_STATUS_ACTIVE;
        break;
    case STANDIN_MIG_STATUS_ACTIVE: {
        guint batch = mig->step_delay_ms ? 1 : STANDIN_MIG_BATCH;
        if (mig->next_page == mig->pages->len) {
            standin_mig_switch_over(mig);
            break;
        }
        for (guint i = 0; i < batch && mig->next_page < mig->pages->len; i++) {
            standin_mig_put_page(mig, g_array_index(mig->pages, uint64_t, mig->next_page++));
        }
        break;
    }
    default:
        break;
    }
}

// Installed only once the whole stream has been sent. Both outcomes close the channel, which also
// removes this handler.
static void standin_mig_ack_ready(void *opaque)
{
    StandinMigration *mig = (StandinMigration *)opaque;
    char ack = 0;
    ssize_t n = yio_channel_read(YIO_CHANNEL(mig->out), &ack, 1, nullptr);
    if (n == YIO_CHANNEL_ERR_BLOCK) {
        return;
    }
    if (n == 1 && ack == STANDIN_MIG_ACK_OK) {
        standin_mig_complete(mig);
    } else {
        standin_mig_fail(mig);
    }
}

/* Sends what is buffered; false when the connection broke. */
static bool standin_mig_flush(StandinMigration *mig, bool *drained)
{
    // A short write only advances sent. If 6000 of 10000 bytes go out before the socket blocks,
    // the next call resumes at byte 6000; the buffer is emptied only after its last byte.
    while (mig->sent < mig->buf->len) {
        ssize_t n =
            yio_channel_write(YIO_CHANNEL(mig->out), (const char *)mig->buf->data + mig->sent,
                              mig->buf->len - mig->sent, nullptr);
        if (n == YIO_CHANNEL_ERR_BLOCK) {
            *drained = false;
            return true;
        }
        if (n <= 0) {
            return false;
        }
        mig->sent += n;
    }
    g_byte_array_set_size(mig->buf, 0);
    mig->sent = 0;
    *drained = true;
    return true;
}

// Only queues data; the write handler, put back here, sends it and arms the timer for the next
// step.
static void standin_mig_paced_step(void *opaque)
{
    StandinMigration *mig = (StandinMigration *)opaque;
    standin_mig_step(mig);
    yova_set_fd_handler(mig->out->fd, nullptr, standin_mig_write_ready, mig);
}

static void standin_mig_write_ready(void *opaque)
{
    StandinMigration *mig = (StandinMigration *)opaque;
    // The bound returns control to the main loop after at most 64 steps, or 4096 pages, even if
    // the socket never fills. The handler stays installed, so the next poll carries on.
    for (int round = 0; round < STANDIN_MIG_BATCH; round++) {
        bool drained;
        if (!standin_mig_flush(mig, &drained)) {
            standin_mig_fail(mig);
            return;
        }
        if (!drained) {
            return; /* called again when there is room */
        }
        // Drained in this state means the end record has gone out, so the source now waits for the
        // answer instead of for room to write.
        if (mig->status == STANDIN_MIG_STATUS_DEVICE) {
            yova_set_fd_handler(mig->out->fd, standin_mig_ack_ready, nullptr, mig);
            return;
        }
        if (mig->step_delay_ms) {
            // An idle socket is nearly always writable, so leaving the handler on would make the
            // poll loop spin until the timer fires.
            yova_set_fd_handler(mig->out->fd, nullptr, nullptr, nullptr);
            timer_mod(&mig->timer,
                      yova_clock_get_ns(YOVA_CLOCK_REALTIME) / SCALE_MS + mig->step_delay_ms);
            return;
        }
        standin_mig_step(mig);
    }
}

/* Only "unix:PATH" is carried; other forms are refused before anything happens. */
static SocketAddress *standin_mig_parse_uri(const char *uri, Error **errp)
{
    // Parse errors are dropped on purpose: every refused form gets the same message, which quotes
    // the URI.
    SocketAddress *addr = g_str_has_prefix(uri, "unix:") ? socket_parse(uri, nullptr) : nullptr;
    if (!addr || addr->type != SOCKET_ADDRESS_TYPE_UNIX) {
        if (addr) {
            yapi_free_SocketAddress(addr);
        }
        error_setg(errp, STANDIN_MIG_MSG_BAD_URI, uri);
        return nullptr;
    }
    return addr;
}

// Every check, and the connection itself, comes before the first change to the migration state, so
// a refused call leaves the status of an earlier migration as it was.
bool standin_migration_start(StandinMachine *m, const char *uri, Error **errp)
{
    StandinMigration *mig = m->migration;
    if (!mig) {
        error_setg(errp, STANDIN_MIG_MSG_UNAVAILABLE);
        return false;
    }
    if (mig->incoming || mig->status == STANDIN_MIG_STATUS_SETUP ||
        mig->status == STANDIN_MIG_STATUS_ACTIVE || mig->status == STANDIN_MIG_STATUS_DEVICE) {
        error_setg(errp, STANDIN_MIG_MSG_BUSY);
        return false;
    }
    SocketAddress *addr = standin_mig_parse_uri(uri, errp);
    if (!addr || !standin_migration_check_blockers(m, errp)) {
        if (addr) {
            yapi_free_SocketAddress(addr);
        }
        return false;
    }
    YIOChannelSocket *sioc = yio_channel_socket_new();
    // This blocks the main loop until the connection is made or refused. The channel turns
    // non-blocking afterwards because the handlers must not stall the loop.
    int ret = yio_channel_socket_connect_sync(sioc, addr, errp);
    yapi_free_SocketAddress(addr);
    if (ret < 0 || !yio_channel_set_blocking(YIO_CHANNEL(sioc), false, errp)) {
        object_unref(OBJECT(sioc));
        return false;
    }
    mig->out = sioc;
    mig->status = STANDIN_MIG_STATUS_SETUP;
    mig->stopped = false;
    // The page list is fixed here and tracking starts a few lines below, in the same call on the
    // same thread, so no guest write can fall between the two. Later writes reach the destination
    // through the dirty set.
    mig->pages = standin_migration_written_pages(m);
    mig->next_page = 0;
    m->dirty_pages = g_hash_table_new(g_direct_hash, g_direct_equal);
    if (mig->step_delay_ms) {
        timer_mod(&mig->timer,
                  yova_clock_get_ns(YOVA_CLOCK_REALTIME) / SCALE_MS + mig->step_delay_ms);
    } else {
        standin_mig_step(mig);
        yova_set_fd_handler(sioc->fd, nullptr, standin_mig_write_ready, mig);
    }
    return true;
}

// Describes the outgoing side only: it gives none before the first "migrate", and also while a
// stream is being loaded.
const char *standin_migration_status(StandinMachine *m)
{
    switch (m->migration ? m->migration->status : STANDIN_MIG_NONE) {
    case STANDIN_MIG_STATUS_SETUP:
        return STANDIN_MIG_SETUP;
    case STANDIN_MIG_STATUS_ACTIVE:
        return STANDIN_MIG_ACTIVE;
    case STANDIN_MIG_STATUS_DEVICE:
        return STANDIN_MIG_DEVICE;
    case STANDIN_MIG_STATUS_COMPLETED:
        return STANDIN_MIG_COMPLETED;
    case STANDIN_MIG_STATUS_FAILED:
        return STANDIN_MIG_FAILED;
    case STANDIN_MIG_NONE:
        break;
    }
    return nullptr;
}

/* ---- Incoming ------------------------------------------------------------ */

static void standin_mig_in_end(StandinMigration *mig)
{
    standin_channel_close(&mig->in);
    standin_loader_free(mig->loader);
    mig->loader = nullptr;
    mig->incoming = false;
}

// Takes over err. The machine stays paused, and the exit status is set before the main loop is
// woken so that the loop can see it.
static void standin_mig_in_failed(StandinMigration *mig, Error *err)
{
    error_report(STANDIN_MIG_MSG_LOAD_FAILED, error_get_pretty(err));
    error_free(err);
    standin_mig_in_end(mig);
    mig->exit_status = 1;
    yova_notify_event();
}

/* Loaded: the machine goes on as the source was. */
static void standin_mig_in_done(StandinMigration *mig)
{
    StandinMachine *m = mig->m;
    // Read now, because ending the incoming side frees the loader.
    bool running = standin_loader_source_running(mig->loader);
    char ack = STANDIN_MIG_ACK_OK;
    // Blocking mode lets the single byte go out in full before the channel is closed just below.
    yio_channel_set_blocking(YIO_CHANNEL(mig->in), true, nullptr);
    yio_channel_write_all(YIO_CHANNEL(mig->in), &ack, 1, nullptr);
    standin_mig_in_end(mig);
    m->status_note = nullptr;
    // If the source was paused, the machine keeps the pause set when listening began.
    if (running) {
        standin_runstate_cont(m);
    }
}

static void standin_mig_read_ready(void *opaque)
{
    StandinMigration *mig = (StandinMigration *)opaque;
    Error *err = nullptr;
    ssize_t n =
        yio_channel_read(YIO_CHANNEL(mig->in), (char *)mig->chunk, sizeof(mig->chunk), &err);
    if (n == YIO_CHANNEL_ERR_BLOCK) {
        return;
    }
    // A closed connection gives 0 without an error, so it gets a message of its own; reaching it
    // here means the loader has not yet seen the end of the stream.
    if (n <= 0) {
        if (!err) {
            error_setg(&err, STANDIN_MIG_MSG_TRUNCATED);
        }
        standin_mig_in_failed(mig, err);
        return;
    }
    // Chunks end wherever the read did, so a record may be split over several calls. After DONE or
    // FAILED the channel and loader are gone and must not be touched.
    switch (standin_loader_feed(mig->loader, mig->chunk, n, &err)) {
    case STANDIN_LOAD_MORE:
        break;
    case STANDIN_LOAD_DONE:
        standin_mig_in_done(mig);
        break;
    case STANDIN_LOAD_FAILED:
        standin_mig_in_failed(mig, err);
        break;
    }
}

/* One stream only: the listener goes once a source has connected. */
static void standin_mig_accept_ready(void *opaque)
{
    StandinMigration *mig = (StandinMigration *)opaque;
    YIOChannelSocket *sioc = yio_channel_socket_accept(mig->listener, -1, nullptr);
    if (!sioc) {
        return;
    }
    // Needs the listener's descriptor, so it comes before the close.
    socket_listen_cleanup(mig->listener->fd, nullptr);
    standin_channel_close(&mig->listener);
    yio_channel_set_blocking(YIO_CHANNEL(sioc), false, nullptr);
    mig->in = sioc;
    mig->loader = standin_loader_new(mig->m);
    yova_set_fd_handler(sioc->fd, standin_mig_read_ready, nullptr, mig);
}

static bool standin_mig_listen(StandinMigration *mig, const char *uri, Error **errp)
{
    SocketAddress *addr = standin_mig_parse_uri(uri, errp);
    if (!addr) {
        return false;
    }
    mig->listener = yio_channel_socket_new();
    int ret = yio_channel_socket_listen_sync(mig->listener, addr, 1, errp);
    yapi_free_SocketAddress(addr);
    if (ret < 0) {
        // No handler has been installed yet, so dropping the reference is enough. The machine is
        // neither paused nor marked as incoming on this path.
        object_unref(OBJECT(mig->listener));
        mig->listener = nullptr;
        return false;
    }
    mig->incoming = true;
    mig->m->paused = true; /* quietly: nothing ran yet */
    mig->m->status_note = STANDIN_MIG_STATUS_INCOMING;
    yova_set_fd_handler(mig->listener->fd, standin_mig_accept_ready, nullptr, mig);
    return true;
}

// Without an incoming URI this only prepares for a later "migrate". If listening fails, the record
// stays attached to the machine until standin_migration_free. A step delay of 0 means unpaced.
bool standin_migration_init(StandinMachine *m, const char *incoming, int64_t step_delay_ms,
                            Error **errp)
{
    StandinMigration *mig = g_new0(StandinMigration, 1);
    mig->m = m;
    mig->step_delay_ms = step_delay_ms;
    mig->buf = g_byte_array_new();
    mig->exit_status = -1;
    timer_init_full(&mig->timer, nullptr, YOVA_CLOCK_REALTIME, SCALE_MS, 0,
                    standin_mig_paced_step, mig);
    m->migration = mig;
    return !incoming || standin_mig_listen(mig, incoming, errp);
}

void standin_migration_free(StandinMachine *m)
{
    StandinMigration *mig = m ? m->migration : nullptr;
    if (!mig) {
        return;
    }
    // Cleans up without failing the migration, so a source stopped for the switch-over is not
    // resumed during teardown. It also stops the timer before that is deinitialised.
    standin_mig_out_cleanup(mig);
    timer_deinit(&mig->timer);
    standin_mig_in_end(mig);
    // Still set only when no source ever connected.
    if (mig->listener) {
        socket_listen_cleanup(mig->listener->fd, nullptr);
        standin_channel_close(&mig->listener);
    }
    g_byte_array_unref(mig->buf);
    g_free(mig);
    m->migration = nullptr;
}

// True from the start of listening until the load has succeeded or failed.
bool standin_migration_incoming(StandinMachine *m)
{
    return m->migration && m->migration->incoming;
}

int standin_migration_exit_status(StandinMachine *m)
{
    return m->migration ? m->migration->exit_status : -1;
}
