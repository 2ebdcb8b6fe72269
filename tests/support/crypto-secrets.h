/*
 * Secret objects for tests of code that looks passwords up by id: each is
 * made under the objects root holding the given bytes (base64, so any byte
 * can be given) and removed when the TestSecrets goes out of scope.
 *
 *     TestSecrets secrets;                     // after yom_test_init()
 *     opts.u.luks.key_secret = secrets.add("pw", "a password");
 */
#ifndef TESTS_SUPPORT_CRYPTO_SECRETS_H
#define TESTS_SUPPORT_CRYPTO_SECRETS_H

#include <glib.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "crypto/secret.h"
#include "util/error.h"
#include "yom/object.h"
#include "yom/user-creatable.h"

class TestSecrets {
public:
    TestSecrets() = default;
    TestSecrets(const TestSecrets &) = delete;
    TestSecrets &operator=(const TestSecrets &) = delete;

    ~TestSecrets()
    {
        for (const std::string &id : ids_) {
            object_unparent(
                object_resolve_path_component(object_get_objects_root(), id.c_str()));
        }
    }

    /* A secret id holding password; the text lives as long as this object. */
    const char *add(const std::string &id, const std::string &password)
    {
        g_autofree char *text =
            g_base64_encode((const guchar *)password.data(), password.size());
        ids_.push_back(id);
        EXPECT_NE(object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(),
                                        id.c_str(), &error_abort, "data", text, "format",
                                        "base64", NULL),
                  nullptr);
        return ids_.back().c_str();
    }

    /* Removes the object id (of any type) with the secrets. */
    void own(const std::string &id) { ids_.push_back(id); }

private:
    std::deque<std::string> ids_; /* stable addresses for the returned texts */
};

#endif
