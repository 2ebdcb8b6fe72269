/*
 * The qcow2 first cluster: probing, the header writer (checked by the
 * Python fixture module's reading of what it wrote, and byte for byte
 * where the layout is exact), the extension reader on images the fixture
 * module writes (a table of broken extensions with their messages and
 * results, read failures injected into the file node), the report of
 * unknown incompatible features, table and compression checks, dirty and
 * corrupt marks as the file node's request log shows them, and the
 * corruption signal with its event and its line on standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <inttypes.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/io/co-wrappers.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"
#include "yapi/yapi-gen.h"

namespace qcow2_header_test {

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

/* ---- Probe ---- */

TEST(Qcow2Probe, needs_112_bytes_the_magic_and_version_2_or_more)
{
    // The cases sit on both sides of each limit: 112 bytes score and 111 do not, a magic one lower
    // than the right one fails, and versions 0 and 1 fail while 4 still scores.
    struct {
        size_t len;
        uint32_t magic;
        uint32_t version;
        int score;
    } cases[] = {
        {112, QCOW_MAGIC, 2, 100},  {112, QCOW_MAGIC, 3, 100}, {112, QCOW_MAGIC, 4, 100},
        {4096, QCOW_MAGIC, 3, 100}, {111, QCOW_MAGIC, 3, 0},   {112, 0x514649fa, 3, 0},
        {112, QCOW_MAGIC, 1, 0},    {112, QCOW_MAGIC, 0, 0},
    };
    for (const auto &c : cases) {
        // The buffer has exactly the tested length and starts as zeros, so only the first eight
        // bytes carry information. With 111 bytes, the lack of one byte is the whole reason for
        // the score of 0.
        std::vector<uint8_t> buf(c.len);
        qcow2_st_be32(buf.data(), c.magic);
        qcow2_st_be32(buf.data() + 4, c.version);
        EXPECT_EQ(qcow2_probe(buf.data(), buf.size(), "x.qcow2"), c.score)
            << c.len << " " << std::hex << c.magic << " " << c.version;
    }
}

/* ---- Tests on a node ---- */

class Qcow2Header : public Qcow2NodeTest {
protected:
    // A fatal assertion in the base SetUp only returns from that function and control comes back
    // here. HasFailure() keeps the fixture requirement from running on a setup that already
    // failed.
    void SetUp() override
    {
        Qcow2NodeTest::SetUp();
        if (!HasFailure()) {
            REQUIRE_FORMAT_FIXTURE("qcow2");
        }
    }

    // The hook is a global that Qcow2Corruption points at its recorder. It is cleared before the
    // node is torn down, so that neither the teardown nor a later test feeds events into that
    // recorder.
    void TearDown() override
    {
        yapi_event_emit_test_hook = nullptr;
        Qcow2NodeTest::TearDown();
    }

    /* A state like the one an image with 64 KiB clusters opens to. */
    void open_v3(int cluster_bits = 16, int flags = BDRV_O_RDWR)
    {
        // Nothing here is read from the image's header: the fields are set by hand. With 16
        // cluster bits the refcount table is at 65536 and the L1 table at 4 * 65536 = 262144.
        // Tests that need image content must write it before this call and then set whatever else
        // the code under test looks at, such as the version or the feature words.
        open_node(cluster_bits, flags);
        s()->l1_size = 1;
        s()->l1_table_offset = 4 << cluster_bits;
        s()->refcount_table_offset = 1 << cluster_bits;
        // Counted in entries of 8 bytes, not in bytes: 65536 / 8 = 8192 entries fill one cluster,
        // which is why the written header shows a refcount table of 1 cluster.
        s()->refcount_table_size = (1 << cluster_bits) / 8;
    }

    /* The fixture module's reading of the first cluster. */
    YRef<YDict> parsed() { return test_json_dict(parse_fixture_image().c_str()); }

    /* Kinds of the extensions the fixture module found, in file order. */
    std::vector<std::string> ext_kinds()
    {
        std::vector<std::string> kinds;
        // The list and its entries are reached through plain pointers into h, so h has to live
        // until the loop is done. The kinds are copied into strings and may outlive it.
        YRef<YDict> h = parsed();
        YList *exts = ydict_get_ylist(h.get(), "extensions");
        const YListEntry *e;
        YLIST_FOREACH_ENTRY (exts, e) {
            kinds.push_back(ydict_get_str(yobject_to<YDict>(ylist_entry_obj(e)), "kind"));
        }
        return kinds;
    }

    // Walks from the end of the fixed header (72 bytes for version 2, 112 from version 3 on) up to
    // the end of the first cluster. Unknown header fields are not counted in the start, so a test
    // that has them cannot use this helper. Tests that need another end offset call
    // qcow2_read_extensions themselves.
    int read_extensions(Error **errp, void **feature_table = nullptr,
                        bool *need_update = nullptr)
    {
        return qcow2_read_extensions(q_, s()->qcow_version >= 3 ? 112 : 72, s()->cluster_size,
                                     feature_table, s()->flags, need_update, errp);
    }
};

