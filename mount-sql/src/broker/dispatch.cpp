#include "mount-sql/src/broker/dispatch.hpp"

#include "base/json/writer.hpp"
#include "mount-sql/src/native/backend.hpp"
#include "mount-sql/src/tools/definitions/arguments.hpp"
#include "mount-sql/src/tools/definitions/definitions.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace mount_sql::broker::dispatch {

namespace bj = boost::json;
using mcp::server::tool_error;
using mcp::server::ToolErrorData;
using Result = std::expected<bj::value, ToolErrorData>;

namespace {

bool closing(const McpClientSession& session) { return !session.open.load() || session.context->stopping.load(); }

ToolErrorData closing_error() { return tool_error("unavailable", "This MCP session is closing"); }

// Characters with the Unicode White_Space property, as UTF-8.
std::size_t white_space_at(std::string_view s) {
    static constexpr std::string_view kMultiByte[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    if (s.empty()) return 0;
    const char c = s[0];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (const auto w : kMultiByte)
        if (s.starts_with(w)) return w.size();
    return 0;
}

// Nothing but white space.
bool blank(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = white_space_at(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

// The one mount of `zizir_ur` among the discovered, or how many there were.
struct Choice {
    const native::discovery::MountDescriptor* mount = nullptr;
    std::size_t matches = 0;
};
Choice choose(const std::vector<native::discovery::MountDescriptor>& found, const std::string& zizir_ur) {
    Choice c;
    for (const auto& m : found) {
        if (m.zizirUr == zizir_ur) {
            c.mount = &m;
            ++c.matches;
        }
    }
    return c;
}

base::async::Awaitable<Result> list_mounts(McpClientSession& session) {
    auto found = co_await session.context->backend->discover_mounts();
    if (!found) co_return std::unexpected(found.error());
    bj::array mounts;
    for (const auto& m : *found) mounts.push_back(native::discovery::to_json(m));
    co_return bj::object{{"mounts", std::move(mounts)}};
}

base::async::Awaitable<Result> run_command(McpClientSession& session, const tools::RunCommand& args) {
    const auto& command = args.command;
    if (blank(command) || command.size() > 32702 ||
        command.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
        co_return std::unexpected(
            tool_error("invalidCommand", "Provide one CL command, 1–32702 bytes without NUL or line breaks"));
    auto found = co_await session.context->backend->discover_mounts();
    if (!found) co_return std::unexpected(found.error());
    const auto choice = choose(*found, args.zizirUr);
    if (choice.matches == 0)
        co_return std::unexpected(tool_error("mountUnavailable", "Select an active Mount from list_mounts"));
    if (choice.matches > 1) co_return std::unexpected(tool_error("mountUnavailable", "Mount identity is ambiguous"));
    const auto mount = *choice.mount;
    if (!mount.commands || mount.commands->version != 1)
        co_return std::unexpected(tool_error("commandPolicyUnavailable",
                                             "Update the Mount helper to advertise MCP command permission"));
    if (!mount.commands->allowed)
        co_return std::unexpected(tool_error("mcpCommandsDisabled", "Commands through MCP are disabled for this Mount"));
    if (closing(session)) co_return std::unexpected(closing_error());
    auto report = co_await session.context->backend->run_command(mount, command);
    if (!report) {
        if (report.error().outcomeUnknown || report.error().cleanupUnknown) session.cleanupUncertain.store(true);
        co_return std::unexpected(report.error());
    }
    const auto* o = report->if_object();
    const auto* known = o ? o->if_contains("outcomeKnown") : nullptr;
    const auto* warnings = o ? o->if_contains("warnings") : nullptr;
    if (known == nullptr || !known->is_bool() || !known->get_bool() || warnings == nullptr || !warnings->is_array() ||
        !warnings->as_array().empty())
        session.cleanupUncertain.store(true);
    co_return bj::object{{"zizirUr", bj::string_view(mount.zizirUr.data(), mount.zizirUr.size())},
                         {"report", std::move(*report)}};
}

base::async::Awaitable<Result> connect(McpClientSession& session, const tools::Connect& args) {
    const auto& zz = args.zizirUr;
    bool printable = !zz.empty() && zz.size() <= 256;
    for (std::size_t i = 0; printable && i < zz.size(); ++i) {
        const auto c = static_cast<unsigned char>(zz[i]);
        if (c < 0x20 || c == 0x7F) printable = false;
        // U+0080–U+009F are C2 80 – C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < zz.size() && static_cast<unsigned char>(zz[i + 1]) <= 0x9F) printable = false;
    }
    if (!printable)
        co_return std::unexpected(tool_error("invalidArguments", "Choose a zizirUr returned by list_mounts"));
    auto found = co_await session.context->backend->discover_mounts();
    if (!found) co_return std::unexpected(found.error());
    const auto choice = choose(*found, zz);
    if (choice.matches != 1)
        co_return std::unexpected(
            tool_error("mountUnavailable", "Select one unambiguous active mount from list_mounts"));
    const auto mount = *choice.mount;
    if (closing(session)) co_return std::unexpected(closing_error());
    if (!mount.mcp || mount.mcp->version != 1)
        co_return std::unexpected(tool_error("mcpPolicyUnavailable",
                                             "This Mount does not advertise MCP SQL permission; update the Mount helper"));
    if (!mount.mcp->allowed)
        co_return std::unexpected(tool_error("mcpSqlDisabled", "SQL access through MCP is disabled for this Mount"));
    if (!mount.mcp->pipe || mount.mcp->pipe->empty())
        co_return std::unexpected(tool_error("invalidDescriptor", "The MCP SQL endpoint is missing"));
    auto channel = co_await session.context->backend->open_connection(mount, args.mode);
    if (!channel) {
        if (channel.error().cleanupUnknown) session.cleanupUncertain.store(true);
        co_return std::unexpected(channel.error());
    }
    co_return std::unexpected(tool_error("unavailable", "SQL connections are not supported by this broker build"));
}

}  // namespace

base::async::Awaitable<Result> call_tool(std::shared_ptr<McpClientSession> session, std::string name,
                                         bj::value arguments) {
    if (closing(*session)) co_return std::unexpected(closing_error());
    if (auto screened = tools::allowed_argument_keys(name, arguments); !screened)
        co_return std::unexpected(screened.error());
    if (session->context->backend == nullptr && (name == "list_mounts" || name == "run_command" || name == "connect"))
        co_return std::unexpected(tool_error("unavailable", "Volume discovery failed"));
    if (name == "list_mounts") co_return co_await list_mounts(*session);
    if (name == "list_connections") {
        bj::array entries;
        auto guard = co_await session->connections_lock.lock();
        // No SQL connection can be opened yet, so the table stays empty.
        co_return bj::object{{"connections", std::move(entries)}};
    }
    if (name == "run_command") {
        auto args = tools::parse_run_command_args(arguments);
        if (!args) co_return std::unexpected(args.error());
        co_return co_await run_command(*session, *args);
    }
    if (name == "connect") {
        auto args = tools::parse_connect_args(arguments);
        if (!args) co_return std::unexpected(args.error());
        co_return co_await connect(*session, *args);
    }
    // The tools on a connection: its id is decoded, then looked up.
    uuid::Uuid id;
    if (name == "execute") {
        auto args = tools::parse_execute_args(arguments);
        if (!args) co_return std::unexpected(args.error());
        if (args->sql.empty() || args->sql.size() > 262144 || args->sql.find('\0') != std::string::npos)
            co_return std::unexpected(tool_error("invalidSql", "SQL must contain 1–262144 bytes without NUL"));
        id = args->connectionId;
    } else if (name == "cancel") {
        auto args = tools::parse_cancel_args(arguments);
        if (!args) co_return std::unexpected(args.error());
        id = args->connectionId;
    } else if (name == "list_schemas" || name == "list_tables" || name == "describe_table" || name == "read_table") {
        auto args = tools::parse_browse_args(arguments);
        if (!args) co_return std::unexpected(args.error());
        id = args->connectionId;
    } else {
        auto args = tools::parse_connection_id_args(arguments);
        if (!args) co_return std::unexpected(args.error());
        id = args->connectionId;
    }
    auto connection = co_await find_connection(*session, id);
    if (!connection) co_return std::unexpected(connection.error());
    co_return std::unexpected(
        tool_error("unknownConnection", "No connection with that UUID belongs to this MCP session"));
}

}  // namespace mount_sql::broker::dispatch
