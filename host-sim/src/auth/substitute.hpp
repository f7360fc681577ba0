#pragma once
// The host's side of password substitutes: from the stored password and the
// two seeds of a connection, the value a client must have sent. Levels 0-1
// are DES-based (8 bytes), levels 2-3 SHA-1-based (20 bytes).

#include "host-sim/src/wire/bytes.hpp"

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace hostsim::auth {

using Seed = std::array<std::uint8_t, 8>;
using Block = std::array<std::uint8_t, 8>;

Block des_encrypt(const Block& key, const Block& block);
std::array<std::uint8_t, 20> sha1(wire::ByteView data);

// The substitute for `level` (0-3). Fails when the stored password cannot be
// used at that level (levels 0-1 restrict length and characters).
std::expected<wire::Bytes, std::string> expected_substitute(int level, std::string_view user, std::string_view password,
                                                            const Seed& client_seed, const Seed& server_seed);

// Compares in time independent of where the bytes differ.
bool verify_substitute(int level, std::string_view user, std::string_view password, const Seed& client_seed,
                       const Seed& server_seed, wire::ByteView received);

// The 10-byte EBCDIC user id field of a user profile name.
wire::Bytes user_id_field(std::string_view user);

}  // namespace hostsim::auth
