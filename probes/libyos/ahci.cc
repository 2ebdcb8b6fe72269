/*
 * The guest AHCI driver; see ahci.h. Bit checks go through two macros so
 * that a failure names the register expression and the mask it tested.
 */
#include "probes/libyos/ahci.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "probes/libyos/ahci-messages.h"
#include "probes/libyos/libyos-malloc.h"
#include "probes/libyos/pci-pc.h"
#include "util/macros.h"
#include "yobject/yobject.h"

// Drives an AHCI controller through its registers and guest memory. Bring-up goes from
// get_ahci_device through ahci_pci_enable to ahci_hba_enable, which gives each implemented port a
// command list and a receive area. A command is built in host memory, sized and addressed, tied to
// a slot by ahci_command_commit, then issued, awaited, verified and freed; ahci_exec,
// ahci_guest_io and ahci_io wrap that sequence. The per-port records in AHCIHostState keep the
// guest addresses that ahci_clean_mem later gives back. Failed expectations end the test through
// assertions.
#define ASSERT_BIT_SET(data, mask) g_assert_cmphex((data) & (mask), ==, (mask))
// An empty mask passes both checks. ahci_port_check_error relies on that when a command expects no
// error bits.
#define ASSERT_BIT_CLEAR(data, mask) g_assert_cmphex((data) & (mask), ==, 0)

#define AHCI_PORT_IDLE_MASK 0xC011 /* ST, FRE, FR, CR */
#define AHCI_PORT_STOP_WAIT_US 500000
#define AHCI_POLL_US 50
#define AHCI_PRD_MAX (4096 * 1024)
#define AHCI_DEFAULT_BUFFER 0xabad1dea
#define AHCI_DEFAULT_BCL 2048
// Offsets inside a command table: the command FIS sits at 0, the ATAPI packet at 0x40 and the PRD
// entries start at 0x80.
#define CMDT_ACMD 0x40
#define CMDT_PRDT 0x80
// Bit 31 of a PRD's count word, which asks for an interrupt when that entry has been processed.
#define PRD_INTERRUPT 0x80000000u
#define FIS_H2D 0x27
#define FIS_CMD 0x80
#define ATAPI_DMA 0x01
#define NCQ_DEVICE 0x40
#define LBA_DEVICE 0x40
#define READ_CD_RAW_FLAGS 0xF8
#define SENSE_LEN 18

static inline uint16_t le16_to_cpu(uint16_t value)
{
    return GUINT16_FROM_LE(value);
}

// ahci_command_create looks a command up here, asserts that its flags agree and copies the row. A
// size is the transfer length the command starts with until ahci_command_set_sizes changes it.
static const AHCICommandProperties ahci_command_properties[] = {
    {.cmd = CMD_READ_PIO, .data = true, .pio = true, .lba28 = true, .read = true},
    {.cmd = CMD_WRITE_PIO, .data = true, .pio = true, .lba28 = true, .write = true},
    {.cmd = CMD_READ_PIO_EXT, .data = true, .pio = true, .lba48 = true, .read = true},
    {.cmd = CMD_WRITE_PIO_EXT, .data = true, .pio = true, .lba48 = true, .write = true},
    {.cmd = CMD_READ_DMA, .data = true, .dma = true, .lba28 = true, .read = true},
    {.cmd = CMD_WRITE_DMA, .data = true, .dma = true, .lba28 = true, .write = true},
    {.cmd = CMD_READ_DMA_EXT, .data = true, .dma = true, .lba48 = true, .read = true},
    {.cmd = CMD_WRITE_DMA_EXT, .data = true, .dma = true, .lba48 = true, .write = true},
    {.cmd = CMD_IDENTIFY, .data = true, .pio = true, .read = true, .size = 512},
    {.cmd = CMD_FPDMA_READ,
     .data = true,
     .dma = true,
     .lba48 = true,
     .read = true,
     .ncq = true},
    {.cmd = CMD_FPDMA_WRITE,
     .data = true,
     .dma = true,
     .lba48 = true,
     .write = true,
     .ncq = true},
    {.cmd = CMD_READ_MAX, .lba28 = true},
    {.cmd = CMD_READ_MAX_EXT, .lba48 = true},
    {.cmd = CMD_FLUSH_CACHE},
    {.cmd = CMD_PACKET, .data = true, .pio = true, .atapi = true, .size = 16},
    {.cmd = CMD_PACKET_ID, .data = true, .pio = true, .read = true, .size = 512},
};

static const AHCIExecOptions default_opts = {};

/* ---- The controller and its ports ------------------------------------- */

YPCIDevice *get_ahci_device(YTestState *yts, uint32_t *fingerprint)
{
    // The bus has to live as long as the device; free_ahci_device finds it again through dev->bus.
    YPCIBus *pcibus = ypci_new_pc(yts, nullptr);
    YPCIDevice *ahci = ypci_device_find(pcibus, AHCI_ICH9_DEVFN);
    g_assert(ahci != NULL);
    uint32_t ahci_fingerprint = ypci_config_readl(ahci, 0x00);
    // The vendor and device ids are read as one 32-bit word, and a controller other than the ICH9
    // one aborts the test.
    switch (ahci_fingerprint) {
    case AHCI_ICH9_ID:
        break;
    default:
        g_assert_not_reached();
    }
    if (fingerprint) {
        *fingerprint = ahci_fingerprint;
    }
    return ahci;
}

void free_ahci_device(YPCIDevice *dev)
{
    if (!dev) {
        return;
    }
    // Fetched before dev is freed, since dev is the only way to reach the bus.
    YPCIBus *pcibus = dev->bus;
    g_free(dev);
    ypci_free_pc(pcibus);
}

void start_ahci_device(AHCIHostState *ahci)
{
    // AHCI places its registers behind BAR 5. The mapping must exist before any register helper is
    // used.
    ahci->abar = ypci_iomap(ahci->dev, 5, &ahci->abar_size);
    ypci_device_enable(ahci->dev);
}

// pci_id has to be filled in beforehand. With an id other than the ICH9 one, the device is mapped
// and enabled and nothing more is done.
void ahci_pci_enable(AHCIHostState *ahci)
{
    start_ahci_device(ahci);
    switch (ahci->pci_id) {
    case AHCI_ICH9_ID: {
        uint8_t reg = ypci_config_readb(ahci->dev, AHCI_ICH9_PCS);
        // Sets the six low bits and keeps the others; the readback below catches a write that did
        // not stick.
        reg |= 0x3F;
        ypci_config_writeb(ahci->dev, AHCI_ICH9_PCS, reg);
        g_assert_cmphex(ypci_config_readb(ahci->dev, AHCI_ICH9_PCS) & 0x3F, ==, 0x3F);
        break;
    }
    default:
        break;
    }
}

