/*
 * Checks the rules for the SQL service's texts and values without sockets or a runtime: the
 * lenient probe of a frame, the strict readers for Hello and control records, the limits on
 * identity texts and document addresses, the store of cleanup receipts, the database port and the
 * pipe names. Where a test walks a table, a row holds an input and the expected result, so a new
 * rule usually means a new row. The probe keeps what it found in a broken frame, whereas the
 * strict readers refuse the frame as a whole.
 */
#include "mount/src/sql_service/records.hpp"
#include "mount/src/main/optional_services.hpp"
#include "mount/src/sql_service/receipts.hpp"
#include "mount/src/sql_service/transport.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace ss = voduzo::sql_service;
namespace json = boost::json;

namespace {

json::value parse(std::string_view text) { return *base::json::read(text, {.max_bytes = 1 << 20, .max_depth = 64}); }

}  // namespace

TEST(SqlFrameProbe, FindsRequestIdAndFlagsLeniently) {
    struct Case {
        std::string frame;
        std::optional<std::string> request_id;
        bool lsp_control;
        bool close;
    };
    // A requestId that does not fit is passed over without ending the search: the id with a space
    // is dropped, yet the "close" after it is still found. 64 characters fit and 65 do not. The
    // type is compared with its case, and an array at the top level yields nothing even if an
    // object inside it would match.
    const std::vector<Case> cases = {
        {R"({"type":"lspControl","requestId":"a-1_B"})", "a-1_B", true, false},
        {R"([{"type":"lspControl"}])", std::nullopt, false, false},
        {R"({"requestId":"has space","type":"close"})", std::nullopt, false, true},
        {"{\"requestId\":\"" + std::string(65, 'a') + "\"}", std::nullopt, false, false},
        {"{\"requestId\":\"" + std::string(64, 'a') + "\"}", std::string(64, 'a'), false, false},
        {R"({"type":"LSPCONTROL"})", std::nullopt, false, false},
        // Broken off right after a complete member: what was found stays.
        {R"({"type":"close",)", std::nullopt, false, true},
        {R"({"type":"close")", std::nullopt, false, true},
        // The first well-formed requestId wins; a bad one before it is skipped.
        {R"({"requestId":7,"requestId":"x","requestId":"y"})", "x", false, false},
        // Escapes are read; nesting and other members are skipped.
        {R"({"a":{"b":[1,2,{"c":"}"}]},"t\u0079pe":"lspContro\u006c","requestId":"r"})", "r", true, false},
        // Flags stay set; text after the object is not looked at.
        {R"({"type":"close","type":"lspControl"} garbage)", std::nullopt, true, true},
        {R"(not json)", std::nullopt, false, false},
        {"", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const auto probe = ss::probe_sql_frame(c.frame);
        EXPECT_EQ(probe.request_id, c.request_id) << c.frame;
        EXPECT_EQ(probe.lsp_control, c.lsp_control) << c.frame;
        EXPECT_EQ(probe.close, c.close) << c.frame;
    }
    // Deeper than 128 levels: the value cannot be skipped, the probe stops there.
    const std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"type\":\"close\"}";
    EXPECT_FALSE(ss::probe_sql_frame(deep).close);
    // 128 levels with the top-level object are read; 129 are not.
    const auto nested = [](std::size_t levels) {
        return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"type\":\"close\"}";
    };
    EXPECT_TRUE(ss::probe_sql_frame(nested(127)).close);
    EXPECT_FALSE(ss::probe_sql_frame(nested(128)).close);
    // Text that is not UTF-8 is not JSON: the probe stops at it.
    EXPECT_FALSE(ss::probe_sql_frame("{\"a\":\"\xff\",\"type\":\"close\"}").close);
    // The bytes c3 a9 form one valid UTF-8 character, so the probe reads on. This shows that it
    // was the invalid byte that stopped it above, not just any byte beyond ASCII.
    EXPECT_TRUE(ss::probe_sql_frame("{\"a\":\"\xc3\xa9\",\"type\":\"close\"}").close);
}

TEST(SqlTextChecks, IdentityAndDocumentAddress) {
    EXPECT_FALSE(ss::identity_text_is_valid(""));
    EXPECT_TRUE(ss::identity_text_is_valid(std::string(256, 'x')));
    EXPECT_FALSE(ss::identity_text_is_valid(std::string(257, 'x')));
    // The length 3 keeps the NUL inside the string; built from the literal alone it would end
    // after "a" and be a valid text.
    EXPECT_FALSE(ss::identity_text_is_valid(std::string("a\0b", 3)));
    EXPECT_TRUE(ss::document_uri_is_valid(std::string(4096, 'u')));
    EXPECT_FALSE(ss::document_uri_is_valid(std::string(4097, 'u')));
    EXPECT_FALSE(ss::document_uri_is_valid(""));
    // Besides the ASCII controls and 0x7f, the controls U+0085 and U+009F are refused, which UTF-8
    // writes as c2 85 and c2 9f. The check therefore has to look at characters and not at single
    // bytes.
    for (std::string bad : {"a\tb", "a\nb", "a\x7f", "a\xc2\x85", "a\xc2\x9f"}) EXPECT_FALSE(ss::document_uri_is_valid(bad)) << bad;
    // U+00A0, written c2 a0, comes right after that control range and passes, as do spaces and
    // Japanese text.
    for (std::string good : {"file:///a b.sql", "a\xc2\xa0z", "untitled:日本"}) EXPECT_TRUE(ss::document_uri_is_valid(good));
}

