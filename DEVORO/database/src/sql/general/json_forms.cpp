#include "DEVORO/database/src/sql/general/json_forms.hpp"

#include "DEVORO/database/src/sql/receipt/receipt.hpp"

#include <boost/json/array.hpp>

namespace devoro::sql {
namespace {

namespace json = boost::json;
namespace failure = query_wire::failure;

json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

json::value optional_code(const std::optional<std::int32_t>& code) {
    return code ? json::value(*code) : json::value(nullptr);
}

// The check's name as the JSON form writes it: "headerLength", "trailingBytes", ...
std::string shape_check_name(query_wire::DescriptorShapeCheck check) {
    std::string name(query_wire::to_string(check));
    if (!name.empty()) name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return name;
}

}  // namespace

json::object execution_diagnostic_to_json(const SqlDiagnostic& d) {
    json::object o;
    o["errorClass"] = d.error_class;
    o["messageId"] = optional_text(d.message_id);
    o["returnCode"] = d.return_code;
    o["sqlcode"] = optional_code(d.sqlcode);
    o["sqlstate"] = optional_text(d.sqlstate);
    return o;
}

json::object descriptor_to_json(const query_wire::SqlUnsupportedDescriptor& d) {
    json::object o;
    o["byteLength"] = d.byte_length;
    o["ccsid"] = d.ccsid;
    o["nativeType"] = d.native_type;
    o["parameter"] = d.parameter;
    o["precision"] = d.precision;
    o["scale"] = d.scale;
    return o;
}

json::object descriptor_failure_to_json(const query_wire::DescriptorFailureDetail& detail) {
    struct Writer {
        json::object& o;
        void operator()(const failure::Shape& f) const {
            o["check"] = shape_check_name(f.check);
            o["field"] = f.field ? json::value(*f.field) : json::value(nullptr);
            o["actual"] = f.actual;
            o["expected"] = f.expected;
        }
        void operator()(const failure::FieldCount& f) const {
            o["check"] = "fieldCount";
            o["value"] = f.count;
        }
        void operator()(const failure::RowSize& f) const {
            o["check"] = "rowSize";
            o["value"] = f.size;
        }
        void operator()(const query_wire::SqlUnsupportedDescriptor& f) const {
            o["check"] = "nativeType";
            o["descriptor"] = descriptor_to_json(f);
        }
        void operator()(const failure::Flags& f) const {
            o["check"] = "flags";
            o["value"] = f.flags;
        }
        void operator()(const failure::ArrayContext&) const { o["check"] = "arrayContext"; }
        void operator()(const failure::LobParameter&) const { o["check"] = "lobParameter"; }
        void operator()(const failure::Direction& f) const {
            o["check"] = "direction";
            o["value"] = f.byte;
        }
        void operator()(const failure::NameLength& f) const {
            o["check"] = "nameLength";
            o["value"] = f.length;
        }
        void operator()(const failure::NameEncodingDetails& f) const {
            o["check"] = "nameEncoding";
            o["value"] = f.ccsid;
            o["codepoint"] = f.codepoint;
            o["effectiveCcsid"] = f.effective_ccsid;
            o["nameBytes"] = f.name_bytes;
        }
        void operator()(const failure::VariableCodepoint& f) const {
            o["check"] = "variableCodepoint";
            o["value"] = f.codepoint;
        }
    };
    json::object o;
    std::visit(Writer{o}, detail);
    return o;
}

json::object execution_report_to_json(const SqlExecutionReport& report) {
    json::object o;
    o["affectedRows"] = report.affected_rows ? json::value(*report.affected_rows) : json::value(nullptr);
    o["diagnostic"] =
        report.diagnostic ? json::value(execution_diagnostic_to_json(*report.diagnostic)) : json::value(nullptr);
    o["errorCategory"] = category_to_json(report.error_category);
    o["outcome"] = to_string(report.outcome);
    return o;
}

json::object budget_error_to_json(const SqlBudgetDetail& detail) {
    struct Writer {
        json::object& o;
        void operator()(const budget::ValueBytes& v) const {
            o["kind"] = "valueBytes";
            o["actualByteLength"] = std::to_string(v.actual_byte_length);
            o["maxBytes"] = v.max_bytes;
            o["columnOrdinal"] = v.column_ordinal;
            o["nativeType"] = v.native_type;
        }
        void operator()(const budget::RowBudget& v) const {
            o["kind"] = "rowBudget";
            o["requiredAtLeast"] = v.required_at_least;
            o["availableBudget"] = v.available_budget;
        }
        void operator()(const budget::LocatorColumns& v) const {
            o["kind"] = "locatorColumns";
            o["actual"] = v.actual;
            o["maximum"] = v.maximum;
        }
    };
    json::object o;
    std::visit(Writer{o}, detail);
    return o;
}

}  // namespace devoro::sql