// The result is a guest address, to be used through the ytest memory calls and never dereferenced
// in the test process.
uint64_t ahci_alloc(AHCIHostState *ahci, size_t bytes)
{
    g_assert(ahci);
    g_assert(ahci->parent);
    return guest_alloc(&ahci->parent->alloc, bytes);
}

void ahci_free(AHCIHostState *ahci, uint64_t addr)
{
    g_assert(ahci);
    g_assert(ahci->parent);
    guest_free(&ahci->parent->alloc, addr);
}

/* Stops a port that runs; the controller has 500 ms to let CR and FR go. */
static void ahci_port_idle(AHCIHostState *ahci, unsigned i)
{
    uint32_t reg = ahci_px_rreg(ahci, i, AHCI_PX_CMD);
    const char *msg = AHCI_MSG_PORT_IDLE;
    // FR and CR are tested along with ST and FRE, because a port may still be winding down after
    // its two enable bits were cleared.
    if (reg & AHCI_PORT_IDLE_MASK) {
        g_test_message("%s", AHCI_MSG_PORT_TO_IDLE);
        ahci_px_clr(ahci, i, AHCI_PX_CMD, AHCI_PX_CMD_ST | AHCI_PX_CMD_FRE);
        g_usleep(AHCI_PORT_STOP_WAIT_US);
        reg = ahci_px_rreg(ahci, i, AHCI_PX_CMD);
        ASSERT_BIT_CLEAR(reg, AHCI_PX_CMD_CR);
        ASSERT_BIT_CLEAR(reg, AHCI_PX_CMD_FR);
        msg = AHCI_MSG_PORT_NOW_IDLE;
    }
    g_test_message("%s", msg);
}

// Puts the port's memory in place before FRE and ST are set, since the controller begins to use it
// then. A port that is busy or has no device is left with ST clear, so ahci_port_select passes
// over it.
static void ahci_port_init(AHCIHostState *ahci, unsigned i, unsigned num_cmd_slots)
{
    YTestState *yts = ahci->parent->yts;
    g_test_message(AHCI_MSG_INIT_PORT, i);
    ahci_port_idle(ahci, i);

    ahci->port[i].clb = ahci_alloc(ahci, num_cmd_slots * sizeof(AHCICommandHeader));
    ytest_memset(yts, ahci->port[i].clb, 0x00, num_cmd_slots * sizeof(AHCICommandHeader));
    g_test_message(AHCI_MSG_CLB, (unsigned long)ahci->port[i].clb);
    ahci_px_wreg(ahci, i, AHCI_PX_CLB, ahci->port[i].clb);
    // The register drops address bits that break the 1 KiB alignment of a command list, so a badly
    // aligned allocation fails here.
    g_assert_cmphex(ahci->port[i].clb, ==, ahci_px_rreg(ahci, i, AHCI_PX_CLB));

    ahci->port[i].fb = ahci_alloc(ahci, AHCI_RFIS_SIZE);
    ytest_memset(yts, ahci->port[i].fb, 0x00, AHCI_RFIS_SIZE);
    g_test_message(AHCI_MSG_FB, (unsigned long)ahci->port[i].fb);
    ahci_px_wreg(ahci, i, AHCI_PX_FB, ahci->port[i].fb);
    // The same check for the receive area, which has to be aligned to 256 bytes.
    g_assert_cmphex(ahci->port[i].fb, ==, ahci_px_rreg(ahci, i, AHCI_PX_FB));

    // These registers clear the bits that are written as 1. The port's own status goes first,
    // because a cause still pending there would raise the port's bit in the global register again.
    ahci_px_wreg(ahci, i, AHCI_PX_SERR, 0xFFFFFFFF);
    ahci_px_wreg(ahci, i, AHCI_PX_IS, 0xFFFFFFFF);
    ahci_wreg(ahci, AHCI_IS, (1 << i));
    uint32_t reg = ahci_px_rreg(ahci, i, AHCI_PX_SERR);
    g_assert_cmphex(reg, ==, 0);
    reg = ahci_px_rreg(ahci, i, AHCI_PX_IS);
    g_assert_cmphex(reg, ==, 0);
    reg = ahci_rreg(ahci, AHCI_IS);
    ASSERT_BIT_CLEAR(reg, (1 << i));

    ahci_px_wreg(ahci, i, AHCI_PX_IE, 0xFFFFFFFF);
    reg = ahci_px_rreg(ahci, i, AHCI_PX_IE);
    // Reserved bits read as 0 even after a write of all ones, so the expected value is the
    // complement of the reserved mask.
    g_assert_cmphex(reg, ==, ~((uint32_t)AHCI_PX_IE_RESERVED));

    // FIS reception has to run before the command engine is started with ST.
    ahci_px_set(ahci, i, AHCI_PX_CMD, AHCI_PX_CMD_FRE);
    reg = ahci_px_rreg(ahci, i, AHCI_PX_CMD);
    ASSERT_BIT_SET(reg, AHCI_PX_CMD_FR);

    reg = ahci_px_rreg(ahci, i, AHCI_PX_SERR);
    if (reg & AHCI_PX_SERR_DIAG_X) {
        ahci_px_set(ahci, i, AHCI_PX_SERR, AHCI_PX_SERR_DIAG_X);
    }

    reg = ahci_px_rreg(ahci, i, AHCI_PX_TFD);
    // AHCI forbids setting ST while the device reports busy or data request, so the port stays
    // stopped.
    if (reg & (AHCI_PX_TFD_STS_BSY | AHCI_PX_TFD_STS_DRQ)) {
        return;
    }
    reg = ahci_px_rreg(ahci, i, AHCI_PX_SSTS);
    // A value of 3 means a device with an established link, and 0 means no device. Other states,
    // such as a device without a link, abort the test.
    switch (reg & AHCI_PX_SSTS_DET) {
    case 3:
        ahci_px_set(ahci, i, AHCI_PX_CMD, AHCI_PX_CMD_ST);
        ASSERT_BIT_SET(ahci_px_rreg(ahci, i, AHCI_PX_CMD), AHCI_PX_CMD_CR);
        g_test_message(AHCI_MSG_STARTED, i);
        break;
    case 0:
        break;
    default:
        g_assert_not_reached();
    }
}

