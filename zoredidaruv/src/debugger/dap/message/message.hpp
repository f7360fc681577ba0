#pragma once
// One Debug Adapter Protocol message as the debugger handles it, and the
// codec every message passes on its way in and out of a DAP session: the
// body of a frame from a client decoded and checked against the envelope
// rules, any JSON value (also one the debugger built itself) validated and
// measured, and an outgoing message written as compact JSON with its object
// members in ascending byte order of their keys.
//
// Every bound of a message is checked here before other work starts: the
// body's bytes, the nesting depth, the compact size, the sequence numbers
// and the name of the command or event. The framing of the debug pipe
// (headers, Content-Length) is not part of it. Pure functions; no state.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::dap::message {

inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxMessageBytes = 16 * 1024 * 1024;
// The message object is at depth 0; anything deeper than this is refused.
inline constexpr std::size_t kMaxDepth = 64;
// The JSON reader's own bound: this many nested arrays and objects fail the parse.
inline constexpr std::size_t kReaderDepth = 128;
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::int32_t kMaxSeq = std::numeric_limits<std::int32_t>::max();

enum class MessageKind : std::uint8_t { Request, Response, Event };

// A validated message: `value` is always an object, kept whole (unknown
// keys, `arguments` and `body` untouched); `size` its compact JSON length.
// An outgoing message written where it was made (written_message below)
// holds its carrier's string in `value` instead: its whole text, numbered,
// after the envelope's facts.
struct DapMessage {
    boost::json::value value;
    std::uint64_t size = 0;
    std::int32_t seq = 0;
    MessageKind kind = MessageKind::Request;

    bool is_written() const { return value.is_string(); }
    // The text of a written message.
    std::string_view written_text() const;
    // Only for a message that is not written.
    const boost::json::object& object() const { return value.get_object(); }
    boost::json::object& object() { return value.get_object(); }
    // A string member, empty when absent or not a string; of a written
    // message only `type` and its `command` or `event`.
    std::string_view text(std::string_view key) const;
    // A response whose `success` is true.
    bool succeeded() const;
};

// Memory for the JSON of one message, or of the few messages made
// together (a step's response and event): every node taken from one block
// that comes with the storage itself, further ones from the general heap
// only when that block is full, and nothing given back before the last value
// using the storage goes (then all at once). For values that live as long as
// their message: a copy of one keeps the storage (and its block) alive.
boost::json::storage_ptr message_storage();

// Bodies up to this size are read into a message_storage of their own; a
// longer one uses the general heap, which reuses what its reading frees.
inline constexpr std::size_t kMessageStorageBody = 4096;

// A frame body from a client: at most 16 MiB ("DAP JSON body exceeds its
// byte limit"), one JSON value ("invalid DAP JSON body"), a valid message,
// and no event ("DAP clients cannot send events to ZEZUZ").
Result<DapMessage> decode_body(std::string_view body);

// Any JSON value as a message, checked in this order: nesting, compact size
// (at most 16 MiB), `seq`, `type`, the command or event name, the response
// envelope. Also used to measure messages the debugger builds.
Result<DapMessage> decode_message(boost::json::value value);

// decode_message, then the refusal of events.
Result<DapMessage> decode_client_message(boost::json::value value);

// The `command` of a request or response that passed decode_message.
std::string_view validated_command(const DapMessage& message);

// The compact JSON text, members in ascending key order; Protocol "could
// not serialize outgoing DAP message" when it cannot be written (text that
// is not UTF-8).
Result<std::string> encode_message(const DapMessage& message);
// The same text into `out`, reusing its memory (one buffer for a connection's
// messages); `out` is empty on failure.
Result<void> encode_message_into(const DapMessage& message, std::string& out);
// The same text appended to what `out` holds (a frame's header before it);
// `out` as it was on failure.
Result<void> append_encoded_message(const DapMessage& message, std::string& out);

// The length of the compact JSON text of `value`, without writing it; none
// once the total would pass `limit`. The value must be at most 64 levels
// deep (decode_message checks that first). A written value
// (base::json::written_value) counts as its text and as one level: its
// maker keeps it shallow.
std::optional<std::uint64_t> compact_size(const boost::json::value& value, std::uint64_t limit);

