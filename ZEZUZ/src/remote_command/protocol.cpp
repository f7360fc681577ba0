#include "ZEZUZ/src/remote_command/protocol.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <limits>

namespace zezuz::remote_command::protocol {
namespace {

using host_service::hex;
using host_service::kMaxFrameLength;
using host_service::missing_value_text;

void append_header(base::SecureBuffer& out, std::uint32_t total, std::uint16_t template_length,
                   std::uint16_t request_id) {
    host_service::append_request_header(out, total, kServerId, template_length, request_id);
}

std::string quote_debug(const std::string& s) { return base::debug_quote(s); }

// A cursor over one message item; positions are relative to the item start.
class ItemReader {
public:
    ItemReader(base::ByteSpan item, std::size_t pos) : item_(item), pos_(pos) {}

    TextResult<std::uint16_t> u16() {
        auto v = base::load_u16_at(item_, pos_);
        if (!v) return std::unexpected(missing_value_text(16, pos_));
        pos_ += 2;
        return *v;
    }
    TextResult<std::uint32_t> u32() {
        auto v = base::load_u32_at(item_, pos_);
        if (!v) return std::unexpected(missing_value_text(32, pos_));
        pos_ += 4;
        return *v;
    }
    TextResult<base::ByteSpan> take(std::size_t n) {
        auto s = base::slice_at(item_, pos_, n);
        if (!s) return std::unexpected("message field overruns packet at offset " + std::to_string(pos_));
        pos_ += n;
        return *s;
    }
    TextResult<base::ByteSpan> prefixed() {
        auto n = u32();
        if (!n) return std::unexpected(n.error());
        return take(*n);
    }

private:
    base::ByteSpan item_;
    std::size_t pos_;
};

std::string decode_text(base::ByteSpan bytes, std::uint32_t job_ccsid) {
    if (job_ccsid <= 0xFFFF) {
        if (auto text = ccsid::decode(bytes, static_cast<std::uint16_t>(job_ccsid))) {
            std::string out = std::move(*text);
            while (!out.empty() && out.back() == ' ') out.pop_back();
            return out;
        }
    }
    return ccsid::decode_job_name(bytes);
}

TextResult<CommandMessage> parse_basic_message(base::ByteSpan item, std::uint32_t job_ccsid) {
    ItemReader r(item, 6);
    CommandMessage m;
    auto id = r.take(7);
    if (!id) return std::unexpected(id.error());
    m.id = ccsid::decode_job_name(*id);
    auto type = r.u16();
    if (!type) return std::unexpected(type.error());
    m.message_type = *type;
    auto sev = r.u16();
    if (!sev) return std::unexpected(sev.error());
    m.severity = *sev;
    if (auto s = r.take(20); !s) return std::unexpected(s.error());
    auto d = r.u16();
    if (!d) return std::unexpected(d.error());
    auto t = r.u16();
    if (!t) return std::unexpected(t.error());
    if (auto s = r.take(*d); !s) return std::unexpected(s.error());
    auto text = r.take(*t);
    if (!text) return std::unexpected(text.error());
    m.text = decode_text(*text, job_ccsid);
    return m;
}

TextResult<CommandMessage> parse_prefixed_message(base::ByteSpan item, std::uint32_t job_ccsid) {
    ItemReader r(item, 6);
    CommandMessage m;
    if (auto s = r.take(4); !s) return std::unexpected(s.error());
    if (auto s = r.take(4); !s) return std::unexpected(s.error());
    auto sev = r.u16();
    if (!sev) return std::unexpected(sev.error());
    m.severity = *sev;
    auto k = r.u32();
    if (!k) return std::unexpected(k.error());
    auto type = r.take(*k);
    if (!type) return std::unexpected(type.error());
    m.message_type = type->size() >= 2 ? static_cast<std::uint16_t>(((*type)[0] << 8) | (*type)[1]) : 0;
    for (int field = 0; field < 6; ++field) {
        auto f = r.prefixed();
        if (!f) return std::unexpected(f.error());
        if (field == 0) m.id = ccsid::decode_job_name(*f);
        if (field == 3) m.text = decode_text(*f, job_ccsid);
    }
    return m;
}

TextResult<CommandMessage> parse_detailed_message(base::ByteSpan item, std::uint32_t job_ccsid) {
    ItemReader r(item, 6);
    CommandMessage m;
    for (int field = 1; field <= 26; ++field) {
        auto f = r.prefixed();
        if (!f) return std::unexpected(f.error());
        switch (field) {
            case 1:
                if (f->size() < 4)
                    return std::unexpected(std::string("detailed message severity is shorter than four bytes"));
                m.severity = static_cast<std::uint16_t>(*base::load_u32_at(*f, 0) & 0xFFFF);
                break;
            case 2:
                m.id = ccsid::decode_job_name(*f);
                break;
            case 3:
                m.message_type =
                    f->size() >= 2 ? static_cast<std::uint16_t>(((*f)[0] & 0x0F) * 10 + ((*f)[1] & 0x0F)) : 0;
                break;
            case 25:
                m.text = decode_text(*f, job_ccsid);
                break;
            default:
                break;
        }
    }
    return m;
}

std::uint8_t name_byte(unsigned char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'I') return static_cast<std::uint8_t>(0xC1 + (c - 'A'));
    if (c >= 'J' && c <= 'R') return static_cast<std::uint8_t>(0xD1 + (c - 'J'));
    if (c >= 'S' && c <= 'Z') return static_cast<std::uint8_t>(0xE2 + (c - 'S'));
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(0xF0 + (c - '0'));
    switch (c) {
        case '#':
            return 0x7B;
        case '$':
            return 0x5B;
        case '*':
            return 0x5C;
        case '.':
            return 0x4B;
        case '@':
            return 0x7C;
        case '_':
            return 0x6D;
        default:
            return 0x6F;
    }
}

}  // namespace

