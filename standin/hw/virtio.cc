/*
 * The virtio device core and the split-ring engine shared by the MMIO and
 * PCI transports; see virtio.h for the rules the engine enforces.
 */
#include "standin/hw/virtio.h"

#include <string.h>

#include <algorithm>

#include "util/error-report.h"
#include "util/macros.h"

// Carries out the device side of virtio: feature negotiation, status, configuration space and the
// split rings in guest memory. A transport turns register writes into calls here, and a queue
// notification is handed to the device kind, which pops chains, copies data through the element
// and pushes each chain back, which may raise an interrupt through the transport. Whether
// VERSION_1 was accepted decides the byte order of rings and configuration, so features have to be
// settled before a queue is used. A queue that breaks a ring rule stays stopped until the device
// is reset.
#define VIRTIO_COMMON_FEATURES \
    (1ull << STANDIN_VIRTIO_F_INDIRECT_DESC | 1ull << STANDIN_VIRTIO_F_EVENT_IDX)

// Tests what the driver accepted, not what was offered. The constant is 64 bits wide because
// VERSION_1 is bit 32.
static bool standin_virtio_has(const StandinVirtioDevice *dev, unsigned bit)
{
    return dev->guest_features & (1ull << bit);
}

// False after every reset until the driver writes the bit, so even a modern-only device counts as
// legacy during early negotiation.
bool standin_virtio_is_modern(const StandinVirtioDevice *dev)
{
    return standin_virtio_has(dev, STANDIN_VIRTIO_F_VERSION_1);
}

bool standin_virtio_has_feature(const StandinVirtioDevice *dev, unsigned bit)
{
    return standin_virtio_has(dev, bit);
}

/* Legacy structures follow the guest: big-endian only on a big-endian guest. */
static bool standin_virtio_big_endian(const StandinVirtioDevice *dev)
{
    return !standin_virtio_is_modern(dev) && dev->m->big_endian;
}

// Bytes 12 34 load as 0x1234 for a legacy driver on a big-endian guest and as 0x3412 otherwise.
// Mirroring the index keeps the result independent of the host's byte order.
uint64_t standin_virtio_load(const StandinVirtioDevice *dev, const uint8_t *p, unsigned size)
{
    bool be = standin_virtio_big_endian(dev);
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        value |= (uint64_t)p[be ? size - 1 - i : i] << (8 * i);
    }
    return value;
}

void standin_virtio_store(const StandinVirtioDevice *dev, uint8_t *p, uint64_t value,
                          unsigned size)
{
    bool be = standin_virtio_big_endian(dev);
    for (unsigned i = 0; i < size; i++) {
        p[be ? size - 1 - i : i] = value >> (8 * i);
    }
}

StandinVirtioDevice *standin_virtio_device_new(StandinMachine *m, StandinObject *obj,
                                               const StandinVirtioKind *kind,
                                               const StandinVirtioParams *params,
                                               const StandinVirtioTransport *transport,
                                               void *transport_opaque, bool legacy_only,
                                               bool modern_only)
{
    StandinVirtioDevice *dev =
        (StandinVirtioDevice *)standin_device_state_new(m, sizeof(StandinVirtioDevice));
    dev->m = m;
    dev->obj = obj;
    dev->kind = kind;
    dev->transport = transport;
    dev->transport_opaque = transport_opaque;
    dev->legacy_only = legacy_only;
    dev->modern_only = modern_only;
    // Parameters replace the kind's own feature set. The two ring features are added either way,
    // because the engine below implements them for every kind.
    dev->host_features = (params ? params->features : kind->features) | VIRTIO_COMMON_FEATURES;
    dev->kind_opaque = params ? params->opaque : nullptr;
    // A legacy-only device must not offer VERSION_1, since accepting it would switch rings and
    // configuration to the modern byte order.
    if (!legacy_only) {
        dev->host_features |= 1ull << STANDIN_VIRTIO_F_VERSION_1;
    }
    dev->nqueues = params ? params->queues : kind->queues;
    dev->vqs = (StandinVirtq *)standin_device_state_new(m, sizeof(StandinVirtq) * dev->nqueues);
    // The configuration accessors copy the whole configuration into a stack buffer of this size.
    g_assert(kind->config_len <= STANDIN_VIRTIO_CONFIG_MAX);
    dev->config = (uint8_t *)standin_device_state_new(m, MAX(kind->config_len, (size_t)1));
    // Runs before realize, so realize finds the queues set up. It also means that a kind's reset
    // hook is called once before its realize hook and must cope with that.
    standin_virtio_reset(dev);
    if (kind->realize) {
        kind->realize(dev);
    }
    return dev;
}

