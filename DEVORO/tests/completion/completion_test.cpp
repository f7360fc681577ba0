// Completion candidates and the catalog lookup results they are built from.

#include "DEVORO/src/completion/completion.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "DEVORO/src/catalog_lookup/catalog_lookup.hpp"

namespace devoro::completion {
namespace {

using analysis::AnalysisContext;
using analysis::CatalogNeed;
using analysis::ColumnNeed;
using analysis::CompletionIssue;
using analysis::ObjectNeed;
using analysis::SchemaNeed;
using analysis::StatementAnalysis;
using catalog_lookup::CatalogLookupResult;
using catalog_lookup::CatalogRow;
using catalog_lookup::LookupStatus;

// Each call creates a new identity object, and results are accepted only for the analysis whose
// identity they carry. A test therefore has to build its results from the same analysis that it
// passes to complete_sql_candidates.
StatementAnalysis base_analysis(AnalysisContext context, std::uint8_t mode = 2) {
    StatementAnalysis a;
    a.document_id = "doc";
    a.document_revision = "1";
    a.request_id = "r";
    a.context_id = "c";
    a.context_revision = "1";
    a.identity = std::make_shared<const analysis::AnalysisIdentity>();
    a.context = context;
    a.mode = mode;
    return a;
}

// Builds a result by way of admission, as a lookup would. The need must already be in a.needs,
// otherwise admission refuses it and value() throws.
CatalogLookupResult answer(const StatementAnalysis& a, const CatalogNeed& need, std::vector<std::string> names,
                           LookupStatus status = LookupStatus::Complete) {
    std::vector<CatalogRow> rows;
    for (auto& n : names) rows.push_back(CatalogRow{std::move(n), std::nullopt});
    return catalog_lookup::admit_catalog_need(a, need, std::move(rows), status).value();
}

// The last field takes the view itself rather than a copy, so callers pass string literals, which
// outlive the analysis.
analysis::KeywordItem item(std::string_view keyword, std::string insert) {
    return analysis::KeywordItem{std::move(insert), std::string(keyword), keyword};
}

// Joins the texts with single spaces. A text that itself ends in a space keeps it, so an expected
// string such as "JSON_TABLE LATERAL " ends with the space of its last candidate.
std::string texts(const CompletionResult& r) {
    std::string out;
    for (const auto& c : r.candidates) out += (out.empty() ? "" : " ") + c.newText;
    return out;
}

std::string labels(const CompletionResult& r) {
    std::string out;
    for (const auto& c : r.candidates) out += (out.empty() ? "" : " ") + c.label;
    return out;
}

// Lets a braced list stand inside EXPECT_EQ, whose template parameters cannot be deduced from bare
// braces.
std::vector<CompletionIssue> issues(std::initializer_list<CompletionIssue> list) { return list; }

TEST(CompletionAdmission, RefusesForeignDuplicateAndInvalidResults) {
    auto a = base_analysis(AnalysisContext::Tables);
    a.needs = {ObjectNeed{"S", ""}, SchemaNeed{""}};
    auto ok = answer(a, a.needs[0], {"T"});
    EXPECT_TRUE(complete_sql_candidates(a, std::vector{ok}));
    EXPECT_EQ(complete_sql_candidates(a, std::vector{ok, ok}).error(), CompletionError::DuplicateResult);
    // From here on, a valid result is copied and altered in one respect, so the error can only
    // come from that change.
    auto moved = ok;
    moved.cursor.character = 5;
    EXPECT_EQ(complete_sql_candidates(a, std::vector{moved}).error(), CompletionError::ForeignResult);
    auto other = ok;
    // The new identity is constructed in the same way as the old one and is still foreign: what
    // counts is being the same identity, not looking alike.
    other.identity = std::make_shared<const analysis::AnalysisIdentity>();
    EXPECT_EQ(complete_sql_candidates(a, std::vector{other}).error(), CompletionError::ForeignResult);
    // The repeated result is called a duplicate only when it directly follows its twin. After the
    // result of a later need it counts as foreign, so results have to come in the order of the
    // needs.
    EXPECT_EQ(complete_sql_candidates(a, std::vector{ok, answer(a, a.needs[1], {}), ok}).error(),
              CompletionError::ForeignResult);
    auto undeclared = ok;
    // The need is overwritten after admission, because admit_catalog_need would refuse an
    // undeclared one before it got this far.
    undeclared.need = ObjectNeed{"X", ""};
    EXPECT_EQ(complete_sql_candidates(a, std::vector{undeclared}).error(), CompletionError::ForeignResult);
    // Admission lets repeated names through; complete_sql_candidates is what rejects them. The
    // same name in the results of two different needs is allowed, as the table tests show.
    auto twice = answer(a, a.needs[0], {"T", "T"});
    EXPECT_EQ(complete_sql_candidates(a, std::vector{twice}).error(), CompletionError::InvalidRows);
    auto failed_with_rows = answer(a, a.needs[0], {"T"}, LookupStatus::Failed);
    EXPECT_EQ(complete_sql_candidates(a, std::vector{failed_with_rows}).error(), CompletionError::InvalidRows);
}

TEST(Completion, EmptyAnalysisKeepsItsIssues) {
    auto a = base_analysis(AnalysisContext::Unsupported);
    a.issues = {CompletionIssue::UnsupportedScope};
    auto r = complete_sql_candidates(a, {}).value();
    EXPECT_TRUE(r.candidates.empty());
    EXPECT_EQ(r.issues, issues({CompletionIssue::UnsupportedScope}));
}

TEST(Completion, StatusesBecomeIssues) {
    auto a = base_analysis(AnalysisContext::Columns);
    a.column_names = {"A", "B"};
    a.needs = {ColumnNeed{"S", "T", ""}, ColumnNeed{"S", "U", ""}, ColumnNeed{"S", "V", ""}};
    auto busy = catalog_lookup::empty_lookup_result(a, a.needs[0], LookupStatus::Busy).value();
    auto partial = answer(a, a.needs[1], {"C"}, LookupStatus::Incomplete);
    // The third need gets no result, which is reported as CatalogMissing. A and B come from the
    // analysis, C from the incomplete result, and the issues follow the order of the needs: busy,
    // incomplete, missing.
    auto r = complete_sql_candidates(a, std::vector{busy, partial}).value();
    EXPECT_EQ(texts(r), "A B C");
    EXPECT_EQ(r.issues, issues({CompletionIssue::ProviderBusy, CompletionIssue::CatalogIncomplete,
                                CompletionIssue::CatalogMissing}));
    // A stale context discards everything, even A and B, which did not come from the catalog. It
    // also replaces the other issues, so neither the incomplete result nor the unanswered first
    // need is reported.
    auto stale = catalog_lookup::empty_lookup_result(a, a.needs[2], LookupStatus::ContextStale).value();
    auto s = complete_sql_candidates(a, std::vector{partial, stale}).value();
    EXPECT_TRUE(s.candidates.empty());
    EXPECT_EQ(s.issues, issues({CompletionIssue::ProviderContextStale}));
}

TEST(Completion, TablesQualifiedWhereNeeded) {
    auto a = base_analysis(AnalysisContext::Tables);
    a.default_schema = "APP";
    a.cte_names = {"RECENT"};
    a.needs = {ObjectNeed{"APP", ""}, ObjectNeed{"SALES", ""}};
    auto r = complete_sql_candidates(a, std::vector{answer(a, a.needs[0], {"ORDERS", "RECENT"}),
                                                    answer(a, a.needs[1], {"ORDERS", "lower"})})
                 .value();
    // ORDERS stands bare for the default schema APP and qualified for SALES. The table RECENT
    // needs APP. because the common table expression of that name would otherwise be meant. The
    // name lower needs quotation marks, and sorts last because lower-case letters follow
    // upper-case ones in byte order.
    EXPECT_EQ(texts(r), "ORDERS SALES.ORDERS APP.RECENT RECENT SALES.\"lower\"");
    EXPECT_EQ(r.candidates[3].detail, "Common table expression");
    EXPECT_EQ(r.candidates[0].sortText, "000");
    EXPECT_EQ(r.candidates[4].sortText, "004");

    // Unlike APP, *LIBL is written out even as the default schema, and in quotation marks because
    // an asterisk cannot stand in an ordinary identifier. RECENT is still there from the analysis
    // above.
    a.default_schema = "*LIBL";
    a.needs = {ObjectNeed{"*LIBL", ""}};
    auto libl = complete_sql_candidates(a, std::vector{answer(a, a.needs[0], {"T"})}).value();
    EXPECT_EQ(texts(libl), "RECENT \"*LIBL\".T");
}

// Labels in byte order, also where they agree in their first sixteen bytes,
// where one begins another and past ASCII; equal labels by their text.
TEST(Completion, LabelsInByteOrder) {
    auto a = base_analysis(AnalysisContext::Tables);
    a.default_schema = "APP";
    a.needs = {ObjectNeed{"APP", ""}, ObjectNeed{"SALES", ""}};
    // The long names share at least their first 18 bytes, so comparing only a leading block of
    // sixteen cannot order them.
    std::vector<std::string> names = {"ORDER_HISTORY_ARCHIVE_2", "ORDER_HISTORY_ARCHIVE_10", "ORDER_HISTORY_ARCHIVE",
                                      "ZED", "ORDER_HISTORY_ARCHIVE_", "ORDER_HISTORY_ARCHIV", "\xC3\x84RGER", "A",
                                      "ORDER_HISTORY_ARCHIVE\x7F", "ORDER_HISTORY_ARCH"};
    auto r = complete_sql_candidates(a, std::vector{answer(a, a.needs[0], names), answer(a, a.needs[1], names)})
                 .value();
    // std::string compares bytes as unsigned values, so the name starting with 0xC3 comes after
    // ZED, and the one ending in 0x7F after those that continue with an underscore.
    std::sort(names.begin(), names.end());
    std::string expected;
    for (const auto& n : names) expected += (expected.empty() ? "" : " ") + n + " " + n;
    EXPECT_EQ(labels(r), expected);
    ASSERT_EQ(r.candidates.size(), 2 * names.size());
    for (std::size_t i = 0; i < r.candidates.size(); i += 2) {
        const std::string& first = r.candidates[i].newText;
        const std::string& second = r.candidates[i + 1].newText;
        EXPECT_LT(first, second);
        // Which of the two comes first depends on the name: A precedes SALES.A, but SALES.ZED
        // precedes ZED.
        EXPECT_TRUE(second == "SALES." + first || first == "SALES." + second) << first << " " << second;
    }
}

TEST(Completion, SchemaCandidates) {
    auto a = base_analysis(AnalysisContext::Tables);
    a.searched_schemas = {"MYLIB", "OTHER"};
    a.prefix = "MY";
    a.needs = {SchemaNeed{"MY"}};
    // The prefix MY keeps MYLIB and drops OTHER from the searched schemas. What is left merges
    // with the catalog's MYDATA, and each name gets a dot so that an object can follow.
    auto r = complete_sql_candidates(a, std::vector{answer(a, a.needs[0], {"MYDATA"})}).value();
    EXPECT_EQ(texts(r), "MYDATA. MYLIB.");
    // When the schema name itself is what the statement wants, no dot is added.
    a.schema_names = true;
    a.searched_schemas.clear();
    auto set_schema = complete_sql_candidates(a, std::vector{answer(a, a.needs[0], {"MYDATA"})}).value();
    EXPECT_EQ(texts(set_schema), "MYDATA");
}

TEST(Completion, JoinSourcesListEveryColumnOfTheNamedTable) {
    auto a = base_analysis(AnalysisContext::Columns, 3);
    a.prefix = "X";
    a.typed_text = std::nullopt;
    a.join_sources = {{"X", "S", "T"}, {"Y", "S", "U"}};
    // The prefix X names the first source, so its need has an empty prefix and asks for all
    // columns of T. For Y the same X can only begin a column name.
    a.needs = {ColumnNeed{"S", "T", ""}, ColumnNeed{"S", "U", "X"}};
    auto r =
        complete_sql_candidates(a, std::vector{answer(a, a.needs[0], {"B", "A"}), answer(a, a.needs[1], {"XA", "XB"})})
            .value();
    EXPECT_EQ(labels(r), "X.A X.B Y.XA Y.XB");
    EXPECT_EQ(r.candidates[0].detail, "Source X");
    // The filter text includes the qualifier here because the typed X matches the source and not
    // the column A. For Y.XA the column alone already begins with X.
    EXPECT_EQ(r.candidates[0].filterText, "X.A");
    EXPECT_EQ(r.candidates[2].filterText, "XA");
}

TEST(Completion, GapTextAndKeywordPlacement) {
    auto a = base_analysis(AnalysisContext::Keywords);
    a.gap_text = "  ";
    a.typed_text = "T  ";
    a.keyword_candidates = {item("WHERE", "WHERE")};
    auto r = complete_sql_candidates(a, {}).value();
    ASSERT_EQ(r.candidates.size(), 1u);
    // The two spaces of the gap are appended to the inserted text, while the filter text stays the
    // bare keyword.
    EXPECT_EQ(r.candidates[0].newText, "WHERE  ");
    EXPECT_EQ(r.candidates[0].filterText, "WHERE");
    EXPECT_EQ(r.candidates[0].detail, "SQL clause");

    // In the Tables context, with no typed text set, the same gap is not appended: both keywords
    // keep their own insert text.
    auto t = base_analysis(AnalysisContext::Tables);
    t.gap_text = "  ";
    t.keyword_candidates = {item("LATERAL", "LATERAL "), item("JSON_TABLE", "JSON_TABLE")};
    auto tables = complete_sql_candidates(t, {}).value();
    EXPECT_EQ(texts(tables), "JSON_TABLE LATERAL ");
    EXPECT_EQ(tables.candidates[0].detail, "SQL table function");
    EXPECT_EQ(tables.candidates[1].detail, "SQL source keyword");
}

TEST(Completion, CountLimitKeepsKeywordsOfTheContext) {
    auto a = base_analysis(AnalysisContext::Columns, 2);
    // Starting at 1000 gives all labels the same length, so byte order is also numeric order.
    for (int i = 0; i < 200; ++i) a.column_names.push_back("C" + std::to_string(1000 + i));
    a.keyword_candidates = {item("NOT", "NOT ")};
    auto r = complete_sql_candidates(a, {}).value();
    // Of 201 candidates 128 remain: the keyword keeps its place at the end, index 127, and 73
    // columns are dropped to make room for it.
    ASSERT_EQ(r.candidates.size(), 128u);
    EXPECT_EQ(r.candidates.back().label, "NOT");
    EXPECT_EQ(r.candidates.back().sortText, "127");
    EXPECT_EQ(r.issues, issues({CompletionIssue::CandidateLimit}));
}

TEST(Completion, TableModeSizeBudgetNeverCutsKeywords) {
    auto a = base_analysis(AnalysisContext::Tables, 3);
    a.needs = {SchemaNeed{""}};
    a.keyword_candidates = {item("LATERAL", "LATERAL ")};
    std::vector<std::string> names;
    // With the keyword there are 4,097 possible candidates, more than three digits can number,
    // hence the four-digit sort text checked below.
    for (int i = 0; i < 4096; ++i) names.push_back(std::to_string(100000 + i) + std::string(100, 'X'));
    auto r = complete_sql_candidates(a, std::vector{answer(a, a.needs[0], names)}).value();
    ASSERT_LT(r.candidates.size(), 4097u);
    EXPECT_EQ(r.candidates.back().label, "LATERAL");
    EXPECT_EQ(r.candidates.front().sortText, "0000");
    EXPECT_EQ(r.issues, issues({CompletionIssue::CandidateLimit}));
    // Adds up the list as a JSON array: two bytes for the brackets and one for the comma before
    // each item except the first.
    std::uint64_t size = 2;
    for (std::size_t i = 0; i < r.candidates.size(); ++i) size += estimated_item_size(r.candidates[i]) + (i ? 1 : 0);
    EXPECT_LE(size, kSizeBudget);
}

TEST(Completion, DerivedColumnsDropAmbiguousLabels) {
    auto a = base_analysis(AnalysisContext::Columns);
    a.derived_columns = true;
    a.column_names = {"A", "B"};
    a.needs = {ColumnNeed{"S", "T", ""}};
    auto r = complete_sql_candidates(a, std::vector{answer(a, a.needs[0], {"A", "C"})}).value();
    // A is offered by both the query and the catalog, so it is ambiguous and both copies go. C
    // comes from a catalog lookup but is given the origin Query, since the statement sees it
    // through a derived table.
    EXPECT_EQ(texts(r), "B C");
    EXPECT_EQ(r.candidates[1].origin, CandidateOrigin::Query);
    EXPECT_EQ(r.issues, issues({CompletionIssue::UnsupportedScope}));
}

TEST(CompletionHelpers, DedupAndSizes) {
    auto a = base_analysis(AnalysisContext::Columns);
    // The first two agree in kind and in the last argument, so they are duplicates despite
    // different labels and origins, and the earlier one stays. The third differs in kind and
    // survives.
    std::vector<CompletionCandidate> list = {
        make_candidate(a, CandidateKind::Column, CandidateOrigin::Query, "A", std::nullopt, "A"),
        make_candidate(a, CandidateKind::Column, CandidateOrigin::Catalog, "B", std::nullopt, "A"),
        make_candidate(a, CandidateKind::Table, CandidateOrigin::Query, "A", std::nullopt, "A"),
    };
    dedup_candidates(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].origin, CandidateOrigin::Query);

