#include "zoredidaruv/src/debugger/dap/arguments/discovered.hpp"

#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"
#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"

#include <boost/json/array.hpp>

#include <array>

namespace zoredidaruv::debugger::dap::arguments {

namespace json = boost::json;

namespace {

bool is_text(const json::value* v, std::string_view text) { return v && v->is_string() && v->as_string() == text; }

bool holds_code(const json::value* codes, std::string_view code) {
    if (!codes || !codes->is_array()) return false;
    for (const auto& c : codes->as_array())
        if (is_text(&c, code)) return true;
    return false;
}

const json::value& member_or_null(const json::object& object, std::string_view key) {
    static const json::value null_value;
    const auto* v = object.if_contains(key);
    return v ? *v : null_value;
}

// A manual confirmation of `definitions` with one value per text.
json::object manual_confirmation(const std::vector<json::object>& definitions, const std::vector<std::string_view>& values) {
    json::object confirmation;
    confirmation["mode"] = "manual";
    json::array defs;
    for (const auto& d : definitions) defs.emplace_back(d);
    confirmation["definitions"] = std::move(defs);
    json::array vals;
    for (std::size_t i = 0; i < values.size(); ++i) {
        json::object v;
        v["position"] = static_cast<std::int64_t>(i + 1);
        v["value"] = values[i];
        vals.emplace_back(std::move(v));
    }
    confirmation["values"] = std::move(vals);
    return confirmation;
}

// Parses the built confirmation and wipes its value texts whatever the outcome.
Result<LaunchParameters> parse_built(json::object confirmation, bool allow_deferred) {
    json::value value(std::move(confirmation));
    auto parsed = parse_launch_parameters(value, allow_deferred);
    wipe_value_texts(value.as_object());
    return parsed;
}

bool explained(const json::value& code, const json::object& parameter) {
    const auto& type = member_or_null(parameter, "type");
    if (is_text(&code, "parameter_type_unresolved")) return type.is_null();
    if (is_text(&code, "parameter_encoding_unresolved"))
        return (is_text(&type, "char") || is_text(&type, "varchar")) && member_or_null(parameter, "ccsid").is_null();
    if (is_text(&code, "parameter_byte_length_unresolved"))
        return is_text(&type, "char") && member_or_null(parameter, "byteLength").is_null();
    return false;
}

bool is_non_negative(const json::value* v) { return v && ((v->is_int64() && v->as_int64() >= 0) || v->is_uint64()); }

std::uint64_t unsigned_of(const json::value& v) {
    return v.is_uint64() ? v.as_uint64() : static_cast<std::uint64_t>(v.as_int64());
}

}  // namespace

namespace discovered {

Result<LaunchParameters> parse_discovered_values(const json::value& confirmation) {
    if (!confirmation.is_object()) return std::unexpected(invalid_input_error("invalid discovered values"));
    const auto& object = confirmation.as_object();
    if (object.size() != 2 || !is_text(object.if_contains("mode"), "discovered") || !object.contains("values"))
        return std::unexpected(invalid_input_error("discovered mode accepts ordered values only"));
    const auto& values = object.at("values");
    if (!values.is_array()) return std::unexpected(invalid_input_error("ordered discovered values required"));
    const auto& list = values.as_array();
    if (list.empty() || list.size() > kMaxParameters)
        return std::unexpected(invalid_input_error("invalid discovered value count"));
    LaunchParameters out;
    out.supplied.emplace();
    out.declared = 1;
    std::size_t total = 0;
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (!list[k].is_object()) return std::unexpected(invalid_input_error("invalid discovered value"));
        const auto& v = list[k].as_object();
        if (v.size() != 2 || integer_value(v.if_contains("position")) != static_cast<std::int64_t>(k + 1))
            return std::unexpected(invalid_input_error("discovered values must have ordered positions"));
        const auto* text = v.if_contains("value");
        if (!text || !text->is_string())
            return std::unexpected(invalid_input_error("discovered parameter values must be strings"));
        total += text->as_string().size();
        if (total > kMaxSuppliedBytes) return std::unexpected(invalid_input_error("discovered values exceed text budget"));
        const std::string_view value = text->as_string();
        if (value.find('\0') != std::string_view::npos)
            return std::unexpected(invalid_input_error("discovered values cannot contain NUL"));
        out.supplied->emplace_back(value);
    }
    return out;
}

Result<std::vector<json::object>> discovered_definitions(const json::object& interface) {
    const auto* state = interface.if_contains("state");
    if (!is_text(state, "knownParameters") && !is_text(state, "unavailable"))
        return std::unexpected(invalid_input_error(
            "discovered parameter layout is unavailable; supply an explicit supported configuration"));
    const auto* parameters = interface.if_contains("parameters");
    if (!parameters || !parameters->is_array() || parameters->as_array().empty() ||
        parameters->as_array().size() > kMaxParameters)
        return std::unexpected(invalid_input_error("no supported discovered parameter layout is available"));
    std::vector<json::object> definitions;
    const auto incomplete = [] {
        return std::unexpected(invalid_input_error("discovered parameter layout is incomplete or unsupported"));
    };
    for (std::size_t k = 0; k < parameters->as_array().size(); ++k) {
        const auto& element = parameters->as_array()[k];
        if (!element.is_object()) return incomplete();
        const auto& parameter = element.as_object();
        if (integer_value(parameter.if_contains("position")) != static_cast<std::int64_t>(k + 1)) return incomplete();
        if (const auto* codes = parameter.if_contains("issueCodes"); codes && codes->is_array()) {
            for (const auto& code : codes->as_array()) {
                if (!is_text(&code, "parameter_encoding_unresolved") || !is_text(parameter.if_contains("type"), "char") ||
                    !member_or_null(parameter, "ccsid").is_null())
                    return incomplete();
            }
        }
        json::object definition;
        for (const auto& member : parameter) {
            if (!is_definition_key(member.key())) continue;
            if (member.key() == "name" && member.value().is_null()) continue;
            definition[member.key()] = member.value();
        }
        definitions.push_back(std::move(definition));
    }
    return definitions;
}

Result<void> apply_supplied_values(LaunchParameters& parameters, const json::object& interface) {
    if (!parameters.supplied) return {};
    auto definitions = discovered_definitions(interface);
    if (!definitions) return std::unexpected(definitions.error());
    if (definitions->size() != parameters.supplied->size())
        return std::unexpected(invalid_input_error("supplied values do not match the fresh discovered parameter count"));
    std::vector<std::string_view> values;
    for (const auto& s : *parameters.supplied) values.push_back(s.view());
    auto parsed = parse_built(manual_confirmation(*definitions, values), true);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto valid = validate_discovered_parameters(*parsed, interface); !valid) return valid;
    parameters = std::move(*parsed);
    return {};
}

