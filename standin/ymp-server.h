/*
 * The emulator side of the machine protocol: a greeting when the client
 * connects, then one JSON object per command. Until the client has sent
 * "ymp_capabilities" every other command is refused; afterwards that one is.
 * Replies echo the command's "id" when it has one.
 */
#ifndef STANDIN_YMP_SERVER_H
#define STANDIN_YMP_SERVER_H

#include <glib.h>

#include "standin/ytest-server.h"
#include "yobject/json-streamer.h"

/* Error descriptions; tests assert the same strings. */
#define STANDIN_YMP_NEEDS_NEGOTIATION "Expecting capabilities negotiation with 'ymp_capabilities'"
#define STANDIN_YMP_NEGOTIATED "Capabilities negotiation is already complete, command ignored"
#define STANDIN_YMP_NOT_FOUND "The command %s has not been found"
#define STANDIN_YMP_NOT_OBJECT "YMP input must be a JSON object"
#define STANDIN_YMP_NO_EXECUTE "YMP input lacks member 'execute'"
#define STANDIN_YMP_BAD_EXECUTE "YMP input member 'execute' must be a string"
#define STANDIN_YMP_BAD_ARGUMENTS "YMP input member 'arguments' must be an object"
#define STANDIN_YMP_BAD_MEMBER "YMP input member '%s' is unexpected"
#define STANDIN_YMP_BAD_PARAMETER "Parameter '%s' is unexpected"
#define STANDIN_YMP_BAD_ENABLE "Parameter 'enable' expects a list of capability names"
#define STANDIN_YMP_NO_CAPABILITY "Capability '%s' not available"

typedef struct StandinYmp {
    JSONMessageParser parser;
    bool negotiated;
    StandinOutputFn output;
    void *output_opaque;
} StandinYmp;

StandinYmp *standin_ymp_new(StandinOutputFn output, void *opaque);
void standin_ymp_free(StandinYmp *ymp);
void standin_ymp_greet(StandinYmp *ymp);
void standin_ymp_feed(StandinYmp *ymp, const char *data, size_t len);

#endif
