/*
 * The q35 board's AHCI controller; see ahci.h. Registers, the command list,
 * command tables, PRDTs and the received-FIS area follow Serial ATA AHCI
 * 1.3; the FISes and their protocols the SATA standard; the disk's
 * commands and IDENTIFY data ATA/ACS; the CD's packet commands SCSI MMC
 * and SPC, with raw sectors laid out as ECMA-130 gives them.
 *
 * Commands start when the guest sets their PxCI bit on a started port (or
 * starts a port with bits set), from slot 0 on, unless the machine is
 * paused: then they wait for the resume hook. Each runs as a coroutine
 * whose back-end requests complete on the main loop, so the guest sees the
 * command in flight (its PxCI bit set) until the data have moved. A
 * command that is not queued holds the port until it ends; NCQ commands,
 * once accepted, run side by side. Stopping or resetting the port
 * abandons the commands in flight: their requests finish, their results
 * go nowhere. A command ends by writing its FISes into the received-FIS
 * area (while PxCMD.FRE is set), PxTFD, prdbc and the interrupt bits, and
 * by clearing its PxCI bit (and, for NCQ, its PxSACT bit). A task-file error
 * sets PxIS.TFES and leaves PxCI (NCQ: PxSACT) set; the port then runs
 * nothing more until software clears PxCMD.ST, which clears PxCI and
 * PxSACT as AHCI 1.3 says.
 *
 * A failed back-end request goes by the drive's error policy: reported
 * as a task-file error, ignored, or (policy "stop") the machine paused
 * with the command left issued; on resume it runs again from its start.
 * The stand-in sends "STOP" for such a pause and no BLOCK_IO_ERROR: the
 * block layer announces the error event only for the actions that do not
 * stop.
 *
 * Every guest address the controller touches (command list, table, PRDT
 * and its buffers, received-FIS area) must be guest RAM under no device
 * region; a command whose structures point anywhere else ends with a host
 * bus data error (PxIS.HBDS and a task-file error) instead, and bytes
 * already moved stay moved.
 *
 * Where the model reads the standards one way among others:
 * - The "clear busy upon R_OK" header bit (C) is taken as a hint only:
 *   PxCI clears when the command ends, never at the FIS's transmission.
 * - The PRDT entries' interrupt bit (I) raises no PxIS.DPS: the port's
 *   interrupt status holds only the bits of the FISes received.
 * - PIO data-in commands end with a D2H Register FIS (DHRS) after their
 *   last PIO Setup FIS, as their data-out counterparts do.
 * - One PIO Setup FIS per DRQ block: a 512-byte sector for ATA, one
 *   logical sector (capped by the byte count limit) for ATAPI. The Setup
 *   FIS of the first data-out block and of a command packet carry no
 *   interrupt bit; every data-in one does.
 * - NCQ: the command's acceptance is a D2H Register FIS without the
 *   interrupt bit (PxCI clears), its end a Set Device Bits FIS with it
 *   (PxSACT clears, PxIS.SDBS); prdbc is left as it was.
 * - READ CD with no field chosen in byte 9 returns the user data, as if
 *   byte 9 chose it (0x10), rather than nothing as MMC has it: the guest
 *   driver's 2048-byte READ CD leaves the byte 0 and counts on the data.
 * - Task-file errors: status 0x41 (DRDY, ERR); the error field is ABRT
 *   (0x04) for a command the device does not take, IDNF (0x10) for a
 *   range past the end, UNC (0x40) for a back-end read failure and ABRT
 *   for a failed write or flush; a packet command's CHECK CONDITION puts
 *   its sense key in the error field's upper nibble.
 */
#include "standin/hw/ahci.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "standin/board-messages.h"
#include "standin/hw/drive.h"
#include "standin/hw/pci.h"
#include "standin/inventory.h"
#include "standin/options.h"
#include "standin/runstate.h"
#include "util/async/coroutine.h"
#include "util/cutils.h"
#include "util/macros.h"

#define AHCI_VENDOR 0x8086
#define AHCI_DEVICE 0x2922
#define AHCI_CLASS 0x0106 /* mass storage, SATA */
#define AHCI_PROG_IF 0x01 /* AHCI 1.0 programming interface */
#define AHCI_BAR 5
#define AHCI_PCS 0x92 /* ICH9 port control: the port enable bits */
#define AHCI_PCS_ENABLES 0x3f
#define AHCI_SLOTS 32
#define AHCI_DEFAULT_PI 0x3f

/* HBA registers. */
#define HBA_CAP 0x00
#define HBA_GHC 0x04
#define HBA_IS 0x08
#define HBA_PI 0x0c
#define HBA_VS 0x10
#define HBA_CAP2 0x24
#define HBA_PORTS 0x100
#define HBA_PORT_SIZE 0x80

#define CAP_NP(n) ((n)-1)
#define CAP_NCS(n) (((n)-1) << 8)
#define CAP_SAM (1u << 18)
#define CAP_ISS_GEN1 (1u << 20)
#define CAP_SNCQ (1u << 30)
#define CAP_S64A (1u << 31)
#define GHC_HR 0x1u
#define GHC_IE 0x2u
#define GHC_AE 0x80000000u
#define AHCI_VERSION_1_3 0x00010300u

/* Port registers. */
#define PX_CLB 0x00
#define PX_CLBU 0x04
#define PX_FB 0x08
#define PX_FBU 0x0c
#define PX_IS 0x10
#define PX_IE 0x14
#define PX_CMD 0x18
#define PX_TFD 0x20
#define PX_SIG 0x24
#define PX_SSTS 0x28
#define PX_SCTL 0x2c
#define PX_SERR 0x30
#define PX_SACT 0x34
#define PX_CI 0x38

#define PX_IS_DHRS 0x1u
#define PX_IS_PSS 0x2u
#define PX_IS_DSS 0x4u
#define PX_IS_SDBS 0x8u
#define PX_IS_HBDS (1u << 28)
#define PX_IS_TFES (1u << 30)
#define PX_IS_WRITABLE 0xfdc000ffu /* the bits that exist; reserved ones read 0 */
#define PX_CMD_ST 0x1u
#define PX_CMD_SUD 0x2u
#define PX_CMD_POD 0x4u
#define PX_CMD_FRE 0x10u
#define PX_CMD_FR 0x4000u
#define PX_CMD_CR 0x8000u
#define PX_CMD_ATAPI (1u << 24)
#define PX_CMD_WRITABLE (PX_CMD_ST | PX_CMD_FRE | PX_CMD_ATAPI | 0xf0000000u)
#define PX_SSTS_PRESENT 0x113u /* DET 3, Gen 1 speed, interface active */
#define PX_SIG_DISK 0x00000101u
#define PX_SIG_PACKET 0xeb140101u
#define PX_SIG_NONE 0xffffffffu
#define PX_TFD_NO_DEVICE 0x7fu

/* Received-FIS area offsets. */
#define RFIS_DSFIS 0x00
#define RFIS_PSFIS 0x20
#define RFIS_RFIS 0x40
#define RFIS_SDBFIS 0x58

/* Command header and table. */
#define CMDH_SIZE 32
#define CMDH_CFL 0x1f
#define CMDH_ATAPI 0x20
#define CMDH_WRITE 0x40
#define CMDT_CFIS 0x00
#define CMDT_ACMD 0x40
#define CMDT_PRDT 0x80
#define PRD_SIZE 16
#define PRD_DBC 0x3fffff

/* FIS types and ATA bits. */
#define FIS_H2D 0x27
#define FIS_D2H 0x34
#define FIS_DMA_SETUP 0x41
#define FIS_PIO_SETUP 0x5f
#define FIS_SDB 0xa1
#define FIS_C 0x80
#define FIS_I 0x40
#define FIS_D 0x20
#define ATA_BSY 0x80
#define ATA_DRDY 0x40
#define ATA_DSC 0x10
#define ATA_DRQ 0x08
#define ATA_ERR 0x01
#define ATA_OK (ATA_DRDY | ATA_DSC)
#define ATA_FAILED (ATA_DRDY | ATA_ERR)
#define ATA_ABRT 0x04
#define ATA_IDNF 0x10
#define ATA_UNC 0x40

