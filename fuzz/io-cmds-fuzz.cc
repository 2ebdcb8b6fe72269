/*
 * libFuzzer target for the I/O command interpreter: each input is one
 * command line, split and dispatched by yovaio_command, with no backend, a
 * backend without a node, or a backend over a 1 MiB in-memory node of the
 * test block driver (the first byte chooses), whose requests, discards,
 * truncation, block status and zone calls then run for real.
 *
 * Left out of the table first: abort and sigraise (ending the process is
 * what they are for), sleep and wait_break (waiting is). The node's driver
 * has no debug-breakpoint slots, so nothing a line does parks a request.
 * Lines are capped at 4 KiB, and a line with a size above 2 MiB anywhere in
 * it is skipped: buffers and the driver's in-memory data follow the sizes
 * a line names. Output goes to /dev/null; the dispatcher's own errors stay
 * on standard error.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/monitor/yova-io-cmds.h"
#include "tests/support/test-block-driver.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "util/module.h"
#include "yobject/ydict.h"

namespace {

constexpr int64_t FUZZ_SIZE_CAP = 2 << 20;

BlockBackend *fuzz_blk_empty;
BlockBackend *fuzz_blk_node;

bool left_out(const cmdinfo_t &ci)
{
    for (const char *name : {"abort", "sigraise", "sleep", "wait_break"}) {
        if (!strcmp(ci.name, name)) {
            return true;
        }
    }
    return false;
}

/* Whether any space-separated word of the line is a size above the cap. */
bool names_a_large_size(const std::string &line)
{
    std::istringstream words(line);
    for (std::string word; std::getline(words, word, ' ');) {
        if (cvtnum(word.c_str()) > FUZZ_SIZE_CAP) {
            return true;
        }
    }
    return false;
}

BlockBackend *open_node_backend(void)
{
    TestBlockDriver *t = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "fuzz-mem");
    test_block_driver_fill_io(t, TEST_IO_PART);
    for (const char *slot :
         {"bdrv_co_pwrite_zeroes", "bdrv_co_flush_to_disk", "bdrv_co_pdiscard",
          "bdrv_co_truncate", "bdrv_co_block_status", "bdrv_reopen_prepare",
          "bdrv_reopen_commit", "bdrv_reopen_abort"}) {
        test_block_driver_fill(t, slot);
    }
    YDict *options = test_options({{"driver", "fuzz-mem"}, {"size", "1M"}});
    return blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ncmds = std::remove_if(cmdtab, cmdtab + ncmds, left_out) - cmdtab;
    if (!freopen("/dev/null", "w", stdout)) {
        abort();
    }
    module_call_init(MODULE_INIT_BLOCK_DRIVER);
    yova_init_main_loop(&error_abort);
    fuzz_blk_empty = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    fuzz_blk_node = open_node_backend();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096) {
        return 0;
    }
    BlockBackend *const backends[] = {nullptr, fuzz_blk_empty, fuzz_blk_node};
    BlockBackend *blk = backends[data[0] % 3];
    /* The line ends at the first NUL, as a C string would. */
    std::string line((const char *)data + 1, size - 1);
    line.resize(strlen(line.c_str()));
    if (names_a_large_size(line)) {
        return 0;
    }
    yovaio_command(blk, line.c_str());
    /* Asynchronous requests a line left behind finish before the next line. */
    blk_drain_all();
    return 0;
}
