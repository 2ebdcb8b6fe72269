/*
 * The stand-in's virtio devices: the device core every transport shares
 * (status, feature negotiation, interrupt status, configuration space) and
 * the split-ring engine that walks descriptor chains in guest RAM and
 * returns used elements.
 *
 * Layouts follow the Virtio 1.x split virtqueue: a descriptor table of
 * 16-byte entries, the available ring (flags, idx, ring[num], used_event)
 * and the used ring (flags, idx, 8-byte elements, avail_event). The ring
 * is little-endian once VERSION_1 is negotiated; before that (a legacy
 * device) it is in the guest's own byte order.
 *
 * Every address the engine touches is checked against guest RAM first.
 * A ring that breaks the rules (a loop, an index past the queue size, a
 * nested or misshapen indirect table, a readable descriptor after a
 * writable one, a buffer outside RAM, an available index that jumped by
 * more than the queue size) stops that queue: the device logs the reason
 * and, once VERSION_1 is negotiated, sets DEVICE_NEEDS_RESET and raises a
 * configuration-change interrupt. The walk is bounded by the queue size
 * (or by the indirect table's length), so it always ends.
 *
 * Transports (MMIO, PCI) own their registers and deliver interrupts
 * through the hooks of StandinVirtioTransport; device kinds (entropy,
 * block, network...) fill StandinVirtioKind.
 */
#ifndef STANDIN_HW_VIRTIO_H
#define STANDIN_HW_VIRTIO_H

#include <glib.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "standin/machine.h"
#include "util/error.h"

/* Device status bits. */
#define STANDIN_VIRTIO_ACKNOWLEDGE 0x01
#define STANDIN_VIRTIO_DRIVER 0x02
#define STANDIN_VIRTIO_DRIVER_OK 0x04
#define STANDIN_VIRTIO_FEATURES_OK 0x08
#define STANDIN_VIRTIO_NEEDS_RESET 0x40
#define STANDIN_VIRTIO_FAILED 0x80

/* Feature bits shared by every kind. */
#define STANDIN_VIRTIO_F_INDIRECT_DESC 28
#define STANDIN_VIRTIO_F_EVENT_IDX 29
#define STANDIN_VIRTIO_F_VERSION_1 32

/* Interrupt status bits (MMIO InterruptStatus, PCI ISR). */
#define STANDIN_VIRTIO_ISR_QUEUE 0x1
#define STANDIN_VIRTIO_ISR_CONFIG 0x2

#define STANDIN_VIRTIO_NO_VECTOR 0xffff
#define STANDIN_VIRTIO_CONFIG_MAX 64

/* Ring layout. */
#define STANDIN_VRING_DESC_F_NEXT 1
#define STANDIN_VRING_DESC_F_WRITE 2
#define STANDIN_VRING_DESC_F_INDIRECT 4
#define STANDIN_VRING_AVAIL_F_NO_INTERRUPT 1
#define STANDIN_VRING_USED_F_NO_NOTIFY 1
#define STANDIN_VRING_QUEUE_MAX 32768

#define STANDIN_VIRTIO_MMIO_PATH "/machine/virtio-mmio"

typedef struct StandinVringDesc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
} StandinVringDesc;
static_assert(sizeof(StandinVringDesc) == 16);
static_assert(offsetof(StandinVringDesc, len) == 8);
static_assert(offsetof(StandinVringDesc, flags) == 12);
static_assert(offsetof(StandinVringDesc, next) == 14);

/* avail: flags at 0, idx at 2, ring at 4, used_event after the ring. */
#define STANDIN_VRING_AVAIL_IDX 2
#define STANDIN_VRING_AVAIL_RING 4
/* used: flags at 0, idx at 2, elements of 8 bytes from 4, avail_event after them. */
#define STANDIN_VRING_USED_IDX 2
#define STANDIN_VRING_USED_RING 4
#define STANDIN_VRING_USED_ELEM 8

static inline uint64_t standin_vring_avail_size(uint16_t num)
{
    return STANDIN_VRING_AVAIL_RING + 2ull * num + 2;
}

