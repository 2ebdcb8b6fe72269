/*
 * The virtio PCI transport: vendor 0x1AF4, in three modes.
 *
 * Legacy (and transitional): an I/O BAR 0 holding the legacy header
 * (features, a queue's 4096-byte page frame, size, select, notify, status
 * and ISR), then the MSI-X configuration and queue vectors while MSI-X is
 * enabled, then the device configuration (at 0x14, or 0x18 with MSI-X on),
 * in the guest's byte order. The queue select is 16 bits; an 8-bit write
 * of it is taken as the whole index.
 *
 * Modern (and transitional): a 64-bit memory BAR (4 by default) holding
 * the common configuration, the ISR, the device configuration and the
 * notification area, each in its own 4 KiB, found through vendor-specific
 * capabilities of types 1 to 4; a capability of type 5 is a window onto
 * that BAR through configuration space. All of it is little-endian.
 *
 * Transitional devices carry the device IDs 0x1000 + n with the virtio type
 * in the subsystem ID; modern-only ones 0x1040 + type and revision 1.
 * MSI-X (one vector per queue plus one) sits in memory BAR 1. Reading the
 * ISR, in either layout, clears it. Nothing touches guest memory while
 * bus mastering is off.
 *
 * Test-only properties: "modern-bar", "notify-multiplier",
 * "notify-offsets" (colon-separated, per queue), "omit-cap" and
 * "double-cap" (a structure type, 1 to 5).
 */
#include <string.h>

#include "standin/hw/pci.h"
#include "standin/hw/virtio-internal.h"
#include "standin/hw/virtio.h"
#include "util/macros.h"

// Decodes guest accesses to a virtio function's BARs and configuration space into operations on
// the shared device core. An access enters through standin_vpci_ops and goes by BAR to the legacy
// or the modern decoder; the configuration window feeds the same modern decoder. In the other
// direction, the core calls back through standin_vpci_transport to raise vectors and to ask
// whether memory access is allowed. Both layouts work on one device and share one queue select, so
// the driver must write the select before it touches a per-queue register.
#define VPCI_VENDOR 0x1af4
#define VPCI_LEGACY_PAGE 4096
#define VPCI_REVISION_ID 0x08

/* Legacy header. */
#define VPCI_L_HOST_FEATURES 0x00
#define VPCI_L_GUEST_FEATURES 0x04
#define VPCI_L_QUEUE_PFN 0x08
#define VPCI_L_QUEUE_SIZE 0x0c
#define VPCI_L_QUEUE_SEL 0x0e
#define VPCI_L_QUEUE_NOTIFY 0x10
#define VPCI_L_STATUS 0x12
#define VPCI_L_ISR 0x13
#define VPCI_L_CONFIG_VECTOR 0x14
#define VPCI_L_QUEUE_VECTOR 0x16
// The same offset as the configuration vector. The legacy decoders compare against the start of
// the device configuration before their switch, so this meaning wins while MSI-X is off.
#define VPCI_L_CONFIG 0x14
#define VPCI_L_CONFIG_MSIX 0x18

/* Common configuration. */
#define VPCI_C_DFSELECT 0x00
#define VPCI_C_DF 0x04
#define VPCI_C_GFSELECT 0x08
#define VPCI_C_GF 0x0c
#define VPCI_C_MSIX 0x10
#define VPCI_C_NUMQ 0x12
#define VPCI_C_STATUS 0x14
#define VPCI_C_CFGGEN 0x15
#define VPCI_C_Q_SELECT 0x16
#define VPCI_C_Q_SIZE 0x18
#define VPCI_C_Q_MSIX 0x1a
#define VPCI_C_Q_ENABLE 0x1c
#define VPCI_C_Q_NOFF 0x1e
#define VPCI_C_Q_DESC 0x20
#define VPCI_C_Q_AVAIL 0x28
#define VPCI_C_Q_USED 0x30
#define VPCI_COMMON_SIZE 0x38

