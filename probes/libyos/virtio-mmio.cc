/*
 * The virtio MMIO transport (see virtio-mmio.h). Every register access is
 * a typed 32-bit access of the instance; the device configuration is read
 * with the width asked for, as the emulator delivers it.
 *
 * A queue the device still holds (its page frame on version 1, QueueReady
 * on version 2) cannot be selected for set-up again, and cleanup never
 * tells the device to drop a queue: it only frees the memory.
 */
#include "probes/libyos/virtio-mmio.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/virtio-internal.h"
#include "probes/libyos/virtio-messages.h"
#include "probes/libyos/yos-node-files-internal.h"
#include "util/macros.h"

// Drives a virtio device through its memory-mapped registers and offers the operations as the
// yvirtio_mmio table, reached through vdev.bus. yvirtio_mmio_init_device comes first, because it
// records the base address, version and page size that the operations use. Features are negotiated
// next: set_features keeps a copy that virtqueue_setup reads to configure each queue. Version 1
// takes a queue as one page frame number, version 2 as three addresses and a ready flag.
#define YVIRTIO_MMIO_CONFIG_STEP_NS 100

static YVirtioMMIODevice *yvirtio_mmio_dev(YVirtioDevice *d)
{
    // Steps back from the embedded vdev to its enclosing object, so d must belong to this
    // transport; another transport's vdev would yield a wrong pointer.
    return container_of(d, YVirtioMMIODevice, vdev);
}

static uint32_t yvirtio_mmio_readl(YVirtioMMIODevice *dev, uint64_t reg)
{
    return ytest_readl(dev->yts, dev->addr + reg);
}

static void yvirtio_mmio_writel(YVirtioMMIODevice *dev, uint64_t reg, uint32_t value)
{
    ytest_writel(dev->yts, dev->addr + reg, value);
}

static uint8_t config_readb(YVirtioDevice *d, uint64_t off)
{
    YVirtioMMIODevice *dev = yvirtio_mmio_dev(d);
    // off counts from the start of the device-specific area, not from the register base; the three
    // wider readers do the same.
    return ytest_readb(dev->yts, dev->addr + YVIRTIO_MMIO_DEVICE_SPECIFIC + off);
}

static uint16_t config_readw(YVirtioDevice *d, uint64_t off)
{
    YVirtioMMIODevice *dev = yvirtio_mmio_dev(d);
    return ytest_readw(dev->yts, dev->addr + YVIRTIO_MMIO_DEVICE_SPECIFIC + off);
}

static uint32_t config_readl(YVirtioDevice *d, uint64_t off)
{
    YVirtioMMIODevice *dev = yvirtio_mmio_dev(d);
    return ytest_readl(dev->yts, dev->addr + YVIRTIO_MMIO_DEVICE_SPECIFIC + off);
}

static uint64_t config_readq(YVirtioDevice *d, uint64_t off)
{
    YVirtioMMIODevice *dev = yvirtio_mmio_dev(d);
    return ytest_readq(dev->yts, dev->addr + YVIRTIO_MMIO_DEVICE_SPECIFIC + off);
}

static uint64_t get_features(YVirtioDevice *d)
{
    YVirtioMMIODevice *dev = yvirtio_mmio_dev(d);
    // The feature register shows one 32-bit word at a time, so the selector has to be written
    // before each read.
    yvirtio_mmio_writel(dev, YVIRTIO_MMIO_HOST_FEATURES_SEL, 0);
    uint64_t features = yvirtio_mmio_readl(dev, YVIRTIO_MMIO_HOST_FEATURES);
    if (dev->version >= 2) {
        yvirtio_mmio_writel(dev, YVIRTIO_MMIO_HOST_FEATURES_SEL, 1);
        // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Bit
        // 0 of this word becomes feature bit 32.
        features |= (uint64_t)yvirtio_mmio_readl(dev, YVIRTIO_MMIO_HOST_FEATURES) << 32;
    }
    return features;
}

static void set_features(YVirtioDevice *d, uint64_t features)
{
    YVirtioMMIODevice *dev = yvirtio_mmio_dev(d);
    // Keeps all 64 bits, even on version 1, where only the low word is sent to the device.
    dev->features = features;
    yvirtio_mmio_writel(dev, YVIRTIO_MMIO_GUEST_FEATURES_SEL, 0);
    // The uint32_t parameter cuts the value to its low word; the high word follows separately on
    // version 2.
    yvirtio_mmio_writel(dev, YVIRTIO_MMIO_GUEST_FEATURES, features);
    if (dev->version >= 2) {
        yvirtio_mmio_writel(dev, YVIRTIO_MMIO_GUEST_FEATURES_SEL, 1);
        yvirtio_mmio_writel(dev, YVIRTIO_MMIO_GUEST_FEATURES, features >> 32);
    }
}

static uint64_t get_guest_features(YVirtioDevice *d)
{
    // Answers from the copy set_features stored, without touching the device.
    return yvirtio_mmio_dev(d)->features;
}

