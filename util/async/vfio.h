/*
 * Direct access to one PCI device from this process through the kernel's
 * VFIO interface: a private container with the type-1 IOMMU, the device's
 * configuration region and six BARs, BAR mappings, one interrupt wired to
 * an event notifier, and the I/O virtual addresses (IOVAs) under which the
 * device reaches host memory by DMA.
 *
 * IOVA space is split by two water marks: fixed mappings (kept until
 * undone, recorded in a sorted array) grow upwards from 0x10000, temporary
 * mappings (not recorded, dropped all at once by a reset) grow downwards
 * from 2^39. `lock` guards the marks and the array; the three DMA calls
 * take it and may come from any thread. Opening, closing, BAR mappings,
 * configuration access and interrupt set-up belong to the thread that owns
 * the device and take no lock.
 *
 * Every kernel call goes through the host-OS seam (util/host-os.h), whose
 * sysfs and VFIO roots say where the device's IOMMU group is found.
 */
#ifndef UTIL_ASYNC_VFIO_H
#define UTIL_ASYNC_VFIO_H

#include <linux/vfio.h>
#include <stddef.h>
#include <stdint.h>

#include "util/emulator.h"
#include "util/async/event-notifier.h"
#include "util/error.h"
#include "util/thread.h"

/* A usable IOVA range the kernel reports; end is inclusive. */
typedef struct IOVAUsableRange {
    uint64_t start;
    uint64_t end;
} IOVAUsableRange;

/* One fixed mapping: page-aligned host memory and its device address. */
typedef struct IOVAMapping {
    void *host;
    size_t size;
    uint64_t iova;
} IOVAMapping;

typedef struct YOVAVFIOState {
    YovaMutex lock;
    int container_fd;
    int group_fd;
    int device_fd;
    RAMBlockNotifier ram_hooks;
    struct vfio_region_info config_region_info;
    struct vfio_region_info bar_region_info[6];
    IOVAUsableRange *iova_ranges;
    uint8_t iova_range_count;
    uint64_t low_water_mark;
    uint64_t high_water_mark;
    IOVAMapping *mappings; /* sorted by host, never overlapping */
    int nr_mappings;
} YOVAVFIOState;

/* Where fixed IOVAs start, and where temporary ones end. */
#define YOVA_VFIO_IOVA_MIN 0x10000ULL
#define YOVA_VFIO_IOVA_MAX (1ULL << 39)

/*
 * Opens the PCI device at the kernel's address ("0000:01:00.0"), with bus
 * mastering enabled; null with errp set on failure, nothing left open.
 */
YOVAVFIOState *yova_vfio_open_pci(const char *device, Error **errp);
void yova_vfio_close(YOVAVFIOState *s);

/*
 * Maps size bytes of BAR index from offset (host-page aligned), clipped
 * to the BAR's end; null with errp set on failure. Unmapping takes the
 * same offset and size.
 */
void *yova_vfio_pci_map_bar(YOVAVFIOState *s, int index, uint64_t offset, uint64_t size,
                            int prot, Error **errp);
void yova_vfio_pci_unmap_bar(YOVAVFIOState *s, int index, void *bar, uint64_t offset,
                             uint64_t size);

/* Wires VFIO interrupt index irq_type to e; 0 or -errno with errp set. */
int yova_vfio_pci_init_irq(YOVAVFIOState *s, EventNotifier *e, int irq_type, Error **errp);

/*
 * Makes [host, host + size) reachable by the device (both page aligned)
 * and stores its IOVA in *iova when iova is not null. An address inside a
 * fixed mapping answers that mapping's IOVA at once. 0, or -errno with
 * errp set.
 */
int yova_vfio_dma_map(YOVAVFIOState *s, void *host, size_t size, bool temporary, uint64_t *iova,
                      Error **errp);
/* Undoes the fixed mapping that holds host; anything else is left alone. */
void yova_vfio_dma_unmap(YOVAVFIOState *s, void *host);
/*
 * Drops every temporary mapping; only while no I/O uses one. 0 or -errno
 * (reported), the temporary area then kept.
 */
int yova_vfio_dma_reset_temporary(YOVAVFIOState *s);

#endif
