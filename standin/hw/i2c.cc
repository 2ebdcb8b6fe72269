/*
 * The I2C bus and the stand-in's register-file slave, a device of its own
 * for the tests: 256 byte registers at an address; a write's first byte
 * sets the register pointer and later bytes fill registers from it, a read
 * returns registers from the pointer, both moving the pointer on by one per
 * byte and wrapping at the end.
 */
#include "standin/hw/i2c.h"

#include <string.h>

#include "standin/board-messages.h"
#include "standin/board.h"
#include "standin/options-messages.h"
#include "standin/options.h"

// Routes byte transfers from a controller to whichever attached slave matches the start's address
// byte, and implements a register-file slave on top of that. A start records the slave in the
// bus's current field, sends and receives go through its callbacks, and a stop clears the field.
// Slaves must therefore be attached, with their callbacks set, before a start can find them.
StandinI2CBus *standin_i2c_bus_new(StandinMachine *m)
{
    return (StandinI2CBus *)standin_device_state_new(m, sizeof(StandinI2CBus));
}

// Refusing a second slave at the same address means a start has at most one match. The bus stores
// the pointer, so the slave must outlive it.
bool standin_i2c_attach(StandinI2CBus *bus, StandinI2CSlave *slave)
{
    if (bus->slave_count == STANDIN_I2C_MAX_SLAVES) {
        return false;
    }
    for (unsigned i = 0; i < bus->slave_count; i++) {
        if (bus->slaves[i]->addr == slave->addr) {
            return false;
        }
    }
    bus->slaves[bus->slave_count++] = slave;
    return true;
}

bool standin_i2c_start(StandinI2CBus *bus, uint8_t addr_byte)
{
    // Cleared first, so after an unanswered address sends are not acknowledged and receives give
    // 0xFF.
    bus->current = nullptr;
    for (unsigned i = 0; i < bus->slave_count; i++) {
        StandinI2CSlave *slave = bus->slaves[i];
        // The upper seven bits are the address and the low bit means read: 0xA1 is a read from
        // 0x50.
        if (slave->addr == addr_byte >> 1) {
            bus->current = slave;
            slave->start(slave, addr_byte & 1);
            return true;
        }
    }
    return false;
}

bool standin_i2c_send(StandinI2CBus *bus, uint8_t byte)
{
    return bus->current && bus->current->send(bus->current, byte);
}

uint8_t standin_i2c_recv(StandinI2CBus *bus)
{
    return bus->current ? bus->current->recv(bus->current) : 0xFF;
}

// The slave gets no call here, so the register file keeps its pointer between transfers.
void standin_i2c_stop(StandinI2CBus *bus)
{
    bus->current = nullptr;
}

static StandinI2CRegFile *regfile_of(StandinI2CSlave *slave)
{
    return container_of(slave, StandinI2CRegFile, slave);
}

static void regfile_start(StandinI2CSlave *slave, bool read)
{
    StandinI2CRegFile *rf = regfile_of(slave);
    // A read keeps the pointer, which lets a driver write a register number and then read from it
    // after a repeated start.
    if (!read) {
        rf->pointer_set = false;
    }
}

static bool regfile_send(StandinI2CSlave *slave, uint8_t byte)
{
    StandinI2CRegFile *rf = regfile_of(slave);
    if (!rf->pointer_set) {
        rf->pointer = byte;
        rf->pointer_set = true;
    } else {
        // The 8-bit pointer goes from 255 to 0 by itself, so it stays within the 256 registers.
        rf->regs[rf->pointer++] = byte;
    }
    return true;
}

static uint8_t regfile_recv(StandinI2CSlave *slave)
{
    StandinI2CRegFile *rf = regfile_of(slave);
    return rf->regs[rf->pointer++];
}

void standin_i2c_regfile_init(StandinI2CRegFile *rf, uint8_t addr)
{
    memset(rf, 0, sizeof(*rf));
    rf->slave.addr = addr;
    rf->slave.start = regfile_start;
    rf->slave.send = regfile_send;
    rf->slave.recv = regfile_recv;
}

/* A 7-bit address, decimal or hexadecimal with "0x". */
static bool regfile_address(const char *text, uint8_t *addr, Error **errp)
{
    guint64 value = 0;
    bool hex = text && g_str_has_prefix(text, "0x");
    // "0x50" and "80" give the same address; anything above 0x7F, or a missing property, is an
    // error.
    if (!text || !g_ascii_string_to_unsigned(hex ? text + 2 : text, hex ? 16 : 10, 0, 0x7F,
                                             &value, nullptr)) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "address", text ? text : "");
        return false;
    }
    *addr = (uint8_t)value;
    return true;
}

StandinObject *standin_i2c_regfile_create(StandinMachine *m, const char *path,
                                          GHashTable *props, Error **errp)
{
    static const char *const keys[] = {"id", "bus", "address", nullptr};
    if (!standin_check_keys(STANDIN_I2C_REGFILE_DRIVER, props, keys, errp)) {
        return nullptr;
    }
    const char *bus = (const char *)g_hash_table_lookup(props, "bus");
    // The bus property may be left out, but a given name must match and the machine must have a
    // bus.
    if (!m->i2c_bus || (bus && strcmp(bus, STANDIN_I2C_BUS_NAME) != 0)) {
        error_setg(errp, STANDIN_MSG_I2C_NO_BUS, bus ? bus : STANDIN_I2C_BUS_NAME);
        return nullptr;
    }
    const char *text = (const char *)g_hash_table_lookup(props, "address");
    uint8_t addr;
    if (!regfile_address(text, &addr, errp)) {
        return nullptr;
    }
    StandinI2CRegFile *rf =
        (StandinI2CRegFile *)standin_device_state_new(m, sizeof(StandinI2CRegFile));
    standin_i2c_regfile_init(rf, addr);
    // The bus keeps a pointer into rf, which is why rf is machine device state and not a local
    // variable.
    if (!standin_i2c_attach(m->i2c_bus, &rf->slave)) {
        error_setg(errp, STANDIN_MSG_BAD_VALUE, "address", text);
        return nullptr;
    }
    return standin_object_add(m, path, 0, 0);
}
