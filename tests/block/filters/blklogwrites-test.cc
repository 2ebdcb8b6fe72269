/*
 * The blklogwrites filter over "file" nodes on temporary files: the log's
 * layout read byte by byte (records, data sectors, zero writes, the
 * superblock and when it is rewritten), open failures with their messages
 * (corrupt logs among them, refused at once), appending to an existing
 * log, the superblock counting only records whose log writes completed,
 * data-side failures that are still logged, and a replay check: an
 * independent python3 reader (tests/support/log-writes-replay.py) replays
 * the log onto a copy of the data file taken before the filter opened, and
 * the result must equal the data file (cmp), at the end and at every flush.
 */
#include "block/filters/blklogwrites.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "block/filters/blklogwrites-messages.h"
#include "block/io/block-backend-aio.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/build-paths.h"
#include "tests/support/error.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/test-clock.h"
#include "util/iov.h"
#include "yobject/ydict.h"

namespace blklogwrites_test {

namespace {

// The size is 256 units of 4096 bytes, or 2048 sectors of 512. SetUp fills the data file to this
// length, and run_mix keeps its requests inside it.
constexpr int64_t DATA_SIZE = 1024 * 1024;

// The fields lie in the log as little-endian 64-bit values at bytes 0, 8, 16 and 24 of a header
// sector, so 32 bytes carry meaning and the rest is padding. The struct holds decoded host values
// and is never copied to or from a file as raw memory.
struct LogHeader {
    uint64_t sector, nr_sectors, flags, data_len;
};

// In the log these fields sit at bytes 0, 8, 16 and 24, the last one 32 bits wide, so 28 bytes of
// the first sector are used.
struct LogSuper {
    uint64_t magic, version, count;
    uint32_t sectorsize;
};

// Goes through the host's file system rather than the block layer, so it sees what has reached the
// file even while the filter has it open. A file that can't be opened gives an empty vector.
std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that is destroyed at the end of the statement, so the bytes are
// flushed and the file closed before the function returns. An empty vector leaves an empty file.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// Bytes past the end of b count as 0, so a header read beyond the end of a short log comes back as
// zeroes instead of reading out of bounds.
uint64_t le64_at(const std::vector<uint8_t> &b, size_t pos)
{
    uint64_t v = 0;
    // Goes from the highest byte down, so bytes 02 01 followed by six zeroes give 0x0102.
    for (int i = 7; i >= 0; i--) {
        v = v << 8 | (pos + i < b.size() ? b[pos + i] : 0);
    }
    return v;
}

// Grows b when the value would not fit, filling the gap with zeroes, and otherwise overwrites
// eight bytes in place.
void put_le64(std::vector<uint8_t> &b, size_t pos, uint64_t v)
{
    if (b.size() < pos + 8) {
        b.resize(pos + 8);
    }
    for (int i = 0; i < 8; i++) {
        b[pos + i] = v >> (8 * i);
    }
}

/* A log of sectorsize-byte sectors: a superblock counting count records, then the records. */
std::vector<uint8_t> make_log(uint64_t count, uint32_t sectorsize,
                              const std::vector<LogHeader> &records, uint64_t magic,
                              uint64_t version)
{
    // The superblock takes one whole sector, zeroed past its fields. sectorsize must be at least
    // 28, because the loop below stores its four bytes at 24 to 27 without growing the vector.
    std::vector<uint8_t> b(sectorsize);
    put_le64(b, 0, magic);
    put_le64(b, 8, version);
    put_le64(b, 16, count);
    for (int i = 0; i < 4; i++) {
        b[24 + i] = sectorsize >> (8 * i);
    }
    // The number of records written is independent of count, which lets a test build a log whose
    // superblock counts fewer or more than it holds.
    for (const LogHeader &h : records) {
        size_t pos = b.size();
        b.resize(pos + sectorsize);
        put_le64(b, pos, h.sector);
        put_le64(b, pos + 8, h.nr_sectors);
        put_le64(b, pos + 16, h.flags);
        put_le64(b, pos + 24, h.data_len);
        // Discard and flush records are a lone header sector. Other records are followed by
        // nr_sectors zeroed data sectors, so a one-sector write takes two sectors and the next
        // header starts right after them.
        if (!(h.flags & LOG_DISCARD_FLAG) && !(h.flags & LOG_FLUSH_FLAG)) {
            b.resize(b.size() + h.nr_sectors * sectorsize);
        }
    }
    return b;
}

// Holds one backend at a time over a data file and a log file in a temporary directory, with a
// copy of the data as the starting point for replays. The members open, close and write hide the
// system calls of the same names inside the tests.
class BlkLogWritesTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        data_ = dir_.path("data.raw");
        log_ = dir_.path("log.raw");
        copy_ = dir_.path("copy.raw");
        std::vector<uint8_t> pattern(DATA_SIZE);
        // The first term repeats after 256 bytes, and the second adds the number of the 4096-byte
        // page. Page k therefore starts with byte k, and no two of the 256 pages are alike, so
        // data replayed to the wrong page shows up in a comparison.
        for (size_t i = 0; i < pattern.size(); i++) {
            pattern[i] = (uint8_t)(i * 7 + i / 4096);
        }
        write_file(data_, pattern);
        write_file(copy_, pattern);
        write_file(log_, {});
    }