std::string CommandMessage::debug() const {
    return "CommandMessage { id: " + quote_debug(id) + ", text: " + quote_debug(text) +
           ", severity: " + std::to_string(severity) + ", message_type: " + std::to_string(message_type) + " }";
}

std::string CommandResult::debug() const {
    std::string out = "CommandResult { return_code: " + std::to_string(return_code) + ", messages: [";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) out += ", ";
        out += messages[i].debug();
    }
    return out + "] }";
}

std::uint8_t message_option(std::uint16_t datastream_level) { return datastream_level >= 11 ? 6 : 4; }

base::SecureBuffer exchange_attributes_request() {
    base::SecureBuffer out;
    out.reserve(34);
    append_header(out, 34, 14, kExchangeAttributesRequest);
    base::append_u32(out, 1200);
    const std::uint8_t nlv[4] = {0xF2, 0xF9, 0xF2, 0xF4};
    base::append_bytes(out, nlv);
    base::append_u32(out, 1);
    base::append_u16(out, 0);
    return out;
}

base::SecureBuffer run_command_request(std::string_view command, std::uint16_t datastream_level) {
    const ccsid::Bytes text = ccsid::encode_utf16be(command);
    const auto l = static_cast<std::uint32_t>(text.size());
    base::SecureBuffer out;
    out.reserve(31 + l);
    append_header(out, 31 + l, 1, kRunCommandRequest);
    base::append_u8(out, message_option(datastream_level));
    base::append_u32(out, l + 10);
    base::append_u16(out, 0x1104);
    base::append_u32(out, 1200);
    base::append_bytes(out, text);
    return out;
}

std::expected<base::SecureBuffer, base::IoError> call_program_request(std::uint16_t datastream_level,
                                                                      std::string_view library,
                                                                      std::string_view program,
                                                                      std::span<const ProgramParameter> parameters) {
    auto limit_error = [] {
        return std::unexpected(
            base::IoError(base::IoErrorKind::InvalidInput, "program parameters exceed their receiver or frame limits"));
    };
    auto trimmed_length = [](const ProgramParameter& p) {
        std::size_t n = p.data.size();
        while (n > 0 && p.data[n - 1] == 0) --n;
        return n;
    };
    if (parameters.size() >= 65536) return limit_error();
    std::size_t total = 43;
    for (const ProgramParameter& p : parameters) {
        if (p.max_length > kMaxFrameLength || p.data.size() > p.max_length) return limit_error();
        const std::size_t item = 12 + trimmed_length(p);
        if (total > std::numeric_limits<std::size_t>::max() - item) return limit_error();
        total += item;
        if (total > kMaxFrameLength) return limit_error();
    }
    base::SecureBuffer out;
    out.reserve(total);
    append_header(out, static_cast<std::uint32_t>(total), 23, kCallProgramRequest);
    base::append_bytes(out, encode_name_field(program, 10));
    base::append_bytes(out, encode_name_field(library, 10));
    base::append_u8(out, message_option(datastream_level));
    base::append_u16(out, static_cast<std::uint16_t>(parameters.size()));
    for (const ProgramParameter& p : parameters) {
        const std::size_t n = trimmed_length(p);
        base::append_u32(out, static_cast<std::uint32_t>(12 + n));
        base::append_u16(out, 0x1103);
        base::append_u32(out, static_cast<std::uint32_t>(p.max_length & 0xFFFFFFFFu));
        base::append_u16(out, p.usage);
        base::append_bytes(out, base::ByteSpan(p.data.data(), n));
    }
    return out;
}

