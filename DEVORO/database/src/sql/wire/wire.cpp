/*
 * Writes SQL requests as length-prefixed frames and reads reply frames back into checked SqlReply
 * objects. The push functions gather parameters in a SqlRequest, and new_request writes them out
 * in one pass. A reply goes through parse_reply to parse_checked, which takes header, template,
 * sections and status fields in that order, each step relying on sizes proved before it. The later
 * functions work on the parsed reply: they find its message text, judge its status and collect
 * warnings within limits.
 */
#include "DEVORO/database/src/sql/wire/wire.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace devoro::sql::wire {
namespace {

// Writes the lowest width bytes of value, highest byte first, and drops anything above them. The
// value 1200 (0x04B0) at width 2 becomes 04 B0.
base::SecureBuffer be_bytes(std::uint64_t value, int width) {
    base::SecureBuffer out(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    return out;
}

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The ranges leave a gap: 0x3809 to 0x380B are not general sections.
bool general_section(std::uint16_t cp) { return (cp >= 0x3801 && cp <= 0x3808) || (cp >= 0x380C && cp <= 0x380E); }

// The reply sections admitted for a reply to `request`: an unknown request
// gets the general rules alone.
bool admitted_section(const ClassifiedRequest& request, std::uint16_t cp, bool extended) {
    if (!request.known) return general_section(cp);
    // The two LOB requests return before the general test, so what is named here is their whole
    // list, with or without the extended profile.
    if (request.id == kFreeLob) return (cp >= 0x3801 && cp <= 0x3804) || cp == kSqlcaCp;
    if (request.id == kRetrieveLob)
        return (cp >= 0x3801 && cp <= 0x3804) || cp == kSqlcaCp || cp == kLobDataCp || cp == kLobLengthCp;
    if (general_section(cp)) return true;
    if (!extended) return false;
    switch (request.id) {
        case kPrepareDescribe:
            return cp == 0x3812 || cp == 0x3813;
        case kOpenDescribe:
            return cp == 0x3812;
        case kExecute:
            return cp == 0x3812 || cp == 0x3813 || cp == kCallOutputCp;
        default:
            return false;
    }
}

// stage is set on entry to each phase, so after a failure it names the phase that failed. A new
// phase has to set it before its first return.
Result<SqlReply> parse_checked(base::ByteSpan frame, const ReplyExpectation& expected, CallResultOpenStage& stage) {
    stage = CallResultOpenStage::replyHeader;
    // Each size test precedes the loads that need it, since the results are dereferenced
    // unchecked. Only a frame too short for its own length field counts as truncated; the other
    // header failures get the shared error.
    if (frame.size() < 4) return std::unexpected(truncated_field_error());
    const auto foreign = [] { return protocol_error("foreign or malformed database reply header"); };
    if (*base::load_u32_at(frame, 0) != frame.size()) return std::unexpected(foreign());
    if (frame.size() < 8 || *base::load_u16_at(frame, 6) != kServerId) return std::unexpected(foreign());
    if (frame.size() < 20 || *base::load_u16_at(frame, 18) != kReplyId) return std::unexpected(foreign());
    if (*base::load_u32_at(frame, 12) != expected.correlation) return std::unexpected(foreign());

    stage = CallResultOpenStage::replyTemplate;
    // 34 bytes reach to the end of the requested function at offset 32, so the loads below
    // succeed. The full template size is tested afterwards along with the values.
    if (frame.size() < 34) return std::unexpected(truncated_field_error());
    const std::uint16_t header_id = *base::load_u16_at(frame, 4);
    const std::uint16_t template_length = *base::load_u16_at(frame, 16);
    const std::uint16_t handle = *base::load_u16_at(frame, 28);
    const std::uint16_t return_function = *base::load_u16_at(frame, 30);
    const std::uint16_t requested_function = *base::load_u16_at(frame, 32);
    // The reply must repeat the handle and name the request's function twice. This ties it to the
    // request beyond the correlation number already compared.
    if (header_id != 0 || template_length != 20 || frame.size() < kTemplateEnd || handle != expected.handle ||
        return_function != expected.request_id || requested_function != expected.request_id)
        return std::unexpected(protocol_error(fmt::format(
            "database reply template/ORS/function mismatch (template={}, ORS={}, returnFunction=0x{:04X}, "
            "requestedFunction=0x{:04X}; expected ORS={}, function=0x{:04X})",
            template_length, handle, return_function, requested_function, expected.handle, expected.request_id)));
    // Either bit ends the read before the sections are walked, because parse_reply_parameters
    // understands only the plain form.
    if ((*base::load_u32_at(frame, 24) & 0x80000000U) != 0 || (*base::load_u32_at(frame, 20) & 0x00010000U) != 0)
        return std::unexpected(
            new_zezuz_error(ErrorCategory::Unsupported, "compressed SQL reply representation is unsupported"));

    stage = CallResultOpenStage::replySections;
    auto parameters = parse_reply_parameters(frame, frame.size(), kTemplateEnd);
    if (!parameters) return std::unexpected(std::move(parameters.error()));
    const ClassifiedRequest request = classify_request(expected.request_id);
    // Sections outside the admitted list are dropped when empty, but one with data refuses the
    // whole reply, so no content is lost silently. erase returns the next position, which is why
    // only the first branch advances the iterator.
    for (auto it = parameters->begin(); it != parameters->end();) {
        if (admitted_section(request, it->first, expected.extended_profile)) {
            ++it;
        } else if (it->second.empty()) {
            it = parameters->erase(it);
        } else {
            return std::unexpected(new_zezuz_error(
                ErrorCategory::Unsupported,
                fmt::format("unsupported SQL reply section 0x{:04X}, {} bytes", it->first, it->second.size())));
        }
    }

    SqlReply reply;
    reply.function = expected.request_id;
    stage = CallResultOpenStage::replySqlca;
    std::optional<std::uint32_t> position_word;
    // An empty section is treated like a missing one, and the SQL code and state are then not
    // filled in.
    if (auto sqlca = parameters->find(kSqlcaCp); sqlca != parameters->end() && !sqlca->second.empty()) {
        const auto& bytes = sqlca->second;
        // 136 is the end of the state text, 131 + 5. It also covers the code at offset 12 and the
        // position word at offset 112.
        if (bytes.size() < 136) return std::unexpected(truncated_field_error());
        auto state = decode_text_field(base::ByteSpan(bytes).subspan(131, 5), expected.ccsid);
        if (!state) return std::unexpected(std::move(state.error()));
        if (state->size() != 5 || !std::ranges::all_of(*state, is_ascii_alnum))
            return std::unexpected(protocol_error("invalid SQLSTATE representation"));
        reply.sqlca_present = true;
        // The code is a signed number in 32 bits: 0xFFFFFF98 reads as -104.
        reply.sqlcode = static_cast<std::int32_t>(*base::load_u32_at(bytes, 12));
        reply.sqlstate = std::move(*state);
        // Only set aside here, because its use depends on the state and is decided near the end.
        position_word = sqlca_syntax_position(bytes);
    }

    stage = CallResultOpenStage::replyMessageId;
    if (auto id = parameters->find(kMessageIdCp); id != parameters->end() && !id->second.empty()) {
        const auto& bytes = id->second;
        if (bytes.size() < 2) return std::unexpected(truncated_field_error());
        // This text carries its own CCSID in its first two bytes, so expected.ccsid is not used
        // for it.
        auto text = decode_text_field(base::ByteSpan(bytes).subspan(2), *base::load_u16_at(bytes, 0));
        if (!text) return std::unexpected(std::move(text.error()));
        if (text->size() > 16 || !std::ranges::all_of(*text, [](char c) { return c == ' ' || is_ascii_alnum(c); }))
            return std::unexpected(protocol_error("invalid SQL message identifier"));
        // Cuts the padding from both ends: in "  SQL0104 " the first character is at 2 and the
        // last at 8, so 7 characters are kept. A text of blanks alone becomes an empty string
        // rather than an absent one.
        const auto first = text->find_first_not_of(' ');
        reply.message_id =
            first == std::string::npos ? std::string() : text->substr(first, text->find_last_not_of(' ') - first + 1);
    }

    // The position is reported only with the syntax error state 42601. The cast makes a word such
    // as 0xFFFFFFFF negative, so it is ignored along with zero.
    if (reply.sqlstate == "42601" && position_word && static_cast<std::int32_t>(*position_word) > 0)
        reply.error_position = static_cast<std::int32_t>(*position_word);
    // These two loads need no test of their own, since the frame was held to the full template
    // size before the sections were read.
    reply.error_class = *base::load_u16_at(frame, 34);
    reply.return_code = static_cast<std::int32_t>(*base::load_u32_at(frame, 36));
    // The table is moved last because the status fields above are read from it.
    reply.parameters = std::move(*parameters);
    return reply;
}

}  // namespace

std::size_t encoded_length(const SqlRequest& request) {
    std::size_t n = kTemplateEnd;
    // Each parameter costs 6 bytes beside its data: four for the length and two for the code
    // point. new_request reserves this sum, so the layout there and the count here must agree.
    for (const auto& p : request.parameters) n += 6 + p.data.size();
    return n;
}

base::SecureBuffer new_request(const SqlRequest& request, std::uint32_t correlation) {
    base::SecureBuffer out;
    out.reserve(encoded_length(request));
    // A placeholder for the total length, which is filled in once everything has been appended.
    base::append_u32(out, 0);
    base::append_u16(out, 0);
    base::append_u16(out, kServerId);
    base::append_u32(out, 0);
    base::append_u32(out, correlation);
    // The template length, covering the 20 bytes from the bitmap to the parameter count.
    // parse_checked demands the same number in a reply.
    base::append_u16(out, 20);
    base::append_u16(out, request.request_id);
    base::append_u32(out, request.ors_bitmap);
    base::append_u32(out, 0);
    // The handle goes out at offsets 28, 30 and 34, with a zero between. In a reply only offset 28
    // is compared with it, as 30 and 32 hold function ids there.
    base::append_u16(out, request.handle);
    base::append_u16(out, request.handle);
    base::append_u16(out, 0);
    base::append_u16(out, request.handle);
    base::append_u16(out, request.marker_descriptor_handle);
    // The count has 16 bits, so a request must stay below 65,536 parameters.
    base::append_u16(out, static_cast<std::uint16_t>(request.parameters.size()));
    for (const auto& p : request.parameters) {
        // The length includes its own 6-byte prefix, so a one-byte value is sent as 7.
        // parse_reply_parameters counts the same way.
        base::append_u32(out, static_cast<std::uint32_t>(6 + p.data.size()));
        base::append_u16(out, p.code_point);
        base::append_bytes(out, base::ByteSpan(p.data.data(), p.data.size()));
    }
    (void)base::put_u32_at(out, 0, static_cast<std::uint32_t>(out.size()));
    return out;
}

// Parameters are sent in the order they are pushed, and a repeated code point is not detected
// here. Returning the request allows calls to be chained.
SqlRequest& push_parameter(SqlRequest& request, std::uint16_t code_point, base::SecureBuffer data) {
    request.parameters.push_back({code_point, std::move(data)});
    return request;
}
SqlRequest& push_u8_parameter(SqlRequest& request, std::uint16_t code_point, std::uint8_t value) {
    return push_parameter(request, code_point, be_bytes(value, 1));
}
SqlRequest& push_u16_parameter(SqlRequest& request, std::uint16_t code_point, std::uint16_t value) {
    return push_parameter(request, code_point, be_bytes(value, 2));
}
SqlRequest& push_u32_parameter(SqlRequest& request, std::uint16_t code_point, std::uint32_t value) {
    return push_parameter(request, code_point, be_bytes(value, 4));
}

// The result is the CCSID, the length in bytes and then the text. "ZEZUZ_S1" in CCSID 37 gives 00
// 25 00 08 followed by eight encoded bytes.
Result<base::SecureBuffer> encode_statement_text(std::string_view text, std::uint16_t ccsid) {
    auto encoded = zezuz::ccsid::encode(text, ccsid);
    // The length field has 16 bits, so an encoding above 65,535 bytes is refused instead of being
    // sent with a wrapped length. The limit applies to encoded bytes, not to characters.
    if (!encoded || encoded->size() > 0xFFFF) {
        // The temporary encoding is overwritten here as on the success path. Any further return
        // added after the encoding has to do the same.
        if (encoded) base::secure_wipe(encoded->data(), encoded->size());
        return std::unexpected(new_zezuz_error(ErrorCategory::Data, "SQL request text could not be encoded"));
    }
    base::SecureBuffer out;
    out.reserve(4 + encoded->size());
    base::append_u16(out, ccsid);
    base::append_u16(out, static_cast<std::uint16_t>(encoded->size()));
    base::append_bytes(out, base::ByteSpan(*encoded));
    base::secure_wipe(encoded->data(), encoded->size());
    return out;
}

Result<SqlRequest> statement_names_request() {
    // Handle 1 ties the two names to open_cursor_request, which uses the same number. Both names
    // are encoded before either is pushed, and always in CCSID 37, whatever the session uses.
    SqlRequest request{.request_id = kCreateRpb, .ors_bitmap = 0xC2000000, .handle = 1};
    auto statement = encode_statement_text("ZEZUZ_S1", 37);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto cursor = encode_statement_text("ZEZUZ_C1", 37);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    push_parameter(request, 0x3806, std::move(*statement));
    push_parameter(request, 0x380B, std::move(*cursor));
    return request;
}

SqlRequest open_cursor_request() {
    SqlRequest request{.request_id = kOpenDescribe, .ors_bitmap = 0xCA000000, .handle = 1};
    push_u8_parameter(request, 0x3809, 0x80);
    push_u16_parameter(request, 0x380D, 0);
    return request;
}

SqlRequest transaction_request(TransactionAction action) {
    // The handle is 0, so the reply must be parsed with an expected handle of 0 or parse_checked
    // will refuse it.
    SqlRequest request{
        .request_id = action == TransactionAction::Commit ? kCommit : kRollback, .ors_bitmap = kOrsReply, .handle = 0};
    push_u8_parameter(request, 0x380F, 0);
    return request;
}

Result<SqlRequest> cancel_request(std::string_view job_identifier, std::uint16_t ccsid) {
    // The target is checked before it is encoded, in the form parse_server_attributes_reply
    // accepts: 26 characters from the permitted set.
    if (job_identifier.size() != 26 || !check_job_identifier_chars(job_identifier))
        return std::unexpected(protocol_error("invalid verified SQL cancellation target"));
    auto target = encode_statement_text(job_identifier, ccsid);
    if (!target) return std::unexpected(std::move(target.error()));
    SqlRequest request{.request_id = kCancel, .ors_bitmap = kOrsReply, .handle = 0};
    push_parameter(request, 0x3826, std::move(*target));
    return request;
}

Result<ReplyParameters> parse_reply_parameters(base::ByteSpan frame, std::size_t end, std::size_t start) {
    ReplyParameters table;
    // An end beyond the frame is cut back to its size. If start is not below end, the loop is
    // skipped and the table comes back empty.
    end = std::min(end, frame.size());
    std::size_t at = start;
    while (at < end) {
        if (end - at < 4) return std::unexpected(truncated_field_error());
        const std::uint32_t ll = *base::load_u32_at(frame, at);
        // The length counts itself and the code point, so 6 means a section without data. Refusing
        // less also guarantees that each round moves forward and the loop ends.
        if (ll < 6) return std::unexpected(protocol_error("invalid SQL parameter length"));
        // With this test the subspan and the step below stay within end. The bytes 00 00 00 08 38
        // 01 AB CD form one section, 0x3801, with two data bytes.
        if (ll > end - at) return std::unexpected(truncated_field_error());
        const std::uint16_t cp = *base::load_u16_at(frame, at + 4);
        // A repeated code point fails the reply, so neither the first nor the last copy wins
        // unnoticed.
        if (table.contains(cp)) return std::unexpected(protocol_error("duplicate SQL reply parameter"));
        const auto data = frame.subspan(at + 6, ll - 6);
        // The data is copied, so the table does not depend on the frame's memory afterwards.
        table.emplace(cp, std::vector<std::uint8_t>(data.begin(), data.end()));
        at += ll;
    }
    return table;
}

Result<std::string> decode_text_field(base::ByteSpan bytes, std::uint16_t ccsid) {
    auto text = zezuz::ccsid::decode(bytes, ccsid);
    // The decoder's own error is replaced by one that names the CCSID.
    if (!text)
        return std::unexpected(new_zezuz_error(ErrorCategory::Unsupported,
                                               fmt::format("unsupported SQL text representation (CCSID {})", ccsid)));
    return std::move(*text);
}

Result<std::uint16_t> read_be_u16_at(base::ByteSpan bytes, std::size_t offset) {
    auto v = base::load_u16_at(bytes, offset);
    if (!v) return std::unexpected(truncated_field_error());
    return *v;
}

Result<std::uint32_t> read_be_u32_at(base::ByteSpan bytes, std::size_t offset) {
    auto v = base::load_u32_at(bytes, offset);
    if (!v) return std::unexpected(truncated_field_error());
    return *v;
}

// An empty text passes, since no character fails the test. Callers that need an identifier must
// check its length as well, as cancel_request does.
bool check_job_identifier_chars(std::string_view text) {
    return std::ranges::all_of(
        text, [](char c) { return is_ascii_alnum(c) || c == ' ' || c == '#' || c == '$' || c == '_' || c == '@'; });
}

// A request id absent from this list gets only the general sections in admitted_section, even if
// the switch there names it. A new request with sections of its own has to be added in both
// places.
bool known_request(std::uint16_t id) {
    switch (id) {
        case kSeedExchange:
        case kStartServer:
        case kSetAttributes:
        case kCreateRpb:
        case kDeleteRpb:
        case kChangeDescriptor:
        case kDeleteDescriptor:
        case kPrepareDescribe:
        case kOpenDescribe:
        case kExecute:
        case kCommit:
        case kRollback:
        case kCloseCursor:
        case kFetch:
        case kRetrieveLob:
        case kCancel:
        case kFreeLob:
            return true;
        default:
            return false;
    }
}

ClassifiedRequest classify_request(std::uint16_t id) { return {.id = id, .known = known_request(id)}; }

const std::vector<std::uint8_t>* SqlReply::parameter(std::uint16_t code_point) const {
    auto it = parameters.find(code_point);
    // Missing and empty sections both give null, so callers can take a non-null result to mean at
    // least one byte. The pointer refers into this reply's table and is valid only while that
    // entry lives.
    if (it == parameters.end() || it->second.empty()) return nullptr;
    return &it->second;
}

Result<SqlReply> parse_reply(base::ByteSpan frame, const ReplyExpectation& expected) {
    CallResultOpenStage stage = CallResultOpenStage::replyHeader;
    auto reply = parse_checked(frame, expected, stage);
    // The stage is added only when the caller asks for it; otherwise the error is returned as
    // parse_checked made it.
    if (!reply && expected.attach_stage) return std::unexpected(attach_sql_diagnostic(std::move(reply.error()), stage));
    return reply;
}

std::optional<std::uint32_t> sqlca_syntax_position(base::ByteSpan sqlca) {
    // The position word fills bytes 112 to 115, so a shorter block has none.
    if (sqlca.size() < 116) return std::nullopt;
    return *base::load_u32_at(sqlca, 112);
}

std::optional<std::string> reply_message_text(const SqlReply& reply) {
    const auto* bytes = reply.parameter(kMessageTextCp);
    // The section holds a CCSID, a length and the text, so 2052 allows 2048 bytes of text. Each
    // failure in this function gives none rather than an error, so unreadable text does not spoil
    // the reply.
    if (!bytes || bytes->size() < 4 || bytes->size() > 2052) return std::nullopt;
    const base::ByteSpan span(*bytes);
    // The stated length must match exactly: a 12-byte section has to say 8.
    if (bytes->size() != 4u + *base::load_u16_at(span, 2)) return std::nullopt;
    auto text = zezuz::ccsid::decode(span.subspan(4), *base::load_u16_at(span, 0));
    // Decoding can make the text longer, so the decoded size has a limit of its own.
    if (!text || text->size() > 4096) return std::nullopt;
    return std::move(*text);
}

void attach_error_message_text(SqlReply& reply) {
    // Only a negative return code or SQL code fetches the text. diagnostic_of copies message_text,
    // so this has to run before an error is built if the error is to carry the server's words.
    if (reply.return_code < 0 || (reply.sqlca_present && reply.sqlcode < 0))
        reply.message_text = reply_message_text(reply);
}

bool reply_ended_transaction(const SqlReply& reply) {
    auto it = reply.parameters.find(kSqlcaCp);
    // Tests one bit in byte 6 of the raw section. A missing section, or one too short to have that
    // byte, gives the same answer as a clear bit.
    return it != reply.parameters.end() && it->second.size() > 6 && (it->second[6] & 0x02) != 0;
}

SqlDiagnostic diagnostic_of(const SqlReply& reply) {
    return SqlDiagnostic{
        .function = reply.function,
        .syntax_position = reply.error_position,
        .message_text = reply.message_text,
        .error_class = reply.error_class,
        .return_code = reply.return_code,
        .sqlcode = reply.sqlcode_if_present(),
        .sqlstate = reply.sqlstate,
        .message_id = reply.message_id,
    };
}

std::optional<ZezuzError> reply_diagnostic(const SqlReply& reply) {
    // Any nonzero status counts here, including positive codes such as 100, which the strict path
    // of check_general_status can let through. The SQL code counts only when its section was
    // present.
    if (reply.error_class == 0 && reply.return_code == 0 && (!reply.sqlca_present || reply.sqlcode == 0))
        return std::nullopt;
    return new_diagnostic_error(ErrorCategory::Data, SqlDiagnosticError(diagnostic_of(reply)));
}

std::optional<ZezuzError> check_general_status(const SqlReply& reply, bool strict) {
    if (!strict) return reply_diagnostic(reply);
    const auto contradictory = [] { return protocol_error("contradictory general SQL status receipt"); };
    // A missing state is tolerated beside code 0, whereas a positive code needs one.
    if (reply.sqlca_present && reply.sqlcode == 0 && reply.sqlstate && *reply.sqlstate != "00000")
        return contradictory();
    if (reply.sqlca_present && reply.sqlcode > 0) {
        const auto& state = reply.sqlstate;
        // A positive code must come with a warning or no-data state: 100 with 02000 passes, 100
        // with 42601 is contradictory.
        if (!state || state->size() < 2 || !(state->starts_with("01") || state->starts_with("02")))
            return contradictory();
    }
    // On the strict path only negative codes are errors. A positive return code, or a nonzero
    // error_class by itself, does not produce one.
    if (reply.return_code < 0 || (reply.sqlca_present && reply.sqlcode < 0))
        return new_diagnostic_error(ErrorCategory::Data, SqlDiagnosticError(diagnostic_of(reply)));
    return std::nullopt;
}

bool reply_has_row_data(const SqlReply& reply) {
    // Uses the rule of parameter() that an empty section is null, so a result section without
    // bytes does not count as row data.
    return reply.parameter(kResultDataCp) || reply.parameter(kExtendedResultDataCp) || reply.parameter(kCallOutputCp);
}

void collect_warning(WarningCollection& collection, const SqlReply& reply, bool strict) {
    if (!collection.collect_warnings) return;
    auto text = reply_message_text(reply);
    // Text that is present but cannot be read sets the flag even when no entry is stored below.
    if (reply.parameter(kMessageTextCp) && !text) collection.warnings_truncated = true;
    const bool has_text = text && !text->empty();
    const bool has_id = reply.message_id && !reply.message_id->empty();
    const bool strict_warning =
        strict && reply.sqlca_present && reply.sqlcode > 0 && reply.sqlstate && reply.sqlstate->starts_with("01");
    // An entry needs a reason: some text, a message id or, in strict mode, a positive code with a
    // state of class 01. Empty strings do not count, as a blank message id is stored as an empty
    // one.
    if (!has_text && !has_id && !strict_warning) return;
    // Tested only after a reason was found, so a full list is marked truncated only when another
    // warning really is left out.
    if (collection.warnings.size() >= WarningCollection::kMaxEntries) {
        collection.warnings_truncated = true;
        return;
    }
    SqlDiagnostic entry = diagnostic_of(reply);
    // diagnostic_of may have copied a message text, which would escape the byte budget. It is
    // cleared here and set again only if the text fits.
    entry.message_text.reset();
    if (text) {
        // A text that does not fit is dropped but its entry is kept with codes and id. The total
        // is not raised in that case, so a shorter text can still be stored later.
        if (collection.warning_text_bytes + text->size() > WarningCollection::kMaxTextBytes) {
            collection.warnings_truncated = true;
        } else {
            collection.warning_text_bytes += text->size();
            entry.message_text = std::move(text);
        }
    }
    collection.warnings.push_back(std::move(entry));
}

}  // namespace devoro::sql::wire
