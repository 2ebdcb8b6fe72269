/*
 * The "luks" format driver against independent programs, both ways: a
 * pattern written through our driver across its 1 MiB chunk boundaries
 * reads back as plaintext through nbdkit's luks filter and nbdcopy, and
 * through python3-cryptography (with the volume key cryptsetup dumps) for
 * aes-cbc-essiv:sha256 and for a detached header; volumes that `cryptsetup
 * luksFormat` makes, filled through nbdkit's luks filter (or, for ESSIV,
 * which the filter lacks, by python3-cryptography), open without a format
 * (probing picks "luks") and read back through our driver, whose image
 * information agrees with `cryptsetup luksDump`; and a detached header that
 * cryptsetup makes, over a payload python3-cryptography fills, opens as our
 * "header" child and reads back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/formats/crypto.h"
#include "block/io/block-backend.h"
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

namespace crypto_peer_test {

namespace {

/*
 * Moves a plain file through the payload of a LUKS1 volume, as the standard
 * lays it out: "enc" encrypts file argv[6] into volume argv[3] at byte
 * argv[4], "dec" decrypts argv[5] bytes from there into argv[6]. argv[2]
 * is the cipher: "xts" (AES-XTS, plain64 tweaks) or "essiv" (AES-CBC with
 * ESSIV(sha256) IVs); sectors of 512 bytes are numbered from the payload's
 * start. argv[7] is the volume key in hex.
 */
const char PAYLOAD_SCRIPT[] = R"(
import sys, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
op, mode, vol, off, length, plain = sys.argv[1:7]
off, length, key = int(off), int(length), bytes.fromhex(sys.argv[7])
essiv = Cipher(algorithms.AES(hashlib.sha256(key).digest()), modes.ECB()).encryptor()
def sector_cipher(s):
    if mode == 'xts':
        return Cipher(algorithms.AES(key), modes.XTS(s.to_bytes(16, 'little')))
    return Cipher(algorithms.AES(key), modes.CBC(essiv.update(s.to_bytes(16, 'little'))))
def run(data, encrypt):
    out = []
    for s in range(len(data) // 512):
        c = sector_cipher(s)
        x = c.encryptor() if encrypt else c.decryptor()
        out.append(x.update(data[s * 512:(s + 1) * 512]) + x.finalize())
    return b''.join(out)
if op == 'enc':
    data = run(open(plain, 'rb').read(), True)
    with open(vol, 'r+b') as f:
        f.seek(off)
        f.write(data)
else:
    with open(vol, 'rb') as f:
        f.seek(off)
        data = f.read(length)
    open(plain, 'wb').write(run(data, False))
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
        secrets_.add("pw", PASSWORD);
        img_ = dir_.path("vol.img");
        pwfile_ = dir_.path("pw");
        ASSERT_TRUE(g_file_set_contents(pwfile_.c_str(), PASSWORD, -1, nullptr));
    }

    /* The nbdcopy operand of the volume's plaintext through nbdkit's luks filter. */
    std::vector<std::string> through_nbdkit()
    {
        return {"[", "nbdkit", "file", img_, "--filter=luks", "passphrase=+" + pwfile_, "]"};
    }

    static std::vector<uint8_t> pattern(size_t len, int seed)
    {
        std::vector<uint8_t> p(len);
        for (size_t i = 0; i < len; i++) {
            p[i] = (uint8_t)(i / 512 * 31 + i * 7 + seed);
        }
        return p;
    }

    /* The volume key of the header at path, as `cryptsetup luksDump` prints it (hex). */
    std::string volume_key(const std::string &path)
    {
        PeerResult key = run_peer(
            {"cryptsetup", "luksDump", "--dump-volume-key", "-q", "--key-file", pwfile_, path});
        EXPECT_TRUE(key.ok()) << key;
        return luks_dumped_key(key.out);
    }

    /* Encrypts ("enc") plain into vol's payload at offset, or decrypts ("dec") len bytes into plain. */
    PeerResult python_payload(const char *op, const char *cipher, const std::string &vol,
                              int64_t offset, int64_t len, const std::string &plain,
                              const std::string &key)
    {
        return run_python(PAYLOAD_SCRIPT, {op, cipher, vol, std::to_string(offset),
                                           std::to_string(len), plain, key});
    }

    static void write_file(const std::string &path, const std::vector<uint8_t> &data)
    {
        ASSERT_TRUE(
            g_file_set_contents(path.c_str(), (const char *)data.data(), data.size(), nullptr));
    }

    static std::vector<uint8_t> read_file(const std::string &path)
    {
        g_autofree char *bytes = nullptr;
        gsize len = 0;
        EXPECT_TRUE(g_file_get_contents(path.c_str(), &bytes, &len, nullptr)) << path;
        return std::vector<uint8_t>(bytes, bytes + len);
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
    const int64_t offset = MiB - 4096;
    std::vector<uint8_t> data = pattern(2 * MiB + 8192, 3);
    ASSERT_EQ(blk_pwrite(blk, offset, data.size(), data.data(), {}), 0);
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
    ASSERT_EQ((int64_t)len, 4 * MiB);
    EXPECT_EQ(memcmp(got + offset, data.data(), data.size()), 0);
}

