/*
 * Fetches whole texts from the host and serves them through the buffered content cache.
 * read_member_content chooses between the source session and the main pair, read_member_text
 * blocks on it, and buffered_remote_content decides under the source cache's lock whether to reuse
 * a text, fill the entry, wait for another fill or read without one. That lock is given up before
 * any host read, while the consistency gate stays held until the call returns.
 */
#include "mount/src/filesystem/source/read/member_content.hpp"
#include "mount/src/filesystem/log_fields.hpp"

#include "rudiv/src/filesystem/session_pair_read.hpp"

#include "base/async/deadline.hpp"
#include "base/log/log.hpp"

#include <chrono>

namespace voduzo::filesystem::source::read {

using boost::asio::awaitable;
using Text = std::expected<std::vector<std::uint8_t>, NtStatus>;

namespace {

// Bytes received on the main pair so far: the progress of a whole-text read.
base::async::ProgressProbe main_pair_progress(sessions::MetadataPair& metadata) {
    // Captures the two counters rather than the pair. Their sum grows when either connection
    // receives something, so a read that is busy on only one of them still counts as moving.
    return [files = metadata.files.session.connection.transport().received_counter(),
            command = metadata.command.session.channel.connection().transport().received_counter()] {
        // Relaxed order is enough because the sum only shows movement; no other data is read on
        // the strength of it.
        return files->load(std::memory_order_relaxed) + command->load(std::memory_order_relaxed);
    };
}

awaitable<Text> read_on_main_pair(SourceReadContext& context, std::string path) {
    auto& clock = context.clock;
    const auto started = clock.now();
    // Command lock before file lock, the order lock_pair also uses; taking them the other way
    // round could deadlock with a caller that holds one and waits for the other. They are acquired
    // singly here so that each wait can be logged.
    auto command = co_await context.metadata.command.lock.acquire();
    const auto command_wait = clock.now() - started;
    const auto file_started = clock.now();
    auto files = co_await context.metadata.files.lock.acquire();
    QV_DEBUG(kSourceReadLogTarget, "acquired metadata session pair",
             {"command_lock_wait_us", whole_microseconds(command_wait)},
             {"file_session_lock_wait_us", whole_microseconds(clock.now() - file_started)},
             {"session_id", std::uint32_t{0}}, {"path", path});
    const auto lock_wait = clock.now() - started;
    const auto remote_started = clock.now();

    auto read =
        rudiv::filesystem::read_via_session_pair(sessions::borrow(context.metadata), path, context.max_file_size);
    // The clock for the idle budget starts only now, with both locks held, so time spent queueing
    // behind other users of the pair does not count as silence of the host.
    auto race =
        base::async::idle_timeout(clock, context.idle_budget, main_pair_progress(context.metadata), std::move(read));
    auto outcome = co_await std::move(race);
    Text result = std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    // The outcome has two layers: the outer error means the idle budget ran out, the inner one
    // that the read itself failed. Both pass through status_for_failure with the context's loss
    // report.
    if (!outcome) {
        // The host sent nothing for the whole budget: the pair is out of step
        // and the host silent, which is a lost connection.
        result = std::unexpected(errors::status_for_failure(
            context.loss, base::async::timed_out_error("whole-text read received nothing within its idle budget")));
    } else if (!*outcome) {
        result = std::unexpected(errors::status_for_failure(context.loss, std::move(outcome->error())));
    } else {
        result = std::move((*outcome)->content);
    }
    QV_DEBUG(kSourceReadLogTarget, "completed asynchronous ZEZUZ source read", {"path", path},
             {"lock_wait_us", whole_microseconds(lock_wait)},
             {"remote_us", whole_microseconds(clock.now() - remote_started)});
    // Released in the reverse order of acquisition, and only after the read has ended, since the
    // borrowed sessions are in use until then.
    files.reset();
    command.reset();
    co_return result;
}

}  // namespace

awaitable<Text> read_member_content(SourceReadContext& context, std::string path) {
    if (context.source_session) {
        // The source session gets the same size limit as the main pair, but idle_budget is not
        // passed on; it governs main-pair reads only.
        auto submit = content_session::submit_request(
            context.source_session,
            content_session::ContentRequest{content_session::BufferedReadRequest{path, context.max_file_size}});
        co_return co_await std::move(submit);
    }
    auto read = read_on_main_pair(context, std::move(path));
    co_return co_await std::move(read);
}

Text read_member_text(SourceReadContext& context, std::string path) {
    return context.runtime.block_on(read_member_content(context, std::move(path)));
}

std::expected<cache::SharedBytes, NtStatus> buffered_remote_content(SourceReadContext& context, const std::string& path,
                                                                    const EntryMetadata& metadata) {
    // Taken at once when nothing changes the host's content; else waited for
    // on the runtime.
    auto at_once = content_session::try_acquire_read_gate(context.gate);
    auto gate =
        at_once ? std::move(*at_once) : context.runtime.block_on(content_session::acquire_read_gate(context.gate));
    // A pass ends in a return, except after waiting for another reader's fill. The next pass then
    // either finds the finished text, or, if that fill failed, can start one itself.
    for (;;) {
        auto locked = context.caches->source.lock();
        if (!locked) return std::unexpected(locked.error());
        cache::BufferedContentCache& buffered = **locked;
        if (auto hit = cache::source::validated_entry(buffered, path, metadata)) {
            locked->unlock();
            QV_DEBUG(kSourceReadLogTarget, "reused buffered remote content", {"path", path}, {"bytes", hit->size()});
            return hit;
        }
        // With a capacity of 0 or an entry the cache would not accept, there is no fill to share,
        // so concurrent openers each read from the host.
        if (buffered.capacity != 0 && cache::buffered_eligible(metadata)) {
            // True makes this caller the one that fills. The question and the search for a signal
            // below happen under one lock, so a fill cannot end unnoticed between them.
            if (cache::entry_for_path(buffered, path)) {
                locked->unlock();
                QV_DEBUG(kSourceReadLogTarget, "filling buffered remote-content cache", {"path", path});
                // Dropped without completing (a failed read), it ends the fill
                // and wakes the readers waiting for it.
                cache::SourceFillGuard fill(context.caches, path);
                auto text = read_member_text(context, path);
                if (!text) return std::unexpected(text.error());
                return fill.complete(metadata, std::move(*text));
            }
            auto signal = cache::shared_entry(buffered, path);
            if (!signal) {
                QV_ERROR(kSourceReadLogTarget, "source fill waiter exists while a fill is active", {"path", path});
                return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
            }
            // Gives the lock up while it waits; the next pass looks again.
            locked->wait(*signal);
            continue;
        }
        // Unlocked first so that a slow host read does not hold up openers of other members.
        locked->unlock();
        QV_DEBUG(kSourceReadLogTarget, "reading uncached remote content", {"path", path});
        auto text = read_member_text(context, path);
        if (!text) return std::unexpected(text.error());
        auto shared = cache::share_bytes(std::move(*text));
        if (auto stored = cache::store_source_content(*context.caches, path, metadata, shared); !stored)
            return std::unexpected(stored.error());
        return shared;
    }
}

}  // namespace voduzo::filesystem::source::read
