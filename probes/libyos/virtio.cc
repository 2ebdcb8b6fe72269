/*
 * The virtio core (see virtio.h): status steps, negotiation, configuration
 * reads, the split-ring layout in guest memory and the waits.
 *
 * Ring fields go through the accessors at the top, one protocol exchange
 * per field: after VERSION_1 the bytes are little-endian whatever the
 * guest's order, before it the emulator's typed accesses apply the guest's
 * own order, as a legacy device expects.
 */
#include "probes/libyos/virtio.h"

#include <glib.h>

#include "probes/core/libytest.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/virtio-internal.h"
#include "probes/libyos/virtio-messages.h"
#include "util/host-os.h"

// Drives a virtio device from the guest's side: status and feature calls go through the
// transport's operation table, while the rings are laid out and updated directly in guest memory.
// The usual order is yvirtio_start_device, yvirtio_set_features, queue set-up, then
// yvirtio_set_driver_ok. Buffers are added to descriptors, published by yvirtqueue_kick and
// collected by yvirtqueue_get_buf, often through a wait. The negotiated features are shared state:
// they choose the byte order of ring accesses, so they must be settled before a ring is
// initialised.
#define VRING_DESC_SIZE 16
#define VRING_USED_ELEM_SIZE 8

/* ---- Ring accessors ------------------------------------------------- */

static bool yvring_little_endian(const YVirtioDevice *d)
{
    return d->features & (1ull << VIRTIO_F_VERSION_1);
}

// Takes sizes 2 and 4: the buffer holds four bytes, and the typed path treats anything but 2 as 4.
// Little-endian bytes 34 12 come back as 0x1234.
static uint64_t yvring_read(YTestState *yts, const YVirtioDevice *d, uint64_t addr,
                            unsigned size)
{
    if (yvring_little_endian(d)) {
        uint8_t buf[4];
        ytest_memread(yts, addr, buf, size);
        uint64_t value = 0;
        for (unsigned i = 0; i < size; i++) {
            value |= (uint64_t)buf[i] << (8 * i);
        }
        return value;
    }
    return size == 2 ? ytest_readw(yts, addr) : ytest_readl(yts, addr);
}

static void yvring_write(YTestState *yts, const YVirtioDevice *d, uint64_t addr, uint64_t value,
                         unsigned size)
{
    if (yvring_little_endian(d)) {
        uint8_t buf[8];
        for (unsigned i = 0; i < size; i++) {
            // Storing into a byte keeps the low eight bits of the shifted value, so 0x1234 with
            // size 2 goes out as 34 12.
            buf[i] = value >> (8 * i);
        }
        ytest_memwrite(yts, addr, buf, size);
        return;
    }
    switch (size) {
    case 2:
        ytest_writew(yts, addr, value);
        break;
    case 4:
        ytest_writel(yts, addr, value);
        break;
    default:
        ytest_writeq(yts, addr, value);
        break;
    }
}

static uint16_t yvring_readw(YTestState *yts, const YVirtioDevice *d, uint64_t addr)
{
    return yvring_read(yts, d, addr, 2);
}

static uint32_t yvring_readl(YTestState *yts, const YVirtioDevice *d, uint64_t addr)
{
    return yvring_read(yts, d, addr, 4);
}

static void yvring_writew(YTestState *yts, const YVirtioDevice *d, uint64_t addr,
                          uint16_t value)
{
    yvring_write(yts, d, addr, value, 2);
}

static void yvring_writel(YTestState *yts, const YVirtioDevice *d, uint64_t addr,
                          uint32_t value)
{
    yvring_write(yts, d, addr, value, 4);
}

static void yvring_writeq(YTestState *yts, const YVirtioDevice *d, uint64_t addr,
                          uint64_t value)
{
    yvring_write(yts, d, addr, value, 8);
}

/* Field addresses of the split ring. */
static uint64_t yvring_desc_at(uint64_t table, uint32_t i)
{
    // A descriptor holds the address at 0, length at 8, flags at 12 and next link at 14; entry 3
    // starts 48 bytes into the table.
    return table + (uint64_t)VRING_DESC_SIZE * i;
}

