// Save-file images: host-sim's own serialisation of saved objects.
//
// Body entry of one object:
//    4  length of the rest of the entry
//   10  name, 10 type, 10 extended attribute, 10 owner (CCSID 37)
//    8  created (seconds)
//    t  text description
//    1  content: 0 none, 1 source file, 2 data area, 3 logical file
//   source file: 2 record length, 4 CCSID, 4 member count, then per member:
//       1 name length + name (file CCSID), 10 source type (CCSID 37), t text,
//       8 created, 8 changed, 4 record count, then per record:
//       4 SRCSEQ in hundredths, 4 SRCDAT (YYMMDD), 2 length + SRCDTA (file CCSID)
//   data area: 10 type, 4 length, 4 decimals, t value
//   logical file: 10 based-on library, 10 based-on file, 4 member count, 10 per member name
//   data file: 10 member, 4 record length, 2 column count, per column t name
//       and t declared type, 4 row count, per row and column 1 kind (0 null,
//       1 integer: 8, 2 real: 8 bytes of the double, 3 text: 4 length + UTF-8,
//       4 bytes: 4 length + bytes)
//   save file: 4 length + its bytes
// (t = 2-byte length + UTF-16BE text)

#include "host-sim/src/state/save_image.hpp"

#include "host-sim/src/wire/bytes.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include "base/bytes.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>

