/*
 * General macros every source file may use: arithmetic on sizes and
 * alignments, container access, branch hints and build-time assertions.
 * Nothing here reaches the host OS; that lives in util/osdep.h.
 */
#ifndef UTIL_MACROS_H
#define UTIL_MACROS_H

#include <stddef.h>
#include <stdint.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#ifndef container_of
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#endif

#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))

/* Round down / up to a multiple of m (any m > 0). */
#define YOVA_ALIGN_DOWN(n, m) ((n) / (m) * (m))
#define YOVA_ALIGN_UP(n, m) YOVA_ALIGN_DOWN((n) + (m)-1, (m))
#define YOVA_IS_ALIGNED(n, m) (((n) % (m)) == 0)
/* Round to a power of two. */
#define ROUND_DOWN(n, d) ((n) & -(0 ? (n) : (d)))
#define ROUND_UP(n, d) ROUND_DOWN((n) + (d)-1, (d))
#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))

#ifndef MIN
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#endif
#ifndef MAX
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

#define YOVA_BUILD_BUG_ON(x) static_assert(!(x), #x)

/* True for 1, 2, 4, ...; false for 0 and every other value. */
static inline bool is_power_of_2(uint64_t value)
{
    return value && !(value & (value - 1));
}

#endif
