/*
 * Signs a user on to the host and returns the context that holds the credentials. connect_signon
 * checks the ports and runs signon::connect under a time limit; connect exchanges attributes,
 * derives a substitute from the password and both seeds, sends it, and builds the context once the
 * host has answered with return code 0. The password moves along this path by value, so one owner
 * at a time is responsible for it. Failures come back as error values, and a step that fails ends
 * the sign-on.
 */
#include "ZEZUZ/src/authentication/authentication.hpp"

#include "ZEZUZ/src/host_service/session.hpp"
#include "ZEZUZ/src/signon/signon.hpp"

#include "base/async/deadline.hpp"

namespace zezuz::signon {

using boost::asio::awaitable;

namespace {

// The sign-on server in the shared host-service layer. It has no seed exchange
// or start server of its own kind: its handshake is the sign-on itself.
constexpr host_service::Service kService{
    .server_id = host_service::kSignonServerId,
    .frame_name = "ZID i",
    .reply_name = "sign-on",
    .log_target = "zezuz::command",
    .packet_noun = "command",
    .connect_event = "connecting to sign-on service",
};

}  // namespace

// The parameters are taken by value because the coroutine is suspended during the exchanges and
// must own what it uses afterwards.
awaitable<Result<SignedOnContext>> connect(std::string host, std::uint16_t port, std::string user_profile,
                                           base::SecureString password, connection::TlsConfigPtr tls) {
    auto conn = co_await host_service::open_connection(host, port, tls, kService);
    if (!conn) co_return std::unexpected(std::move(conn.error()));

    // Kept in a variable because its seed is used twice: sent in the request here and fed into the
    // substitute below. Both must be the same seed, or the host would compute a different
    // substitute.
    const ClientAttributes attributes = client_attributes_now();
    auto frame =
        co_await host_service::exchange(*conn, exchange_attributes_request(attributes), "signon.exchange-attributes");
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto reply = parse_exchange_attributes_reply(*frame);
    if (!reply) co_return std::unexpected(error::from_message(reply.error()));
    // The return code is looked at before the optional fields, so a refusal by the host is
    // reported with its code and not as a missing password level or seed.
    if (reply->return_code != 0)
        co_return std::unexpected(error::from_host_code(
            error::HostReturnCode{host_service::kSignonServerId, reply->return_code}, ErrorCategory::Protocol,
            std::nullopt, "sign-on attribute exchange failed with 0x" + host_service::hex(reply->return_code, 8)));
    // This check and the next one guard the dereferences in prepare_signon below.
    if (!reply->password_level)
        co_return std::unexpected(error::from_message("sign-on server did not return a password level"));
    if (!reply->server_seed)
        co_return std::unexpected(error::from_message("sign-on server did not return a server seed"));

    // Works on a view of the password, which stays owned here because the context takes it over
    // after success.
    auto prepared = prepare_signon(user_profile, password.view(), *reply->password_level, seed_bytes(attributes.seed),
                                   *reply->server_seed, reply->server_datastream_level);
    if (!prepared) co_return std::unexpected(error::from_message(prepared.error()));
    base::SecureBuffer request = signon_info_request(*prepared);
    // The request now carries the substitute, so this copy is wiped before the coroutine suspends
    // for the exchange.
    prepared->substitute.clear();
    frame = co_await host_service::exchange(*conn, std::move(request), "signon.sign-on", true);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto rc = parse_signon_reply(*frame);
    if (!rc) co_return std::unexpected(error::from_message(rc.error()));
    if (*rc != 0) co_return std::unexpected(return_code_error(*rc));

    // Built only after return code 0, so a context never holds credentials that the host has
    // refused. Profile and password are moved in last, as the steps above still read them.
    auto state = std::make_shared<connection::SignOnState>();
    state->user_profile = std::move(user_profile);
    state->password = std::move(password);
    state->password_level = *reply->password_level;
    co_return connection::context::new_shared_target(std::move(host), std::move(state), std::move(tls));
}

}  // namespace zezuz::signon

namespace zezuz::authentication {

using boost::asio::awaitable;

// Whole seconds are given as seconds, anything else as milliseconds: 30000 gives "30 seconds",
// 1500 gives "1500 milliseconds", and 0 gives "0 seconds".
std::string describe_budget(std::chrono::milliseconds budget) {
    if (budget.count() % 1000 == 0) return std::to_string(budget.count() / 1000) + " seconds";
    return std::to_string(budget.count()) + " milliseconds";
}

// The ports and the clock are held by reference and the body starts when awaited, so both must
// outlive the call.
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
    // An empty outcome means the time ran out. A sign-on that failed in time is also an outcome,
    // so its own error is passed on unchanged.
    if (outcome) co_return std::move(*outcome);
    const std::string text =
        std::string(tls ? "TLS " : "") + "sign-on startup timed out after " + describe_budget(budget);
    co_return std::unexpected(
        error::with_category(ErrorCategory::Connection, base::IoError(base::IoErrorKind::TimedOut, text)));
}

}  // namespace zezuz::authentication
