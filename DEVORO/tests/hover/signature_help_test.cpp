// Signature help: the documented call at a position, and its LSP SignatureHelp value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "DEVORO/src/lsp/keyword_hover/function_documentation.hpp"
#include "DEVORO/src/lsp/signature_help/signature_help.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "DEVORO/tests/hover/cursor.hpp"

namespace devoro::lsp::signature_help {
namespace {

// A signature answer is followed from SQL text to JSON. function_documentation finds the call
// around a marked position and ties it to a record of FUNCTION_SIGNATURES together with the index
// of the active parameter; signature_help then turns that pair into the reply, shaped by what the
// client supports. The tests check the lookup first, then the table itself, then the JSON. The
// last ones feed hand-made records to signature_help, which must refuse them with an error value.
struct SignatureCase {
    std::string_view marked;
    std::string_view name;  // empty: no signature
    std::uint32_t active = 0;
};

TEST(FunctionDocumentation, DocumentedCallsAndActiveParameter) {
    // The innermost open call wins, so UPPER(LOWER( gives LOWER. The active index counts the
    // commas before the position: b in MOD(a, b is 1, and a third argument to MOD gives no
    // signature. COALESCE is variadic, so its fourth argument, index 3, is held at the last
    // parameter, 2. Quoted or qualified names, a name without a record such as SUBSTR, a position
    // after the closing parenthesis and a CALL statement give none.
    for (const SignatureCase& c : std::initializer_list<SignatureCase>{
             {"SELECT ABS(x|", "ABS", 0},
             {"SELECT abs(x|", "ABS", 0},
             {"SELECT MOD(a, b|", "MOD", 1},
             {"SELECT MOD(a, b, |c", ""},
             {"SELECT COALESCE(a, b, c, |d", "COALESCE", 2},
             {"SELECT COALESCE(|", "COALESCE", 0},
             {"SELECT IFNULL(a, |", "IFNULL", 1},
             {"SELECT YEAR(ORDER_DATE|) FROM T", "YEAR", 0},
             {"SELECT UPPER(LOWER(|", "LOWER", 0},
             {"SELECT \"ABS\"(x|", ""},
             {"SELECT SYSFUN.ABS(x|", ""},
             {"SELECT SYSFUN/ABS(x|", ""},
             {"SELECT SUBSTR(x, 1|", ""},
             {"SELECT ABS(x) |", ""},
             {"CALL ABS(|", ""},
         }) {
        SCOPED_TRACE(std::string(c.marked));
        const auto at = test::at_marker(c.marked);
        const auto result = keyword_hover::function_documentation(at.text, at.line, at.character);
        // There are two layers here: the outer one reports an error, the inner one may be empty.
        // Finding no signature is a success with an empty inner value.
        ASSERT_TRUE(result.has_value());
        if (c.name.empty()) {
            EXPECT_FALSE(result->has_value());
            continue;
        }
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->name, c.name);
        ASSERT_NE((*result)->signature, nullptr);
        EXPECT_EQ((*result)->signature->name, c.name);
        EXPECT_EQ((*result)->active_parameter, c.active);
        // The range covers the name as typed, perhaps abs, while the name reported above is in the
        // table's upper case, hence the comparison without case.
        EXPECT_TRUE(tokenizer::equals_ignore_ascii_case(test::range_text(at.text, (*result)->name_range), c.name));
    }
}

TEST(FunctionDocumentation, ErrorsOfTheCallContextPassThrough) {
    // The text has 11 characters, so position 11 is its end and 12 lies outside.
    EXPECT_EQ(keyword_hover::function_documentation("SELECT ABS(", 0, 12).error(), SqlTextError::InvalidPosition);
    // The length is one more than 262144, and position 0, 0 is valid, so only the size can be the
    // cause.
    EXPECT_EQ(keyword_hover::function_documentation(std::string(262145, ' '), 0, 0).error(),
              SqlTextError::DocumentLimit);
}

TEST(FunctionSignatures, TheEighteenSignaturesAreConsistent) {
    ASSERT_EQ(FUNCTION_SIGNATURES.size(), 18u);
    std::vector<std::string_view> names;
    for (const FunctionSignature& signature : FUNCTION_SIGNATURES) {
        SCOPED_TRACE(std::string(signature.name));
        names.push_back(signature.name);
        // Comparing addresses shows that the lookup returns the table's own record. It also
        // catches duplicate names, as the lookup could return only one of the two.
        EXPECT_EQ(find_signature(signature.name), &signature);
        EXPECT_TRUE(signature.label.starts_with(std::string(signature.name) + "("));
        EXPECT_TRUE(signature.label.ends_with(")"));
        EXPECT_TRUE(signature.summary.starts_with("ZID i SQL built-in: "));
        EXPECT_FALSE(signature.topic.empty());
        EXPECT_EQ(signature.variadic, signature.name == "COALESCE");
        // Each range covers one parameter name of the label.
        for (std::size_t p = 0; p < signature.parameters.size(); ++p) {
            const SignatureParameter& parameter = signature.parameters[p];
            // The end is exclusive: for ABS(expression) the range 4 to 14 yields the ten letters
            // of expression. Offsets are UTF-16 units while substr counts bytes, which agree as
            // long as a label is ASCII.
            const std::string_view part =
                signature.label.substr(parameter.label_start, parameter.label_end - parameter.label_start);
            // A sole parameter is called expression, and several are numbered from 1. The third
            // one of a variadic signature is the literal "...", which stands for all further
            // arguments.
            const std::string_view want = signature.parameters.size() == 1 ? "expression"
                                          : signature.variadic && p == 2   ? "..."
                                          : p == 0                         ? "expression-1"
                                                                           : "expression-2";
            EXPECT_EQ(part, want);
            EXPECT_GE(parameter.documentation.size(), 10u);
        }
        // Every active parameter gives an answer in every client shape.
        for (std::uint32_t active = 0; active < signature.parameters.size(); ++active) {
            for (const bool offsets : {false, true}) {
                for (const bool active_support : {false, true}) {
                    const SignatureAtPosition at{signature.name, {}, &signature, active};
                    EXPECT_TRUE(signature_help(at, offsets, active_support).has_value());
                }
            }
        }
    }
    // A new record must go in at its alphabetical place. Sorting alone would let equal names
    // through; the address check in the loop does not.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The lookup is exact about case. A typed abs is still answered by function_documentation, but
    // find_signature itself wants ABS.
    EXPECT_EQ(find_signature("abs"), nullptr);
    EXPECT_EQ(find_signature("SUBSTR"), nullptr);
}

// Both arguments are pasted in as ready JSON: the label brings its own quotes or brackets, and the
// second is either empty or starts with a comma. The delimiter j is needed because the label's
// closing parenthesis is followed by a quote, which would end a plain raw string.
std::string abs_json(std::string_view parameter_label, std::string_view active_in_signature) {
    return std::string(R"j({"signatures":[{"label":"ABS(expression)","documentation":{"kind":"plaintext",)j") +
           R"j("value":"ZID i SQL built-in: returns the absolute value of a number.\nhttps://docs.zid-i.example/sql/7.5/scalar/abs"},)j" +
           R"j("parameters":[{"label":)j" + std::string(parameter_label) +
           R"j(,"documentation":{"kind":"plaintext","value":"The numeric value. Supported string arguments are converted to double-precision floating point."}}])j" +
           std::string(active_in_signature) + R"j(}],"activeSignature":0,"activeParameter":0})j";
}

TEST(SignatureHelp, ShapedByTheClientsSupport) {
    const SignatureAtPosition at{"ABS", {}, find_signature("ABS"), 0};
    const auto both = signature_help(at, true, true);
    ASSERT_TRUE(both.has_value());
    // With offset support the label becomes a pair: "ABS(" takes units 0 to 3, so the parameter
    // runs from 4 to 14, end excluded. Without it the label is the parameter's text. The
    // activeParameter inside the signature depends on the client, but the outer one is written in
    // both cases.
    EXPECT_EQ(boost::json::serialize(*both), abs_json("[4,14]", R"(,"activeParameter":0)"));
    const auto neither = signature_help(at, false, false);
    ASSERT_TRUE(neither.has_value());
    EXPECT_EQ(boost::json::serialize(*neither), abs_json(R"("expression")", ""));

    // The documentation link follows the configured base address.
    const auto site = DocumentationSite::from_base("https://mirror.example.org/ref/");
    ASSERT_TRUE(site.has_value());
    const auto mirrored = signature_help(at, false, false, *site);
    ASSERT_TRUE(mirrored.has_value());
    EXPECT_NE(boost::json::serialize(*mirrored).find("https://mirror.example.org/ref/scalar/abs"), std::string::npos);
}

TEST(SignatureHelp, UnusableRecordsAreInternalFailures) {
    // These arrays and the long label are named locals declared ahead of the table, so they
    // outlive any row that merely refers to them.
    const SignatureParameter one[] = {{"doc", 4, 5}};
    // The second range starts at 3, before the first one ends at 4.
    const SignatureParameter two[] = {{"doc", 2, 4}, {"doc", 3, 5}};  // overlapping
    const SignatureParameter empty_range[] = {{"doc", 4, 4}};
    const SignatureParameter past_end[] = {{"doc", 4, 40}};
    // In the label used with this range, "F(" takes units 0 and 1 and the emoji units 2 and 3, so
    // an end at 3 would cut it in half.
    const SignatureParameter in_pair[] = {{"doc", 2, 3}};  // inside a surrogate pair
    const std::vector<SignatureParameter> seventeen(17, SignatureParameter{"doc", 0, 1});
    const std::string long_label(1025, 'F');

    struct Bad {
        std::string_view why;
        FunctionSignature signature;
        std::uint32_t active = 0;
    };
    const Bad bad[] = {
        {"control character", {"F", "F(x)\t", one, "s", "t"}},
        {"C1 control character", {"F", "F(x)\xC2\x85", one, "s", "t"}},
        {"label too long", {"F", long_label, one, "s", "t"}},
        {"no parameters", {"F", "F()", {}, "s", "t"}},
        {"seventeen parameters", {"F", "F(xxxxxxxxxxxxxxxxxxx)", seventeen, "s", "t"}},
        {"active past the last", {"F", "F(x, y)", one, "s", "t"}, 1},
        {"ranges out of order", {"F", "F(x, y)", two, "s", "t"}},
        {"empty range", {"F", "F(x, y)", empty_range, "s", "t"}},
        {"range past the label", {"F", "F(x, y)", past_end, "s", "t"}},
        {"range inside a character", {"F", "F(\xF0\x9F\x98\x80)", in_pair, "s", "t"}},
    };
    for (const Bad& b : bad) {
        const SignatureAtPosition at{"F", {}, &b.signature, b.active};
        const auto result = signature_help(at, true, true);
        ASSERT_FALSE(result.has_value()) << b.why;
        EXPECT_EQ(result.error(), AnswerFailure::Internal) << b.why;
    }
    // An empty position is an error as well, not a success without signatures.
    EXPECT_EQ(signature_help(SignatureAtPosition{}, true, true).error(), AnswerFailure::Internal);
}

TEST(SignatureHelp, TextsThatCannotBeWrittenAreInternalFailures) {
    // The byte FF cannot occur in UTF-8. Label and range are valid, so the documentation text
    // alone causes the failure.
    const SignatureParameter parameter[] = {{"doc \xFF", 2, 3}};
    const FunctionSignature broken{"F", "F(x)", parameter, "s", "t"};
    const auto result = signature_help({"F", {}, &broken, 0}, true, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AnswerFailure::Internal);
}

TEST(SignatureHelp, AnswersOver4096BytesAreRefused) {
    const SignatureParameter parameter[] = {{"doc", 2, 3}};
    // The summary fills 4096 bytes by itself, so the label and the JSON around it push the answer
    // over the bound.
    const std::string summary(4096, 's');
    const FunctionSignature big{"F", "F(x)", parameter, summary, "t"};
    const auto result = signature_help({"F", {}, &big, 0}, true, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AnswerFailure::ResponseLimit);
    // An oversized answer maps to the LSP code RequestFailed, while an unusable record maps to
    // JSON-RPC's InternalError.
    EXPECT_EQ(json_rpc_error_code(result.error()), -32803);
    EXPECT_EQ(json_rpc_error_code(AnswerFailure::Internal), -32603);
}

}  // namespace
}  // namespace devoro::lsp::signature_help
