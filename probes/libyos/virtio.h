/*
 * The transport-independent half of the guest-side virtio driver: the
 * device record every transport embeds, the table of transport operations,
 * the status handshake, feature negotiation, configuration reads, and split
 * virtqueues in guest memory with their chains, indirect tables, event
 * index, notification, harvesting and bounded waits.
 *
 * Every ring field is read or written on its own through the instance:
 * raw little-endian bytes once VERSION_1 is negotiated, a typed access in
 * the guest's own byte order before. The host keeps only next_free,
 * free_count and last_used; everything else is read back from guest memory.
 *
 * A queue hands out each descriptor once: adds take descriptors in
 * ascending order and never reclaim them, so callers stay within the
 * queue's size over its life. Nothing checks that bound.
 *
 * Failures are failed assertions of GLib's test framework. Everything runs
 * on the check's one thread.
 */
#ifndef PROBES_LIBYOS_VIRTIO_H
#define PROBES_LIBYOS_VIRTIO_H

#include <stdbool.h>
#include <stdint.h>

typedef struct YTestState YTestState;
typedef struct YGuestAllocator YGuestAllocator;

#define VIRTIO_ID_NET 1
#define VIRTIO_ID_BLOCK 2
#define VIRTIO_ID_CONSOLE 3
#define VIRTIO_ID_RNG 4
#define VIRTIO_ID_BALLOON 5
#define VIRTIO_ID_SCSI 8
#define VIRTIO_ID_SCMI 32
#define VIRTIO_ID_GPIO 41

#define VIRTIO_CONFIG_S_ACKNOWLEDGE 1
#define VIRTIO_CONFIG_S_DRIVER 2
#define VIRTIO_CONFIG_S_DRIVER_OK 4
#define VIRTIO_CONFIG_S_FEATURES_OK 8

#define VIRTIO_RING_F_INDIRECT_DESC 28
#define VIRTIO_RING_F_EVENT_IDX 29
#define YVIRTIO_F_BAD_FEATURE 0x40000000ull
#define VIRTIO_F_VERSION_1 32

#define VRING_DESC_F_NEXT 1
#define VRING_DESC_F_WRITE 2
#define VRING_DESC_F_INDIRECT 4
#define VRING_USED_F_NO_NOTIFY 1

#define VIRTIO_MSI_NO_VECTOR 0xffff

typedef struct YVirtioBus YVirtioBus;
typedef struct YVirtQueue YVirtQueue;

typedef struct YVirtioDevice {
    const YVirtioBus *bus;
    uint16_t device_type;
    uint64_t features; /* the driver features last negotiated */
    bool big_endian;   /* the device configuration is big-endian (legacy PCI) */
    bool features_negotiated;
} YVirtioDevice;

struct YVirtQueue {
    YVirtioDevice *vdev;
    uint64_t desc;
    uint64_t avail;
    uint64_t used;
    uint16_t index;
    uint32_t size; /* a non-zero power of two */
    uint32_t next_free;
    uint32_t free_count;
    uint32_t align; /* of the used ring */
    uint16_t last_used;
    bool indirect;
    bool event;
};

struct YVirtioBus {
    uint8_t (*config_readb)(YVirtioDevice *d, uint64_t addr);
    uint16_t (*config_readw)(YVirtioDevice *d, uint64_t addr);
    uint32_t (*config_readl)(YVirtioDevice *d, uint64_t addr);
    uint64_t (*config_readq)(YVirtioDevice *d, uint64_t addr);
    uint64_t (*get_features)(YVirtioDevice *d);
    void (*set_features)(YVirtioDevice *d, uint64_t features);
    uint64_t (*get_guest_features)(YVirtioDevice *d);
    uint8_t (*get_status)(YVirtioDevice *d);
    void (*set_status)(YVirtioDevice *d, uint8_t status);
    /* Acknowledges the interrupt when it has fired. */
    bool (*get_queue_isr_status)(YVirtioDevice *d, YVirtQueue *vq);
    void (*wait_config_isr_status)(YVirtioDevice *d, int64_t timeout_us);
    void (*queue_select)(YVirtioDevice *d, uint16_t index);
    uint16_t (*get_queue_size)(YVirtioDevice *d);
    void (*set_queue_address)(YVirtioDevice *d, YVirtQueue *vq);
    YVirtQueue *(*virtqueue_setup)(YVirtioDevice *d, YGuestAllocator *alloc, uint16_t index);
    void (*virtqueue_cleanup)(YVirtQueue *vq, YGuestAllocator *alloc);
    void (*virtqueue_kick)(YVirtioDevice *d, YVirtQueue *vq);
};

