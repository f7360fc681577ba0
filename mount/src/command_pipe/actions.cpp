#include "mount/src/command_pipe/actions.hpp"

#include "base/json/writer.hpp"

#include <algorithm>
#include <unordered_set>

namespace voduzo::command_pipe {
namespace {

constexpr std::size_t kMaxValueBytes = 16000;

}  // namespace

std::string_view action_kind_name(ActionKind kind) {
    switch (kind) {
        case ActionKind::Command: return "command";
        case ActionKind::CopyLibrary: return "copyLibrary";
        case ActionKind::CopyObjects: return "copyObjects";
        case ActionKind::SaveToFile: return "saveToFile";
    }
    return "command";
}

std::optional<Action> action_for_command(const commands_config::CommandDefinition& command,
                                         const command_form::Values& variables,
                                         const commands_config::CommandEnvironment& environment,
                                         std::string_view revision) {
    Action action{.id = command.id, .revision = std::string(revision), .title = command.title, .prompt = command.prompt};
    for (const command_form::FormField& field : command.parsed.fields) {
        command_form::Argument argument{.name = field.name, .title = field.title, .required = field.required};
        if (field.selected) {
            const auto it = variables.find(*field.selected);
            if (it == variables.end()) return std::nullopt;
            argument.value = it->second;
        } else if (const auto env = field.variable ? environment.variables.find(*field.variable)
                                                   : environment.variables.end();
                   env != environment.variables.end()) {
            argument.value = env->second;
        } else {
            argument.value = field.value.value_or(std::string());
        }
        action.args.push_back(std::move(argument));
    }
    if (!command_form::render_with_selection(command.parsed.cmd, variables)) return std::nullopt;
    return action;
}

std::vector<Action> actions_for_selection(const commands_config::CommandsConfig& catalogue,
                                          std::string_view object_type, const command_form::Values& variables) {
    std::vector<Action> actions;
    const auto offer = [&](const commands_config::CommandDefinition& command) {
        if (!command.applies_to(object_type, variables)) return;
        if (auto action = action_for_command(command, variables, catalogue.environment, catalogue.revision))
            actions.push_back(std::move(*action));
    };
    for (const auto& command : catalogue.commands) {
        if (command.object_type == "*ALL") offer(command);
    }
    if (object_type != "*ALL") {
        for (const auto& command : catalogue.commands) {
            if (command.object_type == object_type) offer(command);
        }
    }
    return actions;
}

namespace {

bool append_member(std::string& out, std::string_view key, std::string_view text) {
    out += key;
    return base::json::append_string(out, text);
}

void append_flag(std::string& out, std::string_view key, bool value) {
    out += key;
    out += value ? "true" : "false";
}

// One argument with all seven members, as Argument::serialize names them,
// up to the value's key (the value comes last).
bool append_argument_head(std::string& out, const command_form::Argument& argument) {
    if (!append_member(out, "{\"name\":", argument.name)) return false;
    out += ",\"options\":[";
    for (std::size_t i = 0; i < argument.options.size(); ++i) {
        if (i) out += ',';
        if (!base::json::append_string(out, argument.options[i])) return false;
    }
    out += ']';
    append_flag(out, ",\"readOnly\":", argument.read_only);
    append_flag(out, ",\"required\":", argument.required);
    if (!append_member(out, ",\"title\":", argument.title)) return false;
    if (!append_member(out, ",\"type\":", command_form::argument_type_name(argument.type))) return false;
    out += ",\"value\":";
    return true;
}

bool append_argument(std::string& out, const command_form::Argument& argument) {
    if (!append_argument_head(out, argument) || !base::json::append_string(out, argument.value)) return false;
    out += '}';
    return true;
}

// The members after `args`, as write_actions writes them.
bool append_action_rest(std::string& out, const Action& action) {
    out += ']';
    if (!append_member(out, ",\"id\":", action.id)) return false;
    if (action.kind != ActionKind::Command && !append_member(out, ",\"kind\":", action_kind_name(action.kind)))
        return false;
    append_flag(out, ",\"prompt\":", action.prompt);
    if (!append_member(out, ",\"revision\":", action.revision)) return false;
    if (!append_member(out, ",\"title\":", action.title)) return false;
    out += '}';
    return true;
}

}  // namespace

bool write_actions(const std::vector<Action>& actions, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const Action& action = actions[i];
        if (i) out += ',';
        out += "{\"args\":[";
        for (std::size_t a = 0; a < action.args.size(); ++a) {
            if (a) out += ',';
            if (!append_argument(out, action.args[a])) return false;
        }
        if (!append_action_rest(out, action)) return false;
    }
    out += ']';
    return true;
}

std::vector<std::string> compile_action_ids(const std::vector<Action>& actions,
                                            const commands_config::CommandsConfig& catalogue) {
    std::unordered_set<std::string_view> compile;
    for (const auto& command : catalogue.commands)
        if (command.compile) compile.insert(command.id);
    std::vector<std::string> ids;
    for (const Action& action : actions)
        if (compile.contains(action.id)) ids.push_back(action.id);
    return ids;
}

