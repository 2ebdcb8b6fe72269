/*
 * A PCI-to-PCI bridge, "-device ytest-pci-bridge[,id=ID][,bus=BRIDGE]
 * [,addr=SS.F]": a type 1 header of class 0x0604 whose primary, secondary
 * and subordinate bus registers start at 0, with a bus of its own that
 * devices name with "bus=ID".
 *
 * It asks firmware for extra bus numbers through a vendor-specific
 * capability that no public standard defines; its layout is the guest
 * library's: type byte 1 at +3, length at +2 (32 unless
 * "reserve-cap-len" says otherwise, 8 at least), and at +4 the 32-bit
 * number of buses to keep behind it ("bus-reserve", 0xffffffff for no
 * request, the default). "vendor-caps=N" puts N vendor-specific
 * capabilities of another type ahead of it; "vendor-id" and "device-id"
 * default to 0x1b36 and 0x000c, the IDs the library looks for.
 */
#include "standin/board.h"
#include "standin/hw/pci.h"
#include "standin/inventory.h"
#include "standin/options-messages.h"

#define BRIDGE_DEFAULT_VENDOR 0x1b36
#define BRIDGE_DEFAULT_DEVICE 0x000c
#define BRIDGE_RESERVE_CAP_TYPE 1
#define BRIDGE_RESERVE_CAP_LEN 32
#define BRIDGE_RESERVE_OFFSET 4
#define BRIDGE_OTHER_CAP_LEN 8

StandinObject *standin_pci_bridge_create(StandinMachine *m, const char *path, GHashTable *props,
                                         Error **errp)
{
    static const char *const keys[] = {
        "id",
        "bus",
        "addr",
        "vendor-id",
        "device-id",
        "bus-reserve",
        "reserve-cap-len",
        "vendor-caps",
        nullptr,
    };
    uint64_t vendor, device, reserve, cap_len, other_caps;
    StandinPciBus *bus;
    uint8_t devfn;
    if (!standin_check_keys(STANDIN_PCI_BRIDGE_DRIVER, props, keys, errp) ||
        !standin_pci_prop_number(props, "vendor-id", 0xffff, BRIDGE_DEFAULT_VENDOR, &vendor,
                                 errp) ||
        !standin_pci_prop_number(props, "device-id", 0xffff, BRIDGE_DEFAULT_DEVICE, &device,
                                 errp) ||
        !standin_pci_prop_number(props, "bus-reserve", UINT32_MAX, UINT32_MAX, &reserve,
                                 errp) ||
        !standin_pci_prop_number(props, "reserve-cap-len", 0x80, BRIDGE_RESERVE_CAP_LEN,
                                 &cap_len, errp) ||
        !standin_pci_prop_number(props, "vendor-caps", 8, 0, &other_caps, errp) ||
        !standin_pci_placement(m, props, &bus, &devfn, errp)) {
        return nullptr;
    }
    if (cap_len < BRIDGE_RESERVE_OFFSET + 4) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "reserve-cap-len",
                   (const char *)g_hash_table_lookup(props, "reserve-cap-len"));
        return nullptr;
    }
    StandinObject *obj = standin_object_add(m, path, 0, 0);
    StandinPciFunction *fn = standin_pci_function_new(m, bus, devfn, obj, true, &error_abort);
    standin_pci_set_ids(fn, vendor, device, STANDIN_PCI_CLASS_BRIDGE_PCI);
    for (uint64_t i = 0; i < other_caps; i++) {
        uint8_t cap =
            standin_pci_add_capability(fn, STANDIN_PCI_CAP_ID_VNDR, BRIDGE_OTHER_CAP_LEN);
        fn->config[cap + 2] = BRIDGE_OTHER_CAP_LEN;
    }
    uint8_t cap = standin_pci_add_capability(fn, STANDIN_PCI_CAP_ID_VNDR, cap_len);
    fn->config[cap + 2] = cap_len;
    fn->config[cap + 3] = BRIDGE_RESERVE_CAP_TYPE;
    for (int i = 0; i < 4; i++) {
        fn->config[cap + BRIDGE_RESERVE_OFFSET + i] = reserve >> (8 * i);
    }
    return obj;
}
