/*
 * The machine's run state: running, or paused by "stop" (or by a device
 * whose back-end's error policy asks for it). While paused, device models
 * start no new work; what they left waiting runs, through the resume
 * hooks, when the machine goes on. The test protocol is not affected.
 *
 * Changes announce themselves with "STOP" and "RESUME" through the
 * machine's event hook; a change to the state the machine is in already
 * changes nothing and announces nothing.
 */
#ifndef STANDIN_RUNSTATE_H
#define STANDIN_RUNSTATE_H

#include "standin/machine.h"

/* The "status" text of "query-status", unless a migration notes its own. */
#define STANDIN_RUNSTATE_RUNNING "running"
#define STANDIN_RUNSTATE_PAUSED "paused"

bool standin_runstate_running(const StandinMachine *m);
const char *standin_runstate_status(const StandinMachine *m);
/* Pauses; false (and no event) when paused already. */
bool standin_runstate_stop(StandinMachine *m);
/* Goes on and runs the resume hooks; false (and no event) when running. */
bool standin_runstate_cont(StandinMachine *m);
void standin_runstate_add_resume_hook(StandinMachine *m, StandinClockFn fn, void *opaque);

/*
 * The machine the block layer's stop requests pause (an error policy of
 * "stop"), or none; the stand-in program sets it. Its run-state service
 * (runstate-service.cc, linked into the program only, in place of the
 * placeholders that end the process) stops it.
 */
void standin_runstate_set_stop_target(StandinMachine *m);
StandinMachine *standin_runstate_stop_target(void);

#endif
