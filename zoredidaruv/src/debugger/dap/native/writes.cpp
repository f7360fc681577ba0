#include "zoredidaruv/src/debugger/dap/native/writes.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/assignment.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/transaction.hpp"
#include "zoredidaruv/src/debugger/dap/native/sources/pages.hpp"

namespace zoredidaruv::debugger::dap::native {

namespace {

constexpr std::uint32_t kPageRequestKind = 505;

// The writes queued to the channel without waiting, in order: the first
// failure among their completions.
base::async::Awaitable<Result<void>> settle_queued_writes(std::vector<server::channel::CompletionReceiver>& queued) {
    Result<void> first;
    for (auto& completion : queued) {
        auto awaiting = server::channel::await_completion(std::move(completion));
        auto written = co_await std::move(awaiting);
        if (!written && first) first = std::move(written);
    }
    queued.clear();
    co_return first;
}

bool is_page(const runtime::OutgoingRequest& write) {
    return write.kind == kPageRequestKind && write.command_kind == server::channel::CommandKind::Inspection;
}

bool is_breakpoint(const runtime::OutgoingRequest& write) {
    return write.kind == runtime::breakpoints::kBreakpointRequest &&
           write.command_kind == server::channel::CommandKind::Inspection;
}

// A write that needs nothing checked before it or recorded after it.
bool is_plain(const runtime::OutgoingRequest& write) {
    return !is_page(write) && !is_breakpoint(write) &&
           write.command_kind != server::channel::CommandKind::VariableChange;
}

server::channel::NativeCommand command_of(const runtime::OutgoingRequest& write) {
    return {write.command_kind, write.kind, base::SecureBuffer(std::span<const std::uint8_t>(write.payload))};
}

}  // namespace

namespace {

// The helpers below keep what one kind of write needs out of
// send_outgoing_requests' frame, which then stays within what the thread's
// cache of coroutine frames keeps (it runs once for every event that
// queues a write).

// The writes queued before complete, then `error`.
base::async::Awaitable<Result<void>> fail_after_queued(std::vector<server::channel::CompletionReceiver>& queued,
                                                       ZezuzError error) {
    auto settling = settle_queued_writes(queued);
    if (auto settled = co_await std::move(settling); !settled) co_return settled;
    co_return std::unexpected(std::move(error));
}

// A plain write the channel's queue had no place for: once the writes
// queued before are complete, one round trip of its own.
base::async::Awaitable<Result<void>> send_when_placed(runtime::NativeRuntimeState& state,
                                                      std::vector<server::channel::CompletionReceiver>& queued,
                                                      server::channel::NativeCommand command) {
    auto settling = settle_queued_writes(queued);
    if (auto settled = co_await std::move(settling); !settled) co_return settled;
    auto sending = server::channel::round_trip(*state.channel, std::move(command), *state.shutdown);
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent).error());
    co_return Result<void>();
}

// A write checked before it or recorded after it (a source page,
// breakpoints, a variable change): once the writes queued before are
// complete, one round trip of its own.
base::async::Awaitable<Result<void>> send_checked_write(runtime::NativeRuntimeState& state,
                                                        std::vector<server::channel::CompletionReceiver>& queued,
                                                        runtime::OutgoingRequest write) {
    const bool page = is_page(write);
    const bool breakpoint = is_breakpoint(write);
    auto settling = settle_queued_writes(queued);
    if (auto settled = co_await std::move(settling); !settled) co_return settled;
    if (page) {
        auto rebuilt = sources::pages::build_page_request(state.sources);
        if (!rebuilt) co_return std::unexpected(std::move(rebuilt).error());
        if (*rebuilt != write.payload)
            co_return std::unexpected(protocol_error("source page write differs from its scheduled request"));
    }
    if (breakpoint)
        if (auto verified = runtime::breakpoints::verify_breakpoint_write(state, write.payload); !verified)
            co_return std::unexpected(std::move(verified).error());
    // A variable change leaves only as the write its receipt will be checked against.
    if (write.command_kind == server::channel::CommandKind::VariableChange)
        if (auto verified = runtime::assignment::verify_variable_change_write(state, write.payload); !verified)
            co_return std::unexpected(std::move(verified).error());
    auto command = command_of(write);
    auto sending = server::channel::round_trip(*state.channel, std::move(command), *state.shutdown);
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent).error());
    if (page)
        if (auto marked = sources::pages::mark_page_sent(state.sources); !marked)
            co_return std::unexpected(marked.error());
    co_return Result<void>();
}

}  // namespace

