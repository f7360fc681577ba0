#pragma once
// The settings of one debug session, derived from what the mount itself uses
// for its host work: the same host, user and TLS choice, the mount's own
// command and file ports, the debugger hub port given at start-up (else the
// hub's default), the mount's two debugger providers and the library list of
// the mount's command environment.
//
// `DebugSettingsSource` is the mount's record of those (filled when the
// command queue starts); the debugger's `DebuggerConnectionSettings` are
// built from it with the debugger's own builder steps.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/error/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voduzo {
namespace debugger = zoredidaruv::debugger;
}  // namespace voduzo

namespace voduzo::debug_pipe {

// The mount's host connection settings and command environment from which
// every debug session's settings are built.
struct DebugSettingsSource {
    zezuz::SignedOnContext connection;
    std::uint16_t command_port = 0;  // --command-port
    std::uint16_t file_port = 0;     // --file-port
    // Absent until set_debugger_hub_port stores one.
    std::optional<std::uint16_t> debugger_hub_port;
    // The command environment (VODUZO_COMMAND_ENVIRONMENT).
    std::optional<std::string> current_library;
    std::optional<std::vector<std::string>> library_list;
};

// A session's settings from the mount's record (which is not changed): the
// defaults by TLS choice, the mount's command port, an explicit hub port,
// the file port, the mount's two providers, then the command environment.
zezuz::Result<debugger::DebuggerConnectionSettings> build_debugger_settings(const DebugSettingsSource& source);

// Stores an explicit debugger hub port (--debugger-hub-port) after checking
// that an endpoint on it can be built; the record is unchanged on error.
zezuz::Result<void> set_debugger_hub_port(DebugSettingsSource& source, std::uint16_t port);

// The two providers the mount installs into every session's settings.
std::shared_ptr<debugger::metadata::MetadataProviderFactory> metadata_provider_factory();
std::shared_ptr<debugger::dap::source_read::SourceProvider> source_provider_factory();

}  // namespace voduzo::debug_pipe
