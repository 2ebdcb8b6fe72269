/*
 * The i.MX I2C controller model. Setting MSTA makes a start (and the bus
 * busy), clearing it a stop; in transmit mode a data write sends the byte
 * (the first after a start is the address) and sets IIF with RXAK from the
 * slave's acknowledge; in receive mode a data read returns the byte
 * received last and, while the controller is still master, receives the
 * next one, which is why a driver begins a receive with a dummy read.
 * IIF and IAL are cleared by writing 0 to them.
 */
#include "standin/hw/imx-i2c.h"

#include <string.h>

enum {
    IMX_IADR = 0x00,
    IMX_IFDR = 0x04,
    IMX_I2CR = 0x08,
    IMX_I2SR = 0x0C,
    IMX_I2DR = 0x10,
};

#define I2CR_IEN 0x80
#define I2CR_MSTA 0x20
#define I2CR_MTX 0x10
#define I2CR_RSTA 0x04

#define I2SR_ICF 0x80
#define I2SR_IBB 0x20
#define I2SR_IAL 0x10
#define I2SR_SRW 0x04
#define I2SR_IIF 0x02
#define I2SR_RXAK 0x01
#define I2SR_W0C (I2SR_IAL | I2SR_IIF)

void standin_imx_i2c_init(StandinImxI2C *s, StandinI2CBus *bus)
{
    memset(s, 0, sizeof(*s));
    s->bus = bus;
    s->i2sr = I2SR_ICF;
}

static void imx_i2c_byte_done(StandinImxI2C *s, bool acked)
{
    s->i2sr = (uint8_t)((s->i2sr & ~I2SR_RXAK) | I2SR_ICF | I2SR_IIF | (acked ? 0 : I2SR_RXAK));
}

static void imx_i2c_stop(StandinImxI2C *s)
{
    standin_i2c_stop(s->bus);
    s->i2sr &= (uint8_t)~I2SR_IBB;
    s->address_phase = false;
}

static void imx_i2c_write_control(StandinImxI2C *s, uint8_t value)
{
    uint8_t old = s->i2cr;
    s->i2cr = value & (uint8_t)~I2CR_RSTA;
    if (!(value & I2CR_IEN)) {
        imx_i2c_stop(s);
        s->i2sr = I2SR_ICF;
        return;
    }
    bool start = (value & I2CR_MSTA) && (!(old & I2CR_MSTA) || (value & I2CR_RSTA));
    if (start) {
        s->i2sr |= I2SR_IBB;
        s->address_phase = true;
    } else if ((old & I2CR_MSTA) && !(value & I2CR_MSTA)) {
        imx_i2c_stop(s);
    }
}

static void imx_i2c_write_data(StandinImxI2C *s, uint8_t value)
{
    s->i2dr = value;
    if (!(s->i2cr & I2CR_MSTA) || !(s->i2cr & I2CR_MTX)) {
        return;
    }
    bool acked;
    if (s->address_phase) {
        s->address_phase = false;
        acked = standin_i2c_start(s->bus, value);
        s->i2sr = (uint8_t)((s->i2sr & ~I2SR_SRW) | ((value & 1) ? I2SR_SRW : 0));
    } else {
        acked = standin_i2c_send(s->bus, value);
    }
    imx_i2c_byte_done(s, acked);
}

static uint8_t imx_i2c_read_data(StandinImxI2C *s)
{
    uint8_t value = s->i2dr;
    if ((s->i2cr & I2CR_MSTA) && !(s->i2cr & I2CR_MTX)) {
        s->i2dr = standin_i2c_recv(s->bus);
        imx_i2c_byte_done(s, true);
    }
    return value;
}

uint64_t standin_imx_i2c_read(StandinImxI2C *s, uint64_t offset, unsigned size)
{
    (void)size;
    switch (offset) {
    case IMX_IADR:
        return s->iadr;
    case IMX_IFDR:
        return s->ifdr;
    case IMX_I2CR:
        return s->i2cr;
    case IMX_I2SR:
        return s->i2sr;
    case IMX_I2DR:
        return imx_i2c_read_data(s);
    default:
        return 0;
    }
}

void standin_imx_i2c_write(StandinImxI2C *s, uint64_t offset, uint64_t value, unsigned size)
{
    (void)size;
    uint8_t byte = (uint8_t)value;
    switch (offset) {
    case IMX_IADR:
        s->iadr = byte & 0xFE;
        break;
    case IMX_IFDR:
        s->ifdr = byte & 0x3F;
        break;
    case IMX_I2CR:
        imx_i2c_write_control(s, byte);
        break;
    case IMX_I2SR:
        s->i2sr &= (uint8_t)(byte | ~I2SR_W0C); /* only IIF and IAL, by writing 0 */
        break;
    case IMX_I2DR:
        imx_i2c_write_data(s, byte);
        break;
    default:
        break;
    }
}

static uint64_t imx_i2c_io_read(void *opaque, uint64_t offset, unsigned size)
{
    return standin_imx_i2c_read((StandinImxI2C *)opaque, offset, size);
}

static void imx_i2c_io_write(void *opaque, uint64_t offset, uint64_t value, unsigned size)
{
    standin_imx_i2c_write((StandinImxI2C *)opaque, offset, value, size);
}

const StandinIoOps standin_imx_i2c_ops = {
    .read = imx_i2c_io_read,
    .write = imx_i2c_io_write,
};
