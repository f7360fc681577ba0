/*
 * Runs at most one source read per slot and records in the slot how it ended. A read starts the
 * provider's work, keeps it in the slot while waiting, and hands out the buffer only if the close
 * was confirmed. The session's cleanup closes work that is still pending and reports a bad end.
 * Both paths settle through the same step, which removes the work and marks the slot settled, so
 * an outcome is consumed once.
 */
#include "zoredidaruv/src/debugger/dap/source_read.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"

namespace zoredidaruv::debugger::dap::source_read {

using base::async::Awaitable;

namespace {

// Copies the outcome's close facts into the slot; a success whose end was
// not confirmed is the caller's close error (its payload dropped).
Result<base::SecureBuffer> finish_source(SourceMetadataSession& slot, SourceOutcome outcome,
                                         std::string_view close_message) {
    slot.has_outcome = true;
    slot.outcome_failed = !outcome.result.has_value();
    slot.close_confirmed = outcome.close_confirmed;
    slot.status = outcome.result ? kSourceVerified : static_cast<std::uint8_t>(outcome.result.error().category());
    // The slot is filled in before this check, so it keeps the verified status next to an
    // unconfirmed close. settle_source_session looks for exactly that pair and reports it again.
    if (outcome.result && !outcome.close_confirmed) return std::unexpected(protocol_error(close_message));
    return std::move(outcome.result);
}

}  // namespace

Awaitable<Result<std::variant<NothingToSettle, SourceOutcome>>> settle_source_operation(SourceMetadataSession& slot) {
    using Settled = std::variant<NothingToSettle, SourceOutcome>;
    if (slot.settled || !slot.pending) co_return Settled(NothingToSettle{});
    auto settling = slot.pending->settle();
    SourceOutcome outcome = co_await std::move(settling);
    // Set only after the wait. Until then the work stays in the slot, where settle_source_session
    // can still find and close it if this coroutine is dropped while suspended.
    slot.settled = true;
    // Empties the slot but keeps the work alive for the request comparison below.
    const std::unique_ptr<SourceWork> work = std::move(slot.pending);
    if (!outcome.result) {
        slot.has_outcome = true;
        slot.outcome_failed = true;
        slot.close_confirmed = outcome.close_confirmed;
        slot.status = static_cast<std::uint8_t>(outcome.result.error().category());
        co_return std::unexpected(std::move(outcome.result).error());
    }
    if (!(outcome.request == work->request())) {
        slot.status = static_cast<std::uint8_t>(zezuz::ErrorCategory::Protocol);
        co_return std::unexpected(protocol_error("source provider returned a foreign request"));
    }
    co_return Settled(std::move(outcome));
}

Awaitable<Result<base::SecureBuffer>> read_source(SourceReadRequest request, SourceMetadataSession& slot,
                                                  const DebuggerConnectionSettings& settings,
                                                  std::string_view close_message) {
    // A failed start sets neither field, so the slot can be tried again; once work has been
    // stored, it cannot.
    if (slot.pending || slot.settled) co_return std::unexpected(protocol_error("source operation cannot be replayed"));
    if (!settings.source_provider)
        co_return std::unexpected(unsupported_error("debugger source provider is unavailable"));
    auto work = settings.source_provider->start_source_work(settings.connection, settings.file_service_port,
                                                            std::move(request), SourceTimeLimits{});
    if (!work) co_return std::unexpected(std::move(work).error());
    slot.pending = std::move(*work);
    auto settled = co_await settle_source_operation(slot);
    if (!settled) co_return std::unexpected(std::move(settled).error());
    if (std::holds_alternative<NothingToSettle>(*settled))
        co_return std::unexpected(protocol_error("source payload already consumed"));
    co_return finish_source(slot, std::get<SourceOutcome>(std::move(*settled)), close_message);
}

Awaitable<Result<void>> settle_source_session(SourceMetadataSession& slot) {
    if (slot.pending) {
        // Closing comes first, so that the settlement awaited next is that of work already told to
        // stop.
        slot.pending->close();
        auto settled = co_await settle_source_operation(slot);
        if (!settled) co_return std::unexpected(std::move(settled).error());
        if (auto* outcome = std::get_if<SourceOutcome>(&*settled)) {
            auto finished = finish_source(slot, std::move(*outcome), kSourceCloseUnverified);
            if (!finished) co_return std::unexpected(std::move(finished).error());
        }
    }
    // Also reached when the read settled earlier and nothing is pending, so an unconfirmed close
    // is not lost.
    if (slot.has_outcome && !slot.outcome_failed && !slot.close_confirmed)
        co_return std::unexpected(protocol_error(kSourceCloseUnverified));
    if (slot.status != kSourceVerified)
        co_return std::unexpected(category_error(static_cast<zezuz::ErrorCategory>(slot.status),
                                                 "source work failed after local settlement"));
    co_return Result<void>{};
}

}  // namespace zoredidaruv::debugger::dap::source_read
