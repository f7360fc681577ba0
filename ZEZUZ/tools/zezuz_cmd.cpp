// zezuz-cmd: signs on to a ZID i host, runs one CL command on the remote-command
// server and prints the command's messages and return code.
//
//   ZEZUZ_PASSWORD=... zezuz-cmd --host h --user u "CRTLIB LIB(DEMO)"
//
// Exit status: 0 when the command's return code is 0 (and for --help), 2 when
// the host ran the command and it failed, 1 when the command line was wrong,
// the host could not be reached or refused us, or did not answer in time.

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include "base/async/deadline.hpp"
#include "base/cli/args.hpp"
#include "base/log/log.hpp"
#include "base/secret_input.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

namespace asio = boost::asio;

struct Options {
    std::string host;
    std::string user;
    std::optional<std::uint16_t> signon_port;
    std::optional<std::uint16_t> command_port;
    bool tls = false;
    std::string tls_ca;
    std::string command;
    unsigned command_timeout = 300;
};

// The password when ZEZUZ_PASSWORD was not set: one line from standard input,
// read byte by byte with echo off on a terminal. Bounded: a ZID i password is
// far shorter than 1,024 bytes.
base::Result<base::SecureString> read_password() {
    return base::read_secret_line(STDIN_FILENO, STDERR_FILENO, "ZID i password: ", 1024);
}

int report(const base::Error& error, const std::string& host) {
    const auto r = zezuz::error::describe_error(error, host);
    std::fprintf(stderr, "error [%s]: %s\n  %s\n", r.code.c_str(), r.message.c_str(), r.detail.c_str());
    return 1;
}

// A wait that ran out: headed as such, not as a failure to connect.
int report_timeout(const std::string& text) {
    std::fprintf(stderr, "error [timeout]: %s\n", text.c_str());
    return 1;
}

asio::awaitable<int> run(Options options, base::SecureString password) {
    namespace conn = zezuz::connection;
    conn::TlsConfigPtr tls;
    if (options.tls) {
        std::optional<std::string> pem;
        if (!options.tls_ca.empty()) {
            std::ifstream in(options.tls_ca, std::ios::binary);
            if (!in) co_return report(base::IoError::from_errno(errno), options.host);
            // A CA bundle is small; refuse anything absurd before reading it.
            in.seekg(0, std::ios::end);
            if (in.tellg() > 16 * 1024 * 1024)
                co_return report(base::TextError("TLS CA bundle is larger than 16 MiB"), options.host);
            in.seekg(0);
            std::stringstream s;
            s << in.rdbuf();
            pem = s.str();
        }
        auto config = conn::tls::build_client_config(pem);
        if (!config) co_return report(zezuz::error::from_io_error(config.error()), options.host);
        tls = *config;
    }
    auto ports =
        conn::service_ports(tls, options.signon_port, options.command_port, std::nullopt, !options.tls_ca.empty());
    if (!ports) co_return report(zezuz::error::from_io_error(ports.error()), options.host);

    auto context =
        co_await zezuz::authentication::connect_signon(options.host, options.user, std::move(password), *ports);
    if (!context) co_return report(context.error(), options.host);

    namespace rc = zezuz::remote_command;
    auto& clock = base::async::steady_clock();
    // Nothing waits forever: the connect has the sign-on's budget, the command its own.
    auto channel = co_await base::async::timeout(clock, zezuz::authentication::kSignonBudget,
                                                 rc::channel::connect(*context, ports->command_port));
    if (!channel)
        co_return report_timeout("The remote-command server of " + options.host + " did not answer within " +
                                 zezuz::authentication::describe_budget(zezuz::authentication::kSignonBudget) + ".");
    if (!*channel) co_return report(channel->error(), options.host);

    auto frame = co_await base::async::timeout(clock, std::chrono::seconds(options.command_timeout),
                                               rc::channel::run_command(**channel, options.command));
    if (!frame)
        co_return report_timeout("No reply to the command within " + std::to_string(options.command_timeout) +
                                 " seconds; its outcome on the host is unknown. Do not automatically retry.");
    if (!*frame) co_return report(frame->error(), options.host);
    auto& channel_ref = **channel;
    auto result = rc::protocol::parse_run_command_reply(**frame, channel_ref.job_ccsid());
    if (!result) co_return report(zezuz::error::from_string(result.error()), options.host);

    // Immediate messages carry no message id.
    for (const auto& m : result->messages) {
        if (m.id.empty()) std::printf("%s\n", m.text.c_str());
        else std::printf("%s: %s\n", m.id.c_str(), m.text.c_str());
    }
    std::printf("return code: %u\n", static_cast<unsigned>(result->return_code));
    std::fflush(stdout);

    if (auto ended = co_await rc::channel::end_job(std::move(channel_ref)); !ended) report(ended.error(), options.host);
    co_return result->return_code == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The password leaves the environment before anything else runs, and the
    // process holding it is kept out of core images and same-user tracers.
    std::optional<base::SecureString> password = base::take_environment_secret("ZEZUZ_PASSWORD");
    base::keep_secrets_out_of_dumps();
    Options options;
    base::cli::Parser app{"Signs on to a ZID i host, runs one CL command and prints its messages and return code."};
    app.option("--host", options.host, "Host name or address").envname("ZEZUZ_HOST").required();
    app.option("--user", options.user, "User profile").envname("ZEZUZ_USER").required();
    app.option("--signon-port", options.signon_port, "Sign-on server port (8476, TLS 9476)")
        .envname("ZEZUZ_SIGNON_PORT");
    app.option("--command-port", options.command_port, "Remote-command server port (8475, TLS 9475)")
        .envname("ZEZUZ_COMMAND_PORT");
    app.flag("--tls", options.tls, "Use TLS").envname("ZEZUZ_TLS");
    app.option("--tls-ca", options.tls_ca, "PEM bundle of trusted CAs (default: the system store)")
        .envname("ZEZUZ_TLS_CA");
    app.option("--command-timeout", options.command_timeout, "Seconds to wait for the command's reply")
        .envname("ZEZUZ_COMMAND_TIMEOUT")
        .range(1u, 86400u);
    app.option("command", options.command, "The CL command").required();
    // CLI11's own exit codes (104-109 for usage errors) are not this
    // program's statuses: help is 0, every usage error 1.
    if (auto stop = app.parse(argc, argv)) return stop->help ? 0 : 1;
    // Log lines go to standard error; the filter comes from ZEZUZ_LOG (default warn).
    base::log::init("ZEZUZ_LOG", base::log::Level::Warn);

    if (!password) {
        auto typed = read_password();
        if (!typed) {
            std::fprintf(stderr, "error: cannot read the password: %s\n", typed.error()->display().c_str());
            return 1;
        }
        password = std::move(*typed);
    }
    asio::io_context io;
    int status = 1;
    asio::co_spawn(io, run(std::move(options), std::move(*password)), [&](std::exception_ptr e, int s) {
        if (e) {
            std::fprintf(stderr, "error: internal failure\n");
            status = 1;
        } else {
            status = s;
        }
    });
    io.run();
    return status;
}
