/*
 * Virtio devices that only need to be found and set up: balloon (5),
 * SCSI (8), console (3), and the vhost-user block (2), GPIO (41) and
 * SCMI (32) devices. They carry their IDs and queues, offer the common
 * ring features, and process nothing; no vhost-user protocol is spoken.
 * GPIO and SCMI exist only from version 1.0 of the standard on, so they
 * have no transitional PCI ID.
 */
#include "standin/hw/virtio.h"

#define VIDENT_QUEUE_SIZE 128

#define STANDIN_VIRTIO_IDENTITY(name_, id_, transitional_, class_, queues_) \
    const StandinVirtioKind name_ = { \
        .device_id = id_, \
        .transitional_id = transitional_, \
        .pci_class = class_, \
        .queues = queues_, \
        .queue_max = VIDENT_QUEUE_SIZE, \
        .features = 0, \
        .configure = nullptr, \
        .realize = nullptr, \
        .config_len = 0, \
        .config_refresh = nullptr, \
        .config_write = nullptr, \
        .queue_notify = nullptr, \
        .reset = nullptr, \
        .config_fields = nullptr, \
    }

/* Queues: inflate and deflate; control, event and one request queue; receive and transmit. */
STANDIN_VIRTIO_IDENTITY(standin_virtio_balloon_kind, 5, 0x1002, 0x00ff, 2);
STANDIN_VIRTIO_IDENTITY(standin_virtio_scsi_kind, 8, 0x1004, 0x0100, 3);
STANDIN_VIRTIO_IDENTITY(standin_virtio_serial_kind, 3, 0x1003, 0x0780, 2);
STANDIN_VIRTIO_IDENTITY(standin_vhost_user_blk_kind, 2, 0x1001, 0x0100, 1);
STANDIN_VIRTIO_IDENTITY(standin_vhost_user_gpio_kind, 41, 0, 0x00ff, 2);
STANDIN_VIRTIO_IDENTITY(standin_vhost_user_scmi_kind, 32, 0, 0x00ff, 2);
