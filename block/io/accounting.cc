/*
 * I/O accounting of block backends and the slow-request report.
 *
 * Everything a closing request changes (counters, total time, last access,
 * interval averages, histogram bin) changes under the statistics' lock, and
 * a histogram's arrays are swapped only under the same lock: that is what
 * lets one thread replace histograms while others account into them. The
 * clock is read and the slow-request line written outside the lock.
 */
#include "block/io/accounting.h"

#include <assert.h>
#include <errno.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "block/io/accounting-messages.h"
#include "block/io/block-backend.h"
#include "util/emulator.h"
#include "util/log.h"
#include "util/async/timer.h"

/* Indexed by BlockAcctType. */
const char *const block_acct_type_name[BLOCK_MAX_IOTYPE] = {
    nullptr, "READ", "WRITE", "FLUSH", "ZONE APPEND", "UNMAP",
};

/* Shared by all statistics; only ever switched to the same value. */
static std::atomic<YOVAClockType> clock_type{YOVA_CLOCK_REALTIME};

// Intervals are handed the clock current when they are added, so a test picks its clock before
// adding them.
void block_acct_test_use_clock(YOVAClockType type)
{
    clock_type.store(type, std::memory_order_relaxed);
}

static int64_t block_acct_now(void)
{
    return yova_clock_get_ns(clock_type.load(std::memory_order_relaxed));
}

// Wraps the plain field so that writers holding the lock and the lock-free idle-time reader can
// touch it at once without a data race. New accesses should go through here too.
static std::atomic_ref<int64_t> last_access(BlockAcctStats *stats)
{
    return std::atomic_ref<int64_t>(stats->last_access_ns);
}

// Sets only what zero-filled memory cannot express: the lock, the two switches and, under the test
// protocol, the clock. Counters, the interval list and the histograms rely on the zero fill, where
// null bins mean a disabled histogram.
void block_acct_init(BlockAcctStats *stats)
{
    yova_mutex_init(&stats->lock);
    if (ytest_allowed) {
        clock_type.store(YOVA_CLOCK_VIRTUAL, std::memory_order_relaxed);
    }
    stats->account_invalid = true;
    stats->account_failed = true;
}

// The auto value leaves the flag untouched, so the defaults set by block_acct_init survive it.
static void block_acct_apply_switch(bool *flag, OnOffAuto value)
{
    switch (value) {
    case ON_OFF_AUTO_AUTO:
        break;
    case ON_OFF_AUTO_ON:
        *flag = true;
        break;
    case ON_OFF_AUTO_OFF:
        *flag = false;
        break;
    default:
        abort();
    }
}

// The switches and the threshold take effect before the intervals are checked, and intervals are
// added one by one. With lengths {60, 0, 10} the call returns false with the 60 s interval already
// in the list, where block_acct_cleanup later frees it.
bool block_acct_setup(BlockAcctStats *stats, OnOffAuto account_invalid,
                      OnOffAuto account_failed, uint32_t *intervals,
                      const unsigned int num_intervals, uint64_t latency_log_threshold_ms,
                      Error **errp)
{
    block_acct_apply_switch(&stats->account_invalid, account_invalid);
    block_acct_apply_switch(&stats->account_failed, account_failed);
    std::atomic_ref<uint64_t>(stats->latency_log_threshold_ms)
        .store(latency_log_threshold_ms, std::memory_order_relaxed);

    for (unsigned int i = 0; i < num_intervals; i++) {
        if (intervals[i] == 0) {
            error_setg(errp, BLOCK_ACCT_MSG_BAD_INTERVAL, intervals[i]);
            return false;
        }
        block_acct_add_interval(stats, intervals[i]);
    }
    return true;
}

void block_acct_add_interval(BlockAcctStats *stats, unsigned interval_length)
{
    BlockAcctTimedStats *s = g_new0(BlockAcctTimedStats, 1);
    // Widened before multiplying: 60 s is 60,000,000,000 ns, more than 32 bits can hold.
    uint64_t period_ns = (uint64_t)interval_length * NANOSECONDS_PER_SECOND;

    s->interval_length = interval_length;
    s->stats = stats;

    // Held over both the insertion and the initialisation, so a closing request never walks onto
    // an interval whose averages are not yet set up.
    YovaMutexGuard guard(&stats->lock);
    YSLIST_INSERT_HEAD(&stats->intervals, s, next);
    for (int i = 0; i < BLOCK_MAX_IOTYPE; i++) {
        timed_average_init(&s->latency[i], clock_type.load(std::memory_order_relaxed),
                           period_ns);
    }
}

// Works on a disabled histogram too, since g_free ignores null; the reset leaves it disabled.
static void block_latency_histogram_free(BlockLatencyHistogram *hist)
{
    g_free(hist->bins);
    g_free(hist->boundaries);
    *hist = {};
}