/* ATA commands the devices take. */
#define ATA_READ_SECTORS 0x20
#define ATA_READ_SECTORS_EXT 0x24
#define ATA_READ_DMA_EXT 0x25
#define ATA_READ_NATIVE_MAX_EXT 0x27
#define ATA_WRITE_SECTORS 0x30
#define ATA_WRITE_SECTORS_EXT 0x34
#define ATA_WRITE_DMA_EXT 0x35
#define ATA_READ_FPDMA 0x60
#define ATA_WRITE_FPDMA 0x61
#define ATA_PACKET 0xa0
#define ATA_IDENTIFY_PACKET 0xa1
#define ATA_READ_DMA 0xc8
#define ATA_WRITE_DMA 0xca
#define ATA_FLUSH_CACHE 0xe7
#define ATA_IDENTIFY 0xec
#define ATA_READ_NATIVE_MAX 0xf8

/* SCSI commands, sense keys and codes of the CD. */
#define SCSI_TEST_UNIT_READY 0x00
#define SCSI_REQUEST_SENSE 0x03
#define SCSI_START_STOP_UNIT 0x1b
#define SCSI_READ_10 0x28
#define SCSI_READ_CD 0xbe
#define SENSE_NOT_READY 0x2
#define SENSE_MEDIUM_ERROR 0x3
#define SENSE_ILLEGAL_REQUEST 0x5
#define SENSE_UNIT_ATTENTION 0x6
#define ASC_UNRECOVERED_READ 0x11
#define ASC_INVALID_OPCODE 0x20
#define ASC_LBA_OUT_OF_RANGE 0x21
#define ASC_INVALID_FIELD 0x24
#define ASC_MEDIUM_CHANGED 0x28
#define ASC_NO_MEDIUM 0x3a
#define ASCQ_TRAY_CLOSED 0x01
#define ASCQ_TRAY_OPEN 0x02
#define SENSE_FIXED_LEN 18
#define READ_CD_USER_DATA 0x10
#define READ_CD_RAW 0xf8 /* sync, all headers, user data, EDC and ECC */

#define SECTOR 512
#define CD_SECTOR 2048
#define CD_RAW_SECTOR 2352
#define CD_LEAD_IN_FRAMES 150
#define IDENTIFY_WORDS 256
#define NCQ_DEPTH 32
#define CHUNK 65536

/* The texts a device reports in its IDENTIFY data. */
#define AHCI_DISK_MODEL "YOVA STAND-IN SATA DISK"
#define AHCI_CD_MODEL "YOVA STAND-IN SATA CD"
#define AHCI_FIRMWARE "YS-1.0"
#define AHCI_SERIAL_FORMAT "YS%016" PRIx64

typedef enum AhciDeviceKind {
    AHCI_NONE,
    AHCI_DISK,
    AHCI_CD,
} AhciDeviceKind;

typedef struct AhciSense {
    uint8_t key, asc, ascq;
} AhciSense;

typedef struct AhciPort {
    struct StandinAhci *hba;
    unsigned index;
    uint32_t clb, clbu, fb, fbu, is, ie, cmd, tfd, sig, ssts, sctl, serr, sact, ci;
    bool stopped_on_error; /* a task-file error waits for PxCMD.ST to go */
    uint32_t stalled;      /* NCQ slots a pause interrupted: they run again on resume */
    uint32_t running;      /* slots whose command is in flight */
    bool busy;             /* a command that is not queued is in flight: the rest wait */
    bool in_run;           /* ahci_port_run is walking the slots */
    uint32_t generation;   /* a stop or reset abandons the commands of earlier ones */
    AhciDeviceKind kind;
    StandinDrive *drive;  /* the disk's, or the CD's medium when loaded */
    StandinDrive *medium; /* the CD's drive, in or out of the tray */
    bool tray_open;
    bool media_changed; /* a UNIT ATTENTION is owed */
    AhciSense sense;
    uint64_t serial;
} AhciPort;

typedef struct StandinAhci {
    StandinMachine *machine;
    StandinPciFunction *fn;
    uint32_t ghc, is, pi;
    bool hold;
    FILE *register_log;
    AhciPort ports[STANDIN_AHCI_PORTS];
} StandinAhci;

/* One command as it runs: where its table is and how far its PRDT is used. */
typedef struct AhciCmd {
    AhciPort *port;
    unsigned slot;
    uint32_t generation; /* the port's when the command started */
    bool queued;         /* an accepted NCQ command: it does not hold the port */
    uint8_t *bounce;     /* CHUNK bytes, for disk transfers */
    uint64_t header_addr;
    uint64_t table;
    uint16_t prdtl;
    bool is_write;
    uint8_t fis[20];
    uint32_t prd_index;  /* the PRDT cursor: entry ... */
    uint32_t prd_offset; /* ... and bytes of it used */
    uint32_t moved;      /* bytes through the PRDT so far */
    bool bus_error;
} AhciCmd;

static uint64_t ahci_addr(uint32_t low, uint32_t high)
{
    return (uint64_t)high << 32 | low;
}

/* Little-endian fields of guest structures and FISes, big-endian of SCSI. */
static uint64_t ahci_get_le(const uint8_t *p, unsigned size)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        value |= (uint64_t)p[i] << (8 * i);
    }
    return value;
}

static void ahci_put_le(uint8_t *p, uint64_t value, unsigned size)
{
    for (unsigned i = 0; i < size; i++) {
        p[i] = (uint8_t)(value >> (8 * i));
    }
}

static uint32_t ahci_get_be(const uint8_t *p, unsigned size)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        value = value << 8 | p[i];
    }
    return value;
}

/* ---- Guest memory, bounded by RAM ---------------------------------- */

static bool ahci_guest_rw(StandinAhci *s, uint64_t addr, void *buf, size_t len, bool is_write)
{
    if (!standin_dma_range_valid(s->machine, addr, len)) {
        return false;
    }
    standin_mem_rw(s->machine, addr, buf, len, is_write);
    return true;
}

/* Moves n bytes between buf and the next unused part of the PRDT. */
static bool ahci_prdt_move(AhciCmd *c, uint8_t *buf, size_t n, bool to_guest)
{
    StandinAhci *s = c->port->hba;
    while (n > 0) {
        if (c->prd_index >= c->prdtl) {
            return false; /* the PRDT holds less than the transfer */
        }
        uint8_t prd[PRD_SIZE];
        if (!ahci_guest_rw(s, c->table + CMDT_PRDT + (uint64_t)c->prd_index * PRD_SIZE, prd,
                           sizeof(prd), false)) {
            c->bus_error = true;
            return false;
        }
        uint64_t base = ahci_get_le(prd, 8) & ~1ull;
        uint32_t count = (ahci_get_le(prd + 12, 4) & PRD_DBC) + 1;
        size_t step = MIN(n, (size_t)(count - c->prd_offset));
        if (!ahci_guest_rw(s, base + c->prd_offset, buf, step, to_guest)) {
            c->bus_error = true;
            return false;
        }
        buf += step;
        n -= step;
        c->moved += step;
        c->prd_offset += step;
        if (c->prd_offset == count) {
            c->prd_index++;
            c->prd_offset = 0;
        }
    }
    return true;
}

/* ---- FISes and completion ------------------------------------------ */

static void ahci_log_register(StandinAhci *s, unsigned port, uint64_t offset, uint32_t value)
{
    if (s->register_log) {
        fprintf(s->register_log, "port %u offset 0x%02" PRIx64 " value 0x%08x\n", port, offset,
                value);
        fflush(s->register_log);
    }
}

