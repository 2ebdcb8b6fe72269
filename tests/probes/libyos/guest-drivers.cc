/*
 * The guest-driver test program: the registered driver graph run against
 * the emulator that YTEST_YOVA_BINARY names.
 *
 * Its main builds the graph the way a program that uses the driver library
 * does (yos_graph_init, then the guest-driver list), adds its own fixture
 * driver on the PCI bus with its tests, marks the graph available from the
 * emulator's machine and type lists (asked of a "-machine none" instance),
 * and registers one GLib case per test path the walk reports. Beside those
 * cases it checks the machine tables of the library and the PC machine's
 * object. CTest runs it once per stand-in name (x86_64 and ppc64); each
 * architecture's node files add their own tests here.
 *
 * A test of its own sits on the interface "pci-bus" and so runs on every
 * board whose PCI bus the stand-in models: it finds the stand-in's test
 * device, maps its BAR and uses its registers, and its MSI-X where the
 * host's MSI support is complete.
 *
 * The stand-in does not know the fixture driver, so the program marks it
 * available itself and takes its fragment off the command line; the driver
 * keeps what its constructor was handed, for its tests to check.
 */
#include <glib.h>
#include <linux/pci_regs.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

/*
 * The sanitizer runtime knows the size each allocation was asked for; GCC
 * ships no header for its interface.
 */
#ifdef __SANITIZE_ADDRESS__
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

#include "probes/core/libytest.h"
#include "probes/libyos/e1000e-messages.h"
#include "probes/libyos/e1000e.h"
#include "probes/libyos/libyos-malloc-messages.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/machine-messages.h"
#include "probes/libyos/pci-messages.h"
#include "probes/libyos/pci-spapr.h"
#include "probes/libyos/pci.h"
#include "probes/libyos/yos-graph-path.h"
#include "probes/libyos/yos-graph.h"
#include "util/exec-path.h"
#include "util/host-os.h"
#include "util/macros.h"
#include "tests/probes/libyos/guest-drivers-soc.h"
#include "tests/probes/libyos/guest-drivers-virtio.h"
#include "tests/probes/libyos/nic-descriptors.h"
#include "tests/probes/libyos/yos-test-runner.h"
#include "tests/support/capture.h"
#include "tests/support/process-exit.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-yom.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"

namespace {

/*
 * The registration table's rows: the three PCI buses, the virtio MMIO
 * transport and the nine virtio device kinds, the two network controllers,
 * the SD host, i.MX I2C and OMAP I2C files, and the eleven machine files.
 */
constexpr int GUEST_DRIVER_FILES = 29;

constexpr char FIXTURE_DRIVER[] = "yos-fixture-pci";
/* Where the fixture's subprocess cases leave their emulator's process id. */
constexpr char FIXTURE_PID_FILE_ENV[] = "YOS_FIXTURE_PID_FILE";
constexpr char FIXTURE_PC_PATH[] =
    "/x86_64/pc/i440FX-pcihost/pci-bus-pc/pci-bus/yos-fixture-pci/yos-fixture-pci-tests/";

/* ---- The fixture driver and its tests -------------------------------- */

struct FixturePciDriver {
    YOSGraphObject obj;
    YPCIBus *bus;
    YGuestAllocator *alloc;
    bool started;
};

/* The serial port's line status register on the stand-in's PC. */
constexpr uint16_t PC_SERIAL_LSR = 0x3fd;
constexpr uint8_t PC_SERIAL_LSR_IDLE = 0x60;

/* A driver still reaches its device while it is destroyed. */
void fixture_pci_destroy(YOSGraphObject *obj)
{
    YPCIBus *bus = ((FixturePciDriver *)obj)->bus;
    g_assert_cmphex(bus->pio_readb(bus, PC_SERIAL_LSR), ==, PC_SERIAL_LSR_IDLE);
}

void *fixture_pci_new(void *parent, YGuestAllocator *alloc, void *)
{
    FixturePciDriver *drv = g_new0(FixturePciDriver, 1);
    drv->obj.start_hw = [](YOSGraphObject *obj) { ((FixturePciDriver *)obj)->started = true; };
    drv->obj.destructor = fixture_pci_destroy;
    drv->bus = (YPCIBus *)parent;
    drv->alloc = alloc;
    return drv;
}

/* What the PC board hands a driver on its bus. */
void fixture_check_pc_bus(void *obj, void *, YGuestAllocator *alloc)
{
    FixturePciDriver *drv = (FixturePciDriver *)obj;
    g_assert_true(drv->started);
    g_assert_true(drv->alloc == alloc);
    g_assert_nonnull(drv->bus->yts);
    g_assert_cmphex(drv->bus->pio_alloc_ptr, ==, 0xC000);
    g_assert_cmphex(drv->bus->pio_limit, ==, 0x10000);
    g_assert_cmphex(drv->bus->mmio_alloc_ptr, ==, 0xE0000000);
    g_assert_cmphex(drv->bus->mmio_limit, ==, 0x100000000);
    g_assert_cmphex(alloc->page_size, ==, 4096);
    g_assert_cmphex(guest_alloc(alloc, 1), ==, 0x100000);
}

void fixture_check_in_subprocess(void *obj, void *arg, YGuestAllocator *alloc)
{
    g_assert_true(g_test_subprocess());
    fixture_check_pc_bus(obj, arg, alloc);
}

int before_marker;

void *fixture_before(GString *cmd_line, void *arg)
{
    g_assert_null(arg);
    g_string_append(cmd_line, " -m 32");
    return &before_marker;
}

void fixture_check_before(void *, void *arg, YGuestAllocator *alloc)
{
    g_assert_true(arg == &before_marker);
    /* The machine came up with the memory size the hook asked for. */
    g_assert_cmphex(alloc->end, ==, 32 << 20);
}

void fixture_record_pid(FixturePciDriver *drv)
{
    const char *file = getenv(FIXTURE_PID_FILE_ENV);
    g_assert_nonnull(file);
    g_autofree char *pid = g_strdup_printf("%d", (int)ytest_pid(drv->bus->yts));
    g_assert_true(g_file_set_contents(file, pid, -1, nullptr));
}

/* Leaves a block for the machine's destructor to report. */
void fixture_leave_a_block(void *obj, void *, YGuestAllocator *alloc)
{
    fixture_record_pid((FixturePciDriver *)obj);
    alloc_set_flags(alloc, ALLOC_LEAK_REPORT);
    g_assert_cmphex(guest_alloc(alloc, 0x1000), ==, 0x100000);
}

void fixture_fail(void *obj, void *, YGuestAllocator *)
{
    fixture_record_pid((FixturePciDriver *)obj);
    g_assert_not_reached();
}

void fixture_abort(void *obj, void *, YGuestAllocator *)
{
    fixture_record_pid((FixturePciDriver *)obj);
    abort();
}

void register_fixture_nodes(void)
{
    YOSGraphTestOptions in_subprocess = {.subprocess = true};
    YOSGraphTestOptions with_before = {.before = fixture_before};

    yos_node_create_driver(FIXTURE_DRIVER, fixture_pci_new);
    yos_node_consumes(FIXTURE_DRIVER, "pci-bus", nullptr);
    yos_add_test("bus-windows", FIXTURE_DRIVER, fixture_check_pc_bus, nullptr);
    yos_add_test("in-subprocess", FIXTURE_DRIVER, fixture_check_in_subprocess, &in_subprocess);
    yos_add_test("before-hook", FIXTURE_DRIVER, fixture_check_before, &with_before);
    /* Run only from the cases below, which look at how they end. */
    yos_add_test("subprocess-teardown", FIXTURE_DRIVER, fixture_leave_a_block, nullptr);
    yos_add_test("subprocess-failure", FIXTURE_DRIVER, fixture_fail, nullptr);
    yos_add_test("subprocess-abort", FIXTURE_DRIVER, fixture_abort, nullptr);
}

/* ---- The test on the PCI bus ----------------------------------------- */

constexpr char PCI_BUS_TEST[] = "test-device";
constexpr char PCI_BUS_TEST_DEVICE[] = "-device ytest-pci-device,addr=04.0,msix=4";
constexpr uint16_t TESTDEV_VENDOR = 0x5954;
constexpr uint16_t TESTDEV_DEVICE = 0x0001;
constexpr uint32_t TESTDEV_DOORBELL = 0x40;

void take_device(YPCIDevice *dev, int, void *data)
{
    YPCIDevice **found = (YPCIDevice **)data;
    g_assert_null(*found);
    *found = dev;
}

/* Entry 0 of the table, unmasked, aimed at a word of guest RAM. */
void use_msix(YPCIDevice *dev, YGuestAllocator *alloc)
{
    ypci_msix_enable(dev);
    uint64_t target = guest_alloc(alloc, 4);
    YPCIBar table = dev->msix_table_bar;
    ypci_io_writel(dev, table, dev->msix_table_off, target);
    ypci_io_writel(dev, table, dev->msix_table_off + 4, target >> 32);
    ypci_io_writel(dev, table, dev->msix_table_off + 8, 0x600d);
    ypci_io_writel(dev, table, dev->msix_table_off + 12, 0);
    g_assert_false(ypci_msix_masked(dev, 0));
    ypci_io_writew(dev, table, TESTDEV_DOORBELL, 0);
    uint8_t message[4];
    ytest_memread(dev->bus->yts, target, message, sizeof(message));
    g_assert_cmphex(message[0] | message[1] << 8, ==, 0x600d);
    g_assert_false(ypci_msix_pending(dev, 0));
    guest_free(alloc, target);
}

void pci_bus_test(void *obj, void *, YGuestAllocator *alloc)
{
    YPCIBus *bus = (YPCIBus *)obj;
    YPCIDevice *dev = nullptr;
    ypci_device_foreach(bus, TESTDEV_VENDOR, TESTDEV_DEVICE, take_device, &dev);
    g_assert_nonnull(dev);
    g_assert_cmpint(dev->devfn, ==, 0x20);
    ypci_device_enable(dev);
    YPCIBar bar = ypci_iomap(dev, 0, nullptr);
    ypci_io_writel(dev, bar, 0, 0x12345678);
    ypci_io_writew(dev, bar, 4, 0x9abc);
    g_assert_cmphex(ypci_io_readq(dev, bar, 0), ==, 0x9abc12345678ULL);
    if (!ypci_check_buggy_msi(dev)) {
        use_msix(dev, alloc);
    }
    g_free(dev);
}

void register_pci_bus_test(void)
{
    YOSGraphTestOptions opts = {};
    opts.edge.after_cmd_line = PCI_BUS_TEST_DEVICE;
    yos_add_test(PCI_BUS_TEST, "pci-bus", pci_bus_test, &opts);
}


/* ---- The network controllers' tests ------------------------------------ */

/* The test's end of "hs0": each frame is preceded by its 4-byte big-endian length. */
int hs0_peer = -1;

void *hs0_before(GString *cmd_line, void *)
{
    int sv[2];
    g_assert_cmpint(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), ==, 0);
    /* The emulator inherits sv[1]; the test keeps sv[0] from its children. */
    g_assert_cmpint(fcntl(sv[0], F_SETFD, FD_CLOEXEC), ==, 0);
    g_string_append_printf(cmd_line, " -netdev socket,id=hs0,fd=%d", sv[1]);
    hs0_peer = sv[0];
    return &hs0_peer;
}

