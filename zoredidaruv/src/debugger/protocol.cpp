#include "zoredidaruv/src/debugger/protocol.hpp"

#include "zoredidaruv/src/debugger/server/channel/channel.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include "base/json/plain.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <ostream>
#include <type_traits>

namespace zoredidaruv::debugger::protocol {

namespace {

constexpr std::uint16_t kUtf16 = 1200;

// The error of a read that needs more bytes than are left.
ZezuzError truncated() { return protocol_error("truncated debugger event payload"); }

bool is_name_control(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string_view kind_name(NativeEventKind kind) {
    static constexpr std::array<std::string_view, 18> kNames = {
        "none",         "started", "ended",     "information", "console",   "heartbeat",
        "programViews", "source",  "context",   "breakpoints", "variables", "variableModified",
        "monitors",     "threads", "completed", "stack",       "locals",    "other"};
    return kNames[static_cast<std::size_t>(kind)];
}

NativeEventKind kind_of(const NativeEvent& event) {
    struct Kinds {
        NativeEventKind operator()(const StartedEvent&) const { return NativeEventKind::Started; }
        NativeEventKind operator()(const EndedEvent&) const { return NativeEventKind::Ended; }
        NativeEventKind operator()(const ProgramViewsEvent&) const { return NativeEventKind::ProgramViews; }
        NativeEventKind operator()(const SourceEvent&) const { return NativeEventKind::Source; }
        NativeEventKind operator()(const BreakpointsEvent&) const { return NativeEventKind::Breakpoints; }
        NativeEventKind operator()(const ContextEvent&) const { return NativeEventKind::Context; }
        NativeEventKind operator()(const ConsoleEvent&) const { return NativeEventKind::Console; }
        NativeEventKind operator()(const LocalsEvent&) const { return NativeEventKind::Locals; }
        NativeEventKind operator()(const LocalsHeaderEvent&) const { return NativeEventKind::Locals; }
        NativeEventKind operator()(const IndexedLocalsEvent&) const { return NativeEventKind::Locals; }
        NativeEventKind operator()(const StackEvent&) const { return NativeEventKind::Stack; }
        NativeEventKind operator()(const ThreadsEvent&) const { return NativeEventKind::Threads; }
        NativeEventKind operator()(const MonitorsEvent&) const { return NativeEventKind::Monitors; }
        NativeEventKind operator()(const VariableModifiedEvent&) const { return NativeEventKind::VariableModified; }
        NativeEventKind operator()(const OversizedTreeEvent& e) const {
            return e.kind == kMonitors ? NativeEventKind::Monitors : NativeEventKind::VariableModified;
        }
        NativeEventKind operator()(const VariablesEvent&) const { return NativeEventKind::Variables; }
        NativeEventKind operator()(const CompletedEvent&) const { return NativeEventKind::Completed; }
        NativeEventKind operator()(const InformationEvent&) const { return NativeEventKind::Information; }
        NativeEventKind operator()(const HeartbeatEvent&) const { return NativeEventKind::Heartbeat; }
        NativeEventKind operator()(const OtherEvent&) const { return NativeEventKind::Other; }
    };
    return std::visit(Kinds{}, event);
}

std::ostream& operator<<(std::ostream& out, const NodeText& text) { return out << text.view(); }

NativeEventMessage NativeEventMessage::clone() const {
    return NativeEventMessage{
        message_id, replacement_data.clone(), message_file, message_file_library, number1, severity, number3};
}

// ---- primitives --------------------------------------------------------------------

Result<std::uint32_t> read_number(PayloadReader& in) {
    auto value = in.read_u32();
    if (!value) return std::unexpected(truncated());
    return *value;
}

Result<bool> read_boolean(PayloadReader& in) {
    DEBUGGER_TRY(value, read_number(in));
    if (*value > 1) return std::unexpected(protocol_error("invalid debugger boolean"));
    return *value == 1;
}

Result<std::uint32_t> read_count(PayloadReader& in, std::size_t min_element_bytes) {
    DEBUGGER_TRY(count, read_number(in));
    if ((*count & 0x8000'0000u) != 0 || *count > kMaxCount || *count > in.remaining() / min_element_bytes)
        return std::unexpected(protocol_error("invalid debugger collection count"));
    return *count;
}

Result<base::ByteSpan> read_bytes(PayloadReader& in) {
    DEBUGGER_TRY(length, read_number(in));
    if ((*length & 0x8000'0000u) != 0) return std::unexpected(protocol_error("negative debugger event field length"));
    auto bytes = in.read_bytes(*length);
    if (!bytes) return std::unexpected(truncated());
    return *bytes;
}

namespace {

// UTF-16BE text of ASCII characters alone, as most names, expressions and
// values of a receipt are, narrowed into `out` as its low bytes (four
// characters at a time where it can); false for any other text.
bool narrow_ascii(const std::uint8_t* in, std::size_t length, char* out) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // In memory each character is a zero byte, then one under 0x80.
        for (; i + 4 <= length; i += 4) {
            std::uint64_t word;
            std::memcpy(&word, in + 2 * i, sizeof word);
            if ((word & 0x80FF80FF80FF80FFull) != 0) return false;
            out[i] = static_cast<char>(in[2 * i + 1]);
            out[i + 1] = static_cast<char>(in[2 * i + 3]);
            out[i + 2] = static_cast<char>(in[2 * i + 5]);
            out[i + 3] = static_cast<char>(in[2 * i + 7]);
        }
    }
    for (; i < length; ++i) {
        if (in[2 * i] != 0 || in[2 * i + 1] >= 0x80) return false;
        out[i] = static_cast<char>(in[2 * i + 1]);
    }
    return true;
}

// narrow_ascii into the text that keeps it (a string or a node's text),
// written without being filled first; false for any other text, the text
// then empty.
template <class Text>
bool ascii_into(base::ByteSpan bytes, Text& text) {
    if (bytes.size() % 2 != 0) return false;
    const std::size_t length = bytes.size() / 2;
    bool ascii = true;
    const auto fill = [&](char* out, auto...) -> std::size_t {
        if (!narrow_ascii(bytes.data(), length, out)) return ascii = false, 0;
        return length;
    };
    // The count comes from here, not from the operation's second argument:
    // GCC 12's string passes the capacity it grew to there.
    if constexpr (std::is_same_v<Text, std::string>) text.resize_and_overwrite(length, fill);
    else text.overwrite(length, fill);
    return ascii;
}

#if defined(__SSE2__)
// The low bytes of the sixteen UTF-16BE characters at `in` (32 bytes
// readable): the characters themselves where they are ASCII.
__m128i low_bytes16(const std::uint8_t* in) {
    const __m128i low_half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i high_half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    // Read little-endian, each character is its high byte, then its low one.
    return _mm_packus_epi16(_mm_srli_epi16(low_half, 8), _mm_srli_epi16(high_half, 8));
}

// ascii_into for a text of at most 15 characters with at least 32 bytes
// readable from its start (the rest of the payload), as nearly every name,
// expression and value of a window's elements is: its characters checked
// and narrowed sixteen at a time, and stored in one.
bool short_ascii_into(const std::uint8_t* in, std::size_t length, NodeText& text) {
    const __m128i low_half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i high_half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    // Read little-endian, each character is its zero byte, then one under 0x80.
    const __m128i mask = _mm_set1_epi16(static_cast<short>(0x80FF));
    const __m128i zero = _mm_setzero_si128();
    const auto fine = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(low_half, mask), zero))) |
                      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(high_half, mask), zero)))
                          << 16;
    const unsigned wanted = (1u << (2 * length)) - 1;
    if ((fine & wanted) != wanted) return false;
    alignas(16) char chars[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(chars), low_bytes16(in));
    // The node's text keeps the 16 bytes as they are, its length after the text.
    text.set_short(chars, length);
    return true;
}
#endif

