/*
 * The NBD client driver's node and connection state, and the operations
 * that the request path, the synchronous wrapper and the tests reach.
 *
 * A node keeps up to NBD_MAX_CONNECTIONS connections to one export; each
 * connection owns a background connector (nbd/client-connection.h) and
 * moves through the states of NBDConnStatus. slots_lock, a thread mutex
 * because the timers and the yank function run outside the requests'
 * coroutines, guards a connection's state, slots, waiters, in_flight and
 * reconnect-delay timer; send_lock and receive_lock belong to the request
 * path. The connect threads never touch a connection state: they wake the
 * establishing coroutine. Open, close, reopen and the context checks run
 * in the main thread with the node drained.
 */
#ifndef BLOCK_NBD_INTERNAL_H
#define BLOCK_NBD_INTERNAL_H

#include <stdint.h>

#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "crypto/tlscreds.h"
#include "nbd/client-connection.h"
#include "nbd/nbd.h"
#include "util/async/coroutine.h"
#include "util/async/timer.h"
#include "util/iov.h"
#include "util/thread.h"
#include "util/yova-option.h"
#include "yapi/yapi-types-sockets.h"

/* Requests in flight on one connection; slot i carries the cookie i + 1. */
#define MAX_NBD_REQUESTS 256
/* Connections of one node. */
#define NBD_MAX_CONNECTIONS 16
/* The port of a TCP address that names none. */
#define NBD_DEFAULT_PORT 10809
/* Seconds requests wait for a reconnect when "reconnect-delay" is absent. */
#define NBD_DEFAULT_RECONNECT_DELAY 300

/* Stored as a 32-bit number. */
typedef enum NBDConnStatus : uint32_t {
    NBD_CONN_CONNECTING_WAIT = 0,   /* no channel; requests wait for the reconnect */
    NBD_CONN_CONNECTING_NOWAIT = 1, /* no channel; requests fail at once */
    NBD_CONN_CONNECTED = 2,         /* channel usable */
    NBD_CONN_QUIT = 3,              /* given up; every request fails */
} NBDConnStatus;

typedef struct NBDRequestSlot {
    Coroutine *coroutine; /* null when the slot is free */
    uint64_t offset;      /* the offset the request was sent with */
    bool receiving;       /* the coroutine sleeps waiting for its reply header */
} NBDRequestSlot;

typedef struct BDRVNBDState BDRVNBDState;

typedef struct NBDConnState {
    BDRVNBDState *s;
    YIOChannel *ioc; /* socket or TLS channel, non-blocking once connected */
    NBDExportInfo info;
    YovaMutex slots_lock;
    NBDConnStatus state;
    CoQueue slot_waiters;
    unsigned int in_flight; /* a running reconnect attempt counts as one */
    NBDRequestSlot slots[MAX_NBD_REQUESTS];
    YOVATimer *reconnect_delay_timer;
    CoMutex send_lock;
    CoMutex receive_lock; /* guards reply and the slots' receiving */
    NBDReply reply;       /* cookie 0: none */
    YOVATimer *open_timer;
    NBDClientConnection *conn;
} NBDConnState;

struct BDRVNBDState {
    NBDConnState *conns[NBD_MAX_CONNECTIONS];
    uint32_t reconnect_delay; /* seconds */
    uint32_t open_timeout;    /* seconds */
    uint32_t conn_count;
    SocketAddress *server_addr;
    char *export_name;
    char *tls_creds_id;
    YCryptoTLSCreds *tls_creds;
    char *tls_hostname;    /* "tls-hostname", or the host of an inet address */
    char *x_dirty_bitmap;  /* meta context for block status instead of "base:allocation" */
    bool allocation_depth; /* x_dirty_bitmap is "yova:allocation-depth" */
    BlockDriverState *bs;
};

static inline bool nbd_client_connecting(NBDConnState *cs)
{
    return cs->state == NBD_CONN_CONNECTING_WAIT || cs->state == NBD_CONN_CONNECTING_NOWAIT;
}

