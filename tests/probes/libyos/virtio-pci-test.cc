/*
 * The guest virtio library's PCI transports against the stand-in's virtio
 * PCI devices, run in-process: the status handshake on the modern and the
 * legacy layout, the legacy register block (the configuration window that
 * moves with MSI-X, big-endian configuration on ppc64, the one-byte queue
 * select), the interrupt rules with and without MSI-X (masked vectors,
 * foreign message words, the ISR read that also takes a configuration
 * change), and modern detection against the device's capability shapes.
 * Assertions are death tests that start their stand-in inside the child.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <inttypes.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "probes/libyos/generic-pcihost.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/pci-pc.h"
#include "probes/libyos/pci-spapr.h"
#include "probes/libyos/virtio-messages.h"
#include "probes/libyos/virtio-pci-modern.h"
#include "probes/libyos/virtio-pci.h"
#include "standin/hw/virtio-internal.h"
#include "standin/hw/virtio.h"
#include "tests/support/death-text.h"
#include "tests/support/inproc-standin.h"
#include "tests/support/test-clock.h"
#include "tests/support/temp-dir.h"

namespace virtio_pci_test {

namespace {

// Five seconds in microseconds, the unit the yvirtio_wait functions are given here.
constexpr int64_t TIMEOUT_US = 5 * 1000 * 1000;
constexpr uint64_t F_VERSION_1 = 1ull << VIRTIO_F_VERSION_1;

/* A PC (or pseries) guest with one virtio PCI device "vd" at 04.0. */
class PciGuest {
public:
    // The device string may carry its own properties, since the slot and id are appended to it:
    // "virtio-rng-pci,omit-cap=3" becomes "-device virtio-rng-pci,omit-cap=3,addr=04.0,id=vd". The
    // extra options come before -device, so a backend such as a netdev is named ahead of the
    // device that uses it. The family pointer is kept, not copied, so the string must outlive the
    // guest.
    explicit PciGuest(const std::string &device, const char *family = "x86_64",
                      const std::string &extra = "")
        : family_(family),
          standin_(family,
                   ("-m 64 " + extra + " -device " + device + ",addr=04.0,id=vd").c_str())
    {
        // Guest heap from 1 MiB up to 64 MiB, the end of the RAM that "-m 64" gives.
        alloc_init(&alloc_, ALLOC_NO_FLAGS, 1 << 20, 64 << 20, 4096);
        bus_ = spapr() ? ypci_new_spapr(yts(), &alloc_) : ypci_new_pc(yts(), &alloc_);
    }
    ~PciGuest()
    {
        if (dev_) {
            for (YVirtQueue *vq : queues_) {
                yvirtqueue_cleanup(dev_->vdev.bus, vq, &alloc_);
            }
            // The destructor leaves the record's own memory alone, so g_free has to follow it.
            yvirtio_pci_destructor(&dev_->obj);
            g_free(dev_);
        }
        spapr() ? ypci_free_spapr(bus_) : ypci_free_pc(bus_);
        alloc_destroy(&alloc_);
    }
    PciGuest(const PciGuest &) = delete;
    PciGuest &operator=(const PciGuest &) = delete;

    bool spapr() const { return strcmp(family_, "ppc64") == 0; }
    YTestState *yts() const { return standin_.yts(); }
    InprocStandin &standin() { return standin_; }
    YGuestAllocator *alloc() { return &alloc_; }
    YPCIBus *bus() { return bus_; }
    StandinVirtioDevice *model()
    {
        // The device's own side of the connection, found by the id "vd" from the command line.
        // Tests use it to raise configuration changes and to read what the device recorded.
        return standin_virtio_device_of(
            standin_object_find(standin_.machine(), "/machine/peripheral/vd"));
    }

