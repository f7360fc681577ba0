/*
 * Turns a certificate chain and a key file into a shared server-side TLS context on first use.
 * Opening checks that both files can be read and keeps their paths. The first request for the
 * host's own context parses them, and the outcome, context or null, is kept. A per-server map with
 * its own mutex is consulted before that shared context.
 */
#include "host-sim/src/net/tls_context.hpp"

#include <spdlog/spdlog.h>

#include <fstream>

namespace hostsim::net {

std::expected<std::unique_ptr<TlsContext>, std::string> TlsContext::open(std::string certificate_chain,
                                                                         std::string private_key) {
    if (!std::ifstream(certificate_chain, std::ios::binary))
        return std::unexpected("TLS certificate: " + certificate_chain + " cannot be read");
    if (!std::ifstream(private_key, std::ios::binary))
        return std::unexpected("TLS private key: " + private_key + " cannot be read");
    return std::unique_ptr<TlsContext>(new TlsContext(std::move(certificate_chain), std::move(private_key)));
}

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> TlsContext::build(
    const std::string& certificate_chain, const std::string& private_key) {
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                     ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain_file(certificate_chain, ec);
    if (ec) return std::unexpected("TLS certificate: " + ec.message());
    // The chain goes in first, so OpenSSL can compare the key with the loaded certificate; a
    // mismatch then surfaces in ec.
    ctx->use_private_key_file(private_key, ssl::context::pem, ec);
    if (ec) return std::unexpected("TLS private key: " + ec.message());
    return ctx;
}

std::shared_ptr<boost::asio::ssl::context> TlsContext::get() {
    // A refused chain or key is not thrown, so it spends the once flag too: later calls return
    // null without reading the files again.
    std::call_once(built_, [this] {
        auto built = build(certificate_chain_, private_key_);
        if (built) {
            context_ = std::move(*built);
        } else {
            spdlog::error("{}: every TLS connection is closed", built.error());
        }
    });
    return context_;
}

std::shared_ptr<boost::asio::ssl::context> TlsContext::get(const std::string& server) {
    {
        std::lock_guard lock(overrides_mutex_);
        if (auto it = overrides_.find(server); it != overrides_.end()) return it->second;
    }
    // Runs with the overrides lock released, so a slow first build does not hold up lookups for
    // other servers.
    return get();
}

void TlsContext::use_for(const std::string& server, std::shared_ptr<boost::asio::ssl::context> context) {
    std::lock_guard lock(overrides_mutex_);
    if (context) {
        overrides_[server] = std::move(context);
    } else {
        overrides_.erase(server);
    }
}

}  // namespace hostsim::net