namespace hostsim::state {
namespace {

// Written into each header and compared for equality on reading, so a change to the field layout
// needs a new number here.
constexpr std::uint16_t kLayoutVersion = 1;
// Exactly fills its 8-byte header field, and is stored in CCSID 37 like the other names.
constexpr std::string_view kEyeCatcher = "QHSAVF01";
// Limits the encoded bytes of a record, not its characters, and fits the 2-byte length in front of
// them.
constexpr std::size_t kMaxSrcdta = 32766;

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data) {
    Digest out{};
    unsigned int n = 0;
    (void)EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// Thrown by the encoding helpers at any depth and turned into an error string by
// encode_save_image, so it does not leave this file.
struct EncodeError {
    std::string what;
};

// Appends fields to one growing buffer. A value that cannot be converted or does not fit is an
// error and is not cut short, so a save fails as a whole.
class Encoder {
public:
    // Fixed-width field padded with EBCDIC blanks (0x40): "QGPL" in width 10 becomes four bytes
    // and six blanks. The size check has to come before the fill, whose unsigned subtraction would
    // otherwise wrap.
    void name(const std::string& value, std::size_t width, const char* what) {
        auto bytes = wire::encode(value, 37);
        if (!bytes || bytes->size() > width) throw EncodeError{fmt::format("{} '{}' cannot be saved", what, value)};
        w_.bytes(*bytes);
        w_.fill(width - bytes->size(), 0x40);
    }
    // The length counts UTF-16 bytes, not characters: "ABC" is stored as length 6 and six bytes.
    void text(const std::string& value, const char* what) {
        auto bytes = wire::encode(value, 1200);
        if (!bytes || bytes->size() > 0xFFFF) throw EncodeError{fmt::format("{} cannot be saved", what)};
        w_.u16(static_cast<std::uint16_t>(bytes->size()));
        w_.bytes(*bytes);
    }
    // With `short_length` the length is a single byte, so `max` must then be at most 255;
    // otherwise it must fit 16 bits.
    void in_ccsid(const std::string& value, std::uint32_t ccsid, std::size_t max, bool short_length, const char* what) {
        auto bytes = wire::encode(value, ccsid);
        if (!bytes || bytes->size() > max)
            throw EncodeError{fmt::format("{} '{}' cannot be held in CCSID {}", what, value, ccsid)};
        if (short_length) {
            w_.u8(static_cast<std::uint8_t>(bytes->size()));
        } else {
            w_.u16(static_cast<std::uint16_t>(bytes->size()));
        }
        w_.bytes(*bytes);
    }
    wire::Writer& w() { return w_; }

private:
    wire::Writer w_;
};

// Writes one body entry. Fields carry no tags, so the order and widths here must match
// decode_object exactly.
void encode_object(Encoder& e, const ImageObject& o) {
    auto& w = e.w();
    const auto start = w.size();
    // Placeholder for the entry length, which is known only once the content is written; the last
    // line patches it.
    w.u32(0);
    e.name(o.name, 10, "object name");
    e.name(o.type, 10, "object type");
    e.name(o.attribute, 10, "object attribute");
    e.name(o.owner, 10, "owner");
    w.u64(static_cast<std::uint64_t>(o.created));
    e.text(o.text, "object text");
    w.u8(static_cast<std::uint8_t>(o.content));
    switch (o.content) {
        case ImageContent::SourceFile:
            w.u16(static_cast<std::uint16_t>(o.record_length));
            w.u32(o.ccsid);
            w.u32(static_cast<std::uint32_t>(o.members.size()));
            for (const auto& m : o.members) {
                // The name is converted to the file's own CCSID, unlike the CCSID 37 names around
                // it. The 40-byte limit keeps it within the one-byte length.
                e.in_ccsid(m.name, o.ccsid, 40, true, "member name");
                e.name(m.type, 10, "source type");
                e.text(m.text, "member text");
                w.u64(static_cast<std::uint64_t>(m.created));
                w.u64(static_cast<std::uint64_t>(m.changed));
                w.u32(static_cast<std::uint32_t>(m.records.size()));
                for (const auto& r : m.records) {
                    // Stored in hundredths, so 1.25 becomes 125. Rounding matters because 0.29 *
                    // 100 is slightly below 29 in binary and a plain cast would give 28. Negative
                    // numbers are stored as 0.
                    w.u32(static_cast<std::uint32_t>(std::llround(std::max(0.0, r.srcseq) * 100)));
                    w.u32(static_cast<std::uint32_t>(std::max<std::int64_t>(0, r.srcdat)));
                    e.in_ccsid(r.srcdta, o.ccsid, kMaxSrcdta, false, "source data");
                }
            }
            break;
        // The text inside the data area info is not written, since the entry head already holds
        // the object's text; decoding copies it back. Logical files work the same way.
        case ImageContent::DataArea:
            e.name(o.data_area.type, 10, "data area type");
            w.u32(static_cast<std::uint32_t>(o.data_area.length));
            w.u32(static_cast<std::uint32_t>(o.data_area.decimals));
            e.text(o.data_area.value, "data area value");
            break;
        case ImageContent::LogicalFile:
            e.name(o.logical.based_on_library, 10, "based-on library");
            e.name(o.logical.based_on_file, 10, "based-on file");
            w.u32(static_cast<std::uint32_t>(o.logical_members.size()));
            for (const auto& m : o.logical_members) e.name(m, 10, "logical member");
            break;
        case ImageContent::DataFile:
            e.name(o.data_member, 10, "data member");
            w.u32(static_cast<std::uint32_t>(o.record_length));
            w.u16(static_cast<std::uint16_t>(o.columns.size()));
            for (const auto& c : o.columns) {
                e.text(c.name, "column name");
                e.text(c.type, "column type");
            }
            w.u32(static_cast<std::uint32_t>(o.rows.size()));
            for (const auto& row : o.rows) {
                // Rows carry no width of their own. The reader takes as many values as there are
                // columns, so one uneven row would shift everything after it.
                if (row.size() != o.columns.size()) throw EncodeError{"a row of another width than its file"};
                for (const auto& v : row) {
                    // The enumerator's number goes out as it is, and decode_object tests it
                    // against the literals 0 to 4, so the two must stay in step.
                    w.u8(static_cast<std::uint8_t>(v.kind));
                    switch (v.kind) {
                        case ImageValue::Kind::Integer:
                            w.u64(static_cast<std::uint64_t>(v.integer));
                            break;
                        case ImageValue::Kind::Real:
                            // Keeps the exact bits of the double, with no rounding through text.
                            w.u64(std::bit_cast<std::uint64_t>(v.real));
                            break;
                        // Both kinds are copied as raw bytes behind a 4-byte length; only the kind
                        // byte tells them apart.
                        case ImageValue::Kind::Text:
                        case ImageValue::Kind::Blob:
                            w.u32(static_cast<std::uint32_t>(v.bytes.size()));
                            w.bytes(wire::as_bytes(v.bytes));
                            break;
                        // The kind byte alone stands for a null.
                        case ImageValue::Kind::Null:
                            break;
                    }
                }
            }
            break;
        case ImageContent::SaveFile:
            w.u32(static_cast<std::uint32_t>(o.save_bytes.size()));
            w.bytes(wire::as_bytes(o.save_bytes));
            break;
        case ImageContent::None:
            break;
    }
    // The length leaves out its own four bytes. An object with empty text and no content takes 55
    // bytes, so 51 is written: 40 for four names, 8 for the time, 2 for the text length and 1 for
    // the content kind.
    w.patch_u32(start, static_cast<std::uint32_t>(w.size() - start - 4));
}

// The reading counterpart of EncodeError, caught in decode_save_image.
struct DecodeError {
    std::string what;
};

// Reads fields in sequence, and each read passes through take(), so running out of bytes raises
// DecodeError at one place. `what` names the field in the message.
class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> data) : r_(data) {}
    std::span<const std::uint8_t> take(std::size_t n, const char* what) {
        auto b = r_.read_bytes(n);
        if (!b) throw DecodeError{fmt::format("save image ends inside {}", what)};
        return *b;
    }
    std::uint8_t u8(const char* what) { return take(1, what)[0]; }
    // take() has already ensured the width, so the loads here and below find all their bytes.
    std::uint16_t u16(const char* what) { return static_cast<std::uint16_t>(base::load_u16_at(take(2, what), 0).value()); }
    std::uint32_t u32(const char* what) { return base::load_u32_at(take(4, what), 0).value(); }
    std::uint64_t u64(const char* what) { return base::load_u64_at(take(8, what), 0).value(); }
    std::string name(std::size_t width, const char* what) { return trimmed(take(width, what), 37, what); }
    std::string text(const char* what) {
        auto n = u16(what);
        auto bytes = take(n, what);
        auto t = wire::decode(bytes, 1200);
        // UTF-16 units are two bytes each, so an odd length is refused even if the conversion
        // succeeded.
        if (!t || n % 2 != 0) throw DecodeError{fmt::format("save image holds an invalid {}", what)};
        return *t;
    }
    std::string in_ccsid(std::uint32_t ccsid, bool short_length, const char* what) {
        std::size_t n = short_length ? u8(what) : u16(what);
        auto t = wire::decode(take(n, what), ccsid);
        if (!t) throw DecodeError{fmt::format("save image holds an invalid {}", what)};
        return *t;
    }
    std::size_t remaining() const { return r_.remaining(); }

