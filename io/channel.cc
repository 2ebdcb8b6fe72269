/*
 * The channel base: the abstract type, the operations that check a kind's
 * capabilities and dispatch to its table, and the complete-transfer loops.
 *
 * A complete transfer works on its own copy of the caller's vector, so the
 * caller's elements are never modified; when the kind would block it waits
 * for readiness (a coroutine parks until a descriptor handler resumes it,
 * anyone else runs a private GLib main loop) and repeats the same call.
 * A would-block result is never retried without such a wait.
 */
#include "io/channel.h"

#include <assert.h>
#include <inttypes.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "io/channel-messages.h"
#include "util/async/coroutine.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/async/main-loop.h"
#include "util/module.h"
#include "util/async/timer.h"

/* Complete writes that take longer than this are reported in the debug log. */
#define YIO_CHANNEL_LONG_WRITE_MS 60000

/* ---- Features, name, context ---- */

bool yio_channel_has_feature(YIOChannel *ioc, YIOChannelFeature feature)
{
    // A feature value is a bit index, not a mask: feature 3 tests 1u << 3, which is 8.
    return ioc->features & (1u << feature);
}

// Features are only ever added here, one bit at a time. The checks in the transfer functions read
// the same bits, so a kind has to set a feature before callers can use the matching arguments or
// flags.
void yio_channel_set_feature(YIOChannel *ioc, YIOChannelFeature feature)
{
    ioc->features |= (1u << feature);
}

void yio_channel_set_name(YIOChannel *ioc, const char *name)
{
    // The channel owns its own copy of the name, and finalisation frees it. A null name clears it,
    // since g_strdup returns null for null.
    g_free(ioc->name);
    ioc->name = g_strdup(name);
}

// Read each time a coroutine parks, so a change affects the next wait and not one already in
// progress.
void yio_channel_set_follow_coroutine_ctx(YIOChannel *ioc, bool enabled)
{
    ioc->follow_coroutine_ctx = enabled;
}

/* ---- Single transfers ---- */

ssize_t yio_channel_readv_full(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, int flags, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);

    // Either pointer alone counts as asking for descriptors. The check comes before the dispatch,
    // so a kind without the feature never sees these arguments through this path.
    if ((fds || nfds) && !yio_channel_has_feature(ioc, YIO_FEATURE_DESCRIPTORS)) {
        error_setg_errno(errp, EINVAL, YIO_MSG_NO_FD_PASSING);
        return -1;
    }
    if ((flags & YIO_READ_PEEK) && !yio_channel_has_feature(ioc, YIO_FEATURE_PEEK_READ)) {
        error_setg_errno(errp, EINVAL, YIO_MSG_NO_PEEK);
        return -1;
    }
    // The kind's result goes back unchanged, including YIO_CHANNEL_ERR_BLOCK, which the
    // complete-transfer loops tell apart from other negative results.
    return klass->ops.readv(ioc, iov, niov, fds, nfds, flags, errp);
}

ssize_t yio_channel_writev_full(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, int flags, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);

    if (fds || nfds) {
        if (!yio_channel_has_feature(ioc, YIO_FEATURE_DESCRIPTORS)) {
            error_setg_errno(errp, EINVAL, YIO_MSG_NO_FD_PASSING);
            return -1;
        }
        // Descriptors and zero copy exclude each other even on a channel that has both features,
        // so this test asks about the flag alone.
        if (flags & YIO_WRITE_ZERO_COPY) {
            error_setg_errno(errp, EINVAL, YIO_MSG_ZERO_COPY_FDS);
            return -1;
        }
    } else if ((flags & YIO_WRITE_ZERO_COPY) &&
               !yio_channel_has_feature(ioc, YIO_FEATURE_ZERO_COPY_WRITE)) {
        error_setg_errno(errp, EINVAL, YIO_MSG_NO_ZERO_COPY);
        return -1;
    }
    return klass->ops.writev(ioc, iov, niov, fds, nfds, flags, errp);
}

// With no descriptors and no flags there is no capability to check, so this goes straight to the
// kind's table. It makes one call and may transfer less than was asked for.
ssize_t yio_channel_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    return klass->ops.readv(ioc, iov, niov, NULL, NULL, 0, errp);
}

ssize_t yio_channel_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    return klass->ops.writev(ioc, iov, niov, NULL, 0, 0, errp);
}