base::SecureBuffer end_job_request() {
    base::SecureBuffer out;
    out.reserve(20);
    append_header(out, 20, 0, kEndJobRequest);
    return out;
}

TextResult<void> check_reply_header(base::ByteSpan frame, std::uint16_t expected_id, std::size_t minimum) {
    auto header = host_service::check_reply_header(frame, kServerId, "command", expected_id, minimum);
    if (!header) return std::unexpected(std::move(header.error()));
    return {};
}

host_service::ReplyResult<AttributesReply> parse_exchange_attributes_reply(base::ByteSpan frame) {
    if (auto ok = check_reply_header(frame, kExchangeAttributesReply, 36); !ok) return std::unexpected(ok.error());
    const std::uint16_t rc = *base::load_u16_at(frame, 20);
    if (!(rc == 0x0000 || rc == 0x0100 || (rc >= 0x0104 && rc <= 0x0108)))
        return std::unexpected(host_service::ReplyError("command attribute exchange failed with 0x" + hex(rc, 4), rc));
    AttributesReply reply;
    reply.job_ccsid = *base::load_u32_at(frame, 22);
    reply.datastream_level = *base::load_u16_at(frame, 34);
    return reply;
}

TextResult<CommandResult> parse_run_command_reply(base::ByteSpan frame, std::uint32_t job_ccsid) {
    if (auto ok = check_reply_header(frame, kRunCommandReply, 24); !ok) return std::unexpected(ok.error());
    CommandResult result;
    result.return_code = *base::load_u16_at(frame, 20);
    const std::uint16_t count = *base::load_u16_at(frame, 22);
    host_service::ItemWalk items(frame, 24);
    for (std::uint16_t i = 0; i < count; ++i) {
        auto next = items.next();
        if (!next) return std::unexpected(std::move(next.error()));
        const base::ByteSpan item = frame.subspan(next->offset, next->length);
        TextResult<CommandMessage> message;
        switch (next->code_point) {
            case 0x1102:
                message = parse_basic_message(item, job_ccsid);
                break;
            case 0x1106:
                message = parse_prefixed_message(item, job_ccsid);
                break;
            case 0x1107:
                message = parse_detailed_message(item, job_ccsid);
                break;
            default:
                return std::unexpected("unsupported message code point 0x" + hex(next->code_point, 4));
        }
        if (!message) return std::unexpected(message.error());
        result.messages.push_back(std::move(*message));
    }
    return result;
}

TextResult<void> check_call_reply(base::ByteSpan frame, std::string_view operation) {
    auto reply_id = read_u16_at(frame, 18);
    if (!reply_id) return std::unexpected(std::move(reply_id.error()));
    if (*reply_id != kCallProgramReply && *reply_id != kCallProgramReplyAlt)
        return std::unexpected("unexpected " + std::string(operation) + " reply 0x" + hex(*reply_id, 4));
    auto rc = read_u16_at(frame, 20);
    if (!rc) return std::unexpected(std::move(rc.error()));
    if (*rc != 0) return std::unexpected(std::string(operation) + " failed with 0x" + hex(*rc, 4));
    return {};
}

