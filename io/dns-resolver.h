/*
 * The name resolver: a process-wide object ("yio-dns-resolver") that
 * expands a socket address into the concrete addresses to bind or connect
 * to. Internet addresses go through the host's resolver and come back in
 * numeric form with "numeric" set and the request's other options kept;
 * Unix-domain, vsock and descriptor addresses come back as one copy.
 *
 * Lookups hold no lock and may run in any thread, synchronously or in a
 * task's "io-task-worker" thread whose callback runs on the default main
 * context.
 */
#ifndef IO_DNS_RESOLVER_H
#define IO_DNS_RESOLVER_H

#include <stddef.h>

#include "io/task.h"
#include "util/error.h"
#include "yapi/yapi-types-sockets.h"
#include "yom/object.h"

#define TYPE_YIO_DNS_RESOLVER "yio-dns-resolver"
#define YIO_DNS_RESOLVER(obj) OBJECT_CHECK(YIODNSResolver, (obj), TYPE_YIO_DNS_RESOLVER)

typedef struct YIODNSResolver {
    Object parent;
} YIODNSResolver;

/* The one resolver, made on first use (threads may race for it); no reference is added. */
YIODNSResolver *yio_dns_resolver_get_instance(void);

/*
 * 0 with *naddrs addresses in *addrs, which the caller owns (free each
 * with yapi_free_SocketAddress, then the array), or -1 with an error.
 */
int yio_dns_resolver_lookup_sync(YIODNSResolver *resolver, SocketAddress *addr, size_t *naddrs,
                                 SocketAddress ***addrs, Error **errp);
/* Resolves a copy of addr in a thread; callback runs on the default main context. */
void yio_dns_resolver_lookup_async(YIODNSResolver *resolver, SocketAddress *addr,
                                   YIOTaskFunc callback, gpointer opaque,
                                   GDestroyNotify destroy);
/*
 * Inside that callback: copies of the results for the caller to free, or
 * none (0, null) when the lookup failed.
 */
void yio_dns_resolver_lookup_result(YIODNSResolver *resolver, YIOTask *task, size_t *naddrs,
                                    SocketAddress ***addrs);

#endif
