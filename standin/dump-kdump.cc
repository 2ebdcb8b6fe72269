/*
 * The kdump-compressed dump (diskdump header version 6), in blocks of one
 * page: the header, the sub-header with the ELF notes behind it, two page
 * bitmaps (pages that exist, pages that are in the dump), one descriptor per
 * dumped page, then the page data compressed with zlib. Every page is in
 * the dump; all zero pages share one copy of their data, and a page that
 * does not shrink is stored as it is.
 *
 * The layout is computed before anything is written, so the file goes out
 * front to back and the flattened stream wraps the very same bytes.
 */
#include <string.h>
#include <zlib.h>

#include "standin/dump-messages.h"
#include "standin/dump.h"
#include "util/host-os.h"
#include "util/macros.h"

#define KDUMP_STATUS_ZLIB 0x1 /* header status and page descriptor flag */
#define KDUMP_UTS_FIELD 65
#define KDUMP_UTS_SYSNAME "Linux"
#define KDUMP_UTS_MACHINE "x86_64"
#define KDUMP_NR_CPUS 1

/* struct disk_dump_header of a 64-bit Linux host. */
typedef struct KdumpHeader {
    char signature[8];
    int32_t header_version;
    char utsname[6][KDUMP_UTS_FIELD]; /* sysname, nodename, release, version, machine, domain */
    uint8_t pad[6];
    int64_t tv_sec;
    int64_t tv_usec;
    uint32_t status;
    int32_t block_size;
    int32_t sub_hdr_size;   /* in blocks */
    uint32_t bitmap_blocks; /* both bitmaps */
    uint32_t max_mapnr;     /* truncated; the sub-header has the full value */
    uint32_t total_ram_blocks;
    uint32_t device_blocks;
    uint32_t written_blocks;
    uint32_t current_cpu;
    int32_t nr_cpus;
} KdumpHeader;
static_assert(sizeof(KdumpHeader) == 464);
static_assert(offsetof(KdumpHeader, tv_sec) == 408);

/* struct kdump_sub_header, version 6. */
typedef struct KdumpSubHeader {
    uint64_t phys_base;
    int32_t dump_level;
    int32_t split;
    uint64_t start_pfn;
    uint64_t end_pfn;
    uint64_t offset_vmcoreinfo;
    uint64_t size_vmcoreinfo;
    uint64_t offset_note;
    uint64_t size_note;
    uint64_t offset_eraseinfo;
    uint64_t size_eraseinfo;
    uint64_t start_pfn_64;
    uint64_t end_pfn_64;
    uint64_t max_mapnr_64;
} KdumpSubHeader;
static_assert(sizeof(KdumpSubHeader) == 104);

typedef struct KdumpPageDesc {
    uint64_t offset;
    uint32_t size;
    uint32_t flags;
    uint64_t page_flags;
} KdumpPageDesc;
static_assert(sizeof(KdumpPageDesc) == 24);

/* One page's data as it goes into the file. */
typedef struct KdumpPageData {
    uint8_t *bytes; /* owned; none when it is the page's own bytes */
    const uint8_t *raw;
    uint32_t size;
    uint32_t flags;
} KdumpPageData;

/* Compresses a page, or keeps it as it is when that does not shrink it. */
static bool standin_kdump_pack(const uint8_t *page, KdumpPageData *data, Error **errp)
{
    uLongf len = compressBound(STANDIN_PAGE_SIZE);
    g_autofree uint8_t *buf = (uint8_t *)g_malloc(len);
    if (compress2(buf, &len, page, STANDIN_PAGE_SIZE, Z_BEST_SPEED) != Z_OK) {
        error_setg(errp, STANDIN_DUMP_MSG_COMPRESS);
        return false;
    }
    if (len >= STANDIN_PAGE_SIZE) {
        *data = {.bytes = nullptr, .raw = page, .size = STANDIN_PAGE_SIZE, .flags = 0};
        return true;
    }
    *data = {.bytes = (uint8_t *)g_realloc(g_steal_pointer(&buf), len),
             .raw = nullptr,
             .size = (uint32_t)len,
             .flags = KDUMP_STATUS_ZLIB};
    return true;
}

static void standin_kdump_header(KdumpHeader *h, uint64_t pages, uint32_t sub_blocks,
                                 uint32_t bitmap_blocks)
{
    int64_t now_us = yova_host_realtime_ns() / 1000;
    *h = {};
    memcpy(h->signature, STANDIN_DUMP_KDUMP_SIGNATURE, sizeof(h->signature));
    h->header_version = STANDIN_DUMP_KDUMP_VERSION;
    strcpy(h->utsname[0], KDUMP_UTS_SYSNAME);
    strcpy(h->utsname[4], KDUMP_UTS_MACHINE);
    h->tv_sec = now_us / 1000000;
    h->tv_usec = now_us % 1000000;
    h->status = KDUMP_STATUS_ZLIB;
    h->block_size = STANDIN_PAGE_SIZE;
    h->sub_hdr_size = (int32_t)sub_blocks;
    h->bitmap_blocks = bitmap_blocks;
    h->max_mapnr = (uint32_t)MIN(pages, UINT32_MAX);
    h->total_ram_blocks = h->max_mapnr;
    h->current_cpu = 0;
    h->nr_cpus = KDUMP_NR_CPUS;
}