// A text field read into the string or node text that keeps it.
template <class Text>
Result<void> read_text_into(PayloadReader& in, Text& text) {
    DEBUGGER_TRY(bytes, read_bytes(in));
    if (bytes->size() > kMaxStringBytes) return std::unexpected(protocol_error("oversized debugger metadata string"));
    if (ascii_into(*bytes, text)) return {};
    auto decoded = zezuz::ccsid::decode(*bytes, kUtf16);
    if (!decoded) return std::unexpected(protocol_error("invalid UTF-16BE debugger event string"));
    text = std::move(*decoded);
    return {};
}

}  // namespace

Result<std::string> read_string(PayloadReader& in) {
    std::string text;
    DEBUGGER_TRY(read, read_text_into(in, text));
    return text;
}

Result<std::string> read_object_name(PayloadReader& in) {
    DEBUGGER_TRY(name, read_string(in));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name->data());
    const auto length = static_cast<std::int32_t>(name->size());
    std::size_t characters = 0;
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0 || is_name_control(static_cast<std::uint32_t>(c)) || ++characters > 10)
            return std::unexpected(protocol_error("invalid native debugger object name"));
    }
    return std::move(*name);
}

Result<Message> read_event_message(PayloadReader& in) {
    DEBUGGER_TRY(present, read_boolean(in));
    if (!*present) return Message{};
    NativeEventMessage message;
    DEBUGGER_TRY(id, read_string(in));
    message.message_id = std::move(*id);
    DEBUGGER_TRY(data, read_bytes(in));
    message.replacement_data = base::SecureBuffer(*data);
    DEBUGGER_TRY(file, read_string(in));
    message.message_file = std::move(*file);
    DEBUGGER_TRY(library, read_string(in));
    message.message_file_library = std::move(*library);
    DEBUGGER_TRY(number1, read_number(in));
    DEBUGGER_TRY(severity, read_number(in));
    DEBUGGER_TRY(number3, read_number(in));
    message.number1 = *number1;
    message.severity = *severity;
    message.number3 = *number3;
    return Message(std::move(message));
}

