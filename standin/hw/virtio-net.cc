/*
 * The virtio network device (type 1). Queues come in receive/transmit
 * pairs (receive 2i, transmit 2i + 1), then the control queue: three
 * queues without VIRTIO_NET_F_MQ, 2·pairs + 1 with it ("queue-pairs=N",
 * which offers the feature with max_virtqueue_pairs N). The control queue
 * is always there (VIRTIO_NET_F_CTRL_VQ): the driver library sets up three
 * queues even without MQ, and the third only exists with this feature.
 *
 * Every frame travels behind a network header: 10 bytes for a legacy
 * device without VIRTIO_NET_F_MRG_RXBUF, 12 otherwise (with num_buffers,
 * which the device sets to 1: it fills one buffer per frame). Received
 * frames get an otherwise zeroed header; a transmitted frame's header is
 * skipped.
 *
 * On a loopback back-end ("-netdev loopback") a frame transmitted on a
 * pair comes back on that pair's receive queue. While no receive buffer is
 * posted, frames wait in a backlog of VNET_BACKLOG_BYTES per pair; what
 * does not fit is dropped and counted. On a socket back-end transmitted
 * frames go to the peer and the peer's frames arrive on the first pair,
 * waiting in the back-end until a buffer is posted. A frame larger than a
 * posted buffer (or than the back-end's frame limit) is dropped and
 * counted; the buffer stays for the next frame.
 *
 * The control queue is the last of the pairs in use: queue 2·pairs once MQ
 * is negotiated, queue 2 without it (the queues above stay idle then). It
 * acknowledges VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET with a
 * pair count from 1 to the maximum once MQ is negotiated, and refuses any
 * other command. The configuration holds the MAC address ("mac=", or the
 * stand-in's own), the link status (changed by a test-only trigger) and
 * max_virtqueue_pairs.
 */
#include <string.h>

#include "standin/board-messages.h"
#include "standin/hw/net.h"
#include "standin/hw/virtio.h"
#include "standin/options-messages.h"
#include "util/cutils.h"
#include "util/macros.h"

#define VNET_QUEUE_SIZE 256
#define VNET_MAX_PAIRS 16
#define VNET_BACKLOG_BYTES 65536
#define VNET_LENGTH_BYTES 4

/* Feature bits. */
#define VNET_F_MAC 5
#define VNET_F_MRG_RXBUF 15
#define VNET_F_STATUS 16
#define VNET_F_CTRL_VQ 17
#define VNET_F_MQ 22

#define VNET_S_LINK_UP 1

/* Control commands. */
#define VNET_CTRL_MQ 4
#define VNET_CTRL_MQ_VQ_PAIRS_SET 0
#define VNET_OK 0
#define VNET_ERR 1

/* Configuration: mac, status, max_virtqueue_pairs. */
#define VNET_CFG_MAC 0
#define VNET_CFG_STATUS 6
#define VNET_CFG_MAX_PAIRS 8
#define VNET_CFG_LEN 10

/* The network header; the legacy form without mergeable buffers stops before num_buffers. */
typedef struct StandinVirtioNetHdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
    uint16_t num_buffers;
} StandinVirtioNetHdr;
static_assert(sizeof(StandinVirtioNetHdr) == 12);
static_assert(offsetof(StandinVirtioNetHdr, csum_offset) == 8);
static_assert(offsetof(StandinVirtioNetHdr, num_buffers) == 10);

/* The stand-in's own locally administered address. */
static const uint8_t vnet_default_mac[6] = {0x02, 0x59, 0x4f, 0x56, 0x41, 0x01};

/* Frames waiting for a receive buffer, each behind its 4-byte length. */
typedef struct VirtioNetBacklog {
    uint8_t *buf; /* VNET_BACKLOG_BYTES */
    size_t used;
} VirtioNetBacklog;

typedef struct VirtioNet {
    StandinVirtioDevice *dev;
    StandinNetdev *netdev; /* or none: frames go nowhere */
    uint8_t mac[6];
    uint16_t pairs; /* the maximum; 1 without MQ */
    uint16_t active_pairs;
    bool link_up;
    VirtioNetBacklog *backlog; /* per pair, loopback only */
    uint8_t *frame;            /* STANDIN_NET_MAX_FRAME bytes */
    uint64_t dropped_waiting, dropped_too_big;
} VirtioNet;

typedef enum VnetRx {
    VNET_RX_DONE,      /* delivered, or dropped as too big */
    VNET_RX_NO_BUFFER, /* the frame waits */
} VnetRx;

