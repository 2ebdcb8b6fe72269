/*
 * Socket addresses: the text forms and their rendering, path and number
 * limits, descriptor lookup, kernel addresses turned into schema addresses,
 * and real sockets on loopback (IPv4, IPv6, Unix paths, abstract names,
 * descriptors, datagrams), checked from outside with python3 and socat.
 */
#include "io/yova-sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/bounded-wait.h"
#include "tests/support/error.h"
#include "tests/support/fd-info.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/schema-json.h"
#include "tests/support/socket-address.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "io/yova-sockets-messages.h"
#include "yapi/yapi-visit-sockets.h"

namespace yova_sockets_test {

namespace {

/* A descriptor closed on scope exit. */
struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    operator int() const { return fd; }
};

int int_sockopt(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
    return value;
}

/*
 * Accepts the client of listener and sends a few bytes each way; an empty
 * result means the exchange worked, anything else says what failed.
 */
std::string exchange(int listener, int client)
{
    Fd server(accept_within(listener));
    if (server < 0) {
        return "no connection arrived";
    }
    char buf[5] = {};
    if (write(client, "ping", 4) != 4 || read(server, buf, 4) != 4 ||
        std::string(buf, 4) != "ping") {
        return "client to server failed";
    }
    if (write(server, "pong", 4) != 4 || read(client, buf, 4) != 4 ||
        std::string(buf, 4) != "pong") {
        return "server to client failed";
    }
    return "";
}

} // namespace

/* ---- Text forms ---- */

TEST(SocketParse, text_forms_parse_render_and_fail_with_their_messages)
{
    static const struct {
        const char *text;
        const char *error; /* TEST_NO_ERROR when it parses */
        const char *uri;
    } cases[] = {
        {"localhost:1234", TEST_NO_ERROR, "tcp:localhost:1234"},
        {"tcp:localhost:1234", TEST_NO_ERROR, "tcp:localhost:1234"},
        {"[::1]:5900", TEST_NO_ERROR, "tcp:::1:5900"},
        {"tcp:[fe80::1]:22,ipv6=on", TEST_NO_ERROR, "tcp:fe80::1:22"},
        {":1234", TEST_NO_ERROR, "tcp::1234"},
        {"a:b:c", TEST_NO_ERROR, "tcp:a:b:c"},
        {"[::1]5900", "error parsing IPv6 address '[::1]5900'", nullptr},
        {"[]:5900", "error parsing IPv6 address '[]:5900'", nullptr},
        {"[::1]:", "error parsing IPv6 address '[::1]:'", nullptr},
        {"localhost:", "error parsing address 'localhost:'", nullptr},
        {"localhost", "error parsing address 'localhost'", nullptr},
        {"", "error parsing address ''", nullptr},
        {"tcp:", "error parsing address ''", nullptr},
        {"unix:", "invalid Unix socket address", nullptr},
        {"unix:/run/x.sock", TEST_NO_ERROR, "unix:/run/x.sock"},
        {"fd:", "invalid file descriptor address", nullptr},
        {"fd:7", TEST_NO_ERROR, "fd:7"},
        {"fd:monitor-name", TEST_NO_ERROR, "fd:monitor-name"},
        {"vsock:3:1024", TEST_NO_ERROR, "vsock:3:1024"},
        /* the port part stops only at a comma; the number is checked when used */
        {"vsock:3:1024abc", TEST_NO_ERROR, "vsock:3:1024abc"},
        {"vsock:3:1024,x", "trailing characters in address '3:1024,x'", nullptr},
        {"vsock:3", "error parsing address '3'", nullptr},
        {"vsock::5", "error parsing address ':5'", nullptr},
        {"localhost:1,bogus=1", "Invalid parameter 'bogus'", nullptr},
        {"localhost:1,to=x", "Parameter 'to' expects a number", nullptr},
        /* wider than the members: refused, not cut to their width */
        {"localhost:1,to=65535", TEST_NO_ERROR, "tcp:localhost:1"},
        {"localhost:1,to=70000", "Parameter 'to' expects uint16_t", nullptr},
        {"localhost:1,keep-alive-count=4294967295", TEST_NO_ERROR, "tcp:localhost:1"},
        {"localhost:1,keep-alive-count=4294967296",
         "Parameter 'keep-alive-count' expects uint32_t", nullptr},
        {"localhost:1,keep-alive-idle=4294967296",
         "Parameter 'keep-alive-idle' expects uint32_t", nullptr},
        {"localhost:1,keep-alive-interval=18446744073709551615",
         "Parameter 'keep-alive-interval' expects uint32_t", nullptr},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Error *err = nullptr;
        SocketAddressPtr addr(socket_parse(c.text, &err));
        EXPECT_EQ(take_error(err), c.error);
        ASSERT_EQ(addr != nullptr, c.uri != nullptr);
        if (addr) {
            g_autofree char *uri = socket_uri(addr.get());
            EXPECT_STREQ(uri, c.uri);
        }
    }
}

