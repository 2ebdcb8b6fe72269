/*
 * The stand-in's drives, named by "-drive id=ID,if=none,file=FILE,format=raw"
 * and found by a device's "drive=ID".
 *
 * A drive is either a raw host file, read and written in place (pread,
 * pwrite; a flush is fdatasync), or, for the file name "null-co://", a
 * memory disk of STANDIN_DRIVE_MEMORY_SIZE bytes that reads as zeros until
 * written and keeps what is written for the life of the machine. A
 * read-only drive ("readonly=on") is opened read-only and refuses writes.
 *
 * Once the process has set up the block layer (standin_drive_use_block_layer)
 * a file drive is a block backend over a raw node over the file instead,
 * and its name may be "blkdebug:RULES:IMAGE", which puts the debug filter
 * with the rule file between the two. Such a drive has a read and a write
 * error policy ("rerror", "werror": "report", "ignore", "enospc", "stop")
 * and its I/O status enabled.
 */
#ifndef STANDIN_HW_DRIVE_H
#define STANDIN_HW_DRIVE_H

#include <stddef.h>
#include <stdint.h>

#include "block/io/block-backend.h"
#include "standin/machine.h"
#include "util/error.h"

#define STANDIN_DRIVE_MEMORY_FILE "null-co://"
#define STANDIN_DRIVE_MEMORY_SIZE (1ull << 30)

typedef struct StandinDrive StandinDrive;

/* Opens the file (or makes the memory disk); false with errp set on failure. */
bool standin_drive_add(StandinMachine *m, const char *id, const char *file, bool read_only,
                       Error **errp);
/* By id; none when the machine has no such drive. */
StandinDrive *standin_drive_find(StandinMachine *m, const char *id);

const char *standin_drive_id(const StandinDrive *d);
uint64_t standin_drive_size(const StandinDrive *d);
bool standin_drive_read_only(const StandinDrive *d);

/*
 * Whole transfers inside the drive: 0, or a negative errno. Called in a
 * coroutine, a block backend's request yields until the main loop has
 * completed it; elsewhere it waits there and then.
 */
int standin_drive_read(StandinDrive *d, uint64_t offset, void *buf, size_t len);
int standin_drive_write(StandinDrive *d, uint64_t offset, const void *buf, size_t len);
int standin_drive_flush(StandinDrive *d);

/*
 * The callbacks of the device that holds the drive's medium, on the
 * drive's backend (a drive without one keeps them itself), and a medium
 * change through them: a removable-medium device moves its tray with it,
 * so the backend sees the tray where the device has it.
 */
void standin_drive_set_dev_ops(StandinDrive *d, const BlockDevOps *ops, void *opaque);
void standin_drive_change_media(StandinDrive *d, bool load);

/* From now on file drives are opened through the block layer. */
void standin_drive_use_block_layer(void);
/* The error policies, by their option names; false with errp set for an unknown one. */
bool standin_drive_set_error_policy(StandinDrive *d, const char *rerror, const char *werror,
                                    Error **errp);

typedef enum StandinDriveErrorAction {
    STANDIN_DRIVE_ERROR_REPORT, /* the device reports the error */
    STANDIN_DRIVE_ERROR_IGNORE, /* the device carries on as if it had worked */
    STANDIN_DRIVE_ERROR_STOP,   /* the machine paused: the device retries on resume */
} StandinDriveErrorAction;

/*
 * What a device does about a failed request (ret, a negative errno, of len
 * bytes at offset): the drive's policy, applied (logged, the machine
 * stopped or the error event sent). Without the block layer: report.
 */
StandinDriveErrorAction standin_drive_error(StandinDrive *d, bool is_read, int ret,
                                            uint64_t offset, uint64_t len);

#endif
