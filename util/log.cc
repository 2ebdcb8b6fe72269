/*
 * The debug log.
 *
 * The log stays closed (every message dropped) until the first configuration
 * publishes a stream. The global stream is read by writers on any thread
 * inside an RCU read-side section that lasts until yova_log_unlock(); it is
 * replaced only under global_mutex, and a replaced file is closed after a
 * grace period, so no writer ever sees it closed. Per-thread files belong to
 * their thread alone and need no RCU.
 *
 * Once per-thread mode is on, it stays on and the name template stays fixed:
 * threads that opened their files cannot be told to reopen them.
 */
#include "util/log.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/host-os.h"
#include "util/log-messages.h"
#include "util/notify.h"
#include "util/oslib-posix.h"
#include "util/range.h"
#include "util/rcu.h"
#include "util/thread.h"

// Replaced as a whole by yova_set_log_internal() while trace points may be reading it, hence the
// atomic store there. It starts at 0, so no item is on before the first configuration.
int yova_loglevel;

// Lookups walk this table until they meet a zero mask, so the empty row must stay last. LOG_TRACE
// has no row, because yova_str_to_log_mask() recognises its "trace:" prefix separately.
const YovaLogItem yova_log_items[] = {
    {CPU_LOG_TB_OUT_ASM, "out_asm", "show generated host assembly code for each compiled TB"},
    {CPU_LOG_TB_IN_ASM, "in_asm", "show target assembly code for each compiled TB"},
    {CPU_LOG_TB_OP, "op", "show micro ops for each compiled TB"},
    {CPU_LOG_TB_OP_OPT, "op_opt", "show micro ops after optimization"},
    {CPU_LOG_TB_OP_IND, "op_ind", "show micro ops before indirect lowering"},
    {CPU_LOG_INT, "int", "show interrupts/exceptions in short format"},
    {CPU_LOG_EXEC, "exec", "show trace before each executed TB (lots of logs)"},
    {CPU_LOG_TB_CPU, "cpu", "show CPU registers before entering a TB (lots of logs)"},
    {CPU_LOG_TB_FPU, "fpu", "include FPU registers in the 'cpu' logging"},
    {CPU_LOG_MMU, "mmu", "log MMU-related activities"},
    {CPU_LOG_PCALL, "pcall", "x86 only: show protected mode far calls/returns/exceptions"},
    {CPU_LOG_RESET, "cpu_reset", "show CPU state before CPU resets"},
    {LOG_UNIMP, "unimp", "log unimplemented functionality"},
    {LOG_GUEST_ERROR, "guest_errors",
     "log when the guest OS does something invalid (eg accessing a\n"
     "non-existent register)"},
    {CPU_LOG_PAGE, "page", "dump pages at beginning of user mode emulation"},
    {CPU_LOG_TB_NOCHAIN, "nochain",
     "do not chain compiled TBs so that \"exec\" and \"cpu\" show\n"
     "complete traces"},
    {LOG_STRACE, "strace", "log every user-mode syscall, its input, and its result"},
    {LOG_PER_THREAD, "tid", "open a separate log file per thread; filename must contain '%d'"},
    {CPU_LOG_TB_VPU, "vpu", "include VPU registers in the 'cpu' logging"},
    {LOG_INVALID_MEM, "invalid_mem", "log invalid memory accesses"},
    {0, NULL, NULL},
};

/* Guards the configuration below: the name, the mode and the global stream. */
static YovaMutex global_mutex;
// Null means standard error. In per-thread mode this holds the template with its "%d" still in
// place; otherwise it is the finished name, with any process id already filled in.
static char *global_filename;
static std::atomic<FILE *> global_file;
// Goes from false to true and is never cleared, which lets writers read global_filename without
// the mutex once they have seen true.
static std::atomic<bool> log_per_thread;

