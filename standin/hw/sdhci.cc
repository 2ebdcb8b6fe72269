/*
 * The SD host controller model. Registers live in a byte array so any
 * access width works the way the SD host standard lays them out; the few with
 * side effects (command, data port, interrupt status, software reset,
 * clock control) are handled after the bytes land. A command is issued
 * when the upper byte of the command register is written, as the
 * standard has it.
 *
 * Where the host's protocol is left open, the model keeps the driver's
 * two habits working: a transfer whose block size is smaller than the
 * card's block just streams that many bytes per block, and a CMD12 issued
 * while a read block is still unread ends the transfer and drops the rest.
 */
#include "standin/hw/sdhci.h"

#include <string.h>

// Register accesses enter through standin_sdhci_read and standin_sdhci_write, which split them
// into bytes, except for the data port, which works on a block buffer. A write that covers the
// command register's upper byte passes the command to the card, stores the answer and, if the
// command carries data, starts a transfer. From then on the data port drives progress: draining or
// filling the buffer finishes a block, and that step loads the next one, asks for more data or
// ends the transfer. The transfer field ties these paths together, since it decides whether port
// accesses count and what the present state shows. Block size, count, mode and argument must be in
// place before the command byte is written.
enum {
    SDHCI_BLOCK_SIZE = 0x04,
    SDHCI_BLOCK_COUNT = 0x06,
    SDHCI_ARGUMENT = 0x08,
    SDHCI_TRANSFER_MODE = 0x0C,
    SDHCI_COMMAND = 0x0E,
    SDHCI_RESPONSE = 0x10,
    SDHCI_DATA_PORT = 0x20,
    SDHCI_PRESENT_STATE = 0x24,
    SDHCI_CLOCK_CONTROL = 0x2C,
    SDHCI_SOFTWARE_RESET = 0x2F,
    SDHCI_INT_STATUS = 0x30,
    SDHCI_ERROR_STATUS = 0x32,
    SDHCI_INT_ENABLE = 0x34,
    SDHCI_ERROR_ENABLE = 0x36,
    SDHCI_CAPABILITIES = 0x40,
    SDHCI_MAX_CURRENT = 0x48,
    SDHCI_SLOT_INT_STATUS = 0xFC,
    SDHCI_VERSION = 0xFE,
};

#define SDHCI_MODE_BLOCK_COUNT 0x0002
#define SDHCI_MODE_AUTO_CMD12 0x0004
// The auto-command choice is a two-bit field, so it is masked and compared as a whole; testing bit
// 0x0004 alone would also match the value 0x000C.
#define SDHCI_MODE_AUTO_CMD_MASK 0x000C
#define SDHCI_MODE_READ 0x0010
#define SDHCI_MODE_MULTI 0x0020

#define SDHCI_CMD_RESPONSE_MASK 0x0003
#define SDHCI_CMD_RESPONSE_LONG 0x0001
#define SDHCI_CMD_DATA 0x0020

#define SDHCI_INT_CMD_DONE 0x0001
#define SDHCI_INT_XFER_DONE 0x0002
#define SDHCI_INT_WRITE_READY 0x0010
#define SDHCI_INT_READ_READY 0x0020
// This bit is not stored in regs: sdhci_read_byte adds it whenever the error status half is
// non-zero.
#define SDHCI_INT_ERROR 0x8000
#define SDHCI_ERR_CMD_TIMEOUT 0x0001

#define SDHCI_RESET_ALL 0x01
#define SDHCI_RESET_CMD 0x02
#define SDHCI_RESET_DAT 0x04

#define SDHCI_CLOCK_INTERNAL_ENABLE 0x0001
#define SDHCI_CLOCK_INTERNAL_STABLE 0x0002

/* Present state bits. */
#define SDHCI_PS_DAT_INHIBIT (1u << 1)
#define SDHCI_PS_DAT_ACTIVE (1u << 2)
#define SDHCI_PS_WRITE_ACTIVE (1u << 8)
#define SDHCI_PS_READ_ACTIVE (1u << 9)
#define SDHCI_PS_BUFFER_WRITE (1u << 10)
#define SDHCI_PS_BUFFER_READ (1u << 11)
#define SDHCI_PS_CARD_INSERTED (1u << 16)
#define SDHCI_PS_CARD_STABLE (1u << 17)
#define SDHCI_PS_CARD_DETECT (1u << 18)
#define SDHCI_PS_WRITE_ENABLED (1u << 19)
#define SDHCI_PS_DAT_LEVELS (0xFu << 20)
#define SDHCI_PS_CMD_LEVEL (1u << 24)

