/*
 * The guest's AHCI driver: finds the ICH9 controller at 00:1f.2 of a PC,
 * brings the HBA and its ports up, lays out each port's command list and
 * received-FIS area in guest memory, and builds, issues and checks ATA and
 * ATAPI commands. Registers are reached through BAR 5, guest memory
 * through the test protocol and allocated from the booted guest.
 *
 * Every check is a fatal test assertion. Command slots are walked as 32
 * whatever CAP.NCS says: on a controller with fewer slots a command put
 * into a slot it lacks would never run, and the headers past its list
 * stay inside the list's allocation only because the allocator hands out
 * whole 4096-byte pages. Waiting for a command has no time limit: one the
 * controller never ends (a machine paused by a stop policy the caller did
 * not expect) hangs the run, so checks that expect a stop say so through
 * `expect_stop` or the halt and resume helpers.
 */
#ifndef PROBES_LIBYOS_AHCI_H
#define PROBES_LIBYOS_AHCI_H

#include <stdbool.h>
#include <stdint.h>

#include "probes/libyos/libyos.h"
#include "probes/libyos/pci.h"

#define AHCI_PORTS 32
#define AHCI_SLOTS 32
#define AHCI_ICH9_ID 0x29228086u
/* PCI keeps the function number in the low three bits and the device number above them, so 1f.2
   becomes 0x1f << 3 | 2 = 0xfa. */
#define AHCI_ICH9_DEVFN 0xfa
#define AHCI_ICH9_PCS 0x92

/* HBA registers, by 32-bit word index. */
#define AHCI_CAP (0)
/* The field holds the slot count less one: bits 8 to 12 all set read as 31 and mean 32 slots. */
#define AHCI_CAP_NCS (0x1f00)
#define AHCI_GHC (1)
#define AHCI_GHC_IE (0x2)
#define AHCI_GHC_AE (0x80000000)
#define AHCI_IS (2)
#define AHCI_PI (3)
#define AHCI_CAP2 (9)

/* Port registers, by 32-bit word index from the port's base. */
#define AHCI_PORT_BASE 0x100
#define AHCI_PORT_SIZE 0x80
#define AHCI_PX_CLB (0)
#define AHCI_PX_CLBU (1)
#define AHCI_PX_FB (2)
#define AHCI_PX_FBU (3)
/* A pending bit here is cleared by writing 1 to it, while writing 0 leaves it alone; SERR works
   the same way. */
#define AHCI_PX_IS (4)
#define AHCI_PX_IS_DHRS (0x1)
#define AHCI_PX_IS_PSS (0x2)
#define AHCI_PX_IS_DSS (0x4)
#define AHCI_PX_IS_SDBS (0x8)
#define AHCI_PX_IS_TFES (0x40000000)
/* Covers bits 23 to 31, so TFES falls inside it, while the ordinary completion bits DHRS, PSS, DSS
   and SDBS stay outside. */
#define AHCI_PX_IS_ERRORS (0xFF800000)
#define AHCI_PX_IE (5)
#define AHCI_PX_IE_RESERVED (0x023FFF00)
#define AHCI_PX_CMD (6)
/* FRE has to be on, with CLB and FB pointing at usable memory, before ST is set. After clearing ST
   or FRE, the engine has stopped once CR or FR reads 0, and the addresses must not change before
   that. */
#define AHCI_PX_CMD_ST (0x1)
#define AHCI_PX_CMD_FRE (0x10)
#define AHCI_PX_CMD_FR (0x4000)
#define AHCI_PX_CMD_CR (0x8000)
#define AHCI_PX_TFD (8)
#define AHCI_PX_TFD_STS (0xFF)
/* The error byte sits above the status byte, so a masked value must be shifted right by 8 before
   it is compared with an ATA error value. */
