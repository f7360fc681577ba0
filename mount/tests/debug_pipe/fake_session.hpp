#pragma once
// A DAP session as a debugger would run it, reduced to what the pipe sees:
// it takes input (optionally holding each offered message until released,
// or refusing it), answers a Stop with a successful disconnect response and
// ends its output, and at the host's shutdown publishes a cleanup report
// (or never does, or drops the publisher).

#include "mount/src/debug_pipe/connection.hpp"
#include "mount/src/sql_service/race.hpp"

#include "base/async/channel.hpp"
#include "base/async/watch.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace debug_pipe_test {

namespace dap = voduzo::dap;
namespace json = boost::json;

struct FakeOptions {
    bool hold_input = false;    // offered messages wait for release()
    bool refuse_input = false;  // offered messages are refused
    bool refuse_stop = false;
    bool answer_stop = true;    // a Stop is answered and the output ends
    enum class Report { Publish, Never, DropPublisher } report = Report::Publish;
    json::value report_value = json::object{{"status", "complete"}, {"cleanupId", "cleanup-1"}};
    dap::RetainedReport retained() const {
        const bool complete = report_value.is_object() && report_value.as_object().contains("status") &&
                              report_value.at("status") == "complete";
        using zoredidaruv::debugger::dap::cleanup::native::ReportState;
        return {report_value, complete ? ReportState::Complete : ReportState::Unknown};
    }
    std::string cleanup_id = "cleanup-1";
};

class FakeSession : public std::enable_shared_from_this<FakeSession> {
public:
    explicit FakeSession(FakeOptions options) : options_(std::move(options)) {
        auto [out_tx, out_rx] = base::async::channel<dap::DapSessionOutput::Next>(4096);
        out_tx_.emplace(std::move(out_tx));
        out_rx_ = std::move(out_rx);
        auto [report_tx, report_rx] = base::async::watch<std::optional<dap::RetainedReport>>(std::nullopt);
        report_tx_.emplace(std::move(report_tx));
        report_rx_ = report_rx;
        auto [release_tx, release_rx] = base::async::watch<int>(0);
        release_tx_ = std::move(release_tx);
        release_rx_ = release_rx;
    }

    // The session sends a message to the client.
    void emit(json::object body) {
        body["seq"] = ++out_seq_;
        auto message = zoredidaruv::debugger::dap::message::decode_message(json::value(std::move(body)));
        EXPECT_TRUE(message) << "the fake session emits only valid DAP messages";
        std::lock_guard lock(out_mutex_);
        if (out_tx_ && message) queue_locked(std::move(*message));
    }
    // The same written by the session itself through the pipe's writer, as
    // the debugger's session does, when nothing of its output is queued or
    // in the pipe's hand and the writer takes it: true when it did.
    bool emit_direct(json::object body) {
        body["seq"] = ++out_seq_;
        auto message = zoredidaruv::debugger::dap::message::decode_message(json::value(std::move(body)));
        EXPECT_TRUE(message) << "the fake session emits only valid DAP messages";
        if (!message) return false;
        return write_direct(std::move(*message));
    }
    // A batch written the same way, in one call of the writer (as the
    // debugger's owner hands over a step's response and its event): true
    // when the writer took it; else each is queued.
    bool emit_direct(std::vector<json::object> bodies) {
        std::vector<dap::DapMessage> messages;
        for (auto& body : bodies) {
            body["seq"] = ++out_seq_;
            auto message = zoredidaruv::debugger::dap::message::decode_message(json::value(std::move(body)));
            EXPECT_TRUE(message) << "the fake session emits only valid DAP messages";
            if (!message) return false;
            messages.push_back(std::move(*message));
        }
        std::lock_guard lock(out_mutex_);
        if (direct_ && unwritten_ == 0 && direct_->try_write(messages)) return true;
        for (auto& message : messages)
            if (out_tx_) queue_locked(std::move(message));
        return false;
    }
    // A written message (its carrier, see message::written_parts), numbered
    // and written the same way; `expected` gets the same message's text as
    // the general path writes it (read back as a value, numbered, encoded).
    bool emit_direct_written(json::object carrier, std::string& expected) {
        namespace message = zoredidaruv::debugger::dap::message;
        const auto seq = ++out_seq_;
        const auto parts = message::written_parts(carrier);
        EXPECT_TRUE(parts) << "a written message's carrier";
        if (!parts) return false;
        auto general = message::read_written(*parts);
        general["seq"] = seq;
        auto decoded = message::decode_message(json::value(std::move(general)));
        EXPECT_TRUE(decoded);
        if (!decoded) return false;
        expected = message::encode_message(*decoded).value();
        auto written = message::number_written(std::move(carrier), seq);
        EXPECT_TRUE(written && written->is_written());
        if (!written) return false;
        return write_direct(std::move(*written));
    }
    bool has_direct_output() {
        std::lock_guard lock(out_mutex_);
        return direct_ != nullptr;
    }
    std::size_t unwritten() {
        std::lock_guard lock(out_mutex_);
        return unwritten_;
    }
    void end_output() {
        std::lock_guard lock(out_mutex_);
        out_tx_.reset();
    }
    void fail_output() {
        std::lock_guard lock(out_mutex_);
        if (out_tx_) (void)out_tx_->try_send(base::io_error(base::IoErrorKind::Other, "controller failed"));
    }
    void release_held() { release_tx_.send(++released_); }
    // Room for `n` more messages taken at once, without an offer.
    void give_room(int n) { room_ += n; }

