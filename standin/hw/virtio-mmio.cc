/*
 * The virtio MMIO transport: a 0x200-byte register window with the device
 * configuration from 0x100. Registers are 32 bits wide and little-endian;
 * narrower or misaligned accesses below 0x100 read 0 and are dropped.
 *
 * Version 1 is the legacy layout: the driver gives GuestPageSize,
 * QueueAlign and a queue's page frame (QueuePFN, which reads back what was
 * written; 0 stops the queue), and the configuration is in the guest's
 * byte order. Version 2 sets a queue up through QueueDesc, QueueDriver and
 * QueueDevice (low and high halves) and QueueReady; it has no page-frame
 * register (reads 0, writes ignored) and a little-endian configuration
 * with a generation counter.
 *
 * A transport without a device answers its magic and version with device
 * ID 0. The interrupt is output line 0 of the transport's object, high
 * while any interrupt-status bit is set.
 */
#include "standin/hw/virtio.h"

#include "standin/board-messages.h"

#include "util/macros.h"

// Offsets split at VMMIO_CONFIG: below it lie the registers, and the remaining 0x100 bytes are
// passed to the device configuration with their offset rebased to 0, so window offset 0x104 is
// configuration offset 4.
#define VMMIO_SIZE 0x200
#define VMMIO_MAGIC_VALUE 0x000
#define VMMIO_VERSION 0x004
#define VMMIO_DEVICE_ID 0x008
#define VMMIO_VENDOR_ID 0x00c
#define VMMIO_DEVICE_FEATURES 0x010
#define VMMIO_DEVICE_FEATURES_SEL 0x014
#define VMMIO_DRIVER_FEATURES 0x020
#define VMMIO_DRIVER_FEATURES_SEL 0x024
#define VMMIO_GUEST_PAGE_SIZE 0x028
#define VMMIO_QUEUE_SEL 0x030
#define VMMIO_QUEUE_NUM_MAX 0x034
#define VMMIO_QUEUE_NUM 0x038
#define VMMIO_QUEUE_ALIGN 0x03c
#define VMMIO_QUEUE_PFN 0x040
#define VMMIO_QUEUE_READY 0x044
#define VMMIO_QUEUE_NOTIFY 0x050
#define VMMIO_INTERRUPT_STATUS 0x060
#define VMMIO_INTERRUPT_ACK 0x064
#define VMMIO_STATUS 0x070
#define VMMIO_QUEUE_DESC_LOW 0x080
#define VMMIO_QUEUE_DESC_HIGH 0x084
#define VMMIO_QUEUE_DRIVER_LOW 0x090
#define VMMIO_QUEUE_DRIVER_HIGH 0x094
#define VMMIO_QUEUE_DEVICE_LOW 0x0a0
#define VMMIO_QUEUE_DEVICE_HIGH 0x0a4
#define VMMIO_CONFIG_GENERATION 0x0fc
#define VMMIO_CONFIG 0x100

#define VMMIO_MAGIC 0x74726976 /* "virt" */
/* The stand-in's own subsystem vendor, "YOVA" in little-endian bytes. */
#define VMMIO_VENDOR 0x41564f59

// State of one transport, passed as the opaque pointer to both the register window and its device.
// The selector fields make register access stateful: a write to a selector decides which queue or
// feature word the accesses after it refer to, so a driver must write the selector first.
struct StandinVirtioMmio {
    StandinMachine *m;
    StandinObject *obj;
    StandinVirtioDevice *dev; /* none for an empty slot */
    unsigned version;
    uint32_t device_features_sel;
    uint32_t driver_features_sel;
    // Multiplied by a page frame number to give a legacy queue's address. It keeps its value when
    // the driver writes status 0, so a driver may set it once before resetting the device.
    uint32_t guest_page_size;
    uint32_t queue_sel;
    uint32_t queue_align;
};

// Derives the line's level from the whole interrupt status instead of tracking edges, so it has to
// be called after each change to isr. An empty slot drives the line low.
static void standin_vmmio_update_irq(StandinVirtioMmio *t)
{
    standin_gpio_set_out(t->m, t->obj, 0, t->dev && t->dev->isr);
}

