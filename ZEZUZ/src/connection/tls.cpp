/*
 * Settles which ports a host connection uses and builds the OpenSSL client settings for it. The
 * presence of a TLS configuration selects the default ports, so build_client_config has to run
 * before service_ports when TLS is wanted. Certificate text goes through one PEM parser, whether
 * it is merely counted or becomes the trust store. Failures come back as IoError values.
 */
#include "ZEZUZ/src/connection/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace zezuz::connection {

std::expected<void, base::IoError> check_service_ports(const ServicePorts& ports) {
    if (ports.signon_port == 0 || ports.command_port == 0 || ports.file_port == 0)
        return std::unexpected(
            base::IoError(base::IoErrorKind::InvalidInput, "service ports must be between 1 and 65535"));
    return {};
}

std::expected<ServicePorts, base::IoError> service_ports(TlsConfigPtr tls, std::optional<std::uint16_t> signon_port,
                                                         std::optional<std::uint16_t> command_port,
                                                         std::optional<std::uint16_t> file_port, bool ca_bundle_given) {
    // Without TLS the bundle would have no effect, so the combination is refused instead of being
    // ignored.
    if (ca_bundle_given && !tls)
        return std::unexpected(
            base::IoError(base::IoErrorKind::InvalidInput, "--tls-ca / ZEZUZ_TLS_CA requires --tls"));
    const bool on = static_cast<bool>(tls);
    ServicePorts ports;
    // A given port wins over the default, each on its own: with TLS and only command_port 9000,
    // the result is 9476, 9000 and 9473.
    ports.signon_port = signon_port.value_or(on ? 9476 : 8476);
    ports.command_port = command_port.value_or(on ? 9475 : 8475);
    ports.file_port = file_port.value_or(on ? 9473 : 8473);
    ports.tls = std::move(tls);
    // The defaults are nonzero, so this can fail only for a port given as 0.
    if (auto ok = check_service_ports(ports); !ok) return std::unexpected(ok.error());
    return ports;
}

}  // namespace zezuz::connection

namespace zezuz::connection::tls {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Takes the oldest queued error and drops the rest, so that a later failure on this thread does
// not report a stale one.
std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "invalid certificate";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

std::expected<std::vector<X509Ptr>, base::IoError> parse_certificates(std::string_view pem) {
    std::vector<X509Ptr> certs;
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    std::size_t pos = 0;
    while ((pos = pem.find(begin, pos)) != std::string_view::npos) {
        const std::string_view rest = pem.substr(pos);
        // The BIO reads the view's memory in place, so `pem` must outlive it; the explicit length
        // is needed because a view may lack a terminating null.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(rest.data(), static_cast<int>(rest.size())),
                                                      &BIO_free);
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) return std::unexpected(base::IoError(base::IoErrorKind::InvalidInput, openssl_error_text()));
        certs.push_back(std::move(cert));
        // Steps past this BEGIN marker only; the next search skips the certificate's body and any
        // text before the following marker.
        pos += begin.size();
    }
    // Reached with nothing parsed when the text is empty or has no BEGIN marker.
    if (certs.empty())
        return std::unexpected(
            base::IoError(base::IoErrorKind::InvalidInput, "TLS CA bundle contains no certificates"));
    return certs;
}

}  // namespace

// Parses the whole bundle just to validate it: one malformed certificate fails the call, and
// duplicates count separately.
std::expected<std::size_t, base::IoError> load_ca_certificates(std::string_view pem) {
    auto certs = parse_certificates(pem);
    if (!certs) return std::unexpected(certs.error());
    return certs->size();
}

std::expected<boost::asio::ssl::context, base::IoError> client_config_builder() {
    SSL_CTX* native = SSL_CTX_new(TLS_client_method());
    if (!native) return std::unexpected(base::IoError(base::IoErrorKind::Other, openssl_error_text()));
    // From here the early return below frees the context through `ctx`, while `native` stays
    // usable.
    boost::asio::ssl::context ctx(native);  // takes ownership
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
        return std::unexpected(base::IoError(base::IoErrorKind::Other, openssl_error_text()));
    ctx.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_compression |
                    boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                    boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
    return ctx;
}

std::expected<TlsConfigPtr, base::IoError> build_client_config(std::optional<std::string_view> ca_bundle_pem) {
    auto builder = client_config_builder();
    if (!builder) return std::unexpected(builder.error());
    boost::asio::ssl::context ctx = std::move(*builder);
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    if (ca_bundle_pem) {
        auto certs = parse_certificates(*ca_bundle_pem);
        if (!certs) return std::unexpected(certs.error());
        // A fresh store: exactly the bundle's certificates are trusted.
        X509_STORE* store = X509_STORE_new();
        for (auto& cert : *certs) {
            // The store takes its own reference, so `certs` can release its pointers afterwards.
            if (X509_STORE_add_cert(store, cert.get()) != 1) {
                X509_STORE_free(store);
                return std::unexpected(base::IoError(base::IoErrorKind::InvalidInput, openssl_error_text()));
            }
        }
        // Ownership of the store passes to the context here, which is why only the failure path
        // above frees it.
        SSL_CTX_set_cert_store(ctx.native_handle(), store);
    } else {
        boost::system::error_code ec;
        ctx.set_default_verify_paths(ec);
        if (ec) return std::unexpected(base::IoError::from_error_code(ec));
    }
    return std::make_shared<const TlsClientConfig>(std::move(ctx));
}

}  // namespace zezuz::connection::tls
