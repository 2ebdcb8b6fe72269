/*
 * Firmware configuration device model of the stand-in, and the test-only
 * "-device ytest-fw-cfg-mmio,addr=ADDR" that puts a memory-mapped one (no
 * DMA) on a machine without the port device.
 */
#include "standin/hw/fw-cfg.h"

#include <inttypes.h>
#include <string.h>

#include "standin/board.h"
#include "standin/migration.h"
#include "standin/options-messages.h"
#include "util/cutils.h"

// Serves named items to guest firmware through a port window or a memory-mapped one, both handled
// by the same core. A selector write makes one item current and rewinds it. Data reads then take
// it byte by byte, while a DMA request may select, copy or skip in one go. Both ways share one
// selection and one offset, so they can be mixed on an item. Built-in items are rendered into a
// common buffer when selected, whereas files are used where they lie in the device's table.
// Creation adds the test files, registers the saved state and then maps the window.
#define FW_CFG_PORT_SELECTOR 0
#define FW_CFG_PORT_DATA 1
#define FW_CFG_PORT_DMA_HIGH 4
#define FW_CFG_PORT_DMA_LOW 8
#define FW_CFG_PORT_SIZE 12
#define FW_CFG_MMIO_SELECTOR 0
#define FW_CFG_MMIO_DATA 2
#define FW_CFG_MMIO_SIZE 16
#define FW_CFG_DMA_RECORD_SIZE 16

// Stores the low size bytes of value, most significant first: 0x20 with size 2 becomes 00 20.
static void standin_fw_cfg_put_be(uint8_t *p, uint64_t value, unsigned size)
{
    for (unsigned i = 0; i < size; i++) {
        p[i] = value >> (8 * (size - 1 - i));
    }
}

static uint64_t standin_fw_cfg_get_be(const uint8_t *p, unsigned size)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        value = value << 8 | p[i];
    }
    return value;
}

// Little-endian counterpart, used for the numeric built-in items; the directory and the DMA record
// are big-endian.
static void standin_fw_cfg_put_le(uint8_t *p, uint64_t value, unsigned size)
{
    for (unsigned i = 0; i < size; i++) {
        p[i] = value >> (8 * i);
    }
}

// Builds a big-endian file count followed by one 64-byte entry per file, and returns the length.
// With three files that is 4 + 3 * 64 = 196 bytes, and the second entry starts at 4 + 64 = 68.
static uint32_t standin_fw_cfg_render_dir(StandinFwCfg *fw)
{
    uint8_t *p = fw->rendered;
    standin_fw_cfg_put_be(p, fw->nfiles, 4);
    for (unsigned i = 0; i < fw->nfiles; i++) {
        uint8_t *entry = p + 4 + i * STANDIN_FW_CFG_DIR_ENTRY_SIZE;
        const StandinFwCfgFile *f = &fw->files[i];
        // An entry is size (4 bytes), key (2), two zero bytes and the name field (56), which add
        // up to STANDIN_FW_CFG_DIR_ENTRY_SIZE.
        standin_fw_cfg_put_be(entry, f->size, 4);
        standin_fw_cfg_put_be(entry + 4, f->key, 2);
        standin_fw_cfg_put_be(entry + 6, 0, 2);
        memcpy(entry + 8, f->name, STANDIN_FW_CFG_NAME_SIZE);
    }
    return 4 + fw->nfiles * STANDIN_FW_CFG_DIR_ENTRY_SIZE;
}

/* Makes key the selected item; an unknown key selects an empty one. */
static void standin_fw_cfg_select(StandinFwCfg *fw, uint16_t key)
{
    fw->selector = key;
    fw->offset = 0;
    // These defaults suit the built-in items. The null item_file is what later makes a DMA write
    // to such an item fail.
    fw->item = fw->rendered;
    fw->item_file = nullptr;
    switch (key) {
    case STANDIN_FW_CFG_ID:
        // The value is 1 | 2 = 3 on the port device and 1 on the memory-mapped one.
        standin_fw_cfg_put_le(
            fw->rendered, STANDIN_FW_CFG_VERSION | (fw->dma ? STANDIN_FW_CFG_VERSION_DMA : 0),
            4);
        fw->item_size = 4;
        return;
    case STANDIN_FW_CFG_RAM_SIZE:
        standin_fw_cfg_put_le(fw->rendered, fw->machine->ram_size, 8);
        fw->item_size = 8;
        return;
    case STANDIN_FW_CFG_FILE_DIR:
        fw->item_size = standin_fw_cfg_render_dir(fw);
        return;
    }
    // Size 0 stands unless a file matches. Keys are handed out once each, so at most one file
    // does.
    fw->item_size = 0;
    for (unsigned i = 0; i < fw->nfiles; i++) {
        if (fw->files[i].key == key) {
            fw->item_file = &fw->files[i];
            fw->item = fw->item_file->data;
            fw->item_size = fw->item_file->size;
        }
    }
}