static VirtioNet *vnet_of(StandinVirtioDevice *dev)
{
    return (VirtioNet *)dev->kind_opaque;
}

static bool vnet_loopback(const VirtioNet *n)
{
    return n->netdev && standin_netdev_is_loopback(n->netdev);
}

static size_t vnet_hdr_len(StandinVirtioDevice *dev)
{
    bool short_hdr =
        !standin_virtio_is_modern(dev) && !standin_virtio_has_feature(dev, VNET_F_MRG_RXBUF);
    return short_hdr ? offsetof(StandinVirtioNetHdr, num_buffers) : sizeof(StandinVirtioNetHdr);
}

static void vnet_config_refresh(StandinVirtioDevice *dev)
{
    VirtioNet *n = vnet_of(dev);
    memcpy(dev->config + VNET_CFG_MAC, n->mac, sizeof(n->mac));
    uint16_t status = n->link_up ? VNET_S_LINK_UP : 0;
    dev->config[VNET_CFG_STATUS] = status;
    dev->config[VNET_CFG_STATUS + 1] = status >> 8;
    dev->config[VNET_CFG_MAX_PAIRS] = n->pairs;
    dev->config[VNET_CFG_MAX_PAIRS + 1] = n->pairs >> 8;
}

/* ---- the loopback backlog ---- */

static bool vnet_backlog_push(VirtioNetBacklog *b, const uint8_t *frame, size_t len)
{
    if (b->used + VNET_LENGTH_BYTES + len > VNET_BACKLOG_BYTES) {
        return false;
    }
    uint32_t l = len;
    memcpy(b->buf + b->used, &l, VNET_LENGTH_BYTES);
    memcpy(b->buf + b->used + VNET_LENGTH_BYTES, frame, len);
    b->used += VNET_LENGTH_BYTES + len;
    return true;
}

static const uint8_t *vnet_backlog_peek(const VirtioNetBacklog *b, size_t *len)
{
    if (b->used == 0) {
        return nullptr;
    }
    uint32_t l;
    memcpy(&l, b->buf, VNET_LENGTH_BYTES);
    *len = l;
    return b->buf + VNET_LENGTH_BYTES;
}

static void vnet_backlog_drop(VirtioNetBacklog *b)
{
    size_t len;
    if (vnet_backlog_peek(b, &len)) {
        size_t whole = VNET_LENGTH_BYTES + len;
        memmove(b->buf, b->buf + whole, b->used - whole);
        b->used -= whole;
    }
}

/* ---- receive ---- */

/* Puts one frame into the next buffer of the pair's receive queue. */
static VnetRx vnet_receive(VirtioNet *n, uint16_t pair, const uint8_t *frame, size_t len)
{
    StandinVirtioDevice *dev = n->dev;
    StandinVirtq *vq = &dev->vqs[2 * pair];
    StandinVirtqElem elem;
    standin_virtq_elem_init(&elem);
    VnetRx result = VNET_RX_NO_BUFFER;
    if (standin_virtq_pop(dev, vq, &elem) > 0) {
        size_t hdr_len = vnet_hdr_len(dev);
        result = VNET_RX_DONE;
        if (hdr_len + len > elem.in_len) {
            n->dropped_too_big++;
            standin_virtq_unpop(dev, vq);
        } else {
            uint8_t hdr[sizeof(StandinVirtioNetHdr)] = {};
            if (hdr_len == sizeof(hdr)) {
                standin_virtio_store(dev, hdr + offsetof(StandinVirtioNetHdr, num_buffers), 1,
                                     2);
            }
            standin_virtq_elem_write(dev, &elem, 0, hdr, hdr_len);
            standin_virtq_elem_write(dev, &elem, hdr_len, frame, len);
            standin_virtq_push(dev, vq, &elem, hdr_len + len);
        }
    }
    standin_virtq_elem_clear(&elem);
    return result;
}

/* Hands waiting frames of the pair to its receive queue while it has buffers. */
static void vnet_deliver(VirtioNet *n, uint16_t pair)
{
    const uint8_t *frame;
    size_t len;
    if (vnet_loopback(n)) {
        VirtioNetBacklog *b = &n->backlog[pair];
        while ((frame = vnet_backlog_peek(b, &len)) &&
               vnet_receive(n, pair, frame, len) == VNET_RX_DONE) {
            vnet_backlog_drop(b);
        }
    } else if (n->netdev && pair == 0) {
        while ((frame = standin_netdev_peek(n->netdev, &len)) &&
               vnet_receive(n, pair, frame, len) == VNET_RX_DONE) {
            standin_netdev_drop(n->netdev);
        }
    }
}