static inline uint64_t standin_vring_used_size(uint16_t num)
{
    return STANDIN_VRING_USED_RING + (uint64_t)STANDIN_VRING_USED_ELEM * num + 2;
}

typedef struct StandinVirtioDevice StandinVirtioDevice;

/*
 * What one device of a kind is made of, from its "-device" properties:
 * its queue count, the features it adds to the kind's, and its own state
 * (a drive, a network back-end).
 */
typedef struct StandinVirtioParams {
    uint16_t queues;
    uint64_t features;
    void *opaque;
} StandinVirtioParams;

typedef struct StandinVirtq {
    uint16_t num_max;
    uint16_t num; /* 0: not set up */
    bool ready;
    bool broken;
    uint64_t desc, avail, used;
    uint16_t last_avail; /* the next available index the device reads */
    uint16_t used_idx;
    uint16_t vector;
    uint64_t notifications; /* driver notifications received (a test query) */
    uint32_t legacy_pfn;    /* a legacy transport's page frame, as written */
} StandinVirtq;

/* One buffer of a chain: guest address and length. */
typedef struct StandinVirtioSeg {
    uint64_t addr;
    uint32_t len;
} StandinVirtioSeg;

/* A chain taken from the available ring. */
typedef struct StandinVirtqElem {
    uint16_t head;
    GArray *out; /* StandinVirtioSeg, device-readable */
    GArray *in;  /* StandinVirtioSeg, device-writable */
    uint64_t out_len, in_len;
} StandinVirtqElem;

/* What a device kind adds to the core. */
typedef struct StandinVirtioKind {
    uint16_t device_id;
    uint16_t transitional_id; /* the PCI device ID before version 1.0, or 0 */
    uint16_t pci_class;
    uint16_t queues;
    uint16_t queue_max;
    uint64_t features; /* beside INDIRECT_DESC, EVENT_IDX and VERSION_1 */
    /*
     * Fills params from the device's properties; none: the kind's queues
     * and features. params arrives filled with those.
     */
    bool (*configure)(StandinMachine *m, GHashTable *props, StandinVirtioParams *params,
                      Error **errp);
    /* Runs once the device exists (its state is in kind_opaque); none: nothing to do. */
    void (*realize)(StandinVirtioDevice *dev);
    /* Device configuration of config_len bytes, read after a refresh. */
    size_t config_len;
    void (*config_refresh)(StandinVirtioDevice *dev);
    void (*config_write)(StandinVirtioDevice *dev, uint32_t offset, const uint8_t *data,
                         unsigned size);
    void (*queue_notify)(StandinVirtioDevice *dev, uint16_t queue);
    void (*reset)(StandinVirtioDevice *dev);
    /*
     * The configuration's fields, their sizes in bytes in order, ending
     * with 0: where a legacy big-endian guest sees bytes turned around.
     * None: each access is turned as one field.
     */
    const uint8_t *config_fields;
} StandinVirtioKind;

/* What a transport does for the core. */
typedef struct StandinVirtioTransport {
    /* Sends an interrupt: a queue's vector, or the configuration's. */
    void (*notify)(StandinVirtioDevice *dev, uint16_t vector);
    /* False while the device may not touch guest memory (PCI bus mastering off). */
    bool (*may_dma)(StandinVirtioDevice *dev);
    /* True while the transport has per-queue vectors (PCI MSI-X). */
    bool (*has_vectors)(StandinVirtioDevice *dev);
} StandinVirtioTransport;

struct StandinVirtioDevice {
    StandinMachine *m;
    StandinObject *obj;
    const StandinVirtioKind *kind;
    const StandinVirtioTransport *transport;
    void *transport_opaque;
    void *kind_opaque;
    bool modern_only; /* refuses FEATURES_OK without VERSION_1 */
    bool legacy_only; /* never offers VERSION_1 */
    uint64_t host_features;
    uint64_t guest_features;
    uint8_t status;
    uint8_t isr;
    uint16_t config_vector;
    uint32_t config_generation;
    uint8_t *config; /* kind->config_len bytes */
    uint16_t nqueues;
    StandinVirtq *vqs;
    bool queue_size_defaults_to_max; /* PCI: queue_size starts at the maximum */
    bool no_notify_switch;           /* test-only: set VIRTQ_USED_F_NO_NOTIFY */
    const char *broken_reason; /* the last malformed-ring reason (static), for the tests */
    /* A test-only configuration change waiting for the clock (see below). */
    bool trigger_pending;
    bool trigger_hooked;
    int64_t trigger_at;
    uint64_t trigger_value;
};

