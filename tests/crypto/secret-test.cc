/*
 * Secrets: values from inline data, files and kernel keys (added by the
 * keyutils keyctl peer), raw and base64, values encrypted by the openssl
 * peer under another secret, the lookups, every completion failure with its
 * message, and the kernel key read when the key changes between the two
 * reads (staged through the host seam).
 *
 * Keys: the test process joins a session keyring of its own, which the
 * keyctl peers inherit, so the keys they add are possessed and readable
 * here. Every test leaves the "objects" container as empty as it found it.
 */
#include "crypto/secret_common.h"

#include <errno.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/secret-messages.h"
#include "crypto/secret.h"
#include "crypto/secret_keyring.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/host-os.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom.h"
#include "util/base64-messages.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/ydict.h"
#include "yom/object-messages.h"
#include "yom/user-creatable.h"

namespace secret_test {

namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

/* A subtype that forgets to say where its data comes from. */
#define TYPE_TEST_SECRET_NOLOAD "test-secret-noload"

// The type info sets no class initialiser, so this type has no load_data method of its own; the
// "no load_data" case below expects creation to fail on that. It adds no fields, hence the
// parent's instance size.
void register_noload_type(void)
{
    static const TypeInfo info = {
        .name = TYPE_TEST_SECRET_NOLOAD,
        .parent = TYPE_YCRYPTO_SECRET_COMMON,
        .instance_size = sizeof(YCryptoSecretCommon),
    };
    type_register_static(&info);
}

// Hooks the registration into the object-type initialisation, because the failure table creates
// the type by its name.
module_init(register_noload_type, MODULE_INIT_OBJECT_TYPE)

    std::string b64(const std::string &bytes)
{
    // The returned std::string is built before g_autofree releases the text.
    g_autofree char *text = g_base64_encode((const guchar *)bytes.data(), bytes.size());
    return text;
}

std::string b64(const Bytes &bytes)
{
    return b64(std::string(bytes.begin(), bytes.end()));
}

/* AES-256-CBC without padding, for ciphertexts with a chosen last plaintext byte. */
std::string encrypt_nopad(const Bytes &key, const Bytes &iv, const std::string &plain)
{
    // The length of plain must be a multiple of 16, since nothing is padded here. The caller
    // writes the padding bytes by hand, which lets a test choose values that a normal encryption
    // would not produce.
    YCryptoCipher *c = ycrypto_cipher_new(YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_CBC,
                                          key.data(), key.size(), &error_abort);
    ycrypto_cipher_setiv(c, iv.data(), iv.size(), &error_abort);
    // CBC without padding gives as many bytes as it takes.
    std::string out(plain.size(), '\0');
    ycrypto_cipher_encrypt(c, plain.data(), out.data(), plain.size(), &error_abort);
    ycrypto_cipher_free(c);
    return out;
}

/* Creates a secret filed under "objects" with properties given as text. */
bool add_secret(const char *type, const char *id, const Props &props, Error **errp)
{
    // Values travel as strings, and the keyval visitor converts them to each property's type, such
    // as "123" to the integer serial. Returns false with errp set when creation or completion
    // fails.
    YDict *dict = ydict_new();
    for (const auto &[name, value] : props) {
        ydict_put_str(dict, name.c_str(), value.c_str());
    }
    Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(dict));
    Object *obj = user_creatable_add_type(type, id, dict, v, errp);
    visit_free(v);
    ydict_unref(dict);
    // The container keeps a successfully filed object alive, so the reference held here can go.
    // Afterwards obj is just compared with null, not dereferenced.
    object_unref(obj);
    return obj != nullptr;
}

// Null when nothing is filed under the id. The callers do not unref the result, so it is valid as
// long as the object stays filed.
Object *filed(const char *id)
{
    return object_resolve_path_component(object_get_objects_root(), id);
}

/* The value by the plain lookup, checking the zero byte after it. */
std::string lookup(const char *id)
{
    // A failed lookup goes to error_abort, so this helper is for secrets that must exist and have
    // a value. The result is built by length, which keeps zero bytes inside the value.
    uint8_t *data = nullptr;
    size_t len = 0;
    if (ycrypto_secret_lookup(id, &data, &len, &error_abort) < 0) {
        return "<failed>";
    }
    // Reading one byte past len is valid because the lookup promises a zero byte there that is not
    // counted.
    EXPECT_EQ(data[len], 0) << id;
    std::string value((const char *)data, len);
    g_free(data);
    return value;
}

