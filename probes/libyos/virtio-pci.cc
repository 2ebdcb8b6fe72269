/*
 * The PCI record every virtio "-pci" node embeds, the parts both PCI
 * flavours share, and the legacy transport (see virtio-pci.h).
 *
 * Legacy registers are reached through BAR 0 with the bus accessors. The
 * legacy device configuration is in the guest's byte order, so on a
 * big-endian guest the multi-byte reads are swapped back; single bytes
 * never are.
 */
#include "probes/libyos/virtio-pci.h"

#include <glib.h>

#include "probes/core/libytest.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/virtio-internal.h"
#include "probes/libyos/virtio-pci-internal.h"
#include "probes/libyos/virtio-pci-modern.h"
#include "util/macros.h"

// Sets up the record for a virtio PCI function, chooses between the modern and legacy transports,
// and supplies the queue, interrupt and MSI-X code that both use. Construction finds the function,
// tries modern detection and falls back to the legacy tables. Starting the hardware then enables
// the function, maps the BAR and starts the virtio device. Shared code reaches registers through
// vdev.bus and vector_ops, so it does not need to know the flavour. MSI-X must be enabled on the
// function before a vector is set, and an interrupt is then seen as a known value in a guest
// memory word instead of an ISR bit.
#define YPCI_SUBSYSTEM_ID 0x2E

static YVirtioPCIDevice *yvirtio_pci_dev(YVirtioDevice *d)
{
    return container_of(d, YVirtioPCIDevice, vdev);
}

/* ---- Interrupt rules ------------------------------------------------ */

static bool yvirtio_pci_msix_fired(YVirtioPCIDevice *dev, uint16_t entry, uint64_t msg_addr,
                                   uint32_t msg_data)
{
    YTestState *yts = dev->pdev->bus->yts;
    // A masked entry sends no message, so the interrupt shows up only as its pending bit. The
    // message word is left alone in that case.
    if (ypci_msix_masked(dev->pdev, entry)) {
        return ypci_msix_pending(dev->pdev, entry);
    }
    if (ytest_readl(yts, msg_addr) == msg_data) {
        // Clearing the word consumes the interrupt, so the next call returns true only after a new
        // message.
        ytest_writel(yts, msg_addr, 0);
        return true;
    }
    return false;
}

bool yvirtio_pci_queue_isr_status(YVirtioPCIDevice *dev, YVirtQueuePCI *vqpci, uint32_t isr_off)
{
    // With MSI-X on, the ISR byte is not consulted; otherwise bit 0 reports a queue interrupt and
    // bit 1 a configuration change.
    if (dev->pdev->msix_enabled) {
        return yvirtio_pci_msix_fired(dev, vqpci->entry, vqpci->msg_addr, vqpci->msg_data);
    }
    return ypci_io_readb(dev->pdev, dev->bar, isr_off) & 1;
}

void yvirtio_pci_wait_config_isr_status(YVirtioPCIDevice *dev, uint32_t isr_off,
                                        int64_t timeout_us)
{
    int64_t start_time = yvirtio_now_us();
    for (;;) {
        bool fired = dev->pdev->msix_enabled
                         ? yvirtio_pci_msix_fired(dev, dev->config_entry, dev->config_msg_addr,
                                                  dev->config_msg_data)
                         : ypci_io_readb(dev->pdev, dev->bar, isr_off) & 2;
        // Tested before the elapsed time, so an interrupt that has already arrived is accepted
        // even with a timeout of 0.
        if (fired) {
            return;
        }
        yvirtio_check_elapsed(start_time, timeout_us);
    }
}

/* ---- The legacy transport ------------------------------------------- */

static uint32_t yvirtio_pci_legacy_config(YVirtioPCIDevice *dev, uint64_t off)
{
    // In the legacy layout the MSI-X vector registers sit in front of the device configuration and
    // exist only while MSI-X is enabled. The start therefore moves, and is worked out on each
    // access instead of being stored.
    return YVIRTIO_PCI_CONFIG_OFF(dev->pdev->msix_enabled) + off;
}

static uint8_t config_readb(YVirtioDevice *d, uint64_t off)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    return ypci_io_readb(dev->pdev, dev->bar, yvirtio_pci_legacy_config(dev, off));
}

static uint16_t config_readw(YVirtioDevice *d, uint64_t off)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    uint16_t value = ypci_io_readw(dev->pdev, dev->bar, yvirtio_pci_legacy_config(dev, off));
    // The swap is unconditional once big_endian is set: 0x1234 becomes 0x3412. The modern
    // transport clears the flag and has its own readers.
    return d->big_endian ? GUINT16_SWAP_LE_BE(value) : value;
}

