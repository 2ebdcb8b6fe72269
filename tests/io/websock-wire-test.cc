/*
 * The WebSocket wire format: upgrade request checks with their messages and
 * replies, the accept key, the reply date, the frame encoder and decoder.
 */
#include "io/websock-wire.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "io/websock-wire-messages.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"

namespace websock_wire_test {

namespace {

/* Sun, 06 Nov 1994 08:49:37 GMT, the date RFC 9110 prints. */
GDateTime *sample_date()
{
    return g_date_time_new_utc(1994, 11, 6, 8, 49, 37);
}
const char kSampleDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";

// The bytes in a Buffer carry no terminating NUL, so the length has to come from offset, the
// number of bytes in use.
std::string buffer_text(const Buffer &b)
{
    return std::string((const char *)b.data, b.offset);
}

// Expands a reply format the way the handshake is expected to: the first "%s" becomes the sample
// date, a later one the accept key. accept may stay null only for formats with a single "%s", such
// as the 400 and 404 replies; the 101 replies need it.
std::string reply_text(const char *fmt, const char *accept = nullptr)
{
    std::string out;
    int field = 0;
    for (const char *p = fmt; *p; p++) {
        if (p[0] == '%' && p[1] == 's') {
            out += field++ == 0 ? kSampleDate : accept;
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

struct Processed {
    bool accepted;
    std::string error;
    std::string reply;
};

// Runs one request through the handshake at the fixed sample date, so that replies can be compared
// byte for byte. Requests are given without the blank line that ends them on the wire.
Processed process(const std::string &request)
{
    Buffer out = {};
    Error *err = nullptr;
    GDateTime *now = sample_date();
    // The handshake takes a writable string. A private copy keeps the caller's request intact for
    // the trace output and is freed as soon as the call returns.
    char *copy = g_strdup(request.c_str());
    bool ok = websock_handshake_process(nullptr, copy, &out, now, &err);
    g_free(copy);
    g_date_time_unref(now);
    // Error and reply are copied into strings here, before the buffer that holds the reply is
    // freed.
    Processed p = {ok, take_error(err), buffer_text(out)};
    buffer_free(&out);
    return p;
}

const char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char kAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Builds a request with the five required headers, each of which a test can spoil on its own. The
// version line has no line end, so extra must begin with "\r\n" and must not end with one.
std::string good_request(const std::string &extra = "",
                         const std::string &connection = "Upgrade",
                         const std::string &upgrade = "websocket",
                         const std::string &key = kKey, const std::string &version = "13")
{
    return "GET / HTTP/1.1\r\nHost: example.com\r\nUpgrade: " + upgrade +
           "\r\nConnection: " + connection + "\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: " + version + extra;
}

TEST(WebsockHandshake, accept_key_of_the_sample_nonce)
{
    Error *err = nullptr;
    char *accept = websock_accept_key(kKey, &err);
    ASSERT_NE(accept, nullptr) << take_error(err);
    EXPECT_STREQ(accept, kAccept);
    g_free(accept);
}

TEST(WebsockHandshake, date_is_english_and_gmt_whatever_the_locale)
{
    GDateTime *when = sample_date();
    char *text = websock_http_date(when);
    EXPECT_STREQ(text, kSampleDate);
    g_free(text);
    g_date_time_unref(when);

    /* A time in another zone is printed as the same instant in GMT. */
    GTimeZone *tz = g_time_zone_new_offset(2 * 3600);
    // The offset is in seconds, so this zone is two hours ahead: 10:49:37 there is 08:49:37 GMT,
    // the same instant as the sample date.
    GDateTime *local = g_date_time_new(tz, 1994, 11, 6, 10, 49, 37);
    text = websock_http_date(local);
    EXPECT_STREQ(text, kSampleDate);
    g_free(text);
    g_date_time_unref(local);
    g_time_zone_unref(tz);
}

TEST(WebsockHandshake, request_end_is_found_anywhere_in_the_buffer)
{
    Buffer b = {};
    EXPECT_EQ(websock_find_request_end(&b), -1);
    buffer_reserve(&b, 16);
    // The terminator is split over two appends, as it may be over two socket reads. With
    // "ab\r\n\r" the last byte is still missing, so nothing is found.
    buffer_append(&b, "ab\r\n\r", 5);
    EXPECT_EQ(websock_find_request_end(&b), -1);
    buffer_append(&b, "\nxyz", 4);
    // The result is the offset at which "\r\n\r\n" starts, here just behind "ab". The bytes after
    // the terminator do not disturb the search.
    EXPECT_EQ(websock_find_request_end(&b), 2);
    buffer_free(&b);
}

// reply is a format with the date still to be filled in, whereas error is the finished message.
struct Rejection {
    std::string request;
    const char *reply;
    std::string error;
};

TEST(WebsockHandshake, rejections_carry_their_reply_and_message)
{
    std::string many;
    // 33 headers are one more than the limit of 32. None of them is a required header, yet the
    // error is about their number, so the count is checked before any header is looked up.
    for (int i = 0; i < 33; i++) {
        many += "\r\nX-" + std::to_string(i) + ": v";
    }
    // The "Missing websocket" cases build on each other: each adds the header that the one before
    // was refused for, which pins the order version, key, host, connection, upgrade. Their key "k"
    // has a wrong length, but that is not reported while a header is missing, so presence is
    // checked before values. A wrong path gives 404, every other case 400.
    const Rejection cases[] = {
        {"stats\r\nx", WEBSOCK_REPLY_400, "Missing HTTP path delimiter"},
        {"GET\r\nx", WEBSOCK_REPLY_400, "Missing HTTP path delimiter"},
        {"GET /\r\nx", WEBSOCK_REPLY_400, "Missing HTTP version delimiter"},
        {"POST / HTTP/1.1\r\nx: y", WEBSOCK_REPLY_400, "Unsupported HTTP method POST"},
        {"GET / HTTP/1.0\r\nx: y", WEBSOCK_REPLY_400, "Unsupported HTTP version HTTP/1.0"},
        {"GET / HTTP/1.1", WEBSOCK_REPLY_400, "Missing HTTP header delimiter"},
        {"GET /x HTTP/1.1\r\nx: y", WEBSOCK_REPLY_404, "Unexpected HTTP path /x"},
        {"GET // HTTP/1.1\r\nx: y", WEBSOCK_REPLY_404, "Unexpected HTTP path //"},
        {"GET  HTTP/1.1\r\nx: y", WEBSOCK_REPLY_404, "Unexpected HTTP path "},
        {"GET / HTTP/1.1 \r\nx: y", WEBSOCK_REPLY_400, "Unsupported HTTP version HTTP/1.1 "},
        {"GET / HTTP/1.1\r\nx: y\r\nnocolon", WEBSOCK_REPLY_400, "Malformed HTTP header"},
        {"GET / HTTP/1.1" + many, WEBSOCK_REPLY_400, "Too many HTTP headers"},
        {"GET / HTTP/1.1\r\nHost: h", WEBSOCK_REPLY_400,
         "Missing websocket version header data"},
        {"GET / HTTP/1.1\r\nSec-WebSocket-Version: 13", WEBSOCK_REPLY_400,
         "Missing websocket key header data"},
        {"GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k",
         WEBSOCK_REPLY_400, "Missing websocket host header data"},
        {"GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\nHost: h",
         WEBSOCK_REPLY_400, "Missing websocket connection header data"},
        {"GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\nHost: h\r\n"
         "Connection: Upgrade",
         WEBSOCK_REPLY_400, "Missing websocket upgrade header data"},
        {good_request("\r\nSec-WebSocket-Protocol: chat"), WEBSOCK_REPLY_400,
         "No 'binary' protocol is supported by client 'chat'"},
        {good_request("", "Upgrade", "websocket", kKey, "8"), WEBSOCK_REPLY_400,
         "Version '13' is not supported by client '8'"},
        {good_request("", "Upgrade", "websocket", std::string(kKey).substr(1)),
         WEBSOCK_REPLY_400, "Key length '23' was not as expected '24'"},
        {good_request("", "Upgrade", "websocket", std::string(kKey) + "A"), WEBSOCK_REPLY_400,
         "Key length '25' was not as expected '24'"},
        {good_request("", "keep-alive"), WEBSOCK_REPLY_400,
         "No connection upgrade requested 'keep-alive'"},
        {good_request("", "Upgrade", "h2c"), WEBSOCK_REPLY_400,
         "Incorrect upgrade method 'h2c'"},
        /* Tabs are not stripped from the front of a value. */
        {good_request("", "Upgrade", "\twebsocket"), WEBSOCK_REPLY_400,
         "Incorrect upgrade method '\twebsocket'"},
    };
    for (const Rejection &c : cases) {
        SCOPED_TRACE(c.request);
        Processed p = process(c.request);
        EXPECT_FALSE(p.accepted);
        EXPECT_EQ(p.error, c.error);
        // No accept key is passed, as these replies have the date as their one variable field.
        EXPECT_EQ(p.reply, reply_text(c.reply));
    }
}

TEST(WebsockHandshake, error_replies_are_exact)
{
    // The replies are spelled out here because the table tests build their expectation from the
    // same format constants as the code under test, and would not notice a changed constant.
    EXPECT_EQ(process("stats\r\nx").reply,
              "HTTP/1.1 400 Bad Request\r\nServer: YOVA VNC\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: close\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(process("GET /a HTTP/1.1\r\nx: y").reply,
              "HTTP/1.1 404 Not Found\r\nServer: YOVA VNC\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: close\r\n\r\n");
    Buffer out = {};
    GDateTime *now = sample_date();
    // This reply is queued directly, without a request. It carries no accept key, so null is
    // passed for it.
    websock_queue_reply(&out, WEBSOCK_REPLY_403, now, nullptr);
    EXPECT_EQ(buffer_text(out),
              "HTTP/1.1 403 Request Entity Too Large\r\nServer: YOVA VNC\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: close\r\n\r\n");
    g_date_time_unref(now);
    buffer_free(&out);
}

// protocol_line is true for requests that offer "binary" in Sec-WebSocket-Protocol; these are
// answered with the variant of the 101 reply that has a protocol line.
struct Acceptance {
    std::string request;
    bool protocol_line;
};

TEST(WebsockHandshake, accepted_requests_get_the_switching_reply)
{
    std::string thirty_two;
    for (int i = 0; i < 27; i++) {
        thirty_two += "\r\nX-" + std::to_string(i) + ": v";
    }
    // Connection is searched as a comma-separated list, spaces around a value are dropped, and
    // "upgrade" and "WebSocket" match in any case. The protocol list may hold other names as long
    // as "binary" is among them.
    const Acceptance cases[] = {
        {good_request(), false},
        {good_request("", "keep-alive, Upgrade"), false},
        {good_request("", "  upgrade  "), false},
        {good_request("", "Upgrade", "WebSocket"), false},
        {good_request("\r\nSec-WebSocket-Protocol: chat, binary"), true},
        {good_request("\r\nSec-WebSocket-Protocol: binary"), true},
        /* Five required headers and 27 more: exactly 32. */
        {good_request(thirty_two), false},
        /* Names match in any case; a value may be empty. */
        {"GET / HTTP/1.1\r\nHOST:\r\nuPgRaDe: websocket\r\nCONNECTION: Upgrade\r\n"
         "sec-websocket-KEY: " +
             std::string(kKey) + "\r\nSec-WebSocket-Version: 13",
         false},
    };
    for (const Acceptance &c : cases) {
        SCOPED_TRACE(c.request);
        Processed p = process(c.request);
        EXPECT_TRUE(p.accepted);
        EXPECT_EQ(p.error, "(no error)");
        EXPECT_EQ(p.reply,
                  reply_text(c.protocol_line ? WEBSOCK_REPLY_101_PROTOCOL : WEBSOCK_REPLY_101,
                             kAccept));
    }
    // Pins the literal text of the plain 101 reply, which the loop above compares only with its
    // own constant.
    EXPECT_EQ(
        process(good_request()).reply,
        "HTTP/1.1 101 Switching Protocols\r\nServer: YOVA VNC\r\n"
        "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebsockHandshake, thirty_three_headers_are_too_many_even_when_required_ones_come_first)
{
    std::string extra;
    // 28 headers and the five required ones make 33. The required ones come first, so this fails
    // if the parser stops counting once it has what it needs.
    for (int i = 0; i < 28; i++) {
        extra += "\r\nX-" + std::to_string(i) + ": v";
    }
    EXPECT_EQ(process(good_request(extra)).error, "Too many HTTP headers");
}

/* ---- Frames ---- */

struct Decoder {
    // This is the decoder state that must survive between calls: bytes not yet decoded, frames to
    // send, decoded payload, and how much of the current frame is still to come.
    Buffer wire_in = {}, wire_out = {}, payload_in = {};
    uint64_t payload_remain = 0, pong_pending = 0;
    WebsockMask mask = {};
    uint8_t opcode = 0, msg_opcode = 0;
    // The frames struct only points at the fields above. A copied Decoder would therefore still
    // work on the fields of the original, so each test uses its object in place.
    WebsockFrames frames = {nullptr,       &wire_in, &wire_out, &payload_in, &payload_remain,
                            &pong_pending, &mask,    &opcode,   &msg_opcode};
    WebsockClose close = {};
    Error *err = nullptr;

    ~Decoder()
    {
        buffer_free(&wire_in);
        buffer_free(&wire_out);
        buffer_free(&payload_in);
        error_free(err);
    }
    // Appends bytes behind whatever an earlier call left undecoded, then decodes as far as
    // possible. The result is 1 on success, WEBSOCK_NEED_MORE when a frame is incomplete, or -1
    // with err and close filled in.
    int feed(const Bytes &bytes)
    {
        buffer_reserve(&wire_in, bytes.size());
        buffer_append(&wire_in, bytes.data(), bytes.size());
        return websock_decode(&frames, &close, &err);
    }
    Bytes payload() const
    {
        return Bytes(payload_in.data, payload_in.data + payload_in.offset);
    }
    Bytes out() const { return Bytes(wire_out.data, wire_out.data + wire_out.offset); }
};

/* A client frame: masked with key, the length in the shortest form. */
Bytes client_frame(uint8_t first, const Bytes &payload,
                   const uint8_t key[4] = (const uint8_t[4]){0x37, 0xfa, 0x21, 0x3d})
{
    // The first byte holds the FIN bit 0x80 and the opcode, so 0x82 is a whole binary message and
    // 0x02 the first fragment of one.
    Bytes f = {first};
    size_t n = payload.size();
    if (n < 126) {
        // Bit 0x80 of the second byte says that a mask follows. The other seven bits hold the
        // length itself up to 125; 126 and 127 announce a longer length field.
        f.push_back(0x80 | n);
    } else if (n < 65536) {
        // Two length bytes, high byte first: 1000 is sent as 0xfe 0x03 0xe8.
        f.insert(f.end(), {0x80 | 126, (uint8_t)(n >> 8), (uint8_t)n});
    } else {
        f.push_back(0x80 | 127);
        // Eight length bytes from the highest down: for 65536 all are zero but the sixth, which is
        // 1.
        for (int i = 7; i >= 0; i--) {
            f.push_back((uint8_t)((uint64_t)n >> (8 * i)));
        }
    }
    f.insert(f.end(), key, key + 4);
    for (size_t i = 0; i < n; i++) {
        // The key is applied from its first byte in every frame, whatever came in earlier frames.
        f.push_back(payload[i] ^ key[i % 4]);
    }
    return f;
}

// Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, no value repeats within 256 bytes, so
// shifted or swapped data shows up in a comparison.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = (uint8_t)(i * 7 + 3);
    }
    return b;
}

struct HeaderCase {
    size_t size;
    std::string header_hex;
};

TEST(WebsockFrames, encoder_writes_unmasked_frames_with_fin_and_shortest_header)
{
    // The sizes sit on both sides of each change of header form. The second byte stays below 0x80
    // because the server sends no mask; 70000 is 0x11170 in the eight-byte form.
    const HeaderCase cases[] = {
        {0, "8200"},
        {100, "8264"},
        {125, "827d"},
        {126, "827e007e"},
        {65535, "827effff"},
        {65536, "827f0000000000010000"},
        {70000, "827f0000000000011170"},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.size);
        Bytes data = pattern(c.size + 3);
        /* Split over two elements, with more than size bytes offered. */
        struct iovec iov[2] = {{data.data(), c.size / 2},
                               {data.data() + c.size / 2, 10 + c.size}};
        Buffer out = {};
        // The size argument, not the total of the two elements, decides how much is copied.
        websock_encode(nullptr, &out, WEBSOCK_OPCODE_BINARY, iov, 2, c.size);
        // Two hex digits stand for one byte, so "827e007e" is a header of four bytes.
        size_t hlen = c.header_hex.size() / 2;
        // This has to be an ASSERT, since the comparisons below read that many bytes from the
        // buffer.
        ASSERT_EQ(out.offset, hlen + c.size);
        EXPECT_EQ(hex(out.data, hlen), c.header_hex);
        EXPECT_EQ(memcmp(out.data + hlen, data.data(), c.size), 0);
        buffer_free(&out);
    }
}

TEST(WebsockFrames, decoder_delivers_binary_payloads_of_every_length_form)
{
    for (size_t n : {0, 1, 125, 126, 65535, 65536}) {
        SCOPED_TRACE(n);
        Decoder d;
        Bytes p = pattern(n);
        // An empty frame also returns 1, although it adds nothing to the payload.
        EXPECT_EQ(d.feed(client_frame(0x82, p)), 1);
        EXPECT_EQ(d.payload(), p);
        EXPECT_EQ(d.payload_remain, 0u);
    }
}

TEST(WebsockFrames, mask_stays_in_phase_across_partial_reads)
{
    Bytes p = pattern(1000);
    Bytes wire = client_frame(0x82, p);
    /* Odd piece sizes make every piece end at a different mask phase. */
    for (size_t step : {1, 3, 5, 7, 13, 999}) {
        SCOPED_TRACE(step);
        Decoder d;
        int ret = WEBSOCK_NEED_MORE;
        // The wire is 1008 bytes: a header of 2 + 2 + 4 and the payload. Step 999 leaves a last
        // piece of 9 bytes, while step 1 also cuts the header at every byte.
        for (size_t i = 0; i < wire.size(); i += step) {
            size_t end = std::min(wire.size(), i + step);
            ret = d.feed(Bytes(wire.begin() + i, wire.begin() + end));
            ASSERT_NE(ret, -1);
            // Until the frame ends, payload is delivered in multiples of four, so decoding always
            // resumes at the first key byte. With step 13 the first piece holds 5 payload bytes,
            // of which at most 4 may be delivered; the rest waits in wire_in.
            EXPECT_EQ(d.payload_in.offset % 4 == 0 || d.payload_remain == 0, true);
        }
        EXPECT_EQ(ret, 1);
        EXPECT_EQ(d.payload(), p);
    }
}

TEST(WebsockFrames, fragmented_binary_message_is_one_stream_even_with_a_ping_between)
{
    Decoder d;
    // The opcode bytes make one message: 0x02 starts it, 0x00 continues it and 0x80 ends it. The
    // ping, 0x89, may come between because control frames are not part of the message.
    Bytes wire = client_frame(0x02, {1, 2, 3});
    Bytes ping = client_frame(0x89, {'h', 'i'});
    Bytes cont = client_frame(0x00, {4, 5});
    Bytes last = client_frame(0x80, {6});
    for (const Bytes *b : {&ping, &cont, &last}) {
        wire.insert(wire.end(), b->begin(), b->end());
    }
    EXPECT_EQ(d.feed(wire), 1);
    EXPECT_EQ(d.payload(), (Bytes{1, 2, 3, 4, 5, 6}));
    // The pong repeats the payload of the ping: 0x68 0x69 is "hi".
    EXPECT_EQ(hex(d.wire_out.data, d.wire_out.offset), "8a026869");
}

TEST(WebsockFrames, ping_gets_one_pong_while_the_first_is_queued)
{
    Decoder d;
    Bytes two = client_frame(0x89, {'a', 'b', 'c'});
    Bytes second = client_frame(0x89, {'x'});
    two.insert(two.end(), second.begin(), second.end());
    // Both pings arrive in one call. The pong for "abc" is still queued when the second is
    // decoded, so "x" gets no answer.
    EXPECT_EQ(d.feed(two), 1);
    EXPECT_EQ(hex(d.wire_out.data, d.wire_out.offset), "8a03616263");
    // Counts the whole queued pong: two header bytes and three of payload.
    EXPECT_EQ(d.pong_pending, 5u);
    EXPECT_TRUE(d.payload().empty());

    /* Once written, the next ping is answered again. */
    buffer_reset(&d.wire_out);
    // The test plays the part of the writer. Emptying the output is not enough, because this count
    // is what marks a pong as still queued.
    d.pong_pending = 0;
    EXPECT_EQ(d.feed(client_frame(0x89, {})), 1);
    EXPECT_EQ(hex(d.wire_out.data, d.wire_out.offset), "8a00");
}

TEST(WebsockFrames, ping_payload_is_processed_only_when_complete)
{
    Decoder d;
    Bytes ping = client_frame(0x89, pattern(100));
    // These 50 bytes are the 6-byte header and 44 of the 100 payload bytes. Unlike binary data, a
    // ping is not handled piecemeal, since its pong has to repeat the whole payload.
    EXPECT_EQ(d.feed(Bytes(ping.begin(), ping.begin() + 50)), WEBSOCK_NEED_MORE);
    EXPECT_EQ(d.wire_out.offset, 0u);
    EXPECT_EQ(d.feed(Bytes(ping.begin() + 50, ping.end())), 1);
    Bytes expected = {0x8a, 100};
    Bytes p = pattern(100);
    expected.insert(expected.end(), p.begin(), p.end());
    EXPECT_EQ(d.out(), expected);
}

TEST(WebsockFrames, pong_is_ignored_and_incomplete_headers_wait)
{
    Decoder d;
    EXPECT_EQ(d.feed(client_frame(0x8a, {1, 2})), 1);
    EXPECT_EQ(d.wire_out.offset, 0u);
    Bytes big = client_frame(0x82, pattern(70000));
    // The header is 14 bytes long: 2, then 8 for the length and 4 for the mask. The first cut
    // falls inside the length, the second one byte before the end of the mask.
    EXPECT_EQ(d.feed(Bytes(big.begin(), big.begin() + 5)), WEBSOCK_NEED_MORE);
    EXPECT_EQ(d.feed(Bytes(big.begin() + 5, big.begin() + 13)), WEBSOCK_NEED_MORE);
    EXPECT_EQ(d.feed(Bytes(big.begin() + 13, big.end())), 1);
    EXPECT_EQ(d.payload(), pattern(70000));
}

TEST(WebsockFrames, frames_shorter_than_a_masked_header_are_acted_on)
{
    // The shortest masked header has 6 bytes. Waiting for that many would stall on a shorter
    // unmasked frame after which the peer sends nothing more. An unmasked close frame is reported
    // as a close, not as a missing mask, whereas a single byte is too little to judge.
    const struct {
        Bytes wire;
        int ret;
        const char *error;
    } cases[] = {
        {{0x82, 0x00}, -1, "client websocket frames must be masked"},
        {{0x88, 0x02, 0x03, 0xe8}, -1, "websocket closed by peer"},
        {{0x88, 0x00}, -1, "websocket closed by peer"},
        {{0x81}, WEBSOCK_NEED_MORE, "(no error)"},
        /* A masked header still waits for its mask. */
        {{0x82, 0x80}, WEBSOCK_NEED_MORE, "(no error)"},
        {{0x82, 0x81, 1, 2, 3}, WEBSOCK_NEED_MORE, "(no error)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.wire.data(), c.wire.size()));
        Decoder d;
        EXPECT_EQ(d.feed(c.wire), c.ret);
        EXPECT_EQ(take_error(d.err), c.error);
    }
}

// error is the message for the local side; status and reason are what the close frame tells the
// peer.
struct Refusal {
    Bytes wire;
    std::string error;
    uint16_t status;
    const char *reason;
};

TEST(WebsockFrames, refused_frames_name_their_close_status_and_reason)
{
    Bytes unmasked = {0x82, 0x01, 0x55};
    // Three more bytes bring the frame to 6, the length of the shortest masked header, so the
    // refusal does not depend on the input being short.
    unmasked.insert(unmasked.end(), {0, 0, 0});
    Bytes long_ping = client_frame(0x89, pattern(126));
    Bytes long_pong = client_frame(0x8a, pattern(126));
    // The order of checks shows in the cases: an unfinished text frame is refused for being
    // fragmented, not for its opcode. A continuation with no message begun counts as unsupported
    // opcode 0. Control frames may carry at most 125 bytes, so 126 is the first length refused.
    const Refusal cases[] = {
        {client_frame(0x81, {'a'}),
         "unsupported opcode: 0x0001; only binary, close, ping, and pong websocket frames are "
         "supported",
         1003, "only binary, close, ping, and pong frames are supported"},
        {client_frame(0x83, {}),
         "unsupported opcode: 0x0003; only binary, close, ping, and pong websocket frames are "
         "supported",
         1003, "only binary, close, ping, and pong frames are supported"},
        {client_frame(0x80, {1}),
         "unsupported opcode: 0x0000; only binary, close, ping, and pong websocket frames are "
         "supported",
         1003, "only binary, close, ping, and pong frames are supported"},
        {client_frame(0x01, {'a'}), "only binary websocket frames may be fragmented", 1008,
         "only binary frames may be fragmented"},
        {client_frame(0x09, {}), "only binary websocket frames may be fragmented", 1008,
         "only binary frames may be fragmented"},
        {unmasked, "client websocket frames must be masked", 1002,
         "client frames must be masked"},
        {long_ping, "websocket control frame is too large", 1002, "control frame is too large"},
        {long_pong, "websocket control frame is too large", 1002, "control frame is too large"},
        {client_frame(0x88, {0x03, 0xe8}), "websocket closed by peer", 1000,
         "peer requested close"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.error);
        Decoder d;
        EXPECT_EQ(d.feed(c.wire), -1);
        EXPECT_EQ(take_error(d.err), c.error);
        EXPECT_EQ(d.close.status, c.status);
        EXPECT_STREQ(d.close.reason, c.reason);
        EXPECT_TRUE(d.payload().empty());
    }
}

TEST(WebsockFrames, close_frame_encoding)
{
    Buffer out = {};
    websock_encode_close(nullptr, &out, WEBSOCK_STATUS_PROTOCOL_ERROR, WEBSOCK_CLOSE_UNMASKED);
    // 0x1e is 30: two bytes of status and 28 of text. The status is sent high byte first, 0x03ea
    // being 1002.
    EXPECT_EQ(hex(out.data, 4), "881e03ea");
    EXPECT_EQ(std::string((char *)out.data + 4, out.offset - 4),
              "client frames must be masked");
    buffer_free(&out);
}

TEST(WebsockFrames, payload_before_a_refused_frame_is_kept)
{
    Decoder d;
    Bytes wire = client_frame(0x82, {9, 8, 7});
    Bytes text = client_frame(0x81, {'t'});
    wire.insert(wire.end(), text.begin(), text.end());
    // A result of -1 does not mean that nothing was decoded: bytes from frames ahead of the
    // refused one stay in payload_in for the caller to use.
    EXPECT_EQ(d.feed(wire), -1);
    EXPECT_EQ(d.payload(), (Bytes{9, 8, 7}));
}

} // namespace

} // namespace websock_wire_test
