/*
 * Aligned allocation over posix_memalign; any thread may call these.
 */
#include "util/memalign.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/macros.h"
#include "util/memalign-messages.h"
#include "util/trace.h"

/* posix_memalign needs a multiple of the pointer size. */
static constexpr size_t MEMALIGN_MIN = sizeof(void *);

void *yova_try_memalign(size_t alignment, size_t size)
{
    void *ptr;

    if (alignment < MEMALIGN_MIN) {
        alignment = MEMALIGN_MIN;
    } else {
        assert(is_power_of_2(alignment));
    }
    if (size == 0) {
        /* Some allocators return null for 0 bytes; callers expect a pointer. */
        size = 1;
    }
    int ret = posix_memalign(&ptr, alignment, size);
    if (ret != 0) {
        ptr = NULL;
    }
    trace_yova_memalign(alignment, size, ptr);
    if (ret != 0) {
        /* After the trace point, whose printing may change errno. */
        errno = ret;
    }
    return ptr;
}

void *yova_memalign(size_t alignment, size_t size)
{
    void *ptr = yova_try_memalign(alignment, size);

    if (!ptr) {
        fprintf(stderr, YOVA_MEMALIGN_FAILED, size, alignment, strerror(errno));
        abort();
    }
    return ptr;
}

void yova_vfree(void *ptr)
{
    trace_yova_vfree(ptr);
    free(ptr);
}