/* The modern BAR: one 4 KiB page per structure. */
#define VPCI_REGION_COMMON 0x0000
#define VPCI_REGION_ISR 0x1000
#define VPCI_REGION_DEVICE 0x2000
#define VPCI_REGION_NOTIFY 0x3000
// Has to stay a power of two, because the decoders split an offset into page and remainder by
// masking.
#define VPCI_REGION_SIZE 0x1000
#define VPCI_MODERN_BAR_SIZE 0x4000

#define VPCI_MSIX_BAR 1
#define VPCI_MSIX_BAR_SIZE 0x1000
// Leaves 0x800 bytes for the vector table below it, which is 128 entries of 16 bytes: the
// configuration vector and up to 127 queues.
#define VPCI_MSIX_PBA 0x800

/* Capability layout. */
#define VPCI_CAP_LEN 16
#define VPCI_NOTIFY_CAP_LEN 20
#define VPCI_CFG_CAP_LEN 20
#define VPCI_CAP_TYPE 3
#define VPCI_CAP_BAR 4
#define VPCI_CAP_OFFSET 8
#define VPCI_CAP_LENGTH 12
#define VPCI_CAP_MULTIPLIER 16
// The same place as the notify multiplier: what follows the first 16 bytes depends on the
// capability type.
#define VPCI_CAP_DATA 16

// Builds the value byte by byte, so neither host byte order nor alignment matters: bytes 34 12
// give 0x1234. The size may be at most 8.
static uint64_t standin_vpci_get(const uint8_t *p, unsigned size)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        v |= (uint64_t)p[i] << (8 * i);
    }
    return v;
}

// The inverse of standin_vpci_get; bits of the value above the given size are dropped.
static void standin_vpci_put(uint8_t *p, uint64_t v, unsigned size)
{
    for (unsigned i = 0; i < size; i++) {
        p[i] = v >> (8 * i);
    }
}

// Read from configuration space on every call, so a guest that flips the enable bit changes the
// legacy layout and the interrupt path at once. The entry count is tested first, so the capability
// offset is used only when there are vectors.
static bool standin_vpci_msix_enabled(const StandinVirtioPci *t)
{
    return t->fn->msix.entries &&
           (standin_pci_get_word(t->fn, t->fn->msix.cap + STANDIN_PCI_MSIX_FLAGS) &
            STANDIN_PCI_MSIX_ENABLE);
}

// The core asks this before it takes a chain from a queue. With bus mastering off the pop finds
// nothing, and the chain stays in the ring for a later notification.
static bool standin_vpci_may_dma(StandinVirtioDevice *dev)
{
    StandinVirtioPci *t = (StandinVirtioPci *)dev->transport_opaque;
    return standin_pci_get_word(t->fn, STANDIN_PCI_COMMAND) & STANDIN_PCI_COMMAND_MASTER;
}

// An MSI-X message is itself a memory write by the device, hence the bus mastering test. The core
// sets the ISR bit before it calls here, so the cause can still be read when no message goes out.
static void standin_vpci_notify(StandinVirtioDevice *dev, uint16_t vector)
{
    StandinVirtioPci *t = (StandinVirtioPci *)dev->transport_opaque;
    if (standin_vpci_msix_enabled(t) && vector != STANDIN_VIRTIO_NO_VECTOR &&
        standin_vpci_may_dma(dev)) {
        standin_pci_msix_notify(t->fn, vector);
    }
}

static bool standin_vpci_has_vectors(StandinVirtioDevice *dev)
{
    return standin_vpci_msix_enabled((StandinVirtioPci *)dev->transport_opaque);
}

static const StandinVirtioTransport standin_vpci_transport = {
    .notify = standin_vpci_notify,
    .may_dma = standin_vpci_may_dma,
    .has_vectors = standin_vpci_has_vectors,
};

/* A vector the function cannot raise reads back as NO_VECTOR. */
static uint16_t standin_vpci_vector(const StandinVirtioPci *t, uint16_t v)
{
    // With one queue there are two entries: vectors 0 and 1 are kept, and 2 turns into NO_VECTOR,
    // which tells the driver that its choice was refused.
    return v < t->fn->msix.entries ? v : STANDIN_VIRTIO_NO_VECTOR;
}

