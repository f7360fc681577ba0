// Member verification exports: the query and the strict reader of its text,
// the evidence estimate and the names of member publication. Export texts are
// written here with the test's own encoder.

#include "rudiv/src/transfer/members.hpp"
#include "rudiv/src/transfer/members/creation.hpp"
#include "rudiv/src/transfer/members/verification.hpp"

#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rudiv::transfer;
using namespace rudiv::transfer::members;
namespace qsys = rudiv::qsys;

// Uppercase digits, as in the export lines the tests write; the reader takes lowercase too, which
// one test checks on its own.
std::string hex(const std::vector<std::uint8_t>& bytes) { return base::to_hex(bytes, base::HexCase::Upper); }

// Bytes wrap at 256. The step of 7 is odd, so all 256 values occur before the sequence repeats,
// and the seed sets records apart.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// The export of records (rrn, data) as the host writes it: data in chunks of
// 4096 bytes, the first on the R line.
std::string export_text(const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& records,
                        const std::string& eol = "\n") {
    std::string text = "H|" + std::to_string(records.size()) + eol;
    for (const auto& [rrn, data] : records) {
        const std::size_t first = std::min<std::size_t>(data.size(), 4096);
        text += "R|" + std::to_string(rrn) + "|0000100F|0251218F|" +
                hex({data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first)}) + eol;
        // Starts at 4096 because the R line already holds the first chunk. Data of exactly 4096
        // bytes therefore gives no C line, 4097 bytes give one with a single byte, and 32768 give
        // seven.
        for (std::size_t at = 4096; at < data.size(); at += 4096) {
            const std::size_t end = std::min(data.size(), at + 4096);
            text += "C|" + std::to_string(rrn) + "|" +
                    hex({data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(end)}) +
                    eol;
        }
    }
    return text + "T|" + std::to_string(records.size()) + eol;
}

std::string error_of(std::string_view text) {
    const auto read = verify_member_export(text);
    return read ? std::string("<ok>") : read.error().display();
}

TEST(TransferMemberExport, RecordsOfEveryLengthReadBackExactly) {
    // The lengths sit on the edges of the chunking, including an empty record. The record numbers
    // have gaps: they have to rise but need not be consecutive.
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> records = {
        {1, pattern(80, 1)}, {2, {}}, {5, pattern(4096, 2)}, {9, pattern(4097, 3)}, {10, pattern(32768, 4)}};
    for (const std::string eol : {"\n", "\r\n"}) {
        const auto read = verify_member_export(export_text(records, eol));
        ASSERT_TRUE(read) << read.error().display();
        ASSERT_EQ(read->size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ((*read)[i].data, records[i].second) << i;
            EXPECT_EQ((*read)[i].sequence, "0000100F");
            EXPECT_EQ((*read)[i].date, "0251218F");
        }
    }
    // The trailer is valid without a line end after it. Zero records still need both the header
    // and the trailer.
    const auto empty = verify_member_export("H|0\nT|0");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(verify_member_export("H|1\nR|1|0a|0b|ff\nT|1\n"));  // lower-case hex
}

