/*
 * The stand-in's command line: the options the emulator driver and the
 * check programs put on it, parsed into one record. Option values that are
 * lists of key=value items take a doubled comma as a comma inside a value.
 */
#ifndef STANDIN_OPTIONS_H
#define STANDIN_OPTIONS_H

#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

#include "standin/machine.h"
#include "util/error.h"


typedef struct StandinChardevSpec {
    char *id;
    char *path; /* Unix socket the stand-in connects to, or none for a null chardev */
} StandinChardevSpec;

/*
 * "-netdev socket,id=ID,fd=N": a stream socket the stand-in inherits, or
 * "-netdev loopback,id=ID" (hw/net.h).
 */
typedef struct StandinNetdevSpec {
    char *id;
    bool loopback;
    int fd; /* -1 for a loopback */
} StandinNetdevSpec;

/* "-drive id=ID,if=none,file=FILE,format=raw[,readonly=on]" (hw/drive.h). */
typedef struct StandinDriveSpec {
    char *id;
    char *file;
    bool read_only;
    char *rerror, *werror; /* error policies, or none for the defaults */
} StandinDriveSpec;

typedef struct StandinDeviceSpec {
    char *driver;
    GHashTable *props; /* key -> value, both owned */
} StandinDeviceSpec;

typedef struct StandinOptions {
    const struct StandinFamily *family; /* from the program's name */
    char *ytest_path;                   /* test-protocol socket, from "-ytest unix:PATH" */
    char *ytest_log;                    /* test-protocol log file */
    char *trace;                        /* accepted; the stand-in has no trace points */
    GPtrArray *chardevs;                /* StandinChardevSpec */
    char *mon_chardev;                  /* machine-protocol chardev id */
    char *serial_chardev;               /* first serial port's chardev id */
    StandinMachineKind machine;
    const struct StandinMachineType *machine_type; /* from the inventory */
    const struct StandinCpuModel *cpu;             /* or none */
    uint64_t ram_size;
    GPtrArray *devices;      /* StandinDeviceSpec */
    GPtrArray *netdevs;      /* StandinNetdevSpec */
    GPtrArray *drives;       /* StandinDriveSpec */
    char *sd_card;           /* the SD card's data file, from "-drive if=sd,file=PATH" */
    bool virtio_mmio_modern; /* version 2 of the MMIO transport */

    /* Migration. */
    char *incoming;           /* "-incoming unix:PATH": wait there for a migration stream */
    int64_t migrate_delay_ms; /* test-only "-ytest-migrate-delay MS": a paced source */
} StandinOptions;

/*
 * argv[0] is the program, whose name chooses the family; false with errp
 * set for a name that chooses none or on the first bad option.
 */
bool standin_options_parse(StandinOptions *opts, int argc, char **argv, Error **errp);
void standin_options_clear(StandinOptions *opts);
const StandinChardevSpec *standin_options_chardev(const StandinOptions *opts, const char *id);

/*
 * Splits "a=b,c=d" (or "x,a=b" with an implied key for the first item) into
 * a table; false with errp set for an item without '='.
 */
bool standin_parse_keyval(const char *option, const char *text, const char *implied_key,
                          GHashTable **props, Error **errp);

/* Every key of the table must be one of the allowed, null-terminated list. */
bool standin_check_keys(const char *option, GHashTable *props, const char *const *allowed,
                        Error **errp);

#endif
