/*
 * libFuzzer target for the I/O command interpreter: each input is one
 * command line, split and dispatched by yovaio_command, on a backend
 * without a node or with no backend at all (the first byte chooses).
 * abort, sigraise and sleep are taken out of the table first, since ending
 * the process or waiting is what they are for; lines are capped at 4 KiB.
 * Output goes to /dev/null; the dispatcher's own errors stay on standard
 * error.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "block/block-backend.h"
#include "block/permission.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "util/module.h"
#include "yova-io-cmds.h"

namespace {

BlockBackend *fuzz_blk;

bool left_out(const cmdinfo_t &ci)
{
    return !strcmp(ci.name, "abort") || !strcmp(ci.name, "sigraise") ||
           !strcmp(ci.name, "sleep");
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
    fuzz_blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096) {
        return 0;
    }
    BlockBackend *blk = (data[0] & 1) ? fuzz_blk : nullptr;
    /* The line ends at the first NUL, as a C string would. */
    std::string line((const char *)data + 1, size - 1);
    yovaio_command(blk, line.c_str());
    return 0;
}
