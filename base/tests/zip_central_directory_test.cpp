// The ZIP directory reader: directories damaged byte by byte, ZIP64 records
// and extra fields, and archives made by Python's zipfile and Info-ZIP's zip
// read as those tools list them.

#include "base/testing/python.hpp"
#include "base/zip/central_directory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace zip = base::zip;

// A number and how many of its low bytes to write. Higher bytes are dropped silently, so the width
// has to suit the value: {0x21, 2} becomes the bytes 21 00.
struct Field {
    std::uint64_t value;
    int width;
};

// Appends little-endian fields.
void add_le(std::string& out, std::initializer_list<Field> fields) {
    for (const auto& [value, width] : fields) {
        for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}
// Overwrites bytes in place, so the length and the offsets recorded in Built stay valid. The range
// from at to at + width must already exist in the string.
void put_le(std::string& out, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The data is stored uncompressed, so one length serves as both the compressed and the
// uncompressed size.
struct PlainEntry {
    std::string name;
    std::string data;
    bool zip64 = false;  // sizes and offset deferred to a ZIP64 extra field
};

// A stored archive, with where its records start.
struct Built {
    std::string bytes;
    std::vector<std::size_t> central;  // each central header
    // Offset of the first central header, which is also the length of all local headers and data
    // before it.
    std::size_t directory = 0;
    std::size_t record = 0;   // ZIP64 end record (zip64_end only)
    std::size_t locator = 0;  // ZIP64 locator (zip64_end only)
    // Offset of the end record. Damage that inserts bytes before it has to move this along, as
    // extra_of_last does.
    std::size_t end = 0;
};

// Lays out local headers with their data, the central headers, the optional ZIP64 record and
// locator, then the end record and comment, noting each offset as it goes. A test can then damage
// one field of an otherwise sound archive by its distance from a recorded offset.
Built build(const std::vector<PlainEntry>& entries, bool zip64_end = false, const std::string& comment = "") {
    Built b;
    std::vector<std::size_t> locals;
    for (const auto& e : entries) {
        // Noted before the header is appended, because the central header written later must point
        // back to this place.
        locals.push_back(b.bytes.size());
        // Signature, version needed, flags, method, time, date, CRC-32.
        add_le(b.bytes, {{zip::kLocalHeaderSignature, 4}, {20, 2}, {0, 2}, {0, 2}, {0, 2}, {0x21, 2}, {0, 4}});
        // Sizes, name and extra lengths.
        add_le(b.bytes, {{e.data.size(), 4}, {e.data.size(), 4}, {e.name.size(), 2}, {0, 2}});
        b.bytes += e.name + e.data;
    }
    b.directory = b.bytes.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        b.central.push_back(b.bytes.size());
        std::string extra;
        // The extra field is 28 bytes: id, payload length 24, then size, compressed size and local
        // offset. That order is fixed by the format, since the values carry no labels.
        if (e.zip64) {
            add_le(extra, {{zip::kZip64ExtraId, 2}, {24, 2}, {e.data.size(), 8}, {e.data.size(), 8}, {locals[i], 8}});
        }
        // The marker in a 32-bit field sends the reader to the extra field for the true value.
        // Only the central header defers; the local header above keeps its real sizes.
        const std::uint64_t size = e.zip64 ? zip::kDeferred32 : e.data.size();
        const std::uint64_t offset = e.zip64 ? zip::kDeferred32 : locals[i];
        // Signature, made by, version needed, flags, method, time, date, CRC-32.
        add_le(b.bytes,
               {{zip::kCentralHeaderSignature, 4}, {0x031e, 2}, {20, 2}, {0, 2}, {0, 2}, {0, 2}, {0x21, 2}, {0, 4}});
        // Sizes; name, extra and comment lengths; disk, attributes, offset.
        add_le(b.bytes, {{size, 4}, {size, 4}, {e.name.size(), 2}, {extra.size(), 2}, {0, 2}});
        add_le(b.bytes, {{0, 2}, {0, 2}, {0, 4}, {offset, 4}});
        b.bytes += e.name + extra;
    }
    const std::uint64_t count = entries.size();
    // Taken before any ZIP64 record is appended, since the directory size covers the central
    // headers alone.
    const std::uint64_t directory_size = b.bytes.size() - b.directory;
    if (zip64_end) {
        // The record takes 56 bytes in all. Its size field says 44 because it leaves out the
        // signature and itself, 4 + 8 bytes.
        b.record = b.bytes.size();
        // Signature, record size, made by, version needed, disks.
        add_le(b.bytes, {{zip::kZip64EndSignature, 4}, {44, 8}, {0x031e, 2}, {45, 2}, {0, 4}, {0, 4}});
        add_le(b.bytes, {{count, 8}, {count, 8}, {directory_size, 8}, {b.directory, 8}});
        // The 20-byte locator must touch the end record: walk finds it by stepping back from
        // there, not by searching.
        b.locator = b.bytes.size();
        add_le(b.bytes, {{zip::kZip64LocatorSignature, 4}, {0, 4}, {b.record, 8}, {1, 4}});
    }
    b.end = b.bytes.size();
    // With ZIP64 end records, the count, size and offset here are all markers, so the true numbers
    // stand only in the ZIP64 record.
    const std::uint64_t end_count = zip64_end ? zip::kDeferred16 : count;
    const std::uint64_t end_size = zip64_end ? zip::kDeferred32 : directory_size;
    const std::uint64_t end_offset = zip64_end ? zip::kDeferred32 : b.directory;
    // Within the 22-byte end record the counts lie at 8 and 10, the directory size at 12, its
    // offset at 16 and the comment length at 20. The damage cases rely on these distances.
    add_le(b.bytes, {{zip::kEndSignature, 4}, {0, 2}, {0, 2}, {end_count, 2}, {end_count, 2}});
    add_le(b.bytes, {{end_size, 4}, {end_offset, 4}, {comment.size(), 2}});
    b.bytes += comment;
    return b;
}

// These words appear inside the expected strings of the damage table, so changing one changes what
// those cases must say. Having no default label lets a compiler warn when a new kind is not
// handled.
const char* kind_name(zip::ZipErrorKind kind) {
    switch (kind) {
        case zip::ZipErrorKind::NoEndRecord:
            return "no end record";
        case zip::ZipErrorKind::Truncated:
            return "truncated";
        case zip::ZipErrorKind::BadSignature:
            return "bad signature";
        case zip::ZipErrorKind::Zip64FieldShort:
            return "ZIP64 field short";
        case zip::ZipErrorKind::Unreadable:
            return "unreadable";
        case zip::ZipErrorKind::OverBound:
            return "over bound";
    }
    return "?";
}

// Views part of the string without copying it, so the string must outlive the result. A length
// past the end is clipped, but a start past the end makes substr throw, which is why walk checks
// offsets first.
base::ByteSpan span(const std::string& s, std::size_t at = 0, std::size_t n = std::string::npos) {
    return base::as_bytes(std::string_view(s).substr(at, n));
}

// Reads a whole archive held in memory as a lenient caller does: the end
// record, the ZIP64 records where it defers to them, every central entry and
// its local header, each place checked against the file's size. What it
// found, or where it stopped.
std::string walk(const std::string& file) {
    const std::uint64_t size = file.size();
    // For a short file this is the whole size, so size - tail cannot wrap below zero.
    const std::size_t tail = zip::end_search_length(size);
    auto end = zip::find_end_record(span(file, size - tail), size);
    if (!end) return std::string("end: ") + kind_name(end.error().kind);
    std::uint64_t count = end->entries_total, dir_size = end->directory_size, dir_offset = end->directory_offset;
    if (end->defers_to_zip64()) {
        // Without this check the subtraction below would wrap for an end record that starts within
        // the first few bytes.
        if (end->offset < zip::kZip64LocatorSize) return "locator: none";
        auto locator =
            zip::parse_zip64_locator(span(file, end->offset - zip::kZip64LocatorSize, zip::kZip64LocatorSize));
        if (!locator) return std::string("locator: ") + kind_name(locator.error().kind);
        // Must come before the span: an offset near the top of 64 bits would make substr throw
        // instead of giving a result to compare.
        if (!zip::within(size, locator->record_offset, zip::kZip64EndSize)) return "record: outside the file";
        auto record = zip::parse_zip64_end_record(span(file, locator->record_offset, zip::kZip64EndSize));
        if (!record) return std::string("record: ") + kind_name(record.error().kind);
        // All three values come from the ZIP64 record once any of them defers, even where the end
        // record held a usable one.
        count = record->entries_total, dir_size = record->directory_size, dir_offset = record->directory_offset;
    }
    // A directory size that is too large would otherwise be clipped by span and show up later as a
    // truncated entry.
    if (!zip::within(size, dir_offset, dir_size)) return "directory: outside the file";
    // The reader sees the directory's bytes alone, so an entry whose lengths run on is truncated
    // rather than read into the end records.
    base::ByteReader reader(span(file, dir_offset, dir_size));
    std::ostringstream out;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t before = reader.position();
        auto e = zip::read_central_entry(reader);
        // A failed read has to leave the reader where it was. This is checked apart from the
        // returned text, which would not show it.
        if (!e) {
            EXPECT_EQ(reader.position(), before) << "a failed read moved the reader";
            // Entries read so far stay in the text, so a case also proves that damage to entry 1
            // leaves entry 0 readable.
            return out.str() + "entry " + std::to_string(i) + ": " + kind_name(e.error().kind);
        }
        out << e->name << " " << e->size << "/" << e->compressed_size << "@" << e->local_header_offset;
        if (e->zip64_fields) out << " zip64x" << e->zip64_fields;
        if (e->zip64_missing) out << " zip64-missing";
        if (!e->extra_exact) out << " extra-inexact";
        // With its ZIP64 field missing, an entry may still hold a marker as size or offset, so its
        // local header is not followed and the row stands as it is.
        if (!e->zip64_missing) {
            if (!zip::within(size, e->local_header_offset, zip::kLocalHeaderSize))
                return out.str() + ": local outside the file";
            auto local = zip::parse_local_header(span(file, e->local_header_offset, zip::kLocalHeaderSize));
            if (!local) return out.str() + ": local " + kind_name(local.error().kind);
            // The data begins after the local header's own name and extra field. For dir/b.bin at
            // 40 that is 40 + 30 + 9 = 79, and the 300 bytes end at 379, where the directory
            // starts.
            if (!zip::within(size, local->data_offset(e->local_header_offset), e->compressed_size))
                return out.str() + ": data outside the file";
        }
        out << "; ";
    }
    return out.str();
}

