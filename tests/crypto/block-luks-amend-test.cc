/*
 * LUKS key-slot amendment through the front end over an in-memory volume:
 * every refusal of adding and erasing with its text and hint (and that a
 * refusal writes nothing), the forced variants that go through, the order
 * and count of an erase's writes, a failed calibration or write during an
 * add, which leaves the slot's entry as it was, and the "keyslot" value
 * checked as the 64-bit number it is. The PBKDF2 calibration runs through
 * its test seam.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/block-luks.h"
#include "crypto/block-messages.h"
#include "crypto/pbkdf-messages.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/luks-image.h"
#include "tests/support/yom.h"

namespace block_luks_amend_test {

namespace {

// The volumes here have a 64-byte master key split into 4000 stripes: 256000 bytes, the length of
// one pass over a slot's key material.
constexpr size_t SLOT_BYTES = 64 * 4000; /* 500 whole sectors */

// Takes the id of a registered secret, not a password; null leaves the option out. The default -2
// means "no keyslot given", since -1 is itself a value that tests pass to be refused. The struct
// borrows the string, which must outlive the amend call.
YCryptoBlockAmendOptionsLUKS add_opts(const char *new_secret, int64_t keyslot = -2)
{
    YCryptoBlockAmendOptionsLUKS o = {};
    o.state = YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE;
    o.new_secret = const_cast<char *>(new_secret);
    o.has_iter_time = true;
    o.iter_time = 10;
    if (keyslot != -2) {
        o.has_keyslot = true;
        o.keyslot = keyslot;
    }
    return o;
}

// The erasing counterpart, with the same -2 marker. It leaves iter_time unset because an erase
// refuses that option. With a null old_secret the slot is chosen by number alone.
YCryptoBlockAmendOptionsLUKS erase_opts(const char *old_secret, int64_t keyslot = -2)
{
    YCryptoBlockAmendOptionsLUKS o = {};
    o.state = YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_INACTIVE;
    o.old_secret = const_cast<char *>(old_secret);
    if (keyslot != -2) {
        o.has_keyslot = true;
        o.keyslot = keyslot;
    }
    return o;
}

// Tests build a volume, open a block on it and amend through the image, which keeps the bytes and
// records the writes. Slots can then be checked in two places: slot() looks at the image,
// info_slot() at the open block.
class LuksAmendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        // One secret for each of the eight LUKS1 slots, so that volume(8) can fill them all.
        // "wrong" is registered too, so using it fails as a bad password and not as an unknown
        // secret.
        for (int i = 0; i < 8; i++) {
            secrets_.add("pw" + std::to_string(i), "password " + std::to_string(i));
        }
        secrets_.add("wrong", "no such password");
    }

    /* A volume with "pw<i>" in slot i for each i below nslots. */
    LuksImage volume(int nslots)
    {
        LuksImage img;
        YCryptoBlockCreateOptions opts = luks_create_options("pw0");
        // Creation fills slot 0. The adds below name no slot, so each one takes a free slot, and
        // no unlocking secret, so they depend on the block that creation returned.
        CryptoBlockPtr block(img.create(&opts, &error_abort));
        for (int i = 1; i < nslots; i++) {
            std::string id = "pw" + std::to_string(i);
            EXPECT_EQ(img.amend(block.get(), add_opts(id.c_str()), false, &error_abort), 0);
        }
        // Drops the writes made while building, so that a test sees only those of its own
        // amendments.
        img.writes.clear();
        return img;
    }

    // Opens a second block from the image bytes, so the answer depends on what was written and not
    // on the state of a block the test already holds. A failure for any reason other than a wrong
    // password is reported as a test failure.
    bool opens(LuksImage &img, const char *secret)
    {
        Error *err = nullptr;
        CryptoBlockPtr block(img.open(secret, 0, &err));
        if (!block) {
            EXPECT_EQ(take_error(err), "Invalid password, cannot unlock any keyslot");
        }
        return block != nullptr;
    }

    // Slot i's entry as the image carries it. A change made only in an open block's memory does
    // not show here.
    static YCryptoBlockLUKSKeySlot slot(const LuksImage &img, int i)
    {
        return img.header().key_slots[i];
    }

    /* Slot i's entry as the in-memory header holds it, through information. */
    static YCryptoBlockInfoLUKSSlot info_slot(YCryptoBlock *block, int i)
    {
        YCryptoBlockInfo *info = ycrypto_block_get_info(block, &error_abort);
        YCryptoBlockInfoLUKSSlotList *s = info->u.luks.slots;
        // Walks i links without a null check, so i must be below the number of slots reported.
        for (int n = 0; n < i; n++) {
            s = s->next;
        }
        // The struct is copied before the list is freed. Its plain members, such as active and
        // iters, stay usable afterwards.
        YCryptoBlockInfoLUKSSlot out = *s->value;
        yapi_free_YCryptoBlockInfo(info);
        return out;
    }

    TestSecrets secrets_;
    // Held by the fixture so that the replacement lasts for the whole test, including the adds
    // made by volume().
    FastPbkdf2 fast_;
};

