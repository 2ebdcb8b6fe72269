/*
 * Start-up shared by the block benchmarks: the heap set to keep large
 * buffers, the object types and main loop the block layer needs, and a
 * coroutine to run a benchmark's loop in.
 */
#ifndef BENCH_BENCH_START_H
#define BENCH_BENCH_START_H

#include <malloc.h>

#include "block/graph/graph-lock.h"
#include "util/async/coroutine.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "util/exec-path.h"
#include "util/module.h"

/*
 * Keeps freed large buffers (bounce and batch buffers) in the heap: page
 * faults cost tens of microseconds on these machines, and fresh mappings
 * for every chunk would measure the kernel rather than the code.
 */
inline void bench_keep_buffers_in_heap(void)
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

/*
 * False when the main loop cannot start. Records the program's directory
 * first: a driver lookup by name may reach the module loader.
 */
inline bool bench_init_main_loop(void)
{
    yova_init_exec_dir(nullptr);
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    return yova_init_main_loop(&error_abort) == 0;
}

/* Runs body in a coroutine holding the graph read lock. */
template <typename Body>
void in_coroutine(Body body)
{
    yova_coroutine_enter(yova_coroutine_create(
        [](void *opaque) {
            GRAPH_RDLOCK_GUARD();
            (*static_cast<Body *>(opaque))();
        },
        &body));
}

#endif
