#include "mount/src/command_pipe/server.hpp"

#include "mount/src/command_pipe/handlers.hpp"
#include "mount/src/command_pipe/mcp.hpp"

#include "base/async/deadline.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <boost/json/parse.hpp>

namespace voduzo::command_pipe {

namespace json = boost::json;
using base::async::Awaitable;

std::string pipe_name_for(std::uint32_t mount_id) {
    return std::string(platform::local_pipe::kPipePrefix) + "VODUZO.Command." + line_pipe::hex8(mount_id);
}

namespace {

json::object failed(std::string_view type, std::string_view message) {
    json::object reply;
    reply["type"] = type;
    reply["ok"] = false;
    reply["error"] = message;
    return reply;
}

// The capture reply of an outcome, as the standard-input control writes it.
json::object capture_reply(const stdin_commands::CaptureOutcome& outcome) {
    std::string line;
    stdin_commands::capture_reply_json(outcome, line);
    auto parsed = base::json::read(line, {.max_bytes = line.size() + 1, .max_depth = 16});
    if (!parsed || !parsed->is_object()) return capture_failure_reply("capture reply could not be written");
    return std::move(parsed->as_object());
}

// The request's id when the line is a JSON object with a string `id` of at
// most 128 bytes, whatever else is wrong with it. Parsed on its own (a field
// name given twice in `values` is no reason to drop the id).
json::value echoed_id(std::string_view line) {
    json::parse_options options;
    options.max_depth = kMaxNesting;
    boost::system::error_code ec;
    auto parsed = json::parse(json::string_view(line.data(), line.size()), ec, {}, options);
    if (ec || !parsed.is_object()) return nullptr;
    const auto* id = parsed.as_object().if_contains("id");
    if (!id || !id->is_string() || id->as_string().size() > kMaxIdBytes) return nullptr;
    return *id;
}

// The reply's line (line feed included): its object with sorted keys, and
// the member written ahead put in place of its null. That member sorts first
// in the replies that have one ("actions", "config"), so its place is found at
// the start and its text goes out from where it is kept, between the line's
// head and the rest; where it would not be, its text is read back into the
// object.
std::expected<line_pipe::ReplyLine, base::json::JsonError> write_reply(Reply& reply) {
    using base::json::JsonError;
    if (!reply.written_key.empty() && !reply.written_text)
        return std::unexpected(JsonError(JsonError::Kind::InvalidUtf8, "a text of the reply is not UTF-8"));
    auto text = base::json::write_sorted(reply.object);
    if (!text) return std::unexpected(text.error());
    if (reply.written_key.empty()) {
        *text += '\n';
        return line_pipe::ReplyLine(std::move(*text));
    }
    std::string head = "{";
    (void)base::json::append_string(head, reply.written_key);
    head += ":null";
    if (text->starts_with(head)) {
        line_pipe::ReplyLine line;
        line.head = head.substr(0, head.size() - 4);
        line.middle = reply.written_text;
        line.tail = std::string_view(*text).substr(head.size());
        line.tail += '\n';
        return line;
    }
    auto value = base::json::read(*reply.written_text,
                                  {.max_bytes = reply.written_text->size() + 1, .max_depth = 2 * kMaxNesting});
    if (!value) return std::unexpected(value.error());
    reply.object[reply.written_key] = std::move(*value);
    text = base::json::write_sorted(reply.object);
    if (!text) return std::unexpected(text.error());
    *text += '\n';
    return line_pipe::ReplyLine(std::move(*text));
}

line_pipe::ReplyLine reply_line(Reply reply) {
    auto written = write_reply(reply);
    if (written) return std::move(*written);
    // The texts of a reply are valid UTF-8 (the request's were read as such);
    // a failure here would be a fault of this program.
    QV_ERROR(kLogTarget, "command pipe reply could not be written", {"error", written.error().display()});
    auto fallback = capture_failure_reply("reply could not be written");
    fallback["version"] = reply.object["version"];
    fallback["zizirUr"] = reply.object["zizirUr"];
    fallback["id"] = nullptr;
    auto text = base::json::write_sorted(fallback);
    return line_pipe::ReplyLine((text ? std::move(*text) : std::string("{}")) + "\n");
}

}  // namespace

namespace {

Awaitable<std::expected<std::optional<std::string>, std::string>> enriched_name(
    std::shared_ptr<const metadata_pipe::MetadataPipeContext> items, std::string native_path) {
    auto entry = co_await metadata_pipe::enrich_path(*items, std::move(native_path));
    if (entry) co_return std::optional<std::string>(std::move(entry->display_name));
    if (entry.error().error.empty()) co_return std::optional<std::string>();
    co_return std::unexpected(std::move(entry.error().error));
}

// getDebugProgramInterface: the debugger's description of the program, when
// the request names this mount's debugger instance, within the time limit.
Awaitable<json::object> debug_program_interface_reply(const CommandPipeContext& context, Request request) {
    json::object reply;
    reply["type"] = "debugProgramInterfaceResult";
    reply["ok"] = false;
    const auto unavailable = [&reply] {
        reply.erase("instanceId");
        reply["code"] = "unavailable";
        reply["error"] = kNoDebugger;
        return reply;
    };
    if (!context.debug) co_return unavailable();
    const auto* own = context.debug->if_contains("instanceId");
    reply["instanceId"] = own ? *own : json::value(nullptr);
    if (!own || !own->is_string() || !request.instance_id || *request.instance_id != own->as_string()) {
        reply["error"] = kDebuggerChanged;
        co_return reply;
    }
    if (!context.describe_program) co_return unavailable();
    auto describing = context.describe_program(std::move(*request.program));
    auto described = co_await base::async::timeout(*context.clock, context.describe_budget, std::move(describing));
    if (!described) {
        reply["error"] = kInterfaceTimedOut;
    } else if (!*described) {
        reply["category"] = zezuz::error::to_string(described->error().category());
        reply["error"] = described->error().display();
    } else {
        reply["ok"] = true;
        reply["programInterface"] = std::move(**described);
    }
    co_return reply;
}

}  // namespace

namespace {

bool native_debugger(const CommandPipeContext& context) {
    return context.debug && context.debug->contains("nativeExecution") &&
           context.debug->at("nativeExecution") == json::value(true);
}

// The reply object of getCommandsConfig without the catalogue (written ahead).
Reply commands_config_reply_of(const CommandPipeContext& context) {
    return Reply(commands_config_reply(std::nullopt, effective_mount_paths(context), native_debugger(context)));
}

// How the getCommandsConfig line begins: no other member sorts before
// `config` or between it and `id`, so the catalogue and the request's id go
// in the place of these nulls.
constexpr std::string_view kConfigAndId = R"({"config":null,"id":null)";
constexpr std::string_view kConfigHead = R"({"config":)";

}  // namespace

const CommandPipeContext::PreparedCatalogue& prepared_catalogue(const CommandPipeContext& context) {
    auto& prepared = *context.prepared;
    std::call_once(prepared.once, [&] {
        // The catalogue as the reply writes it (keys in ascending byte order).
        auto written = base::json::write_sorted(context.catalogue->serialize());
        prepared.text = std::make_shared<const std::string>(written ? std::move(*written) : "null");
        // The getCommandsConfig line but its id, written as a reply is.
        auto reply = commands_config_reply_of(context);
        reply.object["version"] = 1;
        reply.object["zizirUr"] = line_pipe::hex8(context.mount_id);
        reply.object["id"] = nullptr;
        if (auto line = base::json::write_sorted(reply.object); line && line->starts_with(kConfigAndId))
            prepared.after_id = line->substr(kConfigAndId.size()) + '\n';
        prepared.actions.emplace(*context.catalogue);
    });
    return prepared;
}

const mount_layout::MountLayout& effective_mount_paths(const CommandPipeContext& context) { return *context.layout; }

ContainerName container_name_through(std::shared_ptr<const metadata_pipe::MetadataPipeContext> items) {
    return [items](std::string native_path) { return enriched_name(items, std::move(native_path)); };
}

Awaitable<json::object> run_capture(const CommandPipeContext& context, std::string command) {
    if (!context.submit_capture) co_return capture_failure_reply(kExecutorUnavailable);
    auto submitting = context.submit_capture(std::move(command));
    auto outcome = co_await std::move(submitting);
    co_return capture_reply(outcome);
}

Awaitable<Reply> dispatch(const CommandPipeContext& context, Request request) {
    const std::string& type = request.type;
    if (type == "getSqlInfo") co_return sql_info_reply(context.sql);
    if (type == "getDebugInfo") co_return debug_info_reply(context.debug);
    if (type == "getCommandsConfig") {
        // The catalogue's text is written once and put in place when the
        // reply is written.
        Reply reply = commands_config_reply_of(context);
        if (context.catalogue) {
            reply.written_key = "config";
            reply.written_text = prepared_catalogue(context).text;
        }
        co_return reply;
    }
    if (type == "getActions") co_return co_await actions_reply(context, std::move(*request.path));
    if (type == "refreshCopyTarget") co_return co_await refresh_copy_target(context, std::move(*request.path));
    if (type == "getLibraryCopyContext") co_return co_await library_copy_reply(context, std::move(*request.path));
    if (type == "executeAction") co_return co_await execute_action(context, std::move(request));
    if (type == "executeCompileAction") co_return co_await execute_compile_action(context, std::move(request));
    if (type == "capture") co_return co_await run_capture(context, std::move(*request.command));
    if (type == "getCopyContext") co_return co_await copy_context_reply(context, std::move(request));
    if (type == "getDebugProgramInterface") co_return co_await debug_program_interface_reply(context, std::move(request));
    if (type == "getCommandInfo" || type == "mcpCapture") {
        if (!context.mcp) co_return failed(type == "mcpCapture" ? "captureResult" : "commandInfoResult",
                                           "The MCP command policy is unavailable");
        if (type == "getCommandInfo") {
            json::object reply;
            mcp::command_info_reply(reply, *context.mcp);
            co_return reply;
        }
        auto capturing = mcp::mcp_capture(*context.mcp, std::move(request.instance_id), std::move(*request.command),
                                          context.submit_capture);
        co_return co_await std::move(capturing);
    }
    co_return capture_failure_reply(kUnsupported);
}

Awaitable<line_pipe::ReplyLine> answer(const CommandPipeContext& context, line_pipe::ReceivedLine line) {
    using End = line_pipe::ReceivedLine::End;
    Reply reply;
    // The id echoed: a valid request's own (read from the same text by the
    // same parser), else what the line gives.
    std::optional<std::string> id;
    // A line the client ended with its line feed (an empty one is missing).
    if (line.end == End::TooLarge && line.bytes.size() <= kMaxLineBytes) {
        // Refused as soon as its first bytes showed it may not be so long.
        reply = capture_failure_reply(kTooLarge);
        if (auto so_far = read_request_so_far(line.bytes); so_far && !so_far->id.empty() &&
                                                           so_far->id.size() <= kMaxIdBytes)
            id = so_far->id;
    } else if (line.end != End::LineFeed || line.bytes.size() > kMaxLineBytes) {
        reply = capture_failure_reply(kRequestNotRead);
    } else if (auto request = validate_request(line.bytes, context.mount_id); !request) {
        reply = capture_failure_reply(request.error());
    } else {
        id = request->id;
        // The catalogue's reply is written once but for its id.
        if (request->type == "getCommandsConfig" && context.catalogue) {
            const auto& prepared = prepared_catalogue(context);
            if (!prepared.after_id.empty()) {
                line_pipe::ReplyLine written;
                written.head = kConfigHead;
                written.middle = prepared.text;
                written.tail = R"(,"id":)";
                if (base::json::append_string(written.tail, *id)) {
                    written.tail += prepared.after_id;
                    co_return written;
                }
            }
        }
        reply = co_await dispatch(context, std::move(*request));
    }
    reply.object["version"] = 1;
    reply.object["zizirUr"] = line_pipe::hex8(context.mount_id);
    reply.object["id"] = id ? json::value(json::string(*id)) : echoed_id(line.bytes);
    co_return reply_line(std::move(reply));
}

line_pipe::ReplyLine stopped_reply(std::uint32_t mount_id, std::string_view line, std::string_view reason) {
    auto request = validate_request(line, mount_id);
    std::string text(reason);
    // A command may have reached the host before the stop.
    if (request && (request->type == "capture" || request->type == "mcpCapture" || request->type == "executeAction" ||
                    request->type == "executeCompileAction"))
        text += " The command's outcome on the host is unknown. Do not automatically retry.";
    Reply reply = capture_failure_reply(text);
    reply.object["version"] = 1;
    reply.object["zizirUr"] = line_pipe::hex8(mount_id);
    reply.object["id"] = request ? json::value(json::string(request->id)) : echoed_id(line);
    return reply_line(std::move(reply));
}

std::string busy_line(std::uint32_t mount_id) {
    const json::object reply{{"code", "busy"},
                             {"error", kBusy},
                             {"ok", false},
                             {"outcomeKnown", true},
                             {"submitted", false},
                             {"version", 1},
                             {"zizirUr", line_pipe::hex8(mount_id)}};
    auto text = base::json::write_sorted(reply);
    return text ? *text + "\n" : std::string();
}

base::Result<std::unique_ptr<line_pipe::LineServer>> start_command_pipe(base::async::Runtime& runtime,
                                                                        std::shared_ptr<const CommandPipeContext> context,
                                                                        std::optional<std::string> directory) {
    // The catalogue's texts before the first client asks.
    if (context->catalogue) (void)prepared_catalogue(*context);
    line_pipe::ServerSetup setup{
        .log_target = kLogTarget,
        .limits = context->limits,
        .clock = context->clock,
        .handler = [context](line_pipe::ReceivedLine line) { return answer(*context, std::move(line)); },
        .directory = std::move(directory),
        .peer_check = {},
        // Only a copy context may be longer than 64 KiB: any other request is
        // refused as soon as its first bytes name its type, as the metadata
        // pipe refuses one past its bound, not after 8 MiB.
        .early_check_bytes = kMaxPlainLineBytes,
        .refuse_early = [](std::string_view prefix) { return too_large_so_far(prefix); },
        .busy_line = busy_line(context->mount_id),
        .stopped_reply = [mount_id = context->mount_id](std::string_view line, std::string_view reason) {
            return stopped_reply(mount_id, line, reason);
        }};
    return line_pipe::start_line_server(runtime, pipe_name_for(context->mount_id), std::move(setup));
}

}  // namespace voduzo::command_pipe
