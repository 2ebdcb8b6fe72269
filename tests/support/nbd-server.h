/*
 * A scripted NBD server for client tests: a thread of the test process
 * (so it runs under the sanitizers too) that accepts one connection on a
 * Unix socket, or on TCP 127.0.0.1 when a test needs an inet address, and
 * plays a script of steps in order: send bytes (a greeting, an option
 * reply, anything malformed), expect client bytes, an option request (by
 * number, with its data) or a transmission request (by type, offset and
 * length), answer recorded requests by cookie in any order, close, or hold
 * until the test releases it. After the script it keeps reading until the
 * client closes, and everything the client wrote is recorded, so tests see
 * abort courtesies and disconnect requests. It is deterministic: it reacts
 * only to the client's bytes and to release(). A server made for several
 * connections plays the script on each client it accepts, all at once,
 * and counts them (accepted()).
 *
 *     ScriptedNbdServer server({nbd_send(nbd_newstyle_greeting(NBD_FLAG_FIXED_NEWSTYLE)),
 *                               nbd_expect_bytes(nbd_be32_bytes(1)),
 *                               nbd_expect_option(NBD_OPT_GO),
 *                               nbd_send(nbd_option_reply(NBD_OPT_GO, NBD_REP_ACK))});
 *     YIOChannelSocket *sioc = server.connect();
 *     ... client code on sioc ...; object_unref(sioc);
 *     EXPECT_EQ(server.finish(), "");       // the script played as written
 *     EXPECT_TRUE(ends_with(server.written(), nbd_abort_request()));
 *
 * A step that does not match stops the script; finish() then says which
 * step and why.
 */
#ifndef TESTS_SUPPORT_NBD_SERVER_H
#define TESTS_SUPPORT_NBD_SERVER_H

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/channel-socket.h"
#include "nbd/nbd.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/socket-address.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom.h"
#include "util/macros.h"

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

/* ---- The server ---- */

class ScriptedNbdServer {
public:
    enum Listen { UNIX, TCP };

    /*
     * Plays script on each of up to connections clients, each in a thread
     * of its own, so a client may hold several connections at once.
     */
    explicit ScriptedNbdServer(std::vector<NbdStep> script, Listen where = UNIX,
                               int connections = 1)
        : scripts_({std::move(script)}), max_conns_(connections)
    {
        yom_test_init();
        if (where == UNIX) {
            address_ = unix_address(dir_.path("nbd.sock"));
        } else {
            address_ = inet_address("127.0.0.1", "0");
        }
        start(where == TCP);
    }

    /* The same on a Unix socket at path, which must not exist yet. */
    ScriptedNbdServer(std::vector<NbdStep> script, const std::string &path, int connections = 1)
        : scripts_({std::move(script)}), max_conns_(connections)
    {
        yom_test_init();
        address_ = unix_address(path);
        start(false);
    }

    /* Client i plays scripts[i]; one client per script. */
    explicit ScriptedNbdServer(std::vector<std::vector<NbdStep>> scripts)
        : scripts_(std::move(scripts)), max_conns_(scripts_.size())
    {
        yom_test_init();
        address_ = unix_address(dir_.path("nbd.sock"));
        start(false);
    }

    ~ScriptedNbdServer()
    {
        release();
        finish();
        close(release_);
        close(stop_);
    }

    ScriptedNbdServer(const ScriptedNbdServer &) = delete;
    ScriptedNbdServer &operator=(const ScriptedNbdServer &) = delete;

    SocketAddress *address() const { return address_.get(); }

    /* A blocking channel connected to the server; the caller unrefs it. */
    YIOChannelSocket *connect()
    {
        YIOChannelSocket *sioc = yio_channel_socket_new();
        yio_channel_socket_connect_sync(sioc, address_.get(), &error_abort);
        return sioc;
    }

    /* Ends a hold step (now or when the server reaches it). */
    void release()
    {
        uint64_t one = 1;
        if (write(release_, &one, sizeof(one)) != sizeof(one)) {
            ADD_FAILURE() << "cannot release the NBD server";
        }
    }

    /* How many clients the server has accepted so far. */
    int accepted() const { return accepted_.load(); }

    /* Waits until n clients were accepted: true, or false after the bounded wait. */
    bool wait_accepted(int n)
    {
        std::unique_lock<std::mutex> lock(accept_lock_);
        return accept_cond_.wait_for(lock, std::chrono::milliseconds(BOUNDED_WAIT_MS),
                                     [&] { return accepted_.load() >= n; });
    }