TEST_F(Qcow2Header, version_2_is_72_bytes_followed_by_the_extensions)
{
    open_v3();
    s()->qcow_version = 2;
    s()->image_backing_format = g_strdup("raw");
    s()->image_backing_file = g_strdup("base.img");
    ASSERT_EQ(qcow2_update_header(q_), 0);

    std::vector<uint8_t> f = file_bytes();
    // The writer puts out a whole cluster even though the header is short. The check must be fatal
    // because the lines below index into the vector.
    ASSERT_GE(f.size(), 65536u);
    EXPECT_EQ(qcow2_ld_be32(&f[4]), 2u);
    /* The backing format extension starts right after byte 71. */
    EXPECT_EQ(qcow2_ld_be32(&f[72]), QCOW2_EXT_MAGIC_BACKING_FORMAT);
    EXPECT_EQ(qcow2_ld_be32(&f[76]), 3u);
    EXPECT_EQ(std::string((char *)&f[80], 3), "raw");
    EXPECT_EQ(qcow2_ld_be64(&f[88]), 0u); /* end marker */
    // The name follows the extensions: 72 bytes of header, 8 of extension head, "raw" padded from
    // 3 to 8 bytes and 8 of end marker make 96. The length at byte 16 counts the 8 characters
    // without a terminator.
    EXPECT_EQ(qcow2_ld_be64(&f[8]), 96u);
    EXPECT_EQ(qcow2_ld_be32(&f[16]), 8u);
    EXPECT_EQ(std::string((char *)&f[96], 8), "base.img");
    EXPECT_EQ(f[104], 0);

    YRef<YDict> h = parsed();
    EXPECT_EQ(ydict_get_int(h.get(), "header_length"), 72);
    EXPECT_STREQ(ydict_get_str(h.get(), "backing_file"), "base.img");
    // No feature table appears although the clusters are 64 KiB: a version 2 header is written
    // without one.
    EXPECT_THAT(ext_kinds(), ElementsAre("backing_format", "end"));
    // The list is exact: the header goes out as one request for the whole first cluster, with no
    // second write and no flush.
    EXPECT_THAT(file_calls(), ElementsAre("bdrv_co_pwritev_part(file, 0, 65536, 0, 1, 0x0)"));
}

TEST_F(Qcow2Header, version_3_keeps_unknown_fields_raw_after_byte_112)
{
    open_v3();
    // Twelve bytes make a header length of 112 + 12 = 124, which is not a multiple of 8. A writer
    // that padded the fields before the first extension would therefore be noticed below.
    const uint8_t fields[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // A heap copy, because the state is torn down only after the test body has returned and the
    // local array is gone.
    s()->unknown_header_fields = g_memdup2(fields, sizeof(fields));
    s()->unknown_header_fields_size = sizeof(fields);
    s()->compatible_features = QCOW2_COMPAT_LAZY_REFCOUNTS;
    s()->autoclear_features = QCOW2_AUTOCLEAR_DATA_FILE_RAW;
    ASSERT_EQ(qcow2_update_header(q_), 0);

    std::vector<uint8_t> f = file_bytes();
    EXPECT_EQ(qcow2_ld_be32(&f[100]), 124u);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 112, f.begin() + 124),
              std::vector<uint8_t>(fields, fields + sizeof(fields)));
    /* Extensions start at the next multiple of 8 the reader expects: right at header_length. */
    EXPECT_EQ(qcow2_ld_be32(&f[124]), QCOW2_EXT_MAGIC_FEATURE_TABLE);

    YRef<YDict> h = parsed();
    EXPECT_EQ(ydict_get_int(h.get(), "version"), 3);
    EXPECT_EQ(ydict_get_int(h.get(), "header_length"), 124);
    EXPECT_STREQ(ydict_get_str(h.get(), "unknown_fields"), "0102030405060708090a0b0c");
    EXPECT_EQ(ydict_get_int(h.get(), "compatible"), 1);
    EXPECT_EQ(ydict_get_int(h.get(), "autoclear"), 2);
    EXPECT_EQ(ydict_get_int(h.get(), "refcount_table_clusters"), 1);
    EXPECT_EQ(ydict_get_int(h.get(), "size"), 1 << 20);
}

TEST_F(Qcow2Header, feature_table_only_above_4096_byte_clusters)
{
    // 13 bits give clusters of 8192 bytes, the first size above the limit of 4096.
    open_v3(13);
    ASSERT_EQ(qcow2_update_header(q_), 0);
    YRef<YDict> h = parsed();
    YDict *table =
        yobject_to<YDict>(ylist_entry_obj(ylist_first(ydict_get_ylist(h.get(), "extensions"))));
    EXPECT_STREQ(ydict_get_str(table, "kind"), "feature_table");
    // An entry takes 48 bytes: one for the type, one for the bit number and 46 for the name. A
    // length of 384 thus stands for 384 / 48 = 8 entries.
    EXPECT_EQ(ydict_get_int(table, "length"), 384);
    std::string expected = "[";
    // The expected text is built from the same array the writer uses, so it follows when a feature
    // is added; only the length above has to be changed by hand. The string starts as "[", so its
    // size exceeds 1 from the second entry on, and that is when the comma is put in.
    for (const Qcow2FeatureName &f : QCOW2_FEATURE_NAMES) {
        expected += string_printf("%s[%d, %d, '%s']", expected.size() > 1 ? ", " : "", f.type,
                                  f.bit, f.name);
    }
    expected += "]";
    EXPECT_TRUE(test_tree_equal(ydict_get(table, "entries"), expected.c_str()))
        << test_to_json(ydict_get(table, "entries"));
    // A comparison of the array with itself cannot notice a changed name, so one name is pinned as
    // a literal.
    EXPECT_THAT(QCOW2_FEATURE_NAMES[4].name, testing::StrEq("extended L2 entries"));

    // Switches the same open node to clusters of exactly 4096 bytes, the largest size that gets no
    // feature table.
    qcow2_test_geometry(s(), 12);
    ASSERT_EQ(qcow2_update_header(q_), 0);
    EXPECT_THAT(ext_kinds(), ElementsAre("end"));
}