// ---- messages written where they are made ----
//
// A message of a fixed shape (a step's response and its events) is written
// straight into its compact text where it is made, in the bytes and the
// ascending key order the general writer gives the same message, instead of
// being built as a value, measured and written. It reaches the session as a
// carrier object of one member, under a key that no UTF-8 text holds (so no
// message read or built otherwise can look like one), whose string holds the
// envelope's facts and the text without the number of `seq`, which the
// session writes in when it numbers the message.

// Writes one message's text piece by piece into its carrier.
class WrittenMessageWriter {
public:
    // A message of `kind` named `name` (its command or event); `success`
    // for a response. Its text is made in `storage` (the carrier's).
    WrittenMessageWriter(MessageKind kind, std::string_view name, bool success, boost::json::storage_ptr storage = {});
    // JSON text put as it is: the maker answers for it.
    WrittenMessageWriter& raw(std::string_view text);
    // A JSON string literal of UTF-8 text (escaped as the general writer
    // does); the carrier fails when the text is not UTF-8.
    WrittenMessageWriter& string(std::string_view text);
    WrittenMessageWriter& integer(std::int64_t n);
    // Where the number of `seq` goes: right after `"seq":` has been put.
    WrittenMessageWriter& seq_here();
    // The carrier; none when a text was not UTF-8, the name is longer than
    // a carrier holds or `seq`'s place was not marked.
    std::optional<boost::json::object> finish() &&;

private:
    void append(std::string_view text) { text_.insert(text_.end(), text.begin(), text.end()); }

    // The carrier's string as it grows, in place up to a step's messages.
    boost::container::small_vector<char, 224> text_;
    boost::json::storage_ptr storage_;
    std::size_t seq_at_ = 0;
    bool failed_ = false;
};

// A success response whose body is written straight into its carrier's
// own memory: `{"body":` the body `,"command":"` the command
// `","request_seq":` its number, `seq` and `,"success":true,"type":"response"}`,
// the ascending key order the general writer gives the same members.
// `write(char* at)` writes the body's compact JSON text (at most
// `body_room` bytes from `at`) and says how many, or gives up (none; no
// carrier then); its maker answers for the text as for written_value. None
// also for a command that is not plain text (ASCII from the space up other
// than the quote and the backslash, which a string literal holds as it is:
// the general path writes any other) and for a `request_seq` below 1.
namespace detail {
std::optional<boost::json::string> begin_written_response(std::string_view command, std::int32_t request_seq,
                                                          std::size_t body_room, boost::json::storage_ptr storage);
boost::json::object finish_written_response(boost::json::string text, std::size_t body_size,
                                            std::string_view command, std::int32_t request_seq);
}  // namespace detail

template <class Write>
std::optional<boost::json::object> written_success_response(std::int32_t request_seq, std::string_view command,
                                                            std::size_t body_room, Write&& write,
                                                            boost::json::storage_ptr storage = {}) {
    auto text = detail::begin_written_response(command, request_seq, body_room, std::move(storage));
    if (!text) return std::nullopt;
    const std::optional<std::size_t> written = write(text->data() + text->size());
    if (!written || *written > body_room) return std::nullopt;
    return detail::finish_written_response(std::move(*text), *written, command, request_seq);
}

// The compact length of that response with a body of `body_size` bytes,
// numbered with `seq`: what the message limits are checked against before
// it is written.
std::uint64_t written_response_size(std::string_view command, std::int32_t request_seq, std::uint64_t body_size,
                                    std::int32_t seq);

// What a carrier holds.
struct WrittenParts {
    MessageKind kind = MessageKind::Request;
    bool success = false;
    std::string_view name;
    // The text up to `seq`'s number, and after it.
    std::string_view before_seq;
    std::string_view after_seq;
    // The compact length once numbered with `seq`.
    std::uint64_t size_with(std::int32_t seq) const;
};

// The parts of a carrier; none for every other object.
std::optional<WrittenParts> written_parts(const boost::json::object& message);

// A carrier numbered with `seq` as a message (its number written into the
// carrier's own memory), with decode_message's checks of what the carrier
// does not settle by its making (the `seq`, the name's rules, the compact
// size) and their errors. `carrier` must be one (written_parts).
Result<DapMessage> number_written(boost::json::object carrier, std::int32_t seq);

// The carrier's message read back as a value, as the general path holds it
// before the session numbers it (no `seq`): for whoever inspects a message
// on its way.
boost::json::object read_written(const WrittenParts& parts);

// A control character in UTF-8 text: U+0000 to U+001F or U+007F to U+009F.
bool has_control_character(std::string_view text);

}  // namespace zoredidaruv::debugger::dap::message
