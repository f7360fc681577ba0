// Every cursor position of a set of awkward statements, in every completion mode:
// the analysis, hover planning and completion answer with values, never a crash.

#include <gtest/gtest.h>

#include "DEVORO/src/completion/completion.hpp"
#include "DEVORO/src/hover/object_plan/object_plan.hpp"
#include "DEVORO/src/local_diagnostics/local_diagnostics.hpp"
#include "DEVORO/src/local_navigation/local_navigation.hpp"
#include "analysis_test_util.hpp"

namespace devoro::analysis {
namespace {

// Besides valid queries the set has unfinished ones, several statements in one text and characters
// of two and four bytes. None may contain a bar, because request_for() takes the first one as the
// cursor.
const char* const kStatements[] = {
    "WITH A (X) AS (SELECT T.C FROM S.T), B AS (SELECT * FROM A) SELECT B.X, \"q\"\"x\" FROM B JOIN A ON B.X = A.X",
    "SELECT * FROM T, LATERAL (SELECT U.* FROM U WHERE U.K = T.K) L LEFT OUTER JOIN V ON V.A IN (1, 2)",
    "SELECT * FROM JSON_TABLE(T.DOC, '$' COLUMNS (ID INTEGER PATH '$.id', N FOR ORDINALITY)) AS J WHERE J.ID > 1",
    "SET CURRENT SCHEMA = \"lib\"; SELECT a, FROM t WHERE b <> AND; VALUES UP",
    "SELECT CASE WHEN a.x BETWEEN 1 AND 2 THEN 'é😀' END AS c FROM lib/file f, (SELECT 1 y) z",
    "SELECT DISTINCT f(x), q.*, 1.5E-3 FROM (SELECT) q ORDER BY 1 -- tail",
    "CREATE OR REPLACE TABLE x (a INT); DROP VIEW; SELECT * FROM SESSION.T WHERE NOT a = 1 OR",
    "SELECT ((((a)))) FROM t WHERE (a = 1 AND (b LIKE 'x' OR c IS NOT NULL)) /* c */ GROUP BY a HAVING",
};

TEST(EveryCursor, AnswersWithValues) {
    for (const char* statement : kStatements) {
        std::string text = statement;
        // The bound is inclusive so that the cursor also stands after the last character.
        for (std::size_t offset = 0; offset <= text.size(); ++offset) {
            // Skips offsets inside a multi-byte character: of the four bytes of the emoji, only
            // the first is a cursor position.
            if (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) continue;
            std::string marked = text.substr(0, offset) + "|" + text.substr(offset);
            for (std::uint8_t mode = 0; mode < 4; ++mode) {
                for (auto trigger : {CompletionTrigger::Manual, CompletionTrigger::Space}) {
                    // The two true-or-false values switch schema offers on throughout and system
                    // naming on in mode 2 only.
                    testing::Options o{mode, {"S", "QTEMP"}, "S", true, trigger, mode == 2};
                    ColumnTarget slot;
                    auto a = testing::analyze(marked, o, mode == 3 ? &slot : nullptr);
                    // An error is an acceptable answer here; the test is after crashes and
                    // exceptions.
                    if (!a) continue;
                    std::vector<catalog_lookup::CatalogLookupResult> results;
                    for (const auto& need : a->needs) {
                        // Every need the analysis declares must be admitted, since value() throws
                        // on a refusal. The lookups are complete but have no rows, so completion
                        // has to cope with an empty catalog.
                        results.push_back(
                            catalog_lookup::admit_catalog_need(*a, need, {}, catalog_lookup::LookupStatus::Complete)
                                .value());
                    }
                    EXPECT_TRUE(completion::complete_sql_candidates(*a, results)) << marked;
                }
                // Hover uses the default options, so it runs once per mode, outside the trigger
                // loop. Its result is dropped because returning at all is what counts.
                auto request = testing::request_for(marked, {});
                (void)hover::object_plan::plan_object_hover(request, mode);
            }
            (void)local_navigation::navigate_at(text, 0, static_cast<std::uint32_t>(offset));
        }
        // Diagnostics depend on the text alone, so one run per statement is enough, and here a
        // value is required.
        EXPECT_TRUE(local_diagnostics::collect_diagnostics(text)) << text;
    }
}

}  // namespace
}  // namespace devoro::analysis
