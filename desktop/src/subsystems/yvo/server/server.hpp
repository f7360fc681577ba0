#pragma once
// The environment manager's server: it checks the bind address (loopback
// only), listens, serves HTTP and the WebSocket upgrades until its shutdown
// signal changes, and then stops gracefully: no new connections, the open
// exchanges finish, idle keep-alive connections close, every WebSocket gets
// a close (1001) flushed within its budget.
//
// Every request passes the admission first (admission.hpp): a loopback Host
// with the bound port, an allowed Origin (or none), and the access token on
// every route but /debug/ping.

#include "desktop/src/subsystems/protocol/pending_routes.hpp"
#include "desktop/src/subsystems/yvo/server/stop_event.hpp"
#include "desktop/src/subsystems/yvo/server/ws/registries.hpp"

#include "base/async/clock.hpp"
#include "base/async/watch.hpp"
#include "base/log/log.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quovanta::yvo::server {

using namespace std::chrono_literals;

struct Limits {
    std::size_t header_bytes = 16 * 1024;
    std::size_t body_bytes = 2 * 1024 * 1024;
    // A new connection's first request head must be in within this: a
    // connection that never asks for anything holds a place no longer.
    base::async::Duration header = 5s;
    // Waiting for a further request and reading its head (a slow sender is cut).
    base::async::Duration idle = 30s;
    base::async::Duration body = 60s;
    base::async::Duration write = 60s;
    base::async::Duration ws_handshake = 10s;
    // A WebSocket frame whose first bytes have come must be whole within
    // this (counted while its rest is waited for): a peer that sends a
    // frame's header and stops holds a place no longer. An open WebSocket
    // may stay idle between frames.
    base::async::Duration ws_frame = 5s;
    std::size_t ws_message = 16u << 20;
    std::size_t mcp_message = 1u << 20;
    ws::QueueLimits queue{};
    std::size_t ws_in_flight = 32;
    // Open connections (WebSockets included), and of those at most
    // `connections_per_user` from one local user (by the owner of the
    // connecting socket): no user takes every place.
    std::size_t connections = 256;
    std::size_t connections_per_user = 128;
    // The close frame of a shutdown must be out within this.
    base::async::Duration close_flush = 1s;
    // A WebSocket close the server starts (its close frame, or the WebSocket
    // layer failing the connection: 1009, 1002, 1007) waits this long for
    // the page's close answer, and the lingering close after it this long
    // for the page's end; the connection is dropped then. An idle open
    // connection has no such bound.
    base::async::Duration close_handshake = 5s;
    // An MCP bridge request waits this long for the page's answer.
    base::async::Duration bridge_wait = 120s;
    // Local files read whole (reads, artifacts, uploads of an edited copy).
    std::size_t local_read = std::size_t(64) << 20;
    // Output a waited-for PC command may leave in each stream.
    std::size_t command_output = std::size_t(16) << 20;
    // Host stream files fetched.
    std::size_t download = std::size_t(1) << 30;
    // The edit flow waits this long for the copy's save.
    base::async::Duration edit_wait = 1h;
    // An opener that has not ended by then is taken as handed over.
    base::async::Duration opener_wait = 10s;
    // One exchange with the host web application waits for its peer this long.
    std::chrono::milliseconds http_io = std::chrono::minutes(5);
};

// Opens a local path (or an http/https URL) with the desktop's default
// handler. The default starts xdg-open (or $YVO_OPENER); it never blocks the
// runtime, and reports a start failure or a non-zero exit as an error text.
using Opener = std::function<base::async::Awaitable<std::optional<std::string>>(std::string target)>;

struct Config {
    // The access token every admitted request carries (64 hexadecimal digits).
    std::string token;
    // Origins whose pages may use the server, "scheme://host:port".
    std::vector<std::string> allowed_origins;
    Limits limits{};
    base::async::Clock* clock = nullptr;
    Opener opener;
    // Overrides of the product's data folder ($XDG_DATA_HOME/Quovanta) for tests.
    std::string data_dir;
    // Overrides YVO_BIND_ADDRESS, checked as it is, for tests: a test
    // program that starts servers while its runtime's threads start child
    // processes (which read the environment) must not change its own.
    std::string bind_address;
};

using Readiness = std::variant<boost::asio::ip::tcp::endpoint, std::string>;

struct ServerState {
    ServerState(Config config, subsystems::protocol::SharedPendingRoutes routes, base::async::Executor executor);

    Config config;
    subsystems::protocol::SharedPendingRoutes routes;
    ws::Registries registries;
    base::async::Executor executor;
    std::atomic<unsigned short> port{0};

    // Shutdown: the process's signal, the one drain, the open HTTP connections.
    // Registered by the main body; absent until then.
    std::optional<base::async::WatchSender<bool>> shutdown_signal;
    std::optional<base::async::WatchSender<bool>> completion_signal;
    std::atomic<bool> drained{false};
    // Set with the drain: reads of files that may never end (a fifo with no
    // writer) give up, so that their exchanges end and the stop can finish.
    StopEvent reads_stop;
    std::atomic<bool> draining{false};
    base::async::Notify draining_changed;
    std::atomic<std::size_t> http_connections{0};
    base::async::Notify http_changed;
    // The open connections by the user at their other end.
    std::mutex users_mutex;
    std::map<uid_t, std::size_t> user_connections;
    // Refused connections are logged at most a few a second, with a count.
    base::log::Rate refusals_logged{10, std::chrono::seconds(1)};

    base::async::Clock& clock() const { return config.clock ? *config.clock : base::async::steady_clock(); }
    // The product's data folder and its subfolders.
    base::Result<std::string> data_subdir(std::string_view name) const;
};

// The settings from the environment: YVO_ACCESS_TOKEN (a fresh random token
// when unset or not 64 hexadecimal digits; `generated` then tells),
// YVO_ALLOWED_ORIGINS (comma-separated), YVO_OPENER.
Config config_from_environment(bool* generated = nullptr);

// A fresh access token: 32 random bytes as 64 lower-case hexadecimal digits.
std::string new_access_token();

// Where local clients find the token: "yvo-access-token" in the per-user
// runtime directory (0700), the file 0600, replaced whole.
base::Result<std::string> access_token_file();
base::Result<std::string> write_access_token_file(std::string_view token);

// The bind address from YVO_BIND_ADDRESS (default 127.0.0.1:4875), checked:
// an IP socket address, loopback (127.0.0.0/8 or ::1).
base::Result<boost::asio::ip::tcp::endpoint> bind_address_from_environment();
base::Result<boost::asio::ip::tcp::endpoint> parse_bind_address(std::string_view text);
// "127.0.0.1:4875", "[::1]:4875".
std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The server task: until the shutdown signal changes (or its sender goes).
// `ready` gets the bound address or the bind error's text; it is dropped
// without a value when the address is refused.
base::async::Awaitable<base::Result<void>> start_yvo_server(std::shared_ptr<ServerState> state,
                                                            base::async::WatchReceiver<bool> shutdown,
                                                            base::async::OneshotSender<Readiness> ready);

// Asks the server to stop (any number of times, from any task).
void request_shutdown(ServerState& state);
// Closes every WebSocket connection, once per server.
void drain_connections(ServerState& state);
// Waits until the completion signal is set.
base::async::Awaitable<void> wait_for_server_completion(ServerState& state);

}  // namespace quovanta::yvo::server
