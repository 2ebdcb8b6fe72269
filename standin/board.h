/*
 * Building the stand-in's machine from its options: the board of the chosen
 * machine type and the devices named with "-device".
 *
 * Every board has the root object "/machine", whose "type" property names
 * the machine type, and the family's RAM base and byte order. A PC machine
 * type (the default of the x86_64 family) adds an I/O APIC
 * ("/machine/ioapic", 24 input lines), the first serial port at 0x3f8, the
 * firmware configuration device at port 0x510 and the PCI host bridge
 * (hw/pc.cc); "virt" a generic ECAM PCI host (hw/virt.cc); "pseries" the
 * sPAPR host with its firmware calls (hw/spapr.cc); "none" has RAM only.
 *
 * The SD card named with "-drive if=sd,file=PATH" sits in the slot of the
 * board's SD host, or of an "sdhci-pci" device. Drives of
 * "-drive if=none,id=ID,..." and network back-ends of "-netdev" are made
 * before the devices, which name them with "drive=ID" and "netdev=ID".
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
#define STANDIN_PERIPHERAL_PREFIX "/machine/peripheral/"
#define STANDIN_ANON_DEVICE_FORMAT "/machine/peripheral-anon/device[%u]"

/* Where bytes written to the first serial port go. */
typedef struct StandinSerialSink {
    void (*write)(void *opaque, uint8_t byte);
    void *opaque;
} StandinSerialSink;

bool standin_board_init(StandinMachine *m, const StandinOptions *opts,
                        const StandinSerialSink *serial, Error **errp);

void standin_pc_init(StandinMachine *m, const StandinSerialSink *serial);
void standin_pc_pci_init(StandinMachine *m);
/* The "pc" machines' PCI hot-plug eject register. */
void standin_pc_hotplug_init(StandinMachine *m);
void standin_virt_init(StandinMachine *m, const struct StandinVirtLayout *layout);
void standin_spapr_init(StandinMachine *m);
void standin_soc_init(StandinMachine *m, const struct StandinSocBoard *soc);

/*
 * Creates one device from its driver name and properties (values as text,
 * "id" among them when it has one). hotplug: the machine is running, so
 * only hot-pluggable drivers are accepted. Returns the device's object.
 */
StandinObject *standin_device_create(StandinMachine *m, const char *driver, GHashTable *props,
                                     bool hotplug, Error **errp);

typedef enum StandinUnplug {
    STANDIN_UNPLUG_FAILED,
    STANDIN_UNPLUG_DONE,    /* removed; the caller announces it */
    STANDIN_UNPLUG_PENDING, /* the guest ejects it; the board announces it then */
} StandinUnplug;

/* A "device_del" of a hot-pluggable device. */
StandinUnplug standin_device_unplug(StandinMachine *m, StandinObject *obj, Error **errp);
/* The data of "DEVICE_DELETED" for a device's id (or none) and path. */
YDict *standin_device_deleted_data(const char *id, const char *path);
/* Removes a device the board let go of and sends "DEVICE_DELETED" at once. */
void standin_device_delete(StandinMachine *m, StandinObject *obj);

StandinObject *standin_fw_cfg_mmio_create(StandinMachine *m, const char *path,
                                          GHashTable *props, Error **errp);
StandinObject *standin_vmcoreinfo_create(StandinMachine *m, const char *path, GHashTable *props,
                                         Error **errp);

/* PCI devices of the tests; see hw/pci-test-device.cc and hw/pci-bridge.cc. */
StandinObject *standin_pci_test_device_create(StandinMachine *m, const char *path,
                                              GHashTable *props, Error **errp);
/* The register-file slave of the tests; see hw/i2c.cc. */
StandinObject *standin_i2c_regfile_create(StandinMachine *m, const char *path,
                                          GHashTable *props, Error **errp);
StandinObject *standin_sdhci_pci_create(StandinMachine *m, const char *path, GHashTable *props,
                                        Error **errp);
StandinObject *standin_pci_bridge_create(StandinMachine *m, const char *path, GHashTable *props,
                                         Error **errp);

/* The Intel network controllers; see hw/intel-nic.cc. */
StandinObject *standin_e1000e_create(StandinMachine *m, const char *path, GHashTable *props,
                                     Error **errp);
StandinObject *standin_igb_create(StandinMachine *m, const char *path, GHashTable *props,
                                  Error **errp);

/* The UHCI controller and the device of its ports; see hw/uhci.cc and hw/usb-tablet.cc. */
StandinObject *standin_uhci_create(StandinMachine *m, const char *path, GHashTable *props,
                                   Error **errp);
StandinObject *standin_usb_tablet_create(StandinMachine *m, const char *path, GHashTable *props,
                                         Error **errp);
StandinUnplug standin_usb_tablet_unplug(StandinMachine *m, StandinObject *obj, Error **errp);

/* A disk on a virtio SCSI controller's bus; see hw/virtio-devices.cc. */
StandinObject *standin_scsi_hd_create(StandinMachine *m, const char *path, GHashTable *props,
                                      Error **errp);

/* Test-only interrupt source; see irq-trigger.cc. */
#define STANDIN_IRQ_TRIGGER_DRIVER "ytest-irq-trigger"
StandinObject *standin_irq_trigger_create(StandinMachine *m, const char *path,
                                          GHashTable *props, Error **errp);

#endif
