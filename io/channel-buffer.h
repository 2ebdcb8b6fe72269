/*
 * The buffer channel: an in-memory channel over a growable byte array with
 * one offset that reads advance and that writes never fall below. Writes
 * always add after the bytes already held; a seek beyond them makes the
 * next write fill the gap with zeros first.
 *
 * Reads and writes share the offset, so one thread at a time uses a
 * buffer channel.
 */
#ifndef IO_CHANNEL_BUFFER_H
#define IO_CHANNEL_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "io/channel.h"

#define TYPE_YIO_CHANNEL_BUFFER "yio-channel-buffer"
#define YIO_CHANNEL_BUFFER(obj) OBJECT_CHECK(YIOChannelBuffer, (obj), TYPE_YIO_CHANNEL_BUFFER)

typedef struct YIOChannelBuffer {
    YIOChannel parent;
    /* Bytes allocated, bytes holding data, and the read position. */
    size_t capacity;
    size_t usage;
    size_t offset;
    uint8_t *data;
} YIOChannelBuffer;

/* An empty buffer with capacity zeroed bytes allocated up front (none for 0). */
YIOChannelBuffer *yio_channel_buffer_new(size_t capacity);

#endif
