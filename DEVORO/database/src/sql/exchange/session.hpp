#pragma once
// One database session and the road of its requests. A session is owned by
// one task at a time; its connection carries one exchange at a time. The
// rule throughout: a request whose outcome may be unknown is never sent again;
// a failure after a request was started leaves the exchange incomplete and
// the session refuses every later request until it is closed.

#include "DEVORO/database/src/sql/error.hpp"
#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"
#include "DEVORO/database/src/sql/query_wire/rows.hpp"
#include "DEVORO/database/src/sql/wire/startup.hpp"
#include "DEVORO/database/src/sql/wire/wire.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/connection/transport.hpp"
#include "ZEZUZ/src/host_service/frame_buffer.hpp"

#include "base/async/clock.hpp"
#include "base/async/deadline.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devoro::sql {

using base::async::Clock;
using base::async::Duration;
using base::async::TimePoint;

inline constexpr std::uint64_t kOperationByteBudget = 4'194'304;

// A connection to the database server and whether an exchange on it is unfinished.
struct SqlConnection {
    explicit SqlConnection(zezuz::connection::HostTransport t) : transport(std::move(t)) {}
    zezuz::connection::HostTransport transport;
    // Set before the first byte of a request is written; cleared only once its
    // reply was read and accepted.
    bool exchange_in_progress = false;
};

enum class SqlTransactionState : std::uint8_t { NoCommitment, Idle, Active, NeedsRollback, Unknown };
enum class SqlCleanupState : std::uint8_t { NotRequired, Transmitted, Acknowledged, Unknown };

// The target of a session: the TLS server name and, for TLS, its settings.
struct SqlConnectTarget {
    std::string server_name;
    zezuz::connection::TlsConfigPtr tls;
};

struct SqlConnectRequest {
    std::string host;
    std::uint16_t port = 0;
    // Bound of the whole open and then each operation's time-out: 1 s to 120 s.
    Duration timeout{};
    SqlConnectTarget target;
    zezuz::SignedOnContext context;
    std::uint16_t commitment = 0;
    std::uint8_t naming = 0;
    bool structured_metadata = false;
    // The monotonic clock of every deadline; the process's steady clock when none.
    Clock* clock = nullptr;
};

// The part of the library list an entry belongs to.
enum class LibraryListPart : std::uint8_t { System, Product, Current, User };

// One verified entry of the job's library list.
struct SqlLibraryListEntry {
    std::string system_name;
    std::optional<std::string> sql_name;
    std::uint16_t ordinal = 0;
    LibraryListPart part = LibraryListPart::User;
    friend bool operator==(const SqlLibraryListEntry&, const SqlLibraryListEntry&) = default;
};

// The published environment of a session, immutable once published; its
// owner lets go of it by clearing `current`, and it never becomes current again.
struct SqlEnvironmentSnapshot {
    std::string user_profile;
    std::string identity_prefix;
    std::string identity;
    std::string current_schema;
    std::vector<SqlLibraryListEntry> library_list;
    std::optional<std::string> current_library;
    // The server's socket address the session reached.
    zezuz::connection::transport::PeerEndpoint peer;
    std::uint64_t revision = 0;
    std::uint8_t naming = 0;
    std::atomic<bool> current{true};
};

struct SqlEnvironmentReport;

// Where the next page of a catalog listing continues; at most one per session.
struct MetadataContinuation;

enum class SqlStatementClass : std::uint8_t { Query = 0, NonQuery = 1, General = 2 };

// The one open result of a session: a query's cursor or a CALL's result set.
struct SqlResultState {
    std::string cursorIdentity;
    query_wire::SqlDescriptorSet descriptors;
    TimePoint expiresAt{};
    std::uint64_t rowsDelivered = 0;
    std::uint64_t bytesDelivered = 0;
    bool endOfData = false;
    // Set while a fetch is under way; left set when it fails.
    bool failed = false;
    PageLimit limitReached = PageLimit::None;
};

// What a prepared CALL adds to its statement: its one deadline and the
// budget its outputs and result sets share.
struct SqlCallState {
    std::optional<TimePoint> deadline;
    bool executed = false;
    std::uint32_t resultSetsRemaining = 0;
    std::uint64_t rowsUsed = 0;
    std::uint64_t bytesUsed = 0;
};

