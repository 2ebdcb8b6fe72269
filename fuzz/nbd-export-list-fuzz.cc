/*
 * libFuzzer target for the NBD export listing: arbitrary server bytes
 * against nbd_receive_export_list. A listing hands out every entry with a
 * name, or fails with its error and hands out nothing; the list is freed
 * whole (LeakSanitizer checks it).
 */
#include <stdint.h>
#include <stdlib.h>

#include "fuzz/nbd-fuzz.h"
#include "nbd/nbd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    NbdFuzzPeer peer(data, size);
    NBDExportInfo *list = nullptr;
    Error *err = nullptr;
    int n = nbd_receive_export_list(peer.channel(), nullptr, nullptr, &list, &err);
    if ((n < 0) != (err != nullptr) || (n < 0 && list) || (n > 0 && !list)) {
        abort();
    }
    for (int i = 0; i < n; i++) {
        if (!list[i].name || list[i].n_contexts < 0) {
            abort();
        }
    }
    nbd_free_export_list(list, n);
    error_free(err);
    return 0;
}