bool probe_discovered_arguments(const json::object& interface) {
    auto definitions = discovered_definitions(interface);
    if (!definitions) return false;
    std::vector<std::string_view> values;
    for (const auto& d : *definitions) {
        const auto* type = d.if_contains("type");
        values.push_back(is_text(type, "char") || is_text(type, "varchar") ? "" : "0");
    }
    auto parsed = parse_built(manual_confirmation(*definitions, values), true);
    return parsed && validate_discovered_parameters(*parsed, interface).has_value();
}

}  // namespace discovered

Result<void> validate_discovered_parameters(const LaunchParameters& parameters, const json::object& interface) {
    const std::size_t c = parameters.encoded.size();
    const std::size_t n = parameters.supplied ? parameters.supplied->size() : c;
    if (holds_code(interface.if_contains("issueCodes"), "opm_debug_launch_unsupported"))
        return std::unexpected(invalid_input_error("typed OPM launch is unsupported"));
    if (n == 0) {
        if (!interface::is_consistent_discovery(interface))
            return std::unexpected(invalid_input_error("zero confirmation contradicts program metadata"));
        return {};
    }
    const auto* minimum = interface.if_contains("minimumParameters");
    const auto* maximum = interface.if_contains("maximumParameters");
    if ((is_non_negative(minimum) && unsigned_of(*minimum) > c) || (is_non_negative(maximum) && unsigned_of(*maximum) < c))
        return std::unexpected(invalid_input_error("argument count contradicts native program metadata"));
    const auto* state = interface.if_contains("state");
    if (is_text(state, "knownZero")) return std::unexpected(invalid_input_error("parameters contradict zero-argument interface"));
    if (is_text(state, "unsupported")) return std::unexpected(invalid_input_error("discovered parameter ABI is unsupported"));
    const auto* discovered = interface.if_contains("parameters");
    if (!discovered || !discovered->is_array() || discovered->as_array().empty()) return {};
    const auto& list = discovered->as_array();
    if (list.size() != parameters.definitions.size())
        return std::unexpected(invalid_input_error("parameter count contradicts discovered entry"));
    static constexpr std::array<std::string_view, 10> kCompared = {
        "position", "type", "byteLength", "scale", "digits", "capacityBytes", "lengthPrefixBytes", "passing", "usage",
        "ccsid"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_object())
            return std::unexpected(invalid_input_error("parameter definition contradicts discovered entry interface"));
        const auto& found = list[i].as_object();
        const auto& definition = parameters.definitions[i];
        if (const auto* codes = found.if_contains("issueCodes"); codes && codes->is_array())
            for (const auto& code : codes->as_array())
                if (!explained(code, found))
                    return std::unexpected(invalid_input_error("discovered parameter shape is unsupported"));
        for (auto key : kCompared) {
            const auto& expected = member_or_null(found, key);
            if (!expected.is_null() && member_or_null(definition, key) != expected)
                return std::unexpected(invalid_input_error("parameter definition contradicts discovered entry interface"));
        }
    }
    return {};
}

Result<void> check_argument_ccsid(const LaunchParameters& parameters, std::uint16_t job_ccsid) {
    if (!native::encoding::is_supported_ccsid(job_ccsid))
        return std::unexpected(invalid_input_error("actual target job CCSID is unsupported"));
    for (std::size_t i = 0; i < parameters.encoded.size(); ++i) {
        if (i < parameters.deferred.size() && parameters.deferred[i]) {
            if (auto checked = check_deferred_character(*parameters.deferred[i], job_ccsid); !checked) return checked;
            continue;
        }
        if (i >= parameters.definitions.size()) continue;
        const auto& definition = parameters.definitions[i];
        const auto* type = definition.if_contains("type");
        if (!is_text(type, "char") && !is_text(type, "varchar")) continue;
        if (integer_value(definition.if_contains("ccsid")) != static_cast<std::int64_t>(job_ccsid))
            return std::unexpected(invalid_input_error(
                "explicit character argument CCSID must match actual target job CCSID " + std::to_string(job_ccsid)));
    }
    return {};
}

Result<void> check_deferred_character(const DeferredCharacterArgument& deferred, std::uint16_t ccsid) {
    json::object definition;
    definition["position"] = 1;
    definition["type"] = "char";
    definition["byteLength"] = deferred.width;
    definition["scale"] = nullptr;
    definition["passing"] = "reference";
    definition["usage"] = "input";
    definition["ccsid"] = ccsid;
    auto parsed = parse_built(manual_confirmation({definition}, {deferred.text.view()}), false);
    if (!parsed) return std::unexpected(parsed.error());
    return {};
}

}  // namespace zoredidaruv::debugger::dap::arguments
