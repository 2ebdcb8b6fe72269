/*
 * Guest RAM, buses, objects with interrupt lines and the virtual clock of
 * the stand-in machine. Single-threaded: only the command interpreters of
 * the stand-in touch it.
 */
#include "standin/machine.h"
#include "standin/hw/sd-card.h"

#include <string.h>

#include "standin/inventory.h"
#include "standin/migration.h"

// Implements a machine as one owning structure: objects, device state, I/O regions and sparsely
// allocated RAM pages hang off it and are released with it. An access first looks for the smallest
// region over the address and calls that region's handlers; otherwise memory goes to RAM pages
// created on first write, and unclaimed ports read as ones. Line changes pass from an object's
// outputs to its target's inputs, or to a notice callback when intercepted. Regions stay sorted by
// base, which the splitting of long transfers depends on. Objects must be detached from regions,
// sections and other objects before they are freed.
static void standin_property_free(void *data)
{
    StandinProperty *prop = (StandinProperty *)data;
    yobject_unref(prop->value);
    g_free(prop);
}

// The objects array calls this when an element is removed or the array is freed. What obj->opaque
// points to is not released here.
static void standin_object_free(void *data)
{
    StandinObject *obj = (StandinObject *)data;
    g_free(obj->in.levels);
    g_free(obj->out.levels);
    // Dropping the last reference to the table frees its key strings and runs
    // standin_property_free() on each value.
    g_hash_table_unref(obj->props);
    g_free(obj->path);
    g_free(obj);
}

// The zeroed allocation leaves drives, netdevs, sections and dirty_pages null, RAM based at 0 and
// the byte order little-endian until a caller sets them.
StandinMachine *standin_machine_new(StandinMachineKind kind, uint64_t ram_size)
{
    StandinMachine *m = g_new0(StandinMachine, 1);
    m->kind = kind;
    m->family = standin_family_default();
    m->ram_size = ram_size;
    // The key is the page index itself stored in the pointer, so it has no destructor; the pages
    // are freed with g_free(). The table starts empty, so a large ram_size costs nothing until
    // pages are written.
    m->ram_pages = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
    m->port_regions = g_array_new(false, true, sizeof(StandinIoRegion));
    m->mmio_regions = g_array_new(false, true, sizeof(StandinIoRegion));
    m->objects = g_ptr_array_new_with_free_func(standin_object_free);
    m->device_state = g_ptr_array_new_with_free_func(g_free);
    m->clock_hooks = g_array_new(false, true, sizeof(StandinClockHook));
    m->resume_hooks = g_array_new(false, true, sizeof(StandinClockHook));
    return m;
}

// Null is accepted and ignored. Drives go before the RAM pages and the device state, since
// finishing their requests still uses both.
void standin_machine_free(StandinMachine *m)
{
    if (!m) {
        return;
    }
    /*
     * Drives first: freeing one finishes its requests in flight, and the
     * devices that wait on them still write guest memory. Paused (quietly:
     * nothing listens any more), the devices start nothing new meanwhile.
     */
    m->paused = true;
    if (m->drives) {
        g_ptr_array_free(m->drives, true);
        m->drives = nullptr;
    }
    g_hash_table_destroy(m->ram_pages);
    g_array_free(m->port_regions, true);
    g_array_free(m->mmio_regions, true);
    g_ptr_array_free(m->objects, true);
    g_ptr_array_free(m->device_state, true);
    // The optional arrays are tested because GLib's free functions do not take null.
    if (m->netdevs) {
        g_ptr_array_free(m->netdevs, true);
    }
    g_array_free(m->clock_hooks, true);
    g_array_free(m->resume_hooks, true);
    if (m->sections) {
        g_ptr_array_free(m->sections, true);
    }
    if (m->dirty_pages) {
        g_hash_table_destroy(m->dirty_pages);
    }
    standin_sd_card_free(m->sd_card);
    g_free(m);
}

void standin_machine_set_notice(StandinMachine *m, StandinNoticeFn fn, void *opaque)
{
    m->notice = fn;
    m->notice_opaque = opaque;
}

