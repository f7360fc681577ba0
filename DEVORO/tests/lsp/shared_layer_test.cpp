// The layer the editor session and the language server share: status words,
// completion result checks and their two written forms, range JSON, the
// params records and their value rules, and the local navigation lookups.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json/writer.hpp"

#include "DEVORO/src/local_navigation/lookups.hpp"
#include "DEVORO/src/lsp/convert/completion_json.hpp"
#include "DEVORO/src/lsp/params/params.hpp"
#include "DEVORO/src/lsp/params/validity.hpp"
#include "DEVORO/src/lsp/response/range_json.hpp"
#include "DEVORO/src/lsp/status/status.hpp"
#include "DEVORO/src/syntax/builtins/builtins.hpp"

namespace devoro::lsp {
namespace {

namespace json = boost::json;
using analysis::AnalysisContext;
using completion::CandidateKind;
using completion::CandidateOrigin;
using completion::CompletionCandidate;
using completion::CompletionResult;

// The numeric code picks the word by its place in the table, so inserting or moving a status
// changes the words of the codes after it.
TEST(LspStatusWords, TableOrderAndEditorFailures) {
    EXPECT_EQ(status_word(8), "unsupported");
    EXPECT_EQ(status_word(9), "closing");
    EXPECT_EQ(status_word(0), "invalidRequest");
    EXPECT_EQ(status_word(13), "responseLimit");
    using K = EditorFailureKind;
    // The sub code refines InvalidInput and InvalidStatement, and each numbers its failures
    // separately: 5 is invalidRequest under the first but invalidPosition under the second.
    struct Case {
        K kind;
        std::uint8_t sub;
        std::string_view word;
    };
    const Case cases[] = {
        {K::RequestLimit, 0, "requestLimit"},       {K::ValueLimit, 0, "requestLimit"},
        {K::InvalidJson, 0, "invalidRequest"},      {K::UnsupportedVersion, 0, "unsupportedVersion"},
        {K::InvalidInput, 0, "requestLimit"},       {K::InvalidInput, 3, "analysisLimit"},
        {K::InvalidInput, 4, "invalidPosition"},    {K::InvalidInput, 5, "invalidRequest"},
        {K::InvalidInput, 6, "invalidRequest"},     {K::InvalidStatement, 0, "requestLimit"},
        {K::InvalidStatement, 2, "analysisLimit"},  {K::InvalidStatement, 5, "invalidPosition"},
        {K::InvalidStatement, 12, "invalidRequest"}, {K::InvalidStatement, 13, "unsupported"},
        {K::InvalidStatement, 15, "unsupported"},   {K::InvalidStatement, 16, "invalidRequest"},
        {K::ContextMismatch, 0, "contextChanged"},  {K::ContextStale, 0, "contextChanged"},
        {K::InvalidResult, 0, "internal"},          {K::ResponseLimit, 0, "responseLimit"},
    };
    for (const auto& c : cases) {
        // The message casts both values to int because a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(to_string(editor_failure_status(c.kind, c.sub)), c.word)
            << static_cast<int>(c.kind) << "/" << static_cast<int>(c.sub);
    }
}

// The largest 32-bit position must be written as 4294967295; passing through a signed 32-bit value
// would turn it into -1. Sorted keys put "end" before "start" and "character" before "line".
TEST(LspRangeJson, KeysSortedAndUnsigned) {
    const auto text = base::json::write(json::value(range_to_json({{1, 2}, {3, 4294967295u}})));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"end":{"character":4294967295,"line":3},"start":{"character":2,"line":1}})");
}

// Gives a result that is well formed but has no candidates, so a test case can break one rule at a
// time. The mode is one less than the written version: version 4 is stored as mode 3. The cursor
// at 0:5 is what candidate ranges are checked against.
CompletionResult base_result(std::uint8_t version, AnalysisContext context) {
    CompletionResult r;
    r.document_id = "d";
    r.document_revision = "1";
    r.request_id = "r";
    r.context_id = "c";
    r.context_revision = "1";
    r.cursor = {0, 5};
    r.mode = static_cast<std::uint8_t>(version - 1);
    r.context = context;
    return r;
}

// The range 3 to 5 ends exactly at the cursor of base_result, which the conversion requires.
// Label, filter text and new text start out equal, and cases then change single fields.
CompletionCandidate table(std::string label) {
    CompletionCandidate c;
    c.label = label;
    c.filterText = label;
    c.newText = label;
    c.range = {{0, 3}, {0, 5}};
    c.kind = CandidateKind::Table;
    c.origin = CandidateOrigin::Catalog;
    return c;
}

