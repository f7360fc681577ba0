#pragma once
// The configured actions of the command catalogue for one selected drive
// item (what getActions offers), and the resolution of a chosen action with
// the client's values into the one CL command that runs (executeAction and
// executeCompileAction). Pure functions over the read-only catalogue: no host
// I/O, no state.

#include "mount/src/commands_config/commands_config.hpp"

#include "windows-shell-common/command_form.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::command_pipe {

// The shared vocabulary of action kinds; the mount offers only Command.
enum class ActionKind { Command, CopyLibrary, CopyObjects, SaveToFile };
std::string_view action_kind_name(ActionKind kind);

struct Action {
    std::string id;
    std::string revision;
    std::string title;
    bool prompt = true;
    std::vector<command_form::Argument> args;
    ActionKind kind = ActionKind::Command;

    bool operator==(const Action&) const = default;
};

// The resolved item behind one selected drive path.
struct SelectedItem {
    std::string object_type;          // "*LIB", "*FILE", "*MBR", "*PGM", ... or "*IFS"
    command_form::Values variables;   // selection variables, upper-case names
    bool qsys_item = false;
};

struct DebugProgram {
    std::string library;
    std::string name;
    std::string kind;  // "PGM" or "SRVPGM"

    bool operator==(const DebugProgram&) const = default;
};

// The actions offered for an item: every "*ALL" command first, then those of
// the item's own type, each in file order.
std::vector<Action> actions_for_selection(const commands_config::CommandsConfig& catalogue,
                                          std::string_view object_type, const command_form::Values& variables);
// One command's action, or none when the item lacks the context it needs.
std::optional<Action> action_for_command(const commands_config::CommandDefinition& command,
                                         const command_form::Values& variables,
                                         const commands_config::CommandEnvironment& environment,
                                         std::string_view revision);
// Appends the reply member `actions` as JSON text, keys in ascending byte
// order: the bytes the sorted writer gives for the same objects (each argument
// as command_form::Argument::serialize makes it), written straight from the
// records. False (`out` then holds a partial text) when a text is not UTF-8.
bool write_actions(const std::vector<Action>& actions, std::string& out);
// Ids of offered actions whose command is marked compile, in action order.
std::vector<std::string> compile_action_ids(const std::vector<Action>& actions,
                                            const commands_config::CommandsConfig& catalogue);
std::optional<std::string> selected_library(const SelectedItem& item);
std::optional<DebugProgram> debug_program_for_selection(const SelectedItem& item);

// The CL command text for a configured action run with the client's values,
// or the message that refuses it.
std::expected<std::string, std::string> resolve_action_command(const commands_config::CommandsConfig& catalogue,
                                                               std::string_view command_id,
                                                               std::string_view object_type,
                                                               const command_form::Values& variables,
                                                               const command_form::Values& values);
// As above, for commands marked compile only.
std::expected<std::string, std::string> resolve_compile_action_command(
    const commands_config::CommandsConfig& catalogue, std::string_view command_id, std::string_view object_type,
    const command_form::Values& variables, const command_form::Values& values);

}  // namespace voduzo::command_pipe