// Null until this thread logs its first message in per-thread mode. yova_log_unlock() also
// compares against it to tell a private stream from the global one.
static thread_local FILE *thread_file;
static thread_local Notifier thread_cleanup_notifier;

/* The address filter: null for none, else a GArray of Range. */
static GArray *debug_regions;

// Carries a retired stream to rcu_close_file(), which gets back from the embedded head to this
// structure.
typedef struct RCUCloseFILE {
    struct rcu_head rcu;
    FILE *fd;
} RCUCloseFILE;

// Runs before main(), so the mutex is ready for the first configuration call.
__attribute__((constructor)) static void startup(void)
{
    yova_mutex_init(&global_mutex);
}

/*
 * A validated template with its one "%d" replaced by n. Done by hand rather
 * than through printf, so the name never serves as a format.
 */
static char *log_name_from_template(const char *tmpl, int n)
{
    // The template must already have passed valid_filename_template(), since a missing "%" would
    // leave pct null. For "log-%d.txt" and n = 42, the prefix is the 4 characters "log-", and pct
    // + 2 skips "%d" to reach ".txt", giving "log-42.txt".
    const char *pct = strchr(tmpl, '%');

    return g_strdup_printf("%.*s%d%s", (int)(pct - tmpl), tmpl, n, pct + 2);
}

// Prefers the thread's own file, then opens one if per-thread mode is on, and otherwise borrows
// the global stream. A null result leaves no stream lock and no read-side section behind, so the
// caller has nothing to release.
FILE *yova_log_trylock_with_err(Error **errp)
{
    FILE *logfile = thread_file;

    if (!logfile) {
        // The acquire load pairs with the release store in yova_set_log_internal(): a thread that
        // sees true also sees the template stored before it.
        if (log_per_thread.load(std::memory_order_acquire)) {
            /* The template is fixed once per-thread mode is on. */
            int tid = yova_get_thread_id();
            g_autofree char *filename = log_name_from_template(global_filename, tid);

            logfile = fopen(filename, "w");
            if (!logfile) {
                error_setg_errno(errp, errno, YOVA_LOG_ERR_OPEN_THREAD, filename, tid);
                // thread_file stays null here, so the thread's next message tries to open the file
                // again.
                return NULL;
            }
            thread_file = logfile;
            thread_cleanup_notifier.notify = yova_log_thread_cleanup;
            // Registered once per opened file, so that the stream is closed when the thread exits.
            yova_thread_atexit_add(&thread_cleanup_notifier);
        } else {
            // The section must begin before the pointer is loaded; otherwise the stream could be
            // retired and closed between the load and its use.
            rcu_read_lock();
            logfile = global_file.load(std::memory_order_acquire);
            if (!logfile) {
                rcu_read_unlock();
                return NULL;
            }
        }
    }
    flockfile(logfile);
    return logfile;
}

FILE *yova_log_trylock(void)
{
    return yova_log_trylock_with_err(NULL);
}

void yova_log_unlock(FILE *logfile)
{
    if (!logfile) {
        return;
    }
    // The order matters: flushing under the stream lock keeps the message whole, and both calls
    // touch the stream, so they must come before the read-side section ends and allows it to be
    // closed.
    fflush(logfile);
    funlockfile(logfile);
    /* Only the global stream was taken inside a read-side section. */
    if (logfile != thread_file) {
        rcu_read_unlock();
    }
}

