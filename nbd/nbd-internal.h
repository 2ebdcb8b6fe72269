/*
 * What the codec and the handshake share: the wire images of the fixed
 * headers, with explicit big-endian conversion at the edge, and the name
 * tables' lookup.
 *
 * The wire structs are packed and hold big-endian values; nothing outside
 * the serializers reads their fields. Their sizes are checked against the
 * protocol's header sizes so that a wrong field width fails the build.
 */
#ifndef NBD_NBD_INTERNAL_H
#define NBD_NBD_INTERNAL_H

#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#include "nbd/nbd.h"

/* ---- Big-endian conversion ---- */

static inline uint16_t nbd_be16(uint16_t v)
{
    return GUINT16_TO_BE(v);
}
static inline uint32_t nbd_be32(uint32_t v)
{
    return GUINT32_TO_BE(v);
}
static inline uint64_t nbd_be64(uint64_t v)
{
    return GUINT64_TO_BE(v);
}

/* ---- Transmission headers ---- */

struct __attribute__((packed)) NBDWireRequest {
    uint32_t magic;
    uint16_t flags;
    uint16_t type;
    uint64_t cookie;
    uint64_t from;
    uint32_t len;
};
static_assert(sizeof(NBDWireRequest) == NBD_REQUEST_SIZE);

struct __attribute__((packed)) NBDWireExtendedRequest {
    uint32_t magic;
    uint16_t flags;
    uint16_t type;
    uint64_t cookie;
    uint64_t from;
    uint64_t len;
};
static_assert(sizeof(NBDWireExtendedRequest) == NBD_EXTENDED_REQUEST_SIZE);

struct __attribute__((packed)) NBDWireSimpleReply {
    uint32_t magic;
    uint32_t error;
    uint64_t cookie;
};
static_assert(sizeof(NBDWireSimpleReply) == NBD_REPLY_SIZE);

struct __attribute__((packed)) NBDWireStructuredReply {
    uint32_t magic;
    uint16_t flags;
    uint16_t type;
    uint64_t cookie;
    uint32_t length;
};
static_assert(sizeof(NBDWireStructuredReply) == NBD_STRUCTURED_REPLY_SIZE);

struct __attribute__((packed)) NBDWireExtendedReply {
    uint32_t magic;
    uint16_t flags;
    uint16_t type;
    uint64_t cookie;
    uint64_t offset;
    uint64_t length;
};
static_assert(sizeof(NBDWireExtendedReply) == NBD_EXTENDED_REPLY_SIZE);

/* The reader fills the views of one buffer after reading the magic. */
union NBDWireReply {
    uint32_t magic;
    NBDWireSimpleReply simple;
    NBDWireStructuredReply structured;
    NBDWireExtendedReply extended;
};

/* ---- Handshake headers ---- */

struct __attribute__((packed)) NBDWireOptionRequest {
    uint64_t magic;
    uint32_t option;
    uint32_t length;
};
static_assert(sizeof(NBDWireOptionRequest) == 16);

struct __attribute__((packed)) NBDWireOptionReply {
    uint64_t magic;
    uint32_t option;
    uint32_t type;
    uint32_t length;
};
static_assert(sizeof(NBDWireOptionReply) == NBD_OPTION_REPLY_SIZE);

/* An option reply header in host order. */
typedef struct NBDOptionReply {
    uint64_t magic;
    uint32_t option;
    uint32_t type;
    uint32_t length;
} NBDOptionReply;

/* ---- Name tables ---- */

typedef struct NBDName {
    uint32_t value;
    const char *name;
} NBDName;

inline constexpr char NBD_UNKNOWN_NAME[] = "<unknown>";

template <size_t N>
static inline const char *nbd_name_lookup(const NBDName (&table)[N], uint32_t value,
                                          const char *fallback = NBD_UNKNOWN_NAME)
{
    for (const NBDName &entry : table) {
        if (entry.value == value) {
            return entry.name;
        }
    }
    return fallback;
}

#endif
