/*
 * The VHDX on-disk format routines: checksums checked against the Python
 * fixture module's own CRC-32C (whole buffers and a checksum continued
 * across pieces), random version-4 GUIDs, the header pair chosen at open
 * from fixture images (one table of cases), the two-copy header update as
 * the file node's request log shows it (with an injected failure), the
 * region table and the metadata region (one table of cases each, with
 * their results and the overlap message), the size bound on the virtual
 * disk, and the BAT arithmetic with its sector-bitmap interleave.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <inttypes.h>

#include <string>
#include <vector>

#include "block/formats/vhdx-internal.h"
#include "block/formats/vhdx-messages.h"
#include "block/io/co-wrappers.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/vhdx-node.h"
#include "tests/support/yobject-json.h"

namespace vhdx_format_test {

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Held as uint64_t so that products such as 600 * MiB are computed in 64 bits.
constexpr uint64_t MiB = 1 << 20;

/* Bytes of a pattern that no checksum can guess. */
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        // The product wraps modulo 2^32, which is well defined for an unsigned type, so equal n
        // and seed give equal bytes on each run.
        seed = seed * 1103515245 + 12345;
        // Bits 16 to 23 are taken because the low bits of a generator of this kind repeat after
        // very few steps.
        v[i] = seed >> 16;
    }
    return v;
}

/* ---- Checksums and GUIDs, against the fixture module ---- */

class VhdxChecksum : public VhdxNodeTest {
protected:
    /* The fixture module's CRC-32C of buf with the field at field (-1: none) read as zero. */
    uint32_t fixture_crc(const std::vector<uint8_t> &buf, int field)
    {
        // The buffer goes to the other process through a file. One name serves every call, because
        // opening with "wb" cuts off what the call before left there.
        std::string path = dir_.path("crc.bin");
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_EQ(fwrite(buf.data(), 1, buf.size(), f), buf.size());
        // The file must be closed before the fixture runs, or bytes still held in stdio's buffer
        // would be missing from what it reads.
        fclose(f);
        PeerResult r = run_format_fixture(
            "vhdx", {"crc", path, "0", std::to_string(buf.size()), std::to_string(field)});
        EXPECT_TRUE(r.ok()) << r;
        YRef<YDict> d = test_json_dict(r.out.c_str());
        // A CRC may use all 32 bits, so it is fetched as a wider integer and then narrowed to
        // compare with the unsigned value from the C++ side.
        return (uint32_t)ydict_get_int(d.get(), "crc");
    }
};

TEST_F(VhdxChecksum, update_and_check_agree_with_the_fixture_module)
{
    /* A header area, a region table and a two-sector log entry. */
    for (size_t size : {4096, 65536, 8192}) {
        // The size doubles as the seed, so each of the three buffers has its own contents.
        std::vector<uint8_t> buf = pattern(size, size);
        // The call both stores the checksum at offset 4 and returns it. The fixture can still
        // agree on the buffer afterwards because it counts that field as zero.
        uint32_t crc = vhdx_update_checksum(buf.data(), buf.size(), 4);
        EXPECT_EQ(vhdx_ld_le32(&buf[4]), crc) << size;
        EXPECT_EQ(fixture_crc(buf, 4), crc) << size;
        EXPECT_TRUE(vhdx_checksum_is_valid(buf.data(), buf.size(), 4)) << size;

        // Copied after the checksum went in, so the comparison at the end of the loop also shows
        // that the field itself was put back.
        std::vector<uint8_t> before = buf;
        // A single bit of the very last byte is flipped, to show that the sum reaches the end of
        // the buffer. The same XOR further down undoes it.
        buf[size - 1] ^= 1;
        EXPECT_FALSE(vhdx_checksum_is_valid(buf.data(), buf.size(), 4)) << size;
        buf[size - 1] ^= 1;
        /* The check reads the field as zero without changing the buffer. */
        EXPECT_TRUE(vhdx_checksum_is_valid(buf.data(), buf.size(), 4));
        EXPECT_EQ(buf, before);
    }
}

