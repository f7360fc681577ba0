#include "rudiv/src/qsys/source_file/metadata.hpp"

#include "rudiv/src/qsys/call_reply.hpp"
#include "rudiv/src/source_member/records.hpp"

namespace rudiv::qsys {

namespace rp = zezuz::remote_command::protocol;
using namespace rudiv::qsys::protocol;

std::expected<SourceFileMetadata, std::string> parse_record_format(std::span<const std::uint8_t> reply) {
    auto receiver = rp::parse_call_program_reply(reply, "retrieve source file format", 256);
    if (!receiver) return std::unexpected(receiver.error());
    const auto& r = *receiver;
    constexpr const char* kShort = "file-format receiver does not contain source format metadata";
    if (r.size() < 70) return std::unexpected(kShort);
    auto returned = read_u32_at(r, 0);
    if (!returned) return std::unexpected(returned.error());
    if (*returned < 70) return std::unexpected(kShort);
    auto length = read_u32_at(r, 66);
    if (!length) return std::unexpected(length.error());
    if (!source_member::check_source_record_length(*length))
        return std::unexpected("source file reported invalid record length " + std::to_string(*length));
    SourceFileMetadata out{*length, std::nullopt};
    if (r[61] & 0x04) out.ccsid = static_cast<std::uint16_t>((r[45] << 8) | r[46]);
    return out;
}

}  // namespace rudiv::qsys

namespace rudiv::qsys::source_file {

namespace {

bool fresh(const SourceFileMetadataCache& cache, base::async::TimePoint stored) {
    return cache.clock->now() - stored < kMetadataLifetime;
}

std::vector<Parameter> qdbrtvfd_parameters(std::string_view library, std::string_view file, bool format_0200) {
    const std::uint32_t receiver = format_0200 ? 256 : 400;
    std::vector<Parameter> p;
    p.push_back(output(receiver));
    p.push_back(input(be32(receiver)));
    p.push_back(output(20));
    p.push_back(name_input(format_0200 ? "FILD0200" : "FILD0100", 8));
    p.push_back(qualified_input(file, library));
    p.push_back(name_input(format_0200 ? "*FIRST" : "", 10));
    p.push_back(input({0xF0}));
    p.push_back(name_input("*LCL", 10));
    p.push_back(name_input("*INT", 10));
    p.push_back(error_code_zero());
    return p;
}

}  // namespace

zezuz::ZezuzError channel_mismatch_error(std::string message) {
    return zezuz::error::with_category(zezuz::ErrorCategory::InvalidInput,
                                       base::IoError(base::IoErrorKind::InvalidInput, std::move(message)));
}

SourceFileMetadataCache new_metadata_cache(const RemoteCommandChannel& channel) {
    SourceFileMetadataCache cache;
    cache.channel_token = channel.identity();
    return cache;
}

ChannelState new_channel_metadata_cache(const RemoteCommandChannel& channel) {
    return ChannelState{new_metadata_cache(channel), false};
}

zezuz::Result<void> check_cache_channel(const SourceFileMetadataCache& cache, const RemoteCommandChannel& channel) {
    if (cache.channel_token.get() != channel.identity().get()) return std::unexpected(channel_mismatch_error());
    return {};
}

zezuz::Result<CheckedSession> require_same_channel(ChannelState& state, RemoteCommandChannel& channel) {
    if (auto r = check_cache_channel(state.metadata, channel); !r) return std::unexpected(r.error());
    return CheckedSession{channel, state};
}

zezuz::Result<void> invalidate_metadata_cache(SourceFileMetadataCache& cache, const RemoteCommandChannel& channel) {
    if (auto r = check_cache_channel(cache, channel); !r) return r;
    cache.descriptions.clear();
    cache.source_formats.clear();
    return {};
}

zezuz::Result<void> invalidate_file_metadata(SourceFileMetadataCache& cache, const RemoteCommandChannel& channel,
                                             std::string_view library, std::string_view file) {
    if (auto r = check_cache_channel(cache, channel); !r) return r;
    const auto key = file_key(library, file);
    cache.descriptions.erase(key);
    cache.source_formats.erase(key);
    return {};
}

boost::asio::awaitable<zezuz::Result<FileDescription>> retrieve_file_description(SourceFileMetadataCache& cache,
                                                                                 RemoteCommandChannel& channel,
                                                                                 std::string library,
                                                                                 std::string file) {
    if (auto r = check_cache_channel(cache, channel); !r) co_return std::unexpected(r.error());
    const auto key = file_key(library, file);
    if (auto it = cache.descriptions.find(key); it != cache.descriptions.end() && fresh(cache, it->second.second))
        co_return it->second.first;
    // A source format is never kept longer than the description it belongs to.
    cache.source_formats.erase(key);
    const auto parameters = qdbrtvfd_parameters(library, file, false);
    auto reply = co_await zezuz::remote_command::channel::call_program(channel, "QSYS", "QDBRTVFD", parameters,
                                                                       "retrieve file description");
    if (!reply) co_return std::unexpected(reply.error());
    auto description = parse_file_description(*reply);
    if (!description) co_return std::unexpected(zezuz::error::from_message(description.error()));
    cache.descriptions.insert_or_assign(key, std::pair{*description, cache.clock->now()});
    co_return *description;
}

boost::asio::awaitable<zezuz::Result<std::optional<SourceFileMetadata>>> retrieve_source_file_metadata(
    RemoteCommandChannel& channel, SourceFileMetadataCache& cache, std::string library, std::string file) {
    if (auto r = check_cache_channel(cache, channel); !r) co_return std::unexpected(r.error());
    auto description = co_await retrieve_file_description(cache, channel, library, file);
    if (!description) co_return std::unexpected(description.error());
    if (!description->is_source) co_return std::optional<SourceFileMetadata>{};
    const auto key = file_key(library, file);
    if (auto it = cache.source_formats.find(key); it != cache.source_formats.end() && fresh(cache, it->second.second))
        co_return std::optional<SourceFileMetadata>{it->second.first};
    const auto parameters = qdbrtvfd_parameters(library, file, true);
    auto reply = co_await zezuz::remote_command::channel::call_program(channel, "QSYS", "QDBRTVFD", parameters,
                                                                       "retrieve source file format");
    if (!reply) co_return std::unexpected(reply.error());
    auto metadata = parse_record_format(*reply);
    if (!metadata) co_return std::unexpected(zezuz::error::from_message(metadata.error()));
    cache.source_formats.insert_or_assign(key, std::pair{*metadata, cache.clock->now()});
    co_return std::optional<SourceFileMetadata>{*metadata};
}

}  // namespace rudiv::qsys::source_file