void standin_virtio_reset(StandinVirtioDevice *dev)
{
    dev->guest_features = 0;
    dev->status = 0;
    dev->isr = 0;
    dev->config_vector = STANDIN_VIRTIO_NO_VECTOR;
    for (uint16_t i = 0; i < dev->nqueues; i++) {
        // Wipes the addresses, both ring positions, the broken mark and the notification count;
        // the fields whose idle value is not 0 are then filled in again. The offered features, the
        // configuration bytes and the generation count survive a reset.
        dev->vqs[i] = {};
        dev->vqs[i].num_max = dev->kind->queue_max;
        // When the flag is not set the size is 0, and the queue cannot be used until a size has
        // been given.
        dev->vqs[i].num = dev->queue_size_defaults_to_max ? dev->kind->queue_max : 0;
        dev->vqs[i].vector = STANDIN_VIRTIO_NO_VECTOR;
    }
    dev->broken_reason = nullptr;
    // Called last, so the kind sees the device already in its reset state.
    if (dev->kind->reset) {
        dev->kind->reset(dev);
    }
}

void standin_virtio_set_status(StandinVirtioDevice *dev, uint8_t status)
{
    if (status == 0) {
        standin_virtio_reset(dev);
        return;
    }
    // Checked only when the bit goes from clear to set. A refusal just drops the bit: with an
    // unoffered feature, a write of 0x0b is stored as 0x03, and the driver learns of it by reading
    // the status back.
    if ((status & STANDIN_VIRTIO_FEATURES_OK) && !(dev->status & STANDIN_VIRTIO_FEATURES_OK)) {
        bool unoffered = dev->guest_features & ~dev->host_features;
        // Without the legacy layout there is no way to serve a driver that did not accept
        // VERSION_1.
        bool no_v1 = dev->modern_only && !standin_virtio_is_modern(dev);
        if (unoffered || no_v1) {
            status &= ~STANDIN_VIRTIO_FEATURES_OK;
        }
    }
    /* NEEDS_RESET is the device's to set; the driver cannot clear it. */
    dev->status = status | (dev->status & STANDIN_VIRTIO_NEEDS_RESET);
}

uint32_t standin_virtio_features_word(const StandinVirtioDevice *dev, uint32_t sel)
{
    // Each word is one half of the 64-bit set, so VERSION_1 shows up as bit 0 of word 1. Higher
    // selects read as 0, which also avoids a shift of 64 or more.
    return sel < 2 ? (uint32_t)(dev->host_features >> (32 * sel)) : 0;
}

void standin_virtio_set_features_word(StandinVirtioDevice *dev, uint32_t sel, uint32_t value)
{
    // Frozen once FEATURES_OK is set, because the byte order and the ring rules in use depend on
    // these bits.
    if (sel >= 2 || (dev->status & STANDIN_VIRTIO_FEATURES_OK)) {
        return;
    }
    uint64_t mask = 0xffffffffull << (32 * sel);
    // Replaces one half and keeps the other. Unoffered bits are stored as they come and are judged
    // only when FEATURES_OK is written.
    dev->guest_features = (dev->guest_features & ~mask) | ((uint64_t)value << (32 * sel));
}

static uint64_t standin_virtio_swap(const StandinVirtioDevice *dev, uint64_t value,
                                    unsigned size, bool to_guest)
{
    // Serves kinds without a field layout, where the access is taken to be as wide as the field. A
    // swap is its own inverse, so writes use it too, with the flag then meaning "from the guest".
    // Single bytes and odd widths pass unchanged.
    if (!to_guest || standin_virtio_is_modern(dev) || !dev->m->big_endian) {
        return value;
    }
    switch (size) {
    case 2:
        return GUINT16_SWAP_LE_BE(value);
    case 4:
        return GUINT32_SWAP_LE_BE(value);
    case 8:
        return GUINT64_SWAP_LE_BE(value);
    default:
        return value;
    }
}

