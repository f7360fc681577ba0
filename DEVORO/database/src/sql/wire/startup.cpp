/*
 * Builds the requests that open a database session and checks what the server answers.
 * parse_authentication_reply runs check_handshake_header and then looks at the return code;
 * parse_start_server_reply tests neither and expects a frame that has already passed.
 * parse_server_attributes_reply compares the reply with values that server_attributes_request
 * sent, so the two must be changed together. The release functions at the end work on release text
 * such as that reply yields.
 */
#include "DEVORO/database/src/sql/wire/startup.hpp"

#include "ZEZUZ/src/host_service/datastream.hpp"
#include "ZEZUZ/src/host_service/handshake.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace devoro::sql::wire {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "V", digit, "R", digit, "M" and five digits.
bool well_formed_release(std::string_view text) {
    // The size test comes first because the later terms index into the text. "V7R4M00015" passes:
    // ten characters, with 00015 after the M.
    return text.size() == 10 && text[0] == 'V' && is_digit(text[1]) && text[2] == 'R' && is_digit(text[3]) &&
           text[4] == 'M' && std::ranges::all_of(text.substr(5), is_digit);
}

}  // namespace

base::SecureBuffer seed_exchange_request(const std::array<std::uint8_t, 8>& client_seed) {
    base::SecureBuffer out;
    // The total of 28 is 20 header bytes and the 8 seed bytes. It is passed to
    // append_request_header before the seed is added, so it must be changed along with the
    // payload.
    out.reserve(28);
    zezuz::host_service::append_request_header(out, 28, kServerId, 8, kSeedExchange, 1);
    base::append_bytes(out, base::ByteSpan(client_seed));
    return out;
}

base::SecureBuffer start_server_request(std::span<const std::uint8_t> substitute,
                                        std::span<const std::uint8_t, 10> user_profile) {
    return zezuz::host_service::start_server_request(kServerId, substitute, user_profile);
}

SqlRequest server_attributes_request(std::uint16_t commitment, std::uint8_t naming, bool structured) {
    SqlRequest request{.request_id = kSetAttributes, .ors_bitmap = 0xC3000000, .handle = 0};
    push_u16_parameter(request, 0x3801, 1200);
    push_u8_parameter(request, 0x3805, 0xF0);
    // The values 5, 1, 2 and 1 of this and the next three parameters are those
    // parse_server_attributes_reply expects at offsets 0, 2, 4 and 6. Changing one here alone
    // would make it refuse the session.
    push_u16_parameter(request, 0x3807, 5);
    push_u16_parameter(request, 0x3808, 1);
    push_u16_parameter(request, 0x3809, 2);
    push_u16_parameter(request, 0x380A, 1);
    push_u16_parameter(request, 0x380C, naming);
    push_u16_parameter(request, 0x380E, commitment);
    push_u16_parameter(request, 0x3811, 1);
    push_u16_parameter(request, 0x3823, 0);
    push_u8_parameter(request, 0x3821, structured ? 0xF2 : 0xF1);
    // This parameter and the next are conditional, so a request carries 11 to 13 parameters.
    if (structured) push_u32_parameter(request, 0x3822, 0);
    if (commitment != 0) push_u8_parameter(request, 0x3824, 0xD5);
    return request;
}

Result<void> check_handshake_header(base::ByteSpan frame, std::uint16_t expected_reply_id,
                                    std::uint32_t expected_correlation) {
    if (frame.size() < 4) return std::unexpected(truncated_field_error());
    const auto foreign = [] { return protocol_error("foreign or malformed database reply header"); };
    // The length field counts the whole frame including itself, so extra bytes at the end are
    // refused just like missing ones.
    if (*base::load_u32_at(frame, 0) != frame.size()) return std::unexpected(foreign());
    // The size is tested ahead of each load because the results are dereferenced directly. Keep
    // that order when adding a field.
    if (frame.size() < 8 || *base::load_u16_at(frame, 6) != kServerId) return std::unexpected(foreign());
    if (frame.size() < 20) return std::unexpected(foreign());
    const std::uint16_t id = *base::load_u16_at(frame, 18);
    // The id must be one of the three start-up replies and also the expected one, so passing any
    // other expected id makes the check fail for every frame.
    if ((id != kSeedReply && id != kStartServerReply && id != kReplyId) || id != expected_reply_id)
        return std::unexpected(foreign());
    if (*base::load_u32_at(frame, 12) != expected_correlation) return std::unexpected(foreign());
    return {};
}

Result<void> parse_authentication_reply(base::ByteSpan frame, std::uint16_t expected_reply_id) {
    if (auto header = check_handshake_header(frame, expected_reply_id, 0); !header) return header;
    // The header check guarantees only 20 bytes, and the return code fills bytes 20 to 23.
    if (frame.size() < 24) return std::unexpected(truncated_field_error());
    const std::uint32_t rc = *base::load_u32_at(frame, 20);
    if (rc != 0)
        return std::unexpected(new_zezuz_error(ErrorCategory::Authentication,
                                               fmt::format("database authentication rejected (0x{:08X})", rc)));
    return {};
}

