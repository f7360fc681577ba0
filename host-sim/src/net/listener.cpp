#include "host-sim/src/net/listener.hpp"

#include "host-sim/src/control/control.hpp"
#include "host-sim/src/net/accept_failures.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "base/json/writer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>

namespace hostsim::net {
namespace {

constexpr auto listener_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> run_connection(Host& host, const ServerDef& def, std::shared_ptr<Connection> conn) {
    spdlog::debug("{}: connection from {}{}", def.name, conn->peer(), conn->tls() ? " (TLS)" : "");
    if (host.faults.take(def.name, faults::kConnect, "hang")) {
        co_await conn->hang();
        co_return;
    }
    if (host.faults.take(def.name, faults::kConnect, "close")) {
        conn->close();
        co_return;
    }
    co_await def.serve(host, *conn);
}

// What the time limit from accept to sign-on watches on one connection; it
// lives on the connection's thread only.
struct SignOnLimit {
    explicit SignOnLimit(std::atomic<std::size_t>& signing_on) : signing_on(signing_on) { ++signing_on; }
    ~SignOnLimit() { settle(); }
    // Counted among the connections signing on until admitted or ended.
    void settle() {
        if (!settled) --signing_on;
        settled = true;
    }
    std::atomic<std::size_t>& signing_on;
    bool settled = false;
    asio::cancellation_signal stop;         // ends the wait when the connection ends first
    std::shared_ptr<Connection> connection;  // set once the TLS handshake is done
    tcp::socket* socket = nullptr;           // the socket until then
    bool ended = false;
};

asio::awaitable<void> watch_sign_on(Host& host, const ServerDef& def, std::shared_ptr<SignOnLimit> limit,
                                    base::async::TimePoint deadline) {
    try {
        co_await host.clock().sleep_until(deadline);
    } catch (const boost::system::system_error&) {
        co_return;  // the connection ended first
    }
    if (limit->ended || (limit->connection && limit->connection->admitted())) co_return;
    spdlog::info("{}: closing a connection not signed on within {} ms", def.name, host.config.sign_on_timeout_ms);
    if (limit->connection) {
        limit->connection->close();
    } else if (limit->socket) {
        boost::system::error_code ec;
        limit->socket->close(ec);
    }
}

// Closes a signed-on connection that has waited idleTimeoutMs for its next
// request (a request being served is never cut). Ends with the connection.
// `stop` ends the wait; the watch keeps it alive while it may be used.
asio::awaitable<void> watch_idle(Host& host, const ServerDef& def, std::weak_ptr<Connection> watched,
                                 [[maybe_unused]] std::shared_ptr<asio::cancellation_signal> stop) {
    const auto limit = std::chrono::milliseconds(host.config.idle_timeout_ms);
    for (;;) {
        base::async::TimePoint due;
        {
            auto connection = watched.lock();
            if (!connection) co_return;
            const auto since = connection->waiting_since();
            if (connection->admitted() && since && host.clock().now() >= base::async::saturating_add(*since, limit)) {
                spdlog::info("{}: closing a connection without a request for {} ms", def.name,
                             host.config.idle_timeout_ms);
                connection->close();
                co_return;
            }
            due = base::async::saturating_add(since && connection->admitted() ? *since : host.clock().now(), limit);
        }
        try {
            co_await host.clock().sleep_until(due);
        } catch (const boost::system::system_error&) {
            co_return;  // the connection ended first
        }
    }
}

// One accepted connection on its own thread: the TLS handshake when it is a
// TLS port, then the server. A peer that has neither signed on nor started its
// server signOnTimeoutMs after the accept (TLS handshake included) is closed,
// so idle connections cannot hold the host's connections.
asio::awaitable<void> serve_accepted(Host& host, const ServerDef& def, tcp::socket socket, bool tls) {
    auto limit = std::make_shared<SignOnLimit>(host.signing_on);
    const auto deadline = base::async::saturating_add(host.clock().now(),
                                                      std::chrono::milliseconds(host.config.sign_on_timeout_ms));
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Connection> connection;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
    // Signing on ends the wait (without a reference back, which would keep
    // both alive).
    auto admitted = [weak = std::weak_ptr<SignOnLimit>(limit)] {
        if (auto held = weak.lock()) {
            held->settle();
            held->stop.emit(asio::cancellation_type::all);
        }
    };
    if (!tls) {
        connection = std::make_shared<Connection>(std::move(socket));
        connection->on_admit(admitted);
        limit->connection = connection;
    } else if (auto context = host.tls->get(def.name)) {
        stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *context);
        limit->socket = &stream->next_layer();
    }
    // Otherwise the host's TLS identity was refused (logged with the first
    // TLS connection): the socket closes unanswered.
    asio::co_spawn(executor, watch_sign_on(host, def, limit, deadline),
                   asio::bind_cancellation_slot(limit->stop.slot(), asio::detached));
    if (stream) {
        auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, listener_tuple);
        if (hec) {
            spdlog::info("{}: TLS handshake failed: {}", def.name, hec.message());
        } else {
            limit->socket = nullptr;
            connection = std::make_shared<Connection>(std::move(stream));
            connection->on_admit(admitted);
            limit->connection = connection;
        }
    }
    auto idle_stop = std::make_shared<asio::cancellation_signal>();
    if (connection && host.config.idle_timeout_ms > 0) {
        connection->watch_idle(host.clock());
        asio::co_spawn(executor, watch_idle(host, def, connection, idle_stop),
                       asio::bind_cancellation_slot(idle_stop->slot(), asio::detached));
    }
    if (connection) co_await run_connection(host, def, connection);
    idle_stop->emit(asio::cancellation_type::all);
    limit->ended = true;
    limit->settle();
    limit->stop.emit(asio::cancellation_type::all);
}

