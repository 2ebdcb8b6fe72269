/*
 * The emulator side of the machine protocol: a greeting when the client
 * connects, then one JSON object per command. Until the client has sent
 * "ymp_capabilities" every other command is refused; afterwards that one is.
 * Replies echo the command's "id" when it has one.
 *
 * Clients end each command with a newline. A malformed value gets one
 * error reply; the rest of its line is dropped and parsing starts afresh on
 * the next line, so however many ways a value is broken, a client that pairs
 * replies with commands stays in step. An "id" is echoed as it came, so one
 * holding a number JSON cannot carry (an overflowing 1e999) is refused.
 *
 * Events a command causes are queued while it runs and sent after its
 * reply, so a client always reads the reply first. Descriptors that arrive
 * with a command are offered to that command ("getfd" keeps one under a
 * name) and closed once it has run.
 */
#ifndef STANDIN_YMP_SERVER_H
#define STANDIN_YMP_SERVER_H

#include <glib.h>

#include <span>

#include "standin/machine.h"
#include "standin/ytest-server.h"
#include "yobject/json-streamer.h"
#include "yobject/ydict.h"

/* Reason of the "RESET" event of a reset asked for over the protocol. */
#define STANDIN_YMP_RESET_REASON "host-ymp-system-reset"
/* The one protocol "add_client" serves: another machine-protocol client. */
#define STANDIN_YMP_CLIENT_PROTOCOL "ymp"

/* Takes over a connected descriptor as a new client; false with errp set. */
typedef bool (*StandinYmpClientFn)(void *opaque, int fd, Error **errp);

typedef struct StandinYmp {
    JSONMessageParser parser;
    bool negotiated;
    StandinMachine *machine;
    StandinOutputFn output;
    void *output_opaque;
    bool output_lost;              /* the output function gave up: run nothing more */
    bool resyncing;                /* a malformed value was answered: drop to the newline */
    StandinYmpClientFn add_client; /* none: "add_client" is refused */
    void *client_opaque;
    GArray *received_fds;  /* int: arrived with the command in hand */
    GHashTable *named_fds; /* "getfd" name -> descriptor */
    GQueue events;         /* YDict: to send after the current reply */
    bool in_command;       /* a command runs: its reply goes first */
} StandinYmp;

StandinYmp *standin_ymp_new(StandinMachine *m, StandinOutputFn output, void *opaque);
void standin_ymp_free(StandinYmp *ymp);
void standin_ymp_set_client_hook(StandinYmp *ymp, StandinYmpClientFn fn, void *opaque);
void standin_ymp_greet(StandinYmp *ymp);
/* Descriptors that came with the bytes fed next; the server owns them. */
void standin_ymp_receive_fds(StandinYmp *ymp, const int *fds, size_t count);
void standin_ymp_feed(StandinYmp *ymp, const char *data, size_t len);

/* For command handlers: queues an event (takes over data, which may be none). */
void standin_ymp_event(StandinYmp *ymp, const char *name, YDict *data);
/* For devices: sends an event now, or after the reply of a command that runs. */
void standin_ymp_event_now(StandinYmp *ymp, const char *name, YDict *data);

/* The command handlers, in ymp-commands.cc. */
typedef YObject *(*StandinYmpHandler)(StandinYmp *ymp, YDict *args, Error **errp);

typedef struct StandinYmpCommand {
    const char *name;
    bool before_negotiation; /* allowed only then; else only after */
    StandinYmpHandler handler;
} StandinYmpCommand;

const StandinYmpCommand *standin_ymp_machine_commands(size_t *count);

typedef struct StandinYmpParam {
    const char *name;
    YType type; /* YTYPE_NONE: any value */
    bool optional;
} StandinYmpParam;

/*
 * Every listed parameter that is not optional must be there, with its type;
 * others are refused unless the command takes any extra ones.
 */
bool standin_ymp_check_args(YDict *args, std::span<const StandinYmpParam> params,
                            bool extra_allowed, Error **errp);

/* Guest-memory dumps, in ymp-dump.cc. */
YObject *standin_ymp_query_dump_capability(StandinYmp *ymp, YDict *args, Error **errp);
YObject *standin_ymp_dump_guest_memory(StandinYmp *ymp, YDict *args, Error **errp);

#endif
