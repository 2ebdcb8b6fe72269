/*
 * Socket addresses: resolving, connecting, listening, datagram sockets,
 * the text forms and the conversion of kernel addresses.
 *
 * The internet paths collect their errors in a local slot (ERRP_GUARD) and
 * hand the final one over once, so a caller passing error_fatal sees only
 * the error that ends the call, never one an earlier attempt left behind.
 *
 * Listening on a Unix path replaces what is there only when it is a socket
 * (an earlier listener that went away) or the temporary file this very call
 * created to reserve a name: a mistyped path must not delete a user's file,
 * whose presence then makes the bind fail instead.
 *
 * Text is parsed with a private copy of the "InetSocketAddress" option
 * list, so that parses in several threads never share a list of sets.
 */
#include "io/yova-sockets.h"

#include <errno.h>
#include <glib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "util/cutils.h"
#include "util/osdep.h"
#include "util/oslib-posix.h"
#include "util/string-utils.h"
#include "util/trace.h"
#include "util/yova-option-messages.h"
#include "util/yova-option.h"
#include "io/yova-sockets-messages.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yapi-visit-sockets.h"

/* Cleared for good the first time the host resolver refuses AI_V4MAPPED. */
static std::atomic<bool> inet_use_v4mapped{true};

/* The longest port text the resolver is handed, as a service name. */
#define SOCKET_PORT_MAX 32

/* ---- Port texts ---- */

bool inet_port_in_range(const char *port, Error **errp)
{
    // No port is not an error at this point: a listener may leave the choice to the kernel, and
    // the paths that need a port check for it themselves.
    if (!port || !*port) {
        return true;
    }
    /* The resolver's reading: strtoul over the whole text, else a service name. */
    unsigned long value;
    int ret = yova_strtoul(port, NULL, 10, &value);
    // Text that does not read as a number, such as "http", passes here and is left for the
    // resolver to look up as a service name.
    if (ret == -EINVAL) {
        return true;
    }
    // A number too large for unsigned long fails through ret, a smaller one through the limit:
    // 65535 passes and 65536 is refused, since a port field has 16 bits.
    if (ret < 0 || value > 65535) {
        error_setg(errp, SOCKET_MSG_PORT_RANGE, port);
        return false;
    }
    return true;
}

/* ---- Families and descriptors ---- */

NetworkAddressFamily inet_netfamily(int family)
{
    // A family outside these four maps to the unknown value instead of failing, so callers need no
    // error path.
    switch (family) {
    case AF_INET:
        return NETWORK_ADDRESS_FAMILY_IPV4;
    case AF_INET6:
        return NETWORK_ADDRESS_FAMILY_IPV6;
    case AF_UNIX:
        return NETWORK_ADDRESS_FAMILY_UNIX;
    case AF_VSOCK:
        return NETWORK_ADDRESS_FAMILY_VSOCK;
    }
    return NETWORK_ADDRESS_FAMILY_UNKNOWN;
}

