/*
 * The PC board of the stand-in: the I/O APIC, whose input lines the checks
 * intercept, a 16550-style first serial port that passes transmitted bytes
 * to the "-serial" chardev and always reports an empty transmitter, the
 * firmware configuration device, and the PCI host bridge.
 *
 * The host bridge takes configuration mechanism #1 of PCI Local Bus 3.0:
 * CONFIG_ADDRESS at 0xCF8 (32-bit accesses only; enable bit
 * 31, bus, device, function and register number, the two low bits and
 * bits 30 to 24 read as 0) and CONFIG_DATA at 0xCFC to 0xCFF, whose byte
 * address picks the bytes of the register. One deviation: the low two bits
 * written to CONFIG_ADDRESS are kept, unseen, and added to the offset
 * (offset = (address & 0xFF) + (port - 0xCFC)), so a guest that puts the
 * whole offset into the address and always uses 0xCFC reaches the same
 * bytes as one that follows the standard. PCI I/O space is the port
 * space; PCI memory is reached at the same addresses in the board's window
 * [0xE0000000, 4 GiB), which covers RAM there as a PC's memory hole does.
 *
 * The "pc" machines also have the board's PCI hot-plug eject register, a
 * convention of the board that no public standard defines: a 32-bit write
 * to port 0xAE08 ejects, on the host's bus, the device of every slot whose
 * bit is set, once a device_del has asked for it; only then is the device
 * removed and "DEVICE_DELETED" sent.
 */
#include <string.h>

#include "standin/board-messages.h"
#include "standin/board.h"
#include "standin/hw/fw-cfg.h"
#include "standin/hw/pci.h"
#include "standin/migration.h"

#define UART_THR 0 /* transmit holding register (write) */
#define UART_LSR 5 /* line status register */
#define UART_LSR_TEMT 0x40
#define UART_LSR_THRE 0x20
#define UART_REGS 8

#define PC_CONFIG_ADDRESS 0xcf8
#define PC_CONFIG_DATA 0xcfc
#define PC_CONFIG_ENABLE 0x80000000u
#define PC_CONFIG_KEPT 0x80ffffffu /* bits 30 to 24 are reserved */
#define PC_CONFIG_HIDDEN 0x3u      /* kept, but read as 0 */
#define PC_PCI_MEM_START 0xe0000000ULL
#define PC_PCI_MEM_END 0x100000000ULL
#define PC_EJECT_PORT 0xae08

typedef struct StandinSerial {
    StandinSerialSink sink;
    uint8_t regs[UART_REGS];
} StandinSerial;

static uint64_t standin_serial_read(void *opaque, uint64_t offset, unsigned)
{
    StandinSerial *serial = (StandinSerial *)opaque;
    switch (offset) {
    case UART_THR:
        return 0; /* nothing is ever received */
    case UART_LSR:
        return UART_LSR_TEMT | UART_LSR_THRE;
    default:
        return serial->regs[offset];
    }
}

static void standin_serial_write(void *opaque, uint64_t offset, uint64_t value, unsigned)
{
    StandinSerial *serial = (StandinSerial *)opaque;
    switch (offset) {
    case UART_THR:
        if (serial->sink.write) {
            serial->sink.write(serial->sink.opaque, (uint8_t)value);
        }
        break;
    case UART_LSR:
        break;
    default:
        serial->regs[offset] = (uint8_t)value;
        break;
    }
}

static const StandinIoOps standin_serial_ops = {
    .read = standin_serial_read,
    .write = standin_serial_write,
};

/* The I/O APIC's state is the level of each input line. */
static size_t standin_ioapic_state_size(void *opaque)
{
    return ((StandinObject *)opaque)->in.count;
}

static void standin_ioapic_state_save(void *opaque, GByteArray *out)
{
    StandinObject *ioapic = (StandinObject *)opaque;
    for (int i = 0; i < ioapic->in.count; i++) {
        standin_put_u8(out, ioapic->in.levels[i]);
    }
}

static bool standin_ioapic_state_check(void *opaque, const uint8_t *data, size_t len,
                                       Error **errp)
{
    for (size_t i = 0; i < len; i++) {
        if (data[i] > 1) {
            error_setg(errp, STANDIN_MSG_STATE_MISMATCH, ((StandinObject *)opaque)->path);
            return false;
        }
    }
    return true;
}

/* Levels come back as they were; what they drive has its own state. */
static void standin_ioapic_state_load(void *opaque, const uint8_t *data, size_t len)
{
    StandinObject *ioapic = (StandinObject *)opaque;
    for (size_t i = 0; i < len; i++) {
        ioapic->in.levels[i] = data[i];
    }
}

static const StandinSectionOps standin_ioapic_state_ops = {
    .type = "ioapic",
    .size = standin_ioapic_state_size,
    .save = standin_ioapic_state_save,
    .check = standin_ioapic_state_check,
    .load = standin_ioapic_state_load,
};