    // Drops the padding that Encoder::name added. Leading and inner blanks stay, and an all-blank
    // field becomes an empty string, which is what the callers test for missing names.
    static std::string trimmed(std::span<const std::uint8_t> field, std::uint32_t ccsid, const char* what) {
        auto t = wire::decode(field, ccsid);
        if (!t) throw DecodeError{fmt::format("save image holds an invalid {}", what)};
        while (!t->empty() && t->back() == ' ') t->pop_back();
        return *t;
    }

private:
    base::ByteReader r_;
};

// Reads one entry and moves `outer` past it. Any inconsistency throws, so no partly filled object
// is returned.
ImageObject decode_object(Decoder& outer) {
    const auto length = outer.u32("an object entry");
    // Reading goes through a second decoder limited to this entry, so a wrong count inside it
    // cannot run on into the next object.
    Decoder d(outer.take(length, "an object entry"));
    ImageObject o;
    o.name = d.name(10, "object name");
    o.type = d.name(10, "object type");
    o.attribute = d.name(10, "object attribute");
    o.owner = d.name(10, "owner");
    o.created = static_cast<std::int64_t>(d.u64("creation time"));
    o.text = d.text("object text");
    // A lone "*" is no type, hence the size test. An empty attribute is allowed.
    if (o.name.empty() || !o.type.starts_with("*") || o.type.size() < 2 || o.owner.empty())
        throw DecodeError{"save image holds an object without name, type or owner"};
    const auto content = d.u8("content kind");
    switch (content) {
        case 0:
            o.content = ImageContent::None;
            break;
        case 1: {
            o.content = ImageContent::SourceFile;
            o.record_length = d.u16("record length");
            o.ccsid = d.u32("file CCSID");
            // A record length of 12 is refused and 13 accepted. The CCSID is checked before the
            // members because their names and records are decoded in it.
            if (o.record_length < 13 || !wire::ccsid_supported(o.ccsid))
                throw DecodeError{"save image holds a source file of an invalid record length or CCSID"};
            const auto members = d.u32("member count");
            // Nothing is reserved for the member count; one that is too high ends in DecodeError
            // when the entry's bytes run out.
            for (std::uint32_t i = 0; i < members; ++i) {
                ImageMember m;
                m.name = d.in_ccsid(o.ccsid, true, "member name");
                m.type = d.name(10, "source type");
                m.text = d.text("member text");
                m.created = static_cast<std::int64_t>(d.u64("member creation time"));
                m.changed = static_cast<std::int64_t>(d.u64("member change time"));
                if (m.name.empty()) throw DecodeError{"save image holds a member without name"};
                // The ten bytes are 4 for SRCSEQ, 4 for SRCDAT and 2 for the length of an empty
                // SRCDTA. With 95 bytes left, 9 records pass the check and 10 do not.
                const auto records = d.u32("record count");
                // Each record takes at least ten bytes: a count beyond what is
                // left is refused before anything is reserved for it.
                if (records > d.remaining() / 10) throw DecodeError{"save image ends inside a member's records"};
                m.records.reserve(records);
                for (std::uint32_t k = 0; k < records; ++k) {
                    SourceRecord r;
                    // Undoes the encoder's scaling: 125 becomes 1.25.
                    r.srcseq = d.u32("SRCSEQ") / 100.0;
                    r.srcdat = d.u32("SRCDAT");
                    r.srcdta = d.in_ccsid(o.ccsid, false, "source data");
                    m.records.push_back(std::move(r));
                }
                o.members.push_back(std::move(m));
            }
            break;
        }
        case 2:
            o.content = ImageContent::DataArea;
            o.data_area.type = d.name(10, "data area type");
            o.data_area.length = static_cast<int>(d.u32("data area length"));
            o.data_area.decimals = static_cast<int>(d.u32("data area decimals"));
            o.data_area.value = d.text("data area value");
            // The entry holds the text once, in its head; this restores the copy in the data area
            // info.
            o.data_area.text = o.text;
            break;
        case 3: {
            o.content = ImageContent::LogicalFile;
            o.logical.based_on_library = d.name(10, "based-on library");
            o.logical.based_on_file = d.name(10, "based-on file");
            o.logical.text = o.text;
            // Each name takes exactly ten bytes, so the division below bounds the count without a
            // product that could overflow.
            const auto members = d.u32("member count");
            if (members > d.remaining() / 10) throw DecodeError{"save image ends inside a logical file's members"};
            for (std::uint32_t i = 0; i < members; ++i) o.logical_members.push_back(d.name(10, "logical member"));
            break;
        }
        case 4: {
            o.content = ImageContent::DataFile;
            o.data_member = d.name(10, "data member");
            o.record_length = static_cast<int>(d.u32("record length"));
            const auto columns = d.u16("column count");
            // Also protects the row check below, which divides by the column count.
            if (columns == 0) throw DecodeError{"save image holds a file without columns"};
            for (std::uint16_t i = 0; i < columns; ++i) {
                ImageColumn c;
                c.name = d.text("column name");
                c.type = d.text("column type");
                if (c.name.empty()) throw DecodeError{"save image holds a column without name"};
                o.columns.push_back(std::move(c));
            }
            // With 3 columns and 30 bytes left, at most 10 rows can follow, since even a null
            // needs its kind byte. The bound has to come before the reserve.
            const auto rows = d.u32("row count");
            // Every value takes at least its kind byte.
            if (rows > d.remaining() / columns) throw DecodeError{"save image ends inside a file's rows"};
            o.rows.reserve(rows);
            for (std::uint32_t r = 0; r < rows; ++r) {
                std::vector<ImageValue> row(columns);
                for (auto& v : row) {
                    const auto kind = d.u8("value kind");
                    switch (kind) {
                        // A null reads nothing more and leaves the value as it was constructed.
                        case 0:
                            break;
                        case 1:
                            v.kind = ImageValue::Kind::Integer;
                            v.integer = static_cast<std::int64_t>(d.u64("integer value"));
                            break;
                        case 2:
                            v.kind = ImageValue::Kind::Real;
                            v.real = std::bit_cast<double>(d.u64("real value"));
                            break;
                        case 3:
                        case 4: {
                            v.kind = kind == 3 ? ImageValue::Kind::Text : ImageValue::Kind::Blob;
                            // The length is an argument of take(), so it is read first and the
                            // value's bytes follow it.
                            auto bytes = d.take(d.u32("value length"), "a value");
                            v.bytes.assign(bytes.begin(), bytes.end());
                            break;
                        }
                        default:
                            throw DecodeError{fmt::format("save image holds an unknown value kind {}", kind)};
                    }
                }
                o.rows.push_back(std::move(row));
            }
            break;
        }
        case 5: {
            o.content = ImageContent::SaveFile;
            // The inner save file's bytes are copied as they are and not decoded here.
            auto bytes = d.take(d.u32("save file length"), "a save file's bytes");
            o.save_bytes.assign(bytes.begin(), bytes.end());
            break;
        }
        default:
            throw DecodeError{fmt::format("save image holds an unknown content kind {}", content)};
    }
    // Bytes left over mean that the stated length and the content disagree, so the entry is
    // refused.
    if (d.remaining() != 0) throw DecodeError{"save image holds an object entry longer than its content"};
    return o;
}

}  // namespace