TEST_F(Qcow2Header, unknown_extensions_come_back_swapped_with_their_data)
{
    // JSON has no hexadecimal numbers: 286331153 is 0x11111111 and 572662306 is 0x22222222.
    // Neither data length, 3 or 9, is a multiple of 8, so the padding of both is exercised too.
    write_fixture_image(R"({"extensions": [
        {"kind": "raw", "magic": 286331153, "data": "a1a2a3"},
        {"kind": "raw", "magic": 572662306, "data": "b1b2b3b4b5b6b7b8b9"}]})");
    open_v3();
    // Reading collects the unknown extensions in the state, and the header update writes them from
    // there. Without this read the update would drop them from the file.
    ASSERT_EQ(read_extensions(&error_abort), 0);
    ASSERT_EQ(qcow2_update_header(q_), 0);

    YRef<YDict> h = parsed();
    std::vector<std::string> seen;
    const YListEntry *e;
    YLIST_FOREACH_ENTRY (ydict_get_ylist(h.get(), "extensions"), e) {
        YDict *x = yobject_to<YDict>(ylist_entry_obj(e));
        seen.push_back(string_printf("%#" PRIx64 " %" PRId64 " %s", ydict_get_int(x, "magic"),
                                     ydict_get_int(x, "length"), ydict_get_str(x, "data")));
    }
    // One pass through reader and writer turns the order round: 0x11111111 was first in the file
    // and is now last. The lengths are the unpadded 9 and 3. The end marker prints as "0" because
    // %#x puts no prefix before zero.
    EXPECT_THAT(seen,
                ElementsAre(testing::StartsWith("0x6803f857 384"),
                            "0x22222222 9 b1b2b3b4b5b6b7b8b9", "0x11111111 3 a1a2a3", "0 0 "));
}

TEST_F(Qcow2Header, what_does_not_fit_the_first_cluster_is_not_written)
{
    write_fixture_image(R"({"cluster_bits": 9, "size": 65536})");
    std::vector<uint8_t> before = file_bytes();
    open_v3(9);
    /* 112 bytes of header, 8 of end marker: 392 bytes of name fit, 393 do not. */
    s()->image_backing_file = g_strdup(std::string(392, 'b').c_str());
    // 112 + 8 + 392 = 512 fills the cluster to the last byte, so the name starts at 120 and has no
    // room for a terminator.
    EXPECT_EQ(qcow2_update_header(q_), 0);
    EXPECT_EQ(qcow2_ld_be64(&file_bytes()[8]), 120u);
    // The successful update changed the file and the request log. Both are put back to their
    // starting point, so that the final checks judge only the two updates that must fail.
    write_fixture_image(R"({"cluster_bits": 9, "size": 65536})");
    test_block_calls_clear();

    g_free(s()->image_backing_file);
    s()->image_backing_file = g_strdup(std::string(393, 'b').c_str());
    EXPECT_EQ(qcow2_update_header(q_), -ENOSPC);
    g_free(s()->image_backing_file);
    // Cleared so that the freed string is not used again, and so that the next failure can only
    // come from the data file name.
    s()->image_backing_file = nullptr;
    /* An extension that does not fit fails the same way. */
    s()->image_data_file = g_strdup(std::string(400, 'd').c_str());
    // The data file name is written as an extension only while the node has an external data file;
    // the name in the state is not enough. 112 + 8 + 400 = 520 bytes then exceed the 512 of the
    // cluster before the end marker is even added.
    external_data(true);
    EXPECT_EQ(qcow2_update_header(q_), -ENOSPC);
    external_data(false);
    EXPECT_THAT(file_calls(), IsEmpty());
    EXPECT_EQ(file_bytes(), before);
}

TEST_F(Qcow2Header, keep_dirty_puts_the_dirty_bit_into_every_header)
{
    open_v3();
    s()->keep_dirty = true;
    ASSERT_EQ(qcow2_update_header(q_), 0);
    EXPECT_EQ(ydict_get_int(parsed().get(), "incompatible"), QCOW2_INCOMPAT_DIRTY);
    s()->incompatible_features = QCOW2_INCOMPAT_CORRUPT;
    ASSERT_EQ(qcow2_update_header(q_), 0);
    EXPECT_EQ(ydict_get_int(parsed().get(), "incompatible"),
              QCOW2_INCOMPAT_DIRTY | QCOW2_INCOMPAT_CORRUPT);
    // The dirty bit is added only to the copy that goes to disk. The state still holds just the
    // corrupt bit, so its feature word and the one in the file may differ while keep_dirty is set.
    EXPECT_EQ(s()->incompatible_features, (uint64_t)QCOW2_INCOMPAT_CORRUPT);
}

TEST_F(Qcow2Header, bad_compression_type_fails_before_writing)
{
    open_v3();
    // Two rules are covered: the type must be a known one, and the incompatible bit must be set
    // exactly when the type is not 0. Type 2 comes with its bit set, so only the unknown type can
    // be what is refused.
    struct {
        int type;
        uint64_t incompat;
        int ret;
        const char *msg;
    } cases[] = {
        {2, QCOW2_INCOMPAT_COMPRESSION, -ENOTSUP, "qcow2: unknown compression type: 2"},
        {1, 0, -EINVAL, QCOW2_MSG_COMPRESSION_BIT_MISSING},
        {0, QCOW2_INCOMPAT_COMPRESSION, -EINVAL, QCOW2_MSG_COMPRESSION_BIT_SET},
    };
    for (const auto &c : cases) {
        s()->compression_type = (Qcow2CompressionType)c.type;
        s()->incompatible_features = c.incompat;
        // The writer and the validator must agree on the result. The writer has no error argument,
        // so the message is taken from a separate call of the validator.
        EXPECT_EQ(qcow2_update_header(q_), c.ret) << c.type;
        Error *err = nullptr;
        EXPECT_EQ(validate_compression_type(s(), &err), c.ret);
        EXPECT_EQ(take_error(err), c.msg);
    }
    EXPECT_THAT(file_calls(), IsEmpty());
    s()->compression_type = QCOW2_COMPRESSION_TYPE_ZSTD;
    s()->incompatible_features = QCOW2_INCOMPAT_COMPRESSION;
    EXPECT_EQ(validate_compression_type(s(), &error_abort), 0);
}

/* ---- Reading extensions ---- */