// Reuses the valid range and texts of table() and changes the kind, origin and detail. The detail
// comes from the shared constant so that the test follows the product's wording.
CompletionCandidate builtin(std::string_view name) {
    CompletionCandidate c = table(std::string(name));
    c.kind = CandidateKind::Keyword;
    c.origin = CandidateOrigin::Syntax;
    c.detail = std::string(syntax::builtins::kScalarFunctionLabel);
    return c;
}

// Conversion is all or nothing: one bad candidate refuses the whole result, in the editor form and
// in the list form alike.
TEST(LspCompletionConversion, AcceptsAndRefusesWholeResults) {
    struct Case {
        std::string name;
        std::function<CompletionResult()> make;
        std::optional<AnswerFailure> failure;
    };
    // Numbered labels keep the candidates distinct, so the count is what these cases vary.
    auto tables = [](std::size_t n) {
        auto r = base_result(4, AnalysisContext::Tables);
        for (std::size_t i = 0; i < n; ++i) r.candidates.push_back(table("T" + std::to_string(i)));
        return r;
    };
    // Puts the columns ahead of the functions, the order the conversion accepts. Function names
    // come from the product's own table, so the count asked for must not exceed that table's
    // length.
    auto columns_with_functions = [](std::size_t columns, std::size_t functions) {
        auto r = base_result(4, AnalysisContext::Columns);
        for (std::size_t i = 0; i < columns; ++i) {
            auto c = table("C" + std::to_string(i));
            c.kind = CandidateKind::Column;
            r.candidates.push_back(c);
        }
        for (std::size_t i = 0; i < functions; ++i) r.candidates.push_back(builtin(syntax::builtins::BUILTIN_SCALAR_FUNCTIONS[i]));
        return r;
    };
    // Internal stands for a result that breaks a content rule, ResponseLimit for a sound result
    // whose text grows too long. 8,193 tables give Internal although their text would also be too
    // long, so the count is checked before the size.
    const std::vector<Case> cases = {
        // 8,192 passes every check; so many table candidates then pass the byte bound.
        {"v4 tables 8192", [&] { return tables(8192); }, AnswerFailure::ResponseLimit},
        {"v4 tables 5000", [&] { return tables(5000); }, std::nullopt},
        {"v4 tables 8193", [&] { return tables(8193); }, AnswerFailure::Internal},
        {"v3 tables 129",
         [&] {
             // Mode 2 is version 3, which refuses 129 tables where version 4 takes 5,000.
             auto r = tables(129);
             r.mode = 2;
             return r;
         },
         AnswerFailure::Internal},
        {"v4 columns 128 + 32 functions", [&] { return columns_with_functions(128, 32); }, std::nullopt},
        {"column after a function",
         [&] {
             // One column, one function, then another column: the late column breaks the order
             // although each candidate is valid by itself.
             auto r = columns_with_functions(1, 1);
             auto c = table("LATE");
             c.kind = CandidateKind::Column;
             r.candidates.push_back(c);
             return r;
         },
         AnswerFailure::Internal},
        {"repeated function label",
         [&] {
             // The copy is identical to the function before it, so the repeated label is the only
             // fault.
             auto r = columns_with_functions(0, 1);
             r.candidates.push_back(r.candidates.back());
             return r;
         },
         AnswerFailure::Internal},
        {"v5 columns function",
         [&] {
             // Mode 4 is version 5, where a built-in function among columns is refused.
             auto r = columns_with_functions(0, 1);
             r.mode = 4;
             return r;
         },
         AnswerFailure::Internal},
        {"suppressed empty", [&] { return base_result(2, AnalysisContext::Suppressed); }, std::nullopt},
        {"suppressed one",
         [&] {
             // A suppressed context promises no suggestions, so a single candidate contradicts it.
             // The case before shows that the empty list is accepted.
             auto r = base_result(2, AnalysisContext::Suppressed);
             r.candidates.push_back(table("T"));
             return r;
         },
         AnswerFailure::Internal},
        {"v1 keyword",
         [&] {
             // Version 1 is mode 0 and does not take a keyword candidate.
             auto r = base_result(1, AnalysisContext::Columns);
             auto c = table("WHERE");
             c.kind = CandidateKind::Keyword;
             c.origin = CandidateOrigin::Syntax;
             r.candidates.push_back(c);
             return r;
         },
         AnswerFailure::Internal},
        {"operator outside operators",
         [&] {
             // The candidate is the same as in the next case; only the context differs. An
             // operator belongs in the operators context and is refused among columns.
             auto r = base_result(3, AnalysisContext::Columns);
             auto c = table("=");
             c.newText = "= ";
             c.kind = CandidateKind::Operator;
             c.origin = CandidateOrigin::Syntax;
             r.candidates.push_back(c);
             return r;
         },
         AnswerFailure::Internal},
        {"operator in operators",
         [&] {
             // The inserted text may differ from the label: "=" is shown and "= " is inserted.
             auto r = base_result(3, AnalysisContext::Operators);
             auto c = table("=");
             c.newText = "= ";
             c.kind = CandidateKind::Operator;
             c.origin = CandidateOrigin::Syntax;
             r.candidates.push_back(c);
             return r;
         },
         std::nullopt},
        {"range ends before cursor",
         [&] {
             // The range now covers 3 to 4 while the cursor is at 5, so the edit would not reach
             // the text being typed.
             auto r = tables(1);
             r.candidates[0].range.end.character = 4;
             return r;
         },
         AnswerFailure::Internal},
        {"range starts at cursor",
         [&] {
             auto r = tables(1);
             // An empty range at the cursor is a plain insertion and is valid.
             r.candidates[0].range = {{0, 5}, {0, 5}};
             return r;
         },
         std::nullopt},
        {"label 128 four-byte characters",
         [&] {
             // Each character takes four bytes in UTF-8 and two UTF-16 units, so this label has
             // 512 bytes and 256 units. It is accepted because the limit of 128 counts whole
             // characters.
             auto r = tables(0);
             std::string label;
             for (int i = 0; i < 128; ++i) label += "\xF0\x9D\x84\x9E";
             r.candidates.push_back(table(label));
             return r;
         },
         std::nullopt},
        {"label 129 characters",
         [&] {
             // One character over the limit, in ASCII, so bytes and characters agree and the count
             // alone is refused.
             auto r = tables(0);
             r.candidates.push_back(table(std::string(129, 'A')));
             return r;
         },
         AnswerFailure::Internal},
        {"empty filterText",
         [&] {
             // An empty sort text is accepted elsewhere in this test, but an empty filter text is
             // not.
             auto r = tables(1);
             r.candidates[0].filterText.clear();
             return r;
         },
         AnswerFailure::Internal},
        {"repeated issue",
         [&] {
             // Issues form a set: naming the same one twice is refused.
             auto r = tables(1);
             r.issues = {analysis::CompletionIssue::CatalogMissing, analysis::CompletionIssue::CatalogMissing};
             return r;
         },
         AnswerFailure::Internal},
        {"empty stamp text",
         [&] {
             // The stamp ties the answer to its request, so none of its texts may be blank; the
             // context revision stands for them here.
             auto r = tables(1);
             r.context_revision.clear();
             return r;
         },
         AnswerFailure::Internal},
        {"over the byte bound",
         [&] {
             // Each candidate is within its own limits, but 600 filter texts of 2,000 bytes make
             // 1,200,000 bytes before labels and keys are added. The refusal is therefore
             // ResponseLimit and not Internal.
             auto r = tables(0);
             for (int i = 0; i < 600; ++i) {
                 auto c = table("T" + std::to_string(i));
                 c.filterText = std::string(2000, 'x');
                 r.candidates.push_back(c);
             }
             return r;
         },
         AnswerFailure::ResponseLimit},
    };
    for (const auto& c : cases) {
        const auto result = c.make();
        // Both forms are made from the same result, which shows that they share the acceptance
        // rules.
        const auto text = convert::completion_result_to_json(result);
        const auto list = convert::completion_list_to_json(result);
        if (c.failure) {
            // error() may be read only when there is no value. An unexpected success is turned
            // into nullopt, so it fails the comparison instead of reading an error that does not
            // exist.
            EXPECT_EQ(text.has_value() ? std::nullopt : std::optional(text.error()), c.failure) << c.name;
            EXPECT_FALSE(list.has_value()) << c.name;
        } else {
            EXPECT_TRUE(text.has_value()) << c.name;
            EXPECT_TRUE(list.has_value()) << c.name;
        }
    }
}

