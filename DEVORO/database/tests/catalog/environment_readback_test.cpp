// What the environment set-up sends and accepts: the CL command, the setting
// receipts, the library-list read-back and its comparison with the request.

#include "DEVORO/database/src/sql/environment/readback.hpp"

#include <gtest/gtest.h>

namespace devoro::sql::environment {
namespace {

SqlValue text(std::string t) { return SqlValue::of_text(SqlValue::Kind::Text, std::move(t)); }
SqlValue int32(std::int64_t v) { return SqlValue::of_integer(SqlValue::Kind::Int32, v); }

// The SQL name is the third cell but the last argument, so that it can default to null.
std::vector<SqlValue> lib(std::int64_t ordinal, std::string system, std::string type, SqlValue sql = SqlValue::null()) {
    return {int32(ordinal), text(std::move(system)), std::move(sql), text(std::move(type))};
}

TEST(EnvironmentReadback, LibraryListCommand) {
    using L = std::vector<std::string>;
    struct Case {
        SqlEnvironmentSettings settings;
        // Without a value no command is to be sent at all.
        std::optional<std::string> command;
    };
    // An unset list and an empty one differ: unset leaves the list alone with *SAME, empty clears
    // it with *NONE. Setting only one of the two parts therefore names the other as *SAME. The
    // default schema has no part in this command, so a request with nothing else gives none.
    const Case cases[] = {
        {{}, std::nullopt},
        {{.default_schema = "S"}, std::nullopt},
        {{.library_list = L{}}, "QSYS/CHGLIBL LIBL(*NONE) CURLIB(*SAME)"},
        {{.library_list = L{"A", "B"}}, "QSYS/CHGLIBL LIBL(A B) CURLIB(*SAME)"},
        {{.current_library = "*CRTDFT"}, "QSYS/CHGLIBL LIBL(*SAME) CURLIB(*CRTDFT)"},
        {{.current_library = "CUR", .library_list = L{"X"}}, "QSYS/CHGLIBL LIBL(X) CURLIB(CUR)"},
    };
    for (const auto& c : cases) EXPECT_EQ(library_list_spec(c.settings), c.command);
    // The command becomes an SQL string literal, so each apostrophe in it is doubled; the schema
    // below is a delimited identifier, where the double quote is doubled instead.
    EXPECT_EQ(qcmdexc_statement("A 'B' C"), "CALL QSYS2.QCMDEXC('A ''B'' C')");
    EXPECT_EQ(set_schema_statement("MY\"SCHEMA"), "SET CURRENT SCHEMA = \"MY\"\"SCHEMA\"");
    // The lengths pin the two fixed statement texts: adding or dropping even one blank fails here,
    // and the number must change with the text.
    EXPECT_EQ(kSchemaReadback.size(), 76u);
    EXPECT_EQ(kLibraryListReadback.size(), 214u);
}

TEST(EnvironmentReadback, SettingReceipts) {
    struct Case {
        SqlDiagnostic d;
        std::optional<ErrorCategory> category;
    };
    // SQLCODE 0 is accepted only if the other fields agree with it; a state of 01000 or an error
    // class beside it is a contradiction and gives Protocol. The same state without an SQLCODE
    // gives Unsupported, so an unset code must stay distinct from 0. Positive codes such as 100
    // and 462 are refused as well, so a setting that ended with a warning does not count as made.
    // A negative code gives Data.
    const Case cases[] = {
        {{}, std::nullopt},
        {{.sqlcode = 0, .sqlstate = "00000"}, std::nullopt},
        {{.sqlcode = 0, .sqlstate = "01000"}, ErrorCategory::Protocol},
        {{.error_class = 2, .return_code = -204, .sqlcode = 0, .sqlstate = "01000"}, ErrorCategory::Protocol},
        {{.sqlcode = 100}, ErrorCategory::Unsupported},
        {{.sqlcode = 462, .sqlstate = "01H52"}, ErrorCategory::Unsupported},
        {{.sqlstate = "01000"}, ErrorCategory::Unsupported},
        {{.error_class = 2, .return_code = -204, .sqlcode = -204, .sqlstate = "42704"}, ErrorCategory::Data},
    };
    for (const auto& c : cases) {
        auto r = check_setting_status(c.d);
        ASSERT_EQ(r.has_value(), !c.category);
        // An accepted receipt holds no error, so the checks below must not be reached.
        if (!c.category) continue;
        EXPECT_EQ(r.error().category(), *c.category);
        if (*c.category == ErrorCategory::Protocol) {
            EXPECT_EQ(r.error().display(), "contradictory SQL environment setting receipt");
        } else {
            // The server's diagnostic travels whole as the source of the error, so a caller can
            // still read the SQLCODE and state behind the category.
            const auto* carried = r.error().source()->as<SqlDiagnosticError>();
            ASSERT_NE(carried, nullptr);
            EXPECT_EQ(carried->diagnostic(), c.d);
        }
    }
}

TEST(EnvironmentReadback, LibraryListRows) {
    using Rows = std::vector<std::vector<SqlValue>>;
    struct Case {
        const char* what;
        Rows rows;
        std::string error;
    };
    // The message tells which check refused the row. Ordinals -1 and 65536 are out of range, while
    // 0 is within range but fails the order check, as does a repeated 2. System names have at most
    // 10 characters and must not be blank. Part names are matched exactly, so "user" fails, and
    // CURRENT may occur once. The SQL name may be null, but if present it must be non-blank text.
    const Case cases[] = {
        {"empty", {}, "empty full library-list readback"},
        {"three cells", {{int32(1), text("QSYS"), text("SYSTEM")}}, "invalid library-list readback row"},
        {"ordinal as text",
         {{text("1"), text("QSYS"), SqlValue::null(), text("SYSTEM")}},
         "invalid library-list readback row"},
        {"negative ordinal", {lib(-1, "QSYS", "SYSTEM")}, "invalid library-list ordinal"},
        {"ordinal too large", {lib(65536, "QSYS", "SYSTEM")}, "invalid library-list ordinal"},
        {"ordinal zero", {lib(0, "QSYS", "SYSTEM")}, "invalid library-list order/name"},
        {"repeated ordinal",
         {lib(1, "A", "USER"), lib(2, "B", "USER"), lib(2, "C", "USER")},
         "invalid library-list order/name"},
        {"blank name", {lib(1, "   ", "USER")}, "invalid library-list order/name"},
        {"eleven characters", {lib(1, "ABCDEFGHIJK", "USER")}, "invalid library-list order/name"},
        {"lower-case type", {lib(1, "A", "user")}, "invalid library-list part"},
        {"two current", {lib(1, "A", "CURRENT"), lib(2, "B", "CURRENT")}, "invalid library-list part"},
        {"sql name blank", {lib(1, "A", "USER", text(" "))}, "invalid nullable SQL library mapping"},
        {"sql name integer", {lib(1, "A", "USER", int32(3))}, "invalid nullable SQL library mapping"},
    };
    for (const auto& c : cases) {
        auto r = check_library_list_readback(c.rows);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().category(), ErrorCategory::Data) << c.what;
        EXPECT_EQ(r.error().display(), c.error) << c.what;
    }
    // Ordinals need only rise, so 1, 3, 7 and 65535 pass. The last row sits on two limits at once,
    // the highest ordinal and a system name of 10 characters, and its SQL name may be longer and
    // contain blanks.
    auto ok = check_library_list_readback({lib(1, "QSYS", "SYSTEM", text("QSYS")), lib(3, "QGPL", "PRODUCT"),
                                           lib(7, "CUR", "CURRENT"),
                                           lib(65535, "ABCDEFGHIJ", "USER", text("A long SQL name"))});
    ASSERT_TRUE(ok) << ok.error().display();
    ASSERT_EQ(ok->size(), 4u);
    // A null SQL name becomes an empty optional, not an empty string.
    EXPECT_EQ((*ok)[2], (SqlLibraryListEntry{"CUR", std::nullopt, 7, LibraryListPart::Current}));
    EXPECT_EQ((*ok)[3].sql_name, "A long SQL name");
    // The largest ordinal must survive the conversion; a signed 16-bit field could not hold it.
    EXPECT_EQ((*ok)[3].ordinal, 65535);
}

TEST(EnvironmentReadback, SchemaRow) {
    using Rows = std::vector<std::vector<SqlValue>>;
    // There must be exactly one row with one text cell. The cardinality message covers the number
    // of rows only; a single row with two cells counts as an invalid read-back.
    EXPECT_EQ(*check_schema_readback(Rows{{text("MYLIB")}}), "MYLIB");
    EXPECT_EQ(check_schema_readback(Rows{}).error().display(), "SQL schema readback cardinality mismatch");
    EXPECT_EQ(check_schema_readback(Rows{{text("A")}, {text("B")}}).error().display(),
              "SQL schema readback cardinality mismatch");
    for (const Rows& rows : {Rows{{SqlValue::null()}}, Rows{{text("A"), text("B")}}, Rows{{text("A\nB")}},
                             Rows{{text(std::string(129, 'x'))}}})
        EXPECT_EQ(check_schema_readback(rows).error().display(), "invalid SQL schema readback");
}

TEST(EnvironmentReadback, BoundedNames) {
    EXPECT_TRUE(is_bounded_name(std::string(128, 'x')));
    std::string wide;
    // The limit counts characters, not bytes: 128 euro signs pass although they take 384 bytes.
    for (int i = 0; i < 128; ++i) wide += "\xE2\x82\xAC";  // 128 characters in 384 bytes
    EXPECT_TRUE(is_bounded_name(wide));
    EXPECT_FALSE(is_bounded_name(std::string(129, 'x')));
    EXPECT_FALSE(is_bounded_name("   "));
    // Blank means more than ASCII spaces, so a name made only of this three-byte character is
    // refused too.
    EXPECT_FALSE(is_bounded_name("\xE3\x80\x80"));  // ideographic space only
    EXPECT_FALSE(is_bounded_name("a\nb"));
    EXPECT_FALSE(is_bounded_name("a\rb"));
    // The length of 3 keeps the NUL in the string; without it the literal would end after "a",
    // which is a valid name.
    EXPECT_FALSE(is_bounded_name(std::string("a\0b", 3)));
    EXPECT_FALSE(is_bounded_name(""));
}

TEST(EnvironmentReadback, ComparisonWithTheRequest) {
    using L = std::vector<std::string>;
    const std::vector<SqlLibraryListEntry> libraries{{"QSYS", std::nullopt, 1, LibraryListPart::System},
                                                     {"CUR", std::nullopt, 2, LibraryListPart::Current},
                                                     {"A", std::nullopt, 3, LibraryListPart::User},
                                                     {"B", std::nullopt, 4, LibraryListPart::User}};
    // A list with neither a current library nor USER entries, the state that *CRTDFT and an empty
    // requested list must read back as.
    const std::vector<SqlLibraryListEntry> bare{{"QSYS", std::nullopt, 1, LibraryListPart::System}};
    struct Case {
        SqlEnvironmentSettings settings;
        // Points at one of the two lists above, which outlive the cases.
        const std::vector<SqlLibraryListEntry>* libraries;
        bool ok;
    };
    // Only what was requested is compared, so empty settings accept any read-back. A requested
    // list must equal the USER entries in full and in order: A, B passes, while B, A or A alone
    // fails. System and current entries do not count towards it. Letters must match exactly, so
    // "cur" does not match CUR; library names need the folding of normalize_settings beforehand.
    const Case cases[] = {
        {{}, &libraries, true},
        {{.library_list = L{"A", "B"}}, &libraries, true},
        {{.library_list = L{"B", "A"}}, &libraries, false},
        {{.library_list = L{"A"}}, &libraries, false},
        {{.library_list = L{"A", "B", "C"}}, &libraries, false},
        {{.library_list = L{}}, &libraries, false},
        {{.library_list = L{}}, &bare, true},
        {{.current_library = "CUR"}, &libraries, true},
        {{.current_library = "cur"}, &libraries, false},
        {{.current_library = "*CRTDFT"}, &libraries, false},
        {{.current_library = "*CRTDFT"}, &bare, true},
        {{.current_library = "CUR"}, &bare, false},
        {{.default_schema = "My \"S\""}, &libraries, true},
        {{.default_schema = "MY \"S\""}, &libraries, false},
    };
    for (const auto& c : cases) {
        auto r = check_settings_readback(c.settings, "My \"S\"", *c.libraries);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().display(), "SQL environment readback differs from requested settings");
        }
    }
}

}  // namespace
}  // namespace devoro::sql::environment

