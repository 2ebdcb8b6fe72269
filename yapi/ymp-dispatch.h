/*
 * The server side of the machine control protocol: a registry of named
 * commands, the dispatcher that turns one request dictionary into one
 * response dictionary, the error-response and event-dictionary builders,
 * and the machine-protocol flavours of the value-tree visitors.
 *
 * Registries are filled at start-up and only read afterwards; dispatch runs
 * in the main thread, directly or inside the monitor's coroutine.
 */
#ifndef YAPI_YMP_DISPATCH_H
#define YAPI_YMP_DISPATCH_H

#include <stdbool.h>
#include <stdint.h>

#include "util/error.h"
#include "util/queue.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yobject/ydict.h"
#include "yobject/yobject.h"

typedef struct Monitor Monitor;

/* On success a handler may leave *ret null; on failure it sets the error. */
typedef void YmpCommandFunc(YDict *args, YObject **ret, Error **errp);

typedef enum YmpCommandOptions {
    YCO_NO_OPTIONS = 0,
    /* The command sends no success response. */
    YCO_NO_SUCCESS_RESP = 1 << 0,
    /* The command may run out of band, through "exec-oob". */
    YCO_ALLOW_OOB = 1 << 1,
    /* The handler runs in coroutine context; never with YCO_ALLOW_OOB. */
    YCO_COROUTINE = 1 << 3,
} YmpCommandOptions;

typedef struct YmpCommandEntry {
    const char *name;
    YmpCommandFunc *fn;
    YmpCommandOptions options;
    uint64_t special_features;
    YTAILQ_ENTRY(YmpCommandEntry) node;
    bool enabled;
    const char *disable_reason;
} YmpCommandEntry;

typedef YTAILQ_HEAD(YmpCommandList, YmpCommandEntry) YmpCommandList;

/* The names of the error classes, indexed by ErrorClass. */
extern const YEnumLookup YapiErrorClass_lookup;

/* Appends an enabled entry; the name is kept, not copied. */
void ymp_register_command(YmpCommandList *cmds, const char *name, YmpCommandFunc *fn,
                          YmpCommandOptions options, uint64_t special_features);
/* The first entry registered under name, or null. */
const YmpCommandEntry *ymp_find_command(const YmpCommandList *cmds, const char *name);
/* Disables the first entry of that name; the reason is kept, not copied. */
void ymp_disable_command(YmpCommandList *cmds, const char *name, const char *reason);
void ymp_enable_command(YmpCommandList *cmds, const char *name);

bool ymp_command_is_enabled(const YmpCommandEntry *cmd);
const char *ymp_command_name(const YmpCommandEntry *cmd);
bool ymp_has_success_response(const YmpCommandEntry *cmd);

typedef void YmpCommandIter(const YmpCommandEntry *cmd, void *opaque);
/* Calls fn for every entry, in registration order. */
void ymp_for_each_command(const YmpCommandList *cmds, YmpCommandIter *fn, void *opaque);

/* True for a request with "exec-oob" and without "execute". */
bool ymp_is_oob(const YDict *dict);

/*
 * Runs one request. Returns the response dictionary (the caller owns it),
 * or null for a successful command that sends no success response.
 */
YDict *ymp_dispatch(const YmpCommandList *cmds, YObject *request, bool allow_oob,
                    Monitor *cur_mon);

/* {"error": {"class": ..., "desc": ...}}; consumes err. */
YDict *ymp_error_response(Error *err);

/* {"event": name, "timestamp": {"seconds": ..., "microseconds": ...}}. */
YDict *ymp_event_build_dict(const char *event_name);

/* The value-tree visitors with the global compatibility policy copied in. */
Visitor *yobject_input_visitor_new_ymp(YObject *obj);
Visitor *yobject_output_visitor_new_ymp(YObject **result);

#endif