void hs0_read_all(int fd, void *buf, size_t len)
{
    g_assert_cmpint(recv(fd, buf, len, MSG_WAITALL), ==, (ssize_t)len);
}

std::vector<uint8_t> hs0_receive(void)
{
    uint8_t h[4];
    hs0_read_all(hs0_peer, h, 4);
    std::vector<uint8_t> f((size_t)h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]);
    hs0_read_all(hs0_peer, f.data(), f.size());
    return f;
}

void hs0_send(const std::vector<uint8_t> &f)
{
    uint8_t h[4] = {(uint8_t)(f.size() >> 24), (uint8_t)(f.size() >> 16),
                    (uint8_t)(f.size() >> 8), (uint8_t)f.size()};
    g_assert_cmpint(send(hs0_peer, h, 4, 0), ==, 4);
    g_assert_cmpint(send(hs0_peer, f.data(), f.size(), 0), ==, (ssize_t)f.size());
}

std::vector<uint8_t> nic_frame(size_t len, const uint8_t *dest, uint8_t seed)
{
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; i++) {
        f[i] = i < 6 ? dest[i] : (uint8_t)(seed + i * 3);
    }
    return f;
}

constexpr uint8_t NIC_OWN_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr uint8_t NIC_OTHER_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
constexpr uint16_t NIC_RX_VECTOR = 0; /* IVAR / IVAR0: receive queue 0 */
constexpr uint16_t NIC_TX_VECTOR = 1; /* transmit queue 0 */
constexpr uint16_t NIC_VENDOR = 0x8086;
constexpr uint16_t E1000E_DEVICE = 0x10D3;
constexpr uint16_t IGB_DEVICE = 0x10C9;
/* A second e1000e, above the slot the stand-in gives the first. */
constexpr char NIC_SECOND_DEVICE[] = "-device e1000e,addr=1f.0";
constexpr int NIC_SECOND_DEVFN = YPCI_DEVFN(0x1f, 0);
/* igb's PHY access: PHY 1, register 0, write 0x1200 (restart auto-negotiation). */
constexpr uint32_t IGB_MDIC = 0x0020;
constexpr uint32_t IGB_MDIC_RESTART_AN = 0x04201200;
constexpr int64_t IGB_START_STEP_NS = 900000000;

YPCIDevice *nic_device(YE1000E *d)
{
    return &container_of(d, YE1000EPCI, e1000e)->pci_dev;
}

void nic_transmit(YE1000E *d, YGuestAllocator *alloc, NicTxForm form)
{
    YTestState *yts = container_of(d, YE1000EPCI, e1000e)->pci_dev.bus->yts;
    for (size_t len : {60, 1514}) {
        auto frame = nic_frame(len, NIC_OTHER_MAC, (uint8_t)(len + form));
        uint64_t buffer = guest_alloc(alloc, len);
        ytest_memwrite(yts, buffer, frame.data(), len);
        uint8_t descr[E1000E_TXDESC_LEN];
        nic_tx_descriptor(descr, buffer, nic_tx_word2(form, len), nic_tx_word3(form, len));
        e1000e_tx_ring_push(d, descr);
        g_assert_cmphex(descr[12] & 1, ==, 1); /* DD */
        e1000e_wait_isr(d, NIC_TX_VECTOR);
        /* The routing chose the transmit vector alone. */
        g_assert_false(ypci_msix_pending(nic_device(d), NIC_RX_VECTOR));
        g_assert_true(hs0_receive() == frame);
        guest_free(alloc, buffer);
    }
}

void e1000e_transmit(void *obj, void *, YGuestAllocator *alloc)
{
    YE1000E *d = &((YE1000EPCI *)obj)->e1000e;
    nic_transmit(d, alloc, NIC_TX_LEGACY);
    nic_transmit(d, alloc, NIC_TX_EXTENDED);
}

void igb_transmit(void *obj, void *, YGuestAllocator *alloc)
{
    nic_transmit(&((YE1000EPCI *)obj)->e1000e, alloc, NIC_TX_ADVANCED);
}