// The select is stored unchecked, so the range test happens here. Callers must handle null: writes
// to an absent queue are ignored, and reads give 0 or, for the legacy vector, NO_VECTOR.
static StandinVirtq *standin_vpci_queue(StandinVirtioPci *t)
{
    return t->queue_sel < t->dev->nqueues ? &t->dev->vqs[t->queue_sel] : nullptr;
}

// Both layouts and the configuration window come through here, so a cause read by one of them is
// gone for the others.
static uint8_t standin_vpci_read_isr(StandinVirtioPci *t)
{
    uint8_t isr = t->dev->isr;
    t->dev->isr = 0;
    return isr;
}

/* ---- legacy header ---- */

static uint32_t standin_vpci_legacy_config_base(const StandinVirtioPci *t)
{
    return standin_vpci_msix_enabled(t) ? VPCI_L_CONFIG_MSIX : VPCI_L_CONFIG;
}

static uint64_t standin_vpci_legacy_read(StandinVirtioPci *t, uint64_t off, unsigned size)
{
    StandinVirtioDevice *dev = t->dev;
    uint32_t cfg = standin_vpci_legacy_config_base(t);
    // This test must precede the switch: with MSI-X off, offset 0x16 is byte 2 of the device
    // configuration and not the queue vector.
    if (off >= cfg) {
        return standin_virtio_config_read(dev, off - cfg, size, true);
    }
    StandinVirtq *vq = standin_vpci_queue(t);
    switch (off) {
    // The legacy header has room for feature bits 0 to 31 only, so VERSION_1, bit 32, can be
    // neither seen nor accepted here.
    case VPCI_L_HOST_FEATURES:
        return standin_virtio_features_word(dev, 0);
    case VPCI_L_GUEST_FEATURES:
        return (uint32_t)dev->guest_features;
    case VPCI_L_QUEUE_PFN:
        return vq ? vq->legacy_pfn : 0;
    // A legacy driver cannot choose a size, so the maximum is reported. A size of 0 tells it that
    // the selected queue does not exist.
    case VPCI_L_QUEUE_SIZE:
        return vq ? vq->num_max : 0;
    case VPCI_L_QUEUE_SEL:
        return t->queue_sel;
    case VPCI_L_STATUS:
        return dev->status;
    case VPCI_L_ISR:
        return standin_vpci_read_isr(t);
    case VPCI_L_CONFIG_VECTOR:
        return dev->config_vector;
    case VPCI_L_QUEUE_VECTOR:
        return vq ? vq->vector : STANDIN_VIRTIO_NO_VECTOR;
    // Only the exact start of a register decodes. A read in the middle of one, such as at 0x09,
    // gives 0, and so does the notify register.
    default:
        return 0;
    }
}

static void standin_vpci_legacy_queue_pfn(StandinVirtioPci *t, uint32_t pfn)
{
    StandinVirtq *vq = standin_vpci_queue(t);
    if (!vq) {
        return;
    }
    vq->legacy_pfn = pfn;
    // Must be set before the next call, which derives the places of the available and used rings
    // from the queue size.
    vq->num = vq->num_max;
    // Widened before the multiplication, since a page frame from 0x100000 up gives an address
    // beyond 32 bits. Frame 0x10 gives base 0x10000; frame 0 gives base 0, which takes the queue
    // out of service.
    standin_virtq_set_legacy(t->dev, t->queue_sel, (uint64_t)pfn * VPCI_LEGACY_PAGE,
                             VPCI_LEGACY_PAGE);
}

