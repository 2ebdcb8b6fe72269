/*
 * The guest memory allocator's lists and their checks. Block records are
 * host allocations owned by whichever list holds them; a record leaves the
 * books when its block is merged into a neighbour or the allocator ends.
 */
#include "probes/libyos/libyos-malloc.h"

#include <glib.h>
#include <inttypes.h>
#include <stdio.h>

#include "probes/libyos/libyos-malloc-messages.h"

/* A check whose message is the expression as the allocator's rules state it. */
#define YGUEST_CHECK(cond, text) \
    do { \
        if (G_UNLIKELY(!(cond))) { \
            g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, text); \
        } \
    } while (0)

static YGuestBlock *mlist_new(uint64_t addr, uint64_t size)
{
    // g_new0 aborts when host memory runs out, so callers need no null check. The record belongs
    // to no list until the caller inserts it.
    YGuestBlock *node = g_new0(YGuestBlock, 1);
    node->addr = addr;
    node->size = size;
    return node;
}

static YGuestBlockList *mlist_head_new(void)
{
    YGuestBlockList *head = g_new0(YGuestBlockList, 1);
    YTAILQ_INIT(head);
    return head;
}

/* Inserts before the first block with a higher address, else at the tail. */
static void mlist_sort_insert(YGuestBlockList *head, YGuestBlock *insr)
{
    g_assert(head && insr);
    YGuestBlock *node;
    YTAILQ_FOREACH (node, head, link) {
        if (insr->addr < node->addr) {
            YTAILQ_INSERT_BEFORE(node, insr, link);
            return;
        }
    }
    YTAILQ_INSERT_TAIL(head, insr, link);
}

/* Merges right into left, which stays; returns left. */
static YGuestBlock *mlist_join(YGuestBlockList *head, YGuestBlock *left, YGuestBlock *right)
{
    g_assert(head && left && right);
    // The caller must have checked that the blocks touch: 0x1000 bytes at 0x1000 joined with
    // 0x2000 bytes at 0x2000 leave 0x3000 bytes at 0x1000.
    left->size += right->size;
    YTAILQ_REMOVE(head, right, link);
    g_free(right);
    return left;
}

/* Joins the block with touching neighbours until nothing more touches. */
static void mlist_coalesce(YGuestBlockList *head, YGuestBlock *node)
{
    bool merged;
    do {
        merged = false;
        YGuestBlock *left = YTAILQ_PREV(node, link);
        if (left && left->addr + left->size == node->addr) {
            // The join frees the old node's record, so node must move to the surviving left block
            // before it is used again.
            node = mlist_join(head, left, node);
            merged = true;
        }
        YGuestBlock *right = YTAILQ_NEXT(node, link);
        if (right && node->addr + node->size == right->addr) {
            node = mlist_join(head, node, right);
            merged = true;
        }
    } while (merged);
}

static void mlist_check_list(const YGuestAllocator *s, YGuestBlockList *head)
{
    // The starting values hold the first block to the range's start; later, next is the end of the
    // previous block. Gaps pass, because the other list accounts for them.
    uint64_t addr = s->start > 0 ? s->start - 1 : 0;
    uint64_t next = s->start;
    YGuestBlock *node;
    YTAILQ_FOREACH (node, head, link) {
        YGUEST_CHECK((int64_t)node->addr > (int64_t)addr, "node->addr > addr");
        YGUEST_CHECK((int64_t)node->addr >= (int64_t)next, "node->addr >= next");
        addr = node->addr;
        next = node->addr + node->size;
    }
}

static void mlist_check(const YGuestAllocator *s)
{
    // Each list is checked by itself; nothing here compares used blocks with free ones.
    mlist_check_list(s, s->free);
    mlist_check_list(s, s->used);
}

/* The used block of rsize bytes cut from the front of a free block. */
static YGuestBlock *mlist_fulfill(YGuestAllocator *s, YGuestBlock *freenode, uint64_t size)
{
    g_assert(freenode->size >= size);
    // Saved now because a split moves the free block's address forward.
    uint64_t addr = freenode->addr;
    YGuestBlock *usednode;
    if (freenode->size == size) {
        // On an exact fit the record itself changes lists, so no empty block stays behind.
        YTAILQ_REMOVE(s->free, freenode, link);
        usednode = freenode;
    } else {
        // Taking 0x2000 bytes from 0x5000 at 0x1000 leaves 0x3000 free at 0x3000. The block keeps
        // its place in the list, since its end does not move.
        freenode->addr += size;
        freenode->size -= size;
        usednode = mlist_new(addr, size);
    }
    mlist_sort_insert(s->used, usednode);
    return usednode;
}

static uint64_t mlist_alloc(YGuestAllocator *s, uint64_t size)
{
    YGuestBlock *node;
    // The free list ascends, so the lowest block that is large enough wins. Free space split into
    // smaller pieces does not help: the run fails even if their sum would do.
    YTAILQ_FOREACH (node, s->free, link) {
        if (node->size >= size) {
            return mlist_fulfill(s, node, size)->addr;
        }
    }
    fprintf(stderr, YGUEST_MSG_OUT_OF_MEMORY);
    g_assert_not_reached();
}

