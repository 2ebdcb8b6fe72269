/*
 * The NBD client driver: an export of an NBD server as a protocol node.
 *
 * A node keeps one connection, or up to sixteen when the server allows
 * several and "multi-conn" asks for them; requests are spread over them
 * round-robin. Each connection survives the loss of its channel: requests
 * wait while it reconnects, for at most "reconnect-delay" seconds, and
 * fail fast afterwards. This file holds the options and file names,
 * opening and closing, the connection state machine with the open and
 * reconnect-delay timers and yank, limits, the pseudo file name, reopen,
 * truncate and length; the request path (block/protocols/nbd-request.cc) uses the
 * states and operations defined here.
 *
 * Locking is described in block/protocols/nbd-internal.h. Timers exist only while an
 * open attempt or a waiting period is in progress and are deleted before
 * the open or the request that armed them returns.
 */
#include "block/protocols/nbd.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include <atomic>

#include "block/graph/image-file.h"
#include "block/protocols/nbd-internal.h"
#include "block/protocols/nbd-messages.h"
#include "block/trace.h"
#include "config/yova-option-ydict.h"
#include "crypto/tlscreds-messages.h"
#include "io/yank.h"
#include "io/yova-sockets.h"
#include "util/async/aio.h"
#include "util/async/main-loop.h"
#include "util/string-utils.h"
#include "util/yova-option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-sockets.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"
#include "yom/object.h"

/* Advanced by every choice of a connection, by all NBD nodes. */
static uint64_t conn_counter;

// The options taken out of the dictionary into a YovaOpts. The "server." keys are deliberately
// absent: they stay behind in the dictionary, where nbd_config() collects them. An option added
// here also needs reading in nbd_read_options().
static const YovaOptDesc nbd_runtime_opts_desc[] = {
    {.name = "host", .type = YOVA_OPT_STRING, .help = NBD_HELP_HOST},
    {.name = "port", .type = YOVA_OPT_STRING, .help = NBD_HELP_PORT},
    {.name = "path", .type = YOVA_OPT_STRING, .help = NBD_HELP_PATH},
    {.name = "export", .type = YOVA_OPT_STRING, .help = NBD_HELP_EXPORT},
    {.name = "tls-creds", .type = YOVA_OPT_STRING, .help = NBD_HELP_TLS_CREDS},
    {.name = "tls-hostname", .type = YOVA_OPT_STRING, .help = NBD_HELP_TLS_HOSTNAME},
    {.name = "x-dirty-bitmap", .type = YOVA_OPT_STRING, .help = NBD_HELP_X_DIRTY_BITMAP},
    {.name = "reconnect-delay", .type = YOVA_OPT_NUMBER, .help = NBD_HELP_RECONNECT_DELAY},
    {.name = "open-timeout", .type = YOVA_OPT_NUMBER, .help = NBD_HELP_OPEN_TIMEOUT},
    {.name = "multi-conn", .type = YOVA_OPT_NUMBER, .help = NBD_HELP_MULTI_CONN},
    {},
};

YovaOptsList nbd_runtime_opts = {
    .name = "nbd",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = nbd_runtime_opts_desc,
};

/* The node's yank instance; it borrows the node name. */
static YankInstance nbd_yank_instance(BlockDriverState *bs)
{
    // Built anew for each call from the node name, so registering and unregistering address the
    // same instance without the node having to store one.
    YankInstance instance = {};
    instance.type = YANK_INSTANCE_TYPE_BLOCK_NODE;
    instance.u.block_node.node_name = bs->node_name;
    return instance;
}

static void nbd_yank(void *opaque);

// Call it once a channel exists. The registration is undone by the unregister call with the same
// function and the same cs, and must not outlive cs, which nbd_yank() dereferences.
static void nbd_yank_function_register(NBDConnState *cs)
{
    YankInstance instance = nbd_yank_instance(cs->s->bs);
    yank_register_function(&instance, nbd_yank, cs);
}

static void nbd_yank_function_unregister(NBDConnState *cs)
{
    YankInstance instance = nbd_yank_instance(cs->s->bs);
    yank_unregister_function(&instance, nbd_yank, cs);
}

/* A courtesy before the channel goes: failures are ignored. */
static void nbd_send_disconnect(NBDConnState *cs)
{
    // The mode negotiated for this connection goes into the request, so the header has the form
    // the server expects. The caller makes sure that cs->ioc is set.
    NBDRequest request = {.type = NBD_CMD_DISC, .mode = cs->info.mode};
    nbd_send_request(cs->ioc, &request);
}

/* Unregisters the yank function and drops the channel. */
static void nbd_drop_channel(NBDConnState *cs)
{
    // The yank function goes first because nbd_yank() uses cs->ioc. Call this without slots_lock:
    // the yank registry takes its own lock, and nbd_yank() takes slots_lock under it, so the
    // opposite order could deadlock.
    nbd_yank_function_unregister(cs);
    object_unref(cs->ioc);
    cs->ioc = nullptr;
}

/* ---- Timers ---- */

static YOVATimer *nbd_timer_new(BlockDriverState *bs, YOVATimerCB *cb, void *opaque,
                                uint64_t seconds)
{
    // The timer runs in the node's context, or in the calling thread's when the node has none. The
    // caller owns the result and releases it with nbd_timer_delete().
    AioContext *ctx = bdrv_get_aio_context(bs);
    YOVATimer *timer = g_new0(YOVATimer, 1);

    if (!ctx) {
        ctx = yova_get_aio_context();
    }
    timer_init_full(timer, &ctx->tlg, YOVA_CLOCK_REALTIME, SCALE_NS, 0, cb, opaque);
    // The timer counts in nanoseconds, so the delay is scaled: 5 seconds expire 5,000,000,000 ns
    // from now.
    timer_mod(timer, yova_clock_get_ns(YOVA_CLOCK_REALTIME) + seconds * NANOSECONDS_PER_SECOND);
    return timer;
}

