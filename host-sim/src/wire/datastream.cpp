/*
 * Turns received frames into a header and a list of items, and builds replies by appending to one
 * writer and patching the length fields once they are known. Parsed items are views into the
 * frame, so the frame must outlive them. A reply goes header, template, items, then finish(),
 * which hands the bytes over and ends the builder's use.
 */
#include "host-sim/src/wire/datastream.hpp"

#include <fmt/format.h>

namespace hostsim::wire {

std::expected<Header, std::string> parse_header(ByteView frame) {
    Reader r(frame);
    if (frame.size() < kHeaderSize) {
        return std::unexpected(fmt::format("datastream of {} bytes is shorter than its header", frame.size()));
    }
    Header h;
    h.length = *r.u32(0);
    h.header_id = *r.u16(4);
    h.server_id = *r.u16(6);
    h.cs_instance = *r.u32(8);
    h.correlation = *r.u32(12);
    h.template_length = *r.u16(16);
    h.request_id = *r.u16(18);
    if (h.length != frame.size()) {
        return std::unexpected(fmt::format("declared length {} does not match {} bytes", h.length, frame.size()));
    }
    // The size check above keeps this subtraction from wrapping.
    if (h.template_length > frame.size() - kHeaderSize) {
        return std::unexpected(
            fmt::format("template length {} overruns the {}-byte datastream", h.template_length, frame.size()));
    }
    return h;
}

std::expected<std::vector<Item>, std::string> parse_items(ByteView frame, std::size_t offset) {
    std::vector<Item> items;
    Reader r(frame);
    while (offset < frame.size()) {
        auto ll = r.u32(offset);
        auto cp = r.u16(offset + 4);
        if (!ll || !cp) return std::unexpected(fmt::format("truncated item at offset {}", offset));
        // The minimum of 6 also guarantees progress, as a length of 0 would loop forever. An LL of
        // 10 at offset 20 gives 4 data bytes at 26 and the next item at 30.
        if (*ll < 6 || *ll > frame.size() - offset) {
            return std::unexpected(fmt::format("invalid item length {} at offset {}", *ll, offset));
        }
        items.push_back(Item{*cp, frame.subspan(offset + 6, *ll - 6), offset});
        offset += *ll;
    }
    return items;
}

ReplyBuilder::ReplyBuilder(std::uint16_t server_id, std::uint16_t reply_id, const Header* request) {
    // Placeholder for the total length, patched by finish(); the zero before the reply id is the
    // template length at offset 16, patched by end_template().
    w_.u32(0);
    w_.u16(0);
    w_.u16(server_id);
    w_.u32(request ? request->cs_instance : 0);
    w_.u32(request ? request->correlation : 0);
    w_.u16(0);
    w_.u16(reply_id);
}

void ReplyBuilder::end_template() {
    // Only the first call measures, so items written later never count as template: 28 bytes
    // written by then give 8.
    if (template_done_) return;
    w_.patch_u16(16, static_cast<std::uint16_t>(w_.size() - kHeaderSize));
    template_done_ = true;
}

void ReplyBuilder::item(std::uint16_t cp, ByteView data) {
    end_template();
    w_.u32(static_cast<std::uint32_t>(6 + data.size()));
    w_.u16(cp);
    w_.bytes(data);
}

void ReplyBuilder::item_u8(std::uint16_t cp, std::uint8_t v) {
    std::uint8_t b[1] = {v};
    item(cp, b);
}

void ReplyBuilder::item_u16(std::uint16_t cp, std::uint16_t v) {
    Writer w;
    w.u16(v);
    item(cp, w.buffer());
}

void ReplyBuilder::item_u32(std::uint16_t cp, std::uint32_t v) {
    Writer w;
    w.u32(v);
    item(cp, w.buffer());
}

void ReplyBuilder::item_header(std::uint16_t cp, std::size_t size) {
    end_template();
    w_.u32(static_cast<std::uint32_t>(6 + size));
    w_.u16(cp);
}

Bytes ReplyBuilder::finish(std::size_t trailing) {
    end_template();
    // With 40 bytes built and 100 trailing, the length field says 140.
    w_.patch_u32(0, static_cast<std::uint32_t>(w_.size() + trailing));
    return w_.take();
}

std::span<std::uint8_t> FrameBuffer::prepare(std::size_t size) {
    // Growing frees the old block, so spans from earlier calls dangle.
    if (size > capacity_) {
        data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        capacity_ = size;
    }
    return {data_.get(), size};
}

std::string hex4(std::uint32_t v) { return fmt::format("{:04X}", v); }
std::string hex8(std::uint32_t v) { return fmt::format("{:08X}", v); }

}  // namespace hostsim::wire
