/*
 * Growable byte buffer. Every shrink step reallocates to the smallest power
 * of two (at least 4096) that holds the content, so a buffer that was large
 * for a burst does not keep its memory.
 */
#include "util/buffer.h"

#include <assert.h>
#include <bit>
#include <string.h>

#include "util/macros.h"
#include "util/trace.h"

static constexpr size_t BUFFER_MIN_SIZE = 4096;
static constexpr size_t BUFFER_SHRINK_MIN = 65536;
static constexpr int BUFFER_AVG_SHIFT = 7; /* average is kept times 128 */

static const char *buffer_label(const Buffer *buffer)
{
    return buffer->name ? buffer->name : "unnamed";
}

/* Storage needed for len more bytes. */
static size_t buffer_req_size(const Buffer *buffer, size_t len)
{
    return MAX(BUFFER_MIN_SIZE, std::bit_ceil(MAX(buffer->offset + len, size_t{1})));
}

static void buffer_adj_size(Buffer *buffer, size_t len)
{
    size_t old = buffer->capacity;

    buffer->capacity = buffer_req_size(buffer, len);
    buffer->data = (uint8_t *)g_realloc(buffer->data, buffer->capacity);
    trace_buffer_resize(buffer_label(buffer), old, buffer->capacity);
    buffer->average = MAX(buffer->average, (uint64_t)buffer->capacity << BUFFER_AVG_SHIFT);
}

static void buffer_shrink_step(Buffer *buffer)
{
    buffer->average =
        ((buffer->average * 127) >> BUFFER_AVG_SHIFT) + buffer_req_size(buffer, 0);

    size_t avg = buffer->average >> BUFFER_AVG_SHIFT;
    size_t want = buffer_req_size(buffer, avg);
    if (want >= BUFFER_SHRINK_MIN && want < buffer->capacity / 8) {
        buffer_adj_size(buffer, avg);
    }
    buffer_adj_size(buffer, 0);
}

void buffer_init(Buffer *buffer, const char *name, ...)
{
    va_list ap;

    va_start(ap, name);
    g_free(buffer->name);
    buffer->name = g_strdup_vprintf(name, ap);
    va_end(ap);
}

void buffer_reserve(Buffer *buffer, size_t len)
{
    if (buffer->capacity - buffer->offset < len) {
        buffer_adj_size(buffer, len);
    }
}

void buffer_append(Buffer *buffer, const void *data, size_t len)
{
    memcpy(buffer->data + buffer->offset, data, len);
    buffer->offset += len;
}

void buffer_advance(Buffer *buffer, size_t len)
{
    assert(len <= buffer->offset);
    /*
     * Nothing to discard: a buffer that never held data has no storage to
     * move, and a shrink step would only allocate some.
     */
    if (len == 0) {
        return;
    }
    memmove(buffer->data, buffer->data + len, buffer->offset - len);
    buffer->offset -= len;
    buffer_shrink_step(buffer);
}

void buffer_reset(Buffer *buffer)
{
    buffer->offset = 0;
    buffer_shrink_step(buffer);
}

void buffer_shrink(Buffer *buffer)
{
    buffer_shrink_step(buffer);
}

bool buffer_empty(Buffer *buffer)
{
    return buffer->offset == 0;
}

uint8_t *buffer_end(Buffer *buffer)
{
    return buffer->data + buffer->offset;
}

/* Leaves `from` without storage; its name and average stay. */
static void buffer_release_storage(Buffer *from)
{
    from->data = nullptr;
    from->capacity = 0;
    from->offset = 0;
}

void buffer_move_empty(Buffer *to, Buffer *from)
{
    trace_buffer_move_empty(buffer_label(to), from->offset, buffer_label(from));
    assert(to->offset == 0);

    g_free(to->data);
    to->data = from->data;
    to->capacity = from->capacity;
    to->offset = from->offset;
    buffer_release_storage(from);
}

void buffer_move(Buffer *to, Buffer *from)
{
    if (to->offset == 0) {
        buffer_move_empty(to, from);
        return;
    }

    trace_buffer_move(buffer_label(to), from->offset, buffer_label(from));
    buffer_reserve(to, from->offset);
    buffer_append(to, from->data, from->offset);
    g_free(from->data);
    buffer_release_storage(from);
}

void buffer_free(Buffer *buffer)
{
    trace_buffer_free(buffer_label(buffer), buffer->capacity);
    g_free(buffer->data);
    g_free(buffer->name);
    buffer->data = nullptr;
    buffer->name = nullptr;
    buffer->capacity = 0;
    buffer->offset = 0;
}
