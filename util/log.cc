/*
 * The debug log.
 *
 * The log stays closed (every message dropped) until the first configuration
 * publishes a stream. The published stream is read with acquire semantics by
 * writers on any thread and set only by configuration on the main thread;
 * once standard error is published it is never withdrawn, so a writer may
 * keep using the stream it read for the whole of one message.
 */
#include "util/log.h"

#include "util/error-report.h"

int yova_loglevel;

static FILE *global_file;

FILE *yova_log_trylock(void)
{
    FILE *logfile = __atomic_load_n(&global_file, __ATOMIC_ACQUIRE);

    if (logfile) {
        flockfile(logfile);
    }
    return logfile;
}

void yova_log_unlock(FILE *logfile)
{
    if (logfile) {
        fflush(logfile);
        funlockfile(logfile);
    }
}

void yova_log(const char *fmt, ...)
{
    g_autofree char *timestr = NULL;
    va_list ap;

    if (message_with_timestamp) {
        GDateTime *dt = g_date_time_new_now_utc();
        timestr = g_date_time_format_iso8601(dt);
        g_date_time_unref(dt);
    }

    FILE *logfile = yova_log_trylock();
    if (!logfile) {
        return;
    }
    if (timestr) {
        fprintf(logfile, "%s ", timestr);
    }
    va_start(ap, fmt);
    vfprintf(logfile, fmt, ap);
    va_end(ap);
    yova_log_unlock(logfile);
}

bool yova_set_log(int log_flags)
{
    __atomic_store_n(&yova_loglevel, log_flags | LOG_TRACE, __ATOMIC_RELAXED);
    if (!__atomic_load_n(&global_file, __ATOMIC_RELAXED)) {
        __atomic_store_n(&global_file, stderr, __ATOMIC_RELEASE);
    }
    return true;
}