    /* The library's record of the device, enabled and started. */
    YVirtioPCIDevice *dev()
    {
        // Created on first use and then reused. Tests that run detection by hand go through bus()
        // instead and leave dev_ null, so the destructor has no device to release for them.
        if (!dev_) {
            YPCIAddress addr = {.devfn = YPCI_DEVFN(4, 0), .vendor_id = 0, .device_id = 0};
            dev_ = virtio_pci_new(bus_, &addr);
            EXPECT_NE(dev_, nullptr);
            // Starting takes the device to the point where features can be negotiated; ready()
            // relies on this and begins with yvirtio_set_features.
            yvirtio_pci_start_hw(&dev_->obj);
        }
        return dev_;
    }
    YVirtioDevice *d() { return &dev()->vdev; }

    // Negotiates, sets up queue 0 and reports the driver ready. The order matters: queue set-up
    // asserts that features were negotiated, and the device is told to go only once its queue
    // exists. The queue stays owned by this class, which cleans it up in the destructor.
    YVirtQueue *ready(uint64_t features)
    {
        yvirtio_set_features(d(), features);
        YVirtQueue *vq = yvirtqueue_setup(d(), alloc(), 0);
        queues_.push_back(vq);
        yvirtio_set_driver_ok(d());
        return vq;
    }

private:
    const char *family_;
    InprocStandin standin_;
    YGuestAllocator alloc_;
    YPCIBus *bus_;
    YVirtioPCIDevice *dev_ = nullptr;
    std::vector<YVirtQueue *> queues_;
};

uint64_t offered(YVirtioDevice *d)
{
    // yvirtio_set_features asserts that this bit is absent, so it has to be masked out before an
    // offer can be handed back as the driver's choice.
    return yvirtio_get_features(d) & ~YVIRTIO_F_BAD_FEATURE;
}

uint32_t rng_request(PciGuest &g, YVirtQueue *vq, uint64_t buf, uint32_t len)
{
    // One descriptor that the device may write (true) and that has no successor (false). The kick
    // then publishes its head, which the caller needs for matching the completion.
    uint32_t head = yvirtqueue_add(g.yts(), vq, buf, len, true, false);
    yvirtqueue_kick(g.yts(), g.d(), vq, head);
    return head;
}

/* ---- Status ------------------------------------------------------------ */