static void ahci_irq_update(StandinAhci *s)
{
    for (unsigned i = 0; i < STANDIN_AHCI_PORTS; i++) {
        if (s->ports[i].is & s->ports[i].ie) {
            s->is |= 1u << i;
        }
    }
}

/* A FIS from the device: into the received-FIS area while FRE is set. */
static void ahci_receive_fis(AhciPort *p, unsigned offset, const uint8_t *fis, size_t len,
                             uint32_t irq_bit)
{
    if (p->cmd & PX_CMD_FRE) {
        uint8_t copy[32] = {};
        memcpy(copy, fis, len);
        if (!ahci_guest_rw(p->hba, ahci_addr(p->fb, p->fbu) + offset, copy, len, true)) {
            p->is |= PX_IS_HBDS;
        }
    }
    if (fis[1] & FIS_I) {
        p->is |= irq_bit;
    }
}

static void ahci_d2h(AhciPort *p, const AhciCmd *c, uint8_t status, uint8_t error, bool irq)
{
    uint8_t fis[20] = {FIS_D2H, (uint8_t)(irq ? FIS_I : 0), status, error};
    if (c) {
        memcpy(fis + 4, c->fis + 4, 8); /* LBA, device, LBA (exp) as the command left them */
        fis[12] = c->fis[12];
        fis[13] = c->fis[13];
    }
    p->tfd = (uint32_t)error << 8 | status;
    ahci_receive_fis(p, RFIS_RFIS, fis, sizeof(fis), PX_IS_DHRS);
}

static void ahci_pio_setup(AhciPort *p, bool to_host, bool irq, uint16_t count)
{
    uint8_t fis[20] = {FIS_PIO_SETUP, (uint8_t)((to_host ? FIS_D : 0) | (irq ? FIS_I : 0)),
                       ATA_DRDY | ATA_DSC | ATA_DRQ};
    fis[15] = ATA_OK; /* E_Status: the status after the block */
    ahci_put_le(fis + 16, count, 2);
    p->tfd = ATA_DRDY | ATA_DSC | ATA_DRQ;
    ahci_receive_fis(p, RFIS_PSFIS, fis, sizeof(fis), PX_IS_PSS);
}

static void ahci_write_prdbc(AhciCmd *c)
{
    uint8_t count[4];
    ahci_put_le(count, c->moved, 4);
    if (!ahci_guest_rw(c->port->hba, c->header_addr + 4, count, sizeof(count), true)) {
        c->port->is |= PX_IS_HBDS;
    }
}

static void ahci_complete(AhciCmd *c, uint8_t status_on_ok = ATA_OK)
{
    ahci_write_prdbc(c);
    ahci_d2h(c->port, c, status_on_ok, 0, true);
    c->port->ci &= ~(1u << c->slot);
}

/* A task-file error: PxCI stays set and the port waits for a restart. */
static void ahci_fail(AhciCmd *c, uint8_t error)
{
    AhciPort *p = c->port;
    ahci_write_prdbc(c);
    ahci_d2h(p, c, ATA_FAILED, error, true);
    p->is |= PX_IS_TFES;
    p->stopped_on_error = true;
}

static void ahci_bus_error(AhciCmd *c)
{
    c->port->is |= PX_IS_HBDS;
    ahci_fail(c, ATA_ABRT);
}

/* ---- The disk -------------------------------------------------------- */

static uint64_t ahci_sectors(const AhciPort *p)
{
    return p->drive ? standin_drive_size(p->drive) / SECTOR : 0;
}

/* An ATA string: two characters a word, the first in the high byte, space-padded. */
static void ahci_ata_string(uint16_t *words, const char *text, size_t chars)
{
    for (size_t i = 0; i < chars; i += 2) {
        size_t len = strlen(text);
        uint8_t hi = i < len ? text[i] : ' ';
        uint8_t lo = i + 1 < len ? text[i + 1] : ' ';
        words[i / 2] = (uint16_t)(hi << 8 | lo);
    }
}

static void ahci_identify_finish(uint16_t *id, uint8_t *out)
{
    id[255] = 0x00a5; /* integrity word: signature, checksum below */
    for (unsigned i = 0; i < IDENTIFY_WORDS; i++) {
        ahci_put_le(out + 2 * i, id[i], 2);
    }
    uint8_t sum = 0;
    for (unsigned i = 0; i < 2 * IDENTIFY_WORDS - 1; i++) {
        sum += out[i];
    }
    out[511] = (uint8_t)-sum;
}

static void ahci_identify_common(const AhciPort *p, uint16_t *id, const char *model)
{
    char serial[21];
    snprintf(serial, sizeof(serial), AHCI_SERIAL_FORMAT, p->serial);
    ahci_ata_string(id + 10, serial, 20);
    ahci_ata_string(id + 23, AHCI_FIRMWARE, 8);
    ahci_ata_string(id + 27, model, 40);
    id[49] = 0x0300; /* LBA and DMA */
    id[53] = 0x0006; /* words 64-70 and 88 valid */
    id[63] = 0x0007; /* multiword DMA 0-2 */
    id[64] = 0x0003; /* PIO 3 and 4 */
    id[65] = id[66] = id[67] = id[68] = 120;
    id[80] = 0x01f0; /* ATA/ATAPI-4 to ATA8-ACS */
    id[88] = 0x003f; /* Ultra DMA 0-5 */
}

static void ahci_identify_disk(const AhciPort *p, uint8_t *out)
{
    uint16_t id[IDENTIFY_WORDS] = {};
    uint64_t sectors = ahci_sectors(p);
    id[0] = 0x0040; /* fixed device */
    id[1] = 16383;
    id[3] = 16;
    id[6] = 63;
    ahci_identify_common(p, id, AHCI_DISK_MODEL);
    id[47] = 0x8010; /* up to 16 sectors per DRQ block of the MULTIPLE commands */
    id[50] = 0x4000;
    uint32_t lba28 = (uint32_t)MIN(sectors, (uint64_t)0x0fffffff);
    id[60] = lba28 & 0xffff;
    id[61] = lba28 >> 16;
    id[75] = NCQ_DEPTH - 1;
    id[76] = 0x0102; /* NCQ, SATA Gen 1 */
    id[82] = 0x4000;
    id[83] = 0x7400; /* FLUSH CACHE (EXT), 48-bit addresses */
    id[84] = 0x4000;
    id[85] = 0x4000;
    id[86] = 0x3400;
    id[87] = 0x4000;
    for (unsigned i = 0; i < 4; i++) {
        id[100 + i] = (uint16_t)(sectors >> (16 * i));
    }
    id[106] = 0x4000;
    ahci_identify_finish(id, out);
}

static void ahci_identify_packet(const AhciPort *p, uint8_t *out)
{
    uint16_t id[IDENTIFY_WORDS] = {};
    /* ATAPI, CD-ROM, removable, DRQ within 50 us, 12-byte packets */
    id[0] = 0x85c0;
    ahci_identify_common(p, id, AHCI_CD_MODEL);
    ahci_identify_finish(id, out);
}

/* The LBA, sector count and direction of a read or write command. */
typedef struct AhciRw {
    uint64_t lba;
    uint32_t count;
    bool pio, is_write, ncq;
} AhciRw;