TEST(SocketParse, inet_members_and_keep_alive_defaults)
{
    static const struct {
        const char *text;
        const char *json;
    } cases[] = {
        {"localhost:1234",
         R"({"type": "inet", "host": "localhost", "port": "1234", "keep-alive": true,
             "keep-alive-count": 10, "keep-alive-idle": 30, "keep-alive-interval": 30})"},
        {"tcp:[::1]:22",
         R"({"type": "inet", "host": "::1", "port": "22", "keep-alive": true,
             "keep-alive-count": 10, "keep-alive-idle": 30, "keep-alive-interval": 30})"},
        {":5900,to=5910,numeric=on,ipv4=on,ipv6=off,mptcp=on,keep-alive=off,"
         "keep-alive-count=3,keep-alive-idle=4,keep-alive-interval=5",
         R"({"type": "inet", "host": "", "port": "5900", "to": 5910, "numeric": true,
             "ipv4": true, "ipv6": false, "mptcp": true, "keep-alive": false,
             "keep-alive-count": 3, "keep-alive-idle": 4, "keep-alive-interval": 5})"},
        {"unix:sock", R"({"type": "unix", "path": "sock"})"},
        {"vsock:2:77", R"({"type": "vsock", "cid": "2", "port": "77"})"},
        {"fd:3", R"({"type": "fd", "str": "3"})"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        SocketAddressPtr addr = parsed_address(c.text);
        ASSERT_NE(addr, nullptr);
        EXPECT_TRUE(same_json(write_value(visit_type_SocketAddress, addr.get()), c.json));
    }
}

TEST(SocketParse, inet_parse_clears_the_address_and_leaves_nothing_on_failure)
{
    InetSocketAddress addr = {};
    Error *err = nullptr;

    ASSERT_EQ(inet_parse(&addr, "h:1,ipv4=on", &err), 0);
    EXPECT_TRUE(addr.has_ipv4);
    g_free(addr.host);
    g_free(addr.port);

    /* A second parse starts from a clean record. */
    ASSERT_EQ(inet_parse(&addr, "h:2", &err), 0);
    EXPECT_FALSE(addr.has_ipv4);
    EXPECT_STREQ(addr.port, "2");
    g_free(addr.host);
    g_free(addr.port);

    /* Host and port were split before the option failed; nothing stays behind. */
    EXPECT_EQ(inet_parse(&addr, "h:3,to=65536", &err), -1);
    EXPECT_EQ(take_error(err), "Parameter 'to' expects uint16_t");
    EXPECT_EQ(addr.host, nullptr);
    EXPECT_EQ(addr.port, nullptr);
}

TEST(SocketParse, resolver_family_from_the_ipv4_and_ipv6_members)
{
    static const struct {
        int ipv4, ipv6; /* -1 absent */
        const char *host;
        int family;
        const char *error;
    } cases[] = {
        {-1, -1, "h", AF_UNSPEC, TEST_NO_ERROR},
        {0, 0, "h", AF_UNSPEC, "Cannot disable IPv4 and IPv6 at same time"},
        {1, 1, "", AF_INET6, TEST_NO_ERROR},
        {1, 1, "h", AF_UNSPEC, TEST_NO_ERROR},
        {-1, 1, "h", AF_INET6, TEST_NO_ERROR},
        {0, -1, "h", AF_INET6, TEST_NO_ERROR},
        {1, 0, "h", AF_INET, TEST_NO_ERROR},
        {-1, 0, "h", AF_INET, TEST_NO_ERROR},
        {1, -1, "h", AF_INET, TEST_NO_ERROR},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ipv4 << " " << c.ipv6 << " '" << c.host << "'");
        InetSocketAddress addr = {};
        addr.host = (char *)c.host;
        addr.has_ipv4 = c.ipv4 >= 0;
        addr.ipv4 = c.ipv4 == 1;
        addr.has_ipv6 = c.ipv6 >= 0;
        addr.ipv6 = c.ipv6 == 1;
        Error *err = nullptr;
        EXPECT_EQ(inet_ai_family_from_address(&addr, &err), c.family);
        EXPECT_EQ(take_error(err), c.error);
    }
}

/* ---- Limits ---- */

class UnixPathLimits : public testing::Test {
protected:
    /* A path under the test's directory exactly len bytes long. */
    std::string path_of_length(size_t len)
    {
        std::string prefix = dir_.path("");
        EXPECT_LT(prefix.size(), len);
        return prefix + std::string(len - prefix.size(), 'p');
    }

    TempDir dir_;
};

TEST_F(UnixPathLimits, a_path_of_108_bytes_listens_and_connects_109_is_refused)
{
    std::string path = path_of_length(108);
    Error *err = nullptr;

    Fd listener(unix_listen(path.c_str(), &err));
    ASSERT_GE(listener, 0) << take_error(err);
    Fd client(unix_connect(path.c_str(), &err));
    ASSERT_GE(client, 0) << take_error(err);
    EXPECT_EQ(exchange(listener, client), "");

    std::string longer = path_of_length(109);
    const std::string refused =
        "UNIX socket path '" + longer + "' is too long|Path must be less than 108 bytes\n";
    EXPECT_EQ(unix_listen(longer.c_str(), &err), -1);
    EXPECT_EQ(take_error_with_hint(err), refused);
    EXPECT_EQ(unix_connect(longer.c_str(), &err), -1);
    EXPECT_EQ(take_error_with_hint(err), refused);
}

TEST_F(UnixPathLimits, an_abstract_name_of_107_bytes_is_accepted_108_refused)
{
    /* Unique, so that parallel test runs never share a name. */
    std::string name = "yova-test-" + std::to_string(getpid()) + "-";
    std::string fits = name + std::string(107 - name.size(), 'a');
    std::string too_long = fits + "a";
    Error *err = nullptr;

    SocketAddressPtr addr = unix_address(fits, true);
    Fd listener(socket_listen(addr.get(), 1, &err));
    ASSERT_GE(listener, 0) << take_error(err);
    Fd client(socket_connect(addr.get(), &err));
    ASSERT_GE(client, 0) << take_error(err);
    EXPECT_EQ(exchange(listener, client), "");

    SocketAddressPtr longer = unix_address(too_long, true);
    const std::string refused =
        "UNIX socket path '" + too_long + "' is too long|Path must be less than 107 bytes\n";
    EXPECT_EQ(socket_listen(longer.get(), 1, &err), -1);
    EXPECT_EQ(take_error_with_hint(err), refused);
    EXPECT_EQ(socket_connect(longer.get(), &err), -1);
    EXPECT_EQ(take_error_with_hint(err), refused);
}