ssize_t yio_channel_read(YIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return yio_channel_readv(ioc, &iov, 1, errp);
}

ssize_t yio_channel_write(YIOChannel *ioc, const char *buf, size_t buflen, Error **errp)
{
    // iov_base is not const, because the same struct also serves reads, so the cast only makes the
    // types fit.
    struct iovec iov = {.iov_base = (char *)buf, .iov_len = buflen};
    return yio_channel_writev(ioc, &iov, 1, errp);
}

/* ---- Complete transfers ---- */

/*
 * The caller's vector without its empty elements. Progress eats it from
 * the front in place; head stays the allocation.
 */
typedef struct YIOChannelIovCopy {
    struct iovec *head;
    struct iovec *iov;
    unsigned int niov;
} YIOChannelIovCopy;

static void yio_channel_iov_copy_init(YIOChannelIovCopy *copy, const struct iovec *iov,
                                      size_t niov)
{
    // For niov of 0, g_new returns null, which the loop never touches and g_free accepts.
    copy->head = g_new(struct iovec, niov);
    copy->iov = copy->head;
    copy->niov = 0;
    for (size_t i = 0; i < niov; i++) {
        // Dropping empty elements makes niov == 0 mean that no bytes are left. Lengths {0, 4, 0,
        // 6} become {4, 6}. A leftover empty element would keep the loops going, and a read into
        // it could return 0 and pass for end of file.
        if (iov[i].iov_len) {
            copy->iov[copy->niov++] = iov[i];
        }
    }
}

static void yio_channel_iov_copy_advance(YIOChannelIovCopy *copy, size_t bytes)
{
    // Moves iov and lowers niov past what was transferred, shortening an element that was only
    // partly used. With {4, 6} and 5 bytes done, one element of 5 bytes remains.
    iov_discard_front(&copy->iov, &copy->niov, bytes);
}

static void yio_channel_iov_copy_free(YIOChannelIovCopy *copy)
{
    // Frees head and not iov, because iov may by now point into the middle of the allocation.
    g_free(copy->head);
}

/* Waits until the channel is ready for condition, then the caller repeats its call. */
static void yio_channel_wait_ready(YIOChannel *ioc, GIOCondition condition)
{
    // A coroutine must give its thread back while it waits; the nested main loop would stall
    // everything else that thread serves.
    if (yova_in_coroutine()) {
        yio_channel_yield(ioc, condition);
    } else {
        yio_channel_wait(ioc, condition);
    }
}

// Closes each received descriptor, then frees the array and resets both outputs, so the caller
// finds an empty list and has nothing left to release.
static void yio_channel_close_fds(int **fds, size_t *nfds)
{
    for (size_t i = 0; i < *nfds; i++) {
        close((*fds)[i]);
    }
    g_free(*fds);
    *fds = NULL;
    *nfds = 0;
}

// Returns 1 when the whole vector was filled, 0 when the stream ended before anything arrived, and
// -1 on error. A request with no bytes and no descriptor pointers returns 1 without calling the
// kind.
int yio_channel_readv_full_all_eof(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                   int **fds, size_t *nfds, int flags, Error **errp)
{
    YIOChannelIovCopy copy;
    // These are what the next read is given, while fds and nfds keep the caller's pointers for the
    // clean-up on failure.
    int **pass_fds = fds;
    size_t *pass_nfds = nfds;
    bool partial = false;
    int ret = 1;

    // The outputs are cleared first so that the early exits, and the clean-up below, find an empty
    // list if no read ever filled it.
    if (nfds) {
        *nfds = 0;
    }
    if (fds) {
        *fds = NULL;
    }
    // From here on the only way out is through the free at the end, which is why the loop breaks
    // instead of returning.
    yio_channel_iov_copy_init(&copy, iov, niov);

    // The pointer tests force at least one read when descriptors are wanted, even if the vector
    // holds no bytes. They turn false after the first successful read.
    while (copy.niov > 0 || pass_fds || pass_nfds) {
        ssize_t len =
            yio_channel_readv_full(ioc, copy.iov, copy.niov, pass_fds, pass_nfds, flags, errp);
        if (len == YIO_CHANNEL_ERR_BLOCK) {
            // The descriptor pointers are still set after a would-block, so the repeated call can
            // still collect them.
            yio_channel_wait_ready(ioc, G_IO_IN);
            continue;
        }
        /* Descriptors that came with no bytes are not end of file. */
        if (len == 0 && !(pass_nfds && *pass_nfds)) {
            // Ending before any data is a clean end, which the caller can tell from a broken
            // message. Ending after 6 of 10 bytes takes the error path below.
            if (!partial) {
                ret = 0;
                break;
            }
            error_setg(errp, YIO_MSG_UNEXPECTED_EOF);
            len = -1;
        }
        // An earlier read may have delivered descriptors before this one failed. They are closed
        // here so that a failed call hands none to the caller. This covers the unexpected end
        // above too, which sets len to -1.
        if (len < 0) {
            if (fds && nfds) {
                yio_channel_close_fds(fds, nfds);
            }
            ret = -1;
            break;
        }
        yio_channel_iov_copy_advance(&copy, len);
        // Set even when the read brought descriptors and no bytes, so an end of file after that is
        // an error and not a clean end.
        partial = true;
        // Descriptors are taken from the first successful read only. Passing the pointers again
        // would let a later read overwrite the list already received.
        pass_fds = NULL;
        pass_nfds = NULL;
    }

    yio_channel_iov_copy_free(&copy);
    return ret;
}