namespace rudiv::debug_providers {

namespace sf = qsys::source_file;

DebugMetadataProvider new_debug_metadata_provider(const qsys::RemoteCommandChannel& channel) {
    return DebugMetadataProvider{channel.identity(), sf::new_metadata_cache(channel)};
}

zezuz::Result<void> invalidate_metadata(DebugMetadataProvider& provider, const qsys::RemoteCommandChannel& channel) {
    if (provider.channel_token.get() != channel.identity().get())
        return std::unexpected(sf::channel_mismatch_error("debugger metadata belongs to another command channel"));
    return sf::invalidate_metadata_cache(provider.cache, channel);
}

boost::asio::awaitable<zezuz::Result<qsys::SourceFileMetadata>> source_physical_file_metadata(
    DebugMetadataProvider& provider, qsys::RemoteCommandChannel& channel, std::string library, std::string file) {
    if (provider.channel_token.get() != channel.identity().get())
        co_return std::unexpected(sf::channel_mismatch_error("debugger metadata belongs to another command channel"));
    if (auto r = sf::check_cache_channel(provider.cache, channel); !r) co_return std::unexpected(r.error());
    auto metadata =
        co_await sf::retrieve_source_file_metadata(channel, provider.cache, std::move(library), std::move(file));
    if (!metadata) co_return std::unexpected(metadata.error());
    if (!*metadata)
        co_return std::unexpected(zezuz::error::from_message("database file is not a source physical file"));
    co_return **metadata;
}

}  // namespace rudiv::debug_providers