/* Input from a socket peer is looked for whenever the guest lets time pass. */
static void vnet_clock(void *opaque)
{
    vnet_deliver((VirtioNet *)opaque, 0);
}

/* ---- transmit ---- */

static void vnet_send(VirtioNet *n, uint16_t pair, const uint8_t *frame, size_t len)
{
    if (vnet_loopback(n)) {
        if (!vnet_backlog_push(&n->backlog[pair], frame, len)) {
            n->dropped_waiting++;
        }
        vnet_deliver(n, pair);
    } else if (n->netdev) {
        standin_netdev_send(n->netdev, frame, len);
    }
}

static void vnet_transmit(VirtioNet *n, uint16_t pair)
{
    StandinVirtioDevice *dev = n->dev;
    StandinVirtq *vq = &dev->vqs[2 * pair + 1];
    size_t hdr_len = vnet_hdr_len(dev);
    StandinVirtqElem elem;
    standin_virtq_elem_init(&elem);
    while (standin_virtq_pop(dev, vq, &elem) > 0) {
        uint64_t len = elem.out_len > hdr_len ? elem.out_len - hdr_len : 0;
        if (len > STANDIN_NET_MAX_FRAME) {
            n->dropped_too_big++;
        } else if (len > 0) {
            standin_virtq_elem_read(dev, &elem, hdr_len, n->frame, len);
        }
        standin_virtq_push(dev, vq, &elem, 0);
        if (len > 0 && len <= STANDIN_NET_MAX_FRAME) {
            vnet_send(n, pair, n->frame, len);
        }
    }
    standin_virtq_elem_clear(&elem);
}

/* ---- control ---- */

static uint8_t vnet_command(VirtioNet *n, const StandinVirtqElem *elem)
{
    StandinVirtioDevice *dev = n->dev;
    uint8_t cmd[4];
    size_t got = standin_virtq_elem_read(dev, elem, 0, cmd, sizeof(cmd));
    if (got < sizeof(cmd) || cmd[0] != VNET_CTRL_MQ || cmd[1] != VNET_CTRL_MQ_VQ_PAIRS_SET ||
        !standin_virtio_has_feature(dev, VNET_F_MQ)) {
        return VNET_ERR;
    }
    uint16_t pairs = standin_virtio_load(dev, cmd + 2, 2);
    if (pairs < 1 || pairs > n->pairs) {
        return VNET_ERR;
    }
    n->active_pairs = pairs;
    return VNET_OK;
}

static void vnet_control(VirtioNet *n, uint16_t queue)
{
    StandinVirtioDevice *dev = n->dev;
    StandinVirtq *vq = &dev->vqs[queue];
    StandinVirtqElem elem;
    standin_virtq_elem_init(&elem);
    while (standin_virtq_pop(dev, vq, &elem) > 0) {
        uint8_t ack = vnet_command(n, &elem);
        size_t written =
            elem.in_len ? standin_virtq_elem_write(dev, &elem, elem.in_len - 1, &ack, 1) : 0;
        standin_virtq_push(dev, vq, &elem, written);
    }
    standin_virtq_elem_clear(&elem);
}

/* The control queue follows the pairs in use: 2·pairs with MQ negotiated, else 2. */
static uint16_t vnet_control_queue(VirtioNet *n)
{
    return standin_virtio_has_feature(n->dev, VNET_F_MQ) ? 2 * n->pairs : 2;
}

static void vnet_notify(StandinVirtioDevice *dev, uint16_t queue)
{
    VirtioNet *n = vnet_of(dev);
    uint16_t control = vnet_control_queue(n);
    if (queue == control) {
        vnet_control(n, queue);
    } else if (queue > control) {
        return; /* beyond the queues of the negotiated features */
    } else if (queue % 2) {
        vnet_transmit(n, queue / 2);
    } else {
        vnet_deliver(n, queue / 2);
    }
}

static void vnet_reset(StandinVirtioDevice *dev)
{
    VirtioNet *n = vnet_of(dev);
    n->active_pairs = 1;
    for (uint16_t i = 0; n->backlog && i < n->pairs; i++) {
        n->backlog[i].used = 0;
    }
}

/* ---- construction ---- */

