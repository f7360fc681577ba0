#pragma once
#include "ZEZUZ/src/connection/tls.hpp"

#include <boost/asio/ssl/context.hpp>

namespace zezuz::connection {

struct TlsClientConfig {
    explicit TlsClientConfig(boost::asio::ssl::context ctx) : context(std::move(ctx)) {}
    // OpenSSL contexts are internally synchronised; streams need a non-const reference.
    mutable boost::asio::ssl::context context;
};

}  // namespace zezuz::connection

namespace zezuz::connection::tls {

// A client context that speaks TLS 1.3 and 1.2 only, before any trust anchor
// is chosen; the library's message when it cannot be made.
std::expected<boost::asio::ssl::context, base::IoError> client_config_builder();

}  // namespace zezuz::connection::tls