TEST_F(VhdxChecksum, a_checksum_continued_across_pieces_equals_the_whole)
{
    // Three sectors: one standing for the descriptor sector, which has the checksum field, and two
    // for data sectors, which have none.
    std::vector<uint8_t> entry = pattern(3 * 4096, 7);
    uint32_t whole = vhdx_update_checksum(entry.data(), entry.size(), 4);
    EXPECT_EQ(fixture_crc(entry, 4), whole);

    /* As the log's validation runs: descriptor sector with its field, then each data sector. */
    std::vector<uint8_t> before = entry;
    uint32_t crc = vhdx_checksum_calc(0xffffffff, entry.data(), 4096, 4);
    for (size_t off = 4096; off < entry.size(); off += 4096) {
        // The function returns the inverted CRC register, so ~crc restores the running state for
        // the next piece. Passing crc as it is would break the chain. A field offset of 0 means
        // that no field is blanked, as the check value below also relies on.
        crc = vhdx_checksum_calc(~crc, entry.data() + off, 4096, 0);
    }
    EXPECT_EQ(crc, whole);
    EXPECT_EQ(entry, before);

    /* The standard check value of CRC-32C. */
    uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(vhdx_checksum_calc(0xffffffff, digits, sizeof(digits), 0), 0xE3069283u);
}

TEST_F(VhdxChecksum, fixture_structures_carry_valid_checksums)
{
    write_fixture_image("{}");
    std::vector<uint8_t> img = file_bytes();
    // Each length is that of the whole structure, 4096 bytes for a header and 65536 for the region
    // table, since the sum covers the unused tail as well.
    EXPECT_TRUE(vhdx_checksum_is_valid(&img[VHDX_HEADER1_OFFSET], 4096, 4));
    EXPECT_TRUE(vhdx_checksum_is_valid(&img[VHDX_HEADER2_OFFSET], 4096, 4));
    EXPECT_TRUE(vhdx_checksum_is_valid(&img[VHDX_REGION_TABLE_OFFSET], 65536, 4));
    EXPECT_EQ(vhdx_ld_le64(&img[0]), VHDX_FILE_SIGNATURE);
}

TEST(VhdxGuid, random_guids_are_version_4_variant_10_and_follow_the_seed)
{
    std::vector<MSGUID> first;
    // This seeds GLib's process-wide generator, from which the GUIDs are drawn. Another draw from
    // it between the two loops' calls would shift the sequence and break the comparison.
    g_random_set_seed(81);
    for (int i = 0; i < 64; i++) {
        MSGUID g;
        vhdx_guid_generate(&g);
        const uint8_t *b = (const uint8_t *)&g;
        // The bytes are taken in memory order. The upper half of byte 6 must be 4, as in 0x4A >>
        // 4, and the top two bits of byte 8 must be binary 10, as in 0x9D >> 6 = 2.
        EXPECT_EQ(b[6] >> 4, 4) << i;
        EXPECT_EQ(b[8] >> 6, 2) << i;
        EXPECT_FALSE(vhdx_guid_is_zero(&g));
        first.push_back(g);
    }
    EXPECT_FALSE(vhdx_guid_equal(&first[0], &first[1]));
    // The same seed must bring back all 64 GUIDs in the same order, which a second source of
    // randomness would prevent.
    g_random_set_seed(81);
    for (int i = 0; i < 64; i++) {
        MSGUID g;
        vhdx_guid_generate(&g);
        EXPECT_TRUE(vhdx_guid_equal(&g, &first[i])) << i;
    }
}

TEST(VhdxEndian, known_guids_keep_their_stored_bytes)
{
    /* 2DC27766-F623-4200-9D64-115E9BFD4A08 as the published format stores it. */
    const uint8_t bat[16] = {0x66, 0x77, 0xc2, 0x2d, 0x23, 0xf6, 0x00, 0x42,
                             0x9d, 0x64, 0x11, 0x5e, 0x9b, 0xfd, 0x4a, 0x08};
    // The first three groups are stored with their bytes reversed (2DC27766 becomes 66 77 c2 2d,
    // F623 becomes 23 f6), while the last eight bytes keep their written order.
    EXPECT_EQ(memcmp(&VHDX_BAT_GUID, bat, 16), 0);

    /* A header exported while copied: the fields at their offsets, little-endian. */
    VHDXHeader h = {};
    h.signature = VHDX_HEADER_SIGNATURE;
    // Every byte of this number differs, so a wrong byte order or a shifted field cannot go
    // unnoticed.
    h.sequence_number = 0x0102030405060708ULL;
    h.log_length = MiB;
    h.log_offset = 3 * MiB;
    h.version = 1;
    VHDXHeader le;
    vhdx_header_le_export(&h, &le);
    const uint8_t *b = (const uint8_t *)&le;
    EXPECT_EQ(memcmp(b, "head", 4), 0);
    EXPECT_EQ(vhdx_ld_le64(b + 8), 0x0102030405060708ULL);
    EXPECT_EQ(vhdx_ld_le16(b + 66), 1);
    EXPECT_EQ(vhdx_ld_le32(b + 68), MiB);
    EXPECT_EQ(vhdx_ld_le64(b + 72), 3 * MiB);
    // The import works in place and turns the copy back to host order. The comparison after it
    // spans the whole structure, so the fields left zero in h must come through as zero too.
    vhdx_header_le_import(&le);
    EXPECT_EQ(memcmp(&le, &h, sizeof(h)), 0);
}

