/*
 * The texts the encrypted-volume front end, its IV generators and its
 * format drivers report, shared with their tests; the arguments of each
 * format are listed above it.
 */
#ifndef CRYPTO_BLOCK_MESSAGES_H
#define CRYPTO_BLOCK_MESSAGES_H

#include <inttypes.h>

/* algorithm value */
inline constexpr char YCRYPTO_IVGEN_MSG_UNKNOWN[] = "Unknown block IV generator algorithm %d";

/* Takes no arguments, so the text cannot say which format was refused; YCRYPTO_BLOCK_MSG_NO_AMEND
   is the one that names it. */
inline constexpr char YCRYPTO_BLOCK_MSG_AMEND_FORMAT[] = "Cannot amend encryption format";
/* format name */
inline constexpr char YCRYPTO_BLOCK_MSG_NO_AMEND[] =
    "Crypto format %s doesn't support format options amendment";
/* format name */
inline constexpr char YCRYPTO_BLOCK_MSG_NO_DRIVER[] = "Crypto format %s is not supported";

/* option prefix (may be empty); qcow and luks */
inline constexpr char YCRYPTO_BLOCK_MSG_KEY_SECRET[] =
    "Parameter '%skey-secret' is required for cipher";

/* ---- luks: header check ---- */
inline constexpr char YCRYPTO_LUKS_MSG_NOT_LUKS[] = "Volume is not in LUKS format";
/* version */
inline constexpr char YCRYPTO_LUKS_MSG_VERSION[] = "LUKS version %u is not supported";
/* The field has 32 bytes, so a name of at most 31 characters leaves room for the NUL. Without one,
   a string read would run on into cipher_mode, the next field. */
inline constexpr char YCRYPTO_LUKS_MSG_CIPHER_NAME_NUL[] =
    "LUKS header cipher name is not NUL terminated";
/* Same 31-character limit as the cipher name; an unterminated mode would be read on into
   hash_spec. */
inline constexpr char YCRYPTO_LUKS_MSG_CIPHER_MODE_NUL[] =
    "LUKS header cipher mode is not NUL terminated";
/* hash_spec ends at byte 104, where payload_offset begins, so an unterminated read would pick up
   binary numbers as text. */
inline constexpr char YCRYPTO_LUKS_MSG_HASH_SPEC_NUL[] =
    "LUKS header hash spec is not NUL terminated";
/* The 592-byte header reaches into a second 512-byte sector, so a payload at sector 1 would start
   inside it. Offset 0 is different: it stands for a header kept in an image of its own. */
inline constexpr char YCRYPTO_LUKS_MSG_PAYLOAD_OVERLAP_HEADER[] =
    "LUKS payload is overlapping with the header";
/* Concerns mk_digest_iter, the count for the master-key digest. Each slot has its own count and
   its own text below. PBKDF2 is defined only for counts of at least 1. */
inline constexpr char YCRYPTO_LUKS_MSG_MK_ITER_ZERO[] = "LUKS key iteration count is zero";
/* slot, stripes, expected stripes */
inline constexpr char YCRYPTO_LUKS_MSG_SLOT_STRIPES[] =
    "Keyslot %zu is corrupted (stripes %d != %d)";
/* slot */
inline constexpr char YCRYPTO_LUKS_MSG_SLOT_STATE[] =
    "Keyslot %zu state (active/disable) is corrupted";
/* slot */
inline constexpr char YCRYPTO_LUKS_MSG_SLOT_ITER_ZERO[] = "Keyslot %zu iteration count is zero";
/* slot */
inline constexpr char YCRYPTO_LUKS_MSG_SLOT_OVERLAP_HEADER[] =
    "Keyslot %zu is overlapping with the LUKS header";
/* slot */
inline constexpr char YCRYPTO_LUKS_MSG_SLOT_OVERLAP_PAYLOAD[] =
    "Keyslot %zu is overlapping with the encrypted payload";
/* slot, later slot */
inline constexpr char YCRYPTO_LUKS_MSG_SLOTS_OVERLAP[] =
    "Keyslots %zu and %zu are overlapping in the header";

/* ---- luks: algorithm names ---- */
/* cipher mode text */
inline constexpr char YCRYPTO_LUKS_MSG_MODE_FORMAT[] =
    "Unexpected cipher mode string format '%s'";
