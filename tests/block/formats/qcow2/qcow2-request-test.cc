/*
 * The qcow2 request path over images the fixture module writes: how reads
 * split into pieces and pool tasks, zeros, the backing node, compressed
 * and encrypted clusters; how writes merge copy-on-write with the guest
 * data, replace zero copies by one zero write, cut encrypted pieces and
 * leave no half-linked metadata when the file fails them; compressed
 * writes and their refusals; zero writes, discards, block status and copy
 * offload at their edges. The fixture module decodes what the driver left
 * (decrypting with the password where the image is encrypted).
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-request.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "tests/support/capture.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/luks-dump.h"
#include "tests/support/python-peer.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "tests/support/trace-capture.h"
#include "tests/support/yobject-json.h"
#include "tests/support/yom.h"

namespace qcow2_request_test {

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr char PASSWORD[] = "request path";

class Qcow2Request : public Qcow2NodeTest {
protected:
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        test_block_driver_fill(proto_.get(), "bdrv_co_debug_event");
    }

    /* Writes the image of desc, opens "q" over it with the request path; the manifest. */
    std::string image(const std::string &desc, int l2_tables = 16)
    {
        std::string manifest = fixture_image(desc);
        open_image(BDRV_O_RDWR, l2_tables);
        install_request_path();
        return manifest;
    }

    /*
     * Writes the image described by desc at path_; its manifest. Descriptions come back in
     * test after test and starting the interpreter costs more than most
     * tests here: each image is made once per process and copied from then
     * on. Encrypted ones are made anew (a fresh key).
     */
    std::string fixture_image(const std::string &desc)
    {
        struct Written {
            std::vector<uint8_t> bytes;
            std::string manifest;
        };
        static std::map<std::string, Written> written;
        bool cached = desc.find("\"encryption\"") == std::string::npos;
        auto it = written.find(desc);
        if (!cached || it == written.end()) {
            std::string manifest = write_fixture_image(desc);
            if (!cached) {
                return manifest;
            }
            it = written.emplace(desc, Written{file_bytes(), manifest}).first;
        } else {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out.write((const char *)it->second.bytes.data(), it->second.bytes.size());
            EXPECT_TRUE(out.flush()) << path_;
        }
        return it->second.manifest;
    }

    /* The key of the next encrypted image: the legacy scheme or LUKS, with PASSWORD. */
    void use_key(YCryptoBlockFormat format)
    {
        yom_test_init();
        key_ = {};
        key_.format = format;
        const char *id = secrets_.add("key" + std::to_string(nkeys_++), PASSWORD);
        if (format == YCRYPTO_BLOCK_FORMAT_LUKS) {
            key_.u.luks.key_secret = const_cast<char *>(id);
        } else {
            key_.u.qcow.key_secret = const_cast<char *>(id);
        }
        crypto_opts_ = &key_;
    }

    /*
     * A vector over buf: one element, or two split at split bytes when
     * that is not 0 (a request the driver cannot serve in place).
     */
    static void vector_over(YOVAIOVector *yiov, struct iovec iov[2], void *buf, size_t size,
                            size_t split)
    {
        if (!split) {
            yova_iovec_init_buf(yiov, iov, buf, size);
            return;
        }
        iov[0] = {buf, split};
        iov[1] = {(uint8_t *)buf + split, size - split};
        yova_iovec_init_external(yiov, iov, 2);
    }

    int read(uint64_t offset, std::vector<uint8_t> &out, size_t split = 0)
    {
        int ret = 1;
        test_co_run([&] {
            struct iovec iov[2];
            YOVAIOVector yiov;
            vector_over(&yiov, iov, out.data(), out.size(), split);
            ret = qcow2_co_preadv_part(q_, offset, out.size(), &yiov, 0, (BdrvRequestFlags)0);
        });
        return ret;
    }

    std::vector<uint8_t> read(uint64_t offset, size_t size, size_t split = 0)
    {
        std::vector<uint8_t> out(size, 0xee);
        EXPECT_EQ(read(offset, out, split), 0);
        return out;
    }

    int write(uint64_t offset, const std::vector<uint8_t> &data)
    {
        int ret = 1;
        test_co_run([&] {
            struct iovec iov;
            YOVAIOVector yiov;
            yova_iovec_init_buf(&yiov, &iov, (void *)data.data(), data.size());
            ret = qcow2_co_pwritev_part(q_, offset, data.size(), &yiov, 0, (BdrvRequestFlags)0);
        });
        return ret;
    }

    int write_compressed(uint64_t offset, const std::vector<uint8_t> &data, size_t split = 0)
    {
        int ret = 1;
        test_co_run([&] {
            struct iovec iov[2];
            YOVAIOVector yiov;
            vector_over(&yiov, iov, (void *)data.data(), data.size(), split);
            ret = qcow2_co_pwritev_compressed_part(q_, offset, data.size(), &yiov, 0);
        });
        return ret;
    }

    int zero(uint64_t offset, uint64_t bytes)
    {
        int ret = 1;
        test_co_run(
            [&] { ret = qcow2_co_pwrite_zeroes(q_, offset, bytes, (BdrvRequestFlags)0); });
        return ret;
    }

    int discard(uint64_t offset, uint64_t bytes)
    {
        int ret = 1;
        test_co_run([&] { ret = qcow2_co_pdiscard(q_, offset, bytes); });
        return ret;
    }

    struct Status {
        int ret;
        int64_t pnum, map;
        BlockDriverState *file;
    };

    Status status(uint64_t offset, uint64_t bytes)
    {
        Status st = {1, -1, -1, nullptr};
        test_co_run([&] {
            st.ret = qcow2_co_block_status(q_, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID,
                                           offset, bytes, &st.pnum, &st.map, &st.file);
        });
        return st;
    }

    /* The requests of one kind that reached "file", oldest first. */
    std::vector<std::string> file_calls_of(const char *slot)
    {
        return test_block_driver_calls_starting(proto_.get(), slot);
    }

    uint64_t l2_word(int index, uint64_t *bitmap = nullptr)
    {
        uint64_t *slice;
        uint64_t w = 0;
        uint64_t l2 = s()->l1_table[0] & L1E_OFFSET_MASK;
        test_co_run([&] {
            EXPECT_EQ(qcow2_cache_get(q_, s()->l2_table_cache, l2, (void **)&slice), 0);
            w = get_l2_entry(s(), slice, index);
            if (bitmap) {
                *bitmap = get_l2_bitmap(s(), slice, index);
            }
            qcow2_cache_put(s()->l2_table_cache, (void **)&slice);
        });
        return w;
    }

    /* The guest content the fixture module decodes (decrypting with PASSWORD when asked). */
    std::vector<uint8_t> fixture_content(bool encrypted = false)
    {
        if (!encrypted) {
            return fixture_guest_content();
        }
        std::string out = dir_.path("plain.raw");
        PeerResult r = run_format_fixture("qcow2", {"decrypted", path_, out, PASSWORD});
        EXPECT_TRUE(r.ok()) << r;
        return qcow2_test_file_bytes(out);
    }

    YCryptoBlockOpenOptions key_ = {};
    TestSecrets secrets_;
    int nkeys_ = 0;
};

std::vector<uint8_t> filled(size_t size, uint8_t fill)
{
    return std::vector<uint8_t>(size, fill);
}

/* Text that compresses, but not to nothing. */
std::vector<uint8_t> text(size_t size, int seed)
{
    std::string t;
    for (int line = 0; t.size() < size; line++) {
        t += string_printf("guest %d line %d\n", seed, line);
    }
    return std::vector<uint8_t>(t.begin(), t.begin() + size);
}

/* Whether bytes start with the fixture module's text for seed. */
bool starts_with_fixture_text(const std::vector<uint8_t> &bytes, int seed)
{
    std::string first = string_printf("cluster %d line 0\ncluster %d line 1\n", seed, seed);
    return bytes.size() >= first.size() &&
           std::equal(first.begin(), first.end(), bytes.begin());
}

