/*
 * The debug log: the sink of every trace point and of diagnostic dumps that
 * go to a log rather than to the error channel.
 *
 * yova_loglevel is a plain mask read without locks by every trace point;
 * writers on any thread serialise per stream through the stdio stream lock,
 * so one message is never interleaved with another.
 */
#ifndef UTIL_LOG_H
#define UTIL_LOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>

#include <glib.h>

/* Trace points print only while this item is on. */
#define LOG_TRACE (1 << 15)

/* The log items enabled. */
extern int yova_loglevel;

/* Reads the mask without synchronisation; a trace point tests it this way. */
static inline int yova_loglevel_relaxed(void)
{
    return __atomic_load_n(&yova_loglevel, __ATOMIC_RELAXED);
}

/* True when any of the log items in mask is on. */
static inline bool yova_loglevel_mask(int mask)
{
    return (yova_loglevel_relaxed() & mask) != 0;
}

/*
 * The stream to write to, locked for the calling thread, or null while no
 * log is open. Every non-null result goes back through yova_log_unlock().
 */
FILE *yova_log_trylock(void);
void yova_log_unlock(FILE *logfile);

/* Formats one message into the log; nothing while no log is open. */
void yova_log(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

/*
 * Applies a new mask, keeping the log file; the trace item is always added,
 * and the first configuration opens the log on standard error.
 */
bool yova_set_log(int log_flags);

#endif