static uint64_t yvring_avail_idx(const YVirtQueue *vq)
{
    return vq->avail + 2;
}

static uint64_t yvring_avail_slot(const YVirtQueue *vq, uint32_t i)
{
    return vq->avail + 4 + 2ull * i;
}

static uint64_t yvring_used_event(const YVirtQueue *vq)
{
    // The event field sits just past the last slot: with 8 entries, at avail + 4 + 16 = avail +
    // 20.
    return yvring_avail_slot(vq, vq->size);
}

static uint64_t yvring_used_idx(const YVirtQueue *vq)
{
    return vq->used + 2;
}

static uint64_t yvring_used_elem(const YVirtQueue *vq, uint32_t i)
{
    return vq->used + 4 + (uint64_t)VRING_USED_ELEM_SIZE * i;
}

static uint64_t yvring_avail_event(const YVirtQueue *vq)
{
    // Likewise one element past the used ring's end: with 8 entries, at used + 4 + 64 = used + 68.
    return yvring_used_elem(vq, vq->size);
}

/* ---- Waits ---------------------------------------------------------- */

int64_t yvirtio_now_us(void)
{
    return yova_host_monotonic_ns() / 1000;
}

// The limit is inclusive. The waits call this after an unsuccessful poll, so even a timeout of 0
// gets one poll.
void yvirtio_check_elapsed(int64_t start_time, int64_t timeout_us)
{
    int64_t elapsed = yvirtio_now_us() - start_time;
    if (!(elapsed <= timeout_us)) {
        g_assertion_message_cmpnum(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC,
                                   YVIRTIO_MSG_WAIT_EXPIRED, (long double)elapsed,
                                   "<=", (long double)timeout_us, 'i');
    }
}

// A successful poll also acknowledges the interrupt. The used ring is left for the caller to
// harvest.
void yvirtio_wait_queue_isr(YTestState *, YVirtioDevice *d, YVirtQueue *vq, int64_t timeout_us)
{
    int64_t start_time = yvirtio_now_us();
    while (!d->bus->get_queue_isr_status(d, vq)) {
        yvirtio_check_elapsed(start_time, timeout_us);
    }
}

uint8_t yvirtio_wait_status_byte_no_isr(YTestState *yts, YVirtioDevice *d, YVirtQueue *vq,
                                        uint64_t addr, int64_t timeout_us)
{
    int64_t start_time = yvirtio_now_us();
    for (;;) {
        uint8_t val = ytest_readb(yts, addr);
        // 0xff means "not yet written", so the caller has to store it in the byte before the
        // request is kicked.
        if (val != 0xff) {
            return val;
        }
        // While the byte is pending, an interrupt on this queue fails the check.
        g_assert(!d->bus->get_queue_isr_status(d, vq));
        yvirtio_check_elapsed(start_time, timeout_us);
    }
}

void yvirtio_wait_used_elem(YTestState *yts, YVirtioDevice *d, YVirtQueue *vq,
                            uint32_t desc_idx, uint32_t *len, int64_t timeout_us)
{
    int64_t start_time = yvirtio_now_us();
    for (;;) {
        uint32_t got_desc_idx = 0;
        // The ring is looked at after an interrupt has been seen and acknowledged; if it holds
        // nothing new, the loop waits for another interrupt. A harvested element must be the
        // expected one, since it is already consumed.
        if (d->bus->get_queue_isr_status(d, vq) &&
            yvirtqueue_get_buf(yts, vq, &got_desc_idx, len)) {
            g_assert_cmpint(got_desc_idx, ==, desc_idx);
            return;
        }
        yvirtio_check_elapsed(start_time, timeout_us);
    }
}

void yvirtio_wait_config_isr(YVirtioDevice *d, int64_t timeout_us)
{
    d->bus->wait_config_isr_status(d, timeout_us);
}

/* ---- Device, status and features ------------------------------------ */

