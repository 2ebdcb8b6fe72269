/*
 * What every dump form shares: the output (plain or flattened), the guest's
 * announced VMCOREINFO note and access to RAM pages without going through
 * device regions (a dump is of memory, not of registers).
 */
#include "standin/dump.h"

#include <endian.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "standin/dump-messages.h"
#include "standin/hw/fw-cfg.h"

/* The flattened stream: a header block, then (offset, size, bytes) records. */
#define FLAT_TYPE 1
#define FLAT_VERSION 1
#define FLAT_END_MARK (-1)

/* The "etc/vmcoreinfo" record. */
#define VMCOREINFO_GUEST_FORMAT_OFFSET 2
#define VMCOREINFO_SIZE_OFFSET 4
#define VMCOREINFO_ADDR_OFFSET 8

/* An ELF note header. */
#define NOTE_HEADER_SIZE 12

// Loops because write() may accept only part of the buffer. A failure can therefore leave some of
// the bytes already in fd.
static bool standin_dump_write_all(int fd, const void *buf, size_t len, Error **errp)
{
    const uint8_t *p = (const uint8_t *)buf;
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 does not set errno, so EIO stands in for it.
            error_setg_errno(errp, n < 0 ? errno : EIO, STANDIN_DUMP_MSG_WRITE);
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

bool standin_dump_out_write(StandinDumpOut *out, const void *buf, size_t len, Error **errp)
{
    // Without this, an empty write, such as padding of length zero, would put a record without
    // data into the flattened stream.
    if (!len) {
        return true;
    }
    if (out->flat) {
        int64_t record[2] = {(int64_t)htobe64(out->offset), (int64_t)htobe64(len)};
        if (!standin_dump_write_all(out->fd, record, sizeof(record), errp)) {
            return false;
        }
    }
    if (!standin_dump_write_all(out->fd, buf, len, errp)) {
        return false;
    }
    // Counts payload only, not the 16-byte record headers, since writers derive their padding from
    // it. An ELF dump's 64-byte file header and 112 bytes of program headers give records (0, 64)
    // and (64, 112) and leave offset at 176.
    out->offset += len;
    return true;
}

// Goes out in chunks of at most one page, each of which is a record of its own in the flattened
// form.
bool standin_dump_out_zeros(StandinDumpOut *out, uint64_t len, Error **errp)
{
    static const uint8_t zeros[STANDIN_PAGE_SIZE] = {};
    while (len) {
        size_t n = len < sizeof(zeros) ? (size_t)len : sizeof(zeros);
        if (!standin_dump_out_write(out, zeros, n, errp)) {
            return false;
        }
        len -= n;
    }
    return true;
}

// Writes straight to fd rather than through a StandinDumpOut, so this block gets no record and
// does not move the image offset. Type and version are big-endian, like the record headers.
static bool standin_dump_flat_begin(int fd, Error **errp)
{
    uint8_t header[STANDIN_DUMP_FLAT_HEADER_SIZE] = {};
    memcpy(header, STANDIN_DUMP_FLAT_SIGNATURE, strlen(STANDIN_DUMP_FLAT_SIGNATURE));
    uint64_t type = htobe64(FLAT_TYPE), version = htobe64(FLAT_VERSION);
    memcpy(header + 16, &type, 8);
    memcpy(header + 24, &version, 8);
    return standin_dump_write_all(fd, header, sizeof(header), errp);
}

static bool standin_dump_flat_end(int fd, Error **errp)
{
    int64_t end[2] = {FLAT_END_MARK, FLAT_END_MARK}; /* all ones in any byte order */
    return standin_dump_write_all(fd, end, sizeof(end), errp);
}

// The table is keyed by page index and keeps the page; callers only borrow the pointer.
const uint8_t *standin_dump_ram_page(StandinMachine *m, uint64_t index)
{
    return (const uint8_t *)g_hash_table_lookup(m->ram_pages, GSIZE_TO_POINTER(index));
}

// Splits the range at page boundaries: 12 bytes starting 4 before the end of a page are copied as
// 4, then 8. The caller checks that the range lies in RAM, because a page missing from the table
// simply reads as zeros.
void standin_dump_ram_read(StandinMachine *m, uint64_t addr, void *buf, size_t len)
{
    uint8_t *p = (uint8_t *)buf;
    while (len) {
        uint64_t index = addr / STANDIN_PAGE_SIZE;
        size_t in_page = addr % STANDIN_PAGE_SIZE;
        size_t n = MIN(len, STANDIN_PAGE_SIZE - in_page);
        const uint8_t *page = standin_dump_ram_page(m, index);
        if (page) {
            memcpy(p, page + in_page, n);
        } else {
            memset(p, 0, n);
        }
        p += n;
        addr += n;
        len -= n;
    }
}

// Rounds up to a multiple of 4, the padding of ELF note fields: 11 becomes 14 & ~3 = 12.
static uint32_t standin_dump_align4(uint32_t n)
{
    return (n + 3) & ~3u;
}

bool standin_dump_vmcoreinfo(StandinMachine *m, StandinDumpNote *note)
{
    *note = {};
    if (!m->vmcoreinfo || !m->fw_cfg) {
        return false;
    }
    StandinFwCfgFile *file = standin_fw_cfg_find_file(m->fw_cfg, STANDIN_FW_CFG_VMCOREINFO);
    // The file must hold the whole record before the fixed offsets below are read.
    if (!file || file->size < STANDIN_FW_CFG_VMCOREINFO_SIZE) {
        return false;
    }
    uint16_t guest_format;
    uint32_t size;
    uint64_t addr;
    memcpy(&guest_format, file->data + VMCOREINFO_GUEST_FORMAT_OFFSET, 2);
    memcpy(&size, file->data + VMCOREINFO_SIZE_OFFSET, 4);
    memcpy(&addr, file->data + VMCOREINFO_ADDR_OFFSET, 8);
    guest_format = le16toh(guest_format);
    size = le32toh(size);
    addr = le64toh(addr);
    // The lower limit guarantees a complete note header in raw; the upper one bounds the
    // allocation.
    if (guest_format != STANDIN_DUMP_VMCOREINFO_FORMAT_ELF || size < NOTE_HEADER_SIZE ||
        size > STANDIN_DUMP_VMCOREINFO_MAX || !standin_ram_contains(m, addr, size)) {
        return false;
    }

    g_autofree uint8_t *raw = (uint8_t *)g_malloc(size);
    // The guest announces a physical address, while the reader counts from the start of RAM.
    standin_dump_ram_read(m, addr - m->ram_base, raw, size);
    uint32_t namesz, descsz;
    memcpy(&namesz, raw, 4);
    memcpy(&descsz, raw + 4, 4);
    namesz = le32toh(namesz);
    descsz = le32toh(descsz);
    /* Sizes come from the guest: bound them before adding them up. */
    if (namesz != sizeof(STANDIN_DUMP_VMCOREINFO_NAME) || descsz > size) {
        return false;
    }
    // The name is 11 bytes with its terminator, so the description starts at 12 + 12 = 24.
    uint32_t desc_at = NOTE_HEADER_SIZE + standin_dump_align4(namesz);
    if (memcmp(raw + NOTE_HEADER_SIZE, STANDIN_DUMP_VMCOREINFO_NAME, namesz) != 0 ||
        desc_at > size || descsz > size - desc_at) {
        return false;
    }
    // g_memdup2 returns null for zero bytes, so an empty description still succeeds but leaves
    // desc null; the ELF and kdump writers test desc for that reason.
    note->desc = (uint8_t *)g_memdup2(raw + desc_at, descsz);
    note->desc_size = descsz;
    return true;
}

// Also valid on a note that standin_dump_vmcoreinfo rejected, as that function empties it first.
void standin_dump_note_clear(StandinDumpNote *note)
{
    g_free(note->desc);
    *note = {};
}

bool standin_dump_write(StandinMachine *m, StandinDumpFormat format, int fd, Error **errp)
{
    // Both kdump formats share one writer; this flag alone makes the difference between them.
    StandinDumpOut out = {.fd = fd, .flat = format == STANDIN_DUMP_KDUMP_ZLIB, .offset = 0};
    if (out.flat && !standin_dump_flat_begin(fd, errp)) {
        return false;
    }
    bool ok;
    switch (format) {
    case STANDIN_DUMP_ELF:
        ok = standin_dump_elf(m, &out, errp);
        break;
    case STANDIN_DUMP_KDUMP_ZLIB:
    case STANDIN_DUMP_KDUMP_RAW_ZLIB:
        ok = standin_dump_kdump(m, &out, errp);
        break;
    case STANDIN_DUMP_WIN_DMP:
        ok = standin_dump_win(m, &out, errp);
        break;
    default:
        g_assert_not_reached();
    }
    // The end mark follows only a complete body, so a failed flattened dump stays without one.
    return ok && (!out.flat || standin_dump_flat_end(fd, errp));
}
