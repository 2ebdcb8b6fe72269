/*
 * qcow2 internal snapshots through the block layer's snapshot entry points
 * ("qcow2" over "file"): the table as open reads it (extra data of every
 * length, unknown extra data, padding), the table as a rewrite leaves it,
 * the check and repair steps of the table called directly, and create, go
 * to, delete, list and temporary load on images the fixture module
 * (tests/support/fixtures/qcow2.py) writes and decodes. After each change
 * the fixture module recounts every reference through the active and every
 * snapshot L1 table and compares the counts and copied flags it finds.
 *
 * libqcow (qcowinfo, python3-libqcow) reads what the driver wrote.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/formats/qcow2/qcow2.h"
#include "block/graph/snapshot.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "tests/support/build-paths.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/qcow2-image.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "tests/support/yobject-json.h"
#include "util/string-utils.h"

namespace qcow2_snapshot_test {

using testing::HasSubstr;

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr int64_t GiB = 1024 * MiB;

/* Guest cluster 0 and 2 hold data, cluster 3 is compressed. */
constexpr char CLUSTERS[] = R"("clusters": [{"guest": 0, "kind": "data", "fill": 17},
    {"guest": 2, "kind": "data", "fill": 34}, {"guest": 3, "kind": "compressed", "fill": 51}])";

// Adds snapshot calls to the image fixture. Both helpers act on the node in bs_, so a test has to
// open an image first, and they go through the block layer's generic entry points, not the qcow2
// functions.
class Qcow2Snapshot : public Qcow2ImageTest {
protected:
    // Returns the driver's result and, if asked, the ID left in the record. The ID passed in is a
    // dummy: the driver picks its own number and writes it back into info.id_str, which is what
    // the caller gets through id. The other fields are fixed values that tests look for later in
    // the stored entry.
    int create(const char *name, uint64_t vm_state_size = 0, std::string *id = nullptr)
    {
        YOVASnapshotInfo info = {};
        pstrcpy(info.name, sizeof(info.name), name);
        pstrcpy(info.id_str, sizeof(info.id_str), "ignored");
        info.vm_state_size = vm_state_size;
        info.date_sec = 1700000000;
        info.date_nsec = 5;
        info.vm_clock_nsec = 42;
        info.icount = 99;
        int ret = bdrv_snapshot_create(bs_, &info);
        if (id) {
            *id = info.id_str;
        }
        return ret;
    }

    // Deletes inside a drained section, so no request is in flight on the node while the snapshot
    // goes away. With the default errp an unexpected failure aborts the program on the spot; a
    // test that expects a failure must pass its own Error pointer.
    int remove(const char *id, const char *name, Error **errp = &error_abort)
    {
        bdrv_drained_begin(bs_);
        int ret = bdrv_snapshot_delete(bs_, id, name, errp);
        bdrv_drained_end(bs_);
        return ret;
    }
};

/* ---- The table as open reads it and a rewrite leaves it ---- */

