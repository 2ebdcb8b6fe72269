/*
 * The texts of the stand-in's migration: command errors, load faults and
 * the statuses it reports, shared with their tests.
 */
#ifndef STANDIN_MIGRATION_MESSAGES_H
#define STANDIN_MIGRATION_MESSAGES_H

#include <inttypes.h>

/* Holds the printf-style formats that error_setg fills in, followed by the plain words reported as
   statuses. The conversions in each format fix the number, type and order of the arguments at its
   call, so changing one means changing that call as well. Load faults are written as bare clauses
   without a leading capital. */
inline constexpr char STANDIN_MIG_MSG_BLOCKED[] =
    "Device '%s' has no saved state and blocks migration";
inline constexpr char STANDIN_MIG_MSG_BAD_URI[] =
    "Migration URI '%s' is not supported; use unix:PATH";
inline constexpr char STANDIN_MIG_MSG_UNAVAILABLE[] = "This machine cannot migrate";
inline constexpr char STANDIN_MIG_MSG_BUSY[] = "A migration is already under way";
inline constexpr char STANDIN_MIG_MSG_INCOMING[] =
    "The machine waits for an incoming migration";
inline constexpr char STANDIN_MIG_MSG_LOAD_FAILED[] = "Incoming migration failed: %s";

inline constexpr char STANDIN_MIG_MSG_BAD_MAGIC[] = "not a stand-in migration stream";
inline constexpr char STANDIN_MIG_MSG_BAD_VERSION[] = "stream version %u is not supported";
inline constexpr char STANDIN_MIG_MSG_MACHINE[] =
    "the stream is of machine type '%s', this machine is '%s'";
/* The stream's size comes first and this machine's second, both 64 bits wide on any host. */
inline constexpr char STANDIN_MIG_MSG_RAM_SIZE[] =
    "the stream has %" PRIu64 " bytes of RAM, this machine %" PRIu64;
inline constexpr char STANDIN_MIG_MSG_BAD_PAGE[] = "page address 0x%" PRIx64 " is outside RAM";
/* Serves an unknown tag byte and also an end record whose running byte is above 1; the number
   shown is the offending byte. */
inline constexpr char STANDIN_MIG_MSG_BAD_RECORD[] = "unknown record %u";
inline constexpr char STANDIN_MIG_MSG_NAME_LENGTH[] = "a name of %u bytes";
inline constexpr char STANDIN_MIG_MSG_NO_SECTION[] = "no device '%s' of type '%s' here";
/* The two lengths differ in type: the stream's is a 32-bit field, the device's own a size_t. */
inline constexpr char STANDIN_MIG_MSG_SECTION_SIZE[] =
    "section '%s' has %" PRIu32 " bytes, the device here takes %zu";
inline constexpr char STANDIN_MIG_MSG_SECTION_TWICE[] = "section '%s' comes twice";
inline constexpr char STANDIN_MIG_MSG_SECTION_MISSING[] = "no section for '%s'";
inline constexpr char STANDIN_MIG_MSG_TRAILING[] = "data after the end of the stream";
inline constexpr char STANDIN_MIG_MSG_TRUNCATED[] = "the stream ended early";
inline constexpr char STANDIN_MIG_MSG_SECTION_BAD[] = "section '%s' does not fit this device";

/* "query-migrate" statuses, and "query-status" texts around a migration. */
inline constexpr char STANDIN_MIG_SETUP[] = "setup";
inline constexpr char STANDIN_MIG_ACTIVE[] = "active";
inline constexpr char STANDIN_MIG_DEVICE[] = "device";
inline constexpr char STANDIN_MIG_COMPLETED[] = "completed";
inline constexpr char STANDIN_MIG_FAILED[] = "failed";
inline constexpr char STANDIN_MIG_STATUS_INCOMING[] = "inmigrate";
inline constexpr char STANDIN_MIG_STATUS_DONE[] = "postmigrate";

#endif
