#include "ZEZUZ/src/signon/signon.hpp"

#include "ZEZUZ/src/host_service/datastream.hpp"

#include <chrono>

namespace zezuz::signon {
namespace {

using host_service::hex;
constexpr std::uint16_t kServerId = host_service::kSignonServerId;

void append_header(base::SecureBuffer& out, std::uint32_t total, std::uint16_t template_length, std::uint16_t id) {
    host_service::append_request_header(out, total, kServerId, template_length, id);
}

// The header check of both sign-on replies, in the sign-on server's own wording.
TextResult<void> check_reply(base::ByteSpan reply, std::size_t minimum, std::string_view short_text,
                             std::uint16_t expected_id, std::string_view kind) {
    auto checked = host_service::inspect_reply_header(reply, kServerId, expected_id, minimum);
    if (checked) return {};
    const host_service::HeaderMismatch& m = checked.error();
    switch (m.fault) {
        case host_service::HeaderFault::TooShort:
            return std::unexpected(std::string(short_text));
        case host_service::HeaderFault::WrongLength:
            return std::unexpected("declared packet length " + std::to_string(m.header.total_length) +
                                   " does not match " + std::to_string(m.received) + " received bytes");
        case host_service::HeaderFault::WrongServer:
        case host_service::HeaderFault::WrongReply:
            break;
    }
    return std::unexpected("not a sign-on " + std::string(kind) + " reply (server " + hex(m.header.server_id, 4) +
                           ", reply " + hex(m.header.request_reply_id, 4) + ")");
}

}  // namespace

std::uint64_t client_seed_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ClientAttributes client_attributes_now() { return ClientAttributes{client_seed_now(), 1, 10}; }

Seed seed_bytes(std::uint64_t seed) {
    Seed out;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seed >> (56 - 8 * i));
    return out;
}

base::SecureBuffer exchange_attributes_request(const ClientAttributes& attributes) {
    base::SecureBuffer out;
    out.reserve(52);
    append_header(out, 52, 0, 0x7003);
    base::append_u32(out, 10);
    base::append_u16(out, 0x1101);
    base::append_u32(out, attributes.version);
    base::append_u32(out, 8);
    base::append_u16(out, 0x1102);
    base::append_u16(out, attributes.datastream_level);
    base::append_u32(out, 14);
    base::append_u16(out, 0x1103);
    base::append_u64(out, attributes.seed);
    return out;
}

