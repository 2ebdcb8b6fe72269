/*
 * lspci, an independent reader of PCI configuration space, decodes a
 * modern virtio device's configuration space as the test protocol reads it
 * through the PC's configuration ports: the four VirtIO structures with
 * their BAR, offset and size, the notify multiplier, and MSI-X with its
 * table size. The expected values come from the capabilities as the
 * test's own rig walks them.
 */
#include <gtest/gtest.h>

#include <inttypes.h>

#include <fstream>
#include <string>

#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/virtio-pci-rig.h"

namespace virtio_lspci_test {

namespace {

/* The 256 bytes of function 04.0 in lspci's hex dump form, read with inl at 0xcfc. */
std::string config_dump(Board &b)
{
    std::string dump = "00:04.0 virtio\n";
    for (unsigned line = 0; line < 256; line += 16) {
        dump += string_printf("%02x:", line);
        for (unsigned at = line; at < line + 16; at += 4) {
            EXPECT_EQ(b.run(string_printf("outl 0xcf8 0x%x", 0x80002000u | at)), "OK");
            std::string reply = b.run("inl 0xcfc");
            uint32_t v = 0;
            EXPECT_EQ(sscanf(reply.c_str(), "OK 0x%" SCNx32, &v), 1) << reply;
            for (int i = 0; i < 4; i++) {
                dump += string_printf(" %02x", v >> (8 * i) & 0xff);
            }
        }
        dump += "\n";
    }
    return dump;
}

TEST(VirtioLspci, DecodesTheModernStructures)
{
    REQUIRE_PEER("lspci");
    PciRig rig("virtio-net-pci,virtio-mode=modern,notify-multiplier=8");
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.map();
    TempDir dir;
    std::string path = dir.path("config.txt");
    std::ofstream(path) << config_dump(rig.board());

    PeerResult r = run_peer({"lspci", "-n", "-vvv", "-F", path});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_NE(r.out.find("00:04.0 0200: 1af4:1041 (rev 01)"), std::string::npos) << r.out;
    static const char *const names[] = {"", "CommonCfg", "Notify", "ISR", "DeviceCfg"};
    for (uint8_t type = 1; type <= 4; type++) {
        VirtioCap c = rig.find_cap(type);
        std::string line = string_printf("[%x] Vendor Specific Information: VirtIO: %s",
                                         c.offset, names[type]);
        std::string fields =
            string_printf("BAR=4 offset=%08x size=%08x", c.region_offset, c.length);
        if (type == 2) {
            fields += string_printf(" multiplier=%08x", 8);
        }
        size_t at = r.out.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
        EXPECT_NE(r.out.find(fields, at), std::string::npos) << fields << "\n" << r.out;
    }
    /* Three queues and the configuration vector. */
    EXPECT_NE(r.out.find("MSI-X: Enable- Count=4 Masked-"), std::string::npos) << r.out;
}

} // namespace

} // namespace virtio_lspci_test
