/*
 * Building the stand-in's machine from its options: the board of the chosen
 * machine type and the devices named with "-device".
 *
 * Without "-machine", and with "q35" or "pc", the board is a PC: an I/O APIC
 * ("/machine/ioapic", 24 input lines) and the first serial port at 0x3f8.
 * "-machine none" has RAM only.
 */
#ifndef STANDIN_BOARD_H
#define STANDIN_BOARD_H

#include <stdint.h>

#include "standin/machine.h"
#include "standin/options.h"
#include "util/error.h"

#define STANDIN_IOAPIC_PATH "/machine/ioapic"
#define STANDIN_IOAPIC_LINES 24
#define STANDIN_COM1_BASE 0x3f8

/* Where bytes written to the first serial port go. */
typedef struct StandinSerialSink {
    void (*write)(void *opaque, uint8_t byte);
    void *opaque;
} StandinSerialSink;

bool standin_board_init(StandinMachine *m, const StandinOptions *opts,
                        const StandinSerialSink *serial, Error **errp);

void standin_pc_init(StandinMachine *m, const StandinSerialSink *serial);

/* Test-only interrupt source; see irq-trigger.cc. */
#define STANDIN_IRQ_TRIGGER_DRIVER "ytest-irq-trigger"
bool standin_irq_trigger_create(StandinMachine *m, GHashTable *props, Error **errp);

#endif