namespace {

// The fields are read into the node where it will stay: a window's 256
// elements are not moved field by field through results.
Result<void> read_string_into(PayloadReader& in, NodeText& field) { return read_text_into(in, field); }

Result<void> read_head_into(PayloadReader& in, VariableNode& node) {
    DEBUGGER_TRY(descriptor_text, read_string_into(in, node.descriptor_text));
    DEBUGGER_TRY(descriptor_number, read_number(in));
    node.descriptor_number = *descriptor_number;
    DEBUGGER_TRY(name, read_string_into(in, node.name));
    DEBUGGER_TRY(expression, read_string_into(in, node.expression));
    DEBUGGER_TRY(type_code, read_number(in));
    node.type_code = *type_code;
    return {};
}

// A node's five texts, as a reader of the bytes sees them.
enum class NodeField : std::uint8_t { Descriptor, Name, Expression, Value, Bounds };

// A node's numbers read with its texts.
struct NodeNumbers {
    std::uint32_t descriptor = 0;
    std::uint32_t type_code = 0;
    std::uint32_t children = 0;
};

// A node's fields up to its child count walked straight from the bytes at
// `at` (up to `end`) in their wire order: each text's length checked against
// the payload and kMaxStringBytes, then given to `text(field, bytes,
// length)`, which says whether it is taken; the child count within
// read_count's bounds. The end of the fields, or null when any is not there
// or not taken. Inlined into its callers' loops.
template <class Text>
[[gnu::always_inline]] inline const std::uint8_t* walk_node_fields(const std::uint8_t* at, const std::uint8_t* end,
                                                                   NodeNumbers& numbers, Text&& text) {
    const auto number = [&](std::uint32_t& value) {
        if (end - at < 4) return false;
        // One load and one byte swap (the byte-wise form is not always seen as one here).
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&value, at, 4);
            value = std::byteswap(value);
        } else {
            value = base::detail::decode_be<std::uint32_t>(at);
        }
        at += 4;
        return true;
    };
    const auto field = [&](NodeField which) {
        std::uint32_t length = 0;
        if (!number(length) || length > kMaxStringBytes || static_cast<std::size_t>(end - at) < length) return false;
        if (!text(which, at, length)) return false;
        at += length;
        return true;
    };
    if (!field(NodeField::Descriptor) || !number(numbers.descriptor) || !field(NodeField::Name) ||
        !field(NodeField::Expression) || !number(numbers.type_code) || !field(NodeField::Value) ||
        !field(NodeField::Bounds) || !number(numbers.children))
        return nullptr;
    // read_count's bounds: the smallest node is 32 bytes.
    const auto children = numbers.children;
    if ((children & 0x8000'0000u) != 0 || children > kMaxCount || children > static_cast<std::size_t>(end - at) / 32)
        return nullptr;
    return at;
}

// A node's fields up to its child count read straight from the bytes, as
// the fields of a receipt's nodes nearly always are: every field there, the
// texts ASCII and within their size, the count within its bounds. False for
// anything else, the reader not moved: the node is then read field by field
// (which gives each fault its error, and decodes other texts), writing every
// field again. A window's 256 elements are read without a result per field.
// Flattened: every call in it inlined (a call per field costs about as
// much as reading the field).
[[gnu::flatten]] bool read_fields_directly(PayloadReader& in, VariableNode& node, std::uint32_t& children) {
    const auto rest = in.rest();
    const std::uint8_t* const end = rest.data() + rest.size();
    NodeNumbers numbers;
    const auto* at = walk_node_fields(rest.data(), end, numbers, [&](NodeField which, const std::uint8_t* bytes,
                                                                     std::uint32_t length) {
        NodeText& field = which == NodeField::Descriptor ? node.descriptor_text
                          : which == NodeField::Name     ? node.name
                          : which == NodeField::Expression ? node.expression
                          : which == NodeField::Value    ? node.value
                                                         : node.bounds;
#if defined(__SSE2__)
        if (length <= 30 && length % 2 == 0 && end - bytes >= 32) return short_ascii_into(bytes, length / 2, field);
#endif
        return ascii_into(base::ByteSpan(bytes, length), field);
    });
    if (!at) return false;
    node.descriptor_number = numbers.descriptor;
    node.type_code = numbers.type_code;
    children = numbers.children;
    return in.skip(static_cast<std::size_t>(at - rest.data())).has_value();
}

// A node at `depth`, counted against the tree's limits; a breach leaves
// the count at kTreeLimitBreached, which tells it from the tree's other faults.
Result<void> count_node(std::uint32_t depth, std::uint32_t& nodes) {
    if (depth > kMaxTreeDepth || ++nodes > kMaxTreeNodes) [[unlikely]] {
        nodes = kTreeLimitBreached;
        return std::unexpected(protocol_error("debugger variable tree exceeds its limit"));
    }
    return {};
}

// A node's fields and its child count: straight from the bytes where it
// can, field by field otherwise.
[[gnu::always_inline]] inline Result<void> read_node_fields(PayloadReader& in, VariableNode& node,
                                                            std::uint32_t& count) {
    if (read_fields_directly(in, node, count)) return {};
    DEBUGGER_TRY(head, read_head_into(in, node));
    DEBUGGER_TRY(value, read_string_into(in, node.value));
    DEBUGGER_TRY(bounds, read_string_into(in, node.bounds));
    DEBUGGER_TRY(children, read_count(in, 32));
    count = *children;
    return {};
}

// The `count` children of `node` (which has none yet), at `depth`. A leaf
// (most of a window's elements) is read in this loop, without a call of
// its own; a child with children of its own reads them the same way.
Result<void> read_children(PayloadReader& in, std::uint32_t depth, std::uint32_t& nodes, VariableNode& node,
                           std::uint32_t count) {
    node.children.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each child is made right before its fields are read into it,
        // while its memory is still in the nearest cache (a window's 256
        // elements made at once first are 30 KiB, about all that cache holds).
        auto& child = node.children.emplace_back();
        DEBUGGER_TRY(counted, count_node(depth, nodes));
        std::uint32_t grandchildren = 0;
        DEBUGGER_TRY(fields, read_node_fields(in, child, grandchildren));
        if (grandchildren != 0) {
            DEBUGGER_TRY(read, read_children(in, depth + 1, nodes, child, grandchildren));
        }
    }
    return {};
}