static uint8_t get_status(YVirtioDevice *d)
{
    return yvirtio_mmio_readl(yvirtio_mmio_dev(d), YVIRTIO_MMIO_DEVICE_STATUS);
}

static void set_status(YVirtioDevice *d, uint8_t status)
{
    yvirtio_mmio_writel(yvirtio_mmio_dev(d), YVIRTIO_MMIO_DEVICE_STATUS, status);
}

/* All queues share bit 0; a pending configuration change stays pending. */
static bool get_queue_isr_status(YVirtioDevice *d, YVirtQueue *)
{
    YVirtioMMIODevice *dev = yvirtio_mmio_dev(d);
    if (yvirtio_mmio_readl(dev, YVIRTIO_MMIO_INTERRUPT_STATUS) & 1) {
        // Acknowledging consumes the interrupt: the next call returns false until the device
        // raises the bit again, whichever queue it was for.
        yvirtio_mmio_writel(dev, YVIRTIO_MMIO_INTERRUPT_ACK, 1);
        return true;
    }
    return false;
}

/* Steps the guest clock, so a change the device makes after a delay arrives. */
static void wait_config_isr_status(YVirtioDevice *d, int64_t timeout_us)
{
    YVirtioMMIODevice *dev = yvirtio_mmio_dev(d);
    int64_t start_time = yvirtio_now_us();
    for (;;) {
        // Two clocks are at work: the limit counts host time, while each round moves the guest
        // clock by 100 ns. Checking in every round makes a change that never comes fail instead of
        // looping forever.
        yvirtio_check_elapsed(start_time, timeout_us);
        ytest_clock_step(dev->yts, YVIRTIO_MMIO_CONFIG_STEP_NS);
        if (yvirtio_mmio_readl(dev, YVIRTIO_MMIO_INTERRUPT_STATUS) & 2) {
            // Clears bit 1 only, so a queue interrupt pending in bit 0 is still there for
            // get_queue_isr_status.
            yvirtio_mmio_writel(dev, YVIRTIO_MMIO_INTERRUPT_ACK, 2);
            return;
        }
    }
}

static void queue_select(YVirtioDevice *d, uint16_t index)
{
    YVirtioMMIODevice *dev = yvirtio_mmio_dev(d);
    // The registers read below describe the selected queue, so the selector is written first.
    yvirtio_mmio_writel(dev, YVIRTIO_MMIO_QUEUE_SEL, index);
    if (dev->version == 1) {
        g_assert_cmphex(ytest_readl(dev->yts, dev->addr + YVIRTIO_MMIO_QUEUE_PFN), ==, 0);
    } else {
        g_assert_cmphex(ytest_readl(dev->yts, dev->addr + YVIRTIO_MMIO_QUEUE_READY), ==, 0);
    }
}

static uint16_t get_queue_size(YVirtioDevice *d)
{
    // Reports the maximum for the queue selected last, so queue_select has to come before it.
    return yvirtio_mmio_readl(yvirtio_mmio_dev(d), YVIRTIO_MMIO_QUEUE_NUM_MAX);
}

static void yvirtio_mmio_write_address(YVirtioMMIODevice *dev, uint64_t low_reg, uint64_t addr)
{
    // For 0x140001000 this writes 0x40001000 to low_reg and 1 to the register 4 bytes above it.
    yvirtio_mmio_writel(dev, low_reg, (uint32_t)addr);
    yvirtio_mmio_writel(dev, low_reg + 4, addr >> 32);
}

/* Version 2 has no page frame: the device learns each area and is told the queue is ready. */
static void set_queue_address(YVirtioDevice *d, YVirtQueue *vq)
{
    YVirtioMMIODevice *dev = yvirtio_mmio_dev(d);
    if (dev->version == 1) {
        // With 4096-byte pages, a ring at 0x40002000 is sent as frame 0x40002. The ring must start
        // on a page boundary, as the division drops any remainder.
        yvirtio_mmio_writel(dev, YVIRTIO_MMIO_QUEUE_PFN, vq->desc / dev->page_size);
        return;
    }
    yvirtio_mmio_write_address(dev, YVIRTIO_MMIO_QUEUE_DESC_LOW, vq->desc);
    yvirtio_mmio_write_address(dev, YVIRTIO_MMIO_QUEUE_DRIVER_LOW, vq->avail);
    yvirtio_mmio_write_address(dev, YVIRTIO_MMIO_QUEUE_DEVICE_LOW, vq->used);
    // Written last, because the device may use the three addresses once the queue is ready.
    yvirtio_mmio_writel(dev, YVIRTIO_MMIO_QUEUE_READY, 1);
}

