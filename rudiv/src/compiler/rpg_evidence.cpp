/*
 * Turns the raw reply of the data area call into one of the RpgEvidence outcomes.
 * retrieve_rpg_evidence checks the reply envelope, then reads the receiver and the API error code
 * through read_output_slot, which moves a shared position along. The error code is judged before
 * the receiver's content, so an API exception is reported as such; otherwise the receiver's header
 * is checked and its area goes to decode_return_code_area. A broken reply rule ends as
 * RpgUnavailable, while an area that arrived but cannot be decoded keeps its bytes in
 * RpgUninterpretable.
 */
#include "rudiv/src/compiler/rpg_evidence.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/remote_command/protocol.hpp"
#include "base/bytes.hpp"

namespace rudiv::compiler {
namespace {

using Failure = std::unexpected<std::string>;

// The 36 bytes before the area's value plus the 400 bytes of the area.
constexpr std::size_t kReceiverLength = 436;
constexpr std::size_t kErrorCodeLength = 16;
constexpr std::uint16_t kServerId = 0xE008;

RpgUnavailable unavailable(std::string message) {
    return RpgUnavailable{
        zezuz::error::with_category(zezuz::ErrorCategory::Protocol, base::box<base::TextError>(std::move(message)))};
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// subspan does not check its bounds, so the caller must keep offset + length within the area;
// decode_return_code_area does so by checking the size first.
std::expected<std::string, std::string> field_text(std::span<const std::uint8_t> area, std::size_t offset,
                                                   std::size_t length, std::uint16_t ccsid) {
    auto text = zezuz::ccsid::decode(area.subspan(offset, length), ccsid);
    if (!text) return Failure("unsupported or invalid RPG evidence encoding");
    return std::move(*text);
}

std::expected<bool, std::string> flag(std::span<const std::uint8_t> area, std::size_t offset, std::uint16_t ccsid) {
    auto text = field_text(area, offset, 1, ccsid);
    if (!text) return Failure(text.error());
    if (*text != "0" && *text != "1") return Failure("invalid RPG evidence flag");
    return *text == "1";
}

// Leading blanks are skipped, so "   42" gives 42, but a field of blanks or one with a trailing
// blank fails. The widest field read here has 6 digits, so the value stays at or below 999999 and
// cannot overflow.
std::expected<std::uint32_t, std::string> number(std::span<const std::uint8_t> area, std::size_t offset,
                                                 std::size_t length, std::uint16_t ccsid) {
    auto text = field_text(area, offset, length, ccsid);
    if (!text) return Failure(text.error());
    std::string_view digits = *text;
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    if (digits.empty()) return Failure("invalid RPG evidence numeric field");
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return Failure("invalid RPG evidence numeric field");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// Names are padded on the right to 10 bytes; a field of blanks gives an empty name rather than an
// error.
std::expected<std::string, std::string> name(std::span<const std::uint8_t> area, std::size_t offset,
                                             std::uint16_t ccsid) {
    auto text = field_text(area, offset, 10, ccsid);
    if (!text) return Failure(text.error());
    while (!text->empty() && text->back() == ' ') text->pop_back();
    return std::move(*text);
}

}  // namespace

// A slot is a 4-byte length that includes the 12-byte header, a 2-byte code, the 4-byte declared
// data length, a 2-byte usage and the data. With a length of 28 the data are bytes 12 to 27.
// `position` moves only on success, so after a failure it still points at the slot that was
// refused.
std::expected<std::vector<std::uint8_t>, std::string> read_output_slot(std::span<const std::uint8_t> reply,
                                                                       std::size_t& position, std::size_t capacity) {
    if (position > reply.size()) return Failure("short RPG evidence output slot");
    const auto rest = reply.subspan(position);
    // The size test comes first, so the header loads below have their bytes and can be
    // dereferenced.
    if (rest.size() < 12 || base::load_u16_at(rest, 4) != 0x1103) return Failure("invalid RPG evidence output slot");
    const auto ll = *base::load_u32_at(rest, 0);
    const auto declared = *base::load_u32_at(rest, 6);
    const auto usage = *base::load_u16_at(rest, 10);
    // A length below 12 would wrap in ll - 12, and the declared length is held to the capacity
    // before anything is allocated for it.
    if (ll < 12 || ll > rest.size() || declared > capacity) return Failure("RPG evidence output exceeds its bounds");
    const auto data = rest.subspan(12, ll - 12);
    std::vector<std::uint8_t> out;
    if (usage == 22 || usage == 23) {
        auto expanded = zezuz::remote_command::protocol::rle_expand(data, declared, "RPG evidence");
        if (!expanded) return Failure("invalid compressed RPG evidence output");
        out = std::move(*expanded);
    } else {
        if (data.size() > declared) return Failure("RPG evidence output exceeds its declared length");
        // Data shorter than declared are filled up with zero bytes: 8 data bytes with 16 declared
        // give a 16-byte result.
        out.assign(declared, 0);
        std::copy(data.begin(), data.end(), out.begin());
    }
    position += ll;
    return out;
}

std::expected<RpgReturnCodeFields, std::string> decode_return_code_area(std::span<const std::uint8_t> area,
                                                                        std::uint32_t ccsid) {
    // Checked before the cast, which would otherwise wrap: 65573 would turn into 37.
    if (ccsid > 65535) return Failure("unsupported RPG evidence CCSID");
    if (area.size() != kReturnCodeAreaLength) return Failure("unsupported or invalid RPG evidence encoding");
    const auto c = static_cast<std::uint16_t>(ccsid);
    RpgReturnCodeFields f;
    // Stores one decoded field or passes its error on, so the first bad field ends the decoding.
    // The cast narrows the severities to 16 bits, which is enough because they have at most two
    // digits.
    const auto take = [](auto result, auto& into) -> std::expected<void, std::string> {
        if (!result) return Failure(result.error());
        into = static_cast<std::remove_reference_t<decltype(into)>>(*result);
        return {};
    };
    if (auto r = take(flag(area, 0, c), f.module_created); !r) return Failure(r.error());
    if (auto r = take(flag(area, 1, c), f.compiler_errors); !r) return Failure(r.error());
    if (auto r = take(flag(area, 2, c), f.source_errors); !r) return Failure(r.error());
    // Byte 3 is skipped, as are bytes 32 to 99 further down; their content has no influence on the
    // result.
    if (auto r = take(flag(area, 4, c), f.translator_not_called); !r) return Failure(r.error());
    if (auto r = take(number(area, 5, 5, c), f.source_statements); !r) return Failure(r.error());
    if (auto r = take(number(area, 10, 2, c), f.generation_severity); !r) return Failure(r.error());
    if (auto r = take(number(area, 12, 2, c), f.highest_diagnostic_severity); !r) return Failure(r.error());
    if (auto r = take(number(area, 14, 6, c), f.error_count); !r) return Failure(r.error());
    if (auto r = take(field_text(area, 20, 6, c), f.compile_date); !r) return Failure(r.error());
    if (auto r = take(field_text(area, 26, 6, c), f.compile_time); !r) return Failure(r.error());
    if (auto r = take(name(area, 100, c), f.object_name); !r) return Failure(r.error());
    if (auto r = take(name(area, 110, c), f.object_library); !r) return Failure(r.error());
    if (auto r = take(name(area, 120, c), f.source_file); !r) return Failure(r.error());
    if (auto r = take(name(area, 130, c), f.source_library); !r) return Failure(r.error());
    if (auto r = take(name(area, 140, c), f.source_member); !r) return Failure(r.error());
    return f;
}

RpgEvidence retrieve_rpg_evidence(std::span<const std::uint8_t> reply, std::uint32_t job_ccsid) {
    // The length at the start of the reply must equal the bytes received, so a truncated reply or
    // one with extra bytes is refused.
    if (reply.size() < 24 || base::load_u32_at(reply, 0) != reply.size() || base::load_u16_at(reply, 6) != kServerId)
        return unavailable("invalid RPG evidence reply envelope");
    if (auto ok = zezuz::remote_command::protocol::check_call_reply(reply, "retrieve RPG evidence"); !ok)
        return unavailable(ok.error());
    std::size_t position = 24;
    auto receiver = read_output_slot(reply, position, kReceiverLength);
    if (!receiver) return unavailable(receiver.error());
    auto error = read_output_slot(reply, position, kErrorCodeLength);
    if (!error) return unavailable(error.error());
    // Both slots together must use up the reply. The error code must have its full 16 bytes before
    // the fixed offsets into it are read.
    if (position != reply.size() || error->size() != kErrorCodeLength)
        return unavailable("invalid RPG evidence output slots");
    if (base::load_u32_at(*error, 0) != kErrorCodeLength) return unavailable("invalid RPG API error capacity");
    // Zero bytes available means that the API reported no exception.
    if (const auto available = *base::load_u32_at(*error, 4); available != 0) {
        auto id = zezuz::ccsid::decode(std::span(*error).subspan(8, 7), 37);
        // The identifier takes bytes 8 to 14, so fewer than 16 available bytes are not accepted as
        // a complete error code.
        bool valid = id && available >= kErrorCodeLength && id->size() == 7;
        for (char ch : id.value_or("")) valid = valid && ascii_alnum(ch);
        if (!valid) return unavailable("invalid RPG API exception identifier");
        return RpgApiError{std::move(*id), available};
    }
    const auto& r = *receiver;
    constexpr std::string_view kIncomplete = "incomplete or non-character RPG return-code area";
    if (r.size() != kReceiverLength) return unavailable(std::string(kIncomplete));
    // The type name is in CCSID 37 whatever the job's CCSID is; the area itself is decoded in the
    // latter.
    auto type = zezuz::ccsid::decode(std::span(r).subspan(8, 10), 37);
    // Returned and available length must both be 436, so a partly returned area is refused. The
    // type is compared with its padding to 10 characters.
    if (base::load_u32_at(r, 0) != kReceiverLength || base::load_u32_at(r, 4) != kReceiverLength || !type ||
        *type != "*CHAR     " || base::load_u32_at(r, 28) != kReturnCodeAreaLength)
        return unavailable(std::string(kIncomplete));
    // Bytes 36 to 435, the rest of the receiver. The copy goes into the outcome, so the raw bytes
    // remain available with or without decoded fields.
    std::vector<std::uint8_t> raw(r.begin() + 36, r.begin() + 36 + kReturnCodeAreaLength);
    auto fields = decode_return_code_area(raw, job_ccsid);
    if (!fields) return RpgUninterpretable{job_ccsid, std::move(raw), std::move(fields.error())};
    return RpgObserved{job_ccsid, std::move(raw), std::move(*fields)};
}

}  // namespace rudiv::compiler
