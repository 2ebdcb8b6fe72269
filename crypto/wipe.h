/*
 * Releasing memory that held key material, passwords or secret values: the
 * bytes are cleared first (in a way the compiler may not drop), so a freed
 * block handed out again carries nothing of them.
 *
 *     WipedBytes key;                       // cleared and freed at scope end
 *     ycrypto_secret_lookup(id, &key.data, &key.len, errp);
 */
#ifndef CRYPTO_WIPE_H
#define CRYPTO_WIPE_H

#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Clears len bytes of buf and frees it with g_free; null is allowed. */
static inline void ycrypto_wipe_free(void *buf, size_t len)
{
    if (buf) {
        explicit_bzero(buf, len);
        g_free(buf);
    }
}

/* The same for a zero-terminated text, its terminator included. */
static inline void ycrypto_wipe_free_str(char *str)
{
    if (str) {
        ycrypto_wipe_free(str, strlen(str) + 1);
    }
}

/*
 * Owns a g_malloc'ed buffer whose first len bytes are sensitive and wipes
 * them when the scope ends, unless release() gave the buffer away.
 */
struct WipedBytes {
    uint8_t *data = nullptr;
    size_t len = 0;

    WipedBytes() = default;
    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;
    ~WipedBytes() { ycrypto_wipe_free(data, len); }

    /* Takes other's buffer over, wiping what this one held. */
    void take(WipedBytes &other)
    {
        ycrypto_wipe_free(data, len);
        data = other.data;
        len = other.len;
        other.data = nullptr;
        other.len = 0;
    }

    uint8_t *release()
    {
        uint8_t *out = data;
        data = nullptr;
        len = 0;
        return out;
    }
};

#endif
