// The database datastream: request encoding, the fixed requests, the reply
// parser's checks in order, the reply readers and the warning collection.

#include "DEVORO/database/src/sql/wire/wire.hpp"
#include "DEVORO/database/tests/support/reply_bytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

namespace devoro::sql::wire {
namespace {

using testing::Bytes;
using testing::ebcdic;
using testing::get16;
using testing::get32;
using testing::put16;
using testing::put32;
using testing::Section;
using testing::sqlca;
using testing::statement_reply;

// The request is turned into its full frame and copied to plain bytes for comparison. The default
// correlation 7 is the value expected at offset 12 when a test does not set its own.
Bytes encoded(const SqlRequest& request, std::uint32_t correlation = 7) {
    auto out = new_request(request, correlation);
    return Bytes(out.data(), out.data() + out.size());
}

using testing::error_text;

TEST(Request, HeaderTemplateAndParameters) {
    // Without parameters the frame is the 20-byte header and the 20-byte template, so 40 is the
    // smallest request. The correlation has four different bytes, which would expose a wrong byte
    // order.
    SqlRequest empty{.request_id = 0x1D02, .ors_bitmap = 0xC2000000, .handle = 1};
    const Bytes none = encoded(empty, 0x01020304);
    ASSERT_EQ(none.size(), 40u);
    EXPECT_EQ(get32(none, 0), 40u);
    EXPECT_EQ(get16(none, 4), 0);
    EXPECT_EQ(get16(none, 6), 0xE004);
    EXPECT_EQ(get32(none, 12), 0x01020304u);
    EXPECT_EQ(get16(none, 16), 20);
    EXPECT_EQ(get16(none, 18), 0x1D02);
    EXPECT_EQ(get32(none, 20), 0xC2000000u);
    // The one handle of the request is repeated at offsets 28, 30 and 34, while 32 stays 0.
    EXPECT_EQ(get16(none, 28), 1);
    EXPECT_EQ(get16(none, 30), 1);
    EXPECT_EQ(get16(none, 32), 0);
    EXPECT_EQ(get16(none, 34), 1);
    EXPECT_EQ(get16(none, 38), 0);

    // The marker descriptor handle appears at offset 36, and the number of parameters, 3, at 38.
    SqlRequest two{.request_id = 0x180B, .ors_bitmap = 0xC6000000, .handle = 1, .marker_descriptor_handle = 1};
    push_u16_parameter(two, 0x380E, 0);
    push_u32_parameter(two, 0x380C, 0x00010203);
    // A parameter without data is still sent, as a bare head of 6 bytes, and it is counted. The
    // total is 40 + 8 + 10 + 6 = 64.
    push_parameter(two, 0x3814, base::SecureBuffer());
    const Bytes b = encoded(two);
    EXPECT_EQ(b, (Bytes{0,    0,    0, 64, 0, 0, 0xE0, 0x04, 0,    0,    0, 0, 0, 0, 0, 7, 0, 20, 0x18, 0x0B, 0xC6, 0,
                        0,    0,    0, 0,  0, 0, 0,    1,    0,    1,    0, 0, 0, 1, 0, 1, 0, 3,  0,    0,    0,    8,
                        0x38, 0x0E, 0, 0,  0, 0, 0,    10,   0x38, 0x0C, 0, 1, 2, 3, 0, 0, 0, 6,  0x38, 0x14}));
}

TEST(Request, FixedRequests) {
    auto names = statement_names_request();
    ASSERT_TRUE(names);
    const Bytes n = encoded(*names);
    EXPECT_EQ(get16(n, 18), 0x1D00);
    EXPECT_EQ(get32(n, 20), 0xC2000000u);
    // The length 18 covers the 6-byte head, the CCSID 37, the text length 8 and the eight
    // characters. The text length counts only the characters.
    Bytes s1 = {0, 0, 0, 18, 0x38, 0x06, 0, 37, 0, 8};
    const Bytes name = ebcdic("ZEZUZ");
    s1.insert(s1.end(), name.begin(), name.end());
    s1.insert(s1.end(), {0x6D, 0xE2, 0xF1});  // "_S1"
    EXPECT_EQ(Bytes(n.begin() + 40, n.begin() + 58), s1);
    // The first parameter ends at 58, so the code point of the second one follows its length word
    // at 62.
    EXPECT_EQ(get16(n, 62), 0x380B);

    const Bytes open = encoded(open_cursor_request());
    // One slice covers the request id and the bitmap after it. The two parameters that follow take
    // 7 and 8 bytes, one and two bytes of data behind their heads.
    EXPECT_EQ(Bytes(open.begin() + 18, open.begin() + 24), (Bytes{0x18, 0x04, 0xCA, 0, 0, 0}));
    EXPECT_EQ(Bytes(open.begin() + 40, open.end()),
              (Bytes{0, 0, 0, 7, 0x38, 0x09, 0x80, 0, 0, 0, 8, 0x38, 0x0D, 0, 0}));

    const Bytes rollback = encoded(transaction_request(TransactionAction::Rollback));
    EXPECT_EQ(get16(rollback, 18), 0x1808);
    EXPECT_EQ(get32(rollback, 20), 0x80000000u);
    // Unlike the cursor requests, a transaction request names no statement, so its handle field is
    // 0.
    EXPECT_EQ(get16(rollback, 28), 0);
    EXPECT_EQ(Bytes(rollback.begin() + 40, rollback.end()), (Bytes{0, 0, 0, 7, 0x38, 0x0F, 0}));
    // Commit and rollback are told apart by the request id.
    EXPECT_EQ(get16(encoded(transaction_request(TransactionAction::Commit)), 18), 0x1807);
}

TEST(Request, CancellationTarget) {
    auto good = cancel_request("QZDASOINITQUSER     123456", 37);
    ASSERT_TRUE(good);
    const Bytes b = encoded(*good);
    EXPECT_EQ(get16(b, 18), 0x1818);
    // 36 bytes: the 6-byte head, 4 bytes for CCSID and text length, and the 26 characters of the
    // job identifier.
    EXPECT_EQ(get32(b, 40), 6u + 4 + 26);
    // One character too few, a dash in place of a blank, and one too many. The identifier selects
    // the job to be cancelled, so a malformed one is refused before a request exists.
    for (std::string_view bad :
         {"QZDASOINITQUSER     12345", "QZDASOINITQUSER-    123456", "QZDASOINITQUSER     1234567"}) {
        auto refused = cancel_request(bad, 37);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().display(), "invalid verified SQL cancellation target");
        EXPECT_EQ(refused.error().category(), ErrorCategory::Protocol);
    }
}

TEST(Request, StatementText) {
    // The prefix holds the CCSID and then the length in bytes, not characters: two letters in
    // UTF-16 make 4. The text itself is big-endian.
    auto text = encode_statement_text("AB", 1200);
    ASSERT_TRUE(text);
    EXPECT_EQ(Bytes(text->data(), text->data() + text->size()), (Bytes{0x04, 0xB0, 0, 4, 0, 'A', 0, 'B'}));
    // A character that the CCSID lacks is refused. Putting a substitute in its place would send a
    // different statement to the server.
    auto refused = encode_statement_text("\xE2\x82\xAC", 37);  // the euro sign has no byte in CCSID 37
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "SQL request text could not be encoded");
    EXPECT_EQ(refused.error().category(), ErrorCategory::Data);
}

