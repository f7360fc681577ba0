/*
 * Drives the catalogue loader, the command filter and the environment parser with literal JSON and
 * compares the error text in full. Table rows with an empty message must be accepted; other rows
 * must fail with that message after a fixed prefix. The load tests write real files into a
 * temporary directory, while the remaining tests pass strings or set the process environment.
 * Expected columns are counted by hand from the text that the helper functions build, so changing
 * a default argument or the member order there shifts numbers in the tables.
 */
#include "mount/src/commands_config/commands_config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace voduzo::commands_config {
namespace {

namespace fs = std::filesystem;

// Owns a freshly made directory for the length of one test and deletes it with its contents at
// scope exit. If creation fails, the path stays empty, so a test must check that before it writes.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the six trailing X characters in place, so the pattern has to be a
        // mutable string rather than a temporary or a constant.
        std::string pattern = (fs::temp_directory_path() / "commands-config-XXXXXX").string();
        // After success the pattern holds the real directory name; on failure path_ is left empty
        // as the signal to the tests.
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        // The error_code overload reports failure without throwing a filesystem error, which
        // matters because an exception leaving a destructor ends the process.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path write(const std::string& name, const std::string& text) const {
        const fs::path file = path_ / name;
        // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed
        // before the path is returned. Binary mode keeps marks and line feeds exact, and opening
        // truncates, so a name can be reused.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    fs::path path_;
};

// A command object with the given members in place of the defaults.
std::string command(const std::string& id = "A", const std::string& extra = "",
                    const std::string& object_type = "*FILE", const std::string& cmd = "DSPFD FILE(&LIB/&OBJ)") {
    // Arguments are pasted in without JSON escaping. A caller who wants an escape in the JSON
    // doubles the backslash, as in "A\\tB", which the parser then decodes to a tab. The extra text
    // goes after the cmd value and therefore has to start with its own comma.
    return R"({"id":")" + id + R"(","type":"cmd","title":"T","objectType":")" + object_type + R"(","cmd":")" + cmd +
           "\"" + extra + "}";
}

// The version is inserted as a bare token, not a quoted string, so callers can try number forms
// such as -1 or 1.0. With no commands the result is {"version":1,"commands":[]}, 27 bytes long,
// which is why " x" appended to it fails at column 29.
std::string root(const std::vector<std::string>& commands, const std::string& version = "1") {
    std::string out = R"({"version":)" + version + R"(,"commands":[)";
    for (std::size_t i = 0; i < commands.size(); ++i) out += (i ? "," : "") + commands[i];
    return out + "]}";
}

// One row of the loader table: the text becomes the whole file content, and the name identifies
// the row when a check fails.
struct LoadCase {
    std::string name;
    std::string text;
    std::string message;  // after "commands-config '<path>': "; empty: loads
};

