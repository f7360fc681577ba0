/*
 * Runs a debugger's source read as a separate task that can be cancelled, and translates its
 * result into the debugger's outcome type. start_source_work only stores the inputs in a
 * DebugSourceWork; settle spawns the read, joins it and fills in the outcome. Cancellation travels
 * through the watch cancel_: close and the destructor send on it, and the read holds a
 * subscription.
 */
#include "mount/src/debug_providers/source_provider.hpp"

#include "base/async/task.hpp"
#include "base/async/watch.hpp"

#include <boost/asio/this_coro.hpp>

namespace voduzo::debug_providers {

namespace {

using base::async::Awaitable;
namespace rsr = rudiv::source_read;

class DebugSourceWork final : public source_read::SourceWork {
public:
    DebugSourceWork(zezuz::SignedOnContext context, std::uint16_t file_port, source_read::SourceReadRequest request,
                    source_read::SourceTimeLimits limits, base::async::Clock& clock, rsr::SourceFileSteps steps)
        : context_(std::move(context)),
          file_port_(file_port),
          request_(std::move(request)),
          limits_(limits),
          clock_(&clock),
          steps_(std::move(steps)),
          cancel_(base::async::watch(false).first) {}

    // A spawned read can outlive this object, so dropping the work has to signal it too.
    ~DebugSourceWork() override { cancel_.send(true); }

    const source_read::SourceReadRequest& request() const override { return request_; }
    // Only signals and does not wait; the outcome still comes from settle.
    void close() override { cancel_.send(true); }

    Awaitable<source_read::SourceOutcome> settle() override {
        // Shared and constant, because the task's result hands a request back and settle reports
        // from that one.
        auto read_request = std::make_shared<const rsr::SourceReadRequest>(
            rsr::SourceReadRequest{.path = request_.path, .record_length = request_.record_length,
                                   .byte_limit = request_.limit});
        rsr::SourceReadInputs inputs{.session = context_,
                                     .file_port = file_port_,
                                     .deadlines = {.connect = limits_.connect, .read = limits_.read,
                                                   .shutdown = limits_.shutdown},
                                     .cancellation = cancel_.subscribe(),
                                     .request = read_request,
                                     .acquisition = std::make_shared<std::atomic<std::uint8_t>>(0)};
        // The read runs as a task of its own, so that a debugger that stops
        // waiting leaves it to close its connection.
        auto executor = co_await boost::asio::this_coro::executor;
        auto task = base::async::spawn(executor, rsr::run_source_read(std::move(inputs), *clock_, steps_));
        auto joined = co_await task.join();
        // Starts with the request as asked and an empty buffer. If the task ended without a
        // result, the outcome keeps that request and close_confirmed stays at its default.
        source_read::SourceOutcome outcome{.request = request_, .result = base::SecureBuffer()};
        if (!joined) {
            outcome.result = std::unexpected(rsr::producer_terminated_error());
            co_return outcome;
        }
        // The request the read itself ran, as the debugger named it.
        outcome.request.path = joined->request->path;
        outcome.request.record_length = joined->request->record_length;
        outcome.request.limit = joined->request->byte_limit;
        // False only when a shutdown was recorded and ended in an error; no recorded shutdown
        // counts as confirmed.
        outcome.close_confirmed = !joined->shutdown || joined->shutdown->has_value();
        if (!joined->result) {
            outcome.result = std::unexpected(std::move(joined->result).error());
        } else {
            auto& bytes = joined->result->bytes;
            outcome.result = base::SecureBuffer(std::span<const std::uint8_t>(bytes));
            // The wipe must follow the construction of the SecureBuffer, which reads these bytes.
            // It covers the capacity rather than the size, since a vector's storage can reach past
            // its last element.
            base::secure_wipe(bytes.data(), bytes.capacity());
        }
        co_return outcome;
    }

private:
    zezuz::SignedOnContext context_;
    std::uint16_t file_port_;
    source_read::SourceReadRequest request_;
    source_read::SourceTimeLimits limits_;
    base::async::Clock* clock_;
    rsr::SourceFileSteps steps_;
    base::async::WatchSender<bool> cancel_;
};

}  // namespace

// Context and steps are copied into the work, so neither the caller's context nor this provider's
// steps need to outlive the call. The clock is passed by reference and must.
zezuz::Result<std::unique_ptr<source_read::SourceWork>> DebugSourceProvider::start_source_work(
    const zezuz::SignedOnContext& context, std::uint16_t file_port, source_read::SourceReadRequest request,
    source_read::SourceTimeLimits limits) {
    return std::make_unique<DebugSourceWork>(context, file_port, std::move(request), limits, *clock_, steps_);
}

}  // namespace voduzo::debug_providers