TEST(LspCompletionConversion, WritesBothForms) {
    // Version 2 is stored as mode 1 and must appear again as "version":2 in the editor text.
    auto r = base_result(2, AnalysisContext::Tables);
    // The quotes inside the detail test the escaping. The other candidate has no detail, which the
    // editor form writes as null and the list form leaves out.
    auto with_detail = table("ORDERS");
    with_detail.detail = "table \"x\"";
    r.candidates = {table("A"), with_detail};
    // Gives the first candidate an insertion range, so the two candidates show different ranges in
    // the output.
    r.candidates[0].range = {{0, 5}, {0, 5}};
    // One issue is enough to set "incomplete" in the editor form and "isIncomplete" in the list
    // form.
    r.issues = {analysis::CompletionIssue::CatalogIncomplete};
    const auto text = convert::completion_result_to_json(r);
    ASSERT_TRUE(text);
    // The editor form has a fixed key order that is not alphabetical, with "start" before "end".
    // The comparison is by text, so moving a key breaks it.
    EXPECT_EQ(*text,
              R"({"version":2,"status":"ok","stamp":{"documentId":"d","documentRevision":"1","requestId":"r",)"
              R"("contextId":"c","contextRevision":"1","cursor":{"line":0,"character":5}},"context":"tables",)"
              R"("incomplete":true,"issues":["catalogIncomplete"],"candidates":[)"
              R"({"kind":"table","origin":"catalog","label":"A","detail":null,"filterText":"A","sortText":"",)"
              R"("edit":{"range":{"start":{"line":0,"character":5},"end":{"line":0,"character":5}},"newText":"A"}},)"
              R"({"kind":"table","origin":"catalog","label":"ORDERS","detail":"table \"x\"","filterText":"ORDERS",)"
              R"("sortText":"","edit":{"range":{"start":{"line":0,"character":3},"end":{"line":0,"character":5}},)"
              R"("newText":"ORDERS"}}]})");
    // The editor text reads back as JSON.
    EXPECT_NO_THROW((void)json::parse(*text));
    const auto list = convert::completion_list_to_json(r);
    ASSERT_TRUE(list);
    // Keys are sorted before comparing, so the order in which the conversion inserts them does not
    // matter. The kind is now a protocol number, and insertTextFormat 1 means plain text: the
    // client must not expand it as a snippet.
    EXPECT_EQ(*base::json::write_sorted(json::value(*list)),
              R"({"isIncomplete":true,"items":[)"
              R"({"filterText":"A","insertTextFormat":1,"kind":7,"label":"A","sortText":"",)"
              R"("textEdit":{"newText":"A","range":{"end":{"character":5,"line":0},"start":{"character":5,"line":0}}}},)"
              R"({"detail":"table \"x\"","filterText":"ORDERS","insertTextFormat":1,"kind":7,"label":"ORDERS",)"
              R"("sortText":"","textEdit":{"newText":"ORDERS","range":{"end":{"character":5,"line":0},)"
              R"("start":{"character":3,"line":0}}}}]})");
    // With no issues left the list is complete, and the client need not ask again as the user
    // types on.
    r.issues.clear();
    EXPECT_EQ(convert::completion_list_to_json(r)->at("isIncomplete"), json::value(false));
}