/* A device of the kind, on a transport; lives as long as the machine. params may be none. */
StandinVirtioDevice *standin_virtio_device_new(StandinMachine *m, StandinObject *obj,
                                               const StandinVirtioKind *kind,
                                               const StandinVirtioParams *params,
                                               const StandinVirtioTransport *transport,
                                               void *transport_opaque, bool legacy_only,
                                               bool modern_only);

/* True once VERSION_1 is negotiated: little-endian ring and configuration. */
bool standin_virtio_is_modern(const StandinVirtioDevice *dev);
/* True when the driver accepted the feature bit. */
bool standin_virtio_has_feature(const StandinVirtioDevice *dev, unsigned bit);
/*
 * The device's own structures in guest buffers (request headers, network
 * headers, control commands): little-endian once modern, the guest's order
 * before, as the ring.
 */
uint64_t standin_virtio_load(const StandinVirtioDevice *dev, const uint8_t *p, unsigned size);
void standin_virtio_store(const StandinVirtioDevice *dev, uint8_t *p, uint64_t value,
                          unsigned size);
void standin_virtio_reset(StandinVirtioDevice *dev);
/* A status write; 0 resets, FEATURES_OK is refused for features not offered. */
void standin_virtio_set_status(StandinVirtioDevice *dev, uint8_t status);
uint32_t standin_virtio_features_word(const StandinVirtioDevice *dev, uint32_t sel);
void standin_virtio_set_features_word(StandinVirtioDevice *dev, uint32_t sel, uint32_t value);

/* Configuration space, in the order the transport reads it (legacy: guest order). */
uint64_t standin_virtio_config_read(StandinVirtioDevice *dev, uint32_t offset, unsigned size,
                                    bool swap_to_guest);
void standin_virtio_config_write(StandinVirtioDevice *dev, uint32_t offset, uint64_t value,
                                 unsigned size, bool swap_from_guest);
/* Raises the configuration-change interrupt (ISR bit 1, the configuration vector). */
void standin_virtio_config_changed(StandinVirtioDevice *dev);

/* The driver's notification of a queue: counted, then processed. */
void standin_virtio_queue_notify(StandinVirtioDevice *dev, uint16_t queue);
/* The legacy page-frame layout: descriptors, avail, used aligned to align. */
void standin_virtq_set_legacy(StandinVirtioDevice *dev, uint16_t queue, uint64_t base,
                              uint64_t align);
/* Test-only: starts a queue's indices at idx (the driver must do the same). */
void standin_virtq_set_start_index(StandinVirtioDevice *dev, uint16_t queue, uint16_t idx);

/*
 * Takes the next chain of a ready queue: 1 with elem filled, 0 when the
 * ring is empty (or the queue unusable), -1 when the ring is malformed
 * (the queue is then stopped).
 */
int standin_virtq_pop(StandinVirtioDevice *dev, StandinVirtq *vq, StandinVirtqElem *elem);
/*
 * Gives back the chain taken last, unused, so the next pop takes it again
 * (a receive buffer too small for the frame at hand stays for the next).
 */
void standin_virtq_unpop(StandinVirtioDevice *dev, StandinVirtq *vq);
/* Returns a chain as used with len bytes written, then interrupts as the driver asked. */
void standin_virtq_push(StandinVirtioDevice *dev, StandinVirtq *vq,
                        const StandinVirtqElem *elem, uint32_t len);
void standin_virtq_elem_init(StandinVirtqElem *elem);
void standin_virtq_elem_clear(StandinVirtqElem *elem);
/* Copies between a chain's buffers and host memory; returns the bytes copied. */
size_t standin_virtq_elem_read(StandinVirtioDevice *dev, const StandinVirtqElem *elem,
                               uint64_t offset, void *buf, size_t len);
