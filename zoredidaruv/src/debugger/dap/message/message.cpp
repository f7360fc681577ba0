/*
 * Checks DAP messages held as JSON, builds outgoing ones and serializes them. Decoding bounds
 * nesting and compact size first, then applies the envelope rules, and yields a DapMessage holding
 * the value, its size, sequence number and kind. Outgoing text can instead be written directly:
 * WrittenMessageWriter or the begin/finish pair makes a one-member carrier object whose string
 * packs a header, the name and JSON text that lacks the number of seq. number_written inserts that
 * number and wraps the string as a DapMessage, which the encoders copy out verbatim; other
 * messages are serialized with sorted keys.
 */
#include "zoredidaruv/src/debugger/dap/message/message.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <charconv>

namespace zoredidaruv::debugger::dap::message {

namespace json = boost::json;

namespace {

// The walk of the nesting rule: true when nothing sits deeper than kMaxDepth.
bool within_depth(const json::value& value, std::size_t depth) {
    // The root sits at depth 0 and scalars count too: an empty array at depth kMaxDepth passes,
    // while an element in it would sit one deeper and fail. Testing before descending also bounds
    // the recursion.
    if (depth > kMaxDepth) return false;
    if (const auto* array = value.if_array()) {
        for (const auto& element : *array)
            if (!within_depth(element, depth + 1)) return false;
    } else if (const auto* object = value.if_object()) {
        for (const auto& member : *object)
            if (!within_depth(member.value(), depth + 1)) return false;
    }
    return true;
}

// Decimal length of n without building the text: 0 gives 1, and 1234 is divided down through 123
// and 12 to 1 for a count of 4. Signs are left to the caller.
std::uint64_t digits(std::uint64_t n) {
    std::uint64_t count = 1;
    while (n >= 10) {
        n /= 10;
        ++count;
    }
    return count;
}

// A running total that refuses the addition taking it past the limit.
class CountingSink {
public:
    explicit CountingSink(std::uint64_t limit) : limit_(limit) {}
    bool add(std::uint64_t n) {
        // total_ never exceeds limit_, so this subtraction cannot wrap, whereas total_ + n could.
        // With a limit of 10 and a total of 8, adding 2 is accepted; adding 3 is refused and
        // leaves the total at 8.
        if (n > limit_ - total_) return false;
        total_ += n;
        return true;
    }
    std::uint64_t total() const { return total_; }

private:
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
};

// Adds the compact JSON length of a value to the sink and stops at the first refused addition. It
// keeps no depth count: measure walks containers itself and passes on the rest, while compact_size
// starts it on whole values.
bool count(const json::value& value, CountingSink& sink) {
    switch (value.kind()) {
    case json::kind::null: return sink.add(4);
    case json::kind::bool_: return sink.add(value.get_bool() ? 4 : 5);
    case json::kind::int64: {
        const std::int64_t n = value.get_int64();
        // Negating after the cast to unsigned is defined even for the smallest int64, whose
        // magnitude 9223372036854775808 does not fit the signed type. That value counts 19 digits
        // plus 1 for the sign.
        const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        return sink.add(digits(magnitude) + (n < 0 ? 1 : 0));
    }
    case json::kind::uint64: return sink.add(digits(value.get_uint64()));
    case json::kind::double_: {
        // The length of a double depends on how it is formatted, so the text is produced and
        // measured.
        std::string text;
        base::json::append_double(text, value.get_double());
        return sink.add(text.size());
    }
    case json::kind::string:
        // A part written where it was made is its own text.
        if (const auto text = base::json::written_text(value)) return sink.add(text->size());
        return sink.add(base::json::written_string_size(value.get_string()));
    case json::kind::array: {
        // For [1,2,3] this adds 2 brackets and 2 commas, and the elements add 3 more, 7 in all.
        // The empty case is separate because size() - 1 would wrap to a huge unsigned number.
        const auto& array = value.get_array();
        // Brackets and the commas between elements.
        if (!sink.add(2 + (array.empty() ? 0 : array.size() - 1))) return false;
        for (const auto& element : array)
            if (!count(element, sink)) return false;
        return true;
    }
    case json::kind::object: {
        // For {"a":1,"b":2} this adds 2 braces, 2 colons and 1 comma; the loop then adds the keys
        // and values.
        const auto& object = value.get_object();
        // Braces, a colon per member and the commas between members.
        if (!sink.add(2 + object.size() + (object.empty() ? 0 : object.size() - 1))) return false;
        for (const auto& member : object) {
            if (!sink.add(base::json::written_string_size(member.key()))) return false;
            if (!count(member.value(), sink)) return false;
        }
        return true;
    }
    }
    return false;
}

// The nesting rule and the compact size in one walk (a message the
// debugger builds is measured on its way out: one walk, not two). The first
// bound the walk meets ends it; a size passed first still leaves the
// nesting rule to check, as that rule is reported before the size.
enum class Measured { Within, TooDeep, TooLarge };

// The container arithmetic here must stay equal to that in count, since both stand for the length
// of the same compact text. Depth is tested before anything of the node is counted.
Measured measure(const json::value& value, std::size_t depth, CountingSink& sink) {
    if (depth > kMaxDepth) return Measured::TooDeep;
    if (const auto* array = value.if_array()) {
        if (!sink.add(2 + (array->empty() ? 0 : array->size() - 1))) return Measured::TooLarge;
        for (const auto& element : *array)
            if (const auto m = measure(element, depth + 1, sink); m != Measured::Within) return m;
        return Measured::Within;
    }
    if (const auto* object = value.if_object()) {
        if (!sink.add(2 + object->size() + (object->empty() ? 0 : object->size() - 1))) return Measured::TooLarge;
        for (const auto& member : *object) {
            if (!sink.add(base::json::written_string_size(member.key()))) return Measured::TooLarge;
            if (const auto m = measure(member.value(), depth + 1, sink); m != Measured::Within) return m;
        }
        return Measured::Within;
    }
    // Containers have returned above, so count does not recurse from here and no nesting slips
    // past the depth test.
    return count(value, sink) ? Measured::Within : Measured::TooLarge;
}

constexpr std::string_view kSeqError = "DAP sequence numbers must be positive int32 values";

// Accepts both integer kinds, because a JSON value may hold a positive number as either int64 or
// uint64. A null pointer (an absent member), a string, a double such as 1.0, 0 and anything above
// kMaxSeq all give nullopt.
std::optional<std::int32_t> sequence_number(const json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_int64()) {
        const auto n = value->get_int64();
        if (n >= 1 && n <= kMaxSeq) return static_cast<std::int32_t>(n);
    } else if (value->is_uint64()) {
        const auto n = value->get_uint64();
        if (n >= 1 && n <= static_cast<std::uint64_t>(kMaxSeq)) return static_cast<std::int32_t>(n);
    }
    return std::nullopt;
}

}  // namespace

