/*
 * qcow2 cluster workers: both codecs on incompressible data, zeros,
 * sector-padded and truncated input and concatenated frames, against
 * Python's zlib and zstandard modules as independent peers; the limit of
 * jobs one image puts on the worker pool; and which offset numbers the
 * cipher sectors of an encrypted image.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/python-peer.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/yom.h"

namespace qcow2_threads_test {

namespace {

constexpr size_t CLUSTER = 64 * 1024;

struct Codec {
    const char *name;
    Qcow2CompressionType type;
};

const Codec CODECS[] = {
    {"zlib", QCOW2_COMPRESSION_TYPE_ZLIB},
    {"zstd", QCOW2_COMPRESSION_TYPE_ZSTD},
};

/* Bytes that compress well but not to nothing: a repeating text with a counter. */
Bytes pattern(size_t len)
{
    Bytes b(len);
    for (size_t i = 0; i < len; i++) {
        b[i] = "qcow2 cluster "[i % 14] + (uint8_t)(i / 4096);
    }
    return b;
}

/* Python's rendering of a payload: the script reads hex on stdin and prints hex. */
Bytes python_codec(const std::string &body, const Bytes &input)
{
    PeerResult r = run_python("import sys, binascii, zlib\n"
                              "data = binascii.unhexlify(sys.stdin.read().strip())\n" +
                                  body + "\nprint(binascii.hexlify(out).decode())",
                              {}, {.input = hex(input)});
    EXPECT_TRUE(r.ok()) << r;
    std::string out = r.out;
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return unhex(out);
}

/* Raw deflate with a 4 KiB window, as the format stores it. */
Bytes python_deflate(const Bytes &data)
{
    return python_codec("c = zlib.compressobj(6, zlib.DEFLATED, -12)\n"
                        "out = c.compress(data) + c.flush()",
                        data);
}

class Qcow2Threads : public Qcow2NodeTest {
protected:
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        open_node(16);
    }

    ssize_t compress(Qcow2CompressionType type, Bytes &dest, const Bytes &src)
    {
        s()->compression_type = type;
        ssize_t ret = 1;
        test_co_run([&] {
            ret = qcow2_co_compress(q_, dest.data(), dest.size(), src.data(), src.size());
        });
        return ret;
    }

    ssize_t decompress(Qcow2CompressionType type, Bytes &dest, const Bytes &src)
    {
        s()->compression_type = type;
        ssize_t ret = 1;
        test_co_run([&] {
            ret = qcow2_co_decompress(q_, dest.data(), dest.size(), src.data(), src.size());
        });
        return ret;
    }
};

TEST_F(Qcow2Threads, random_data_does_not_fit_below_its_size)
{
    Bytes random = random_bytes(CLUSTER);
    for (const Codec &c : CODECS) {
        SCOPED_TRACE(c.name);
        /* What the compressed write path offers: one byte less than a cluster. */
        Bytes dest(CLUSTER - 1);
        EXPECT_EQ(compress(c.type, dest, random), -ENOMEM);
        Bytes tiny(16);
        EXPECT_EQ(compress(c.type, tiny, random), -ENOMEM);
    }
    EXPECT_EQ(s()->nb_threads, 0);
}

TEST_F(Qcow2Threads, zeros_compress_small_and_fill_exactly_dest_size)
{
    Bytes zeros(CLUSTER, 0);
    for (const Codec &c : CODECS) {
        SCOPED_TRACE(c.name);
        Bytes packed(CLUSTER - 1);
        ssize_t n = compress(c.type, packed, zeros);
        ASSERT_GT(n, 0);
        EXPECT_LT(n, 512);
        packed.resize(n);

        /* The payload as stored: padded with zeros to the sector end. */
        Bytes stored = packed;
        stored.resize(512, 0);
        Bytes out(CLUSTER, 0xaa);
        EXPECT_EQ(decompress(c.type, out, stored), 0);
        EXPECT_EQ(out, zeros);

        /* One byte more than the cluster holds cannot be filled. */
        Bytes more(CLUSTER + 1, 0xaa);
        EXPECT_EQ(decompress(c.type, more, stored), -EIO);
        /* One byte less: the data runs past the end of dest. */
        Bytes less(CLUSTER - 1, 0xaa);
        EXPECT_EQ(decompress(c.type, less, stored),
                  c.type == QCOW2_COMPRESSION_TYPE_ZLIB ? 0 : -EIO);
    }
}

