/*
 * Builds a complete settings record with fixed sample values, which tests use as it is or change
 * in one place.
 */
#pragma once
// A mount's settings record as the command queue's start fills it.

#include "mount/src/debug_pipe/settings.hpp"

#include "ZEZUZ/src/connection/tls_config.hpp"

#include <memory>

namespace debug_pipe_test {

inline voduzo::debug_pipe::DebugSettingsSource settings_source(bool tls = false) {
    auto signon = std::make_shared<zezuz::connection::SignOnState>();
    signon->user_profile = "QDEV";
    signon->password = base::SecureString(std::string_view("secret"));
    voduzo::debug_pipe::DebugSettingsSource source;
    source.connection.host = std::make_shared<const std::string>("host.example");
    source.connection.signon = signon;
    // If no client context can be made, tls stays null and no error is raised, so a caller that
    // asked for TLS has to check the pointer.
    if (tls) {
        auto context = zezuz::connection::tls::client_config_builder();
        if (context) source.connection.tls = std::make_shared<const zezuz::connection::TlsClientConfig>(std::move(*context));
    }
    source.command_port = 8475;
    source.file_port = 8473;
    return source;
}

}  // namespace debug_pipe_test