namespace devoro::sql::environment {
namespace {

TEST(EnvironmentSettings, LibraryNames) {
    struct Case {
        std::string text;
        // The folded name, or no value where the text must be refused.
        std::optional<std::string> name;
    };
    // Letters are folded to upper case. The first character may be a letter, #, $ or @; digits,
    // underscore and period are accepted only after it, so "_LIB" fails while "#Lib_1.x" passes.
    // Ten characters pass and eleven do not. Quoted names are refused, not stripped, and so are
    // names with letters outside ASCII.
    const Case cases[] = {
        {"app", "APP"},
        {"#Lib_1.x", "#LIB_1.X"},
        {"$A", "$A"},
        {"@", "@"},
        {"ABCDEFGHIJ", "ABCDEFGHIJ"},
        {"ABCDEFGHIJK", std::nullopt},
        {"", std::nullopt},
        {"1LIB", std::nullopt},
        {"_LIB", std::nullopt},
        {"A B", std::nullopt},
        {"\"APP\"", std::nullopt},
        {"*LIBL", std::nullopt},
        {"\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = job_library_name(c.text);
        ASSERT_EQ(r.has_value(), c.name.has_value()) << c.text;
        if (r) {
            EXPECT_EQ(*r, *c.name);
        } else {
            EXPECT_EQ(r.error().display(), "invalid unquoted SQL job library name");
            EXPECT_EQ(r.error().category(), ErrorCategory::InvalidInput);
        }
    }
}

TEST(EnvironmentSettings, Normalised) {
    using L = std::vector<std::string>;
    // Library names and *crtdft are folded, but the schema keeps its case and its blank, since it
    // is later sent as a delimited identifier.
    auto ok = normalize_settings({.current_library = "*crtdft", .library_list = L{"a", "b"}, .default_schema = "my s"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (SqlEnvironmentSettings{
                       .current_library = "*CRTDFT", .library_list = L{"A", "B"}, .default_schema = "my s"}));
    EXPECT_EQ(*normalize_settings({.current_library = "cur"}), (SqlEnvironmentSettings{.current_library = "CUR"}));
    // An empty list must stay an empty list. If it turned into an unset one, the command would say
    // LIBL(*SAME) and keep the old libraries instead of clearing them.
    EXPECT_EQ(*normalize_settings({.library_list = L{}}), (SqlEnvironmentSettings{.library_list = L{}}));
    EXPECT_EQ(*normalize_settings({}), SqlEnvironmentSettings{});

    struct Case {
        SqlEnvironmentSettings settings;
        std::string error;
    };
    // The 251 entries are all equal, yet the limit is reported, so the count is checked before
    // duplicates. Duplicates are found after folding, which makes "APP" and "app" the same entry.
    // Of the special values, *LIBL is refused as a current library although *CRTDFT is accepted.
    const Case cases[] = {
        {{.library_list = L(251, "A")}, "SQL USER library list exceeds 250 entries"},
        {{.library_list = L{"APP", "app"}}, "duplicate SQL USER library-list entry"},
        {{.library_list = L{"APP", "1X"}}, "invalid unquoted SQL job library name"},
        {{.current_library = "*LIBL"}, "invalid unquoted SQL job library name"},
        {{.default_schema = "  "}, "invalid exact SQL default schema"},
        {{.default_schema = "A\nB"}, "invalid exact SQL default schema"},
    };
    for (const auto& c : cases) {
        auto r = normalize_settings(c.settings);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(r.error().category(), ErrorCategory::InvalidInput);
    }
    // Exactly 250 names, L0 to L249, sit on the limit. They must be distinct and valid, or another
    // check would refuse the list first.
    std::vector<std::string> many;
    for (int i = 0; i < 250; ++i) many.push_back("L" + std::to_string(i));
    EXPECT_TRUE(normalize_settings({.library_list = many}));
}

}  // namespace
}  // namespace devoro::sql::environment
