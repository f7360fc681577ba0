#include "ZEZUZ/src/authentication/authentication.hpp"

#include "ZEZUZ/src/connection/transport.hpp"
#include "ZEZUZ/src/framing/datastream.hpp"
#include "ZEZUZ/src/framing/framing.hpp"
#include "ZEZUZ/src/signon/signon.hpp"
#include "base/log/log.hpp"

#include "base/async/deadline.hpp"

namespace zezuz::signon {

using boost::asio::awaitable;

awaitable<Result<SignedOnContext>> connect(std::string host, std::uint16_t port, std::string user_profile,
                                           base::SecureString password, connection::TlsConfigPtr tls) {
    const std::string address = host + ":" + std::to_string(port);
    QV_INFO("zezuz::command", "connecting to sign-on service", {"address", address});

    auto transport = co_await connection::transport::connect(host, address, tls);
    if (!transport) co_return std::unexpected(error::from_io_error(transport.error()));
    framing::FramedConnection conn(std::move(*transport));

    const ClientAttributes attributes = client_attributes_now();
    if (auto sent = co_await framing::send_packet(conn, exchange_attributes_request(attributes),
                                                  "signon.exchange-attributes", false);
        !sent)
        co_return std::unexpected(error::from_io_error(sent.error()));
    auto frame = co_await framing::read_packet(conn);
    if (!frame) co_return std::unexpected(error::from_io_error(frame.error()));
    auto reply = parse_exchange_attributes_reply(*frame);
    if (!reply) co_return std::unexpected(error::from_message(reply.error()));
    if (reply->return_code != 0)
        co_return std::unexpected(
            error::from_message("sign-on attribute exchange failed with 0x" + framing::hex(reply->return_code, 8)));
    if (!reply->password_level)
        co_return std::unexpected(error::from_message("sign-on server did not return a password level"));
    if (!reply->server_seed)
        co_return std::unexpected(error::from_message("sign-on server did not return a server seed"));

    auto prepared = prepare_signon(user_profile, password.view(), *reply->password_level, seed_bytes(attributes.seed),
                                   *reply->server_seed, reply->server_datastream_level);
    if (!prepared) co_return std::unexpected(error::from_message(prepared.error()));
    {
        base::SecureBuffer request = signon_info_request(*prepared);
        prepared->substitute.clear();
        if (auto sent = co_await framing::send_packet(conn, std::move(request), "signon.sign-on", true); !sent)
            co_return std::unexpected(error::from_io_error(sent.error()));
    }
    frame = co_await framing::read_packet(conn);
    if (!frame) co_return std::unexpected(error::from_io_error(frame.error()));
    auto rc = parse_signon_reply(*frame);
    if (!rc) co_return std::unexpected(error::from_message(rc.error()));
    if (*rc != 0)
        co_return std::unexpected(
            error::from_message(std::string(return_code_text(*rc)) + " (0x" + framing::hex(*rc, 8) + ")"));

    auto state = std::make_shared<connection::SignOnState>();
    state->user_profile = std::move(user_profile);
    state->password = std::move(password);
    state->password_level = *reply->password_level;
    co_return connection::context::new_shared_target(std::move(host), std::move(state), std::move(tls));
}

}  // namespace zezuz::signon

namespace zezuz::authentication {

using boost::asio::awaitable;

std::string describe_budget(std::chrono::milliseconds budget) {
    if (budget.count() % 1000 == 0) return std::to_string(budget.count() / 1000) + " seconds";
    return std::to_string(budget.count()) + " milliseconds";
}

awaitable<Result<SignedOnContext>> connect_signon(std::string host, std::string user_profile,
                                                  base::SecureString password, const connection::ServicePorts& ports,
                                                  std::chrono::milliseconds budget, base::async::Clock& clock) {
    if (auto ok = connection::check_service_ports(ports); !ok) {
        password.clear();
        co_return std::unexpected(error::from_io_error(ok.error()));
    }
    const bool tls = static_cast<bool>(ports.tls);
    // On expiry the sign-on is cancelled: it releases its connection and wipes its
    // password copy. A result already on its way wins over the time-out.
    auto outcome = co_await base::async::timeout(
        clock, budget,
        signon::connect(std::move(host), ports.signon_port, std::move(user_profile), std::move(password), ports.tls));
    if (outcome) co_return std::move(*outcome);
    const std::string text =
        std::string(tls ? "TLS " : "") + "sign-on startup timed out after " + describe_budget(budget);
    co_return std::unexpected(
        error::with_category(ErrorCategory::Connection, base::IoError(base::IoErrorKind::TimedOut, text)));
}

}  // namespace zezuz::authentication