TEST(ReplyParameters, Splitting) {
    // The second parameter has no data. It still gets an entry, with empty bytes, so that an empty
    // section and an absent one stay distinct.
    const Bytes one = {0, 0, 0, 8, 0x38, 0x07, 1, 2, 0, 0, 0, 6, 0x38, 0x01};
    auto table = parse_reply_parameters(one, one.size(), 0);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at(0x3807), (Bytes{1, 2}));
    EXPECT_TRUE(table->at(0x3801).empty());
    // With both bounds at 4 there is nothing to split, and the result is an empty table, not an
    // error.
    EXPECT_TRUE(parse_reply_parameters(one, 4, 4)->empty());

    // A length below the 6 bytes of its own head is invalid and could also keep a loop from moving
    // on. One beyond the end is truncation, as are two stray bytes after a complete parameter. A
    // code point may occur only once, even when both entries are empty.
    struct Case {
        Bytes bytes;
        std::string_view error;
    } cases[] = {
        {{0, 0, 0, 6, 0x38, 0x01, 0, 0}, "truncated SQL field"},
        {{0, 0, 0, 5, 0x38, 0x01}, "invalid SQL parameter length"},
        {{0, 0, 0, 9, 0x38, 0x01, 0, 0}, "truncated SQL field"},
        {{0, 0, 0, 6, 0x38, 0x07, 0, 0, 0, 6, 0x38, 0x07}, "duplicate SQL reply parameter"},
    };
    for (const auto& c : cases) {
        auto r = parse_reply_parameters(c.bytes, c.bytes.size(), 0);
        EXPECT_EQ(error_text(r), c.error);
        if (!r) {
            EXPECT_EQ(r.error().category(), ErrorCategory::Protocol);
        }
    }
}

