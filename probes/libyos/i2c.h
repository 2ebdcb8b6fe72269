/*
 * I2C as the guest drivers see it: an adapter offers whole-message send and
 * receive to a 7-bit address ("i2c-bus"), and a device on that bus offers
 * register-style access on top, the register number going out as the
 * first byte of a message. The adapter drivers for the i.MX and OMAP
 * controllers sit behind the same bus operations and are embedded in the
 * machines that have them.
 */
#ifndef PROBES_LIBYOS_I2C_H
#define PROBES_LIBYOS_I2C_H

#include <stdint.h>

#include "probes/libyos/yos-graph.h"

typedef struct YTestState YTestState;
typedef struct YGuestAllocator YGuestAllocator;
typedef struct YI2CBus YI2CBus;

/* The interface "i2c-bus". */
struct YI2CBus {
    void (*send)(YI2CBus *bus, uint8_t addr, const uint8_t *buf, uint16_t len);
    void (*recv)(YI2CBus *bus, uint8_t addr, uint8_t *buf, uint16_t len);
    YTestState *yts;
};

typedef struct YI2CDevice {
    YOSGraphObject obj;
    YI2CBus *bus;
    uint8_t addr; /* 7-bit device address */
} YI2CDevice;

/* The 1-byte argument of an edge to an I2C device. */
typedef struct YI2CAddress {
    uint8_t addr;
} YI2CAddress;

/* An adapter embedded in a machine; its base is the register window's. */
typedef struct YI2CAdapter {
    YOSGraphObject obj;
    YI2CBus bus;
    uint64_t addr;
} YI2CAdapter;
typedef YI2CAdapter YImxI2C;
typedef YI2CAdapter YOmapI2C;

void yi2c_send(YI2CDevice *dev, const uint8_t *buf, uint16_t len);
void yi2c_recv(YI2CDevice *dev, uint8_t *buf, uint16_t len);

void i2c_read_block(YI2CDevice *dev, uint8_t reg, uint8_t *buf, uint16_t len);
void i2c_write_block(YI2CDevice *dev, uint8_t reg, const uint8_t *buf, uint16_t len);
uint8_t i2c_get8(YI2CDevice *dev, uint8_t reg);
uint16_t i2c_get16(YI2CDevice *dev, uint8_t reg);
void i2c_set8(YI2CDevice *dev, uint8_t reg, uint8_t value);
void i2c_set16(YI2CDevice *dev, uint8_t reg, uint16_t value);

/* A driver constructor: the parent is the "i2c-bus", the argument a YI2CAddress or none. */
void *i2c_device_create(void *i2c_bus, YGuestAllocator *alloc, void *addr);
void add_yi2c_address(YOSGraphEdgeOptions *opts, YI2CAddress *addr);

/* Fill an adapter embedded in a machine; base is its register window. */
void imx_i2c_init(YImxI2C *s, YTestState *yts, uint64_t addr);
/* The same for the OMAP controller, whose start_hw checks its revision. */
void omap_i2c_init(YOmapI2C *s, YTestState *yts, uint64_t addr);

#endif