// Control characters are U+0000-U+001F and U+007F-U+009F; the latter C1
// range is 0xC2 0x80-0x9F in UTF-8.
bool has_control_character(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // The second byte is judged only after a 0xC2 lead, since 0x80-0x9F also occur as
        // continuation bytes of ordinary characters: U+0100 is 0xC4 0x80 and passes. A lone 0xC2
        // at the end is not counted as a control character.
        if (c == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

namespace {

// A message's resource: a monotonic one that starts in a block of its own,
// with room for the nodes of a step's response and its event (about 700
// bytes) or of a small request, the whole of it one allocation of under
// 1 KiB.
class MessageResource final : public json::memory_resource {
public:
    MessageResource() : nodes_(block_, sizeof block_) {}

private:
    void* do_allocate(std::size_t n, std::size_t align) override { return nodes_.allocate(n, align); }
    // Freeing is a no-op: memory comes back when the whole resource is destroyed. A string that
    // outgrows its buffer therefore leaves the old one occupied until then.
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    // Equality is identity, so Boost.JSON moves a value by pointer within one message's storage
    // and copies it when it crosses to another.
    bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

    // Allocations are served from this block first, then from the upstream resource once it is
    // full. It is declared before nodes_, so it outlives the resource that points into it.
    alignas(std::max_align_t) unsigned char block_[768];
    json::monotonic_resource nodes_;
};

}  // namespace

// Each call makes a separate reference-counted resource, which lives as long as some value or
// storage_ptr still refers to it.
json::storage_ptr message_storage() { return json::make_shared_resource<MessageResource>(); }

namespace {

// The carrier of a written message: one member under a key of bytes no
// UTF-8 text holds; its string the kind, the success flag, the name's
// length (two bytes) and the offset of `seq`'s number in the text (four
// bytes), then the name, then the text.
constexpr std::string_view kWrittenKey = "\xFF\xFEM";
// Byte 0 is the kind, 1 the success flag, 2-3 the name's length and 4-7 the offset, both numbers
// with the low byte first. The name starts at byte 8.
constexpr std::size_t kWrittenHeader = 8;

std::size_t carried_byte(const json::string& carried, std::size_t at) {
    // Going through unsigned char matters where char is signed: 0x80 would otherwise widen to a
    // value with all its high bits set and spoil the lengths built by OR.
    return static_cast<std::size_t>(static_cast<unsigned char>(carried[at]));
}
std::size_t carried_name_size(const json::string& carried) { return carried_byte(carried, 2) | carried_byte(carried, 3) << 8; }
std::size_t carried_offset(const json::string& carried) {
    return carried_byte(carried, 4) | carried_byte(carried, 5) << 8 | carried_byte(carried, 6) << 16 |
           carried_byte(carried, 7) << 24;
}
std::string_view carried_name(const json::string& carried) {
    return std::string_view(carried.data() + kWrittenHeader, carried_name_size(carried));
}
// The view borrows from the carrier's string and does no bounds check of its own; written_parts
// verifies the header before it calls this.
std::string_view carried_text(const json::string& carried) {
    const auto at = kWrittenHeader + carried_name_size(carried);
    return std::string_view(carried.data() + at, carried.size() - at);
}
bool carried_success(const json::string& carried) { return carried_byte(carried, 1) != 0; }

// The head of a carrier's string, with the offset of `seq` left zero until
// the text is written (carry_seq_offset).
std::array<char, kWrittenHeader> carrier_header(MessageKind kind, bool success, std::size_t name_size) {
    // The length has two bytes, so name_size must be at most 0xFFFF; both callers rule out longer
    // names first. A name of 300 bytes is stored as 0x2C 0x01 and read back as 44 + 256.
    return {static_cast<char>(kind),
            static_cast<char>(success ? 1 : 0),
            static_cast<char>(name_size & 0xFF),
            static_cast<char>(name_size >> 8),
            0,
            0,
            0,
            0};
}
template <class Text>
void carry_seq_offset(Text& text, std::size_t offset) {
    // The text must already hold the 8 header bytes, as this overwrites bytes 4 to 7 in place. The
    // offset counts from the start of the JSON text, not of the string.
    for (std::size_t i = 0; i < 4; ++i) text[4 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
}
json::object carrier_of(json::string carried) {
    // The object is built on the string's own storage so that the string's buffer is moved in,
    // keeping the spare capacity reserved for the number; differing storage would force a copy.
    auto storage = carried.storage();
    json::object carrier(1, storage);
    carrier.emplace(json::string_view(kWrittenKey.data(), kWrittenKey.size()), json::value(std::move(carried)));
    return carrier;
}

}  // namespace

// For a written message just the type and the name can be looked up; other keys give an empty
// view, as their values exist only inside the text. An absent member and one that is not a string
// look the same to the caller. The view borrows from this message.
std::string_view DapMessage::text(std::string_view key) const {
    if (is_written()) {
        if (key == "type")
            return kind == MessageKind::Request ? "request" : kind == MessageKind::Response ? "response" : "event";
        if (key == (kind == MessageKind::Event ? "event" : "command")) return carried_name(value.get_string());
        return {};
    }
    const auto* object = value.if_object();
    if (!object) return {};
    const auto* member = object->if_contains(key);
    if (!member || !member->is_string()) return {};
    return member->get_string();
}

std::string_view DapMessage::written_text() const {
    if (!is_written()) return {};
    return carried_text(value.get_string());
}

// False for requests and events, and for a response whose success member is absent or not a
// boolean. Written responses answer from the header flag, without parsing.
bool DapMessage::succeeded() const {
    if (kind != MessageKind::Response) return false;
    if (is_written()) return carried_success(value.get_string());
    const auto* object = value.if_object();
    const auto* member = object ? object->if_contains("success") : nullptr;
    return member && member->is_bool() && member->get_bool();
}

// A size exactly equal to the limit is returned; nullopt means the walk stopped at the first part
// that would pass it.
std::optional<std::uint64_t> compact_size(const json::value& value, std::uint64_t limit) {
    CountingSink sink(limit);
    if (!count(value, sink)) return std::nullopt;
    return sink.total();
}

namespace {

// The members the envelope rules read, found in one pass over the object
// (keys are unique; a message has a handful of members, each looked up by
// key had its own search).
struct EnvelopeMembers {
    // Null means the member is absent, which differs from a member present with a JSON null. The
    // pointers refer into the object and must not be used once it is moved or changed.
    const json::value* seq = nullptr;
    const json::value* type = nullptr;
    const json::value* command = nullptr;
    const json::value* event = nullptr;
    const json::value* request_seq = nullptr;
    const json::value* success = nullptr;
    const json::value* message = nullptr;
};

EnvelopeMembers envelope_members(const json::object& object) {
    EnvelopeMembers found;
    for (const auto& member : object) {
        const std::string_view key = member.key();
        const json::value* value = &member.value();
        // The key's length narrows each member to at most three comparisons, and unknown keys are
        // ignored.
        switch (key.size()) {
        case 3:
            if (key == "seq") found.seq = value;
            break;
        case 4:
            if (key == "type") found.type = value;
            break;
        case 5:
            if (key == "event") found.event = value;
            break;
        case 7:
            if (key == "command") found.command = value;
            else if (key == "success") found.success = value;
            else if (key == "message") found.message = value;
            break;
        case 11:
            if (key == "request_seq") found.request_seq = value;
            break;
        default: break;
        }
    }
    return found;
}

// The envelope rules of a value already within the nesting and size bounds.
Result<DapMessage> check_envelope(json::value value, std::uint64_t size) {
    const auto* object = value.if_object();
    if (!object) return std::unexpected(invalid_input_error(kSeqError));
    const auto members = envelope_members(*object);
    // The checks run in a fixed order, sequence number, type, name, then response fields, so a
    // message breaking several rules reports the earliest.
    const auto seq = sequence_number(members.seq);
    if (!seq) return std::unexpected(invalid_input_error(kSeqError));

    const auto* type = members.type;
    MessageKind kind;
    if (type && type->is_string() && type->get_string() == "request") kind = MessageKind::Request;
    else if (type && type->is_string() && type->get_string() == "response") kind = MessageKind::Response;
    else if (type && type->is_string() && type->get_string() == "event") kind = MessageKind::Event;
    else return std::unexpected(invalid_input_error("invalid DAP message type"));

    // An event is named by its event member, requests and responses by command; a command member
    // on an event is not checked.
    const auto* name = kind == MessageKind::Event ? members.event : members.command;
    if (!name || !name->is_string()) return std::unexpected(invalid_input_error("missing DAP command/event name"));
    const std::string_view name_text = name->get_string();
    if (name_text.empty() || name_text.size() > kMaxNameBytes || has_control_character(name_text))
        return std::unexpected(invalid_input_error("invalid DAP command/event name"));

    if (kind == MessageKind::Response) {
        if (!sequence_number(members.request_seq)) return std::unexpected(invalid_input_error(kSeqError));
        const auto* success = members.success;
        const auto* text = members.message;
        // success is required, while message may be absent but must be a string when present, so
        // an explicit null is refused.
        if (!success || !success->is_bool() || (text && !text->is_string()))
            return std::unexpected(invalid_input_error("invalid DAP response envelope"));
    }
    // The value is moved last because members, name and text all point into it; seq is already a
    // copy. The size is kept for the encoders to reserve by.
    return DapMessage{std::move(value), size, *seq, kind};
}

constexpr std::string_view kNestingError = "DAP JSON nesting exceeds its limit";
constexpr std::string_view kSizeError = "DAP message exceeds its JSON size/depth limit";

// Errors pass through unchanged. decode_message does not apply this, so events are acceptable
// there, but decode_client_message and decode_body do.
Result<DapMessage> refuse_events(Result<DapMessage> message) {
    if (message && message->kind == MessageKind::Event)
        return std::unexpected(invalid_input_error("DAP clients cannot send events to ZEZUZ"));
    return message;
}

}  // namespace

Result<DapMessage> decode_message(json::value value) {
    CountingSink sink(kMaxMessageBytes);
    switch (measure(value, 0, sink)) {
    case Measured::Within: break;
    case Measured::TooDeep: return std::unexpected(invalid_input_error(kNestingError));
    case Measured::TooLarge:
        // The walk stopped at the size, so deeper nesting may lie further on; this second walk
        // lets the nesting error win whenever both limits are broken.
        if (!within_depth(value, 0)) return std::unexpected(invalid_input_error(kNestingError));
        return std::unexpected(invalid_input_error(kSizeError));
    }
    return check_envelope(std::move(value), sink.total());
}

Result<DapMessage> decode_client_message(json::value value) {
    return refuse_events(decode_message(std::move(value)));
}

Result<DapMessage> decode_body(std::string_view body) {
    // The raw length is tested before parsing, so an oversized body costs no parse. It includes
    // whitespace and escapes, unlike the compact size tested below.
    if (body.size() > kMaxBodyBytes) return std::unexpected(invalid_input_error("DAP JSON body exceeds its byte limit"));
    // The reader measures the depth and the compact size as it builds the
    // value: the bounds of decode_message without walking it again.
    base::json::ReadFacts facts;
    // Small bodies are built in a message's own block, larger ones in the default storage.
    // Whatever makes the reader fail is reported under the one body error.
    auto value =
        base::json::read(body, base::json::ReadLimits{.max_bytes = kMaxBodyBytes, .max_depth = kReaderDepth - 1}, facts,
                         body.size() <= kMessageStorageBody ? message_storage() : json::storage_ptr());
    if (!value) return std::unexpected(invalid_input_error("invalid DAP JSON body"));
    // Depth comes before size, the same precedence as in decode_message.
    if (facts.depth > kMaxDepth) return std::unexpected(invalid_input_error(kNestingError));
    if (facts.written_size > kMaxMessageBytes) return std::unexpected(invalid_input_error(kSizeError));
    return refuse_events(check_envelope(std::move(*value), facts.written_size));
}

std::string_view validated_command(const DapMessage& message) { return message.text("command"); }

namespace {

json::string_view json_view(std::string_view text) { return json::string_view(text.data(), text.size()); }

bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxNameBytes && !has_control_character(name);
}

}  // namespace

WrittenMessageWriter::WrittenMessageWriter(MessageKind kind, std::string_view name, bool success,
                                           json::storage_ptr storage)
    : storage_(std::move(storage)) {
    // An overlong name cannot be described by the two length bytes, so it is replaced by an empty
    // one to keep the header consistent, and failed_ makes finish return nullopt. Failures are
    // remembered this way, letting calls be chained without checks.
    if (name.size() > 0xFFFF) {
        failed_ = true;
        name = {};
    }
    const auto header = carrier_header(kind, success, name.size());
    append(std::string_view(header.data(), header.size()));
    append(name);
}

WrittenMessageWriter& WrittenMessageWriter::raw(std::string_view text) {
    append(text);
    return *this;
}

WrittenMessageWriter& WrittenMessageWriter::string(std::string_view text) {
    // Text that needs no escaping goes straight between quotes, without a temporary string.
    if (base::json::plain_run_length(text) == text.size()) {
        text_.push_back('"');
        append(text);
        text_.push_back('"');
        return *this;
    }
    std::string literal;
    if (!base::json::append_string(literal, text)) failed_ = true;
    else append(literal);
    return *this;
}

WrittenMessageWriter& WrittenMessageWriter::integer(std::int64_t n) {
    // The longest int64, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char digits_text[24];
    const auto [end, ec] = std::to_chars(digits_text, digits_text + sizeof digits_text, n);
    append(std::string_view(digits_text, static_cast<std::size_t>(end - digits_text)));
    return *this;
}

WrittenMessageWriter& WrittenMessageWriter::seq_here() {
    // Writes nothing, only marks where the number will go. Call it right after the raw text of the
    // seq key; a later call replaces the mark.
    seq_at_ = text_.size();
    return *this;
}

std::optional<json::object> WrittenMessageWriter::finish() && {
    // The header already fills 8 bytes, so a real mark is never 0 and 0 can stand for a mark that
    // was not set.
    if (failed_ || seq_at_ == 0) return std::nullopt;
    const auto name_size = static_cast<std::size_t>(static_cast<unsigned char>(text_[2])) |
                           static_cast<std::size_t>(static_cast<unsigned char>(text_[3])) << 8;
    // Turns a position in the whole string into one in the JSON text. With a 7-byte name and the
    // mark at 40, the offset is 40 - 8 - 7 = 25. The name's length is read back from the header.
    const std::size_t offset = seq_at_ - kWrittenHeader - name_size;
    if (offset > 0xFFFFFFFFu) return std::nullopt;
    carry_seq_offset(text_, offset);
    // Made once, with room for the number the session writes in (no
    // allocation then).
    json::string carried(storage_);
    // Ten digits are enough for the largest int32, 2147483647.
    carried.reserve(text_.size() + 10);
    carried.append(json::string_view(text_.data(), text_.size()));
    return carrier_of(std::move(carried));
}

namespace {

// A written response's fixed parts, around the body and the numbers.
constexpr std::string_view kResponseHead = R"({"body":)";
// The keys run in alphabetical order, the order encode_message_into gets from sort_keys. The
// command is framed by quotes and copied raw, so it must need no escaping.
constexpr std::string_view kResponseCommand = R"(,"command":")";
constexpr std::string_view kResponseRequestSeq = R"(","request_seq":)";
constexpr std::string_view kResponseSeq = R"(,"seq":)";
constexpr std::string_view kResponseTail = R"(,"success":true,"type":"response"})";

// Length of the text without the digits of seq. Command next, request 12 and a 2-byte body give 8
// + 2 + 12 + 4 + 16 + 2 + 7 + 34 = 85.
std::uint64_t response_text_size(std::string_view command, std::int32_t request_seq, std::uint64_t body_size) {
    return kResponseHead.size() + body_size + kResponseCommand.size() + command.size() + kResponseRequestSeq.size() +
           digits(static_cast<std::uint64_t>(request_seq < 0 ? 0 : request_seq)) + kResponseSeq.size() +
           kResponseTail.size();
}

}  // namespace

