#include "zoredidaruv/src/debugger/dap/session/halves.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/session/predicates.hpp"
#include "zoredidaruv/src/debugger/dap/session/requests.hpp"
#include "zoredidaruv/src/debugger/dap/session/sources.hpp"

#include "base/async/select.hpp"

#include <array>

namespace zoredidaruv::debugger::dap::session {

namespace {

ZezuzError timed_out_conflict(std::string_view text) {
    return zezuz::error::with_category(zezuz::ErrorCategory::Conflict,
                                       base::box<base::IoError>(base::IoErrorKind::TimedOut, std::string(text)));
}

OfferOutcome refused(ZezuzError error) { return OfferOutcome{OfferOutcome::Kind::Refused, std::move(error)}; }

}  // namespace

// ---- the halves -------------------------------------------------------------------------

DapSessionOutput::~DapSessionOutput() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->output_lock);
        shared_->direct_output.reset();
    }
    notify_output_closed(*this);
}

void DapSessionOutput::set_direct_output(std::shared_ptr<DirectOutput> writer) {
    std::lock_guard lock(shared_->output_lock);
    shared_->direct_output = std::move(writer);
}

void DapSessionOutput::release_taken() {
    if (!holding_) return;
    holding_ = false;
    std::lock_guard lock(shared_->output_lock);
    --shared_->unwritten;
}

base::async::Awaitable<Result<std::optional<DapMessage>>> DapSessionOutput::next_message() {
    release_taken();
    if (finished_) co_return std::optional<DapMessage>();
    // A message already queued (the second of a batch) is taken without a
    // pass through the executor.
    if (auto queued = queue_.try_recv()) {
        holding_ = true;
        co_return std::move(queued);
    }
    auto receiving = queue_.recv();
    auto next = co_await std::move(receiving);
    if (next) {
        holding_ = true;
        co_return std::move(next);
    }
    // The session task let go of the queue: its completion decides.
    auto termination = shared_->termination;
    auto waiting = termination.wait_for([](const SessionTermination& t) { return t.state != TerminationState::NotFinished; });
    auto completed = co_await std::move(waiting);
    finished_ = true;
    if (!completed) co_return std::unexpected(unknown_error("DAP controller completion was lost"));
    if (auto outcome = native::owner::controller_unfinished_error(*completed); !outcome)
        co_return std::unexpected(std::move(outcome).error());
    co_return std::optional<DapMessage>();
}

void notify_host_shutdown(DapSessionShared& shared) { close_input(shared, kHostShutdown, std::nullopt); }

void notify_host_shutdown(DapSessionInput& input) { close_input(*input.shared(), kHostShutdown, std::nullopt); }

void notify_output_closed(DapSessionOutput& output) { close_input(*output.shared(), kOutputClosed, std::nullopt); }

// ---- input ----------------------------------------------------------------------------

Result<void> check_input_message(const DapSessionInput& input, const DapMessage& message) {
    if (message.size > input.shared()->limits.max_message_bytes)
        return std::unexpected(invalid_input_error("DAP message exceeds the session byte limit"));
    if (message.kind != message::MessageKind::Request)
        return std::unexpected(unsupported_error("DAP reverse responses are not supported yet"));
    return {};
}

Result<void> accept_input(const DapSessionShared& shared, const InputState& state, std::int32_t seq) {
    if (state.disconnect_received || shared.closing.borrow() ||
        shared.termination.borrow().state != TerminationState::NotFinished)
        return std::unexpected(input_closed_error(shared));
    if (seq <= state.last_seq)
        return std::unexpected(invalid_input_error("DAP client sequence numbers must strictly increase"));
    return {};
}

Result<void> enqueue_input(DapSessionInput& input, DapMessage message) {
    if (auto checked = check_input_message(input, message); !checked) return checked;
    auto& shared = *input.shared();
    std::lock_guard lock(shared.input_lock);
    if (auto accepted = accept_input(shared, shared.input, message.seq); !accepted) return accepted;
    if (is_plain_disconnect(message)) {
        shared.input.last_seq = message.seq;
        shared.input.disconnect_received = true;
        // Input lock, then close lock: the one order in which both are held.
        close_input(shared, kDisconnect, std::move(message));
        return {};
    }
    auto place = input.queue().try_reserve();
    if (!place) {
        if (place.error() == base::async::TrySendError::Full)
            return std::unexpected(conflict_error("DAP input queue is full; message was not accepted"));
        return std::unexpected(input_closed_error(shared));
    }
    shared.input.last_seq = message.seq;
    std::move(*place).send(std::move(message));
    return {};
}

std::optional<OfferOutcome> try_offer_input(DapSessionInput& input, DapMessage& message) {
    if (auto checked = check_input_message(input, message); !checked) return refused(checked.error());
    if (is_plain_disconnect(message)) return std::nullopt;
    auto& shared = *input.shared();
    std::lock_guard lock(shared.input_lock);
    if (auto accepted = accept_input(shared, shared.input, message.seq); !accepted) return refused(accepted.error());
    if (input.relay() && forward_at_once(*input.relay(), message)) {
        shared.input.last_seq = message.seq;
        return OfferOutcome{};
    }
    auto place = input.queue().try_reserve();
    if (!place) {
        if (place.error() == base::async::TrySendError::Full) return std::nullopt;
        return refused(input_closed_error(shared));
    }
    shared.input.last_seq = message.seq;
    std::move(*place).send(std::move(message));
    return OfferOutcome{};
}

base::async::Awaitable<OfferOutcome> offer_input(DapSessionInput& input, DapMessage message,
                                                 base::async::WatchReceiver<bool> cancel) {
    if (auto checked = check_input_message(input, message); !checked) co_return refused(checked.error());
    if (is_plain_disconnect(message)) {
        auto taken = enqueue_input(input, std::move(message));
        if (!taken) co_return refused(taken.error());
        co_return OfferOutcome{};
    }
    auto& shared = *input.shared();
    {
        std::lock_guard lock(shared.input_lock);
        if (auto accepted = accept_input(shared, shared.input, message.seq); !accepted)
            co_return refused(accepted.error());
    }
    const auto deadline =
        deadline_after(shared.clock.now(), shared.limits.coordination_timeout).value_or(base::async::TimePoint::max());

    base::async::WatchSource<bool> cancelled(std::move(cancel), [](bool set) { return set; });
    base::async::WatchSource<bool> closing(shared.closing.subscribe(), [](bool set) { return set; });
    PlaceSource<DapMessage> place(input.queue());
    DeadlineSource expiry(shared.clock, deadline);
    std::array<base::async::SelectSource*, 4> sources{&cancelled, &closing, &place, &expiry};
    auto selecting = base::async::select_in_order(sources);
    const auto winner = co_await std::move(selecting);
    switch (winner) {
    case 0: co_return OfferOutcome{OfferOutcome::Kind::Cancelled, std::nullopt};
    case 1: co_return refused(input_closed_error(shared));
    case 2: {
        auto permit = place.take();
        if (!permit) co_return refused(input_closed_error(shared));
        std::lock_guard lock(shared.input_lock);
        // Another message may have been taken meanwhile, or the input closed.
        if (auto accepted = accept_input(shared, shared.input, message.seq); !accepted)
            co_return refused(accepted.error());
        shared.input.last_seq = message.seq;
        std::move(*permit).send(std::move(message));
        co_return OfferOutcome{};
    }
    default: co_return refused(timed_out_conflict("DAP input queue deadline exceeded; message was not accepted"));
    }
}

}  // namespace zoredidaruv::debugger::dap::session
