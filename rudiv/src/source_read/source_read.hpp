#pragma once
// The handle of a source-member read whose work runs as a separate producer
// task: the consumer asks how far the read has come, cancels it, and collects
// its outcome exactly once. A consumer that stops waiting does not stop the
// read; dropping the handle cancels it and lets the producer end on its own.

#include "ZEZUZ/src/error/error.hpp"

#include "base/async/core.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace rudiv::source_read {

enum class AcquisitionState : std::uint8_t { Waiting = 0, Acquiring = 1, Acquired = 2, Closed = 3 };

// Category Connection, a timed-out I/O error with `message`.
zezuz::ZezuzError deadline_exceeded_error(std::string message);
// "source read was cancelled" (interrupted I/O error).
zezuz::ZezuzError read_cancelled_error();
zezuz::ZezuzError outcome_consumed_error();
zezuz::ZezuzError producer_terminated_error();

// What the producer reports: the read's value or error, its completion details
// and flag.
template <class Value, class Details>
struct ProducerResult {
    zezuz::Result<Value> result;
    std::optional<Details> details;
    bool flag = false;
};

// The outcome a consumer collects once. (The outcome of the source members'
// own read operations is a different record.)
template <class Request, class Value, class Details>
struct SourceReadOutcome {
    struct Completed {
        Value value;
        std::optional<Details> details;
        bool flag = false;
        std::shared_ptr<const Request> request;
    };
    struct Failed {
        zezuz::ZezuzError error;
        std::optional<Details> details;
        bool flag = false;
        std::shared_ptr<const Request> request;
    };
    struct Unavailable {
        zezuz::ZezuzError error;
    };
    std::variant<Completed, Failed, Unavailable> value;
};

template <class Context, class Request, class Settings, class Value, class Details>
class SourceRead {
public:
    using Result = ProducerResult<Value, Details>;
    using Outcome = SourceReadOutcome<Request, Value, Details>;
    using StateCell = std::shared_ptr<std::atomic<std::uint8_t>>;
    // The producer task's body: context, request, cancel receiver, acquisition
    // state, settings and the 16-bit setting.
    using Producer = std::function<base::async::Awaitable<Result>(
        Context, std::shared_ptr<const Request>, base::async::WatchReceiver<bool>, StateCell, Settings, std::uint16_t)>;

    // The record is made with the context cloned, the cancel signal false and
    // without listeners, the acquisition state Waiting.
    SourceRead(const Context& context, Request request, Settings settings, std::uint16_t setting, Producer producer)
        : unstarted_context_(context),
          request_(std::make_shared<const Request>(std::move(request))),
          cancel_signal_(base::async::watch(false).first),
          acquisition_state_(std::make_shared<std::atomic<std::uint8_t>>(0)),
          producer_settings_(std::move(settings)),
          setting_(setting),
          run_producer_(std::move(producer)) {}

    SourceRead(const SourceRead&) = delete;
    SourceRead& operator=(const SourceRead&) = delete;
    ~SourceRead() { cancel(); }

    const std::shared_ptr<const Request>& context() const { return request_; }
    AcquisitionState acquisition_state() const { return static_cast<AcquisitionState>(acquisition_state_->load()); }
    void cancel() { cancel_signal_.send(true); }
    bool consumed() const { return consumed_; }
    bool started() const { return producer_.valid(); }

    // Resolves once; a wait that is dropped leaves the producer running, and the
    // next call joins it. Two waits on one handle must not run at the same time.
    base::async::Awaitable<Outcome> outcome() {
        if (consumed_) co_return Outcome{typename Outcome::Unavailable{outcome_consumed_error()}};
        if (!producer_.valid()) {
            if (cancel_signal_.borrow()) {
                unstarted_context_.reset();
                consumed_ = true;
                co_return Outcome{typename Outcome::Failed{read_cancelled_error(), std::nullopt, false, request_}};
            }
            auto executor = co_await boost::asio::this_coro::executor;
            auto context = std::move(*unstarted_context_);
            unstarted_context_.reset();
            producer_ = base::async::spawn(executor,
                                           run(run_producer_, std::move(context), request_, cancel_signal_.subscribe(),
                                               acquisition_state_, producer_settings_, setting_));
        }
        auto joined = co_await producer_.join();
        producer_ = {};
        consumed_ = true;
        if (!joined) co_return Outcome{typename Outcome::Unavailable{producer_terminated_error()}};
        if (joined->result)
            co_return Outcome{typename Outcome::Completed{std::move(*joined->result), std::move(joined->details),
                                                          joined->flag, request_}};
        co_return Outcome{typename Outcome::Failed{std::move(joined->result.error()), std::move(joined->details),
                                                   joined->flag, request_}};
    }

private:
    // The producer keeps its own copy of the function, whose captures must
    // outlive a handle that is dropped while the producer runs.
    static base::async::Awaitable<Result> run(Producer producer, Context context,
                                              std::shared_ptr<const Request> request,
                                              base::async::WatchReceiver<bool> cancel, StateCell state,
                                              Settings settings, std::uint16_t setting) {
        co_return co_await producer(std::move(context), std::move(request), std::move(cancel), std::move(state),
                                    std::move(settings), setting);
    }

    std::optional<Context> unstarted_context_;
    base::async::JoinHandle<Result> producer_;
    std::shared_ptr<const Request> request_;
    base::async::WatchSender<bool> cancel_signal_;
    StateCell acquisition_state_;
    Settings producer_settings_;
    std::uint16_t setting_;
    bool consumed_ = false;
    Producer run_producer_;
};

}  // namespace rudiv::source_read
