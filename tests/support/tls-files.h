/*
 * TLS credential files made at test time, with the file names the
 * credential objects look for: certtool and psktool make the CA, server
 * and client certificates and keys, a revocation list, "dh-params.pem" and
 * "keys.psk"; a python3-cryptography script makes the certificate shapes
 * certtool refuses to (a CA without basic constraints, a critical purpose
 * list without the role's purpose, odd validity windows). Nothing with a
 * date in it is kept between runs.
 *
 *     REQUIRE_TLS_TOOLS();                     // in the test body or SetUp
 *     TempDir dir;
 *     ASSERT_TRUE(tls_make_ca(dir.root()));
 *     ASSERT_TRUE(tls_make_leaf(dir.root(), TLS_SERVER));
 *
 * CA keys are ECDSA (fast to make), leaf keys RSA.
 */
#ifndef TESTS_SUPPORT_TLS_FILES_H
#define TESTS_SUPPORT_TLS_FILES_H

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/peer.h"
#include "tests/support/python-peer.h"

#define REQUIRE_TLS_TOOLS() \
    do { \
        REQUIRE_PEER("certtool"); \
        REQUIRE_PEER("psktool"); \
        REQUIRE_PYTHON_MODULE("cryptography", "python3-cryptography"); \
    } while (0)

enum TlsLeaf { TLS_SERVER, TLS_CLIENT };

inline bool tls_write(const std::string &path, const std::string &text)
{
    return g_file_set_contents(path.c_str(), text.c_str(), (gssize)text.size(), NULL);
}

inline bool tls_certtool(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"certtool"};
    argv.insert(argv.end(), args.begin(), args.end());
    PeerResult r = run_peer(argv);
    EXPECT_TRUE(r.ok()) << r;
    return r.ok();
}

/* ca-cert.pem and ca-key.pem in dir, with prefix before each name when given. */
inline bool tls_make_ca(const std::string &dir, const std::string &prefix = "")
{
    std::string key = dir + "/" + prefix + "ca-key.pem";
    std::string info = dir + "/" + prefix + "ca.info";
    return tls_write(info, "cn = \"yova test CA " + prefix +
                               "\"\nca\ncert_signing_key\nexpiration_days = 30\n") &&
           tls_certtool({"--generate-privkey", "--key-type", "ecdsa", "--outfile", key}) &&
           tls_certtool({"--generate-self-signed", "--load-privkey", key, "--template", info,
                         "--outfile", dir + "/" + prefix + "ca-cert.pem"});
}

/*
 * server-cert.pem and server-key.pem (or the client's) signed by the CA in
 * dir; a non-empty password encrypts the key (PKCS#8).
 */
inline bool tls_make_leaf(const std::string &dir, TlsLeaf leaf,
                          const std::string &password = "", const std::string &ca_prefix = "")
{
    std::string name = leaf == TLS_SERVER ? "server" : "client";
    std::string key = dir + "/" + name + "-key.pem";
    std::string info = dir + "/" + name + ".info";
    std::string purpose = leaf == TLS_SERVER ? "tls_www_server" : "tls_www_client";
    /* RSA: key encipherment, which a TLS leaf's usage names, needs an RSA key. */
    std::vector<std::string> keygen = {
        "--generate-privkey", "--key-type", "rsa", "--bits", "2048", "--outfile", key};
    if (!password.empty()) {
        keygen.insert(keygen.end(), {"--pkcs8", "--password", password});
    }
    std::vector<std::string> sign = {"--generate-certificate",
                                     "--load-privkey",
                                     key,
                                     "--load-ca-certificate",
                                     dir + "/" + ca_prefix + "ca-cert.pem",
                                     "--load-ca-privkey",
                                     dir + "/" + ca_prefix + "ca-key.pem",
                                     "--template",
                                     info,
                                     "--outfile",
                                     dir + "/" + name + "-cert.pem"};
    if (!password.empty()) {
        sign.insert(sign.end(), {"--password", password});
    }
    return tls_write(info, "cn = \"yova test " + name + "\"\ndns_name = \"localhost\"\n" +
                               purpose +
                               "\nsigning_key\nencryption_key\nexpiration_days = 30\n") &&
           tls_certtool(keygen) && tls_certtool(sign);
}

