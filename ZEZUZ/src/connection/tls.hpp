#pragma once
// The shared TLS client settings and the connection target of the host services.
// Kept free of TLS library headers; see tls_config.hpp for the definition.

#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace zezuz::connection {

// TLS client settings, built once and then read-only. Server certificates are
// always verified: against exactly the certificates of a PEM bundle when one is
// given, else against the system's CA store.
struct TlsClientConfig;
using TlsConfigPtr = std::shared_ptr<const TlsClientConfig>;

// Where the mount's host services are; `tls` absent means plain TCP.
struct ServicePorts {
    TlsConfigPtr tls;
    std::uint16_t signon_port = 8476;
    std::uint16_t command_port = 8475;
    std::uint16_t file_port = 8473;
};

// Default ports: 8476/8475/8473, or 9476/9475/9473 with TLS; given ports win.
// A given port of 0 fails ("service ports must be between 1 and 65535"), and a CA
// bundle without TLS fails ("--tls-ca / ZEZUZ_TLS_CA requires --tls").
std::expected<ServicePorts, base::IoError> service_ports(TlsConfigPtr tls, std::optional<std::uint16_t> signon_port,
                                                         std::optional<std::uint16_t> command_port,
                                                         std::optional<std::uint16_t> file_port,
                                                         bool ca_bundle_given = false);

// All three ports non-zero, else InvalidInput "service ports must be between 1 and 65535".
std::expected<void, base::IoError> check_service_ports(const ServicePorts& ports);

}  // namespace zezuz::connection

namespace zezuz::connection::tls {

// The TLS settings: trust anchors from the PEM text of a CA bundle when given
// (InvalidInput "TLS CA bundle contains no certificates" when it holds none, or the
// parser's error), otherwise the system's default CA store.
std::expected<TlsConfigPtr, base::IoError> build_client_config(std::optional<std::string_view> ca_bundle_pem);

// Number of certificates in a PEM text, checking that each one parses.
std::expected<std::size_t, base::IoError> load_ca_certificates(std::string_view pem);

}  // namespace zezuz::connection::tls
