/*
 * Runs content requests one at a time over a connection pair and drops the pair once its state is
 * in doubt. A request passes the admission gate, waits for the slot lock, and then races
 * run_session_operation against the time budget of its kind; errors leave as NT statuses. A
 * dropped connection is not replaced here: later requests find the slot empty and fail. Shutdown
 * closes the gates first and then takes the connection out under the same slot lock, so it never
 * cuts into a running exchange.
 */
#include "mount/src/filesystem/content_session/session.hpp"

#include "mount/src/filesystem/errors/failure.hpp"

#include "ZEZUZ/src/remote_command/channel.hpp"

#include "base/log/log.hpp"

#include <utility>

namespace voduzo::filesystem::content_session {

using boost::asio::awaitable;
using errors::NtStatus;
using zezuz::ErrorCategory;

namespace {

using RequestAnswer = std::expected<ContentResponse, NtStatus>;

std::uint64_t whole_micros(base::async::Duration d) {
    // A negative duration cast to an unsigned type would be logged as a huge number.
    if (d < base::async::Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Whole seconds, with the rest cut off: 1500 ms reads "1s".
std::string budget_text(base::async::Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

std::uint64_t returned_bytes(const RequestAnswer& answer) {
    if (!answer) return 0;
    if (const auto* bytes = std::get_if<BytesAnswer>(&*answer)) return bytes->bytes.size();
    return 0;
}

std::uint64_t returned_entries(const RequestAnswer& answer) {
    if (!answer) return 0;
    if (const auto* listing = std::get_if<DirectoryAnswer>(&*answer)) return listing->entries.size();
    return 0;
}

}  // namespace

// The second value says what the limit measures: false bounds the whole request, true bounds only
// the time without received bytes, so that a long transfer may go on while it advances.
RequestBudget budget_for(ContentRequestKind kind) {
    switch (kind) {
        case ContentRequestKind::QsysDirectory:
            return {kQsysListingTimeout, false};
        case ContentRequestKind::BufferedRead:
        case ContentRequestKind::CacheFill:
            return {kTransferIdleTimeout, true};
        default:
            return {kRequestTimeout, false};
    }
}

// These kinds queue for a permit; the others are refused at once when none is free. A refused
// close would leave its handle open on the host.
bool waits_for_admission(ContentRequestKind kind) {
    return kind == ContentRequestKind::Directory || kind == ContentRequestKind::QsysDirectory ||
           kind == ContentRequestKind::Close;
}

// Decides after a failed request whether the next one may use the same connection. Categories not
// listed drop it, so a newly added category does too until it gets a case here.
bool keeps_connection(ContentRequestKind kind, ErrorCategory category) {
    switch (category) {
        case ErrorCategory::RemotePath:
        case ErrorCategory::Permission:
        case ErrorCategory::Conflict:
        case ErrorCategory::InvalidInput:
        case ErrorCategory::Unsupported:
            return true;
        case ErrorCategory::Data:
            return kind == ContentRequestKind::BufferedRead;
        default:
            return false;
    }
}

// Session id 1 is kContentSessionId. With no command session, QSYS listings and buffered reads end
// as invalid input.
std::shared_ptr<ContentSession> ContentSession::with_file_session(rudiv::ifs::FileServiceSession file,
                                                                  SessionEnvironment environment) {
    return std::make_shared<ContentSession>(ContentConnection{std::move(file), std::nullopt}, std::move(environment),
                                            1);
}

// Session id 6 is kSourceSessionId; with both sessions present, every request kind can run.
std::shared_ptr<ContentSession> ContentSession::with_session_pair(rudiv::qsys::CommandSession command,
                                                                  rudiv::ifs::FileServiceSession file,
                                                                  SessionEnvironment environment) {
    return std::make_shared<ContentSession>(ContentConnection{std::move(file), std::move(command)},
                                            std::move(environment), 6);
}

// The last initializer reads the member connection_, not the moved-from parameter, so connection_
// must stay declared before has_command_ in the class.
ContentSession::ContentSession(ContentConnection connection, SessionEnvironment environment, std::uint32_t session_id)
    : environment_(std::move(environment)),
      connection_(std::move(connection)),
      session_id_(session_id),
      has_command_(connection_->command.has_value()) {
    // The counters are collected once, so that bytes_received can add them up without touching
    // connection_, which a running request holds under the slot lock.
    received_.push_back(connection_->file.connection.transport().received_counter());
    if (connection_->command)
        received_.push_back(connection_->command->channel.connection().transport().received_counter());
}

void ContentSession::set_connection_notifier(ConnectionNotifier notifier) {
    std::lock_guard lock(notifier_lock_);
    notifier_ = std::move(notifier);
}

std::uint64_t ContentSession::bytes_received() const {
    std::uint64_t total = 0;
    // Relaxed loads are enough: the sum is a sign of progress, and no other data is read on the
    // strength of it.
    for (const auto& counter : received_) total += counter->load(std::memory_order_relaxed);
    return total;
}

// Waits behind a running request, which holds the slot lock for its whole exchange.
awaitable<bool> ContentSession::has_connection() {
    auto guard = co_await slot_lock_.lock();
    co_return connection_.has_value();
}

// Called with the connection lock held.
void ContentSession::discard_connection() {
    // Released without a word to the host: the exchange may be half done.
    connection_.reset();
    // Copied under the lock and called after its release, so that a notifier may call
    // set_connection_notifier without blocking on a lock its own thread holds.
    ConnectionNotifier notifier;
    {
        std::lock_guard lock(notifier_lock_);
        notifier = notifier_;
    }
    // Leaves before the flag is touched, so a loss that nobody would hear of does not use up the
    // one notification.
    if (!notifier) return;
    bool expected = false;
    // Only the step from false to true notifies; a further loss while the flag is set stays
    // silent.
    if (environment_.connection_lost->compare_exchange_strong(expected, true)) notifier();
}

awaitable<void> ContentSession::shutdown() {
    // Both gates are shut before any waiter hears of it: closing the request
    // gate wakes its waiters on other threads, and one that sees its refusal
    // must find reads refused too. Reads never wait at their gate, so closing
    // it first wakes nobody.
    read_admission_.close();
    request_admission_.close();
    // Waits for the running request to finish. Requests queued behind it on this lock then find no
    // connection and fail.
    auto guard = co_await slot_lock_.lock();
    // std::exchange empties the slot; a plain move would leave the optional filled with a
    // moved-from connection.
    auto connection = std::exchange(connection_, std::nullopt);
    // Released before the farewell to the host, so that waiters need not sit through its
    // time-outs.
    guard.unlock();
    if (!connection) co_return;
    auto& clock = *environment_.clock;
    // Both farewells are best effort: their results are ignored, and each has its own limit, so a
    // silent host delays the shutdown by about two limits at most.
    auto close = base::async::timeout(clock, kRequestTimeout, rudiv::ifs::close_connection(connection->file));
    (void)co_await std::move(close);
    if (connection->command) {
        auto end = base::async::timeout(
            clock, kRequestTimeout, zezuz::remote_command::channel::end_job(std::move(connection->command->channel)));
        (void)co_await std::move(end);
    }
}

// Session and request are taken by value and live in the coroutine's frame: the session cannot
// vanish under a running request, and the operation may refer to the request.
awaitable<RequestAnswer> run_request(std::shared_ptr<ContentSession> session, ContentRequest request) {
    auto& clock = *session->environment_.clock;
    const auto kind = request.kind();
    // Drawn before admission, so that a refused request has an id in the log too.
    const std::uint64_t request_id = session->environment_.request_ids->next();
    const auto started = clock.now();

    // The declaration order of permit, slot and lease matters, because they are destroyed in
    // reverse: the lease may discard the connection while the slot is still locked, and the permit
    // goes back last.
    base::async::SemaphorePermit permit;
    if (waits_for_admission(kind)) {
        auto admitted = co_await session->request_admission_.acquire_or_closed();
        if (!admitted) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
        permit = std::move(*admitted);
    } else {
        auto admitted = session->request_admission_.try_acquire();
        if (!admitted) {
            QV_DEBUG(kSessionLogTarget, "content admission full", {"request_id", request_id},
                     {"session_id", session->session_id_});
            co_return std::unexpected(errors::STATUS_INSUFFICIENT_RESOURCES);
        }
        permit = std::move(*admitted);
    }
    const auto admission_wait = clock.now() - started;
    const std::uint64_t admitted_count = session->admitted();
    const auto lock_started = clock.now();

    auto slot = co_await session->slot_lock_.lock();
    const auto lock_wait = clock.now() - lock_started;
    // Tested under the lock, since an earlier request may have discarded the connection while this
    // one waited. The lease does not exist yet, so nothing is discarded twice.
    if (!session->connection_) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);

    // While it lives the request holds the connection; it discards the
    // connection unless the request ended in a way that leaves it usable,
    // also when the task is dropped in the middle of an exchange.
    struct Lease {
        ContentSession& session;
        bool keep = false;
        ~Lease() {
            if (!keep) session.discard_connection();
        }
    } lease{*session};

    const std::string path(request.path());
    // The admitted count includes this request, hence the minus one: 3 admitted means 2 others.
    // The test for zero keeps the subtraction from wrapping.
    QV_DEBUG(kSessionLogTarget, "content remote request started", {"request_id", request_id},
             {"session_id", session->session_id_}, {"kind", kind_name(kind)}, {"path", path},
             {"queue_depth", admitted_count == 0 ? std::uint64_t{0} : admitted_count - 1},
             {"active_remote_operations", std::int32_t{1}}, {"admission_wait_us", whole_micros(admission_wait)},
             {"command_lock_wait_us", std::int32_t{0}}, {"file_session_lock_wait_us", whole_micros(lock_wait)});

    auto& connection = *session->connection_;
    const ConnectionPair pair{connection.file, connection.command ? &*connection.command : nullptr};
    const auto remote_start = clock.now();
    const auto budget = budget_for(kind);
    auto work = run_session_operation(pair, request, admission_wait, remote_start, clock);
    // The races are built apart from their co_await: GCC 12 destroys the
    // temporaries of a co_await expression twice.
    std::expected<base::Result<ContentResponse>, base::async::Elapsed> outcome;
    if (budget.idle) {
        // The plain pointer is enough, because this frame's shared_ptr outlives the race.
        base::async::ProgressProbe progress = [s = session.get()] { return s->bytes_received(); };
        auto race = base::async::idle_timeout(clock, budget.limit, std::move(progress), std::move(work));
        outcome = co_await std::move(race);
    } else {
        auto race = base::async::timeout(clock, budget.limit, std::move(work));
        outcome = co_await std::move(race);
    }

    RequestAnswer result = std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    // The outer result belongs to the race, the inner one to the operation. After a time-out
    // lease.keep stays false: the exchange was abandoned, and a late reply could be taken for the
    // answer to the next request.
    if (!outcome) {
        QV_WARN(kSessionLogTarget, "remote session request timed out; discarding connection pair",
                {"request_id", request_id}, {"session_id", session->session_id_}, {"kind", kind_name(kind)},
                {"path", path}, {"timeout", budget_text(budget.limit)}, {"without_progress", budget.idle});
    } else if (!*outcome) {
        auto error = std::move(outcome->error());
        // The category must be read before the next line moves the error away.
        lease.keep = keeps_connection(kind, zezuz::error::category_of(*error));
        result = std::unexpected(errors::ntstatus_for_error(std::move(error)));
    } else {
        lease.keep = true;
        result = std::move(**outcome);
    }
    QV_DEBUG(kSessionLogTarget, "content remote request completed", {"request_id", request_id},
             {"session_id", session->session_id_}, {"kind", kind_name(kind)}, {"path", path},
             {"remote_us", whole_micros(clock.now() - remote_start)}, {"returned_bytes", returned_bytes(result)},
             {"returned_entries", returned_entries(result)}, {"success", result.has_value()});
    co_return result;
}

// For kinds that answer with bytes. Any other answer becomes a network error, including a cache
// fill that found the file changed, although the connection was kept.
awaitable<std::expected<std::vector<std::uint8_t>, NtStatus>> submit_request(std::shared_ptr<ContentSession> session,
                                                                             ContentRequest request) {
    auto run = run_request(std::move(session), std::move(request));
    auto answer = co_await std::move(run);
    if (!answer) co_return std::unexpected(answer.error());
    if (auto* bytes = std::get_if<BytesAnswer>(&*answer)) co_return std::move(bytes->bytes);
    co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
}

awaitable<bool> check_health(std::shared_ptr<ContentSession> session) {
    // Requests already admitted count as a sign of life, so the check does not queue behind a long
    // transfer.
    if (session->admitted() > 0) co_return true;
    auto probe = run_request(std::move(session), ContentRequest{HealthRequest{}});
    auto answer = co_await std::move(probe);
    // Any failure means unhealthy: an empty slot, a refused permit, a time-out or a host error.
    co_return answer.has_value();
}

}  // namespace voduzo::filesystem::content_session