TEST_F(Qcow2Snapshot, open_reads_every_entry_and_the_next_id_follows_the_largest_number)
{
    // Three shapes of entry: 16 bytes of extra data, the known fields followed by 10 unknown
    // bytes, and an entry without an L1 table whose ID is not a number.
    image(std::string("{") + CLUSTERS + R"(, "snapshot_padding": 255, "snapshots": [
        {"id": "1", "name": "first", "extra_data_size": 16, "vm_state_size": 4096,
         "date_sec": 10, "date_nsec": 11, "vm_clock_nsec": 12, "disk_size": 524288},
        {"id": "7", "name": "second", "icount": 5, "unknown_extra": "00112233445566778899"},
        {"id": "abc", "name": "", "l1": "none"}]})");
    open_ok();
    ASSERT_EQ(s()->nb_snapshots, 3u);
    const Qcow2SnapshotEntry *sn = s()->snapshots;
    EXPECT_STREQ(sn[0].id_str, "1");
    EXPECT_STREQ(sn[0].name, "first");
    EXPECT_EQ(sn[0].extra_data_size, 16u);
    // The 16 bytes of extra data have room for the 64-bit VM state size and the disk size, but not
    // for the instruction count that follows them. A missing count reads as UINT64_MAX.
    EXPECT_EQ(sn[0].icount, UINT64_MAX);
    EXPECT_EQ(sn[0].vm_state_size, 4096u);
    EXPECT_EQ(sn[0].disk_size, 512 * KiB);
    EXPECT_EQ(sn[0].date_sec, 10u);
    EXPECT_EQ(sn[0].date_nsec, 11u);
    EXPECT_EQ(sn[0].vm_clock_nsec, 12u);
    EXPECT_EQ(sn[0].l1_size, 1u);
    EXPECT_NE(sn[0].l1_table_offset, 0u);
    EXPECT_EQ(sn[1].icount, 5u);
    // 24 bytes of known fields plus the 10 unknown bytes.
    EXPECT_EQ(sn[1].extra_data_size, 34u);
    EXPECT_STREQ(sn[2].id_str, "abc");
    EXPECT_EQ(sn[2].l1_size, 0u);
    YRef<YDict> before = table();
    // The location and length the driver holds in memory must match what the fixture module finds
    // in the file.
    EXPECT_EQ(s()->snapshots_offset, (uint64_t)ydict_get_int(before.get(), "snapshots_offset"));
    EXPECT_EQ(s()->snapshots_size, ydict_get_int(before.get(), "length"));

    std::string id;
    // The IDs in the table are 1, 7 and abc. The largest number is 7 and abc does not count as
    // one, so the new snapshot gets 8, although only three entries exist.
    ASSERT_EQ(create("fourth", 0, &id), 0);
    EXPECT_EQ(id, "8");

    /* The rewrite: every entry at least 24 bytes of extra data, unknown bytes as they were. */
    YRef<YDict> after = table();
    ASSERT_EQ(ydict_get_int(after.get(), "nb_snapshots"), 4);
    // The longer table goes to a new place instead of over the old one, so the old table stays
    // usable until the header points to the new one.
    EXPECT_NE(ydict_get_int(after.get(), "snapshots_offset"),
              ydict_get_int(before.get(), "snapshots_offset"));
    YDict *e0 = entry(after.get(), 0);
    // The entry came in with 16 bytes and grows to 24, which makes room for the icount that was
    // missing; it is stored as UINT64_MAX and so still reads as absent.
    EXPECT_EQ(ydict_get_int(e0, "extra_data_size"), 24);
    EXPECT_EQ(hex_field(e0, "icount"), UINT64_MAX);
    EXPECT_EQ(hex_field(e0, "disk_size"), (uint64_t)512 * KiB);
    EXPECT_EQ(hex_field(e0, "vm_state_size_large"), 4096u);
    // 4096 fits into 32 bits, so the value stands in the old field as well as in the 64-bit one.
    EXPECT_EQ(ydict_get_int(e0, "vm_state_size32"), 4096);
    EXPECT_EQ(ydict_get_int(e0, "date_sec"), 10);
    EXPECT_STREQ(ydict_get_str(e0, "name"), "first");
    YDict *e1 = entry(after.get(), 1);
    EXPECT_EQ(ydict_get_int(e1, "extra_data_size"), 34);
    EXPECT_STREQ(ydict_get_str(e1, "unknown_extra"), "00112233445566778899");
    EXPECT_EQ(hex_field(e1, "icount"), 5u);
    YDict *e3 = entry(after.get(), 3);
    EXPECT_STREQ(ydict_get_str(e3, "id"), "8");
    EXPECT_STREQ(ydict_get_str(e3, "name"), "fourth");
    EXPECT_EQ(hex_field(e3, "icount"), 99u);
    EXPECT_EQ(ydict_get_int(e3, "date_sec"), 1700000000);
    EXPECT_EQ(ydict_get_int(e3, "date_nsec"), 5);
    EXPECT_EQ(ydict_get_int(e3, "vm_clock_nsec"), 42);
    // The image was made without a size of its own, and 1 MiB is its virtual size at the time of
    // the create. Entry 0 keeps its own 512 KiB.
    EXPECT_EQ(hex_field(e3, "disk_size"), (uint64_t)1 * MiB);
    expect_consistent();

    /* The next open reads what the rewrite wrote. */
    open_ok();
    ASSERT_EQ(s()->nb_snapshots, 4u);
    EXPECT_EQ(s()->snapshots[0].icount, UINT64_MAX);
    EXPECT_EQ(s()->snapshots[0].extra_data_size, 24u);
    // Compared with a length because the first unknown byte is 0, where a string comparison would
    // stop.
    EXPECT_EQ(memcmp(s()->snapshots[1].unknown_extra_data,
                     "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99", 10),
              0);
}

TEST_F(Qcow2Snapshot, vm_state_of_5_gib_goes_into_the_64_bit_field_only)
{
    image(std::string("{") + CLUSTERS + "}");
    open_ok();
    // 5 GiB is 0x140000000. Plain truncation to 32 bits would leave 0x40000000 in the old field,
    // so the 0 expected below shows that the field was cleared on purpose and not cut.
    ASSERT_EQ(create("big", 5 * GiB), 0);
    YRef<YDict> t = table();
    YDict *e = entry(t.get(), 0);
    EXPECT_EQ(ydict_get_int(e, "vm_state_size32"), 0);
    EXPECT_EQ(hex_field(e, "vm_state_size_large"), (uint64_t)5 * GiB);
    open_ok();
    EXPECT_EQ(s()->snapshots[0].vm_state_size, (uint64_t)5 * GiB);
    YOVASnapshotInfo *list = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(bs_, &list), 1);
    EXPECT_EQ(list[0].vm_state_size, (uint64_t)5 * GiB);
    // The caller owns the list and frees it as one block.
    g_free(list);
}

/* ---- Sizes open refuses and the check repairs ---- */

