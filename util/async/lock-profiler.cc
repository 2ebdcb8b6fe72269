/*
 * Lock profiler.
 *
 * Records: one shared YspCallSite per (object, file, line, kind), kept in
 * ysp_callsite_ht, and one YspEntry per thread and call site, kept in
 * ysp_ht. Neither is ever freed or removed, so a later aggregation always
 * holds at least what an earlier snapshot holds. Only the owning thread
 * writes an entry's counters, each with one 64-bit store, so aggregation
 * reads them without locks and never sees a torn value.
 *
 * Both global tables, and every private table of a report or snapshot,
 * take their own lock through the plain mutex functions: profiling must
 * never re-enter itself.
 *
 * The snapshot is replaced atomically and read under RCU; a replaced one is
 * freed after a grace period.
 */
#include "util/async/lock-profiler.h"

#include <assert.h>
#include <inttypes.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <bit>

#include <glib.h>

#include "util/error-report.h"
#include "util/async/lock-profiler-messages.h"
#include "util/macros.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/async/timer.h"
#include "util/yht.h"

/* ---- texts ---- */

enum YspType {
    YSP_MUTEX = 0,
    YSP_BYL_MUTEX = 1,
    YSP_REC_MUTEX = 2,
    YSP_CONDVAR = 3,
};

/* Indexed by YspType. */
static const char *const ysp_typenames[] = {"mutex", "BYL mutex", "rec_mutex", "condvar"};

/* Width of the header line when the call-site column is no wider than its title. */
#define YSP_REPORT_RULE_LEN 79

/* Asserts @cond, naming it by @text when it fails. */
#define ysp_assert(cond, text) \
    ((cond) ? (void)0 : __assert_fail(text, __FILE__, __LINE__, __func__))

/* ---- records ---- */

struct YspCallSite {
    const void *obj;
    const char *file;
    int32_t line;
    enum YspType type;
};

struct YspEntry {
    /* Identifies the thread: the address of its ysp_thread. */
    const void *thread_ptr;
    const YspCallSite *callsite;
    uint64_t n_acqs;
    uint64_t ns;
    /* Objects merged into the entry; only reports set it. */
    unsigned int n_objs;
};

struct YspSnapshot {
    struct rcu_head rcu;
    struct yht ht;
};

struct YspReportEntry {
    const void *obj;
    char *callsite_at;
    const char *typename_;
    double time_s;
    double ns_avg;
    uint64_t n_acqs;
    unsigned int n_objs;
};

struct YspReport {
    YspReportEntry *entries;
    size_t n_entries;
    size_t max_n_entries;
};

#define YSP_INIT_SIZE 64
#define YSP_YHT_MODE (YHT_MODE_AUTO_RESIZE | YHT_MODE_RAW_MUTEXES)
/* The build's source paths begin with "../". */
#define YSP_PREFIX_LEN 3

static struct yht ysp_ht;
static struct yht ysp_callsite_ht;
static std::atomic<YspSnapshot *> ysp_snapshot;
static std::atomic<bool> ysp_initializing;
static std::atomic<bool> ysp_initialized;
/* Characters removed from the front of file names in reports. */
static int ysp_prefix_len;

static thread_local char ysp_thread;

/* The host clock, through the host seam where tests can set it. */
static inline int64_t ysp_clock_ns(void)
{
    return get_clock();
}

static std::atomic<void (*)(void)> ysp_report_hook;

void ysp_test_set_report_hook(void (*hook)(void))
{
    ysp_report_hook.store(hook, std::memory_order_relaxed);
}

/* ---- hashes and comparisons ---- */

static constexpr uint32_t YSP_PRIME32_1 = 2654435761u;
static constexpr uint32_t YSP_PRIME32_2 = 2246822519u;
static constexpr uint32_t YSP_PRIME32_3 = 3266489917u;
static constexpr uint32_t YSP_PRIME32_4 = 668265263u;
static constexpr uint32_t YSP_HASH_SEED = 1;

static inline uint32_t ysp_xxh_round(uint32_t acc, uint32_t input)
{
    return std::rotl(acc + input * YSP_PRIME32_2, 13) * YSP_PRIME32_1;
}

static inline uint32_t ysp_xxh_step(uint32_t h, uint32_t input)
{
    return std::rotl(h + input * YSP_PRIME32_3, 17) * YSP_PRIME32_4;
}

