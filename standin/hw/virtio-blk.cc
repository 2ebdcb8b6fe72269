/*
 * The virtio block device (type 2) over a drive of hw/drive.h: one request
 * queue of chains made of a 16-byte header (type, reserved, sector), the
 * data, and a status byte in the last device-writable byte. Where the
 * header, the data and the status fall in the chain's descriptors does not
 * matter: the device reads and writes the chain as two byte streams.
 *
 * Requests: IN reads the device-writable bytes before the status from
 * sector × 512 on, OUT writes the device-readable bytes after the header,
 * FLUSH syncs the drive, GET_ID returns the drive's id in up to 20 bytes
 * (zero-padded). A transfer that is not whole sectors or ends past the
 * capacity fails with IOERR, as does a write to a read-only drive (which
 * offers VIRTIO_BLK_F_RO); other types answer UNSUPP. A chain too short
 * to hold a header and a status byte is returned with nothing written.
 *
 * The configuration holds the capacity in 512-byte sectors, the segment
 * limit and the block size; the capacity can be changed by the test-only
 * trigger, which then raises the configuration-change interrupt.
 */
#include <string.h>

#include "standin/board-messages.h"
#include "standin/hw/drive.h"
#include "standin/hw/virtio.h"
#include "standin/options-messages.h"
#include "util/macros.h"

#define VBLK_QUEUE_SIZE 256
#define VBLK_SECTOR 512
#define VBLK_CHUNK 65536
#define VBLK_ID_BYTES 20

/* Feature bits. */
#define VBLK_F_SEG_MAX 2
#define VBLK_F_RO 5
#define VBLK_F_BLK_SIZE 6
#define VBLK_F_FLUSH 9

/* Request types and status values. */
#define VBLK_T_IN 0
#define VBLK_T_OUT 1
#define VBLK_T_FLUSH 4
#define VBLK_T_GET_ID 8
#define VBLK_S_OK 0
#define VBLK_S_IOERR 1
#define VBLK_S_UNSUPP 2

/* The request header at the start of the device-readable bytes. */
typedef struct StandinVirtioBlkReq {
    uint32_t type;
    uint32_t reserved;
    uint64_t sector;
} StandinVirtioBlkReq;
static_assert(sizeof(StandinVirtioBlkReq) == 16);
static_assert(offsetof(StandinVirtioBlkReq, sector) == 8);

/* Configuration: capacity, size_max, seg_max, geometry, blk_size. */
#define VBLK_CFG_CAPACITY 0
#define VBLK_CFG_SEG_MAX 12
#define VBLK_CFG_BLK_SIZE 20
#define VBLK_CFG_LEN 24

typedef struct VirtioBlk {
    StandinDrive *drive;
    uint64_t capacity; /* sectors, as the configuration reports them */
    uint8_t *bounce;   /* VBLK_CHUNK bytes */
} VirtioBlk;

static VirtioBlk *vblk_of(StandinVirtioDevice *dev)
{
    return (VirtioBlk *)dev->kind_opaque;
}

static void vblk_put(uint8_t *p, uint64_t value, unsigned size)
{
    for (unsigned i = 0; i < size; i++) {
        p[i] = value >> (8 * i);
    }
}

static void vblk_config_refresh(StandinVirtioDevice *dev)
{
    vblk_put(dev->config + VBLK_CFG_CAPACITY, vblk_of(dev)->capacity, 8);
    vblk_put(dev->config + VBLK_CFG_SEG_MAX, VBLK_QUEUE_SIZE - 2, 4);
    vblk_put(dev->config + VBLK_CFG_BLK_SIZE, VBLK_SECTOR, 4);
}

/* IN or OUT of len bytes at sector; counts the bytes put into guest buffers. */
static uint8_t vblk_transfer(StandinVirtioDevice *dev, const StandinVirtqElem *elem,
                             bool is_write, uint64_t sector, uint64_t len, uint64_t *written)
{
    VirtioBlk *b = vblk_of(dev);
    if (is_write && standin_drive_read_only(b->drive)) {
        return VBLK_S_IOERR;
    }
    if (len % VBLK_SECTOR || sector > b->capacity || len / VBLK_SECTOR > b->capacity - sector) {
        return VBLK_S_IOERR;
    }
    uint64_t offset = sector * VBLK_SECTOR;
    for (uint64_t done = 0; done < len;) {
        size_t n = MIN((uint64_t)VBLK_CHUNK, len - done);
        int ret;
        if (is_write) {
            standin_virtq_elem_read(dev, elem, sizeof(StandinVirtioBlkReq) + done, b->bounce,
                                    n);
            ret = standin_drive_write(b->drive, offset + done, b->bounce, n);
        } else {
            ret = standin_drive_read(b->drive, offset + done, b->bounce, n);
            if (ret == 0) {
                *written += standin_virtq_elem_write(dev, elem, done, b->bounce, n);
            }
        }
        if (ret < 0) {
            return VBLK_S_IOERR;
        }
        done += n;
    }
    return VBLK_S_OK;
}

