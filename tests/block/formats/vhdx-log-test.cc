/*
 * The VHDX log: entries our writer makes (read back by the Python fixture
 * module's own parser, with its CRC-32C), the order of a logged metadata
 * change on the file node (flushes, header rewrites, log sectors,
 * targets), a change whose target write fails and that the next open
 * replays, a change whose header copy dropping the log never reached the
 * disk and that the next open replays again, the open-time search over logs the fixture module writes
 * (runs, sequence rules, wrapping, skipped and fatal corruptions,
 * read-only nodes), and the bounds that keep a forged log from making a
 * replay write far or long.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/formats/vhdx-internal.h"
#include "block/formats/vhdx-messages.h"
#include "block/io/co-wrappers.h"
#include "tests/support/error.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/vhdx-node.h"
#include "tests/support/yobject-json.h"

namespace vhdx_log_test {

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t BAT = 2 * MiB; /* the fixture's BAT region */

/* The fixture's "writes" entry filling [offset, offset + len) with bytes i % 251. */
std::string pattern_write(uint64_t offset, size_t len)
{
    std::string hex;
    for (size_t i = 0; i < len; i++) {
        hex += string_printf("%02x", (unsigned)(i % 251));
    }
    return string_printf("[%" PRIu64 ", \"%s\"]", offset, hex.c_str());
}

class VhdxLog : public VhdxNodeTest {
protected:
    void TearDown() override
    {
        if (saved_pwritev_) {
            proto_->drv.bdrv_co_pwritev_part = saved_pwritev_;
        }
        VhdxNodeTest::TearDown();
    }

    /* A default image (zero log GUID) whose BAT region holds a byte pattern, opened read-write. */
    void open_empty_log()
    {
        write_fixture_image("{\"writes\": [" + pattern_write(BAT, 3 * 4096) + "]}");
        open_node();
        ASSERT_EQ(open_steps(), 0);
        test_block_calls_clear();
    }

    /* The fixture module's reading of the log. */
    YRef<YDict> log_json()
    {
        YRef<YDict> d = test_json_dict(fixture_read("log").c_str());
        return d;
    }

    /* Entry n of the log the fixture module found; owned by log_. */
    YDict *entry(int n)
    {
        log_ = log_json();
        const YListEntry *e = ylist_first(ydict_get_ylist(log_.get(), "entries"));
        for (int i = 0; i < n && e; i++) {
            e = ylist_next(e);
        }
        return e ? yobject_to<YDict>(ylist_entry_obj(e)) : nullptr;
    }

    size_t entry_count()
    {
        log_ = log_json();
        size_t n = 0;
        for (const YListEntry *e = ylist_first(ydict_get_ylist(log_.get(), "entries")); e;
             e = ylist_next(e)) {
            n++;
        }
        return n;
    }

    static YDict *desc(YDict *entry, int n)
    {
        const YListEntry *e = ylist_first(ydict_get_ylist(entry, "descs"));
        for (int i = 0; i < n; i++) {
            e = ylist_next(e);
        }
        return yobject_to<YDict>(ylist_entry_obj(e));
    }