// Covers both sides of each length limit and the three message shapes: JSON errors with line and
// column, rule errors prefixed by the zero-based command index, and two plain messages for an
// unsupported version and for args.
TEST(CommandCatalogue, LoaderChecksEveryRuleWithItsMessage) {
    TempFolder folder;
    // With an empty folder path, write would resolve "c.json" against the working directory, so
    // the test stops here instead.
    ASSERT_FALSE(folder.path().empty());
    // These strings sit exactly on their limits: 128 bytes for an id, 32 for an attribute, 16000
    // for a default. The rejected rows append one more character to the same string.
    const std::string id128(128, 'i');
    const std::string attr32(32, 'a');
    const std::string big_default(16000, 'x');
    std::string seventeen = "CMD";
    // The command name does not count as a field: CMD followed by sixteen V words loads, and this
    // seventeenth one is refused.
    for (int i = 0; i < 17; ++i) seventeen += " V";
    const std::vector<LoadCase> cases = {
        {"empty catalogue", root({}), ""},
        {"byte-order mark", "\xEF\xBB\xBF" + root({command()}), ""},
        {"array form", R"([1,[["A","cmd","T",false,true,"*PGM",["*all"],"CALL X"]]])", ""},
        {"128-byte id", root({command(id128)}), ""},
        {"ids differing in case", root({command("A"), command("a")}), ""},
        {"object type with digits and dashes", root({command("A", "", "*A-1")}), ""},
        {"attribute entries", root({command("A", R"(,"attribute":[" rpgle ","SQLRPGLE","*all","R_1-x",")" + attr32 + "\"]")}), ""},
        {"16 fields", root({command("A", "", "*ALL", "CMD V V V V V V V V V V V V V V V V")}), ""},
        {"16000-byte default", root({command("A", "", "*ALL", "CMD P('" + big_default + "')")}), ""},
        {"empty file", "", "invalid command catalogue JSON: EOF while parsing a value at line 1 column 1"},
        {"only the mark", "\xEF\xBB\xBF", "invalid command catalogue JSON: EOF while parsing a value at line 1 column 1"},
        {"syntax", "{\n  \"version\": 1,\n  \"commands\": [}\n",
         "invalid command catalogue JSON: expected value at line 3 column 16"},
        {"trailing data", root({}) + " x", "invalid command catalogue JSON: trailing characters at line 1 column 29"},
        {"version 2", root({}, "2"), "unsupported command catalogue version; expected 1"},
        {"negative version", root({}, "-1"), "invalid command catalogue JSON: invalid value: -1, expected u32 at line 1 column 12"},
        {"fractional version", root({}, "1.0"), "invalid command catalogue JSON: invalid value: 1.0, expected u32 at line 1 column 12"},
        {"version above 32 bits", root({}, "4294967296"),
         "invalid command catalogue JSON: invalid value: 4294967296, expected u32 at line 1 column 12"},
        {"missing version", R"({"commands":[]})", "invalid command catalogue JSON: missing field `version` at line 1 column 16"},
        {"missing commands", R"({"version":1})", "invalid command catalogue JSON: missing field `commands` at line 1 column 14"},
        {"repeated key", R"({"version":1,"version":1,"commands":[]})",
         "invalid command catalogue JSON: duplicate field `version` at line 1 column 14"},
        {"args", root({command("A", R"(,"args":[])")}),
         "args is no longer supported; derive inputs from cmd and put defaults directly in its parameters"},
        {"other unknown member", root({command("A", R"(,"Title":"x")")}),
         "invalid command catalogue JSON: unknown field `Title`, expected one of `id`, `type`, `title`, `prompt`, "
         "`compile`, `objectType`, `attribute`, `cmd` at line 1 column 112"},
        {"missing cmd", R"({"version":1,"commands":[{"id":"A","type":"cmd","title":"T","objectType":"*ALL"}]})",
         "invalid command catalogue JSON: missing field `cmd` at line 1 column 81"},
        {"type other than cmd", R"({"version":1,"commands":[{"id":"A","type":"sql","title":"T","objectType":"*ALL","cmd":"X"}]})",
         "invalid command catalogue JSON: unknown variant `sql`, expected `cmd` at line 1 column 43"},
        {"prompt not a boolean", root({command("A", R"(,"prompt":1)")}),
         "invalid command catalogue JSON: invalid type: number, expected a boolean at line 1 column 121"},
        {"short array form", R"([1,[["A","cmd","T"]]])",
         "invalid command catalogue JSON: invalid length 3, expected struct CommandDefinition with 8 elements at line 1 column 19"},
        {"empty id", root({command("")}), "commands[0]: id must contain 1\u2013128 bytes without whitespace or control characters"},
        {"129-byte id", root({command(id128 + "i")}), "commands[0]: id must contain 1\u2013128 bytes without whitespace or control characters"},
        {"id with a space", root({command("A B")}), "commands[0]: id must contain 1\u2013128 bytes without whitespace or control characters"},
        {"id with a tab", root({command("A\\tB")}), "commands[0]: id must contain 1\u2013128 bytes without whitespace or control characters"},
        {"id with a no-break space", root({command("A\u00A0B")}), "commands[0]: id must contain 1\u2013128 bytes without whitespace or control characters"},
        {"duplicate id at the third command", root({command("A"), command("B"), command("A")}), "commands[2]: duplicate command id"},
        {"blank title", root({R"({"id":"A","type":"cmd","title":" \u3000 ","objectType":"*ALL","cmd":"X"})"}),
         "commands[0]: title must be nonempty and contain no control characters"},
        {"title with a control character", root({R"({"id":"A","type":"cmd","title":"a\u0085","objectType":"*ALL","cmd":"X"})"}),
         "commands[0]: title must be nonempty and contain no control characters"},
        {"object type without star", root({command("A", "", "FILE")}), "commands[0]: objectType must be a *-prefixed uppercase type such as *ALL or *FILE"},
        {"object type star alone", root({command("A", "", "*")}), "commands[0]: objectType must be a *-prefixed uppercase type such as *ALL or *FILE"},
        {"object type lower case", root({command("A", "", "*file")}), "commands[0]: objectType must be a *-prefixed uppercase type such as *ALL or *FILE"},
        {"object type of 18 bytes", root({command("A", "", "*ABCDEFGHIJKLMNOPQ")}), "commands[0]: objectType must be a *-prefixed uppercase type such as *ALL or *FILE"},
        {"blank cmd", root({command("A", "", "*ALL", "  ")}), "commands[0]: cmd must be a nonempty command without nulls or line breaks"},
        {"cmd with a line feed", root({command("A", "", "*ALL", "X\\nY")}), "commands[0]: cmd must be a nonempty command without nulls or line breaks"},
        {"cmd with a NUL", root({command("A", "", "*ALL", "X\\u0000")}), "commands[0]: cmd must be a nonempty command without nulls or line breaks"},
        {"empty attribute", root({command("A", R"(,"attribute":[""])")}), "commands[0]: attribute entries must be nonempty attributes/source types or *ALL"},
        {"attribute with a blank inside", root({command("A", R"(,"attribute":["a b"])")}), "commands[0]: attribute entries must be nonempty attributes/source types or *ALL"},
        {"attribute with a dot", root({command("A", R"(,"attribute":["RPG.LE"])")}), "commands[0]: attribute entries must be nonempty attributes/source types or *ALL"},
        {"33-character attribute", root({command("A", R"(,"attribute":[")" + attr32 + "a\"]")}), "commands[0]: attribute entries must be nonempty attributes/source types or *ALL"},
        {"template without a name", root({command("A", "", "*ALL", "&X Y")}), "commands[0]: Expected a fixed CL command name"},
        {"17 fields", root({command("A", "", "*ALL", seventeen)}), "commands[0]: At most 16 command fields are supported"},
        {"16001-byte default", root({command("A", "", "*ALL", "CMD P('" + big_default + "x')")}), "commands[0]: Invalid command field default"},
        {"default with a control character", root({command("A", "", "*ALL", "CMD P('a\\u0001')")}), "commands[0]: Invalid command field default"},
        {"unclosed string", root({command("A", "", "*ALL", "CMD P('a)")}), "commands[0]: Unclosed parameter or CL string in cmd"},
        {"unknown selection", root({command("A", "", "*ALL", "CMD P(&SELECTED.FOO)")}), "commands[0]: Unknown selection field SELECTED.FOO"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the same file, so the path in the expected message stays the same
        // throughout the loop.
        const fs::path file = folder.write("c.json", c.text);
        auto loaded = load_catalogue(file);
        if (c.message.empty()) {
            // ASSERT returns from the test function, so an unexpected rejection ends the loop and
            // later rows are not run.
            ASSERT_TRUE(loaded.has_value()) << loaded.error()->display();
            // Only the length of the revision is fixed here; its relation to the content is
            // checked by the array-form test.
            EXPECT_EQ(loaded->revision.size(), 64u);
            continue;
        }
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error()->display(), "commands-config '" + file.string() + "': " + c.message);
        // The concrete error type is recovered through a pointer that is null on a mismatch, so it
        // is asserted before the kind is read. Bad content gives InvalidData, whereas a wrong kind
        // of file gives InvalidInput.
        const auto* io = loaded.error()->as<base::IoError>();
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(io->kind(), base::IoErrorKind::InvalidData);
    }
}

