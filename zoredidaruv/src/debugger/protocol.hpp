#pragma once
// The debug server's events and replies: one native frame becomes one typed
// NativeEvent, every length, count, flag and value checked on the way; a
// payload the layout does not allow is an error and no partial event is
// handed on. Decoding is a pure function of the frame and the active data
// version (that of the debug server at the handover).
//
// Payload fields follow one another without padding; integers are 4 bytes
// big-endian, texts a byte length and UTF-16BE. Counts are bounded by what
// the rest of the payload could hold (and by 16,384), strings by 4,096
// bytes, variable trees by 16 levels and 4,096 nodes per event, so no
// allocation or recursion grows beyond what the frame itself bounds. A
// monitor or variable change receipt whose tree breaches that limit is no
// error but an OversizedTreeEvent (its owner decides what it answers); any
// other tree over it is.

#include "zoredidaruv/src/debugger/mod.hpp"
#include "zoredidaruv/src/debugger/protocol/node_text.hpp"
#include "zoredidaruv/src/debugger/wire.hpp"

#include "base/async/oneshot.hpp"
#include "base/bytes.hpp"
#include "base/secure_buffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zoredidaruv::debugger::server::channel {
class NativeChannel;
}  // namespace zoredidaruv::debugger::server::channel

namespace zoredidaruv::debugger::protocol {

class IndexedLocalsTable;

// ---- kinds --------------------------------------------------------------------------

// The kind of an event, as diagnostics name it; "none" stands for "no event yet".
enum class NativeEventKind : std::uint8_t {
    None,
    Started,
    Ended,
    Information,
    Console,
    Heartbeat,
    ProgramViews,
    Source,
    Context,
    Breakpoints,
    Variables,
    VariableModified,
    Monitors,
    Threads,
    Completed,
    Stack,
    Locals,
    Other,
};

// "none", "started", "ended", ... "other".
std::string_view kind_name(NativeEventKind kind);

// ---- records --------------------------------------------------------------------------

// A host message at the end of many events.
struct NativeEventMessage {
    std::string message_id;
    base::SecureBuffer replacement_data;
    std::string message_file;
    std::string message_file_library;
    std::uint32_t number1 = 0;
    std::uint32_t severity = 0;
    std::uint32_t number3 = 0;

    NativeEventMessage clone() const;
};

// One node of a variable tree (variables, monitors, a changed variable, locals),
// its fields in wire order. Its texts are NodeTexts (read as string views).
struct VariableNode {
    // The first text of the server's record, compared when a reply must describe the same variable.
    NodeText descriptor_text;
    // The number after it, compared the same way.
    std::uint32_t descriptor_number = 0;
    // The name as the client shows it.
    NodeText name;
    // The expression that names the variable for evaluation (may be empty).
    NodeText expression;
    // The server's type code (10 a pointer, 14 an array).
    std::uint32_t type_code = 0;
    // The display value.
    NodeText value;
    // For arrays the bounds, "low..high".
    NodeText bounds;
    std::vector<VariableNode> children;

    friend bool operator==(const VariableNode&, const VariableNode&) = default;
};

// One compiled view of one module of one program.
struct ProgramViewRow {
    std::string program;
    std::string library;
    std::string module;
    std::string view_id;
    std::string view_text;
    std::uint32_t program_kind = 0;  // 0 program, 1 service program
    std::uint32_t view_kind = 0;     // 1 a source view
    std::int32_t line_count = 0;
    std::uint32_t compiler = 0;  // 0x60001 the OPM compiler
    bool has_main = false;

    friend bool operator==(const ProgramViewRow&, const ProgramViewRow&) = default;
};

// One row of a breakpoints reply, carried as the server sends it (wire order
// text1, number1, number2, number3, text2, text3).
struct BreakpointRow {
    std::string text1;
    std::uint32_t number1 = 0;
    std::uint32_t number2 = 0;
    std::uint32_t number3 = 0;
    std::string text2;
    std::string text3;

    friend bool operator==(const BreakpointRow&, const BreakpointRow&) = default;
};

// One frame of a stack reply, innermost first, fields in wire order.
struct StackRow {
    std::string library;
    std::string program;
    std::string module;
    std::uint32_t program_kind = 0;
    std::string view_name;
    std::string procedure;
    std::uint32_t line = 0;
    std::uint32_t language = 0;

