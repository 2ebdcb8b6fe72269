/*
 * Run state of a machine that does not exist: the state never changes, so
 * no handler is recorded, and a request to stop the machine cannot be
 * honoured at all: it ends the process, unless a test put a hook in its
 * place to see that it was asked for.
 */
#include "util/emulator.h"

#include <stdlib.h>

#include <atomic>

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

static std::atomic<void (*)(void)> vmstop_hook;

void runstate_test_set_vmstop_hook(void (*hook)(void))
{
    vmstop_hook.store(hook);
}

void yova_system_vmstop_request_prepare(void)
{
    void (*hook)(void) = vmstop_hook.load();
    if (!hook) {
        abort();
    }
    hook();
}

void yova_system_vmstop_request(int)
{
    abort();
}
