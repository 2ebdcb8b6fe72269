/*
 * nbdkit as a test peer: one server on a Unix socket in its own temporary
 * directory, started as
 *
 *     nbdkit -U <socket> -P <pidfile> --exit-with-parent <flags> <plugin> ...
 *
 * through peer.h's runner of background programs, awaited until it has
 * written its pidfile (it does so once it accepts connections) and stopped
 * by the pid in that file. TLS material comes from tls-creds.h: a certtool
 * CA, a server certificate for "localhost" and a psktool key file with the
 * identity "yova", made once per test program.
 *
 *     REQUIRE_PEER("nbdkit");
 *     Nbdkit kit({"--no-sr", "file", "file=" + image});
 *     ASSERT_TRUE(kit.ready()) << kit.output();
 *     YIOChannelSocket *sioc = kit.connect();
 *     run_peer({"nbdinfo", "--json", kit.uri()});
 *
 * nbdinfo and nbdsh come from libnbd; nbdsh runs "python3 -m nbd", so
 * nbdkit_peer_env() puts /usr/bin first on PATH for it.
 *
 * nbdkit's log filter ("--filter=log ... logfile=<path>") writes one line
 * per call before it answers; nbdkit_log_calls() reads them back:
 *
 *     for (const NbdkitLogCall &c : nbdkit_log_calls(log))
 *         if (c.action == "Write") ... c.connection, c.fields.at("fua") ...
 */
#ifndef TESTS_SUPPORT_NBDKIT_H
#define TESTS_SUPPORT_NBDKIT_H

#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "io/channel-socket.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/peer.h"
#include "tests/support/socket-address.h"
#include "tests/support/temp-dir.h"
#include "tests/support/tls-creds.h"
#include "tests/support/yom.h"

/* The directory with ca-cert.pem, server-cert.pem, server-key.pem and keys.psk. */
inline const std::string &nbdkit_tls_dir()
{
    return tls_session_files();
}

/* For nbdsh: the python3 that sees Debian's modules comes first on PATH. */
inline std::vector<std::string> nbdkit_peer_env()
{
    const char *path = getenv("PATH");
    return {std::string("PATH=/usr/bin:") + (path ? path : "")};
}

/* One call line of the log filter: "<date> <time> connection=N Action key=value ...". */
struct NbdkitLogCall {
    std::string connection;
    std::string action;
    std::map<std::string, std::string> fields;
};

/* The call lines of a log filter's file in order, without the "...Action" return lines. */
inline std::vector<NbdkitLogCall> nbdkit_log_calls(const std::string &logfile)
{
    std::vector<NbdkitLogCall> calls;
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(logfile.c_str(), &text, nullptr, nullptr)) {
        return calls;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string date, time, word;
        NbdkitLogCall call;
        if (!(words >> date >> time >> word) || !word.starts_with("connection=") ||
            !(words >> call.action) || call.action.starts_with("...")) {
            continue;
        }
        call.connection = word.substr(word.find('=') + 1);
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq != std::string::npos) {
                call.fields[word.substr(0, eq)] = word.substr(eq + 1);
            }
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

class Nbdkit {
public:
    enum Listen { UNIX, TCP };

    /*
     * TCP listens on 127.0.0.1 at a port that was free a moment before
     * (nbdkit cannot report a port it chose itself).
     */
    explicit Nbdkit(const std::vector<std::string> &args, Listen where = UNIX)
    {
        yom_test_init();
        std::vector<std::string> argv = {"nbdkit", "-P", pidfile(), "--exit-with-parent"};
        if (where == TCP) {
            port_ = free_tcp_port();
            argv.insert(argv.end(), {"-i", "127.0.0.1", "-p", port_});
        } else {
            argv.insert(argv.end(), {"-U", socket()});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        argv_ = argv;
        start();
    }

    ~Nbdkit()
    {
        pid_t p = pid();
        if (p > 0) {
            kill(p, SIGTERM);
        }
        /* Reaps it (and ends it, if it never became ready). */
        peer_.reset();
    }

    Nbdkit(const Nbdkit &) = delete;
    Nbdkit &operator=(const Nbdkit &) = delete;

    bool ready() const { return ready_; }

    /*
     * Kills the server by its pid, as a crash would (its clients see their
     * channels break), and waits until it is gone; start() runs it again
     * with the same arguments on the same socket.
     */
    void kill_now()
    {
        pid_t p = pid();
        if (p > 0) {
            kill(p, SIGKILL);
        }
        peer_.reset();
        unlink(socket().c_str());
        unlink(pidfile().c_str());
        ready_ = false;
    }

    /* Starts the server and waits until it accepts connections: ready(). */
    bool start()
    {
        peer_ = std::make_unique<BackgroundPeer>(argv_);
        ready_ = wait_in_dir(dir_.root(), [this] { return pid() > 0; });
        return ready_;
    }
    std::string socket() const { return dir_.path("nbdkit.sock"); }
    std::string pidfile() const { return dir_.path("nbdkit.pid"); }
    /* The NBD URI of export name (nbdinfo, nbdsh). */
    std::string uri(const std::string &name = "") const
    {
        return "nbd+unix:///" + name + "?socket=" + socket();
    }
    SocketAddressPtr address() const
    {
        return port_.empty() ? unix_address(socket()) : inet_address("127.0.0.1", port_);
    }
    /* The TCP port; "" on a Unix socket. */
    const std::string &port() const { return port_; }

    /* A blocking channel connected to the server; the caller unrefs it. */
    YIOChannelSocket *connect() const
    {
        YIOChannelSocket *sioc = yio_channel_socket_new();
        yio_channel_socket_connect_sync(sioc, address().get(), &error_abort);
        return sioc;
    }

    /* What nbdkit printed so far (its errors), for failure messages. */
    std::string output() const { return peer_ ? peer_->output() : ""; }

private:
    /* The pid from a completely written pidfile, else 0. */
    pid_t pid() const
    {
        g_autofree char *text = nullptr;
        if (!g_file_get_contents(pidfile().c_str(), &text, nullptr, nullptr) ||
            !g_str_has_suffix(text, "\n")) {
            return 0;
        }
        return (pid_t)atol(text);
    }

    /* A TCP port on 127.0.0.1 that was free a moment ago. */
    static std::string free_tcp_port()
    {
        SocketAddressPtr any = inet_address("127.0.0.1", "0");
        int fd = socket_listen(any.get(), 1, &error_abort);
        std::string port = bound_port(fd);
        close(fd);
        return port;
    }

    TempDir dir_;
    std::vector<std::string> argv_;
    std::string port_;
    std::unique_ptr<BackgroundPeer> peer_;
    bool ready_ = false;
};

#endif
