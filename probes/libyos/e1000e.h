/*
 * Guest drivers for Intel gigabit network controllers on the PCI bus:
 * "e1000e" (8086:10D3) and "igb" (8086:10C9). Each node consumes "pci-bus";
 * its object finds the controller, maps its register BAR, allocates one
 * transmit and one receive ring of 256 16-byte descriptors, and its
 * start_hw resets the controller, enables MSI-X, programs the rings and
 * turns transmit and receive on. The emulator needs a network back-end
 * "hs0" for the device. Both use the record and the ring helpers below,
 * which address queue 0 at the e1000e's offsets (the igb answers there
 * too).
 */
#ifndef PROBES_LIBYOS_E1000E_H
#define PROBES_LIBYOS_E1000E_H

#include <stdint.h>

#include "probes/libyos/pci.h"
#include "probes/libyos/yos-graph.h"

#define E1000E_TXDESC_LEN 16
#define E1000E_RING_LEN 4096

#define E1000E_CTRL 0x0000
#define E1000E_STATUS 0x0008
#define E1000E_CTRL_EXT 0x0018
#define E1000E_IMS 0x00D0
#define E1000E_IVAR 0x00E4
#define E1000E_RCTL 0x0100
#define E1000E_TCTL 0x0400
#define E1000E_RDBAL 0x2800
#define E1000E_RDBAH 0x2804
#define E1000E_RDLEN 0x2808
#define E1000E_RDH 0x2810
#define E1000E_RDT 0x2818
#define E1000E_TDBAL 0x3800
#define E1000E_TDBAH 0x3804
#define E1000E_TDLEN 0x3808
#define E1000E_TDH 0x3810
#define E1000E_TDT 0x3818
#define E1000E_RFCTL 0x5008

#define E1000_STATUS_LU 0x2
#define E1000_STATUS_ASDV_1000 0x200

typedef struct YE1000E {
    uint64_t tx_ring;
    uint64_t rx_ring;
} YE1000E;

typedef struct YE1000EPCI {
    YOSGraphObject obj;
    YPCIDevice pci_dev;
    YPCIBar mac_regs;
    YE1000E e1000e;
} YE1000EPCI;

/* Writes the descriptor at the ring's tail, moves the tail on, reads it back. */
void e1000e_tx_ring_push(YE1000E *d, void *descr);
void e1000e_rx_ring_push(YE1000E *d, void *descr);
/* Steps the virtual clock until the MSI-X vector is pending; 5 s of real time at most. */
void e1000e_wait_isr(YE1000E *d, uint16_t vector);

/* The parts the igb node shares with the e1000e's. */
YE1000EPCI *e1000e_pci_new_record(YPCIBus *bus, YGuestAllocator *alloc, YPCIAddress *addr);
uint32_t e1000e_macreg_read(YE1000E *d, uint32_t reg);
void e1000e_macreg_write(YE1000E *d, uint32_t reg, uint32_t value);

#endif