TEST(SocketGetFd, numbers_that_name_sockets)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Fd write_end(p[1]);
    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string pipe_text = std::to_string(p[0]);

    static const struct {
        const char *text;
        const char *error;
    } refused[] = {
        {"12abc", "Unable to parse FD number 12abc"},
        {"", "Unable to parse FD number "},
        {"2147483648", "Unable to parse FD number 2147483648: Numerical result out of range"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.text);
        Error *err = nullptr;
        EXPECT_EQ(socket_get_fd(c.text, &err), -1);
        EXPECT_EQ(take_error(err), c.error);
    }

    Error *err = nullptr;
    EXPECT_EQ(socket_get_fd(pipe_text.c_str(), &err), -1);
    EXPECT_EQ(take_error(err), "File descriptor '" + pipe_text + "' is not a socket");
    EXPECT_EQ(fdinfo_flags(p[0]), -1); /* closed */

    EXPECT_EQ(socket_get_fd(std::to_string(sock.fd).c_str(), &err), sock.fd);
    EXPECT_NE(fdinfo_flags(sock), -1);
}

TEST(SocketGetFd, a_named_descriptor_becomes_its_number)
{
    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    SocketAddressPtr addr = parsed_address("fd:00" + std::to_string(sock.fd));
    SocketAddressPtr other = parsed_address("unix:path");
    Error *err = nullptr;

    EXPECT_EQ(socket_address_parse_named_fd(addr.get(), &err), 0);
    EXPECT_EQ(addr->u.fd.str, std::to_string(sock.fd));
    EXPECT_EQ(socket_address_parse_named_fd(other.get(), &err), 0);
    EXPECT_STREQ(other->u.y_unix.path, "path");

    SocketAddressPtr bad = parsed_address("fd:x");
    EXPECT_EQ(socket_address_parse_named_fd(bad.get(), &err), -1);
    EXPECT_EQ(take_error(err), "Unable to parse FD number x");
    EXPECT_STREQ(bad->u.fd.str, "x");
}

TEST(SocketVsock, numbers_are_unsigned_32_bit_decimals)
{
    static const struct {
        const char *cid, *port;
        const char *error;
        unsigned int want_cid, want_port;
    } cases[] = {
        {"3", "1024", TEST_NO_ERROR, 3, 1024},
        {"  3", "\t7", TEST_NO_ERROR, 3, 7},
        {"4294967295", "0", TEST_NO_ERROR, 4294967295u, 0},
        {"4294967296", "1", "Failed to parse cid '4294967296'", 0, 0},
        {"-1", "1", "Failed to parse cid '-1'", 0, 0},
        {"2", "-0", "Failed to parse port '-0'", 0, 0},
        {"2", "1024abc", "Failed to parse port '1024abc'", 0, 0},
        {"", "1", "Failed to parse cid ''", 0, 0},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cid << ":" << c.port);
        VsockSocketAddress vaddr = {(char *)c.cid, (char *)c.port};
        struct sockaddr_vm svm;
        memset(&svm, 0xff, sizeof(svm));
        Error *err = nullptr;
        bool ok = vsock_parse_vaddr_to_sockaddr(&vaddr, &svm, &err);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(ok, c.error == std::string(TEST_NO_ERROR));
        if (ok) {
            EXPECT_EQ(svm.svm_family, AF_VSOCK);
            EXPECT_EQ(svm.svm_cid, c.want_cid);
            EXPECT_EQ(svm.svm_port, c.want_port);
            EXPECT_EQ(svm.svm_reserved1, 0);
        }
    }
}

TEST(SocketVsock, a_bad_number_fails_before_any_socket_exists)
{
    /* There is no vsock loopback here: only the parse failures are reachable. */
    SocketAddressPtr addr = parsed_address("vsock:3:1024abc");
    int before = open_fd_count();
    Error *err = nullptr;

    EXPECT_EQ(socket_connect(addr.get(), &err), -1);
    EXPECT_EQ(take_error(err), "Failed to parse port '1024abc'");
    EXPECT_EQ(socket_listen(addr.get(), 1, &err), -1);
    EXPECT_EQ(take_error(err), "Failed to parse port '1024abc'");
    EXPECT_EQ(open_fd_count(), before);
}

/* ---- Loopback ---- */

TEST(SocketLoopback, every_family_connects_listens_and_exchanges)
{
    TempDir dir;
    const std::string abstract = "yova-test-loop-" + std::to_string(getpid());
    const struct {
        const char *what;
        std::string listen_text; /* port 0: the kernel picks one */
        std::string connect_prefix;
    } cases[] = {
        {"ipv4", "127.0.0.1:0", "127.0.0.1:"},
        {"ipv6", "[::1]:0", "[::1]:"},
        {"unix", "unix:" + dir.path("s"), ""},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Error *err = nullptr;
        SocketAddressPtr listen_addr = parsed_address(c.listen_text);
        Fd listener(socket_listen(listen_addr.get(), 1, &err));
        ASSERT_GE(listener, 0) << take_error(err);
        std::string connect_text =
            c.connect_prefix.empty() ? c.listen_text : c.connect_prefix + bound_port(listener);
        SocketAddressPtr connect_addr = parsed_address(connect_text);
        Fd client(socket_connect(connect_addr.get(), &err));
        ASSERT_GE(client, 0) << take_error(err);
        EXPECT_TRUE(fd_is_cloexec(client));
        EXPECT_EQ(exchange(listener, client), "");
    }

    /* An abstract name, made as the schema would give it. */
    SocketAddressPtr addr = unix_address(abstract, true);
    Error *err = nullptr;
    Fd listener(socket_listen(addr.get(), 1, &err));
    ASSERT_GE(listener, 0) << take_error(err);
    Fd client(socket_connect(addr.get(), &err));
    ASSERT_GE(client, 0) << take_error(err);
    EXPECT_EQ(exchange(listener, client), "");
}