struct DamageCase {
    const char* what;
    bool zip64_end;
    std::string comment;
    // Runs on the finished archive and finds its target through the recorded offsets. It may be
    // empty, for archives that are to be read as built.
    std::function<void(Built&)> damage;
    // The complete text from walk, compared exactly, including the trailing "; " after a finished
    // entry.
    std::string expected;
};

TEST(ZipDirectory, DamagedAndZip64DirectoriesGiveWhatTheyHoldOrWhereTheyBreak) {
    const std::vector<PlainEntry> plain = {{"a.txt", "hello"}, {"dir/b.bin", std::string(300, 'x')}};
    const std::vector<PlainEntry> wide = {{"a.txt", "hello", true}, {"dir/b.bin", std::string(300, 'x'), true}};
    // The first local part is 30 bytes of header, 5 of name and 5 of data, so the second entry
    // starts at 40.
    const std::string both = "a.txt 5/5@0; dir/b.bin 300/300@40; ";
    const std::string both64 = "a.txt 5/5@0 zip64x1; dir/b.bin 300/300@40 zip64x1; ";
    // Makes a damage step that overwrites one field of central header i. Distances used are 0 for
    // the signature, 20 compressed size, 24 size, 28 name length and 42 local offset.
    auto central = [](std::size_t i, std::size_t field, std::uint64_t value, int width) {
        return [=](Built& b) { put_le(b.bytes, b.central[i] + field, value, width); };
    };
    // Appends raw bytes to entry 1's extra area (the last header, so nothing
    // after it moves but the end records, which are rebuilt).
    auto extra_of_last = [](std::string added) {
        // Only for archives without ZIP64 end records: the insertion moves whatever follows the
        // directory, and record and locator are not adjusted here.
        return [added](Built& b) {
            const std::size_t at = b.central.back();
            // The low byte is cast because plain char may be signed, and a value of 0x80 or more
            // would turn negative.
            const std::size_t extra_length = static_cast<unsigned char>(b.bytes[at + 30]) | (b.bytes[at + 31] << 8);
            // Reads the low byte alone, which is enough while the last entry's name is shorter
            // than 256 bytes.
            const std::size_t name_length = static_cast<unsigned char>(b.bytes[at + 28]);
            // The fixed part of a central header is 46 bytes, followed by name and extra field. In
            // the plain archive this is 430 + 46 + 9 = 485, exactly where the end record began.
            b.bytes.insert(at + 46 + name_length + extra_length, added);
            put_le(b.bytes, at + 30, extra_length + added.size(), 2);
            b.end += added.size();
            // The directory has grown and its declared size must follow, or the last entry would
            // be cut short. Adding the 12 bytes of short_field takes it from 106 to 118. The
            // directory's offset does not change.
            put_le(b.bytes, b.end + 12, b.end - b.directory, 4);
        };
    };
    // Extra areas for the cases below: short_field has room for one 8-byte value, 7; two_fields is
    // a ZIP64 header with no payload; overrun declares 9 bytes but holds 3; dangling is too short
    // even for a 4-byte field header.
    std::string short_field, two_fields, overrun, dangling;
    add_le(short_field, {{zip::kZip64ExtraId, 2}, {8, 2}, {7, 8}});
    add_le(two_fields, {{zip::kZip64ExtraId, 2}, {0, 2}});
    add_le(overrun, {{0x5455, 2}, {9, 2}});
    overrun += "abc";
    dangling = "\x01\x02";
    std::string fake_end;  // an end record in the comment, its own comment empty
    // Its zero comment length makes it end exactly at the end of the file, so a search from the
    // back meets it before the real record. The directory it names lies far outside the file,
    // which shows which record was used.
    add_le(fake_end, {{zip::kEndSignature, 4}, {0, 8}, {0xFFFF0, 4}, {0xFFFF0, 4}, {0, 2}});

    // An end record counts only if its comment ends exactly at the end of the file, so a comment
    // length wrong by one either way finds none. Where the count alone defers, the 20 bytes before
    // the end record belong to a central header, so the locator has a bad signature. The ZIP64
    // record put 55 bytes before the end misses its 56 by one.
    const std::vector<DamageCase> cases = {
        {"well formed", false, "", {}, both},
        {"comment", false, "made by hand", {}, both},
        {"longest comment", false, std::string(0xFFFF, 'c'), {}, both},
        {"comment length one too long", false, "c", [](Built& b) { put_le(b.bytes, b.end + 20, 2, 2); },
         "end: no end record"},
        {"comment length one too short", false, "cc", [](Built& b) { put_le(b.bytes, b.end + 20, 1, 2); },
         "end: no end record"},
        {"trailing byte", false, "", [](Built& b) { b.bytes += "x"; }, "end: no end record"},
        {"end signature damaged", false, "", [](Built& b) { b.bytes[b.end] = 'Q'; }, "end: no end record"},
        {"shorter than an end record", false, "", [](Built& b) { b.bytes = b.bytes.substr(b.end + 1); },
         "end: no end record"},
        {"end record in the comment wins", false, fake_end, {}, "directory: outside the file"},
        {"directory offset past the file", false, "",
         [](Built& b) { put_le(b.bytes, b.end + 16, b.bytes.size() + 1, 4); }, "directory: outside the file"},
        {"directory size past the file", false, "", [](Built& b) { put_le(b.bytes, b.end + 12, b.bytes.size(), 4); },
         "directory: outside the file"},
        {"more entries declared than held", false, "",
         [](Built& b) { put_le(b.bytes, b.end + 8, 3, 2), put_le(b.bytes, b.end + 10, 3, 2); },
         both + "entry 2: truncated"},
        {"central signature damaged", false, "", central(1, 0, 0x02014b51, 4), "a.txt 5/5@0; entry 1: bad signature"},
        {"name past the directory", false, "", central(1, 28, 200, 2), "a.txt 5/5@0; entry 1: truncated"},
        {"local signature damaged", false, "", [](Built& b) { b.bytes[40] = 'Q'; },
         "a.txt 5/5@0; dir/b.bin 300/300@40: local bad signature"},
        {"local offset past the file", false, "", central(1, 42, 0x7FFFFFFF, 4),
         "a.txt 5/5@0; dir/b.bin 300/300@2147483647: local outside the file"},
        {"data past the file", false, "", central(1, 20, 0x7FFFFFFF, 4),
         "a.txt 5/5@0; dir/b.bin 300/2147483647@40: data outside the file"},
        {"ZIP64 end records and extra fields", true, "", {}, both64},
        {"ZIP64 with a comment", true, "note", {}, both64},
        {"ZIP64 locator signature damaged", true, "", [](Built& b) { b.bytes[b.locator] = 'Q'; },
         "locator: bad signature"},
        {"ZIP64 record past the file", true, "",
         [](Built& b) { put_le(b.bytes, b.locator + 8, b.bytes.size() - 55, 8); }, "record: outside the file"},
        {"ZIP64 record offset at the top", true, "",
         [](Built& b) { put_le(b.bytes, b.locator + 8, ~std::uint64_t{0} - 10, 8); }, "record: outside the file"},
        {"ZIP64 record signature damaged", true, "", [](Built& b) { b.bytes[b.record] = 'Q'; },
         "record: bad signature"},
        {"ZIP64 directory past the file", true, "",
         [](Built& b) { put_le(b.bytes, b.record + 48, ~std::uint64_t{0}, 8); }, "directory: outside the file"},
        {"only the count defers", false, "", [](Built& b) { put_le(b.bytes, b.end + 10, 0xFFFF, 2); },
         "locator: bad signature"},
        {"ZIP64 field too short", false, "",
         [&](Built& b) {
             // Size and offset both defer and need 16 bytes, but the field holds 8. With the size
             // alone deferred, the same field suffices and yields 7, as a later case shows.
             central(1, 24, zip::kDeferred32, 4)(b), central(1, 42, zip::kDeferred32, 4)(b),
                 extra_of_last(short_field)(b);
         },
         "a.txt 5/5@0; entry 1: ZIP64 field short"},
        {"ZIP64 field missing", false, "", central(1, 24, zip::kDeferred32, 4),
         "a.txt 5/5@0; dir/b.bin 4294967295/300@40 zip64-missing; "},
        {"only the size deferred", false, "",
         [&](Built& b) { central(1, 24, zip::kDeferred32, 4)(b), extra_of_last(short_field)(b); },
         "a.txt 5/5@0; dir/b.bin 7/300@40 zip64x1; "},
        {"two ZIP64 fields", false, "", extra_of_last(two_fields + two_fields),
         "a.txt 5/5@0; dir/b.bin 300/300@40 zip64x2; "},
        {"extra field past its area", false, "", extra_of_last(overrun),
         "a.txt 5/5@0; dir/b.bin 300/300@40 extra-inexact; "},
        {"extra area ends mid-field", false, "", extra_of_last(dangling),
         "a.txt 5/5@0; dir/b.bin 300/300@40 extra-inexact; "},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh archive, so damage never carries over from one to the next.
        Built b = build(c.zip64_end ? wide : plain, c.zip64_end, c.comment);
        if (c.damage) c.damage(b);
        EXPECT_EQ(walk(b.bytes), c.expected) << c.what;
    }
}

