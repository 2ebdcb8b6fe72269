/*
 * New qcow2 images checked from outside: libqcow (`qcowinfo` of
 * libqcow-utils, and python3-libqcow under /usr/bin/python3) reads the
 * header fields and the guest bytes of images we created, and refuses the
 * compression-type feature bit it does not know; cryptsetup reads the LUKS
 * header that the header's pointer extension locates, carved out into a
 * file of its own, and unlocks it with the secret.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/format-fixtures.h"
#include "tests/support/format-kit.h"
#include "tests/support/luks-dump.h"
#include "tests/support/luks-image.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/qcow2-node.h"
#include "tests/support/yobject-json.h"

namespace qcow2_create_peer_test {

namespace {

using testing::HasSubstr;

constexpr int64_t MiB = 1024 * 1024;
// Serves as the secret the images are created with and as the content of the key file given to
// cryptsetup, so the two must stay the same.
constexpr char PASSWORD[] = "create peer password";

// Creates an image with our driver at one fixed path in a temporary directory and hands that path
// to foreign tools. Encrypted cases name the secret by the id sec0, which SetUp registers before
// any image is created.
class Qcow2CreatePeer : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_PEER("qcowinfo");
        REQUIRE_PYTHON_MODULE("pyqcow", "python3-libqcow");
        img_ = dir_.path("a.qcow2");
        secrets_.add("sec0", PASSWORD);
    }

    void create(const std::string &options)
    {
        // The path is reused by every case, so the previous image is removed first. On the first
        // call there is nothing to remove and the result is ignored.
        unlink(img_.c_str());
        ASSERT_EQ(format_create("qcow2", img_.c_str(), options.c_str(), &error_abort), 0)
            << options;
    }

    std::string guest_hex(int64_t len)
    {
        // The script prints the first len guest bytes as two hex digits each, with a newline at
        // the end that callers must include in what they compare.
        PeerResult r = run_python(PYQCOW_READ, {img_, std::to_string(len)});
        EXPECT_TRUE(r.ok()) << r;
        return r.out;
    }

    std::string img_;
    TestSecrets secrets_;
    FastPbkdf2 fast_;
};

TEST_F(Qcow2CreatePeer, qcowinfo_reads_the_header_we_wrote)
{
    // Each line is looked for as a substring, tabs included. The version 3 cases name zlib because
    // the default type is refused by libqcow; compat=0.10 gives a version 2 image and needs no
    // such option.
    struct Case {
        const char *options;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"size=1M,compression_type=zlib",
         {"Format version\t\t: 3\n", "(1048576 bytes)", "Number of snapshots\t: 0\n",
          "Encryption method\t: None\n"}},
        {"size=2M,compat=0.10", {"Format version\t\t: 2\n", "(2097152 bytes)"}},
        {"size=1M,compression_type=zlib,backing_file=base.qcow2,backing_fmt=qcow2",
         {"Backing filename\t: base.qcow2\n"}},
        {"size=1M,compression_type=zlib,encrypt.format=aes,encrypt.key-secret=sec0",
         {"Encryption method\t: AES-CBC 128-bit\n"}},
    };
    for (const Case &c : cases) {
        create(c.options);
        PeerResult r = run_peer({"qcowinfo", img_});
        ASSERT_TRUE(r.ok()) << c.options << ": " << r;
        for (const std::string &line : c.lines) {
            EXPECT_THAT(r.out, HasSubstr(line)) << c.options;
        }
    }
}

/* The default compression type, zstd, sets incompatible bit 3, which libqcow does not know. */
TEST_F(Qcow2CreatePeer, qcowinfo_refuses_the_default_zstd_image)
{
    create("size=1M");
    PeerResult r = run_peer({"qcowinfo", img_});
    EXPECT_FALSE(r.ok()) << r;
    // The reported mask 0x8 is 1 << 3. Both output streams are joined, so it doesn't matter on
    // which one the tool prints its error.
    EXPECT_THAT(r.out + r.err,
                HasSubstr("unsupported incompatible features flags: 0x00000008"));
}

TEST_F(Qcow2CreatePeer, libqcow_reads_zeroes_in_every_preallocation_mode)
{
    for (const char *prealloc : {"off", "metadata", "falloc", "full"}) {
        create(std::string("size=1M,compression_type=zlib,preallocation=") + prealloc);
        // 1 MiB of guest data is 2097152 hex digits. The modes differ in what is allocated in the
        // file, but a new disk must read as zeroes in all of them.
        EXPECT_EQ(guest_hex(MiB), std::string(2 * MiB, '0') + "\n") << prealloc;
    }
}

TEST_F(Qcow2CreatePeer, libqcow_reads_what_our_driver_wrote)
{
    // Small clusters let short writes hit both whole and partial clusters.
    create("size=1M,compression_type=zlib,cluster_size=4k");
    BlockBackend *blk = format_blk_open(("driver=qcow2,file.filename=" + img_).c_str());
    std::vector<uint8_t> data(MiB);
    for (size_t i = 0; i < data.size(); i++) {
        // The period 251 doesn't divide the cluster size, so neighbouring clusters differ: cluster
        // 1 starts with 4096 % 251 = 80 and not 0. A cluster mapped to the wrong place would show.
        data[i] = (uint8_t)(i % 251);
    }
    /* Scattered writes: partial clusters, whole ones, one across an L2 boundary is not needed. */
    const std::pair<int64_t, int64_t> writes[] = {
        {0, 512}, {8192, 4096}, {65536 + 512, 9000}, {MiB - 4096, 4096}};
    // Bytes that no write touches stay zero here, including the remainder of partly written
    // clusters. The third write starts 512 bytes into cluster 16, fills 17 and ends 1320 bytes
    // into cluster 18.
    std::vector<uint8_t> expected(MiB, 0);
    for (const auto &[offset, len] : writes) {
        ASSERT_EQ(blk_pwrite(blk, offset, len, data.data() + offset, (BdrvRequestFlags)0), 0);
        std::copy(data.begin() + offset, data.begin() + offset + len,
                  expected.begin() + offset);
    }
    // The image is closed before libqcow opens it, so that cached metadata has reached the file.
    blk_unref(blk);

    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : expected) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    // Compared as a boolean so that a mismatch doesn't print two strings of two million digits.
    EXPECT_TRUE(guest_hex(MiB) == hex + "\n");
}

