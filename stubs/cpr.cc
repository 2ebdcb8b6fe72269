/*
 * Checkpoint-restart: our programs are never started as the new image of a
 * restarting emulator, so no descriptor is ever saved or found.
 */
#include "util/emulator.h"

bool cpr_is_incoming(void)
{
    return false;
}

bool cpr_exec_is_incoming(void)
{
    return false;
}

void cpr_save_fd(const char *, int, int) {}

void cpr_delete_fd(const char *, int) {}

int cpr_find_fd(const char *, int)
{
    return -1;
}
