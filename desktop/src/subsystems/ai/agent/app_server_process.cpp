#include "desktop/src/subsystems/ai/agent/app_server_process.hpp"

#include "desktop/src/subsystems/ai/agent/app_lines.hpp"

#include "desktop/src/subsystems/ai/agent/session/files/paths.hpp"
#include "desktop/src/subsystems/ai/error.hpp"
#include "desktop/src/subsystems/protocol/line_writer.hpp"

#include "base/async/select.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace quovanta::subsystems::ai::agent::app_server_process {

namespace asio = boost::asio;
namespace json = mcp::json;
namespace fs = std::filesystem;
using base::async::Awaitable;

namespace {

constexpr const char* kProcessLog = "quovanta_lib::subsystems::ai::agent::app_server_process";
constexpr const char* kAppServerLog = "codex-app-server";
// A descendant that left the process group may hold an output pipe open;
// the readers get this long after the reap before they are stopped.
constexpr base::async::Duration kReaderGrace = std::chrono::milliseconds(200);

std::string_view direction_name(Direction d) { return d == Direction::Sent ? "sent" : "received"; }
std::string_view peer_name(Peer p) { return p == Peer::AgentClient ? "agent-client" : "codex-app-server"; }

const json::Value* text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->is_string() ? m : nullptr;
}

SessionEvent app_event(SessionEvent::Kind kind) {
    SessionEvent e;
    e.kind = kind;
    return e;
}

// Hands the complete lines to the session, a run (at most kAppRunLines
// lines) at a time, each run holding a place of the read-ahead; false once
// the session has gone.
Awaitable<bool> post_lines(std::vector<session::LineRun>& runs, base::async::Semaphore& places, EventSender& events) {
    for (auto& run : runs) {
        SessionEvent e = app_event(SessionEvent::Kind::AppLines);
        // A free place is taken at once (no trip through the scheduler).
        if (auto free = places.try_acquire()) e.place = std::move(*free);
        else e.place = co_await places.acquire();
        e.lines = std::move(run);
        if (!events.try_send(std::move(e))) co_return false;
    }
    runs.clear();
    co_return true;
}

// The app server's output pipe holds this much, and once a read has filled
// the first, smaller buffer a read takes up to as much: a streaming app
// server goes on writing while the session is busy, instead of the two
// waking each other for every 64 KiB (the default), and an idle session
// keeps the small buffer. Where the system refuses (its per-user allowance
// of pipe memory is spent) the pipe keeps its size.
constexpr int kAppPipeBytes = 256 << 10;
constexpr std::size_t kFirstReadBytes = 64 << 10;

Awaitable<void> pump_stdout(base::UniqueFd fd, EventSender events) {
    auto ex = co_await asio::this_coro::executor;
    (void)::fcntl(fd.get(), F_SETPIPE_SZ, kAppPipeBytes);
    asio::posix::stream_descriptor pipe(ex, fd.release());
    base::async::Semaphore places(session::kAppRunsAhead);
    LineSplitter splitter(session::kAppRunLines);
    std::vector<session::LineRun> lines;
    std::size_t block_size = kFirstReadBytes;
    std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(block_size);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(block.get(), block_size), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) base::async::throw_aborted();
        const bool end = ec == asio::error::eof || (!ec && n == 0);
        std::optional<std::string> failure;
        bool viewed = false;
        if (!ec && n > 0) failure = splitter.feed(block, n, lines, viewed);
        else if (end) failure = splitter.finish(lines);
        // The runs keep a buffer their lines lie in: the next read gets
        // another (one that filled the first, smaller one gets a larger one).
        const bool grow = !ec && n == block_size && block_size < static_cast<std::size_t>(kAppPipeBytes);
        if (grow) block_size = kAppPipeBytes;
        if (viewed || grow) block = std::make_shared_for_overwrite<char[]>(block_size);
        auto posted = post_lines(lines, places, events);
        if (!co_await std::move(posted)) co_return;
        if (failure || (ec && !end)) {
            SessionEvent e = app_event(SessionEvent::Kind::AppReadFailed);
            e.error = failure ? base::io_error(base::IoErrorKind::InvalidData, *failure)
                              : base::box<base::IoError>(base::IoError::from_error_code(ec));
            (void)events.try_send(std::move(e));
            co_return;
        }
        if (end) {
            (void)events.try_send(app_event(SessionEvent::Kind::AppEnded));
            co_return;
        }
    }
}

