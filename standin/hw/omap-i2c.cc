/*
 * The OMAP I2C controller model. Status bits come in two kinds: events
 * (NACK, AL, ARDY, SBD, ROVR, XUDF), which stay until the driver writes 1
 * to them or a new start clears them, and states (RRDY, XRDY, BB), which
 * always say what the controller holds: bytes in the receive FIFO, a
 * transmit that wants data, a bus between start and stop.
 *
 * An address nobody acknowledges sets NACK and leaves the bus held with
 * STP as written, as the manual leaves the stop to software then; writing
 * CON with STP alone releases it. Ten-bit addressing (XA) is not modelled:
 * the low seven bits of SA go out.
 */
#include "standin/hw/omap-i2c.h"

#include <string.h>

enum {
    OMAP_REV = 0x00,
    OMAP_IE = 0x04,
    OMAP_STAT = 0x08,
    OMAP_SYSS = 0x10,
    OMAP_BUF = 0x14,
    OMAP_CNT = 0x18,
    OMAP_DATA = 0x1C,
    OMAP_SYSC = 0x20,
    OMAP_CON = 0x24,
    OMAP_OA = 0x28,
    OMAP_SA = 0x2C,
    OMAP_PSC = 0x30,
    OMAP_SCLL = 0x34,
    OMAP_SCLH = 0x38,
    OMAP_SYSTEST = 0x3C,
};

#define CON_EN 0x8000
#define CON_MST 0x0400
#define CON_TRX 0x0200
#define CON_STP 0x0002
#define CON_STT 0x0001
#define CON_WRITABLE 0xCF03 /* EN, BE, STB, MST, TRX, XA, STP, STT */

#define STAT_SBD 0x8000
#define STAT_BB 0x1000
#define STAT_ROVR 0x0800
#define STAT_XUDF 0x0400
#define STAT_XRDY 0x0010
#define STAT_RRDY 0x0008
#define STAT_ARDY 0x0004
#define STAT_NACK 0x0002
#define STAT_AL 0x0001
#define STAT_EVENTS (STAT_SBD | STAT_ROVR | STAT_XUDF | STAT_ARDY | STAT_NACK | STAT_AL)

#define SYSS_RDONE 0x0001
#define SYSC_SRST 0x0002

static bool omap_transmitting(const StandinOmapI2C *s)
{
    return (s->con & CON_TRX) != 0;
}

/* Forgets the transfer and releases the bus; the configuration stays. */
static void omap_i2c_idle(StandinOmapI2C *s)
{
    standin_i2c_stop(s->bus);
    s->stat = 0;
    s->active = false;
    s->remain = 0;
    s->fifo_len = 0;
}

void standin_omap_i2c_init(StandinOmapI2C *s, StandinI2CBus *bus)
{
    memset(s, 0, sizeof(*s));
    s->bus = bus;
}

static uint16_t omap_i2c_status(const StandinOmapI2C *s)
{
    uint16_t stat = s->stat & (STAT_EVENTS | STAT_BB);
    if (s->fifo_len) {
        stat |= STAT_RRDY;
    }
    if (s->active && omap_transmitting(s)) {
        stat |= STAT_XRDY;
    }
    return stat;
}

/* The wire is done: the stop goes out when STP asks for it. */
static void omap_i2c_finish(StandinOmapI2C *s)
{
    s->active = false;
    if (s->con & CON_STP) {
        standin_i2c_stop(s->bus);
        s->con &= (uint16_t)~CON_STP;
        s->stat &= (uint16_t)~STAT_BB;
    }
    s->stat |= STAT_ARDY;
}

/* Receive keeps the FIFO full while the wire owes bytes. */
static void omap_i2c_fill(StandinOmapI2C *s)
{
    while (s->active && s->remain && s->fifo_len < STANDIN_OMAP_I2C_FIFO) {
        s->fifo[s->fifo_len++] = standin_i2c_recv(s->bus);
        s->remain--;
    }
    if (s->active && !s->remain) {
        omap_i2c_finish(s);
    }
}

static void omap_i2c_start(StandinOmapI2C *s)
{
    s->con &= (uint16_t)~CON_STT;
    s->stat = (uint16_t)((s->stat & ~STAT_EVENTS) | STAT_BB);
    s->fifo_len = 0;
    s->remain = s->cnt;
    uint8_t addr_byte = (uint8_t)((s->sa & 0x7F) << 1 | (omap_transmitting(s) ? 0 : 1));
    if (!standin_i2c_start(s->bus, addr_byte)) {
        s->active = false;
        s->stat |= STAT_NACK;
        return;
    }
    s->active = true;
    if (omap_transmitting(s)) {
        if (!s->remain) {
            omap_i2c_finish(s);
        }
    } else {
        omap_i2c_fill(s);
    }
}