// The encoder writes this total into the header, and the decoder recomputes it to check the
// objects it read.
std::uint32_t SaveImage::member_total() const {
    std::uint32_t n = 0;
    for (const auto& o : objects) n += static_cast<std::uint32_t>(o.member_count());
    return n;
}

// Turns V7R4M0 into 70400, so releases compare as plain integers. Each part is a single digit; any
// other shape gives nullopt, which the header check uses as its format test.
std::optional<int> release_number(const std::string& release) {
    if (release.size() != 6 || release[0] != 'V' || release[2] != 'R' || release[4] != 'M') return std::nullopt;
    for (std::size_t i : {1u, 3u, 5u})
        if (release[i] < '0' || release[i] > '9') return std::nullopt;
    return (release[1] - '0') * 10000 + (release[3] - '0') * 100 + (release[5] - '0');
}

// Builds the body before the header, because the header holds the body's length and digest. The
// result is header, body and zero padding, or the message of the first value that could not be
// encoded.
std::expected<std::vector<std::uint8_t>, std::string> encode_save_image(const SaveImage& image) {
    try {
        Encoder body;
        for (const auto& o : image.objects) encode_object(body, o);
        auto payload = body.w().take();
        Encoder head;
        auto& w = head.w();
        head.name(std::string(kEyeCatcher), 8, "eye-catcher");
        w.u16(kLayoutVersion);
        head.name(image.command, 10, "save command");
        head.name(image.library, 10, "library");
        head.name(image.release, 6, "release");
        w.u64(static_cast<std::uint64_t>(image.saved));
        w.u32(static_cast<std::uint32_t>(image.objects.size()));
        w.u32(image.member_total());
        w.u64(payload.size());
        head.name(image.serial, 10, "serial number");
        // Reserved field; the decoder insists on blanks here, not zeros.
        w.fill(10, 0x40);
        w.bytes(sha256(payload));
        // The fields so far take 112 bytes, and zeros fill the header up to its fixed size.
        w.fill(kSaveHeader - w.size(), 0);
        auto out = w.take();
        out.insert(out.end(), payload.begin(), payload.end());
        // Rounds up to whole blocks. With 528-byte blocks, 600 bytes give (600 + 527) / 528 = 2
        // blocks, or 1056 bytes, while exactly 528 stays at one block.
        out.resize((out.size() + kSaveBlock - 1) / kSaveBlock * kSaveBlock, 0);
        return out;
    } catch (const EncodeError& e) {
        return std::unexpected(e.what);
    }
}

