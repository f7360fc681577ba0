// The command catalogue reader. Checked: an accepted catalogue keeps the
// file's rules (version 1, unique ids, at most 16 fields a command, a revision
// of 64 hex digits); written back as the catalogue reply writes it, it reads
// again to the same revision; every action it offers for a few items runs at
// once with its offered values, or is refused only for a blank required value;
// the actions' texts written once for the catalogue give each item the bytes
// and compile ids of its actions written from their records.

#include "fuzz/support/check.hpp"
#include "mount/src/command_pipe/actions.hpp"
#include "mount/src/commands_config/commands_config.hpp"

#include "base/json/writer.hpp"

#include <set>
#include <string>
#include <vector>

namespace cc = voduzo::commands_config;
namespace cp = voduzo::command_pipe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto catalogue = cc::parse_catalogue(text);
    if (!catalogue) {
        FUZZ_CHECK(!catalogue.error()->display().empty(), "a refusal without a message");
        return 0;
    }
    FUZZ_CHECK(catalogue->version == 1, "a version other than 1 was accepted");
    FUZZ_CHECK(catalogue->revision.size() == 64 &&
                   catalogue->revision.find_first_not_of("0123456789abcdef") == std::string::npos,
               catalogue->revision);
    std::set<std::string> ids;
    for (const auto& command : catalogue->commands) {
        FUZZ_CHECK(ids.insert(command.id).second, command.id);
        FUZZ_CHECK(command.parsed.fields.size() <= cc::kMaxCommandFields, command.cmd);
    }
    auto written = base::json::write(boost::json::value(catalogue->serialize()));
    FUZZ_CHECK(written.has_value(), "a catalogue that cannot be written");
    auto again = cc::parse_catalogue(*written);
    FUZZ_CHECK(again && again->revision == catalogue->revision, *written);

    const struct {
        const char* type;
        command_form::Values variables;
    } items[] = {
        {"*MBR", {{"LIB", "QGPL"}, {"OBJ", "PGM1"}, {"MEMBER", "PGM1"}, {"SOURCEFILE", "QRPGLESRC"},
                  {"SOURCETYPE", "RPGLE"}, {"PDM_LIB", "QGPL"}, {"PDM_FILE", "QRPGLESRC"}, {"PDM_TYPE", "RPGLE"}}},
        {"*FILE", {{"LIB", "QGPL"}, {"OBJ", "F"}, {"ATTRIBUTE", "PF"}}},
        {"*IFS", {{"IFS_PATH", "/home/a b.txt"}, {"IFS_DIR", "/home"}, {"IFS_NAME", "a b.txt"}, {"IFS_EXT", ""}}},
        {"*LIB", {}},
    };
    const cp::ActionTexts texts(*catalogue);
    for (const auto& item : items) {
        const auto actions = cp::actions_for_selection(*catalogue, item.type, item.variables);
        std::string expected;
        std::string written;
        std::vector<std::string> compile_ids;
        const bool wrote = cp::write_actions(actions, expected);
        FUZZ_CHECK(texts.write(item.type, item.variables, written, compile_ids) == wrote, expected);
        FUZZ_CHECK(!wrote || (written == expected && compile_ids == cp::compile_action_ids(actions, *catalogue)),
                   written);
        for (const cp::Action& action : actions) {
            command_form::Values values;
            for (const auto& argument : action.args) values[argument.name] = argument.value;
            auto resolved = cp::resolve_action_command(*catalogue, action.id, item.type, item.variables, values);
            FUZZ_CHECK(resolved || resolved.error().starts_with("Invalid value for "),
                       action.id + ": " + resolved.error());
        }
    }
    return 0;
}