// Asks for the socket type only to see whether the call works: getsockopt fails on a descriptor
// that is closed or belongs to a file or pipe. The type itself is dropped.
bool fd_is_socket(int fd)
{
    int type;
    socklen_t len = sizeof(type);

    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// Turns the optional ipv4 and ipv6 switches into a resolver family. AF_UNSPEC is returned both for
// "no preference" and for the contradictory case, so a caller has to look at the error, not at the
// value, to tell them apart; inet_hint_family does that.
int inet_ai_family_from_address(InetSocketAddress *addr, Error **errp)
{
    if (addr->has_ipv6 && addr->has_ipv4 && !addr->ipv6 && !addr->ipv4) {
        error_setg(errp, SOCKET_MSG_DISABLE_BOTH_FAMILIES);
        return AF_UNSPEC;
    }
    if (addr->has_ipv6 && addr->ipv6 && addr->has_ipv4 && addr->ipv4) {
        /* A wildcard host on IPv6 takes IPv4 clients too. */
        return addr->host && *addr->host ? AF_UNSPEC : AF_INET6;
    }
    // One family switched off counts as a choice of the other: ipv4=false with ipv6 absent gives
    // AF_INET6, just as ipv6=true does. Both switched off has been refused above, so the two tests
    // cannot contradict each other.
    if ((addr->has_ipv6 && addr->ipv6) || (addr->has_ipv4 && !addr->ipv4)) {
        return AF_INET6;
    }
    if ((addr->has_ipv4 && addr->ipv4) || (addr->has_ipv6 && !addr->ipv6)) {
        return AF_INET;
    }
    // Neither switch was given, so the resolver may return addresses of both families.
    return AF_UNSPEC;
}

/* The resolver family of addr into *family; false with the error. */
static bool inet_hint_family(InetSocketAddress *addr, int *family, Error **errp)
{
    // A local error is needed because errp may be null, and the AF_UNSPEC return value alone does
    // not show a failure.
    Error *err = NULL;

    *family = inet_ai_family_from_address(addr, &err);
    if (err) {
        error_propagate(errp, err);
        return false;
    }
    return true;
}

// Overwrites the port inside the resolver's own address, so one resolved entry serves a whole port
// range. The port is given in host byte order; other families are left untouched.
static void inet_set_port(struct addrinfo *e, int port)
{
    if (e->ai_family == AF_INET) {
        ((struct sockaddr_in *)e->ai_addr)->sin_port = htons(port);
    } else if (e->ai_family == AF_INET6) {
        ((struct sockaddr_in6 *)e->ai_addr)->sin6_port = htons(port);
    }
}

// The counterpart of inet_set_port, in host byte order. The listener reads the start of its range
// here, before inet_set_port overwrites it.
static int inet_get_port(struct addrinfo *e)
{
    if (e->ai_family == AF_INET) {
        return ntohs(((struct sockaddr_in *)e->ai_addr)->sin_port);
    }
    if (e->ai_family == AF_INET6) {
        return ntohs(((struct sockaddr_in6 *)e->ai_addr)->sin6_port);
    }
    return 0;
}

// An absent switch means plain TCP; the value counts only together with its presence flag.
static bool inet_mptcp(InetSocketAddress *saddr)
{
    return saddr->has_mptcp && saddr->mptcp;
}

/* ---- Parsing inet text ---- */

static const YovaOptDesc inet_opt_desc[] = {
    {.name = "addr", .type = YOVA_OPT_STRING},
    {.name = "numeric", .type = YOVA_OPT_BOOL},
    {.name = "to", .type = YOVA_OPT_NUMBER},
    {.name = "ipv4", .type = YOVA_OPT_BOOL},
    {.name = "ipv6", .type = YOVA_OPT_BOOL},
    {.name = "keep-alive", .type = YOVA_OPT_BOOL},
    {.name = "keep-alive-count", .type = YOVA_OPT_NUMBER},
    {.name = "keep-alive-idle", .type = YOVA_OPT_NUMBER},
    {.name = "keep-alive-interval", .type = YOVA_OPT_NUMBER},
    {.name = "mptcp", .type = YOVA_OPT_BOOL},
    {},
};

/* Copied by every parse, whose sets then belong to that parse alone. */
static const YovaOptsList inet_opts = {
    .name = "InetSocketAddress",
    .implied_opt_name = "addr",
    .merge_lists = false,
    .head = {},
    .desc = inet_opt_desc,
};

/* A boolean option into *value with its presence flag, when given. */
static void inet_opt_bool(YovaOpts *opts, const char *name, bool *has, bool *value)
{
    if (yova_opt_find(opts, name)) {
        *has = true;
        *value = yova_opt_get_bool(opts, name, false);
    }
}

/*
 * A number option, or defval when absent; a value above max is refused
 * rather than cut to the member's width, with the message the schema's
 * input visitors give for it.
 */
static bool inet_opt_number(YovaOpts *opts, const char *name, uint64_t defval, uint64_t max,
                            const char *type, uint64_t *value, Error **errp)
{
    *value = yova_opt_get_number(opts, name, defval);
    // For "to" the limit is 65535, so 70000 is refused here, where storing it in 16 bits would
    // have turned it into 4464. The default passes through the same test.
    if (*value > max) {
        error_setg(errp, YOVA_OPT_ERR_EXPECTS, name, type);
        return false;
    }
    return true;
}

/* host and port from the "addr" text: [host]:port when it starts with '['. */
static bool inet_split_addr(InetSocketAddress *addr, const char *text, Error **errp)
{
    // "[::1]:5900" gives host "::1" and port "5900". The brackets are needed because an IPv6
    // address contains colons itself; they are dropped from the stored host.
    if (text[0] == '[') {
        const char *end = strstr(text + 1, "]:");
        // Refuses a missing "]:", an empty host as in "[]:80", and an empty port as in "[::1]:".
        if (!end || end == text + 1 || !end[2]) {
            error_setg(errp, SOCKET_MSG_PARSE_IPV6, text);
            return false;
        }
        addr->host = g_strndup(text + 1, end - (text + 1));
        addr->port = g_strdup(end + 2);
        return true;
    }

    // Splits at the first colon. ":5900" is accepted and gives an empty host, which a listener
    // takes as the wildcard address, while "localhost:" is refused for its empty port.
    const char *colon = strchr(text, ':');
    if (!colon || !colon[1]) {
        error_setg(errp, SOCKET_MSG_PARSE, text);
        return false;
    }
    addr->host = g_strndup(text, colon - text);
    addr->port = g_strdup(colon + 1);
    return true;
}

// Fills addr, which inet_parse has zeroed, from the parsed options. It can fail after host and
// port have been allocated and leaves them in place; inet_parse frees them.
static bool inet_parse_opts(InetSocketAddress *addr, YovaOpts *opts, Error **errp)
{
    const char *text = yova_opt_get(opts, "addr");
    uint64_t value;

    if (!text) {
        error_setg(errp, SOCKET_MSG_PARSE_EMPTY);
        return false;
    }
    if (!inet_split_addr(addr, text, errp)) {
        return false;
    }

    // An option that was not given leaves its presence flag false, which later code tells apart
    // from an explicit false; the family choice depends on this.
    inet_opt_bool(opts, "numeric", &addr->has_numeric, &addr->numeric);
    inet_opt_bool(opts, "ipv4", &addr->has_ipv4, &addr->ipv4);
    inet_opt_bool(opts, "ipv6", &addr->has_ipv6, &addr->ipv6);
    inet_opt_bool(opts, "mptcp", &addr->has_mptcp, &addr->mptcp);
    // "to" gets no default, because has_to alone is what makes a listener try a range of ports
    // instead of a single one.
    if (yova_opt_find(opts, "to")) {
        if (!inet_opt_number(opts, "to", 0, UINT16_MAX, SOCKET_EXPECTS_UINT16, &value, errp)) {
            return false;
        }
        addr->has_to = true;
        addr->to = value;
    }

    // Parsed text always ends up with the keep-alive members present, and with keep-alive on
    // unless it was switched off. An address built elsewhere starts from whatever its builder set.
    addr->has_keep_alive = true;
    addr->keep_alive = yova_opt_get_bool(opts, "keep-alive", true);
    const struct {
        const char *name;
        uint64_t defval;
        bool *has;
        uint32_t *value;
    } keep_alive[] = {
        {"keep-alive-count", 10, &addr->has_keep_alive_count, &addr->keep_alive_count},
        {"keep-alive-idle", 30, &addr->has_keep_alive_idle, &addr->keep_alive_idle},
        {"keep-alive-interval", 30, &addr->has_keep_alive_interval, &addr->keep_alive_interval},
    };
    // The defaults are a count of 10 and an idle time and interval of 30. An explicit 0 is stored
    // as 0, and inet_set_sockopts then leaves the kernel's own setting alone.
    for (const auto &k : keep_alive) {
        if (!inet_opt_number(opts, k.name, k.defval, UINT32_MAX, SOCKET_EXPECTS_UINT32, &value,
                             errp)) {
            return false;
        }
        *k.has = true;
        *k.value = value;
    }
    return true;
}

// Returns 0 with addr filled, or -1 with the error. The old contents of addr are overwritten
// without being freed, so it must not own strings on entry. If the options themselves do not
// parse, addr is left untouched; after a later failure it is zeroed.
int inet_parse(InetSocketAddress *addr, const char *str, Error **errp)
{
    // The option set is tied to this local list, so it has to be deleted before the function
    // returns.
    YovaOptsList list = inet_opts;
    YovaOpts *opts = yova_opts_parse(&list, str, true, errp);

    if (!opts) {
        return -1;
    }
    memset(addr, 0, sizeof(*addr));
    bool ok = inet_parse_opts(addr, opts, errp);
    // Deleting the options here is possible because host and port in addr are copies, not pointers
    // into the option text.
    yova_opts_del(opts);
    if (!ok) {
        // Frees what inet_split_addr may have allocated before a later option failed, then clears
        // the pointers so that freeing addr again cannot free them twice.
        g_free(addr->host);
        g_free(addr->port);
        memset(addr, 0, sizeof(*addr));
        return -1;
    }
    return 0;
}

/* ---- Socket options ---- */

static bool inet_setsockopt_nonzero(int sock, int opt, bool has, uint32_t value,
                                    const char *msg, Error **errp)
{
    // setsockopt takes an int for these options, while the schema's member is a uint32_t.
    int v = value;

    // An absent or zero value is skipped and counts as success, which leaves the system's default
    // in force.
    if (has && value && setsockopt(sock, IPPROTO_TCP, opt, &v, sizeof(v)) < 0) {
        error_setg_errno(errp, errno, "%s", msg);
        return false;
    }
    return true;
}

// Applies the keep-alive settings to a connected or listening socket. On failure the socket stays
// open, and closing it is the caller's task.
int inet_set_sockopts(int sock, InetSocketAddress *saddr, Error **errp)
{
    int on = 1;

    // With keep-alive off, the count, idle and interval values are ignored even when they are
    // present.
    if (!saddr->keep_alive) {
        return 0;
    }
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_KEEPALIVE);
        return -1;
    }
    // The checks run left to right and stop at the first failure, so errp is set at most once.
    if (!inet_setsockopt_nonzero(sock, TCP_KEEPCNT, saddr->has_keep_alive_count,
                                 saddr->keep_alive_count, SOCKET_MSG_KEEPCNT, errp) ||
        !inet_setsockopt_nonzero(sock, TCP_KEEPIDLE, saddr->has_keep_alive_idle,
                                 saddr->keep_alive_idle, SOCKET_MSG_KEEPIDLE, errp) ||
        !inet_setsockopt_nonzero(sock, TCP_KEEPINTVL, saddr->has_keep_alive_interval,
                                 saddr->keep_alive_interval, SOCKET_MSG_KEEPINTVL, errp)) {
        return -1;
    }
    return 0;
}