ActionTexts::ActionTexts(const commands_config::CommandsConfig& catalogue) {
    std::unordered_set<std::string_view> compile;
    for (const auto& command : catalogue.commands)
        if (command.compile) compile.insert(command.id);
    const auto& environment = catalogue.environment.variables;
    for (const auto& command : catalogue.commands) {
        Offer offer{.command = &command, .compile = compile.contains(command.id)};
        // A template without selection references renders for every item
        // once it renders for none; the others are rendered per item.
        offer.always_renders = command_form::render_with_selection(command.parsed.cmd, {}).has_value();
        // The action as action_for_command makes it, its item-fed values left
        // as gaps.
        const Action action{.id = command.id, .revision = catalogue.revision, .title = command.title,
                            .prompt = command.prompt};
        std::string text = "{\"args\":[";
        bool ok = true;
        for (std::size_t a = 0; a < command.parsed.fields.size(); ++a) {
            const command_form::FormField& field = command.parsed.fields[a];
            if (a) text += ',';
            command_form::Argument argument{.name = field.name, .title = field.title, .required = field.required};
            if (field.selected) {
                ok = ok && append_argument_head(text, argument);
                offer.gaps.push_back({.text = std::move(text), .selected = *field.selected});
                text = "}";
                continue;
            }
            const auto env = field.variable ? environment.find(*field.variable) : environment.end();
            argument.value = env != environment.end() ? env->second : field.value.value_or(std::string());
            ok = ok && append_argument(text, argument);
        }
        ok = ok && append_action_rest(text, action);
        offer.tail = std::move(text);
        offer.text_ok = ok;
        std::size_t bytes = offer.tail.size() + 1;
        for (const Gap& gap : offer.gaps) bytes += gap.text.size() + 16;
        if (command.object_type == "*ALL") {
            all_.push_back(std::move(offer));
            all_bytes_ += bytes;
        } else {
            auto& typed = typed_[command.object_type];
            typed.offers.push_back(std::move(offer));
            typed.bytes += bytes;
        }
    }
}

bool ActionTexts::offers(const Offer& offer, std::string_view object_type,
                         const command_form::Values& variables) const {
    if (!offer.command->applies_to(object_type, variables)) return false;
    for (const Gap& gap : offer.gaps)
        if (!variables.contains(gap.selected)) return false;
    return offer.always_renders || command_form::render_with_selection(offer.command->parsed.cmd, variables);
}

bool ActionTexts::write(std::string_view object_type, const command_form::Values& variables, std::string& out,
                        std::vector<std::string>& compile_ids) const {
    const auto typed = object_type == "*ALL" ? typed_.end() : typed_.find(object_type);
    out.reserve(out.size() + all_bytes_ + (typed != typed_.end() ? typed->second.bytes : 0) + 2);
    out += '[';
    bool first = true;
    const auto write_offers = [&](const std::vector<Offer>& offered) {
        for (const Offer& offer : offered) {
            if (!offers(offer, object_type, variables)) continue;
            if (!offer.text_ok) return false;
            if (!first) out += ',';
            first = false;
            for (const Gap& gap : offer.gaps) {
                out += gap.text;
                if (!base::json::append_string(out, variables.find(gap.selected)->second)) return false;
            }
            out += offer.tail;
            if (offer.compile) compile_ids.push_back(offer.command->id);
        }
        return true;
    };
    if (!write_offers(all_)) return false;
    if (typed != typed_.end() && !write_offers(typed->second.offers)) return false;
    out += ']';
    return true;
}

std::optional<std::string> selected_library(const SelectedItem& item) {
    if (!item.qsys_item || item.object_type != "*LIB") return std::nullopt;
    const auto it = item.variables.find("LIB");
    if (it == item.variables.end()) return std::nullopt;
    return it->second;
}

std::optional<DebugProgram> debug_program_for_selection(const SelectedItem& item) {
    std::string kind;
    if (item.object_type == "*SRVPGM") kind = "SRVPGM";
    else if (item.object_type == "*PGM" || item.object_type == "*MBR") kind = "PGM";
    else return std::nullopt;
    const auto lib = item.variables.find("LIB");
    const auto obj = item.variables.find("OBJ");
    if (lib == item.variables.end() || obj == item.variables.end()) return std::nullopt;
    return DebugProgram{lib->second, obj->second, kind};
}

std::expected<std::string, std::string> resolve_action_command(const commands_config::CommandsConfig& catalogue,
                                                               std::string_view command_id,
                                                               std::string_view object_type,
                                                               const command_form::Values& variables,
                                                               const command_form::Values& values) {
    const auto command = std::find_if(catalogue.commands.begin(), catalogue.commands.end(), [&](const auto& c) {
        return c.id == command_id && c.applies_to(object_type, variables);
    });
    if (command == catalogue.commands.end())
        return std::unexpected(std::string("This command is not available for the selected item"));
    const auto action = action_for_command(*command, variables, catalogue.environment, catalogue.revision);
    if (!action) return std::unexpected(std::string("The selected item does not provide the required context"));
    for (const auto& [name, value] : values) {
        const bool known = std::any_of(action->args.begin(), action->args.end(),
                                       [&](const command_form::Argument& a) { return a.name == name; });
        if (!known) return std::unexpected(std::string("Unexpected command argument"));
    }
    command_form::Values recorded;
    for (const command_form::Argument& argument : action->args) {
        const auto given = values.find(argument.name);
        const std::string& value = given != values.end() ? given->second : argument.value;
        if ((argument.required && commands_config::trim_white_space(value).empty()) ||
            command_form::has_control_character(value) || value.size() > kMaxValueBytes)
            return std::unexpected("Invalid value for " + argument.title);
        recorded[argument.name] = value;
    }
    return command_form::render_command(command->parsed.cmd, variables, recorded);
}

std::expected<std::string, std::string> resolve_compile_action_command(
    const commands_config::CommandsConfig& catalogue, std::string_view command_id, std::string_view object_type,
    const command_form::Values& variables, const command_form::Values& values) {
    const bool marked = std::any_of(catalogue.commands.begin(), catalogue.commands.end(), [&](const auto& c) {
        return c.id == command_id && c.compile && c.applies_to(object_type, variables);
    });
    if (!marked) return std::unexpected(std::string("This configured action is not marked for compile output"));
    return resolve_action_command(catalogue, command_id, object_type, variables, values);
}

}  // namespace voduzo::command_pipe
