/*
 * Socket address records: the flat and the nested union, which read the
 * same dictionary differently, optional connection options that appear on
 * output only when present, and failed reads that free what they built.
 */
#include <gtest/gtest.h>

#include "tests/support/schema-json.h"
#include "yapi/yapi-visit-sockets.h"

namespace schema_sockets_test {

namespace {

TEST(SchemaSockets, fd_address_has_type_and_str_only)
{
    SocketAddress *addr = read_json(visit_type_SocketAddress,
                                    R"({"type": "fd", "str": "monitor-fd"})", &error_abort);
    EXPECT_EQ(addr->type, SOCKET_ADDRESS_TYPE_FD);
    // In the record the string sits inside the fd branch of the union, while in the dictionary it
    // stands directly beside "type". The write has to flatten it again to match.
    EXPECT_STREQ(addr->u.fd.str, "monitor-fd");
    EXPECT_TRUE(same_json(write_value(visit_type_SocketAddress, addr),
                          R"({"type": "fd", "str": "monitor-fd"})"));
    yapi_free_SocketAddress(addr);
}

TEST(SchemaSockets, inet_options_are_written_only_when_present)
{
    InetSocketAddress *inet = read_json(
        visit_type_InetSocketAddress, R"({"host": "localhost", "port": "4444"})", &error_abort);
    // Every optional member must start with a clear flag, since the writer goes by the flags. One
    // stray flag would add a member with a zero value to the output compared below.
    EXPECT_FALSE(inet->has_numeric || inet->has_to || inet->has_ipv4 || inet->has_ipv6 ||
                 inet->has_keep_alive || inet->has_keep_alive_count ||
                 inet->has_keep_alive_idle || inet->has_keep_alive_interval || inet->has_mptcp);
    EXPECT_TRUE(same_json(write_value(visit_type_InetSocketAddress, inet),
                          R"({"host": "localhost", "port": "4444"})"));

    /* A false value that is present is written; an absent one is not. */
    inet->has_ipv4 = true;
    inet->ipv4 = false;
    // The value is set but has_ipv6 stays false, so "ipv6" must not appear. Together with ipv4,
    // which is false but flagged, this shows that the flag decides and the value does not.
    inet->ipv6 = true;
    EXPECT_TRUE(same_json(write_value(visit_type_InetSocketAddress, inet),
                          R"({"host": "localhost", "port": "4444", "ipv4": false})"));
    yapi_free_InetSocketAddress(inet);
}

TEST(SchemaSockets, inet_options_read_into_their_widths)
{
    InetSocketAddress *inet = read_json(visit_type_InetSocketAddress,
                                        R"({"host": "::", "port": "5900", "to": 5910,
                                            "keep-alive": true, "keep-alive-idle": 30})",
                                        &error_abort);
    EXPECT_TRUE(inet->has_to);
    EXPECT_EQ(inet->to, 5910);
    // Both halves matter: the flag says the option was given, the value says it was given as true.
    EXPECT_TRUE(inet->has_keep_alive && inet->keep_alive);
    EXPECT_TRUE(inet->has_keep_alive_idle);
    EXPECT_EQ(inet->keep_alive_idle, 30u);
    EXPECT_FALSE(inet->has_keep_alive_count);
    yapi_free_InetSocketAddress(inet);

    // 65535 is the largest uint16_t, so 65536 is the first value refused. It must fail rather than
    // wrap round to port 0.
    EXPECT_EQ(
        read_error(visit_type_InetSocketAddress, R"({"host": "h", "port": "1", "to": 65536})"),
        "Parameter 'to' expects uint16_t");
    // 4294967296 is 2 to the power 32, one more than a uint32_t holds; cut to 32 bits it would
    // silently become 0.
    EXPECT_EQ(read_error(visit_type_InetSocketAddress,
                         R"({"host": "h", "port": "1", "keep-alive-count": 4294967296})"),
              "Parameter 'keep-alive-count' expects uint32_t");
}

TEST(SchemaSockets, unix_address_without_options_has_clear_flags)
{
    UnixSocketAddress *addr =
        read_json(visit_type_UnixSocketAddress, R"({"path": "/run/sock"})", &error_abort);
    EXPECT_STREQ(addr->path, "/run/sock");
    EXPECT_FALSE(addr->has_abstract);
    EXPECT_FALSE(addr->has_tight);
    yapi_free_UnixSocketAddress(addr);
}

/*
 * The flat union finds the address beside "type", the nested one under
 * "data"; each refuses the other's form.
 */