// Must agree with the correlation, function and handle given to statement_reply in the tests that
// use it.
const ReplyExpectation kFetch{.correlation = 5, .request_id = 0x180B, .handle = 1};

TEST(ReplyParse, HeaderAndTemplateChecks) {
    const Bytes good = statement_reply(5, 0x180B, 1);
    // Proves that the unchanged frame passes, so each refusal below is caused by its single
    // change.
    ASSERT_TRUE(parse_reply(good, kFetch));

    struct Case {
        std::string_view name;
        std::function<void(Bytes&)> change;
        std::string_view error;
        ErrorCategory category = ErrorCategory::Protocol;
    };
    // This text shows matching numbers, because it belongs to rows where the fault is in something
    // it does not print: the size of the frame or the field at offset 4.
    const std::string mismatch =
        "database reply template/ORS/function mismatch (template=20, ORS=1, returnFunction=0x180B, "
        "requestedFunction=0x180B; expected ORS=1, function=0x180B)";
    // The expected texts show the stages: the header first, then template, handle and function,
    // and last compression. The reply of 39 bytes has its length word lowered too, so it passes
    // the header check and fails only as one byte short of header and template. Compression has
    // two signs, the flag at offset 24 and a bit at 21, and either one is refused as Unsupported
    // and not as a Protocol failure.
    const Case cases[] = {
        {"length word", [](Bytes& b) { put32(b, 0, 41); }, "foreign or malformed database reply header"},
        {"server id", [](Bytes& b) { put16(b, 6, 0xE008); }, "foreign or malformed database reply header"},
        {"reply id", [](Bytes& b) { put16(b, 18, 0x2801); }, "foreign or malformed database reply header"},
        {"correlation off by one", [](Bytes& b) { put32(b, 12, 6); }, "foreign or malformed database reply header"},
        {"short",
         [](Bytes& b) {
             b = Bytes{0, 0, 0};
         },
         "truncated SQL field"},
        {"39 bytes",
         [](Bytes& b) {
             b.resize(39);
             put32(b, 0, 39);
         },
         mismatch},
        {"header id", [](Bytes& b) { put16(b, 4, 1); }, mismatch},
        {"template length", [](Bytes& b) { put16(b, 16, 18); },
         "database reply template/ORS/function mismatch (template=18, ORS=1, returnFunction=0x180B, "
         "requestedFunction=0x180B; expected ORS=1, function=0x180B)"},
        {"handle", [](Bytes& b) { put16(b, 28, 2); },
         "database reply template/ORS/function mismatch (template=20, ORS=2, returnFunction=0x180B, "
         "requestedFunction=0x180B; expected ORS=1, function=0x180B)"},
        {"return function", [](Bytes& b) { put16(b, 30, 0x1805); },
         "database reply template/ORS/function mismatch (template=20, ORS=1, returnFunction=0x1805, "
         "requestedFunction=0x180B; expected ORS=1, function=0x180B)"},
        {"compressed flag", [](Bytes& b) { b[24] = 0x80; }, "compressed SQL reply representation is unsupported",
         ErrorCategory::Unsupported},
        {"compressed ORS bit", [](Bytes& b) { b[21] = 0x01; }, "compressed SQL reply representation is unsupported",
         ErrorCategory::Unsupported},
    };
    for (const auto& c : cases) {
        // Each case changes a fresh copy, so the changes never add up.
        Bytes b = good;
        c.change(b);
        auto r = parse_reply(b, kFetch);
        EXPECT_EQ(error_text(r), c.error) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().category(), c.category) << c.name;
        }
    }
}

