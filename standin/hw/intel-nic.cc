/*
 * Two Intel gigabit network controllers on the PCI bus, the part of them
 * a guest driver needs for one transmit and one receive queue:
 *
 *   "-device e1000e,netdev=ID[,id=..][,bus=..][,addr=..]" (8086:10D3, the
 *   82574 family): legacy and extended transmit data descriptors, legacy
 *   and (with RFCTL.EXSTEN) extended receive descriptors, IVAR routing of
 *   queue 0's causes to MSI-X vectors, link up at 1000 Mb/s full duplex as
 *   soon as CTRL.SLU is set;
 *
 *   "-device igb,netdev=ID[,...]" (8086:10C9, the 82576): advanced transmit
 *   data descriptors (legacy ones too), SRRCTL with advanced one-buffer
 *   receive descriptors, IVAR0 and EIMS routing, the PHY behind MDIC whose
 *   auto-negotiation brings the link up IGB_AUTONEG_NS of virtual time after
 *   it is restarted, and the receive-address filter RAL0/RAH0. Queue 0's
 *   registers answer at 0xC000/0xE000 and at the 0x2800/0x3800 aliases the
 *   82576 keeps for software written for earlier controllers.
 *
 * Registers are 32 bits wide at BAR 0 (128 KiB); BAR 2 is the 32-byte I/O
 * window, which answers nothing here; BAR 3 holds the MSI-X table at 0 and
 * the pending-bit array at 0x2000.
 *
 * Transmit runs as soon as the guest writes the tail register, so a driver
 * that reads its descriptor back right after finds the status written.
 * Receive takes frames from the back-end whenever the virtual clock moves.
 *
 * Choices the datasheets leave open: an SLU bit written together with
 * CTRL.RST survives the reset (the guest's start sequence sets both in one
 * write and then expects the link up); receive frames longer than the
 * buffer size are dropped rather than spread over several descriptors.
 *
 * Safety: a ring is used only while its length is non-zero, head and tail
 * lie inside it and all of it lies in guest RAM; otherwise that queue
 * stops. A buffer outside guest RAM is neither read nor written: its frame
 * is dropped (transmit) or its descriptor reports an error (receive).
 * Nothing is read or written while bus mastering is off.
 *
 * "ytest-tdlen-zero=on" is a test switch: TDLEN then reads 0 whatever was
 * written, for the guest driver's check of an unusable ring.
 */
#include <string.h>

#include "standin/board-messages.h"
#include "standin/board.h"
#include "standin/hw/net.h"
#include "standin/hw/pci.h"
#include "standin/inventory.h"
#include "standin/options-messages.h"

#define NIC_VENDOR 0x8086
#define NIC_CLASS_ETHERNET 0x0200
#define NIC_REG_BAR 0
#define NIC_REG_BAR_SIZE 0x20000
#define NIC_IO_BAR 2
#define NIC_IO_BAR_SIZE 32
#define NIC_MSIX_BAR 3
#define NIC_MSIX_BAR_SIZE 0x4000
#define NIC_MSIX_PBA 0x2000
#define NIC_DESC_SIZE 16

/* Registers. */
#define REG_CTRL 0x0000
#define REG_STATUS 0x0008
#define REG_CTRL_EXT 0x0018
#define REG_MDIC 0x0020
#define REG_ICR 0x00C0
#define REG_ICS 0x00C8
#define REG_IMS 0x00D0
#define REG_IMC 0x00D8
#define REG_IVAR 0x00E4
#define REG_RCTL 0x0100
#define REG_TCTL 0x0400
#define REG_EICS 0x1520
#define REG_EIMS 0x1524
#define REG_EIMC 0x1528
#define REG_EICR 0x1580
#define REG_GPIE 0x1514
#define REG_IVAR0 0x1700
#define REG_RX_ALIAS 0x2800
#define REG_TX_ALIAS 0x3800
#define REG_RFCTL 0x5008
#define REG_RAL0 0x5400
#define REG_RAH0 0x5404
#define REG_RX_IGB 0xC000
#define REG_TX_IGB 0xE000
/* Within a queue's block. */
#define Q_BAL 0x00
#define Q_BAH 0x04
#define Q_LEN 0x08
#define Q_SRRCTL 0x0C
#define Q_HEAD 0x10
#define Q_TAIL 0x18
#define Q_BLOCK 0x20

