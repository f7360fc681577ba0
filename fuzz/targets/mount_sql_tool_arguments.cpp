// The broker's tool arguments as a client sends them: the input's first line
// names the tool, the rest is its arguments (read by the broker's strict
// reader). The screening either refuses with "unknownTool" or
// "invalidArguments" and a message, or accepts only members the tool's own
// schema lists; the tool's reader then reads the record or refuses with
// "invalidArguments".

#include "fuzz/support/check.hpp"
#include "mount-sql/src/tools/definitions/arguments.hpp"
#include "mount-sql/src/tools/definitions/definitions.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

#include <algorithm>

namespace {

namespace bj = boost::json;

// The members the tool's inputSchema lists.
std::vector<std::string> schema_members(std::string_view tool) {
    std::vector<std::string> out;
    const bj::value all = mount_sql::tools::definitions::tool_definitions();
    for (const auto& d : all.as_object().at("tools").as_array()) {
        if (d.as_object().at("name").as_string() != tool) continue;
        for (const auto& p : d.as_object().at("inputSchema").as_object().at("properties").as_object())
            out.emplace_back(p.key());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos || nl > 64) return 0;
    const std::string name(text.substr(0, nl));
    auto arguments = mount_sql::tools::parse_json_strict(text.substr(nl + 1));
    if (!arguments) return 0;
    namespace tools = mount_sql::tools;
    auto screened = tools::allowed_argument_keys(name, *arguments);
    const auto names = tools::definitions::tool_names();
    const bool known = std::find(names.begin(), names.end(), name) != names.end();
    if (!screened) {
        const auto& code = screened.error().code;
        FUZZ_CHECK(code == "unknownTool" || code == "invalidArguments", "a screening refusal with the code " + code);
        FUZZ_CHECK(!screened.error().message.empty(), "a screening refusal without a message");
        FUZZ_CHECK(known || code == "unknownTool", "an unknown tool refused as " + code);
        return 0;
    }
    FUZZ_CHECK(known, "an unknown tool's arguments were accepted: " + name);
    FUZZ_CHECK(arguments->is_object(), "arguments that are no object were accepted");
    const auto members = schema_members(name);
    for (const auto& m : arguments->as_object())
        FUZZ_CHECK(std::find(members.begin(), members.end(), std::string(m.key())) != members.end(),
                   name + " accepted the member " + std::string(m.key()) + " its schema does not list");
    const auto refused_well = [&](const auto& decoded) {
        if (decoded) return;
        FUZZ_CHECK(decoded.error().code == "invalidArguments", name + ": a reader refusal with the code " + decoded.error().code);
        FUZZ_CHECK(!decoded.error().message.empty(), name + ": a reader refusal without a message");
    };
    if (name == "run_command") refused_well(tools::parse_run_command_args(*arguments));
    else if (name == "connect") refused_well(tools::parse_connect_args(*arguments));
    else if (name == "execute") refused_well(tools::parse_execute_args(*arguments));
    else if (name == "cancel") refused_well(tools::parse_cancel_args(*arguments));
    else if (name == "list_schemas" || name == "list_tables" || name == "describe_table" || name == "read_table")
        refused_well(tools::parse_browse_args(*arguments));
    else if (name != "list_mounts" && name != "list_connections")
        refused_well(tools::parse_connection_id_args(*arguments));
    return 0;
}