// Parses one command twice, once as an object with the optional members left out and once as a
// positional array with their default values spelled out, and expects equal results.
TEST(CommandCatalogue, DefaultsAndTheArrayFormReadAsTheObjectForm) {
    // prompt, compile and attribute are absent from this text, so the checks below pin their
    // defaults: true, false and an empty list.
    const auto object = parse_catalogue(root({command("A", "", "*MBR", "CRTBNDRPG PGM(&L/&N)")}));
    ASSERT_TRUE(object.has_value()) << object.error()->display();
    const CommandDefinition& c = object->commands.at(0);
    EXPECT_TRUE(c.prompt);
    EXPECT_FALSE(c.compile);
    EXPECT_TRUE(c.attribute.empty());
    EXPECT_EQ(c.parsed.cmd, "CRTBNDRPG PGM(&L/&N)");
    // One parameter yields two fields because its value holds two placeholders, &L and &N,
    // separated by a slash.
    ASSERT_EQ(c.parsed.fields.size(), 2u);
    EXPECT_EQ(c.parsed.fields[0].selected, std::optional<std::string>("PDM_LIB"));

    // The array order is id, type, title, prompt, compile, objectType, attribute, cmd. The J
    // delimiter is needed because the command ends in a parenthesis followed by a quote, which
    // would close a plain raw literal early.
    const auto array = parse_catalogue(R"J([1,[["A","cmd","T",true,false,"*MBR",[],"CRTBNDRPG PGM(&L/&N)"]]])J");
    ASSERT_TRUE(array.has_value()) << array.error()->display();
    // The two texts differ but the revisions must match, so the revision has to come from the
    // parsed content and not from the bytes of the file.
    EXPECT_EQ(array->revision, object->revision);
    EXPECT_EQ(array->commands.at(0).parsed, c.parsed);
}