/* ---- Connecting over inet ---- */

/* connect(), retried while a signal interrupts it. */
static int socket_connect_retry(int sock, const struct sockaddr *addr, socklen_t len)
{
    int rc;

    do {
        rc = connect(sock, addr, len);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

/*
 * Resolves a connection target; a resolver that refuses the IPv4-mapped
 * hint is asked again without it, and never offered it again.
 */
static struct addrinfo *inet_resolve_connect(InetSocketAddress *saddr, Error **errp)
{
    struct addrinfo ai = {}, *res = NULL;
    // Relaxed ordering is enough: the flag guards no other data, and a thread that still sees the
    // old value only repeats the refused lookup once.
    bool v4mapped = inet_use_v4mapped.load(std::memory_order_relaxed);

    ai.ai_flags = AI_CANONNAME | AI_ADDRCONFIG | (v4mapped ? AI_V4MAPPED : 0);
    ai.ai_socktype = SOCK_STREAM;
    if (!inet_hint_family(saddr, &ai.ai_family, errp)) {
        return NULL;
    }
    // Checked before the lookup because getaddrinfo would read a null host as the loopback
    // address, and a null port would leave port 0 in the results.
    if (!saddr->host || !saddr->port) {
        error_setg(errp, SOCKET_MSG_NO_HOST_PORT);
        return NULL;
    }
    if (!inet_port_in_range(saddr->port, errp)) {
        return NULL;
    }

    int rc = getaddrinfo(saddr->host, saddr->port, &ai, &res);
    // The second lookup runs only when the hint was really sent. A resolver that refuses the
    // remaining flags as well falls through to the ordinary error below.
    if (rc == EAI_BADFLAGS && v4mapped) {
        inet_use_v4mapped.store(false, std::memory_order_relaxed);
        ai.ai_flags &= ~AI_V4MAPPED;
        rc = getaddrinfo(saddr->host, saddr->port, &ai, &res);
    }
    if (rc != 0) {
        error_setg(errp, SOCKET_MSG_RESOLVE, saddr->host, saddr->port, gai_strerror(rc));
        return NULL;
    }
    // The list belongs to the caller, which frees it with freeaddrinfo.
    return res;
}

/* One connection attempt to one resolved address. */
static int inet_connect_addr(InetSocketAddress *saddr, struct addrinfo *e, Error **errp)
{
    // The resolver was not asked for MPTCP, so its protocol is replaced here, while the address
    // and socket type are kept.
    int protocol = inet_mptcp(saddr) ? IPPROTO_MPTCP : e->ai_protocol;
    int sock = yova_socket(e->ai_family, e->ai_socktype, protocol);

    if (sock < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_CREATE_FAMILY, e->ai_family);
        return -1;
    }
    if (socket_connect_retry(sock, e->ai_addr, e->ai_addrlen) < 0) {
        // The error is recorded before close, which could overwrite errno.
        error_setg_errno(errp, errno, SOCKET_MSG_CONNECT_HOST_PORT, saddr->host, saddr->port);
        close(sock);
        return -1;
    }
    return sock;
}

// Tries the resolved addresses in the resolver's order and keeps the first that connects. Returns
// the connected socket, which the caller owns, or -1 with the error.
int inet_connect_saddr(InetSocketAddress *saddr, Error **errp)
{
    ERRP_GUARD();
    struct addrinfo *res = inet_resolve_connect(saddr, errp);
    Error *attempt_err = NULL;
    int sock = -1;

    if (!res) {
        return -1;
    }
    for (struct addrinfo *e = res; e && sock < 0; e = e->ai_next) {
        /* Only the last attempt's failure is worth reporting. */
        error_free(attempt_err);
        // The pointer must be null again before the next attempt, since an error slot has to be
        // empty when an error is stored in it.
        attempt_err = NULL;
        sock = inet_connect_addr(saddr, e, &attempt_err);
    }
    freeaddrinfo(res);

    if (sock < 0) {
        // Hands over the last attempt's error; it is not freed here, because ownership moves with
        // it.
        error_propagate(errp, attempt_err);
        return -1;
    }
    error_free(attempt_err);
    // A failure to set the options gives up the connection altogether, and the remaining addresses
    // are not tried.
    if (inet_set_sockopts(sock, saddr, errp) < 0) {
        close(sock);
        return -1;
    }
    return sock;
}

/* ---- Listening over inet ---- */

/*
 * A wildcard IPv6 listener takes IPv4 clients too unless one family was
 * chosen; when the IPv4 half of its port is taken it settles for IPv6 alone.
 */
static int inet_listen_bind(int sock, InetSocketAddress *saddr, struct addrinfo *e)
{
    // The dual-stack question arises only for IPv6 sockets; an IPv4 address is bound directly.
    if (e->ai_family != AF_INET6) {
        return bind(sock, e->ai_addr, e->ai_addrlen);
    }
    // Takes both families when neither switch was given or both are true. With ipv6=true alone, or
    // ipv4=false alone, the socket is limited to IPv6 from the start.
    bool both = (!saddr->has_ipv4 && !saddr->has_ipv6) ||
                (saddr->has_ipv4 && saddr->ipv4 && saddr->has_ipv6 && saddr->ipv6);
    int v6only = both ? 0 : 1;
    for (;;) {
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
        if (bind(sock, e->ai_addr, e->ai_addrlen) == 0) {
            return 0;
        }
        // A second pass happens only for a port in use while both families were wanted. If another
        // program holds port 5900 on IPv4, the dual-stack bind fails and the IPv6-only one can
        // still succeed. Once v6only is 1 a failure is final, so the loop runs at most twice.
        if (errno != EADDRINUSE || v6only) {
            return -1;
        }
        v6only = 1;
    }
}

static int inet_create_reuse_socket(struct addrinfo *e, int protocol)
{
    int sock = yova_socket(e->ai_family, e->ai_socktype, protocol);

    // Reuse has to be set before bind to have an effect, so it is done as soon as the socket
    // exists.
    if (sock >= 0) {
        socket_set_fast_reuse(sock);
    }
    return sock;
}

/* How one port of a listener's range went. */
enum InetListenStep { INET_LISTEN_DONE, INET_LISTEN_NEXT, INET_LISTEN_FAIL };

/* Binds and listens on the port already set in e; the socket stays the caller's. */
static InetListenStep inet_listen_port(int sock, InetSocketAddress *saddr, struct addrinfo *e,
                                       int num, Error **errp)
{
    if (inet_listen_bind(sock, saddr, e) < 0) {
        // A taken port is no error yet: errp stays empty, because the caller goes on to the next
        // port and stores its own error if none is free.
        if (errno == EADDRINUSE) {
            return INET_LISTEN_NEXT;
        }
        error_setg_errno(errp, errno, SOCKET_MSG_BIND);
        return INET_LISTEN_FAIL;
    }
    if (listen(sock, num) < 0) {
        // A port can turn out to be taken only at this point, after a successful bind; it is then
        // treated like a failed bind.
        if (errno == EADDRINUSE) {
            return INET_LISTEN_NEXT;
        }
        error_setg_errno(errp, errno, SOCKET_MSG_LISTEN);
        return INET_LISTEN_FAIL;
    }
    // Unlike a taken port, this failure would not go away on another port, so it ends the whole
    // search.
    if (inet_set_sockopts(sock, saddr, errp) < 0) {
        return INET_LISTEN_FAIL;
    }
    return INET_LISTEN_DONE;
}

static struct addrinfo *inet_resolve_listen(InetSocketAddress *saddr, Error **errp)
{
    struct addrinfo ai = {}, *res = NULL;

    ai.ai_flags = AI_PASSIVE;
    // With numeric set, the resolver accepts only literal addresses and port numbers and looks
    // nothing up.
    if (saddr->has_numeric && saddr->numeric) {
        ai.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    }
    ai.ai_socktype = SOCK_STREAM;
    if (!inet_hint_family(saddr, &ai.ai_family, errp)) {
        return NULL;
    }
    if (!saddr->host) {
        error_setg(errp, SOCKET_MSG_NO_HOST);
        return NULL;
    }
    // Copies at most SOCKET_PORT_MAX characters and turns a null port into an empty one, so the
    // code below has a single case to handle.
    g_autofree char *port = g_strndup(saddr->port ? saddr->port : "", SOCKET_PORT_MAX);
    if (!inet_port_in_range(port, errp)) {
        return NULL;
    }
    // An empty host becomes null, which together with AI_PASSIVE means the wildcard address; an
    // empty port becomes null and yields port 0, which lets the kernel choose. getaddrinfo needs
    // at least one of the two, so leaving both empty ends in a resolution error.
    int rc = getaddrinfo(*saddr->host ? saddr->host : NULL, *port ? port : NULL, &ai, &res);
    if (rc != 0) {
        error_setg(errp, SOCKET_MSG_RESOLVE, saddr->host, port, gai_strerror(rc));
        return NULL;
    }
    return res;
}

// Walks the resolved addresses and, for each of them, the port range, until one socket binds and
// listens. Returns that socket, or -1 with the error set and errno kept from the failure.
static int inet_listen_saddr(InetSocketAddress *saddr, int num, Error **errp)
{
    ERRP_GUARD();
    struct addrinfo *res = inet_resolve_listen(saddr, errp);
    int protocol_override = inet_mptcp(saddr) ? IPPROTO_MPTCP : 0;
    // Remembers whether any socket could be created, which picks the final message: no free port,
    // or no usable address family.
    bool created = false;
    int sock = -1;

    if (!res) {
        return -1;
    }
    for (struct addrinfo *e = res; e; e = e->ai_next) {
        int port_min = inet_get_port(e);
        // "to" is the last port itself, not a count: port 5900 with to 5902 tries 5900, 5901 and
        // 5902. Without it the range is the single resolved port.
        int port_max = saddr->has_to ? saddr->to : port_min;
        int protocol = protocol_override ? protocol_override : e->ai_protocol;

        for (int p = port_min; p <= port_max; p++) {
            /* A socket that failed to bind cannot be bound again. */
            if (sock >= 0) {
                // Closes the socket of the previous port, or of the previous resolved address,
                // since sock carries over between them.
                close(sock);
            }
            inet_set_port(e, p);
            sock = inet_create_reuse_socket(e, protocol);
            if (sock < 0) {
                /* The family may be missing altogether: then try the next port... */
                if (p == port_min) {
                    // Without a range this also ends the inner loop, so the next resolved address
                    // gets its turn.
                    continue;
                }
                /* ...but one that worked a port ago must work again. */
                error_setg_errno(errp, errno, SOCKET_MSG_RECREATE);
                freeaddrinfo(res);
                return -1;
            }
            created = true;
            switch (inet_listen_port(sock, saddr, e, num, errp)) {
            case INET_LISTEN_DONE:
                freeaddrinfo(res);
                return sock;
            case INET_LISTEN_NEXT:
                // Continues the port loop, not the switch. The socket stays open here and is
                // closed at the top of the next round, or after the loops if this was the last
                // port.
                continue;
            case INET_LISTEN_FAIL: {
                // close and freeaddrinfo may change errno, so it is put back for callers that look
                // at it after the -1.
                int saved_errno = errno;
                close(sock);
                freeaddrinfo(res);
                errno = saved_errno;
                return -1;
            }
            }
        }
    }
    int saved_errno = errno;
    error_setg_errno(errp, saved_errno,
                     created ? SOCKET_MSG_NO_FREE_PORT : SOCKET_MSG_CREATE_ANY);
    // The socket of the last port tried is still open if that port was taken; it is -1 if creating
    // it failed.
    if (sock >= 0) {
        close(sock);
    }
    freeaddrinfo(res);
    errno = saved_errno;
    return -1;
}

/* ---- Datagram sockets ---- */

static struct addrinfo *inet_resolve_dgram(const char *host, const char *port,
                                           const struct addrinfo *hints, const char *shown_host,
                                           Error **errp)
{
    // Resolves one end of a datagram socket. shown_host exists for the message alone, because host
    // may be null and must not reach a "%s".
    struct addrinfo *res = NULL;
    if (!inet_port_in_range(port, errp)) {
        return NULL;
    }
    int rc = getaddrinfo(host, port, hints, &res);

    if (rc != 0) {
        error_setg(errp, SOCKET_MSG_RESOLVE, shown_host, port, gai_strerror(rc));
        return NULL;
    }
    return res;
}

/* A socket of peer's kind bound to local's first address and connected to peer. */
static int inet_dgram_open(struct addrinfo *peer, struct addrinfo *local, const char *host,
                           const char *port, Error **errp)
{
    // The local address was resolved for the peer's family, so the bind below matches this socket.
    int sock = yova_socket(peer->ai_family, peer->ai_socktype, peer->ai_protocol);

    if (sock < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_CREATE_FAMILY, peer->ai_family);
        return -1;
    }
    socket_set_fast_reuse(sock);
    // Binding comes before connecting; otherwise the kernel would pick a local address at connect
    // time and the requested one could no longer be set.
    if (bind(sock, local->ai_addr, local->ai_addrlen) < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_BIND);
        close(sock);
        return -1;
    }
    // On a datagram socket this only fixes the peer's address and sends nothing, so success does
    // not show that anyone is listening there.
    if (socket_connect_retry(sock, peer->ai_addr, peer->ai_addrlen) < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_CONNECT_HOST_PORT, host, port);
        close(sock);
        return -1;
    }
    return sock;
}

