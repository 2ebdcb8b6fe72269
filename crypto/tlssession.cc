/*
 * The TLS session over GnuTLS: priority and credentials by the kind of the
 * credentials object, transport through the owner's callbacks (errors they
 * report are saved per direction and preferred over the library's text),
 * and the peer check of X.509 sessions: chain, validity, authorization of
 * the distinguished name and the host name.
 */
#include "crypto/tlssession.h"

#include <errno.h>
#include <glib.h>
#include <gnutls/x509.h>

#include <atomic>

#include "crypto/tlssession-internal.h"
#include "crypto/tlssession-messages.h"
#include "crypto/trace.h"
#include "util/host-os.h"


// Drives one TLS connection through GnuTLS and decides whether its peer is acceptable. Creation
// sets the priority before the credentials and then registers the push and pull functions with the
// session itself as transport pointer. Handshake, bye, write and read enter GnuTLS, which calls
// back into push and pull; these turn the owner's results into byte counts or errno values and
// leave failures in write_error and read_error for the outer call to report. The credentials check
// belongs after a finished handshake, and for X.509 it also fills peer_name. The authorization
// function is the only state shared between sessions.
static std::atomic<YCryptoTLSAuthzFunc> ycrypto_tls_authz_func;

// The release store pairs with the acquire load in the identity check, so a thread that sees the
// pointer also sees what the installing thread wrote before it.
void ycrypto_tls_session_set_authz_func(YCryptoTLSAuthzFunc func)
{
    ycrypto_tls_authz_func.store(func, std::memory_order_release);
}

// Also serves as the cleanup of a half-built session in ycrypto_tls_session_new, so handle and
// creds_handle may still be null here.
void ycrypto_tls_session_free(YCryptoTLSSession *session)
{
    if (!session) {
        return;
    }
    error_free(session->read_error);
    error_free(session->write_error);
    // The GnuTLS session goes before the credentials, because gnutls_credentials_set stores only a
    // pointer to them and the session must not outlive what it points to.
    if (session->handle) {
        gnutls_deinit(session->handle);
    }
    g_free(session->hostname);
    g_free(session->peer_name);
    g_free(session->authzid);
    if (session->creds_handle) {
        ycrypto_tls_creds_handle_unref(session->creds_handle);
    }
    object_unref(OBJECT(session->creds));
    g_free(session);
}

// Called by GnuTLS whenever it has bytes to send. GnuTLS learns the kind of failure from errno:
// EAGAIN comes back to the outer call as GNUTLS_E_AGAIN and can be retried, while EIO becomes a
// fatal push error.
static ssize_t ycrypto_tls_session_push(gnutls_transport_ptr_t opaque, const void *buf,
                                        size_t len)
{
    auto *session = static_cast<YCryptoTLSSession *>(opaque);
    // Until ycrypto_tls_session_set_callbacks has run, a transport attempt fails here as an I/O
    // error without a saved message.
    if (!session->write_func) {
        errno = EIO;
        return -1;
    }
    // Drops the message of an earlier attempt, so a later failure is not reported with a stale
    // cause.
    error_free(session->write_error);
    session->write_error = nullptr;
    ssize_t ret = session->write_func(static_cast<const char *>(buf), len, session->opaque,
                                      &session->write_error);
    // Tested before the general negative case, because the would-block value is itself negative
    // (-2) and would otherwise end the connection as EIO.
    if (ret == YCRYPTO_TLS_WOULD_BLOCK) {
        errno = EAGAIN;
        return -1;
    }
    if (ret < 0) {
        errno = EIO;
        return -1;
    }
    return ret;
}

// The receiving counterpart of push, with the same errno rules but its own saved error. A return
// of 0 is passed through and means end of stream to GnuTLS.
static ssize_t ycrypto_tls_session_pull(gnutls_transport_ptr_t opaque, void *buf, size_t len)
{
    auto *session = static_cast<YCryptoTLSSession *>(opaque);
    if (!session->read_func) {
        errno = EIO;
        return -1;
    }
    error_free(session->read_error);
    session->read_error = nullptr;
    ssize_t ret = session->read_func(static_cast<char *>(buf), len, session->opaque,
                                     &session->read_error);
    if (ret == YCRYPTO_TLS_WOULD_BLOCK) {
        errno = EAGAIN;
        return -1;
    }
    if (ret < 0) {
        errno = EIO;
        return -1;
    }
    return ret;
}

