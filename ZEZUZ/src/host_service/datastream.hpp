#pragma once
// The datastream every host server speaks (sign-on, remote command, file,
// database, debugger): the 20-byte header, the frame limits, bounds-checked
// fields, the LL/CP items after a template and the check of a reply's header.
// Pure functions over bytes; no I/O. Failures are texts in the datastream's
// own wording, which the service that reads the reply turns into errors.

#include "base/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zezuz::host_service {

template <class T>
using TextResult = std::expected<T, std::string>;

inline constexpr std::size_t kHeaderLength = 20;
inline constexpr std::size_t kMinFrameLength = 20;
inline constexpr std::size_t kMaxFrameLength = 16777216;  // 16 MiB, both directions

inline constexpr std::uint16_t kFileServerId = 0xE002;
inline constexpr std::uint16_t kDatabaseServerId = 0xE004;
inline constexpr std::uint16_t kRemoteCommandServerId = 0xE008;
inline constexpr std::uint16_t kSignonServerId = 0xE009;

struct DatastreamHeader {
    std::uint32_t total_length = 0;
    std::uint16_t header_id = 0;
    std::uint16_t server_id = 0;
    std::uint32_t cs_instance = 0;
    std::uint32_t correlation_id = 0;
    std::uint16_t template_length = 0;
    std::uint16_t request_reply_id = 0;

    // The header of a frame; nullopt when fewer than 20 bytes are given.
    static std::optional<DatastreamHeader> parse(base::ByteSpan frame);
    // Appends the 20 header bytes.
    template <base::ByteSink B>
    void append_to(B& out) const {
        base::append_u32(out, total_length);
        base::append_u16(out, header_id);
        base::append_u16(out, server_id);
        base::append_u32(out, cs_instance);
        base::append_u32(out, correlation_id);
        base::append_u16(out, template_length);
        base::append_u16(out, request_reply_id);
    }
};

// The header of a request: its total length, the per-request byte 4, the
// server, the template length and the request id (CS instance and correlation 0).
template <base::ByteSink B>
void append_request_header(B& out, std::uint32_t total_length, std::uint16_t server_id, std::uint16_t template_length,
                           std::uint16_t request_id, std::uint8_t header_byte = 0) {
    DatastreamHeader h;
    h.total_length = total_length;
    h.header_id = static_cast<std::uint16_t>(header_byte << 8);
    h.server_id = server_id;
    h.template_length = template_length;
    h.request_reply_id = request_id;
    h.append_to(out);
}

// Upper-case hexadecimal with a fixed number of digits ("0x" not included).
std::string hex(std::uint64_t value, int digits);

// The big-endian field at `offset`, or "missing N-bit value at offset O".
TextResult<std::uint8_t> read_u8_at(base::ByteSpan frame, std::size_t offset);
TextResult<std::uint16_t> read_u16_at(base::ByteSpan frame, std::size_t offset);
TextResult<std::uint32_t> read_u32_at(base::ByteSpan frame, std::size_t offset);
TextResult<std::uint64_t> read_u64_at(base::ByteSpan frame, std::size_t offset);
// "missing 16-bit value at offset O" / "missing 32-bit value at offset O".
std::string missing_value_text(int bits, std::size_t offset);

// LL at least 6 and offset + LL within the frame (without overflow); otherwise
// "invalid field length LL at offset O".
TextResult<void> check_field_bounds(std::size_t frame_length, std::size_t offset, std::size_t ll);

// One LL/CP item: where it starts, its LL, its code point and its data (LL - 6 bytes).
struct Item {
    std::size_t offset = 0;
    std::uint32_t length = 0;
    std::uint16_t code_point = 0;
    base::ByteSpan data;
};

// Walks the LL/CP items of a frame from a start offset. Every item is checked
// against the frame before it is handed out: a frame that ends inside an LL
// gives "missing 32-bit value at offset O", an LL below 6 or past the frame
// "invalid field length LL at offset O". The walk never reads outside the frame.
class ItemWalk {
public:
    ItemWalk(base::ByteSpan frame, std::size_t start) : frame_(frame), offset_(start) {}

    // True when the walk has reached the end of the frame.
    bool at_end() const { return offset_ >= frame_.size(); }
    std::size_t offset() const { return offset_; }
    // The next item (call only while !at_end()).
    TextResult<Item> next();

private:
    base::ByteSpan frame_;
    std::size_t offset_;
};

// The offset of the first item of a frame: after the header and its template.
TextResult<std::size_t> items_start(base::ByteSpan frame);

// Calls `visit(const Item&)` for every item from `start` to the end of the frame.
// `visit` returns void, bool (false stops the walk) or TextResult<bool>.
template <class Visit>
TextResult<void> for_each_item(base::ByteSpan frame, std::size_t start, Visit&& visit) {
    ItemWalk walk(frame, start);
    while (!walk.at_end()) {
        auto item = walk.next();
        if (!item) return std::unexpected(std::move(item.error()));
        using R = decltype(visit(*item));
        if constexpr (std::is_void_v<R>) {
            visit(*item);
        } else if constexpr (std::is_same_v<R, bool>) {
            if (!visit(*item)) break;
        } else {
            auto more = visit(*item);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
        }
    }
    return {};
}

// Why a reply's header is not the one expected.
enum class HeaderFault : std::uint8_t {
    TooShort,     // fewer bytes than the reply needs (or than a header)
    WrongLength,  // the total-length field differs from the bytes received
    WrongServer,  // another server's reply
    WrongReply,   // another reply id
};

struct HeaderMismatch {
    HeaderFault fault = HeaderFault::TooShort;
    std::size_t received = 0;
    DatastreamHeader header;  // as received (zero when too short for a header)
};

// Checks that `frame` is the whole reply `expected_id` of server `server_id`
// and at least `minimum` bytes long; the faults are tested in the order above.
std::expected<DatastreamHeader, HeaderMismatch> inspect_reply_header(base::ByteSpan frame, std::uint16_t server_id,
                                                                     std::uint16_t expected_id, std::size_t minimum);

// The same check with the wording the remote-command and file servers' clients
// share: "reply 0xXXXX requires at least M bytes; received N" and
// "unexpected <reply_name> reply: length=L, server=XXXX, id=XXXX".
TextResult<DatastreamHeader> check_reply_header(base::ByteSpan frame, std::uint16_t server_id,
                                                std::string_view reply_name, std::uint16_t expected_id,
                                                std::size_t minimum);

// A reply that could not be used: the text, and the host's return code when
// the reply carried one that refused the request (so the error can be
// classified from the code rather than from the text).
struct ReplyError {
    std::string text;
    std::optional<std::uint32_t> return_code;

    ReplyError(std::string t) : text(std::move(t)) {}
    ReplyError(std::string t, std::uint32_t code) : text(std::move(t)), return_code(code) {}
    friend bool operator==(const ReplyError&, const ReplyError&) = default;
};

template <class T>
using ReplyResult = std::expected<T, ReplyError>;

}  // namespace zezuz::host_service