TEST_F(Qcow2Snapshot, too_much_extra_data_fails_open_and_the_repair_cuts_it_to_1024_bytes)
{
    image(
        R"({"snapshots": [{"id": "1", "name": "a", "l1": "none", "extra_data_size": 2000}]})");
    // The limit is 1024 bytes, and 2000 exceeds it. The expected string is the error message and
    // its hint joined by a bar; the 0 in the message is the index of the entry.
    EXPECT_EQ(open_fails(), string_printf(QCOW2_MSG_SN_TOO_MUCH_EXTRA, 0) + "|" +
                                QCOW2_HINT_SN_TOO_MUCH_EXTRA);
    YRef<YDict> before = table();
    std::string stored = ydict_get_str(entry(before.get(), 0), "unknown_extra");
    // 2000 bytes less the 24 known ones leave 1976 unknown bytes, each shown as two hex digits.
    ASSERT_EQ(stored.size(), 2 * 1976u);

    /* Without repairs the check reports the failed read. */
    open_ok(BDRV_O_RDWR | BDRV_O_IMAGE_CHECK);
    {
        // With BDRV_O_IMAGE_CHECK the same image opens, and the snapshot table is then read by an
        // explicit call. BDRV_FIX_LEAKED does not allow changes to the table, so the read must
        // fail as it did in open.
        BdrvCheckResult res = {};
        CapturedOutput err(STDERR_FILENO);
        int ret = 0;
        qcow2_co_locked(
            bs_, [&] { ret = qcow2_check_read_snapshot_table(bs_, &res, BDRV_FIX_LEAKED); });
        EXPECT_EQ(ret, -EFBIG);
        EXPECT_EQ(res.check_errors, 1);
        EXPECT_THAT(err.take(), HasSubstr(std::string(QCOW2_MSG_SN_CHECK_READ_TABLE) +
                                          string_printf(QCOW2_MSG_SN_TOO_MUCH_EXTRA, 0)));
        // A failed read leaves an empty list, not one filled in part.
        EXPECT_EQ(s()->nb_snapshots, 0u);
    }

    BdrvCheckResult res = {};
    {
        CapturedOutput err(STDERR_FILENO);
        // Starts at a value the call is not expected to return, so that a 0 afterwards must come
        // from the check itself.
        int ret = 1;
        qcow2_co_locked(
            bs_, [&] { ret = qcow2_check_read_snapshot_table(bs_, &res, BDRV_FIX_ERRORS); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(err.take(), string_printf(QCOW2_MSG_SN_DISCARD_EXTRA, 0, 2000u, 1024u));
    }
    // The cut has so far been made in memory, so it counts as a corruption that is still open. The
    // same res goes on to qcow2_check_fix_snapshot_table, which rewrites the table and moves the
    // count from corruptions to corruptions_fixed.
    EXPECT_EQ(res.corruptions, 1);
    ASSERT_EQ(s()->nb_snapshots, 1u);
    EXPECT_EQ(s()->snapshots[0].extra_data_size, 1024u);
    int ret = 1;
    qcow2_co_locked(bs_,
                    [&] { ret = qcow2_check_fix_snapshot_table(bs_, &res, BDRV_FIX_ERRORS); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(res.corruptions_fixed, 1);
    close();

    YRef<YDict> after = table();
    YDict *e = entry(after.get(), 0);
    EXPECT_EQ(ydict_get_int(e, "extra_data_size"), 1024);
    // Of the 1024 bytes kept, 24 are known fields, so the first 1000 unknown bytes survive, which
    // is 2000 hex digits.
    EXPECT_EQ(std::string(ydict_get_str(e, "unknown_extra")), stored.substr(0, 2 * 1000));
    EXPECT_STREQ(ydict_get_str(e, "id"), "1");
    open_ok();
    EXPECT_EQ(s()->nb_snapshots, 1u);
}

TEST_F(Qcow2Snapshot, table_over_64_mib_fails_open_and_the_repair_drops_the_overhang)
{
    /* Entries of 131128 bytes (zero-filled names, sparse): the 512th passes 64 MiB. */
    image(R"({"snapshots": [{"id_size": 65535, "name_size": 65535, "l1": "none",
                             "extra_data_size": 16, "count": 513}]})",
          true);
    // An entry is 40 fixed bytes, 16 of extra data and two strings of 65535, together 131126,
    // padded to 131128. 511 of them take 67006408 bytes, below the 67108864 of 64 MiB; the 512th
    // goes past it. Of 513 entries 2 overhang.
    EXPECT_EQ(open_fails(), std::string(QCOW2_MSG_SN_TABLE_TOO_BIG) + "|" +
                                string_printf(QCOW2_HINT_SN_OVERHANGING, 2u));

    open_ok(BDRV_O_RDWR | BDRV_O_IMAGE_CHECK);
    BdrvCheckResult res = {};
    {
        CapturedOutput err(STDERR_FILENO);
        int ret = 1;
        qcow2_co_locked(
            bs_, [&] { ret = qcow2_check_read_snapshot_table(bs_, &res, BDRV_FIX_ERRORS); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(err.take(), string_printf(QCOW2_MSG_SN_DISCARD_OVERHANGING_BIG, 2u));
    }
    EXPECT_EQ(s()->nb_snapshots, 511u);
    /* The last entry's padding is not part of the table. */
    EXPECT_EQ(s()->snapshots_size, 511 * 131128 - 2);
    // Both dropped entries count as fixed straight after the read, unlike cut extra data, because
    // the shorter count has already been written to the header.
    EXPECT_EQ(res.corruptions_fixed, 2);
    EXPECT_EQ(res.corruptions, 0);
    /* The header holds the new count at once. */
    std::vector<uint8_t> h(64);
    int fd = ::open(img_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(pread(fd, h.data(), h.size(), 0), 64);
    ::close(fd);
    // Bytes 60 to 63 of the header hold the number of snapshots, big-endian.
    EXPECT_EQ(qcow2_ld_be32(h.data() + 60), 511u);
}

TEST_F(Qcow2Snapshot, more_than_65536_entries_are_cut_by_the_repairing_check_only)
{
    // One entry more than the limit of 65536. The entries are small, so it is the count and not
    // the 64 MiB size limit that is exceeded.
    image(R"({"snapshots": [{"id": "1", "l1": "none", "count": 65537}]})", true);
    open_ok(BDRV_O_RDWR | BDRV_O_IMAGE_CHECK);
    {
        BdrvCheckResult res = {};
        CapturedOutput err(STDERR_FILENO);
        int ret = 0;
        qcow2_co_locked(
            bs_, [&] { ret = qcow2_check_read_snapshot_table(bs_, &res, BDRV_FIX_LEAKED); });
        EXPECT_EQ(ret, -EFBIG);
        EXPECT_EQ(res.check_errors, 1);
        std::string out = err.take();
        EXPECT_THAT(out, HasSubstr("ERROR " + string_printf(QCOW2_MSG_TABLE_TOO_LARGE,
                                                            QCOW2_NAME_SNAPSHOT_TABLE)));
        EXPECT_THAT(out, HasSubstr(string_printf(QCOW2_HINT_SN_OVERHANGING, 1u)));
        // The refused table leaves neither entries nor an offset behind, so the repairing call
        // below starts from the header again.
        EXPECT_EQ(s()->nb_snapshots, 0u);
        EXPECT_EQ(s()->snapshots_offset, 0u);
    }

    BdrvCheckResult res = {};
    {
        CapturedOutput err(STDERR_FILENO);
        int ret = 1;
        qcow2_co_locked(
            bs_, [&] { ret = qcow2_check_read_snapshot_table(bs_, &res, BDRV_FIX_ERRORS); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(err.take(), string_printf(QCOW2_MSG_SN_CHECK_DISCARD_OVERHANGING, 1u));
    }
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(res.corruptions_fixed, 1);
    EXPECT_EQ(s()->nb_snapshots, 65536u);
    /* Written to the header before the check goes on. */
    std::vector<uint8_t> bytes = qcow2_test_file_bytes(img_);
    EXPECT_EQ(qcow2_ld_be32(bytes.data() + 60), 65536u);

    /* A full table takes no more. */
    YOVASnapshotInfo info = {};
    // Called directly, without the block layer in between. The 65536 entries kept by the repair
    // fill the table, and one more is refused with the same code as a table that is too long.
    EXPECT_EQ(qcow2_snapshot_create(bs_, &info), -EFBIG);
}

TEST_F(Qcow2Snapshot, read_errors_of_the_check_are_check_errors)
{
    image(std::string("{") + CLUSTERS + R"(, "snapshots": [{"id": "1", "name": "a"}]})");
    open_over_test_file(BDRV_O_RDWR | BDRV_O_IMAGE_CHECK);
    const struct Case {
        // Results for the next reads of the file below, in order. A single -EIO hits the read of
        // the table's pointer in the header; a 0 in front lets that one pass and fails the read of
        // the table itself.
        std::deque<int> reads;
        std::string report;
    } cases[] = {
        {{-EIO}, string_printf(QCOW2_MSG_SN_CHECK_READ_POINTER, strerror(EIO))},
        {{0, -EIO},
         std::string(QCOW2_MSG_SN_CHECK_READ_TABLE) + error_with_errno(QCOW2_MSG_SN_READ, EIO)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report);
        BdrvCheckResult res = {};
        // Set after the open, so that the reads of the open do not use up the prepared results.
        faults_->reads = c.reads;
        CapturedOutput err(STDERR_FILENO);
        int ret = 0;
        qcow2_co_locked(
            bs_, [&] { ret = qcow2_check_read_snapshot_table(bs_, &res, BDRV_FIX_ERRORS); });
        EXPECT_EQ(ret, -EIO);
        EXPECT_EQ(res.check_errors, 1);
        EXPECT_THAT(err.take(), HasSubstr(c.report));
        // Both failures must leave the list empty, and the null pointer below lets the next case
        // read again without leaking a list.
        EXPECT_EQ(s()->nb_snapshots, 0u);
        EXPECT_EQ(s()->snapshots, nullptr);
    }
}

TEST_F(Qcow2Snapshot, version_3_entries_without_disk_size_are_incomplete)
{
    // The disk size is the second 64-bit field, so an entry needs 16 bytes of extra data to hold
    // it. Entries 0 and 2 have 8 and 0 bytes and are incomplete; entry 1 has the fixture's default
    // and is not reported.
    image(R"({"snapshots": [{"id": "1", "name": "a", "extra_data_size": 8},
                            {"id": "2", "name": "b"}, {"id": "3", "extra_data_size": 0}]})");
    open_ok(BDRV_O_RDWR | BDRV_O_IMAGE_CHECK);
    // The reporting pass has to come first: after a repair there would be nothing left to report.
    for (BdrvCheckMode fix : {BDRV_FIX_LEAKED, BDRV_FIX_ERRORS}) {
        SCOPED_TRACE(fix);
        BdrvCheckResult res = {};
        CapturedOutput err(STDERR_FILENO);
        int ret = 1;
        qcow2_co_locked(bs_, [&] {
            ret = qcow2_check_read_snapshot_table(bs_, &res, fix);
            if (ret == 0) {
                ret = qcow2_check_fix_snapshot_table(bs_, &res, fix);
            }
        });
        EXPECT_EQ(ret, 0);
        const char *what = fix == BDRV_FIX_ERRORS ? "Repairing" : "ERROR";
        EXPECT_EQ(err.take(), string_printf(QCOW2_MSG_SN_CHECK_INCOMPLETE, what, 0) +
                                  string_printf(QCOW2_MSG_SN_CHECK_INCOMPLETE, what, 2));
        // Two entries are incomplete. Without repair they stay in corruptions; with it the rewrite
        // moves both to corruptions_fixed.
        EXPECT_EQ(res.corruptions, fix == BDRV_FIX_ERRORS ? 0 : 2);
        EXPECT_EQ(res.corruptions_fixed, fix == BDRV_FIX_ERRORS ? 2 : 0);
        // Drops the list just read, so that the next pass reads the table from the file again.
        qcow2_free_snapshots(bs_);
    }
    close();
    YRef<YDict> t = table();
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(ydict_get_int(entry(t.get(), i), "extra_data_size"), 24);
    }
    open_ok();
    // The missing size has been filled in with the virtual size of the image.
    EXPECT_EQ(s()->snapshots[0].disk_size, (uint64_t)1 * MiB);
    expect_consistent();
}

/* ---- Operations ---- */

TEST_F(Qcow2Snapshot, create_goto_and_delete_keep_counts_and_the_snapshot_data)
{
    image(std::string("{") + CLUSTERS + "}");
    open_ok();
    // Four clusters of 64 KiB cover the two data clusters, the unallocated cluster 1 and the
    // compressed cluster 3.
    const std::vector<uint8_t> original = read(0, 4 * 65536);
    ASSERT_EQ(create("before"), 0);
    expect_consistent();

    /* New data over a shared cluster and into a fresh one. */
    write(0, 4096, 0xa1);
    write(65536, 65536, 0xa2);
    const std::vector<uint8_t> changed = read(0, 4 * 65536);
    // Guards the comparisons below: if both states were equal, going to the wrong snapshot would
    // pass unnoticed.
    ASSERT_NE(changed, original);
    ASSERT_EQ(create("after"), 0);
    expect_consistent();

    ASSERT_EQ(bdrv_snapshot_goto(bs_, "before", &error_abort), 0);
    EXPECT_EQ(read(0, 4 * 65536), original);
    expect_consistent();
    // The argument matches an ID as well as a name; "2" is the number the driver gave to the
    // snapshot named after.
    ASSERT_EQ(bdrv_snapshot_goto(bs_, "2", &error_abort), 0);
    EXPECT_EQ(read(0, 4 * 65536), changed);
    expect_consistent();

    ASSERT_EQ(remove(nullptr, "before"), 0);
    expect_consistent();
    ASSERT_EQ(remove("2", nullptr), 0);
    expect_consistent();
    // A pointer that is not null on entry shows that an empty list really sets it to null, and
    // does not just leave it alone.
    YOVASnapshotInfo *list = reinterpret_cast<YOVASnapshotInfo *>(1);
    EXPECT_EQ(bdrv_snapshot_list(bs_, &list), 0);
    EXPECT_EQ(list, nullptr);
    // Deleting both snapshots takes away their references, but the clusters the active table still
    // uses must keep their data.
    EXPECT_EQ(read(0, 4 * 65536), changed);

    /* The data survive a reopen; the fixture module decodes the same bytes. */
    close();
    std::string out = dir_.path("guest.raw");
    PeerResult r = run_format_fixture("qcow2", {"guest", img_, out});
    ASSERT_TRUE(r.ok()) << r;
    std::vector<uint8_t> decoded = qcow2_test_file_bytes(out);
    // The fixture module decodes the whole disk, which is longer than the 256 KiB read here, so
    // the sizes may differ and just the front part is compared.
    ASSERT_GE(decoded.size(), changed.size());
    EXPECT_TRUE(std::equal(changed.begin(), changed.end(), decoded.begin()));
}

TEST_F(Qcow2Snapshot, delete_finds_by_name_by_id_or_by_both)
{
    // With both ID and name given, one entry must match both: 1 and a name the same snapshot,
    // while 1 and b each exist but belong to different ones, so nothing is deleted.
    const struct Case {
        const char *id, *name;
        int ret;
        const char *left; /* IDs that remain */
    } cases[] = {
        {"2", nullptr, 0, "1,3"},
        {nullptr, "c", 0, "1,2"},
        {"1", "a", 0, "2,3"},
        {"1", "b", -ENOENT, "1,2,3"},
        {"9", nullptr, -ENOENT, "1,2,3"},
        {nullptr, "x", -ENOENT, "1,2,3"},
    };
    image(std::string("{") + CLUSTERS +
          R"(, "snapshots": [{"id": "1", "name": "a"}, {"id": "2", "name": "b"},
                             {"id": "3", "name": "c"}]})");
    const std::vector<uint8_t> pristine = qcow2_test_file_bytes(img_);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.id ? c.id : "-") + "/" + (c.name ? c.name : "-"));
        // The node is closed before the file under it is replaced, and opened again afterwards.
        // Each case thus starts from the same three snapshots, whatever the case before it
        // deleted.
        close();
        ASSERT_TRUE(g_file_set_contents(img_.c_str(), (const char *)pristine.data(),
                                        pristine.size(), nullptr));
        open_ok();
        Error *err = nullptr;
        EXPECT_EQ(remove(c.id, c.name, &err), c.ret);
        EXPECT_EQ(take_error(err), c.ret ? QCOW2_MSG_SN_NOT_FOUND_DELETE : TEST_NO_ERROR);
        std::string left;
        for (uint32_t i = 0; i < s()->nb_snapshots; i++) {
            left += (i ? "," : "") + std::string(s()->snapshots[i].id_str);
        }
        EXPECT_EQ(left, c.left);
        if (c.ret == 0) {
            expect_consistent();
        }
    }
}