/*
 * Without a system priority file GnuTLS refuses "@YOVA,SYSTEM" as an
 * invalid request; then the library's own default with the same suffix is
 * the closest meaning. A priority the user chose never falls back.
 */
static int ycrypto_tls_session_set_priority(YCryptoTLSSession *session, const char *suffix,
                                            const char *x509_msg, Error **errp)
{
    // Null when the user set no priority, which is also what permits the fallback below. For
    // example, a user priority of NORMAL with the suffix +ANON-DH gives NORMAL:+ANON-DH.
    const char *user = session->creds->priority;
    g_autofree char *prio = nullptr;
    if (user) {
        prio = suffix ? g_strdup_printf("%s:%s", user, suffix) : g_strdup(user);
    } else {
        prio = suffix ? g_strdup_printf("@YOVA,SYSTEM:%s", suffix) : g_strdup("@YOVA,SYSTEM");
    }
    int ret = gnutls_priority_set_direct(session->handle, prio, nullptr);
    if (ret == GNUTLS_E_INVALID_REQUEST && !user) {
        g_autofree char *fallback =
            suffix ? g_strdup_printf("NORMAL:%s", suffix) : g_strdup("NORMAL");
        ret = gnutls_priority_set_direct(session->handle, fallback, nullptr);
    }
    if (ret < 0) {
        error_setg(errp, x509_msg ? x509_msg : YCRYPTO_TLS_SESSION_MSG_PRIORITY, prio,
                   gnutls_strerror(ret));
        return -1;
    }
    return 0;
}

// Picks the key exchange suffix from the credentials type, then applies the priority and attaches
// the credentials. On failure it leaves what it acquired in the session, where
// ycrypto_tls_session_free releases it.
static int ycrypto_tls_session_setup(YCryptoTLSSession *session, Error **errp)
{
    Object *obj = OBJECT(session->creds);
    const char *suffix;
    const char *x509_msg = nullptr;
    if (object_dynamic_cast(obj, TYPE_YCRYPTO_TLS_CREDS_ANON)) {
        // The default priorities leave out anonymous and PSK key exchange, so these two types must
        // add theirs explicitly; X.509 needs no suffix.
        suffix = "+ANON-DH";
    } else if (object_dynamic_cast(obj, TYPE_YCRYPTO_TLS_CREDS_PSK)) {
        suffix = "+ECDHE-PSK:+DHE-PSK:+PSK";
    } else if (object_dynamic_cast(obj, TYPE_YCRYPTO_TLS_CREDS_X509)) {
        suffix = nullptr;
        x509_msg = YCRYPTO_TLS_SESSION_MSG_PRIORITY_X509;
    } else {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_UNSUPPORTED, object_get_typename(obj));
        return -1;
    }
    if (ycrypto_tls_session_set_priority(session, suffix, x509_msg, errp) < 0) {
        return -1;
    }
    // The reference is stored in the session at once, so it is released with the session even when
    // the next call fails. A null handle is mapped to a GnuTLS code to share the error path below.
    session->creds_handle = ycrypto_tls_creds_get_handle(session->creds);
    int ret = session->creds_handle
                  ? gnutls_credentials_set(session->handle, session->creds_handle->type,
                                           session->creds_handle->cred)
                  : GNUTLS_E_INSUFFICIENT_CREDENTIALS;
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_SET_CREDS, gnutls_strerror(ret));
        return -1;
    }
    // x509_msg is set only in the X.509 branch and so doubles as the type test.
    // GNUTLS_CERT_REQUEST asks the client for a certificate but lets the handshake finish without
    // one; a missing certificate is then rejected by the later check if verify_peer is set.
    if (x509_msg && session->creds->endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_SERVER) {
        gnutls_certificate_server_set_request(session->handle, GNUTLS_CERT_REQUEST);
    }
    return 0;
}