/*
 * The LUKS header lies in clusters of its own, where the pointer extension
 * says; carved out, it is a header-only LUKS1 volume to cryptsetup.
 */
TEST_F(Qcow2CreatePeer, cryptsetup_reads_the_luks_header_inside_the_image)
{
    REQUIRE_PEER("cryptsetup");
    REQUIRE_FORMAT_FIXTURE("qcow2");
    // The mode cryptsetup prints joins several of our options: cbc, essiv and sha256 become
    // cbc-essiv:sha256.
    struct Case {
        const char *options;
        const char *cipher, *mode, *hash;
    };
    const Case cases[] = {
        {"encrypt.cipher-alg=aes-256,encrypt.cipher-mode=xts,encrypt.hash-alg=sha256", "aes",
         "xts-plain64", "sha256"},
        {"encrypt.cipher-alg=aes-128,encrypt.cipher-mode=cbc,encrypt.ivgen-alg=essiv,"
         "encrypt.ivgen-hash-alg=sha256,encrypt.hash-alg=sha1",
         "aes", "cbc-essiv:sha256", "sha1"},
    };
    std::string key = dir_.path("key"), wrong = dir_.path("wrong"), hdr = dir_.path("hdr");
    // Length -1 writes the string up to its terminator and adds no newline. cryptsetup takes every
    // byte of a key file as part of the passphrase, so a newline would make the right one fail.
    ASSERT_TRUE(g_file_set_contents(key.c_str(), PASSWORD, -1, nullptr));
    ASSERT_TRUE(g_file_set_contents(wrong.c_str(), "not the password", -1, nullptr));
    for (const Case &c : cases) {
        create(std::string("size=1M,encrypt.format=luks,encrypt.key-secret=sec0,"
                           "encrypt.iter-time=10,") +
               c.options);
        // The header is parsed by the fixture module and not by our driver, so the pointer
        // extension is checked independently too.
        PeerResult p = run_format_fixture("qcow2", {"parse", img_});
        ASSERT_TRUE(p.ok()) << p;
        YRef<YDict> h = test_json_dict(p.out.c_str());
        EXPECT_EQ(ydict_get_int(h.get(), "crypt_method"), 2);
        // Stays -1 if no luks extension is found, which the assertion after the loop catches
        // before the values are used as positions.
        int64_t offset = -1, length = -1;
        const YListEntry *e;
        YLIST_FOREACH_ENTRY (ydict_get_ylist(h.get(), "extensions"), e) {
            YDict *ext = yobject_to<YDict>(ylist_entry_obj(e));
            if (!strcmp(ydict_get_str(ext, "kind"), "luks")) {
                offset = ydict_get_int(ext, "luks_offset");
                length = ydict_get_int(ext, "luks_length");
            }
        }
        ASSERT_GT(offset, 0) << c.options;
        // The header starts on a cluster boundary, with 64 KiB clusters as none of the options
        // sets another size.
        EXPECT_EQ(offset % 65536, 0);

        std::ifstream in(img_, std::ios::binary);
        std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
        // The bounds are checked first because the next statement copies length bytes straight
        // from the buffer.
        ASSERT_GE((int64_t)image.size(), offset + length);
        // The stream is a temporary, destroyed at the end of the statement. That closes the file,
        // so cryptsetup finds it complete.
        std::ofstream(hdr, std::ios::binary).write(image.data() + offset, length);

        PeerResult d = run_peer({"cryptsetup", "luksDump", hdr});
        ASSERT_TRUE(d.ok()) << d;
        LuksDump dump = parse_luks_dump(d.out);
        EXPECT_EQ(dump.fields["Version"], "1") << c.options;
        EXPECT_EQ(dump.fields["Cipher name"], c.cipher) << c.options;
        EXPECT_EQ(dump.fields["Cipher mode"], c.mode) << c.options;
        EXPECT_EQ(dump.fields["Hash spec"], c.hash) << c.options;
        int enabled = 0;
        for (const LuksDump::Slot &s : dump.slots) {
            enabled += s.enabled;
        }
        // Creation sets up one key slot, and it must be the first; the others stay disabled.
        EXPECT_EQ(enabled, 1) << c.options;
        ASSERT_FALSE(dump.slots.empty());
        EXPECT_TRUE(dump.slots[0].enabled) << c.options;

        // With --test-passphrase the key slot is tried but no device is set up, so a file with
        // nothing after the header is enough.
        EXPECT_EQ(run_peer({"cryptsetup", "open", "--test-passphrase", "--key-file", key, hdr})
                      .status,
                  0)
            << c.options;
        // Exit status 2 is how cryptsetup reports a wrong passphrase. Checking for it, and not
        // just for nonzero, tells a refused key from an unreadable header.
        EXPECT_EQ(
            run_peer({"cryptsetup", "open", "--test-passphrase", "--key-file", wrong, hdr})
                .status,
            2)
            << c.options;
    }
}

} // namespace

} // namespace qcow2_create_peer_test