Awaitable<void> read_stderr(base::UniqueFd fd) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor pipe(ex, fd.release());
    LineSplitter splitter;
    std::vector<session::LineRun> lines;
    constexpr std::size_t kBlockSize = 8192;
    const std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(kBlockSize);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(block.get(), kBlockSize), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) base::async::throw_aborted();
        const bool end = ec == asio::error::eof || (!ec && n == 0);
        std::optional<std::string> failure;
        bool viewed = false;  // the lines are logged and let go before the next read
        if (!ec && n > 0) failure = splitter.feed(block, n, lines, viewed);
        else if (end) failure = splitter.finish(lines);
        for (const auto& run : lines)
            for (std::size_t i = 0; i < run.size(); ++i) QV_WARN(kAppServerLog, "", {"line", std::string(run.line(i))});
        lines.clear();
        if (failure || (ec && !end)) {
            QV_WARN(kAppServerLog, "failed reading stderr", {"error", failure ? *failure : ec.message()});
            co_return;  // the pipe closes with `pipe`, so later writes fail rather than wait
        }
        if (end) co_return;
    }
}

}  // namespace

base::BoxedError app_read_error(const char* context, base::BoxedError cause) {
    if (cause && cause->display() == kTooLongRead) return ai_error(kLineTooLong);
    return ai_error(context, std::move(cause));
}

std::string protocol_message_type(const json::Value& message) {
    if (!message.is_object()) return "unknown";
    for (const char* key : {"type", "method", "event"})
        if (const json::Value* m = text_member(message, key)) return m->as_string();
    if (message.get("result")) return "response";
    if (message.get("error")) return "error";
    return "unknown";
}

void log_protocol_message(Direction direction, Peer peer, const json::Value& message) {
    if (!base::log::enabled(base::log::Level::Info, kProcessLog)) return;
    const json::Value* id = message.get("id");
    QV_INFO(kProcessLog, "YVO protocol message", {"direction", direction_name(direction)}, {"peer", peer_name(peer)},
            {"message_type", protocol_message_type(message)}, {"message_id", id ? json::write_compact(*id) : std::string()});
}

void log_protocol_members(Direction direction, Peer peer, const base::json::ObjectMembers& message) {
    if (!base::log::enabled(base::log::Level::Info, kProcessLog)) return;
    std::string type = "unknown";
    if (auto t = message.string("type")) type = std::move(*t);
    else if (auto m = message.string("method")) type = std::move(*m);
    else if (auto e = message.string("event")) type = std::move(*e);
    else if (message.find("result")) type = "response";
    else if (message.find("error")) type = "error";
    std::string id;
    if (const auto* member = message.find("id"))
        if (auto value = json::read(member->text)) id = json::write_compact(*value);
    QV_INFO(kProcessLog, "YVO protocol message", {"direction", direction_name(direction)}, {"peer", peer_name(peer)},
            {"message_type", type}, {"message_id", id});
}

void log_protocol_text(Direction direction, Peer peer, std::string_view text) {
    if (!base::log::enabled(base::log::Level::Info, kProcessLog)) return;
    auto value = json::read(text);
    if (value) {
        log_protocol_message(direction, peer, *value);
        return;
    }
    QV_INFO(kProcessLog, "YVO protocol message", {"direction", direction_name(direction)}, {"peer", peer_name(peer)},
            {"message_type", "non-json"});
}

base::Result<void> check_session_env(const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) {
        if (name.empty() || name.find('\0') != std::string::npos || name.find('=') != std::string::npos)
            return std::unexpected(ai_error("session environment variable names must be nonempty and contain neither NUL nor '='"));
        if (value.find('\0') != std::string::npos) return std::unexpected(ai_error("session environment variable values must not contain NUL"));
        if (std::find(std::begin(kAllowedEnvNames), std::end(kAllowedEnvNames), name) == std::end(kAllowedEnvNames))
            return std::unexpected(ai_error("session environment variable " + name + " is not allowed"));
    }
    return {};
}

std::string session_search_path(const fs::path& bin_dir, const std::optional<std::string>& path) {
    const std::string own = path.value_or("");
    const std::string dir = bin_dir.native();
    if (dir.empty() || dir.find(':') != std::string::npos) return own;
    if (!path) return dir;
    return dir + ":" + own;
}

std::vector<std::pair<std::string, std::string>> session_environment(const SpawnRequest& request) {
    std::vector<std::pair<std::string, std::string>> out(request.env.begin(), request.env.end());
    out.emplace_back("CODEX_HOME", request.codex_home.native());
    const char* own_path = std::getenv("PATH");
    out.emplace_back("PATH", session_search_path(request.bin_dir, own_path ? std::optional<std::string>(own_path) : std::nullopt));
    if (request.api_key) out.emplace_back("OPENAI_API_KEY", std::string(request.api_key->view()));
    if (request.client_uuid) out.emplace_back("CLIENT_UUID", *request.client_uuid);
    out.emplace_back("QUOVANTA_ARTIFACT_BASE_URL", request.artifact_base_url);
    return out;
}

AppServerProcess::AppServerProcess(platform::process::Child child, platform::process::GroupGuard guard, base::async::Executor executor,
                                   base::async::Clock& clock)
    : child_(std::move(child)), guard_(std::move(guard)), executor_(std::move(executor)), clock_(clock) {}

namespace {
Awaitable<void> reap_later(std::shared_ptr<platform::process::Child> child) { (void)co_await platform::process::wait_exit(*child); }
}  // namespace

