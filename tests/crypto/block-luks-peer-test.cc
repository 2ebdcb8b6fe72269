/*
 * LUKS1 volumes against independent programs, both ways. cryptsetup reads
 * the headers we create (luksDump, open --test-passphrase), nbdkit's luks
 * filter with nbdcopy and python3-cryptography (with the volume key that
 * cryptsetup dumps) read payload sectors we encrypted; we open volumes that
 * cryptsetup formats, in several ciphers, modes and hashes, and passwords
 * that cryptsetup adds to or kills in our headers. The volumes are plain
 * files: header area at byte 0, payload at the payload offset.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/block-luks.h"
#include "crypto/block-messages.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/luks-dump.h"
#include "tests/support/luks-image.h"
#include "tests/support/peer.h"
#include "tests/support/python-peer.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom.h"

namespace block_luks_peer_test {

namespace {

// Every test works on two copies of a volume: img_ in memory, which our code amends, and the file
// at img_path_, which the other programs use. Nothing keeps them in step, so a test must save
// after our changes and load after theirs.
class LuksPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PEER("cryptsetup");
        yom_test_init();
        // Tests write these same texts into key files, so a secret and its key file stand for one
        // password on both sides.
        secrets_.add("pw", "ours and theirs");
        secrets_.add("second", "a second password");
        secrets_.add("wrong", "nobody's");
        img_path_ = dir_.path("vol.img");
    }

    /* A file holding text, for cryptsetup's --key-file (no line feed). */
    std::string key_file(const std::string &name, const std::string &text)
    {
        std::string path = dir_.path(name);
        // The length is passed explicitly, so the file holds exactly the text. cryptsetup takes a
        // line feed in a key file as part of the password.
        EXPECT_TRUE(g_file_set_contents(path.c_str(), text.data(), text.size(), nullptr));
        return path;
    }

    // Takes the arguments by value, so that the program name can be put in front without touching
    // the caller's list.
    PeerResult cryptsetup(std::vector<std::string> args)
    {
        args.insert(args.begin(), "cryptsetup");
        return run_peer(args);
    }

    // Reads the file, not img_, so changes in memory must be saved first.
    LuksDump dump()
    {
        PeerResult r = cryptsetup({"luksDump", img_path_});
        EXPECT_TRUE(r.ok()) << r;
        return parse_luks_dump(r.out);
    }

    // Has cryptsetup unlock the volume with the given key file and print the master key, returned
    // as hexadecimal to compare with our block's key. "-q" keeps it from asking for confirmation.
    std::string volume_key(const std::string &pwfile)
    {
        PeerResult r = cryptsetup(
            {"luksDump", "--dump-volume-key", "-q", "--key-file", pwfile, img_path_});
        EXPECT_TRUE(r.ok()) << r;
        return luks_dumped_key(r.out);
    }

    /* Creates a volume with opts and nsectors of plaintext encrypted in its payload. */
    CryptoBlockPtr create_with_payload(YCryptoBlockCreateOptions *opts, const Bytes &plain)
    {
        CryptoBlockPtr block(img_.create(opts, &error_abort));
        Bytes buf = plain;
        // Encrypts in place, hence the copy of the plaintext. Offset 0 is the start of the
        // payload, not of the file, and the sector numbers that go into the IVs count from there.
        EXPECT_EQ(ycrypto_block_encrypt(block.get(), 0, buf.data(), buf.size(), &error_abort),
                  0);
        size_t off = ycrypto_block_get_payload_offset(block.get());
        // Extends the image to the end of the payload before the ciphertext is copied in behind
        // the header area. The save comes last, so the file has both.
        img_.data.resize(off + buf.size());
        memcpy(img_.data.data() + off, buf.data(), buf.size());
        img_.save(img_path_);
        return block;
    }

    TempDir dir_;
    std::string img_path_;
    TestSecrets secrets_;
    LuksImage img_;
    FastPbkdf2 fast_;
};