// The whole directory read from a file, through the ZIP64 records too, and
// refused before it is read when it declares more than the bounds.
TEST(ZipDirectory, ReadFromAFileWithinItsBounds) {
    for (const bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64);
        // In the ZIP64 pass only the second entry uses an extra field, so plain and deferring
        // entries are mixed in one directory.
        const Built b = build({{"a.txt", "one"}, {"b/c.txt", "two", zip64}}, zip64);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(b.bytes.data(), 1, b.bytes.size(), file), b.bytes.size());
        // The reader goes through the descriptor and would miss bytes still held in the stream's
        // buffer.
        ASSERT_EQ(std::fflush(file), 0);
        const int fd = ::fileno(file);
        // The bounds are an entry count and a directory size in bytes. Two entries under a bound
        // of two pass, so the count limit is inclusive.
        auto read = zip::read_directory(fd, b.bytes.size(), {2, 4096});
        ASSERT_TRUE(read) << read.error().message();
        ASSERT_EQ(read->size(), 2u);
        EXPECT_EQ((*read)[0].name, "a.txt");
        EXPECT_EQ((*read)[1].name, "b/c.txt");
        EXPECT_EQ((*read)[1].local_header_offset, 30u + 5 + 3);
        // Each bound is one too small: one entry for two, or one byte less than the directory,
        // which ends at the ZIP64 record if there is one and otherwise at the end record. That is
        // 103 bytes for 104 in the plain pass.
        const zip::DirectoryBounds tight[] = {{1, 4096}, {2, (zip64 ? b.record : b.end) - b.directory - 1}};
        for (const auto& bounds : tight) {
            auto over = zip::read_directory(fd, b.bytes.size(), bounds);
            ASSERT_FALSE(over);
            EXPECT_STREQ(kind_name(over.error().kind), "over bound");
        }
        // The file is untouched; merely stating its size one byte short leaves the end record not
        // ending where it should.
        auto cut = zip::read_directory(fd, b.bytes.size() - 1, {2, 4096});
        ASSERT_FALSE(cut);
        std::fclose(file);
    }
}