// A parameter text and whether the reader should take it. The text must be valid JSON even when
// the reader refuses it, because the parse happens first.
struct ReadCase {
    std::string name;
    std::string json;
    bool reads;
};

// Takes any reader that returns an optional-like result, so the records share one loop. Only
// acceptance is checked, not the values read.
template <class F>
void expect_reads(const std::vector<ReadCase>& cases, F read) {
    for (const auto& c : cases) {
        EXPECT_EQ(read(json::parse(c.json)).has_value(), c.reads) << c.name << ": " << c.json;
    }
}

// Reading checks shape: known keys, required members and JSON types. Limits on values, such as
// token lengths, are checked separately by the validity functions.
TEST(LspParamsRecords, StrictReadingRule) {
    // A member without the outer braces, so that each case can add further members after it.
    const std::string doc = R"("textDocument":{"uri":"file:///a.sql"})";
    // A record may be an object or an array with its members in order. An array needs the exact
    // number of entries, so [2,5] is a position while [2] and [2,5,1] are not; null fills the
    // place of an absent optional member. Line numbers are unsigned 32-bit integers: 4294967295 is
    // read, 4294967296 and 1.0 are not.
    expect_reads(
        {
            {"hover", "{" + doc + R"(,"position":{"line":1,"character":2}})", true},
            {"hover with partialResultToken", "{" + doc + R"(,"position":{"line":1,"character":2},"partialResultToken":1})", false},
            {"position array", "{" + doc + R"(,"position":[2,5]})", true},
            {"position short array", "{" + doc + R"(,"position":[2]})", false},
            {"position long array", "{" + doc + R"(,"position":[2,5,1]})", false},
            {"hover array with null", R"([{"uri":"u"},{"line":0,"character":0},null])", true},
            {"third position member", "{" + doc + R"(,"position":{"line":1,"character":2,"x":0}})", false},
            {"Line key", "{" + doc + R"(,"position":{"Line":1,"character":2}})", false},
            {"line -1", "{" + doc + R"(,"position":{"line":-1,"character":2}})", false},
            {"line 2^32", "{" + doc + R"(,"position":{"line":4294967296,"character":2}})", false},
            {"line max", "{" + doc + R"(,"position":{"line":4294967295,"character":2}})", true},
            {"line 1.0", "{" + doc + R"(,"position":{"line":1.0,"character":2}})", false},
            {"null params", "null", false},
            {"string params", R"("x")", false},
        },
        [](json::value v) { return hover_from_json(std::move(v)); });
    // Completion takes the partialResultToken that hover refuses. A null context counts as absent,
    // whereas {} is a context that lacks a required member.
    expect_reads(
        {
            {"completion with partialResultToken",
             "{" + doc + R"(,"position":{"line":1,"character":2},"partialResultToken":1})", true},
            {"null context", "{" + doc + R"(,"position":{"line":1,"character":2},"context":null})", true},
            {"empty context", "{" + doc + R"(,"position":{"line":1,"character":2},"context":{}})", false},
        },
        [](json::value v) { return completion_from_json(std::move(v)); });
    // Closing names a document by its URI alone, so a version there is an unknown key.
    expect_reads(
        {
            {"close with version", R"({"textDocument":{"uri":"u","version":1}})", false},
            {"close", R"({"textDocument":{"uri":"u"}})", true},
        },
        [](json::value v) { return close_from_json(std::move(v)); });
    // The version must be a signed 32-bit number and may not be null. An empty list of changes has
    // the right shape; an object in place of the list does not.
    expect_reads(
        {
            {"version min", R"({"textDocument":{"uri":"u","version":-2147483648},"contentChanges":[{"text":""}]})", true},
            {"version 2^31", R"({"textDocument":{"uri":"u","version":2147483648},"contentChanges":[]})", false},
            {"version null", R"({"textDocument":{"uri":"u","version":null},"contentChanges":[]})", false},
            {"empty changes", R"({"textDocument":{"uri":"u","version":1},"contentChanges":[]})", true},
            {"changes object", R"({"textDocument":{"uri":"u","version":1},"contentChanges":{}})", false},
        },
        [](json::value v) { return change_from_json(std::move(v)); });
    // Leaves the outer object open, so each case supplies the options and then the final brace.
    const std::string fmt = "{" + doc + R"(,"options":)";
    // The general record knows the members of several methods at once and does not decide which
    // belong together; navigation_params_fit does that later. Options written as an array need all
    // five places, with null for those not given.
    expect_reads(
        {
            {"two options", fmt + R"({"tabSize":4,"insertSpaces":true}})", true},
            {"no insertSpaces", fmt + R"({"tabSize":4}})", false},
            // Clients may add further formatting properties; scalar ones are ignored.
            {"extra scalar options",
             fmt + R"({"tabSize":4,"insertSpaces":true,"x-wrap":true,"x-width":80,"x-style":"upper"}})", true},
            {"extra object option", fmt + R"({"tabSize":4,"insertSpaces":true,"x":{}}})", false},
            {"extra fraction option", fmt + R"({"tabSize":4,"insertSpaces":true,"x":1.5}})", false},
            {"unknown top-level key", "{" + doc + R"(,"x":1})", false},
            // Keys match byte for byte: another letter case is an unknown key.
            {"key in other case", R"({"TextDocument":{"uri":"u"}})", false},
            {"every key once", "{" + doc + R"(,"position":[0,0],"range":[[0,0],[0,0]],)"
                R"("context":{"includeDeclaration":true},"options":[4,true,null,null,null],)"
                R"("workDoneToken":1,"partialResultToken":"p"})", true},
        },
        [](json::value v) { return params_from_json(std::move(v)); });
    // Diagnostics may hold any JSON at this stage, even 1 or "s". The entries of "only" must
    // already be strings.
    expect_reads(
        {
            {"only with number", "{" + doc + R"(,"range":[[0,0],[0,0]],"context":{"diagnostics":[],"only":["a",1]}})", false},
            {"diagnostics of anything", "{" + doc + R"(,"range":[[0,0],[0,0]],"context":{"diagnostics":[1,"s",{}]}})", true},
        },
        [](json::value v) { return code_action_params_from_json(std::move(v)); });
    // Each text needs 1 to 256 bytes and no NUL, and one bad text spoils the whole list.
    EXPECT_FALSE(has_invalid_identity_text({std::string(256, 'a'), "b"}));
    EXPECT_TRUE(has_invalid_identity_text({"a", std::string(257, 'a')}));
    EXPECT_TRUE(has_invalid_identity_text({""}));
    // The length 3 is given explicitly; without it the view would end at the NUL and hold just
    // "a", which is valid.
    EXPECT_TRUE(has_invalid_identity_text({std::string_view("a\0b", 3)}));
}