// The session's one statement record, from its preparation to its release.
struct SqlPreparedStatement {
    // The status mode of every reply check of this statement: SQLCODE and
    // SQLSTATE must agree (set on the explicit routes).
    bool strict = false;
    // The statement is a CALL (opens of its result sets are staged).
    bool call = false;
    // The LOB locators of its open result not yet freed.
    PendingLocatorList locators;
    std::string identity;
    std::optional<query_wire::SqlDescriptorSet> result_descriptors;
    std::optional<query_wire::SqlDescriptorSet> marker_descriptors;
    std::optional<SqlResultState> result;
    std::uint64_t row_limit = 0;
    std::uint64_t byte_limit = 0;
    Duration lifetime{};
    std::optional<SqlCallState> call_state;
    std::uint16_t statement_type = 0;
    bool failed = false;
    bool status_rejected = false;
    bool unsupported_after_acknowledgement = false;
    bool unprepared = false;
    SqlStatementClass statement_class = SqlStatementClass::General;
};

namespace cancel {
struct SqlOperationState;
}

struct SqlSession {
    std::unique_ptr<SqlConnection> connection;
    Clock* clock = nullptr;
    SqlConnectTarget control_target;
    // The server's socket address the connection reached; the control
    // connection goes to the same address.
    zezuz::connection::transport::PeerEndpoint peer;
    Duration timeout{};
    std::string user_profile;
    wire::SqlServerAttributes attributes;
    bool manual_commitment = false;
    bool mode_declared = false;
    std::uint8_t naming = 0;
    bool structured_metadata = false;
    SqlTransactionState transaction_state = SqlTransactionState::NoCommitment;
    bool retired = false;
    std::uint32_t correlation_id = 0;
    std::uint64_t reply_bytes = 0;
    std::optional<std::string> identity_prefix;
    std::uint64_t identity_counter = 0;
    std::optional<SqlPreparedStatement> statement;
    SqlCleanupState cursor_close = SqlCleanupState::NotRequired;
    SqlCleanupState statement_release = SqlCleanupState::NotRequired;
    SqlCleanupState parameter_release = SqlCleanupState::NotRequired;
    bool cursor_close_pending = false;
    // What the server holds for the current statement, and whether its release ran.
    bool statement_created = false;
    bool parameter_descriptor_created = false;
    bool cleanup_started = false;
    wire::WarningCollection warnings;
    bool error_message_text = false;
    std::shared_ptr<SqlEnvironmentSnapshot> environment;
    std::uint64_t environment_revision = 0;
    // The second connection a cancel travels on, once cancellation is enabled;
    // lent to the running owned operation.
    std::unique_ptr<SqlSession> control_connection;
    // The state shared with the owner and a cancel while an owned operation runs.
    std::shared_ptr<cancel::SqlOperationState> operation;
    // The receipts of the last successful environment set-up.
    std::shared_ptr<const SqlEnvironmentReport> environment_report;
    std::shared_ptr<MetadataContinuation> metadata_continuation;

    bool incomplete_exchange() const { return !connection || connection->exchange_in_progress; }
    // The deadline of an operation that starts now.
    TimePoint operation_deadline() const;
};

// A session around an open connection, before any request (what the open
// builds after the start-up exchanges; tests build sessions on scripted peers).
SqlSession new_session(std::unique_ptr<SqlConnection> connection, Clock& clock, Duration timeout,
                       std::uint16_t commitment, std::uint8_t naming);

// Connects, exchanges seeds, starts the server and sets the server attributes
// (and the structured-metadata attributes when asked), all under one deadline.
boost::asio::awaitable<Result<SqlSession>> connect_session(SqlConnectRequest request);

// One start-up request and its checked reply on a connection.
boost::asio::awaitable<Result<zezuz::host_service::FrameBuffer>> startup_exchange(SqlConnection& connection,
                                                                                  base::SecureBuffer request,
                                                                                  std::uint16_t expected_reply_id);

// One statement request and its checked reply under the operation deadline.
boost::asio::awaitable<Result<wire::SqlReply>> exchange_request(SqlSession& session, wire::SqlRequest request,
                                                                TimePoint deadline);

// The close-cursor request (no reply), when a cursor close is pending.
boost::asio::awaitable<Result<void>> send_cursor_close(SqlSession& session, TimePoint deadline,
                                                       std::optional<std::uint8_t> call_marker);

// Runs `op` until `deadline` passes; then its work is dropped where it stands
// ("SQL operation deadline expired; no request was replayed", Connection).
template <class T>
boost::asio::awaitable<Result<T>> with_operation_deadline(Clock& clock, TimePoint deadline,
                                                          boost::asio::awaitable<Result<T>> op) {
    const TimePoint now = clock.now();
    const Duration budget = deadline > now ? deadline - now : Duration::zero();
    auto raced = co_await base::async::timeout(clock, budget, std::move(op));
    if (!raced) co_return std::unexpected(new_zezuz_error(ErrorCategory::Connection, std::string(kDeadlineExpired)));
    co_return std::move(*raced);
}

// Marks the session unusable after an uncertain outcome.
void retire_session(SqlSession& session);

}  // namespace devoro::sql