/* ---- Header pair ---- */

class VhdxHeader : public VhdxNodeTest {
protected:
    /* Header copy i (0 or 1) as the fixture module reads it; owned by parsed_. */
    YDict *header(int i)
    {
        // Each call has the fixture read the file again and replaces parsed_. A pointer from an
        // earlier call must therefore not be kept across a later one.
        parsed_ = test_json_dict(fixture_read("parse").c_str());
        const YListEntry *e = ylist_first(ydict_get_ylist(parsed_.get(), "headers"));
        if (i == 1) {
            e = ylist_next(e);
        }
        return yobject_to<YDict>(ylist_entry_obj(e));
    }

    int64_t header_int(int i, const char *field) { return ydict_get_int(header(i), field); }
    // The text is copied into a std::string, so unlike the pointer from header() it outlives the
    // next parse.
    std::string header_str(int i, const char *field) { return ydict_get_str(header(i), field); }

    YRef<YDict> parsed_;
};

TEST_F(VhdxHeader, the_current_copy_is_chosen_by_validity_then_sequence_number)
{
    struct {
        const char *headers; /* the fixture's "headers" */
        int current;         /* -1: no valid header */
    } cases[] = {
        {R"([{"seq": 5}, {"seq": 9, "bad_checksum": true}])", 0},
        {R"([null, {"seq": 3}])", 1},
        {R"([{"seq": 5}, {"seq": 9}])", 1},
        {R"([{"seq": 9}, {"seq": 5}])", 0},
        {R"([{"seq": 7}, {"seq": 7}])", 0},
        {R"([{"seq": 7}, {"seq": 7, "data_write_guid": "01020304-0506-4708-890A-0B0C0D0E0F10"}])",
         -1},
        /* A right checksum over version 2 is still an invalid copy. */
        {R"([{"seq": 9, "version": 2}, {"seq": 3}])", 1},
        {R"([{"seq": 9, "signature": 1684104553}, {"seq": 3}])", 1},
        /* The checksum covers the reserved bytes too. */
        {R"([{"seq": 9, "patch": [[100, "ff"]]}, {"seq": 3}])", 1},
        {R"([{"seq": 3}, {"seq": 9, "patch": [[4095, "01"]]}])", 0},
        {R"([null, null])", -1},
    };
    // Invalid copies drop out before any numbers are compared: 5 against a damaged 9 picks copy 0,
    // while 5 against a sound 9 picks copy 1. Equal numbers are accepted only for equal contents:
    // two plain copies at 7 give copy 0, but differing data write GUIDs give no header at all.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        write_fixture_image(std::string(R"({"headers": )") + c.headers + "}");
        open_node();
        Error *err = nullptr;
        int ret = vhdx_parse_header(v_, s(), &err);
        if (c.current < 0) {
            EXPECT_EQ(ret, -EINVAL);
            EXPECT_EQ(take_error(err), VHDX_MSG_NO_VALID_HEADER);
            // A failed parse must leave no copy behind, not even one that was read but then
            // rejected.
            EXPECT_EQ(s()->header_copies[0], nullptr);
            EXPECT_EQ(s()->header_copies[1], nullptr);
        } else {
            // The streamed part is evaluated only when the assertion fails, so the error is not
            // taken on success.
            ASSERT_EQ(ret, 0) << take_error(err);
            EXPECT_EQ(s()->current_header, c.current);
            /* The log's range is the first registered region. */
            VHDXRegion *r = YLIST_FIRST(&s()->region_list);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->start, MiB);
            EXPECT_EQ(r->end, 2 * MiB);
        }
        close_node();
    }
}

