/*
 * The virtio device kinds and the "virt" machines in the guest-driver test
 * program. Graph tests on the kinds' interfaces run on every path the walk
 * finds to them: through the MMIO transport of the Arm and RISC-V boards
 * and on every PCI bus the stand-in models. The entropy test sends a
 * request end to end; the identity kinds' tests look at what their
 * start_hw left. Beside them, cases build the virt boards' objects, look
 * at their PCI windows and answers, and check which transports each
 * family's paths go through.
 */
#include "tests/probes/libyos/guest-drivers-virtio.h"

#include <glib.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
// Used to pin the size of the virt machine object in builds that define __SANITIZE_ADDRESS__. It
// is declared by hand as no sanitizer header is included.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

#include "probes/core/libytest.h"
#include "probes/libyos/generic-pcihost.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/virtio-devices.h"
#include "probes/libyos/virtio-mmio.h"
#include "probes/libyos/virtio-pci-modern.h"
#include "probes/libyos/virtio-pci.h"
#include "probes/libyos/yos-graph.h"
#include "tests/probes/libyos/yos-test-runner.h"
#include "util/macros.h"

namespace {

// Five seconds in microseconds, the bound on each wait for a completion.
constexpr int64_t TIMEOUT_US = 5 * 1000 * 1000;

/* The instance a device's transport talks through. */
YTestState *vdev_yts(YVirtioDevice *d)
{
    // The operations table tells which structure surrounds the device. Legacy and modern PCI share
    // YVirtioPCIDevice, so one comparison is enough; container_of with the wrong type would read
    // an unrelated pointer as the instance.
    if (d->bus == &yvirtio_mmio) {
        return container_of(d, YVirtioMMIODevice, vdev)->yts;
    }
    return container_of(d, YVirtioPCIDevice, vdev)->pdev->bus->yts;
}

uint8_t vdev_status(YVirtioDevice *d)
{
    return d->bus->get_status(d);
}

/* ---- Entropy --------------------------------------------------------- */

/* Everything the device offers but the bit no driver may ask for. */
void negotiate_all(YVirtioDevice *d)
{
    yvirtio_set_features(d, yvirtio_get_features(d) & ~YVIRTIO_F_BAD_FEATURE);
}

// Runs one request through the whole path: features, queue, DRIVER_OK, a buffer the device may
// write, kick, wait, compare. The queue is set up before DRIVER_OK because the device may start
// using its queues from then on.
void rng_request(void *obj, void *, YGuestAllocator *alloc)
{
    YVirtioDevice *d = ((YVirtioRng *)obj)->vdev;
    YTestState *yts = vdev_yts(d);
    g_assert_cmpint(d->device_type, ==, VIRTIO_ID_RNG);
    negotiate_all(d);
    YVirtQueue *vq = yvirtqueue_setup(d, alloc, 0);
    yvirtio_set_driver_ok(d);

    constexpr size_t LEN = 64;
    uint64_t buf = guest_alloc(alloc, LEN);
    // Clears the buffer so that the final comparison with zeros shows whether the device wrote
    // anything.
    ytest_memset(yts, buf, 0, LEN);
    // The two flags say that the device writes the buffer and that no further descriptor follows.
    uint32_t head = yvirtqueue_add(yts, vq, buf, LEN, true, false);
    yvirtqueue_kick(yts, d, vq, head);
    uint32_t len = 0;
    yvirtio_wait_used_elem(yts, d, vq, head, &len, TIMEOUT_US);
    g_assert_cmpuint(len, ==, LEN);
    uint8_t data[LEN];
    ytest_memread(yts, buf, data, LEN);
    const uint8_t zeros[LEN] = {};
    // Sixty-four random bytes are all zero with a chance of one in 2^512, so a failure here means
    // that no data arrived.
    g_assert_true(memcmp(data, zeros, LEN) != 0);

    // The buffer can go back to the allocator only now, after the device has returned it through
    // the used ring.
    guest_free(alloc, buf);
    yvirtqueue_cleanup(d->bus, vq, alloc);
}

/* ---- Block ------------------------------------------------------------ */

constexpr uint32_t VIRTIO_BLK_T_IN = 0;
// The direction is seen from the driver: OUT carries data to the disk and IN brings it back.
constexpr uint32_t VIRTIO_BLK_T_OUT = 1;
// Virtio block requests and the capacity field count in units of 512 bytes.
constexpr uint32_t SECTOR = 512;
// 64 KiB makes 128 sectors, the capacity blk_setup expects to read from the device.
constexpr uint64_t BLK_FILE_SIZE = 64 * 1024;

/* The raw file behind "drive0", made for the case. */
char *blk_file;

// Prepares the disk before the machine starts: it makes an empty file of the wanted size and adds
// a drive for it to the command line. The return value reaches blk_requests as its argument. The
// id drive0 is the one the block nodes name in their options.
void *blk_before(GString *cmd_line, void *)
{
    // Frees only the name left from an earlier run; blk_requests removes the file itself at its
    // end. On the first run the pointer is null, which g_free accepts.
    g_free(blk_file);
    int fd = g_file_open_tmp("yos-virtio-blk-XXXXXX", &blk_file, nullptr);
    g_assert_cmpint(fd, >=, 0);
    // Extends the empty file without writing data, so the disk reads as zeros at first.
    g_assert_cmpint(ftruncate(fd, BLK_FILE_SIZE), ==, 0);
    close(fd);
    g_string_append_printf(cmd_line, " -drive if=none,id=drive0,file=%s,format=raw", blk_file);
    return blk_file;
}

/* A field of a request header: little-endian after VERSION_1, the guest's order before. */
void put_field(YTestState *yts, YVirtioDevice *d, uint64_t addr, uint64_t value, unsigned size)
{
    // Depends on the negotiated features, so requests may be built only after
    // yvirtio_set_features.
    if (d->features & (1ull << VIRTIO_F_VERSION_1)) {
        uint8_t b[8];
        for (unsigned i = 0; i < size; i++) {
            // Stores the lowest byte first whatever the guest's order: the value 5 in 8 bytes
            // becomes 05 followed by seven zeros.
            b[i] = value >> (8 * i);
        }
        ytest_memwrite(yts, addr, b, size);
    } else if (size == 4) {
        // Any size other than 4 falls to the 8-byte write below, so callers must pass 4 or 8.
        ytest_writel(yts, addr, value);
    } else {
        ytest_writeq(yts, addr, value);
    }
}

// The guest addresses of one request's three parts. They are separate allocations because the
// device reads the header, writes the status, and reads or writes the data depending on the
// request.
struct BlkRequest {
    uint64_t header, data, status;
};

// Allocates and fills a request but does not queue it. For a write the caller still has to put its
// data in place. The caller also frees the parts with blk_request_free, after the device is done
// with them.
BlkRequest blk_request(YTestState *yts, YVirtioDevice *d, YGuestAllocator *alloc, uint32_t type,
                       uint64_t sector)
{
    BlkRequest r = {guest_alloc(alloc, 16), guest_alloc(alloc, SECTOR), guest_alloc(alloc, 1)};
    // The 16-byte header is the type in bytes 0 to 3, a reserved word in bytes 4 to 7 and the
    // sector in bytes 8 to 15.
    put_field(yts, d, r.header, type, 4);
    put_field(yts, d, r.header + 4, 0, 4);
    put_field(yts, d, r.header + 8, sector, 8);
    // Preset to a value that is not success, so a later 0 can only have been written by the
    // device.
    ytest_writeb(yts, r.status, 0xff);
    return r;
}

void blk_request_free(YGuestAllocator *alloc, const BlkRequest &r)
{
    guest_free(alloc, r.header);
    guest_free(alloc, r.data);
    guest_free(alloc, r.status);
}

/* Header, data and status in three descriptors, or in an indirect table of three. */
uint32_t blk_queue_request(YTestState *yts, YVirtioDevice *d, YVirtQueue *vq,
                           YGuestAllocator *alloc, const BlkRequest &r, bool read,
                           bool indirect)
{
    if (!indirect) {
        // The last flag links this descriptor to the next one added, so the three calls have to
        // follow each other directly. The returned head names the whole chain in the used ring.
        uint32_t head = yvirtqueue_add(yts, vq, r.header, 16, false, true);
        // The device writes the data buffer only when the request is a read.
        yvirtqueue_add(yts, vq, r.data, SECTOR, read, true);
        // The status is written by the device in both directions and ends the chain.
        yvirtqueue_add(yts, vq, r.status, 1, true, false);
        return head;
    }
    YVRingIndirectTable *table = yvring_indirect_desc_setup(yts, d, alloc, 3);
    yvring_indirect_desc_add(d, yts, table, r.header, 16, false);
    yvring_indirect_desc_add(d, yts, table, r.data, SECTOR, read);
    yvring_indirect_desc_add(d, yts, table, r.status, 1, true);
    // The whole table takes a single descriptor in the ring, so one head stands for all three
    // parts.
    uint32_t head = yvirtqueue_add_indirect(yts, vq, table);
    // Releases the host-side record only. The table itself is in guest memory, where the device
    // reads it after the kick.
    g_free(table);
    return head;
}

// Makes one sector of test data whose bytes step by 7 from the seed, modulo 256. Different seeds
// give different sectors at every position.
std::vector<uint8_t> pattern(uint8_t seed)
{
    std::vector<uint8_t> p(SECTOR);
    for (size_t i = 0; i < p.size(); i++) {
        p[i] = (uint8_t)(seed + i * 7);
    }
    return p;
}

/* A write lands in the file at sector * 512; a read brings the file's bytes back. */
void blk_write_read(YTestState *yts, YVirtioDevice *d, YVirtQueue *vq, YGuestAllocator *alloc,
                    uint64_t sector, bool indirect)
{
    // The seed mixes the sector and the mode: 3 for the direct write to sector 1 and 16 for the
    // indirect one to sector 5. Data from one call therefore does not match the other.
    auto data = pattern((uint8_t)(sector * 3 + indirect));
    BlkRequest w = blk_request(yts, d, alloc, VIRTIO_BLK_T_OUT, sector);
    ytest_memwrite(yts, w.data, data.data(), SECTOR);
    uint32_t head = blk_queue_request(yts, d, vq, alloc, w, false, indirect);
    yvirtqueue_kick(yts, d, vq, head);
    // No length is asked for; the status byte checked next tells whether the request succeeded.
    yvirtio_wait_used_elem(yts, d, vq, head, nullptr, TIMEOUT_US);
    g_assert_cmpuint(ytest_readb(yts, w.status), ==, 0);
    std::vector<uint8_t> on_disk(SECTOR);
    int fd = open(blk_file, O_RDONLY);
    g_assert_cmpint(fd, >=, 0);
    // Looks at the file from the host's side, without going through the device. Sector 5 is at
    // byte 2560.
    g_assert_cmpint(pread(fd, on_disk.data(), SECTOR, sector * SECTOR), ==, SECTOR);
    close(fd);
    g_assert_true(on_disk == data);
    blk_request_free(alloc, w);

    // The read uses a request of its own with the same kind of descriptors, so direct and indirect
    // chains are each tried in both directions.
    BlkRequest r = blk_request(yts, d, alloc, VIRTIO_BLK_T_IN, sector);
    head = blk_queue_request(yts, d, vq, alloc, r, true, indirect);
    yvirtqueue_kick(yts, d, vq, head);
    yvirtio_wait_used_elem(yts, d, vq, head, nullptr, TIMEOUT_US);
    g_assert_cmpuint(ytest_readb(yts, r.status), ==, 0);
    std::vector<uint8_t> back(SECTOR);
    ytest_memread(yts, r.data, back.data(), SECTOR);
    g_assert_true(back == data);
    blk_request_free(alloc, r);
}

/* With used_event past the completion, the status byte is polled and no interrupt comes. */
void blk_status_without_interrupt(YTestState *yts, YVirtioDevice *d, YVirtQueue *vq,
                                  YGuestAllocator *alloc)
{
    BlkRequest r = blk_request(yts, d, alloc, VIRTIO_BLK_T_IN, 2);
    uint32_t head = blk_queue_request(yts, d, vq, alloc, r, true, false);
    // The device interrupts when it fills the used entry that used_event names. With last_used at
    // 0 the request fills entry 0 while the event names entry 1, so no interrupt is due. It has to
    // be set before the kick, or the device could finish under the old value.
    yvirtqueue_set_used_event(yts, vq, vq->last_used + 1);
    yvirtqueue_kick(yts, d, vq, head);
    // Waits on the byte in guest memory, which blk_request preset to 0xff, while watching that no
    // interrupt shows up.
    g_assert_cmpuint(yvirtio_wait_status_byte_no_isr(yts, d, vq, r.status, TIMEOUT_US), ==, 0);
    g_assert_false(d->bus->get_queue_isr_status(d, vq));
    uint32_t got = UINT32_MAX;
    // Nothing has taken the completion off the used ring so far. Taking it here moves the queue
    // past it and shows that it belongs to this request.
    g_assert_true(yvirtqueue_get_buf(yts, vq, &got, nullptr));
    g_assert_cmpuint(got, ==, head);
    blk_request_free(alloc, r);
}

/* A started device's queue 0 with the offered features, the event index as asked. */
YVirtQueue *blk_setup(YVirtioDevice *d, YGuestAllocator *alloc, bool event_index)
{
    uint64_t features = yvirtio_get_features(d) & ~YVIRTIO_F_BAD_FEATURE;
    // Clearing the bit before negotiation makes the device interrupt for each completion, as the
    // plain waits expect.
    if (!event_index) {
        features &= ~(1ull << VIRTIO_RING_F_EVENT_IDX);
    }
    yvirtio_set_features(d, features);
    // The capacity is the first field of the block configuration, in sectors: 65536 / 512 = 128.
    g_assert_cmpuint(yvirtio_config_readq(d, 0), ==, BLK_FILE_SIZE / SECTOR);
    // The queue takes on the negotiated features, so it is set up after them and before DRIVER_OK.
    YVirtQueue *vq = yvirtqueue_setup(d, alloc, 0);
    yvirtio_set_driver_ok(d);
    return vq;
}

/*
 * Without the event index every completion interrupts, which the waits
 * need; the used-event case restarts the device with it.
 */
void blk_requests(void *obj, void *arg, YGuestAllocator *alloc)
{
    YVirtioDevice *d = ((YVirtioBlk *)obj)->vdev;
    YTestState *yts = vdev_yts(d);
    // Confirms that blk_before ran for this very path and that its return value was passed on.
    g_assert_true(arg == blk_file);
    YVirtQueue *vq = blk_setup(d, alloc, false);
    blk_write_read(yts, d, vq, alloc, 1, false);
    // Indirect descriptors must have been negotiated before the next call puts a table in the
    // ring.
    g_assert_true(vq->indirect);
    blk_write_read(yts, d, vq, alloc, 5, true);
    yvirtqueue_cleanup(d->bus, vq, alloc);

    // Features are settled once per start, so changing the event index needs the device started
    // again. The old queue is released first and blk_setup builds a new one.
    yvirtio_start_device(d);
    vq = blk_setup(d, alloc, true);
    g_assert_true(vq->event);
    blk_status_without_interrupt(yts, d, vq, alloc);
    yvirtqueue_cleanup(d->bus, vq, alloc);
    // Removes the disk file; its name stays allocated until the next blk_before.
    unlink(blk_file);
}

/* ---- Network ---------------------------------------------------------- */

constexpr uint64_t VIRTIO_NET_F_MRG_RXBUF = 1ull << 15;

/* A frame sent on queue 1 comes back on queue 0 behind a zeroed header. */
void net_loopback(void *obj, void *, YGuestAllocator *alloc)
{
    YVirtioNet *net = (YVirtioNet *)obj;
    YVirtioDevice *d = net->vdev;
    YTestState *yts = vdev_yts(d);
    // The receive queue, the transmit queue and the control queue, in that order.
    g_assert_cmpint(net->queue_count, ==, 3);
    for (int i = 0; i < net->queue_count; i++) {
        // The driver's start must have left both features off. Without the event index the wait
        // below can count on an interrupt for its completion.
        g_assert_false(net->queues[i]->indirect);
        g_assert_false(net->queues[i]->event);
    }
    // The header has a two-byte buffer count at its end if either feature was negotiated, making
    // it 12 bytes instead of 10. The wrong size would shift the frame by two bytes.
    bool long_header = d->features & ((1ull << VIRTIO_F_VERSION_1) | VIRTIO_NET_F_MRG_RXBUF);
    size_t hdr_len = long_header ? 12 : 10;

    constexpr size_t RX_LEN = 2048, FRAME_LEN = 60;
    uint64_t rx = guest_alloc(alloc, RX_LEN);
    // The receive buffer is queued before anything is sent, so that the looped frame has a place
    // to land.
    uint32_t rx_head = yvirtqueue_add(yts, net->queues[0], rx, RX_LEN, true, false);
    yvirtqueue_kick(yts, d, net->queues[0], rx_head);

    // The vector starts as zeros, so the header asks for no checksum or segmentation work.
    std::vector<uint8_t> packet(hdr_len + FRAME_LEN);
    for (size_t i = 0; i < FRAME_LEN; i++) {
        // Six bytes of 0xff make the destination the broadcast address, which a receive filter
        // lets through. The other bytes follow a simple pattern.
        packet[hdr_len + i] = i < 6 ? 0xff : (uint8_t)(i * 5);
    }
    uint64_t tx = guest_alloc(alloc, packet.size());
    ytest_memwrite(yts, tx, packet.data(), packet.size());
    uint32_t tx_head = yvirtqueue_add(yts, net->queues[1], tx, packet.size(), false, false);
    yvirtqueue_kick(yts, d, net->queues[1], tx_head);

    uint32_t len = 0;
    yvirtio_wait_used_elem(yts, d, net->queues[0], rx_head, &len, TIMEOUT_US);
    // The used length covers header and frame: 72 bytes with the long header, 70 with the short
    // one.
    g_assert_cmpuint(len, ==, packet.size());
    std::vector<uint8_t> got(packet.size());
    ytest_memread(yts, rx, got.data(), got.size());
    // Compares only the part behind the header, because the receiving side writes a header of its
    // own.
    g_assert_cmpmem(got.data() + hdr_len, FRAME_LEN, packet.data() + hdr_len, FRAME_LEN);
    uint32_t done = UINT32_MAX;
    // The transmit queue was not waited on: once the frame has come back, its buffer is expected
    // in the used ring.
    g_assert_true(yvirtqueue_get_buf(yts, net->queues[1], &done, nullptr));
    g_assert_cmpuint(done, ==, tx_head);
    guest_free(alloc, rx);
    guest_free(alloc, tx);
}

/* ---- Identity kinds --------------------------------------------------- */

/* The transport's start left the device acknowledged and driven, nothing more. */
void check_started_only(YVirtioDevice *d)
{
    // An exact comparison: ACKNOWLEDGE and DRIVER make 3, and a FEATURES_OK or DRIVER_OK bit would
    // mean that start_hw went further than it should.
    g_assert_cmphex(vdev_status(d), ==, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
    g_assert_false(d->features_negotiated);
    // The kinds that may arrive here: console, entropy and balloon through "virtio", and block
    // through vhost_user_blk_started_only.
    static const uint16_t kinds[] = {VIRTIO_ID_CONSOLE, VIRTIO_ID_RNG, VIRTIO_ID_BALLOON,
                                     VIRTIO_ID_BLOCK};
    g_assert_true(std::find(std::begin(kinds), std::end(kinds), d->device_type) !=
                  std::end(kinds));
}

/* "virtio" answers the device itself. */
void started_only(void *obj, void *, YGuestAllocator *)
{
    check_started_only((YVirtioDevice *)obj);
}

void vhost_user_blk_started_only(void *obj, void *, YGuestAllocator *)
{
    YVirtioDevice *d = ((YVhostUserBlk *)obj)->vdev;
    // The shared check accepts any of four kinds, so the exact one is pinned here first.
    g_assert_cmpint(d->device_type, ==, VIRTIO_ID_BLOCK);
    check_started_only(d);
}

void scsi_started_only(void *obj, void *, YGuestAllocator *)
{
    YVirtioDevice *d = ((YVirtioSCSI *)obj)->vdev;
    g_assert_cmpint(d->device_type, ==, VIRTIO_ID_SCSI);
    // Compared directly because check_started_only does not count SCSI among its kinds.
    g_assert_cmphex(vdev_status(d), ==, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
}

/*
 * Whether the device itself holds the queue, read back through the
 * transport's registers: the page frame of a version-1 window or legacy
 * PCI device, QueueReady of a version-2 window, the enable bit and the
 * descriptor table of a modern PCI device.
 */
bool device_holds_queue(YVirtioDevice *d, YVirtQueue *vq)
{
    if (d->bus == &yvirtio_mmio) {
        YVirtioMMIODevice *dev = container_of(d, YVirtioMMIODevice, vdev);
        // The registers read below show the selected queue, so the selection has to come first.
        ytest_writel(dev->yts, dev->addr + YVIRTIO_MMIO_QUEUE_SEL, vq->index);
        if (dev->version == 1) {
            // A version-1 window holds the queue's address as a page number in units of the page
            // size the driver set: 0x40002000 with 4096-byte pages reads back as 0x40002.
            return ytest_readl(dev->yts, dev->addr + YVIRTIO_MMIO_QUEUE_PFN) ==
                   vq->desc / dev->page_size;
        }
        return ytest_readl(dev->yts, dev->addr + YVIRTIO_MMIO_QUEUE_READY) == 1;
    }
    YVirtioPCIDevice *dev = container_of(d, YVirtioPCIDevice, vdev);
    d->bus->queue_select(d, vq->index);
    if (d->bus == &yvirtio_pci_legacy) {
        // Legacy PCI has a fixed page of 4096 bytes, hence the shift by 12 and no page size from
        // the device.
        return ypci_io_readl(dev->pdev, dev->bar, YVIRTIO_PCI_QUEUE_PFN) == vq->desc >> 12;
    }
    // A modern device keeps the address itself. The low 32 bits are compared along with the enable
    // bit; the high half is not looked at.
    return ypci_io_readw(dev->pdev, dev->bar, dev->common_cfg + YVIRTIO_PCI_COMMON_Q_ENABLE) ==
               1 &&
           ypci_io_readl(dev->pdev, dev->bar, dev->common_cfg + YVIRTIO_PCI_COMMON_Q_DESCLO) ==
               (uint32_t)vq->desc;
}

/* GPIO and SCMI set up both queues, with what the device offers, on the device's side too. */
void two_queues_started(YVirtioDevice *d, YVirtQueue **queues, uint16_t type)
{
    g_assert_cmpint(d->device_type, ==, type);
    // Only DRIVER_OK is picked out, since the other status bits depend on the transport's version.
    g_assert_cmphex(vdev_status(d) & VIRTIO_CONFIG_S_DRIVER_OK, ==, VIRTIO_CONFIG_S_DRIVER_OK);
    uint64_t offered = yvirtio_get_features(d);
    for (int i = 0; i < 2; i++) {
        g_assert_nonnull(queues[i]);
        g_assert_cmpint(queues[i]->index, ==, i);
        // The double negation turns the masked bit into 0 or 1, the form the queue's flag is
        // compared in.
        g_assert_cmpint(queues[i]->indirect, ==,
                        !!(offered & (1ull << VIRTIO_RING_F_INDIRECT_DESC)));
        g_assert_cmpint(queues[i]->event, ==, !!(offered & (1ull << VIRTIO_RING_F_EVENT_IDX)));
        g_assert_true(device_holds_queue(d, queues[i]));
    }
    // The loop would also pass if the device offered neither feature and the flags were false.
    // This makes sure both were really offered and taken up.
    g_assert_true(queues[0]->indirect && queues[0]->event);
}

void gpio_started(void *obj, void *, YGuestAllocator *)
{
    YVhostUserGPIO *gpio = (YVhostUserGPIO *)obj;
    two_queues_started(gpio->vdev, gpio->queues, VIRTIO_ID_GPIO);
}

void scmi_started(void *obj, void *, YGuestAllocator *)
{
    YVhostUserSCMI *scmi = (YVhostUserSCMI *)obj;
    two_queues_started(scmi->vdev, scmi->queues, VIRTIO_ID_SCMI);
}

/* ---- The virt machines ------------------------------------------------ */

struct VirtRow {
    const char *arch;
    const char *node;
    // Whether the board answers "virtio-mmio"; the LoongArch board is reached through PCI alone.
    bool has_mmio;
    // The allocator's range, with the end exclusive.
    uint64_t ram_start, ram_end;
    // Two message formats, each with one "%s": the first for a refused get_device and the second
    // for a refused get_driver.
    const char *not_present_device, *not_present_driver;
};

// The cases keep pointers into this table, so it must have static storage. The two Arm rows differ
// only in family and node, as both boards share one constructor.
const VirtRow virt_rows[] = {
    {"arm", "arm/virt", true, 0x40000000, 0x60000000, YOS_MSG_NOT_PRESENT_ARM_VIRT,
     YOS_MSG_NOT_PRESENT_ARM_VIRTIO},
    {"aarch64", "aarch64/virt", true, 0x40000000, 0x60000000, YOS_MSG_NOT_PRESENT_ARM_VIRT,
     YOS_MSG_NOT_PRESENT_ARM_VIRTIO},
    {"riscv64", "riscv64/virt", true, 0x80000000, 0xA0000000, YOS_MSG_NOT_PRESENT_RISCV_VIRT,
     YOS_MSG_NOT_PRESENT_RISCV_VIRTIO},
    {"loongarch64", "loongarch64/virt", false, 0x100000, 0x10000000,
     YOS_MSG_NOT_PRESENT_LOONGARCH_VIRT, YOS_MSG_NOT_PRESENT_LOONGARCH_VIRTIO},
};

YTestState *start_virt(const VirtRow *row, const char *extra = "")
{
    return ytest_initf("%s %s", yos_graph_get_node(row->node)->command_line, extra);
}

// Goes from machine to host bridge, then to the bus object, and asks that for its "pci-bus"
// interface. Callers do not free the result and must be done with it before they destroy the
// machine.
YPCIBus *virt_pci_bus(YOSGraphObject *machine)
{
    YOSGraphObject *host = machine->get_device(machine, "generic-pcihost");
    YOSGraphObject *bus_obj = host->get_device(host, "pci-bus-generic");
    return (YPCIBus *)bus_obj->get_driver(bus_obj, "pci-bus");
}

void test_virt_machine_object(const void *data)
{
    const VirtRow *row = (const VirtRow *)data;
    YTestState *yts = start_virt(row);
    YOSGraphObject *machine = yos_machine_new(yos_graph_get_node(row->node), yts);
#ifdef __SANITIZE_ADDRESS__
    // One size holds for every row, so a change to any of these machine structures shows up here.
    g_assert_cmpuint(__sanitizer_get_allocated_size(machine), ==, 464);
#endif
    g_assert_null(machine->start_hw);
    /* Both Arm boards build the same object. */
    g_assert_true(yos_graph_get_node("arm/virt")->u.machine.constructor ==
                  yos_graph_get_node("aarch64/virt")->u.machine.constructor);
    YGuestAllocator *alloc = (YGuestAllocator *)machine->get_driver(machine, "memory");
    g_assert_cmphex(alloc->start, ==, row->ram_start);
    g_assert_cmphex(alloc->end, ==, row->ram_end);
    g_assert_cmpuint(alloc->page_size, ==, 4096);
    g_assert_cmpuint(alloc->flags, ==, ALLOC_NO_FLAGS);
    g_assert_true(virt_pci_bus(machine)->not_hotpluggable);
    if (row->has_mmio) {
        YOSGraphObject *mmio = machine->get_device(machine, "virtio-mmio");
        YVirtioDevice *vdev = (YVirtioDevice *)mmio->get_driver(mmio, "virtio-bus");
        // Must hold before container_of below, which is valid only for a device inside an MMIO
        // window.
        g_assert_true(vdev->bus == &yvirtio_mmio);
        // The page size used for queue addresses in version-1 windows differs between the
        // families: 4096 on RISC-V and 512 on Arm.
        g_assert_cmpuint(container_of(vdev, YVirtioMMIODevice, vdev)->page_size, ==,
                         strcmp(row->arch, "riscv64") == 0 ? 4096 : 512);
    }
    yos_object_destroy(machine);
    ytest_quit(yts);
}

/* The first BARs land at the board's window starts; configuration goes through its ECAM. */
void test_virt_pci_windows(const void *data)
{
    const VirtRow *row = (const VirtRow *)data;
    // Places one device with a 4096-byte memory BAR and a 32-byte I/O BAR in slot 2, so each
    // window receives its first allocation.
    YTestState *yts =
        start_virt(row, "-device ytest-pci-device,addr=02.0,bar0=mem:4096,bar1=io:32");
    YOSGraphObject *machine = yos_machine_new(yos_graph_get_node(row->node), yts);
    YPCIBus *bus = virt_pci_bus(machine);
    YPCIDevice *dev = ypci_device_find(bus, YPCI_DEVFN(2, 0));
    g_assert_nonnull(dev);
    bool loongarch = strcmp(row->arch, "loongarch64") == 0;
    // Mapping assigns the BAR its address, so this must come before BAR 0 is read back through the
    // configuration window below.
    g_assert_cmphex(ypci_iomap(dev, 0, nullptr).addr, ==, 0x40000000);
    g_assert_cmphex(ypci_iomap(dev, 1, nullptr).addr, ==, loongarch ? 0x4000 : 0);
    uint64_t ecam = loongarch ? 0x20000000 : 0x30000000;
    // Each function has 4096 bytes of configuration space in the window. Slot 2, function 0 is
    // devfn 0x10, so its registers begin 0x10000 in: at 0x30010000, or at 0x20010000 on LoongArch.
    // Reading there directly and through the bus must agree.
    g_assert_cmphex(ytest_readw(yts, ecam + (YPCI_DEVFN(2, 0) << 12)), ==,
                    bus->config_readw(bus, YPCI_DEVFN(2, 0), 0));
    // Offset 0x10 is BAR 0. The type bits of a 32-bit, non-prefetchable memory BAR are zero, so
    // the register equals the bare address.
    g_assert_cmphex(ytest_readl(yts, ecam + (YPCI_DEVFN(2, 0) << 12) + 0x10), ==, 0x40000000);
    g_free(dev);
    yos_object_destroy(machine);
    ytest_quit(yts);
}

struct VirtNotPresent {
    const VirtRow *row;
    // Chooses the question the child asks: get_driver if true, get_device if false.
    bool driver;
};

void test_virt_not_present(const void *data)
{
    const VirtNotPresent *c = (const VirtNotPresent *)data;
    if (g_test_subprocess()) {
        YTestState *yts = start_virt(c->row);
        YOSGraphObject *machine = yos_machine_new(yos_graph_get_node(c->row->node), yts);
        // "nothing-here" matches no interface or device, so either call should print its message
        // and abort. Returning from the branch would end the child normally and fail the parent's
        // check.
        if (c->driver) {
            machine->get_driver(machine, "nothing-here");
        } else {
            machine->get_device(machine, "nothing-here");
        }
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    std::string pattern = c->driver ? c->row->not_present_driver : c->row->not_present_device;
    pattern.replace(pattern.find("%s"), 2, "nothing-here");
    g_test_trap_assert_stderr((pattern + "*code should not be reached*").c_str());
}

// Two entries for each row, one per question. They have static storage because add_virtio_cases
// passes their addresses to cases that run later.
VirtNotPresent virt_not_present[G_N_ELEMENTS(virt_rows) * 2];

/* ---- Which transports each family's paths use ------------------------- */

struct FamilyPaths {
    const char *arch;
    // Each ends in a slash, so a node's name can be appended directly.
    std::vector<const char *> prefixes; /* every virtio path starts with one of them */
};

// A family with two prefixes, as RISC-V has, must show the full list of tests behind both of them.
const FamilyPaths family_paths[] = {
    {"x86_64", {"pc/i440FX-pcihost/pci-bus-pc/pci-bus/"}},
    {"ppc64", {"pseries/spapr-pci-host-bridge/pci-bus-spapr/pci-bus/"}},
    {"aarch64", {"virt/generic-pcihost/pci-bus-generic/pci-bus/"}},
    {"arm", {"virt/virtio-mmio/virtio-bus/"}},
    {"riscv64",
     {"virt/virtio-mmio/virtio-bus/", "virt/generic-pcihost/pci-bus-generic/pci-bus/"}},
    {"loongarch64", {"virt/generic-pcihost/pci-bus-generic/pci-bus/"}},
};

/* The entropy, block, network and identity tests each have a path through every transport of the family. */
void test_virtio_paths(const void *data)
{
    const FamilyPaths *f = (const FamilyPaths *)data;
    // The list comes from the graph walk, which therefore has to run before this case does.
    const GPtrArray *paths = yos_test_paths();
    g_assert_nonnull(paths);
    for (const char *prefix : f->prefixes) {
        // The transport decides the node's suffix: "-device" behind an MMIO window and "-pci"
        // behind a PCI bus. On x86_64 the entropy test is thus expected at
        // pc/i440FX-pcihost/pci-bus-pc/pci-bus/virtio-rng-pci/virtio-rng/virtio-rng-tests/request.
        bool mmio = strstr(prefix, "virtio-mmio") != nullptr;
        const char *form = mmio ? "device" : "pci";
        std::vector<std::string> want = {
            std::string("virtio-rng-") + form + "/virtio-rng/virtio-rng-tests/request",
            std::string("virtio-blk-") + form + "/virtio-blk/virtio-blk-tests/requests",
            std::string("virtio-net-") + form + "/virtio-net/virtio-net-tests/loopback",
            std::string("virtio-balloon-") + form + "/virtio/virtio-tests/started-only",
            std::string("virtio-serial-") + form + "/virtio/virtio-tests/started-only",
            std::string("virtio-scsi-") + form + "/virtio-scsi/virtio-scsi-tests/started-only",
        };
        for (const std::string &tail : want) {
            std::string name = prefix + tail;
            bool found = false;
            for (guint i = 0; i < paths->len; i++) {
                found |= name == ((const YOSTestPath *)g_ptr_array_index(paths, i))->name;
            }
            if (!found) {
                // Aborts with the full name, which a bare assertion on the flag would not show.
                g_error("no path %s", name.c_str());
            }
        }
    }
}

/* ---- The node table --------------------------------------------------- */

constexpr char SCSI_BEFORE[] =
    " -drive id=drv0,if=none,file=null-co://,file.read-zeroes=on,format=raw";
// Refers to two names defined elsewhere: the drive drv0 of SCSI_BEFORE, and vs0, the id in the
// SCSI nodes' own options. The disk must come after the controller on the command line, as it sits
// on that controller's bus.
constexpr char SCSI_AFTER[] = " -device scsi-hd,bus=vs0.0,drive=drv0";
// Carries a global option behind the device's own ones. It gives the MMIO window its version-2
// layout, the case in which device_holds_queue reads QueueReady.
constexpr char GPIO_DEVICE_OPTS[] =
    ",id=gpio0,chardev=chr-vhost-user-test -global virtio-mmio.force-legacy=false";
constexpr char SCMI_DEVICE_OPTS[] =
    ",id=scmi,chardev=chr-vhost-user-test -global virtio-mmio.force-legacy=false";

struct NodeRow {
    const char *node;
    const char *extra; /* as stored: with its leading comma, or none */
    // Whether the edge also carries the drive before the device and the disk after it.
    bool scsi;
    // In order of registration, which assert_produced_in_order relies on.
    std::vector<const char *> produces;
};

// The option strings are compared exactly, so the spellings addr=04.0 and addr=4.0 are both
// deliberate here; they name the same slot.
const NodeRow node_rows[] = {
    {"virtio-balloon-device", nullptr, false, {"virtio", "virtio-balloon"}},
    {"virtio-balloon-pci", ",addr=04.0", false, {"pci-device", "virtio", "virtio-balloon"}},
    {"virtio-blk-device", ",drive=drive0", false, {"virtio-blk"}},
    {"virtio-blk-pci", ",id=drv0,drive=drive0,addr=4.0", false, {"virtio-blk"}},
    {"vhost-user-blk-device", nullptr, false, {"vhost-user-blk"}},
    {"vhost-user-blk-pci", ",id=drv0,chardev=char1,addr=4.0", false, {"vhost-user-blk"}},
    {"virtio-net-device", ",netdev=hs0", false, {"virtio-net"}},
    {"virtio-net-pci", ",netdev=hs0,addr=04.0", false, {"virtio-net"}},
    {"virtio-rng-device", nullptr, false, {"virtio", "virtio-rng"}},
    {"virtio-rng-pci", ",addr=04.0", false, {"pci-device", "virtio", "virtio-rng"}},
    {"virtio-scsi-device", ",id=vs0", true, {"virtio-scsi"}},
    {"virtio-scsi-pci", ",id=vs0,addr=04.0", true, {"pci-device", "virtio-scsi"}},
    {"virtio-serial-device", ",id=vser0", false, {"virtio", "virtio-serial"}},
    {"virtio-serial-pci",
     ",id=vser0,addr=04.0",
     false,
     {"pci-device", "virtio", "virtio-serial"}},
    {"vhost-user-gpio-device", GPIO_DEVICE_OPTS, false, {"vhost-user-gpio"}},
    {"vhost-user-gpio-pci",
     ",id=gpio0,addr=04.0,chardev=chr-vhost-user-test",
     false,
     {"vhost-user-gpio"}},
    {"vhost-user-scmi-device", SCMI_DEVICE_OPTS, false, {"vhost-user-scmi"}},
    {"vhost-user-scmi-pci",
     ",id=scmi,addr=04.0,chardev=chr-vhost-user-test",
     false,
     {"vhost-user-scmi"}},
};

/*
 * A node's edges, in the order they were registered: each edge links to
 * the one registered before it, and the first to none.
 */
void assert_produced_in_order(const char *node, const std::vector<const char *> &interfaces)
{
    // Starts as null because the first registered edge has no older one. For virtio-rng-pci,
    // "pci-device" links to nothing, "virtio" to "pci-device", and "virtio-rng" to "virtio".
    YOSGraphEdge *older = nullptr;
    for (const char *iface : interfaces) {
        YOSGraphEdge *edge = yos_graph_get_edge(node, iface);
        g_assert_nonnull(edge);
        g_assert_cmpint(yos_graph_edge_get_type(edge), ==, YEDGE_PRODUCES);
        g_assert_true(edge->next == older);
        older = edge;
    }
}

void test_virtio_node_table(void)
{
    for (const NodeRow &row : node_rows) {
        YOSGraphNode *node = yos_graph_get_node(row.node);
        g_assert_nonnull(node);
        g_assert_cmpint(node->type, ==, YNODE_DRIVER);
        g_assert_nonnull(node->u.driver.constructor);
        g_autofree char *fragment = g_strconcat(" -device ", row.node, nullptr);
        g_assert_cmpstr(node->command_line, ==, fragment);

        // The name's suffix settles which bus has to consume the node, and whether an address is
        // expected on the edge.
        bool pci = g_str_has_suffix(row.node, "-pci");
        YOSGraphEdge *edge = yos_graph_get_edge(pci ? "pci-bus" : "virtio-bus", row.node);
        g_assert_nonnull(edge);
        g_assert_cmpint(yos_graph_edge_get_type(edge), ==, YEDGE_CONSUMED_BY);
        g_assert_cmpstr(yos_graph_edge_get_extra_device_opts(edge), ==, row.extra);
        // g_assert_cmpstr treats two null strings as equal, so rows without SCSI check that the
        // edge stores nothing.
        g_assert_cmpstr(yos_graph_edge_get_before_cmd_line(edge), ==,
                        row.scsi ? SCSI_BEFORE : nullptr);
        g_assert_cmpstr(yos_graph_edge_get_after_cmd_line(edge), ==,
                        row.scsi ? SCSI_AFTER : nullptr);
        YPCIAddress *addr = (YPCIAddress *)yos_graph_edge_get_arg(edge);
        if (pci) {
            g_assert_nonnull(addr);
            // Slot 4, function 0 encodes as 4 << 3 = 0x20, in line with the addr option in the
            // row. The vendor and device ids stay 0, meaning that none is set.
            g_assert_cmphex(addr->devfn, ==, 0x20);
            g_assert_cmphex(addr->vendor_id, ==, 0);
            g_assert_cmphex(addr->device_id, ==, 0);
        } else {
            g_assert_null(addr);
        }
        assert_produced_in_order(row.node, row.produces);
    }
    g_assert_cmpint(yos_graph_get_node_type("virtio-mmio"), ==, YNODE_DRIVER);
    // The MMIO window has no constructor because a board hands it out through get_device and it is
    // not created on a bus.
    g_assert_null(yos_graph_get_node("virtio-mmio")->u.driver.constructor);
    g_assert_cmpint(yos_graph_edge_get_type(yos_graph_get_edge("virtio-mmio", "virtio-bus")),
                    ==, YEDGE_PRODUCES);
}

} // namespace

void register_virtio_graph_tests(void)
{
    yos_add_test("request", "virtio-rng", rng_request, nullptr);
    // The disk file has to exist before the machine starts, so a hook makes it for each run
    // instead of a fixed option string.
    YOSGraphTestOptions blk_opts = {.before = blk_before};
    yos_add_test("requests", "virtio-blk", blk_requests, &blk_opts);
    YOSGraphTestOptions hs0 = {};
    // The name hs0 is the one the network nodes give in their netdev option.
    hs0.edge.before_cmd_line = "-netdev loopback,id=hs0";
    yos_add_test("loopback", "virtio-net", net_loopback, &hs0);
    yos_add_test("started-only", "virtio", started_only, nullptr);

    YOSGraphTestOptions char1 = {};
    // Matches chardev=char1 in the options of vhost-user-blk-pci.
    char1.edge.before_cmd_line = "-chardev null,id=char1";
    yos_add_test("started-only", "vhost-user-blk", vhost_user_blk_started_only, &char1);

    yos_add_test("started-only", "virtio-scsi", scsi_started_only, nullptr);

    YOSGraphTestOptions vhost_chr = {};
    // Both vhost-user kinds below name this character device in their options, so they can share
    // one set of test options.
    vhost_chr.edge.before_cmd_line = "-chardev null,id=chr-vhost-user-test";
    yos_add_test("two-queues", "vhost-user-gpio", gpio_started, &vhost_chr);
    yos_add_test("two-queues", "vhost-user-scmi", scmi_started, &vhost_chr);
}

void add_virtio_cases(const char *arch)
{
    g_test_add_func("/guest-drivers/tables/virtio-nodes", test_virtio_node_table);
    size_t n = 0;
    for (const VirtRow &row : virt_rows) {
        if (strcmp(row.arch, arch) != 0) {
            continue;
        }
        const char *board = row.node;
        g_autofree char *obj_path =
            g_strdup_printf("guest-drivers/virt/%s/machine-object", board);
        ytest_add_data_func(obj_path, &row, test_virt_machine_object);
        // The expected window addresses in that test are the ones of these two families' boards.
        if (strcmp(arch, "riscv64") == 0 || strcmp(arch, "loongarch64") == 0) {
            g_autofree char *win_path =
                g_strdup_printf("guest-drivers/virt/%s/pci-windows", board);
            ytest_add_data_func(win_path, &row, test_virt_pci_windows);
        }
        for (bool driver : {false, true}) {
            // The entry is filled before its address is handed over, and n moves on only in the
            // registration call. It cannot pass the array's end, since the loops run at most twice
            // for each row.
            virt_not_present[n] = {&row, driver};
            g_autofree char *path = g_strdup_printf("guest-drivers/virt/%s/not-present/%s",
                                                    board, driver ? "driver" : "device");
            ytest_add_data_func(path, &virt_not_present[n++], test_virt_not_present);
        }
    }
    // Taken by reference for the same reason as the rows above: the case receives the address of
    // the table's entry.
    for (const FamilyPaths &f : family_paths) {
        if (strcmp(f.arch, arch) == 0) {
            ytest_add_data_func("guest-drivers/virtio/paths", &f, test_virtio_paths);
        }
    }
}