TEST(LspParamsValidity, TokensContextsAndCodeActions) {
    const auto token = [](std::string text) { return std::optional<json::value>(json::parse(text)); };
    // A text token may have 1 to 256 characters, a number must be an integer in the signed 32-bit
    // range. These are the same bounds as for request ids.
    EXPECT_TRUE(progress_token_is_valid(token('"' + std::string(256, 'a') + '"')));
    EXPECT_FALSE(progress_token_is_valid(token('"' + std::string(257, 'a') + '"')));
    EXPECT_FALSE(progress_token_is_valid(token(R"("")")));
    EXPECT_TRUE(progress_token_is_valid(token("2147483647")));
    EXPECT_TRUE(progress_token_is_valid(token("-2147483648")));
    EXPECT_FALSE(progress_token_is_valid(token("2147483648")));
    EXPECT_FALSE(progress_token_is_valid(token("1.5")));
    EXPECT_FALSE(progress_token_is_valid(token("true")));

    struct TriggerCase {
        std::uint32_t kind;
        std::optional<std::string> character;
        std::optional<TriggerClass> expected;
    };
    // Kind 2 needs one of the known trigger characters, and kind 1 must come without one. "/" is
    // known but gets no class of its own, so it counts as Invoked. A nullopt result means the
    // context is refused, not that nothing triggered.
    const TriggerCase triggers[] = {
        {2, ".", TriggerClass::Dot},      {2, " ", TriggerClass::Space}, {2, "/", TriggerClass::Invoked},
        {1, ".", std::nullopt},           {2, std::nullopt, std::nullopt}, {3, std::nullopt, TriggerClass::Invoked},
        {2, "a", std::nullopt},           {2, "..", std::nullopt},
    };
    for (const auto& t : triggers) {
        EXPECT_EQ(completion_trigger_class(Context{t.kind, t.character}), t.expected) << t.kind;
    }
    // A client may leave the context out, which reads as an explicit request for completion.
    EXPECT_EQ(completion_trigger_class(std::nullopt), TriggerClass::Invoked);

    // Kind 2 needs a character, and a character must be a known one: "(" passes, "a" does not. The
    // wrong "((" is refused under kind 1 too. The last field, when present, must be an object, so
    // [] fails and {} passes.
    EXPECT_FALSE(signature_context_is_valid({2, std::nullopt, false, std::nullopt}));
    EXPECT_TRUE(signature_context_is_valid({2, "(", false, std::nullopt}));
    EXPECT_FALSE(signature_context_is_valid({2, "a", false, std::nullopt}));
    EXPECT_FALSE(signature_context_is_valid({1, "((", false, std::nullopt}));
    EXPECT_FALSE(signature_context_is_valid({1, std::nullopt, true, json::parse("[]")}));
    EXPECT_TRUE(signature_context_is_valid({3, std::nullopt, true, json::parse("{}")}));

    // Repeats one diagnostic as often as asked, so count, shape, depth and total size can each be
    // tested alone.
    auto action = [](std::size_t diagnostics, std::string entry) {
        CodeActionParams p;
        p.textDocument.uri = "file:///a.sql";
        for (std::size_t i = 0; i < diagnostics; ++i) p.context.diagnostics.push_back(json::parse(entry));
        return p;
    };
    EXPECT_TRUE(code_action_params_are_valid(action(64, R"({"message":"m"})")));
    EXPECT_FALSE(code_action_params_are_valid(action(65, R"({"message":"m"})")));
    // The reader lets a bare string through as a diagnostic; this later check demands an object.
    EXPECT_FALSE(code_action_params_are_valid(action(1, R"("m")")));
    EXPECT_TRUE(code_action_params_are_valid(action(1, R"({"a":[[[[[[[1]]]]]]]})")));  // the 1 at depth 8
    // One more bracket moves the 1 to depth 9, past the limit.
    EXPECT_FALSE(code_action_params_are_valid(action(1, R"({"a":[[[[[[[[1]]]]]]]]})")));
    EXPECT_FALSE(code_action_params_are_valid(action(1, R"({"a":")" + std::string(4097, 'x') + "\"}")));
    // Each text of 1,100 characters is far below the limit for a single string, but 64 of them
    // make 70,400 characters, so the total is bounded as well.
    EXPECT_FALSE(code_action_params_are_valid(action(64, R"({"a":")" + std::string(1100, 'x') + "\"}")));
    auto kinds = action(0, "");
    // 32 kinds are the most that is taken, and an empty kind is allowed. The push below makes 33.
    kinds.context.only = std::vector<std::string>(32, "");
    EXPECT_TRUE(code_action_params_are_valid(kinds));
    kinds.context.only->push_back("quickfix");
    EXPECT_FALSE(code_action_params_are_valid(kinds));
    // Replaces the whole list with one entry, so the length of the kind is now the only fault.
    kinds.context.only = {std::string(129, 'k')};
    EXPECT_FALSE(code_action_params_are_valid(kinds));
    auto trigger = action(0, "");
    // The protocol defines trigger kinds 1 and 2 for code actions, so 3 is refused.
    trigger.context.triggerKind = 3;
    EXPECT_FALSE(code_action_params_are_valid(trigger));
}

