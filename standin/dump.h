/*
 * Dumps of the stand-in's guest memory: an ELF64 core, the kdump-compressed
 * layout (raw, or wrapped in the flattened stream makedumpfile reads from a
 * pipe) and the 64-bit Windows crash dump. The machine has one CPU and one
 * RAM block, [ram_base, ram_base + ram_size); page indexes and the offsets
 * the RAM helpers take count from its start.
 *
 * A guest announces its crash-dump note through the 16-byte firmware
 * configuration file "etc/vmcoreinfo" (host format, guest format, note size,
 * note address; little-endian). The ELF and kdump forms carry that note
 * when it is a well-formed VMCOREINFO note; the Windows form needs it, as
 * its description is the dump header the guest kernel prepared.
 *
 * Every writer produces its file front to back through a StandinDumpOut, so
 * the same code serves a plain file and the flattened stream.
 */
#ifndef STANDIN_DUMP_H
#define STANDIN_DUMP_H

#include <stddef.h>
#include <stdint.h>

#include "standin/machine.h"
#include "util/error.h"

#define STANDIN_DUMP_VMCOREINFO_NAME "VMCOREINFO"
/* Guest format of an ELF note in the "etc/vmcoreinfo" record. */
#define STANDIN_DUMP_VMCOREINFO_FORMAT_ELF 1
/* A larger announced note is taken as a guest mistake and ignored. */
#define STANDIN_DUMP_VMCOREINFO_MAX (1u << 20)

#define STANDIN_DUMP_KDUMP_SIGNATURE "KDUMP   "
#define STANDIN_DUMP_KDUMP_VERSION 6
#define STANDIN_DUMP_FLAT_SIGNATURE "makedumpfile"
#define STANDIN_DUMP_FLAT_HEADER_SIZE 4096
#define STANDIN_DUMP_WIN_SIGNATURE "PAGEDU64"
#define STANDIN_DUMP_WIN_HEADER_SIZE 0x2000
/* Offset of the owner tag in the Windows kernel debugger data block. */
#define STANDIN_DUMP_KDBG_TAG_OFFSET 0x10
#define STANDIN_DUMP_KDBG_TAG "KDBG"

typedef enum StandinDumpFormat {
    STANDIN_DUMP_ELF,
    STANDIN_DUMP_KDUMP_ZLIB,     /* flattened stream */
    STANDIN_DUMP_KDUMP_RAW_ZLIB, /* plain kdump file */
    STANDIN_DUMP_WIN_DMP,
} StandinDumpFormat;

/* Sequential output; in the flattened form each write becomes one record. */
typedef struct StandinDumpOut {
    int fd;
    bool flat;
    uint64_t offset; /* of the image being written, not of the stream */
} StandinDumpOut;

bool standin_dump_out_write(StandinDumpOut *out, const void *buf, size_t len, Error **errp);
bool standin_dump_out_zeros(StandinDumpOut *out, uint64_t len, Error **errp);

/* The guest's VMCOREINFO note as found in guest memory. */
typedef struct StandinDumpNote {
    uint8_t *desc; /* owned */
    uint32_t desc_size;
} StandinDumpNote;

/* False when none is announced or the announced one is malformed. */
bool standin_dump_vmcoreinfo(StandinMachine *m, StandinDumpNote *note);
void standin_dump_note_clear(StandinDumpNote *note);

/* The RAM page at index from RAM's start, or none for one never written (zeros). */
const uint8_t *standin_dump_ram_page(StandinMachine *m, uint64_t index);
/* RAM bytes from offset addr of RAM; device regions are not read. */
void standin_dump_ram_read(StandinMachine *m, uint64_t addr, void *buf, size_t len);

/*
 * The ELF notes both the ELF and the kdump form carry: NT_PRSTATUS for each
 * CPU and the guest's VMCOREINFO note when there is one.
 */
GByteArray *standin_dump_elf_notes(StandinMachine *m, const StandinDumpNote *vmcoreinfo);

bool standin_dump_elf(StandinMachine *m, StandinDumpOut *out, Error **errp);
bool standin_dump_kdump(StandinMachine *m, StandinDumpOut *out, Error **errp);
/* True when the guest has announced a Windows dump header. */
bool standin_dump_win_available(StandinMachine *m);
bool standin_dump_win(StandinMachine *m, StandinDumpOut *out, Error **errp);

/* The whole dump into fd (the caller's), in the flattened stream if asked. */
bool standin_dump_write(StandinMachine *m, StandinDumpFormat format, int fd, Error **errp);

#endif
