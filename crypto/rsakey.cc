/*
 * RSA key parsing and PKCS#8 export over the DER reader and writer. A parse
 * that fails frees whatever it had filled: the caller gets a whole key or
 * none.
 */
#include "crypto/rsakey.h"

#include <glib.h>
#include <string.h>

#include <memory>

#include "crypto/akcipher-messages.h"
#include "crypto/der.h"

// Parsing works in layers: the outer SEQUENCE is reduced to a span over its content, then each
// INTEGER read from that span goes to a callback that copies or checks it. Bytes left over in
// either layer are an error. RSAKeyPtr holds the key while it is filled, so early returns free the
// integers copied so far, and release() gives it up only on success. Export goes the other way,
// nesting the given key bytes in new DER without parsing them.
struct RSAKeyFree {
    void operator()(YCryptoAkCipherRSAKey *key) const { ycrypto_akcipher_rsakey_free(key); }
};
using RSAKeyPtr = std::unique_ptr<YCryptoAkCipherRSAKey, RSAKeyFree>;

/* Copies an INTEGER's content into the MPI the callback is given. */
static int rsakey_take_mpi(void *opaque, const uint8_t *value, size_t vlen, Error **errp)
{
    YCryptoAkCipherMPI *mpi = (YCryptoAkCipherMPI *)opaque;
    // Refusing empty content means that a filled integer has at least one byte.
    if (vlen == 0) {
        error_setg(errp, YCRYPTO_RSAKEY_MSG_EMPTY_MPI);
        return -1;
    }
    // The key owns this copy, so it does not depend on the input buffer afterwards.
    mpi->data = (uint8_t *)g_memdup2(value, vlen);
    mpi->len = vlen;
    return 0;
}

static int rsakey_take_version(void *opaque, const uint8_t *value, size_t vlen, Error **errp)
{
    // The length is tested first, so value[0] is read only when it exists. Versions 0 and 1 pass;
    // 2 is refused.
    if (vlen != 1 || value[0] > 1) {
        error_setg(errp, YCRYPTO_RSAKEY_MSG_BAD_VERSION);
        return -1;
    }
    *(uint8_t *)opaque = value[0];
    return 0;
}

// A borrowed view into the caller's input: it is never freed, and the input must outlive it.
struct DerSpan {
    const uint8_t *data;
    size_t len;
};

static int rsakey_take_span(void *opaque, const uint8_t *value, size_t vlen, Error **errp)
{
    (void)errp;
    DerSpan *span = (DerSpan *)opaque;
    span->data = value;
    span->len = vlen;
    return 0;
}

/* The content of the one non-empty SEQUENCE that makes up the whole input. */
static bool rsakey_outer_seq(const uint8_t *key, size_t keylen, DerSpan *seq, Error **errp)
{
    // key and keylen are this function's own copies and move past the SEQUENCE, so what keylen
    // still holds afterwards is trailing data.
    if (ycrypto_der_decode_seq(&key, &keylen, rsakey_take_span, seq, errp) < 0) {
        return false;
    }
    if (seq->len == 0) {
        error_setg(errp, YCRYPTO_RSAKEY_MSG_EMPTY_SEQ);
        return false;
    }
    if (keylen != 0) {
        error_setg(errp, YCRYPTO_RSAKEY_MSG_TRAILING);
        return false;
    }
    return true;
}

static bool rsakey_mpis(DerSpan *seq, YCryptoAkCipherMPI *const *mpis, size_t n, Error **errp)
{
    for (size_t i = 0; i < n; i++) {
        // Each read moves the span to the next INTEGER, so the order of mpis must be the order in
        // the DER. On failure the earlier entries stay filled, for the caller's RSAKeyPtr to free.
        if (ycrypto_der_decode_int(&seq->data, &seq->len, rsakey_take_mpi, mpis[i], errp) < 0) {
            return false;
        }
    }
    return true;
}

static YCryptoAkCipherRSAKey *rsakey_parse_public(const uint8_t *key, size_t keylen,
                                                  Error **errp)
{
    // Zeroed memory matters here: integers not yet reached stay null, which g_free accepts.
    RSAKeyPtr rsa(g_new0(YCryptoAkCipherRSAKey, 1));
    DerSpan seq;
    YCryptoAkCipherMPI *const mpis[] = {&rsa->n, &rsa->e};
    if (!rsakey_outer_seq(key, keylen, &seq, errp) ||
        !rsakey_mpis(&seq, mpis, G_N_ELEMENTS(mpis), errp)) {
        return nullptr;
    }
    if (seq.len != 0) {
        error_setg(errp, YCRYPTO_RSAKEY_MSG_BAD_PUBLIC);
        return nullptr;
    }
    return rsa.release();
}