// Called by the device to signal an interrupt. The vector is ignored because this transport has a
// single line, and the driver reads the cause from InterruptStatus.
static void standin_vmmio_notify(StandinVirtioDevice *dev, uint16_t vector)
{
    (void)vector;
    standin_vmmio_update_irq((StandinVirtioMmio *)dev->transport_opaque);
}

static const StandinVirtioTransport standin_vmmio_transport = {
    .notify = standin_vmmio_notify,
    .may_dma = nullptr,
    .has_vectors = nullptr,
};

// QueueSel is stored unchecked and bounded here on each use: with 3 queues, selecting 3 yields
// null, and callers then read 0 or drop the write. The transport must have a device, which the
// callers have already checked.
static StandinVirtq *standin_vmmio_queue(StandinVirtioMmio *t)
{
    return t->queue_sel < t->dev->nqueues ? &t->dev->vqs[t->queue_sel] : nullptr;
}

static uint32_t standin_vmmio_queue_read(StandinVirtioMmio *t, uint64_t offset)
{
    StandinVirtq *vq = standin_vmmio_queue(t);
    if (!vq) {
        return 0;
    }
    switch (offset) {
    case VMMIO_QUEUE_NUM_MAX:
        /* A queue that is in use reports 0 in the legacy layout. */
        return t->version == 1 && vq->legacy_pfn ? 0 : vq->num_max;
    case VMMIO_QUEUE_PFN:
        return t->version == 1 ? vq->legacy_pfn : 0;
    case VMMIO_QUEUE_READY:
        return t->version == 2 ? vq->ready : 0;
    default:
        return 0;
    }
}

static uint32_t standin_vmmio_reg_read(StandinVirtioMmio *t, uint64_t offset)
{
    switch (offset) {
    case VMMIO_MAGIC_VALUE:
        return VMMIO_MAGIC;
    case VMMIO_VERSION:
        return t->version;
    case VMMIO_DEVICE_ID:
        return t->dev ? t->dev->kind->device_id : 0;
    case VMMIO_VENDOR_ID:
        return VMMIO_VENDOR;
    }
    // The identification registers above answer even for an empty slot, which is how a driver
    // finds device ID 0. Everything below dereferences the device, so this check must stay between
    // the two switches.
    if (!t->dev) {
        return 0;
    }
    switch (offset) {
    case VMMIO_DEVICE_FEATURES:
        return standin_virtio_features_word(t->dev, t->device_features_sel);
    case VMMIO_QUEUE_NUM_MAX:
    case VMMIO_QUEUE_PFN:
    case VMMIO_QUEUE_READY:
        return standin_vmmio_queue_read(t, offset);
    case VMMIO_INTERRUPT_STATUS:
        // Reading leaves the bits set; they are cleared by a write to InterruptACK.
        return t->dev->isr;
    case VMMIO_STATUS:
        return t->dev->status;
    case VMMIO_CONFIG_GENERATION:
        return t->version == 2 ? t->dev->config_generation : 0;
    default:
        return 0;
    }
}

static uint64_t standin_vmmio_read(void *opaque, uint64_t offset, unsigned size)
{
    StandinVirtioMmio *t = (StandinVirtioMmio *)opaque;
    // Tested before the width check because configuration fields may be accessed in widths other
    // than 4 bytes.
    if (offset >= VMMIO_CONFIG) {
        return t->dev ? standin_virtio_config_read(t->dev, offset - VMMIO_CONFIG, size,
                                                   t->version == 1)
                      : 0;
    }
    if (size != 4 || offset % 4) {
        return 0;
    }
    return standin_vmmio_reg_read(t, offset);
}

// Replaces one 32-bit half and keeps the other, so the halves may be written in either order. With
// 0x100002000 stored, a low write of 0x3000 gives 0x100003000.
static void standin_vmmio_set_half(uint64_t *addr, bool high, uint32_t value)
{
    unsigned shift = high ? 32 : 0;
    *addr = (*addr & ~(0xffffffffull << shift)) | ((uint64_t)value << shift);
}