// Gives each test an empty "objects" container and removes what it added. Secrets refer to each
// other by id in that container, so a leftover from one test could change the outcome of the next.
class SecretTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        // A fatal failure in SetUp() keeps the test body from running on top of foreign objects.
        ASSERT_EQ(objects_count(), 0);
    }

    void TearDown() override
    {
        for (const std::string &id : ids_) {
            // An id may be recorded without an object behind it, when its creation failed or the
            // test removed it.
            if (filed(id.c_str())) {
                object_unparent(filed(id.c_str()));
            }
        }
        // Also catches objects that were filed without being recorded in ids_.
        EXPECT_EQ(objects_count(), 0);
    }

    /* Adds a secret that must complete; removed at the end of the test. */
    void add(const char *type, const char *id, const Props &props)
    {
        // Recorded before the attempt, so that TearDown() cleans up however the creation ends.
        ids_.push_back(id);
        Error *err = nullptr;
        // The assertion returns from add() alone; the calling test goes on. The message, and with
        // it take_error(), is evaluated only on failure.
        ASSERT_TRUE(add_secret(type, id, props, &err)) << take_error(err);
    }

    void add(const char *id, const Props &props) { add(TYPE_YCRYPTO_SECRET, id, props); }

    // The id must be filed. An id recorded in ids_ may stay there, because TearDown() looks it up
    // again.
    void remove(const char *id) { object_unparent(filed(id)); }

    static int objects_count()
    {
        int n = 0;
        object_child_foreach(
            object_get_objects_root(),
            [](Object *, void *opaque) {
                (*(int *)opaque)++;
                // Zero lets the iteration go on to the next child.
                return 0;
            },
            &n);
        return n;
    }

    // Ids to remove in TearDown(). Tests that file an object without add() push its id themselves
    // or remove the object on their own.
    std::vector<std::string> ids_;
};

// Callers own what a lookup returns and may overwrite it. The two copies must therefore differ
// from each other and from the stored value, and a change to one must not reach the secret.
TEST_F(SecretTest, lookup_returns_a_fresh_copy_with_a_zero_byte_after_the_value)
{
    add("sec0", {{"data", "abc"}});

    uint8_t *a = nullptr, *b = nullptr;
    size_t alen = 0, blen = 0;
    ASSERT_EQ(ycrypto_secret_lookup("sec0", &a, &alen, &error_abort), 0);
    ASSERT_EQ(ycrypto_secret_lookup("sec0", &b, &blen, &error_abort), 0);
    EXPECT_EQ(alen, 3u);
    // Four bytes are compared although the length is 3, which takes in the zero byte after the
    // value.
    EXPECT_EQ(std::string((char *)a, 4), std::string("abc\0", 4));
    EXPECT_NE(a, b);
    EXPECT_NE(a, YCRYPTO_SECRET_COMMON(filed("sec0"))->value);
    a[0] = 'X';
    EXPECT_EQ(lookup("sec0"), "abc");
    g_free(a);
    g_free(b);
}

TEST_F(SecretTest, inline_and_file_data_in_both_formats)
{
    TempDir dir;
    // Starts with a zero byte, so code that treated the value as a C string would see it as empty.
    const std::string binary("\x00\xff\x01zz", 5);
    const std::string raw_file = dir.path("raw"), b64_file = dir.path("b64");
    ASSERT_TRUE(g_file_set_contents(raw_file.c_str(), binary.data(), binary.size(), nullptr));
    // The trailing newline is what command-line tools usually leave in a base64 file; decoding
    // must ignore it. A length of -1 writes up to the terminating zero, which is fine for base64
    // text.
    ASSERT_TRUE(
        g_file_set_contents(b64_file.c_str(), (b64(binary) + "\n").c_str(), -1, nullptr));

    // "aGVsbG8=" decodes to "hello", also when newlines split it. An empty value is valid here,
    // while the failure table further down refuses an empty ciphertext.
    struct Case {
        const char *id;
        Props props;
        std::string value;
    } cases[] = {
        {"inline-raw", {{"data", "hello world"}}, "hello world"},
        {"inline-raw-empty", {{"data", ""}}, ""},
        {"inline-b64", {{"data", "aGVsbG8="}, {"format", "base64"}}, "hello"},
        {"inline-b64-lines", {{"data", "aGVs\nbG8=\n"}, {"format", "base64"}}, "hello"},
        {"file-raw", {{"file", raw_file}}, binary},
        {"file-b64", {{"file", b64_file}, {"format", "base64"}}, binary},
    };
    for (const Case &c : cases) {
        add(c.id, c.props);
        EXPECT_EQ(lookup(c.id), c.value) << c.id;
    }
}