void standin_machine_set_event(StandinMachine *m, StandinEventFn fn, void *opaque)
{
    m->event = fn;
    m->event_opaque = opaque;
}

// The caller gives up its reference to data. With a listener the reference is passed on and not
// released here; without one it is dropped here, so raising an event nobody listens to leaks
// nothing. Null data is allowed.
void standin_machine_event(StandinMachine *m, const char *name, YDict *data)
{
    if (m->event) {
        m->event(m->event_opaque, name, data);
    } else if (data) {
        yobject_unref(data);
    }
}

// The zero-filled block belongs to the machine and lives until the machine is freed, even if the
// object using it is removed earlier. Callers must not free it.
void *standin_device_state_new(StandinMachine *m, size_t size)
{
    void *state = g_malloc0(size);
    g_ptr_array_add(m->device_state, state);
    return state;
}

static void standin_region_add(GArray *regions, uint64_t base, uint64_t size,
                               const StandinIoOps *ops, void *opaque)
{
    StandinIoRegion region = {.base = base, .size = size, .ops = ops, .opaque = opaque};
    guint i = 0;
    // The strict comparison puts a new region before those already at the same base. With bases
    // 0x10 and 0x20 present, a new 0x20 goes to index 1.
    while (i < regions->len && g_array_index(regions, StandinIoRegion, i).base < base) {
        i++;
    }
    g_array_insert_val(regions, i, region);
}

void standin_port_map(StandinMachine *m, uint64_t base, uint64_t size, const StandinIoOps *ops,
                      void *opaque)
{
    standin_region_add(m->port_regions, base, size, ops, opaque);
}

void standin_mmio_map(StandinMachine *m, uint64_t base, uint64_t size, const StandinIoOps *ops,
                      void *opaque)
{
    standin_region_add(m->mmio_regions, base, size, ops, opaque);
}

/* The smallest region that holds addr: windows lie beneath their devices. */
static StandinIoRegion *standin_region_find(GArray *regions, uint64_t addr)
{
    StandinIoRegion *found = nullptr;
    for (guint i = 0; i < regions->len; i++) {
        StandinIoRegion *r = &g_array_index(regions, StandinIoRegion, i);
        // Subtracting the base avoids the overflow of base + size near the top of the address
        // space. With a window of 0x1000 bytes at 0x1000 and a device of 0x100 at 0x1800, address
        // 0x1810 picks the device. On equal sizes the earlier array element stays chosen.
        if (addr >= r->base && addr - r->base < r->size && (!found || r->size < found->size)) {
            found = r;
        }
    }
    return found;
}

/*
 * How many of the len bytes from addr come before the next region: all of
 * them when no region lies above. Counting rather than returning the next
 * base keeps the last byte of the address space reachable.
 */
static uint64_t standin_region_gap(GArray *regions, uint64_t addr, uint64_t len)
{
    for (guint i = 0; i < regions->len; i++) {
        StandinIoRegion *r = &g_array_index(regions, StandinIoRegion, i);
        // The first match is the nearest region because the array is sorted by base. Empty regions
        // are skipped, as they hold no address. For addr 0x1000, len 0x100 and a next base of
        // 0x1040, the result is 0x40.
        if (r->size && r->base >= addr) {
            return MIN(len, r->base - addr);
        }
    }
    return len;
}

// The test is on the last byte, so one byte at UINT64_MAX is valid and two are not. Length 0 is
// settled first because len - 1 would wrap.
bool standin_range_valid(uint64_t addr, uint64_t len)
{
    return len == 0 || addr <= UINT64_MAX - (len - 1);
}

// Size 2 gives 0xFFFF. Size 8 is handled apart because shifting a 64-bit value by 64 is undefined.
static uint64_t standin_width_mask(unsigned size)
{
    return size >= 8 ? UINT64_MAX : (UINT64_C(1) << (8 * size)) - 1;
}

// A port nobody claims reads as all ones, such as 0xFF for one byte, while unclaimed memory reads
// as zero. Handlers receive the offset within their region, not the port number.
uint64_t standin_port_read(StandinMachine *m, uint16_t port, unsigned size)
{
    StandinIoRegion *r = standin_region_find(m->port_regions, port);
    if (!r || !r->ops->read) {
        return standin_width_mask(size);
    }
    return r->ops->read(r->opaque, port - r->base, size) & standin_width_mask(size);
}

