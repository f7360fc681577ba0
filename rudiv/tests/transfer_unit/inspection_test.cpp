// Pages of the host's save-file list: framing, request identity, status and
// continuation, field readers and the budgets of a listing. Pages are laid out
// here with the test's own EBCDIC encoder.

#include "rudiv/src/transfer/import/inspection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace rudiv::transfer::inspection;

// CCSID 37 for the characters the pages use.
std::uint8_t ebcdic(char c) {
    if (c >= 'A' && c <= 'I') return static_cast<std::uint8_t>(0xC1 + (c - 'A'));
    if (c >= 'J' && c <= 'R') return static_cast<std::uint8_t>(0xD1 + (c - 'J'));
    if (c >= 'S' && c <= 'Z') return static_cast<std::uint8_t>(0xE2 + (c - 'S'));
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(0xF0 + (c - '0'));
    if (c == '*') return 0x5C;
    if (c == ' ') return 0x40;
    // Marks the test as failed but still returns a byte, so the page is laid out to its end and
    // the failure names the character.
    ADD_FAILURE() << "no EBCDIC for " << c;
    return 0x6F;
}

// Fills the whole field and pads with EBCDIC blanks, cutting text longer than the width. It does
// not check the page size: at + width has to lie within the page.
void put_text(std::vector<std::uint8_t>& page, std::size_t at, std::size_t width, std::string_view text) {
    for (std::size_t i = 0; i < width; ++i) {
        page[at + i] = ebcdic(i < text.size() ? text[i] : ' ');
    }
}

// Writes the high byte first, by shifts, so the result does not depend on the byte order of the
// machine running the test.
void put_u32(std::vector<std::uint8_t>& page, std::size_t at, std::uint32_t v) {
    page[at] = static_cast<std::uint8_t>(v >> 24);
    page[at + 1] = static_cast<std::uint8_t>(v >> 16);
    page[at + 2] = static_cast<std::uint8_t>(v >> 8);
    page[at + 3] = static_cast<std::uint8_t>(v);
}

// The defaults describe a valid, complete page without entries. A test changes only the fields it
// is about, and layout() derives the remaining offsets and lengths.
struct PageSpec {
    std::string format = "SAVF0200";
    std::string save_file = "ARCHIVE";
    std::string library = "QTEMP";
    // The library appears twice on a page, once in the echoed request and once in the list header.
    // The two are separate here so that each can be made wrong alone.
    std::string used_library = "QTEMP";
    char status = 'C';
    std::uint32_t entries = 0;
    std::uint32_t entry_size = 214;
    std::uint32_t ccsid = 37;
    // 0x40 is the EBCDIC blank. A complete page carries a blank handle, and a partial one needs a
    // handle that is not blank.
    std::uint8_t handle_byte = 0x40;
    std::uint32_t header_offset = 296;
    // The deltas falsify a stated length while the page bytes stay as they are, so the parser sees
    // a claim that does not match what it received.
    std::int64_t used_delta = 0;
    std::int64_t list_size_delta = 0;
};

// Lays the page out as generic header, echoed request, list header and entries. With the defaults
// the request takes bytes 192 to 295, the list header 296 to 371, and entries start at 372. An
// offset of 280 makes the list header overlap the request.
std::vector<std::uint8_t> layout(const PageSpec& spec) {
    const std::uint32_t list_offset = spec.header_offset + 76;
    std::vector<std::uint8_t> page(list_offset + spec.entries * spec.entry_size, 0);
    page[103] = ebcdic(spec.status);
    // The sum is formed in signed 64 bits so that a delta of -1 gives a length one byte short.
    put_u32(page, 104, static_cast<std::uint32_t>(static_cast<std::int64_t>(page.size()) + spec.used_delta));
    put_u32(page, 108, 192);
    put_u32(page, 112, 104);
    put_u32(page, 116, spec.header_offset);
    put_u32(page, 120, 76);
    put_u32(page, 124, list_offset);
    put_u32(page, 128, static_cast<std::uint32_t>(spec.entries * spec.entry_size + spec.list_size_delta));
    put_u32(page, 132, spec.entries);
    put_u32(page, 136, spec.entry_size);
    put_u32(page, 140, spec.ccsid);
    put_text(page, 192 + 20, 8, spec.format);
    put_text(page, 192 + 28, 10, spec.save_file);
    put_text(page, 192 + 38, 10, spec.library);
    put_text(page, 192 + 48, 10, "*ALL");
    put_text(page, 192 + 58, 10, "*ALL");
    put_text(page, spec.header_offset + 20, 10, spec.save_file);
    put_text(page, spec.header_offset + 30, 10, spec.used_library);
    // The handle takes bytes 40 to 75 and so ends exactly with the 76-byte list header.
    for (std::size_t i = 0; i < 36; ++i) {
        page[spec.header_offset + 40 + i] = spec.handle_byte;
    }
    // Each entry carries its own index twice, as text at 0 and as binary at 56. A reader that cuts
    // entries at the wrong distance finds neither.
    for (std::uint32_t e = 0; e < spec.entries; ++e) {
        const std::size_t at = list_offset + e * spec.entry_size;
        put_text(page, at, 10, "OBJ" + std::to_string(e));
        put_u32(page, at + 56, e);
    }
    return page;
}