/* ca-crl.pem: an empty revocation list of the CA in dir. */
inline bool tls_make_crl(const std::string &dir)
{
    std::string info = dir + "/crl.info";
    return tls_write(info, "crl_next_update = 30\ncrl_number = 1\n") &&
           tls_certtool({"--generate-crl", "--load-ca-privkey", dir + "/ca-key.pem",
                         "--load-ca-certificate", dir + "/ca-cert.pem", "--template", info,
                         "--outfile", dir + "/ca-crl.pem"});
}

/* dh-params.pem: the library's stored group of medium strength. */
inline bool tls_make_dh_params(const std::string &dir)
{
    return tls_certtool(
        {"--get-dh-params", "--sec-param", "medium", "--outfile", dir + "/dh-params.pem"});
}

/* keys.psk with a fresh key for each user, in order. */
inline bool tls_make_psk(const std::string &dir, const std::vector<std::string> &users)
{
    for (const std::string &u : users) {
        PeerResult r = run_peer({"psktool", "-u", u, "-p", dir + "/keys.psk"});
        EXPECT_TRUE(r.ok()) << r;
        if (!r.ok()) {
            return false;
        }
    }
    return true;
}

/*
 * The python3-cryptography shape maker. Its one argument is a JSON object:
 * "dir", and "ca", "leaf" (each optional) describing a certificate:
 *   "role": "server" or "client" (leaf only), "start"/"end": days from now,
 *   "bc": true/false (absent: no basic constraints), "ku": ["ds", "ke",
 *   "cs"] with "ku_crit", "kp": ["server", "client"] with "kp_crit",
 *   "other_ca": true to sign the leaf with a CA that is not written out.
 * The CA goes to ca-cert.pem, the leaf to <role>-cert.pem and <role>-key.pem.
 */
inline constexpr char TLS_SHAPES_SCRIPT[] = R"PY(
import datetime, json, sys
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

spec = json.loads(sys.argv[1])
now = datetime.datetime.utcnow()
purposes = {"server": ExtendedKeyUsageOID.SERVER_AUTH, "client": ExtendedKeyUsageOID.CLIENT_AUTH}

def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

def build(o, subject, key, issuer, issuer_key):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now + datetime.timedelta(days=o.get("start", -1)))
         .not_valid_after(now + datetime.timedelta(days=o.get("end", 30))))
    if "bc" in o:
        b = b.add_extension(x509.BasicConstraints(ca=o["bc"], path_length=None), critical=True)
    if "ku" in o:
        ku = o["ku"]
        b = b.add_extension(x509.KeyUsage(
            digital_signature="ds" in ku, content_commitment=False,
            key_encipherment="ke" in ku, data_encipherment=False, key_agreement=False,
            key_cert_sign="cs" in ku, crl_sign=False, encipher_only=False,
            decipher_only=False), critical=o.get("ku_crit", True))
    if "kp" in o:
        b = b.add_extension(x509.ExtendedKeyUsage([purposes[p] for p in o["kp"]]),
                            critical=o.get("kp_crit", True))
    return b.sign(issuer_key, hashes.SHA256())

def pem(path, data):
    with open(path, "wb") as f:
        f.write(data)

d = spec["dir"]
ca_o = spec.get("ca", {"bc": True, "ku": ["cs"]})
ca_key = ec.generate_private_key(ec.SECP256R1())
ca_name = name("yova shapes CA")
ca = build(ca_o, ca_name, ca_key, ca_name, ca_key)
pem(d + "/ca-cert.pem", ca.public_bytes(serialization.Encoding.PEM))
if "leaf" in spec:
    o = spec["leaf"]
    key = ec.generate_private_key(ec.SECP256R1())
    issuer, issuer_key = ca_name, ca_key
    if o.get("other_ca"):
        issuer, issuer_key = name("yova other CA"), ec.generate_private_key(ec.SECP256R1())
    cert = build(o, name("yova shapes " + o["role"]), key, issuer, issuer_key)
    pem(d + "/" + o["role"] + "-cert.pem", cert.public_bytes(serialization.Encoding.PEM))
    pem(d + "/" + o["role"] + "-key.pem", key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
)PY";

inline bool tls_make_shapes(const std::string &json)
{
    PeerResult r = run_python(TLS_SHAPES_SCRIPT, {json});
    EXPECT_TRUE(r.ok()) << r;
    return r.ok();
}

#endif
