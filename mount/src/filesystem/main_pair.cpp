/*
 * Both ways of taking the pair gather the two permits in a local PairHold and wrap it in a
 * MainPairHold only once both are in, so the pair is marked as held from that moment and time
 * spent queuing never counts as holding.
 */
#include "mount/src/filesystem/main_pair.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"

#include <chrono>

namespace voduzo::filesystem {

base::async::Awaitable<MainPairHold> hold_main_pair(MountFileSystem& context, MainPairWait* waits) {
    auto& clock = context.clock();
    // If the coroutine is dropped while waiting for the file lock, this local gives the command
    // permit back.
    sessions::PairHold hold;
    const auto start = clock.now();
    hold.command = co_await context.main_pair().command.lock.acquire();
    const auto command_taken = clock.now();
    hold.files = co_await context.main_pair().files.lock.acquire();
    if (waits) {
        waits->command_wait = command_taken - start;
        // Counted from the command lock's arrival, so the waits don't overlap: locks taken at 5
        // and 12 ms give 5 and 7.
        waits->file_wait = clock.now() - command_taken;
    }
    co_return MainPairHold(context, std::move(hold));
}

std::expected<MainPairHold, BusyLock> try_hold_main_pair(MountFileSystem& context) {
    sessions::PairHold hold;
    auto command = context.main_pair().command.lock.try_acquire();
    if (!command) return std::unexpected(BusyLock::Command);
    hold.command = std::move(*command);
    auto files = context.main_pair().files.lock.try_acquire();
    if (!files) return std::unexpected(BusyLock::File);  // the command permit goes back with `hold`
    hold.files = std::move(*files);
    return MainPairHold(context, std::move(hold));
}

zezuz::ZezuzError main_pair_timeout_error(base::async::Duration bound) {
    // Rounds toward zero, in the message only: 1500 us reads as 1 ms.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(bound);
    return zezuz::error::with_category(
        zezuz::ErrorCategory::Connection,
        base::IoError(base::IoErrorKind::TimedOut,
                      "ZID i request timed out after " + zezuz::authentication::describe_budget(millis)));
}

}  // namespace voduzo::filesystem
