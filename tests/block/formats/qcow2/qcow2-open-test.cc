/*
 * The "qcow2" format driver's open, runtime options, reopen, close,
 * inactivation, cache invalidation, cache cleaner and informational slots,
 * through the block graph ("qcow2" over "file") on images the fixture
 * module (tests/support/fixtures/qcow2.py) writes and breaks on purpose.
 * Each open refusal is checked with its message and the result the open
 * slot returned, in the order the open runs its checks.
 */
#include "block/formats/qcow2/qcow2.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/graph/activation.h"
#include "block/graph/reopen.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/capture.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/host-os.h"
#include "tests/support/peer.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-clock.h"
#include "tests/support/yobject-json.h"
#include "tests/support/yom.h"
#include "util/async/timer.h"

namespace qcow2_open_test {

using testing::HasSubstr;

namespace {

// Held as int64_t so that the products in the tables are worked out in 64 bits: 1024 * GiB is
// 2^40, which would overflow an int.
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr int64_t GiB = 1024 * MiB;

/* The result of the last call of the open slot. */
int last_open_ret;
// The driver's own open slot, saved before open_recording takes its place. bdrv_open hands back
// just a node or null, so the errno the slot returned has to be caught on the way through.
int (*real_open)(BlockDriverState *, YDict *, int, Error **);

// Stands in for the driver's open slot: it calls real_open, keeps the result and passes it on
// unchanged, so the block layer behaves as before. real_open must be set before this function goes
// into the driver table.
int open_recording(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    last_open_ret = real_open(bs, options, flags, errp);
    return last_open_ret;
}

/*
 * "a=b,c.d=e" as a flat dictionary, keys as they stand: unlike the command
 * line's syntax it takes "overlap-check" beside "overlap-check.template".
 */
YDict *flat_options(const std::string &text)
{
    // An empty text gives an empty dictionary. Values may hold '=' since the first one splits the
    // item, but a ',' ends an item, so neither paths nor values may contain one.
    YDict *d = ydict_new();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        // The count has to stay npos for the last item, which takes the rest of the text. For
        // "a=b,c.d=e" the first round finds end = 3, takes "a=b" and sets start to 4; the second
        // finds no comma, takes "c.d=e" and sets start to the length, which ends the loop.
        std::string item = text.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // Each item needs its '=': with none found, eq + 1 wraps to 0 and the whole item would
        // serve as both key and value.
        size_t eq = item.find('=');
        ydict_put_str(d, item.substr(0, eq).c_str(), item.substr(eq + 1).c_str());
    }
    return d;
}

// Base of the tests that open a real file. SetUp reroutes the open slot through open_recording and
// TearDown puts it back. bs_ is dropped by TearDown, so a test that closes the node itself must
// either open another into bs_ or set it to null, or the node would be released twice.
class Qcow2Open : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        img_ = dir_.path("a.qcow2");
        // Saved before the slot is overwritten; the other way round open_recording would call
        // itself without end.
        real_open = bdrv_qcow2.bdrv_open;
        bdrv_qcow2.bdrv_open = open_recording;
    }

    // Undoes SetUp in reverse: the node goes while the driver table still holds the recorder, then
    // the slot is restored, and the base class cleans up last. bs_ is null here when the test
    // closed its own node.
    void TearDown() override
    {
        if (bs_) {
            bdrv_unref(bs_);
        }
        bdrv_qcow2.bdrv_open = real_open;
        FormatKitTest::TearDown();
    }

    /* Writes the fixture image of desc (JSON) at img_, then overwrites header fields (JSON). */
    void image(const std::string &desc, const std::string &patch = "")
    {
        /*
         * Most descriptions come back in test after test (a broken header
         * is a patch over "{}"), and starting the interpreter costs more
         * than most tests here: each image is written once per process and
         * copied from then on. Encrypted ones are made anew (a fresh key).
         */
        static std::map<std::string, std::string> written;
        // A plain text search for the quoted key. A description that sets just "crypt_method" does
        // not match it and is cached like the rest.
        bool cached = desc.find("\"encryption\"") == std::string::npos;
        auto it = written.find(desc);
        // The map is keyed by desc alone, without the patch, so all the broken headers built on
        // "{}" share one stored image.
        if (cached && it != written.end()) {
            /* In place, as the module writes: a node may hold the file open. */
            std::ofstream out(img_, std::ios::binary | std::ios::trunc);
            out.write(it->second.data(), it->second.size());
            ASSERT_TRUE(out.flush()) << img_;
        } else {
            PeerResult r = run_format_fixture("qcow2", {"image", img_, desc});
            // A failed assertion in this helper returns from the helper, not from the calling
            // test, which carries on with whatever the file then holds.
            ASSERT_TRUE(r.ok()) << r;
            // Read back before the patch below is applied: the map must hold the unpatched image,
            // or a broken header would leak into later tests with the same description.
            std::vector<uint8_t> bytes = qcow2_test_file_bytes(img_);
            if (cached) {
                written[desc] = std::string(bytes.begin(), bytes.end());
            }
        }
        // Applied to the file on both paths, copied or newly written, so the patch costs one run
        // of the fixture program even when the image came from the map.
        if (!patch.empty()) {
            PeerResult r = run_format_fixture("qcow2", {"patch", img_, patch});
            ASSERT_TRUE(r.ok()) << r;
        }
    }

    // Reads the header back from the file with the fixture module's parser, not through the
    // driver. It therefore shows what has reached the file, while s() shows what the node holds in
    // memory, and the tests compare the two. EXPECT is used because a function that returns a
    // value cannot use ASSERT.
    YRef<YDict> parse()
    {
        PeerResult r = run_format_fixture("qcow2", {"parse", img_});
        EXPECT_TRUE(r.ok()) << r;
        return test_json_dict(r.out.c_str());
    }

    /* "qcow2" over "file" over img_, with more options ("a=b,..."); null with the reason. */
    BlockDriverState *open(const std::string &extra = "", int flags = BDRV_O_RDWR,
                           Error **errp = &error_abort)
    {
        // The driver is named, so no probing takes place, and the file child gets its path through
        // the nested "file." key.
        std::string opts = "driver=qcow2,file.filename=" + img_;
        if (!extra.empty()) {
            opts += "," + extra;
        }
        // 1 marks that the slot was not called. An open that fails before it reaches the qcow2
        // driver shows up in open_fails as "#1", which no expected string built from a negative
        // errno can match.
        last_open_ret = 1;
        return bdrv_open(nullptr, nullptr, flat_options(opts), flags, errp);
    }

    /* Opens into bs_ and asserts success. */
    void open_ok(const std::string &extra = "", int flags = BDRV_O_RDWR)
    {
        bs_ = open(extra, flags);
        ASSERT_NE(bs_, nullptr);
    }

    /* The message of a failed open, with the slot's result after a '#'. */
    std::string open_fails(const std::string &extra = "", int flags = BDRV_O_RDWR)
    {
        // A local Error replaces the default error_abort, since a failure is the expected outcome
        // here.
        Error *err = nullptr;
        BlockDriverState *bs = open(extra, flags, &err);
        if (bs) {
            bdrv_unref(bs);
            // Holds no '#', so it cannot equal a string built by failure(): an image that opens by
            // mistake fails the comparison, and its node is released first.
            return "opened";
        }
        // A hint, where there is one, follows the message after a '|'. A refusal with -EINVAL and
        // no hint thus reads as the message plus "#-22" on Linux.
        return take_error_with_hint(err) + "#" + std::to_string(last_open_ret);
    }

    // Looked up afresh at each use, because closing and opening again gives the node a new state.
    // Valid just while bs_ is open.
    BDRVQcow2State *s() { return static_cast<BDRVQcow2State *>(bs_->opaque); }

    std::string img_;
    BlockDriverState *bs_ = nullptr;
};

// Builds the expected side of open_fails, so the two must keep the same layout.
std::string failure(const std::string &msg, int err)
{
    return msg + "#" + std::to_string(err);
}

/* ---- Opening ---- */

TEST_F(Qcow2Open, opens_fixture_images_by_name_with_options_and_by_probing)
{
    image(
        R"({"cluster_bits": 16, "size": 4194304, "clusters": [{"guest": 1, "kind": "data", "fill": 7}]})");
    open_ok();
    EXPECT_STREQ(bdrv_get_format_name(bs_), "qcow2");
    EXPECT_EQ(bs_->total_sectors, 4 * MiB / 512);
    // 1 << 16 bytes, from the cluster_bits in the description.
    EXPECT_EQ(s()->cluster_size, 64 * KiB);
    EXPECT_EQ(s()->qcow_version, 3);
    // Without an external data file the data child is the file child itself, so the pointers are
    // equal.
    EXPECT_EQ(s()->data_file, bs_->file);
    // Guest cluster 1 is allocated, which needs an L2 table. One table of 8192 eight-byte entries
    // maps 512 MiB with 64 KiB clusters, so that table hangs off L1 entry 0.
    EXPECT_NE(s()->l1_table[0], 0u);
    EXPECT_EQ(s()->overlap_check, QCOW2_OL_CACHED);
    EXPECT_NE(s()->cache_clean_timer_co, nullptr); /* the default interval is 600 s */
    EXPECT_EQ(s()->flags & BDRV_O_RDWR, BDRV_O_RDWR);
    bdrv_unref(bs_);

    open_ok("overlap-check=none,cache-clean-interval=0");
    EXPECT_EQ(s()->overlap_check, 0);
    // An interval of 0 turns the cleaner off: no coroutine is started at all.
    EXPECT_EQ(s()->cache_clean_timer_co, nullptr);
    bdrv_unref(bs_);
    bs_ = nullptr;

    /* No driver named: the content decides. */
    BlockDriverState *probed = bdrv_open(img_.c_str(), nullptr, nullptr, 0, &error_abort);
    EXPECT_STREQ(bdrv_get_format_name(probed), "qcow2");
    // The cluster size shows that the header was read, not merely that the format name was
    // matched.
    EXPECT_EQ(static_cast<BDRVQcow2State *>(probed->opaque)->cluster_size, 64 * KiB);
    bdrv_unref(probed);
}