TEST(SchemaSockets, flat_and_nested_forms_read_the_same_keys_differently)
{
    // Each text is used both as input and as the expected output, so a form that was read one way
    // and written another would show up.
    static const char FLAT[] = R"({"type": "unix", "path": "/flat"})";
    static const char NESTED[] = R"({"type": "unix", "data": {"path": "/nested"}})";

    SocketAddress *flat = read_json(visit_type_SocketAddress, FLAT, &error_abort);
    EXPECT_EQ(flat->type, SOCKET_ADDRESS_TYPE_UNIX);
    EXPECT_STREQ(flat->u.y_unix.path, "/flat");
    EXPECT_TRUE(same_json(write_value(visit_type_SocketAddress, flat), FLAT));
    yapi_free_SocketAddress(flat);

    SocketAddressLegacy *nested =
        read_json(visit_type_SocketAddressLegacy, NESTED, &error_abort);
    EXPECT_EQ(nested->type, SOCKET_ADDRESS_TYPE_UNIX);
    // The nested form reaches the address through a data pointer, where the flat union holds the
    // branch members in place.
    EXPECT_STREQ(nested->u.y_unix.data->path, "/nested");
    EXPECT_TRUE(same_json(write_value(visit_type_SocketAddressLegacy, nested), NESTED));
    yapi_free_SocketAddressLegacy(nested);

    // In the nested text "path" is one level too deep for the flat union. The missing "path" is
    // reported, not the unknown "data", because required members are read before leftovers are
    // checked.
    EXPECT_EQ(read_error(visit_type_SocketAddress, NESTED), "Parameter 'path' is missing");
    EXPECT_EQ(read_error(visit_type_SocketAddressLegacy, FLAT), "Parameter 'data' is missing");
    // Here "data" satisfies the nested union, so the read gets as far as the leftover check and
    // fails on the outer "path".
    EXPECT_EQ(read_error(visit_type_SocketAddressLegacy,
                         R"({"type": "unix", "path": "/flat", "data": {"path": "/nested"}})"),
              "Parameter 'path' is unexpected");
}

TEST(SchemaSockets, failed_reads_free_the_partial_union)
{
    /* ASan sees to it that the strings read before each failure are freed. */
    static const struct {
        // The first two cases fail inside "data" after one string, "host" or "cid", has been read,
        // and the message gives the whole path, 'data.port'. The third fails on the discriminator
        // itself, before a branch is chosen.
        const char *json;
        const char *error;
    } cases[] = {
        {R"({"type": "inet", "data": {"host": "h"}})", "Parameter 'data.port' is missing"},
        {R"({"type": "vsock", "data": {"cid": "3", "port": 1024}})",
         "Invalid parameter type for 'data.port', expected: string"},
        {R"({"type": "tcp", "data": {"host": "h", "port": "1"}})",
         "Parameter 'type' does not accept value 'tcp'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error(visit_type_SocketAddressLegacy, c.json), c.error);
    }
    // The flat union refuses the unknown discriminator with the same message, although its other
    // members stand beside "type".
    EXPECT_EQ(
        read_error(visit_type_SocketAddress, R"({"type": "tcp", "host": "h", "port": "1"})"),
        "Parameter 'type' does not accept value 'tcp'");
}

TEST(SchemaSockets, empty_lists_are_null)
{
    YObject *empty = yobject_from_json("[]", &error_abort);
    Visitor *v = yobject_input_visitor_new(empty);
    // The pointer starts as a non-null dummy so that the test passes only if the visitor itself
    // stores null. Starting from null, a visitor that never touched it would pass too.
    auto *addrs = reinterpret_cast<SocketAddressList *>(0x1);
    EXPECT_TRUE(visit_type_SocketAddressList(v, nullptr, &addrs, &error_abort));
    EXPECT_EQ(addrs, nullptr);
    visit_free(v);

    // A second visitor walks the same tree from its start. The test keeps its own reference to the
    // tree and drops it only after both visitors are gone.
    v = yobject_input_visitor_new(empty);
    auto *bases = reinterpret_cast<InetSocketAddressBaseList *>(0x1);
    EXPECT_TRUE(visit_type_InetSocketAddressBaseList(v, nullptr, &bases, &error_abort));
    EXPECT_EQ(bases, nullptr);
    visit_free(v);
    yobject_unref(empty);

    // The null list is written as "[]" and not as a JSON null, which closes the round trip.
    EXPECT_TRUE(same_json(write_value(visit_type_SocketAddressList, addrs), "[]"));
}

} // namespace

} // namespace schema_sockets_test