void ahci_hba_enable(AHCIHostState *ahci)
{
    g_assert(ahci != NULL);
    // AHCI wants this bit set before software touches the controller's other registers.
    ahci_set(ahci, AHCI_GHC, AHCI_GHC_AE);
    uint32_t reg = ahci_rreg(ahci, AHCI_GHC);
    ASSERT_BIT_SET(reg, AHCI_GHC_AE);

    ahci->cap = ahci_rreg(ahci, AHCI_CAP);
    ahci->cap2 = ahci_rreg(ahci, AHCI_CAP2);
    // The field holds the number of slots less one: 31 stands for 32 slots. The shift comes from
    // the lowest set bit of the mask.
    unsigned num_cmd_slots = ((ahci->cap & AHCI_CAP_NCS) >> __builtin_ctz(AHCI_CAP_NCS)) + 1;
    g_test_message(AHCI_MSG_SLOTS, num_cmd_slots);

    uint32_t ports = ahci_rreg(ahci, AHCI_PI);
    // Each set bit is an implemented port: a value of 5 initialises ports 0 and 2, and the loop
    // stops once no bits remain.
    for (unsigned i = 0; ports; ports >>= 1, ++i) {
        if (ports & 1) {
            ahci_port_init(ahci, i, num_cmd_slots);
        }
    }

    // Interrupts are enabled globally last, when stale status has been cleared on the implemented
    // ports.
    ahci_set(ahci, AHCI_GHC, AHCI_GHC_IE);
    reg = ahci_rreg(ahci, AHCI_GHC);
    ASSERT_BIT_SET(reg, AHCI_GHC_IE);
    ahci->hba_enabled = true;
}

// Returns the lowest implemented port whose command engine was started, so ahci_hba_enable must
// have run. The test aborts if there is none.
uint8_t ahci_port_select(AHCIHostState *ahci)
{
    uint32_t ports = ahci_rreg(ahci, AHCI_PI);
    unsigned i;
    for (i = 0; i < 32; ++i) {
        if ((ports >> i) & 1 && (ahci_px_rreg(ahci, i, AHCI_PX_CMD) & AHCI_PX_CMD_ST)) {
            break;
        }
    }
    g_assert(i < 32);
    return i;
}

// Wipes the interrupt status and the received FISes, so that checks on the next command cannot
// pass on what an earlier one left behind.
void ahci_port_clear(AHCIHostState *ahci, uint8_t port)
{
    uint32_t reg = ahci_px_rreg(ahci, port, AHCI_PX_IS);
    ahci_px_wreg(ahci, port, AHCI_PX_IS, reg);
    g_assert_cmphex(ahci_px_rreg(ahci, port, AHCI_PX_IS), ==, 0);
    ytest_memset(ahci->parent->yts, ahci->port[port].fb, 0x00, AHCI_RFIS_SIZE);
}

bool is_atapi(AHCIHostState *ahci, uint8_t port)
{
    return ahci_px_rreg(ahci, port, AHCI_PX_SIG) == AHCI_PX_SIG_ATAPI;
}

// Reads the header back from guest memory, so it includes what the controller has written there,
// such as the transferred byte count. The fields are returned in host byte order.
void ahci_get_command_header(AHCIHostState *ahci, uint8_t port, uint8_t slot,
                             AHCICommandHeader *cmd)
{
    uint64_t ba = ahci->port[port].clb + slot * sizeof(AHCICommandHeader);
    ytest_memread(ahci->parent->yts, ba, cmd, sizeof(AHCICommandHeader));
    cmd->flags = GUINT16_FROM_LE(cmd->flags);
    cmd->prdtl = GUINT16_FROM_LE(cmd->prdtl);
    cmd->prdbc = GUINT32_FROM_LE(cmd->prdbc);
    cmd->ctba = GUINT64_FROM_LE(cmd->ctba);
}

void ahci_set_command_header(AHCIHostState *ahci, uint8_t port, uint8_t slot,
                             AHCICommandHeader *cmd)
{
    // The byte order is converted in a copy, which leaves the caller's header in host order.
    // Fields not copied are written as zero.
    AHCICommandHeader tmp = {};
    tmp.flags = GUINT16_TO_LE(cmd->flags);
    tmp.prdtl = GUINT16_TO_LE(cmd->prdtl);
    tmp.prdbc = GUINT32_TO_LE(cmd->prdbc);
    tmp.ctba = GUINT64_TO_LE(cmd->ctba);
    uint64_t ba = ahci->port[port].clb + slot * sizeof(AHCICommandHeader);
    ytest_memwrite(ahci->parent->yts, ba, &tmp, sizeof(AHCICommandHeader));
}

void ahci_destroy_command(AHCIHostState *ahci, uint8_t port, uint8_t slot)
{
    AHCICommandHeader cmd;
    ahci_get_command_header(ahci, port, slot, &cmd);
    // An unused slot has a table address of 0, because ahci_port_init zeroes the list. In that
    // case there is nothing to free and the slot is just reset.
    if (cmd.ctba) {
        ahci_free(ahci, cmd.ctba);
    }
    memset(&cmd, 0x00, sizeof(cmd));
    ahci_set_command_header(ahci, port, slot, &cmd);
    ahci->port[port].ctba[slot] = 0;
    ahci->port[port].prdtl[slot] = 0;
}

void ahci_clean_mem(AHCIHostState *ahci)
{
    for (uint8_t port = 0; port < AHCI_PORTS; ++port) {
        if (ahci->port[port].fb) {
            ahci_free(ahci, ahci->port[port].fb);
            ahci->port[port].fb = 0;
        }
        if (ahci->port[port].clb) {
            // The tables go before the list, since their addresses are read from its headers. The
            // saved addresses are then zeroed, so a second call finds nothing to free.
            for (uint8_t slot = 0; slot < AHCI_SLOTS; slot++) {
                ahci_destroy_command(ahci, port, slot);
            }
            ahci_free(ahci, ahci->port[port].clb);
            ahci->port[port].clb = 0;
        }
    }
}

/* ---- Checks ------------------------------------------------------------ */

void ahci_port_check_error(AHCIHostState *ahci, AHCIGuestCommand *cmd)
{
    uint8_t port = cmd->port;
    uint32_t reg = ahci_px_rreg(ahci, port, AHCI_PX_IS);
    // The errors field holds the bits expected in the error byte of PxTFD; a nonzero value means
    // the command is supposed to fail with a task file error.
    if (cmd->errors) {
        ASSERT_BIT_SET(reg, AHCI_PX_IS_TFES);
    } else {
        // Error interrupts that the command lists as expected are left out of this check.
        reg &= ~cmd->interrupts & AHCI_PX_IS_ERRORS;
        g_assert_cmphex(reg, ==, 0);
    }
    reg = ahci_px_rreg(ahci, port, AHCI_PX_SERR);
    g_assert_cmphex(reg, ==, 0);

    if (cmd->errors) {
        /* the port stops on an error until software restarts it */
        ahci_px_clr(ahci, port, AHCI_PX_CMD, AHCI_PX_CMD_ST);
        // Clearing ST makes the controller clear PxCI as well, which is why ahci_command_verify
        // inspects the slot bits before it calls this function.
        g_usleep(AHCI_PORT_STOP_WAIT_US);
        reg = ahci_px_rreg(ahci, port, AHCI_PX_CMD);
        ASSERT_BIT_CLEAR(reg, AHCI_PX_CMD_CR);
        reg = ahci_px_rreg(ahci, port, AHCI_PX_IS);
        ahci_px_wreg(ahci, port, AHCI_PX_IS, reg);
        reg = ahci_px_rreg(ahci, port, AHCI_PX_TFD);
        ASSERT_BIT_CLEAR(reg, AHCI_PX_TFD_STS_BSY | AHCI_PX_TFD_STS_DRQ);
        // Restarts the port, so that further commands can be issued after an expected failure.
        ahci_px_set(ahci, port, AHCI_PX_CMD, AHCI_PX_CMD_ST);
    }

    reg = ahci_px_rreg(ahci, port, AHCI_PX_TFD);
    if (cmd->errors) {
        ASSERT_BIT_SET(reg, AHCI_PX_TFD_STS_ERR);
    } else {
        ASSERT_BIT_CLEAR(reg, AHCI_PX_TFD_STS_ERR);
    }
    // The expected bits sit one byte up in the register. With errors equal to 0x20, bit 0x2000
    // must be set and the other seven error bits must be clear.
    ASSERT_BIT_CLEAR(reg, AHCI_PX_TFD_ERR & (~cmd->errors << 8));
    ASSERT_BIT_SET(reg, AHCI_PX_TFD_ERR & (cmd->errors << 8));
}