static YVirtQueue *virtqueue_setup(YVirtioDevice *d, YGuestAllocator *alloc, uint16_t index)
{
    YVirtioMMIODevice *dev = yvirtio_mmio_dev(d);
    YVirtQueue *vq = g_new0(YVirtQueue, 1);
    vq->vdev = d;
    // Every queue register accessed from here on applies to this selection, so no other queue may
    // be selected before set_queue_address is done.
    queue_select(d, index);
    if (dev->version == 1) {
        yvirtio_mmio_writel(dev, YVIRTIO_MMIO_QUEUE_ALIGN, dev->page_size);
    }

    vq->index = index;
    vq->size = get_queue_size(d);
    vq->free_count = vq->size;
    vq->align = dev->page_size;
    // Both flags come from the copy made by set_features; negotiating again later does not change
    // a queue already set up.
    vq->indirect = dev->features & (1u << VIRTIO_RING_F_INDIRECT_DESC);
    vq->event = dev->features & (1u << VIRTIO_RING_F_EVENT_IDX);
    yvirtio_mmio_writel(dev, YVIRTIO_MMIO_QUEUE_NUM, vq->size);
    // A maximum of 0 means the device has no queue at this index.
    g_assert_cmpint(vq->size, !=, 0);
    // Accepts powers of two only: 256 & 255 is 0, while 6 & 5 is 4 and fails.
    g_assert_cmpint(vq->size & (vq->size - 1), ==, 0);

    // One block holds the whole ring, so virtqueue_cleanup can release it through vq->desc alone.
    uint64_t addr = guest_alloc(alloc, yvring_size(vq->size, dev->page_size));
    // Has to precede set_queue_address, which reads the ring addresses from vq.
    yvring_init(dev->yts, alloc, vq, addr);
    set_queue_address(d, vq);
    return vq;
}

static void virtqueue_cleanup(YVirtQueue *vq, YGuestAllocator *alloc)
{
    // Needs the allocator that virtqueue_setup was given, and must run before vq itself is freed.
    guest_free(alloc, vq->desc);
    g_free(vq);
}

static void virtqueue_kick(YVirtioDevice *d, YVirtQueue *vq)
{
    // The value written names the queue, so a kick needs no queue_select.
    yvirtio_mmio_writel(yvirtio_mmio_dev(d), YVIRTIO_MMIO_QUEUE_NOTIFY, vq->index);
}

const YVirtioBus yvirtio_mmio = {
    .config_readb = config_readb,
    .config_readw = config_readw,
    .config_readl = config_readl,
    .config_readq = config_readq,
    .get_features = get_features,
    .set_features = set_features,
    .get_guest_features = get_guest_features,
    .get_status = get_status,
    .set_status = set_status,
    .get_queue_isr_status = get_queue_isr_status,
    .wait_config_isr_status = wait_config_isr_status,
    .queue_select = queue_select,
    .get_queue_size = get_queue_size,
    .set_queue_address = set_queue_address,
    .virtqueue_setup = virtqueue_setup,
    .virtqueue_cleanup = virtqueue_cleanup,
    .virtqueue_kick = virtqueue_kick,
};

/* ---- The graph node ------------------------------------------------- */

static void *yvirtio_mmio_get_driver(void *obj, const char *interface)
{
    // Valid only while obj is the first member of YVirtioMMIODevice.
    YVirtioMMIODevice *dev = (YVirtioMMIODevice *)obj;
    if (strcmp(interface, "virtio-bus") == 0) {
        return &dev->vdev;
    }
    fprintf(stderr, YVIRTIO_MSG_NOT_PRESENT_MMIO, interface);
    g_assert_not_reached();
}

static void yvirtio_mmio_start_hw(YOSGraphObject *obj)
{
    yvirtio_start_device(&((YVirtioMMIODevice *)obj)->vdev);
}

void yvirtio_mmio_init_device(YVirtioMMIODevice *dev, YTestState *yts, uint64_t addr,
                              uint32_t page_size)
{
    // Read with yts and addr directly, because the register helpers need the dev fields that are
    // filled further down.
    uint32_t magic = ytest_readl(yts, addr + YVIRTIO_MMIO_MAGIC_VALUE);
    // The characters are packed lowest byte first, giving 0x74726976.
    g_assert(magic == ('v' | 'i' << 8 | 'r' << 16 | 't' << 24));
    dev->version = ytest_readl(yts, addr + YVIRTIO_MMIO_VERSION);
    // Admitting only these two values lets the other functions treat anything but 1 as version 2.
    g_assert(dev->version == 1 || dev->version == 2);

    dev->yts = yts;
    dev->addr = addr;
    dev->page_size = page_size;
    dev->vdev.device_type = yvirtio_mmio_readl(dev, YVIRTIO_MMIO_DEVICE_ID);
    dev->vdev.bus = &yvirtio_mmio;
    // Tells a version 1 device the unit of its page frame numbers; it must equal the divisor in
    // set_queue_address.
    yvirtio_mmio_writel(dev, YVIRTIO_MMIO_GUEST_PAGE_SIZE, page_size);

    dev->obj.get_driver = yvirtio_mmio_get_driver;
    dev->obj.start_hw = yvirtio_mmio_start_hw;
}

void virtio_mmio_register_nodes(void)
{
    // The node has no constructor because the object is part of the machine, which hands it out by
    // name, as yos_virt_get_device does.
    yos_node_create_driver("virtio-mmio", nullptr);
    yos_node_produces("virtio-mmio", "virtio-bus");
}
