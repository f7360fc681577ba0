#include "desktop/src/bin/yvo-subsystem/run.hpp"

#include "desktop/src/bin/yvo-subsystem/protocol.hpp"
#include "desktop/src/subsystems/protocol/control_input.hpp"
#include "desktop/src/subsystems/protocol/line_writer.hpp"
#include "desktop/src/subsystems/protocol/worker_threads.hpp"
#include "desktop/src/subsystems/yvo/server/server.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <cstdlib>
#include <filesystem>
#include <span>

namespace quovanta::yvo_subsystem {

namespace json = mcp::json;
namespace server = yvo::server;
using base::async::Awaitable;

namespace {

constexpr const char* kRunLog = "yvo_subsystem";

base::BoxedError message_error(std::string text) { return base::text_error(std::move(text)); }

json::Value event(std::initializer_list<std::pair<std::string, json::Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.set(k, v);
    return o;
}

// What the main loop waits for: the control input's stop or end (the lines
// themselves are handled where they are read), its failure, or the server's end.
struct InputEvent {
    enum class Kind { Stopping, Ended, Failed, ServerEnded };
    Kind kind = Kind::Ended;
    // Failed: why.
    base::BoxedError error;
    // ServerEnded: how the server task ended.
    std::optional<base::async::JoinResult<base::Result<void>>> server;
};

using Input = subsystems::protocol::ControlInput;

// Where the control lines come from: the supervisor's pipe, read on the
// runtime by their handler itself (each line's UTF-8 checked by its handler,
// as part of its JSON check); or, for any other input, the reader thread's
// runs (one hand-over per read, the reader at most its window ahead).
class ControlLines {
public:
    explicit ControlLines(const base::async::Executor& executor) {
        stream_ = subsystems::protocol::ControlInputStream::open(executor, 0, subsystems::protocol::kMaxControlLine,
                                                                 subsystems::protocol::Utf8Check::ByConsumer);
        if (stream_) return;
        // Room for every run the reader may run ahead with (a run holds at
        // least one line of the window).
        auto [tx, rx] = base::async::channel<std::vector<Input>>(subsystems::protocol::kMaxUntakenLines);
        runs_ = std::move(rx);
        subsystems::protocol::ControlInputReader::DeliverRun hand_over = [tx = std::move(tx)](std::vector<Input>&& run) mutable {
            return tx.try_send(std::move(run)).has_value();
        };
        reader_.emplace(std::move(hand_over), 0);
    }

    // Whether a Line is known to be UTF-8 (else its handler checks).
    bool utf8_checked() const { return !stream_; }

