#include "mount/src/debug_pipe/debugger_session.hpp"

#include "zoredidaruv/src/debugger/dap/session/halves.hpp"
#include "zoredidaruv/src/debugger/dap/session/task.hpp"

namespace voduzo::debug_pipe {

namespace session = zoredidaruv::debugger::dap::session;

namespace {

base::BoxedError boxed(zezuz::ZezuzError error) { return std::make_shared<zezuz::ZezuzError>(std::move(error)); }

class SessionInput final : public dap::DapSessionInput {
public:
    explicit SessionInput(std::shared_ptr<session::DapSessionInput> input) : input_(std::move(input)) {}

    base::Result<void> enqueue_input(dap::DapMessage message) override {
        auto taken = session::enqueue_input(*input_, std::move(message));
        if (!taken) return std::unexpected(boxed(std::move(taken).error()));
        return {};
    }
    base::async::Awaitable<base::Result<Offer>> run_input_task(dap::DapMessage message,
                                                               base::async::WatchReceiver<bool> stop) override {
        auto offering = session::offer_input(*input_, std::move(message), std::move(stop));
        auto offered = co_await std::move(offering);
        switch (offered.kind) {
        case session::OfferOutcome::Kind::Accepted: co_return Offer::Accepted;
        case session::OfferOutcome::Kind::Cancelled: co_return Offer::StopChanged;
        case session::OfferOutcome::Kind::Refused: break;
        }
        co_return std::unexpected(boxed(std::move(*offered.error)));
    }
    std::optional<base::Result<void>> try_input(dap::DapMessage& message) override {
        auto offered = session::try_offer_input(*input_, message);
        if (!offered) return std::nullopt;
        if (offered->kind == session::OfferOutcome::Kind::Accepted) return base::Result<void>();
        return base::Result<void>(std::unexpected(boxed(std::move(*offered->error))));
    }

private:
    std::shared_ptr<session::DapSessionInput> input_;
};

class SessionOutput final : public dap::DapSessionOutput {
public:
    explicit SessionOutput(std::unique_ptr<session::DapSessionOutput> output) : output_(std::move(output)) {}

    base::async::Awaitable<Next> next_message() override {
        auto taking = output_->next_message();
        auto next = co_await std::move(taking);
        if (!next) co_return boxed(std::move(next).error());
        if (!*next) co_return End{};
        co_return std::move(**next);
    }
    void set_direct_output(std::shared_ptr<dap::DirectOutput> writer) override {
        output_->set_direct_output(std::move(writer));
    }

private:
    std::unique_ptr<session::DapSessionOutput> output_;
};

class SessionControl final : public dap::DapSessionControl {
public:
    explicit SessionControl(session::SharedSession shared)
        : shared_(std::move(shared)), cleanup_id_(std::make_shared<const std::string>(shared_->token)) {}

    dap::CleanupSubscription cleanup_subscription() override { return {cleanup_id_, shared_->retained_report}; }
    void notify_host_shutdown() override { session::notify_host_shutdown(*shared_); }

private:
    session::SharedSession shared_;
    std::shared_ptr<const std::string> cleanup_id_;
};

}  // namespace

DapSessionStarter debugger_session_starter(base::async::Executor executor, base::async::Clock& clock,
                                           zoredidaruv::debugger::dap::native::owner::NativeSessionServices native) {
    return [executor, clock = &clock, native](debugger::DebuggerConnectionSettings settings,
                                              dap::DapSessionLimits limits) -> base::Result<dap::StartedDapSession> {
        auto started = session::start_session(std::move(settings), limits, {executor, clock, native});
        if (!started) return std::unexpected(boxed(std::move(started).error()));
        auto shared = started->input->shared();
        return dap::StartedDapSession{std::make_shared<SessionControl>(std::move(shared)),
                                      std::make_shared<SessionInput>(std::move(started->input)),
                                      std::make_unique<SessionOutput>(std::move(started->output))};
    };
}

}  // namespace voduzo::debug_pipe