static bool ahci_decode_rw(const uint8_t *f, AhciRw *rw)
{
    uint64_t lba48 = (uint64_t)f[4] | (uint64_t)f[5] << 8 | (uint64_t)f[6] << 16 |
                     (uint64_t)f[8] << 24 | (uint64_t)f[9] << 32 | (uint64_t)f[10] << 40;
    uint64_t lba28 = (uint64_t)f[4] | (uint64_t)f[5] << 8 | (uint64_t)f[6] << 16 |
                     (uint64_t)(f[7] & 0xf) << 24;
    uint32_t count48 = f[12] | f[13] << 8;
    *rw = {};
    switch (f[2]) {
    case ATA_READ_SECTORS:
    case ATA_WRITE_SECTORS:
    case ATA_READ_DMA:
    case ATA_WRITE_DMA:
        rw->lba = lba28;
        rw->count = f[12] ? f[12] : 256;
        break;
    case ATA_READ_SECTORS_EXT:
    case ATA_WRITE_SECTORS_EXT:
    case ATA_READ_DMA_EXT:
    case ATA_WRITE_DMA_EXT:
        rw->lba = lba48;
        rw->count = count48 ? count48 : 65536;
        break;
    case ATA_READ_FPDMA:
    case ATA_WRITE_FPDMA: {
        uint32_t count = f[3] | f[11] << 8;
        rw->lba = lba48;
        rw->count = count ? count : 65536;
        rw->ncq = true;
        break;
    }
    default:
        return false;
    }
    rw->pio = f[2] == ATA_READ_SECTORS || f[2] == ATA_WRITE_SECTORS ||
              f[2] == ATA_READ_SECTORS_EXT || f[2] == ATA_WRITE_SECTORS_EXT;
    rw->is_write = f[2] == ATA_WRITE_SECTORS || f[2] == ATA_WRITE_SECTORS_EXT ||
                   f[2] == ATA_WRITE_DMA || f[2] == ATA_WRITE_DMA_EXT ||
                   f[2] == ATA_WRITE_FPDMA;
    return true;
}

/* How a transfer ended, when not with an ATA error byte. */
#define XFER_OK 0
#define XFER_BUS_ERROR 0x100 /* the PRDT failed the command */
#define XFER_STOPPED 0x200   /* the machine paused on the error: retried on resume */
#define XFER_ABANDONED 0x400 /* the port stopped or reset while the request ran */

/* After a back-end request: the port may have been stopped or reset meanwhile. */
static bool ahci_abandoned(const AhciCmd *c)
{
    return c->generation != c->port->generation;
}

/* A failed back-end request as the drive's error policy has it. */
static int ahci_backend_error(AhciPort *p, bool is_read, int ret, uint64_t offset, uint64_t len,
                              uint8_t ata_error)
{
    switch (standin_drive_error(p->drive, is_read, ret, offset, len)) {
    case STANDIN_DRIVE_ERROR_IGNORE:
        return XFER_OK;
    case STANDIN_DRIVE_ERROR_STOP:
        return XFER_STOPPED;
    default:
        return ata_error;
    }
}

/* The data of a read or write through the bounce buffer. */
static int ahci_disk_transfer(AhciCmd *c, const AhciRw *rw)
{
    AhciPort *p = c->port;
    uint64_t len = (uint64_t)rw->count * SECTOR;
    uint64_t offset = rw->lba * SECTOR;
    if (!c->bounce) {
        c->bounce = (uint8_t *)g_malloc(CHUNK);
    }
    for (uint64_t done = 0; done < len;) {
        size_t n = (size_t)MIN((uint64_t)CHUNK, len - done);
        if (rw->pio) {
            n = SECTOR;
            /* the first data-out block is asked for without an interrupt */
            ahci_pio_setup(p, !rw->is_write, !rw->is_write || done > 0, SECTOR);
        }
        int ret;
        if (rw->is_write) {
            if (!ahci_prdt_move(c, c->bounce, n, false)) {
                return XFER_BUS_ERROR;
            }
            ret = standin_drive_write(p->drive, offset + done, c->bounce, n);
        } else {
            ret = standin_drive_read(p->drive, offset + done, c->bounce, n);
        }
        if (ahci_abandoned(c)) {
            return XFER_ABANDONED;
        }
        if (ret < 0) {
            int end = ahci_backend_error(p, !rw->is_write, ret, offset + done, n,
                                         rw->is_write ? ATA_ABRT : ATA_UNC);
            if (end != XFER_OK) {
                return end;
            }
        }
        if (!rw->is_write && !ahci_prdt_move(c, c->bounce, n, true)) {
            return XFER_BUS_ERROR;
        }
        done += n;
    }
    return XFER_OK;
}

/* NCQ: accepted at once (PxCI clears), done with a Set Device Bits FIS. */
static void ahci_ncq(AhciCmd *c, const AhciRw *rw)
{
    AhciPort *p = c->port;
    unsigned tag = c->fis[12] >> 3;
    ahci_d2h(p, c, ATA_OK, 0, false);
    p->ci &= ~(1u << c->slot);
    c->queued = true;
    p->busy = false;
    uint8_t setup[28] = {FIS_DMA_SETUP, (uint8_t)((rw->is_write ? 0 : FIS_D) | 0x80)};
    setup[4] = (uint8_t)tag;
    ahci_put_le(setup + 24, rw->count * SECTOR, 4);
    ahci_receive_fis(p, RFIS_DSFIS, setup, sizeof(setup), PX_IS_DSS);

    int error = ahci_disk_transfer(c, rw);
    if (error == XFER_ABANDONED) {
        return;
    }
    if (error == XFER_STOPPED) {
        p->stalled |= 1u << c->slot;
        return;
    }
    uint8_t sdb[8] = {FIS_SDB, FIS_I, ATA_OK, 0};
    if (error != XFER_OK) {
        if (error == XFER_BUS_ERROR) {
            p->is |= PX_IS_HBDS;
            error = ATA_ABRT;
        }
        sdb[2] = ATA_FAILED;
        sdb[3] = (uint8_t)error;
        p->tfd = (uint32_t)error << 8 | ATA_FAILED;
        ahci_receive_fis(p, RFIS_SDBFIS, sdb, sizeof(sdb), PX_IS_SDBS);
        p->is |= PX_IS_TFES;
        p->stopped_on_error = true;
        return;
    }
    ahci_put_le(sdb + 4, 1u << tag, 4);
    p->tfd = ATA_OK;
    p->sact &= ~(1u << c->slot);
    ahci_receive_fis(p, RFIS_SDBFIS, sdb, sizeof(sdb), PX_IS_SDBS);
}

static void ahci_disk_rw(AhciCmd *c)
{
    AhciRw rw;
    ahci_decode_rw(c->fis, &rw);
    uint64_t sectors = ahci_sectors(c->port);
    if (rw.lba > sectors || rw.count > sectors - rw.lba) {
        ahci_fail(c, ATA_IDNF);
        return;
    }
    if (rw.ncq) {
        ahci_ncq(c, &rw);
        return;
    }
    int error = ahci_disk_transfer(c, &rw);
    if (error == XFER_STOPPED || error == XFER_ABANDONED) {
        return; /* stopped: PxCI stays set, the command runs again on resume */
    }
    if (error == XFER_BUS_ERROR) {
        ahci_bus_error(c);
    } else if (error) {
        ahci_fail(c, (uint8_t)error);
    } else {
        ahci_complete(c);
    }
}

static void ahci_flush(AhciCmd *c)
{
    int ret = standin_drive_flush(c->port->drive);
    if (ahci_abandoned(c)) {
        return;
    }
    int end = ret < 0 ? ahci_backend_error(c->port, false, ret, 0, 0, ATA_ABRT) : XFER_OK;
    if (end == XFER_OK) {
        ahci_complete(c);
    } else if (end != XFER_STOPPED) {
        ahci_fail(c, (uint8_t)end);
    }
}

/* READ NATIVE MAX ADDRESS (EXT): the last sector's number in the D2H FIS. */
static void ahci_native_max(AhciCmd *c, bool ext)
{
    uint64_t last = ahci_sectors(c->port) - 1;
    if (!ext) {
        last = MIN(last, (uint64_t)0x0fffffff);
    }
    c->fis[4] = (uint8_t)last;
    c->fis[5] = (uint8_t)(last >> 8);
    c->fis[6] = (uint8_t)(last >> 16);
    if (ext) {
        c->fis[8] = (uint8_t)(last >> 24);
        c->fis[9] = (uint8_t)(last >> 32);
        c->fis[10] = (uint8_t)(last >> 40);
    } else {
        c->fis[7] = (uint8_t)((c->fis[7] & 0xf0) | ((last >> 24) & 0xf));
    }
    ahci_complete(c);
}

