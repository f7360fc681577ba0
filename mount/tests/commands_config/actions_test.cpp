/*
 * Follows a command catalogue from its JSON text to the command line that would be run. The
 * helpers build a catalogue bound to an environment; actions_for_selection then picks and fills
 * the actions for an item type and its variables. Their JSON comes either from write_actions,
 * working on those records, or from ActionTexts, prepared once per catalogue, and both must give
 * the same bytes. The resolve functions take the same catalogue and selection again, apply the
 * values of a request and return a command or an error text.
 */
#include "mount/src/command_pipe/actions.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voduzo::command_pipe {
namespace {

using commands_config::CommandsConfig;

// Loads in two steps, since the environment is parsed apart from the commands and then bound to
// them. The commands argument is the inside of the JSON array, so several are joined with commas
// and an empty string gives a catalogue without commands.
CommandsConfig catalogue_of(const std::string& commands, const std::string& environment = "{}") {
    auto loaded = commands_config::parse_catalogue(R"({"version":1,"commands":[)" + commands + "]}");
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error()->display());
    auto parsed = commands_config::parse_command_environment(environment);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error()->display());
    // Binding is called on an rvalue and consumes the loaded catalogue; the bound one is used from
    // here on.
    auto bound = std::move(*loaded).with_environment(std::move(*parsed));
    EXPECT_TRUE(bound.has_value());
    return std::move(*bound);
}

// The pieces are pasted into JSON without escaping, so a quote or backslash in an argument must
// already be escaped. Extra members need a leading comma: with ,"prompt":false the text ends in
// "cmd":"...","prompt":false}.
std::string command(const std::string& id, const std::string& type, const std::string& cmd,
                    const std::string& extra = "") {
    return R"({"id":")" + id + R"(","type":"cmd","title":"Title )" + id + R"(","objectType":")" + type +
           R"(","cmd":")" + cmd + "\"" + extra + "}";
}

std::vector<std::string> ids(const std::vector<Action>& actions) {
    std::vector<std::string> out;
    for (const Action& a : actions) out.push_back(a.id);
    return out;
}

// OBJ and MEMBER hold the same name, so a rendered PGM1 does not tell which of the two a
// placeholder took.
const command_form::Values kMember{{"LIB", "QGPL"}, {"OBJ", "PGM1"}, {"SOURCEFILE", "QRPGLESRC"},
                                   {"MEMBER", "PGM1"}, {"SOURCETYPE", "RPGLE"}, {"PDM_LIB", "QGPL"}};