// Writes to an unclaimed port are dropped silently, and excess high bits are cut before a handler
// sees them.
void standin_port_write(StandinMachine *m, uint16_t port, uint64_t value, unsigned size)
{
    StandinIoRegion *r = standin_region_find(m->port_regions, port);
    if (r && r->ops->write) {
        r->ops->write(r->opaque, port - r->base, value & standin_width_mask(size), size);
    }
}

// The index counts pages from ram_base, not from address 0, and is not checked against the RAM
// size. Without alloc, null means the page was never written and reads as zeros.
uint8_t *standin_ram_page_get(StandinMachine *m, uint64_t index, bool alloc)
{
    gpointer key = GSIZE_TO_POINTER(index);
    uint8_t *page = (uint8_t *)g_hash_table_lookup(m->ram_pages, key);
    if (!page && alloc) {
        page = (uint8_t *)g_malloc0(STANDIN_PAGE_SIZE);
        g_hash_table_insert(m->ram_pages, key, page);
    }
    return page;
}

/* A migration under way sends the page again. */
static void standin_ram_page_dirty(StandinMachine *m, uint64_t index)
{
    // The set exists only while dirty pages are being tracked. Adding a page twice keeps one
    // entry.
    if (m->dirty_pages) {
        g_hash_table_add(m->dirty_pages, GSIZE_TO_POINTER(index));
    }
}

/*
 * Copies between a buffer and RAM (or the void past its end); no region
 * lies inside [addr, addr + len).
 */
static void standin_ram_rw(StandinMachine *m, uint64_t addr, uint8_t *buf, size_t len,
                           bool is_write)
{
    while (len) {
        // The offset comes from addr but the page index from addr - ram_base, so the two agree
        // only while ram_base is a multiple of the page size.
        uint64_t offset = addr % STANDIN_PAGE_SIZE;
        size_t chunk = MIN(len, STANDIN_PAGE_SIZE - offset);
        uint8_t *page = nullptr;

        if (addr >= m->ram_base && addr - m->ram_base < m->ram_size) {
            uint64_t offset_in_ram = addr - m->ram_base;
            // The chunk stops at the end of RAM even in mid-page, so the next round treats the
            // rest as void: writes there vanish and reads give zeros.
            chunk = MIN(chunk, m->ram_size - offset_in_ram);
            page = standin_ram_page_get(m, offset_in_ram / STANDIN_PAGE_SIZE, is_write);
        } else if (addr < m->ram_base) {
            chunk = MIN(chunk, m->ram_base - addr);
        }
        if (is_write) {
            if (page) {
                memcpy(page + offset, buf, chunk);
                standin_ram_page_dirty(m, (addr - m->ram_base) / STANDIN_PAGE_SIZE);
            }
        } else if (page) {
            memcpy(buf, page + offset, chunk);
        } else {
            memset(buf, 0, chunk);
        }
        addr += chunk;
        buf += chunk;
        len -= chunk;
    }
}

// Inside a region the transfer goes byte by byte, with a fresh lookup each time, so it may pass
// from a window into a device and back. Between regions it is copied in runs.
void standin_mem_rw(StandinMachine *m, uint64_t addr, void *buf, size_t len, bool is_write)
{
    uint8_t *p = (uint8_t *)buf;

    g_assert(standin_range_valid(addr, len));
    while (len) {
        StandinIoRegion *r = standin_region_find(m->mmio_regions, addr);
        if (r) {
            if (is_write) {
                if (r->ops->write) {
                    r->ops->write(r->opaque, addr - r->base, *p, 1);
                }
            } else {
                *p = r->ops->read ? r->ops->read(r->opaque, addr - r->base, 1) : 0;
            }
            addr++;
            p++;
            len--;
            continue;
        }
        // The gap is at least one byte, since a non-empty region starting at addr would have been
        // found above, so the loop makes progress.
        size_t chunk = standin_region_gap(m->mmio_regions, addr, len);
        standin_ram_rw(m, addr, p, chunk, is_write);
        addr += chunk;
        p += chunk;
        len -= chunk;
    }
}