uint8_t yvirtio_config_readb(YVirtioDevice *d, uint64_t addr)
{
    // This and the wider reads fail until yvirtio_set_features has completed, and again after a
    // reset.
    g_assert_true(d->features_negotiated);
    return d->bus->config_readb(d, addr);
}

uint16_t yvirtio_config_readw(YVirtioDevice *d, uint64_t addr)
{
    g_assert_true(d->features_negotiated);
    return d->bus->config_readw(d, addr);
}

uint32_t yvirtio_config_readl(YVirtioDevice *d, uint64_t addr)
{
    g_assert_true(d->features_negotiated);
    return d->bus->config_readl(d, addr);
}

uint64_t yvirtio_config_readq(YVirtioDevice *d, uint64_t addr)
{
    g_assert_true(d->features_negotiated);
    return d->bus->config_readq(d, addr);
}

uint64_t yvirtio_get_features(YVirtioDevice *d)
{
    return d->bus->get_features(d);
}

void yvirtio_set_features(YVirtioDevice *d, uint64_t features)
{
    // The mask is bit 30, so a caller starting from the offered features must clear it first.
    g_assert(!(features & YVIRTIO_F_BAD_FEATURE));
    d->features = features;
    d->bus->set_features(d, features);
    if (features & (1ull << VIRTIO_F_VERSION_1)) {
        uint8_t status = d->bus->get_status(d) | VIRTIO_CONFIG_S_FEATURES_OK;
        d->bus->set_status(d, status);
        // A device that rejects the feature set leaves FEATURES_OK clear, which the read-back
        // catches. Without VERSION_1 this step does not exist.
        g_assert_cmphex(d->bus->get_status(d), ==, status);
    }
    d->features_negotiated = true;
}

bool yvirtio_is_big_endian(YVirtioDevice *d)
{
    return d->big_endian;
}

void yvirtio_reset(YVirtioDevice *d)
{
    d->bus->set_status(d, 0);
    g_assert_cmphex(d->bus->get_status(d), ==, 0);
    // The features field keeps its old value, so ring accesses stay in the former byte order until
    // the next negotiation.
    d->features_negotiated = false;
}

void yvirtio_set_acknowledge(YVirtioDevice *d)
{
    d->bus->set_status(d, d->bus->get_status(d) | VIRTIO_CONFIG_S_ACKNOWLEDGE);
    // The comparison is exact, so this passes just after a reset, when the status was 0.
    g_assert_cmphex(d->bus->get_status(d), ==, VIRTIO_CONFIG_S_ACKNOWLEDGE);
}

void yvirtio_set_driver(YVirtioDevice *d)
{
    d->bus->set_status(d, d->bus->get_status(d) | VIRTIO_CONFIG_S_DRIVER);
    g_assert_cmphex(d->bus->get_status(d), ==,
                    VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_ACKNOWLEDGE);
}

void yvirtio_set_driver_ok(YVirtioDevice *d)
{
    d->bus->set_status(d, d->bus->get_status(d) | VIRTIO_CONFIG_S_DRIVER_OK);
    // Expects exactly 7 without VERSION_1 and 15 with it; a skipped step or an extra bit raised by
    // the device fails.
    g_assert_cmphex(
        d->bus->get_status(d), ==,
        VIRTIO_CONFIG_S_DRIVER_OK | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_ACKNOWLEDGE |
            (d->features & (1ull << VIRTIO_F_VERSION_1) ? VIRTIO_CONFIG_S_FEATURES_OK : 0));
}

void yvirtio_start_device(YVirtioDevice *vdev)
{
    yvirtio_reset(vdev);
    yvirtio_set_acknowledge(vdev);
    yvirtio_set_driver(vdev);
}

/* ---- Queues --------------------------------------------------------- */

YVirtQueue *yvirtqueue_setup(YVirtioDevice *d, YGuestAllocator *alloc, uint16_t index)
{
    g_assert_true(d->features_negotiated);
    return d->bus->virtqueue_setup(d, alloc, index);
}