static uint16_t sdhci_get16(const StandinSdhci *s, unsigned off)
{
    return (uint16_t)(s->regs[off] | s->regs[off + 1] << 8);
}

static void sdhci_set16(StandinSdhci *s, unsigned off, uint16_t value)
{
    s->regs[off] = (uint8_t)value;
    s->regs[off + 1] = (uint8_t)(value >> 8);
}

// Built from two 16-bit halves, low half first, so the result does not depend on the byte order of
// the host machine.
static uint32_t sdhci_get32(const StandinSdhci *s, unsigned off)
{
    return (uint32_t)sdhci_get16(s, off) | (uint32_t)sdhci_get16(s, off + 2) << 16;
}

static void sdhci_set32(StandinSdhci *s, unsigned off, uint32_t value)
{
    sdhci_set16(s, off, (uint16_t)value);
    sdhci_set16(s, off + 2, (uint16_t)(value >> 16));
}

/* Status bits appear only where their status enable bit is set. */
static void sdhci_raise(StandinSdhci *s, uint16_t bits)
{
    // The enable mask is applied when the event happens, so an event raised while its bit is
    // disabled is lost and does not appear if the bit is enabled later.
    sdhci_set16(s, SDHCI_INT_STATUS,
                sdhci_get16(s, SDHCI_INT_STATUS) | (bits & sdhci_get16(s, SDHCI_INT_ENABLE)));
}

static void sdhci_raise_error(StandinSdhci *s, uint16_t bits)
{
    sdhci_set16(s, SDHCI_ERROR_STATUS,
                sdhci_get16(s, SDHCI_ERROR_STATUS) |
                    (bits & sdhci_get16(s, SDHCI_ERROR_ENABLE)));
}

// Resets only the controller's side. The card keeps its own state, and leaves a multiple-block
// transfer only when it receives CMD12 or CMD0.
static void sdhci_end_transfer(StandinSdhci *s)
{
    s->transfer = STANDIN_SDHCI_IDLE;
    s->buf_len = 0;
    s->buf_pos = 0;
}

/* Loads the next read block from the card; past its data the block reads as zeros. */
static void sdhci_fill_block(StandinSdhci *s)
{
    // block_size was masked to 12 bits, so at most 4095 bytes go into the 4096-byte buffer. The
    // card may return fewer, for example 0 when it refused the address and stayed in the transfer
    // state.
    size_t got = s->card ? standin_sd_card_read(s->card, s->buf, s->block_size) : 0;
    memset(s->buf + got, 0, s->block_size - got);
    s->buf_len = s->block_size;
    s->buf_pos = 0;
    sdhci_raise(s, SDHCI_INT_READ_READY);
}

static void sdhci_store_response(StandinSdhci *s, const StandinSdResponse *resp, unsigned at)
{
    // A short response writes only 0x10 to 0x13 and leaves the upper words alone, so an automatic
    // CMD12 answer at 0x1C survives it; a long response overwrites all four words.
    for (int i = 0; i < (resp->is_long ? 4 : 1); i++) {
        sdhci_set32(s, at + 4 * i, resp->words[i]);
    }
}

/* The controller's own CMD12 after the last block; its answer goes to the top word. */
static void sdhci_auto_stop(StandinSdhci *s)
{
    StandinSdResponse resp;
    // Goes straight to the card instead of through sdhci_issue_command, so no command-done status
    // is raised and the response of the driver's own command in the low word stays intact.
    if (s->card && standin_sd_card_command(s->card, 12, 0, &resp)) {
        sdhci_set32(s, SDHCI_RESPONSE + 12, resp.words[0]);
    }
}