// Takes the address of the field so that it can be cleared. A second call is then a no-op, which
// lets both the callback and the code that armed the timer delete it without knowing which came
// first.
static void nbd_timer_delete(YOVATimer **timer)
{
    if (*timer) {
        timer_del(*timer);
        timer_deinit(*timer);
        g_free(*timer);
        *timer = nullptr;
    }
}

static void reconnect_delay_timer_del(NBDConnState *cs)
{
    nbd_timer_delete(&cs->reconnect_delay_timer);
}

// Ends the waiting period: from here on, requests fail fast instead of waiting for a reconnect.
static void reconnect_delay_timer_cb(void *opaque)
{
    NBDConnState *cs = static_cast<NBDConnState *>(opaque);
    bool cancel = false;

    // The timer has fired and is of no more use. Clearing the field also lets a later waiting
    // period arm a new one, which reconnect_delay_timer_init() asserts.
    reconnect_delay_timer_del(cs);
    {
        YovaMutexGuard guard(&cs->slots_lock);
        // The state may have moved on since the timer was armed, for example to NBD_CONN_QUIT by a
        // yank. Then there is no waiting period left to end, and the attempt is not cancelled.
        if (cs->state == NBD_CONN_CONNECTING_WAIT) {
            cs->state = NBD_CONN_CONNECTING_NOWAIT;
            cancel = true;
        }
    }
    // Done after the guard is released, so slots_lock is not held across the call into the
    // connection code. The cancel ends the wait of the request that is inside
    // nbd_reconnect_attempt().
    if (cancel) {
        nbd_co_establish_connection_cancel(cs->conn);
    }
}

// Armed by the first attempt of a waiting period, with the delay in seconds. At most one such
// timer exists per connection.
static void reconnect_delay_timer_init(NBDConnState *cs, uint64_t seconds)
{
    assert(!cs->reconnect_delay_timer);
    cs->reconnect_delay_timer = nbd_timer_new(cs->s->bs, reconnect_delay_timer_cb, cs, seconds);
}

static void open_timer_del(NBDConnState *cs)
{
    nbd_timer_delete(&cs->open_timer);
}

// Limits the time conn_state_connect() spends on one connection. Cancelling makes its establish
// call return with a failure; the state is left alone because the open as a whole fails.
static void open_timer_cb(void *opaque)
{
    NBDConnState *cs = static_cast<NBDConnState *>(opaque);

    nbd_co_establish_connection_cancel(cs->conn);
    open_timer_del(cs);
}

static void open_timer_init(NBDConnState *cs, uint64_t seconds)
{
    assert(!cs->open_timer);
    cs->open_timer = nbd_timer_new(cs->s->bs, open_timer_cb, cs, seconds);
}

/* ---- Connections and their state machine ---- */

NBDConnState *choose_connection(BDRVNBDState *s)
{
    // The counter is shared by all nodes and may be advanced from several threads, hence the
    // atomic add. With four connections, a counter value of 5 selects conns[1]. A node with a
    // single connection returns conns[0] and leaves the counter untouched.
    if (s->conn_count > 1) {
        uint64_t index = std::atomic_ref<uint64_t>(conn_counter).fetch_add(1);
        NBDConnState *cs = s->conns[index % s->conn_count];
        assert(cs);
        return cs;
    }
    return s->conns[0];
}

void nbd_conn_counter_reset_for_test(void)
{
    std::atomic_ref<uint64_t>(conn_counter).store(0);
}