/* A PIO data-in command of 512 bytes: IDENTIFY (PACKET) DEVICE. */
static void ahci_pio_in_block(AhciCmd *c, uint8_t *block)
{
    ahci_pio_setup(c->port, true, true, SECTOR);
    if (!ahci_prdt_move(c, block, SECTOR, true)) {
        ahci_bus_error(c);
        return;
    }
    ahci_complete(c);
}

/* ---- The CD ---------------------------------------------------------- */

/* ECMA-130's EDC: a CRC over x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, LSB first. */
static uint32_t cd_edc(const uint8_t *data, size_t len)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++) {
            crc = (crc >> 1) ^ (crc & 1 ? 0xd8018001u : 0);
        }
    }
    return crc;
}

/* GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1, as the product code uses it. */
static constexpr uint8_t cd_gf_mul2(uint8_t a)
{
    return (uint8_t)((uint8_t)(a << 1) ^ (a & 0x80 ? 0x1d : 0));
}

/* The inverse of a + 1 (3), found once by the compiler: the field is small. */
static constexpr uint8_t cd_gf_inverse_of_3()
{
    for (unsigned x = 1; x < 256; x++) {
        if ((cd_gf_mul2((uint8_t)x) ^ x) == 1) {
            return (uint8_t)x;
        }
    }
    return 0;
}
static_assert(cd_gf_inverse_of_3() != 0);

/*
 * The two parity bytes of one Reed-Solomon vector: the bytes of the vector
 * v0 ... v(n-3) and parities p, q with v0 + ... + p + q = 0 and
 * a^(n-1) v0 + ... + a p + q = 0 (a the field's primitive element), found
 * by Horner's rule over the data and solving for p and q.
 */
static void cd_rs_parity(const uint8_t *const *bytes, unsigned n_data, uint8_t *p, uint8_t *q)
{
    uint8_t s0 = 0, s1 = 0; /* sum, and sum of a^(n_data - 1 - i) v_i */
    for (unsigned i = 0; i < n_data; i++) {
        s0 ^= *bytes[i];
        s1 = cd_gf_mul2(s1) ^ *bytes[i];
    }
    /*
     * With the parities: S0 = s0 + p + q = 0 and S1 = a^2 s1 + a p + q = 0.
     * So (a + 1) p = s0 + a^2 s1, and q = s0 + p.
     */
    uint8_t rhs = s0 ^ cd_gf_mul2(cd_gf_mul2(s1));
    uint8_t r = 0, a = rhs, b = cd_gf_inverse_of_3();
    while (b) {
        if (b & 1) {
            r ^= a;
        }
        a = cd_gf_mul2(a);
        b >>= 1;
    }
    *p = r;
    *q = s0 ^ r;
}

/*
 * A mode-1 sector: sync, header (MSF of lba + 150 in BCD, mode 1), the
 * user data, EDC over bytes 0 to 2063, eight zero bytes, then P and Q
 * parity over bytes 12 to 2075 taken as 16-bit words, each byte plane
 * coded on its own: 43 P vectors of 24 words, 26 Q vectors of 43.
 */
static void cd_raw_sector(uint32_t lba, const uint8_t *user, uint8_t *out)
{
    memset(out, 0, CD_RAW_SECTOR);
    memset(out + 1, 0xff, 10);
    uint32_t frames = lba + CD_LEAD_IN_FRAMES;
    uint8_t msf[3] = {(uint8_t)(frames / 75 / 60), (uint8_t)(frames / 75 % 60),
                      (uint8_t)(frames % 75)};
    for (int i = 0; i < 3; i++) {
        out[12 + i] = (uint8_t)((msf[i] / 10) << 4 | msf[i] % 10);
    }
    out[15] = 1;
    memcpy(out + 16, user, CD_SECTOR);
    ahci_put_le(out + 2064, cd_edc(out, 2064), 4);
    uint8_t *words = out + 12; /* word n: bytes 2n and 2n + 1 */
    for (unsigned plane = 0; plane < 2; plane++) {
        for (unsigned col = 0; col < 43; col++) {
            const uint8_t *v[24];
            for (unsigned row = 0; row < 24; row++) {
                v[row] = &words[2 * (43 * row + col) + plane];
            }
            cd_rs_parity(v, 24, &words[2 * (43 * 24 + col) + plane],
                         &words[2 * (43 * 25 + col) + plane]);
        }
        for (unsigned diag = 0; diag < 26; diag++) {
            const uint8_t *v[43];
            for (unsigned i = 0; i < 43; i++) {
                v[i] = &words[2 * ((44 * i + 43 * diag) % 1118) + plane];
            }
            cd_rs_parity(v, 43, &words[2 * (1118 + diag) + plane],
                         &words[2 * (1144 + diag) + plane]);
        }
    }
}

static bool ahci_cd_ready(AhciPort *p)
{
    return p->drive && !p->tray_open;
}

/* CHECK CONDITION: the sense is kept for REQUEST SENSE. */
static void ahci_check_condition(AhciCmd *c, uint8_t key, uint8_t asc, uint8_t ascq = 0)
{
    c->port->sense = {key, asc, ascq};
    ahci_fail(c, (uint8_t)(key << 4));
}

static void ahci_not_ready(AhciCmd *c)
{
    ahci_check_condition(c, SENSE_NOT_READY, ASC_NO_MEDIUM,
                         c->port->tray_open ? ASCQ_TRAY_OPEN : ASCQ_TRAY_CLOSED);
}

/* The conditions every medium access reports first; true when one did. */
static bool ahci_cd_unit_check(AhciCmd *c)
{
    AhciPort *p = c->port;
    if (!ahci_cd_ready(p)) {
        ahci_not_ready(c);
        return true;
    }
    if (p->media_changed) {
        p->media_changed = false;
        ahci_check_condition(c, SENSE_UNIT_ATTENTION, ASC_MEDIUM_CHANGED);
        return true;
    }
    return false;
}

static void ahci_packet_done(AhciCmd *c)
{
    c->port->sense = {};
    ahci_write_prdbc(c);
    ahci_d2h(c->port, c, ATA_DRDY, 0, true);
    c->port->ci &= ~(1u << c->slot);
}

/*
 * Data to the host by DMA, or by PIO in DRQ blocks of one logical sector
 * capped by the byte count limit; false when the PRDT failed the command.
 */
static bool ahci_packet_data(AhciCmd *c, const uint8_t *data, size_t len, size_t block,
                             bool dma)
{
    size_t bcl = c->fis[5] | c->fis[6] << 8;
    if (!bcl) {
        bcl = 0xfffe;
    }
    size_t drq = MIN(block, bcl & ~(size_t)1);
    for (size_t done = 0; done < len;) {
        size_t n = dma ? len - done : MIN(drq, len - done);
        if (!dma) {
            ahci_pio_setup(c->port, true, true, (uint16_t)n);
        }
        if (!ahci_prdt_move(c, (uint8_t *)data + done, n, true)) {
            ahci_bus_error(c);
            return false;
        }
        done += n;
    }
    return true;
}

