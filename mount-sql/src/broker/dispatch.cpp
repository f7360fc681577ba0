/*
 * Carries out one tool call of an MCP client and returns its JSON result or a tool error.
 * `call_tool` refuses a closing session, screens and parses the arguments, and picks the helper.
 * `connect` puts a `BrokerConnection` into the session's table, where later calls find it by id;
 * SQL, browsing and transaction tools then share `begin_operation`. Since the session can close
 * while a call waits, `run_command` and `connect` test for that again after their waits. Where the
 * end of work on the host is not confirmed, the session's `cleanupUncertain` flag is set and the
 * call still returns its own result or error.
 */
#include "mount-sql/src/broker/dispatch.hpp"

#include "mount-sql/src/broker/connections.hpp"
#include "mount-sql/src/native/backend.hpp"
#include "mount-sql/src/native/open.hpp"
#include "mount-sql/src/tools/definitions/arguments.hpp"
#include "mount-sql/src/tools/definitions/browse.hpp"
#include "mount-sql/src/tools/definitions/definitions.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace mount_sql::broker::dispatch {

namespace bj = boost::json;
using mcp::server::tool_error;
using mcp::server::ToolErrorData;
using Result = std::expected<bj::value, ToolErrorData>;

namespace {

// Either the session has closed or the whole broker is stopping; both end new work in the same
// way.
bool closing(const McpClientSession& session) { return !session.open.load() || session.context->stopping.load(); }

ToolErrorData closing_error() { return tool_error("unavailable", "This MCP session is closing"); }

// Characters with the Unicode White_Space property, as UTF-8.
std::size_t white_space_at(std::string_view s) {
    static constexpr std::string_view kMultiByte[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    // The result is the byte length of the white space character at the front, or 0 if there is
    // none, so the caller can drop exactly that character.
    if (s.empty()) return 0;
    const char c = s[0];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (const auto w : kMultiByte)
        if (s.starts_with(w)) return w.size();
    return 0;
}

// Nothing but white space.
bool blank(std::string_view s) {
    // Each round removes at least one byte, so the loop ends. An empty string is blank as well.
    while (!s.empty()) {
        const std::size_t n = white_space_at(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

// The one mount of `zizir_ur` among the discovered, or how many there were.
struct Choice {
    // Points into the vector given to `choose`, which must outlive it; null when nothing matched.
    const native::discovery::MountDescriptor* mount = nullptr;
    std::size_t matches = 0;
};
Choice choose(const std::vector<native::discovery::MountDescriptor>& found, const std::string& zizir_ur) {
    Choice c;
    for (const auto& m : found) {
        if (m.zizirUr == zizir_ur) {
            // With duplicates this ends up at the last match, so `mount` may be used only when
            // `matches` is 1. Both callers check that before they read it.
            c.mount = &m;
            ++c.matches;
        }
    }
    return c;
}

base::async::Awaitable<Result> list_mounts(McpClientSession& session) {
    auto found = co_await session.context->backend->discover_mounts("call list_mounts again");
    if (!found) co_return std::unexpected(found.error());
    bj::array mounts;
    for (const auto& m : *found) mounts.push_back(native::discovery::to_json(m));
    co_return bj::object{{"mounts", std::move(mounts)}};
}

base::async::Awaitable<Result> run_command(McpClientSession& session, const tools::RunCommand& args) {
    const auto& command = args.command;
    // The limit counts bytes, not characters. The explicit length 3 keeps the leading NUL in the
    // search set; as a plain C string the set would end before its first character.
    if (blank(command) || command.size() > 32702 ||
        command.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
        co_return std::unexpected(
            tool_error("invalidCommand", "Provide one CL command, 1–32702 bytes without NUL or line breaks"));
    auto found = co_await session.context->backend->discover_mounts("the command was not sent; call run_command again");
    if (!found) co_return std::unexpected(found.error());
    const auto choice = choose(*found, args.zizirUr);
    if (choice.matches == 0)
        co_return std::unexpected(tool_error("mountUnavailable", "Select an active Mount from list_mounts"));
    if (choice.matches > 1) co_return std::unexpected(tool_error("mountUnavailable", "Mount identity is ambiguous"));
    const auto mount = *choice.mount;
    // The policy must be present and of version 1 before `allowed` is read, so a mount that
    // advertises no policy is refused rather than taken as permitting commands.
    if (!mount.commands || mount.commands->version != 1)
        co_return std::unexpected(tool_error("commandPolicyUnavailable",
                                             "Update the Mount helper to advertise MCP command permission"));
    if (!mount.commands->allowed)
        co_return std::unexpected(tool_error("mcpCommandsDisabled", "Commands through MCP are disabled for this Mount"));
    // Discovery may have taken a while. This is the last point at which the call can stop with
    // nothing sent to the mount.
    if (closing(session)) co_return std::unexpected(closing_error());
    auto report = co_await session.context->backend->run_command(mount, command);
    if (!report) {
        // An error that leaves open what happened on the host marks the session; an error without
        // either flag leaves the mark as it was.
        if (report.error().outcomeUnknown || report.error().cleanupUnknown) session.cleanupUncertain.store(true);
        co_return std::unexpected(report.error());
    }
    const auto* o = report->if_object();
    const auto* known = o ? o->if_contains("outcomeKnown") : nullptr;
    const auto* warnings = o ? o->if_contains("warnings") : nullptr;
    // The mark stays away only for a report with `outcomeKnown` true and `warnings` an empty
    // array. A report {"outcomeKnown": true} without `warnings` sets it. These pointers reach into
    // the report, so the test has to come before the report is moved into the result.
    if (known == nullptr || !known->is_bool() || !known->get_bool() || warnings == nullptr || !warnings->is_array() ||
        !warnings->as_array().empty())
        session.cleanupUncertain.store(true);
    co_return bj::object{{"zizirUr", bj::string_view(mount.zizirUr.data(), mount.zizirUr.size())},
                         {"report", std::move(*report)}};
}

base::async::Awaitable<Result> connect(const std::shared_ptr<McpClientSession>& shared_session,
                                       const tools::Connect& args) {
    auto& session = *shared_session;
    const auto& zz = args.zizirUr;
    // The id must have 1 to 256 bytes and no control characters; this is settled before discovery
    // is started.
    bool printable = !zz.empty() && zz.size() <= 256;
    for (std::size_t i = 0; printable && i < zz.size(); ++i) {
        const auto c = static_cast<unsigned char>(zz[i]);
        if (c < 0x20 || c == 0x7F) printable = false;
        // U+0080–U+009F are C2 80 – C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < zz.size() && static_cast<unsigned char>(zz[i + 1]) <= 0x9F) printable = false;
    }
    if (!printable)
        co_return std::unexpected(tool_error("invalidArguments", "Choose a zizirUr returned by list_mounts"));
    auto found = co_await session.context->backend->discover_mounts("no connection was opened; call connect again");
    if (!found) co_return std::unexpected(found.error());
    const auto choice = choose(*found, zz);
    // No match and several matches share one answer here, whereas `run_command` tells them apart.
    if (choice.matches != 1)
        co_return std::unexpected(
            tool_error("mountUnavailable", "Select one unambiguous active mount from list_mounts"));
    const auto mount = *choice.mount;
    if (closing(session)) co_return std::unexpected(closing_error());
    if (auto permitted = native::open::mcp_sql_permitted(mount); !permitted)
        co_return std::unexpected(permitted.error());
    // The place is taken before the mount is asked, so no host session is
    // opened beyond the caps.
    auto slot = connections::reserve_slot(session);
    if (!slot) co_return std::unexpected(slot.error());
    // Until the slot is moved into the connection, this function owns it, so every early return
    // below gives the place back.
    auto channel = co_await session.context->backend->open_connection(mount, args.mode);
    if (!channel) {
        // The open failed, yet something may be left on the host, so the session remembers that.
        if (channel.error().cleanupUnknown) session.cleanupUncertain.store(true);
        co_return std::unexpected(channel.error());
    }
    auto connection = std::make_shared<BrokerConnection>();
    connection->facts = native::connection::describe_state(**channel);
    const auto id = uuid::new_v4();
    // The handle is taken before the move on the next line, after which `*channel` no longer holds
    // the channel. It is kept apart so that `cancel` can work without the channel lock.
    connection->cancelHandle = native::connection::cancel_handle(**channel);
    connection->channel = std::move(*channel);
    // From here on a channel is open, and each way out that does not publish the connection awaits
    // this first. It captures by reference, so it must be awaited inside this function.
    const auto close_now = [&]() -> base::async::Awaitable<void> {
        auto guard = co_await connection->channel_lock.lock();
        auto closed = co_await native::connection::close(*connection->channel);
        if (!connections::clean_close(closed)) session.cleanupUncertain.store(true);
    };
    // The id was drawn earlier but is checked only now, when the connection owns the channel and
    // `close_now` can close it.
    if (!id) {
        co_await close_now();
        co_return std::unexpected(tool_error("unavailable", "The system's random source failed; cleanup was requested"));
    }
    // The session may have closed during the open, and the host connection that came of it must
    // not be left behind.
    if (closing(session)) {
        co_await close_now();
        co_return std::unexpected(tool_error("unavailable", "Client closed while SQL was opening; cleanup was requested"));
    }
    connection->zizirUr = mount.zizirUr;
    connection->instanceId = mount.instanceId;
    connection->connectionId = *id;
    // The place now belongs to the connection and is returned when the last reference to the
    // connection goes.
    connection->slot = std::move(*slot);
    const std::string key = id->hyphenated();
    {
        auto table = co_await session.connections_lock.lock();
        // Tested once more under the table lock, with no wait between the test and the insertion,
        // so a session already seen as closing gets no new entry.
        if (!closing(session)) {
            session.connections.insert_or_assign(key, connection);
            const auto facts = connection->stored_facts();
            co_return bj::object{{"connectionId", bj::string_view(key.data(), key.size())},
                                 {"zizirUr", bj::string_view(mount.zizirUr.data(), mount.zizirUr.size())},
                                 {"instanceId", bj::string_view(mount.instanceId.data(), mount.instanceId.size())},
                                 {"facts", facts}};
        }
    }
    // The table lock ended with the block above, so other calls can use the table while this close
    // waits.
    co_await close_now();
    co_return std::unexpected(tool_error("unavailable", "Client closed before the connection could be published"));
}

base::async::Awaitable<Result> list_connections(McpClientSession& session) {
    std::vector<std::shared_ptr<BrokerConnection>> all;
    {
        // The references are copied and the lock is dropped, so building the list does not block
        // the table, and a connection removed meanwhile stays valid here.
        auto table = co_await session.connections_lock.lock();
        for (const auto& entry : session.connections) all.push_back(entry.second);
    }
    bj::array entries;
    for (const auto& connection : all) {
        // Facts are refreshed only if the channel is free. A connection in the middle of a long
        // query is listed with its last stored facts, so the listing does not wait for the query.
        if (auto channel = connection->channel_lock.try_lock())
            connection->store_facts(native::connection::describe_state(*connection->channel));
        const auto active = connection->active_operation();
        const std::string id = connection->connectionId.hyphenated();
        // Stays JSON null when no operation is active.
        bj::value operation = nullptr;
        if (active) {
            const std::string text = active->hyphenated();
            operation = bj::string(text.data(), text.size());
        }
        entries.push_back(bj::object{
            {"connectionId", bj::string_view(id.data(), id.size())},
            {"zizirUr", bj::string_view(connection->zizirUr.data(), connection->zizirUr.size())},
            {"instanceId", bj::string_view(connection->instanceId.data(), connection->instanceId.size())},
            {"closing", connection->closing.load()},
            {"operationId", std::move(operation)},
            {"facts", connection->stored_facts()},
            {"cancellationSupported", true}});
    }
    co_return bj::object{{"connections", std::move(entries)}};
}

base::async::Awaitable<Result> disconnect(McpClientSession& session, const uuid::Uuid& id) {
    auto found = co_await find_connection(session, id);
    if (!found) co_return std::unexpected(found.error());
    auto connection = std::move(*found);
    // The exchange lets one of several simultaneous calls through; the rest find true. Nothing
    // here sets the flag back, so the connection takes no new operation even if the close fails.
    if (connection->closing.exchange(true))
        co_return std::unexpected(tool_error("closing", "This connection is already closing"));
    native::Outcome<bj::value> closed = std::unexpected(ToolErrorData{});
    {
        // Waits until the running operation releases the channel. The flag is already set, so an
        // operation still queued for the lock gives up when its turn comes.
        auto guard = co_await connection->channel_lock.lock();
        closed = co_await native::connection::close(*connection->channel);
    }
    if (!connections::clean_close(closed)) session.cleanupUncertain.store(true);
    {
        auto table = co_await session.connections_lock.lock();
        const auto entry = session.connections.find(id.hyphenated());
        // The entry goes whether or not the close was clean. Comparing the pointer as well as the
        // id makes sure that the entry removed is this very connection.
        if (entry != session.connections.end() && entry->second == connection) session.connections.erase(entry);
    }
    co_return closed;
}

base::async::Awaitable<Result> cancel(McpClientSession& session, const tools::Cancel& args) {
    auto found = co_await find_connection(session, args.connectionId);
    if (!found) co_return std::unexpected(found.error());
    const auto& connection = *found;
    const auto active = connection->active_operation();
    // The id has to name the operation running now. If A has ended and B is active, a late cancel
    // for A is refused and does not hit B.
    if (!active || *active != args.operationId || connection->closing.load())
        co_return std::unexpected(tool_error("staleOperation", "That operation is not active on this connection"));
    // The channel lock is deliberately not taken: the operation holds it until it ends, so waiting
    // for it would put the cancel after the work it is meant to stop.
    auto cancelled = connection->cancelHandle.cancel(args.operationId.hyphenated());
    co_return co_await std::move(cancelled);
}

base::async::Awaitable<Result> browse(McpClientSession& session, const std::string& tool, const tools::Browse& args) {
    auto found = co_await find_connection(session, args.connectionId);
    if (!found) co_return std::unexpected(found.error());
    // Works on a copy of the stored facts, so a busy channel does not hold this up.
    const auto facts = (*found)->stored_facts();
    // Stays empty when the facts carry no `naming` text, and is handed to `browse_sql` like that.
    std::string naming;
    if (const auto* o = facts.if_object()) {
        if (const auto* n = o->if_contains("naming")) {
            if (const auto text = tools::json_text(*n)) naming = std::string(*text);
        }
    }
    auto statement = tools::definitions::browse_sql(tool, args, naming);
    if (!statement) co_return std::unexpected(statement.error());
    connections::OperationRequest request{.sql = std::move(*statement), .tool = tool};
    // This looks the connection up a second time, so one that was disconnected since the lookup
    // above gives an error here and no SQL is sent.
    auto operation = connections::begin_operation(session, args.connectionId, std::move(request));
    co_return co_await std::move(operation);
}

}  // namespace

// Session, name and arguments are taken by value, so the coroutine owns them across its waits; the
// helpers borrow them by reference while they are awaited here.
base::async::Awaitable<Result> call_tool(std::shared_ptr<McpClientSession> session, std::string name,
                                         bj::value arguments) {
    if (closing(*session)) co_return std::unexpected(closing_error());
    if (auto screened = tools::allowed_argument_keys(name, arguments); !screened)
        co_return std::unexpected(screened.error());
    // These three tools are the ones that call the backend. The others work on connections already
    // in the table and go on without it.
    if (session->context->backend == nullptr && (name == "list_mounts" || name == "run_command" || name == "connect"))
        co_return std::unexpected(tool_error("unavailable", "Volume discovery failed"));
    if (name == "list_mounts") co_return co_await list_mounts(*session);
    if (name == "list_connections") co_return co_await list_connections(*session);
    if (name == "run_command") {
        auto args = tools::parse_run_command_args(arguments);
        if (!args) co_return std::unexpected(args.error());
        co_return co_await run_command(*session, *args);
    }
    if (name == "connect") {
        auto args = tools::parse_connect_args(arguments);
        if (!args) co_return std::unexpected(args.error());
        co_return co_await connect(session, *args);
    }
    if (name == "execute") {
        auto args = tools::parse_execute_args(arguments);
        if (!args) co_return std::unexpected(args.error());
        // 262144 bytes are accepted and 262145 refused, counted as UTF-8 bytes. The check comes
        // before the lookup, so invalid SQL is reported even for an unknown connection.
        if (args->sql.empty() || args->sql.size() > 262144 || args->sql.find('\0') != std::string::npos)
            co_return std::unexpected(tool_error("invalidSql", "SQL must contain 1–262144 bytes without NUL"));
        connections::OperationRequest request{.sql = std::move(args->sql), .tool = name};
        auto operation = connections::begin_operation(*session, args->connectionId, std::move(request));
        co_return co_await std::move(operation);
    }
    if (name == "cancel") {
        auto args = tools::parse_cancel_args(arguments);
        if (!args) co_return std::unexpected(args.error());
        co_return co_await cancel(*session, *args);
    }
    if (name == "list_schemas" || name == "list_tables" || name == "describe_table" || name == "read_table") {
        auto args = tools::parse_browse_args(arguments);
        if (!args) co_return std::unexpected(args.error());
        co_return co_await browse(*session, name, *args);
    }
    // What gets this far is parsed for a connection id alone. Without SQL, `request_of` goes by
    // the name: "rollback" becomes a rollback, and a name it does not know asks for the
    // transaction state.
    auto args = tools::parse_connection_id_args(arguments);
    if (!args) co_return std::unexpected(args.error());
    // Kept apart from the operations below, because `begin_operation` would answer "busy" while a
    // query runs, whereas a disconnect waits for the query to end.
    if (name == "disconnect") co_return co_await disconnect(*session, args->connectionId);
    // commit, rollback and transaction_status: operations like any other.
    connections::OperationRequest request{.sql = std::nullopt, .tool = name};
    auto operation = connections::begin_operation(*session, args->connectionId, std::move(request));
    co_return co_await std::move(operation);
}

}  // namespace mount_sql::broker::dispatch
