#pragma once
// One simulated host in the fuzz target's own process, and the conversation of
// one client connection with one of its servers: the server runs as host-sim
// runs it (its registered serve function on an accepted loopback socket),
// while the target writes the fuzz input as the client's bytes.

#include "host-sim/src/net/host.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace fuzz {

class HostSession {
public:
    // A host with one library of source members, an IFS root in a scratch
    // folder and the user FUZZ, whose password the sessions know.
    static HostSession& instance();

    hostsim::Host& host() { return *host_; }
    const std::filesystem::path& scratch() const { return scratch_; }

    struct Outcome {
        bool signed_on = false;       // the target's own sign-on was accepted
        bool closed_by_host = false;  // the server ended before the client's bytes ended
        std::size_t replies = 0;      // complete reply frames received
    };

    // Connects to `server`, signs on first when `sign_on` (seed exchange and
    // start-server request with a valid password substitute), then sends
    // `input`. With `end_input` the client then ends its side and reads the
    // replies until the server has ended; without it the conversation runs
    // only as far as the bytes sent allow, and `closed_by_host` tells whether
    // the server ended on its own.
    Outcome converse(std::string_view server, bool sign_on, std::span<const std::uint8_t> input, bool end_input);

private:
    HostSession();
    boost::asio::io_context io_;
    std::filesystem::path scratch_;
    std::unique_ptr<hostsim::Host> host_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace fuzz