TEST_F(Qcow2Open, version_2_and_backing_file_name)
{
    image(R"({"version": 2, "cluster_bits": 12, "backing_file": "base.qcow2",
              "extensions": [{"kind": "backing_format", "name": "qcow2"}]})");
    // base.qcow2 does not exist. Skipping the backing file lets the stored name be checked without
    // the open trying to follow it.
    open_ok("", BDRV_O_RDWR | BDRV_O_SKIP_BACKING);
    EXPECT_EQ(s()->qcow_version, 2);
    // Version 2 headers have no refcount order field; the width is fixed at 16 bits.
    EXPECT_EQ(s()->refcount_bits, 16);
    EXPECT_STREQ(s()->image_backing_file, "base.qcow2");
    EXPECT_STREQ(bs_->backing_file, "base.qcow2");
    EXPECT_STREQ(bs_->auto_backing_file, "base.qcow2");
    EXPECT_STREQ(s()->image_backing_format, "qcow2");
    // Version 2 has no zero flag in its L2 entries, so the node offers no flags for zero writes.
    EXPECT_EQ(bs_->supported_zero_flags, 0u);
}

TEST_F(Qcow2Open, backing_chain_opens_through_the_stored_names)
{
    // The description is a list with the base first: layer0 holds data and the two above it are
    // empty. Opening layer2 by name has to find the others through the names stored in the
    // headers.
    PeerResult r = run_format_fixture(
        "qcow2", {"chain", dir_.path(""),
                  R"([{"clusters": [{"guest": 0, "kind": "data", "fill": 1}]}, {}, {}])"});
    ASSERT_TRUE(r.ok()) << r;
    img_ = dir_.path("layer2.qcow2");
    open_ok("", 0);
    BlockDriverState *bs = bs_;
    // Walks from the top down to the base. A chain that is too short fails the null check inside
    // the loop, and one that is too long fails the check after it.
    for (int layer = 2; layer >= 0; layer--) {
        SCOPED_TRACE(layer);
        ASSERT_NE(bs, nullptr);
        EXPECT_STREQ(bdrv_get_format_name(bs), "qcow2");
        EXPECT_STREQ(bs->file->bs->filename,
                     dir_.path(string_printf("layer%d.qcow2", layer)).c_str());
        BDRVQcow2State *st = static_cast<BDRVQcow2State *>(bs->opaque);
        if (layer > 0) {
            EXPECT_EQ(std::string(st->image_backing_file),
                      string_printf("layer%d.qcow2", layer - 1));
            EXPECT_STREQ(st->image_backing_format, "qcow2");
        } else {
            // The base stores no backing name, which is a null pointer here and not an empty
            // string.
            EXPECT_EQ(st->image_backing_file, nullptr);
        }
        bs = bs->backing ? bs->backing->bs : nullptr;
    }
    EXPECT_EQ(bs, nullptr);
}

TEST_F(Qcow2Open, the_record_reads_through_the_chain_and_writes_into_the_top)
{
    PeerResult r =
        run_format_fixture("qcow2", {"chain", dir_.path(""),
                                     R"([{"clusters": [{"guest": 0, "kind": "data", "fill": 1},
                                   {"guest": 2, "kind": "data", "fill": 3}]},
                      {"clusters": [{"guest": 2, "kind": "data", "fill": 4}]}, {}])"});
    ASSERT_TRUE(r.ok()) << r;
    img_ = dir_.path("layer2.qcow2");
    open_ok();
    const int64_t cs = s()->cluster_size;
    // Goes through a BlockBackend with read and write permission, so reads and writes take the
    // same path a device's requests would.
    BlockBackend *blk = blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);

    /* Each cluster from the highest layer that holds it; unallocated ones read as zero. */
    std::vector<uint8_t> buf(4 * cs);
    ASSERT_EQ(blk_pread(blk, 0, 4 * cs, buf.data(), BdrvRequestFlags(0)), 0);
    // Cluster 0 comes from layer0 (1), cluster 2 from layer1 (4, hiding the 3 in layer0), and
    // clusters 1 and 3 are in no layer and stay 0.
    std::vector<uint8_t> want(4 * cs, 0);
    std::fill(want.begin(), want.begin() + cs, 1);
    std::fill(want.begin() + 2 * cs, want.begin() + 3 * cs, 4);
    EXPECT_EQ(buf, want);

    /* A write into the middle of a base cluster copies the rest of it up. */
    std::vector<uint8_t> data(4096, 0xab);
    // Bytes 512 to 4607 of cluster 0. The top image does not hold that cluster yet, so the driver
    // has to allocate one and fill both the head and the tail from the backing chain.
    ASSERT_EQ(blk_pwrite(blk, 512, 4096, data.data(), BdrvRequestFlags(0)), 0);
    std::fill(want.begin() + 512, want.begin() + 512 + 4096, 0xab);
    ASSERT_EQ(blk_pread(blk, 0, 4 * cs, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, want);
    blk_unref(blk);
    // Closed before the fixture module looks at the file, so that cached L2 tables and refcounts
    // have been written back.
    bdrv_unref(bs_);
    bs_ = nullptr;

    /* The top image alone now holds the whole first cluster, and its counts agree. */
    std::string out = dir_.path("top.raw");
    r = run_format_fixture("qcow2", {"guest", img_, out});
    ASSERT_TRUE(r.ok()) << r;
    std::vector<uint8_t> top = qcow2_test_file_bytes(out);
    ASSERT_GE(top.size(), (size_t)cs);
    // Compares just the first cluster. In the top image alone the others are unallocated, so
    // cluster 2 would not read as 4 there.
    EXPECT_TRUE(std::equal(top.begin(), top.begin() + cs, want.begin()));
    r = run_format_fixture("qcow2", {"check", img_});
    ASSERT_TRUE(r.ok()) << r;
    // The module recounts the references and lists each cluster whose stored count differs. An
    // empty list means the copy-on-write left the refcounts right.
    EXPECT_THAT(r.out, HasSubstr("\"mismatch\": []"));
}

TEST_F(Qcow2Open, legacy_aes_image_with_its_key)
{
    yom_test_init();
    TestSecrets secrets;
    const char *key = secrets.add("qcow2-key", "secret words");
    image(R"({"crypt_method": 1, "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    open_ok(std::string("encrypt.key-secret=") + key, 0);
    EXPECT_TRUE(bs_->encrypted);
    ASSERT_NE(s()->crypto, nullptr);
    // Legacy AES ties the encryption to the guest offset of a sector, while LUKS uses the offset
    // in the file. A wrong choice would decrypt to garbage without any error.
    EXPECT_FALSE(s()->crypt_physical_offset);
    // The ciphers work on whole 512-byte sectors, so smaller requests must be widened before they
    // reach the driver.
    EXPECT_EQ(bs_->bl.request_alignment, 512u);
    /* Preallocated (its first L1 entry is set) and encrypted: no zero promise. */
    EXPECT_EQ(bdrv_has_zero_init(bs_), 0);
    ImageInfoSpecific *info = bdrv_get_specific_info(bs_, &error_abort);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->u.qcow2.data->encrypt, nullptr);
    EXPECT_EQ(info->u.qcow2.data->encrypt->format, BLOCKDEV_QCOW2_ENCRYPTION_FORMAT_AES);
    // The info tree belongs to the caller and is freed here.
    yapi_free_ImageInfoSpecific(info);
}

