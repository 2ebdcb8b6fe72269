/*
 * The registration table of the block drivers: one row per driver
 * constructor, in registration order, naming the records the row registers
 * and its init function. The order decides the driver list (each record goes
 * to its head, so the list runs in reverse) and with it every probe tie and
 * name lookup, so it is written down here once instead of following the
 * order in which constructors of different files happen to run. Driver
 * files register nothing themselves: a row whose driver is linked in names
 * its init function, and this table's one constructor appends the init
 * functions to the block-driver init list in row order.
 */
#ifndef BLOCK_DRIVER_TABLE_H
#define BLOCK_DRIVER_TABLE_H

/* A record a row registers: the names it is found by (protocol_name may be null). */
typedef struct BlockDriverTableRecord {
    const char *format_name;
    const char *protocol_name;
} BlockDriverTableRecord;

typedef struct BlockDriverTableRow {
    const char *driver; /* the driver the row stands for */
    const BlockDriverTableRecord *records;
    int nb_records;
    void (*init)(void); /* registers the records in order; null until the driver exists */
} BlockDriverTableRow;

extern const BlockDriverTableRow block_driver_table[];
extern const int block_driver_table_rows;

#endif