TextResult<std::vector<std::uint8_t>> parse_call_program_reply(base::ByteSpan frame, std::string_view operation,
                                                               std::size_t requested_capacity) {
    const std::string op(operation);
    if (auto ok = check_call_reply(frame, operation); !ok) return std::unexpected(std::move(ok.error()));
    auto ll = base::load_u32_at(frame, 24);
    if (!ll) return std::unexpected(missing_value_text(32, 24));
    if (*ll < 12) return std::unexpected(op + " receiver parameter is too short");
    auto output_length = base::load_u32_at(frame, 30);
    if (!output_length) return std::unexpected(missing_value_text(32, 30));
    const std::size_t x = *output_length;
    if (x > std::min<std::size_t>(requested_capacity, kMaxFrameLength))
        return std::unexpected("invalid " + op + " packet: receiver output length " + std::to_string(x) +
                               " exceeds the requested capacity " + std::to_string(requested_capacity));
    auto usage = read_u16_at(frame, 34);
    if (!usage) return std::unexpected(usage.error());
    const std::size_t data_length = *ll - 12;
    if (frame.size() < 36 || data_length > frame.size() - 36)
        return std::unexpected(op + " packet receiver parameter is malformed");
    const base::ByteSpan data = frame.subspan(36, data_length);
    if (*usage == 22 || *usage == 23) return rle_expand(data, x, operation);
    if (data_length > x) return std::unexpected(op + " receiver parameter exceeds its output length");
    std::vector<std::uint8_t> out(x, 0);
    std::copy(data.begin(), data.end(), out.begin());
    return out;
}

TextResult<std::vector<std::uint8_t>> rle_expand(base::ByteSpan input, std::size_t expected,
                                                 std::string_view operation) {
    const std::string op(operation);
    if (expected > kMaxFrameLength)
        return std::unexpected("invalid " + op + " packet: RLE output length exceeds the decode limit");
    std::vector<std::uint8_t> out;
    out.reserve(expected);
    std::size_t i = 0;
    auto overflow = [&] {
        return std::unexpected(op + " packet RLE output exceeds " + std::to_string(expected) + " bytes");
    };
    while (i < input.size()) {
        const std::uint8_t b = input[i];
        if (b != 0x1B) {
            if (out.size() >= expected) return overflow();
            out.push_back(b);
            ++i;
            continue;
        }
        if (i + 1 >= input.size()) return std::unexpected(op + " ends with an incomplete RLE escape");
        if (input[i + 1] == 0x1B) {
            if (out.size() >= expected) return overflow();
            out.push_back(0x1B);
            i += 2;
            continue;
        }
        if (input.size() - i < 5) return std::unexpected(op + " contains an incomplete RLE repeater");
        const std::uint8_t p0 = input[i + 1];
        const std::uint8_t p1 = input[i + 2];
        const std::size_t count = static_cast<std::size_t>((input[i + 3] << 8) | input[i + 4]);
        if (out.size() + 2 * count > expected)
            return std::unexpected(op + " RLE output exceeds " + std::to_string(expected) + " bytes");
        for (std::size_t k = 0; k < count; ++k) {
            out.push_back(p0);
            out.push_back(p1);
        }
        i += 5;
    }
    if (out.size() != expected)
        return std::unexpected(op + " RLE output is " + std::to_string(out.size()) + " bytes; expected " +
                               std::to_string(expected));
    return out;
}

std::vector<std::uint8_t> encode_name_field(std::string_view name, std::size_t width) {
    std::vector<std::uint8_t> out(width, 0x40);
    for (std::size_t i = 0; i < width && i < name.size(); ++i) out[i] = name_byte(static_cast<unsigned char>(name[i]));
    return out;
}

std::array<std::uint8_t, 20> encode_qualified_name(std::string_view object, std::string_view library) {
    std::array<std::uint8_t, 20> out{};
    auto o = encode_name_field(object, 10);
    auto l = encode_name_field(library, 10);
    std::copy(o.begin(), o.end(), out.begin());
    std::copy(l.begin(), l.end(), out.begin() + 10);
    return out;
}

}  // namespace zezuz::remote_command::protocol

namespace zezuz::qsys {

Result<std::string> validate_library_name(std::string_view name) {
    auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto is_special = [](char c) { return c == '#' || c == '$' || c == '@'; };
    bool ok = !name.empty() && name.size() <= 10 && (is_letter(name[0]) || is_special(name[0]));
    for (std::size_t i = 1; ok && i < name.size(); ++i) {
        const char c = name[i];
        ok = is_letter(c) || (c >= '0' && c <= '9') || is_special(c) || c == '_' || c == '.';
    }
    if (!ok)
        return std::unexpected(error::from_io_error(base::IoError(
            base::IoErrorKind::InvalidInput,
            "invalid one-shot library name " + std::string(name) + "; expected an unquoted ZID i system name")));
    std::string out(name);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace zezuz::qsys
