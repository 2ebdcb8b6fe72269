/*
 * The "luks" format driver: volumes created from options and through the
 * "blockdev-create" job, read by cryptsetup (luksDump, open
 * --test-passphrase); the refusals of creation; payload requests seen on an
 * in-memory file child (chunks of 1 MiB at the payload offset, flags, the
 * caller's buffer left alone, two requests held in the child at once);
 * sizes and measure; key slots changed through
 * the amend option list and checked by cryptsetup; open failures and the
 * node's facts; and the three option converters.
 *
 * PBKDF2 calibration runs on the fast probe of tests/support/luks-image.h,
 * with a small "iter-time", so a create takes no real second.
 */
#include "block/formats/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "block/formats/crypto-messages.h"
#include "block/graph/image-jobs.h"
#include "block/graph/reopen.h"
#include "block/io/block-backend.h"
#include "crypto/block-messages.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/format-kit.h"
#include "tests/support/luks-dump.h"
#include "tests/support/luks-image.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/yom.h"
#include "util/async/coroutine.h"
#include "util/iov.h"
#include "yapi/yapi-visit-block-core.h"
#include "yobject/json-parser.h"

namespace crypto_test {

using testing::ElementsAre;

namespace {

// Exercises the luks driver at three levels: create, open and job calls on real files, a block
// backend over an in-memory file node, and driver slots called directly. LuksFormatTest supplies
// the secrets, paths and cryptsetup helpers. LuksPayloadTest extends it by creating a real volume,
// copying its bytes into a test driver's memory and opening the luks node over that, so a test can
// inspect, fail or hold the child's requests. A payload byte at offset n is therefore expected at
// HEADER_LEN + n in the child. Error texts are compared with the message constants of the driver
// and the encryption layer.
constexpr int64_t MiB = 1024 * 1024;
/* The header of the default cipher (aes-256-xts-plain64, sha256): 4040 sectors. */
constexpr int64_t HEADER_LEN = 2068480;
constexpr char PASSWORD[] = "ours and theirs";

class LuksFormatTest : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        yom_test_init();
        secrets_.add("pw", PASSWORD);
        // Registered under an id of its own, so a test that names it gets past the secret lookup
        // and fails on the password itself.
        secrets_.add("wrong", "nobody's");
        secrets_.add("second", "a second password");
        img_ = dir_.path("vol.img");
    }

    /* A volume of size payload bytes at path, made through the option list. */
    void create(const std::string &path, int64_t size, const char *extra = "")
    {
        // The text in extra is appended directly after the size, so it must begin with a comma, as
        // in ",detached-header=on".
        std::string opts = "key-secret=pw,iter-time=10,size=" + std::to_string(size) + extra;
        // A failed ASSERT returns from this helper and not from the calling test, which goes on
        // without a usable volume.
        ASSERT_EQ(format_create("luks", path.c_str(), opts.c_str(), &error_abort), 0);
    }

    // Writes exactly text.size() bytes with no newline at the end, because cryptsetup takes a key
    // file's whole content as the passphrase and a newline would become part of it.
    std::string key_file(const std::string &name, const std::string &text)
    {
        std::string path = dir_.path(name);
        EXPECT_TRUE(g_file_set_contents(path.c_str(), text.data(), text.size(), nullptr));
        return path;
    }

    /* cryptsetup's exit status for opening path with password (optionally one slot). */
    int test_passphrase(const std::string &path, const std::string &password,
                        const char *slot = nullptr)
    {
        std::vector<std::string> argv = {
            "cryptsetup", "open", "--test-passphrase", "--key-file", key_file("key", password),
            path};
        if (slot) {
            // Inserted before the last element so that the volume path stays the final argument:
            // "... key_path --key-slot 3 vol.img".
            argv.insert(argv.end() - 1, {"--key-slot", slot});
        }
        return run_peer(argv).status;
    }

