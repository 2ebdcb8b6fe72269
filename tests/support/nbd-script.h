/*
 * The bytes and steps of a scripted NBD exchange, without the server that
 * plays them (tests/support/nbd-server.h), so that fuzz targets can build
 * the same handshakes: wire-byte builders for greetings, options, replies
 * and transmission payloads, the script steps, and the handshake a block
 * node's connection negotiates in each mode.
 *
 *     std::string server_side;
 *     for (const NbdStep &s : nbd_node_handshake(NBD_MODE_STRUCTURED)) {
 *         if (s.kind == NbdStep::SEND) server_side += s.bytes;
 *     }
 */
#ifndef TESTS_SUPPORT_NBD_SCRIPT_H
#define TESTS_SUPPORT_NBD_SCRIPT_H

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "nbd/nbd.h"

/* ---- Wire bytes ---- */

inline std::string nbd_be_bytes(uint64_t value, int size)
{
    std::string out(size, '\0');
    for (int i = size - 1; i >= 0; i--, value >>= 8) {
        out[i] = static_cast<char>(value & 0xff);
    }
    return out;
}
inline std::string nbd_be16_bytes(uint16_t v)
{
    return nbd_be_bytes(v, 2);
}
inline std::string nbd_be32_bytes(uint32_t v)
{
    return nbd_be_bytes(v, 4);
}
inline std::string nbd_be64_bytes(uint64_t v)
{
    return nbd_be_bytes(v, 8);
}
inline uint64_t nbd_be_value(const std::string &bytes, size_t pos, int size)
{
    uint64_t v = 0;
    for (int i = 0; i < size; i++) {
        v = v << 8 | static_cast<uint8_t>(bytes[pos + i]);
    }
    return v;
}

inline std::string nbd_newstyle_greeting(uint16_t flags)
{
    return nbd_be64_bytes(NBD_INIT_MAGIC) + nbd_be64_bytes(NBD_OPTS_MAGIC) +
           nbd_be16_bytes(flags);
}

/* The whole old-style greeting: magics, size, 32-bit flags and the reserved block. */
inline std::string nbd_oldstyle_greeting(uint64_t size, uint32_t flags)
{
    return nbd_be64_bytes(NBD_INIT_MAGIC) + nbd_be64_bytes(NBD_CLIENT_MAGIC) +
           nbd_be64_bytes(size) + nbd_be32_bytes(flags) +
           std::string(NBD_RESERVED_BLOCK_SIZE, '\0');
}

inline std::string nbd_option_reply(uint32_t opt, uint32_t type, const std::string &data = "")
{
    return nbd_be64_bytes(NBD_REP_MAGIC) + nbd_be32_bytes(opt) + nbd_be32_bytes(type) +
           nbd_be32_bytes(data.size()) + data;
}

/* What a client writes to ask for an option. */
inline std::string nbd_option_request(uint32_t opt, const std::string &data = "")
{
    return nbd_be64_bytes(NBD_OPTS_MAGIC) + nbd_be32_bytes(opt) + nbd_be32_bytes(data.size()) +
           data;
}

/* The abort courtesy: ABORT with no data. */
inline std::string nbd_abort_request()
{
    return nbd_option_request(NBD_OPT_ABORT);
}

/* INFO payloads (the data of an NBD_REP_INFO reply). */
inline std::string nbd_info_export(uint64_t size, uint16_t flags)
{
    return nbd_be16_bytes(NBD_INFO_EXPORT) + nbd_be64_bytes(size) + nbd_be16_bytes(flags);
}
inline std::string nbd_info_block_size(uint32_t min, uint32_t opt, uint32_t max)
{
    return nbd_be16_bytes(NBD_INFO_BLOCK_SIZE) + nbd_be32_bytes(min) + nbd_be32_bytes(opt) +
           nbd_be32_bytes(max);
}

/* The data of INFO or GO for name, with the block-size request when asked. */
inline std::string nbd_go_data(const std::string &name, bool request_sizes = false)
{
    return nbd_be32_bytes(name.size()) + name + nbd_be16_bytes(request_sizes ? 1 : 0) +
           (request_sizes ? nbd_be16_bytes(NBD_INFO_BLOCK_SIZE) : "");
}

