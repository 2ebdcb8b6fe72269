/*
 * The q35 board's SATA controller: an AHCI 1.3 host bus adapter at PCI
 * 00:1f.2 with six ports and 32 command slots, and the devices behind its
 * ports, a disk ("-device ide-hd,drive=ID[,bus=ide.N]") and a CD drive
 * ("-device ide-cd[,drive=ID][,bus=ide.N]", without a drive: no medium).
 * A port is "ide.0" to "ide.5"; without "bus" a device takes the lowest
 * free one. A CD's drive holds a medium of 2048-byte sectors: "-drive
 * if=none,id=ID,file=FILE,format=raw,media=cdrom", read-only.
 *
 * Test-only switches, read from the environment when the controller is
 * built: STANDIN_AHCI_PORTS_IMPLEMENTED (a number, the PI register, 0x3f by
 * default), STANDIN_AHCI_HOLD_COMMANDS (set: issued commands are never
 * run, their PxCI bits stay set) and STANDIN_AHCI_REGISTER_LOG (a file to
 * which every guest write to a port register is appended as a line
 * "port P offset 0xOO value 0xVVVVVVVV").
 */
#ifndef STANDIN_HW_AHCI_H
#define STANDIN_HW_AHCI_H

#include <glib.h>
#include <stdint.h>

#include "standin/machine.h"
#include "util/error.h"

#define STANDIN_AHCI_PORTS_ENV "STANDIN_AHCI_PORTS_IMPLEMENTED"
#define STANDIN_AHCI_HOLD_ENV "STANDIN_AHCI_HOLD_COMMANDS"
#define STANDIN_AHCI_REGISTER_LOG_ENV "STANDIN_AHCI_REGISTER_LOG"

#define STANDIN_AHCI_DEVFN 0xfa
#define STANDIN_AHCI_PORTS 6
#define STANDIN_AHCI_ABAR_SIZE 0x1000

/* The controller of a q35 board, on its host's bus. */
void standin_ich9_ahci_init(StandinMachine *m);

StandinObject *standin_ide_hd_create(StandinMachine *m, const char *path, GHashTable *props,
                                     Error **errp);
StandinObject *standin_ide_cd_create(StandinMachine *m, const char *path, GHashTable *props,
                                     Error **errp);

/* Runs the commands a paused machine left waiting; the run state calls it. */
void standin_ahci_resume(void *opaque);

#endif
