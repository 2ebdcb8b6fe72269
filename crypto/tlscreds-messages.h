/*
 * The texts the TLS credential objects report, shared with their tests;
 * the arguments of each format are listed above it. "%s" after a colon is
 * the library's (or the file reader's) error text.
 */
#ifndef CRYPTO_TLSCREDS_MESSAGES_H
#define CRYPTO_TLSCREDS_MESSAGES_H

/* Holds the error texts for TLS credentials as printf-style formats, from finding the directory
   through loading keys and certificates to checking what a certificate may be used for. A caller
   passes one of them to the error setter together with the arguments it names, so the number,
   order and type of the conversions are a contract with each caller. Most checks on a certificate
   come as a server and a client text with the same arguments, which lets one call choose between
   them. Because tests share these constants, a text can be reworded in one place, but a changed
   conversion needs its callers changed too. */
inline constexpr char YCRYPTO_TLS_MSG_NO_DIR[] = "Missing 'dir' property value";
/* path (the system's error text follows) */
inline constexpr char YCRYPTO_TLS_MSG_ACCESS[] = "Unable to access credentials %s";
/* The one argument is the text gnutls_strerror gives for the failed call; the same holds for the
   generation message below. */
inline constexpr char YCRYPTO_TLS_MSG_DH_INIT[] = "Unable to initialize DH parameters: %s";
inline constexpr char YCRYPTO_TLS_MSG_DH_GENERATE[] = "Unable to generate DH parameters: %s";
/* file, library text */
inline constexpr char YCRYPTO_TLS_MSG_DH_LOAD[] = "Unable to load DH parameters from %s: %s";
/* "client" or "server" */
inline constexpr char YCRYPTO_TLS_MSG_ENDPOINT[] = "Expected TLS credentials for a %s endpoint";
/* Takes the library text alone, with no path, since no file is involved in an allocation. */
inline constexpr char YCRYPTO_TLS_MSG_ALLOC[] = "Cannot allocate credentials: %s";
/* Differs from the text above only in the quotes around the library text. */
inline constexpr char YCRYPTO_TLS_MSG_ALLOC_X509[] = "Cannot allocate credentials: '%s'";

/* Has no conversion and so takes no argument. */
inline constexpr char YCRYPTO_TLS_MSG_PSK_SERVER_USERNAME[] =
    "username should not be set when endpoint=server";
/* One argument, the library text, as for the client message after it. */
inline constexpr char YCRYPTO_TLS_MSG_PSK_SERVER_SET[] =
    "Cannot set PSK server credentials: %s";
inline constexpr char YCRYPTO_TLS_MSG_PSK_CLIENT_SET[] =
    "Cannot set PSK client credentials: %s";
/* path, reader's text */
inline constexpr char YCRYPTO_TLS_MSG_PSK_READ[] = "Cannot read PSK file %s: %s";
/* identity, path */
inline constexpr char YCRYPTO_TLS_MSG_PSK_NO_USER[] = "Username %s not found in PSK file %s";

/* path, library text */
inline constexpr char YCRYPTO_TLS_MSG_LOAD_CA[] = "Cannot load CA certificate '%s': %s";
/* certificate path, key path, library text */
inline constexpr char YCRYPTO_TLS_MSG_LOAD_CERT_KEY[] =
    "Cannot load certificate '%s' & key '%s': %s";
/* Takes path and library text in that order, like the CA message and unlike the pair above, which
   names two files. */
inline constexpr char YCRYPTO_TLS_MSG_LOAD_CRL[] = "Cannot load CRL '%s': %s";

inline constexpr char YCRYPTO_TLS_MSG_CERT_INIT[] = "Unable to initialize certificate: %s";
/* path, reader's text */
inline constexpr char YCRYPTO_TLS_MSG_READ_CERTS[] = "Cannot load CA cert list %s: %s";
/* path, library text */
inline constexpr char YCRYPTO_TLS_MSG_IMPORT_SERVER[] =
    "Unable to import server certificate %s: %s";
/* Same arguments in the same order as the server text, so the two can be exchanged in one call. */
inline constexpr char YCRYPTO_TLS_MSG_IMPORT_CLIENT[] =
    "Unable to import client certificate %s: %s";
/* path */
inline constexpr char YCRYPTO_TLS_MSG_IMPORT_CA[] = "Unable to import CA certificate list %s";
/* certificate path, CA path */
inline constexpr char YCRYPTO_TLS_MSG_VERIFY_SERVER[] =
    "Unable to verify server certificate %s against CA certificate %s";