    void TearDown() override
    {
        // The backend has to go before the base class takes down what it runs on. close() does
        // nothing to blk_ if the test has already closed it.
        close();
        BlockGraphTest::TearDown();
    }

    /* The options of the filter over data_ (file) and log_ (log); extra after them. */
    YDict *options(TestOpts extra)
    {
        // The caller's options go in first, and the code below looks at them to decide where the
        // file names belong.
        YDict *o = test_options(extra);
        ydict_put_str(o, "driver", "blklogwrites");
        // With blkdebug as the data child, the path belongs one level down, to that driver's own
        // image child. In the other cases the child is set to the plain file driver.
        if (!ydict_haskey(o, "file.driver") ||
            strcmp(ydict_get_str(o, "file.driver"), "blkdebug") != 0) {
            ydict_put_str(o, "file.driver", "file");
            ydict_put_str(o, "file.filename", data_.c_str());
        } else {
            ydict_put_str(o, "file.image.filename", data_.c_str());
        }
        // Works like the data child, except that a driver other than blkdebug is left alone: the
        // test driver lw-log, for instance, brings its own options and gets no file name.
        if (!ydict_haskey(o, "log.driver")) {
            ydict_put_str(o, "log.driver", "file");
            ydict_put_str(o, "log.filename", log_.c_str());
        } else if (strcmp(ydict_get_str(o, "log.driver"), "blkdebug") == 0) {
            ydict_put_str(o, "log.image.filename", log_.c_str());
        }
        return o;
    }

    // A failure here ends the program through error_abort, so this is for opens that must succeed.
    // blk_ is overwritten without being released, so close() has to come before a second open.
    void open(TestOpts extra = {})
    {
        blk_ = blk_new_open(nullptr, nullptr, options(extra), BDRV_O_RDWR, &error_abort);
    }

    // For opens that must fail: returns the error's text for the caller to compare. If the open
    // succeeds after all, the expectation fails and the backend is released, so that it does not
    // disturb the next case.
    std::string open_error(TestOpts extra)
    {
        ErrorCatch e;
        BlockBackend *blk = blk_new_open(nullptr, nullptr, options(extra), BDRV_O_RDWR, &e.err);
        EXPECT_EQ(blk, nullptr);
        if (blk) {
            blk_unref(blk);
        }
        test_main_loop_settle();
        return error_text(e.err);
    }

    // May be called again when nothing is open, which TearDown relies on. Tests call it before
    // they replay or truncate the log, because closing can itself append a flush record and
    // rewrite the superblock.
    void close(void)
    {
        if (blk_) {
            blk_unref(blk_);
            blk_ = nullptr;
        }
        test_main_loop_settle();
    }

    // Waits for the request to finish and returns its result, 0 or a negative errno, so the data
    // file and the log can be read as soon as it returns.
    int write(int64_t offset, int64_t bytes, uint8_t fill)
    {
        std::vector<uint8_t> buf(bytes, fill);
        return blk_pwrite(blk_, offset, bytes, buf.data(), BdrvRequestFlags(0));
    }

    // sector counts log sectors from the start of the file. Sector 0 is the superblock, so the
    // first record's header is at 1. The log is read afresh on each call.
    LogHeader header_at(uint64_t sector, uint32_t sectorsize = 512)
    {
        std::vector<uint8_t> b = file_bytes(log_);
        size_t pos = sector * sectorsize;
        return {le64_at(b, pos), le64_at(b, pos + 8), le64_at(b, pos + 16),
                le64_at(b, pos + 24)};
    }

    // A log shorter than 28 bytes gives a sectorsize of 0, and le64_at gives 0 for the missing
    // parts of the other fields. A superblock not written yet therefore reads as zeroes, not as a
    // failure.
    LogSuper super(void)
    {
        std::vector<uint8_t> b = file_bytes(log_);
        uint32_t size = b.size() >= 28 ? b[24] | b[25] << 8 | b[26] << 16 | b[27] << 24 : 0;
        return {le64_at(b, 0), le64_at(b, 8), le64_at(b, 16), size};
    }

