/*
 * Report lines, the location stack and the error channel.
 *
 * A report line is written piece by piece through the error channel: an
 * optional UTC timestamp, an optional guest name, the program name, the
 * current location, the "warning: " or "info: " tag and the message. Reports
 * take no lock, so lines from several threads may interleave piece by piece.
 * The location stack and the settings below belong to the main thread.
 */
#include "util/error-report.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "util/error-report-messages.h"
#include "util/host-os.h"

bool message_with_timestamp;
bool error_with_guestname;
const char *error_guest_name;

static constexpr const char REPORT_LOG_DOMAINS_ALL[] = "all";
static constexpr const char REPORT_SILENT_ENV[] = "YTEST_SILENT_ERRORS";
static constexpr const char REPORT_DEBUG_ENV[] = "G_MESSAGES_DEBUG";

enum ReportType {
    REPORT_TYPE_ERROR,
    REPORT_TYPE_WARNING,
    REPORT_TYPE_INFO,
};

/* The bottom of the location stack; never popped. */
static Location std_loc = {.kind = LOC_NONE, .num = 0, .ptr = nullptr, .prev = nullptr};
static Location *cur_loc = &std_loc;

/* Copy of G_MESSAGES_DEBUG taken by error_init; null while it is unset. */
static char *yova_glog_domains;

/* The error channel. */
int error_vprintf(const char *fmt, va_list ap)
{
    /* Inside a test run the test log keeps expected failures out of stderr. */
    if (g_test_initialized() && !g_test_subprocess() && getenv(REPORT_SILENT_ENV)) {
        char *msg = g_strdup_vprintf(fmt, ap);
        int len = (int)strlen(msg);
        g_test_message("%s", msg);
        g_free(msg);
        return len;
    }
    return vfprintf(stderr, fmt, ap);
}

int error_vprintf_unless_ymp(const char *fmt, va_list ap)
{
    return error_vprintf(fmt, ap);
}

int error_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = error_vprintf(fmt, ap);
    va_end(ap);
    return ret;
}

Location *loc_push_restore(Location *loc)
{
    assert(!loc->prev);
    loc->prev = cur_loc;
    cur_loc = loc;
    return loc;
}

Location *loc_push_none(Location *loc)
{
    loc->kind = LOC_NONE;
    loc->prev = nullptr;
    return loc_push_restore(loc);
}

Location *loc_pop(Location *loc)
{
    assert(cur_loc == loc && loc->prev);
    cur_loc = loc->prev;
    loc->prev = nullptr;
    return loc;
}

Location *loc_save(Location *loc)
{
    loc->kind = cur_loc->kind;
    loc->num = cur_loc->num;
    loc->ptr = cur_loc->ptr;
    loc->prev = nullptr;
    return loc;
}

void loc_restore(Location *loc)
{
    assert(!loc->prev);
    cur_loc->kind = loc->kind;
    cur_loc->num = loc->num;
    cur_loc->ptr = loc->ptr;
}

void loc_set_none(void)
{
    cur_loc->kind = LOC_NONE;
}

void loc_set_cmdline(char **argv, int idx, int cnt)
{
    cur_loc->kind = LOC_CMDLINE;
    cur_loc->num = cnt;
    cur_loc->ptr = argv + idx;
}

void loc_set_file(const char *fname, int lno)
{
    assert(fname || cur_loc->kind == LOC_FILE);
    cur_loc->kind = LOC_FILE;
    cur_loc->num = lno;
    if (fname) {
        cur_loc->ptr = fname;
    }
}

/* Program name and current location, the part of a line before the tag. */
static void error_print_loc(void)
{
    const char *sep = "";
    const char *prgname = g_get_prgname();
    if (prgname) {
        error_printf("%s:", prgname);
        sep = " ";
    }

    switch (cur_loc->kind) {
    case LOC_CMDLINE: {
        char *const *argp = static_cast<char *const *>(cur_loc->ptr);
        for (int i = 0; i < cur_loc->num; i++) {
            error_printf("%s%s", sep, argp[i]);
            sep = " ";
        }
        error_printf(": ");
        break;
    }
    case LOC_FILE:
        error_printf("%s:", static_cast<const char *>(cur_loc->ptr));
        if (cur_loc->num) {
            error_printf("%d:", cur_loc->num);
        }
        error_printf(" ");
        break;
    default:
        error_printf("%s", sep);
    }
}