TEST_F(SecretTest, created_from_object_options_text)
{
    // The same creation from one option string, where the first word names the type. c2VjcmV0 is
    // base64 for "secret".
    ASSERT_TRUE(user_creatable_add_from_str("secret,id=opt0,data=c2VjcmV0,format=base64",
                                            &error_abort));
    EXPECT_EQ(lookup("opt0"), "secret");
    // Deleted by id here, since this object did not go through add() and is not in ids_.
    EXPECT_TRUE(user_creatable_del("opt0", &error_abort));
}

TEST_F(SecretTest, utf8_lookup_refuses_values_the_plain_lookup_returns)
{
    // Why the last three fail: e4 opens a multi-byte sequence but "s" does not continue it, c3
    // lacks its second byte, and a zero byte would cut short the C string that the UTF-8 lookup
    // returns.
    struct Case {
        const char *id;
        std::string value;
        bool utf8;
    } cases[] = {
        {"ascii", "plain text", true},
        {"accents", "p\xc3\xa4ssw\xc3\xb6rd", true},
        {"latin1", "p\xe4ssword", false},
        {"truncated", "ab\xc3", false},
        {"zero-inside", std::string("a\0b", 3), false},
    };
    for (const Case &c : cases) {
        // Stored as base64, because the property itself is text and could not carry a zero byte.
        add(c.id, {{"data", b64(c.value)}, {"format", "base64"}});
        EXPECT_EQ(lookup(c.id), c.value) << c.id;

        Error *err = nullptr;
        g_autofree char *text = ycrypto_secret_lookup_as_utf8(c.id, &err);
        if (c.utf8) {
            EXPECT_EQ(take_error(err), TEST_NO_ERROR) << c.id;
            EXPECT_STREQ(text, c.value.c_str());
        } else {
            EXPECT_EQ(text, nullptr) << c.id;
            EXPECT_EQ(take_error(err),
                      std::string("Data from secret ") + c.id + " is not valid UTF-8");
        }
    }
}

TEST_F(SecretTest, base64_lookup_encodes_the_value)
{
    // These bytes encode to both "+" and "/", which tells the standard base64 alphabet from the
    // URL-safe one.
    const std::string value("\x01\x02\xfe\xff", 4);
    add("bin", {{"data", b64(value)}, {"format", "base64"}});
    g_autofree char *text = ycrypto_secret_lookup_as_base64("bin", &error_abort);
    EXPECT_STREQ(text, "AQL+/w==");

    Error *err = nullptr;
    EXPECT_EQ(ycrypto_secret_lookup_as_base64("absent", &err), nullptr);
    EXPECT_EQ(take_error(err), "No secret with id 'absent'");
}