// Takes no lock and destroys it at the end, so no other thread may still be using the statistics.
void block_acct_cleanup(BlockAcctStats *stats)
{
    BlockAcctTimedStats *s, *next;

    YSLIST_FOREACH_SAFE (s, &stats->intervals, next, next) {
        g_free(s);
    }
    YSLIST_INIT(&stats->intervals);
    for (BlockLatencyHistogram &hist : stats->latency_histogram) {
        block_latency_histogram_free(&hist);
    }
    yova_mutex_destroy(&stats->lock);
}

// Iterator step: a null s yields the first interval, and null comes back after the last. It takes
// no lock itself.
BlockAcctTimedStats *block_acct_interval_next(BlockAcctStats *stats, BlockAcctTimedStats *s)
{
    return s ? YSLIST_NEXT(s, next) : YSLIST_FIRST(&stats->intervals);
}

// Writes only the caller's cookie and leaves the statistics alone, which is why no lock is needed.
void block_acct_start(BlockAcctStats *, BlockAcctCookie *cookie, int64_t bytes,
                      BlockAcctType type)
{
    assert(type < BLOCK_MAX_IOTYPE);

    cookie->bytes = bytes;
    cookie->start_ns = block_acct_now();
    cookie->type = type;
}

/* Counts one latency; called with the stats' lock held. */
static void block_latency_histogram_account(BlockLatencyHistogram *hist, int64_t latency_ns)
{
    if (!hist->bins) {
        return;
    }

    /* A negative latency counts as a very large one. */
    uint64_t latency = (uint64_t)latency_ns;
    const uint64_t *first = hist->boundaries;
    // One past the last boundary. With boundaries 10, 50, 100 and a latency of 50, upper_bound
    // stops at 100, index 2, which is the bin [50, 100); a latency of 100 or more reaches last and
    // lands in bin 3.
    const uint64_t *last = first + (hist->bin_count - 1);
    /*
     * The bin index is the number of boundaries at or below the latency;
     * without boundaries that is always the single bin 0.
     */
    hist->bins[std::upper_bound(first, last, latency) - first]++;
}

void block_account_one_io(BlockAcctStats *stats, BlockAcctCookie *cookie, bool failed)
{
    BlockAcctType type = cookie->type;

    assert(type < BLOCK_MAX_IOTYPE);
    // A cookie that is already closed is ignored, so closing it again counts nothing twice.
    if (type == BLOCK_ACCT_NONE) {
        return;
    }

    // Read before taking the lock, so time spent waiting for it does not add to the latency.
    int64_t time_ns = block_acct_now();
    int64_t latency_ns =
        ytest_allowed ? BLOCK_ACCT_TEST_LATENCY_NS : time_ns - cookie->start_ns;

    {
        YovaMutexGuard guard(&stats->lock);

        if (failed) {
            stats->failed_operations[type]++;
        } else {
            stats->bytes_total[type] += cookie->bytes;
            stats->operations[type]++;
        }
        // Failed requests enter the histogram even when account_failed is off; that switch governs
        // only the total time, the last access and the interval averages below.
        block_latency_histogram_account(&stats->latency_histogram[type], latency_ns);

        if (!failed || stats->account_failed) {
            BlockAcctTimedStats *s;

            stats->total_time_ns[type] += latency_ns;
            last_access(stats).store(time_ns, std::memory_order_relaxed);
            YSLIST_FOREACH (s, &stats->intervals, next) {
                timed_average_account(&s->latency[type], latency_ns);
            }
        }
    }

    uint64_t threshold_ms = std::atomic_ref<uint64_t>(stats->latency_log_threshold_ms)
                                .load(std::memory_order_relaxed);
    uint32_t latency_ms = (uint32_t)(latency_ns / 1000000);
    // Compared in whole milliseconds, rounded down: 2,999,999 ns counts as 2 ms and stays below a
    // threshold of 3.
    if (threshold_ms && latency_ms >= threshold_ms) {
        block_report_long_io(blk_bs(blk_from_stats(stats)), latency_ns,
                             block_acct_type_name[type], cookie->bytes);
    }

    // Cleared last because the report above still needs the request's type and size.
    cookie->type = BLOCK_ACCT_NONE;
}

void block_acct_done(BlockAcctStats *stats, BlockAcctCookie *cookie)
{
    block_account_one_io(stats, cookie, false);
}

void block_acct_failed(BlockAcctStats *stats, BlockAcctCookie *cookie)
{
    block_account_one_io(stats, cookie, true);
}

// Needs no cookie, as an invalid request has no latency to measure; it can only bump its counter
// and, if account_invalid is set, refresh the last access.
void block_acct_invalid(BlockAcctStats *stats, BlockAcctType type)
{
    assert(type < BLOCK_MAX_IOTYPE);

    YovaMutexGuard guard(&stats->lock);
    stats->invalid_operations[type]++;
    if (stats->account_invalid) {
        last_access(stats).store(block_acct_now(), std::memory_order_relaxed);
    }
}

