/*
 * The "pseries" board of the ppc64 family: a big-endian guest with RAM at
 * 0, one PCI host bridge reached through the firmware's RTAS calls, and
 * that host's windows in the guest's physical address space.
 *
 * The calls follow LoPAPR (the OpenPOWER platform reference): arguments and
 * results are 32-bit words in guest order.
 *   "ibm,read-pci-config"  in: config address, unit ID high and low, size;
 *                          out: status, value.
 *   "ibm,write-pci-config" in: config address, unit ID high and low, size,
 *                          value; out: status.
 *   "get-time-of-day"      out: status, year, month, day, hour, minute,
 *                          second, nanoseconds, from the host's UTC clock.
 * The configuration address holds the bus (bits 23 to 16), device and
 * function (15 to 8) and register (7 to 0, with bits 27 to 24 above it).
 * A size other than 1, 2 or 4, a register past the 256 bytes of
 * configuration space, another unit ID or other argument counts get the
 * parameter-error status -3; a function that is not there reads all ones.
 *
 * Test-only: "ytest,fail-next-call" (in: a status; out: status 0) makes the
 * next other call answer that status alone, its other results 0.
 *
 * PCI I/O port p is at 0x200000000000 + p; the 32-bit memory window covers
 * PCI addresses [0x80000000, 0x100000000) at 0x200000000000 plus the PCI
 * address. Messages of PCI functions write guest RAM directly: no
 * translation table stands between them.
 */
#include <string.h>
#include <time.h>

#include "standin/board.h"
#include "standin/hw/pci.h"
#include "util/host-os.h"

#define SPAPR_PHB_BUID 0x800000020000000ULL
#define SPAPR_WINDOW_BASE 0x200000000000ULL
#define SPAPR_IO_SIZE 0x10000
#define SPAPR_MEM32_PCI_BASE 0x80000000ULL
#define SPAPR_MEM32_SIZE 0x80000000ULL
#define SPAPR_MAX_WORDS 8

#define RTAS_SUCCESS 0
#define RTAS_PARAMETER_ERROR (-3)

typedef struct StandinSpapr {
    StandinPciHost *pci;
    bool fail_next;
    int32_t fail_status;
} StandinSpapr;

typedef struct StandinRtasCall {
    const char *name;
    uint32_t nargs;
    uint32_t nret;
    void (*run)(StandinSpapr *s, const uint32_t *args, uint32_t *rets);
} StandinRtasCall;

/* The function, register and size a configuration call names; false for a bad one. */
static bool standin_rtas_config_args(const uint32_t *args, uint8_t *bus, uint8_t *devfn,
                                     uint32_t *reg, uint32_t *size)
{
    uint64_t buid = (uint64_t)args[1] << 32 | args[2];
    *bus = args[0] >> 16;
    *devfn = args[0] >> 8;
    *reg = (args[0] & 0xff) | ((args[0] >> 24) & 0xf) << 8;
    *size = args[3];
    return buid == SPAPR_PHB_BUID && (*size == 1 || *size == 2 || *size == 4) &&
           *reg + *size <= STANDIN_PCI_CONFIG_SIZE;
}

static void standin_rtas_read_pci_config(StandinSpapr *s, const uint32_t *args, uint32_t *rets)
{
    uint8_t bus, devfn;
    uint32_t reg, size;
    if (!standin_rtas_config_args(args, &bus, &devfn, &reg, &size)) {
        rets[0] = RTAS_PARAMETER_ERROR;
        return;
    }
    rets[0] = RTAS_SUCCESS;
    rets[1] = standin_pci_config_read(s->pci, bus, devfn, reg, size);
}

static void standin_rtas_write_pci_config(StandinSpapr *s, const uint32_t *args, uint32_t *rets)
{
    uint8_t bus, devfn;
    uint32_t reg, size;
    if (!standin_rtas_config_args(args, &bus, &devfn, &reg, &size)) {
        rets[0] = RTAS_PARAMETER_ERROR;
        return;
    }
    standin_pci_config_write(s->pci, bus, devfn, reg, args[4], size);
    rets[0] = RTAS_SUCCESS;
}

static void standin_rtas_get_time_of_day(StandinSpapr *, const uint32_t *, uint32_t *rets)
{
    int64_t now = yova_host_realtime_ns();
    time_t seconds = now / 1000000000;
    struct tm tm;
    gmtime_r(&seconds, &tm);
    rets[0] = RTAS_SUCCESS;
    rets[1] = tm.tm_year + 1900;
    rets[2] = tm.tm_mon + 1;
    rets[3] = tm.tm_mday;
    rets[4] = tm.tm_hour;
    rets[5] = tm.tm_min;
    rets[6] = tm.tm_sec;
    rets[7] = now % 1000000000;
}

static void standin_rtas_fail_next(StandinSpapr *s, const uint32_t *args, uint32_t *rets)
{
    s->fail_next = true;
    s->fail_status = (int32_t)args[0];
    rets[0] = RTAS_SUCCESS;
}

static const StandinRtasCall standin_rtas_calls[] = {
    {"ibm,read-pci-config", 4, 2, standin_rtas_read_pci_config},
    {"ibm,write-pci-config", 5, 1, standin_rtas_write_pci_config},
    {"get-time-of-day", 0, 8, standin_rtas_get_time_of_day},
    {"ytest,fail-next-call", 1, 1, standin_rtas_fail_next},
};

static bool standin_spapr_rtas(StandinMachine *m, const char *name, uint32_t nargs,
                               uint64_t args_addr, uint32_t nret, uint64_t rets_addr)
{
    StandinSpapr *s = (StandinSpapr *)m->rtas_opaque;
    const StandinRtasCall *call = nullptr;
    for (const StandinRtasCall &c : standin_rtas_calls) {
        if (strcmp(c.name, name) == 0) {
            call = &c;
        }
    }
    if (!call || nargs > SPAPR_MAX_WORDS || nret > SPAPR_MAX_WORDS) {
        return false;
    }
    uint32_t args[SPAPR_MAX_WORDS] = {}, rets[SPAPR_MAX_WORDS] = {};
    for (uint32_t i = 0; i < nargs; i++) {
        args[i] = standin_guest_read(m, args_addr + 4 * i, 4);
    }
    if (nargs != call->nargs || nret != call->nret) {
        rets[0] = RTAS_PARAMETER_ERROR;
    } else if (s->fail_next && call->run != standin_rtas_fail_next) {
        s->fail_next = false;
        rets[0] = s->fail_status;
    } else {
        call->run(s, args, rets);
    }
    for (uint32_t i = 0; i < nret; i++) {
        standin_guest_write(m, rets_addr + 4 * i, rets[i], 4);
    }
    return true;
}

void standin_spapr_init(StandinMachine *m)
{
    StandinSpapr *s = (StandinSpapr *)standin_device_state_new(m, sizeof(StandinSpapr));
    s->pci = standin_pci_host_new(m, STANDIN_PCI_CONFIG_SIZE);
    standin_pci_map_window(s->pci, true, false, SPAPR_WINDOW_BASE, 0, SPAPR_IO_SIZE);
    standin_pci_map_window(s->pci, false, false, SPAPR_WINDOW_BASE + SPAPR_MEM32_PCI_BASE,
                           SPAPR_MEM32_PCI_BASE, SPAPR_MEM32_SIZE);
    m->rtas = standin_spapr_rtas;
    m->rtas_opaque = s;
}