// The ciphertexts come from another implementation, so an error shared by this library's own
// encryption and decryption cannot hide. Each plaintext is tried as inline base64 and as a raw
// file.
TEST_F(SecretTest, openssl_encrypted_values_decrypt_through_the_key_secret)
{
    REQUIRE_PEER("openssl");
    TempDir dir;
    Bytes key = random_bytes(32), iv = random_bytes(16);
    add("master", {{"data", b64(key)}, {"format", "base64"}});

    // The padding is 1 to 16 bytes, each holding the padding's length: 15 bytes of text get one
    // 01, while 16 bytes get a further block of sixteen 10 bytes (hex).
    const std::string plains[] = {
        "",                 /* one block of padding only */
        "fifteen bytes!!",  /* one byte of padding */
        "sixteen bytes!!!", /* a whole block of padding */
        "p\xc3\xa4ssphrase of a volume, 40 bytes...",
    };
    int n = 0;
    for (const std::string &plain : plains) {
        SCOPED_TRACE("plaintext '" + plain + "'");
        const std::string id_b64 = "enc-b64-" + std::to_string(n);
        const std::string id_raw = "enc-raw-" + std::to_string(n);
        // The counter moves on here, after both ids have used it; an earlier increment would let
        // names and file drift apart.
        const std::string out = dir.path("enc" + std::to_string(n++));

        // With key and IV given in hex, openssl derives nothing from a password and writes no salt
        // header, so its output is the bare ciphertext. -a -A makes it base64 on a single line.
        PeerResult r = run_peer(
            {"openssl", "enc", "-aes-256-cbc", "-K", hex(key), "-iv", hex(iv), "-a", "-A"},
            {.input = plain});
        ASSERT_TRUE(r.ok()) << r;
        // Drops trailing newlines. If nothing else were there, npos + 1 would be 0 and the text
        // empty.
        std::string text = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
        add(id_b64.c_str(),
            {{"data", text}, {"format", "base64"}, {"keyid", "master"}, {"iv", b64(iv)}});
        EXPECT_EQ(lookup(id_b64.c_str()), plain);

        // Raw ciphertext may contain zero bytes, so it goes through a file and not through the
        // textual "data" property.
        r = run_peer(
            {"openssl", "enc", "-aes-256-cbc", "-K", hex(key), "-iv", hex(iv), "-out", out},
            {.input = plain});
        ASSERT_TRUE(r.ok()) << r;
        add(id_raw.c_str(), {{"file", out}, {"keyid", "master"}, {"iv", b64(iv)}});
        EXPECT_EQ(lookup(id_raw.c_str()), plain);
    }
}

// The last decrypted byte says how many bytes to drop. 0 drops none and keeps all 16; 16 drops the
// whole block and leaves an empty value; 3 drops three of the four 03 bytes, so 29 of 32 remain.
// The padding bytes before the last one are not what decides here.
TEST_F(SecretTest, padding_byte_zero_keeps_every_decrypted_byte)
{
    Bytes key = random_bytes(32), iv = random_bytes(16);
    add("master", {{"data", b64(key)}, {"format", "base64"}});

    struct Case {
        const char *id;
        std::string plain, value;
    } cases[] = {
        {"pad0", std::string("0123456789abcde\0", 16), std::string("0123456789abcde\0", 16)},
        {"pad16", std::string(16, '\x10'), ""},
        {"pad3", std::string("two blocks of data, thirteen\x03\x03\x03\x03", 32),
         "two blocks of data, thirteen\x03"},
    };
    for (const Case &c : cases) {
        add(c.id, {{"data", b64(encrypt_nopad(key, iv, c.plain))},
                   {"format", "base64"},
                   {"keyid", "master"},
                   {"iv", b64(iv)}});
        EXPECT_EQ(lookup(c.id), c.value) << c.id;
    }
}