/* The data of a meta-context query; no query at all when query is null. */
inline std::string nbd_meta_query_data(const std::string &name, const char *query)
{
    std::string out = nbd_be32_bytes(name.size()) + name + nbd_be32_bytes(query ? 1 : 0);
    if (query) {
        out += nbd_be32_bytes(strlen(query)) + query;
    }
    return out;
}

/* The data of NBD_REP_META_CONTEXT and NBD_REP_SERVER replies. */
inline std::string nbd_meta_context_data(uint32_t id, const std::string &name)
{
    return nbd_be32_bytes(id) + name;
}
inline std::string nbd_server_data(const std::string &name, const std::string &desc = "")
{
    return nbd_be32_bytes(name.size()) + name + desc;
}

inline bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/* ---- Transmission payloads ---- */

inline std::string nbd_data_payload(uint64_t offset, const std::string &data)
{
    return nbd_be64_bytes(offset) + data;
}
inline std::string nbd_hole_payload(uint64_t offset, uint32_t size)
{
    return nbd_be64_bytes(offset) + nbd_be32_bytes(size);
}
inline std::string nbd_error_payload(uint32_t error, const std::string &message)
{
    return nbd_be32_bytes(error) + nbd_be16_bytes(message.size()) + message;
}
/* One extent of a block-status chunk: 32-bit fields, or the 64-bit form with its count. */
inline std::string nbd_status_payload(uint32_t context_id, uint64_t length, uint64_t flags,
                                      bool wide = false)
{
    if (wide) {
        return nbd_be32_bytes(context_id) + nbd_be32_bytes(1) + nbd_be64_bytes(length) +
               nbd_be64_bytes(flags);
    }
    return nbd_be32_bytes(context_id) + nbd_be32_bytes(length) + nbd_be32_bytes(flags);
}

/* A whole chunk: the structured header (or the 32-byte extended one) and its payload. */
inline std::string nbd_chunk_bytes(uint64_t cookie, uint16_t flags, uint16_t type,
                                   const std::string &payload, bool extended = false)
{
    std::string head =
        nbd_be32_bytes(extended ? NBD_EXTENDED_REPLY_MAGIC : NBD_STRUCTURED_REPLY_MAGIC) +
        nbd_be16_bytes(flags) + nbd_be16_bytes(type) + nbd_be64_bytes(cookie);
    head += extended ? nbd_be64_bytes(0) + nbd_be64_bytes(payload.size())
                     : nbd_be32_bytes(payload.size());
    return head + payload;
}

/* ---- Script steps ---- */

struct NbdStep {
    enum Kind {
        SEND,
        EXPECT_BYTES,
        EXPECT_OPTION,
        EXPECT_REQUEST,
        REPLY_SIMPLE,
        REPLY_CHUNK,
        CLOSE,
        HOLD,
    } kind;
    std::string bytes; /* sent, or expected (options: the data) */
    bool any_data =
        false;           /* EXPECT_OPTION: the data, EXPECT_REQUEST: the offset, not checked */
    uint32_t number = 0; /* option, request type or simple reply error */
    uint64_t offset = 0;
    uint64_t length = 0;
    size_t request = 0; /* replies: index of the expected request answered */
    uint16_t flags = 0;
    bool extended = false; /* REPLY_CHUNK: the 32-byte header */
    /* Replies: the payload made from the answered request's offset, in place of bytes. */
    std::function<std::string(uint64_t offset)> payload_of;
};

