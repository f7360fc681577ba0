#pragma once
// The mount's metadata provider for the debugger: the facts a debug session
// needs about host objects and source files (an object's description, a
// source physical file's record length and CCSID), read through the
// debugger's own metadata session and remembered per session. A provider
// belongs to the session's connection it was bound to: called with another
// one it refuses before anything is sent.

#include "zoredidaruv/src/debugger/metadata/metadata.hpp"

#include "rudiv/src/qsys/source_file/metadata.hpp"

#include "base/async/clock.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace voduzo::debug_providers {

namespace debugger_metadata = zoredidaruv::debugger::metadata;

inline constexpr std::string_view kOtherChannel = "debugger metadata belongs to another command channel";

class DebugMetadataProvider final : public debugger_metadata::MetadataProvider {
public:
    DebugMetadataProvider(const debugger_metadata::MetadataSession& session, base::async::Clock& clock);

    // Nothing when the session's channel is the one the provider was bound
    // to (the same connection, not an equal one); else the InvalidInput error.
    zezuz::Result<void> check_channel(const debugger_metadata::MetadataSession& session) const;

    base::async::Awaitable<zezuz::Result<debugger_metadata::ObjectDescription>> describe_object(
        debugger_metadata::MetadataSession& session, std::string library, std::string name,
        std::string type) override;
    // From the cache of this session's channel, else read (QDBRTVFD); "database
    // file is not a source physical file" for any other file.
    base::async::Awaitable<zezuz::Result<debugger_metadata::SourceFileMetadata>> describe_source_file(
        debugger_metadata::MetadataSession& session, std::string library, std::string file) override;
    zezuz::Result<void> invalidate_after_command(debugger_metadata::MetadataSession& session) override;

private:
    std::shared_ptr<const int> identity_;
    rudiv::debug_providers::DebugMetadataProvider cache_;
};

class DebugMetadataProviderFactory final : public debugger_metadata::MetadataProviderFactory {
public:
    explicit DebugMetadataProviderFactory(base::async::Clock& clock = base::async::steady_clock()) : clock_(&clock) {}
    zezuz::Result<std::unique_ptr<debugger_metadata::MetadataProvider>> bind(
        const debugger_metadata::MetadataSession& session) override;

private:
    base::async::Clock* clock_;
};

}  // namespace voduzo::debug_providers