struct ExtCase {
    // Names the case in the output when an expectation fails.
    const char *what;
    const char *extensions; /* JSON list of the fixture module's extension kinds */
    // Copied into the state before the read. The value 2 is LUKS, without which a LUKS pointer is
    // refused before its length or offset matters.
    uint32_t crypt_method;
    // The value 1 is the bitmaps bit. Without it a bitmaps extension is skipped with a warning,
    // and the checks on its fields are never reached.
    uint64_t autoclear;
    // Not always a negative errno: a backing format name that is too long gives 2. A caller has to
    // test for nonzero, not for less than zero.
    int ret;
    std::string msg;
};

TEST_F(Qcow2Header, broken_extensions_give_their_message_and_result)
{
    // Many cases sit just past a limit: 16 characters where fewer than 16 are allowed, 65536
    // bitmaps against 65535, 67107841 bytes of directory against 67107840, and 196609 one byte off
    // the cluster start 3 * 65536. The "raw" kind with the decimal magic of a known extension
    // (87539319 is 0x0537be77, 595929205 is 0x23852875) gives that extension a length of the wrong
    // size.
    const ExtCase cases[] = {
        {"length past the end", R"([{"kind": "raw", "magic": 305419896, "length": 65536}])", 0,
         0, -EINVAL, QCOW2_MSG_EXT_TOO_LARGE},
        {"backing format of 16 bytes",
         R"([{"kind": "backing_format", "name": "0123456789abcdef"}])", 0, 0, 2,
         "ERROR: ext_backing_format: len=16 too large (>=16)"},
        {"LUKS pointer without LUKS", R"([{"kind": "luks", "offset": 131072, "length": 4096}])",
         0, 0, -EINVAL, QCOW2_MSG_CRYPTO_NOT_LUKS},
        {"LUKS pointer of 8 bytes",
         R"([{"kind": "raw", "magic": 87539319, "data": "0000000000020000"}])", 2, 0, -EINVAL,
         "CRYPTO header extension size 8, but expected size 16"},
        {"LUKS pointer unaligned", R"([{"kind": "luks", "offset": 65792, "length": 4096}])", 2,
         0, -EINVAL,
         "Encryption header offset '65792' is not a multiple of cluster size '65536'"},
        {"bitmaps of 16 bytes",
         R"([{"kind": "raw", "magic": 595929205, "data": "00000001000000000000000000001000"}])",
         0, 1, -EINVAL, QCOW2_MSG_BITMAPS_LENGTH},
        {"bitmaps reserved field",
         R"([{"kind": "bitmaps", "nb_bitmaps": 1, "reserved": 1, "directory_size": 64, "directory_offset": 196608}])",
         0, 1, -EINVAL, QCOW2_MSG_BITMAPS_RESERVED},
        {"65536 bitmaps",
         R"([{"kind": "bitmaps", "nb_bitmaps": 65536, "directory_size": 64, "directory_offset": 196608}])",
         0, 1, -EINVAL,
         "bitmaps_ext: Image has 65536 bitmaps, exceeding the YOVA supported maximum of 65535"},
        {"no bitmaps",
         R"([{"kind": "bitmaps", "nb_bitmaps": 0, "directory_size": 64, "directory_offset": 196608}])",
         0, 1, -EINVAL, QCOW2_MSG_BITMAPS_ZERO},
        {"unaligned directory",
         R"([{"kind": "bitmaps", "nb_bitmaps": 1, "directory_size": 64, "directory_offset": 196609}])",
         0, 1, -EINVAL, QCOW2_MSG_BITMAPS_DIR_OFFSET},
        {"directory too large",
         R"([{"kind": "bitmaps", "nb_bitmaps": 1, "directory_size": 67107841, "directory_offset": 196608}])",
         0, 1, -EINVAL,
         "bitmaps_ext: bitmap directory size (67107841) exceeds the maximum supported size "
         "(67107840)"},
    };
    for (const ExtCase &c : cases) {
        // The image has to be written before the node is opened, and each case gets a fresh node,
        // so that nothing a failed read left in the state reaches the next case.
        write_fixture_image(std::string(R"({"extensions": )") + c.extensions + "}");
        open_v3();
        s()->crypt_method_header = c.crypt_method;
        s()->autoclear_features = c.autoclear;
        Error *err = nullptr;
        EXPECT_EQ(read_extensions(&err), c.ret) << c.what;
        EXPECT_EQ(take_error(err), c.msg) << c.what;
        // A refused LUKS pointer must not leave a crypto object behind in the state.
        EXPECT_EQ(s()->crypto, nullptr);
        close_node();
    }
}

TEST_F(Qcow2Header, good_extensions_fill_the_state)
{
    write_fixture_image(R"({"autoclear": 1, "extensions": [
        {"kind": "backing_format", "name": "qcow2"},
        {"kind": "data_file", "name": "data.raw"},
        {"kind": "bitmaps", "nb_bitmaps": 3, "directory_size": 120, "directory_offset": 196608}],
        "backing_file": "base.qcow2"})");
    open_v3();
    s()->autoclear_features = QCOW2_AUTOCLEAR_BITMAPS;
    // Starts as true to show that the reader itself sets it to false, not merely that it leaves it
    // alone.
    bool need_update = true;
    // The backing file name follows the extensions, so its offset is the end of the walk here
    // rather than the end of the cluster.
    ASSERT_EQ(qcow2_read_extensions(q_, 112,
                                    ydict_get_int(parsed().get(), "backing_file_offset"),
                                    nullptr, 0, &need_update, &error_abort),
              0);
    EXPECT_FALSE(need_update);
    EXPECT_STREQ(s()->image_backing_format, "qcow2");
    // The format name is stored twice, in the qcow2 state and in the node itself. Code that
    // changes one must keep the other in mind.
    EXPECT_STREQ(q_->backing_format, "qcow2");
    EXPECT_STREQ(s()->image_data_file, "data.raw");
    EXPECT_EQ(s()->nb_bitmaps, 3u);
    EXPECT_EQ(s()->bitmap_directory_size, 120u);
    EXPECT_EQ(s()->bitmap_directory_offset, 196608u);
}

