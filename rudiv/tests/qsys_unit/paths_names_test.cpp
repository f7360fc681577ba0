// QSYS path grammar, ZID i names, source types, write targets and generic names.

#include "rudiv/src/qsys/names.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/write_targets.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::qsys;

TEST(QsysPaths, RootAndPathTests) {
    struct Case {
        const char* path;
        bool qsys;
        bool root;
    } cases[] = {
        {"", false, false},
        {"/", false, false},
        {"QSYS", true, true},
        {"/qsys/", true, true},
        {"Qsys.Lib/X", true, false},
        {"QSYS2/X", false, false},
        {"/QSYS.LIBX/A", false, false},
        {"C:/QSYS.LIB/A", false, false},
        {"//qsys//", true, true},
        {"\\QSYS\\", true, true},
        {"/QSYS.LIB/A.LIB", true, false},
    };
    // Both prefix checks have to agree on each row. The first component is compared as a whole and
    // without regard to case, so QSYS2 and QSYS.LIBX fail, and so does a path whose first
    // component is a drive. Repeated separators and backslashes are accepted, and a path is the
    // root only when nothing but separators follows.
    for (const auto& c : cases) {
        EXPECT_EQ(is_qsys_path(c.path), c.qsys) << c.path;
        EXPECT_EQ(path_starts_in_qsys(c.path), c.qsys) << c.path;
        EXPECT_EQ(is_qsys_root_path(c.path), c.root) << c.path;
    }
}

// The extension is optional and matched without regard to case, but a different one is refused, as
// MYLIB.FILE is for .LIB. What remains is cut at the first dash or dot: A.B.LIB loses .LIB, then
// A.B becomes A. An empty name gives no result, and the case of the name is kept.
TEST(QsysPaths, TypedComponents) {
    struct Case {
        const char* component;
        const char* extension;
        std::optional<std::string> name;
    } cases[] = {
        {"MYLIB.LIB", ".LIB", "MYLIB"},
        {"mylib.lib", ".LIB", "mylib"},
        {"MYLIB", ".LIB", "MYLIB"},
        {"MYLIB-dev.LIB", ".LIB", "MYLIB"},
        {"A.B.LIB", ".LIB", "A"},
        {"MYLIB.FILE", ".LIB", std::nullopt},
        {".LIB", ".LIB", std::nullopt},
        {"-x.LIB", ".LIB", std::nullopt},
        {"-x", ".LIB", std::nullopt},
        {"QRPGLESRC.FILE", ".FILE", "QRPGLESRC"},
        {"QRPGLESRC.file", ".FILE", "QRPGLESRC"},
        {"QRPGLESRC", ".FILE", "QRPGLESRC"},
    };
    for (const auto& c : cases) EXPECT_EQ(split_typed_component(c.component, c.extension), c.name) << c.component;
}

