/*
 * Small helpers every source file may use: arithmetic on sizes and
 * alignments, container access and branch hints.
 */
#ifndef UTIL_OSDEP_H
#define UTIL_OSDEP_H

#include <assert.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>
#include <string.h>
#include <glib.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#ifndef container_of
#define container_of(ptr, type, member) \
    ((type *)((char *)(ptr) - offsetof(type, member)))
#endif

#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))

/* Round down / up to a multiple of m (any m > 0). */
#define YEMU_ALIGN_DOWN(n, m) ((n) / (m) * (m))
#define YEMU_ALIGN_UP(n, m) YEMU_ALIGN_DOWN((n) + (m) - 1, (m))
#define YEMU_IS_ALIGNED(n, m) (((n) % (m)) == 0)
#define YOVA_IS_ALIGNED(n, m) YEMU_IS_ALIGNED(n, m)
/* Round to a power of two. */
#define ROUND_DOWN(n, d) ((n) & -(0 ? (n) : (d)))
#define ROUND_UP(n, d) ROUND_DOWN((n) + (d) - 1, (d))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))

#ifndef MIN
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#endif
#ifndef MAX
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

#define YEMU_BUILD_BUG_ON(x) static_assert(!(x), #x)

/* True for 1, 2, 4, ...; false for 0 and every other value. */
static inline bool is_power_of_2(uint64_t value)
{
    return value && !(value & (value - 1));
}

#endif