#define CTRL_SLU 0x00000040u
#define CTRL_RST 0x04000000u
#define STATUS_FD 0x1u
#define STATUS_LU 0x2u
#define STATUS_SPEED_1000 0x80u
#define STATUS_ASDV_1000 0x200u
#define RCTL_EN 0x2u
#define RCTL_UPE 0x8u
#define RCTL_MPE 0x10u
#define RCTL_BAM 0x8000u
#define RCTL_BSIZE_SHIFT 16
#define RCTL_BSEX 0x02000000u
#define TCTL_EN 0x2u
#define RFCTL_EXSTEN 0x8000u
#define RAH_AV 0x80000000u
#define SRRCTL_BSIZE_MASK 0x7Fu
#define SRRCTL_DESCTYPE_SHIFT 25
#define SRRCTL_DESCTYPE_ADV_ONEBUF 1u
#define LEN_MASK 0x000FFF80u
#define BAL_MASK 0xFFFFFFF0u
#define INDEX_MASK 0xFFFFu

/* Interrupt causes of the 82574 (ICR) and its IVAR fields. */
#define ICR_TXDW 0x1u
#define ICR_RXT0 0x80u
#define ICR_RXQ0 0x00100000u
#define ICR_TXQ0 0x00400000u
#define E1000E_IVAR_RXQ0_SHIFT 0
#define E1000E_IVAR_TXQ0_SHIFT 8
#define E1000E_IVAR_VECTOR 0x7u
#define E1000E_IVAR_VALID 0x8u
/* The 82576's IVAR0 fields. */
#define IGB_IVAR_RXQ0_SHIFT 0
#define IGB_IVAR_TXQ0_SHIFT 8
#define IGB_IVAR_VECTOR 0x1Fu
#define IGB_IVAR_VALID 0x80u

/* MDIC and the PHY. */
#define MDIC_DATA 0xFFFFu
#define MDIC_REG_SHIFT 16
#define MDIC_PHY_SHIFT 21
#define MDIC_OP_SHIFT 26
#define MDIC_OP_WRITE 1u
#define MDIC_OP_READ 2u
#define MDIC_READY 0x10000000u
#define MDIC_ERROR 0x40000000u
#define IGB_PHY_ADDR 1
#define PHY_REGS 32
#define PHY_CONTROL 0
#define PHY_STATUS 1
#define PHY_CONTROL_RESTART_AN 0x0200u
#define PHY_STATUS_LINK 0x0004u
#define PHY_STATUS_AN_DONE 0x0020u
/* The stand-in's choice: well inside the 900 ms a start sequence waits. */
#define IGB_AUTONEG_NS 300000000LL

/* Descriptor fields (byte offsets and bits within a 16-byte descriptor). */
#define TXD_LEGACY_LEN 8
#define TXD_CMD 11
#define TXD_STA 12
#define TXD_CMD_EOP 0x01u
#define TXD_CMD_RS 0x08u
#define TXD_CMD_DEXT 0x20u
#define TXD_DTYP_SHIFT 20
#define TXD_DTYP_MASK 0xFu
#define E1000E_DTYP_DATA 1u
#define IGB_DTYP_DATA 3u
#define E1000E_DTALEN_MASK 0xFFFFFu
#define IGB_DTALEN_MASK 0xFFFFu
#define DESC_DD 0x1u
#define DESC_EOP 0x2u
#define RXD_LEGACY_LEN 8
#define RXD_LEGACY_STATUS 12
#define RXD_LEGACY_ERRORS 13
#define RXD_LEGACY_RXE 0x80u
#define RXD_EXT_ERROR_RXE 0x80000000u

typedef enum NicKind {
    NIC_E1000E,
    NIC_IGB,
} NicKind;

typedef struct NicRing {
    uint32_t bal, bah, len, head, tail;
} NicRing;

