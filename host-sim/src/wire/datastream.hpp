#pragma once
// The host-server datastream as the host sees it: the 20-byte header of every
// request and reply, the template that follows it and the LL/CP items after
// the template.

#include "host-sim/src/wire/bytes.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace hostsim::wire {

inline constexpr std::size_t kHeaderSize = 20;
// Largest datastream either side may send.
inline constexpr std::uint32_t kMaxFrame = 16 * 1024 * 1024;
// Largest request a server reads before the client has signed on: the seed,
// attribute and sign-on exchanges are a few dozen bytes, with room for the
// items other clients add.
inline constexpr std::uint32_t kMaxHandshakeFrame = 1024;

inline constexpr std::uint16_t kServerFile = 0xE002;
inline constexpr std::uint16_t kServerDatabase = 0xE004;
inline constexpr std::uint16_t kServerCommand = 0xE008;
inline constexpr std::uint16_t kServerSignon = 0xE009;

struct Header {
    std::uint32_t length = 0;
    std::uint16_t header_id = 0;
    std::uint16_t server_id = 0;
    std::uint32_t cs_instance = 0;
    std::uint32_t correlation = 0;
    std::uint16_t template_length = 0;
    std::uint16_t request_id = 0;
};

struct Item {
    std::uint16_t cp = 0;
    ByteView data;
    std::size_t offset = 0;  // of the item's LL within the frame
};

// One received request: the frame, its header, its template and its items.
struct Request {
    Bytes frame;
    Header header;
    // A request longer than its server takes, read only up to its template
    // (the rest read and dropped) so that it can be answered: the length it
    // declared. 0 for a whole request.
    std::uint32_t oversized = 0;
    ByteView templ() const { return ByteView(frame).subspan(kHeaderSize, header.template_length); }
    Reader reader() const { return Reader(frame); }
};

// Reads the header of a complete frame; fails when the frame is shorter than a
// header, its length field disagrees with its size, or the template overruns.
std::expected<Header, std::string> parse_header(ByteView frame);

// Walks the LL/CP items from `offset` to the end of the frame; every item must
// have LL >= 6 and lie inside the frame.
std::expected<std::vector<Item>, std::string> parse_items(ByteView frame, std::size_t offset);

// Builds one reply: header, template, items; the total length is set by finish().
class ReplyBuilder {
public:
    ReplyBuilder(std::uint16_t server_id, std::uint16_t reply_id, const Header* request = nullptr);
    Writer& templ() { return w_; }
    // Ends the template (its length is what was written since the header).
    void end_template();
    void item(std::uint16_t cp, ByteView data);
    void item_u8(std::uint16_t cp, std::uint8_t v);
    void item_u16(std::uint16_t cp, std::uint16_t v);
    void item_u32(std::uint16_t cp, std::uint32_t v);
    // The LL/CP of an item of `size` data bytes the caller adds itself: next,
    // through templ()'s writer, or, for the last item, right after the
    // finished bytes (straight into the frame that is sent).
    void item_header(std::uint16_t cp, std::size_t size);
    // Room for a reply of `size` bytes, so a large one is not copied as it grows.
    void reserve(std::size_t size) { w_.buffer().reserve(size); }
    void set_header_id(std::uint16_t v) { w_.patch_u16(4, v); }
    // The reply; its length field counts `trailing` bytes the caller places
    // after it (the data of item_header()).
    Bytes finish(std::size_t trailing = 0);

private:
    Writer w_;
    bool template_done_ = false;
};

// A frame reused from one reply to the next: it grows without initializing
// its bytes and keeps its memory, so a large reply is built in place (no zero
// fill, no copy, no pages returned to the system and faulted back in).
class FrameBuffer {
public:
    // Room for `size` bytes; what the buffer held before is not kept.
    std::span<std::uint8_t> prepare(std::size_t size);

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

std::string hex4(std::uint32_t v);
std::string hex8(std::uint32_t v);

}  // namespace hostsim::wire