// Records a failure; the caller holds slots_lock. Only -EIO counts as a lost channel that a
// reconnect can mend. Any other error moves the connection to NBD_CONN_QUIT, from which nothing
// here leads back to waiting. The channel itself stays in cs->ioc until nbd_reconnect_attempt() or
// the teardown removes it.
void nbd_channel_error_locked(NBDConnState *cs, int ret)
{
    if (cs->state == NBD_CONN_CONNECTED) {
        /* Wakes every reader and writer of the channel. */
        yio_channel_shutdown(cs->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
    if (ret == -EIO) {
        // Only the first loss of a working channel starts a waiting period. Later -EIO reports
        // from other requests on the same channel change nothing, so they can neither restart an
        // expired period nor revive a connection that has quit.
        if (cs->state == NBD_CONN_CONNECTED) {
            cs->state =
                cs->s->reconnect_delay ? NBD_CONN_CONNECTING_WAIT : NBD_CONN_CONNECTING_NOWAIT;
        }
    } else {
        cs->state = NBD_CONN_QUIT;
    }
}

void nbd_channel_error(NBDConnState *cs, int ret)
{
    YovaMutexGuard guard(&cs->slots_lock);
    nbd_channel_error_locked(cs, ret);
}

/* The yank registry calls this from the main thread while requests may be in flight. */
static void nbd_yank(void *opaque)
{
    // Shutting the channel down makes blocked reads and writes return. Their -EIO then finds
    // NBD_CONN_QUIT, which nbd_channel_error_locked() keeps, so the loss does not start a waiting
    // period.
    NBDConnState *cs = static_cast<NBDConnState *>(opaque);

    YovaMutexGuard guard(&cs->slots_lock);
    /* A reconnect attempt may have taken the broken channel already. */
    if (cs->ioc) {
        yio_channel_shutdown(cs->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
    cs->state = NBD_CONN_QUIT;
}

/*
 * What connection 0's export means for the node. It runs without an error
 * target at open and at every reconnect: callers see only the errno.
 */
static int nbd_handle_updated_info(BlockDriverState *bs, NBDConnState *cs, Error **errp)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);

    // The bitmap context was requested during negotiation. If the server did not grant it, block
    // status could not give the answers asked for, so the connection is refused instead of
    // continuing without them.
    if (s->x_dirty_bitmap) {
        if (!cs->info.base_allocation) {
            error_setg(errp, NBD_MSG_BITMAP_NOT_FOUND, s->x_dirty_bitmap);
            return -EINVAL;
        }
        if (strcmp(s->x_dirty_bitmap, NBD_META_ALLOCATION_DEPTH) == 0) {
            s->allocation_depth = true;
        }
    }
    // A node opened for writing may fall back to read-only here if its options permit that;
    // otherwise the error ends this connection attempt.
    if (cs->info.flags & NBD_FLAG_READ_ONLY) {
        int ret = bdrv_apply_auto_read_only(bs, NBD_MSG_EXPORT_READ_ONLY, errp);
        if (ret < 0) {
            return ret;
        }
    }
    if (cs->info.flags & NBD_FLAG_SEND_FUA) {
        bs->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
        bs->supported_zero_flags |= BDRV_REQ_FORCE_UNIT_ACCESS;
    }
    // The flags for zero writes build on each other: no-fallback is offered only when the server
    // has both the write-zeroes command and its fast variant.
    if (cs->info.flags & NBD_FLAG_SEND_WRITE_ZEROES) {
        bs->supported_zero_flags |= BDRV_REQ_ALLOW_UNMAP;
        if (cs->info.flags & NBD_FLAG_SEND_FAST_ZERO) {
            bs->supported_zero_flags |= BDRV_REQ_NO_FALLBACK;
        }
    }
    trace_nbd_client_handshake_success(s->export_name);
    return 0;
}

// Used for the first connection and for every reconnect. On entry cs->ioc must be null; on success
// the channel is set, has its yank function, and the state is NBD_CONN_CONNECTED. Failure to get a
// channel is reported as -ECONNREFUSED whatever the cause, with details in errp if the caller
// passed one.
int nbd_co_do_establish_connection(BlockDriverState *bs, void *opaque, bool blocking,
                                   Error **errp)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    NBDConnState *cs = static_cast<NBDConnState *>(opaque);

    assert(!cs->ioc);
    cs->ioc = nbd_co_establish_connection(cs->conn, &cs->info, blocking, errp);
    if (!cs->ioc) {
        return -ECONNREFUSED;
    }
    // Registered as soon as the channel exists, so that a yank can interrupt the steps below as
    // well. From here on, dropping the channel must also unregister the function.
    nbd_yank_function_register(cs);

    // Only connection 0 defines the node's flags and read-only state. The others reach the same
    // export and leave the node's settings as they are.
    if (s->conns[0] == cs) {
        int ret = nbd_handle_updated_info(bs, cs, nullptr);
        if (ret < 0) {
            nbd_send_disconnect(cs);
            nbd_drop_channel(cs);
            return ret;
        }
    }

    if (!yio_channel_set_blocking(cs->ioc, false, errp)) {
        /* The channel stays with its yank function until the next attempt or the teardown. */
        return -EINVAL;
    }
    // Lets a coroutine wait on the channel in whichever context it is running, so the channel is
    // not tied to one thread.
    yio_channel_set_follow_coroutine_ctx(cs->ioc, true);

    // The state changes last and under the lock: a request that sees NBD_CONN_CONNECTED can rely
    // on a channel that is already non-blocking and fully set up.
    YovaMutexGuard guard(&cs->slots_lock);
    cs->state = NBD_CONN_CONNECTED;
    return 0;
}

// Makes one attempt to replace a lost channel. The caller holds slots_lock, which is released
// during the attempt and held again on return. There is no return value: the outcome is in
// cs->state, which the caller must read afresh because a timer or a yank may have changed it
// meanwhile.
void nbd_reconnect_attempt(NBDConnState *cs)
{
    BlockDriverState *bs = cs->s->bs;
    // Read while slots_lock is still held. The timer may move the state to
    // NBD_CONN_CONNECTING_NOWAIT during the attempt, in which case it cancels the wait as well.
    bool blocking = cs->state == NBD_CONN_CONNECTING_WAIT;

    assert(nbd_client_connecting(cs));
    // The calling request is the only one in flight, so nobody else can still be using the channel
    // that is about to be dropped.
    assert(cs->in_flight == 1);
    trace_nbd_reconnect_attempt(bs->in_flight);

    if (blocking && !cs->reconnect_delay_timer) {
        /* The first attempt of this waiting period. */
        assert(cs->s->reconnect_delay);
        reconnect_delay_timer_init(cs, cs->s->reconnect_delay);
    }
    /*
     * The broken channel goes outside slots_lock: the yank registry holds
     * its own lock while a yank function waits for slots_lock.
     */
    YIOChannel *broken = cs->ioc;
    // Taken out under the lock, so that a yank from now on finds null and does not shut down a
    // channel that is being released. It also satisfies the assertion in
    // nbd_co_do_establish_connection().
    cs->ioc = nullptr;

    /* The timer callback takes slots_lock while this waits. */
    yova_mutex_unlock(&cs->slots_lock);
    if (broken) {
        nbd_yank_function_unregister(cs);
        object_unref(broken);
    }
    int ret = nbd_co_do_establish_connection(bs, cs, blocking, nullptr);
    trace_nbd_reconnect_attempt_result(ret, bs->in_flight);
    yova_mutex_lock(&cs->slots_lock);

    // A no-op if the timer has fired and deleted itself. Otherwise it must go now, before the
    // request finishes: closing the node and moving it to another context both assert that no
    // timer is left.
    reconnect_delay_timer_del(cs);
}

/* ---- File names and options ---- */

static bool nbd_has_filename_options_conflict(YDict *options, Error **errp)
{
    static const char *const legacy[] = {"host", "port", "path", "export"};

    // A file name already says where to connect. An address or export given as an option beside it
    // would be ambiguous, so the first such key found is reported.
    for (const YDictEntry *e = ydict_first(options); e; e = ydict_next(options, e)) {
        bool conflict = g_str_has_prefix(e->key, "server.");
        for (const char *key : legacy) {
            conflict = conflict || strcmp(e->key, key) == 0;
        }
        if (conflict) {
            error_setg(errp, NBD_MSG_OPTION_WITH_FILENAME, e->key);
            return true;
        }
    }
    return false;
}

/* The URI forms; false on any violation. "export" is kept even then. */
static bool nbd_parse_uri(const char *filename, YDict *options)
{
    g_autoptr(GUri) uri = g_uri_parse(filename, G_URI_FLAGS_NONE, nullptr);
    if (!uri) {
        return false;
    }
    const char *scheme = g_uri_get_scheme(uri);
    bool is_unix;
    if (strcmp(scheme, "nbd") == 0 || strcmp(scheme, "nbd+tcp") == 0) {
        is_unix = false;
    } else if (strcmp(scheme, "nbd+unix") == 0) {
        is_unix = true;
    } else {
        return false;
    }

    const char *path = g_uri_get_path(uri);
    if (path[0] == '/') {
        path++;
    }
    // An empty path, or a lone "/", sets no export name at all.
    if (path[0]) {
        ydict_put_str(options, "export", path);
    }

    const char *query = g_uri_get_query(uri);
    g_auto(GStrv) params = query ? g_strsplit(query, "&", -1) : g_new0(char *, 1);
    guint nparams = g_strv_length(params);
    // The unix form needs exactly one parameter, the socket; the TCP forms take none. The empty
    // vector made for a missing query has length 0, so both cases use the same test.
    if (nparams > 1 || nparams != (is_unix ? 1u : 0u)) {
        return false;
    }

    const char *host = g_uri_get_host(uri);
    if (host && !host[0]) {
        host = nullptr;
    }
    int port = g_uri_get_port(uri);

    if (is_unix) {
        const char *eq = strchr(params[0], '=');
        // The comparison covers only the characters before "=", so "sock=/tmp/s" would pass it as
        // a prefix of "socket". The length check of 6 excludes that. A host or a port makes no
        // sense with a socket path and is rejected.
        if (host || port != -1 || !eq || strncmp(params[0], "socket", eq - params[0]) != 0 ||
            eq - params[0] != 6) {
            return false;
        }
        g_autofree char *socket = g_uri_unescape_string(eq + 1, nullptr);
        if (!socket) {
            return false;
        }
        ydict_put_str(options, "server.type", "unix");
        ydict_put_str(options, "server.path", socket);
        return true;
    }
    if (!host) {
        return false;
    }
    // A URI without a port yields -1 here; that and an explicit 0 both become the default port.
    g_autofree char *port_text = g_strdup_printf("%d", port > 0 ? port : NBD_DEFAULT_PORT);
    ydict_put_str(options, "server.type", "inet");
    ydict_put_str(options, "server.host", host);
    ydict_put_str(options, "server.port", port_text);
    return true;
}

/* "nbd:unix:PATH[:exportname=NAME]" and "nbd:HOST:PORT[:exportname=NAME]". */
static void nbd_parse_legacy_filename(const char *filename, YDict *options, Error **errp)
{
    static constexpr char EXPORT_KEY[] = ":exportname=";
    g_autofree char *file = g_strdup(filename);

    // The export name is split off first, in a private copy, because what remains must be just the
    // address. "nbd:localhost:10809:exportname=disk" leaves "nbd:localhost:10809" and sets export
    // "disk".
    char *export_name = strstr(file, EXPORT_KEY);
    if (export_name) {
        // An empty export name returns with neither an error nor an address.
        // nbd_has_filename_options_conflict() has ruled out "server." keys, so unless some are
        // added later, nbd_config() reports the missing address at open.
        if (export_name[strlen(EXPORT_KEY)] == '\0') {
            return;
        }
        *export_name = '\0';
        // Only the first character of the key was overwritten by the terminator, so the name
        // behind it is still intact.
        ydict_put_str(options, "export", export_name + strlen(EXPORT_KEY));
    }

    const char *host_spec;
    if (!strstart(file, "nbd:", &host_spec)) {
        error_setg(errp, NBD_MSG_FILENAME_PREFIX);
        return;
    }
    if (!*host_spec) {
        return;
    }
    const char *unixpath;
    if (strstart(host_spec, "unix:", &unixpath)) {
        ydict_put_str(options, "server.type", "unix");
        ydict_put_str(options, "server.path", unixpath);
        return;
    }
    InetSocketAddress *addr = g_new0(InetSocketAddress, 1);
    // On failure inet_parse() has set errp, and no address keys are added. The structure is freed
    // on both paths because the dictionary is given the strings and not the structure.
    if (inet_parse(addr, host_spec, errp) == 0) {
        ydict_put_str(options, "server.type", "inet");
        ydict_put_str(options, "server.host", addr->host);
        ydict_put_str(options, "server.port", addr->port);
    }
    yapi_free_InetSocketAddress(addr);
}

static void nbd_parse_filename(const char *filename, YDict *options, Error **errp)
{
    if (nbd_has_filename_options_conflict(options, errp)) {
        return;
    }
    // "://" decides between the two syntaxes. A URI that fails to parse is an error and is not
    // tried again as a legacy name.
    if (strstr(filename, "://")) {
        if (!nbd_parse_uri(filename, options)) {
            error_setg(errp, NBD_MSG_NO_VALID_URL);
        }
        return;
    }
    nbd_parse_legacy_filename(filename, options, errp);
}

// Rewrites "path", "host" and "port" as "server." keys, so that nbd_config() has a single form to
// parse. False means a contradictory mix, with the error set. A port alone passes but adds
// nothing, and nbd_config() then finds no address.
static bool nbd_process_legacy_socket_options(YDict *output_options, YovaOpts *legacy_opts,
                                              Error **errp)
{
    const char *path = yova_opt_get(legacy_opts, "path");
    const char *host = yova_opt_get(legacy_opts, "host");
    const char *port = yova_opt_get(legacy_opts, "port");

    if (!path && !host && !port) {
        return true;
    }
    for (const YDictEntry *e = ydict_first(output_options); e;
         e = ydict_next(output_options, e)) {
        if (g_str_has_prefix(e->key, "server.")) {
            error_setg(errp, NBD_MSG_SERVER_AND_LEGACY);
            return false;
        }
    }
    if (path && host) {
        error_setg(errp, NBD_MSG_PATH_AND_HOST);
        return false;
    }
    if (path && port) {
        error_setg(errp, NBD_MSG_PORT_WITHOUT_HOST);
        return false;
    }
    if (path) {
        ydict_put_str(output_options, "server.type", "unix");
        ydict_put_str(output_options, "server.path", path);
    } else if (host) {
        g_autofree char *default_port = g_strdup_printf("%d", NBD_DEFAULT_PORT);
        ydict_put_str(output_options, "server.type", "inet");
        ydict_put_str(output_options, "server.host", host);
        // Only the port may be left out: host "example" alone becomes type "inet", host "example"
        // and the default port.
        ydict_put_str(output_options, "server.port", port ? port : default_port);
    }
    return true;
}

// Returns the server address, owned by the caller, or null with the error set. The legacy options
// must be translated before the "server." keys are gathered, or they would be missed.
static SocketAddress *nbd_config(YDict *options, YovaOpts *opts, Error **errp)
{
    SocketAddress *saddr = nullptr;
    YDict *addr = nullptr;
    Visitor *iv = nullptr;

    if (!nbd_process_legacy_socket_options(options, opts, errp)) {
        return nullptr;
    }
    ydict_extract_subydict(options, &addr, "server.");
    if (!ydict_size(addr)) {
        error_setg(errp, NBD_MSG_ADDRESS_MISSING);
        goto done;
    }
    iv = yobject_input_visitor_new_flat_confused(addr, errp);
    if (!iv || !visit_type_SocketAddress(iv, nullptr, &saddr, errp)) {
        goto done;
    }
    // The given string is resolved to a descriptor now, and its number takes the string's place.
    // Connecting later then works from the number, and an unusable descriptor already fails the
    // open.
    if (saddr->type == SOCKET_ADDRESS_TYPE_FD) {
        int fd = socket_get_fd(saddr->u.fd.str, errp);
        if (fd < 0) {
            yapi_free_SocketAddress(saddr);
            saddr = nullptr;
            goto done;
        }
        g_free(saddr->u.fd.str);
        saddr->u.fd.str = g_strdup_printf("%d", fd);
    }

done:
    yobject_unref(addr);
    visit_free(iv);
    return saddr;
}

// Returns the credentials with a reference of their own, which nbd_clear_bdrvstate() drops. They
// must be meant for the client end, since this side starts the TLS session.
static YCryptoTLSCreds *nbd_get_tls_creds(const char *id, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_objects_root(), id);
    if (!obj) {
        error_setg(errp, NBD_MSG_NO_TLS_CREDS, id);
        return nullptr;
    }
    if (!object_dynamic_cast(obj, TYPE_YCRYPTO_TLS_CREDS)) {
        error_setg(errp, NBD_MSG_NOT_TLS_CREDS, id);
        return nullptr;
    }
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(obj);
    if (!ycrypto_tls_creds_check_endpoint(creds, YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp)) {
        return nullptr;
    }
    object_ref(obj);
    return creds;
}