// The offset moves only while bytes remain, so repeated reads at the end keep giving 0 without
// running on.
static uint8_t standin_fw_cfg_read_byte(StandinFwCfg *fw)
{
    return fw->offset < fw->item_size ? fw->item[fw->offset++] : 0;
}

/* One request; false when it breaks a rule, and then nothing has moved. */
static bool standin_fw_cfg_dma_run(StandinFwCfg *fw, uint32_t control, uint32_t length,
                                   uint64_t addr)
{
    // Selection comes first because it resets the offset and size that the checks below use.
    // Control 0x0020000A, for instance, selects key 0x20 and then reads from its start. The
    // selection stays even if the request is then refused.
    if (control & STANDIN_FW_CFG_DMA_SELECT) {
        standin_fw_cfg_select(fw, control >> 16);
    }
    // When several operation bits are set, read wins over write and write over skip. With none
    // set, the request succeeds after the optional selection, and length and address are ignored.
    bool read = control & STANDIN_FW_CFG_DMA_READ;
    bool write = !read && (control & STANDIN_FW_CFG_DMA_WRITE);
    bool skip = !read && !write && (control & STANDIN_FW_CFG_DMA_SKIP);
    if (!read && !write && !skip) {
        return true;
    }
    // At offset 90 of a 100-byte file, a length of 10 is accepted and 11 is refused; a transfer is
    // never shortened to fit.
    if (length > fw->item_size - fw->offset) {
        return false;
    }
    // A skip touches no guest memory, so its address is not checked.
    if (!skip && !standin_ram_contains(fw->machine, addr, length)) {
        return false;
    }
    // The last argument of standin_mem_rw gives the direction: true stores into guest memory,
    // false fetches from it.
    if (read) {
        standin_mem_rw(fw->machine, addr, (void *)(fw->item + fw->offset), length, true);
    } else if (write) {
        if (!fw->item_file || !fw->item_file->writable) {
            return false;
        }
        standin_mem_rw(fw->machine, addr, fw->item_file->data + fw->offset, length, false);
    }
    fw->offset += length;
    return true;
}

static void standin_fw_cfg_dma(StandinFwCfg *fw, uint64_t record)
{
    StandinMachine *m = fw->machine;
    uint8_t access[FW_CFG_DMA_RECORD_SIZE];

    /* A record outside RAM has nowhere to report its outcome. */
    if (!standin_ram_contains(m, record, sizeof(access))) {
        return;
    }
    // The record is big-endian: control at 0, length at 4, data address at 8.
    standin_mem_rw(m, record, access, sizeof(access), false);
    uint32_t control = standin_fw_cfg_get_be(access, 4);
    uint32_t length = standin_fw_cfg_get_be(access + 4, 4);
    uint64_t addr = standin_fw_cfg_get_be(access + 8, 8);
    /* Firmware polls the control word until it reads 0, or sees the error bit. */
    bool done = standin_fw_cfg_dma_run(fw, control, length, addr);
    // Written after the transfer, so firmware that sees the word change finds the data in place.
    // Only these four bytes go back; the record's length and address stay as the guest wrote them.
    standin_fw_cfg_put_be(access, done ? 0 : STANDIN_FW_CFG_DMA_ERROR, 4);
    standin_mem_rw(m, record, access, 4, true);
}

// Each read of the data register consumes one item byte whatever the access width; the other
// registers read as 0.
static uint64_t standin_fw_cfg_port_read(void *opaque, uint64_t offset, unsigned)
{
    StandinFwCfg *fw = (StandinFwCfg *)opaque;
    return offset == FW_CFG_PORT_DATA ? standin_fw_cfg_read_byte(fw) : 0;
}

