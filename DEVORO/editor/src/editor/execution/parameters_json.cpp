/*
 * Turns CALL markers into the JSON entries that ask the editor for input values, with
 * describe_parameters dropping each marker for which parameter_to_json yields nothing.
 */
#include "DEVORO/editor/src/editor/execution/parameters_json.hpp"

#include "DEVORO/editor/src/editor/columns.hpp"

namespace devoro::editor::execution {

std::optional<boost::json::object> parameter_to_json(const sql::query::call::SqlCallParameter& p) {
    using sql::query_wire::SqlParameterDirection;
    if (p.direction == SqlParameterDirection::output) return std::nullopt;
    boost::json::object o;
    o["ordinal"] = p.ordinal;
    o["direction"] = p.direction == SqlParameterDirection::input ? "in" : "inOut";
    o["column"] = column_to_json(p.descriptor);
    // An array without a stated cardinality still gets the member, with null, so its presence
    // alone marks an array.
    if (p.shape.array) {
        o["array"] = boost::json::object{
            {"maximumCardinality",
             p.shape.cardinality ? boost::json::value(*p.shape.cardinality) : boost::json::value(nullptr)}};
    }
    return o;
}

boost::json::array describe_parameters(const std::vector<sql::query::call::SqlCallParameter>& markers) {
    boost::json::array parameters;
    // Entries keep their marker's own ordinal: in, out, inOut with ordinals 1, 2, 3 give two
    // entries, 1 and 3.
    for (const auto& marker : markers)
        if (auto entry = parameter_to_json(marker)) parameters.push_back(std::move(*entry));
    return parameters;
}

}  // namespace devoro::editor::execution