// Resolves the remote end first, then a local end of the same family, and opens one socket between
// them. Only the first address of each list is used; there is no retry over the rest as in
// inet_connect_saddr.
static int inet_dgram_saddr(InetSocketAddress *sraddr, InetSocketAddress *sladdr, Error **errp)
{
    ERRP_GUARD();
    struct addrinfo ai = {};

    ai.ai_flags = AI_CANONNAME | AI_V4MAPPED | AI_ADDRCONFIG;
    ai.ai_socktype = SOCK_DGRAM;
    if (!inet_hint_family(sraddr, &ai.ai_family, errp)) {
        return -1;
    }
    // An absent or empty remote host falls back to "localhost", while the remote port has no
    // fallback and must be given.
    const char *host = sraddr->host && *sraddr->host ? sraddr->host : "localhost";
    const char *port = sraddr->port;
    if (!port || !*port) {
        error_setg(errp, SOCKET_MSG_NO_REMOTE_PORT);
        return -1;
    }
    struct addrinfo *peer = inet_resolve_dgram(host, port, &ai, host, errp);
    if (!peer) {
        return -1;
    }

    struct addrinfo lai = {};
    lai.ai_flags = AI_PASSIVE;
    // The peer's resolved family decides, whatever ipv4 or ipv6 switches the local address
    // carries; a socket cannot bind in one family and connect in the other.
    lai.ai_family = peer->ai_family;
    lai.ai_socktype = SOCK_DGRAM;
    const char *lhost = sladdr && sladdr->host && *sladdr->host ? sladdr->host : NULL;
    // Port "0" lets the kernel choose a free local port. It also gives getaddrinfo a service when
    // the host is null, as it refuses a lookup that has neither.
    const char *lport = sladdr && sladdr->port && *sladdr->port ? sladdr->port : "0";
    /* No local host means any address; the message shows it as an empty host. */
    struct addrinfo *local = inet_resolve_dgram(lhost, lport, &lai, lhost ? lhost : "", errp);
    int sock = -1;
    if (local) {
        sock = inet_dgram_open(peer, local, host, port, errp);
        freeaddrinfo(local);
    }
    freeaddrinfo(peer);
    return sock;
}