inline NbdStep nbd_send(const std::string &bytes)
{
    return {.kind = NbdStep::SEND, .bytes = bytes};
}
inline NbdStep nbd_expect_bytes(const std::string &bytes)
{
    return {.kind = NbdStep::EXPECT_BYTES, .bytes = bytes};
}
inline NbdStep nbd_expect_option(uint32_t opt)
{
    return {.kind = NbdStep::EXPECT_OPTION, .any_data = true, .number = opt};
}
inline NbdStep nbd_expect_option(uint32_t opt, const std::string &data)
{
    return {.kind = NbdStep::EXPECT_OPTION, .bytes = data, .number = opt};
}
inline NbdStep nbd_expect_request(uint16_t type, uint64_t offset, uint64_t length)
{
    return {
        .kind = NbdStep::EXPECT_REQUEST, .number = type, .offset = offset, .length = length};
}
/* A request whose offset is not checked (requests that race for the wire). */
inline NbdStep nbd_expect_request_anywhere(uint16_t type, uint64_t length)
{
    return {
        .kind = NbdStep::EXPECT_REQUEST, .any_data = true, .number = type, .length = length};
}
/* Answers the request'th expected request (0 = the first) by its cookie. */
inline NbdStep nbd_reply_simple(size_t request, uint32_t error, const std::string &payload = "")
{
    return {
        .kind = NbdStep::REPLY_SIMPLE, .bytes = payload, .number = error, .request = request};
}
inline NbdStep nbd_reply_chunk(size_t request, uint16_t flags, uint16_t type,
                               const std::string &payload, bool extended = false)
{
    return {.kind = NbdStep::REPLY_CHUNK,
            .bytes = payload,
            .number = type,
            .request = request,
            .flags = flags,
            .extended = extended};
}
/* A chunk whose payload depends on where the answered request asked. */
inline NbdStep nbd_reply_chunk_of(size_t request, uint16_t flags, uint16_t type,
                                  std::function<std::string(uint64_t offset)> payload_of)
{
    NbdStep step = nbd_reply_chunk(request, flags, type, "");
    step.payload_of = std::move(payload_of);
    return step;
}
inline NbdStep nbd_close()
{
    return {.kind = NbdStep::CLOSE};
}
inline NbdStep nbd_hold()
{
    return {.kind = NbdStep::HOLD};
}

/* What a node's connection negotiates; block sizes 0 are not sent. */
struct NbdExportShape {
    uint64_t size = 1 << 20;
    /* Without NBD_FLAG_SEND_FLUSH, closing the node sends no flush the script must answer. */
    uint16_t flags = NBD_FLAG_HAS_FLAGS;
    uint32_t min_block = 0;
    uint32_t opt_block = 0;
    uint32_t max_block = 0;
    bool context = true; /* the meta context granted (modes 3 and 4) */
    uint32_t context_id = 7;
    const char *context_name = NBD_META_BASE_ALLOCATION; /* what the node asked for */
};

/*
 * The fixed-newstyle handshake of a block node's connection (it asks for
 * extended headers, then structured replies, base:allocation and block
 * sizes) answered so that it reaches mode (2 to 4) with export e.
 */
inline std::vector<NbdStep> nbd_node_handshake(NBDMode mode, const NbdExportShape &e = {})
{
    auto answer = [](uint32_t opt, uint32_t type, const std::string &data = "") {
        return std::vector<NbdStep>{nbd_expect_option(opt),
                                    nbd_send(nbd_option_reply(opt, type, data))};
    };
    std::vector<NbdStep> s = {
        nbd_send(nbd_newstyle_greeting(NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES)),
        nbd_expect_bytes(nbd_be32_bytes(NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES))};
    auto add = [&s](const std::vector<NbdStep> &steps) {
        s.insert(s.end(), steps.begin(), steps.end());
    };
    add(answer(NBD_OPT_EXTENDED_HEADERS,
               mode >= NBD_MODE_EXTENDED ? NBD_REP_ACK : NBD_REP_ERR_UNSUP));
    if (mode < NBD_MODE_EXTENDED) {
        add(answer(NBD_OPT_STRUCTURED_REPLY,
                   mode >= NBD_MODE_STRUCTURED ? NBD_REP_ACK : NBD_REP_ERR_UNSUP));
    }
    if (mode >= NBD_MODE_STRUCTURED) {
        s.push_back(nbd_expect_option(NBD_OPT_SET_META_CONTEXT));
        if (e.context) {
            s.push_back(nbd_send(
                nbd_option_reply(NBD_OPT_SET_META_CONTEXT, NBD_REP_META_CONTEXT,
                                 nbd_meta_context_data(e.context_id, e.context_name))));
        }
        s.push_back(nbd_send(nbd_option_reply(NBD_OPT_SET_META_CONTEXT, NBD_REP_ACK)));
    }
    s.push_back(nbd_expect_option(NBD_OPT_GO));
    s.push_back(
        nbd_send(nbd_option_reply(NBD_OPT_GO, NBD_REP_INFO, nbd_info_export(e.size, e.flags))));
    if (e.min_block) {
        s.push_back(nbd_send(
            nbd_option_reply(NBD_OPT_GO, NBD_REP_INFO,
                             nbd_info_block_size(e.min_block, e.opt_block, e.max_block))));
    }
    s.push_back(nbd_send(nbd_option_reply(NBD_OPT_GO, NBD_REP_ACK)));
    return s;
}

#endif