/*
 * A legacy interface on a big-endian guest sees each configuration field
 * in the guest's order, whatever the width of the access: the kind's field
 * layout says where each field's bytes turn around. The store stays
 * little-endian.
 */
static void standin_virtio_reverse_fields(const StandinVirtioKind *kind, uint8_t *buf)
{
    size_t at = 0;
    // The layout is a list of field widths ended by 0. Widths 8 and 4 turn bytes 0 to 7 and then
    // bytes 8 to 11. A field that runs past the configuration is cut at its end, and running this
    // twice restores the buffer.
    for (const uint8_t *f = kind->config_fields; *f && at < kind->config_len; at += *f++) {
        std::reverse(buf + at, buf + MIN(at + *f, kind->config_len));
    }
}

static bool standin_virtio_config_in_guest_order(const StandinVirtioDevice *dev, bool legacy)
{
    return legacy && !standin_virtio_is_modern(dev) && dev->m->big_endian;
}

uint64_t standin_virtio_config_read(StandinVirtioDevice *dev, uint32_t offset, unsigned size,
                                    bool swap_to_guest)
{
    const StandinVirtioKind *kind = dev->kind;
    // Gives the kind a chance to bring its configuration bytes up to date before they are read.
    if (kind->config_refresh) {
        kind->config_refresh(dev);
    }
    if (!kind->config_fields) {
        uint64_t value = 0;
        // Bytes past the end read as 0: with 6 bytes of configuration, a 4-byte read at offset 4
        // returns two real bytes and two zeros.
        for (unsigned i = 0; i < size && offset + i < kind->config_len; i++) {
            value |= (uint64_t)dev->config[offset + i] << (8 * i);
        }
        return standin_virtio_swap(dev, value, size, swap_to_guest);
    }
    // The turning happens in a copy, so the store keeps its little-endian order. Bytes are picked
    // after the turn, which makes narrow reads of a wide field come out right as well.
    uint8_t view[STANDIN_VIRTIO_CONFIG_MAX];
    memcpy(view, dev->config, kind->config_len);
    if (standin_virtio_config_in_guest_order(dev, swap_to_guest)) {
        standin_virtio_reverse_fields(kind, view);
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < size && offset + i < kind->config_len; i++) {
        value |= (uint64_t)view[offset + i] << (8 * i);
    }
    return value;
}

void standin_virtio_config_write(StandinVirtioDevice *dev, uint32_t offset, uint64_t value,
                                 unsigned size, bool swap_from_guest)
{
    const StandinVirtioKind *kind = dev->kind;
    // A write that reaches past the end is dropped whole and not cut short. The offset is checked
    // first so that the subtraction cannot go below 0.
    if (!kind->config_write || offset >= kind->config_len || size > kind->config_len - offset) {
        return;
    }
    if (!kind->config_fields) {
        value = standin_virtio_swap(dev, value, size, swap_from_guest);
        uint8_t bytes[8];
        for (unsigned i = 0; i < size; i++) {
            bytes[i] = value >> (8 * i);
        }
        // The hook receives little-endian bytes and decides what to do with them; this function
        // does not change the stored configuration itself.
        kind->config_write(dev, offset, bytes, size);
        return;
    }
    if (kind->config_refresh) {
        kind->config_refresh(dev);
    }
    bool turn = standin_virtio_config_in_guest_order(dev, swap_from_guest);
    uint8_t view[STANDIN_VIRTIO_CONFIG_MAX];
    memcpy(view, dev->config, kind->config_len);
    if (turn) {
        standin_virtio_reverse_fields(kind, view);
    }
    for (unsigned i = 0; i < size; i++) {
        view[offset + i] = value >> (8 * i);
    }
    if (turn) {
        standin_virtio_reverse_fields(kind, view);
    }
    kind->config_write(dev, offset, view + offset, size);
}

void standin_virtio_config_changed(StandinVirtioDevice *dev)
{
    // Both the count and the ISR bit change before the driver is told, so a driver that reacts at
    // once sees the new state. Comparing the count before and after a multi-part read shows
    // whether the configuration changed in between.
    dev->config_generation++;
    dev->isr |= STANDIN_VIRTIO_ISR_CONFIG;
    dev->transport->notify(dev, dev->config_vector);
}