void ahci_port_check_interrupts(AHCIHostState *ahci, AHCIGuestCommand *cmd)
{
    uint8_t port = cmd->port;
    if (cmd->errors) {
        return; /* the error check cleared them */
    }
    uint32_t reg = ahci_px_rreg(ahci, port, AHCI_PX_IS);
    ASSERT_BIT_SET(reg, cmd->interrupts);
    // Clears exactly the expected bits, so an interrupt nobody asked for is still there in the
    // next check and fails it.
    ahci_px_wreg(ahci, port, AHCI_PX_IS, cmd->interrupts);
    g_assert_cmphex(ahci_px_rreg(ahci, port, AHCI_PX_IS), ==, 0);
}

void ahci_port_check_nonbusy(AHCIHostState *ahci, AHCIGuestCommand *cmd)
{
    uint8_t slot = cmd->slot;
    uint8_t port = cmd->port;
    uint32_t reg = ahci_px_rreg(ahci, port, AHCI_PX_SACT);
    // A failed command keeps its slot bit set: a queued one in PxSACT, any other in PxCI. For a
    // failed queued command PxCI is not checked at all.
    if (cmd->errors && cmd->props->ncq) {
        ASSERT_BIT_SET(reg, (1 << slot));
    } else {
        ASSERT_BIT_CLEAR(reg, (1 << slot));
    }
    reg = ahci_px_rreg(ahci, port, AHCI_PX_CI);
    if (cmd->errors && !cmd->props->ncq) {
        ASSERT_BIT_SET(reg, (1 << slot));
    } else if (!cmd->errors) {
        ASSERT_BIT_CLEAR(reg, (1 << slot));
    }
    reg = ahci_px_rreg(ahci, port, AHCI_PX_TFD);
    ASSERT_BIT_CLEAR(reg, AHCI_PX_TFD_STS_BSY);
    ASSERT_BIT_CLEAR(reg, AHCI_PX_TFD_STS_DRQ);
}

void ahci_port_check_d2h_sanity(AHCIHostState *ahci, uint8_t port, uint8_t slot)
{
    (void)slot;
    D2HRegisterFIS *d2h = g_new0(D2HRegisterFIS, 1);
    ytest_memread(ahci->parent->yts, ahci->port[port].fb + AHCI_FIS_D2H, d2h,
                  sizeof(D2HRegisterFIS));
    g_assert_cmphex(d2h->fis_type, ==, 0x34);
    // The controller fills PxTFD from the FISes it receives, so the register must agree with the
    // error and status bytes of the stored FIS.
    uint32_t reg = ahci_px_rreg(ahci, port, AHCI_PX_TFD);
    g_assert_cmphex((reg & AHCI_PX_TFD_ERR) >> 8, ==, d2h->error);
    g_assert_cmphex((reg & AHCI_PX_TFD_STS), ==, d2h->status);
    g_free(d2h);
}

void ahci_port_check_pio_sanity(AHCIHostState *ahci, AHCIGuestCommand *cmd)
{
    uint8_t port = cmd->port;
    uint64_t pio_len;
    PIOSetupFIS *pio = g_new0(PIOSetupFIS, 1);
    ytest_memread(ahci->parent->yts, ahci->port[port].fb + AHCI_FIS_PIO_SETUP, pio,
                  sizeof(PIOSetupFIS));
    g_assert_cmphex(pio->fis_type, ==, 0x5f);

    /* a packet command that moves no data, or moves it by DMA: the packet itself */
    if (cmd->props->atapi && (!cmd->xbytes || cmd->props->dma)) {
        // Devices take packets of either 12 or 16 bytes, so both lengths are accepted.
        g_assert(le16_to_cpu(pio->tx_count) == 12 || le16_to_cpu(pio->tx_count) == 16);
        g_free(pio);
        return;
    }
    // The FIS describes the last block moved. With 512-byte sectors, 4096 bytes leave a remainder
    // of 0 and so a full block of 512, while an 18-byte transfer gives 18.
    pio_len = cmd->xbytes % cmd->sector_size;
    if (!pio_len) {
        pio_len = cmd->sector_size;
    }
    g_assert_cmphex(le16_to_cpu(pio->tx_count), ==, pio_len);
    g_free(pio);
}

void ahci_port_check_cmd_sanity(AHCIHostState *ahci, AHCIGuestCommand *cmd)
{
    // The controller's byte count is not to be relied on for queued commands, so they are skipped.
    // For the others it must equal the requested length, counted up from the 0 that was committed.
    if (cmd->props->ncq) {
        return;
    }
    AHCICommandHeader cmdh;
    ahci_get_command_header(ahci, cmd->port, cmd->slot, &cmdh);
    g_assert_cmphex(cmd->xbytes, ==, cmdh.prdbc);
}

/* ---- Building commands ------------------------------------------------- */

static const AHCICommandProperties *ahci_command_find(uint8_t command_name)
{
    for (const AHCICommandProperties &props : ahci_command_properties) {
        if (props.cmd == command_name) {
            return &props;
        }
    }
    return nullptr;
}

// Rounds up to whole entries: 8193 bytes at 4096 per entry need 3, and 0 bytes need none. The
// entry size must be even, at most 4 MiB and not zero, since it is the divisor.
static uint16_t ahci_prdtl(uint64_t bytes, unsigned bytes_per_prd)
{
    g_assert_cmphex(bytes_per_prd, <=, 4096 * 1024);
    g_assert_cmphex(bytes_per_prd & 0x01, ==, 0x00);
    return (uint16_t)(((uint32_t)bytes + bytes_per_prd - 1) / bytes_per_prd);
}

