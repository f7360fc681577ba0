/*
 * Proves on the host that a job is active or that it no longer is, in the same way for both: check
 * the job text, draw a fresh marker, build the SQL command around the two, run it and look for the
 * marker in the receipt. Only the marker means success; a command that ran without returning it
 * leaves the fact unproven, and one that could not be run returns its own error. Neither proof is
 * retried here.
 */
#include "zoredidaruv/src/debugger/dap/native/preparation/proofs.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/command_receipt.hpp"
#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/commands.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/custody.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/exchanges.hpp"

#include "base/json/writer.hpp"
#include "base/log/log.hpp"

namespace zoredidaruv::debugger::dap::native::preparation {

using base::async::Awaitable;

namespace {

constexpr std::string_view kProofLogTarget = "zoredidaruv::preparation";

}  // namespace

Awaitable<Result<void>> verify_existing_job(TargetDescriptor& descriptor, std::string_view qualified_job,
                                            base::async::Clock& clock) {
    // The text becomes part of a command, so its form is checked before a marker is drawn or
    // anything is sent.
    if (auto identity = parse_owned_job_identity(qualified_job); !identity) co_return std::unexpected(identity.error());
    auto marker = draw_marker(kAttachMarkerPrefix);
    if (!marker) co_return std::unexpected(std::move(marker).error());
    // Kept here: the command runs when it is awaited.
    const auto command = existing_job_command(qualified_job, *marker);
    auto running = run_preparation_command(descriptor, command, clock);
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(std::move(ran).error());
    if (command_receipt::verify_receipt(ran->receipt, *marker)) co_return Result<void>{};
    // The same receipt is judged again, now against the fixed text of the path that found no such
    // job. An SQL warning, signalled as ATTACH_WARNING, does not match it and so yields Unknown,
    // not RemotePath.
    const bool not_found = command_receipt::verify_receipt(ran->receipt, "ATTACH_JOB_NOT_FOUND");
    co_return std::unexpected(category_error(not_found ? zezuz::ErrorCategory::RemotePath : zezuz::ErrorCategory::Unknown,
                                             "exact existing job was not verified"));
}

Awaitable<Result<void>> verify_target_inactivity(TargetDescriptor& descriptor, std::string_view qualified_job,
                                                 base::async::Clock& clock) {
    // Must come first: while the session is lent, the descriptor has none and the command would be
    // refused. A lost owner task or unverified custody ends the proof here.
    auto reclaiming = reclaim_metadata_session(descriptor);
    if (auto reclaimed = co_await std::move(reclaiming); !reclaimed) co_return std::unexpected(reclaimed.error());
    if (auto identity = parse_owned_job_identity(qualified_job); !identity) co_return std::unexpected(identity.error());
    auto marker = draw_marker(kTargetMarkerPrefix);
    if (!marker) co_return std::unexpected(std::move(marker).error());
    const auto command = target_inactivity_command(qualified_job, *marker);
    auto running = run_preparation_command(descriptor, command, clock);
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(std::move(ran).error());
    if (command_receipt::verify_receipt(ran->receipt, *marker)) co_return Result<void>{};
    // The receipt is summarized and serialized only when the entry will be written. A job that is
    // still active and an SQL warning both end in the same Unknown error below.
    if (base::log::enabled(base::log::Level::Debug, kProofLogTarget))
        QV_DEBUG(kProofLogTarget, "Native cleanup assertion rejected",
                 {"receipt", base::json::write_sorted(command_receipt::summarize_receipt(ran->receipt, *marker))
                                 .value_or(std::string())});
    co_return std::unexpected(unknown_error("exact target job inactivity was not verified"));
}

}  // namespace zoredidaruv::debugger::dap::native::preparation