/* ---- Reads ---- */

TEST_F(Qcow2Request, an_unallocated_middle_reads_as_zeros_and_the_outer_clusters_in_pool_tasks)
{
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1},
                           {"guest": 2, "kind": "data", "fill": 3}]})");
    TraceCapture trace({"qcow2_add_task"});
    std::vector<uint8_t> got = read(0, 3 * 65536);
    std::string lines = trace.take();

    std::vector<uint8_t> want = filled(65536, 1);
    want.resize(2 * 65536, 0);
    want.resize(3 * 65536, 3);
    EXPECT_EQ(got, want);
    EXPECT_EQ(file_calls_of("bdrv_co_debug_event(file, read_aio)").size(), 2u);
    /* Two tasks, both in a pool. */
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    EXPECT_THAT(lines, Not(HasSubstr("pool (nil)")));
    EXPECT_THAT(lines, HasSubstr(": read: cluster_type 4"));
}

TEST_F(Qcow2Request, a_piece_that_fails_fails_the_read_once_the_pool_is_done)
{
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1},
                           {"guest": 2, "kind": "data", "fill": 3}]})");
    l2_word(0); /* the L2 table is cached from here on */
    test_block_calls_clear();
    Qcow2FileFaults faults(proto_.get());
    faults.reads = {0, -EIO};
    std::vector<uint8_t> out(3 * 65536);
    EXPECT_EQ(read(0, out), -EIO);
    /* Both pieces were read; the second one failed (before the file logged it). */
    EXPECT_EQ(file_calls_of("bdrv_co_debug_event(file, read_aio)").size(), 2u);
    EXPECT_EQ(file_calls_of("bdrv_co_preadv_part").size(), 1u);
    EXPECT_TRUE(faults.reads.empty());
}

TEST_F(Qcow2Request, a_read_inside_one_data_cluster_runs_without_a_pool)
{
    image(R"({"clusters": [{"guest": 1, "kind": "data", "fill": 7}]})");
    uint64_t host = l2_word(1) & L2E_OFFSET_MASK; /* the L2 table is cached from here on */
    test_block_calls_clear();
    TraceCapture trace({"qcow2_add_task"});
    EXPECT_EQ(read(65536 + 1000, 3000), filled(3000, 7));
    std::string lines = trace.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    EXPECT_THAT(lines, HasSubstr("pool (nil)"));
    EXPECT_THAT(file_calls(), ElementsAre("bdrv_co_debug_event(file, read_aio)",
                                          HasSubstr("bdrv_co_preadv_part(file, " +
                                                    std::to_string(host + 1000) + ", 3000,")));
}

TEST_F(Qcow2Request, unallocated_ranges_are_read_from_the_backing_node)
{
    image(R"({"clusters": [{"guest": 1, "kind": "data", "fill": 9}]})");
    TestBlockDriverPtr base = test_block_driver_make(TEST_DRIVER_PROTOCOL, "qcow2-base");
    test_block_driver_fill_io(base.get(), TEST_IO_PART);
    std::string base_path = dir_.path("base.raw");
    std::vector<uint8_t> base_bytes = filled(3 * 65536, 0x42);
    ASSERT_TRUE(g_file_set_contents(base_path.c_str(), (const char *)base_bytes.data(),
                                    base_bytes.size(), nullptr));
    test_block_driver_set_file(base.get(), base_path.c_str());
    BlockDriverState *b = test_node_new_sized(base.get(), "base", 1 << 20);
    BdrvChild *edge =
        test_child_link(q_, b, "backing", BDRV_CHILD_COW, BLK_PERM_READ_CONSISTENT);
    bdrv_unref(b); /* the edge holds it */
    ASSERT_EQ(q_->backing, edge);
    test_block_calls_clear();

    std::vector<uint8_t> want = filled(3 * 65536, 0x42);
    std::fill_n(want.begin() + 65536, 65536, 9);
    EXPECT_EQ(read(0, 3 * 65536), want);
    EXPECT_EQ(test_block_driver_calls_starting(base.get(), "bdrv_co_preadv_part").size(), 2u);
    EXPECT_EQ(file_calls_of("bdrv_co_debug_event(file, read_backing_aio)").size(), 2u);
    test_child_unlink(edge);
}

TEST_F(Qcow2Request, compressed_clusters_of_both_codecs_read_back)
{
    struct Case {
        int compression_type;
        int cluster_bits;
        const char *extra; /* payload placement */
    } cases[] = {
        {0, 16, ""},
        {0, 16, R"(, "garbage": true)"},
        {0, 16, R"(, "straddle": true)"},
        {0, 12, R"(, "straddle": true, "garbage": true)"},
        {1, 16, ""},
        {1, 16, R"(, "straddle": true)"},
        {1, 21, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(
            string_printf("type %d, %d bits%s", c.compression_type, c.cluster_bits, c.extra));
        close_node();
        image(string_printf(
            R"({"cluster_bits": %d, "size": %d, "compression_type": %d, "clusters": [
                {"guest": 0, "kind": "compressed", "text": 5%s},
                {"guest": 1, "kind": "compressed", "fill": 6}]})",
            c.cluster_bits, 4 << c.cluster_bits, c.compression_type, c.extra));
        size_t cs = 1u << c.cluster_bits;
        /* What the fixture module's decoder reads, Python's zlib and zstandard. */
        std::vector<uint8_t> want = fixture_content();
        want.resize(2 * cs);
        EXPECT_TRUE(starts_with_fixture_text(want, 5));
        EXPECT_EQ(read(0, 2 * cs), want);
        /* A piece inside a cluster copies out of the middle of the decompressed data. */
        EXPECT_EQ(read(cs / 2 + 512, 1024), std::vector<uint8_t>(want.begin() + cs / 2 + 512,
                                                                 want.begin() + cs / 2 + 1536));
        EXPECT_EQ(file_calls_of("bdrv_co_debug_event(file, read_compressed)").size(), 3u);
    }
}

TEST_F(Qcow2Request, a_payload_that_does_not_decompress_fails_the_read_with_eio)
{
    image(R"({"clusters": [{"guest": 0, "kind": "compressed", "text": 1}]})");
    uint64_t coffset = l2_word(0) & s()->cluster_offset_mask;
    int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "\xff\xff\xff\xff", 4, coffset), 4);
    close(fd);
    std::vector<uint8_t> out(4096);
    EXPECT_EQ(read(0, out), -EIO);
}

/*
 * A whole cluster wanted in one buffer is decompressed right into it; a
 * cluster split over two elements still goes through a cluster buffer.
 */
TEST_F(Qcow2Request, a_whole_compressed_cluster_in_one_buffer_is_decompressed_in_place)
{
    for (int type : {0, 1}) {
        SCOPED_TRACE(type ? "zstd" : "zlib");
        close_node();
        image(string_printf(R"({"compression_type": %d, "clusters": [
                {"guest": 0, "kind": "compressed", "text": 3}]})",
                            type));
        std::vector<uint8_t> want = fixture_content();
        want.resize(65536);
        ASSERT_TRUE(starts_with_fixture_text(want, 3));
        l2_word(0); /* the L2 table is cached from here on */
        for (size_t split : {(size_t)0, (size_t)1000}) {
            SCOPED_TRACE(split ? "two elements" : "one element");
            TraceCapture trace({"yova_memalign"});
            EXPECT_EQ(read(0, 65536, split), want);
            EXPECT_EQ(trace.take().find("size 65536 ") != std::string::npos, split != 0);
        }
    }
}

/* ---- Encrypted images ---- */

class Qcow2RequestCrypto : public Qcow2Request {
protected:
    void SetUp() override
    {
        Qcow2Request::SetUp();
        REQUIRE_PEER("cryptsetup");
    }
};