namespace {

// Hands the run of `run` plain writes at the outbox's front to the channel,
// taking them from the outbox as they are queued: true when all of them
// were, false when the channel's queue filled first; a failure into
// `outcome` (the failed write taken as well).
bool queue_plain_run(runtime::NativeRuntimeState& state, std::size_t run,
                     std::vector<server::channel::CompletionReceiver>& queued, Result<void>& outcome) {
    std::vector<server::channel::NativeCommand> commands;
    commands.reserve(run);
    for (std::size_t i = 0; i < run; ++i) commands.push_back(command_of(state.outbox[i]));
    const std::size_t before = queued.size();
    auto together = server::channel::queue_round_trips(*state.channel, commands, *state.shutdown, queued);
    for (std::size_t i = before; i < queued.size(); ++i) state.outbox.pop_front();
    if (!together) {
        state.outbox.pop_front();
        outcome = std::unexpected(std::move(together).error());
        return false;
    }
    return queued.size() - before == run;
}

// Hands one plain write to the channel: nothing when it is queued, the
// write's request when the channel's queue has no place for it; a failure
// into `outcome`.
std::optional<server::channel::NativeCommand> queue_plain_write(
    runtime::NativeRuntimeState& state, const runtime::OutgoingRequest& write,
    std::vector<server::channel::CompletionReceiver>& queued, Result<void>& outcome) {
    auto command = command_of(write);
    auto at_once = server::channel::queue_round_trip(*state.channel, command, *state.shutdown);
    if (!at_once) {
        outcome = std::unexpected(std::move(at_once).error());
        return std::nullopt;
    }
    if (!*at_once) return command;
    queued.push_back(std::move(**at_once));
    return std::nullopt;
}

}  // namespace

base::async::Awaitable<Result<void>> send_outgoing_requests(runtime::NativeRuntimeState& state) {
    // Writes that need nothing checked or recorded around them (the stack
    // and threads of a stop, for example) are handed to the channel one after
    // another and their completions awaited together, so that they leave
    // together; the others wait for those first and go one round trip at a
    // time.
    std::vector<server::channel::CompletionReceiver> queued;
    // One outcome for every step (a frame slot each otherwise).
    Result<void> outcome;
    while (!state.outbox.empty()) {
        // Plain writes one after another are handed over together: the
        // channel writes them in one go when it can.
        std::size_t run = 0;
        while (run < state.outbox.size() && run < server::channel::kGeneralQueue && is_plain(state.outbox[run])) ++run;
        if (run >= 2) {
            if (queue_plain_run(state, run, queued, outcome)) continue;
            if (!outcome) {
                auto failing = fail_after_queued(queued, std::move(outcome).error());
                co_return co_await std::move(failing);
            }
            // The rest waits for a place, one at a time (below).
        }
        auto write = std::move(state.outbox.front());
        state.outbox.pop_front();
        if (!is_plain(write)) {
            auto checking = send_checked_write(state, queued, std::move(write));
            outcome = co_await std::move(checking);
            if (!outcome) co_return outcome;
            continue;
        }
        auto unplaced = queue_plain_write(state, write, queued, outcome);
        if (!outcome) {
            auto failing = fail_after_queued(queued, std::move(outcome).error());
            co_return co_await std::move(failing);
        }
        if (!unplaced) continue;
        // The channel's queue is full: this one waits for a place.
        auto placing = send_when_placed(state, queued, std::move(*unplaced));
        outcome = co_await std::move(placing);
        if (!outcome) co_return outcome;
    }
    auto settling = settle_queued_writes(queued);
    co_return co_await std::move(settling);
}

}  // namespace zoredidaruv::debugger::dap::native
