/*
 * libFuzzer target for the NBD reply reader: the first byte picks the
 * negotiated mode (0-4), the rest is a stream of reply headers and their
 * payloads. Headers are read until the stream ends or breaks; each chunk's
 * payload is skipped. A header handed out is simple or in the structured
 * view with a payload within the limit; a refusal carries its error.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include "fuzz/nbd-fuzz.h"
#include "nbd/nbd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    NBDMode mode = static_cast<NBDMode>(data[0] % 5);
    NbdFuzzPeer peer(data + 1, size - 1);

    for (;;) {
        NBDReply reply;
        Error *err = nullptr;
        int ret = nbd_receive_reply(peer.channel(), &reply, mode, &err);
        if ((ret < 0) != (err != nullptr) || ret > 1 ||
            (ret < 0 && ret != -EIO && ret != -EINVAL)) {
            abort();
        }
        error_free(err);
        if (ret <= 0) {
            break;
        }
        if (nbd_reply_is_simple(&reply)) {
            continue;
        }
        if (!nbd_reply_is_structured(&reply) ||
            reply.structured.length > NBD_MAX_CHUNK_PAYLOAD) {
            abort();
        }
        if (nbd_drop(peer.channel(), reply.structured.length, nullptr) < 0) {
            break;
        }
    }
    return 0;
}
