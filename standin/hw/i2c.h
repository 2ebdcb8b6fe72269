/*
 * The stand-in's I2C bus: the controllers drive it a byte at a time, the
 * way the wire does. A transfer starts with an address byte that picks a
 * slave (or none, and the address is not acknowledged), then moves bytes
 * in the direction the address's low bit gave, until a stop or a repeated
 * start.
 */
#ifndef STANDIN_HW_I2C_H
#define STANDIN_HW_I2C_H

#include <glib.h>
#include <stdint.h>

#include "standin/machine.h"
#include "util/error.h"
#include "util/macros.h"

#define STANDIN_I2C_BUS_NAME "i2c-bus.0"
#define STANDIN_I2C_REGFILE_DRIVER "ytest-i2c-regfile"
#define STANDIN_I2C_REGFILE_SIZE 256

typedef struct StandinI2CSlave StandinI2CSlave;
struct StandinI2CSlave {
    uint8_t addr; /* 7-bit */
    void (*start)(StandinI2CSlave *slave, bool read);
    /* Returns true when the slave acknowledges the byte. */
    bool (*send)(StandinI2CSlave *slave, uint8_t byte);
    uint8_t (*recv)(StandinI2CSlave *slave);
};

#define STANDIN_I2C_MAX_SLAVES 8

typedef struct StandinI2CBus {
    StandinI2CSlave *slaves[STANDIN_I2C_MAX_SLAVES]; /* not owned */
    unsigned slave_count;
    StandinI2CSlave *current; /* the addressed slave, or none */
} StandinI2CBus;

StandinI2CBus *standin_i2c_bus_new(StandinMachine *m);
/* False when the bus holds as many slaves as it can, or one at that address. */
bool standin_i2c_attach(StandinI2CBus *bus, StandinI2CSlave *slave);
/* The address byte of a start: false when no slave answers. */
bool standin_i2c_start(StandinI2CBus *bus, uint8_t addr_byte);
bool standin_i2c_send(StandinI2CBus *bus, uint8_t byte);
/* All ones when no slave is addressed, as an idle bus reads. */
uint8_t standin_i2c_recv(StandinI2CBus *bus);
void standin_i2c_stop(StandinI2CBus *bus);

/* The register file: 256 bytes, a pointer set by a write's first byte. */
typedef struct StandinI2CRegFile {
    StandinI2CSlave slave;
    uint8_t regs[STANDIN_I2C_REGFILE_SIZE];
    uint8_t pointer;
    bool pointer_set; /* the running write has set the pointer */
} StandinI2CRegFile;

void standin_i2c_regfile_init(StandinI2CRegFile *rf, uint8_t addr);

#endif
