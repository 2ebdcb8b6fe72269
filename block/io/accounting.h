/*
 * I/O accounting of a block backend: per-type counters, statistics
 * intervals of timed latency averages, latency histograms, and the report
 * of slow requests.
 *
 * Whoever issues a request through a backend opens a BlockAcctCookie when the
 * request starts and closes it as done or failed when it ends. Closing takes
 * the statistics' lock once; every counter, the histograms and the interval
 * list are changed only under that lock, so one thread may replace or clear
 * a histogram while others close cookies: a closing request sees the whole
 * old histogram, the whole new one or none. The slow-request line is written
 * after the lock is released.
 *
 * Lock-free exceptions: last_access_ns is a shared word read without the lock
 * by block_acct_idle_time_ns; latency_log_threshold_ms is read outside the
 * lock by the slow-request check. Both are accessed atomically.
 *
 * All times come from one process-wide accounting clock, the realtime clock
 * unless the process runs under the test protocol (ytest_allowed), where it
 * is the virtual clock and every latency is taken as exactly 1 ms.
 */
#ifndef BLOCK_ACCOUNTING_H
#define BLOCK_ACCOUNTING_H

#include <stdbool.h>
#include <stdint.h>

#include "util/error.h"
#include "util/queue.h"
#include "util/thread.h"
#include "util/async/timed-average.h"
#include "yapi/yapi-types-builtin.h"
#include "yapi/yapi-types-common.h"

typedef struct BlockDriverState BlockDriverState;

typedef enum BlockAcctType {
    BLOCK_ACCT_NONE = 0,
    BLOCK_ACCT_READ = 1,
    BLOCK_ACCT_WRITE = 2,
    BLOCK_ACCT_FLUSH = 3,
    BLOCK_ACCT_ZONE_APPEND = 4,
    BLOCK_ACCT_UNMAP = 5,
    BLOCK_MAX_IOTYPE = 6,
} BlockAcctType;

/* One request in flight, owned by its issuer. */
typedef struct BlockAcctCookie {
    int64_t bytes;
    int64_t start_ns;
    BlockAcctType type; /* BLOCK_ACCT_NONE once closed */
} BlockAcctCookie;

/*
 * Bins are [0, boundaries[0]), [boundaries[0], boundaries[1]), ...,
 * [boundaries[bin_count - 2], infinity). A null bins means disabled.
 */
typedef struct BlockLatencyHistogram {
    int bin_count;
    uint64_t *boundaries; /* bin_count - 1 values, strictly increasing, ns */
    uint64_t *bins;
} BlockLatencyHistogram;

typedef struct BlockAcctStats BlockAcctStats;

/* One statistics interval, owned by the interval list of its stats. */
typedef struct BlockAcctTimedStats {
    BlockAcctStats *stats;
    TimedAverage latency[BLOCK_MAX_IOTYPE];
    uint32_t interval_length; /* seconds */
    YSLIST_ENTRY(BlockAcctTimedStats) next;
} BlockAcctTimedStats;

/* Zero-filled by its owner before block_acct_init. */
struct BlockAcctStats {
    YovaMutex lock;
    uint64_t bytes_total[BLOCK_MAX_IOTYPE];
    uint64_t operations[BLOCK_MAX_IOTYPE];
    uint64_t invalid_operations[BLOCK_MAX_IOTYPE];
    uint64_t failed_operations[BLOCK_MAX_IOTYPE];
    uint64_t total_time_ns[BLOCK_MAX_IOTYPE];
    uint64_t merged[BLOCK_MAX_IOTYPE];
    int64_t last_access_ns;
    uint64_t latency_log_threshold_ms;            /* 0: no slow-request report */
    YSLIST_HEAD(, BlockAcctTimedStats) intervals; /* newest first */
    bool account_invalid;
    bool account_failed;
    BlockLatencyHistogram latency_histogram[BLOCK_MAX_IOTYPE];
};

/* The latency every request is given under the test protocol. */
#define BLOCK_ACCT_TEST_LATENCY_NS 1000000

/* The name of each type in the slow-request line; null for BLOCK_ACCT_NONE. */
extern const char *const block_acct_type_name[BLOCK_MAX_IOTYPE];

void block_acct_init(BlockAcctStats *stats);
bool block_acct_setup(BlockAcctStats *stats, OnOffAuto account_invalid,
                      OnOffAuto account_failed, uint32_t *intervals,
                      const unsigned int num_intervals, uint64_t latency_log_threshold_ms,
                      Error **errp);
void block_acct_add_interval(BlockAcctStats *stats, unsigned interval_length);
void block_acct_cleanup(BlockAcctStats *stats);
BlockAcctTimedStats *block_acct_interval_next(BlockAcctStats *stats, BlockAcctTimedStats *s);

void block_acct_start(BlockAcctStats *stats, BlockAcctCookie *cookie, int64_t bytes,
                      BlockAcctType type);
void block_acct_done(BlockAcctStats *stats, BlockAcctCookie *cookie);
void block_acct_failed(BlockAcctStats *stats, BlockAcctCookie *cookie);
void block_account_one_io(BlockAcctStats *stats, BlockAcctCookie *cookie, bool failed);
void block_acct_invalid(BlockAcctStats *stats, BlockAcctType type);
void block_acct_merge_done(BlockAcctStats *stats, BlockAcctType type, int num_requests);

int64_t block_acct_idle_time_ns(BlockAcctStats *stats);
/* The caller holds the lock of the interval's stats. */
double block_acct_queue_depth(BlockAcctTimedStats *stats, BlockAcctType type);

/* 0, or -EINVAL with the histogram left as it was. */
int block_latency_histogram_set(BlockAcctStats *stats, BlockAcctType type,
                                uint64List *boundaries);
void block_latency_histograms_clear(BlockAcctStats *stats);

void block_report_long_io(BlockDriverState *bs, int64_t latency_ns, const char *type_name,
                          uint64_t bytes);

/*
 * Test seam, called only while no request is being accounted: the clock
 * accounting reads (tests stop and advance the virtual clock). The time of
 * day of the slow-request line comes from the host seam (util/host-os.h).
 */
void block_acct_test_use_clock(YOVAClockType type);

#endif