/* The address registers hold big-endian values: the port value is byte-swapped. */
static void standin_fw_cfg_port_write(void *opaque, uint64_t offset, uint64_t value,
                                      unsigned size)
{
    StandinFwCfg *fw = (StandinFwCfg *)opaque;
    switch (offset) {
    case FW_CFG_PORT_SELECTOR:
        standin_fw_cfg_select(fw, value);
        break;
    case FW_CFG_PORT_DMA_HIGH:
        if (size == 4) {
            fw->dma_high = GUINT32_FROM_BE((uint32_t)value);
        }
        break;
    // The high half stays latched after the transfer, so a later record in the same 4 GiB needs
    // only this write. On a little-endian host, the value 0x00100000 becomes address 0x1000.
    case FW_CFG_PORT_DMA_LOW:
        if (size == 4) {
            standin_fw_cfg_dma(fw,
                               (uint64_t)fw->dma_high << 32 | GUINT32_FROM_BE((uint32_t)value));
        }
        break;
    }
}

static const StandinIoOps standin_fw_cfg_port_ops = {
    .read = standin_fw_cfg_port_read,
    .write = standin_fw_cfg_port_write,
};

static uint64_t standin_fw_cfg_mmio_read(void *opaque, uint64_t offset, unsigned)
{
    StandinFwCfg *fw = (StandinFwCfg *)opaque;
    return offset == FW_CFG_MMIO_DATA ? standin_fw_cfg_read_byte(fw) : 0;
}

static void standin_fw_cfg_mmio_write(void *opaque, uint64_t offset, uint64_t value, unsigned)
{
    StandinFwCfg *fw = (StandinFwCfg *)opaque;
    if (offset == FW_CFG_MMIO_SELECTOR) {
        standin_fw_cfg_select(fw, value);
    }
}

static const StandinIoOps standin_fw_cfg_mmio_ops = {
    .read = standin_fw_cfg_mmio_read,
    .write = standin_fw_cfg_mmio_write,
};

/*
 * Saved state: the selection, the position in the selected item, the
 * latched DMA address and the bytes of the writable files; the rest is
 * made the same on both sides from the command line.
 */
static size_t standin_fw_cfg_state_size(void *opaque)
{
    StandinFwCfg *fw = (StandinFwCfg *)opaque;
    // The fixed part is selector, offset and DMA high half, 10 bytes. With just the test files the
    // total is 10 + 4 + 32 = 46.
    size_t size = 2 + 4 + 4;
    for (unsigned i = 0; i < fw->nfiles; i++) {
        size += fw->files[i].writable ? fw->files[i].size : 0;
    }
    return size;
}

// The field order and widths here must match the fixed positions that the load function reads.
static void standin_fw_cfg_state_save(void *opaque, GByteArray *out)
{
    StandinFwCfg *fw = (StandinFwCfg *)opaque;
    standin_put_u16(out, fw->selector);
    standin_put_u32(out, fw->offset);
    standin_put_u32(out, fw->dma_high);
    for (unsigned i = 0; i < fw->nfiles; i++) {
        if (fw->files[i].writable) {
            g_byte_array_append(out, fw->files[i].data, fw->files[i].size);
        }
    }
}

/* Any selection and position will do: reads past an item's end give zeros. */
static bool standin_fw_cfg_state_check(void *, const uint8_t *, size_t, Error **)
{
    return true;
}

static void standin_fw_cfg_state_load(void *opaque, const uint8_t *data, size_t)
{
    StandinFwCfg *fw = (StandinFwCfg *)opaque;
    // Selecting first rebuilds the item pointers, which are not saved. It also zeroes the offset,
    // so the saved offset has to be stored afterwards.
    standin_fw_cfg_select(fw, standin_get_le(data, 2));
    fw->offset = standin_get_le(data + 2, 4);
    fw->dma_high = standin_get_le(data + 6, 4);
    const uint8_t *p = data + 10;
    // File bytes carry no names or lengths, so both sides must have the same writable files, in
    // the same order and sizes.
    for (unsigned i = 0; i < fw->nfiles; i++) {
        if (fw->files[i].writable) {
            memcpy(fw->files[i].data, p, fw->files[i].size);
            p += fw->files[i].size;
        }
    }
}

static const StandinSectionOps standin_fw_cfg_state_ops = {
    .type = "fw_cfg",
    .size = standin_fw_cfg_state_size,
    .save = standin_fw_cfg_state_save,
    .check = standin_fw_cfg_state_check,
    .load = standin_fw_cfg_state_load,
};

