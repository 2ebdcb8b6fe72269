/*
 * Creating and measuring qcow2 images: the size arithmetic (refcount
 * metadata fixed point, fully allocated size), the measuring slot, the
 * refusals of creation from schema options and from the legacy option
 * list in the order creation checks them, and the legacy list's
 * conversion to schema options, with the clean-up of a failed legacy
 * creation. Images are made in host files of a temporary directory and
 * read back by the fixture module (tests/support/fixtures/qcow2.py).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/graph/create-messages.h"
#include "block/graph/image-file.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/formats/qcow2/qcow2.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/build-paths.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/luks-image.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yobject/block-ydict.h"

namespace qcow2_create_test {

namespace {

// The tests drive the driver's size functions and its measure and create slots directly, and run
// the I/O interpreter as a separate process for the front end. Creation takes two routes to one
// result: a schema record over an already open node named "f", or the legacy option text with a
// path. A table of refusals is shared by both routes, so a rule and its message are written down
// once. Images that were made are then read back from the host file, as JSON from the fixture
// module or as raw bytes. The fixture classes build on each other: the image tests add readers to
// the creation helpers, which rest on the common format kit.
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr int64_t GiB = 1024 * MiB;
constexpr int64_t TiB = 1024 * GiB;

/* ---- Size arithmetic ---- */

TEST(Qcow2Size, refcount_metadata_size_of_a_small_image)
{
    // With 64 KiB clusters and 16-bit counts a block holds 65536 * 8 / 16 = 32768 counts, so 1000
    // clusters need one block and one table cluster: 2 * 65536 = 131072 bytes. There is so much
    // room left that the generous mode adds nothing.
    for (bool generous : {false, true}) {
        uint64_t blocks = 0;
        EXPECT_EQ(qcow2_refcount_metadata_size(1000, 65536, 4, generous, &blocks), 131072)
            << generous;
        EXPECT_EQ(blocks, 1u) << generous;
    }
    // No clusters need no metadata at all, not even a minimum block and table. The call also shows
    // that the block count is an optional result: a null pointer is accepted for it.
    EXPECT_EQ(qcow2_refcount_metadata_size(0, 65536, 4, false, nullptr), 0);
}

/*
 * The result counts every cluster, its own included, and is the least that
 * does: one block fewer, or one table cluster fewer, would not do.
 */
TEST(Qcow2Size, refcount_metadata_size_is_the_least_fixed_point)
{
    struct Case {
        int64_t clusters;
        size_t cluster_size;
        int order;
    };
    // The pair 255 and 256 at 512 bytes sits at the edge of one block, which holds 256 counts
    // there. 255 clusters would fit by themselves, but with one block and one table cluster the
    // sum is 257, so two blocks are needed. The other cases vary the count width (order 0 is 1
    // bit, order 6 is 64 bits) and reach sizes where the table takes several clusters.
    const Case cases[] = {
        {1, 512, 4},           {255, 512, 4},      {256, 512, 4},      {100000, 512, 4},
        {100000, 512, 0},      {3000000, 512, 6},  {1 << 20, 4096, 4}, {1LL << 30, 65536, 4},
        {123456789, 65536, 1}, {5000, 2 * MiB, 6},
    };
    for (const Case &c : cases) {
        uint64_t blocks;
        int64_t bytes =
            qcow2_refcount_metadata_size(c.clusters, c.cluster_size, c.order, false, &blocks);
        // The order is the base-2 logarithm of the count's width in bits, so shifting the
        // cluster's bits right by it divides by the width: 512 * 8 >> 4 = 256 counts of 16 bits.
        uint64_t per_block = c.cluster_size * 8 >> c.order;
        // Table entries are 8-byte offsets, one for a block: a 512-byte table cluster reaches 64
        // blocks, a 64 KiB one 8192.
        uint64_t per_table = c.cluster_size / 8;
        // The function reports bytes for blocks and table together and the blocks apart, so the
        // table's clusters come out by subtraction. For 2^30 clusters of 64 KiB that is 32770
        // blocks and 5 table clusters.
        uint64_t table = bytes / c.cluster_size - blocks;
        uint64_t counted = c.clusters + blocks + table;
        SCOPED_TRACE(string_printf("%ld clusters of %zu, order %d", (long)c.clusters,
                                   c.cluster_size, c.order));
        // The two lower bounds show that the result is enough: the blocks have a count for each
        // cluster including the metadata itself, and the table has an entry for each block. The
        // equality and the upper bound after them show that it is not more than enough.
        EXPECT_GE(blocks * per_block, counted);
        EXPECT_GE(table * per_table, blocks);
        EXPECT_EQ(table, DIV_ROUND_UP(blocks, per_table));
        /* One block fewer cannot count even the clusters it would have to. */
        EXPECT_LT((blocks - 1) * per_block, c.clusters + (blocks - 1) + table);

        /* The generous count covers at least the same, plus half the table's clusters. */
        uint64_t generous_blocks;
        // Only the block count is compared here, so the returned size is dropped. With 5 table
        // clusters the bound below asks for room for 3 more clusters, half of 5 rounded up.
        qcow2_refcount_metadata_size(c.clusters, c.cluster_size, c.order, true,
                                     &generous_blocks);
        EXPECT_GE(generous_blocks * per_block, c.clusters + DIV_ROUND_UP(table, 2));
        EXPECT_GE(generous_blocks, blocks);
    }
}

TEST(Qcow2Size, fully_allocated_size)
{
    // An empty image still has three clusters of 64 KiB: the header, the refcount table and one
    // refcount block. 3 * 65536 = 196608.
    EXPECT_EQ(qcow2_calc_prealloc_size(0, 65536, 4, false), 196608);
    // 1 GiB adds an L1 table cluster and two L2 tables, as an L2 table of 8192 entries maps 8192 *
    // 64 KiB = 512 MiB. That makes six metadata clusters: 1073741824 + 6 * 65536 = 1074135040.
    EXPECT_EQ(qcow2_calc_prealloc_size(GiB, 65536, 4, false), 1074135040);
    // Extended L2 entries take 16 bytes, so a table maps only 256 MiB and 1 GiB needs four of
    // them. Eight metadata clusters give 1073741824 + 8 * 65536 = 1074266112.
    EXPECT_EQ(qcow2_calc_prealloc_size(GiB, 65536, 4, true), 1074266112);
    /* A partial last cluster is allocated whole. */
    EXPECT_EQ(qcow2_calc_prealloc_size(GiB - 1, 65536, 4, false), 1074135040);
}

/* ---- Measuring ---- */