    friend bool operator==(const StackRow&, const StackRow&) = default;
};

// One thread of a threads reply, fields in wire order.
struct ThreadRow {
    std::string identity;
    std::uint32_t state = 0;
    // Three confirmations that the thread is suspended where it says.
    bool stop_confirmed = false;
    bool thread_confirmed = false;
    bool position_confirmed = false;
    std::string library;
    std::string program;
    std::string module;
    std::uint32_t program_kind = 0;
    std::string view_name;
    std::uint32_t line = 0;
    std::uint32_t thread_number = 0;

    friend bool operator==(const ThreadRow&, const ThreadRow&) = default;
};

// ---- events -----------------------------------------------------------------------------

using Message = std::optional<NativeEventMessage>;

struct StartedEvent {  // 1500
    std::string library;
    std::string program;
    std::uint32_t program_kind = 0;
    std::string job;
    bool affirmative = false;
    Message message;
};
struct EndedEvent {  // 1501
    std::uint32_t number = 0;
};
struct ProgramViewsEvent {  // 1502
    std::vector<ProgramViewRow> rows;
    Message message;
};
struct SourceEvent {  // 1504
    std::string view;
    std::string text;
    std::uint32_t range_start = 0;
    std::uint32_t range_end = 0;
    std::uint32_t range_limit = 0;
    Message message;
};
struct BreakpointsEvent {  // 1505
    std::uint32_t number = 0;
    std::vector<BreakpointRow> rows;
    Message message;
};
struct ContextEvent {  // 1506
    std::string view;
    std::uint32_t line = 0;
    std::uint32_t mask = 0;
    std::uint32_t watch = 0;
    std::optional<std::uint32_t> program_type;  // 0 program, 1 service program
    std::optional<std::string> program;
    std::optional<std::string> module;
    Message message;
};
struct ConsoleEvent {  // 1507
    std::string text;
    Message message;
};
// The locals of a stopped frame, in one of three forms.
struct LocalsEvent {  // 1508, the tree
    std::string view;
    std::uint32_t number1 = 0;
    std::uint32_t number2 = 0;
    std::uint32_t number3 = 0;
    std::vector<VariableNode> nodes;
};
struct LocalsHeaderEvent {  // 1508 with more nodes than a table indexes: the header alone
    std::string view;
    std::uint32_t number1 = 0;
    std::uint32_t number2 = 0;
    std::uint32_t number3 = 0;
};
struct IndexedLocalsEvent {  // 1508 too large for the tree: kept encoded with a row index
    std::string view;
    std::uint32_t number1 = 0;
    std::uint32_t number2 = 0;
    std::uint32_t number3 = 0;
    std::shared_ptr<const IndexedLocalsTable> table;
};
struct StackEvent {  // 1509
    std::vector<StackRow> rows;
};
struct ThreadsEvent {  // 1510
    std::vector<ThreadRow> rows;
};
struct MonitorsEvent {  // 1511
    std::uint32_t number1 = 0;
    std::uint32_t number2 = 0;
    std::vector<VariableNode> nodes;
    Message message;
};
struct VariableModifiedEvent {  // 1513
    std::uint32_t number1 = 0;
    std::uint32_t number2 = 0;
    VariableNode node;
    Message message;
};
// A monitor (1511) or variable change (1513) receipt, read whole, whose
// variable tree breaches the per-event limit: the fields that tell which
// read it answers, read before the breach. Nothing of the rest is read (the
// nodes past the limit, the message after them) and nothing of the tree is
// kept.
struct OversizedTreeEvent {
    std::uint32_t kind = 0;  // 1511 or 1513
    std::uint32_t number1 = 0;
    std::uint32_t number2 = 0;
    // The receipt's count of top-level nodes (1 for a variable change).
    std::uint32_t count = 0;
    // The first top-level node's fields up to its type code (as
    // read_node_head reads them); its value, bounds and children empty.
    VariableNode first;
};
// A window's elements kept narrow instead of as nodes: each element a leaf
// (no children) whose five texts are all printable ASCII other than the
// quote and the backslash, and whose descriptor text and number and bounds
// are the same for every element (the frame's view and line, no bounds, as
// the host writes a window of scalars). Each element's name, expression and
// value are kept one after the other as their characters' bytes (narrowed
// and checked once, as the receipt was read) in one buffer, with a compact
// index; the shared fields once. A window of 256 such elements (nearly
// every window of scalars) is read once, checked by the same bounds as
// nodes are, and its page's rows are written from these bytes; its nodes
// are made only when something needs them (unpack_leaves), which a page
// read once never does. The index's offsets are 16 bits: a window whose
// texts take more than kMaxBytes is read as nodes.
struct PackedLeaf {
    std::uint16_t at = 0;  // the name's offset in PackedLeaves::chars(); the expression and value follow it
    std::uint16_t name_length = 0;
    std::uint16_t expression_length = 0;
    std::uint16_t value_length = 0;
    std::uint32_t type_code = 0;
};
class PackedLeaves {
public:
    // The most bytes the elements' names, expressions and values take together.
    static constexpr std::size_t kMaxBytes = 0xFFFF;
    // Bytes readable past any text (their contents unspecified): texts are
    // read sixteen bytes at a time.
    static constexpr std::size_t kSlack = 16;