static void standin_vpci_legacy_write(StandinVirtioPci *t, uint64_t off, uint64_t value,
                                      unsigned size)
{
    StandinVirtioDevice *dev = t->dev;
    uint32_t cfg = standin_vpci_legacy_config_base(t);
    // The same precedence as on the read side, so both directions agree on where the device
    // configuration begins.
    if (off >= cfg) {
        standin_virtio_config_write(dev, off - cfg, value, size, true);
        return;
    }
    StandinVirtq *vq = standin_vpci_queue(t);
    switch (off) {
    case VPCI_L_GUEST_FEATURES:
        standin_virtio_set_features_word(dev, 0, value);
        return;
    case VPCI_L_QUEUE_PFN:
        standin_vpci_legacy_queue_pfn(t, value);
        return;
    case VPCI_L_QUEUE_SEL:
        /* A byte write of the select is the whole index. */
        t->queue_sel = size == 1 ? (uint8_t)value : (uint16_t)value;
        return;
    case VPCI_L_QUEUE_NOTIFY:
        // The value written is the queue index; the core ignores one that is out of range.
        standin_virtio_queue_notify(dev, value);
        return;
    case VPCI_L_STATUS:
        standin_virtio_set_status(dev, value);
        // The select belongs to the transport and the core's reset does not reach it, so it is
        // cleared here.
        if (value == 0) {
            t->queue_sel = 0;
        }
        return;
    case VPCI_L_CONFIG_VECTOR:
        dev->config_vector = standin_vpci_vector(t, value);
        return;
    case VPCI_L_QUEUE_VECTOR:
        if (vq) {
            vq->vector = standin_vpci_vector(t, value);
        }
        return;
    }
}

/* ---- modern common configuration ---- */

static uint64_t standin_vpci_common_read(StandinVirtioPci *t, uint64_t off)
{
    StandinVirtioDevice *dev = t->dev;
    StandinVirtq *vq = standin_vpci_queue(t);
    switch (off) {
    case VPCI_C_DFSELECT:
        return t->dfselect;
    case VPCI_C_DF:
        return standin_virtio_features_word(dev, t->dfselect);
    case VPCI_C_GFSELECT:
        return t->gfselect;
    case VPCI_C_GF:
        // The guard also keeps the shift below 64, where it would be undefined. A select of 1
        // gives bits 32 to 63.
        return t->gfselect < 2 ? (uint32_t)(dev->guest_features >> (32 * t->gfselect)) : 0;
    case VPCI_C_MSIX:
        return dev->config_vector;
    case VPCI_C_NUMQ:
        return dev->nqueues;
    case VPCI_C_STATUS:
        return dev->status;
    case VPCI_C_CFGGEN:
        // The register is one byte wide, so the driver sees the count modulo 256 and can only
        // compare it for equality.
        return (uint8_t)dev->config_generation;
    case VPCI_C_Q_SELECT:
        return t->queue_sel;
    }
    // The registers above work without a queue; those below need one, and read as 0 when the
    // select is out of range.
    if (!vq) {
        return 0;
    }
    switch (off) {
    case VPCI_C_Q_SIZE:
        return vq->num;
    case VPCI_C_Q_MSIX:
        return vq->vector;
    case VPCI_C_Q_ENABLE:
        return vq->ready;
    case VPCI_C_Q_NOFF:
        // A non-null queue proves that the select is below the queue count, which is also the
        // length of this array.
        return t->notify_off[t->queue_sel];
    // The three addresses are returned whole. The caller shifts the result when the guest reads
    // the upper half.
    case VPCI_C_Q_DESC:
        return vq->desc;
    case VPCI_C_Q_AVAIL:
        return vq->avail;
    case VPCI_C_Q_USED:
        return vq->used;
    default:
        return 0;
    }
}

static void standin_vpci_set_part(uint64_t *field, uint64_t off, uint64_t value, unsigned size)
{
    // Lets a driver write a 64-bit address in pieces. A 4-byte write at offset 4 gives a shift of
    // 32 and a mask over the high half, so the low half keeps its value. Size 8 has its own case
    // because shifting by 64 is undefined.
    unsigned shift = 8 * (off % 8);
    uint64_t mask = (size == 8 ? ~0ull : ((1ull << (8 * size)) - 1)) << shift;
    *field = (*field & ~mask) | ((value << shift) & mask);
}