TEST(ZipDirectory, EndRecordFieldsAndItsPlaceInTheFile) {
    const Built b = build({{"x", "1"}}, false, "hi");
    const std::uint64_t size = b.bytes.size();
    auto end = zip::find_end_record(span(b.bytes), size);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->offset, b.end);
    EXPECT_EQ(end->entries_total, 1);
    EXPECT_EQ(end->comment_length, 2);
    EXPECT_FALSE(end->defers_to_zip64());
    // Handed only the last bytes of the file, the place is still the file's.
    auto from_tail = zip::find_end_record(span(b.bytes, b.end), size);
    ASSERT_TRUE(from_tail.has_value());
    EXPECT_EQ(from_tail->offset, b.end);
    // A tail longer than the file it claims to end is no end.
    EXPECT_FALSE(zip::find_end_record(span(b.bytes), size - 1).has_value());
    // An empty range at the very end fits, but one starting past it does not. The huge length
    // guards against wrapping: 4 plus it would come to 3 and seem to fit in 10.
    EXPECT_TRUE(zip::within(10, 10, 0));
    EXPECT_FALSE(zip::within(10, 11, 0));
    EXPECT_FALSE(zip::within(10, 4, ~std::uint64_t{0}));
    EXPECT_EQ(zip::end_search_length(5), 5u);
    // The search is capped however large the file is. The longest comment case needs the cap to be
    // at least 22 + 65535 = 65557 bytes.
    EXPECT_EQ(zip::end_search_length(1ull << 40), zip::kMaxEndSearch);
}

