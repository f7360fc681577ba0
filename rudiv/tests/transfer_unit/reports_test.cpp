// Save and restore reports: the report SQL, the strict reader of its rows and
// the check of a save report against the selection. Reports are written here
// with the test's own hex encoder, row by row.

#include "rudiv/src/transfer/reports.hpp"

#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace rudiv::transfer;
using namespace rudiv::transfer::reports;
using Columns = std::array<std::string, 12>;

// Upper-case digits are used for the reports built here; that the decoder also takes lower case is
// checked separately in FieldDecoding.
std::string hex(std::string_view text) { return base::to_hex(text, base::HexCase::Upper); }

// Joins the tag and twelve encoded columns with bars, giving thirteen fields. An empty column
// leaves nothing between two bars but still counts as a field. Encoding keeps bars and line ends
// inside a value from being taken for separators.
std::string row(const Columns& columns) {
    std::string line = "R";
    for (const auto& column : columns) {
        line += "|" + hex(column);
    }
    return line;
}

// A save report row: info type, library, name, type, member, status, message,
// saved count, not saved, omitted, attribute, owner.
Columns saved(std::string name, std::string type, std::string member = "", std::string count = "0000000002",
              std::string owner = "QPGMR") {
    // Cases below replace columns by zero-based position: 5 is the status, 6 the message, 7 the
    // saved count, 8 not saved, 9 omitted, 10 the attribute and 11 the owner. The six zeros in
    // column 8 matter, because a single "0" there is refused.
    return {"*MBR", "SRC", std::move(name), std::move(type), std::move(member), "1", "", std::move(count), "000000",
            "0", "PF", std::move(owner)};
}

Columns restored(std::string name, std::string type, std::string member = "") {
    // The layout is that of a save row, but the meaning shifts: columns 7, 8 and 9 flag security
    // changes, deferred objects and partial transactions, and column 11 names the target library
    // instead of an owner.
    return {"1", "SRC", std::move(name), std::move(type), std::move(member), "1", "", "0", "0", "0", "PF", "DEST"};
}

Columns summary(std::string message = "CPC3703") {
    // A restore report needs one such row of kind 2. It names no object, so it adds nothing to the
    // parsed objects, yet it counts as a row in the header and trailer.
    return {"2", "SRC", "", "", "", "", std::move(message), "", "0", "0", "", "DEST"};
}

// An empty header or trailer argument stands for the true row count, so the cases override just
// the boundary they want to spoil. For one row, a header of "-1" gives "H|-1" while the trailer
// stays "T|1". A boundary with an empty count can't be made this way.
std::string report(const std::vector<Columns>& rows, std::string header = "", std::string trailer = "") {
    const std::string count = std::to_string(rows.size());
    std::string text = "H|" + (header.empty() ? count : header) + "\n";
    for (const auto& r : rows) {
        text += row(r) + "\n";
    }
    return text + "T|" + (trailer.empty() ? count : trailer) + "\n";
}

// Passing no target library makes the parser read the text as a save report. Success is turned
// into "<ok>", which lets a table hold accepted and refused reports side by side.
std::string save_error(const std::string& text, bool library_evidence = false) {
    const auto parsed = parse_native_report(text, "SRC", std::nullopt, library_evidence, {});
    return parsed ? std::string("<ok>") : parsed.error().display();
}

// Naming a target library switches the parser to the restore rules. The tolerated keys are the
// objects whose security changes are accepted.
std::string restore_error(const std::string& text, const std::set<ObjectKey>& tolerated = {}) {
    const auto parsed = parse_native_report(text, "SRC", std::string("DEST"), false, tolerated);
    return parsed ? std::string("<ok>") : parsed.error().display();
}