void block_acct_merge_done(BlockAcctStats *stats, BlockAcctType type, int num_requests)
{
    assert(type < BLOCK_MAX_IOTYPE);

    YovaMutexGuard guard(&stats->lock);
    stats->merged[type] += num_requests;
}

// Before the first recorded access the field is still 0, so the result is the clock's full
// reading.
int64_t block_acct_idle_time_ns(BlockAcctStats *stats)
{
    return block_acct_now() - last_access(stats).load(std::memory_order_relaxed);
}

double block_acct_queue_depth(BlockAcctTimedStats *stats, BlockAcctType type)
{
    uint64_t sum, elapsed;

    assert(type < BLOCK_MAX_IOTYPE);
    // Shows that somebody holds the lock, not that this caller does.
    assert(yova_mutex_trylock(&stats->stats->lock) == -EBUSY);

    // Summed latency over elapsed time is the average number of requests in flight: four requests
    // of 5 ms each within 10 ms give 2.0.
    sum = timed_average_sum(&stats->latency[type], &elapsed);
    return (double)sum / elapsed;
}

int block_latency_histogram_set(BlockAcctStats *stats, BlockAcctType type,
                                uint64List *boundaries)
{
    // Starting from 0 refuses a first boundary of 0 as well as repeated or falling values such as
    // 10, 50, 50. Checking the whole list before allocating means a refusal has nothing to undo.
    uint64_t prev = 0;
    int n = 0;

    /* An out-of-range type would write past the histogram array. */
    assert(type < BLOCK_MAX_IOTYPE);
    for (uint64List *entry = boundaries; entry; entry = entry->next) {
        if (entry->value <= prev) {
            return -EINVAL;
        }
        prev = entry->value;
        n++;
    }

    /* Built outside the lock; only the swap needs it. */
    BlockLatencyHistogram fresh = {
        .bin_count = n + 1,
        .boundaries = g_new(uint64_t, n),
        .bins = g_new0(uint64_t, n + 1),
    };
    int i = 0;
    for (uint64List *entry = boundaries; entry; entry = entry->next) {
        fresh.boundaries[i++] = entry->value;
    }

    {
        YovaMutexGuard guard(&stats->lock);
        // Afterwards fresh holds the previous arrays, which are freed once the lock is released.
        // Earlier counts are dropped and the new bins start at zero.
        std::swap(stats->latency_histogram[type], fresh);
    }
    block_latency_histogram_free(&fresh);
    return 0;
}

void block_latency_histograms_clear(BlockAcctStats *stats)
{
    BlockLatencyHistogram old[BLOCK_MAX_IOTYPE] = {};

    {
        YovaMutexGuard guard(&stats->lock);
        // Exchanges the histograms of all types in one step; the zeroed entries moved in have null
        // bins, which disables accounting into them.
        std::swap(stats->latency_histogram, old);
    }
    for (BlockLatencyHistogram &hist : old) {
        block_latency_histogram_free(&hist);
    }
}

void block_report_long_io(BlockDriverState *bs, int64_t latency_ns, const char *type_name,
                          uint64_t bytes)
{
    // The start is worked back from the time of day, as the cookie's own start may come from
    // another clock. At 10.250 s with a latency of 1.5 s it is 8.750 s, split into 8 s and 750 ms.
    int64_t start_ns = get_clock_realtime() - latency_ns;
    time_t start_s = start_ns / NANOSECONDS_PER_SECOND;
    int start_ms = (start_ns % NANOSECONDS_PER_SECOND) / 1000000;
    uint32_t latency_ms = (uint32_t)(latency_ns / 1000000);
    char start_text[64] = "";
    struct tm tm;

    const char *node_name = BLOCK_LONG_IO_NO_NODE;
    const char *format_name = BLOCK_LONG_IO_NO_NODE;
    const char *file_name = BLOCK_LONG_IO_NO_NODE;
    if (bs) {
        node_name = bs->node_name;
        /* A node whose driver is gone (closed) has no format to name. */
        format_name = bs->drv ? bs->drv->format_name : BLOCK_LONG_IO_NO_NODE;
        file_name = bs->filename;
    }

    // localtime_r fills the local tm instead of a shared buffer, so several threads can report at
    // once.
    if (localtime_r(&start_s, &tm)) {
        strftime(start_text, sizeof(start_text), BLOCK_LONG_IO_TIME_FORMAT, &tm);
    }
    // The latency is split for the seconds.milliseconds format: 2045 ms becomes 2 and 45, printed
    // as 2.045.
    yova_log(BLOCK_LONG_IO_LINE, type_name, (int64_t)bytes, latency_ms / 1000,
             latency_ms % 1000, start_text, start_ms, node_name, format_name, file_name);
}