static uint8_t vblk_get_id(StandinVirtioDevice *dev, const StandinVirtqElem *elem,
                           uint64_t room, uint64_t *written)
{
    char id[VBLK_ID_BYTES] = {};
    const char *name = standin_drive_id(vblk_of(dev)->drive);
    memcpy(id, name, MIN(strlen(name), sizeof(id)));
    *written += standin_virtq_elem_write(dev, elem, 0, id, MIN(room, sizeof(id)));
    return VBLK_S_OK;
}

/* Serves one request; returns the bytes written into the chain. */
static uint64_t vblk_request(StandinVirtioDevice *dev, const StandinVirtqElem *elem)
{
    uint8_t raw[sizeof(StandinVirtioBlkReq)];
    if (elem->in_len < 1 ||
        standin_virtq_elem_read(dev, elem, 0, raw, sizeof(raw)) < sizeof(raw)) {
        return 0;
    }
    uint32_t type = standin_virtio_load(dev, raw + offsetof(StandinVirtioBlkReq, type), 4);
    uint64_t sector = standin_virtio_load(dev, raw + offsetof(StandinVirtioBlkReq, sector), 8);
    uint64_t data_in = elem->in_len - 1;
    uint64_t data_out = elem->out_len - sizeof(raw);
    uint64_t written = 0;
    uint8_t status;
    switch (type) {
    case VBLK_T_IN:
        status = vblk_transfer(dev, elem, false, sector, data_in, &written);
        break;
    case VBLK_T_OUT:
        status = vblk_transfer(dev, elem, true, sector, data_out, &written);
        break;
    case VBLK_T_FLUSH:
        status = standin_drive_flush(vblk_of(dev)->drive) < 0 ? VBLK_S_IOERR : VBLK_S_OK;
        break;
    case VBLK_T_GET_ID:
        status = vblk_get_id(dev, elem, data_in, &written);
        break;
    default:
        status = VBLK_S_UNSUPP;
        break;
    }
    return written + standin_virtq_elem_write(dev, elem, data_in, &status, 1);
}

static void vblk_notify(StandinVirtioDevice *dev, uint16_t queue)
{
    StandinVirtq *vq = &dev->vqs[queue];
    StandinVirtqElem elem;
    standin_virtq_elem_init(&elem);
    while (standin_virtq_pop(dev, vq, &elem) > 0) {
        standin_virtq_push(dev, vq, &elem, vblk_request(dev, &elem));
    }
    standin_virtq_elem_clear(&elem);
}

static bool vblk_configure(StandinMachine *m, GHashTable *props, StandinVirtioParams *params,
                           Error **errp)
{
    const char *id = (const char *)g_hash_table_lookup(props, "drive");
    if (!id) {
        error_setg(errp, STANDIN_MSG_MISSING_KEY, "virtio-blk", "drive");
        return false;
    }
    StandinDrive *drive = standin_drive_find(m, id);
    if (!drive) {
        error_setg(errp, STANDIN_MSG_DRIVE_UNKNOWN, id);
        return false;
    }
    VirtioBlk *b = (VirtioBlk *)standin_device_state_new(m, sizeof(VirtioBlk));
    b->drive = drive;
    b->capacity = standin_drive_size(drive) / VBLK_SECTOR;
    b->bounce = (uint8_t *)standin_device_state_new(m, VBLK_CHUNK);
    if (standin_drive_read_only(drive)) {
        params->features |= 1ull << VBLK_F_RO;
    }
    params->opaque = b;
    return true;
}

void standin_virtio_blk_set_capacity(StandinVirtioDevice *dev, uint64_t sectors)
{
    g_assert(dev->kind == &standin_virtio_blk_kind);
    /* Byte offsets of every sector must stay representable. */
    vblk_of(dev)->capacity = MIN(sectors, UINT64_MAX / VBLK_SECTOR);
    standin_virtio_config_changed(dev);
}

/* capacity, size_max, seg_max, geometry (cylinders, heads, sectors), blk_size */
static const uint8_t vblk_config_fields[] = {8, 4, 4, 2, 1, 1, 4, 0};

const StandinVirtioKind standin_virtio_blk_kind = {
    .device_id = 2,
    .transitional_id = 0x1001,
    .pci_class = 0x0100,
    .queues = 1,
    .queue_max = VBLK_QUEUE_SIZE,
    .features = 1ull << VBLK_F_SEG_MAX | 1ull << VBLK_F_BLK_SIZE | 1ull << VBLK_F_FLUSH,
    .configure = vblk_configure,
    .realize = nullptr,
    .config_len = VBLK_CFG_LEN,
    .config_refresh = vblk_config_refresh,
    .config_write = nullptr,
    .queue_notify = vblk_notify,
    .reset = nullptr,
    .config_fields = vblk_config_fields,
};
