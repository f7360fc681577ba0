#pragma once
// The settings of one debug session, derived from what the mount itself uses
// for its host work: the same host, user and TLS choice, the mount's own
// command and file ports, the debugger hub port given at start-up (else the
// hub's default), the mount's two debugger providers and the library list of
// the mount's command environment.
//
// `DebugSettingsSource` is the mount's record of those (filled when the
// command queue starts); `DebuggerConnectionSettings` and its builder steps
// are what a debugger takes to reach the host.

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/error/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace voduzo::debug_pipe

namespace voduzo::debugger {

inline constexpr std::uint16_t kCommandPort = 8475;
inline constexpr std::uint16_t kCommandPortTls = 9475;
inline constexpr std::uint16_t kHubPort = 4026;
inline constexpr std::uint16_t kHubPortTls = 4027;
inline constexpr std::uint16_t kFileServicePort = 8473;
inline constexpr std::uint16_t kFileServicePortTls = 9473;
inline constexpr std::size_t kMaxPasswordBytes = 256;

struct DebuggerHubEndpoint {
    std::string host;
    std::string client_name;
    std::uint16_t port = 0;
};

// What a debugger obtains providers from: a shared factory without state of
// its own (the metadata provider over a command channel, the source reader
// over the mount's sessions).
class ProviderFactory {
public:
    virtual ~ProviderFactory() = default;
    virtual std::string_view name() const = 0;
};

struct DebuggerConnectionSettings {
    zezuz::SignedOnContext connection;
    std::uint16_t command_port = kCommandPort;
    DebuggerHubEndpoint hub;
    std::uint16_t file_service_port = kFileServicePort;
    std::shared_ptr<const ProviderFactory> metadata_provider;
    std::shared_ptr<const ProviderFactory> source_provider;
    // The library-list command of the session's environment, when it sets one.
    std::optional<std::string> environment_command;
    bool native_execution = false;
};

// The defaults for a signed-on context; "invalid debugger hub endpoint" for a
// host that is empty or holds white space or control characters, the
// credential checks' errors for the user and password.
zezuz::Result<DebuggerConnectionSettings> default_settings(const zezuz::SignedOnContext& connection);
zezuz::Result<DebuggerConnectionSettings> settings_with_command_port(DebuggerConnectionSettings settings,
                                                                     std::uint16_t port);
zezuz::Result<DebuggerConnectionSettings> settings_with_file_service_port(DebuggerConnectionSettings settings,
                                                                          std::uint16_t port);
zezuz::Result<DebuggerConnectionSettings> settings_with_hub_port(DebuggerConnectionSettings settings,
                                                                 std::uint16_t port);
DebuggerConnectionSettings settings_with_provider_a(DebuggerConnectionSettings settings,
                                                    std::shared_ptr<const ProviderFactory> provider);
DebuggerConnectionSettings settings_with_provider_b(DebuggerConnectionSettings settings,
                                                    std::shared_ptr<const ProviderFactory> provider);
// Completes the environment through the host's library-list rule.
zezuz::Result<DebuggerConnectionSettings> finish_settings(DebuggerConnectionSettings settings,
                                                          std::optional<std::string> current_library,
                                                          std::optional<std::vector<std::string>> library_list);

}  // namespace voduzo::debugger

namespace voduzo::debug_pipe {

// A session's settings from the mount's record (which is not changed).
zezuz::Result<debugger::DebuggerConnectionSettings> session_settings_value(const DebugSettingsSource& source);

// Stores an explicit debugger hub port (--debugger-hub-port) after checking
// that an endpoint on it can be built; the record is unchanged on error.
zezuz::Result<void> set_debugger_hub_port(DebugSettingsSource& source, std::uint16_t port);

// The two providers the mount installs into every session's settings.
std::shared_ptr<const debugger::ProviderFactory> metadata_provider_factory();
std::shared_ptr<const debugger::ProviderFactory> source_provider_factory();

}  // namespace voduzo::debug_pipe
