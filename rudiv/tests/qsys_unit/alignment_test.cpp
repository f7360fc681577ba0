// Line alignment of a member's new text to its old text, the statement
// builders of the member writer, and the library-list command.

#include "rudiv/src/qsys/session/source_write/alignment.hpp"
#include "rudiv/src/qsys/library_list.hpp"
#include "rudiv/src/qsys/session/source_write/restore.hpp"
#include "rudiv/src/qsys/session/source_write/statements.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <sstream>

namespace {

using namespace rudiv::qsys;
using namespace rudiv::qsys::session::source_write;
using A = LineAlignment;

// Counts the lines carried over as they were: an entry without an old line is an insertion, and
// one marked changed has new text. The bool adds 0 or 1.
std::size_t kept(const std::vector<LineAlignment>& entries) {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.old_line && !e.changed;
    return n;
}

TEST(QsysAlignment, TableOfCases) {
    // An expected entry reads old line, new line, changed, with line numbers from 1. There is one
    // entry for each new line, so a deleted old line shows only as a gap in the old numbers.
    struct Case {
        const char* old_text;
        const char* new_text;
        std::vector<LineAlignment> entries;
    } cases[] = {
        {"", "A\nB\n", {{std::nullopt, 1, true}, {std::nullopt, 2, true}}},
        {"A\nB\n", "", {}},
        {"", "", {}},
        {"A\r\nB\r\n", "A\nB", {{1, 1, false}, {2, 2, false}}},
        {"A\n", "B\n", {{1, 1, true}}},
        {"A\nX\nY\nC\n", "A\nP\nC\n", {{1, 1, false}, {2, 2, true}, {4, 3, false}}},
        {"A\nB\n", "B\nA\n", {{2, 1, false}, {std::nullopt, 2, true}}},
        {"A\nB\nC\n", "X\nA\nB\n", {{std::nullopt, 1, true}, {1, 2, false}, {2, 3, false}}},
        {"A\r", "A", {{1, 1, true}}},
        {"A\n\n", "A\n", {{1, 1, false}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(align_lines(c.old_text, c.new_text), c.entries) << c.old_text << "|" << c.new_text;
}

TEST(QsysAlignment, InPlaceDiffsAndRuns) {
    // No value means the change cannot be made in place, here because the line counts differ. An
    // empty list, as in the next two checks, means there is nothing to change.
    EXPECT_FALSE(diff_source_lines("", "A\nB\n"));
    EXPECT_EQ(diff_source_lines("", ""), std::vector<ChangedLine>{});
    EXPECT_EQ(diff_source_lines("A\nB", "A\r\nB\r\n"), std::vector<ChangedLine>{});
    EXPECT_EQ(diff_source_lines("A\n", "B\n"), (std::vector<ChangedLine>{{1, "B"}}));
    EXPECT_FALSE(diff_source_lines("A\nX\nY\nC\n", "A\nP\nC\n"));
    // Both texts have three lines, but A and B have moved down by one, so an equal line count
    // alone is not enough for an in-place diff.
    EXPECT_FALSE(diff_source_lines("A\nB\nC\n", "X\nA\nB\n"));
    EXPECT_EQ(diff_source_lines("A\nB\nC\n", "A\nb\nC\n"), (std::vector<ChangedLine>{{2, "b"}}));

    EXPECT_TRUE(coalesce_matches(align_lines("A\nB\n", "")).empty());
    // A run reads first old line, last old line, first new line, changed. Neighbouring entries
    // with the same flag merge, so three kept lines become {1, 3, 1, false}.
    EXPECT_EQ(coalesce_matches(align_lines("A\nB\nC\n", "A\nB\nC\n")), (std::vector<LineRun>{{1, 3, 1, false}}));
    EXPECT_EQ(coalesce_matches(align_lines("A\nX\nY\nC\n", "A\nP\nC\n")),
              (std::vector<LineRun>{{1, 1, 1, false}, {2, 2, 2, true}, {4, 4, 3, false}}));
}

TEST(QsysAlignment, MatchersAgreeOnTheLengthOfTheCommonSubsequence) {
    // The fixed seed gives the same lists in every run. Lengths from 0 to 29 include empty lists,
    // and four letters give many ties.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> a_store, b_store;
        const int n = static_cast<int>(random() % 30), m = static_cast<int>(random() % 30);
        for (int i = 0; i < n; ++i) a_store.push_back(std::string(1, static_cast<char>('a' + random() % 4)));
        for (int i = 0; i < m; ++i) b_store.push_back(std::string(1, static_cast<char>('a' + random() % 4)));
        // Lines holds views into the string vectors, so the stores must outlive it and must not
        // change while it is in use.
        Lines a(a_store.begin(), a_store.end()), b(b_store.begin(), b_store.end());
        const auto table = table_line_matches(a, b);
        const auto myers = myers_line_matches(a, b);
        std::vector<LineMatch> hirschberg;
        hirschberg_line_matches(a, b, 0, 0, hirschberg);
        ASSERT_TRUE(myers);
        // The last cell of a forward row is the length of the longest common subsequence of the
        // two whole lists.
        EXPECT_EQ(table.size(), lcs_row(a, b, false).back());
        EXPECT_EQ(myers->size(), table.size());
        EXPECT_EQ(hirschberg.size(), table.size());
        for (const std::vector<LineMatch>* matches :
             std::initializer_list<const std::vector<LineMatch>*>{&table, &*myers, &hirschberg}) {
            for (std::size_t k = 0; k < matches->size(); ++k) {
                const auto& mk = (*matches)[k];
                // Equal lines at strictly rising positions on both sides make a valid common
                // subsequence. Together with the equal lengths above, each matcher's result is a
                // longest one, even where they pick different lines.
                EXPECT_EQ(a[mk.old_index], b[mk.new_index]);
                if (k) {
                    EXPECT_TRUE(mk.old_index > (*matches)[k - 1].old_index &&
                                mk.new_index > (*matches)[k - 1].new_index);
                }
            }
        }
        EXPECT_EQ(alignment_from_matches(table, a.size(), b.size()).size(), b.size());
    }
    // Myers gives way when its budget of kept diagonals runs out.
    Lines a{"a", "b"}, b{"c", "d"};
    // By the plain version below, two lines against two give a V of 2 * 4 + 3 = 11 cells. The
    // first pass keeps 11, the second would need 22, and that is over the budget of 20.
    EXPECT_FALSE(myers_line_matches(a, b, 20));
    // Reversed, cell j compares all of a with the last j lines of b: "b" shares one line with a b,
    // "a b" shares two, and the third line adds none.
    EXPECT_EQ(lcs_row(Lines{"a", "b"}, Lines{"b", "a", "b"}, true), (std::vector<std::uint64_t>{0, 1, 2, 2}));
}

// The matchers written plainly, cell by cell, as the fast ones must behave:
// a full table of lengths, a full copy of V per pass, and rows computed one
// cell at a time.
namespace plain {

// Cell j ends as the common length of all of a and the first j lines of b, or the last j when
// reversed. One row is overwritten for each line of a.
std::vector<std::uint64_t> row(std::span<const std::string_view> a, std::span<const std::string_view> b, bool reverse) {
    const std::size_t m = b.size();
    std::vector<std::uint64_t> row(m + 1, 0);
    for (std::size_t t = 0; t < a.size(); ++t) {
        const auto& x = reverse ? a[a.size() - 1 - t] : a[t];
        // The cell up and to the left is already overwritten when it is needed, so its old value
        // is carried along in diag.
        std::uint64_t diag = 0;
        for (std::size_t j = 1; j <= m; ++j) {
            const auto& y = reverse ? b[m - j] : b[j - 1];
            const auto old = row[j];
            row[j] = x == y ? diag + 1 : std::max(row[j - 1], old);
            diag = old;
        }
    }
    return row;
}

std::vector<LineMatch> table(const Lines& a, const Lines& b) {
    const std::size_t n = a.size(), m = b.size();
    // Cell [i][j] is the common length of a from i on and b from j on. The extra row and column of
    // zeros stand for an exhausted side, and the fill runs backwards because a cell needs its
    // neighbours at i + 1 and j + 1.
    std::vector<std::vector<std::uint32_t>> l(n + 1, std::vector<std::uint32_t>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            l[i][j] = a[i] == b[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
    std::vector<LineMatch> matches;
    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            matches.push_back({i++, j++});
        } else if (l[i + 1][j] != l[i][j + 1]) {
            // Step over the line whose loss leaves the longer common rest.
            l[i + 1][j] > l[i][j + 1] ? ++i : ++j;
        } else {
            // Both steps are equally good here, so the distance to the next copy of each line
            // decides: h for the old line in b, g for the new line in a. If find reaches the end,
            // j + 1 + h equals m, which means the line does not come back.
            const auto h = std::find(b.begin() + j + 1, b.end(), a[i]) - (b.begin() + j + 1);
            const auto g = std::find(a.begin() + i + 1, a.end(), b[j]) - (a.begin() + i + 1);
            const bool old_comes_back = j + 1 + h < m, new_comes_back = i + 1 + g < n;
            // A line that does not come back is passed first, then the side with the farther copy,
            // and an equal distance passes the old line. For A B against B A both distances are 0,
            // so A is passed and B is matched.
            if (!old_comes_back) ++i;
            else if (!new_comes_back || h < g) ++j;
            else ++i;
        }
    }
    return matches;
}

std::optional<std::vector<LineMatch>> myers(const Lines& a, const Lines& b, std::uint64_t budget) {
    // Diagonal k is x - y and can be negative, so off shifts it to a valid index. The 2 * d_max +
    // 3 cells leave one spare at each end for reading k - 1 and k + 1.
    const std::int64_t n = std::ssize(a), m = std::ssize(b), d_max = n + m, off = d_max + 1;
    std::vector<std::int64_t> v(static_cast<std::size_t>(2 * d_max + 3), 0);
    std::vector<std::vector<std::int64_t>> kept;
    // Tells whether diagonal k is reached from k + 1, by inserting a new line, or from k - 1, by
    // deleting an old one. The outermost diagonals have one choice, and equal positions take the
    // deletion. The way back uses the same rule, so both directions agree.
    auto from_below = [](const std::vector<std::int64_t>& v, std::int64_t k, std::int64_t d, std::int64_t off) {
        return k == -d || (k != d && v[k - 1 + off] < v[k + 1 + off]);
    };
    std::int64_t last = -1;
    for (std::int64_t d = 0; d <= d_max && last < 0; ++d) {
        // The budget counts the cells of all kept copies and is checked before the next copy is
        // made.
        if ((kept.size() + 1) * v.size() > budget) return std::nullopt;
        // The copy is taken before the pass changes V, so kept[d] is just what pass d reads.
        kept.push_back(v);
        for (std::int64_t k = -d; k <= d; k += 2) {
            std::int64_t x = from_below(v, k, d, off) ? v[k + 1 + off] : v[k - 1 + off] + 1, y = x - k;
            while (x < n && y < m && a[x] == b[y]) ++x, ++y;
            v[k + off] = x;
            if (x == n && y == m) {
                // The break leaves only the inner loop. The outer one stops because last is no
                // longer negative.
                last = d;
                break;
            }
        }
    }
    std::vector<LineMatch> matches;
    std::int64_t x = n, y = m;
    // Walks a stretch of equal lines backwards. Positions are one past the line, so they are
    // lowered before they are stored as indexes.
    auto back_to = [&](std::int64_t px, std::int64_t py) {
        while (x > px && y > py) matches.push_back({std::size_t(--x), std::size_t(--y)});
    };
    // Retraces one edit per pass, from the end to the start. The matches after the edit are
    // collected first, then x and y jump to where the previous pass stood.
    for (std::int64_t d = last; d >= 1; --d) {
        const auto& pv = kept[std::size_t(d)];
        const std::int64_t k = x - y, prev_k = from_below(pv, k, d, off) ? k + 1 : k - 1;
        const std::int64_t prev_x = pv[prev_k + off];
        back_to(prev_x, prev_x - prev_k);
        x = prev_x;
        y = prev_x - prev_k;
    }
    // Pass 0 has no edit, only the equal lines at the start of both lists. Identical lists skip
    // the loop above and are collected entirely here.
    back_to(0, 0);
    std::reverse(matches.begin(), matches.end());
    return matches;
}

void hirschberg(std::span<const std::string_view> a, std::span<const std::string_view> b, std::size_t old_offset,
                std::size_t new_offset, std::vector<LineMatch>& matches) {
    if (a.empty() || b.empty()) return;
    // One old line can match at most once, and its first copy in b is taken. This also ends the
    // recursion, as halving a longer list leaves no half empty.
    if (a.size() == 1) {
        if (const auto it = std::find(b.begin(), b.end(), a[0]); it != b.end())
            matches.push_back({old_offset, new_offset + std::size_t(it - b.begin())});
        return;
    }
    const std::size_t half = a.size() / 2;
    // forward[k] covers the first half of a with the first k lines of b, and backward[b.size() -
    // k] covers the second half with the lines left over.
    const auto forward = row(a.first(half), b, false), backward = row(a.subspan(half), b, true);
    std::size_t best_k = 0;
    // The comparison with >= lets the last of equal splits win. For a b against b a the sums are
    // 1, 0, 1, so k is 2 and line a is matched, where the table matcher keeps b.
    for (std::size_t k = 0, best = 0; k <= b.size(); ++k)
        if (forward[k] + backward[b.size() - k] >= best) best = forward[k] + backward[b.size() - k], best_k = k;
    // The first half goes first, so the matches are appended in rising order. The offsets turn
    // positions within a part back into positions in the whole lists.
    hirschberg(a.first(half), b.first(best_k), old_offset, new_offset, matches);
    hirschberg(a.subspan(half), b.subspan(best_k), old_offset + half, new_offset + best_k, matches);
}

}  // namespace plain

// Pairs of line lists the plain matchers are compared on: few distinct lines
// (many ties), lengths across the 64-line words of the bit rows, lists of one
// line against many, and near copies (short edits, the Myers case).
std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> matcher_cases() {
    std::mt19937 random(11);
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases;
    auto lines = [&](std::size_t count, unsigned alphabet) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(std::string(1, static_cast<char>('a' + random() % alphabet)));
        return out;
    };
    for (const unsigned alphabet : {2u, 5u, 26u})
        for (const std::size_t n : {0, 1, 7, 64, 65, 130})
            for (const std::size_t m : {0, 1, 63, 64, 129, 200})
                cases.emplace_back(lines(n, alphabet), lines(m, alphabet));
    for (const std::size_t n : {1, 2, 90}) {
        cases.emplace_back(lines(n, 4), lines(260, 4));
        cases.emplace_back(lines(260, 4), lines(n, 4));
    }
    // Mostly lines found on one side only: whole 64-line words without a match,
    // which a carry of the bit rows has to cross.
    std::size_t unique = 0;
    // About eight lines in ten get a number from a counter shared by all the lists, so they never
    // occur twice. The others are one of six letters and supply the matches.
    auto sparse = [&](std::size_t count) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(random() % 10 < 8 ? "u" + std::to_string(unique++)
                                            : std::string(1, static_cast<char>('a' + random() % 6)));
        return out;
    };
    for (const std::size_t n : {2, 20, 150})
        for (const std::size_t m : {70, 200, 260}) cases.emplace_back(sparse(n), sparse(m));
    for (int round = 0; round < 20; ++round) {
        auto a = lines(130 + random() % 100, 40);
        auto b = a;
        // Makes 0 to 7 edits. A position equal to the size is valid for an insertion but not for
        // an erase, so there a line is always added.
        for (unsigned edits = random() % 8; edits-- > 0;) {
            const std::size_t at = random() % (b.size() + 1);
            if (random() % 2 && at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
            else
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at),
                         std::string(1, static_cast<char>('a' + random() % 40)));
        }
        cases.emplace_back(std::move(a), std::move(b));
    }
    return cases;
}

