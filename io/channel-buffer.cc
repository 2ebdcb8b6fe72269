/*
 * The buffer channel kind. Its data never leaves memory, so it never
 * blocks and its watch is ready for reading and writing at once.
 *
 * The offset is the caller's to set to anything, and the next write zero
 * fills up to it. The buffer grows to the end of each write and no
 * further, so the bytes held and the offset are kept within what a
 * transfer's result and a seek's result can express (SSIZE_MAX): a seek to
 * a negative offset, or a write whose end would lie beyond that, is
 * refused rather than allowed to wrap around and size the array too small
 * for the zero fill and the copy that follow. A write that needs more
 * memory than can be had fails likewise, instead of ending the program.
 */
#include "io/channel-buffer.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "io/channel-messages.h"
#include "util/macros.h"
#include "util/module.h"

typedef struct YIOChannelBufferSource {
    GSource parent;
    YIOChannelBuffer *bioc;
    GIOCondition condition;
} YIOChannelBufferSource;

/* Memory is always ready: only reading and writing can be reported. */
static const unsigned YIO_CHANNEL_BUFFER_READY = G_IO_IN | G_IO_OUT;

/* ---- Creation ---- */

YIOChannelBuffer *yio_channel_buffer_new(size_t capacity)
{
    YIOChannelBuffer *bioc = YIO_CHANNEL_BUFFER(object_new(TYPE_YIO_CHANNEL_BUFFER));

    if (capacity) {
        bioc->data = g_new0(uint8_t, capacity);
        bioc->capacity = capacity;
    }
    return bioc;
}

/* ---- Transfers ---- */

/* The bytes of the vector, or SIZE_MAX when they would not fit in a size. */
static size_t yio_channel_buffer_total(const struct iovec *iov, size_t niov)
{
    size_t total = 0;

    for (size_t i = 0; i < niov; i++) {
        if (__builtin_add_overflow(total, iov[i].iov_len, &total)) {
            return SIZE_MAX;
        }
    }
    return total;
}

static ssize_t yio_channel_buffer_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                         int *, size_t, int, Error **errp)
{
    YIOChannelBuffer *bioc = YIO_CHANNEL_BUFFER(ioc);
    size_t total = yio_channel_buffer_total(iov, niov);
    /* The bytes go after the data held, never over it; start is at most SSIZE_MAX. */
    size_t start = MAX(bioc->usage, bioc->offset);

    if (total > (size_t)SSIZE_MAX - start) {
        error_setg_errno(errp, EFBIG, YIO_MSG_BUFFER_WRITE, total, start);
        return -1;
    }
    size_t end = start + total;
    if (bioc->capacity < end) {
        /* A seek far ahead asks for more than memory holds: refused, the buffer left as it was. */
        uint8_t *data = (uint8_t *)g_try_realloc(bioc->data, end);
        if (!data) {
            error_setg_errno(errp, ENOMEM, YIO_MSG_BUFFER_WRITE, total, start);
            return -1;
        }
        bioc->data = data;
        bioc->capacity = end;
    }
    if (bioc->offset > bioc->usage) {
        memset(bioc->data + bioc->usage, 0, bioc->offset - bioc->usage);
        bioc->usage = bioc->offset;
    }
    for (size_t i = 0; i < niov; i++) {
        /* An empty element may have no base, and there may be no array yet. */
        if (!iov[i].iov_len) {
            continue;
        }
        memcpy(bioc->data + bioc->usage, iov[i].iov_base, iov[i].iov_len);
        bioc->usage += iov[i].iov_len;
        bioc->offset += iov[i].iov_len;
    }
    return (ssize_t)total;
}

static ssize_t yio_channel_buffer_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                        int **, size_t *, int, Error **)
{
    YIOChannelBuffer *bioc = YIO_CHANNEL_BUFFER(ioc);
    ssize_t done = 0;

    for (size_t i = 0; i < niov && bioc->offset < bioc->usage; i++) {
        size_t n = MIN(iov[i].iov_len, bioc->usage - bioc->offset);
        if (!n) {
            continue;
        }
        memcpy(iov[i].iov_base, bioc->data + bioc->offset, n);
        bioc->offset += n;
        done += n;
    }
    return done;
}

/* ---- Other operations ---- */

