/*
 * The 64-bit Windows crash dump: a full dump whose 8 KiB header is the one
 * the guest kernel prepared and announced as the description of its
 * VMCOREINFO note, completed with the physical memory runs and the dump's
 * size, followed by every page of every run.
 *
 * Header fields (DUMP_HEADER64) this writer touches: the debugger data
 * block address at 0x80 (checked, not changed), the physical memory
 * descriptor at 0x88 (run count, page count, runs of base page and page
 * count; 700 bytes in all), the dump type at 0xf98 and the required dump
 * space at 0xfa0.
 */
#include <string.h>

#include "standin/dump-messages.h"
#include "standin/dump.h"

#define WIN_KDBG_OFFSET 0x80
#define WIN_RUNS_COUNT_OFFSET 0x88
#define WIN_PAGES_OFFSET 0x90
#define WIN_RUNS_OFFSET 0x98
#define WIN_RUNS_AREA_SIZE 700
#define WIN_RUN_SIZE 16
#define WIN_MAX_RUNS \
    ((WIN_RUNS_AREA_SIZE - (WIN_RUNS_OFFSET - WIN_RUNS_COUNT_OFFSET)) / WIN_RUN_SIZE)
#define WIN_DUMP_TYPE_OFFSET 0xf98
#define WIN_DUMP_SPACE_OFFSET 0xfa0
#define WIN_DUMP_TYPE_FULL 1

static bool standin_dump_win_header(const StandinDumpNote *note)
{
    return note->desc_size >= STANDIN_DUMP_WIN_HEADER_SIZE &&
           memcmp(note->desc, STANDIN_DUMP_WIN_SIGNATURE, strlen(STANDIN_DUMP_WIN_SIGNATURE)) ==
               0;
}

bool standin_dump_win_available(StandinMachine *m)
{
    StandinDumpNote note;
    bool available = standin_dump_vmcoreinfo(m, &note) && standin_dump_win_header(&note);
    standin_dump_note_clear(&note);
    return available;
}

static void standin_dump_put64(uint8_t *header, size_t offset, uint64_t value)
{
    value = GUINT64_TO_LE(value);
    memcpy(header + offset, &value, sizeof(value));
}

static void standin_dump_put32(uint8_t *header, size_t offset, uint32_t value)
{
    value = GUINT32_TO_LE(value);
    memcpy(header + offset, &value, sizeof(value));
}

/* Fills the header in; false with errp set when the guest's one is unusable. */
static bool standin_dump_win_complete(StandinMachine *m, uint8_t *header, Error **errp)
{
    uint64_t kdbg;
    memcpy(&kdbg, header + WIN_KDBG_OFFSET, sizeof(kdbg));
    kdbg = GUINT64_FROM_LE(kdbg);
    char tag[sizeof(STANDIN_DUMP_KDBG_TAG) - 1] = {};
    if (kdbg < m->ram_size &&
        m->ram_size - kdbg >= STANDIN_DUMP_KDBG_TAG_OFFSET + sizeof(tag)) {
        standin_dump_ram_read(m, kdbg + STANDIN_DUMP_KDBG_TAG_OFFSET, tag, sizeof(tag));
    }
    if (memcmp(tag, STANDIN_DUMP_KDBG_TAG, sizeof(tag)) != 0) {
        error_setg(errp, STANDIN_DUMP_MSG_NO_KDBG, kdbg);
        return false;
    }

    /* One RAM block, one run. */
    const unsigned runs = 1;
    static_assert(runs <= WIN_MAX_RUNS);
    uint64_t pages = m->ram_size / STANDIN_PAGE_SIZE;
    memset(header + WIN_RUNS_COUNT_OFFSET, 0, WIN_RUNS_AREA_SIZE);
    standin_dump_put32(header, WIN_RUNS_COUNT_OFFSET, runs);
    standin_dump_put64(header, WIN_PAGES_OFFSET, pages);
    standin_dump_put64(header, WIN_RUNS_OFFSET, 0);
    standin_dump_put64(header, WIN_RUNS_OFFSET + 8, pages);
    standin_dump_put32(header, WIN_DUMP_TYPE_OFFSET, WIN_DUMP_TYPE_FULL);
    standin_dump_put64(header, WIN_DUMP_SPACE_OFFSET,
                       STANDIN_DUMP_WIN_HEADER_SIZE + pages * STANDIN_PAGE_SIZE);
    return true;
}

bool standin_dump_win(StandinMachine *m, StandinDumpOut *out, Error **errp)
{
    StandinDumpNote note;
    if (!standin_dump_vmcoreinfo(m, &note) || !standin_dump_win_header(&note)) {
        standin_dump_note_clear(&note);
        error_setg(errp, STANDIN_DUMP_MSG_NO_VMCOREINFO);
        return false;
    }
    uint8_t header[STANDIN_DUMP_WIN_HEADER_SIZE];
    memcpy(header, note.desc, sizeof(header));
    standin_dump_note_clear(&note);
    if (!standin_dump_win_complete(m, header, errp) ||
        !standin_dump_out_write(out, header, sizeof(header), errp)) {
        return false;
    }
    uint64_t pages = m->ram_size / STANDIN_PAGE_SIZE;
    for (uint64_t i = 0; i < pages; i++) {
        const uint8_t *page = standin_dump_ram_page(m, i);
        bool ok = page ? standin_dump_out_write(out, page, STANDIN_PAGE_SIZE, errp)
                       : standin_dump_out_zeros(out, STANDIN_PAGE_SIZE, errp);
        if (!ok) {
            return false;
        }
    }
    return true;
}