TEST(TransferMemberExport, DeviationsAreRefused) {
    const std::string ok_record = "R|1|01|02|C1C2";
    // The trailer is compared as text and the header is read as a number: H|+1 passes, T|+1 and
    // T|01 do not. Seven C lines are the most one record may have, which with its R line makes 8 *
    // 4096 = 32768 bytes; the eighth is refused. Short chunks are accepted, as the passing row
    // with seven one-byte C lines shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "member verification header missing"},
        {"X|1\n", "member verification header missing"},
        {"H|-1\nT|-1\n", "member verification header missing"},
        {"H|2\n" + ok_record + "\n", "member verification export is truncated"},
        {"H|1\nR|1|01|02\nT|1\n", "malformed member verification record"},
        {"H|1\nX|1|01|02|03\nT|1\n", "malformed member verification record"},
        {"H|1\nR|x|01|02|03\nT|1\n", "invalid member verification record number"},
        {"H|1\nR|0|01|02|03\nT|1\n", "member verification record order differs"},
        {"H|2\nR|3|01|02|03\nR|3|01|02|03\nT|2\n", "member verification record order differs"},
        {"H|1\nR|1|1|02|03\nT|1\n", "member verification contains invalid hex"},
        {"H|1\nR|1|01|02|0G\nT|1\n", "member verification contains invalid hex"},
        {"H|1\nR|1||02|03\nT|1\n", "member verification numeric fields are missing"},
        {"H|1\nR|1|01||03\nT|1\n", "member verification numeric fields are missing"},
        {"H|1\nR|1|01|02|\nT|1\n", "<ok>"},
        {"H|1\n" + ok_record + "\nC|2|00\nT|1\n", "member continuation identity differs"},
        {"H|1\n" + ok_record + "\nC|1|00|00\nT|1\n", "member continuation identity differs"},
        {"H|1\n" + ok_record + "\nC|1|00\nC|1|00\nC|1|00\nC|1|00\nC|1|00\nC|1|00\nC|1|00\nT|1\n", "<ok>"},
        {"H|1\n" + ok_record + "\nC|1|00\nC|1|00\nC|1|00\nC|1|00\nC|1|00\nC|1|00\nC|1|00\nC|1|00\nT|1\n",
         "member continuation identity differs"},
        {"H|1\n" + ok_record + "\nT|1\n\n", "member verification trailer differs"},
        {"H|1\n" + ok_record + "\nT|+1\n", "member verification trailer differs"},
        {"H|1\n" + ok_record + "\nT|01\n", "member verification trailer differs"},
        {"H|1\n" + ok_record + "\nT|1\nT|1\n", "member verification trailer differs"},
        {"H|1\n" + ok_record + "\n", "member verification trailer differs"},
        {"H|+1\n" + ok_record + "\nT|1\n", "<ok>"},
        {"H|1\n" + ok_record + "\nT|1\xFF", "member verification export is not UTF-8"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_of(text), error);
    }
}

TEST(TransferMemberExport, QueryHasOneContinuationPerFurtherChunk) {
    // Counts the C branches of the query by their quoted prefix, which occurs once in each of
    // them.
    const auto continuations = [](std::uint32_t width) {
        const std::string sql = verification_export_sql("IMABCDEF12", width);
        std::size_t n = 0;
        for (auto at = sql.find("'C|'"); at != std::string::npos; at = sql.find("'C|'", at + 1)) {
            ++n;
        }
        return n;
    };
    // The first 4096 bytes come with the R line, and every started chunk after that needs a
    // branch: 8192 still takes one, 8193 takes two. Width 0 gives none and does not underflow.
    EXPECT_EQ(continuations(0), 0u);
    EXPECT_EQ(continuations(80), 0u);
    EXPECT_EQ(continuations(4108), 1u);
    EXPECT_EQ(continuations(8192), 1u);
    EXPECT_EQ(continuations(8193), 2u);
    const std::string sql = verification_export_sql("IMABCDEF12", 4108);
    // The sort key gives each record a block of 64 numbers, so its chunks stay together and in
    // order after the union. A chunk of 4096 bytes becomes 8192 hex digits, which fits
    // VARCHAR(9000) together with the prefix.
    EXPECT_NE(sql.find("SELECT BIGINT(RRN(A))*64+1, CAST('C|' CONCAT VARCHAR(RRN(A)) CONCAT '|' CONCAT "
                       "HEX(SUBSTR(SRCDTA, 4097, MIN(4096, LENGTH(SRCDTA)-4096))) AS VARCHAR(9000) CCSID 1208) FROM "
                       "QTEMP.IMABCDEF12 A WHERE LENGTH(SRCDTA)>4096"),
              std::string::npos);
    EXPECT_TRUE(sql.starts_with("SELECT L FROM (SELECT BIGINT(0) K, CAST('H|' CONCAT VARCHAR(COUNT(*)) AS "
                                "VARCHAR(9000) CCSID 1208) L FROM QTEMP.IMABCDEF12 UNION ALL "));
    // The trailer key is 64 * 2^32, above the key of each record whose number is below 2^32, so
    // the trailer sorts last. The header has key 0 and sorts first.
    EXPECT_TRUE(sql.ends_with("SELECT BIGINT(274877906944), CAST('T|' CONCAT VARCHAR(COUNT(*)) AS VARCHAR(9000) "
                              "CCSID 1208) FROM QTEMP.IMABCDEF12) X ORDER BY K"));
    // IM and the first eight characters in upper case, ten in all; the rest of the token is
    // dropped, so tokens that differ only there share an alias.
    EXPECT_EQ(verification_alias("0a1b2c3d4e5f"), "IM0A1B2C3D");
}