/* The runtime options of a node, the option list "nbd". */
extern YovaOptsList nbd_runtime_opts;

/* The connection for the next request: round-robin over conn_count, shared by all nodes. */
NBDConnState *choose_connection(BDRVNBDState *s);

/*
 * Coroutine, graph read lock held: connects cs (an NBDConnState) through its
 * connector, registers its yank function and, for connection 0, checks the
 * export. 0 or a negative errno.
 */
int nbd_co_do_establish_connection(BlockDriverState *bs, void *cs, bool blocking, Error **errp);

// clang-format off
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, nbd_do_establish_connection, nbd_co_do_establish_connection, (BlockDriverState *bs, void *cs, bool blocking, Error **errp), (bs, cs, blocking, errp))
// clang-format on

/* Coroutine; called with slots_lock held while connecting, returns with it held. */
void nbd_reconnect_attempt(NBDConnState *cs);

/* The state change after a channel failure (ret a negative errno); slots_lock held. */
void nbd_channel_error_locked(NBDConnState *cs, int ret);
/* The same, taking slots_lock. */
void nbd_channel_error(NBDConnState *cs, int ret);

/* Tests only: choose_connection starts again at connection 0. */
void nbd_conn_counter_reset_for_test(void);

/* ---- The request path ---- */

/* Small chunk payloads (errors, block status) are read into memory up to this size. */
#define NBD_MAX_MALLOC_PAYLOAD 1000

/* One block-status extent; flags bit 0 hole, bit 1 zero (base:allocation). */
typedef struct NBDExtent64 {
    uint64_t length;
    uint64_t flags;
} NBDExtent64;

/*
 * What the data and hole chunks of one read's reply have covered: a read
 * succeeds only when they cover all of it, none twice. Chunks that arrive
 * in order extend one run and allocate nothing; once one arrives out of
 * order the covered parts go to a sorted range list.
 */
typedef struct NBDReadCover {
    uint64_t run_start, run_end; /* the run, [start, end), while spans is null */
    GList *spans;                /* Range elements (util/range.h), or null */
    uint64_t chunk_bytes;        /* the sizes of all chunks added up */
} NBDReadCover;

/*
 * The payload parsers work on bytes already read, so that tables and the
 * fuzzer reach them without a channel. Each returns 0 or -EINVAL with the
 * error set; payload holds chunk->length bytes.
 *
 * A hole chunk zeroes its part of yiov, which the read at orig_offset fills,
 * and adds it to cover when that is given.
 */
int nbd_parse_offset_hole_payload(const NBDExportInfo *info,
                                  const NBDStructuredReplyChunk *chunk, const uint8_t *payload,
                                  uint64_t orig_offset, YOVAIOVector *yiov, NBDReadCover *cover,
                                  Error **errp);
/* An error chunk: *request_ret gets the server's error as a negative errno. */
int nbd_parse_error_payload(const NBDStructuredReplyChunk *chunk, const uint8_t *payload,
                            int *request_ret, Error **errp);
/*
 * A block-status chunk (wide: 64-bit extents) answering a request of
 * orig_length bytes: its first extent, repaired as a compliant server
 * would have sent it.
 */
int nbd_parse_blockstatus_payload(const NBDExportInfo *info, bool allocation_depth,
                                  const NBDStructuredReplyChunk *chunk, const uint8_t *payload,
                                  bool wide, uint64_t orig_length, NBDExtent64 *extent,
                                  Error **errp);

/* The request slots of the records; coroutines with the graph read lock held. */
int nbd_client_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         YOVAIOVector *yiov, BdrvRequestFlags flags);
int nbd_client_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YOVAIOVector *yiov, BdrvRequestFlags flags);
int nbd_client_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                BdrvRequestFlags flags);
int nbd_client_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes);
int nbd_client_co_flush(BlockDriverState *bs);
int nbd_client_co_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                               int64_t bytes, int64_t *pnum, int64_t *map,
                               BlockDriverState **file);

#endif