TEST_F(VhdxHeader, a_read_error_gives_no_valid_header_with_its_errno)
{
    write_fixture_image("{}");
    open_node();
    // The failure is set after the node is open, so that it hits the header reads and not the
    // opening itself.
    test_block_driver_fail(proto_.get(), "bdrv_co_preadv_part", EIO);
    Error *err = nullptr;
    // The caller sees -EINVAL whatever went wrong underneath; the read's own errno appears only in
    // the message text.
    EXPECT_EQ(vhdx_parse_header(v_, s(), &err), -EINVAL);
    EXPECT_EQ(take_error(err), std::string(VHDX_MSG_NO_VALID_HEADER) + ": " + strerror(EIO));
    test_block_driver_fail(proto_.get(), "bdrv_co_preadv_part", 0);
}

TEST_F(VhdxHeader, update_rewrites_the_inactive_copy_first_keeping_reserved_bytes)
{
    // The two fills differ, so reserved bytes carried from one copy into the other would show. The
    // higher number makes copy 1 current, hence copy 0 is the inactive one.
    write_fixture_image(R"({"headers": [{"seq": 1, "reserved_fill": 165},
                                        {"seq": 2, "reserved_fill": 90}]})");
    open_node();
    ASSERT_EQ(vhdx_parse_header(v_, s(), &error_abort), 0);
    ASSERT_EQ(s()->current_header, 1);
    test_block_calls_clear();

    MSGUID log_guid;
    vhdx_guid_generate(&log_guid);
    // With false the data write GUID is kept, as the last loop checks. The given log GUID goes
    // into both copies.
    ASSERT_EQ(vhdx_update_headers(v_, s(), false, &log_guid), 0);
    // Only 80 bytes of a copy are written, but its checksum covers all 4096, so the rest has to be
    // read first. The flush between the copies makes the first one stable before the second is
    // touched, so one valid header remains at each moment.
    EXPECT_THAT(file_calls(), ElementsAre("bdrv_co_preadv_part(file, 65536, 4096, 0, 1, 0x0)",
                                          "bdrv_co_pwritev_part(file, 65536, 80, 0, 1, 0x0)",
                                          "bdrv_co_flush_to_disk(file)",
                                          "bdrv_co_preadv_part(file, 131072, 4096, 0, 1, 0x0)",
                                          "bdrv_co_pwritev_part(file, 131072, 80, 0, 1, 0x0)",
                                          "bdrv_co_flush_to_disk(file)"));
    // The update switches the current copy twice, from 1 to 0 and back to 1, and raises the number
    // each time: 2 becomes 3 in copy 0, then 4 in copy 1.
    EXPECT_EQ(s()->current_header, 1);
    EXPECT_EQ(header_int(0, "seq"), 3);
    EXPECT_EQ(header_int(1, "seq"), 4);
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(ydict_get_bool(header(i), "valid")) << i;
        // The first GUID field printed as eight digits, leading zeros kept, is the start of the
        // GUID's text form.
        char *text = g_strdup_printf("%08X", log_guid.data1);
        EXPECT_EQ(header_str(i, "log_guid").substr(0, 8), text);
        g_free(text);
    }
    std::vector<uint8_t> img = file_bytes();
    // Bytes from 80 on lie outside the header write, so each copy must still show its own fill.
    for (size_t i = 80; i < 4096; i++) {
        ASSERT_EQ(img[VHDX_HEADER1_OFFSET + i], 165) << i;
        ASSERT_EQ(img[VHDX_HEADER2_OFFSET + i], 90) << i;
    }
    /* This open's file write GUID is in both copies; the data write GUID stayed. */
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(
            vhdx_guid_equal(&s()->header_copies[i]->file_write_guid, &s()->open_file_guid));
        EXPECT_EQ(header_str(i, "data_write_guid"), "66666666-7777-4888-9999-AAAAAAAAAAAA");
    }
}