class Qcow2Measure : public FormatKitTest {
protected:
    /* Measures with the legacy options of text ("size=1G,..."); null with the reason in err_. */
    BlockMeasureInfo *measure(const char *text, BlockDriverState *source = nullptr)
    {
        // Parsing aborts on error, so the option text has to be acceptable to the option list
        // itself. A value the tests expect to be refused must therefore get through the parser and
        // fail in the measuring slot.
        YovaOpts *opts = yova_opts_create(bdrv_qcow2.create_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(yova_opts_do_parse(opts, text, nullptr, &error_abort));
        BlockMeasureInfo *info = bdrv_qcow2.bdrv_measure(opts, source, &err_.err);
        yova_opts_del(opts);
        // Results stay owned by the fixture until TearDown, which lets a test hold several of them
        // and compare their sizes. Tests must not free them. A refused measurement returns null
        // and is not recorded.
        if (info) {
            infos_.push_back(info);
        }
        return info;
    }

    void TearDown() override
    {
        for (BlockMeasureInfo *info : infos_) {
            yapi_free_BlockMeasureInfo(info);
        }
        FormatKitTest::TearDown();
    }

    // Holds the error of the last failed measurement. It is not emptied by measure(), so a test
    // that goes on after a refusal has to clear it first.
    ErrorCatch err_;
    std::vector<BlockMeasureInfo *> infos_;
};

TEST_F(Qcow2Measure, empty_images_by_option)
{
    struct Case {
        const char *options;
        int64_t required, fully_allocated;
    };
    // Without data, "required" is the metadata alone: 1074135040 - 1073741824 = 393216, the six
    // clusters of a 1 GiB image. Preallocating only metadata does not change it, while falloc and
    // full raise it to the fully allocated size. The second case spells out values that give the
    // same figures as the defaults.
    const Case cases[] = {
        {"size=1G", 393216, 1074135040},
        {"size=1G,cluster_size=64k,refcount_bits=16,compat=1.1", 393216, 1074135040},
        {"size=1G,extended_l2=on", 1074266112 - GiB, 1074266112},
        {"size=1G,preallocation=off", 393216, 1074135040},
        {"size=1G,preallocation=metadata", 393216, 1074135040},
        {"size=1G,preallocation=falloc", 1074135040, 1074135040},
        {"size=1G,preallocation=full", 1074135040, 1074135040},
        /* A backing file matters only with a source. */
        {"size=1G,backing_file=base.img", 393216, 1074135040},
        {"size=0", 196608, 196608},
        {"size=1G,compat=0.10", 393216, 1074135040},
    };
    for (const Case &c : cases) {
        BlockMeasureInfo *info = measure(c.options);
        ASSERT_NE(info, nullptr) << c.options << ": " << err_.text();
        EXPECT_EQ(info->required, c.required) << c.options;
        EXPECT_EQ(info->fully_allocated, c.fully_allocated) << c.options;
        EXPECT_FALSE(info->has_bitmaps) << c.options;
    }
}

TEST_F(Qcow2Measure, refusals)
{
    struct Case {
        const char *options;
        std::string error;
    };
    // Three cases break this rule in different ways: 768 is not a power of two, 4M lies above the
    // range and 256 below it.
    const std::string cluster_size = string_printf(QCOW2_MSG_CREATE_CLUSTER_SIZE, 512, 2048);
    // The second size is 2^51 + 65536, one cluster past the largest image of 64 KiB clusters: the
    // extra cluster needs another L2 table and with it an L1 entry beyond 2^22. Note that
    // measuring refuses "v2" and "v3" as compat values, although legacy creation takes both.
    const Case cases[] = {
        {"size=1T,cluster_size=512", QCOW2_MSG_MEASURE_TOO_LARGE},
        {"size=2251799813750784", QCOW2_MSG_MEASURE_TOO_LARGE},
        {"size=1G,cluster_size=768", cluster_size},
        {"size=1G,cluster_size=4M", cluster_size},
        {"size=1G,cluster_size=256", cluster_size},
        {"size=1G,cluster_size=4k,extended_l2=on",
         string_printf(QCOW2_MSG_CREATE_EXTL2_CLUSTER_SIZE, 16384)},
        {"size=1G,compat=v3", string_printf(QCOW2_MSG_MEASURE_COMPAT, "v3")},
        {"size=1G,compat=v2", string_printf(QCOW2_MSG_MEASURE_COMPAT, "v2")},
        {"size=1G,refcount_bits=0", QCOW2_MSG_CREATE_REFCOUNT_WIDTH},
        {"size=1G,refcount_bits=3", QCOW2_MSG_CREATE_REFCOUNT_WIDTH},
        {"size=1G,refcount_bits=128", QCOW2_MSG_CREATE_REFCOUNT_WIDTH},
        {"size=1G,compat=0.10,refcount_bits=8", QCOW2_MSG_MEASURE_REFCOUNT_V2},
        {"size=1G,preallocation=some", "invalid parameter value: some"},
    };
    for (const Case &c : cases) {
        // The catch still holds the refusal of the case before; without clearing it, that text
        // could be taken for this case's message.
        err_.clear();
        EXPECT_EQ(measure(c.options), nullptr) << c.options;
        EXPECT_EQ(err_.text(), c.error) << c.options;
    }
}

TEST_F(Qcow2Measure, largest_image_of_64k_clusters)
{
    /* 2^51 bytes need exactly the largest L1 table: 2^22 entries of 8 bytes. */
    BlockMeasureInfo *info = measure("size=2251799813685248");
    // An L2 table of 64 KiB maps 2^29 bytes, so 2^51 bytes take 2^22 of them. The refusals test
    // has the size one cluster above this, so the two together pin the limit from both sides.
    ASSERT_NE(info, nullptr) << err_.text();
    EXPECT_EQ(info->fully_allocated, qcow2_calc_prealloc_size(1LL << 51, 65536, 4, false));
    /* 1 TiB in 512-byte clusters needs 2^25 L2 tables, in 2 KiB clusters 2^21. */
    EXPECT_EQ(measure("size=1T,cluster_size=512"), nullptr);
    EXPECT_EQ(err_.text(), QCOW2_MSG_MEASURE_TOO_LARGE);
    err_.clear();
    info = measure("size=1T,cluster_size=2k");
    ASSERT_NE(info, nullptr) << err_.text();
    // The data of an image without a source is the whole gap between the two results, so their
    // difference is exactly the virtual size, negative because "required" is the smaller. The size
    // constants are signed for such sums.
    EXPECT_EQ(info->required - info->fully_allocated, -TiB);
}

TEST_F(Qcow2Measure, a_luks_header_takes_whole_clusters_in_front)
{
    TestSecrets secrets;
    secrets.add("sec0", "a password");
    FastPbkdf2 fast;
    // The plain image is the baseline: taking differences against it leaves just the header's
    // clusters, whatever the rest of the metadata comes to.
    BlockMeasureInfo *plain = measure("size=1G");
    BlockMeasureInfo *luks =
        measure("size=1G,encrypt.format=luks,encrypt.key-secret=sec0,encrypt.iter-time=10");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(luks, nullptr) << err_.text();
    /* The default LUKS1 header (2068480 bytes) in 32 clusters of 64 KiB. */
    EXPECT_EQ(luks->fully_allocated - plain->fully_allocated, 32 * 65536);
    EXPECT_EQ(luks->required - plain->required, 32 * 65536);
    /* Legacy AES encryption lives in the clusters themselves. */
    BlockMeasureInfo *aes = measure("size=1G,encrypt.format=aes");
    ASSERT_NE(aes, nullptr);
    EXPECT_EQ(aes->fully_allocated, plain->fully_allocated);
}

/*
 * With a source, each data run counts from its first byte to the end of
 * its last cluster in the new image; zeroes and holes count nothing.
 */
TEST_F(Qcow2Measure, a_source_counts_its_data_run_by_run)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "measure-source");
    test_block_driver_fill(t.get(), "bdrv_co_block_status");
    BlockDriverState *src = test_node_new_sized(t.get(), "src", MiB);
    // A run counts as data in this test when it has both flags; the last run below adds the zero
    // flag to show that it overrides them.
    const int data = BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    test_node_set_status(src, 0, 4096, data);                         /* cluster 0 */
    // 70144 is 65536 + 4608, so the run starts and ends inside cluster 1. The expected total has
    // that cluster in full, although the source has 512 bytes of data there.
    test_node_set_status(src, 70144, 512, data);                      /* inside cluster 1 */
    // The run ends at 262656, which is 512 bytes into cluster 4, so the tail costs a third cluster
    // after 2 and 3. With one cluster for each of the first two runs that makes five.
    test_node_set_status(src, 131072, 131072 + 512, data);            /* clusters 2 to 4 */
    test_node_set_status(src, 393216, 65536, data | BDRV_BLOCK_ZERO); /* zeroes */
    /* Cluster 7 on is a hole. */

    /* 1 MiB: 327680 bytes of metadata fully allocated; five clusters of data. */
    BlockMeasureInfo *info = measure("", src);
    ASSERT_NE(info, nullptr) << err_.text();
    EXPECT_EQ(info->fully_allocated, 327680 + MiB);
    EXPECT_EQ(info->required, 327680 + 5 * 65536);

    /* Over a backing file every cluster may be written. */
    info = measure("backing_file=base.img", src);
    ASSERT_NE(info, nullptr) << err_.text();
    EXPECT_EQ(info->required, 327680 + MiB);

    /* The source's size wins over "size". */
    info = measure("size=1G", src);
    ASSERT_NE(info, nullptr) << err_.text();
    EXPECT_EQ(info->fully_allocated, 327680 + MiB);

    // From here on the status query fails, and measuring must pass that on with its errno text
    // instead of returning a size that counts only part of the source.
    test_block_driver_fail(t.get(), "bdrv_co_block_status", EIO);
    EXPECT_EQ(measure("", src), nullptr);
    EXPECT_EQ(err_.text(), error_with_errno(QCOW2_MSG_MEASURE_STATUS, EIO));

    // With a variable length the node's size is asked of the driver again, which lets the injected
    // failure of the length query take effect. The status failure is still in place too, so the
    // message expected below also shows that the length is asked for before the status.
    src->bl.variable_length = true;
    ASSERT_TRUE(test_block_driver_fail(t.get(), "bdrv_co_getlength", EIO));
    err_.clear();
    EXPECT_EQ(measure("", src), nullptr);
    EXPECT_EQ(err_.text(), error_with_errno(QCOW2_MSG_MEASURE_LENGTH, EIO));
    test_block_driver_fail(t.get(), "bdrv_co_getlength", 0);
    // The node runs on the driver held by t, so its reference has to go before t leaves the scope.
    bdrv_unref(src);
}