    /* Replays the log onto copy (up to flushes flush records, -1: all); the reader's line. */
    std::string replay(const std::string &copy, int flushes = -1)
    {
        std::vector<std::string> argv = {
            PYTHON3, std::string(YOVA_SOURCE_ROOT) + "/tests/support/log-writes-replay.py",
            log_, copy};
        // The default of -1 leaves the argument out, and the reader then takes the whole log.
        if (flushes >= 0) {
            argv.push_back(std::to_string(flushes));
        }
        PeerResult r = run_peer(argv);
        EXPECT_TRUE(r.ok()) << r;
        return r.out;
    }

    // A cmp that could not be started is a test failure of its own, so it is not mistaken for two
    // files that differ.
    bool same_files(const std::string &a, const std::string &b)
    {
        PeerResult r = run_peer({"cmp", a, b});
        EXPECT_TRUE(r.started) << r;
        return r.ok();
    }

    TempDir dir_;
    std::string data_, log_, copy_;
    BlockBackend *blk_ = nullptr;
};

// data_len is expected to be 0 even for records with data, whose length follows from nr sectors.
void expect_header(const LogHeader &h, uint64_t sector, uint64_t nr, uint64_t flags)
{
    EXPECT_EQ(h.sector, sector);
    EXPECT_EQ(h.nr_sectors, nr);
    EXPECT_EQ(h.flags, flags);
    EXPECT_EQ(h.data_len, 0u);
}

/* ---- Layout ---- */

TEST_F(BlkLogWritesTest, records_and_superblock_byte_by_byte)
{
    // The discard option is on so that the discard below is passed down to the filter and logged.
    open({{"discard", "unmap"}});
    ASSERT_EQ(write(8192, 4096, 0xa1), 0);
    // Offset 8192 is sector 16 and 4096 bytes are 8 sectors. The header is in log sector 1 and the
    // data in 2 to 9, so the log is at least 10 sectors long and the next header goes to 10.
    expect_header(header_at(1), 16, 8, 0);
    std::vector<uint8_t> log = file_bytes(log_);
    ASSERT_GE(log.size(), 10u * 512);
    EXPECT_EQ(std::vector<uint8_t>(log.begin() + 512 + 32, log.begin() + 1024),
              std::vector<uint8_t>(512 - 32, 0))
        << "the header sector is zero-padded";
    EXPECT_EQ(std::vector<uint8_t>(log.begin() + 1024, log.begin() + 5120),
              std::vector<uint8_t>(4096, 0xa1));
    EXPECT_EQ(super().magic, 0u) << "no superblock before the first update";

    ASSERT_EQ(blk_pdiscard(blk_, 0, 4096, BdrvRequestFlags(0)), 0);
    // A discard has no data sectors, so the flush record comes directly after it, in sector 11.
    expect_header(header_at(10), 0, 8, LOG_DISCARD_FLAG);

    ASSERT_EQ(blk_flush(blk_), 0);
    expect_header(header_at(11), 0, 0, LOG_FLUSH_FLAG);
    LogSuper s = super();
    // The magic is written out as a number, so this check does not move along with the constant
    // that make_log's callers use.
    EXPECT_EQ(s.magic, 0x6a736677736872u);
    EXPECT_EQ(s.version, 1u);
    // The write, the discard and the flush make three: the flush record is logged before the
    // superblock that counts it.
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.sectorsize, 512u);
    log = file_bytes(log_);
    EXPECT_EQ(std::vector<uint8_t>(log.begin() + 28, log.begin() + 512),
              std::vector<uint8_t>(512 - 28, 0));

    // This write takes log sectors 12 and 13, which puts the zero write's header at 14 and its
    // data in 15 to 22. The zero write has no flag of its own: its record looks like a write whose
    // data sectors are zero.
    ASSERT_EQ(write(0, 512, 0xff), 0);
    ASSERT_EQ(blk_pwrite_zeroes(blk_, 4096, 4096, BdrvRequestFlags(0)), 0);
    expect_header(header_at(14), 8, 8, 0);
    log = file_bytes(log_);
    ASSERT_GE(log.size(), 23u * 512);
    EXPECT_EQ(std::vector<uint8_t>(log.begin() + 15 * 512, log.begin() + 23 * 512),
              std::vector<uint8_t>(4096, 0));
}