TEST_F(Qcow2RequestCrypto, encrypted_clusters_read_back_in_pieces_of_at_most_32_clusters)
{
    for (YCryptoBlockFormat format : {YCRYPTO_BLOCK_FORMAT_QCOW, YCRYPTO_BLOCK_FORMAT_LUKS}) {
        SCOPED_TRACE(format == YCRYPTO_BLOCK_FORMAT_LUKS ? "luks" : "aes");
        close_node();
        use_key(format);
        std::string clusters;
        for (int i = 0; i < 40; i++) {
            clusters += string_printf(R"(%s{"guest": %d, "kind": "data", "text": %d})",
                                      i ? ", " : "", i, i);
        }
        image(string_printf(
            R"({"size": 4194304, "encryption": {"format": "%s", "password": "%s"},
                "clusters": [%s]})",
            format == YCRYPTO_BLOCK_FORMAT_LUKS ? "luks" : "aes", PASSWORD, clusters.c_str()));
        std::vector<uint8_t> want = fixture_content(true);
        want.resize(40 * 65536);
        EXPECT_TRUE(starts_with_fixture_text(want, 0));
        EXPECT_TRUE(starts_with_fixture_text(
            std::vector<uint8_t>(want.begin() + 39 * 65536, want.end()), 39));
        l2_word(0); /* the L2 table is cached from here on */
        test_block_calls_clear();
        EXPECT_EQ(read(0, 40 * 65536), want);
        std::vector<std::string> reads = file_calls_of("bdrv_co_preadv_part");
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_THAT(reads[0], HasSubstr(", 2097152, 0, 1,"));
        EXPECT_THAT(reads[1], HasSubstr(", 524288, 0, 1,"));
        /* Sectors in the middle decrypt with their own numbers. */
        EXPECT_EQ(read(3 * 65536 + 1024, 2048),
                  std::vector<uint8_t>(want.begin() + 3 * 65536 + 1024,
                                       want.begin() + 3 * 65536 + 3072));
    }
}

/*
 * A piece that lies in one element of the caller's vector is read and
 * decrypted there; one spread over two elements goes through a bounce
 * buffer. Both give the plaintext.
 */
TEST_F(Qcow2RequestCrypto, an_encrypted_piece_in_one_buffer_is_decrypted_in_place)
{
    use_key(YCRYPTO_BLOCK_FORMAT_LUKS);
    image(string_printf(R"({"encryption": {"format": "luks", "password": "%s"},
            "clusters": [{"guest": 0, "kind": "data", "text": 0},
                         {"guest": 1, "kind": "data", "text": 1}]})",
                        PASSWORD));
    std::vector<uint8_t> want = fixture_content(true);
    want.resize(2 * 65536);
    ASSERT_TRUE(starts_with_fixture_text(want, 0));
    l2_word(0); /* the L2 table is cached from here on */
    for (size_t split : {(size_t)0, (size_t)65536 + 512}) {
        SCOPED_TRACE(split ? "two elements" : "one element");
        TraceCapture trace({"yova_memalign"});
        EXPECT_EQ(read(0, 2 * 65536, split), want);
        EXPECT_EQ(trace.take().find("size 131072 ") != std::string::npos, split != 0);
    }
}

/*
 * The bounce buffer of an encrypted write is kept for the next one: only
 * the first of several writes allocates it, and the image frees it when it
 * closes (the leak checker sees the rest).
 */
TEST_F(Qcow2RequestCrypto, encrypted_writes_keep_their_bounce_buffer_for_the_next_ones)
{
    use_key(YCRYPTO_BLOCK_FORMAT_LUKS);
    image(string_printf(R"({"encryption": {"format": "luks", "password": "%s"},
            "clusters": [{"guest": 0, "kind": "data", "fill": 5}]})",
                        PASSWORD));
    std::vector<uint8_t> want = filled(4 * 65536, 5);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> data = text(65536, i);
        TraceCapture trace({"yova_memalign"});
        ASSERT_EQ(write(i * 65536, data), 0);
        /* Room for the longest encrypted piece, 32 clusters. */
        EXPECT_EQ(trace.take().find("size 2097152 ") != std::string::npos, i == 0);
        std::copy(data.begin(), data.end(), want.begin() + i * 65536);
    }
    EXPECT_EQ(read(0, want.size()), want);
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    want.resize(1 << 20, 0);
    EXPECT_EQ(fixture_content(true), want);
}

TEST_F(Qcow2RequestCrypto, encrypted_writes_take_at_most_32_clusters_from_their_first_cluster)
{
    for (YCryptoBlockFormat format : {YCRYPTO_BLOCK_FORMAT_QCOW, YCRYPTO_BLOCK_FORMAT_LUKS}) {
        SCOPED_TRACE(format == YCRYPTO_BLOCK_FORMAT_LUKS ? "luks" : "aes");
        close_node();
        use_key(format);
        image(string_printf(
            R"({"size": 4194304, "encryption": {"format": "%s", "password": "%s"},
                "clusters": [{"guest": 0, "kind": "data", "fill": 5}]})",
            format == YCRYPTO_BLOCK_FORMAT_LUKS ? "luks" : "aes", PASSWORD));
        std::vector<uint8_t> data = text(3 << 20, 8);
        TraceCapture trace({"qcow2_writev_done_part"});
        ASSERT_EQ(write(512, data), 0);
        std::string parts = trace.take();
        EXPECT_THAT(parts, HasSubstr("cur_bytes 2096640\n"));
        EXPECT_THAT(parts, Not(HasSubstr("cur_bytes 2097152\n")));

        std::vector<uint8_t> want = filled(512, 5);
        want.insert(want.end(), data.begin(), data.end());
        want.resize(4 << 20, 0);
        EXPECT_EQ(read(0, 4 << 20), want);
        ASSERT_EQ(qcow2_flush_caches(q_), 0);
        EXPECT_EQ(fixture_content(true), want);
        EXPECT_THAT(fixture_refcount_check(), HasSubstr(R"("mismatch": [])"));
    }
}

/* ---- Writes ---- */

TEST_F(Qcow2Request, head_and_tail_merge_with_a_vector_of_up_to_1022_elements)
{
    for (int niov : {1, 1022, 1023}) {
        SCOPED_TRACE(niov);
        close_node();
        image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
        std::vector<uint8_t> data = text(4 * niov, niov);
        test_co_run([&] {
            YOVAIOVector yiov;
            yova_iovec_init(&yiov, niov);
            for (int i = 0; i < niov; i++) {
                yova_iovec_add(&yiov, data.data() + 4 * i, 4);
            }
            EXPECT_EQ(qcow2_co_pwritev_part(q_, 65536 + 8192, data.size(), &yiov, 0,
                                            (BdrvRequestFlags)0),
                      0);
            yova_iovec_destroy(&yiov);
        });
        uint64_t host = l2_word(1) & L2E_OFFSET_MASK;
        std::vector<std::string> writes = file_calls_of("bdrv_co_pwritev_part");
        if (niov <= 1022) {
            /* Head, data and tail in one write of the whole cluster. */
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_THAT(writes[0], HasSubstr(string_printf("(file, %lu, 65536, 0, %d,",
                                                           (unsigned long)host, niov + 2)));
        } else {
            ASSERT_EQ(writes.size(), 3u);
            EXPECT_THAT(writes[0],
                        HasSubstr(string_printf("(file, %lu, %zu,", (unsigned long)host + 8192,
                                                data.size())));
            EXPECT_THAT(writes[1],
                        HasSubstr(string_printf("(file, %lu, 8192,", (unsigned long)host)));
        }
        std::vector<uint8_t> want = filled(65536, 1);
        want.resize(2 * 65536, 0);
        std::copy(data.begin(), data.end(), want.begin() + 65536 + 8192);
        EXPECT_EQ(read(0, 2 * 65536), want);
        ASSERT_EQ(qcow2_flush_caches(q_), 0);
        std::vector<uint8_t> content = fixture_content();
        content.resize(2 * 65536);
        EXPECT_EQ(content, want);
    }
}