TEST(QsysPaths, Parsers) {
    EXPECT_EQ(parse_library_path("/QSYS.LIB/MYLIB.LIB"), "MYLIB");
    EXPECT_EQ(library_object_identity("/QSYS.LIB/MYLIB.LIB"),
              (QsysObjectPath{"QSYS", "MYLIB", "LIB", "/QSYS.LIB/MYLIB.LIB"}));
    EXPECT_FALSE(parse_library_path("/QSYS.LIB/MYLIB.LIB/X"));
    EXPECT_EQ(parse_file_path("/qsys/mylib/qrpglesrc"), (QsysFilePath{"mylib", "qrpglesrc"}));
    // An untyped component below a library is taken as a FILE. The canonical path gets upper-case
    // suffixes, while the names keep the case they were given.
    EXPECT_EQ(parse_object_path("/qsys/mylib/qrpglesrc"),
              (QsysObjectPath{"mylib", "qrpglesrc", "FILE", "/QSYS.LIB/mylib.LIB/qrpglesrc.FILE"}));
    EXPECT_EQ(parse_object_path("/QSYS.LIB/MYLIB.LIB/PROG.pgm"),
              (QsysObjectPath{"MYLIB", "PROG", "PGM", "/QSYS.LIB/MYLIB.LIB/PROG.PGM"}));
    // The type comes from the text after the last dot, PGM, and only then is X-old.y cut down to
    // X.
    EXPECT_EQ(parse_object_path("/QSYS.LIB/MYLIB.LIB/X-old.y.PGM")->object, "X");
    // Neither a member nor a second library can stand directly below a library, whatever the case
    // of the suffix.
    EXPECT_FALSE(parse_object_path("/QSYS.LIB/MYLIB.LIB/X.MBR"));
    EXPECT_FALSE(parse_object_path("/QSYS.LIB/A.LIB/B.lib"));
    EXPECT_TRUE(parse_object_path("/QSYS.LIB/A.LIB/X.PGM"));
    EXPECT_FALSE(parse_file_path("/QSYS.LIB/A.LIB/X.PGM"));
    // The slug after the dash is dropped and the native path ends in .MBR, so the source type
    // RPGLE survives only in its own field, in upper case.
    EXPECT_EQ(parse_native_path("/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/HELLO-say-hello.rpgle"),
              (QsysMemberPath{"MYLIB", "QRPGLESRC", "HELLO", "/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", "RPGLE"}));
    // A member splits at its last dot, so A.B.CLLE keeps A.B, unlike a library name, which is cut
    // at its first. MBR, a bare trailing dot and no extension at all leave the source type unset.
    // National letters are mapped: Å becomes $ and Æ becomes #, which turns BLÅBÆR into BL$B#R.
    struct Member {
        const char* component;
        std::optional<std::string> member;
        std::optional<std::string> type;
    } members[] = {
        {"HELLO.MBR", "HELLO", std::nullopt},
        {"HELLO.mbr", "HELLO", std::nullopt},
        {"HELLO", "HELLO", std::nullopt},
        {"HELLO.", "HELLO", std::nullopt},
        {"A.B.CLLE", "A.B", "CLLE"},
        {".HELLO.RPGLE", std::nullopt, std::nullopt},
        {"-x.RPGLE", std::nullopt, std::nullopt},
        {"BLÅBÆR.TXT", "BL$B#R", "TXT"},
    };
    for (const auto& m : members) {
        auto parsed = parse_native_path(std::string("/QSYS.LIB/L.LIB/F.FILE/") + m.component);
        EXPECT_EQ(parsed.has_value(), m.member.has_value()) << m.component;
        // A refused component has no parsed value, so the fields are read only when both sides
        // hold one.
        if (parsed && m.member) {
            EXPECT_EQ(parsed->member, *m.member);
            EXPECT_EQ(parsed->source_type, m.type);
        }
    }
    // A native member path has exactly four components, and the second must be acceptable as a
    // library: A.FILE is not.
    EXPECT_FALSE(parse_native_path("/QSYS.LIB/L.LIB/F.FILE/A.MBR/B"));
    EXPECT_FALSE(parse_native_path("/QSYS.LIB/A.FILE/F.FILE/A.MBR"));
}