TEST(SocketLoopback, fd_addresses_take_the_descriptor_they_name)
{
    TempDir dir;
    Error *err = nullptr;
    int lfd = unix_listen(dir.path("l").c_str(), &error_abort);
    SocketAddressPtr laddr = parsed_address("fd:" + std::to_string(lfd));

    /* Listening again on a listening socket just takes the new backlog. */
    Fd listener(socket_listen(laddr.get(), 4, &err));
    ASSERT_EQ(listener, lfd) << take_error(err);

    int cfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SocketAddressPtr caddr = parsed_address("fd:" + std::to_string(cfd));
    Fd client(socket_connect(caddr.get(), &err));
    ASSERT_EQ(client, cfd);
    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", dir.path("l").c_str());
    ASSERT_EQ(connect(client, (struct sockaddr *)&un, sizeof(un)), 0);
    EXPECT_EQ(exchange(listener, client), "");

    /* A datagram socket cannot listen: the descriptor is closed. */
    int dfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SocketAddressPtr daddr = parsed_address("fd:" + std::to_string(dfd));
    EXPECT_EQ(socket_listen(daddr.get(), 1, &err), -1);
    EXPECT_EQ(take_error(err), "Failed to listen on fd socket: Operation not supported");
    EXPECT_EQ(fdinfo_flags(dfd), -1);
}

TEST(SocketLoopback, an_empty_unix_path_listens_on_a_fresh_temporary_name)
{
    Error *err = nullptr;
    SocketAddressPtr addr = unix_address("");
    Fd listener(socket_listen(addr.get(), 1, &err));
    ASSERT_GE(listener, 0) << take_error(err);

    SocketAddressPtr local(socket_local_address(listener, &err));
    ASSERT_NE(local, nullptr) << take_error(err);
    ASSERT_EQ(local->type, SOCKET_ADDRESS_TYPE_UNIX);
    std::string path = local->u.y_unix.path;
    EXPECT_EQ(path.rfind(std::string(g_get_tmp_dir()) + "/yova-socket-", 0), 0u) << path;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    Fd client(unix_connect(path.c_str(), &err));
    ASSERT_GE(client, 0) << take_error(err);
    EXPECT_EQ(exchange(listener, client), "");

    socket_listen_cleanup(listener, &err);
    EXPECT_EQ(take_error(err), TEST_NO_ERROR);
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST(SocketLoopback, listening_replaces_only_a_socket_left_at_the_path)
{
    TempDir dir;
    Error *err = nullptr;

    /* A socket file left behind by a listener that went away. */
    std::string stale = dir.path("stale");
    close(unix_listen(stale.c_str(), &error_abort));
    Fd listener(unix_listen(stale.c_str(), &err));
    EXPECT_GE(listener, 0) << take_error(err);

    /* A file that is not a socket stays, and the path counts as taken. */
    std::string file = dir.path("precious");
    ASSERT_TRUE(g_file_set_contents(file.c_str(), "data", -1, nullptr));
    EXPECT_EQ(unix_listen(file.c_str(), &err), -1);
    EXPECT_EQ(take_error(err), "Failed to bind socket to " + file + ": Address already in use");
    g_autofree char *left = nullptr;
    ASSERT_TRUE(g_file_get_contents(file.c_str(), &left, nullptr, nullptr));
    EXPECT_STREQ(left, "data");

    /* Neither is a symbolic link to a socket followed or removed. */
    std::string link = dir.path("link");
    ASSERT_EQ(symlink(stale.c_str(), link.c_str()), 0);
    EXPECT_EQ(unix_listen(link.c_str(), &err), -1);
    EXPECT_EQ(take_error(err), "Failed to bind socket to " + link + ": Address already in use");
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
}

TEST(SocketLoopback, listen_cleanup_removes_only_a_path_socket_file)
{
    TempDir dir;
    Error *err = nullptr;
    std::string path = dir.path("sock");
    struct stat st;

    Fd listener(unix_listen(path.c_str(), &error_abort));
    socket_listen_cleanup(listener, &err);
    EXPECT_EQ(take_error(err), TEST_NO_ERROR);
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    /* Already gone: not an error. */
    socket_listen_cleanup(listener, &err);
    EXPECT_EQ(take_error(err), TEST_NO_ERROR);

    SocketAddressPtr others[] = {
        unix_address("yova-test-clean-" + std::to_string(getpid()), true),
        inet_address("127.0.0.1", "0")};
    for (const SocketAddressPtr &addr : others) {
        Fd other(socket_listen(addr.get(), 1, &error_abort));
        socket_listen_cleanup(other, &err);
        EXPECT_EQ(take_error(err), TEST_NO_ERROR);
    }
    EXPECT_EQ(dir.files(), "");

    /* Another file put where the socket was is not the listener's to remove. */
    Fd replaced(unix_listen(path.c_str(), &error_abort));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "data", -1, nullptr));
    socket_listen_cleanup(replaced, &err);
    EXPECT_EQ(take_error(err), TEST_NO_ERROR);
    g_autofree char *left = nullptr;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &left, nullptr, nullptr));
    EXPECT_STREQ(left, "data");

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    socket_listen_cleanup(p[0], &err);
    EXPECT_EQ(take_error(err),
              "Unable to query local socket address: Socket operation on non-socket");
    close(p[0]);
    close(p[1]);
}

