/*
 * Moves one metadata session between a target descriptor, the task that loads CL symbols and the
 * task that ends the server job. Lending empties `session` and fills `owner_task`; reclaiming
 * joins that task and puts the session back; closing reclaims first, then moves the session into
 * `close_task`. `ownership_failure` is the shared record: nothing here sets it back to
 * `kCustodyVerified`, so after a lost or failed outcome lending, reclaiming and closing are
 * refused.
 */
#include "zoredidaruv/src/debugger/dap/native/preparation/custody.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"

#include <boost/asio/this_coro.hpp>

namespace zoredidaruv::debugger::dap::native::preparation {

using base::async::Awaitable;
namespace symbols = metadata::debugger_symbols;

namespace {

constexpr auto kUnknown = static_cast<std::uint8_t>(zezuz::ErrorCategory::Unknown);
constexpr auto kConnection = static_cast<std::uint8_t>(zezuz::ErrorCategory::Connection);

}  // namespace

Result<void> lend_metadata_session(TargetDescriptor& descriptor, std::string_view module,
                                   base::async::Executor executor, base::async::Clock& clock) {
    auto name = interface::validate_object_name(module);
    if (!name) return std::unexpected(std::move(name).error());
    // A pending task or unverified custody refuses the loan before the session is touched, so a
    // refused call leaves the descriptor unchanged.
    if (descriptor.owner_task || descriptor.close_task || descriptor.ownership_failure != kCustodyVerified)
        return std::unexpected(protocol_error(kBusyOrUnavailable));
    if (!descriptor.session) return std::unexpected(protocol_error("metadata session is closed"));
    symbols::ClSymbolRequest request{.session = std::move(*descriptor.session),
                                     .library = descriptor.library,
                                     .program = descriptor.program,
                                     .module = std::move(*name),
                                     .kind = descriptor.program_kind};
    // The move above leaves the optional engaged with a moved-from session. Without this reset,
    // closing would take that husk for a session it still holds.
    descriptor.session.reset();
    descriptor.owner_task = base::async::spawn(executor, symbols::load_cl_symbols(std::move(request), clock));
    return {};
}

Result<std::vector<std::string>> settle_owner_result(TargetDescriptor& descriptor,
                                                     base::async::JoinResult<symbols::ClSymbolResult> joined) {
    // Dropped on both paths, so that a later reclaim does not join the same task again.
    descriptor.owner_task.reset();
    if (!joined) {
        descriptor.ownership_failure = kUnknown;
        return std::unexpected(unknown_error(kOwnerResultLost));
    }
    descriptor.session.emplace(std::move(joined->session));
    return std::move(joined->names);
}

Awaitable<Result<void>> reclaim_metadata_session(TargetDescriptor& descriptor) {
    if (descriptor.owner_task) {
        auto joining = descriptor.owner_task->join();
        auto joined = co_await std::move(joining);
        const bool lost = !joined;
        // Only a lost outcome stops the reclaim. Otherwise the names are dropped, because only the
        // return of the session matters here.
        auto settled = settle_owner_result(descriptor, std::move(joined));
        if (lost) co_return std::unexpected(std::move(settled).error());
    }
    if (descriptor.ownership_failure != kCustodyVerified) co_return std::unexpected(unknown_error(kOwnershipUnverified));
    co_return Result<void>{};
}

Awaitable<Result<void>> close_metadata_session(TargetDescriptor& descriptor, base::async::Clock& clock) {
    if (auto reclaimed = co_await reclaim_metadata_session(descriptor); !reclaimed) co_return reclaimed;
    if (descriptor.session) {
        metadata::MetadataSession session = std::move(*descriptor.session);
        descriptor.session.reset();
        auto executor = co_await boost::asio::this_coro::executor;
        descriptor.close_task = base::async::spawn(executor, metadata::end_metadata_job(std::move(session), clock));
    }
    // Kept outside the branch above: if an earlier caller stopped waiting, the session is already
    // gone but the task remains, and this call joins it instead of starting another. With neither
    // present, closing succeeds at once.
    if (descriptor.close_task) {
        auto joining = descriptor.close_task->join();
        auto joined = co_await std::move(joining);
        descriptor.close_task.reset();
        if (!joined) descriptor.ownership_failure = kUnknown;
        else if (!*joined) descriptor.ownership_failure = kConnection;
    }
    if (descriptor.ownership_failure != kCustodyVerified)
        co_return std::unexpected(
            category_error(static_cast<zezuz::ErrorCategory>(descriptor.ownership_failure), kCloseUnverified));
    co_return Result<void>{};
}

}  // namespace zoredidaruv::debugger::dap::native::preparation