TEST_F(Qcow2Snapshot, goto_a_larger_l1_table_grows_the_active_one_to_exactly_its_size)
{
    image(std::string("{") + CLUSTERS +
          R"(, "snapshots": [{"id": "1", "name": "wide", "l1_size": 5}]})");
    open_ok();
    // Makes sure that the active table is really smaller than the 5 entries of the snapshot, so
    // that the go to has to grow it.
    ASSERT_EQ(s()->l1_size, 1);
    ASSERT_EQ(bdrv_snapshot_goto(bs_, "wide", &error_abort), 0);
    // Exactly 5, with no spare room added for later growth; the header must say the same.
    EXPECT_EQ(s()->l1_size, 5);
    YRef<YDict> h = test_json_dict(run_format_fixture("qcow2", {"parse", img_}).out.c_str());
    EXPECT_EQ(ydict_get_int(h.get(), "l1_size"), 5);
    expect_consistent();

    /* Neither ID nor name: nothing to go to. */
    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_goto(bs_, "nothing", &err), -ENOENT);
    error_free(err);
}

TEST_F(Qcow2Snapshot, goto_a_snapshot_of_a_smaller_disk_truncates_the_node_first)
{
    // The disk has 2 MiB, or 32 clusters of 64 KiB. Guest cluster 20 starts at 1310720, past the 1
    // MiB of the snapshot, so the truncation cuts off allocated data as well.
    image(R"({"size": 2097152, "clusters": [{"guest": 0, "kind": "data", "fill": 1},
        {"guest": 20, "kind": "data", "fill": 2}],
        "snapshots": [{"id": "1", "name": "small", "disk_size": 1048576}]})");
    open_ok();
    const std::vector<uint8_t> head = read(0, 65536);
    ASSERT_EQ(bdrv_snapshot_goto(bs_, "small", &error_abort), 0);
    EXPECT_EQ(bdrv_getlength(bs_), 1 << 20);
    EXPECT_EQ(read(0, 65536), head);
    expect_consistent();
    close();
    YRef<YDict> h = test_json_dict(run_format_fixture("qcow2", {"parse", img_}).out.c_str());
    EXPECT_EQ(ydict_get_int(h.get(), "size"), 1 << 20);
}

