/*
 * qcow2 cluster workers under load: many coroutines of one image
 * compress, decompress, encrypt and decrypt their own clusters at once on
 * the worker pool, all through one crypto object. Every cluster must come
 * back as it went in, no more than four jobs of the image may run at a
 * time, and ThreadSanitizer must stay quiet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/yom.h"

namespace qcow2_threads_mt_test {

namespace {

constexpr int COROUTINES = 12;
constexpr int ROUNDS = 4;
constexpr size_t CLUSTER = 64 * 1024;

class Qcow2ThreadsMt : public Qcow2NodeTest {
protected:
    void SetUp() override
    {
        yom_test_init();
        Qcow2NodeTest::SetUp();
        open_node(16);
        YCryptoBlockOpenOptions opts = {};
        opts.format = YCRYPTO_BLOCK_FORMAT_QCOW;
        opts.u.qcow.key_secret = const_cast<char *>(secrets_.add("sec0", "a password"));
        s()->crypto = ycrypto_block_open(&opts, "encrypt.", nullptr, nullptr, 0, &error_abort);
        ASSERT_NE(s()->crypto, nullptr);
        s()->compression_type = QCOW2_COMPRESSION_TYPE_ZSTD;
    }

    TestSecrets secrets_;
};

struct Worker {
    BlockDriverState *bs;
    int index;
    Bytes plain;
    int failures = 0;
    bool done = false;
};

/* Counts the jobs of the image that are inside the pool at once. */
std::atomic<int> running, most_running;

int probe_func(void *)
{
    int now = ++running;
    int seen = most_running.load();
    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
    }
    g_usleep(200);
    --running;
    return 0;
}

void worker_entry(void *opaque)
{
    Worker *w = static_cast<Worker *>(opaque);
    Bytes packed(CLUSTER - 1), back(CLUSTER), buf;
    uint64_t host = (uint64_t)(w->index + 1) * CLUSTER;

    for (int round = 0; round < ROUNDS; round++) {
        ssize_t n = qcow2_co_compress(w->bs, packed.data(), packed.size(), w->plain.data(),
                                      w->plain.size());
        if (n <= 0 || qcow2_co_decompress(w->bs, back.data(), back.size(), packed.data(), n) ||
            back != w->plain) {
            w->failures++;
        }
        buf = w->plain;
        if (qcow2_co_encrypt(w->bs, host, round * CLUSTER, buf.data(), buf.size()) ||
            buf == w->plain ||
            qcow2_co_decrypt(w->bs, host, round * CLUSTER, buf.data(), buf.size()) ||
            buf != w->plain) {
            w->failures++;
        }
        qcow2_co_process(w->bs, probe_func, nullptr);
    }
    w->done = true;
}

TEST_F(Qcow2ThreadsMt, concurrent_jobs_of_one_image_round_trip_and_stay_within_the_limit)
{
    running = most_running = 0;
    std::vector<Worker> workers(COROUTINES);
    for (int i = 0; i < COROUTINES; i++) {
        workers[i].bs = q_;
        workers[i].index = i;
        /* Compressible, and different for every worker. */
        workers[i].plain = Bytes(CLUSTER, (uint8_t)i);
        Bytes noise = random_bytes(CLUSTER / 4);
        std::copy(noise.begin(), noise.end(), workers[i].plain.begin());
    }
    for (Worker &w : workers) {
        yova_aio_coroutine_enter(yova_get_aio_context(),
                                 yova_coroutine_create(worker_entry, &w));
    }
    gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    auto all_done = [&] {
        return std::all_of(workers.begin(), workers.end(), [](Worker &w) { return w.done; });
    };
    while (!all_done() && g_get_monotonic_time() < deadline) {
        aio_poll(yova_get_aio_context(), true);
    }
    ASSERT_TRUE(all_done());
    for (const Worker &w : workers) {
        EXPECT_EQ(w.failures, 0) << "worker " << w.index;
    }
    EXPECT_LE(most_running.load(), QCOW2_MAX_THREADS);
    EXPECT_GE(most_running.load(), 1);
    EXPECT_EQ(s()->nb_threads, 0);
    EXPECT_TRUE(yova_co_queue_empty(&s()->thread_task_queue));
}

} // namespace

} // namespace qcow2_threads_mt_test