TEST_F(LuksPeerTest, cryptsetup_reads_our_header_and_nbdkit_our_payload)
{
    REQUIRE_PEER("nbdkit");
    REQUIRE_PEER("nbdcopy");
    Bytes plain = random_bytes(16 * 512);
    YCryptoBlockCreateOptions opts = luks_create_options("pw");
    CryptoBlockPtr block = create_with_payload(&opts, plain);
    YCryptoBlockAmendOptions add = {};
    add.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    add.u.luks.state = YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE;
    add.u.luks.new_secret = const_cast<char *>("second");
    add.u.luks.has_keyslot = true;
    add.u.luks.keyslot = 2;
    add.u.luks.has_iter_time = true;
    add.u.luks.iter_time = 10;
    // Amends img_ only. The save that follows brings the second password into the file.
    ASSERT_EQ(ycrypto_block_amend_options(block.get(), LuksImage::read_cb, LuksImage::write_cb,
                                          &img_, &add, false, &error_abort),
              0);
    img_.save(img_path_);

    LuksDump d = dump();
    EXPECT_EQ(d.fields["Version"], "1");
    EXPECT_EQ(d.fields["Cipher name"], "aes");
    EXPECT_EQ(d.fields["Cipher mode"], "xts-plain64");
    EXPECT_EQ(d.fields["Hash spec"], "sha256");
    // In sectors: the header area takes 8, and each of the eight slots takes 504, its 500 sectors
    // of key material rounded up to a multiple of 8. 8 + 8 * 504 = 4040.
    EXPECT_EQ(d.fields["Payload offset"], "4040");
    // XTS uses two keys, so AES-256 needs a master key of 512 bits.
    EXPECT_EQ(d.fields["MK bits"], "512");
    EXPECT_EQ(d.fields["UUID"], img_.header().uuid);
    ASSERT_EQ(d.slots.size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d.slots[i].enabled, i == 0 || i == 2);
        if (d.slots[i].enabled) {
            // By the same layout slot 0 starts at sector 8 and slot 2 at 8 + 2 * 504 = 1016.
            EXPECT_EQ(d.slots[i].fields["Key material offset"], std::to_string(8 + 504 * i));
            EXPECT_EQ(d.slots[i].fields["AF stripes"], "4000");
            EXPECT_EQ(d.slots[i].fields["Iterations"],
                      std::to_string(img_.header().key_slots[i].iterations));
        }
    }

    std::string pw = key_file("pw", "ours and theirs");
    std::string second = key_file("second", "a second password");
    std::string wrong = key_file("wrong", "nobody's");
    for (const std::string &f : {pw, second}) {
        PeerResult r = cryptsetup({"open", "--test-passphrase", "--key-file", f, img_path_});
        EXPECT_EQ(r.status, 0) << r;
    }
    PeerResult r = cryptsetup({"open", "--test-passphrase", "--key-file", wrong, img_path_});
    // cryptsetup exits with 2 for a wrong password. Checking the exact status keeps another
    // failure, such as an unreadable header, from passing as a refusal.
    EXPECT_EQ(r.status, 2) << r;

    EXPECT_EQ(volume_key(pw), hex(block->key, block->nkey));

    std::string out = dir_.path("plain.raw");
    // nbdcopy starts the bracketed nbdkit command itself and copies what it serves into a file.
    // "--" keeps nbdcopy from taking nbdkit's options as its own, and "passphrase=+" names a file
    // to read the password from.
    PeerResult copy = run_peer({"nbdcopy", "--", "[", "nbdkit", "file", img_path_,
                                "--filter=luks", "passphrase=+" + pw, "]", out});
    ASSERT_TRUE(copy.ok()) << copy;
    g_autofree char *got = nullptr;
    gsize len = 0;
    ASSERT_TRUE(g_file_get_contents(out.c_str(), &got, &len, nullptr));
    // Compares the full contents, so the length must match too: nbdkit has to show exactly the 16
    // payload sectors, without the header area.
    EXPECT_EQ(hex((const uint8_t *)got, len), hex(plain));
}

/* Decrypts argv[3] sectors at byte argv[2] of file argv[1], AES-CBC-ESSIV(sha256), key argv[4]. */
const char ESSIV_SCRIPT[] = R"(
import sys, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
path, off, n, key = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4])
data = open(path, 'rb').read()[off:off + n * 512]
essiv = Cipher(algorithms.AES(hashlib.sha256(key).digest()), modes.ECB()).encryptor()
out = b''
for s in range(n):
    iv = essiv.update(s.to_bytes(16, 'little'))
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    out += d.update(data[s * 512:(s + 1) * 512]) + d.finalize()
print(out.hex())
)";

