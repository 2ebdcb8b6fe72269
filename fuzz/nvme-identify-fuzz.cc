/*
 * libFuzzer target for the NVMe driver's reading of the identify
 * controller and namespace pages (nvme_parse_identify). Input: one byte
 * choosing the namespace (1 to 4), one choosing the controller page size
 * (4 KiB << 0..4), then the controller page and the namespace page, each
 * cut or zero-padded to 4096 bytes. A page the driver accepts must give a
 * block size of 2^9 to 2^12 within the controller page and a transfer
 * limit of whole pages that one PRP list page can describe; a page it
 * refuses must carry one of the driver's messages.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "block/protocols/nvme-internal.h"
#include "block/protocols/nvme-messages.h"

static bool nvme_fuzz_known_message(const std::string &text)
{
    if (text == NVME_MSG_INVALID_NAMESPACE || text == NVME_MSG_METADATA) {
        return true;
    }
    for (int lbads = 0; lbads < 256; lbads++) {
        char expected[sizeof(NVME_MSG_BLOCK_SIZE) + 8];
        snprintf(expected, sizeof(expected), NVME_MSG_BLOCK_SIZE, lbads);
        if (text == expected) {
            return true;
        }
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    int namespace_id = 1 + data[0] % 4;
    size_t page_size = (size_t)4096 << (data[1] % 5);
    data += 2;
    size -= 2;

    uint8_t ctrl[4096] = {}, ns[4096] = {};
    memcpy(ctrl, data, std::min(size, sizeof(ctrl)));
    if (size > sizeof(ctrl)) {
        memcpy(ns, data + sizeof(ctrl), std::min(size - sizeof(ctrl), sizeof(ns)));
    }

    NVMeIdentity id = {};
    Error *err = nullptr;
    if (nvme_parse_identify(ctrl, ns, namespace_id, page_size, &id, &err)) {
        if (err || id.blkshift < 9 || id.blkshift > 12 ||
            ((size_t)1 << id.blkshift) > page_size || id.max_transfer < page_size ||
            id.max_transfer % page_size || id.max_transfer > page_size / 8 * page_size) {
            abort();
        }
    } else if (!err || !nvme_fuzz_known_message(error_get_pretty(err))) {
        abort();
    }
    error_free(err);
    return 0;
}