static void omap_i2c_write_con(StandinOmapI2C *s, uint16_t value)
{
    s->con = value & CON_WRITABLE;
    if (!(value & CON_EN)) {
        omap_i2c_idle(s);
        return;
    }
    if ((value & (CON_MST | CON_STT)) == (CON_MST | CON_STT)) {
        omap_i2c_start(s);
    } else if ((value & CON_STP) && !s->active && (s->stat & STAT_BB)) {
        omap_i2c_finish(s); /* the stop a driver sends after a NACK */
    }
}

static void omap_i2c_write_data(StandinOmapI2C *s, uint16_t value, unsigned size)
{
    if (!s->active || !omap_transmitting(s)) {
        return;
    }
    unsigned bytes = size == 1 ? 1 : 2;
    for (unsigned i = 0; i < bytes && s->remain; i++) {
        s->remain--;
        if (!standin_i2c_send(s->bus, (uint8_t)(value >> (8 * i)))) {
            s->active = false;
            s->stat |= STAT_NACK;
            return;
        }
    }
    if (!s->remain) {
        omap_i2c_finish(s);
    }
}

static uint16_t omap_i2c_read_data(StandinOmapI2C *s, unsigned size)
{
    unsigned take = size == 1 || s->fifo_len < 2 ? 1 : 2;
    if (!s->fifo_len) {
        return 0;
    }
    uint16_t value = s->fifo[0];
    if (take == 2) {
        value |= (uint16_t)(s->fifo[1] << 8);
    } else if (size != 1) {
        s->stat |= STAT_SBD;
    }
    s->fifo_len = (uint8_t)(s->fifo_len - take);
    memmove(s->fifo, s->fifo + take, s->fifo_len);
    omap_i2c_fill(s);
    return value;
}

uint64_t standin_omap_i2c_read(StandinOmapI2C *s, uint64_t offset, unsigned size)
{
    switch (offset) {
    case OMAP_REV:
        return STANDIN_OMAP_I2C_REV;
    case OMAP_IE:
        return s->ie;
    case OMAP_STAT:
        return omap_i2c_status(s);
    case OMAP_SYSS:
        return SYSS_RDONE;
    case OMAP_BUF:
        return s->buf;
    case OMAP_CNT:
        /* What the wire owes while it runs; the programmed length once done. */
        return s->active ? s->remain : s->cnt;
    case OMAP_DATA:
        return omap_i2c_read_data(s, size);
    case OMAP_CON:
        return s->con;
    case OMAP_OA:
        return s->oa;
    case OMAP_SA:
        return s->sa;
    case OMAP_PSC:
        return s->psc;
    case OMAP_SCLL:
        return s->scll;
    case OMAP_SCLH:
        return s->sclh;
    case OMAP_SYSTEST:
        return s->systest;
    default:
        return 0;
    }
}

void standin_omap_i2c_write(StandinOmapI2C *s, uint64_t offset, uint64_t value, unsigned size)
{
    uint16_t word = (uint16_t)value;
    switch (offset) {
    case OMAP_IE:
        s->ie = word & 0x003F;
        break;
    case OMAP_STAT:
        s->stat &= (uint16_t) ~(word & STAT_EVENTS);
        break;
    case OMAP_BUF:
        s->buf = word;
        break;
    case OMAP_CNT:
        s->cnt = word;
        break;
    case OMAP_DATA:
        omap_i2c_write_data(s, word, size);
        break;
    case OMAP_SYSC:
        if (word & SYSC_SRST) {
            standin_i2c_stop(s->bus);
            standin_omap_i2c_init(s, s->bus);
        }
        break;
    case OMAP_CON:
        omap_i2c_write_con(s, word);
        break;
    case OMAP_OA:
        s->oa = word & 0x03FF;
        break;
    case OMAP_SA:
        s->sa = word & 0x03FF;
        break;
    case OMAP_PSC:
        s->psc = word & 0x00FF;
        break;
    case OMAP_SCLL:
        s->scll = word & 0x00FF;
        break;
    case OMAP_SCLH:
        s->sclh = word & 0x00FF;
        break;
    case OMAP_SYSTEST:
        s->systest = word;
        break;
    default:
        break;
    }
}

static uint64_t omap_i2c_io_read(void *opaque, uint64_t offset, unsigned size)
{
    return standin_omap_i2c_read((StandinOmapI2C *)opaque, offset, size);
}

static void omap_i2c_io_write(void *opaque, uint64_t offset, uint64_t value, unsigned size)
{
    standin_omap_i2c_write((StandinOmapI2C *)opaque, offset, value, size);
}

const StandinIoOps standin_omap_i2c_ops = {
    .read = omap_i2c_io_read,
    .write = omap_i2c_io_write,
};
