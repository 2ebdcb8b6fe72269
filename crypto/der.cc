/*
 * DER items: one tag-length-value reader shared by every decoder, and an
 * encoder that collects items in write order and emits them in one pass.
 *
 * The encoder's list holds the items in the order they were added, so a
 * SEQUENCE's header is followed directly by its items; a SEQUENCE's content
 * length is known only when it is closed, which is why nothing is written
 * before the flush.
 */
#include "crypto/der.h"

#include <glib.h>
#include <limits.h>
#include <string.h>

#include "crypto/der-messages.h"

/* ---- Decoding ---- */

/* Puts the cursor back on every failure after the tag was taken. */
class DerCursorGuard {
public:
    // The starting position is saved by value beside the pointers to the caller's cursor, so the
    // destructor can undo whatever was consumed in between.
    DerCursorGuard(const uint8_t **data, size_t *dlen)
        : data_(data), dlen_(dlen), saved_data_(*data), saved_dlen_(*dlen)
    {
    }
    ~DerCursorGuard()
    {
        // A return without commit() ends up here, so the decoder's early returns need no cleanup
        // of their own.
        if (!committed_) {
            *data_ = saved_data_;
            *dlen_ = saved_dlen_;
        }
    }
    void commit() { committed_ = true; }

private:
    const uint8_t **data_;
    size_t *dlen_;
    const uint8_t *saved_data_;
    size_t saved_dlen_;
    bool committed_ = false;
};

// Has no bounds check: the caller must know that *dlen is at least 1, or the decrement would wrap
// to a huge size.
static uint8_t der_take_byte(const uint8_t **data, size_t *dlen)
{
    uint8_t b = **data;
    (*data)++;
    (*dlen)--;
    return b;
}

/* The content length at the cursor, moved past the length octets; false on failure. */
static bool der_take_length(const uint8_t **data, size_t *dlen, size_t *len, Error **errp)
{
    if (*dlen == 0) {
        error_setg(errp, YCRYPTO_DER_MSG_NEED_MORE);
        return false;
    }
    uint8_t first = **data;
    // 0x80 is the long form with a count of zero. It must be caught before the mask below, where a
    // count of 0 would pass both checks and give a length of 0.
    if (first == 0x80) {
        error_setg(errp, YCRYPTO_DER_MSG_INDEFINITE);
        return false;
    }
    der_take_byte(data, dlen);
    // Short form: the octet is the length itself, 0 to 127, compared with what is left after it.
    if (first < 0x80) {
        if (first > *dlen) {
            error_setg(errp, YCRYPTO_DER_MSG_SHORT_LENGTH, first);
            return false;
        }
        *len = first;
        return true;
    }

    // The low seven bits count the length octets that follow: 82 01 2C gives a count of 2 and a
    // length of 0x012C, which is 300.
    unsigned count = first & 0x7F;
    // More octets than a size_t holds would shift the leading ones out of value, so this bound
    // keeps the loop lossless.
    if (count > sizeof(size_t)) {
        error_setg(errp, YCRYPTO_DER_MSG_BYTE_COUNT, count);
        return false;
    }
    // Must precede the loop, because der_take_byte does not check for the end of the input.
    if (count > *dlen) {
        error_setg(errp, YCRYPTO_DER_MSG_SHORT_LENGTH, count);
        return false;
    }
    size_t value = 0;
    for (unsigned i = 0; i < count; i++) {
        value = (value << 8) | der_take_byte(data, dlen);
    }
    // Once this holds, the content lies wholly inside the buffer and the caller can step over it
    // without another check.
    if (value > *dlen) {
        error_setg(errp, YCRYPTO_DER_MSG_LONG_LENGTH, value);
        return false;
    }
    *len = value;
    return true;
}

