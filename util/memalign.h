/*
 * Heap memory with a stated alignment, for buffers handed to the kernel by
 * direct I/O, for hash-table buckets and for over-aligned object instances.
 * Memory from these functions is released only with yova_vfree().
 */
#ifndef UTIL_MEMALIGN_H
#define UTIL_MEMALIGN_H

#include <stddef.h>

/*
 * Memory aligned to max(alignment, 8) bytes (a larger alignment must be a
 * power of two), at least one byte even for size 0; null with errno set
 * when the allocator fails.
 */
void *yova_try_memalign(size_t alignment, size_t size);

/* As yova_try_memalign(), but a failure is reported and aborts. */
void *yova_memalign(size_t alignment, size_t size);

/* Frees memory from the two above; null is allowed. */
void yova_vfree(void *ptr);

#endif
