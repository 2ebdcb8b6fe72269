/*
 * The virtio 1.0 PCI transport (see virtio-pci-modern.h). Detection runs
 * before the BAR is mapped and only records offsets; the registers are
 * reached through the BAR once the device is enabled. Everything is
 * little-endian.
 *
 * Each structure search starts again at the head of the capability list,
 * so of two capabilities of one type the earlier one wins.
 */
#include "probes/libyos/virtio-pci-modern.h"

#include <glib.h>

#include "probes/libyos/virtio-pci-internal.h"
#include "util/macros.h"

// Recognises a virtio 1.0 PCI function from its configuration space and drives it through four
// register structures in one BAR. Detection walks the vendor capabilities, stores each structure's
// offset in the record and installs the bus and vector tables defined here. After that, callers
// reach the functions through those tables, and each access adds a register number to a stored
// offset. Register access needs the BAR mapping, which is made only when the device is enabled.
// Queue registers act on the queue selected last, so selection comes before size, addresses,
// notify offset, vector and enable.
#define YVIRTIO_PCI_VENDOR 0x1AF4
#define YVIRTIO_PCI_DEVICE_FIRST 0x1000
#define YVIRTIO_PCI_DEVICE_LAST 0x107F
#define YVIRTIO_PCI_DEVICE_MODERN 0x1040
#define YPCI_CAP_ID_VNDR 9
#define YPCI_SUBSYSTEM_ID 0x2E

/* Vendor-specific capability fields. */
#define YVIRTIO_PCI_CAP_CFG_TYPE 3
#define YVIRTIO_PCI_CAP_BAR 4
#define YVIRTIO_PCI_CAP_OFFSET 8
#define YVIRTIO_PCI_NOTIFY_CAP_MULT 16

enum {
    YVIRTIO_PCI_CAP_COMMON_CFG = 1,
    YVIRTIO_PCI_CAP_NOTIFY_CFG = 2,
    YVIRTIO_PCI_CAP_ISR_CFG = 3,
    YVIRTIO_PCI_CAP_DEVICE_CFG = 4,
};

static YVirtioPCIDevice *yvirtio_pci_dev(YVirtioDevice *d)
{
    // Valid only for a vdev embedded in a PCI record. That holds here because the table with these
    // functions is installed by detection on such a record.
    return container_of(d, YVirtioPCIDevice, vdev);
}

static uint16_t yvirtio_common_readw(YVirtioPCIDevice *dev, uint32_t reg)
{
    return ypci_io_readw(dev->pdev, dev->bar, dev->common_cfg + reg);
}

static void yvirtio_common_writew(YVirtioPCIDevice *dev, uint32_t reg, uint16_t value)
{
    ypci_io_writew(dev->pdev, dev->bar, dev->common_cfg + reg, value);
}

static uint32_t yvirtio_common_readl(YVirtioPCIDevice *dev, uint32_t reg)
{
    return ypci_io_readl(dev->pdev, dev->bar, dev->common_cfg + reg);
}

static void yvirtio_common_writel(YVirtioPCIDevice *dev, uint32_t reg, uint32_t value)
{
    ypci_io_writel(dev->pdev, dev->bar, dev->common_cfg + reg, value);
}

/* Both halves of a feature word, through its select register. */
static uint64_t yvirtio_common_read_features(YVirtioPCIDevice *dev, uint32_t select,
                                             uint32_t word)
{
    // The select register decides which 32 bits the word register shows, so each read needs its
    // own select first. A high half of 1 becomes 1 << 32, which is the VIRTIO_F_VERSION_1 bit.
    yvirtio_common_writel(dev, select, 0);
    uint64_t low = yvirtio_common_readl(dev, word);
    yvirtio_common_writel(dev, select, 1);
    uint64_t high = yvirtio_common_readl(dev, word);
    return high << 32 | low;
}