// Takes tag, length and content in turn under one guard. With a null cb the item is only stepped
// over; its content then starts at the new *data minus the returned length.
static int ycrypto_der_decode_tlv(uint8_t expected, const uint8_t **data, size_t *dlen,
                                  YCryptoDerDecodeCb cb, void *opaque, Error **errp)
{
    // Nothing has been consumed yet, so this return needs no guard.
    if (*dlen == 0) {
        error_setg(errp, YCRYPTO_DER_MSG_NEED_MORE);
        return -1;
    }
    DerCursorGuard guard(data, dlen);
    uint8_t tag = der_take_byte(data, dlen);
    if (tag != expected) {
        error_setg(errp, YCRYPTO_DER_MSG_UNEXPECTED_TAG, expected, tag);
        return -1;
    }

    size_t len;
    if (!der_take_length(data, dlen, &len, errp)) {
        return -1;
    }
    // The length is returned as an int and -1 means failure, so a length above INT_MAX could not
    // be told from an error.
    if (len > INT_MAX) {
        error_setg(errp, YCRYPTO_DER_MSG_TOO_LONG, len);
        return -1;
    }
    const uint8_t *value = *data;
    *data += len;
    *dlen -= len;
    // The cursor is already past the content when the callback runs, but a rejection still rewinds
    // it to the tag because commit() comes later. No error is set here for a rejection, so the
    // callback has to fill errp itself.
    if (cb && cb(opaque, value, len, errp) != 0) {
        return -1;
    }
    guard.commit();
    return (int)len;
}

int ycrypto_der_decode_int(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                           void *opaque, Error **errp)
{
    return ycrypto_der_decode_tlv(YCRYPTO_DER_TAG_INT, data, dlen, cb, opaque, errp);
}

int ycrypto_der_decode_seq(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                           void *opaque, Error **errp)
{
    return ycrypto_der_decode_tlv(YCRYPTO_DER_TAG_SEQ, data, dlen, cb, opaque, errp);
}

int ycrypto_der_decode_octet_str(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                                 void *opaque, Error **errp)
{
    return ycrypto_der_decode_tlv(YCRYPTO_DER_TAG_OCT_STR, data, dlen, cb, opaque, errp);
}

// The content goes to the callback whole, including the leading octet that counts the unused bits.
int ycrypto_der_decode_bit_str(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                               void *opaque, Error **errp)
{
    return ycrypto_der_decode_tlv(YCRYPTO_DER_TAG_BIT_STR, data, dlen, cb, opaque, errp);
}

int ycrypto_der_decode_oid(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                           void *opaque, Error **errp)
{
    return ycrypto_der_decode_tlv(YCRYPTO_DER_TAG_OID, data, dlen, cb, opaque, errp);
}

int ycrypto_der_decode_ctx_tag(const uint8_t **data, size_t *dlen, int tag_id,
                               YCryptoDerDecodeCb cb, void *opaque, Error **errp)
{
    // Number 0 expects the tag 0xA0, number 1 expects 0xA1.
    return ycrypto_der_decode_tlv((uint8_t)(YCRYPTO_DER_TAG_CTX | tag_id), data, dlen, cb,
                                  opaque, errp);
}

/* ---- Encoding ---- */

/* Octets the length field of a len-byte content takes. */
static size_t der_length_octets(size_t len)
{
    // A length of 127 takes one octet, 128 takes two (81 80) and 300 takes three (82 01 2C).
    if (len < 0x80) {
        return 1;
    }
    size_t n = 0;
    for (size_t v = len; v; v >>= 8) {
        n++;
    }
    return 1 + n;
}

// Tag, length field and content together: a content of 300 bytes takes 1 + 3 + 300 = 304.
static size_t der_encoded_size(size_t len)
{
    return 1 + der_length_octets(len) + len;
}

// Returns the position after the field. It has to write exactly der_length_octets(len) octets,
// since the output buffer is sized from that count.
static uint8_t *der_write_length(uint8_t *dst, size_t len)
{
    size_t octets = der_length_octets(len);
    if (octets == 1) {
        *dst++ = (uint8_t)len;
        return dst;
    }
    size_t n = octets - 1;
    *dst++ = (uint8_t)(0x80 | n);
    // Most significant octet first: for 300, n is 2, so the shifts by 8 and 0 write 01 and then
    // 2C.
    for (size_t i = n; i > 0; i--) {
        *dst++ = (uint8_t)(len >> (8 * (i - 1)));
    }
    return dst;
}

