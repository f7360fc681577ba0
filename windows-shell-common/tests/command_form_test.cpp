/*
 * Pins down how CL command templates become forms and how forms become command text again. Tables
 * of cases drive the parser and the renderer, comparing exact output or the exact error message.
 * Smaller tests cover the nesting and count limits, the name predicates, validation and the JSON
 * of an argument. One test joins both halves by parsing a template and rendering it with its own
 * defaults.
 */
#include "windows-shell-common/command_form.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace command_form {
namespace {

// A field as the tests write it: name, title, default (or none), selected
// (or ""), variable (or ""), required.
struct F {
    std::string name;
    std::string title;
    std::optional<std::string> value;
    std::string selected;
    std::string variable;
    bool required;
};

// An empty selected or variable is left unset rather than stored as an empty string, since the
// parse test compares whole fields. The default is copied as it is, because no default and an
// empty default differ: P(&FILE) has none, while KW() has "".
FormField field_of(const F& f) {
    FormField out;
    out.name = f.name;
    out.title = f.title;
    out.value = f.value;
    if (!f.selected.empty()) out.selected = f.selected;
    if (!f.variable.empty()) out.variable = f.variable;
    out.required = f.required;
    return out;
}

// With ok false, cmd_or_error is the expected message and fields is not looked at.
struct ParseCase {
    std::string text;
    std::string cmd_or_error;  // the rewritten template, or the message
    std::vector<F> fields;
    bool ok = true;
};

// Literals turn into fields that keep the literal as default and take the keyword's name, or
// PARAMETER when there is no keyword. OPTION(*EVENTF) becomes OPTION(&OPTION) with default
// *EVENTF. A reference keeps its own name even when a literal before it wants the same one: in X
// PGM(A) P(&PGM) the literal becomes PGM_2. Repeated references get their own fields as well, so a
// second &L becomes &L_2.
TEST(CommandForm, TemplatesParseIntoRewrittenTextAndFields) {
    // Long enough to show that a big literal reaches the default whole, without being cut or
    // refused.
    const std::string sixteen_k(16000, 'x');
    // Quotes around a lone reference are dropped, as in TEXT('&T'), but stay when other text
    // shares the string. An ampersand with no name after it is plain text, so A&1 is a literal.
    // CMD(...) in upper case holds a nested command whose name stays fixed, while lower-case
    // cmd(DSPLIB) is an ordinary parameter with a default. An empty value makes its field
    // optional. &ENV.X and &env.x both read variable X, yet remain two fields.
    const std::vector<ParseCase> cases = {
        {"DSPLIB", "DSPLIB", {}},
        {"  DSPLIB   ", "  DSPLIB   ", {}},
        // The name ends where CL's blank space starts, as the values' reader
        // and the host's have it: another space (a vertical tab, a no-break
        // space) glued into the name makes no name.
        {"CRTL\vIB LIB(&NAME)", "Expected a fixed CL command name", {}, false},
        {"CRTL\xC2\xA0IB LIB(&NAME)", "Expected a fixed CL command name", {}, false},
        {"\xC2\xA0DSPLIB", "Expected a fixed CL command name", {}, false},
        {"\f\tDSPLIB\rX", "\f\tDSPLIB\r&PARAMETER", {{"PARAMETER", "Parameter", "X", "", "", true}}},
        {"CALL PGM(&L/&N)",
         "CALL PGM(&L/&N)",
         {{"L", "PGM(L)", std::nullopt, "PDM_LIB", "", true}, {"N", "PGM(N)", std::nullopt, "OBJ", "", true}}},
        {"CHGCMDDFT X OPTION(*EVENTF) PARM('A B')",
         "CHGCMDDFT &PARAMETER OPTION(&OPTION) PARM(&PARM)",
         {{"PARAMETER", "Parameter", "X", "", "", true},
          {"OPTION", "OPTION", "*EVENTF", "", "", true},
          {"PARM", "PARM", "A B", "", "", true}}},
        {"CHGOBJD TEXT('&T')", "CHGOBJD TEXT(&T)", {{"T", "TEXT(T)", std::nullopt, "PDM_TYPE", "", true}}},
        {"CHGOBJD TEXT('Type &T here')",
         "CHGOBJD TEXT('Type &T here')",
         {{"T", "TEXT(T)", std::nullopt, "PDM_TYPE", "", true}}},
        {"X KW()", "X KW(&KW)", {{"KW", "KW", "", "", "", false}}},
        {"X KW('')", "X KW(&KW)", {{"KW", "KW", "", "", "", false}}},
        {"SBMJOB CMD(CALL PGM(&L))", "SBMJOB CMD(CALL PGM(&L))",
         {{"L", "PGM(L)", std::nullopt, "PDM_LIB", "", true}}},
        {"SBMJOB CMD(DSPLIB)", "SBMJOB CMD(DSPLIB)", {}},
        {"SBMJOB cmd(DSPLIB)", "SBMJOB cmd(&CMD)", {{"CMD", "cmd", "DSPLIB", "", "", true}}},
        {"X 'It''s'", "X &PARAMETER", {{"PARAMETER", "Parameter", "It's", "", "", true}}},
        {"X &ENV.X &env.x", "X &ENV_X &ENV_X_2",
         {{"ENV_X", "Parameter(ENV.X)", std::nullopt, "", "X", true},
          {"ENV_X_2", "Parameter(env.x)", std::nullopt, "", "X", true}}},
        {"X A&1 &", "X &PARAMETER &PARAMETER_2",
         {{"PARAMETER", "Parameter", "A&1", "", "", true}, {"PARAMETER_2", "Parameter (2)", "&", "", "", true}}},
        {"CRTX SRCFILE(&l)", "CRTX SRCFILE(&L)", {{"L", "SRCFILE(l)", std::nullopt, "PDM_LIB", "", true}}},
        {"X P(&SELECTED.lib)", "X P(&SELECTED_LIB)",
         {{"SELECTED_LIB", "P(SELECTED.lib)", std::nullopt, "LIB", "", true}}},
        {"X P(&ENV.home)", "X P(&ENV_HOME)", {{"ENV_HOME", "P(ENV.home)", std::nullopt, "", "HOME", true}}},
        {"X P(&IFS.ext)", "X P(&IFS_EXT)", {{"IFS_EXT", "P(IFS.ext)", std::nullopt, "IFS_EXT", "", false}}},
        {"X P(&FILE)", "X P(&FILE)", {{"FILE", "P(FILE)", std::nullopt, "IFS_PATH", "", true}}},
        {"X P(&member)", "X P(&MEMBER)", {{"MEMBER", "P(member)", std::nullopt, "MEMBER", "", true}}},
        {"X SRCFILE(&L) SRCFILE(&L)", "X SRCFILE(&L) SRCFILE(&L_2)",
         {{"L", "SRCFILE(L)", std::nullopt, "PDM_LIB", "", true},
          {"L_2", "SRCFILE(L) (2)", std::nullopt, "PDM_LIB", "", true}}},
        {"X PGM(A) P(&PGM)", "X PGM(&PGM_2) P(&PGM)",
         {{"PGM_2", "PGM (2)", "A", "", "", true}, {"PGM", "P(PGM)", std::nullopt, "", "PGM", true}}},
        {"X A B", "X &PARAMETER &PARAMETER_2",
         {{"PARAMETER", "Parameter", "A", "", "", true}, {"PARAMETER_2", "Parameter (2)", "B", "", "", true}}},
        {"X KW1(A)KW2(B)", "X KW1(&KW1)KW2(&KW2)",
         {{"KW1", "KW1", "A", "", "", true}, {"KW2", "KW2", "B", "", "", true}}},
        {"X P(Q/&N)", "X P(&P/&N)", {{"P", "P", "Q", "", "", true}, {"N", "P(N)", std::nullopt, "OBJ", "", true}}},
        {"X P('" + sixteen_k + "')", "X P(&P)", {{"P", "P", sixteen_k, "", "", true}}},
        // Refusals, in the order the parser checks them.
        {"", "Expected a fixed CL command name", {}, false},
        {"   ", "Expected a fixed CL command name", {}, false},
        {"&CMD X", "Expected a fixed CL command name", {}, false},
        {"'DSPLIB'", "Expected a fixed CL command name", {}, false},
        {"X P('&ENV.1X')", "Expected a variable name after &ENV.", {}, false},
        {"X P(&ifs.)", "Expected a variable name after &IFS.", {}, false},
        {"X ABC)DEF", "Unexpected closing parenthesis in cmd", {}, false},
        {"X '", "Unclosed CL string in cmd", {}, false},
        {"X 'abc", "Unclosed CL string in cmd", {}, false},
        {"X TEXT('abc)", "Unclosed parameter or CL string in cmd", {}, false},
        {"X TEXT(abc", "Unclosed parameter or CL string in cmd", {}, false},
        {"X K-W(1)", "Invalid parameter keyword", {}, false},
        {"X P(&SELECTED.foo)", "Unknown selection field SELECTED.foo", {}, false},
        {"X P(&IFS.FILE)", "Unknown IFS field IFS.FILE", {}, false},
        {"X P(&ENV.L)", "ENV.L uses a reserved command variable name", {}, false},
        {"X P(&env.pdm_lib)", "env.pdm_lib uses a reserved command variable name", {}, false},
        {"X P(&ENV_X) Q(&ENV.X)", "Conflicting variable ENV.X", {}, false},
    };
    for (const ParseCase& c : cases) {
        // Cut to 80 characters so that the 16000-character case does not flood a failure report.
        SCOPED_TRACE(c.text.substr(0, 80));
        auto form = parse_command_template(c.text);
        if (!c.ok) {
            // ASSERT leaves the test before error() is read from a result that holds a value. It
            // also skips the remaining cases, whereas a failed EXPECT lets them run.
            ASSERT_FALSE(form.has_value());
            EXPECT_EQ(form.error(), c.cmd_or_error);
            continue;
        }
        ASSERT_TRUE(form.has_value()) << form.error();
        EXPECT_EQ(form->cmd, c.cmd_or_error);
        std::vector<FormField> expected;
        for (const F& f : c.fields) expected.push_back(field_of(f));
        // Compared as vectors, so the order of the fields counts: they are expected in the order
        // their references stand in the rewritten text.
        EXPECT_EQ(form->fields, expected);
    }
}

// Depth 2 gives "X P(P(V))": each level adds one group, and the single value sits in the
// innermost.
std::string nested(std::size_t depth) {
    std::string text = "X ";
    for (std::size_t i = 0; i < depth; ++i) text += "P(";
    text += "V";
    for (std::size_t i = 0; i < depth; ++i) text += ")";
    return text;
}

// Count 3 gives "X V V V". Each V is a positional literal and so makes one field.
std::string values(std::size_t count) {
    std::string text = "X";
    for (std::size_t i = 0; i < count; ++i) text += " V";
    return text;
}

TEST(CommandForm, NestingAndValueLimitsStopAtTheirEdge) {
    // Depth 0 is the top level: 32 groups inside it parse, 33 do not.
    EXPECT_TRUE(parse_command_template(nested(32)).has_value());
    // Both limits are tried on each side of the edge, so an off-by-one in either direction fails
    // here.
    EXPECT_EQ(parse_command_template(nested(33)).error(), "Command parameters are nested too deeply");
    EXPECT_EQ(parse_command_template(values(64)).value().fields.size(), 64u);
    EXPECT_EQ(parse_command_template(values(65)).error(), "Too many command parameter values");
    // A 65th field made while rewriting: 64 values, one of them with two references.
    std::string text = "X P(&A&B)";
    // P(&A&B) is one value with two fields. With 63 more literals that makes 64 values but 65
    // fields, so a check on values alone would let it through.
    for (int i = 0; i < 63; ++i) text += " V";
    EXPECT_EQ(parse_command_template(text).error(), "Too many command parameter values");
}

// The length covers a prefix and its dot only for known prefixes with a name behind them.
// ENV.home_dir is 3 + 1 + 8 = 12, but "ENV." stops at 3 and "MY.x" at 2. A second dot ends the
// name, so selected.lib.x also gives 12, and a leading digit gives 0.
TEST(CommandForm, VariableNamesAndPredicates) {
    EXPECT_EQ(variable_name_length("lib2x rest"), 5u);
    EXPECT_EQ(variable_name_length("ENV.home_dir)"), 12u);
    EXPECT_EQ(variable_name_length("ENV."), 3u);
    EXPECT_EQ(variable_name_length("MY.x"), 2u);
    EXPECT_EQ(variable_name_length("1A"), 0u);
    EXPECT_EQ(variable_name_length("selected.lib.x"), 12u);
    // Selection names match in either case, but the bare prefix SELECTED is not one of them.
    EXPECT_TRUE(is_selection_variable("l"));
    EXPECT_TRUE(is_selection_variable("Pdm_Lib"));
    EXPECT_TRUE(is_selection_variable("ifs_ext"));
    EXPECT_FALSE(is_selection_variable("SELECTED"));
    EXPECT_FALSE(is_selection_variable(""));
    // Unlike the selection check, this one is case-sensitive. L is not reserved here although the
    // parser refuses &ENV.L, so this predicate alone does not decide that refusal.
    EXPECT_TRUE(is_reserved_variable("MEMBER"));
    EXPECT_FALSE(is_reserved_variable("member"));
    EXPECT_FALSE(is_reserved_variable("L"));
}

// With ok false, result holds the expected error message instead of the rendered command.
struct RenderCase {
    std::string cmd;
    Values arguments;
    std::string result;
    bool ok = true;
};

TEST(CommandForm, RenderingQuotesAsClNeeds) {
    // Serves the &SELECTED. references. An argument stored under the reference's exact spelling
    // wins over it: selected.LIB given as Z renders Z, not QGPL.
    const Values selection{{"LIB", "QGPL"}, {"MEMBER", "M1"}};
    // Names, numbers and words such as *LIBL go in bare, while a value with a blank, an
    // apostrophe, a slash or a second decimal point is quoted. A slash written in the template
    // does not force quotes: &LIB/&OBJ gives MYLIB/X, but 'MY LIB/X' once one part needs them.
    // Inside a string that is already quoted no new quotes are added, only apostrophes doubled.
    // Control characters are refused rather than quoted, including U+0085, which is two bytes in
    // UTF-8.
    const std::vector<RenderCase> cases = {
        {"X P(&V)", {{"V", "*LIBL"}}, "X P(*LIBL)"},
        {"X P(&V)", {{"V", "QGPL"}}, "X P(QGPL)"},
        {"X P(&V)", {{"V", "42"}}, "X P(42)"},
        {"X P(&V)", {{"V", "3.25"}}, "X P(3.25)"},
        {"X P(&V)", {{"V", ".5"}}, "X P(.5)"},
        {"X P(&V)", {{"V", "-3.5"}}, "X P(-3.5)"},
        {"X P(&V)", {{"V", "1e-5"}}, "X P(1e-5)"},
        {"X P(&V)", {{"V", "MY_FILE"}}, "X P(MY_FILE)"},
        {"X P(&V)", {{"V", "inf"}}, "X P(inf)"},
        {"X P(&V)", {{"V", "A B"}}, "X P('A B')"},
        {"X P(&V)", {{"V", "O'Brien"}}, "X P('O''Brien')"},
        {"X P(&V)", {{"V", "QGPL/QCLSRC"}}, "X P('QGPL/QCLSRC')"},
        {"X P(&V)", {{"V", "1.2.3"}}, "X P('1.2.3')"},
        {"X P(&V)", {{"V", ""}}, "X P('')"},
        {"X P('Hello &V')", {{"V", "It's"}}, "X P('Hello It''s')"},
        {"X P('It''s &V')", {{"V", "a b"}}, "X P('It''s a b')"},
        {"X P(&&V)", {{"V", "A"}}, "X P(&A)"},
        {"X P(&1) &", {}, "X P(&1) &"},
        {"X P(&SELECTED.LIB/&SELECTED.MEMBER)", {}, "X P(QGPL/M1)"},
        // A reference glued to more of a word is quoted with the whole word,
        // which stays one value.
        {"DSPOBJD &LIB/&OBJ", {{"LIB", "MY LIB"}, {"OBJ", "X"}}, "DSPOBJD 'MY LIB/X'"},
        {"DSPOBJD &LIB/&OBJ", {{"LIB", "MYLIB"}, {"OBJ", "X"}}, "DSPOBJD MYLIB/X"},
        {"DSPOBJD OBJ(*LIBL/&OBJ)", {{"OBJ", "O'B"}}, "DSPOBJD OBJ('*LIBL/O''B')"},
        {"X P(A&V) Q(&W)", {{"V", "b c"}, {"W", "d"}}, "X P('Ab c') Q(d)"},
        {"X P(&selected.LIB)", {{"selected.LIB", "Z"}}, "X P(Z)"},
        {"X P(&V)", {}, "Missing argument V", false},
        {"X P(&SELECTED.OBJ)", {}, "Missing argument SELECTED.OBJ", false},
        {"X P(&V)", {{"V", "a\tb"}}, "Control characters are not allowed in arguments", false},
        {"X P(&V)", {{"V", "a\nb"}}, "Control characters are not allowed in arguments", false},
        {"X P(&V)", {{"V", "a\xC2\x85"}}, "Control characters are not allowed in arguments", false},
        {"X P('&V)", {{"V", "a"}}, "Unclosed CL string in cmd", false},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(c.cmd);
        auto rendered = render_command(c.cmd, selection, c.arguments);
        if (c.ok) {
            ASSERT_TRUE(rendered.has_value()) << rendered.error();
            EXPECT_EQ(*rendered, c.result);
        } else {
            // Prints the text that was rendered by mistake, which shows what the renderer let
            // through.
            ASSERT_FALSE(rendered.has_value()) << *rendered;
            EXPECT_EQ(rendered.error(), c.result);
        }
    }
}

TEST(CommandForm, RenderingWithTheSelectionAloneAndValidation) {
    const Values selection{{"LIB", "QGPL"}};
    // With no arguments to draw on, a plain reference counts as empty: '' when it stands alone,
    // nothing inside a quoted string. A missing &SELECTED. field is still an error, as the next
    // check shows.
    EXPECT_EQ(render_with_selection("X A(&A) B('&B x')", selection).value(), "X A('') B(' x')");
    EXPECT_EQ(render_with_selection("X M(&SELECTED.MEMBER)", selection).error(), "Missing argument SELECTED.MEMBER");
    EXPECT_EQ(render_with_selection("X M(&SELECTED.LIB)", selection).value(), "X M(QGPL)");

    const auto form = parse_command_template("X P(&SELECTED.LIB) Q(&LIB) R(V)").value();
    // The parser's own output must validate against the fields it came with, including the
    // rewritten selection reference.
    EXPECT_TRUE(validate_cmd(form.cmd, form.fields).has_value());
    // A known selection field needs no entry in the field list; an unknown one such as FOO is
    // reported as a missing argument.
    EXPECT_TRUE(validate_cmd("X &SELECTED.LIB", {}).has_value());
    EXPECT_EQ(validate_cmd("X &SELECTED.FOO", {}).error(), "Missing argument SELECTED.FOO");
    FormField lib;
    lib.name = "LIB";
    // Field names match by exact case, so a field LIB does not serve &lib.
    EXPECT_EQ(validate_cmd("X &lib", {lib}).error(), "Missing argument lib");
    EXPECT_TRUE(validate_cmd("X &LIB", {lib}).has_value());
    EXPECT_EQ(validate_cmd("X 'open", {}).error(), "Unclosed CL string in cmd");
    // Every apostrophe is doubled, even those that already form a pair: three go in and six come
    // out. Escaping text twice therefore changes it.
    EXPECT_EQ(escape_cl_string("a'b''"), "a''b''''");
}

TEST(CommandForm, AParsedTemplateRendersBackWithItsDefaults) {
    const auto form = parse_command_template("CRTBNDRPG PGM(&L/&N) SRCFILE(&L/QRPGLESRC) TEXT('x y') DBGVIEW(*SOURCE)");
    ASSERT_TRUE(form.has_value()) << form.error();
    Values arguments;
    // Fields made from literals carry their defaults; the references have none and take MYLIB. The
    // second &L is a field of its own, so it needs its own entry in the map.
    for (const FormField& f : form->fields) arguments[f.name] = f.value.value_or("MYLIB");
    // The default of TEXT is x y without quotes, so the quotes in the result come from the
    // renderer. The selection is empty because no &SELECTED. reference occurs.
    EXPECT_EQ(render_command(form->cmd, {}, arguments).value(),
              "CRTBNDRPG PGM(MYLIB/MYLIB) SRCFILE(MYLIB/QRPGLESRC) TEXT('x y') DBGVIEW(*SOURCE)");
}

TEST(CommandForm, AnArgumentWritesAllSevenMembers) {
    Argument argument{.name = "LIB", .title = "PGM(L)", .value = "Q", .required = true};
    // Comparing the serialized text fixes the order of the members as well as their values. An
    // argument without options still writes an empty array, and text is the type when none is set.
    EXPECT_EQ(boost::json::serialize(argument.serialize()),
              R"J({"name":"LIB","title":"PGM(L)","required":true,"value":"Q","readOnly":false,"type":"text","options":[]})J");
    argument.type = ArgumentType::Select;
    argument.options = {"A", "B"};
    EXPECT_EQ(argument.serialize().at("type").as_string(), "select");
    EXPECT_EQ(argument.serialize().at("options").as_array().size(), 2u);
}

}  // namespace
}  // namespace command_form