// Whether a section is admitted depends on the function, the profile and the length together. For
// 0x1819 the section 0x3805 passes when empty and fails with one byte. 0x380F is allowed for
// 0x1816 but not for 0x180B. 0x3901 needs the extended profile under 0x1805, and that profile does
// not open 0x3813 for 0x1804 as it does for 0x1803.
TEST(ReplyParse, AdmittedSections) {
    struct Case {
        std::uint16_t function;
        bool extended;
        std::uint16_t code_point;
        std::size_t length;
        bool admitted;
    } cases[] = {
        {0x1819, false, 0x3805, 1, false}, {0x1819, false, 0x3805, 0, true},  {0x1819, false, 0x3807, 0, true},
        {0x180B, false, 0x3804, 3, true},  {0x180B, false, 0x380F, 3, false}, {0x1816, false, 0x380F, 3, true},
        {0x1816, false, 0x3806, 3, false}, {0x1803, false, 0x3812, 3, false}, {0x1803, true, 0x3813, 3, true},
        {0x1804, true, 0x3813, 3, false},  {0x1805, true, 0x3901, 3, true},   {0x1805, false, 0x3901, 3, false},
    };
    for (const auto& c : cases) {
        const Bytes b = statement_reply(1, c.function, 1, {Section{c.code_point, Bytes(c.length, 0)}});
        auto r =
            parse_reply(b, {.correlation = 1, .request_id = c.function, .handle = 1, .extended_profile = c.extended});
        EXPECT_EQ(r.has_value(), c.admitted) << std::hex << c.function << " " << c.code_point;
        if (!r) {
            // The refusal names the section and its size, with the code point padded to four hex
            // digits.
            EXPECT_EQ(r.error().display(),
                      fmt::format("unsupported SQL reply section 0x{:04X}, {} bytes", c.code_point, c.length));
        }
    }
}

TEST(ReplyParse, SqlcaAndMessageId) {
    // Each call wraps the given sections in a reply that matches kFetch, so the outcome depends on
    // the sections alone.
    auto parse = [](std::vector<Section> s) { return parse_reply(statement_reply(5, 0x180B, 1, s), kFetch); };

    auto ok = parse({{0x3807, sqlca(-204, "42704")}});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->sqlca_present);
    EXPECT_EQ(ok->sqlcode, -204);
    EXPECT_EQ(ok->sqlstate, "42704");
    EXPECT_FALSE(ok->error_position);

    // 135 bytes is one short of the 136 that pass below. A section of no bytes is no error: it
    // means that there is no SQLCA.
    EXPECT_EQ(error_text(parse({{0x3807, sqlca(0, "00000", 135)}})), "truncated SQL field");
    EXPECT_EQ(error_text(parse({{0x3807, sqlca(0, "0000-")}})), "invalid SQLSTATE representation");
    EXPECT_FALSE(parse({{0x3807, {}}})->sqlca_present);

    // A position is reported only together with SQLSTATE 42601, and 0 means none. The same 17
    // under 42602 is ignored, because that number would have no known meaning there.
    EXPECT_EQ(parse({{0x3807, sqlca(-104, "42601", 136, 17)}})->error_position, 17);
    EXPECT_FALSE(parse({{0x3807, sqlca(-104, "42601", 136, 0)}})->error_position);
    EXPECT_FALSE(parse({{0x3807, sqlca(-104, "42602", 136, 17)}})->error_position);

    // The text follows its CCSID directly and has no length of its own, so it runs to the end of
    // the section.
    auto id = [](std::string_view text) {
        Bytes b = {0, 37};
        const Bytes t = ebcdic(text);
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    // Surrounding blanks are trimmed before the check. What remains may hold no dash, and 17
    // characters are too many. The CCSID bytes 03 15 are 3 * 256 + 21 = 789.
    EXPECT_EQ(parse({{0x3801, id("  SQL0204  ")}})->message_id, "SQL0204");
    EXPECT_EQ(error_text(parse({{0x3801, id("SQL02041234567890")}})), "invalid SQL message identifier");
    EXPECT_EQ(error_text(parse({{0x3801, id("SQL-204")}})), "invalid SQL message identifier");
    EXPECT_EQ(error_text(parse({{0x3801, {0}}})), "truncated SQL field");
    EXPECT_EQ(error_text(parse({{0x3801, {0x03, 0x15, 0xC1}}})), "unsupported SQL text representation (CCSID 789)");
}