#define AHCI_PX_TFD_ERR (0xFF00)
#define AHCI_PX_TFD_STS_ERR (0x01)
#define AHCI_PX_TFD_STS_DRQ (0x08)
#define AHCI_PX_TFD_STS_BSY (0x80)
#define AHCI_PX_SIG (9)
#define AHCI_PX_SIG_ATAPI (0xEB140101)
#define AHCI_PX_SSTS (10)
#define AHCI_PX_SSTS_DET (0xF)
#define AHCI_PX_SERR (12)
#define AHCI_PX_SERR_DIAG_X (0x04000000)
#define AHCI_PX_SACT (13)
/* Holds one bit per slot: writing 1 starts that slot's command and the HBA clears the bit when it
   is done. A queued command needs its SACT bit set before its bit here. */
#define AHCI_PX_CI (14)

/* Command header flags. */
#define CMDH_CFL (0x1F)
#define CMDH_ATAPI (0x20)
#define CMDH_WRITE (0x40)
#define CMDH_CLR_BSY (0x400)

/* ATA commands of the property table. */
#define CMD_READ_PIO 0x20
#define CMD_READ_PIO_EXT 0x24
#define CMD_READ_DMA 0xC8
#define CMD_READ_DMA_EXT 0x25
#define CMD_WRITE_PIO 0x30
#define CMD_WRITE_PIO_EXT 0x34
#define CMD_WRITE_DMA 0xCA
#define CMD_WRITE_DMA_EXT 0x35
#define CMD_IDENTIFY 0xEC
#define CMD_FPDMA_READ 0x60
#define CMD_FPDMA_WRITE 0x61
#define CMD_READ_MAX 0xF8
#define CMD_READ_MAX_EXT 0x27
#define CMD_FLUSH_CACHE 0xE7
#define CMD_PACKET 0xA0
#define CMD_PACKET_ID 0xA1

/* ATAPI operations the helpers know. */
#define CMD_ATAPI_TEST_UNIT_READY 0x00
#define CMD_ATAPI_REQUEST_SENSE 0x03
#define CMD_ATAPI_START_STOP_UNIT 0x1B
#define CMD_ATAPI_READ_10 0x28
#define CMD_ATAPI_READ_CD 0xBE

#define ATAPI_SECTOR_SIZE 2048
#define ATAPI_RAW_SECTOR_SIZE 2352
#define AHCI_SECTOR_SIZE 512
/* Offsets into a port's received-FIS area. The 32-byte PIOSetupFIS fills 0x20 to 0x3F, and the
   device-to-host FIS follows directly at 0x40. */
#define AHCI_FIS_PIO_SETUP 0x20
#define AHCI_FIS_D2H 0x40
#define AHCI_RFIS_SIZE 256
#define AHCI_DEFAULT_PRD_SIZE 4096
#define AHCI_NCQ_PRIO 0

/* The addresses in fb, clb and ctba belong to the guest, so they must be reached through guest
   memory accesses and not cast to host pointers. */
typedef struct AHCIPortState {
    uint64_t fb;
    uint64_t clb;
    uint64_t ctba[AHCI_SLOTS];
    uint16_t prdtl[AHCI_SLOTS];
    uint8_t next_slot;
} AHCIPortState;

/* The register helpers below go through dev and abar, so both must be filled in before the first
   register access. */
typedef struct AHCIHostState {
    YOSState *parent;
    YPCIDevice *dev;
    YPCIBar abar;
    uint64_t abar_size;
    uint32_t pci_id;
    uint32_t cap, cap2;
    AHCIPortState port[AHCI_PORTS];
    bool hba_enabled;
} AHCIHostState;

/* One entry of the command list as the HBA reads it from guest memory. Slot n lies 32 * n bytes
   into the list, so slot 3 starts at byte 96 and 32 slots take 1024 bytes. AHCI structures are
   little-endian, so a big-endian host has to swap the fields. */
typedef struct __attribute__((packed)) AHCICommandHeader {
    uint16_t flags;
    uint16_t prdtl;
    uint32_t prdbc;
    uint64_t ctba;
    uint64_t res[2];
} AHCICommandHeader;
static_assert(sizeof(AHCICommandHeader) == 32);

/* The FIS itself is 20 bytes long; the tail of res2 pads the struct to 32 bytes, so that one read
   also takes in the unused space after it. */