TEST_F(LuksPeerTest, python_reads_our_cbc_essiv_payload_with_the_dumped_key)
{
    REQUIRE_PYTHON_MODULE("cryptography", "python3-cryptography");
    Bytes plain = random_bytes(6 * 512);
    YCryptoBlockCreateOptions opts = luks_create_options("pw");
    YCryptoBlockCreateOptionsLUKS &o = opts.u.luks;
    // The options count only when their presence flags are set; the cipher itself is left at its
    // default.
    o.has_cipher_mode = o.has_ivgen_alg = o.has_hash_alg = true;
    o.cipher_mode = YCRYPTO_CIPHER_MODE_CBC;
    o.ivgen_alg = YCRYPTO_IV_GEN_ALGO_ESSIV;
    o.hash_alg = YCRYPTO_HASH_ALGO_SHA1;
    CryptoBlockPtr block = create_with_payload(&opts, plain);

    LuksDump d = dump();
    // The ESSIV hash stays sha256 although the volume's hash is sha1, so the two must be kept
    // apart in the header. The script relies on this when it hashes the key with SHA-256.
    EXPECT_EQ(d.fields["Cipher mode"], "cbc-essiv:sha256");
    EXPECT_EQ(d.fields["Hash spec"], "sha1");
    // CBC uses a single key, so the same AES-256 takes 256 bits here against 512 with XTS.
    EXPECT_EQ(d.fields["MK bits"], "256");
    std::string key = volume_key(key_file("pw", "ours and theirs"));
    EXPECT_EQ(key, hex(block->key, block->nkey));

    // The offset goes to the script in bytes and the length in sectors, 6 as in the plaintext
    // above. The script numbers sectors from 0 at that offset, as the encryption did.
    PeerResult r = run_python(
        ESSIV_SCRIPT,
        {img_path_, std::to_string(ycrypto_block_get_payload_offset(block.get())), "6", key});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(luks_dump_trim(r.out.substr(0, r.out.find('\n'))), hex(plain));
}

TEST_F(LuksPeerTest, we_open_what_cryptsetup_formats)
{
    // The key size alone doesn't tell the cipher: 256 bits mean AES-128 with XTS, which splits the
    // key in two, but AES-256 with CBC. The 192-bit case gives 24 * 4000 = 96000 bytes of key
    // material, 187.5 sectors.
    struct Case {
        const char *cipher;
        const char *key_bits;
        const char *hash;
        YCryptoCipherAlgo alg;
        YCryptoCipherMode mode;
        YCryptoIVGenAlgo ivgen;
    } cases[] = {
        {"aes-xts-plain64", "512", "sha256", YCRYPTO_CIPHER_ALGO_AES_256,
         YCRYPTO_CIPHER_MODE_XTS, YCRYPTO_IV_GEN_ALGO_PLAIN64},
        {"aes-xts-plain64", "256", "sha1", YCRYPTO_CIPHER_ALGO_AES_128, YCRYPTO_CIPHER_MODE_XTS,
         YCRYPTO_IV_GEN_ALGO_PLAIN64},
        {"aes-cbc-essiv:sha256", "256", "sha512", YCRYPTO_CIPHER_ALGO_AES_256,
         YCRYPTO_CIPHER_MODE_CBC, YCRYPTO_IV_GEN_ALGO_ESSIV},
        {"aes-cbc-plain64", "256", "sha256", YCRYPTO_CIPHER_ALGO_AES_256,
         YCRYPTO_CIPHER_MODE_CBC, YCRYPTO_IV_GEN_ALGO_PLAIN64},
        /* 24-byte key: the split key material ends halfway through a sector. */
        {"aes-cbc-plain64", "192", "sha1", YCRYPTO_CIPHER_ALGO_AES_192, YCRYPTO_CIPHER_MODE_CBC,
         YCRYPTO_IV_GEN_ALGO_PLAIN64},
    };
    std::string pw = key_file("pw", "ours and theirs");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cipher) + " " + c.key_bits + " " + c.hash);
        // Starts every case from a zeroed file of 4 MiB, or 8192 sectors, so nothing from the
        // previous format remains and there is ample room for the header area.
        std::string zeros(4 << 20, '\0');
        ASSERT_TRUE(
            g_file_set_contents(img_path_.c_str(), zeros.data(), zeros.size(), nullptr));
        // The forced iteration count spares cryptsetup its timing run, so formatting stays quick
        // and the count is known.
        PeerResult f = cryptsetup({"luksFormat", "--type", "luks1", "-q",
                                   "--pbkdf-force-iterations", "1000", "-c", c.cipher, "-s",
                                   c.key_bits, "-h", c.hash, "--key-file", pw, img_path_});
        ASSERT_TRUE(f.ok()) << f;
        LuksDump d = dump();
        std::string key = volume_key(pw);

        // A local image loaded from the file; the fixture's img_ plays no part, as none of this
        // volume was created by our code.
        LuksImage img;
        img.load(img_path_);
        CryptoBlockPtr block(img.open("pw", 0, &error_abort));
        ASSERT_TRUE(block);
        EXPECT_EQ(hex(block->key, block->nkey), key);

        YCryptoBlockInfo *info = ycrypto_block_get_info(block.get(), &error_abort);
        const YCryptoBlockInfoLUKS &l = info->u.luks;
        EXPECT_EQ(l.cipher_alg, c.alg);
        EXPECT_EQ(l.cipher_mode, c.mode);
        EXPECT_EQ(l.ivgen_alg, c.ivgen);
        EXPECT_STREQ(l.uuid, d.fields["UUID"].c_str());
        // Our information gives offsets in bytes and cryptsetup prints sectors, hence the division
        // by 512.
        EXPECT_EQ(std::to_string(l.payload_offset / 512), d.fields["Payload offset"]);
        EXPECT_EQ(std::to_string(l.master_key_iters), d.fields["MK iterations"]);
        size_t i = 0;
        // Walks both slot lists together and stops at the end of the shorter one. The count
        // checked afterwards makes sure that all eight slots were compared.
        for (YCryptoBlockInfoLUKSSlotList *s = l.slots; s && i < d.slots.size();
             s = s->next, i++) {
            EXPECT_EQ(s->value->active, d.slots[i].enabled);
            // Only enabled slots have their details compared; for a disabled one the state is
            // enough.
            if (s->value->active) {
                EXPECT_EQ(std::to_string(s->value->key_offset / 512),
                          d.slots[i].fields["Key material offset"]);
                EXPECT_EQ(std::to_string(s->value->stripes), d.slots[i].fields["AF stripes"]);
                EXPECT_EQ(std::to_string(s->value->iters), d.slots[i].fields["Iterations"]);
            }
        }
        EXPECT_EQ(i, 8u);
        yapi_free_YCryptoBlockInfo(info);

        // Leaves out the reads of the successful open, so the count below covers the failed
        // attempt alone. It also shows that disabled slots are not read.
        img.reads = 0;
        Error *err = nullptr;
        EXPECT_FALSE(img.open("wrong", 0, &err));
        EXPECT_EQ(take_error(err), "Invalid password, cannot unlock any keyslot");
        EXPECT_EQ(img.reads, 2u); /* the header and the one enabled slot */
    }
}