std::optional<json::string> detail::begin_written_response(std::string_view command, std::int32_t request_seq,
                                                           std::size_t body_room, json::storage_ptr storage) {
    // A command that needs escaping is refused, as it is inserted unescaped. The caller then has
    // to produce the response another way.
    if (request_seq < 1 || body_room > kMaxMessageBytes || command.size() > 0xFFFF ||
        base::json::plain_run_length(command) != command.size())
        return std::nullopt;
    const auto header = carrier_header(MessageKind::Response, true, command.size());
    json::string text(std::move(storage));
    // The whole carrier in one block: the body's room, the rest of the text
    // and the number the session writes in (no growth after this).
    text.reserve(kWrittenHeader + command.size() + response_text_size(command, request_seq, body_room) + 10);
    text.append(json::string_view(header.data(), header.size()));
    text.append(json_view(command));
    text.append(json_view(kResponseHead));
    return text;
}

json::object detail::finish_written_response(json::string text, std::size_t body_size, std::string_view command,
                                             std::int32_t request_seq) {
    // The body bytes must already stand in the spare capacity just past the string's end; grow
    // merely extends the size over them. body_size may not exceed the room given to
    // begin_written_response, and the command and request_seq must be the same ones.
    text.grow(body_size);
    text.append(json_view(kResponseCommand));
    text.append(json_view(command));
    text.append(json_view(kResponseRequestSeq));
    char digits_text[12];
    const auto [end, ec] = std::to_chars(digits_text, digits_text + sizeof digits_text, request_seq);
    text.append(json::string_view(digits_text, static_cast<std::size_t>(end - digits_text)));
    text.append(json_view(kResponseSeq));
    // Taken before the tail is added, when the text ends exactly where the number belongs. For the
    // command next, request 12 and a 2-byte body this is 51.
    const std::size_t offset = text.size() - kWrittenHeader - command.size();
    text.append(json_view(kResponseTail));
    carry_seq_offset(text, offset);
    return carrier_of(std::move(text));
}