static void ahci_cd_request_sense(AhciCmd *c, const uint8_t *cdb, bool dma)
{
    AhciPort *p = c->port;
    AhciSense sense = p->sense;
    if (!sense.key && !ahci_cd_ready(p)) {
        sense = {SENSE_NOT_READY, ASC_NO_MEDIUM,
                 (uint8_t)(p->tray_open ? ASCQ_TRAY_OPEN : ASCQ_TRAY_CLOSED)};
    }
    uint8_t data[SENSE_FIXED_LEN] = {0x70, 0, sense.key};
    data[7] = SENSE_FIXED_LEN - 8;
    data[12] = sense.asc;
    data[13] = sense.ascq;
    size_t len = MIN((size_t)cdb[4], sizeof(data));
    if (ahci_packet_data(c, data, len, CD_SECTOR, dma)) {
        ahci_packet_done(c);
    }
}

/* The tray as the CD drive's backend moves it and asks after it. */
static void ahci_cd_change_media(void *opaque, bool load, Error **)
{
    AhciPort *p = (AhciPort *)opaque;
    p->tray_open = !load;
    p->drive = load ? p->medium : nullptr;
    p->media_changed = p->drive != nullptr;
}

static bool ahci_cd_is_tray_open(void *opaque)
{
    return ((AhciPort *)opaque)->tray_open;
}

static const BlockDevOps ahci_cd_dev_ops = {
    .change_media_cb = ahci_cd_change_media,
    .eject_request_cb = nullptr,
    .is_medium_locked = nullptr,
    .drained_begin = nullptr,
    .drained_end = nullptr,
    .drained_poll = nullptr,
    .is_tray_open = ahci_cd_is_tray_open,
    .resize_cb = nullptr,
};

/* LoEj with Start: load (close the tray); LoEj alone: eject (open it). */
static void ahci_cd_start_stop(AhciCmd *c, const uint8_t *cdb)
{
    AhciPort *p = c->port;
    bool loej = cdb[4] & 0x2, start = cdb[4] & 0x1;
    if (loej && start != p->tray_open) {
        /* already where it is asked to be: a repeated load owes no UNIT ATTENTION */
    } else if (loej && p->medium) {
        standin_drive_change_media(p->medium, start);
    } else if (loej) {
        ahci_cd_change_media(p, start, &error_abort); /* an empty drive has no backend */
    }
    ahci_packet_done(c);
}