/* n consecutive TCP ports on 127.0.0.1, each held by a listening socket. */
class HeldPorts {
public:
    explicit HeldPorts(int n)
    {
        for (int attempt = 0; attempt < 50 && fds_.empty(); attempt++) {
            int first = listen_on(0);
            if (first < 0) {
                continue;
            }
            base_ = std::stoi(bound_port(first));
            fds_.push_back(first);
            for (int i = 1; i < n && base_ + i <= 65535; i++) {
                int fd = listen_on(base_ + i);
                if (fd < 0) {
                    break;
                }
                fds_.push_back(fd);
            }
            if ((int)fds_.size() != n) {
                release_all();
            }
        }
        EXPECT_EQ((int)fds_.size(), n) << "no run of free ports";
    }
    ~HeldPorts() { release_all(); }

    int base() const { return base_; }
    /* Frees the port base + i. */
    void release(int i)
    {
        close(fds_[i]);
        fds_[i] = -1;
    }

private:
    static int listen_on(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) < 0 || listen(fd, 1) < 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void release_all()
    {
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
        fds_.clear();
    }

    int base_ = 0;
    std::vector<int> fds_;
};

TEST(SocketLoopback, a_port_range_listens_on_its_first_free_port)
{
    HeldPorts ports(4);
    ASSERT_GT(ports.base(), 0);
    std::string text =
        "127.0.0.1:" + std::to_string(ports.base()) + ",to=" + std::to_string(ports.base() + 3);
    SocketAddressPtr addr = parsed_address(text);
    Error *err = nullptr;

    EXPECT_EQ(socket_listen(addr.get(), 1, &err), -1);
    EXPECT_EQ(take_error(err), "Failed to find an available port: Address already in use");

    ports.release(3);
    Fd listener(socket_listen(addr.get(), 1, &err));
    ASSERT_GE(listener, 0) << take_error(err);
    EXPECT_EQ(bound_port(listener), std::to_string(ports.base() + 3));
}