TEST_F(Qcow2Threads, zlib_stream_with_garbage_up_to_the_sector_end_decodes)
{
    Bytes data = pattern(CLUSTER);
    Bytes stream = python_deflate(data);
    ASSERT_FALSE(stream.empty());
    Bytes stored = stream;
    Bytes garbage = random_bytes(512 - stream.size() % 512);
    stored.insert(stored.end(), garbage.begin(), garbage.end());
    ASSERT_EQ(stored.size() % 512, 0u);

    Bytes out(CLUSTER);
    EXPECT_EQ(decompress(QCOW2_COMPRESSION_TYPE_ZLIB, out, stored), 0);
    EXPECT_EQ(out, data);

    /* A stream cut short leaves dest unfilled. */
    Bytes cut(stream.begin(), stream.begin() + stream.size() / 2);
    EXPECT_EQ(decompress(QCOW2_COMPRESSION_TYPE_ZLIB, out, cut), -EIO);
    /* Something that is no deflate stream at all. */
    Bytes junk(512, 0xff);
    EXPECT_EQ(decompress(QCOW2_COMPRESSION_TYPE_ZLIB, out, junk), -EIO);
}

TEST_F(Qcow2Threads, compressed_clusters_read_back_through_python)
{
    REQUIRE_PYTHON_MODULE("zstandard", "python3-zstandard");
    Bytes data = pattern(CLUSTER);
    Bytes packed(CLUSTER - 1);

    ssize_t n = compress(QCOW2_COMPRESSION_TYPE_ZLIB, packed, data);
    ASSERT_GT(n, 0);
    EXPECT_EQ(python_codec("out = zlib.decompressobj(-12).decompress(data)",
                           Bytes(packed.begin(), packed.begin() + n)),
              data);

    n = compress(QCOW2_COMPRESSION_TYPE_ZSTD, packed, data);
    ASSERT_GT(n, 0);
    EXPECT_EQ(python_codec("import zstandard\n"
                           "out = zstandard.ZstdDecompressor().decompress(data)",
                           Bytes(packed.begin(), packed.begin() + n)),
              data);
}

TEST_F(Qcow2Threads, zstd_frames_cut_or_concatenated)
{
    REQUIRE_PYTHON_MODULE("zstandard", "python3-zstandard");
    Bytes data = pattern(CLUSTER);
    /* Two frames of half a cluster each, then zeros to the sector end. */
    Bytes frames = python_codec("import zstandard\n"
                                "c = zstandard.ZstdCompressor()\n"
                                "h = len(data) // 2\n"
                                "out = c.compress(data[:h]) + c.compress(data[h:])",
                                data);
    ASSERT_FALSE(frames.empty());
    Bytes stored = frames;
    stored.resize((stored.size() + 511) / 512 * 512, 0);

    Bytes out(CLUSTER);
    EXPECT_EQ(decompress(QCOW2_COMPRESSION_TYPE_ZSTD, out, stored), 0);
    EXPECT_EQ(out, data);

    /* Cut in the middle of the first frame: no progress is possible, and none is awaited. */
    Bytes cut(frames.begin(), frames.begin() + frames.size() / 4);
    EXPECT_EQ(decompress(QCOW2_COMPRESSION_TYPE_ZSTD, out, cut), -EIO);
    Bytes junk(512, 0xff);
    EXPECT_EQ(decompress(QCOW2_COMPRESSION_TYPE_ZSTD, out, junk), -EIO);
    /* Nothing to fill needs no input. */
    Bytes none;
    EXPECT_EQ(decompress(QCOW2_COMPRESSION_TYPE_ZSTD, none, cut), 0);
}

/* data as one zstd frame without a content size, whose header names a window of 2^window_log bytes. */
Bytes zstd_frame_with_window(const Bytes &data, int window_log)
{
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log)));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)));
    Bytes frame(ZSTD_compressBound(data.size()) + 512);
    ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
    ZSTD_inBuffer in = {data.data(), data.size(), 0};
    /* Fed before the end is announced, the input's size cannot shrink the window. */
    EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue)));
    size_t left;
    do {
        left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
        EXPECT_FALSE(ZSTD_isError(left));
    } while (left && !ZSTD_isError(left));
    ZSTD_freeCCtx(cctx);
    frame.resize(out.pos);
    /*
     * The frame header as the format lays it out: no single-segment flag
     * and no content size in the descriptor, then a window descriptor of
     * exponent window_log - 10 and mantissa 0.
     */
    EXPECT_EQ(frame[4] & 0xe0, 0);
    EXPECT_EQ(frame[5], (window_log - 10) << 3);
    return frame;
}