static void G_GNUC_PRINTF(2, 0) vreport(ReportType type, const char *fmt, va_list ap)
{
    if (message_with_timestamp) {
        GDateTime *now = yova_host_now_utc();
        char *timestr = g_date_time_format_iso8601(now);
        error_printf("%s ", timestr);
        g_free(timestr);
        g_date_time_unref(now);
    }
    if (error_with_guestname && error_guest_name) {
        error_printf("%s ", error_guest_name);
    }

    error_print_loc();

    switch (type) {
    case REPORT_TYPE_ERROR:
        break;
    case REPORT_TYPE_WARNING:
        error_printf("%s", REPORT_TAG_WARNING);
        break;
    case REPORT_TYPE_INFO:
        error_printf("%s", REPORT_TAG_INFO);
        break;
    }

    error_vprintf(fmt, ap);
    error_printf("\n");
}

void error_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_ERROR, fmt, ap);
}

void warn_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_WARNING, fmt, ap);
}

void info_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_INFO, fmt, ap);
}

void error_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_ERROR, fmt, ap);
    va_end(ap);
}

void warn_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_WARNING, fmt, ap);
    va_end(ap);
}

void info_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_INFO, fmt, ap);
    va_end(ap);
}

bool error_report_once_cond(bool *printed, const char *fmt, ...)
{
    assert(printed);
    if (*printed) {
        return false;
    }
    *printed = true;
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_ERROR, fmt, ap);
    va_end(ap);
    return true;
}

bool warn_report_once_cond(bool *printed, const char *fmt, ...)
{
    assert(printed);
    if (*printed) {
        return false;
    }
    *printed = true;
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_WARNING, fmt, ap);
    va_end(ap);
    return true;
}

/* Info and debug messages show only for the domains G_MESSAGES_DEBUG names. */
static bool yova_glog_domain_wanted(const char *log_domain)
{
    if (!yova_glog_domains) {
        return false;
    }
    if (strcmp(yova_glog_domains, REPORT_LOG_DOMAINS_ALL) == 0) {
        return true;
    }
    return log_domain && strstr(yova_glog_domains, log_domain);
}

void yova_log_func(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message,
                   gpointer user_data)
{
    (void)user_data;
    const char *domain = log_domain ? log_domain : "";
    const char *colon = log_domain ? ": " : "";

    switch (log_level & G_LOG_LEVEL_MASK) {
    case G_LOG_LEVEL_ERROR:
    case G_LOG_LEVEL_CRITICAL:
        error_report("%s%s%s", domain, colon, message);
        break;
    case G_LOG_LEVEL_WARNING:
        warn_report("%s%s%s", domain, colon, message);
        break;
    case G_LOG_LEVEL_MESSAGE:
        info_report("%s%s%s", domain, colon, message);
        break;
    case G_LOG_LEVEL_INFO:
    case G_LOG_LEVEL_DEBUG:
        if (yova_glog_domain_wanted(log_domain)) {
            info_report("%s%s%s", domain, colon, message);
        }
        break;
    default:
        break;
    }
}

void error_init(const char *argv0)
{
    const char *slash = strrchr(argv0, '/');
    g_set_prgname(slash ? slash + 1 : argv0);

    g_log_set_default_handler(yova_log_func, nullptr);

    /* A second call is a mistake worth a warning, but the newer copy wins. */
    g_warn_if_fail(yova_glog_domains == NULL);
    g_free(yova_glog_domains);
    yova_glog_domains = g_strdup(getenv(REPORT_DEBUG_ENV));
}

int yova_vprintf(const char *fmt, va_list ap)
{
    return vprintf(fmt, ap);
}

int yova_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = vprintf(fmt, ap);
    va_end(ap);
    return ret;
}

/* A null stream means the interactive monitor, which our programs do not have. */
int yova_vfprintf(FILE *stream, const char *fmt, va_list ap)
{
    if (!stream) {
        abort();
    }
    return vfprintf(stream, fmt, ap);
}

int yova_fprintf(FILE *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = yova_vfprintf(stream, fmt, ap);
    va_end(ap);
    return ret;
}
