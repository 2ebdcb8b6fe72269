/*
 * Frequency distributions and their histograms.
 *
 * Entries stay sorted by x and unique. Values compare as greater, smaller or
 * equal, so a NaN equals every value: added to a non-empty distribution it
 * counts for whichever entry the bisection meets first.
 */
#include "util/ydist.h"

#include <math.h>
#include <string.h>

#include <glib.h>

#include "util/ydist-messages.h"

/* The eight block characters, lowest to highest, in UTF-8. */
static const char *const ydist_blocks[] = {
    "\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588",
};

/* Sums of more entries than this are split in halves to keep rounding low. */
enum { YDIST_AVG_RUN = 8 };

void ydist_init(struct ydist *dist)
{
    // Room for one entry, not none: ydist_add grows the array by doubling size, which would stay
    // at 0. For the same reason a destroyed distribution needs a new ydist_init before it takes
    // entries again.
    dist->entries = g_new(struct ydist_entry, 1);
    dist->size = 1;
    dist->n = 0;
}

void ydist_destroy(struct ydist *dist)
{
    g_free(dist->entries);
    dist->entries = nullptr;
    dist->n = 0;
    dist->size = 0;
}

static int ydist_cmp(double a, double b)
{
    if (a > b) {
        return 1;
    }
    if (a < b) {
        return -1;
    }
    return 0;
}

/* The index of the entry equal to x, or where x would be inserted. */
static size_t ydist_find(const struct ydist *dist, double x, bool *found)
{
    size_t lo = 0, hi = dist->n;

    // Entries before lo are smaller than x and those from hi on are greater. With 1, 3, 5 and x =
    // 4, mid 1 moves lo to 2, then mid 2 moves hi to 2, and 2 is the insertion point.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int cmp = ydist_cmp(x, dist->entries[mid].x);

        if (cmp == 0) {
            *found = true;
            return mid;
        }
        if (cmp < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    *found = false;
    return lo;
}

void ydist_add(struct ydist *dist, double x, uint64_t count)
{
    bool found;
    size_t i = ydist_find(dist, x, &found);

    if (found) {
        dist->entries[i].count += count;
        return;
    }
    if (dist->n == dist->size) {
        dist->size *= 2;
        dist->entries = g_renew(struct ydist_entry, dist->entries, dist->size);
    }
    // Opens a gap at i by moving the tail up one place; when x is the new largest value, i equals
    // n and nothing moves.
    memmove(&dist->entries[i + 1], &dist->entries[i], (dist->n - i) * sizeof(dist->entries[0]));
    dist->entries[i].x = x;
    dist->entries[i].count = count;
    dist->n++;
}

void ydist_inc(struct ydist *dist, double x)
{
    ydist_add(dist, x, 1);
}

double ydist_xmin(const struct ydist *dist)
{
    return dist->n ? dist->entries[0].x : NAN;
}

double ydist_xmax(const struct ydist *dist)
{
    return dist->n ? dist->entries[dist->n - 1].x : NAN;
}

size_t ydist_unique_entries(const struct ydist *dist)
{
    return dist->n;
}

uint64_t ydist_sample_count(const struct ydist *dist)
{
    uint64_t count = 0;

    for (size_t i = 0; i < dist->n; i++) {
        count += dist->entries[i].count;
    }
    return count;
}

static double ydist_avg_run(const struct ydist_entry *entries, size_t n, uint64_t total)
{
    double sum = 0;

    if (n > YDIST_AVG_RUN) {
        // Both halves divide by the same overall total, so their results simply add up. Twenty
        // entries split into 10 and 10, then into four runs of 5.
        return ydist_avg_run(entries, n / 2, total) +
               ydist_avg_run(entries + n / 2, n - n / 2, total);
    }
    for (size_t i = 0; i < n; i++) {
        sum += entries[i].x * entries[i].count / total;
    }
    return sum;
}

double ydist_avg(const struct ydist *dist)
{
    uint64_t total = ydist_sample_count(dist);

    // Entries may exist with a count of 0, so the test is on the samples, not on n; it also keeps
    // the division by total valid.
    if (!total) {
        return NAN;
    }
    return ydist_avg_run(dist->entries, dist->n, total);
}

/* True when from's entries already sit on the left edges of n bins. */
static bool ydist_on_bin_edges(const struct ydist *from, size_t n, double xmin, double step)
{
    if (n != from->n) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        // The comparison is exact and uses the same expression as the left edges in
        // ydist_bin__internal. A lone finite entry passes, because its step is 0 and its x is
        // xmin.
        if (from->entries[i].x != xmin + i * step) {
            return false;
        }
    }
    return true;
}