TEST_F(Qcow2Header, the_end_offset_without_an_end_marker_is_success)
{
    write_fixture_image(R"({"end_marker": false, "extensions": [
        {"kind": "raw", "magic": 286331153, "data": "a1a2a3"}]})");
    open_v3();
    /* Past the 16 bytes of the one extension lie bytes the walk must not reach. */
    std::vector<uint8_t> junk(8, 0xff);
    // The extension at 112 takes 8 bytes of head and 3 of data padded to 8, so it ends at 128. If
    // the walk went on, these bytes would read as a length of 0xffffffff, far past the end, and
    // the call would fail instead of returning 0.
    ASSERT_EQ(bdrv_pwrite(q_->file, 128, 8, junk.data(), (BdrvRequestFlags)0), 0);
    EXPECT_EQ(qcow2_read_extensions(q_, 112, 128, nullptr, 0, nullptr, &error_abort), 0);
    ASSERT_FALSE(YLIST_EMPTY(&s()->unknown_header_ext));
    EXPECT_EQ(YLIST_FIRST(&s()->unknown_header_ext)->magic, 0x11111111u);
}

/* Empty extensions read nothing: a zero-length request reaches the file child. */
TEST_F(Qcow2Header, empty_extensions_read_as_empty_and_come_back)
{
    write_fixture_image(R"({"extensions": [
        {"kind": "backing_format", "name": ""},
        {"kind": "data_file", "name": ""},
        {"kind": "raw", "magic": 858993459, "data": ""}]})");
    open_v3();
    ASSERT_EQ(read_extensions(&error_abort), 0);
    // An empty name is kept as an empty string, not as a null pointer, so the two can be told
    // apart.
    EXPECT_STREQ(s()->image_backing_format, "");
    EXPECT_STREQ(s()->image_data_file, "");
    ASSERT_FALSE(YLIST_EMPTY(&s()->unknown_header_ext));
    EXPECT_EQ(YLIST_FIRST(&s()->unknown_header_ext)->len, 0u);

    ASSERT_EQ(qcow2_update_header(q_), 0);
    YRef<YDict> h = parsed();
    std::vector<std::string> seen;
    const YListEntry *e;
    YLIST_FOREACH_ENTRY (ydict_get_ylist(h.get(), "extensions"), e) {
        YDict *x = yobject_to<YDict>(ylist_entry_obj(e));
        seen.push_back(string_printf("%#" PRIx64 " %" PRId64, ydict_get_int(x, "magic"),
                                     ydict_get_int(x, "length")));
    }
    // The empty backing format is written back with length 0. The data file name is not, because
    // this node has no external data file, even though the state holds an empty name. 858993459 is
    // 0x33333333.
    EXPECT_THAT(seen, ElementsAre("0xe2792aca 0", testing::StartsWith("0x6803f857 "),
                                  "0x33333333 0", "0 0"));
}

TEST_F(Qcow2Header, bitmaps_without_their_autoclear_bit_are_ignored_with_a_warning)
{
    // The reserved value 7 would be an error if the fields were checked. Here it must do no harm,
    // which shows that the missing autoclear bit is looked at first.
    const char *ext = R"({"extensions": [{"kind": "bitmaps", "nb_bitmaps": 1, "reserved": 7,
        "directory_size": 64, "directory_offset": 196608}]})";
    for (int version : {2, 3}) {
        write_fixture_image(ext);
        open_v3();
        // Only the state says version 2; the image keeps its 112-byte header. The version decides
        // which of the two warnings is printed.
        s()->qcow_version = version;
        bool need_update = false;
        CapturedOutput err(STDERR_FILENO);
        /* Version 2 headers are 72 bytes: start the walk where the fixture put the extension. */
        EXPECT_EQ(qcow2_read_extensions(q_, 112, 65536, nullptr, 0, &need_update, &error_abort),
                  0);
        std::string text = err.take();
        EXPECT_THAT(text, HasSubstr(version == 2 ? QCOW2_MSG_BITMAPS_IGNORED_V2
                                                 : QCOW2_MSG_BITMAPS_IGNORED));
        EXPECT_THAT(text, HasSubstr(std::string(QCOW2_MSG_LEAKED_CLUSTERS) + "\n"));
        // Tells the caller that the header on disk no longer matches the state and should be
        // rewritten.
        EXPECT_TRUE(need_update);
        EXPECT_EQ(s()->nb_bitmaps, 0u);
        /* The header write that follows at a writable open drops the extension. */
        ASSERT_EQ(qcow2_update_header(q_), 0);
        std::vector<std::string> kinds = ext_kinds();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "bitmaps"), 0);
        close_node();
    }
}

/* Fails the nth read (from 1) that reaches the file node with -EIO; the rest go through. */
class FailingRead {
public:
    // Replaces the read callback in the test's own driver for the lifetime of this object. The
    // original is kept in a static member, so two objects must not be alive at once: the second
    // would save the first one's hook as the original, and its reads would call themselves.
    FailingRead(TestBlockDriver *t, int nth) : t_(t)
    {
        nth_ = nth;
        orig_ = t->drv.bdrv_co_preadv_part;
        t->drv.bdrv_co_preadv_part = read;
    }
    ~FailingRead() { t_->drv.bdrv_co_preadv_part = orig_; }

private:
    // The counter is lowered before it is tested, so with nth = 2 the first read leaves 1 and
    // passes, and the second reaches 0 and fails. Later reads take it below zero and pass. A start
    // value of 0 would not fail the early reads at all.
    static int read(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                    size_t yiov_offset, BdrvRequestFlags flags)
    {
        if (--nth_ == 0) {
            return -EIO;
        }
        return orig_(bs, offset, bytes, yiov, yiov_offset, flags);
    }

    TestBlockDriver *t_;
    // Static because the callback is a plain function pointer, with no way to receive the object
    // it belongs to.
    static inline int nth_;
    static inline decltype(BlockDriver::bdrv_co_preadv_part) orig_;
};