TEST_F(BlkLogWritesTest, zero_write_and_flush_as_the_log_child_sees_them)
{
    // A test driver takes the place of the log file, because a file shows just the resulting bytes
    // and not which requests produced them.
    TestBlockDriver *t = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "lw-log");
    test_block_driver_fill_io(t, TEST_IO_PLAIN);
    test_block_driver_fill(t, "bdrv_co_pwrite_zeroes");
    test_block_driver_fill(t, "bdrv_co_flush_to_disk");
    blk_ = blk_new_open(
        nullptr, nullptr,
        options({{"log.driver", "lw-log"}, {"log.size", "1M"}, {"log.node-name", "lg"}}),
        BDRV_O_RDWR, &error_abort);
    // Opening may have made calls of its own, and the counts below must cover the one request
    // alone.
    test_block_calls_clear();
    ASSERT_EQ(blk_pwrite_zeroes(blk_, 0, 4096, BdrvRequestFlags(0)), 0);
    std::vector<std::string> zeroes =
        test_block_driver_calls_starting(t, "bdrv_co_pwrite_zeroes");
    ASSERT_EQ(zeroes.size(), 1u);
    // The zeroes start at 1024, after the superblock and the header, and go to the log child as a
    // zero request. The header alone is an ordinary write, at 512.
    EXPECT_NE(zeroes[0].find(", 1024, 4096,"), std::string::npos) << zeroes[0];
    std::vector<std::string> writes = test_block_driver_calls_starting(t, "bdrv_co_pwritev");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_NE(writes[0].find(", 512, 512,"), std::string::npos) << writes[0];

    /* A flush record, then the superblock at 0, then a flush of the log node. */
    test_block_calls_clear();
    ASSERT_EQ(blk_flush(blk_), 0);
    std::vector<std::string> calls = test_block_driver_calls(t);
    ASSERT_GE(calls.size(), 3u);
    // The zero write's record ended at 5120: one superblock sector, one header and eight sectors
    // of zeroes make ten. The superblock goes out before the node is flushed, so that the flush
    // covers it too.
    EXPECT_NE(calls[0].find("bdrv_co_pwritev(lg, 5120, 512,"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find("bdrv_co_pwritev(lg, 0, 512,"), std::string::npos) << calls[1];
    EXPECT_EQ(calls[2], "bdrv_co_flush_to_disk(lg)");
}

TEST_F(BlkLogWritesTest, superblock_rewritten_every_interval)
{
    open({{"log-super-update-interval", "2"}});
    // With an interval of 2 the superblock is rewritten after records 2, 4 and 6. In between it
    // keeps the older count: after record 3 it still says 2.
    const uint64_t expected[] = {0, 2, 2, 4, 4, 6};
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(write(i * 512, 512, i + 1), 0);
        EXPECT_EQ(super().count, expected[i]) << "after record " << i + 1;
    }
}

TEST_F(BlkLogWritesTest, large_sectors_log_one_padded_record)
{
    open({{"log-sector-size", "4096"}});
    // The filter raises the request alignment to the log's sector size. The 512-byte write at 100
    // below is therefore widened to the whole first 4096 bytes, and one record covers it.
    EXPECT_EQ(blk_bs(blk_)->bl.request_alignment, 4096u);
    ASSERT_EQ(write(100, 512, 0x77), 0);
    expect_header(header_at(1, 4096), 0, 1, 0);
    std::vector<uint8_t> log = file_bytes(log_);
    // The three sectors are superblock, header and data. The caller's bytes 100 to 611 lie at the
    // same distance into the data sector.
    ASSERT_EQ(log.size(), 3u * 4096);
    EXPECT_EQ(std::vector<uint8_t>(log.begin() + 8192 + 100, log.begin() + 8192 + 612),
              std::vector<uint8_t>(512, 0x77));
}

/*
 * A record's vector is the header before the caller's elements, whatever
 * their number (a short vector is built in the request's frame, a long one
 * on the heap) and whatever the sector size (headers above 512 bytes too).
 */