static void standin_vpci_queue_write(StandinVirtioPci *t, uint64_t off, uint64_t value,
                                     unsigned size)
{
    StandinVirtq *vq = standin_vpci_queue(t);
    if (!vq) {
        return;
    }
    switch (off) {
    case VPCI_C_Q_SIZE:
        // A refused size leaves the old one in place: with a maximum of 256, 128 is taken while 0,
        // 100 and 512 are ignored. The ring indices run freely over 16 bits and are reduced modulo
        // the size, which stays continuous at the wrap from 65535 to 0 only if the size divides
        // 65536.
        if (value && value <= vq->num_max && is_power_of_2(value)) {
            vq->num = value;
        }
        return;
    case VPCI_C_Q_MSIX:
        vq->vector = standin_vpci_vector(t, value);
        return;
    case VPCI_C_Q_ENABLE:
        // Writing 0 does not disable a queue; in the modern layout only a device reset makes it
        // not ready again.
        if (value == 1) {
            vq->ready = true;
        }
        return;
    }
    // Matched as ranges and not as exact offsets, so that either half can be written: 0x24 is the
    // upper half of the descriptor address.
    if (off >= VPCI_C_Q_DESC && off < VPCI_C_Q_AVAIL) {
        standin_vpci_set_part(&vq->desc, off - VPCI_C_Q_DESC, value, size);
    } else if (off >= VPCI_C_Q_AVAIL && off < VPCI_C_Q_USED) {
        standin_vpci_set_part(&vq->avail, off - VPCI_C_Q_AVAIL, value, size);
    } else if (off >= VPCI_C_Q_USED && off < VPCI_COMMON_SIZE) {
        standin_vpci_set_part(&vq->used, off - VPCI_C_Q_USED, value, size);
    }
}

static void standin_vpci_common_write(StandinVirtioPci *t, uint64_t off, uint64_t value,
                                      unsigned size)
{
    StandinVirtioDevice *dev = t->dev;
    switch (off) {
    case VPCI_C_DFSELECT:
        t->dfselect = value;
        return;
    case VPCI_C_GFSELECT:
        t->gfselect = value;
        return;
    case VPCI_C_GF:
        standin_virtio_set_features_word(dev, t->gfselect, value);
        return;
    case VPCI_C_MSIX:
        dev->config_vector = standin_vpci_vector(t, value);
        return;
    case VPCI_C_STATUS:
        standin_virtio_set_status(dev, value);
        // The core has just reset the device; the selectors live in the transport and have to
        // follow it.
        if (value == 0) {
            t->dfselect = t->gfselect = t->queue_sel = 0;
        }
        return;
    case VPCI_C_Q_SELECT:
        t->queue_sel = value;
        return;
    default:
        // Read-only registers such as the queue count also end up here. They match no case and lie
        // below the address fields, so writing them has no effect.
        standin_vpci_queue_write(t, off, value, size);
        return;
    }
}

/* ---- the modern BAR ---- */

static uint64_t standin_vpci_modern_read(StandinVirtioPci *t, uint64_t off, unsigned size)
{
    uint64_t region = off & ~(uint64_t)(VPCI_REGION_SIZE - 1);
    uint64_t at = off - region;
    switch (region) {
    case VPCI_REGION_COMMON:
        // Moves down to the start of the 64-bit field and shifts the wanted bytes to the bottom: a
        // read at 0x24 takes the field at 0x20 and shifts it right by 32.
        if (at >= VPCI_C_Q_DESC && at < VPCI_COMMON_SIZE) {
            uint64_t base = ROUND_DOWN(at, 8);
            return standin_vpci_common_read(t, base) >> (8 * (at - base));
        }
        return standin_vpci_common_read(t, at);
    case VPCI_REGION_ISR:
        // Only byte 0 is the register, so reads elsewhere in the page do not consume a pending
        // cause.
        return at == 0 ? standin_vpci_read_isr(t) : 0;
    case VPCI_REGION_DEVICE:
        // The last argument turns guest ordering off: this layout is little-endian even on a
        // big-endian guest.
        return standin_virtio_config_read(t->dev, at, size, false);
    default:
        return 0;
    }
}

/* The queue a write at this notification offset names. */
static void standin_vpci_notify_write(StandinVirtioPci *t, uint64_t at, uint64_t value)
{
    // With a multiplier of 0 all queues share one address, so only the value written can tell them
    // apart.
    if (t->notify_multiplier == 0) {
        standin_virtio_queue_notify(t->dev, value);
        return;
    }
    // Otherwise the address alone names the queue and the value is ignored. With multiplier 4 and
    // offsets 0, 1 and 2, a write at 8 reaches queue 2. If two queues have the same offset the
    // lower one is notified, and an address that matches none is ignored.
    for (uint16_t q = 0; q < t->dev->nqueues; q++) {
        if ((uint64_t)t->notify_off[q] * t->notify_multiplier == at) {
            standin_virtio_queue_notify(t->dev, q);
            return;
        }
    }
}

