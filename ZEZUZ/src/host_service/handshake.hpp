#pragma once
// The seed exchange and start-server handshake that opens a connection to every
// host server except sign-on (remote command, file, database, debugger): the
// two requests and the parsers of their replies. Pure functions; no I/O.

#include "ZEZUZ/src/host_service/datastream.hpp"
#include "ZEZUZ/src/host_service/service.hpp"

#include "base/secure_buffer.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace zezuz::host_service {

inline constexpr std::uint16_t kExchangeSeedsRequest = 0x7001;
inline constexpr std::uint16_t kExchangeSeedsReply = 0xF001;
inline constexpr std::uint16_t kStartServerRequest = 0x7002;
inline constexpr std::uint16_t kStartServerReply = 0xF002;

struct SeedsReply {
    std::array<std::uint8_t, 8> server_seed{};
    // Byte 5 of the reply header: the server's password level, 0 when it does not say.
    std::uint8_t password_level = 0;
};

base::SecureBuffer exchange_seeds_request(std::uint16_t server_id, std::uint64_t client_seed);
// The start-server request carrying the password substitute (8 or 20 bytes)
// and the user id (10 EBCDIC bytes). It is a wiping buffer: it carries a secret.
base::SecureBuffer start_server_request(std::uint16_t server_id, std::span<const std::uint8_t> substitute,
                                        std::span<const std::uint8_t, 10> user_id);

// A non-zero return code is a ReplyError carrying it: "<seeds_refused> with 0xXXXXXXXX".
ReplyResult<SeedsReply> parse_seeds_reply(base::ByteSpan frame, const Service& service);
// The server job name (item 0x111F). A non-zero return code is a ReplyError
// carrying it: "<start_refused> with 0xXXXXXXXX".
ReplyResult<std::string> parse_start_server_reply(base::ByteSpan frame, const Service& service);

}  // namespace zezuz::host_service