TEST_F(BlkLogWritesTest, records_of_every_vector_length_and_sector_size)
{
    // With the header in front, the vectors have 2, 8, 9, 13, 8 and 10 entries, so both short and
    // long ones are built.
    const struct {
        int elements;
        const char *sector_size;
    } cases[] = {{1, "32"}, {7, "512"}, {8, "512"}, {12, "512"}, {7, "4096"}, {9, "4096"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.elements) + " elements, sectors of " + c.sector_size);
        // The previous round's filter must be gone before its log is truncated, since closing may
        // still write to that log.
        close();
        write_file(log_, {});
        open({{"log-sector-size", c.sector_size}});
        uint32_t sector = (uint32_t)std::stoul(c.sector_size);
        // An element is at least 512 bytes long, so with 32-byte sectors one element spans 16 log
        // sectors. With larger sectors, an element is exactly one sector.
        size_t element = std::max<size_t>(sector, 512);
        std::vector<std::vector<uint8_t>> bufs;
        std::vector<struct iovec> iov;
        for (int i = 0; i < c.elements; i++) {
            bufs.emplace_back(element, (uint8_t)(0x10 + i));
        }
        for (std::vector<uint8_t> &b : bufs) {
            iov.push_back({b.data(), b.size()});
        }
        YOVAIOVector yiov;
        // iov has to be complete before its array is passed on, because a later push_back could
        // move it.
        yova_iovec_init_external(&yiov, iov.data(), c.elements);
        int64_t bytes = (int64_t)element * c.elements;
        ASSERT_EQ(blk_pwritev(blk_, 2 * element, bytes, &yiov, BdrvRequestFlags(0)), 0);

        // For one element and 32-byte sectors, the write starts at 1024, which is sector 32, and
        // covers 512 / 32 = 16 sectors. The log is then 64 + 512 = 576 bytes long.
        expect_header(header_at(1, sector), 2 * element / sector, bytes / sector, 0);
        std::vector<uint8_t> log = file_bytes(log_);
        ASSERT_EQ(log.size(), 2 * sector + bytes);
        // With 32-byte sectors the header fills its sector, so both sides of this comparison are
        // empty.
        EXPECT_EQ(std::vector<uint8_t>(log.begin() + sector + 32, log.begin() + 2 * sector),
                  std::vector<uint8_t>(sector - 32, 0))
            << "the header sector is zero-padded";
        for (int i = 0; i < c.elements; i++) {
            auto at = log.begin() + 2 * sector + i * element;
            EXPECT_EQ(std::vector<uint8_t>(at, at + element), bufs[i]) << "element " << i;
        }
    }
}

/* ---- Open ---- */

