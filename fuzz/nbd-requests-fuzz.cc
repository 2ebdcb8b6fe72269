/*
 * libFuzzer target for the NBD client's request path: an "nbd" node
 * negotiates with a peer thread in simple, structured or extended-header
 * mode (a fixed, well-formed handshake), issues one to four reads and
 * block-status requests, and only then does the peer send the input's
 * bytes as the server's replies, after which it ends its side. So every
 * request is on the wire before any reply byte arrives, and the replies
 * meet the demultiplexer, the chunk walk and the payload parsers whole.
 *
 * The first byte chooses the mode (low two bits, modulo 3, from simple),
 * the number of requests (next two bits, plus one), a minimum block size
 * of 512 (bit 4) and, above simple mode, the allocation-depth context in
 * place of base:allocation (bit 5); the second byte's low four bits make
 * request i a block-status request instead of a read. Request i asks for
 * 2048 bytes at i * 2048; the requests that go on the wire carry cookies
 * 1, 2, ... in order (block status in simple mode has no context and
 * sends nothing). Read buffers are two separately allocated pieces, so
 * AddressSanitizer sees any write beyond either.
 *
 * Oracles: every request completes (a request left asleep hangs the input,
 * which libFuzzer's timeout reports), with 0 or a negative errno, or a
 * block status within what was asked; afterwards no slot is held, nothing
 * is in flight and no reply header is pending; closing leaves no node.
 * "reconnect-delay" 0 keeps a failed connection from reconnecting, so no
 * connect thread outlives an input.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "block/graph/block-internal.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/io/block-status.h"
#include "block/protocols/nbd-internal.h"
#include "fuzz/nbd-fuzz.h"
#include "tests/support/nbd-script.h"
#include "util/async/aio.h"
#include "util/async/main-loop.h"
#include "util/error.h"
#include "util/module.h"
#include "yobject/ydict.h"

namespace {

constexpr int MAX_REQUESTS = 4;
constexpr int64_t REQUEST_BYTES = 2048;
constexpr size_t FIRST_PIECE = 300;

char socket_dir[] = "/tmp/nbd-requests-fuzz-XXXXXX";
std::string socket_path;
int listener = -1;

void fail(const char *why)
{
    fprintf(stderr, "nbd-requests-fuzz: %s\n", why);
    abort();
}

void remove_socket(void)
{
    unlink(socket_path.c_str());
    rmdir(socket_dir);
}

void listen_once(void)
{
    if (!mkdtemp(socket_dir)) {
        fail("no temporary directory");
    }
    socket_path = std::string(socket_dir) + "/nbd.sock";
    struct sockaddr_un addr = {.sun_family = AF_UNIX, .sun_path = {}};
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path.c_str());
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof(addr)) < 0 ||
        listen(listener, 4) < 0) {
        fail("cannot listen");
    }
    atexit(remove_socket);
}

/* What the input asks for. */
struct FuzzChoice {
    NBDMode mode;
    int requests;
    bool min_block;
    bool allocation_depth;
    unsigned status_mask;
};

FuzzChoice choice_of(uint8_t first, uint8_t second)
{
    NBDMode mode = static_cast<NBDMode>(NBD_MODE_SIMPLE + (first & 3) % 3);
    /* A node that asks for a context opens only where one can be granted. */
    return {.mode = mode,
            .requests = 1 + ((first >> 2) & 3),
            .min_block = (first & 0x10) != 0,
            .allocation_depth = (first & 0x20) != 0 && mode >= NBD_MODE_STRUCTURED,
            .status_mask = second & 0xfu};
}

/* The server's side of the handshake, sent ahead: the client's questions are known. */
std::string handshake_bytes(const FuzzChoice &c)
{
    NbdExportShape shape;
    if (c.min_block) {
        shape.min_block = 512;
        shape.opt_block = 512;
        shape.max_block = 32 << 20;
    }
    if (c.allocation_depth) {
        shape.context_name = NBD_META_ALLOCATION_DEPTH;
    }
    std::string out;
    for (const NbdStep &step : nbd_node_handshake(c.mode, shape)) {
        if (step.kind == NbdStep::SEND) {
            out += step.bytes;
        }
    }
    return out;
}

void send_all(int fd, const std::string &bytes)
{
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size()) {
        fail("the handshake did not fit the socket");
    }
}

/* The peer: the handshake at once, the replies once go_fd says every request is out. */
void serve(std::string handshake, int go_fd, const uint8_t *data, size_t size)
{
    struct pollfd pfd = {.fd = listener, .events = POLLIN, .revents = 0};
    if (poll(&pfd, 1, 10000) != 1) {
        fail("the node never connected");
    }
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        fail("accept failed");
    }
    send_all(fd, handshake);
    uint64_t go;
    if (read(go_fd, &go, sizeof(go)) != sizeof(go)) {
        fail("no go");
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    nbd_fuzz_serve(fd, data, size);
}

