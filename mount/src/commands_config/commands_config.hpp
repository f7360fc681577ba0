#pragma once
// The command catalogue: the JSON file of host commands the mount offers as
// actions on drive items (`--commands-config`), each command's fields derived
// from its CL template, the command environment of
// VODUZO_COMMAND_ENVIRONMENT bound into it, and the catalogue revision that
// fingerprints both. Loaded once at start-up, read-only afterwards and shared
// by every command-pipe connection.

#include "windows-shell-common/command_form.hpp"

#include "base/error.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::commands_config {

inline constexpr std::size_t kMaxCatalogueBytes = 1024 * 1024;
inline constexpr std::size_t kMaxEnvironmentBytes = 65536;
inline constexpr std::size_t kMaxEnvironmentVariables = 256;
inline constexpr std::size_t kMaxVariableValueBytes = 16000;
inline constexpr std::size_t kMaxCommandFields = 16;
inline constexpr std::size_t kMaxIdBytes = 128;

// The library environment and the named variables under which configured
// commands are offered and run.
struct CommandEnvironment {
    std::optional<std::string> title;
    std::optional<std::string> current_library;
    std::optional<std::vector<std::string>> library_list;
    std::optional<std::string> sql_default_schema;
    // Upper-case name -> value, ascending byte order.
    std::map<std::string, std::string> variables;

    bool operator==(const CommandEnvironment&) const = default;
};

// The only command type: a CL command run on the host.
enum class CommandType { Cmd };

struct CommandDefinition {
    std::string id;
    CommandType type = CommandType::Cmd;
    std::string title;
    bool prompt = true;
    bool compile = false;
    std::string object_type;
    std::vector<std::string> attribute;  // as read (untrimmed)
    std::string cmd;
    // Derived from `cmd` while loading; not part of the file.
    command_form::CommandForm parsed;

    // Whether the command is offered for one item of `item_object_type` with
    // its selection variables (upper-case name -> value).
    bool applies_to(std::string_view item_object_type, const command_form::Values& variables) const;
    // The command as the catalogue reply writes it (members in file order;
    // `compile` only when true, `attribute` only when not empty).
    boost::json::object serialize() const;
};

struct CommandsConfig {
    std::uint32_t version = 1;
    std::vector<CommandDefinition> commands;
    // 64 lower-case hex digits over the commands and the bound environment.
    std::string revision;
    CommandEnvironment environment;

    // Binds `environment` and computes the revision again (also known as
    // commands_config::bind_environment).
    base::Result<CommandsConfig> with_environment(CommandEnvironment environment) &&;
    // {"version":1,"commands":[...]}, without revision and derived fields.
    boost::json::object serialize() const;
    // The first command with this id (byte for byte), or none.
    const CommandDefinition* find(std::string_view id) const;
};

// Reads, checks and parses the catalogue file; computes the revision for the
// empty environment. Messages: "commands-config '<path>': <message>".
base::Result<CommandsConfig> load_catalogue(const std::filesystem::path& path);
// Steps from the byte-order mark on, over text already read; the message has
// no "commands-config" prefix. For the loader and the fuzz target.
base::Result<CommandsConfig> parse_catalogue(std::string_view text);

// Binds the environment into the catalogue (CommandsConfig::with_environment).
base::Result<CommandsConfig> bind_environment(CommandsConfig catalogue, CommandEnvironment environment);

// VODUZO_COMMAND_ENVIRONMENT: unset is the empty environment.
base::Result<CommandEnvironment> read_command_environment();
// Messages: "VODUZO_COMMAND_ENVIRONMENT: <description>".
base::Result<CommandEnvironment> parse_command_environment(std::string_view text);

// `text` without Unicode white space (the catalogue's trimming rule) at
// either end.
std::string_view trim_white_space(std::string_view text);

// Stores a fresh revision in `catalogue`.
base::Result<void> compute_revision(CommandsConfig& catalogue);
// The revision input after its marker: the compact texts of the catalogue
// and of the environment, members in the order the revision fixes.
std::string catalogue_revision_json(const CommandsConfig& catalogue);
std::string environment_revision_json(const CommandEnvironment& environment);

}  // namespace voduzo::commands_config
