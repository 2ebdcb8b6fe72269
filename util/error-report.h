/*
 * The one-line report format of every diagnostic, the location stack whose
 * top is printed in each line, and the error channel. The location stack and
 * the global settings belong to the main thread.
 */
#ifndef UTIL_ERROR_REPORT_H
#define UTIL_ERROR_REPORT_H

#include <glib.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>

typedef enum LocationKind {
    LOC_NONE = 0,    /* nothing is printed */
    LOC_CMDLINE = 1, /* num words starting at ptr, inside an argument vector */
    LOC_FILE = 2,    /* file name ptr, line num (0: no line) */
} LocationKind;

typedef struct Location {
    LocationKind kind;
    int num;
    const void *ptr;
    struct Location *prev;
} Location;

Location *loc_push_restore(Location *loc);
Location *loc_push_none(Location *loc);
Location *loc_pop(Location *loc);
Location *loc_save(Location *loc);
void loc_restore(Location *loc);
void loc_set_none(void);
void loc_set_cmdline(char **argv, int idx, int cnt);
void loc_set_file(const char *fname, int lno);

extern bool message_with_timestamp;
extern bool error_with_guestname;
extern const char *error_guest_name;

int error_vprintf(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
int error_vprintf_unless_ymp(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
int error_printf(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

void error_vreport(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
void warn_vreport(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
void info_vreport(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
void error_report(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
void warn_report(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
void info_report(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
bool error_report_once_cond(bool *printed, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
bool warn_report_once_cond(bool *printed, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

/* Prints once per call site. */
#define error_report_once(fmt, ...) \
    ({ \
        static bool print_once_; \
        error_report_once_cond(&print_once_, fmt, ##__VA_ARGS__); \
    })
#define warn_report_once(fmt, ...) \
    ({ \
        static bool print_once_; \
        warn_report_once_cond(&print_once_, fmt, ##__VA_ARGS__); \
    })

void error_init(const char *argv0);
void yova_log_func(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message,
                   gpointer user_data);

int yova_vprintf(const char *fmt, va_list ap) G_GNUC_PRINTF(1, 0);
int yova_printf(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
int yova_vfprintf(FILE *stream, const char *fmt, va_list ap) G_GNUC_PRINTF(2, 0);
int yova_fprintf(FILE *stream, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

#endif