asio::awaitable<void> accept_loop(Host& host, const ServerDef& def, tcp::acceptor acceptor, bool tls) {
    AcceptFailures failures(host.clock(), def.name);
    for (;;) {
        // The connection's socket belongs to the context its own thread runs.
        auto context = host.connections.prepare();
        auto [ec, socket] = co_await acceptor.async_accept(context->io, listener_tuple);
        if (ec) {
            if (!co_await failures.failed(acceptor, ec)) break;
            continue;
        }
        failures.succeeded();
        if (!host.connections.start(context, serve_accepted(host, def, std::move(socket), tls))) {
            spdlog::warn("{}: connection refused: {} connections are being served (the limit from maxConnections "
                         "and the open-file limit)",
                         def.name, host.connections.limit());
        }
    }
}

// The control port backs off like the servers' ports: a failing accept
// tried again at once would spin.
asio::awaitable<void> control_loop(Host& host, tcp::acceptor acceptor) {
    // Real time even on a host whose clock the tests move: the control port
    // is how they move it.
    AcceptFailures failures(base::async::steady_clock(), "control");
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(listener_tuple);
        if (ec) {
            if (!co_await failures.failed(acceptor, ec)) co_return;
            continue;
        }
        failures.succeeded();
        asio::co_spawn(host.io, control::serve(host, std::move(socket)), asio::detached);
    }
}

std::expected<tcp::acceptor, std::string> bind_port(Host& host, std::uint16_t port, const std::string& what,
                                                    const std::string& listen_address) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(listen_address, ec);
    if (ec) return std::unexpected(fmt::format("listenAddress \"{}\" is not an address", listen_address));
    tcp::acceptor acceptor(host.io);
    tcp::endpoint ep(address, port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(fmt::format("cannot listen for {} on port {}: {}", what, port, ec.message()));
    return acceptor;
}

std::uint16_t port_of(const std::map<std::string, std::uint16_t>& ports, const std::string& name) {
    auto it = ports.find(name);
    return it == ports.end() ? 0 : it->second;
}

}  // namespace

std::expected<BoundPorts, std::string> start_listeners(Host& host) {
    BoundPorts bound;
    for (const auto& [name, port] : host.config.ports) {
        bool known = false;
        for (const auto& def : registered_servers()) known = known || def.name == name;
        if (!known) return std::unexpected(fmt::format("ports names an unknown server \"{}\"", name));
    }
    for (const auto& def : registered_servers()) {
        auto acceptor = bind_port(host, port_of(host.config.ports, def.name), def.name, host.config.listen_address);
        if (!acceptor) return std::unexpected(acceptor.error());
        bound.plain[def.name] = acceptor->local_endpoint().port();
        asio::co_spawn(host.io, accept_loop(host, def, std::move(*acceptor), false), asio::detached);
        if (host.tls) {
            auto tls_acceptor = bind_port(host, port_of(host.config.tls_ports, def.name), def.name + " (TLS)",
                                          host.config.listen_address);
            if (!tls_acceptor) return std::unexpected(tls_acceptor.error());
            bound.tls[def.name] = tls_acceptor->local_endpoint().port();
            asio::co_spawn(host.io, accept_loop(host, def, std::move(*tls_acceptor), true), asio::detached);
        }
    }
    // The control endpoint stays on the loopback address where the servers
    // listen elsewhere (a second host on 127.0.0.2 beside the first).
    auto control = bind_port(host, host.config.control_port, "control", "127.0.0.1");
    if (!control) return std::unexpected(control.error());
    bound.control = control->local_endpoint().port();
    asio::co_spawn(host.io, control_loop(host, std::move(*control)), asio::detached);
    return bound;
}

std::string ready_line(const BoundPorts& ports) {
    boost::json::object o;
    o["control"] = ports.control;
    o["event"] = "ready";
    o["pid"] = static_cast<std::int64_t>(::getpid());
    boost::json::object plain, tls;
    for (const auto& [k, v] : ports.plain) plain[k] = v;
    for (const auto& [k, v] : ports.tls) tls[k] = v;
    o["ports"] = std::move(plain);
    o["tlsPorts"] = std::move(tls);
    return base::json::write_sorted(o).value_or("{}");
}

}  // namespace hostsim::net