// Returns a session the caller frees with ycrypto_tls_session_free, or null with errp set. The
// endpoint must equal that of the credentials. Zeroed allocation matters, since the cleanup path
// tests fields that may not have been reached.
YCryptoTLSSession *ycrypto_tls_session_new(YCryptoTLSCreds *creds, const char *hostname,
                                           const char *authzid,
                                           YCryptoTLSCredsEndpoint endpoint, Error **errp)
{
    YCryptoTLSSession *session = g_new0(YCryptoTLSSession, 1);
    trace_ycrypto_tls_session_new(session, creds, hostname ? hostname : "<none>",
                                  authzid ? authzid : "<none>", endpoint);
    session->hostname = g_strdup(hostname);
    session->authzid = g_strdup(authzid);
    session->creds = creds;
    // Taken before the first possible failure, because the cleanup path drops this reference
    // unconditionally.
    object_ref(OBJECT(creds));

    if (creds->endpoint != endpoint) {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_ENDPOINT);
        goto fail;
    }
    {
        // The enclosing braces limit the scope of ret: C++ forbids a goto that jumps past an
        // initialized variable into its scope, and the endpoint check above jumps to fail.
        int ret = gnutls_init(&session->handle, endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_SERVER
                                                    ? GNUTLS_SERVER
                                                    : GNUTLS_CLIENT);
        if (ret < 0) {
            session->handle = nullptr;
            error_setg(errp, YCRYPTO_TLS_SESSION_MSG_INIT, gnutls_strerror(ret));
            goto fail;
        }
    }
    if (ycrypto_tls_session_setup(session, errp) < 0) {
        goto fail;
    }
    // This pointer is what push and pull receive as opaque, so the session must stay at the same
    // address for as long as the handle lives.
    gnutls_transport_set_ptr(session->handle, session);
    gnutls_transport_set_push_function(session->handle, ycrypto_tls_session_push);
    gnutls_transport_set_pull_function(session->handle, ycrypto_tls_session_pull);
    return session;

fail:
    ycrypto_tls_session_free(session);
    return nullptr;
}

// Must run before the first handshake step, as push and pull fail without their callbacks. The
// session only stores opaque; it never frees it, so the owner keeps it valid while the session is
// in use.
void ycrypto_tls_session_set_callbacks(YCryptoTLSSession *session,
                                       YCryptoTLSSessionPushFunc write_func,
                                       YCryptoTLSSessionPullFunc read_func, void *opaque)
{
    session->write_func = write_func;
    session->read_func = read_func;
    session->opaque = opaque;
}

void ycrypto_tls_session_require_thread_safety(YCryptoTLSSession *session)
{
    session->require_thread_safety = true;
}

// Meaningful only right after a call was interrupted: GnuTLS reports 1 if it stopped while writing
// and 0 if it stopped while reading, which tells the owner what to wait for.
static int ycrypto_tls_session_direction(YCryptoTLSSession *session)
{
    return gnutls_record_get_direction(session->handle) ? YCRYPTO_TLS_STEP_SENDING
                                                        : YCRYPTO_TLS_STEP_RECEIVING;
}

/* The failure of a step, with the transport's saved message when there is one. */
static void ycrypto_tls_session_step_error(YCryptoTLSSession *session, int ret, const char *msg,
                                           const char *msg_io, Error **errp)
{
    // With both messages present the read one is reported. Both are cleared below, so neither can
    // turn up in the error of a later operation.
    Error *io = session->read_error ? session->read_error : session->write_error;
    if (io) {
        error_setg(errp, msg_io, gnutls_strerror(ret), error_get_pretty(io));
    } else {
        error_setg(errp, msg, gnutls_strerror(ret));
    }
    error_free(session->read_error);
    error_free(session->write_error);
    session->read_error = nullptr;
    session->write_error = nullptr;
}

