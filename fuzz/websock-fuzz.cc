/*
 * libFuzzer target for the WebSocket server's wire format. The first byte
 * picks the half: the upgrade request (the input as the request text,
 * parsed and checked, its reply queued) or the frame decoder (the input fed
 * in pieces whose sizes the input chooses). A reply must be a complete HTTP
 * response; an accepted request must have earned the 101 reply; decoded
 * payload can never exceed the wire bytes fed, and a queued pong is always
 * a whole frame.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "io/websock-wire.h"

namespace {

void fuzz_request(const uint8_t *data, size_t size)
{
    /* The channel only ever hands over what came before "\r\n\r\n". */
    size = MIN(size, (size_t)WEBSOCK_MAX_REQUEST);
    char *request = (char *)g_malloc(size + 1);
    memcpy(request, data, size);
    request[size] = '\0';

    Buffer out = {};
    Error *err = nullptr;
    GDateTime *now = g_date_time_new_utc(2024, 2, 29, 23, 59, 59);
    bool accepted = websock_handshake_process(nullptr, request, &out, now, &err);
    if (accepted == (err != nullptr) || out.offset < 4 ||
        memcmp(out.data + out.offset - 4, "\r\n\r\n", 4) != 0 ||
        (accepted && memcmp(out.data, "HTTP/1.1 101 ", 13) != 0)) {
        abort();
    }
    error_free(err);
    g_date_time_unref(now);
    buffer_free(&out);
    g_free(request);
}

void fuzz_frames(const uint8_t *data, size_t size)
{
    Buffer wire_in = {}, wire_out = {}, payload_in = {};
    uint64_t payload_remain = 0, pong_pending = 0;
    WebsockMask mask = {};
    uint8_t opcode = 0, msg_opcode = 0;
    WebsockFrames frames = {nullptr,       &wire_in, &wire_out, &payload_in, &payload_remain,
                            &pong_pending, &mask,    &opcode,   &msg_opcode};
    size_t fed = 0;
    while (size) {
        size_t piece = MIN(size, (size_t)data[0] + 1);
        buffer_reserve(&wire_in, piece);
        buffer_append(&wire_in, data, piece);
        data += piece;
        size -= piece;
        fed += piece;

        WebsockClose close = {};
        Error *err = nullptr;
        int ret = websock_decode(&frames, &close, &err);
        if (payload_in.offset > fed || (ret == -1) != (err != nullptr)) {
            abort();
        }
        if (ret == -1) {
            if (!close.reason || close.status < 1000) {
                abort();
            }
            error_free(err);
            break;
        }
        if (ret == 1 && wire_in.offset != 0) {
            abort();
        }
        /* The writer would have sent the queue out by now. */
        if (pong_pending && (wire_out.offset < 2 || wire_out.data[0] != 0x8a)) {
            abort();
        }
        buffer_reset(&wire_out);
        pong_pending = 0;
        buffer_reset(&payload_in);
        fed = wire_in.offset;
    }
    buffer_free(&wire_in);
    buffer_free(&wire_out);
    buffer_free(&payload_in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (data[0] & 1) {
        fuzz_frames(data + 1, size - 1);
    } else {
        fuzz_request(data + 1, size - 1);
    }
    return 0;
}
