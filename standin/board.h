/*
 * Building the stand-in's machine from its options: the board of the chosen
 * machine type and the devices named with "-device".
 *
 * Every board has the root object "/machine", whose "type" property names
 * the machine type. A PC machine type (the default) adds an I/O APIC
 * ("/machine/ioapic", 24 input lines), the first serial port at 0x3f8 and
 * the firmware configuration device at port 0x510; the others have RAM only.
 *
 * Devices, from "-device" or "device_add", live at "/machine/peripheral/ID",
 * or "/machine/peripheral-anon/device[N]" without an id.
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
#define STANDIN_MACHINE_PATH "/machine"
#define STANDIN_PERIPHERAL_FORMAT "/machine/peripheral/%s"
#define STANDIN_ANON_DEVICE_FORMAT "/machine/peripheral-anon/device[%u]"

/* Where bytes written to the first serial port go. */
typedef struct StandinSerialSink {
    void (*write)(void *opaque, uint8_t byte);
    void *opaque;
} StandinSerialSink;

bool standin_board_init(StandinMachine *m, const StandinOptions *opts,
                        const StandinSerialSink *serial, Error **errp);

void standin_pc_init(StandinMachine *m, const StandinSerialSink *serial);

/*
 * Creates one device from its driver name and properties (values as text,
 * "id" among them when it has one). hotplug: the machine is running, so
 * only hot-pluggable drivers are accepted. Returns the device's object.
 */
StandinObject *standin_device_create(StandinMachine *m, const char *driver, GHashTable *props,
                                     bool hotplug, Error **errp);

StandinObject *standin_fw_cfg_mmio_create(StandinMachine *m, const char *path,
                                          GHashTable *props, Error **errp);
StandinObject *standin_vmcoreinfo_create(StandinMachine *m, const char *path, GHashTable *props,
                                         Error **errp);

/* Test-only interrupt source; see irq-trigger.cc. */
#define STANDIN_IRQ_TRIGGER_DRIVER "ytest-irq-trigger"
StandinObject *standin_irq_trigger_create(StandinMachine *m, const char *path,
                                          GHashTable *props, Error **errp);

#endif