TEST_F(Qcow2Snapshot, listing_copies_the_records_and_refuses_external_data_files)
{
    image(std::string("{") + CLUSTERS +
          R"(, "snapshots": [{"id": "1", "name": "a", "icount": 7, "vm_state_size": 512,
                              "date_sec": 3, "date_nsec": 4, "vm_clock_nsec": 5}]})");
    open_ok();
    YOVASnapshotInfo *list = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(bs_, &list), 1);
    EXPECT_STREQ(list[0].id_str, "1");
    EXPECT_STREQ(list[0].name, "a");
    EXPECT_EQ(list[0].icount, 7u);
    EXPECT_EQ(list[0].vm_state_size, 512u);
    EXPECT_EQ(list[0].date_sec, 3u);
    EXPECT_EQ(list[0].date_nsec, 4u);
    EXPECT_EQ(list[0].vm_clock_nsec, 5);
    g_free(list);
    close();

    std::string data = dir_.path("data.raw");
    PeerResult r = run_format_fixture(
        "qcow2", {"data-file-image", img_, data, R"({"clusters": [{"guest": 0, "fill": 1}]})"});
    ASSERT_TRUE(r.ok()) << r;
    std::string opts = "driver=qcow2,file.filename=" + img_ +
                       ",data-file.driver=file,data-file.filename=" + data;
    // The data file is a child node of its own, so the image is opened from an option string that
    // names both files. With the guest data outside the image, both list and create return
    // -ENOTSUP.
    bs_ = bdrv_open(nullptr, nullptr, format_options(opts.c_str()), BDRV_O_RDWR, &error_abort);
    ASSERT_NE(bs_, nullptr);
    EXPECT_EQ(bdrv_snapshot_list(bs_, &list), -ENOTSUP);
    EXPECT_EQ(create("x"), -ENOTSUP);
}

