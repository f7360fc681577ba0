#pragma once
// The configured actions of the command catalogue for one selected drive
// item (what getActions offers), and the resolution of a chosen action with
// the client's values into the one CL command that runs (executeAction and
// executeCompileAction). Pure functions over the read-only catalogue: no host
// I/O, no state.

#include "mount/src/commands_config/commands_config.hpp"

#include "windows-shell-common/command_form.hpp"

#include <cstddef>
#include <expected>
#include <map>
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

// The actions a catalogue can offer, written once as JSON text with a gap
// for each value the selected item feeds: an item's reply member `actions`
// is then its offered commands' texts with the item's values put in, the
// bytes write_actions gives for actions_for_selection, without building
// the actions (hundreds per item are common). Built once per catalogue (its
// commands and bound environment do not change); it reads the catalogue it
// was built from, which must outlive it.
class ActionTexts {
public:
    explicit ActionTexts(const commands_config::CommandsConfig& catalogue);

    // Appends the member `actions` for an item and puts the ids of the
    // offered compile actions in `compile_ids`, in action order. False
    // (`out` then holds a partial text) when a text is not UTF-8.
    bool write(std::string_view object_type, const command_form::Values& variables, std::string& out,
               std::vector<std::string>& compile_ids) const;

private:
    // One command's action: text, then the JSON string of the item's value
    // of `selected`, in turn; `tail` ends it.
    struct Gap {
        std::string text;
        std::string selected;
    };
    struct Offer {
        const commands_config::CommandDefinition* command = nullptr;
        std::vector<Gap> gaps;
        std::string tail;
        bool text_ok = true;         // the fixed texts are UTF-8
        bool always_renders = true;  // the template renders whatever the item gives
        bool compile = false;
    };
    bool offers(const Offer& offer, std::string_view object_type, const command_form::Values& variables) const;

    // The "*ALL" commands, then those of each other type, in file order;
    // with the bytes of their texts (about the most an item's reply needs).
    std::vector<Offer> all_;
    std::size_t all_bytes_ = 0;
    struct Typed {
        std::vector<Offer> offers;
        std::size_t bytes = 0;
    };
    std::map<std::string, Typed, std::less<>> typed_;
};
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