/* Fills the node state from its options; false with the error set. */
static bool nbd_read_options(BDRVNBDState *s, YDict *options, YovaOpts *opts, Error **errp)
{
    // Must come first: nbd_config() looks for the legacy options in opts and for the "server."
    // keys in what is left of the dictionary. Any failure from here on leaves the fields filled so
    // far for nbd_clear_bdrvstate() to free.
    if (!yova_opts_absorb_ydict(opts, options, errp)) {
        return false;
    }
    s->server_addr = nbd_config(options, opts, errp);
    if (!s->server_addr) {
        return false;
    }

    // The strings are copied because opts is deleted as soon as this function returns, while the
    // node needs them for every reconnect.
    s->export_name = g_strdup(yova_opt_get(opts, "export"));
    if (s->export_name && strlen(s->export_name) > NBD_MAX_STRING_SIZE) {
        error_setg(errp, NBD_MSG_EXPORT_TOO_LONG);
        return false;
    }

    s->tls_creds_id = g_strdup(yova_opt_get(opts, "tls-creds"));
    if (s->tls_creds_id) {
        s->tls_creds = nbd_get_tls_creds(s->tls_creds_id, errp);
        if (!s->tls_creds) {
            return false;
        }
    }
    s->tls_hostname = g_strdup(yova_opt_get(opts, "tls-hostname"));
    // For TCP the certificate is checked against the host connected to, unless another name was
    // given. Other address types have no host to fall back on, so the name stays null.
    if (!s->tls_hostname && s->server_addr->type == SOCKET_ADDRESS_TYPE_INET) {
        s->tls_hostname = g_strdup(s->server_addr->u.inet.host);
    }

    s->x_dirty_bitmap = g_strdup(yova_opt_get(opts, "x-dirty-bitmap"));
    if (s->x_dirty_bitmap && strlen(s->x_dirty_bitmap) > NBD_MAX_STRING_SIZE) {
        error_setg(errp, NBD_MSG_BITMAP_TOO_LONG);
        return false;
    }

    s->reconnect_delay =
        yova_opt_get_number(opts, "reconnect-delay", NBD_DEFAULT_RECONNECT_DELAY);
    s->open_timeout = yova_opt_get_number(opts, "open-timeout", 0);
    // Kept between 1 and NBD_MAX_CONNECTIONS: 0 becomes 1 and 40 becomes 16. At least 1 is needed
    // because conns[0] is used unconditionally. This is a wish only; nbd_open_more_connections()
    // reduces it to 1 if the server does not allow several.
    s->conn_count = MIN(MAX((uint32_t)yova_opt_get_number(opts, "multi-conn", 1), 1u),
                        (uint32_t)NBD_MAX_CONNECTIONS);
    return true;
}

