/*
 * The name resolver. Internet addresses are resolved passively (they are
 * meant for binding as much as for connecting), each result rendered back
 * as numeric host and port text on a copy of the request, so whoever binds
 * or connects to it later never consults the host resolver again.
 *
 * An asynchronous lookup owns its copy of the request and its results; the
 * task's reference on the resolver keeps it alive until the callback has
 * run, and the results are freed with the lookup after the callback.
 */
#include "io/dns-resolver.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include "io/task-internal.h"
#include "util/module.h"
#include "io/yova-sockets-messages.h"
#include "io/yova-sockets.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yapi-visit-sockets.h"

/* The service text handed to the resolver is cut to this length. */
#define YIO_DNS_PORT_MAX 32

/* What an asynchronous lookup asked and found. */
typedef struct YIODNSResolverLookupData {
    SocketAddress *addr;
    SocketAddress **addrs;
    size_t naddrs;
} YIODNSResolverLookupData;

YIODNSResolver *yio_dns_resolver_get_instance(void)
{
    static YIODNSResolver *instance;

    if (g_once_init_enter(&instance)) {
        g_once_init_leave(&instance, YIO_DNS_RESOLVER(object_new(TYPE_YIO_DNS_RESOLVER)));
    }
    return instance;
}

static SocketAddress *yio_dns_clone(SocketAddress *addr)
{
    return yapi_clone_value(addr, visit_type_SocketAddress);
}

static void yio_dns_free_addrs(SocketAddress **addrs, size_t naddrs)
{
    for (size_t i = 0; i < naddrs; i++) {
        yapi_free_SocketAddress(addrs[i]);
    }
    g_free(addrs);
}

/* A copy of the request whose host and port are the numeric form of e. */
static SocketAddress *yio_dns_numeric_address(SocketAddress *addr, struct addrinfo *e,
                                              Error **errp)
{
    char host[INET6_ADDRSTRLEN];
    char port[YIO_DNS_PORT_MAX];
    int rc = getnameinfo(e->ai_addr, e->ai_addrlen, host, sizeof(host), port, sizeof(port),
                         NI_NUMERICHOST | NI_NUMERICSERV);

    if (rc != 0) {
        error_setg(errp, SOCKET_MSG_FORMAT_NUMERIC, gai_strerror(rc));
        return NULL;
    }
    SocketAddress *result = yio_dns_clone(addr);
    g_free(result->u.inet.host);
    g_free(result->u.inet.port);
    result->u.inet.host = g_strdup(host);
    result->u.inet.port = g_strdup(port);
    result->u.inet.has_numeric = true;
    result->u.inet.numeric = true;
    return result;
}

static int yio_dns_resolver_lookup_sync_inet(SocketAddress *addr, size_t *naddrs,
                                             SocketAddress ***addrs, Error **errp)
{
    InetSocketAddress *inet = &addr->u.inet;
    struct addrinfo ai = {}, *res = NULL;
    Error *err = NULL;

    *naddrs = 0;
    *addrs = NULL;
    ai.ai_flags = AI_PASSIVE;
    if (inet->has_numeric && inet->numeric) {
        ai.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    }
    ai.ai_socktype = SOCK_STREAM;
    ai.ai_family = inet_ai_family_from_address(inet, &err);
    if (err) {
        error_propagate(errp, err);
        return -1;
    }
    if (!inet->host) {
        error_setg(errp, SOCKET_MSG_NO_HOST);
        return -1;
    }

    g_autofree char *port = g_strndup(inet->port ? inet->port : "", YIO_DNS_PORT_MAX);
    if (!inet_port_in_range(port, errp)) {
        return -1;
    }
    int rc = getaddrinfo(*inet->host ? inet->host : NULL, *port ? port : NULL, &ai, &res);
    if (rc != 0) {
        error_setg(errp, SOCKET_MSG_RESOLVE, inet->host, port, gai_strerror(rc));
        return -1;
    }

    size_t count = 0;
    for (struct addrinfo *e = res; e; e = e->ai_next) {
        count++;
    }
    SocketAddress **results = g_new0(SocketAddress *, count);
    size_t i = 0;
    for (struct addrinfo *e = res; e; e = e->ai_next, i++) {
        results[i] = yio_dns_numeric_address(addr, e, errp);
        if (!results[i]) {
            yio_dns_free_addrs(results, i);
            freeaddrinfo(res);
            return -1;
        }
    }
    freeaddrinfo(res);
    *naddrs = count;
    *addrs = results;
    return 0;
}

int yio_dns_resolver_lookup_sync(YIODNSResolver *, SocketAddress *addr, size_t *naddrs,
                                 SocketAddress ***addrs, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return yio_dns_resolver_lookup_sync_inet(addr, naddrs, addrs, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
    case SOCKET_ADDRESS_TYPE_VSOCK:
    case SOCKET_ADDRESS_TYPE_FD:
        *naddrs = 1;
        *addrs = g_new0(SocketAddress *, 1);
        (*addrs)[0] = yio_dns_clone(addr);
        return 0;
    default:
        abort();
    }
}

static void yio_dns_resolver_lookup_data_free(gpointer opaque)
{
    YIODNSResolverLookupData *data = static_cast<YIODNSResolverLookupData *>(opaque);

    yapi_free_SocketAddress(data->addr);
    yio_dns_free_addrs(data->addrs, data->naddrs);
    g_free(data);
}

static void yio_dns_resolver_lookup_worker(YIOTask *task, gpointer opaque)
{
    YIODNSResolver *resolver = YIO_DNS_RESOLVER(yio_task_get_source(task));
    YIODNSResolverLookupData *data = static_cast<YIODNSResolverLookupData *>(opaque);
    Error *err = NULL;

    if (yio_dns_resolver_lookup_sync(resolver, data->addr, &data->naddrs, &data->addrs, &err) <
        0) {
        yio_task_set_error(task, err);
        return;
    }
    /* Freed with the lookup data, after the callback. */
    yio_task_set_result_pointer(task, data, NULL);
}

void yio_dns_resolver_lookup_async(YIODNSResolver *resolver, SocketAddress *addr,
                                   YIOTaskFunc callback, gpointer opaque,
                                   GDestroyNotify destroy)
{
    YIODNSResolverLookupData *data = g_new0(YIODNSResolverLookupData, 1);

    data->addr = yio_dns_clone(addr);
    YIOTask *task = yio_task_new(OBJECT(resolver), callback, opaque, destroy);
    yio_task_forgo_wait(task);
    yio_task_run_in_thread(task, yio_dns_resolver_lookup_worker, data,
                           yio_dns_resolver_lookup_data_free, NULL);
}

void yio_dns_resolver_lookup_result(YIODNSResolver *, YIOTask *task, size_t *naddrs,
                                    SocketAddress ***addrs)
{
    YIODNSResolverLookupData *data =
        static_cast<YIODNSResolverLookupData *>(yio_task_get_result_pointer(task));

    *naddrs = 0;
    *addrs = NULL;
    if (!data) {
        return;
    }
    *naddrs = data->naddrs;
    *addrs = g_new0(SocketAddress *, data->naddrs);
    for (size_t i = 0; i < data->naddrs; i++) {
        (*addrs)[i] = yio_dns_clone(data->addrs[i]);
    }
}

static const TypeInfo yio_dns_resolver_info = {
    .name = TYPE_YIO_DNS_RESOLVER,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YIODNSResolver),
};

static void yio_dns_resolver_register_types(void)
{
    type_register_static(&yio_dns_resolver_info);
}

module_init(yio_dns_resolver_register_types, MODULE_INIT_OBJECT_TYPE)