TEST(QsysAlignment, MatchersGiveTheMatchesOfTheirPlainDefinitions) {
    for (const auto& [a_store, b_store] : matcher_cases()) {
        const Lines a(a_store.begin(), a_store.end()), b(b_store.begin(), b_store.end());
        const std::string label = std::to_string(a.size()) + " x " + std::to_string(b.size());
        EXPECT_EQ(table_line_matches(a, b), plain::table(a, b)) << label;
        // The budgets make Myers give way at different points, and both versions must do so for
        // the same inputs. With 40, two lists of 19 lines together need 41 cells and are refused
        // before the first pass.
        for (const std::uint64_t budget : {std::uint64_t{16'000'000}, std::uint64_t{2'000}, std::uint64_t{40}})
            EXPECT_EQ(myers_line_matches(a, b, budget), plain::myers(a, b, budget)) << label << " budget " << budget;
        // The entry already in the vector must survive, because the matcher appends to it. The
        // offsets 5 and 7 must show up in the positions of all new matches.
        std::vector<LineMatch> fast{{99, 99}}, reference{{99, 99}};
        hirschberg_line_matches(a, b, 5, 7, fast);
        plain::hirschberg(a, b, 5, 7, reference);
        EXPECT_EQ(fast, reference) << label;
        for (const bool reverse : {false, true}) EXPECT_EQ(lcs_row(a, b, reverse), plain::row(a, b, reverse)) << label;
    }
}

// Generated texts: `lines` lines of which about `percent` are replaced,
// deleted or inserted.
std::pair<std::string, std::string> generated_texts(std::size_t lines, unsigned percent, unsigned seed) {
    std::mt19937 random(seed);
    std::string old_text, new_text;
    for (std::size_t i = 0; i < lines; ++i) {
        // The modulus makes variable numbers repeat, so equal lines can occur in several places:
        // 40 lines draw from 14 numbers.
        const std::string line = "     C                   EVAL      X" + std::to_string(random() % (lines / 3 + 1)) +
                                 " = " + std::to_string(i % 17) + "\n";
        old_text += line;
        const unsigned roll = random() % 100;
        // The divisions round down. For 10 percent, rolls 0 to 2 delete, 3 to 5 replace and 6 to 9
        // insert.
        if (roll < percent / 3) continue;                          // deleted
        if (roll < 2 * percent / 3) new_text += "new " + line;     // replaced
        else if (roll < percent) new_text += line + "inserted\n";  // inserted
        else new_text += line;
    }
    return {old_text, new_text};
}

std::size_t diff_minimal_kept(const std::string& old_text, const std::string& new_text) {
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("qsys-align-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // diff reads it.
    std::ofstream(dir / "old") << old_text;
    std::ofstream(dir / "new") << new_text;
    const std::string command =
        "diff --minimal --unchanged-line-format='=%L' --old-line-format='' --new-line-format='' " +
        (dir / "old").string() + " " + (dir / "new").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::size_t kept_lines = 0;
    // Starting from a newline makes the first character count as the start of a line. An equals
    // sign counts only there, since the generated lines contain one of their own.
    int previous = '\n', c;
    while (pipe && (c = std::fgetc(pipe)) != EOF) {
        if (previous == '\n' && c == '=') ++kept_lines;
        previous = c;
    }
    if (pipe) ::pclose(pipe);
    std::filesystem::remove_all(dir);
    return kept_lines;
}

TEST(QsysAlignment, KeepsAsManyLinesAsDiffMinimal) {
    if (std::system("diff --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "GNU diff is not installed";
    struct Case {
        std::size_t lines;
        unsigned percent;
    } cases[] = {{40, 30}, {300, 10}, {3200, 5}, {3200, 60}};  // table, table, Myers, linear space
    unsigned seed = 1;
    for (const auto& c : cases) {
        const auto [old_text, new_text] = generated_texts(c.lines, c.percent, seed++);
        // Only the number of kept lines is compared, since among equally long results the two may
        // keep different lines.
        EXPECT_EQ(kept(align_lines(old_text, new_text)), diff_minimal_kept(old_text, new_text))
            << c.lines << " lines, " << c.percent << "% changed";
    }
}

TEST(QsysStatements, UpdatePlansAndRuns) {
    EXPECT_EQ(case_when_arms(std::vector<ChangedLine>{{3, "it's"}}), " WHEN 3 THEN 'it''s'");
    EXPECT_EQ(case_when_arms({}), "");
    std::vector<std::string> texts(45, "dsply x;");
    std::vector<ChangedLine> lines;
    for (std::size_t i = 0; i < texts.size(); ++i) lines.push_back({i + 1, texts[i]});
    const auto plan = changed_line_update_plan("IR00000000", lines);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_NE(plan[0].find("IN (1, 2, 3"), std::string::npos);
    EXPECT_NE(plan[2].find("WHERE RRN(S) IN (41, 42, 43, 44, 45)"), std::string::npos);
    // A single line gets a plain assignment and an equality test instead of CASE arms and an IN
    // list. The quote in the text is doubled for SQL.
    EXPECT_EQ(
        sequence_update_sql("IRX", std::vector<ChangedLine>{{7, "a'b"}}),
        "UPDATE QTEMP.IRX AS S SET SRCDTA = 'a''b', SRCDAT = " + std::string(kDateExpression) + " WHERE RRN(S) = 7");
    const std::string xs(1200, 'x'), ys(1200, 'y');
    const std::vector<ChangedLine> long_lines{{1, xs}, {2, ys}};
    // The texts are split by size as well as by count. At two units per character they measure
    // 4,800 together, above the 4,500 that the next test calls the limit.
    EXPECT_EQ(changed_line_update_plan("IRX", long_lines).size(), 2u);
    // The quote is doubled inside the CL string, which makes a command of 30 characters and a
    // measure of 60.
    EXPECT_EQ(runsql_command_measure("'"), 2 * std::string("RUNSQL SQL('''') COMMIT(*NONE)").size());

    using I = InsertedRun;
    EXPECT_EQ(
        collect_record_runs({{std::nullopt, 1, true}, {1, 2, false}, {std::nullopt, 3, true}, {std::nullopt, 4, true}}),
        (std::vector<I>{{std::nullopt, 1, 1, 1}, {1, std::nullopt, 3, 4}}));
    EXPECT_TRUE(collect_record_runs({{1, 1, false}}).empty());
    EXPECT_EQ(collect_record_runs({{std::nullopt, 1, true}, {std::nullopt, 2, true}}),
              (std::vector<I>{{std::nullopt, std::nullopt, 1, 2}}));
    EXPECT_EQ(date_all_records_sql("IRX"), "UPDATE QTEMP.IRX AS S SET SRCDAT = " + std::string(kDateExpression));

    const auto name = random_object_name("IS");
    EXPECT_EQ(name.size(), 10u);
    // The name is random, so only its form is checked: two given letters and eight upper-case hex
    // digits. hex_encode below writes lower case.
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 2), std::string::npos);
    EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0xAB}), "00ab");
}

TEST(QsysStatements, MeasureLimitIsInclusive) {
    // A RUNSQL command of exactly 2,250 ASCII characters measures 4,500.
    const std::string wrapper = "RUNSQL SQL('') COMMIT(*NONE)";
    // The wrapper takes 28 characters, so 2,222 x's make up the 2,250. One more adds two units.
    EXPECT_EQ(runsql_command_measure(std::string(2250 - wrapper.size(), 'x')), 4500u);
    EXPECT_EQ(runsql_command_measure(std::string(2251 - wrapper.size(), 'x')), 4502u);
}

TEST(QsysLibraryList, Commands) {
    using Env = LibraryEnvironment;
    // The result wraps an optional: no value inside means there is no command to run. An empty
    // list is different from no list and clears the library list with *NONE.
    EXPECT_EQ(*library_list_command(Env{}), std::nullopt);
    EXPECT_EQ(**library_list_command(Env{std::nullopt, std::vector<std::string>{}}), "QSYS/CHGLIBL LIBL(*NONE)");
    EXPECT_EQ(**library_list_command(Env{"*crtdft", std::vector<std::string>{"mylib", "qgpl"}}),
              "QSYS/CHGLIBL LIBL(MYLIB QGPL) CURLIB(*CRTDFT)");
    EXPECT_EQ(**library_list_command(Env{"dev1", std::nullopt}), "QSYS/CHGLIBL CURLIB(DEV1)");
    std::vector<std::string> many;
    for (int i = 0; i < 250; ++i) many.push_back("L" + std::to_string(i));
    EXPECT_TRUE(library_list_command(Env{std::nullopt, many}));
    // The added entry is both the 251st and a bad name. The error about the count shows that the
    // count is checked before the names.
    many.push_back("bad name");
    EXPECT_EQ(library_list_command(Env{std::nullopt, many}).error().display(),
              "one-shot library list must contain at most 250 libraries");
    // Names are compared after conversion to upper case, so mylib and MYLIB are duplicates.
    EXPECT_EQ(library_list_command(Env{std::nullopt, std::vector<std::string>{"mylib", "MYLIB"}}).error().display(),
              "duplicate one-shot library list entry MYLIB");
    // The list also repeats x as X, but the invalid name is the one reported.
    EXPECT_EQ(library_list_command(Env{std::nullopt, std::vector<std::string>{"bad name", "x", "X"}}).error().display(),
              "invalid one-shot library name bad name; expected an unquoted ZID i system name");
    // The first name has 11 characters, one more than a system name may have. *SAME is refused
    // although *CRTDFT was accepted above, so a leading asterisk is not enough.
    for (const char* bad : {"ABCDEFGHIJK", "", " A", "A ", "1A", "_A", ".A", "\"A\"", "LIBÆ", "*SAME"}) {
        auto r = library_list_command(Env{bad, std::nullopt});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().category(), zezuz::ErrorCategory::InvalidInput);
    }
    EXPECT_FALSE(library_list_command(Env{std::nullopt, std::vector<std::string>{"*NONE"}}));
    EXPECT_EQ(library_list_command(Env{"bad cur", std::vector<std::string>{"OK"}}).error().display(),
              "invalid one-shot library name bad cur; expected an unquoted ZID i system name");
}

