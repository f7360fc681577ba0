#pragma once
// The sign-on: the first conversation with the host. It learns the password
// level and a server seed, proves the password with a substitute, and keeps the
// credentials in a SignedOnContext from which every later connection starts.

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/error/error.hpp"

#include "base/async/clock.hpp"
#include "base/secure_buffer.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace zezuz::signon {

// Connects to the sign-on server at host:port, exchanges attributes, signs on and
// closes the connection. The password is taken over: it ends up in the context or
// is wiped. Sets no time bound of its own (see authentication::connect_signon).
boost::asio::awaitable<Result<SignedOnContext>> connect(std::string host, std::uint16_t port, std::string user_profile,
                                                        base::SecureString password, connection::TlsConfigPtr tls);

}  // namespace zezuz::signon

namespace zezuz::authentication {

inline constexpr std::chrono::milliseconds kSignonBudget{30000};

// The service connect around the sign-on: checks the three ports, signs on at
// `ports.signon_port` with `ports.tls`, and bounds the whole sign-on (connect,
// handshake, both exchanges) to `budget`, plain TCP as well as TLS. On expiry the
// sign-on is abandoned (its password copy wiped) and the error is a Connection
// error whose source is a TimedOut I/O error "TLS sign-on startup timed out after
// 30 seconds" (without "TLS " for plain TCP).
boost::asio::awaitable<Result<SignedOnContext>> connect_signon(std::string host, std::string user_profile,
                                                               base::SecureString password,
                                                               const connection::ServicePorts& ports,
                                                               std::chrono::milliseconds budget = kSignonBudget,
                                                               base::async::Clock& clock = base::async::steady_clock());

// "30 seconds", "250 milliseconds".
std::string describe_budget(std::chrono::milliseconds budget);

}  // namespace zezuz::authentication
