#include "rudiv/src/source_read/deadline_read.hpp"

#include "base/async/core.hpp"
#include "base/async/deadline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rudiv::source_read {

namespace {

namespace asio = boost::asio;
using base::async::Awaitable;

enum class RaceEnd { Cancelled, Completed, Elapsed };

template <class T>
struct RaceResult {
    RaceEnd end = RaceEnd::Elapsed;
    std::optional<T> value;  // with Completed
};

// Races one step against the cancellation and its deadline. The cancellation
// is looked at first: a step that completes while the read is being
// cancelled counts as cancelled. A step that has completed when its deadline
// passes counts as completed, and so does a successful value that was on its
// way when the timer went off first.
template <class T>
Awaitable<RaceResult<T>> race(base::async::WatchReceiver<bool> cancellation, base::async::Clock& clock,
                              base::async::TimePoint deadline, Awaitable<T> step) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
                     asio::co_spawn(ex, wait_cancelled(cancellation), asio::deferred),
                     asio::co_spawn(ex, base::async::detail::carry(std::move(step)), asio::deferred),
                     asio::co_spawn(ex, clock.sleep_until(deadline), asio::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, cancel_error, step_error, step_value, timer_error] = co_await std::move(group);
    if (!cancel_error || cancellation.borrow()) co_return RaceResult<T>{RaceEnd::Cancelled, std::nullopt};
    if (!step_error && step_value) {
        const bool step_first = order[0] == 1;
        if (step_first || step_value->has_value()) co_return RaceResult<T>{RaceEnd::Completed, std::move(*step_value)};
    } else if (step_error && !base::async::is_cancellation(step_error)) {
        std::rethrow_exception(step_error);
    }
    if (!timer_error) co_return RaceResult<T>{RaceEnd::Elapsed, std::nullopt};
    // Everything was cancelled: the read itself is being aborted.
    base::async::throw_aborted();
}

}  // namespace

SourceFileSteps file_service_steps() {
    SourceFileSteps steps;
    steps.connect = [](const zezuz::SignedOnContext& context, std::uint16_t port) {
        return ifs::connect(context, port);
    };
    steps.read = [](ifs::FileServiceSession& session, const SourceReadRequest& request) {
        return ifs::read::read_source_document(request.record_length, session, request.path, request.byte_limit);
    };
    steps.close = [](ifs::FileServiceSession& session) { return ifs::close_connection(session); };
    return steps;
}

Awaitable<void> wait_cancelled(base::async::WatchReceiver<bool> subscription) {
    co_await subscription.wait_for([](bool cancelled) { return cancelled; });
}

Awaitable<DeadlineSourceRead> run_source_read(SourceReadInputs inputs, base::async::Clock& clock,
                                              SourceFileSteps steps) {
    auto& state = *inputs.acquisition;
    auto finish = [&](zezuz::Result<ifs::SourceDocument> result, std::optional<zezuz::Result<void>> shutdown) {
        return DeadlineSourceRead{std::move(result), std::move(shutdown), inputs.request,
                                  static_cast<AcquisitionState>(state.load())};
    };
    if (inputs.cancellation.borrow()) co_return finish(std::unexpected(read_cancelled_error()), std::nullopt);

    state.store(static_cast<std::uint8_t>(AcquisitionState::Acquiring));
    auto connecting = steps.connect(inputs.session, inputs.file_port);
    auto connected =
        co_await race(inputs.cancellation, clock, base::async::saturating_add(clock.now(), inputs.deadlines.connect),
                      std::move(connecting));
    if (connected.end == RaceEnd::Cancelled) co_return finish(std::unexpected(read_cancelled_error()), std::nullopt);
    if (connected.end == RaceEnd::Elapsed)
        co_return finish(std::unexpected(deadline_exceeded_error("source file connection deadline exceeded")),
                         std::nullopt);
    if (!*connected.value) co_return finish(std::unexpected(connected.value->error()), std::nullopt);
    auto session = std::move(**connected.value);

    state.store(static_cast<std::uint8_t>(AcquisitionState::Acquired));
    auto reading = steps.read(session, *inputs.request);
    auto read = co_await race(inputs.cancellation, clock,
                              base::async::saturating_add(clock.now(), inputs.deadlines.read), std::move(reading));
    zezuz::Result<ifs::SourceDocument> result = std::unexpected(read_cancelled_error());
    if (read.end == RaceEnd::Elapsed) {
        result = std::unexpected(deadline_exceeded_error("source file read deadline exceeded"));
    } else if (read.end == RaceEnd::Completed) {
        if (*read.value) result = std::move(**read.value);
        else result = std::unexpected(zezuz::error::from_boxed_error(std::move(read.value->error())));
    }

    // The connection is shut down whatever the read gave; cancellation no
    // longer counts here.
    auto closing = steps.close(session);
    auto closed = co_await base::async::timeout(clock, inputs.deadlines.shutdown, std::move(closing));
    zezuz::Result<void> shutdown;
    if (!closed) shutdown = std::unexpected(deadline_exceeded_error("source file shutdown deadline exceeded"));
    else if (!*closed) shutdown = std::unexpected(zezuz::error::from_io_error(std::move(closed->error())));
    co_return finish(std::move(result), std::move(shutdown));
}

}  // namespace rudiv::source_read