TEST_F(Qcow2Snapshot, temporary_load_shows_the_snapshot_and_writes_nothing)
{
    image(std::string("{") + CLUSTERS + R"(, "snapshots": [{"id": "1", "name": "old"}]})");
    open_ok();
    const std::vector<uint8_t> old = read(0, 4 * 65536);
    // Makes the active data differ from the snapshot; without it, a load that did nothing would
    // pass.
    write(0, 65536, 0xee);
    close();
    // Taken after the close, so that everything the node had still to write is in the file.
    const std::vector<uint8_t> file_before = qcow2_test_file_bytes(img_);

    // No flags, so the node is opened read-only.
    open_over_test_file(0);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_load_tmp(bs_, "9", nullptr, &err), -ENOENT);
    EXPECT_EQ(take_error(err), QCOW2_MSG_SN_NOT_FOUND_LOAD);
    ASSERT_EQ(bdrv_snapshot_load_tmp(bs_, nullptr, "old", &error_abort), 0);
    EXPECT_EQ(read(0, 4 * 65536), old);
    // The snapshot's L1 table is used where it lies: the active offset in memory now points to it,
    // while the header keeps its own.
    EXPECT_EQ(s()->l1_table_offset, s()->snapshots[0].l1_table_offset);
    EXPECT_THAT(test_block_driver_calls(t_.get()),
                testing::Not(testing::Contains(HasSubstr("pwritev"))));
    close();
    EXPECT_EQ(qcow2_test_file_bytes(img_), file_before);
}

