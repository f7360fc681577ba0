// Language-server checks: diagnostic request parameters, signature-help
// capabilities and the documentation hover object.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "DEVORO/src/lsp/request_checks.hpp"

namespace devoro::lsp {
namespace {

// Three checks of the language server run against fixed inputs: whether diagnostic request
// parameters are acceptable, what a client's initialize parameters say about signature help, and
// how a documented keyword becomes a hover object. The parameter tests start each row from the
// valid request built here and change one field, so a refusal can be put down to that field. The
// hover tests compare the whole serialized JSON, then try the size bound from both sides. No row
// depends on an earlier one.
DiagnosticParams valid_params() {
    DiagnosticParams params;
    params.textDocument.uri = "file:///home/ann/q.sql";
    return params;
}

TEST(DiagnosticParamsCheck, DocumentUri) {
    struct Case {
        std::string uri;
        bool valid;
    };
    // A URI of 4096 bytes passes and one of 4097 does not. The refused characters are controls:
    // tab, DEL and U+0085, which UTF-8 writes as C2 85. The last row holds C2 A0 and C3 A9, so a
    // check that refused the lead byte C2, or every byte above 7F, would fail it. A hex escape
    // swallows all hex digits that follow it, so the next character in these literals must not be
    // one.
    const Case cases[] = {
        {"file:///a.sql", true},
        {std::string(4096, 'u'), true},
        {std::string(4097, 'u'), false},
        {"", false},
        {"file:///a\tb.sql", false},
        {"file:///a\x7F.sql", false},
        {"file:///a\xC2\x85.sql", false},           // U+0085
        {"file:///a b\xC2\xA0\xC3\xA9.sql", true},  // blank, no-break space, letters
    };
    for (const Case& c : cases) {
        DiagnosticParams params = valid_params();
        params.textDocument.uri = c.uri;
        // Only the first 40 bytes reach the failure message, which keeps the 4096-byte rows from
        // flooding the log.
        EXPECT_EQ(diagnostic_params_are_valid(params), c.valid) << c.uri.substr(0, 40);
    }
}

TEST(DiagnosticParamsCheck, IdentifiersAndProgressTokens) {
    struct Case {
        std::string_view what;
        // A plain function pointer suffices because the lambdas capture nothing; a capturing one
        // would not convert to it.
        void (*set)(DiagnosticParams&);
        bool valid;
    };
    // An integer token must fit a signed 32-bit value: 2147483647 passes and 2147483648 does not.
    // The JSON kind matters as well as the value, so unsigned 7 passes while the double 2.0 is
    // refused. A token set to JSON null is refused, whereas one never set is fine. String tokens
    // follow the identifier's rule of 1 to 256 bytes. The NUL row passes its length of 3
    // explicitly, since a string built from the bare literal would stop at the NUL and become a
    // valid "a".
    const Case cases[] = {
        {"absent identifier", [](DiagnosticParams&) {}, true},
        {"empty identifier", [](DiagnosticParams& p) { p.identifier = ""; }, false},
        {"identifier 256", [](DiagnosticParams& p) { p.identifier = std::string(256, 'i'); }, true},
        {"identifier 257", [](DiagnosticParams& p) { p.identifier = std::string(257, 'i'); }, false},
        {"identifier NUL", [](DiagnosticParams& p) { p.identifier = std::string("a\0b", 3); }, false},
        {"empty previousResultId", [](DiagnosticParams& p) { p.previousResultId = ""; }, false},
        {"previousResultId", [](DiagnosticParams& p) { p.previousResultId = "r-1"; }, true},
        {"token max int", [](DiagnosticParams& p) { p.workDoneToken = boost::json::value(2147483647); }, true},
        {"token min int", [](DiagnosticParams& p) { p.workDoneToken = boost::json::value(-2147483648LL); }, true},
        {"token above", [](DiagnosticParams& p) { p.workDoneToken = boost::json::value(2147483648LL); }, false},
        {"token below", [](DiagnosticParams& p) { p.workDoneToken = boost::json::value(-2147483649LL); }, false},
        {"token unsigned", [](DiagnosticParams& p) { p.workDoneToken = boost::json::value(7ULL); }, true},
        {"token fraction", [](DiagnosticParams& p) { p.workDoneToken = boost::json::value(1.5); }, false},
        {"token whole double", [](DiagnosticParams& p) { p.workDoneToken = boost::json::value(2.0); }, false},
        {"token true", [](DiagnosticParams& p) { p.workDoneToken = boost::json::value(true); }, false},
        {"token null", [](DiagnosticParams& p) { p.workDoneToken = boost::json::value(nullptr); }, false},
        {"token array", [](DiagnosticParams& p) { p.workDoneToken = boost::json::array{1}; }, false},
        {"token object", [](DiagnosticParams& p) { p.workDoneToken = boost::json::object{}; }, false},
        {"token 256", [](DiagnosticParams& p) { p.workDoneToken = boost::json::string(std::string(256, 't')); }, true},
        {"token 257", [](DiagnosticParams& p) { p.workDoneToken = boost::json::string(std::string(257, 't')); }, false},
        {"token empty", [](DiagnosticParams& p) { p.workDoneToken = boost::json::string(); }, false},
        {"partial token", [](DiagnosticParams& p) { p.partialResultToken = boost::json::value("p"); }, true},
        {"partial token bool", [](DiagnosticParams& p) { p.partialResultToken = boost::json::value(false); }, false},
    };
    for (const Case& c : cases) {
        DiagnosticParams params = valid_params();
        c.set(params);
        EXPECT_EQ(diagnostic_params_are_valid(params), c.valid) << c.what;
    }
}

TEST(SignatureHelpCapabilitiesCheck, ReadsTheClientsDeclaration) {
    using Support = SignatureHelpCapabilities::Support;
    // The expected value lists the support first, then label offsets, then the active parameter,
    // as the row with false and true shows. Flags left out of a row take their defaults.
    struct Case {
        std::string_view initialize_params;
        SignatureHelpCapabilities want;
    };
    // Silence and error are kept apart. A missing signatureHelp is NotUsable, but one of the wrong
    // type is Invalid. A missing documentationFormat still counts as Usable, while a list that is
    // empty or lacks plaintext is NotUsable. The list of nine formats is Invalid even though
    // plaintext is its last entry. Line breaks inside the raw strings fall between JSON tokens,
    // where whitespace is allowed.
    const Case cases[] = {
        {R"({})", {Support::NotUsable}},
        {R"({"capabilities":{}})", {Support::NotUsable}},
        {R"({"capabilities":{"textDocument":{}}})", {Support::NotUsable}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":true}}})", {Support::Invalid}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":{}}}})", {Support::Usable}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":{"signatureInformation":
            {"documentationFormat":["markdown"]}}}}})",
         {Support::NotUsable}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":{"signatureInformation":
            {"documentationFormat":[]}}}}})",
         {Support::NotUsable}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":{"signatureInformation":
            {"documentationFormat":["markdown","plaintext"]}}}}})",
         {Support::Usable}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":{"signatureInformation":
            {"documentationFormat":["a","b","c","d","e","f","g","h","plaintext"]}}}}})",
         {Support::Invalid}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":{"signatureInformation":
            {"documentationFormat":["plaintext",1]}}}}})",
         {Support::Invalid}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":{"signatureInformation":
            {"documentationFormat":"plaintext"}}}}})",
         {Support::Invalid}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":{"signatureInformation":
            {"parameterInformation":{"labelOffsetSupport":true},"activeParameterSupport":true}}}}})",
         {Support::Usable, true, true}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":{"signatureInformation":
            {"parameterInformation":{"labelOffsetSupport":false},"activeParameterSupport":true}}}}})",
         {Support::Usable, false, true}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":{"signatureInformation":
            {"parameterInformation":{"labelOffsetSupport":"true"}}}}}})",
         {Support::Invalid}},
        {R"({"capabilities":{"textDocument":{"signatureHelp":{"signatureInformation":
            {"activeParameterSupport":1}}}}})",
         {Support::Invalid}},
    };
    for (const Case& c : cases) {
        const auto got = signature_help_capabilities(boost::json::parse(c.initialize_params));
        EXPECT_EQ(got.support, c.want.support) << c.initialize_params;
        // The flags are compared only for a usable client, so their values in the other two
        // outcomes are left open.
        if (got.support == Support::Usable) {
            EXPECT_EQ(got, c.want) << c.initialize_params;
        }
    }
}