TEST_F(Qcow2Header, failed_reads_give_their_message_and_result)
{
    const std::string eio = std::string(": ") + strerror(EIO);
    // The number picks the read to fail: 1 is the head of the first extension, 2 its data, and 3
    // the head of the second. The results differ by place: 1 for a head, 3 for the backing format
    // name and -EIO for the data of the other kinds.
    struct {
        const char *ext;
        int nth;
        uint64_t autoclear;
        int ret;
        std::string msg;
    } cases[] = {
        {R"({"kind": "backing_format", "name": "raw"})", 1, 0, 1,
         "qcow2_read_extension: ERROR: pread fail from offset 112" + eio},
        {R"({"kind": "backing_format", "name": "raw"})", 2, 0, 3,
         QCOW2_MSG_BACKING_FMT_READ + eio},
        {R"({"kind": "feature_table"})", 2, 0, -EIO, QCOW2_MSG_FEATURE_TABLE_READ + eio},
        {R"({"kind": "luks", "offset": 131072, "length": 4096})", 2, 0, -EIO,
         QCOW2_MSG_CRYPTO_READ + eio},
        {R"({"kind": "bitmaps", "nb_bitmaps": 1, "directory_size": 64, "directory_offset": 196608})",
         2, 1, -EIO, QCOW2_MSG_BITMAPS_READ + eio},
        {R"({"kind": "data_file", "name": "d.raw"})", 2, 0, -EIO,
         QCOW2_MSG_DATA_FILE_READ + eio},
        {R"({"kind": "raw", "magic": 305419896, "data": "00"})", 2, 0, -EIO,
         QCOW2_MSG_UNKNOWN_EXT_READ + eio},
        /* The second extension's head, past the first one's 8 + 8 bytes. */
        {R"({"kind": "raw", "magic": 305419896, "data": "00"}, {"kind": "feature_table"})", 3,
         0, 1, "qcow2_read_extension: ERROR: pread fail from offset 128" + eio},
    };
    for (const auto &c : cases) {
        write_fixture_image(std::string(R"({"extensions": [)") + c.ext + "]}");
        open_v3();
        // Set for every case, though only the LUKS pointer needs it to get as far as the read of
        // its data.
        s()->crypt_method_header = QCOW2_CRYPT_LUKS;
        s()->autoclear_features = c.autoclear;
        void *table = nullptr;
        Error *err = nullptr;
        {
            // The inner block ends the replacement before close_node, so the node is closed with
            // the driver's own read callback in place.
            FailingRead fail(proto_.get(), c.nth);
            EXPECT_EQ(read_extensions(&err, &table), c.ret) << c.ext;
        }
        EXPECT_EQ(take_error(err), c.msg) << c.ext;
        // After a failure the caller gets no table, not even when the table's own data was what
        // failed to read, so there is nothing to free.
        EXPECT_EQ(table, nullptr);
        close_node();
    }
}

/* ---- Unknown features and table checks ---- */

TEST_F(Qcow2Header, unsupported_features_are_named_from_the_image_table)
{
    std::string long_name_hex;
    // 0x6e is the letter n. 46 of them fill the name field of an entry completely.
    for (int i = 0; i < 46; i++) {
        long_name_hex += "6e";
    }
    write_fixture_image(R"({"extensions": [{"kind": "feature_table", "entries": [
        [1, 5, "compatible five"], [0, 5, "foo"], [0, 6, "not set"],
        [0, 9, {"hex": ")" +
                        long_name_hex + R"("}]]}]})");
    open_v3();
    // On success the reader hands over an allocated table, and the test has to free it at the end.
    void *table = nullptr;
    ASSERT_EQ(read_extensions(&error_abort, &table), 0);
    ASSERT_NE(table, nullptr);

    Error *err = nullptr;
    // Bit 5 is named twice, and only the entry of type 0, incompatible, may be used: "foo", not
    // "compatible five". Bit 6 has a name but is not in the mask. Bit 7 has none, so its value 1
    // << 7 = 0x80 is printed in hexadecimal.
    report_unsupported_feature(&err, (Qcow2Feature *)table, (1ULL << 5) | (1ULL << 7));
    EXPECT_EQ(take_error(err),
              "Unsupported qcow2 feature(s): foo, Unknown incompatible feature: 80");
    /* A name of 46 bytes has no terminator and is printed whole, nothing after it. */
    report_unsupported_feature(&err, (Qcow2Feature *)table, 1ULL << 9);
    EXPECT_EQ(take_error(err), "Unsupported qcow2 feature(s): " + std::string(46, 'n'));
    // Without a table every bit counts as unnamed. Bit 40 also shows that the mask is handled in
    // 64 bits: 1 << 40 is 0x10000000000.
    report_unsupported_feature(&err, nullptr, 1ULL << 40);
    EXPECT_EQ(take_error(err),
              "Unsupported qcow2 feature(s): Unknown incompatible feature: 10000000000");
    g_free(table);
}

TEST_F(Qcow2Header, table_validation_limits_size_and_offset)
{
    open_v3();
    // Entries are 8 bytes, so 4194304 of them make exactly the 32 MiB allowed, and one more is too
    // large. The offset 0x40200 is 512 bytes past a cluster start and therefore not aligned.
    struct {
        uint64_t offset;
        uint64_t entries;
        int ret;
        const char *msg;
    } cases[] = {
        {0x40000, 4194304, 0, ""},
        {0x40000, 4194305, -EFBIG, "Active L1 table too large"},
        {0x40200, 1, -EINVAL, "Active L1 table offset invalid"},
        /* Aligned, but its 32 MiB end one byte past INT64_MAX; then the last start that fits. */
        {(1ULL << 63) - (1ULL << 25), 4194304, -EINVAL, "Active L1 table offset invalid"},
        {(1ULL << 63) - (1ULL << 25) - 65536, 4194304, 0, ""},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(qcow2_validate_table(q_, c.offset, c.entries, 8, QCOW_MAX_L1_SIZE,
                                       "Active L1 table", &err),
                  c.ret)
            << std::hex << c.offset << " " << c.entries;
        // With c.ret of 0 the message column is not used: take_error must report that no error was
        // set.
        EXPECT_EQ(take_error(err), c.ret ? c.msg : "(no error)");
    }
}