TEST(TransferMemberExport, EvidenceBudgetAndPublicationNames) {
    ExportRequest request{"SRC", "*CURRENT", LibrarySelection{}, 1};
    // 3 and 8 are the lengths of SRC and *CURRENT: each character counts six bytes on top of the
    // fixed amounts, which gives 2242 here.
    EXPECT_EQ(evidence_estimate(request, {}, {}), 2048u + 128 + 6 * (3 + 8));
    const std::set<LibraryObject> inventory = {{"A", "*FILE", "M", "PF"}};
    // The row adds 128 and six bytes for each of the nine characters in A, *FILE, M and PF, so 182
    // more.
    EXPECT_EQ(evidence_estimate(request, inventory, {}), 2048u + 128 + 6 * (3 + 8) + 128 + 6 * (1 + 5 + 1 + 2));
    // One item (counted twice) and one owner entry whose name brings the
    // estimate to exactly 7 MiB: 2176 + 66 + 2 * (128 + 30) + 128 + 6 * (n + 2).
    request.selection = ObjectItems{{{"X", "*PGM", ""}}};
    // Worked out: 2176 + 66 + 316 + 128 = 2686, and 6 * (1222889 + 2) = 7337346; together 7340032,
    // which is 7 * 1024 * 1024. Any change to the formula has to recompute this length.
    const std::size_t name_length = 1222889;
    std::map<ObjectKey, std::string> owners = {{{std::string(name_length, 'N'), "*"}, "O"}};
    EXPECT_EQ(evidence_estimate(request, {}, owners), kEvidenceBudget);
    // Reaching the budget exactly is allowed. One more character in the name adds six bytes and is
    // refused below.
    EXPECT_TRUE(member_evidence(request, {}, owners));
    owners = {{{std::string(name_length + 1, 'N'), "*"}, "O"}};
    EXPECT_EQ(member_evidence(request, {}, owners).error().display(),
              "portable archive evidence exceeds the 7 MiB metadata budget");

    // Each name is padded to ten characters, so that name and library stand at fixed places inside
    // one literal. The container moves from QTEMP to the destination library and takes its new
    // name in the same call.
    EXPECT_EQ(*rename_published_container("OLD", "DEST", "QRPGLESRC"),
              "QSYS/CALL PGM(QSYS/QLIRNMO) PARM('OLD       QTEMP     ' '*FILE     ' 'QRPGLESRC DEST      ' '0' "
              "X'0000000000000000')");
    // Lower case is refused and not folded, so the command never names an object the caller did
    // not spell out.
    EXPECT_EQ(rename_published_container("old", "DEST", "NEW").error().display(),
              "noncanonical source-container publication name");

    // A name is the prefix, five characters of the token in upper case and three hex digits from
    // the counter. 000 and 002 are taken, so the two calls give 001 and 003.
    std::set<std::string> in_use = {"ZZABCDE000", "ZZABCDE002"};
    std::uint32_t counter = 0;
    EXPECT_EQ(*allocate_operation_member_name("ZZ", "abcde12345", in_use, counter), "ZZABCDE001");
    EXPECT_EQ(*allocate_operation_member_name("ZZ", "abcde12345", in_use, counter), "ZZABCDE003");
    // The last value three hex digits can hold, FFF. The counter is kept by the caller and moves
    // on with each call, so the next one fails and does not start again at 000, which could hand
    // out an earlier name.
    counter = 4095;
    EXPECT_EQ(*allocate_operation_member_name("ZZ", "abcde12345", in_use, counter), "ZZABCDEFFF");
    EXPECT_EQ(allocate_operation_member_name("ZZ", "abcde12345", in_use, counter).error().display(),
              "no free operation-owned member names are available");
}