TEST(DocumentationHover, TextAndObject) {
    const keyword_hover::KeywordDoc doc{"CURRENT DATE", "Returns the date.", "CURRENT DATE", "VALUES CURRENT DATE;",
                                        "special-registers/current-date"};
    // The hover points to doc, which therefore has to outlive it. The range is given by hand and
    // must come back unchanged in the JSON.
    const keyword_hover::KeywordHover hover{&doc, {{2, 15}, {2, 19}}};
    const auto json = catalog_object_hover(hover);
    ASSERT_TRUE(json.has_value());
    // Comparing text also fixes the order of the keys. In the raw strings \n stays a backslash and
    // an n, which is how the serializer writes a line break.
    EXPECT_EQ(boost::json::serialize(*json),
              R"({"contents":{"kind":"plaintext","value":"CURRENT DATE — ZID i SQL\nReturns the date.\n\n)"
              R"(Syntax (simplified):\nCURRENT DATE\n\nExample (illustrative):\nVALUES CURRENT DATE;\n\n)"
              R"(ZID i 7.5 documentation:\nhttps://docs.zid-i.example/sql/7.5/special-registers/current-date"},)"
              R"("range":{"start":{"line":2,"character":15},"end":{"line":2,"character":19}}})");
}

TEST(DocumentationHover, TextsOver4096BytesAreRefused) {
    // The fixed lines and the default link take a known number of bytes; fill
    // the description up to the bound exactly, then one byte more.
    keyword_hover::KeywordDoc doc{"X", "", "X", "X;", "t"};
    // Measured with an empty description, so the difference to 4096 is the number of filler bytes
    // needed. If the fixed part took 150 bytes, 3946 would reach the bound and 3947 would pass it.
    const std::size_t fixed = documentation_hover_text(doc).size();
    const std::string exact(4096 - fixed, 'd');
    doc.description = exact;
    EXPECT_EQ(documentation_hover_text(doc).size(), 4096u);
    // The bound applies to the text and not to the serialized object, which is longer than 4096
    // bytes here and still accepted.
    EXPECT_TRUE(catalog_object_hover({&doc, {}}).has_value());
    const std::string over(4097 - fixed, 'd');
    doc.description = over;
    const auto refused = catalog_object_hover({&doc, {}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), AnswerFailure::ResponseLimit);
    // The numeric value is pinned too, so reordering the enumerators of AnswerFailure fails here.
    EXPECT_EQ(static_cast<int>(refused.error()), 9);
}

}  // namespace
}  // namespace devoro::lsp
