/*
 * The texts a TLS session reports, shared with its tests; the arguments of
 * each format are listed above it. "%s" after a colon is the library's
 * error text unless said otherwise.
 */
#ifndef CRYPTO_TLSSESSION_MESSAGES_H
#define CRYPTO_TLSSESSION_MESSAGES_H

/* Holds the printf-style formats and fixed texts that the session code hands to error_setg when
   setup, a handshake step, record I/O or the peer check fails. They are inline constants, so the
   session code and its tests can include the same definitions and compare against identical text.
   Changing a placeholder means changing the matching error_setg call, because the arguments are
   passed by position. */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_ENDPOINT[] =
    "Credentials endpoint doesn't match session";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_INIT[] = "Cannot initialize TLS session: %s";
/* priority string, library text */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_PRIORITY[] =
    "Unable to set TLS session priority %s: %s";
/* Takes the same two arguments in the same order as the general priority text, so one error_setg
   call can use either. */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_PRIORITY_X509[] =
    "Cannot set default TLS session priority %s: %s";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_SET_CREDS[] =
    "Cannot set session credentials: %s";
/* type name */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_UNSUPPORTED[] =
    "Unsupported TLS credentials type %s";
/* Raised by the peer check, while the unsupported text above is raised when the session is set up. */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_UNEXPECTED[] = "Unexpected credential type %s";
/* library text; then the transport's message */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_HANDSHAKE[] = "TLS handshake failed: %s";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_HANDSHAKE_IO[] = "TLS handshake failed: %s: %s";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_BYE[] = "TLS termination failed: %s";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_BYE_IO[] = "TLS termination failed: %s: %s";
/* Record I/O has no variant with a second placeholder, because a saved transport error is passed
   on whole in place of this text. */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_WRITE[] = "Cannot write to TLS channel: %s";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_READ[] = "Cannot read from TLS channel: %s";
/* Has no placeholder, since the failed lookup yields a size of 0 and no library error code. */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_KEY_SIZE[] = "Cannot get TLS cipher key size";

/* Means the verification could not run; a chain that was examined and rejected gets one of the
   fixed reasons below. */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_VERIFY[] = "Verify failed: %s";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_INSECURE[] =
    "The certificate uses an insecure algorithm";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_REVOKED[] = "The certificate has been revoked";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_NO_ISSUER[] =
    "The certificate hasn't got a known issuer";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_NOT_TRUSTED[] = "The certificate is not trusted";
/* The fallback reason, for a nonzero status in which no tested bit is set. */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_INVALID[] = "Invalid certificate";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_NO_PEERS[] = "No certificate peers";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_CERT_INIT[] = "Cannot initialize certificate: %s";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_CERT_IMPORT[] = "Cannot import certificate: %s";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_EXPIRED[] = "The certificate has expired";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_NOT_ACTIVE[] =
    "The certificate is not yet activated";
inline constexpr char YCRYPTO_TLS_SESSION_MSG_DNAME[] =
    "Cannot get client distinguished name: %s";
/* the peer's distinguished name */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_AUTHZ_DENIED[] =
    "TLS x509 authz check for %s is denied";
/* authorization id; in a program without authorization objects */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_NO_AUTHZ[] =
    "No authorization service to check %s";
/* host name */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_HOSTNAME[] =
    "Certificate does not match the hostname %s";
/* Raised for client sessions only; a server session may go without a host name. */
inline constexpr char YCRYPTO_TLS_SESSION_MSG_NO_HOSTNAME[] =
    "No hostname for certificate validation";

#endif
