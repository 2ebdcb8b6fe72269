/*
 * The "luks" format driver against independent programs, both ways: a
 * pattern written through our driver across its 1 MiB chunk boundaries
 * reads back as plaintext through nbdkit's luks filter and nbdcopy; volumes
 * that `cryptsetup luksFormat` makes, filled through nbdkit's luks filter
 * (or, for ESSIV, which the filter lacks, by python3-cryptography with the
 * volume key cryptsetup dumps), open without a format (probing picks "luks") and read back through our
 * driver, whose image information agrees with `cryptsetup luksDump`.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/crypto.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/format-kit.h"
#include "tests/support/luks-dump.h"
#include "tests/support/luks-image.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/yom.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-block-core.h"

namespace {

/*
 * Encrypts file argv[2] into the payload of volume argv[1] at byte argv[3],
 * AES-CBC with ESSIV(sha256) IVs by sector number, volume key argv[4] (hex).
 */
const char ESSIV_FILL_SCRIPT[] = R"(
import sys, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
vol, src, off, key = sys.argv[1], sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4])
data = open(src, 'rb').read()
essiv = Cipher(algorithms.AES(hashlib.sha256(key).digest()), modes.ECB()).encryptor()
out = b''
for s in range(len(data) // 512):
    iv = essiv.update(s.to_bytes(16, 'little'))
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    out += e.update(data[s * 512:(s + 1) * 512]) + e.finalize()
with open(vol, 'r+b') as f:
    f.seek(off)
    f.write(out)
)";

constexpr int64_t MiB = 1024 * 1024;
constexpr char PASSWORD[] = "ours and theirs";

class LuksDriverPeerTest : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        REQUIRE_PEER("cryptsetup");
        REQUIRE_PEER("nbdkit");
        REQUIRE_PEER("nbdcopy");
        REQUIRE_PYTHON_MODULE("cryptography", "python3-cryptography");
        yom_test_init();
        // One passphrase travels by two routes: as the secret "pw", which our open options name in
        // key-secret, and as a file for cryptsetup and nbdkit.
        secrets_.add("pw", PASSWORD);
        img_ = dir_.path("vol.img");
        pwfile_ = dir_.path("pw");
        // With length -1 GLib writes strlen bytes, so the file ends without a newline. cryptsetup
        // takes a key file byte for byte, and a newline would become part of the passphrase.
        ASSERT_TRUE(g_file_set_contents(pwfile_.c_str(), PASSWORD, -1, nullptr));
    }

    /* The nbdcopy operand of the volume's plaintext through nbdkit's luks filter. */
    std::vector<std::string> through_nbdkit()
    {
        // nbdcopy runs a command given between square brackets and connects to it as an NBD
        // server; "+" before the file name makes nbdkit read the passphrase from that file. The
        // operand can stand on either side: one test copies from it, the other into it.
        return {"[", "nbdkit", "file", img_, "--filter=luks", "passphrase=+" + pwfile_, "]"};
    }

    static std::vector<uint8_t> pattern(size_t len, int seed)
    {
        std::vector<uint8_t> p(len);
        for (size_t i = 0; i < len; i++) {
            // The sector term keeps neighbouring sectors different. Since 7 * 512 is a multiple of
            // 256, i * 7 alone would give each sector the same bytes and hide a misplaced one.
            // With seed 3, byte 0 is 3 and byte 512 is 31 + 3584 + 3 = 3618, which is 34 modulo
            // 256.
            p[i] = (uint8_t)(i / 512 * 31 + i * 7 + seed);
        }
        return p;
    }

    FastPbkdf2 fast_;
    TestSecrets secrets_;
    std::string img_, pwfile_;
};

TEST_F(LuksDriverPeerTest, nbdkit_reads_what_we_write_across_chunk_boundaries)
{
    ASSERT_EQ(
        format_create("luks", img_.c_str(), "key-secret=pw,iter-time=10,size=4M", &error_abort),
        0);
    BlockBackend *blk =
        format_blk_open(("driver=luks,key-secret=pw,file.filename=" + img_).c_str());
    // The single write starts 4096 bytes before 1 MiB and ends at 3 MiB + 4096, so it crosses the
    // boundaries at 1, 2 and 3 MiB.
    const int64_t offset = MiB - 4096;
    std::vector<uint8_t> data = pattern(2 * MiB + 8192, 3);
    ASSERT_EQ(blk_pwrite(blk, offset, data.size(), data.data(), {}), 0);
    // The image is closed before nbdkit opens the same file.
    blk_unref(blk);

    std::string out = dir_.path("plain.raw");
    std::vector<std::string> argv = {"nbdcopy", "--"};
    for (const std::string &a : through_nbdkit()) {
        argv.push_back(a);
    }
    argv.push_back(out);
    PeerResult copy = run_peer(argv);
    ASSERT_TRUE(copy.ok()) << copy;
    g_autofree char *got = nullptr;
    gsize len = 0;
    ASSERT_TRUE(g_file_get_contents(out.c_str(), &got, &len, nullptr));
    // The size given at creation is that of the plaintext: the header comes on top of it and does
    // not show through the filter.
    ASSERT_EQ((int64_t)len, 4 * MiB);
    // The rest of the payload was never written, so what it decrypts to is left unchecked.
    EXPECT_EQ(memcmp(got + offset, data.data(), data.size()), 0);
}