// Repeated by the owner while it returns a positive step. Only a result of 0 sets
// handshake_complete, which in turn enables the close notification.
int ycrypto_tls_session_handshake(YCryptoTLSSession *session, Error **errp)
{
    int ret = gnutls_handshake(session->handle);
    if (ret == 0) {
        session->handshake_complete = true;
        return YCRYPTO_TLS_STEP_DONE;
    }
    if (ret == GNUTLS_E_AGAIN || ret == GNUTLS_E_INTERRUPTED) {
        return ycrypto_tls_session_direction(session);
    }
    ycrypto_tls_session_step_error(session, ret, YCRYPTO_TLS_SESSION_MSG_HANDSHAKE,
                                   YCRYPTO_TLS_SESSION_MSG_HANDSHAKE_IO, errp);
    return -1;
}

int ycrypto_tls_session_bye(YCryptoTLSSession *session, Error **errp)
{
    if (!session->handshake_complete) {
        return YCRYPTO_TLS_STEP_DONE;
    }
    // GNUTLS_SHUT_WR sends the close notification without waiting for the peer's, so the peer's
    // data can still be read afterwards.
    int ret = gnutls_bye(session->handle, GNUTLS_SHUT_WR);
    if (ret == 0) {
        return YCRYPTO_TLS_STEP_DONE;
    }
    if (ret == GNUTLS_E_AGAIN || ret == GNUTLS_E_INTERRUPTED) {
        return ycrypto_tls_session_direction(session);
    }
    ycrypto_tls_session_step_error(session, ret, YCRYPTO_TLS_SESSION_MSG_BYE,
                                   YCRYPTO_TLS_SESSION_MSG_BYE_IO, errp);
    return -1;
}

/* Hands the saved transport error over when there is one, else the library's text. */
static ssize_t ycrypto_tls_session_io_error(Error **saved, ssize_t ret, const char *msg,
                                            Error **errp)
{
    if (*saved) {
        // Ownership of the error moves to errp, so the saved pointer must be cleared; otherwise
        // the next push or pull, or freeing the session, would free it a second time.
        error_propagate(errp, *saved);
        *saved = nullptr;
    } else {
        error_setg(errp, msg, gnutls_strerror((int)ret));
    }
    return -1;
}

// May accept fewer than len bytes, since GnuTLS sends at most one record per call; the caller
// continues from the returned count. Only write_error is consulted, which keeps a writer apart
// from a concurrent reader's state.
ssize_t ycrypto_tls_session_write(YCryptoTLSSession *session, const char *buf, size_t len,
                                  Error **errp)
{
    ssize_t ret = gnutls_record_send(session->handle, buf, len);
    if (ret >= 0) {
        return ret;
    }
    // GnuTLS keeps the interrupted record, so the caller has to repeat the write with the same
    // data.
    if (ret == GNUTLS_E_AGAIN) {
        return YCRYPTO_TLS_WOULD_BLOCK;
    }
    return ycrypto_tls_session_io_error(&session->write_error, ret,
                                        YCRYPTO_TLS_SESSION_MSG_WRITE, errp);
}

ssize_t ycrypto_tls_session_read(YCryptoTLSSession *session, char *buf, size_t len,
                                 bool graceful, Error **errp)
{
    ssize_t ret = gnutls_record_recv(session->handle, buf, len);
    if (ret >= 0) {
        return ret;
    }
    if (ret == GNUTLS_E_AGAIN) {
        return YCRYPTO_TLS_WOULD_BLOCK;
    }
    // The transport ended without a close notification. With graceful set this looks like an
    // orderly end of stream; otherwise the caller gets an error and can tell a truncated stream
    // from a finished one.
    if (ret == GNUTLS_E_PREMATURE_TERMINATION && graceful) {
        return 0;
    }
    return ycrypto_tls_session_io_error(&session->read_error, ret, YCRYPTO_TLS_SESSION_MSG_READ,
                                        errp);
}

size_t ycrypto_tls_session_check_pending(YCryptoTLSSession *session)
{
    return gnutls_record_check_pending(session->handle);
}