/* xxHash32 of 28 bytes: three 64-bit and two 32-bit values. */
static uint32_t ysp_hash5(uint64_t ab, uint64_t cd, uint64_t e, uint32_t f, uint32_t g)
{
    uint32_t v1 = YSP_HASH_SEED + YSP_PRIME32_1 + YSP_PRIME32_2;
    uint32_t v2 = YSP_HASH_SEED + YSP_PRIME32_2;
    uint32_t v3 = YSP_HASH_SEED;
    uint32_t v4 = YSP_HASH_SEED - YSP_PRIME32_1;

    v1 = ysp_xxh_round(v1, (uint32_t)ab);
    v2 = ysp_xxh_round(v2, (uint32_t)(ab >> 32));
    v3 = ysp_xxh_round(v3, (uint32_t)cd);
    v4 = ysp_xxh_round(v4, (uint32_t)(cd >> 32));

    uint32_t h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    h += 28;
    h = ysp_xxh_step(h, (uint32_t)e);
    h = ysp_xxh_step(h, (uint32_t)(e >> 32));
    h = ysp_xxh_step(h, f);
    h = ysp_xxh_step(h, g);

    h ^= h >> 15;
    h *= YSP_PRIME32_2;
    h ^= h >> 13;
    h *= YSP_PRIME32_3;
    h ^= h >> 16;
    return h;
}

/* The object address makes these distinctive; the file name is not hashed. */
static uint32_t ysp_callsite_hash_with(const YspCallSite *cs, uint64_t thread)
{
    return ysp_hash5(thread, (uintptr_t)cs->obj, 0, (uint32_t)cs->line, cs->type);
}

static uint32_t ysp_callsite_hash(const YspCallSite *cs)
{
    return ysp_callsite_hash_with(cs, 0);
}

static uint32_t ysp_entry_hash(const YspEntry *e)
{
    return ysp_callsite_hash_with(e->callsite, (uintptr_t)e->thread_ptr);
}

static uint32_t ysp_entry_no_thread_hash(const YspEntry *e)
{
    return ysp_callsite_hash(e->callsite);
}

static uint32_t ysp_entry_no_thread_obj_hash(const YspEntry *e)
{
    const YspCallSite *cs = e->callsite;

    return ysp_hash5(g_str_hash(cs->file), (uint64_t)(int64_t)cs->line, 0, cs->type, 0);
}

static bool ysp_callsite_cmp_files(const YspCallSite *a, const YspCallSite *b)
{
    return a->line == b->line && a->type == b->type &&
           (a->file == b->file || !strcmp(a->file, b->file));
}

static bool ysp_callsite_cmp(const void *ap, const void *bp)
{
    const YspCallSite *a = static_cast<const YspCallSite *>(ap);
    const YspCallSite *b = static_cast<const YspCallSite *>(bp);

    return a == b || (a->obj == b->obj && ysp_callsite_cmp_files(a, b));
}

static bool ysp_callsite_no_obj_cmp(const void *ap, const void *bp)
{
    const YspCallSite *a = static_cast<const YspCallSite *>(ap);
    const YspCallSite *b = static_cast<const YspCallSite *>(bp);

    return a == b || ysp_callsite_cmp_files(a, b);
}

static bool ysp_entry_cmp(const void *ap, const void *bp)
{
    const YspEntry *a = static_cast<const YspEntry *>(ap);
    const YspEntry *b = static_cast<const YspEntry *>(bp);

    return a->thread_ptr == b->thread_ptr && ysp_callsite_cmp(a->callsite, b->callsite);
}

static bool ysp_entry_no_thread_cmp(const void *ap, const void *bp)
{
    const YspEntry *a = static_cast<const YspEntry *>(ap);
    const YspEntry *b = static_cast<const YspEntry *>(bp);

    return ysp_callsite_cmp(a->callsite, b->callsite);
}

static bool ysp_entry_no_thread_obj_cmp(const void *ap, const void *bp)
{
    const YspEntry *a = static_cast<const YspEntry *>(ap);
    const YspEntry *b = static_cast<const YspEntry *>(bp);

    return ysp_callsite_no_obj_cmp(a->callsite, b->callsite);
}

/* ---- initialisation ---- */