    // Gives -1 when stat fails, which the refusal tests use to show that no file exists at the
    // path.
    int64_t file_size(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    // Constructed with the fixture and so in place before SetUp runs; it must outlast each create
    // in a test, since creating a volume calibrates PBKDF2.
    FastPbkdf2 fast_;
    TestSecrets secrets_;
    std::string img_;
};

/* ---- Creation ---- */

TEST_F(LuksFormatTest, a_volume_from_options_is_what_cryptsetup_expects)
{
    REQUIRE_PEER("cryptsetup");
    create(img_, MiB);
    // The size option counts payload bytes only, so the file is larger by the header: 2068480 +
    // 1048576 = 3117056 bytes.
    EXPECT_EQ(file_size(img_), HEADER_LEN + MiB);

    PeerResult r = run_peer({"cryptsetup", "luksDump", img_});
    ASSERT_TRUE(r.ok()) << r;
    LuksDump d = parse_luks_dump(r.out);
    EXPECT_EQ(d.fields["Cipher name"], "aes");
    EXPECT_EQ(d.fields["Cipher mode"], "xts-plain64");
    EXPECT_EQ(d.fields["Hash spec"], "sha256");
    // luksDump counts in sectors of 512 bytes: 4040 * 512 = 2068480, which is HEADER_LEN.
    EXPECT_EQ(d.fields["Payload offset"], "4040");
    // XTS uses two AES keys, so AES-256 takes a volume key of 2 * 256 = 512 bits.
    EXPECT_EQ(d.fields["MK bits"], "512");

    EXPECT_EQ(test_passphrase(img_, PASSWORD), 0);
    // Status 2 is cryptsetup's code for a passphrase that is not accepted. Checking for it, and
    // not just for failure, keeps a malformed volume or a bad command line from passing as a
    // refused password.
    EXPECT_EQ(test_passphrase(img_, "nobody's"), 2);
}

// With a detached header the payload starts at byte 0 of another file, so the header records
// offset 0 and the requested 1 MiB adds nothing to this file's length.
TEST_F(LuksFormatTest, a_detached_header_from_options_holds_no_payload)
{
    REQUIRE_PEER("cryptsetup");
    create(img_, MiB, ",detached-header=on");
    EXPECT_EQ(file_size(img_), HEADER_LEN);
    PeerResult r = run_peer({"cryptsetup", "luksDump", img_});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(parse_luks_dump(r.out).fields["Payload offset"], "0");
}

/* Opens a "file" node named name over path, for a creation record's references. */
BlockDriverState *file_node(const std::string &path, const char *name)
{
    // The path travels in the options and not as the filename argument. The caller owns the
    // returned reference and drops it with bdrv_unref.
    return bdrv_open(
        nullptr, nullptr,
        format_options(("driver=file,filename=" + path + ",node-name=" + name).c_str()),
        BDRV_O_RDWR, &error_abort);
}

// Builds the string form of the reference, which names a node that is already open instead of
// describing a new one. Both the struct and its string are on the heap, so the caller releases
// them with yapi_free_BlockdevRef.
BlockdevRef *node_ref(const char *name)
{
    BlockdevRef *ref = g_new0(BlockdevRef, 1);
    ref->type = YTYPE_YSTRING;
    ref->u.reference = g_strdup(name);
    return ref;
}

// Runs the creation job twice over the same two open nodes. The header file must come out at
// HEADER_LEN both times, although the record asks for 3 MiB of payload; the payload file grows
// only when the record names it.
TEST_F(LuksFormatTest, a_creation_record_formats_a_header_node_and_sizes_the_payload)
{
    REQUIRE_PEER("cryptsetup");
    std::string hdr_path = dir_.path("hdr.img"), payload = dir_.path("payload.img");
    std::string marker(4096, 'p');
    ASSERT_TRUE(g_file_set_contents(hdr_path.c_str(), "", 0, nullptr));
    ASSERT_TRUE(g_file_set_contents(payload.c_str(), marker.data(), marker.size(), nullptr));
    BlockDriverState *hdr = file_node(hdr_path, "hdr");
    BlockDriverState *file = file_node(payload, "payload");

    // The order of the cases matters: the first expects the payload at its initial 4096 bytes, and
    // the second resizes it to 3 MiB for good.
    struct Case {
        bool with_file;
        int64_t payload_size; /* afterwards */
    } cases[] = {{false, 4096}, {true, 3 * MiB}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.with_file);
        BlockdevCreateOptions options = {};
        options.driver = BLOCKDEV_DRIVER_LUKS;
        BlockdevCreateOptionsLUKS *luks = &options.u.luks;
        // The record lives on the stack and points at a string literal, so it must not be freed as
        // a whole. Only the two node references, which node_ref allocates, are released after the
        // job.
        luks->key_secret = const_cast<char *>("pw");
        luks->has_iter_time = true;
        luks->iter_time = 10;
        luks->header = node_ref("hdr");
        luks->file = c.with_file ? node_ref("payload") : nullptr;
        luks->size = 3 * MiB;
        ASSERT_EQ(format_create_job(&options, &error_abort), 0);
        yapi_free_BlockdevRef(luks->header);
        yapi_free_BlockdevRef(luks->file);

        EXPECT_EQ(file_size(hdr_path), HEADER_LEN);
        EXPECT_EQ(file_size(payload), c.payload_size);
    }
    /* Without the file, its bytes were not touched. */
    PeerResult r = run_peer({"cryptsetup", "luksDump", hdr_path});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(parse_luks_dump(r.out).fields["Payload offset"], "0");
    bdrv_unref(hdr);
    bdrv_unref(file);
}

