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
 * step and why. The steps and the wire-byte builders are in
 * tests/support/nbd-script.h.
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
#include "tests/support/nbd-script.h"
#include "tests/support/socket-address.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom.h"
#include "util/macros.h"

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
        return send_bytes(
            c, nbd_chunk_bytes(cookie, step.flags, step.number, payload, step.extended));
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