/* The legacy page-frame registers; QueueNum sizes the layout. */
static void standin_vmmio_legacy_write(StandinVirtioMmio *t, StandinVirtq *vq, uint64_t offset,
                                       uint32_t value)
{
    // Recovers the queue's index from its position in the device's array.
    uint16_t queue = vq - t->dev->vqs;
    // The alignment is held per transport and only used when a page frame is written, so a driver
    // must write QueueAlign before QueuePFN.
    if (offset == VMMIO_QUEUE_ALIGN) {
        t->queue_align = value;
        return;
    }
    /* offset == VMMIO_QUEUE_PFN */
    vq->legacy_pfn = value;
    // An alignment that is unset or not a power of two falls back to STANDIN_PAGE_SIZE.
    uint64_t align =
        t->queue_align && is_power_of_2(t->queue_align) ? t->queue_align : STANDIN_PAGE_SIZE;
    // The product needs 64 bits: page frame 0x100000 with 4096-byte pages is address 0x100000000,
    // which a 32-bit multiplication would wrap to 0.
    standin_virtq_set_legacy(t->dev, queue, (uint64_t)value * t->guest_page_size, align);
}

static void standin_vmmio_queue_write(StandinVirtioMmio *t, uint64_t offset, uint32_t value)
{
    StandinVirtq *vq = standin_vmmio_queue(t);
    if (!vq) {
        return;
    }
    switch (offset) {
    case VMMIO_QUEUE_NUM:
        // A refused size leaves the earlier one in force and reports nothing. With a maximum of
        // 256, 128 is accepted while 0, 100 and 512 are ignored.
        if (value && value <= vq->num_max && is_power_of_2(value)) {
            vq->num = value;
        }
        return;
    case VMMIO_QUEUE_ALIGN:
    case VMMIO_QUEUE_PFN:
        if (t->version == 1) {
            standin_vmmio_legacy_write(t, vq, offset, value);
        }
        return;
    }
    // The registers below belong to the version 2 layout; a legacy driver's writes to them have no
    // effect.
    if (t->version != 2) {
        return;
    }
    switch (offset) {
    case VMMIO_QUEUE_READY:
        vq->ready = value & 1;
        return;
    case VMMIO_QUEUE_DESC_LOW:
    case VMMIO_QUEUE_DESC_HIGH:
        standin_vmmio_set_half(&vq->desc, offset == VMMIO_QUEUE_DESC_HIGH, value);
        return;
    case VMMIO_QUEUE_DRIVER_LOW:
    case VMMIO_QUEUE_DRIVER_HIGH:
        standin_vmmio_set_half(&vq->avail, offset == VMMIO_QUEUE_DRIVER_HIGH, value);
        return;
    case VMMIO_QUEUE_DEVICE_LOW:
    case VMMIO_QUEUE_DEVICE_HIGH:
        standin_vmmio_set_half(&vq->used, offset == VMMIO_QUEUE_DEVICE_HIGH, value);
        return;
    }
}

// Relies on standin_vmmio_write having ruled out an empty slot, since the device is used without a
// check.
static void standin_vmmio_reg_write(StandinVirtioMmio *t, uint64_t offset, uint32_t value)
{
    StandinVirtioDevice *dev = t->dev;
    switch (offset) {
    case VMMIO_DEVICE_FEATURES_SEL:
        t->device_features_sel = value;
        return;
    case VMMIO_DRIVER_FEATURES:
        standin_virtio_set_features_word(dev, t->driver_features_sel, value);
        return;
    case VMMIO_DRIVER_FEATURES_SEL:
        t->driver_features_sel = value;
        return;
    case VMMIO_GUEST_PAGE_SIZE:
        if (t->version == 1) {
            t->guest_page_size = value;
        }
        return;
    case VMMIO_QUEUE_SEL:
        t->queue_sel = value;
        return;
    case VMMIO_QUEUE_NOTIFY:
        standin_virtio_queue_notify(dev, value);
        return;
    case VMMIO_INTERRUPT_ACK:
        // Clears only the acknowledged bits: with status 3, writing 1 leaves 2 and the line stays
        // high.
        dev->isr &= ~value;
        standin_vmmio_update_irq(t);
        return;
    case VMMIO_STATUS:
        // Writing 0 resets the device, so the transport's selectors and alignment are cleared too.
        // The line is recomputed last, from whatever interrupt status the device has by then.
        standin_virtio_set_status(dev, value);
        if (value == 0) {
            t->device_features_sel = t->driver_features_sel = t->queue_sel = 0;
            t->queue_align = 0;
            standin_vmmio_update_irq(t);
        }
        return;
    default:
        // Offsets not handled above end up here, where writes to read-only or unknown registers
        // match no case and are dropped.
        standin_vmmio_queue_write(t, offset, value);
        return;
    }
}