// The entries as a tool lists them and as the reader reads them, one line
// each: name size compressed-size header-offset.
struct ToolArchive {
    std::string bytes;
    std::string listed;
};

// Runs a shell command and returns its standard output. Empty output is still a success; nullopt
// means that the pipe could not be opened or the command did not end with status 0.
std::optional<std::string> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

bool have(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened gives an empty string, not an error, so a caller notices it only
// through its own comparison.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns a row such as "dir/b.bin 300/300@40 zip64x1" into "dir/b.bin 300 300 40". Names must hold
// no blanks or semicolons, since both separate fields here. If walk stopped early, its text comes
// back in place of rows and the comparison fails with the reason in view.
std::string listed_by_reader(const std::string& file) {
    std::string out;
    const std::string walked = walk(file);
    // walk's "name size/compressed@offset[ marks]; " rows as plain lines.
    std::istringstream rows(walked);
    for (std::string row; std::getline(rows, row, ';');) {
        // The last "; " leaves a single blank as a final row.
        if (row.find_first_not_of(' ') == std::string::npos) continue;
        std::istringstream fields(row);
        std::string name, sizes, mark;
        fields >> name >> sizes;
        while (fields >> mark) {
            // One ZIP64 field is normal and its mark is dropped, so callers that need ZIP64 proved
            // must check it themselves.
            if (mark != "zip64x1") return "unexpected " + mark + " in " + walked;
        }
        const auto slash = sizes.find('/'), at = sizes.find('@');
        if (slash == std::string::npos || at == std::string::npos) return walked;
        out += name + " " + sizes.substr(0, slash) + " " + sizes.substr(slash + 1, at - slash - 1) + " " +
               sizes.substr(at + 1) + "\n";
    }
    return out;
}

class ZipTools : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        dir_ = std::filesystem::temp_directory_path() / ("zip_directory_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

TEST_F(ZipTools, PythonZipfileArchivesReadAsItListsThem) {
    if (!have(base::testing::python3().c_str())) GTEST_SKIP() << "python3 is not installed";
    // Lowering zipfile's ZIP64 limit before closing makes it give every
    // entry's sizes (and every offset but 0) through ZIP64 extra fields.
    const std::string script = R"(
import sys, zipfile
out = sys.argv[1]
def make(name, zip64, comment, method):
    z = zipfile.ZipFile(f"{out}/{name}.zip", "w", compression=method)
    z.writestr("a.txt", b"hello")
    z.writestr("dir/", b"")
    z.writestr("dir/b.bin", bytes(range(256)) * 40)
    z.comment = comment
    if zip64:
        zipfile.ZIP64_LIMIT = 0
    z.close()
    zipfile.ZIP64_LIMIT = (1 << 31) - 1
    with open(f"{out}/{name}.txt", "w") as listing:
        for i in zipfile.ZipFile(f"{out}/{name}.zip").infolist():
            listing.write(f"{i.filename} {i.file_size} {i.compress_size} {i.header_offset}\n")
make("plain", False, b"", zipfile.ZIP_STORED)
make("deflated", False, b"with a comment", zipfile.ZIP_DEFLATED)
make("zip64", True, b"", zipfile.ZIP_DEFLATED)
)";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts.
    std::ofstream(path("make.py")) << script;
    ASSERT_TRUE(run(base::testing::python3() + " " + path("make.py") + " " + dir_.string()).has_value());
    for (const char* name : {"plain", "deflated", "zip64"}) {
        const std::string archive = read_all(dir_ / (std::string(name) + ".zip"));
        EXPECT_EQ(listed_by_reader(archive), read_all(dir_ / (std::string(name) + ".txt"))) << name;
    }
    // The ZIP64 archive's central entries defer indeed.
    const std::string archive = read_all(dir_ / "zip64.zip");
    auto end =
        zip::find_end_record(span(archive, archive.size() - zip::end_search_length(archive.size())), archive.size());
    ASSERT_TRUE(end.has_value());
    // The directory's place comes straight from the end record, so this needs an archive whose end
    // record holds real values there.
    base::ByteReader reader(span(archive, end->directory_offset, end->directory_size));
    (void)zip::read_central_entry(reader);
    auto second = zip::read_central_entry(reader);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->zip64_fields, 1u);
    // Reads the first central header's size field raw, which shows the marker in the file itself
    // rather than the value resolved from the extra field.
    EXPECT_EQ(base::load_u32_le_at(span(archive, end->directory_offset), 24), zip::kDeferred32);
}