TEST_F(Qcow2Threads, zstd_reads_back_its_own_clusters_of_every_size)
{
    for (int bits = MIN_CLUSTER_BITS; bits <= MAX_CLUSTER_BITS; bits++) {
        const size_t cs = (size_t)1 << bits;
        Bytes data = pattern(cs);
        /* The compressed write path offers one byte less than a cluster. */
        Bytes packed(cs - 1);
        ssize_t n = qcow2_zstd_compress(packed.data(), packed.size(), data.data(), data.size());
        ASSERT_GT(n, 0) << cs;
        packed.resize((n + 511) / 512 * 512, 0);
        Bytes out(cs);
        EXPECT_EQ(qcow2_zstd_decompress(out.data(), out.size(), packed.data(), packed.size()),
                  0)
            << cs;
        EXPECT_EQ(out, data) << cs;
    }
}

/*
 * The window a frame asks for is allocated before any output: one larger
 * than the cluster (a power of two; zstd's smallest window below that) is
 * refused, whatever the frame holds.
 */
TEST_F(Qcow2Threads, zstd_refuses_a_frame_whose_window_exceeds_the_cluster)
{
    const struct {
        size_t cluster;
        int window_log;
        ssize_t ret;
    } cases[] = {
        {CLUSTER, 16, 0}, {CLUSTER, 17, -EIO},      {CLUSTER, 27, -EIO},         {512, 10, 0},
        {512, 11, -EIO},  {2 * 1024 * 1024, 21, 0}, {2 * 1024 * 1024, 22, -EIO},
    };
    for (const auto &c : cases) {
        Bytes data = pattern(c.cluster);
        Bytes frame = zstd_frame_with_window(data, c.window_log);
        frame.resize((frame.size() + 511) / 512 * 512, 0);
        Bytes out(c.cluster);
        EXPECT_EQ(qcow2_zstd_decompress(out.data(), out.size(), frame.data(), frame.size()),
                  c.ret)
            << c.cluster << " " << c.window_log;
        if (c.ret == 0) {
            EXPECT_EQ(out, data) << c.cluster << " " << c.window_log;
        }
    }
}

/*
 * Jobs that report their start and then hold their pool thread until the
 * test opens their gate; the events in the order they happened.
 */
struct GatedJobs {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<bool> open;
    std::vector<std::string> events;
    int started = 0;

    struct Job {
        GatedJobs *jobs;
        int index;
        bool returned;
    };

    void note(const std::string &event)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(event);
    }

    static int run(void *opaque)
    {
        Job *job = (Job *)opaque;
        GatedJobs *j = job->jobs;
        std::unique_lock<std::mutex> g(j->lock);
        j->events.push_back("start " + std::to_string(job->index));
        j->started++;
        j->cv.wait(g, [&] { return j->open[job->index]; });
        return job->index;
    }

    void release(int index)
    {
        std::lock_guard<std::mutex> g(lock);
        open[index] = true;
        cv.notify_all();
    }

    int count_started()
    {
        std::lock_guard<std::mutex> g(lock);
        return started;
    }
};

/* Polls the main context until done() holds, for at most 20 s. */
template <typename Done>
bool poll_until(Done done)
{
    gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) {
        if (!aio_poll(yova_get_aio_context(), false)) {
            g_usleep(1000);
        }
    }
    return done();
}

/*
 * The pool itself may run the four admitted jobs one after another (it
 * adds workers only when none is idle); what matters is that a fifth is
 * not handed to it before one of them has come back.
 */