Result<void> read_node_into(PayloadReader& in, std::uint32_t depth, std::uint32_t& nodes, VariableNode& node) {
    DEBUGGER_TRY(counted, count_node(depth, nodes));
    std::uint32_t count = 0;
    DEBUGGER_TRY(fields, read_node_fields(in, node, count));
    node.children.clear();
    if (count == 0) return {};
    return read_children(in, depth + 1, nodes, node, count);
}

}  // namespace

Result<VariableNode> read_node_head(PayloadReader& in) {
    VariableNode node;
    DEBUGGER_TRY(head, read_head_into(in, node));
    return node;
}

Result<VariableNode> read_variable_node(PayloadReader& in, std::uint32_t depth, std::uint32_t& nodes) {
    VariableNode node;
    DEBUGGER_TRY(read, read_node_into(in, depth, nodes, node));
    return node;
}

namespace {

// An event's count of top-level nodes (into `count`) and the nodes (into
// `nodes`); `seen` counts the nodes of the whole event (see read_variable_node).
Result<void> read_nodes_into(PayloadReader& in, std::vector<VariableNode>& nodes, std::uint32_t& count,
                             std::uint32_t& seen) {
    DEBUGGER_TRY(counted, read_count(in, 32));
    count = *counted;
    nodes.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        DEBUGGER_TRY(read, read_node_into(in, 0, seen, nodes.emplace_back()));
    }
    return {};
}

Result<std::vector<VariableNode>> read_nodes(PayloadReader& in) {
    std::vector<VariableNode> nodes;
    std::uint32_t count = 0;
    std::uint32_t seen = 0;
    DEBUGGER_TRY(read, read_nodes_into(in, nodes, count, seen));
    return nodes;
}

// A receipt's tree that failed to read: an OversizedTreeEvent when it
// breached its limit (`first` read whole up to its children by then: the
// first node never breaches it), the failure otherwise.
Result<NativeEvent> oversized_or_failure(Result<void> read, std::uint32_t seen, OversizedTreeEvent e,
                                         const VariableNode& first) {
    if (seen != kTreeLimitBreached) return std::unexpected(std::move(read).error());
    e.first.descriptor_text = first.descriptor_text;
    e.first.descriptor_number = first.descriptor_number;
    e.first.name = first.name;
    e.first.expression = first.expression;
    e.first.type_code = first.type_code;
    return e;
}

// ---- layouts --------------------------------------------------------------------------

Result<NativeEvent> decode_started(PayloadReader& in) {
    StartedEvent e;
    DEBUGGER_TRY(library, read_string(in));
    e.library = std::move(*library);
    DEBUGGER_TRY(program, read_string(in));
    e.program = std::move(*program);
    DEBUGGER_TRY(kind, read_number(in));
    e.program_kind = *kind;
    DEBUGGER_TRY(fourth, read_string(in));  // read and checked, not kept
    DEBUGGER_TRY(job, read_string(in));
    e.job = std::move(*job);
    for (int i = 0; i < 3; ++i) {
        DEBUGGER_TRY(number, read_number(in));
    }
    DEBUGGER_TRY(affirmative, read_boolean(in));
    e.affirmative = *affirmative;
    DEBUGGER_TRY(message, read_event_message(in));
    e.message = std::move(*message);
    return e;
}

