/*
 * The qcow2 header writer checked from outside: images of the fixture
 * module are rewritten by qcow2_update_header from a state that mirrors
 * their header, then read by libqcow (`qcowinfo` of libqcow-utils, and
 * python3-libqcow under /usr/bin/python3), an independent reader. It must
 * report the version, size and backing file we wrote, read the guest
 * bytes it read before, and refuse the feature words and header lengths
 * it does not support, which checks where our writer puts them.
 *
 * Guest writes that allocate and copy clusters leave an image libqcow reads
 * back as the bytes written. (libqcow does not honour the zero flag: it
 * reads a zero cluster's offset bits as data, so discards and zero writes
 * are checked against the fixture module only.)
 *
 * The LUKS header pointer extension, with a LUKS1 header that cryptsetup
 * formatted copied into a fixture image, opens the header through the
 * driver's read callback.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "crypto/block-messages.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"
#include "tests/support/yom.h"

namespace qcow2_peer_test {

namespace {

using testing::HasSubstr;

class Qcow2Peer : public Qcow2NodeTest {
protected:
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        REQUIRE_PEER("qcowinfo");
        REQUIRE_PYTHON_MODULE("pyqcow", "python3-libqcow");
    }

    /*
     * Writes the fixture image of spec and opens "q" over it with a state
     * holding what its header says, as open would leave it.
     */
    void open_fixture(const std::string &spec)
    {
        write_fixture_image(spec);
        YRef<YDict> h = test_json_dict(parse_fixture_image().c_str());
        ASSERT_TRUE(h);
        int cluster_bits = ydict_get_int(h.get(), "cluster_bits");
        open_node(cluster_bits);
        BDRVQcow2State *st = s();
        st->qcow_version = ydict_get_int(h.get(), "version");
        st->l1_size = ydict_get_int(h.get(), "l1_size");
        st->l1_table_offset = ydict_get_int(h.get(), "l1_table_offset");
        st->refcount_table_offset = ydict_get_int(h.get(), "refcount_table_offset");
        st->refcount_table_size = ydict_get_int(h.get(), "refcount_table_clusters")
                                  << (cluster_bits - 3);
        st->incompatible_features = ydict_get_int(h.get(), "incompatible");
        st->compatible_features = ydict_get_int(h.get(), "compatible");
        st->autoclear_features = ydict_get_int(h.get(), "autoclear");
        st->compression_type = (Qcow2CompressionType)ydict_get_int(h.get(), "compression_type");
        q_->total_sectors = ydict_get_int(h.get(), "size") / BDRV_SECTOR_SIZE;
        if (ydict_haskey(h.get(), "backing_file")) {
            st->image_backing_file = g_strdup(ydict_get_str(h.get(), "backing_file"));
        }
        int64_t end = ydict_get_int(h.get(), "backing_file_offset");
        ASSERT_EQ(qcow2_read_extensions(q_, ydict_get_int(h.get(), "header_length"),
                                        end ? end : st->cluster_size, nullptr, 0, nullptr,
                                        &error_abort),
                  0);
    }

    PeerResult qcowinfo() { return run_peer({"qcowinfo", path_}); }

    std::string guest_bytes(int64_t len)
    {
        PeerResult r = run_python(PYQCOW_READ, {path_, std::to_string(len)});
        EXPECT_TRUE(r.ok()) << r;
        return r.out;
    }
};

/* Data in clusters 0 and 2, a compressed cluster 3; clusters 1 and 4 on unallocated. */
constexpr char CLUSTERS[] = R"("clusters": [{"guest": 0, "kind": "data", "fill": 17},
    {"guest": 2, "kind": "data", "fill": 34},
    {"guest": 3, "kind": "compressed", "fill": 51, "payload_shift": 256}])";

