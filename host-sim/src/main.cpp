// host-sim: the simulated ZID i host. Starts the registered host servers on
// loopback, prints one JSON line with the bound ports on standard output and
// runs until SIGINT or SIGTERM.

#include "host-sim/src/cl/command_objects.hpp"
#include "host-sim/src/config/config.hpp"
#include "host-sim/src/debugger/world.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/net/listener.hpp"
#include "host-sim/src/programs/program_objects.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/unit_of_work.hpp"
#include "host-sim/src/state/seed.hpp"
#include "host-sim/src/state/undo_log.hpp"

#include "base/cli/args.hpp"
#include "base/open_files.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "host-sim: %s\n", message.c_str());
    return 2;
}

bool split_pair(const std::string& text, char sep, std::string& a, std::string& b) {
    auto at = text.find(sep);
    if (at == std::string::npos || at == 0) return false;
    a = text.substr(0, at);
    b = text.substr(at + 1);
    return true;
}

// The NAME:PASSWORD lines of a --user-file; blank lines are skipped. Bounded
// before it is read: a user file is a short list.
std::expected<std::vector<std::string>, std::string> read_user_file(const std::string& path) {
    constexpr std::uintmax_t kMaxBytes = 1 << 20;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected("--user-file " + path + ": " + ec.message());
    if (size > kMaxBytes) return std::unexpected("--user-file " + path + " is larger than 1 MiB");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("--user-file " + path + ": cannot be read");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    base::cli::Parser app{"Simulated ZID i host servers"};
    std::string config_path;
    std::optional<std::string> listen, tls_cert, tls_key, database, ifs_root, log_level;
    std::optional<int> password_level, job_ccsid, signon_level, command_level, file_level, control_port;
    std::vector<std::string> ports, tls_ports, users;
    app.option("-c,--config", config_path, "JSON configuration file");
    app.option("--listen", listen, "Listen address (default 127.0.0.1)");
    app.option("--port", ports, "Server port as name=port (0 = any free port)");
    app.option("--tls-port", tls_ports, "TLS server port as name=port");
    app.option("--control-port", control_port, "Control endpoint port").range(0, 65535);
    app.option("--password-level", password_level, "Password level 0-3").range(0, 3);
    app.option("--job-ccsid", job_ccsid, "Job CCSID").range(1, 65535);
    app.option("--signon-datastream-level", signon_level, "Sign-on server datastream level").range(0, 65535);
    app.option("--command-datastream-level", command_level, "Remote-command server datastream level").range(0, 65535);
    app.option("--file-datastream-level", file_level, "File server datastream level").range(0, 65535);
    app.option("--user", users, "User profile as NAME:PASSWORD");
    std::vector<std::string> user_files;
    app.option("--user-file", user_files,
               "File of user profiles, one NAME:PASSWORD a line (keeps passwords out of the command line)");
    app.option("--tls-cert", tls_cert, "TLS certificate chain (PEM)");
    app.option("--tls-key", tls_key, "TLS private key (PEM)");
    app.option("--database", database, "SQLite file of the QSYS state (default in memory)");
    app.option("--ifs-root", ifs_root, "Directory served as the IFS root");
    app.option("--log-level", log_level, "trace, debug, info, warn, error, off");
    if (auto stop = app.parse(argc, argv)) return stop->status;

    hostsim::config::Config config;
    if (!config_path.empty()) {
        auto loaded = hostsim::config::load_config(config_path);
        if (!loaded) return fail(loaded.error());
        config = std::move(*loaded);
    }
    if (listen) config.listen_address = *listen;
    for (const auto& p : ports) {
        std::string name, port;
        if (!split_pair(p, '=', name, port)) return fail("--port expects name=port");
        config.ports[name] = static_cast<std::uint16_t>(std::stoul(port));
    }
    for (const auto& p : tls_ports) {
        std::string name, port;
        if (!split_pair(p, '=', name, port)) return fail("--tls-port expects name=port");
        config.tls_ports[name] = static_cast<std::uint16_t>(std::stoul(port));
    }
    if (control_port) config.control_port = static_cast<std::uint16_t>(*control_port);
    if (password_level) config.password_level = *password_level;
    if (job_ccsid) config.job_ccsid = static_cast<std::uint32_t>(*job_ccsid);
    if (signon_level) config.signon_datastream_level = static_cast<std::uint16_t>(*signon_level);
    if (command_level) config.command_datastream_level = static_cast<std::uint16_t>(*command_level);
    if (file_level) config.file_datastream_level = static_cast<std::uint16_t>(*file_level);
    for (const auto& path : user_files) {
        auto lines = read_user_file(path);
        if (!lines) return fail(lines.error());
        users.insert(users.end(), lines->begin(), lines->end());
    }
    for (const auto& u : users) {
        hostsim::config::User user;
        if (!split_pair(u, ':', user.name, user.password))
            return fail("--user and --user-file lines expect NAME:PASSWORD");
        for (auto& c : user.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        config.users.push_back(std::move(user));
    }
    if (tls_cert) config.tls_certificate = *tls_cert;
    if (tls_key) config.tls_private_key = *tls_key;
    if (database) config.database = *database;
    if (ifs_root) config.ifs_root = *ifs_root;
    if (log_level) config.log_level = *log_level;
    if (auto ok = hostsim::config::validate(config); !ok) return fail(ok.error());

    auto logger = spdlog::stderr_color_mt("host-sim");
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::from_str(config.log_level));

    // Each connection holds a few descriptors: take all the system allows
    // before the connection limit is worked out from them.
    if (const auto raised = base::raise_open_file_limit(); raised.refused != 0)
        spdlog::warn("cannot raise the open-file limit from {}: {}", raised.before, std::strerror(raised.refused));

    auto state = hostsim::state::State::open(config.database);
    if (!state) return fail(state.error());
    (*state)->set_limits(hostsim::state::StatementLimits{
        config.value_bytes, std::chrono::milliseconds(config.lock_wait_milliseconds)});
    // Rows, tables and members left changed by units of work that a stop of
    // the earlier run cut (a kill) go back before any job starts. The
    // dialect's functions come first: the data files' triggers that check
    // each value a row takes back call them.
    {
        auto lock = (*state)->lock();
        hostsim::sql::ensure_schema(**state);
    }
    (void)hostsim::state::UndoLog::undo_left_by_ended_host((*state)->db());
    (void)hostsim::sql::roll_back_units_of_ended_host(**state);
    // The tables of the earlier run's QTEMPs (gone with their jobs) go now:
    // job numbers start again, and a new job's QTEMP must not find an old
    // job's table of the same number (SQL0601).
    hostsim::sql::prepare(**state);
    // The configured libraries and the command and program objects go in as
    // one transaction: one commit instead of one per object, at every start.
    if (auto begun = (*state)->exec("BEGIN"); !begun) return fail(begun.error());
    if (auto seeded = hostsim::state::seed(**state, config); !seeded) return fail(seeded.error());
    hostsim::cl::seed_command_objects(**state);
    hostsim::programs::seed_program_objects(**state);
    if (auto committed = (*state)->exec("COMMIT"); !committed) return fail(committed.error());
    std::optional<std::filesystem::path> temporary_ifs;
    if (!config.ifs_root) {
        // Without a configured root the IFS is a fresh temporary directory,
        // removed again when the host stops.
        auto pattern = (std::filesystem::temp_directory_path() / "host-sim-ifs-XXXXXX").string();
        if (::mkdtemp(pattern.data())) config.ifs_root = pattern;
        if (config.ifs_root) temporary_ifs = *config.ifs_root;
    }
    if (config.ifs_root) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(*config.ifs_root) / "tmp", ec);
        if (ec) return fail("cannot create ifsRoot " + *config.ifs_root + ": " + ec.message());
        (*state)->set_ifs_root(*config.ifs_root);
    }

    boost::asio::io_context io;
    hostsim::Host host(io, std::move(config), std::move(*state));
    if (auto debugged = hostsim::debugger::load_world(host); !debugged) return fail(debugged.error());
    if (host.config.tls_certificate) {
        auto tls = hostsim::net::TlsContext::open(*host.config.tls_certificate, *host.config.tls_private_key);
        if (!tls) return fail(tls.error());
        host.tls = std::move(*tls);
    }

    auto bound = hostsim::net::start_listeners(host);
    if (!bound) return fail(bound.error());

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

    std::cout << hostsim::net::ready_line(*bound) << std::endl;
    spdlog::info("host-sim ready");
    io.run();
    // Statements that run now end at once, so every connection's thread can.
    host.state->stop_statements();
    // Connections end with the host; their threads are gone before the IFS is.
    host.connections.stop_all();
    if (temporary_ifs) {
        std::error_code ec;
        std::filesystem::remove_all(*temporary_ifs, ec);
    }
    return 0;
}
