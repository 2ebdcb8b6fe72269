/*
 * Lock profiler: times mutex, recursive-mutex, big-lock and condition
 * variable waits per call site by swapping the replaceable lock and wait
 * functions of util/thread.h for timing versions, and prints a table of
 * the worst call sites.
 *
 * Recording is thread-local: each thread updates its own record of each
 * call site, found through a concurrent hash table, and allocates only the
 * first time it meets a call site. Reports and resets aggregate those
 * records into private tables. A reset takes a snapshot that later reports
 * subtract. Enabling and disabling only swap the pointers and keep what
 * was recorded.
 */
#ifndef UTIL_ASYNC_LOCK_PROFILER_H
#define UTIL_ASYNC_LOCK_PROFILER_H

#include <stddef.h>
#include <stdint.h>

enum YspSortBy : int {
    YSP_SORT_BY_TOTAL_WAIT_TIME = 0,
    YSP_SORT_BY_AVG_WAIT_TIME = 1,
};

void ysp_enable(void);
/* Restores the plain implementations (the plain mutex lock for the big lock). */
void ysp_disable(void);
bool ysp_is_enabled(void);
/* Prints at most @max rows through yova_printf. */
void ysp_report(size_t max, enum YspSortBy sort_by, bool callsite_coalesce);
/* Later reports show only what happens after this call. */
void ysp_reset(void);

/*
 * Test seam: a report calls @hook once, inside its read section, between
 * taking the snapshot and adding up the live records, so a test can publish
 * a reset at that point; null removes it. Only tests call it.
 */
void ysp_test_set_report_hook(void (*hook)(void));

#endif