Result<NativeEvent> decode_program_views(PayloadReader& in) {
    ProgramViewsEvent e;
    DEBUGGER_TRY(ignored, read_number(in));
    DEBUGGER_TRY(programs, read_count(in, 16));
    for (std::uint32_t p = 0; p < *programs; ++p) {
        DEBUGGER_TRY(program, read_object_name(in));
        DEBUGGER_TRY(library, read_object_name(in));
        DEBUGGER_TRY(kind, read_number(in));
        if (*kind > 1) return std::unexpected(unsupported_error("only classic ILE PGM/SRVPGM views are implemented"));
        DEBUGGER_TRY(modules, read_count(in, 8));
        for (std::uint32_t m = 0; m < *modules; ++m) {
            DEBUGGER_TRY(module, read_object_name(in));
            DEBUGGER_TRY(views, read_count(in, 24));
            for (std::uint32_t v = 0; v < *views; ++v) {
                ProgramViewRow row{.program = *program, .library = *library, .module = *module, .program_kind = *kind};
                DEBUGGER_TRY(id, read_string(in));
                row.view_id = std::move(*id);
                DEBUGGER_TRY(view_kind, read_number(in));
                row.view_kind = *view_kind;
                DEBUGGER_TRY(lines, read_number(in));
                if ((*lines & 0x8000'0000u) != 0)
                    return std::unexpected(protocol_error("negative compiled view line count"));
                row.line_count = static_cast<std::int32_t>(*lines);
                DEBUGGER_TRY(has_main, read_boolean(in));
                row.has_main = *has_main;
                DEBUGGER_TRY(text, read_string(in));
                row.view_text = std::move(*text);
                DEBUGGER_TRY(compiler, read_number(in));
                row.compiler = *compiler;
                e.rows.push_back(std::move(row));
            }
        }
    }
    DEBUGGER_TRY(message, read_event_message(in));
    e.message = std::move(*message);
    return e;
}

Result<NativeEvent> decode_source(PayloadReader& in) {
    SourceEvent e;
    DEBUGGER_TRY(view, read_string(in));
    e.view = std::move(*view);
    DEBUGGER_TRY(utf16, read_boolean(in));
    if (!*utf16) return std::unexpected(unsupported_error("debugger returned an unrequested legacy source encoding"));
    DEBUGGER_TRY(bytes, read_bytes(in));
    auto text = zezuz::ccsid::decode(*bytes, kUtf16);
    if (!text) return std::unexpected(protocol_error("invalid compiled Unicode source text"));
    e.text = std::move(*text);
    DEBUGGER_TRY(start, read_number(in));
    DEBUGGER_TRY(end, read_number(in));
    DEBUGGER_TRY(limit, read_number(in));
    const bool non_negative = ((*start | *end | *limit) & 0x8000'0000u) == 0;
    if (!non_negative || (*end != 0 && !(*start <= *end && *end <= *limit)))
        return std::unexpected(protocol_error("invalid debugger source line range"));
    e.range_start = *start;
    e.range_end = *end;
    e.range_limit = *limit;
    DEBUGGER_TRY(message, read_event_message(in));
    e.message = std::move(*message);
    return e;
}

Result<NativeEvent> decode_breakpoints(PayloadReader& in) {
    BreakpointsEvent e;
    DEBUGGER_TRY(number, read_number(in));
    e.number = *number;
    DEBUGGER_TRY(rows, read_count(in, 24));
    for (std::uint32_t i = 0; i < *rows; ++i) {
        BreakpointRow row;
        DEBUGGER_TRY(text1, read_string(in));
        row.text1 = std::move(*text1);
        DEBUGGER_TRY(number1, read_number(in));
        DEBUGGER_TRY(number2, read_number(in));
        DEBUGGER_TRY(number3, read_number(in));
        row.number1 = *number1;
        row.number2 = *number2;
        row.number3 = *number3;
        DEBUGGER_TRY(text2, read_string(in));
        row.text2 = std::move(*text2);
        DEBUGGER_TRY(text3, read_string(in));
        row.text3 = std::move(*text3);
        e.rows.push_back(std::move(row));
    }
    DEBUGGER_TRY(message, read_event_message(in));
    e.message = std::move(*message);
    return e;
}

Result<NativeEvent> decode_context(PayloadReader& in) {
    ContextEvent e;
    DEBUGGER_TRY(view, read_string(in));
    e.view = std::move(*view);
    DEBUGGER_TRY(line, read_number(in));
    DEBUGGER_TRY(mask, read_number(in));
    DEBUGGER_TRY(watch, read_number(in));
    e.line = *line;
    e.mask = *mask;
    e.watch = *watch;
    DEBUGGER_TRY(has_type, read_boolean(in));
    if (*has_type) {
        DEBUGGER_TRY(type, read_number(in));
        e.program_type = *type;
    }
    DEBUGGER_TRY(has_program, read_boolean(in));
    if (*has_program) {
        DEBUGGER_TRY(program, read_string(in));
        e.program = std::move(*program);
    }
    DEBUGGER_TRY(has_module, read_boolean(in));
    if (*has_module) {
        DEBUGGER_TRY(module, read_string(in));
        e.module = std::move(*module);
    }
    DEBUGGER_TRY(message, read_event_message(in));
    e.message = std::move(*message);
    return e;
}

Result<NativeEvent> decode_console(PayloadReader& in) {
    ConsoleEvent e;
    DEBUGGER_TRY(text, read_string(in));
    e.text = std::move(*text);
    DEBUGGER_TRY(message, read_event_message(in));
    e.message = std::move(*message);
    return e;
}

Result<NativeEvent> decode_locals(PayloadReader& in) {
    LocalsEvent e;
    DEBUGGER_TRY(view, read_string(in));
    e.view = std::move(*view);
    DEBUGGER_TRY(number1, read_number(in));
    DEBUGGER_TRY(number2, read_number(in));
    DEBUGGER_TRY(number3, read_number(in));
    e.number1 = *number1;
    e.number2 = *number2;
    e.number3 = *number3;
    DEBUGGER_TRY(nodes, read_nodes(in));
    e.nodes = std::move(*nodes);
    return e;
}

Result<NativeEvent> decode_stack(PayloadReader& in) {
    StackEvent e;
    DEBUGGER_TRY(rows, read_count(in, 32));
    for (std::uint32_t i = 0; i < *rows; ++i) {
        DEBUGGER_TRY(library, read_string(in));
        DEBUGGER_TRY(program, read_string(in));
        DEBUGGER_TRY(module, read_string(in));
        DEBUGGER_TRY(kind, read_number(in));
        DEBUGGER_TRY(view, read_string(in));
        DEBUGGER_TRY(procedure, read_string(in));
        DEBUGGER_TRY(line, read_number(in));
        DEBUGGER_TRY(language, read_number(in));
        e.rows.push_back(StackRow{.library = std::move(*library),
                                  .program = std::move(*program),
                                  .module = std::move(*module),
                                  .program_kind = *kind,
                                  .view_name = std::move(*view),
                                  .procedure = std::move(*procedure),
                                  .line = *line,
                                  .language = *language});
    }
    return e;
}

Result<NativeEvent> decode_threads(PayloadReader& in) {
    ThreadsEvent e;
    DEBUGGER_TRY(rows, read_count(in, 48));
    for (std::uint32_t i = 0; i < *rows; ++i) {
        ThreadRow row;
        DEBUGGER_TRY(identity, read_string(in));
        row.identity = std::move(*identity);
        DEBUGGER_TRY(state, read_number(in));
        row.state = *state;
        DEBUGGER_TRY(stop, read_boolean(in));
        DEBUGGER_TRY(thread, read_boolean(in));
        DEBUGGER_TRY(position, read_boolean(in));
        row.stop_confirmed = *stop;
        row.thread_confirmed = *thread;
        row.position_confirmed = *position;
        DEBUGGER_TRY(library, read_string(in));
        row.library = std::move(*library);
        DEBUGGER_TRY(program, read_string(in));
        row.program = std::move(*program);
        DEBUGGER_TRY(module, read_string(in));
        row.module = std::move(*module);
        DEBUGGER_TRY(kind, read_number(in));
        row.program_kind = *kind;
        DEBUGGER_TRY(view, read_string(in));
        row.view_name = std::move(*view);
        DEBUGGER_TRY(line, read_number(in));
        row.line = *line;
        DEBUGGER_TRY(number, read_number(in));
        row.thread_number = *number;
        e.rows.push_back(std::move(row));
    }
    return e;
}

template <class Event>
Result<NativeEvent> decode_node_list(PayloadReader& in) {
    Event e;
    DEBUGGER_TRY(number1, read_number(in));
    DEBUGGER_TRY(number2, read_number(in));
    e.number1 = *number1;
    e.number2 = *number2;
    std::uint32_t count = 0;
    std::uint32_t seen = 0;
    if (auto read = read_nodes_into(in, e.nodes, count, seen); !read) {
        // A monitor receipt may be the answer of a read that can fail alone.
        if constexpr (std::is_same_v<Event, MonitorsEvent>)
            if (!e.nodes.empty())
                return oversized_or_failure(std::move(read), seen,
                                            OversizedTreeEvent{kMonitors, e.number1, e.number2, count, {}},
                                            e.nodes.front());
        return std::unexpected(std::move(read).error());
    }
    DEBUGGER_TRY(message, read_event_message(in));
    e.message = std::move(*message);
    return e;
}

#if defined(__SSE2__)
// A window's elements, each a leaf with plain ASCII texts whose descriptor
// text and number and bounds are the first one's, walked where they lie from
// `at` to `end` (the rest of the payload): their names, expressions and
// values checked and narrowed into `packed`'s texts, at most `room` bytes
// (its room), the shared fields kept once. The end of the elements, or null
// for any other elements (which are then decoded into nodes, each fault
// given its error there). Texts are checked sixteen characters at a time
// where 32 bytes follow them, else one at a time.
[[gnu::flatten]] const std::uint8_t* scan_plain_leaves(const std::uint8_t* at, const std::uint8_t* const end,
                                                       std::size_t room, PackedLeaves& packed) {
    const __m128i low_mask = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    // The `length` bytes of a text at `in` checked plain ASCII (each
    // character a zero high byte and a plain low one), their low bytes
    // written at `out` (sixteen a store: up to 15 bytes past them).
    const auto narrow = [&](const std::uint8_t* in, std::uint32_t length, char* out) {
        if (length % 2 != 0) return false;
        std::uint32_t left = length / 2;
        if (static_cast<std::size_t>(end - in) < length + 32u) [[unlikely]] {
            // Near the payload's end: a character at a time.
            for (std::uint32_t i = 0; i < left; ++i) {
                if (in[2 * i] != 0 || !base::json::detail::plain_byte(static_cast<char>(in[2 * i + 1]))) return false;
                out[i] = static_cast<char>(in[2 * i + 1]);
            }
            return true;
        }
        for (;; in += 32, out += 16, left -= 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
            const __m128i low = low_bytes16(in);
            const auto plain = static_cast<unsigned>(_mm_movemask_epi8(
                                   _mm_packs_epi16(_mm_cmpeq_epi16(_mm_and_si128(a, low_mask), zero),
                                                   _mm_cmpeq_epi16(_mm_and_si128(b, low_mask), zero)))) &
                               base::json::detail::plain_bytes16(low);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
            if (left <= 16) {
                const unsigned wanted = (1u << left) - 1;
                return (plain & wanted) == wanted;
            }
            if (plain != 0xFFFFu) return false;
        }
    };
    // A later element's descriptor or bounds: the same bytes as the first's.
    const auto same = [&](const std::uint8_t* in, std::uint32_t length, base::ByteSpan first) {
        if (length != first.size()) return false;
        if (static_cast<std::size_t>(end - in) < length + 16u) [[unlikely]]
            return std::memcmp(in, first.data(), length) == 0;
        for (std::uint32_t i = 0; i < length; i += 16) {
            const __m128i mine = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i theirs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first.data() + i));
            const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(mine, theirs)));
            const unsigned wanted = length - i >= 16 ? 0xFFFFu : (1u << (length - i)) - 1;
            if ((equal & wanted) != wanted) return false;
        }
        return true;
    };
    char* const chars = packed.chars();
    std::size_t used = 0;
    base::ByteSpan descriptor, bounds;
    PackedLeaf* leaf = packed.index();
    bool first = true;
    const auto text = [&](NodeField which, const std::uint8_t* in, std::uint32_t length) {
        if (which == NodeField::Descriptor || which == NodeField::Bounds) {
            auto& shared = which == NodeField::Descriptor ? descriptor : bounds;
            if (!first) return same(in, length, shared);
            shared = base::ByteSpan(in, length);
            return true;
        }
        const std::uint32_t characters = length / 2;
        if (used + characters > room || !narrow(in, length, chars + used)) return false;
        if (which == NodeField::Name) {
            leaf->at = static_cast<std::uint16_t>(used);
            leaf->name_length = static_cast<std::uint16_t>(characters);
        } else if (which == NodeField::Expression) {
            leaf->expression_length = static_cast<std::uint16_t>(characters);
        } else {
            leaf->value_length = static_cast<std::uint16_t>(characters);
        }
        used += characters;
        return true;
    };
    // Kept apart from `packed`: the texts' stores could alias its fields.
    std::uint32_t descriptor_number = 0;
    for (std::size_t i = 0; i < packed.size(); ++i, ++leaf, first = false) {
        NodeNumbers numbers;
        at = walk_node_fields(at, end, numbers, text);
        if (!at || numbers.children != 0 || (!first && numbers.descriptor != descriptor_number)) return nullptr;
        descriptor_number = numbers.descriptor;
        leaf->type_code = numbers.type_code;
    }
    // The shared texts checked plain once, and kept.
    const auto keep = [&](base::ByteSpan bytes, NodeText& kept) {
        char scratch[kMaxStringBytes / 2 + 16];
        if (!narrow(bytes.data(), static_cast<std::uint32_t>(bytes.size()), scratch)) return false;
        kept.assign(std::string_view(scratch, bytes.size() / 2));
        return true;
    };
    if (!keep(descriptor, packed.descriptor_text) || !keep(bounds, packed.bounds)) return nullptr;
    packed.descriptor_number = descriptor_number;
    std::memset(chars + used, 0, PackedLeaves::kSlack);
    packed.text_bytes = used + packed.size() * (packed.descriptor_text.size() + packed.bounds.size());
    return at;
}
#endif