static void standin_vpci_modern_write(StandinVirtioPci *t, uint64_t off, uint64_t value,
                                      unsigned size)
{
    uint64_t region = off & ~(uint64_t)(VPCI_REGION_SIZE - 1);
    uint64_t at = off - region;
    // The ISR page has no case here, so writes to it are dropped.
    switch (region) {
    case VPCI_REGION_COMMON:
        standin_vpci_common_write(t, at, value, size);
        return;
    case VPCI_REGION_DEVICE:
        standin_virtio_config_write(t->dev, at, value, size, false);
        return;
    case VPCI_REGION_NOTIFY:
        standin_vpci_notify_write(t, at, value);
        return;
    }
}

static uint64_t standin_vpci_bar_read(StandinPciFunction *fn, int bar, uint64_t offset,
                                      unsigned size)
{
    StandinVirtioPci *t = (StandinVirtioPci *)fn->opaque;
    // The mode is tested along with the BAR number, because modern_bar is filled in for a
    // legacy-only function too. A BAR with no decoder here reads as 0.
    if (bar == 0 && t->legacy) {
        return standin_vpci_legacy_read(t, offset, size);
    }
    if (bar == t->modern_bar && t->modern) {
        return standin_vpci_modern_read(t, offset, size);
    }
    return 0;
}

static void standin_vpci_bar_write(StandinPciFunction *fn, int bar, uint64_t offset,
                                   uint64_t value, unsigned size)
{
    StandinVirtioPci *t = (StandinVirtioPci *)fn->opaque;
    if (bar == 0 && t->legacy) {
        standin_vpci_legacy_write(t, offset, value, size);
    } else if (bar == t->modern_bar && t->modern) {
        standin_vpci_modern_write(t, offset, value, size);
    }
}

/* ---- the configuration access capability ---- */

static bool standin_vpci_cfg_window(StandinVirtioPci *t, uint32_t offset, unsigned size,
                                    uint64_t *bar_off, unsigned *len)
{
    uint32_t data = t->cfg_cap + VPCI_CAP_DATA;
    // An overlap test against the 4-byte data field: with the capability at 0x60 the field is 0x70
    // to 0x73, so a 2-byte access at 0x72 counts and one at 0x74 does not. A cfg_cap of 0 means
    // the function has no such capability.
    if (!t->cfg_cap || offset >= data + 4 || offset + size <= data) {
        return false;
    }
    const uint8_t *cap = t->fn->config + t->cfg_cap;
    *bar_off = standin_vpci_get(cap + VPCI_CAP_OFFSET, 4);
    *len = standin_vpci_get(cap + VPCI_CAP_LENGTH, 4);
    // The driver chose these values, so they are checked on each access. The sum is taken in 64
    // bits: offset 0xfffffffc with length 4 gives 0x100000000 and is refused instead of wrapping
    // to 0.
    return cap[VPCI_CAP_BAR] == t->modern_bar && (*len == 1 || *len == 2 || *len == 4) &&
           *bar_off + *len <= VPCI_MODERN_BAR_SIZE;
}

static void standin_vpci_config_before_read(StandinPciFunction *fn, uint32_t offset,
                                            unsigned size)
{
    StandinVirtioPci *t = (StandinVirtioPci *)fn->opaque;
    uint64_t bar_off;
    unsigned len;
    // Runs before the configuration bytes are returned, so the data field can be filled from the
    // BAR just in time. The BAR read has its usual side effects: a window on the ISR clears it.
    if (standin_vpci_cfg_window(t, offset, size, &bar_off, &len)) {
        uint64_t v = standin_vpci_modern_read(t, bar_off, len);
        standin_vpci_put(fn->config + t->cfg_cap + VPCI_CAP_DATA, v, len);
    }
}

