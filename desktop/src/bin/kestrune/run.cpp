#include "desktop/src/bin/kestrune/run.hpp"
#include "desktop/src/subsystems/ai/log_secrets.hpp"

#include "desktop/src/subsystems/ai/agent/session/bootstrap/login/browser.hpp"
#include "desktop/src/subsystems/ai/error.hpp"
#include "desktop/src/subsystems/ai/service.hpp"
#include "desktop/src/subsystems/protocol/line_writer.hpp"
#include "desktop/src/subsystems/protocol/stream_memory.hpp"
#include "desktop/src/subsystems/protocol/worker_threads.hpp"
#include "desktop/src/system/process/opener.hpp"

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quovanta::kestrune {

namespace fs = std::filesystem;
namespace json = mcp::json;
using base::async::Awaitable;

namespace {

constexpr const char* kDefaultFilter = "quovanta_lib=info";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<base::log::Level> level_of(std::string_view text) {
    auto parsed = base::log::Filter::parse(text, base::log::Level::Off);
    if (!parsed) return std::nullopt;
    return parsed->level_for("");
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

LogFilterChoice log_filter_choice(const char* variable_text) {
    if (!variable_text || !base::json::is_valid_utf8(variable_text)) return {kDefaultFilter};
    const std::string_view text = variable_text;
    if (text.empty()) return {"", false, true};
    LogFilterChoice out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto comma = text.find(',', at);
        const std::string_view piece = trim(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        at = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view target = eq == std::string_view::npos ? std::string_view() : trim(piece.substr(0, eq));
        const std::string_view level_text = eq == std::string_view::npos ? piece : trim(piece.substr(eq + 1));
        if (eq != std::string_view::npos && target.empty()) return {kDefaultFilter};
        auto level = level_of(level_text);
        if (!level || level_text.empty()) return {kDefaultFilter};
        // The program logs nothing finer than info.
        std::string shown(level_text);
        if (*level < base::log::Level::Info) {
            shown = "info";
            out.capped = true;
        }
        if (!out.spec.empty()) out.spec += ",";
        out.spec += eq == std::string_view::npos ? shown : std::string(target) + "=" + shown;
    }
    if (out.spec.empty()) out.off = true;
    return out;
}

void setup_logging() {
    base::log::init("", base::log::Level::Off);
    // Every line, whatever its source, with the known secrets masked.
    base::log::set_sinks({std::make_shared<subsystems::ai::MaskingSink>(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                                                                        subsystems::ai::known_secrets())});
    const LogFilterChoice choice = log_filter_choice(std::getenv(kLogVariable));
    if (choice.off) {
        base::log::set_filter(base::log::Filter(base::log::Level::Off));
        return;
    }
    auto filter = base::log::Filter::parse(choice.spec, base::log::Level::Off);
    base::log::set_filter(filter ? std::move(*filter) : base::log::Filter(base::log::Level::Off));
    if (choice.capped) std::fputs("warning: kestrune logs nothing finer than info; the log filter's debug and trace levels are read as info\n", stderr);
}

std::expected<Arguments, std::string> parse_arguments(const std::vector<std::string>& args) {
    Arguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") return std::unexpected(std::string("usage: kestrune [--resource-dir PATH]"));
        if (a == "--project-dir" || a == "--resource-dir") {
            if (i + 1 >= args.size()) return std::unexpected(a + " requires a path");
            out.project_dir = args[++i];
            continue;
        }
        return std::unexpected("unknown argument: " + base::json::to_valid_utf8(a));
    }
    return out;
}

fs::path choose_project_dir(const Arguments& args) {
    if (args.project_dir) return *args.project_dir;
    if (auto v = env("AI_PROJECT_DIR")) return *v;
    if (auto v = env("QUOVANTA_RESOURCE_DIR")) return *v;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec && fs::exists(cwd / ".codex", ec) && !ec) return cwd;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) return self.parent_path();
    return ".";
}

Awaitable<base::Result<void>> run_kestrune(std::vector<std::string> args) {
    setup_logging();
    auto parsed = parse_arguments(args);
    if (!parsed) co_return std::unexpected(base::text_error(parsed.error()));
    const fs::path project_dir = choose_project_dir(*parsed);
    const json::Value starting = json::object({{"event", "starting"}, {"subsystem", "ai"}});
    if (auto w = co_await subsystems::protocol::write_event_line(starting); !w) co_return w;

    const auto executor = co_await boost::asio::this_coro::executor;
    // Login pages open through the desktop's opener; a stuck opener is taken
    // as handed over after 10 s.
    subsystems::ai::agent::session::bootstrap::login::set_browser_opener([executor](std::string url) {
        return process::open_with_desktop(executor, base::async::steady_clock(), std::chrono::seconds(10), std::move(url));
    });
    subsystems::ai::ServiceOptions options;
    auto service = subsystems::ai::run_ai_service(project_dir, subsystems::ai::standard_input_source(), std::move(options));
    auto outcome = co_await std::move(service);
    subsystems::ai::agent::session::bootstrap::login::set_browser_opener({});
    if (outcome) co_return outcome;
    const json::Value error = json::object({{"event", "error"}, {"fatal", true}, {"message", outcome.error()->display()}});
    if (auto w = co_await subsystems::protocol::write_event_line(error); !w) co_return w;
    co_return outcome;
}

int main(int argc, char** argv) {
    subsystems::protocol::keep_stream_buffers_in_the_heap();
    // A supervisor that goes away must not end the program with SIGPIPE: the
    // failed write is reported and handled as such.
    ::signal(SIGPIPE, SIG_IGN);
    // The service relays lines between pipes and waits for processes; its
    // blocking work has a pool of its own.
    base::async::Runtime runtime({.worker_threads = subsystems::protocol::worker_threads_from_environment(kWorkerVariable, kRuntimeThreads)});
    auto result = runtime.block_on(run_kestrune(std::vector<std::string>(argv + 1, argv + argc)));
    subsystems::protocol::standard_output().flush();
    if (result) return 0;
    const std::string text = "Error: " + subsystems::ai::error_chain(*result.error()) + "\n";
    ssize_t ignored = ::write(2, text.data(), text.size());
    (void)ignored;
    return 1;
}

}  // namespace quovanta::kestrune