TEST(ReplyParse, StageOfCallResultOpens) {
    // With attach_stage set, a Protocol failure is wrapped to say how far the reply was read.
    // Callers see the stage in the text and reach the first error through the source.
    const ReplyExpectation open{.correlation = 3, .request_id = 0x1804, .handle = 1, .attach_stage = true};
    // The reply carries correlation 4 where 3 is expected, which fails in the very first stage.
    auto header = parse_reply(statement_reply(4, 0x1804, 1), open);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().display(), "CALL result open failed at replyHeader");
    const auto* failure = header.error().source()->as<SqlCallOpenFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->source()->display(), "foreign or malformed database reply header");

    // The size is 135, one byte below the minimum. The header has passed by then, so the stage
    // named is replySqlca.
    auto sqlca_stage = parse_reply(statement_reply(3, 0x1804, 1, {{0x3807, sqlca(0, "00000", 140 - 5)}}), open);
    EXPECT_EQ(error_text(sqlca_stage), "CALL result open failed at replySqlca");
    // Refusals that are not Protocol failures keep their own text.
    auto section = parse_reply(statement_reply(3, 0x1804, 1, {{0x380F, {1}}}), open);
    EXPECT_EQ(error_text(section), "unsupported SQL reply section 0x380F, 1 bytes");
}

// Builds the parsed reply directly, which allows combinations that the byte parser might refuse. A
// missing SQLCODE also clears sqlca_present and leaves the code at 0, so readers must look at the
// flag before they trust that 0.
SqlReply reply_with(std::uint16_t error_class, std::int32_t rc, std::optional<std::int32_t> sqlcode,
                    std::optional<std::string> sqlstate) {
    SqlReply r;
    r.function = 0x180B;
    r.error_class = error_class;
    r.return_code = rc;
    r.sqlca_present = sqlcode.has_value();
    r.sqlcode = sqlcode.value_or(0);
    r.sqlstate = std::move(sqlstate);
    return r;
}

TEST(ReplyStatus, DiagnosticGeneralStatusAndEndOfData) {
    struct Case {
        std::string_view name;
        SqlReply reply;
        bool diagnostic;          // reply_diagnostic fails
        std::string_view strict;  // check_general_status(strict) result: "" passes
        bool end_of_data;
    };
    // The three answers are independent and cannot be derived from each other. End of data counts
    // as a diagnostic but passes the strict check. Success with state 01000 has no diagnostic and
    // is still contradictory, as is code 100 without a state. Error class 3 alone is a diagnostic
    // that the strict check lets pass. State 01003 in place of 02000 passes the strict check
    // without being end of data.
    const Case cases[] = {
        {"clean", reply_with(0, 0, 0, "00000"), false, "", false},
        {"no SQLCA", reply_with(0, 0, std::nullopt, std::nullopt), false, "", false},
        {"success with a warning state", reply_with(0, 0, 0, "01000"), false, "contradictory", false},
        {"end of data", reply_with(1, 100, 100, "02000"), true, "", true},
        {"positive code without state", reply_with(1, 100, 100, std::nullopt), true, "contradictory", false},
        {"end of data without SQLCA", reply_with(2, 700, std::nullopt, std::nullopt), true, "", true},
        {"end class, other state", reply_with(1, 100, 100, "01003"), true, "", false},
        {"error", reply_with(2, -1, -204, "42704"), true, "diagnostic", false},
        {"negative return code only", reply_with(0, -5, std::nullopt, std::nullopt), true, "diagnostic", false},
        {"error class only", reply_with(3, 0, std::nullopt, std::nullopt), true, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reply_diagnostic(c.reply).has_value(), c.diagnostic) << c.name;
        // The result is an optional error, so an empty one means that the status is accepted.
        auto strict = check_general_status(c.reply, true);
        if (c.strict.empty()) { EXPECT_FALSE(strict) << c.name; }
        else if (c.strict == "contradictory") {
            EXPECT_EQ(strict ? strict->display() : "", "contradictory general SQL status receipt") << c.name;
        } else {
            ASSERT_TRUE(strict) << c.name;
            EXPECT_EQ(strict->category(), ErrorCategory::Data);
            // The error keeps the full diagnostic as its source, so a caller can read the codes
            // without taking the text apart.
            EXPECT_NE(strict->source()->as<SqlDiagnosticError>(), nullptr);
        }
        EXPECT_EQ(sql::reply_marks_end_of_data(diagnostic_of(c.reply)), c.end_of_data) << c.name;
    }
}

