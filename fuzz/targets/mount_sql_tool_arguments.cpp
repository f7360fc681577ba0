// The broker's tool arguments as a client sends them: the input's first line
// names the tool, the rest is its arguments (read by the broker's strict
// reader). The screening either refuses with "unknownTool" or
// "invalidArguments" and a message, or accepts only members the tool's own
// schema lists; the tool's reader then reads the record or refuses with
// "invalidArguments". The same call then runs end to end through the
// broker's dispatch, on a session of a broker without a back end (the mount
// pipes are sockets the back end opens itself): it refuses exactly what the
// screening and the reader refused, with the same code and message, and
// otherwise ends where a session that owns no connection must.

#include "fuzz/support/check.hpp"
#include "base/async/runtime.hpp"
#include "mount-sql/src/broker/dispatch.hpp"
#include "mount-sql/src/broker/session.hpp"
#include "mount-sql/src/tools/definitions/arguments.hpp"
#include "mount-sql/src/tools/definitions/definitions.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <optional>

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

namespace tools = mount_sql::tools;
using mount_sql::mcp::server::ToolErrorData;

// The refusal of the screening and the tool's reader, if any.
std::optional<ToolErrorData> refusal_before_the_tool(const std::string& name, const bj::value& arguments) {
    auto screened = tools::allowed_argument_keys(name, arguments);
    if (!screened) return screened.error();
    const auto refused = [](const auto& decoded) -> std::optional<ToolErrorData> {
        if (decoded) return std::nullopt;
        return decoded.error();
    };
    if (name == "run_command") return refused(tools::parse_run_command_args(arguments));
    if (name == "connect") return refused(tools::parse_connect_args(arguments));
    if (name == "execute") return refused(tools::parse_execute_args(arguments));
    if (name == "cancel") return refused(tools::parse_cancel_args(arguments));
    if (name == "list_schemas" || name == "list_tables" || name == "describe_table" || name == "read_table")
        return refused(tools::parse_browse_args(arguments));
    if (name != "list_mounts" && name != "list_connections") return refused(tools::parse_connection_id_args(arguments));
    return std::nullopt;
}

// The call through the dispatch, on a fresh session of a broker without a
// back end; `open` false: a session that is closing.
void call_through_the_dispatch(const std::string& name, const bj::value& arguments, bool open) {
    static base::async::Runtime runtime({.worker_threads = 1});
    auto context = std::make_shared<mount_sql::broker::BrokerContext>();
    auto session = std::make_shared<mount_sql::broker::McpClientSession>(context);
    session->open.store(open);
    auto result = runtime.block_on(mount_sql::broker::dispatch::call_tool(session, name, arguments));
    FUZZ_CHECK(session->connections.empty() && context->connections.load() == 0,
               name + ": a session without a back end holds a connection");
    FUZZ_CHECK(!session->cleanupUncertain.load(), name + ": nothing was sent, yet the cleanup is uncertain");
    if (!open) {
        FUZZ_CHECK(!result && result.error().code == "unavailable" && result.error().message == "This MCP session is closing",
                   name + ": a closing session's call was not refused as closing");
        return;
    }
    if (const auto before = refusal_before_the_tool(name, arguments)) {
        FUZZ_CHECK(!result, name + ": the dispatch carried out a call the screening or the reader refused");
        FUZZ_CHECK(result.error().code == before->code && result.error().message == before->message,
                   name + ": the dispatch refused as " + result.error().code + " (" + result.error().message +
                       "), the screening or reader as " + before->code + " (" + before->message + ")");
        return;
    }
    if (name == "list_connections") {
        FUZZ_CHECK(result && *result == bj::parse(R"({"connections":[]})"), "list_connections of an empty session");
        return;
    }
    FUZZ_CHECK(!result, name + ": succeeded without a back end or a connection");
    const auto& code = result.error().code;
    if (name == "list_mounts" || name == "run_command" || name == "connect") {
        FUZZ_CHECK(code == "unavailable" && result.error().message == "Volume discovery failed",
                   name + " without a back end refused as " + code);
        return;
    }
    if (name == "execute") {
        FUZZ_CHECK(code == "invalidSql" || code == "unknownConnection", "execute without a connection refused as " + code);
        return;
    }
    FUZZ_CHECK(code == "unknownConnection", name + " on a connection the session does not own refused as " + code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos || nl > 64) return 0;
    const std::string name(text.substr(0, nl));
    auto arguments = mount_sql::tools::parse_json_strict(text.substr(nl + 1));
    if (!arguments) return 0;
    // Every input once more through the dispatch, on an open session (and,
    // for a name that starts with '!', its rest on a closing one).
    if (name.starts_with('!')) {
        call_through_the_dispatch(name.substr(1), *arguments, false);
        return 0;
    }
    call_through_the_dispatch(name, *arguments, true);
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
