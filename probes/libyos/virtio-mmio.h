/*
 * The virtio MMIO transport: a device behind a window of 32-bit registers
 * in guest memory, embedded in the board object that has the window.
 * Register version 1 sets a queue up through its page frame (QueuePFN);
 * version 2 has no such register and takes the queue's three area
 * addresses and QueueReady instead, and adds the upper halves of the
 * feature words.
 *
 * In the driver graph the transport is the node "virtio-mmio", contained
 * in its board and producing "virtio-bus", whose answer is the embedded
 * YVirtioDevice.
 */
#ifndef PROBES_LIBYOS_VIRTIO_MMIO_H
#define PROBES_LIBYOS_VIRTIO_MMIO_H

#include <stdint.h>

#include "probes/libyos/virtio.h"
#include "probes/libyos/yos-graph.h"

#define YVIRTIO_MMIO_MAGIC_VALUE 0x000
#define YVIRTIO_MMIO_VERSION 0x004
#define YVIRTIO_MMIO_DEVICE_ID 0x008
#define YVIRTIO_MMIO_HOST_FEATURES 0x010
#define YVIRTIO_MMIO_HOST_FEATURES_SEL 0x014
#define YVIRTIO_MMIO_GUEST_FEATURES 0x020
#define YVIRTIO_MMIO_GUEST_FEATURES_SEL 0x024
#define YVIRTIO_MMIO_GUEST_PAGE_SIZE 0x028
#define YVIRTIO_MMIO_QUEUE_SEL 0x030
#define YVIRTIO_MMIO_QUEUE_NUM_MAX 0x034
#define YVIRTIO_MMIO_QUEUE_NUM 0x038
#define YVIRTIO_MMIO_QUEUE_ALIGN 0x03C
#define YVIRTIO_MMIO_QUEUE_PFN 0x040
#define YVIRTIO_MMIO_QUEUE_READY 0x044
#define YVIRTIO_MMIO_QUEUE_NOTIFY 0x050
#define YVIRTIO_MMIO_INTERRUPT_STATUS 0x060
#define YVIRTIO_MMIO_INTERRUPT_ACK 0x064
#define YVIRTIO_MMIO_DEVICE_STATUS 0x070
#define YVIRTIO_MMIO_QUEUE_DESC_LOW 0x080
#define YVIRTIO_MMIO_QUEUE_DESC_HIGH 0x084
#define YVIRTIO_MMIO_QUEUE_DRIVER_LOW 0x090
#define YVIRTIO_MMIO_QUEUE_DRIVER_HIGH 0x094
#define YVIRTIO_MMIO_QUEUE_DEVICE_LOW 0x0A0
#define YVIRTIO_MMIO_QUEUE_DEVICE_HIGH 0x0A4
#define YVIRTIO_MMIO_DEVICE_SPECIFIC 0x100

typedef struct YVirtioMMIODevice {
    YOSGraphObject obj;
    YVirtioDevice vdev;
    YTestState *yts;
    uint64_t addr;
    uint32_t page_size; /* also the queues' alignment */
    uint32_t features;  /* the low half of the driver features last written */
    uint32_t version;
} YVirtioMMIODevice;

extern const YVirtioBus yvirtio_mmio;

/* On a record its embedding board zeroed; checks the magic value and version. */
void yvirtio_mmio_init_device(YVirtioMMIODevice *dev, YTestState *yts, uint64_t addr,
                              uint32_t page_size);

#endif