TEST_F(Qcow2Threads, a_fifth_job_waits_for_one_of_the_first_four)
{
    const int n = QCOW2_MAX_THREADS + 1;
    GatedJobs gates;
    gates.open.assign(n, false);
    std::vector<GatedJobs::Job> jobs(n);
    struct Submit {
        BlockDriverState *bs;
        GatedJobs::Job *job;
        int ret;
    };
    std::vector<Submit> submits(n);
    auto all_returned = [&] {
        return std::all_of(jobs.begin(), jobs.end(), [](auto &j) { return j.returned; });
    };
    /* Whatever fails, no job is left holding a pool thread or the node. */
    auto drain = [&] {
        for (int i = 0; i < n; i++) {
            gates.release(i);
        }
        return poll_until(all_returned);
    };

    for (int i = 0; i < n; i++) {
        jobs[i] = {&gates, i, false};
        submits[i] = {q_, &jobs[i], -1};
        Coroutine *co = yova_coroutine_create(
            [](void *opaque) {
                Submit *sub = (Submit *)opaque;
                sub->ret = qcow2_co_process(sub->bs, GatedJobs::run, sub->job);
                sub->job->jobs->note("return " + std::to_string(sub->job->index));
                sub->job->returned = true;
            },
            &submits[i]);
        yova_aio_coroutine_enter(yova_get_aio_context(), co);
    }
    /* The first four are on the pool, the fifth queues on the image. */
    EXPECT_EQ(s()->nb_threads, QCOW2_MAX_THREADS);
    EXPECT_FALSE(yova_co_queue_empty(&s()->thread_task_queue));

    if (!poll_until([&] { return gates.count_started() > 0; })) {
        ADD_FAILURE() << "no job started";
        ASSERT_TRUE(drain());
        return;
    }
    /* Give a wrongly admitted fifth job time to show up. */
    for (int i = 0; i < 50; i++) {
        aio_poll(yova_get_aio_context(), false);
        g_usleep(1000);
    }
    int first;
    {
        std::lock_guard<std::mutex> g(gates.lock);
        EXPECT_EQ(std::count(gates.events.begin(), gates.events.end(), "start 4"), 0);
        first = gates.events[0].back() - '0';
    }
    EXPECT_EQ(s()->nb_threads, QCOW2_MAX_THREADS);
    EXPECT_FALSE(yova_co_queue_empty(&s()->thread_task_queue));

    /* One of the four comes back: the fifth takes its slot. */
    gates.release(first);
    EXPECT_TRUE(poll_until([&] { return yova_co_queue_empty(&s()->thread_task_queue); }));
    EXPECT_TRUE(jobs[first].returned);
    EXPECT_EQ(s()->nb_threads, QCOW2_MAX_THREADS);

    ASSERT_TRUE(drain());
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(submits[i].ret, i);
    }
    EXPECT_EQ(s()->nb_threads, 0);

    auto at = [&](const std::string &e) {
        return std::find(gates.events.begin(), gates.events.end(), e) - gates.events.begin();
    };
    EXPECT_LT(at("return " + std::to_string(first)), at("start 4"));
}

class Qcow2ThreadsCrypto : public Qcow2Threads {
protected:
    void SetUp() override
    {
        yom_test_init();
        Qcow2Threads::SetUp();
        YCryptoBlockOpenOptions opts = {};
        opts.format = YCRYPTO_BLOCK_FORMAT_QCOW;
        opts.u.qcow.key_secret = const_cast<char *>(secrets_.add("sec0", "a password"));
        s()->crypto = ycrypto_block_open(&opts, "encrypt.", nullptr, nullptr, 0, &error_abort);
        ASSERT_NE(s()->crypto, nullptr);
    }

    /* The sectors as the crypto layer itself enciphers them at offset. */
    Bytes reference(uint64_t offset, const Bytes &plain)
    {
        Bytes buf = plain;
        EXPECT_EQ(ycrypto_block_encrypt(s()->crypto, offset, buf.data(), buf.size(), nullptr),
                  0);
        return buf;
    }

    TestSecrets secrets_;
};

TEST_F(Qcow2ThreadsCrypto, sectors_are_numbered_by_host_or_guest_offset)
{
    const uint64_t host = 0x50000, guest = 0x1200;
    Bytes plain = random_bytes(4096);

    for (bool physical : {true, false}) {
        SCOPED_TRACE(physical ? "host offset" : "guest offset");
        s()->crypt_physical_offset = physical;
        Bytes buf = plain;
        test_co_run(
            [&] { EXPECT_EQ(qcow2_co_encrypt(q_, host, guest, buf.data(), buf.size()), 0); });
        EXPECT_EQ(buf, reference(physical ? host : guest, plain));
        EXPECT_NE(buf, reference(physical ? guest : host, plain));

        test_co_run(
            [&] { EXPECT_EQ(qcow2_co_decrypt(q_, host, guest, buf.data(), buf.size()), 0); });
        EXPECT_EQ(buf, plain);
    }

    /* Nothing to encipher: no job, and the buffer is never touched. */
    test_co_run([&] {
        EXPECT_EQ(qcow2_co_encrypt(q_, host, guest, nullptr, 0), 0);
        EXPECT_EQ(qcow2_co_decrypt(q_, host, guest, nullptr, 0), 0);
    });
    EXPECT_EQ(s()->nb_threads, 0);
}

} // namespace

} // namespace qcow2_threads_test
