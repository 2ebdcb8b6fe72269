/*
 * The stand-in emulator: a program that plays the emulator under test for
 * the emulator driver. It connects to the test-protocol socket and to the
 * chardev sockets named on its command line, answers the text test protocol
 * over its own small machine and the machine protocol on the monitor
 * chardev, and exits with status 0 on SIGTERM or when its driver goes away.
 *
 * The in-process variant runs the same test-protocol interpreter inside the
 * caller's process for the driver's in-process instance: commands go in
 * through standin_inproc_send and replies come back synchronously through
 * the receive function given at start. One in-process stand-in at a time.
 */
#ifndef STANDIN_STANDIN_H
#define STANDIN_STANDIN_H

#include <stdbool.h>

#include "util/error.h"

/* Names a file to which every start of the stand-in appends one line. */
#define STANDIN_START_LOG_ENV "STANDIN_START_LOG"

/* The whole program; returns its exit status. */
int standin_main(int argc, char **argv);

typedef void (*StandinInprocRecvFn)(void *opaque, const char *text);

/*
 * family: what the program's name would choose ("x86_64", "ppc64"...);
 * args: the command-line options as shell words, without the program name.
 */
bool standin_inproc_start(const char *family, const char *args, StandinInprocRecvFn recv,
                          void *opaque, Error **errp);
void standin_inproc_send(void *s, const char *text);
void standin_inproc_stop(void);
/* Test-only: the running in-process stand-in's machine, for its device state. */
struct StandinMachine *standin_inproc_machine(void);

#endif
