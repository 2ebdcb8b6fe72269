/*
 * Sorted range lists: insertion with merging and the complement within
 * bounds. Lists belong to one user at a time.
 */
#include "util/range.h"

#include "util/macros.h"

int range_compare(const Range *a, const Range *b)
{
    assert(!range_is_empty(a) && !range_is_empty(b));

    /* Written as "lob - 1 > upb" so that adjacent ranges compare equal. */
    if (b->lob && b->lob - 1 > a->upb) {
        return -1;
    }
    if (a->lob && a->lob - 1 > b->upb) {
        return 1;
    }
    return 0;
}

static Range *range_new(uint64_t lob, uint64_t upb)
{
    Range *r = g_new(Range, 1);

    range_set_bounds(r, lob, upb);
    return r;
}

GList *range_list_insert(GList *list, Range *data)
{
    GList *l;

    assert(!range_is_empty(data));

    for (l = list; l && range_compare((Range *)l->data, data) < 0; l = l->next) {
    }
    if (!l || range_compare((Range *)l->data, data) > 0) {
        return g_list_insert_before(list, l, data);
    }

    /* l touches or overlaps data: grow it, then swallow the followers it now reaches. */
    Range *cur = (Range *)l->data;
    range_set_bounds(cur, MIN(cur->lob, data->lob), MAX(cur->upb, data->upb));
    g_free(data);

    while (l->next && range_compare(cur, (Range *)l->next->data) == 0) {
        Range *next = (Range *)l->next->data;
        range_set_bounds(cur, cur->lob, MAX(cur->upb, next->upb));
        g_free(next);
        GList *new_l = g_list_delete_link(list, l->next);
        assert(new_l == list);
    }
    return list;
}

/* Appends a new range after *tail, keeping *out and *tail current. */
static void range_append(GList **out, GList **tail, uint64_t lob, uint64_t upb)
{
    GList *node = g_list_alloc();

    node->data = range_new(lob, upb);
    node->next = nullptr;
    node->prev = *tail;
    if (*tail) {
        (*tail)->next = node;
    } else {
        *out = node;
    }
    *tail = node;
}

void range_inverse_array(GList *in, GList **out, uint64_t low, uint64_t high)
{
    GList *tail = g_list_last(*out);

    while (in && range_upb((Range *)in->data) < low) {
        in = in->next;
    }
    if (!in) {
        range_append(out, &tail, low, high);
        return;
    }

    const Range *r = (const Range *)in->data;
    if (range_lob(r) > low) {
        range_append(out, &tail, low, MIN(range_lob(r) - 1, high));
    }
    for (in = in->next; in; in = in->next) {
        const Range *rr = (const Range *)in->data;
        if (range_upb(r) >= high) {
            return;
        }
        if (range_compare(r, rr) != 0) {
            range_append(out, &tail, range_upb(r) + 1, MIN(range_lob(rr) - 1, high));
        }
        r = rr;
    }
    if (range_upb(r) < high) {
        range_append(out, &tail, range_upb(r) + 1, high);
    }
}