TEST_F(SecretTest, every_completion_failure_has_its_message_and_files_nothing)
{
    TempDir dir;
    Bytes key = random_bytes(32), iv = random_bytes(16);
    const std::string iv64 = b64(iv);
    // The one usable key; the next two miss the required 32 bytes by one on either side.
    add("key32", {{"data", b64(key)}, {"format", "base64"}});
    add("key31", {{"data", std::string(31, 'k')}});
    add("key33", {{"data", std::string(33, 'k')}});
    // Filed without add(), so the id is recorded by hand for TearDown().
    ids_.push_back("notsecret");
    // A container is an object like any other but not a secret, which separates "wrong type" from
    // "no such id".
    object_property_add_new_container(object_get_objects_root(), "notsecret");
    /* A secret that never completed, so never stored a value. */
    ids_.push_back("nodata");
    // object_new() and object_property_add_child() skip the completion step that
    // user_creatable_add_type() performs, which is where a secret loads its value.
    Object *nodata = object_new(TYPE_YCRYPTO_SECRET);
    object_property_add_child(object_get_objects_root(), "nodata", nodata);
    // The parent's child property holds its own reference, so the object lives on after this one
    // is dropped.
    object_unref(nodata);

    const std::string missing = dir.path("missing");
    GError *gerr = nullptr;
    gchar *contents = nullptr;
    gsize len = 0;
    // Reads the missing file with the same GLib call to learn its exact error text, which depends
    // on the system and its language and so cannot be written into the table.
    ASSERT_FALSE(g_file_get_contents(missing.c_str(), &contents, &len, &gerr));
    const std::string no_file = std::string("Unable to read ") + missing + ": " + gerr->message;
    g_error_free(gerr);

    // Properties that are right in all but the padding, so such a case can fail on nothing but the
    // last decrypted byte. It refers to key, iv and iv64 by reference.
    auto encrypted = [&](const std::string &plain) {
        return Props{{"data", b64(encrypt_nopad(key, iv, plain))},
                     {"format", "base64"},
                     {"keyid", "key32"},
                     {"iv", iv64}};
    };
    // One full block whose last byte is 0x11, or 17: one more than the largest padding a 16-byte
    // block can have.
    const std::string last17 = std::string(15, 'x') + "\x11";

    // The expected messages also pin the order of the checks. In the key and IV cases the data "x"
    // is no valid ciphertext either, yet the complaint must be about the key or the IV, so those
    // are examined first. Moving a check in the implementation can change which message appears.
    struct Case {
        const char *what;
        const char *type;
        Props props;
        std::string message;
    } cases[] = {
        {"key secret absent",
         TYPE_YCRYPTO_SECRET,
         {{"data", "x"}, {"keyid", "nope"}, {"iv", iv64}},
         "No secret with id 'nope'"},
        {"key not a secret",
         TYPE_YCRYPTO_SECRET,
         {{"data", "x"}, {"keyid", "notsecret"}, {"iv", iv64}},
         "Object with id 'notsecret' is not a secret"},
        {"key without data",
         TYPE_YCRYPTO_SECRET,
         {{"data", "x"}, {"keyid", "nodata"}, {"iv", iv64}},
         "Secret with id 'nodata' has no data"},
        {"key of 31 bytes",
         TYPE_YCRYPTO_SECRET,
         {{"data", "x"}, {"keyid", "key31"}, {"iv", iv64}},
         "Key should be 32 bytes in length"},
        {"key of 33 bytes",
         TYPE_YCRYPTO_SECRET,
         {{"data", "x"}, {"keyid", "key33"}, {"iv", iv64}},
         "Key should be 32 bytes in length"},
        {"no IV",
         TYPE_YCRYPTO_SECRET,
         {{"data", "x"}, {"keyid", "key32"}},
         "IV is required to decrypt secret"},
        {"IV not base64",
         TYPE_YCRYPTO_SECRET,
         {{"data", "x"}, {"keyid", "key32"}, {"iv", "not*base64"}},
         "Base64 data contains invalid characters"},
        {"IV of 12 bytes",
         TYPE_YCRYPTO_SECRET,
         {{"data", "x"}, {"keyid", "key32"}, {"iv", b64(random_bytes(12))}},
         "IV should be 16 bytes in length not 12"},
        {"last byte 17", TYPE_YCRYPTO_SECRET, encrypted(last17),
         "Incorrect number of padding bytes (17) found on decrypted data"},
        {"last byte 255", TYPE_YCRYPTO_SECRET, encrypted(std::string(31, 'y') + "\xff"),
         "Incorrect number of padding bytes (255) found on decrypted data"},
        {"ciphertext of 15 bytes",
         TYPE_YCRYPTO_SECRET,
         {{"data", b64(random_bytes(15))},
          {"format", "base64"},
          {"keyid", "key32"},
          {"iv", iv64}},
         "Length 15 must be a multiple of block size 16"},
        {"ciphertext empty",
         TYPE_YCRYPTO_SECRET,
         {{"data", ""}, {"keyid", "key32"}, {"iv", iv64}},
         "Encrypted secret data is empty"},
        {"ciphertext not base64",
         TYPE_YCRYPTO_SECRET,
         {{"data", "ab$c"}, {"format", "base64"}, {"keyid", "key32"}, {"iv", iv64}},
         "Base64 data contains invalid characters"},
        {"data not base64",
         TYPE_YCRYPTO_SECRET,
         {{"data", "top secret"}, {"format", "base64"}},
         "Base64 data contains invalid characters"},
        {"file and data",
         TYPE_YCRYPTO_SECRET,
         {{"data", "x"}, {"file", missing}},
         "'file' and 'data' are mutually exclusive"},
        {"neither file nor data",
         TYPE_YCRYPTO_SECRET,
         {},
         "Either 'file' or 'data' must be provided"},
        {"file missing", TYPE_YCRYPTO_SECRET, {{"file", missing}}, no_file},
        {"serial 0",
         TYPE_YCRYPTO_SECRET_KEYRING,
         {{"serial", "0"}},
         "'serial' should not be equal to 0"},
        {"no serial", TYPE_YCRYPTO_SECRET_KEYRING, {}, "'serial' parameter must be provided"},
        {"no load_data",
         TYPE_TEST_SECRET_NOLOAD,
         {},
         "test-secret-noload provides no 'load_data' method'"},
    };
    // The id "s" serves all cases, which works because a failed creation leaves nothing filed
    // under it.
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_FALSE(add_secret(c.type, "s", c.props, &err)) << c.what;
        EXPECT_EQ(take_error(err), c.message) << c.what;
        EXPECT_EQ(filed("s"), nullptr) << c.what;
    }

    /* Lookups of what is not a usable secret fail the same way. */
    const std::pair<const char *, std::string> lookups[] = {
        {"nope", "No secret with id 'nope'"},
        {"notsecret", "Object with id 'notsecret' is not a secret"},
        {"nodata", "Secret with id 'nodata' has no data"},
    };
    for (const auto &[id, message] : lookups) {
        uint8_t *data = nullptr;
        size_t len = 0;
        Error *err = nullptr;
        EXPECT_EQ(ycrypto_secret_lookup(id, &data, &len, &err), -1);
        EXPECT_EQ(take_error(err), message);
        // The output pointer must stay null on failure, so the caller has nothing to free.
        EXPECT_EQ(data, nullptr);
    }
}

