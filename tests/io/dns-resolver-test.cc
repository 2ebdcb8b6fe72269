/*
 * The name resolver's synchronous lookups: pass-through of addresses that
 * need no resolving, wildcard and named internet addresses in numeric form
 * with the request's options kept, and the resolution failures. The
 * asynchronous lookup is in dns-resolver-mt-test.cc.
 */
#include "io/dns-resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/error.h"
#include "tests/support/schema-json.h"
#include "tests/support/socket-address.h"
#include "tests/support/string-printf.h"
#include "tests/support/yom.h"
#include "io/yova-sockets-messages.h"
#include "yapi/yapi-visit-sockets.h"

namespace dns_resolver_test {

namespace {

/* The results of a lookup, owned, or the error. */
struct Lookup {
    std::vector<SocketAddressPtr> addrs;
    std::string error;

    explicit Lookup(SocketAddress *addr)
    {
        yom_test_init();
        SocketAddress **found = reinterpret_cast<SocketAddress **>(0x1);
        size_t n = 7;
        Error *err = nullptr;
        int rc = yio_dns_resolver_lookup_sync(yio_dns_resolver_get_instance(), addr, &n, &found,
                                              &err);
        error = take_error(err);
        EXPECT_EQ(rc, error == TEST_NO_ERROR ? 0 : -1);
        if (rc < 0) {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(found, nullptr);
            return;
        }
        for (size_t i = 0; i < n; i++) {
            addrs.emplace_back(found[i]);
        }
        g_free(found);
    }

    /* The hosts found, sorted. */
    std::vector<std::string> hosts() const
    {
        std::vector<std::string> h;
        for (const SocketAddressPtr &a : addrs) {
            h.push_back(a->u.inet.host);
        }
        std::sort(h.begin(), h.end());
        return h;
    }
};

} // namespace

TEST(DnsResolver, one_instance_for_the_process)
{
    yom_test_init();
    YIODNSResolver *resolver = yio_dns_resolver_get_instance();
    EXPECT_EQ(yio_dns_resolver_get_instance(), resolver);
    EXPECT_EQ(OBJECT(resolver)->ref, 1u);
}

TEST(DnsResolver, addresses_without_names_come_back_as_one_copy)
{
    for (const char *text : {"unix:/run/x.sock", "vsock:3:1024", "fd:5"}) {
        SCOPED_TRACE(text);
        SocketAddressPtr addr = parsed_address(text);
        Lookup found(addr.get());
        ASSERT_EQ(found.addrs.size(), 1u);
        EXPECT_NE(found.addrs[0].get(), addr.get());
        g_autofree char *uri = socket_uri(found.addrs[0].get());
        EXPECT_STREQ(uri, text);
    }
}

TEST(DnsResolver, internet_lookups)
{
    const std::string PORT_99999 = string_printf(SOCKET_MSG_PORT_RANGE, "99999");
    const struct {
        const char *text;
        std::vector<std::string> hosts;
        const char *error;
    } cases[] = {
        /* An empty host is the wildcard of each family. */
        {":5000", {"0.0.0.0", "::"}, TEST_NO_ERROR},
        {":5000,ipv4=on", {"0.0.0.0"}, TEST_NO_ERROR},
        {":5000,ipv6=on", {"::"}, TEST_NO_ERROR},
        /* Both families on an empty host: IPv6, which takes IPv4 clients too. */
        {":5000,ipv4=on,ipv6=on", {"::"}, TEST_NO_ERROR},
        {":5000,ipv4=off,ipv6=off", {}, "Cannot disable IPv4 and IPv6 at same time"},
        {"127.0.0.1:5000,numeric=on", {"127.0.0.1"}, TEST_NO_ERROR},
        {"localhost:5000,numeric=on",
         {},
         "address resolution failed for localhost:5000: Name or service not known"},
        /* Refused before resolving: the resolver would keep the port's low 16 bits. */
        {"127.0.0.1:99999", {}, PORT_99999.c_str()},
        {"127.0.0.1:http-alt", {"127.0.0.1"}, TEST_NO_ERROR},
        {"127.0.0.1:http-alt,numeric=on",
         {},
         "address resolution failed for 127.0.0.1:http-alt: Name or service not known"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        SocketAddressPtr addr = parsed_address(c.text);
        Lookup found(addr.get());
        EXPECT_EQ(found.error, c.error);
        EXPECT_EQ(found.hosts(), c.hosts);
    }

    SocketAddressPtr no_host = inet_address("", "1");
    g_clear_pointer(&no_host->u.inet.host, g_free);
    EXPECT_EQ(Lookup(no_host.get()).error, "host not specified");
}

TEST(DnsResolver, results_are_numeric_and_keep_the_request_options)
{
    SocketAddressPtr addr =
        parsed_address("localhost:05000,to=5005,ipv4=on,keep-alive=off,keep-alive-count=3,"
                       "keep-alive-idle=4,keep-alive-interval=5,mptcp=on");
    Lookup found(addr.get());
    ASSERT_EQ(found.error, TEST_NO_ERROR);
    ASSERT_FALSE(found.addrs.empty());

    for (const SocketAddressPtr &a : found.addrs) {
        /* The port in its numeric form, the host as its address. */
        EXPECT_TRUE(same_json(write_value(visit_type_SocketAddress, a.get()),
                              R"({"type": "inet", "host": "127.0.0.1", "port": "5000",
                                  "numeric": true, "to": 5005, "ipv4": true,
                                  "keep-alive": false, "keep-alive-count": 3,
                                  "keep-alive-idle": 4, "keep-alive-interval": 5,
                                  "mptcp": true})"));
    }
    /* The request itself is left as it was. */
    EXPECT_FALSE(addr->u.inet.has_numeric);
    EXPECT_STREQ(addr->u.inet.host, "localhost");
}

} // namespace dns_resolver_test