TEST(TransferMemberCreation, ChangedSelectedMembersAndTheSnapshotMessage) {
    // B is selected but absent from the list before, so its appearance can be tested; OTHER is
    // listed but not selected, so changes to it must not count.
    const std::vector<SelectionItem> selected = {{"QRPGLESRC", "*FILE", "A"}, {"QRPGLESRC", "*FILE", "B"}};
    const qsys::MemberListEntry a{"A", "RPGLE", "text", "1251218000000", "1251218000000"};
    const MemberList before = {{"A", a}, {"OTHER", a}};
    auto changed_text = a;
    changed_text.text = "changed";
    struct Case {
        // No value means there was no member list at all, which differs from an empty list. Going
        // from none to a list with a selected member counts as a change.
        std::optional<MemberList> before;
        std::optional<MemberList> after;
        bool changed;
    };
    const std::vector<Case> cases = {
        {before, before, false},
        {before, MemberList{{"A", a}}, false},              // an unselected member went: not this check's business
        {before, MemberList{{"A", a}, {"B", a}}, true},     // a selected member appeared
        {before, MemberList{{"OTHER", a}}, true},           // a selected member vanished
        {before, MemberList{{"A", changed_text}}, true},    // a selected member changed
        {std::nullopt, std::nullopt, false},
        {std::nullopt, MemberList{{"B", a}}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(selected_members_changed(selected, cases[i].before, cases[i].after), cases[i].changed);
    }

    const std::set<LibraryObject> snapshot = {{"QRPGLESRC", "*FILE", "", "PF"}, {"QRPGLESRC", "*FILE", "A", "PF"}};
    // The saved rows are all present and X is extra, so only "unexpected" is filled. The names
    // passed as the third argument are printed at the end as given.
    auto restored = snapshot;
    restored.insert({"QRPGLESRC", "*FILE", "X", "PF"});
    EXPECT_EQ(staged_members_differ_message(snapshot, restored, {"A", "X"}),
              "staged members differ from the saved snapshot; missing []; unexpected [LibraryObject { name: "
              "\"QRPGLESRC\", object_type: \"*FILE\", member: \"X\", attribute: \"PF\" }]; native members "
              "[\"A\", \"X\"]");
    // No format at all is refused in the same way as an unsuitable one, so callers need not test
    // for the absent case first.
    const auto refused = require_source_physical_file(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), zezuz::error::ErrorCategory::Unsupported);
    EXPECT_EQ(refused.error().display(), "saved member container is not a source physical file");
}

}  // namespace