static uint32_t config_readl(YVirtioDevice *d, uint64_t off)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    uint32_t value = ypci_io_readl(dev->pdev, dev->bar, yvirtio_pci_legacy_config(dev, off));
    return d->big_endian ? GUINT32_SWAP_LE_BE(value) : value;
}

static uint64_t config_readq(YVirtioDevice *d, uint64_t off)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    uint64_t value = ypci_io_readq(dev->pdev, dev->bar, yvirtio_pci_legacy_config(dev, off));
    return d->big_endian ? GUINT64_SWAP_LE_BE(value) : value;
}

static uint64_t get_features(YVirtioDevice *d)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    // The legacy register holds 32 feature bits, so the upper half of the result is zero.
    return ypci_io_readl(dev->pdev, dev->bar, YVIRTIO_PCI_HOST_FEATURES);
}

static void set_features(YVirtioDevice *d, uint64_t features)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    // Only the low 32 bits reach the device; the parameter type drops the rest.
    ypci_io_writel(dev->pdev, dev->bar, YVIRTIO_PCI_GUEST_FEATURES, features);
}

static uint64_t get_guest_features(YVirtioDevice *d)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    return ypci_io_readl(dev->pdev, dev->bar, YVIRTIO_PCI_GUEST_FEATURES);
}

static uint8_t get_status(YVirtioDevice *d)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    return ypci_io_readb(dev->pdev, dev->bar, YVIRTIO_PCI_STATUS);
}

static void set_status(YVirtioDevice *d, uint8_t status)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    ypci_io_writeb(dev->pdev, dev->bar, YVIRTIO_PCI_STATUS, status);
}

static bool get_queue_isr_status(YVirtioDevice *d, YVirtQueue *vq)
{
    return yvirtio_pci_queue_isr_status(yvirtio_pci_dev(d), (YVirtQueuePCI *)vq,
                                        YVIRTIO_PCI_ISR);
}

static void wait_config_isr_status(YVirtioDevice *d, int64_t timeout_us)
{
    yvirtio_pci_wait_config_isr_status(yvirtio_pci_dev(d), YVIRTIO_PCI_ISR, timeout_us);
}

/* The register is 16 bits wide, but only its low byte is written. */
static void queue_select(YVirtioDevice *d, uint16_t index)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    ypci_io_writeb(dev->pdev, dev->bar, YVIRTIO_PCI_QUEUE_SEL, (uint8_t)index);
}

static uint16_t get_queue_size(YVirtioDevice *d)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    return ypci_io_readw(dev->pdev, dev->bar, YVIRTIO_PCI_QUEUE_NUM);
}

static void set_queue_address(YVirtioDevice *d, YVirtQueue *vq)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    // The device gets a 4096-byte page number, so the descriptor table must start on a page
    // boundary: 0x12345000 is written as 0x12345. The other two areas have no register here and
    // are found from the ring layout. The write applies to the queue selected last.
    ypci_io_writel(dev->pdev, dev->bar, YVIRTIO_PCI_QUEUE_PFN, vq->desc >> 12);
}

static void virtqueue_kick(YVirtioDevice *d, YVirtQueue *vq)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    ypci_io_writew(dev->pdev, dev->bar, YVIRTIO_PCI_QUEUE_NOTIFY, vq->index);
}

const YVirtioBus yvirtio_pci_legacy = {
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
    .virtqueue_setup = yvirtio_pci_virtqueue_setup_common,
    .virtqueue_cleanup = yvirtio_pci_virtqueue_cleanup_common,
    .virtqueue_kick = virtqueue_kick,
};

static void set_config_vector(YVirtioPCIDevice *d, uint16_t entry)
{
    // This register is present only while MSI-X is enabled, which the public setup functions
    // assert before they call through vector_ops.
    ypci_io_writew(d->pdev, d->bar, YVIRTIO_MSI_CONFIG_VECTOR, entry);
    uint16_t vector = ypci_io_readw(d->pdev, d->bar, YVIRTIO_MSI_CONFIG_VECTOR);
    g_assert_cmphex(vector, !=, VIRTIO_MSI_NO_VECTOR);
}