TEST_F(VhdxHeader, a_failed_write_leaves_the_current_copy_as_it_was)
{
    write_fixture_image("{}");
    open_node();
    ASSERT_EQ(vhdx_parse_header(v_, s(), &error_abort), 0);
    std::vector<uint8_t> before = file_bytes();
    // The write fails in the first round and the flush in the second. In both cases the update
    // stops at inactive copy 0, before it switches the current index or reaches copy 1.
    for (const char *slot : {"bdrv_co_pwritev_part", "bdrv_co_flush_to_disk"}) {
        test_block_driver_fail(proto_.get(), slot, EIO);
        EXPECT_EQ(vhdx_update_headers(v_, s(), true, nullptr), -EIO) << slot;
        test_block_driver_fail(proto_.get(), slot, 0);
        EXPECT_EQ(s()->current_header, 1) << slot;
        EXPECT_EQ(s()->header_copies[1]->sequence_number, 2u) << slot;
    }
    /* The current copy's bytes are as they were. */
    std::vector<uint8_t> after = file_bytes();
    // Only copy 1 is compared: when just the flush fails, copy 0 has already been rewritten in the
    // file.
    EXPECT_TRUE(std::equal(before.begin() + VHDX_HEADER2_OFFSET,
                           before.begin() + VHDX_HEADER2_OFFSET + 4096,
                           after.begin() + VHDX_HEADER2_OFFSET));
}

TEST_F(VhdxHeader, the_first_user_visible_write_rewrites_both_copies_once)
{
    write_fixture_image("{}");
    open_node();
    ASSERT_EQ(vhdx_parse_header(v_, s(), &error_abort), 0);
    // Set by hand here; this flag is what makes the next user-visible write renew the data write
    // GUID.
    s()->data_guid_pending = true;
    test_block_calls_clear();
    ASSERT_EQ(vhdx_user_visible_write(v_, s()), 0);
    EXPECT_EQ(test_block_driver_calls_starting(proto_.get(), "bdrv_co_pwritev").size(), 2u);
    EXPECT_NE(header_str(0, "data_write_guid"), "66666666-7777-4888-9999-AAAAAAAAAAAA");
    EXPECT_NE(header_str(1, "data_write_guid"), "66666666-7777-4888-9999-AAAAAAAAAAAA");
    EXPECT_EQ(header_int(1, "seq"), 4);

    // With the flag now cleared, a second call must send nothing at all to the file, not even a
    // read.
    test_block_calls_clear();
    ASSERT_EQ(vhdx_user_visible_write(v_, s()), 0);
    EXPECT_THAT(file_calls(), IsEmpty());
}

/* ---- Region table ---- */

/* A region table entry in the fixture's JSON. */
std::string region(const char *guid, uint64_t offset, uint64_t length, bool required = true)
{
    // The literal is interrupted around PRIu64 because macros are not expanded inside a raw
    // string. The compiler joins the pieces again.
    return string_printf(R"({"guid": "%s", "offset": %)" PRIu64 R"(, "length": %)" PRIu64
                         R"(, "required": %s})",
                         guid, offset, length, required ? "true" : "false");
}

TEST_F(VhdxHeader, region_table_cases)
{
    // The two regular regions, [2 MiB, 3 MiB) and [3 MiB, 4 MiB), touch each other and the log's
    // range without sharing a byte, which is allowed.
    const std::string bat = region("bat", 2 * MiB, MiB);
    const std::string md = region("metadata", 3 * MiB, MiB);
    const char *unknown = "01234567-89AB-4CDE-8F01-23456789ABCD";
    struct {
        std::string table;
        int ret;
        std::string message; /* on standard error, "" for none */
    } cases[] = {
        {"{\"entries\": [" + bat + ", " + md + "]}", 0, ""},
        {"{\"entries\": [" + md + ", " + bat + "]}", 0, ""},
        {"{\"entries\": [" + bat + ", " + md + "], \"bad_checksum\": true}", -EINVAL, ""},
        {"{\"entries\": [" + bat + ", " + md + "], \"signature\": 1}", -EINVAL, ""},
        {"{\"entries\": [" + bat + ", " + md + "], \"count\": 0}", -EINVAL, ""},
        {"{\"entries\": [" + bat + ", " + md + "], \"count\": 2048}", -EINVAL, ""},
        /* Overlapping the log's range [1 MiB, 2 MiB). */
        {"{\"entries\": [" + region("bat", 1536 * 1024, MiB) + ", " + md + "]}", -EINVAL,
         "VHDX region 1572864-2621440 overlaps with region 1048576-2097152"},
        {"{\"entries\": [" + bat + ", " + region("metadata", 2 * MiB + 4096, MiB) + "]}",
         -EINVAL, "VHDX region 2101248-3149824 overlaps with region 2097152-3145728"},
        {"{\"entries\": [" + bat + ", " + md + ", " + region(unknown, 5 * MiB, MiB) + "]}",
         -ENOTSUP, ""},
        {"{\"entries\": [" + bat + ", " + md + ", " + region(unknown, 5 * MiB, MiB, false) +
             "]}",
         0, ""},
        {"{\"entries\": [" + bat + ", " + md + ", " + region("bat", 5 * MiB, MiB) + "]}",
         -EINVAL, ""},
        {"{\"entries\": [" + bat + ", " + md + ", " + region("metadata", 5 * MiB, MiB) + "]}",
         -EINVAL, ""},
        {"{\"entries\": [" + md + "]}", -EINVAL, ""},
        {"{\"entries\": [" + bat + "]}", -EINVAL, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.table);
        write_fixture_image("{\"region_table\": " + c.table + "}");
        open_node();
        // Parsing the header has to come first, because it registers the log's range that the
        // table's entries are tested against. A BAT at 1572864 of 1 MiB ends at 2621440 and so
        // runs into the log's 1048576-2097152.
        ASSERT_EQ(vhdx_parse_header(v_, s(), &error_abort), 0);
        CapturedOutput err(STDERR_FILENO);
        EXPECT_EQ(vhdx_load_region_table(v_, s()), c.ret);
        std::string text = err.take();
        // An empty message demands complete silence, also from the cases that fail.
        if (c.message.empty()) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_THAT(text, HasSubstr(c.message + "\n"));
        }
        // The results do not depend on the order of the entries: the swapped table and the one
        // with an optional unknown region end in the same places.
        if (c.ret == 0) {
            EXPECT_EQ(s()->bat_region.file_offset, 2 * MiB);
            EXPECT_EQ(s()->bat_region.length, MiB);
            EXPECT_EQ(s()->metadata_region.file_offset, 3 * MiB);
        }
        close_node();
    }
}

