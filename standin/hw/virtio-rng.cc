/*
 * The virtio entropy device (type 4): one request queue whose buffers are
 * all device-writable. Each chain is filled whole from the host's random
 * source and returned with the number of bytes written.
 */
#include <sys/random.h>

#include "standin/hw/virtio.h"
#include "util/macros.h"

#define VRNG_QUEUE_SIZE 256
#define VRNG_CHUNK 256

static void standin_vrng_fill(uint8_t *buf, size_t len)
{
    ssize_t got = getrandom(buf, len, GRND_NONBLOCK);
    for (size_t i = got > 0 ? (size_t)got : 0; i < len; i++) {
        buf[i] = g_random_int();
    }
}

static void standin_vrng_notify(StandinVirtioDevice *dev, uint16_t queue)
{
    StandinVirtq *vq = &dev->vqs[queue];
    StandinVirtqElem elem;
    standin_virtq_elem_init(&elem);
    while (standin_virtq_pop(dev, vq, &elem) > 0) {
        uint8_t chunk[VRNG_CHUNK];
        uint64_t written = 0;
        while (written < elem.in_len) {
            size_t n = MIN((uint64_t)sizeof(chunk), elem.in_len - written);
            standin_vrng_fill(chunk, n);
            written += standin_virtq_elem_write(dev, &elem, written, chunk, n);
        }
        standin_virtq_push(dev, vq, &elem, written);
    }
    standin_virtq_elem_clear(&elem);
}

const StandinVirtioKind standin_virtio_rng_kind = {
    .device_id = 4,
    .transitional_id = 0x1005,
    .pci_class = 0x00ff,
    .queues = 1,
    .queue_max = VRNG_QUEUE_SIZE,
    .features = 0,
    .configure = nullptr,
    .realize = nullptr,
    .config_len = 0,
    .config_refresh = nullptr,
    .config_write = nullptr,
    .queue_notify = standin_vrng_notify,
    .reset = nullptr,
    .config_fields = nullptr,
};