static YCryptoAkCipherRSAKey *rsakey_parse_private(const uint8_t *key, size_t keylen,
                                                   Error **errp)
{
    RSAKeyPtr rsa(g_new0(YCryptoAkCipherRSAKey, 1));
    DerSpan seq;
    uint8_t version = 0;
    // The order is that of RSAPrivateKey after its version; swapping entries would put values in
    // the wrong fields without an error.
    YCryptoAkCipherMPI *const mpis[] = {&rsa->n, &rsa->e,  &rsa->d,  &rsa->p,
                                        &rsa->q, &rsa->dp, &rsa->dq, &rsa->u};
    if (!rsakey_outer_seq(key, keylen, &seq, errp) ||
        ycrypto_der_decode_int(&seq.data, &seq.len, rsakey_take_version, &version, errp) < 0 ||
        !rsakey_mpis(&seq, mpis, G_N_ELEMENTS(mpis), errp)) {
        return nullptr;
    }
    /* Version 1 (multi-prime) may carry the other primes; they are not used. */
    if (version == 1 && seq.len != 0) {
        // No callback is given, so the content is not kept. With version 0 the same bytes stay in
        // the span and fail the check below.
        if (ycrypto_der_decode_seq(&seq.data, &seq.len, NULL, NULL, errp) < 0) {
            return nullptr;
        }
    }
    if (seq.len != 0) {
        error_setg(errp, YCRYPTO_RSAKEY_MSG_BAD_PRIVATE);
        return nullptr;
    }
    return rsa.release();
}

YCryptoAkCipherRSAKey *ycrypto_akcipher_rsakey_parse(YCryptoAkCipherKeyType type,
                                                     const uint8_t *key, size_t keylen,
                                                     Error **errp)
{
    switch (type) {
    case YCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC:
        return rsakey_parse_public(key, keylen, errp);
    case YCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE:
        return rsakey_parse_private(key, keylen, errp);
    default:
        error_setg(errp, YCRYPTO_RSAKEY_MSG_UNKNOWN_TYPE, (int)type);
        return nullptr;
    }
}

void ycrypto_akcipher_rsakey_free(YCryptoAkCipherRSAKey *key)
{
    if (!key) {
        return;
    }
    // Every integer of the struct must be listed, or its buffer would leak. For a public key the
    // last six are null.
    YCryptoAkCipherMPI *const mpis[] = {&key->n, &key->e,  &key->d,  &key->p,
                                        &key->q, &key->dp, &key->dq, &key->u};
    for (YCryptoAkCipherMPI *mpi : mpis) {
        g_free(mpi->data);
    }
    g_free(key);
}

void ycrypto_akcipher_rsakey_export_p8info(const uint8_t *key, size_t keylen, uint8_t **dst,
                                           size_t *dlen)
{
    static const uint8_t version_zero = 0;
    /* rsaEncryption, 1.2.840.113549.1.1.1 */
    static const uint8_t rsa_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

    YCryptoDerEncodeContext *ctx = ycrypto_der_encode_ctx_new();
    ycrypto_der_encode_seq_begin(ctx);
    ycrypto_der_encode_int(ctx, &version_zero, 1);
    // The inner SEQUENCE names the algorithm: the OID followed by NULL parameters.
    ycrypto_der_encode_seq_begin(ctx);
    ycrypto_der_encode_oid(ctx, rsa_oid, sizeof(rsa_oid));
    ycrypto_der_encode_null(ctx);
    ycrypto_der_encode_seq_end(ctx);
    ycrypto_der_encode_octet_str(ctx, key, keylen);
    ycrypto_der_encode_seq_end(ctx);

    *dlen = ycrypto_der_encode_ctx_buffer_len(ctx);
    *dst = g_new(uint8_t, *dlen);
    // This call also frees ctx, so the length had to be read before it.
    ycrypto_der_encode_ctx_flush_and_free(ctx, *dst);
}