// An action is offered when its type is *ALL or the item's own type and the selection supplies the
// fields its command refers to.
TEST(Actions, OfferedAllFirstThenTheItemsTypeInFileOrder) {
    const auto catalogue = catalogue_of(
        command("file", "*FILE", "DSPFD FILE(&LIB/&OBJ)") + "," + command("all", "*ALL", "WRKOBJ OBJ(&LIB/&OBJ)") +
        "," + command("mbr", "*MBR", "STRSEU SRCFILE(&SELECTED.LIB/&SELECTED.SOURCEFILE) SRCMBR(&SELECTED.MEMBER)") +
        "," + command("typed", "*MBR", "CRT P(&SOURCETYPE)") + "," + command("lib", "*LIB", "DSPLIB &LIB") + "," +
        command("any", "*ALL", "DSPLIB 1"));
    // For *FILE the result starts with "all" and "any" although "file" stands first in the
    // catalogue; inside each group the catalogue's order is kept. A *LIB item has no OBJ, so "all"
    // drops out. An item without variables still gets "any", whose command refers to nothing.
    const struct {
        std::string type;
        command_form::Values variables;
        std::vector<std::string> offered;
    } cases[] = {
        {"*FILE", {{"LIB", "L"}, {"OBJ", "F"}}, {"all", "any", "file"}},
        {"*MBR", kMember, {"all", "any", "mbr", "typed"}},
        // No SOURCETYPE: the field fed by it and the template's MEMBER reference are missing.
        {"*MBR", {{"LIB", "L"}, {"OBJ", "O"}, {"SOURCEFILE", "S"}}, {"all", "any"}},
        {"*LIB", {{"LIB", "L"}}, {"any", "lib"}},
        {"*ALL", {{"LIB", "L"}, {"OBJ", "O"}}, {"all", "any"}},
        {"*PGM", {}, {"any"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(ids(actions_for_selection(catalogue, c.type, c.variables)), c.offered);
    }
    EXPECT_TRUE(actions_for_selection(catalogue_of(""), "*FILE", {{"LIB", "L"}}).empty());
}

// Each parameter of the command becomes one argument, in the order of the command text. A dotted
// reference turns its dot into an underscore and is stored in upper case, so &ENV.home is named
// ENV_HOME, while the title keeps the spelling of the command.
TEST(Actions, ArgumentsTakeSelectionThenEnvironmentThenDefault) {
    const auto catalogue = catalogue_of(
        command("c", "*ALL", "CRT A(&LIB) B(&ENV.home) C(&TOOLS) D(X) E('') F(&IFS.ext)", R"(,"prompt":false)"),
        R"({"variables":{"home":"/home/me"},"title":"E"})");
    const auto actions = actions_for_selection(catalogue, "*IFS", {{"LIB", "SEL"}, {"IFS_EXT", "txt"}});
    ASSERT_EQ(actions.size(), 1u);
    const Action& action = actions[0];
    EXPECT_EQ(action.revision, catalogue.revision);
    EXPECT_FALSE(action.prompt);
    // TOOLS is known to neither the selection nor the environment, yet the action stays on offer
    // with an empty required argument for the user to fill. A literal such as D(X) becomes an
    // argument with X as its default. The empty literal E('') makes its argument optional, and
    // IFS_EXT is optional even though it has a value here.
    const std::vector<command_form::Argument> expected = {
        {.name = "LIB", .title = "A(LIB)", .value = "SEL", .required = true},
        {.name = "ENV_HOME", .title = "B(ENV.home)", .value = "/home/me", .required = true},
        {.name = "TOOLS", .title = "C(TOOLS)", .value = "", .required = true},
        {.name = "D", .title = "D", .value = "X", .required = true},
        {.name = "E", .title = "E", .value = "", .required = false},
        {.name = "IFS_EXT", .title = "F(IFS.ext)", .value = "txt", .required = false},
    };
    EXPECT_EQ(action.args, expected);
    std::string text;
    ASSERT_TRUE(write_actions(actions, text));
    const auto written = std::optional<std::string>(text);
    EXPECT_TRUE(written->starts_with(
        R"J([{"args":[{"name":"LIB","options":[],"readOnly":false,"required":true,"title":"A(LIB)","type":"text","value":"SEL"},)J"))
        << *written;
    // A plain command is the default kind and is written without the member; the other kinds are
    // named.
    EXPECT_EQ(written->find("\"kind\""), std::string::npos);
    EXPECT_NE(written->find(R"("id":"c","prompt":false,"revision":")" + catalogue.revision + R"(","title":"Title c"}])"),
              std::string::npos);
}

// The actions' text, written straight from the records, is the text the
// sorted writer makes of the same objects (each argument as it serializes
// itself): escapes, non-ASCII text, options, argument types and kinds.
TEST(Actions, WrittenTextIsTheSortedWritersText) {
    // Builds the reference object for one action. It has to follow the writer field by field,
    // including leaving out the kind of a plain command, or the two texts would differ for a
    // reason that has nothing to do with escaping or order.
    const auto object_of = [](const Action& action) {
        boost::json::object object;
        object["id"] = action.id;
        object["revision"] = action.revision;
        object["title"] = action.title;
        object["prompt"] = action.prompt;
        boost::json::array args;
        for (const command_form::Argument& argument : action.args) args.emplace_back(argument.serialize());
        object["args"] = std::move(args);
        if (action.kind != ActionKind::Command) object["kind"] = action_kind_name(action.kind);
        return object;
    };
    // Covers an empty list, quotes and backslashes, newline, tab and another control character,
    // two- and three-byte UTF-8 characters, an option that is empty, every argument type named
    // here and the kinds that are written out.
    const std::vector<std::vector<Action>> cases = {
        {},
        {{.id = "a", .revision = "r", .title = "T", .prompt = true, .args = {}}},
        {{.id = "q\"uote\\", .revision = "0f", .title = "Zeile\n\t\x01 \xc3\xa4\xe2\x82\xac", .prompt = false,
          .args = {{.name = "N", .title = "Ti(T)", .value = "v'\"", .options = {"*YES", "*NO", ""}, .required = true,
                    .read_only = true, .type = command_form::ArgumentType::Select},
                   {.name = "M", .title = "", .value = "", .type = command_form::ArgumentType::Number},
                   {.name = "O", .title = "o", .value = "1", .type = command_form::ArgumentType::Onoff}}},
         {.id = "lib", .revision = "0f", .title = "Copy", .kind = ActionKind::CopyLibrary},
         {.id = "obj", .revision = "0f", .title = "Copy", .kind = ActionKind::CopyObjects},
         {.id = "save", .revision = "0f", .title = "Save", .kind = ActionKind::SaveToFile}},
    };
    for (const auto& actions : cases) {
        boost::json::array list;
        for (const Action& action : actions) list.emplace_back(object_of(action));
        const auto expected = base::json::write_sorted(list);
        ASSERT_TRUE(expected.has_value());
        // The text already there must survive, since write_actions appends to its output and does
        // not replace it.
        std::string text = "prefix:";
        ASSERT_TRUE(write_actions(actions, text));
        EXPECT_EQ(text, "prefix:" + *expected);
    }
    // A text that is not UTF-8 is refused, as the sorted writer refuses it.
    std::string text;
    EXPECT_FALSE(write_actions({{.id = "a", .title = "\xff"}}, text));
    // The byte C3 opens a two-byte UTF-8 sequence whose second byte is absent. The check therefore
    // reaches argument values as well as the action's own title.
    EXPECT_FALSE(write_actions({{.id = "a", .args = {{.name = "N", .value = "\xc3"}}}}, text));
}

// The texts written once per catalogue, with an item's values put in, are
// the bytes of the actions built for the item and written from their
// records, with the same compile ids: items of every kind, values to escape,
// values missing, attributes that filter, texts that are not UTF-8.
TEST(Actions, TextsWrittenOncePerCatalogueAreTheActionsWrittenForEachItem) {
    // The attribute lists are matched without regard to case or surrounding blanks: "build"
    // accepts RPGLE and " sqlrpgle" but not CLLE. The entry *all lets "only" through for both PF
    // and LF files. Environment names are also found regardless of case, as &ENV.user reads USER.
    const auto catalogue = catalogue_of(
        command("all", "*ALL", "WRKOBJ OBJ(&LIB/&OBJ) TEXT('Set by &ENV.user') DAYS(&ENV.days) X(*N) E('')") + "," +
            command("build", "*MBR", "CRTBNDRPG PGM(&SELECTED.LIB/&MEMBER) SRCFILE(&LIB/&SOURCEFILE) T(&SOURCETYPE)",
                    R"(,"compile":true,"prompt":false,"attribute":["rpgle"," SQLRPGLE "])") +
            "," + R"({"id":"any","type":"cmd","title":"Zeile \u00e4 \"q\" \\ \u20ac","objectType":"*ALL","cmd":"DSPLIB 1"})" +
            "," +
            command("edit", "*IFS", "EDTF STMF(&IFS.path) X(&IFS.ext) D(&IFS_DIR)") + "," +
            command("lib", "*LIB", "DSPLIB &LIB", R"(,"compile":true)") + "," +
            command("only", "*FILE", "DSPFD &LIB/&OBJ", R"(,"attribute":["*all"])") + "," +
            command("pf", "*FILE", "DSPPFM &LIB/&OBJ", R"(,"attribute":["PF"])"),
        R"({"variables":{"USER":"O'Neil \"x\"","DAYS":"12"}})");
    // The expected counts keep the comparison from passing merely because both ways offer too
    // little. For *FILE with attribute pf they are "all", "any", "only" and "pf", so 4; with LF
    // the last one drops out and 3 remain. An IFS_EXT that is present but empty still counts as
    // supplied, so the first *IFS item gets "edit".
    const struct {
        std::string type;
        command_form::Values variables;
        std::size_t offered;
    } items[] = {
        {"*MBR", kMember, 3},
        {"*MBR", {{"LIB", "Q\"G\\L\n\x01"}, {"OBJ", "\xc3\xa4\xe2\x82\xac"}, {"MEMBER", "M"},
                  {"SOURCEFILE", "S"}, {"SOURCETYPE", " sqlrpgle"}}, 3},
        {"*MBR", {{"LIB", "L"}, {"OBJ", "O"}, {"SOURCETYPE", "CLLE"}}, 2},
        {"*MBR", {{"LIB", "L"}}, 1},
        {"*IFS", {{"IFS_PATH", "/home/a b.txt"}, {"IFS_DIR", "/home"}, {"IFS_EXT", ""}}, 2},
        {"*IFS", {{"IFS_PATH", "/x"}}, 1},
        {"*LIB", {{"LIB", "QGPL"}}, 2},
        {"*FILE", {{"LIB", "L"}, {"OBJ", "F"}, {"ATTRIBUTE", "pf"}}, 4},
        {"*FILE", {{"LIB", "L"}, {"OBJ", "F"}, {"ATTRIBUTE", "LF"}}, 3},
        {"*FILE", {}, 1},
        {"*ALL", {{"LIB", "L"}, {"OBJ", "O"}}, 2},
        {"*PGM", {{"LIB", "L"}, {"OBJ", "O"}}, 2},
        {"*USRPRF", {}, 1},
    };
    // Built once outside the loop and used for every item, so values left over from one item would
    // show up as a difference in the next.
    const ActionTexts texts(catalogue);
    for (const auto& item : items) {
        SCOPED_TRACE(item.type + " with " + std::to_string(item.variables.size()) + " values");
        const auto actions = actions_for_selection(catalogue, item.type, item.variables);
        EXPECT_EQ(actions.size(), item.offered);
        std::string expected = "[prefix]";
        ASSERT_TRUE(write_actions(actions, expected));
        std::string written = "[prefix]";
        std::vector<std::string> compile_ids;
        ASSERT_TRUE(texts.write(item.type, item.variables, written, compile_ids));
        EXPECT_EQ(written, expected);
        EXPECT_EQ(compile_ids, compile_action_ids(actions, catalogue));
    }
    // A value that is not UTF-8 fails both, in an offered action only.
    std::string out;
    std::vector<std::string> ids;
    command_form::Values broken = kMember;
    // "build" refers to MEMBER, so the broken byte reaches the text and both writers refuse the
    // whole list, not just that action.
    broken["MEMBER"] = "\xc3";
    ASSERT_FALSE(write_actions(actions_for_selection(catalogue, "*MBR", broken), out));
    EXPECT_FALSE(texts.write("*MBR", broken, out, ids));
    // With type CLLE the attribute filter removes "build", the one action here that uses MEMBER.
    // The broken value is then never written and both ways succeed.
    broken["SOURCETYPE"] = "CLLE";
    // Needed because the writers append; whatever the refused write left behind would otherwise
    // stay in front of the reference text.
    out.clear();
    ASSERT_TRUE(write_actions(actions_for_selection(catalogue, "*MBR", broken), out));
    std::string written;
    EXPECT_TRUE(texts.write("*MBR", broken, written, ids));
    EXPECT_EQ(written, out);
    // A catalogue without commands offers none.
    written.clear();
    EXPECT_TRUE(ActionTexts(catalogue_of("")).write("*MBR", kMember, written, ids));
    EXPECT_EQ(written, "[]");
}

TEST(Actions, CompileIdsLibraryAndDebugProgram) {
    const auto catalogue = catalogue_of(command("build", "*MBR", "CRTBNDRPG PGM(&L/&N)", R"(,"compile":true)") + "," +
                                        command("show", "*ALL", "DSPOBJD OBJ(&LIB/&OBJ)") + "," +
                                        command("pgm", "*PGM", "CALL &OBJ", R"(,"compile":true)"));
    // The compile ids come from the actions on offer, not from the whole catalogue: "pgm" is
    // marked for compiling too but belongs to *PGM items, and "show" is offered but not marked.
    const auto member_actions = actions_for_selection(catalogue, "*MBR", kMember);
    EXPECT_EQ(compile_action_ids(member_actions, catalogue), std::vector<std::string>{"build"});

    // A library is returned only for a *LIB item that has a LIB value and whose third member is
    // true; changing any one of these conditions gives an empty result.
    EXPECT_EQ(selected_library({"*LIB", {{"LIB", "QGPL"}}, true}), std::optional<std::string>("QGPL"));
    EXPECT_EQ(selected_library({"*LIB", {}, true}), std::nullopt);
    EXPECT_EQ(selected_library({"*LIB", {{"LIB", "QGPL"}}, false}), std::nullopt);
    EXPECT_EQ(selected_library({"*FILE", {{"LIB", "QGPL"}}, true}), std::nullopt);
    // A source member leads to a program of type PGM, a service program to type SRVPGM. The
    // library and the object name are both needed, and a *FILE item has no program to debug.
    EXPECT_EQ(debug_program_for_selection({"*MBR", kMember, true}), (DebugProgram{"QGPL", "PGM1", "PGM"}));
    EXPECT_EQ(debug_program_for_selection({"*SRVPGM", {{"LIB", "L"}, {"OBJ", "S"}}, true}),
              (DebugProgram{"L", "S", "SRVPGM"}));
    EXPECT_EQ(debug_program_for_selection({"*SRVPGM", {{"LIB", "L"}}, true}), std::nullopt);
    EXPECT_EQ(debug_program_for_selection({"*FILE", {{"LIB", "L"}, {"OBJ", "F"}}, true}), std::nullopt);
}

// Resolving repeats the offer's checks, because a request may name any id and send any values:
// first that the action fits the item, then that each value belongs to a known argument and is
// acceptable, and only then is the command rendered.
TEST(Actions, ResolutionChecksValuesAndRenders) {
    const auto catalogue = catalogue_of(
        command("build", "*MBR", "CRTBNDRPG PGM(&L/&N) SRCFILE(&SELECTED.LIB/&SELECTED.SOURCEFILE) TEXT(&SOURCETYPE) OPT(*X) O('')",
                R"(,"compile":true)") +
        "," + command("show", "*ALL", "DSPOBJD OBJ(&LIB/&OBJ)") + "," + command("lib", "*LIB", "DSPLIB &LIB") + "," +
        command("ctx", "*MBR", "X &SELECTED.MEMBER"));
    // Exactly the longest accepted value; one more byte is refused.
    const std::string big(16000, 'b');
    // The result column holds the command if ok is true and the error text otherwise. Rendering
    // quotes a value where needed and doubles inner quotes, so a 'b' becomes 'a ''b'''. Three
    // blanks are fine for the optional O but not for the required OPT. Argument names must match
    // in case: "n" is unexpected although "N" is accepted. Errors about a value name the argument
    // by its title, as in TEXT(SOURCETYPE).
    const struct {
        std::string name;
        bool compile;
        std::string id;
        std::string type;
        command_form::Values values;
        std::string result;
        bool ok;
    } cases[] = {
        {"initial values", false, "build", "*MBR", {},
         "CRTBNDRPG PGM(QGPL/PGM1) SRCFILE(QGPL/QRPGLESRC) TEXT(RPGLE) OPT(*X) O('')", true},
        {"a request value replaces the selection's", false, "build", "*MBR", {{"N", "OTHER"}, {"SOURCETYPE", "a 'b'"}},
         "CRTBNDRPG PGM(QGPL/OTHER) SRCFILE(QGPL/QRPGLESRC) TEXT('a ''b''') OPT(*X) O('')", true},
        {"blank optional value", false, "build", "*MBR", {{"O", "   "}},
         "CRTBNDRPG PGM(QGPL/PGM1) SRCFILE(QGPL/QRPGLESRC) TEXT(RPGLE) OPT(*X) O('   ')", true},
        {"16000-byte value", false, "build", "*MBR", {{"SOURCETYPE", big}},
         "CRTBNDRPG PGM(QGPL/PGM1) SRCFILE(QGPL/QRPGLESRC) TEXT(" + big + ") OPT(*X) O('')", true},
        {"compile of a compile command", true, "build", "*MBR", {},
         "CRTBNDRPG PGM(QGPL/PGM1) SRCFILE(QGPL/QRPGLESRC) TEXT(RPGLE) OPT(*X) O('')", true},
        {"16001-byte value", false, "build", "*MBR", {{"SOURCETYPE", big + "b"}}, "Invalid value for TEXT(SOURCETYPE)", false},
        {"blank required value", false, "build", "*MBR", {{"OPT", "   "}}, "Invalid value for OPT", false},
        {"control character", false, "build", "*MBR", {{"SOURCETYPE", "a\tb"}}, "Invalid value for TEXT(SOURCETYPE)", false},
        {"name in other case", false, "build", "*MBR", {{"n", "X"}}, "Unexpected command argument", false},
        {"unknown id", false, "nope", "*MBR", {}, "This command is not available for the selected item", false},
        {"wrong item type", false, "lib", "*MBR", {}, "This command is not available for the selected item", false},
        {"compile of a plain command", true, "show", "*MBR", {},
         "This configured action is not marked for compile output", false},
        {"compile of an unknown id", true, "nope", "*MBR", {},
         "This configured action is not marked for compile output", false},
        {"missing selection context", false, "ctx", "*MBR", {}, "The selected item does not provide the required context",
         false},
    };
    command_form::Values member = kMember;
    // Used for the "ctx" case alone. Its action fits the item type but lacks the field it refers
    // to, which gives an error of its own, distinct from the one for an unknown id or a wrong
    // type.
    member.erase("MEMBER");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& variables = c.id == "ctx" ? member : kMember;
        // The compile variant also requires the compile mark. An unknown id fails there with the
        // message about the mark, not with the one saying that the command is not available.
        auto resolved = c.compile ? resolve_compile_action_command(catalogue, c.id, c.type, variables, c.values)
                                  : resolve_action_command(catalogue, c.id, c.type, variables, c.values);
        if (c.ok) {
            ASSERT_TRUE(resolved.has_value()) << resolved.error();
            EXPECT_EQ(*resolved, c.result);
        } else {
            ASSERT_FALSE(resolved.has_value()) << *resolved;
            EXPECT_EQ(resolved.error(), c.result);
        }
    }
}