TEST_F(Qcow2Snapshot, new_table_is_flushed_before_the_header_names_it)
{
    image(std::string("{") + CLUSTERS + R"(, "snapshots": [{"id": "1", "name": "a"}]})");
    open_over_test_file();
    const uint64_t old_offset = s()->snapshots_offset;
    ASSERT_EQ(create("b"), 0);
    std::vector<std::string> calls = test_block_driver_calls(t_.get());
    // Index of the first recorded call at or after from that starts with prefix. If there is none
    // it returns calls.size(), which is larger than any index, so the comparisons below fail for a
    // missing call.
    auto find = [&](const std::string &prefix, size_t from = 0) -> size_t {
        for (size_t i = from; i < calls.size(); i++) {
            if (calls[i].rfind(prefix, 0) == 0) {
                return i;
            }
        }
        return calls.size();
    };
    // The first write of the new table is the 40-byte fixed part of entry 0, at the offset where
    // the table starts.
    size_t table =
        find(string_printf("bdrv_co_pwritev_part(file, %lu, 40,", s()->snapshots_offset));
    // 12 bytes at offset 60 are the 4-byte number of snapshots and the 8-byte table offset,
    // replaced in one write so that the two always belong together.
    size_t header = find("bdrv_co_pwritev_part(file, 60, 12,");
    ASSERT_LT(table, calls.size());
    ASSERT_LT(header, calls.size());
    EXPECT_LT(table, header);
    // The search starts at the table write, so a flush found before the header write lies between
    // the two. Without it a crash could leave a header that points to a table not yet on disk.
    EXPECT_LT(find("bdrv_co_flush_to_disk(file)", table), header);
    EXPECT_LT(find("bdrv_co_flush_to_disk(file)", header), calls.size());
    EXPECT_NE(s()->snapshots_offset, old_offset);
    expect_consistent();
}

TEST_F(Qcow2Snapshot, failed_header_write_keeps_the_old_table_and_frees_the_new_one)
{
    image(std::string("{") + CLUSTERS + R"(, "snapshots": [{"id": "1", "name": "a"}]})");
    open_over_test_file();
    const uint64_t old_offset = s()->snapshots_offset;
    const int old_size = s()->snapshots_size;
    const std::vector<uint8_t> before = qcow2_test_file_bytes(img_);
    // Fails the write at offset 60, the one that switches the header to the new table. By then the
    // new table has been allocated and written, so this is the latest point at which the old one
    // must still be kept.
    faults_->write_at[60] = -EIO;
    int ret = 1;
    ret = qcow2_write_snapshots(bs_);
    EXPECT_EQ(ret, -EIO);
    faults_->write_at.clear();
    EXPECT_EQ(s()->snapshots_offset, old_offset);
    EXPECT_EQ(s()->snapshots_size, old_size);
    /* The header and the old table are untouched; the new table's clusters count 0 again. */
    const std::vector<uint8_t> after = qcow2_test_file_bytes(img_);
    // 72 bytes reach from the start of the header to the end of the table offset, the last field
    // that write would have changed.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 72, after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + old_offset, before.begin() + old_offset + old_size,
                           after.begin() + old_offset));
    expect_consistent();

    /* Through create, the snapshot stays out of the list, which still works. */
    faults_->write_at[60] = -EIO;
    EXPECT_EQ(create("b"), -EIO);
    faults_->write_at.clear();
    // The new entry was in the list for the rewrite and has to be taken out again, or memory and
    // file would disagree about the number of snapshots.
    EXPECT_EQ(s()->nb_snapshots, 1u);
    ASSERT_EQ(create("c"), 0);
    EXPECT_EQ(s()->nb_snapshots, 2u);
    EXPECT_STREQ(s()->snapshots[1].name, "c");
}