// The split of the linear-space alignment takes the best sum and, on a tie,
// the largest position; the record-mapping fragments of a rewrite name each
// run's old records and shift them onto their new numbers.
TEST(SourceWriteFragments, SplitAndRecordMappingFragments) {
    struct Split {
        std::vector<std::uint64_t> forward, backward;
        std::size_t expected;
    };
    for (const auto& c : {Split{{0, 1, 1}, {0, 0, 1}, 2}, Split{{0, 1, 1}, {0, 1, 2}, 1}, Split{{0, 0, 0}, {0, 0, 0}, 2},
                          Split{{0}, {0}, 0}, Split{{0, 1, 2, 2}, {0, 0, 1, 1}, 3}}) {
        // The last argument is the number of new lines, one less than the row length. In the
        // second case the sums are 2, 2, 1, so the tie between 0 and 1 goes to 1.
        EXPECT_EQ(best_split(c.forward, c.backward, c.forward.size() - 1), c.expected);
    }
    // The shift of a run is its first new line less its first old line: 3 - 5 = -2, 8 - 8 = 0 and
    // 15 - 10 = 5.
    const std::vector<LineRun> runs = {{5, 7, 3, false}, {8, 9, 8, true}, {10, 12, 15, true}};
    EXPECT_EQ(rudiv::source_write::rrn_shift_arms(runs),
              " WHEN OLD_RRN BETWEEN 5 AND 7 THEN OLD_RRN - 2 WHEN OLD_RRN BETWEEN 8 AND 9 THEN OLD_RRN + 0"
              " WHEN OLD_RRN BETWEEN 10 AND 12 THEN OLD_RRN + 5");
    // The kept run 5 to 7 gets no arm here, as only changed runs are marked.
    EXPECT_EQ(rudiv::source_write::changed_range_arms(runs),
              " WHEN OLD_RRN BETWEEN 8 AND 9 THEN 1 WHEN OLD_RRN BETWEEN 10 AND 12 THEN 1");
    EXPECT_EQ(rudiv::source_write::restore_metadata_update_sql(runs),
              (std::vector<std::string>{"OLD_RRN BETWEEN 5 AND 7", "OLD_RRN BETWEEN 8 AND 9",
                                        "OLD_RRN BETWEEN 10 AND 12"}));
    // With only the kept run passed in, CHANGED is a constant 0. The WHERE clause limits the
    // update to the old records of that run.
    EXPECT_EQ(rudiv::source_write::snapshot_mapping_sql("IS1", std::span(runs).first(1)),
              "UPDATE QTEMP.IS1 SET NEW_RRN = CASE WHEN OLD_RRN BETWEEN 5 AND 7 THEN OLD_RRN - 2 ELSE 0 END, "
              "CHANGED = 0 WHERE OLD_RRN BETWEEN 5 AND 7");
    // Without runs the fragments are empty, with no stray WHEN.
    EXPECT_EQ(rudiv::source_write::rrn_shift_arms({}), "");
    EXPECT_EQ(rudiv::source_write::changed_range_arms({}), "");
    EXPECT_EQ(rudiv::source_write::overflow_sequence_arms("IS1", {}), "");
    EXPECT_TRUE(rudiv::source_write::overflow_conditions("IS1", {}).empty());
}

}  // namespace