TEST_F(LuksPeerTest, passwords_cryptsetup_adds_to_and_kills_in_our_header)
{
    YCryptoBlockCreateOptions opts = luks_create_options("pw");
    // The returned block is a temporary and is gone at the end of this statement, so none of ours
    // is open while cryptsetup changes the file.
    CryptoBlockPtr(create_with_payload(&opts, Bytes(512)));
    std::string pw = key_file("pw", "ours and theirs");
    std::string second = key_file("second", "a second password");

    // "--key-file" unlocks the volume, while the last argument is the file with the password to
    // add.
    PeerResult add = cryptsetup({"luksAddKey", "-q", "--pbkdf-force-iterations", "1000",
                                 "--key-file", pw, img_path_, second});
    ASSERT_TRUE(add.ok()) << add;
    // cryptsetup changed the file only, so it is loaded again before our code looks at it.
    img_.load(img_path_);
    {
        CryptoBlockPtr block(img_.open("second", 0, &error_abort));
        ASSERT_TRUE(block);
    }
    // No slot was named, so the new password is expected in the first free one, slot 1, which the
    // kill below names.
    EXPECT_TRUE(dump().slots[1].enabled);

    PeerResult kill = cryptsetup({"luksKillSlot", "-q", "--key-file", pw, img_path_, "1"});
    ASSERT_TRUE(kill.ok()) << kill;
    img_.load(img_path_);
    Error *err = nullptr;
    EXPECT_FALSE(img_.open("second", 0, &err));
    EXPECT_EQ(take_error(err), "Invalid password, cannot unlock any keyslot");
    // Removing slot 1 must leave slot 0 working: the first password still opens the volume from
    // the header cryptsetup rewrote.
    CryptoBlockPtr block(img_.open("pw", 0, &error_abort));
    EXPECT_TRUE(block);
}

} // namespace

} // namespace block_luks_peer_test