/* ---- Creation refusals ---- */

/* One refusal, as schema options (flat, schema names) and as the legacy list's text. */
struct Qcow2Refusal {
    // Pairs of option name and value. The driver and the file node are left out, because
    // schema_record() adds them.
    std::vector<std::pair<std::string, std::string>> schema;
    const char *legacy; /* null: the legacy list cannot say it */
    // The complete message: both users of the table compare it for equality, not as a substring.
    std::string error;
};

class Qcow2CreateTest : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        // This is just a path, no file is made. The legacy refusals rely on that when they check
        // that nothing exists there afterwards.
        img_ = dir_.path("a.qcow2");
    }

    /* A node "f" of the host file driver over an empty file at path. */
    BlockDriverState *open_file_node(const std::string &path, const char *name = "f")
    {
        // Mode "w" creates the file or empties an existing one, so the node starts at length 0
        // even when an earlier round left an image at this path. The caller owns the returned
        // reference and must drop it with bdrv_unref().
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        fclose(f);
        return bdrv_open(
            nullptr, nullptr,
            test_options({{"driver", "file"}, {"filename", path.c_str()}, {"node-name", name}}),
            BDRV_O_RDWR, &error_abort);
    }

    /* The schema record of flat options (schema names, string values) over node "f". */
    static BlockdevCreateOptions *
    schema_record(const std::vector<std::pair<std::string, std::string>> &flat)
    {
        // The record refers to its file by node name, so "f" needs to exist only when the record
        // is used for creation, not when it is built.
        YRef<YDict> dict(ydict_new());
        ydict_put_str(dict.get(), "driver", "qcow2");
        ydict_put_str(dict.get(), "file", "f");
        for (const auto &[k, v] : flat) {
            ydict_put_str(dict.get(), k.c_str(), v.c_str());
        }
        // This visitor takes numbers and booleans from strings, which is why the cases can write
        // "1048576" and "on". Input it refuses aborts the test program, so a value outside the
        // schema cannot be given here as text. The caller frees the record.
        Visitor *v = yobject_input_visitor_new_flat_confused(dict.get(), &error_abort);
        BlockdevCreateOptions *record = nullptr;
        visit_type_BlockdevCreateOptions(v, nullptr, &record, &error_abort);
        visit_free(v);
        return record;
    }

    /* Runs the schema create slot on record in a coroutine: its result, its error in errp. */
    static int schema_create(BlockdevCreateOptions *record, Error **errp)
    {
        // The starting value is neither success nor one of the results the tests expect, so a
        // create that did not run to its end in the coroutine cannot pass unnoticed.
        int ret = -EINPROGRESS;
        test_co_run([&] { ret = bdrv_qcow2.bdrv_co_create(record, errp); });
        return ret;
    }

    /* The legacy create slot through bdrv_create, with the file protocol's options. */
    int legacy_create(const std::string &path, const char *options, Error **errp)
    {
        return format_create("qcow2", path.c_str(), options, errp);
    }

    std::string img_;
};