static void ysp_do_init(void)
{
    bool expected = false;

    if (!ysp_initializing.compare_exchange_strong(expected, true)) {
        while (!ysp_initialized.load(std::memory_order_acquire)) {
            __builtin_ia32_pause();
        }
        return;
    }
    ysp_prefix_len = YSP_PREFIX_LEN;
    yht_init(&ysp_ht, ysp_entry_cmp, YSP_INIT_SIZE, YSP_YHT_MODE);
    yht_init(&ysp_callsite_ht, ysp_callsite_cmp, YSP_INIT_SIZE, YSP_YHT_MODE);
    ysp_initialized.store(true, std::memory_order_release);
}

static inline void ysp_init(void)
{
    if (unlikely(!ysp_initialized.load(std::memory_order_acquire))) {
        ysp_do_init();
    }
}

/* ---- finding records; called inside an RCU read-side section ---- */

static const YspCallSite *ysp_callsite_find(const YspCallSite *orig)
{
    uint32_t hash = ysp_callsite_hash(orig);
    void *found = yht_lookup(&ysp_callsite_ht, orig, hash);

    if (likely(found)) {
        return static_cast<const YspCallSite *>(found);
    }

    YspCallSite *callsite = g_new(YspCallSite, 1);
    void *existing = NULL;

    *callsite = *orig;
    if (unlikely(!yht_insert(&ysp_callsite_ht, callsite, hash, &existing))) {
        g_free(callsite);
        return static_cast<const YspCallSite *>(existing);
    }
    return callsite;
}

static YspEntry *ysp_entry_create(struct yht *ht, const YspEntry *entry, uint32_t hash)
{
    YspEntry *e = g_new0(YspEntry, 1);
    void *existing = NULL;

    e->thread_ptr = entry->thread_ptr;
    e->callsite = ysp_callsite_find(entry->callsite);
    if (unlikely(!yht_insert(ht, e, hash, &existing))) {
        g_free(e);
        return static_cast<YspEntry *>(existing);
    }
    return e;
}

static YspEntry *ysp_entry_find(struct yht *ht, const YspEntry *entry, uint32_t hash)
{
    void *e = yht_lookup(ht, entry, hash);

    if (likely(e)) {
        return static_cast<YspEntry *>(e);
    }
    return ysp_entry_create(ht, entry, hash);
}

/* ---- timing versions of the lock and wait functions ---- */

static inline uint64_t ysp_counter_read(const uint64_t &counter)
{
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(counter))
        .load(std::memory_order_relaxed);
}

/* Only the owning thread writes; one store each keeps readers from tearing. */
static inline void ysp_counter_add(uint64_t &counter, uint64_t n)
{
    std::atomic_ref<uint64_t>(counter).store(counter + n, std::memory_order_relaxed);
}

/*
 * Charges the time since @t0 to the calling thread's entry of the call
 * site, and one acquisition unless the operation failed to take the lock.
 */
static void ysp_account(const void *obj, const char *file, int line, enum YspType type,
                        int64_t t0, bool acquired)
{
    int64_t t1 = ysp_clock_ns();
    YspCallSite callsite = {.obj = obj, .file = file, .line = line, .type = type};
    YspEntry orig = {
        .thread_ptr = &ysp_thread, .callsite = &callsite, .n_acqs = 0, .ns = 0, .n_objs = 0};
    YspEntry *e;

    ysp_init();
    {
        RCU_READ_LOCK_GUARD();
        e = ysp_entry_find(&ysp_ht, &orig, ysp_entry_hash(&orig));
    }
    ysp_counter_add(e->ns, t1 - t0);
    if (acquired) {
        ysp_counter_add(e->n_acqs, 1);
    }
}

static void ysp_mutex_lock(YovaMutex *mutex, const char *file, int line)
{
    int64_t t0 = ysp_clock_ns();

    yova_mutex_lock_impl(mutex, file, line);
    ysp_account(mutex, file, line, YSP_MUTEX, t0, true);
}

static int ysp_mutex_trylock(YovaMutex *mutex, const char *file, int line)
{
    int64_t t0 = ysp_clock_ns();
    int ret = yova_mutex_trylock_impl(mutex, file, line);

    ysp_account(mutex, file, line, YSP_MUTEX, t0, ret == 0);
    return ret;
}

static void ysp_byl_mutex_lock(YovaMutex *mutex, const char *file, int line)
{
    int64_t t0 = ysp_clock_ns();

    yova_mutex_lock_impl(mutex, file, line);
    ysp_account(mutex, file, line, YSP_BYL_MUTEX, t0, true);
}

