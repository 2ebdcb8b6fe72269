/*
 * The run state; see runstate.h. The events go through the machine's event
 * hook, which the machine protocol holds back until the reply of a command
 * that runs, so "stop" and "cont" are answered before their events.
 */
#include "standin/runstate.h"

bool standin_runstate_running(const StandinMachine *m)
{
    return !m->paused;
}

const char *standin_runstate_status(const StandinMachine *m)
{
    if (m->status_note) {
        return m->status_note;
    }
    return m->paused ? STANDIN_RUNSTATE_PAUSED : STANDIN_RUNSTATE_RUNNING;
}

bool standin_runstate_stop(StandinMachine *m)
{
    if (m->paused) {
        return false;
    }
    m->paused = true;
    m->status_note = nullptr;
    standin_machine_event(m, "STOP", nullptr);
    return true;
}

bool standin_runstate_cont(StandinMachine *m)
{
    if (!m->paused) {
        return false;
    }
    m->paused = false;
    m->status_note = nullptr;
    standin_machine_event(m, "RESUME", nullptr);
    for (guint i = 0; i < m->resume_hooks->len && !m->paused; i++) {
        StandinClockHook *hook = &g_array_index(m->resume_hooks, StandinClockHook, i);
        hook->fn(hook->opaque);
    }
    return true;
}

void standin_runstate_add_resume_hook(StandinMachine *m, StandinClockFn fn, void *opaque)
{
    StandinClockHook hook = {.fn = fn, .opaque = opaque};
    g_array_append_val(m->resume_hooks, hook);
}

static StandinMachine *standin_runstate_target;

void standin_runstate_set_stop_target(StandinMachine *m)
{
    standin_runstate_target = m;
}

StandinMachine *standin_runstate_stop_target(void)
{
    return standin_runstate_target;
}
