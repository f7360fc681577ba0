#include "desktop/src/subsystems/protocol/relay.hpp"

#include "product-mcp/src/json/decode.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quovanta::subsystems::protocol {

namespace json = mcp::json;

namespace {

constexpr std::array<std::string_view, 5> kKindNames = {"text", "binary", "ping", "pong", "close"};

json::DecodeResult read_bytes(const json::Value& v, std::string& out) {
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    std::string bytes;
    bytes.reserve(v.as_array().size());
    for (const auto& item : v.as_array()) {
        if (item.kind() == json::Kind::Unsigned && item.as_unsigned() <= 255) {
            bytes.push_back(static_cast<char>(item.as_unsigned()));
            continue;
        }
        if (item.kind() == json::Kind::Unsigned || item.kind() == json::Kind::Signed)
            return "invalid value: " + json::describe(item) + ", expected u8";
        return json::invalid_type(item, "u8");
    }
    out = std::move(bytes);
    return std::nullopt;
}

}  // namespace

std::string_view frame_kind_name(FrameKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::expected<FrameKind, std::string> read_frame_kind(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name) return static_cast<FrameKind>(i);
    std::string names;
    for (std::size_t i = 0; i < kKindNames.size(); ++i) names += std::string(i ? ", " : "") + "`" + std::string(kKindNames[i]) + "`";
    return std::unexpected("unknown variant `" + std::string(name) + "`, expected one of " + names);
}

std::expected<Frame, std::string> read_frame_data(const json::Value& value) {
    // The kind decides how `data` reads, so the two members are taken first
    // and read in that order.
    const json::Value* kind_value = nullptr;
    const json::Value* data_value = nullptr;
    if (value.is_object()) {
        const auto& obj = value.as_object();
        for (const auto& m : obj) {
            if (m.key != "kind" && m.key != "data") continue;
            if (obj.is_repeated(m.key)) return std::unexpected("duplicate field `" + m.key + "`");
            (m.key == "kind" ? kind_value : data_value) = &m.value;
        }
        if (!kind_value) return std::unexpected(std::string("missing field `kind`"));
    } else if (value.is_array()) {
        const auto& arr = value.as_array();
        if (arr.size() != 2) return std::unexpected("invalid length " + std::to_string(arr.size()) + ", expected adjacently tagged enum Frame");
        kind_value = &arr[0];
        data_value = &arr[1];
    } else {
        return std::unexpected(json::invalid_type(value, "adjacently tagged enum Frame"));
    }
    if (!kind_value->is_string()) return std::unexpected(json::invalid_type(*kind_value, "variant identifier"));
    auto kind = read_frame_kind(kind_value->as_string());
    if (!kind) return std::unexpected(kind.error());
    Frame frame;
    frame.kind = *kind;
    switch (*kind) {
        case FrameKind::Text:
            if (!data_value) return std::unexpected(std::string("missing field `data`"));
            if (!data_value->is_string()) return std::unexpected(json::invalid_type(*data_value, "a string"));
            frame.data = data_value->as_string();
            break;
        case FrameKind::Binary:
        case FrameKind::Ping:
        case FrameKind::Pong:
            if (!data_value) return std::unexpected(std::string("missing field `data`"));
            if (auto err = read_bytes(*data_value, frame.data)) return std::unexpected(*err);
            break;
        case FrameKind::Close:
            if (data_value && !data_value->is_null()) return std::unexpected(json::invalid_type(*data_value, "unit variant"));
            break;
    }
    return frame;
}

std::expected<Frame, std::string> read_payload_frame(const base::json::ObjectMembers& payload, base::json::ObjectMembers& frame) {
    if (frame.read_member(payload, "frame") && !frame.has_repeated_names()) {
        const auto* kind = frame.find("kind");
        const auto* data = frame.find("data");
        if (kind && kind->is_string() && data && data->is_string() && base::json::string_literal_text(kind->text) == "text") {
            Frame out;
            out.kind = FrameKind::Text;
            out.data = base::json::string_literal_text(data->text);
            return out;
        }
    }
    const auto* member = payload.find("frame");
    json::Value value;
    if (member)
        if (auto read = json::read(member->text)) value = std::move(*read);
    return read_frame_data(value);
}

bool text_of_text_frame_payload(std::string_view payload, std::string& text) {
    constexpr std::string_view kBefore = R"({"action":"frame","frame":{"data":)";
    constexpr std::string_view kAfter = R"(,"kind":"text"}})";
    if (payload.size() < kBefore.size() + 2 + kAfter.size() || !payload.starts_with(kBefore) || !payload.ends_with(kAfter))
        return false;
    // The data's literal starts where the prefix ends; it is the whole piece
    // up to the suffix only if no quote inside it ends it before.
    return base::json::string_literal_text_into(
        text, payload.substr(kBefore.size(), payload.size() - kBefore.size() - kAfter.size()));
}