// Properties are inputs to completion. They can be read or set later, but doing so does not load
// the secret again.
TEST_F(SecretTest, properties_read_back_except_the_inline_value)
{
    add("props", {{"data", "c2VjcmV0"}, {"format", "base64"}});
    Object *obj = filed("props");

    EXPECT_EQ(object_property_get_enum(obj, "format", "YCryptoSecretFormat", &error_abort),
              YCRYPTO_SECRET_FORMAT_BASE64);
    /* An unset string reads as the empty one. */
    g_autofree char *keyid = object_property_get_str(obj, "keyid", &error_abort);
    EXPECT_STREQ(keyid, "");

    /* The inline data is the value itself: it is never shown. */
    Error *err = nullptr;
    EXPECT_EQ(object_property_get_str(obj, "data", &err), nullptr);
    EXPECT_EQ(take_error(err), "Property 'secret.data' is not readable");

    /* Later settings are stored, the value stays what completion loaded. */
    object_property_set_str(obj, "data", "b3RoZXI=", &error_abort);
    // The setter stores the text unchecked: AAAA decodes to three bytes and would be refused as an
    // IV during completion.
    object_property_set_str(obj, "iv", "AAAA", &error_abort);
    object_property_set_str(obj, "file", "/nowhere", &error_abort);
    g_autofree char *iv = object_property_get_str(obj, "iv", &error_abort);
    g_autofree char *file = object_property_get_str(obj, "file", &error_abort);
    EXPECT_STREQ(iv, "AAAA");
    EXPECT_STREQ(file, "/nowhere");
    EXPECT_EQ(lookup("props"), "secret");
}

/* ---- Kernel keys ---- */

/*
 * A session keyring of this process's own, inherited by the keyctl peers;
 * empty when the kernel allows it, else why not.
 */
std::string join_session_keyring(void)
{
    // Initialised once per process. Joining again would start a further keyring and cut the
    // process off from keys added to the first one, so later calls just return the stored outcome.
    static const std::string why = [] {
        if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) {
            return std::string("cannot join a session keyring: ") + g_strerror(errno);
        }
        return std::string();
    }();
    return why;
}

/* The serial keyctl printed for the key it added. */
int32_t keyctl_serial(const PeerResult &r)
{
    // Returns 0 when keyctl failed. No secret accepts that serial, so callers test for it before
    // going on. std::stol() stops at the newline after the number.
    EXPECT_TRUE(r.ok()) << r;
    return r.ok() ? (int32_t)std::stol(r.out) : 0;
}

