/*
 * What a program's block-driver init list should hold: one entry per row of
 * the registration table whose driver is linked in (22 once every driver
 * exists). Each program's tests compare module_init_count() with it, so a
 * program that lost the table's constructor at link time fails.
 */
#ifndef TESTS_SUPPORT_BLOCK_DRIVERS_H
#define TESTS_SUPPORT_BLOCK_DRIVERS_H

#include "block/graph/driver-table.h"

inline int block_driver_table_linked_rows(void)
{
    int rows = 0;
    for (int i = 0; i < block_driver_table_rows; i++) {
        rows += block_driver_table[i].init != nullptr;
    }
    return rows;
}

#endif