// Full length once seq is numbered: the 85-byte example becomes 86 with seq 7 and 87 with seq 10.
std::uint64_t written_response_size(std::string_view command, std::int32_t request_seq, std::uint64_t body_size,
                                    std::int32_t seq) {
    return response_text_size(command, request_seq, body_size) +
           digits(static_cast<std::uint64_t>(seq < 0 ? 0 : seq));
}

std::uint64_t WrittenParts::size_with(std::int32_t seq) const {
    return before_seq.size() + after_seq.size() + digits(static_cast<std::uint64_t>(seq < 0 ? 0 : seq));
}

std::optional<WrittenParts> written_parts(const json::object& message) {
    if (message.size() != 1) return std::nullopt;
    const auto& member = *message.begin();
    if (std::string_view(member.key().data(), member.key().size()) != kWrittenKey) return std::nullopt;
    const auto* carried = member.value().if_string();
    // The length is checked before any header byte is read, and the name's length before the views
    // are cut, so a short or inconsistent string gives nullopt instead of an out-of-range read.
    if (!carried || carried->size() < kWrittenHeader) return std::nullopt;
    const auto kind = carried_byte(*carried, 0);
    const auto name_size = carried_name_size(*carried);
    if (kind > static_cast<std::size_t>(MessageKind::Event) || kWrittenHeader + name_size > carried->size())
        return std::nullopt;
    const auto text = carried_text(*carried);
    const auto offset = carried_offset(*carried);
    if (offset > text.size()) return std::nullopt;
    // The three views borrow from the message's string and hold only while it stays in place and
    // unchanged.
    return WrittenParts{static_cast<MessageKind>(kind), carried_success(*carried), carried_name(*carried),
                        text.substr(0, offset), text.substr(offset)};
}