TEST(SocketLoopback, keep_alive_options_reach_the_connected_socket)
{
    /* Room for every connection below, none of which is accepted. */
    Fd listener(socket_listen(inet_address("127.0.0.1", "0").get(), 8, &error_abort));
    const std::string port = bound_port(listener);

    /* From text: keep-alive on with its default timings. */
    Fd client(socket_connect(parsed_address("127.0.0.1:" + port).get(), &error_abort));
    EXPECT_EQ(int_sockopt(client, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_sockopt(client, IPPROTO_TCP, TCP_KEEPCNT), 10);
    EXPECT_EQ(int_sockopt(client, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(int_sockopt(client, IPPROTO_TCP, TCP_KEEPINTVL), 30);

    Fd tuned(socket_connect(
        parsed_address("127.0.0.1:" + port + ",keep-alive-count=3,keep-alive-idle=0").get(),
        &error_abort));
    EXPECT_EQ(int_sockopt(tuned, IPPROTO_TCP, TCP_KEEPCNT), 3);
    /* Zero leaves the kernel's own setting. */
    EXPECT_NE(int_sockopt(tuned, IPPROTO_TCP, TCP_KEEPIDLE), 0);

    /* From JSON without keep-alive members: no keep-alive. */
    SocketAddressPtr json(read_json(
        visit_type_SocketAddress,
        ("{\"type\": \"inet\", \"host\": \"127.0.0.1\", \"port\": \"" + port + "\"}").c_str(),
        &error_abort));
    Fd plain(socket_connect(json.get(), &error_abort));
    EXPECT_EQ(int_sockopt(plain, SOL_SOCKET, SO_KEEPALIVE), 0);

    /* The kernel's limit on the count comes back as a failure of the connection. */
    Error *err = nullptr;
    EXPECT_EQ(socket_connect(
                  parsed_address("127.0.0.1:" + port + ",keep-alive-count=1000").get(), &err),
              -1);
    EXPECT_EQ(take_error(err),
              "Unable to set TCP keep-alive count option on socket: Invalid argument");
}

TEST(SocketLoopback, mptcp_asks_for_its_protocol)
{
    Fd listener(socket_listen(parsed_address("127.0.0.1:0,mptcp=on").get(), 1, &error_abort));
    EXPECT_EQ(int_sockopt(listener, SOL_SOCKET, SO_PROTOCOL), IPPROTO_MPTCP);
    Fd client(socket_connect(
        parsed_address("127.0.0.1:" + bound_port(listener) + ",mptcp=on").get(), &error_abort));
    EXPECT_EQ(int_sockopt(client, SOL_SOCKET, SO_PROTOCOL), 262);
    EXPECT_EQ(exchange(listener, client), "");
}

TEST(SocketLoopback, an_ipv6_wildcard_takes_ipv4_clients_unless_ipv6_is_chosen)
{
    static const struct {
        const char *options;
        bool takes_ipv4;
    } cases[] = {{"", true}, {",ipv4=on,ipv6=on", true}, {",ipv6=on", false}};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        Fd listener(socket_listen(parsed_address(std::string("[::]:0") + c.options).get(), 1,
                                  &error_abort));
        const std::string port = bound_port(listener);
        EXPECT_EQ(int_sockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY), c.takes_ipv4 ? 0 : 1);

        Error *err = nullptr;
        Fd v4(socket_connect(parsed_address("127.0.0.1:" + port).get(), &err));
        if (c.takes_ipv4) {
            ASSERT_GE(v4, 0) << take_error(err);
            EXPECT_EQ(exchange(listener, v4), "");
        } else {
            EXPECT_LT(v4, 0);
            EXPECT_EQ(take_error(err),
                      "Failed to connect to '127.0.0.1:" + port + "': Connection refused");
        }
        Fd v6(socket_connect(parsed_address("[::1]:" + port).get(), &error_abort));
        EXPECT_EQ(exchange(listener, v6), "");
    }
}

TEST(SocketLoopback, datagram_sockets_exchange_datagrams)
{
    const std::string b_port = free_udp_port();

    Error *err = nullptr;
    Fd a(socket_dgram(inet_address("127.0.0.1", b_port).get(),
                      inet_address("127.0.0.1", "").get(), &err));
    ASSERT_GE(a, 0) << take_error(err);
    const std::string a_port = bound_port(a);
    Fd b(socket_dgram(inet_address("", a_port).get(), inet_address("127.0.0.1", b_port).get(),
                      &err));
    ASSERT_GE(b, 0) << take_error(err);

    char buf[16];
    ASSERT_EQ(send(a, "one", 3, 0), 3);
    ASSERT_EQ(send(a, "two!", 4, 0), 4);
    EXPECT_EQ(recv(b, buf, sizeof(buf), 0), 3); /* datagram boundaries stay */
    EXPECT_EQ(recv(b, buf, sizeof(buf), 0), 4);
    ASSERT_EQ(send(b, "back", 4, 0), 4);
    EXPECT_EQ(recv(a, buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "back");
    EXPECT_EQ(int_sockopt(a, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
}

TEST(SocketLoopback, failures_name_what_could_not_be_done)
{
    TempDir dir;
    Fd closed_port_holder(socket_listen(inet_address("127.0.0.1", "0").get(), 1, &error_abort));
    const std::string closed_port = bound_port(closed_port_holder);
    close(closed_port_holder.fd);
    closed_port_holder.fd = -1;
    const std::string missing = dir.path("missing");

    /* Addresses with a member the schema requires left out, as code may pass them. */
    SocketAddressPtr no_port = inet_address("127.0.0.1", "1");
    g_clear_pointer(&no_port->u.inet.port, g_free);
    SocketAddressPtr no_host = inet_address("", "1");
    g_clear_pointer(&no_host->u.inet.host, g_free);
    SocketAddressPtr no_path = unix_address("x");
    g_clear_pointer(&no_path->u.y_unix.path, g_free);

    static const struct {
        const char *what;
        int (*op)(SocketAddress *, Error **);
    } ops[] = {
        {"connect", socket_connect},
        {"listen", [](SocketAddress *a, Error **e) { return socket_listen(a, 1, e); }},
        {"dgram", [](SocketAddress *a, Error **e) { return socket_dgram(a, nullptr, e); }},
    };
    struct {
        int op;
        SocketAddressPtr addr;
        std::string error;
    } cases[] = {
        {0, std::move(no_port), "host and/or port not specified"},
        {0, std::move(no_path), "unix connect: no path specified"},
        {0, unix_address(missing),
         "Failed to connect to '" + missing + "': No such file or directory"},
        {0, inet_address("127.0.0.1", closed_port),
         "Failed to connect to '127.0.0.1:" + closed_port + "': Connection refused"},
        {0, parsed_address("127.0.0.1:1,ipv4=off,ipv6=off"),
         "Cannot disable IPv4 and IPv6 at same time"},
        {1, std::move(no_host), "host not specified"},
        {1, parsed_address("localhost:0,numeric=on"),
         "address resolution failed for localhost:0: Name or service not known"},
        {1, unix_address(dir.path("no/such/dir")),
         "Failed to bind socket to " + dir.path("no/such/dir") + ": No such file or directory"},
        {2, unix_address(missing), "socket type unsupported for datagram"},
        {2, inet_address("127.0.0.1", ""), "remote port not specified"},
        /* The resolver would keep only the low 16 bits of these ports. */
        {0, parsed_address("127.0.0.1:97782"), string_printf(SOCKET_MSG_PORT_RANGE, "97782")},
        {1, parsed_address("127.0.0.1:99999"), string_printf(SOCKET_MSG_PORT_RANGE, "99999")},
        {1, parsed_address("127.0.0.1:65536"), string_printf(SOCKET_MSG_PORT_RANGE, "65536")},
        {1, parsed_address("127.0.0.1:-1"), string_printf(SOCKET_MSG_PORT_RANGE, "-1")},
        {2, inet_address("127.0.0.1", "70000"), string_printf(SOCKET_MSG_PORT_RANGE, "70000")},
    };

    int before = open_fd_count();
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << ops[c.op].what << ": " << c.error);
        Error *err = nullptr;
        EXPECT_EQ(ops[c.op].op(c.addr.get(), &err), -1);
        EXPECT_EQ(take_error(err), c.error);
    }
    EXPECT_EQ(open_fd_count(), before);

    /* A local datagram address of another type is refused too. */
    Error *err = nullptr;
    EXPECT_EQ(socket_dgram(inet_address("127.0.0.1", "9").get(), unix_address("x").get(), &err),
              -1);
    EXPECT_EQ(take_error(err), "socket type unsupported for datagram");
    EXPECT_EQ(socket_dgram(inet_address("127.0.0.1", "9").get(),
                           inet_address("127.0.0.1", "65536").get(), &err),
              -1);
    EXPECT_EQ(take_error(err), string_printf(SOCKET_MSG_PORT_RANGE, "65536"));
}

TEST(SocketLoopback, ports_up_to_65535_and_service_names_still_resolve)
{
    Error *err = nullptr;
    Fd listener(socket_listen(parsed_address("127.0.0.1:0").get(), 1, &err));
    ASSERT_GE(listener, 0) << take_error(err);
    const std::string port = bound_port(listener);
    /* Leading zeroes keep the number: the text is still the listener's port. */
    Fd client(socket_connect(inet_address("127.0.0.1", "000" + port).get(), &err));
    ASSERT_GE(client, 0) << take_error(err);
    EXPECT_EQ(exchange(listener, client), "");

    /* A service name goes to the resolver as before: it resolves, then nobody answers. */
    Fd refused(socket_connect(parsed_address("127.0.0.1:tcpmux").get(), &err));
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(take_error(err), "Failed to connect to '127.0.0.1:tcpmux': Connection refused");
}

/* ---- Checked from outside ---- */

/*
 * The path column of the /proc/net/unix line for the abstract name, which
 * the kernel shows as '@' and the name's bytes with each NUL as '@'; ""
 * when no socket has it.
 */
static std::string proc_net_unix_abstract(const std::string &name)
{
    g_autofree char *text = nullptr;
    EXPECT_TRUE(g_file_get_contents("/proc/net/unix", &text, nullptr, nullptr));
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    const std::string shown = "@" + name;
    for (char **l = lines; *l; l++) {
        const char *space = strrchr(*l, ' ');
        if (space && strncmp(space + 1, shown.c_str(), shown.size()) == 0) {
            return space + 1;
        }
    }
    return "";
}

/*
 * Connects to the abstract name argv[1] (padded with NUL bytes to the full
 * address when argv[2] is "pad"), says whether it got in, then sends ping
 * and prints what comes back.
 */
static const char kAbstractClient[] = R"(
import socket, sys
name = "\0" + sys.argv[1]
if sys.argv[2] == "pad":
    name += "\0" * (108 - len(name))
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(name)
except ConnectionRefusedError:
    print("refused", flush=True)
    sys.exit(0)
print("connected", flush=True)
s.sendall(b"ping")
print(s.recv(4).decode(), flush=True)
)";

TEST(SocketOutside, abstract_names_as_other_programs_see_them)
{
    REQUIRE_PEER(PYTHON3);
    const std::string name = "yova-test-abs-" + std::to_string(getpid());

    SocketAddressPtr tight = unix_address(name, true);
    Fd listener(socket_listen(tight.get(), 1, &error_abort));
    EXPECT_EQ(proc_net_unix_abstract(name), "@" + name);
    {
        PythonPeer client(kAbstractClient, {name, "tight"});
        ASSERT_EQ(client.read_line(), "connected");
        Fd server(accept_within(listener));
        char buf[4];
        ASSERT_EQ(read(server, buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
        ASSERT_EQ(write(server, "pong", 4), 4);
        EXPECT_EQ(client.read_line(), "pong");
    }
    close(listener.fd);
    listener.fd = -1;

    /* Not tight: the name is the whole zero-padded address. */
    SocketAddressPtr padded = unix_address(name, true, false);
    Fd wide(socket_listen(padded.get(), 1, &error_abort));
    EXPECT_EQ(proc_net_unix_abstract(name), "@" + name + std::string(107 - name.size(), '@'));
    {
        PythonPeer client(kAbstractClient, {name, "tight"});
        EXPECT_EQ(client.read_line(), "refused");
    }
    PythonPeer client(kAbstractClient, {name, "pad"});
    ASSERT_EQ(client.read_line(), "connected");
    Fd server(accept_within(wide));
    ASSERT_EQ(write(server, "pong", 4), 4);
    EXPECT_EQ(client.read_line(), "pong");
}

TEST(SocketOutside, kernel_addresses_of_our_abstract_listeners)
{
    const std::string name = "yova-test-kaddr-" + std::to_string(getpid());
    for (bool tight : {true, false}) {
        SCOPED_TRACE(tight);
        Fd listener(socket_listen(unix_address(name, true, tight).get(), 1, &error_abort));
        SocketAddressPtr local(socket_local_address(listener, &error_abort));
        std::string want = "{\"type\": \"unix\", \"path\": \"" + name +
                           "\", \"abstract\": true, \"tight\": " + (tight ? "true" : "false") +
                           "}";
        EXPECT_TRUE(
            same_json(write_value(visit_type_SocketAddress, local.get()), want.c_str()));
    }
}

/* Serves one client in a thread: reads to the end, then answers and closes. */
class OneClientServer {
public:
    OneClientServer(int listener, std::string reply)
        : thread_([this, listener, reply] {
              Fd fd(accept_within(listener));
              char buf[256];
              ssize_t n;
              while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0) {
                  received_.append(buf, n);
              }
              if (fd >= 0 && write(fd, reply.data(), reply.size()) != (ssize_t)reply.size()) {
                  received_ += "(reply failed)";
              }
          })
    {
    }
    ~OneClientServer() { join(); }
    OneClientServer(const OneClientServer &) = delete;
    OneClientServer &operator=(const OneClientServer &) = delete;

    /* What the client sent. */
    const std::string &join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        return received_;
    }

private:
    std::string received_;
    std::thread thread_;
};

TEST(SocketOutside, socat_talks_to_our_listeners)
{
    REQUIRE_PEER("socat");
    TempDir dir;
    const std::string name = "yova-test-socat-" + std::to_string(getpid());
    struct Case {
        const char *what;
        SocketAddressPtr addr;
        std::string target; /* socat's address, the port appended for TCP */
    };
    Case cases[] = {
        {"unix", unix_address(dir.path("sock")), "UNIX-CONNECT:" + dir.path("sock")},
        {"abstract", unix_address(name, true), "ABSTRACT-CONNECT:" + name},
        {"tcp", parsed_address("127.0.0.1:0"), "TCP:127.0.0.1:"},
    };

    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fd listener(socket_listen(c.addr.get(), 1, &error_abort));
        std::string target = c.target + bound_port(listener);
        OneClientServer server(listener, "pong from yova");
        /* -t: time for the answer after socat's input has ended. */
        PeerResult r =
            run_peer({"socat", "-t", "20", "-", target}, {.input = "ping from socat"});
        EXPECT_TRUE(r.ok()) << r;
        EXPECT_EQ(server.join(), "ping from socat");
        EXPECT_EQ(r.out, "pong from yova");
    }
}

