/*
 * Permission bits of the block graph: what a parent holds on a node and what
 * it lets other parents of that node hold.
 */
#ifndef BLOCK_PERMISSION_H
#define BLOCK_PERMISSION_H

#include <stdint.h>

enum : uint64_t {
    BLK_PERM_READ_CONSISTENT = 0x1,
    BLK_PERM_WRITE = 0x2,
    BLK_PERM_WRITE_UNCHANGED = 0x4,
    BLK_PERM_RESIZE = 0x8,
    BLK_PERM_MASK_ALL = 0xf,
};

#endif
