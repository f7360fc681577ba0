/*
 * Carries requests over one SQL connection and matches replies to them by sequence number. An
 * exchange registers a slot in the shared `pending` map, writes its frame and waits; whoever takes
 * the slot out of the map fills it, either with the reply or, in the teardown, with an error. A
 * failed write or a lost reply ends the whole channel, and a cancellation is an ordinary exchange
 * running beside the statement it names.
 */
#include "mount-sql/src/native/channel.hpp"

#include "base/async/deadline.hpp"

#include <boost/json/object.hpp>

#include <sys/socket.h>

namespace mount_sql::native {

// The wait's result is ignored because a raised stop and a vanished sender both lead to the same
// sleep.
base::async::Awaitable<void> past_stop(base::async::WatchReceiver<bool> stopping, base::async::Clock& clock,
                                       base::async::Duration after) {
    (void)co_await stopping.wait_for([](bool stop) { return stop; });
    co_await clock.sleep_for(after);
}

}  // namespace mount_sql::native

namespace mount_sql::native::channel {

namespace bj = boost::json;
using mcp::server::ToolErrorData;

namespace {

// Sets only the outcome flag; `cleanupUnknown` stays false.
ToolErrorData in_doubt(std::string message) {
    return ToolErrorData{.code = "outcomeUnknown", .message = std::move(message), .outcomeUnknown = true};
}

// The reply's own limit or the broker's stop bound, whichever ends first.
base::async::Awaitable<void> reply_bound(base::async::Clock& clock, base::async::Duration limit,
                                         base::async::WatchReceiver<bool> stopping, base::async::Duration after_stop) {
    // With a limit of 120 s and 60 s after a stop, a stop at 10 s ends the wait at 70 s, while one
    // at 100 s leaves it at 120 s.
    auto limit_ends = clock.sleep_for(limit);
    auto stop_ends = past_stop(std::move(stopping), clock, after_stop);
    (void)co_await base::async::detail::race_against(std::move(limit_ends), std::move(stop_ends));
}

}  // namespace

// `writer.stream` only borrows the socket that `write_side` owns, so the teardown clears both
// together.
ChannelShared::ChannelShared(std::unique_ptr<Socket> side, ChannelLimits l, base::async::WatchReceiver<bool> stop)
    : write_side(std::move(side)), limits(l), stopping(std::move(stop)) {
    writer.stream = write_side.get();
}

// A failed exchange reloads `current`, so the end is checked again before each try and the counter
// can't pass it. The first call returns 1 and stores 2; 2147483646 is the last number given out.
Outcome<std::int32_t> take_sequence(ChannelShared& shared) {
    std::int32_t current = shared.sequence.load();
    for (;;) {
        if (current == SEQUENCE_END)
            return std::unexpected(
                mcp::server::tool_error("sequenceExhausted", "Reconnect explicitly before sending more requests"));
        if (shared.sequence.compare_exchange_weak(current, current + 1)) return current;
    }
}

base::async::Awaitable<Reply> exchange(std::shared_ptr<ChannelShared> shared, std::string type, std::int32_t seq,
                                       bj::value payload, base::async::Duration reply_limit) {
    if (shared->unavailable.load())
        co_return std::unexpected(mcp::server::tool_error("unavailable", "The native SQL channel is unavailable"));
    auto [slot, reply] = base::async::oneshot<Reply>();
    {
        // Registered before the write, since the reply may arrive as soon as the frame is out. A
        // reused number would replace the waiting entry and drop its slot, so `seq` should come
        // fresh from `take_sequence`.
        std::lock_guard lock(shared->pending_lock);
        shared->pending.insert_or_assign(seq, PendingReply{.type = type, .slot = std::move(slot)});
    }
    bj::object request = payload.is_object() ? std::move(payload.as_object()) : bj::object{};
    // Set after the payload's members are taken over, so these three win over members of the same
    // name.
    request["version"] = 1;
    request["seq"] = seq;
    request["type"] = bj::string_view(type.data(), type.size());
    auto& clock = *shared->limits.clock;
    const bj::value frame(std::move(request));
    auto write = framing::write_channel_frame(shared->writer, frame);
    auto written = co_await base::async::timeout(clock, shared->limits.write, std::move(write));
    // Either the time ran out or the write itself failed. Part of the frame may already be out, so
    // the stream can't carry another request.
    if (!written || !*written) {
        co_await teardown(shared);
        co_return std::unexpected(in_doubt("SQL submission/delivery failed; the operation was not retried"));
    }
    auto wait = reply.recv();
    // The reply limit starts only now, so the time spent writing is not counted against it.
    auto bound = reply_bound(clock, reply_limit, shared->stopping, shared->limits.after_stop);
    auto answered = co_await base::async::detail::race_against(std::move(wait), std::move(bound));
    // The outer value is missing when the bound ended first, the inner one when the slot was
    // dropped unfilled. An error put in the slot by a teardown elsewhere also counts as an answer
    // and is returned as it is.
    if (answered && *answered) co_return std::move(**answered);
    co_await teardown(shared);
    co_return std::unexpected(in_doubt("SQL response was lost or timed out; no rollback or replay is implied"));
}

base::async::Awaitable<void> teardown(std::shared_ptr<ChannelShared> shared, TransportEnd end) {
    // Raised before the first wait, so new exchanges are refused while this one waits for the
    // writer's lock.
    shared->unavailable.store(true);
    {
        // Held until the stream pointer is cleared, so no writer under this lock meets a closed or
        // freed socket.
        auto guard = co_await shared->writer.lock.lock();
        if (shared->write_side) {
            // The write side shares its connection with the reader's: shutting
            // it down tells the mount that nothing more comes, which is what
            // ending the transport means for it.
            boost::system::error_code ignored;
            shared->write_side->shutdown(Socket::shutdown_send, ignored);
            shared->write_side->close(ignored);
            shared->write_side.reset();
        }
        shared->writer.stream = nullptr;
    }
    std::map<std::int32_t, PendingReply> taken;
    {
        std::lock_guard lock(shared->pending_lock);
        // Swapping under the lock lets the slots be filled outside it, and a second teardown finds
        // the map empty.
        taken.swap(shared->pending);
    }
    // An exchange that gave up may still have its own slot here, so the result of `send` is
    // ignored.
    for (auto& entry : taken) {
        if (end == TransportEnd::ByMount) {
            (void)entry.second.slot.send(std::unexpected(ToolErrorData{
                .code = "outcomeUnknown",
                .message = "The Mount ended the SQL connection; the outcome and the cleanup on the host are unknown",
                .outcomeUnknown = true,
                .cleanupUnknown = true}));
        } else {
            (void)entry.second.slot.send(
                std::unexpected(in_doubt("SQL transport closed; Mount retains native settlement and cleanup")));
        }
    }
}

// The handle must have been made from a channel's shared state; a default one holds none.
base::async::Awaitable<Reply> CancelHandle::cancel(std::string operation_id) const {
    if (!shared_->can_cancel.load())
        co_return std::unexpected(mcp::server::tool_error("unsupported", "This Mount did not advertise cancellation"));
    std::optional<CurrentRun> run;
    {
        // The run is copied so that the mutex is released before anything is awaited.
        std::lock_guard lock(shared_->run_lock);
        run = shared_->current_run;
    }
    // A cancellation that names an earlier run must not hit the current one; it ends here with no
    // sequence number used.
    if (!run || run->runId != operation_id)
        co_return std::unexpected(
            mcp::server::tool_error("staleOperation", "The requested operation is no longer active"));
    auto seq = take_sequence(*shared_);
    if (!seq) co_return std::unexpected(seq.error());
    // `runSeq` names the request to stop, while the frame has its own `seq`: cancelling run 7 may
    // go out as request 8.
    bj::value payload = bj::object{{"runId", bj::string_view(run->runId.data(), run->runId.size())},
                                   {"runSeq", run->runSeq}};
    // A cancellation whose reply is lost tears down the channel too, which also fails the
    // statement still waiting on it.
    auto exchanged = exchange(shared_, "cancel", *seq, std::move(payload), shared_->limits.cancel_reply);
    co_return co_await std::move(exchanged);
}

}  // namespace mount_sql::native::channel