typedef struct IntelNic {
    NicKind kind;
    StandinMachine *m;
    StandinPciFunction *fn;
    StandinNetdev *netdev; /* or none: frames go nowhere */
    bool tdlen_reads_zero;
    uint32_t ctrl, ctrl_ext, icr, ims, ivar, rctl, tctl, rfctl, srrctl;
    uint32_t gpie, eicr, eims, ivar0, mdic, ral0, rah0;
    uint16_t phy[PHY_REGS];
    int64_t link_at; /* igb: when auto-negotiation completes, or -1 */
    NicRing tx, rx;
    uint8_t packet[STANDIN_NET_MAX_FRAME]; /* a transmit frame gathered so far */
    size_t packet_len;
    bool packet_dropped;
    uint32_t read_latch, write_latch; /* byte-wise accesses, see nic_bar_read */
    uint64_t read_latch_reg, write_latch_reg;
} IntelNic;

/* ---- Rings ------------------------------------------------------------ */

static uint64_t nic_ring_base(const NicRing *r)
{
    return (uint64_t)r->bah << 32 | r->bal;
}

static bool nic_may_master(const IntelNic *nic)
{
    return standin_pci_get_word(nic->fn, STANDIN_PCI_COMMAND) & STANDIN_PCI_COMMAND_MASTER;
}

/* The ring as the device may use it: inside guest RAM, head and tail inside it. */
static bool nic_ring_usable(const IntelNic *nic, const NicRing *r)
{
    uint32_t count = r->len / NIC_DESC_SIZE;
    return count > 0 && r->head < count && r->tail < count &&
           standin_ram_contains(nic->m, nic_ring_base(r), r->len);
}

static uint64_t nic_desc_addr(const NicRing *r)
{
    return nic_ring_base(r) + (uint64_t)r->head * NIC_DESC_SIZE;
}

static void nic_ring_advance(NicRing *r)
{
    r->head = (r->head + 1) % (r->len / NIC_DESC_SIZE);
}

static uint32_t le32_at(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = v >> (8 * i);
    }
}

/* ---- Interrupts --------------------------------------------------------- */

static void nic_raise(IntelNic *nic, bool rx)
{
    if (nic->kind == NIC_E1000E) {
        uint32_t causes = rx ? ICR_RXT0 | ICR_RXQ0 : ICR_TXDW | ICR_TXQ0;
        uint32_t field = nic->ivar >> (rx ? E1000E_IVAR_RXQ0_SHIFT : E1000E_IVAR_TXQ0_SHIFT);
        nic->icr |= causes;
        if ((nic->ims & causes) && (field & E1000E_IVAR_VALID)) {
            standin_pci_msix_notify(nic->fn, field & E1000E_IVAR_VECTOR);
        }
        return;
    }
    uint32_t field = nic->ivar0 >> (rx ? IGB_IVAR_RXQ0_SHIFT : IGB_IVAR_TXQ0_SHIFT);
    if (!(field & IGB_IVAR_VALID)) {
        return;
    }
    uint32_t vector = field & IGB_IVAR_VECTOR;
    nic->eicr |= 1u << vector;
    if (nic->eims & (1u << vector)) {
        standin_pci_msix_notify(nic->fn, vector);
    }
}

/* ---- Transmit ----------------------------------------------------------- */

static void nic_tx_data(IntelNic *nic, uint64_t addr, uint32_t len)
{
    if (nic->packet_dropped) {
        return;
    }
    if (len > STANDIN_NET_MAX_FRAME - nic->packet_len ||
        !standin_ram_contains(nic->m, addr, len)) {
        nic->packet_dropped = true;
        return;
    }
    standin_mem_rw(nic->m, addr, nic->packet + nic->packet_len, len, false);
    nic->packet_len += len;
}

static void nic_tx_end_of_packet(IntelNic *nic)
{
    if (!nic->packet_dropped && nic->netdev && nic->packet_len > 0) {
        standin_netdev_send(nic->netdev, nic->packet, nic->packet_len);
    }
    nic->packet_len = 0;
    nic->packet_dropped = false;
}

