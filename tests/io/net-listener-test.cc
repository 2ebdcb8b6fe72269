/*
 * The network listener: opening on every resolved address (some of which
 * may be taken), naming its channels, the client callback on the default
 * main context and its replacement, waiting for a single client, and
 * disconnecting.
 */
#include "io/net-listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/bounded-wait.h"
#include "tests/support/error.h"
#include "tests/support/socket-address.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom.h"

namespace net_listener_test {

namespace {

/* A TCP socket bound to the wildcard of family on port (0: any) and listening. */
int wildcard_listener(int family, int port, bool v6only)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address bytes stay zero, which is the wildcard in both families; only the family and the
    // port are filled in below.
    struct sockaddr_storage ss = {};
    socklen_t len;
    if (family == AF_INET6) {
        // The option is read as an int, so the bool is widened first.
        int on = v6only;
        // Has to come before bind(). When on, the socket claims only the IPv6 half of the port and
        // an IPv4 socket can still bind the same number.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&ss;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        len = sizeof(*sin6);
    } else {
        struct sockaddr_in *sin = (struct sockaddr_in *)&ss;
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        len = sizeof(*sin);
    }
    EXPECT_EQ(bind(fd, (struct sockaddr *)&ss, len), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

/* A client connected to the Unix path, or -1. */
int unix_client(const std::string &path)
{
    return unix_connect(path.c_str(), &error_abort);
}

/* The path a Unix channel listens on. */
std::string listening_path(YIOChannelSocket *sioc)
{
    SocketAddressPtr local(yio_channel_socket_get_local_address(sioc, &error_abort));
    // The path is copied into the returned string before local frees the address.
    return local->u.y_unix.path;
}

// Collects the channels given to keep_client() and holds one reference on each until it is
// destroyed. In the tests it is a local variable, so it goes before TearDown() drops the listener.
struct Accepted {
    std::vector<YIOChannelSocket *> channels;
    ~Accepted()
    {
        for (YIOChannelSocket *sioc : channels) {
            object_unref(sioc);
        }
    }
};

void keep_client(YIONetListener *, YIOChannelSocket *sioc, gpointer data)
{
    // The list keeps the channel after the callback returns, so it takes its own reference; the
    // destructor of Accepted drops it.
    object_ref(sioc);
    static_cast<Accepted *>(data)->channels.push_back(sioc);
}

} // namespace

class NetListener : public testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        listener_ = yio_net_listener_new();
    }
    // Runs before the fixture's members are destroyed, so the listener is released while its
    // directory still exists. A test that drops listener_ itself must put a new one in its place.
    void TearDown() override { object_unref(listener_); }

    /* Opens the listener on a Unix path under the test's directory. */
    std::string open_unix(const char *name)
    {
        std::string path = dir_.path(name);
        // A failure is recorded but does not stop the test, and the path is returned either way.
        EXPECT_EQ(yio_net_listener_open_sync(listener_, unix_address(path).get(), 4, &err_), 0)
            << take_error(err_);
        return path;
    }

    YIONetListener *listener_ = nullptr;
    TempDir dir_;
    Error *err_ = nullptr;
};

TEST_F(NetListener, a_wildcard_opens_on_the_family_whose_port_is_free)
{
    /* The IPv6 half of the port is taken; its IPv4 half stays free. */
    int v6 = wildcard_listener(AF_INET6, 0, true);
    // Port 0 let the kernel choose, so the number is read back here and the test needs no fixed
    // port to be free.
    const std::string port = bound_port(v6);

    EXPECT_EQ(yio_net_listener_open_sync(listener_, inet_address("", port).get(), 1, &err_), 0)
        << take_error(err_);
    ASSERT_EQ(listener_->count, 1u);
    EXPECT_TRUE(yio_net_listener_is_connected(listener_));
    SocketAddressPtr local(
        yio_channel_socket_get_local_address(listener_->channels[0], &error_abort));
    EXPECT_STREQ(local->u.inet.host, "0.0.0.0");
    EXPECT_EQ(local->u.inet.port, port);
    EXPECT_TRUE(
        yio_channel_has_feature(&listener_->channels[0]->parent, YIO_FEATURE_LISTENING));
    // Held open until here so that the IPv6 half stays taken throughout the test.
    close(v6);
}

