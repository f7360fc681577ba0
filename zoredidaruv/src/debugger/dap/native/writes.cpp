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

base::async::Awaitable<Result<void>> send_outgoing_requests(runtime::NativeRuntimeState& state) {
    // Writes that need nothing checked or recorded around them (the stack
    // and threads of a stop, for example) are handed to the channel one after
    // another and their completions awaited together, so that they leave
    // together; the others wait for those first and go one round trip at a
    // time.
    std::vector<server::channel::CompletionReceiver> queued;
    while (!state.outbox.empty()) {
        // Plain writes one after another are handed over together: the
        // channel writes them in one go when it can.
        std::size_t run = 0;
        while (run < state.outbox.size() && run < server::channel::kGeneralQueue && is_plain(state.outbox[run])) ++run;
        if (run >= 2) {
            std::vector<server::channel::NativeCommand> commands;
            commands.reserve(run);
            for (std::size_t i = 0; i < run; ++i) commands.push_back(command_of(state.outbox[i]));
            const std::size_t before = queued.size();
            auto together = server::channel::queue_round_trips(*state.channel, commands, *state.shutdown, queued);
            for (std::size_t i = before; i < queued.size(); ++i) state.outbox.pop_front();
            if (!together) {
                state.outbox.pop_front();
                auto settling = settle_queued_writes(queued);
                if (auto settled = co_await std::move(settling); !settled) co_return settled;
                co_return std::unexpected(std::move(together).error());
            }
            // The rest waits for a place, one at a time (below).
            if (queued.size() - before == run) continue;
        }
        auto write = std::move(state.outbox.front());
        state.outbox.pop_front();
        const bool page = is_page(write);
        const bool breakpoint = is_breakpoint(write);
        if (is_plain(write)) {
            auto command = command_of(write);
            auto at_once = server::channel::queue_round_trip(*state.channel, command, *state.shutdown);
            if (!at_once) {
                auto settling = settle_queued_writes(queued);
                if (auto settled = co_await std::move(settling); !settled) co_return settled;
                co_return std::unexpected(std::move(at_once).error());
            }
            if (*at_once) {
                queued.push_back(std::move(**at_once));
                continue;
            }
            // The channel's queue is full: this one waits for a place.
            auto settling = settle_queued_writes(queued);
            if (auto settled = co_await std::move(settling); !settled) co_return settled;
            auto sending = server::channel::round_trip(*state.channel, std::move(command), *state.shutdown);
            if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent).error());
            continue;
        }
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
    }
    auto settling = settle_queued_writes(queued);
    co_return co_await std::move(settling);
}

}  // namespace zoredidaruv::debugger::dap::native
