/*
 * Collects the server definitions, decides sign-ons against the configured user profiles and
 * builds the host from its configuration. Both sign-on checks look the profile up, compare the
 * password in their own way and leave the outcome to one shared judgement, which counts failures
 * and can revoke the profile. Revocations and counts live in memory only.
 */
#include "host-sim/src/net/host.hpp"

#include "host-sim/src/auth/substitute.hpp"

#include "base/open_files.hpp"

#include <openssl/rand.h>

#include <cctype>

namespace hostsim {

namespace {
// A function-local static is built on first use, so registrars running during static
// initialization in other files find a constructed table.
std::vector<ServerDef>& server_table() {
    static std::vector<ServerDef> table;
    return table;
}
}  // namespace

void register_server(ServerDef def) { server_table().push_back(std::move(def)); }
const std::vector<ServerDef>& registered_servers() { return server_table(); }

UserDirectory::UserDirectory(const config::Config& config) {
    // Copies each profile, so a later revocation leaves the configuration untouched; of two
    // entries with one name the last wins.
    for (const auto& u : config.users) users_[u.name] = u;
}

const config::User* UserDirectory::find(const std::string& user) const {
    auto it = users_.find(user);
    return it == users_.end() ? nullptr : &it->second;
}

SignOnCheck UserDirectory::check(const std::string& user, int password_level,
                                 const std::array<std::uint8_t, 8>& client_seed,
                                 const std::array<std::uint8_t, 8>& server_seed, wire::ByteView substitute) {
    auto it = users_.find(user);
    if (it == users_.end()) return {rc::kUserUnknown};
    // The lookup above needs no lock because the map gains and loses no entries after
    // construction; the mutex guards status and failure counts.
    std::lock_guard lock(mutex_);
    auto& u = it->second;
    return judge(u, auth::verify_substitute(password_level, u.name, u.password, client_seed, server_seed, substitute));
}

SignOnCheck UserDirectory::check_password(const std::string& user, int password_level, const std::string& password) {
    auto it = users_.find(user);
    if (it == users_.end()) return {rc::kUserUnknown};
    std::lock_guard lock(mutex_);
    auto& u = it->second;
    auto upper = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const bool matches = password_level <= 1 ? upper(password) == upper(u.password) : password == u.password;
    return judge(u, matches);
}

// Status comes first, so attempts on a revoked profile are not counted. With max_sign_on_attempts
// 3, the first failure answers kPasswordIncorrect, the second kPasswordRevokeNext and the third
// revokes; at 0 failures never revoke.
SignOnCheck UserDirectory::judge(config::User& u, bool password_matches) {
    if (u.status == config::UserStatus::Revoked) return {rc::kUserRevoked};
    if (u.status == config::UserStatus::PasswordNone) return {rc::kPasswordNone};
    if (!password_matches) {
        int& failed = failures_[u.name];
        ++failed;
        if (u.max_sign_on_attempts > 0) {
            if (failed >= u.max_sign_on_attempts) {
                u.status = config::UserStatus::Revoked;
                return {rc::kUserRevoked};
            }
            if (failed == u.max_sign_on_attempts - 1) return {rc::kPasswordRevokeNext};
        }
        return {rc::kPasswordIncorrect};
    }
    // A matching password resets the count even when it has expired.
    failures_.erase(u.name);
    if (u.status == config::UserStatus::Expired) return {rc::kPasswordExpired};
    return {rc::kSuccess};
}

Host::Host(boost::asio::io_context& io_, config::Config config_, std::unique_ptr<state::State> state_)
    : io(io_),
      config(std::move(config_)),
      state(std::move(state_)),
      users(config),
      connections(net::connection_limit(config.max_connections, base::open_file_limit())) {
    for (const auto& f : config.faults) faults.set(f);
    if (config.manual_clock) manual_clock = std::make_unique<base::async::ManualClock>();
}

std::array<std::uint8_t, 8> Host::new_seed() {
    std::array<std::uint8_t, 8> s{};
    RAND_bytes(s.data(), static_cast<int>(s.size()));
    return s;
}

}  // namespace hostsim