TEST(TransferReports, SaveReportGivesObjectsMembersAndOwners) {
    // This report uses the freedom the reader allows: a plus sign on the count, mixed CRLF and LF
    // line ends, and no line end after the trailer. The boundaries say 4 because they count rows,
    // while each row says 2 because that column counts objects, here QRPGLESRC and A.B.
    const std::string text = "H|+4\r\n" + row(saved("QRPGLESRC", "*FILE", "", "2", "OWNA")) + "\r\n" +
                             row(saved("QRPGLESRC", "*FILE", "HELLO", "2")) + "\n" +
                             row(saved("A.B", "*PGM", "", "2", "OWNB")) + "\n" +
                             row(saved("QRPGLESRC", "*FILE", "BYE  ", "2")) + "\nT|4";
    const auto parsed = parse_native_report(text, "SRC", std::nullopt, false, {});
    ASSERT_TRUE(parsed) << parsed.error().display();
    // The trailing blanks of "BYE  " are gone, and the file has a row of its own beside its two
    // members.
    const std::set<LibraryObject> expected = {{"A.B", "*PGM", "", "PF"},
                                              {"QRPGLESRC", "*FILE", "", "PF"},
                                              {"QRPGLESRC", "*FILE", "BYE", "PF"},
                                              {"QRPGLESRC", "*FILE", "HELLO", "PF"}};
    EXPECT_EQ(parsed->objects, expected);
    // Owners are kept per object, without the member. The member rows carry the default owner
    // QPGMR, which doesn't show up here: OWNA comes from the file's own row.
    const std::map<ObjectKey, std::string> owners = {{{"A.B", "*PGM"}, "OWNB"}, {{"QRPGLESRC", "*FILE"}, "OWNA"}};
    EXPECT_EQ(parsed->owners, owners);
}

struct ReportCase {
    std::string name;
    std::string text;
    // Empty means that the record was rejected and just the start of the message is compared,
    // because the full message repeats all twelve columns.
    std::string error;
};

