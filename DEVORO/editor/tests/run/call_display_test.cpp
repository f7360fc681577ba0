// The CALL display: the fit test of output parameters, result sets and pages
// kept within the row and byte limits (a refused step changes nothing), and
// completion with its failures and checked output parameters.

#include "DEVORO/editor/src/editor/session/run/call/display.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace devoro::editor::session::run::call {
namespace {

namespace json = boost::json;
using sql::query_wire::SqlParameterDirection;
using Kind = sql::SqlValue::Kind;

// The width changes only the declared byteLength while the data type stays int32, so a test can
// drive the size estimate alone.
SqlCallParameter parameter(std::uint16_t ordinal, SqlParameterDirection direction, std::uint32_t width = 4,
                           bool array = false) {
    SqlCallParameter p;
    p.descriptor.name = "P" + std::to_string(ordinal);
    p.descriptor.byteLength = width;
    p.descriptor.nativeType = 496;
    p.descriptor.dataType = sql::SqlType::int32;
    p.ordinal = ordinal;
    p.direction = direction;
    p.shape.array = array;
    return p;
}

std::string text_of(const json::value& v) { return base::json::write_sorted(v).value(); }

TEST(CallDisplay, OutputParametersFit) {
    EXPECT_EQ(text_of(new_call_display()),
              R"({"call":{"outputParameters":[],"resultCount":null},"columns":[],"endOfData":false,"kind":"call",)"
              R"("outcome":"notSent","resultSets":[],"rows":[],"status":"completed"})");
    // 129 input parameters are refused under the largest possible limit, so their number decides
    // here, not their bytes.
    std::vector<SqlCallParameter> many;
    for (std::uint16_t i = 1; i <= 129; ++i) many.push_back(parameter(i, SqlParameterDirection::input));
    EXPECT_FALSE(output_parameters_fit(many, UINT64_MAX));

    // One out parameter of width 1000: estimate 2 + 6064; the skeleton's
    // length plus the margin decides against half the limit.
    const std::vector<SqlCallParameter> one{parameter(1, SqlParameterDirection::output, 1000)};
    // call_parameter_to_json adds to the total passed in, here 6064 on top of 2. The skeleton is
    // the empty display plus this one entry, built by hand so that the exact threshold can be
    // computed from it.
    std::uint64_t estimate = 2;
    auto skeleton = new_call_display();
    skeleton["call"].as_object()["outputParameters"].as_array().push_back(*call_parameter_to_json(one[0], estimate));
    EXPECT_EQ(estimate, 6066u);
    // The factor 2 undoes the halving of the limit. At needed, the half equals length plus margin
    // and still fits; needed - 2 makes the half exactly one byte too small, however an odd limit
    // would be rounded.
    const std::uint64_t needed = 2 * (display_json_len(skeleton) + kOutputMargin);
    EXPECT_TRUE(output_parameters_fit(one, needed));
    EXPECT_TRUE(output_parameters_fit(one, needed + 1));
    EXPECT_FALSE(output_parameters_fit(one, needed - 2));
    EXPECT_FALSE(output_parameters_fit({parameter(1, SqlParameterDirection::output, 100'000)}, 1'000'000));

    // Array outputs add nothing to the estimate.
    std::uint64_t arrays = 2;
    // The declared width of 4000 leaves the running total at 2, and maximumCardinality is null
    // because the shape names none.
    auto array_object = call_parameter_to_json(parameter(2, SqlParameterDirection::inputOutput, 4000, true), arrays);
    EXPECT_EQ(arrays, 2u);
    EXPECT_EQ(text_of(array_object->at("array")), R"({"maximumCardinality":null})");
    EXPECT_FALSE(call_parameter_to_json(parameter(3, SqlParameterDirection::input), arrays).has_value());
}

TEST(CallDisplay, ResultSetsAndPagesStayWithinTheirLimits) {
    auto display = new_call_display();
    const std::vector<sql::SqlColumnDescriptor> columns{parameter(1, SqlParameterDirection::input).descriptor};
    // Result sets are numbered from 1 and must come without gaps: 2 is refused on an empty
    // display, and 3 while only set 1 is present.
    EXPECT_FALSE(add_result_set(display, 2, columns, 100'000));
    ASSERT_TRUE(add_result_set(display, 1, columns, 100'000));
    EXPECT_FALSE(add_result_set(display, 3, columns, 100'000));
    // The whole text is compared, so a set refused for its bytes may not leave even a part of its
    // entry behind.
    const auto before = text_of(display);
    EXPECT_FALSE(add_result_set(display, 2, columns, display_json_len(display) + 10));
    EXPECT_EQ(text_of(display), before);
    // Sets 2 to 16 join set 1; the seventeenth is refused under the same byte limit, so the count
    // is a bound of its own.
    for (std::uint64_t i = 2; i <= 16; ++i) ASSERT_TRUE(add_result_set(display, i, columns, 1'000'000));
    EXPECT_FALSE(add_result_set(display, 17, columns, 1'000'000));

    // Pages address a result set by its index from 0, whereas add_result_set takes a number from
    // 1: index 0 below is set 1.
    sql::SqlResultPage page{.rows = {{sql::SqlValue::of_integer(Kind::Int32, 7)}, {sql::SqlValue::null()}}};
    EXPECT_FALSE(append_result_page(display, 0, page, 1, 1'000'000));  // rows over the limit, bytes would fit
    ASSERT_TRUE(append_result_page(display, 0, page, 3, 1'000'000));
    // The row limit spans all result sets: the 2 rows kept in the first set count against the 3
    // allowed for the second.
    EXPECT_FALSE(append_result_page(display, 1, page, 3, 1'000'000));  // 4 rows in all
    page.limitReached = sql::PageLimit::Bytes;
    page.rows.resize(1);
    // The remaining row, [{"type":"int32","value":7}], takes 28 bytes, so 5 spare bytes cannot
    // hold it although the row limit of 100 could.
    EXPECT_FALSE(append_result_page(display, 1, page, 100, display_json_len(display) + 5));
    ASSERT_TRUE(append_result_page(display, 1, page, 100, 1'000'000));
    const auto& second = display.at("resultSets").as_array()[1];
    // The limit recorded in the page itself marks the set as limited, even though the append
    // stayed within the display's own limits.
    EXPECT_EQ(second.at("status"), "limited");
    EXPECT_EQ(second.at("limitReached"), "bytes");
    EXPECT_EQ(text_of(display.at("resultSets").as_array()[0].at("rows")),
              R"([[{"type":"int32","value":7}],[{"type":"null"}]])");
}

TEST(CallDisplay, CompletionChecksOutputsAndReportsFailures) {
    // One parameter of each direction: a complete answer must therefore carry outputs for ordinals
    // 2 and 3, and none for the input 1.
    const std::vector<SqlCallParameter> parameters{parameter(1, SqlParameterDirection::input),
                                                   parameter(2, SqlParameterDirection::output),
                                                   parameter(3, SqlParameterDirection::inputOutput, 4, true)};
    SqlCallExecution ok;
    ok.affectedRows = 3;
    ok.resultCount = 0;
    sql::SqlValue array = sql::SqlValue::of_elements({sql::SqlValue::of_integer(Kind::Int32, 1)});
    ok.outputParameters = {{sql::SqlValue::of_integer(Kind::Int32, 42), 2}, {array, 3}};
    auto display = new_call_display();
    complete_call_display(display, parameters, ok, 1'000'000, 5);
    EXPECT_EQ(display.at("status"), "completed");
    EXPECT_EQ(display.at("outcome"), "serverAcknowledged");
    EXPECT_EQ(display.at("affectedRows"), "3");
    EXPECT_EQ(display.at("execution").at("affectedRows"), "3");
    EXPECT_TRUE(display.at("execution").at("metadataFailure").is_null());
    const auto& call = display.at("call").as_object();
    EXPECT_EQ(call.at("parameterVersion"), 2);
    EXPECT_EQ(call.at("resultCount"), 0);
    ASSERT_EQ(call.at("outputParameters").as_array().size(), 2u);
    EXPECT_EQ(text_of(call.at("outputParameters").as_array()[0].at("value")), R"({"type":"int32","value":42})");
    EXPECT_EQ(call.at("outputParameters").as_array()[1].at("direction"), "inOut");

    // Output metadata that cannot be matched fails the display, not the CALL.
    const auto unverified = [&](SqlCallExecution r) {
        auto d = new_call_display();
        complete_call_display(d, parameters, r, 1'000'000, 5);
        return d.contains("code") && d.at("code") == "callOutputMetadataUnverified" && d.at("status") == "failed" &&
               d.at("call").at("outputParameters").as_array().empty();
    };
    // Each variant breaks one rule of the good execution: ordinal 2 given twice, an ordinal that
    // belongs to an input, ordinal 0 although markers count from 1, one output too few, 17 result
    // sets where 16 are allowed, and no result count.
    auto duplicate = ok;
    duplicate.outputParameters[1].ordinal = 2;
    auto input_ordinal = ok;
    input_ordinal.outputParameters[1].ordinal = 1;
    auto zero = ok;
    zero.outputParameters[1].ordinal = 0;
    auto missing = ok;
    missing.outputParameters.pop_back();
    auto too_many_sets = ok;
    too_many_sets.resultCount = 17;
    auto no_count = ok;
    no_count.resultCount.reset();
    for (const auto& r : {duplicate, input_ordinal, zero, missing, too_many_sets, no_count}) EXPECT_TRUE(unverified(r));
    // The unchanged execution must pass, which shows that the refusals above come from the single
    // edits.
    EXPECT_FALSE(unverified(ok));

    // A rejected CALL brings no outputs and no result count, yet it fails without a code: the
    // metadata check must not replace the server's own refusal. The error object stays, with null
    // members.
    SqlCallExecution rejected{.outcome = sql::SqlRequestOutcome::ServerRejected};
    auto d = new_call_display();
    complete_call_display(d, parameters, rejected, 1'000'000, 5);
    EXPECT_EQ(d.at("status"), "failed");
    EXPECT_EQ(text_of(d.at("error")), R"({"category":null,"diagnostic":null})");
    EXPECT_FALSE(d.contains("code"));

    SqlCallExecution unverified_execution{
        .diagnostic = sql::SqlDiagnostic{.function = 0x1803, .sqlcode = -443},
        .descriptorFailure =
            sql::query_wire::failure::Shape{sql::query_wire::DescriptorShapeCheck::RowWidth, std::nullopt, 300, 4},
        .outcome = sql::SqlRequestOutcome::ServerAcknowledged,
        .failureStage = sql::query::call::SqlCallFailureStage::markerLayout,
        .failureCategory = sql::ErrorCategory::Protocol};
    // Both versions report the same failure; metadataDetail appears with version 5 and is absent
    // with 4. Its numbers are written as strings.
    for (std::uint32_t version : {4u, 5u}) {
        d = new_call_display();
        complete_call_display(d, parameters, unverified_execution, 1'000'000, version);
        EXPECT_EQ(d.at("code"), "executionMetadataUnverified");
        EXPECT_EQ(d.at("error").at("category"), "Protocol");
        EXPECT_EQ(d.at("error").at("diagnostic"), d.at("execution").at("diagnostic"));
        EXPECT_EQ(d.at("execution").at("metadataFailure"), "markerLayout");
        EXPECT_EQ(d.at("execution").as_object().contains("metadataDetail"), version == 5);
        if (version == 5) {
            EXPECT_EQ(d.at("execution").at("metadataDetail").at("actual"), "300");
            EXPECT_EQ(d.at("execution").at("metadataDetail").at("expected"), "4");
        }
    }

    // Outputs that would leave no margin mark the display limited instead.
    d = new_call_display();
    // The limit is measured on the still empty display and leaves 50 bytes beyond the margin, too
    // few for two output entries with their values. The outputs are dropped together.
    complete_call_display(d, parameters, ok, display_json_len(d) + kOutputMargin + 50, 5);
    EXPECT_EQ(d.at("status"), "limited");
    EXPECT_EQ(d.at("limitReached"), "bytes");
    EXPECT_TRUE(d.at("call").at("outputParameters").as_array().empty());
}

}  // namespace
}  // namespace devoro::editor::session::run::call