namespace {

using namespace rudiv::transfer;
using namespace rudiv::transfer::members;

// Sequence and date are the same for every record here; a plan has to carry both over unchanged
// whatever happens to the data.
VerificationRecord source_record(std::vector<std::uint8_t> data) { return {"0000100F", "0251218F", std::move(data)}; }

std::vector<std::uint8_t> ebcdic_blanks(std::size_t n) { return std::vector<std::uint8_t>(n, 0x40); }

TEST(TransferMemberConversion, PlannedRecordsAreExactOrRefused) {
    // "HI" in CCSID 37 (0xC8 0xC9) and "¢" (0x4A in 37, 0xB0 in 273).
    auto hi80 = ebcdic_blanks(80);
    hi80[0] = 0xC8;
    hi80[1] = 0xC9;
    auto cent80 = ebcdic_blanks(80);
    cent80[0] = 0x4A;
    auto cent80_in_273 = ebcdic_blanks(80);
    cent80_in_273[0] = 0xB0;
    // The same text in a wider record: the 20 added bytes are blanks in the file's own encoding,
    // not zeros.
    auto hi100 = hi80;
    hi100.resize(100, 0x40);
    auto full100 = std::vector<std::uint8_t>(100, 0xC1);  // no trailing blanks
    // The fields are the record length, whether the CCSID is known, and the CCSID. The length
    // includes 12 bytes for sequence and date, so 92 holds 80 bytes of data and 112 holds 100. A
    // length of 12 is valid and leaves no data, while 11 is refused.
    const RecordFormat f92_37{92, true, 37};
    const RecordFormat f112_37{112, true, 37};
    const RecordFormat f92_273{92, true, 273};
    const RecordFormat f92_unknown{92, false, 0};
    const RecordFormat f112_unknown{112, false, 0};
    // 101 bytes of data in a two-byte encoding. The 40 blanks of the case below take 80 bytes, and
    // the remaining 21 cannot be filled with whole two-byte blanks.
    const RecordFormat f113_1200{113, true, 1200};
    struct Case {
        std::string what;
        std::vector<std::uint8_t> data;
        RecordFormat from;
        RecordFormat to;
        std::string error;                  // empty: planned
        std::vector<std::uint8_t> planned;  // the data the destination must hold
    };
    // Equal formats copy the bytes without decoding them, so 0xFF 0x00 passes even when neither
    // CCSID is known. If only one side is known, the same length does not help: it is unclear
    // whether the bytes mean the same on both sides. Data longer than the target is refused even
    // when the surplus is all blanks.
    const std::vector<Case> cases = {
        {"same format, bytes kept", cent80, f92_37, f92_37, "", cent80},
        {"both CCSIDs unknown, same length", {0xFF, 0x00}, {14, false, 0}, {14, false, 0}, "", {0xFF, 0x00}},
        {"wider: padded with blanks", hi80, f92_37, f112_37, "", hi100},
        {"another CCSID: converted", cent80, f92_37, f92_273, "", cent80_in_273},
        {"narrower: trailing blanks are bytes too", hi100, f112_37, f92_37,
         "record 1 cannot fit the destination source width without losing bytes", {}},
        {"narrower and full", full100, f112_37, f92_37,
         "record 1 cannot fit the destination source width without losing bytes", {}},
        {"unknown source, same length", hi80, f92_unknown, f92_37, "source record CCSID is unavailable", {}},
        {"unknown destination, same length", hi80, f92_37, f92_unknown, "destination record CCSID is unavailable", {}},
        {"unknown source, other length", hi80, f92_unknown, f112_unknown, "source record CCSID is unavailable", {}},
        {"two-byte blank into an odd gap", ebcdic_blanks(40), {52, true, 37}, f113_1200, "destination width splits an encoded blank", {}},
        {"record of the wrong width", hi100, f92_37, f92_37, "source record width differs from native file format", {}},
        {"source width too small", {}, {11, true, 37}, f92_37, "invalid source record width", {}},
        {"destination width too small", hi80, f92_37, {11, true, 37}, "invalid destination record width", {}},
        {"empty data", {}, {12, true, 37}, {12, true, 37}, "", {}},
    };
    for (const auto& c : cases) {
        const auto planned = plan_member_conversion({source_record(c.data)}, c.from, c.to);
        if (c.error.empty()) {
            ASSERT_TRUE(planned) << c.what << ": " << planned.error().display();
            ASSERT_EQ(planned->size(), 1u);
            EXPECT_EQ((*planned)[0].data, c.planned) << c.what;
            EXPECT_EQ((*planned)[0].sequence, "0000100F") << c.what;
            EXPECT_EQ((*planned)[0].date, "0251218F") << c.what;
        } else {
            ASSERT_FALSE(planned) << c.what;
            EXPECT_EQ(planned.error().display(), c.error) << c.what;
            // Every refusal in this table has the category Data, the invalid widths included, so
            // callers can treat them alike.
            EXPECT_EQ(planned.error().category(), zezuz::error::ErrorCategory::Data) << c.what;
        }
    }
    // A codec error is named with its record, after the records before it passed.
    const auto undecodable =
        plan_member_conversion({source_record({0xC1, 0xC2}), source_record({0xC1, 0xC2})}, {14, true, 9999}, {14, true, 37});
    ASSERT_FALSE(undecodable);
    // Both records would fail to decode, and the error names the first; records are counted from
    // 1.
    EXPECT_TRUE(undecodable.error().display().starts_with("record 1: ")) << undecodable.error().display();
}

}  // namespace