TEST_F(LuksFormatTest, creation_refusals_leave_nothing_behind)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "luks-hdr-child");
    BlockDriverState *hdr = test_node_new_sized(t.get(), "hdr", MiB);
    // Forgets the calls made while the node was set up, so that the check for an empty list below
    // covers just the refused jobs.
    test_block_calls_clear();

    struct Case {
        const char *what;
        bool header;
        bool file;
        bool prealloc;
        uint64_t size;
        const char *error;
    } cases[] = {
        {"no target", false, false, false, MiB, CRYPTO_ERR_NO_TARGET},
        {"prealloc without file", true, false, true, MiB, CRYPTO_ERR_PREALLOC_NO_FILE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BlockdevCreateOptions options = {};
        options.driver = BLOCKDEV_DRIVER_LUKS;
        BlockdevCreateOptionsLUKS *luks = &options.u.luks;
        luks->key_secret = const_cast<char *>("pw");
        luks->header = c.header ? node_ref("hdr") : nullptr;
        // The mode below is set in both cases, but an optional member counts only when its has_
        // flag is true, so the "no target" case asks for no preallocation.
        luks->has_preallocation = c.prealloc;
        luks->preallocation = PREALLOC_MODE_FALLOC;
        luks->size = c.size;
        ErrorCatch e;
        EXPECT_EQ(format_create_job(&options, &e.err), -EINVAL);
        EXPECT_EQ(e.text(), c.error);
        yapi_free_BlockdevRef(luks->header);
    }
    // Both refusals must come before the driver sends the header node any request, or a rejected
    // job could already have overwritten something.
    EXPECT_THAT(test_block_driver_calls(t.get()), testing::IsEmpty());
    bdrv_unref(hdr);

    /* From options: a bad preallocation name, and a cipher the layer refuses. */
    ErrorCatch e;
    EXPECT_EQ(
        format_create("luks", img_.c_str(), "key-secret=pw,size=1M,preallocation=lots", &e.err),
        -EINVAL);
    EXPECT_EQ(e.text(), string_printf(CRYPTO_ERR_INVALID_VALUE, "lots"));
    EXPECT_EQ(file_size(img_), -1);

    // This refusal carries the encryption layer's own message and not the option parser's. The
    // test fixes only the sign of the result, but the image path must still be absent afterwards.
    ErrorCatch des;
    EXPECT_LT(format_create("luks", img_.c_str(),
                            "key-secret=pw,iter-time=10,size=1M,cipher-alg=des", &des.err),
              0);
    EXPECT_EQ(des.text(), string_printf(YCRYPTO_LUKS_MSG_ALGORITHM, "des"));
    EXPECT_EQ(file_size(img_), -1) << "a refused create left its file";
}

// Compares length with allocated space. Both files are 2068480 + 8388608 = 10457088 bytes long,
// but only full preallocation has to back that length with disk blocks.
TEST_F(LuksFormatTest, preallocation_metadata_is_off_and_full_allocates)
{
    std::string meta = dir_.path("meta.img"), full = dir_.path("full.img");
    create(meta, 8 * MiB, ",preallocation=metadata");
    create(full, 8 * MiB, ",preallocation=full");
    struct stat sm, sf;
    ASSERT_EQ(stat(meta.c_str(), &sm), 0);
    ASSERT_EQ(stat(full.c_str(), &sf), 0);
    EXPECT_EQ(sm.st_size, HEADER_LEN + 8 * MiB);
    EXPECT_EQ(sf.st_size, HEADER_LEN + 8 * MiB);
    // st_blocks counts units of 512 bytes whatever the file system's block size. The payload is 8
    // MiB so that a fully written header of about 2 MiB stays well under this bound, and only an
    // allocated payload could reach it.
    EXPECT_LT(sm.st_blocks * 512, 8 * MiB);
    EXPECT_GE(sf.st_blocks * 512, HEADER_LEN + 8 * MiB);
}

/* ---- Payload requests over an in-memory file child ---- */

