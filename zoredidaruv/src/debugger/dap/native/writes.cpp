#include "zoredidaruv/src/debugger/dap/native/writes.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/assignment.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/transaction.hpp"
#include "zoredidaruv/src/debugger/dap/native/sources/pages.hpp"

namespace zoredidaruv::debugger::dap::native {

namespace {

constexpr std::uint32_t kPageRequestKind = 505;

}  // namespace

base::async::Awaitable<Result<void>> send_outgoing_requests(runtime::NativeRuntimeState& state) {
    while (!state.outbox.empty()) {
        auto write = std::move(state.outbox.front());
        state.outbox.pop_front();
        const bool page = write.kind == kPageRequestKind &&
                          write.command_kind == server::channel::CommandKind::Inspection;
        if (page) {
            auto rebuilt = sources::pages::build_page_request(state.sources);
            if (!rebuilt) co_return std::unexpected(std::move(rebuilt).error());
            if (*rebuilt != write.payload)
                co_return std::unexpected(protocol_error("source page write differs from its scheduled request"));
        }
        if (write.kind == runtime::breakpoints::kBreakpointRequest &&
            write.command_kind == server::channel::CommandKind::Inspection)
            if (auto verified = runtime::breakpoints::verify_breakpoint_write(state, write.payload); !verified)
                co_return std::unexpected(std::move(verified).error());
        // A variable change leaves only as the write its receipt will be checked against.
        if (write.command_kind == server::channel::CommandKind::VariableChange)
            if (auto verified = runtime::assignment::verify_variable_change_write(state, write.payload); !verified)
                co_return std::unexpected(std::move(verified).error());
        server::channel::NativeCommand command{write.command_kind, write.kind,
                                               base::SecureBuffer(std::span<const std::uint8_t>(write.payload))};
        auto sending = server::channel::round_trip(*state.channel, std::move(command), *state.shutdown);
        if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent).error());
        if (page)
            if (auto marked = sources::pages::mark_page_sent(state.sources); !marked)
                co_return std::unexpected(marked.error());
    }
    co_return Result<void>{};
}

}  // namespace zoredidaruv::debugger::dap::native