static int nbd_process_options(BlockDriverState *bs, YDict *options, Error **errp)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    YovaOpts *opts = yova_opts_create(&nbd_runtime_opts, nullptr, false, &error_abort);
    bool ok = nbd_read_options(s, options, opts, errp);

    // The options are deleted on success and failure alike. The caller cleans up the node state if
    // this fails.
    yova_opts_del(opts);
    return ok ? 0 : -EINVAL;
}

/* ---- Open and close ---- */

static NBDConnState *nbd_conn_state_new(BDRVNBDState *s)
{
    // Zeroed, so there is no channel, no timer and no request in flight until conn_state_connect()
    // has run.
    NBDConnState *cs = g_new0(NBDConnState, 1);

    cs->s = s;
    yova_mutex_init(&cs->slots_lock);
    yova_co_queue_init(&cs->slot_waiters);
    yova_co_mutex_init(&cs->send_lock);
    yova_co_mutex_init(&cs->receive_lock);
    return cs;
}

static void nbd_conn_state_free(NBDConnState *cs)
{
    // An armed timer holds cs as its argument and would run on freed memory.
    assert(!cs->open_timer && !cs->reconnect_delay_timer);
    yova_mutex_destroy(&cs->slots_lock);
    g_free(cs);
}

// Makes the first connection of cs. On failure cs->conn, and possibly a channel, stay in place;
// nbd_open() then releases them through nbd_close().
static int conn_state_connect(BlockDriverState *bs, NBDConnState *cs, Error **errp)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);

    cs->conn = nbd_client_connection_new(s->server_addr, true, s->export_name,
                                         s->x_dirty_bitmap, s->tls_creds, s->tls_hostname);
    // Without an open timeout a refused connection fails at once. With one, attempts are repeated,
    // and it is the timer that puts an end to them.
    if (s->open_timeout) {
        nbd_client_connection_enable_retry(cs->conn);
        open_timer_init(cs, s->open_timeout);
    }
    cs->state = NBD_CONN_CONNECTING_WAIT;
    int ret = nbd_do_establish_connection(bs, cs, true, errp);
    // The timer may have fired and removed itself. In either case it is gone before any return, as
    // nbd_conn_state_free() requires.
    open_timer_del(cs);
    if (ret < 0) {
        return ret;
    }
    /* Later reconnects retry with back-off. */
    nbd_client_connection_enable_retry(cs->conn);
    return 0;
}