// The size is in bytes, so AES-256 gives 32. Before a cipher is negotiated the size is 0, which is
// reported as a failure.
int ycrypto_tls_session_get_key_size(YCryptoTLSSession *session, Error **errp)
{
    size_t size = gnutls_cipher_get_key_size(gnutls_cipher_get(session->handle));
    if (size == 0) {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_KEY_SIZE);
        return -1;
    }
    return (int)size;
}

// g_strdup returns null for null, so a session whose certificate was not examined yields null. The
// caller releases the copy with g_free.
char *ycrypto_tls_session_get_peer_name(YCryptoTLSSession *session)
{
    return g_strdup(session->peer_name);
}

static int ycrypto_tls_session_verify_chain(YCryptoTLSSession *session, Error **errp)
{
    unsigned int status = 0;
    // The return value tells only whether the verification could run; the verdict on the chain is
    // in status, where 0 means accepted.
    int ret = gnutls_certificate_verify_peers2(session->handle, &status);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_VERIFY, gnutls_strerror(ret));
        return -1;
    }
    if (status == 0) {
        return 0;
    }
    const char *reason = YCRYPTO_TLS_SESSION_MSG_INVALID;
    // Several bits can be set together, and GNUTLS_CERT_INVALID accompanies the specific ones, so
    // it is tested last. A revoked certificate with status 34 (2 invalid plus 32 revoked) is thus
    // reported as revoked and not merely as untrusted.
    if (status & GNUTLS_CERT_INSECURE_ALGORITHM) {
        reason = YCRYPTO_TLS_SESSION_MSG_INSECURE;
    } else if (status & GNUTLS_CERT_REVOKED) {
        reason = YCRYPTO_TLS_SESSION_MSG_REVOKED;
    } else if (status & GNUTLS_CERT_SIGNER_NOT_FOUND) {
        reason = YCRYPTO_TLS_SESSION_MSG_NO_ISSUER;
    } else if (status & GNUTLS_CERT_INVALID) {
        reason = YCRYPTO_TLS_SESSION_MSG_NOT_TRUSTED;
    }
    error_setg(errp, "%s", reason);
    return -1;
}

static int ycrypto_tls_session_take_dname(YCryptoTLSSession *session, gnutls_x509_crt_t cert,
                                          Error **errp)
{
    size_t size = 1024;
    g_autofree char *name = static_cast<char *>(g_malloc(size));
    int ret;
    // On a short buffer GnuTLS writes the needed size into size. A name needing 1500 bytes fails
    // the first call with 1024, the buffer grows to 1500, and the second call succeeds.
    while ((ret = gnutls_x509_crt_get_dn(cert, name, &size)) == GNUTLS_E_SHORT_MEMORY_BUFFER) {
        name = static_cast<char *>(g_realloc(name, size));
    }
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_DNAME, gnutls_strerror(ret));
        return -1;
    }
    g_free(session->peer_name);
    // Stealing sets name to null, so its automatic cleanup does not free the string the session
    // now owns.
    session->peer_name = static_cast<char *>(g_steal_pointer(&name));
    return 0;
}

/* Who the first certificate names: authorization, then the host name. */
static int ycrypto_tls_session_check_identity(YCryptoTLSSession *session,
                                              gnutls_x509_crt_t cert, Error **errp)
{
    // Comes first because the authorization below is asked about peer_name, which this call fills.
    if (ycrypto_tls_session_take_dname(session, cert, errp) < 0) {
        return -1;
    }
    if (session->authzid) {
        // Loaded once into a local, so the null test and the call use the same function even if
        // another thread installs one in between.
        YCryptoTLSAuthzFunc is_allowed = ycrypto_tls_authz_func.load(std::memory_order_acquire);
        if (!is_allowed) {
            error_setg(errp, YCRYPTO_TLS_SESSION_MSG_NO_AUTHZ, session->authzid);
            return -1;
        }
        Error *err = nullptr;
        bool allowed = is_allowed(session->authzid, session->peer_name, &err);
        // A lookup failure is kept apart from a refusal: the first passes on its own message, the
        // second reports the denied name. Both reject the peer.
        if (err) {
            error_propagate(errp, err);
            return -1;
        }
        if (!allowed) {
            error_setg(errp, YCRYPTO_TLS_SESSION_MSG_AUTHZ_DENIED, session->peer_name);
            return -1;
        }
    }
    if (session->hostname) {
        if (!gnutls_x509_crt_check_hostname(cert, session->hostname)) {
            error_setg(errp, YCRYPTO_TLS_SESSION_MSG_HOSTNAME, session->hostname);
            return -1;
        }
    } else if (session->creds->endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT) {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_NO_HOSTNAME);
        return -1;
    }
    return 0;
}