    /*
     * Waits until every client has closed (or the script closed) and the
     * server has ended; "" when every step matched, else what went wrong.
     * No client is accepted after it was called.
     */
    std::string finish()
    {
        if (acceptor_.joinable()) {
            uint64_t one = 1;
            if (write(stop_, &one, sizeof(one)) != sizeof(one)) {
                ADD_FAILURE() << "cannot stop the NBD server";
            }
            acceptor_.join();
        }
        for (Conn &c : conns_) {
            if (c.thread.joinable()) {
                c.thread.join();
            }
        }
        if (listener_ >= 0) {
            close(listener_);
            listener_ = -1;
        }
        return failure_;
    }

    /* Everything client i wrote; complete once finish() returned. */
    const std::string &written(size_t i = 0) const { return conn(i).written; }
    /* The cookies of client i's expected requests, in the order they came. */
    const std::vector<uint64_t> &cookies(size_t i = 0) const { return conn(i).cookies; }
    /* Their command flags, in the same order. */
    const std::vector<uint16_t> &request_flags(size_t i = 0) const { return conn(i).flags; }

private:
    struct Conn {
        int fd = -1;
        bool closed = false;
        std::string written;
        std::vector<uint64_t> cookies;
        std::vector<uint16_t> flags;
        std::vector<uint64_t> offsets;
        std::thread thread;
    };

    void start(bool tcp)
    {
        release_ = eventfd(0, EFD_CLOEXEC);
        stop_ = eventfd(0, EFD_CLOEXEC);
        conns_.resize(max_conns_);
        listener_ = socket_listen(address_.get(), max_conns_, &error_abort);
        if (tcp) {
            address_ = inet_address("127.0.0.1", bound_port(listener_));
        }
        acceptor_ = std::thread([this] { accept_all(); });
    }

    const Conn &conn(size_t i) const
    {
        static const Conn none;
        return i < conns_.size() ? conns_[i] : none;
    }

    bool fail(size_t step, const std::string &why)
    {
        std::lock_guard<std::mutex> lock(failure_lock_);
        if (failure_.empty()) {
            failure_ = "step " + std::to_string(step) + ": " + why;
        }
        return false;
    }

    /* Reads exactly n client bytes into out, recording them; false at end of file. */
    bool read_exact(Conn &c, size_t n, std::string *out)
    {
        out->clear();
        while (out->size() < n) {
            struct pollfd pfd = {.fd = c.fd, .events = POLLIN, .revents = 0};
            if (poll(&pfd, 1, BOUNDED_WAIT_MS) != 1) {
                return false;
            }
            char buf[65536];
            ssize_t got = read(c.fd, buf, MIN(sizeof(buf), n - out->size()));
            if (got <= 0) {
                return false;
            }
            out->append(buf, got);
            c.written.append(buf, got);
        }
        return true;
    }

    /* Records what the client writes next; false at end of file. */
    bool drain(Conn &c)
    {
        struct pollfd pfd = {.fd = c.fd, .events = POLLIN, .revents = 0};
        char buf[65536];
        if (poll(&pfd, 1, BOUNDED_WAIT_MS) != 1) {
            return false;
        }
        ssize_t got = read(c.fd, buf, sizeof(buf));
        if (got > 0) {
            c.written.append(buf, got);
        }
        return got > 0;
    }

    bool send_bytes(Conn &c, const std::string &bytes)
    {
        return send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }

    bool expect_option(Conn &c, size_t i, const NbdStep &step)
    {
        std::string header, data;
        if (!read_exact(c, 16, &header)) {
            return fail(i, "end of file instead of option " + std::to_string(step.number));
        }
        if (nbd_be_value(header, 0, 8) != NBD_OPTS_MAGIC) {
            return fail(i, "bad option magic");
        }
        uint32_t opt = nbd_be_value(header, 8, 4);
        if (!read_exact(c, nbd_be_value(header, 12, 4), &data)) {
            return fail(i, "end of file in the data of option " + std::to_string(opt));
        }
        if (opt != step.number) {
            return fail(i, "option " + std::to_string(opt) + " instead of " +
                               std::to_string(step.number));
        }
        if (!step.any_data && data != step.bytes) {
            return fail(i, "unexpected data of option " + std::to_string(opt));
        }
        return true;
    }

    bool expect_request(Conn &c, size_t i, const NbdStep &step)
    {
        std::string magic, rest;
        if (!read_exact(c, 4, &magic)) {
            return fail(i, "end of file instead of a request");
        }
        bool extended = nbd_be_value(magic, 0, 4) == NBD_EXTENDED_REQUEST_MAGIC;
        if (!extended && nbd_be_value(magic, 0, 4) != NBD_REQUEST_MAGIC) {
            return fail(i, "bad request magic");
        }
        if (!read_exact(c, extended ? 28 : 24, &rest)) {
            return fail(i, "end of file in a request");
        }
        uint16_t type = nbd_be_value(rest, 2, 2);
        uint64_t offset = nbd_be_value(rest, 12, 8);
        uint64_t length = nbd_be_value(rest, 20, extended ? 8 : 4);
        bool offset_ok = step.any_data || offset == step.offset;
        c.cookies.push_back(nbd_be_value(rest, 4, 8));
        c.flags.push_back(nbd_be_value(rest, 0, 2));
        c.offsets.push_back(offset);
        if (type == NBD_CMD_WRITE && !read_exact(c, length, &rest)) {
            return fail(i, "end of file in write data");
        }
        if (type != step.number || !offset_ok || length != step.length) {
            return fail(i, "request " + std::to_string(type) + " at " + std::to_string(offset) +
                               "+" + std::to_string(length));
        }
        return true;
    }

