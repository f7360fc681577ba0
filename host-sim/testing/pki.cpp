// A throw-away certificate authority for TLS tests, built with the OpenSSL API.

#include "host-sim/testing/host_sim.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace hostsim::testing {
namespace fs = std::filesystem;

namespace {

// Builds the test certificates in memory and stores them as PEM files. make_test_pki calls issue
// once per identity; issue fills in a certificate, adds its extensions through add_ext and signs
// it with the issuer's key, or with its own key for a CA. Two CAs are made, but of these just the
// first one's certificate is written, so a client that trusts ca.pem cannot verify the untrusted
// identity. The unique_ptr deleters free the OpenSSL objects when a failure returns early.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// An issuer needs both halves: the certificate gives the issuer name, the key makes the signature.
struct Identity {
    Key key;
    Cert cert;
};

// Has OpenSSL parse `value` in its configuration syntax. The context carries issuer and subject
// because "hash" is computed from the subject's public key. X509_add_ext stores a copy, so `ext`
// is freed here whether or not it was added.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Validity from `from` to `until` seconds around now: an hour ago to a week
// ahead unless a test wants a certificate out of its time.
struct Validity {
    // Offsets in seconds from now, negative for the past. The default start an hour back tolerates
    // a verifier whose clock is a little behind.
    long from = -3600;
    long until = 7L * 24 * 3600;
};

// A certificate for `cn`; self-signed when `issuer` is null.
std::expected<Identity, std::string> issue(const char* cn, const Identity* issuer, const char* san, bool ca,
                                           Validity validity = {}) {
    Identity id;
    id.key.reset(EVP_EC_gen("P-256"));
    if (!id.key) return std::unexpected("EC key generation failed");
    id.cert.reset(X509_new());
    X509* c = id.cert.get();
    // The version field counts from zero: 2 means X.509 v3, the version that has extensions.
    X509_set_version(c, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit cleared the serial stays below 2^127, so its DER form needs no leading zero
    // byte: a first byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(c), validity.from);
    X509_gmtime_adj(X509_getm_notAfter(c), validity.until);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("host-sim test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // A self-signed certificate is its own issuer, so the subject name must be complete before it
    // is copied as the issuer name below.
    X509* issuer_cert = issuer ? issuer->cert.get() : c;
    X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
    // Must come before the subject key identifier is added, which hashes this key.
    X509_set_pubkey(c, id.key.get());
    bool ok = true;
    // `san` is read just for server certificates, which is why the CA calls may pass null.
    if (ca) {
        ok = ok && add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_ext(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && add_ext(c, issuer_cert, NID_key_usage, "critical,digitalSignature");
        ok = ok && add_ext(c, issuer_cert, NID_ext_key_usage, "serverAuth");
        ok = ok && add_ext(c, issuer_cert, NID_subject_alt_name, san);
    }
    ok = ok && add_ext(c, issuer_cert, NID_subject_key_identifier, "hash");
    if (!ok) return std::unexpected("certificate extension failed");
    EVP_PKEY* signer = issuer ? issuer->key.get() : id.key.get();
    // The signature covers the finished certificate, so nothing may change after it. X509_sign
    // returns the signature's length, hence the test for a positive value.
    if (X509_sign(c, signer, EVP_sha256()) <= 0) return std::unexpected("certificate signing failed");
    return id;
}

// fclose flushes the buffer, so a full disk may show up only there. It stands first in the
// condition so that the file is closed even after a failed write.
bool write_cert(const fs::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = PEM_write_X509(f, cert) == 1;
    return std::fclose(f) == 0 && ok;
}

// No cipher and no passphrase: the key is stored in plain PEM, which a server can load without a
// prompt.
bool write_key(const fs::path& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    auto ca = issue("host-sim test CA", nullptr, nullptr, true);
    if (!ca) return std::unexpected(ca.error());
    auto other_ca = issue("host-sim other CA", nullptr, nullptr, true);
    if (!other_ca) return std::unexpected(other_ca.error());
    // Both forms are listed because a client that connects by address matches the IP entry, not
    // the DNS one.
    const char* local = "DNS:localhost,IP:127.0.0.1";
    auto server = issue("localhost", &*ca, local, false);
    auto wrong = issue("wrong.invalid", &*ca, "DNS:wrong.invalid", false);
    auto untrusted = issue("localhost", &*other_ca, local, false);
    constexpr long kDay = 24L * 3600;
    // Valid from 30 days ago until one day ago, so it differs from the server identity in its time
    // alone.
    auto expired = issue("localhost", &*ca, local, false, {.from = -30 * kDay, .until = -kDay});
    auto future = issue("localhost", &*ca, local, false, {.from = kDay, .until = 30 * kDay});
    if (!server || !wrong || !untrusted || !expired || !future)
        return std::unexpected("server certificate generation failed");
    // Filled by position: the paths must stay in the order in which TestPki declares its members.
    TestPki pki{dir / "ca.pem",          dir / "server.pem",     dir / "server.key",     dir / "wrong-host.pem",
                dir / "wrong-host.key",  dir / "untrusted.pem",  dir / "untrusted.key",  dir / "expired.pem",
                dir / "expired.key",     dir / "not-yet.pem",    dir / "not-yet.key"};
    // Cleared so that a value left by an earlier call is not reported. The chain below stops at
    // the first failed write.
    errno = 0;
    bool ok = write_cert(pki.ca_cert, ca->cert.get()) && write_cert(pki.server_cert, server->cert.get()) &&
              write_key(pki.server_key, server->key.get()) && write_cert(pki.wrong_host_cert, wrong->cert.get()) &&
              write_key(pki.wrong_host_key, wrong->key.get()) &&
              write_cert(pki.untrusted_cert, untrusted->cert.get()) &&
              write_key(pki.untrusted_key, untrusted->key.get()) && write_cert(pki.expired_cert, expired->cert.get()) &&
              write_key(pki.expired_key, expired->key.get()) && write_cert(pki.not_yet_valid_cert, future->cert.get()) &&
              write_key(pki.not_yet_valid_key, future->key.get());
    // The reason (a full disk, a folder removed under the test) tells an
    // environment fault from a fault of the test.
    if (!ok) return std::unexpected("cannot write the test PKI into " + dir.string() + ": " + std::strerror(errno));
    return pki;
}

}  // namespace hostsim::testing