namespace {

// A string literal is checked as the control line it lies in is (for a
// literal only the size bound matters, and the line's is larger).
const base::json::ReadOptions kLiteralChecks{
    .max_bytes = std::size_t(-1), .max_depth = 127, .duplicate_keys = base::json::DuplicateKeys::KeepLast};

// Whether every byte of `text` is printable ASCII other than the quote and
// the backslash: the body of a string literal that is valid as it stands
// and is its own decoded text. Sixteen bytes at a time (an id is a UUID of
// 36), the last block overlapping the one before it.
bool plain_literal_body(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
#if defined(__SSE2__)
    if (n >= 16) {
        const auto bad_in = [](const char* at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            // Signed compares: bytes from 0x80 are negative, so below 0x20 too.
            const __m128i bad = _mm_or_si128(
                _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
            return _mm_movemask_epi8(bad) != 0;
        };
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16)
            if (bad_in(p + i)) return false;
        return i == n || !bad_in(p + n - 16);
    }
#endif
    unsigned bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c > 0x7E) | static_cast<unsigned>(c == '"') |
               static_cast<unsigned>(c == '\\');
    }
    return bad == 0;
}

// Whether the `n` bytes at `a` and `b` are the same: inline for the short
// fixed parts of a line (a call of the C library's compare costs more than
// the compare), sixteen bytes at a time, the last block overlapping the one
// before it.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        const auto differs = [&](std::size_t at) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
            return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) != 0xFFFF;
        };
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16)
            if (differs(i)) return false;
        return i == n || !differs(n - 16);
    }
#endif
    if (n >= 8) {
        std::uint64_t x0, y0, x1, y1;
        std::memcpy(&x0, a, 8);
        std::memcpy(&y0, b, 8);
        std::memcpy(&x1, a + n - 8, 8);
        std::memcpy(&y1, b + n - 8, 8);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Whether `text` holds `piece` at `at` (the caller knows it has the room).
inline bool holds_at(std::string_view text, std::size_t at, std::string_view piece) {
    return same_bytes(text.data() + at, piece.data(), piece.size());
}
// The same for a fixed piece of N bytes (its compare unrolled).
template <std::size_t N>
inline bool holds_fixed_at(std::string_view text, std::size_t at, const char (&piece)[N]) {
    return same_bytes(text.data() + at, piece, N - 1);
}

// Whether `c` may stand in a plain literal body (plain_literal_body).
inline bool plain_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E && u != '"' && u != '\\';
}

// The id's body from `at`: the place of the quote that ends it when every
// byte before that quote is plain (as plain_literal_body), found in one
// pass; npos when a byte that is not plain comes first or no quote does.
std::size_t plain_body_end(std::string_view line, std::size_t at) {
#if defined(__SSE2__)
    const char* p = line.data();
    const std::size_t n = line.size();
    std::size_t i = at;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
        // Signed compares: bytes from 0x80 are negative, so below 0x20 too.
        const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
        const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quote, bad)));
        if (stops == 0) continue;
        const auto k = static_cast<unsigned>(__builtin_ctz(stops));
        if (((static_cast<unsigned>(_mm_movemask_epi8(quote)) >> k) & 1u) == 0) return std::string_view::npos;
        return i + k;
    }
    at = i;
#endif
    const void* quote = std::memchr(line.data() + at, '"', line.size() - at);
    if (!quote) return std::string_view::npos;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(quote) - line.data());
    return plain_literal_body(line.substr(at, end - at)) ? end : std::string_view::npos;
}

}  // namespace