typedef struct __attribute__((packed)) D2HRegisterFIS {
    uint8_t fis_type;
    uint8_t flags;
    uint8_t status;
    uint8_t error;
    uint8_t lba_lo[3];
    uint8_t device;
    uint8_t lba_hi[3];
    uint8_t res1;
    uint16_t count;
    uint8_t res2[18];
} D2HRegisterFIS;
static_assert(sizeof(D2HRegisterFIS) == 32);

typedef struct __attribute__((packed)) PIOSetupFIS {
    uint8_t fis_type;
    uint8_t flags;
    uint8_t status;
    uint8_t error;
    uint8_t lba_lo[3];
    uint8_t device;
    uint8_t lba_hi[3];
    uint8_t res1;
    uint16_t count;
    uint8_t res2;
    /* The status the device has once the data block is over, whereas `status` above is the one
       that holds at its start. tx_count gives the length of this block in bytes. */
    uint8_t e_status;
    uint16_t tx_count;
    uint8_t res3[14];
} PIOSetupFIS;
static_assert(sizeof(PIOSetupFIS) == 32);

typedef struct __attribute__((packed)) H2DRegisterFIS {
    uint8_t fis_type;
    uint8_t flags;
    uint8_t command;
    uint8_t feature_low;
    /* The LBA is split around the device byte, lowest byte first: 0x010203040506 is stored as 06
       05 04 here and 03 02 01 in lba_hi. A 28-bit command puts bits 24 to 27 in the low half of
       device instead. */
    uint8_t lba_lo[3];
    uint8_t device;
    uint8_t lba_hi[3];
    uint8_t feature_high;
    /* Queued commands carry their sector count in the two feature bytes and use this field for the
       tag, in bits 3 to 7: tag 5 is stored as 5 << 3 = 0x28. */
    uint16_t count;
    uint8_t icc;
    uint8_t control;
    uint8_t aux[4];
} H2DRegisterFIS;
static_assert(sizeof(H2DRegisterFIS) == 20);

typedef struct __attribute__((packed)) PRD {
    uint64_t dba;
    uint32_t res;
    /* The low 22 bits hold the byte count less one, so a 4096-byte piece is written as 0xFFF and
       one entry covers at most 4 MiB. Bit 31 asks for an interrupt when the entry is done. */
    uint32_t dbc;
} PRD;
static_assert(sizeof(PRD) == 16);

typedef struct AHCICommandProperties {
    uint8_t cmd;
    bool data, pio, dma, lba28, lba48, read, write, atapi, ncq;
    uint64_t size;
} AHCICommandProperties;

/* A command as the host side describes it. The header and FIS are held by value, so a change made
   after they were copied to guest memory does not reach the controller until they are copied
   again. */
typedef struct AHCIGuestCommand {
    uint8_t command;
    uint8_t port, slot;
    uint8_t errors;
    uint32_t interrupts;
    uint64_t xbytes;
    uint32_t prd_size;
    uint32_t sector_size;
    uint64_t buffer;
    AHCICommandProperties *props;
    AHCICommandHeader header;
    H2DRegisterFIS fis;
    uint8_t *atapi_cbd;
} AHCIGuestCommand;

/* Declared ahead of the struct because the callback type takes the options, and the options in
   turn hold callbacks. A callback finds its own data through opts->opaque. */
typedef struct AHCIExecOptions AHCIExecOptions;
typedef int (*AHCIExecCallback)(AHCIHostState *ahci, AHCIGuestCommand *cmd,
                                const AHCIExecOptions *opts);

struct AHCIExecOptions {
    uint64_t size;
    uint32_t prd_size;
    bool set_bcl;
    uint32_t bcl;
    uint64_t lba;
    uint64_t buffer;
    bool atapi, atapi_dma;
    bool read_cd_raw;
    bool expect_stop;
    AHCIExecCallback pre_cb, mid_cb, post_cb;
    void *opaque;
};

/* Register access through BAR 5. */
static inline uint32_t ahci_mread(AHCIHostState *ahci, size_t offset)
{
    return ypci_io_readl(ahci->dev, ahci->abar, offset);
}