TEST_F(LuksDriverPeerTest, volumes_cryptsetup_formats_open_by_probing_and_read_back)
{
    struct Case {
        const char *cipher;
        // XTS splits its key into two halves, so 512 bits mean AES-256 and 256 bits mean AES-128,
        // while CBC uses all 256 bits for AES-256.
        const char *key_bits;
        YCryptoCipherAlgo alg;
        YCryptoCipherMode mode;
        bool essiv;
    } cases[] = {
        {"aes-xts-plain64", "512", YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_XTS, false},
        {"aes-xts-plain64", "256", YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS, false},
        {"aes-cbc-essiv:sha256", "256", YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_CBC,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cipher) + " " + c.key_bits);
        // The cases share one path, so each starts from a fresh file of zeros and no header of the
        // previous cipher remains.
        std::string zeros(4 * MiB, '\0');
        ASSERT_TRUE(g_file_set_contents(img_.c_str(), zeros.data(), zeros.size(), nullptr));
        // A forced, low iteration count spares cryptsetup its benchmark and keeps unlocking quick.
        PeerResult f = run_peer({"cryptsetup", "luksFormat", "--type", "luks1", "-q",
                                 "--pbkdf-force-iterations", "1000", "-c", c.cipher, "-s",
                                 c.key_bits, "--key-file", pwfile_, img_});
        ASSERT_TRUE(f.ok()) << f;
        PeerResult dump = run_peer({"cryptsetup", "luksDump", img_});
        ASSERT_TRUE(dump.ok()) << dump;
        LuksDump d = parse_luks_dump(dump.out);

        /* Fill the payload with a pattern: through nbdkit, which knows no ESSIV, or Python. */
        int64_t payload = 4 * MiB - std::stoll(d.fields["Payload offset"]) * 512;
        // The dump gives the offset in sectors of 512 bytes, and the payload is what the header
        // leaves of the 4 MiB file. An offset of 4096 sectors, for example, takes 2 MiB and leaves
        // 2 MiB.
        std::vector<uint8_t> data = pattern(payload, 11);
        std::string src = dir_.path("pattern.raw");
        ASSERT_TRUE(
            g_file_set_contents(src.c_str(), (const char *)data.data(), data.size(), nullptr));
        PeerResult fill;
        if (c.essiv) {
            PeerResult key = run_peer({"cryptsetup", "luksDump", "--dump-volume-key", "-q",
                                       "--key-file", pwfile_, img_});
            ASSERT_TRUE(key.ok()) << key;
            // 4 MiB minus the payload size is the payload's byte offset again, which is where the
            // script starts writing.
            fill = run_python(ESSIV_FILL_SCRIPT, {img_, src, std::to_string(4 * MiB - payload),
                                                  luks_dumped_key(key.out)});
        } else {
            // Here the pattern file is the source and the nbdkit operand the destination, the
            // reverse of the other test, so nbdkit does the encrypting.
            std::vector<std::string> argv = {"nbdcopy", "--", src};
            for (const std::string &a : through_nbdkit()) {
                argv.push_back(a);
            }
            fill = run_peer(argv);
        }
        ASSERT_TRUE(fill.ok()) << fill;

        /* No format given: probing finds the LUKS header. */
        BlockBackend *blk = format_blk_open(("key-secret=pw,file.filename=" + img_).c_str());
        BlockDriverState *bs = blk_bs(blk);
        ASSERT_EQ(bs->drv, &bdrv_luks);
        // The driver must hide the header: the length it reports is that of the plaintext, not of
        // the 4 MiB file.
        ASSERT_EQ(blk_getlength(blk), payload);
        std::vector<uint8_t> back(payload);
        ASSERT_EQ(blk_pread(blk, 0, back.size(), back.data(), {}), 0);
        EXPECT_TRUE(back == data);

        ImageInfoSpecific *spec = bs->drv->bdrv_get_specific_info(bs, &error_abort);
        ASSERT_EQ(spec->type, IMAGE_INFO_SPECIFIC_KIND_LUKS);
        const YCryptoBlockInfoLUKS *l = spec->u.luks.data;
        EXPECT_EQ(l->cipher_alg, c.alg);
        EXPECT_EQ(l->cipher_mode, c.mode);
        // The dump prints the hash as text, so the enum value is turned into its name before
        // comparing.
        EXPECT_EQ(yapi_enum_lookup(&YCryptoHashAlgo_lookup, l->hash_alg),
                  d.fields["Hash spec"]);
        // The driver reports the offset in bytes and the dump in sectors.
        EXPECT_EQ(std::to_string(l->payload_offset / 512), d.fields["Payload offset"]);
        size_t i = 0;
        // The loop ends with the shorter of the two lists, so the check for 8 after it also proves
        // that neither list is shorter than the eight key slots of a LUKS1 header.
        for (YCryptoBlockInfoLUKSSlotList *s = l->slots; s && i < d.slots.size();
             s = s->next, i++) {
            EXPECT_EQ(s->value->active, d.slots[i].enabled) << "slot " << i;
        }
        EXPECT_EQ(i, 8u);
        // The information belongs to the caller, so it is freed here, apart from the backend.
        yapi_free_ImageInfoSpecific(spec);
        blk_unref(blk);
    }
}

} // namespace
