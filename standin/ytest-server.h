/*
 * The emulator side of the text test protocol: command lines in, one reply
 * line out per command ("OK ..." or "FAIL ..."), interrupt notices of the
 * intercepted lines ("IRQ raise N", "IRQ lower N") sent as they happen and
 * so always before the reply of the command that caused them.
 *
 * Input may arrive in pieces of any size; a command runs once its newline
 * has arrived. Replies and notices leave through one output function.
 */
#ifndef STANDIN_YTEST_SERVER_H
#define STANDIN_YTEST_SERVER_H

#include <glib.h>
#include <stdio.h>

#include "standin/machine.h"
#include "util/error.h"

/* Largest bulk transfer one command may ask for. */
#define STANDIN_YTEST_MAX_TRANSFER (64u << 20)

typedef void (*StandinOutputFn)(void *opaque, const char *text, size_t len);

typedef struct StandinYtest {
    StandinMachine *machine;
    FILE *log;              /* or none */
    gint64 start_time;
    GString *input;         /* bytes of the command line not yet complete */
    GString *reply;
    StandinOutputFn output;
    void *output_opaque;
} StandinYtest;

/* Opens the log when a path is given; none without one. */
StandinYtest *standin_ytest_new(StandinMachine *m, const char *log_path,
                                StandinOutputFn output, void *opaque, Error **errp);
void standin_ytest_free(StandinYtest *t);
void standin_ytest_feed(StandinYtest *t, const char *data, size_t len);
/* One informational line in the log. */
void standin_ytest_log_event(StandinYtest *t, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

#endif