TEST_F(Qcow2Open, encryption_set_up_writes_a_header_the_next_open_reads)
{
    yom_test_init();
    TestSecrets secrets;
    char *key = const_cast<char *>(secrets.add("qcow2-new-key", "new words"));
    for (YCryptoBlockFormat format : {YCRYPTO_BLOCK_FORMAT_LUKS, YCRYPTO_BLOCK_FORMAT_QCOW}) {
        SCOPED_TRACE(format);
        image("{}");
        open_ok();
        YCryptoBlockCreateOptions create = {};
        create.format = format;
        if (format == YCRYPTO_BLOCK_FORMAT_LUKS) {
            create.u.luks.key_secret = key;
            create.u.luks.has_iter_time = true;
            // A small figure keeps the key derivation short, so that the test does not spend its
            // time there.
            create.u.luks.iter_time = 10;
        } else {
            create.u.qcow.key_secret = key;
        }
        // Starts at 1, so the check for 0 also fails if the lambda never ran.
        int ret = 1;
        qcow2_co_locked(bs_,
                        [&] { ret = qcow2_set_up_encryption(bs_, &create, &error_abort); });
        ASSERT_EQ(ret, 0);
        bool luks = format == YCRYPTO_BLOCK_FORMAT_LUKS;
        // Copied out while the node is open: s() is gone after the close below, and the values are
        // needed to carve the header from the file and to compare with the next open.
        uint64_t header_offset = s()->crypto_header.offset;
        uint64_t header_length = s()->crypto_header.length;
        // LUKS keeps a header of its own inside the image. The legacy method stores none, so its
        // offset stays 0.
        EXPECT_EQ(header_offset != 0, luks);
        bdrv_unref(bs_);
        bs_ = nullptr;

        YRef<YDict> h = parse();
        EXPECT_EQ(ydict_get_int(h.get(), "crypt_method"), luks ? 2 : 1);
        // A missing cryptsetup counts as a failure just where the peers are required. Elsewhere
        // the check by the outside tool is left out and the test goes on to the second open.
        if (luks && !peer_installed("cryptsetup") && peers_required()) {
            ADD_FAILURE() << "cryptsetup is not installed";
        } else if (luks && peer_installed("cryptsetup")) {
            /* The header carved out of the image is a LUKS volume header cryptsetup accepts. */
            std::vector<uint8_t> bytes = qcow2_test_file_bytes(img_);
            // Checked before the header is cut out, since the offset and length come from the
            // driver and reading past the vector would be undefined.
            ASSERT_GE(bytes.size(), header_offset + header_length);
            std::string hdr = dir_.path("header.luks"), key_file = dir_.path("key");
            ASSERT_TRUE(g_file_set_contents(hdr.c_str(),
                                            (const char *)bytes.data() + header_offset,
                                            header_length, nullptr));
            // Nine bytes, with no newline: cryptsetup takes the key file as it stands, so a
            // trailing newline would make it a different passphrase.
            ASSERT_TRUE(g_file_set_contents(key_file.c_str(), "new words", 9, nullptr));
            PeerResult dump = run_peer({"cryptsetup", "luksDump", hdr});
            EXPECT_TRUE(dump.ok()) << dump;
            EXPECT_THAT(dump.out, HasSubstr("Version:"));
            // With --test-passphrase the key is tried against the header without setting up a
            // device.
            PeerResult test = run_peer(
                {"cryptsetup", "open", "--test-passphrase", "--key-file", key_file, hdr});
            EXPECT_TRUE(test.ok()) << test;
        }
        // The first open set the encryption up in memory. This one starts from the file and the
        // secret alone, so it proves that the header was written completely.
        open_ok(std::string("encrypt.key-secret=") + key, 0);
        ASSERT_NE(s()->crypto, nullptr);
        EXPECT_EQ(s()->crypt_physical_offset, luks);
        EXPECT_EQ(s()->crypto_header.offset, header_offset);
        if (luks) {
            uint64_t refcount = 0;
            qcow2_co_locked(bs_, [&] {
                // The refcount lookup takes a cluster index, hence the division. A count of 1
                // means the header's cluster is properly allocated and cannot be handed out again
                // for data.
                EXPECT_EQ(qcow2_get_refcount(bs_, header_offset / s()->cluster_size, &refcount),
                          0);
            });
            EXPECT_EQ(refcount, 1u);
            ImageInfoSpecific *info = bdrv_get_specific_info(bs_, &error_abort);
            ASSERT_NE(info, nullptr);
            ASSERT_NE(info->u.qcow2.data->encrypt, nullptr);
            EXPECT_EQ(info->u.qcow2.data->encrypt->format,
                      BLOCKDEV_QCOW2_ENCRYPTION_FORMAT_LUKS);
            EXPECT_GT(info->u.qcow2.data->encrypt->u.luks.payload_offset, 0);
            yapi_free_ImageInfoSpecific(info);
        }
        bdrv_unref(bs_);
        bs_ = nullptr;
    }
}

/*
 * Every refusal of the open body, in the order it checks: the fixture
 * image (desc, then header fields overwritten), the options, the flags,
 * and the message with the slot's result.
 */
