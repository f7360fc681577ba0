#include "mount/src/debug_pipe/settings.hpp"

#include "mount/src/debug_providers/metadata_provider.hpp"
#include "mount/src/debug_providers/source_provider.hpp"

namespace voduzo::debug_pipe {

std::shared_ptr<debugger::metadata::MetadataProviderFactory> metadata_provider_factory() {
    static const auto factory = std::make_shared<debug_providers::DebugMetadataProviderFactory>();
    return factory;
}

std::shared_ptr<debugger::dap::source_read::SourceProvider> source_provider_factory() {
    static const auto provider = std::make_shared<debug_providers::DebugSourceProvider>();
    return provider;
}

zezuz::Result<debugger::DebuggerConnectionSettings> build_debugger_settings(const DebugSettingsSource& source) {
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
