/*
 * Answers a debugger session's questions about host objects and source files over that session's
 * own command channel. Each provider method first passes through check_channel, which compares the
 * channel with the one seen at construction. Object descriptions are requested from the host on
 * each call, while source file facts go through cache_, which invalidate_after_command invalidates
 * for the channel.
 */
#include "mount/src/debug_providers/metadata_provider.hpp"

#include "rudiv/src/qsys/object_description.hpp"

namespace voduzo::debug_providers {

// Holding the identity as a shared pointer keeps its address from being reused by a later channel,
// so comparing addresses stays reliable. The clock is kept by address and must outlive the
// provider.
DebugMetadataProvider::DebugMetadataProvider(const debugger_metadata::MetadataSession& session,
                                             base::async::Clock& clock)
    : identity_(session.channel.identity()), cache_(rudiv::debug_providers::new_debug_metadata_provider(session.channel)) {
    cache_.cache.clock = &clock;
}

zezuz::Result<void> DebugMetadataProvider::check_channel(const debugger_metadata::MetadataSession& session) const {
    if (session.channel.identity().get() == identity_.get()) return {};
    return std::unexpected(
        zezuz::error::with_category(zezuz::ErrorCategory::InvalidInput, base::text_error(std::string(kOtherChannel))));
}

// The strings are taken by value so that they survive suspension; the session is a reference, so
// the caller must keep it alive until the await ends.
base::async::Awaitable<zezuz::Result<debugger_metadata::ObjectDescription>> DebugMetadataProvider::describe_object(
    debugger_metadata::MetadataSession& session, std::string library, std::string name, std::string type) {
    if (auto same = check_channel(session); !same) co_return std::unexpected(std::move(same).error());
    co_return co_await rudiv::qsys::retrieve_object_description(session.channel, std::move(library), std::move(name),
                                                                std::move(type));
}

base::async::Awaitable<zezuz::Result<debugger_metadata::SourceFileMetadata>> DebugMetadataProvider::describe_source_file(
    debugger_metadata::MetadataSession& session, std::string library, std::string file) {
    if (auto same = check_channel(session); !same) co_return std::unexpected(std::move(same).error());
    co_return co_await rudiv::debug_providers::source_physical_file_metadata(cache_, session.channel,
                                                                             std::move(library), std::move(file));
}

// A session on another channel gets the error and leaves the cache as it was.
zezuz::Result<void> DebugMetadataProvider::invalidate_after_command(debugger_metadata::MetadataSession& session) {
    if (auto same = check_channel(session); !same) return same;
    return rudiv::debug_providers::invalidate_metadata(cache_, session.channel);
}

// Each session gets a provider with a cache of its own; they share only the factory's clock.
zezuz::Result<std::unique_ptr<debugger_metadata::MetadataProvider>> DebugMetadataProviderFactory::bind(
    const debugger_metadata::MetadataSession& session) {
    return std::make_unique<DebugMetadataProvider>(session, *clock_);
}

}  // namespace voduzo::debug_providers