TEST_F(LuksDriverPeerTest, volumes_cryptsetup_formats_open_by_probing_and_read_back)
{
    struct Case {
        const char *cipher;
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
        std::string zeros(4 * MiB, '\0');
        ASSERT_TRUE(g_file_set_contents(img_.c_str(), zeros.data(), zeros.size(), nullptr));
        PeerResult f = run_peer({"cryptsetup", "luksFormat", "--type", "luks1", "-q",
                                 "--pbkdf-force-iterations", "1000", "-c", c.cipher, "-s",
                                 c.key_bits, "--key-file", pwfile_, img_});
        ASSERT_TRUE(f.ok()) << f;
        PeerResult dump = run_peer({"cryptsetup", "luksDump", img_});
        ASSERT_TRUE(dump.ok()) << dump;
        LuksDump d = parse_luks_dump(dump.out);

        /* Fill the payload with a pattern: through nbdkit, which knows no ESSIV, or Python. */
        int64_t payload = 4 * MiB - std::stoll(d.fields["Payload offset"]) * 512;
        std::vector<uint8_t> data = pattern(payload, 11);
        std::string src = dir_.path("pattern.raw");
        ASSERT_TRUE(
            g_file_set_contents(src.c_str(), (const char *)data.data(), data.size(), nullptr));
        PeerResult fill;
        if (c.essiv) {
            fill = python_payload("enc", "essiv", img_, 4 * MiB - payload, payload, src,
                                  volume_key(img_));
        } else {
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
        ASSERT_EQ(blk_getlength(blk), payload);
        std::vector<uint8_t> back(payload);
        ASSERT_EQ(blk_pread(blk, 0, back.size(), back.data(), {}), 0);
        EXPECT_TRUE(back == data);

        ImageInfoSpecific *spec = bs->drv->bdrv_get_specific_info(bs, &error_abort);
        ASSERT_EQ(spec->type, IMAGE_INFO_SPECIFIC_KIND_LUKS);
        const YCryptoBlockInfoLUKS *l = spec->u.luks.data;
        EXPECT_EQ(l->cipher_alg, c.alg);
        EXPECT_EQ(l->cipher_mode, c.mode);
        EXPECT_EQ(yapi_enum_lookup(&YCryptoHashAlgo_lookup, l->hash_alg),
                  d.fields["Hash spec"]);
        EXPECT_EQ(std::to_string(l->payload_offset / 512), d.fields["Payload offset"]);
        size_t i = 0;
        for (YCryptoBlockInfoLUKSSlotList *s = l->slots; s && i < d.slots.size();
             s = s->next, i++) {
            EXPECT_EQ(s->value->active, d.slots[i].enabled) << "slot " << i;
        }
        EXPECT_EQ(i, 8u);
        yapi_free_ImageInfoSpecific(spec);
        blk_unref(blk);
    }
}

TEST_F(LuksDriverPeerTest, python_reads_what_we_write_with_essiv_and_with_a_detached_header)
{
    struct Case {
        const char *what;
        const char *cipher; /* the script's name for it */
        const char *create; /* further creation options */
        bool detached;
    } cases[] = {
        {"aes-cbc-essiv:sha256", "essiv",
         ",cipher-alg=aes-256,cipher-mode=cbc,ivgen-alg=essiv,ivgen-hash-alg=sha256", false},
        {"detached header", "xts", ",detached-header=on", true},
    };
    const int64_t offset = MiB - 4096;
    const std::vector<uint8_t> data = pattern(2 * MiB + 8192, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string hdr = dir_.path("hdr.img"),
                    payload = c.detached ? dir_.path("data.img") : hdr;
        ASSERT_EQ(format_create(
                      "luks", hdr.c_str(),
                      (std::string("key-secret=pw,iter-time=10,size=4M") + c.create).c_str(),
                      &error_abort),
                  0);
        std::string opts = "driver=luks,key-secret=pw,file.filename=" + payload;
        if (c.detached) {
            write_file(payload, std::vector<uint8_t>(4 * MiB));
            opts += ",header.driver=file,header.filename=" + hdr;
        }
        BlockBackend *blk = format_blk_open(opts.c_str());
        ASSERT_EQ(blk_getlength(blk), 4 * MiB);
        ASSERT_EQ(blk_pwrite(blk, offset, data.size(), data.data(), {}), 0);
        blk_unref(blk);

        PeerResult dump = run_peer({"cryptsetup", "luksDump", hdr});
        ASSERT_TRUE(dump.ok()) << dump;
        int64_t payload_offset = std::stoll(parse_luks_dump(dump.out).fields["Payload offset"]);
        EXPECT_EQ(payload_offset == 0, c.detached);
        std::string out = dir_.path("plain.raw");
        PeerResult dec = python_payload("dec", c.cipher, payload, payload_offset * 512, 4 * MiB,
                                        out, volume_key(hdr));
        ASSERT_TRUE(dec.ok()) << dec;
        std::vector<uint8_t> plain = read_file(out);
        ASSERT_EQ((int64_t)plain.size(), 4 * MiB);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin() + offset))
            << "python3-cryptography decrypts something else";
        unlink(hdr.c_str());
        unlink(payload.c_str());
    }
}