/* A receive descriptor is pushed, frames are sent; the one expected lands. */
void nic_receive(YE1000E *d, YGuestAllocator *alloc, const std::vector<uint8_t> &ignored)
{
    YTestState *yts = container_of(d, YE1000EPCI, e1000e)->pci_dev.bus->yts;
    uint64_t buffer = guest_alloc(alloc, 2048);
    uint64_t at = d->rx_ring + e1000e_macreg_read(d, E1000E_RDT) * E1000E_TXDESC_LEN;
    uint8_t descr[E1000E_TXDESC_LEN];
    nic_rx_descriptor(descr, buffer);
    e1000e_rx_ring_push(d, descr);
    if (!ignored.empty()) {
        hs0_send(ignored);
    }
    auto frame = nic_frame(1514, NIC_OWN_MAC, 5);
    hs0_send(frame);
    e1000e_wait_isr(d, NIC_RX_VECTOR);
    g_assert_false(ypci_msix_pending(nic_device(d), NIC_TX_VECTOR));
    std::vector<uint8_t> landed(frame.size());
    ytest_memread(yts, buffer, landed.data(), landed.size());
    g_assert_true(landed == frame);
    ytest_memread(yts, at, descr, sizeof(descr));
    g_assert_true(nic_rx_done(descr, frame.size()));
    guest_free(alloc, buffer);
}

void e1000e_receive(void *obj, void *, YGuestAllocator *alloc)
{
    nic_receive(&((YE1000EPCI *)obj)->e1000e, alloc, {});
}

/* The frame to another unicast address never lands: the one after it takes the buffer. */
void igb_receive(void *obj, void *, YGuestAllocator *alloc)
{
    nic_receive(&((YE1000EPCI *)obj)->e1000e, alloc, nic_frame(60, NIC_OTHER_MAC, 1));
}


/* 256 pushes go round the 4096-byte ring once; every frame arrives, in order. */
void e1000e_ring_wraps(void *obj, void *, YGuestAllocator *alloc)
{
    YE1000E *d = &((YE1000EPCI *)obj)->e1000e;
    YTestState *yts = container_of(d, YE1000EPCI, e1000e)->pci_dev.bus->yts;
    uint64_t buffer = guest_alloc(alloc, 60);
    for (unsigned i = 0; i < E1000E_RING_LEN / E1000E_TXDESC_LEN; i++) {
        g_assert_cmpuint(e1000e_macreg_read(d, E1000E_TDT), ==, i);
        auto frame = nic_frame(60, NIC_OTHER_MAC, (uint8_t)i);
        ytest_memwrite(yts, buffer, frame.data(), frame.size());
        uint8_t descr[E1000E_TXDESC_LEN];
        nic_tx_descriptor(descr, buffer, nic_tx_word2(NIC_TX_LEGACY, 60), 0);
        e1000e_tx_ring_push(d, descr);
        uint8_t written[E1000E_TXDESC_LEN];
        ytest_memread(yts, d->tx_ring + i * E1000E_TXDESC_LEN, written, sizeof(written));
        g_assert_cmpmem(written, 12, descr, 12);
        g_assert_true(hs0_receive() == frame);
    }
    g_assert_cmpuint(e1000e_macreg_read(d, E1000E_TDT), ==, 0);
    guest_free(alloc, buffer);
}

/* A vector already pending ends the wait before the clock moves. */
void e1000e_wait_pending(void *obj, void *, YGuestAllocator *alloc)
{
    YE1000E *d = &((YE1000EPCI *)obj)->e1000e;
    YTestState *yts = container_of(d, YE1000EPCI, e1000e)->pci_dev.bus->yts;
    nic_transmit(d, alloc, NIC_TX_LEGACY);
    int64_t before = ytest_clock_step(yts, 0);
    e1000e_wait_isr(d, NIC_TX_VECTOR);
    g_assert_cmpint(ytest_clock_step(yts, 0), ==, before);
}

uint16_t nic_msix_flags(YPCIDevice *dev)
{
    uint8_t cap = ypci_find_capability(dev, PCI_CAP_ID_MSIX, 0);
    g_assert_cmpuint(cap, !=, 0);
    return ypci_config_readw(dev, cap + PCI_MSIX_FLAGS);
}

/* The node's interface answers the rings, "pci-device" the controller. */
void nic_get_driver(void *obj, void *, YGuestAllocator *)
{
    YE1000EPCI *d = (YE1000EPCI *)obj;
    g_assert_cmphex(ypci_config_readw(&d->pci_dev, PCI_VENDOR_ID), ==, NIC_VENDOR);
    bool igb = ypci_config_readw(&d->pci_dev, PCI_DEVICE_ID) == IGB_DEVICE;
    g_assert_true(d->obj.get_driver(d, igb ? "igb-if" : "e1000e-if") == &d->e1000e);
    g_assert_true(d->obj.get_driver(d, "pci-device") == &d->pci_dev);
}

/* Called directly, the destructor turns MSI-X off in the capability itself. */
void nic_destructor(void *obj, void *, YGuestAllocator *)
{
    YE1000EPCI *d = (YE1000EPCI *)obj;
    g_assert_cmphex(nic_msix_flags(&d->pci_dev) & PCI_MSIX_FLAGS_ENABLE, ==,
                    PCI_MSIX_FLAGS_ENABLE);
    d->obj.destructor(&d->obj);
    g_assert_cmphex(nic_msix_flags(&d->pci_dev) & PCI_MSIX_FLAGS_ENABLE, ==, 0);
    /* It has run: the case's teardown must not disable MSI-X a second time. */
    d->obj.destructor = nullptr;
}

/* The devfn of every controller with that ID, lowest first. */
std::vector<int> nic_devfns(YPCIBus *bus, uint16_t device_id)
{
    std::vector<int> found;
    ypci_device_foreach(
        bus, NIC_VENDOR, device_id,
        [](YPCIDevice *dev, int devfn, void *data) {
            ((std::vector<int> *)data)->push_back(devfn);
            g_free(dev);
        },
        &found);
    return found;
}

/* Of two controllers the record describes the one visited last, the higher devfn. */
void e1000e_two_controllers(void *obj, void *, YGuestAllocator *)
{
    YE1000EPCI *d = (YE1000EPCI *)obj;
    std::vector<int> devfns = nic_devfns(d->pci_dev.bus, E1000E_DEVICE);
    g_assert_cmpuint(devfns.size(), ==, 2);
    g_assert_cmpint(devfns[0], <, NIC_SECOND_DEVFN);
    g_assert_cmpint(devfns[1], ==, NIC_SECOND_DEVFN);
    g_assert_cmpint(d->pci_dev.devfn, ==, NIC_SECOND_DEVFN);
    /* Only the second was started: the first neither masters the bus nor uses MSI-X. */
    YPCIDevice first = d->pci_dev;
    first.devfn = devfns[0];
    g_assert_cmphex(ypci_config_readw(&first, PCI_COMMAND) & PCI_COMMAND_MASTER, ==, 0);
    g_assert_cmphex(nic_msix_flags(&first) & PCI_MSIX_FLAGS_ENABLE, ==, 0);
    g_assert_cmphex(ypci_config_readw(&d->pci_dev, PCI_COMMAND) & PCI_COMMAND_MASTER, !=, 0);
    g_assert_cmphex(e1000e_macreg_read(&d->e1000e, E1000E_STATUS) & E1000_STATUS_LU, !=, 0);
}

/*
 * A restarted auto-negotiation takes the link down; the start sequence's
 * 900 ms clock step, and nothing else, brings it back for its check.
 */