/* Ring accesses: little-endian once modern, guest order before. */
static uint64_t standin_vring_read(StandinMachine *m, bool le, uint64_t addr, unsigned size)
{
    return le ? standin_mem_read(m, addr, size) : standin_guest_read(m, addr, size);
}

static void standin_vring_write(StandinMachine *m, bool le, uint64_t addr, uint64_t value,
                                unsigned size)
{
    if (le) {
        standin_mem_write(m, addr, value, size);
    } else {
        standin_guest_write(m, addr, value, size);
    }
}

// Copies the 16-byte descriptor out of guest memory once. The checks and the later use both work
// on this copy, so a guest that rewrites the descriptor meanwhile cannot make them disagree.
static void standin_vring_read_desc(const StandinVringView *v, uint64_t at, StandinVringDesc *d)
{
    d->addr = standin_vring_read(v->m, v->little_endian, at, 8);
    d->len = standin_vring_read(v->m, v->little_endian, at + 8, 4);
    d->flags = standin_vring_read(v->m, v->little_endian, at + 12, 2);
    d->next = standin_vring_read(v->m, v->little_endian, at + 14, 2);
}

// The element owns its two arrays. One element can serve many pops and needs a single clear at the
// end.
void standin_virtq_elem_init(StandinVirtqElem *elem)
{
    *elem = {};
    elem->out = g_array_new(false, false, sizeof(StandinVirtioSeg));
    elem->in = g_array_new(false, false, sizeof(StandinVirtioSeg));
}

// Leaves both pointers null, so a second call does nothing.
void standin_virtq_elem_clear(StandinVirtqElem *elem)
{
    g_clear_pointer(&elem->out, g_array_unref);
    g_clear_pointer(&elem->in, g_array_unref);
}

static void standin_virtq_elem_reset(StandinVirtqElem *elem, uint16_t head)
{
    elem->head = head;
    // Empties the arrays without freeing them, so the next chain reuses their memory.
    g_array_set_size(elem->out, 0);
    g_array_set_size(elem->in, 0);
    elem->out_len = elem->in_len = 0;
}

/* One buffer descriptor into the element; false with the reason when it breaks a rule. */
static bool standin_vring_take(const StandinVringView *v, const StandinVringDesc *d,
                               StandinVirtqElem *elem, const char **reason)
{
    if (!standin_ram_contains(v->m, d->addr, d->len)) {
        *reason = "buffer outside guest RAM";
        return false;
    }
    StandinVirtioSeg seg = {.addr = d->addr, .len = d->len};
    // The flag is seen from the device: buffers it may write are "in", and those it may only read
    // are "out".
    if (d->flags & STANDIN_VRING_DESC_F_WRITE) {
        g_array_append_val(elem->in, seg);
        elem->in_len += d->len;
    } else {
        // Readable buffers must come first in a chain. Once a writable one has been taken, a
        // further readable one is an error.
        if (elem->in->len) {
            *reason = "readable descriptor after a writable one";
            return false;
        }
        g_array_append_val(elem->out, seg);
        elem->out_len += d->len;
    }
    return true;
}

/* Walks the descriptors of an indirect table, chained inside the table. */
static bool standin_vring_walk_indirect(const StandinVringView *v, const StandinVringDesc *ind,
                                        StandinVirtqElem *elem, const char **reason)
{
    if (!v->indirect_ok) {
        *reason = "indirect descriptor without the feature";
        return false;
    }
    if (ind->flags & STANDIN_VRING_DESC_F_NEXT) {
        *reason = "indirect descriptor also flagged NEXT";
        return false;
    }
    // The table consists of 16-byte descriptors: 48 bytes hold three, while 0 and 40 are refused.
    if (ind->len == 0 || ind->len % sizeof(StandinVringDesc)) {
        *reason = "indirect table length not a non-zero multiple of 16";
        return false;
    }
    uint64_t count = ind->len / sizeof(StandinVringDesc);
    // Checks the whole table once, so the reads in the loop need only an index below the count.
    if (!standin_ram_contains(v->m, ind->addr, ind->len)) {
        *reason = "indirect table outside guest RAM";
        return false;
    }
    uint64_t i = 0;
    for (uint64_t seen = 0;; seen++) {
        // A chain without a loop visits each entry at most once, so reading more than the count
        // proves a loop. In a two-entry table linked 0, 1, 0, the third pass stops here.
        if (seen >= count) {
            *reason = "indirect chain longer than its table";
            return false;
        }
        StandinVringDesc d;
        standin_vring_read_desc(v, ind->addr + i * sizeof(StandinVringDesc), &d);
        if (d.flags & STANDIN_VRING_DESC_F_INDIRECT) {
            *reason = "indirect table inside an indirect table";
            return false;
        }
        if (!standin_vring_take(v, &d, elem, reason)) {
            return false;
        }
        if (!(d.flags & STANDIN_VRING_DESC_F_NEXT)) {
            return true;
        }
        if (d.next >= count) {
            *reason = "next index past the indirect table";
            return false;
        }
        i = d.next;
    }
}

