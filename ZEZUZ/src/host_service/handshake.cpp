#include "ZEZUZ/src/host_service/handshake.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

namespace zezuz::host_service {
namespace {

constexpr std::uint16_t kSubstituteItem = 0x1105;
constexpr std::uint16_t kUserIdItem = 0x1104;
constexpr std::uint16_t kJobNameItem = 0x111F;

}  // namespace

base::SecureBuffer exchange_seeds_request(std::uint16_t server_id, std::uint64_t client_seed) {
    base::SecureBuffer out;
    out.reserve(28);
    append_request_header(out, 28, server_id, 8, kExchangeSeedsRequest, 3);
    base::append_u64(out, client_seed);
    return out;
}

base::SecureBuffer start_server_request(std::uint16_t server_id, std::span<const std::uint8_t> substitute,
                                        std::span<const std::uint8_t, 10> user_id) {
    const auto s = static_cast<std::uint32_t>(substitute.size());
    base::SecureBuffer out;
    out.reserve(44 + s);
    append_request_header(out, 44 + s, server_id, 2, kStartServerRequest, 2);
    base::append_u8(out, s == 8 ? 1 : 3);  // DES or SHA-1 substitute
    base::append_u8(out, 1);
    base::append_u32(out, s + 6);
    base::append_u16(out, kSubstituteItem);
    base::append_bytes(out, substitute);
    base::append_u32(out, 16);
    base::append_u16(out, kUserIdItem);
    base::append_bytes(out, user_id);
    return out;
}

ReplyResult<SeedsReply> parse_seeds_reply(base::ByteSpan frame, const Service& service) {
    auto header = check_reply_header(frame, service.server_id, service.reply_name, kExchangeSeedsReply, 32);
    if (!header) return std::unexpected(std::move(header.error()));
    const std::uint32_t rc = *base::load_u32_at(frame, 20);
    if (rc != 0)
        return std::unexpected(ReplyError(std::string(service.handshake.seeds_refused) + " with 0x" + hex(rc, 8), rc));
    SeedsReply reply;
    std::copy(frame.begin() + 24, frame.begin() + 32, reply.server_seed.begin());
    reply.password_level = frame[5];
    return reply;
}

ReplyResult<std::string> parse_start_server_reply(base::ByteSpan frame, const Service& service) {
    auto header = check_reply_header(frame, service.server_id, service.reply_name, kStartServerReply, 24);
    if (!header) return std::unexpected(std::move(header.error()));
    const std::uint32_t rc = *base::load_u32_at(frame, 20);
    if (rc != 0)
        return std::unexpected(ReplyError(std::string(service.handshake.start_refused) + " with 0x" + hex(rc, 8), rc));
    std::optional<std::string> job_name;
    auto walked = for_each_item(frame, 24, [&](const Item& item) {
        if (item.code_point != kJobNameItem || item.length < 10) return true;
        // Four bytes (the job name's CCSID) precede the name.
        job_name = ccsid::decode_job_name(item.data.subspan(4));
        return false;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (!job_name) return std::unexpected(std::string(service.handshake.missing_job_name));
    return std::move(*job_name);
}

}  // namespace zezuz::host_service
