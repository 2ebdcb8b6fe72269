/*
 * The PC board of the stand-in: the I/O APIC, whose input lines the checks
 * intercept, a 16550-style first serial port that passes transmitted bytes
 * to the "-serial" chardev and always reports an empty transmitter, and the
 * firmware configuration device.
 */
#include <string.h>

#include "standin/board.h"
#include "standin/hw/fw-cfg.h"

#define UART_THR 0 /* transmit holding register (write) */
#define UART_LSR 5 /* line status register */
#define UART_LSR_TEMT 0x40
#define UART_LSR_THRE 0x20
#define UART_REGS 8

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

void standin_pc_init(StandinMachine *m, const StandinSerialSink *sink)
{
    standin_object_add(m, STANDIN_IOAPIC_PATH, STANDIN_IOAPIC_LINES, 0);

    StandinSerial *serial = (StandinSerial *)standin_device_state_new(m, sizeof(StandinSerial));
    if (sink) {
        serial->sink = *sink;
    }
    standin_port_map(m, STANDIN_COM1_BASE, UART_REGS, &standin_serial_ops, serial);
    standin_fw_cfg_new_io(m, STANDIN_FW_CFG_PORT);
}
