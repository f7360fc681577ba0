#pragma once
// The sign-on server's request and reply layouts, the user profile rules, the
// sign-on return-code texts and the password substitutes. Pure functions.

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/signon/des.hpp"

#include "base/bytes.hpp"
#include "base/secure_buffer.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zezuz::signon {

using Seed = std::array<std::uint8_t, 8>;
using UserId = std::array<std::uint8_t, 10>;

template <class T>
using TextResult = std::expected<T, std::string>;

struct ClientAttributes {
    std::uint64_t seed = 0;  // milliseconds since the Unix epoch (0 before it)
    std::uint32_t version = 1;
    std::uint16_t datastream_level = 10;
};

struct AttributeReply {
    std::uint32_t return_code = 0;
    std::optional<std::uint8_t> password_level;
    std::uint16_t server_datastream_level = 0;
    std::optional<Seed> server_seed;
};

struct PreparedSignOn {
    base::SecureBuffer substitute;  // 8 (DES) or 20 (SHA-1) bytes
    UserId user_id{};
    std::uint16_t server_datastream_level = 0;
};

// The client seed of a connection: whole milliseconds since 1970 by the system clock.
std::uint64_t client_seed_now();
ClientAttributes client_attributes_now();
Seed seed_bytes(std::uint64_t seed);

base::SecureBuffer exchange_attributes_request(const ClientAttributes& attributes);
TextResult<AttributeReply> parse_exchange_attributes_reply(base::ByteSpan reply);
TextResult<PreparedSignOn> prepare_signon(std::string_view user_profile, std::string_view password,
                                          std::uint8_t password_level, const Seed& client_seed, const Seed& server_seed,
                                          std::uint16_t server_datastream_level);
base::SecureBuffer signon_info_request(const PreparedSignOn& prepared);
TextResult<std::uint32_t> parse_signon_reply(base::ByteSpan reply);
std::string_view return_code_text(std::uint32_t return_code);
// The category of a sign-on return code (every refusal is Authentication).
ErrorCategory return_code_category(std::uint32_t return_code);
// The error of a refused sign-on: "<return code text> (0xXXXXXXXX)", category
// from the code, the code kept in the error.
ZezuzError return_code_error(std::uint32_t return_code);

// Upper-cases ASCII letters, validates (1-10 of A-Z 0-9 # $ @ _) and converts to
// 10 blank-padded EBCDIC bytes.
TextResult<UserId> parse_user_profile(std::string_view user_profile);
TextResult<void> validate_user_profile(std::string_view upper_cased);

// Password substitutes. Levels 0-1: 8-byte DES substitute; 2-3: 20-byte SHA-1.
TextResult<base::SecureBuffer> password_substitute(std::string_view user_profile, std::string_view password,
                                                   std::uint8_t password_level, const Seed& client_seed,
                                                   const Seed& server_seed);
TextResult<base::SecureBuffer> sha1_password_substitute(std::string_view user_profile, std::string_view password,
                                                        const Seed& client_seed, const Seed& server_seed);
TextResult<base::SecureBuffer> context_password_substitute(const SignedOnContext& context, const Seed& client_seed,
                                                           const Seed& server_seed);
// Always the SHA-1 substitute, of the password without the trailing characters in
// `trim_characters` (UTF-8), whatever the context's level.
TextResult<base::SecureBuffer> password_substitute_for_seeds(const SignedOnContext& context, const Seed& client_seed,
                                                             const Seed& server_seed,
                                                             std::u32string_view trim_characters);

}  // namespace zezuz::signon