/* One descriptor: its data (context descriptors have none) and its status. */
static void nic_tx_one(IntelNic *nic, uint64_t desc_addr)
{
    uint8_t d[NIC_DESC_SIZE];
    standin_mem_rw(nic->m, desc_addr, d, sizeof(d), false);
    uint8_t cmd = d[TXD_CMD];
    uint64_t buffer = (uint64_t)le32_at(d + 4) << 32 | le32_at(d);
    if (!(cmd & TXD_CMD_DEXT)) {
        nic_tx_data(nic, buffer, d[TXD_LEGACY_LEN] | d[TXD_LEGACY_LEN + 1] << 8);
    } else {
        uint32_t word = le32_at(d + 8);
        uint32_t dtyp = word >> TXD_DTYP_SHIFT & TXD_DTYP_MASK;
        bool igb = nic->kind == NIC_IGB;
        if (dtyp == (igb ? IGB_DTYP_DATA : E1000E_DTYP_DATA)) {
            nic_tx_data(nic, buffer, word & (igb ? IGB_DTALEN_MASK : E1000E_DTALEN_MASK));
        } else {
            cmd &= ~TXD_CMD_EOP; /* a context descriptor ends no frame */
        }
    }
    if (cmd & TXD_CMD_EOP) {
        nic_tx_end_of_packet(nic);
    }
    if (cmd & TXD_CMD_RS) {
        uint8_t sta = d[TXD_STA] | DESC_DD;
        standin_mem_rw(nic->m, desc_addr + TXD_STA, &sta, 1, true);
    }
}

static void nic_tx_run(IntelNic *nic)
{
    if (!(nic->tctl & TCTL_EN) || !nic_may_master(nic) || !nic_ring_usable(nic, &nic->tx)) {
        return;
    }
    bool done = false;
    while (nic->tx.head != nic->tx.tail) {
        nic_tx_one(nic, nic_desc_addr(&nic->tx));
        nic_ring_advance(&nic->tx);
        done = true;
    }
    if (done) {
        nic_raise(nic, false);
    }
}

/* ---- Receive ------------------------------------------------------------ */

static uint32_t nic_rx_buffer_size(const IntelNic *nic)
{
    if (nic->kind == NIC_IGB && (nic->srrctl & SRRCTL_BSIZE_MASK)) {
        return (nic->srrctl & SRRCTL_BSIZE_MASK) * 1024;
    }
    uint32_t bsize = nic->rctl >> RCTL_BSIZE_SHIFT & 3;
    return (nic->rctl & RCTL_BSEX) ? (bsize ? 32768u >> bsize : 2048u) : 2048u >> bsize;
}

/* The extended (e1000e) and advanced (igb) write-back formats. */
static bool nic_rx_extended(const IntelNic *nic)
{
    if (nic->kind == NIC_IGB) {
        return (nic->srrctl >> SRRCTL_DESCTYPE_SHIFT & 7) == SRRCTL_DESCTYPE_ADV_ONEBUF;
    }
    return nic->rfctl & RFCTL_EXSTEN;
}

static bool nic_rx_accepts(const IntelNic *nic, const uint8_t *frame, size_t len)
{
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (len < 6) {
        return false;
    }
    if (memcmp(frame, broadcast, 6) == 0) {
        return nic->rctl & RCTL_BAM;
    }
    if (frame[0] & 1) {
        return nic->rctl & RCTL_MPE;
    }
    if (nic->rctl & RCTL_UPE) {
        return true;
    }
    uint8_t own[6];
    put_le32(own, nic->ral0);
    own[4] = nic->rah0;
    own[5] = nic->rah0 >> 8;
    return (nic->rah0 & RAH_AV) && memcmp(frame, own, 6) == 0;
}

static void nic_rx_write_back(IntelNic *nic, uint64_t desc_addr, uint32_t len, bool error)
{
    uint8_t d[NIC_DESC_SIZE] = {};
    if (nic_rx_extended(nic)) {
        put_le32(d + 8, DESC_DD | DESC_EOP | (error ? RXD_EXT_ERROR_RXE : 0));
        put_le32(d + 12, len);
    } else {
        standin_mem_rw(nic->m, desc_addr, d, sizeof(d), false);
        d[RXD_LEGACY_LEN] = len;
        d[RXD_LEGACY_LEN + 1] = len >> 8;
        d[RXD_LEGACY_STATUS] = DESC_DD | DESC_EOP;
        d[RXD_LEGACY_ERRORS] = error ? RXD_LEGACY_RXE : 0;
    }
    standin_mem_rw(nic->m, desc_addr, d, sizeof(d), true);
}