class LuksPayloadTest : public LuksFormatTest {
protected:
    // Creates a volume in a real file first, then moves its bytes into the test driver, so the
    // luks node opens over a genuine header while its child stays under the test's control.
    void SetUp() override
    {
        LuksFormatTest::SetUp();
        create(img_, 4 * MiB);
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "luks-child");
        // Chooses the "_part" read and write slots, which is why the expected calls and the
        // injected failures in these tests name bdrv_co_preadv_part and bdrv_co_pwritev_part.
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        ASSERT_TRUE(test_block_driver_fill(t_.get(), "bdrv_co_truncate"));
        g_autofree char *bytes = nullptr;
        gsize len = 0;
        ASSERT_TRUE(g_file_get_contents(img_.c_str(), &bytes, &len, nullptr));
        // The image must be in place before the luks node is opened below, since opening reads the
        // header from this memory.
        t_->data.assign(bytes, bytes + len);
        child_ = test_node_new_sized(t_.get(), "f", (int64_t)len);
        // The child declares support for both flags before the luks node opens over it, so a flag
        // missing from a child request was not held back for want of support in the child.
        child_->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_REGISTERED_BUF;
        bs_ = format_node_over("f", "driver=luks,key-secret=pw,node-name=lk");
        // The luks node now holds its child, so the test gives up its own reference; child_ stays
        // usable as a plain pointer while bs_ lives. The same happens with bs_ once blk_ holds it.
        bdrv_unref(child_);
        // Resize permission is there for the truncate test. Sharing everything means that a
        // conflict with another user comes from the driver's permissions and not from this
        // backend.
        blk_ = blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                               BLK_PERM_MASK_ALL, &error_abort);
        bdrv_unref(bs_);
        // Drops the header reads made by the open, so that the tests see just their own requests.
        test_block_calls_clear();
    }

    // Releasing the backend lets go of the last references to the luks node and its child. The
    // child runs on t_'s driver, so t_ has to be destroyed after it.
    void TearDown() override
    {
        blk_unref(blk_);
        t_.reset();
        LuksFormatTest::TearDown();
    }

    // Keeps the reads and writes in the order the child received them. The prefix match accepts
    // the "_part" slots and the plain ones alike and leaves out other calls, such as truncate.
    std::vector<std::string> child_requests()
    {
        std::vector<std::string> out;
        for (const std::string &c : test_block_driver_calls(t_.get())) {
            if (c.rfind("bdrv_co_preadv", 0) == 0 || c.rfind("bdrv_co_pwritev", 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }

    TestBlockDriverPtr t_;
    BlockDriverState *child_ = nullptr, *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

// Reads 3 MiB, writes 3 MiB, then reads 4 KiB. The large requests are split into chunks at
// 2068480, 3117056 and 4165632, in ascending order; the small one goes down at its own length, not
// rounded up to a chunk.
TEST_F(LuksPayloadTest, large_requests_go_to_the_file_in_one_mebibyte_chunks)
{
    std::vector<uint8_t> buf(3 * MiB);
    ASSERT_EQ(blk_pread(blk_, 0, buf.size(), buf.data(), {}), 0);
    ASSERT_EQ(blk_pwrite(blk_, 0, buf.size(), buf.data(), {}), 0);
    ASSERT_EQ(blk_pread(blk_, 4096, 4096, buf.data(), {}), 0);
    EXPECT_THAT(child_requests(),
                ElementsAre(string_printf("bdrv_co_preadv_part(f, %lld, 1048576, 0, 1, 0x0)",
                                          (long long)HEADER_LEN),
                            string_printf("bdrv_co_preadv_part(f, %lld, 1048576, 0, 1, 0x0)",
                                          (long long)(HEADER_LEN + MiB)),
                            string_printf("bdrv_co_preadv_part(f, %lld, 1048576, 0, 1, 0x0)",
                                          (long long)(HEADER_LEN + 2 * MiB)),
                            string_printf("bdrv_co_pwritev_part(f, %lld, 1048576, 0, 1, 0x0)",
                                          (long long)HEADER_LEN),
                            string_printf("bdrv_co_pwritev_part(f, %lld, 1048576, 0, 1, 0x0)",
                                          (long long)(HEADER_LEN + MiB)),
                            string_printf("bdrv_co_pwritev_part(f, %lld, 1048576, 0, 1, 0x0)",
                                          (long long)(HEADER_LEN + 2 * MiB)),
                            string_printf("bdrv_co_preadv_part(f, %lld, 4096, 0, 1, 0x0)",
                                          (long long)(HEADER_LEN + 4096))));
}

TEST_F(LuksPayloadTest, writes_encrypt_a_copy_and_pass_only_the_flags_the_file_may_see)
{
    std::vector<uint8_t> plain(8192);
    for (size_t i = 0; i < plain.size(); i++) {
        plain[i] = (uint8_t)(i * 13 + 5);
    }
    std::vector<uint8_t> sent = plain;
    // Two flags go in, but the child must see a single bit, 0x10. The registered-buffer flag
    // describes the caller's memory, and the file is handed an encrypted copy in another buffer,
    // so the flag would be untrue there.
    ASSERT_EQ(
        blk_pwrite(blk_, 8192, sent.size(), sent.data(),
                   BdrvRequestFlags(BDRV_REQ_REGISTERED_BUF | BDRV_REQ_FORCE_UNIT_ACCESS)),
        0);
    EXPECT_EQ(sent, plain) << "the caller's buffer was encrypted";
    EXPECT_THAT(child_requests(),
                ElementsAre(string_printf("bdrv_co_pwritev_part(f, %lld, 8192, 0, 1, 0x10)",
                                          (long long)(HEADER_LEN + 8192))));

    /* The file holds cipher text; reading through the node gives the plain text back. */
    std::vector<uint8_t> data = test_block_driver_data(t_.get());
    // Looks at the child's raw bytes, at 2068480 + 8192 = 2076672. Without this check, a driver
    // that stored plain text would also pass the read-back below.
    EXPECT_NE(memcmp(data.data() + HEADER_LEN + 8192, plain.data(), plain.size()), 0);
    std::vector<uint8_t> back(plain.size());
    ASSERT_EQ(blk_pread(blk_, 8192, back.size(), back.data(), {}), 0);
    EXPECT_EQ(back, plain);

    /* An unaligned write is padded to whole sectors by the request path. */
    std::vector<uint8_t> small(100, 0xab);
    // Bytes 10 to 109 lie inside the first 512-byte sector, which has to be read, decrypted,
    // patched and encrypted again as a unit. The aligned read of the whole sector then shows the
    // patch in its place.
    ASSERT_EQ(blk_pwrite(blk_, 10, small.size(), small.data(), {}), 0);
    std::vector<uint8_t> head(512);
    ASSERT_EQ(blk_pread(blk_, 0, head.size(), head.data(), {}), 0);
    EXPECT_EQ(std::vector<uint8_t>(head.begin() + 10, head.begin() + 110), small);
}

/* A request through the backend in a coroutine of its own, so that it can park in the file. */
struct LuksRequest {
    BlockBackend *blk;
    int64_t offset;
    std::vector<uint8_t> buf;
    bool write;
    // Stands for "not finished": entry overwrites it with the request's result, and the test polls
    // until the value changes.
    int ret = -EINPROGRESS;

    // The coroutine keeps a bare pointer to the request, so the struct must neither move nor be
    // destroyed until ret is set.
    static void entry(void *opaque)
    {
        LuksRequest *r = static_cast<LuksRequest *>(opaque);
        r->ret = r->write ? blk_co_pwrite(r->blk, r->offset, r->buf.size(), r->buf.data(), {})
                          : blk_co_pread(r->blk, r->offset, r->buf.size(), r->buf.data(), {});
    }
};

/*
 * Two requests held together in the file child each keep their own bounce
 * buffer: had they shared one, the second write's cipher text would land
 * at the first one's offset too.
 */
TEST_F(LuksPayloadTest, two_requests_in_flight_keep_their_own_bounce_buffers)
{
    // The i * 7 term repeats every 256 bytes, so i / 512 is added to make neighbouring sectors
    // differ, and the seed separates the two requests. With seed 1, byte 0 is 1 and byte 512 is 2
    // (3584 + 1 + 1, modulo 256).
    auto pattern = [](int seed) {
        std::vector<uint8_t> p(65536);
        for (size_t i = 0; i < p.size(); i++) {
            p[i] = (uint8_t)(i * 7 + i / 512 + seed);
        }
        return p;
    };
    // The ranges, 4096 to 69631 and 1056768 to 1122303, do not overlap, so neither request has to
    // wait for the other. At 64 KiB each fits in one chunk and makes one child call.
    const int64_t offsets[] = {4096, MiB + 8192};
    const std::vector<uint8_t> patterns[] = {pattern(1), pattern(2)};

    // Writes come first because the read pass expects those same patterns back: it checks both its
    // own buffers and what the write pass left in the file.
    for (const char *slot : {"bdrv_co_pwritev_part", "bdrv_co_preadv_part"}) {
        SCOPED_TRACE(slot);
        bool write = !strcmp(slot, "bdrv_co_pwritev_part");
        // Both elements are added before a coroutine starts; growing the vector later would move
        // the requests away from the pointers the coroutines hold.
        std::vector<LuksRequest> requests;
        for (int i = 0; i < 2; i++) {
            requests.push_back(
                {blk_, offsets[i], write ? patterns[i] : std::vector<uint8_t>(65536), write});
        }
        // The gate must be closed before the coroutines are entered, or the first request could
        // finish before the second begins and the two would not overlap.
        test_block_driver_close_gate(t_.get(), slot);
        for (LuksRequest &r : requests) {
            yova_aio_coroutine_enter(yova_get_aio_context(),
                                     yova_coroutine_create(LuksRequest::entry, &r));
        }
        // Polls without blocking until nothing more can progress. A blocking poll could hang here,
        // because both requests are meant to be stuck at the gate.
        while (aio_poll(yova_get_aio_context(), false)) {
        }
        EXPECT_EQ(test_block_driver_parked(t_.get(), slot), 2u);
        EXPECT_EQ(requests[0].ret, -EINPROGRESS);
        EXPECT_EQ(requests[1].ret, -EINPROGRESS);

        test_block_driver_open_gate(t_.get(), slot);
        while (requests[0].ret == -EINPROGRESS || requests[1].ret == -EINPROGRESS) {
            aio_poll(yova_get_aio_context(), true);
        }
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(requests[i].ret, 0);
            // After the write pass this shows that the caller's buffers were not encrypted in
            // place; after the read pass, that each request got its own decrypted data.
            EXPECT_TRUE(requests[i].buf == patterns[i]) << "request " << i;
        }
    }
}

TEST_F(LuksPayloadTest, a_failing_file_read_returns_its_errno)
{
    std::vector<uint8_t> buf(4096);
    // ENOSPC is an unusual answer to a read, so getting it back shows that the child's error is
    // passed on and not replaced by a general -EIO. Setting the failure to 0 afterwards clears it.
    ASSERT_TRUE(test_block_driver_fail(t_.get(), "bdrv_co_preadv_part", ENOSPC));
    EXPECT_EQ(blk_pread(blk_, 0, buf.size(), buf.data(), {}), -ENOSPC);
    test_block_driver_fail(t_.get(), "bdrv_co_preadv_part", 0);
}

// The header is subtracted when the length is reported and added when the file is resized: 6 MiB
// of payload becomes 2068480 + 6291456 = 8359936 bytes in the child.
TEST_F(LuksPayloadTest, the_length_and_truncate_leave_out_the_header)
{
    EXPECT_EQ(blk_getlength(blk_), 4 * MiB);
    ASSERT_EQ(blk_truncate(blk_, 6 * MiB, true, PREALLOC_MODE_OFF, {}, &error_abort), 0);
    EXPECT_THAT(test_block_driver_calls_starting(t_.get(), "bdrv_co_truncate"),
                ElementsAre(string_printf("bdrv_co_truncate(f, %lld, 1, 0, 0x0)",
                                          (long long)(HEADER_LEN + 6 * MiB))));
    EXPECT_EQ(blk_getlength(blk_), 6 * MiB);

    /* A file cut from outside below the payload. */
    child_->bl.variable_length = true;
    // Makes the child report 2067968 bytes, less than the payload offset. Subtracting the header
    // would give -512, so the driver must return an error instead of a negative size. Setting -1
    // below ends the override.
    t_->length = HEADER_LEN - 512;
    int64_t len = 0;
    // The slot is a coroutine function and needs the graph read lock, so a direct call has to
    // supply both.
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        len = bs_->drv->bdrv_co_getlength(bs_);
    });
    EXPECT_EQ(len, -EIO);
    t_->length = -1;
}