TEST_F(Qcow2Open, refusals_in_step_order)
{
    // One byte beyond the longest backing name accepted, which is 1023 bytes.
    const std::string big_name(1024, 'b');
    const std::string other = dir_.path("other.raw");
    // The file has to exist: its own open must succeed for the qcow2 check on the data file option
    // to be what refuses. The leading :: is needed because the fixture class has an open() of its
    // own.
    close(::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Each image must pass all the checks before the one it aims at, or an earlier message would
    // come back. Many values sit just past a limit: 4096-byte clusters split into 32 subclusters
    // give 128 bytes each, 4194305 L1 entries of 8 bytes are 8 bytes over 32 MiB, and 65537 is one
    // snapshot, or one byte of offset, too many. The 1 GiB size needs two L1 entries at 512 MiB
    // each.
    const struct Case {
        const char *name;
        std::string desc, patch, options;
        int flags;
        std::string expected;
    } cases[] = {
        {"magic", "{}", R"({"magic": 0})", "", BDRV_O_RDWR,
         failure(QCOW2_MSG_NOT_QCOW2, -EINVAL)},
        {"version 4", "{}", R"({"version": 4})", "", BDRV_O_RDWR,
         failure(string_printf(QCOW2_MSG_UNSUPPORTED_VERSION, 4), -ENOTSUP)},
        {"version 1", "{}", R"({"version": 1})", "", BDRV_O_RDWR,
         failure(string_printf(QCOW2_MSG_UNSUPPORTED_VERSION, 1), -ENOTSUP)},
        {"cluster bits 8", "{}", R"({"cluster_bits": 8})", "", BDRV_O_RDWR,
         failure(string_printf(QCOW2_MSG_CLUSTER_SIZE, 8), -EINVAL)},
        {"cluster bits 22", "{}", R"({"cluster_bits": 22})", "", BDRV_O_RDWR,
         failure(string_printf(QCOW2_MSG_CLUSTER_SIZE, 22), -EINVAL)},
        {"header 103 bytes", "{}", R"({"header_length": 103})", "", BDRV_O_RDWR,
         failure(QCOW2_MSG_HEADER_TOO_SHORT, -EINVAL)},
        {"header past the cluster", R"({"cluster_bits": 12})", R"({"header_length": 4097})", "",
         BDRV_O_RDWR, failure(QCOW2_MSG_HEADER_TOO_LONG, -EINVAL)},
        {"backing offset", R"({"cluster_bits": 12})", R"({"backing_file_offset": 4097})", "",
         BDRV_O_RDWR, failure(QCOW2_MSG_BACKING_OFFSET, -EINVAL)},
        {"compression type 2", "{}", R"({"compression_type": 2, "incompatible": 8})", "",
         BDRV_O_RDWR, failure(string_printf(QCOW2_MSG_COMPRESSION_UNKNOWN, 2), -ENOTSUP)},
        {"unknown incompatible bit", "{}", R"({"incompatible": 32})", "", BDRV_O_RDWR,
         failure(string_printf(QCOW2_MSG_UNSUPPORTED_FEATURES,
                               string_printf(QCOW2_MSG_UNKNOWN_INCOMPAT, 32UL).c_str()),
                 -ENOTSUP)},
        {"named unknown bit",
         R"({"extensions": [{"kind": "feature_table", "entries": [[0, 6, "sixth"]]}]})",
         R"({"incompatible": 64})", "", BDRV_O_RDWR,
         failure(string_printf(QCOW2_MSG_UNSUPPORTED_FEATURES, "sixth"), -ENOTSUP)},
        {"corrupt, writable", "{}", R"({"incompatible": 2})", "", BDRV_O_RDWR,
         failure(QCOW2_MSG_CORRUPT_RW, -EACCES)},
        {"subclusters of 128 bytes", R"({"cluster_bits": 12, "extended_l2": true})", "", "",
         BDRV_O_RDWR, failure(string_printf(QCOW2_MSG_SUBCLUSTER_SIZE, 128), -EINVAL)},
        {"refcount order 7", "{}", R"({"refcount_order": 7})", "", BDRV_O_RDWR,
         failure(QCOW2_MSG_REFCOUNT_WIDTH, -EINVAL)},
        {"no refcount table", "{}", R"({"refcount_table_clusters": 0})", "", BDRV_O_RDWR,
         failure(QCOW2_MSG_NO_REFCOUNT_TABLE, -EINVAL)},
        {"refcount table unaligned", "{}", R"({"refcount_table_offset": 65537})", "",
         BDRV_O_RDWR,
         failure(string_printf(QCOW2_MSG_TABLE_OFFSET, QCOW2_TABLE_REFCOUNT), -EINVAL)},
        {"snapshot table too large", "{}",
         R"({"nb_snapshots": 65537, "snapshots_offset": 65536})", "", BDRV_O_RDWR,
         failure(string_printf(QCOW2_MSG_TABLE_TOO_LARGE, QCOW2_TABLE_SNAPSHOT), -EFBIG)},
        {"L1 table too large", "{}", R"({"l1_size": 4194305})", "", BDRV_O_RDWR,
         failure(string_printf(QCOW2_MSG_TABLE_TOO_LARGE, QCOW2_TABLE_ACTIVE_L1), -EFBIG)},
        {"L1 table unaligned", "{}", R"({"l1_table_offset": 65544})", "", BDRV_O_RDWR,
         failure(string_printf(QCOW2_MSG_TABLE_OFFSET, QCOW2_TABLE_ACTIVE_L1), -EINVAL)},
        {"image too big", "{}", R"({"size": 2305843009213693952})", "", BDRV_O_RDWR,
         failure(QCOW2_MSG_IMAGE_TOO_BIG, -EFBIG)},
        {"L1 too small", "{}", R"({"size": 1073741824})", "", BDRV_O_RDWR,
         failure(QCOW2_MSG_L1_TOO_SMALL, -EINVAL)},
        {"lazy refcounts on version 2", R"({"version": 2})", "", "lazy-refcounts=on",
         BDRV_O_RDWR, failure(QCOW2_MSG_LAZY_V2, -EINVAL)},
        {"extension too large",
         R"({"extensions": [{"kind": "raw", "magic": 305419896, "length": 100000}]})", "", "",
         BDRV_O_RDWR, failure(QCOW2_MSG_EXT_TOO_LARGE, -EINVAL)},
        {"data file given without the bit", "{}", "",
         "data-file.driver=file,data-file.filename=" + other, BDRV_O_RDWR,
         failure(QCOW2_MSG_DATA_FILE_NOT_EXTERNAL, -EINVAL)},
        {"raw data without a data file", R"({"autoclear": 2})", "", "", BDRV_O_RDWR,
         failure(QCOW2_MSG_DATA_FILE_RAW, -EINVAL)},
        {"LUKS without its header", R"({"crypt_method": 2})", "", "", BDRV_O_RDWR,
         failure(string_printf(QCOW2_MSG_MISSING_CRYPTO, 2), -EINVAL)},
        {"backing name of 1024 bytes", R"({"backing_file": ")" + big_name + R"("})", "", "",
         BDRV_O_RDWR, failure(QCOW2_MSG_BACKING_TOO_LONG, -EINVAL)},
        {"keep-dirty on a clean image", "{}", "", "__fz_keep-dirty=on", BDRV_O_RDWR,
         failure(QCOW2_MSG_KEEP_DIRTY_CLEAN, -EINVAL)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so no header field carries over from the case before.
        image(c.desc, c.patch);
        EXPECT_EQ(open_fails(c.options, c.flags), c.expected);
    }
}

TEST_F(Qcow2Open, corrupt_and_dirty_images_open_where_allowed)
{
    image("{}", R"({"incompatible": 2})");
    // 2 is the corrupt bit. A read-only open is allowed because nothing can then make the damage
    // worse.
    open_ok("", 0);
    bdrv_unref(bs_);
    // A writable open of a corrupt image is refused in the table above; the check flag lifts that,
    // since a repair has to write.
    open_ok("", BDRV_O_RDWR | BDRV_O_IMAGE_CHECK);
    bdrv_unref(bs_);
    bs_ = nullptr;

    /* A dirty image: read-only, for a check, or with keep-dirty (the header keeps the bit). */
    image(R"({"incompatible": 1})");
    open_ok("", 0);
    // A read-only node cannot clean the header, so the bit stays set in memory too.
    EXPECT_TRUE(s()->incompatible_features & QCOW2_INCOMPAT_DIRTY);
    bdrv_unref(bs_);
    open_ok("", BDRV_O_RDWR | BDRV_O_IMAGE_CHECK);
    bdrv_unref(bs_);
    bs_ = nullptr;
    /* Closing a writable node marked it clean. */
    EXPECT_EQ(ydict_get_int(parse().get(), "incompatible") & QCOW2_INCOMPAT_DIRTY, 0);
    // Written again because the close above cleared the dirty bit that the next open needs to
    // find.
    image(R"({"incompatible": 1})");
    open_ok("__fz_keep-dirty=on");
    // With keep-dirty the two views differ on purpose: the state in memory counts as clean, while
    // the header keeps the bit, as the parse after the close shows.
    EXPECT_FALSE(s()->incompatible_features & QCOW2_INCOMPAT_DIRTY);
    EXPECT_TRUE(s()->keep_dirty);
    bdrv_unref(bs_);
    bs_ = nullptr;
    EXPECT_EQ(ydict_get_int(parse().get(), "incompatible") & QCOW2_INCOMPAT_DIRTY,
              QCOW2_INCOMPAT_DIRTY);

    /* Snapshots are not read for a check. */
    image("{}", R"({"nb_snapshots": 1, "snapshots_offset": 65536})");
    open_ok("", BDRV_O_RDWR | BDRV_O_IMAGE_CHECK);
    // The header claims one snapshot, yet the state reports none, so a broken snapshot table
    // cannot keep a check from opening the image.
    EXPECT_EQ(s()->nb_snapshots, 0u);
}

TEST_F(Qcow2Open, unknown_autoclear_bits_are_cleared_on_writable_opens_only)
{
    image("{}", R"({"autoclear": 256})");
    open_ok("", 0);
    bdrv_unref(bs_);
    bs_ = nullptr;
    // Read after a read-only open and close: bit 8, value 256, is still there, as the file must
    // not be touched.
    EXPECT_EQ(ydict_get_int(parse().get(), "autoclear"), 256);
    open_ok();
    bdrv_unref(bs_);
    bs_ = nullptr;
    // Autoclear bits describe extra data that a writer unaware of them may make stale. A writable
    // open therefore drops the ones it does not know.
    EXPECT_EQ(ydict_get_int(parse().get(), "autoclear"), 0);
}

/* ---- External data files ---- */

class Qcow2DataFile : public Qcow2Open {
protected:
    void data_file_image(const std::string &stored_name)
    {
        data_ = dir_.path("data.raw");
        // The closing brace is left off so that the name can be appended. With "data.raw" the text
        // ends in `"fill": 9}], "data_file_name": "data.raw"}`. The name goes in without escaping,
        // so it must hold no quote or backslash.
        std::string desc = R"({"clusters": [{"guest": 0, "fill": 9}])";
        if (!stored_name.empty()) {
            desc += R"(, "data_file_name": ")" + stored_name + "\"";
        }
        desc += "}";
        PeerResult r = run_format_fixture("qcow2", {"data-file-image", img_, data_, desc});
        ASSERT_TRUE(r.ok()) << r;
    }

    // Static because the host table holds plain function pointers, which cannot carry a test
    // object. The path is noted before the call, so an attempt that fails is recorded as well.
    static int recording_open(const char *path, int flags, mode_t mode)
    {
        opened().insert(path);
        return real_host_open(path, flags, mode);
    }
    // One set for the whole process, reached from the static hook. It keeps its paths from test to
    // test, so a user has to clear it first.
    static std::set<std::string> &opened()
    {
        static std::set<std::string> paths;
        return paths;
    }
    static inline int (*real_host_open)(const char *, int, mode_t);

    std::string data_;
};

TEST_F(Qcow2DataFile, the_stored_name_is_never_opened_on_the_images_word)
{
    data_file_image(dir_.path("data.raw"));
    {
        ScopedHostOs host;
        // Saved before the hook goes in, since recording_open forwards to it and would otherwise
        // call itself.
        real_host_open = yova_host_os.open;
        yova_host_os.open = recording_open;
        opened().clear();
        // The image stores a name that exists and could be opened. The open must still refuse and
        // offer the name as a hint only, leaving the choice of file to the user.
        EXPECT_EQ(open_fails(),
                  failure(std::string(QCOW2_MSG_DATA_FILE_REQUIRED) + "|" +
                              string_printf(QCOW2_HINT_STORED_DATA_FILE, data_.c_str()),
                          -EINVAL));
        EXPECT_EQ(opened().count(data_), 0u);
        // The control for the check before it: the recorder did see the image file being opened,
        // so an absent data file means it was not tried.
        EXPECT_EQ(opened().count(img_), 1u);
    }

    /* No name stored: the same refusal without a hint. */
    data_file_image("");
    EXPECT_EQ(open_fails(), failure(QCOW2_MSG_DATA_FILE_REQUIRED, -EINVAL));
}

TEST_F(Qcow2DataFile, opens_with_the_option_and_without_io)
{
    data_file_image("data.raw");
    // The header stores the bare "data.raw", while the option gives the full path. The node must
    // use the option's path and still remember the stored name.
    open_ok("data-file.driver=file,data-file.filename=" + data_);
    ASSERT_NE(s()->data_file, nullptr);
    EXPECT_NE(s()->data_file, bs_->file);
    EXPECT_STREQ(s()->data_file->bs->filename, data_.c_str());
    // With the guest data elsewhere, the file child carries metadata only and loses the data role,
    // which goes to the external file.
    EXPECT_EQ(bs_->file->role & BDRV_CHILD_DATA, 0);
    EXPECT_EQ(s()->data_file->role, BDRV_CHILD_DATA);
    EXPECT_STREQ(s()->image_data_file, "data.raw");
    bdrv_unref(bs_);

    // Without I/O the missing data file is no error: such a node serves questions about the image
    // and reads no guest data.
    open_ok("", BDRV_O_RDWR | BDRV_O_NO_IO);
    EXPECT_EQ(s()->data_file, nullptr);
    /* Preallocated, with no data file to ask: no promise of zeroes, and no crash. */
    EXPECT_EQ(bdrv_has_zero_init(bs_), 0);
}

/* ---- Runtime options ---- */

struct CacheCase {
    const char *name;
    int cluster_bits;
    int64_t size;
    const char *options;
    int l2_tables, l2_entry_size, refcount_blocks; /* 0 tables: the open fails with error */
    // The whole message expected from a refused open; empty where the open succeeds.
    std::string error;
};

TEST_F(Qcow2Open, cache_sizes)
{
    // The bounds named in the message are 512 bytes and the cluster size. All the entry-size cases
    // use 64 KiB clusters, so one string fits them.
    const std::string entry_msg = string_printf(QCOW2_MSG_L2_ENTRY_SIZE, 512, 65536);
    // The counts follow from the sizes. With cache-size=1M the refcounts take 4 * 64 KiB = 256
    // KiB, and the remaining 768 KiB make 192 L2 entries of 4096 bytes. With 3M the L2 share is
    // the full 2 MiB, 256 * 8192, and the last 1 MiB holds 16 refcount blocks. Where no entry size
    // is given, these cases use 8192 bytes if all the L2 tables fit and 4096 if not.
    const CacheCase cases[] = {
        /* 256 GiB in 1 MiB clusters: 2 MiB of L2 tables, always cached whole. */
        {"1 MiB clusters", 20, 256 * GiB, "l2-cache-size=1M", 256, 8192, 4, ""},
        /* 1 TiB in 64 KiB clusters: 128 MiB of L2 tables, above the 32 MiB cap. */
        {"tables do not fit", 16, 1024 * GiB, "", 8192, 4096, 4, ""},
        {"tables fit", 16, 1 * MiB, "", 8, 8192, 4, ""},
        /* 16 GiB: 2 MiB of L2 tables; 1 MiB in all gives refcounts min(1 MiB, 4 clusters). */
        {"cache-size below the need", 16, 16 * GiB, "cache-size=1M", 192, 4096, 4, ""},
        {"cache-size above the need", 16, 16 * GiB, "cache-size=3M", 256, 8192, 16, ""},
        {"cache-size with l2 share", 16, 16 * GiB, "cache-size=2M,l2-cache-size=1M", 256, 4096,
         16, ""},
        {"minimums", 16, 16 * GiB, "l2-cache-size=4096,refcount-cache-size=1", 2, 4096, 4, ""},
        {"entry size given", 16, 16 * GiB, "l2-cache-size=1M,l2-cache-entry-size=16384", 64,
         16384, 4, ""},
        {"all three", 16, 16 * GiB, "cache-size=2M,l2-cache-size=1M,refcount-cache-size=1M", 0,
         0, 0, QCOW2_MSG_CACHE_SIZES_ALL},
        {"l2 above total", 16, 16 * GiB, "cache-size=1M,l2-cache-size=2M", 0, 0, 0,
         QCOW2_MSG_L2_CACHE_EXCEEDS},
        {"refcount above total", 16, 16 * GiB, "cache-size=1M,refcount-cache-size=2M", 0, 0, 0,
         QCOW2_MSG_REFCOUNT_CACHE_EXCEEDS},
        {"entry 256", 16, 1 * MiB, "l2-cache-entry-size=256", 0, 0, 0, entry_msg},
        {"entry 3000", 16, 1 * MiB, "l2-cache-entry-size=3000", 0, 0, 0, entry_msg},
        {"entry above cluster", 16, 1 * MiB, "l2-cache-entry-size=131072", 0, 0, 0, entry_msg},
    };
    for (const CacheCase &c : cases) {
        SCOPED_TRACE(c.name);
        // One L1 entry maps one L2 table: 2^(bits - 3) entries of 8 bytes, each standing for
        // 2^bits bytes. That is 2^29, or 512 MiB, for 16 bits and 2^37, or 128 GiB, for 20.
        int64_t per_l1 = (int64_t)1 << (2 * c.cluster_bits - 3);
        // The L1 size is rounded up so that it covers the disk: 1 TiB at 512 MiB gives 2048
        // entries, and 1 MiB still gives one. Too few would be refused as an L1 table that is too
        // small before any cache is sized. The casts match %lld.
        image(string_printf(R"({"cluster_bits": %d, "size": %lld, "l1_size": %lld})",
                            c.cluster_bits, (long long)c.size,
                            (long long)((c.size + per_l1 - 1) / per_l1)));
        if (!c.l2_tables) {
            EXPECT_EQ(open_fails(c.options), failure(c.error, -EINVAL));
            continue;
        }
        open_ok(c.options);
        EXPECT_EQ(s()->l2_table_cache->size, c.l2_tables);
        EXPECT_EQ(s()->l2_table_cache->table_size, c.l2_entry_size);
        // A cache slot holds a slice of an L2 table, counted in 8-byte entries: 4096 bytes are 512
        // of them.
        EXPECT_EQ(s()->l2_slice_size, c.l2_entry_size / 8);
        EXPECT_EQ(s()->refcount_block_cache->size, c.refcount_blocks);
        // Refcount blocks are cached whole, so their slots have the cluster size whatever the L2
        // entry size is.
        EXPECT_EQ(s()->refcount_block_cache->table_size, 1 << c.cluster_bits);
        bdrv_unref(bs_);
        bs_ = nullptr;
    }
}

TEST_F(Qcow2Open, other_options)
{
    // A case with an error text must be refused; one without must open with the given overlap
    // mask. In the masks, a single section changes the template: "all" is 0x1ff, and turning
    // main-header off clears the lowest bit, giving 0x1fe. The interval 4294967296 is 2^32, one
    // more than 32 unsigned bits can hold.
    const struct {
        const char *name;
        std::string desc, options, error;
        int overlap_check;
    } cases[] = {
        {"clean interval too big", "{}", "cache-clean-interval=4294967296",
         QCOW2_MSG_CLEAN_INTERVAL, 0},
        {"overlap conflict", "{}", "overlap-check=cached,overlap-check.template=all",
         string_printf(QCOW2_MSG_OVERLAP_CONFLICT, "cached", "all"), 0},
        {"overlap unknown", "{}", "overlap-check=some",
         string_printf(QCOW2_MSG_OVERLAP_VALUE, "some"), 0},
        {"overlap template and a section", "{}",
         "overlap-check.template=constant,overlap-check.inactive-l2=on", "", 0x1ab},
        {"overlap same both ways", "{}", "overlap-check=all,overlap-check.template=all", "",
         0x1ff},
        {"overlap section off", "{}", "overlap-check=all,overlap-check.main-header=off", "",
         0x1fe},
        {"discard-no-unref on version 2", R"({"version": 2})", "discard-no-unref=on",
         QCOW2_MSG_DISCARD_NO_UNREF_V2, 0},
        {"encryption format without encryption", "{}", "encrypt.format=aes",
         string_printf(QCOW2_MSG_NO_ENCRYPTION, "aes"), 0},
        {"aes header, luks options", R"({"crypt_method": 1})", "encrypt.format=luks",
         string_printf(QCOW2_MSG_AES_FORMAT, "luks"), 0},
        {"luks header, aes options", R"({"crypt_method": 2})", "encrypt.format=aes",
         string_printf(QCOW2_MSG_LUKS_FORMAT, "aes"), 0},
        {"unknown method", R"({"crypt_method": 3})", "",
         string_printf(QCOW2_MSG_ENCRYPTION_METHOD, 3), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image(c.desc);
        if (!c.error.empty()) {
            EXPECT_EQ(open_fails(c.options), failure(c.error, -EINVAL));
            continue;
        }
        open_ok(c.options);
        EXPECT_EQ(s()->overlap_check, c.overlap_check);
        bdrv_unref(bs_);
        bs_ = nullptr;
    }

    image("{}");
    // The unmap flag is what lets discards requested by the guest through. The options set the
    // snapshot and other kinds one by one, against that background.
    open_ok("pass-discard-other=on,pass-discard-snapshot=off,discard-no-unref=on",
            BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
    EXPECT_FALSE(s()->pass_discard[QCOW2_DISCARD_NEVER]);
    EXPECT_TRUE(s()->pass_discard[QCOW2_DISCARD_ALWAYS]);
    EXPECT_TRUE(s()->pass_discard[QCOW2_DISCARD_REQUEST]);
    EXPECT_FALSE(s()->pass_discard[QCOW2_DISCARD_SNAPSHOT]);
    EXPECT_TRUE(s()->pass_discard[QCOW2_DISCARD_OTHER]);
    EXPECT_TRUE(s()->discard_no_unref);
}

// Works on bare dictionaries, with no image or node, so it needs no fixture class.
TEST(Qcow2JoinOptions, keeps_and_drops_old_options)
{
    // New values win over old ones of the same name, and some new options also push out related
    // old ones. A new cache-size drops the old L2 and refcount sizes, which could exceed the new
    // total, and a new overlap template drops all the old overlap settings. Without a new
    // template, the old "overlap-check" stays and just the named section changes.
    const struct {
        const char *name, *new_opts, *old_opts, *joined;
    } cases[] = {
        {"cache-size only", R"({"cache-size": "1M"})",
         R"({"cache-size": "4M", "l2-cache-size": "2M", "refcount-cache-size": "1M",
             "lazy-refcounts": "on"})",
         R"({"cache-size": "1M", "lazy-refcounts": "on"})"},
        {"no cache-size", R"({"lazy-refcounts": "off"})",
         R"({"cache-size": "4M", "l2-cache-size": "2M", "lazy-refcounts": "on"})",
         R"({"l2-cache-size": "2M", "lazy-refcounts": "off"})"},
        {"new template", R"({"overlap-check.template": "all"})",
         R"({"overlap-check": "none", "overlap-check.main-header": "on",
             "overlap-check.bitmap-directory": "off", "discard-no-unref": "on"})",
         R"({"overlap-check.template": "all", "discard-no-unref": "on"})"},
        {"no template", R"({"overlap-check.active-l2": "off"})",
         R"({"overlap-check": "none", "overlap-check.active-l2": "on"})",
         R"({"overlap-check": "none", "overlap-check.active-l2": "off"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        YRef<YDict> joined = test_json_dict(c.new_opts);
        YRef<YDict> old = test_json_dict(c.old_opts);
        // The result is built in the first dictionary, which starts as the new options and takes
        // in what survives of the old.
        qcow2_join_options(joined.get(), old.get());
        EXPECT_TRUE(test_tree_equal(joined.get(), c.joined));
    }
}