std::optional<TextFrameLine> split_text_frame_line(std::string_view line, std::string_view to_peer) {
    // The fixed parts as arrays: their compares are unrolled.
    static constexpr char kHeadText[] = R"({"event":"message","id":")";
    static constexpr char kToPayloadText[] = R"(","payload":)";
    static constexpr char kTextBeforeText[] = R"({"action":"frame","frame":{"data":)";
    static constexpr char kTextAfterText[] = R"(,"kind":"text"}})";
    static constexpr char kEndText[] = R"("})";
    constexpr std::string_view kHead = kHeadText;
    constexpr std::string_view kToPayload = kToPayloadText;
    constexpr std::string_view kTextBefore = kTextBeforeText;
    constexpr std::string_view kTextAfter = kTextAfterText;
    constexpr std::string_view kEnd = kEndText;
    const std::size_t shortest =
        kHead.size() + kToPayload.size() + kTextBefore.size() + 2 + kTextAfter.size() + to_peer.size() + kEnd.size();
    if (line.size() < shortest || !holds_fixed_at(line, 0, kHeadText) || !holds_fixed_at(line, line.size() - kEnd.size(), kEndText))
        return std::nullopt;
    // The id: plain up to the first quote, then the payload's start.
    const std::size_t id_at = kHead.size();
    const std::size_t id_end = plain_body_end(line, id_at);
    if (id_end == std::string_view::npos) return std::nullopt;
    const std::size_t payload_at = id_end + kToPayload.size();
    // The peer: back from the end to its opening quote, plain on the way
    // (a peer is a short name); the payload's end before it, and the
    // payload's fixed parts around the text's literal.
    const std::size_t peer_end = line.size() - kEnd.size();
    std::size_t peer_quote = peer_end;
    while (peer_quote > 0 && plain_byte(line[peer_quote - 1])) --peer_quote;
    if (peer_quote == 0 || line[--peer_quote] != '"') return std::nullopt;
    if (peer_quote + 1 < payload_at + kTextBefore.size() + 2 + kTextAfter.size() + to_peer.size()) return std::nullopt;
    const std::size_t payload_end = peer_quote + 1 - to_peer.size();
    if (!holds_fixed_at(line, id_end, kToPayloadText) || !holds_at(line, payload_end, to_peer) ||
        !holds_fixed_at(line, payload_at, kTextBeforeText) || !holds_fixed_at(line, payload_end - kTextAfter.size(), kTextAfterText))
        return std::nullopt;
    // The positions are within the line (its fixed parts were found at them).
    TextFrameLine out;
    out.id = std::string_view(line.data() + id_at, id_end - id_at);
    out.peer = std::string_view(line.data() + peer_quote + 1, peer_end - peer_quote - 1);
    out.payload = std::string_view(line.data() + payload_at, payload_end - payload_at);
    // The text's literal: the whole piece between the payload's fixed parts.
    out.literal = std::string_view(out.payload.data() + kTextBefore.size(),
                                   out.payload.size() - kTextBefore.size() - kTextAfter.size());
    return out;
}

std::optional<RoutedTextFrame> routed_text_frame_line(std::string_view line) {
    const auto parts = split_text_frame_line(line, R"(,"source":")");
    if (!parts) return std::nullopt;
    // The strict pass accepts the piece between the payload's fixed parts
    // only as one string literal.
    const std::string_view literal = parts->literal;
    if (literal.front() != '"' || literal.back() != '"' || !base::json::quickly_accepted(literal, kLiteralChecks))
        return std::nullopt;
    return RoutedTextFrame{parts->id, parts->peer, parts->payload};
}

std::optional<RoutedTextFrame> routed_text_frame_line(std::string_view line, std::string& text) {
    const auto parts = split_text_frame_line(line, R"(,"source":")");
    if (!parts || !base::json::append_quickly_accepted_literal_text(text, parts->literal, kLiteralChecks))
        return std::nullopt;
    return RoutedTextFrame{parts->id, parts->peer, parts->payload};
}

json::Value frame_to_value(const Frame& frame) {
    json::Object out;
    switch (frame.kind) {
        case FrameKind::Text:
            out.set("data", frame.data);
            break;
        case FrameKind::Binary:
        case FrameKind::Ping:
        case FrameKind::Pong: {
            json::Array bytes;
            bytes.reserve(frame.data.size());
            for (unsigned char b : frame.data) bytes.emplace_back(static_cast<std::uint64_t>(b));
            out.set("data", std::move(bytes));
            break;
        }
        case FrameKind::Close:
            break;
    }
    out.set("kind", std::string(frame_kind_name(frame.kind)));
    return out;
}

RelayMessage frame_to_message(Frame frame) {
    if (frame.kind == FrameKind::Close) {
        frame.data.clear();
        frame.close_code.reset();
        frame.close_reason.clear();
    }
    return frame;
}

json::Value context_to_value(const AgentRequestContext& c) {
    auto text = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
    json::Object out;
    out.set("agent_uuid", text(c.agent_uuid));
    out.set("artifact_base_url", text(c.artifact_base_url));
    out.set("client_uuid", text(c.client_uuid));
    out.set("cookie", text(c.cookie));
    out.set("server_url", text(c.server_url));
    return out;
}

json::Value open_payload(const json::Value& context) {
    json::Object out;
    out.set("action", "open");
    out.set("context", context);
    return out;
}

json::Value frame_payload(const Frame& frame) {
    json::Object out;
    out.set("action", "frame");
    out.set("frame", frame_to_value(frame));
    return out;
}

json::Value close_payload() {
    json::Object out;
    out.set("action", "close");
    return out;
}

}  // namespace quovanta::subsystems::protocol