static inline void ahci_mwrite(AHCIHostState *ahci, size_t offset, uint32_t value)
{
    ypci_io_writel(ahci->dev, ahci->abar, offset, value);
}

/* Turns a word index into a byte offset: AHCI_CAP2, index 9, is read at byte 0x24. */
static inline uint32_t ahci_rreg(AHCIHostState *ahci, uint32_t reg_num)
{
    return ahci_mread(ahci, 4 * reg_num);
}

static inline void ahci_wreg(AHCIHostState *ahci, uint32_t reg_num, uint32_t value)
{
    ahci_mwrite(ahci, 4 * reg_num, value);
}

static inline void ahci_set(AHCIHostState *ahci, uint32_t reg_num, uint32_t mask)
{
    ahci_wreg(ahci, reg_num, ahci_rreg(ahci, reg_num) | mask);
}

/* Gives a byte offset from the start of BAR 5. AHCI_PX_CI of port 2 is 0x100 + 0x80 * 2 + 4 * 14 =
   0x238. The port is not range-checked, so callers must stay below AHCI_PORTS. */
static inline size_t ahci_px_offset(uint8_t port, uint32_t reg_num)
{
    return AHCI_PORT_BASE + AHCI_PORT_SIZE * port + 4 * reg_num;
}

static inline uint32_t ahci_px_rreg(AHCIHostState *ahci, uint8_t port, uint32_t reg_num)
{
    return ahci_mread(ahci, ahci_px_offset(port, reg_num));
}

static inline void ahci_px_wreg(AHCIHostState *ahci, uint8_t port, uint32_t reg_num,
                                uint32_t value)
{
    ahci_mwrite(ahci, ahci_px_offset(port, reg_num), value);
}

/* Reads, ORs and writes back, which is not atomic. On IS or SERR the write-back also clears the
   pending bits that were read, not just those in mask; to clear selected bits there, write the
   mask with ahci_px_wreg(). */
static inline void ahci_px_set(AHCIHostState *ahci, uint8_t port, uint32_t reg_num,
                               uint32_t mask)
{
    ahci_px_wreg(ahci, port, reg_num, ahci_px_rreg(ahci, port, reg_num) | mask);
}

/* Suits plain control bits: CMD at 0x11 with mask AHCI_PX_CMD_ST becomes 0x10, leaving FRE on. On
   IS or SERR the effect is reversed, since the bits in mask are written as 0 and stay pending. */
static inline void ahci_px_clr(AHCIHostState *ahci, uint8_t port, uint32_t reg_num,
                               uint32_t mask)
{
    ahci_px_wreg(ahci, port, reg_num, ahci_px_rreg(ahci, port, reg_num) & ~mask);
}

/* The controller and its ports. */
YPCIDevice *get_ahci_device(YTestState *yts, uint32_t *fingerprint);
void free_ahci_device(YPCIDevice *dev);
void start_ahci_device(AHCIHostState *ahci);
void ahci_pci_enable(AHCIHostState *ahci);
void ahci_hba_enable(AHCIHostState *ahci);
uint8_t ahci_port_select(AHCIHostState *ahci);
void ahci_port_clear(AHCIHostState *ahci, uint8_t port);
bool is_atapi(AHCIHostState *ahci, uint8_t port);
uint64_t ahci_alloc(AHCIHostState *ahci, size_t bytes);
void ahci_free(AHCIHostState *ahci, uint64_t addr);
void ahci_get_command_header(AHCIHostState *ahci, uint8_t port, uint8_t slot,
                             AHCICommandHeader *cmd);
void ahci_set_command_header(AHCIHostState *ahci, uint8_t port, uint8_t slot,
                             AHCICommandHeader *cmd);
void ahci_destroy_command(AHCIHostState *ahci, uint8_t port, uint8_t slot);
void ahci_clean_mem(AHCIHostState *ahci);