TEST(VhdxRegions, the_overlap_message_follows_printf)
{
    /* The format's last conversion has a precision of zero: a zero end prints nothing. */
    EXPECT_EQ(string_printf(VHDX_MSG_REGION_OVERLAP, 1ul, 2ul, 3ul, 0ul),
              "VHDX region 1-2 overlaps with region 3-");
    // A zeroed state has an empty region list, so no set-up beyond this is needed.
    BDRVVHDXState *s = g_new0(BDRVVHDXState, 1);
    vhdx_region_add(s, 100, 10);
    vhdx_region_add(s, 200, 0);
    CapturedOutput err(STDERR_FILENO);
    // Ranges are half open: [110, 200) begins where the first region ends and stops where the
    // empty one lies, and [90, 100) ends where the first begins. Only [109, 110) shares a byte,
    // and the message names the tested range first.
    EXPECT_EQ(vhdx_region_test_overlap(s, 110, 90), 0);
    EXPECT_EQ(vhdx_region_test_overlap(s, 90, 10), 0);
    EXPECT_EQ(vhdx_region_test_overlap(s, 109, 1), -EINVAL);
    EXPECT_THAT(err.take(), HasSubstr("VHDX region 109-110 overlaps with region 100-110\n"));
    // The list's elements are released before the state, since g_free on the structure would not
    // reach them.
    vhdx_region_clear(s);
    EXPECT_EQ(YLIST_FIRST(&s->region_list), nullptr);
    g_free(s);
}

/* ---- Metadata ---- */

/* The fixture's metadata items: the five mandatory ones with these values, then extra ones. */
std::string items(uint64_t block_size = MiB, const char *virtual_size = "67108864",
                  int logical = 512, int flags = 0, const std::string &extra = "")
{
    // The virtual size is inserted as text, so a case can put any number into the JSON. The extra
    // items follow the last one directly and so must begin with their own comma.
    return string_printf(
        R"({"items": [{"guid": "file_params", "value": {"block_size": %)" PRIu64
        R"(, "flags": %d}}, {"guid": "virtual_size", "value": %s}, )"
        R"({"guid": "page83", "value": "0D0E0F10-1112-4314-9516-171819202122"}, )"
        R"({"guid": "logical_sector", "value": %d}, )"
        R"({"guid": "physical_sector", "value": 4096}%s]})",
        block_size, flags, virtual_size, logical, extra.c_str());
}