/* One block moved: count it, then either end the transfer or ready the next block. */
static void sdhci_block_done(StandinSdhci *s)
{
    uint16_t mode = sdhci_get16(s, SDHCI_TRANSFER_MODE);
    // Without the multi-block bit one block is the whole transfer, and the block count register is
    // neither read nor changed.
    bool last = true;
    if (mode & SDHCI_MODE_MULTI) {
        if (s->counted) {
            // The register counts down as blocks finish: with a count of 2, the first block leaves
            // 1 and the transfer goes on, the second leaves 0 and ends it.
            uint16_t left = (uint16_t)(sdhci_get16(s, SDHCI_BLOCK_COUNT) - 1);
            sdhci_set16(s, SDHCI_BLOCK_COUNT, left);
            last = left == 0;
        } else {
            // An uncounted multi-block transfer has no last block; it runs until a CMD12 or a
            // reset that covers the data line.
            last = false;
        }
    }
    if (last) {
        sdhci_end_transfer(s);
        sdhci_raise(s, SDHCI_INT_XFER_DONE);
        if ((mode & SDHCI_MODE_AUTO_CMD_MASK) == SDHCI_MODE_AUTO_CMD12) {
            sdhci_auto_stop(s);
        }
    } else if (s->transfer == STANDIN_SDHCI_READ) {
        sdhci_fill_block(s);
    } else {
        // Emptying the buffer makes the next port write start at byte 0 of the new block.
        s->buf_len = 0;
        sdhci_raise(s, SDHCI_INT_WRITE_READY);
    }
}

static void sdhci_start_transfer(StandinSdhci *s)
{
    uint16_t mode = sdhci_get16(s, SDHCI_TRANSFER_MODE);
    s->block_size = sdhci_get16(s, SDHCI_BLOCK_SIZE) & 0xFFF;
    // Latched here for the whole transfer, so later changes to the mode register do not change
    // whether blocks are counted.
    s->counted = (mode & SDHCI_MODE_BLOCK_COUNT) != 0;
    // A counted transfer of zero blocks has to be caught here, because the decrement in
    // sdhci_block_done would turn 0 into 65535. A zero block size would leave no byte to move
    // through the port. Both complete at once.
    bool none = s->block_size == 0 ||
                ((mode & SDHCI_MODE_MULTI) && s->counted && !sdhci_get16(s, SDHCI_BLOCK_COUNT));
    if (none) {
        sdhci_raise(s, SDHCI_INT_XFER_DONE);
        return;
    }
    if (mode & SDHCI_MODE_READ) {
        s->transfer = STANDIN_SDHCI_READ;
        // The first block is loaded while the command is still being handled, so the driver finds
        // data in the buffer as soon as its register write returns.
        sdhci_fill_block(s);
    } else {
        s->transfer = STANDIN_SDHCI_WRITE;
        s->buf_len = 0;
        sdhci_raise(s, SDHCI_INT_WRITE_READY);
    }
}

static void sdhci_issue_command(StandinSdhci *s)
{
    uint16_t cmd = sdhci_get16(s, SDHCI_COMMAND);
    // The index is the low six bits of the upper byte: a command value of 0x113A gives 0x11, which
    // is CMD17, with the data bit 0x0020 set.
    uint8_t index = (cmd >> 8) & 0x3F;
    if (index == 12 && s->transfer != STANDIN_SDHCI_IDLE) {
        /* A stop while data are in flight ends the transfer; unread data are dropped. */
        sdhci_end_transfer(s);
        // The stop still goes to the card below, so a successful one leaves both transfer-done and
        // command-done set, if both are enabled.
        sdhci_raise(s, SDHCI_INT_XFER_DONE);
    }
    StandinSdResponse resp;
    bool answered = s->card && standin_sd_card_command(s->card, index,
                                                       sdhci_get32(s, SDHCI_ARGUMENT), &resp);
    if (!answered) {
        // Silence is an error only if the driver asked for a response. CMD0 gets no answer from
        // the card, so with response type 0 it completes normally; an empty slot behaves the same
        // way.
        if (cmd & SDHCI_CMD_RESPONSE_MASK) {
            sdhci_raise_error(s, SDHCI_ERR_CMD_TIMEOUT);
        } else {
            sdhci_raise(s, SDHCI_INT_CMD_DONE);
        }
        return;
    }
    sdhci_store_response(s, &resp, SDHCI_RESPONSE);
    sdhci_raise(s, SDHCI_INT_CMD_DONE);
    // Reached only after an answer, so a command the card ignored does not start a transfer.
    if (cmd & SDHCI_CMD_DATA) {
        sdhci_start_transfer(s);
    }
}