    std::vector<json::object> delivered() const {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    std::vector<json::object> stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    int offered() const { return offered_.load(); }
    // Offers given up because the pipe's stop flag changed.
    int stopped_offers() const { return stopped_offers_.load(); }
    bool output_closed() const { return output_closed_.load(); }
    bool host_shutdown() const { return host_shutdown_.load(); }
    const zoredidaruv::debugger::DebuggerConnectionSettings& settings() const { return settings_; }

    dap::StartedDapSession start(zoredidaruv::debugger::DebuggerConnectionSettings settings) {
        settings_ = std::move(settings);
        auto self = shared_from_this();
        dap::StartedDapSession started;
        started.control = std::make_shared<Control>(self);
        started.input = std::make_shared<Input>(self);
        started.output = std::make_unique<Output>(self, std::move(out_rx_));
        return started;
    }

private:
    class Input final : public dap::DapSessionInput {
    public:
        explicit Input(std::shared_ptr<FakeSession> s) : s_(std::move(s)) {}
        base::Result<void> enqueue_input(dap::DapMessage message) override {
            if (s_->options_.refuse_stop) return std::unexpected(base::text_error("host is shutting down"));
            {
                std::lock_guard lock(s_->mutex_);
                s_->stops_.push_back(message.object());
            }
            if (s_->options_.answer_stop) {
                s_->emit(json::object{{"type", "response"},
                                      {"command", "disconnect"},
                                      {"request_seq", message.seq},
                                      {"success", true}});
                s_->end_output();
            }
            return {};
        }
        std::optional<base::Result<void>> try_input(dap::DapMessage& message) override {
            if (s_->room_.load() <= 0) return std::nullopt;
            --s_->room_;
            std::lock_guard lock(s_->mutex_);
            s_->delivered_.push_back(message.object());
            return base::Result<void>();
        }
        base::async::Awaitable<base::Result<Offer>> run_input_task(dap::DapMessage message,
                                                                   base::async::WatchReceiver<bool> stop) override {
            ++s_->offered_;
            if (s_->options_.refuse_input)
                co_return std::unexpected(base::text_error("DAP input queue deadline exceeded; message was not accepted"));
            if (s_->options_.hold_input) {
                auto release = s_->release_rx_;
                auto race = voduzo::sql_service::first_of(voduzo::sql_service::signal_changed(stop),
                                                          voduzo::sql_service::signal_changed(release));
                auto won = co_await std::move(race);
                if (won.index() == 0) {
                    ++s_->stopped_offers_;
                    co_return Offer::StopChanged;
                }
            }
            std::lock_guard lock(s_->mutex_);
            s_->delivered_.push_back(message.object());
            co_return Offer::Accepted;
        }

    private:
        std::shared_ptr<FakeSession> s_;
    };

    class Output final : public dap::DapSessionOutput {
    public:
        Output(std::shared_ptr<FakeSession> s, base::async::Receiver<Next> rx) : s_(std::move(s)), rx_(std::move(rx)) {}
        ~Output() override {
            {
                std::lock_guard lock(s_->out_mutex_);
                s_->direct_.reset();
            }
            s_->output_closed_ = true;
        }
        base::async::Awaitable<Next> next_message() override {
            if (holding_) {
                // Asked for the next: the one before is written.
                std::lock_guard lock(s_->out_mutex_);
                --s_->unwritten_;
                holding_ = false;
            }
            auto next = co_await rx_.recv();
            if (!next) co_return End{};
            holding_ = std::holds_alternative<dap::DapMessage>(*next);
            co_return std::move(*next);
        }
        void set_direct_output(std::shared_ptr<dap::DirectOutput> writer) override {
            std::lock_guard lock(s_->out_mutex_);
            s_->direct_ = std::move(writer);
        }

    private:
        std::shared_ptr<FakeSession> s_;
        base::async::Receiver<Next> rx_;
        bool holding_ = false;
    };

    // One message through the pipe's writer when nothing is queued before
    // it and the writer takes it (true then); else queued.
    bool write_direct(dap::DapMessage message) {
        std::lock_guard lock(out_mutex_);
        if (direct_ && unwritten_ == 0 && direct_->try_write(std::span(&message, 1))) return true;
        if (out_tx_) queue_locked(std::move(message));
        return false;
    }
    void queue_locked(dap::DapMessage message) {
        if (out_tx_->try_send(std::move(message))) ++unwritten_;
    }

    class Control final : public dap::DapSessionControl {
    public:
        explicit Control(std::shared_ptr<FakeSession> s) : s_(std::move(s)) {}
        dap::CleanupSubscription cleanup_subscription() override {
            return {std::make_shared<const std::string>(s_->options_.cleanup_id), s_->report_rx_};
        }
        void notify_host_shutdown() override {
            s_->host_shutdown_ = true;
            s_->end_output();
            switch (s_->options_.report) {
                case FakeOptions::Report::Publish: s_->report_tx_->send(s_->options_.retained()); break;
                case FakeOptions::Report::Never: break;
                case FakeOptions::Report::DropPublisher: s_->report_tx_.reset(); break;
            }
        }

    private:
        std::shared_ptr<FakeSession> s_;
    };

    FakeOptions options_;
    mutable std::mutex mutex_;
    std::vector<json::object> delivered_;
    std::vector<json::object> stops_;
    std::atomic<int> offered_{0};
    std::atomic<int> room_{0};
    std::atomic<int> stopped_offers_{0};
    std::atomic<bool> output_closed_{false};
    std::atomic<bool> host_shutdown_{false};
    std::atomic<int> out_seq_{0};
    int released_ = 0;
    std::mutex out_mutex_;
    // Guarded by out_mutex_: the pipe's writer, and the messages queued and
    // not yet written (one taken counts until the next is asked for).
    std::shared_ptr<dap::DirectOutput> direct_;
    std::size_t unwritten_ = 0;
    std::optional<base::async::Sender<dap::DapSessionOutput::Next>> out_tx_;
    base::async::Receiver<dap::DapSessionOutput::Next> out_rx_;
    std::optional<base::async::WatchSender<std::optional<dap::RetainedReport>>> report_tx_;
    base::async::WatchReceiver<std::optional<dap::RetainedReport>> report_rx_;
    base::async::WatchSender<int> release_tx_;
    base::async::WatchReceiver<int> release_rx_;
    zoredidaruv::debugger::DebuggerConnectionSettings settings_;
};

// Starts a fresh fake session per debug session and keeps them.
struct FakeDebugger {
    FakeOptions options;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<FakeSession>> sessions;

    voduzo::debug_pipe::DapSessionStarter starter() {
        return [this](zoredidaruv::debugger::DebuggerConnectionSettings settings,
                      dap::DapSessionLimits limits) -> base::Result<dap::StartedDapSession> {
            if (auto checked = dap::check_limits(limits); !checked) return std::unexpected(checked.error());
            auto session = std::make_shared<FakeSession>(options);
            std::lock_guard lock(mutex);
            sessions.push_back(session);
            return session->start(std::move(settings));
        };
    }
    std::shared_ptr<FakeSession> session(std::size_t index) const {
        std::lock_guard lock(mutex);
        return index < sessions.size() ? sessions[index] : nullptr;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex);
        return sessions.size();
    }
};

}  // namespace debug_pipe_test