// The fallback CCSID, the requested format and the file name are fixed, so a page is refused for
// what it contains and not for a different request.
std::string parse_error(const std::vector<std::uint8_t>& page, std::uint32_t minimum = 214) {
    const auto parsed = parse_qsrlsavf_list(page, "SAVF0200", minimum, 37, "ARCHIVE");
    return parsed ? std::string("<ok>") : parsed.error().display();
}

TEST(TransferInspection, PagesAreFramedCheckedAndCut) {
    const auto smallest = layout({});
    // 296 + 76: both headers and no entries.
    EXPECT_EQ(smallest.size(), 372u);
    const auto parsed = parse_qsrlsavf_list(smallest, "SAVF0200", 214, 37, "ARCHIVE");
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_TRUE(parsed->entries.empty());
    EXPECT_FALSE(parsed->more);

    PageSpec partial;
    partial.status = 'P';
    partial.entries = 3;
    partial.handle_byte = 0x01;
    partial.ccsid = 0;
    const auto page = layout(partial);
    const auto more = parse_qsrlsavf_list(page, "SAVF0200", 214, 37, "ARCHIVE");
    ASSERT_TRUE(more) << more.error().display();
    EXPECT_TRUE(more->more);
    EXPECT_EQ(more->ccsid, 37);  // the fallback for 0
    ASSERT_EQ(more->entries.size(), 3u);
    // The third entry starts at 372 + 2 * 214 = 800, so a wrong step between entries would show
    // here.
    EXPECT_EQ(*read_text_field(more->entries[2], 0, 10, more->ccsid), "OBJ2");
    EXPECT_EQ(*read_binary_field(more->entries[2], 56), 2u);
    EXPECT_EQ(more->continuation[0], 0x01);
}

TEST(TransferInspection, MalformedPagesAreRefused) {
    const auto with = [](std::function<void(PageSpec&)> change) {
        PageSpec spec;
        // One entry is the base because some checks need one: an entry size of 213 is refused with
        // an entry present but accepted on an empty list.
        spec.entries = 1;
        change(spec);
        return layout(spec);
    };
    const std::string framing = "invalid QSRLSAVF list framing";
    const std::string status = "incomplete or inconsistent QSRLSAVF list status";
    const std::string identity = "QSRLSAVF returned a different request identity";
    auto cut = layout({});
    // One byte less than the 192 of the generic header.
    cut.resize(191);
    auto short_section = layout({});
    short_section.resize(360);
    // The stated length is corrected to the shortened size. Otherwise the page would fail on its
    // packet length before the framing check, which is the one meant here, sees that the list
    // header ends at 372.
    put_u32(short_section, 104, 360);
    // The last four rows cover status: partial with a blank handle, partial without entries,
    // complete with a handle, and a status of I. All share one message, since each leaves it
    // unclear whether the list is whole.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {cut, "short QSRLSAVF generic header"},
        {short_section, framing},
        {with([](PageSpec& s) { s.used_delta = 1; }), "invalid QSRLSAVF packet length"},
        {with([](PageSpec& s) { s.used_delta = -1; }), "invalid QSRLSAVF packet length"},
        {with([](PageSpec& s) { s.ccsid = 65536; }), "invalid native list CCSID"},
        {with([](PageSpec& s) { s.ccsid = 0xFFFFFFFFu; }), "<ok>"},
        {with([](PageSpec& s) { s.entry_size = 213; }), framing},
        {with([](PageSpec& s) { s.entries = 0, s.entry_size = 213; }), "<ok>"},
        {with([](PageSpec& s) { s.list_size_delta = 1; }), framing},
        {with([](PageSpec& s) { s.header_offset = 280; }), framing},
        {with([](PageSpec& s) { s.save_file = "OTHER"; }), identity},
        {with([](PageSpec& s) { s.library = "QGPL"; }), identity},
        {with([](PageSpec& s) { s.used_library = "QGPL"; }), identity},
        {with([](PageSpec& s) { s.format = "SAVF0100"; }), identity},
        {with([](PageSpec& s) { s.status = 'P'; }), status},
        {with([](PageSpec& s) { s.status = 'P', s.entries = 0, s.handle_byte = 1; }), status},
        {with([](PageSpec& s) { s.handle_byte = 1; }), status},
        {with([](PageSpec& s) { s.status = 'I'; }), status},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parse_error(cases[i].first), cases[i].second);
    }
}