TEST_F(Qcow2Request, zero_copy_on_write_regions_become_one_zero_write_without_fallback)
{
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1},
                           {"guest": 2, "kind": "compressed", "fill": 2}]})");
    test_block_driver_fill(proto_.get(), "bdrv_co_pwrite_zeroes");
    test_block_driver_fill(proto_.get(), "bdrv_co_block_status");
    file_->supported_zero_flags |= BDRV_REQ_NO_FALLBACK;

    TraceCapture trace({"qcow2_skip_cow"});
    ASSERT_EQ(write(65536 + 8192, filled(4096, 0x33)), 0);
    EXPECT_THAT(trace.take(), HasSubstr("offset 0x10000 nb_clusters 1"));
    uint64_t host = l2_word(1) & L2E_OFFSET_MASK;
    EXPECT_THAT(file_calls_of("bdrv_co_pwrite_zeroes"),
                ElementsAre(string_printf("bdrv_co_pwrite_zeroes(file, %lu, 65536, 0x100)",
                                          (unsigned long)host)));
    EXPECT_THAT(file_calls_of("bdrv_co_pwritev_part"),
                ElementsAre(HasSubstr(
                    string_printf("(file, %lu, 4096, 0, 1,", (unsigned long)host + 8192))));

    /* Regions that do not read as zeros (compressed data here) are copied as usual. */
    test_block_calls_clear();
    TraceCapture again({"qcow2_skip_cow"});
    ASSERT_EQ(write(8192, filled(4096, 0x44)), 0); /* in place: no allocation */
    ASSERT_EQ(write(2 * 65536 + 100, filled(100, 0x55)), 0);
    EXPECT_EQ(again.take(), "");
    EXPECT_TRUE(file_calls_of("bdrv_co_pwrite_zeroes").empty());
}

TEST_F(Qcow2Request, on_ext4_zero_regions_are_zeroed_in_the_host_file)
{
    host_file_ = true;
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    TraceCapture trace({"qcow2_skip_cow"});
    ASSERT_EQ(write(3 * 65536 + 512, filled(1024, 0x21)), 0);
    EXPECT_THAT(trace.take(), HasSubstr("offset 0x30000 nb_clusters 1"));
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    std::vector<uint8_t> want = filled(65536, 1);
    want.resize(1 << 20, 0);
    std::fill_n(want.begin() + 3 * 65536 + 512, 1024, 0x21);
    EXPECT_EQ(fixture_content(), want);
    EXPECT_THAT(fixture_refcount_check(), HasSubstr(R"("mismatch": [])"));
}

TEST_F(Qcow2Request, a_new_cluster_past_the_file_end_is_not_zeroed_only_reached)
{
    host_file_ = true;
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    TraceCapture trace({"qcow2_skip_cow", "file_do_fallocate"});
    ASSERT_EQ(write(3 * 65536 + 4096, filled(4096, 0x21)), 0);
    std::string events = trace.take();
    EXPECT_THAT(events, HasSubstr("qcow2_skip_cow"));
    EXPECT_THAT(events, HasSubstr("offset 0x30000 nb_clusters 1"));
    /* Neither the head nor the tail of the cluster was zeroed or allocated by fallocate. */
    EXPECT_THAT(events, Not(HasSubstr("file_do_fallocate")));

    uint64_t host = l2_word(3) & L2E_OFFSET_MASK;
    ASSERT_GE(host, (uint64_t)before.st_size);
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    /* The file reaches the end of the cluster, as zeroing the whole cluster made it. */
    EXPECT_GE((uint64_t)after.st_size, host + 65536);

    std::vector<uint8_t> want(65536, 0);
    std::fill_n(want.begin() + 4096, 4096, 0x21);
    EXPECT_EQ(read(3 * 65536, 65536), want);
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    std::vector<uint8_t> content = fixture_content();
    content.resize(4 * 65536);
    EXPECT_EQ(std::vector<uint8_t>(content.begin() + 3 * 65536, content.end()), want);
    EXPECT_THAT(fixture_refcount_check(), HasSubstr(R"("mismatch": [])"));
}

/* The mismatches of a refcount check are all leaks: counted clusters nothing references. */
void expect_only_leaks(const std::string &check)
{
    YRef<YDict> d = test_json_dict(check.c_str());
    ASSERT_TRUE(d);
    const YListEntry *e;
    YLIST_FOREACH_ENTRY (ydict_get_ylist(d.get(), "mismatch"), e) {
        /* [cluster, stored, counted] */
        std::vector<int64_t> m;
        const YListEntry *f;
        YLIST_FOREACH_ENTRY (yobject_to<YList>(ylist_entry_obj(e)), f) {
            m.push_back(ynum_get_int(yobject_to<YNum>(ylist_entry_obj(f))));
        }
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(m[2], 0) << "cluster " << m[0] << " is referenced but counted " << m[1];
    }
}

TEST_F(Qcow2Request, a_write_the_file_fails_leaves_no_half_linked_metadata)
{
    struct Case {
        const char *name;
        std::deque<int> writes; /* results of the file writes in order */
        uint64_t offset;
        size_t bytes;
    } cases[] = {
        {"new clusters, data write fails", {-EIO}, 2 * 65536, 3 * 65536},
        {"in place, then new clusters fail", {0, -EIO}, 0, 3 * 65536},
        {"copy-on-write write fails", {-ENOSPC}, 5 * 65536 + 512, 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close_node();
        image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1},
                               {"guest": 4, "kind": "data", "fill": 4}]})");
        std::vector<uint8_t> before = fixture_content();
        {
            Qcow2FileFaults faults(proto_.get());
            faults.writes = c.writes;
            EXPECT_EQ(write(c.offset, filled(c.bytes, 0x77)), c.writes.back());
        }
        EXPECT_TRUE(YLIST_EMPTY(&s()->cluster_allocs));
        ASSERT_EQ(qcow2_flush_caches(q_), 0);
        std::vector<uint8_t> after = fixture_content();
        if (c.offset == 0) {
            /* The piece that went in place stays written. */
            std::fill_n(before.begin(), 65536, 0x77);
        }
        EXPECT_EQ(after, before);
        expect_only_leaks(fixture_refcount_check());
    }
}

TEST_F(Qcow2Request, a_write_onto_metadata_marks_the_image_corrupt_and_writes_nothing)
{
    /* Guest cluster 1 claims the active L1 table as its own data. */
    const char *desc = R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1},
        {"guest": 1, "kind": "entry", "word": %llu}]})";
    YRef<YDict> m = test_json_dict(write_fixture_image(string_printf(desc, 0ULL)).c_str());
    uint64_t l1 = ydict_get_int(m.get(), "l1_table_offset");
    image(string_printf(desc, (unsigned long long)(QCOW_OFLAG_COPIED | l1)));
    std::vector<uint8_t> before = file_bytes();

    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(write(65536 + 512, filled(512, 0x66)), -EIO);
    EXPECT_THAT(err.take(), HasSubstr("overlaps with active L1 table"));
    EXPECT_EQ(q_->drv, nullptr);
    std::vector<uint8_t> after = file_bytes();
    EXPECT_TRUE(
        std::equal(before.begin() + l1, before.begin() + l1 + 65536, after.begin() + l1));
    EXPECT_EQ(qcow2_ld_be64(&after[72]), (uint64_t)QCOW2_INCOMPAT_CORRUPT);
}

/* ---- Compressed writes ---- */

