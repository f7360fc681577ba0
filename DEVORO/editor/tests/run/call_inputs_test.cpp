// The parameters of a CALL run: the marker entries of a parametersRequired
// event, the inputs read into values (all or nothing), and the refusals of
// the trial binding on an uncertain session.

#include "DEVORO/editor/src/editor/execution/parameters_json.hpp"
#include "DEVORO/editor/src/editor/session/run/call/inputs.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace devoro::editor {
namespace {

using sql::query::call::SqlCallParameter;
using sql::query_wire::SqlParameterDirection;

// The ordinal is fixed at 3; tests that need a marker order set it afterwards. An absent
// cardinality stays distinct from a given one and is written as null.
SqlCallParameter marker(SqlParameterDirection direction, bool array = false,
                        std::optional<std::uint32_t> cardinality = std::nullopt) {
    SqlCallParameter p;
    p.descriptor = {.name = "TS",
                    .byteLength = 26,
                    .nativeType = 393,
                    .precision = 6,
                    .ccsid = 37,
                    .encodingCcsid = 37,
                    .nullable = true,
                    .dataType = sql::SqlType::timestamp};
    p.ordinal = 3;
    p.direction = direction;
    p.shape = {array, cardinality};
    return p;
}

TEST(CallParameters, MarkerEntriesOfTheParametersRequiredEvent) {
    // An output marker takes no value from the user, so it yields no entry at all instead of an
    // empty object.
    EXPECT_FALSE(execution::parameter_to_json(marker(SqlParameterDirection::output)).has_value());
    // The scale was not set and is still written as 0, while a scalar marker has no array key; the
    // array cases below gain one.
    EXPECT_EQ(base::json::write_sorted(*execution::parameter_to_json(marker(SqlParameterDirection::input))).value(),
              R"({"column":{"byteLength":26,"ccsid":37,"dataType":"timestamp","encodingCcsid":37,"name":"TS",)"
              R"("nativeType":393,"nullable":true,"precision":6,"scale":0},"direction":"in","ordinal":3})");
    const auto in_out = execution::parameter_to_json(marker(SqlParameterDirection::inputOutput, true));
    EXPECT_EQ(in_out->at("direction"), "inOut");
    EXPECT_TRUE(in_out->at("array").at("maximumCardinality").is_null());
    EXPECT_EQ(execution::parameter_to_json(marker(SqlParameterDirection::input, true, 10))
                  ->at("array")
                  .at("maximumCardinality"),
              10);

    // The event's list: the in and in-out markers only, in marker order.
    auto with_ordinal = [](SqlParameterDirection direction, std::uint16_t ordinal) {
        auto m = marker(direction);
        m.ordinal = ordinal;
        return m;
    };
    // Entries keep the ordinals of their markers and are not renumbered after the outputs drop
    // out: positions 0 and 1 of the list carry ordinals 2 and 4.
    const auto listed = execution::describe_parameters({with_ordinal(SqlParameterDirection::output, 1),
                                                        with_ordinal(SqlParameterDirection::inputOutput, 2),
                                                        with_ordinal(SqlParameterDirection::output, 3),
                                                        with_ordinal(SqlParameterDirection::input, 4)});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("ordinal"), 2);
    EXPECT_EQ(listed[0].at("direction"), "inOut");
    EXPECT_EQ(listed[1].at("ordinal"), 4);
    EXPECT_EQ(listed[1].at("direction"), "in");
    EXPECT_TRUE(execution::describe_parameters({with_ordinal(SqlParameterDirection::output, 1)}).empty());
}

TEST(CallParameters, InputsReadAllOrNothing) {
    // Each input is an ordinal with its value as JSON text. Blanks around the text are accepted,
    // the ordinals may leave gaps, and a null inside an array counts as an element.
    auto values = session::run::call::read_call_inputs(
        {{1, R"({"type":"int32","value":5})"}, {4, R"( {"type":"array","value":[{"type":"null"}]} )"}});
    ASSERT_TRUE(values.has_value());
    ASSERT_EQ(values->size(), 2u);
    EXPECT_EQ((*values)[0].ordinal, 1);
    EXPECT_EQ((*values)[0].value, sql::SqlValue::of_integer(sql::SqlValue::Kind::Int32, 5));
    EXPECT_EQ((*values)[1].value.elements().size(), 1u);
    // The first input is valid both times, but one bad neighbour refuses the whole list: first
    // text that is not JSON, then well-formed JSON whose int32 lacks its value.
    EXPECT_FALSE(session::run::call::read_call_inputs({{1, R"({"type":"int32","value":5})"}, {2, "{"}}).has_value());
    EXPECT_FALSE(
        session::run::call::read_call_inputs({{1, R"({"type":"int32","value":5})"}, {2, R"({"type":"int32"})"}})
            .has_value());
    // No inputs is a success with an empty list, not a refusal; a CALL without input markers
    // depends on the difference.
    EXPECT_TRUE(session::run::call::read_call_inputs({})->empty());
}

TEST(CallParameters, TrialBindingRefusesAnUncertainSession) {
    const std::vector<sql::query_wire::SqlCallInput> inputs{{1, sql::SqlValue::null()}};
    struct Case {
        bool retired;
        bool manual;
        sql::SqlTransactionState state;
        std::string_view text;
    };
    // The first row shows the order of the checks: a retired session that also needs rollback
    // reports the retirement. The second is refused although its state is Idle, because in manual
    // mode the unfinished exchange makes the state unknown. The last two are refused for the
    // transaction state alone, with manual mode off.
    const Case cases[] = {
        {true, false, sql::SqlTransactionState::NeedsRollback, sql::kRetiredSession},
        {false, true, sql::SqlTransactionState::Idle, "SQL transaction state is unknown; close the session"},
        {false, false, sql::SqlTransactionState::NeedsRollback,
         "SQL transaction needs rollback; close its statement first"},
        {false, false, sql::SqlTransactionState::Unknown, "SQL transaction state is unknown; close the session"},
    };
    for (const auto& c : cases) {
        // A new session for each case keeps the flags of one row from reaching the next.
        sql::SqlSession session;  // no connection: an exchange counts as unfinished
        session.retired = c.retired;
        session.manual_commitment = c.manual;
        session.transaction_state = c.state;
        auto bound = session::run::call::bind_run_call(session, "CALL1", inputs);
        ASSERT_FALSE(bound.has_value());
        EXPECT_EQ(bound.error().display(), c.text);
    }
    // A usable session without a prepared CALL: the binding's own refusal.
    sql::SqlSession idle;
    // The default session passes the state checks, so this covers the step after them; only the
    // refusal is asserted, not its text.
    EXPECT_FALSE(session::run::call::bind_run_call(idle, "CALL1", inputs).has_value());
}

}  // namespace
}  // namespace devoro::editor