/* ---- Unix-domain sockets ---- */

static bool unix_abstract(const UnixSocketAddress *saddr)
{
    // A missing flag means an ordinary file path.
    return saddr->has_abstract && saddr->abstract;
}

/* Whether path fits the kernel's address: an abstract name loses a byte to its NUL. */
static bool unix_path_fits(const UnixSocketAddress *saddr, const char *path, Error **errp)
{
    // On Linux sun_path has 108 bytes, so a path may be 108 bytes long and an abstract name 107.
    // unix_build_sockaddr copies without checking, so this test has to pass first.
    size_t limit =
        sizeof(((struct sockaddr_un *)NULL)->sun_path) - (unix_abstract(saddr) ? 1 : 0);

    if (strlen(path) > limit) {
        error_setg(errp, SOCKET_MSG_PATH_TOO_LONG, path);
        error_append_hint(errp, SOCKET_HINT_PATH_LENGTH, limit);
        return false;
    }
    return true;
}

/*
 * The kernel address of a path that fits: an abstract name follows a NUL
 * byte and is "tight" (the length ends with the name) unless asked
 * otherwise, in which case it is padded with NULs to the full size.
 */
static socklen_t unix_build_sockaddr(const UnixSocketAddress *saddr, const char *path,
                                     struct sockaddr_un *un)
{
    size_t len = strlen(path);

    // Zeroing first supplies the leading NUL of an abstract name, the padding of an untight one
    // and the terminator of a path shorter than the field.
    memset(un, 0, sizeof(*un));
    un->sun_family = AF_UNIX;
    if (!unix_abstract(saddr)) {
        memcpy(un->sun_path, path, len);
        return sizeof(*un);
    }
    memcpy(un->sun_path + 1, path, len);
    // For the abstract name "foo" the tight length is 2 + 1 + 3 = 6 bytes on Linux; the padded
    // form is the full 110. The kernel compares abstract names with their length, so both ends
    // must agree on tightness to meet.
    if (!saddr->has_tight || saddr->tight) {
        return offsetof(struct sockaddr_un, sun_path) + 1 + len;
    }
    return sizeof(*un);
}

// Connects a stream socket to a path or abstract name. A null path is refused here, whereas
// unix_bind_listen reads one as a request for a fresh temporary name.
int unix_connect_saddr(UnixSocketAddress *saddr, Error **errp)
{
    ERRP_GUARD();
    struct sockaddr_un un;

    if (!saddr->path) {
        error_setg(errp, SOCKET_MSG_UNIX_NO_PATH);
        return -1;
    }
    int sock = yova_socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_CREATE);
        return -1;
    }
    if (!unix_path_fits(saddr, saddr->path, errp)) {
        close(sock);
        return -1;
    }
    socklen_t len = unix_build_sockaddr(saddr, saddr->path, &un);
    if (socket_connect_retry(sock, (struct sockaddr *)&un, len) < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_CONNECT_PATH, saddr->path);
        close(sock);
        return -1;
    }
    return sock;
}

/*
 * Removes the socket file at path: one left by an earlier listener before
 * a bind, or the listener's own at its clean-up. The temporary file that
 * reserved a fresh name goes too; any other file stays (a bind then
 * reports the path as taken).
 */