static void ahci_cd_read(AhciCmd *c, const uint8_t *cdb, bool dma)
{
    AhciPort *p = c->port;
    if (ahci_cd_unit_check(c)) {
        return;
    }
    uint32_t lba = ahci_get_be(cdb + 2, 4);
    uint32_t count;
    size_t sector = CD_SECTOR;
    if (cdb[0] == SCSI_READ_10) {
        count = ahci_get_be(cdb + 7, 2);
    } else {
        count = (uint32_t)cdb[6] << 16 | cdb[7] << 8 | cdb[8];
        if (cdb[9] == READ_CD_RAW) {
            sector = CD_RAW_SECTOR;
        } else if (cdb[9] != READ_CD_USER_DATA && cdb[9] != 0) {
            ahci_check_condition(c, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
            return;
        }
    }
    uint64_t sectors = standin_drive_size(p->drive) / CD_SECTOR;
    if ((uint64_t)lba + count > sectors) {
        ahci_check_condition(c, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        return;
    }
    uint8_t user[CD_SECTOR], raw[CD_RAW_SECTOR];
    for (uint32_t i = 0; i < count; i++) {
        int ret =
            standin_drive_read(p->drive, (uint64_t)(lba + i) * CD_SECTOR, user, CD_SECTOR);
        if (ahci_abandoned(c)) {
            return;
        }
        if (ret < 0) {
            ahci_check_condition(c, SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ);
            return;
        }
        const uint8_t *data = user;
        if (sector == CD_RAW_SECTOR) {
            cd_raw_sector(lba + i, user, raw);
            data = raw;
        }
        if (!ahci_packet_data(c, data, sector, sector, dma)) {
            return;
        }
    }
    ahci_packet_done(c);
}

static void ahci_packet(AhciCmd *c)
{
    AhciPort *p = c->port;
    uint8_t cdb[16];
    if (!ahci_guest_rw(p->hba, c->table + CMDT_ACMD, cdb, sizeof(cdb), false)) {
        ahci_bus_error(c);
        return;
    }
    bool dma = c->fis[3] & 0x1;
    /* the command packet, asked for without an interrupt */
    ahci_pio_setup(p, false, false, 12);
    switch (cdb[0]) {
    case SCSI_TEST_UNIT_READY:
        if (!ahci_cd_unit_check(c)) {
            ahci_packet_done(c);
        }
        break;
    case SCSI_REQUEST_SENSE:
        ahci_cd_request_sense(c, cdb, dma);
        break;
    case SCSI_START_STOP_UNIT:
        ahci_cd_start_stop(c, cdb);
        break;
    case SCSI_READ_10:
    case SCSI_READ_CD:
        ahci_cd_read(c, cdb, dma);
        break;
    default:
        ahci_check_condition(c, SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
        break;
    }
}

/* ---- Command dispatch ------------------------------------------------ */

static void ahci_run_command(AhciCmd *c)
{
    AhciPort *p = c->port;
    uint8_t block[SECTOR];
    bool disk = p->kind == AHCI_DISK, cd = p->kind == AHCI_CD;
    switch (c->fis[2]) {
    case ATA_READ_SECTORS:
    case ATA_WRITE_SECTORS:
    case ATA_READ_SECTORS_EXT:
    case ATA_WRITE_SECTORS_EXT:
    case ATA_READ_DMA:
    case ATA_WRITE_DMA:
    case ATA_READ_DMA_EXT:
    case ATA_WRITE_DMA_EXT:
    case ATA_READ_FPDMA:
    case ATA_WRITE_FPDMA:
        if (disk) {
            ahci_disk_rw(c);
            return;
        }
        break;
    case ATA_IDENTIFY:
        if (disk) {
            ahci_identify_disk(p, block);
            ahci_pio_in_block(c, block);
            return;
        }
        if (cd) {
            /* a packet device aborts and shows its signature again */
            c->fis[4] = 0x01;
            c->fis[5] = 0x14;
            c->fis[6] = 0xeb;
            c->fis[12] = 0x01;
        }
        break;
    case ATA_IDENTIFY_PACKET:
        if (cd) {
            ahci_identify_packet(p, block);
            ahci_pio_in_block(c, block);
            return;
        }
        break;
    case ATA_PACKET:
        if (cd) {
            ahci_packet(c);
            return;
        }
        break;
    case ATA_READ_NATIVE_MAX:
    case ATA_READ_NATIVE_MAX_EXT:
        if (disk) {
            ahci_native_max(c, c->fis[2] == ATA_READ_NATIVE_MAX_EXT);
            return;
        }
        break;
    case ATA_FLUSH_CACHE:
        if (disk) {
            ahci_flush(c);
            return;
        }
        break;
    }
    ahci_fail(c, ATA_ABRT);
}

/* One issued slot: its header and command FIS from guest memory, then the command. */
static void ahci_run_slot(AhciCmd *c)
{
    AhciPort *p = c->port;
    /* busy from the command FIS's transmission until a FIS from the device says otherwise */
    p->tfd = ATA_BSY;
    c->header_addr = ahci_addr(p->clb, p->clbu) + (uint64_t)c->slot * CMDH_SIZE;
    uint8_t header[CMDH_SIZE];
    if (!ahci_guest_rw(p->hba, c->header_addr, header, sizeof(header), false)) {
        p->is |= PX_IS_HBDS;
        p->tfd = (uint32_t)ATA_ABRT << 8 | ATA_FAILED;
        p->is |= PX_IS_TFES;
        p->stopped_on_error = true;
        return;
    }
    uint16_t flags = ahci_get_le(header, 2);
    c->prdtl = ahci_get_le(header + 2, 2);
    c->table = ahci_get_le(header + 8, 8) & ~0x7full;
    c->is_write = flags & CMDH_WRITE;
    if (!ahci_guest_rw(p->hba, c->table + CMDT_CFIS, c->fis, sizeof(c->fis), false)) {
        ahci_bus_error(c);
        return;
    }
    if ((flags & CMDH_CFL) < 5 || c->fis[0] != FIS_H2D || !(c->fis[1] & FIS_C)) {
        ahci_fail(c, ATA_ABRT);
        return;
    }
    ahci_run_command(c);
}

static void ahci_port_run(AhciPort *p);

/* A command from its start to its end, its back-end requests yielding to the main loop. */
static void ahci_command_co(void *opaque)
{
    AhciCmd *c = (AhciCmd *)opaque;
    AhciPort *p = c->port;
    ahci_run_slot(c);
    if (!ahci_abandoned(c)) {
        p->running &= ~(1u << c->slot);
        if (!c->queued) {
            p->busy = false;
        }
        ahci_irq_update(p->hba);
        if (!p->in_run) {
            ahci_port_run(p); /* what waited for this command */
        }
    }
    g_free(c->bounce);
    g_free(c);
}

static void ahci_start_slot(AhciPort *p, unsigned slot)
{
    AhciCmd *c = g_new0(AhciCmd, 1);
    c->port = p;
    c->slot = slot;
    c->generation = p->generation;
    p->running |= 1u << slot;
    p->busy = true;
    yova_coroutine_enter(yova_coroutine_create(ahci_command_co, c));
}

/* Starts what is issued, slot by slot, while the port may. */
static void ahci_port_run(AhciPort *p)
{
    StandinAhci *s = p->hba;
    bool master = standin_pci_get_word(s->fn, STANDIN_PCI_COMMAND) & STANDIN_PCI_COMMAND_MASTER;
    if (s->hold || !master || p->kind == AHCI_NONE || !standin_runstate_running(s->machine)) {
        return;
    }
    p->in_run = true;
    for (unsigned slot = 0; slot < AHCI_SLOTS; slot++) {
        if (!(p->cmd & PX_CMD_ST) || p->stopped_on_error || p->busy ||
            !standin_runstate_running(s->machine)) {
            break;
        }
        uint32_t bit = 1u << slot;
        if ((p->ci | p->stalled) & bit & ~p->running) {
            p->stalled &= ~bit;
            ahci_start_slot(p, slot);
        }
    }
    p->in_run = false;
    ahci_irq_update(s);
}

void standin_ahci_resume(void *opaque)
{
    StandinAhci *s = (StandinAhci *)opaque;
    for (AhciPort &p : s->ports) {
        ahci_port_run(&p);
    }
}

/* ---- Registers ------------------------------------------------------- */

static uint32_t ahci_port_read(AhciPort *p, uint64_t offset)
{
    switch (offset) {
    case PX_CLB:
        return p->clb;
    case PX_CLBU:
        return p->clbu;
    case PX_FB:
        return p->fb;
    case PX_FBU:
        return p->fbu;
    case PX_IS:
        return p->is;
    case PX_IE:
        return p->ie;
    case PX_CMD:
        return p->cmd;
    case PX_TFD:
        return p->tfd;
    case PX_SIG:
        return p->sig;
    case PX_SSTS:
        return p->ssts;
    case PX_SCTL:
        return p->sctl;
    case PX_SERR:
        return p->serr;
    case PX_SACT:
        return p->sact;
    case PX_CI:
        return p->ci;
    default:
        return 0;
    }
}

/* PxCMD: CR follows ST and FR follows FRE; stopping drops what was issued. */
static void ahci_port_write_cmd(AhciPort *p, uint32_t value)
{
    bool was_started = p->cmd & PX_CMD_ST;
    p->cmd = (p->cmd & ~PX_CMD_WRITABLE) | (value & PX_CMD_WRITABLE);
    p->cmd = p->cmd & ~(PX_CMD_CR | PX_CMD_FR);
    if (p->cmd & PX_CMD_ST) {
        p->cmd |= PX_CMD_CR;
    }
    if (p->cmd & PX_CMD_FRE) {
        p->cmd |= PX_CMD_FR;
    }
    if (was_started && !(p->cmd & PX_CMD_ST)) {
        p->ci = 0;
        p->sact = 0;
        p->stalled = 0;
        p->stopped_on_error = false;
        if (p->running) {
            p->tfd = ATA_OK; /* the commands it abandons leave the device idle */
        }
        p->running = 0;
        p->busy = false;
        p->generation++;
    }
    if (!was_started && (p->cmd & PX_CMD_ST)) {
        ahci_port_run(p);
    }
}

static void ahci_port_write(AhciPort *p, uint64_t offset, uint32_t value)
{
    ahci_log_register(p->hba, p->index, offset, value);
    switch (offset) {
    case PX_CLB:
        p->clb = value & ~0x3ffu;
        break;
    case PX_CLBU:
        p->clbu = value;
        break;
    case PX_FB:
        p->fb = value & ~0xffu;
        break;
    case PX_FBU:
        p->fbu = value;
        break;
    case PX_IS:
        p->is &= ~value;
        break;
    case PX_IE:
        p->ie = value & PX_IS_WRITABLE;
        break;
    case PX_CMD:
        ahci_port_write_cmd(p, value);
        break;
    case PX_SCTL:
        p->sctl = value;
        break;
    case PX_SERR:
        p->serr &= ~value;
        break;
    case PX_SACT:
        if (p->cmd & PX_CMD_ST) {
            p->sact |= value;
        }
        break;
    case PX_CI:
        if (p->cmd & PX_CMD_ST) {
            p->ci |= value;
            ahci_port_run(p);
        }
        break;
    default:
        break;
    }
    ahci_irq_update(p->hba);
}

static uint32_t ahci_hba_read(StandinAhci *s, uint64_t offset)
{
    switch (offset) {
    case HBA_CAP:
        return CAP_NP(STANDIN_AHCI_PORTS) | CAP_NCS(AHCI_SLOTS) | CAP_SAM | CAP_ISS_GEN1 |
               CAP_SNCQ | CAP_S64A;
    case HBA_GHC:
        return s->ghc;
    case HBA_IS:
        return s->is;
    case HBA_PI:
        return s->pi;
    case HBA_VS:
        return AHCI_VERSION_1_3;
    default:
        return 0;
    }
}

static void ahci_port_reset(AhciPort *p)
{
    StandinAhci *hba = p->hba;
    unsigned index = p->index;
    AhciDeviceKind kind = p->kind;
    StandinDrive *drive = p->drive, *medium = p->medium;
    bool tray_open = p->tray_open;
    uint64_t serial = p->serial;
    uint32_t generation = p->generation + 1;
    *p = {};
    p->generation = generation;
    p->hba = hba;
    p->index = index;
    p->kind = kind;
    p->drive = drive;
    p->medium = medium;
    p->tray_open = tray_open;
    p->serial = serial;
    p->cmd = PX_CMD_SUD | PX_CMD_POD | (kind == AHCI_CD ? PX_CMD_ATAPI : 0);
    if (kind == AHCI_NONE || !(hba->pi & (1u << index))) {
        p->sig = PX_SIG_NONE;
        p->tfd = PX_TFD_NO_DEVICE;
        return;
    }
    p->ssts = PX_SSTS_PRESENT;
    p->sig = kind == AHCI_CD ? PX_SIG_PACKET : PX_SIG_DISK;
    /* after reset: diagnostics passed (error 1), the device ready */
    p->tfd = kind == AHCI_CD ? 0x0100 : 0x0100 | ATA_OK;
}

static void ahci_hba_write(StandinAhci *s, uint64_t offset, uint32_t value)
{
    switch (offset) {
    case HBA_GHC:
        if (value & GHC_HR) {
            s->is = 0;
            for (AhciPort &p : s->ports) {
                ahci_port_reset(&p);
            }
            s->ghc = GHC_AE;
            break;
        }
        s->ghc = GHC_AE | (value & GHC_IE); /* AHCI only: AE reads as set */
        break;
    case HBA_IS:
        s->is &= ~value;
        ahci_irq_update(s);
        break;
    default:
        break;
    }
}

static AhciPort *ahci_port_at(StandinAhci *s, uint64_t offset)
{
    if (offset < HBA_PORTS) {
        return nullptr;
    }
    uint64_t index = (offset - HBA_PORTS) / HBA_PORT_SIZE;
    return index < STANDIN_AHCI_PORTS ? &s->ports[index] : nullptr;
}

static uint32_t ahci_reg_read(StandinAhci *s, uint64_t reg)
{
    AhciPort *p = ahci_port_at(s, reg);
    if (p) {
        return ahci_port_read(p, (reg - HBA_PORTS) % HBA_PORT_SIZE);
    }
    return reg < HBA_PORTS ? ahci_hba_read(s, reg) : 0;
}

/* Registers are 32 bits wide; a narrower read sees its bytes of one. */
static uint64_t ahci_bar_read(StandinPciFunction *fn, int, uint64_t offset, unsigned size)
{
    StandinAhci *s = (StandinAhci *)fn->opaque;
    if (size == 8 && !(offset & 7)) {
        return ahci_reg_read(s, offset) | (uint64_t)ahci_reg_read(s, offset + 4) << 32;
    }
    uint32_t word = ahci_reg_read(s, offset & ~3ull);
    unsigned shift = (offset & 3) * 8;
    return size >= 4 ? word >> shift : (word >> shift) & ((1u << (8 * size)) - 1);
}

static void ahci_reg_write(StandinAhci *s, uint64_t reg, uint32_t value)
{
    AhciPort *p = ahci_port_at(s, reg);
    if (p) {
        ahci_port_write(p, (reg - HBA_PORTS) % HBA_PORT_SIZE, value);
    } else if (reg < HBA_PORTS) {
        ahci_hba_write(s, reg, value);
    }
}

/* Only whole registers take writes: a part of one would half-set write-one-to-clear bits. */
static void ahci_bar_write(StandinPciFunction *fn, int, uint64_t offset, uint64_t value,
                           unsigned size)
{
    StandinAhci *s = (StandinAhci *)fn->opaque;
    if (size == 4 && !(offset & 3)) {
        ahci_reg_write(s, offset, (uint32_t)value);
    } else if (size == 8 && !(offset & 7)) {
        ahci_reg_write(s, offset, (uint32_t)value);
        ahci_reg_write(s, offset + 4, (uint32_t)(value >> 32));
    }
}

static const StandinPciFunctionOps ahci_pci_ops = {
    .bar_read = ahci_bar_read,
    .bar_write = ahci_bar_write,
};

static uint32_t ahci_env_number(const char *name, uint32_t dflt)
{
    const char *text = getenv(name);
    uint64_t value;
    if (!text || yova_strtou64(text, nullptr, 0, &value) < 0) {
        return dflt;
    }
    return (uint32_t)value;
}

void standin_ich9_ahci_init(StandinMachine *m)
{
    StandinObject *obj = standin_object_add(m, "/machine/q35/ich9-ahci", 0, 0);
    StandinPciFunction *fn = standin_pci_function_new(m, &m->pci->root, STANDIN_AHCI_DEVFN, obj,
                                                      false, &error_abort);
    StandinAhci *s = (StandinAhci *)standin_device_state_new(m, sizeof(StandinAhci));
    s->machine = m;
    s->fn = fn;
    s->pi = ahci_env_number(STANDIN_AHCI_PORTS_ENV, AHCI_DEFAULT_PI) &
            ((1u << STANDIN_AHCI_PORTS) - 1);
    s->hold = getenv(STANDIN_AHCI_HOLD_ENV) != nullptr;
    const char *log = getenv(STANDIN_AHCI_REGISTER_LOG_ENV);
    s->register_log = log ? fopen(log, "a") : nullptr;
    s->ghc = GHC_AE;
    for (unsigned i = 0; i < STANDIN_AHCI_PORTS; i++) {
        s->ports[i].hba = s;
        s->ports[i].index = i;
        s->ports[i].serial = i + 1;
        ahci_port_reset(&s->ports[i]);
    }
    fn->ops = &ahci_pci_ops;
    fn->opaque = s;
    standin_pci_set_ids(fn, AHCI_VENDOR, AHCI_DEVICE, AHCI_CLASS);
    fn->config[0x09] = AHCI_PROG_IF;
    fn->wmask[AHCI_PCS] = AHCI_PCS_ENABLES;
    standin_pci_set_bar(fn, AHCI_BAR, STANDIN_PCI_BAR_MEM32, false, STANDIN_AHCI_ABAR_SIZE);
    standin_pci_hide_capabilities(fn);
    standin_runstate_add_resume_hook(m, standin_ahci_resume, s);
}

/* ---- Devices on the ports --------------------------------------------- */

static StandinAhci *ahci_of_machine(StandinMachine *m)
{
    StandinPciFunction *fn = m->pci ? m->pci->root.functions[STANDIN_AHCI_DEVFN] : nullptr;
    return fn && fn->ops == &ahci_pci_ops ? (StandinAhci *)fn->opaque : nullptr;
}

/* "bus=ide.N", or the lowest free port. */
static AhciPort *ahci_device_port(StandinAhci *s, GHashTable *props, Error **errp)
{
    const char *bus = (const char *)g_hash_table_lookup(props, "bus");
    if (!bus) {
        for (AhciPort &p : s->ports) {
            if (p.kind == AHCI_NONE) {
                return &p;
            }
        }
        error_setg(errp, STANDIN_MSG_AHCI_NO_PORT, "ide");
        return nullptr;
    }
    uint64_t index;
    if (!g_str_has_prefix(bus, "ide.") ||
        yova_strtou64(bus + strlen("ide."), nullptr, 10, &index) < 0 ||
        index >= STANDIN_AHCI_PORTS || s->ports[index].kind != AHCI_NONE) {
        error_setg(errp, STANDIN_MSG_AHCI_NO_PORT, bus);
        return nullptr;
    }
    return &s->ports[index];
}

static StandinObject *ahci_device_create(StandinMachine *m, const char *driver,
                                         const char *path, GHashTable *props,
                                         AhciDeviceKind kind, Error **errp)
{
    static const char *const keys[] = {"id", "bus", "drive", nullptr};
    StandinAhci *s = ahci_of_machine(m);
    if (!standin_check_keys(driver, props, keys, errp)) {
        return nullptr;
    }
    if (!s) {
        error_setg(errp, STANDIN_MSG_AHCI_NO_CONTROLLER);
        return nullptr;
    }
    const char *id = (const char *)g_hash_table_lookup(props, "drive");
    StandinDrive *drive = id ? standin_drive_find(m, id) : nullptr;
    if ((id && !drive) || (!id && kind == AHCI_DISK)) {
        error_setg(errp, STANDIN_MSG_DRIVE_UNKNOWN, id ? id : "");
        return nullptr;
    }
    AhciPort *p = ahci_device_port(s, props, errp);
    if (!p) {
        return nullptr;
    }
    p->kind = kind;
    p->drive = drive;
    p->medium = drive;
    if (kind == AHCI_CD && drive) {
        standin_drive_set_dev_ops(drive, &ahci_cd_dev_ops, p);
    }
    ahci_port_reset(p);
    return standin_object_add(m, path, 0, 0);
}

StandinObject *standin_ide_hd_create(StandinMachine *m, const char *path, GHashTable *props,
                                     Error **errp)
{
    return ahci_device_create(m, STANDIN_IDE_HD_DRIVER, path, props, AHCI_DISK, errp);
}

StandinObject *standin_ide_cd_create(StandinMachine *m, const char *path, GHashTable *props,
                                     Error **errp)
{
    return ahci_device_create(m, STANDIN_IDE_CD_DRIVER, path, props, AHCI_CD, errp);
}