size_t standin_virtq_elem_write(StandinVirtioDevice *dev, const StandinVirtqElem *elem,
                                uint64_t offset, const void *buf, size_t len);

/*
 * The pure chain walker, also used by the fuzz target: reads the chain at
 * head of a table of num descriptors at desc. Returns false with the reason
 * set when the chain is malformed.
 */
typedef struct StandinVringView {
    StandinMachine *m;
    bool little_endian;
    bool indirect_ok;
} StandinVringView;
bool standin_vring_walk(const StandinVringView *v, uint64_t desc, uint16_t num, uint16_t head,
                        StandinVirtqElem *elem, const char **reason);

/*
 * The MMIO transport; version 1 is the legacy layout. Without a kind the
 * slot is empty (device ID 0) until a device is plugged in.
 */
StandinVirtioDevice *standin_virtio_mmio_new(StandinMachine *m, StandinObject *obj,
                                             uint64_t base, const StandinVirtioKind *kind,
                                             unsigned version);
/* The board's slot: "/machine/virtio-mmio" at base, the machine's virtio_mmio. */
void standin_virtio_mmio_board_init(StandinMachine *m, uint64_t base, unsigned version);
/* Puts a device of the kind in the board's empty slot. */
bool standin_virtio_mmio_plug(StandinMachine *m, const StandinVirtioKind *kind,
                              const StandinVirtioParams *params, StandinVirtioDevice **dev,
                              Error **errp);

/* "-device" constructors of the PCI and device forms (hw/virtio-devices.cc). */
StandinObject *standin_virtio_pci_create(StandinMachine *m, const char *driver,
                                         const char *path, GHashTable *props,
                                         const StandinVirtioKind *kind,
                                         const char *const *extra_keys, Error **errp);
StandinObject *standin_virtio_mmio_create(StandinMachine *m, const char *driver,
                                          const char *path, GHashTable *props,
                                          const StandinVirtioKind *kind,
                                          const char *const *extra_keys, Error **errp);
/* The device of an object these constructors made. */
StandinVirtioDevice *standin_virtio_device_of(StandinObject *obj);
/* The virtio device of a "-device" object by path, or none when it is not one. */
StandinVirtioDevice *standin_virtio_device_find(StandinMachine *m, const char *path);

/*
 * Test-only: changes the device's configuration once the virtual clock has
 * moved delay_ns on (at once for 0): a block device's capacity to value
 * sectors, a network device's link to up (value 1) or down (0). False for
 * a device of another kind.
 */
bool standin_virtio_config_trigger(StandinVirtioDevice *dev, uint64_t value, int64_t delay_ns);

/* Device kinds. */
extern const StandinVirtioKind standin_virtio_rng_kind;
extern const StandinVirtioKind standin_virtio_blk_kind;
extern const StandinVirtioKind standin_virtio_net_kind;
extern const StandinVirtioKind standin_virtio_balloon_kind;
extern const StandinVirtioKind standin_virtio_scsi_kind;
extern const StandinVirtioKind standin_virtio_serial_kind;
extern const StandinVirtioKind standin_vhost_user_blk_kind;
extern const StandinVirtioKind standin_vhost_user_gpio_kind;
extern const StandinVirtioKind standin_vhost_user_scmi_kind;

/* Test-only: a new capacity in sectors, then the configuration-change interrupt. */
void standin_virtio_blk_set_capacity(StandinVirtioDevice *dev, uint64_t sectors);
/* Test-only: the network link up or down, then the configuration-change interrupt. */
void standin_virtio_net_set_link(StandinVirtioDevice *dev, bool up);

/* What the network device counts, for the tests. */
typedef struct StandinVirtioNetStats {
    uint64_t dropped_waiting; /* frames dropped while no receive buffer was posted */
    uint64_t dropped_too_big; /* frames larger than the buffer or the back-end allows */
    uint16_t active_pairs;    /* as set through the control queue */
} StandinVirtioNetStats;
StandinVirtioNetStats standin_virtio_net_stats(StandinVirtioDevice *dev);

#endif