/* The certificate under test comes first and the CA file second, as in the server text. */
inline constexpr char YCRYPTO_TLS_MSG_VERIFY_CLIENT[] =
    "Unable to verify client certificate %s against CA certificate %s";
/* certificate path, CA path, reason */
inline constexpr char YCRYPTO_TLS_MSG_OWN_CERT_INVALID[] =
    "Our own certificate %s failed validation against %s: %s";
/* This and the next four texts have no conversions: they are complete sentences that fit the third
   argument of the message above, as in "Our own certificate C failed validation against A: The
   certificate has been revoked". */
inline constexpr char YCRYPTO_TLS_MSG_REASON_INSECURE[] =
    "The certificate uses an insecure algorithm";
inline constexpr char YCRYPTO_TLS_MSG_REASON_REVOKED[] = "The certificate has been revoked";
inline constexpr char YCRYPTO_TLS_MSG_REASON_NO_ISSUER[] =
    "The certificate hasn't got a known issuer";
inline constexpr char YCRYPTO_TLS_MSG_REASON_UNTRUSTED[] = "The certificate is not trusted";
/* The least specific of the reasons, naming no cause. */
inline constexpr char YCRYPTO_TLS_MSG_REASON_INVALID[] = "Invalid certificate";

/* each: certificate path */
inline constexpr char YCRYPTO_TLS_MSG_CA_EXPIRED[] = "The CA certificate %s has expired";
inline constexpr char YCRYPTO_TLS_MSG_SERVER_EXPIRED[] =
    "The server certificate %s has expired";
inline constexpr char YCRYPTO_TLS_MSG_CLIENT_EXPIRED[] =
    "The client certificate %s has expired";
/* The counterpart of the expired texts: the start of the validity period lies ahead, rather than
   its end behind. */
inline constexpr char YCRYPTO_TLS_MSG_CA_INACTIVE[] = "The CA certificate %s is not yet active";
inline constexpr char YCRYPTO_TLS_MSG_SERVER_INACTIVE[] =
    "The server certificate %s is not yet active";
inline constexpr char YCRYPTO_TLS_MSG_CLIENT_INACTIVE[] =
    "The client certificate %s is not yet active";
/* The certificate claims to be a CA where an end-entity certificate is needed; one argument, the
   certificate path. */
inline constexpr char YCRYPTO_TLS_MSG_BC_CA_FOR_SERVER[] =
    "The certificate %s basic constraints show a CA, but we need one for a server";
inline constexpr char YCRYPTO_TLS_MSG_BC_CA_FOR_CLIENT[] =
    "The certificate %s basic constraints show a CA, but we need one for a client";
/* The constraints are present but say the certificate is not a CA; the next text is for
   constraints that are absent. */
inline constexpr char YCRYPTO_TLS_MSG_BC_NOT_CA[] =
    "The certificate %s basic constraints do not show a CA";
inline constexpr char YCRYPTO_TLS_MSG_BC_MISSING[] =
    "The certificate %s is missing basic constraints for a CA";
/* path, library text */
inline constexpr char YCRYPTO_TLS_MSG_BC_QUERY[] =
    "Unable to query certificate %s basic constraints: %s";
/* Reports that the usage could not be read at all, as opposed to the texts below, where it was
   read and does not allow the purpose. */
inline constexpr char YCRYPTO_TLS_MSG_KU_QUERY[] =
    "Unable to query certificate %s key usage: %s";
/* path */
inline constexpr char YCRYPTO_TLS_MSG_KU_CERT_SIGN[] =
    "Certificate %s usage does not permit certificate signing";
/* One argument, the certificate path, here and in the key encipherment text. */
inline constexpr char YCRYPTO_TLS_MSG_KU_DIGITAL_SIGNATURE[] =
    "Certificate %s usage does not permit digital signature";
inline constexpr char YCRYPTO_TLS_MSG_KU_KEY_ENCIPHERMENT[] =
    "Certificate %s usage does not permit key encipherment";
/* path, library text */
inline constexpr char YCRYPTO_TLS_MSG_KP_QUERY[] =
    "Unable to query certificate %s key purpose: %s";
/* path */
inline constexpr char YCRYPTO_TLS_MSG_KP_SERVER[] =
    "Certificate %s purpose does not allow use with a TLS server";
/* Takes the certificate path, like the server text. */
inline constexpr char YCRYPTO_TLS_MSG_KP_CLIENT[] =
    "Certificate %s purpose does not allow use with a TLS client";

#endif
