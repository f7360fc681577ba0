#include "mount/src/command_pipe/handlers.hpp"

#include "mount/src/command_pipe/compile/compile.hpp"
#include "mount/src/metadata_pipe/copy_context.hpp"
#include "mount/src/metadata_pipe/selected_item.hpp"

#include "rudiv/src/qsys/paths.hpp"

namespace voduzo::command_pipe {

namespace json = boost::json;
using base::async::Awaitable;

namespace {

using ItemOutcome = std::expected<std::optional<SelectedItem>, std::string>;

Awaitable<ItemOutcome> describe(const CommandPipeContext& context, std::string path, bool lookup) {
    if (!context.items) co_return std::unexpected(std::string(metadata_pipe::kItemUnavailable));
    co_return co_await metadata_pipe::describe_selected_item(*context.items, std::move(path), lookup);
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

json::array id_array(const std::vector<std::string>& list) {
    json::array out;
    for (const auto& text : list) out.push_back(json::string(text));
    return out;
}

}  // namespace

Awaitable<Reply> actions_reply(const CommandPipeContext& context, std::string path) {
    json::object reply;
    reply["type"] = "actionsResult";
    auto found = co_await describe(context, std::move(path), false);
    if (!found) {
        reply["ok"] = false;
        reply["error"] = found.error();
        co_return reply;
    }
    reply["ok"] = true;
    reply["compileOutputVersion"] = 1;
    reply["compileDiagnosticsVersion"] = 1;
    // The actions' text from the catalogue's, written once, with the item's
    // values put in; a text that is not UTF-8 leaves none, and the line
    // writes its failure.
    auto written = std::make_shared<std::string>();
    std::vector<std::string> compile_ids;
    bool library_copy = false;
    bool object_copy = false;
    json::value debug_program = nullptr;
    if (const auto& item = *found) {
        if (context.catalogue &&
            !prepared_catalogue(context).actions->write(item->object_type, item->variables, *written, compile_ids))
            written.reset();
        library_copy = selected_library(*item).has_value();
        const auto& type = item->object_type;
        object_copy = item->qsys_item && type != "*USRPRF" && type != "*LIB" && type != "*IFS";
        if (auto program = debug_program_for_selection(*item);
            program && is_zid_i_name(program->library) && is_zid_i_name(program->name)) {
            json::object described;
            described["library"] = upper(program->library);
            described["name"] = upper(program->name);
            described["kind"] = program->kind;
            debug_program = std::move(described);
        }
    }
    const bool source_member = debug_program.is_object() && *found && (*found)->object_type == "*MBR";
    if (written && written->empty()) *written = "[]";
    reply["actions"] = nullptr;
    reply["compileActionIds"] = id_array(compile_ids);
    reply["libraryCopy"] = library_copy;
    reply["objectCopy"] = object_copy;
    reply["saveToFile"] = library_copy || object_copy;
    reply["debugProgram"] = std::move(debug_program);
    reply["debugProgramSourceMember"] = source_member;
    Reply out(std::move(reply));
    out.written_key = "actions";
    out.written_text = std::move(written);
    co_return out;
}

Awaitable<json::object> copy_context_reply(const CommandPipeContext& context, Request request) {
    json::object reply;
    reply["type"] = "copyContext";
    auto fail = [&reply](std::string_view message) {
        reply["ok"] = false;
        reply["error"] = message;
        return reply;
    };
    if (!context.items || !context.tickets) co_return fail(kTicketsUnavailable);
    std::optional<windows_shell_common::CopySelection> stored;
    std::vector<std::string> paths;
    if (request.ticket) {
        auto resolved = context.tickets->resolve(*request.ticket);
        if (!resolved) co_return fail(resolved.error());
        stored = std::move(*resolved);
        // Derived again from the drive paths the selection was made of, so
        // that a changed host shows.
        paths = stored->relative_paths;
    } else {
        paths = std::move(*request.paths);
    }
    auto derived = co_await metadata_pipe::copy_context_for_paths(*context.items, std::move(paths), context.host,
                                                                  context.user);
    if (!derived) co_return fail(derived.error());
    windows_shell_common::CopySelection selection = std::move(*derived);
    if (stored) {
        selection.ticket = stored->ticket;
        if (selection != *stored) co_return fail("Copy selection changed. Reopen the copy action");
    } else {
        auto issued = context.tickets->issue(std::move(selection));
        if (!issued) co_return fail(issued.error());
        selection = std::move(*issued);
    }
    reply["ok"] = true;
    reply["selection"] = selection.serialize();
    co_return reply;
}

Awaitable<json::object> library_copy_reply(const CommandPipeContext& context, std::string path) {
    json::object reply;
    reply["type"] = "libraryCopyContext";
    auto found = co_await describe(context, std::move(path), true);
    std::optional<std::string> library;
    if (found && *found) library = selected_library(**found);
    if (!library) {
        // The lookup's own text is not passed on.
        reply["ok"] = false;
        reply["error"] = "Select an available library to copy";
        co_return reply;
    }
    json::object selection;
    selection["library"] = *library;
    selection["host"] = context.host;
    selection["user"] = context.user;
    reply["ok"] = true;
    reply["selection"] = std::move(selection);
    co_return reply;
}

Awaitable<std::expected<SelectedItem, std::string>> check_action_request(const CommandPipeContext& context,
                                                                        const Request& request) {
    using Checked = std::expected<SelectedItem, std::string>;
    if (!context.catalogue) co_return Checked(std::unexpect, "No command catalogue is configured for this mount");
    if (!request.revision || *request.revision != context.catalogue->revision)
        co_return Checked(std::unexpect, "The command catalogue changed; reopen the action");
    if (!request.path) co_return Checked(std::unexpect, "Missing selection");
    auto found = co_await describe(context, *request.path, true);
    if (!found) co_return Checked(std::unexpect, std::move(found.error()));
    if (!*found)
        co_return Checked(std::unexpect, "Configured actions require an available QSYS item or ordinary IFS file");
    if (!request.command_id) co_return Checked(std::unexpect, "Missing command ID");
    if (!request.values) co_return Checked(std::unexpect, "Missing arguments");
    co_return Checked(std::move(**found));
}

Awaitable<json::object> execute_action(const CommandPipeContext& context, Request request) {
    auto checked = co_await check_action_request(context, request);
    if (!checked) co_return capture_failure_reply(checked.error());
    command_form::Values values(request.values->begin(), request.values->end());
    auto command = resolve_action_command(*context.catalogue, *request.command_id, checked->object_type,
                                          checked->variables, values);
    if (!command) co_return capture_failure_reply(command.error());
    auto reply = co_await run_capture(context, *command);
    reply["command"] = *command;
    co_return reply;
}

Awaitable<json::object> refresh_copy_target(const CommandPipeContext& context, std::string path) {
    json::object reply;
    reply["type"] = "copyRefreshed";
    auto fail = [&reply](std::string_view message) {
        reply["ok"] = false;
        reply["error"] = message;
        return reply;
    };
    const auto matches =
        mount_paths_containing(effective_mount_paths(context), upper(rudiv::qsys::native_path_for(path)));
    if (matches.empty()) co_return fail("Destination is outside this mount");
    if (!context.refresh) co_return fail("Destination refresh is unavailable");
    for (const auto& match : matches) {
        std::string drive_path = match.drive_prefix;
        std::string native = match.native_root;
        std::string_view rest = match.relative_rest;
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            native += "/" + std::string(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (!context.container_name) co_return fail("Destination container is unavailable");
            auto naming = context.container_name(native);
            auto name = co_await std::move(naming);
            if (!name) co_return fail(name.error());
            if (!*name) co_return fail("Destination container is unavailable");
            drive_path += "\\" + **name;
        }
        auto queued = filesystem::notifications::queue_destination_refresh(*context.refresh,
                                                                           drive_path.empty() ? "\\" : drive_path);
        if (!queued) co_return fail(queued.error());
    }
    reply["ok"] = true;
    reply["refreshed"] = true;
    co_return reply;
}

Awaitable<json::object> execute_compile_action(const CommandPipeContext& context, Request request) {
    auto checked = co_await check_action_request(context, request);
    std::expected<std::string, std::string> command = std::unexpected(std::string());
    if (checked) {
        command_form::Values values(request.values->begin(), request.values->end());
        command = resolve_compile_action_command(*context.catalogue, *request.command_id, checked->object_type,
                                                 checked->variables, values);
    } else {
        command = std::unexpected(std::move(checked.error()));
    }
    if (!command)
        co_return request.diagnostics_version ? compile::not_submitted_status_json(request, command.error())
                                              : compile::not_submitted_json(command.error());
    auto compiling = compile::execute_compile_action(std::move(request), context.jobs, std::move(*checked),
                                                     std::move(*command));
    co_return co_await std::move(compiling);
}

}  // namespace voduzo::command_pipe