// Only reads guest memory and fills the element; stopping the queue is left to the caller. On
// failure the reason is set, and the element may hold part of the chain, so its contents must not
// be used.
bool standin_vring_walk(const StandinVringView *v, uint64_t desc, uint16_t num, uint16_t head,
                        StandinVirtqElem *elem, const char **reason)
{
    standin_virtq_elem_reset(elem, head);
    if (head >= num) {
        *reason = "head index past the queue size";
        return false;
    }
    if (!standin_ram_contains(v->m, desc, (uint64_t)num * sizeof(StandinVringDesc))) {
        *reason = "descriptor table outside guest RAM";
        return false;
    }
    uint16_t i = head;
    for (unsigned seen = 0;; seen++) {
        // The same loop guard as in the indirect walk, with the queue size as the limit.
        if (seen >= num) {
            *reason = "chain longer than the queue size";
            return false;
        }
        StandinVringDesc d;
        standin_vring_read_desc(v, desc + (uint64_t)i * sizeof(StandinVringDesc), &d);
        // Buffers taken before this point stay in the element, so a chain can start with direct
        // descriptors and finish in a table.
        if (d.flags & STANDIN_VRING_DESC_F_INDIRECT) {
            /* An indirect descriptor ends the chain: it may not carry NEXT. */
            return standin_vring_walk_indirect(v, &d, elem, reason);
        }
        if (!standin_vring_take(v, &d, elem, reason)) {
            return false;
        }
        if (!(d.flags & STANDIN_VRING_DESC_F_NEXT)) {
            return true;
        }
        if (d.next >= num) {
            *reason = "next index past the queue size";
            return false;
        }
        i = d.next;
    }
}

// The reason is kept by pointer and not copied, so it has to be a string that lives on, such as a
// literal.
static void standin_virtq_break(StandinVirtioDevice *dev, StandinVirtq *vq, const char *reason)
{
    vq->broken = true;
    dev->broken_reason = reason;
    warn_report("%s: virtqueue %ld stopped: %s", dev->obj ? dev->obj->path : "virtio",
                (long)(vq - dev->vqs), reason);
    // Only a modern driver knows NEEDS_RESET, so it also gets a configuration interrupt. For a
    // legacy driver the queue just stops.
    if (standin_virtio_is_modern(dev)) {
        dev->status |= STANDIN_VIRTIO_NEEDS_RESET;
        standin_virtio_config_changed(dev);
    }
}

// A notification that comes before DRIVER_OK finds nothing to do. A transport without a may_dma
// hook is taken to allow memory access at all times.
static bool standin_virtq_usable(StandinVirtioDevice *dev, const StandinVirtq *vq)
{
    return vq->ready && vq->num && !vq->broken && (dev->status & STANDIN_VIRTIO_DRIVER_OK) &&
           (!dev->transport->may_dma || dev->transport->may_dma(dev));
}

// Called on every pop, because the ring addresses come from the driver and are stored without a
// check.
static bool standin_virtq_rings_in_ram(StandinVirtioDevice *dev, const StandinVirtq *vq)
{
    return standin_ram_contains(dev->m, vq->desc,
                                (uint64_t)vq->num * sizeof(StandinVringDesc)) &&
           standin_ram_contains(dev->m, vq->avail, standin_vring_avail_size(vq->num)) &&
           standin_ram_contains(dev->m, vq->used, standin_vring_used_size(vq->num));
}