// Registers may act on a whole access, so an aligned 2, 4 or 8-byte transfer that fits in one
// region is delivered as a single call. Anything else falls back to standin_mem_rw().
void standin_mem_transfer(StandinMachine *m, uint64_t addr, void *buf, size_t len,
                          bool is_write)
{
    StandinIoRegion *r = standin_region_find(m->mmio_regions, addr);
    bool one_access = (len == 2 || len == 4 || len == 8) && addr % len == 0;
    if (!r || !one_access || addr - r->base + len > r->size) {
        standin_mem_rw(m, addr, buf, len, is_write);
        return;
    }
    uint8_t *p = (uint8_t *)buf;
    if (is_write) {
        uint64_t value = 0;
        for (size_t i = 0; i < len; i++) {
            // The first byte is the least significant: bytes 34 12 become 0x1234. Shifting makes
            // this independent of the host's byte order.
            value |= (uint64_t)p[i] << (8 * i);
        }
        if (r->ops->write) {
            r->ops->write(r->opaque, addr - r->base, value, len);
        }
        return;
    }
    uint64_t value = r->ops->read ? r->ops->read(r->opaque, addr - r->base, len) : 0;
    for (size_t i = 0; i < len; i++) {
        p[i] = value >> (8 * i);
    }
}

// Size must not exceed 8, the length of the local buffer. An access starting in a region goes to
// it whole, and the value is little-endian regardless of the guest.
uint64_t standin_mem_read(StandinMachine *m, uint64_t addr, unsigned size)
{
    StandinIoRegion *r = standin_region_find(m->mmio_regions, addr);
    if (r) {
        return r->ops->read
                   ? r->ops->read(r->opaque, addr - r->base, size) & standin_width_mask(size)
                   : 0;
    }
    uint8_t bytes[8] = {};
    standin_mem_rw(m, addr, bytes, size, false);
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        value |= (uint64_t)bytes[i] << (8 * i);
    }
    return value;
}

void standin_mem_write(StandinMachine *m, uint64_t addr, uint64_t value, unsigned size)
{
    StandinIoRegion *r = standin_region_find(m->mmio_regions, addr);
    if (r) {
        if (r->ops->write) {
            r->ops->write(r->opaque, addr - r->base, value & standin_width_mask(size), size);
        }
        return;
    }
    uint8_t bytes[8];
    for (unsigned i = 0; i < size; i++) {
        bytes[i] = value >> (8 * i);
    }
    standin_mem_rw(m, addr, bytes, size, true);
}

// Swapping is its own inverse, so reads and writes share this helper. For a big-endian guest
// 0x1234 of size 2 becomes 0x3412; single bytes pass unchanged.
static uint64_t standin_guest_order(StandinMachine *m, uint64_t value, unsigned size)
{
    if (!m->big_endian) {
        return value;
    }
    switch (size) {
    case 2:
        return GUINT16_SWAP_LE_BE((uint16_t)value);
    case 4:
        return GUINT32_SWAP_LE_BE((uint32_t)value);
    case 8:
        return GUINT64_SWAP_LE_BE(value);
    default:
        return value;
    }
}

uint64_t standin_guest_read(StandinMachine *m, uint64_t addr, unsigned size)
{
    return standin_guest_order(m, standin_mem_read(m, addr, size), size);
}

void standin_guest_write(StandinMachine *m, uint64_t addr, uint64_t value, unsigned size)
{
    standin_mem_write(m, addr, standin_guest_order(m, value, size), size);
}

// Checking len against ram_size first keeps ram_size - len from wrapping. With RAM of 0x1000 bytes
// at 0, address 0xF00 passes for length 0x100 and fails for 0x101.
bool standin_ram_contains(StandinMachine *m, uint64_t addr, uint64_t len)
{
    return addr >= m->ram_base && len <= m->ram_size && addr - m->ram_base <= m->ram_size - len;
}

