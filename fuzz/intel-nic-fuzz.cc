/*
 * libFuzzer target for the stand-in's e1000e and igb controllers, run
 * in-process: a fresh PC with both controllers on socket back-ends for
 * each input, which is read as a sequence of operations (register writes
 * and reads, whole or a byte at a time, descriptors written into guest
 * RAM, clock steps, frames sent by the peer, changes to the command
 * register and MSI-X control, and a shortcut that runs a start sequence
 * with ring addresses of the input's choosing).
 *
 * Checks besides the sanitizers: nothing outside guest RAM is touched by
 * the controllers. A region that aborts on any access lies under every
 * address above RAM (devices mapped there take precedence, being smaller),
 * and the controllers' own register BARs abort when they are reached other
 * than by an access this target makes, that is by a controller's own
 * DMA. An input ends in bounded time: the operations are as many as its
 * bytes, and each register write processes at most one ring's worth of
 * descriptors.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "standin/board.h"
#include "standin/hw/pci.h"
#include "standin/machine.h"
#include "standin/options.h"

namespace {

constexpr uint64_t RAM_MIB = 4;
constexpr uint64_t RAM_BYTES = RAM_MIB << 20;
constexpr uint64_t REGS[2] = {0xe0000000, 0xe0040000};
constexpr uint64_t MSIX[2] = {0xe0020000, 0xe0060000};
constexpr uint8_t DEVFN[2] = {0x20, 0x28};
constexpr uint32_t REG_BAR_SIZE = 0x20000;
constexpr size_t MAX_PEER_FRAME = 4096;

/* The registers either model acts on; other offsets come from the input itself. */
constexpr uint32_t REGISTERS[] = {
    0x0000, 0x0008, 0x0018, 0x0020, 0x00C0, 0x00C8, 0x00D0, 0x00D8, 0x00E4, 0x0100, 0x0400,
    0x1514, 0x1520, 0x1524, 0x1528, 0x1580, 0x1700, 0x2800, 0x2804, 0x2808, 0x280C, 0x2810,
    0x2818, 0x3800, 0x3804, 0x3808, 0x3810, 0x3818, 0x5008, 0x5400, 0x5404, 0xC000, 0xC004,
    0xC008, 0xC00C, 0xC010, 0xC018, 0xE000, 0xE004, 0xE008, 0xE010, 0xE018,
};

/* The input, consumed from the front; reads past its end give zeros. */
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

/* ---- The checks --------------------------------------------------------- */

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

/* Set while this target accesses a register; a nested access is a device's. */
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

/* ---- The machine ---------------------------------------------------------- */

struct Fuzz {
    StandinOptions opts = {};
    StandinMachine *m = nullptr;
    int peer[2] = {-1, -1}; /* this target's ends of the two back-ends */
};

int nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

bool fuzz_machine_new(Fuzz *f)
{
    int sv[2][2];
    char netdev[2][64], ram[16];
    for (int i = 0; i < 2; i++) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv[i]) < 0) {
            abort();
        }
        f->peer[i] = nonblocking(sv[i][0]);
        /* A controller that sends faster than the peer reads loses its peer, not its time. */
        nonblocking(sv[i][1]);
        snprintf(netdev[i], sizeof(netdev[i]), "socket,id=n%d,fd=%d", i, sv[i][1]);
    }
    snprintf(ram, sizeof(ram), "%u", (unsigned)RAM_MIB);
    const char *argv[] = {"yova-system-x86_64",
                          "-m",
                          ram,
                          "-netdev",
                          netdev[0],
                          "-netdev",
                          netdev[1],
                          "-device",
                          "e1000e,netdev=n0,addr=04.0",
                          "-device",
                          "igb,netdev=n1,addr=05.0"};
    if (!standin_options_parse(&f->opts, G_N_ELEMENTS(argv), (char **)argv, &error_abort)) {
        abort();
    }
    f->m = standin_machine_new(f->opts.machine, f->opts.ram_size);
    standin_board_init(f->m, &f->opts, nullptr, &error_abort);
    standin_mmio_map(f->m, RAM_BYTES, UINT64_MAX - RAM_BYTES, &outside_ram_ops, nullptr);
    target_access = true;
    for (int i = 0; i < 2; i++) {
        StandinPciFunction *fn = f->m->pci->root.functions[DEVFN[i]];
        model_ops = fn->ops;
        fn->ops = &guarded_ops;
        standin_pci_config_write(f->m->pci, 0, DEVFN[i], STANDIN_PCI_BAR0, REGS[i], 4);
        standin_pci_config_write(f->m->pci, 0, DEVFN[i], STANDIN_PCI_BAR0 + 12, MSIX[i], 4);
        standin_pci_config_write(f->m->pci, 0, DEVFN[i], STANDIN_PCI_COMMAND,
                                 STANDIN_PCI_COMMAND_MEMORY | STANDIN_PCI_COMMAND_MASTER, 2);
    }
    target_access = false;
    return true;
}

void fuzz_machine_free(Fuzz *f)
{
    standin_machine_free(f->m);
    standin_options_clear(&f->opts);
    for (int fd : f->peer) {
        close(fd);
    }
}

/* What the controllers sent is read and dropped, so their sockets keep room. */
void fuzz_drain(Fuzz *f)
{
    uint8_t buf[65536];
    for (int fd : f->peer) {
        while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
    }
}

/* ---- Operations ------------------------------------------------------------ */

uint32_t fuzz_register(Input *in)
{
    uint16_t pick = in->take(2);
    if (pick & 0x8000) {
        return (pick * 4u) % REG_BAR_SIZE;
    }
    return REGISTERS[pick % G_N_ELEMENTS(REGISTERS)];
}