void ydist_bin__internal(struct ydist *to, const struct ydist *from, size_t n)
{
    double xmin, xmax, step;
    size_t j = 0;

    // Initialised before the empty check, so the caller can destroy the result in either case. An
    // array that the target already owned would leak.
    ydist_init(to);
    if (!from->n) {
        return;
    }
    // A lone entry spans no range, so it gets one bin whatever n was asked for.
    if (n == 0 || from->n == 1) {
        n = from->n;
    }

    xmin = ydist_xmin(from);
    xmax = ydist_xmax(from);
    // Values from 0 to 10 in 5 bins give a step of 2 and left edges 0, 2, 4, 6 and 8.
    step = (xmax - xmin) / n;

    if (ydist_on_bin_edges(from, n, xmin, step)) {
        // The copy replaces the one-entry array that ydist_init allocated.
        g_free(to->entries);
        to->entries = static_cast<struct ydist_entry *>(
            g_memdup2(from->entries, n * sizeof(from->entries[0])));
        to->n = n;
        to->size = n;
        return;
    }

    for (size_t i = 0; i < n; i++) {
        double left = xmin + i * step;
        double right = xmin + (i + 1) * step;
        bool last = i == n - 1;

        /* Every bin is present, also an empty one. */
        ydist_add(to, left, 0);
        // The entries are sorted, so j only moves forward and each entry is counted once. The last
        // bin takes whatever remains: xmax sits on its right edge, and the strict comparison alone
        // would drop it.
        while (j < from->n && (from->entries[j].x < right || last)) {
            ydist_add(to, left, from->entries[j].count);
            j++;
        }
    }
}

char *ydist_pr_plain(const struct ydist *dist, size_t n)
{
    struct ydist binned;
    double min, max;
    GString *s;

    if (!dist->n) {
        return g_strdup(YDIST_EMPTY_TEXT);
    }

    ydist_bin__internal(&binned, dist, n);
    // A non-empty distribution yields at least one bin, so entry 0 exists. Empty bins take part
    // too and pull min down to 0.
    min = max = binned.entries[0].count;
    for (size_t i = 1; i < binned.n; i++) {
        min = MIN(min, (double)binned.entries[i].count);
        max = MAX(max, (double)binned.entries[i].count);
    }

    // Each block character takes three bytes in UTF-8.
    s = g_string_sized_new(binned.n * 3);
    for (size_t i = 0; i < binned.n; i++) {
        uint64_t count = binned.entries[i].count;

        if (!count) {
            g_string_append_c(s, ' ');
        } else if (max == min) {
            // Equal counts have no spread to scale by, and the formula below would divide by zero;
            // they all get the full block.
            g_string_append(s, ydist_blocks[7]);
        } else {
            /* Divide first, so the largest count gets exactly the top block. */
            int index = (count - min) / (max - min) * 7;

            // The index is cut to a whole number from 0 to 7: counts 1, 3 and 5 give 0, 3 and 7.
            g_string_append(s, ydist_blocks[index]);
        }
    }
    ydist_destroy(&binned);
    // FALSE frees only the GString wrapper and hands its text to the caller.
    return g_string_free(s, FALSE);
}

static char *ydist_pr_label(const struct ydist *dist, size_t n_bins, uint32_t opt, bool left)
{
    int dec = opt & YDIST_PR_NODECIMAL ? 0 : 1;
    // The same default as in the binning, so the label shows the width of the bins drawn. The
    // caller has ruled out an empty distribution, which would make n zero here.
    size_t n = n_bins ? n_bins : dist->n;
    double x = left ? ydist_xmin(dist) : ydist_xmax(dist);
    double step = (ydist_xmax(dist) - ydist_xmin(dist)) / n;
    GString *s;

    if (!(opt & YDIST_PR_LABELS)) {
        return g_strdup("");
    }
    if (opt & YDIST_PR_100X) {
        x *= 100.0;
        // The step is scaled along with x, or the bin's other edge would be wrong: 0.2 with step
        // 0.1 prints as [20.0,30.0).
        step *= 100.0;
    }

    s = g_string_new("");
    if (opt & YDIST_PR_NOBINRANGE) {
        g_string_append_printf(s, "%.*f", dec, x);
    } else if (left) {
        g_string_append_printf(s, "[%.*f,%.*f)", dec, x, dec, x + step);
    } else {
        // The right label counts back from xmax and closes the range, as the last bin does. For 0
        // to 10 in 5 bins the labels are [0.0,2.0) and [8.0,10.0].
        g_string_append_printf(s, "[%.*f,%.*f]", dec, x - step, dec, x);
    }
    if (opt & YDIST_PR_PERCENT) {
        // Only the sign is added; the values are scaled by YDIST_PR_100X alone.
        g_string_append_c(s, '%');
    }
    return g_string_free(s, FALSE);
}

char *ydist_pr(const struct ydist *dist, size_t n, uint32_t opt)
{
    const char *border = opt & YDIST_PR_BORDER ? "|" : "";
    // These start as null because the early return below already runs their automatic g_free.
    g_autofree char *llabel = nullptr;
    g_autofree char *rlabel = nullptr;
    g_autofree char *hist = nullptr;

    // An empty distribution gives the bare text, without border or labels.
    if (!dist->n) {
        return g_strdup(YDIST_EMPTY_TEXT);
    }
    llabel = ydist_pr_label(dist, n, opt, true);
    rlabel = ydist_pr_label(dist, n, opt, false);
    hist = ydist_pr_plain(dist, n);
    return g_strdup_printf("%s%s%s%s%s", llabel, border, hist, border, rlabel);
}