/* Every refusal, in the order creation checks: the first broken rule is the one reported. */
const std::vector<Qcow2Refusal> &qcow2_refusals()
{
    // Built on the first call and then shared by the schema and legacy tests. The first size,
    // 1000, is not a multiple of 512. The cases with a data file name the node "f" a second time,
    // which is enough because they end in a refusal. An empty legacy text would still be a case;
    // only null makes the legacy test skip it.
    static const std::vector<Qcow2Refusal> cases = {
        {{{"size", "1000"}}, nullptr, string_printf(QCOW2_MSG_CREATE_SIZE_ALIGN, 512)},
        {{{"size", "1048576"}, {"version", "v2"}, {"extended-l2", "on"}},
         "size=1M,compat=0.10,extended_l2=on",
         QCOW2_MSG_CREATE_EXTL2_V2},
        {{{"size", "1048576"}, {"cluster-size", "768"}},
         "size=1M,cluster_size=768",
         string_printf(QCOW2_MSG_CREATE_CLUSTER_SIZE, 512, 2048)},
        {{{"size", "1048576"}, {"cluster-size", "4194304"}},
         "size=1M,cluster_size=4M",
         string_printf(QCOW2_MSG_CREATE_CLUSTER_SIZE, 512, 2048)},
        {{{"size", "1048576"}, {"cluster-size", "256"}},
         "size=1M,cluster_size=256",
         string_printf(QCOW2_MSG_CREATE_CLUSTER_SIZE, 512, 2048)},
        {{{"size", "1048576"}, {"cluster-size", "4096"}, {"extended-l2", "on"}},
         "size=1M,cluster_size=4k,extended_l2=on",
         string_printf(QCOW2_MSG_CREATE_EXTL2_CLUSTER_SIZE, 16384)},
        {{{"size", "1048576"}, {"backing-file", "base.img"}, {"preallocation", "metadata"}},
         "size=1M,backing_file=base.img,preallocation=metadata",
         QCOW2_MSG_CREATE_BACKING_PREALLOC},
        {{{"size", "1048576"}, {"backing-fmt", "raw"}},
         "size=1M,backing_fmt=raw",
         QCOW2_MSG_CREATE_BACKING_FMT_ALONE},
        {{{"size", "1048576"}, {"version", "v2"}, {"lazy-refcounts", "on"}},
         "size=1M,compat=0.10,lazy_refcounts=on",
         QCOW2_MSG_CREATE_LAZY_V2},
        {{{"size", "1048576"}, {"refcount-bits", "0"}},
         "size=1M,refcount_bits=0",
         QCOW2_MSG_CREATE_REFCOUNT_WIDTH},
        {{{"size", "1048576"}, {"refcount-bits", "3"}},
         "size=1M,refcount_bits=3",
         QCOW2_MSG_CREATE_REFCOUNT_WIDTH},
        {{{"size", "1048576"}, {"refcount-bits", "128"}},
         "size=1M,refcount_bits=128",
         QCOW2_MSG_CREATE_REFCOUNT_WIDTH},
        {{{"size", "1048576"}, {"version", "v2"}, {"refcount-bits", "8"}},
         "size=1M,compat=0.10,refcount_bits=8",
         QCOW2_MSG_CREATE_REFCOUNT_V2},
        {{{"size", "1048576"}, {"data-file-raw", "on"}},
         "size=1M,data_file_raw=on",
         QCOW2_MSG_CREATE_RAW_WITHOUT_DATA_FILE},
        {{{"size", "1048576"},
          {"data-file", "f"},
          {"data-file-raw", "on"},
          {"backing-file", "base.img"}},
         nullptr,
         QCOW2_MSG_CREATE_RAW_WITH_BACKING},
        {{{"size", "1048576"}, {"version", "v2"}, {"data-file", "f"}},
         nullptr,
         QCOW2_MSG_CREATE_DATA_FILE_V2},
        {{{"size", "1048576"}, {"version", "v2"}, {"compression-type", "zstd"}},
         "size=1M,compat=0.10,compression_type=zstd",
         QCOW2_MSG_CREATE_COMPRESSION_V2},
    };
    return cases;
}