// Does not test yova_loglevel; choosing whether an item is logged is left to the caller.
void yova_log(const char *fmt, ...)
{
    g_autofree char *timestr = NULL;
    va_list ap;

    // The time is taken before waiting for the stream lock, so it marks the call rather than the
    // write, and lines from different threads can appear out of time order.
    if (message_with_timestamp) {
        GDateTime *dt = yova_host_now_utc();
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

bool yova_log_enabled(void)
{
    // Relaxed loads are enough because the pointer is compared with null and not followed. In
    // per-thread mode the answer is true even before this thread has opened its file.
    return log_per_thread.load(std::memory_order_relaxed) ||
           global_file.load(std::memory_order_relaxed) != NULL;
}

bool yova_log_separate(void)
{
    if (log_per_thread.load(std::memory_order_relaxed)) {
        return true;
    }
    // The stream is only compared, never dereferenced, so no read-side section is needed.
    FILE *logfile = global_file.load(std::memory_order_relaxed);
    return logfile && logfile != stderr;
}

void yova_log_thread_cleanup(Notifier *n, void *unused)
{
    (void)n;
    (void)unused;
    if (thread_file && thread_file != stderr) {
        fclose(thread_file);
    }
    // Keeps a later yova_log_trylock() on this thread from handing out the closed stream.
    thread_file = NULL;
}

// Called after the grace period, when no writer can still hold the stream; it owns both the stream
// and the structure and releases both.
static void rcu_close_file(struct rcu_head *head)
{
    RCUCloseFILE *r = container_of(head, RCUCloseFILE, rcu);

    fclose(r->fd);
    g_free(r);
}

typedef enum LogNameKind {
    LOG_NAME_ERROR,  /* rejected, error set */
    LOG_NAME_STDERR, /* no name: standard error */
    LOG_NAME_COPY,   /* used as it stands */
    LOG_NAME_PID,    /* a template to fill with the process id */
} LogNameKind;

// Decides how a name will be used without changing anything, so a caller can reject it before
// touching the configuration.
static LogNameKind valid_filename_template(const char *filename, bool per_thread, Error **errp)
{
    if (filename) {
        const char *pct = strchr(filename, '%');
        if (pct) {
            // Testing for 'd' first guarantees that pct + 2 is still within the string. "a%d.log"
            // passes, while "a%s", "a%%" and "%d-%d" are rejected.
            if (pct[1] != 'd' || strchr(pct + 2, '%')) {
                error_setg(errp, YOVA_LOG_ERR_BAD_TEMPLATE, filename);
                return LOG_NAME_ERROR;
            }
            // Per-thread mode keeps the "%d" for each thread to fill in; otherwise the process id
            // replaces it once.
            return per_thread ? LOG_NAME_COPY : LOG_NAME_PID;
        }
    }
    // Reached with no name or a name without "%", where all threads would share one file name.
    if (per_thread) {
        error_setg(errp, YOVA_LOG_ERR_TID_TEMPLATE);
        return LOG_NAME_ERROR;
    }
    return filename ? LOG_NAME_COPY : LOG_NAME_STDERR;
}

// Settles the name and mode first, then the mask, then the stream, so a rejected name returns
// before anything has changed. With changed_name false, filename is ignored; with it true, a null
// filename selects standard error.
static bool yova_set_log_internal(const char *filename, bool changed_name, int log_flags,
                                  Error **errp)
{
    YovaMutexGuard guard(&global_mutex);
    bool per_thread;

    if (log_per_thread.load(std::memory_order_relaxed)) {
        if (changed_name) {
            error_setg(errp, YOVA_LOG_ERR_TID_RENAME);
            return false;
        }
        if (valid_filename_template(global_filename, true, errp) == LOG_NAME_ERROR) {
            return false;
        }
        per_thread = true;
    } else {
        /* Per-thread mode goes only with a name given now or none stored yet. */
        if (global_filename) {
            log_flags &= ~LOG_PER_THREAD;
        }
        per_thread = log_flags & LOG_PER_THREAD;

        if (changed_name) {
            char *newname = NULL;

            switch (valid_filename_template(filename, per_thread, errp)) {
            case LOG_NAME_ERROR:
                return false;
            case LOG_NAME_STDERR:
                break;
            case LOG_NAME_COPY:
                newname = g_strdup(filename);
                break;
            case LOG_NAME_PID:
                newname = log_name_from_template(filename, getpid());
                break;
            }
            g_free(global_filename);
            global_filename = newname;
        } else if (per_thread &&
                   valid_filename_template(global_filename, true, errp) == LOG_NAME_ERROR) {
            return false;
        }
        if (per_thread) {
            // Stored after global_filename is in place, because this release is what makes the
            // template visible to threads that do not take the mutex.
            log_per_thread.store(true, std::memory_order_release);
        }
    }

    // The mode lives in log_per_thread, so its request bit is removed here. For example,
    // LOG_GUEST_ERROR alone (0x800) is stored as 0x8800 once LOG_TRACE is added.
    __atomic_store_n(&yova_loglevel, (log_flags & ~LOG_PER_THREAD) | LOG_TRACE,
                     __ATOMIC_RELAXED);

    FILE *logfile = global_file.load(std::memory_order_relaxed);
    if (logfile) {
        fflush(logfile);
        // Standard error is never closed. For a file, the pointer is cleared before the close is
        // queued, so readers arriving later cannot pick up the old stream.
        if (changed_name && logfile != stderr) {
            RCUCloseFILE *r = g_new0(RCUCloseFILE, 1);
            r->fd = logfile;
            global_file.store(NULL, std::memory_order_release);
            call_rcu1(&r->rcu, rcu_close_file);
        }
        // With an unchanged name the open stream is kept, so changing only the mask does not
        // truncate the file. In per-thread mode each thread opens its own file later.
        if (!changed_name || per_thread) {
            return true;
        }
    } else if (per_thread) {
        return true;
    }

    if (!global_filename) {
        logfile = stderr;
    } else {
        logfile = fopen(global_filename, "w");
        // By now the new name and mask are in force. If an old file was retired above, the log
        // stays closed until a later configuration opens a stream.
        if (!logfile) {
            error_setg_errno(errp, errno, YOVA_LOG_ERR_OPEN, global_filename);
            return false;
        }
    }
    global_file.store(logfile, std::memory_order_release);
    return true;
}

// Passes no error pointer, so the caller learns of a failure only from the false result.
bool yova_set_log(int log_flags)
{
    return yova_set_log_internal(NULL, false, log_flags, NULL);
}

bool yova_set_log_filename(const char *filename, Error **errp)
{
    // The stored mask never contains LOG_PER_THREAD, so this call cannot turn per-thread mode on;
    // yova_set_log_filename_flags() can.
    return yova_set_log_internal(filename, true, yova_loglevel, errp);
}

bool yova_set_log_filename_flags(const char *name, int flags, Error **errp)
{
    return yova_set_log_internal(name, true, flags, errp);
}

// Null until registered; a "trace:" item then still sets LOG_TRACE but switches no events on.
static void (*trace_enabler)(const char *pattern);

void yova_log_set_trace_enabler(void (*enable)(const char *pattern))
{
    trace_enabler = enable;
}

// "in_asm,int" gives 2 | 16 = 18. An empty string has no items and also gives 0, the same result
// as an unknown item.
int yova_str_to_log_mask(const char *str)
{
    g_auto(GStrv) parts = g_strsplit(str, ",", 0);
    int mask = 0;

    for (char **tmp = parts; *tmp; tmp++) {
        const char *item = *tmp;

        if (g_str_equal(item, "all")) {
            for (const YovaLogItem *li = yova_log_items; li->mask; li++) {
                mask |= li->mask;
            }
        } else if (g_str_has_prefix(item, "trace:") && item[6]) {
            if (trace_enabler) {
                trace_enabler(item + 6);
            }
            mask |= LOG_TRACE;
        } else {
            const YovaLogItem *li = yova_log_items;
            while (li->mask && !g_str_equal(item, li->name)) {
                li++;
            }
            if (!li->mask) {
                return 0;
            }
            mask |= li->mask;
        }
    }
    return mask;
}

void yova_print_log_usage(FILE *f)
{
    fprintf(f, "Log items (comma separated):\n");
    for (const YovaLogItem *item = yova_log_items; item->mask; item++) {
        fprintf(f, "%-15s %s\n", item->name, item->help);
    }
    fprintf(f, "trace:PATTERN   enable trace events\n");
    fprintf(f, "\nUse \"-d trace:help\" to get a list of trace events.\n\n");
}

/* Parses one filter item into *range. */
static bool dfilter_parse_item(const char *item, Range *range, Error **errp)
{
    // '-' is looked for first, then '+', then "..", and the first kind found decides the form of
    // the item.
    const char *op = strchr(item, '-');
    int oplen = 1;

    if (!op) {
        op = strchr(item, '+');
    }
    if (!op) {
        op = strstr(item, "..");
        oplen = 2;
    }
    if (!op) {
        error_setg(errp, YOVA_LOG_ERR_BAD_RANGE_SPEC);
        return false;
    }

    uint64_t a, b;
    const char *end;
    // The left number must end exactly at the operator, so stray text between them is an error.
    if (yova_strtou64(item, &end, 0, &a) < 0 || end != op) {
        error_setg(errp, YOVA_LOG_ERR_LEFT_NUMBER, oplen, op);
        return false;
    }
    if (yova_strtou64(op + oplen, NULL, 0, &b) < 0) {
        error_setg(errp, YOVA_LOG_ERR_RIGHT_NUMBER, oplen, op);
        return false;
    }

    switch (*op) {
    case '+':
        /* A zero length would wrap to a range ending below its start. */
        range->lob = a;
        range->upb = b ? a + (b - 1) : 0;
        // Zero needs its own test: "0+0" gives 0 to 0, which the wrap test alone would accept.
        // "0x1000+0x100" gives 0x1000 to 0x10ff, and a sum past the 64-bit limit wraps below a and
        // is rejected.
        if (!b || range->upb < a) {
            error_setg(errp, YOVA_LOG_ERR_INVALID_RANGE);
            return false;
        }
        return true;
    case '-':
        // Both ends are inclusive, so "0x1000-0x100" gives 0xf01 to 0x1000. The subtraction may
        // wrap, but the test below rejects that: "7-8" gives 0 to 7, while "7-9" fails because 8 >
        // 7.
        range->lob = a - (b - 1);
        range->upb = a;
        if (!b || b - 1 > a) {
            error_setg(errp, YOVA_LOG_ERR_INVALID_RANGE);
            return false;
        }
        return true;
    default:
        range->lob = a;
        range->upb = b;
        if (a > b) {
            error_setg(errp, YOVA_LOG_ERR_INVALID_RANGE);
            return false;
        }
        return true;
    }
}

bool yova_set_dfilter_ranges(const char *filter_spec, Error **errp)
{
    g_auto(GStrv) ranges = g_strsplit(filter_spec, ",", 0);

    // The old filter is dropped before parsing starts, so a failing specification does not bring
    // it back.
    if (debug_regions) {
        g_array_unref(debug_regions);
    }
    // The count only reserves room; the length starts at 0 and grows with each range appended.
    debug_regions = g_array_sized_new(FALSE, FALSE, sizeof(Range), g_strv_length(ranges));

    for (char **item = ranges; *item; item++) {
        Range range;

        if (!dfilter_parse_item(*item, &range, errp)) {
            return false;
        }
        g_array_append_val(debug_regions, range);
    }
    return true;
}

// Without a filter every address passes, but a filter holding no ranges matches none. Ranges may
// overlap and need no order, since the first match ends the scan.
bool yova_log_in_addr_range(uint64_t addr)
{
    if (!debug_regions) {
        return true;
    }
    for (guint i = 0; i < debug_regions->len; i++) {
        const Range *range = &g_array_index(debug_regions, Range, i);
        if (addr >= range->lob && addr <= range->upb) {
            return true;
        }
    }
    return false;
}