/* ---- Marks ---- */

TEST_F(Qcow2Header, mark_dirty_writes_the_word_then_flushes_then_sets_the_bit)
{
    open_v3();
    // Another bit is set first, to show that marking adds the dirty bit to the feature word and
    // does not replace it.
    s()->incompatible_features = QCOW2_INCOMPAT_EXTL2;
    ASSERT_EQ(qcow2_mark_dirty(q_), 0);
    // Only the 8 bytes of the incompatible feature word at offset 72 are written, not the whole
    // header. The flush must follow, so that the mark is on disk before any change that relies on
    // it.
    EXPECT_THAT(file_calls(), ElementsAre("bdrv_co_pwritev_part(file, 72, 8, 0, 1, 0x0)",
                                          "bdrv_co_flush_to_disk(file)"));
    EXPECT_EQ(s()->incompatible_features,
              (uint64_t)(QCOW2_INCOMPAT_EXTL2 | QCOW2_INCOMPAT_DIRTY));
    EXPECT_EQ(qcow2_ld_be64(&file_bytes()[72]),
              (uint64_t)(QCOW2_INCOMPAT_EXTL2 | QCOW2_INCOMPAT_DIRTY));

    /* Already dirty, or kept dirty: nothing is written. */
    test_block_calls_clear();
    ASSERT_EQ(qcow2_mark_dirty(q_), 0);
    // The bit is taken out of the state by hand. With keep_dirty set, the call puts it back in
    // memory without touching the file.
    s()->incompatible_features = 0;
    s()->keep_dirty = true;
    ASSERT_EQ(qcow2_mark_dirty(q_), 0);
    EXPECT_EQ(s()->incompatible_features, (uint64_t)QCOW2_INCOMPAT_DIRTY);
    EXPECT_THAT(file_calls(), IsEmpty());
}

TEST_F(Qcow2Header, mark_dirty_keeps_the_bit_clear_when_the_write_or_flush_fails)
{
    open_v3();
    for (const char *slot : {"bdrv_co_pwritev_part", "bdrv_co_flush_to_disk"}) {
        test_block_driver_fail(proto_.get(), slot, EIO);
        EXPECT_EQ(qcow2_mark_dirty(q_), -EIO) << slot;
        // In the flush case the word has already been written when the error comes. The state must
        // stay clear all the same: if it said dirty, the next call would return early and the mark
        // would never be flushed.
        EXPECT_EQ(s()->incompatible_features, 0u) << slot;
        test_block_driver_fail(proto_.get(), slot, 0);
    }
}

using Qcow2HeaderDeathTest = Qcow2Header;

TEST_F(Qcow2HeaderDeathTest, mark_dirty_on_version_2_stops_the_program)
{
    // In this style the child process starts the test program again and runs this test from its
    // beginning, instead of going on from a fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open_v3();
    s()->qcow_version = 2;
    // The pattern is matched against what the dying child prints on standard error, so it depends
    // on the wording of the asserted condition.
    EXPECT_DEATH(qcow2_mark_dirty(q_), "qcow_version >= 3");
}

TEST_F(Qcow2Header, mark_corrupt_rewrites_the_header_with_the_corrupt_bit)
{
    open_v3();
    ASSERT_EQ(qcow2_mark_corrupt(q_), 0);
    EXPECT_EQ(ydict_get_int(parsed().get(), "incompatible"), QCOW2_INCOMPAT_CORRUPT);
    // Unlike the dirty mark, this rewrites the whole first cluster from the state, so everything
    // the header holds must be right in the state at that moment.
    EXPECT_THAT(file_calls(), ElementsAre("bdrv_co_pwritev_part(file, 0, 65536, 0, 1, 0x0)"));
}

/* ---- Corruption signal ---- */

/* Each event's name and its data as JSON text. */
std::vector<std::pair<std::string, std::string>> corruption_events;

// The hook is a plain function, so the events go into a global. They are stored as text and do not
// depend on how long the dictionary lives.
void record_corruption(const char *event, YDict *dict)
{
    corruption_events.emplace_back(event, test_to_json(ydict_get(dict, "data")));
}

/* Whether the nth event is a BLOCK_IMAGE_CORRUPTED whose data is the tree expected. */
testing::AssertionResult corruption_event_is(size_t n, const char *expected)
{
    // Makes a missing event a readable failure instead of an access past the end of the vector.
    if (n >= corruption_events.size()) {
        return testing::AssertionFailure() << "only " << corruption_events.size() << " events";
    }
    if (corruption_events[n].first != "BLOCK_IMAGE_CORRUPTED") {
        return testing::AssertionFailure() << corruption_events[n].first;
    }
    // The recorded text is parsed again and compared as a tree, so its layout as text does not
    // matter.
    return test_tree_equal(test_json(corruption_events[n].second.c_str()).get(), expected);
}

class Qcow2Corruption : public Qcow2Header {
protected:
    void SetUp() override
    {
        Qcow2Header::SetUp();
        // The vector is global and keeps the events of earlier tests in the same process. It is
        // emptied before the hook goes in.
        corruption_events.clear();
        yapi_event_emit_test_hook = record_corruption;
    }

    void TearDown() override
    {
        // The edge points at the node, so it has to go before the base class tears the node down.
        if (root_) {
            test_child_unlink(root_);
        }
        Qcow2Header::TearDown();
    }

    /* A read through a parent edge of "q", as a request of the node's user. */
    int read_q()
    {
        // The edge is made on first use and kept for TearDown to remove. The node must be open by
        // then, because the edge is linked to q_.
        if (!root_) {
            parent_ = test_child_class_make("user");
            root_ = test_child_class_link(parent_.get(), q_, "root", BDRV_CHILD_DATA,
                                          BLK_PERM_READ_CONSISTENT);
        }
        uint8_t buf[512];
        return bdrv_pread(root_, 0, sizeof(buf), buf, (BdrvRequestFlags)0);
    }