TEST_F(VhdxHeader, metadata_cases)
{
    const std::string locator = R"(, {"guid": "parent_locator", "value": "00"})";
    const std::string unknown_required =
        R"(, {"guid": "01234567-89AB-4CDE-8F01-23456789ABCD", "value": "00", "flags": 4})";
    // This differs from the item above only in its flags: the unknown item is refused with 4 and
    // passed over with 0.
    const std::string unknown_optional =
        R"(, {"guid": "01234567-89AB-4CDE-8F01-23456789ABCD", "value": "00", "flags": 0})";
    const std::string repeated = R"(, {"guid": "virtual_size", "value": 1048576})";
    struct {
        std::string metadata;
        int ret;
    } cases[] = {
        {items(), 0},
        {R"({"items": [], "signature": 1})", -EINVAL},
        {R"({"items": [], "count": 2048})", -EINVAL},
        {R"({"items": []})", -ENOTSUP},
        {items(MiB, "67108864", 512, 0, locator), -ENOTSUP},
        {items(MiB, "67108864", 512, 0, repeated), -EINVAL},
        {items(MiB, "67108864", 512, 0, unknown_required), -ENOTSUP},
        {items(MiB, "67108864", 512, 0, unknown_optional), 0},
        /* A differencing image without its parent locator. */
        {items(MiB, "67108864", 512, 2), -EINVAL},
        {items(512 * 1024), -EINVAL},
        {items(512 * MiB), -EINVAL},
        {items(3 * MiB), -EINVAL},
        {items(256 * MiB), 0},
        {items(MiB, "67108864", 4096), -ENOTSUP},
        /* The largest disk image creation makes, and past it. */
        {items(MiB, "70368744177664"), 0},
        {items(MiB, "70368744177665"), -EINVAL},
        {items(MiB, "4503599627370496"), -EINVAL},
    };
    // Accepted block sizes are powers of two from 1 MiB to 256 MiB: 512 KiB, 3 MiB and 512 MiB all
    // fail. The disk may hold 2^46 bytes but not one more. A parent locator is answered with
    // -ENOTSUP, while the flags of a differencing image without one give -EINVAL.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.metadata);
        write_fixture_image("{\"metadata\": " + c.metadata + "}");
        open_node();
        ASSERT_EQ(vhdx_parse_header(v_, s(), &error_abort), 0);
        // The region table must be loaded before the metadata, as it supplies the place of the
        // metadata region.
        ASSERT_EQ(vhdx_load_region_table(v_, s()), 0);
        EXPECT_EQ(vhdx_load_metadata(v_, s()), c.ret);
        close_node();
    }
}

/* ---- BAT arithmetic ---- */

class VhdxBat : public VhdxHeader {
protected:
    /*
     * Opens a fixture image of that geometry (with BAT entries given as the
     * fixture's "bat" object) and reads its BAT as open does.
     */
    void open_geometry(uint64_t block_size, const char *virtual_size, const char *bat = "{}")
    {
        write_fixture_image("{\"metadata\": " + items(block_size, virtual_size) +
                            ", \"bat\": " + bat + "}");
        open_node();
        // The entry count is worked out from the block size and disk size found here, so these
        // steps precede everything below.
        ASSERT_EQ(open_steps(), 0);
        vhdx_calc_bat_entries(s());
        s()->bat_file_offset = s()->bat_region.file_offset;
        s()->bat = (uint64_t *)yova_blockalign(v_, s()->bat_region.length);
        ASSERT_EQ(bdrv_pread(v_->file, s()->bat_file_offset, s()->bat_region.length, s()->bat,
                             VHDX_NO_FLAGS),
                  0);
        // Entries take 8 bytes, so a 1 MiB region holds 131072 of them. All are turned to host
        // order in place, not just those the disk uses.
        for (uint32_t i = 0; i < s()->bat_region.length / 8; i++) {
            s()->bat[i] = vhdx_ld_le64(&s()->bat[i]);
        }
    }
};