/* ---- Reopen, inactivation, close ---- */

TEST_F(Qcow2Open, reopen_read_only_writes_back_and_marks_clean)
{
    image(R"({"compatible": 1})");
    open_ok();
    // Compatible bit 1 turns lazy refcounts on without an option being given.
    EXPECT_TRUE(s()->use_lazy_refcounts);
    int64_t cluster = 0;
    qcow2_co_locked(bs_, [&] {
        // The dirty bit lets refcount updates stay in the cache. It must be in the file before any
        // count there goes stale, which is why the parse below already finds it while the node is
        // open.
        ASSERT_EQ(qcow2_mark_dirty(bs_), 0);
        // Allocates a cluster that no L2 entry points to. Its count is the one change the reopen
        // has to bring to the file.
        cluster = qcow2_alloc_clusters(bs_, s()->cluster_size);
    });
    ASSERT_GT(cluster, 0);
    EXPECT_EQ(ydict_get_int(parse().get(), "incompatible") & QCOW2_INCOMPAT_DIRTY, 1);

    // The write-back has to happen while the node may still write; after the switch there would be
    // no way to store the caches or clear the bit.
    ASSERT_EQ(bdrv_reopen_set_read_only(bs_, true, &error_abort), 0);
    EXPECT_EQ(ydict_get_int(parse().get(), "incompatible") & QCOW2_INCOMPAT_DIRTY, 0);
    EXPECT_FALSE(bs_->open_flags & BDRV_O_RDWR);
    // The reopen takes data_file away for a while, so it has to be back once the switch is done.
    EXPECT_EQ(s()->data_file, bs_->file);
    /* The allocated cluster's count reached the file: only the cluster itself is unreferenced. */
    PeerResult r = run_format_fixture("qcow2", {"check", img_});
    ASSERT_TRUE(r.ok()) << r;
    // The triple is the cluster index, the stored count and the references found. A cluster
    // allocated at offset 327680 with 64 KiB clusters gives [5, 1, 0]. Had the count not been
    // written, the list would be empty.
    EXPECT_EQ(r.out, string_printf(R"({"mismatch": [[%lld, 1, 0]]})"
                                   "\n",
                                   (long long)(cluster / s()->cluster_size)));
}