TEST_F(Qcow2Request, compressed_writes_store_compressed_clusters_or_normal_ones)
{
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        close_node();
        image(string_printf(R"({"compression_type": %d})", type));
        std::vector<uint8_t> data = text(2 * 65536, 3);
        std::vector<uint8_t> random = random_bytes(65536);
        data.insert(data.end(), random.begin(), random.end());
        ASSERT_EQ(write_compressed(0, data), 0);

        EXPECT_EQ(qcow2_get_cluster_type(q_, l2_word(0)), QCOW2_CLUSTER_COMPRESSED);
        EXPECT_EQ(qcow2_get_cluster_type(q_, l2_word(1)), QCOW2_CLUSTER_COMPRESSED);
        /* Random data does not shrink: it is stored as it is. */
        EXPECT_EQ(qcow2_get_cluster_type(q_, l2_word(2)), QCOW2_CLUSTER_DATA);
        EXPECT_EQ(read(0, 3 * 65536), data);
        ASSERT_EQ(qcow2_flush_caches(q_), 0);
        std::vector<uint8_t> content = fixture_content();
        content.resize(data.size());
        EXPECT_EQ(content, data);
        EXPECT_THAT(fixture_refcount_check(), HasSubstr(R"("mismatch": [])"));
    }
}

/* A whole cluster in one element is compressed where it lies, without a copy. */
TEST_F(Qcow2Request, a_whole_cluster_in_one_buffer_is_compressed_without_a_copy)
{
    image("{}");
    std::vector<uint8_t> data = text(2 * 65536, 4);
    std::vector<uint8_t> first(data.begin(), data.begin() + 65536);
    std::vector<uint8_t> second(data.begin() + 65536, data.end());
    /* The split cluster goes first: it may also allocate the L2 table. */
    for (size_t split : {(size_t)1000, (size_t)0}) {
        SCOPED_TRACE(split ? "two elements" : "one element");
        TraceCapture trace({"yova_memalign"});
        ASSERT_EQ(write_compressed(split ? 0 : 65536, split ? first : second, split), 0);
        EXPECT_EQ(trace.take().find("size 65536 ") != std::string::npos, split != 0);
    }
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(qcow2_get_cluster_type(q_, l2_word(i)), QCOW2_CLUSTER_COMPRESSED) << i;
    }
    EXPECT_EQ(read(0, data.size()), data);
}

/*
 * Five clusters make five tasks, all started before the first job can come
 * back (completions are seen only when the context is polled): four jobs
 * are on the pool and the fifth waits for one of them.
 */
TEST_F(Qcow2Request, the_fifth_of_five_compressed_clusters_waits_for_a_worker_slot)
{
    image("{}");
    struct Request {
        BlockDriverState *bs;
        std::vector<uint8_t> data;
        int ret;
        bool done;
    } req = {q_, text(5 * 65536, 9), 1, false};
    Coroutine *co = yova_coroutine_create(
        [](void *opaque) {
            Request *r = (Request *)opaque;
            struct iovec iov;
            YOVAIOVector yiov;
            yova_iovec_init_buf(&yiov, &iov, r->data.data(), r->data.size());
            r->ret = qcow2_co_pwritev_compressed_part(r->bs, 0, r->data.size(), &yiov, 0);
            r->done = true;
        },
        &req);
    yova_aio_coroutine_enter(yova_get_aio_context(), co);
    EXPECT_EQ(s()->nb_threads, QCOW2_MAX_THREADS);
    EXPECT_FALSE(yova_co_queue_empty(&s()->thread_task_queue));
    while (!req.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(req.ret, 0);
    EXPECT_EQ(s()->nb_threads, 0);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(qcow2_get_cluster_type(q_, l2_word(i)), QCOW2_CLUSTER_COMPRESSED) << i;
    }
    EXPECT_EQ(read(0, req.data.size()), req.data);
}

TEST_F(Qcow2Request, compressed_writes_refuse_what_they_cannot_store)
{
    image("{}");
    EXPECT_EQ(write_compressed(512, filled(65536, 1)), -EINVAL);
    EXPECT_EQ(write_compressed(0, filled(65536 + 512, 1)), -EINVAL);
    external_data(true);
    EXPECT_EQ(write_compressed(0, filled(65536, 1)), -ENOTSUP);
    external_data(false);
    /* An empty compressed write only ends the file where it ends. */
    test_block_driver_fill(proto_.get(), "bdrv_co_truncate");
    EXPECT_EQ(write_compressed(0, {}), 0);
    EXPECT_THAT(
        file_calls_of("bdrv_co_truncate"),
        ElementsAre(string_printf("bdrv_co_truncate(file, %ld, 0, 0, 0x0)", (long)FILE_SIZE)));
    /* The last cluster of a disk that ends inside it may be short. */
    q_->total_sectors = (1 << 20) / 512 - 1;
    EXPECT_EQ(write_compressed(15 * 65536, text(65536 - 512, 4)), 0);
    EXPECT_EQ(qcow2_get_cluster_type(q_, l2_word(15)), QCOW2_CLUSTER_COMPRESSED);
    EXPECT_EQ(read(15 * 65536, 65536 - 512), text(65536 - 512, 4));
}

TEST_F(Qcow2RequestCrypto, compressed_writes_to_an_encrypted_image_change_nothing)
{
    REQUIRE_PEER("cmp");
    for (YCryptoBlockFormat format : {YCRYPTO_BLOCK_FORMAT_QCOW, YCRYPTO_BLOCK_FORMAT_LUKS}) {
        SCOPED_TRACE(format == YCRYPTO_BLOCK_FORMAT_LUKS ? "luks" : "aes");
        close_node();
        use_key(format);
        image(string_printf(R"({"encryption": {"format": "%s", "password": "%s"},
                "clusters": [{"guest": 0, "kind": "data", "fill": 5}]})",
                            format == YCRYPTO_BLOCK_FORMAT_LUKS ? "luks" : "aes", PASSWORD));
        std::string copy = dir_.path("before.qcow2");
        PeerResult cp = run_peer({"cp", path_, copy});
        ASSERT_TRUE(cp.ok()) << cp;
        EXPECT_EQ(write_compressed(65536, text(65536, 1)), -ENOTSUP);
        EXPECT_EQ(write_compressed(0, {}), -ENOTSUP);
        ASSERT_EQ(qcow2_flush_caches(q_), 0);
        PeerResult r = run_peer({"cmp", copy, path_});
        EXPECT_TRUE(r.ok()) << r;
        EXPECT_TRUE(file_calls_of("bdrv_co_pwritev_part").empty());
    }
}

TEST_F(Qcow2RequestCrypto,
       the_compress_filter_over_an_encrypted_image_opens_and_its_writes_fail)
{
    REQUIRE_PEER("cmp");
    bdrv_init();
    use_key(YCRYPTO_BLOCK_FORMAT_LUKS);
    image(string_printf(R"({"encryption": {"format": "luks", "password": "%s"}})", PASSWORD));
    std::string copy = dir_.path("before.qcow2");
    PeerResult cp = run_peer({"cp", path_, copy});
    ASSERT_TRUE(cp.ok()) << cp;
    /* A parent over "q" has its permissions refreshed, as a driver's record allows. */
    test_block_driver_fill(fmt_.get(), "bdrv_child_perm");

    BlockBackend *blk =
        blk_new_open(nullptr, nullptr, test_options({{"driver", "compress"}, {"file", "q"}}),
                     BDRV_O_RDWR, &error_abort);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> data = text(65536, 2);
    EXPECT_EQ(blk_pwrite(blk, 0, data.size(), data.data(), (BdrvRequestFlags)0), -ENOTSUP);
    blk_unref(blk);
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    PeerResult r = run_peer({"cmp", copy, path_});
    EXPECT_TRUE(r.ok()) << r;
}

/* ---- Zero writes, discard, block status, copy offload ---- */

