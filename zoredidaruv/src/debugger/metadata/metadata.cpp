/*
 * Opens the host session that metadata reads run on, works through it and ends it. Object and
 * source-file lookups are handed to the session's provider and fail alike when there is none,
 * while the user space is read by a program call over the channel. Ending a session consumes it:
 * the job is asked to end, the connection is shut down, and the host's close is awaited as
 * confirmation.
 */
#include "zoredidaruv/src/debugger/metadata/metadata.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"

#include "ZEZUZ/src/remote_command/protocol.hpp"

#include "base/async/deadline.hpp"
#include "base/bytes.hpp"

#include <array>

namespace zoredidaruv::debugger::metadata {

namespace protocol = zezuz::remote_command::protocol;
using base::async::Awaitable;

namespace {

std::vector<std::uint8_t> array_bytes(const std::array<std::uint8_t, 20>& a) { return {a.begin(), a.end()}; }

constexpr std::string_view kRetrieveLabel = "retrieve member-list user space";

}  // namespace

std::vector<std::uint8_t> binary_input(std::uint32_t value) {
    std::vector<std::uint8_t> bytes;
    // Reserved first: appended to an empty vector, g++ 12 optimising across
    // sources warns of a copy into a region of size 0 on its growth path.
    bytes.reserve(sizeof value);
    base::append_u32(bytes, value);
    return bytes;
}

// The new session gets just its channel here; its other members keep their defaults, so the
// provider isn't set by this call.
Awaitable<Result<MetadataSession>> connect_metadata_session(const zezuz::SignedOnContext& context, std::uint16_t port) {
    auto channel = co_await zezuz::remote_command::channel::connect(context, port);
    if (!channel) co_return std::unexpected(std::move(channel).error());
    co_return MetadataSession{.channel = std::move(*channel)};
}

ZezuzError metadata_provider_unavailable() { return unsupported_error(kProviderUnavailableText); }

// The pointer is lent and never null on success. The settings' smart pointer keeps its ownership,
// so the caller must not delete it or use it after the factory is gone.
Result<MetadataProviderFactory*> require_provider_factory(const DebuggerConnectionSettings& settings) {
    if (!settings.metadata_provider) return std::unexpected(metadata_provider_unavailable());
    return settings.metadata_provider.get();
}

// The pointer leads into `slot` itself, so resetting the optional ends its use.
Result<MetadataSession*> live_session(std::optional<MetadataSession>& slot) {
    if (!slot) return std::unexpected(protocol_error("metadata session is closed"));
    return &*slot;
}

// The strings are taken by value and moved on because the coroutine may be suspended after the
// caller's own copies are gone. The session is a reference and must stay alive until the result
// arrives.
Awaitable<Result<ObjectDescription>> acquire_metadata_provider(MetadataSession& session, std::string library,
                                                               std::string name, std::string type) {
    if (!session.provider) co_return std::unexpected(metadata_provider_unavailable());
    co_return co_await session.provider->describe_object(session, std::move(library), std::move(name),
                                                         std::move(type));
}

Awaitable<Result<SourceFileMetadata>> acquire_discovery_provider(MetadataSession& session, std::string library,
                                                                 std::string file) {
    if (!session.provider) co_return std::unexpected(metadata_provider_unavailable());
    co_return co_await session.provider->describe_source_file(session, std::move(library), std::move(file));
}

std::expected<std::uint32_t, std::string> read_receiver_word(std::span<const std::uint8_t> header,
                                                             std::string_view label) {
    // The whole 192-byte header is required, although just the word at offset 104 is read. `label`
    // names the space in the message.
    if (header.size() < 192)
        return std::unexpected(std::string(label) + " user space header is " + std::to_string(header.size()) +
                               " bytes; expected 192");
    auto used = protocol::read_u32_at(header, 104);
    if (!used) return std::unexpected(std::move(used).error());
    // A used size must cover at least the header, so 191 is refused and 192 accepted.
    if (*used <= 191) return std::unexpected(std::string(label) + " reported invalid used size " + std::to_string(*used));
    return *used;
}

Awaitable<Result<std::vector<std::uint8_t>>> retrieve_member_list_space(MetadataSession& session,
                                                                        std::uint32_t length) {
    // The space lies in QTEMP, which belongs to a single job, so it must have been created by the
    // job behind this session. The read starts at position 1, the first byte, as the API counts
    // from one. `length` is given both as an input value and as the size of the output parameter,
    // and the two must agree.
    const std::vector<protocol::ProgramParameter> parameters = {
        {array_bytes(protocol::encode_qualified_name("REZOZEVE", "QTEMP")), 20, protocol::kUsageInput},
        {binary_input(1), 4, protocol::kUsageInput},
        {binary_input(length), 4, protocol::kUsageInput},
        {{}, length, protocol::kUsageOutput},
        {std::vector<std::uint8_t>(4, 0), 8, protocol::kUsageInputOutput},
    };
    auto reply = co_await zezuz::remote_command::channel::call_program(session.channel, "QSYS", "QUSRTVUS", parameters,
                                                                        kRetrieveLabel);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    auto receiver = protocol::parse_call_program_reply(reply->span(), kRetrieveLabel, length);
    if (!receiver) co_return std::unexpected(zezuz::error::from_message(std::move(receiver).error()));
    // Too much data is refused before the resize, which would otherwise cut it silently. A shorter
    // receiver is filled with zeros, so a successful result has exactly `length` bytes.
    if (receiver->size() > length)
        co_return std::unexpected(zezuz::error::from_message("QUSRTVUS returned " + std::to_string(receiver->size()) +
                                                             " bytes for a " + std::to_string(length) +
                                                             " byte receiver"));
    receiver->resize(length, 0);
    co_return std::move(*receiver);
}

// Takes the session by value, so it can't be used again whatever the outcome. `wait` bounds the
// final read, not the send or the shutdown.
Awaitable<Result<void>> end_metadata_job(MetadataSession session, base::async::Clock& clock,
                                         base::async::Duration wait) {
    auto& connection = session.channel.connection();
    auto sent = co_await connection.send(protocol::end_job_request(), "command.end-job");
    // Awaited before the send's result is looked at, so the connection is shut down even if the
    // request couldn't be sent. If both fail, the send error is the one returned.
    auto shut = co_await connection.shutdown();
    if (!sent) co_return std::unexpected(zezuz::error::from_io_error(std::move(sent).error()));
    if (!shut) co_return std::unexpected(zezuz::error::from_io_error(std::move(shut).error()));
    // The host answers the end-job request by ending the job and closing the
    // connection: the close is the confirmation. Anything else it sends, or
    // silence, leaves the end unconfirmed.
    std::array<std::uint8_t, 64> buffer{};
    auto read = co_await base::async::timeout(clock, wait, connection.transport().read(buffer));
    // The tests run from outside in: the deadline was kept, the read had no error, and it returned
    // zero bytes, which is the end of the stream. A single byte received counts as unconfirmed,
    // and the buffer's content is never examined.
    if (!read || !*read || **read != 0) co_return std::unexpected(connection_error(kEndNotConfirmed));
    co_return Result<void>{};
}

}  // namespace zoredidaruv::debugger::metadata