static StandinFwCfg *standin_fw_cfg_new(StandinMachine *m, bool dma, uint64_t base)
{
    StandinFwCfg *fw = (StandinFwCfg *)standin_device_state_new(m, sizeof(StandinFwCfg));
    fw->machine = m;
    fw->dma = dma;
    // Key 0 matches no item, so data reads before the guest's first selection give zeros.
    standin_fw_cfg_select(fw, 0);

    uint8_t readable[STANDIN_FW_CFG_TEST_READABLE_SIZE];
    for (unsigned i = 0; i < sizeof(readable); i++) {
        // The byte type wraps the sequence: index 36 holds 253 and index 37 holds 260 - 256 = 4.
        readable[i] = 1 + 7 * i;
    }
    // The order of these calls fixes the keys guests see: 0x20, 0x21 and 0x22. Files added later
    // follow from 0x23.
    standin_fw_cfg_add_file(fw, STANDIN_FW_CFG_TEST_READABLE, readable, sizeof(readable),
                            false);
    standin_fw_cfg_add_file(fw, STANDIN_FW_CFG_TEST_SMALL, nullptr,
                            STANDIN_FW_CFG_TEST_SMALL_SIZE, true);
    standin_fw_cfg_add_file(fw, STANDIN_FW_CFG_TEST_LARGE, nullptr,
                            STANDIN_FW_CFG_TEST_LARGE_SIZE, true);
    // The first device created keeps this role; later ones leave it alone.
    if (!m->fw_cfg) {
        m->fw_cfg = fw;
    }
    // The base address tells the saved sections of several devices apart, as in "fw_cfg@0x510".
    g_autofree char *id = g_strdup_printf("fw_cfg@0x%" PRIx64, base);
    standin_section_register(m, id, nullptr, &standin_fw_cfg_state_ops, fw);
    return fw;
}

StandinFwCfg *standin_fw_cfg_new_io(StandinMachine *m, uint16_t port)
{
    StandinFwCfg *fw = standin_fw_cfg_new(m, true, port);
    standin_port_map(m, port, FW_CFG_PORT_SIZE, &standin_fw_cfg_port_ops, fw);
    return fw;
}

StandinFwCfg *standin_fw_cfg_new_mmio(StandinMachine *m, uint64_t addr)
{
    StandinFwCfg *fw = standin_fw_cfg_new(m, false, addr);
    standin_mmio_map(m, addr, FW_CFG_MMIO_SIZE, &standin_fw_cfg_mmio_ops, fw);
    return fw;
}

// Keys follow table position, 0x20 to 0x2F for the 16 slots. The returned pointer refers to the
// device's own table. An oversized file or name aborts, whereas a full table returns null.
StandinFwCfgFile *standin_fw_cfg_add_file(StandinFwCfg *fw, const char *name, const void *data,
                                          uint32_t size, bool writable)
{
    g_assert(size <= STANDIN_FW_CFG_MAX_FILE_SIZE);
    // Strictly less, because the terminating zero needs a place: 55 characters at most.
    g_assert(strlen(name) < STANDIN_FW_CFG_NAME_SIZE);
    if (fw->nfiles == STANDIN_FW_CFG_MAX_FILES) {
        return nullptr;
    }
    StandinFwCfgFile *f = &fw->files[fw->nfiles];
    strcpy(f->name, name);
    f->key = STANDIN_FW_CFG_FILE_FIRST + fw->nfiles;
    f->writable = writable;
    f->size = size;
    if (data) {
        memcpy(f->data, data, size);
    }
    fw->nfiles++;
    return f;
}

// Names are not checked for duplicates when added; the earliest match is returned.
StandinFwCfgFile *standin_fw_cfg_find_file(StandinFwCfg *fw, const char *name)
{
    for (unsigned i = 0; i < fw->nfiles; i++) {
        if (strcmp(fw->files[i].name, name) == 0) {
            return &fw->files[i];
        }
    }
    return nullptr;
}

StandinObject *standin_fw_cfg_mmio_create(StandinMachine *m, const char *path,
                                          GHashTable *props, Error **errp)
{
    static const char *const keys[] = {"id", "addr", nullptr};
    const char *addr_text = (const char *)g_hash_table_lookup(props, "addr");
    uint64_t addr;

    if (!standin_check_keys(STANDIN_FW_CFG_MMIO_DRIVER, props, keys, errp)) {
        return nullptr;
    }
    // The upper bound keeps addr plus the 16-byte window from wrapping past the end of the address
    // space.
    if (!addr_text || yova_strtou64(addr_text, nullptr, 0, &addr) < 0 ||
        addr > UINT64_MAX - FW_CFG_MMIO_SIZE) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "addr", addr_text ? addr_text : "");
        return nullptr;
    }
    StandinFwCfg *fw = standin_fw_cfg_new_mmio(m, addr);
    StandinObject *obj = standin_object_add(m, path, 0, 0);
    obj->opaque = fw;
    return obj;
}