TEST_F(Qcow2CreateTest, schema_refusals_in_step_order)
{
    // One node serves all the cases. If a refusal came after a first write or resize, the length
    // check behind the loop would find a file that is no longer empty.
    BlockDriverState *f = open_file_node(img_);
    for (const Qcow2Refusal &c : qcow2_refusals()) {
        BlockdevCreateOptions *record = schema_record(c.schema);
        ErrorCatch e;
        EXPECT_EQ(schema_create(record, &e.err), -EINVAL) << c.error;
        EXPECT_EQ(e.text(), c.error);
        yapi_free_BlockdevCreateOptions(record);
    }
    /* Nothing reached the file. */
    struct stat st;
    ASSERT_EQ(stat(img_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    bdrv_unref(f);
}

TEST_F(Qcow2CreateTest, legacy_refusals_in_step_order_leave_no_file)
{
    for (const Qcow2Refusal &c : qcow2_refusals()) {
        // A case without legacy text is passed over. The two with a data file are made up for by
        // the next test, which can build a path in the temporary directory for them.
        if (!c.legacy) {
            continue;
        }
        ErrorCatch e;
        EXPECT_EQ(legacy_create(img_, c.legacy, &e.err), -EINVAL) << c.legacy;
        EXPECT_EQ(e.text(), c.error) << c.legacy;
        EXPECT_FALSE(g_file_test(img_.c_str(), G_FILE_TEST_EXISTS)) << c.legacy;
    }
}

TEST_F(Qcow2CreateTest, legacy_refusals_with_a_data_file_delete_both_files)
{
    // The legacy list takes a file name for the data file, where the schema cases name a node. The
    // refusal falls after that file has been dealt with, so the clean-up has two files to answer
    // for.
    std::string data = dir_.path("a.data");
    ErrorCatch e;
    std::string options = "size=1M,compat=0.10,data_file=" + data;
    EXPECT_EQ(legacy_create(img_, options.c_str(), &e.err), -EINVAL);
    EXPECT_EQ(e.text(), QCOW2_MSG_CREATE_DATA_FILE_V2);
    EXPECT_FALSE(g_file_test(img_.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_FALSE(g_file_test(data.c_str(), G_FILE_TEST_EXISTS));

    e.clear();
    // "backing_file" alone is allowed, and so is "data_file_raw" with a data file. It is the two
    // together that are refused, since a raw data file must be readable without the image's
    // metadata.
    options = "size=1M,data_file_raw=on,backing_file=base.img,data_file=" + data;
    EXPECT_EQ(legacy_create(img_, options.c_str(), &e.err), -EINVAL);
    EXPECT_EQ(e.text(), QCOW2_MSG_CREATE_RAW_WITH_BACKING);
    EXPECT_FALSE(g_file_test(img_.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_FALSE(g_file_test(data.c_str(), G_FILE_TEST_EXISTS));
}

/*
 * Neither path can name a compression type other than zlib and zstd: the
 * legacy list's unknown name fails in the schema visit, before creation.
 */
TEST_F(Qcow2CreateTest, unknown_compression_types)
{
    ErrorCatch e;
    EXPECT_EQ(legacy_create(img_, "size=1M,compression_type=lz4", &e.err), -EINVAL);
    EXPECT_THAT(e.text(), testing::HasSubstr("lz4"));
    EXPECT_FALSE(g_file_test(img_.c_str(), G_FILE_TEST_EXISTS));

    BlockDriverState *f = open_file_node(img_);
    BlockdevCreateOptions *record = schema_record({{"size", "1048576"}});
    // The value is put into a valid record by hand, because the visitor behind schema_record()
    // would abort on an unknown name. __MAX is the first number past the known types, so the check
    // within creation itself has to catch it.
    record->u.qcow2.has_compression_type = true;
    record->u.qcow2.compression_type = (Qcow2CompressionType)QCOW2_COMPRESSION_TYPE__MAX;
    e.clear();
    EXPECT_EQ(schema_create(record, &e.err), -EINVAL);
    EXPECT_EQ(e.text(), QCOW2_MSG_CREATE_COMPRESSION_UNKNOWN);
    yapi_free_BlockdevCreateOptions(record);
    bdrv_unref(f);
}

TEST_F(Qcow2CreateTest, legacy_values_that_the_schema_refuses)
{
    struct Case {
        const char *options;
        const char *value;
    };
    /* "compat" passes other values through, "encryption" other than on and off too. */
    const Case cases[] = {
        {"size=1M,compat=1.2", "1.2"},
        {"size=1M,encrypt.format=twofish", "twofish"},
    };
    for (const Case &c : cases) {
        ErrorCatch e;
        EXPECT_EQ(legacy_create(img_, c.options, &e.err), -EINVAL) << c.options;
        EXPECT_THAT(e.text(), testing::HasSubstr(c.value));
        EXPECT_FALSE(g_file_test(img_.c_str(), G_FILE_TEST_EXISTS)) << c.options;
    }
    /* "encryption" and "encrypt.format" name one schema member: both at once fail the renaming. */
    ErrorCatch e;
    // Taking one of the two and dropping the other would be possible, but here the conversion has
    // to fail and name the option, even though each is valid by itself.
    EXPECT_EQ(legacy_create(img_, "size=1M,encryption=on,encrypt.format=luks", &e.err),
              -EINVAL);
    EXPECT_THAT(e.text(), testing::HasSubstr(BLOCK_OPT_ENCRYPT_FORMAT));
    EXPECT_FALSE(g_file_test(img_.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(Qcow2CreateTest, the_file_must_open)
{
    // No node "f" was opened in this test, so the reference in the record leads nowhere. Creation
    // must report that with -EIO and a message.
    BlockdevCreateOptions *record = schema_record({{"size", "1048576"}});
    ErrorCatch e;
    EXPECT_EQ(schema_create(record, &e.err), -EIO);
    EXPECT_NE(e.text(), TEST_NO_ERROR);
    yapi_free_BlockdevCreateOptions(record);

    e.clear();
    std::string missing = dir_.path("no/such/dir/a.qcow2");
    // The parent directories do not exist. The exact errno is left open and just a negative result
    // and some message are asked for.
    EXPECT_LT(legacy_create(missing, "size=1M", &e.err), 0);
    EXPECT_NE(e.text(), TEST_NO_ERROR);
}

/* ---- New images ---- */

class Qcow2NewImage : public Qcow2CreateTest {
protected:
    void SetUp() override
    {
        Qcow2CreateTest::SetUp();
        // The requirement sits in this class because its tests read images back through the
        // fixture module. The refusal tests of the base class do without it.
        REQUIRE_FORMAT_FIXTURE("qcow2");
    }

    /* Creates img_ from schema options over node "f"; asserts success. */
    void create_schema(const std::vector<std::pair<std::string, std::string>> &flat)
    {
        BlockDriverState *f = open_file_node(img_);
        BlockdevCreateOptions *record = schema_record(flat);
        ErrorCatch e;
        EXPECT_EQ(schema_create(record, &e.err), 0) << e.text();
        yapi_free_BlockdevCreateOptions(record);
        // The node is released before returning, so a caller can read img_ from the host or remove
        // it while no node has it open. The checks before it do not end the function, so record
        // and node are released after a failure too.
        bdrv_unref(f);
    }

    /* The fixture module's reading of the header and extensions of path. */
    YRef<YDict> header(const std::string &path)
    {
        PeerResult r = run_format_fixture("qcow2", {"parse", path});
        EXPECT_TRUE(r.ok()) << r;
        return test_json_dict(r.out.c_str());
    }

    /* The refcount table and the non-zero counts of path, as JSON. */
    YRef<YDict> refcounts(const std::string &path)
    {
        PeerResult r = run_format_fixture("qcow2", {"refcounts", path});
        EXPECT_TRUE(r.ok()) << r;
        return test_json_dict(r.out.c_str());
    }

    static int64_t file_size(const std::string &path)
    {
        struct stat st;
        // -1 stands for a file that cannot be examined and differs from any real length, including
        // 0.
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    /* The kinds of the header extensions in order, the end marker included. */
    static std::vector<std::string> extension_kinds(YDict *h)
    {
        std::vector<std::string> kinds;
        const YListEntry *e;
        YLIST_FOREACH_ENTRY (ydict_get_ylist(h, "extensions"), e) {
            kinds.push_back(ydict_get_str(yobject_to<YDict>(ylist_entry_obj(e)), "kind"));
        }
        return kinds;
    }

    /* The extension of that kind. */
    static YDict *extension(YDict *h, const char *kind)
    {
        const YListEntry *e;
        YLIST_FOREACH_ENTRY (ydict_get_ylist(h, "extensions"), e) {
            YDict *ext = yobject_to<YDict>(ylist_entry_obj(e));
            if (!strcmp(ydict_get_str(ext, "kind"), kind)) {
                // The result points into h and holds no reference of its own, so it is usable only
                // as long as the caller keeps that dictionary. The first extension of the kind is
                // returned, null if there is none.
                return ext;
            }
        }
        return nullptr;
    }

    /* Checks the default 1 GiB image of 64 KiB clusters at path, byte by byte where it counts. */
    void expect_default_1g_image(const std::string &path)
    {
        YRef<YDict> h = header(path);
        ASSERT_TRUE(h);
        EXPECT_EQ(ydict_get_int(h.get(), "magic"), QCOW_MAGIC);
        EXPECT_EQ(ydict_get_int(h.get(), "version"), 3);
        EXPECT_EQ(ydict_get_int(h.get(), "cluster_bits"), 16);
        EXPECT_EQ(ydict_get_int(h.get(), "size"), GiB);
        EXPECT_EQ(ydict_get_int(h.get(), "crypt_method"), 0);
        EXPECT_EQ(ydict_get_int(h.get(), "backing_file_offset"), 0);
        // Two L1 entries of 512 MiB each cover 1 GiB. The offsets that follow give the layout by
        // cluster: 0 header, 1 refcount table, 2 refcount block, 3 L1 table.
        EXPECT_EQ(ydict_get_int(h.get(), "l1_size"), 2);
        EXPECT_EQ(ydict_get_int(h.get(), "l1_table_offset"), 3 * 65536);
        EXPECT_EQ(ydict_get_int(h.get(), "refcount_table_offset"), 65536);
        EXPECT_EQ(ydict_get_int(h.get(), "refcount_table_clusters"), 1);
        EXPECT_EQ(ydict_get_int(h.get(), "nb_snapshots"), 0);
        EXPECT_EQ(ydict_get_int(h.get(), "snapshots_offset"), 0);
        EXPECT_EQ(ydict_get_int(h.get(), "incompatible"), QCOW2_INCOMPAT_COMPRESSION);
        EXPECT_EQ(ydict_get_int(h.get(), "compatible"), 0);
        EXPECT_EQ(ydict_get_int(h.get(), "autoclear"), 0);
        EXPECT_EQ(ydict_get_int(h.get(), "refcount_order"), 4);
        EXPECT_EQ(ydict_get_int(h.get(), "header_length"), 112);
        // Type 1 is zstd, so the default is not zlib. A type other than zlib needs the
        // incompatible compression bit that is checked above.
        EXPECT_EQ(ydict_get_int(h.get(), "compression_type"), 1);
        EXPECT_EQ(extension_kinds(h.get()), (std::vector<std::string>{"feature_table", "end"}));
        YDict *table = extension(h.get(), "feature_table");
        ASSERT_NE(table, nullptr);
        std::string names;
        // The expected JSON is built from the driver's own table of names, one [type, bit, "name"]
        // triple per entry and joined by commas, so a new feature name does not need a change
        // here.
        for (const Qcow2FeatureName &f : QCOW2_FEATURE_NAMES) {
            names += string_printf("%s[%d, %d, \"%s\"]", names.empty() ? "" : ", ", f.type,
                                   f.bit, f.name);
        }
        EXPECT_TRUE(test_tree_equal(ydict_get(table, "entries"), ("[" + names + "]").c_str()));

        // The keys are cluster numbers. Exactly the four clusters of the layout are in use, once
        // each; a leaked cluster would show up as a further key.
        YRef<YDict> rc = refcounts(path);
        ASSERT_TRUE(rc);
        EXPECT_TRUE(test_tree_equal(ydict_get(rc.get(), "counts"),
                                    R"({"0": 1, "1": 1, "2": 1, "3": 1})"));
        std::vector<uint8_t> bytes = file_bytes(path);
        // The file ends with the L1 table and is not padded to a whole cluster: 3 * 65536 + 2 * 8
        // = 196624. This must hold before the fixed offsets below are read.
        ASSERT_EQ(bytes.size(), 196624u);
        /* The table's first entry: the block at 131072. */
        EXPECT_EQ(qcow2_ld_be64(&bytes[65536]), 131072u);
        /* The L1 table the resize wrote, empty. */
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 196608, bytes.end()),
                  std::vector<uint8_t>(16, 0));
    }

    static std::vector<uint8_t> file_bytes(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(Qcow2NewImage, default_options_from_the_schema)
{
    create_schema({{"size", "1073741824"}});
    expect_default_1g_image(img_);
}

TEST_F(Qcow2NewImage, default_options_through_a_create_job)
{
    BlockDriverState *f = open_file_node(img_);
    BlockdevCreateOptions *record = schema_record({{"size", "1073741824"}});
    // The job has to give the same image as the direct call of the create slot, so it is held to
    // the same checks.
    EXPECT_EQ(format_create_job(record, &error_abort), 0);
    yapi_free_BlockdevCreateOptions(record);
    bdrv_unref(f);
    expect_default_1g_image(img_);
}

TEST_F(Qcow2NewImage, default_options_from_the_legacy_list)
{
    ASSERT_EQ(legacy_create(img_, "size=1G", &error_abort), 0);
    expect_default_1g_image(img_);
}

TEST_F(Qcow2NewImage, version_2_has_the_short_header_and_zlib)
{
    // Legacy creation takes both spellings for version 2. Removing the image of the round before
    // makes sure that what is read belongs to this round.
    for (const char *compat : {"0.10", "v2"}) {
        unlink(img_.c_str());
        ASSERT_EQ(legacy_create(img_, ("size=1M,compat=" + std::string(compat)).c_str(),
                                &error_abort),
                  0);
        YRef<YDict> h = header(img_);
        ASSERT_TRUE(h);
        EXPECT_EQ(ydict_get_int(h.get(), "version"), 2) << compat;
        /* The extension area begins right behind the 72 bytes, with nothing in it. */
        EXPECT_EQ(extension_kinds(h.get()), std::vector<std::string>{"end"}) << compat;
        EXPECT_EQ(ydict_get_int(extension(h.get(), "end"), "offset"), 72) << compat;
        std::vector<uint8_t> bytes = file_bytes(img_);
        // Guards the range taken below. Bytes 72 to 111 are where a version 3 header of 112 bytes
        // has its additional fields, so a version 2 image must have zeroes there.
        ASSERT_GE(bytes.size(), 112u);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 72, bytes.begin() + 112),
                  std::vector<uint8_t>(40, 0))
            << "no feature words, no compression type";
    }
}

TEST_F(Qcow2NewImage, legacy_compatibility_levels)
{
    struct Case {
        const char *options;
        int version;
    };
    // The last case shows that leaving "compat" out gives version 3, the same as "1.1" and "v3".
    const Case cases[] = {
        {"size=1M,compat=1.1", 3},
        {"size=1M,compat=v3", 3},
        {"size=1M,compat=0.10", 2},
        {"size=1M", 3},
    };
    for (const Case &c : cases) {
        unlink(img_.c_str());
        ASSERT_EQ(legacy_create(img_, c.options, &error_abort), 0) << c.options;
        YRef<YDict> h = header(img_);
        EXPECT_EQ(ydict_get_int(h.get(), "version"), c.version) << c.options;
    }
}

TEST_F(Qcow2NewImage, options_reach_the_header)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> schema;
        std::vector<std::pair<const char *, int64_t>> fields;
    };
    // The fields follow from the options at a size of 1 MiB. A 512-byte L2 table has 64 entries
    // and maps 32 KiB, so 32 L1 entries are needed; with 2 MiB clusters one is enough. 0x18 is the
    // compression bit 8 together with the extended L2 bit 16. Choosing zlib clears the compression
    // bit again, and refcount widths of 64 and 1 bits are stored as orders 6 and 0.
    const Case cases[] = {
        {{{"cluster-size", "512"}}, {{"cluster_bits", 9}, {"l1_size", 32}}},
        {{{"cluster-size", "1024"}}, {{"cluster_bits", 10}}},
        {{{"cluster-size", "2097152"}}, {{"cluster_bits", 21}, {"l1_size", 1}}},
        {{{"cluster-size", "16384"}, {"extended-l2", "on"}},
         {{"cluster_bits", 14}, {"incompatible", 0x18}}},
        {{{"lazy-refcounts", "on"}}, {{"compatible", 1}, {"incompatible", 8}}},
        {{{"refcount-bits", "64"}}, {{"refcount_order", 6}}},
        {{{"refcount-bits", "1"}}, {{"refcount_order", 0}}},
        {{{"compression-type", "zlib"}}, {{"compression_type", 0}, {"incompatible", 0}}},
        {{{"compression-type", "zstd"}, {"version", "v3"}},
         {{"compression_type", 1}, {"incompatible", 8}}},
    };
    for (const Case &c : cases) {
        unlink(img_.c_str());
        auto schema = c.schema;
        // The size goes to the end so that schema[0] stays the option under test; the messages and
        // the condition further down pick the case by that first entry.
        schema.push_back({"size", "1048576"});
        create_schema(schema);
        YRef<YDict> h = header(img_);
        ASSERT_TRUE(h);
        for (const auto &[field, value] : c.fields) {
            EXPECT_EQ(ydict_get_int(h.get(), field), value) << schema[0].first << " " << field;
        }
        EXPECT_EQ(ydict_get_int(h.get(), "size"), MiB);
        if (c.schema[0].first != "refcount-bits" && c.schema[0].first != "cluster-size") {
            continue;
        }
        /* Odd geometries: the structures the image holds agree with their counts. */
        PeerResult r = run_format_fixture("qcow2", {"check", img_});
        EXPECT_TRUE(test_tree_equal(test_json(r.out.c_str()).get(), R"({"mismatch": []})"))
            << r.out;
    }
}

TEST_F(Qcow2NewImage, backing_file_and_its_format)
{
    create_schema({{"size", "1048576"}, {"backing-file", "base.img"}, {"backing-fmt", "raw"}});
    YRef<YDict> h = header(img_);
    EXPECT_STREQ(ydict_get_try_str(h.get(), "backing_file"), "base.img");
    YDict *fmt = extension(h.get(), "backing_format");
    ASSERT_NE(fmt, nullptr);
    EXPECT_STREQ(ydict_get_str(fmt, "name"), "raw");

    unlink(img_.c_str());
    create_schema({{"size", "1048576"}, {"backing-file", "base.img"}});
    // Replacing h drops the dictionary that fmt points into, so fmt must not be used from here on.
    h = header(img_);
    EXPECT_STREQ(ydict_get_try_str(h.get(), "backing_file"), "base.img");
    EXPECT_EQ(extension(h.get(), "backing_format"), nullptr);
}

/*
 * A backing file name that does not fit fails the assignment; without a
 * backing format the message names an empty one.
 */
TEST_F(Qcow2NewImage, a_backing_file_that_cannot_be_assigned)
{
    // 1024 bytes is one more than the 1023 the qcow2 format allows for this name, so it is refused
    // although a 64 KiB cluster has room for it.
    const std::string name(1024, 'b');
    for (const char *fmt : {"", "raw"}) {
        unlink(img_.c_str());
        BlockDriverState *f = open_file_node(img_);
        std::vector<std::pair<std::string, std::string>> flat = {{"size", "1048576"},
                                                                 {"backing-file", name}};
        // The empty string stands for a case without the option, not for an option with an empty
        // value. The expected message is formatted with the same variable and so shows an empty
        // format.
        if (*fmt) {
            flat.push_back({"backing-fmt", fmt});
        }
        BlockdevCreateOptions *record = schema_record(flat);
        ErrorCatch e;
        EXPECT_EQ(schema_create(record, &e.err), -EINVAL);
        EXPECT_EQ(e.text(), error_with_errno(string_printf(QCOW2_MSG_CREATE_ASSIGN_BACKING,
                                                           name.c_str(), fmt),
                                             EINVAL));
        yapi_free_BlockdevCreateOptions(record);
        bdrv_unref(f);
    }
}

TEST_F(Qcow2NewImage, a_raw_data_file_gets_every_cluster_mapped)
{
    std::string data = dir_.path("a.data");
    // Both settings must give the same mapped image: with a raw data file the metadata is
    // preallocated even when preallocation is off.
    for (const char *prealloc : {"off", "metadata"}) {
        unlink(img_.c_str());
        unlink(data.c_str());
        std::string options =
            "size=1M,data_file_raw=on,preallocation=" + std::string(prealloc) +
            ",data_file=" + data;
        ASSERT_EQ(legacy_create(img_, options.c_str(), &error_abort), 0) << prealloc;
        YRef<YDict> h = header(img_);
        EXPECT_EQ(ydict_get_int(h.get(), "incompatible"),
                  QCOW2_INCOMPAT_DATA_FILE | QCOW2_INCOMPAT_COMPRESSION);
        EXPECT_EQ(ydict_get_int(h.get(), "autoclear"), QCOW2_AUTOCLEAR_DATA_FILE_RAW);
        YDict *name = extension(h.get(), "data_file");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(ydict_get_str(name, "name"), data);
        /* Metadata preallocation: the L1 table points at an L2 table, the guest cluster 0 in place. */
        std::vector<uint8_t> bytes = file_bytes(img_);
        uint64_t l1 = ydict_get_int(h.get(), "l1_table_offset");
        ASSERT_GE(bytes.size(), l1 + 8);
        // The mask strips the flag bits from the entry and leaves the host offset of the L2 table.
        // Zero would mean that no table was allocated.
        uint64_t l2 = qcow2_ld_be64(&bytes[l1]) & L1E_OFFSET_MASK;
        ASSERT_NE(l2, 0u) << prealloc;
        ASSERT_GE(bytes.size(), l2 + 16);
        // The second entry is examined, because guest cluster 0 lies at offset 0 of the data file,
        // and an offset of 0 looks the same as none. Guest cluster 1 has to be at 65536, the same
        // place as in the guest.
        EXPECT_EQ(qcow2_ld_be64(&bytes[l2 + 8]) & L2E_OFFSET_MASK, 65536u) << prealloc;
        // The raw file has its full virtual length even though no guest data was written, so it
        // can be read as an image by itself.
        EXPECT_EQ(file_size(data), MiB) << prealloc;
    }
}

TEST_F(Qcow2NewImage, legacy_encryption_on_is_the_aes_method)
{
    TestSecrets secrets;
    secrets.add("sec0", "a password");
    for (const char *how : {"encryption=on", "encrypt.format=aes"}) {
        unlink(img_.c_str());
        // The two spellings are alternatives for one setting, and the header must record the same
        // method for both.
        std::string options = "size=1M,encrypt.key-secret=sec0," + std::string(how);
        ASSERT_EQ(legacy_create(img_, options.c_str(), &error_abort), 0) << how;
        YRef<YDict> h = header(img_);
        EXPECT_EQ(ydict_get_int(h.get(), "crypt_method"), QCOW2_CRYPT_AES) << how;
    }
    unlink(img_.c_str());
    ASSERT_EQ(legacy_create(img_, "size=1M,encryption=off", &error_abort), 0);
    EXPECT_EQ(ydict_get_int(header(img_).get(), "crypt_method"), 0);
}

TEST_F(Qcow2NewImage, new_images_open_and_read_zeroes)
{
    TestSecrets secrets;
    secrets.add("sec0", "a password");
    FastPbkdf2 fast;
    // The cases vary what stands behind a read of zeroes: clusters that were not allocated,
    // preallocated ones and encrypted ones. At 4 KiB clusters an L2 table maps 2 MiB, so the 3 MiB
    // of the third case span two tables.
    const char *cases[] = {
        "size=3M",
        "size=3M,compat=0.10",
        "size=3M,cluster_size=4k,preallocation=metadata",
        "size=3M,preallocation=falloc",
        "size=3M,preallocation=full,extended_l2=on",
        "size=3M,encrypt.format=luks,encrypt.key-secret=sec0,encrypt.iter-time=10",
    };
    for (const char *options : cases) {
        unlink(img_.c_str());
        ASSERT_EQ(legacy_create(img_, options, &error_abort), 0) << options;
        std::string open = "driver=qcow2,file.filename=" + img_;
        // The secret is needed again for opening, as the image does not contain it. The other
        // cases have no encryption to unlock.
        if (strstr(options, "luks")) {
            open += ",encrypt.key-secret=sec0";
        }
        BlockBackend *blk = format_blk_open(open.c_str(), 0);
        EXPECT_EQ(blk_getlength(blk), 3 * MiB) << options;
        // The buffer starts with a pattern other than zero, so a read that reports success without
        // filling it fails the comparison.
        std::vector<uint8_t> buf(3 * MiB, 0xa5);
        ASSERT_EQ(blk_pread(blk, 0, buf.size(), buf.data(), (BdrvRequestFlags)0), 0) << options;
        EXPECT_TRUE(buf == std::vector<uint8_t>(buf.size(), 0)) << options;
        blk_unref(blk);
    }
}

/* ---- The I/O interpreter's front end: "create" and "measure" modes ---- */

PeerResult io_shell(std::vector<std::string> args)
{
    // The arguments come by value, so the program's path can be put in front without touching the
    // caller's list.
    args.insert(args.begin(), YOVA_IO_SHELL);
    return run_peer(args);
}

TEST(Qcow2FrontEnd, measure_mode)
{
    PeerResult r = io_shell({"-M", "qcow2", "-O", "size=1G"});
    ASSERT_TRUE(r.ok()) << r;
    // The same figures as the direct measurement of "size=1G" gives, here as the printed text,
    // which is compared in full.
    EXPECT_EQ(r.out, "required: 393216\nfully-allocated: 1074135040\n");

    /* A source node: the interpreter's in-memory protocol, all holes. */
    r = io_shell({"-M", "qcow2", "-O", "cluster_size=64k", "-o", "driver=test-mem,size=1M"});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.out, "required: 327680\nfully-allocated: 1376256\n");

    r = io_shell({"-M", "qcow2", "-O", "size=1G,compat=v3"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_THAT(r.err, testing::HasSubstr(string_printf(QCOW2_MSG_MEASURE_COMPAT, "v3")));

    // A stray argument is a usage error and gives status 2, unlike the refused option above, which
    // gives 1.
    r = io_shell({"-M", "qcow2", "extra"});
    EXPECT_EQ(r.status, 2) << r;
}

TEST(Qcow2FrontEnd, create_mode)
{
    REQUIRE_FORMAT_FIXTURE("qcow2");
    TempDir dir;
    std::string img = dir.path("a.qcow2");
    // In create mode the path and the size are positional and the size is not part of -O. Success
    // prints nothing.
    PeerResult r = io_shell({"-C", "qcow2", "-O", "cluster_size=4k,compat=0.10", img, "2M"});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.out, "");
    r = run_format_fixture("qcow2", {"parse", img});
    ASSERT_TRUE(r.ok()) << r;
    YRef<YDict> h = test_json_dict(r.out.c_str());
    EXPECT_EQ(ydict_get_int(h.get(), "version"), 2);
    EXPECT_EQ(ydict_get_int(h.get(), "cluster_bits"), 12);
    EXPECT_EQ(ydict_get_int(h.get(), "size"), 2 * MiB);

    std::string other = dir.path("b.qcow2");
    // The refusal must reach the error output and the exit status, and the clean-up must hold in
    // the separate process too.
    r = io_shell({"-C", "qcow2", "-O", "refcount_bits=3", other, "2M"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_THAT(r.err, testing::HasSubstr(QCOW2_MSG_CREATE_REFCOUNT_WIDTH));
    EXPECT_FALSE(g_file_test(other.c_str(), G_FILE_TEST_EXISTS));

    // Without a size or a source of one, creation is refused by the general code and not by a
    // qcow2 rule, and again with status 1.
    r = io_shell({"-C", "qcow2", other});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_THAT(r.err, testing::HasSubstr(CREATE_MSG_NEEDS_SIZE));
}

} // namespace

} // namespace qcow2_create_test