static void standin_vmmio_write(void *opaque, uint64_t offset, uint64_t value, unsigned size)
{
    StandinVirtioMmio *t = (StandinVirtioMmio *)opaque;
    if (!t->dev) {
        return;
    }
    if (offset >= VMMIO_CONFIG) {
        standin_virtio_config_write(t->dev, offset - VMMIO_CONFIG, value, size,
                                    t->version == 1);
        return;
    }
    if (size == 4 && offset % 4 == 0) {
        standin_vmmio_reg_write(t, offset, value);
    }
}

static const StandinIoOps standin_vmmio_ops = {
    .read = standin_vmmio_read,
    .write = standin_vmmio_write,
};

// Builds a transport and maps its window. Without a kind the slot stays empty and null is
// returned; callers can still reach the transport through the object's opaque pointer.
StandinVirtioDevice *standin_virtio_mmio_new(StandinMachine *m, StandinObject *obj,
                                             uint64_t base, const StandinVirtioKind *kind,
                                             unsigned version)
{
    g_assert(version == 1 || version == 2);
    StandinVirtioMmio *t =
        (StandinVirtioMmio *)standin_device_state_new(m, sizeof(StandinVirtioMmio));
    // These fields are filled in before the device is created because the notify callback needs
    // the machine and object to drive the line.
    t->m = m;
    t->obj = obj;
    t->version = version;
    t->guest_page_size = STANDIN_PAGE_SIZE;
    if (kind) {
        t->dev = standin_virtio_device_new(m, obj, kind, nullptr, &standin_vmmio_transport, t,
                                           version == 1, false);
    }
    obj->opaque = t;
    standin_mmio_map(m, base, VMMIO_SIZE, &standin_vmmio_ops, t);
    return t->dev;
}

// Creates the board's empty slot and remembers it in the machine, so that standin_virtio_mmio_plug
// can fill it later.
void standin_virtio_mmio_board_init(StandinMachine *m, uint64_t base, unsigned version)
{
    StandinObject *obj = standin_object_add(m, STANDIN_VIRTIO_MMIO_PATH, 0, 1);
    standin_virtio_mmio_new(m, obj, base, nullptr, version);
    m->virtio_mmio = (StandinVirtioMmio *)obj->opaque;
}

// Puts a device into the board's slot. It fails with separate messages when the board has no slot
// and when the slot is occupied, and leaves *dev untouched in both cases.
bool standin_virtio_mmio_plug(StandinMachine *m, const StandinVirtioKind *kind,
                              const StandinVirtioParams *params, StandinVirtioDevice **dev,
                              Error **errp)
{
    StandinVirtioMmio *t = m->virtio_mmio;
    if (!t || t->dev) {
        error_setg(errp, t ? STANDIN_MSG_VIRTIO_MMIO_TAKEN : STANDIN_MSG_VIRTIO_MMIO_NONE);
        return false;
    }
    // The window needs no new mapping: its handlers look at the transport's device on each access,
    // so the registers come alive with this assignment. The slot's version, not the caller,
    // decides whether the device is legacy.
    t->dev = standin_virtio_device_new(m, t->obj, kind, params, &standin_vmmio_transport, t,
                                       t->version == 1, false);
    *dev = t->dev;
    return true;
}