TEST_F(Qcow2Open, lazy_refcounts_off_marks_a_dirty_image_clean_unless_keep_dirty)
{
    image(R"({"compatible": 1})");
    open_ok();
    qcow2_co_locked(bs_, [&] { ASSERT_EQ(qcow2_mark_dirty(bs_), 0); });
    // release() gives the dictionary to the reopen, which takes it over. The true argument keeps
    // the options the node already had.
    ASSERT_EQ(bdrv_reopen(bs_, test_json_dict(R"({"lazy-refcounts": "off"})").release(), true,
                          &error_abort),
              0);
    EXPECT_FALSE(s()->use_lazy_refcounts);
    // Without lazy refcounts nobody will repair the counts later, so they are flushed and the
    // dirty bit is cleared as part of the switch.
    EXPECT_EQ(ydict_get_int(parse().get(), "incompatible") & QCOW2_INCOMPAT_DIRTY, 0);
    bdrv_unref(bs_);
    bs_ = nullptr;

    image(R"({"compatible": 1, "incompatible": 1})");
    open_ok("__fz_keep-dirty=on");
    ASSERT_EQ(bdrv_reopen(bs_, test_json_dict(R"({"lazy-refcounts": "off"})").release(), true,
                          &error_abort),
              0);
    // keep-dirty was given at the first open and survives the reopen along with the other old
    // options, so the header still says dirty.
    EXPECT_EQ(ydict_get_int(parse().get(), "incompatible") & QCOW2_INCOMPAT_DIRTY, 1);
}

TEST_F(Qcow2Open, reopen_slots_clear_the_data_child_until_commit_or_abort)
{
    image("{}");
    open_ok();
    Qcow2Cache *old_l2 = s()->l2_table_cache;
    // Calls the driver's slots directly, without the graph layer, so that the state between
    // prepare and the decision can be looked at. The commit round runs first, and the abort round
    // then starts from the caches it installed.
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "abort");
        BDRVReopenState state = {};
        state.bs = bs_;
        state.flags = bs_->open_flags;
        // state.options is a plain pointer, so this reference has to outlive the calls below.
        YRef<YDict> options = test_json_dict(R"({"l2-cache-size": "8192"})");
        state.options = options.get();
        ASSERT_EQ(bdrv_qcow2.bdrv_reopen_prepare(&state, nullptr, &error_abort), 0);
        // data_file is just a second pointer to bs_->file, which a reopen may replace. Prepare
        // clears it, and commit or abort sets it again from the child then in place.
        EXPECT_EQ(s()->data_file, nullptr);
        // Prepare builds the new settings on the side. The live caches must stay until commit, as
        // abort has to return to them.
        EXPECT_EQ(s()->l2_table_cache, old_l2);
        if (commit) {
            bdrv_qcow2.bdrv_reopen_commit(&state);
            EXPECT_NE(s()->l2_table_cache, old_l2);
            // 8192 bytes in slices of 4096.
            EXPECT_EQ(s()->l2_table_cache->size, 2);
            EXPECT_EQ(s()->l2_table_cache->table_size, 4096);
            old_l2 = s()->l2_table_cache;
        } else {
            bdrv_qcow2.bdrv_reopen_abort(&state);
            EXPECT_EQ(s()->l2_table_cache, old_l2);
        }
        EXPECT_EQ(state.opaque, nullptr);
        EXPECT_EQ(s()->data_file, bs_->file);
    }

    /* A failed prepare leaves everything as it was. */
    BDRVReopenState state = {};
    state.bs = bs_;
    state.flags = bs_->open_flags;
    YRef<YDict> options = test_json_dict(R"({"overlap-check": "bad"})");
    state.options = options.get();
    Error *err = nullptr;
    // Neither commit nor abort follows a prepare that failed, so the slot has to put data_file
    // back itself.
    EXPECT_LT(bdrv_qcow2.bdrv_reopen_prepare(&state, nullptr, &err), 0);
    EXPECT_EQ(take_error(err), string_printf(QCOW2_MSG_OVERLAP_VALUE, "bad"));
    EXPECT_EQ(s()->data_file, bs_->file);
    EXPECT_EQ(s()->l2_table_cache, old_l2);
}

/* A qcow2 node over a node of the test driver holding img_, whose writes can fail. */
class Qcow2OverTestFile : public Qcow2Open {
protected:
    // The order matters: the faults refer to the test driver and go first, so that the close can
    // write; the qcow2 node goes next, since the node below it runs on that driver; the driver
    // goes last. bs_ is nulled so that the base class does not release it again.
    void TearDown() override
    {
        faults_.reset();
        if (bs_) {
            bdrv_unref(bs_);
            bs_ = nullptr;
        }
        Qcow2Open::TearDown();
        t_.reset();
    }

    // Needs the image at img_ to be written already, because the test driver serves that file and
    // the qcow2 open reads its header from it.
    void open_over_test_file(const std::string &options = "")
    {
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "qcow2-open-file");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        ASSERT_TRUE(test_block_driver_fill(t_.get(), "bdrv_co_flush_to_disk"));
        test_block_driver_set_file(t_.get(), img_.c_str());
        BlockDriverState *f = test_node_new_sized(t_.get(), "f", 16 * MiB);
        std::string opts = "driver=qcow2";
        if (!options.empty()) {
            opts += "," + options;
        }
        bs_ = format_node_over("f", opts.c_str());
        // The qcow2 node holds its own reference to "f" through its file child, so the test's can
        // go.
        bdrv_unref(f);
        // Installed after the open, so the open's own requests are not affected.
        faults_ = std::make_unique<Qcow2FileFaults>(t_.get());
    }

    /* Dirties one L2 table and one refcount block in the caches: their file offsets. */
    void dirty_both_caches(int64_t *l2_offset, int64_t *refblock_offset)
    {
        qcow2_co_locked(bs_, [&] {
            // Sets the bit in the header too, so that a test can tell whether a later write-back
            // marked the image clean. An ASSERT inside the lambda leaves the lambda, not the test.
            ASSERT_EQ(qcow2_mark_dirty(bs_), 0);
            void *table;
            *l2_offset = s()->l1_table[0] & L1E_OFFSET_MASK;
            // Needs guest cluster 0 allocated, or L1 entry 0 would be 0 and name no table. The
            // table may be marked dirty only while it is held, that is between get and put.
            ASSERT_EQ(qcow2_cache_get(bs_, s()->l2_table_cache, *l2_offset, &table), 0);
            qcow2_cache_entry_mark_dirty(s()->l2_table_cache, table);
            qcow2_cache_put(s()->l2_table_cache, &table);
            // The new cluster's count changes in a cached refcount block. With 16-bit counts and
            // 64 KiB clusters a block covers 32768 clusters, or 2 GiB of file, so a small image
            // uses the first block, which is the one reported.
            ASSERT_GT(qcow2_alloc_clusters(bs_, s()->cluster_size), 0);
        });
        *refblock_offset = s()->refcount_table[0];
    }

    // Declared here so that it lives beyond the node; TearDown relies on that.
    TestBlockDriverPtr t_;
    std::unique_ptr<Qcow2FileFaults> faults_;
};