bool standin_dma_range_valid(StandinMachine *m, uint64_t addr, uint64_t len)
{
    if (!standin_ram_contains(m, addr, len)) {
        return false;
    }
    for (guint i = 0; i < m->mmio_regions->len; i++) {
        StandinIoRegion *r = &g_array_index(m->mmio_regions, StandinIoRegion, i);
        // Each branch subtracts the smaller address from the larger, so nothing wraps. For a
        // region at 0x2000, a range at 0x1FF0 of length 0x10 ends just before it, while 0x11
        // overlaps.
        bool overlaps = addr >= r->base ? addr - r->base < r->size : r->base - addr < len;
        if (overlaps) {
            return false;
        }
    }
    return true;
}

/*
 * Fills through the same path as a write, a page-sized pattern at a time;
 * zeros into untouched RAM pages allocate nothing.
 */
void standin_mem_fill(StandinMachine *m, uint64_t addr, uint8_t pattern, size_t len)
{
    uint8_t block[STANDIN_PAGE_SIZE];
    memset(block, pattern, sizeof(block));

    g_assert(standin_range_valid(addr, len));
    while (len) {
        size_t chunk = MIN(len, STANDIN_PAGE_SIZE - addr % STANDIN_PAGE_SIZE);
        // All four conditions matter: zeros, RAM at the start, no region at or within the chunk,
        // and a page never written. Such a page already reads as zeros, so it is neither allocated
        // nor marked dirty.
        bool skip = pattern == 0 && standin_ram_contains(m, addr, 1) &&
                    !standin_region_find(m->mmio_regions, addr) &&
                    standin_region_gap(m->mmio_regions, addr, chunk) == chunk &&
                    !standin_ram_page_get(m, (addr - m->ram_base) / STANDIN_PAGE_SIZE, false);
        if (!skip) {
            standin_mem_rw(m, addr, block, chunk, true);
        }
        addr += chunk;
        len -= chunk;
    }
}

// The path is copied and the machine owns the object; the returned pointer is valid until
// standin_object_remove() or the end of the machine.
StandinObject *standin_object_add(StandinMachine *m, const char *path, int in_lines,
                                  int out_lines)
{
    StandinObject *obj = g_new0(StandinObject, 1);
    obj->path = g_strdup(path);
    obj->in.name = STANDIN_GPIO_IN_NAME;
    obj->in.count = in_lines;
    obj->in.levels = g_new0(bool, in_lines);
    obj->out.name = STANDIN_GPIO_OUT_NAME;
    obj->out.count = out_lines;
    obj->out.levels = g_new0(bool, out_lines);
    obj->props = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, standin_property_free);
    g_ptr_array_add(m->objects, obj);
    return obj;
}

static void standin_region_remove(GArray *regions, void *opaque)
{
    // Walking backwards keeps the indexes still to be visited right after a removal, and one
    // object may have mapped several regions. The removal also preserves the sorting by base.
    for (guint i = regions->len; i-- > 0;) {
        if (g_array_index(regions, StandinIoRegion, i).opaque == opaque) {
            g_array_remove_index(regions, i);
        }
    }
}

void standin_object_remove(StandinMachine *m, StandinObject *obj)
{
    // Regions are matched by their opaque pointer, so an object without one is skipped; otherwise
    // regions mapped with a null opaque would go too.
    if (obj->opaque) {
        standin_region_remove(m->port_regions, obj->opaque);
        standin_region_remove(m->mmio_regions, obj->opaque);
    }
    for (guint i = m->sections ? m->sections->len : 0; i-- > 0;) {
        if (((StandinSection *)g_ptr_array_index(m->sections, i))->owner == obj) {
            g_ptr_array_remove_index(m->sections, i);
        }
    }
    if (m->intercepted == &obj->in || m->intercepted == &obj->out) {
        m->intercepted = nullptr;
    }
    // Objects that drove this one's inputs are disconnected, or their next output change would
    // follow a dangling pointer.
    for (guint i = 0; i < m->objects->len; i++) {
        StandinObject *other = (StandinObject *)g_ptr_array_index(m->objects, i);
        if (other->out_target == obj) {
            other->out_target = nullptr;
        }
    }
    // This frees the object, so it has to come after the steps that compare against obj.
    g_ptr_array_remove(m->objects, obj);
}