AHCIGuestCommand *ahci_command_create(uint8_t command_name)
{
    const AHCICommandProperties *props = ahci_command_find(command_name);
    g_assert(props);
    AHCIGuestCommand *cmd = g_new0(AHCIGuestCommand, 1);
    // A packet command may be both, because the packet itself travels by PIO even when its data
    // goes by DMA.
    g_assert(!(props->dma && props->pio) || props->atapi);
    g_assert(!(props->lba28 && props->lba48));
    g_assert(!(props->read && props->write));
    g_assert(!props->size || props->data);
    g_assert(!props->ncq || props->lba48);

    // The command gets its own copy, because ahci_command_enable_atapi_dma changes the flags and
    // must not alter the shared table.
    cmd->props = (AHCICommandProperties *)g_memdup2(props, sizeof(AHCICommandProperties));
    cmd->command = command_name;
    cmd->xbytes = props->size;
    cmd->prd_size = AHCI_DEFAULT_PRD_SIZE;
    // The PRDs are built from this address, so a command that moves data needs
    // ahci_command_set_buffer before it is committed.
    cmd->buffer = AHCI_DEFAULT_BUFFER;
    cmd->sector_size = props->atapi ? ATAPI_SECTOR_SIZE : AHCI_SECTOR_SIZE;
    // A queued command reports its end through a Set Device Bits FIS, the others through a
    // device-to-host register FIS.
    cmd->interrupts = props->ncq ? AHCI_PX_IS_SDBS : AHCI_PX_IS_DHRS;

    // The 5 is the length of the command FIS in 32-bit words, which makes 20 bytes.
    cmd->header.flags = 5 | CMDH_CLR_BSY;
    cmd->header.flags |= props->write ? CMDH_WRITE : 0;
    cmd->header.flags |= props->atapi ? CMDH_ATAPI : 0;
    cmd->header.prdtl = (uint16_t)((cmd->xbytes + 4095) / 4096);
    cmd->header.prdbc = 0;
    cmd->header.ctba = 0;

    uint16_t count = (uint16_t)(cmd->xbytes / cmd->sector_size);
    cmd->fis.fis_type = FIS_H2D;
    cmd->fis.flags = FIS_CMD;
    cmd->fis.command = command_name;
    // Queued commands carry the sector count in the two feature bytes. Their count field holds the
    // tag, which ahci_command_commit fills in once a slot is chosen.
    if (props->ncq) {
        cmd->fis.feature_low = count & 0xFF;
        cmd->fis.feature_high = count >> 8;
        cmd->fis.device = NCQ_DEVICE;
        cmd->fis.count = 0;
    } else {
        cmd->fis.device = props->lba28 || props->lba48 ? LBA_DEVICE : 0;
        cmd->fis.count = GUINT16_TO_LE(count);
    }
    return cmd;
}

AHCIGuestCommand *ahci_atapi_command_create(uint8_t scsi_cmd, uint16_t bcl, bool dma)
{
    AHCIGuestCommand *cmd = ahci_command_create(CMD_PACKET);
    cmd->atapi_cbd = g_new0(uint8_t, 16);
    cmd->atapi_cbd[0] = scsi_cmd;
    // The byte count limit for PIO data goes in low byte first: 2048 is stored as 0x00 and then
    // 0x08.
    cmd->fis.lba_lo[1] = bcl & 0xFF;
    cmd->fis.lba_lo[2] = bcl >> 8;
    if (dma) {
        ahci_command_enable_atapi_dma(cmd);
    } else if (bcl) {
        // A nonzero limit means PIO data is expected, and with it a PIO Setup interrupt.
        cmd->interrupts |= AHCI_PX_IS_PSS;
    }
    return cmd;
}

void ahci_command_enable_atapi_dma(AHCIGuestCommand *cmd)
{
    g_assert(cmd->props->atapi);
    // This bit tells the device to move the data by DMA. The dma flag set below tells
    // ahci_port_check_pio_sanity to expect the packet's length in the PIO Setup FIS.
    cmd->fis.feature_low |= ATAPI_DMA;
    g_assert(cmd->props->pio);
    cmd->props->dma = true;
}

static void ahci_atapi_set_size(AHCIGuestCommand *cmd, uint64_t xbytes)
{
    uint8_t *cbd = cmd->atapi_cbd;
    g_assert(cbd);
    uint64_t nsectors = xbytes / cmd->sector_size;
    // Packets store numbers high byte first: 300 sectors in a READ_10 become 0x01 and 0x2C.
    // REQUEST_SENSE takes a length in bytes instead, and the two commands without data accept just
    // 0.
    switch (cbd[0]) {
    case CMD_ATAPI_READ_10:
        g_assert(nsectors <= UINT16_MAX);
        cbd[7] = (uint8_t)(nsectors >> 8);
        cbd[8] = (uint8_t)nsectors;
        break;
    case CMD_ATAPI_READ_CD:
        /* in the command's own sector size: 2352 for whole raw sectors */
        g_assert(nsectors < 1ULL << 24);
        cbd[6] = (uint8_t)(nsectors >> 16);
        cbd[7] = (uint8_t)(nsectors >> 8);
        cbd[8] = (uint8_t)nsectors;
        break;
    case CMD_ATAPI_REQUEST_SENSE:
        g_assert(xbytes <= UINT8_MAX);
        cbd[4] = (uint8_t)xbytes;
        break;
    case CMD_ATAPI_TEST_UNIT_READY:
    case CMD_ATAPI_START_STOP_UNIT:
        g_assert(xbytes == 0);
        break;
    default:
        fprintf(stderr, AHCI_MSG_NO_SET_SIZE, cbd[0]);
        g_assert_not_reached();
    }
}

// Recalculates all that depends on the length: the count fields, the packet, the expected
// interrupts and the number of PRDs. The sector size must be final by then. A prd_size of 0 keeps
// the present one.
void ahci_command_set_sizes(AHCIGuestCommand *cmd, uint64_t xbytes, unsigned prd_size)
{
    // One PRD can describe at most 4 MiB and needs an even byte count.
    g_assert_cmphex(prd_size, <=, 4096 * 1024);
    g_assert_cmphex(prd_size & 0x01, ==, 0x00);
    if (prd_size) {
        cmd->prd_size = prd_size;
    }
    cmd->xbytes = xbytes;
    uint16_t count = (uint16_t)(xbytes / cmd->sector_size);

    if (cmd->props->ncq) {
        cmd->fis.feature_low = count & 0xFF;
        cmd->fis.feature_high = count >> 8;
    } else if (cmd->props->atapi) {
        ahci_atapi_set_size(cmd, xbytes);
    } else {
        /*
         * A data-out command's first block comes without a PIO Setup
         * interrupt. Counted before the count field truncates it: 65536
         * sectors travel as a count of 0 but are still many blocks.
         */
        uint64_t sectors = xbytes / cmd->sector_size;
        if (cmd->props->pio && sectors > (cmd->props->read ? 0u : 1u)) {
            cmd->interrupts |= AHCI_PX_IS_PSS;
        }
        cmd->fis.count = GUINT16_TO_LE(count);
    }
    // ahci_command_commit works this number out again and asserts that both agree, so the length
    // and PRD size should be changed through this function alone.
    cmd->header.prdtl = ahci_prdtl(cmd->xbytes, cmd->prd_size);
}