// A window receipt. One node whose children are all leaves with plain
// ASCII texts and one descriptor and bounds keeps them narrow (`packed`),
// each checked against the bounds and limits the node decoder checks; any
// other receipt, or one that breaks any of them, is read by the node
// decoder from its start (which gives each fault its error).
Result<NativeEvent> decode_variables(PayloadReader& in) {
#if defined(__SSE2__)
    VariablesEvent e;
    DEBUGGER_TRY(number1, read_number(in));
    DEBUGGER_TRY(number2, read_number(in));
    e.number1 = *number1;
    e.number2 = *number2;
    const PayloadReader start = in;
    if (auto count = read_count(in, 32); count && *count == 1) {
        auto& node = e.nodes.emplace_back();
        std::uint32_t children = 0;
        if (read_fields_directly(in, node, children) && children > 0 && children + 1 <= kMaxTreeNodes) {
            const auto rest = in.rest();
            // Each element takes 32 bytes besides its texts (read_fields_directly
            // checked that they fit), each character of its texts two: room
            // for them all, or for as many as the index's offsets reach.
            const std::size_t room =
                std::min((rest.size() - 32 * std::size_t{children}) / 2, PackedLeaves::kMaxBytes);
            auto packed = std::make_shared<PackedLeaves>(children, room);
            if (const std::uint8_t* at = scan_plain_leaves(rest.data(), rest.data() + rest.size(), room, *packed)) {
                (void)in.skip(static_cast<std::size_t>(at - rest.data()));
                DEBUGGER_TRY(message, read_event_message(in));
                e.message = std::move(*message);
                e.packed = std::move(packed);
                return e;
            }
        }
    }
    in = start;
    e.nodes.clear();
    std::uint32_t count = 0;
    std::uint32_t seen = 0;
    DEBUGGER_TRY(read, read_nodes_into(in, e.nodes, count, seen));
    DEBUGGER_TRY(message, read_event_message(in));
    e.message = std::move(*message);
    return e;
#else
    return decode_node_list<VariablesEvent>(in);
#endif
}

}  // namespace