TEST(TransferReports, SaveReportDeviationsAreRefused) {
    // The saved count is 1 to match a report with this single object; a case that adds another
    // object has to raise the count in every row, or it would fail for the wrong reason.
    const auto one = saved("X", "*PGM", "", "1");
    // The count of 2 doesn't fit a report with this one row, yet the case expects the identity
    // error, so a foreign library is noticed before the totals are compared.
    const auto lib_other = Columns{"*MBR", "SRC", "OTHER", "*LIB", "", "1", "", "2", "000000", "0", "", "QSYS"};
    // The library's own row counts as a saved object: together with X it makes the 2 that both
    // rows state.
    const auto lib_own = Columns{"*MBR", "SRC", "SRC", "*LIB", "", "1", "", "2", "000000", "0", "PROD", "QSYS"};
    // The columns are taken by value, so the shared baseline row stays intact and each case
    // deviates in one place.
    auto with = [](Columns c, std::size_t i, std::string v) {
        c[i] = std::move(v);
        return c;
    };
    // Some inputs are tuned to hit one check. 18446744073709551616 is 2^64, one more than 64 bits
    // hold. "R|" plus the eight digits of "*MBR" is ten characters, so substr(10) keeps a row from
    // its second bar on and swaps the first column alone. 4098 digits are an even number, leaving
    // length as the fault. "H|x" as a second header reports the count, so counts are parsed before
    // duplicates are noticed. The duplicate row differs in its attribute, which therefore isn't
    // part of the identity compared.
    const std::vector<ReportCase> cases = {
        {"empty", "H|0\nT|0\n", "native save/restore report is empty, truncated or lacks library evidence"},
        {"header short of rows", report({one, saved("Y", "*PGM", "", "1")}, "1"),
         "native save/restore report is empty, truncated or lacks library evidence"},
        {"trailer differs", report({one}, "", "2"),
         "native save/restore report is empty, truncated or lacks library evidence"},
        {"no trailer", "H|1\n" + row(one) + "\n", "native save/restore report is empty, truncated or lacks library evidence"},
        {"negative count", report({one}, "-1"), "invalid native report row count"},
        {"lone sign", report({one}, "+"), "invalid native report row count"},
        {"overflow", report({one}, "18446744073709551616"), "invalid native report row count"},
        {"three header fields", "H|1|1\n" + row(one) + "\nT|1\n", "malformed native save/restore report"},
        {"two headers", "H|1\nH|1\n" + row(one) + "\nT|1\n", "duplicate native report boundary"},
        {"second header invalid", "H|1\nH|x\n" + row(one) + "\nT|1\n", "invalid native report row count"},
        {"empty line", "H|1\n\n" + row(one) + "\nT|1\n", "malformed native save/restore report"},
        {"kind HH", "HH|1\n" + row(one) + "\nT|1\n", "malformed native save/restore report"},
        {"12 fields", "H|1\n" + row(one).substr(0, row(one).rfind('|')) + "\nT|1\n",
         "malformed native save/restore report"},
        {"14 fields", "H|1\n" + row(one) + "|\nT|1\n", "malformed native save/restore report"},
        {"odd hex", "H|1\nR|A" + row(one).substr(10) + "\nT|1\n", "invalid native report hex field"},
        {"hex G", "H|1\nR|GG" + row(one).substr(10) + "\nT|1\n", "invalid native report hex field"},
        {"hex too long", "H|1\nR|" + std::string(4098, 'A') + row(one).substr(1 + 9) + "\nT|1\n",
         "invalid native report hex field"},
        {"field not UTF-8", "H|1\nR|FF" + row(one).substr(1 + 9) + "\nT|1\n", "native report field is not UTF-8"},
        {"text not UTF-8", "H|1\n" + row(one) + "\nT|1\xFF", "native copy report is not UTF-8"},
        {"status 0", report({with(one, 5, "0")}),
         "native save/restore report rejected record [\"*MBR\", \"SRC\", \"X\", \"*PGM\", \"\", \"0\", \"\", \"1\", "
         "\"000000\", \"0\", \"PF\", \"QPGMR\"]"},
        {"other library", report({with(one, 1, "ELSE")}), ""},
        {"message", report({with(one, 6, "CPF3770")}), ""},
        {"not saved as 0", report({with(one, 8, "0")}),
         "native save report contains omitted/unsaved objects or inconsistent totals"},
        {"omitted", report({with(one, 9, "1")}),
         "native save report contains omitted/unsaved objects or inconsistent totals"},
        {"count changes", report({saved("X", "*PGM", "", "4"), saved("Y", "*PGM", "", "3")}),
         "native save report contains omitted/unsaved objects or inconsistent totals"},
        {"count not a number", report({with(one, 7, "1X")}), "invalid native saved-object count"},
        {"count differs", report({saved("X", "*PGM", "", "3"), saved("Y", "*PGM", "", "3")}),
         "native saved-object count differs from the report inventory"},
        {"foreign library row", report({lib_other}), "unexpected library identity in native report"},
        {"duplicate identity", report({one, with(one, 10, "OTHER")}),
         "native report contains an empty or duplicate object/member identity"},
        {"type without star", report({saved("X", "PGM", "", "1")}),
         "native report contains an empty or duplicate object/member identity"},
        {"empty name", report({saved("", "*PGM", "", "1")}),
         "native report contains an empty or duplicate object/member identity"},
        {"owner lower case", report({saved("X", "*PGM", "", "1", "qpgmr")}), "invalid native saved-owner profile"},
        {"owner not a name", report({saved("X", "*PGM", "", "1", "1BAD")}), "invalid unquoted ZID i library name"},
        {"library row accepted", report({lib_own, saved("X", "*PGM", "", "2")}), "<ok>"},
    };
    for (const auto& c : cases) {
        // Puts the case name into a failure message, since all cases share the same two checks.
        SCOPED_TRACE(c.name);
        const std::string got = save_error(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(got.starts_with("native save/restore report rejected record")) << got;
        } else {
            EXPECT_EQ(got, c.error);
        }
    }
    // The flag turns a missing library row into an error. The report with the library's own row
    // passes with the flag on, as it did with it off in the table above.
    EXPECT_EQ(save_error(report({one}), true),
              "native save/restore report is empty, truncated or lacks library evidence");
    EXPECT_EQ(save_error(report({lib_own, saved("X", "*PGM", "", "2")}), true), "<ok>");
}

