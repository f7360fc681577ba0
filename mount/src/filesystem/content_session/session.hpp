#pragma once
// A content session: one dedicated host connection of the drive (a file
// session, optionally paired with a command session) that carries reads,
// listings, handle operations and health probes apart from the mount's main
// connections. The calling operation picks the session and runs its request
// in its own task; the session has no queue or worker of its own beyond its
// admission semaphore and its connection lock.
//
// Every request passes the same road (run_request): it is admitted (at most
// 64 per session; listings and closes wait for a permit, every other kind
// fails at once with STATUS_INSUFFICIENT_RESOURCES when none is free), waits
// for the connection (one exchange at a time, first come first served), is
// bounded in time, is logged when it starts and ends, and then keeps or
// discards the connection. A discarded connection is never replaced: every
// later request answers STATUS_UNEXPECTED_NETWORK_ERROR, and the first discard
// of the mount tells the mount (once) that the host connection was lost.
//
// Time bounds: a listing of a QSYS library or file has 120 s, every other
// request 15 s, except the reads of a whole file or member (buffered reads
// and cache fills, up to 64 MiB), which are bounded by the time without
// progress (15 s without a received byte) rather than by their whole length:
// a slow but alive host finishes them, a silent one is discarded.
//
// Lock order: admission permit, connection lock, notifier lock; released in
// the reverse order. Sessions are shared (std::shared_ptr) by the drive
// context, the health-check task and the requests in flight.

#include "mount/src/filesystem/content_session/operation.hpp"
#include "mount/src/filesystem/content_session/request.hpp"
#include "mount/src/filesystem/errors/status.hpp"

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "base/async/clock.hpp"
#include "base/async/deadline.hpp"
#include "base/async/mutex.hpp"
#include "base/async/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace voduzo::filesystem::content_session {

inline constexpr std::string_view kSessionLogTarget = "voduzo::filesystem::content_session";

inline constexpr std::size_t kAdmissionPermits = 64;
inline constexpr base::async::Duration kRequestTimeout = std::chrono::seconds(15);
inline constexpr base::async::Duration kQsysListingTimeout = std::chrono::seconds(120);
// Whole-file and whole-member reads: the longest time without a received byte.
inline constexpr base::async::Duration kTransferIdleTimeout = std::chrono::seconds(15);

// How a request of a kind is bounded in time.
struct RequestBudget {
    base::async::Duration limit{};
    // true: `limit` bounds the time without progress, not the whole request.
    bool idle = false;
    friend bool operator==(const RequestBudget&, const RequestBudget&) = default;
};
RequestBudget budget_for(ContentRequestKind kind);

// Whether a kind waits for an admission permit (listings and closes) rather
// than failing at once when all are held.
bool waits_for_admission(ContentRequestKind kind);

// Whether a failure of this category leaves the connection usable for the
// next request of the session.
bool keeps_connection(ContentRequestKind kind, zezuz::ErrorCategory category);

// The request ids of the drive: handed out from 1, shared by content-session
// requests, Windows reads and listings of one mount.
class RequestCounter {
public:
    std::uint64_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> next_{1};
};

// What the content sessions of one mount share with each other and with the
// drive context: the connection-lost flag (set at most once, by the first
// discard), the request counter, and the clock of their time bounds.
struct SessionEnvironment {
    std::shared_ptr<std::atomic<bool>> connection_lost = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RequestCounter> request_ids = std::make_shared<RequestCounter>();
    base::async::Clock* clock = &base::async::steady_clock();
};

// The session's connection: a file session, and a command session for the
// sessions built over a pair.
struct ContentConnection {
    rudiv::ifs::FileServiceSession file;
    std::optional<rudiv::qsys::CommandSession> command;
};

// Tells the mount that the host connection was lost (stop reason 2 on its
// control channel).
using ConnectionNotifier = std::function<void()>;

class ContentSession {
public:
    // A session over a file session alone (id 1) or over a pair (id 6); the
    // drive context renumbers the sessions it builds from lists.
    static std::shared_ptr<ContentSession> with_file_session(rudiv::ifs::FileServiceSession file,
                                                             SessionEnvironment environment);
    static std::shared_ptr<ContentSession> with_session_pair(rudiv::qsys::CommandSession command,
                                                             rudiv::ifs::FileServiceSession file,
                                                             SessionEnvironment environment);

    ContentSession(ContentConnection connection, SessionEnvironment environment, std::uint32_t session_id);
    ContentSession(const ContentSession&) = delete;
    ContentSession& operator=(const ContentSession&) = delete;

    std::uint32_t session_id() const { return session_id_; }
    void set_session_id(std::uint32_t id) { session_id_ = id; }
    bool has_command_session() const { return has_command_; }
    // The clock of the session's time bounds.
    base::async::Clock& clock() const { return *environment_.clock; }

    // Stores the sender that reports a lost connection, dropping an earlier one.
    void set_connection_notifier(ConnectionNotifier notifier);

    // Taken by the asynchronous Read operation, one permit per read, without
    // waiting; closed by shutdown.
    base::async::Semaphore& read_admission() { return read_admission_; }
    // Admitted requests right now.
    std::size_t admitted() const { return kAdmissionPermits - request_admission_.available_permits(); }
    // Bytes received on the session's connection(s) since they were opened;
    // keeps counting what was received before a discard.
    std::uint64_t bytes_received() const;
    // Whether the connection is still in the session (not discarded or shut down).
    // Waits for the connection lock.
    boost::asio::awaitable<bool> has_connection();

    // Closes the session for good: admission refuses every later request, a
    // running request is waited for, then the connection is closed (each
    // step bounded by 15 s; failures are ignored).
    boost::asio::awaitable<void> shutdown();

private:
    friend boost::asio::awaitable<std::expected<ContentResponse, errors::NtStatus>> run_request(
        std::shared_ptr<ContentSession> session, ContentRequest request);

    // Takes the connection out and reports the loss once per mount.
    void discard_connection();

    SessionEnvironment environment_;
    base::async::Mutex slot_lock_;
    std::optional<ContentConnection> connection_;  // guarded by slot_lock_
    base::async::Semaphore request_admission_{kAdmissionPermits};
    base::async::Semaphore read_admission_{kAdmissionPermits};
    std::mutex notifier_lock_;
    ConnectionNotifier notifier_;
    std::uint32_t session_id_;
    bool has_command_;
    std::vector<std::shared_ptr<const std::atomic<std::uint64_t>>> received_;
};

// The road of every request (admission, connection, time bound, logs,
// keep or discard). Host errors become statuses by the drive's mapping.
boost::asio::awaitable<std::expected<ContentResponse, errors::NtStatus>> run_request(
    std::shared_ptr<ContentSession> session, ContentRequest request);

// run_request for the kinds that answer bytes: any other answer is dropped
// and fails with STATUS_UNEXPECTED_NETWORK_ERROR.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, errors::NtStatus>> submit_request(
    std::shared_ptr<ContentSession> session, ContentRequest request);

// The health probe: true without host traffic while any request is admitted,
// else the outcome of a "health" request. false ends the health-check task.
boost::asio::awaitable<bool> check_health(std::shared_ptr<ContentSession> session);

}  // namespace voduzo::filesystem::content_session
