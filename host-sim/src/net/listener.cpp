#include "host-sim/src/net/listener.hpp"

#include "host-sim/src/control/control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "base/json/writer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <boost/json.hpp>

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

// One accepted connection on its own thread: the TLS handshake when it is a
// TLS port, then the server.
asio::awaitable<void> serve_accepted(Host& host, const ServerDef& def, tcp::socket socket, bool tls) {
    if (!tls) {
        co_await run_connection(host, def, std::make_shared<Connection>(std::move(socket)));
        co_return;
    }
    auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *host.tls);
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, listener_tuple);
    if (hec) {
        spdlog::info("{}: TLS handshake failed: {}", def.name, hec.message());
        co_return;
    }
    co_await run_connection(host, def, std::make_shared<Connection>(std::move(stream)));
}

asio::awaitable<void> accept_loop(Host& host, const ServerDef& def, tcp::acceptor acceptor, bool tls) {
    for (;;) {
        // The connection's socket belongs to the context its own thread runs.
        auto context = host.connections.prepare();
        auto [ec, socket] = co_await acceptor.async_accept(context->io, listener_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        if (!host.connections.start(context, serve_accepted(host, def, std::move(socket), tls))) {
            spdlog::warn("{}: connection refused: {} connections are being served", def.name,
                         net::ConnectionThreads::kMaxConnections);
        }
    }
}

asio::awaitable<void> control_loop(Host& host, tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(listener_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(host.io, control::serve(host, std::move(socket)), asio::detached);
    }
}

std::expected<tcp::acceptor, std::string> bind_port(Host& host, std::uint16_t port, const std::string& what) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host.config.listen_address, ec);
    if (ec) return std::unexpected(fmt::format("listenAddress \"{}\" is not an address", host.config.listen_address));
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
        auto acceptor = bind_port(host, port_of(host.config.ports, def.name), def.name);
        if (!acceptor) return std::unexpected(acceptor.error());
        bound.plain[def.name] = acceptor->local_endpoint().port();
        asio::co_spawn(host.io, accept_loop(host, def, std::move(*acceptor), false), asio::detached);
        if (host.tls) {
            auto tls_acceptor = bind_port(host, port_of(host.config.tls_ports, def.name), def.name + " (TLS)");
            if (!tls_acceptor) return std::unexpected(tls_acceptor.error());
            bound.tls[def.name] = tls_acceptor->local_endpoint().port();
            asio::co_spawn(host.io, accept_loop(host, def, std::move(*tls_acceptor), true), asio::detached);
        }
    }
    auto control = bind_port(host, host.config.control_port, "control");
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