PackedLeaves::PackedLeaves(std::size_t count, std::size_t bytes)
    : block_(std::make_unique_for_overwrite<std::byte[]>(count * sizeof(PackedLeaf) + bytes + kSlack)),
      count_(count),
      chars_(reinterpret_cast<char*>(block_.get() + count * sizeof(PackedLeaf))) {}

std::vector<VariableNode> unpack_leaves(const PackedLeaves& packed) {
    std::vector<VariableNode> nodes;
    nodes.reserve(packed.size());
    for (const auto& leaf : packed.leaves()) {
        auto& node = nodes.emplace_back();
        node.descriptor_text = packed.descriptor_text;
        node.descriptor_number = packed.descriptor_number;
        node.name = packed.name(leaf);
        node.expression = packed.expression(leaf);
        node.type_code = leaf.type_code;
        node.value = packed.value(leaf);
        node.bounds = packed.bounds;
    }
    return nodes;
}

void unpack_window(VariablesEvent& event) {
    if (!event.packed) return;
    event.nodes.front().children = unpack_leaves(*event.packed);
    event.packed.reset();
}

namespace {

Result<NativeEvent> decode_variable_modified(PayloadReader& in) {
    VariableModifiedEvent e;
    DEBUGGER_TRY(number1, read_number(in));
    DEBUGGER_TRY(number2, read_number(in));
    e.number1 = *number1;
    e.number2 = *number2;
    std::uint32_t seen = 0;
    if (auto read = read_node_into(in, 0, seen, e.node); !read)
        return oversized_or_failure(std::move(read), seen,
                                    OversizedTreeEvent{kVariableModified, e.number1, e.number2, 1, {}}, e.node);
    DEBUGGER_TRY(message, read_event_message(in));
    e.message = std::move(*message);
    return e;
}

Result<NativeEvent> decode_layout(std::uint32_t kind, PayloadReader& in) {
    switch (kind) {
        case kStarted:
            return decode_started(in);
        case kEnded: {
            DEBUGGER_TRY(number, read_number(in));
            return EndedEvent{*number};
        }
        case kProgramViews:
            return decode_program_views(in);
        case kSource:
            return decode_source(in);
        case kBreakpoints:
            return decode_breakpoints(in);
        case kContext:
            return decode_context(in);
        case kConsole:
            return decode_console(in);
        case kLocals:
            return decode_locals(in);
        case kStack:
            return decode_stack(in);
        case kThreads:
            return decode_threads(in);
        case kMonitors:
            return decode_node_list<MonitorsEvent>(in);
        case kVariableModified:
            return decode_variable_modified(in);
        case kVariables:
            return decode_variables(in);
        case kCompleted: {
            DEBUGGER_TRY(flag, read_boolean(in));
            return CompletedEvent{*flag};
        }
        case kInformation: {
            DEBUGGER_TRY(number, read_number(in));
            DEBUGGER_TRY(text, read_string(in));
            return InformationEvent{*number, std::move(*text)};
        }
        case kHeartbeat: {
            DEBUGGER_TRY(number, read_number(in));
            return HeartbeatEvent{*number};
        }
        default:
            return std::unexpected(protocol_error("unknown debugger event kind"));
    }
}

bool has_layout(std::uint32_t kind) {
    switch (kind) {
        case kStarted:
        case kEnded:
        case kProgramViews:
        case kSource:
        case kBreakpoints:
        case kContext:
        case kConsole:
        case kLocals:
        case kStack:
        case kThreads:
        case kMonitors:
        case kVariableModified:
        case kVariables:
        case kCompleted:
        case kInformation:
        case kHeartbeat:
            return true;
        default:
            return false;
    }
}

}  // namespace

