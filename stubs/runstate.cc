/*
 * Run state of a machine that does not exist: the state never changes, so
 * no handler is recorded, and a request to stop the machine cannot be
 * honoured at all.
 */
#include "stubs/emulator.h"

#include <stdlib.h>

bool runstate_check(int state)
{
    return state == RUNSTATE_PLACEHOLDER_CURRENT;
}

bool is_daemonized(void)
{
    return false;
}

VMChangeStateEntry *yova_add_vm_change_state_handler(VMChangeStateHandler *, void *)
{
    return NULL;
}

void yova_del_vm_change_state_handler(VMChangeStateEntry *) {}

void yova_system_vmstop_request_prepare(void)
{
    abort();
}

void yova_system_vmstop_request(int)
{
    abort();
}