// The text names slot 0, so it fits only volumes whose last enabled slot is that one.
const std::string ONLY_ACTIVE =
    "Attempt to erase the only active keyslot 0 which will erase all "
    "the data in the image irreversibly - refusing operation";
const std::string ALL_MATCH =
    "All the active keyslots match the (old) password that was given and erasing them will "
    "erase all the data in the image irreversibly - refusing operation";

// The three volumes are built once, and each case works on a copy of the bytes, so a case that
// goes through cannot change the starting point of the next.
TEST_F(LuksAmendTest, refusals_and_forced_variants)
{
    LuksImage one = volume(1), two = volume(2), full = volume(8);

    YCryptoBlockAmendOptionsLUKS with_old = add_opts("pw2");
    with_old.old_secret = const_cast<char *>("pw0");
    YCryptoBlockAmendOptionsLUKS wrong_unlock = add_opts("pw2");
    wrong_unlock.secret = const_cast<char *>("wrong");
    // These three take an erase of slot 1 that would otherwise succeed and add one forbidden
    // option each, so the refusal can only come from that option.
    YCryptoBlockAmendOptionsLUKS erase_new = erase_opts(nullptr, 1);
    erase_new.new_secret = const_cast<char *>("pw2");
    YCryptoBlockAmendOptionsLUKS erase_iter = erase_opts(nullptr, 1);
    // Only the presence flag is set and the value stays 0: giving the option at all must be
    // refused.
    erase_iter.has_iter_time = true;
    YCryptoBlockAmendOptionsLUKS erase_secret = erase_opts(nullptr, 1);
    erase_secret.secret = const_cast<char *>("pw0");

    struct Case {
        const char *name;
        LuksImage *base;
        YCryptoBlockAmendOptionsLUKS opts;
        // Force lifts four refusals: overwriting an enabled slot, erasing a disabled one, erasing
        // the last enabled one, and erasing by a password that matches every enabled slot. It must
        // not lift errors in the options, the slot range or the match. The 2^32 cases are forced
        // on purpose: cut to 32 bits the number would be slot 0, and nothing else would then stop
        // the overwrite or the erase.
        bool force;
        std::string message; /* text|hint, or TEST_NO_ERROR */
    } cases[] = {
        {"add without new-secret", &two, add_opts(nullptr), false,
         "'new-secret' is required to activate a keyslot"},
        {"add with old-secret", &two, with_old, false,
         "'old-secret' must not be given when activating keyslots"},
        {"add to slot 8", &two, add_opts("pw2", 8), false,
         "Invalid keyslot 8 specified, must be between 0 and 7"},
        {"add to slot 2^32", &two, add_opts("pw2", 4294967296), true,
         "Invalid keyslot 4294967296 specified, must be between 0 and 7"},
        {"add to slot -1", &two, add_opts("pw2", -1), false,
         "Invalid keyslot -1 specified, must be between 0 and 7"},
        {"add with every slot in use", &full, add_opts("pw2"), true,
         "Can't add a keyslot - all keyslots are in use"},
        {"add over an enabled slot", &two, add_opts("pw2", 1), false,
         "Refusing to overwrite active keyslot 1 - please erase it first"},
        {"add over an enabled slot, forced", &two, add_opts("pw2", 1), true, TEST_NO_ERROR},
        {"add unlocked by a wrong password", &two, wrong_unlock, false,
         "Invalid password, cannot unlock any keyslot|Failed to retrieve the master key\n"},
        {"add to a free slot", &two, add_opts("pw2", 5), false, TEST_NO_ERROR},
        {"erase with new-secret", &two, erase_new, false,
         "'new-secret' must not be given when erasing keyslots"},
        {"erase with iter-time", &two, erase_iter, false,
         "'iter-time' must not be given when erasing keyslots"},
        {"erase with secret", &two, erase_secret, false,
         "'secret' must not be given when erasing keyslots"},
        {"erase slot 8", &two, erase_opts(nullptr, 8), false,
         "Invalid keyslot 8 specified, must be between 0 and 7"},
        {"erase slot 2^32", &two, erase_opts(nullptr, 4294967296), true,
         "Invalid keyslot 4294967296 specified, must be between 0 and 7"},
        {"erase slot -1", &two, erase_opts(nullptr, -1), true,
         "Invalid keyslot -1 specified, must be between 0 and 7"},
        {"erase a slot without the old password", &two, erase_opts("pw1", 0), false,
         "Given keyslot 0 doesn't contain the given old password for erase operation"},
        {"erase a disabled slot", &two, erase_opts(nullptr, 3), false,
         "Given keyslot 3 is already erased (inactive) "},
        {"erase a disabled slot, forced", &two, erase_opts(nullptr, 3), true, TEST_NO_ERROR},
        {"erase the only enabled slot", &one, erase_opts(nullptr, 0), false, ONLY_ACTIVE},
        {"erase the only enabled slot, forced", &one, erase_opts(nullptr, 0), true,
         TEST_NO_ERROR},
        {"erase by a password of no slot", &two, erase_opts("wrong"), true,
         "No keyslots match given (old) password for erase operation"},
        {"erase by the password of every enabled slot", &one, erase_opts("pw0"), false,
         ALL_MATCH},
        {"erase by the password of every enabled slot, forced", &one, erase_opts("pw0"), true,
         TEST_NO_ERROR},
        {"erase by a password", &two, erase_opts("pw1"), false, TEST_NO_ERROR},
        {"erase with neither", &two, erase_opts(nullptr), true,
         "To erase keyslot(s), either explicit keyslot index or the password currently "
         "contained in them must be given"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LuksImage img;
        img.data = c.base->data;
        // Slot 0 holds "pw0" in all three volumes, so every case starts from an unlocked block.
        CryptoBlockPtr block(img.open("pw0", 0, &error_abort));
        Error *err = nullptr;
        int ret = img.amend(block.get(), c.opts, c.force, &err);
        EXPECT_EQ(take_error_with_hint(err), c.message);
        EXPECT_EQ(ret, c.message == TEST_NO_ERROR ? 0 : -1);
        // A refusal must come before the first write. Comparing the bytes as well shows that the
        // volume is left exactly as it was.
        if (c.message != TEST_NO_ERROR) {
            EXPECT_TRUE(img.writes.empty());
            EXPECT_EQ(img.data, c.base->data);
        } else {
            EXPECT_FALSE(img.writes.empty());
        }
    }
}

// Erasing by password has to read key material to find the matching slots. The option checks must
// come before that, and force must not skip them.
TEST_F(LuksAmendTest, an_erase_refused_for_its_options_reads_nothing)
{
    LuksImage img = volume(2);
    CryptoBlockPtr block(img.open("pw0", 0, &error_abort));
    for (int what = 0; what < 3; what++) {
        YCryptoBlockAmendOptionsLUKS o = erase_opts("pw1", 1);
        if (what == 0) {
            o.new_secret = const_cast<char *>("pw2");
        } else if (what == 1) {
            o.has_iter_time = true;
        } else {
            o.secret = const_cast<char *>("pw0");
        }
        // Opening the block has read from the image, so the counter is reset, and reads are made
        // to fail only now. If the erase did read, both the error text and the count would show
        // it.
        img.reads = 0;
        img.fail_reads = true;
        Error *err = nullptr;
        EXPECT_EQ(img.amend(block.get(), o, true, &err), -1);
        EXPECT_NE(take_error(err), LUKS_IMAGE_MSG_READ);
        EXPECT_EQ(img.reads, 0u);
    }
}

TEST_F(LuksAmendTest, an_added_password_opens_the_volume_and_an_erased_one_does_not)
{
    LuksImage img = volume(1);
    CryptoBlockPtr block(img.open("pw0", 0, &error_abort));
    // Names slot 3 while 1 and 2 are free, to show that an explicit number is honoured, and gives
    // the unlocking secret explicitly.
    YCryptoBlockAmendOptionsLUKS add = add_opts("pw3", 3);
    add.secret = const_cast<char *>("pw0");
    ASSERT_EQ(img.amend(block.get(), add, false, &error_abort), 0);
    EXPECT_EQ(slot(img, 3).active, YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED);
    EXPECT_TRUE(opens(img, "pw3"));

    // Goes through without force because slot 3 is still enabled and does not match "pw0".
    ASSERT_EQ(img.amend(block.get(), erase_opts("pw0"), false, &error_abort), 0);
    EXPECT_FALSE(opens(img, "pw0"));
    EXPECT_TRUE(opens(img, "pw3"));
}

// Puts one password in slots 0 and 4, so a search that stopped at the first match would leave it
// usable. Slot 6 has another password; without it the erase would match every enabled slot and be
// refused.
TEST_F(LuksAmendTest, erasing_by_password_erases_every_slot_it_opens)
{
    LuksImage img = volume(1);
    CryptoBlockPtr block(img.open("pw0", 0, &error_abort));
    ASSERT_EQ(img.amend(block.get(), add_opts("pw0", 4), false, &error_abort), 0);
    ASSERT_EQ(img.amend(block.get(), add_opts("pw6", 6), false, &error_abort), 0);

    ASSERT_EQ(img.amend(block.get(), erase_opts("pw0"), false, &error_abort), 0);
    EXPECT_EQ(slot(img, 0).active, YCRYPTO_BLOCK_LUKS_KEY_SLOT_DISABLED);
    EXPECT_EQ(slot(img, 4).active, YCRYPTO_BLOCK_LUKS_KEY_SLOT_DISABLED);
    EXPECT_EQ(slot(img, 6).active, YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED);
    EXPECT_FALSE(opens(img, "pw0"));
    EXPECT_TRUE(opens(img, "pw6"));
}

TEST_F(LuksAmendTest, an_erase_writes_the_header_then_the_key_material_forty_times)
{
    LuksImage img = volume(2);
    CryptoBlockPtr block(img.open("pw0", 0, &error_abort));
    const YCryptoBlockLUKSKeySlot before = slot(img, 1);
    // The header counts in 512-byte sectors. Slot 1 starts at sector 512 in this layout, so its
    // key material is at byte 262144.
    const size_t offset = (size_t)before.key_material_offset * 512;
    Bytes material(img.data.begin() + offset, img.data.begin() + offset + SLOT_BYTES);

    ASSERT_EQ(img.amend(block.get(), erase_opts(nullptr, 1), false, &error_abort), 0);

    // One header write and 40 passes over the key material. The header goes first, so the slot is
    // already marked disabled on the volume before its material is destroyed.
    ASSERT_EQ(img.writes.size(), 41u);
    EXPECT_EQ(img.writes[0].offset, 0u);
    EXPECT_EQ(img.writes[0].len, sizeof(YCryptoBlockLUKSHeader));
    for (size_t i = 1; i < img.writes.size(); i++) {
        EXPECT_EQ(img.writes[i].offset, offset);
        EXPECT_EQ(img.writes[i].len, SLOT_BYTES);
    }
    YCryptoBlockLUKSKeySlot after = slot(img, 1);
    // The LUKS1 marker of a disabled slot. Iterations and salt are cleared, while the material
    // offset and the stripe count stay, as they describe the place a later add will use.
    EXPECT_EQ(after.active, 0x0000DEADu);
    EXPECT_EQ(after.iterations, 0u);
    EXPECT_EQ(hex(after.salt, sizeof(after.salt)), std::string(64, '0'));
    EXPECT_EQ(after.key_material_offset, before.key_material_offset);
    EXPECT_EQ(after.stripes, 4000u);

    Bytes now(img.data.begin() + offset, img.data.begin() + offset + SLOT_BYTES);
    // After the last pass the area must hold neither the old material nor plain zeros.
    EXPECT_NE(now, material);
    EXPECT_NE(now, Bytes(SLOT_BYTES, 0));
    EXPECT_FALSE(opens(img, "pw1"));
    EXPECT_TRUE(opens(img, "pw0"));
}

TEST_F(LuksAmendTest, a_failed_calibration_fails_the_add_with_its_error)
{
    LuksImage img = volume(1);
    CryptoBlockPtr block(img.open("pw0", 0, &error_abort));
    // Takes over from the fixture's fast replacement once the volume exists and is open; building
    // it after this point would fail.
    FailingPbkdf2 failing;
    // An iteration time of 0 must reach the calibration and fail like 10 does. Both rounds use the
    // same block, so the second also shows that the first failure left it usable.
    for (int64_t iter_time : {0, 10}) {
        SCOPED_TRACE(iter_time);
        YCryptoBlockAmendOptionsLUKS o = add_opts("pw1", 1);
        o.iter_time = iter_time;
        Error *err = nullptr;
        EXPECT_EQ(img.amend(block.get(), o, false, &err), -1);
        EXPECT_EQ(take_error_with_hint(err), std::string(YCRYPTO_PBKDF_MSG_CPU_USAGE) + ": " +
                                                 g_strerror(EPERM) +
                                                 "|Failed to write to keyslot 1\n");
        // The calibration fails before anything is stored, so neither the image nor the block's
        // own slot entry may change.
        EXPECT_TRUE(img.writes.empty());
        EXPECT_FALSE(info_slot(block.get(), 1).active);
    }
}

TEST_F(LuksAmendTest, a_failed_store_puts_the_slot_entry_back)
{
    /* The header write of the add fails, then the key material write. */
    for (bool header : {true, false}) {
        SCOPED_TRACE(header ? "header write" : "key material write");
        LuksImage img = volume(1);
        const LuksImage pristine = img;
        CryptoBlockPtr block(img.open("pw0", 0, &error_abort));
        // The hook returns true for a write that is to fail. The header is the write at offset 0,
        // and every other write of an add goes to key material.
        img.fail_write = [header](size_t, const LuksWrite &w) {
            return header ? w.offset == 0 : w.offset != 0;
        };
        Error *err = nullptr;
        EXPECT_EQ(img.amend(block.get(), add_opts("pw1", 1), false, &err), -1);
        EXPECT_EQ(take_error_with_hint(err),
                  std::string(LUKS_IMAGE_MSG_WRITE) + "|Failed to write to keyslot 1\n");
        EXPECT_FALSE(info_slot(block.get(), 1).active);

        /* Still the only enabled slot: the erase is refused and writes nothing. */
        img.fail_write = nullptr;
        img.writes.clear();
        // Checks the block's own view of the slots: if slot 1 had stayed enabled in memory, slot 0
        // would no longer count as the last one and this erase would go through.
        EXPECT_EQ(img.amend(block.get(), erase_opts(nullptr, 0), false, &err), -1);
        EXPECT_EQ(take_error(err), ONLY_ACTIVE);
        EXPECT_TRUE(img.writes.empty());

        /* The next header written carries the old entry: disabled, zero salt. */
        ASSERT_EQ(img.amend(block.get(), add_opts("pw2", 2), false, &error_abort), 0);
        // The add to slot 2 writes the whole header from memory, so slot 1's entry in the image
        // now shows what the block kept. It must equal the entry from before the failed add, byte
        // for byte.
        YCryptoBlockLUKSKeySlot s1 = slot(img, 1), orig = slot(pristine, 1);
        EXPECT_EQ(memcmp(&s1, &orig, sizeof(s1)), 0);
    }
}

TEST_F(LuksAmendTest, a_failed_forced_add_over_an_enabled_slot_puts_its_entry_back)
{
    LuksImage img = volume(2);
    const YCryptoBlockLUKSKeySlot orig = slot(img, 1);
    CryptoBlockPtr block(img.open("pw0", 0, &error_abort));
    // Only the header write fails; writes to the key material go through, which is why the old
    // password is lost below even though the entry comes back.
    img.fail_write = [](size_t, const LuksWrite &w) { return w.offset == 0; };
    Error *err = nullptr;
    EXPECT_EQ(img.amend(block.get(), add_opts("pw3", 1), true, &err), -1);
    EXPECT_EQ(take_error_with_hint(err),
              std::string(LUKS_IMAGE_MSG_WRITE) + "|Failed to write to keyslot 1\n");
    // Here the old entry was an enabled one, so putting it back means enabled with the old
    // iteration count, not simply switched off.
    YCryptoBlockInfoLUKSSlot s = info_slot(block.get(), 1);
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.iters, (int64_t)orig.iterations);

    img.fail_write = nullptr;
    ASSERT_EQ(img.amend(block.get(), add_opts("pw2", 2), false, &error_abort), 0);
    YCryptoBlockLUKSKeySlot s1 = slot(img, 1);
    EXPECT_EQ(memcmp(&s1, &orig, sizeof(s1)), 0);
    /* The old key material is already overwritten: the force accepted that. */
    EXPECT_FALSE(opens(img, "pw1"));
    EXPECT_FALSE(opens(img, "pw3"));
    EXPECT_TRUE(opens(img, "pw2"));
}