    bool reply(Conn &c, size_t i, const NbdStep &step)
    {
        if (step.request >= c.cookies.size()) {
            return fail(i, "no such request to answer");
        }
        uint64_t cookie = c.cookies[step.request];
        const std::string &payload =
            step.payload_of ? step.payload_of(c.offsets[step.request]) : step.bytes;
        if (step.kind == NbdStep::REPLY_SIMPLE) {
            return send_bytes(c, nbd_be32_bytes(NBD_SIMPLE_REPLY_MAGIC) +
                                     nbd_be32_bytes(step.number) + nbd_be64_bytes(cookie) +
                                     payload);
        }
        std::string head = nbd_be32_bytes(step.extended ? NBD_EXTENDED_REPLY_MAGIC
                                                        : NBD_STRUCTURED_REPLY_MAGIC) +
                           nbd_be16_bytes(step.flags) + nbd_be16_bytes(step.number) +
                           nbd_be64_bytes(cookie);
        head += step.extended ? nbd_be64_bytes(0) + nbd_be64_bytes(payload.size())
                              : nbd_be32_bytes(payload.size());
        return send_bytes(c, head + payload);
    }

    bool hold()
    {
        struct pollfd pfd = {.fd = release_, .events = POLLIN, .revents = 0};
        return poll(&pfd, 1, BOUNDED_WAIT_MS) == 1;
    }

    /* false ends the script. */
    bool play(Conn &c, size_t i, const NbdStep &step)
    {
        std::string got;
        switch (step.kind) {
        case NbdStep::SEND:
            return send_bytes(c, step.bytes) || fail(i, "send failed");
        case NbdStep::EXPECT_BYTES:
            if (!read_exact(c, step.bytes.size(), &got) || got != step.bytes) {
                return fail(i, "unexpected client bytes");
            }
            return true;
        case NbdStep::EXPECT_OPTION:
            return expect_option(c, i, step);
        case NbdStep::EXPECT_REQUEST:
            return expect_request(c, i, step);
        case NbdStep::REPLY_SIMPLE:
        case NbdStep::REPLY_CHUNK:
            return reply(c, i, step) || fail(i, "send failed");
        case NbdStep::CLOSE:
            c.closed = true;
            return false;
        case NbdStep::HOLD:
            return hold() || fail(i, "never released");
        }
        return false;
    }

    void run(Conn &c, const std::vector<NbdStep> &script)
    {
        for (size_t i = 0; i < script.size() && play(c, i, script[i]); i++) {
        }
        /* Record the rest: courtesies, disconnects, whatever the client still says. */
        while (!c.closed && drain(c)) {
        }
        close(c.fd);
    }

    /* Accepts until max_conns_ clients came or finish() stops it. */
    void accept_all()
    {
        for (Conn &c : conns_) {
            struct pollfd pfd[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                                    {.fd = stop_, .events = POLLIN, .revents = 0}};
            if (poll(pfd, 2, BOUNDED_WAIT_MS) < 1 || !(pfd[0].revents & POLLIN)) {
                if (accepted_.load() == 0) {
                    fail(0, "no client connected");
                }
                return;
            }
            c.fd = accept(listener_, nullptr, nullptr);
            if (c.fd < 0) {
                return;
            }
            const std::vector<NbdStep> &script =
                scripts_[MIN(&c - &conns_[0], (long)scripts_.size() - 1)];
            c.thread = std::thread([this, &c, &script] { run(c, script); });
            {
                std::lock_guard<std::mutex> lock(accept_lock_);
                accepted_++;
            }
            accept_cond_.notify_all();
        }
    }

    std::vector<std::vector<NbdStep>> scripts_;
    int max_conns_;
    TempDir dir_;
    SocketAddressPtr address_;
    int listener_ = -1;
    int release_ = -1;
    int stop_ = -1;
    std::atomic<int> accepted_{0};
    std::mutex accept_lock_;
    std::condition_variable accept_cond_;
    std::vector<Conn> conns_;
    std::mutex failure_lock_;
    std::string failure_;
    std::thread acceptor_;
};

#endif
