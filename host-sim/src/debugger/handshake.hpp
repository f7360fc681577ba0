#pragma once
// The introductions of the debugger hub and of the debug server, from the
// host's side. A client opens with its handshake (data version, then a body
// of client name, local address and an 8-byte seed); the host answers with
// its own (data version, system name, address, authentication selector,
// seed and, above data version 7.6, the additional-authentication
// indicator); the client then authenticates with its user profile and a
// SHA-1 password substitute over both seeds, and the host answers one
// result word.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/wire/bytes.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace hostsim::debugger {

// Data versions as the hub and debug server report them.
inline constexpr double kVersion76 = 7.6;
inline constexpr double kVersion760001 = 7.60001;
inline constexpr double kVersion71 = 7.1;
// Bodies of the handshake and of the authentication are at most 64 KiB.
inline constexpr std::uint32_t kMaxBody = 65536;

struct ClientHandshake {
    double version = 0;
    std::string client_name;
    std::string address;
    auth::Seed seed{};
};

// Parses the 8-byte data version and the body (the 4-byte length already
// read and checked). Refuses a version that is not a finite positive
// number, a text beyond its limit or not UTF-16BE, a seed length other than
// 8 and bytes after the seed.
std::expected<ClientHandshake, std::string> parse_client_handshake(wire::ByteView version, wire::ByteView body);

// What the host introduces itself with; the knobs change single fields.
struct HostHandshake {
    double version = kVersion760001;
    std::string system_name;
    std::string address;
    std::uint32_t selector = 1;
    wire::Bytes seed;  // 8 bytes unless a knob says otherwise
    std::uint32_t indicator = 0;
    // A system-name field of this many bytes instead of the name (a field
    // over the 4,096-byte limit).
    std::optional<std::uint32_t> oversized_name;
};
wire::Bytes build_host_handshake(const HostHandshake& h);

struct Authentication {
    std::string user;
    std::uint32_t selector = 0;
    wire::Bytes substitute;
};

// Parses the authentication body (its 4-byte length already read).
std::expected<Authentication, std::string> parse_authentication(wire::ByteView body);

}  // namespace hostsim::debugger
