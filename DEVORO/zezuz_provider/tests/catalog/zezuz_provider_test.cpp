// The catalog provider: the client's errors as catalog errors, projection of
// metadata rows, failure statuses, row rules, metadata requests.

#include "DEVORO/zezuz_provider/src/zezuz_provider.hpp"

#include <gtest/gtest.h>

namespace devoro::zezuz_provider {
namespace {

using analysis::CatalogNeed;
using analysis::ColumnNeed;
using analysis::ObjectNeed;
using analysis::SchemaNeed;
namespace md = sql::metadata;

// The identity is a shared object, so a test can check that a result carries the very same
// pointer.
analysis::StatementAnalysis with_needs(std::vector<CatalogNeed> needs) {
    analysis::StatementAnalysis a;
    a.document_id = "d";
    a.identity = std::make_shared<const analysis::AnalysisIdentity>();
    a.needs = std::move(needs);
    return a;
}

// Does not double inner quotes, so it suits just the names without them.
std::string delimited(std::string_view n) { return "\"" + std::string(n) + "\""; }
md::SchemaRecord schema(std::string n, std::string system = "SYS") { return {n, delimited(n), system}; }
// The name doubles as the system name, so it must stay within ten characters to be valid.
md::TableRecord table(std::string n, std::string type = "T", std::string s = "S") {
    return {n, delimited(n), n, s, type};
}

// Leaves the session state at its defaults, which the projection must accept for the rows to be
// read. With complete set to false there is still no continuation.
md::CatalogLookupOutcome page(std::vector<md::MetadataRecord> rows, bool complete = true) {
    return md::CatalogLookupOutcome{md::MetadataPage{std::move(rows), complete, std::nullopt}, {}};
}

// Feeds each category in as an error outcome and checks the status, the flag and that no rows come
// back.
TEST(LookupOutcome, ErrorCategoriesMapToStatuses) {
    auto a = with_needs({ObjectNeed{"S", ""}});
    struct Case {
        sql::CatalogErrorCategory category;
        LookupStatus status;
        bool flag;
    };
    using C = sql::CatalogErrorCategory;
    // The value 42 matches no enumerator and must reach the default branch: Failed, without the
    // flag. Connection, Protocol and Unknown are the three that set it.
    const Case cases[] = {{C::Connection, LookupStatus::CloseRequired, true},
                          {C::Authentication, LookupStatus::Failed, false},
                          {C::Protocol, LookupStatus::CloseRequired, true},
                          {C::RemotePath, LookupStatus::Failed, false},
                          {C::Permission, LookupStatus::Failed, false},
                          {C::Conflict, LookupStatus::Busy, false},
                          {C::InvalidInput, LookupStatus::Failed, false},
                          {C::Unsupported, LookupStatus::Unsupported, false},
                          {C::Data, LookupStatus::Failed, false},
                          {C::Unknown, LookupStatus::CloseRequired, true},
                          {static_cast<C>(42), LookupStatus::Failed, false}};
    for (const auto& c : cases) {
        md::CatalogLookupOutcome outcome{sql::CatalogError{c.category, "x"}, {}};
        auto r = lookup_result_from_outcome(a, a.needs[0], outcome, false).value();
        EXPECT_EQ(r.result.status, c.status) << int(c.category);
        EXPECT_EQ(r.flag, c.flag) << int(c.category);
        EXPECT_TRUE(r.result.rows.empty());
    }
}

// Covers the mapping from client categories to catalog categories, and that the message is the
// client's text with nothing added.
TEST(CatalogErrors, KeepTheClientsCategoryAndText) {
    using C = zezuz::ErrorCategory;
    using S = sql::CatalogErrorCategory;
    const std::pair<C, S> cases[] = {{C::Connection, S::Connection},
                                     {C::Authentication, S::Authentication},
                                     {C::Protocol, S::Protocol},
                                     {C::RemotePath, S::RemotePath},
                                     {C::Permission, S::Permission},
                                     {C::Conflict, S::Conflict},
                                     {C::InvalidInput, S::InvalidInput},
                                     {C::Unsupported, S::Unsupported},
                                     {C::Data, S::Data},
                                     {C::Unknown, S::Unknown}};
    for (const auto& [from, to] : cases) {
        auto error = catalog_error(zezuz::error::with_category(from, base::text_error("lost the catalog")));
        EXPECT_EQ(error.category, to) << int(from);
        EXPECT_EQ(error.message, "lost the catalog");
    }
}

// Changes one outcome step by step. The same valid row is present throughout, so a status other
// than Complete comes from the session state or the untrusted argument, not from the row.
TEST(LookupOutcome, SessionStates) {
    auto a = with_needs({ObjectNeed{"S", ""}});
    auto o = page({table("T")});
    o.state.connection_usable = false;
    EXPECT_EQ(lookup_result_from_outcome(a, a.needs[0], o, false)->result.status, LookupStatus::CloseRequired);
    // Resets the state so that the unusable connection, which is tested first, does not hide the
    // recorded failure.
    o.state = {};
    o.state.recorded_failure = sql::CatalogErrorCategory::Conflict;
    EXPECT_EQ(lookup_result_from_outcome(a, a.needs[0], o, false)->result.status, LookupStatus::Busy);
    o.state = {};
    // The state is clean here, so the last argument alone makes the result Failed and sets the
    // flag.
    auto untrusted = lookup_result_from_outcome(a, a.needs[0], o, true).value();
    EXPECT_EQ(untrusted.result.status, LookupStatus::Failed);
    EXPECT_TRUE(untrusted.flag);
    auto ok = lookup_result_from_outcome(a, a.needs[0], o, false).value();
    EXPECT_EQ(ok.result.status, LookupStatus::Complete);
    ASSERT_EQ(ok.result.rows.size(), 1u);
    EXPECT_EQ(ok.result.rows[0].detail, "Catalog table type T");
    EXPECT_EQ(ok.result.identity, a.identity);
}

// Each case names the need it answers by index: 0 for tables in S, 1 for schemas, 2 for columns of
// S.T that start with A. The expected code is empty where the page is accepted.
TEST(LookupOutcome, ProjectionFailures) {
    auto a = with_needs({ObjectNeed{"S", ""}, SchemaNeed{""}, ColumnNeed{"S", "T", "A"}});
    struct Case {
        std::size_t need;
        md::CatalogLookupOutcome outcome;
        std::optional<std::uint8_t> code;
        LookupStatus status;
    };
    std::vector<md::MetadataRecord> many;
    // 129 distinct valid tables, so the row count is the one thing wrong with the page.
    for (int i = 0; i < 129; ++i) many.push_back(table("T" + std::to_string(i)));
    // Position 1, length 0, precision 9 and scale 2. The variants below change one property each,
    // so a refusal can be traced to it.
    md::ColumnRecord column{"AB", "\"AB\"", "AB", "S", "T", "DECIMAL", 1, 0, 9, 2, true};
    md::ColumnRecord wrong_table = column;
    wrong_table.table = "U";
    md::ColumnRecord bad_position = column;
    bad_position.ordinal_position = 0;
    md::ColumnRecord other_prefix = column;
    other_prefix.name = "XY";
    other_prefix.delimited_name = "\"XY\"";
    // The helper marks the page complete, so adding a continuation makes it contradict itself.
    auto with_continuation = page({table("T")});
    std::get<md::MetadataPage>(with_continuation.result).continuation = "next";
    std::vector<Case> cases;
    cases.push_back({0, page(many), 0, LookupStatus::Failed});
    cases.push_back({0, std::move(with_continuation), 0, LookupStatus::Failed});
    // An empty type and a type of two characters both miss the required length of one.
    cases.push_back({0, page({table("T", "")}), 1, LookupStatus::Failed});
    cases.push_back({0, page({table("T", "TV")}), 1, LookupStatus::Failed});
    cases.push_back({0, page({table("T", "T", "X")}), 2, LookupStatus::Failed});
    cases.push_back({0, page({schema("S")}), 1, LookupStatus::Failed});
    // Each row is valid by itself; the repetition is found by the row check after the projection,
    // which also reports code 1.
    cases.push_back({0, page({table("T"), table("T")}), 1, LookupStatus::Failed});
    // An incomplete page without a continuation is accepted and keeps its status.
    cases.push_back({0, page({table("T")}, false), std::nullopt, LookupStatus::Incomplete});
    // The valid first row does not save the page. The next case has an ordinary SQL name and is
    // refused for its system name.
    cases.push_back({1, page({schema("A"), schema("QTEMP")}), 1, LookupStatus::Failed});
    cases.push_back({1, page({schema("A", "QTEMP")}), 1, LookupStatus::Failed});
    // The delimited form lacks its quotes.
    cases.push_back({1, page({md::SchemaRecord{"A", "A", "A"}}), 1, LookupStatus::Failed});
    cases.push_back({2, page({column}), std::nullopt, LookupStatus::Complete});
    cases.push_back({2, page({wrong_table}), 2, LookupStatus::Failed});
    cases.push_back({2, page({bad_position}), 1, LookupStatus::Failed});
    // XY is a valid column name but does not start with A, the prefix of the need.
    cases.push_back({2, page({other_prefix}), 1, LookupStatus::Failed});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = lookup_result_from_outcome(a, a.needs[cases[i].need], cases[i].outcome, false).value();
        EXPECT_EQ(r.code, cases[i].code) << i;
        EXPECT_EQ(r.result.status, cases[i].status) << i;
        // Holds for these cases because their session state is the default; a failure of the
        // session can set the flag without a code.
        EXPECT_EQ(r.flag, cases[i].code.has_value()) << i;
    }
    auto detail = lookup_result_from_outcome(a, a.needs[2], page({column}), false)->result.rows[0].detail;
    EXPECT_EQ(detail, "DECIMAL(9, 2)");
}

// The first two cases differ in the doubling of the inner quote alone. The others break one rule
// each: an empty system name, a system name of eleven characters, and a line feed in the name.
TEST(CatalogNames, Rules) {
    EXPECT_TRUE(is_valid_catalog_name("A\"B", "\"A\"\"B\"", "AB"));
    EXPECT_FALSE(is_valid_catalog_name("A\"B", "\"A\"B\"", "AB"));
    EXPECT_FALSE(is_valid_catalog_name("A", "\"A\"", ""));
    EXPECT_FALSE(is_valid_catalog_name("A", "\"A\"", "ABCDEFGHIJK"));
    EXPECT_FALSE(is_valid_catalog_name("A\nB", "\"A\nB\"", "AB"));
}

// Checks that prefixes and scopes land in the right request, and that validation is a separate
// step from building.
TEST(MetadataRequests, ForEachNeed) {
    auto schema = metadata_request_for_need(SchemaNeed{"MY"});
    EXPECT_EQ(schema.tag(), 2);
    EXPECT_EQ(std::get<md::SchemaListRequest>(schema.kind).name_prefix, "MY");
    EXPECT_EQ(schema.page_size, 128u);
    auto object = metadata_request_for_need(ObjectNeed{"S", "T"});
    EXPECT_EQ(object.tag(), 3);
    EXPECT_FALSE(std::get<md::TableListRequest>(object.kind).option);
    auto column = metadata_request_for_need(ColumnNeed{"S", "T", "C"});
    EXPECT_EQ(column.tag(), 0);
    EXPECT_EQ(std::get<md::ColumnListRequest>(column.kind).column_prefix, "C");
    // A false result means that validation found nothing to report; otherwise it holds the
    // message.
    EXPECT_FALSE(md::validate_metadata_request(column));
    // One above the maximum of 128 that the builder sets.
    column.page_size = 129;
    EXPECT_EQ(md::validate_metadata_request(column), "metadata page size must be 1–128");
    // The request is built without complaint and refused by validation, in lower case too.
    auto temporary = metadata_request_for_need(ObjectNeed{"qtemp", ""});
    EXPECT_EQ(md::validate_metadata_request(temporary), "temporary catalog scopes are unsupported");
    // The whole name is compared without regard to case, so an extra letter or a trailing space
    // makes it an ordinary name.
    EXPECT_TRUE(md::is_session_schema("Session"));
    EXPECT_FALSE(md::is_session_schema("SESSIONS"));
    EXPECT_FALSE(md::is_session_schema("QTEMP "));
}

}  // namespace
}  // namespace devoro::zezuz_provider