static bool unix_remove_stale(const char *path, bool temporary, Error **errp)
{
    struct stat st;

    // lstat looks at the entry itself, so a symbolic link to a socket is not taken for a socket
    // and stays. The test is skipped for the reserved name, because mkstemp leaves a regular file
    // there.
    if (!temporary && (lstat(path, &st) < 0 || !S_ISSOCK(st.st_mode))) {
        return true;
    }
    // A file that vanished in the meantime is as good as removed, so ENOENT counts as success.
    if (unlink(path) < 0 && errno != ENOENT) {
        error_setg_errno(errp, errno, SOCKET_MSG_UNLINK, path);
        return false;
    }
    return true;
}

/* Everything after the socket exists; false with the error, the socket still open. */
static bool unix_bind_listen(int sock, UnixSocketAddress *saddr, int num, Error **errp)
{
    bool abstract = unix_abstract(saddr);
    const char *path = saddr->path ? saddr->path : "";
    g_autofree char *tmp = NULL;
    struct sockaddr_un un;

    // An empty or null path asks for a fresh name, except for an abstract address, where it is
    // simply an empty name. The chosen name is not written back to saddr; socket_local_address can
    // read it from the socket.
    bool temporary = !abstract && !*path;
    if (temporary) {
        tmp = g_strdup_printf(SOCKET_TEMP_TEMPLATE, g_get_tmp_dir());
        path = tmp;
    }
    // Checked before mkstemp, so a path that is too long leaves no file behind. The template
    // already has its final length, because mkstemp only replaces its X's.
    if (!unix_path_fits(saddr, path, errp)) {
        return false;
    }
    if (temporary) {
        // mkstemp writes the real name into tmp, and path points to the same buffer, so the steps
        // below use the new name.
        int fd = mkstemp(tmp);
        if (fd < 0) {
            error_setg_errno(errp, errno, SOCKET_MSG_TEMP_SOCKET, tmp);
            return false;
        }
        // Only the reserved name matters; the file itself is removed next, because bind fails on a
        // path that exists.
        close(fd);
    }
    if (!abstract && !unix_remove_stale(path, temporary, errp)) {
        return false;
    }
    // The family, the path and the length must come from the same saddr flags as the length check
    // above, or the copy could overrun the field.
    socklen_t len = unix_build_sockaddr(saddr, path, &un);
    if (bind(sock, (struct sockaddr *)&un, len) < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_BIND_PATH, path);
        return false;
    }
    if (listen(sock, num) < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_LISTEN);
        return false;
    }
    return true;
}

// Creates the socket and leaves the rest to unix_bind_listen, so that its many failure paths share
// the single close below.
int unix_listen_saddr(UnixSocketAddress *saddr, int num, Error **errp)
{
    ERRP_GUARD();
    int sock = yova_socket(AF_UNIX, SOCK_STREAM, 0);

    if (sock < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_CREATE_UNIX);
        return -1;
    }
    if (!unix_bind_listen(sock, saddr, num, errp)) {
        close(sock);
        return -1;
    }
    return sock;
}

int unix_listen(const char *path, Error **errp)
{
    // The members not named here are zero, which makes this an ordinary path. The cast drops const
    // only to fit the schema's type; the listening code just reads the path.
    UnixSocketAddress saddr = {.path = (char *)path};
    return unix_listen_saddr(&saddr, 1, errp);
}

int unix_connect(const char *path, Error **errp)
{
    // As in unix_listen, an ordinary path that is only read; a null one gives the "no path" error.
    UnixSocketAddress saddr = {.path = (char *)path};
    return unix_connect_saddr(&saddr, errp);
}

/* ---- vsock ---- */

static bool vsock_parse_number(const char *text, const char *msg, unsigned int *value,
                               Error **errp)
{
    uint64_t v;

    // The whole text must be a decimal number that fits the 32-bit address field: 4294967295 is
    // accepted and 4294967296 refused. msg is used as the format and must hold exactly one "%s"
    // for the text.
    if (parse_uint_full(text, 10, &v) < 0 || v > UINT32_MAX) {
        error_setg(errp, msg, text);
        return false;
    }
    *value = v;
    return true;
}

bool vsock_parse_vaddr_to_sockaddr(const VsockSocketAddress *vaddr, struct sockaddr_vm *svm,
                                   Error **errp)
{
    // Clears the reserved fields as well, so no stack contents reach the kernel. If the cid does
    // not parse, the port is not looked at and svm is left half filled.
    memset(svm, 0, sizeof(*svm));
    svm->svm_family = AF_VSOCK;
    return vsock_parse_number(vaddr->cid, SOCKET_MSG_PARSE_CID, &svm->svm_cid, errp) &&
           vsock_parse_number(vaddr->port, SOCKET_MSG_PARSE_PORT, &svm->svm_port, errp);
}

static int vsock_connect_saddr(VsockSocketAddress *vaddr, Error **errp)
{
    struct sockaddr_vm svm;

    // Parsing comes before the socket is created, so a bad address has nothing to close.
    if (!vsock_parse_vaddr_to_sockaddr(vaddr, &svm, errp)) {
        return -1;
    }
    int sock = yova_socket(AF_VSOCK, SOCK_STREAM, 0);
    if (sock < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_CREATE_FAMILY, AF_VSOCK);
        return -1;
    }
    if (socket_connect_retry(sock, (struct sockaddr *)&svm, sizeof(svm)) < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_CONNECT_HOST_PORT, vaddr->cid, vaddr->port);
        close(sock);
        return -1;
    }
    return sock;
}

static int vsock_listen_saddr(VsockSocketAddress *vaddr, int num, Error **errp)
{
    struct sockaddr_vm svm;

    // The vsock listener tries just the given port; there is no range as for inet and no
    // keep-alive setup.
    if (!vsock_parse_vaddr_to_sockaddr(vaddr, &svm, errp)) {
        return -1;
    }
    int sock = yova_socket(AF_VSOCK, SOCK_STREAM, 0);
    if (sock < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_CREATE);
        return -1;
    }
    if (bind(sock, (struct sockaddr *)&svm, sizeof(svm)) < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_BIND);
        close(sock);
        return -1;
    }
    if (listen(sock, num) < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_LISTEN);
        close(sock);
        return -1;
    }
    return sock;
}

/* cid:port, each part at most 32 characters, the port ending at a comma. */
static bool vsock_parse(VsockSocketAddress *addr, const char *str, Error **errp)
{
    // One byte more than the 32 that the sscanf widths allow, for the terminating NUL; the sizes
    // and widths must change together.
    char cid[33], port[33];
    int n = 0;

    // "3:1234" gives cid "3", port "1234" and n = 6. %n is not counted in the result, so success
    // is 2; an empty cid or port fails to match and gives less.
    if (sscanf(str, "%32[^:]:%32[^,]%n", cid, port, &n) != 2) {
        error_setg(errp, SOCKET_MSG_PARSE, str);
        return false;
    }
    // n is where reading stopped. A comma, or a port longer than 32 characters, leaves text behind
    // and is refused, not cut off. Whether the parts are numbers is checked only when the address
    // is used.
    if (str[n] != '\0') {
        error_setg(errp, SOCKET_MSG_TRAILING, str);
        return false;
    }
    addr->cid = g_strdup(cid);
    addr->port = g_strdup(port);
    return true;
}