Result<DapMessage> number_written(json::object carrier, std::int32_t seq) {
    const auto parts = written_parts(carrier);
    if (!parts) return std::unexpected(invalid_input_error(kSeqError));
    if (seq < 1) return std::unexpected(invalid_input_error(kSeqError));
    // Written messages do not pass through check_envelope, so the name and size rules are enforced
    // here.
    if (!valid_name(parts->name)) return std::unexpected(invalid_input_error("invalid DAP command/event name"));
    const auto size = parts->size_with(seq);
    if (size > kMaxMessageBytes) return std::unexpected(invalid_input_error(kSizeError));
    // Kind, size and insert position are all taken before the string is moved, because parts views
    // its buffer and must not be read afterwards.
    const auto kind = parts->kind;
    const auto& held = carrier.begin()->value().get_string();
    // Where the number goes in the carrier's string.
    const auto at = static_cast<std::size_t>(parts->before_seq.data() + parts->before_seq.size() - held.data());
    // The carrier's string, its number put in place (its maker left room).
    json::string carried(std::move(carrier.begin()->value().get_string()));
    char digits_text[12];
    const auto [end, ec] = std::to_chars(digits_text, digits_text + sizeof digits_text, seq);
    // Inserting at the offset leaves the header valid: the offset now marks the first digit of the
    // number.
    carried.insert(at, json::string_view(digits_text, static_cast<std::size_t>(end - digits_text)));
    // Made with the value, which keeps its memory (an assignment would copy
    // it into the message's default one).
    return DapMessage{json::value(std::move(carried)), size, seq, kind};
}

