/*
 * Frequency distributions of real values, rendered as a one-line histogram
 * of Unicode block characters.
 *
 * A distribution keeps its entries sorted by ascending x with unique values;
 * insertion is a bisection plus a move of the tail, fine for the few hundred
 * distinct values of a statistics report and not meant for large data sets.
 * A distribution is used by one thread at a time.
 */
#ifndef UTIL_YDIST_H
#define UTIL_YDIST_H

#include <stddef.h>
#include <stdint.h>

struct ydist_entry {
    double x;
    uint64_t count;
};

struct ydist {
    struct ydist_entry *entries;
    size_t n;
    size_t size;
};

/* Rendering options of ydist_pr. */
enum {
    YDIST_PR_BORDER = 1 << 0,     /* "|" on both sides of the histogram */
    YDIST_PR_LABELS = 1 << 1,     /* range labels left and right; the flags below need it */
    YDIST_PR_NODECIMAL = 1 << 2,  /* labels without a decimal, else with one */
    YDIST_PR_PERCENT = 1 << 3,    /* "%" after each label */
    YDIST_PR_100X = 1 << 4,       /* label values times 100 */
    YDIST_PR_NOBINRANGE = 1 << 5, /* each label one value, not a bin range */
};

void ydist_init(struct ydist *dist);
void ydist_destroy(struct ydist *dist);
void ydist_add(struct ydist *dist, double x, uint64_t count);
void ydist_inc(struct ydist *dist, double x);

/* Smallest and largest value; NaN when empty. */
double ydist_xmin(const struct ydist *dist);
double ydist_xmax(const struct ydist *dist);
size_t ydist_unique_entries(const struct ydist *dist);
uint64_t ydist_sample_count(const struct ydist *dist);
/* The mean weighted by counts; NaN without samples. */
double ydist_avg(const struct ydist *dist);

/*
 * Initialises @to and fills it with @from re-binned into @n equal intervals
 * (0: as many as @from has entries). Bins are [left, right) except the last,
 * which is closed; each new entry sits at its bin's left edge.
 */
void ydist_bin__internal(struct ydist *to, const struct ydist *from, size_t n);

/* New strings the caller frees with g_free. */
char *ydist_pr_plain(const struct ydist *dist, size_t n);
char *ydist_pr(const struct ydist *dist, size_t n, uint32_t opt);

#endif
