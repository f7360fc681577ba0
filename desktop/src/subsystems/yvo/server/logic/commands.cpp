// Child programs of the environment manager: the PC commands of the pages
// (one simple command through /bin/sh -c, every word single-quoted, so that
// no separator, redirection, pipe, substitution or glob acts), and the
// opener that hands a path or URL to the desktop (xdg-open). Children get
// /dev/null as standard input (never the subsystem protocol's), a process
// group of their own, and die with this program.
#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"

#include "base/async/deadline.hpp"
#include "base/async/task.hpp"
#include "base/json/writer.hpp"
#include "desktop/src/system/process/opener.hpp"
#include "platform/src/process/child.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdlib>

namespace quovanta::yvo::logic {

namespace asio = boost::asio;
namespace process = platform::process;

namespace {

std::string after_last_cmd(std::string_view text) {
    const auto at = text.rfind("cmd=");
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(at + 4));
}

std::string collapse_backslashes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
    }
    return out;
}

// Reads one pipe to its end, keeping at most `limit` bytes.
Awaitable<std::pair<std::string, bool>> drain_pipe(base::UniqueFd fd, std::size_t limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor pipe(ex, fd.release());
    std::string kept;
    bool truncated = false;
    char buffer[16384];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) base::async::throw_aborted();
        if (ec || n == 0) break;
        const std::size_t room = limit > kept.size() ? limit - kept.size() : 0;
        if (n > room) truncated = true;
        kept.append(buffer, std::min(n, room));
    }
    co_return std::pair{std::move(kept), truncated};
}

// Reaps a child nobody waits for.
Awaitable<void> reap(std::shared_ptr<process::Child> child) { (void)co_await process::wait_exit(*child); }

std::string output_text(std::pair<std::string, bool> out) {
    std::string text = base::json::to_valid_utf8(out.first);
    if (out.second) text += "\n(output truncated)";
    return text;
}

}  // namespace

std::string shell_command(std::string_view text) {
    return process::quote_simple_command(collapse_backslashes(after_last_cmd(text)));
}

Awaitable<Outcome> run_pc_command(server::ServerState& state, models::Info info, std::optional<std::string> conn_id) {
    process::SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", shell_command(info.cmd.value_or(""))};
    options.environment = {{"QUOVANTA_COOKIE", info.cookie.value_or("")}, {"QUOVANTA_CONN_ID", conn_id.value_or("")}};
    options.stdin_mode = process::StreamMode::Null;
    const bool wait = info.wait.value_or(false);
    if (!wait) options.stdout_mode = options.stderr_mode = process::StreamMode::Null;
    auto started = process::spawn(options);
    if (!started) co_return Outcome{false, "Error: " + started.error()->display()};
    auto child = std::make_shared<process::Child>(std::move(*started));
    if (!wait) {
        base::async::spawn(state.executor, reap(child));
        co_return Outcome{true, ""};
    }
    const std::size_t limit = state.config.limits.command_output;
    auto out = base::async::spawn(state.executor, drain_pipe(std::move(child->stdout_fd), limit));
    auto err = base::async::spawn(state.executor, drain_pipe(std::move(child->stderr_fd), limit));
    auto status = co_await process::wait_exit(*child);
    auto out_text = co_await out.join();
    auto err_text = co_await err.join();
    if (!status) co_return Outcome{false, "Error: " + status.error()->display()};
    if (!out_text || !err_text) co_return Outcome{false, "Error: the command's output could not be read"};
    if (status->success()) co_return Outcome{true, output_text(std::move(*out_text))};
    std::string message = output_text(std::move(*err_text));
    if (message.empty() && status->signal) message = "terminated by signal " + std::to_string(*status->signal);
    co_return Outcome{false, std::move(message)};
}

server::Opener default_opener(server::ServerState& state) {
    auto* s = &state;
    return [s](std::string target) -> Awaitable<std::optional<std::string>> {
        co_return co_await quovanta::process::open_with_desktop(s->executor, s->clock(), s->config.limits.opener_wait,
                                                      std::move(target));
    };
}

}  // namespace quovanta::yvo::logic