// Checks from the outside in: total length, eye-catcher, layout version, header fields, padding,
// digest, and only then the objects. Later steps rely on the earlier ones, so the order matters.
std::expected<SaveImage, std::string> decode_save_image(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected("save file is empty");
    if (bytes.size() % kSaveBlock != 0 || bytes.size() < kSaveBlock)
        return std::unexpected("save file length is not a multiple of 528 bytes");
    try {
        // Taking the header needs at least kSaveHeader bytes. The test above guarantees one block,
        // so the header must not be larger than a block.
        Decoder h(bytes.first(kSaveHeader));
        if (h.name(8, "eye-catcher") != kEyeCatcher) return std::unexpected("save file holds no save");
        if (h.u16("layout version") != kLayoutVersion) return std::unexpected("save file layout is unknown");
        SaveImage image;
        image.command = h.name(10, "save command");
        image.library = h.name(10, "library");
        image.release = h.name(6, "release");
        image.saved = static_cast<std::int64_t>(h.u64("save time"));
        // Both counts are only claims until the body has been decoded; the comparison at the end
        // settles them.
        const auto objects = h.u32("object count");
        const auto members = h.u32("member count");
        const auto length = h.u64("body length");
        image.serial = h.name(10, "serial number");
        auto blanks = h.take(10, "reserved field");
        auto digest = h.take(32, "digest");
        // 112 is the sum of the header fields read so far, so a new field changes this number as
        // well.
        auto reserved = h.take(kSaveHeader - 112, "reserved field");
        if ((image.command != "SAVLIB" && image.command != "SAVOBJ") || image.library.empty() ||
            !release_number(image.release))
            return std::unexpected("save file header is not valid");
        // The length is compared while still 64 bits wide, before it is narrowed to size_t, and
        // this keeps both subspans below inside the data.
        if (objects > kMaxImageObjects || length > bytes.size() - kSaveHeader)
            return std::unexpected("save file header is not valid");
        for (auto b : reserved)
            if (b != 0) return std::unexpected("save file header is not valid");
        for (auto b : blanks)
            if (b != 0x40) return std::unexpected("save file header is not valid");
        auto body = bytes.subspan(kSaveHeader, static_cast<std::size_t>(length));
        auto tail = bytes.subspan(kSaveHeader + static_cast<std::size_t>(length));
        // Padding is always shorter than a block, so a whole spare block means the length field
        // and the file size disagree.
        if (tail.size() >= kSaveBlock) return std::unexpected("save file is longer than its save");
        for (auto b : tail)
            if (b != 0) return std::unexpected("save file is longer than its save");
        // The digest covers the body only, not the header. Comparing it before decoding reports
        // altered bytes as damage and not as some odd field error.
        auto actual = sha256(body);
        if (!std::equal(actual.begin(), actual.end(), digest.begin())) return std::unexpected("save file is damaged");
        Decoder d(body);
        // All entries share one decoder, so each call starts where the previous object ended.
        for (std::uint32_t i = 0; i < objects; ++i) image.objects.push_back(decode_object(d));
        // The object count is used up by the loop, so bytes left over show that it was too low;
        // one too high has already thrown.
        if (d.remaining() != 0 || image.member_total() != members)
            return std::unexpected("save file header does not match its objects");
        return image;
    } catch (const DecodeError& e) {
        return std::unexpected(e.what);
    }
}

}  // namespace hostsim::state
