/*
 * Socket addresses for tests: schema addresses that free themselves, built
 * the way the schema's JSON would give them (no option present) or parsed
 * from text, and the port a bound socket got.
 *
 *     SocketAddressPtr addr = inet_address("127.0.0.1", "0");
 *     int fd = socket_listen(addr.get(), 1, &error_abort);
 *     SocketAddressPtr back = inet_address("127.0.0.1", bound_port(fd));
 *     SocketAddressPtr text = parsed_address("unix:" + dir.path("sock"));
 *     std::string port = free_udp_port();   // for a datagram socket to bind to
 */
#ifndef TESTS_SUPPORT_SOCKET_ADDRESS_H
#define TESTS_SUPPORT_SOCKET_ADDRESS_H

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "util/error.h"
#include "io/yova-sockets.h"
#include "yapi/yapi-types-sockets.h"

struct SocketAddressFree {
    void operator()(SocketAddress *addr) const { yapi_free_SocketAddress(addr); }
};
using SocketAddressPtr = std::unique_ptr<SocketAddress, SocketAddressFree>;

/* An internet address with host and port and no option present. */
inline SocketAddressPtr inet_address(const std::string &host, const std::string &port)
{
    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = SOCKET_ADDRESS_TYPE_INET;
    addr->u.inet.host = g_strdup(host.c_str());
    addr->u.inet.port = g_strdup(port.c_str());
    return SocketAddressPtr(addr);
}

/* A Unix-domain address; tight is set (present) only for abstract names. */
inline SocketAddressPtr unix_address(const std::string &path, bool abstract = false,
                                     bool tight = true)
{
    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = SOCKET_ADDRESS_TYPE_UNIX;
    addr->u.y_unix.path = g_strdup(path.c_str());
    if (abstract) {
        addr->u.y_unix.has_abstract = addr->u.y_unix.abstract = true;
        addr->u.y_unix.has_tight = true;
        addr->u.y_unix.tight = tight;
    }
    return SocketAddressPtr(addr);
}

/* text through socket_parse, which must accept it. */
inline SocketAddressPtr parsed_address(const std::string &text)
{
    Error *err = nullptr;
    SocketAddress *addr = socket_parse(text.c_str(), &err);
    EXPECT_NE(addr, nullptr) << text << ": " << (err ? error_get_pretty(err) : "");
    error_free(err);
    return SocketAddressPtr(addr);
}

/* The port an internet socket is bound to, as text; "" when it is not one. */
inline std::string bound_port(int fd)
{
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, (struct sockaddr *)&ss, &len) < 0) {
        return "";
    }
    if (ss.ss_family == AF_INET) {
        return std::to_string(ntohs(((struct sockaddr_in *)&ss)->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        return std::to_string(ntohs(((struct sockaddr_in6 *)&ss)->sin6_port));
    }
    return "";
}

/*
 * A UDP port on 127.0.0.1 that was free a moment ago, for a test that must
 * know a datagram socket's port before the socket exists.
 */
inline std::string free_udp_port(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (struct sockaddr *)&sin, sizeof(sin)), 0);
    std::string port = bound_port(fd);
    close(fd);
    return port;
}

#endif