TEST_F(Qcow2Request, a_zero_write_on_part_of_a_subcluster_needs_the_rest_to_read_as_zeros)
{
    image(R"({"extended_l2": true, "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    /* 2 KiB subclusters: the rest of the first one holds data. */
    EXPECT_EQ(zero(512, 512), -ENOTSUP);
    EXPECT_EQ(read(0, 2048), filled(2048, 1));

    /* In an unallocated cluster the whole subcluster becomes zero. */
    ASSERT_EQ(zero(65536 + 2 * 2048 + 512, 512), 0);
    uint64_t bitmap = 0;
    l2_word(1, &bitmap);
    EXPECT_EQ(bitmap, (uint64_t)1 << (32 + 2));
    EXPECT_EQ(read(65536, 65536), filled(65536, 0));
}

TEST_F(Qcow2Request, a_zero_write_that_ends_at_the_disk_end_has_no_tail)
{
    image(R"({"size": 1048064, "clusters": [{"guest": 15, "kind": "data", "fill": 9}]})");
    /* With a tail the data cluster's type would refuse it. */
    ASSERT_EQ(zero(15 * 65536, 65536 - 512), 0);
    EXPECT_EQ(qcow2_get_cluster_type(q_, l2_word(15)), QCOW2_CLUSTER_ZERO_PREALLOCATED);
    EXPECT_EQ(read(15 * 65536, 65536 - 512), filled(65536 - 512, 0));
}

/* A coroutine of the main context that runs fn while the test goes on; done once fn returned. */
class BackgroundCo {
public:
    explicit BackgroundCo(std::function<int()> fn) : fn_(std::move(fn))
    {
        yova_aio_coroutine_enter(yova_get_aio_context(), yova_coroutine_create(entry, this));
    }
    BackgroundCo(const BackgroundCo &) = delete;
    BackgroundCo &operator=(const BackgroundCo &) = delete;
    ~BackgroundCo()
    {
        while (!done) {
            aio_poll(yova_get_aio_context(), true);
        }
    }

    bool done = false;
    int ret = 1;

private:
    static void entry(void *opaque)
    {
        BackgroundCo *co = static_cast<BackgroundCo *>(opaque);
        co->ret = co->fn_();
        co->done = true;
    }
    std::function<int()> fn_;
};

TEST_F(Qcow2Request, a_zero_write_waits_for_the_allocating_write_in_flight_over_its_range)
{
    /*
     * The allocating write is issued first and held in the file; the zero
     * write that follows must win. Were the zero write to set its entry
     * before the write links the new cluster, the link would bring the
     * written data back over the zeros.
     */
    struct Case {
        const char *name;
        int64_t offset, bytes;
    } cases[] = {
        {"whole cluster", 65536, 65536},
        /* The rest of the cluster reads as zeros until the write is linked. */
        {"part of a cluster", 65536 + 32768, 4096},
    };
    const int64_t data_offset = 65536 + 24576;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close_node();
        image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
        /* A backend over "q", as a guest's zero writes come: -ENOTSUP falls back to zeroed data. */
        test_block_driver_fill(fmt_.get(), "bdrv_child_perm");
        BlockBackend *blk =
            blk_new(yova_get_aio_context(), BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                    BLK_PERM_MASK_ALL);
        ASSERT_EQ(blk_insert_bs(blk, q_, &error_abort), 0);
        std::vector<uint8_t> data = filled(16384, 0x44);

        test_block_driver_close_gate(proto_.get(), "bdrv_co_pwritev_part");
        {
            BackgroundCo w([&] {
                struct iovec iov;
                YOVAIOVector yiov;
                yova_iovec_init_buf(&yiov, &iov, data.data(), data.size());
                return qcow2_co_pwritev_part(q_, data_offset, data.size(), &yiov, 0,
                                             (BdrvRequestFlags)0);
            });
            while (!w.done &&
                   test_block_driver_parked(proto_.get(), "bdrv_co_pwritev_part") == 0) {
                aio_poll(yova_get_aio_context(), true);
            }
            EXPECT_FALSE(YLIST_EMPTY(&s()->cluster_allocs)) << "no allocation in flight";
            BackgroundCo z([&] {
                return blk_co_pwrite_zeroes(blk, c.offset, c.bytes, (BdrvRequestFlags)0);
            });
            while (aio_poll(yova_get_aio_context(), false)) {
            }
            EXPECT_FALSE(z.done) << "the zero write did not wait";
            EXPECT_FALSE(w.done);

            test_block_driver_open_gate(proto_.get(), "bdrv_co_pwritev_part");
            while (!w.done || !z.done) {
                aio_poll(yova_get_aio_context(), true);
            }
            EXPECT_EQ(w.ret, 0);
            EXPECT_EQ(z.ret, 0);
        }
        blk_unref(blk);

        std::vector<uint8_t> want = filled(65536, 1);
        want.resize(1 << 20, 0);
        std::copy(data.begin(), data.end(), want.begin() + data_offset);
        std::fill(want.begin() + c.offset, want.begin() + c.offset + c.bytes, 0);
        EXPECT_EQ(read(0, want.size()), want);
        ASSERT_EQ(qcow2_flush_caches(q_), 0);
        EXPECT_EQ(fixture_content(), want);
        EXPECT_THAT(fixture_refcount_check(), HasSubstr(R"("mismatch": [])"));
    }
}

TEST_F(Qcow2Request, discards_of_part_of_a_subcluster_are_served_only_at_the_disk_end)
{
    image(R"({"size": 1049088, "clusters": [{"guest": 3, "kind": "data", "fill": 1},
                                            {"guest": 16, "kind": "data", "fill": 2}]})");
    EXPECT_EQ(discard(3 * 65536 + 4096, 512), -ENOTSUP);
    EXPECT_EQ(read(3 * 65536, 65536), filled(65536, 1));
    /* The disk ends 512 bytes into cluster 16. */
    EXPECT_EQ(discard(16 * 65536, 512), 0);
    EXPECT_EQ(qcow2_get_cluster_type(q_, l2_word(16)), QCOW2_CLUSTER_ZERO);
    EXPECT_EQ(discard(3 * 65536, 65536), 0);
    EXPECT_EQ(read(3 * 65536, 65536), filled(65536, 0));
}

TEST_F(Qcow2Request, a_discard_on_a_version_2_image_with_a_backing_file_is_refused)
{
    image(R"({"version": 2, "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    TestBlockDriverPtr base = test_block_driver_make(TEST_DRIVER_PROTOCOL, "qcow2-base");
    BlockDriverState *b = test_node_new_sized(base.get(), "base", 1 << 20);
    BdrvChild *edge = test_child_link(q_, b, "backing", BDRV_CHILD_COW);
    bdrv_unref(b);
    EXPECT_EQ(discard(0, 65536), -ENOTSUP);
    EXPECT_EQ(qcow2_get_cluster_type(q_, l2_word(0)), QCOW2_CLUSTER_DATA);
    test_child_unlink(edge);
    EXPECT_EQ(discard(0, 65536), 0);
}

TEST_F(Qcow2Request, block_status_reports_each_kind_of_cluster)
{
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1},
                           {"guest": 1, "kind": "compressed", "fill": 2},
                           {"guest": 2, "kind": "zero"},
                           {"guest": 3, "kind": "zero_preallocated"}]})");
    uint64_t host0 = l2_word(0) & L2E_OFFSET_MASK;
    uint64_t host3 = l2_word(3) & L2E_OFFSET_MASK;
    struct Case {
        uint64_t offset;
        int want;
        int64_t pnum, map;
    } cases[] = {
        {512, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID, 65536 - 512, (int64_t)host0 + 512},
        {65536, BDRV_BLOCK_DATA | BDRV_BLOCK_COMPRESSED, 65536, -1},
        {2 * 65536, BDRV_BLOCK_ZERO, 65536, -1},
        {3 * 65536, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID, 65536, (int64_t)host3},
        {4 * 65536, 0, 12 * 65536, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        Status st = status(c.offset, (1 << 20) - c.offset);
        EXPECT_EQ(st.ret, c.want);
        EXPECT_EQ(st.pnum, c.pnum);
        EXPECT_EQ(st.map, c.map);
        EXPECT_EQ(st.file, c.want & BDRV_BLOCK_OFFSET_VALID ? file_ : nullptr);
    }
    EXPECT_TRUE(s()->metadata_preallocation_checked);
}