TextResult<AttributeReply> parse_exchange_attributes_reply(base::ByteSpan reply) {
    if (auto ok = check_reply(reply, 42, "exchange-attributes reply is shorter than 42 bytes", 0xF003, "attribute");
        !ok)
        return std::unexpected(ok.error());
    AttributeReply out;
    out.return_code = *base::load_u32_at(reply, 20);
    out.server_datastream_level = *base::load_u16_at(reply, 40);
    auto walked = host_service::for_each_item(reply, 42, [&](const host_service::Item& item) {
        if (item.code_point == 0x1119 && item.length >= 7) out.password_level = item.data[0];
        if (item.code_point == 0x1103 && item.length == 14) {
            Seed seed;
            std::copy(item.data.begin(), item.data.end(), seed.begin());
            out.server_seed = seed;
        }
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

TextResult<PreparedSignOn> prepare_signon(std::string_view user_profile, std::string_view password,
                                          std::uint8_t password_level, const Seed& client_seed, const Seed& server_seed,
                                          std::uint16_t server_datastream_level) {
    auto user_id = parse_user_profile(user_profile);
    if (!user_id) return std::unexpected(user_id.error());
    auto substitute = password_substitute(user_profile, password, password_level, client_seed, server_seed);
    if (!substitute) return std::unexpected(substitute.error());
    PreparedSignOn prepared;
    prepared.substitute = std::move(*substitute);
    prepared.user_id = *user_id;
    prepared.server_datastream_level = server_datastream_level;
    return prepared;
}

base::SecureBuffer signon_info_request(const PreparedSignOn& prepared) {
    const auto n = static_cast<std::uint32_t>(prepared.substitute.size());
    const bool with_level_item = prepared.server_datastream_level >= 5;
    const std::uint32_t total = 53 + n + (with_level_item ? 7 : 0);
    base::SecureBuffer out;
    out.reserve(total);
    append_header(out, total, 1, 0x7004);
    base::append_u8(out, n == 8 ? 1 : 3);
    base::append_u32(out, 10);
    base::append_u16(out, 0x1113);
    base::append_u32(out, 1200);
    base::append_u32(out, n + 6);
    base::append_u16(out, 0x1105);
    base::append_bytes(out, prepared.substitute.span());
    base::append_u32(out, 16);
    base::append_u16(out, 0x1104);
    base::append_bytes(out, prepared.user_id);
    if (with_level_item) {
        base::append_u32(out, 7);
        base::append_u16(out, 0x1128);
        base::append_u8(out, 1);
    }
    return out;
}

TextResult<std::uint32_t> parse_signon_reply(base::ByteSpan reply) {
    if (auto ok = check_reply(reply, 24, "sign-on information reply is shorter than 24 bytes", 0xF004, "information");
        !ok)
        return std::unexpected(ok.error());
    const std::uint32_t rc = *base::load_u32_at(reply, 20);
    if (auto walked = host_service::for_each_item(reply, 24, [](const host_service::Item&) {}); !walked)
        return std::unexpected(walked.error());
    return rc;
}

ErrorCategory return_code_category(std::uint32_t return_code) {
    // Every refusal of the sign-on information request is the host refusing
    // the user's credentials or profile.
    return return_code == 0 ? ErrorCategory::Unknown : ErrorCategory::Authentication;
}

ZezuzError return_code_error(std::uint32_t return_code) {
    return error::from_host_code(error::HostReturnCode{kServerId, return_code}, return_code_category(return_code),
                                 std::nullopt,
                                 std::string(return_code_text(return_code)) + " (0x" + hex(return_code, 8) + ")");
}

std::string_view return_code_text(std::uint32_t return_code) {
    switch (return_code) {
        case 0x00000000:
            return "sign-on successful";
        case 0x00020001:
            return "user profile is unknown";
        case 0x00020002:
            return "user profile is revoked";
        case 0x0003000B:
            return "password or passphrase is incorrect";
        case 0x0003000C:
            return "profile will be revoked after the next invalid password";
        case 0x0003000D:
            return "password or passphrase is correct but expired";
        case 0x00030010:
            return "password is *NONE";
        default:
            return "unrecognized sign-on return code";
    }
}

TextResult<void> validate_user_profile(std::string_view upper) {
    if (upper.empty() || upper.size() > 10)
        return std::unexpected(std::string("ZID i user profile must contain 1 to 10 characters"));
    for (char c : upper) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '$' || c == '@' || c == '_';
        if (!ok) return std::unexpected(std::string("ZID i user profile contains an unsupported character"));
    }
    return {};
}

TextResult<UserId> parse_user_profile(std::string_view user_profile) {
    std::string upper(user_profile);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (auto ok = validate_user_profile(upper); !ok) return std::unexpected(ok.error());
    UserId id;
    id.fill(0x40);
    for (std::size_t i = 0; i < upper.size(); ++i) {
        const char c = upper[i];
        std::uint8_t b = 0x40;
        if (c >= 'A' && c <= 'I') b = static_cast<std::uint8_t>(0xC1 + (c - 'A'));
        else if (c >= 'J' && c <= 'R') b = static_cast<std::uint8_t>(0xD1 + (c - 'J'));
        else if (c >= 'S' && c <= 'Z') b = static_cast<std::uint8_t>(0xE2 + (c - 'S'));
        else if (c >= '0' && c <= '9') b = static_cast<std::uint8_t>(0xF0 + (c - '0'));
        else if (c == '#') b = 0x7B;
        else if (c == '$') b = 0x5B;
        else if (c == '@') b = 0x7C;
        else if (c == '_') b = 0x6D;
        id[i] = b;
    }
    return id;
}

}  // namespace zezuz::signon