int yio_channel_readv_all_eof(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                              Error **errp)
{
    return yio_channel_readv_full_all_eof(ioc, iov, niov, NULL, NULL, 0, errp);
}

int yio_channel_read_all_eof(YIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return yio_channel_readv_all_eof(ioc, &iov, 1, errp);
}

// For callers to whom any end of file is a failure. It maps 1 to 0, and turns the clean end, 0,
// into -1 with an error set.
int yio_channel_readv_full_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, Error **errp)
{
    int ret = yio_channel_readv_full_all_eof(ioc, iov, niov, fds, nfds, 0, errp);

    if (ret == 0) {
        error_setg(errp, YIO_MSG_UNEXPECTED_EOF);
        return -1;
    }
    return ret == 1 ? 0 : ret;
}

int yio_channel_readv_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return yio_channel_readv_full_all(ioc, iov, niov, NULL, NULL, errp);
}

int yio_channel_read_all(YIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return yio_channel_readv_all(ioc, &iov, 1, errp);
}

/* The time of day, through the host seam where tests can set it. */
static int64_t yio_channel_now_ns(void)
{
    return yova_clock_get_ns(YOVA_CLOCK_HOST);
}

/* One line, without a line end, for a write that took over a minute. */
static void yio_channel_report_long_write(int64_t start_ns)
{
    // Both times are cut to whole milliseconds before the subtraction, and start_ms also supplies
    // the millisecond part of the start time in the message.
    int64_t start_ms = start_ns / SCALE_MS;
    int64_t elapsed_ms = yio_channel_now_ns() / SCALE_MS - start_ms;

    // Exactly 60000 ms is still not reported; 60001 ms is.
    if (elapsed_ms <= YIO_CHANNEL_LONG_WRITE_MS) {
        return;
    }
    time_t start_s = start_ns / NANOSECONDS_PER_SECOND;
    struct tm tm;
    char when[64] = "";
    // strftime has no field for milliseconds, so they are passed to the log separately. If the
    // conversion fails, the duration is still logged.
    if (localtime_r(&start_s, &tm)) {
        strftime(when, sizeof(when), YIO_LONG_WRITE_TIME_FORMAT, &tm);
    }
    // An elapsed time of 61234 ms is passed as 61 and 234, seconds and milliseconds.
    yova_log(YIO_MSG_LONG_WRITE, elapsed_ms / 1000, elapsed_ms % 1000, when, start_ms % 1000);
}

