#pragma once
// The start-up of a database session: the seed exchange and start-server
// requests and the checks of their replies, the server-attributes request and
// the reading of its reply, and the server-release test. Pure functions.

#include "DEVORO/database/src/sql/wire/wire.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace devoro::sql::wire {

inline constexpr std::uint16_t kSeedReply = 0xF001;
inline constexpr std::uint16_t kStartServerReply = 0xF002;

// The 28-byte seed exchange request carrying the client's 8 random bytes.
base::SecureBuffer seed_exchange_request(const std::array<std::uint8_t, 8>& client_seed);
// The start-server request with the password substitute (8 or 20 bytes) and
// the 10-byte user profile field; a wiping buffer, it carries a secret.
base::SecureBuffer start_server_request(std::span<const std::uint8_t> substitute,
                                        std::span<const std::uint8_t, 10> user_profile);
// The set-attributes request of a session open.
SqlRequest server_attributes_request(std::uint16_t commitment, std::uint8_t naming, bool structured);

// Length, server id, reply id (0xF001, 0xF002 or 0x2800, and the expected one)
// and correlation of a start-up reply.
Result<void> check_handshake_header(base::ByteSpan frame, std::uint16_t expected_reply_id,
                                    std::uint32_t expected_correlation);
// The header (correlation 0), at least 24 bytes and a zero return code.
Result<void> parse_authentication_reply(base::ByteSpan frame, std::uint16_t expected_reply_id);
// The parameters of a start-server reply; a job name must be longer than 3 bytes.
Result<void> parse_start_server_reply(base::ByteSpan frame);

// What the server confirmed about the session.
struct SqlServerAttributes {
    std::string job_identifier;
    std::string server_release;
    std::uint16_t commitment_level = 0;
    std::uint16_t ccsid = 37;
    friend bool operator==(const SqlServerAttributes&, const SqlServerAttributes&) = default;
};

Result<SqlServerAttributes> parse_server_attributes_reply(const ReplyParameters& parameters,
                                                          std::uint8_t requested_commitment,
                                                          std::uint8_t requested_naming);

}  // namespace devoro::sql::wire

namespace devoro::sql {

// True for a release text "VnRnMn" and four digits at or above (v, r, m).
bool server_release_at_least(std::string_view release, int version, int release_digit, int modification);
// The four-digit functional level after "VnRnMn" in a well-formed release
// text; none for any other text.
std::optional<int> server_functional_level(std::string_view release);

}  // namespace devoro::sql