TEST_F(BlkLogWritesTest, open_failures)
{
    // Two of the sector sizes need more than 32 bits: cut down to 32, 4294967296 would become 0
    // and 4294967808 would become an acceptable 512, yet the message must show the full value.
    // Entries are numbered from 0, so in the last case the valid discard is entry 0 and the
    // unknown flag is in entry 1.
    const struct {
        std::vector<uint8_t> log; /* empty: a new empty log */
        TestOpts opts;
        std::string error;
    } cases[] = {
        {make_log(0, 512, {}, BLK_LOG_WRITES_MAGIC, 2),
         {{"log-append", "on"}},
         "Unsupported log version 2"},
        {{}, {{"log-sector-size", "48"}}, "Invalid log sector size 48"},
        {{}, {{"log-sector-size", "16M"}}, "Invalid log sector size 16777216"},
        {{}, {{"log-sector-size", "4294967296"}}, "Invalid log sector size 4294967296"},
        {{}, {{"log-sector-size", "4294967808"}}, "Invalid log sector size 4294967808"},
        {make_log(0, 512, {}, 0x1234, 1), {{"log-append", "on"}}, BLK_LOG_WRITES_MSG_BAD_MAGIC},
        {{},
         {{"log-append", "on"}, {"log-sector-size", "512"}},
         BLK_LOG_WRITES_MSG_APPEND_SECTOR_SIZE},
        {{}, {{"log-super-update-interval", "0"}}, "Invalid log superblock update interval 0"},
        {make_log(2, 512, {{0, 1, LOG_DISCARD_FLAG, 0}, {0, 1, 0x10, 0}}, BLK_LOG_WRITES_MAGIC,
                  1),
         {{"log-append", "on"}},
         "Invalid flags 0x10 in log entry 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        write_file(log_, c.log);
        EXPECT_EQ(open_error(c.opts), c.error);
        // A failed open must not leave the filter or either child behind in the graph.
        EXPECT_TRUE(test_all_node_names().empty());
    }
}

TEST_F(BlkLogWritesTest, corrupt_counts_fail_the_append_open_at_once)
{
    // A record takes at least one sector, so a log of 2048 sectors can't hold 2^63 of them. The
    // count is refused by that bound, without a walk over the entries.
    std::vector<uint8_t> huge_count = make_log(1ULL << 63, 512, {}, BLK_LOG_WRITES_MAGIC, 1);
    huge_count.resize(1024 * 1024);
    std::vector<uint8_t> huge_record = make_log(2, 512, {}, BLK_LOG_WRITES_MAGIC, 1);
    huge_record.resize(1024 * 1024);
    // Overwrites nr_sectors of the first record, whose header starts at byte 512. Adding such a
    // length to a position wraps around in 64 bits, and the entry must still be found to lie
    // outside the log.
    put_le64(huge_record, 512 + 8, UINT64_MAX);
    const struct {
        std::vector<uint8_t> log;
        std::string error;
    } cases[] = {
        {huge_count, "Log superblock counts 9223372036854775808 entries, more than a log of "
                     "2048 sectors can hold"},
        {huge_record, "Log entry 0 lies outside the log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        write_file(log_, c.log);
        EXPECT_EQ(open_error({{"log-append", "on"}}), c.error);
    }
}

TEST_F(BlkLogWritesTest, append_resumes_after_the_counted_records)
{
    /* Two one-sector writes and a discard, then a record the superblock does not count. */
    write_file(log_,
               make_log(3, 512,
                        {{0, 1, 0, 0}, {1, 1, 0, 0}, {0, 1, LOG_DISCARD_FLAG, 0}, {5, 1, 0, 0}},
                        BLK_LOG_WRITES_MAGIC, 1));
    // The two writes take sectors 1 to 4 and the discard takes 5, so the counted part ends at 6.
    // The new record goes there, over the uncounted one. With the flush after it, the count goes
    // from 3 to 5.
    open({{"log-append", "on"}});
    ASSERT_EQ(write(4096, 512, 3), 0);
    expect_header(header_at(6), 8, 1, 0);
    ASSERT_EQ(blk_flush(blk_), 0);
    EXPECT_EQ(super().count, 5u);
}

TEST_F(BlkLogWritesTest, append_to_an_empty_log_starts_a_new_one)
{
    open({{"log-append", "on"}, {"discard", "unmap"}});
    // An empty log has no superblock to take a sector size from, so the filter falls back to 512.
    EXPECT_EQ(blk_bs(blk_)->bl.request_alignment, 512u);
    ASSERT_EQ(write(0, 512, 1), 0);
    ASSERT_EQ(blk_pdiscard(blk_, 0, 512, BdrvRequestFlags(0)), 0);
    expect_header(header_at(1), 0, 1, 0);
    expect_header(header_at(3), 0, 1, LOG_DISCARD_FLAG);
    close();
    /* Closing flushes: a fourth sector holds that flush, and the superblock counts it. */
    EXPECT_EQ(super().count, 3u);
    expect_header(header_at(4), 0, 0, LOG_FLUSH_FLAG);

    open({{"log-append", "on"}});
    ASSERT_EQ(write(512, 512, 2), 0);
    // The first session used sectors 1 to 4, closing flush included, so the appended write begins
    // at 5.
    expect_header(header_at(5), 1, 1, 0);
}

/* ---- What the superblock counts ---- */

struct AioDone {
    bool done = false;
    // Starts at 1, which is neither success nor a negative errno, so a result that was never
    // delivered fails the checks on it.
    int ret = 1;
};

// opaque points at the caller's AioDone, which must live until the request has finished.
void aio_done_cb(void *opaque, int ret)
{
    AioDone *d = static_cast<AioDone *>(opaque);
    d->done = true;
    d->ret = ret;
}

// Blocks in the main context until something happens there, then tests the condition again. The
// condition must come true through such an event, or the loop does not end.
void poll_until(const std::function<bool()> &done)
{
    while (!done()) {
        aio_poll(yova_get_aio_context(), true);
    }
}

/* The log child is blkdebug over the log file; rules on its event none hit record 2's header. */
TestOpts held_log(const char *errno_text, const char *delay_ns)
{
    // Sector 3 is the second header when the first write is one sector long: superblock 0, header
    // 1, data 2. An errno of 0 with a delay holds that write back and lets it succeed, while errno
    // 5 without a delay fails it. The rule is used up after one hit.
    return {{"log.driver", "blkdebug"},
            {"log.image.driver", "file"},
            {"log.inject-error.0.event", "none"},
            {"log.inject-error.0.sector", "3"},
            {"log.inject-error.0.once", "on"},
            {"log.inject-error.0.errno", errno_text},
            {"log.inject-error.0.delay-ns", delay_ns}};
}

TEST_F(BlkLogWritesTest, superblock_never_counts_a_record_still_in_flight)
{
    // The injected delay runs on this clock, so the log write stays in flight until the test
    // advances it.
    TestHostClock clock;
    open(held_log("0", "1000000000"));
    ASSERT_EQ(write(0, 512, 1), 0);

    // buf, iov, yiov and second are used by the request in flight, so they must outlive it. The
    // test waits for second.done before it ends.
    std::vector<uint8_t> buf(512, 2);
    struct iovec iov;
    YOVAIOVector yiov;
    yova_iovec_init_buf(&yiov, &iov, buf.data(), buf.size());
    AioDone second;
    blk_aio_pwritev(blk_, 512, &yiov, BdrvRequestFlags(0), aio_done_cb, &second);
    /* Its data reach the data file first; then its log write waits out the frozen delay. */
    poll_until([&] { return file_bytes(data_)[512] == 2; });
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    ASSERT_FALSE(second.done);

    // The flush is record 3, at sector 5 behind the held record's header and data. The superblock
    // counts records from the start without a gap, so it must stop at 1 although record 3 is
    // complete.
    ASSERT_EQ(blk_flush(blk_), 0);
    ASSERT_FALSE(second.done);
    EXPECT_EQ(super().count, 1u) << "records 2 and 3 follow one still in flight";
    expect_header(header_at(5), 0, 0, LOG_FLUSH_FLAG);

    clock.advance(1000000000);
    poll_until([&] { return second.done; });
    EXPECT_EQ(second.ret, 0);
    expect_header(header_at(3), 1, 1, 0);
    // This write and the flush after it are records 4 and 5. With record 2 complete there is no
    // gap left, and the count moves to 5 at once.
    ASSERT_EQ(write(1024, 512, 3), 0);
    ASSERT_EQ(blk_flush(blk_), 0);
    EXPECT_EQ(super().count, 5u);
}

TEST_F(BlkLogWritesTest, failed_log_write_ends_the_counted_records)
{
    open(held_log("5", "0"));
    ASSERT_EQ(write(0, 512, 1), 0);
    EXPECT_EQ(write(512, 512, 2), -EIO) << "the log error wins over the data side's success";
    EXPECT_EQ(file_bytes(data_)[512], 2);
    // The later writes and flushes succeed, but they lie behind the record that failed. The gap
    // does not close, so the count stays at 1 in both rounds.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(write(1024, 512, 3), 0);
        ASSERT_EQ(blk_flush(blk_), 0);
        EXPECT_EQ(super().count, 1u);
    }
}

TEST_F(BlkLogWritesTest, data_side_failure_is_still_logged)
{
    // The rule names no sector, so it hits the first data-side request, and being used once it
    // lets the second write through.
    open({{"file.driver", "blkdebug"},
          {"file.image.driver", "file"},
          {"file.inject-error.0.event", "none"},
          {"file.inject-error.0.once", "on"}});
    EXPECT_EQ(write(0, 512, 1), -EIO);
    // The header is there although the write returned an error, and the next record starts at
    // sector 3, so the failed write kept its place in the log.
    expect_header(header_at(1), 0, 1, 0);
    ASSERT_EQ(write(512, 512, 2), 0);
    expect_header(header_at(3), 1, 1, 0);
}

/* ---- Replay ---- */

/* A seeded mix of requests on 4 KiB units, up to 32 in flight, none overlapping another. */
void run_mix(BlockBackend *blk, unsigned seed, int count)
{
    constexpr int UNITS = DATA_SIZE / 4096;
    std::mt19937 rng(seed);
    struct Slot {
        AioDone done;
        int first = 0, units = 0;
        std::vector<uint8_t> buf;
        struct iovec iov;
        YOVAIOVector yiov;
        bool busy = false;
    };
    // The requests hold pointers into their slots, so this vector must keep its size while any is
    // in flight.
    std::vector<Slot> slots(32);
    // Compares half-open ranges: units 4 to 6 and a range starting at 7 do not overlap.
    // Overlapping requests in flight together could reach the data file in one order and the log
    // in another, and the replay would then differ without an error in the filter.
    auto overlaps = [&](int first, int units) {
        for (Slot &s : slots) {
            if (s.busy && !s.done.done && first < s.first + s.units &&
                s.first < first + units) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < count; i++) {
        int first = rng() % UNITS;
        // Takes 1 to 8 units, cut off at the end of the file: from unit 254 on it can be 1 or 2.
        int units = 1 + rng() % std::min(8, UNITS - first);
        // Of ten values, 0 to 5 are a write, 6 is a zero write, 7 and 8 are a discard and 9 is a
        // flush.
        int kind = rng() % 10;
        Slot *slot = nullptr;
        for (;;) {
            for (Slot &s : slots) {
                // The result has to be checked here, because reusing the slot resets it.
                if (s.busy && s.done.done) {
                    EXPECT_EQ(s.done.ret, 0);
                    s.busy = false;
                }
            }
            if (!overlaps(first, units)) {
                for (Slot &s : slots) {
                    if (!s.busy) {
                        slot = &s;
                        break;
                    }
                }
            }
            if (slot) {
                break;
            }
            // Reached when the range overlaps a request in flight or when the slots are full.
            // Either way something is pending, so the blocking poll has an event to wait for.
            aio_poll(yova_get_aio_context(), true);
        }
        *slot = {};
        // The slot has just been reset, which clears the old done flag, so the request must be
        // marked busy again before overlaps() can see it.
        slot->busy = true;
        slot->first = first;
        slot->units = kind == 9 ? 0 : units;
        int64_t offset = first * 4096LL, bytes = units * 4096LL;
        if (kind < 6) {
            slot->buf.assign(bytes, (uint8_t)rng());
            yova_iovec_init_buf(&slot->yiov, &slot->iov, slot->buf.data(), bytes);
            blk_aio_pwritev(blk, offset, &slot->yiov, BdrvRequestFlags(0), aio_done_cb,
                            &slot->done);
        } else if (kind < 7) {
            blk_aio_pwrite_zeroes(blk, offset, bytes, BdrvRequestFlags(0), aio_done_cb,
                                  &slot->done);
        } else if (kind < 9) {
            blk_aio_pdiscard(blk, offset, bytes, aio_done_cb, &slot->done);
        } else {
            blk_aio_flush(blk, aio_done_cb, &slot->done);
        }
    }
    for (Slot &s : slots) {
        // A slot that was not used, or whose result is already checked, passes at once. The rest
        // are waited for, because the requests point into slots, which ends with this function.
        poll_until([&] { return !s.busy || s.done.done; });
        if (s.busy) {
            EXPECT_EQ(s.done.ret, 0);
        }
    }
    ASSERT_EQ(blk_flush(blk), 0);
}

TEST_F(BlkLogWritesTest, replay_of_concurrent_requests_equals_the_data_file)
{
    REQUIRE_PEER("cmp");
    for (const char *sector_size : {"512", "4096"}) {
        SCOPED_TRACE(sector_size);
        // The second sector size starts from the data the first one left behind, so the copies are
        // taken anew in each round.
        write_file(copy_, file_bytes(data_));
        write_file(log_, {});
        // A second copy is needed because the first replay changes copy_, and the whole log has to
        // be replayed from the state before its first record.
        std::string pristine = dir_.path("pristine.raw");
        write_file(pristine, file_bytes(data_));

        open({{"discard", "unmap"}, {"log-sector-size", sector_size}});
        run_mix(blk_, 42, 600);
        close();
        // The reader's line names the sector size it worked with, which no argument gave it.
        EXPECT_NE(replay(copy_).find(std::string("sectorsize ") + sector_size),
                  std::string::npos);
        EXPECT_TRUE(same_files(copy_, data_));

        /* Across a close and an append, the whole log replays onto the first copy. */
        open({{"discard", "unmap"}, {"log-append", "on"}});
        // The open before this gives no sector size: it comes from the existing log, and an append
        // that names one is refused.
        run_mix(blk_, 7, 300);
        close();
        replay(pristine);
        EXPECT_TRUE(same_files(pristine, data_));
    }
}

TEST_F(BlkLogWritesTest, replay_up_to_each_flush_equals_the_data_file_then)
{
    REQUIRE_PEER("cmp");
    open({{"discard", "unmap"}});
    std::mt19937 rng(3);
    std::vector<std::string> snapshots;
    bool written = false;
    for (int i = 0; i < 120; i++) {
        // The highest start is unit 199 and the longest request 4 units, so requests end by unit
        // 203, well inside the file's 256.
        int64_t offset = (rng() % 200) * 4096LL, bytes = (1 + rng() % 4) * 4096LL;
        // The values 0 and 1 are a zero write and a discard, 2 is a flush, and 3 and 4 are writes.
        // A 2 with nothing written since the last flush becomes a write.
        switch (rng() % 5) {
        case 0:
            ASSERT_EQ(blk_pwrite_zeroes(blk_, offset, bytes, BdrvRequestFlags(0)), 0);
            break;
        case 1:
            ASSERT_EQ(blk_pdiscard(blk_, offset, bytes, BdrvRequestFlags(0)), 0);
            break;
        case 2:
            // A flush that does not reach the filter leaves no record. Taking a snapshot for it
            // would shift the numbering, and snapshot n would no longer belong to flush n + 1 of
            // the log.
            if (written) {
                ASSERT_EQ(blk_flush(blk_), 0);
                snapshots.push_back(dir_.path("flush-" + std::to_string(snapshots.size())));
                // The requests here run one after another, so the data file is at rest and holds
                // exactly what was logged before this flush.
                write_file(snapshots.back(), file_bytes(data_));
                written = false;
                break;
            }
            [[fallthrough]];
        default:
            /* Only a write makes the next flush reach the driver; discards may not. */
            ASSERT_EQ(write(offset, bytes, (uint8_t)rng()), 0);
            written = true;
        }
    }
    close();
    ASSERT_GE(snapshots.size(), 5u);
    // copy_ still holds the data from before the open, because this test replays onto another
    // file.
    std::vector<uint8_t> original = file_bytes(copy_);
    for (size_t n = 0; n < snapshots.size(); n++) {
        SCOPED_TRACE(n + 1);
        std::string replayed = dir_.path("replayed.raw");
        // Starts over from the original in each round, so that every prefix of the log is tested
        // by itself and not on top of a longer or shorter one.
        write_file(replayed, original);
        EXPECT_NE(replay(replayed, n + 1).find("flushes " + std::to_string(n + 1)),
                  std::string::npos);
        EXPECT_TRUE(same_files(replayed, snapshots[n]));
    }
}

} // namespace

} // namespace blklogwrites_test