void ahci_command_set_size(AHCIGuestCommand *cmd, uint64_t xbytes)
{
    ahci_command_set_sizes(cmd, xbytes, cmd->prd_size);
}

void ahci_command_set_prd_size(AHCIGuestCommand *cmd, unsigned prd_size)
{
    ahci_command_set_sizes(cmd, cmd->xbytes, prd_size);
}

static void ahci_atapi_set_offset(AHCIGuestCommand *cmd, uint64_t lba)
{
    uint8_t *cbd = cmd->atapi_cbd;
    g_assert(cbd);
    switch (cbd[0]) {
    case CMD_ATAPI_READ_10:
    case CMD_ATAPI_READ_CD:
        g_assert(lba <= UINT32_MAX);
        // Stored high byte first: sector 0x1234 gives the bytes 0x00, 0x00, 0x12 and 0x34.
        cbd[2] = (uint8_t)(lba >> 24);
        cbd[3] = (uint8_t)(lba >> 16);
        cbd[4] = (uint8_t)(lba >> 8);
        cbd[5] = (uint8_t)lba;
        break;
    case CMD_ATAPI_TEST_UNIT_READY:
    case CMD_ATAPI_REQUEST_SENSE:
    case CMD_ATAPI_START_STOP_UNIT:
        g_assert(lba == 0x00);
        break;
    default:
        fprintf(stderr, AHCI_MSG_NO_SET_OFFSET, cbd[0]);
        g_assert_not_reached();
    }
}

void ahci_command_set_offset(AHCIGuestCommand *cmd, uint64_t lba_sect)
{
    H2DRegisterFIS *fis = &cmd->fis;
    if (cmd->props->atapi) {
        ahci_atapi_set_offset(cmd, lba_sect);
        return;
    }
    // Commands such as a cache flush have no address, so sector 0 is accepted and ignored for
    // them. A data command without an address format, such as CMD_IDENTIFY, aborts further down
    // even for sector 0.
    if (!cmd->props->data && !lba_sect) {
        return;
    }
    if (cmd->props->lba28) {
        g_assert_cmphex(lba_sect, <=, 0xFFFFFFF);
    } else if (cmd->props->lba48 || cmd->props->ncq) {
        g_assert_cmphex(lba_sect, <=, 0xFFFFFFFFFFFF);
    } else {
        g_assert_not_reached();
    }
    fis->lba_lo[0] = (uint8_t)lba_sect;
    fis->lba_lo[1] = (uint8_t)(lba_sect >> 8);
    fis->lba_lo[2] = (uint8_t)(lba_sect >> 16);
    if (cmd->props->lba28) {
        // Bits 24 to 27 of a 28-bit address belong in the low half of the device byte. Sector
        // 0x1234567 turns a device byte of 0x40 into 0x41, with 0x67, 0x45 and 0x23 in the low
        // address bytes.
        fis->device = (fis->device & 0xF0) | ((lba_sect >> 24) & 0x0F);
    }
    fis->lba_hi[0] = (uint8_t)(lba_sect >> 24);
    fis->lba_hi[1] = (uint8_t)(lba_sect >> 32);
    fis->lba_hi[2] = (uint8_t)(lba_sect >> 40);
}

void ahci_command_set_buffer(AHCIGuestCommand *cmd, uint64_t buffer)
{
    cmd->buffer = buffer;
}

void ahci_command_adjust(AHCIGuestCommand *cmd, uint64_t offset, uint64_t buffer,
                         uint64_t xbytes, unsigned prd_size)
{
    ahci_command_set_sizes(cmd, xbytes, prd_size);
    ahci_command_set_buffer(cmd, buffer);
    ahci_command_set_offset(cmd, offset);
}

void ahci_command_set_flags(AHCIGuestCommand *cmd, uint16_t cmdh_flags)
{
    // This changes just the host copy, so it has to happen before ahci_command_commit writes the
    // header to guest memory.
    cmd->header.flags |= cmdh_flags;
}

void ahci_command_clr_flags(AHCIGuestCommand *cmd, uint16_t cmdh_flags)
{
    cmd->header.flags &= ~cmdh_flags;
}

uint8_t ahci_command_slot(AHCIGuestCommand *cmd)
{
    // Meaningful after ahci_command_commit, which assigns the slot.
    return cmd->slot;
}

/* ---- Running commands -------------------------------------------------- */

unsigned ahci_pick_cmd(AHCIHostState *ahci, uint8_t port)
{
    uint32_t reg = ahci_px_rreg(ahci, port, AHCI_PX_CI);
    for (unsigned i = 0; i < AHCI_SLOTS; i++) {
        // The search starts after the slot used last, so slots are taken in rotation. If next_slot
        // is 30 and slot 30 is busy, slot 31 is chosen and next_slot wraps to 0.
        unsigned j = (ahci->port[port].next_slot + i) % AHCI_SLOTS;
        if (reg & (1u << j)) {
            continue;
        }
        // The table of the slot's previous command is freed here and not when that command ends.
        ahci_destroy_command(ahci, port, j);
        ahci->port[port].next_slot = (j + 1) % AHCI_SLOTS;
        return j;
    }
    g_test_message("%s", AHCI_MSG_SLOTS_BUSY);
    g_assert_not_reached();
}

void ahci_write_fis(AHCIHostState *ahci, AHCIGuestCommand *cmd)
{
    H2DRegisterFIS tmp = cmd->fis;
    // Uses the table address that ahci_command_commit recorded, so the command must already have a
    // port and a slot.
    uint64_t addr = ahci->port[cmd->port].ctba[cmd->slot];
    /* the count is kept little-endian in the FIS already */
    ytest_memwrite(ahci->parent->yts, addr, &tmp, sizeof(tmp));
}

