/*
 * Moving a machine's state to another stand-in: the saved-state sections
 * devices register, the stream that carries them with guest RAM, and the
 * loader on the receiving side.
 *
 * The stream is the stand-in's own, little-endian throughout:
 *
 *   header   "YSTANDIN", version (u32), machine type (u16 length, text),
 *            RAM size (u64)
 *   records  each a tag byte:
 *            page     guest address (u64), STANDIN_PAGE_SIZE bytes
 *            clock    virtual clock in ns (i64)
 *            section  id and type (each u16 length, text), length (u32), bytes
 *            end      whether the source ran before the switch-over (u8)
 *
 * Only pages that were ever written go out, so a sparse RAM stays small; a
 * page may come more than once, and the last copy holds. Every device of
 * the machine sends exactly one section per registered state; a device
 * model that registered none blocks migration.
 *
 * The loader takes the stream in pieces of any size and keeps what it has
 * read apart from the machine until the end record: every length, address
 * and section is checked against its own machine first, and a failed load
 * leaves the machine as it was. What it holds is bounded by the machine's
 * own RAM and sections, whatever the stream claims.
 */
#ifndef STANDIN_MIGRATION_H
#define STANDIN_MIGRATION_H

#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#include "standin/machine.h"
#include "util/error.h"

#define STANDIN_MIGRATION_MAGIC "YSTANDIN"
#define STANDIN_MIGRATION_VERSION 1
#define STANDIN_MIGRATION_NAME_MAX 256

enum {
    STANDIN_MIG_PAGE = 1,
    STANDIN_MIG_CLOCK = 2,
    STANDIN_MIG_SECTION = 3,
    STANDIN_MIG_END = 4,
};

/*
 * A device's saved state. size is the exact length of its section on this
 * machine; check refuses a section this device cannot take, changing
 * nothing; load takes one that check accepted.
 */
typedef struct StandinSectionOps {
    const char *type;
    size_t (*size)(void *opaque);
    void (*save)(void *opaque, GByteArray *out);
    bool (*check)(void *opaque, const uint8_t *data, size_t len, Error **errp);
    void (*load)(void *opaque, const uint8_t *data, size_t len);
} StandinSectionOps;

typedef struct StandinSection {
    char *id;
    const char *type;     /* the operations' type, or a plain state's own */
    StandinObject *owner; /* the device whose model this is, or none */
    const StandinSectionOps *ops;
    void *opaque;
} StandinSection;

/* Ids are unique on a machine; a device may own several sections. */
void standin_section_register(StandinMachine *m, const char *id, StandinObject *owner,
                              const StandinSectionOps *ops, void *opaque);
/* A state that is size bytes at data, taken as they are. */
void standin_section_register_plain(StandinMachine *m, const char *id, StandinObject *owner,
                                    const char *type, void *data, size_t size);
void standin_section_unregister(StandinMachine *m, void *opaque);

/* False, naming the first device whose model has no saved state. */
bool standin_migration_check_blockers(StandinMachine *m, Error **errp);

/* The stream's parts, appended to out. */
void standin_migration_put_header(StandinMachine *m, GByteArray *out);
void standin_migration_put_page(StandinMachine *m, uint64_t index, GByteArray *out);
void standin_migration_put_state(StandinMachine *m, GByteArray *out);
void standin_migration_put_end(bool running, GByteArray *out);
/* Indexes of every RAM page written so far, in order. */
GArray *standin_migration_written_pages(StandinMachine *m);

typedef enum StandinLoadResult {
    STANDIN_LOAD_MORE,
    STANDIN_LOAD_DONE,
    STANDIN_LOAD_FAILED,
} StandinLoadResult;

typedef struct StandinLoader StandinLoader;

StandinLoader *standin_loader_new(StandinMachine *m);
void standin_loader_free(StandinLoader *l);
/*
 * Takes the next bytes. DONE once the end record was read and everything
 * went into the machine; FAILED (errp set) on the first fault, and again
 * for anything fed afterwards. Bytes after the end record are a fault.
 */
StandinLoadResult standin_loader_feed(StandinLoader *l, const uint8_t *data, size_t len,
                                      Error **errp);
/* After DONE: whether the source was running. */
bool standin_loader_source_running(const StandinLoader *l);

/* Little-endian helpers for sections. */
void standin_put_u8(GByteArray *out, uint8_t v);
void standin_put_u16(GByteArray *out, uint16_t v);
void standin_put_u32(GByteArray *out, uint32_t v);
void standin_put_u64(GByteArray *out, uint64_t v);
uint64_t standin_get_le(const uint8_t *p, unsigned size);

#endif
