// The JSON records of refused descriptors, execution records, budget
// refusals and cancel reports, written with sorted keys.

#include "DEVORO/database/src/sql/general/json_forms.hpp"
#include "DEVORO/database/src/sql/cancel/operation_state.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace devoro::sql {
namespace {

namespace failure = query_wire::failure;
using query_wire::DescriptorShapeCheck;

// A failed write becomes a fixed text that is not valid JSON, so it shows up as a mismatch and the
// empty result is not read. Sorted keys make the text independent of the order in which members
// are inserted, which lets the tests compare whole strings.
std::string text(const boost::json::object& o) { return base::json::write_sorted(o).value_or("<unwritable>"); }

// The numbers all differ, so two members swapped on the way to JSON would change the text. In the
// last case of DescriptorFailures the record is nested under "descriptor", with its own keys
// sorted too.
const query_wire::SqlUnsupportedDescriptor kRefused{
    .parameter = true, .native_type = 997, .byte_length = 12, .precision = 3, .scale = 1, .ccsid = 37};

TEST(JsonForms, DescriptorFailures) {
    struct Case {
        query_wire::DescriptorFailureDetail detail;
        std::string_view json;
    };
    // ArrayContext and LobParameter carry no value and write nothing but their check name. An
    // absent field index stays in the record as null instead of dropping its key. Codes given in
    // hex come out in decimal: 0x3840 as 14400, 0xF3 as 243, 0x3901 as 14593. In Shape the actual
    // size comes before the expected one, so 200, 196 reads as actual 200, expected 196.
    const Case cases[] = {
        {failure::Shape{DescriptorShapeCheck::TrailingBytes, std::nullopt, 200, 196},
         R"({"actual":200,"check":"trailingBytes","expected":196,"field":null})"},
        {failure::Shape{DescriptorShapeCheck::HeaderLength, 3, 4, 8},
         R"({"actual":4,"check":"headerLength","expected":8,"field":3})"},
        {failure::NameEncodingDetails{0x3840, 0, 37, 5},
         R"({"check":"nameEncoding","codepoint":14400,"effectiveCcsid":37,"nameBytes":5,"value":0})"},
        {failure::FieldCount{129}, R"({"check":"fieldCount","value":129})"},
        {failure::RowSize{70000}, R"({"check":"rowSize","value":70000})"},
        {failure::Flags{0x40}, R"({"check":"flags","value":64})"},
        {failure::ArrayContext{}, R"({"check":"arrayContext"})"},
        {failure::LobParameter{}, R"({"check":"lobParameter"})"},
        {failure::Direction{0xF3}, R"({"check":"direction","value":243})"},
        {failure::NameLength{300}, R"({"check":"nameLength","value":300})"},
        {failure::VariableCodepoint{0x3901}, R"({"check":"variableCodepoint","value":14593})"},
        {kRefused,
         R"({"check":"nativeType","descriptor":{"byteLength":12,"ccsid":37,"nativeType":997,"parameter":true,"precision":3,"scale":1}})"},
    };
    // A mismatch is recorded and the loop goes on, so one run shows every record that differs.
    for (const auto& c : cases) EXPECT_EQ(text(descriptor_failure_to_json(c.detail)), c.json);
}

TEST(JsonForms, ExecutionRecords) {
    // The function and the message text are set here although the expected record has neither.
    // Since whole strings are compared, either one appearing in the output fails the test.
    const SqlDiagnostic rejected{.function = 0x1805,
                                 .message_text = std::string("not written"),
                                 .error_class = 2,
                                 .return_code = -204,
                                 .sqlcode = -204,
                                 .sqlstate = std::string("42704"),
                                 .message_id = std::string("SQL0204")};
    // Leaves the SQL code, the SQL state and the message id unset; they must come out as null with
    // their keys kept.
    const SqlDiagnostic bare{.function = 0x1805, .error_class = 1, .return_code = -1};
    struct Case {
        SqlExecutionReport report;
        std::string_view json;
    };
    // The first two cases differ in the row count alone: unset gives null, 3 gives the number.
    // Error categories keep their capital letter, while outcomes start in lower case.
    const Case cases[] = {
        {{.outcome = SqlRequestOutcome::ServerAcknowledged},
         R"({"affectedRows":null,"diagnostic":null,"errorCategory":null,"outcome":"serverAcknowledged"})"},
        {{.outcome = SqlRequestOutcome::ServerAcknowledged, .affected_rows = 3},
         R"({"affectedRows":3,"diagnostic":null,"errorCategory":null,"outcome":"serverAcknowledged"})"},
        {{.outcome = SqlRequestOutcome::ServerRejected, .error_category = ErrorCategory::Data, .diagnostic = rejected},
         R"({"affectedRows":null,"diagnostic":{"errorClass":2,"messageId":"SQL0204","returnCode":-204,"sqlcode":-204,"sqlstate":"42704"},"errorCategory":"Data","outcome":"serverRejected"})"},
        {{.outcome = SqlRequestOutcome::Unknown, .error_category = ErrorCategory::Connection, .diagnostic = bare},
         R"({"affectedRows":null,"diagnostic":{"errorClass":1,"messageId":null,"returnCode":-1,"sqlcode":null,"sqlstate":null},"errorCategory":"Connection","outcome":"unknown"})"},
        {{.outcome = SqlRequestOutcome::NotSent, .error_category = ErrorCategory::InvalidInput},
         R"({"affectedRows":null,"diagnostic":null,"errorCategory":"InvalidInput","outcome":"notSent"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(execution_report_to_json(c.report)), c.json);
}

TEST(JsonForms, BudgetRefusals) {
    struct Case {
        SqlBudgetDetail detail;
        std::string_view json;
        std::string_view message;
    };
    // 5'000'000'000 lies above the 32-bit range and would read 705032704 if it were narrowed. That
    // length is written as a JSON string, while the other numbers stay numbers. The message has
    // snake case names in the order of the initialisers, the JSON camel case names in sorted
    // order.
    const Case cases[] = {
        {budget::ValueBytes{5'000'000'000, 16'384, 2, 409},
         R"({"actualByteLength":"5000000000","columnOrdinal":2,"kind":"valueBytes","maxBytes":16384,"nativeType":409})",
         "LOB result exceeds the bounded SQL profile: ValueBytes { actual_byte_length: 5000000000, max_bytes: 16384, "
         "column_ordinal: 2, native_type: 409 }"},
        {budget::RowBudget{900, 512}, R"({"availableBudget":512,"kind":"rowBudget","requiredAtLeast":900})",
         "LOB result exceeds the bounded SQL profile: RowBudget { required_at_least: 900, available_budget: 512 }"},
        {budget::LocatorColumns{9, 8}, R"({"actual":9,"kind":"locatorColumns","maximum":8})",
         "LOB result exceeds the bounded SQL profile: LocatorColumns { actual: 9, maximum: 8 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(budget_error_to_json(c.detail)), c.json);
        const auto error = query_wire::lob_outside_profile_error(c.detail);
        EXPECT_EQ(error.display(), c.message);
        EXPECT_EQ(error.category(), ErrorCategory::Data);
        // The test must stop here if the error holds no budget detail, as the next line reads
        // through the pointer.
        ASSERT_NE(query_wire::budget_error_of(error), nullptr);
        EXPECT_EQ(query_wire::budget_error_of(error)->detail(), c.detail);
    }
}

TEST(JsonForms, CancelReports) {
    using cancel::SqlCancelReceipt;
    using cancel::SqlMainOutcome;
    struct Case {
        cancel::SqlCancelReport report;
        std::string_view json;
    };
    // The first case sets the main outcome alone and so fixes the defaults: no cancel requested,
    // no shutdown, no diagnostic, session aligned. Usability follows the retired flag, not the
    // socket: the third case is retired although the control socket was not shut down.
    const Case cases[] = {
        {{.main = SqlMainOutcome::completed},
         R"({"controlSocketShutdown":false,"diagnostic":null,"main":"completed","receipt":"notRequested","usability":"aligned"})"},
        {{.retired = true,
          .control_socket_shutdown = true,
          .receipt = SqlCancelReceipt::rejected,
          .main = SqlMainOutcome::completed},
         R"({"controlSocketShutdown":true,"diagnostic":null,"main":"completed","receipt":"rejected","usability":"retired"})"},
        {{.diagnostic = SqlDiagnostic{.function = 0x1818, .error_class = 1, .return_code = -409},
          .retired = true,
          .receipt = SqlCancelReceipt::rejected,
          .main = SqlMainOutcome::unknown},
         R"({"controlSocketShutdown":false,"diagnostic":{"errorClass":1,"messageId":null,"returnCode":-409,"sqlcode":null,"sqlstate":null},"main":"unknown","receipt":"rejected","usability":"retired"})"},
        {{.receipt = SqlCancelReceipt::acknowledged, .main = SqlMainOutcome::interrupted},
         R"({"controlSocketShutdown":false,"diagnostic":null,"main":"interrupted","receipt":"acknowledged","usability":"aligned"})"},
        {{.receipt = SqlCancelReceipt::notSent, .main = SqlMainOutcome::notStarted},
         R"({"controlSocketShutdown":false,"diagnostic":null,"main":"notStarted","receipt":"notSent","usability":"aligned"})"},
        {{.retired = true, .receipt = SqlCancelReceipt::unknown, .main = SqlMainOutcome::failed},
         R"({"controlSocketShutdown":false,"diagnostic":null,"main":"failed","receipt":"unknown","usability":"retired"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(cancel::cancel_report_to_json(c.report)), c.json);
}

}  // namespace
}  // namespace devoro::sql
