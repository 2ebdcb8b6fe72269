/*
 * The debug log: the sink of every trace point and of diagnostic dumps that
 * go to a log rather than to the error channel.
 *
 * yova_loglevel is a plain mask read without locks by every trace point;
 * writers on any thread serialise per stream through the stdio stream lock,
 * so one message is never interleaved with another. Configuration is
 * serialised by the log mutex; the global stream is replaced under RCU, so
 * a writer holding it finishes before it is closed. Per-thread mode gives
 * each thread a file of its own, named from a template, and once on it stays
 * on for the life of the process.
 */
#ifndef UTIL_LOG_H
#define UTIL_LOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <glib.h>

struct Error;
struct Notifier;

/* Log items. */
#define CPU_LOG_TB_OUT_ASM (1 << 0)
#define CPU_LOG_TB_IN_ASM (1 << 1)
#define CPU_LOG_TB_OP (1 << 2)
#define CPU_LOG_TB_OP_OPT (1 << 3)
#define CPU_LOG_INT (1 << 4)
#define CPU_LOG_EXEC (1 << 5)
#define CPU_LOG_PCALL (1 << 6)
#define CPU_LOG_TB_CPU (1 << 8)
#define CPU_LOG_RESET (1 << 9)
#define LOG_UNIMP (1 << 10)
#define LOG_GUEST_ERROR (1 << 11)
#define CPU_LOG_MMU (1 << 12)
#define CPU_LOG_TB_NOCHAIN (1 << 13)
#define CPU_LOG_PAGE (1 << 14)
/* Trace points print only while this item is on. */
#define LOG_TRACE (1 << 15)
#define CPU_LOG_TB_OP_IND (1 << 16)
#define CPU_LOG_TB_FPU (1 << 17)
#define LOG_STRACE (1 << 19)
/* A request for per-thread files; never left set in yova_loglevel. */
#define LOG_PER_THREAD (1 << 20)
#define CPU_LOG_TB_VPU (1 << 21)
#define LOG_INVALID_MEM (1 << 23)

typedef struct YovaLogItem {
    int mask;
    const char *name;
    const char *help;
} YovaLogItem;

/* The log items by name, ending with a zero mask. */
extern const YovaLogItem yova_log_items[];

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

/* True when messages go somewhere: per-thread files or a global stream. */
bool yova_log_enabled(void);
/* True when messages do not share standard error with the reports. */
bool yova_log_separate(void);

/*
 * The stream to write to, locked for the calling thread, or null while no
 * log is open. Every non-null result goes back through yova_log_unlock();
 * in between, the caller is inside an RCU read-side section unless the
 * stream is the thread's own file.
 */
FILE *yova_log_trylock(void);
FILE *yova_log_trylock_with_err(struct Error **errp);
void yova_log_unlock(FILE *logfile);

/* Formats one message into the log; nothing while no log is open. */
void yova_log(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

/*
 * Configuration. The trace item is always added; the first configuration
 * opens the log on standard error or on the named file. A name holding "%"
 * must hold exactly one "%d": the process id in the global file's name, the
 * thread id in per-thread mode (LOG_PER_THREAD in the mask).
 */
bool yova_set_log(int log_flags);
bool yova_set_log_filename(const char *filename, struct Error **errp);
bool yova_set_log_filename_flags(const char *name, int flags, struct Error **errp);

/*
 * "in_asm,int", "all" or "trace:PATTERN" items to a mask; 0 when an item is
 * unknown. A trace item switches on the matching trace events.
 */
int yova_str_to_log_mask(const char *str);
void yova_print_log_usage(FILE *f);

/*
 * What a "trace:PATTERN" item calls to switch events on: the trace library,
 * which lies above the log, registers it from a start-up constructor.
 */
void yova_log_set_trace_enabler(void (*enable)(const char *pattern));

/*
 * The address filter: comma-separated ranges "a-b" (the b addresses ending
 * at a), "a+b" (the b addresses from a) or "a..b" (a to b). Ranges parsed
 * before a failing item stay in the filter.
 */
bool yova_set_dfilter_ranges(const char *filter_spec, struct Error **errp);
bool yova_log_in_addr_range(uint64_t addr);

/* Closes the calling thread's own log file; run when the thread exits. */
void yova_log_thread_cleanup(struct Notifier *n, void *unused);

#endif