// Checks the conditions on the file itself: its size, its kind and its existence. The limit is
// inclusive, so a file of exactly kMaxCatalogueBytes loads and one more byte is refused.
TEST(CommandCatalogue, SizeLimitAndFileKinds) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string text = root({command()});
    // Trailing spaces are legal JSON whitespace, so padding reaches the limit without changing
    // what the catalogue means.
    std::string exact = text + std::string(kMaxCatalogueBytes - text.size(), ' ');
    const fs::path at_limit = folder.write("exact.json", exact);
    EXPECT_TRUE(load_catalogue(at_limit).has_value());
    const fs::path over = folder.write("over.json", exact + " ");
    const std::string prefix = "commands-config '" + over.string() + "': ";
    EXPECT_EQ(load_catalogue(over).error()->display(), prefix + "command catalogue exceeds 1 MiB");

    const fs::path link = folder.path() / "link.json";
    // The link points at the file that has just loaded successfully, so its refusal can only come
    // from it being a link and not from the content.
    fs::create_symlink(at_limit, link);
    // A directory and a symbolic link get the same message and kind; the link is not followed to
    // its regular target.
    for (const fs::path& refused : {folder.path(), link}) {
        auto loaded = load_catalogue(refused);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error()->display(), "commands-config '" + refused.string() + "': expected a regular JSON file");
        EXPECT_EQ(loaded.error()->as<base::IoError>()->kind(), base::IoErrorKind::InvalidInput);
    }
    // The parent directory exists and only the last component is absent, which gives the system's
    // "no such file" error with its own kind, NotFound.
    const fs::path missing = folder.path() / "missing.json";
    auto absent = load_catalogue(missing);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error()->display(), "commands-config '" + missing.string() + "': No such file or directory (os error 2)");
    EXPECT_EQ(absent.error()->as<base::IoError>()->kind(), base::IoErrorKind::NotFound);
}