TEST_F(Qcow2OverTestFile, inactivate_reports_each_failure_and_returns_the_last)
{
    image(R"({"compatible": 1, "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    open_over_test_file();
    int64_t l2, refblock;
    dirty_both_caches(&l2, &refblock);
    // Writes at these file offsets fail with the given errors. Two different errors are used so
    // that the result tells which failure was returned.
    faults_->write_at[l2] = -EIO;
    faults_->write_at[refblock] = -ENOSPC;
    {
        CapturedOutput err(STDERR_FILENO);
        // The L2 cache is tried first and the refcount cache even after that failed. Both are
        // reported, and the later error, -ENOSPC, is the result.
        EXPECT_EQ(qcow2_inactivate(bs_), -ENOSPC);
        std::string text = err.take();
        EXPECT_THAT(text, HasSubstr(string_printf(QCOW2_MSG_INACTIVATE_L2, strerror(EIO))));
        EXPECT_THAT(text,
                    HasSubstr(string_printf(QCOW2_MSG_INACTIVATE_REFCOUNT, strerror(ENOSPC))));
    }
    /* Not marked clean after a failure. */
    EXPECT_TRUE(s()->incompatible_features & QCOW2_INCOMPAT_DIRTY);

    // The failed tables are still dirty in the caches, so a second call can write them and then
    // clear the bit.
    faults_->write_at.clear();
    EXPECT_EQ(qcow2_inactivate(bs_), 0);
    EXPECT_FALSE(s()->incompatible_features & QCOW2_INCOMPAT_DIRTY);
    EXPECT_EQ(ydict_get_int(parse().get(), "incompatible") & QCOW2_INCOMPAT_DIRTY, 0);
}

TEST_F(Qcow2OverTestFile, close_writes_back_both_caches_and_marks_clean)
{
    image(R"({"compatible": 1, "clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    open_over_test_file();
    int64_t l2, refblock;
    dirty_both_caches(&l2, &refblock);
    // Forgets the requests made so far, so that the list below holds what the close wrote.
    test_block_calls_clear();
    faults_.reset();
    bdrv_unref(bs_);
    bs_ = nullptr;
    std::vector<std::string> calls = test_block_driver_calls(t_.get());
    auto wrote = [&](int64_t off) {
        // The comma after the offset keeps a shorter number from matching a longer one: without it
        // 65536 would also match a write at 655360.
        std::string prefix = string_printf("bdrv_co_pwritev_part(f, %lld,", (long long)off);
        for (const std::string &c : calls) {
            if (c.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(wrote(l2));
    EXPECT_TRUE(wrote(refblock));
    EXPECT_EQ(ydict_get_int(parse().get(), "incompatible") & QCOW2_INCOMPAT_DIRTY, 0);
}

TEST_F(Qcow2Open, cache_invalidation_reads_the_image_again)
{
    image(R"({"size": 1048576})");
    open_ok();
    bdrv_drain_all_begin();
    // Inactivation must happen with no request in flight, hence the drained section around it.
    ASSERT_EQ(bdrv_inactivate(bs_, &error_abort), 0);
    bdrv_drain_all_end();
    /* Another writer grew the image meanwhile. */
    image(R"({"size": 2097152, "clusters": [{"guest": 3, "kind": "data", "fill": 5}]})");
    // The file was rewritten in place, so the open file node sees the new contents. Activation
    // must throw away the old header, L1 table and caches, or the node would go on with the size
    // of 1 MiB.
    ASSERT_EQ(bdrv_activate(bs_, &error_abort), 0);
    EXPECT_EQ(bs_->total_sectors, 2 * MiB / 512);
    EXPECT_NE(s()->l1_table[0], 0u);
    EXPECT_NE(s()->l2_table_cache, nullptr);
    EXPECT_EQ(s()->data_file, bs_->file);

    bdrv_drain_all_begin();
    ASSERT_EQ(bdrv_inactivate(bs_, &error_abort), 0);
    bdrv_drain_all_end();
    image("{}", R"({"magic": 0})");
    Error *err = nullptr;
    EXPECT_LT(bdrv_activate(bs_, &err), 0);
    EXPECT_EQ(take_error(err), std::string(QCOW2_MSG_REOPEN_LAYER) + QCOW2_MSG_NOT_QCOW2);
    // A state that could not be read again is of no use, so the node is left without a driver. It
    // still exists, and TearDown releases it.
    EXPECT_EQ(bs_->drv, nullptr);
}

/* ---- Cache cleaner ---- */

TEST_F(Qcow2Open, cleaner_sleeps_on_the_stopped_virtual_clock_and_stops_at_once)
{
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    open_ok("cache-clean-interval=1");
    int64_t l2 = s()->l1_table[0] & L1E_OFFSET_MASK;
    qcow2_co_locked(bs_, [&] {
        void *table;
        // Brings the table into the cache and lets go of it at once: an unused, clean slot is just
        // what a cleaning may empty, so its survival below shows that none ran.
        ASSERT_EQ(qcow2_cache_get(bs_, s()->l2_table_cache, l2, &table), 0);
        qcow2_cache_put(s()->l2_table_cache, &table);
    });
    ASSERT_NE(s()->cache_clean_timer_co, nullptr);
    // Polls that do not block give the cleaner every chance to run. With the virtual clock
    // stopped, its one-second sleep cannot end however often they are made.
    for (int i = 0; i < 10; i++) {
        aio_poll(yova_get_aio_context(), false);
    }
    EXPECT_NE(qcow2_cache_is_table_offset(s()->l2_table_cache, l2), nullptr);
    // On return the coroutine has ended, not merely been asked to, so the caches may be freed or
    // the context changed afterwards.
    cache_clean_timer_del_and_wait(bs_);
    EXPECT_EQ(s()->cache_clean_timer_co, nullptr);
    EXPECT_EQ(s()->cache_clean_interval, 1u);
    /* Attaching starts it again with the interval kept. */
    bdrv_qcow2.bdrv_attach_aio_context(bs_, yova_get_aio_context());
    // bdrv_attach_aio_context reads the interval from the state, which is why stopping the cleaner
    // must leave it at 1.
    EXPECT_NE(s()->cache_clean_timer_co, nullptr);
}

TEST_F(Qcow2Open, cleaner_empties_an_unused_slot_within_two_intervals)
{
    TestVirtualClock clock;
    // Virtual timers fire only while the clock is enabled, so the sleeps can now end when the test
    // moves the time on.
    yova_clock_enable(YOVA_CLOCK_VIRTUAL, true);
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    open_ok("cache-clean-interval=1");
    int64_t l2 = s()->l1_table[0] & L1E_OFFSET_MASK;
    qcow2_co_locked(bs_, [&] {
        void *table;
        ASSERT_EQ(qcow2_cache_get(bs_, s()->l2_table_cache, l2, &table), 0);
        qcow2_cache_put(s()->l2_table_cache, &table);
    });
    /* Let the cleaner reach its first sleep. */
    aio_poll(yova_get_aio_context(), false);
    // The cleaner must already be asleep here, or its timer would be set from the later time and
    // this second would be lost.
    clock.advance(NANOSECONDS_PER_SECOND);
    aio_poll(yova_get_aio_context(), false);
    /* The first cleaning only marks what is in use now. */
    EXPECT_NE(qcow2_cache_is_table_offset(s()->l2_table_cache, l2), nullptr);
    // Nothing has used the table since the first cleaning, so the second one, two seconds in,
    // finds it idle and empties its slot.
    clock.advance(NANOSECONDS_PER_SECOND);
    aio_poll(yova_get_aio_context(), false);
    EXPECT_EQ(qcow2_cache_is_table_offset(s()->l2_table_cache, l2), nullptr);

    /* New caches: the cleaner stopped before the old ones went and walks the new ones. */
    ASSERT_EQ(bdrv_reopen(bs_, test_json_dict(R"({"l2-cache-size": "8192"})").release(), true,
                          &error_abort),
              0);
    EXPECT_NE(s()->cache_clean_timer_co, nullptr);
    // Three more rounds make the new cleaner pass over the new caches; one still holding the freed
    // ones would show up here.
    for (int i = 0; i < 3; i++) {
        clock.advance(NANOSECONDS_PER_SECOND);
        aio_poll(yova_get_aio_context(), false);
    }
    // Closed by hand because the test clock is a local and goes before TearDown runs, and the
    // cleaner's timer must not outlast it.
    bdrv_unref(bs_);
    bs_ = nullptr;
    yova_clock_enable(YOVA_CLOCK_VIRTUAL, false);
}

/*
 * A fatal corruption takes the driver off the node mid-request, and the
 * node's close then has no driver close to run: the state must still go,
 * cleaner first (it would wake into freed memory), and nothing be written.
 */
TEST_F(Qcow2Open, a_node_that_lost_its_driver_releases_its_state_at_close_without_writing)
{
    TestVirtualClock clock;
    yova_clock_enable(YOVA_CLOCK_VIRTUAL, true);
    /* Guest cluster 1 claims the active L1 table as its own data. */
    const char *desc =
        R"({"size": 16777216, "clusters": [{"guest": 0, "kind": "data", "fill": 1},
        {"guest": 1, "kind": "entry", "word": %llu}]})";
    // Written once with the word 0 just to learn where the L1 table lies. The second image has the
    // same layout, with that offset as the entry of guest cluster 1.
    image(string_printf(desc, 0ULL));
    uint64_t l1 = ydict_get_int(parse().get(), "l1_table_offset");
    // The copied flag says that the cluster has a single owner and may be written in place. The
    // driver then aims the write straight at the L1 table, and the overlap check has to stop it;
    // without the flag it would allocate a new cluster instead.
    image(string_printf(desc, (unsigned long long)(QCOW_OFLAG_COPIED | l1)));
    open_ok("cache-clean-interval=1");
    /* Let the cleaner reach its first sleep. */
    aio_poll(yova_get_aio_context(), false);
    ASSERT_NE(s()->cache_clean_timer_co, nullptr);

    BlockBackend *blk = blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    std::vector<uint8_t> data(64 * KiB, 0x66);
    {
        CapturedOutput err(STDERR_FILENO);
        // Offset 64 KiB is guest cluster 1, written whole.
        EXPECT_EQ(blk_pwrite(blk, 64 * KiB, 64 * KiB, data.data(), BdrvRequestFlags(0)), -EIO);
        EXPECT_THAT(err.take(), HasSubstr("overlaps with active L1 table"));
    }
    ASSERT_EQ(bs_->drv, nullptr);
    // Taken after the corrupt bit was written and before the close, so any later difference comes
    // from the close.
    std::vector<uint8_t> marked = qcow2_test_file_bytes(img_);
    // The incompatible features are a big-endian 64-bit field at byte 72 of the header.
    EXPECT_TRUE(qcow2_ld_be64(&marked[72]) & QCOW2_INCOMPAT_CORRUPT);

    blk_unref(blk);
    bdrv_unref(bs_);
    bs_ = nullptr;
    /* A cleaner left armed would wake now; LeakSanitizer sees whatever stayed. */
    for (int i = 0; i < 3; i++) {
        clock.advance(NANOSECONDS_PER_SECOND);
        aio_poll(yova_get_aio_context(), false);
    }
    // The state in memory can no longer be relied on, so the close must leave the file byte for
    // byte as it was.
    EXPECT_EQ(qcow2_test_file_bytes(img_), marked);
    yova_clock_enable(YOVA_CLOCK_VIRTUAL, false);
}

/* ---- Informational slots ---- */

TEST_F(Qcow2Open, info_limits_and_zero_init)
{
    image(R"({"cluster_bits": 16, "extended_l2": true, "incompatible": 1, "size": 1048576})");
    // Read-only, so that the dirty bit in the description is still set when the info is read.
    open_ok("", 0);
    BlockDriverInfo bdi = {};
    ASSERT_EQ(bdrv_get_info(bs_, &bdi), 0);
    EXPECT_EQ(bdi.cluster_size, 65536);
    // 65536 / 32: with extended L2 entries a cluster has 32 subclusters, and the zero and discard
    // alignments below follow that size.
    EXPECT_EQ(bdi.subcluster_size, 2048);
    /* One L2 table of 4096 extended entries covers 256 MiB: the VM state starts there. */
    EXPECT_EQ(bdi.vm_state_offset, 256 * MiB);
    EXPECT_TRUE(bdi.is_dirty);
    EXPECT_EQ(bs_->bl.write_zeroes_alignment, 2048u);
    EXPECT_EQ(bs_->bl.pdiscard_alignment, 2048u);
    // No cluster is allocated and L1 entry 0 is empty, so a new image reads as zero.
    EXPECT_EQ(bdrv_has_zero_init(bs_), 1);
    bdrv_unref(bs_);
    bs_ = nullptr;
}

TEST_F(Qcow2OverTestFile, zero_init_of_a_preallocated_image_is_the_data_files)
{
    image(R"({"clusters": [{"guest": 0, "kind": "data", "fill": 1}]})");
    open_over_test_file();
    /* The test driver's node has no zero-init slot: it does not promise zeroes. */
    EXPECT_EQ(bdrv_has_zero_init(bs_), 0);
    // Changed in memory alone. With L1 entry 0 empty the image no longer looks preallocated, so
    // qcow2 answers for itself and does not ask the data file.
    s()->l1_table[0] = 0;
    EXPECT_EQ(bdrv_has_zero_init(bs_), 1);
}

TEST_F(Qcow2Open, specific_info_of_versions_2_and_3)
{
    image(R"({"version": 2, "cluster_bits": 12})");
    open_ok("", 0);
    ImageInfoSpecific *info = bdrv_get_specific_info(bs_, &error_abort);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->type, IMAGE_INFO_SPECIFIC_KIND_QCOW2);
    ImageInfoSpecificQCow2 *q = info->u.qcow2.data;
    // The compat string is the name used for the header version: "0.10" for version 2 and "1.1"
    // for version 3.
    EXPECT_STREQ(q->compat, "0.10");
    EXPECT_EQ(q->refcount_bits, 16);
    // Version 2 has no feature bits, so these fields must be absent, which is different from
    // present and false.
    EXPECT_FALSE(q->has_lazy_refcounts);
    EXPECT_FALSE(q->has_corrupt);
    EXPECT_FALSE(q->has_extended_l2);
    EXPECT_EQ(q->data_file, nullptr);
    yapi_free_ImageInfoSpecific(info);
    bdrv_unref(bs_);

    image(R"({"compatible": 1, "extended_l2": true, "refcount_order": 5})");
    open_ok("", 0);
    info = bdrv_get_specific_info(bs_, &error_abort);
    ASSERT_NE(info, nullptr);
    q = info->u.qcow2.data;
    EXPECT_STREQ(q->compat, "1.1");
    // The header stores the width as a power of two: order 5 is 1 << 5 = 32 bits.
    EXPECT_EQ(q->refcount_bits, 32);
    EXPECT_TRUE(q->has_lazy_refcounts && q->lazy_refcounts);
    // For version 3 the field is present even when the bit is clear.
    EXPECT_TRUE(q->has_corrupt && !q->corrupt);
    EXPECT_TRUE(q->has_extended_l2 && q->extended_l2);
    // Reported for images with an external data file, which this one does not have.
    EXPECT_FALSE(q->has_data_file_raw);
    EXPECT_FALSE(q->has_bitmaps);
    EXPECT_EQ(q->encrypt, nullptr);
    EXPECT_EQ(q->compression_type, QCOW2_COMPRESSION_TYPE_ZLIB);
    yapi_free_ImageInfoSpecific(info);
}

TEST_F(Qcow2DataFile, specific_info_names_the_stored_data_file)
{
    data_file_image("data.raw");
    open_ok("data-file.driver=file,data-file.filename=" + data_, 0);
    ImageInfoSpecific *info = bdrv_get_specific_info(bs_, &error_abort);
    ASSERT_NE(info, nullptr);
    ImageInfoSpecificQCow2 *q = info->u.qcow2.data;
    // The name as stored in the header, not the full path from the option.
    EXPECT_STREQ(q->data_file, "data.raw");
    EXPECT_TRUE(q->has_data_file_raw && q->data_file_raw);
    yapi_free_ImageInfoSpecific(info);
}

/* ---- The driver whitelist (in a child process: the switch stays on) ---- */

/* Mismatches are printed; the exit status counts them. */
int whitelist_mismatches(const std::string &dir)
{
    // Cannot be undone within the process, so this function must run in a child; otherwise it
    // would change the tests that follow.
    bdrv_init_with_whitelist();
    int mismatches = 0;
    std::string v2 = dir + "/v2.qcow2", aes = dir + "/aes.qcow2";
    if (!run_format_fixture("qcow2", {"image", v2, R"({"version": 2})"}).ok() ||
        !run_format_fixture("qcow2", {"image", aes, R"({"crypt_method": 1})"}).ok()) {
        // The images could not be made, so nothing was tested. The caller turns any count above 0
        // into exit status 1.
        return 100;
    }
    CapturedOutput err(STDERR_FILENO);
    // Opens the image twice, since one open could not tell a warning given once per process from
    // one given at each open.
    for (int i = 0; i < 2; i++) {
        BlockDriverState *bs = bdrv_open(
            nullptr, nullptr, format_options(("driver=qcow2,file.filename=" + v2).c_str()),
            BDRV_O_RDWR, &error_abort);
        bdrv_unref(bs);
    }
    std::string text = err.take();
    // One match must exist, and a search that starts just after it must find none.
    size_t first = text.find(QCOW2_MSG_V2_DEPRECATED);
    if (first == std::string::npos ||
        text.find(QCOW2_MSG_V2_DEPRECATED, first + 1) != std::string::npos) {
        fprintf(stderr, "deprecation warning not printed exactly once: %s\n", text.c_str());
        mismatches++;
    }

    Error *e = nullptr;
    // This suite's fixture does not swap the slot, so it is done here, after the version 2 opens.
    // It is not put back because the process ends soon after.
    real_open = bdrv_qcow2.bdrv_open;
    bdrv_qcow2.bdrv_open = open_recording;
    BlockDriverState *bs = bdrv_open(
        nullptr, nullptr, format_options(("driver=qcow2,file.filename=" + aes).c_str()), 0, &e);
    std::string got = take_error_with_hint(e);
    std::string want =
        std::string(QCOW2_MSG_AES_UNSUPPORTED) + "|" + QCOW2_HINT_AES_UNSUPPORTED;
    // All three must hold: no node, the message with its hint, and the slot's own result. The text
    // goes to stderr, which the death test shows on failure.
    if (bs || got != want || last_open_ret != -ENOSYS) {
        fprintf(stderr, "legacy AES: \"%s\", %d\n", got.c_str(), last_open_ret);
        mismatches++;
    }
    return mismatches;
}

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps the fork away
// from threads that other tests may start.
class Qcow2OpenWhitelistDeathTest : public FormatKitTest {};

TEST_F(Qcow2OpenWhitelistDeathTest, v2_warns_once_and_legacy_aes_is_refused)
{
    REQUIRE_FORMAT_FIXTURE("qcow2");
    std::string dir = dir_.path("");
    // _exit leaves the child without exit handlers or static destructors, so the state inherited
    // from the parent is not torn down twice. The count is reduced to 0 or 1 because an exit
    // status keeps only its low 8 bits.
    EXPECT_EXIT(_exit(whitelist_mismatches(dir) ? 1 : 0), testing::ExitedWithCode(0), "");
}

} // namespace

} // namespace qcow2_open_test