TEST_F(VhdxBat, chunk_ratio_and_the_sector_bitmap_interleave)
{
    /* 64 GiB: 256 payload blocks; block 16 lies at 600 MiB. */
    open_geometry(256 * MiB, "68719476736", R"({"17": 629145606})");
    // A chunk spans 4 GiB with 512-byte sectors, and 4 GiB / 256 MiB = 16. The 1 MiB blocks
    // further down give 4096 by the same rule.
    EXPECT_EQ(s()->chunk_ratio, 16u);
    EXPECT_EQ(s()->chunk_ratio_shift, 4u);
    EXPECT_EQ(s()->sectors_per_block, 524288u);
    EXPECT_EQ(s()->block_size_shift, 28u);
    // One bitmap entry follows each full group of 16 payload entries except the last group: (256 -
    // 1) / 16 = 15.
    EXPECT_EQ(s()->bat_entry_count, 256u + 15);

    VHDXSectorMap map;
    uint64_t spb = s()->sectors_per_block;
    vhdx_map_sectors(s(), 15 * spb, 8, &map);
    EXPECT_EQ(map.bat_idx, 15u);
    // The table index is the block number plus the bitmap entries before it: block 15 gives 15 +
    // 0, block 16 gives 16 + 1 = 17.
    vhdx_map_sectors(s(), 16 * spb + 3, 8, &map);
    EXPECT_EQ(map.bat_idx, 17u); /* index 16 is the first sector-bitmap entry */
    EXPECT_EQ(map.block_offset, 3u * 512);
    EXPECT_EQ(map.sectors_avail, 8u);
    EXPECT_EQ(map.file_offset, 600 * MiB + 3 * 512);
    /* Near a block's end only its remainder is available; a block without a place maps to 0. */
    vhdx_map_sectors(s(), 2 * spb - 2, 8, &map);
    EXPECT_EQ(map.sectors_avail, 2u);
    EXPECT_EQ(map.bytes_avail, 1024u);
    EXPECT_EQ(map.file_offset, 0u);

    vhdx_map_sectors(s(), 16 * spb, 8, &map);
    // An entry joins the file offset with a state in its low bits: 629145606 is 600 MiB plus 6.
    // The mapping must strip the state before it uses the offset.
    EXPECT_EQ(s()->bat[17], 600 * MiB | PAYLOAD_BLOCK_FULLY_PRESENT);
    EXPECT_EQ(map.file_offset, 600 * MiB);
    close_node();

    open_geometry(MiB, "67108864");
    EXPECT_EQ(s()->chunk_ratio, 4096u);
    // 64 blocks do not fill a group of 4096, so no bitmap entry is added.
    EXPECT_EQ(s()->bat_entry_count, 64u);
}

TEST_F(VhdxBat, a_one_byte_disk_has_one_block_and_one_entry)
{
    open_geometry(MiB, "1");
    // The block count is rounded up, so a single byte still needs a whole block.
    EXPECT_EQ(s()->bat_entry_count, 1u);
}

TEST_F(VhdxBat, an_empty_disk_has_no_entry)
{
    open_geometry(MiB, "0");
    // Zero blocks is an edge of its own: counting bitmap entries from the block count less one
    // would wrap around in unsigned arithmetic.
    EXPECT_EQ(s()->bat_entry_count, 0u);
}

TEST_F(VhdxBat, set_bat_entry_zeroes_the_offset_of_states_without_data)
{
    open_geometry(MiB, "67108864");
    VHDXSectorMap map;
    // A 1 MiB block has 2048 sectors, so this is the first sector of block 5, whose entry is also
    // number 5 as no bitmap entry comes before it.
    vhdx_map_sectors(s(), 5 * 2048, 1, &map);
    map.file_offset = 40 * MiB;
    for (int state : {0, 1, 2, 3, 6, 7}) {
        uint64_t entry_le = 0, pos = 0;
        vhdx_set_bat_entry(s(), &map, &entry_le, &pos, state);
        // States 0 to 3 drop the offset, so state 2 is stored as plain 2, while state 6 gives
        // 41943040 | 6 = 41943046.
        uint64_t expect = (state <= 3 ? 0 : 40 * MiB) | state;
        EXPECT_EQ(s()->bat[5], expect) << state;
        EXPECT_EQ(vhdx_ld_le64(&entry_le), expect) << state;
        // The returned position is where the entry lies in the file: 2097152 + 40 = 2097192.
        EXPECT_EQ(pos, 2 * MiB + 5 * 8) << state;
    }
}

using VhdxBatDeathTest = VhdxBat;

TEST_F(VhdxBatDeathTest, mapping_past_the_bat_stops_the_program)
{
    // In this style the child process runs the test binary afresh up to the death statement,
    // instead of going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open_geometry(MiB, "67108864");
    VHDXSectorMap map;
    // The disk has entries 0 to 63, and this sector is the first one of block 64. The pattern is
    // matched against the assertion's text on standard error, so rewording that condition breaks
    // the test.
    EXPECT_DEATH(vhdx_map_sectors(s(), 64 * 2048, 1, &map), "bat_idx < s->bat_entry_count");
}

} // namespace

} // namespace vhdx_format_test