// Returns 0 once every byte is written and -1 on error, when part of the data may already have
// gone out. The descriptors stay the caller's: this loop never closes them.
int yio_channel_writev_full_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, int flags, Error **errp)
{
    int64_t start_ns = yio_channel_now_ns();
    YIOChannelIovCopy copy;
    int ret = 0;

    yio_channel_iov_copy_init(&copy, iov, niov);
    // A vector without bytes makes no call at all, so descriptors need at least one byte to travel
    // with.
    while (copy.niov > 0) {
        ssize_t len = yio_channel_writev_full(ioc, copy.iov, copy.niov, fds, nfds, flags, errp);
        if (len == YIO_CHANNEL_ERR_BLOCK) {
            // The retry keeps fds and nfds, because a write that would block has sent neither
            // bytes nor descriptors.
            yio_channel_wait_ready(ioc, G_IO_OUT);
            continue;
        }
        if (len < 0) {
            ret = -1;
            break;
        }
        yio_channel_iov_copy_advance(&copy, len);
        /* The descriptors went with the first write. */
        fds = NULL;
        // Sending them again with the rest of the data would give the peer duplicates. Flags, in
        // contrast, apply to every write of the loop.
        nfds = 0;
    }

    yio_channel_iov_copy_free(&copy);
    // Reached after a failure as well, so a write that hung for a long time and then failed is
    // reported too.
    yio_channel_report_long_write(start_ns);
    return ret;
}

int yio_channel_writev_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return yio_channel_writev_full_all(ioc, iov, niov, NULL, 0, 0, errp);
}

int yio_channel_write_all(YIOChannel *ioc, const char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = (char *)buf, .iov_len = buflen};
    return yio_channel_writev_all(ioc, &iov, 1, errp);
}

/* ---- Control ---- */

bool yio_channel_set_blocking(YIOChannel *ioc, bool enabled, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    // The kind returns 0 for success, which becomes true here, unlike the int results of the
    // neighbouring functions.
    return klass->ops.set_blocking(ioc, enabled, errp) == 0;
}

int yio_channel_close(YIOChannel *ioc, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    return klass->ops.close(ioc, errp);
}

int yio_channel_shutdown(YIOChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);

    // Shutdown is optional for a kind, and its absence is an error because the caller would
    // otherwise believe the direction was closed.
    if (!klass->ops.shutdown) {
        error_setg(errp, YIO_MSG_NO_SHUTDOWN);
        return -1;
    }
    return klass->ops.shutdown(ioc, how, errp);
}

void yio_channel_set_cork(YIOChannel *ioc, bool enabled)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);

    // Corking is only a hint about batching, so a kind without it is skipped silently. The delay
    // setting below is treated the same way.
    if (klass->ops.set_cork) {
        klass->ops.set_cork(ioc, enabled);
    }
}

void yio_channel_set_delay(YIOChannel *ioc, bool enabled)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);

    if (klass->ops.set_delay) {
        klass->ops.set_delay(ioc, enabled);
    }
}

off_t yio_channel_io_seek(YIOChannel *ioc, off_t offset, int whence, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);

    // Only the slot is checked here, whereas positioned reads and writes also require the seekable
    // feature.
    if (!klass->ops.seek) {
        error_setg(errp, YIO_MSG_NO_SEEK);
        return -1;
    }
    return klass->ops.seek(ioc, offset, whence, errp);
}

/* Positioned I/O needs the slot and a channel that can seek. */
static bool yio_channel_can_position(YIOChannel *ioc, bool has_slot, const char *no_slot_msg,
                                     Error **errp)
{
    if (!has_slot) {
        // The message goes in as an argument, not as the format, so a percent sign in it would be
        // printed as it is.
        error_setg(errp, "%s", no_slot_msg);
        return false;
    }
    if (!yio_channel_has_feature(ioc, YIO_FEATURE_SEEKABLE)) {
        error_setg_errno(errp, EINVAL, YIO_MSG_NOT_SEEKABLE);
        return false;
    }
    return true;
}

ssize_t yio_channel_pwritev(YIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                            Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);

    // The slot is tested before the feature, so a kind lacking both gets the message about the
    // missing operation.
    if (!yio_channel_can_position(ioc, klass->ops.pwritev != nullptr, YIO_MSG_NO_PWRITEV,
                                  errp)) {
        return -1;
    }
    return klass->ops.pwritev(ioc, iov, niov, offset, errp);
}

ssize_t yio_channel_pwrite(YIOChannel *ioc, const char *buf, size_t buflen, off_t offset,
                           Error **errp)
{
    struct iovec iov = {.iov_base = (char *)buf, .iov_len = buflen};
    return yio_channel_pwritev(ioc, &iov, 1, offset, errp);
}

ssize_t yio_channel_preadv(YIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                           Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);

    if (!yio_channel_can_position(ioc, klass->ops.preadv != nullptr, YIO_MSG_NO_PREADV, errp)) {
        return -1;
    }
    return klass->ops.preadv(ioc, iov, niov, offset, errp);
}