TEST_F(Qcow2Peer, rewritten_version_2_header_reads_the_same)
{
    open_fixture(std::string(R"({"version": 2, "cluster_bits": 12, "size": 65536, )") +
                 CLUSTERS + "}");
    std::string before = guest_bytes(65536);
    ASSERT_EQ(qcow2_update_header(q_), 0);

    PeerResult r = qcowinfo();
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_THAT(r.out, HasSubstr("Format version\t\t: 2\n"));
    EXPECT_THAT(r.out, HasSubstr("(65536 bytes)"));
    EXPECT_EQ(guest_bytes(65536), before);
    EXPECT_EQ(before.substr(0, 8), "11111111");
}

TEST_F(Qcow2Peer, rewritten_version_3_header_reads_the_same)
{
    open_fixture(std::string(R"({"version": 3, "cluster_bits": 16, "size": 1048576,
        "extensions": [{"kind": "raw", "magic": 305419896, "data": "0102"}], )") +
                 CLUSTERS + "}");
    std::string before = guest_bytes(4 * 65536);
    ASSERT_EQ(qcow2_update_header(q_), 0);

    PeerResult r = qcowinfo();
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_THAT(r.out, HasSubstr("Format version\t\t: 3\n"));
    EXPECT_THAT(r.out, HasSubstr("(1048576 bytes)"));
    EXPECT_EQ(guest_bytes(4 * 65536), before);
    EXPECT_EQ(before.substr(3 * 131072, 8), "33333333");
}

TEST_F(Qcow2Peer, backing_file_name_we_write_is_the_one_reported)
{
    open_fixture(R"({"version": 3, "backing_file": "old.img"})");
    g_free(s()->image_backing_file);
    s()->image_backing_file = g_strdup("a/new-base.qcow2");
    s()->image_backing_format = g_strdup("qcow2");
    ASSERT_EQ(qcow2_update_header(q_), 0);
    PeerResult r = qcowinfo();
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_THAT(r.out, HasSubstr("Backing filename\t: a/new-base.qcow2\n"));
}

TEST_F(Qcow2Peer, feature_words_land_where_the_reader_looks)
{
    struct {
        uint64_t incompat;
        uint64_t compat;
        uint64_t autoclear;
        int compression;
        size_t unknown_fields;
        const char *refusal; /* null: accepted */
    } cases[] = {
        {QCOW2_INCOMPAT_DIRTY, QCOW2_COMPAT_LAZY_REFCOUNTS, 3, 0, 0, nullptr},
        {QCOW2_INCOMPAT_COMPRESSION, 0, 0, 1, 0,
         "unsupported incompatible features flags: 0x00000008"},
        {QCOW2_INCOMPAT_CORRUPT, 0, 0, 0, 0,
         "unsupported incompatible features flags: 0x00000002"},
        {0, 2, 0, 0, 0, "unsupported compatible features flags: 0x00000002"},
        {0, 0, 0, 0, 8, "unsupported file header size: 120"},
    };
    for (const auto &c : cases) {
        open_fixture("{}");
        s()->incompatible_features = c.incompat;
        s()->compatible_features = c.compat;
        s()->autoclear_features = c.autoclear;
        s()->compression_type = (Qcow2CompressionType)c.compression;
        s()->unknown_header_fields_size = c.unknown_fields;
        s()->unknown_header_fields = g_malloc0(c.unknown_fields);
        ASSERT_EQ(qcow2_update_header(q_), 0);
        PeerResult r = qcowinfo();
        if (c.refusal) {
            EXPECT_FALSE(r.ok()) << r;
            EXPECT_THAT(r.err + r.out, HasSubstr(c.refusal)) << r;
        } else {
            EXPECT_TRUE(r.ok()) << r;
        }
        close_node();
    }
}

