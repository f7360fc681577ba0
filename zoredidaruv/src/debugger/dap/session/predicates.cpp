/*
 * Answers yes-or-no questions about the arguments of DAP requests, without changing the message or
 * keeping any state. The disconnect checks fit together: for a `disconnect` request,
 * is_plain_disconnect is true exactly when disconnect_arguments_valid and disconnect_flags_clear
 * both are. The first judges everything at once, while the other two tell malformed arguments from
 * a well-formed flag that asks for something else. The remaining checks cover initialize and
 * exception arguments.
 */
#include "zoredidaruv/src/debugger/dap/session/predicates.hpp"

#include <array>
#include <string_view>

namespace zoredidaruv::debugger::dap::session {

namespace json = boost::json;

namespace {

// The two arrays below split these names between them. A new flag belongs here and in one of them,
// or is_plain_disconnect and disconnect_arguments_valid stop agreeing.
constexpr std::array<std::string_view, 3> kDisconnectFlags = {"restart", "terminateDebuggee", "suspendDebuggee"};
// The flags that would change what a disconnect does. terminateDebuggee and
// restart are not among them: the adapter offers neither
// (supportTerminateDebuggee, supportsRestartRequest false), so each is
// ignored and the session's own policy applies; a client that restarts by
// a disconnect with restart (as VS Code does) then starts a new session.
constexpr std::array<std::string_view, 1> kPolicyFlags = {"suspendDebuggee"};
constexpr std::array<std::string_view, 2> kIgnoredFlags = {"restart", "terminateDebuggee"};

// A null pointer means that the member is absent. An explicit JSON null is a value that is not an
// object, so the validity checks refuse it.
const json::value* arguments_of(const DapMessage& message) { return message.object().if_contains("arguments"); }

// {"restart": true, "suspendDebuggee": false} passes, since an ignored flag only has to be a
// boolean. {"restart": "yes"} fails on its type, and {"suspendDebuggee": true} fails on its value.
bool flags_absent_or_false(const json::object& arguments) {
    for (auto key : kIgnoredFlags)
        if (const auto* ignored = arguments.if_contains(key); ignored && !ignored->is_bool()) return false;
    for (auto key : kPolicyFlags) {
        const auto* flag = arguments.if_contains(key);
        if (flag && !(flag->is_bool() && !flag->get_bool())) return false;
    }
    return true;
}

bool absent_or_bool(const json::object& arguments, std::string_view key) {
    const auto* value = arguments.if_contains(key);
    return !value || value->is_bool();
}

// An empty array passes, whatever the kind asked for.
bool array_of(const json::value& value, json::kind kind) {
    const auto* array = value.if_array();
    if (!array) return false;
    for (const auto& element : *array)
        if (element.kind() != kind) return false;
    return true;
}

}  // namespace

bool is_plain_disconnect(const DapMessage& message) {
    if (message.kind != message::MessageKind::Request || message.text("command") != "disconnect") return false;
    const auto* arguments = arguments_of(message);
    if (!arguments) return true;
    return arguments->is_object() && flags_absent_or_false(arguments->get_object());
}

// Only a real `true` counts against the message. A wrong type, such as "suspendDebuggee": "yes",
// leaves the answer true, and it is disconnect_arguments_valid that refuses it.
bool disconnect_flags_clear(const DapMessage& message) {
    const auto* arguments = arguments_of(message);
    if (!arguments || !arguments->is_object()) return true;
    for (auto key : kPolicyFlags) {
        const auto* flag = arguments->get_object().if_contains(key);
        if (flag && flag->is_bool() && flag->get_bool()) return false;
    }
    return true;
}

// The name is not compared with kIgnoredFlags, so a misspelt one just yields false.
bool asks_ignored_flag(const DapMessage& message, std::string_view flag_name) {
    const auto* arguments = arguments_of(message);
    if (!arguments || !arguments->is_object()) return false;
    const auto* flag = arguments->get_object().if_contains(flag_name);
    return flag && flag->is_bool() && flag->get_bool();
}

bool disconnect_arguments_valid(const DapMessage& message) {
    const auto* arguments = arguments_of(message);
    if (!arguments) return true;
    if (!arguments->is_object()) return false;
    for (auto key : kDisconnectFlags)
        if (!absent_or_bool(arguments->get_object(), key)) return false;
    return true;
}

// Arguments with a non-empty adapterID are required and the rest is optional. Members not named
// here are accepted, unlike in exception_arguments_valid.
bool initialize_arguments_valid(const DapMessage& message) {
    const auto* value = arguments_of(message);
    if (!value || !value->is_object()) return false;
    const auto& arguments = value->get_object();
    const auto* adapter = arguments.if_contains("adapterID");
    if (!adapter || !adapter->is_string() || adapter->get_string().empty()) return false;
    for (std::string_view key : {"linesStartAt1", "columnsStartAt1", "supportsVariablePaging", "supportsVariableType",
                                 "supportsInvalidatedEvent"})
        if (!absent_or_bool(arguments, key)) return false;
    if (const auto* format = arguments.if_contains("pathFormat")) {
        if (!format->is_string()) return false;
        const std::string_view text = format->get_string();
        // The comparison is exact, so "URI" is refused.
        if (text != "path" && text != "uri") return false;
    }
    return true;
}

// `filters` must be present but may be empty: {"filters": []} is valid, {} is not, and one unknown
// member makes the whole object invalid.
bool exception_arguments_valid(const json::value* arguments) {
    if (!arguments || !arguments->is_object()) return false;
    const auto& object = arguments->get_object();
    for (const auto& member : object) {
        const std::string_view key = member.key();
        if (key != "filters" && key != "filterOptions" && key != "exceptionOptions") return false;
    }
    const auto* filters = object.if_contains("filters");
    if (!filters || !array_of(*filters, json::kind::string)) return false;
    for (std::string_view key : {"filterOptions", "exceptionOptions"}) {
        const auto* options = object.if_contains(key);
        if (options && !array_of(*options, json::kind::object)) return false;
    }
    return true;
}

// Looks only at the object's direct members and skips values that are not arrays: {"filters": []}
// gives false, {"filters": [], "filterOptions": [{}]} gives true.
bool any_nonempty_array_value(const json::object& object) {
    for (const auto& member : object)
        if (const auto* array = member.value().if_array(); array && !array->empty()) return true;
    return false;
}

}  // namespace zoredidaruv::debugger::dap::session