// The property takes over the caller's reference to value. Setting an existing name releases the
// old value, so pointers from standin_object_prop() for that name become stale.
void standin_object_set_prop(StandinObject *obj, const char *name, YObject *value,
                             bool read_only)
{
    StandinProperty *prop = g_new0(StandinProperty, 1);
    prop->value = value;
    prop->read_only = read_only;
    g_hash_table_replace(obj->props, g_strdup(name), prop);
}

StandinProperty *standin_object_prop(StandinObject *obj, const char *name)
{
    return (StandinProperty *)g_hash_table_lookup(obj->props, name);
}

// A full path matches outright. A name without a leading slash may also match the last path
// component, but only if unambiguous: with "/a/dev0" and "/b/dev0" present, "dev0" gives null.
StandinObject *standin_object_find(StandinMachine *m, const char *path)
{
    StandinObject *found = nullptr;

    for (guint i = 0; i < m->objects->len; i++) {
        StandinObject *obj = (StandinObject *)g_ptr_array_index(m->objects, i);
        if (strcmp(obj->path, path) == 0) {
            return obj;
        }
        const char *last = strrchr(obj->path, '/');
        if (path[0] != '/' && last && strcmp(last + 1, path) == 0) {
            if (found) {
                return nullptr;
            }
            found = obj;
        }
    }
    return found;
}

StandinGpioGroup *standin_object_gpio(StandinObject *obj, const char *name, bool in)
{
    StandinGpioGroup *group = in ? &obj->in : &obj->out;
    // A null name stands for the group in the asked direction. A group without lines counts as
    // absent.
    if (group->count == 0 || (name && strcmp(name, group->name) != 0)) {
        return nullptr;
    }
    return group;
}

/* Stores the level; true when the line changed. */
static bool standin_gpio_store(StandinGpioGroup *group, int line, bool level)
{
    // Line numbers out of range are ignored, and repeating the current level reports no change, so
    // handlers and notices fire on edges alone.
    if (line < 0 || line >= group->count || group->levels[line] == level) {
        return false;
    }
    group->levels[line] = level;
    return true;
}

// The level is stored even when the group is intercepted, but then the notice callback is told in
// place of the object's handler.
void standin_gpio_set_in(StandinMachine *m, StandinObject *obj, int line, bool level)
{
    if (!standin_gpio_store(&obj->in, line, level)) {
        return;
    }
    if (obj->in.intercepted) {
        if (m->notice) {
            m->notice(m->notice_opaque, level, line);
        }
    } else if (obj->in_handler) {
        obj->in_handler(obj, line, level);
    }
}

void standin_gpio_set_out(StandinMachine *m, StandinObject *obj, int line, bool level)
{
    if (!standin_gpio_store(&obj->out, line, level)) {
        return;
    }
    if (obj->out.intercepted) {
        if (m->notice) {
            m->notice(m->notice_opaque, level, line);
        }
    } else if (obj->out_target && line < obj->out_target->in.count) {
        standin_gpio_set_in(m, obj->out_target, line, level);
    }
}

// One group per machine can be intercepted at a time; a second request fails, even for the same
// group.
bool standin_gpio_intercept(StandinMachine *m, StandinGpioGroup *group)
{
    if (m->intercepted) {
        return false;
    }
    group->intercepted = true;
    m->intercepted = group;
    return true;
}

// The clock does not run backwards: with clock_ns at 500, a request for 300 leaves it at 500. The
// hooks run even then, in the order they were added. The length is read afresh each round, so a
// hook added meanwhile runs too.
int64_t standin_clock_advance_to(StandinMachine *m, int64_t ns)
{
    if (ns > m->clock_ns) {
        m->clock_ns = ns;
    }
    for (guint i = 0; i < m->clock_hooks->len; i++) {
        StandinClockHook *hook = &g_array_index(m->clock_hooks, StandinClockHook, i);
        hook->fn(hook->opaque);
    }
    return m->clock_ns;
}

void standin_clock_hook_add(StandinMachine *m, StandinClockFn fn, void *opaque)
{
    StandinClockHook hook = {.fn = fn, .opaque = opaque};
    g_array_append_val(m->clock_hooks, hook);
}
