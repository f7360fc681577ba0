/*
 * Answers the calls that pages make. handle_command asks the authority first, then picks the
 * answer by the command's name and sends it through the call's Reply as JSON text or as a failure.
 * Most answers come from the shared configuration or from constants and are given at once; the
 * user name is looked up off the calling thread, and its Reply travels with that work.
 */
#include "desktop-client/src/api/commands.hpp"

#include "desktop-client/src/api/authority.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace quovanta_client {

namespace {

std::string json_text(std::string_view text) {
    std::string out;
    base::json::append_string(out, text, base::json::InvalidUtf8::Replace);
    return out;
}

// Reached by granted names that have no branch in handle_command, such as "plugin:menu|popup"
// called from the main window.
void not_found(platform::webview::Reply& reply, std::string_view command) {
    reply.fail("Command " + std::string(command) + " not found");
}

void get_win_url(const CommandContext& context, platform::webview::Reply& reply) {
    // The shared record wins. The file is read only while that record has no address, and anew on
    // each such call, since what it holds is not stored back.
    std::string url = context.config->copy().url;
    if (!url.empty()) {
        reply.ok(json_text(url));
        return;
    }
    auto folder = context.resource_folder();
    if (!folder) {
        reply.fail(folder.error()->display());
        return;
    }
    auto loaded = load_config_file(*folder);
    if (!loaded) {
        reply.fail("could not read " + config_file_path(*folder).string() + ": " + loaded.error()->display());
        return;
    }
    reply.ok(json_text(loaded->url));
}

// The `path` argument of the open command.
std::optional<std::string> open_path(std::string_view args_json) {
    auto value = base::json::read(args_json, base::json::ReadOptions{.max_bytes = 1u << 20, .max_depth = 16});
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    const auto* path = value->as_object().if_contains("path");
    // A missing path, one that is not a string and unreadable JSON all become nullopt, so the page
    // sees one and the same failure for them.
    if (!path || !path->is_string()) {
        return std::nullopt;
    }
    return std::string(path->as_string());
}

}  // namespace

std::string current_user_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit; 16384 bytes then serve.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and reports that only through a null
    // `found`. The entry's strings lie in `buffer`, so the name is copied out before returning.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) {
        return "Unknown";
    }
    std::string name = found->pw_name;
    if (name.empty() || !base::json::is_valid_utf8(name)) {
        return "Unknown";
    }
    return name;
}

void handle_command(const CommandContext& context, platform::webview::Invocation call, platform::webview::Reply reply) {
    const std::string& command = call.command;
    CallDecision decision = decide_call(page_kind(call.caller.page_uri), call.caller.window_label, command);
    if (!decision.allowed) {
        reply.fail(decision.refusal);
        return;
    }
    if (command == "get_win_url") {
        get_win_url(context, reply);
    } else if (command == "get_system_text") {
        reply.ok(json_text(context.config->copy().title));
    } else if (command == "get_version") {
        reply.ok(json_text(context.config->copy().version));
    } else if (command == "get_user_name") {
        // std::function needs a copyable callable, so the Reply is moved behind a shared_ptr. The
        // account lookup may wait on a directory service, which would hold up the UI thread.
        auto held = std::make_shared<platform::webview::Reply>(std::move(reply));
        context.run_async([held] { held->ok(json_text(current_user_name())); });
    } else if (command == "plugin:app|version") {
        reply.ok(json_text(kAppVersion));
    } else if (command == "plugin:app|name") {
        reply.ok(json_text(kProductName));
    } else if (command == "plugin:app|identifier") {
        reply.ok(json_text(kIdentifier));
    } else if (command == "plugin:window|title") {
        reply.ok(json_text(context.main_title()));
    } else if (command == "plugin:shell|open") {
        auto path = open_path(call.args_json);
        if (!path || !open_path_accepted(*path)) {
            reply.fail("Scoped command argument at position 0 was found, but failed regex validation " +
                       std::string(kOpenPattern));
            return;
        }
        context.open(*path);
        // Says that the address was handed over, not that it opened.
        reply.ok("null");
    } else {
        not_found(reply, command);
    }
}

}  // namespace quovanta_client