// A command applies when its object type matches, with *ALL matching each type tried here, and its
// attribute list is empty, holds *ALL or contains the item's attribute.
TEST(CommandCatalogue, CommandsApplyByObjectTypeAndAttribute) {
    // The table below refers to these commands by position, so inserting or reordering an entry
    // changes which command each row tests.
    auto catalogue = parse_catalogue(root({
        command("all", "", "*ALL"),
        command("pf", R"(,"attribute":["PF"])", "*FILE"),
        command("rpg", R"(,"attribute":["RPGLE"])", "*MBR"),
        command("ifs", R"(,"attribute":["txt"])", "*IFS"),
        command("any", R"(,"attribute":[" *All "])", "*ALL"),
    }));
    ASSERT_TRUE(catalogue.has_value()) << catalogue.error()->display();
    const auto& commands = catalogue->commands;
    // The variable compared depends on the type: ATTRIBUTE for *FILE, SOURCETYPE for *MBR, IFS_EXT
    // for *IFS. Letter case and outer blanks are ignored, so "pf " matches PF and the entry " *All
    // " counts as *ALL. A row for command 1 without variables is false, because a list that names
    // attributes needs a value to compare. For command 2, SOURCETYPE "rpgle" matches although
    // ATTRIBUTE is PF, while ATTRIBUTE "RPGLE" alone does not.
    const struct {
        std::size_t command;
        std::string type;
        command_form::Values variables;
        bool applies;
    } cases[] = {
        {0, "*PGM", {}, true},
        {0, "*FILE", {{"ATTRIBUTE", "LF"}}, true},
        {1, "*FILE", {{"ATTRIBUTE", "pf "}}, true},
        {1, "*FILE", {{"ATTRIBUTE", "LF"}}, false},
        {1, "*PGM", {{"ATTRIBUTE", "PF"}}, false},
        {1, "*FILE", {}, false},
        {1, "*FILE", {{"SOURCETYPE", "PF"}}, false},
        {2, "*MBR", {{"SOURCETYPE", "rpgle"}, {"ATTRIBUTE", "PF"}}, true},
        {2, "*MBR", {{"ATTRIBUTE", "RPGLE"}}, false},
        {3, "*IFS", {{"IFS_EXT", "TXT"}}, true},
        {3, "*IFS", {{"ATTRIBUTE", "txt"}}, false},
        {4, "*LIB", {}, true},
        {4, "*LIB", {{"LIB", "X"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(commands[c.command].id + " " + c.type);
        EXPECT_EQ(commands[c.command].applies_to(c.type, c.variables), c.applies);
    }
}

// One row of the environment table; the text is handed straight to the parser, without a file or a
// process variable in between.
struct EnvironmentCase {
    std::string name;
    std::string text;
    std::string message;  // after the prefix; empty: accepted
};

// Covers the limits on total size, variable count, name length and value length from both sides,
// along with reserved names, duplicates and JSON errors.
TEST(CommandEnvironmentText, EveryRuleWithItsMessage) {
    // Left without its closing braces until both variants exist: 256 entries, V0 to V255, are
    // accepted, and a copy with V256 is refused.
    std::string many = R"({"variables":{)";
    for (int i = 0; i < 256; ++i) {
        if (i != 0) many += ",";
        many += "\"V";
        many += std::to_string(i);
        many += "\":\"x\"";
    }
    // The copy must be taken before the braces are appended to the original. The opening takes 14
    // bytes, the 256 entries 2450 and their 255 commas 2705 in total, so they end at 2719; the
    // extra comma is 2720 and the refused key starts at the expected column 2721.
    const std::string too_many = many + R"(,"V256":"x"}})";
    many += "}}";
    const std::string name64 = "N" + std::string(63, 'a');
    const std::string value16000(16000, 'v');
    // The 12 bytes subtracted are the ten of {"title":" and the closing quote and brace, which
    // makes the document exactly 65536 bytes. The rejected row adds one space, still valid JSON,
    // so that the size alone is at fault.
    std::string at_limit = R"({"title":")" + std::string(65536 - 12, 't') + "\"}";
    // Null counts as absent for the other four members but is refused for variables. Leading JSON
    // whitespace is skipped before the check for a brace; a no-break space is not JSON whitespace
    // and produces a parser error instead. Reserved names and duplicates are compared without
    // regard to case. Name errors point at the key, column 15 for the first one, and value errors
    // at the value, column 19 after the key "V". The U+0085 row leaves the raw literal so that the
    // character itself is in the text.
    const std::vector<EnvironmentCase> cases = {
        {"all members", R"({"title":"T","currentLibrary":"CUR","libraryList":["A","B"],"sqlDefaultSchema":"S","variables":{"x":"1"}})", ""},
        {"blank lines before the brace", "\n\n  {}", ""},
        {"nulls as absent", R"({"title":null,"currentLibrary":null,"libraryList":null,"sqlDefaultSchema":null})", ""},
        {"256 variables", many, ""},
        {"64-byte name", R"({"variables":{")" + name64 + R"(":"x"}})", ""},
        {"16000-byte value", R"({"variables":{"V":")" + value16000 + R"("}})", ""},
        {"LIB with another letter", R"({"variables":{"LIBX":"x"}})", ""},
        {"65536 bytes", at_limit, ""},
        {"65537 bytes", at_limit + " ", "JSON exceeds 64 KiB"},
        {"empty", "", "expected a JSON object"},
        {"blank", " \n\t", "expected a JSON object"},
        {"array", "[]", "expected a JSON object"},
        {"null", "null", "expected a JSON object"},
        {"no-break space first", "\u00A0{}", "expected value at line 1 column 1"},
        {"syntax", "{\"title\":}", "expected value at line 1 column 10"},
        {"unknown member in other case", R"({"Title":"x"})",
         "unknown field `Title`, expected one of `title`, `currentLibrary`, `libraryList`, `sqlDefaultSchema`, "
         "`variables` at line 1 column 2"},
        {"repeated member", R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 14"},
        {"wrong type", R"({"libraryList":"A"})", "invalid type: string, expected a sequence of strings or null at line 1 column 16"},
        {"trailing", "{} x", "trailing characters at line 1 column 4"},
        {"variables null", R"({"variables":null})",
         "invalid type: null, expected an object of variable names and string values at line 1 column 14"},
        {"reserved path", R"({"variables":{"path":"x"}})",
         "path is reserved for the selected item; choose another environment variable name at line 1 column 15"},
        {"reserved Lib", R"({"variables":{"Lib":"x"}})",
         "Lib is reserved for the selected item; choose another environment variable name at line 1 column 15"},
        {"names differing in case", R"({"variables":{"abc":"1","ABC":"2"}})",
         "duplicate command environment variable at line 1 column 25"},
        {"257 variables", too_many, "at most 256 command environment variables are supported at line 1 column 2721"},
        {"65-byte name", R"({"variables":{")" + name64 + R"(a":"x"}})",
         "variable names must start with a letter and contain at most 64 ASCII letters, digits or underscores at line 1 column 15"},
        {"name with underscore first", R"({"variables":{"_A":"x"}})",
         "variable names must start with a letter and contain at most 64 ASCII letters, digits or underscores at line 1 column 15"},
        {"name with a digit first", R"({"variables":{"1A":"x"}})",
         "variable names must start with a letter and contain at most 64 ASCII letters, digits or underscores at line 1 column 15"},
        {"name with a non-ASCII letter", R"({"variables":{"Ä":"x"}})",
         "variable names must start with a letter and contain at most 64 ASCII letters, digits or underscores at line 1 column 15"},
        {"16001-byte value", R"({"variables":{"V":")" + value16000 + R"(v"}})",
         "variable values must be strings of at most 16000 UTF-8 bytes without control characters at line 1 column 19"},
        {"value with a tab", R"({"variables":{"V":"a\tb"}})",
         "variable values must be strings of at most 16000 UTF-8 bytes without control characters at line 1 column 19"},
        {"value with U+0085", R"({"variables":{"V":"a)" "\u0085" R"("}})",
         "variable values must be strings of at most 16000 UTF-8 bytes without control characters at line 1 column 19"},
        {"number as a value", R"({"variables":{"V":1}})",
         "variable values must be strings of at most 16000 UTF-8 bytes without control characters at line 1 column 19"},
    };
    for (const EnvironmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_command_environment(c.text);
        if (c.message.empty()) {
            EXPECT_TRUE(parsed.has_value()) << parsed.error()->display();
            continue;
        }
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error()->display(), "VODUZO_COMMAND_ENVIRONMENT: " + c.message);
        // Bad environment text is InvalidInput, unlike bad catalogue content, which the loader
        // reports as InvalidData.
        EXPECT_EQ(parsed.error()->as<base::IoError>()->kind(), base::IoErrorKind::InvalidInput);
    }
}

// Only the variable name changes case: home_Dir becomes HOME_DIR while the value /Home/x is kept
// as written. A member left out stays an empty optional, distinct from an empty string.
TEST(CommandEnvironmentText, MembersAreKeptAndNamesStoredInUpperCase) {
    auto parsed = parse_command_environment(
        R"({"title":"T","currentLibrary":"CUR","libraryList":["A","B"],"variables":{"home_Dir":"/Home/x"}})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error()->display();
    EXPECT_EQ(parsed->title, std::optional<std::string>("T"));
    EXPECT_EQ(parsed->current_library, std::optional<std::string>("CUR"));
    EXPECT_EQ(parsed->library_list, std::optional<std::vector<std::string>>({"A", "B"}));
    EXPECT_FALSE(parsed->sql_default_schema.has_value());
    EXPECT_EQ(parsed->variables, (std::map<std::string, std::string>{{"HOME_DIR", "/Home/x"}}));
}

// Reads the real process variable in three states: unset, not valid UTF-8, and valid. It changes
// state shared by the whole process, so the earlier value is put back at the end.
TEST(CommandEnvironmentText, ReadFromTheProcessEnvironment) {
    const char* saved = std::getenv("VODUZO_COMMAND_ENVIRONMENT");
    // The value is copied because the pointer from getenv may be invalidated by the setenv and
    // unsetenv calls below. The optional also keeps "unset" apart from "set to an empty string".
    const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("VODUZO_COMMAND_ENVIRONMENT");
    // An unset variable is not an error; it reads as a default-constructed environment.
    EXPECT_EQ(read_command_environment().value(), CommandEnvironment{});
    ::setenv("VODUZO_COMMAND_ENVIRONMENT", "{\"title\":\"\xff\"}", 1);
    // The byte 0xFF never occurs in UTF-8, so the text is refused for its encoding, with no JSON
    // position in the message.
    EXPECT_EQ(read_command_environment().error()->display(), "VODUZO_COMMAND_ENVIRONMENT: expected UTF-8 JSON");
    ::setenv("VODUZO_COMMAND_ENVIRONMENT", R"({"variables":{"zz":"1"}})", 1);
    EXPECT_EQ(read_command_environment().value().variables.at("ZZ"), "1");
    // The checks above use EXPECT, which does not return on a failed comparison, so this restoring
    // step is still reached. An ASSERT there could leave the altered value behind for later tests.
    if (keep) ::setenv("VODUZO_COMMAND_ENVIRONMENT", keep->c_str(), 1);
    else ::unsetenv("VODUZO_COMMAND_ENVIRONMENT");
}

}  // namespace
}  // namespace voduzo::commands_config