BlockDriverState *open_node(const FuzzChoice &c)
{
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "nbd");
    ydict_put_str(opts, "server.type", "unix");
    ydict_put_str(opts, "server.path", socket_path.c_str());
    ydict_put_str(opts, "reconnect-delay", "0");
    if (c.allocation_depth) {
        ydict_put_str(opts, "x-dirty-bitmap", NBD_META_ALLOCATION_DEPTH);
    }
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, opts, 0, &err);
    if (!bs) {
        fprintf(stderr, "nbd-requests-fuzz: %s\n", error_get_pretty(err));
        fail("the scripted handshake did not open the node");
    }
    return bs;
}

/* One request in its coroutine, and what it must leave behind. */
struct FuzzRequest {
    BlockDriverState *bs;
    bool status;
    int64_t offset;
    char *pieces[2];
    struct iovec iov[2];
    YOVAIOVector yiov;
    int64_t pnum, map;
    BlockDriverState *file;
    int ret;
    bool done;
};

void request_entry(void *opaque)
{
    FuzzRequest *r = static_cast<FuzzRequest *>(opaque);
    bdrv_graph_co_rdlock();
    if (r->status) {
        r->ret = nbd_client_co_block_status(r->bs, 0, r->offset, REQUEST_BYTES, &r->pnum,
                                            &r->map, &r->file);
    } else {
        r->ret = nbd_client_co_preadv(r->bs, r->offset, REQUEST_BYTES, &r->yiov, {});
    }
    bdrv_graph_co_rdunlock();
    r->done = true;
}

void start_request(FuzzRequest *r)
{
    r->pieces[0] = static_cast<char *>(g_malloc(FIRST_PIECE));
    r->pieces[1] = static_cast<char *>(g_malloc(REQUEST_BYTES - FIRST_PIECE));
    r->iov[0] = {r->pieces[0], FIRST_PIECE};
    r->iov[1] = {r->pieces[1], REQUEST_BYTES - FIRST_PIECE};
    yova_iovec_init_external(&r->yiov, r->iov, 2);
    yova_aio_coroutine_enter(yova_get_aio_context(), yova_coroutine_create(request_entry, r));
}

void check_request(const FuzzRequest *r)
{
    if (r->ret < 0) {
        if (r->ret < -4095) {
            fail("a result that is no errno");
        }
        return;
    }
    if (!r->status) {
        if (r->ret != 0) {
            fail("a read with a positive result");
        }
        return;
    }
    if (!(r->ret & BDRV_BLOCK_OFFSET_VALID) || r->pnum <= 0 || r->pnum > REQUEST_BYTES ||
        r->map != r->offset || r->file != r->bs) {
        fail("a block status outside what was asked");
    }
}

void check_connection_idle(BlockDriverState *bs)
{
    NBDConnState *cs = static_cast<BDRVNBDState *>(bs->opaque)->conns[0];
    YovaMutexGuard guard(&cs->slots_lock);
    if (cs->in_flight || cs->reply.cookie) {
        fail("a request or a reply header left over");
    }
    for (const NBDRequestSlot &slot : cs->slots) {
        if (slot.coroutine || slot.receiving) {
            fail("a slot left held");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    yova_init_main_loop(&error_abort);
    bdrv_init();
    listen_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    FuzzChoice c = choice_of(data[0], data[1]);
    int go_fd = eventfd(0, EFD_CLOEXEC);
    std::thread peer(serve, handshake_bytes(c), go_fd, data + 2, size - 2);
    BlockDriverState *bs = open_node(c);

    FuzzRequest requests[MAX_REQUESTS] = {};
    for (int i = 0; i < c.requests; i++) {
        requests[i].bs = bs;
        requests[i].status = (c.status_mask >> i) & 1;
        requests[i].offset = i * REQUEST_BYTES;
        start_request(&requests[i]);
    }
    uint64_t go = 1;
    if (write(go_fd, &go, sizeof(go)) != sizeof(go)) {
        fail("cannot release the peer");
    }
    for (int i = 0; i < c.requests; i++) {
        while (!requests[i].done) {
            aio_poll(yova_get_aio_context(), true);
        }
    }
    for (int i = 0; i < c.requests; i++) {
        check_request(&requests[i]);
        g_free(requests[i].pieces[0]);
        g_free(requests[i].pieces[1]);
    }
    check_connection_idle(bs);

    bdrv_unref(bs);
    peer.join();
    close(go_fd);
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    if (!YTAILQ_EMPTY(&all_bdrv_states)) {
        fail("a node was left behind");
    }
    return 0;
}