json::object read_written(const WrittenParts& parts) {
    // The text has a gap where the number belongs and would not parse, so a 1 fills it and the seq
    // member is dropped again below. Text that fails to parse or is not an object gives an empty
    // object.
    std::string text(parts.before_seq);
    text += '1';
    text += parts.after_seq;
    auto read = base::json::read(text, base::json::ReadLimits{.max_bytes = kMaxBodyBytes, .max_depth = kReaderDepth - 1});
    json::object message;
    if (!read || !read->is_object()) return message;
    for (const auto& member : read->get_object())
        if (member.key() != "seq") message.emplace(member.key(), member.value());
    return message;
}

Result<void> encode_message_into(const DapMessage& message, std::string& out) {
    if (message.is_written()) {
        // The text already carries its number, so it is copied as it stands, replacing whatever
        // out held.
        out.assign(message.written_text());
        return {};
    }
    // The measured size is the written length: one allocation at most.
    out.reserve(message.size);
    if (!base::json::write_into(out, message.value, base::json::WriteOptions{.sort_keys = true}))
        return std::unexpected(protocol_error("could not serialize outgoing DAP message"));
    return {};
}

Result<void> append_encoded_message(const DapMessage& message, std::string& out) {
    if (message.is_written()) {
        out.append(message.written_text());
        return {};
    }
    // Room is reserved on top of what out already holds, since this variant adds to it and several
    // messages can share one buffer.
    out.reserve(out.size() + message.size);
    if (!base::json::append_value(out, message.value, base::json::WriteOptions{.sort_keys = true}))
        return std::unexpected(protocol_error("could not serialize outgoing DAP message"));
    return {};
}

Result<std::string> encode_message(const DapMessage& message) {
    std::string text;
    if (auto encoded = encode_message_into(message, text); !encoded) return std::unexpected(encoded.error());
    return text;
}

}  // namespace zoredidaruv::debugger::dap::message
