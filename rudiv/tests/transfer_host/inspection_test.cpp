// Save-file inspection: the acceptance rules over the three listing levels,
// and a listing's budgets (rows, page bytes, continuation handles) with pages
// laid out by the test's own encoder, served through the native command gate
// of a real endpoint.

#include "endpoints.hpp"

#include "rudiv/src/transfer/import/inspection.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace transfer_host_test {
namespace {

using namespace rudiv::transfer;
using namespace rudiv::transfer::inspection;
using rudiv::testing::run;

// CCSID 37 for the characters the listings use.
std::uint8_t ebcdic(char c) {
    // EBCDIC letters do not form one run: each case is split into three blocks with gaps between
    // them, so each block needs its own base. 'I' ends at 0xC9 while 'J' starts at 0xD1, and 'S'
    // starts at 0xE2; a single subtraction from 'A' would give wrong bytes from 'J' onward.
    if (c >= 'A' && c <= 'I') return static_cast<std::uint8_t>(0xC1 + (c - 'A'));
    if (c >= 'J' && c <= 'R') return static_cast<std::uint8_t>(0xD1 + (c - 'J'));
    if (c >= 'S' && c <= 'Z') return static_cast<std::uint8_t>(0xE2 + (c - 'S'));
    if (c >= 'a' && c <= 'i') return static_cast<std::uint8_t>(0x81 + (c - 'a'));
    if (c >= 'j' && c <= 'r') return static_cast<std::uint8_t>(0x91 + (c - 'j'));
    if (c >= 's' && c <= 'z') return static_cast<std::uint8_t>(0xA2 + (c - 's'));
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(0xF0 + (c - '0'));
    switch (c) {
    case '*': return 0x5C;
    case ' ': return 0x40;
    case '.': return 0x4B;
    case '/': return 0x61;
    case '#': return 0x7B;
    // ADD_FAILURE is non-fatal, so the test runs on with the substitute byte but is still reported
    // as failed. A new character in the test data therefore needs a case here first.
    default: ADD_FAILURE() << "no EBCDIC for " << c; return 0x6F;
    }
}

// Fills a fixed-width field: short text is padded with EBCDIC blanks (0x40) and text longer than
// the width is cut without notice. The buffer must already reach at + width, because indexing is
// unchecked.
void put_text(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width, std::string_view text) {
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = ebcdic(i < text.size() ? text[i] : ' ');
}

// Writes the number big-endian whatever the byte order of the test machine: 37 becomes 00 00 00
// 25.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The defaults describe the default Listing: its three objects and two members must agree with the
// counts here, or the baseline stops being acceptable.
struct Save {
    std::string library = "MYLIB";
    std::string command = "SAVLIB";
    std::uint32_t asp = 1;
    std::uint32_t objects = 3;
    std::string release = "V7R4M0";
    std::uint32_t members = 2;
    std::uint32_t spooled = 0;
};
// Listing initialises this by position, so reordering the fields would silently move values, as
// nearly all of them are strings.
struct Object {
    std::string name;
    std::string type;
    std::string attribute;
    std::string library = "MYLIB";
    std::string saved = "1";
    std::string owner = "QPGMR";
    std::string text;
};
struct Member {
    std::string file;
    std::string member;
    std::string attribute = "PF";
    // The number of members in the file, repeated in the row of each of its members, not a count
    // belonging to this one member.
    std::uint32_t count = 2;
    std::string library = "MYLIB";
};

// Offsets are zero-based within a 102-byte row, and bytes not written here stay binary zero. The
// 37 returned with the bytes is the CCSID that ebcdic() encodes for, so the two must change
// together.
SaveFileRow row_of(const Save& s) {
    std::vector<std::uint8_t> b(102, 0);
    put_text(b, 0, 10, s.library);
    put_text(b, 10, 10, s.command);
    put_u32(b, 28, s.asp);
    put_u32(b, 36, s.objects);
    put_text(b, 54, 6, s.release);
    put_u32(b, 84, s.members);
    put_u32(b, 88, s.spooled);
    return {b, 37};
}
SaveFileRow row_of(const Object& o) {
    std::vector<std::uint8_t> b(214, 0);
    put_text(b, 0, 10, o.name);
    put_text(b, 10, 10, o.library);
    put_text(b, 20, 10, o.type);
    put_text(b, 30, 10, o.attribute);
    // Object has no field for this value, so no case can vary it; each object row carries 1.
    put_u32(b, 56, 1);
    put_text(b, 60, 1, o.saved);
    put_text(b, 61, 10, o.owner);
    put_text(b, 154, 50, o.text);
    return {b, 37};
}
SaveFileRow row_of(const Member& m) {
    std::vector<std::uint8_t> b(52, 0);
    put_text(b, 0, 10, m.file);
    put_text(b, 10, 10, m.library);
    put_text(b, 20, 10, m.member);
    put_text(b, 30, 10, m.attribute);
    put_u32(b, 48, m.count);
    return {b, 37};
}

// The baseline that the acceptance rules must pass. It includes a library definition row, a name
// with a period and a member name with a blank and lowercase letters, so these less usual forms
// are covered by the success checks.
struct Listing {
    std::vector<Save> saves = {Save{}};
    std::vector<Object> objects = {{"MYLIB", "*LIB", "PROD"},
                                   {"QRPGLESRC", "*FILE", "PF", "MYLIB", "1", "QPGMR", "Sales data"},
                                   {"PAY.ROLL", "*PGM", "RPGLE"}};
    std::vector<Member> members = {{"QRPGLESRC", "HELLO"}, {"QRPGLESRC", "low er"}};
};

// Encodes the listing into rows and reduces the outcome to one string. A listing that is wrongly
// accepted shows up as "<ok>" in the comparison instead of an access to a missing error.
std::string accept_error(const Listing& l) {
    std::vector<SaveFileRow> saves, objects, members;
    for (const auto& s : l.saves) saves.push_back(row_of(s));
    for (const auto& o : l.objects) objects.push_back(row_of(o));
    for (const auto& m : l.members) members.push_back(row_of(m));
    const auto checked = check_native_save(saves, objects, members);
    return checked ? std::string("<ok>") : checked.error().display();
}

TEST(TransferAcceptance, OneSaveOfOneOrdinaryLibraryWithConsistentContents) {
    Listing good;
    std::vector<SaveFileRow> saves{row_of(good.saves[0])}, objects, members;
    for (const auto& o : good.objects) objects.push_back(row_of(o));
    for (const auto& m : good.members) members.push_back(row_of(m));
    const auto checked = check_native_save(saves, objects, members);
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(checked->library, "MYLIB");
    EXPECT_EQ(checked->release, "V7R4M0");
    ASSERT_EQ(checked->objects.size(), 3u);
    EXPECT_EQ(checked->objects[1].text, "Sales data");
    // The third field is the member name, which is empty for a whole object.
    EXPECT_EQ(checked->objects[2].identity, (LibraryObject{"PAY.ROLL", "*PGM", "", "RPGLE"}));
    ASSERT_EQ(checked->members.size(), 2u);
    // The member row holds no object type, so "*FILE" is supplied by the check, and the blank
    // inside the name has to survive decoding.
    EXPECT_EQ(checked->members[1], (LibraryObject{"QRPGLESRC", "*FILE", "low er", "PF"}));

    using Change = std::function<void(Listing&)>;
    const std::string unexpected = "native archive contains unexpected, duplicate or unsaved object data";
    // Each change breaks one rule and leaves the rest consistent, so the expected message can come
    // only from that rule. Removing the library definition, for example, also lowers the saved
    // object count to 2; otherwise the count alone would explain the error. Likewise, one member
    // count of 3 contradicts its sibling, while two counts of 3 agree with each other but not with
    // the two rows present.
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](Listing& l) { l.saves.push_back(Save{}); }, "archive must contain exactly one library save"},
        {[](Listing& l) { l.saves.clear(); }, "archive must contain exactly one library save"},
        {[](Listing& l) { l.saves[0].library = "QSYS"; }, "system source library is unsupported"},
        {[](Listing& l) { l.saves[0].library = "mylib"; }, "noncanonical native saved name"},
        {[](Listing& l) { l.saves[0].library = "1LIB"; }, "invalid native saved name"},
        {[](Listing& l) { l.saves[0].command = "SAVCHGOBJ"; }, "unsupported native save command, ASP or spooled contents"},
        {[](Listing& l) { l.saves[0].asp = 2; }, "unsupported native save command, ASP or spooled contents"},
        {[](Listing& l) { l.saves[0].spooled = 1; }, "unsupported native save command, ASP or spooled contents"},
        {[](Listing& l) { l.saves[0].release = "V7R4  "; }, "invalid native saved release"},
        {[](Listing& l) { l.objects.erase(l.objects.begin()), l.saves[0].objects = 2; },
         "native saved object count or library definition differs"},
        {[](Listing& l) { l.saves[0].command = "SAVOBJ"; }, unexpected},
        {[](Listing& l) { l.objects[0].name = "OTHER"; }, unexpected},
        {[](Listing& l) { l.objects[2].saved = "0"; }, unexpected},
        {[](Listing& l) { l.objects[2].type = "*USRPRF"; }, unexpected},
        {[](Listing& l) { l.objects[2] = l.objects[1]; }, unexpected},
        {[](Listing& l) { l.objects[2].library = "ELSE"; }, unexpected},
        {[](Listing& l) { l.objects[2].type = "PGM"; }, "invalid native object type"},
        {[](Listing& l) { l.objects[2].owner = "qpgmr"; }, "noncanonical native saved name"},
        {[](Listing& l) { l.saves[0].objects = 4; }, "native saved object count or library definition differs"},
        {[](Listing& l) { l.members[0].file = "NOFILE"; }, "native member has no saved file"},
        {[](Listing& l) { l.members[0].attribute = "LF"; }, "native saved member identity or attribute differs"},
        {[](Listing& l) { l.members[1].member = "HELLO"; }, "native saved member identity or attribute differs"},
        {[](Listing& l) { l.members[0].member = ""; }, "invalid native saved member identity"},
        {[](Listing& l) { l.members[1].count = 3; }, "inconsistent native saved member counts"},
        {[](Listing& l) { l.members[0].count = l.members[1].count = 3; }, "native saved member count differs"},
        {[](Listing& l) { l.saves[0].members = 3; }, "native saved member count differs"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // A fresh listing for each case keeps one change from leaking into the next.
        Listing listing;
        cases[i].first(listing);
        EXPECT_EQ(accept_error(listing), cases[i].second);
    }
    // Exactly ten characters with an inner blank is the longest accepted form; eleven characters,
    // a trailing blank or a control character is refused.
    EXPECT_TRUE(is_native_member_name("abcde fghi"));
    EXPECT_FALSE(is_native_member_name("abcdefghijk"));
    EXPECT_FALSE(is_native_member_name("AB "));
    EXPECT_FALSE(is_native_member_name("A\x01"));
    EXPECT_TRUE(is_native_member_name("\xC3\x86\xC3\x98\xC3\x85"));  // national letters count as one each
}