// Takes one connection down, also one that never got a channel. The server is told first, while
// the channel still works. No request may be in flight, because the channel is released
// underneath.
static void nbd_teardown_connection(NBDConnState *cs)
{
    if (cs->ioc) {
        nbd_send_disconnect(cs);
    }
    assert(cs->in_flight == 0);
    if (cs->ioc) {
        yio_channel_shutdown(cs->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        nbd_drop_channel(cs);
    }
    YovaMutexGuard guard(&cs->slots_lock);
    cs->state = NBD_CONN_QUIT;
}

static void nbd_clear_bdrvstate(BlockDriverState *bs)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);

    // Walks all slots and not just conn_count of them: after a failed open, conn_count can be
    // higher than the number of connections made. The loop variable is a reference so that the
    // slot itself is cleared.
    for (NBDConnState *&cs : s->conns) {
        if (cs) {
            nbd_client_connection_release(cs->conn);
            cs->conn = nullptr;
            nbd_conn_state_free(cs);
            cs = nullptr;
        }
    }
    // Comes after the connections: their yank functions were unregistered when their channels were
    // dropped, so the instance has none left.
    YankInstance instance = nbd_yank_instance(bs);
    yank_unregister_instance(&instance);
    if (s->tls_creds) {
        object_unref(s->tls_creds);
        s->tls_creds = nullptr;
    }
    yapi_free_SocketAddress(s->server_addr);
    s->server_addr = nullptr;
    g_clear_pointer(&s->export_name, g_free);
    g_clear_pointer(&s->tls_creds_id, g_free);
    g_clear_pointer(&s->tls_hostname, g_free);
    g_clear_pointer(&s->x_dirty_bitmap, g_free);
}