TEST_F(Qcow2Snapshot, writes_onto_a_snapshot_l1_table_are_refused)
{
    image(std::string("{") + CLUSTERS + R"(, "snapshots": [{"id": "1", "name": "a"}]})");
    open_ok();
    const uint64_t l1 = s()->snapshots[0].l1_table_offset;
    CapturedOutput err(STDERR_FILENO);
    // The range is the first 512 bytes of the snapshot's L1 table, and no kind of metadata is
    // excepted from the check. Besides refusing the write, the check marks the image corrupt and
    // takes the driver off the node, which is why drv is null below.
    EXPECT_EQ(qcow2_pre_write_overlap_check(bs_, 0, l1, 512, false), -EIO);
    EXPECT_THAT(err.take(), HasSubstr(string_printf(QCOW2_MSG_OVERLAP, "inactive L1 table")));
    EXPECT_EQ(bs_->drv, nullptr);
    EXPECT_TRUE(s()->incompatible_features & QCOW2_INCOMPAT_CORRUPT);
    /* The node's close releases the state of the driver the signal took away. */
}

/* ---- The test front end's snapshot mode ---- */

TEST_F(Qcow2Snapshot, front_end_creates_lists_applies_and_deletes)
{
    image(std::string("{") + CLUSTERS + "}");
    const std::string node = "driver=qcow2,file.filename=" + img_;
    // Each call runs a separate process that opens the image anew, so what one step sees of the
    // one before has gone through the file.
    auto shell = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {YOVA_IO_SHELL, "-o", node});
        return run_peer(args);
    };
    ASSERT_TRUE(shell({"-s", "create=one"}).ok());
    ASSERT_TRUE(shell({"-c", "write -P 0x5a 0 4k"}).ok());
    ASSERT_TRUE(shell({"-s", "create=two"}).ok());
    PeerResult r = shell({"-s", "list"});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_THAT(r.out, testing::MatchesRegex("Snapshot list:\nID +TAG .*\n"
                                             "1 +one +0 B .*\n2 +two +0 B .*\n"));

    ASSERT_TRUE(shell({"-s", "apply=one"}).ok());
    // 17 is the fill of guest cluster 0 from before the 0x5a write, so the read passes only if the
    // older state is back.
    EXPECT_TRUE(shell({"-c", "read -P 17 0 4k"}).ok());
    ASSERT_TRUE(shell({"-s", "delete=1"}).ok());
    // Snapshot 1 was the one named one and is already gone, so deleting it again by name must
    // fail.
    r = shell({"-s", "delete=one"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Could not delete snapshot 'one'"));
    ASSERT_TRUE(shell({"-s", "delete=two"}).ok());
    r = shell({"-s", "list"});
    ASSERT_TRUE(r.ok()) << r;
    // With no snapshots left, not even the heading is printed.
    EXPECT_EQ(r.out, "");
    expect_consistent();
}

/* ---- Outside readers ---- */

TEST_F(Qcow2Snapshot, libqcow_counts_the_snapshots_and_reads_the_active_image)
{
    REQUIRE_PEER("qcowinfo");
    REQUIRE_PYTHON_MODULE("pyqcow", "python3-libqcow");
    image(std::string("{") + CLUSTERS + "}");
    open_ok();
    const std::vector<uint8_t> original = read(0, 256 * KiB);
    ASSERT_EQ(create("one"), 0);
    write(0, 65536, 0x5a);
    ASSERT_EQ(create("two"), 0);
    YOVASnapshotInfo *list = nullptr;
    int n = bdrv_snapshot_list(bs_, &list);
    g_free(list);
    // Brings the first state back into the active table, so the outside reader must see the
    // original data and not the 0x5a written later. Both snapshots remain, so n still holds.
    ASSERT_EQ(bdrv_snapshot_goto(bs_, "one", &error_abort), 0);
    close();

    PeerResult r = run_peer({"qcowinfo", img_});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_THAT(r.out, HasSubstr(string_printf("Number of snapshots\t: %d\n", n)));
    r = run_python(PYQCOW_READ, {img_, std::to_string(256 * KiB)});
    ASSERT_TRUE(r.ok()) << r;
    // The Python reader prints the bytes as hex digits with a line end after them.
    EXPECT_EQ(r.out, hex(original) + "\n");
}

} // namespace

} // namespace qcow2_snapshot_test