TEST(LspNavigationParams, ShapesPerMethod) {
    // Dereferences the result unchecked, so each params text below must already satisfy the
    // reader. What is tested is the second step, whether the members suit the method.
    const auto read = [](std::string text) { return *params_from_json(json::parse(text)); };
    const std::string doc = R"("textDocument":{"uri":"file:///a.sql"})";
    struct Case {
        std::string params;
        NavigationKind kind;
        bool fits;
    };
    // A member that is missing or does not belong to the method makes the params unfit: References
    // needs a context, and Definition refuses a range. The tab size runs from 1 to 16 and a URI
    // may have 4,096 characters but no control characters. The bytes C2 85 are the control
    // character U+0085 in UTF-8; they stand in an ordinary literal because a raw one would keep
    // the backslashes.
    const Case cases[] = {
        {"{" + doc + R"(,"position":[0,0]})", NavigationKind::Definition, true},
        {"{" + doc + R"(,"position":[0,0],"range":[[0,0],[0,0]]})", NavigationKind::Definition, false},
        {"{" + doc + R"(,"position":[0,0]})", NavigationKind::References, false},
        {"{" + doc + R"(,"position":[0,0],"context":{"includeDeclaration":true}})", NavigationKind::References, true},
        {"{" + doc + "}", NavigationKind::DocumentSymbol, true},
        {"{" + doc + R"(,"options":{"tabSize":16,"insertSpaces":true}})", NavigationKind::Formatting, true},
        {"{" + doc + R"(,"options":{"tabSize":17,"insertSpaces":true}})", NavigationKind::Formatting, false},
        {"{" + doc + R"(,"options":{"tabSize":0,"insertSpaces":true}})", NavigationKind::Formatting, false},
        {"{" + doc + R"(,"range":[[0,0],[0,1]],"options":[4,true,null,null,null]})", NavigationKind::RangeFormatting, true},
        {"{" + doc + R"(,"workDoneToken":2147483648})", NavigationKind::DocumentSymbol, false},
        {"{" + doc + R"(,"workDoneToken":-2147483648})", NavigationKind::DocumentSymbol, true},
        {"{" + doc + R"(,"workDoneToken":""})", NavigationKind::DocumentSymbol, false},
        {R"({"textDocument":{"uri":"a\tb"}})", NavigationKind::DocumentSymbol, false},
        {R"({"textDocument":{"uri":"a)" "\xC2\x85" R"(b"}})", NavigationKind::DocumentSymbol, false},
        {R"({"textDocument":{"uri":")" + std::string(4096, 'u') + R"("}})", NavigationKind::DocumentSymbol, true},
        {R"({"textDocument":{"uri":")" + std::string(4097, 'u') + R"("}})", NavigationKind::DocumentSymbol, false},
    };
    for (const auto& c : cases) {
        // Cuts the message to 120 characters, since some cases carry a URI of over 4,000.
        EXPECT_EQ(navigation_params_fit(read(c.params), c.kind), c.fits) << c.params.substr(0, 120);
    }
    // Method names match by exact letter case.
    EXPECT_EQ(classify_navigation_method("textDocument/Definition"), std::nullopt);
    EXPECT_EQ(classify_navigation_method("textDocument/rangeFormatting"), NavigationKind::RangeFormatting);
}

