/*
 * The i.MX I2C controller in master mode, as the i.MX25 reference manual's
 * I2C chapter describes it: 16-bit registers 4 bytes apart (address,
 * frequency divider, control I2CR, status I2SR, data I2DR), of which the
 * low byte counts. Each byte moves when its register access happens, so
 * the status after every step is already final.
 */
#ifndef STANDIN_HW_IMX_I2C_H
#define STANDIN_HW_IMX_I2C_H

#include <stdint.h>

#include "standin/hw/i2c.h"

#define STANDIN_IMX_I2C_REGS_SIZE 0x14

typedef struct StandinImxI2C {
    StandinI2CBus *bus;
    uint8_t iadr;
    uint8_t ifdr;
    uint8_t i2cr;
    uint8_t i2sr;
    uint8_t i2dr;
    bool address_phase; /* the next byte written after a start is the address */
} StandinImxI2C;

void standin_imx_i2c_init(StandinImxI2C *s, StandinI2CBus *bus);
uint64_t standin_imx_i2c_read(StandinImxI2C *s, uint64_t offset, unsigned size);
void standin_imx_i2c_write(StandinImxI2C *s, uint64_t offset, uint64_t value, unsigned size);
extern const StandinIoOps standin_imx_i2c_ops;

#endif