static uint8_t config_readb(YVirtioDevice *d, uint64_t off)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    // Offsets count from the device structure, so unlike the legacy layout they do not move when
    // MSI-X is enabled.
    return ypci_io_readb(dev->pdev, dev->bar, dev->device_cfg + off);
}

static uint16_t config_readw(YVirtioDevice *d, uint64_t off)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    return ypci_io_readw(dev->pdev, dev->bar, dev->device_cfg + off);
}

static uint32_t config_readl(YVirtioDevice *d, uint64_t off)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    return ypci_io_readl(dev->pdev, dev->bar, dev->device_cfg + off);
}

static uint64_t config_readq(YVirtioDevice *d, uint64_t off)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    return ypci_io_readq(dev->pdev, dev->bar, dev->device_cfg + off);
}

static uint64_t get_features(YVirtioDevice *d)
{
    return yvirtio_common_read_features(yvirtio_pci_dev(d), YVIRTIO_PCI_COMMON_DFSELECT,
                                        YVIRTIO_PCI_COMMON_DF);
}

static void set_features(YVirtioDevice *d, uint64_t features)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    // This layout requires the version 1 feature, so a caller that masks it out stops here before
    // anything is written to the device.
    g_assert_cmphex(features & (1ull << VIRTIO_F_VERSION_1), !=, 0);
    yvirtio_common_writel(dev, YVIRTIO_PCI_COMMON_GFSELECT, 0);
    // The 32-bit parameter keeps only the low half of the value; the upper half follows through
    // select 1.
    yvirtio_common_writel(dev, YVIRTIO_PCI_COMMON_GF, features);
    yvirtio_common_writel(dev, YVIRTIO_PCI_COMMON_GFSELECT, 1);
    yvirtio_common_writel(dev, YVIRTIO_PCI_COMMON_GF, features >> 32);
}

static uint64_t get_guest_features(YVirtioDevice *d)
{
    // Reads the driver's own feature words, that is, what set_features wrote, not what the device
    // offers.
    return yvirtio_common_read_features(yvirtio_pci_dev(d), YVIRTIO_PCI_COMMON_GFSELECT,
                                        YVIRTIO_PCI_COMMON_GF);
}

static uint8_t get_status(YVirtioDevice *d)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    return ypci_io_readb(dev->pdev, dev->bar, dev->common_cfg + YVIRTIO_PCI_COMMON_STATUS);
}

static void set_status(YVirtioDevice *d, uint8_t status)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    ypci_io_writeb(dev->pdev, dev->bar, dev->common_cfg + YVIRTIO_PCI_COMMON_STATUS, status);
}

static bool get_queue_isr_status(YVirtioDevice *d, YVirtQueue *vq)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    return yvirtio_pci_queue_isr_status(dev, (YVirtQueuePCI *)vq, dev->isr_cfg);
}

static void wait_config_isr_status(YVirtioDevice *d, int64_t timeout_us)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    yvirtio_pci_wait_config_isr_status(dev, dev->isr_cfg, timeout_us);
}

static void queue_select(YVirtioDevice *d, uint16_t index)
{
    yvirtio_common_writew(yvirtio_pci_dev(d), YVIRTIO_PCI_COMMON_Q_SELECT, index);
}

static uint16_t get_queue_size(YVirtioDevice *d)
{
    return yvirtio_common_readw(yvirtio_pci_dev(d), YVIRTIO_PCI_COMMON_Q_SIZE);
}

static void set_queue_address(YVirtioDevice *d, YVirtQueue *vq)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    // Writes to the queue selected last, and does not select vq itself. Each address goes out in
    // two halves: 0x123456000 is written as 0x23456000 and then 0x1.
    yvirtio_common_writel(dev, YVIRTIO_PCI_COMMON_Q_DESCLO, vq->desc);
    yvirtio_common_writel(dev, YVIRTIO_PCI_COMMON_Q_DESCHI, vq->desc >> 32);
    yvirtio_common_writel(dev, YVIRTIO_PCI_COMMON_Q_AVAILLO, vq->avail);
    yvirtio_common_writel(dev, YVIRTIO_PCI_COMMON_Q_AVAILHI, vq->avail >> 32);
    yvirtio_common_writel(dev, YVIRTIO_PCI_COMMON_Q_USEDLO, vq->used);
    yvirtio_common_writel(dev, YVIRTIO_PCI_COMMON_Q_USEDHI, vq->used >> 32);
}

