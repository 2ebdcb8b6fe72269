/*
 * The i.MX I2C adapter driver: whole messages moved a byte at a time
 * through the controller's control, status and data registers, with the
 * status checked after every step. A receive starts with a dummy data read
 * (which makes the controller clock in the first byte) and sets the
 * no-acknowledge bit up front for a single byte.
 */
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "probes/libyos/i2c-messages.h"
#include "probes/libyos/i2c.h"
#include "probes/libyos/yos-node-files-internal.h"
#include "util/macros.h"

enum {
    I2CR = 0x08,
    I2SR = 0x0C,
    I2DR = 0x10,
};

#define I2CR_IEN 0x80
#define I2CR_IIEN 0x40
#define I2CR_MSTA 0x20
#define I2CR_MTX 0x10
#define I2CR_TXAK 0x08

#define I2SR_IBB 0x20
#define I2SR_IIF 0x02
#define I2SR_RXAK 0x01

static YImxI2C *imx_of(YI2CBus *bus)
{
    return container_of(bus, YImxI2C, bus);
}

static uint8_t imx_status(YImxI2C *s)
{
    return ytest_readb(s->bus.yts, s->addr + I2SR);
}

static void imx_write(YImxI2C *s, uint32_t reg, uint8_t value)
{
    ytest_writeb(s->bus.yts, s->addr + reg, value);
}

/* A byte's end: the interrupt bit set and acknowledged, then cleared. */
static void imx_byte_sent(YImxI2C *s)
{
    uint8_t status = imx_status(s);
    g_assert((status & I2SR_IIF) != 0);
    g_assert((status & I2SR_RXAK) == 0);
    imx_write(s, I2SR, 0);
    status = imx_status(s);
    g_assert((status & I2SR_IIF) == 0);
}

static void imx_start(YImxI2C *s, uint8_t addr_byte)
{
    imx_write(s, I2CR, I2CR_IEN | I2CR_IIEN | I2CR_MSTA | I2CR_MTX | I2CR_TXAK);
    uint8_t status = imx_status(s);
    g_assert((status & I2SR_IBB) != 0);
    imx_write(s, I2DR, addr_byte);
    imx_byte_sent(s);
}

static void imx_send(YI2CBus *bus, uint8_t addr, const uint8_t *buf, uint16_t len)
{
    YImxI2C *s = imx_of(bus);
    if (len == 0) {
        return;
    }
    imx_start(s, (uint8_t)(addr << 1));
    for (uint16_t i = 0; i < len; i++) {
        uint8_t status = imx_status(s);
        g_assert((status & I2SR_IBB) != 0);
        imx_write(s, I2DR, buf[i]);
        imx_byte_sent(s);
    }
    imx_write(s, I2CR, I2CR_IEN | I2CR_IIEN | I2CR_TXAK);
    uint8_t status = imx_status(s);
    g_assert((status & I2SR_IBB) == 0);
}

static void imx_recv(YI2CBus *bus, uint8_t addr, uint8_t *buf, uint16_t len)
{
    YImxI2C *s = imx_of(bus);
    if (len == 0) {
        return;
    }
    imx_start(s, (uint8_t)(addr << 1 | 1));
    uint8_t ctrl = I2CR_IEN | I2CR_IIEN | I2CR_MSTA | (len == 1 ? I2CR_TXAK : 0);
    imx_write(s, I2CR, ctrl);
    uint8_t status = imx_status(s);
    g_assert((status & I2SR_IBB) != 0);
    ytest_readb(s->bus.yts, s->addr + I2DR); /* the dummy read starts the transfer */
    status = imx_status(s);
    g_assert((status & I2SR_IIF) != 0);
    imx_write(s, I2SR, 0);
    status = imx_status(s);
    g_assert((status & I2SR_IIF) == 0);
    for (uint16_t i = 0; i < len; i++) {
        status = imx_status(s);
        g_assert((status & I2SR_IBB) != 0);
        bool last = i == len - 1;
        ctrl = last ? (uint8_t)(ctrl & ~(I2CR_MSTA | I2CR_MTX)) : (uint8_t)(ctrl | I2CR_TXAK);
        imx_write(s, I2CR, ctrl);
        buf[i] = ytest_readb(s->bus.yts, s->addr + I2DR);
        if (!last) {
            status = imx_status(s);
            g_assert((status & I2SR_IIF) != 0);
            imx_write(s, I2SR, 0);
        }
        status = imx_status(s);
        g_assert((status & I2SR_IIF) == 0);
    }
    status = imx_status(s);
    g_assert((status & I2SR_IBB) == 0);
}

static void *imx_i2c_get_driver(void *obj, const char *interface)
{
    YImxI2C *s = (YImxI2C *)obj;
    if (strcmp(interface, "i2c-bus") == 0) {
        return &s->bus;
    }
    fprintf(stderr, YI2C_MSG_NOT_PRESENT_IMX, interface);
    g_assert_not_reached();
}

void imx_i2c_init(YImxI2C *s, YTestState *yts, uint64_t addr)
{
    s->bus.send = imx_send;
    s->bus.recv = imx_recv;
    s->bus.yts = yts;
    s->addr = addr;
    s->obj.get_driver = imx_i2c_get_driver;
}

void i2c_imx_register_nodes(void)
{
    yos_node_create_driver("imx.i2c", nullptr);
    yos_node_produces("imx.i2c", "i2c-bus");
}