/* Checks of what a command left. */
void ahci_port_check_error(AHCIHostState *ahci, AHCIGuestCommand *cmd);
void ahci_port_check_interrupts(AHCIHostState *ahci, AHCIGuestCommand *cmd);
void ahci_port_check_nonbusy(AHCIHostState *ahci, AHCIGuestCommand *cmd);
void ahci_port_check_d2h_sanity(AHCIHostState *ahci, uint8_t port, uint8_t slot);
void ahci_port_check_pio_sanity(AHCIHostState *ahci, AHCIGuestCommand *cmd);
void ahci_port_check_cmd_sanity(AHCIHostState *ahci, AHCIGuestCommand *cmd);

/* Building commands. */
AHCIGuestCommand *ahci_command_create(uint8_t command_name);
AHCIGuestCommand *ahci_atapi_command_create(uint8_t scsi_cmd, uint16_t bcl, bool dma);
void ahci_command_enable_atapi_dma(AHCIGuestCommand *cmd);
void ahci_command_set_sizes(AHCIGuestCommand *cmd, uint64_t xbytes, unsigned prd_size);
void ahci_command_set_size(AHCIGuestCommand *cmd, uint64_t xbytes);
void ahci_command_set_prd_size(AHCIGuestCommand *cmd, unsigned prd_size);
void ahci_command_set_offset(AHCIGuestCommand *cmd, uint64_t lba_sect);
void ahci_command_set_buffer(AHCIGuestCommand *cmd, uint64_t buffer);
void ahci_command_adjust(AHCIGuestCommand *cmd, uint64_t offset, uint64_t buffer,
                         uint64_t xbytes, unsigned prd_size);
void ahci_command_set_flags(AHCIGuestCommand *cmd, uint16_t cmdh_flags);
void ahci_command_clr_flags(AHCIGuestCommand *cmd, uint16_t cmdh_flags);
uint8_t ahci_command_slot(AHCIGuestCommand *cmd);

/* Running them. */
unsigned ahci_pick_cmd(AHCIHostState *ahci, uint8_t port);
void ahci_command_commit(AHCIHostState *ahci, AHCIGuestCommand *cmd, uint8_t port);
void ahci_write_fis(AHCIHostState *ahci, AHCIGuestCommand *cmd);
void ahci_command_issue_async(AHCIHostState *ahci, AHCIGuestCommand *cmd);
void ahci_command_issue(AHCIHostState *ahci, AHCIGuestCommand *cmd);
void ahci_command_wait(AHCIHostState *ahci, AHCIGuestCommand *cmd);
void ahci_command_verify(AHCIHostState *ahci, AHCIGuestCommand *cmd);
void ahci_command_free(AHCIGuestCommand *cmd);

/* Whole commands in one call. */
void ahci_exec(AHCIHostState *ahci, uint8_t port, uint8_t op, const AHCIExecOptions *opts);
void ahci_guest_io(AHCIHostState *ahci, uint8_t port, uint8_t ide_cmd, uint64_t gbuffer,
                   size_t size, uint64_t sector);
/* The returned command is the one to hand to ahci_guest_io_resume(), so the caller has to keep it
   while the machine is stopped. */
AHCIGuestCommand *ahci_guest_io_halt(AHCIHostState *ahci, uint8_t port, uint8_t ide_cmd,
                                     uint64_t gbuffer, size_t size, uint64_t sector);
void ahci_guest_io_resume(AHCIHostState *ahci, AHCIGuestCommand *cmd);
/* Takes a host pointer, which the HBA cannot reach, so the data has to pass through guest memory.
   ahci_guest_io() takes a guest address instead. */
void ahci_io(AHCIHostState *ahci, uint8_t port, uint8_t ide_cmd, void *buffer, size_t bufsize,
             uint64_t sector);
void ahci_atapi_test_ready(AHCIHostState *ahci, uint8_t port, bool ready,
                           uint8_t expected_sense);
void ahci_atapi_get_sense(AHCIHostState *ahci, uint8_t port, uint8_t *sense, uint8_t *asc);
void ahci_atapi_eject(AHCIHostState *ahci, uint8_t port);
void ahci_atapi_load(AHCIHostState *ahci, uint8_t port);

#endif
