/*
 * The sockets that carry a migration stream (migration.h) between two
 * stand-in processes, driven from the process's main loop so that both
 * protocols keep answering while a stream moves.
 *
 * The source connects to a "unix:PATH" address when "migrate" asks and
 * sends the header, then every page written so far while the machine runs
 * on, then stops it (a paused machine stays paused) and sends the pages
 * written since they went out, the virtual clock, the device sections and
 * the end record. The destination answers with one byte: 1 when it has
 * loaded the stream. Anything else, or a broken connection, fails the
 * migration; a source that was stopped for the switch-over then runs again.
 * On success the source stays stopped.
 *
 * The destination listens on its address from the start, takes one
 * connection and loads from it; the machine is not running until then. A
 * failed load ends the process with status 1.
 *
 * Statuses of "query-migrate", in order: "setup" until the header is on
 * its way, "active" during the first pass, "device" from the switch-over
 * until the destination has answered, then "completed" or "failed".
 */
#ifndef STANDIN_MIGRATION_CHANNEL_H
#define STANDIN_MIGRATION_CHANNEL_H

#include <stdint.h>

#include "standin/machine.h"
#include "util/error.h"

/*
 * Sets up the machine's migration; incoming: the address to wait on for a
 * stream, or none. step_delay_ms (test-only) paces the source: it waits
 * that long after each page and around the switch-over.
 */
bool standin_migration_init(StandinMachine *m, const char *incoming, int64_t step_delay_ms,
                            Error **errp);
void standin_migration_free(StandinMachine *m);

/* "migrate": false (and nothing changed) when the stream cannot start. */
bool standin_migration_start(StandinMachine *m, const char *uri, Error **errp);
/* The "query-migrate" status, or none before the first migration. */
const char *standin_migration_status(StandinMachine *m);
/* True while the machine waits for its incoming stream. */
bool standin_migration_incoming(StandinMachine *m);
/* The process should end with this status (a failed load), or -1. */
int standin_migration_exit_status(StandinMachine *m);

#endif
