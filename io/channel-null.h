/*
 * The null channel: a sink that takes every write whole and discards it,
 * and reads as end of file, until it is closed; after that every read and
 * write fails.
 */
#ifndef IO_CHANNEL_NULL_H
#define IO_CHANNEL_NULL_H

#include "io/channel.h"

#define TYPE_YIO_CHANNEL_NULL "yio-channel-null"
#define YIO_CHANNEL_NULL(obj) OBJECT_CHECK(YIOChannelNull, (obj), TYPE_YIO_CHANNEL_NULL)

typedef struct YIOChannelNull {
    YIOChannel parent;
    bool closed;
} YIOChannelNull;

YIOChannelNull *yio_channel_null_new(void);

#endif
