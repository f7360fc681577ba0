#pragma once
// What the transfer host tests share: host-sim started once per suite, and
// endpoints of the test user with their sessions, on a clock the test moves.

#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/tests/support/sim_suite.hpp"

#include "ZEZUZ/tests/support/manual_time.hpp"

#include "base/bytes.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace rudiv::testing {

inline transfer::NativeEndpoint open_endpoint(hostsim::testing::HostSim& sim, std::string role,
                                              base::async::Clock& clock) {
    auto opened = open_pair(sim);
    if (!opened) throw std::runtime_error(opened.error());
    transfer::NativeEndpoint endpoint;
    endpoint.role = std::move(role);
    endpoint.command.emplace(std::move((*opened)->command));
    endpoint.files.emplace(std::move((*opened)->files));
    endpoint.outfile_name = endpoint.role == "source" ? "SAVEOUT" : "RSTOUT";
    endpoint.limits.clock = &clock;
    return endpoint;
}

// "<ok>" or the error's text.
inline std::string outcome(const zezuz::Result<void>& result) {
    return result ? std::string("<ok>") : result.error().display();
}

// The test's own digest (OpenSSL's one-shot form, not the client's class).
inline std::string sha256_hex(std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
    return base::to_hex(base::ByteSpan(out, length));
}

}  // namespace rudiv::testing