TEST_F(NetListener, with_nothing_bindable_the_first_error_is_reported)
{
    int v6 = wildcard_listener(AF_INET6, 0, true);
    const std::string port = bound_port(v6);
    // Takes the IPv4 half of the same port. This bind works only because the first socket was made
    // IPv6-only.
    int v4 = wildcard_listener(AF_INET, std::stoi(port), false);

    EXPECT_EQ(yio_net_listener_open_sync(listener_, inet_address("", port).get(), 1, &err_),
              -1);
    EXPECT_EQ(take_error(err_), "Failed to find an available port: Address already in use");
    EXPECT_EQ(listener_->count, 0u);
    EXPECT_FALSE(yio_net_listener_is_connected(listener_));

    /* A failed resolution is the resolver's error. */
    EXPECT_EQ(yio_net_listener_open_sync(
                  listener_, parsed_address(":1,ipv4=off,ipv6=off").get(), 1, &err_),
              -1);
    EXPECT_EQ(take_error(err_), "Cannot disable IPv4 and IPv6 at same time");
    close(v4);
    close(v6);
}

TEST_F(NetListener, a_named_listener_names_the_channels_it_adds)
{
    yio_net_listener_set_name(listener_, "first");
    // The later name replaces the earlier one. Both are set before any channel is added, and the
    // channels are expected to carry the second.
    yio_net_listener_set_name(listener_, "migration");
    open_unix("a");
    YIOChannelSocket *extra = yio_channel_socket_new();
    ASSERT_EQ(
        yio_channel_socket_listen_sync(extra, unix_address(dir_.path("b")).get(), 1, &err_), 0);
    yio_net_listener_add(listener_, extra);
    // One reference from creation and one taken by the listener. The test then drops its own, and
    // the channel lives on in the listener.
    EXPECT_EQ(OBJECT(extra)->ref, 2u);
    object_unref(extra);

    ASSERT_EQ(listener_->count, 2u);
    // The first channel came from opening an address and the second was added by hand; both ways
    // must apply the name.
    for (size_t i = 0; i < listener_->count; i++) {
        EXPECT_STREQ(listener_->channels[i]->parent.name, "migration");
    }
}

TEST_F(NetListener, waiting_returns_the_first_client_and_turns_away_the_second)
{
    // The order matters: a is opened first and becomes the first channel, so its client is the one
    // expected back.
    std::string a = open_unix("a"), b = open_unix("b");
    /* Both are pending before the wait, so both are ready in its first iteration. */
    int ca = unix_client(a), cb = unix_client(b);

    YIOChannelSocket *got;
    {
        // The inner block limits the watchdog to the wait, so it is gone before the checks that
        // follow.
        Watchdog dog("yio_net_listener_wait_client");
        got = yio_net_listener_wait_client(listener_);
    }
    ASSERT_NE(got, nullptr);
    SocketAddressPtr local(yio_channel_socket_get_local_address(got, &error_abort));
    EXPECT_EQ(local->u.y_unix.path, a);
    // A byte sent by the first client and read from the returned channel shows that they are two
    // ends of one connection.
    ASSERT_EQ(write(ca, "x", 1), 1);
    char c;
    EXPECT_EQ(yio_channel_read(&got->parent, &c, 1, &err_), 1);

    /* The other connection was accepted and closed: its client reads the end. */
    EXPECT_EQ(read(cb, &c, 1), 0);
    // The returned channel carries a reference that the caller has to drop.
    object_unref(got);
    close(ca);
    close(cb);
}

