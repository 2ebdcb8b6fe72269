/*
 * An independent reading of the configuration space the library sets up:
 * the test device and two bridges, read back with ypci_config_readl and
 * written in the hexadecimal form of "lspci -x", are decoded by pciutils'
 * lspci, which must report the BAR addresses the library placed, the MSI-X
 * capability it enabled and the bus numbers it gave the bridges.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "probes/libyos/libyos-pc.h"
#include "probes/libyos/pci.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"

namespace pci_lspci_test {

namespace {

/* One function in the dump form: its address line, then 16 bytes a line. */
std::string dump_function(YPCIDevice *dev)
{
    std::string text;
    char line[64];
    snprintf(line, sizeof(line), "%02x:%02x.%x Device\n", dev->devfn >> 8,
             (dev->devfn >> 3) & 0x1f, dev->devfn & 7);
    text += line;
    for (int row = 0; row < 256; row += 16) {
        snprintf(line, sizeof(line), "%02x:", row);
        text += line;
        for (int col = 0; col < 16; col += 4) {
            uint32_t value = ypci_config_readl(dev, row + col);
            for (int b = 0; b < 4; b++) {
                snprintf(line, sizeof(line), " %02x", (value >> (8 * b)) & 0xff);
                text += line;
            }
        }
        text += "\n";
    }
    return text + "\n";
}

TEST(PciLspci, lspci_reads_what_the_library_programmed)
{
    REQUIRE_PEER("lspci");
    YOSState *ys = ytest_pc_boot("-m 16 -device ytest-pci-device,addr=04.0,bar0=mem:4096,"
                                 "bar2=io:32,msix=16"
                                 " -device ytest-pci-bridge,id=b1,addr=03.0"
                                 " -device ytest-pci-bridge,bus=b1,addr=01.0");
    YPCIBus *bus = ys->pcibus;
    EXPECT_EQ(ypci_secondary_buses_init(bus), 2);

    YPCIDevice *dev = ypci_device_find(bus, YPCI_DEVFN(4, 0));
    ASSERT_NE(dev, nullptr);
    ypci_device_enable(dev);
    YPCIBar io = ypci_iomap(dev, 2, nullptr);
    ypci_msix_enable(dev); /* maps BAR 0, where table and pending bits lie */
    YPCIDevice *bridge = ypci_device_find(bus, YPCI_DEVFN(3, 0));
    ASSERT_NE(bridge, nullptr);

    TempDir dir;
    std::string path = dir.path("config.dump");
    std::ofstream(path) << dump_function(dev) << dump_function(bridge);
    g_free(dev);
    g_free(bridge);
    ytest_shutdown(ys);

    PeerResult r = run_peer({"lspci", "-n", "-vvv", "-F", path});
    ASSERT_TRUE(r.ok()) << r;
    char expected[80];
    snprintf(expected, sizeof(expected), "Region 2: I/O ports at %04x", (unsigned)io.addr);
    for (const char *text :
         {"00:04.0 00ff: 5954:0001", "Region 0: Memory at e0000000 (32-bit",
          (const char *)expected, "MSI-X: Enable+ Count=16 Masked-",
          "Vector table: BAR=0 offset=00000800", "PBA: BAR=0 offset=00000c00",
          "00:03.0 0604: 1b36:000c", "Bus: primary=00, secondary=01, subordinate=02"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

} // namespace

} // namespace pci_lspci_test
