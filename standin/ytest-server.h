/*
 * The emulator side of the text test protocol: command lines in, one reply
 * line out per command ("OK ..." or "FAIL ..."), interrupt notices of the
 * intercepted lines ("IRQ raise N", "IRQ lower N") sent as they happen and
 * so always before the reply of the command that caused them.
 *
 * Input may arrive in pieces of any size; a command runs once its newline
 * has arrived. A line longer than any command can be is refused as soon as
 * it passes the bound, with one reply, and dropped up to its newline, so the
 * buffer never holds more than one bound's worth. Replies and notices leave
 * through one output function.
 */
#ifndef STANDIN_YTEST_SERVER_H
#define STANDIN_YTEST_SERVER_H

#include <glib.h>
#include <stdio.h>

#include "standin/machine.h"
#include "util/error.h"

/* Largest bulk transfer one command may ask for. */
#define STANDIN_YTEST_MAX_TRANSFER (64u << 20)
/*
 * Longest command line: the longest command is a "write" of the largest
 * transfer, two hexadecimal digits a byte, after its name, address and size
 * (well under the allowance made here for them).
 */
#define STANDIN_YTEST_MAX_LINE (2 * STANDIN_YTEST_MAX_TRANSFER + 256)
/* The most of an unknown command's name that its reply quotes. */
#define STANDIN_YTEST_MAX_QUOTED 64

/*
 * Sends text to the peer; false once nothing more can reach it (the peer
 * went away or was given up on), after which the interpreter runs no more
 * commands.
 */
typedef bool (*StandinOutputFn)(void *opaque, const char *text, size_t len);

typedef struct StandinYtest {
    StandinMachine *machine;
    FILE *log; /* or none */
    gint64 start_time;
    GString *input;  /* bytes of the command line not yet complete */
    bool discarding; /* dropping the rest of a line that was too long */
    GString *reply;
    StandinOutputFn output;
    void *output_opaque;
    bool output_lost; /* the output function gave up: stop */
} StandinYtest;

/* Opens the log when a path is given; none without one. */
StandinYtest *standin_ytest_new(StandinMachine *m, const char *log_path, StandinOutputFn output,
                                void *opaque, Error **errp);
void standin_ytest_free(StandinYtest *t);
void standin_ytest_feed(StandinYtest *t, const char *data, size_t len);
/* One informational line in the log. */
void standin_ytest_log_event(StandinYtest *t, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

#endif
