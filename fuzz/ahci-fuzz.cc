/*
 * libFuzzer target for the stand-in's AHCI controller, run in-process: a
 * fresh q35 machine for each input, with a disk, a CD with a medium and a
 * CD without one, the input read as a sequence of operations (register
 * writes and reads, guest RAM written, a port started on lists of the
 * input's choosing, whole commands made of the input's header, command
 * FIS, packet and PRDT, the bus-master bit, a pause or resume of the
 * machine, an HBA reset).
 *
 * Checks besides the sanitizers: nothing outside guest RAM is touched by
 * the controller. A region that aborts on any access lies above RAM, and
 * the controller's own register BAR aborts when it is reached other than
 * by an access this target makes, that is by the controller's own DMA.
 * An input ends in bounded time: the operations are as many as its bytes,
 * a register write runs at most 32 commands, and each command moves at
 * most its medium (small files here).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "standin/board.h"
#include "standin/hw/ahci.h"
#include "standin/hw/pci.h"
#include "standin/machine.h"
#include "standin/options.h"
#include "standin/runstate.h"
#include "util/macros.h"

namespace {

constexpr uint64_t RAM_MIB = 4;
constexpr uint64_t RAM_BYTES = RAM_MIB << 20;
constexpr uint64_t ABAR = 0xe0000000;
constexpr uint64_t DISK_BYTES = 1 << 20;
constexpr uint64_t CD_BYTES = 64 << 10;
constexpr unsigned PORTS = 6;

struct Input {
    const uint8_t *data;
    size_t size;

    bool empty() const { return size == 0; }
    uint64_t take(unsigned bytes)
    {
        uint64_t v = 0;
        for (unsigned i = 0; i < bytes && size; i++, size--) {
            v |= (uint64_t)*data++ << (8 * i);
        }
        return v;
    }
};

uint64_t fuzz_outside_ram_read(void *, uint64_t, unsigned)
{
    abort();
}

void fuzz_outside_ram_write(void *, uint64_t, uint64_t, unsigned)
{
    abort();
}

const StandinIoOps outside_ram_ops = {
    .read = fuzz_outside_ram_read,
    .write = fuzz_outside_ram_write,
};

bool target_access;
bool in_register;
const StandinPciFunctionOps *model_ops;

struct RegisterGuard {
    RegisterGuard()
    {
        if (!target_access || in_register) {
            abort();
        }
        in_register = true;
    }
    ~RegisterGuard() { in_register = false; }
};

uint64_t guarded_bar_read(StandinPciFunction *fn, int bar, uint64_t offset, unsigned size)
{
    RegisterGuard guard;
    return model_ops->bar_read(fn, bar, offset, size);
}

void guarded_bar_write(StandinPciFunction *fn, int bar, uint64_t offset, uint64_t value,
                       unsigned size)
{
    RegisterGuard guard;
    model_ops->bar_write(fn, bar, offset, value, size);
}

const StandinPciFunctionOps guarded_ops = {
    .bar_read = guarded_bar_read,
    .bar_write = guarded_bar_write,
};

/* Two memory files for the media, made once; each machine opens them again. */
const char *media_path(int which)
{
    static char paths[2][64];
    static bool made;
    if (!made) {
        for (int i = 0; i < 2; i++) {
            int fd = memfd_create(i ? "cd" : "disk", 0);
            if (fd < 0 || ftruncate(fd, i ? CD_BYTES : DISK_BYTES) < 0) {
                abort();
            }
            snprintf(paths[i], sizeof(paths[i]), "/proc/self/fd/%d", fd);
        }
        made = true;
    }
    return paths[which];
}

struct Fuzz {
    StandinOptions opts = {};
    StandinMachine *m = nullptr;
};

void fuzz_machine_new(Fuzz *f)
{
    char disk[128], cd[128], ram[16];
    snprintf(disk, sizeof(disk), "if=none,id=d0,file=%s,format=raw", media_path(0));
    snprintf(cd, sizeof(cd), "if=none,id=c0,file=%s,format=raw,media=cdrom", media_path(1));
    snprintf(ram, sizeof(ram), "%u", (unsigned)RAM_MIB);
    const char *argv[] = {"yova-system-x86_64",
                          "-machine",
                          "q35",
                          "-m",
                          ram,
                          "-drive",
                          disk,
                          "-drive",
                          cd,
                          "-device",
                          "ide-hd,drive=d0,bus=ide.0",
                          "-device",
                          "ide-cd,drive=c0,bus=ide.1",
                          "-device",
                          "ide-cd,bus=ide.2"};
    if (!standin_options_parse(&f->opts, G_N_ELEMENTS(argv), (char **)argv, &error_abort)) {
        abort();
    }
    f->m = standin_machine_new(f->opts.machine, f->opts.ram_size);
    standin_board_init(f->m, &f->opts, nullptr, &error_abort);
    standin_mmio_map(f->m, RAM_BYTES, UINT64_MAX - RAM_BYTES, &outside_ram_ops, nullptr);
    StandinPciFunction *fn = f->m->pci->root.functions[STANDIN_AHCI_DEVFN];
    model_ops = fn->ops;
    fn->ops = &guarded_ops;
    target_access = true;
    standin_pci_config_write(f->m->pci, 0, STANDIN_AHCI_DEVFN, STANDIN_PCI_BAR0 + 5 * 4, ABAR,
                             4);
    standin_pci_config_write(f->m->pci, 0, STANDIN_AHCI_DEVFN, STANDIN_PCI_COMMAND,
                             STANDIN_PCI_COMMAND_MEMORY | STANDIN_PCI_COMMAND_MASTER, 2);
    target_access = false;
}