/* The queue is enabled last, once the device knows where its rings are. */
static YVirtQueue *virtqueue_setup(YVirtioDevice *d, YGuestAllocator *alloc, uint16_t index)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    // Selects the queue, allocates its rings and writes their addresses. The queue stays selected,
    // which the notify offset read and the enable write below depend on.
    YVirtQueue *vq = yvirtio_pci_virtqueue_setup_common(d, alloc, index);
    YVirtQueuePCI *vqpci = (YVirtQueuePCI *)vq;
    uint32_t notify_off = yvirtio_common_readw(dev, YVIRTIO_PCI_COMMON_Q_NOFF);
    // Each queue has its own doorbell, found by scaling its notify offset. With notify_cfg 0x3000,
    // a multiplier of 4 and a queue offset of 2, kicks go to 0x3000 + 2 * 4 = 0x3008. The result
    // is kept in the queue so that a kick needs no queue selection.
    vqpci->notify_offset = (uint32_t)(dev->notify_cfg + notify_off * dev->notify_multiplier);
    yvirtio_common_writew(dev, YVIRTIO_PCI_COMMON_Q_ENABLE, 1);
    return vq;
}

static void virtqueue_kick(YVirtioDevice *d, YVirtQueue *vq)
{
    YVirtioPCIDevice *dev = yvirtio_pci_dev(d);
    // The cast relies on every queue of this bus coming from the PCI setup, which allocates a
    // YVirtQueuePCI around it.
    YVirtQueuePCI *vqpci = (YVirtQueuePCI *)vq;
    ypci_io_writew(dev->pdev, dev->bar, vqpci->notify_offset, vq->index);
}

const YVirtioBus yvirtio_pci_modern = {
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
    .virtqueue_cleanup = yvirtio_pci_virtqueue_cleanup_common,
    .virtqueue_kick = virtqueue_kick,
};

static void set_config_vector(YVirtioPCIDevice *d, uint16_t entry)
{
    yvirtio_common_writew(d, YVIRTIO_PCI_COMMON_MSIX, entry);
    // The device reports VIRTIO_MSI_NO_VECTOR when it could not take the vector, so reading the
    // register back is how a refusal shows.
    uint16_t vector = yvirtio_common_readw(d, YVIRTIO_PCI_COMMON_MSIX);
    g_assert_cmphex(vector, !=, VIRTIO_MSI_NO_VECTOR);
}

static void set_queue_vector(YVirtioPCIDevice *d, uint16_t vq_idx, uint16_t entry)
{
    // Selects the queue itself and leaves it selected, so a caller working on another queue has to
    // select that one again.
    yvirtio_common_writew(d, YVIRTIO_PCI_COMMON_Q_SELECT, vq_idx);
    yvirtio_common_writew(d, YVIRTIO_PCI_COMMON_Q_MSIX, entry);
    uint16_t vector = yvirtio_common_readw(d, YVIRTIO_PCI_COMMON_Q_MSIX);
    g_assert_cmphex(vector, !=, VIRTIO_MSI_NO_VECTOR);
}

static const YVirtioPCIVectorOps yvirtio_pci_modern_vector_ops = {
    .set_config_vector = set_config_vector,
    .set_queue_vector = set_queue_vector,
};

/* ---- Detection ------------------------------------------------------ */