static void nbd_close(BlockDriverState *bs)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);

    // All channels are taken down before nbd_clear_bdrvstate() frees anything they share, such as
    // the credentials.
    for (NBDConnState *cs : s->conns) {
        if (cs) {
            nbd_teardown_connection(cs);
        }
    }
    nbd_clear_bdrvstate(bs);
}

/* Connections 1 and up, when the server allows several. */
static int nbd_open_more_connections(BlockDriverState *bs, Error **errp)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);

    if (!(s->conns[0]->info.flags & NBD_FLAG_CAN_MULTI_CONN)) {
        // Keeps choose_connection() and nbd_cancel_in_flight(), which rely on conn_count, away
        // from the empty slots.
        s->conn_count = 1;
        return 0;
    }
    // The connections are made one after another, each with its own open timer: with
    // "open-timeout" 5 and "multi-conn" 4, an open can take about 20 seconds. One failure fails
    // the whole open.
    for (uint32_t i = 1; i < s->conn_count; i++) {
        s->conns[i] = nbd_conn_state_new(s);
        int ret = conn_state_connect(bs, s->conns[i], errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

static int nbd_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    YankInstance instance = nbd_yank_instance(bs);
    int ret;

    (void)flags;
    s->bs = bs;
    // Returns without nbd_clear_bdrvstate(), which would unregister an instance that this open did
    // not register. Nothing else has been set up yet.
    if (!yank_register_instance(&instance, errp)) {
        return -EEXIST;
    }

    ret = nbd_process_options(bs, options, errp);
    if (ret < 0) {
        nbd_clear_bdrvstate(bs);
        return ret;
    }

    // Connection 0 comes first because its negotiated flags decide whether there may be others.
    s->conns[0] = nbd_conn_state_new(s);
    ret = conn_state_connect(bs, s->conns[0], errp);
    if (ret >= 0) {
        ret = nbd_open_more_connections(bs, errp);
    }
    if (ret < 0) {
        /*
         * Every connection made so far goes as close takes it down, also
         * one whose channel stayed after a failed switch to non-blocking.
         */
        nbd_close(bs);
        return ret;
    }
    return 0;
}

/* ---- Node operations ---- */

static int nbd_client_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *queue,
                                     Error **errp)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(state->bs->opaque);

    (void)queue;
    // The export's own read-only flag cannot be lifted from this side. Other changes need no check
    // here.
    if ((state->flags & BDRV_O_RDWR) && (s->conns[0]->info.flags & NBD_FLAG_READ_ONLY)) {
        error_setg(errp, NBD_MSG_REOPEN_READ_ONLY);
        return -EACCES;
    }
    return 0;
}

static void nbd_refresh_limits(BlockDriverState *bs, Error **errp)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    NBDConnState *cs = choose_connection(s);
    // A value of 0 in these fields means that the server gave no block sizes. For example, an
    // export of 1000 bytes then gets alignment 1, because 1000 is not a multiple of 512.
    uint32_t min = cs->info.min_block;
    uint32_t max = cs->info.max_block;

    (void)errp;
    /*
     * Without block sizes from the server, sector alignment is assumed,
     * unless the export size says otherwise or block status could then
     * report parts of a sector.
     */
    if (!min) {
        min = (!YOVA_IS_ALIGNED(cs->info.size, BDRV_SECTOR_SIZE) || cs->info.base_allocation)
                  ? 1
                  : BDRV_SECTOR_SIZE;
    }
    // The server's maximum is honoured only up to the largest buffer this client handles.
    if (!max || max > NBD_MAX_BUFFER_SIZE) {
        max = NBD_MAX_BUFFER_SIZE;
    }
    bs->bl.request_alignment = min;
    // The limit must be a multiple of the alignment: with 512 it is 2147483136, the largest
    // multiple not above INT_MAX.
    bs->bl.max_pdiscard = YOVA_ALIGN_DOWN(INT_MAX, min);
    bs->bl.max_pwrite_zeroes = bs->bl.max_pdiscard;
    bs->bl.max_transfer = max;
    // Extended headers carry 64-bit lengths, so the INT_MAX bound is not needed and 0 leaves the
    // size unlimited.
    if (cs->info.mode >= NBD_MODE_EXTENDED) {
        bs->bl.max_pdiscard = 0;
        bs->bl.max_pwrite_zeroes = 0;
    }
    if (cs->info.opt_block && cs->info.opt_block > bs->bl.opt_transfer) {
        bs->bl.opt_transfer = cs->info.opt_block;
    }
}

static void nbd_refresh_filename(BlockDriverState *bs)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    SocketAddress *addr = s->server_addr;
    const char *exp = s->export_name;
    int len;

    // Only addresses that a file name can express in full get one. For the others, such as
    // descriptors or TCP addresses with a port range or an IPv4/IPv6 setting, exact_filename is
    // left as it is.
    if (addr->type == SOCKET_ADDRESS_TYPE_UNIX && addr->u.y_unix.path) {
        const char *path = addr->u.y_unix.path;
        len = exp ? snprintf(bs->exact_filename, sizeof(bs->exact_filename),
                             NBD_FILENAME_UNIX_EXPORT, exp, path)
                  : snprintf(bs->exact_filename, sizeof(bs->exact_filename), NBD_FILENAME_UNIX,
                             path);
    } else if (addr->type == SOCKET_ADDRESS_TYPE_INET && !addr->u.inet.has_to &&
               !addr->u.inet.has_ipv4 && !addr->u.inet.has_ipv6) {
        const char *host = addr->u.inet.host;
        const char *port = addr->u.inet.port;
        len = exp ? snprintf(bs->exact_filename, sizeof(bs->exact_filename),
                             NBD_FILENAME_INET_EXPORT, host, port, exp)
                  : snprintf(bs->exact_filename, sizeof(bs->exact_filename), NBD_FILENAME_INET,
                             host, port);
    } else {
        return;
    }
    // snprintf() returns the length it needed, so a value not below the buffer size means
    // truncation. A cut name could point to another socket or export, so none is given instead.
    if (len < 0 || (size_t)len >= sizeof(bs->exact_filename)) {
        bs->exact_filename[0] = '\0';
    }
}