void yvirtqueue_cleanup(const YVirtioBus *bus, YVirtQueue *vq, YGuestAllocator *alloc)
{
    // The bus must be the one that set the queue up, as it knows how the record and ring were
    // allocated.
    bus->virtqueue_cleanup(vq, alloc);
}

uint32_t yvring_size(uint32_t size, uint32_t align)
{
    // The 3 counts the flags, index and event fields. For size 8 and align 4096, the first part
    // ends at 128 + 22 = 150, rounds up to 4096, and the total is 4096 + 6 + 64 = 4166. The mask
    // needs align to be a power of two.
    uint32_t avail_end = VRING_DESC_SIZE * size + 2 * (3 + size);
    return ((avail_end + align - 1) & ~(align - 1)) + 2 * 3 + VRING_USED_ELEM_SIZE * size;
}

void yvring_init(YTestState *yts, const YGuestAllocator *, YVirtQueue *vq, uint64_t addr)
{
    // The queue's vdev, size and align must be set by now. For address 0x10000, size 8 and align
    // 4096, avail lands at 0x10080 and used at 0x11000; an unaligned address could outgrow
    // yvring_size.
    const YVirtioDevice *d = vq->vdev;
    vq->desc = addr;
    vq->avail = addr + (uint64_t)VRING_DESC_SIZE * vq->size;
    vq->used = (vq->avail + 2ull * (3 + vq->size) + vq->align - 1) & ~(uint64_t)(vq->align - 1);

    /* The links make every run of consecutive descriptors a chain. */
    for (uint32_t i = 0; i + 1 < vq->size; i++) {
        yvring_writeq(yts, d, yvring_desc_at(vq->desc, i), 0);
        // yvirtqueue_add relies on this link and does not write it. The last descriptor has no
        // successor and is left untouched.
        yvring_writew(yts, d, yvring_desc_at(vq->desc, i) + 14, i + 1);
    }
    yvring_writew(yts, d, vq->avail, 0);
    yvring_writew(yts, d, yvring_avail_idx(vq), 0);
    yvring_writew(yts, d, yvring_used_event(vq), 0);
    yvring_writew(yts, d, vq->used, 0);
    yvring_writew(yts, d, yvring_used_idx(vq), 0);
    yvring_writew(yts, d, yvring_avail_event(vq), 0);
}

YVRingIndirectTable *yvring_indirect_desc_setup(YTestState *yts, YVirtioDevice *d,
                                                YGuestAllocator *alloc, uint16_t elem)
{
    YVRingIndirectTable *indirect = g_new0(YVRingIndirectTable, 1);
    indirect->elem = elem;
    indirect->desc = guest_alloc(alloc, (uint64_t)VRING_DESC_SIZE * elem);
    for (uint16_t i = 0; i < elem; i++) {
        uint64_t at = yvring_desc_at(indirect->desc, i);
        bool last = i + 1 == elem;
        yvring_writeq(yts, d, at, 0);
        // Chaining is fixed here, before any buffer is known: three entries get NEXT, NEXT, 0 and
        // links 1, 2, 0.
        yvring_writew(yts, d, at + 12, last ? 0 : VRING_DESC_F_NEXT);
        yvring_writew(yts, d, at + 14, last ? 0 : i + 1);
    }
    return indirect;
}

void yvring_indirect_desc_add(YVirtioDevice *d, YTestState *yts, YVRingIndirectTable *indirect,
                              uint64_t data, uint32_t len, bool write)
{
    g_assert_cmpint(indirect->index, <, indirect->elem);
    uint64_t at = yvring_desc_at(indirect->desc, indirect->index);
    // Read back to keep the NEXT flag preset by yvring_indirect_desc_setup.
    uint16_t flags = yvring_readw(yts, d, at + 12);
    if (write) {
        flags |= VRING_DESC_F_WRITE;
    }
    yvring_writeq(yts, d, at, data);
    yvring_writel(yts, d, at + 8, len);
    yvring_writew(yts, d, at + 12, flags);
    indirect->index++;
}

