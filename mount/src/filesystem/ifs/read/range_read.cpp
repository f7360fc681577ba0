#include "mount/src/filesystem/ifs/read/range_read.hpp"

#include "mount/src/filesystem/main_pair.hpp"

#include "rudiv/src/filesystem/session_pair_read.hpp"

#include "base/async/deadline.hpp"

#include "base/log/log.hpp"

#include <chrono>

namespace voduzo::filesystem::range_reads {

using boost::asio::awaitable;

namespace {

std::int64_t micros(base::async::Duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

awaitable<RangeResult> await_leader(JoinedRead joined) {
    auto value = co_await joined.receiver.wait_for([](const SharedSlot& slot) { return slot.has_value(); });
    if (!value || !*value) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    if (auto* status = std::get_if<NtStatus>(&**value)) co_return std::unexpected(*status);
    co_return *std::get<std::shared_ptr<const Bytes>>(**value);
}

// Steps 6 and 7: the host read over the metadata session pair.
awaitable<RangeResult> read_on_metadata_pair(RangeReadContext& context, const RangeKey& key) {
    auto& clock = context.clock;
    const auto before_locks = clock.now();
    sessions::PairHold hold;
    hold.command = co_await context.metadata.command.lock.acquire();
    const auto command_locked = clock.now();
    hold.files = co_await context.metadata.files.lock.acquire();
    const auto files_locked = clock.now();
    QV_DEBUG(kReadLogTarget, "acquired metadata session pair",
             {"command_lock_wait_us", micros(command_locked - before_locks)},
             {"file_session_lock_wait_us", micros(files_locked - command_locked)}, {"session_id", 0},
             {"path", key.path});

    auto read = rudiv::filesystem::read_range_via_session_pair(
        {context.metadata.command.session, context.metadata.files.session}, key.path, key.offset, key.length,
        context.size_limit);
    zezuz::Result<Bytes> bytes = Bytes{};
    if (context.main_pair_bound > base::async::Duration::zero()) {
        auto race = base::async::timeout(clock, context.main_pair_bound, std::move(read));
        auto finished = co_await std::move(race);
        if (finished) bytes = std::move(*finished);
        else bytes = std::unexpected(main_pair_timeout_error(context.main_pair_bound));
    } else {
        bytes = co_await std::move(read);
    }
    RangeResult result = std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    if (bytes) result = std::move(*bytes);
    else result = std::unexpected(errors::status_for_failure(context.loss, std::move(bytes.error())));
    QV_DEBUG(kReadLogTarget, "completed asynchronous ZEZUZ range read", {"path", key.path}, {"offset", key.offset},
             {"length", key.length}, {"lock_wait_us", micros(files_locked - before_locks)},
             {"remote_us", micros(clock.now() - files_locked)});
    co_return result;
}

}  // namespace

awaitable<RangeResult> read_range(RangeReadContext& context, std::string path, std::uint64_t offset,
                                  std::uint32_t length) {
    ReadGuard gate;
    if (context.acquire_read_gate) gate = co_await context.acquire_read_gate();

    RangeKey key{std::move(path), offset, length};
    auto join = join_or_register(context.in_flight, key);
    if (auto* joined = std::get_if<JoinedRead>(&join)) {
        QV_DEBUG(kReadLogTarget, "joined in-flight ordinary range read", {"path", key.path}, {"offset", offset},
                 {"length", length});
        co_return co_await await_leader(std::move(*joined));
    }

    RangeResult result = std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    if (context.submit_range) result = co_await context.submit_range(key);
    else result = co_await read_on_metadata_pair(context, key);
    if (auto* leader = std::get_if<RangeReadLeader>(&join)) publish_result(*leader, result);
    co_return result;
}

}  // namespace voduzo::filesystem::range_reads
