/*
 * libFuzzer target for the stand-in's migration loader, run in-process: the
 * input is an incoming stream for a fresh PC machine with 2 MiB of RAM and
 * a PCI test device with MSI-X (the machine the seeds were sent from), fed
 * in two pieces split in its middle.
 *
 * Checks besides the sanitizers: a complete load leaves only pages inside
 * RAM; anything short of one (a refused or an unfinished stream) leaves
 * the machine's RAM and clock as they were. What the loader holds meanwhile
 * is bounded by the machine: its RAM and its sections' own sizes, so the
 * run's memory limit catches a stream that could make it hold more.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "standin/board.h"
#include "standin/machine.h"
#include "standin/migration.h"
#include "standin/options.h"

namespace {

constexpr uint64_t MARK_ADDR = 0x3000;
constexpr char MARK[] = "here before the stream";

struct FuzzMachine {
    StandinOptions opts;
    StandinMachine *m;

    FuzzMachine()
    {
        const char *argv[] = {"yova-system-x86_64", "-m", "2", "-device",
                              "ytest-pci-device,addr=04.0,msix=4"};
        if (!standin_options_parse(&opts, G_N_ELEMENTS(argv), (char **)argv, nullptr)) {
            abort();
        }
        m = standin_machine_new(opts.machine, opts.ram_size);
        if (!standin_board_init(m, &opts, nullptr, nullptr)) {
            abort();
        }
        standin_mem_rw(m, MARK_ADDR, (void *)MARK, sizeof(MARK), true);
    }
    ~FuzzMachine()
    {
        standin_machine_free(m);
        standin_options_clear(&opts);
    }
};

void check_untouched(StandinMachine *m)
{
    char mark[sizeof(MARK)];
    standin_mem_rw(m, MARK_ADDR, mark, sizeof(mark), false);
    if (memcmp(mark, MARK, sizeof(MARK)) != 0 || g_hash_table_size(m->ram_pages) != 1 ||
        m->clock_ns != 0) {
        abort();
    }
}

void check_inside_ram(StandinMachine *m)
{
    uint64_t npages = (m->ram_size + STANDIN_PAGE_SIZE - 1) / STANDIN_PAGE_SIZE;
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, m->ram_pages);
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
        if (GPOINTER_TO_SIZE(key) >= npages) {
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzMachine fm;
    StandinLoader *l = standin_loader_new(fm.m);
    Error *err = nullptr;
    size_t half = size / 2;
    StandinLoadResult r = standin_loader_feed(l, data, half, &err);
    if (r == STANDIN_LOAD_MORE) {
        r = standin_loader_feed(l, data + half, size - half, &err);
    }
    if ((r == STANDIN_LOAD_FAILED) != (err != nullptr)) {
        abort();
    }
    error_free(err);
    if (r == STANDIN_LOAD_DONE) {
        check_inside_ram(fm.m);
    } else {
        check_untouched(fm.m);
    }
    standin_loader_free(l);
    return 0;
}