static void ysp_rec_mutex_lock(YovaRecMutex *mutex, const char *file, int line)
{
    int64_t t0 = ysp_clock_ns();

    yova_rec_mutex_lock_impl(mutex, file, line);
    ysp_account(mutex, file, line, YSP_REC_MUTEX, t0, true);
}

static int ysp_rec_mutex_trylock(YovaRecMutex *mutex, const char *file, int line)
{
    int64_t t0 = ysp_clock_ns();
    int ret = yova_rec_mutex_trylock_impl(mutex, file, line);

    ysp_account(mutex, file, line, YSP_REC_MUTEX, t0, ret == 0);
    return ret;
}

/* The object of a wait is the condition variable, not the mutex. */
static void ysp_cond_wait(YovaCond *cond, YovaMutex *mutex, const char *file, int line)
{
    int64_t t0 = ysp_clock_ns();

    yova_cond_wait_impl(cond, mutex, file, line);
    ysp_account(cond, file, line, YSP_CONDVAR, t0, true);
}

static bool ysp_cond_timedwait(YovaCond *cond, YovaMutex *mutex, int ms, const char *file,
                               int line)
{
    int64_t t0 = ysp_clock_ns();
    struct timespec now;

    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec deadline = yova_deadline_after_ms(now, ms);
    bool ret = yova_cond_timedwait_ts(cond, mutex, &deadline, file, line);

    ysp_account(cond, file, line, YSP_CONDVAR, t0, true);
    return ret;
}

/* ---- switching ---- */

void ysp_enable(void)
{
    const auto relaxed = std::memory_order_relaxed;

    yova_mutex_lock_func.store(ysp_mutex_lock, relaxed);
    yova_mutex_trylock_func.store(ysp_mutex_trylock, relaxed);
    byl_mutex_lock_func.store(ysp_byl_mutex_lock, relaxed);
    yova_rec_mutex_lock_func.store(ysp_rec_mutex_lock, relaxed);
    yova_rec_mutex_trylock_func.store(ysp_rec_mutex_trylock, relaxed);
    yova_cond_wait_func.store(ysp_cond_wait, relaxed);
    yova_cond_timedwait_func.store(ysp_cond_timedwait, relaxed);
}

void ysp_disable(void)
{
    const auto relaxed = std::memory_order_relaxed;

    yova_mutex_lock_func.store(yova_mutex_lock_impl, relaxed);
    yova_mutex_trylock_func.store(yova_mutex_trylock_impl, relaxed);
    byl_mutex_lock_func.store(yova_mutex_lock_impl, relaxed);
    yova_rec_mutex_lock_func.store(yova_rec_mutex_lock_impl, relaxed);
    yova_rec_mutex_trylock_func.store(yova_rec_mutex_trylock_impl, relaxed);
    yova_cond_wait_func.store(yova_cond_wait_impl, relaxed);
    yova_cond_timedwait_func.store(yova_cond_timedwait_impl, relaxed);
}

bool ysp_is_enabled(void)
{
    return yova_mutex_lock_func.load(std::memory_order_relaxed) == ysp_mutex_lock;
}

/* ---- aggregation ---- */

/* yht_iter callback: adds an entry's counters into the table @htp, merging threads. */
static void ysp_aggregate(void *p, uint32_t, void *htp)
{
    struct yht *ht = static_cast<struct yht *>(htp);
    const YspEntry *e = static_cast<const YspEntry *>(p);
    YspEntry *agg = ysp_entry_find(ht, e, ysp_entry_no_thread_hash(e));

    agg->ns += ysp_counter_read(e->ns);
    agg->n_acqs += ysp_counter_read(e->n_acqs);
}

/*
 * yht_iter callback over a snapshot: subtracts a snapshot entry from the
 * report's table @htp, dropping entries that had nothing since.
 */
static void ysp_aggregate_subtract(void *p, uint32_t hash, void *htp)
{
    struct yht *ht = static_cast<struct yht *>(htp);
    const YspEntry *old = static_cast<const YspEntry *>(p);
    YspEntry *new_e = static_cast<YspEntry *>(yht_lookup(ht, old, hash));

    /*
     * Several threads' snapshot entries subtract from one merged entry. One
     * with nothing recorded (a failed try-lock the clock could not see) may
     * come after the merged entry reached zero and was dropped.
     */
    if (!new_e && old->n_acqs == 0 && old->ns == 0) {
        return;
    }
    ysp_assert(new_e != NULL, "new != NULL");
    ysp_assert(new_e->n_acqs >= old->n_acqs, "new->n_acqs >= old->n_acqs");
    ysp_assert(new_e->ns >= old->ns, "new->ns >= old->ns");

    new_e->n_acqs -= old->n_acqs;
    new_e->ns -= old->ns;
    if (new_e->n_acqs == 0 && new_e->ns == 0) {
        bool removed = yht_remove(ht, new_e, hash);

        assert(removed);
        g_free(new_e);
    }
}

