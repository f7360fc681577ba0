// The program metadata and CL symbol requests as they go on the wire, and
// the readers of QZRUCLSP replies and DMPV0100 pages.

#include "zoredidaruv/src/debugger/metadata/debugger_metadata.hpp"
#include "zoredidaruv/src/debugger/metadata/debugger_symbols.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace symbols_test {
namespace {

using namespace zoredidaruv::debugger::metadata;
using namespace zoredidaruv::debugger::metadata::debugger_symbols;
namespace dm = zoredidaruv::debugger::metadata::debugger_metadata;
using Bytes = std::vector<std::uint8_t>;

// Encodes in CCSID 37 and fills with 0x40, the EBCDIC blank: MYLIB at width 10 is five letters and
// five blanks. Text longer than the width is cut.
Bytes ebcdic(std::string_view text, std::size_t width) {
    auto b = zezuz::ccsid::encode(text, 37).value();
    b.resize(width, 0x40);
    return b;
}

// Writes big-endian, so 1024 becomes 00 00 04 00. The buffer grows when the word does not fit,
// which also lets callers append by passing its current size.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

TEST(ProgramMetadata, RequestParameters) {
    const auto pgmi = dm::program_metadata_parameters("MYLIB", "PAYROLL", 1024, dm::ProgramMetadataFormat::ProgramInformation);
    ASSERT_EQ(pgmi.size(), 5u);
    const auto rpii = dm::program_metadata_parameters("MYLIB", "PAYROLL", 65536, dm::ProgramMetadataFormat::ModuleInterfaces);
    // The module interface call has two parameters more, the object type and the module selection,
    // between the qualified name and the error code.
    ASSERT_EQ(rpii.size(), 7u);
    // The receiver is output only: it states its room and sends no data. The next parameter
    // repeats that room, 1024, as a big-endian word.
    EXPECT_EQ(pgmi[0].max_length, 1024u);
    EXPECT_EQ(pgmi[0].usage, 22);
    EXPECT_TRUE(pgmi[0].data.empty());
    EXPECT_EQ(pgmi[1].data, (Bytes{0, 0, 4, 0}));
    EXPECT_EQ(pgmi[2].data, ebcdic("PGMI0100", 8));
    EXPECT_EQ(rpii[2].data, ebcdic("RPII0100", 8));
    // A qualified name is 20 bytes, the object's ten first and the library's ten after them.
    // Swapping the halves would name another object.
    Bytes qualified = ebcdic("PAYROLL", 10);
    auto library = ebcdic("MYLIB", 10);
    qualified.insert(qualified.end(), library.begin(), library.end());
    EXPECT_EQ(pgmi[3].data, qualified);
    EXPECT_EQ(rpii[4].data, ebcdic("*PGM", 10));
    Bytes all = ebcdic("*ALLBNDMOD", 10);
    // *ALLBNDMOD fills its ten bytes exactly, and the library half behind it is sent as ten
    // blanks.
    all.resize(20, 0x40);
    EXPECT_EQ(rpii[5].data, all);
    // The error code is the last parameter of both calls, so it is taken from the back whatever
    // their number. It sends four zero bytes and leaves room for eight.
    for (const auto* call : {&pgmi, &rpii}) {
        const auto& error_code = call->back();
        EXPECT_EQ(error_code.data, Bytes(4, 0));
        EXPECT_EQ(error_code.max_length, 8u);
        EXPECT_EQ(error_code.usage, 33);
    }
}

TEST(ProgramMetadata, PackedDigitsAndUserSpaceHeaders) {
    EXPECT_EQ(dm::packed_from_digits("12345C", 2), (Bytes{0x12, 0x34, 0x5C}));
    // Seven characters make three whole bytes; the 7 left over has no partner and is dropped.
    EXPECT_EQ(dm::packed_from_digits("12345C7", 2), (Bytes{0x12, 0x34, 0x5C}));
    // With 3 as the second argument the pairs at offsets 0, 3 and 6 are taken and the blanks after
    // them are passed over.
    EXPECT_EQ(dm::packed_from_digits("12 34 5C ", 3), (Bytes{0x12, 0x34, 0x5C}));
    EXPECT_EQ(dm::packed_from_digits("000000002500000C", 2), (Bytes{0, 0, 0, 0, 0x25, 0, 0, 0x0C}));
    EXPECT_TRUE(dm::packed_from_digits("", 2).empty());
    Bytes header(192, 0);
    // The used size is the word at offset 104. It counts the 192-byte header itself, so 192 is the
    // smallest value accepted and 191 is refused.
    put32(header, 104, 192);
    EXPECT_EQ(read_receiver_word(header, "QBNLPGMI").value(), 192u);
    put32(header, 104, 191);
    EXPECT_EQ(read_receiver_word(header, "QBNLPGMI").error(), "QBNLPGMI reported invalid used size 191");
    // A buffer shorter than the header is refused for its own length, before the word inside it is
    // believed.
    EXPECT_EQ(read_receiver_word(Bytes(191, 0), "QBNLPGMI").error(),
              "QBNLPGMI user space header is 191 bytes; expected 192");
}

TEST(ClSymbols, DumpParameters) {
    ContinuationHandle handle;
    // Filled with EBCDIC blanks, the handle that dmpv_page below also uses for a page without
    // continuation.
    handle.fill(0x40);
    const auto p = dump_variables_parameters("MYLIB", "MYCL", "SRVPGM", "MOD1", handle);
    ASSERT_EQ(p.size(), 16u);
    Bytes service = ebcdic("QTEDMPV", 10);
    auto qsys = ebcdic("QSYS", 10);
    service.insert(service.end(), qsys.begin(), qsys.end());
    EXPECT_EQ(p[0].data, service);
    auto export_name = zezuz::ccsid::encode("QteDumpModuleVariables", 37).value();
    // The export name ends in a zero byte, so its 22 characters make a length of 23.
    export_name.push_back(0);
    EXPECT_EQ(p[1].data, export_name);
    EXPECT_EQ(p[1].max_length, 23u);
    EXPECT_EQ(p[3].data.size(), 36u);
    EXPECT_EQ(p[4].data, (Bytes{0, 0, 0, 9}));
    // A 16-byte area whose first word states its own size, with the rest zero; error_code("")
    // below builds the same bytes.
    EXPECT_EQ(p[5].data, (Bytes{0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(p[5].usage, 33);
    EXPECT_EQ(p[7].max_length, 65536u);
    EXPECT_EQ(p[7].usage, 22);
    // The receiver's room once more as a word: 00 01 00 00 is 65536, and it has to agree with the
    // maximum length of p[7].
    EXPECT_EQ(p[8].data, (Bytes{0, 1, 0, 0}));
    EXPECT_EQ(p[9].data, ebcdic("DMPV0100", 8));
    EXPECT_EQ(p[11].data, ebcdic("*SRVPGM", 10));
    // The caller gives the object type without its asterisk; the builder adds it and pads to ten
    // bytes.
    EXPECT_EQ(dump_variables_parameters("L", "P", "PGM", "M", handle)[11].data, ebcdic("*PGM", 10));
    EXPECT_EQ(p[12].data, ebcdic("MOD1", 10));
    EXPECT_EQ(p[14].data, Bytes(handle.begin(), handle.end()));
}

// A QZRUCLSP reply with its four output records.
struct Record {
    std::uint16_t usage = 13;
    Bytes data;
    std::uint32_t max_length = 0;  // 0: the slot's own
};

// Builds a 24-byte header and then the records. Each record starts with 12 bytes: its length in
// four, two fixed bytes, the maximum length in four and the usage in two. The data follows.
Bytes symbol_reply(std::vector<Record> records) {
    // The maximum lengths by slot: error code, a single word, the receiver, error code.
    const std::uint32_t lengths[4] = {16, 4, 65536, 16};
    Bytes b(24, 0);
    b[18] = 0x80;
    b[19] = 0x03;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        const std::size_t at = b.size();
        // The record length includes its own 12 bytes, so 16 bytes of data give 28.
        put32(b, at, static_cast<std::uint32_t>(12 + r.data.size()));
        b.push_back(0x11);
        b.push_back(0x03);
        put32(b, at + 6, r.max_length ? r.max_length : lengths[i % 4]);
        b.push_back(static_cast<std::uint8_t>(r.usage >> 8));
        b.push_back(static_cast<std::uint8_t>(r.usage));
        b.insert(b.end(), r.data.begin(), r.data.end());
    }
    return b;
}

// The second word tells whether there is an exception: 0 without one, 16 with one, and then the
// identifier starts at offset 8. The result is 16 bytes either way, filled with zeros.
Bytes error_code(std::string_view id) {
    Bytes b{0, 0, 0, 16};
    put32(b, 4, id.empty() ? 0 : 16);
    if (!id.empty()) {
        auto e = zezuz::ccsid::encode(id, 37).value();
        b.insert(b.end(), e.begin(), e.end());
    }
    b.resize(16, 0);
    return b;
}

// The order must match the maximum lengths in symbol_reply. Tests vary only the receiver and
// change single records afterwards.
std::vector<Record> ok_records(Record receiver) {
    return {{13, error_code("")}, {12, {}}, std::move(receiver), {13, error_code("")}};
}

// A good reply is reduced to its size and first byte, enough to tell an expanded receiver from a
// shortened one.
std::string reply_outcome(const Bytes& reply) {
    auto r = parse_symbol_reply(reply);
    if (!r) return r.error().display();
    return "size " + std::to_string(r->size()) + " first " + std::to_string((*r)[0]);
}

// In the first reply 07 08 are two plain bytes and 7F FF is a count of 32767. Two bytes repeated
// that often are 65534, and with the plain two they fill the 65536 of the receiver exactly.
TEST(ClSymbols, SymbolReplies) {
    // Usage 22 is run-length expanded (0x1B, two bytes, a count of their repeats) to the slot's length.
    EXPECT_EQ(reply_outcome(symbol_reply(ok_records({22, {0x07, 0x08, 0x1B, 0x00, 0x00, 0x7F, 0xFF}}))),
              "size 65536 first 7");
    // Usage 12 carries its data plain. One byte is enough: the receiver is still brought to its
    // full 65536.
    EXPECT_EQ(reply_outcome(symbol_reply(ok_records({12, {0x09}}))), "size 65536 first 9");
    struct Case {
        std::string_view what;
        Bytes reply;
        std::string_view error;
    };
    // A valid set that is copied for each case and spoiled in one place, so the error can come
    // only from that place.
    auto records = ok_records({12, {0x09}});
    auto usage14 = records;
    usage14[0].usage = 14;
    auto wrong_length = records;
    wrong_length[1].max_length = 8;
    auto oversized = records;
    // Five bytes in a slot whose maximum is four.
    oversized[1].data = Bytes(5, 1);
    auto host_error = records;
    // The last slot holds the called procedure's own error, which is reported by its identifier
    // alone.
    host_error[3].data = error_code("CPF9801");
    auto odd_error = records;
    // Too short and in lower case for a message identifier, so it is reported as invalid and its
    // text is not passed on.
    odd_error[0].data = error_code("cpf98");
    auto trailing = symbol_reply(records);
    trailing.push_back(0);
    auto refused = symbol_reply(records);
    // The low byte of the return code in the header. It becomes the 0x0001 of the message, and the
    // records behind it are not used.
    refused[21] = 1;
    // With three records the reader looks for the fourth one's length right behind them: 24 for
    // the header, then 28, 12 and 13, which is the offset 77 in the message.
    const Case cases[] = {
        {"usage 14", symbol_reply(usage14), "unsupported symbol output usage 14 in slot 0"},
        {"a wrong maximum length", symbol_reply(wrong_length), "invalid symbol output parameter"},
        {"oversized", symbol_reply(oversized), "oversized symbol output"},
        {"trailing bytes", trailing, "trailing symbol output"},
        {"three records", symbol_reply({records[0], records[1], records[2]}), "missing 32-bit value at offset 77"},
        {"the procedure's exception", symbol_reply(host_error), "CPF9801"},
        {"an unreadable exception", symbol_reply(odd_error), "invalid symbol API error"},
        {"a refused call", refused, "read CL symbol names failed with 0x0001"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_outcome(c.reply), c.error) << c.what;
}

// A DMPV0100 page of names-only sections (kind 0) and kind-2 sections.
struct Section {
    std::uint32_t kind = 0;
    std::string name;
};

// Lays out a 48-byte header, the sections one behind the other and an optional tail. Offsets
// inside a section count from the start of the page and not from the section.
Bytes dmpv_page(std::string_view library, const std::vector<Section>& sections, std::size_t tail = 0,
                std::optional<Bytes> continuation = std::nullopt) {
    Bytes b(48, 0);
    put32(b, 8, static_cast<std::uint32_t>(sections.size()));
    auto lib = ebcdic(library, 10);
    std::copy(lib.begin(), lib.end(), b.begin() + 12);
    // Sixteen blanks stand for no continuation.
    auto handle = continuation.value_or(Bytes(16, 0x40));
    std::copy(handle.begin(), handle.end(), b.begin() + 32);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::size_t t = b.size();
        const std::size_t header = sections[i].kind == 0 ? 56 : 24;
        auto name = zezuz::ccsid::encode(sections[i].name, 37).value();
        std::size_t length = header + name.size();
        // Rounds up to a multiple of 16, so &CUST with its 56-byte header goes from 61 to 64.
        length = (length + 15) / 16 * 16;
        b.resize(t + length, 0);
        put32(b, t, static_cast<std::uint32_t>(length));
        // The last section has 0 here, which ends the chain; the others point to the byte right
        // behind them.
        put32(b, t + 4, i + 1 == sections.size() ? 0 : static_cast<std::uint32_t>(t + length));
        put32(b, t + 8, sections[i].kind);
        // The place of the name's offset and length depends on the kind. In a first section of
        // kind 0 the name starts at 48 + 56 = 104.
        put32(b, t + (sections[i].kind == 0 ? 28 : 16), static_cast<std::uint32_t>(t + header));
        put32(b, t + (sections[i].kind == 0 ? 32 : 20), static_cast<std::uint32_t>(name.size()));
        std::copy(name.begin(), name.end(), b.begin() + static_cast<std::ptrdiff_t>(t + header));
    }
    b.resize(b.size() + tail, 0);
    // Written last, because the tail counts too. The two words are equal when the page holds
    // everything there is.
    put32(b, 0, static_cast<std::uint32_t>(b.size()));
    put32(b, 4, static_cast<std::uint32_t>(b.size()));
    return b;
}

// Gives the names joined by blanks or the error text. A page without names gives an empty string,
// which is a success.
std::string page_outcome(const Bytes& page, std::string_view library = "MYLIB") {
    auto r = parse_dmpv_page(page, library, 37);
    if (!r) return r.error().display();
    std::string out;
    for (const auto& n : r->names) out += (out.empty() ? "" : " ") + n;
    return out;
}

TEST(ClSymbols, DmpvPages) {
    // The kind-2 section in the middle is walked over and its name left out.
    EXPECT_EQ(page_outcome(dmpv_page("MYLIB", {{0, "&CUST"}, {2, "X"}, {0, "&OK_1"}})), "&CUST &OK_1");
    EXPECT_EQ(page_outcome(dmpv_page("MYLIB", {})), "");
    // Sixteen bytes behind the last section are tolerated; the table below shows that 17 are not.
    EXPECT_EQ(page_outcome(dmpv_page("MYLIB", {{0, "&A"}}, 16)), "&A");
    EXPECT_EQ(page_outcome(dmpv_page("LIBX", {{0, "&A"}}), "LIBX"), "&A");
    struct Case {
        std::string_view what;
        Bytes page;
        std::string_view error;
    };
    auto incomplete = dmpv_page("MYLIB", {{0, "&A"}});
    // More is available than the page returned, yet the handle is blank, so the rest could never
    // be fetched.
    put32(incomplete, 4, 70000);
    auto values = dmpv_page("MYLIB", {{0, "&A"}});
    put32(values, 48 + 36, 1);
    auto unaligned = dmpv_page("MYLIB", {{0, "&A"}, {0, "&B"}});
    // Offset 52 is the next-section word of the first section. The right value is 112; 120 is no
    // multiple of 16.
    put32(unaligned, 52, 48 + 64 + 8);
    auto odd_kind = dmpv_page("MYLIB", {{0, "&A"}});
    put32(odd_kind, 56, 3);
    auto leftover = dmpv_page("MYLIB", {});
    // Sixteen bytes with no section to own them. Both size words are raised to 64 as well, so that
    // the size itself is not what gets refused.
    leftover.resize(64, 0);
    put32(leftover, 0, 64);
    put32(leftover, 4, 64);
    auto name_range = dmpv_page("MYLIB", {{0, "&A"}});
    // The name is moved to 88, which lies inside the section header that runs up to 104.
    put32(name_range, 48 + 28, 48 + 40);
    const Case cases[] = {
        {"short", Bytes(47, 0), "short DMPV header"},
        {"another library", dmpv_page("OTHER", {{0, "&A"}}), "DMPV library identity mismatch"},
        {"incomplete without continuation", incomplete, "incomplete DMPV without continuation"},
        {"values in a names-only section", values, "names-only DMPV unexpectedly contains values"},
        {"a digit after the ampersand", dmpv_page("MYLIB", {{0, "&1A"}}), "invalid or duplicate CL symbol"},
        {"no ampersand", dmpv_page("MYLIB", {{0, "AB"}}), "CL symbol lacks native identifier prefix"},
        {"twice on a page", dmpv_page("MYLIB", {{0, "&A"}, {0, "&A"}}), "invalid or duplicate CL symbol"},
        {"17 bytes after the last section", dmpv_page("MYLIB", {{0, "&A"}}, 17), "DMPV section count mismatch"},
        {"an unaligned next section", unaligned, "invalid DMPV next section"},
        {"an unknown kind", odd_kind, "unsupported DMPV variable section"},
        {"data without sections", leftover, "unaccounted DMPV data"},
        {"a name inside the header", name_range, "invalid DMPV name range"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_outcome(c.page), c.error) << c.what;
    std::vector<Section> many;
    // All 65 names differ and the page stays far below 65536 bytes, so only their number can be
    // refused.
    for (int i = 0; i < 65; ++i) many.push_back({0, "&V" + std::to_string(i)});
    EXPECT_EQ(page_outcome(dmpv_page("MYLIB", many)), "CL symbol count exceeds limit");
}

TEST(ClSymbols, NamesFollowTheClRule) {
    EXPECT_TRUE(is_cl_name("OK_1"));
    // These three characters count as letters, even in first place.
    EXPECT_TRUE(is_cl_name("#$@"));
    EXPECT_FALSE(is_cl_name(""));
    EXPECT_FALSE(is_cl_name("lower"));
    // Eleven characters, one more than a CL name may have.
    EXPECT_FALSE(is_cl_name("ELEVENCHARS"));
}

}  // namespace
}  // namespace symbols_test