    auto c = make_candidate(a, CandidateKind::Column, CandidateOrigin::Query, "A", std::nullopt, "A");
    c.sortText = "000";
    EXPECT_EQ(estimated_item_size(c), 191u);
    c.detail = "a\"b\n";
    // The detail takes eight bytes as a JSON string, six for the escaped text and two for the
    // quotation marks. That is four more than a null in its place: 191 + 4 = 195.
    EXPECT_EQ(estimated_item_size(c), 195u);
    // A second digit in the position adds one byte.
    c.range.end.character = 12;
    EXPECT_EQ(estimated_item_size(c), 196u);

    // In a quoted identifier the filter text takes the form the user types, with quotation marks
    // around it and inner ones doubled.
    a.quoted = true;
    EXPECT_EQ(make_candidate(a, CandidateKind::Column, CandidateOrigin::Query, "a\"b", std::nullopt, "x").filterText,
              "\"a\"\"b\"");
}

// A text's share of an item's size is its length as a JSON string: two bytes
// for a quotation mark, a backslash and \b \t \n \f \r, six for the other
// control characters, one for every other byte (also past ASCII), wherever
// the byte stands in the text.
TEST(CompletionHelpers, SizesCountEscapesAnywhereInTheText) {
    auto escaped = [](std::string_view text) {
        std::uint64_t n = 0;
        // The bytes must be read as unsigned: where char is signed, those from 0x80 up would be
        // negative and count as control characters.
        for (unsigned char c : text) {
            if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') n += 2;
            else if (c < 0x20) n += 6;
            else n += 1;
        }
        return n;
    };
    std::vector<std::string> texts = {"", "A", "EXACTLY8", "SIXTEEN_BYTES_16", "SEVENTEEN_BYTES_7"};
    for (char special : {'\0', '"', '\\', '\t', '\n', '\x01', '\x1F', '\x7F', '\x80', '\xA2', '\xDC', '\xFF', ' '}) {
        // Each special byte is placed at all 17 positions, and the shortened copy makes it the
        // last byte of texts of every length from 1 to 17.
        for (std::size_t at = 0; at < 17; ++at) {
            std::string text(17, 'x');
            text[at] = special;
            texts.push_back(text);
            texts.push_back(text.substr(0, at + 1));
        }
    }
    texts.push_back("\xC3\x84RGER \"Q\" \\ \r\n\x1B[0m");
    auto a = base_analysis(AnalysisContext::Columns);
    // The detail starts as an empty string, not as absent, so its quotation marks are already in
    // the bare size and the differences below measure only the content.
    auto c = make_candidate(a, CandidateKind::Column, CandidateOrigin::Query, "A", std::string(), "A");
    const auto bare = estimated_item_size(c);
    for (const auto& text : texts) {
        c.detail = text;
        EXPECT_EQ(estimated_item_size(c) - bare, escaped(text)) << testing::PrintToString(text);
    }
}

TEST(CompletionHelpers, TruncateKeepsSmallItemsAfterALargeOne) {
    auto a = base_analysis(AnalysisContext::Columns);
    std::vector<CompletionCandidate> list;
    list.push_back(make_candidate(a, CandidateKind::Column, CandidateOrigin::Query, "A", std::nullopt, "A"));
    list.push_back(
        make_candidate(a, CandidateKind::Column, CandidateOrigin::Query, std::string(800000, 'B'), std::nullopt, "B"));
    list.push_back(make_candidate(a, CandidateKind::Column, CandidateOrigin::Query, "C", std::nullopt, "C"));
    std::uint64_t count = 0;
    std::uint64_t size = 2;
    // The item of 800,000 bytes does not fit and is passed over, but the scan goes on and still
    // takes C. The result is true because something was cut, and count covers only the items kept.
    EXPECT_TRUE(truncate_to_budget(list, count, size));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].label, "C");
    EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace devoro::completion
