/*
 * The e1000e and igb drivers against an independent end of "hs0": a PC
 * stand-in with one controller whose socket back-end leads to a python3
 * script (hs0-peer.py) that knows only the socket's framing and the
 * Ethernet frame format. Frames the driver pushes must reach the script as
 * well-formed frames from the controller's address; frames the script
 * sends must land in the driver's receive buffer byte for byte. The
 * objects are built through the registered graph, as a program that uses
 * the library builds them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probes/core/libytest.h"
#include "probes/libyos/e1000e.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/yos-graph.h"
#include "tests/probes/libyos/nic-descriptors.h"
#include "tests/support/build-paths.h"
#include "tests/support/python-peer.h"
#include "util/module.h"

namespace e1000e_test {

namespace {

constexpr char PEER_SCRIPT[] = YOVA_SOURCE_ROOT "/tests/probes/libyos/hs0-peer.py";
/* The script's own address, and the controllers' (the one the igb start programs). */
constexpr uint8_t PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t OWN_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr char OWN_MAC_TEXT[] = "52:54:00:12:34:56";
constexpr char OTHER_MAC_TEXT[] = "52:54:00:12:34:57";
constexpr uint16_t ETHERTYPE = 0x88B5;
constexpr uint16_t RX_VECTOR = 0;
constexpr uint16_t TX_VECTOR = 1;

/* The frame the script builds for "send": see hs0-peer.py. */
std::vector<uint8_t> ethernet_frame(const uint8_t *dest, const uint8_t *src, size_t len,
                                    uint8_t seed)
{
    std::vector<uint8_t> f(dest, dest + 6);
    f.insert(f.end(), src, src + 6);
    f.push_back(ETHERTYPE >> 8);
    f.push_back(ETHERTYPE & 0xff);
    for (size_t i = 0; f.size() < len; i++) {
        f.push_back((uint8_t)(seed + i));
    }
    return f;
}

/* The registered graph, built once per process. */
void graph_once(void)
{
    static bool built = [] {
        yos_graph_init();
        module_call_init(MODULE_INIT_GUEST_DRIVER);
        return true;
    }();
    (void)built;
}

std::string read_script(void)
{
    g_autofree char *text = nullptr;
    EXPECT_TRUE(g_file_get_contents(PEER_SCRIPT, &text, nullptr, nullptr));
    return text ? text : "";
}