static void mlist_free(YGuestAllocator *s, uint64_t addr)
{
    YGuestBlock *node;
    YTAILQ_FOREACH (node, s->used, link) {
        // Only the exact start of a used block matches; an address inside a block, or one already
        // freed, ends in the failure below.
        if (node->addr == addr) {
            YTAILQ_REMOVE(s->used, node, link);
            // Inserted first, because coalescing finds the neighbours through the list links.
            mlist_sort_insert(s->free, node);
            mlist_coalesce(s->free, node);
            return;
        }
    }
    fprintf(stderr, YGUEST_MSG_NO_RECORD, addr);
    g_assert_not_reached();
}

static void mlist_reset(YGuestAllocator *s)
{
    // Only the heads are reset and no records are freed, so both lists must already be empty, as
    // they are after alloc_init creates them or migrate_allocator clears them.
    YTAILQ_INIT(s->used);
    YTAILQ_INIT(s->free);
    YGuestBlock *whole = mlist_new(s->start, s->end - s->start);
    YTAILQ_INSERT_HEAD(s->free, whole, link);
}

void alloc_init(YGuestAllocator *s, uint32_t flags, uint64_t start, uint64_t end,
                uint32_t page_size)
{
    // The range excludes end, and page_size must not be zero because guest_alloc divides by it.
    // The list heads allocated here live until alloc_destroy.
    s->flags = flags;
    s->start = start;
    s->end = end;
    s->page_size = page_size;
    s->used = mlist_head_new();
    s->free = mlist_head_new();
    mlist_reset(s);
}

void alloc_set_flags(YGuestAllocator *s, uint32_t flags)
{
    // Flags are only added; none can be cleared through this call.
    s->flags |= flags;
}

uint64_t guest_alloc(YGuestAllocator *s, uint64_t size)
{
    // Nothing is booked for an empty request, and guest_free ignores the 0 returned here.
    if (!size) {
        return 0;
    }
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095, less the remainder 903,
    // which is 8192.
    uint64_t rsize = size + (s->page_size - 1);
    rsize -= rsize % s->page_size;
    // Compares with the whole range only; mlist_alloc may still find no single block that fits.
    YGUEST_CHECK((int64_t)(s->start + rsize) <= (int64_t)s->end,
                 "(allocator->start + rsize) <= allocator->end");
    // Catches a size so large that the rounding wrapped past 64 bits.
    g_assert(rsize >= size);

    uint64_t addr = mlist_alloc(s, rsize);
    if (s->flags & ALLOC_PARANOID_CHECK) {
        mlist_check(s);
    }
    return addr;
}

void guest_free(YGuestAllocator *s, uint64_t addr)
{
    if (!addr) {
        return;
    }
    mlist_free(s, addr);
    if (s->flags & ALLOC_PARANOID_CHECK) {
        mlist_check(s);
    }
}

static void mlist_free_all(YGuestBlockList *head)
{
    YGuestBlock *node, *next;
    // The safe walk fetches the next block beforehand, as the body frees the current one. The head
    // stays allocated and empty.
    YTAILQ_FOREACH_SAFE (node, head, link, next) {
        YTAILQ_REMOVE(head, node, link);
        g_free(node);
    }
}

void alloc_destroy(YGuestAllocator *s)
{
    const uint32_t mask = ALLOC_LEAK_FAIL | ALLOC_PARANOID_CHECK;
    YGuestBlock *node, *next;

    YTAILQ_FOREACH_SAFE (node, s->used, link, next) {
        if (s->flags & (ALLOC_LEAK_REPORT | ALLOC_LEAK_FAIL)) {
            fprintf(stderr, YGUEST_MSG_LEAK, node->addr, node->size);
        }
        if (s->flags & ALLOC_LEAK_FAIL) {
            g_assert_not_reached();
        }
        YTAILQ_REMOVE(s->used, node, link);
        g_free(node);
    }
    YTAILQ_FOREACH_SAFE (node, s->free, link, next) {
        // With both flags set, any leak has already failed above, so freeing must have merged
        // everything back into one block covering the range.
        if ((s->flags & mask) == mask &&
            (node->addr != s->start || node->size != s->end - s->start)) {
            fprintf(stderr, YGUEST_MSG_FREE_LIST_CORRUPTED);
            g_assert_not_reached();
        }
        YTAILQ_REMOVE(s->free, node, link);
        g_free(node);
    }
    g_free(s->used);
    g_free(s->free);
    s->used = nullptr;
    s->free = nullptr;
}

void migrate_allocator(YGuestAllocator *src, YGuestAllocator *dst)
{
    // Block addresses are carried over unchanged, so both allocators must cover the same range.
    g_assert_cmphex(src->start, ==, dst->start);
    g_assert_cmphex(src->end, ==, dst->end);

    mlist_free_all(dst->used);
    mlist_free_all(dst->free);

    YGuestBlockList *used = dst->used;
    YGuestBlockList *free = dst->free;
    // The lists are exchanged by pointer, so dst takes over src's records and src gets dst's
    // emptied heads. Flags and page size stay where they were.
    dst->used = src->used;
    dst->free = src->free;
    src->used = used;
    src->free = free;
    // Leaves src with its whole range free, so destroying it reports no leaks.
    mlist_reset(src);
}