static int yio_channel_buffer_set_blocking(YIOChannel *, bool, Error **)
{
    return 0;
}

/* The offset is taken as given (whence is not looked at); only a negative one is refused. */
static off_t yio_channel_buffer_seek(YIOChannel *ioc, off_t offset, int, Error **errp)
{
    YIOChannelBuffer *bioc = YIO_CHANNEL_BUFFER(ioc);

    if (offset < 0) {
        error_setg_errno(errp, EINVAL, YIO_MSG_BUFFER_SEEK, (long long)offset);
        return -1;
    }
    bioc->offset = offset;
    return offset;
}

static void yio_channel_buffer_release(YIOChannelBuffer *bioc)
{
    g_free(bioc->data);
    bioc->data = NULL;
    bioc->capacity = 0;
    bioc->usage = 0;
    bioc->offset = 0;
}

static int yio_channel_buffer_close(YIOChannel *ioc, Error **)
{
    yio_channel_buffer_release(YIO_CHANNEL_BUFFER(ioc));
    return 0;
}

/* ---- The watch ---- */

static gboolean yio_channel_buffer_source_prepare(GSource *source, gint *timeout)
{
    YIOChannelBufferSource *bsource = (YIOChannelBufferSource *)source;

    *timeout = -1;
    return (bsource->condition & YIO_CHANNEL_BUFFER_READY) != 0;
}

static gboolean yio_channel_buffer_source_check(GSource *source)
{
    YIOChannelBufferSource *bsource = (YIOChannelBufferSource *)source;
    return (bsource->condition & YIO_CHANNEL_BUFFER_READY) != 0;
}

static gboolean yio_channel_buffer_source_dispatch(GSource *source, GSourceFunc callback,
                                                   gpointer user_data)
{
    /* Set through G_SOURCE_FUNC by whoever attached the watch. */
    YIOChannelWatchFunc func = (YIOChannelWatchFunc)(void (*)(void))callback;
    YIOChannelBufferSource *bsource = (YIOChannelBufferSource *)source;

    return func(&bsource->bioc->parent,
                (GIOCondition)(bsource->condition & YIO_CHANNEL_BUFFER_READY), user_data);
}

static void yio_channel_buffer_source_finalize(GSource *source)
{
    YIOChannelBufferSource *bsource = (YIOChannelBufferSource *)source;
    object_unref(bsource->bioc);
}

static GSourceFuncs yio_channel_buffer_source_funcs = {
    .prepare = yio_channel_buffer_source_prepare,
    .check = yio_channel_buffer_source_check,
    .dispatch = yio_channel_buffer_source_dispatch,
    .finalize = yio_channel_buffer_source_finalize,
};

static GSource *yio_channel_buffer_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    GSource *source =
        g_source_new(&yio_channel_buffer_source_funcs, sizeof(YIOChannelBufferSource));
    YIOChannelBufferSource *bsource = (YIOChannelBufferSource *)source;

    bsource->bioc = YIO_CHANNEL_BUFFER(object_ref(ioc));
    bsource->condition = condition;
    return source;
}

/* ---- The type ---- */

static void yio_channel_buffer_finalize(Object *obj)
{
    yio_channel_buffer_release(YIO_CHANNEL_BUFFER(obj));
}

static const YIOChannelOps yio_channel_buffer_ops = {
    .writev = yio_channel_buffer_writev,
    .readv = yio_channel_buffer_readv,
    .close = yio_channel_buffer_close,
    .create_watch = yio_channel_buffer_create_watch,
    .set_blocking = yio_channel_buffer_set_blocking,
    .seek = yio_channel_buffer_seek,
};

static void yio_channel_buffer_class_init(ObjectClass *klass, void *)
{
    YIO_CHANNEL_CLASS(klass)->ops = yio_channel_buffer_ops;
}

static const TypeInfo yio_channel_buffer_info = {
    .name = TYPE_YIO_CHANNEL_BUFFER,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelBuffer),
    .instance_finalize = yio_channel_buffer_finalize,
    .class_init = yio_channel_buffer_class_init,
};

static void yio_channel_buffer_register_types(void)
{
    type_register_static(&yio_channel_buffer_info);
}

module_init(yio_channel_buffer_register_types, MODULE_INIT_OBJECT_TYPE)