/*
 * Between the amendment's prepare and cleanup nobody else may read or write
 * the volume. (A new user's attach drains the volume, so the window is held
 * open by calling the two slots, not by parking a header write.)
 */
TEST_F(LuksPayloadTest, a_key_change_keeps_other_users_off_the_volume)
{
    ASSERT_EQ(bs_->drv->bdrv_amend_prepare(bs_, &error_abort), 0);
    // Each permission is asked for alone, so one refused permission cannot hide that the other is
    // still shared. The newcomer shares everything itself, which leaves the amendment's hold as
    // the cause of the refusal.
    for (uint64_t perm : {BLK_PERM_READ_CONSISTENT, BLK_PERM_WRITE}) {
        ErrorCatch e;
        EXPECT_EQ(blk_new_with_bs(child_, perm, BLK_PERM_MASK_ALL, &e.err), nullptr);
        EXPECT_NE(e.text(), TEST_NO_ERROR);
    }
    bs_->drv->bdrv_amend_cleanup(bs_);

    /* Through the job: a change that works and one that fails both share the volume again. */
    struct Case {
        const char *what;
        YCryptoBlockLUKSKeyslotState state;
        const char *old_secret, *new_secret;
        bool ok;
    } cases[] = {
        {"adding a key", YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE, nullptr, "second", true},
        {"erasing by a wrong secret", YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_INACTIVE, "wrong",
         nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BlockdevAmendOptions opts = {};
        opts.driver = BLOCKDEV_DRIVER_LUKS;
        opts.u.luks.state = c.state;
        opts.u.luks.old_secret = const_cast<char *>(c.old_secret);
        opts.u.luks.new_secret = const_cast<char *>(c.new_secret);
        opts.u.luks.has_iter_time = true;
        opts.u.luks.iter_time = 10;
        // "lk" is the node name given to the luks node in SetUp. The job is finished and its error
        // collected before the next pass reuses the id "amend".
        ymp_x_blockdev_amend("amend", "lk", &opts, false, false, &error_abort);
        Error *err = nullptr;
        int ret = format_job_finish("amend", &err);
        EXPECT_EQ(ret == 0, c.ok) << error_text(err);
        error_free(err);
        // Attaching with error_abort is itself the check: if the job, whether it worked or failed,
        // had left the volume unshared, the test would abort here.
        BlockBackend *other = blk_new_with_bs(child_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                              BLK_PERM_MASK_ALL, &error_abort);
        blk_unref(other);
    }

    /* A prepare refused because another user holds write leaves the permissions alone. */
    BlockBackend *writer =
        blk_new_with_bs(child_, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &error_abort);
    // Prepare has to stop sharing write, which cannot work while the other backend holds it. The
    // saved masks show that a failed attempt leaves nothing half changed on the file link.
    uint64_t perm = bs_->file->perm, shared = bs_->file->shared_perm;
    ErrorCatch e;
    EXPECT_LT(bs_->drv->bdrv_amend_prepare(bs_, &e.err), 0);
    EXPECT_EQ(bs_->file->perm, perm);
    EXPECT_EQ(bs_->file->shared_perm, shared);
    blk_unref(writer);
}

TEST_F(LuksPayloadTest, header_writes_that_fail_name_the_header)
{
    YovaOpts *opts = yova_opts_create(bs_->drv->amend_opts, nullptr, false, &error_abort);
    ASSERT_TRUE(yova_opts_do_parse(opts, "state=active,new-secret=second,iter-time=10", nullptr,
                                   &error_abort));
    // Only writes fail, so the header can still be read while the new key is prepared, and the
    // error arises when the changed header is stored.
    ASSERT_TRUE(test_block_driver_fail(t_.get(), "bdrv_co_pwritev_part", EIO));
    ErrorCatch e;
    EXPECT_LT(bs_->drv->bdrv_amend_options(bs_, opts, nullptr, nullptr, false, &e.err), 0);
    EXPECT_EQ(e.text(), string_printf("%s: %s", CRYPTO_ERR_WRITE_HEADER, strerror(EIO)));
    test_block_driver_fail(t_.get(), "bdrv_co_pwritev_part", 0);
    yova_opts_del(opts);
}

TEST_F(LuksFormatTest, a_size_that_overflows_with_the_header_is_too_large)
{
    std::string path = dir_.path("big.img");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
    BlockDriverState *file = file_node(path, "big");
    BlockdevCreateOptions options = {};
    options.driver = BLOCKDEV_DRIVER_LUKS;
    options.u.luks.key_secret = const_cast<char *>("pw");
    options.u.luks.has_iter_time = true;
    options.u.luks.iter_time = 10;
    options.u.luks.file = node_ref("big");
    // The size alone fits in a signed 64-bit value, but adding the 2068480 header bytes goes past
    // INT64_MAX, so the sum must be checked before it is used.
    options.u.luks.size = INT64_MAX - 4096;
    ErrorCatch e;
    /* The reservation refuses with -EFBIG; the encryption layer's failure makes it -EIO. */
    EXPECT_EQ(format_create_job(&options, &e.err), -EIO);
    EXPECT_EQ(e.text(), CRYPTO_ERR_TOO_LARGE);
    yapi_free_BlockdevRef(options.u.luks.file);
    bdrv_unref(file);
}

/* ---- Measure ---- */

TEST_F(LuksFormatTest, measure_adds_the_header_to_the_size)
{
    BlockDriver *drv = bdrv_find_format("luks");
    ASSERT_EQ(drv, &bdrv_luks);
    /* The file protocol's options come along, as they do for a real measure. */
    YovaOptsList *list = yova_opts_append(nullptr, drv->create_opts);
    list = yova_opts_append(list, bdrv_find_format("file")->create_opts);
    // All three give 2068480 + 1073741824 = 1075810304 bytes: a detached header still counts
    // towards the total, and preallocation changes neither figure.
    for (const char *text :
         {"key-secret=pw,size=1G", "key-secret=pw,size=1G,detached-header=on",
          "key-secret=pw,size=1G,preallocation=full"}) {
        SCOPED_TRACE(text);
        YovaOpts *opts = yova_opts_create(list, nullptr, false, &error_abort);
        ASSERT_TRUE(yova_opts_do_parse(opts, text, nullptr, &error_abort));
        BlockMeasureInfo *info = drv->bdrv_measure(opts, nullptr, &error_abort);
        EXPECT_EQ(info->required, HEADER_LEN + 1024 * MiB);
        EXPECT_EQ(info->fully_allocated, HEADER_LEN + 1024 * MiB);
        yapi_free_BlockMeasureInfo(info);
        yova_opts_del(opts);
    }
    // The list describes the options parsed above, so it is freed after the last of them is gone.
    yova_opts_free(list);

    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "luks-src");
    BlockDriverState *src = test_node_new_sized(t.get(), "src", 3 * MiB);
    // No size is given here, so the 3 MiB in the result can come only from the source node.
    YovaOpts *opts = yova_opts_create(drv->create_opts, nullptr, false, &error_abort);
    ASSERT_TRUE(yova_opts_do_parse(opts, "key-secret=pw", nullptr, &error_abort));
    BlockMeasureInfo *info = drv->bdrv_measure(opts, src, &error_abort);
    EXPECT_EQ(info->required, HEADER_LEN + 3 * MiB);
    yapi_free_BlockMeasureInfo(info);

    // A node of variable length has its driver asked again instead of answering from a stored
    // value; without this the injected failure would not be reached.
    src->bl.variable_length = true;
    ASSERT_TRUE(test_block_driver_fail(t.get(), "bdrv_co_getlength", EIO));
    ErrorCatch e;
    EXPECT_EQ(drv->bdrv_measure(opts, src, &e.err), nullptr);
    EXPECT_EQ(e.text(), string_printf("%s: %s", CRYPTO_ERR_MEASURE_LENGTH, strerror(EIO)));
    test_block_driver_fail(t.get(), "bdrv_co_getlength", 0);
    yova_opts_del(opts);
    bdrv_unref(src);
}