void igb_link(void *obj, void *, YGuestAllocator *)
{
    YE1000EPCI *d = (YE1000EPCI *)obj;
    YTestState *yts = d->pci_dev.bus->yts;
    g_assert_cmphex(e1000e_macreg_read(&d->e1000e, E1000E_STATUS) & E1000_STATUS_LU, !=, 0);
    e1000e_macreg_write(&d->e1000e, IGB_MDIC, IGB_MDIC_RESTART_AN);
    g_assert_cmphex(e1000e_macreg_read(&d->e1000e, E1000E_STATUS) & E1000_STATUS_LU, ==, 0);
    int64_t before = ytest_clock_step(yts, 0);
    d->obj.start_hw(&d->obj);
    g_assert_cmpint(ytest_clock_step(yts, 0) - before, ==, IGB_START_STEP_NS);
    g_assert_cmphex(e1000e_macreg_read(&d->e1000e, E1000E_STATUS) & E1000_STATUS_LU, !=, 0);
}

/* ---- Cases that end their subprocess --------------------------------- */

constexpr char NIC_UNKNOWN_INTERFACE[] = "nothing-here";
/* Not routed by either IVAR value of the start sequences. */
constexpr uint16_t NIC_SILENT_VECTOR = 4;

void nic_unknown_interface(void *obj, void *, YGuestAllocator *)
{
    YOSGraphObject *o = (YOSGraphObject *)obj;
    o->get_driver(o, NIC_UNKNOWN_INTERFACE);
}

void e1000e_wait_times_out(void *obj, void *, YGuestAllocator *)
{
    e1000e_wait_isr(&((YE1000EPCI *)obj)->e1000e, NIC_SILENT_VECTOR);
}

/* The stand-in's switch makes TDLEN read 0 after the start wrote 4096. */
void e1000e_push_zero_length(void *obj, void *, YGuestAllocator *)
{
    uint8_t descr[E1000E_TXDESC_LEN] = {};
    e1000e_tx_ring_push(&((YE1000EPCI *)obj)->e1000e, descr);
}

void register_nic_tests(void)
{
    YOSGraphTestOptions opts = {.before = hs0_before};
    YOSGraphTestOptions tdlen_zero = {.edge = {.extra_device_opts = "ytest-tdlen-zero=on"},
                                      .before = hs0_before};
    YOSGraphTestOptions second = {.edge = {.after_cmd_line = NIC_SECOND_DEVICE},
                                  .before = hs0_before};
    yos_add_test("transmit", "e1000e", e1000e_transmit, &opts);
    yos_add_test("receive", "e1000e", e1000e_receive, &opts);
    yos_add_test("ring-wraps", "e1000e", e1000e_ring_wraps, &opts);
    yos_add_test("wait-pending", "e1000e", e1000e_wait_pending, &opts);
    yos_add_test("get-driver", "e1000e", nic_get_driver, &opts);
    yos_add_test("destructor", "e1000e", nic_destructor, &opts);
    yos_add_test("two-controllers", "e1000e", e1000e_two_controllers, &second);
    /* Run only from the cases below, which look at how they end. */
    yos_add_test("subprocess-unknown-interface", "e1000e", nic_unknown_interface, &opts);
    yos_add_test("subprocess-wait-timeout", "e1000e", e1000e_wait_times_out, &opts);
    yos_add_test("subprocess-tdlen-zero", "e1000e", e1000e_push_zero_length, &tdlen_zero);
    yos_add_test("transmit", "igb", igb_transmit, &opts);
    yos_add_test("receive", "igb", igb_receive, &opts);
    yos_add_test("get-driver", "igb", nic_get_driver, &opts);
    yos_add_test("destructor", "igb", nic_destructor, &opts);
    yos_add_test("link", "igb", igb_link, &opts);
    yos_add_test("subprocess-unknown-interface", "igb", nic_unknown_interface, &opts);
}

/* ---- The emulator's answers ------------------------------------------ */

YOSMachineInfoList *machine_info_list(YList *reply)
{
    YOSMachineInfoList *head = nullptr;
    YOSMachineInfoList **tail = &head;
    for (const YListEntry *e = ylist_first(reply); e; e = ylist_next(e)) {
        YDict *info = yobject_to<YDict>(ylist_entry_obj(e));
        g_assert_nonnull(info);
        YOSMachineInfo *value = g_new0(YOSMachineInfo, 1);
        value->name = g_strdup(ydict_get_str(info, "name"));
        value->alias = g_strdup(ydict_get_try_str(info, "alias"));
        *tail = g_new0(YOSMachineInfoList, 1);
        (*tail)->value = value;
        tail = &(*tail)->next;
    }
    return head;
}

void apply_machines(YTestState *yts)
{
    YDict *rsp = ytest_ymp(yts, "{'execute': 'query-machines'}");
    YList *reply = ydict_get_ylist(rsp, "return");
    g_assert_nonnull(reply);
    YOSMachineInfoList *machines = machine_info_list(reply);
    machines_apply_to_node(machines);
    yos_free_machine_info_list(machines);
    yobject_unref(rsp);
}

/* Abstract types too: the stand-in lists them only when asked. */
void apply_types(YTestState *yts)
{
    YDict *rsp =
        ytest_ymp(yts, "{'execute': 'yom-list-types', 'arguments': {'abstract': true}}");
    YObject *reply = ydict_get(rsp, "return");
    g_assert_nonnull(reply);
    ObjectTypeInfoList *types = nullptr;
    Visitor *v = yobject_input_visitor_new(reply);
    visit_type_ObjectTypeInfoList(v, nullptr, &types, &error_abort);
    visit_free(v);
    types_apply_to_node(types);
    yapi_free_ObjectTypeInfoList(types);
    yobject_unref(rsp);
}

void apply_emulator_answers(void)
{
    YTestState *yts = ytest_init("-machine none");
    apply_machines(yts);
    apply_types(yts);
    ytest_quit(yts);
}

/* ---- The machine tables ---------------------------------------------- */

struct DumpedEdge {
    std::string dest;
    int type;
    bool missing;
};

/* Every edge list of the graph, as the dump prints it. */
std::map<std::string, std::vector<DumpedEdge>> dumped_edges(void)
{
    CapturedOutput out(STDOUT_FILENO);
    yos_dump_graph();
    std::string text = out.take();

    std::map<std::string, std::vector<DumpedEdge>> edges;
    std::string source;
    g_auto(GStrv) lines = g_strsplit(text.c_str(), "\n", -1);
    for (char **line = lines; *line && !g_str_has_prefix(*line, "# ALL YGRAPH NODES"); line++) {
        const char *src = strstr(*line, " src='");
        const char *dest = strstr(*line, "|-> dest='");
        if (src) {
            source = std::string(src + 6, strrchr(*line, '\'') - (src + 6));
            edges[source];
        } else if (dest) {
            dest += strlen("|-> dest='");
            const char *end = strstr(dest, "' type=");
            g_assert_nonnull(end);
            edges.at(source).push_back({std::string(dest, end - dest), atoi(end + 7),
                                        strstr(end, " <------- ERROR !") != nullptr});
        }
    }
    return edges;
}

struct MachineRow {
    const char *name;
    const char *fragment;
    std::vector<const char *> contains;
};

const MachineRow machine_rows[] = {
    {"i386/pc", "-M pc ", {"i440FX-pcihost"}},
    {"x86_64/pc", "-M pc ", {"i440FX-pcihost"}},
    {"ppc64/pseries", "-M pseries ", {"spapr-pci-host-bridge"}},
    {"arm/virt", "-M virt ", {"virtio-mmio"}},
    {"aarch64/virt", "-M virt, -cpu max", {"generic-pcihost"}},
    {"riscv32/virt", "-M virt,aclint=on,aia=aplic-imsic", {"virtio-mmio", "generic-pcihost"}},
    {"riscv64/virt", "-M virt,aclint=on,aia=aplic-imsic", {"virtio-mmio", "generic-pcihost"}},
    {"loongarch64/virt", "-M virt, -cpu la464", {"generic-pcihost"}},
    {"aarch64/xlnx-zcu102", "-M xlnx-zcu102 ", {"generic-sdhci"}},
    {"arm/raspi2b", "-M raspi2b ", {"generic-sdhci"}},
    {"arm/sabrelite", "-M sabrelite ", {"generic-sdhci"}},
    {"arm/smdkc210", "-M smdkc210 ", {"generic-sdhci"}},
    {"arm/xilinx-zynq-a9", "-M xilinx-zynq-a9 ", {"generic-sdhci"}},
    {"arm/imx25-pdk", "-M imx25-pdk ", {"imx.i2c"}},
};