// Returns 1 with a chain in the element, 0 when there is nothing to take or the queue is not
// usable, and -1 when this call stopped the queue. Later calls on a stopped queue return 0, so
// looping while the result is positive ends in each case.
int standin_virtq_pop(StandinVirtioDevice *dev, StandinVirtq *vq, StandinVirtqElem *elem)
{
    if (!standin_virtq_usable(dev, vq)) {
        return 0;
    }
    if (!standin_virtq_rings_in_ram(dev, vq)) {
        standin_virtq_break(dev, vq, "ring outside guest RAM");
        return -1;
    }
    bool le = standin_virtio_is_modern(dev);
    uint16_t avail_idx = standin_vring_read(dev->m, le, vq->avail + STANDIN_VRING_AVAIL_IDX, 2);
    // The 16-bit result handles the wrap: an available index of 2 with last_avail at 65534 gives 4
    // pending chains.
    uint16_t pending = avail_idx - vq->last_avail;
    if (pending > vq->num) {
        standin_virtq_break(dev, vq, "available index moved by more than the queue size");
        return -1;
    }
    if (pending == 0) {
        return 0;
    }
    // The index runs freely and is reduced only to find the slot: position 258 in a ring of 256
    // reads slot 2.
    uint16_t head = standin_vring_read(
        dev->m, le, vq->avail + STANDIN_VRING_AVAIL_RING + 2ull * (vq->last_avail % vq->num),
        2);
    StandinVringView view = {
        .m = dev->m,
        .little_endian = le,
        .indirect_ok = standin_virtio_has(dev, STANDIN_VIRTIO_F_INDIRECT_DESC),
    };
    const char *reason = nullptr;
    if (!standin_vring_walk(&view, vq->desc, vq->num, head, elem, &reason)) {
        standin_virtq_break(dev, vq, reason);
        return -1;
    }
    // Advanced only after the whole chain passed, so a stopped queue still points at the entry
    // that failed.
    vq->last_avail++;
    if (standin_virtio_has(dev, STANDIN_VIRTIO_F_EVENT_IDX)) {
        /* avail_event: the next available index the device will read. */
        standin_vring_write(dev->m, le, vq->used + standin_vring_used_size(vq->num) - 2,
                            vq->last_avail, 2);
    }
    return 1;
}

// Undoes the latest pop, so that the same chain is taken again next time. Call it only for a chain
// that has not been pushed, and in reverse order if several are given back. The published
// avail_event has to move back as well.
void standin_virtq_unpop(StandinVirtioDevice *dev, StandinVirtq *vq)
{
    vq->last_avail--;
    if (standin_virtio_has(dev, STANDIN_VIRTIO_F_EVENT_IDX)) {
        standin_vring_write(dev->m, standin_virtio_is_modern(dev),
                            vq->used + standin_vring_used_size(vq->num) - 2, vq->last_avail, 2);
    }
}

/* The need-event test of the event-index feature. */
static bool standin_vring_need_event(uint16_t event, uint16_t new_idx, uint16_t old_idx)
{
    // True when the event index lies among the entries just added. Going from 5 to 6 with event 5
    // compares 0 with 1 and interrupts; with event 7 it compares 65534 with 1 and does not. The
    // casts keep this right across the 16-bit wrap.
    return (uint16_t)(new_idx - event - 1) < (uint16_t)(new_idx - old_idx);
}