TEST_F(NetListener, a_callback_set_before_a_wait_gets_the_later_clients)
{
    std::string path = open_unix("a");
    Accepted accepted;
    yio_net_listener_set_client_func(listener_, keep_client, &accepted, nullptr);
    /* One reference per accept watch. */
    EXPECT_EQ(OBJECT(listener_)->ref, 2u);

    int first = unix_client(path);
    YIOChannelSocket *waited;
    {
        Watchdog dog("yio_net_listener_wait_client");
        waited = yio_net_listener_wait_client(listener_);
    }
    // The wait took this client itself, so the callback must not have seen it. The count of 2 on
    // the next line shows that the accept watch is in place again afterwards.
    EXPECT_TRUE(accepted.channels.empty());
    EXPECT_EQ(OBJECT(listener_)->ref, 2u);

    int second = unix_client(path);
    // The second client arrives after the wait and is delivered only when the default context is
    // iterated.
    ASSERT_TRUE(iterate_until([&] { return !accepted.channels.empty(); }));
    ASSERT_EQ(accepted.channels.size(), 1u);
    EXPECT_EQ(listening_path(accepted.channels[0]), path);
    ASSERT_EQ(write(second, "y", 1), 1);
    char c;
    // Reading the full length reports success as 0, unlike yio_channel_read(), which returns the
    // number of bytes.
    EXPECT_EQ(yio_channel_read_all(&accepted.channels[0]->parent, &c, 1, &err_), 0);
    EXPECT_EQ(c, 'y');

    // Removes the watch and the listener reference it held, so nothing points at accepted when it
    // goes out of scope.
    yio_net_listener_set_client_func(listener_, nullptr, nullptr, nullptr);
    EXPECT_EQ(OBJECT(listener_)->ref, 1u);
    object_unref(waited);
    close(first);
    close(second);
}

TEST_F(NetListener, replacing_the_callback_releases_the_old_data_once)
{
    open_unix("a");
    std::vector<std::string> released;
    struct Data {
        std::vector<std::string> *log;
        const char *name;
    } one = {&released, "one"}, two = {&released, "two"}, three = {&released, "three"};
    // A lambda without captures converts to the plain function pointer the listener takes, which
    // is why each Data carries its own pointer to the log.
    GDestroyNotify release = [](gpointer p) {
        Data *d = static_cast<Data *>(p);
        d->log->push_back(d->name);
    };

    yio_net_listener_set_client_func(listener_, keep_client, &one, release);
    // Releases "one" at once. The reference count stays at 2 because the new watch replaces the
    // old one instead of adding to it.
    yio_net_listener_set_client_func(listener_, keep_client, &two, release);
    EXPECT_EQ(released, (std::vector<std::string>{"one"}));
    EXPECT_EQ(OBJECT(listener_)->ref, 2u);

    /* Without a callback there are no watches; finalizing releases the last data. */
    yio_net_listener_set_client_func(listener_, nullptr, &three, release);
    EXPECT_EQ(released, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(OBJECT(listener_)->ref, 1u);
    object_unref(listener_);
    // TearDown() will drop listener_ again, so it needs a fresh object after the release above.
    listener_ = yio_net_listener_new();
    EXPECT_EQ(released, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(NetListener, disconnecting_closes_the_channels_once)
{
    std::string path = open_unix("a");
    Accepted accepted;
    yio_net_listener_set_client_func(listener_, keep_client, &accepted, nullptr);
    struct stat st;
    // Makes sure the socket file exists first; otherwise its absence after disconnecting would
    // prove nothing.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);

    yio_net_listener_disconnect(listener_);
    EXPECT_FALSE(yio_net_listener_is_connected(listener_));
    EXPECT_EQ(listener_->channels[0]->fd, -1);
    EXPECT_NE(lstat(path.c_str(), &st), 0); /* a listening channel's file goes with it */
    EXPECT_EQ(OBJECT(listener_)->ref, 1u);  /* the watches are gone */
    // A second disconnect must change nothing. The closed channel stays in the array, so the count
    // is still 1.
    yio_net_listener_disconnect(listener_);
    EXPECT_EQ(listener_->count, 1u);
}

} // namespace net_listener_test