/* ---- Descriptors ---- */

int socket_get_fd(const char *fdstr, Error **errp)
{
    int fd;
    int rc = yova_strtoi(fdstr, NULL, 10, &fd);

    // Split from the other failures so that the message can carry the ERANGE text; a text that is
    // no number has no errno to show.
    if (rc == -ERANGE) {
        error_setg_errno(errp, ERANGE, SOCKET_MSG_FD_NUMBER, fdstr);
        return -1;
    }
    if (rc < 0) {
        error_setg(errp, SOCKET_MSG_FD_NUMBER, fdstr ? fdstr : "");
        return -1;
    }
    if (!fd_is_socket(fd)) {
        error_setg(errp, SOCKET_MSG_NOT_SOCKET, fdstr);
        // Naming a descriptor hands it over: one that is open but not a socket is closed as well
        // as refused, so the caller must not use its number again.
        close(fd);
        return -1;
    }
    return fd;
}

int socket_address_parse_named_fd(SocketAddress *addr, Error **errp)
{
    // Addresses of other types need no work and count as success.
    if (addr->type != SOCKET_ADDRESS_TYPE_FD) {
        return 0;
    }
    int fd = socket_get_fd(addr->u.fd.str, errp);
    if (fd < 0) {
        return -1;
    }
    g_free(addr->u.fd.str);
    // Replaces the text with the plain decimal form of the checked descriptor. The old text is
    // freed only after the check has passed, so a failure leaves addr as it was.
    addr->u.fd.str = g_strdup_printf("%d", fd);
    return 0;
}

/* ---- Text forms ---- */

/* The text after a "fd:" or "unix:" prefix, which must not be empty. */
static bool socket_parse_rest(const char *rest, const char *empty_msg, char **field,
                              Error **errp)
{
    // Callers pass the message for their own type, so an empty "fd:" and an empty "unix:" are
    // reported differently.
    if (!*rest) {
        error_setg(errp, "%s", empty_msg);
        return false;
    }
    *field = g_strdup(rest);
    return true;
}

SocketAddress *socket_parse(const char *str, Error **errp)
{
    // Zeroed memory lets the failure path free the address whatever was filled in, since members
    // not reached are null.
    SocketAddress *addr = g_new0(SocketAddress, 1);
    const char *rest;
    bool ok;

    if (strstart(str, "fd:", &rest)) {
        addr->type = SOCKET_ADDRESS_TYPE_FD;
        ok = socket_parse_rest(rest, SOCKET_MSG_INVALID_FD, &addr->u.fd.str, errp);
    } else if (strstart(str, "unix:", &rest)) {
        addr->type = SOCKET_ADDRESS_TYPE_UNIX;
        ok = socket_parse_rest(rest, SOCKET_MSG_INVALID_UNIX, &addr->u.y_unix.path, errp);
    } else if (strstart(str, "vsock:", &rest)) {
        addr->type = SOCKET_ADDRESS_TYPE_VSOCK;
        ok = vsock_parse(&addr->u.vsock, rest, errp);
    } else {
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        // The "tcp:" prefix is optional, and it is what lets a host share a name with a prefix:
        // "unix:80" is a socket path named "80", while "tcp:unix:80" is port 80 on the host
        // "unix".
        if (!strstart(str, "tcp:", &rest)) {
            rest = str;
        }
        ok = inet_parse(&addr->u.inet, rest, errp) == 0;
    }

    if (!ok) {
        yapi_free_SocketAddress(addr);
        return NULL;
    }
    return addr;
}

// Renders the main parts of an address as new text for the caller to free. Options such as the
// family switches, the port range or the abstract flag are not included.
char *socket_uri(SocketAddress *addr)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return g_strdup_printf(SOCKET_URI_INET, addr->u.inet.host, addr->u.inet.port);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return g_strdup_printf(SOCKET_URI_UNIX, addr->u.y_unix.path);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return g_strdup_printf(SOCKET_URI_VSOCK, addr->u.vsock.cid, addr->u.vsock.port);
    case SOCKET_ADDRESS_TYPE_FD:
        return g_strdup_printf(SOCKET_URI_FD, addr->u.fd.str);
    default:
        return g_strdup(SOCKET_URI_UNKNOWN);
    }
}

/* ---- Connecting, listening, datagrams by type ---- */