// Rewriting goes as far as the path can be understood. With a fifth component, C/D is no member
// and stays as written behind the typed library and file; .x has no member name and stays too. A
// path outside QSYS comes back unchanged, backslashes included.
TEST(QsysPaths, NativeSpelling) {
    struct Case {
        const char* path;
        const char* native;
    } cases[] = {
        {"/qsys/mylib/qrpglesrc/hello.rpgle", "/QSYS.LIB/mylib.LIB/qrpglesrc.FILE/hello.MBR"},
        {"/qsys", "/QSYS.LIB"},
        {"QSYS/MYLIB-dev", "/QSYS.LIB/MYLIB.LIB"},
        {"/QSYS.LIB/MYLIB.LIB/X.MBR", "/QSYS.LIB/MYLIB.LIB/X.MBR"},
        {"/QSYS/A/B/C/D", "/QSYS.LIB/A.LIB/B.FILE/C/D"},
        {"/QSYS.LIB/A.LIB/B.FILE/.x", "/QSYS.LIB/A.LIB/B.FILE/.x"},
        {"C:\\QSYS.LIB\\A.LIB", "C:\\QSYS.LIB\\A.LIB"},
        {"/home/x", "/home/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(native_path_for(c.path), c.native) << c.path;
}

TEST(QsysPaths, NationalLettersSlugsAndKinds) {
    EXPECT_EQ(map_national_name_characters("ØL"), "@L");
    EXPECT_EQ(map_national_name_characters("æ"), "#");
    // A letter without a mapping passes through, so the result can still be an invalid object
    // name.
    EXPECT_EQ(map_national_name_characters("é"), "é");
    // Blanks, dashes and underscores separate words, and a run of them gives one dash with none at
    // either end. Other punctuation vanishes without separating: A/B becomes ab, but the blanks in
    // A / B leave a-b. Lowering covers Unicode, including the final sigma in οδος, and text with
    // no letters or numbers has no slug.
    struct Slug {
        const char* text;
        std::optional<std::string> slug;
    } slugs[] = {
        {"Customer master - 2024", "customer-master-2024"},
        {"Order #12", "order-12"},
        {"A/B", "ab"},
        {"A / B", "a-b"},
        {"snake_case", "snake-case"},
        {"  leading and trailing  ", "leading-and-trailing"},
        {"ÆBLE Tærte", "æble-tærte"},
        {"ΟΔΟΣ ΚΑΙ", "οδος-και"},
        {"Ⅻ ½", "ⅻ-½"},
        {"***", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& s : slugs) EXPECT_EQ(slugify_title(s.text), s.slug) << s.text;
    // Only the .LIB suffix, in either case and even with nothing before it, gives 1. LIB without
    // its dot is an ordinary component and gives 3, like the empty one.
    EXPECT_EQ(component_kind("mylib.lib"), 1);
    EXPECT_EQ(component_kind(".LIB"), 1);
    EXPECT_EQ(component_kind("QRPGLESRC.FILE"), 3);
    EXPECT_EQ(component_kind("LIB"), 3);
    EXPECT_EQ(component_kind(""), 3);
}

TEST(QsysNames, NamesAndSourceTypes) {
    // Ten characters is the longest name accepted; the eleven of ABCDEFGHIJK are refused.
    // Validation does not map national letters, so LIBÆ fails here although path parsing would
    // turn such a letter into #.
    for (const char* ok : {"A", "ABCDEFGHIJ", "my_lib", "#LIB$@", "Q1"})
        EXPECT_TRUE(validate_object_name("library", ok)) << ok;
    for (const char* bad : {"", "ABCDEFGHIJK", "MY.LIB", "MY LIB", "LIBÆ"})
        EXPECT_EQ(validate_object_name("library", bad).error(), "invalid ZID i library name " + quote_literal(bad));
    // The library, file and member are all passed, but the first bad one is reported: M M is
    // invalid too and goes unmentioned.
    EXPECT_EQ(validate_member_names("B D", "F", "M M").error(), "invalid ZID i library name \"B D\"");
    // The explicit length of 8 carries the NUL and the b behind it into the string, which would
    // otherwise end at the NUL.
    EXPECT_EQ(quote_literal(std::string("a\"\\\t\r\n\0b", 8)), "\"a\\\"\\\\\\t\\r\\n\\0b\"");
    for (const char* ok : {"RPGLE", "rpgle", "RpgLe", "CLLE", "SQLRPGLE", "TXT", "TXT36", "C", "FILE"})
        EXPECT_TRUE(source_type_for(ok)) << ok;
    // These are well-formed names that the list does not hold, so the error suggests other types.
    // A malformed name, such as an empty one, one of eleven characters or one with a dot, gets the
    // shorter "invalid" error instead.
    for (const char* unsupported : {"H", "JSON", "RPG_LE", "SQL_RPG"})
        EXPECT_EQ(source_type_for(unsupported).error(),
                  "unsupported ZID i source type " + quote_literal(unsupported) +
                      "; use an extension that names a ZID i source type, such as RPGLE, SQLRPGLE, CLLE or TXT");
    EXPECT_EQ(source_type_for("").error(), "invalid ZID i source type name \"\"");
    EXPECT_EQ(source_type_for("SQLRPGLEXY1").error(), "invalid ZID i source type name \"SQLRPGLEXY1\"");
    EXPECT_EQ(source_type_for("R.PG").error(), "invalid ZID i source type name \"R.PG\"");
    // The continuation line of a friendly name is no entry.
    EXPECT_FALSE(source_type_for("STATEMENTS"));
}

TEST(QsysNames, SourceTypeListHoldsTheSeventyFourTypes) {
    const char* expected[] = {
        "BAS",      "BAS36", "BAS38",  "BASP",     "BASP38",  "C",         "CLE",     "CPP",        "CPPLE",  "CBL",
        "CBLLE",    "CBL36", "CBL38",  "CICSC",    "CICSCBL", "CICSCBLLE", "CICSMAP", "CICSSQLCBL", "CLD",    "CL",
        "CLLE",     "CLP",   "CLP38",  "CMD38",    "DSPF",    "DSPF36",    "DSPF38",  "FILE",       "FTN",    "ICFF",
        "LF",       "LF38",  "MENU",   "MNU",      "MNUCMD",  "MNUDDS",    "MNU36",   "MSGF",       "MSGF36", "OCL36",
        "PAS",      "PF",    "PF38",   "PGM",      "PLI",     "PLI38",     "PNLGRP",  "PRTF",       "PRTF38", "QRY38",
        "REXX",     "RMC",   "RPG",    "RPGLE",    "RPG36",   "RPG38",     "RPT",     "RPT36",      "RPT38",  "SAVF",
        "SPADCT",   "SQLC",  "SQLCPP", "SQLCPPLE", "SQLCBL",  "SQLCBLLE",  "SQLCLE",  "SQLFTN",     "SQLPLI", "SQLRPG",
        "SQLRPGLE", "TBL",   "TXT",    "TXT36"};
    std::vector<std::string> found;
    std::string_view doc = source_type_document();
    while (!doc.empty()) {
        // On the last line find returns npos: substr then takes all the remaining text, and doc is
        // set to empty so that the loop ends.
        auto lf = doc.find('\n');
        auto line = doc.substr(0, lf);
        doc = lf == std::string_view::npos ? std::string_view{} : doc.substr(lf + 1);
        auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        // A word that runs to the end of its line makes find_first_of return npos; npos minus
        // start is still a huge count, which substr clamps to the rest of the line.
        auto word = line.substr(start, line.find_first_of(" \t\r", start) - start);
        // A line counts as an entry when its first word is made of upper-case letters and digits
        // alone, so prose beginning with a mixed-case word is skipped.
        if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string_view::npos)
            found.emplace_back(word);
    }
    // The vectors are compared in order, so a moved, repeated or additional entry in the document
    // fails as well as a lost one.
    EXPECT_EQ(found, std::vector<std::string>(std::begin(expected), std::end(expected)));
    EXPECT_FALSE(source_type_document().ends_with("\n"));
}

TEST(QsysNames, MemberMovesAndRenames) {
    // The result is dereferenced unchecked, so each path given to this helper must parse as a
    // member path.
    auto path = [](const char* p) { return *parse_native_path(p); };
    const auto current = path("/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/A.RPGLE");
    // Library and file are compared without regard to case, and a successful move returns the
    // source type of the destination. A destination ending in .MBR carries no type and is
    // therefore refused below.
    EXPECT_EQ(validate_member_move(current, path("/QSYS.LIB/mylib.LIB/qrpglesrc.FILE/B.SQLRPGLE")), "SQLRPGLE");
    EXPECT_EQ(validate_member_move(current, path("/QSYS.LIB/OTHER.LIB/QRPGLESRC.FILE/A.RPGLE")).error(),
              "source members cannot be moved to another library or source file");
    EXPECT_EQ(validate_member_move(current, path("/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/B.MBR")).error(),
              "source-member renames require a destination extension");
    EXPECT_TRUE(validate_member_move(current, path("/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/B.XYZ"))
                    .error()
                    .starts_with("unsupported ZID i source type"));

    // A slug is split off only in front of a source extension: HELLO-x.MBR keeps the whole of
    // HELLO-x as its member. An extension is required, an empty member or slug gives no result,
    // and for a longer path the last component counts even with a slash behind it.
    struct Name {
        const char* path;
        std::optional<MemberFileName> parsed;
    } names[] = {
        {"HELLO.MBR", MemberFileName{"HELLO", std::nullopt}},
        {"HELLO-x.MBR", MemberFileName{"HELLO-x", std::nullopt}},
        {"HELLO.RPGLE", MemberFileName{"HELLO", std::nullopt}},
        {"HELLO-say-hello.RPGLE", MemberFileName{"HELLO", "say-hello"}},
        {".MBR", std::nullopt},
        {"HELLO", std::nullopt},
        {".profile", std::nullopt},
        {"HELLO.", std::nullopt},
        {"-x.RPGLE", std::nullopt},
        {"HELLO-.RPGLE", std::nullopt},
        {"/a/b/HELLO-x.RPGLE/", MemberFileName{"HELLO", "x"}},
    };
    for (const auto& n : names) EXPECT_EQ(parse_member_file_name(n.path), n.parsed) << n.path;

    // The title is slugified before it is compared, so "Say hello!" agrees with say-hello. An
    // empty title has no slug and cannot match one, while a file name without a slug accepts any
    // title.
    EXPECT_TRUE(member_rename_source("HELLO-say-hello.RPGLE", "Say hello!"));
    EXPECT_FALSE(member_rename_source("HELLO-say-hello.RPGLE", "Say goodbye"));
    EXPECT_FALSE(member_rename_source("HELLO-say-hello.RPGLE", ""));
    EXPECT_TRUE(member_rename_source("HELLO.RPGLE", "anything"));
    EXPECT_EQ(member_rename_source("HELLO", "x").error(), "source-member path requires a filename and extension");
    // The member and the extension may change, but a slug has to stay, here compared without
    // regard to case. Adding one or dropping one is refused.
    EXPECT_TRUE(member_rename_destination("A-x.RPGLE", "B-X.CLLE"));
    EXPECT_FALSE(member_rename_destination("A.RPGLE", "B-x.RPGLE"));
    EXPECT_FALSE(member_rename_destination("A-x.RPGLE", "B.RPGLE"));
    EXPECT_TRUE(member_rename_destination("A.MBR", "B.RPGLE"));
}

TEST(QsysWriteTargets, GuardsAndTargets) {
    // This guard looks only at whether the path lies in QSYS, so it refuses qsys/x although that
    // names no typed object, and lets the drive path through.
    EXPECT_FALSE(reject_qsys_object_content("/QSYS.LIB/A.LIB/B.PGM"));
    EXPECT_FALSE(reject_qsys_object_content("qsys/x"));
    EXPECT_TRUE(reject_qsys_object_content("/home/x"));
    EXPECT_TRUE(reject_qsys_object_content("C:/QSYS.LIB/A"));
    // Paths outside QSYS pass untouched. Inside it a member is needed, but its type may be left
    // open, by .MBR or by no extension.
    for (const char* ok :
         {"/home/a.txt", "/QSYS.LIB/A.LIB/B.FILE/C.RPGLE", "/QSYS.LIB/A.LIB/B.FILE/C.MBR", "/QSYS/A/B/C"})
        EXPECT_TRUE(source_member_write_target(ok)) << ok;
    for (const char* ordinary : {"/QSYS.LIB/A.LIB/B.PGM", "/QSYS.LIB/A.LIB"})
        EXPECT_EQ(source_member_write_target(ordinary).error().display(),
                  "ordinary file writes in QSYS are not supported; a source member is required");
    // C.R_X does parse as a member, so the complaint is about its type and not about an ordinary
    // file write.
    EXPECT_TRUE(source_member_write_target("/QSYS.LIB/A.LIB/B.FILE/C.R_X")
                    .error()
                    .display()
                    .starts_with("unsupported ZID i source type \"R_X\""));
    // A linked file may have no extension, .mbr or .h in either case, even though source_type_for
    // refuses H. Any other extension has to name a source type.
    for (const char* ok : {"src/hello.rpgle", "src/defs.h", "src/defs.H", "src/old.mbr", "src/README", "src/"})
        EXPECT_TRUE(linked_member_write_target(ok)) << ok;
    auto json = linked_member_write_target("src/data.json");
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().category(), zezuz::ErrorCategory::Unsupported);
    EXPECT_EQ(json.error().display(),
              "linked source-member write is not supported for \"src/data.json\": unsupported ZID i source type "
              "\"json\"; use an extension that names a ZID i source type, such as RPGLE, SQLRPGLE, CLLE or TXT");
    // A trailing dot counts as an empty extension and is refused, whereas README, with no dot, is
    // accepted.
    EXPECT_EQ(linked_member_write_target("src/x.").error().display(),
              "linked source-member write is not supported for \"src/x.\": invalid ZID i source type name \"\"");
}

TEST(QsysWriteTargets, RangesAndNotFound) {
    std::vector<std::uint8_t> buffer(10, 'x');
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    ASSERT_TRUE(rudiv::filesystem::check_range_write_within(buffer, 4, abc, 64));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "xxxxabcxxx");
    // Offset 12 lies two bytes past the ten in the buffer. The gap is filled with blanks, not
    // zeros, and the buffer grows to 15 bytes.
    ASSERT_TRUE(rudiv::filesystem::check_range_write_within(buffer, 12, abc, 64));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "xxxxabcxxx  abc");
    // The offset is 2^64 - 2, so adding the three bytes would wrap round to 1 and slip under the
    // limit of 64 unless overflow is checked first.
    EXPECT_EQ(rudiv::filesystem::check_range_write_within(buffer, ~std::uint64_t{0} - 1, abc, 64).error(),
              "source write range overflow");
    std::vector<std::uint8_t> big;
    // 67108861 + 3 is exactly the limit and is allowed; one byte further on is refused, and the
    // buffer keeps the size the first write gave it.
    EXPECT_TRUE(rudiv::filesystem::check_range_write_within(big, 67108861, abc, 67108864));
    EXPECT_EQ(rudiv::filesystem::check_range_write_within(big, 67108862, abc, 67108864).error(),
              "source write exceeds the 67108864 byte limit");
    EXPECT_EQ(big.size(), 67108864u);

    const std::vector<std::uint8_t> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(copy_clamped_range(ten, 2, 5), (std::vector<std::uint8_t>{2, 3, 4, 5, 6}));
    // The count is cut to what is left, two bytes from offset 8. An offset at or beyond the end
    // gives an empty result, not an error.
    EXPECT_EQ(copy_clamped_range(ten, 8, 5), (std::vector<std::uint8_t>{8, 9}));
    EXPECT_TRUE(copy_clamped_range(ten, 10, 5).empty());
    EXPECT_TRUE(copy_clamped_range(ten, 50, 5).empty());

    EXPECT_TRUE(is_not_found_message("open failed: path not found"));
    EXPECT_TRUE(is_not_found_message("file not found"));
    // The match is case-sensitive and needs "file" or "path" in front: a bare "not found" is not
    // taken as a missing file.
    EXPECT_FALSE(is_not_found_message("File Not Found"));
    EXPECT_FALSE(is_not_found_message("not found"));
    EXPECT_EQ(unresolved_target("/a"), PathEntry{.path = "/a"});
}