TEST_F(Qcow2Request, a_metadata_preallocated_image_asks_the_file_about_its_data)
{
    host_file_ = true;
    std::string clusters;
    for (int i = 0; i < 16; i++) {
        clusters +=
            string_printf(R"(%s{"guest": %d, "kind": "data", "fill": 0})", i ? ", " : "", i);
    }
    image(string_printf(R"({"clusters": [%s]})", clusters.c_str()));
    /* The data clusters become holes, as preallocation leaves them. */
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint64_t first = l2_word(0) & L2E_OFFSET_MASK;
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, first, 16 * 65536), 0);
    close(fd);

    Status st = status(0, 1 << 20);
    EXPECT_TRUE(s()->metadata_preallocation);
    EXPECT_EQ(st.ret, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_PROBE_FILE);
    EXPECT_EQ(st.pnum, 1 << 20);
    EXPECT_EQ(st.map, (int64_t)first);
}

TEST_F(Qcow2Request, an_image_whose_clusters_occupy_the_file_is_not_metadata_preallocated)
{
    host_file_ = true;
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    EXPECT_EQ(status(0, 65536).ret, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_FALSE(s()->metadata_preallocation);
    test_co_run([&] { EXPECT_EQ(qcow2_detect_metadata_preallocation(q_), 0); });
}

TEST_F(Qcow2Request, copy_offload_from_a_compressed_cluster_is_refused)
{
    image(R"({"clusters": [{"guest": 0, "kind": "compressed", "fill": 2},
                           {"guest": 1, "kind": "data", "fill": 3}]})");
    test_block_driver_fill(proto_.get(), "bdrv_co_copy_range_from");
    test_block_driver_fill(proto_.get(), "bdrv_co_copy_range_to");
    int ret = 1;
    test_co_run([&] {
        ret = qcow2_co_copy_range_from(q_, nullptr, 0, q_->file, 0, 65536, (BdrvRequestFlags)0,
                                       (BdrvRequestFlags)0);
    });
    EXPECT_EQ(ret, -ENOTSUP);
    EXPECT_TRUE(file_calls_of("bdrv_co_copy_range").empty());

    /* A data cluster is copied from the file at its host offset. */
    uint64_t host = l2_word(1) & L2E_OFFSET_MASK;
    test_co_run([&] {
        ret = qcow2_co_copy_range_from(q_, nullptr, 65536, q_->file, 0x300000, 65536,
                                       (BdrvRequestFlags)0, (BdrvRequestFlags)0);
    });
    EXPECT_EQ(ret, 0);
    EXPECT_THAT(file_calls_of("bdrv_co_copy_range_from"),
                ElementsAre(string_printf(
                    "bdrv_co_copy_range_from(file, file, %lu, file, 3145728, 65536, 0x0, 0x0)",
                    (unsigned long)host)));
}

TEST_F(Qcow2Request, copy_offload_of_unallocated_clusters_copies_the_backing_node_or_zeros)
{
    image("{}");
    test_block_driver_fill(proto_.get(), "bdrv_co_pwrite_zeroes");
    test_block_driver_fill(proto_.get(), "bdrv_co_copy_range_to");
    TestBlockDriverPtr base = test_block_driver_make(TEST_DRIVER_PROTOCOL, "qcow2-base");
    test_block_driver_fill(base.get(), "bdrv_co_copy_range_from");
    BlockDriverState *b = test_node_new_sized(base.get(), "base", 65536 + 4096);
    BdrvChild *edge =
        test_child_link(q_, b, "backing", BDRV_CHILD_COW, BLK_PERM_READ_CONSISTENT);
    bdrv_unref(b);
    auto copy_from = [&](uint64_t offset, uint64_t bytes) {
        int ret = 1;
        test_co_run([&] {
            ret = qcow2_co_copy_range_from(q_, nullptr, offset, q_->file, 0x300000, bytes,
                                           (BdrvRequestFlags)0, (BdrvRequestFlags)0);
        });
        return ret;
    };
    /* Within the backing node's length: copied from it, cut at its end. */
    EXPECT_EQ(copy_from(65536, 65536), 0);
    EXPECT_THAT(test_block_driver_calls_starting(base.get(), "bdrv_co_copy_range_from"),
                ElementsAre("bdrv_co_copy_range_from(base, base, 65536, file, 3145728, 4096, "
                            "0x0, 0x0)"));
    /* The rest, past its end, and everything without it: zeros. */
    EXPECT_THAT(file_calls_of("bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(file, 3149824, 61440, 0x0)"));
    test_child_unlink(edge);
    test_block_calls_clear();
    EXPECT_EQ(copy_from(0, 65536), 0);
    EXPECT_THAT(file_calls_of("bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(file, 3145728, 65536, 0x0)"));
}

TEST_F(Qcow2Request, copy_offload_into_the_image_allocates_and_links_only_what_was_copied)
{
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    test_block_driver_fill(proto_.get(), "bdrv_co_copy_range_from");
    test_block_driver_fill(proto_.get(), "bdrv_co_copy_range_to");
    auto copy_to = [&](uint64_t offset) {
        int ret = 1;
        test_co_run([&] {
            ret = qcow2_co_copy_range_to(q_, q_->file, 0x300000, nullptr, offset, 65536,
                                         (BdrvRequestFlags)0, (BdrvRequestFlags)0);
        });
        return ret;
    };

    test_block_driver_answer(proto_.get(), "bdrv_co_copy_range_to", {-EIO});
    EXPECT_EQ(copy_to(2 * 65536), -EIO);
    EXPECT_EQ(l2_word(2), 0u);
    EXPECT_TRUE(YLIST_EMPTY(&s()->cluster_allocs));

    test_block_calls_clear();
    EXPECT_EQ(copy_to(3 * 65536), 0);
    uint64_t host = l2_word(3) & L2E_OFFSET_MASK;
    EXPECT_EQ(qcow2_get_cluster_type(q_, l2_word(3)), QCOW2_CLUSTER_DATA);
    EXPECT_THAT(file_calls_of("bdrv_co_copy_range_to"),
                ElementsAre(string_printf(
                    "bdrv_co_copy_range_to(file, file, 3145728, file, %lu, 65536, 0x0, 0x0)",
                    (unsigned long)host)));
    ASSERT_EQ(qcow2_flush_caches(q_), 0);
    EXPECT_THAT(fixture_refcount_check(), HasSubstr(R"("mismatch": [])"));
}

TEST_F(Qcow2Request, vm_state_lives_past_the_guest_disk)
{
    image("{}");
    s()->vm_state_l1_index = 1; /* one L2 table maps the 1 MiB disk */
    std::vector<uint8_t> state = text(100000, 7), back(100000);
    int ret = 1;
    test_co_run([&] {
        struct iovec iov;
        YOVAIOVector yiov;
        yova_iovec_init_buf(&yiov, &iov, state.data(), state.size());
        ret = qcow2_co_save_vmstate(q_, &yiov, 4096);
    });
    ASSERT_EQ(ret, 0);
    test_co_run([&] {
        struct iovec iov;
        YOVAIOVector yiov;
        yova_iovec_init_buf(&yiov, &iov, back.data(), back.size());
        ret = qcow2_co_load_vmstate(q_, &yiov, 4096);
    });
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(back, state);
    EXPECT_EQ(read(0, 1 << 20), filled(1 << 20, 0));
    EXPECT_EQ(file_calls_of("bdrv_co_debug_event(file, vmstate_save)").size(), 1u);
    EXPECT_EQ(file_calls_of("bdrv_co_debug_event(file, vmstate_load)").size(), 1u);
}

