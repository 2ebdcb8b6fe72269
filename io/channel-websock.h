/*
 * The WebSocket channel: the server side of RFC 6455 over another channel,
 * its master. The upgrade handshake runs as a task driven by watches on the
 * master in the default GLib main context; afterwards the channel reads and
 * writes a plain byte stream carried in binary frames, while a background
 * watch moves bytes between its buffers and the master.
 *
 * One thread at a time: the thread that iterates the default main context,
 * where the watches are attached, is the one that reads and writes.
 */
#ifndef IO_CHANNEL_WEBSOCK_H
#define IO_CHANNEL_WEBSOCK_H

#include "io/channel.h"
#include "io/task.h"
#include "io/websock-wire.h"
#include "util/buffer.h"

#define TYPE_YIO_CHANNEL_WEBSOCK "yio-channel-websock"
#define YIO_CHANNEL_WEBSOCK(obj) \
    OBJECT_CHECK(YIOChannelWebsock, (obj), TYPE_YIO_CHANNEL_WEBSOCK)

typedef struct YIOChannelWebsock {
    YIOChannel parent;
    YIOChannel *master;
    Buffer wire_in;
    Buffer wire_out;
    Buffer payload_in;
    /* Bytes at the front of payload_in already handed to the reader. */
    size_t payload_pos;
    uint64_t payload_remain;
    uint64_t pong_pending;
    WebsockMask mask;
    guint handshake_tag;
    guint flush_tag;
    Error *saved_error;
    bool eof_seen;
    uint8_t opcode;
    /* The data message's opcode, which continuation frames carry on. */
    uint8_t msg_opcode;
    /* The handshake in progress, which closing the channel must complete; else null. */
    YIOTask *handshake_task;
} YIOChannelWebsock;

/* A server channel over master, which it references until finalisation. */
YIOChannelWebsock *yio_channel_websock_new_server(YIOChannel *master);
/*
 * Runs the upgrade handshake; func runs once the reply has been written,
 * with the task's error when the request was refused or the master failed.
 */
void yio_channel_websock_handshake(YIOChannelWebsock *ioc, YIOTaskFunc func, gpointer opaque,
                                   GDestroyNotify destroy);

#endif
