/*
 * Parses the command line and environment into a runtime directory, then relays between the
 * process's standard streams and the runtime found through that directory. Parsing yields either
 * options or a ready-made exit, so help, version and usage errors end the process before any
 * descriptor, thread or runtime is set up. Standard streams that epoll rejects are bridged by
 * copying threads, and the output thread is drained before the process returns its status.
 */
#include "mount-sql/src/bin/connector/connector.hpp"

#include "mount-sql/src/runtime/connector/connect.hpp"
#include "mount-sql/src/runtime/lifecycle/claim.hpp"

#include "base/async/runtime.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace mount_sql::bin::connector {

namespace {

std::string help_text(const Command& command) {
    std::string out = command.about + "\n\nUsage: " + command.program + " [OPTIONS]\n\nOptions:\n";
    for (const auto& o : command.options)
        out += "      " + o.flag + " <" + o.value_name + ">\n          [env: " + o.env + "=]\n";
    out += "  -h, --help\n          Print help\n  -V, --version\n          Print version\n";
    return out;
}

// Status 2 makes main print the text on stderr; only status 0 goes to stdout.
EarlyExit usage_error(const Command& command, const std::string& message) {
    return EarlyExit{2, "error: " + message + "\n\nUsage: " + command.program +
                            " [OPTIONS]\n\nFor more information, try '--help'.\n"};
}

// Whether epoll takes `fd` (pipes, sockets and terminals do; regular files
// and /dev/null do not).
bool pollable(int fd) {
    // The probe uses its own epoll instance, so closing it drops the registration and no input is
    // consumed. Failure to create the instance also counts as not pollable, which sends the stream
    // through a copying thread.
    const int poll = ::epoll_create1(EPOLL_CLOEXEC);
    if (poll < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    const bool ok = ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event) == 0;
    ::close(poll);
    return ok;
}

// Copies everything from `from` to `to` until `from` ends or a write fails,
// then closes both.
void pump(int from, int to) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A write may take fewer bytes than offered: of 5000 read, a first write of 3000 leaves
        // done at 3000, and the next offers the remaining 2000 from that offset.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A zero-length write ends the copy too, since retrying it could loop forever.
            if (w <= 0) {
                ::close(from);
                ::close(to);
                return;
            }
            done += w;
        }
    }
    ::close(from);
    ::close(to);
}

}  // namespace

// Appends to whatever options the command already holds, so applying it twice to one command would
// list the flag twice.
Command augment_args(Command command) {
    command.version = "0.1.2";
    command.about = "MCP over stdio for the running Quovanta Mount SQL subsystem";
    command.options.push_back({"runtime_dir", "--runtime-dir", "RUNTIME_DIR", "QUOVANTA_MOUNT_SQL_RUNTIME_DIR"});
    return command;
}

Command options_command() {
    return augment_args(Command{.name = "quovanta-mount-mcp", .program = "quovanta_mount_sql_mcp"});
}

// Arguments are handled left to right and the first one that ends parsing wins: help after a valid
// option still prints help, but help after an unknown argument is never reached.
std::variant<ConnectorOptions, EarlyExit> parse_options(const std::vector<std::string>& args) {
    const Command command = options_command();
    ConnectorOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg(args[i]);
        if (arg == "--help" || arg == "-h") return EarlyExit{0, help_text(command)};
        if (arg == "--version" || arg == "-V") return EarlyExit{0, command.name + " " + command.version + "\n"};
        const CommandOption* option = nullptr;
        std::optional<std::string> value;
        for (const auto& o : command.options) {
            if (arg == o.flag) {
                // The value stays unset here, which tells the code below to take it from the next
                // argument.
                option = &o;
            } else if (arg.starts_with(o.flag) && arg.size() > o.flag.size() && arg[o.flag.size()] == '=') {
                // With "--runtime-dir=/tmp/a" the flag is 13 characters, index 13 holds '=', and
                // the value starts at 14. "--runtime-dirs" fails the '=' test and is reported as
                // unexpected.
                option = &o;
                value = std::string(arg.substr(o.flag.size() + 1));
            }
        }
        if (option == nullptr) return usage_error(command, "unexpected argument '" + std::string(arg) + "' found");
        if (!value) {
            if (i + 1 >= args.size())
                return usage_error(command, "a value is required for '" + option->flag + " <" + option->value_name +
                                                ">' but none was supplied");
            // Advancing i consumes the value, so it isn't parsed as an option itself, even if it
            // begins with a dash.
            value = args[++i];
        }
        if (options.runtime_dir)
            return usage_error(command, "the argument '" + option->flag + " <" + option->value_name +
                                            ">' cannot be used multiple times");
        options.runtime_dir = std::move(*value);
    }
    // The option wins over its environment fallback.
    for (const auto& o : command.options) {
        const char* env = std::getenv(o.env.c_str());
        // An empty variable counts as unset.
        if (!options.runtime_dir && env != nullptr && *env != '\0') options.runtime_dir = env;
    }
    return options;
}

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto parsed = parse_options(args);
    if (auto* early = std::get_if<EarlyExit>(&parsed)) {
        std::fputs(early->text.c_str(), early->status == 0 ? stdout : stderr);
        std::fflush(stdout);
        return early->status;
    }
    const auto& options = std::get<ConnectorOptions>(parsed);
    // An agent that stops reading ends the relay with a write error (status
    // 1), not with a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // Standard streams epoll cannot watch (a regular file, /dev/null) are
    // served through a socket pair and a thread that copies.
    runtime::connector::AgentSide agent;
    std::thread input_pump, output_pump;
    if (!pollable(STDIN_FILENO)) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            agent.input_fd = pair[0];
            // The thread owns both descriptors it gets and closes them; dup keeps descriptor 0
            // itself open. End of input closes pair[1], which the relay's end sees as end of
            // stream.
            input_pump = std::thread(pump, ::dup(STDIN_FILENO), pair[1]);
            input_pump.detach();  // may wait on its read when the relay ends
        }
    }
    int output_end = -1;
    if (!pollable(STDOUT_FILENO)) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            agent.output_fd = output_end = pair[0];
            output_pump = std::thread(pump, pair[1], ::dup(STDOUT_FILENO));
        }
    }
    // Stays false if no runtime directory can be determined or if the relay fails, so both cases
    // share the message and status below.
    bool clean = false;
    {
        // One thread: the relay only waits on its streams, and every further
        // thread added a hand-off between threads to each line it relayed.
        base::async::Runtime runtime({.worker_threads = 1});
        auto folder = options.runtime_dir ? base::Result<std::string>(*options.runtime_dir)
                                          : runtime::lifecycle::default_runtime_dir();
        if (folder) {
            auto outcome = runtime.block_on(runtime::connector::connect_and_forward(*folder, agent));
            clean = outcome.has_value();
        }
        runtime.shutdown();
    }
    // Closing the relay's end gives the output thread end of file once it has copied the bytes
    // still queued. Joining before the close could wait forever, and returning without the join
    // could lose the last output.
    if (output_end >= 0) {
        ::close(output_end);
        output_pump.join();
    }
    if (clean) return 0;
    // The explicit length means the text needs no terminating null.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(FAILURE_SENTENCE.size()), FAILURE_SENTENCE.data());
    return 1;
}

}  // namespace mount_sql::bin::connector