/* The source's edges, oldest first, all of one kind. */
void assert_edges(const std::map<std::string, std::vector<DumpedEdge>> &edges,
                  const char *source, YOSEdgeType type, const std::vector<const char *> &dests)
{
    const std::vector<DumpedEdge> &list = edges.at(source);
    g_assert_cmpuint(list.size(), ==, dests.size());
    for (size_t i = 0; i < dests.size(); i++) {
        const DumpedEdge &edge = list[dests.size() - 1 - i];
        g_assert_cmpstr(edge.dest.c_str(), ==, dests[i]);
        g_assert_cmpint(edge.type, ==, type);
    }
}

void test_guest_driver_list(void)
{
    g_assert_cmpint(module_init_count(MODULE_INIT_GUEST_DRIVER), ==, GUEST_DRIVER_FILES);
}

void test_machine_nodes(void)
{
    auto edges = dumped_edges();
    for (const MachineRow &row : machine_rows) {
        YOSGraphNode *node = yos_graph_get_machine(row.name);
        g_assert_nonnull(node);
        g_assert_cmpstr(node->command_line, ==, row.fragment);
        assert_edges(edges, row.name, YEDGE_CONTAINS, row.contains);
    }
    /* Devices on the i.MX25's built-in I2C controller name its bus. */
    YOSGraphEdge *i2c = yos_graph_get_edge("arm/imx25-pdk", "imx.i2c");
    g_assert_cmpstr(i2c->extra_device_opts, ==, ",bus=i2c-bus.0");
    g_assert_null(yos_graph_get_edge("arm/virt", "virtio-mmio")->extra_device_opts);

    g_assert_nonnull(yos_graph_get_node("x86_64/pc")->u.machine.constructor);
    g_assert_nonnull(yos_graph_get_node("ppc64/pseries")->u.machine.constructor);
    g_assert_true(yos_graph_get_node("i386/pc")->u.machine.constructor ==
                  yos_graph_get_node("x86_64/pc")->u.machine.constructor);
}

/*
 * Driver nodes without a constructor: the hosts and buses, and the
 * controllers that machines embed (or, for OMAP I2C, that tests build).
 */
void test_host_and_bus_nodes(void)
{
    static const struct {
        const char *name;
        YOSEdgeType type;
        const char *dest;
    } rows[] = {
        {"i440FX-pcihost", YEDGE_CONTAINS, "pci-bus-pc"},
        {"spapr-pci-host-bridge", YEDGE_CONTAINS, "pci-bus-spapr"},
        {"generic-pcihost", YEDGE_CONTAINS, "pci-bus-generic"},
        {"pci-bus-pc", YEDGE_PRODUCES, "pci-bus"},
        {"pci-bus-spapr", YEDGE_PRODUCES, "pci-bus"},
        {"pci-bus-generic", YEDGE_PRODUCES, "pci-bus"},
        {"generic-sdhci", YEDGE_PRODUCES, "sdhci"},
        {"imx.i2c", YEDGE_PRODUCES, "i2c-bus"},
        {"omap_i2c", YEDGE_PRODUCES, "i2c-bus"},
    };
    auto edges = dumped_edges();
    for (const auto &row : rows) {
        YOSGraphNode *node = yos_graph_get_node(row.name);
        g_assert_nonnull(node);
        g_assert_cmpint(node->type, ==, YNODE_DRIVER);
        g_assert_null(node->u.driver.constructor);
        g_autofree char *fragment = g_strconcat(" -device ", row.name, nullptr);
        g_assert_cmpstr(node->command_line, ==, fragment);
        assert_edges(edges, row.name, row.type, {row.dest});
    }
    g_assert_cmpint(yos_graph_get_node_type("pci-bus"), ==, YNODE_INTERFACE);
}

/* Every node the machine files point at is built by a node file. */
void test_missing_destinations(void)
{
    std::set<std::string> missing;
    for (const auto &[source, list] : dumped_edges()) {
        for (const DumpedEdge &edge : list) {
            if (edge.missing) {
                g_assert_cmpint(edge.type, ==, YEDGE_CONTAINS);
                missing.insert(edge.dest);
            }
        }
    }
    g_assert_true(missing.empty());
}

/* The network controllers' nodes: their fragments, edges and edge arguments. */
void test_nic_nodes(void)
{
    static const struct {
        const char *name;
        uint16_t device;
    } rows[] = {{"e1000e", E1000E_DEVICE}, {"igb", IGB_DEVICE}};
    static_assert(sizeof(YPCIAddress) == 8);
    auto edges = dumped_edges();
    for (const auto &row : rows) {
        YOSGraphNode *node = yos_graph_get_node(row.name);
        g_assert_nonnull(node);
        g_assert_cmpint(node->type, ==, YNODE_DRIVER);
        g_assert_nonnull(node->u.driver.constructor);
        g_autofree char *fragment = g_strconcat(" -device ", row.name, nullptr);
        g_assert_cmpstr(node->command_line, ==, fragment);

        YOSGraphEdge *edge = yos_graph_get_edge("pci-bus", row.name);
        g_assert_nonnull(edge);
        g_assert_cmpint(edge->type, ==, YEDGE_CONSUMED_BY);
        g_assert_cmpstr(edge->extra_device_opts, ==, ",netdev=hs0");
        g_assert_null(edge->before_cmd_line);
        g_assert_null(edge->after_cmd_line);
        const YPCIAddress want = {.devfn = 0, .vendor_id = NIC_VENDOR, .device_id = row.device};
        g_assert_cmpmem(edge->arg, sizeof(want), &want, sizeof(want));

        /* No interface: every edge of the node leads to one of its tests. */
        g_autofree char *tests = g_strconcat(row.name, "-tests/", nullptr);
        for (const DumpedEdge &e : edges.at(row.name)) {
            g_assert_cmpint(e.type, ==, YEDGE_CONSUMED_BY);
            g_assert_true(g_str_has_prefix(e.dest.c_str(), tests));
        }
    }
}

/* Availability marking recurses along these edges without a visited set. */
void test_contains_and_produces_form_no_cycle(void)
{
    auto edges = dumped_edges();
    std::map<std::string, int> state; /* 1 on the current path, 2 done */
    std::vector<std::string> path;

    auto visit = [&](auto &self, const std::string &node) -> void {
        state[node] = 1;
        path.push_back(node);
        auto it = edges.find(node);
        for (const DumpedEdge &edge :
             it == edges.end() ? std::vector<DumpedEdge>() : it->second) {
            if (edge.type == YEDGE_CONSUMED_BY) {
                continue;
            }
            if (state[edge.dest] == 1) {
                std::string cycle;
                for (const auto &n : path) {
                    cycle += n + " -> ";
                }
                g_error("cycle: %s%s", cycle.c_str(), edge.dest.c_str());
            }
            if (state[edge.dest] == 0) {
                self(self, edge.dest);
            }
        }
        path.pop_back();
        state[node] = 2;
    };
    for (const auto &[source, list] : edges) {
        if (state[source] == 0) {
            visit(visit, source);
        }
    }
    g_assert_cmpuint(state.size(), >, GUEST_DRIVER_FILES);
}

/* ---- The PC machine -------------------------------------------------- */

YTestState *start_pc(void)
{
    return ytest_init(yos_graph_get_node("x86_64/pc")->command_line);
}