TEST(LocalNavigationLookups, HalfOpenNamesAndOrderedReferences) {
    using local_navigation::NavigationError;
    local_navigation::NavigationIndex index;
    // The second line holds one character of four bytes and two UTF-16 units, so column 1 there
    // falls in its middle.
    index.text = "abc abc abc\n\xF0\x9D\x84\x9E";
    // The number 1 ties the definition to its references. The first range is the name itself, the
    // second the whole extent.
    index.definitions.push_back({"abc", 1, {{0, 0}, {0, 3}}, {{0, 0}, {0, 11}}, {}});
    // Occurrences in document order; the declaration is also recorded as one.
    index.references = {{{{0, 0}, {0, 3}}, 1}, {{{0, 4}, {0, 7}}, 1}, {{{0, 8}, {0, 11}}, 1}};
    EXPECT_EQ(*local_navigation::definition_at(index, 0, 0), (TextRange{{0, 0}, {0, 3}}));
    // Column 9 lies in the third occurrence, 8 to 11, and still leads to the declaration at 0 to
    // 3.
    EXPECT_EQ(*local_navigation::definition_at(index, 0, 9), (TextRange{{0, 0}, {0, 3}}));
    EXPECT_EQ(*local_navigation::definition_at(index, 0, 3), std::nullopt);  // just after the name
    // A position inside a character is an error, unlike one that is valid but has no name under
    // it, which gives an empty answer.
    EXPECT_EQ(local_navigation::definition_at(index, 1, 1).error(), NavigationError::InvalidPosition);
    EXPECT_EQ(local_navigation::definition_at(index, 2, 0).error(), NavigationError::InvalidPosition);
    const auto refs = local_navigation::references_at(index, 0, 5, true);
    ASSERT_TRUE(refs);
    ASSERT_EQ(refs->size(), 3u);  // the declaration answered once
    EXPECT_EQ((*refs)[0].start.character, 0u);
    EXPECT_EQ((*refs)[2].start.character, 8u);
    // Column 3 is the blank after the first name; the answer is an empty list and not an error.
    EXPECT_TRUE(local_navigation::references_at(index, 0, 3, true)->empty());

    // 256 occurrences plus the declaration: 257 entries fail though one repeats.
    local_navigation::NavigationIndex many;
    std::string text;
    // Each round adds two bytes, so the names start at columns 0, 2, 4 and so on up to 510. All
    // carry the number 7 and belong to one definition.
    for (int i = 0; i < 256; ++i) {
        const auto at = static_cast<std::uint32_t>(text.size());
        text += "x ";
        many.references.push_back({{{0, at}, {0, at + 1}}, 7});
    }
    // Lookups check positions against the text, so it must match the ranges recorded above.
    many.text = text;
    // The declaration has the same range as the first occurrence, which makes it the repeated
    // entry.
    many.definitions.push_back({"x", 7, {{0, 0}, {0, 1}}, {{0, 0}, {0, 1}}, {}});
    // Without the declaration there are 256 entries, exactly the limit.
    EXPECT_EQ(local_navigation::references_at(many, 0, 0, false)->size(), 256u);
    // The limit is applied before repeats are removed; counted afterwards, 256 entries would
    // remain and pass.
    EXPECT_EQ(local_navigation::references_at(many, 0, 0, true).error(), NavigationError::NavigationLimit);
}

}  // namespace
}  // namespace devoro::lsp
