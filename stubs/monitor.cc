/*
 * No monitor runs in the programs built from this tree: none is ever
 * current, descriptor sets do not exist, and printing to a monitor cannot
 * happen (it would need a current one), so it aborts.
 */
#include "util/emulator.h"

#include <errno.h>
#include <stdlib.h>

#include "stubs/emulator-messages.h"

Monitor *monitor_cur(void)
{
    return NULL;
}

Monitor *monitor_set_cur(Coroutine *, Monitor *)
{
    return NULL;
}

int monitor_vprintf(Monitor *, const char *, va_list)
{
    abort();
}

int monitor_get_fd(Monitor *, const char *, Error **errp)
{
    error_setg(errp, MONITOR_MSG_NO_FD_PASSING);
    return -1;
}

int monitor_fdset_dup_fd_add(int64_t, int)
{
    errno = ENOSYS;
    return -1;
}

void monitor_fdset_dup_fd_remove(int) {}

void monitor_fdsets_cleanup(void) {}

void monitor_init_hmp(Chardev *, bool, Error **) {}

bool ymp_command_available(const char *)
{
    return true;
}