    TestChildClassPtr parent_;
    BdrvChild *root_ = nullptr;
};

TEST_F(Qcow2Corruption, fatal_signal_marks_the_image_and_takes_the_driver_away)
{
    // The signal rewrites the header and the fixture module then parses the file, so a complete
    // image has to be there first.
    write_fixture_image("{}");
    open_v3();
    CapturedOutput err(STDERR_FILENO);
    qcow2_signal_corruption(q_, true, 4096, 512, "L2 table at %#x is odd", 0x1200);
    EXPECT_EQ(err.take(), "qcow2: Marking image as corrupt: L2 table at 0x1200 is odd; further "
                          "corruption events will be suppressed\n");
    EXPECT_EQ(corruption_events.size(), 1u);
    EXPECT_TRUE(
        corruption_event_is(0, "{'device': '', 'node-name': 'q', 'msg': 'L2 table at "
                               "0x1200 is odd', 'offset': 4096, 'size': 512, 'fatal': true}"));
    // The mark must reach the file before the driver is detached, since nothing could write it
    // through this node afterwards.
    EXPECT_EQ(ydict_get_int(parsed().get(), "incompatible"), QCOW2_INCOMPAT_CORRUPT);
    EXPECT_EQ(q_->drv, nullptr);
    // With the driver gone, requests fail at once with -ENOMEDIUM, so a user of the node can no
    // longer read from or write to the damaged image.
    EXPECT_EQ(read_q(), -ENOMEDIUM);
}

TEST_F(Qcow2Corruption, later_non_fatal_signals_are_quiet_but_a_fatal_one_still_marks)
{
    write_fixture_image("{}");
    open_v3();
    CapturedOutput err(STDERR_FILENO);
    qcow2_signal_corruption(q_, false, -1, -1, "first");
    // This second signal adds neither a line nor an event; the text taken next and the count of 1
    // cover both calls.
    qcow2_signal_corruption(q_, false, 0, 0, "second");
    std::string first = err.take();
    EXPECT_EQ(first, "qcow2: Image is corrupt: first; further non-fatal corruption events will "
                     "be suppressed\n");
    ASSERT_EQ(corruption_events.size(), 1u);
    // The offset and size of -1 mean unknown and are left out of the event.
    EXPECT_TRUE(corruption_event_is(0, "{'device': '', 'node-name': 'q', 'msg': 'first', "
                                       "'fatal': false}"));
    EXPECT_EQ(ydict_get_int(parsed().get(), "incompatible"), 0);
    EXPECT_NE(q_->drv, nullptr);

    CapturedOutput err2(STDERR_FILENO);
    // Earlier non-fatal signals do not use up the fatal one: it still prints, sends its event,
    // marks the file and detaches the driver.
    qcow2_signal_corruption(q_, true, 0, 0, "third");
    EXPECT_THAT(err2.take(), HasSubstr("Marking image as corrupt: third"));
    ASSERT_EQ(corruption_events.size(), 2u);
    // Zero is a real offset and size and stays in the event, unlike -1.
    EXPECT_TRUE(corruption_event_is(1, "{'device': '', 'node-name': 'q', 'msg': 'third', "
                                       "'offset': 0, 'size': 0, 'fatal': true}"));
    EXPECT_EQ(ydict_get_int(parsed().get(), "incompatible"), QCOW2_INCOMPAT_CORRUPT);
    EXPECT_EQ(q_->drv, nullptr);
}

TEST_F(Qcow2Corruption, fatal_signal_on_a_read_only_node_is_reported_as_non_fatal)
{
    write_fixture_image("{}");
    std::vector<uint8_t> before = file_bytes();
    // Flags of 0 leave out BDRV_O_RDWR, so the corrupt mark cannot be written.
    open_v3(16, 0);
    CapturedOutput err(STDERR_FILENO);
    qcow2_signal_corruption(q_, true, -1, 100, "bad");
    EXPECT_THAT(err.take(), HasSubstr("qcow2: Image is corrupt: bad;"));
    EXPECT_EQ(corruption_events.size(), 1u);
    // The call asked for fatal, yet the event says false, because the image is not marked and the
    // driver stays. Offset and size are judged one by one: the unknown offset is left out and the
    // size of 100 is kept.
    EXPECT_TRUE(corruption_event_is(0, "{'device': '', 'node-name': 'q', 'msg': 'bad', "
                                       "'size': 100, 'fatal': false}"));
    EXPECT_EQ(file_bytes(), before);
    EXPECT_THAT(file_calls(), IsEmpty());
    EXPECT_NE(q_->drv, nullptr);
}

TEST_F(Qcow2Corruption, the_event_names_the_device_and_leaves_out_what_is_unknown)
{
    write_fixture_image("{}");
    // Opened with no node name, so the event has no 'node-name' key at all rather than an empty
    // one.
    open_node(16, BDRV_O_RDWR, false, nullptr);
    parent_ = test_child_class_make("user");
    // The device name in the event comes from the parent's get_name callback. In the other tests
    // no parent gives a name, and the field is an empty string.
    parent_->klass.get_name = [](BdrvChild *) { return "ide0-hd0"; };
    root_ = test_child_class_link(parent_.get(), q_, "root", BDRV_CHILD_DATA, 0);
    CapturedOutput err(STDERR_FILENO);
    qcow2_signal_corruption(q_, true, -1, -1, "unplaced");
    // The line on standard error is checked in other tests; here it is only kept out of the test
    // output.
    err.take();
    EXPECT_EQ(corruption_events.size(), 1u);
    EXPECT_TRUE(
        corruption_event_is(0, "{'device': 'ide0-hd0', 'msg': 'unplaced', 'fatal': true}"));
}

} // namespace

} // namespace qcow2_header_test