void fuzz_machine_free(Fuzz *f)
{
    standin_machine_free(f->m);
    standin_options_clear(&f->opts);
}

void reg_write(Fuzz *f, uint64_t offset, uint32_t value)
{
    target_access = true;
    standin_mem_write(f->m, ABAR + offset, value, 4);
    target_access = false;
}

uint32_t reg_read(Fuzz *f, uint64_t offset)
{
    target_access = true;
    uint32_t value = standin_mem_read(f->m, ABAR + offset, 4);
    target_access = false;
    return value;
}

uint64_t port_reg(unsigned port, unsigned reg)
{
    return 0x100 + 0x80 * port + reg;
}

/* An address in RAM, or (top bit of the pick) anywhere at all. */
uint64_t guest_addr(Input *in, unsigned align_bits)
{
    uint64_t pick = in->take(4);
    if (pick & 0x80000000u) {
        return pick << 1;
    }
    return (pick << align_bits) % RAM_BYTES;
}

void fuzz_ram_write(Fuzz *f, uint64_t addr, Input *in, size_t len)
{
    uint8_t bytes[64];
    len = MIN(len, sizeof(bytes));
    for (size_t i = 0; i < len; i++) {
        bytes[i] = in->take(1);
    }
    if (standin_ram_contains(f->m, addr, len)) {
        standin_mem_rw(f->m, addr, bytes, len, true);
    }
}

void fuzz_start_port(Fuzz *f, Input *in)
{
    unsigned port = in->take(1) % PORTS;
    uint64_t clb = guest_addr(in, 10), fb = guest_addr(in, 8);
    reg_write(f, port_reg(port, 0x00), (uint32_t)clb);
    reg_write(f, port_reg(port, 0x04), (uint32_t)(clb >> 32));
    reg_write(f, port_reg(port, 0x08), (uint32_t)fb);
    reg_write(f, port_reg(port, 0x0c), (uint32_t)(fb >> 32));
    reg_write(f, port_reg(port, 0x18), 0x11);
}

/* A whole command in a slot of a port whose list is where the port says. */
void fuzz_command(Fuzz *f, Input *in)
{
    unsigned port = in->take(1) % PORTS;
    unsigned slot = in->take(1) % 32;
    uint64_t clb =
        reg_read(f, port_reg(port, 0x00)) | (uint64_t)reg_read(f, port_reg(port, 0x04)) << 32;
    uint64_t table = guest_addr(in, 7);
    uint8_t header[32] = {};
    uint16_t flags = in->take(2), prdtl = in->take(1) % 9;
    header[0] = (uint8_t)flags;
    header[1] = (uint8_t)(flags >> 8);
    header[2] = (uint8_t)prdtl;
    for (int i = 0; i < 8; i++) {
        header[8 + i] = (uint8_t)(table >> (8 * i));
    }
    if (standin_ram_contains(f->m, clb + 32 * slot, sizeof(header))) {
        standin_mem_rw(f->m, clb + 32 * slot, header, sizeof(header), true);
    }
    fuzz_ram_write(f, table, in, 20);        /* command FIS */
    fuzz_ram_write(f, table + 0x40, in, 16); /* packet */
    for (unsigned i = 0; i < prdtl; i++) {
        uint8_t prd[16] = {};
        uint64_t dba = guest_addr(in, 1);
        uint32_t dbc = in->take(3);
        for (int b = 0; b < 8; b++) {
            prd[b] = (uint8_t)(dba >> (8 * b));
        }
        for (int b = 0; b < 4; b++) {
            prd[12 + b] = (uint8_t)(dbc >> (8 * b));
        }
        if (standin_ram_contains(f->m, table + 0x80 + 16 * i, 16)) {
            standin_mem_rw(f->m, table + 0x80 + 16 * i, prd, 16, true);
        }
    }
    if (in->take(1) & 1) {
        reg_write(f, port_reg(port, 0x34), 1u << slot);
    }
    reg_write(f, port_reg(port, 0x38), 1u << slot);
}

void fuzz_one(Fuzz *f, Input *in)
{
    uint8_t op = in->take(1);
    switch (op & 7) {
    case 0:
        reg_write(f, in->take(2) % STANDIN_AHCI_ABAR_SIZE & ~3ull, in->take(4));
        break;
    case 1:
        reg_read(f, in->take(2) % STANDIN_AHCI_ABAR_SIZE & ~3ull);
        break;
    case 2: {
        uint64_t addr = guest_addr(in, 4);
        fuzz_ram_write(f, addr, in, 16);
        break;
    }
    case 3:
        fuzz_start_port(f, in);
        break;
    case 4:
        fuzz_command(f, in);
        break;
    case 5:
        if (op & 8) {
            standin_runstate_cont(f->m);
        } else {
            standin_runstate_stop(f->m);
        }
        break;
    case 6:
        target_access = true;
        standin_pci_config_write(
            f->m->pci, 0, STANDIN_AHCI_DEVFN, STANDIN_PCI_COMMAND,
            STANDIN_PCI_COMMAND_MEMORY | (op & 8 ? STANDIN_PCI_COMMAND_MASTER : 0), 2);
        target_access = false;
        break;
    case 7:
        reg_write(f, 0x04, op & 8 ? 1 : 0x80000002u);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz f;
    fuzz_machine_new(&f);
    Input in = {data, size};
    while (!in.empty()) {
        fuzz_one(&f, &in);
    }
    fuzz_machine_free(&f);
    return 0;
}