void test_pc_machine_object(void)
{
    YTestState *yts = start_pc();
    YOSGraphObject *machine = yos_machine_new(yos_graph_get_node("x86_64/pc"), yts);
#ifdef __SANITIZE_ADDRESS__
    g_assert_cmpuint(__sanitizer_get_allocated_size(machine), ==, 344);
#endif
    g_assert_null(machine->start_hw);

    YGuestAllocator *alloc = (YGuestAllocator *)machine->get_driver(machine, "memory");
    g_assert_cmphex(alloc->start, ==, 0x100000);
    g_assert_cmphex(alloc->end, ==, 128 << 20); /* the stand-in's default RAM */
    g_assert_cmpuint(alloc->flags, ==, ALLOC_NO_FLAGS);
    g_assert_cmpuint(alloc->page_size, ==, 4096);

    YOSGraphObject *host = machine->get_device(machine, "i440FX-pcihost");
    g_assert_null(host->get_driver);
    YOSGraphObject *bus_obj = host->get_device(host, "pci-bus-pc");
    YPCIBus *bus = (YPCIBus *)bus_obj->get_driver(bus_obj, "pci-bus");
    g_assert_true(bus->yts == yts);
    g_assert_cmphex(bus->pio_alloc_ptr, ==, 0xC000);
    g_assert_cmphex(bus->mmio_alloc_ptr, ==, 0xE0000000);

    /* The destructor releases the allocator, reporting what it still holds. */
    alloc_set_flags(alloc, ALLOC_LEAK_REPORT);
    g_assert_cmphex(guest_alloc(alloc, 0x2000), ==, 0x100000);
    CapturedOutput err(STDERR_FILENO);
    yos_object_destroy(machine);
    std::string report = err.take();
    g_autofree char *leak =
        g_strdup_printf(YGUEST_MSG_LEAK, (uint64_t)0x100000, (uint64_t)0x2000);
    g_assert_cmpstr(report.c_str(), ==, leak);
    ytest_quit(yts);
}

struct NotPresentCase {
    const char *name;
    YOSGraphObject *(*object)(YOSGraphObject *machine);
    bool driver;
    const char *format;
};

YOSGraphObject *the_machine(YOSGraphObject *machine)
{
    return machine;
}

YOSGraphObject *the_host(YOSGraphObject *machine)
{
    return machine->get_device(machine, "i440FX-pcihost");
}

const NotPresentCase not_present_cases[] = {
    {"machine-device", the_machine, false, YOS_MSG_NOT_PRESENT_PC},
    {"machine-driver", the_machine, true, YOS_MSG_NOT_PRESENT_PC},
    {"host-device", the_host, false, YOS_MSG_NOT_PRESENT_I440FX},
};