// Checks the dates of one DER certificate and, for the first only, the identity. The parsed
// certificate lives only for this call and is released on success and failure alike.
static int ycrypto_tls_session_check_one(YCryptoTLSSession *session, const gnutls_datum_t *der,
                                         bool first, time_t now, Error **errp)
{
    gnutls_x509_crt_t cert;
    int ret = gnutls_x509_crt_init(&cert);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_CERT_INIT, gnutls_strerror(ret));
        return -1;
    }
    // Starts as failure, so the error branches only need to set their message and fall through to
    // the common release.
    int result = -1;
    ret = gnutls_x509_crt_import(cert, der, GNUTLS_X509_FMT_DER);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_CERT_IMPORT, gnutls_strerror(ret));
    } else if (gnutls_x509_crt_get_expiration_time(cert) < now) {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_EXPIRED);
    } else if (gnutls_x509_crt_get_activation_time(cert) > now) {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_NOT_ACTIVE);
    } else {
        result = first ? ycrypto_tls_session_check_identity(session, cert, errp) : 0;
    }
    gnutls_x509_crt_deinit(cert);
    return result;
}

static int ycrypto_tls_session_check_certificate(YCryptoTLSSession *session, Error **errp)
{
    // GnuTLS reports certificate times in whole seconds, hence the division of the nanosecond
    // clock. The time is taken once, so the whole chain is judged against the same moment.
    time_t now = (time_t)(yova_host_realtime_ns() / 1000000000);
    if (ycrypto_tls_session_verify_chain(session, errp) < 0) {
        return -1;
    }
    unsigned int ncerts = 0;
    // The list belongs to the GnuTLS session and must not be freed here. The peer's own
    // certificate comes first, followed by its issuers.
    const gnutls_datum_t *certs = gnutls_certificate_get_peers(session->handle, &ncerts);
    if (!certs || ncerts == 0) {
        error_setg(errp, YCRYPTO_TLS_SESSION_MSG_NO_PEERS);
        return -1;
    }
    for (unsigned int i = 0; i < ncerts; i++) {
        // Only index 0 names the peer; the others are checked for their dates alone, as their
        // names are those of issuers.
        if (ycrypto_tls_session_check_one(session, &certs[i], i == 0, now, errp) < 0) {
            return -1;
        }
    }
    return 0;
}

int ycrypto_tls_session_check_credentials(YCryptoTLSSession *session, Error **errp)
{
    Object *obj = OBJECT(session->creds);
    // Anonymous and PSK sessions carry no peer certificate, so there is nothing to examine and
    // peer_name stays null.
    if (object_dynamic_cast(obj, TYPE_YCRYPTO_TLS_CREDS_ANON) ||
        object_dynamic_cast(obj, TYPE_YCRYPTO_TLS_CREDS_PSK)) {
        trace_ycrypto_tls_session_check_creds(session, "nop");
        return 0;
    }
    if (object_dynamic_cast(obj, TYPE_YCRYPTO_TLS_CREDS_X509)) {
        // With verification off, the whole certificate check is passed over, including host name
        // and authorization, and peer_name is not filled.
        if (!session->creds->verify_peer) {
            trace_ycrypto_tls_session_check_creds(session, "skip");
            return 0;
        }
        int ret = ycrypto_tls_session_check_certificate(session, errp);
        trace_ycrypto_tls_session_check_creds(session, ret == 0 ? "pass" : "fail");
        return ret;
    }
    trace_ycrypto_tls_session_check_creds(session, "error");
    error_setg(errp, YCRYPTO_TLS_SESSION_MSG_UNEXPECTED, object_get_typename(obj));
    return -1;
}