/* Both bitmaps: every page exists and every page is dumped. */
static bool standin_kdump_bitmaps(StandinDumpOut *out, uint64_t pages, uint64_t bitmap_size,
                                  Error **errp)
{
    g_autofree uint8_t *bitmap = (uint8_t *)g_malloc0(bitmap_size);
    memset(bitmap, 0xff, pages / 8);
    if (pages % 8) {
        bitmap[pages / 8] = (uint8_t)((1u << (pages % 8)) - 1);
    }
    return standin_dump_out_write(out, bitmap, bitmap_size, errp) &&
           standin_dump_out_write(out, bitmap, bitmap_size, errp);
}

static bool standin_kdump_body(StandinMachine *m, StandinDumpOut *out, KdumpPageData *data,
                               const KdumpPageData *zero, Error **errp)
{
    uint64_t pages = m->ram_size / STANDIN_PAGE_SIZE;
    StandinDumpNote vmcoreinfo;
    standin_dump_vmcoreinfo(m, &vmcoreinfo);
    g_autoptr(GByteArray) notes = standin_dump_elf_notes(m, &vmcoreinfo);

    uint64_t sub_blocks = DIV_ROUND_UP(sizeof(KdumpSubHeader) + notes->len, STANDIN_PAGE_SIZE);
    uint64_t bitmap_size = ROUND_UP(DIV_ROUND_UP(pages, 8), STANDIN_PAGE_SIZE);
    uint64_t bitmap_blocks = 2 * bitmap_size / STANDIN_PAGE_SIZE;
    uint64_t descs_at = (1 + sub_blocks + bitmap_blocks) * STANDIN_PAGE_SIZE;
    uint64_t data_at = descs_at + pages * sizeof(KdumpPageDesc);

    KdumpHeader header;
    standin_kdump_header(&header, pages, (uint32_t)sub_blocks, (uint32_t)bitmap_blocks);

    KdumpSubHeader sub = {};
    sub.dump_level = 0;
    sub.max_mapnr_64 = pages;
    sub.offset_note = STANDIN_PAGE_SIZE + sizeof(sub);
    sub.size_note = notes->len;
    if (vmcoreinfo.desc) {
        /* The description of the last note, which is the VMCOREINFO one. */
        sub.offset_vmcoreinfo =
            sub.offset_note + notes->len - ROUND_UP(vmcoreinfo.desc_size, 4);
        sub.size_vmcoreinfo = vmcoreinfo.desc_size;
    }
    standin_dump_note_clear(&vmcoreinfo);

    bool ok =
        standin_dump_out_write(out, &header, sizeof(header), errp) &&
        standin_dump_out_zeros(out, STANDIN_PAGE_SIZE - sizeof(header), errp) &&
        standin_dump_out_write(out, &sub, sizeof(sub), errp) &&
        standin_dump_out_write(out, notes->data, notes->len, errp) &&
        standin_dump_out_zeros(out, (1 + sub_blocks) * STANDIN_PAGE_SIZE - out->offset, errp) &&
        standin_kdump_bitmaps(out, pages, bitmap_size, errp);

    /* The shared zero page comes first, then the other pages in order. */
    uint64_t next = data_at + zero->size;
    for (uint64_t i = 0; ok && i < pages; i++) {
        const KdumpPageData *d = data[i].size ? &data[i] : zero;
        KdumpPageDesc desc = {.offset = d == zero ? data_at : next,
                              .size = d->size,
                              .flags = d->flags,
                              .page_flags = 0};
        next += d == zero ? 0 : d->size;
        ok = standin_dump_out_write(out, &desc, sizeof(desc), errp);
    }
    ok = ok &&
         standin_dump_out_write(out, zero->bytes ? zero->bytes : zero->raw, zero->size, errp);
    for (uint64_t i = 0; ok && i < pages; i++) {
        if (data[i].size) {
            ok = standin_dump_out_write(out, data[i].bytes ? data[i].bytes : data[i].raw,
                                        data[i].size, errp);
        }
    }
    return ok;
}

static bool standin_kdump_is_zero(const uint8_t *page)
{
    return page[0] == 0 && memcmp(page, page + 1, STANDIN_PAGE_SIZE - 1) == 0;
}

bool standin_dump_kdump(StandinMachine *m, StandinDumpOut *out, Error **errp)
{
    static const uint8_t zeros[STANDIN_PAGE_SIZE] = {};
    uint64_t pages = m->ram_size / STANDIN_PAGE_SIZE;
    /* Zero-sized entries stand for the shared zero page. */
    KdumpPageData *data = g_new0(KdumpPageData, pages);
    KdumpPageData zero = {};
    bool ok = standin_kdump_pack(zeros, &zero, errp);
    for (uint64_t i = 0; ok && i < pages; i++) {
        const uint8_t *page = standin_dump_ram_page(m, i);
        if (page && !standin_kdump_is_zero(page)) {
            ok = standin_kdump_pack(page, &data[i], errp);
        }
    }
    ok = ok && standin_kdump_body(m, out, data, &zero, errp);
    for (uint64_t i = 0; i < pages; i++) {
        g_free(data[i].bytes);
    }
    g_free(data);
    g_free(zero.bytes);
    return ok;
}
