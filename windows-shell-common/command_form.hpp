#pragma once
// Command forms: a CL command template of the command catalogue read once into
// a rewritten template whose parameter values refer to form fields, the
// vocabulary of ampersand variables (selection variables, their aliases and
// the dotted SELECTED., ENV. and IFS. prefixes), and the rendering of a
// rewritten template into the command that runs, with CL quoting.
// Every failure is a message for the user; no partial form is returned.

#include <boost/json/object.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace command_form {

// At most this many parameter values and fields in one template.
inline constexpr std::size_t kMaxValues = 64;
// Parenthesised groups nested deeper than this are refused.
inline constexpr std::size_t kMaxDepth = 32;

// One input of a command.
struct FormField {
    std::string name;   // unique within the form (ASCII case-insensitively)
    std::string title;  // label shown for the field
    std::optional<std::string> value;     // default; present for literal fields only
    std::optional<std::string> selected;  // reserved name fed from the selected item
    std::optional<std::string> variable;  // command-environment variable that feeds it
    bool required = false;

    bool operator==(const FormField&) const = default;
};

struct CommandForm {
    std::string cmd;  // the rewritten template
    std::vector<FormField> fields;
    std::set<std::string> referenced;              // normalized keys of every reference in the template
    std::map<std::string, std::string> variables;  // normalized key -> upper-cased name as written

    bool operator==(const CommandForm&) const = default;
};

// Selection values (upper-case selection name -> value) and argument values
// (field name -> value); keys compared exactly.
using Values = std::map<std::string, std::string, std::less<>>;

// One parameter value of a template: its label and byte range.
struct ParameterValue {
    std::string label;
    std::size_t start = 0;
    std::size_t end = 0;
};

// Length of the variable name at the start of `after_ampersand` (0: none).
std::size_t variable_name_length(std::string_view after_ampersand);
// Exactly one of the 13 reserved names (upper case only).
bool is_reserved_variable(std::string_view name);
// One of the 24 selection variables, ASCII case-insensitively.
bool is_selection_variable(std::string_view name);
// Upper-cased, periods made underscores (ENV.home -> ENV_HOME).
std::string normalized_key(std::string_view name);

std::expected<CommandForm, std::string> parse_command_template(std::string_view text);
// Collects the parameter values of text[start, end) into `values`.
std::expected<void, std::string> parse_parameter(std::string_view text, std::size_t start, std::size_t end,
                                                 std::string_view label, std::size_t depth,
                                                 std::vector<ParameterValue>& values);

// Appends the field of a variable reference (`name` as written after the
// ampersand) and returns the field's name; the form is unchanged on failure.
std::expected<std::string, std::string> add_variable_field(CommandForm& form, std::string_view name,
                                                           std::string_view label);
// Appends the field of a literal value and returns its name.
std::string add_literal_field(CommandForm& form, std::string_view label, std::string value);
// The first free name for `base` and its counter (1 for the base itself).
std::pair<std::string, unsigned> unique_field_name(const CommandForm& form, std::string_view base,
                                                   bool reuse_referenced);

// The command that runs: selected references from `selection`, every other
// reference from `arguments`.
std::expected<std::string, std::string> render_command(std::string_view cmd, const Values& selection,
                                                       const Values& arguments);
// Selected references from `selection`, every other reference empty.
std::expected<std::string, std::string> render_with_selection(std::string_view cmd, const Values& selection);
// Every reference names a reserved selection name or a field; strings closed.
std::expected<void, std::string> validate_cmd(std::string_view cmd, const std::vector<FormField>& fields);
// Apostrophes doubled.
std::string escape_cl_string(std::string_view text);
// A code point below U+0020 or in U+007F..U+009F.
bool has_control_character(std::string_view text);

// One input of an action as the command pipe lists it.
enum class ArgumentType { Text, Number, Onoff, Select };
std::string_view argument_type_name(ArgumentType type);

struct Argument {
    std::string name;
    std::string title;
    std::string value;
    std::vector<std::string> options;
    bool required = false;
    bool read_only = false;
    ArgumentType type = ArgumentType::Text;

    bool operator==(const Argument&) const = default;
    // All seven members, always.
    boost::json::object serialize() const;
};

// `text` without Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);
// A finite decimal floating-point number (12, -3.5, 1e3).
bool is_decimal_number(std::string_view text);

// Whether an action may run without showing its form: never when it
// prompts; otherwise every preset passes (a required one is not blank, no
// control characters, at most 16,000 bytes, one of the options of an onoff
// or select argument, a number for a number argument).
bool is_complete(bool prompt, const std::vector<Argument>& args);

}  // namespace command_form
