/*
 * Turns a mount descriptor into an open SQL channel in one pass: permission, connect, greeting,
 * reader start, then the "open" exchange. Until the reader is started, a failure simply returns
 * and the sockets close with their owners. From then on the channel exists, and each failure path
 * closes it first and reports through `cleanupUnknown` whether that close was confirmed. The small
 * predicates at the top judge untyped JSON, and the later steps rely on what they have
 * established.
 */
#include "mount-sql/src/native/open.hpp"

#include "base/async/deadline.hpp"
#include "mount-sql/src/ipc/windows/private_access.hpp"
#include "mount-sql/src/native/backend.hpp"
#include "mount-sql/src/native/reader.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <unistd.h>

#include <algorithm>

namespace mount_sql::native::open {

namespace bj = boost::json;
using mcp::server::tool_error;
using mcp::server::ToolErrorData;
using tools::json_text;

namespace {

// Null both for a value that is not an object and for a missing key, so callers need a single
// check.
const bj::value* greeting_member(const bj::value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

bool greeting_text(const bj::value& v, std::string_view key, std::string_view expected) {
    const auto* m = greeting_member(v, key);
    return m != nullptr && json_text(*m) == expected;
}

// Lower-case digits are refused: "0A" repeated sixteen times passes, "0a" repeated sixteen times
// does not.
bool owner_id_form(const bj::value* v) {
    const auto text = v ? json_text(*v) : std::nullopt;
    return text && text->size() == 32 && std::all_of(text->begin(), text->end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// The text must have 1 to 256 bytes and hold no NUL byte.
bool context_member(const bj::object& ack, std::string_view key) {
    const auto* v = ack.if_contains(key);
    const auto text = v ? json_text(*v) : std::nullopt;
    return text && !text->empty() && text->size() <= 256 && text->find('\0') == std::string_view::npos;
}

// The reply alone is not enough: a channel already marked unavailable fails even with a good
// acknowledgement. The value profile is checked only if it was offered, so a mount that was not
// offered profile 5 may leave `valueProfile` out.
bool acknowledged(const Outcome<bj::value>& reply, const channel::ChannelShared& shared, bool offered_profile) {
    if (!reply || !reply->is_object()) return false;
    const auto& ack = reply->as_object();
    const auto is_true = [&](std::string_view key) {
        const auto* v = ack.if_contains(key);
        return v != nullptr && v->is_bool() && v->get_bool();
    };
    if (!is_true("ok") || shared.unavailable.load() || !is_true("execution")) return false;
    if (!context_member(ack, "contextId") || !context_member(ack, "contextRevision")) return false;
    return !offered_profile || reader::written_integer(ack.if_contains("valueProfile")) == 5;
}

ToolErrorData unreachable_endpoint() {
    return tool_error("unavailable", "Mount SQL endpoint is unavailable or not owned by this user");
}

// The close of a channel whose "open" failed: whether it was verified.
base::async::Awaitable<bool> close_unacknowledged(NativeSqlChannel& channel) {
    // A failed close, a reply that is not an object and an `ok` other than true all count as
    // unverified.
    auto closed = co_await connection::close(channel);
    if (!closed || !closed->is_object()) co_return false;
    const auto* ok = closed->as_object().if_contains("ok");
    co_return ok != nullptr && ok->is_bool() && ok->get_bool();
}

}  // namespace

base::async::Awaitable<Outcome<platform::local_pipe::Socket>> connect_within(
    base::async::Clock& clock, base::async::Duration limit,
    base::async::Awaitable<base::Result<platform::local_pipe::Socket>> connect) {
    // An operation cut short by its deadline may still end with an error of
    // its own (the aborted I/O): the clock says which it was.
    const auto deadline = base::async::saturating_add(clock.now(), limit);
    auto connected = co_await base::async::timeout(clock, limit, std::move(connect));
    // Only a failure is reclassified by the clock; a connection that succeeds right at the limit
    // is still used. With a 3 second limit, an error after 1 second is reported as unreachable and
    // the same error at 3 seconds as timed out.
    if (!connected || (!*connected && clock.now() >= deadline))
        co_return std::unexpected(tool_error("unavailable", "Mount SQL connection timed out"));
    if (!*connected) co_return std::unexpected(unreachable_endpoint());
    co_return std::move(**connected);
}

// Success guarantees that `mount.mcp` and its `pipe` are set and the pipe name is not empty;
// `open_connection` dereferences both without checking again.
std::expected<void, ToolErrorData> mcp_sql_permitted(const discovery::MountDescriptor& mount) {
    if (!mount.mcp || mount.mcp->version != 1)
        return std::unexpected(tool_error("mcpPolicyUnavailable",
                                          "This Mount does not advertise MCP SQL permission; update the Mount helper"));
    if (!mount.mcp->allowed)
        return std::unexpected(tool_error("mcpSqlDisabled", "SQL access through MCP is disabled for this Mount"));
    if (!mount.mcp->pipe || mount.mcp->pipe->empty())
        return std::unexpected(tool_error("invalidDescriptor", "The MCP SQL endpoint is missing"));
    return {};
}

// A match also proves that the greeting is an object with an `ownerId`, which `open_connection`
// later reads with `at`, a call that throws on a missing key.
bool greeting_matches(const bj::value& greeting, const discovery::MountDescriptor& mount) {
    const auto* ok = greeting_member(greeting, "ok");
    return reader::written_integer(greeting_member(greeting, "version")) == 1 &&
           greeting_text(greeting, "zizirUr", mount.zizirUr) && greeting_text(greeting, "instanceId", mount.instanceId) &&
           greeting_text(greeting, "type", "hello") && ok != nullptr && ok->is_bool() && ok->get_bool() &&
           greeting_text(greeting, "access", "mcp") && owner_id_form(greeting_member(greeting, "ownerId"));
}

std::optional<std::uint32_t> execution_version(const bj::value& acknowledgement) {
    const auto* versions = greeting_member(acknowledgement, "executionVersions");
    if (versions == nullptr || !versions->is_array()) return std::nullopt;
    std::optional<std::uint32_t> best;
    for (const auto& item : versions->as_array()) {
        const auto n = reader::written_integer(&item);
        // Entries out of range are skipped rather than failing the list, and the range check comes
        // before the narrowing cast. For [2, 7, 4] the 7 is passed over and the result is 4; an
        // empty list gives none.
        if (!n || *n < 1 || *n > 5) continue;
        if (!best || static_cast<std::uint32_t>(*n) > *best) best = static_cast<std::uint32_t>(*n);
    }
    return best;
}

// The mount is taken by value, so the coroutine has its own copy across its waits. The backend is
// held by reference and must outlive the call.
base::async::Awaitable<Outcome<std::unique_ptr<NativeSqlChannel>>> open_connection(NativeBackend& backend,
                                                                                   discovery::MountDescriptor mount,
                                                                                   tools::Mode mode) {
    // The mount's run is checked on its pipe: the connection's peer is the
    // described process, and the greeting names the described instance.
    if (auto permitted = mcp_sql_permitted(mount); !permitted) co_return std::unexpected(permitted.error());

    const auto& limits = backend.channel_limits();
    auto& clock = *limits.clock;
    auto directory = backend.socket_directory();
    if (!directory) co_return std::unexpected(unreachable_endpoint());
    auto connect = ipc::windows::connect_pipe_checked_in(*directory, *mount.mcp->pipe,
                                                         static_cast<pid_t>(mount.processId));
    auto connected = co_await connect_within(clock, limits.connect, std::move(connect));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto side = std::make_unique<reader::ReadSide>(std::move(*connected));

    const bj::value hello = bj::object{{"version", 1},
                                       {"zizirUr", bj::string_view(mount.zizirUr.data(), mount.zizirUr.size())},
                                       {"instanceId", bj::string_view(mount.instanceId.data(), mount.instanceId.size())},
                                       {"idleTimeoutMinutes", 30}};
    // Part of the greeting may have gone out before the write failed, so the error says the
    // outcome is unknown instead of plain unavailable.
    if (!co_await framing::write_request_frame(side->socket, hello))
        co_return std::unexpected(ToolErrorData{
            .code = "outcomeUnknown", .message = "Mount greeting could not be delivered", .outcomeUnknown = true});

    // The mount's own `maxMessageBytes` bounds this frame, and the same number is later given to
    // the reader.
    auto read = framing::read_frame_with_limit(side->frames, static_cast<std::size_t>(mount.maxMessageBytes));
    const auto greeting_deadline = clock.now() + limits.greeting;
    auto frame = co_await base::async::timeout(clock, limits.greeting, std::move(read));
    // The result has three layers, peeled in order: the time limit, the read itself, and whether a
    // frame came before the connection closed. As in `connect_within`, a read error at or past the
    // deadline counts as a timeout.
    if (!frame || (!*frame && clock.now() >= greeting_deadline))
        co_return std::unexpected(tool_error("unavailable", "Mount greeting timed out"));
    if (!*frame) co_return std::unexpected(tool_error("unavailable", "Mount greeting failed"));
    if (!**frame) co_return std::unexpected(tool_error("unavailable", "Mount closed before greeting"));
    auto greeting = tools::parse_json_strict(***frame);
    if (!greeting) co_return std::unexpected(tool_error("invalidResponse", "Malformed Mount greeting"));
    if (!greeting_matches(*greeting, mount))
        co_return std::unexpected(tool_error("mountChanged", "Mount greeting identity mismatch"));

    // Profile 5 is offered only to a mount that listed it, and the same flag later decides whether
    // the acknowledgement must confirm it.
    const bool offer_profile =
        std::find(mount.valueProfiles.begin(), mount.valueProfiles.end(), 5u) != mount.valueProfiles.end();
    // The write side is a socket object of its own on the same connection, so
    // the reader task and the writers never share one object.
    const auto executor = co_await boost::asio::this_coro::executor;
    auto write_side = std::make_unique<channel::Socket>(executor);
    {
        // The duplicate descriptor refers to the same connection but is closed on its own. Once
        // `assign` succeeds the write socket owns it.
        const int fd = ::dup(side->socket.native_handle());
        boost::system::error_code ec;
        if (fd >= 0) write_side->assign(boost::asio::local::stream_protocol(), fd, ec);
        if (fd < 0 || ec) {
            // A refused `assign` leaves the descriptor with this function, so it is closed by
            // hand; after a failed `dup` there is nothing to close.
            if (fd >= 0 && ec) ::close(fd);
            co_return std::unexpected(unreachable_endpoint());
        }
    }
    auto shared = std::make_shared<channel::ChannelShared>(std::move(write_side), limits, backend.stop_signal());
    const auto max_frame = static_cast<std::size_t>(mount.maxMessageBytes);
    // `side` is moved into the reader task here, so the greeting had to be read before this point:
    // afterwards the reader alone takes frames from the connection.
    auto reader_task = reader::spawn(
        executor, std::move(side), shared,
        reader::Identity{.zizirUr = mount.zizirUr, .instanceId = mount.instanceId, .ownerId = greeting->at("ownerId")},
        max_frame);
    const auto document = uuid::new_v4();
    // The channel is built even when no document id could be made, with an empty id in its place,
    // because closing the connection in order needs a channel object.
    auto channel = std::make_unique<NativeSqlChannel>(shared, std::move(reader_task), document.value_or(uuid::Uuid{}));
    if (!document) {
        (void)co_await close_unacknowledged(*channel);
        co_return std::unexpected(
            ToolErrorData{.code = "openFailed",
                          .message = "SQL Open was not acknowledged; the channel was closed without retry",
                          .cleanupUnknown = true});
    }

    bj::object payload{{"mode", mode == tools::Mode::Manual ? "manual" : "normal"}};
    if (offer_profile) payload["valueProfile"] = 5;
    auto seq = channel::take_sequence(*shared);  // 1 on a new channel
    // Starts out as an error, so when no sequence number could be taken nothing is sent and the
    // check below fails into the same closing path.
    Outcome<bj::value> reply = std::unexpected(seq ? ToolErrorData{} : seq.error());
    if (seq) {
        auto exchanged = channel::exchange(shared, "open", *seq, std::move(payload), limits.open_reply);
        reply = co_await std::move(exchanged);
    }
    if (!acknowledged(reply, *shared, offer_profile)) {
        // The mount's own answer is passed on when there was one; after a timeout or a lost
        // connection the report stays empty.
        std::optional<bj::value> report;
        if (reply) report = *reply;
        const bool verified = co_await close_unacknowledged(*channel);
        co_return std::unexpected(
            ToolErrorData{.code = "openFailed",
                          .message = "SQL Open was not acknowledged; the channel was closed without retry",
                          .cleanupUnknown = !verified,
                          .nativeReport = std::move(report)});
    }
    const auto version = execution_version(*reply);
    {
        std::lock_guard lock(channel->state_lock);
        channel->state = *reply;
    }
    // The "open" was acknowledged here, but without a version from 1 to 5 the channel cannot be
    // used, so it is closed and reported as unsupported, not as a failed open.
    if (!version) {
        const bool verified = co_await close_unacknowledged(*channel);
        co_return std::unexpected(ToolErrorData{.code = "unsupported",
                                                .message = "No supported execution profile was advertised",
                                                .cleanupUnknown = !verified,
                                                .nativeReport = *reply});
    }
    channel->execution_version = *version;
    co_return std::move(channel);
}

}  // namespace mount_sql::native::open