void test_pc_not_present(const void *data)
{
    const NotPresentCase *c = (const NotPresentCase *)data;
    if (g_test_subprocess()) {
        YTestState *yts = start_pc();
        YOSGraphObject *obj = c->object(yos_machine_new(yos_graph_get_node("x86_64/pc"), yts));
        if (c->driver) {
            obj->get_driver(obj, "nothing-here");
        } else {
            obj->get_device(obj, "nothing-here");
        }
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    std::string pattern = c->format;
    pattern.replace(pattern.find("%s"), 2, "nothing-here");
    g_test_trap_assert_stderr((pattern + "*code should not be reached*").c_str());
}

/* ---- The network controllers' ends ------------------------------------ */

constexpr char NIC_PC_BUS_PATH[] = "/x86_64/pc/i440FX-pcihost/pci-bus-pc/pci-bus/";

/* Runs a network controller's case in a subprocess, which must fail with that output. */
void run_failing_nic_case(const char *node, const char *test, const char *stderr_pattern)
{
    g_autofree char *path =
        g_strdup_printf("%s%s/%s-tests/%s", NIC_PC_BUS_PATH, node, node, test);
    g_test_trap_subprocess(path, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    g_test_trap_assert_stderr(stderr_pattern);
}

void test_nic_unknown_interface(void)
{
    for (const char *node : {"e1000e", "igb"}) {
        g_autofree char *text =
            g_strdup_printf(E1000E_MSG_NOT_PRESENT, NIC_UNKNOWN_INTERFACE, node);
        g_autofree char *pattern =
            g_strconcat("*", text, "*code should not be reached*", nullptr);
        run_failing_nic_case(node, "subprocess-unknown-interface", pattern);
    }
}

/* The wait gives up after 5 s of real time, however far the virtual clock went. */
void test_nic_wait_timeout(void)
{
    int64_t start = yova_host_monotonic_ns();
    g_autofree char *pattern = g_strconcat("*", E1000E_MSG_TIMEOUT, "*", nullptr);
    run_failing_nic_case("e1000e", "subprocess-wait-timeout", pattern);
    int64_t elapsed = yova_host_monotonic_ns() - start;
    g_assert_cmpint(elapsed, >=, 5 * G_TIME_SPAN_SECOND * 1000);
    g_assert_cmpint(elapsed, <, 60 * G_TIME_SPAN_SECOND * 1000);
}

/* A ring length of 0 fails the push's check instead of dividing by it. */
void test_nic_tdlen_zero(void)
{
    run_failing_nic_case("e1000e", "subprocess-tdlen-zero", "*assertion failed (len != 0)*");
}

/* The constructors on a bus without their controller: a PC of its own. */
void test_nic_without_controller(const void *data)
{
    const char *node = (const char *)data;
    const YPCIAddress *addr = (const YPCIAddress *)yos_graph_get_edge("pci-bus", node)->arg;
    if (g_test_subprocess()) {
        YTestState *yts = start_pc();
        YOSGraphObject *machine = yos_machine_new(yos_graph_get_node("x86_64/pc"), yts);
        YGuestAllocator *alloc = (YGuestAllocator *)machine->get_driver(machine, "memory");
        YOSGraphObject *host = the_host(machine);
        YOSGraphObject *bus_obj = host->get_device(host, "pci-bus-pc");
        void *bus = bus_obj->get_driver(bus_obj, "pci-bus");
        yos_graph_get_node(node)->u.driver.constructor(bus, alloc, (void *)addr);
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    g_autofree char *text =
        g_strdup_printf(E1000E_MSG_NO_CONTROLLER, addr->vendor_id, addr->device_id);
    g_autofree char *pattern = g_strconcat("*", text, "*", nullptr);
    g_test_trap_assert_stderr(pattern);
}

/* ---- Against the stand-in -------------------------------------------- */

void test_pc_available_through_its_alias(void)
{
    g_assert_true(yos_graph_get_node_availability("x86_64/pc"));
    g_assert_false(yos_graph_get_node_availability("i386/pc"));
    g_assert_false(yos_graph_get_node_availability("ppc64/pseries"));
    for (const char *name : {"i440FX-pcihost", "pci-bus-pc", "pci-bus", FIXTURE_DRIVER}) {
        g_assert_true(yos_graph_get_node_availability(name));
    }
    g_assert_null(yos_graph_get_node(FIXTURE_DRIVER)->command_line);
}

/*
 * The paths from a board's PCI bus that lead the list, in registration
 * order: the virtio kinds' PCI forms, then the network controllers.
 */
const char *const leading_paths[] = {
    "virtio-balloon-pci/virtio/virtio-tests/started-only",
    "virtio-blk-pci/virtio-blk/virtio-blk-tests/requests",
    "vhost-user-blk-pci/vhost-user-blk/vhost-user-blk-tests/started-only",
    "virtio-net-pci/virtio-net/virtio-net-tests/loopback",
    "virtio-rng-pci/virtio/virtio-tests/started-only",
    "virtio-rng-pci/virtio-rng/virtio-rng-tests/request",
    "virtio-scsi-pci/virtio-scsi/virtio-scsi-tests/started-only",
    "virtio-serial-pci/virtio/virtio-tests/started-only",
    "vhost-user-gpio-pci/vhost-user-gpio/vhost-user-gpio-tests/two-queues",
    "vhost-user-scmi-pci/vhost-user-scmi/vhost-user-scmi-tests/two-queues",
    "e1000e/e1000e-tests/transmit",
    "e1000e/e1000e-tests/receive",
    "e1000e/e1000e-tests/ring-wraps",
    "e1000e/e1000e-tests/wait-pending",
    "e1000e/e1000e-tests/get-driver",
    "e1000e/e1000e-tests/destructor",
    "e1000e/e1000e-tests/two-controllers",
    "e1000e/e1000e-tests/subprocess-unknown-interface",
    "e1000e/e1000e-tests/subprocess-wait-timeout",
    "e1000e/e1000e-tests/subprocess-tdlen-zero",
    "igb/igb-tests/transmit",
    "igb/igb-tests/receive",
    "igb/igb-tests/get-driver",
    "igb/igb-tests/destructor",
    "igb/igb-tests/link",
    "igb/igb-tests/subprocess-unknown-interface",
};

void assert_leading_paths(const GPtrArray *paths, const char *bus_path)
{
    g_assert_cmpuint(paths->len, >=, G_N_ELEMENTS(leading_paths));
    for (guint i = 0; i < G_N_ELEMENTS(leading_paths); i++) {
        const YOSTestPath *path = (const YOSTestPath *)g_ptr_array_index(paths, i);
        g_autofree char *want = g_strconcat(bus_path, leading_paths[i], nullptr);
        g_assert_cmpstr(path->name, ==, want);
    }
}

void test_walked_paths(void)
{
    static const char *const tests[] = {"bus-windows",        "in-subprocess",
                                        "before-hook",        "subprocess-teardown",
                                        "subprocess-failure", "subprocess-abort"};
    const GPtrArray *paths = yos_test_paths();
    g_assert_nonnull(paths);
    const guint nics = G_N_ELEMENTS(leading_paths);
    assert_leading_paths(paths, "pc/i440FX-pcihost/pci-bus-pc/pci-bus/");
    /*
     * The virtio kinds and the network controllers registered first, then
     * the library's SD host on PCI, then the fixture driver, so their paths
     * come in that order.
     */
    g_assert_cmpuint(paths->len, ==, nics + G_N_ELEMENTS(tests) + 2);
    const YOSTestPath *sdhci = (const YOSTestPath *)g_ptr_array_index(paths, nics);
    g_assert_cmpstr(sdhci->name, ==,
                    "pc/i440FX-pcihost/pci-bus-pc/pci-bus/sdhci-pci/sdhci/sdhci-tests/props");
    g_assert_nonnull(strstr(sdhci->cmd_line, " -device sdhci-pci,addr=04.0"));
    const YOSTestPath *bus_test = (const YOSTestPath *)g_ptr_array_index(paths, paths->len - 1);
    g_assert_cmpstr(bus_test->name, ==,
                    "pc/i440FX-pcihost/pci-bus-pc/pci-bus/pci-bus-tests/test-device");
    g_autofree char *bus_cmd = g_strdup_printf("-M pc  %s", PCI_BUS_TEST_DEVICE);
    g_assert_cmpstr(bus_test->cmd_line, ==, bus_cmd);
    for (guint i = 0; i < G_N_ELEMENTS(tests); i++) {
        const YOSTestPath *path = (const YOSTestPath *)g_ptr_array_index(paths, nics + 1 + i);
        g_autofree char *name = g_strconcat("/x86_64/", path->name, nullptr);
        g_autofree char *want = g_strconcat(FIXTURE_PC_PATH, tests[i], nullptr);
        g_assert_cmpstr(name, ==, want);
        /* The fixture driver has no fragment: the machine's alone remains. */
        g_assert_cmpstr(path->cmd_line, ==, "-M pc ");
        g_assert_cmpstr(path->nodes[0], ==, "x86_64/pc");
        g_assert_cmpuint(g_strv_length(path->nodes), ==, 6);
    }
}

/* Runs a fixture case in a subprocess; its emulator must be gone after it. */
void run_fixture_case(const char *test, bool passes, const char *stderr_pattern)
{
    char *pid_file = nullptr;
    int fd = g_file_open_tmp("yos-fixture-pid-XXXXXX", &pid_file, nullptr);
    g_assert_cmpint(fd, >=, 0);
    close(fd);
    g_setenv(FIXTURE_PID_FILE_ENV, pid_file, true);

    g_autofree char *path = g_strconcat(FIXTURE_PC_PATH, test, nullptr);
    g_test_trap_subprocess(path, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_unsetenv(FIXTURE_PID_FILE_ENV);
    if (passes) {
        g_test_trap_assert_passed();
    } else {
        g_test_trap_assert_failed();
    }
    g_test_trap_assert_stderr(stderr_pattern);

    g_autofree char *text = nullptr;
    g_assert_true(g_file_get_contents(pid_file, &text, nullptr, nullptr));
    unlink(pid_file);
    g_free(pid_file);
    int pid = atoi(text);
    g_assert_cmpint(pid, >, 0);
    /*
     * The abort hooks kill and reap the emulator before the subprocess
     * ends; a failed assertion ends a test subprocess without aborting,
     * and the emulator's parent-death signal ends it then.
     */
    g_assert_true(process_gone_within(pid, 10000));
}

/* The machine's destructor runs when the case ends, then the emulator quits. */
void test_case_teardown(void)
{
    g_autofree char *leak =
        g_strdup_printf(YGUEST_MSG_LEAK, (uint64_t)0x100000, (uint64_t)0x1000);
    g_autofree char *pattern = g_strconcat("*", leak, "*", nullptr);
    run_fixture_case("subprocess-teardown", true, pattern);
}

void test_failing_case_leaves_no_emulator(void)
{
    run_fixture_case("subprocess-failure", false, "*code should not be reached*");
    run_fixture_case("subprocess-abort", false, "*");
}

/* ---- The sPAPR machine ---------------------------------------------- */

YTestState *start_pseries(void)
{
    return ytest_init(yos_graph_get_node("ppc64/pseries")->command_line);
}

void test_pseries_machine_object(void)
{
    YTestState *yts = start_pseries();
    YOSGraphObject *machine = yos_machine_new(yos_graph_get_node("ppc64/pseries"), yts);
#ifdef __SANITIZE_ADDRESS__
    g_assert_cmpuint(__sanitizer_get_allocated_size(machine), ==, 408);
#endif
    g_assert_null(machine->start_hw);
    YGuestAllocator *alloc = (YGuestAllocator *)machine->get_driver(machine, "memory");
    g_assert_cmphex(alloc->start, ==, 0x100000);
    g_assert_cmphex(alloc->end, ==, 0x10000000);
    g_assert_cmpuint(alloc->page_size, ==, 4096);

    YOSGraphObject *host = machine->get_device(machine, "spapr-pci-host-bridge");
    g_assert_null(host->get_driver);
    YOSGraphObject *bus_obj = host->get_device(host, "pci-bus-spapr");
    YPCIBus *bus = (YPCIBus *)bus_obj->get_driver(bus_obj, "pci-bus");
    g_assert_true(bus->yts == yts);
    g_assert_true(container_of(bus, YPCIBusSPAPR, bus)->alloc == alloc);
    g_assert_true(bus->has_buggy_msi);
    /* RTAS buffers come from the machine's allocator and go back to it. */
    g_assert_cmphex(bus->config_readw(bus, 0, PCI_VENDOR_ID), ==, 0xffff);
    g_assert_cmphex(guest_alloc(alloc, 1), ==, 0x100000);
    yos_object_destroy(machine);
    ytest_quit(yts);
}

YOSGraphObject *the_spapr_host(YOSGraphObject *machine)
{
    return machine->get_device(machine, "spapr-pci-host-bridge");
}

const NotPresentCase pseries_not_present_cases[] = {
    {"machine-device", the_machine, false, YOS_MSG_NOT_PRESENT_PSERIES},
    {"machine-driver", the_machine, true, YOS_MSG_NOT_PRESENT_PSERIES},
    {"host-device", the_spapr_host, false, YOS_MSG_NOT_PRESENT_SPAPR_HOST},
};

void test_pseries_not_present(const void *data)
{
    const NotPresentCase *c = (const NotPresentCase *)data;
    if (g_test_subprocess()) {
        YTestState *yts = start_pseries();
        YOSGraphObject *obj =
            c->object(yos_machine_new(yos_graph_get_node("ppc64/pseries"), yts));
        if (c->driver) {
            obj->get_driver(obj, "nothing-here");
        } else {
            obj->get_device(obj, "nothing-here");
        }
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    std::string pattern = c->format;
    pattern.replace(pattern.find("%s"), 2, "nothing-here");
    g_test_trap_assert_stderr((pattern + "*code should not be reached*").c_str());
}

void test_pseries_needs_an_instance(void)
{
    if (g_test_subprocess()) {
        yos_machine_new(yos_graph_get_node("ppc64/pseries"), nullptr);
        return;
    }
    g_test_trap_subprocess(nullptr, 0, G_TEST_SUBPROCESS_DEFAULT);
    g_test_trap_assert_failed();
    g_test_trap_assert_stderr("*assertion failed: (yts)*");
}

const char *program_path;

/*
 * The bus test's own case, run alone by the program: the MSI check marks
 * it skipped with its message, and it passes.
 */
void test_pseries_msi_check_skips(void)
{
    const char *path =
        "/ppc64/pseries/spapr-pci-host-bridge/pci-bus-spapr/pci-bus/pci-bus-tests/test-device";
    const char *argv[] = {program_path, "-p", path, nullptr};
    g_autofree char *out = nullptr;
    int status = -1;
    g_assert_true(g_spawn_sync(nullptr, (char **)argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                               nullptr, nullptr, &out, nullptr, &status, nullptr));
    g_assert_true(g_spawn_check_wait_status(status, nullptr));
    g_autofree char *line = g_strdup_printf("\nok 1 %s # SKIP %s\n", path, YPCI_MSG_BUGGY_MSI);
    g_assert_nonnull(strstr(out, line));
}

void test_pseries_walked_paths(void)
{
    g_assert_true(yos_graph_get_node_availability("ppc64/pseries"));
    g_assert_false(yos_graph_get_node_availability("x86_64/pc"));
    const GPtrArray *paths = yos_test_paths();
    g_assert_nonnull(paths);
    const guint nics = G_N_ELEMENTS(leading_paths);
    assert_leading_paths(paths, "pseries/spapr-pci-host-bridge/pci-bus-spapr/pci-bus/");
    g_assert_cmpuint(paths->len, ==, nics + 2);
    const YOSTestPath *sdhci = (const YOSTestPath *)g_ptr_array_index(paths, nics);
    g_assert_cmpstr(sdhci->name, ==,
                    "pseries/spapr-pci-host-bridge/pci-bus-spapr/pci-bus/sdhci-pci/sdhci/"
                    "sdhci-tests/props");
    const YOSTestPath *path = (const YOSTestPath *)g_ptr_array_index(paths, paths->len - 1);
    g_assert_cmpstr(path->name, ==,
                    "pseries/spapr-pci-host-bridge/pci-bus-spapr/pci-bus/pci-bus-tests/"
                    "test-device");
}

} // namespace

int main(int argc, char **argv)
{
    yova_init_exec_dir(argv[0]);
    g_test_init(&argc, &argv, nullptr);
    program_path = argv[0];

    /* The fixture driver's tests check the PC's bus. */
    bool pc = strcmp(ytest_get_arch(), "x86_64") == 0;
    yos_graph_init();
    module_call_init(MODULE_INIT_GUEST_DRIVER);
    if (pc) {
        register_fixture_nodes();
    }
    register_pci_bus_test();
    register_nic_tests();
    register_soc_graph_tests();
    register_virtio_graph_tests();
    apply_emulator_answers();
    /*
     * Boards whose constructors come with later node files have no paths
     * yet; only the machine node itself is taken out, since marking it
     * unavailable the ordinary way would also take the nodes it shares
     * with other boards.
     */
    for (const MachineRow &row : machine_rows) {
        YOSGraphNode *node = yos_graph_get_node(row.name);
        if (!node->u.machine.constructor) {
            node->available = false;
        }
    }
    if (pc) {
        yos_delete_cmd_line(FIXTURE_DRIVER);
        yos_graph_node_set_availability(FIXTURE_DRIVER, true);
    }
    yos_graph_foreach_test_path(yos_register_test_path);

    g_test_add_func("/guest-drivers/tables/guest-driver-list", test_guest_driver_list);
    g_test_add_func("/guest-drivers/tables/machine-nodes", test_machine_nodes);
    g_test_add_func("/guest-drivers/tables/host-and-bus-nodes", test_host_and_bus_nodes);
    g_test_add_func("/guest-drivers/tables/missing-destinations", test_missing_destinations);
    g_test_add_func("/guest-drivers/tables/nic-nodes", test_nic_nodes);
    g_test_add_func("/guest-drivers/tables/contains-and-produces-form-no-cycle",
                    test_contains_and_produces_form_no_cycle);
    if (strcmp(ytest_get_arch(), "ppc64") == 0) {
        ytest_add_func("guest-drivers/pseries/machine-object", test_pseries_machine_object);
        for (const NotPresentCase &c : pseries_not_present_cases) {
            g_autofree char *path =
                g_strdup_printf("guest-drivers/pseries/not-present/%s", c.name);
            ytest_add_data_func(path, &c, test_pseries_not_present);
        }
        ytest_add_func("guest-drivers/pseries/needs-an-instance",
                       test_pseries_needs_an_instance);
        ytest_add_func("guest-drivers/pseries/msi-check-skips", test_pseries_msi_check_skips);
        ytest_add_func("guest-drivers/pseries/walked-paths", test_pseries_walked_paths);
    }
    if (pc) {
        ytest_add_func("guest-drivers/pc/machine-object", test_pc_machine_object);
        for (const NotPresentCase &c : not_present_cases) {
            g_autofree char *path = g_strdup_printf("guest-drivers/pc/not-present/%s", c.name);
            ytest_add_data_func(path, &c, test_pc_not_present);
        }
        ytest_add_func("guest-drivers/pc/available-through-its-alias",
                       test_pc_available_through_its_alias);
        ytest_add_func("guest-drivers/pc/walked-paths", test_walked_paths);
        ytest_add_func("guest-drivers/pc/nic/unknown-interface", test_nic_unknown_interface);
        ytest_add_func("guest-drivers/pc/nic/wait-timeout", test_nic_wait_timeout);
        ytest_add_func("guest-drivers/pc/nic/tdlen-zero", test_nic_tdlen_zero);
        for (const char *node : {"e1000e", "igb"}) {
            g_autofree char *path =
                g_strdup_printf("guest-drivers/pc/nic/without-controller/%s", node);
            ytest_add_data_func(path, node, test_nic_without_controller);
        }
        ytest_add_func("guest-drivers/pc/case-teardown", test_case_teardown);
        ytest_add_func("guest-drivers/pc/failing-case-leaves-no-emulator",
                       test_failing_case_leaves_no_emulator);
    }

    add_soc_cases(ytest_get_arch());
    add_virtio_cases(ytest_get_arch());

    int ret = g_test_run();
    yos_test_paths_free();
    yos_graph_destroy();
    return ret;
}
