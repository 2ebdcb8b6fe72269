/*
 * The all-zero test for byte ranges. Most non-zero data is rejected by three
 * byte tests before the bulk is read; the bulk routine for 256 bytes and more
 * is chosen before main from the CPU's vector features.
 */
#ifndef UTIL_BUFFERISZERO_H
#define UTIL_BUFFERISZERO_H

#include <stdbool.h>
#include <stddef.h>

typedef bool (*BufferIsZeroFn)(const void *buf, size_t len);

/* The bulk routine in use; only the start-up constructor and test code write it. */
extern BufferIsZeroFn buffer_is_zero_selected;

bool buffer_is_zero_ool(const void *buf, size_t len);
/* Integer test for 4 <= len <= 255. */
bool buffer_is_zero_int_lt256(const void *buf, size_t len);
/* The selected routine; len >= 256. */
bool buffer_is_zero_ge256(const void *buf, size_t len);

/*
 * Steps the selection down to the next simpler routine; false when the
 * integer routine is already selected. For single-threaded checks only.
 */
bool test_buffer_is_zero_next_accel(void);
/* Selects again the routine chosen at start-up. For single-threaded checks only. */
void test_buffer_is_zero_reset_accel(void);

static inline bool buffer_is_zero(const void *vbuf, size_t len)
{
    const unsigned char *buf = (const unsigned char *)vbuf;

    if (len == 0) {
        return true;
    }
    if (buf[0] || buf[len - 1] || buf[len / 2]) {
        return false;
    }
    if (len <= 3) {
        return true;
    }
    if (len < 256) {
        return buffer_is_zero_int_lt256(buf, len);
    }
    return buffer_is_zero_selected(buf, len);
}

#endif