static void standin_vpci_config_after_write(StandinPciFunction *fn, uint32_t offset,
                                            unsigned size)
{
    StandinVirtioPci *t = (StandinVirtioPci *)fn->opaque;
    uint64_t bar_off;
    unsigned len;
    // Only a write that touches the data field is passed on, so the driver has to set the offset
    // and length first. The value comes from configuration space, where the guest's bytes have
    // already been stored.
    if (standin_vpci_cfg_window(t, offset, size, &bar_off, &len)) {
        uint64_t v = standin_vpci_get(fn->config + t->cfg_cap + VPCI_CAP_DATA, len);
        standin_vpci_modern_write(t, bar_off, v, len);
    }
}

static const StandinPciFunctionOps standin_vpci_ops = {
    .bar_read = standin_vpci_bar_read,
    .bar_write = standin_vpci_bar_write,
    .config_before_read = standin_vpci_config_before_read,
    .config_after_write = standin_vpci_config_after_write,
};

/* ---- construction ---- */

static uint8_t standin_vpci_add_cap(StandinVirtioPci *t, uint8_t type, uint32_t offset,
                                    uint32_t length)
{
    bool notify = type == STANDIN_VIRTIO_PCI_CAP_NOTIFY;
    bool cfg = type == STANDIN_VIRTIO_PCI_CAP_PCI_CFG;
    uint8_t len = notify ? VPCI_NOTIFY_CAP_LEN : cfg ? VPCI_CFG_CAP_LEN : VPCI_CAP_LEN;
    uint8_t cap = standin_pci_add_capability(t->fn, STANDIN_PCI_CAP_ID_VNDR, len);
    uint8_t *c = t->fn->config + cap;
    c[2] = len;
    c[VPCI_CAP_TYPE] = type;
    if (cfg) {
        /* The window's BAR, offset, length and data are the driver's to write. */
        memset(t->fn->wmask + cap + VPCI_CAP_BAR, 0xff, 1);
        // Twelve bytes from offset 8 cover the offset, length and data fields. The BAR byte is
        // opened separately so that bytes 5 to 7 between them are left alone.
        memset(t->fn->wmask + cap + VPCI_CAP_OFFSET, 0xff, 12);
        // When the capability is added twice, the later one is the one served.
        t->cfg_cap = cap;
        return cap;
    }
    c[VPCI_CAP_BAR] = t->modern_bar;
    standin_vpci_put(c + VPCI_CAP_OFFSET, offset, 4);
    standin_vpci_put(c + VPCI_CAP_LENGTH, length, 4);
    if (notify) {
        standin_vpci_put(c + VPCI_CAP_MULTIPLIER, t->notify_multiplier, 4);
    }
    return cap;
}

static void standin_vpci_add_modern_caps(StandinVirtioPci *t, const StandinVirtioPciConfig *c)
{
    static const struct {
        uint8_t type;
        uint32_t offset;
    } caps[] = {
        {STANDIN_VIRTIO_PCI_CAP_COMMON, VPCI_REGION_COMMON},
        {STANDIN_VIRTIO_PCI_CAP_NOTIFY, VPCI_REGION_NOTIFY},
        {STANDIN_VIRTIO_PCI_CAP_ISR, VPCI_REGION_ISR},
        {STANDIN_VIRTIO_PCI_CAP_DEVICE, VPCI_REGION_DEVICE},
        {STANDIN_VIRTIO_PCI_CAP_PCI_CFG, 0},
    };
    for (const auto &cap : caps) {
        // Types start at 1, so an omit_cap of 0 leaves nothing out.
        if (cap.type == c->omit_cap) {
            continue;
        }
        uint32_t length = VPCI_REGION_SIZE;
        if (cap.type == STANDIN_VIRTIO_PCI_CAP_COMMON) {
            length = VPCI_COMMON_SIZE;
        } else if (cap.type == STANDIN_VIRTIO_PCI_CAP_ISR) {
            length = 1;
        } else if (cap.type == STANDIN_VIRTIO_PCI_CAP_DEVICE) {
            // A kind without configuration still announces one byte, so the structure never has
            // length 0; reading that byte gives 0.
            length = MAX(t->dev->kind->config_len, (size_t)1);
        }
        int copies = cap.type == c->double_cap ? 2 : 1;
        for (int i = 0; i < copies; i++) {
            standin_vpci_add_cap(t, cap.type, cap.offset, length);
        }
    }
}