/* ---- Kernel addresses, legacy addresses ---- */

TEST(SocketKernelAddress, each_family_becomes_its_schema_address)
{
    struct Case {
        const char *what;
        struct sockaddr_storage ss;
        socklen_t len;
        const char *json; /* null: fails with error */
        const char *error;
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, const void *sa, socklen_t len, const char *json,
                   const char *error = TEST_NO_ERROR) {
        Case c = {what, {}, len, json, error};
        memcpy(&c.ss, sa, len);
        cases.push_back(c);
    };

    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    add("unnamed", &un, offsetof(struct sockaddr_un, sun_path),
        R"({"type": "unix", "path": ""})");
    strcpy(un.sun_path, "/run/a.sock");
    add("path", &un, offsetof(struct sockaddr_un, sun_path) + 12,
        R"({"type": "unix", "path": "/run/a.sock"})");
    memset(un.sun_path, 0, sizeof(un.sun_path));
    strcpy(un.sun_path + 1, "name");
    add("abstract tight", &un, offsetof(struct sockaddr_un, sun_path) + 5,
        R"({"type": "unix", "path": "name", "abstract": true, "tight": true})");
    add("abstract padded", &un, sizeof(un),
        R"({"type": "unix", "path": "name", "abstract": true, "tight": false})");

    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5900);
    inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
    add("ipv4", &sin, sizeof(sin),
        R"({"type": "inet", "host": "192.0.2.7", "port": "5900", "ipv4": true})");
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(22);
    inet_pton(AF_INET6, "2001:db8::1", &sin6.sin6_addr);
    add("ipv6", &sin6, sizeof(sin6),
        R"({"type": "inet", "host": "2001:db8::1", "port": "22", "ipv6": true})");
    struct sockaddr_vm svm = {};
    svm.svm_family = AF_VSOCK;
    svm.svm_cid = 4294967295u;
    svm.svm_port = 1024;
    add("vsock", &svm, sizeof(svm),
        R"({"type": "vsock", "cid": "4294967295", "port": "1024"})");
    struct sockaddr sa = {};
    sa.sa_family = AF_APPLETALK;
    add("other", &sa, sizeof(sa), nullptr, "socket family 5 unsupported");

    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Error *err = nullptr;
        SocketAddressPtr addr(socket_sockaddr_to_address(&c.ss, c.len, &err));
        EXPECT_EQ(take_error(err), c.error);
        if (c.json) {
            ASSERT_NE(addr, nullptr);
            EXPECT_TRUE(same_json(write_value(visit_type_SocketAddress, addr.get()), c.json));
        } else {
            EXPECT_EQ(addr, nullptr);
        }
    }

    EXPECT_EQ(inet_netfamily(AF_INET), NETWORK_ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(inet_netfamily(AF_INET6), NETWORK_ADDRESS_FAMILY_IPV6);
    EXPECT_EQ(inet_netfamily(AF_UNIX), NETWORK_ADDRESS_FAMILY_UNIX);
    EXPECT_EQ(inet_netfamily(AF_VSOCK), NETWORK_ADDRESS_FAMILY_VSOCK);
    EXPECT_EQ(inet_netfamily(AF_APPLETALK), NETWORK_ADDRESS_FAMILY_UNKNOWN);
}

