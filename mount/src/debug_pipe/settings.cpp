#include "mount/src/debug_pipe/settings.hpp"

#include "rudiv/src/qsys/library_list.hpp"

namespace voduzo::debugger {

namespace {

zezuz::ZezuzError invalid_input(std::string message) {
    return zezuz::error::with_category(zezuz::ErrorCategory::InvalidInput, base::text_error(std::move(message)));
}

bool host_is_valid(std::string_view host) {
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

bool user_is_valid(std::string_view user) {
    if (user.empty() || user.size() > 10) return false;
    for (char c : user) {
        // Letters, digits and the host's name characters $ # @ _.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' ||
                        c == '#' || c == '@' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

zezuz::Result<DebuggerConnectionSettings> default_settings(const zezuz::SignedOnContext& connection) {
    const bool tls = connection.tls != nullptr;
    const std::string host = connection.host ? *connection.host : std::string();
    if (!host_is_valid(host)) return std::unexpected(invalid_input("invalid debugger hub endpoint"));
    if (!connection.signon || !user_is_valid(connection.signon->user_profile))
        return std::unexpected(invalid_input("invalid debugger user profile"));
    const auto password = connection.signon->password.view();
    if (password.empty() || password.size() > kMaxPasswordBytes)
        return std::unexpected(invalid_input("empty or oversized debugger password"));
    DebuggerConnectionSettings settings;
    settings.connection = connection;
    settings.command_port = tls ? kCommandPortTls : kCommandPort;
    settings.hub = DebuggerHubEndpoint{.host = host, .client_name = "voduzo", .port = tls ? kHubPortTls : kHubPort};
    settings.file_service_port = tls ? kFileServicePortTls : kFileServicePort;
    return settings;
}

zezuz::Result<DebuggerConnectionSettings> settings_with_command_port(DebuggerConnectionSettings settings,
                                                                     std::uint16_t port) {
    if (port == 0) return std::unexpected(invalid_input("invalid debugger command port"));
    settings.command_port = port;
    return settings;
}

zezuz::Result<DebuggerConnectionSettings> settings_with_file_service_port(DebuggerConnectionSettings settings,
                                                                          std::uint16_t port) {
    if (port == 0) return std::unexpected(invalid_input("invalid debugger source file-service port"));
    settings.file_service_port = port;
    return settings;
}

zezuz::Result<DebuggerConnectionSettings> settings_with_hub_port(DebuggerConnectionSettings settings,
                                                                 std::uint16_t port) {
    const std::string host = settings.connection.host ? *settings.connection.host : std::string();
    if (!host_is_valid(host) || port == 0) return std::unexpected(invalid_input("invalid debugger hub endpoint"));
    settings.hub.host = host;
    settings.hub.port = port;
    return settings;
}

DebuggerConnectionSettings settings_with_provider_a(DebuggerConnectionSettings settings,
                                                    std::shared_ptr<const ProviderFactory> provider) {
    settings.metadata_provider = std::move(provider);
    return settings;
}

DebuggerConnectionSettings settings_with_provider_b(DebuggerConnectionSettings settings,
                                                    std::shared_ptr<const ProviderFactory> provider) {
    settings.source_provider = std::move(provider);
    return settings;
}

zezuz::Result<DebuggerConnectionSettings> finish_settings(DebuggerConnectionSettings settings,
                                                          std::optional<std::string> current_library,
                                                          std::optional<std::vector<std::string>> library_list) {
    auto command = rudiv::qsys::library_list_command(
        rudiv::qsys::LibraryEnvironment{std::move(current_library), std::move(library_list)});
    if (!command) return std::unexpected(std::move(command).error());
    settings.environment_command = std::move(*command);
    return settings;
}

}  // namespace voduzo::debugger

namespace voduzo::debug_pipe {

namespace {

class NamedFactory final : public debugger::ProviderFactory {
public:
    explicit NamedFactory(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }

private:
    std::string_view name_;
};

}  // namespace

std::shared_ptr<const debugger::ProviderFactory> metadata_provider_factory() {
    static const auto factory = std::make_shared<const NamedFactory>("metadata");
    return factory;
}

std::shared_ptr<const debugger::ProviderFactory> source_provider_factory() {
    static const auto factory = std::make_shared<const NamedFactory>("source");
    return factory;
}

zezuz::Result<debugger::DebuggerConnectionSettings> session_settings_value(const DebugSettingsSource& source) {
    auto settings = debugger::default_settings(source.connection);
    if (settings) settings = debugger::settings_with_command_port(std::move(*settings), source.command_port);
    if (settings && source.debugger_hub_port)
        settings = debugger::settings_with_hub_port(std::move(*settings), *source.debugger_hub_port);
    if (settings) settings = debugger::settings_with_file_service_port(std::move(*settings), source.file_port);
    if (!settings) return settings;
    auto with_providers = debugger::settings_with_provider_b(
        debugger::settings_with_provider_a(std::move(*settings), metadata_provider_factory()), source_provider_factory());
    return debugger::finish_settings(std::move(with_providers), source.current_library, source.library_list);
}

zezuz::Result<void> set_debugger_hub_port(DebugSettingsSource& source, std::uint16_t port) {
    auto settings = debugger::default_settings(source.connection);
    if (settings) settings = debugger::settings_with_hub_port(std::move(*settings), port);
    if (!settings) return std::unexpected(std::move(settings).error());
    source.debugger_hub_port = port;
    return {};
}

}  // namespace voduzo::debug_pipe