int socket_connect(SocketAddress *addr, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return inet_connect_saddr(&addr->u.inet, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return unix_connect_saddr(&addr->u.y_unix, errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return vsock_connect_saddr(&addr->u.vsock, errp);
    case SOCKET_ADDRESS_TYPE_FD:
        // Nothing is connected here: the named descriptor itself is returned after the check that
        // it is a socket.
        return socket_get_fd(addr->u.fd.str, errp);
    default:
        // The address type comes from a closed set, so another value is a programming error and
        // not bad input.
        abort();
    }
}

static int fd_listen(const char *fdstr, int num, Error **errp)
{
    int fd = socket_get_fd(fdstr, errp);

    if (fd < 0) {
        return -1;
    }
    /* Also takes the new backlog when the socket already listens. */
    if (listen(fd, num) < 0) {
        error_setg_errno(errp, errno, SOCKET_MSG_LISTEN_FD);
        // As in socket_get_fd, a failure closes the descriptor the caller named.
        close(fd);
        return -1;
    }
    return fd;
}

int socket_listen(SocketAddress *addr, int num, Error **errp)
{
    trace_socket_listen(num);
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return inet_listen_saddr(&addr->u.inet, num, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return unix_listen_saddr(&addr->u.y_unix, num, errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return vsock_listen_saddr(&addr->u.vsock, num, errp);
    case SOCKET_ADDRESS_TYPE_FD:
        // num is the backlog passed to listen; for this type there is no bind, as the descriptor
        // is expected to have an address already.
        return fd_listen(addr->u.fd.str, num, errp);
    default:
        abort();
    }
}

// Must run while fd is still open, because the path is read back from the socket itself. It does
// not close fd.
void socket_listen_cleanup(int fd, Error **errp)
{
    SocketAddress *addr = socket_local_address(fd, errp);

    if (!addr) {
        return;
    }
    /*
     * An abstract name has no file to remove; a path that no longer holds
     * a socket holds something else's file, which stays.
     */
    if (addr->type == SOCKET_ADDRESS_TYPE_UNIX && addr->u.y_unix.path &&
        !unix_abstract(&addr->u.y_unix)) {
        unix_remove_stale(addr->u.y_unix.path, false, errp);
    }
    yapi_free_SocketAddress(addr);
}

int socket_dgram(SocketAddress *remote, SocketAddress *local, Error **errp)
{
    /* A local address of another type would be read through the wrong branch. */
    if (remote->type != SOCKET_ADDRESS_TYPE_INET ||
        (local && local->type != SOCKET_ADDRESS_TYPE_INET)) {
        error_setg(errp, SOCKET_MSG_DGRAM_TYPE);
        return -1;
    }
    return inet_dgram_saddr(&remote->u.inet, local ? &local->u.inet : NULL, errp);
}

/* ---- Kernel addresses ---- */

static SocketAddress *socket_sockaddr_to_address_inet(struct sockaddr_storage *sa,
                                                      socklen_t salen, Error **errp)
{
    // NI_MAXHOST and NI_MAXSERV are the sizes the resolver library defines as large enough for its
    // results.
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    // The numeric flags keep this a pure formatting step: no name lookup takes place that could
    // block.
    int rc = getnameinfo((struct sockaddr *)sa, salen, host, sizeof(host), serv, sizeof(serv),
                         NI_NUMERICHOST | NI_NUMERICSERV);

    if (rc != 0) {
        error_setg(errp, SOCKET_MSG_FORMAT_NUMERIC, gai_strerror(rc));
        return NULL;
    }
    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = SOCKET_ADDRESS_TYPE_INET;
    addr->u.inet.host = g_strdup(host);
    addr->u.inet.port = g_strdup(serv);
    // The family is recorded as an explicit switch, so using the result to connect or listen
    // resolves in that same family. The caller passes only the two inet families, so the else
    // branch is IPv6.
    if (sa->ss_family == AF_INET) {
        addr->u.inet.has_ipv4 = addr->u.inet.ipv4 = true;
    } else {
        addr->u.inet.has_ipv6 = addr->u.inet.ipv6 = true;
    }
    return addr;
}

static SocketAddress *socket_sockaddr_to_address_unix(struct sockaddr_storage *sa,
                                                      socklen_t salen)
{
    const struct sockaddr_un *su = (const struct sockaddr_un *)sa;
    const size_t head = offsetof(struct sockaddr_un, sun_path);
    SocketAddress *addr = g_new0(SocketAddress, 1);

    addr->type = SOCKET_ADDRESS_TYPE_UNIX;
    // An unnamed socket reports no more than the family, and its path becomes empty. For "/tmp/s"
    // the kernel reports 2 + 6 + 1 = 9 bytes, and g_strndup stops at the NUL within the remaining
    // 7. The length is tested first, so sun_path is not read when nothing was filled in.
    if (salen <= head || su->sun_path[0]) {
        addr->u.y_unix.path = g_strndup(su->sun_path, salen > head ? salen - head : 0);
        return addr;
    }
    // Skips the leading NUL that marks an abstract name. With a length of 6, 6 - 2 - 1 = 3 bytes
    // of name remain; the padding of an untight name ends the copy at its first NUL.
    addr->u.y_unix.path = g_strndup(su->sun_path + 1, salen - head - 1);
    addr->u.y_unix.has_abstract = addr->u.y_unix.abstract = true;
    addr->u.y_unix.has_tight = true;
    // A 107-byte name fills the structure and is reported as not tight, which builds the same
    // address again.
    addr->u.y_unix.tight = salen < sizeof(*su);
    return addr;
}

static SocketAddress *socket_sockaddr_to_address_vsock(struct sockaddr_storage *sa)
{
    const struct sockaddr_vm *svm = (const struct sockaddr_vm *)sa;
    SocketAddress *addr = g_new0(SocketAddress, 1);

    addr->type = SOCKET_ADDRESS_TYPE_VSOCK;
    // Both numbers are unsigned, so the wildcard values with the top bits set print as large
    // positive numbers that vsock_parse_number accepts back.
    addr->u.vsock.cid = g_strdup_printf("%u", svm->svm_cid);
    addr->u.vsock.port = g_strdup_printf("%u", svm->svm_port);
    return addr;
}

SocketAddress *socket_sockaddr_to_address(struct sockaddr_storage *sa, socklen_t salen,
                                          Error **errp)
{
    // Dispatches on the family the kernel stored. salen must be the length it reported, since the
    // Unix form is worked out from it.
    switch (sa->ss_family) {
    case AF_INET:
    case AF_INET6:
        return socket_sockaddr_to_address_inet(sa, salen, errp);
    case AF_UNIX:
        return socket_sockaddr_to_address_unix(sa, salen);
    case AF_VSOCK:
        return socket_sockaddr_to_address_vsock(sa);
    default:
        error_setg(errp, SOCKET_MSG_FAMILY_UNSUPPORTED, sa->ss_family);
        return NULL;
    }
}

SocketAddress *socket_local_address(int fd, Error **errp)
{
    struct sockaddr_storage ss;
    // Goes in as the size of the buffer and comes back as the length of the address, which the
    // conversion needs.
    socklen_t sslen = sizeof(ss);

    if (getsockname(fd, (struct sockaddr *)&ss, &sslen) < 0) {
        error_setg_errno(errp, errno, "%s", SOCKET_MSG_LOCAL_ADDRESS);
        return NULL;
    }
    return socket_sockaddr_to_address(&ss, sslen, errp);
}

// Turns the form that keeps its members behind a data pointer into the flat one. The result is a
// deep copy that the caller frees; the legacy address stays as it was. Null gives null.
SocketAddress *socket_address_flatten(SocketAddressLegacy *addr_legacy)
{
    if (!addr_legacy) {
        return NULL;
    }
    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = addr_legacy->type;
    switch (addr_legacy->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        // The copy starts from the zeroed member, and the visitor passed must match both the type
        // and the size given, since they describe the same structure.
        yapi_clone_members_into(&addr->u.inet, addr_legacy->u.inet.data,
                                sizeof(InetSocketAddress),
                                visit_type_InetSocketAddress_members);
        break;
    case SOCKET_ADDRESS_TYPE_UNIX:
        yapi_clone_members_into(&addr->u.y_unix, addr_legacy->u.y_unix.data,
                                sizeof(UnixSocketAddress),
                                visit_type_UnixSocketAddress_members);
        break;
    case SOCKET_ADDRESS_TYPE_VSOCK:
        yapi_clone_members_into(&addr->u.vsock, addr_legacy->u.vsock.data,
                                sizeof(VsockSocketAddress),
                                visit_type_VsockSocketAddress_members);
        break;
    case SOCKET_ADDRESS_TYPE_FD:
        yapi_clone_members_into(&addr->u.fd, addr_legacy->u.fd.data, sizeof(FdSocketAddress),
                                visit_type_FdSocketAddress_members);
        break;
    default:
        abort();
    }
    return addr;
}
