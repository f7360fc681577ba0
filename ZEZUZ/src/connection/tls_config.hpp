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