// Sized for the layout with MSI-X on, the longer one, because the guest can switch layouts at run
// time. BAR sizes are powers of two: no configuration needs 24 bytes and gets 32, while 60 bytes
// of it need 84 and get 128.
static uint16_t standin_vpci_legacy_bar_size(const StandinVirtioKind *kind)
{
    uint64_t need = VPCI_L_CONFIG_MSIX + kind->config_len;
    uint64_t size = 32;
    while (size < need) {
        size *= 2;
    }
    return size;
}

StandinVirtioPci *standin_virtio_pci_new(StandinMachine *m, StandinObject *obj,
                                         StandinPciBus *bus, uint8_t devfn,
                                         const StandinVirtioKind *kind,
                                         const StandinVirtioParams *params,
                                         const StandinVirtioPciConfig *c)
{
    StandinVirtioPci *t =
        (StandinVirtioPci *)standin_device_state_new(m, sizeof(StandinVirtioPci));
    t->fn = standin_pci_function_new(m, bus, devfn, obj, false, &error_abort);
    t->fn->ops = &standin_vpci_ops;
    t->fn->opaque = t;
    // Transitional mode sets both flags; the other two modes set one each.
    t->legacy = c->mode != STANDIN_VIRTIO_PCI_MODERN;
    t->modern = c->mode != STANDIN_VIRTIO_PCI_LEGACY;
    t->modern_bar = c->modern_bar;
    t->notify_multiplier = c->notify_multiplier;
    t->dev = standin_virtio_device_new(m, obj, kind, params, &standin_vpci_transport, t,
                                       !t->modern, !t->legacy);
    t->dev->queue_size_defaults_to_max = true;
    // The core's constructor has already reset the queues, but before the flag above was set,
    // which left their sizes at 0. The second reset makes them start at the maximum.
    standin_virtio_reset(t->dev);
    uint16_t queues = t->dev->nqueues;
    t->notify_off = (uint16_t *)standin_device_state_new(m, sizeof(uint16_t) * queues);
    for (uint16_t q = 0; q < queues; q++) {
        // Queues beyond the given list use their own index: with two offsets given, queue 2 gets
        // offset 2.
        t->notify_off[q] = q < c->notify_offsets_count ? c->notify_offsets[q] : q;
    }

    // A kind without a transitional ID gets 0x1040 plus its type even when the legacy layout is
    // present.
    bool transitional = t->legacy && kind->transitional_id;
    standin_pci_set_ids(t->fn, VPCI_VENDOR,
                        transitional ? kind->transitional_id : 0x1040 + kind->device_id,
                        kind->pci_class);
    // A legacy driver finds the device type in the subsystem ID, so it must be the real type
    // whenever that layout exists.
    standin_pci_set_subsystem(t->fn, VPCI_VENDOR,
                              t->modern && !t->legacy ? 0x40 : kind->device_id);
    if (t->modern && !t->legacy) {
        t->fn->config[VPCI_REVISION_ID] = 1;
    }
    if (t->legacy) {
        standin_pci_set_bar(t->fn, 0, STANDIN_PCI_BAR_IO, false,
                            standin_vpci_legacy_bar_size(kind));
    }
    standin_pci_set_bar(t->fn, VPCI_MSIX_BAR, STANDIN_PCI_BAR_MEM32, false, VPCI_MSIX_BAR_SIZE);
    if (t->modern) {
        // A 64-bit BAR takes up two BAR slots, this one and the next.
        standin_pci_set_bar(t->fn, t->modern_bar, STANDIN_PCI_BAR_MEM64, true,
                            VPCI_MODERN_BAR_SIZE);
        // Copies modern_bar, the multiplier and the kind's configuration length into the
        // capabilities, so all three must be set before this.
        standin_vpci_add_modern_caps(t, c);
    }
    // One vector more than there are queues, for configuration changes.
    standin_pci_msix_init(t->fn, queues + 1, VPCI_MSIX_BAR, 0, VPCI_MSIX_BAR, VPCI_MSIX_PBA);
    return t;
}