/* One frame into the descriptor at the head. */
static void nic_rx_one(IntelNic *nic, const uint8_t *frame, size_t len)
{
    uint64_t desc_addr = nic_desc_addr(&nic->rx);
    uint8_t d[8];
    standin_mem_rw(nic->m, desc_addr, d, sizeof(d), false);
    uint64_t buffer = (uint64_t)le32_at(d + 4) << 32 | le32_at(d);
    bool fits = standin_ram_contains(nic->m, buffer, len);
    if (fits) {
        standin_mem_rw(nic->m, buffer, (void *)frame, len, true);
    }
    nic_rx_write_back(nic, desc_addr, fits ? len : 0, !fits);
    nic_ring_advance(&nic->rx);
    nic_raise(nic, true);
}

static void nic_rx_run(void *opaque)
{
    IntelNic *nic = (IntelNic *)opaque;
    const uint8_t *frame;
    size_t len;
    while (nic->netdev && (nic->rctl & RCTL_EN) && nic_may_master(nic) &&
           nic_ring_usable(nic, &nic->rx) && (frame = standin_netdev_peek(nic->netdev, &len))) {
        if (nic_rx_accepts(nic, frame, len) && len <= nic_rx_buffer_size(nic)) {
            if (nic->rx.head == nic->rx.tail) {
                return; /* no buffer yet: the frame waits */
            }
            nic_rx_one(nic, frame, len);
        }
        standin_netdev_drop(nic->netdev);
    }
}

/* ---- Link and PHY ------------------------------------------------------- */

static bool nic_link_up(IntelNic *nic)
{
    if (nic->kind == NIC_E1000E) {
        return nic->ctrl & CTRL_SLU;
    }
    if (nic->link_at >= 0 && nic->m->clock_ns >= nic->link_at) {
        nic->phy[PHY_STATUS] |= PHY_STATUS_LINK | PHY_STATUS_AN_DONE;
        return true;
    }
    return false;
}

static uint32_t nic_status(IntelNic *nic)
{
    if (!nic_link_up(nic)) {
        return 0;
    }
    uint32_t status = STATUS_FD | STATUS_LU | STATUS_SPEED_1000;
    return nic->kind == NIC_E1000E ? status | STATUS_ASDV_1000 : status;
}

static void nic_mdic_write(IntelNic *nic, uint32_t value)
{
    uint32_t op = value >> MDIC_OP_SHIFT & 3;
    uint32_t phy = value >> MDIC_PHY_SHIFT & 0x1F;
    uint32_t reg = value >> MDIC_REG_SHIFT & 0x1F;
    nic->mdic = (value & ~(MDIC_READY | MDIC_ERROR)) | MDIC_READY;
    if (phy != IGB_PHY_ADDR || (op != MDIC_OP_READ && op != MDIC_OP_WRITE)) {
        nic->mdic |= MDIC_ERROR;
        return;
    }
    if (op == MDIC_OP_READ) {
        nic_link_up(nic);
        nic->mdic = (nic->mdic & ~MDIC_DATA) | nic->phy[reg];
        return;
    }
    uint16_t data = value & MDIC_DATA;
    if (reg == PHY_CONTROL && (data & PHY_CONTROL_RESTART_AN)) {
        nic->phy[PHY_STATUS] &= ~(PHY_STATUS_LINK | PHY_STATUS_AN_DONE);
        nic->link_at = nic->m->clock_ns + IGB_AUTONEG_NS;
        data &= ~PHY_CONTROL_RESTART_AN; /* self-clearing */
    }
    nic->phy[reg] = data;
}

/* ---- Registers ---------------------------------------------------------- */