void standin_virtq_push(StandinVirtioDevice *dev, StandinVirtq *vq,
                        const StandinVirtqElem *elem, uint32_t len)
{
    bool le = standin_virtio_is_modern(dev);
    uint64_t at = vq->used + STANDIN_VRING_USED_RING +
                  (uint64_t)STANDIN_VRING_USED_ELEM * (vq->used_idx % vq->num);
    // The entry is written before the index that publishes it; the other way round, the driver
    // could read a stale slot.
    standin_vring_write(dev->m, le, at, elem->head, 4);
    standin_vring_write(dev->m, le, at + 4, len, 4);
    uint16_t old_idx = vq->used_idx++;
    standin_vring_write(dev->m, le, vq->used + STANDIN_VRING_USED_IDX, vq->used_idx, 2);
    // The flags are written again on each push, so a change of no_notify_switch reaches the driver
    // with the next completed chain.
    standin_vring_write(dev->m, le, vq->used,
                        dev->no_notify_switch ? STANDIN_VRING_USED_F_NO_NOTIFY : 0, 2);

    bool interrupt;
    if (standin_virtio_has(dev, STANDIN_VIRTIO_F_EVENT_IDX)) {
        // The driver keeps used_event in the last two bytes of the available ring, hence the size
        // minus 2.
        uint16_t used_event = standin_vring_read(
            dev->m, le, vq->avail + standin_vring_avail_size(vq->num) - 2, 2);
        interrupt = standin_vring_need_event(used_event, vq->used_idx, old_idx);
    } else {
        interrupt = !(standin_vring_read(dev->m, le, vq->avail, 2) &
                      STANDIN_VRING_AVAIL_F_NO_INTERRUPT);
    }
    // A suppressed interrupt leaves the ISR bit alone too, so a driver that reads the ISR sees no
    // cause for this push.
    if (interrupt) {
        dev->isr |= STANDIN_VIRTIO_ISR_QUEUE;
        dev->transport->notify(dev, vq->vector);
    }
}

static size_t standin_virtq_copy(StandinVirtioDevice *dev, GArray *segs, uint64_t offset,
                                 void *buf, size_t len, bool to_guest)
{
    size_t done = 0;
    // Treats the segments as one run of bytes. With segments of 100 and 50 bytes, offset 120 and
    // length 40, the first is skipped, 30 bytes are copied from position 20 of the second, and 30
    // is returned. A result below the requested length means that the chain ended.
    for (guint i = 0; i < segs->len && done < len; i++) {
        const StandinVirtioSeg *s = &g_array_index(segs, StandinVirtioSeg, i);
        if (offset >= s->len) {
            offset -= s->len;
            continue;
        }
        size_t n = MIN((size_t)(s->len - offset), len - done);
        standin_mem_rw(dev->m, s->addr + offset, (uint8_t *)buf + done, n, to_guest);
        done += n;
        // The offset applies only to the first segment that is used; later ones are copied from
        // their start.
        offset = 0;
    }
    return done;
}

size_t standin_virtq_elem_read(StandinVirtioDevice *dev, const StandinVirtqElem *elem,
                               uint64_t offset, void *buf, size_t len)
{
    return standin_virtq_copy(dev, elem->out, offset, buf, len, false);
}

size_t standin_virtq_elem_write(StandinVirtioDevice *dev, const StandinVirtqElem *elem,
                                uint64_t offset, const void *buf, size_t len)
{
    // The cast drops const only to share the copy routine; in this direction the buffer is read
    // and not changed.
    return standin_virtq_copy(dev, elem->in, offset, (void *)buf, len, true);
}

void standin_virtio_queue_notify(StandinVirtioDevice *dev, uint16_t queue)
{
    // The index comes straight from a guest write, so it is checked before it is used on the
    // array.
    if (queue >= dev->nqueues) {
        return;
    }
    // Counts each valid notification, even if the queue is not yet usable or the kind has no
    // handler.
    dev->vqs[queue].notifications++;
    if (dev->kind->queue_notify) {
        dev->kind->queue_notify(dev, queue);
    }
}

void standin_virtq_set_legacy(StandinVirtioDevice *dev, uint16_t queue, uint64_t base,
                              uint64_t align)
{
    StandinVirtq *vq = &dev->vqs[queue];
    // The queue size must be set first, because the layout follows from it. With 256 entries, base
    // 0x10000 and alignment 4096, the descriptors take 0x1000 bytes, the available ring starts at
    // 0x11000 and the used ring at 0x12000.
    vq->desc = base;
    vq->avail = base + (uint64_t)vq->num * sizeof(StandinVringDesc);
    vq->used = ROUND_UP(vq->avail + standin_vring_avail_size(vq->num), align);
    // A base of 0 is how a legacy driver takes a queue away.
    vq->ready = base != 0;
}

void standin_virtq_set_start_index(StandinVirtioDevice *dev, uint16_t queue, uint16_t idx)
{
    StandinVirtq *vq = &dev->vqs[queue];
    // Both positions start equal, meaning that no chain is in flight. A later device reset puts
    // them back to 0.
    vq->last_avail = vq->used_idx = idx;
}
