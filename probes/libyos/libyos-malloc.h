/*
 * Guest memory allocator: first-fit, page-granular allocation of guest
 * physical addresses over a range the machine set-up declares free. It only
 * keeps books in host memory; callers read and write the guest memory it
 * hands out through the emulator instance.
 *
 * Both block lists are kept in ascending address order, blocks never
 * overlap, and every address of [start, end) lies in exactly one block of
 * one list. Freeing merges touching free blocks; allocation splits but never
 * merges. An allocator belongs to one check on one thread.
 */
#ifndef PROBES_LIBYOS_LIBYOS_MALLOC_H
#define PROBES_LIBYOS_LIBYOS_MALLOC_H

#include <stdint.h>

#include "util/queue.h"

typedef struct YTestState YTestState;

typedef enum YGuestAllocFlags {
    ALLOC_NO_FLAGS = 0,
    ALLOC_LEAK_REPORT = 1,    /* alloc_destroy prints every block still in use */
    ALLOC_LEAK_FAIL = 2,      /* ...prints the first one and fails */
    ALLOC_PARANOID_CHECK = 4, /* lists checked after every change; with 2, whole at the end */
} YGuestAllocFlags;

typedef struct YGuestBlock {
    YTAILQ_ENTRY(YGuestBlock) link;
    uint64_t size;
    uint64_t addr;
} YGuestBlock;

typedef YTAILQ_HEAD(YGuestBlockList, YGuestBlock) YGuestBlockList;

/* Embedded in its owner, which calls alloc_destroy before freeing it. */
typedef struct YGuestAllocator {
    uint32_t flags;
    uint64_t start;
    uint64_t end;
    uint32_t page_size;
    YGuestBlockList *used;
    YGuestBlockList *free;
} YGuestAllocator;

void alloc_init(YGuestAllocator *allocator, uint32_t flags, uint64_t start, uint64_t end,
                uint32_t page_size);
void alloc_set_flags(YGuestAllocator *allocator, uint32_t flags);
uint64_t guest_alloc(YGuestAllocator *allocator, uint64_t size);
void guest_free(YGuestAllocator *allocator, uint64_t addr);
void alloc_destroy(YGuestAllocator *allocator);
/* After a migration the blocks in use move with the guest from src to dst. */
void migrate_allocator(YGuestAllocator *src, YGuestAllocator *dst);

/* Machine-family set-ups, with the signature of the first boot operation. */
void pc_alloc_init(YGuestAllocator *allocator, YTestState *yts, uint32_t flags);
void spapr_alloc_init(YGuestAllocator *allocator, YTestState *yts, uint32_t flags);

#endif