    // Room for `count` elements whose texts take at most `bytes` (at most
    // kMaxBytes), each unset.
    PackedLeaves(std::size_t count, std::size_t bytes);

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::span<const PackedLeaf> leaves() const { return {index(), count_}; }
    const PackedLeaf& operator[](std::size_t i) const { return index()[i]; }
    // The texts' bytes, kSlack readable past the last.
    const char* chars() const { return chars_; }
    std::string_view name(const PackedLeaf& leaf) const { return {chars_ + leaf.at, leaf.name_length}; }
    std::string_view expression(const PackedLeaf& leaf) const {
        return {chars_ + leaf.at + leaf.name_length, leaf.expression_length};
    }
    std::string_view value(const PackedLeaf& leaf) const {
        return {chars_ + leaf.at + leaf.name_length + leaf.expression_length, leaf.value_length};
    }

    // Every element's.
    NodeText descriptor_text;
    std::uint32_t descriptor_number = 0;
    NodeText bounds;
    // The bytes of all five texts of all elements, as their nodes would
    // hold them (the window's measure).
    std::uint64_t text_bytes = 0;

    // Filled by the decoder: the index, and the texts' room (`bytes` and
    // kSlack more).
    PackedLeaf* index() { return reinterpret_cast<PackedLeaf*>(block_.get()); }
    char* chars() { return chars_; }

private:
    const PackedLeaf* index() const { return reinterpret_cast<const PackedLeaf*>(block_.get()); }