/* ---- Key slots ---- */

TEST_F(LuksFormatTest, key_slots_changed_through_the_option_list_reach_cryptsetup)
{
    REQUIRE_PEER("cryptsetup");
    create(img_, MiB);
    BlockBackend *blk =
        format_blk_open(("driver=luks,key-secret=pw,file.filename=" + img_).c_str());
    BlockDriverState *bs = blk_bs(blk);
    BlockDriver *drv = bs->drv;

    // Calls the driver's slot directly, without a job, and checks that no error text was set. It
    // returns the status so that each caller can compare it.
    auto amend = [&](const char *text) {
        YovaOpts *opts = yova_opts_create(drv->amend_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(yova_opts_do_parse(opts, text, nullptr, &error_abort));
        Error *err = nullptr;
        int ret = drv->bdrv_amend_options(bs, opts, nullptr, nullptr, false, &err);
        EXPECT_EQ(error_text(err), TEST_NO_ERROR);
        error_free(err);
        yova_opts_del(opts);
        return ret;
    };
    // The second password goes in before the first is erased, so the volume keeps an active slot
    // throughout. Naming slot 3 lets cryptsetup be asked about exactly that slot.
    EXPECT_EQ(amend("state=active,new-secret=second,keyslot=3,iter-time=10"), 0);
    EXPECT_EQ(test_passphrase(img_, "a second password", "3"), 0);
    // No slot number is given: the old secret picks what to erase, so slot 3, which a different
    // password opens, must survive.
    EXPECT_EQ(amend("state=inactive,old-secret=pw"), 0);
    EXPECT_EQ(test_passphrase(img_, PASSWORD), 2);
    EXPECT_EQ(test_passphrase(img_, "a second password"), 0);
    /* The volume is shared again: another user may read and write it. */
    BlockBackend *other =
        blk_new_with_bs(bs->file->bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                        BLK_PERM_MASK_ALL, &error_abort);
    blk_unref(other);
    blk_unref(blk);
}

/* ---- Open ---- */

TEST_F(LuksFormatTest, open_needs_the_right_secret_unless_it_does_no_io)
{
    create(img_, MiB);
    std::string opts = ",file.filename=" + img_;
    ErrorCatch e;
    EXPECT_EQ(
        format_blk_open(("driver=luks,key-secret=wrong" + opts).c_str(), BDRV_O_RDWR, &e.err),
        nullptr);
    EXPECT_EQ(e.text(), YCRYPTO_LUKS_MSG_BAD_PASSWORD);

    // Without I/O the payload key is not needed, so the open must succeed with no key-secret at
    // all and still mark the node as encrypted.
    BlockBackend *no_io =
        format_blk_open(("driver=luks" + opts).c_str(), BDRV_O_RDWR | BDRV_O_NO_IO);
    EXPECT_TRUE(blk_bs(no_io)->encrypted);
    blk_unref(no_io);

    BlockBackend *blk = format_blk_open(("driver=luks,key-secret=pw" + opts).c_str());
    BlockDriverState *bs = blk_bs(blk);
    EXPECT_TRUE(bs->encrypted);
    // Encryption works on whole 512-byte sectors, so the request path has to pad anything smaller
    // before it reaches the driver.
    EXPECT_EQ(bs->bl.request_alignment, 512u);
    bdrv_refresh_filename(bs);
    // The rebuilt name must carry the secret's id, since a plain path could not reopen the volume.
    // It holds the id "pw" and not the password.
    EXPECT_NE(std::string(bs->filename).find("\"key-secret\": \"pw\""), std::string::npos)
        << bs->filename;
    EXPECT_EQ(bdrv_reopen(bs, ydict_new(), true, &error_abort), 0);
    blk_unref(blk);
}

TEST_F(LuksFormatTest, open_reports_an_unreadable_header)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "luks-bad-child");
    test_block_driver_fill_io(t.get(), TEST_IO_PART);
    BlockDriverState *child = test_node_new_sized(t.get(), "bad", MiB);
    ASSERT_TRUE(test_block_driver_fail(t.get(), "bdrv_co_preadv_part", EIO));
    ErrorCatch e;
    // The driver is named explicitly, so no probing is involved and the read error comes from luks
    // opening its header.
    EXPECT_EQ(format_node_over("bad", "driver=luks,key-secret=pw", BDRV_O_RDWR, &e.err),
              nullptr);
    EXPECT_EQ(e.text(), string_printf("%s: %s", CRYPTO_ERR_READ_HEADER, strerror(EIO)));
    bdrv_unref(child);
}

