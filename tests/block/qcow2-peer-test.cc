/*
 * The qcow2 header writer checked from outside: images of the fixture
 * module are rewritten by qcow2_update_header from a state that mirrors
 * their header, then read by libqcow (`qcowinfo` of libqcow-utils, and
 * python3-libqcow under /usr/bin/python3), an independent reader. It must
 * report the version, size and backing file we wrote, read the guest
 * bytes it read before, and refuse the feature words and header lengths
 * it does not support, which checks where our writer puts them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "block/qcow2-internal.h"
#include "tests/support/error.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/yobject-json.h"

namespace {

using testing::HasSubstr;

/* Prints the first len guest bytes of the image as hex. */
constexpr char PYQCOW_READ[] = R"(
import sys, pyqcow
f = pyqcow.file()
f.open(sys.argv[1])
print(f.read_buffer(int(sys.argv[2])).hex())
f.close()
)";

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
        {0, 2, 0, 0, 0, "compatible features flags"},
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

} // namespace