// Pages of one format, laid out as the host's list API leaves them.
std::vector<std::uint8_t> page(std::string_view format, std::uint32_t entries, std::uint32_t entry_size,
                               std::uint8_t handle_byte, std::size_t padding = 0) {
    // The list starts right after the 36-byte handle at 336. The sections adjoin: 192 + 104 = 296
    // and 296 + 76 = 372, so moving one means changing its neighbours too.
    const std::uint32_t list_offset = 372;
    std::vector<std::uint8_t> p(list_offset + entries * entry_size + padding, 0);
    // 0x40 is the EBCDIC blank, so an all-blank handle marks the last page and goes with 'C'; any
    // other handle byte goes with 'P'.
    p[103] = ebcdic(handle_byte == 0x40 ? 'C' : 'P');
    // The total size includes the padding, while the list size below does not. That lets a case
    // grow a page's bytes without adding rows.
    put_u32(p, 104, static_cast<std::uint32_t>(p.size()));
    put_u32(p, 108, 192);
    put_u32(p, 112, 104);
    put_u32(p, 116, 296);
    put_u32(p, 120, 76);
    put_u32(p, 124, list_offset);
    put_u32(p, 128, entries * entry_size);
    put_u32(p, 132, entries);
    put_u32(p, 136, entry_size);
    put_u32(p, 140, 37);
    put_text(p, 212, 8, format);
    put_text(p, 220, 10, "IRARCHIVE");
    put_text(p, 230, 10, "QTEMP");
    put_text(p, 240, 10, "*ALL");
    put_text(p, 250, 10, "*ALL");
    put_text(p, 316, 10, "IRARCHIVE");
    put_text(p, 326, 10, "QTEMP");
    std::memset(p.data() + 336, handle_byte, 36);
    return p;
}

