/*
 * The stand-in's drives, named by "-drive id=ID,if=none,file=FILE,format=raw"
 * and found by a device's "drive=ID".
 *
 * A drive is either a raw host file, read and written in place (pread,
 * pwrite; a flush is fdatasync), or, for the file name "null-co://", a
 * memory disk of STANDIN_DRIVE_MEMORY_SIZE bytes that reads as zeros until
 * written and keeps what is written for the life of the machine. A
 * read-only drive ("readonly=on") is opened read-only and refuses writes.
 */
#ifndef STANDIN_HW_DRIVE_H
#define STANDIN_HW_DRIVE_H

#include <stddef.h>
#include <stdint.h>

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

/* Whole transfers inside the drive: 0, or a negative errno. */
int standin_drive_read(StandinDrive *d, uint64_t offset, void *buf, size_t len);
int standin_drive_write(StandinDrive *d, uint64_t offset, const void *buf, size_t len);
int standin_drive_flush(StandinDrive *d);

#endif