/* The first virtio capability of the type, from the head of the list; 0 for none. */
static uint8_t yvirtio_pci_find_structure(YPCIDevice *pdev, uint8_t cfg_type)
{
    uint8_t cap = ypci_find_capability(pdev, YPCI_CAP_ID_VNDR, 0);
    // A cap of 0 ends the walk before its type byte is read, so a list without a match returns 0.
    while (cap && ypci_config_readb(pdev, cap + YVIRTIO_PCI_CAP_CFG_TYPE) != cfg_type) {
        cap = ypci_find_capability(pdev, YPCI_CAP_ID_VNDR, cap);
    }
    return cap;
}

/* The structure's offset in its BAR, which must be the common configuration's. */
static bool yvirtio_pci_structure_offset(YVirtioPCIDevice *dev, uint8_t cfg_type,
                                         uint8_t *cap_out, uint32_t *offset)
{
    uint8_t cap = yvirtio_pci_find_structure(dev->pdev, cfg_type);
    if (!cap) {
        return false;
    }
    int bar = ypci_config_readb(dev->pdev, cap + YVIRTIO_PCI_CAP_BAR);
    // The common structure decides the BAR for the whole device, so it must be looked up before
    // the others, which are checked against it. One mapped BAR then serves every register access.
    if (cfg_type == YVIRTIO_PCI_CAP_COMMON_CFG) {
        dev->bar_idx = bar;
    } else {
        g_assert_cmpint(bar, ==, dev->bar_idx);
    }
    *offset = ypci_config_readl(dev->pdev, cap + YVIRTIO_PCI_CAP_OFFSET);
    *cap_out = cap;
    return true;
}

bool yvirtio_pci_init_virtio_1(YVirtioPCIDevice *dev)
{
    YPCIDevice *pdev = dev->pdev;
    if (ypci_config_readw(pdev, 0x00) != YVIRTIO_PCI_VENDOR) {
        return false;
    }
    uint16_t device_id = ypci_config_readw(pdev, 0x02);
    if (device_id < YVIRTIO_PCI_DEVICE_FIRST || device_id > YVIRTIO_PCI_DEVICE_LAST) {
        return false;
    }
    // IDs below 0x1040 do not encode the type, which is then taken from the subsystem ID. From
    // 0x1040 up the type is the distance from it: 0x1041 gives 1, a network device.
    dev->vdev.device_type = device_id < YVIRTIO_PCI_DEVICE_MODERN
                                ? ypci_config_readw(pdev, YPCI_SUBSYSTEM_ID)
                                : device_id - YVIRTIO_PCI_DEVICE_MODERN;

    uint8_t cap;
    // The order matters twice: the common lookup sets bar_idx for the later checks, and the notify
    // lookup has to be the last one before the multiplier is read.
    if (!yvirtio_pci_structure_offset(dev, YVIRTIO_PCI_CAP_COMMON_CFG, &cap,
                                      &dev->common_cfg) ||
        !yvirtio_pci_structure_offset(dev, YVIRTIO_PCI_CAP_NOTIFY_CFG, &cap,
                                      &dev->notify_cfg)) {
        return false;
    }
    // Here cap still points at the notify capability, which carries the multiplier after its
    // common fields. The next lookup overwrites cap.
    dev->notify_multiplier = ypci_config_readl(pdev, cap + YVIRTIO_PCI_NOTIFY_CAP_MULT);
    if (!yvirtio_pci_structure_offset(dev, YVIRTIO_PCI_CAP_ISR_CFG, &cap, &dev->isr_cfg) ||
        !yvirtio_pci_structure_offset(dev, YVIRTIO_PCI_CAP_DEVICE_CFG, &cap,
                                      &dev->device_cfg)) {
        return false;
    }
    // Reached only with all four structures found. On an earlier return the tables are not set,
    // and the caller installs the legacy ones.
    dev->vdev.bus = &yvirtio_pci_modern;
    dev->vector_ops = &yvirtio_pci_modern_vector_ops;
    dev->vdev.big_endian = false;
    return true;
}