/* LUKS cipher name, key size */
inline constexpr char YCRYPTO_LUKS_MSG_CIPHER_KEY_SIZE[] =
    "Algorithm '%s' with key size %d bytes not supported";
/* kind (one of the three below), name */
inline constexpr char YCRYPTO_LUKS_MSG_NAME_UNSUPPORTED[] = "%s '%s' not supported";
/* The three kinds fill the first %s of YCRYPTO_LUKS_MSG_NAME_UNSUPPORTED and open its sentence,
   hence the capital: "Hash algorithm 'foo' not supported". */
inline constexpr char YCRYPTO_LUKS_KIND_HASH[] = "Hash algorithm";
/* Goes with the name of the mode alone, whereas YCRYPTO_LUKS_MSG_MODE_FORMAT quotes the whole mode
   text. */
inline constexpr char YCRYPTO_LUKS_KIND_MODE[] = "Cipher mode";
inline constexpr char YCRYPTO_LUKS_KIND_IVGEN[] = "IV generator";
/* In a mode text such as "cbc-essiv:sha256" the hash follows the colon. ESSIV cannot do without
   it, because the digest of the volume key is the key of its IV cipher. */
inline constexpr char YCRYPTO_LUKS_MSG_IVGEN_HASH_MISSING[] =
    "Missing IV generator hash specification";
/* digest length */
inline constexpr char YCRYPTO_LUKS_MSG_ESSIV_AES[] =
    "No AES cipher with key size %zu available";
/* Takes the digest length as a size_t, like the AES text. Serpent keys are 16, 24 or 32 bytes, so
   a 20-byte SHA-1 digest fits none of them. */
inline constexpr char YCRYPTO_LUKS_MSG_ESSIV_SERPENT[] =
    "No Serpent cipher with key size %zu available";
/* Also takes the digest length as a size_t. A 64-byte SHA-512 digest, for example, is longer than
   the largest Twofish key, 32 bytes. */
inline constexpr char YCRYPTO_LUKS_MSG_ESSIV_TWOFISH[] =
    "No Twofish cipher with key size %zu available";
/* cipher algorithm */
inline constexpr char YCRYPTO_LUKS_MSG_ESSIV_CIPHER[] = "Cipher %s not supported with essiv";

/* ---- luks: creation ---- */
/* cipher algorithm */
inline constexpr char YCRYPTO_LUKS_MSG_ALGORITHM[] = "Algorithm '%s' not supported";
/* text */
inline constexpr char YCRYPTO_LUKS_MSG_CIPHER_NAME_LONG[] =
    "Cipher name '%s' is too long for LUKS header";
/* Takes the mode text. The limit counts the NUL: "cbc-essiv:sha256" needs 17 of the 32 bytes, and
   a text of 32 characters no longer fits. */
inline constexpr char YCRYPTO_LUKS_MSG_CIPHER_MODE_LONG[] =
    "Cipher mode '%s' is too long for LUKS header";
/* Takes the hash name, which has to fit hash_spec with its NUL, so 31 characters at most. */
inline constexpr char YCRYPTO_LUKS_MSG_HASH_NAME_LONG[] =
    "Hash name '%s' is too long for LUKS header";
/* count */
inline constexpr char YCRYPTO_LUKS_MSG_ITERS_SCALE[] =
    "PBKDF iterations %llu too large to scale";
/* iterations, limit */
inline constexpr char YCRYPTO_LUKS_MSG_ITERS_LARGE[] = "PBKDF iterations %llu larger than %u";

/* ---- luks: unlocking ---- */
inline constexpr char YCRYPTO_LUKS_MSG_BAD_PASSWORD[] =
    "Invalid password, cannot unlock any keyslot";

/* ---- luks: key-slot amendment ---- */
inline constexpr char YCRYPTO_LUKS_MSG_NEW_SECRET_REQUIRED[] =
    "'new-secret' is required to activate a keyslot";
/* Activation uses 'new-secret' for the slot and 'secret' to unlock the volume; an old password
   only serves to pick slots for erasing. */
inline constexpr char YCRYPTO_LUKS_MSG_OLD_SECRET_ON_ADD[] =
    "'old-secret' must not be given when activating keyslots";
