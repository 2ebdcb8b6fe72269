/*
 * A strict front end to GLib's base64 decoder, which on its own skips any
 * character outside the alphabet and so would turn mistyped or truncated
 * input into plausible-looking garbage.
 */
#include "util/base64.h"

#include <glib.h>
#include <string.h>

#include "util/base64-messages.h"

namespace {

constexpr const char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n";

} // namespace

uint8_t *ybase64_decode(const char *input, size_t in_len, size_t *out_len, Error **errp)
{
    *out_len = 0;

    if (in_len != (size_t)-1) {
        if (input[in_len] != '\0') {
            error_setg(errp, "%s", YBASE64_MSG_NOT_TERMINATED);
            return nullptr;
        }
        if (memchr(input, '\0', in_len)) {
            error_setg(errp, "%s", YBASE64_MSG_EMBEDDED_NUL);
            return nullptr;
        }
    } else {
        in_len = strlen(input);
    }

    /* input[in_len] is a NUL here, so the span ends at the data's end at most. */
    if (strspn(input, BASE64_ALPHABET) != in_len) {
        error_setg(errp, "%s", YBASE64_MSG_INVALID_CHARS);
        return nullptr;
    }

    gsize decoded_len = 0;
    uint8_t *out = g_base64_decode(input, &decoded_len);
    *out_len = decoded_len;
    return out;
}