/* A PC with the node's controller on "hs0", started by its driver. */
class NicWithPeer {
public:
    explicit NicWithPeer(const char *node)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        /* The script gets sv[0] as its descriptor 3; the emulator inherits sv[1]. */
        EXPECT_EQ(fcntl(sv[0], F_SETFD, FD_CLOEXEC), 0);
        peer_ = new PythonPeer(read_script(), {}, {sv[0]});
        close(sv[0]);
        graph_once();
        g_autofree char *cmd = g_strdup_printf(
            "-M pc -netdev socket,id=hs0,fd=%d -device %s,netdev=hs0", sv[1], node);
        yts_ = ytest_init(cmd);
        close(sv[1]);
        machine_ = yos_machine_new(yos_graph_get_node("x86_64/pc"), yts_);
        alloc_ = (YGuestAllocator *)machine_->get_driver(machine_, "memory");
        YOSGraphObject *host = machine_->get_device(machine_, "i440FX-pcihost");
        YOSGraphObject *bus = host->get_device(host, "pci-bus-pc");
        YOSGraphEdge *edge = yos_graph_get_edge("pci-bus", node);
        obj_ = yos_driver_new(yos_graph_get_node(node), bus->get_driver(bus, "pci-bus"), alloc_,
                              edge->arg);
        yos_object_start_hw(obj_);
        g_autofree char *interface = g_strconcat(node, "-if", nullptr);
        rings_ = (YE1000E *)obj_->get_driver(obj_, interface);
    }
    ~NicWithPeer()
    {
        if (message_) {
            guest_free(alloc_, message_);
        }
        yos_object_destroy(obj_);
        yos_object_destroy(machine_);
        ytest_quit(yts_);
        EXPECT_EQ(peer_->finish(), 0);
        delete peer_;
    }

    /*
     * Points the vector's table entry at a word of guest RAM and unmasks it
     * for a moment: the pending message goes out and the bit clears, so the
     * next wait on the vector waits for a new cause.
     */
    YPCIDevice *device() { return (YPCIDevice *)obj_->get_driver(obj_, "pci-device"); }

    void acknowledge(uint16_t vector)
    {
        YPCIDevice *dev = device();
        if (!message_) {
            message_ = guest_alloc(alloc_, 4);
        }
        uint64_t entry = dev->msix_table_off + vector * 16;
        ypci_io_writel(dev, dev->msix_table_bar, entry, message_);
        ypci_io_writel(dev, dev->msix_table_bar, entry + 4, message_ >> 32);
        ypci_io_writel(dev, dev->msix_table_bar, entry + 8, vector);
        ypci_io_writel(dev, dev->msix_table_bar, entry + 12, 0);
        ypci_io_writel(dev, dev->msix_table_bar, entry + 12, 1);
        EXPECT_FALSE(ypci_msix_pending(dev, vector));
    }

    /* One command to the script and its answer. */
    std::string ask(const char *verb, const char *mac, size_t len, int seed)
    {
        g_autofree char *line = g_strdup_printf("%s %s %zu %d", verb, mac, len, seed);
        peer_->write_line(line);
        return peer_->read_line();
    }

    void transmit(NicTxForm form, size_t len, uint8_t seed)
    {
        auto frame = ethernet_frame(PEER_MAC, OWN_MAC, len, seed);
        uint64_t buffer = guest_alloc(alloc_, len);
        ytest_memwrite(yts_, buffer, frame.data(), len);
        uint8_t descr[E1000E_TXDESC_LEN];
        nic_tx_descriptor(descr, buffer, nic_tx_word2(form, len), nic_tx_word3(form, len));
        e1000e_tx_ring_push(rings_, descr);
        EXPECT_EQ(descr[12] & 1, 1); /* DD */
        e1000e_wait_isr(rings_, TX_VECTOR);
        EXPECT_FALSE(ypci_msix_pending(device(), RX_VECTOR));
        acknowledge(TX_VECTOR);
        EXPECT_EQ(ask("expect", OWN_MAC_TEXT, len, seed), "ok");
        guest_free(alloc_, buffer);
    }

    /* One receive buffer; the script sends to each address in turn, the last one lands. */
    void receive(const std::vector<const char *> &to, size_t len, uint8_t seed)
    {
        uint64_t buffer = guest_alloc(alloc_, 2048);
        uint64_t at = rings_->rx_ring + e1000e_macreg_read(rings_, E1000E_RDT) * 16;
        uint8_t descr[E1000E_TXDESC_LEN];
        nic_rx_descriptor(descr, buffer);
        e1000e_rx_ring_push(rings_, descr);
        for (const char *mac : to) {
            EXPECT_EQ(ask("send", mac, len, seed), "sent");
        }
        e1000e_wait_isr(rings_, RX_VECTOR);
        EXPECT_FALSE(ypci_msix_pending(device(), TX_VECTOR));
        acknowledge(RX_VECTOR);
        std::vector<uint8_t> landed(len);
        ytest_memread(yts_, buffer, landed.data(), len);
        EXPECT_EQ(landed, ethernet_frame(OWN_MAC, PEER_MAC, len, seed));
        ytest_memread(yts_, at, descr, sizeof(descr));
        EXPECT_TRUE(nic_rx_done(descr, len));
        guest_free(alloc_, buffer);
    }

private:
    PythonPeer *peer_ = nullptr;
    YTestState *yts_ = nullptr;
    YOSGraphObject *machine_ = nullptr;
    YGuestAllocator *alloc_ = nullptr;
    YOSGraphObject *obj_ = nullptr;
    YE1000E *rings_ = nullptr;
    uint64_t message_ = 0;
};

TEST(NicHs0Peer, e1000e_frames_both_ways)
{
    REQUIRE_PEER(PYTHON3);
    NicWithPeer nic("e1000e");
    for (NicTxForm form : {NIC_TX_LEGACY, NIC_TX_EXTENDED}) {
        for (size_t len : {60, 1514}) {
            SCOPED_TRACE(testing::Message() << "form " << form << ", " << len << " bytes");
            nic.transmit(form, len, (uint8_t)(len + form));
        }
    }
    nic.receive({OWN_MAC_TEXT}, 60, 3);
    nic.receive({OWN_MAC_TEXT}, 1514, 4);
}

/* igb takes only frames to the address its start programs. */
TEST(NicHs0Peer, igb_frames_both_ways)
{
    REQUIRE_PEER(PYTHON3);
    NicWithPeer nic("igb");
    for (size_t len : {60, 1514}) {
        SCOPED_TRACE(testing::Message() << len << " bytes");
        nic.transmit(NIC_TX_ADVANCED, len, (uint8_t)len);
    }
    nic.receive({OTHER_MAC_TEXT, OWN_MAC_TEXT}, 60, 5);
    nic.receive({OTHER_MAC_TEXT, OTHER_MAC_TEXT, OWN_MAC_TEXT}, 1514, 6);
}

} // namespace

} // namespace e1000e_test