static void nic_reset(IntelNic *nic, bool keep_slu)
{
    uint32_t slu = keep_slu ? nic->ctrl & CTRL_SLU : 0;
    NicKind kind = nic->kind;
    StandinMachine *m = nic->m;
    StandinPciFunction *fn = nic->fn;
    StandinNetdev *netdev = nic->netdev;
    bool tdlen_reads_zero = nic->tdlen_reads_zero;
    uint16_t phy[PHY_REGS];
    int64_t link_at = nic->link_at;
    memcpy(phy, nic->phy, sizeof(phy));

    *nic = {};
    nic->kind = kind;
    nic->m = m;
    nic->fn = fn;
    nic->netdev = netdev;
    nic->tdlen_reads_zero = tdlen_reads_zero;
    nic->ctrl = slu;
    /* The PHY is a device of its own: a MAC reset leaves it as it was. */
    memcpy(nic->phy, phy, sizeof(phy));
    nic->link_at = link_at;
}

static NicRing *nic_queue(IntelNic *nic, uint64_t offset, uint32_t *reg)
{
    static const struct {
        uint32_t base;
        bool rx;
        bool igb_only;
    } blocks[] = {
        {REG_RX_ALIAS, true, false},
        {REG_TX_ALIAS, false, false},
        {REG_RX_IGB, true, true},
        {REG_TX_IGB, false, true},
    };
    for (const auto &b : blocks) {
        if (offset >= b.base && offset < b.base + Q_BLOCK &&
            (!b.igb_only || nic->kind == NIC_IGB)) {
            *reg = offset - b.base;
            return b.rx ? &nic->rx : &nic->tx;
        }
    }
    return nullptr;
}

static uint32_t nic_queue_read(IntelNic *nic, NicRing *r, uint32_t reg)
{
    switch (reg) {
    case Q_BAL:
        return r->bal;
    case Q_BAH:
        return r->bah;
    case Q_LEN:
        return r == &nic->tx && nic->tdlen_reads_zero ? 0 : r->len;
    case Q_SRRCTL:
        return r == &nic->rx && nic->kind == NIC_IGB ? nic->srrctl : 0;
    case Q_HEAD:
        return r->head;
    case Q_TAIL:
        return r->tail;
    default:
        return 0;
    }
}

static void nic_queue_write(IntelNic *nic, NicRing *r, uint32_t reg, uint32_t value)
{
    switch (reg) {
    case Q_BAL:
        r->bal = value & BAL_MASK;
        break;
    case Q_BAH:
        r->bah = value;
        break;
    case Q_LEN:
        r->len = value & LEN_MASK;
        break;
    case Q_SRRCTL:
        if (r == &nic->rx && nic->kind == NIC_IGB) {
            nic->srrctl = value;
        }
        break;
    case Q_HEAD:
        r->head = value & INDEX_MASK;
        break;
    case Q_TAIL:
        r->tail = value & INDEX_MASK;
        if (r == &nic->tx) {
            nic_tx_run(nic);
        } else {
            nic_rx_run(nic);
        }
        break;
    }
}

static uint32_t nic_read32(IntelNic *nic, uint64_t offset)
{
    uint32_t reg;
    NicRing *r = nic_queue(nic, offset, &reg);
    if (r) {
        return nic_queue_read(nic, r, reg);
    }
    bool igb = nic->kind == NIC_IGB;
    switch (offset) {
    case REG_CTRL:
        return nic->ctrl;
    case REG_STATUS:
        return nic_status(nic);
    case REG_CTRL_EXT:
        return nic->ctrl_ext;
    case REG_MDIC:
        return igb ? nic->mdic : 0;
    case REG_ICR: {
        uint32_t icr = nic->icr;
        nic->icr = 0;
        return icr;
    }
    case REG_IMS:
        return nic->ims;
    case REG_IVAR:
        return igb ? 0 : nic->ivar;
    case REG_RCTL:
        return nic->rctl;
    case REG_TCTL:
        return nic->tctl;
    case REG_RFCTL:
        return nic->rfctl;
    case REG_RAL0:
        return nic->ral0;
    case REG_RAH0:
        return nic->rah0;
    case REG_GPIE:
        return igb ? nic->gpie : 0;
    case REG_EIMS:
        return igb ? nic->eims : 0;
    case REG_EICR: {
        uint32_t eicr = igb ? nic->eicr : 0;
        nic->eicr = 0;
        return eicr;
    }
    case REG_IVAR0:
        return igb ? nic->ivar0 : 0;
    default:
        return 0;
    }
}

