#pragma once
// What the mount knows about database files of a command channel's job: whether
// a file is a source file, its record length and CCSID (QDBRTVFD FILD0100 and
// FILD0200), cached for 60 seconds per channel. Every CL command on the channel
// empties the cache; a cache or state used with another channel is refused.

#include "rudiv/src/qsys/session/source_files/source_text.hpp"

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace rudiv::qsys {

using zezuz::remote_command::RemoteCommandChannel;

struct SourceFileMetadata {
    std::uint64_t record_length = 0;  // always above 12
    std::optional<std::uint16_t> ccsid;
    friend bool operator==(const SourceFileMetadata&, const SourceFileMetadata&) = default;
};

// FILD0200 receiver: record length and optional CCSID.
std::expected<SourceFileMetadata, std::string> parse_record_format(std::span<const std::uint8_t> reply);

}  // namespace rudiv::qsys

namespace rudiv::qsys::source_file {

struct FileKeyHash {
    std::size_t operator()(const FileKey& key) const noexcept {
        return std::hash<std::string>{}(key.first) * 31 ^ std::hash<std::string>{}(key.second);
    }
};

inline constexpr std::chrono::seconds kMetadataLifetime{60};

struct SourceFileMetadataCache {
    std::shared_ptr<const int> channel_token;
    std::unordered_map<FileKey, std::pair<FileDescription, base::async::TimePoint>, FileKeyHash> descriptions;
    std::unordered_map<FileKey, std::pair<SourceFileMetadata, base::async::TimePoint>, FileKeyHash> source_formats;
    // The clock that dates entries (a manual clock in tests).
    base::async::Clock* clock = &base::async::steady_clock();
};

struct ChannelState {
    SourceFileMetadataCache metadata;
    bool list_space_ready = false;
};

// A channel with its state after the identity check.
struct CheckedSession {
    RemoteCommandChannel& channel;
    ChannelState& state;
};

SourceFileMetadataCache new_metadata_cache(const RemoteCommandChannel& channel);
ChannelState new_channel_metadata_cache(const RemoteCommandChannel& channel);
zezuz::Result<CheckedSession> require_same_channel(ChannelState& state, RemoteCommandChannel& channel);
zezuz::Result<void> check_cache_channel(const SourceFileMetadataCache& cache, const RemoteCommandChannel& channel);
zezuz::Result<void> invalidate_metadata_cache(SourceFileMetadataCache& cache, const RemoteCommandChannel& channel);
zezuz::Result<void> invalidate_file_metadata(SourceFileMetadataCache& cache, const RemoteCommandChannel& channel,
                                             std::string_view library, std::string_view file);

boost::asio::awaitable<zezuz::Result<FileDescription>> retrieve_file_description(SourceFileMetadataCache& cache,
                                                                                 RemoteCommandChannel& channel,
                                                                                 std::string library, std::string file);
// Absent: the file is not a source file.
boost::asio::awaitable<zezuz::Result<std::optional<SourceFileMetadata>>> retrieve_source_file_metadata(
    RemoteCommandChannel& channel, SourceFileMetadataCache& cache, std::string library, std::string file);

// "source-file metadata belongs to another command channel" (InvalidInput).
zezuz::ZezuzError channel_mismatch_error(
    std::string message = "source-file metadata belongs to another command channel");

}  // namespace rudiv::qsys::source_file

namespace rudiv::debug_providers {

// The debugger's own view of source-file metadata: bound to one channel, with a
// cache of its own.
struct DebugMetadataProvider {
    std::shared_ptr<const int> channel_token;
    qsys::source_file::SourceFileMetadataCache cache;
};

DebugMetadataProvider new_debug_metadata_provider(const qsys::RemoteCommandChannel& channel);
zezuz::Result<void> invalidate_metadata(DebugMetadataProvider& provider, const qsys::RemoteCommandChannel& channel);
boost::asio::awaitable<zezuz::Result<qsys::SourceFileMetadata>> source_physical_file_metadata(
    DebugMetadataProvider& provider, qsys::RemoteCommandChannel& channel, std::string library, std::string file);

}  // namespace rudiv::debug_providers