TEST_F(Qcow2Peer, fixture_headers_read_as_libqcow_reads_them)
{
    /* The fixture module checked by the same reader: what it accepts and refuses. */
    struct {
        const char *spec;
        const char *refusal; /* null: accepted */
    } cases[] = {
        {R"({"version": 3, "header_length": 104})", nullptr},
        {R"({"version": 3, "header_length": 112})", nullptr},
        {R"({"version": 3, "header_length": 120, "unknown_fields": "0102030405060708"})",
         "unsupported file header size: 120"},
        {R"({"version": 2, "backing_file": "b.img", "extensions": [
            {"kind": "backing_format", "name": "raw"}]})",
         nullptr},
        {R"({"incompatible": 1, "compatible": 1, "autoclear": 3, "extensions": [
            {"kind": "feature_table"}, {"kind": "raw", "magic": 305419896, "data": "aa"},
            {"kind": "bitmaps", "nb_bitmaps": 1, "directory_size": 64, "directory_offset": 327680}]})",
         nullptr},
        {R"({"extended_l2": true})", "unsupported incompatible features flags: 0x00000010"},
        {R"({"incompatible": 4, "extensions": [{"kind": "data_file", "name": "d.raw"}]})",
         "unsupported incompatible features flags: 0x00000004"},
    };
    for (const auto &c : cases) {
        write_fixture_image(c.spec);
        PeerResult r = qcowinfo();
        if (c.refusal) {
            EXPECT_FALSE(r.ok()) << c.spec;
            EXPECT_THAT(r.err + r.out, HasSubstr(c.refusal)) << c.spec;
        } else {
            EXPECT_TRUE(r.ok()) << c.spec << r;
        }
    }
}

/* ---- LUKS header inside the image ---- */

class Qcow2Luks : public Qcow2NodeTest {
protected:
    /* Where the fixture image keeps the LUKS header: past its own clusters. */
    static constexpr uint64_t LUKS_OFFSET = 0x100000;

    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        REQUIRE_PEER("cryptsetup");
        yom_test_init();
        secrets_.add("pw", "qcow2 keeps me");
        secrets_.add("wrong", "not the one");
        ASSERT_NO_FATAL_FAILURE(format_luks());
    }

    /* A LUKS1 volume by cryptsetup; header_ holds its header area. */
    void format_luks()
    {
        std::string vol = dir_.path("luks.img"), pw = dir_.path("pw");
        std::string zeros(4 << 20, '\0'), text = "qcow2 keeps me";
        ASSERT_TRUE(g_file_set_contents(vol.c_str(), zeros.data(), zeros.size(), nullptr));
        ASSERT_TRUE(g_file_set_contents(pw.c_str(), text.data(), text.size(), nullptr));
        PeerResult r = run_peer({"cryptsetup", "luksFormat", "--type", "luks1", "-q",
                                 "--pbkdf-force-iterations", "1000", "--key-file", pw, vol});
        ASSERT_TRUE(r.ok()) << r;
        std::vector<uint8_t> bytes = qcow2_test_file_bytes(vol);
        ASSERT_GE(bytes.size(), 108u);
        uint64_t payload = (uint64_t)qcow2_ld_be32(&bytes[104]) * 512;
        ASSERT_LE(payload, bytes.size());
        header_.assign(bytes.begin(), bytes.begin() + payload);
    }

    /* The fixture image with the header copied at LUKS_OFFSET, "q" open over it. */
    void open_image(const char *secret, int flags = BDRV_O_RDWR)
    {
        write_fixture_image(string_printf(R"({"crypt_method": 2, "extensions": [
            {"kind": "luks", "offset": %lu, "length": %zu}]})",
                                          (unsigned long)LUKS_OFFSET, header_.size()));
        int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, header_.data(), header_.size(), LUKS_OFFSET),
                  (ssize_t)header_.size());
        close(fd);
        open_node(16, flags);
        s()->crypt_method_header = QCOW2_CRYPT_LUKS;
        s()->crypto_opts = g_new0(YCryptoBlockOpenOptions, 1);
        s()->crypto_opts->format = YCRYPTO_BLOCK_FORMAT_LUKS;
        s()->crypto_opts->u.luks.key_secret = g_strdup(secret);
    }

    void TearDown() override
    {
        if (q_) {
            yapi_free_YCryptoBlockOpenOptions(s()->crypto_opts);
        }
        Qcow2NodeTest::TearDown();
    }

    int read_extensions(Error **errp)
    {
        return qcow2_read_extensions(q_, 112, 65536, nullptr, s()->flags, nullptr, errp);
    }

    TestSecrets secrets_;
    std::vector<uint8_t> header_;
};