/* Six two-digit hexadecimal bytes separated by colons, nothing else. */
static bool vnet_parse_mac(const char *text, uint8_t mac[6])
{
    if (strlen(text) != 17) {
        return false;
    }
    for (int i = 0; i < 6; i++) {
        const char *p = text + 3 * i;
        int hi = g_ascii_xdigit_value(p[0]), lo = g_ascii_xdigit_value(p[1]);
        if (hi < 0 || lo < 0 || (i < 5 && p[2] != ':')) {
            return false;
        }
        mac[i] = hi << 4 | lo;
    }
    return true;
}

static bool vnet_parse(StandinMachine *m, GHashTable *props, VirtioNet *n, Error **errp)
{
    const char *netdev = (const char *)g_hash_table_lookup(props, "netdev");
    const char *mac = (const char *)g_hash_table_lookup(props, "mac");
    const char *pairs = (const char *)g_hash_table_lookup(props, "queue-pairs");
    n->netdev = netdev ? standin_netdev_find(m, netdev) : nullptr;
    if (netdev && !n->netdev) {
        error_setg(errp, STANDIN_MSG_NETDEV_UNKNOWN, netdev);
        return false;
    }
    memcpy(n->mac, vnet_default_mac, sizeof(n->mac));
    if (mac && !vnet_parse_mac(mac, n->mac)) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "mac", mac);
        return false;
    }
    uint64_t count = 1;
    if (pairs && (yova_strtou64(pairs, nullptr, 10, &count) < 0 || count < 1 ||
                  count > VNET_MAX_PAIRS)) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "queue-pairs", pairs);
        return false;
    }
    n->pairs = count;
    return true;
}

static bool vnet_configure(StandinMachine *m, GHashTable *props, StandinVirtioParams *params,
                           Error **errp)
{
    VirtioNet *n = (VirtioNet *)standin_device_state_new(m, sizeof(VirtioNet));
    if (!vnet_parse(m, props, n, errp)) {
        return false;
    }
    n->link_up = true;
    n->active_pairs = 1;
    n->frame = (uint8_t *)standin_device_state_new(m, STANDIN_NET_MAX_FRAME);
    if (vnet_loopback(n)) {
        n->backlog = (VirtioNetBacklog *)standin_device_state_new(m, sizeof(VirtioNetBacklog) *
                                                                         n->pairs);
        for (uint16_t i = 0; i < n->pairs; i++) {
            n->backlog[i].buf = (uint8_t *)standin_device_state_new(m, VNET_BACKLOG_BYTES);
        }
    }
    if (g_hash_table_contains(props, "queue-pairs")) {
        params->features |= 1ull << VNET_F_MQ;
    }
    params->queues = 2 * n->pairs + 1;
    params->opaque = n;
    return true;
}

static void vnet_realize(StandinVirtioDevice *dev)
{
    VirtioNet *n = vnet_of(dev);
    n->dev = dev;
    if (n->netdev && !vnet_loopback(n)) {
        standin_clock_hook_add(dev->m, vnet_clock, n);
    }
}

void standin_virtio_net_set_link(StandinVirtioDevice *dev, bool up)
{
    g_assert(dev->kind == &standin_virtio_net_kind);
    vnet_of(dev)->link_up = up;
    standin_virtio_config_changed(dev);
}

StandinVirtioNetStats standin_virtio_net_stats(StandinVirtioDevice *dev)
{
    g_assert(dev->kind == &standin_virtio_net_kind);
    VirtioNet *n = vnet_of(dev);
    return {.dropped_waiting = n->dropped_waiting,
            .dropped_too_big = n->dropped_too_big,
            .active_pairs = n->active_pairs};
}

/* mac (six bytes), status, max_virtqueue_pairs */
static const uint8_t vnet_config_fields[] = {1, 1, 1, 1, 1, 1, 2, 2, 0};

const StandinVirtioKind standin_virtio_net_kind = {
    .device_id = 1,
    .transitional_id = 0x1000,
    .pci_class = 0x0200,
    .queues = 3,
    .queue_max = VNET_QUEUE_SIZE,
    .features = 1ull << VNET_F_MAC | 1ull << VNET_F_MRG_RXBUF | 1ull << VNET_F_STATUS |
                1ull << VNET_F_CTRL_VQ,
    .configure = vnet_configure,
    .realize = vnet_realize,
    .config_len = VNET_CFG_LEN,
    .config_refresh = vnet_config_refresh,
    .config_write = nullptr,
    .queue_notify = vnet_notify,
    .reset = vnet_reset,
    .config_fields = vnet_config_fields,
};
