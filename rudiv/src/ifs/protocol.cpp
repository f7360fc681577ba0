/*
 * Turns request values into big-endian datastream frames and checks reply frames before taking
 * values out of them. A frame is a 20-byte header, a fixed template and then items made of length,
 * code point and data; the datastream level decides between the short and long templates, so the
 * level learned from the attribute exchange must be passed to later requests and parsers. Parsers
 * check the header and a minimum length first, which is what permits the unchecked reads after it.
 * The closing functions map host return codes to texts, categories and errors.
 */
#include "rudiv/src/ifs/protocol.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace rudiv::ifs {
namespace protocol {

namespace {

// A request under construction: the final size is known up front, the buffer
// starts zeroed and fields are written in place.
class Frame {
public:
    // Fills the header fields shared by the requests; bytes not written stay zero. The size must
    // be exact, because the setters neither grow the buffer nor check their offsets, and the host
    // is told this same size at offset 0.
    Frame(std::size_t size, std::uint16_t template_length, std::uint16_t request_id) : b_(size, 0) {
        u32(0, static_cast<std::uint32_t>(size));
        u16(6, kServerId);
        u16(16, template_length);
        u16(18, request_id);
    }
    void u8(std::size_t at, std::uint8_t v) { b_[at] = v; }
    void u16(std::size_t at, std::uint16_t v) { base::detail::encode_be(v, b_.data() + at); }
    void u32(std::size_t at, std::uint32_t v) { base::detail::encode_be(v, b_.data() + at); }
    void u64(std::size_t at, std::uint64_t v) { base::detail::encode_be(v, b_.data() + at); }
    void bytes(std::size_t at, std::span<const std::uint8_t> data) {
        if (!data.empty()) std::copy(data.begin(), data.end(), b_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // LL (data + 6), CP, data; returns the offset after the item.
    std::size_t item(std::size_t at, std::uint16_t cp, std::span<const std::uint8_t> data) {
        u32(at, static_cast<std::uint32_t>(data.size() + 6));
        u16(at + 4, cp);
        bytes(at + 6, data);
        return at + 6 + data.size();
    }
    // Moves the buffer out, so this is the last call on a Frame.
    std::vector<std::uint8_t> take() { return std::move(b_); }

private:
    std::vector<std::uint8_t> b_;
};

bool long_form(std::uint16_t level) { return level >= kLongFormLevel; }

std::vector<std::uint8_t> utf16(std::string_view text) { return zezuz::ccsid::encode_utf16be(text); }

// Serves opens for reading and for writing. For a read, `option` is ignored and 8 is sent in its
// place.
std::vector<std::uint8_t> encode_open(std::string_view name, std::uint16_t ccsid, std::uint16_t level, bool write,
                                      std::uint16_t option, std::uint16_t share = 0) {
    const auto n = utf16(name);
    const bool lf = long_form(level);
    const std::uint16_t tl = lf ? 44 : 36;
    // 70 is 20 header, 44 template and 6 item head; 62 is the same with 36. The name "/a" takes 4
    // bytes in UTF-16, so its long form is 74 bytes.
    Frame f((lf ? 70 : 62) + n.size(), tl, 0x0002);
    f.u16(22, ccsid);
    f.u32(24, 1);
    f.u16(28, write ? 0xFFFF : 0x0000);
    f.u16(30, write ? 0x0002 : 0x0001);
    f.u16(32, share);
    f.u16(36, write ? option : 0x0008);
    f.u16(46, 0x0001);
    // Items start right after the template, at 64 in the long form and 56 in the short one.
    f.item(20 + tl, 0x0002, n);
    return f.take();
}

// Addresses the file by handle or by name. With a handle the frame ends after the template, the
// CCSID is 0 and no name item follows; without one the handle field stays zero.
std::vector<std::uint8_t> encode_truncate(std::string_view name, std::uint64_t size, std::uint16_t ccsid,
                                          std::uint16_t level, std::optional<std::uint32_t> handle) {
    const bool lf = long_form(level);
    const std::uint16_t tl = lf ? 56 : 48;
    const auto n = handle ? std::vector<std::uint8_t>{} : utf16(name);
    const std::size_t size_bytes = handle ? std::size_t{20} + tl : (lf ? 82 : 74) + n.size();
    Frame f(size_bytes, tl, 0x000B);
    if (handle) f.u32(22, *handle);
    f.u16(26, handle ? 0 : ccsid);
    f.u32(28, 1);
    f.u16(32, 0x0001);
    f.u16(58, 0x0001);
    // The size is the last template field: 8 bytes at 68 end at 76 = 20 + 56, and 4 bytes at 64
    // end at 68 = 20 + 48. The short form keeps the low 32 bits, so sizes of 2^32 and more need
    // the long form.
    if (lf) f.u64(68, size);
    else f.u32(64, static_cast<std::uint32_t>(size));
    if (!handle) f.item(20 + tl, 0x0002, n);
    return f.take();
}

// Uses the request id and template lengths of encode_truncate, but leaves the word at 58 and the
// size field zero, where a truncation sets both. A truncation in turn leaves the date fields zero.
std::vector<std::uint8_t> encode_change_attributes(const ChangeAttributes& r) {
    const bool lf = long_form(r.datastream_level);
    const std::uint16_t tl = lf ? 56 : 48;
    const auto n = utf16(r.name);
    Frame f((lf ? 82 : 74) + n.size(), tl, 0x000B);
    f.u16(26, r.name_ccsid);
    f.u32(28, 1);
    f.u16(32, 0x0001);
    // Creation, modification and access dates: seconds, then microseconds;
    // 0 seconds leaves a date as it is.
    if (r.modified) {
        f.u32(42, r.modified->seconds);
        f.u32(46, r.modified->microseconds);
    }
    if (r.accessed) {
        f.u32(50, r.accessed->seconds);
        f.u32(54, r.accessed->microseconds);
    }
    // Without a value the field stays zero, which is also what encode_truncate sends.
    if (r.attributes) f.u32(60, *r.attributes);
    f.item(20 + tl, 0x0002, n);
    return f.take();
}

// Shared by the requests that carry one name and no further options. Its fields fill a template of
// 8 bytes, from 20 to 28; a template of 10 ends in two zero bytes.
std::vector<std::uint8_t> encode_named(std::uint16_t request_id, std::uint16_t tl, std::uint16_t cp,
                                       std::string_view name, std::uint16_t ccsid) {
    const auto n = utf16(name);
    Frame f(20 + tl + 6 + n.size(), tl, request_id);
    f.u16(22, ccsid);
    f.u32(24, 1);
    f.item(20 + tl, cp, n);
    return f.take();
}

// The visitor behind encode_request, with one overload for each request type. std::visit needs an
// overload for every alternative, so a request type added without one does not compile.
struct Encoder {
    std::vector<std::uint8_t> operator()(const ExchangeAttributes&) const {
        // 42 is 20 header, 10 template and an item of 6 + 6 bytes. The reply's preferred CCSID
        // comes back under the same code point 0x000A.
        Frame f(42, 10, 0x0016);
        f.u16(22, 0x0010);
        f.u16(24, 0x0005);
        f.u32(26, 0xFFFFFFFF);
        const std::array<std::uint8_t, 6> ccsids{0x04, 0xB0, 0x34, 0xB0, 0xF2, 0x00};
        f.item(30, 0x000A, ccsids);
        return f.take();
    }
    std::vector<std::uint8_t> operator()(const ListAttributes& r) const {
        const auto n = utf16(r.name);
        // 46 is 20 header, 20 template and 6 item head. The name may be a pattern, as
        // list_directory sends it.
        Frame f(46 + n.size(), 20, 0x000A);
        f.u16(26, r.name_ccsid);
        f.u32(28, 1);
        f.u16(34, 0xFFFF);
        f.u16(36, 0x0101);
        f.u16(38, 0x0001);
        f.item(40, 0x0002, n);
        return f.take();
    }
    std::vector<std::uint8_t> operator()(const ListObjectAttributes& r) const {
        // The same request id as ListAttributes, but the object is named by the handle at 22, so
        // no item follows and the frame ends with the template at 40.
        Frame f(40, 20, 0x000A);
        f.u32(22, r.handle);
        f.u32(28, 1);
        f.u16(34, 0xFFFF);
        f.u16(36, 0x0044);
        return f.take();
    }
    std::vector<std::uint8_t> operator()(const OpenFile& r) const {
        return encode_open(r.name, r.name_ccsid, r.datastream_level, false, 0);
    }
    std::vector<std::uint8_t> operator()(const OpenFileForWrite& r) const {
        return encode_open(r.name, r.name_ccsid, r.datastream_level, true, r.open_option, r.share);
    }
    std::vector<std::uint8_t> operator()(const TruncateHandle& r) const {
        return encode_truncate({}, r.size, 0, r.datastream_level, r.handle);
    }
    std::vector<std::uint8_t> operator()(const ReadFile& r) const {
        const bool lf = long_form(r.datastream_level);
        Frame f(lf ? 58 : 42, lf ? 38 : 22, 0x0003);
        f.u32(22, r.handle);
        // The offset has one place per form: 4 bytes at 30 in the short one, 8 bytes at 50 in the
        // long one, ending at 58 with the frame. In the long form the bytes at 30 stay zero.
        if (!lf) f.u32(30, static_cast<std::uint32_t>(r.offset));
        f.u32(34, r.read_length);
        if (lf) f.u64(50, r.offset);
        return f.take();
    }
    std::vector<std::uint8_t> operator()(const CloseFile& r) const {
        Frame f(41, 21, 0x0009);
        f.u32(22, r.handle);
        f.u16(26, 0x0002);
        f.u16(28, 0xFFFF);
        f.u16(30, 0x0064);
        return f.take();
    }
    std::vector<std::uint8_t> operator()(const WriteFile& r) const {
        // The head comes from encode_write_head, so a request built here and one whose data is
        // sent separately have the same layout.
        const auto head = encode_write_head(r.offset, r.handle, r.datastream_level, r.data.size());
        std::vector<std::uint8_t> out(head.length + r.data.size());
        // Copies head.length bytes, 44 or 60, and not the whole array, because the data has to
        // follow directly after the item head.
        std::copy(head.bytes.begin(), head.bytes.begin() + static_cast<std::ptrdiff_t>(head.length), out.begin());
        if (!r.data.empty())
            std::copy(r.data.begin(), r.data.end(), out.begin() + static_cast<std::ptrdiff_t>(head.length));
        return out;
    }
    std::vector<std::uint8_t> operator()(const Truncate& r) const {
        return encode_truncate(r.name, r.size, r.name_ccsid, r.datastream_level, std::nullopt);
    }
    std::vector<std::uint8_t> operator()(const ChangeAttributes& r) const { return encode_change_attributes(r); }
    std::vector<std::uint8_t> operator()(const CreateDirectory& r) const {
        return encode_named(0x000D, 8, 0x0001, r.name, r.name_ccsid);
    }
    std::vector<std::uint8_t> operator()(const DeleteFile& r) const {
        return encode_named(0x000C, 8, 0x0002, r.name, r.name_ccsid);
    }
    std::vector<std::uint8_t> operator()(const DeleteDirectory& r) const {
        return encode_named(0x000E, 10, 0x0001, r.name, r.name_ccsid);
    }
    std::vector<std::uint8_t> operator()(const Rename& r) const {
        const auto s = utf16(r.source_name);
        const auto t = utf16(r.target_name);
        // 48 is 20 header, 16 template and two item heads of 6. With a source of 8 bytes the
        // second item starts at 36 + 6 + 8 = 50, the offset that the first call returns.
        Frame f(48 + s.size() + t.size(), 16, 0x000F);
        f.u16(22, r.name_ccsid);
        f.u16(24, r.name_ccsid);
        f.u32(26, 1);
        f.u32(30, 1);
        f.u16(34, r.rename_option ? 1 : 0);
        const std::size_t next = f.item(36, 0x0003, s);
        f.item(next, 0x0004, t);
        return f.take();
    }
};

// Applied to a length word taken from the frame before that word is used to reach or measure data.
// parse_read_reply_head subtracts the 6-byte item head from a length that passed here.
TextResult<void> item_bounds(std::size_t frame_length, std::size_t offset, std::uint32_t ll) {
    return zezuz::host_service::check_field_bounds(frame_length, offset, ll);
}

// Fails on malformed text instead of substituting characters, because a changed name would no
// longer address the file it came from.
TextResult<std::string> decode_utf16_name(base::ByteSpan data) {
    if (data.size() % 2 != 0) return std::unexpected(std::string("UTF-16 field has an odd byte length"));
    std::string out;
    out.reserve(data.size() / 2);
    for (std::size_t i = 0; i < data.size(); i += 2) {
        const char32_t u = base::detail::decode_be<std::uint16_t>(data.data() + i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate in the last two bytes has no partner left to read and falls through
            // to the failure.
            if (i + 4 <= data.size()) {
                const char32_t l = base::detail::decode_be<std::uint16_t>(data.data() + i + 2);
                if (l >= 0xDC00 && l <= 0xDFFF) {
                    // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    zezuz::ccsid::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
                    // Steps over the second half of the pair; the loop itself adds the other 2.
                    i += 2;
                    continue;
                }
            }
            return std::unexpected(std::string("invalid UTF-16 file name: invalid utf-16: lone surrogate found"));
        }
        if (u >= 0xDC00 && u <= 0xDFFF)
            return std::unexpected(std::string("invalid UTF-16 file name: invalid utf-16: lone surrogate found"));
        zezuz::ccsid::append_utf8(out, u);
    }
    return out;
}

}  // namespace

// Builds everything of a write request except its data, so a caller can send the data from where
// it lies. The lengths are 20 + 34 + 6 = 60 and 20 + 18 + 6 = 44, and the caller must send exactly
// `data_length` bytes afterwards.
WriteRequestHead encode_write_head(std::uint64_t offset, std::uint32_t handle, std::uint16_t datastream_level,
                                   std::size_t data_length) {
    WriteRequestHead out;
    const bool lf = long_form(datastream_level);
    const std::uint16_t tl = lf ? 34 : 18;
    out.length = lf ? 60 : 44;
    std::uint8_t* b = out.bytes.data();
    // Counts the data that is still to come: for 100 bytes in the long form the frame length is
    // 160 and the item length at 54 is 106. The sum has to fit 32 bits.
    base::detail::encode_be(static_cast<std::uint32_t>(out.length + data_length), b);
    base::detail::encode_be(kServerId, b + 6);
    base::detail::encode_be(tl, b + 16);
    base::detail::encode_be(std::uint16_t{0x0004}, b + 18);
    base::detail::encode_be(handle, b + 22);
    if (!lf) base::detail::encode_be(static_cast<std::uint32_t>(offset), b + 30);
    base::detail::encode_be(std::uint16_t{0x0002}, b + 34);
    base::detail::encode_be(std::uint16_t{0xFFFF}, b + 36);
    // The 64-bit offset at 46 ends at 54, where the data item starts. The short form has its
    // 32-bit offset at 30 instead.
    if (lf) base::detail::encode_be(offset, b + 46);
    // The data item: LL (data + 6) and CP; the data follows.
    base::detail::encode_be(static_cast<std::uint32_t>(data_length + 6), b + 20 + tl);
    base::detail::encode_be(std::uint16_t{0x0020}, b + 24 + tl);
    return out;
}

std::vector<std::uint8_t> encode_request(const FileServerRequest& request) { return std::visit(Encoder{}, request); }

// Applies the shared check with this service's id and label, and passes on just whether it
// succeeded. Callers choose `minimum` to cover the fixed fields they read afterwards.
TextResult<void> check_reply_header(base::ByteSpan frame, std::uint16_t expected_id, std::size_t minimum) {
    auto header = zezuz::host_service::check_reply_header(frame, kServerId, "file-service", expected_id, minimum);
    if (!header) return std::unexpected(std::move(header.error()));
    return {};
}

TextResult<ServerAttributes> parse_exchange_attributes_reply(base::ByteSpan frame) {
    if (auto ok = check_reply_header(frame, kReplyExchangeAttributes, 38); !ok) return std::unexpected(ok.error());
    const auto ll = *read_u32_at(frame, 30);
    if (auto ok = item_bounds(frame.size(), 30, ll); !ok) return std::unexpected(ok.error());
    // The length must exceed 7 because the item head takes 6 bytes and one CCSID 2. A longer list
    // is accepted and its first CCSID is the preferred one.
    if (ll <= 7 || *read_u16_at(frame, 34) != 0x000A)
        return std::unexpected(std::string("file-service attribute reply has no preferred CCSID"));
    ServerAttributes out;
    out.preferred_ccsid = *read_u16_at(frame, 36);
    // This level later decides which request and reply layouts are used, so it has to be kept with
    // the session.
    out.datastream_level = *read_u16_at(frame, 22);
    out.server_word = *read_u32_at(frame, 26);
    return out;
}

ReplyResult<OpenReply> parse_open_reply(base::ByteSpan frame, std::uint16_t datastream_level, std::string_view path) {
    auto id = read_u16_at(frame, 18);
    if (!id) return std::unexpected(id.error());
    // Handled before the header check, which expects the open reply's id and would turn a refusal
    // into a text without its return code.
    if (*id == kReplyReturnCode) {
        auto rc = read_u16_at(frame, 22);
        if (!rc) return std::unexpected(rc.error());
        return std::unexpected(ReplyError(describe_request_failure(*rc, path), *rc));
    }
    const bool lf = datastream_level >= kLongFormLevel;
    // The minimum reaches the end of the size field, the last one read: 89 + 8 = 97 in the long
    // form, 62 + 4 = 66 in the short one.
    if (auto ok = check_reply_header(frame, kReplyOpen, lf ? 97 : 66); !ok) return std::unexpected(ok.error());
    OpenReply out;
    out.handle = *read_u32_at(frame, 22);
    out.data_ccsid = *read_u16_at(frame, 34);
    out.size = lf ? *read_u64_at(frame, 89) : *read_u32_at(frame, 62);
    out.modified_seconds = *read_u32_at(frame, 46);
    // An out-of-range fraction is capped, not refused, so that an odd date does not stop an open.
    // show_link_target relies on the cap when it multiplies by 1000.
    out.modified_micros = std::min<std::uint32_t>(*read_u32_at(frame, 50), 999999);
    return out;
}

// Needs just the start of the frame: item bounds are checked against `frame_length`, so the head
// can be judged before the data has been read.
TextResult<ReadData> parse_read_reply_head(base::ByteSpan head, std::size_t frame_length) {
    auto header = zezuz::host_service::check_reply_header(head, frame_length, kServerId, "file-service", kReplyRead,
                                                          kReadReplyHead);
    if (!header) return std::unexpected(std::move(header.error()));
    auto ll = read_u32_at(head, 24);
    if (!ll) return std::unexpected(ll.error());
    if (auto ok = item_bounds(frame_length, 24, *ll); !ok) return std::unexpected(ok.error());
    auto cp = read_u16_at(head, 28);
    if (!cp) return std::unexpected(cp.error());
    if (*cp != 0x0005)
        return std::unexpected(
            fmt::format("file-service read reply has an unexpected data field identifier: {:#06x}", *cp));
    // The item length includes its 6-byte head, so 1030 stands for 1024 bytes of data.
    return ReadData{kReadReplyHead, *ll - std::size_t{6}};
}

// For a frame that is fully in memory. The result is a view into `frame` and holds as long as the
// frame's storage does.
TextResult<base::ByteSpan> parse_read_reply(base::ByteSpan frame) {
    auto data = parse_read_reply_head(frame, frame.size());
    if (!data) return std::unexpected(std::move(data.error()));
    return frame.subspan(data->offset, data->length);
}

// Success means that everything was written: the result is then `requested`, and a short write is
// a failure instead of a smaller count.
ReplyResult<std::size_t> parse_write_reply(base::ByteSpan frame, std::size_t requested, std::string_view path) {
    if (auto ok = check_reply_header(frame, kReplyWrite, 32); !ok) return std::unexpected(ok.error());
    const auto rc = *read_u16_at(frame, 22);
    if (rc != 0) return std::unexpected(ReplyError(describe_request_failure(rc, path), rc));
    const std::uint64_t unwritten = *read_u32_at(frame, 28);
    if (unwritten == 0) return requested;
    // A count above the request is refused first, so the subtraction below cannot wrap. With 30 of
    // 100 bytes unwritten the next text says 70 of 100.
    if (unwritten > requested)
        return std::unexpected(fmt::format("file-service reported {} unwritten bytes for a {}-byte write to {}",
                                           unwritten, requested, path));
    return std::unexpected(
        fmt::format("file-service wrote {} of {} bytes to {}", requested - unwritten, requested, path));
}

namespace {

// Walks the LL/CP items after the template and calls `visit(cp, offset, ll)` for
// each; stops early when `visit` returns false.
template <class Visit>
TextResult<void> walk_items(base::ByteSpan frame, Visit&& visit) {
    auto start = zezuz::host_service::items_start(frame);
    if (!start) return std::unexpected(start.error());
    return zezuz::host_service::for_each_item(frame, *start, [&](const zezuz::host_service::Item& item) {
        return visit(item.code_point, item.offset, item.length);
    });
}

}  // namespace

// Collects the items first, then the fixed fields. The name item is required; a missing CCSID item
// leaves the entry's default. The minimum of 56 bytes covers the fixed reads up to the type at 54.
TextResult<AttributeEntry> parse_attribute_entry(base::ByteSpan frame, std::uint16_t datastream_level) {
    if (auto ok = check_reply_header(frame, kReplyAttributes, 56); !ok) return std::unexpected(ok.error());
    AttributeEntry entry;
    bool have_name = false;
    auto walked = walk_items(frame, [&](std::uint16_t cp, std::size_t at, std::uint32_t ll) -> TextResult<bool> {
        // The CCSID is the 2 bytes at 140 from the start of the item, so a shorter item cannot
        // hold it and is passed over.
        if (cp == 0x000F && ll >= 142) {
            entry.object_ccsid = *read_u16_at(frame, at + 140);
        } else if (cp == 0x0002) {
            auto name = decode_utf16_name(frame.subspan(at + 6, ll - 6));
            if (!name) return std::unexpected(name.error());
            entry.name = std::move(*name);
            have_name = true;
        }
        // The walk goes on to the end, so the items may come in either order.
        return true;
    });
    if (!walked) return std::unexpected(walked.error());
    if (!have_name) return std::unexpected(std::string("file-service list reply has no name field"));
    entry.object_type = *read_u16_at(frame, 54);
    // Types 1 to 8 become kinds 0 to 7; type 0 and those above 8 share kind 8.
    entry.object_kind = entry.object_type >= 1 && entry.object_type <= 8 ? entry.object_type - 1 : 8;
    // The 64-bit size at 81 ends at 89, hence the length test. Otherwise the 32-bit size at 46 is
    // used, which the minimum length covers.
    if (datastream_level >= 8 && frame.size() >= 89) entry.size = *read_u64_at(frame, 81);
    else entry.size = *read_u32_at(frame, 46);
    const auto micros = *read_u32_at(frame, 34);
    // An impossible modification time fails the whole entry, unlike the access time below, which
    // is just left out.
    if (micros >= 1000000)
        return std::unexpected(
            fmt::format("file-service modification timestamp has invalid microseconds value {}", micros));
    entry.modified_seconds = *read_u32_at(frame, 30);
    entry.read_only = (*read_u32_at(frame, 50) & kAttributeReadOnly) != 0;
    entry.modified_nanos = micros * 1000;
    // The access date follows the modification date in the same form; one
    // with a sub-second part out of range is taken as not given.
    if (const auto accessed_micros = *read_u32_at(frame, 42); accessed_micros < 1000000) {
        entry.accessed_seconds = *read_u32_at(frame, 38);
        // A fraction without seconds belongs to no date, so it is dropped and both parts stay
        // zero.
        entry.accessed_nanos = entry.accessed_seconds != 0 ? accessed_micros * 1000 : 0;
    }
    // The long entry form flags a symbolic link at offset 91, inside its template.
    constexpr std::size_t kSymbolicLinkFlag = 91;
    // In a shorter template, byte 91 would belong to an item, for instance to a name, and could be
    // 1 by chance. The template length must therefore be at least 72, since 20 + 72 = 92, and the
    // frame must reach that far.
    if (20 + std::size_t{*read_u16_at(frame, 16)} > kSymbolicLinkFlag && frame.size() > kSymbolicLinkFlag)
        entry.symbolic_link = frame[kSymbolicLinkFlag] == 1;
    return entry;
}

// A minimum of 20 covers the header alone, because all that is wanted lies in the items. A reply
// without a CCSID item is a success with an empty optional.
TextResult<std::optional<std::uint16_t>> parse_object_attribute_reply(base::ByteSpan frame) {
    if (auto ok = check_reply_header(frame, kReplyAttributes, 20); !ok) return std::unexpected(ok.error());
    std::optional<std::uint16_t> out;
    auto walked = walk_items(frame, [&](std::uint16_t cp, std::size_t at, std::uint32_t ll) -> TextResult<bool> {
        if (cp == 0x000F && ll >= 142) {
            out = *read_u16_at(frame, at + 140);
            // Ends the walk at the first match, where parse_attribute_entry has to go on for the
            // name.
            return false;
        }
        return true;
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

}  // namespace protocol

namespace {
// The position is the return code minus one, so a text must not be removed or moved. Codes without
// a specific text repeat the general one to hold their place.
constexpr std::array<std::string_view, 34> kReturnCodeTexts = {
    "file is in use",                 // 1
    "file not found",                 // 2
    "path not found",                 // 3
    "path already exists",            // 4
    "access denied",                  // 5
    "invalid file handle",            // 6
    "invalid path name",              // 7
    "file-service request failed",    // 8
    "directory is not empty",         // 9
    "file-service request failed",    // 10
    "resource limit exceeded",        // 11
    "resource is not available",      // 12
    "request denied",                 // 13
    "directory entry is damaged",     // 14
    "invalid connection",             // 15
    "invalid request",                // 16
    "data-stream syntax error",       // 17
    "file-service request failed",    // 18
    "parameter not supported",        // 19
    "parameter value not supported",  // 20
    "value could not be converted",   // 21
    "file-service request failed",    // 22
    "request not supported",          // 23
    "file-service request failed",    // 24
    "file-service request failed",    // 25
    "file-service request failed",    // 26
    "file-service request failed",    // 27
    "the host's storage is full",     // 28
    "file-service request failed",    // 29
    "file-service request failed",    // 30
    "file-service request failed",    // 31
    "sharing violation",              // 32
    "lock violation",                 // 33
    "stale file handle",              // 34
};
}  // namespace

// Code 2 for /a gives "file not found for /a (return code 2)"; 0 and codes above 34 get the
// general text. The wording for code 1 must stay, since is_file_in_use falls back on it when a
// failure arrived as text.
std::string describe_request_failure(std::uint16_t return_code, std::string_view path) {
    std::string_view text = "file-service request failed";
    if (return_code >= 1 && return_code <= kReturnCodeTexts.size()) text = kReturnCodeTexts[return_code - 1];
    return fmt::format("{} for {} (return code {})", text, path, return_code);
}

// The names stand in the order of the variant's alternatives, because the index picks them. A new
// alternative needs its name at the same position.
std::string_view operation_name(const FileServerRequest& request) {
    static constexpr std::array<std::string_view, 15> names = {"ifs.exchange-attributes",
                                                               "ifs.list-attributes",
                                                               "ifs.list-object-attributes",
                                                               "ifs.open-file",
                                                               "ifs.open-file-for-write",
                                                               "ifs.truncate-handle",
                                                               "ifs.read-file",
                                                               "ifs.close-file",
                                                               "ifs.write-file",
                                                               "ifs.truncate",
                                                               "ifs.create-directory",
                                                               "ifs.delete-file",
                                                               "ifs.delete-directory",
                                                               "ifs.rename",
                                                               "ifs.change-attributes"};
    return names[request.index()];
}

// Codes not listed are Unknown, such as 9 for a directory that is not empty. Nothing is lost by
// that: the code itself travels in the error next to the category.
zezuz::ErrorCategory return_code_category(std::uint16_t return_code) {
    using C = zezuz::ErrorCategory;
    switch (return_code) {
        case 1:   // file is in use
        case 4:   // path already exists
        case 32:  // sharing violation
        case 33:  // lock violation
            return C::Conflict;
        case 2:  // file not found
        case 3:  // path not found
            return C::RemotePath;
        case 5:   // access denied
        case 13:  // request denied
            return C::Permission;
        case 17:  // data-stream syntax error
            return C::Protocol;
        case 19:  // parameter not supported
        case 20:  // parameter value not supported
        case 23:  // request not supported
            return C::Unsupported;
        default:
            return C::Unknown;
    }
}

std::optional<zezuz::ConflictKind> return_code_conflict_kind(std::uint16_t return_code) {
    // Tested first because 4 is in the Conflict category too and would otherwise come out as Busy,
    // like 1, 32 and 33.
    if (return_code == 4) return zezuz::ConflictKind::AlreadyExists;
    if (return_code_category(return_code) == zezuz::ErrorCategory::Conflict) return zezuz::ConflictKind::Busy;
    return std::nullopt;
}

// The server id goes in with the code, because the number means something for this service alone;
// is_file_in_use compares both.
zezuz::ZezuzError request_failure(std::uint16_t return_code, std::string_view path) {
    return zezuz::error::from_host_code(zezuz::error::HostReturnCode{protocol::kServerId, return_code},
                                        return_code_category(return_code), return_code_conflict_kind(return_code),
                                        describe_request_failure(return_code, path));
}

zezuz::ZezuzError reply_error(const ReplyError& error) {
    // Without a return code the failure came from reading the reply, so there is nothing to
    // categorise and the text is all that is passed on.
    if (!error.return_code) return zezuz::error::from_string(error.text);
    // The parsers above fill the return code from 16-bit reads, so the narrowing loses nothing for
    // them. The text was written with the path already and is used as it stands.
    const auto code = static_cast<std::uint16_t>(*error.return_code);
    return zezuz::error::from_host_code(zezuz::error::HostReturnCode{protocol::kServerId, code},
                                        return_code_category(code), return_code_conflict_kind(code), error.text);
}

void set_entry_enrichment(AttributeEntry& entry, std::pair<std::string, std::string> library_file, std::string member,
                          std::string source_type, std::string text, std::uint16_t ccsid, std::uint64_t record_length) {
    // These copies must come before the moves below, which empty the parameters.
    entry.source_type = source_type;
    entry.member_name = member;
    entry.text = text;
    // Holds the details in an allocation of their own, replacing those from an earlier call. The
    // values are matched to the fields by position.
    entry.member_details = std::make_unique<EntryMemberDetail>(
        EntryMemberDetail{std::move(library_file.first), std::move(library_file.second), std::move(member),
                          std::move(source_type), std::move(text), ccsid, record_length});
}

}  // namespace rudiv::ifs