    // The lines of the next read, in order (never empty).
    Awaitable<std::span<const Input>> next() {
        if (stream_) co_return co_await stream_->next();
        // Runs already queued are taken without a trip through the
        // scheduler, up to kRunLines lines; then other tasks go first.
        constexpr std::size_t kRunLines = 64;
        std::optional<std::vector<Input>> run;
        if (lines_ < kRunLines) run = runs_.try_recv();
        if (!run) {
            lines_ = 0;
            run = co_await runs_.recv();
        }
        if (!run) run.emplace(1, Input{Input::Kind::End, {}});  // the reader is gone: as the end
        reader_->taken(run->size());
        lines_ += run->size();
        current_ = std::move(*run);
        co_return std::span<const Input>(current_);
    }

private:
    std::unique_ptr<subsystems::protocol::ControlInputStream> stream_;
    base::async::Receiver<std::vector<Input>> runs_;
    std::optional<subsystems::protocol::ControlInputReader> reader_;
    std::vector<Input> current_;
    std::size_t lines_ = 0;
};

// The control lines, handled as they are read: the routed payloads of one
// read reach their routes together, after its last line (a line routed any
// other way finds them delivered first); the stop and the end of the input
// start the shutdown and are reported to the main loop. After that the
// input is read on but no longer acted on.
Awaitable<void> handle_control_input(std::shared_ptr<ControlLines> lines, std::shared_ptr<server::ServerState> state,
                                     subsystems::protocol::SharedPendingRoutes routes, base::async::Sender<InputEvent> out) {
    subsystems::protocol::RouteRun routed(*routes);
    bool stopping = false;
    auto report = [&out](InputEvent::Kind kind, base::BoxedError error = {}) {
        InputEvent e;
        e.kind = kind;
        e.error = std::move(error);
        (void)out.try_send(std::move(e));
    };
    for (;;) {
        const std::span<const Input> run = co_await lines->next();
        for (const Input& in : run) {
            if (stopping) break;
            if (in.kind == Input::Kind::NotUtf8) {
                QV_WARN(kRunLog, "control line dropped: not valid UTF-8");
            } else if (in.kind == Input::Kind::Line) {
                if (read_control_line(in.text, routed, lines->utf8_checked()) == ControlAction::Stop) {
                    routed.flush();
                    json::Value stopping_line = event({{"event", "stopping"}});
                    if (auto w = co_await write_event_line(std::move(stopping_line)); !w) {
                        report(InputEvent::Kind::Failed, w.error());
                        co_return;
                    }
                    // Reported before the shutdown starts, so before the server's end.
                    report(InputEvent::Kind::Stopping);
                    server::request_shutdown(*state);
                    stopping = true;
                }
            } else if (in.kind == Input::Kind::End) {
                routed.flush();
                QV_INFO(kRunLog, "subsystem stdin closed; starting graceful shutdown");
                report(InputEvent::Kind::Ended);
                server::request_shutdown(*state);
                stopping = true;
            } else if (in.kind == Input::Kind::ReadError) {
                routed.flush();
                report(InputEvent::Kind::Failed, message_error(in.text));
                co_return;
            }
        }
        routed.flush();
        const Input::Kind last = run.back().kind;
        if (last == Input::Kind::End || last == Input::Kind::ReadError) co_return;
    }
}

Awaitable<void> watch_server(base::async::JoinHandle<base::Result<void>> task, base::async::Sender<InputEvent> out) {
    InputEvent e;
    e.kind = InputEvent::Kind::ServerEnded;
    e.server = co_await task.join();
    (void)out.try_send(std::move(e));
}

Awaitable<base::Result<void>> main_body(base::async::Executor executor, std::vector<std::string> args) {
    json::Value line1 = event({{"event", "starting"}, {"subsystem", "yvo"}});
    if (auto w = co_await write_event_line(std::move(line1)); !w) co_return w;
    auto parsed = parse_arguments(args);
    if (!parsed) {
        if (auto w = co_await write_error_event(parsed.error()); !w) co_return w;
        co_return std::unexpected(message_error(parsed.error()));
    }
    const std::string resource_dir = resolve_resource_dir(*parsed);
    json::Value status = event({{"event", "status"}, {"message", "loading configuration"}});
    if (auto w = co_await write_event_line(std::move(status)); !w) co_return w;
    QV_DEBUG(kRunLog, "YVO resource directory", {"resource_dir", resource_dir});

    bool generated = false;
    server::Config config = server::config_from_environment(&generated);
    if (generated) {
        auto file = server::write_access_token_file(config.token);
        if (file) QV_INFO(kRunLog, "access token written", {"file", *file});
        else QV_WARN(kRunLog, "access token file not written", {"error", file.error()->display()});
    }
    auto routes = std::make_shared<subsystems::protocol::PendingRouteTable>();
    auto state = std::make_shared<server::ServerState>(std::move(config), routes, executor);
    auto [shutdown_tx, shutdown_rx] = base::async::watch(false);
    auto [completion_tx, completion_rx] = base::async::watch(false);
    state->shutdown_signal.emplace(std::move(shutdown_tx));
    state->completion_signal.emplace(std::move(completion_tx));
    auto [ready_tx, ready_rx] = base::async::oneshot<server::Readiness>();
    auto server_task = base::async::spawn(executor, server::start_yvo_server(state, std::move(shutdown_rx), std::move(ready_tx)));
    auto set_completion = [&] {
        if (state->completion_signal) state->completion_signal->send(true);
    };

    auto ready = co_await ready_rx.recv();
    if (!ready || std::holds_alternative<std::string>(*ready)) {
        const std::string text = ready ? std::get<std::string>(*ready) : "YVO server stopped before it became ready";
        if (auto w = co_await write_error_event(text); !w) co_return w;
        (void)co_await server_task.join();
        set_completion();
        co_return std::unexpected(message_error(text));
    }
    const auto endpoint = std::get<boost::asio::ip::tcp::endpoint>(*ready);
    json::Value ready_line = event({{"event", "ready"},
                                    {"http", server::address_text(endpoint)},
                                    {"websocket", json::Array{"/ws", "/agent", "/mcp", "/ready"}}});
    if (auto w = co_await write_event_line(std::move(ready_line)); !w) co_return w;

    // The input's stop, end or failure, and the server's end.
    auto [input_tx, input_rx] = base::async::channel<InputEvent>(8);
    auto lines = std::make_shared<ControlLines>(executor);
    auto input_task = base::async::spawn(executor, handle_control_input(lines, state, routes, input_tx));
    struct AbortAtEnd {
        base::async::JoinHandle<void>& task;
        ~AbortAtEnd() { task.abort(); }
    } abort_input{input_task};
    base::async::spawn(executor, watch_server(server_task, input_tx));
    input_tx = {};

    bool stopping = false;
    std::optional<base::async::JoinResult<base::Result<void>>> ended;
    while (!ended) {
        auto next = co_await input_rx.recv();
        if (!next) break;
        switch (next->kind) {
            case InputEvent::Kind::ServerEnded:
                ended = std::move(next->server);
                break;
            case InputEvent::Kind::Stopping:
            case InputEvent::Kind::Ended:
                stopping = true;
                break;
            case InputEvent::Kind::Failed:
                co_return std::unexpected(next->error);
        }
    }
    if (!ended) co_return std::unexpected(message_error("YVO server stopped unexpectedly"));
    if (!stopping) {
        std::string text;
        if (!*ended) text = "YVO server task failed: " + ended->error().display();
        else if (!**ended) text = (**ended).error()->display();
        else text = "YVO server stopped unexpectedly";
        if (auto w = co_await write_error_event(text); !w) co_return w;
        set_completion();
        co_return std::unexpected(message_error(text));
    }
    if (!*ended) co_return std::unexpected(message_error(ended->error().display()));
    set_completion();
    co_await yvo::ws::wait_for_handlers_to_drain(state->registries);
    co_await server::wait_for_server_completion(*state);
    if (!**ended) co_return std::unexpected((**ended).error());
    json::Value stopped = event({{"event", "stopped"}, {"code", 0}});
    co_return co_await write_event_line(std::move(stopped));
}

}  // namespace

std::expected<Arguments, std::string> parse_arguments(const std::vector<std::string>& args) {
    Arguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--resource-dir" || a == "--project-dir") {
            if (i + 1 >= args.size()) return std::unexpected(a + " requires a path");
            out.resource_dir = args[++i];
        } else if (a == "-h" || a == "--help") {
            return std::unexpected(std::string("usage: yvo-subsystem [--resource-dir PATH]"));
        } else {
            return std::unexpected("unknown argument: " + base::json::to_valid_utf8(a));
        }
    }
    return out;
}

std::string resolve_resource_dir(const Arguments& args) {
    if (args.resource_dir) return *args.resource_dir;
    if (const char* v = std::getenv("YVO_PROJECT_DIR")) return v;
    if (const char* v = std::getenv("QUOVANTA_RESOURCE_DIR")) return v;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec && std::filesystem::exists(cwd / ".codex", ec)) return cwd.string();
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) return self.parent_path().string();
    return ".";
}

base::Result<void> run_yvo_subsystem(const std::vector<std::string>& args) {
    base::async::Runtime runtime({.worker_threads = subsystems::protocol::worker_threads_from_environment(kWorkerVariable)});
    auto result = runtime.block_on(main_body(runtime.executor(), args));
    subsystems::protocol::standard_output().flush();
    return result;
}

}  // namespace quovanta::yvo_subsystem