// Opening with no secret and without I/O leaves the block with nothing to unlock the master key
// by, so an add can't get the key it has to store in the new slot.
TEST_F(LuksAmendTest, an_add_without_any_unlocking_secret_is_refused)
{
    LuksImage img = volume(1);
    CryptoBlockPtr block(img.open(nullptr, YCRYPTO_BLOCK_OPEN_NO_IO, &error_abort));
    Error *err = nullptr;
    EXPECT_EQ(img.amend(block.get(), add_opts("pw1"), false, &err), -1);
    EXPECT_EQ(take_error(err), "No secret to unlock the volume with: give 'secret' to add a "
                               "keyslot");
    EXPECT_TRUE(img.writes.empty());

    /* With one given, a volume opened without I/O takes the key too. */
    YCryptoBlockAmendOptionsLUKS o = add_opts("pw1");
    o.secret = const_cast<char *>("pw0");
    ASSERT_EQ(img.amend(block.get(), o, false, &error_abort), 0);
    EXPECT_TRUE(opens(img, "pw1"));
}

TEST_F(LuksAmendTest, an_erase_that_cannot_write_its_header_reports_that_first)
{
    LuksImage img = volume(2);
    CryptoBlockPtr block(img.open("pw0", 0, &error_abort));
    // Write 0 is the header, so write 5 is the fifth pass over the key material. Both fail, and
    // the header's failure is the one to be reported.
    img.fail_write = [](size_t index, const LuksWrite &) { return index == 0 || index == 5; };
    Error *err = nullptr;
    EXPECT_EQ(img.amend(block.get(), erase_opts(nullptr, 1), false, &err), -1);
    EXPECT_EQ(take_error_with_hint(err),
              std::string(LUKS_IMAGE_MSG_WRITE) + "|Failed to erase keyslot 1\n");
    /* The destruction went on after the header and stopped at the failed pass. */
    EXPECT_EQ(img.writes.size(), 6u);
}

} // namespace

} // namespace block_luks_amend_test