// For tests that need real kernel keys; those that stage keyctl through the host seam use
// SecretTest and run without the tool or a keyring.
class SecretKeyringTest : public SecretTest {
protected:
    void SetUp() override
    {
        SecretTest::SetUp();
        REQUIRE_PEER("keyctl");
        // Must happen before a peer adds a key: a child process inherits the session keyring that
        // its parent has when it starts.
        std::string why = join_session_keyring();
        if (!why.empty()) {
            PEER_MISSING(why);
        }
    }
};

TEST_F(SecretKeyringTest, key_added_by_keyctl_is_the_value)
{
    // 13 bytes including a zero, so the length must come from the kernel and not from the content.
    const std::string binary("\xff\x00\xfe key bytes", 13);
    struct Case {
        const char *id;
        std::string payload;
        const char *format;
        std::string value;
    } cases[] = {
        {"kr-raw", "passphrase of a volume", "raw", "passphrase of a volume"},
        {"kr-binary", binary, "raw", binary},
        {"kr-b64", b64(binary), "base64", binary},
    };
    for (const Case &c : cases) {
        std::string name = std::string("yova-test-") + c.id;
        // padd takes the payload from standard input, which can carry the zero byte that a
        // command-line argument cannot. "@s" is the session keyring shared with this process.
        int32_t serial = keyctl_serial(
            run_peer({"keyctl", "padd", "user", name, "@s"}, {.input = c.payload}));
        ASSERT_NE(serial, 0);
        add(TYPE_YCRYPTO_SECRET_KEYRING, c.id,
            {{"serial", std::to_string(serial)}, {"format", c.format}});
        EXPECT_EQ(lookup(c.id), c.value) << c.id;
        EXPECT_EQ(object_property_get_int(filed(c.id), "serial", &error_abort), serial);
        // Unlinked so that keys do not pile up in the keyring, which lasts as long as the process.
        EXPECT_TRUE(run_peer({"keyctl", "unlink", std::to_string(serial), "@s"}).ok());
    }
}

TEST_F(SecretKeyringTest, key_of_zero_length_is_refused)
{
    /* A user key cannot be empty; an empty keyring reads as zero bytes. */
    int32_t serial = keyctl_serial(run_peer({"keyctl", "newring", "yova-test-empty", "@s"}));
    ASSERT_NE(serial, 0);

    Error *err = nullptr;
    EXPECT_FALSE(add_secret(TYPE_YCRYPTO_SECRET_KEYRING, "empty",
                            {{"serial", std::to_string(serial)}}, &err));
    // The message shows the serial as eight hex digits, padded with zeros. No system call fails
    // here; ENODATA stands for the zero length.
    g_autofree char *expected = g_strdup_printf("Unable to read serial key %08x: %s",
                                                (unsigned)serial, g_strerror(ENODATA));
    EXPECT_EQ(take_error(err), expected);
    EXPECT_EQ(filed("empty"), nullptr);
    EXPECT_TRUE(run_peer({"keyctl", "unlink", std::to_string(serial), "@s"}).ok());
}

/*
 * A kernel staged through the host seam: each KEYCTL_READ answers with the
 * next length of the script (-1 with the given errno for a failure), copies
 * what fits of a key of that length, and checks that the caller never
 * offers more room than its buffer has.
 */
struct StagedKey {
    // One entry per expected call, size queries and reads alike: {4, 4} is a query answered with 4
    // and then a read of 4 bytes. A negative entry makes that call fail.
    std::vector<long> lengths;
    int err = 0;
    // Calls answered so far, and thus the index of the next entry in lengths.
    size_t calls = 0;
    // The length given by the previous call. At -1 it matches no buffer size, so a read without a
    // size query before it fails the check.
    long last_length = -1;
};

// A global, because the keyctl hook is a plain function pointer with no argument for user data. It
// points at a local of the running case and is cleared when the case ends.
StagedKey *staged;