TEST(TransferReports, RestoreReportNeedsItsSummaryAndCleanRows) {
    auto with = [](Columns c, std::size_t i, std::string v) {
        c[i] = std::move(v);
        return c;
    };
    const auto x = restored("X", "*PGM");
    // A 1 in column 7 marks a security change. Without a message this row is accepted for a
    // tolerated object and refused for others.
    const auto secured = with(x, 7, "1");
    // The same change with message CPF3723. Tolerance covers this message but not others: with
    // CPF3780 the row is rejected even though its object is tolerated.
    const auto secured_3723 = with(secured, 6, "CPF3723");
    // Tolerance goes by name and type, so it applies to the object and not to a particular row.
    const std::set<ObjectKey> tolerated = {{"X", "*PGM"}};
    // The message goes on with the record itself, so this is the fixed part before it.
    const std::string differences = "native restore report contains security, deferred, partial-transaction or target "
                                    "differences ";
    struct Case {
        std::string name;
        std::string text;
        std::set<ObjectKey> tolerated;
        std::string error;  // a prefix
    };
    // A CPF3773 summary reports a partial restore and is accepted just when a tolerated row
    // explains it: with a clean X it fails, with secured_3723 it passes. The summary must also be
    // unique and name DEST. In the last case the library row carries the target's name DEST while
    // its library column still says SRC, and that is accepted.
    const std::vector<Case> cases = {
        {"clean", report({summary(), x}), {}, "<ok>"},
        {"no summary", report({x}), {}, "native save/restore report is empty, truncated or lacks library evidence"},
        {"two summaries", report({summary(), summary(), x}), {}, "native restore library summary rejected [\"2\""},
        {"summary for another target", report({with(summary(), 11, "ELSE"), x}), {},
         "native restore library summary rejected"},
        {"partial without tolerated row", report({summary("CPF3773"), x}), {},
         "native save/restore report is empty, truncated or lacks library evidence"},
        {"partial with tolerated row", report({summary("CPF3773"), secured_3723}), tolerated, "<ok>"},
        {"security change not tolerated", report({summary(), secured}), {}, differences},
        {"security change tolerated", report({summary(), secured}), tolerated, "<ok>"},
        {"tolerated key, other message", report({summary(), with(secured, 6, "CPF3780")}), tolerated,
         "native save/restore report rejected record"},
        {"deferred", report({summary(), with(x, 8, "1")}), {}, differences},
        {"partial transaction", report({summary(), with(x, 9, "1")}), {}, differences},
        {"restored elsewhere", report({summary(), with(x, 11, "OTHER")}), {}, differences},
        {"save row kind", report({summary(), with(x, 0, "*MBR")}), {}, "native save/restore report rejected record"},
        {"library row under the target's name",
         report({summary(), Columns{"1", "SRC", "DEST", "*LIB", "", "1", "", "0", "0", "0", "", "DEST"}}), {}, "<ok>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = restore_error(c.text, c.tolerated);
        // Each expectation is a prefix, "<ok>" included. Unlike in the save table, an empty one
        // would match any outcome, so a new case must state its text.
        EXPECT_TRUE(got.starts_with(c.error)) << got;
    }
    const auto parsed = parse_native_report(report({summary(), x, restored("QRPGLESRC", "*FILE", "HELLO")}), "SRC",
                                            std::string("DEST"), false, {});
    ASSERT_TRUE(parsed);
    // The last column is filled in these rows too, but it holds the target library, so no owners
    // may be taken from it.
    EXPECT_TRUE(parsed->owners.empty());
    // X and the member HELLO; the summary adds no object, and a member is accepted without a row
    // for its file.
    EXPECT_EQ(parsed->objects.size(), 2u);
}

TEST(TransferReports, SaveReportAgainstTheSelection) {
    const ObjectItems objects{{{"A", "*PGM", ""}, {"B", "*FILE", ""}}};
    const MemberItems members{"QRPGLESRC", "QRPGLESRC", {{"QRPGLESRC", "*FILE", "M1"}, {"QRPGLESRC", "*FILE", "M2"}},
                              CreationPolicy::ExistingOnly};
    struct Case {
        TransferSelection selection;
        std::set<LibraryObject> saved;
        std::string error;
    };
    // Rows without a member are compared first and must equal the selected objects, so C in place
    // of B is a differing identity. Member rows may follow for a selected file, as MBR does for B.
    // Where C appears as a member row alone, the object rows still match and the second check
    // refuses it. For a members selection both a missing M2 and an extra M3 are refused. A whole
    // library accepts whatever was saved.
    const std::vector<Case> cases = {
        {LibrarySelection{}, {{"ANY", "*PGM", "", ""}}, ""},
        {objects, {{"A", "*PGM", "", ""}, {"B", "*FILE", "", "PF"}, {"B", "*FILE", "MBR", "PF"}}, ""},
        {objects, {{"A", "*PGM", "", ""}, {"C", "*FILE", "", ""}}, "saved object identities differ from the exact selection"},
        {objects, {{"A", "*PGM", "", ""}}, "saved object identities differ from the exact selection"},
        {objects, {{"A", "*PGM", "", ""}, {"B", "*FILE", "", ""}, {"C", "*FILE", "X", ""}},
         "save report contains an unselected object"},
        {members, {{"QRPGLESRC", "*FILE", "", ""}, {"QRPGLESRC", "*FILE", "M1", ""}, {"QRPGLESRC", "*FILE", "M2", ""}},
         ""},
        {members, {{"QRPGLESRC", "*FILE", "", ""}, {"QRPGLESRC", "*FILE", "M1", ""}},
         "saved members differ from the exact selection"},
        {members,
         {{"QRPGLESRC", "*FILE", "", ""}, {"QRPGLESRC", "*FILE", "M1", ""}, {"QRPGLESRC", "*FILE", "M2", ""},
          {"QRPGLESRC", "*FILE", "M3", ""}},
         "saved members differ from the exact selection"},
    };
    // The cases have no names, so the index identifies the failing one.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto checked = check_save_report(cases[i].saved, cases[i].selection);
        // Success is mapped to an empty string, so here an empty expectation means accepted, not a
        // prefix comparison as in the save table.
        EXPECT_EQ(checked ? std::string() : checked.error().display(), cases[i].error);
    }
}

