/*
 * Opens SQL sessions and carries their requests, one exchange at a time per connection. Opening
 * runs the seed exchange, the authentication and the attribute exchange in that order, as each
 * needs the result of the one before. Afterwards exchange_request is the path for requests with a
 * reply, and send_cursor_close the one for a close without. Both mark the connection as busy
 * before the first byte and clear the mark only after success, so a timeout or an unreadable reply
 * leaves it set. Under manual commitment the transaction state is handled the same way: Unknown
 * while a request is out, settled by its reply.
 */
#include "DEVORO/database/src/sql/exchange/session.hpp"

#include "DEVORO/database/src/sql/cancel/operation_state.hpp"
#include "DEVORO/database/src/sql/framing/framing.hpp"

#include "ZEZUZ/src/host_service/session.hpp"
#include "ZEZUZ/src/signon/signon.hpp"

#include "base/async/deadline.hpp"

#include <sys/random.h>

#include <array>
#include <chrono>

namespace devoro::sql {
namespace {

namespace asio = boost::asio;
using zezuz::host_service::FrameBuffer;
namespace transport = zezuz::connection::transport;

constexpr std::string_view kAuthenticationLabel = "database authentication";
constexpr std::string_view kDatabaseLabel = "database";

ZezuzError error_of(ErrorCategory category, std::string_view message) {
    return new_zezuz_error(category, std::string(message));
}

ZezuzError incomplete_exchange_error() {
    return zezuz::error::from_io_error(
        base::IoError(base::IoErrorKind::ConnectionAborted, std::string(zezuz::host_service::kIncompleteExchange)));
}

// Writes the whole request, flushes and reads one reply frame.
asio::awaitable<Result<FrameBuffer>> exchange_io(SqlConnection& connection, base::ByteSpan request,
                                                 std::string_view label) {
    if (auto written = co_await transport::write_all(connection.transport, request); !written)
        co_return std::unexpected(zezuz::error::from_io_error(std::move(written.error())));
    // A transport may buffer what was written; without the flush the server might never see the
    // request, and the read below would wait until the deadline.
    if (auto flushed = co_await connection.transport.flush(); !flushed)
        co_return std::unexpected(zezuz::error::from_io_error(std::move(flushed.error())));
    auto frame = co_await framing::read_reply_frame(connection.transport, label, wire::kMaxFrame);
    if (!frame) co_return std::unexpected(zezuz::error::from_io_error(std::move(frame.error())));
    co_return std::move(*frame);
}

asio::awaitable<Result<void>> send_io(SqlConnection& connection, base::ByteSpan request) {
    if (auto written = co_await transport::write_all(connection.transport, request); !written)
        co_return std::unexpected(zezuz::error::from_io_error(std::move(written.error())));
    if (auto flushed = co_await connection.transport.flush(); !flushed)
        co_return std::unexpected(zezuz::error::from_io_error(std::move(flushed.error())));
    co_return Result<void>{};
}

// Consulted only under manual commitment. Commit, rollback and the release requests are absent, so
// they still go out when the state is NeedsRollback, which is what lets a session get out of it.
bool transaction_affecting(std::uint16_t request_id) {
    return request_id == wire::kPrepareDescribe || request_id == wire::kOpenDescribe || request_id == wire::kExecute ||
           request_id == wire::kFetch;
}

// Requests whose server work a cancel can interrupt: opens, fetches, and the
// executes of statements prepared on the explicit routes (their status mode).
bool starts_server_work(const SqlSession& session, std::uint16_t request_id) {
    if (request_id == wire::kOpenDescribe || request_id == wire::kFetch) return true;
    return request_id == wire::kExecute && session.statement && session.statement->strict;
}

// Both ends are included: 1 s and 120 s pass, 999 ms does not.
bool valid_timeout(Duration timeout) {
    return timeout >= std::chrono::seconds(1) && timeout <= std::chrono::seconds(120);
}

// A colon in an unbracketed host is taken as IPv6, so that the port stays separable: "::1" with
// port 5000 gives "[::1]:5000". "[::1]" is not bracketed again, and "db" gives "db:5000".
std::string endpoint_address(const std::string& host, std::uint16_t port) {
    const bool ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The set-attributes exchange of an open and the reading of its reply.
asio::awaitable<Result<wire::SqlServerAttributes>> set_attributes(SqlSession& session, std::uint16_t commitment,
                                                                  std::uint8_t naming, bool structured,
                                                                  TimePoint deadline) {
    auto reply =
        co_await exchange_request(session, wire::server_attributes_request(commitment, naming, structured), deadline);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto diagnostic = wire::reply_diagnostic(*reply)) co_return std::unexpected(std::move(*diagnostic));
    co_return wire::parse_server_attributes_reply(reply->parameters, static_cast<std::uint8_t>(commitment), naming);
}

// Steps of the open after the checks; abandoned as a whole at the deadline.
asio::awaitable<Result<SqlSession>> open_session(const SqlConnectRequest& request, Clock& clock, TimePoint deadline) {
    // The name given to the transport may differ from the host that is dialled; an empty one falls
    // back to the host.
    const std::string server_name = request.target.server_name.empty() ? request.host : request.target.server_name;
    auto connected =
        co_await transport::connect(server_name, endpoint_address(request.host, request.port), request.target.tls);
    if (!connected) co_return std::unexpected(zezuz::error::from_io_error(std::move(connected.error())));
    auto connection = std::make_unique<SqlConnection>(std::move(*connected));
    if (auto nodelay = connection->transport.set_nodelay(true); !nodelay)
        co_return std::unexpected(zezuz::error::from_io_error(std::move(nodelay.error())));

    zezuz::signon::Seed client_seed{};
    if (getrandom(client_seed.data(), client_seed.size(), 0) != static_cast<ssize_t>(client_seed.size()))
        co_return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
    auto seeds = co_await startup_exchange(*connection, wire::seed_exchange_request(client_seed), wire::kSeedReply);
    if (!seeds) co_return std::unexpected(std::move(seeds.error()));
    // The server's seed is read from offsets 24 to 31, so a frame shorter than 32 bytes would be
    // read past its end.
    if (seeds->size() < 32) co_return std::unexpected(error_of(ErrorCategory::Protocol, kTruncatedField));
    zezuz::signon::Seed server_seed{};
    std::copy(seeds->begin() + 24, seeds->begin() + 32, server_seed.begin());

    // Guards the dereferences of `signon` below, for the user profile here and for the copy kept
    // in the session.
    if (!request.context.signon)
        co_return std::unexpected(
            error_of(ErrorCategory::Authentication, "could not derive SQL authentication material"));
    // The substitute depends on both seeds, which is why it can't be computed before the seed
    // exchange.
    auto substitute = zezuz::signon::context_password_substitute(request.context, client_seed, server_seed);
    if (!substitute)
        co_return std::unexpected(
            error_of(ErrorCategory::Authentication, "could not derive SQL authentication material"));
    auto user = zezuz::signon::parse_user_profile(request.context.signon->user_profile);
    if (!user) co_return std::unexpected(error_of(ErrorCategory::InvalidInput, "invalid SQL profile"));
    auto started = co_await startup_exchange(
        *connection,
        wire::start_server_request(base::ByteSpan(substitute->data(), substitute->size()), std::span(*user)),
        wire::kStartServerReply);
    // Replaced as soon as the start request has been exchanged and before its outcome is examined,
    // so the derived value is not kept on the failure path either.
    substitute = {};
    if (!started) co_return std::unexpected(std::move(started.error()));
    if (auto parsed = wire::parse_start_server_reply(*started); !parsed) co_return std::unexpected(parsed.error());

    SqlSession session = new_session(std::move(connection), clock, request.timeout, request.commitment, request.naming);
    session.control_target = request.target;
    auto peer = session.connection->transport.peer_endpoint();
    if (!peer) co_return std::unexpected(zezuz::error::from_io_error(std::move(peer.error())));
    session.peer = std::move(*peer);
    session.user_profile = request.context.signon->user_profile;

    // The first round asks for plain metadata, because its reply brings the server release that
    // decides whether structured metadata may be requested at all.
    auto first = co_await set_attributes(session, request.commitment, request.naming, false, deadline);
    if (!first) co_return std::unexpected(std::move(first.error()));
    session.attributes = *first;
    if (request.structured_metadata) {
        // The release is compared as a triple: 5.4.0 is accepted and 5.3.0 is refused before the
        // second request is sent.
        if (!server_release_at_least(first->server_release, 5, 4, 0))
            co_return std::unexpected(
                error_of(ErrorCategory::Unsupported, "server release does not support structured SQL metadata"));
        auto second = co_await set_attributes(session, request.commitment, request.naming, true, deadline);
        if (!second) co_return std::unexpected(std::move(second.error()));
        // Both rounds must describe the same server settings. `session.attributes` was filled from
        // the first and is not replaced, so a difference would leave the session working with
        // outdated values.
        if (!(*second == *first))
            co_return std::unexpected(
                error_of(ErrorCategory::Protocol, "SQL identity or settings changed during structured setup"));
        session.structured_metadata = true;
    }
    co_return session;
}

}  // namespace

// The addition saturates, so a clock value near its maximum gives the latest time point and does
// not wrap into the past.
TimePoint SqlSession::operation_deadline() const { return base::async::saturating_add(clock->now(), timeout); }

// The session keeps a pointer to `clock`, which must therefore outlive it. Commitment 0 means no
// manual commitment and state NoCommitment; any other value starts in Idle.
SqlSession new_session(std::unique_ptr<SqlConnection> connection, Clock& clock, Duration timeout,
                       std::uint16_t commitment, std::uint8_t naming) {
    SqlSession session;
    session.connection = std::move(connection);
    session.clock = &clock;
    session.timeout = timeout;
    session.attributes.commitment_level = commitment;
    session.manual_commitment = commitment != 0;
    session.naming = naming;
    session.transaction_state = commitment != 0 ? SqlTransactionState::Idle : SqlTransactionState::NoCommitment;
    return session;
}

asio::awaitable<Result<SqlSession>> connect_session(SqlConnectRequest request) {
    // Checked before any network traffic, so a bad endpoint or timeout costs no connection.
    if (request.port == 0 || request.host.empty() || !valid_timeout(request.timeout))
        co_return std::unexpected(error_of(ErrorCategory::InvalidInput, "invalid SQL endpoint or timeout"));
    if (request.context.signon && request.context.signon->password_level > 3)
        co_return std::unexpected(error_of(ErrorCategory::Unsupported, "SQL password level is unsupported"));
    Clock& clock = request.clock ? *request.clock : base::async::steady_clock();
    const TimePoint deadline = base::async::saturating_add(clock.now(), request.timeout);
    // open_session holds references to `request` and `clock`. The request was taken by value and
    // lives in this coroutine until the await ends, which keeps the reference valid.
    auto open = open_session(request, clock, deadline);
    co_return co_await with_operation_deadline(clock, deadline, std::move(open));
}

asio::awaitable<Result<FrameBuffer>> startup_exchange(SqlConnection& connection, base::SecureBuffer request,
                                                      std::uint16_t expected_reply_id) {
    // The mark is cleared only at the end, after the reply has been checked. If any step fails it
    // stays set, and a further startup exchange on this connection is refused here.
    if (connection.exchange_in_progress) co_return std::unexpected(incomplete_exchange_error());
    connection.exchange_in_progress = true;
    auto frame = co_await exchange_io(connection, base::ByteSpan(request.data(), request.size()), kAuthenticationLabel);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (auto checked = wire::parse_authentication_reply(*frame, expected_reply_id); !checked)
        co_return std::unexpected(std::move(checked.error()));
    connection.exchange_in_progress = false;
    co_return std::move(*frame);
}

asio::awaitable<Result<wire::SqlReply>> exchange_request(SqlSession& session, wire::SqlRequest request,
                                                         TimePoint deadline) {
    if (session.retired) co_return std::unexpected(error_of(ErrorCategory::Connection, kRetiredSession));
    const bool strict = session.statement && session.statement->strict;
    const bool affecting = session.manual_commitment && transaction_affecting(request.request_id);
    // These refusals come before a correlation number is used or the state is touched, so the
    // session is left as it was.
    if (affecting) {
        if (session.incomplete_exchange() || session.transaction_state == SqlTransactionState::Unknown)
            co_return std::unexpected(
                error_of(ErrorCategory::Connection, "SQL transaction state is unknown; close the session"));
        // Reported as a conflict, unlike the unknown state above, because the caller can recover
        // with a rollback and need not close the session.
        if (session.transaction_state == SqlTransactionState::NeedsRollback)
            co_return std::unexpected(
                error_of(ErrorCategory::Conflict, "SQL transaction needs rollback; close its statement first"));
    }
    // Stops before the counter wraps, as a reused number could match a reply to the wrong request.
    // From 0xFFFFFFFE one more request goes out with 0xFFFFFFFF; the next is refused.
    if (session.correlation_id == 0xFFFFFFFF)
        co_return std::unexpected(error_of(ErrorCategory::Protocol, "SQL correlation budget exhausted"));
    const std::uint32_t correlation = ++session.correlation_id;
    // Must precede the length check and the encoding, since it changes the request that is
    // encoded.
    if (session.warnings.collect_warnings || session.error_message_text) request.ors_bitmap |= wire::kOrsMessageText;
    if (wire::encoded_length(request) > wire::kMaxFrame)
        co_return std::unexpected(error_of(ErrorCategory::InvalidInput, "SQL request exceeds the 1 MiB frame limit"));
    const base::SecureBuffer frame = wire::new_request(request, correlation);
    // The parameters now exist in the SecureBuffer and are not kept twice. Request id and handle
    // remain, as the reply is checked against them.
    request.parameters.clear();

    // The earlier state is kept for a prepare, which puts it back on success. Setting Unknown now
    // covers each early return below: if the exchange breaks off, nobody can tell whether the
    // server did the work.
    const SqlTransactionState before = session.transaction_state;
    if (affecting) session.transaction_state = SqlTransactionState::Unknown;
    if (session.incomplete_exchange()) co_return std::unexpected(incomplete_exchange_error());
    session.connection->exchange_in_progress = true;
    // Server work of an owned operation is on the wire until this exchange
    // ends, however it ends: a cancel may target it meanwhile.
    std::optional<cancel::SharedStateGuard> server_work;
    // The guard lives until this coroutine returns, so it also covers the parsing of the reply and
    // the error returns.
    if (session.operation && starts_server_work(session, request.request_id))
        server_work.emplace(cancel::shared_state_acquire(session.operation));

    // The coroutine gets a view of `frame`, which must stay alive until the await below has
    // finished.
    auto io = exchange_io(*session.connection, base::ByteSpan(frame.data(), frame.size()), kDatabaseLabel);
    auto reply_frame = co_await with_operation_deadline(*session.clock, deadline, std::move(io));
    if (!reply_frame) co_return std::unexpected(std::move(reply_frame.error()));
    // Compared by subtraction, because the sum itself could wrap. The new total may equal the
    // budget but not exceed it.
    if (session.reply_bytes > UINT64_MAX - reply_frame->size())
        co_return std::unexpected(error_of(ErrorCategory::Protocol, "SQL byte count overflow"));
    session.reply_bytes += reply_frame->size();
    if (session.reply_bytes > kOperationByteBudget)
        co_return std::unexpected(error_of(ErrorCategory::Protocol, "SQL operation exceeded its byte budget"));

    const wire::ReplyExpectation expected{
        .correlation = correlation,
        .request_id = request.request_id,
        .handle = request.handle,
        .ccsid = session.attributes.ccsid,
        .extended_profile = session.structured_metadata,
        .attach_stage = request.request_id == wire::kOpenDescribe && session.statement && session.statement->call,
    };
    auto reply = wire::parse_reply(*reply_frame, expected);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (session.error_message_text) wire::attach_error_message_text(*reply);
    // Cleared only once the reply has been parsed. After a malformed reply the position in the
    // stream can't be relied on, so the connection stays marked as busy.
    session.connection->exchange_in_progress = false;
    wire::collect_warning(session.warnings, *reply, strict);

    // Commit and rollback are expected to end the transaction. With another request the session's
    // view no longer matches the server, so the session is retired. For a CALL the reply is still
    // handed back, and the caller finds the session retired.
    if (session.manual_commitment && request.request_id != wire::kCommit && request.request_id != wire::kRollback &&
        wire::reply_ended_transaction(*reply)) {
        retire_session(session);
        if (!session.statement || !session.statement->call)
            co_return std::unexpected(
                error_of(ErrorCategory::Data, "server ended the transaction outside the explicit boundary API"));
    }
    // Skipped for a retired session, whose state must stay Unknown.
    if (affecting && !session.retired) {
        // End of data counts as success: a fetch answered with class 1, code 100, SQLCODE 100 and
        // "02000" leaves the transaction Active instead of NeedsRollback. A successful prepare
        // restores the earlier state, so Idle stays Idle, while an open, execute or fetch makes it
        // Active.
        const bool passed = !wire::check_general_status(*reply, strict) || sql::reply_marks_end_of_data(wire::diagnostic_of(*reply));
        if (!passed) session.transaction_state = SqlTransactionState::NeedsRollback;
        else if (request.request_id == wire::kPrepareDescribe) session.transaction_state = before;
        else session.transaction_state = SqlTransactionState::Active;
    }
    co_return std::move(*reply);
}

asio::awaitable<Result<void>> send_cursor_close(SqlSession& session, TimePoint deadline,
                                                std::optional<std::uint8_t> call_marker) {
    // With no close pending nothing is sent and no correlation number is used, so clean-up code
    // can call this unconditionally.
    if (!session.cursor_close_pending) co_return Result<void>{};
    if (session.correlation_id == 0xFFFFFFFF)
        co_return std::unexpected(error_of(ErrorCategory::Protocol, "SQL correlation budget exhausted"));
    const std::uint32_t correlation = ++session.correlation_id;
    wire::SqlRequest request{.request_id = wire::kCloseCursor, .ors_bitmap = 0, .handle = 1};
    if (call_marker) wire::push_u8_parameter(request, wire::kLobLengthCp, *call_marker);
    const base::SecureBuffer frame = wire::new_request(request, correlation);
    if (session.incomplete_exchange()) co_return std::unexpected(incomplete_exchange_error());
    session.connection->exchange_in_progress = true;
    // No reply is read for this request. Success means that the bytes were written and flushed,
    // hence Transmitted and not Acknowledged. On failure the pending flag stays set, and
    // close_session then refuses to roll back.
    auto io = send_io(*session.connection, base::ByteSpan(frame.data(), frame.size()));
    auto sent = co_await with_operation_deadline(*session.clock, deadline, std::move(io));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    session.connection->exchange_in_progress = false;
    session.cursor_close_pending = false;
    session.cursor_close = SqlCleanupState::Transmitted;
    co_return Result<void>{};
}

// Can be called repeatedly: the environment is detached the first time, and the other assignments
// give the same result again. The connection is marked as busy even with no exchange running, so
// that code looking only at that mark also stops sending. Without manual commitment the
// transaction state is left alone.
void retire_session(SqlSession& session) {
    if (auto environment = std::exchange(session.environment, nullptr)) environment->current = false;
    session.retired = true;
    if (session.connection) session.connection->exchange_in_progress = true;
    if (session.manual_commitment) session.transaction_state = SqlTransactionState::Unknown;
}

}  // namespace devoro::sql
