/*
 * Builds the contexts that the host read roads run with, and picks the session that carries a
 * range read. range_read_context fills the plain fields, then sets up to two callbacks: one takes
 * the read gate, the other submits a range. The session is chosen once, while the context is
 * built, so the ranges submitted through one context share it.
 */
#include "mount/src/filesystem/operations/host_reads.hpp"

#include "mount/src/filesystem/content_session/consistency_gate.hpp"

#include <memory>
#include <utility>

namespace voduzo::filesystem::operations {

using boost::asio::awaitable;

namespace {

awaitable<range_reads::ReadGuard> shared_read_gate(content_session::ConsistencyGate& gate) {
    auto guard = co_await content_session::acquire_read_gate(gate);
    // An empty guard becomes a null pointer, not a shared pointer to an empty guard.
    if (!guard) co_return nullptr;
    co_return std::make_shared<base::async::ReadGuard>(std::move(*guard));
}

// Both parameters are taken by value, so the coroutine frame owns them while it is suspended.
awaitable<range_reads::RangeResult> range_on_content_session(std::shared_ptr<content_session::ContentSession> session,
                                                             range_reads::RangeKey key) {
    auto submit = content_session::submit_request(
        std::move(session),
        content_session::ContentRequest{content_session::RangeRequest{std::move(key.path), key.offset, key.length}});
    co_return co_await std::move(submit);
}

}  // namespace

source::read::SourceReadContext source_read_context(MountFileSystem& context) {
    return source::read::SourceReadContext{.source_session = context.source_session(),
                                           .metadata = context.main_pair(),
                                           .max_file_size = context.max_file_size(),
                                           .loss = context.loss_report(),
                                           .clock = context.clock(),
                                           .caches = context.caches(),
                                           .gate = context.consistency_gate(),
                                           .runtime = context.runtime()};
}

std::shared_ptr<content_session::ContentSession> read_session_for(const MountFileSystem& context,
                                                                  std::uint64_t file_size) {
    const auto& content = context.content_session();
    // With the limit at 1048576, a file of exactly that size may move and one of 1048577 bytes
    // stays. range_read_context's default size is the latter, so a caller that gives none keeps
    // the content session.
    if (!content || file_size > kSmallReadBytes || content->admitted() == 0) return content;
    // The first idle session wins; empty slots and the content session itself are passed over.
    for (const auto& session : context.directory_sessions())
        if (session && session != content && session->admitted() == 0) return session;
    return content;
}

range_reads::RangeReadContext range_read_context(MountFileSystem& context, std::uint64_t file_size) {
    range_reads::RangeReadContext roads{.in_flight = context.range_reads_in_flight(),
                                        .metadata = context.main_pair(),
                                        .size_limit = context.max_file_size(),
                                        .loss = context.loss_report(),
                                        .clock = context.clock(),
                                        .main_pair_bound = context.configuration().main_pair_bound};
    auto& gate = context.consistency_gate();
    // The gate is captured by reference, so the context must outlive this callback.
    if (gate.applies()) roads.acquire_read_gate = [&gate] { return shared_read_gate(gate); };
    // The lambda's copy of the pointer keeps the session alive. With no session submit_range stays
    // unset.
    if (auto session = read_session_for(context, file_size))
        roads.submit_range = [session](range_reads::RangeKey key) {
            return range_on_content_session(session, std::move(key));
        };
    return roads;
}

}  // namespace voduzo::filesystem::operations