/* ---- Option converters ---- */

TEST(LuksConverters, flat_dictionaries_become_records_or_the_visitor_error)
{
    struct Case {
        const char *json;
        const char *error; /* null: a record */
    } open_cases[] = {
        {R"({"format": "luks", "key-secret": "s"})", nullptr},
        {R"({"format": "luks", "bogus": "1"})", "Parameter 'bogus' is unexpected"},
        {R"({"format": "lux"})", "Parameter 'format' does not accept value 'lux'"},
    };
    for (const Case &c : open_cases) {
        SCOPED_TRACE(c.json);
        YDict *d = yobject_to<YDict>(yobject_from_json(c.json, &error_abort));
        ErrorCatch e;
        // The converter only shapes options: the secret "s" is registered nowhere, yet the record
        // is built. The dictionary remains the caller's and is released separately, on success and
        // on failure.
        YCryptoBlockOpenOptions *o = block_crypto_open_opts_init(d, &e.err);
        EXPECT_EQ(o == nullptr, c.error != nullptr);
        EXPECT_EQ(e.text(), c.error ? c.error : TEST_NO_ERROR);
        yapi_free_YCryptoBlockOpenOptions(o);
        ydict_unref(d);
    }

    // Values arrive as strings, as they do from an option list, so the converter must turn "10"
    // into the integer 10 and "aes-128" into its enum value.
    YDict *create = yobject_to<YDict>(yobject_from_json(
        R"({"format": "luks", "iter-time": "10", "cipher-alg": "aes-128"})", &error_abort));
    YCryptoBlockCreateOptions *c = block_crypto_create_opts_init(create, &error_abort);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->u.luks.has_iter_time);
    EXPECT_EQ(c->u.luks.iter_time, 10);
    EXPECT_EQ(c->u.luks.cipher_alg, YCRYPTO_CIPHER_ALGO_AES_128);
    yapi_free_YCryptoBlockCreateOptions(c);
    ydict_unref(create);

    YDict *amend = yobject_to<YDict>(yobject_from_json(
        R"({"format": "luks", "state": "active", "keyslot": "2", "new-secret": "n"})",
        &error_abort));
    YCryptoBlockAmendOptions *a = block_crypto_amend_opts_init(amend, &error_abort);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->u.luks.keyslot, 2);
    yapi_free_YCryptoBlockAmendOptions(a);
    ydict_unref(amend);

    YDict *bad_state = yobject_to<YDict>(
        yobject_from_json(R"({"format": "luks", "state": "sleeping"})", &error_abort));
    ErrorCatch e;
    EXPECT_EQ(block_crypto_amend_opts_init(bad_state, &e.err), nullptr);
    EXPECT_NE(e.text(), TEST_NO_ERROR);
    ydict_unref(bad_state);
}

TEST_F(LuksFormatTest, the_luks_record_is_registered_and_probes_luks_headers)
{
    EXPECT_EQ(bdrv_find_format("luks"), &bdrv_luks);
    create(img_, MiB);
    std::vector<uint8_t> head(512);
    FILE *f = fopen(img_.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fread(head.data(), 1, head.size(), f), head.size());
    fclose(f);
    // The file name is null, so the score of 100 rests on the header bytes alone.
    EXPECT_EQ(bdrv_luks.bdrv_probe(head.data(), (int)head.size(), nullptr), 100);
    // Flips one bit in the first byte of the LUKS magic, turning 'L' into 'M'; a single wrong byte
    // there must drop the score to 0.
    head[0] ^= 1;
    EXPECT_EQ(bdrv_luks.bdrv_probe(head.data(), (int)head.size(), nullptr), 0);
}

} // namespace

} // namespace crypto_test