TEST_F(Qcow2Luks, the_pointer_opens_the_header_with_the_right_secret)
{
    open_image("pw");
    ASSERT_EQ(read_extensions(&error_abort), 0);
    EXPECT_NE(s()->crypto, nullptr);
    EXPECT_EQ(s()->crypto_header.offset, LUKS_OFFSET);
    EXPECT_EQ(s()->crypto_header.length, header_.size());
    /* What the reads took was the copied header, at the pointer's offset. */
    EXPECT_THAT(
        test_block_driver_calls_starting(proto_.get(), "bdrv_co_preadv_part(file, 1048576,"),
        testing::Not(testing::IsEmpty()));
}

TEST_F(Qcow2Luks, a_wrong_secret_fails)
{
    open_image("wrong");
    Error *err = nullptr;
    EXPECT_EQ(read_extensions(&err), -EINVAL);
    EXPECT_EQ(take_error(err), YCRYPTO_LUKS_MSG_BAD_PASSWORD);
    EXPECT_EQ(s()->crypto, nullptr);
}

TEST_F(Qcow2Luks, without_io_no_secret_is_needed)
{
    open_image(nullptr, BDRV_O_RDWR | BDRV_O_NO_IO);
    ASSERT_EQ(read_extensions(&error_abort), 0);
    EXPECT_NE(s()->crypto, nullptr);
}

TEST_F(Qcow2Luks, the_callback_reads_only_inside_the_pointer)
{
    open_image("pw");
    s()->crypto_header.offset = LUKS_OFFSET;
    s()->crypto_header.length = header_.size();
    uint8_t buf[8];
    ASSERT_EQ(qcow2_crypto_hdr_read_func(nullptr, header_.size() - 8, buf, 8, q_, &error_abort),
              0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8),
              std::vector<uint8_t>(header_.end() - 8, header_.end()));
    Error *err = nullptr;
    EXPECT_EQ(qcow2_crypto_hdr_read_func(nullptr, header_.size() - 4, buf, 8, q_, &err), -1);
    EXPECT_EQ(take_error(err), QCOW2_MSG_CRYPTO_OUTSIDE);
    test_block_driver_fail(proto_.get(), "bdrv_co_preadv_part", EIO);
    EXPECT_EQ(qcow2_crypto_hdr_read_func(nullptr, 0, buf, 8, q_, &err), -1);
    EXPECT_EQ(take_error(err), std::string(QCOW2_MSG_CRYPTO_HDR_READ) + ": " + strerror(EIO));
}

TEST_F(Qcow2Peer, allocating_and_copying_writes_read_back_through_libqcow)
{
    write_fixture_image(R"({"cluster_bits": 16, "size": 1048576, "clusters": [
        {"guest": 1, "kind": "data", "fill": 17}, {"guest": 6, "kind": "data", "fill": 34}]})");
    open_image();
    install_reader();
    std::vector<uint8_t> want(1 << 20, 0);
    std::fill_n(want.begin() + 65536, 65536, 17);
    std::fill_n(want.begin() + 6 * 65536, 65536, 34);
    auto write = [&](uint64_t offset, size_t size, uint8_t fill) {
        std::vector<uint8_t> data(size, fill);
        test_co_run([&] { EXPECT_EQ(guest_write(offset, data.data(), size), 0); });
        std::fill_n(want.begin() + offset, size, fill);
    };
    write(3000, 70000, 0x41);          /* into cluster 0, on into allocated cluster 1 */
    write(3 * 65536 + 512, 512, 0x42); /* copy-on-write around it */
    write(8 * 65536, 3 * 65536, 0x43);
    ASSERT_EQ(qcow2_flush_caches(q_), 0);

    const std::string want_hex = hex(want.data(), want.size());
    EXPECT_EQ(fixture_guest_content(), want);
    std::string got = guest_bytes(want.size()).substr(0, want_hex.size());
    size_t at = std::mismatch(got.begin(), got.end(), want_hex.begin()).first - got.begin();
    EXPECT_EQ(at, want_hex.size()) << "libqcow reads other guest bytes from byte " << at / 2;
}

} // namespace

} // namespace qcow2_peer_test
