#pragma once
// The running host: configuration, state, faults, jobs, user profiles and
// the registry of servers that listen on its ports.

#include "host-sim/src/config/config.hpp"
#include "host-sim/src/faults/faults.hpp"
#include "host-sim/src/net/connection.hpp"
#include "host-sim/src/net/connection_threads.hpp"
#include "host-sim/src/net/tls_context.hpp"
#include "host-sim/src/state/job.hpp"
#include "host-sim/src/state/state.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hostsim {

// Sign-on outcome of a user profile and its return code on the wire.
struct SignOnCheck {
    std::uint32_t return_code = 0;  // 0 = accepted
};

// The user profiles as the host keeps them: configured values plus the
// invalid-attempt counters that can revoke a profile. Thread-safe.
class UserDirectory {
public:
    explicit UserDirectory(const config::Config& config);
    // Checks a user id and a received substitute against the seeds of one
    // connection; counts failed attempts.
    SignOnCheck check(const std::string& user, int password_level, const std::array<std::uint8_t, 8>& client_seed,
                      const std::array<std::uint8_t, 8>& server_seed, wire::ByteView substitute);
    // The same check for a password typed on a display's sign-on screen:
    // compared as it is at levels 2-3, upper-cased at levels 0-1.
    SignOnCheck check_password(const std::string& user, int password_level, const std::string& password);
    // The profile's configured values; of these only `status` changes (under
    // check()), so read the others through the pointer.
    const config::User* find(const std::string& user) const;

private:
    // The outcome of a sign-on whose password did or did not match; counts
    // failed attempts (with mutex_ held).
    SignOnCheck judge(config::User& u, bool password_matches);

    std::mutex mutex_;  // guards failures_ and every profile's status
    std::map<std::string, config::User> users_;
    std::map<std::string, int> failures_;
};

// Sign-on return codes (high half class, low half code).
namespace rc {
inline constexpr std::uint32_t kSuccess = 0x00000000;
inline constexpr std::uint32_t kRequestNotValid = 0x00010001;
inline constexpr std::uint32_t kRequestDataError = 0x00010002;
inline constexpr std::uint32_t kUserUnknown = 0x00020001;
inline constexpr std::uint32_t kUserRevoked = 0x00020002;
inline constexpr std::uint32_t kPasswordIncorrect = 0x0003000B;
inline constexpr std::uint32_t kPasswordRevokeNext = 0x0003000C;
inline constexpr std::uint32_t kPasswordExpired = 0x0003000D;
inline constexpr std::uint32_t kPasswordNone = 0x00030010;
}  // namespace rc

struct Host {
    Host(boost::asio::io_context& io, config::Config config, std::unique_ptr<state::State> state);

    boost::asio::io_context& io;
    config::Config config;
    std::unique_ptr<state::State> state;
    faults::FaultBoard faults;
    state::JobTable jobs;
    UserDirectory users;
    std::unique_ptr<net::TlsContext> tls;  // null without a TLS identity
    // Accepted connections, each served on its own thread; the listeners and
    // the control endpoint run on `io`.
    net::ConnectionThreads connections;
    // Connections accepted that have not yet signed on or started their server.
    std::atomic<std::size_t> signing_on{0};
    // The clock of the host's time limits: the steady clock, or with
    // manualClock one that the control request advanceClock moves.
    std::unique_ptr<base::async::ManualClock> manual_clock;
    base::async::Clock& clock() { return manual_clock ? *manual_clock : base::async::steady_clock(); }

    // A fresh 8-byte server seed from the operating system's random source.
    std::array<std::uint8_t, 8> new_seed();
};

// One kind of host server. `serve` runs one accepted connection to its end.
struct ServerDef {
    std::string name;  // "signon", "command", later "file", "database", ...
    std::function<boost::asio::awaitable<void>(Host&, net::Connection&)> serve;
};

void register_server(ServerDef def);
const std::vector<ServerDef>& registered_servers();

// Static registration from the file that implements a server.
struct ServerRegistrar {
    explicit ServerRegistrar(ServerDef def) { register_server(std::move(def)); }
};

}  // namespace hostsim