ssize_t yio_channel_pread(YIOChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return yio_channel_preadv(ioc, &iov, 1, offset, errp);
}

int yio_channel_flush(YIOChannel *ioc, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);

    // Without zero-copy writes there is nothing outstanding to wait for, so this reports success
    // and callers can flush unconditionally.
    if (!klass->ops.flush || !yio_channel_has_feature(ioc, YIO_FEATURE_ZERO_COPY_WRITE)) {
        return 0;
    }
    return klass->ops.flush(ioc, errp);
}

int yio_channel_get_peerpid(YIOChannel *ioc, pid_t *pid, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);

    if (!klass->ops.peerpid) {
        error_setg(errp, YIO_MSG_NO_PEERPID);
        return -1;
    }
    return klass->ops.peerpid(ioc, pid, errp);
}

/* ---- Watches ---- */

GSource *yio_channel_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    // The kind supplies the source, not yet attached, and the caller gets the reference to it.
    // Every watch in this code is made here, so each carries the channel's name when there is one.
    GSource *source = klass->ops.create_watch(ioc, condition);

    if (ioc->name) {
        g_source_set_name(source, ioc->name);
    }
    return source;
}

guint yio_channel_add_watch_full(YIOChannel *ioc, GIOCondition condition,
                                 YIOChannelWatchFunc func, gpointer user_data,
                                 GDestroyNotify notify, GMainContext *context)
{
    GSource *source = yio_channel_create_watch(ioc, condition);

    // The callback is stored as a generic GSourceFunc; the kind's source must dispatch it with the
    // YIOChannelWatchFunc signature.
    g_source_set_callback(source, G_SOURCE_FUNC(func), user_data, notify);
    guint id = g_source_attach(source, context);
    // Attaching gave the context its own reference. After dropping ours, the source lives until
    // its callback returns FALSE or it is removed by its id.
    g_source_unref(source);
    return id;
}

guint yio_channel_add_watch(YIOChannel *ioc, GIOCondition condition, YIOChannelWatchFunc func,
                            gpointer user_data, GDestroyNotify notify)
{
    return yio_channel_add_watch_full(ioc, condition, func, user_data, notify, NULL);
}

GSource *yio_channel_add_watch_source(YIOChannel *ioc, GIOCondition condition,
                                      YIOChannelWatchFunc func, gpointer user_data,
                                      GDestroyNotify notify, GMainContext *context)
{
    guint id = yio_channel_add_watch_full(ioc, condition, func, user_data, notify, context);
    GSource *source = g_main_context_find_source_by_id(context, id);

    // The lookup returns a borrowed pointer. The extra reference belongs to the caller, who must
    // unref it.
    g_source_ref(source);
    return source;
}

/* ---- Waiting and descriptor handlers ---- */

void yio_channel_set_aio_fd_handler(YIOChannel *ioc, AioContext *read_ctx, IOHandler *io_read,
                                    AioContext *write_ctx, IOHandler *io_write, void *opaque)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    klass->ops.set_aio_fd_handler(ioc, read_ctx, io_read, write_ctx, io_write, opaque);
}

void yio_channel_util_set_aio_fd_handler(int read_fd, AioContext *read_ctx, IOHandler *io_read,
                                         int write_fd, AioContext *write_ctx,
                                         IOHandler *io_write, void *opaque)
{
    // One descriptor in one context has a single registration, so both handlers must go in one
    // call; a second call would replace the first. Otherwise each direction is set separately, and
    // a null context leaves that direction alone.
    if (read_fd == write_fd && read_ctx == write_ctx) {
        aio_set_fd_handler(read_ctx, read_fd, io_read, io_write, NULL, NULL, opaque);
        return;
    }
    if (read_ctx) {
        aio_set_fd_handler(read_ctx, read_fd, io_read, NULL, NULL, NULL, opaque);
    }
    if (write_ctx) {
        aio_set_fd_handler(write_ctx, write_fd, NULL, io_write, NULL, NULL, opaque);
    }
}

/*
 * The waiter fields are exchanged atomically: a restart handler in one
 * thread and yio_channel_wake_read in another may race for the same waiter,
 * and exactly one of them must resume it.
 */