TEST_F(LuksDriverPeerTest, a_detached_header_cryptsetup_makes_opens_as_our_header_child)
{
    std::string hdr = dir_.path("hdr.img"), payload = dir_.path("data.img");
    write_file(payload, std::vector<uint8_t>(4 * MiB));
    PeerResult f = run_peer({"cryptsetup", "luksFormat", "--type", "luks1", "-q",
                             "--pbkdf-force-iterations", "1000", "--key-file", pwfile_,
                             "--header", hdr, payload});
    ASSERT_TRUE(f.ok()) << f;

    /* The payload, written by python3-cryptography with the key cryptsetup made. */
    std::vector<uint8_t> data = pattern(4 * MiB, 17);
    std::string src = dir_.path("pattern.raw");
    write_file(src, data);
    PeerResult fill = python_payload("enc", "xts", payload, 0, 4 * MiB, src, volume_key(hdr));
    ASSERT_TRUE(fill.ok()) << fill;

    BlockBackend *blk = format_blk_open(("driver=luks,key-secret=pw,file.filename=" + payload +
                                         ",header.driver=file,header.filename=" + hdr)
                                            .c_str());
    BlockDriverState *bs = blk_bs(blk);
    EXPECT_STREQ(bs->file->bs->filename, payload.c_str());
    ASSERT_EQ(blk_getlength(blk), 4 * MiB);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(blk_pread(blk, 0, back.size(), back.data(), {}), 0);
    EXPECT_TRUE(back == data);

    ImageInfoSpecific *spec = bs->drv->bdrv_get_specific_info(bs, &error_abort);
    EXPECT_EQ(spec->u.luks.data->payload_offset, 0);
    yapi_free_ImageInfoSpecific(spec);
    blk_unref(blk);
}

} // namespace

} // namespace crypto_peer_test