TEST(TransferInspection, FieldReaders) {
    // ABC, five blanks, then an A that is also the first byte of a four-byte number. The 12 bytes
    // allow reads that end exactly at the end and reads that go one past it.
    const std::vector<std::uint8_t> bytes = {0xC1, 0xC2, 0xC3, 0x40, 0x40, 0x40, 0x40, 0x40, 0xC1, 0x00, 0x00, 0x01};
    EXPECT_EQ(*read_text_field(bytes, 0, 6, 37), "ABC");
    // Only trailing blanks are dropped; leading ones belong to the value.
    EXPECT_EQ(*read_text_field(bytes, 6, 3, 37), "  A");
    EXPECT_EQ(*read_text_field(bytes, 3, 5, 37), "");
    EXPECT_EQ(read_text_field(bytes, 8, 5, 37).error().display(), "short QSRLSAVF field");
    // The top bit is set, so this also shows that the value is read as unsigned.
    EXPECT_EQ(*read_binary_field(bytes, 8), 0xC1000001u);
    EXPECT_EQ(read_binary_field(bytes, 9).error().display(), "short QSRLSAVF packet");
    EXPECT_EQ(read_binary_field(bytes, 100).error().display(), "short QSRLSAVF packet");
}

TEST(TransferInspection, ListingBudgets) {
    ListingBudget bytes;
    // The limit is on the running total: this call and the next reach it exactly and pass, and one
    // byte more is refused.
    EXPECT_TRUE(bytes.add_page_bytes(kMaxListingBytes - 1));
    EXPECT_TRUE(bytes.add_page_bytes(1));
    EXPECT_EQ(bytes.add_page_bytes(1).error().display(), "native archive inspection exceeds 64 MiB metadata budget");

    ListingBudget rows;
    EXPECT_TRUE(rows.add_rows(99'999));
    EXPECT_TRUE(rows.add_rows(1));
    EXPECT_EQ(rows.add_rows(1).error().display(), "native archive inspection exceeds 100000 rows");

    ListingBudget handles;
    ContinuationHandle handle = blank_continuation();
    // The index is spread over two bytes because one byte would repeat after 256 handles and be
    // refused as a repetition too early.
    for (std::uint32_t i = 0; i < kMaxContinuations; ++i) {
        handle[0] = static_cast<std::uint8_t>(i);
        handle[1] = static_cast<std::uint8_t>(i >> 8);
        ASSERT_TRUE(handles.add_continuation(handle)) << i;
    }
    handle[2] = 0;
    EXPECT_EQ(handles.add_continuation(handle).error().display(), "repeated or excessive QSRLSAVF continuation");
    // Excess and repetition share one message. A new budget that holds a single handle shows the
    // repetition without coming near the count.
    ListingBudget repeated;
    EXPECT_TRUE(repeated.add_continuation(handle));
    EXPECT_EQ(repeated.add_continuation(handle).error().display(), "repeated or excessive QSRLSAVF continuation");
}

}  // namespace
