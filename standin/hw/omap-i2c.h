/*
 * The OMAP I2C controller in master mode, as the OMAP technical reference
 * manuals' I2C chapter describes its revision 3.4: 16-bit registers 4 bytes
 * apart (REV, IE, STAT, SYSS, BUF, CNT, DATA, CON, OA, SA, PSC, SCLL, SCLH,
 * SYSTEST). A transfer starts when CON is written with STT; bytes move when
 * their register access happens, so the status after every step is final.
 *
 * Receive goes through a 4-byte FIFO that the controller keeps full while
 * the wire still owes bytes: CNT reads what the wire still owes during the
 * transfer and the programmed length again once the stop has gone out, and
 * STP stays set until then. A DATA read takes two bytes from the FIFO, or
 * the last one alone with SBD set.
 */
#ifndef STANDIN_HW_OMAP_I2C_H
#define STANDIN_HW_OMAP_I2C_H

#include <stdint.h>

#include "standin/hw/i2c.h"

#define STANDIN_OMAP_I2C_REGS_SIZE 0x40
#define STANDIN_OMAP_I2C_REV 0x34 /* major 3, minor 4 */
#define STANDIN_OMAP_I2C_FIFO 4

typedef struct StandinOmapI2C {
    StandinI2CBus *bus;
    uint16_t ie;
    uint16_t stat;
    uint16_t buf;
    uint16_t cnt; /* the programmed length */
    uint16_t con;
    uint16_t oa;
    uint16_t sa;
    uint16_t psc;
    uint16_t scll;
    uint16_t sclh;
    uint16_t systest;
    bool active;     /* a transfer owes bytes on the wire */
    uint16_t remain; /* bytes the wire still owes */
    uint8_t fifo[STANDIN_OMAP_I2C_FIFO];
    uint8_t fifo_len;
} StandinOmapI2C;

void standin_omap_i2c_init(StandinOmapI2C *s, StandinI2CBus *bus);
uint64_t standin_omap_i2c_read(StandinOmapI2C *s, uint64_t offset, unsigned size);
void standin_omap_i2c_write(StandinOmapI2C *s, uint64_t offset, uint64_t value, unsigned size);
extern const StandinIoOps standin_omap_i2c_ops;

#endif
