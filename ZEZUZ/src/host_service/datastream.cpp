#include "ZEZUZ/src/host_service/datastream.hpp"

#include <cstdio>
#include <limits>

namespace zezuz::host_service {

std::optional<DatastreamHeader> DatastreamHeader::parse(base::ByteSpan frame) {
    base::ByteReader r(frame);
    if (r.remaining() < kHeaderLength) return std::nullopt;
    DatastreamHeader h;
    h.total_length = *r.read_u32();
    h.header_id = *r.read_u16();
    h.server_id = *r.read_u16();
    h.cs_instance = *r.read_u32();
    h.correlation_id = *r.read_u32();
    h.template_length = *r.read_u16();
    h.request_reply_id = *r.read_u16();
    return h;
}

std::string hex(std::uint64_t value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
    return buf;
}

std::string missing_value_text(int bits, std::size_t offset) {
    return "missing " + std::to_string(bits) + "-bit value at offset " + std::to_string(offset);
}

namespace {

template <class T>
TextResult<T> field_at(base::ByteSpan frame, std::size_t offset) {
    if (auto v = base::load_be_at<T>(frame, offset)) return *v;
    return std::unexpected(missing_value_text(8 * sizeof(T), offset));
}

}  // namespace

TextResult<std::uint8_t> read_u8_at(base::ByteSpan frame, std::size_t offset) {
    return field_at<std::uint8_t>(frame, offset);
}
TextResult<std::uint16_t> read_u16_at(base::ByteSpan frame, std::size_t offset) {
    return field_at<std::uint16_t>(frame, offset);
}
TextResult<std::uint32_t> read_u32_at(base::ByteSpan frame, std::size_t offset) {
    return field_at<std::uint32_t>(frame, offset);
}
TextResult<std::uint64_t> read_u64_at(base::ByteSpan frame, std::size_t offset) {
    return field_at<std::uint64_t>(frame, offset);
}

TextResult<void> check_field_bounds(std::size_t frame_length, std::size_t offset, std::size_t ll) {
    const bool overflows = offset > std::numeric_limits<std::size_t>::max() - ll;
    if (ll < 6 || overflows || offset + ll > frame_length)
        return std::unexpected("invalid field length " + std::to_string(ll) + " at offset " + std::to_string(offset));
    return {};
}

TextResult<Item> ItemWalk::next() {
    auto ll = read_u32_at(frame_, offset_);
    if (!ll) return std::unexpected(std::move(ll.error()));
    if (auto ok = check_field_bounds(frame_.size(), offset_, *ll); !ok) return std::unexpected(std::move(ok.error()));
    Item item;
    item.offset = offset_;
    item.length = *ll;
    item.code_point = *base::load_u16_at(frame_, offset_ + 4);
    item.data = frame_.subspan(offset_ + 6, *ll - 6);
    offset_ += *ll;
    return item;
}

TextResult<std::size_t> items_start(base::ByteSpan frame) {
    auto tl = read_u16_at(frame, 16);
    if (!tl) return std::unexpected(std::move(tl.error()));
    return kHeaderLength + std::size_t{*tl};
}

std::expected<DatastreamHeader, HeaderMismatch> inspect_reply_header(base::ByteSpan frame, std::uint16_t server_id,
                                                                     std::uint16_t expected_id, std::size_t minimum) {
    const auto header = DatastreamHeader::parse(frame);
    if (!header || frame.size() < minimum)
        return std::unexpected(
            HeaderMismatch{HeaderFault::TooShort, frame.size(), header.value_or(DatastreamHeader{})});
    if (header->total_length != frame.size())
        return std::unexpected(HeaderMismatch{HeaderFault::WrongLength, frame.size(), *header});
    if (header->server_id != server_id)
        return std::unexpected(HeaderMismatch{HeaderFault::WrongServer, frame.size(), *header});
    if (header->request_reply_id != expected_id)
        return std::unexpected(HeaderMismatch{HeaderFault::WrongReply, frame.size(), *header});
    return *header;
}

TextResult<DatastreamHeader> check_reply_header(base::ByteSpan frame, std::uint16_t server_id,
                                                std::string_view reply_name, std::uint16_t expected_id,
                                                std::size_t minimum) {
    auto checked = inspect_reply_header(frame, server_id, expected_id, minimum);
    if (checked) return *checked;
    const HeaderMismatch& m = checked.error();
    if (m.fault == HeaderFault::TooShort)
        return std::unexpected("reply 0x" + hex(expected_id, 4) + " requires at least " + std::to_string(minimum) +
                               " bytes; received " + std::to_string(m.received));
    return std::unexpected("unexpected " + std::string(reply_name) +
                           " reply: length=" + std::to_string(m.header.total_length) +
                           ", server=" + hex(m.header.server_id, 4) + ", id=" + hex(m.header.request_reply_id, 4));
}

}  // namespace zezuz::host_service