TEST(TransferReports, ReportSqlReadsEveryColumnInTheGivenCcsid) {
    const std::string save = outfile_rows_sql(ReportKind::Save, 273, "SAVOUT");
    // Each value is read in the given CCSID, converted to UTF-8 (1208) and then hex encoded. 256
    // characters may need 1024 bytes, hence 2048 hex digits, which stays below the decoder's limit
    // of 4096. UNION ALL promises no order, so K is 0 for the header, 1 for rows and 2 for the
    // trailer, and the final ORDER BY keeps the boundaries in place.
    EXPECT_TRUE(save.starts_with("SELECT L FROM (SELECT 0 K, CAST('H|' CONCAT VARCHAR(COUNT(*)) AS VARCHAR(2048) "
                                 "CCSID 1208) AS L FROM QTEMP.SAVOUT UNION ALL SELECT 1, CAST('R|' CONCAT "
                                 "HEX(CAST(CAST(SROINF AS VARCHAR(256) CCSID 273) AS VARCHAR(1024) CCSID 1208)) "
                                 "CONCAT '|' CONCAT "));
    // DIGITS turns a number into a digit string of fixed width with leading zeros, so it can go
    // through the same character conversion as the other columns.
    EXPECT_NE(save.find("HEX(CAST(CAST(DIGITS(SROERR) AS VARCHAR(256) CCSID 273)"), std::string::npos);
    EXPECT_TRUE(save.ends_with("UNION ALL SELECT 2, CAST('T|' CONCAT VARCHAR(COUNT(*)) AS VARCHAR(2048) CCSID 1208) "
                               "FROM QTEMP.SAVOUT) X ORDER BY K"));
    const std::string restore = outfile_rows_sql(ReportKind::Restore, 37, "RSTOUT");
    // No further CONCAT follows this expression, so RSONLB is the last column of a restore row.
    EXPECT_NE(restore.find("HEX(CAST(CAST(RSONLB AS VARCHAR(256) CCSID 37) AS VARCHAR(1024) CCSID 1208)) AS "
                           "VARCHAR(2048)"),
              std::string::npos);
    // No column of the save layout may slip into the restore query, as the two kinds read
    // different files.
    EXPECT_EQ(restore.find("SRO"), std::string::npos);
}

TEST(TransferReports, FieldDecoding) {
    // Trailing blanks are dropped as padding, while leading blanks belong to the value. The tab
    // further down stays, so trimming takes blanks and not white space in general.
    EXPECT_EQ(*decode_report_field(hex("ABC  ")), "ABC");
    EXPECT_EQ(*decode_report_field(hex("  A")), "  A");
    EXPECT_EQ(*decode_report_field("616263"), "abc");
    EXPECT_EQ(*decode_report_field(""), "");
    EXPECT_EQ(*decode_report_field(hex("\t")), "\t");
    // Both lengths are even, so the length limit alone decides: 4096 digits decode to 2048 bytes,
    // and one more byte is refused.
    EXPECT_FALSE(decode_report_field(std::string(4098, '4')));
    EXPECT_TRUE(decode_report_field(std::string(4096, '4')));
}

}  // namespace