struct SocketAddressLegacyFree {
    void operator()(SocketAddressLegacy *addr) const { yapi_free_SocketAddressLegacy(addr); }
};

TEST(SocketLegacyAddress, flattening_copies_each_branch)
{
    static const struct {
        const char *legacy;
        const char *flat;
    } cases[] = {
        {R"({"type": "inet", "data": {"host": "h", "port": "1", "to": 9, "ipv6": true}})",
         R"({"type": "inet", "host": "h", "port": "1", "to": 9, "ipv6": true})"},
        {R"({"type": "unix", "data": {"path": "p", "abstract": true}})",
         R"({"type": "unix", "path": "p", "abstract": true})"},
        {R"({"type": "vsock", "data": {"cid": "2", "port": "3"}})",
         R"({"type": "vsock", "cid": "2", "port": "3"})"},
        {R"({"type": "fd", "data": {"str": "name"}})", R"({"type": "fd", "str": "name"})"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.legacy);
        std::unique_ptr<SocketAddressLegacy, SocketAddressLegacyFree> legacy(
            read_json(visit_type_SocketAddressLegacy, c.legacy, &error_abort));
        SocketAddressPtr flat(socket_address_flatten(legacy.get()));
        ASSERT_NE(flat, nullptr);
        /* A deep copy: it outlives the legacy address. */
        legacy.reset();
        EXPECT_TRUE(same_json(write_value(visit_type_SocketAddress, flat.get()), c.flat));
    }
    EXPECT_EQ(socket_address_flatten(nullptr), nullptr);
}

} // namespace yova_sockets_test