Result<void> parse_start_server_reply(base::ByteSpan frame) {
    // Parameters begin at 24, right after the return code. A frame that ends there gives an empty
    // table and is accepted, as the job name is optional.
    auto parameters = parse_reply_parameters(frame, frame.size(), 24);
    if (!parameters) return std::unexpected(std::move(parameters.error()));
    if (auto job = parameters->find(kJobNameCp); job != parameters->end() && job->second.size() <= 3)
        return std::unexpected(protocol_error("truncated SQL start job field"));
    return {};
}

Result<SqlServerAttributes> parse_server_attributes_reply(const ReplyParameters& parameters,
                                                          std::uint8_t requested_commitment,
                                                          std::uint8_t requested_naming) {
    auto found = parameters.find(kAttributesCp);
    if (found == parameters.end()) return std::unexpected(protocol_error("SQL server attributes were not returned"));
    if (found->second.size() < 2) return std::unexpected(truncated_field_error());
    // Skips a two-byte prefix. The offsets below count from a, so offset 10 is byte 12 of the
    // section.
    const base::ByteSpan a = base::ByteSpan(found->second).subspan(2);

    // These reads come first for a reason: a commitment found at offset 14 proves that 16 bytes
    // exist, which the unchecked loads at offsets 0 to 6 below depend on.
    auto naming = read_be_u16_at(a, 10);
    auto commitment = read_be_u16_at(a, 14);
    if (!naming || !commitment) return std::unexpected(truncated_field_error());
    if (*naming != requested_naming || *commitment != requested_commitment)
        return std::unexpected(new_zezuz_error(ErrorCategory::Unsupported,
                                               "server did not establish the requested naming and commitment profile"));
    if (*base::load_u16_at(a, 0) != 5 || *base::load_u16_at(a, 2) != 1 || *base::load_u16_at(a, 4) != 2 ||
        *base::load_u16_at(a, 6) != 1)
        return std::unexpected(new_zezuz_error(ErrorCategory::Unsupported,
                                               "server did not establish ISO date/time formats and separators"));

    auto ccsid = read_be_u16_at(a, 19);
    if (!ccsid) return std::unexpected(ccsid.error());
    // 114 is the end of the job identifier, 88 + 26. It also covers the release text in bytes 50
    // to 59.
    if (a.size() < 114) return std::unexpected(truncated_field_error());
    auto job = decode_text_field(a.subspan(88, 26), *ccsid);
    if (!job) return std::unexpected(std::move(job.error()));
    // cancel_request demands the same length and characters, so an identifier accepted here passes
    // its check too.
    if (job->size() != 26 || !check_job_identifier_chars(*job))
        return std::unexpected(protocol_error("invalid database job identifier"));
    auto release = decode_text_field(a.subspan(50, 10), *ccsid);
    if (!release) return std::unexpected(std::move(release.error()));
    // The release is judged only when commitment was requested; otherwise it is returned as
    // decoded, well formed or not. Comparing digit characters is enough: V5R2 fails, while V5R3
    // and V6R1 pass.
    if (requested_commitment != 0) {
        const bool recent =
            well_formed_release(*release) && ((*release)[1] >= '6' || ((*release)[1] == '5' && (*release)[3] >= '3'));
        if (!recent)
            return std::unexpected(new_zezuz_error(
                ErrorCategory::Unsupported, "manual SQL transactions require a verified V5R3-or-newer server profile"));
    }
    return SqlServerAttributes{
        .job_identifier = std::move(*job),
        .server_release = std::move(*release),
        .commitment_level = *commitment,
        .ccsid = *ccsid,
    };
}

}  // namespace devoro::sql::wire

namespace devoro::sql {

bool server_release_at_least(std::string_view text, int version, int release_digit, int modification) {
    if (text.size() != 10 || text[0] != 'V' || text[2] != 'R' || text[4] != 'M') return false;
    // The last four positions take no part in the comparison but are checked as well, and
    // server_functional_level relies on that.
    for (std::size_t i : {1, 3, 5, 6, 7, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    const std::array<int, 3> have{text[1] - '0', text[3] - '0', text[5] - '0'};
    const std::array<int, 3> want{version, release_digit, modification};
    // Arrays compare element by element from the left. V7R4M0 is at least (7, 3, 5) because 4
    // beats 3 before the modification is reached.
    return have >= want;
}

std::optional<int> server_functional_level(std::string_view text) {
    // Asking for (0, 0, 0) accepts every well-formed text, so the call acts purely as a format
    // check.
    if (!server_release_at_least(text, 0, 0, 0)) return std::nullopt;
    int level = 0;
    // Reads the digits after the modification: "V7R4M00015" ends in 0015 and gives 15. The result
    // lies between 0 and 9999.
    for (std::size_t i = 6; i < 10; ++i) level = level * 10 + (text[i] - '0');
    return level;
}

}  // namespace devoro::sql
