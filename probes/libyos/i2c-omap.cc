/*
 * The OMAP I2C adapter driver: a whole message per transfer, the length
 * in the count register and the transfer started and stopped by one
 * control write, data moved 16 bits at a time through the data register.
 * Every step checks the status the controller must show by then; the
 * receive side also checks what the count and the stop bit read while the
 * controller's FIFO drains, and that a lone last byte comes with the
 * single-byte bit. start_hw checks the controller's revision.
 */
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "probes/core/libytest.h"
#include "probes/libyos/i2c-messages.h"
#include "probes/libyos/i2c.h"
#include "probes/libyos/yos-node-files-internal.h"
#include "util/macros.h"

enum OmapI2CRegisters {
    OMAP_I2C_REV = 0x00,
    OMAP_I2C_STAT = 0x08,
    OMAP_I2C_CNT = 0x18,
    OMAP_I2C_DATA = 0x1C,
    OMAP_I2C_CON = 0x24,
    OMAP_I2C_SA = 0x2C,
};

#define OMAP_I2C_STAT_NACK 0x0002
#define OMAP_I2C_STAT_RRDY 0x0008
#define OMAP_I2C_STAT_XRDY 0x0010
#define OMAP_I2C_STAT_ROVR 0x0800
#define OMAP_I2C_STAT_SBD 0x8000

#define OMAP_I2C_CON_STT 0x0001
#define OMAP_I2C_CON_STP 0x0002
#define OMAP_I2C_CON_TRX 0x0200
#define OMAP_I2C_CON_MST 0x0400
#define OMAP_I2C_CON_I2C_EN 0x8000

/* The receive FIFO the count runs ahead of while the wire still owes bytes. */
#define OMAP_I2C_FIFO 4

static YOmapI2C *omap_of(YI2CBus *bus)
{
    return container_of(bus, YOmapI2C, bus);
}

static uint16_t omap_read(YOmapI2C *s, uint32_t reg)
{
    return ytest_readw(s->bus.yts, s->addr + reg);
}

static void omap_write(YOmapI2C *s, uint32_t reg, uint16_t value)
{
    ytest_writew(s->bus.yts, s->addr + reg, value);
}

static void omap_i2c_set_slave_addr(YOmapI2C *s, uint8_t addr)
{
    omap_write(s, OMAP_I2C_SA, addr);
    uint16_t data = omap_read(s, OMAP_I2C_SA);
    g_assert(data == addr);
}

static void omap_i2c_send(YI2CBus *bus, uint8_t addr, const uint8_t *buf, uint16_t len)
{
    YOmapI2C *s = omap_of(bus);
    omap_i2c_set_slave_addr(s, addr);
    omap_write(s, OMAP_I2C_CNT, len);
    omap_write(s, OMAP_I2C_CON,
               OMAP_I2C_CON_I2C_EN | OMAP_I2C_CON_MST | OMAP_I2C_CON_TRX | OMAP_I2C_CON_STP |
                   OMAP_I2C_CON_STT);
    uint16_t data = omap_read(s, OMAP_I2C_CON);
    g_assert((data & OMAP_I2C_CON_STP) != 0);
    data = omap_read(s, OMAP_I2C_STAT);
    g_assert((data & OMAP_I2C_STAT_NACK) == 0);
    while (len > 1) {
        data = omap_read(s, OMAP_I2C_STAT);
        g_assert((data & OMAP_I2C_STAT_XRDY) != 0);
        omap_write(s, OMAP_I2C_DATA, (uint16_t)(buf[0] | buf[1] << 8));
        buf += 2;
        len -= 2;
    }
    if (len) {
        data = omap_read(s, OMAP_I2C_STAT);
        g_assert((data & OMAP_I2C_STAT_XRDY) != 0);
        omap_write(s, OMAP_I2C_DATA, buf[0]);
    }
    data = omap_read(s, OMAP_I2C_CON);
    g_assert((data & OMAP_I2C_CON_STP) == 0);
}

/* Before each data read: the count and the stop bit while the FIFO drains. */
static void omap_i2c_check_progress(YOmapI2C *s, uint16_t len, uint16_t orig_len)
{
    uint16_t data = omap_read(s, OMAP_I2C_CON);
    if (len > OMAP_I2C_FIFO) {
        g_assert((data & OMAP_I2C_CON_STP) != 0);
        data = omap_read(s, OMAP_I2C_CNT);
        g_assert(data == len - 4);
    } else {
        g_assert((data & OMAP_I2C_CON_STP) == 0);
        data = omap_read(s, OMAP_I2C_CNT);
        g_assert(data == orig_len);
    }
    data = omap_read(s, OMAP_I2C_STAT);
    g_assert((data & OMAP_I2C_STAT_RRDY) != 0);
    g_assert((data & OMAP_I2C_STAT_ROVR) == 0);
}

static void omap_i2c_recv(YI2CBus *bus, uint8_t addr, uint8_t *buf, uint16_t len)
{
    YOmapI2C *s = omap_of(bus);
    uint16_t orig_len = len;
    omap_i2c_set_slave_addr(s, addr);
    omap_write(s, OMAP_I2C_CNT, len);
    omap_write(s, OMAP_I2C_CON,
               OMAP_I2C_CON_I2C_EN | OMAP_I2C_CON_MST | OMAP_I2C_CON_STP | OMAP_I2C_CON_STT);
    uint16_t data = omap_read(s, OMAP_I2C_STAT);
    g_assert((data & OMAP_I2C_STAT_NACK) == 0);
    while (len) {
        omap_i2c_check_progress(s, len, orig_len);
        data = omap_read(s, OMAP_I2C_DATA);
        uint16_t stat = omap_read(s, OMAP_I2C_STAT);
        if (len == 1) {
            g_assert((stat & OMAP_I2C_STAT_SBD) != 0);
            *buf++ = (uint8_t)data;
            len--;
        } else {
            *buf++ = (uint8_t)data;
            *buf++ = (uint8_t)(data >> 8);
            len -= 2;
        }
    }
    data = omap_read(s, OMAP_I2C_CON);
    g_assert((data & OMAP_I2C_CON_STP) == 0);
}

static void omap_i2c_start_hw(YOSGraphObject *obj)
{
    YOmapI2C *s = (YOmapI2C *)obj;
    uint16_t data = omap_read(s, OMAP_I2C_REV);
    g_assert(data == 0x34);
}

static void *omap_i2c_get_driver(void *obj, const char *interface)
{
    YOmapI2C *s = (YOmapI2C *)obj;
    if (strcmp(interface, "i2c-bus") == 0) {
        return &s->bus;
    }
    fprintf(stderr, YI2C_MSG_NOT_PRESENT_OMAP, interface);
    g_assert_not_reached();
}

void omap_i2c_init(YOmapI2C *s, YTestState *yts, uint64_t addr)
{
    s->bus.send = omap_i2c_send;
    s->bus.recv = omap_i2c_recv;
    s->bus.yts = yts;
    s->addr = addr;
    s->obj.get_driver = omap_i2c_get_driver;
    s->obj.start_hw = omap_i2c_start_hw;
}

void i2c_omap_register_nodes(void)
{
    yos_node_create_driver("omap_i2c", nullptr);
    yos_node_produces("omap_i2c", "i2c-bus");
}