static void sdhci_software_reset(StandinSdhci *s, uint8_t what)
{
    if (what & SDHCI_RESET_ALL) {
        // Clears the enable registers too, so no status is raised until the driver sets them
        // again. The capabilities, version and card pointer live outside regs and survive.
        memset(s->regs, 0, sizeof(s->regs));
        sdhci_end_transfer(s);
        return;
    }
    uint16_t clear = 0;
    if (what & SDHCI_RESET_CMD) {
        clear |= SDHCI_INT_CMD_DONE;
    }
    if (what & SDHCI_RESET_DAT) {
        sdhci_end_transfer(s);
        clear |= SDHCI_INT_XFER_DONE | SDHCI_INT_READ_READY | SDHCI_INT_WRITE_READY;
    }
    // Only the status bits tied to the reset line are dropped. The data reset also ends the
    // transfer, while a command reset alone leaves it running.
    sdhci_set16(s, SDHCI_INT_STATUS, sdhci_get16(s, SDHCI_INT_STATUS) & ~clear);
}

// Computed from the card pointer and the transfer field on each read, so there is no stored copy
// to keep in step with them.
static uint32_t sdhci_present_state(const StandinSdhci *s)
{
    uint32_t state = SDHCI_PS_CARD_STABLE | SDHCI_PS_WRITE_ENABLED | SDHCI_PS_DAT_LEVELS |
                     SDHCI_PS_CMD_LEVEL;
    if (s->card) {
        state |= SDHCI_PS_CARD_INSERTED | SDHCI_PS_CARD_DETECT;
    }
    if (s->transfer == STANDIN_SDHCI_READ) {
        state |= SDHCI_PS_DAT_INHIBIT | SDHCI_PS_DAT_ACTIVE | SDHCI_PS_READ_ACTIVE |
                 SDHCI_PS_BUFFER_READ;
    } else if (s->transfer == STANDIN_SDHCI_WRITE) {
        state |= SDHCI_PS_DAT_INHIBIT | SDHCI_PS_DAT_ACTIVE | SDHCI_PS_WRITE_ACTIVE |
                 SDHCI_PS_BUFFER_WRITE;
    }
    return state;
}

/* One byte as it reads, outside the data port. */
static uint8_t sdhci_read_byte(const StandinSdhci *s, unsigned off)
{
    if (off >= SDHCI_PRESENT_STATE && off < SDHCI_PRESENT_STATE + 4) {
        return (uint8_t)(sdhci_present_state(s) >> (8 * (off - SDHCI_PRESENT_STATE)));
    }
    if (off >= SDHCI_CAPABILITIES && off < SDHCI_CAPABILITIES + 8) {
        return (uint8_t)(s->caps >> (8 * (off - SDHCI_CAPABILITIES)));
    }
    // The summary bit is bit 15 of the status register, hence bit 7 of its upper byte. It goes
    // away only when the error status bits themselves are cleared.
    if (off == SDHCI_INT_STATUS + 1 && sdhci_get16(s, SDHCI_ERROR_STATUS)) {
        return s->regs[off] | (SDHCI_INT_ERROR >> 8);
    }
    if (off >= SDHCI_VERSION) {
        return (uint8_t)(s->version >> (8 * (off - SDHCI_VERSION)));
    }
    return s->regs[off];
}

static bool sdhci_read_only(unsigned off)
{
    // Covers the response words, the computed registers and the block from 0xFC up. Without this
    // check a wide write that overlaps them would change stored response bytes.
    return (off >= SDHCI_RESPONSE && off < SDHCI_DATA_PORT) ||
           (off >= SDHCI_PRESENT_STATE && off < SDHCI_PRESENT_STATE + 4) ||
           (off >= SDHCI_CAPABILITIES && off < SDHCI_MAX_CURRENT + 8) ||
           off >= SDHCI_SLOT_INT_STATUS;
}

static void sdhci_write_byte(StandinSdhci *s, unsigned off, uint8_t value)
{
    if (sdhci_read_only(off)) {
        return;
    }
    if (off >= SDHCI_INT_STATUS && off < SDHCI_INT_STATUS + 4) {
        // Works per byte: with 0x23 stored, writing 0x01 leaves 0x22, and status bytes outside the
        // access keep their bits.
        s->regs[off] &= (uint8_t)~value; /* write 1 to clear */
        return;
    }
    s->regs[off] = value;
    if (off == SDHCI_CLOCK_CONTROL) {
        /* The internal clock is stable as soon as it is on. */
        s->regs[off] =
            (value & ~SDHCI_CLOCK_INTERNAL_STABLE) |
            ((value & SDHCI_CLOCK_INTERNAL_ENABLE) ? SDHCI_CLOCK_INTERNAL_STABLE : 0);
    }
}