    /* The target sector a "desc" descriptor and its data sector rebuild, as bytes. */
    static std::vector<uint8_t> desc_sector(YDict *d)
    {
        std::string hex = ydict_get_str(d, "sector");
        std::vector<uint8_t> out(hex.size() / 2);
        for (size_t i = 0; i < out.size(); i++) {
            out[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
        }
        return out;
    }

    /* The write, zero-write and flush requests that reached the file node. */
    std::vector<std::string> file_changes()
    {
        std::vector<std::string> out;
        for (const std::string &c : file_calls()) {
            if (c.rfind("bdrv_co_pwrite", 0) == 0 || c.rfind("bdrv_co_flush", 0) == 0 ||
                c.rfind("bdrv_co_truncate", 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }

    std::string copy_of_file()
    {
        std::string copy = dir_.path("before.vhdx");
        PeerResult r = run_peer({"cp", path_, copy});
        EXPECT_TRUE(r.ok()) << r;
        return copy;
    }

    void expect_file_equals(const std::string &copy)
    {
        PeerResult r = run_peer({"cmp", copy, path_});
        EXPECT_TRUE(r.ok()) << r;
    }

    /* Bytes [offset, offset + len) of the host file. */
    std::vector<uint8_t> file_range(uint64_t offset, size_t len)
    {
        std::vector<uint8_t> buf(len);
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(pread(fd, buf.data(), len, offset), (ssize_t)len);
        close(fd);
        return buf;
    }

    /* Makes the file node fail every write that starts at offset (others pass). */
    void fail_writes_at(uint64_t offset)
    {
        saved_pwritev_ = proto_->drv.bdrv_co_pwritev_part;
        failing_offset_ = offset;
        original_pwritev_ = saved_pwritev_;
        proto_->drv.bdrv_co_pwritev_part = failing_pwritev;
    }

    static int failing_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags)
    {
        if ((uint64_t)offset == failing_offset_) {
            return -EIO;
        }
        return original_pwritev_(bs, offset, bytes, yiov, yiov_offset, flags);
    }

    YRef<YDict> log_;
    decltype(BlockDriver::bdrv_co_pwritev_part) saved_pwritev_ = nullptr;
    static inline decltype(BlockDriver::bdrv_co_pwritev_part) original_pwritev_ = nullptr;
    static inline uint64_t failing_offset_ = 0;
};

/* ---- Entries we write ---- */

TEST_F(VhdxLog, an_aligned_8_byte_change_is_one_descriptor_and_one_data_sector)
{
    open_empty_log();
    s()->log.sequence = 0x100000002ULL;
    uint8_t change[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(vhdx_log_write(v_, s(), change, sizeof(change), BAT + 4096), 0);

    YDict *e = entry(0);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(ydict_get_bool(e, "checksum_ok"));
    EXPECT_EQ(ydict_get_int(e, "entry_length"), 8192);
    EXPECT_EQ(ydict_get_int(e, "descriptor_count"), 1);
    EXPECT_EQ(ydict_get_int(e, "descriptor_sectors"), 1);
    EXPECT_EQ(ydict_get_int(e, "data_sectors"), 1);
    EXPECT_EQ(ydict_get_int(e, "seq"), 0x100000002LL);
    EXPECT_EQ(std::string(ydict_get_str(e, "flushed")), "0x400000");
    EXPECT_EQ(std::string(ydict_get_str(e, "last")), "0x400000");
    /* The log GUID the current header copy now carries; the other copy still names no log. */
    EXPECT_EQ(std::string(ydict_get_str(e, "log_guid")), ydict_get_str(log_.get(), "log_guid"));
    EXPECT_FALSE(vhdx_guid_is_zero(&s()->header_copies[s()->current_header]->log_guid));
    EXPECT_TRUE(vhdx_guid_is_zero(&s()->header_copies[!s()->current_header]->log_guid));

    YDict *d = desc(e, 0);
    EXPECT_EQ(std::string(ydict_get_str(d, "kind")), "desc");
    EXPECT_EQ(std::string(ydict_get_str(d, "offset")), "0x201000");
    EXPECT_EQ(ydict_get_int(d, "seq"), 0x100000002LL);
    EXPECT_EQ(std::string(ydict_get_str(d, "leading")), "0807060504030201");
    YDict *data = ydict_get_ydict(d, "data");
    EXPECT_EQ(ydict_get_int(data, "signature"), 0x61746164);
    EXPECT_EQ(ydict_get_int(data, "seq_high"), 1);
    EXPECT_EQ(ydict_get_int(data, "seq_low"), 2);
    /* The untouched bytes come from the file; the trailing bytes are the sector's last four. */
    std::vector<uint8_t> expect = file_range(BAT + 4096, 4096);
    memcpy(expect.data(), change, sizeof(change));
    EXPECT_EQ(desc_sector(d), expect);
    EXPECT_EQ(std::string(ydict_get_str(d, "trailing")),
              string_printf("%08x", vhdx_ld_le32(&expect[4092])));
    EXPECT_EQ(s()->log.sequence, 0x100000003ULL);
    EXPECT_EQ(s()->log.tail, 8192u);
}

TEST_F(VhdxLog, a_200_byte_change_across_sectors_is_two_data_sectors)
{
    open_empty_log();
    std::vector<uint8_t> change(200);
    for (size_t i = 0; i < change.size(); i++) {
        change[i] = 0xC0 ^ i;
    }
    ASSERT_EQ(vhdx_log_write(v_, s(), change.data(), change.size(), BAT + 4000), 0);

    YDict *e = entry(0);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(ydict_get_bool(e, "checksum_ok"));
    EXPECT_EQ(ydict_get_int(e, "descriptor_count"), 2);
    EXPECT_EQ(ydict_get_int(e, "entry_length"), 3 * 4096);
    EXPECT_EQ(ydict_get_int(e, "seq"), 1);

    std::vector<uint8_t> first = file_range(BAT, 4096);
    memcpy(first.data() + 4000, change.data(), 96);
    std::vector<uint8_t> second = file_range(BAT + 4096, 4096);
    memcpy(second.data(), change.data() + 96, 104);
    EXPECT_EQ(std::string(ydict_get_str(desc(e, 0), "offset")), "0x200000");
    EXPECT_EQ(desc_sector(desc(e, 0)), first);
    EXPECT_EQ(std::string(ydict_get_str(desc(e, 1), "offset")), "0x201000");
    EXPECT_EQ(desc_sector(desc(e, 1)), second);
}

TEST_F(VhdxLog, a_log_holding_an_entry_or_a_change_longer_than_the_log_is_refused)
{
    open_empty_log();
    std::vector<uint8_t> big(MiB + 1);
    EXPECT_EQ(vhdx_log_write(v_, s(), big.data(), big.size(), BAT), -EINVAL);
    EXPECT_THAT(file_calls(), IsEmpty());

    uint64_t entry = 0;
    ASSERT_EQ(vhdx_log_write(v_, s(), &entry, 8, BAT), 0);
    test_block_calls_clear();
    EXPECT_EQ(vhdx_log_write(v_, s(), &entry, 8, BAT), -ENOTSUP);
    EXPECT_THAT(file_calls(), IsEmpty());
}

TEST_F(VhdxLog, a_1_mib_log_takes_255_sectors)
{
    /* 253 data sectors need 2 descriptor sectors: 255 in all, which fits. */
    open_empty_log();
    std::vector<uint8_t> change(253 * 4096, 0x5A);
    ASSERT_EQ(vhdx_log_write(v_, s(), change.data(), change.size(), 4 * MiB), 0);
    EXPECT_EQ(s()->log.write, 255u * 4096);
    YDict *e = entry(0);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(ydict_get_bool(e, "checksum_ok"));
    EXPECT_EQ(ydict_get_int(e, "entry_length"), 255 * 4096);
    close_node();

    /* One more does not: the sectors that fit are written, then -EINVAL. */
    open_empty_log();
    change.resize(254 * 4096);
    EXPECT_EQ(vhdx_log_write(v_, s(), change.data(), change.size(), 4 * MiB), -EINVAL);
    size_t log_writes = 0;
    for (const std::string &c : file_calls()) {
        log_writes += c.rfind("bdrv_co_pwritev_part(file, ", 0) == 0 &&
                      c.find(", 4096, 0, 1, 0x0)") != std::string::npos;
    }
    EXPECT_EQ(log_writes, 255u);
    EXPECT_EQ(s()->log.write, 255u * 4096);
}

/* ---- Write and flush ---- */

TEST_F(VhdxLog, write_and_flush_logs_flushes_then_writes_the_target)
{
    open_empty_log();
    /* Payload written before the change: the first flush must make it stable. */
    std::vector<uint8_t> payload(4096, 0xEE);
    ASSERT_EQ(bdrv_pwrite(v_->file, 40 * MiB, payload.size(), payload.data(), VHDX_NO_FLAGS),
              0);
    test_block_calls_clear();
    uint64_t entry = GUINT64_TO_LE(40 * MiB | PAYLOAD_BLOCK_FULLY_PRESENT);
    ASSERT_EQ(vhdx_log_write_and_flush(v_, s(), &entry, 8, BAT + 8), 0);
    /*
     * Three flushes: the payload; the entry with the header copy naming
     * it; the target. The copy dropping the log GUID is written last and
     * flushed by whatever flushes next.
     */
    const char *hdr1 = "bdrv_co_pwritev_part(file, 65536, 80, 0, 1, 0x0)";
    const char *hdr2 = "bdrv_co_pwritev_part(file, 131072, 80, 0, 1, 0x0)";
    const char *flush = "bdrv_co_flush_to_disk(file)";
    const std::vector<std::string> change = {
        flush,                                                  /* payload stable */
        hdr1,                                                   /* log GUID set */
        "bdrv_co_pwritev_part(file, 1048576, 4096, 0, 1, 0x0)", /* the entry */
        "bdrv_co_pwritev_part(file, 1052672, 4096, 0, 1, 0x0)",
        flush,
        "bdrv_co_pwritev_part(file, 2097152, 4096, 0, 1, 0x0)",
        flush, /* target */
        hdr2   /* log GUID dropped */
    };
    EXPECT_THAT(file_changes(), ElementsAreArray(change));
    EXPECT_EQ(vhdx_ld_le64(file_range(BAT + 8, 8).data()), 40 * MiB | 6);
    EXPECT_TRUE(vhdx_guid_is_zero(&s()->header_copies[s()->current_header]->log_guid));
    EXPECT_EQ(s()->current_header, 1);
    EXPECT_EQ(s()->log.read, 8192u);
    EXPECT_EQ(s()->log.write, 8192u);

    /*
     * The next change goes after the first in the log, and its first
     * flush makes the dropped GUID stable before a header copy is written
     * again: the same steps, the entry's sectors further on.
     */
    test_block_calls_clear();
    entry = GUINT64_TO_LE(41 * MiB | PAYLOAD_BLOCK_FULLY_PRESENT);
    ASSERT_EQ(vhdx_log_write_and_flush(v_, s(), &entry, 8, BAT + 16), 0);
    std::vector<std::string> next = change;
    next[2] = "bdrv_co_pwritev_part(file, 1056768, 4096, 0, 1, 0x0)";
    next[3] = "bdrv_co_pwritev_part(file, 1060864, 4096, 0, 1, 0x0)";
    EXPECT_THAT(file_changes(), ElementsAreArray(next));
    EXPECT_EQ(vhdx_ld_le64(file_range(BAT + 16, 8).data()), 41 * MiB | 6);
    EXPECT_EQ(s()->log.write, 16384u);
    EXPECT_EQ(s()->log.sequence, 3u);

    /* On disk the current copy (the larger sequence number) names no log. */
    close_node();
    open_node();
    ASSERT_EQ(open_steps(), 0);
    EXPECT_FALSE(s()->log_replayed_at_open);
    EXPECT_EQ(s()->current_header, 1);
    EXPECT_TRUE(vhdx_guid_is_zero(&s()->header_copies[1]->log_guid));
    EXPECT_EQ(s()->header_copies[1]->sequence_number,
              s()->header_copies[0]->sequence_number + 1);
}

TEST_F(VhdxLog, a_change_whose_log_guid_drop_was_lost_is_replayed_again_at_the_next_open)
{
    open_empty_log();
    /* The header copy that drops the log GUID never reaches the disk, as in a crash. */
    fail_writes_at(VHDX_HEADER2_OFFSET);
    uint64_t entry = GUINT64_TO_LE(40 * MiB | PAYLOAD_BLOCK_FULLY_PRESENT);
    ASSERT_EQ(vhdx_log_write_and_flush(v_, s(), &entry, 8, BAT + 8), 0);
    std::vector<uint8_t> bat = file_range(BAT, 4096);
    EXPECT_EQ(vhdx_ld_le64(&bat[8]), 40 * MiB | 6);
    close_node();
    proto_->drv.bdrv_co_pwritev_part = saved_pwritev_;

    /* The copy naming the log is current: its entry is replayed, writing the same sector. */
    open_node();
    ASSERT_EQ(open_steps(), 0);
    EXPECT_TRUE(s()->log_replayed_at_open);
    EXPECT_EQ(file_range(BAT, 4096), bat);
    close_node();

    open_node();
    ASSERT_EQ(open_steps(), 0);
    EXPECT_FALSE(s()->log_replayed_at_open);
    EXPECT_EQ(file_range(BAT, 4096), bat);
}

TEST_F(VhdxLog, a_pending_data_guid_rewrites_the_headers_before_the_log_sectors)
{
    open_empty_log();
    s()->data_guid_pending = true;
    uint64_t entry = GUINT64_TO_LE(40 * MiB | PAYLOAD_BLOCK_FULLY_PRESENT);
    ASSERT_EQ(vhdx_log_write_and_flush(v_, s(), &entry, 8, BAT + 8), 0);
    std::vector<std::string> writes =
        test_block_driver_calls_starting(proto_.get(), "bdrv_co_pwritev_part");
    const char *hdr1 = "bdrv_co_pwritev_part(file, 65536, 80, 0, 1, 0x0)";
    const char *hdr2 = "bdrv_co_pwritev_part(file, 131072, 80, 0, 1, 0x0)";
    /*
     * The new data write GUID in both copies, then the copy naming the log
     * (the data write GUID kept), then the entry.
     */
    EXPECT_THAT(writes,
                ElementsAreArray(std::vector<std::string>{
                    hdr1, hdr2, hdr1, "bdrv_co_pwritev_part(file, 1048576, 4096, 0, 1, 0x0)",
                    "bdrv_co_pwritev_part(file, 1052672, 4096, 0, 1, 0x0)",
                    "bdrv_co_pwritev_part(file, 2097152, 4096, 0, 1, 0x0)", hdr2}));
    EXPECT_FALSE(s()->data_guid_pending);
    EXPECT_EQ(vhdx_ld_le64(file_range(BAT + 8, 8).data()), 40 * MiB | 6);
}

TEST_F(VhdxLog, an_entry_whose_target_write_failed_is_replayed_at_the_next_open)
{
    open_empty_log();
    std::vector<uint8_t> old = file_range(BAT, 4096);
    fail_writes_at(BAT);
    uint64_t entry = GUINT64_TO_LE(40 * MiB | PAYLOAD_BLOCK_FULLY_PRESENT);
    EXPECT_EQ(vhdx_log_write_and_flush(v_, s(), &entry, 8, BAT + 8), -EIO);
    EXPECT_EQ(file_range(BAT, 4096), old);
    close_node();
    proto_->drv.bdrv_co_pwritev_part = saved_pwritev_;

    /* A fresh parse of the same bytes finds the entry and replays it. */
    open_node();
    ASSERT_EQ(open_steps(), 0);
    EXPECT_TRUE(s()->log_replayed_at_open);
    std::vector<uint8_t> now = file_range(BAT, 4096);
    EXPECT_EQ(vhdx_ld_le64(&now[8]), 40 * MiB | 6);
    EXPECT_TRUE(std::equal(now.begin() + 16, now.end(), old.begin() + 16));
    close_node();

    open_node();
    ASSERT_EQ(open_steps(), 0);
    EXPECT_FALSE(s()->log_replayed_at_open);
}

/* ---- Search and open-time parse ---- */

/* A "desc" descriptor in the fixture's JSON: the sector at offset filled with fill. */
std::string desc_fill(uint64_t offset, int fill)
{
    return string_printf(R"({"kind": "desc", "offset": %)" PRIu64 R"(, "fill": %d})", offset,
                         fill);
}

/* A log entry in the fixture's JSON with one "desc" descriptor; extra is more of its keys. */
std::string log_entry(uint64_t seq, uint64_t target, int fill, const std::string &extra = "")
{
    return string_printf(R"({"seq": %)" PRIu64 R"(, "descs": [%s]%s})", seq,
                         desc_fill(target, fill).c_str(), extra.c_str());
}

std::string log_image(const std::vector<std::string> &entries, const std::string &extra = "")
{
    std::string list;
    for (const std::string &e : entries) {
        list += (list.empty() ? "" : ", ") + e;
    }
    return "{\"log\": {\"entries\": [" + list + "]}" + extra + "}";
}

TEST_F(VhdxLog, the_log_fields_of_the_header_are_checked_even_for_an_empty_log)
{
    const char *entry = R"({"seq": 3, "descs": [{"kind": "desc", "offset": 2097152}]})";
    struct {
        std::string spec;
        int ret;
    } cases[] = {
        /* A zero GUID with a non-zero length: no log, whatever the log holds. */
        {std::string(
             R"({"headers": [{"seq": 1, "log_guid": null}, {"seq": 2, "log_guid": null}],
                         "log": {"entries": [)") +
             entry + "]}}",
         0},
        {R"({"log_offset": 524288})", -EINVAL},
        {R"({"headers": [{"seq": 1, "log_version": 1}, {"seq": 2, "log_version": 1}]})",
         -EINVAL},
        /* A length that is no multiple of 1 MiB matters once the log GUID is set. */
        {R"({"log_length": 1572864})", 0},
        {R"({"log_length": 1572864, "log_guid": "AB5E0123-4567-489A-BCDE-F0123456789A"})",
         -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        write_fixture_image(c.spec);
        std::string copy = copy_of_file();
        open_node();
        ASSERT_EQ(vhdx_parse_header(v_, s(), &error_abort), 0);
        bool replayed = true;
        EXPECT_EQ(vhdx_parse_log(v_, s(), &replayed, &error_abort), c.ret);
        EXPECT_FALSE(replayed);
        expect_file_equals(copy);
        close_node();
    }
}

TEST_F(VhdxLog, of_two_runs_the_one_with_the_larger_first_number_is_replayed)
{
    for (int first_newer : {0, 1}) {
        SCOPED_TRACE(first_newer);
        write_fixture_image(
            log_image({log_entry(first_newer ? 20 : 10, BAT, 0x11, R"(, "at": 0)"),
                       log_entry(first_newer ? 10 : 20, BAT, 0x22, R"(, "at": 65536)")}));
        open_node();
        ASSERT_EQ(open_steps(), 0);
        EXPECT_TRUE(s()->log_replayed_at_open);
        EXPECT_EQ(file_range(BAT, 4096), std::vector<uint8_t>(4096, first_newer ? 0x11 : 0x22));
        EXPECT_EQ(s()->log.sequence, 21u);
        EXPECT_TRUE(vhdx_guid_is_zero(&s()->header_copies[s()->current_header]->log_guid));
        close_node();
    }
}

TEST_F(VhdxLog, a_run_accepts_any_second_number_then_counts_up_by_one)
{
    write_fixture_image(log_image({log_entry(10, BAT, 1), log_entry(50, BAT + 4096, 2),
                                   log_entry(51, BAT + 8192, 3), log_entry(60, 3 * MiB, 4)}));
    open_node();
    ASSERT_EQ(open_steps(), 0);
    EXPECT_EQ(file_range(BAT, 4096), std::vector<uint8_t>(4096, 1));
    EXPECT_EQ(file_range(BAT + 4096, 4096), std::vector<uint8_t>(4096, 2));
    EXPECT_EQ(file_range(BAT + 8192, 4096), std::vector<uint8_t>(4096, 3));
    /* The fourth entry breaks the sequence: it ends the run and is not replayed. */
    EXPECT_NE(file_range(3 * MiB, 4096), std::vector<uint8_t>(4096, 4));
    /* New entries go on above every number the log held, not above the run's first. */
    EXPECT_EQ(s()->log.sequence, 52u);
}

TEST_F(VhdxLog, a_run_that_wraps_around_the_log_end_is_found)
{
    /* Its descriptor sector is the log's last, its data sector the first. */
    write_fixture_image(log_image({log_entry(7, BAT, 0x77, R"(, "at": 1044480)")}));
    open_node();
    ASSERT_EQ(open_steps(), 0);
    EXPECT_TRUE(s()->log_replayed_at_open);
    EXPECT_EQ(file_range(BAT, 4096), std::vector<uint8_t>(4096, 0x77));
}

TEST_F(VhdxLog, bad_headers_and_checksums_skip_an_entry_bad_descriptors_fail)
{
    struct {
        std::string extra; /* keys of the one entry */
        int ret;
    } cases[] = {
        {R"(, "bad_checksum": true)", 0},
        {R"(, "signature": 1)", 0},
        {R"(, "guid": "01234567-89AB-4CDE-8F01-23456789ABCD")", 0},
        {R"(, "entry_length": 4096000)", 0},
        {R"(, "data_patch": [[0, "seq_low", 99]])", -EINVAL},
        {R"(, "desc_patch": [[0, "offset", 2097153]])", -EINVAL},
        {R"(, "desc_patch": [[0, "seq", 4]])", -EINVAL},
        {R"(, "desc_patch": [[0, "signature", 1]])", -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra);
        write_fixture_image(log_image({log_entry(3, BAT, 0x33, c.extra)}));
        std::string copy = copy_of_file();
        open_node();
        EXPECT_EQ(open_steps(nullptr), c.ret);
        EXPECT_FALSE(s()->log_replayed_at_open);
        if (c.ret == 0 || c.extra.find("desc_patch") != std::string::npos) {
            expect_file_equals(copy);
        }
        close_node();
    }
}

TEST_F(VhdxLog, a_flushed_offset_beyond_the_file_fails_before_any_descriptor)
{
    write_fixture_image(log_image({log_entry(3, BAT, 0x33, R"(, "flushed": 8388608)")}));
    std::string copy = copy_of_file();
    open_node();
    EXPECT_EQ(open_steps(nullptr), -EINVAL);
    EXPECT_THAT(file_changes(), IsEmpty());
    expect_file_equals(copy);
}

TEST_F(VhdxLog, a_read_only_node_with_a_log_to_replay_is_refused_untouched)
{
    write_fixture_image(log_image({log_entry(3, BAT, 0x33)}));
    std::string copy = copy_of_file();
    open_node(0);
    ASSERT_EQ(vhdx_parse_header(v_, s(), &error_abort), 0);
    Error *err = nullptr;
    bool replayed = true;
    EXPECT_EQ(vhdx_parse_log(v_, s(), &replayed, &err), -EPERM);
    EXPECT_FALSE(replayed);
    EXPECT_EQ(take_error_with_hint(err),
              string_printf(VHDX_MSG_LOG_READ_ONLY, v_->filename) + "|" +
                  string_printf(VHDX_MSG_LOG_REPLAY_HINT, v_->filename));
    EXPECT_THAT(file_changes(), IsEmpty());
    expect_file_equals(copy);
}

/* ---- Bounded replay ---- */

class VhdxLogBound : public VhdxLog {
protected:
    void SetUp() override
    {
        VhdxLog::SetUp();
        zero_path_ = path_;
        proto_->drv.bdrv_co_pwrite_zeroes = sparse_zeroes;
    }

    /*
     * Zero writes as the test driver logs them, carried out as holes in the
     * host file: a replay may zero a gigabyte.
     */
    static int sparse_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                             BdrvRequestFlags flags)
    {
        test_log_call(test_block_driver_of(bs->drv), "bdrv_co_pwrite_zeroes",
                      "%s, %" PRId64 ", %" PRId64 ", 0x%x", bdrv_get_node_name(bs), offset,
                      bytes, (unsigned)flags);
        int fd = open(zero_path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return -errno;
        }
        int ret = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, bytes);
        off_t end = lseek(fd, 0, SEEK_END);
        if (ret == 0 && end < offset + bytes) {
            ret = ftruncate(fd, offset + bytes);
        }
        close(fd);
        return ret < 0 ? -errno : 0;
    }

    static inline std::string zero_path_;
};

TEST_F(VhdxLogBound, forged_entries_fail_before_anything_is_written)
{
    const std::string zero_2_50 =
        R"({"seq": 3, "descs": [{"kind": "zero", "offset": 0, "length": 1125899906842624}]})";
    const std::string last_2_62 = log_entry(3, BAT, 0x33, R"(, "last": 4611686018427387904)");
    /* One past the ceiling, rounded up to 1 MiB. */
    const std::string last_past = log_entry(3, BAT, 0x33, R"(, "last": 70437463654401)");
    /* Targets at or past the entry's last file offset rounded up to 1 MiB (4 MiB here). */
    const std::string desc_past = log_entry(3, 4 * MiB, 0x33);
    const std::string zero_past =
        R"({"seq": 3, "descs": [{"kind": "zero", "offset": 3145728, "length": 1052672}]})";
    for (const std::string &e : {zero_2_50, last_2_62, last_past, desc_past, zero_past}) {
        SCOPED_TRACE(e);
        write_fixture_image(log_image({e}));
        std::string copy = copy_of_file();
        open_node();
        EXPECT_EQ(open_steps(nullptr), -EINVAL);
        EXPECT_THAT(file_changes(), IsEmpty());
        expect_file_equals(copy);
        close_node();
    }
}

TEST_F(VhdxLogBound, a_zero_descriptor_is_one_zero_write_flushed_with_the_run)
{
    /* 1 GiB of zeroes over data after the metadata, inside the entry's last file offset. */
    const uint64_t GiB = 1ULL << 30;
    const uint64_t at = 4 * MiB;
    std::string entry = string_printf(
        R"({"seq": 3, "last": %)" PRIu64 R"(, "descs": [{"kind": "zero", "offset": %)" PRIu64
        R"(, "length": %)" PRIu64 R"(}, {"kind": "zero", "offset": 0, "length": 0}]})",
        at + GiB + 4096, at, GiB);
    write_fixture_image("{\"log\": {\"entries\": [" + entry + "]}, \"writes\": [" +
                        pattern_write(at, 8192) + "]}");
    open_node();
    ASSERT_EQ(open_steps(), 0);
    const char *flush = "bdrv_co_flush_to_disk(file)";
    const char *hdr1 = "bdrv_co_pwritev_part(file, 65536, 80, 0, 1, 0x0)";
    const char *hdr2 = "bdrv_co_pwritev_part(file, 131072, 80, 0, 1, 0x0)";
    EXPECT_THAT(
        file_changes(),
        ElementsAreArray(std::vector<std::string>{
            "bdrv_co_pwrite_zeroes(file, 4194304, 1073741824, 0x0)",
            /* the file grows to the last file offset rounded up to 1 MiB */
            "bdrv_co_truncate(file, 1078984704, 0, 0, 0x0)", flush, hdr1, flush, hdr2, flush}));
    EXPECT_EQ(file_range(at, 8192), std::vector<uint8_t>(8192, 0));
    EXPECT_EQ(file_range(at + GiB - 4096, 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(bdrv_getlength(file_), (int64_t)(GiB + 5 * MiB));
}

TEST_F(VhdxLogBound, an_8192_byte_zero_descriptor_is_one_write)
{
    std::string entry =
        R"({"seq": 3, "descs": [{"kind": "zero", "offset": 2097152, "length": 8192}]})";
    write_fixture_image("{\"log\": {\"entries\": [" + entry + "]}, \"writes\": [" +
                        pattern_write(BAT, 3 * 4096) + "]}");
    open_node();
    ASSERT_EQ(open_steps(), 0);
    std::vector<std::string> zeroes =
        test_block_driver_calls_starting(proto_.get(), "bdrv_co_pwrite_zeroes");
    EXPECT_THAT(zeroes, ElementsAre("bdrv_co_pwrite_zeroes(file, 2097152, 8192, 0x0)"));
    EXPECT_EQ(file_range(BAT, 8192), std::vector<uint8_t>(8192, 0));
    EXPECT_NE(file_range(BAT + 8192, 4096), std::vector<uint8_t>(4096, 0));
}

} // namespace

} // namespace vhdx_log_test