static Coroutine *yio_channel_take_waiter(Coroutine **waiter)
{
    // The exchange leaves null behind, so of two threads racing here one gets the coroutine and
    // the other gets null.
    return std::atomic_ref<Coroutine *>(*waiter).exchange(nullptr);
}

static Coroutine *yio_channel_peek_waiter(Coroutine **waiter)
{
    // The acquire load pairs with the release stores in yio_channel_set_fd_handlers: whoever sees
    // a waiter also sees the context stored before it.
    return std::atomic_ref<Coroutine *>(*waiter).load(std::memory_order_acquire);
}

static void yio_channel_restart(Coroutine **waiter)
{
    Coroutine *co = yio_channel_take_waiter(waiter);

    // Null is normal here: yio_channel_wake_read may have taken the waiter while the handler was
    // still installed.
    if (!co) {
        return;
    }
    /* A coroutine is only ever resumed in its own context. */
    assert(yova_get_current_aio_context() == yova_coroutine_get_aio_context(co));
    aio_co_wake(co);
}

static void yio_channel_restart_read(void *opaque)
{
    YIOChannel *ioc = static_cast<YIOChannel *>(opaque);
    yio_channel_restart(&ioc->read_coroutine);
}

static void yio_channel_restart_write(void *opaque)
{
    YIOChannel *ioc = static_cast<YIOChannel *>(opaque);
    yio_channel_restart(&ioc->write_coroutine);
}

/*
 * Installs the handler of the calling coroutine's direction. When the other
 * direction's waiter is served by the same context both handlers go
 * together, since one registration holds both for the descriptor.
 */
static void yio_channel_set_fd_handlers(YIOChannel *ioc, GIOCondition condition)
{
    Coroutine *self = yova_coroutine_self();
    // The handler runs either in the coroutine's own context or in the main loop's handler
    // context, as the channel is configured.
    AioContext *ctx = ioc->follow_coroutine_ctx ? yova_coroutine_get_aio_context(self)
                                                : iohandler_get_aio_context();
    AioContext *read_ctx = NULL, *write_ctx = NULL;
    IOHandler *io_read = NULL, *io_write = NULL;

    if (condition == G_IO_IN) {
        // The context is stored before the waiter is published, and the waiter before the handler
        // is installed. The handler may fire as soon as it is registered and must find someone to
        // resume.
        ioc->read_context = ctx;
        std::atomic_ref<Coroutine *>(ioc->read_coroutine)
            .store(self, std::memory_order_release);
        read_ctx = ctx;
        io_read = yio_channel_restart_read;
        // If a writer is parked in the same context, its handler is passed again. Naming only the
        // read side would wipe the write handler from a shared registration, and the writer would
        // never wake.
        if (yio_channel_peek_waiter(&ioc->write_coroutine) && ioc->write_context == ctx) {
            write_ctx = ctx;
            io_write = yio_channel_restart_write;
        }
    } else if (condition == G_IO_OUT) {
        ioc->write_context = ctx;
        std::atomic_ref<Coroutine *>(ioc->write_coroutine)
            .store(self, std::memory_order_release);
        write_ctx = ctx;
        io_write = yio_channel_restart_write;
        if (yio_channel_peek_waiter(&ioc->read_coroutine) && ioc->read_context == ctx) {
            read_ctx = ctx;
            io_read = yio_channel_restart_read;
        }
    } else {
        abort();
    }
    yio_channel_set_aio_fd_handler(ioc, read_ctx, io_read, write_ctx, io_write, ioc);
}

/* Removes the handler of one direction, keeping the other's where it shares the context. */
static void yio_channel_clear_fd_handlers(YIOChannel *ioc, GIOCondition condition)
{
    AioContext *read_ctx = NULL, *write_ctx = NULL;
    IOHandler *io_read = NULL, *io_write = NULL;

    if (condition == G_IO_IN) {
        // A context with a null handler means removal. With a reader and a writer parked in
        // context A, the finished reader passes A with null for reading and A with the write
        // handler for writing, so the writer stays registered.
        read_ctx = ioc->read_context;
        if (yio_channel_peek_waiter(&ioc->write_coroutine) &&
            ioc->write_context == ioc->read_context) {
            write_ctx = ioc->write_context;
            io_write = yio_channel_restart_write;
        }
    } else if (condition == G_IO_OUT) {
        write_ctx = ioc->write_context;
        if (yio_channel_peek_waiter(&ioc->read_coroutine) &&
            ioc->read_context == ioc->write_context) {
            read_ctx = ioc->read_context;
            io_read = yio_channel_restart_read;
        }
    } else {
        abort();
    }
    yio_channel_set_aio_fd_handler(ioc, read_ctx, io_read, write_ctx, io_write, ioc);
}