/* keyslot as given, last slot */
inline constexpr char YCRYPTO_LUKS_MSG_ADD_KEYSLOT_RANGE[] =
    "Invalid keyslot %" PRId64 " specified, must be between 0 and %u";
/* Names no slot because none of the eight is free; a request for one particular active slot has
   the next text instead. */
inline constexpr char YCRYPTO_LUKS_MSG_ALL_IN_USE[] =
    "Can't add a keyslot - all keyslots are in use";
/* slot */
inline constexpr char YCRYPTO_LUKS_MSG_OVERWRITE_ACTIVE[] =
    "Refusing to overwrite active keyslot %i - please erase it first";
/* A new slot holds another copy of the existing master key, so an existing slot must be unlocked
   before one can be added. */
inline constexpr char YCRYPTO_LUKS_MSG_NO_UNLOCK_SECRET[] =
    "No secret to unlock the volume with: give 'secret' to add a keyslot";
/* The hint texts end in a newline, unlike the error messages; keep it when changing them. */
inline constexpr char YCRYPTO_LUKS_HINT_MASTER_KEY[] = "Failed to retrieve the master key\n";
/* slot */
inline constexpr char YCRYPTO_LUKS_HINT_WRITE_SLOT[] = "Failed to write to keyslot %i\n";
/* An erased slot holds no key, so there is nothing a new password could protect. */
inline constexpr char YCRYPTO_LUKS_MSG_NEW_SECRET_ON_ERASE[] =
    "'new-secret' must not be given when erasing keyslots";
/* The iteration time sets the PBKDF2 cost of a slot being written, and erasing derives no new slot
   key. */
inline constexpr char YCRYPTO_LUKS_MSG_ITER_TIME_ON_ERASE[] =
    "'iter-time' must not be given when erasing keyslots";
/* 'secret' is for unlocking the volume when adding a slot; the password that selects slots to
   erase is 'old-secret'. */
inline constexpr char YCRYPTO_LUKS_MSG_SECRET_ON_ERASE[] =
    "'secret' must not be given when erasing keyslots";
/* keyslot as given, last slot */
inline constexpr char YCRYPTO_LUKS_MSG_ERASE_KEYSLOT_RANGE[] =
    "Invalid keyslot %" PRId64 " specified, must be between 0 and %i";
/* slot */
inline constexpr char YCRYPTO_LUKS_MSG_OLD_PASSWORD_SLOT[] =
    "Given keyslot %i doesn't contain the given old password for erase operation";
/* slot; the text ends with a blank */
inline constexpr char YCRYPTO_LUKS_MSG_ALREADY_ERASED[] =
    "Given keyslot %i is already erased (inactive) ";
/* slot */
inline constexpr char YCRYPTO_LUKS_MSG_ONLY_ACTIVE[] =
    "Attempt to erase the only active keyslot %i which will erase all the data in the image "
    "irreversibly - refusing operation";
/* slot */
inline constexpr char YCRYPTO_LUKS_HINT_ERASE_SLOT[] = "Failed to erase keyslot %i\n";
/* For erasing by password with no slot named; a mismatch on a given slot is reported by
   YCRYPTO_LUKS_MSG_OLD_PASSWORD_SLOT. */
inline constexpr char YCRYPTO_LUKS_MSG_NO_MATCH[] =
    "No keyslots match given (old) password for erase operation";
/* Several slots may share a password. If slots 0 and 3 are the only active ones and both match,
   erasing them would destroy every stored copy of the master key. */
inline constexpr char YCRYPTO_LUKS_MSG_ALL_MATCH[] =
    "All the active keyslots match the (old) password that was given and erasing them will "
    "erase all the data in the image irreversibly - refusing operation";
/* slot */
inline constexpr char YCRYPTO_LUKS_HINT_ERASE_SLOT_ZU[] = "Failed to erase keyslot %zu\n";
/* Covers a request with neither a slot index nor an old password, which leaves nothing to select
   slots by. */
inline constexpr char YCRYPTO_LUKS_MSG_ERASE_WHAT[] =
    "To erase keyslot(s), either explicit keyslot index or the password currently contained "
    "in them must be given";

#endif