// Sends each offered argument back unchanged, as a client does when the user accepts the form, and
// expects a complete command. This ties the values that are offered to the values that resolving
// accepts.
TEST(Actions, AnOfferedActionRunsWithItsOfferedValues) {
    const auto catalogue = catalogue_of(
        command("a", "*ALL", "CHGOBJD OBJ(&LIB/&OBJ) TEXT('Set by &ENV.user') DAYS(&ENV.days) TYPE(*PGM)") + "," +
        command("b", "*IFS", "EDTF STMF(&IFS_PATH) X(&EXT)"), R"({"variables":{"USER":"O'Neil","DAYS":"12"}})");
    // LIB and OBJ are there beside the IFS values so that the *ALL action "a" is offered for this
    // *IFS item too. &EXT in "b" takes its value from IFS_EXT.
    const command_form::Values item{{"LIB", "L"}, {"OBJ", "O"}, {"IFS_PATH", "/home/a b.txt"}, {"IFS_EXT", ""}};
    for (const Action& action : actions_for_selection(catalogue, "*IFS", item)) {
        SCOPED_TRACE(action.id);
        command_form::Values values;
        for (const auto& argument : action.args) values[argument.name] = argument.value;
        auto resolved = resolve_action_command(catalogue, action.id, "*IFS", item, values);
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        // The quote in O'Neil is doubled once, not twice, so going through the offer and back adds
        // no second layer of quoting. The path is quoted because of its blank, 12 stays bare, and
        // the empty extension becomes ''.
        EXPECT_EQ(*resolved, action.id == "a" ? "CHGOBJD OBJ(L/O) TEXT('Set by O''Neil') DAYS(12) TYPE(*PGM)"
                                              : "EDTF STMF('/home/a b.txt') X('')");
    }
}

}  // namespace
}  // namespace voduzo::command_pipe