static void set_queue_vector(YVirtioPCIDevice *d, uint16_t vq_idx, uint16_t entry)
{
    ypci_io_writeb(d->pdev, d->bar, YVIRTIO_PCI_QUEUE_SEL, (uint8_t)vq_idx);
    ypci_io_writew(d->pdev, d->bar, YVIRTIO_MSI_QUEUE_VECTOR, entry);
    // Reading back shows whether the device accepted the vector; VIRTIO_MSI_NO_VECTOR means it did
    // not.
    uint16_t vector = ypci_io_readw(d->pdev, d->bar, YVIRTIO_MSI_QUEUE_VECTOR);
    g_assert_cmphex(vector, !=, VIRTIO_MSI_NO_VECTOR);
}

static const YVirtioPCIVectorOps yvirtio_pci_legacy_vector_ops = {
    .set_config_vector = set_config_vector,
    .set_queue_vector = set_queue_vector,
};

/* ---- The record ----------------------------------------------------- */

static void yvirtio_pci_setup(YVirtioPCIDevice *dev, YPCIDevice *pci_dev)
{
    dev->pdev = pci_dev;
    dev->config_entry = VIRTIO_MSI_NO_VECTOR;
    // Detection may already have filled some fields when it fails, so the fallback sets device
    // type, BAR, both tables and byte order itself.
    if (!yvirtio_pci_init_virtio_1(dev)) {
        dev->vdev.device_type = ypci_config_readw(pci_dev, YPCI_SUBSYSTEM_ID);
        dev->bar_idx = 0;
        dev->vdev.bus = &yvirtio_pci_legacy;
        dev->vector_ops = &yvirtio_pci_legacy_vector_ops;
        dev->vdev.big_endian = ytest_big_endian(pci_dev->bus->yts);
    }
    // These are defaults. A node that embeds the record installs its own hooks after this has run,
    // or they would be overwritten.
    dev->obj.get_driver = nullptr;
    dev->obj.start_hw = yvirtio_pci_start_hw;
    dev->obj.destructor = yvirtio_pci_destructor;
}

void virtio_pci_init(YVirtioPCIDevice *dev, YPCIBus *bus, YPCIAddress *addr)
{
    YPCIDevice *pci_dev = ypci_device_find(bus, addr->devfn);
    // A missing function is fatal here, while virtio_pci_new returns null for it.
    g_assert_nonnull(pci_dev);
    yvirtio_pci_setup(dev, pci_dev);
}

static void yvirtio_pci_free(YOSGraphObject *obj)
{
    g_free(obj);
}

YVirtioPCIDevice *virtio_pci_new(YPCIBus *bus, YPCIAddress *addr)
{
    YPCIDevice *pci_dev = ypci_device_find(bus, addr->devfn);
    if (!pci_dev) {
        return nullptr;
    }
    YVirtioPCIDevice *dev = g_new0(YVirtioPCIDevice, 1);
    yvirtio_pci_setup(dev, pci_dev);
    // Set only here, because this record is a heap block of its own; one initialised by
    // virtio_pci_init belongs to the object around it. The destructor releases the function
    // handle, and this hook releases the record.
    dev->obj.free = yvirtio_pci_free;
    return dev;
}

void yvirtio_pci_device_enable(YVirtioPCIDevice *d)
{
    ypci_device_enable(d->pdev);
    // The transport's registers are out of reach until this line has set bar. The index was chosen
    // during detection.
    d->bar = ypci_iomap(d->pdev, d->bar_idx, nullptr);
}

/* The mapping and the function stay as they are. */
void yvirtio_pci_device_disable(YVirtioPCIDevice *) {}

void yvirtio_pci_start_hw(YOSGraphObject *obj)
{
    YVirtioPCIDevice *dev = (YVirtioPCIDevice *)obj;
    yvirtio_pci_device_enable(dev);
    yvirtio_start_device(&dev->vdev);
}

void yvirtio_pci_destructor(YOSGraphObject *obj)
{
    g_free(((YVirtioPCIDevice *)obj)->pdev);
}

/* ---- Queues and vectors --------------------------------------------- */

