/*
 * The credentials handle's reference count under threads: sessions on
 * other threads drop their references while the object goes away on its
 * own, and whichever reference is the last frees the credentials once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto/tlscreds.h"
#include "tests/support/error.h"
#include "tests/support/yom-create.h"

namespace tlscreds_mt_test {

namespace {

TEST(TLSCredsMT, last_reference_frees_on_any_thread)
{
    constexpr int SESSIONS = 4;
    for (int round = 0; round < 50; round++) {
        ObjectRef obj = yom_test_create(TYPE_YCRYPTO_TLS_CREDS_ANON, nullptr, {}, &error_abort);
        YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(obj.get());
        std::vector<YCryptoTLSCredsHandle *> held;
        for (int i = 0; i < SESSIONS; i++) {
            held.push_back(ycrypto_tls_creds_get_handle(creds));
            ASSERT_EQ(held.back(), creds->handle);
        }
        ASSERT_EQ(creds->handle->refcnt, SESSIONS + 1);

        std::atomic<bool> go{false};
        std::vector<std::thread> sessions;
        for (YCryptoTLSCredsHandle *h : held) {
            sessions.emplace_back([h, &go] {
                while (!go.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                ycrypto_tls_creds_handle_unref(h);
            });
        }
        go.store(true, std::memory_order_release);
        obj.reset();
        for (std::thread &t : sessions) {
            t.join();
        }
    }
}

} // namespace

} // namespace tlscreds_mt_test
