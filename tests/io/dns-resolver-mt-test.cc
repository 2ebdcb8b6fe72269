/*
 * The name resolver's asynchronous lookup: it resolves in an
 * "io-task-worker" thread, reports on the default main context, hands the
 * callback copies of its results (none when it failed), and frees what it
 * owns after the callback.
 */
#include "io/dns-resolver.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "tests/support/bounded-wait.h"
#include "tests/support/error.h"
#include "tests/support/socket-address.h"
#include "tests/support/yom.h"

namespace dns_resolver_mt_test {

namespace {

// One record per lookup, passed as the opaque pointer. The callback fills it, the destroy function
// marks it, and the test reads it afterwards. It lives on the test's stack, so the test has to
// iterate until the lookup is done before leaving its scope.
struct LookupLog {
    bool done = false;
    int callbacks = 0;
    bool in_test_thread = false;
    GMainContext *context = nullptr;
    std::string error;
    std::vector<std::string> uris;
    // Starts at a value no case expects, so a result call that leaves the count untouched on
    // failure is noticed: the failing case expects 0.
    size_t count = 99;
    bool destroyed = false;
    // Taken when the record is built, so the record has to be created in the thread that will
    // iterate the main context.
    pthread_t test_thread = pthread_self();
};

void lookup_done(YIOTask *task, gpointer opaque)
{
    LookupLog *log = static_cast<LookupLog *>(opaque);
    YIODNSResolver *resolver = YIO_DNS_RESOLVER(yio_task_get_source(task));
    // A non-null junk pointer, so the null expected for an empty result must have been written by
    // the lookup. It also has to be overwritten before g_free() below.
    SocketAddress **addrs = reinterpret_cast<SocketAddress **>(0x1);
    Error *err = nullptr;

    yio_task_propagate_error(task, &err);
    log->error = take_error(err);
    yio_dns_resolver_lookup_result(resolver, task, &log->count, &addrs);
    // The addresses and the array belong to the callback: each address is freed in the loop, and
    // the array after it.
    for (size_t i = 0; i < log->count; i++) {
        g_autofree char *uri = socket_uri(addrs[i]);
        log->uris.push_back(uri);
        yapi_free_SocketAddress(addrs[i]);
    }
    if (!log->count) {
        EXPECT_EQ(addrs, nullptr);
    }
    g_free(addrs);
    // There is a current source only while one is being dispatched, so the context has to be
    // recorded inside the callback.
    log->context = g_source_get_context(g_main_current_source());
    log->in_test_thread = pthread_equal(pthread_self(), log->test_thread);
    log->callbacks++;
    log->done = true;
}

void lookup_destroy(gpointer opaque)
{
    LookupLog *log = static_cast<LookupLog *>(opaque);
    // Fails if the release comes before the callback has finished with the record.
    EXPECT_TRUE(log->done);
    log->destroyed = true;
}

} // namespace

TEST(DnsResolverAsync, lookups_report_on_the_default_context)
{
    yom_test_init();
    YIODNSResolver *resolver = yio_dns_resolver_get_instance();
    static const struct {
        const char *text;
        std::vector<std::string> uris;
        const char *error;
    } cases[] = {
        {"127.0.0.1:99", {"tcp:127.0.0.1:99"}, TEST_NO_ERROR},
        {"unix:/run/a", {"unix:/run/a"}, TEST_NO_ERROR},
        {"localhost:99,numeric=on",
         {},
         "address resolution failed for localhost:99: Name or service not known"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        LookupLog log;
        // The temporary address is freed at the end of this statement, possibly while the lookup
        // is still running, so the lookup cannot depend on the caller's address.
        yio_dns_resolver_lookup_async(resolver, parsed_address(c.text).get(), lookup_done, &log,
                                      lookup_destroy);
        ASSERT_TRUE(iterate_until([&log] { return log.done; }));
        EXPECT_EQ(log.callbacks, 1);
        EXPECT_TRUE(log.in_test_thread);
        EXPECT_EQ(log.context, g_main_context_default());
        EXPECT_EQ(log.error, c.error);
        EXPECT_EQ(log.uris, c.uris);
        EXPECT_EQ(log.count, c.uris.size());
        // Nothing iterates the context after done was seen, so the release must have followed the
        // callback without a further wait.
        EXPECT_TRUE(log.destroyed);
    }
    /* The tasks' references on the resolver are gone. */
    EXPECT_EQ(OBJECT(resolver)->ref, 1u);
}

TEST(DnsResolverAsync, many_lookups_at_once)
{
    yom_test_init();
    constexpr int N = 16;
    LookupLog logs[N];

    for (int i = 0; i < N; i++) {
        std::string text = "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(1000 + i);
        yio_dns_resolver_lookup_async(yio_dns_resolver_get_instance(),
                                      parsed_address(text).get(), lookup_done, &logs[i],
                                      nullptr);
    }
    for (int i = 0; i < N; i++) {
        // Lookups may finish in any order. Waiting for one can also run the callbacks of later
        // ones, whose waits then find done already set.
        ASSERT_TRUE(iterate_until([&logs, i] { return logs[i].done; }));
        EXPECT_EQ(logs[i].uris,
                  (std::vector<std::string>{"tcp:127.0.0." + std::to_string(i + 1) + ":" +
                                            std::to_string(1000 + i)}));
    }
}

} // namespace dns_resolver_mt_test