TEST(SqlHello, ObjectAndArrayFormsAndEveryRefusal) {
    ss::SqlPipeSettings settings;
    settings.zizir_ur = "0000ABCD";
    settings.instance_id = "0123456789ABCDEF0123456789ABCDEF";
    const std::string id = settings.instance_id;
    struct Case {
        std::string frame;
        bool accepted;
    };
    // Version and minutes go in as raw JSON, so a row can pass 1.0, -1 or a quoted number; the
    // other two are put in quotes here.
    auto obj = [&](std::string version, std::string zizir, std::string instance, std::string minutes) {
        return "{\"version\":" + version + ",\"zizirUr\":\"" + zizir + "\",\"instanceId\":\"" + instance +
               "\",\"idleTimeoutMinutes\":" + minutes + "}";
    };
    // The array form lists the same four values in the fixed order version, zizirUr, instanceId,
    // minutes, and needs exactly four. Minutes run from 1 to 1440 and must be written as a whole
    // number, so 30.0 is refused. Hex digits are compared with their case. Spaces after the value
    // are fine, other text is not, and an unknown, missing or repeated member refuses the Hello.
    const std::vector<Case> cases = {
        {obj("1", "0000ABCD", id, "30"), true},
        {obj("1", "0000ABCD", id, "1"), true},
        {obj("1", "0000ABCD", id, "1440"), true},
        {"[1,\"0000ABCD\",\"" + id + "\",30]  ", true},
        {"{\"idleTimeoutMinutes\":5,\"instanceId\":\"" + id + "\",\"zizirUr\":\"0000ABCD\",\"version\":1}", true},
        {obj("2", "0000ABCD", id, "30"), false},
        {obj("1", "0000abcd", id, "30"), false},
        {obj("1", "0000ABCD", "0123456789abcdef0123456789abcdef", "30"), false},
        {obj("1", "0000ABCD", id, "0"), false},
        {obj("1", "0000ABCD", id, "1441"), false},
        {obj("1", "0000ABCD", id, "-1"), false},
        {obj("1", "0000ABCD", id, "30.0"), false},
        {obj("1", "0000ABCD", id, "4294967296"), false},
        {obj("1.0", "0000ABCD", id, "30"), false},
        {obj("1", "0000ABCD", id, "\"30\""), false},
        {"{\"version\":1,\"zizirUr\":\"0000ABCD\",\"instanceId\":\"" + id + "\",\"idleTimeoutMinutes\":30,\"x\":1}", false},
        {"{\"version\":1,\"zizirUr\":\"0000ABCD\",\"instanceId\":\"" + id + "\"}", false},
        {"{\"version\":1,\"version\":1,\"zizirUr\":\"0000ABCD\",\"instanceId\":\"" + id + "\"}", false},
        {"[1,\"0000ABCD\",\"" + id + "\"]", false},
        {"[1,\"0000ABCD\",\"" + id + "\",30,1]", false},
        {obj("1", "0000ABCD", id, "30") + " x", false},
        {"\"hello\"", false},
    };
    for (const auto& c : cases) {
        auto hello = ss::read_hello(c.frame);
        // A Hello can fail in reading or in the comparison with the settings. The service closes
        // the connection either way, so the table does not tell the two apart.
        EXPECT_EQ(hello && ss::hello_is_accepted(*hello, settings), c.accepted) << c.frame;
    }
}

TEST(SqlControlRecord, ReadingRules) {
    // The members shared by the rows, without braces, so that a row can add to them or leave the
    // operation out.
    const std::string head = R"("version":1,"type":"lspControl","requestId":"r1")";
    const std::string long_prefix = "{" + head + R"(,"operation":"detach","documentUri":")";
    struct Case {
        std::string frame;
        bool readable;
    };
    // For the three optional members null means the same as absent. Unknown or repeated members,
    // an unknown operation and a value of the wrong type make the record unreadable. After the
    // object only whitespace may follow.
    const std::vector<Case> cases = {
        {"{" + head + R"(,"operation":"detach"})", true},
        {"{" + head + R"(,"operation":"detach","documentUri":null,"contextId":null,"contextRevision":null})", true},
        {"{" + head + R"(,"operation":"authorize","documentUri":"file:///a","contextId":"c","contextRevision":"1"})", true},
        {"{" + head + R"(,"operation":"detach","extra":1})", false},
        {"{" + head + R"(,"operation":"detach","operation":"detach"})", false},
        {"{" + head + R"(,"operation":"attach"})", false},
        {"{" + head + R"(,"operation":"detach","documentUri":5})", false},
        {"{" + head + "}", false},
        {R"({"version":1.5,"type":"lspControl","requestId":"r1","operation":"detach"})", false},
        {R"({"version":-1,"type":"lspControl","requestId":"r1","operation":"detach"})", false},
        {"{" + head + R"(,"operation":"detach"} x)", false},
        {"{" + head + R"(,"operation":"detach"} )" + "\t\r\n", true},
        // 16,385 bytes: too long however well formed.
        {long_prefix + std::string(16385 - long_prefix.size() - 2, 'u') + "\"}", false},
    };
    // The message shows the first 120 characters only, since the last row is over 16,000 long.
    for (const auto& c : cases) EXPECT_EQ(ss::read_control(c.frame).has_value(), c.readable) << c.frame.substr(0, 120);
    // Guards the arithmetic of the last row: the prefix, the filling and the 2 closing characters
    // must add up to 16,385, or the row would not test the length.
    EXPECT_EQ(cases.back().frame.size(), 16385u);
}