TEST(ReplyStatus, EndOfDataByDiagnostic) {
    struct Case {
        std::uint16_t error_class;
        std::int32_t return_code;
        std::optional<std::int32_t> sqlcode;
        std::optional<std::string> sqlstate;
        bool end_of_data;
    };
    // Class and return code must match as a pair: 1 with 100, or 2 with 700 or 701. Swapping them,
    // as in 1 with 700, fails. The SQLCA then has to agree. 1 with 100 accepts 100 and 02000, or 0
    // and 00000, but not half of a pair. 2 with 700 or 701 also accepts a reply without an SQLCA,
    // and 2 with 701 accepts 0 and 00000.
    const Case cases[] = {
        {2, 700, std::nullopt, std::nullopt, true},  {2, 701, std::nullopt, std::nullopt, true},
        {2, 702, std::nullopt, std::nullopt, false}, {1, 100, 100, "02000", true},
        {1, 100, 100, "02001", false},               {1, 100, 0, "00000", true},
        {1, 100, 100, std::nullopt, false},          {1, 100, std::nullopt, "02000", false},
        {3, 100, std::nullopt, std::nullopt, false}, {1, 700, std::nullopt, std::nullopt, false},
        {2, 100, 100, "02000", false},               {2, 701, 0, "00000", true},
    };
    for (const auto& c : cases) {
        const SqlDiagnostic d{.error_class = c.error_class, .return_code = c.return_code, .sqlcode = c.sqlcode,
                              .sqlstate = c.sqlstate};
        // Missing values are printed as -1 and a dash, in the message only. The comparison itself
        // uses the optionals.
        EXPECT_EQ(sql::reply_marks_end_of_data(d), c.end_of_data)
            << c.error_class << "/" << c.return_code << " " << c.sqlcode.value_or(-1) << " " << c.sqlstate.value_or("-");
    }
}

TEST(ReplyStatus, DiagnosticText) {
    SqlReply r = reply_with(2, -1, -104, "42601");
    r.function = 0x1803;
    r.error_position = 12;
    r.message_id = "SQL0104";
    auto error = reply_diagnostic(r);
    ASSERT_TRUE(error);
    // Optional parts are written as Some(...) or None, so a missing SQLCODE cannot be mistaken for
    // 0. The function is in hex and the other numbers are decimal.
    EXPECT_EQ(error->display(),
              "database function 0x1803, error class 2, return code -1, SQLCODE Some(-104), SQLSTATE Some(\"42601\"), "
              "message Some(\"SQL0104\"), syntax position Some(12)");
    EXPECT_EQ(error->category(), ErrorCategory::Data);
    // A positive return code with error class 0 and no SQLCA is enough to produce a diagnostic.
    EXPECT_EQ(reply_diagnostic(reply_with(0, 3, std::nullopt, std::nullopt))->display(),
              "database function 0x180B, error class 0, return code 3, SQLCODE None, SQLSTATE None, message None, "
              "syntax position None");
}

// The declared length is separate from the real one, so that a section can contradict itself.
Bytes message_text_section(std::size_t text_length, std::size_t declared) {
    Bytes b(4 + text_length, 0xC1);  // 'A' in CCSID 37
    put16(b, 0, 37);
    put16(b, 2, static_cast<std::uint16_t>(declared));
    return b;
}