void standin_pc_init(StandinMachine *m, const StandinSerialSink *sink)
{
    StandinObject *ioapic = standin_object_add(m, STANDIN_IOAPIC_PATH, STANDIN_IOAPIC_LINES, 0);
    standin_section_register(m, STANDIN_IOAPIC_PATH, ioapic, &standin_ioapic_state_ops, ioapic);

    StandinSerial *serial = (StandinSerial *)standin_device_state_new(m, sizeof(StandinSerial));
    if (sink) {
        serial->sink = *sink;
    }
    standin_section_register_plain(m, "serial@0x3f8", nullptr, "uart", serial->regs,
                                   sizeof(serial->regs));
    standin_port_map(m, STANDIN_COM1_BASE, UART_REGS, &standin_serial_ops, serial);
    standin_fw_cfg_new_io(m, STANDIN_FW_CFG_PORT);
    standin_pc_pci_init(m);
}

typedef struct StandinPcPciHost {
    StandinPciHost *pci;
    uint32_t address;
} StandinPcPciHost;

static uint64_t standin_pc_config_address_read(void *opaque, uint64_t offset, unsigned size)
{
    StandinPcPciHost *host = (StandinPcPciHost *)opaque;
    if (offset != 0 || size != 4) {
        return UINT32_MAX; /* not CONFIG_ADDRESS: nothing else answers here */
    }
    return host->address & ~PC_CONFIG_HIDDEN;
}

static void standin_pc_config_address_write(void *opaque, uint64_t offset, uint64_t value,
                                            unsigned size)
{
    StandinPcPciHost *host = (StandinPcPciHost *)opaque;
    if (offset == 0 && size == 4) {
        host->address = value & PC_CONFIG_KEPT;
    }
}

static uint64_t standin_pc_config_data_read(void *opaque, uint64_t offset, unsigned size)
{
    StandinPcPciHost *host = (StandinPcPciHost *)opaque;
    uint32_t a = host->address;
    if (!(a & PC_CONFIG_ENABLE)) {
        return UINT32_MAX;
    }
    return standin_pci_config_read(host->pci, a >> 16, a >> 8, (a & 0xff) + offset, size);
}

static void standin_pc_config_data_write(void *opaque, uint64_t offset, uint64_t value,
                                         unsigned size)
{
    StandinPcPciHost *host = (StandinPcPciHost *)opaque;
    uint32_t a = host->address;
    if (a & PC_CONFIG_ENABLE) {
        standin_pci_config_write(host->pci, a >> 16, a >> 8, (a & 0xff) + offset, value, size);
    }
}

static const StandinIoOps standin_pc_config_address_ops = {
    .read = standin_pc_config_address_read,
    .write = standin_pc_config_address_write,
};

static const StandinIoOps standin_pc_config_data_ops = {
    .read = standin_pc_config_data_read,
    .write = standin_pc_config_data_write,
};

void standin_pc_pci_init(StandinMachine *m)
{
    StandinPcPciHost *host =
        (StandinPcPciHost *)standin_device_state_new(m, sizeof(StandinPcPciHost));
    host->pci = standin_pci_host_new(m, STANDIN_PCI_CONFIG_SIZE);
    standin_section_register_plain(m, "pci-host", nullptr, "pc-pci-host", &host->address,
                                   sizeof(host->address));
    standin_port_map(m, PC_CONFIG_ADDRESS, 4, &standin_pc_config_address_ops, host);
    standin_port_map(m, PC_CONFIG_DATA, 4, &standin_pc_config_data_ops, host);
    standin_pci_map_window(host->pci, true, true, 0, 0, STANDIN_PORT_SPACE);
    standin_pci_map_window(host->pci, false, false, PC_PCI_MEM_START, PC_PCI_MEM_START,
                           PC_PCI_MEM_END - PC_PCI_MEM_START);
}

/* Nothing is waiting to be read back; the register only takes writes. */
static uint64_t standin_pc_eject_read(void *, uint64_t, unsigned)
{
    return 0;
}

static void standin_pc_eject_write(void *opaque, uint64_t offset, uint64_t value, unsigned size)
{
    StandinMachine *m = (StandinMachine *)opaque;
    if (offset != 0 || size != 4) {
        return;
    }
    StandinPciBus *bus = &m->pci->root;
    for (int slot = 0; slot < STANDIN_PCI_SLOTS; slot++) {
        if (!(value & (UINT32_C(1) << slot))) {
            continue;
        }
        for (int f = 0; f < 8; f++) {
            StandinPciFunction *fn = bus->functions[slot << 3 | f];
            if (fn && fn->unplug_requested) {
                standin_pci_function_remove(fn);
                standin_device_delete(m, fn->obj);
            }
        }
    }
}

static const StandinIoOps standin_pc_eject_ops = {
    .read = standin_pc_eject_read,
    .write = standin_pc_eject_write,
};

void standin_pc_hotplug_init(StandinMachine *m)
{
    m->pci->hotplug = true;
    standin_port_map(m, PC_EJECT_PORT, 4, &standin_pc_eject_ops, m);
}