static void nic_write_igb(IntelNic *nic, uint64_t offset, uint32_t value)
{
    switch (offset) {
    case REG_MDIC:
        nic_mdic_write(nic, value);
        break;
    case REG_GPIE:
        nic->gpie = value;
        break;
    case REG_EIMS:
        nic->eims |= value;
        break;
    case REG_EIMC:
        nic->eims &= ~value;
        break;
    case REG_EICS:
        for (uint32_t v = 0; v < 32; v++) {
            if ((value & nic->eims) >> v & 1) {
                standin_pci_msix_notify(nic->fn, v);
            }
        }
        break;
    case REG_IVAR0:
        nic->ivar0 = value;
        break;
    }
}

static void nic_write32(IntelNic *nic, uint64_t offset, uint32_t value)
{
    uint32_t reg;
    NicRing *r = nic_queue(nic, offset, &reg);
    if (r) {
        nic_queue_write(nic, r, reg, value);
        return;
    }
    switch (offset) {
    case REG_CTRL:
        nic->ctrl = value & ~CTRL_RST;
        if (value & CTRL_RST) {
            nic_reset(nic, true);
        }
        break;
    case REG_CTRL_EXT:
        nic->ctrl_ext = value;
        break;
    case REG_ICS:
        nic->icr |= value;
        break;
    case REG_IMS:
        nic->ims |= value;
        break;
    case REG_IMC:
        nic->ims &= ~value;
        break;
    case REG_IVAR:
        if (nic->kind == NIC_E1000E) {
            nic->ivar = value;
        }
        break;
    case REG_RCTL:
        nic->rctl = value;
        nic_rx_run(nic);
        break;
    case REG_TCTL:
        nic->tctl = value;
        nic_tx_run(nic);
        break;
    case REG_RFCTL:
        nic->rfctl = value;
        break;
    case REG_RAL0:
        nic->ral0 = value;
        break;
    case REG_RAH0:
        nic->rah0 = value;
        break;
    default:
        if (nic->kind == NIC_IGB) {
            nic_write_igb(nic, offset, value);
        }
    }
}

/*
 * Registers are 32 bits wide. The test protocol's bulk accesses arrive a
 * byte at a time, lowest address first, so narrower accesses are gathered:
 * a read that starts a register reads it once (side effects included) and
 * its remaining bytes come from that value; a write reaches the register
 * when its last byte arrives, with the bytes written since its first.
 */
static uint64_t nic_bar_read(StandinPciFunction *fn, int bar, uint64_t offset, unsigned size)
{
    IntelNic *nic = (IntelNic *)fn->opaque;
    if (bar != NIC_REG_BAR) {
        return 0;
    }
    uint64_t reg = offset & ~3ull;
    if (size == 8) {
        return nic_read32(nic, reg) | (uint64_t)nic_read32(nic, reg + 4) << 32;
    }
    if (offset % 4 == 0 || reg != nic->read_latch_reg) {
        nic->read_latch = nic_read32(nic, reg);
        nic->read_latch_reg = reg;
    }
    return nic->read_latch >> (8 * (offset & 3)) & (uint32_t)((1ull << (8 * size)) - 1);
}

static void nic_bar_write(StandinPciFunction *fn, int bar, uint64_t offset, uint64_t value,
                          unsigned size)
{
    IntelNic *nic = (IntelNic *)fn->opaque;
    if (bar != NIC_REG_BAR) {
        return;
    }
    uint64_t reg = offset & ~3ull;
    if (size == 8) {
        nic_write32(nic, reg, value);
        nic_write32(nic, reg + 4, value >> 32);
        return;
    }
    if (offset % 4 == 0 || reg != nic->write_latch_reg) {
        nic->write_latch = 0;
        nic->write_latch_reg = reg;
    }
    unsigned shift = 8 * (offset & 3);
    uint32_t mask = (uint32_t)((1ull << (8 * size)) - 1) << shift;
    nic->write_latch = (nic->write_latch & ~mask) | ((uint32_t)(value << shift) & mask);
    if ((offset & 3) + size == 4) {
        nic_write32(nic, reg, nic->write_latch);
    }
}