YCryptoDerEncodeContext *ycrypto_der_encode_ctx_new(void)
{
    YCryptoDerEncodeContext *ctx = g_new0(YCryptoDerEncodeContext, 1);
    // The embedded root is both the list head and the outermost parent, so appending and size
    // counting need no special case for an empty list or a top-level item.
    ctx->current_parent = &ctx->root;
    ctx->tail = &ctx->root;
    return ctx;
}

// Links the item but leaves the parent's length alone: that grows only once the item's own length
// is final, which is at once for a primitive and at the close for a SEQUENCE.
static YCryptoDerEncodeNode *der_append(YCryptoDerEncodeContext *ctx, uint8_t tag,
                                        const uint8_t *src, size_t src_len)
{
    YCryptoDerEncodeNode *node = g_new0(YCryptoDerEncodeNode, 1);
    node->tag = tag;
    node->parent = ctx->current_parent;
    node->data = src;
    node->dlen = src_len;
    ctx->tail->next = node;
    ctx->tail = node;
    return node;
}

static void der_encode_prim(YCryptoDerEncodeContext *ctx, uint8_t tag, const uint8_t *src,
                            size_t src_len)
{
    der_append(ctx, tag, src, src_len);
    ctx->current_parent->dlen += der_encoded_size(src_len);
}

void ycrypto_der_encode_seq_begin(YCryptoDerEncodeContext *ctx)
{
    // The new node becomes the parent only after der_append has stored the enclosing one in it,
    // which is how the close finds its way back.
    ctx->current_parent = der_append(ctx, YCRYPTO_DER_TAG_SEQ, NULL, 0);
}

void ycrypto_der_encode_seq_end(YCryptoDerEncodeContext *ctx)
{
    YCryptoDerEncodeNode *seq = ctx->current_parent;
    // The root has no parent, so a close without a matching begin would follow a null pointer.
    g_assert(seq != &ctx->root);
    // With a one-byte INTEGER (3 bytes) and a NULL (2 bytes) inside, seq->dlen is 5 and the parent
    // grows by 7.
    seq->parent->dlen += der_encoded_size(seq->dlen);
    ctx->current_parent = seq->parent;
}

void ycrypto_der_encode_int(YCryptoDerEncodeContext *ctx, const uint8_t *src, size_t src_len)
{
    der_encode_prim(ctx, YCRYPTO_DER_TAG_INT, src, src_len);
}

void ycrypto_der_encode_oid(YCryptoDerEncodeContext *ctx, const uint8_t *src, size_t src_len)
{
    der_encode_prim(ctx, YCRYPTO_DER_TAG_OID, src, src_len);
}

void ycrypto_der_encode_octet_str(YCryptoDerEncodeContext *ctx, const uint8_t *src,
                                  size_t src_len)
{
    der_encode_prim(ctx, YCRYPTO_DER_TAG_OCT_STR, src, src_len);
}

void ycrypto_der_encode_null(YCryptoDerEncodeContext *ctx)
{
    der_encode_prim(ctx, YCRYPTO_DER_TAG_NULL, NULL, 0);
}

size_t ycrypto_der_encode_ctx_buffer_len(YCryptoDerEncodeContext *ctx)
{
    // Covers closed SEQUENCEs only, so it is the final size once the last one has been ended.
    return ctx->root.dlen;
}

void ycrypto_der_encode_ctx_flush_and_free(YCryptoDerEncodeContext *ctx, uint8_t *dst)
{
    // An open SEQUENCE has not yet been added to its parent, so the size used for dst would be too
    // small for what is written.
    g_assert(ctx->current_parent == &ctx->root);
    YCryptoDerEncodeNode *node = ctx->root.next;
    while (node) {
        *dst++ = node->tag;
        dst = der_write_length(dst, node->dlen);
        // A SEQUENCE has a length but no data: only its header is written here, and the nodes
        // after it supply the content.
        if (node->data) {
            memcpy(dst, node->data, node->dlen);
            dst += node->dlen;
        }
        // Read before the node is freed.
        YCryptoDerEncodeNode *next = node->next;
        g_free(node);
        node = next;
    }
    // The root is part of ctx and goes with it.
    g_free(ctx);
}