TEST(ReplyReaders, MessageTextSyntaxPositionTransactionEnd) {
    SqlReply r;
    r.parameters[0x3802] = message_text_section(2048, 2048);
    // 2048 bytes is the longest text accepted. A longer one is dropped whole, not cut, and one
    // whose declared length is 9 for 10 bytes is dropped too.
    EXPECT_EQ(reply_message_text(r), std::string(2048, 'A'));
    r.parameters[0x3802] = message_text_section(2049, 2049);
    EXPECT_FALSE(reply_message_text(r));
    r.parameters[0x3802] = message_text_section(10, 9);
    EXPECT_FALSE(reply_message_text(r));

    // This reader needs only 116 bytes and does not look at the SQLSTATE. The 136 bytes and the
    // state 42601 are demanded by parse_reply, so the raw value here is not yet a confirmed syntax
    // position.
    EXPECT_FALSE(sqlca_syntax_position(sqlca(0, "00000", 115)));
    EXPECT_EQ(sqlca_syntax_position(sqlca(0, "00000", 116, 99)), 99u);

    SqlReply ended;
    // The end of a transaction is read from a flag in the SQLCA. A missing section, or one too
    // short to hold the flag, counts as not ended.
    EXPECT_FALSE(reply_ended_transaction(ended));
    ended.parameters[0x3807] = sqlca(0, "00000", 136, 0, 0x02);
    EXPECT_TRUE(reply_ended_transaction(ended));
    ended.parameters[0x3807] = sqlca(0, "00000", 6);
    EXPECT_FALSE(reply_ended_transaction(ended));

    SqlReply error = reply_with(2, -1, -204, "42704");
    error.parameters[0x3802] = message_text_section(3, 3);
    // The text is attached only when the reply is an error. The clean reply below has the same
    // section and stays without one.
    attach_error_message_text(error);
    EXPECT_EQ(error.message_text, "AAA");
    SqlReply fine = reply_with(0, 0, 0, "00000");
    fine.parameters[0x3802] = message_text_section(3, 3);
    attach_error_message_text(fine);
    EXPECT_FALSE(fine.message_text);
}

TEST(Warnings, CollectionBounds) {
    // Code 466 without a message text is collected only when the last argument is true, and only
    // if the collection is switched on, which it is not by default.
    SqlReply strict_only = reply_with(0, 0, 466, "01003");
    WarningCollection off;
    collect_warning(off, strict_only, true);
    EXPECT_TRUE(off.warnings.empty());

    WarningCollection c{.collect_warnings = true};
    collect_warning(c, strict_only, false);
    EXPECT_TRUE(c.warnings.empty());
    collect_warning(c, strict_only, true);
    ASSERT_EQ(c.warnings.size(), 1u);
    EXPECT_EQ(c.warnings[0].sqlcode, 466);

    SqlReply with_text = reply_with(0, 0, 0, "00000");
    with_text.parameters[0x3802] = message_text_section(2048, 2048);
    // A message text alone makes a reply worth collecting, even with false. One entry is there
    // already, so 31 of the 40 fit under the cap of 32. The other 9 are dropped, and the
    // truncation flag records that.
    for (int i = 0; i < 40; ++i) collect_warning(c, with_text, false);
    EXPECT_EQ(c.warnings.size(), 32u);
    EXPECT_TRUE(c.warnings_truncated);
    // 16 texts of 2048 bytes fill the 32,768 bytes; later entries carry none.
    EXPECT_EQ(c.warning_text_bytes, 32768u);
    // Entry 0 came without a text, so the 16 texts sit at 1 to 16 and the first entry without room
    // is 17. Using up the text budget does not stop entries from being added.
    EXPECT_TRUE(c.warnings[16].message_text);
    EXPECT_FALSE(c.warnings[17].message_text);

    WarningCollection bad{.collect_warnings = true};
    // The section declares 4 bytes but holds 3. No entry is made, yet the collection is marked
    // truncated, so the loss stays visible to the caller.
    SqlReply malformed = reply_with(0, 0, 0, "00000");
    malformed.parameters[0x3802] = message_text_section(3, 4);
    collect_warning(bad, malformed, false);
    EXPECT_TRUE(bad.warnings.empty());
    EXPECT_TRUE(bad.warnings_truncated);
}

// The requests whose replies get their own section rules: exactly these 17.
TEST(KnownRequests, ExactlyTheSeventeenIdentifiers) {
    const std::uint16_t known[] = {0x1803, 0x1804, 0x1805, 0x1807, 0x1808, 0x180A, 0x180B, 0x1816, 0x1818,
                                   0x1819, 0x1D00, 0x1D02, 0x1E00, 0x1E01, 0x1F80, 0x7001, 0x7002};
    // The counter is wider than the identifiers. A 16-bit one would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
        const bool expected = std::ranges::find(known, static_cast<std::uint16_t>(id)) != std::end(known);
        EXPECT_EQ(known_request(static_cast<std::uint16_t>(id)), expected) << std::hex << id;
        // The classification must keep the id of an unknown request too, and must agree with
        // known_request for each of the 65536 values.
        EXPECT_EQ(classify_request(static_cast<std::uint16_t>(id)),
                  (ClassifiedRequest{.id = static_cast<std::uint16_t>(id), .known = expected}))
            << std::hex << id;
    }
}

}  // namespace
}  // namespace devoro::sql::wire
