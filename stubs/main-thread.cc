/*
 * The main thread is the one whose current event-loop context is the main
 * context.
 */
#include "util/emulator.h"

#include "util/async/main-loop.h"

bool yova_in_main_thread(void)
{
    return yova_get_current_aio_context() == yova_get_aio_context();
}