// Binds the command to a free slot and writes its header and table to guest memory. The controller
// does not act on it until ahci_command_issue_async sets the slot's bit.
void ahci_command_commit(AHCIHostState *ahci, AHCIGuestCommand *cmd, uint8_t port)
{
    YTestState *yts = ahci->parent->yts;
    cmd->port = port;
    cmd->slot = (uint8_t)ahci_pick_cmd(ahci, port);
    if (cmd->props->ncq) {
        // The tag takes bits 3 to 7 of the low byte and equals the slot: slot 5 gives 0x28.
        cmd->fis.count = GUINT16_TO_LE(cmd->slot << 3 | AHCI_NCQ_PRIO << 8);
    }

    uint16_t prdtl = ahci_prdtl(cmd->xbytes, cmd->prd_size);
    // Each PRD takes 16 bytes. Two of them make 0x80 + 32 = 160 bytes, rounded up to 256.
    uint64_t table_size = ROUND_UP(CMDT_PRDT + 16 * prdtl, 0x80);
    uint64_t table_ptr = ahci_alloc(ahci, table_size);
    g_assert(table_ptr);
    // The controller requires command tables to start on a 128-byte boundary.
    g_assert((table_ptr & 0x7F) == 0x00);
    cmd->header.ctba = table_ptr;
    // Must be recorded before ahci_write_fis, which takes the address from here.
    ahci->port[port].ctba[cmd->slot] = table_ptr;

    ahci_set_command_header(ahci, port, cmd->slot, &cmd->header);
    ahci_write_fis(ahci, cmd);
    if (cmd->props->atapi) {
        ytest_memwrite(yts, table_ptr + CMDT_ACMD, cmd->atapi_cbd, 16);
    }

    g_assert_cmpuint(prdtl, ==, cmd->header.prdtl);
    uint64_t remaining = cmd->xbytes;
    for (uint16_t i = 0; i < prdtl; ++i) {
        PRD prd = {};
        // Every entry but the last is full: 5000 bytes at 4096 per entry split into 4096 and 904.
        // The buffer has to be contiguous in guest memory.
        uint64_t len = MIN(remaining, (uint64_t)cmd->prd_size);
        prd.dba = GUINT64_TO_LE(cmd->buffer + (uint64_t)cmd->prd_size * i);
        prd.res = 0;
        // The controller expects the byte count less one, so 904 bytes are stored as 903.
        prd.dbc = GUINT32_TO_LE((uint32_t)(len - 1) | PRD_INTERRUPT);
        ytest_memwrite(yts, table_ptr + CMDT_PRDT + sizeof(PRD) * i, &prd, sizeof(PRD));
        remaining -= len;
    }
    ahci->port[port].prdtl[cmd->slot] = prdtl;
}

void ahci_command_issue_async(AHCIHostState *ahci, AHCIGuestCommand *cmd)
{
    if (cmd->props->ncq) {
        // For a queued command the PxSACT bit must be set before the PxCI bit that starts it.
        ahci_px_wreg(ahci, cmd->port, AHCI_PX_SACT, (1 << cmd->slot));
    }
    ahci_px_wreg(ahci, cmd->port, AHCI_PX_CI, (1 << cmd->slot));
}

// Polls until the slot is released or the device reports an error. There is no time limit, so a
// command that never ends hangs the test.
void ahci_command_wait(AHCIHostState *ahci, AHCIGuestCommand *cmd)
{
    for (;;) {
        uint32_t tfd = ahci_px_rreg(ahci, cmd->port, AHCI_PX_TFD);
        // Checked before the busy bits, because a failed command keeps its slot bit set and the
        // loop would otherwise never end.
        if (tfd & AHCI_PX_TFD_STS_ERR) {
            return;
        }
        bool busy = (tfd & AHCI_PX_TFD_STS_BSY) ||
                    (ahci_px_rreg(ahci, cmd->port, AHCI_PX_CI) & (1u << cmd->slot)) ||
                    (cmd->props->ncq &&
                     (ahci_px_rreg(ahci, cmd->port, AHCI_PX_SACT) & (1u << cmd->slot)));
        if (!busy) {
            return;
        }
        g_usleep(AHCI_POLL_US);
    }
}

void ahci_command_issue(AHCIHostState *ahci, AHCIGuestCommand *cmd)
{
    ahci_command_issue_async(ahci, cmd);
    ahci_command_wait(ahci, cmd);
}

void ahci_command_verify(AHCIHostState *ahci, AHCIGuestCommand *cmd)
{
    // The order matters: the slot bits are read first, then the error check may restart the port,
    // and the interrupt check clears the status that the error check reads.
    ahci_port_check_nonbusy(ahci, cmd);
    ahci_port_check_error(ahci, cmd);
    ahci_port_check_interrupts(ahci, cmd);
    ahci_port_check_cmd_sanity(ahci, cmd);
    if (cmd->interrupts & AHCI_PX_IS_DHRS) {
        ahci_port_check_d2h_sanity(ahci, cmd->port, cmd->slot);
    }
    if (cmd->props->pio) {
        ahci_port_check_pio_sanity(ahci, cmd);
    }
}

// Releases host memory alone. The command table in the guest stays until the slot is reused or
// ahci_clean_mem runs.
void ahci_command_free(AHCIGuestCommand *cmd)
{
    g_free(cmd->atapi_cbd);
    g_free(cmd->props);
    g_free(cmd);
}

/* ---- Whole commands ---------------------------------------------------- */

void ahci_exec(AHCIHostState *ahci, uint8_t port, uint8_t op, const AHCIExecOptions *opts_in)
{
    // Works on a copy, so that a buffer address filled in below reaches the callbacks without
    // changing the caller's options.
    AHCIExecOptions *opts = (AHCIExecOptions *)g_memdup2(opts_in ? opts_in : &default_opts,
                                                         sizeof(AHCIExecOptions));
    YTestState *yts = ahci->parent->yts;
    bool own_buffer = false;
    if (opts->size && !opts->buffer) {
        opts->buffer = ahci_alloc(ahci, opts->size);
        g_assert(opts->buffer);
        ytest_memset(yts, opts->buffer, 0x00, opts->size);
        own_buffer = true;
    }

    AHCIGuestCommand *cmd;
    if (opts->atapi) {
        // The separate set_bcl flag lets a caller ask for a limit of 0, which would otherwise look
        // like an option left unset.
        uint16_t bcl = opts->set_bcl ? (uint16_t)opts->bcl : AHCI_DEFAULT_BCL;
        cmd = ahci_atapi_command_create(op, bcl, opts->atapi_dma);
        if (opts->read_cd_raw) {
            cmd->atapi_cbd[9] = READ_CD_RAW_FLAGS;
            // Must come before ahci_command_adjust, which divides the length by the sector size.
            cmd->sector_size = ATAPI_RAW_SECTOR_SIZE;
        }
    } else {
        cmd = ahci_command_create(op);
    }
    ahci_command_adjust(cmd, opts->lba, opts->buffer, opts->size, opts->prd_size);

    int rc;
    // This is the last point at which a callback can change the command before it is copied to
    // guest memory.
    if (opts->pre_cb) {
        rc = opts->pre_cb(ahci, cmd, opts);
        g_assert_cmpint(rc, ==, 0);
    }
    ahci_command_commit(ahci, cmd, port);
    ahci_command_issue_async(ahci, cmd);
    // The machine is expected to stop with the command still in flight, so mid_cb runs while it is
    // halted. The cont below lets the command finish.
    if (opts->expect_stop) {
        yobject_unref(ytest_ymp_eventwait_ref(yts, "STOP"));
    }
    if (opts->mid_cb) {
        rc = opts->mid_cb(ahci, cmd, opts);
        g_assert_cmpint(rc, ==, 0);
    }
    if (opts->expect_stop) {
        ytest_ymp_send(yts, "{'execute':'cont' }");
        yobject_unref(ytest_ymp_eventwait_ref(yts, "RESUME"));
    }
    ahci_command_wait(ahci, cmd);
    ahci_command_verify(ahci, cmd);
    // Called before the command and the buffer are released, so the callback can still read the
    // data from the guest.
    if (opts->post_cb) {
        rc = opts->post_cb(ahci, cmd, opts);
        g_assert_cmpint(rc, ==, 0);
    }
    ahci_command_free(cmd);
    if (own_buffer) {
        ahci_free(ahci, opts->buffer);
    }
    g_free(opts);
}

