/*
 * Growable byte buffer. Storage is a power of two of at least 4096 bytes;
 * after bursts it is given back, following a running average of the fill.
 * A buffer belongs to one user at a time; the owner zero-initialises it.
 */
#ifndef UTIL_BUFFER_H
#define UTIL_BUFFER_H

#include <glib.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct Buffer {
    char *name;       /* label for trace output; null prints as "unnamed" */
    size_t capacity;  /* bytes allocated at data */
    size_t offset;    /* bytes in use at the start of data */
    uint64_t average; /* running average of the required size, times 128 */
    uint8_t *data;
} Buffer;

void buffer_init(Buffer *buffer, const char *name, ...) G_GNUC_PRINTF(2, 3);
void buffer_reserve(Buffer *buffer, size_t len);
void buffer_append(Buffer *buffer, const void *data, size_t len);
void buffer_advance(Buffer *buffer, size_t len);
void buffer_reset(Buffer *buffer);
void buffer_shrink(Buffer *buffer);
bool buffer_empty(Buffer *buffer);
uint8_t *buffer_end(Buffer *buffer);
void buffer_move_empty(Buffer *to, Buffer *from);
void buffer_move(Buffer *to, Buffer *from);
void buffer_free(Buffer *buffer);

#endif