    std::unique_ptr<std::byte[]> block_;
    std::size_t count_ = 0;
    char* chars_ = nullptr;
};
// The elements as the nodes the general decoder reads from the same bytes.
std::vector<VariableNode> unpack_leaves(const PackedLeaves& packed);

struct VariablesEvent {  // 1514
    std::uint32_t number1 = 0;
    std::uint32_t number2 = 0;
    // With `packed`: one node, the array, its children not read into it
    // (they are `packed`'s); see unpack_window.
    std::vector<VariableNode> nodes;
    Message message;
    std::shared_ptr<const PackedLeaves> packed;
};
// The event with its packed elements read into the array's node as
// children (as the general decoder gives them); nothing for any other.
void unpack_window(VariablesEvent& event);
struct CompletedEvent {  // 1516
    bool flag = false;
};
struct InformationEvent {  // 1521
    std::uint32_t number = 0;
    std::string text;
};
struct HeartbeatEvent {  // 1534
    std::uint32_t number = 0;
};
// Any other kind: the frame as it came, unchecked.
struct OtherEvent {
    std::uint32_t kind = 0;
    base::SecureBuffer payload;
};

using NativeEvent =
    std::variant<StartedEvent, EndedEvent, ProgramViewsEvent, SourceEvent, BreakpointsEvent, ContextEvent, ConsoleEvent,
                 LocalsEvent, LocalsHeaderEvent, IndexedLocalsEvent, StackEvent, ThreadsEvent, MonitorsEvent,
                 VariableModifiedEvent, OversizedTreeEvent, VariablesEvent, CompletedEvent, InformationEvent,
                 HeartbeatEvent, OtherEvent>;

// The kind of an event; an oversized tree is of the kind of its receipt
// (monitors or variableModified).
NativeEventKind kind_of(const NativeEvent& event);

// ---- frame kinds ----------------------------------------------------------------------------

inline constexpr std::uint32_t kStarted = 1500;
inline constexpr std::uint32_t kEnded = 1501;
inline constexpr std::uint32_t kProgramViews = 1502;
inline constexpr std::uint32_t kSource = 1504;
inline constexpr std::uint32_t kBreakpoints = 1505;
inline constexpr std::uint32_t kContext = 1506;
inline constexpr std::uint32_t kConsole = 1507;
inline constexpr std::uint32_t kLocals = 1508;
inline constexpr std::uint32_t kStack = 1509;
inline constexpr std::uint32_t kThreads = 1510;
inline constexpr std::uint32_t kMonitors = 1511;
inline constexpr std::uint32_t kVariableModified = 1513;
inline constexpr std::uint32_t kVariables = 1514;
inline constexpr std::uint32_t kCompleted = 1516;
inline constexpr std::uint32_t kInformation = 1521;
inline constexpr std::uint32_t kHeartbeat = 1534;

// The active data versions the decoder accepts, both included.
inline constexpr double kLowestActiveVersion = 7.10001;
inline constexpr double kHighestActiveVersion = 7.60001;

// ---- decoding ---------------------------------------------------------------------------------

// One frame to its event. Consumes the frame; its payload is wiped on every
// path except the `other` event, which keeps it.
Result<NativeEvent> decode_event(wire::NativeFrame frame, double data_version);

// decode_event of a frame whose payload is only viewed (in the read half's
// read-ahead, say): nothing of it is copied but for the `other` event, which
// keeps a copy of it.
Result<NativeEvent> decode_event(std::uint32_t kind, base::ByteSpan payload, double data_version);

// The payload primitives (also used by the locals decoders). Each advances
// the reader past the field or fails with its message.
using PayloadReader = base::ByteReader;

inline constexpr std::uint32_t kMaxCount = 16384;
inline constexpr std::size_t kMaxStringBytes = 4096;
inline constexpr std::uint32_t kMaxTreeDepth = 16;
inline constexpr std::uint32_t kMaxTreeNodes = 4096;
// The node count of a tree read up to its limit's breach.
inline constexpr std::uint32_t kTreeLimitBreached = 0xFFFF'FFFFu;

Result<std::uint32_t> read_number(PayloadReader& in);
Result<bool> read_boolean(PayloadReader& in);
// A count of elements whose smallest wire size is `min_element_bytes`.
Result<std::uint32_t> read_count(PayloadReader& in, std::size_t min_element_bytes);
Result<base::ByteSpan> read_bytes(PayloadReader& in);
// A UTF-16BE text of at most 4,096 bytes, as UTF-8.
Result<std::string> read_string(PayloadReader& in);
// A string of at most 10 characters, none of them a control character.
Result<std::string> read_object_name(PayloadReader& in);
Result<Message> read_event_message(PayloadReader& in);
// A node's fields up to its type code (descriptor text and number, name,
// expression, type code); the rest of the node stays unread and empty.
Result<VariableNode> read_node_head(PayloadReader& in);
// One node and its children at `depth` (top-level nodes at 0); `nodes`
// counts the nodes of the whole event and is left at kTreeLimitBreached
// when the tree breaches its limit.
Result<VariableNode> read_variable_node(PayloadReader& in, std::uint32_t depth, std::uint32_t& nodes);

// ---- the cleanup's breakpoint removal ------------------------------------------------------

inline constexpr std::uint32_t kBreakpointRemoval = 506;

// Reads back the payload of a cleanup's breakpoint removal before it is
// sent: exactly one removal (InvalidInput "cleanup requires one breakpoint
// removal"), an identity of 1 to 1,024 bytes, a positive number and the
// numbers 0 and 0xFFFFFFFF ("invalid cleanup breakpoint identity"), a
// descriptor of at most 4,096 bytes without NUL, line feed or carriage
// return and an empty text ("invalid cleanup breakpoint descriptor"), and
// nothing after. Then sends it as the cleanup request of kind 5.
Result<base::async::OneshotReceiver<Result<void>>> decode_cleanup_breakpoint(
    const server::channel::NativeChannel& channel, base::SecureBuffer payload);

}  // namespace zoredidaruv::debugger::protocol