long staged_keyctl(int op, unsigned long serial, unsigned long buf, unsigned long buflen,
                   unsigned long)
{
    EXPECT_EQ(op, KEYCTL_READ);
    EXPECT_EQ((int32_t)serial, 123);
    StagedKey *s = staged;
    // Running past the script records a failure and returns an error, so a loop that reads too
    // often ends here and does not index beyond the vector.
    if (s->calls >= s->lengths.size()) {
        ADD_FAILURE() << "more reads than staged";
        errno = EIO;
        return -1;
    }
    long len = s->lengths[s->calls++];
    if (len < 0) {
        errno = s->err;
        return -1;
    }
    // A null buffer is the size query; the same operation with a buffer is the read.
    if (buf) {
        /* Read into a buffer sized by the previous answer. */
        EXPECT_EQ((long)buflen, s->last_length);
        // Copies no more than fits. A key of 8 bytes read into 4 delivers "abcd".
        for (unsigned long i = 0; i < (unsigned long)len && i < buflen; i++) {
            ((char *)buf)[i] = (char)('a' + i);
        }
    }
    s->last_length = len;
    // Returns the key's full length even if less was copied, as the kernel does. That is how the
    // caller notices that the key has grown.
    return len;
}

// The secret asks for the size, then reads. In {4, 8, 8, 8} the read reports 8 for a 4-byte
// buffer, so both steps are repeated and give "abcdefgh". In {8, 3} the shorter answer fits and is
// taken as it is. In {1, 2, 2, 3, 3, 4} the key outgrows the buffer three times, after which the
// attempt ends with EAGAIN.
TEST_F(SecretTest, kernel_key_changing_between_the_reads)
{
    struct Case {
        const char *what;
        std::vector<long> lengths;
        int err;
        std::string result; /* the value, or the message */
    } cases[] = {
        {"steady", {4, 4}, 0, "abcd"},
        {"grew once, read again", {4, 8, 8, 8}, 0, "abcdefgh"},
        {"shrank", {8, 3}, 0, "abc"},
        {"kept growing",
         {1, 2, 2, 3, 3, 4},
         0,
         std::string("Unable to read serial key 0000007b: ") + g_strerror(EAGAIN)},
        {"gone before the first read",
         {-1},
         ENOKEY,
         std::string("Unable to read serial key 0000007b: ") + g_strerror(ENOKEY)},
        {"gone before the second read",
         {4, -1},
         EKEYREVOKED,
         std::string("Unable to read serial key 0000007b: ") + g_strerror(EKEYREVOKED)},
        {"empty",
         {0},
         0,
         std::string("Unable to read serial key 0000007b: ") + g_strerror(ENODATA)},
    };
    ScopedHostOs host;
    // From here on keys come from the script, so the serial 123 (hex 7b) need not exist in the
    // kernel.
    yova_host_os.keyctl = staged_keyctl;
    for (const Case &c : cases) {
        StagedKey key{.lengths = c.lengths, .err = c.err};
        staged = &key;
        Error *err = nullptr;
        bool ok = add_secret(TYPE_YCRYPTO_SECRET_KEYRING, "k", {{"serial", "123"}}, &err);
        EXPECT_EQ(ok ? lookup("k") : take_error(err), c.result) << c.what;
        // Fewer calls than scripted would mean that the secret gave up early or skipped a step,
        // even if the result matches.
        EXPECT_EQ(key.calls, c.lengths.size()) << c.what;
        if (ok) {
            // The next case uses the id "k" again, and add_secret() does not record it for
            // TearDown().
            remove("k");
        }
        staged = nullptr;
    }
}

// Serials are signed 32-bit numbers. The message prints the bits as unsigned, so -2 appears as
// fffffffe with no minus sign.
TEST_F(SecretTest, negative_serials_are_named_in_hexadecimal)
{
    ScopedHostOs host;
    // A lambda without captures converts to the plain function pointer that the hook needs. It
    // fails at once, so the error names the serial without a key being read.
    yova_host_os.keyctl = [](int, unsigned long, unsigned long, unsigned long,
                             unsigned long) -> long {
        errno = EACCES;
        return -1;
    };
    Error *err = nullptr;
    EXPECT_FALSE(add_secret(TYPE_YCRYPTO_SECRET_KEYRING, "neg", {{"serial", "-2"}}, &err));
    EXPECT_EQ(take_error(err),
              std::string("Unable to read serial key fffffffe: ") + g_strerror(EACCES));
}

} // namespace

} // namespace secret_test
