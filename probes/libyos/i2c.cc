/*
 * The adapter-independent I2C layer: register-style helpers over the
 * adapter's whole-message send and receive. A register read is two
 * messages (the register byte, then a receive), a register write one
 * message with the register byte in front, as register-file devices on the
 * bus expect.
 */
#include "probes/libyos/i2c.h"

#include <glib.h>
#include <string.h>

/* The sizes the machine objects that embed these records are laid out for. */
static_assert(sizeof(void *) != 8 || sizeof(YI2CDevice) == 56);
static_assert(sizeof(void *) != 8 || sizeof(YI2CAdapter) == 72);

void yi2c_send(YI2CDevice *dev, const uint8_t *buf, uint16_t len)
{
    dev->bus->send(dev->bus, dev->addr, buf, len);
}

void yi2c_recv(YI2CDevice *dev, uint8_t *buf, uint16_t len)
{
    dev->bus->recv(dev->bus, dev->addr, buf, len);
}

void i2c_read_block(YI2CDevice *dev, uint8_t reg, uint8_t *buf, uint16_t len)
{
    yi2c_send(dev, &reg, 1);
    yi2c_recv(dev, buf, len);
}

void i2c_write_block(YI2CDevice *dev, uint8_t reg, const uint8_t *buf, uint16_t len)
{
    g_autofree uint8_t *msg = (uint8_t *)g_malloc(len + 1);
    msg[0] = reg;
    if (len) {
        memcpy(msg + 1, buf, len);
    }
    yi2c_send(dev, msg, len + 1);
}

uint8_t i2c_get8(YI2CDevice *dev, uint8_t reg)
{
    uint8_t value;
    i2c_read_block(dev, reg, &value, 1);
    return value;
}

uint16_t i2c_get16(YI2CDevice *dev, uint8_t reg)
{
    uint8_t bytes[2];
    i2c_read_block(dev, reg, bytes, 2);
    return (uint16_t)(bytes[0] << 8 | bytes[1]);
}

void i2c_set8(YI2CDevice *dev, uint8_t reg, uint8_t value)
{
    i2c_write_block(dev, reg, &value, 1);
}

void i2c_set16(YI2CDevice *dev, uint8_t reg, uint16_t value)
{
    uint8_t bytes[2] = {(uint8_t)(value >> 8), (uint8_t)value};
    i2c_write_block(dev, reg, bytes, 2);
}

void *i2c_device_create(void *i2c_bus, YGuestAllocator *alloc, void *addr)
{
    (void)alloc;
    YI2CDevice *dev = g_new0(YI2CDevice, 1);
    dev->bus = (YI2CBus *)i2c_bus;
    dev->addr = addr ? ((YI2CAddress *)addr)->addr : 0;
    return &dev->obj;
}

void add_yi2c_address(YOSGraphEdgeOptions *opts, YI2CAddress *addr)
{
    g_assert(addr);
    opts->arg = addr;
    opts->size_arg = sizeof(YI2CAddress);
}