static char *nbd_dirname(BlockDriverState *bs, Error **errp)
{
    (void)bs;
    error_setg(errp, NBD_MSG_NO_DIRNAME);
    return nullptr;
}

static int nbd_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                           PreallocMode prealloc, BdrvRequestFlags flags, Error **errp)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    NBDConnState *cs = choose_connection(s);

    (void)prealloc;
    (void)flags;
    // Nothing is sent to the server, as its export has a fixed size. With an export of 1000 bytes,
    // an exact 500 gives -ENOTSUP, an inexact 500 succeeds without any change, and an inexact 2000
    // gives -EINVAL.
    if (offset != (int64_t)cs->info.size && exact) {
        error_setg(errp, NBD_MSG_CANNOT_RESIZE);
        return -ENOTSUP;
    }
    if (offset > (int64_t)cs->info.size) {
        error_setg(errp, NBD_MSG_CANNOT_GROW);
        return -EINVAL;
    }
    return 0;
}

static int64_t nbd_co_getlength(BlockDriverState *bs)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    // The size negotiated by connection 0, so it stays the same after an inexact shrink.
    return s->conns[0]->info.size;
}

/* The node is drained: no open attempt and no waiting period can be in progress. */
static void nbd_assert_no_timers(BlockDriverState *bs)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);
    NBDConnState *cs = choose_connection(s);

    assert(!cs->open_timer);
    assert(!cs->reconnect_delay_timer);
}

// Timers sit on the timer lists of the context they were created in. One that survived the move
// would fire in the old context.
static void nbd_detach_aio_context(BlockDriverState *bs)
{
    nbd_assert_no_timers(bs);
}

static void nbd_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    (void)new_context;
    /* The channels follow the coroutine's context, so nothing else moves. */
    nbd_assert_no_timers(bs);
}

// Stops the waiting for lost channels, so that requests fail now instead of after the rest of
// "reconnect-delay".
static void nbd_cancel_in_flight(BlockDriverState *bs)
{
    BDRVNBDState *s = static_cast<BDRVNBDState *>(bs->opaque);

    for (uint32_t i = 0; i < s->conn_count; i++) {
        NBDConnState *cs = s->conns[i];
        // The waiting period ends here, so its timer has nothing left to do.
        reconnect_delay_timer_del(cs);
        {
            YovaMutexGuard guard(&cs->slots_lock);
            // Changed before the cancel, so that a request woken by it already sees the fail-fast
            // state and does not start to wait again. Connected and quit connections keep their
            // state.
            if (cs->state == NBD_CONN_CONNECTING_WAIT) {
                cs->state = NBD_CONN_CONNECTING_NOWAIT;
            }
        }
        nbd_co_establish_connection_cancel(cs->conn);
    }
}

/* ---- The records ---- */

static const char *const nbd_strong_runtime_opts[] = {
    "path", "host", "port", "export", "tls-creds", "tls-hostname", "server.", nullptr,
};

/* An export cannot be created, only reused (its first sector zeroed). */
#define NBD_DRIVER_RECORD(protocol) \
    { \
        .format_name = "nbd", .instance_size = sizeof(BDRVNBDState), \
        .protocol_name = protocol, .create_opts = &bdrv_create_opts_simple, \
        .strong_runtime_opts = nbd_strong_runtime_opts, \
        .bdrv_parse_filename = nbd_parse_filename, \
        .bdrv_reopen_prepare = nbd_client_reopen_prepare, .bdrv_open = nbd_open, \
        .bdrv_close = nbd_close, .bdrv_co_create_opts = bdrv_co_create_opts_simple, \
        .bdrv_refresh_filename = nbd_refresh_filename, .bdrv_dirname = nbd_dirname, \
        .bdrv_cancel_in_flight = nbd_cancel_in_flight, \
        .bdrv_refresh_limits = nbd_refresh_limits, \
        .bdrv_detach_aio_context = nbd_detach_aio_context, \
        .bdrv_attach_aio_context = nbd_attach_aio_context, \
        .bdrv_co_preadv = nbd_client_co_preadv, .bdrv_co_pwritev = nbd_client_co_pwritev, \
        .bdrv_co_pwrite_zeroes = nbd_client_co_pwrite_zeroes, \
        .bdrv_co_pdiscard = nbd_client_co_pdiscard, \
        .bdrv_co_block_status = nbd_client_co_block_status, \
        .bdrv_co_flush_to_os = nbd_client_co_flush, .bdrv_co_truncate = nbd_co_truncate, \
        .bdrv_co_getlength = nbd_co_getlength, \
    }

// The three records differ only in protocol_name, so that each scheme finds this driver.
// nbd_parse_filename() receives the full name and tells the schemes apart itself.
BlockDriver bdrv_nbd = NBD_DRIVER_RECORD("nbd");
BlockDriver bdrv_nbd_tcp = NBD_DRIVER_RECORD("nbd+tcp");
BlockDriver bdrv_nbd_unix = NBD_DRIVER_RECORD("nbd+unix");

void bdrv_nbd_init(void)
{
    bdrv_register(&bdrv_nbd);
    bdrv_register(&bdrv_nbd_tcp);
    bdrv_register(&bdrv_nbd_unix);
}