// A failed cleanup's receipt must survive later clean connections, and the
// number of unverified receipts that could not be kept is reported.
TEST(SqlRetainedReceipts, UnverifiedOnesOutliveVerifiedOnes) {
    ss::RetainedReceipts store;
    // With nullopt the member is left out altogether, which is a different input from false.
    auto receipt = [](int n, std::optional<bool> verified) {
        json::object r;
        r["n"] = n;
        if (verified) r["verified"] = *verified;
        return json::value(std::move(r));
    };
    ss::retain_cleanup_receipt(store, receipt(1, false));
    // Eight verified receipts, 2 to 9, follow the unverified 1. Only the two newest of them stay,
    // so the store holds 1, 8 and 9, and pushing out verified ones does not count as dropped.
    for (int n = 2; n < 10; ++n) ss::retain_cleanup_receipt(store, receipt(n, true));
    auto kept = store.snapshot();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].at("n"), 1);  // the failed one, oldest first
    EXPECT_EQ(kept[1].at("n"), 8);
    EXPECT_EQ(kept[2].at("n"), 9);
    EXPECT_EQ(store.dropped_unverified(), 0u);
    // "verified" missing or not a boolean counts as unverified.
    for (int n = 10; n < 27; ++n)
        ss::retain_cleanup_receipt(store, receipt(n, n % 2 ? std::optional<bool>() : std::optional<bool>(false)));
    // The loop added 17 receipts, 10 to 26: the odd ones without the member, the even ones with
    // false. With receipt 1 that makes 18 unverified.
    kept = store.snapshot();
    std::size_t unverified = 0;
    // Counted one by one because the snapshot may hold verified receipts as well.
    for (const auto& r : kept) unverified += ss::receipt_is_verified(r) ? 0 : 1;
    EXPECT_EQ(unverified, ss::kUnverifiedReceiptsKept);
    EXPECT_EQ(store.dropped_unverified(), 2u);  // 18 unverified came, 16 stay
    EXPECT_EQ(kept.back().at("n"), 26);
}

TEST(SqlSettings, DatabasePortRuleAndNames) {
    struct Case {
        bool tls;
        std::optional<std::uint16_t> given;
        std::optional<std::uint16_t> port;  // nullopt: refused
    };
    // Without a given port the default depends on TLS: 8471 without it, 9471 with it. A given port
    // is used as it stands in both cases, except 0, which is refused and not taken as a wish for
    // the default.
    for (const Case& c : std::vector<Case>{{false, std::nullopt, 8471},
                                           {true, std::nullopt, 9471},
                                           {false, 50000, 50000},
                                           {true, 50000, 50000},
                                           {true, 0, std::nullopt}}) {
        auto settings = ss::database_port(ss::SqlConnectionSettings{.host = "h", .tls = c.tls}, c.given);
        if (!c.port) {
            ASSERT_FALSE(settings);
            EXPECT_EQ(settings.error()->display(), "invalid SQL database port");
            // The refusal carries an I/O error inside the boxed error, so callers can go by its
            // kind as well as by its text.
            EXPECT_EQ(base::find_io_error(*settings.error())->kind(), base::IoErrorKind::InvalidInput);
        } else {
            ASSERT_TRUE(settings);
            EXPECT_EQ(settings->port, *c.port);
        }
    }
    EXPECT_EQ(*base::json::write(json::value(voduzo::main::protocol_version_object())),
              R"({"maxMessageBytes":1048576,"transport":"namedPipe","version":1})");
    EXPECT_EQ(ss::sql_pipe_name("0000ABCD", "I"), "\\\\.\\pipe\\VODUZO.Sql.0000ABCD.I");
    EXPECT_EQ(ss::sql_mcp_pipe_name("0000ABCD", "I"), "\\\\.\\pipe\\VODUZO.SqlMcp.0000ABCD.I");
    EXPECT_EQ(ss::lsp_pipe_name("0000ABCD", "I", "O", "T"), "\\\\.\\pipe\\VODUZO.SqlLsp.0000ABCD.I.O.T");
    (void)parse;
}