void fuzz_reg_write(Fuzz *f, int nic, uint32_t reg, uint32_t value)
{
    target_access = true;
    standin_mem_write(f->m, REGS[nic] + reg, value, 4);
    target_access = false;
}

uint32_t fuzz_reg_read(Fuzz *f, int nic, uint32_t reg)
{
    target_access = true;
    uint32_t value = standin_mem_read(f->m, REGS[nic] + reg, 4);
    target_access = false;
    return value;
}

/* One, two or three bytes of a register, as the test protocol's bulk accesses arrive. */
void fuzz_narrow_access(Fuzz *f, int nic, Input *in)
{
    uint32_t offset = in->take(3) % REG_BAR_SIZE;
    unsigned size = 1 + in->take(1) % 2;
    uint64_t value = in->take(2);
    target_access = true;
    if (value & 0x8000) {
        standin_mem_read(f->m, REGS[nic] + offset, size);
    } else {
        standin_mem_write(f->m, REGS[nic] + offset, value, size);
    }
    target_access = false;
}

/* 16 bytes of guest RAM: a descriptor, a buffer's start, anything. */
void fuzz_ram_write(Fuzz *f, Input *in)
{
    uint64_t addr = (in->take(3) << 4) % RAM_BYTES;
    uint8_t bytes[16];
    for (uint8_t &b : bytes) {
        b = in->take(1);
    }
    standin_mem_rw(f->m, addr, bytes, sizeof(bytes), true);
}

/*
 * A frame from the peer; its length word may announce too much, or more
 * than follows (a non-zero cut sends at most that many bytes of it).
 */
void fuzz_peer_send(Fuzz *f, int nic, Input *in)
{
    uint32_t announced = in->take(2);
    size_t cut = in->take(1);
    size_t len = MIN(MIN((size_t)announced, MAX_PEER_FRAME), in->size);
    if (cut) {
        len = MIN(len, cut);
    }
    uint8_t header[4] = {0, 0, (uint8_t)(announced >> 8), (uint8_t)announced};
    if (send(f->peer[nic], header, 4, MSG_DONTWAIT | MSG_NOSIGNAL) == 4 && len) {
        send(f->peer[nic], in->data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    in->data += len;
    in->size -= len;
}

void fuzz_config(Fuzz *f, int nic, Input *in)
{
    uint8_t bits = in->take(1);
    StandinPciFunction *fn = f->m->pci->root.functions[DEVFN[nic]];
    uint16_t command = STANDIN_PCI_COMMAND_MEMORY | (bits & 1 ? STANDIN_PCI_COMMAND_MASTER : 0);
    uint16_t msix =
        (bits & 2 ? STANDIN_PCI_MSIX_ENABLE : 0) | (bits & 4 ? STANDIN_PCI_MSIX_MASKALL : 0);
    target_access = true;
    standin_pci_config_write(f->m->pci, 0, DEVFN[nic], STANDIN_PCI_COMMAND, command, 2);
    standin_pci_config_write(f->m->pci, 0, DEVFN[nic], fn->msix.cap + STANDIN_PCI_MSIX_FLAGS,
                             msix, 2);
    target_access = false;
}

/* A guest driver's start sequence, on rings wherever the input puts them. */
void fuzz_start(Fuzz *f, int nic, Input *in)
{
    uint32_t tx = in->take(4), rx = in->take(4), len = in->take(2) << 4;
    bool igb = nic == 1;
    uint32_t tx_block = igb ? 0xE000 : 0x3800, rx_block = igb ? 0xC000 : 0x2800;
    const uint32_t writes[][2] = {
        {0x0000, 0x04000040},
        {igb ? 0x0020u : 0x0018u, igb ? 0x04201200u : 0x10000000u},
        {igb ? 0x1700u : 0x00E4u, igb ? 0x8180u : 0x80000908u},
        {tx_block, tx},
        {tx_block + 4, 0},
        {tx_block + 8, len},
        {tx_block + 0x18, 0},
        {tx_block + 0x10, 0},
        {0x0400, 2},
        {rx_block, rx},
        {rx_block + 4, 0},
        {rx_block + 8, len},
        {rx_block + 0x18, 0},
        {rx_block + 0x10, 0},
        {0x5400, 0x12005452},
        {0x5404, 0x80045634},
        {0xC00C, 0x02000000},
        {0x5008, 0x8000},
        {0x0100, igb ? 2u : 0x1Au},
        {0x1514, 0x10},
        {0x00D0, 0xFFFFFFFF},
        {0x1524, 0xFFFFFFFF},
    };
    for (const auto &w : writes) {
        fuzz_reg_write(f, nic, w[0], w[1]);
    }
}

void fuzz_step(Fuzz *f, Input *in)
{
    /* Up to about a second: long enough for igb's auto-negotiation. */
    int64_t ns = (int64_t)in->take(2) << 14;
    standin_clock_advance_to(f->m, f->m->clock_ns + ns);
}

void fuzz_one(Fuzz *f, Input *in)
{
    uint8_t op = in->take(1);
    int nic = op >> 7;
    switch (op & 7) {
    case 0: {
        uint32_t reg = fuzz_register(in);
        fuzz_reg_write(f, nic, reg, in->take(4));
        break;
    }
    case 1:
        fuzz_reg_read(f, nic, fuzz_register(in));
        break;
    case 2:
        fuzz_narrow_access(f, nic, in);
        break;
    case 3:
        fuzz_ram_write(f, in);
        break;
    case 4:
        fuzz_step(f, in);
        break;
    case 5:
        fuzz_peer_send(f, nic, in);
        break;
    case 6:
        fuzz_config(f, nic, in);
        break;
    case 7:
        fuzz_start(f, nic, in);
        break;
    }
    fuzz_drain(f);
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
