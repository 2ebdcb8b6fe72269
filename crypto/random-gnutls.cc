/*
 * Random bytes through gnutls_rnd. GNUTLS_RND_RANDOM is the level meant for
 * keys, salts and IVs, which is all this system asks for.
 */
#include "crypto/random.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "crypto/random-messages.h"

int ycrypto_random_bytes(void *buf, size_t len, Error **errp)
{
    int err = gnutls_rnd(GNUTLS_RND_RANDOM, buf, len);
    if (err < 0) {
        error_setg(errp, YCRYPTO_RANDOM_MSG_FAILED, gnutls_strerror(err));
        return -1;
    }
    return 0;
}

int ycrypto_random_init(void)
{
    return 0;
}
