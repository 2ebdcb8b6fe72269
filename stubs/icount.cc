/*
 * Instruction counting needs the emulator's code generator. It stays off
 * (use_icount is 0), and callers test that before reaching the aborting
 * placeholders.
 */
#include "util/emulator.h"

#include <stdlib.h>

#include "stubs/emulator-messages.h"

int use_icount;

bool icount_configure(YovaOpts *, Error **errp)
{
    error_setg(errp, ICOUNT_MSG_NO_TCG);
    return false;
}

int64_t icount_get_raw(void)
{
    abort();
}

void icount_start_warp_timer(void)
{
    abort();
}

void icount_account_warp_timer(void)
{
    abort();
}

void icount_notify_exit(void)
{
    abort();
}