YVirtQueue *yvirtio_pci_virtqueue_setup_common(YVirtioDevice *vdev, YGuestAllocator *alloc,
                                               uint16_t index)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(vdev);
    YVirtQueuePCI *vypci = g_new0(YVirtQueuePCI, 1);
    // Uses the features the driver accepted, so negotiation has to be finished before a queue is
    // set up.
    uint64_t features = vdev->bus->get_guest_features(vdev);
    // The size read below and the address write at the end both refer to the selected queue.
    vdev->bus->queue_select(vdev, index);

    vypci->vq.vdev = vdev;
    vypci->vq.index = index;
    vypci->vq.size = vdev->bus->get_queue_size(vdev);
    vypci->vq.free_count = vypci->vq.size;
    vypci->vq.align = YVIRTIO_PCI_ALIGN;
    vypci->vq.indirect = features & (1ull << VIRTIO_RING_F_INDIRECT_DESC);
    vypci->vq.event = features & (1ull << VIRTIO_RING_F_EVENT_IDX);
    // No vector is assigned yet; yvirtqueue_pci_msix_setup replaces this and allocates the message
    // word.
    vypci->entry = VIRTIO_MSI_NO_VECTOR;
    vypci->msg_data = YVIRTIO_PCI_MSG_DATA;
    // A size of 0 means the device has no queue at this index. The second check demands a power of
    // two: 256 & 255 is 0 and passes, 96 & 95 is 64 and fails.
    g_assert_cmpint(vypci->vq.size, !=, 0);
    g_assert_cmpint(vypci->vq.size & (vypci->vq.size - 1), ==, 0);

    // One guest block holds all three ring areas, which is why cleanup makes a single guest_free
    // with the descriptor address.
    uint64_t addr = guest_alloc(alloc, yvring_size(vypci->vq.size, YVIRTIO_PCI_ALIGN));
    yvring_init(dev->pdev->bus->yts, alloc, &vypci->vq, addr);
    // The device learns the address only after the rings are initialised, since a legacy device
    // treats the queue as live from this write.
    vdev->bus->set_queue_address(vdev, &vypci->vq);
    return &vypci->vq;
}

void yvirtio_pci_virtqueue_cleanup_common(YVirtQueue *vq, YGuestAllocator *alloc)
{
    guest_free(alloc, vq->desc);
    // Frees the enclosing YVirtQueuePCI, so the queue must come from the setup above, and vq is
    // invalid afterwards.
    g_free(container_of(vq, YVirtQueuePCI, vq));
}

/* Points the table entry at the message word and unmasks it. */
static void yvirtio_pci_msix_program(YVirtioPCIDevice *d, uint16_t entry, uint64_t msg_addr,
                                     uint32_t msg_data)
{
    YPCIDevice *pdev = d->pdev;
    // A table entry takes 16 bytes: address low, address high, data and control. Entry 2 starts 32
    // bytes into the table and has its control word at byte 44.
    uint64_t off = pdev->msix_table_off + 16ull * entry;
    ypci_io_writel(pdev, pdev->msix_table_bar, off, msg_addr);
    ypci_io_writel(pdev, pdev->msix_table_bar, off + 4, msg_addr >> 32);
    ypci_io_writel(pdev, pdev->msix_table_bar, off + 8, msg_data);
    uint32_t control = ypci_io_readl(pdev, pdev->msix_table_bar, off + 12);
    // Bit 0 is the mask bit, and the other control bits keep their values. Unmasking comes last so
    // that no message can be sent with a half-written address or data.
    ypci_io_writel(pdev, pdev->msix_table_bar, off + 12, control & ~1u);
}

void yvirtqueue_pci_msix_setup(YVirtioPCIDevice *d, YVirtQueuePCI *vqpci,
                               YGuestAllocator *alloc, uint16_t entry)
{
    g_assert(d->pdev->msix_enabled);
    // The bound also rejects VIRTIO_MSI_NO_VECTOR, as 0xFFFF is beyond the largest possible table.
    g_assert_cmpint(entry, <, ypci_msix_table_size(d->pdev));
    vqpci->entry = entry;
    // Every vector set up here sends the same data value, so it is the separate word for each that
    // tells the interrupts apart.
    vqpci->msg_addr = guest_alloc(alloc, 4);
    yvirtio_pci_msix_program(d, entry, vqpci->msg_addr, vqpci->msg_data);
    // The device is pointed at the entry only once the entry is complete.
    d->vector_ops->set_queue_vector(d, vqpci->vq.index, entry);
}

void yvirtio_pci_set_msix_configuration_vector(YVirtioPCIDevice *d, YGuestAllocator *alloc,
                                               uint16_t entry)
{
    g_assert(d->pdev->msix_enabled);
    g_assert_cmpint(entry, <, ypci_msix_table_size(d->pdev));
    // The entry, data and address are kept in the record because
    // yvirtio_pci_wait_config_isr_status polls with them.
    d->config_entry = entry;
    d->config_msg_data = YVIRTIO_PCI_MSG_DATA;
    d->config_msg_addr = guest_alloc(alloc, 4);
    yvirtio_pci_msix_program(d, entry, d->config_msg_addr, d->config_msg_data);
    d->vector_ops->set_config_vector(d, entry);
}