// A star is a wildcard only at the start or end of a pattern, so Q*SRC matches just the literal
// name Q*SRC. Normalising ignores case and trailing blanks, which makes an empty pattern equal to
// a blank name. An absent pattern matches an absent name, but a pattern of A does not.
TEST(QsysWriteTargets, GenericNames) {
    struct Case {
        std::optional<std::string> pattern;
        std::optional<std::string> name;
        bool normalise;
        bool matches;
    } cases[] = {
        {"QRPG*", "qrpglesrc", true, true},
        {"*SRC", "QRPGLESRC  ", true, true},
        {"*PG*", "QRPGLESRC", true, true},
        {"*", "", true, true},
        {"**", "ANY", true, true},
        {"Q*SRC", "QRPGLESRC", true, false},
        {"Q*SRC", "Q*SRC", true, true},
        {"", "  ", true, true},
        {"", "A", true, false},
        {"qrpg*", "QRPGLESRC", false, false},
        {std::nullopt, std::nullopt, true, true},
        {"A", std::nullopt, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(generic_name_matches(c.pattern, c.name, c.normalise), c.matches)
            << c.pattern.value_or("<none>") << " " << c.name.value_or("<none>");
    // A filter is a blank-separated list in which one matching pattern is enough. No filter at all
    // accepts even an absent name, whereas a filter of blanks holds no pattern and so matches
    // nothing.
    EXPECT_TRUE(name_filter_matches(std::nullopt, std::nullopt));
    EXPECT_TRUE(name_filter_matches("QRPG* QCLSRC", "QCLSRC"));
    EXPECT_TRUE(name_filter_matches("QRPG* QCLSRC", "QRPGLESRC"));
    EXPECT_FALSE(name_filter_matches("QRPG* QCLSRC", "QDDSSRC"));
    EXPECT_FALSE(name_filter_matches("   ", "A"));
}

}  // namespace