static uint64_t sdhci_data_read(StandinSdhci *s, unsigned size)
{
    if (s->transfer != STANDIN_SDHCI_READ) {
        return 0;
    }
    uint64_t value = 0;
    // An access stops at the end of the block: with 6-byte blocks, the second 4-byte read returns
    // 2 bytes with zeros above them, and the next block starts with the next access.
    for (unsigned i = 0; i < size && s->buf_pos < s->buf_len; i++) {
        value |= (uint64_t)s->buf[s->buf_pos++] << (8 * i);
    }
    // Checked after the bytes are taken, because sdhci_block_done may refill the buffer and reset
    // buf_pos.
    if (s->buf_pos >= s->buf_len) {
        sdhci_block_done(s);
    }
    return value;
}

static void sdhci_data_write(StandinSdhci *s, uint64_t value, unsigned size)
{
    if (s->transfer != STANDIN_SDHCI_WRITE) {
        return;
    }
    // Counts accesses rather than bytes, and only those made during a write transfer.
    s->data_port_writes++;
    for (unsigned i = 0; i < size && s->buf_len < s->block_size; i++) {
        s->buf[s->buf_len++] = (uint8_t)(value >> (8 * i));
    }
    // The card sees a block only once it is complete; a partly filled one is discarded if a stop
    // or reset ends the transfer.
    if (s->buf_len >= s->block_size) {
        if (s->card) {
            standin_sd_card_write(s->card, s->buf, s->block_size);
        }
        sdhci_block_done(s);
    }
}

uint64_t standin_sdhci_read(StandinSdhci *s, uint64_t offset, unsigned size)
{
    if (offset >= STANDIN_SDHCI_REGS_SIZE) {
        return 0;
    }
    if (offset == SDHCI_DATA_PORT) {
        return sdhci_data_read(s, size);
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < size && offset + i < STANDIN_SDHCI_REGS_SIZE; i++) {
        value |= (uint64_t)sdhci_read_byte(s, (unsigned)offset + i) << (8 * i);
    }
    return value;
}

void standin_sdhci_write(StandinSdhci *s, uint64_t offset, uint64_t value, unsigned size)
{
    if (offset >= STANDIN_SDHCI_REGS_SIZE) {
        return;
    }
    if (offset == SDHCI_DATA_PORT) {
        sdhci_data_write(s, value, size);
        return;
    }
    // Clips an access that would run past the register array. The offset is already known to be
    // below 0x100, so the narrowing cast loses nothing.
    unsigned end = MIN((unsigned)offset + size, (unsigned)STANDIN_SDHCI_REGS_SIZE);
    for (unsigned off = (unsigned)offset; off < end; off++) {
        sdhci_write_byte(s, off, (uint8_t)(value >> (8 * (off - offset))));
    }
    if (offset <= SDHCI_SOFTWARE_RESET && end > SDHCI_SOFTWARE_RESET) {
        uint8_t what = s->regs[SDHCI_SOFTWARE_RESET];
        s->regs[SDHCI_SOFTWARE_RESET] = 0; /* the reset is over when the write returns */
        sdhci_software_reset(s, what);
    }
    // Must follow the byte loop: a 32-bit write of 0x113A0010 at 0x0C carries both mode and
    // command, and the mode has to be stored before the command uses it. Writing only the lower
    // command byte issues nothing.
    if (offset <= SDHCI_COMMAND + 1 && end > SDHCI_COMMAND + 1) {
        sdhci_issue_command(s);
    }
}

void standin_sdhci_init(StandinSdhci *s, uint64_t caps, unsigned spec_version,
                        StandinSdCard *card)
{
    // The cleared state is an idle controller with every status enable off. The card pointer is
    // kept as given, and null means an empty slot.
    memset(s, 0, sizeof(*s));
    s->caps = caps;
    g_assert(spec_version >= 1);
    s->version = (uint16_t)(spec_version - 1); /* 0 stands for version 1.00 */
    s->card = card;
}

static uint64_t sdhci_io_read(void *opaque, uint64_t offset, unsigned size)
{
    return standin_sdhci_read((StandinSdhci *)opaque, offset, size);
}

static void sdhci_io_write(void *opaque, uint64_t offset, uint64_t value, unsigned size)
{
    standin_sdhci_write((StandinSdhci *)opaque, offset, value, size);
}

const StandinIoOps standin_sdhci_ops = {
    .read = sdhci_io_read,
    .write = sdhci_io_write,
};