class ListingBudgets : public rudiv::testing::SimSuite<ListingBudgets> {
public:
    static boost::json::object host_config() { return {}; }
};

struct BudgetCase {
    std::string what;
    // The page for the n-th call (from 0) and the handle it was asked with.
    std::function<std::vector<std::uint8_t>(std::size_t call, const ContinuationHandle&)> pages;
    // Empty means that the listing is expected to succeed.
    std::string error;
    // Includes the call whose page triggers the refusal, so it pins down exactly where the listing
    // stops.
    std::size_t calls;
};

TEST_F(ListingBudgets, ListingsStopAtTheirBudgets) {
    // A page whose handle encodes the call number in its first bytes.
    const auto varied = [](std::size_t call, std::uint32_t entries, std::size_t padding) {
        auto p = page("SAVF0300", entries, 52, 0x01, padding);
        // Low byte first, then the high byte with 0x10 set: call 258 gives 02 11. The calls used
        // here stay below 4096, so that bit hides nothing and each number yields a distinct
        // handle. The remaining 0x01 bytes keep the handle from ever being all blank.
        p[336] = static_cast<std::uint8_t>(call & 0xFF);
        p[337] = static_cast<std::uint8_t>((call >> 8) | 0x10);
        return p;
    };
    // Row and handle cases use small enough pages to stay clear of the byte budget. In the byte
    // case each page is padded to exactly 16,000,000 bytes: four make 64,000,000, still under
    // 67,108,864, and the fifth passes it. In the repeat case the handles run 0, 1, 0, so the
    // third call is refused.
    const std::vector<BudgetCase> cases = {
        {"1,024 handles are followed",
         [&](std::size_t call, const ContinuationHandle&) {
             // Calls 0 to 1023 each hand out a new handle, and call 1024 ends the list with a
             // blank one, which makes 1,025 calls.
             return call < 1024 ? varied(call, 1, 0) : page("SAVF0300", 0, 52, 0x40);
         },
         "", 1025},
        {"the 1,025th handle is refused",
         [&](std::size_t call, const ContinuationHandle&) { return varied(call, 1, 0); },
         "repeated or excessive QSRLSAVF continuation", 1025},
        {"a repeated handle is refused",
         [&](std::size_t call, const ContinuationHandle&) { return varied(call % 2, 1, 0); },
         "repeated or excessive QSRLSAVF continuation", 3},
        {"100,000 rows are accepted",
         [&](std::size_t call, const ContinuationHandle&) {
             // 60,000 + 40,000 lands exactly on the limit, and splitting the rows over two pages
             // shows that the total is carried across pages.
             return call == 0 ? varied(0, 60'000, 0) : page("SAVF0300", 40'000, 52, 0x40);
         },
         "", 2},
        {"100,001 rows are refused",
         [&](std::size_t call, const ContinuationHandle&) {
             return call == 0 ? varied(0, 60'000, 0) : page("SAVF0300", 40'001, 52, 0x40);
         },
         "native archive inspection exceeds 100000 rows", 2},
        {"64 MiB of pages are refused",
         [&](std::size_t call, const ContinuationHandle&) { return varied(call, 1, 16'000'000 - 372 - 52); },
         "native archive inspection exceeds 64 MiB metadata budget", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
        std::size_t calls = 0;
        // The first request must carry the blank handle; after that, each request must carry the
        // one from the page before.
        ContinuationHandle expected_handle = blank_continuation();
        bool handles_followed = true;
        // The coroutine reaches the counters through this closure's reference captures, so the
        // closure is a named local that outlives the run() call below.
        const PageSource source = [&](rudiv::qsys::CommandSession&, std::string save_file, std::string format,
                                      ContinuationHandle handle)
            -> base::async::Awaitable<zezuz::Result<std::vector<std::uint8_t>>> {
            // The flag is sticky, so one wrong request fails the case even if later ones are
            // right. The comparison has to come before expected_handle is overwritten below.
            handles_followed = handles_followed && handle == expected_handle && save_file == "IRARCHIVE" &&
                               format == "SAVF0300";
            auto p = c.pages(calls++, handle);
            std::memcpy(expected_handle.data(), p.data() + 336, 36);
            co_return p;
        };
        const auto rows = run(list_format_pages(endpoint, new_cancel_flag(), kMemberLevel, source));
        // Checked before the ASSERTs, which leave the whole test on failure, so the call count is
        // still reported for a case with the wrong outcome.
        EXPECT_EQ(calls, c.calls);
        EXPECT_TRUE(handles_followed);
        if (c.error.empty()) {
            ASSERT_TRUE(rows) << rows.error().display();
        } else {
            ASSERT_FALSE(rows);
            EXPECT_EQ(rows.error().display(), c.error);
        }
    }
}

}  // namespace
}  // namespace transfer_host_test