// Parks the calling coroutine until the channel is ready or, for reads, until
// yio_channel_wake_read. Returning therefore does not promise readiness, and the caller has to
// repeat its call and may have to wait again.
void yio_channel_yield(YIOChannel *ioc, GIOCondition condition)
{
    assert(yova_in_coroutine());
    AioContext *home = yova_coroutine_get_aio_context(yova_coroutine_self());

    if (condition == G_IO_IN) {
        // Each direction has room for one waiter. A second reader would overwrite the first, which
        // would then never be resumed; a reader and a writer may wait together.
        assert(!yio_channel_peek_waiter(&ioc->read_coroutine));
    } else if (condition == G_IO_OUT) {
        assert(!yio_channel_peek_waiter(&ioc->write_coroutine));
    } else {
        abort();
    }
    yio_channel_set_fd_handlers(ioc, condition);
    yova_coroutine_yield();

    /* Whoever resumed us took the waiter field back. */
    assert(in_aio_context_home_thread(home));
    if (condition == G_IO_IN) {
        assert(!yio_channel_peek_waiter(&ioc->read_coroutine));
    } else {
        assert(!yio_channel_peek_waiter(&ioc->write_coroutine));
    }
    // The wake-up cleared the waiter but not the registration. Left in place, the handler would
    // keep firing for a ready descriptor with nobody to resume.
    yio_channel_clear_fd_handlers(ioc, condition);
}

// Resumes a parked reader without any data having arrived, and does nothing if none is parked. It
// may run in another thread, so it does not assert the current context as the restart handlers do.
void yio_channel_wake_read(YIOChannel *ioc)
{
    Coroutine *co = yio_channel_take_waiter(&ioc->read_coroutine);

    if (co) {
        aio_co_wake(co);
    }
}

static gboolean yio_channel_wait_complete(YIOChannel *, GIOCondition, gpointer opaque)
{
    // Ends the loop in yio_channel_wait at the first event. Returning FALSE removes the source, so
    // it fires once.
    g_main_loop_quit(static_cast<GMainLoop *>(opaque));
    return FALSE;
}

// Blocks the calling thread with no time limit until the condition is reported. Coroutines use
// yio_channel_yield instead.
void yio_channel_wait(YIOChannel *ioc, GIOCondition condition)
{
    /* A private context: nothing else of the calling thread runs meanwhile. */
    GMainContext *ctxt = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(ctxt, TRUE);
    GSource *source = yio_channel_create_watch(ioc, condition);

    // The callback has to be set before the source is attached and the loop runs, since its quit
    // call is the only thing that ends the loop.
    g_source_set_callback(source, G_SOURCE_FUNC(yio_channel_wait_complete), loop, NULL);
    g_source_attach(source, ctxt);
    g_main_loop_run(loop);

    g_source_unref(source);
    g_main_loop_unref(loop);
    g_main_context_unref(ctxt);
}

/* ---- The type ---- */

static void yio_channel_finalize(Object *obj)
{
    YIOChannel *ioc = YIO_CHANNEL(obj);

    // A parked coroutine still uses the channel when it resumes, so the channel must not be
    // destroyed while either direction has a waiter.
    assert(!ioc->read_coroutine);
    assert(!ioc->write_coroutine);
    g_free(ioc->name);
}

// The type is abstract, so only concrete kinds can be instantiated. Its class struct holds the ops
// table that the functions above dispatch through.
static const TypeInfo yio_channel_info = {
    .name = TYPE_YIO_CHANNEL,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YIOChannel),
    .instance_finalize = yio_channel_finalize,
    .abstract = true,
    .class_size = sizeof(YIOChannelClass),
};

static void yio_channel_register_types(void)
{
    type_register_static(&yio_channel_info);
}

// Has the registration run with the other object types during module initialisation, which must
// happen before a channel kind is created.
module_init(yio_channel_register_types, MODULE_INIT_OBJECT_TYPE)
