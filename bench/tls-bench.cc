/*
 * Echo throughput through two TLS channels over a Unix-domain socket pair
 * against the library alone: 64 KiB written with write-all through the
 * client channel, read with read-all by the server channel and echoed
 * back, compared with a gnutls_record_send/gnutls_record_recv loop on two
 * sessions over the same kind of socket pair (thin send/recv transport).
 * Both use PSK credentials made at start-up. Prints the ratio at the end.
 */
#include <benchmark/benchmark.h>
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/ratio-reporter.h"
#include "crypto/tlssession-internal.h"
#include "io/channel-socket.h"
#include "io/channel-tls.h"
#include "tests/support/yom-create.h"

namespace {

// Client and server run on one thread, and a whole message is written before any of it is read.
// The socket pair therefore has to buffer all 64 KiB plus the record overhead; a size beyond its
// capacity would leave the writer waiting for a reader that never gets its turn.
constexpr size_t ECHO_LEN = 64 * 1024;

// Scratch directory holding the key file and DH parameters that both endpoints load. Declare it
// before anything that uses it, so that it is destroyed last.
struct Files {
    std::string dir;
    Files()
    {
        g_autofree char *d = g_dir_make_tmp("yova-tls-bench-XXXXXX", nullptr);
        dir = d;
        /* A random key of this run's own: nothing fixed in the source. */
        std::string key;
        // 32 random bytes become 64 hex digits; the upper bound 256 is exclusive, so a byte of 255
        // gives "ff", and hex has room for the terminator.
        for (int i = 0; i < 32; i++) {
            char hex[3];
            snprintf(hex, sizeof(hex), "%02x", g_random_int_range(0, 256));
            key += hex;
        }
        std::string psk = "yova:" + key + "\n";
        g_file_set_contents((dir + "/keys.psk").c_str(), psk.c_str(), -1, nullptr);
        std::string out = dir + "/dh-params.pem";
        const char *argv[] = {"certtool",  "--get-dh-params", "--sec-param", "medium",
                              "--outfile", out.c_str(),       nullptr};
        // The call returns only after certtool has exited, so out and argv stay valid for the
        // child and creds() runs after it is finished.
        g_spawn_sync(nullptr, (char **)argv, nullptr,
                     (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                   G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    ~Files()
    {
        // rmdir removes only an empty directory, so every file the constructor creates must be
        // listed here.
        for (const char *f : {"/keys.psk", "/dh-params.pem"}) {
            unlink((dir + f).c_str());
        }
        rmdir(dir.c_str());
    }
};

// Builds credentials for one endpoint from the shared directory. The caller owns the returned
// reference and drops it with object_unref.
YCryptoTLSCreds *creds(const Files &files, const char *endpoint)
{
    ObjectRef obj = yom_test_create(TYPE_YCRYPTO_TLS_CREDS_PSK, nullptr,
                                    {{"dir", files.dir}, {"endpoint", endpoint}}, &error_abort);
    return YCRYPTO_TLS_CREDS(obj.release());
}

void make_pair(int fds[2])
{
    // Non-blocking ends let one thread drive both peers: a blocking receive in one handshake would
    // stop the other from ever answering.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) < 0) {
        abort();
    }
}

void handshake_done(YIOTask *task, gpointer opaque)
{
    // A failed handshake aborts here, so the counter only counts successes.
    yio_task_propagate_error(task, &error_abort);
    ++*static_cast<int *>(opaque);
}

void BM_tls_channel_echo(benchmark::State &state)
{
    Files files;
    YCryptoTLSCreds *sc = creds(files, "server"), *cc = creds(files, "client");
    int fds[2];
    make_pair(fds);
    YIOChannelSocket *sa = yio_channel_socket_new_fd(fds[0], &error_abort);
    YIOChannelSocket *sb = yio_channel_socket_new_fd(fds[1], &error_abort);
    YIOChannelTLS *server = yio_channel_tls_new_server(&sa->parent, sc, nullptr, &error_abort);
    YIOChannelTLS *client = yio_channel_tls_new_client(&sb->parent, cc, nullptr, &error_abort);
    int done = 0;
    // Both handshakes are started before the loop runs, as each needs the other's messages. done
    // is on this stack frame, which stays alive until both callbacks have raised it to 2.
    yio_channel_tls_handshake(server, handshake_done, &done, nullptr, nullptr);
    yio_channel_tls_handshake(client, handshake_done, &done, nullptr, nullptr);
    while (done < 2) {
        g_main_context_iteration(nullptr, TRUE);
    }
    std::vector<char> out(ECHO_LEN, 'e'), in(ECHO_LEN);
    for (auto _ : state) {
        yio_channel_write_all(&client->parent, out.data(), ECHO_LEN, &error_abort);
        yio_channel_read_all(&server->parent, in.data(), ECHO_LEN, &error_abort);
        yio_channel_write_all(&server->parent, in.data(), ECHO_LEN, &error_abort);
        yio_channel_read_all(&client->parent, in.data(), ECHO_LEN, &error_abort);
    }
    // Each iteration carries the payload there and back: 2 * 65536 = 131072 bytes.
    state.SetBytesProcessed(state.iterations() * ECHO_LEN * 2);
    object_unref(server);
    object_unref(client);
    object_unref(sa);
    object_unref(sb);
    object_unref(sc);
    object_unref(cc);
}

ssize_t raw_push(gnutls_transport_ptr_t fd, const void *buf, size_t len)
{
    // The descriptor travels in the pointer value itself. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of SIGPIPE.
    return send((int)(intptr_t)fd, buf, len, MSG_NOSIGNAL);
}

ssize_t raw_pull(gnutls_transport_ptr_t fd, void *buf, size_t len)
{
    return recv((int)(intptr_t)fd, buf, len, 0);
}

/* The session's library handle over fd with a bare send/recv transport. */
gnutls_session_t raw_handle(YCryptoTLSSession *s, int fd)
{
    gnutls_transport_set_ptr(s->handle, (gnutls_transport_ptr_t)(intptr_t)fd);
    gnutls_transport_set_push_function(s->handle, raw_push);
    gnutls_transport_set_pull_function(s->handle, raw_pull);
    return s->handle;
}

// A call accepts at most one record, 16384 bytes by the TLS limit, so 64 KiB takes at least four
// rounds.
void send_all(gnutls_session_t s, const char *buf, size_t len)
{
    while (len) {
        ssize_t n = gnutls_record_send(s, buf, len);
        if (n == GNUTLS_E_AGAIN) {
            // After GNUTLS_E_AGAIN the record is already encrypted and queued in the library. A
            // null buffer with length 0 resumes it, and the result is the byte count of the
            // original call, which advances buf correctly.
            n = gnutls_record_send(s, nullptr, 0);
        }
        if (n < 0) {
            continue;
        }
        buf += n;
        len -= n;
    }
}

// Each call yields data from one record at most, so the loop gathers pieces until len bytes are
// in.
void recv_all(gnutls_session_t s, char *buf, size_t len)
{
    while (len) {
        ssize_t n = gnutls_record_recv(s, buf, len);
        if (n <= 0) {
            continue;
        }
        buf += n;
        len -= n;
    }
}

void BM_anchor_gnutls_echo(benchmark::State &state)
{
    Files files;
    YCryptoTLSCreds *sc = creds(files, "server"), *cc = creds(files, "client");
    int fds[2];
    make_pair(fds);
    YCryptoTLSSession *ss = ycrypto_tls_session_new(
        sc, nullptr, nullptr, YCRYPTO_TLS_CREDS_ENDPOINT_SERVER, &error_abort);
    YCryptoTLSSession *cs = ycrypto_tls_session_new(
        cc, nullptr, nullptr, YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &error_abort);
    gnutls_session_t server = raw_handle(ss, fds[0]), client = raw_handle(cs, fds[1]);
    // Any nonzero start value makes each side take at least one step; 0 is the library's success
    // code.
    int rs = 1, rc = 1;
    while (rs != 0 || rc != 0) {
        // A side that has finished is not called again, since another gnutls_handshake would ask
        // for a new handshake. The other side keeps stepping until it reaches 0 too.
        if (rs != 0) {
            rs = gnutls_handshake(server);
        }
        if (rc != 0) {
            rc = gnutls_handshake(client);
        }
        // Negative but non-fatal codes such as GNUTLS_E_AGAIN just mean the peer has to move
        // first, so the loop goes round again.
        if ((rs < 0 && gnutls_error_is_fatal(rs)) || (rc < 0 && gnutls_error_is_fatal(rc))) {
            abort();
        }
    }
    std::vector<char> out(ECHO_LEN, 'e'), in(ECHO_LEN);
    for (auto _ : state) {
        send_all(client, out.data(), ECHO_LEN);
        recv_all(server, in.data(), ECHO_LEN);
        send_all(server, in.data(), ECHO_LEN);
        recv_all(client, in.data(), ECHO_LEN);
    }
    state.SetBytesProcessed(state.iterations() * ECHO_LEN * 2);
    // raw_handle only lends the descriptors to the sessions, so they are closed here, after the
    // sessions that point at them are gone.
    ycrypto_tls_session_free(ss);
    ycrypto_tls_session_free(cs);
    close(fds[0]);
    close(fds[1]);
    object_unref(sc);
    object_unref(cc);
}

BENCHMARK(BM_tls_channel_echo);
BENCHMARK(BM_anchor_gnutls_echo);

} // namespace

int main(int argc, char **argv)
{
    yom_test_init();
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    // The names must match the registered functions exactly. They carry no "/real_time" suffix
    // because neither benchmark is registered with UseRealTime.
    printf("ratio 64 KiB echo through two TLS channels: %.2fx the speed of a "
           "gnutls_record_send/recv loop\n",
           reporter.ratio("BM_tls_channel_echo", "BM_anchor_gnutls_echo"));
    benchmark::Shutdown();
    return 0;
}