TEST_F(ZipTools, InfoZipForcedZip64ArchiveDefersItsEndRecordToTheZip64Records) {
    if (!have("zip") || !have(base::testing::python3().c_str()))
        GTEST_SKIP() << "Info-ZIP's zip or python3 is not installed";
    std::ofstream(path("one.txt")) << "first file\n";
    std::ofstream(path("two.txt")) << std::string(5000, 't');
    ASSERT_TRUE(
        run("cd " + dir_.string() + " && echo 'a comment' | zip -q -fz -z forced.zip one.txt two.txt").has_value());
    ASSERT_TRUE(run(base::testing::python3() +
                    " -c 'import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                    "print(i.filename, i.file_size, i.compress_size, i.header_offset)' " +
                    path("forced.zip") + " > " + path("forced.txt"))
                    .has_value());
    const std::string archive = read_all(dir_ / "forced.zip");
    auto end =
        zip::find_end_record(span(archive, archive.size() - zip::end_search_length(archive.size())), archive.size());
    ASSERT_TRUE(end.has_value());
    // Without this, matching lists would not prove that walk had gone through the locator and the
    // ZIP64 record.
    EXPECT_TRUE(end->defers_to_zip64());
    // The comment keeps the end record away from the file's last 22 bytes, so it has to be
    // searched for.
    EXPECT_GT(end->comment_length, 0);
    EXPECT_EQ(listed_by_reader(archive), read_all(dir_ / "forced.txt"));
}

}  // namespace