void ahci_guest_io(AHCIHostState *ahci, uint8_t port, uint8_t ide_cmd, uint64_t buffer,
                   size_t bufsize, uint64_t sector)
{
    AHCIGuestCommand *cmd = ahci_command_create(ide_cmd);
    ahci_command_set_buffer(cmd, buffer);
    ahci_command_set_size(cmd, bufsize);
    // Sector 0 needs no address, as the FIS starts zeroed. Skipping the call also lets
    // CMD_IDENTIFY through, which ahci_command_set_offset would reject.
    if (sector) {
        ahci_command_set_offset(cmd, sector);
    }
    ahci_command_commit(ahci, cmd, port);
    ahci_command_issue_async(ahci, cmd);
    ahci_command_wait(ahci, cmd);
    ahci_command_verify(ahci, cmd);
    ahci_command_free(cmd);
}

// Issues a command that is expected to stop the machine and returns it unfinished. The caller
// passes it to ahci_guest_io_resume, which continues the machine, verifies the command and frees
// it.
AHCIGuestCommand *ahci_guest_io_halt(AHCIHostState *ahci, uint8_t port, uint8_t ide_cmd,
                                     uint64_t buffer, size_t bufsize, uint64_t sector)
{
    AHCIGuestCommand *cmd = ahci_command_create(ide_cmd);
    // The PRD size of 0 keeps the default.
    ahci_command_adjust(cmd, sector, buffer, bufsize, 0);
    ahci_command_commit(ahci, cmd, port);
    ahci_command_issue_async(ahci, cmd);
    yobject_unref(ytest_ymp_eventwait_ref(ahci->parent->yts, "STOP"));
    return cmd;
}

void ahci_guest_io_resume(AHCIHostState *ahci, AHCIGuestCommand *cmd)
{
    ytest_ymp_send(ahci->parent->yts, "{'execute':'cont' }");
    yobject_unref(ytest_ymp_eventwait_ref(ahci->parent->yts, "RESUME"));
    ahci_command_wait(ahci, cmd);
    ahci_command_verify(ahci, cmd);
    ahci_command_free(cmd);
}

// Moves data between a host buffer and the device through a temporary guest buffer. The command's
// table row decides the direction: a write copies in before the command, a read copies out after
// it.
void ahci_io(AHCIHostState *ahci, uint8_t port, uint8_t ide_cmd, void *buffer, size_t bufsize,
             uint64_t sector)
{
    const AHCICommandProperties *props = ahci_command_find(ide_cmd);
    g_assert(props);
    uint64_t ptr = ahci_alloc(ahci, bufsize);
    g_assert(!bufsize || ptr);
    YTestState *yts = ahci->parent->yts;
    ytest_memset(yts, ptr, 0x00, bufsize);
    if (bufsize && props->write) {
        ytest_bufwrite(yts, ptr, buffer, bufsize);
    }
    ahci_guest_io(ahci, port, ide_cmd, ptr, bufsize, sector);
    if (bufsize && props->read) {
        ytest_bufread(yts, ptr, buffer, bufsize);
    }
    ahci_free(ahci, ptr);
}

/* A PACKET command without data, by PIO with a byte count limit of 0. */
static void ahci_atapi_run(AHCIHostState *ahci, uint8_t port, AHCIGuestCommand *cmd)
{
    // CMD_PACKET starts with a length of 16 bytes. Setting it to 0 leaves the command without PRDs
    // and makes the checks expect no transferred data.
    ahci_command_set_size(cmd, 0);
    ahci_command_commit(ahci, cmd, port);
    ahci_command_issue(ahci, cmd);
    ahci_command_verify(ahci, cmd);
    ahci_command_free(cmd);
}

void ahci_atapi_test_ready(AHCIHostState *ahci, uint8_t port, bool ready,
                           uint8_t expected_sense)
{
    AHCIGuestCommand *cmd = ahci_atapi_command_create(CMD_ATAPI_TEST_UNIT_READY, 0, false);
    if (!ready) {
        cmd->interrupts |= AHCI_PX_IS_TFES;
        // The sense key sits in the upper half of the error byte: key 2 becomes 0x20. It must be
        // nonzero when ready is false, because the checks expect a failure just when errors is
        // nonzero.
        cmd->errors |= expected_sense << 4;
    }
    ahci_atapi_run(ahci, port, cmd);
}

static int copy_buffer(AHCIHostState *ahci, AHCIGuestCommand *cmd, const AHCIExecOptions *opts)
{
    (void)cmd;
    // opaque must point to at least opts->size bytes of host memory.
    ytest_bufread(ahci->parent->yts, opts->buffer, opts->opaque, opts->size);
    return 0;
}

void ahci_atapi_get_sense(AHCIHostState *ahci, uint8_t port, uint8_t *sense, uint8_t *asc)
{
    // In fixed-format sense data, byte 2 carries the sense key and byte 12 the additional sense
    // code; 18 bytes cover both.
    unsigned char *rx = g_new0(unsigned char, SENSE_LEN);
    AHCIExecOptions opts = {};
    opts.size = SENSE_LEN;
    opts.atapi = true;
    opts.post_cb = copy_buffer;
    opts.opaque = rx;
    // copy_buffer has filled rx by the time this returns, while the guest buffer is already freed.
    ahci_exec(ahci, port, CMD_ATAPI_REQUEST_SENSE, &opts);
    *sense = rx[2];
    *asc = rx[12];
    g_free(rx);
}

static void ahci_atapi_start_stop(AHCIHostState *ahci, uint8_t port, uint8_t how)
{
    AHCIGuestCommand *cmd = ahci_atapi_command_create(CMD_ATAPI_START_STOP_UNIT, 0, false);
    // Bit 1 of this byte asks for the medium to be moved and bit 0 picks the direction: 0x02
    // ejects, 0x03 loads.
    cmd->atapi_cbd[4] = how;
    ahci_atapi_run(ahci, port, cmd);
}

void ahci_atapi_eject(AHCIHostState *ahci, uint8_t port)
{
    ahci_atapi_start_stop(ahci, port, 0x02);
}

void ahci_atapi_load(AHCIHostState *ahci, uint8_t port)
{
    ahci_atapi_start_stop(ahci, port, 0x03);
}
