/*
 * Socket addresses: the schema's SocketAddress and its branches (TCP over
 * IPv4 or IPv6, Unix-domain paths and abstract names, vsock, descriptors
 * named by number) turned into connected, listening or datagram sockets;
 * their text forms ("tcp:", "unix:", "vsock:", "fd:" and host:port with
 * options) parsed and rendered; kernel addresses turned back into schema
 * addresses.
 *
 * Plain functions on caller-owned schema values: a descriptor (>= 0) or -1,
 * a new SocketAddress (yapi_free_SocketAddress) or null, each failure with
 * an error. Every socket is close-on-exec, and every socket made on a path
 * that fails is closed before the call returns. Reentrant: the only shared
 * state is whether the host resolver takes the IPv4-mapped hint, an atomic
 * flag cleared for good the first time it refuses it.
 */
#ifndef IO_YOVA_SOCKETS_H
#define IO_YOVA_SOCKETS_H

#include <linux/vm_sockets.h>
#include <stdbool.h>
#include <sys/socket.h>

#include "util/error.h"
#include "yapi/yapi-types-sockets.h"

NetworkAddressFamily inet_netfamily(int family);
/* Whether fd answers the socket-type query. */
bool fd_is_socket(int fd);

/*
 * The resolver family the ipv4 and ipv6 members ask for: AF_UNSPEC, AF_INET
 * or AF_INET6; both present and false is an error (AF_UNSPEC returned).
 */
int inet_ai_family_from_address(InetSocketAddress *addr, Error **errp);
/*
 * Fills addr (cleared first) from host:port or [host]:port text with
 * options; the keep-alive members always become present, with 1, 10, 30
 * and 30 when not given. 0 or -1.
 */
int inet_parse(InetSocketAddress *addr, const char *str, Error **errp);
/*
 * Whether a port text that the resolver would read as a number stays
 * within 0 to 65535 (the resolver keeps only the low 16 bits of larger
 * ones); texts it looks up as service names pass. Null passes too.
 */
bool inet_port_in_range(const char *port, Error **errp);
int inet_connect_saddr(InetSocketAddress *saddr, Error **errp);
/* Keep-alive as the address asks; nothing when keep-alive is off. 0 or -1. */
int inet_set_sockopts(int sock, InetSocketAddress *saddr, Error **errp);

/* The plain path forms: a listener with a backlog of 1, and a connection. */
int unix_listen(const char *path, Error **errp);
int unix_connect(const char *path, Error **errp);
/*
 * An empty path that is not abstract listens on a fresh name under the
 * temporary directory, which socket_local_address reports. An existing file
 * at a given path is replaced only when it is a socket.
 */
int unix_listen_saddr(UnixSocketAddress *saddr, int num, Error **errp);
int unix_connect_saddr(UnixSocketAddress *saddr, Error **errp);

SocketAddress *socket_parse(const char *str, Error **errp);
/* A new text in the prefixed form ("tcp:", "unix:", "vsock:", "fd:"). */
char *socket_uri(SocketAddress *addr);
/* Replaces an fd address's text by the decimal number it names. 0 or -1. */
int socket_address_parse_named_fd(SocketAddress *addr, Error **errp);
/*
 * The socket named by a decimal number; a descriptor that is not a socket
 * is closed.
 */
int socket_get_fd(const char *fdstr, Error **errp);
int socket_connect(SocketAddress *addr, Error **errp);
/* num is the backlog; for an fd address it also updates a listening socket's. */
int socket_listen(SocketAddress *addr, int num, Error **errp);
/* Removes the socket file of a listener on a Unix path; failures go to errp. */
void socket_listen_cleanup(int fd, Error **errp);
SocketAddress *socket_local_address(int fd, Error **errp);
/* A datagram socket connected to remote, bound to local (null: any address, any port). */
int socket_dgram(SocketAddress *remote, SocketAddress *local, Error **errp);
SocketAddress *socket_sockaddr_to_address(struct sockaddr_storage *sa, socklen_t salen,
                                          Error **errp);
/* A deep copy in the flat form; null for null. */
SocketAddress *socket_address_flatten(SocketAddressLegacy *addr);
bool vsock_parse_vaddr_to_sockaddr(const VsockSocketAddress *vaddr, struct sockaddr_vm *svm,
                                   Error **errp);

#endif
