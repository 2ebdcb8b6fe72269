/*
 * What the "luks" format driver tells its users.
 */
#ifndef BLOCK_CRYPTO_MESSAGES_H
#define BLOCK_CRYPTO_MESSAGES_H

/* Holds the help texts that the LUKS option tables show and, after them, the messages its error
   paths report, as inline constants so that all including files share one definition. */
inline constexpr char CRYPTO_HELP_KEY_SECRET[] =
    "ID of the secret that provides the keyslot passphrase";
inline constexpr char CRYPTO_HELP_SIZE[] = "Virtual disk size";
inline constexpr char CRYPTO_HELP_CIPHER_ALG[] = "Name of encryption cipher algorithm";
inline constexpr char CRYPTO_HELP_CIPHER_MODE[] = "Name of encryption cipher mode";
inline constexpr char CRYPTO_HELP_IVGEN_ALG[] = "Name of IV generator algorithm";
inline constexpr char CRYPTO_HELP_IVGEN_HASH_ALG[] = "Name of IV generator hash algorithm";
inline constexpr char CRYPTO_HELP_HASH_ALG[] = "Name of encryption hash algorithm";
inline constexpr char CRYPTO_HELP_ITER_TIME[] = "Time to spend in PBKDF in milliseconds";
inline constexpr char CRYPTO_HELP_DETACHED_HEADER[] = "Create a detached LUKS header";
/* This text and the three after it serve the amend options alone; the iteration time help above is
   shared by creation and amendment. */
inline constexpr char CRYPTO_HELP_STATE[] =
    "Select new state of affected keyslots (active/inactive)";
inline constexpr char CRYPTO_HELP_KEYSLOT[] = "Select a single keyslot to modify explicitly";
inline constexpr char CRYPTO_HELP_OLD_SECRET[] = "Select all keyslots that match this password";
inline constexpr char CRYPTO_HELP_NEW_SECRET[] =
    "New secret to set in the matching keyslots. Empty string to erase";

/* The driver reports this one with an errno, whose description is appended, so the text has no
   closing punctuation. */
inline constexpr char CRYPTO_ERR_READ_HEADER[] = "Could not read encryption header";
inline constexpr char CRYPTO_ERR_WRITE_HEADER[] = "Could not write encryption header";
inline constexpr char CRYPTO_ERR_TOO_LARGE[] = "The requested file size is too large";
inline constexpr char CRYPTO_ERR_NO_TARGET[] =
    "Either the parameter 'header' or 'file' must be specified";
inline constexpr char CRYPTO_ERR_PREALLOC_NO_FILE[] =
    "Parameter 'preallocation' requires 'file' to be specified for formatting LUKS disk";
/* A format string: each use must supply exactly one string argument for the %s. */
inline constexpr char CRYPTO_ERR_INVALID_VALUE[] = "invalid parameter value: %s";
inline constexpr char CRYPTO_ERR_MEASURE_LENGTH[] = "Unable to get image virtual_size";

#endif