uint32_t yvirtqueue_add(YTestState *yts, YVirtQueue *vq, uint64_t data, uint32_t len,
                        bool write, bool next)
{
    uint16_t flags = (write ? VRING_DESC_F_WRITE : 0) | (next ? VRING_DESC_F_NEXT : 0);
    uint64_t at = yvring_desc_at(vq->desc, vq->next_free);
    vq->free_count--;
    yvring_writeq(yts, vq->vdev, at, data);
    yvring_writel(yts, vq->vdev, at + 8, len);
    yvring_writew(yts, vq->vdev, at + 12, flags);
    // The index returned for a chain's first buffer is what yvirtqueue_kick takes as its head.
    // With next set, the following add must supply the rest of the chain, because the link points
    // to the next index.
    return vq->next_free++;
}

uint32_t yvirtqueue_add_indirect(YTestState *yts, YVirtQueue *vq, YVRingIndirectTable *indirect)
{
    g_assert(vq->indirect);
    g_assert_cmpint(vq->size, >=, indirect->elem);
    // The table must be full, since its length below covers all elem entries and its links run to
    // the last one.
    g_assert_cmpint(indirect->index, ==, indirect->elem);
    uint64_t at = yvring_desc_at(vq->desc, vq->next_free);
    vq->free_count--;
    yvring_writeq(yts, vq->vdev, at, indirect->desc);
    yvring_writel(yts, vq->vdev, at + 8, (uint32_t)VRING_DESC_SIZE * indirect->elem);
    yvring_writew(yts, vq->vdev, at + 12, VRING_DESC_F_INDIRECT);
    return vq->next_free++;
}

void yvirtqueue_kick(YTestState *yts, YVirtioDevice *d, YVirtQueue *vq, uint32_t free_head)
{
    uint16_t idx = yvring_readw(yts, d, yvring_avail_idx(vq));
    // The slot is filled before the index moves, so the device cannot see an entry that is not
    // there yet. With size 8 and index 9, slot 1 is written and 10 is published.
    yvring_writew(yts, d, yvring_avail_slot(vq, idx % vq->size), free_head);
    yvring_writew(yts, d, yvring_avail_idx(vq), idx + 1);

    /* The device's wishes are read only after the index is published. */
    uint16_t flags = yvring_readw(yts, d, vq->used);
    uint16_t avail_event = yvring_readw(yts, d, yvring_avail_event(vq));
    // With the event index in use, the device names the entry it wants to hear about: an
    // avail_event of 5 notifies when index 5 becomes 6. Equality is enough because a kick
    // publishes one entry.
    if (!(flags & VRING_USED_F_NO_NOTIFY) && (!vq->event || idx == avail_event)) {
        d->bus->virtqueue_kick(d, vq);
    }
}

bool yvirtqueue_get_buf(YTestState *yts, YVirtQueue *vq, uint32_t *desc_idx, uint32_t *len)
{
    uint16_t idx = yvring_readw(yts, vq->vdev, yvring_used_idx(vq));
    // Both counters run freely over 16 bits and wrap together, so inequality means new elements;
    // the modulo stays continuous because the size is a power of two.
    if (idx == vq->last_used) {
        return false;
    }
    uint64_t elem = yvring_used_elem(vq, vq->last_used % vq->size);
    if (desc_idx) {
        *desc_idx = yvring_readl(yts, vq->vdev, elem);
    }
    if (len) {
        *len = yvring_readl(yts, vq->vdev, elem + 4);
    }
    // Consumes one element per call, so several completions take repeated calls. Either output
    // pointer may be null.
    vq->last_used++;
    return true;
}

void yvirtqueue_set_used_event(YTestState *yts, YVirtQueue *vq, uint16_t idx)
{
    g_assert(vq->event);
    // Asks for an interrupt once the used entry numbered idx is written; 0 means the queue's first
    // completion.
    yvring_writew(yts, vq->vdev, yvring_used_event(vq), idx);
}