/* An indirect table being filled; the caller g_frees it and returns desc to the allocator. */
typedef struct YVRingIndirectTable {
    uint64_t desc;
    uint16_t index;
    uint16_t elem;
} YVRingIndirectTable;

uint8_t yvirtio_config_readb(YVirtioDevice *d, uint64_t addr);
uint16_t yvirtio_config_readw(YVirtioDevice *d, uint64_t addr);
uint32_t yvirtio_config_readl(YVirtioDevice *d, uint64_t addr);
uint64_t yvirtio_config_readq(YVirtioDevice *d, uint64_t addr);
uint64_t yvirtio_get_features(YVirtioDevice *d);
void yvirtio_set_features(YVirtioDevice *d, uint64_t features);
bool yvirtio_is_big_endian(YVirtioDevice *d);

void yvirtio_reset(YVirtioDevice *d);
void yvirtio_set_acknowledge(YVirtioDevice *d);
void yvirtio_set_driver(YVirtioDevice *d);
void yvirtio_set_driver_ok(YVirtioDevice *d);
/* Reset, acknowledge, driver: the device is left at status 3. */
void yvirtio_start_device(YVirtioDevice *vdev);

/* Timeouts are in microseconds of the host's monotonic clock; the guest clock stays. */
void yvirtio_wait_queue_isr(YTestState *yts, YVirtioDevice *d, YVirtQueue *vq,
                            int64_t timeout_us);
uint8_t yvirtio_wait_status_byte_no_isr(YTestState *yts, YVirtioDevice *d, YVirtQueue *vq,
                                        uint64_t addr, int64_t timeout_us);
void yvirtio_wait_used_elem(YTestState *yts, YVirtioDevice *d, YVirtQueue *vq,
                            uint32_t desc_idx, uint32_t *len, int64_t timeout_us);
void yvirtio_wait_config_isr(YVirtioDevice *d, int64_t timeout_us);

YVirtQueue *yvirtqueue_setup(YVirtioDevice *d, YGuestAllocator *alloc, uint16_t index);
void yvirtqueue_cleanup(const YVirtioBus *bus, YVirtQueue *vq, YGuestAllocator *alloc);

/* The ring memory of a queue of size entries whose used ring is aligned to align. */
uint32_t yvring_size(uint32_t size, uint32_t align);
void yvring_init(YTestState *yts, const YGuestAllocator *alloc, YVirtQueue *vq, uint64_t addr);
YVRingIndirectTable *yvring_indirect_desc_setup(YTestState *yts, YVirtioDevice *d,
                                                YGuestAllocator *alloc, uint16_t elem);
void yvring_indirect_desc_add(YVirtioDevice *d, YTestState *yts, YVRingIndirectTable *indirect,
                              uint64_t data, uint32_t len, bool write);
uint32_t yvirtqueue_add(YTestState *yts, YVirtQueue *vq, uint64_t data, uint32_t len,
                        bool write, bool next);
uint32_t yvirtqueue_add_indirect(YTestState *yts, YVirtQueue *vq,
                                 YVRingIndirectTable *indirect);
void yvirtqueue_kick(YTestState *yts, YVirtioDevice *d, YVirtQueue *vq, uint32_t free_head);
bool yvirtqueue_get_buf(YTestState *yts, YVirtQueue *vq, uint32_t *desc_idx, uint32_t *len);
void yvirtqueue_set_used_event(YTestState *yts, YVirtQueue *vq, uint16_t idx);

#endif