static const StandinPciFunctionOps nic_ops = {
    .bar_read = nic_bar_read,
    .bar_write = nic_bar_write,
};

/* ---- Construction ------------------------------------------------------- */

typedef struct NicModelInfo {
    const char *driver;
    uint16_t device;
    uint16_t msix_vectors;
} NicModelInfo;

/* By NicKind. */
static const NicModelInfo nic_models[] = {
    {.driver = STANDIN_E1000E_DRIVER, .device = 0x10D3, .msix_vectors = 5},
    {.driver = STANDIN_IGB_DRIVER, .device = 0x10C9, .msix_vectors = 10},
};
static_assert(NIC_E1000E == 0 && NIC_IGB == 1);

static bool nic_parse(StandinMachine *m, const char *driver, GHashTable *props,
                      StandinNetdev **netdev, bool *tdlen_reads_zero, Error **errp)
{
    static const char *const keys[] = {"id",   "bus", "addr", "netdev", "ytest-tdlen-zero",
                                       nullptr};
    if (!standin_check_keys(driver, props, keys, errp)) {
        return false;
    }
    const char *name = (const char *)g_hash_table_lookup(props, "netdev");
    *netdev = name ? standin_netdev_find(m, name) : nullptr;
    if (name && !*netdev) {
        error_setg(errp, STANDIN_MSG_NETDEV_UNKNOWN, name);
        return false;
    }
    const char *zero = (const char *)g_hash_table_lookup(props, "ytest-tdlen-zero");
    if (zero && strcmp(zero, "on") != 0 && strcmp(zero, "off") != 0) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "ytest-tdlen-zero", zero);
        return false;
    }
    *tdlen_reads_zero = zero && strcmp(zero, "on") == 0;
    return true;
}

static StandinObject *nic_create(NicKind kind, StandinMachine *m, const char *path,
                                 GHashTable *props, Error **errp)
{
    const NicModelInfo *info = &nic_models[kind];
    StandinNetdev *netdev;
    bool tdlen_reads_zero;
    StandinPciBus *bus;
    uint8_t devfn;
    if (!nic_parse(m, info->driver, props, &netdev, &tdlen_reads_zero, errp) ||
        !standin_pci_placement(m, props, &bus, &devfn, errp)) {
        return nullptr;
    }
    StandinObject *obj = standin_object_add(m, path, 0, 0);
    StandinPciFunction *fn = standin_pci_function_new(m, bus, devfn, obj, false, &error_abort);
    IntelNic *nic = (IntelNic *)standin_device_state_new(m, sizeof(IntelNic));
    nic->kind = kind;
    nic->m = m;
    nic->fn = fn;
    nic->netdev = netdev;
    nic->tdlen_reads_zero = tdlen_reads_zero;
    nic->link_at = -1;
    fn->ops = &nic_ops;
    fn->opaque = nic;

    standin_pci_set_ids(fn, NIC_VENDOR, info->device, NIC_CLASS_ETHERNET);
    standin_pci_set_subsystem(fn, NIC_VENDOR, 0);
    standin_pci_set_bar(fn, NIC_REG_BAR, STANDIN_PCI_BAR_MEM32, false, NIC_REG_BAR_SIZE);
    standin_pci_set_bar(fn, NIC_IO_BAR, STANDIN_PCI_BAR_IO, false, NIC_IO_BAR_SIZE);
    standin_pci_set_bar(fn, NIC_MSIX_BAR, STANDIN_PCI_BAR_MEM32, false, NIC_MSIX_BAR_SIZE);
    standin_pci_msix_init(fn, info->msix_vectors, NIC_MSIX_BAR, 0, NIC_MSIX_BAR, NIC_MSIX_PBA);
    standin_clock_hook_add(m, nic_rx_run, nic);
    return obj;
}

StandinObject *standin_e1000e_create(StandinMachine *m, const char *path, GHashTable *props,
                                     Error **errp)
{
    return nic_create(NIC_E1000E, m, path, props, errp);
}

StandinObject *standin_igb_create(StandinMachine *m, const char *path, GHashTable *props,
                                  Error **errp)
{
    return nic_create(NIC_IGB, m, path, props, errp);
}
