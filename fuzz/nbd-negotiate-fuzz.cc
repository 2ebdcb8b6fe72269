/*
 * libFuzzer target for the NBD client handshake: arbitrary server bytes
 * against nbd_receive_negotiate. The first byte chooses the request: the
 * highest mode (the low three bits, modulo 5), whether to ask for a block-status context and
 * whether to ask for block sizes; the rest is what the server says. A
 * success must leave sane results (no upgrade beyond the highest mode, valid
 * block sizes), a failure must carry its error, and nothing may leak.
 */
#include <stdint.h>
#include <stdlib.h>

#include "fuzz/nbd-fuzz.h"
#include "nbd/nbd.h"
#include "util/macros.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    uint8_t choice = data[0];
    NbdFuzzPeer peer(data + 1, size - 1);

    NBDMode max_mode = static_cast<NBDMode>((choice & 7) % 5);
    NBDExportInfo info = {.request_sizes = (choice & 0x10) != 0,
                          .name = const_cast<char *>((choice & 0x40) ? "disk" : ""),
                          .mode = max_mode,
                          .base_allocation = (choice & 0x20) != 0};
    Error *err = nullptr;
    int ret = nbd_receive_negotiate(peer.channel(), nullptr, nullptr, nullptr, &info, &err);
    if ((ret == 0) == (err != nullptr) || (ret != 0 && ret != -EINVAL)) {
        abort();
    }
    if (ret == 0) {
        bool sizes_ok = !info.min_block ||
                        (is_power_of_2(info.min_block) && is_power_of_2(info.opt_block) &&
                         info.opt_block >= info.min_block && info.max_block >= info.min_block);
        bool context_ok = !info.base_allocation || (choice & 0x20);
        /* The highest mode only limits the upgrades beyond simple headers. */
        if (info.mode > MAX(max_mode, NBD_MODE_SIMPLE) || !sizes_ok || !context_ok) {
            abort();
        }
    }
    error_free(err);
    return 0;
}
