/*
 * The texts the stand-in's board and its devices report, shared with their
 * tests.
 */
#ifndef STANDIN_BOARD_MESSAGES_H
#define STANDIN_BOARD_MESSAGES_H

/* Printf-style texts for the error reports of the board and its devices; standin/board.cc hands
   some of them to error_setg. Because the conversions are part of the text, a caller must pass
   arguments that match them in number, order and type. They are inline constexpr arrays, so
   including the header in several sources still gives one definition. */
inline constexpr char STANDIN_MSG_DUPLICATE_ID[] = "A device with id '%s' is there already";
inline constexpr char STANDIN_MSG_NOT_HOTPLUGGABLE[] =
    "Device type '%s' cannot be added while the machine runs";

/* The vmcoreinfo device. */
inline constexpr char STANDIN_MSG_ONE_VMCOREINFO[] =
    "a machine takes one vmcoreinfo device at most";
inline constexpr char STANDIN_MSG_VMCOREINFO_FW_CFG[] =
    "vmcoreinfo needs a firmware configuration device";

/* PCI devices. */
inline constexpr char STANDIN_MSG_PCI_NO_BUS[] = "the machine has no PCI bus";
inline constexpr char STANDIN_MSG_PCI_NOT_BRIDGE[] = "'%s' is not a PCI bridge";
/* Both numbers print in hexadecimal, the first padded to two digits: slot 31, function 2 reads
   "1f.2", and slot 3, function 0 reads "03.0". */
inline constexpr char STANDIN_MSG_PCI_ADDR_TAKEN[] = "PCI address %02x.%x of that bus is taken";
inline constexpr char STANDIN_MSG_PCI_BUS_FULL[] = "that PCI bus has no free slot";
inline constexpr char STANDIN_MSG_PCI_NO_HOTPLUG[] =
    "PCI devices cannot be unplugged on this machine";
inline constexpr char STANDIN_MSG_PCI_MSIX_PLACEMENT[] =
    "the MSI-X %s does not fit in a memory BAR at that offset";
inline constexpr char STANDIN_MSG_NETDEV_FD[] =
    "netdev '%s': descriptor %d is not a stream socket";
/* Takes the id first and then the descriptor as an int, the same order as the text before it. */
inline constexpr char STANDIN_MSG_NETDEV_FD_TAKEN[] =
    "netdev '%s': descriptor %d belongs to another netdev";
inline constexpr char STANDIN_MSG_NETDEV_DUPLICATE[] = "two netdevs with id '%s'";
inline constexpr char STANDIN_MSG_NETDEV_UNKNOWN[] = "no netdev with id '%s'";
inline constexpr char STANDIN_MSG_DRIVE_DUPLICATE[] = "two drives with id '%s'";
inline constexpr char STANDIN_MSG_DRIVE_UNKNOWN[] = "no drive with id '%s'";
inline constexpr char STANDIN_MSG_SCSI_NO_BUS[] = "no SCSI bus '%s'";
inline constexpr char STANDIN_MSG_VIRTIO_MMIO_NONE[] =
    "the machine has no virtio-mmio transport";
inline constexpr char STANDIN_MSG_VIRTIO_MMIO_TAKEN[] =
    "the machine's virtio-mmio transport already holds a device";
/* A 64-bit BAR fills two consecutive registers, so when BAR 0 is 64-bit, number 1 holds its upper
   half and cannot be used separately. */
inline constexpr char STANDIN_MSG_PCI_BAR_TAKEN[] = "BAR %d is the upper half of a 64-bit BAR";
inline constexpr char STANDIN_MSG_PCI_STATE_MISMATCH[] = "PCI function %s is not the one saved";
inline constexpr char STANDIN_MSG_STATE_MISMATCH[] = "the saved state does not fit %s";
inline constexpr char STANDIN_MSG_I2C_NO_BUS[] = "no I2C bus '%s'";
inline constexpr char STANDIN_MSG_USB_NO_BUS[] = "no USB bus '%s'";
inline constexpr char STANDIN_MSG_AHCI_NO_CONTROLLER[] = "the machine has no AHCI controller";
inline constexpr char STANDIN_MSG_AHCI_NO_PORT[] = "no free AHCI port '%s'";
/* The unsigned port comes before the bus name here, so the arguments are number first, string
   second. */
inline constexpr char STANDIN_MSG_USB_PORT_TAKEN[] = "port %u of USB bus '%s' is taken";

#endif