TEST(VirtioPciStatus, modern_and_legacy_handshakes)
{
    struct Case {
        const char *device;
        const YVirtioBus *bus;
        uint64_t features;
        // Status values after negotiation and after driver-ready. The bits are acknowledge 1,
        // driver 2, driver-ok 4 and features-ok 8. Modern gives 1+2+8 = 11 and then 15; legacy has
        // no features-ok step and gives 3 and then 7.
        uint8_t negotiated, ready;
    } cases[] = {
        {"virtio-rng-pci", &yvirtio_pci_modern, F_VERSION_1, 11, 15},
        {"virtio-rng-pci,virtio-mode=legacy", &yvirtio_pci_legacy, 0, 3, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        PciGuest g(c.device);
        YVirtioDevice *d = g.d();
        EXPECT_EQ(d->bus, c.bus);
        EXPECT_EQ(d->device_type, VIRTIO_ID_RNG);
        // dev() has already started the device, so it is reset here to walk through the handshake
        // from zero.
        yvirtio_reset(d);
        EXPECT_EQ(d->bus->get_status(d), 0);
        yvirtio_set_acknowledge(d);
        EXPECT_EQ(d->bus->get_status(d), 1);
        yvirtio_set_driver(d);
        EXPECT_EQ(d->bus->get_status(d), 3);
        yvirtio_set_features(d, c.features);
        EXPECT_EQ(d->bus->get_status(d), c.negotiated);
        yvirtio_set_driver_ok(d);
        EXPECT_EQ(d->bus->get_status(d), c.ready);
        // A restart goes through reset again: the driver-ok and features-ok bits are gone, 3 is
        // left, and the features have to be negotiated anew.
        yvirtio_start_device(d);
        EXPECT_EQ(d->bus->get_status(d), 3);
        EXPECT_FALSE(d->features_negotiated);
    }
}

TEST(VirtioPciStatusDeathTest, a_feature_the_device_did_not_offer_is_refused)
{
    // Bit 40 is not in the device's offer, so the status read back after negotiation lacks what
    // the library wrote, and its comparison of the two fails.
    EXPECT_DEATH(
        {
            PciGuest g("virtio-rng-pci");
            yvirtio_set_features(g.d(), F_VERSION_1 | 1ull << 40);
        },
        death_text("d->bus->get_status(d) == status"));
}

/* ---- Legacy ------------------------------------------------------------ */

TEST(VirtioPciLegacy, the_configuration_moves_with_msix)
{
    PciGuest g("virtio-net-pci,virtio-mode=legacy,netdev=hs0", "x86_64",
               "-netdev loopback,id=hs0");
    YVirtioPCIDevice *dev = g.dev();
    // Negotiation has to come before the first configuration read, which asserts it, even when no
    // feature is wanted.
    yvirtio_set_features(g.d(), 0);
    uint16_t before = yvirtio_config_readw(g.d(), 0);
    // Without MSI-X the legacy register block is 0x14 bytes long and the device configuration
    // follows directly. With MSI-X two 16-bit vector registers are inserted at 0x14 and 0x16,
    // which pushes the configuration to 0x18.
    EXPECT_EQ(before, ypci_io_readw(dev->pdev, dev->bar, 0x14));
    ypci_msix_enable(dev->pdev);
    EXPECT_EQ(yvirtio_config_readw(g.d(), 0), ypci_io_readw(dev->pdev, dev->bar, 0x18));
    // The same word as before the move, so the library followed the window instead of reading a
    // vector register.
    EXPECT_EQ(yvirtio_config_readw(g.d(), 0), before);
    /* The old place is now the configuration vector. */
    EXPECT_EQ(ypci_io_readw(dev->pdev, dev->bar, 0x14), VIRTIO_MSI_NO_VECTOR);
    ypci_msix_disable(dev->pdev);
}

TEST(VirtioPciLegacy, big_endian_configuration_on_ppc64)
{
    PciGuest g("virtio-net-pci,virtio-mode=legacy,netdev=hs0", "ppc64",
               "-netdev loopback,id=hs0");
    YVirtioPCIDevice *dev = g.dev();
    YVirtioDevice *d = g.d();
    EXPECT_TRUE(yvirtio_is_big_endian(d));
    // Without VERSION_1 the configuration is in the guest's byte order, which is what the swaps
    // below depend on.
    yvirtio_set_features(d, 0);
    YPCIDevice *p = dev->pdev;
    // A single byte has no order, so it is compared without a swap, at 0x14 + 1.
    EXPECT_EQ(yvirtio_config_readb(d, 1), ypci_io_readb(p, dev->bar, 0x15));
    // The raw port reads take the bytes as little-endian while the library honours the guest's
    // order, so for each width the two results are byte swaps of one another.
    EXPECT_EQ(yvirtio_config_readw(d, 0), GUINT16_SWAP_LE_BE(ypci_io_readw(p, dev->bar, 0x14)));
    EXPECT_EQ(yvirtio_config_readl(d, 0), GUINT32_SWAP_LE_BE(ypci_io_readl(p, dev->bar, 0x14)));
    EXPECT_EQ(yvirtio_config_readq(d, 0), GUINT64_SWAP_LE_BE(ypci_io_readq(p, dev->bar, 0x14)));
    /* The link status word, in the guest's order, reads right only swapped back. */
    EXPECT_EQ(yvirtio_config_readw(d, 6), 1);
    EXPECT_EQ(ypci_io_readw(p, dev->bar, 0x14 + 6), 0x0100);
}

/* Before VERSION_1 the ring goes through typed accesses in the guest's order. */
TEST(VirtioPciLegacy, requests_on_a_big_endian_guest)
{
    PciGuest g("virtio-rng-pci,virtio-mode=legacy", "ppc64");
    // The event index is held back, so the used ring's flags alone decide whether a kick notifies
    // the device.
    YVirtQueue *vq = g.ready(offered(g.d()) & ~(1ull << VIRTIO_RING_F_EVENT_IDX));
    EXPECT_EQ(offered(g.d()) & F_VERSION_1, 0u);
    uint64_t buf = guest_alloc(g.alloc(), 32);
    // Zeroed so that the comparison at the end can tell whether the device filled the buffer.
    ytest_memset(g.yts(), buf, 0, 32);
    // Taking the commands empties the record, so the next take holds the request's own traffic
    // without the set-up.
    g.standin().take_commands();
    uint32_t head = rng_request(g, vq, buf, 32);
    auto commands = g.standin().take_commands();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(commands.empty());
    for (const std::string &cmd : commands) {
        // The trailing space matters: it matches the untyped "read " and "write " commands but not
        // typed ones such as "readw" or "writeq", which are the ones expected here.
        EXPECT_FALSE(g_str_has_prefix(cmd.c_str(), "read ")) << cmd;
        EXPECT_FALSE(g_str_has_prefix(cmd.c_str(), "write ")) << cmd;
    }
    uint32_t len = 0;
    yvirtio_wait_used_elem(g.yts(), g.d(), vq, head, &len, TIMEOUT_US);
    EXPECT_EQ(len, 32u);
    std::vector<uint8_t> data(32), zeros(32);
    ytest_memread(g.yts(), buf, data.data(), 32);
    EXPECT_NE(data, zeros);
}

TEST(VirtioPciLegacy, registers_of_the_legacy_block)
{
    PciGuest g("virtio-rng-pci,virtio-mode=legacy");
    YVirtioPCIDevice *dev = g.dev();
    EXPECT_EQ(dev->bar_idx, 0);
    EXPECT_TRUE(dev->bar.is_io);
    // The legacy feature register is 32 bits wide, so nothing can be offered above bit 31.
    EXPECT_EQ(yvirtio_get_features(g.d()) >> 32, 0u);

    g.standin().take_commands();
    // The queue select goes out as one byte: 0x101 is cut to 0x01 and written at offset 0x0e of
    // the block. The comparison with the full list also shows that no second access goes with it.
    g.d()->bus->queue_select(g.d(), 0x101);
    g_autofree char *outb = g_strdup_printf("outb 0x%x 0x1\n", (unsigned)dev->bar.addr + 0x0e);
    EXPECT_EQ(g.standin().take_commands(), (std::vector<std::string>{outb}));

    // Copies taken before the disable call, which is expected to send nothing to the guest and to
    // leave the record's BAR and device pointer as they were.
    YPCIBar bar = dev->bar;
    YPCIDevice *pdev = dev->pdev;
    yvirtio_pci_device_disable(dev);
    EXPECT_TRUE(g.standin().take_commands().empty());
    EXPECT_EQ(dev->bar.addr, bar.addr);
    EXPECT_EQ(dev->pdev, pdev);
}

/* ---- Interrupts -------------------------------------------------------- */

TEST(VirtioPciMsix, masked_entries_and_foreign_message_words)
{
    PciGuest g("virtio-rng-pci,virtio-mode=legacy");
    YVirtioPCIDevice *dev = g.dev();
    YVirtQueue *vq = g.ready(offered(g.d()) & ~(1ull << VIRTIO_RING_F_EVENT_IDX));
    // The view of the same queue that holds its MSI-X entry, message address and message data.
    YVirtQueuePCI *vqpci = (YVirtQueuePCI *)vq;
    ypci_msix_enable(dev->pdev);
    // Entry 1 is the last one in this device's table; vectors_need_msix_and_a_table_entry shows
    // that 2 is refused.
    yvirtqueue_pci_msix_setup(dev, vqpci, g.alloc(), 1);
    EXPECT_EQ(vqpci->entry, 1);
    EXPECT_EQ(vqpci->msg_data, YVIRTIO_PCI_MSG_DATA);
    uint64_t buf = guest_alloc(g.alloc(), 8);

    /* Delivered: the word holds the data, the poll clears it. */
    uint32_t head = rng_request(g, vq, buf, 8);
    EXPECT_EQ(ytest_readl(g.yts(), vqpci->msg_addr), YVIRTIO_PCI_MSG_DATA);
    yvirtio_wait_used_elem(g.yts(), g.d(), vq, head, nullptr, TIMEOUT_US);
    EXPECT_EQ(ytest_readl(g.yts(), vqpci->msg_addr), 0u);

    /* Masked: the pending bit answers, and the word is not touched. */
    uint64_t ctrl = dev->pdev->msix_table_off + 16 * 1 + 12;
    ypci_io_writel(dev->pdev, dev->pdev->msix_table_bar, ctrl, 1);
    // This completion arrives while the entry is masked, so it is held as a pending bit and no
    // message is sent.
    rng_request(g, vq, buf, 8);
    // Planted by hand with the very value a delivered message would have. A poll that looked at
    // the word would accept and clear it, and the checks below would notice.
    ytest_writel(g.yts(), vqpci->msg_addr, YVIRTIO_PCI_MSG_DATA);
    g.standin().take_commands();
    EXPECT_TRUE(g.d()->bus->get_queue_isr_status(g.d(), vq));
    // The address as it appears in the command text, so that any access to the word can be found
    // by searching for it.
    g_autofree char *word = g_strdup_printf("0x%" PRIx64, vqpci->msg_addr);
    for (const std::string &cmd : g.standin().take_commands()) {
        EXPECT_EQ(cmd.find(word), std::string::npos) << cmd;
    }
    EXPECT_EQ(ytest_readl(g.yts(), vqpci->msg_addr), YVIRTIO_PCI_MSG_DATA);
    // The masked request was never waited for; its element is harvested here.
    EXPECT_TRUE(yvirtqueue_get_buf(g.yts(), vq, nullptr, nullptr));

    /* Unmasked, another value: no interrupt, and the word stays. */
    ypci_io_writel(dev->pdev, dev->pdev->msix_table_bar, ctrl, 0);
    // Written after the unmasking, so a message released by that step cannot replace the foreign
    // value.
    ytest_writel(g.yts(), vqpci->msg_addr, 0xdeadbeef);
    EXPECT_FALSE(g.d()->bus->get_queue_isr_status(g.d(), vq));
    EXPECT_EQ(ytest_readl(g.yts(), vqpci->msg_addr), 0xdeadbeefu);
    ypci_msix_disable(dev->pdev);
}

TEST(VirtioPciMsix, the_configuration_vector_delivers_its_message)
{
    PciGuest g("virtio-rng-pci");
    YVirtioPCIDevice *dev = g.dev();
    g.ready(offered(g.d()));
    ypci_msix_enable(dev->pdev);
    yvirtio_pci_set_msix_configuration_vector(dev, g.alloc(), 0);
    EXPECT_EQ(dev->config_entry, 0);
    // Raised from the device's side. With the vector set this becomes a memory write of the
    // message, which the wait finds and clears, hence the zero read back from config_msg_addr.
    standin_virtio_config_changed(g.model());
    yvirtio_wait_config_isr(g.d(), TIMEOUT_US);
    EXPECT_EQ(ytest_readl(g.yts(), dev->config_msg_addr), 0u);
    ypci_msix_disable(dev->pdev);
}

TEST(VirtioPciMsixDeathTest, vectors_need_msix_and_a_table_entry)
{
    // Entry 0 would fit the table here; what fails is that MSI-X was never enabled. The second
    // case enables it and asks for entry 2, one past the end.
    EXPECT_DEATH(
        {
            PciGuest g("virtio-rng-pci,virtio-mode=legacy");
            yvirtio_pci_set_msix_configuration_vector(g.dev(), g.alloc(), 0);
        },
        death_text("d->pdev->msix_enabled"));
    EXPECT_DEATH(
        {
            PciGuest g("virtio-rng-pci,virtio-mode=legacy");
            YVirtQueue *vq = g.ready(0);
            ypci_msix_enable(g.dev()->pdev);
            yvirtqueue_pci_msix_setup(g.dev(), (YVirtQueuePCI *)vq, g.alloc(), 2);
        },
        death_text("entry < ypci_msix_table_size(d->pdev)"));
}

/*
 * Reading the ISR clears it whole: a queue poll without MSI-X also takes a
 * pending configuration change, and the configuration wait then runs out.
 */
TEST(VirtioPciLegacyDeathTest, a_queue_poll_takes_the_configuration_bit)
{
    EXPECT_DEATH(
        {
            PciGuest g("virtio-rng-pci,virtio-mode=legacy");
            YVirtQueue *vq = g.ready(0);
            uint64_t buf = guest_alloc(g.alloc(), 8);
            rng_request(g, vq, buf, 8);
            standin_virtio_config_changed(g.model());
            if (!g.d()->bus->get_queue_isr_status(g.d(), vq)) {
                abort();
            }
            TestHostClock clock;
            clock.set_step(NANOSECONDS_PER_SECOND);
            yvirtio_wait_config_isr(g.d(), TIMEOUT_US);
        },
        death_text(YVIRTIO_MSG_WAIT_EXPIRED));
}

/* ---- Modern detection ------------------------------------------------ */

struct Detection {
    const char *device;
    // Borrowed pointer; the block device's row points into a local string that must live as long
    // as the table.
    const char *extra;
    bool modern;
    // The type and BAR index are compared for rows with modern set; in the declined rows they are
    // placeholders.
    uint16_t type;
    int bar_idx;
};

TEST(VirtioPciModern, detection_against_the_device_shapes)
{
    TempDir dir;
    std::string file = dir.path("disk.raw");
    int fd = open(file.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // The block device needs a backing file with a size; this makes it 1 MiB of zeros.
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    std::string drive = "-drive if=none,id=d0,file=" + file + ",format=raw";
    // The second row moves the structures from BAR 4 to BAR 2. Virtio's PCI device ids end at
    // 0x107f, so 0x1080 is the first one outside, and 0x1af5 is one off the virtio vendor id
    // although 0x1041 would otherwise mean a network device. The block row names no mode and is
    // still expected to be taken as modern.
    const Detection cases[] = {
        {"virtio-net-pci,virtio-mode=modern,netdev=hs0", "-netdev loopback,id=hs0", true,
         VIRTIO_ID_NET, 4},
        {"virtio-rng-pci,virtio-mode=modern,modern-bar=2", "", true, VIRTIO_ID_RNG, 2},
        {"virtio-blk-pci,drive=d0", drive.c_str(), true, VIRTIO_ID_BLOCK, 4},
        {"ytest-pci-device,vendor-id=0x1af4,device-id=0x1080", "", false, 0, 0},
        {"ytest-pci-device,vendor-id=0x1af5,device-id=0x1041", "", false, 0, 0},
        /* ISR left out: declined after the first two structures. */
        {"virtio-rng-pci,omit-cap=3", "", false, VIRTIO_ID_RNG, 0},
    };
    for (const Detection &c : cases) {
        SCOPED_TRACE(c.device);
        PciGuest g(c.device, "x86_64", c.extra);
        // Detection is called on a bare record because dev() would fall back to legacy and hide a
        // refusal.
        YVirtioPCIDevice dev = {};
        dev.pdev = ypci_device_find(g.bus(), YPCI_DEVFN(4, 0));
        ASSERT_NE(dev.pdev, nullptr);
        EXPECT_EQ(yvirtio_pci_init_virtio_1(&dev), c.modern);
        if (c.modern) {
            EXPECT_EQ(dev.vdev.bus, &yvirtio_pci_modern);
            EXPECT_EQ(dev.vdev.device_type, c.type);
            EXPECT_EQ(dev.bar_idx, c.bar_idx);
        }
        // The found PCI device belongs to the test; the record around it is on the stack.
        g_free(dev.pdev);
    }
}

/* The legacy fallback overwrites what detection found, and the device works as legacy. */
TEST(VirtioPciModern, a_missing_isr_structure_falls_back_to_legacy)
{
    PciGuest g("virtio-rng-pci,omit-cap=3");
    YVirtioPCIDevice *dev = g.dev();
    EXPECT_EQ(dev->vdev.bus, &yvirtio_pci_legacy);
    EXPECT_EQ(dev->bar_idx, 0);
    EXPECT_EQ(dev->vdev.device_type, VIRTIO_ID_RNG);
    // A full request follows, to show that the queue and notification registers work too and not
    // just the fields of the record.
    YVirtQueue *vq = g.ready(offered(g.d()) & ~(1ull << VIRTIO_RING_F_EVENT_IDX));
    uint64_t buf = guest_alloc(g.alloc(), 16);
    uint32_t head = rng_request(g, vq, buf, 16);
    yvirtio_wait_used_elem(g.yts(), g.d(), vq, head, nullptr, TIMEOUT_US);
}

/* Of two common configuration structures the earlier one counts. */
TEST(VirtioPciModern, the_earlier_of_two_structures_is_used)
{
    PciGuest g("virtio-rng-pci,double-cap=1");
    // The transport's private state gives access to the configuration space from the device's
    // side, past the read-only rules a guest write would meet.
    StandinVirtioPci *t = (StandinVirtioPci *)g.model()->transport_opaque;
    YPCIDevice *pdev = ypci_device_find(g.bus(), YPCI_DEVFN(4, 0));
    uint8_t first = 0, second = 0;
    // Id 9 is the vendor-specific capability that virtio uses for its structures. Zero starts the
    // search, a found offset continues it, and a zero result ends it.
    for (uint8_t cap = ypci_find_capability(pdev, 9, 0); cap;
         cap = ypci_find_capability(pdev, 9, cap)) {
        // Byte 3 of a virtio capability is the structure type, 1 being the common configuration.
        // The first match is stored in first, a later one in second.
        if (ypci_config_readb(pdev, cap + 3) == 1) {
            (first ? second : first) = cap;
        }
    }
    // Must stop the test on failure: with second at 0 the write below would land in the
    // configuration header.
    ASSERT_NE(second, 0);
    /* The later copy points elsewhere; detection must not look at it. */
    t->fn->config[second + 8] = 0x40;
    YVirtioPCIDevice dev = {};
    dev.pdev = pdev;
    EXPECT_TRUE(yvirtio_pci_init_virtio_1(&dev));
    EXPECT_EQ(dev.common_cfg, ypci_config_readl(pdev, first + 8));
    // Confirms that the two copies really differ; otherwise the check before it would prove
    // nothing.
    EXPECT_NE(dev.common_cfg, ypci_config_readl(pdev, second + 8));
    g_free(pdev);
}

TEST(VirtioPciModern, a_kick_lands_at_the_queues_notification_offset)
{
    PciGuest g("virtio-rng-pci,notify-multiplier=4,notify-offsets=3");
    YVirtioPCIDevice *dev = g.dev();
    EXPECT_EQ(dev->notify_multiplier, 4u);
    uint64_t features = yvirtio_get_features(g.d());
    EXPECT_NE(features & F_VERSION_1, 0u);
    YVirtQueue *vq = g.ready(features & ~YVIRTIO_F_BAD_FEATURE);
    // The queue's notification offset is multiplied by the device's multiplier: 3 * 4 = 12 bytes
    // into the notification area.
    EXPECT_EQ(((YVirtQueuePCI *)vq)->notify_offset, dev->notify_cfg + 12);
    uint64_t buf = guest_alloc(g.alloc(), 16);
    g.standin().take_commands();
    uint32_t head = rng_request(g, vq, buf, 16);
    // A modern notification is a 16-bit write of the queue index, here queue 0. It has to be the
    // last command of the request, because the ring must be complete in memory before the device
    // is told.
    g_autofree char *kick = g_strdup_printf("write 0x%" PRIx64 " 0x2 0x0000\n",
                                            dev->bar.addr + dev->notify_cfg + 12);
    auto commands = g.standin().take_commands();
    EXPECT_EQ(commands.back(), kick);
    // The device's own count confirms that the address was recognised as queue 0's doorbell and
    // was hit once.
    EXPECT_EQ(g.model()->vqs[0].notifications, 1u);
    yvirtio_wait_used_elem(g.yts(), g.d(), vq, head, nullptr, TIMEOUT_US);
}

TEST(VirtioPciModernDeathTest, version_1_is_required)
{
    EXPECT_DEATH(
        {
            PciGuest g("virtio-rng-pci");
            yvirtio_set_features(g.d(), 0);
        },
        death_text("features & (1ull << VIRTIO_F_VERSION_1) != 0"));
}

} // namespace

} // namespace virtio_pci_test