/* yht_iter callback: merges entries of one file and line over all objects. */
static void ysp_aggregate_coalesce(void *p, uint32_t, void *htp)
{
    struct yht *ht = static_cast<struct yht *>(htp);
    const YspEntry *old = static_cast<const YspEntry *>(p);
    uint32_t hash = ysp_entry_no_thread_obj_hash(old);
    YspEntry *e = static_cast<YspEntry *>(yht_lookup(ht, old, hash));

    if (!e) {
        e = ysp_entry_create(ht, old, hash);
        e->n_objs = 1;
    } else if (e->callsite->obj != old->callsite->obj) {
        e->n_objs++;
    }
    e->ns += old->ns;
    e->n_acqs += old->n_acqs;
}

static void ysp_entry_free(void *p, uint32_t, void *)
{
    g_free(p);
}

static void ysp_snapshot_destroy(struct rcu_head *rcu)
{
    YspSnapshot *snap = container_of(rcu, YspSnapshot, rcu);

    yht_iter(&snap->ht, ysp_entry_free, NULL);
    yht_destroy(&snap->ht);
    g_free(snap);
}

void ysp_reset(void)
{
    YspSnapshot *snap = g_new0(YspSnapshot, 1);

    ysp_init();
    /* One entry per thread and call site, filed under the merged hash. */
    yht_init(&snap->ht, ysp_entry_cmp, YSP_INIT_SIZE, YSP_YHT_MODE);
    {
        RCU_READ_LOCK_GUARD();
        yht_iter(&ysp_ht, ysp_aggregate, &snap->ht);
    }

    YspSnapshot *old = ysp_snapshot.exchange(snap);
    if (old) {
        call_rcu1(&old->rcu, ysp_snapshot_destroy);
    }
}

/* ---- the report ---- */

static double ysp_entry_avg(const YspEntry *e)
{
    return e->n_acqs ? (double)(e->ns / e->n_acqs) : 0;
}

/* Worst first; ties by object address, file name and line. */
static gint ysp_tree_cmp(gconstpointer ap, gconstpointer bp, gpointer up)
{
    const YspEntry *a = static_cast<const YspEntry *>(ap);
    const YspEntry *b = static_cast<const YspEntry *>(bp);
    enum YspSortBy sort_by = *static_cast<const enum YspSortBy *>(up);

    switch (sort_by) {
    case YSP_SORT_BY_TOTAL_WAIT_TIME:
        if (a->ns != b->ns) {
            return a->ns > b->ns ? -1 : 1;
        }
        break;
    case YSP_SORT_BY_AVG_WAIT_TIME: {
        double avg_a = ysp_entry_avg(a);
        double avg_b = ysp_entry_avg(b);

        if (avg_a != avg_b) {
            return avg_a > avg_b ? -1 : 1;
        }
        break;
    }
    default:
        g_assert_not_reached();
    }

    const YspCallSite *ca = a->callsite;
    const YspCallSite *cb = b->callsite;
    if (ca->obj != cb->obj) {
        return (uintptr_t)ca->obj < (uintptr_t)cb->obj ? -1 : 1;
    }
    int cmp = strcmp(ca->file, cb->file);
    if (cmp) {
        return cmp;
    }
    assert(ca->line != cb->line);
    return ca->line < cb->line ? -1 : 1;
}

/* yht_iter callback: hands the entry to the tree, which frees it. */
static void ysp_tree_insert(void *p, uint32_t, void *treep)
{
    g_tree_insert(static_cast<GTree *>(treep), p, NULL);
}

static const char *ysp_short_file(const char *file)
{
    size_t len = strlen(file);

    return len >= (size_t)ysp_prefix_len ? file + ysp_prefix_len : file;
}

