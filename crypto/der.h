/*
 * A minimal DER (ITU-T X.690) reader and writer for the key structures of
 * the asymmetric-cipher layer: definite lengths only.
 *
 * Decoders take one item of the expected tag at *data, hand its content
 * (a pointer into the caller's buffer, not a copy) to the callback, and
 * move *data and *dlen past it; on failure both keep their values.
 *
 *     const uint8_t *p = buf; size_t left = len;
 *     int n = ycrypto_der_decode_seq(&p, &left, NULL, NULL, errp);
 *
 * The encoder records items without copying their content: every buffer
 * handed to it must stay valid until ycrypto_der_encode_ctx_flush_and_free.
 *
 *     YCryptoDerEncodeContext *ctx = ycrypto_der_encode_ctx_new();
 *     ycrypto_der_encode_seq_begin(ctx);
 *     ycrypto_der_encode_int(ctx, zero, 1);
 *     ycrypto_der_encode_null(ctx);
 *     ycrypto_der_encode_seq_end(ctx);
 *     uint8_t *out = g_new(uint8_t, ycrypto_der_encode_ctx_buffer_len(ctx));
 *     ycrypto_der_encode_ctx_flush_and_free(ctx, out);
 */
#ifndef CRYPTO_DER_H
#define CRYPTO_DER_H

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"

enum {
    YCRYPTO_DER_TAG_INT = 0x02,
    YCRYPTO_DER_TAG_BIT_STR = 0x03,
    YCRYPTO_DER_TAG_OCT_STR = 0x04,
    YCRYPTO_DER_TAG_NULL = 0x05,
    YCRYPTO_DER_TAG_OID = 0x06,
    YCRYPTO_DER_TAG_SEQ = 0x30,
    YCRYPTO_DER_TAG_CTX = 0xA0, /* context-specific constructed, | the number */
};

/* 0 accepts the content; anything else fails the decode. */
typedef int (*YCryptoDerDecodeCb)(void *opaque, const uint8_t *value, size_t vlen,
                                  Error **errp);

/* Each returns the content length, or -1 with errp set. */
int ycrypto_der_decode_int(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                           void *opaque, Error **errp);
int ycrypto_der_decode_seq(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                           void *opaque, Error **errp);
int ycrypto_der_decode_octet_str(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                                 void *opaque, Error **errp);
int ycrypto_der_decode_bit_str(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                               void *opaque, Error **errp);
int ycrypto_der_decode_oid(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                           void *opaque, Error **errp);
/* Expects the context-specific constructed tag of number tag_id. */
int ycrypto_der_decode_ctx_tag(const uint8_t **data, size_t *dlen, int tag_id,
                               YCryptoDerDecodeCb cb, void *opaque, Error **errp);

typedef struct YCryptoDerEncodeNode {
    uint8_t tag;
    struct YCryptoDerEncodeNode *parent;
    struct YCryptoDerEncodeNode *next;
    const uint8_t *data; /* null for constructed items and NULL */
    size_t dlen;         /* content length; a SEQUENCE's grows with its items */
} YCryptoDerEncodeNode;

typedef struct YCryptoDerEncodeContext {
    YCryptoDerEncodeNode root; /* never written; dlen is the total size */
    YCryptoDerEncodeNode *current_parent;
    YCryptoDerEncodeNode *tail;
} YCryptoDerEncodeContext;

YCryptoDerEncodeContext *ycrypto_der_encode_ctx_new(void);
void ycrypto_der_encode_seq_begin(YCryptoDerEncodeContext *ctx);
void ycrypto_der_encode_seq_end(YCryptoDerEncodeContext *ctx);
/* Content as given: the INTEGER's two's-complement octets, the OID's encoded octets. */
void ycrypto_der_encode_int(YCryptoDerEncodeContext *ctx, const uint8_t *src, size_t src_len);
void ycrypto_der_encode_oid(YCryptoDerEncodeContext *ctx, const uint8_t *src, size_t src_len);
void ycrypto_der_encode_octet_str(YCryptoDerEncodeContext *ctx, const uint8_t *src,
                                  size_t src_len);
void ycrypto_der_encode_null(YCryptoDerEncodeContext *ctx);
size_t ycrypto_der_encode_ctx_buffer_len(YCryptoDerEncodeContext *ctx);
/* Writes buffer_len bytes into dst and frees ctx; every SEQUENCE must be closed. */
void ycrypto_der_encode_ctx_flush_and_free(YCryptoDerEncodeContext *ctx, uint8_t *dst);

#endif