/* ---- libqcow reads what the request path wrote ---- */

/* Prints the first len guest bytes of the image as hex, with a password when given. */
constexpr char PYQCOW_READ_WITH_PASSWORD[] = R"(
import sys, pyqcow
f = pyqcow.file()
if len(sys.argv) > 3:
    f.set_password(sys.argv[3])
f.open(sys.argv[1])
print(f.read_buffer_at_offset(int(sys.argv[2]), 0).hex())
f.close()
)";

/* Guest writes of every kind an outside reader checks, and the content they leave. */
class Qcow2RequestWorkload : public Qcow2Request {
protected:
    /*
     * Guest writes of every kind the readers take: in place, allocating,
     * copying, compressed. Whole sectors, as the block layer hands them to
     * an encrypted node.
     */
    std::vector<uint8_t> write_workload(bool compressed)
    {
        std::vector<uint8_t> want = filled(65536, 1);
        want.resize(1 << 20, 0);
        auto put = [&](uint64_t offset, const std::vector<uint8_t> &data) {
            EXPECT_EQ(write(offset, data), 0);
            std::copy(data.begin(), data.end(), want.begin() + offset);
        };
        put(3072, text(70656, 1));                 /* in place, on into a new cluster */
        put(3 * 65536 + 512, text(512, 2));        /* copy-on-write on both sides */
        put(6 * 65536, text(3 * 65536 + 4096, 3)); /* several pieces in a pool */
        if (compressed) {
            std::vector<uint8_t> c = text(2 * 65536, 4);
            EXPECT_EQ(write_compressed(12 * 65536, c), 0);
            std::copy(c.begin(), c.end(), want.begin() + 12 * 65536);
        }
        EXPECT_EQ(read(0, want.size()), want);
        EXPECT_EQ(qcow2_flush_caches(q_), 0);
        return want;
    }
};

class Qcow2RequestPeer : public Qcow2RequestWorkload {
protected:
    void SetUp() override
    {
        Qcow2RequestWorkload::SetUp();
        REQUIRE_PYTHON_MODULE("pyqcow", "python3-libqcow");
        host_file_ = true;
    }

    /* Where libqcow's reading of the image first differs from want (want.size(): nowhere). */
    size_t pyqcow_mismatch(const std::vector<uint8_t> &want, const char *password = nullptr)
    {
        std::vector<std::string> args = {path_, std::to_string(want.size())};
        if (password) {
            args.push_back(password);
        }
        PeerResult r = run_python(PYQCOW_READ_WITH_PASSWORD, args);
        EXPECT_TRUE(r.ok()) << r;
        std::string want_hex = hex(want.data(), want.size());
        std::string got = r.out.substr(0, want_hex.size());
        return (std::mismatch(got.begin(), got.end(), want_hex.begin()).first - got.begin()) /
               2;
    }
};

TEST_F(Qcow2RequestPeer, libqcow_reads_back_what_guest_and_compressed_writes_stored)
{
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    std::vector<uint8_t> want = write_workload(true);
    EXPECT_EQ(qcow2_get_cluster_type(q_, l2_word(12)), QCOW2_CLUSTER_COMPRESSED);
    EXPECT_EQ(pyqcow_mismatch(want), want.size());
    EXPECT_EQ(fixture_content(), want);
    EXPECT_THAT(fixture_refcount_check(), HasSubstr(R"("mismatch": [])"));
}

TEST_F(Qcow2RequestPeer, libqcow_decrypts_what_writes_to_a_legacy_aes_image_stored)
{
    use_key(YCRYPTO_BLOCK_FORMAT_QCOW);
    image(string_printf(R"({"encryption": {"format": "aes", "password": "%s"},
                            "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})",
                        PASSWORD));
    std::vector<uint8_t> want = write_workload(false);
    EXPECT_EQ(pyqcow_mismatch(want, PASSWORD), want.size());
    EXPECT_EQ(fixture_content(true), want);
}

/* ---- cryptsetup and python3-cryptography decrypt what writes to a LUKS image stored ---- */

/*
 * Decrypts, with the volume key read from standard input (hex), each
 * HOST:LENGTH range of the image at argv[1] the way a LUKS1 aes-xts-plain64
 * payload is: every 512-byte sector on its own, its number as the tweak.
 * Prints one line of hex per range.
 */
constexpr char XTS_DECRYPT[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = bytes.fromhex(sys.stdin.read().strip())
img = open(sys.argv[1], "rb").read()
for arg in sys.argv[2:]:
    host, length = (int(x) for x in arg.split(":"))
    plain = b""
    for sector in range(host // 512, (host + length) // 512):
        d = Cipher(algorithms.AES(key), modes.XTS(sector.to_bytes(16, "little"))).decryptor()
        plain += d.update(img[sector * 512:(sector + 1) * 512]) + d.finalize()
    print(plain.hex())
)";

class Qcow2RequestLuksPeer : public Qcow2RequestWorkload {
protected:
    void SetUp() override
    {
        Qcow2RequestWorkload::SetUp();
        REQUIRE_PEER("cryptsetup");
    }
};

TEST_F(Qcow2RequestLuksPeer, cryptsetup_and_python_cryptography_decrypt_what_writes_stored)
{
    use_key(YCRYPTO_BLOCK_FORMAT_LUKS);
    std::string manifest =
        image(string_printf(R"({"encryption": {"format": "luks", "password": "%s"},
                                "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})",
                            PASSWORD));
    std::vector<uint8_t> want = write_workload(false);

    /* The header, carved out where the image's pointer extension says it lies. */
    std::vector<uint8_t> file = file_bytes();
    uint64_t at = s()->crypto_header.offset, len = s()->crypto_header.length;
    ASSERT_GT(at, 0u);
    ASSERT_LE(at + len, file.size());
    std::string header = dir_.path("header.luks"), key_file = dir_.path("passphrase");
    ASSERT_TRUE(
        g_file_set_contents(header.c_str(), (const char *)file.data() + at, len, nullptr));
    ASSERT_TRUE(g_file_set_contents(key_file.c_str(), PASSWORD, -1, nullptr));
    PeerResult dump = run_peer(
        {"cryptsetup", "luksDump", "--dump-volume-key", "-q", "--key-file", key_file, header});
    ASSERT_TRUE(dump.ok()) << dump;
    std::string key = luks_dumped_key(dump.out);
    /* The key the image was made with (cryptsetup made the header for it). */
    EXPECT_THAT(manifest, HasSubstr("\"volume_key\": \"" + key + "\""));

    /* Every data cluster, the ones our writes allocated among them. */
    std::vector<std::string> args = {path_};
    std::vector<int> guest;
    for (int i = 0; i < 16; i++) {
        uint64_t word = l2_word(i);
        if (qcow2_get_cluster_type(q_, word) == QCOW2_CLUSTER_DATA) {
            guest.push_back(i);
            args.push_back(
                string_printf("%llu:65536", (unsigned long long)(word & L2E_OFFSET_MASK)));
        }
    }
    ASSERT_THAT(guest, ElementsAre(0, 1, 3, 6, 7, 8, 9));
    PeerResult r = run_python(XTS_DECRYPT, args, {.input = key});
    ASSERT_TRUE(r.ok()) << r;
    g_auto(GStrv) lines = g_strsplit(r.out.c_str(), "\n", -1);
    ASSERT_GE(g_strv_length(lines), guest.size());
    for (size_t i = 0; i < guest.size(); i++) {
        SCOPED_TRACE(guest[i]);
        EXPECT_EQ(lines[i], hex(want.data() + guest[i] * 65536, 65536));
    }
}

} // namespace

} // namespace qcow2_request_test