namespace {

Result<NativeEvent> decode_known_layout(std::uint32_t kind, base::ByteSpan payload) {
    PayloadReader in(payload);
    auto event = decode_layout(kind, in);
    if (!event) return event;
    // An oversized tree's receipt is read only up to the breach.
    if (!in.empty() && !std::holds_alternative<OversizedTreeEvent>(*event))
        return std::unexpected(protocol_error("unexpected trailing debugger event fields"));
    return event;
}

// Checked for every kind; NaN fails both comparisons.
bool active_version(double data_version) {
    return data_version >= kLowestActiveVersion && data_version <= kHighestActiveVersion;
}

}  // namespace

Result<NativeEvent> decode_event(wire::NativeFrame frame, double data_version) {
    if (!active_version(data_version))
        return std::unexpected(unsupported_error("unverified active debugger data version"));
    if (!has_layout(frame.kind)) return OtherEvent{frame.kind, std::move(frame.payload)};
    // The payload is wiped when `frame` goes, on every path.
    return decode_known_layout(frame.kind, frame.payload.span());
}

Result<NativeEvent> decode_event(std::uint32_t kind, base::ByteSpan payload, double data_version) {
    if (!active_version(data_version))
        return std::unexpected(unsupported_error("unverified active debugger data version"));
    if (!has_layout(kind)) return OtherEvent{kind, base::SecureBuffer(payload)};
    return decode_known_layout(kind, payload);
}

namespace {

// The checks of a breakpoint removal, each breach its own error.
Result<void> check_breakpoint_removal(base::ByteSpan payload) {
    PayloadReader in(payload);
    const auto removals = [] { return invalid_input_error("cleanup requires one breakpoint removal"); };
    const auto identity = [] { return invalid_input_error("invalid cleanup breakpoint identity"); };
    const auto descriptor = [] { return invalid_input_error("invalid cleanup breakpoint descriptor"); };
    auto request = read_number(in);
    auto count = request ? read_number(in) : request;
    if (!request || *request != 2 || !count || *count != 1) return std::unexpected(removals());
    auto view = read_string(in);
    if (!view || view->empty() || view->size() > 1024) return std::unexpected(identity());
    auto number = read_number(in);
    if (!number || *number == 0 || (*number & 0x8000'0000u) != 0) return std::unexpected(identity());
    auto zero = read_number(in);
    auto all = zero ? read_number(in) : zero;
    if (!zero || *zero != 0 || !all || *all != 0xFFFF'FFFFu) return std::unexpected(identity());
    auto text = read_string(in);
    if (!text || text->size() > kMaxStringBytes ||
        text->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
        return std::unexpected(descriptor());
    auto last = read_string(in);
    if (!last || !last->empty()) return std::unexpected(descriptor());
    if (!in.empty()) return std::unexpected(protocol_error("unexpected trailing debugger event fields"));
    return {};
}

}  // namespace

Result<base::async::OneshotReceiver<Result<void>>> decode_cleanup_breakpoint(
    const server::channel::NativeChannel& channel, base::SecureBuffer payload) {
    if (auto checked = check_breakpoint_removal(payload.bytes()); !checked) return std::unexpected(checked.error());
    return server::channel::send_cleanup_request(channel, server::channel::CommandKind::CleanupBreakpointRemoval,
                                                 kBreakpointRemoval, std::move(payload));
}

}  // namespace zoredidaruv::debugger::protocol
