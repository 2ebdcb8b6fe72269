/*
 * libFuzzer target for the DER reader and the RSA key parsers. Every input
 * goes to each decoder (a failed decode must leave the cursor where it
 * was; a good one must move it by at least the content length) and to
 * both RSA key parsers; a key that parses must hold non-empty integers,
 * all of them for a private key, and its PKCS#8 wrapping must decode back
 * to the same bytes.
 */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "crypto/der.h"
#include "crypto/rsakey.h"

namespace {

typedef int (*Decoder)(const uint8_t **, size_t *, YCryptoDerDecodeCb, void *, Error **);

int decode_ctx0(const uint8_t **p, size_t *n, YCryptoDerDecodeCb cb, void *o, Error **errp)
{
    return ycrypto_der_decode_ctx_tag(p, n, 0, cb, o, errp);
}

const Decoder decoders[] = {ycrypto_der_decode_int,       ycrypto_der_decode_seq,
                            ycrypto_der_decode_octet_str, ycrypto_der_decode_bit_str,
                            ycrypto_der_decode_oid,       decode_ctx0};

void check_decoders(const uint8_t *data, size_t size)
{
    for (Decoder d : decoders) {
        const uint8_t *p = data;
        size_t n = size;
        Error *err = NULL;
        int r = d(&p, &n, NULL, NULL, &err);
        if (r < 0) {
            if (!err || p != data || n != size) {
                abort();
            }
            error_free(err);
        } else if (err || (size_t)(p - data) < (size_t)r + 2 ||
                   (size_t)(p - data) + n != size) {
            abort();
        }
    }
}

void check_mpi(const YCryptoAkCipherMPI &mpi, bool required)
{
    if (required ? (!mpi.data || mpi.len == 0) : (mpi.data != NULL)) {
        abort();
    }
}

int take_span(void *opaque, const uint8_t *value, size_t vlen, Error **)
{
    const uint8_t **out = (const uint8_t **)opaque;
    out[0] = value;
    out[1] = value + vlen;
    return 0;
}

/* The OCTET STRING at the end of the PKCS#8 wrapping holds the key unchanged. */
void check_export(const uint8_t *data, size_t size)
{
    uint8_t *p8 = NULL;
    size_t p8len = 0;
    ycrypto_akcipher_rsakey_export_p8info(data, size, &p8, &p8len);
    const uint8_t *seq[2];
    const uint8_t *p = p8;
    size_t n = p8len;
    if (ycrypto_der_decode_seq(&p, &n, take_span, seq, NULL) < 0 || n != 0) {
        abort();
    }
    p = seq[0];
    n = seq[1] - seq[0];
    const uint8_t *key[2];
    if (ycrypto_der_decode_int(&p, &n, NULL, NULL, NULL) != 1 ||
        ycrypto_der_decode_seq(&p, &n, NULL, NULL, NULL) < 0 ||
        ycrypto_der_decode_octet_str(&p, &n, take_span, key, NULL) != (int)size || n != 0 ||
        (size && memcmp(key[0], data, size) != 0)) {
        abort();
    }
    g_free(p8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_decoders(data, size);

    for (int type = 0; type < YCRYPTO_AK_CIPHER_KEY_TYPE__MAX; type++) {
        Error *err = NULL;
        YCryptoAkCipherRSAKey *key =
            ycrypto_akcipher_rsakey_parse((YCryptoAkCipherKeyType)type, data, size, &err);
        if (!key) {
            if (!err) {
                abort();
            }
            error_free(err);
            continue;
        }
        bool priv = type == YCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE;
        check_mpi(key->n, true);
        check_mpi(key->e, true);
        for (const YCryptoAkCipherMPI *m :
             {&key->d, &key->p, &key->q, &key->dp, &key->dq, &key->u}) {
            check_mpi(*m, priv);
        }
        ycrypto_akcipher_rsakey_free(key);
        if (priv && size < 65536) {
            check_export(data, size);
        }
    }
    return 0;
}
