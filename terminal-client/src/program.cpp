#include "terminal-client/src/program.hpp"

#include "terminal-client/src/session.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/cli/args.hpp"
#include "base/log/log.hpp"

#include <spdlog/sinks/basic_file_sink.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace brenvik {

namespace {

namespace async = base::async;

constexpr const char* kFilterVariable = "VOSTREL_LOG";

struct Arguments {
    std::string url;
    bool debug = false;
    // The longest a screen may stay in progress (a long host command).
    unsigned in_progress_minutes = 30;
};

std::string error_report(const base::Error& error) {
    std::string report = error.display();
    std::vector<std::string> causes;
    for (const base::Error* cause = error.source(); cause; cause = cause->source()) causes.push_back(cause->display());
    if (!causes.empty()) {
        report += "\n\nCaused by:";
        for (std::size_t i = 0; i < causes.size(); ++i)
            report += causes.size() == 1 ? "\n    " + causes[i] : fmt::format("\n    {}: {}", i, causes[i]);
    }
    return report + "\n";
}

// The folder of the dated log files: the user's data folder, "vostrel", "log".
std::optional<std::filesystem::path> data_folder() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::filesystem::path(x);
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

// The filter of the log file: each directive that parses; a bad one is
// named on standard error and skipped; none at all passes errors only.
base::log::Filter log_filter(std::string_view directives) {
    std::string valid;
    std::size_t start = 0;
    while (start <= directives.size()) {
        const std::size_t end = std::min(directives.find(',', start), directives.size());
        const std::string_view directive = directives.substr(start, end - start);
        start = end + 1;
        if (directive.empty()) continue;
        if (auto parsed = base::log::Filter::parse(directive, base::log::Level::Error); !parsed) {
            std::cerr << "ignoring `" << directive << "`: " << parsed.error() << "\n";
            continue;
        }
        if (!valid.empty()) valid += ",";
        valid += directive;
    }
    if (valid.empty()) return base::log::Filter(base::log::Level::Error);
    return base::log::Filter::parse(valid, base::log::Level::Error).value_or(base::log::Filter(base::log::Level::Error));
}

// 0 when logging is set up, else the exit status.
int set_up_logging() {
    if (std::getenv(kFilterVariable) == nullptr && ::setenv(kFilterVariable, "trace", 1) != 0) {
        std::cerr << "Failed to set " << kFilterVariable << "\n";
        return 101;
    }
    auto folder = data_folder();
    if (!folder) {
        std::cerr << "Failed to find the local data folder (HOME is not set)\n";
        return 101;
    }
    std::error_code ec;
    const auto log_folder = *folder / "vostrel" / "log";
    std::filesystem::create_directories(log_folder, ec);
    if (ec) {
        std::cerr << "Error: Failed to create the log folder " << log_folder.string() << ": " << ec.message() << "\n";
        return 1;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char name[40];
    std::strftime(name, sizeof name, "%Y-%m-%d-%H-%M-%S.log", &tm);
    try {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((log_folder / name).string(), false);
        base::log::set_filter(log_filter(std::getenv(kFilterVariable)));
        base::log::set_sinks({sink});
    } catch (const std::exception& e) {
        std::cerr << "Failed to open the log file: " << e.what() << "\n";
        return 101;
    }
    return 0;
}

async::Awaitable<base::Result<void>> run_main(Arguments arguments, int input_fd, std::uint16_t columns,
                                              std::uint16_t rows) {
    SessionOptions options;
    options.status_wait = std::chrono::minutes(arguments.in_progress_minutes);
    auto [sender, receiver] = async::channel<AppEvent>(options.queue_capacity);
    auto [reader_tx, reader_rx] = async::channel<ReaderEvent>(options.queue_capacity);
    auto shared = std::make_shared<Shared>();
    Surface surface(input_fd, STDOUT_FILENO, colour_depth_from_environment(), columns, rows);
    TerminalReader reader(input_fd, std::move(reader_tx));
    auto ex = co_await boost::asio::this_coro::executor;
    App app;
    app.event_task = async::spawn(async::unstranded(ex), run_event_sources(sender, std::move(reader_rx), shared, options));
    app.base_url = arguments.url;
    app.debug = arguments.debug;
    app.sender = sender;
    app.receiver = std::move(receiver);
    app.shared = shared;
    app.options = options;
    auto result = co_await run_app(app, surface);
    if (!result) {
        auto exited = co_await exit_app(app, surface);
        if (!exited) result = std::move(exited);
    }
    reader.stop();
    app.event_task.abort();
    co_return result;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "vostrel";
    {
        base::cli::Parser parser("Tavrik in the terminal");
        parser.name(program);
        parser.option("-u,--url", arguments.url, "Url to source").type_name("URL");
        parser.flag("-d,--debug", arguments.debug, "Enable debug mode");
        parser.option("--in-progress-minutes", arguments.in_progress_minutes,
                      "Longest wait for a screen the host keeps in progress")
            .type_name("MINUTES")
            .range(1u, 1440u);
        parser.help_flag("-h,--help", "Print help");
        auto version = parser.flag("-V,--version").description("Print version");
        if (auto stop = parser.parse(argc, argv)) return stop->help ? 0 : 2;
        if (version.count() > 0) {
            std::cout << "brenvik 0.1.0\n";
            return 0;
        }
        if (arguments.url.empty()) return parser.stop_missing("--url", std::cout, std::cerr), 2;
    }
    if (arguments.debug) {
        if (int status = set_up_logging(); status != 0) return status;
    } else {
        // Nothing is logged anywhere: no library line may land on the screen.
        base::log::set_filter(base::log::Filter(base::log::Level::Off));
    }
    // The terminal is opened by name, so that redirected input does not matter.
    int input_fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (input_fd < 0) input_fd = STDIN_FILENO;
    auto size = terminal_size(STDOUT_FILENO);
    if (!size) {
        std::cerr << "Error: Failed to read the size of the terminal\n";
        return 1;
    }
    std::optional<async::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << "\n";
        return 101;
    }
    auto result = runtime->block_on(run_main(arguments, input_fd, size->first, size->second));
    runtime->shutdown();
    if (!result) {
        std::cerr << "Error: " << error_report(*result.error());
        return 1;
    }
    return 0;
}

}  // namespace brenvik
