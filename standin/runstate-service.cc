/*
 * The stand-in program's run-state service, in place of the placeholders
 * of stubs/runstate.cc (which end the process on a stop request): the
 * block layer's stop request, made when a drive's error policy says
 * "stop", pauses the stand-in's machine and sends "STOP" at once, outside
 * any command. The rest answers as the placeholders do: nothing here
 * registers a change handler.
 *
 * Built apart from the stand-in's library, so test programs that link that
 * library keep the placeholders.
 */
#include "standin/runstate.h"
#include "util/emulator.h"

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

void runstate_test_set_vmstop_hook(void (*)(void)) {}

/* The block layer asks only for this part: the stop happens here. */
void yova_system_vmstop_request_prepare(void)
{
    StandinMachine *m = standin_runstate_stop_target();
    if (m) {
        standin_runstate_stop(m);
    }
}

void yova_system_vmstop_request(int)
{
    yova_system_vmstop_request_prepare();
}