AppServerProcess::~AppServerProcess() {
    if (!reaped_ && child_.pid > 0) {
        // The session was torn down without its clean-up (the service is
        // failing): the group still goes, and the child is reaped when it
        // has ended.
        platform::process::signal_group(child_.pid, SIGKILL);
        for (auto* process : {&child_, &guard_.process}) {
            auto done = platform::process::try_wait(*process);
            if (done && !*done) base::async::spawn(executor_, reap_later(std::make_shared<platform::process::Child>(std::move(*process))));
        }
    }
    if (stdout_reader_.valid()) stdout_reader_.abort();
    if (stderr_reader_.valid()) stderr_reader_.abort();
}

base::Result<std::unique_ptr<AppServerProcess>> AppServerProcess::spawn(const SpawnRequest& request, base::async::Executor executor,
                                                                        EventSender events, base::async::Clock& clock,
                                                                        std::optional<session::SessionEnd> end) {
    platform::process::SpawnOptions options;
    options.program = request.program;
    options.arguments = {"--listen", "stdio://"};
    options.working_directory = request.working_dir.native();
    auto environment = session_environment(request);
    options.environment = std::move(environment);
    auto started = platform::process::spawn(options);
    for (auto& [name, value] : options.environment) base::secure_wipe(value.data(), value.size());
    if (!started) return std::unexpected(ai_error("failed to spawn " + request.program, started.error()));
    if (started->stdin_fd.get() < 0) return std::unexpected(ai_error("child stdin was not piped"));
    if (started->stdout_fd.get() < 0) return std::unexpected(ai_error("child stdout was not piped"));
    if (started->stderr_fd.get() < 0) return std::unexpected(ai_error("child stderr was not piped"));
    auto guard = platform::process::guard_group(started->pid);
    if (!guard) {
        platform::process::signal_group(started->pid, SIGKILL);
        base::async::spawn(executor, reap_later(std::make_shared<platform::process::Child>(std::move(*started))));
        return std::unexpected(ai_error("failed to spawn " + request.program, guard.error()));
    }
    std::unique_ptr<AppServerProcess> process(new AppServerProcess(std::move(*started), std::move(*guard), executor, clock));
    process->end_ = std::move(end);
    process->stdin_ = std::make_unique<asio::posix::stream_descriptor>(executor, process->child_.stdin_fd.release());
    const auto readers = base::async::unstranded(executor);
    process->stdout_reader_ = base::async::spawn(readers, pump_stdout(std::move(process->child_.stdout_fd), std::move(events)));
    process->stderr_reader_ = base::async::spawn(readers, read_stderr(std::move(process->child_.stderr_fd)));
    return process;
}

Awaitable<base::Result<void>> AppServerProcess::send(const json::Value& message) {
    log_protocol_message(Direction::Sent, Peer::CodexAppServer, message);
    std::string line = json::write_compact(message);
    line.push_back('\n');
    if (!stdin_) co_return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "the app server's input is closed"));
    // Messages for the page held back for a run go out before this write,
    // which may wait for the app server.
    protocol::standard_output().wake();
    boost::system::error_code ec;
    if (!end_) {
        auto [written, n] = co_await asio::async_write(*stdin_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
        ec = written;
    } else {
        // What the pipe takes now is written at once; only a write that has
        // to wait for the app server races the session's end, so that an app
        // server that stopped reading does not hold the session once it is
        // told to end.
        std::size_t at = 0;
        stdin_->non_blocking(true, ec);
        while (!ec && at < line.size()) at += stdin_->write_some(asio::buffer(line.data() + at, line.size() - at), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto write = asio::async_write(*stdin_, asio::buffer(line.data() + at, line.size() - at), asio::as_tuple(asio::use_awaitable));
            auto outcome = co_await base::async::first_of(std::move(write), end_->wait_for([](bool ended) { return ended; }));
            if (outcome.index() == 1) {
                // Part of the line may have gone: nothing more is written.
                stdin_.reset();
                co_return std::unexpected(ai_error(kSessionEndedWriting));
            }
            ec = std::get<0>(std::get<0>(outcome));
        }
    }
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
    if (ec) co_return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
    co_return base::Result<void>{};
}

Awaitable<void> AppServerProcess::terminate_and_wait() {
    if (reaped_) co_return;
    platform::process::signal_group(child_.pid, SIGKILL);
    (void)co_await platform::process::wait_exit(child_);
    (void)co_await platform::process::wait_exit(guard_.process);
    reaped_ = true;
    guard_.keep_alive = base::UniqueFd();
    stdin_.reset();
    for (auto* reader : {&stdout_reader_, &stderr_reader_}) {
        if (!reader->valid()) continue;
        auto joined = reader->join();
        auto grace = clock_.sleep_for(kReaderGrace);
        auto outcome = co_await base::async::first_of(std::move(joined), std::move(grace));
        if (outcome.index() == 1) reader->abort();
    }
}

}  // namespace quovanta::subsystems::ai::agent::app_server_process
