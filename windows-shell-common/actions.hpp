#pragma once
// The mount's configured actions as the command runner and the file
// manager's menu meet them: which mount holds a selected path, the
// request/reply layer over the command pipe (envelope, deadline, the reply
// record and its identity check), the action list of a selection with the
// built-in copy and save entries, and the load and run of one configured
// action for the command window.
//
// Every call is synchronous and blocks its thread for at most its deadline;
// no request is ever sent twice (the mount may already have accepted it).

#include "windows-shell-common/command_form.hpp"

#include <functional>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace actions {

// Where a selected path lies: the mount id of its drive and the item's path
// below the drive's root, components joined with a backslash (the form the
// mount reads; empty for the root itself).
struct VolumeLocation {
    std::uint32_t mount_id = 0;
    std::string relative_path;
    friend bool operator==(const VolumeLocation&, const VolumeLocation&) = default;
};

// The drive of the caller's that holds `path` (links resolved); nothing when
// the path is on no running drive, holds "..", or the mount table cannot be
// read.
std::optional<VolumeLocation> path_volume(std::string_view path);

enum class ActionKind { Command, CopyLibrary, CopyObjects, SaveToFile };

struct Action {
    ActionKind kind = ActionKind::Command;
    std::string id;
    std::string revision;
    std::string title;
    bool prompt = true;
    std::vector<command_form::Argument> args;
    friend bool operator==(const Action&, const Action&) = default;
};

struct CommandTemplate {
    std::string id;
    std::string cmd;
};

struct Catalogue {
    std::vector<CommandTemplate> commands;
};

// One reply of the mount, as far as the runner reads it.
struct Response {
    std::uint32_t version = 0;
    std::string mount_identity;  // `zizirUr`
    std::string id;
    std::string type;
    bool ok = false;
    std::vector<Action> actions;
    bool library_copy = false;
    bool object_copy = false;
    bool save_to_file = false;
    std::string output;
    std::vector<std::string> messages;
    std::vector<std::string> warnings;
    std::optional<std::int32_t> return_code;
    std::optional<std::string> error;
    std::optional<Catalogue> config;
};

// A reply line as a `Response`: blanks around one object, members of other
// keys skipped, a key twice, a wrong type or a missing member a fault.
std::expected<Response, std::string> read_response(std::string_view line);

// The deadline the runner gives a request by the reply type it expects.
std::chrono::milliseconds deadline_for(std::string_view expected_type);

// Completes `request` with version, mount identity and a request id of its
// own ("shell-<pid>-<n>"), sends it within `time_limit` (deadline_for the
// expected type when not given) and returns the reply that answers it.
// `ok` and the result members are the caller's to judge.
std::expected<Response, std::string> mount_request(std::uint32_t mount_id, boost::json::object request,
                                                   std::string_view expected_type,
                                                   std::optional<std::chrono::milliseconds> time_limit = {});

// The mount of `path` and the actions it offers there, followed by the
// built-in entries it enables (save to file, copy library, copy objects).
struct ActionList {
    std::uint32_t mount_id = 0;
    std::vector<Action> actions;
};
// The whole lookup keeps its time limit (5 s unless given), the path's
// resolution included: that asks the drive, which may stall, so it runs on
// a thread of its own that the lookup stops waiting for at the limit.
// `resolve` replaces path_volume (tests).
using VolumeResolver = std::function<std::optional<VolumeLocation>(std::string_view)>;
std::expected<ActionList, std::string> request_actions(std::string_view path,
                                                       std::optional<std::chrono::milliseconds> time_limit = {},
                                                       const VolumeResolver& resolve = {});

// The keyword a template gives the variable `name` (ASCII case-insensitive),
// "Parameter" outside any keyword; nothing when the template has no such
// variable.
std::optional<std::string> keyword_of_variable(std::string_view cmd, std::string_view name);

// An action checked against the mount and its command template.
struct ConfiguredAction {
    Action action;
    std::string cmd;
    std::string relative_path;
};
std::expected<ConfiguredAction, std::string> load_configured_action(std::uint32_t mount_id,
                                                                     std::string_view action_id,
                                                                     std::string_view revision,
                                                                     std::string_view path);

// What a run shows: the cleaned output with the host's messages, or a
// failure (the run never reached the host, or its reply was unusable).
// `host_failed` marks a run that reached the host and failed there: its text
// is the run text, which already ends in the host's failure.
struct RunResult {
    bool failed = false;
    std::string text;
    bool host_failed = false;
    friend bool operator==(const RunResult&, const RunResult&) = default;
};
RunResult run_configured_action(std::uint32_t mount_id, std::string_view action_id, std::string_view revision,
                                std::string_view path, const command_form::Values& values);

// The run's text from its reply (`ok`, output, messages, warnings, return
// code, error).
std::string run_text(const Response& reply);
// Whether the host reported the run as failed (`ok` false or a return code
// other than 0).
bool host_failed(const Response& reply);

// `text` without the host's routine lines (CPD4090, QSH0005 ... exit status
// 0.), its lines joined with CR LF.
std::string clean_output(std::string_view text);

}  // namespace actions