/* g_tree_foreach callback: fills report rows in order until they run out. */
static gboolean ysp_tree_report(gpointer key, gpointer, gpointer reportp)
{
    const YspEntry *e = static_cast<const YspEntry *>(key);
    YspReport *report = static_cast<YspReport *>(reportp);

    if (report->n_entries == report->max_n_entries) {
        return TRUE;
    }
    YspReportEntry *row = &report->entries[report->n_entries++];
    row->obj = e->callsite->obj;
    row->n_objs = e->n_objs;
    row->callsite_at = g_strdup_printf("%s:%u", ysp_short_file(e->callsite->file),
                                       (unsigned int)e->callsite->line);
    row->typename_ = ysp_typenames[e->callsite->type];
    row->time_s = e->ns * 1e-9;
    row->n_acqs = e->n_acqs;
    row->ns_avg = e->n_acqs ? e->ns / e->n_acqs : 0;
    return FALSE;
}

static void ysp_pr_report(const YspReport *report)
{
    size_t max_len = strlen(YSP_CALLSITE_TITLE);

    for (size_t i = 0; i < report->n_entries; i++) {
        max_len = MAX(max_len, strlen(report->entries[i].callsite_at));
    }
    int callsite_len = (int)max_len;
    int pad_len = callsite_len - (int)strlen(YSP_CALLSITE_TITLE);
    char *dashes = g_strnfill(YSP_REPORT_RULE_LEN + pad_len, '-');

    yova_printf(YSP_REPORT_HEADER, pad_len, "");
    yova_printf("%s\n", dashes);
    for (size_t i = 0; i < report->n_entries; i++) {
        const YspReportEntry *row = &report->entries[i];
        GString *s = g_string_new(NULL);

        g_string_append_printf(s, "%-9s  ", row->typename_);
        if (row->n_objs > 1) {
            g_string_append_printf(s, "[%12u]", row->n_objs);
        } else {
            g_string_append_printf(s, "%14p", row->obj);
        }
        g_string_append_printf(s, "  %s%*s  %13.5f  %12" PRIu64 "  %12.2f\n", row->callsite_at,
                               callsite_len - (int)strlen(row->callsite_at), "", row->time_s,
                               row->n_acqs, row->ns_avg * 1e-3);
        yova_printf("%s", s->str);
        g_string_free(s, TRUE);
    }
    yova_printf("%s\n", dashes);
    g_free(dashes);
}

/*
 * Fills @tree with the entries recorded since the last reset, merged as asked.
 *
 * The snapshot is taken before the live records are added up: counters only
 * grow, so records read after the snapshot was published hold at least what
 * it holds. Read the other way round, a reset published in between would
 * subtract more than was added.
 */
static void ysp_mktree(GTree *tree, bool callsite_coalesce)
{
    struct yht ht;
    struct yht coalesce_ht;
    struct yht *htp = &ht;

    RCU_READ_LOCK_GUARD();
    YspSnapshot *snap = ysp_snapshot.load(std::memory_order_acquire);
    void (*hook)(void) = ysp_report_hook.load(std::memory_order_relaxed);
    if (unlikely(hook)) {
        hook();
    }

    yht_init(&ht, ysp_entry_no_thread_cmp, YSP_INIT_SIZE, YSP_YHT_MODE);
    yht_iter(&ysp_ht, ysp_aggregate, &ht);
    if (snap) {
        yht_iter(&snap->ht, ysp_aggregate_subtract, &ht);
    }

    if (callsite_coalesce) {
        yht_init(&coalesce_ht, ysp_entry_no_thread_obj_cmp, YSP_INIT_SIZE, YSP_YHT_MODE);
        yht_iter(&ht, ysp_aggregate_coalesce, &coalesce_ht);
        yht_iter(&ht, ysp_entry_free, NULL);
        yht_destroy(&ht);
        htp = &coalesce_ht;
    }

    yht_iter(htp, ysp_tree_insert, tree);
    yht_destroy(htp);
}

void ysp_report(size_t max, enum YspSortBy sort_by, bool callsite_coalesce)
{
    GTree *tree = g_tree_new_full(ysp_tree_cmp, &sort_by, g_free, NULL);
    YspReport report = {
        .entries = g_new0(YspReportEntry, max),
        .n_entries = 0,
        .max_n_entries = max,
    };

    ysp_init();
    ysp_mktree(tree, callsite_coalesce);
    g_tree_foreach(tree, ysp_tree_report, &report);
    g_tree_destroy(tree);

    ysp_pr_report(&report);
    for (size_t i = 0; i < report.n_entries; i++) {
        g_free(report.entries[i].callsite_at);
    }
    g_free(report.entries);
}
