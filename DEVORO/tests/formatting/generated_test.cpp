// Generated scripts (queries, DML, DDL and routines with nested blocks, spaced at
// random with blanks, line breaks, tabs and comments): every request succeeds,
// changes only whitespace, and formatting its output again changes nothing.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "DEVORO/src/formatting/segments/segments.hpp"
#include "DEVORO/tests/formatting/format_support.hpp"

namespace devoro::formatting {
namespace {

// Builds scripts top down: each method returns one grammar piece as a string and passes d + 1 to
// the pieces inside it. Past a set depth the switches draw from a shorter range that holds only
// simple forms, which ends the recursion. Pieces are written with single blanks, and respace
// varies those at the end. Nothing executes the SQL; it is only formatted and split into tokens.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    std::string document() {
        std::string text;
        // n is drawn once, in the loop's init part, so the count stays fixed while statement()
        // uses the same random source.
        for (int i = 0, n = between(1, 3); i < n; ++i) text += statement(0) + "; ";
        // The routine body is full of semicolons, so the text wraps it in directive lines that
        // make @ the terminator and afterwards restore the semicolon.
        if (chance(70)) text += "\n--#SET TERMINATOR @\n" + routine() + "@\n--#SET TERMINATOR ;\n";
        return respace(text);
    }

private:
    int between(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng_); }
    // between() includes both ends, so chance(40) holds for the draws 1 to 40 out of 100.
    bool chance(int percent) { return between(1, 100) <= percent; }
    template <std::size_t N>
    const char* pick(const char* const (&items)[N]) {
        // N comes from the array's type, so a table can grow without a count to maintain. The
        // upper bound is N - 1 because between() can return it: seven names give indexes 0 to 6.
        return items[static_cast<std::size_t>(between(0, static_cast<int>(N) - 1))];
    }

    std::string name() {
        // Covers plain names, names qualified by a dot or a slash, and a delimited name with a
        // blank inside it.
        static const char* const names[] = {"a", "b", "t.c", "lib.t", "\"Q x\"", "x1", "lib/t"};
        return pick(names);
    }
    std::string expression(int d) {
        static const char* const atoms[] = {"1", "'s'", "2.5", "x'41'", "DATE '2024-01-01'", "a", "t.c"};
        // Draws 0 to 3 have no case and fall to default, an atom. Above depth 2 only those can
        // come up, so an expression at depth 3 ends there; at lower depths six draws in ten build
        // something nested.
        switch (d > 2 ? between(0, 3) : between(0, 9)) {
            case 4:
                return expression(d + 1) + " + " + expression(d + 1);
            case 5:
                return "f(" + expression(d + 1) + ", " + expression(d + 1) + ")";
            case 6:
                return "CASE WHEN " + condition(d + 1) + " THEN " + expression(d + 1) +
                       (chance(50) ? " ELSE " + expression(d + 1) : "") + " END";
            case 7:
                return "CASE " + expression(d + 1) + " WHEN 1 THEN " + expression(d + 1) + " END";
            case 8:
                return "(" + query(d + 1) + ")";
            case 9:
                return "ROW_NUMBER() OVER (PARTITION BY " + name() + " ORDER BY " + name() + ")";
            default:
                return pick(atoms);
        }
    }
    std::string condition(int d) {
        static const char* const ops[] = {" = ", " <> ", " <= ", " > "};
        // The default form still calls expression(), but a condition at depth 3 passes it 4, which
        // yields an atom. Both recursions therefore end together.
        switch (d > 2 ? between(0, 2) : between(0, 6)) {
            case 3:
                return condition(d + 1) + (chance(50) ? " AND " : " OR ") + condition(d + 1);
            case 4:
                return "(" + condition(d + 1) + " OR " + condition(d + 1) + ")";
            case 5:
                return name() + " BETWEEN 1 AND 2";
            case 6:
                return "NOT EXISTS (" + query(d + 1) + ")";
            default:
                return expression(d + 1) + pick(ops) + expression(d + 1);
        }
    }
    std::string query(int d) {
        // Clauses are appended in the order SQL expects them, each with its own leading blank, so
        // any of them can be left out without leaving a gap or joining two words.
        std::string q =
            "SELECT " + expression(d + 1) + (chance(50) ? ", " + expression(d + 1) : "") + " FROM " + name();
        if (chance(40)) q += " LEFT OUTER JOIN " + name() + " ON " + condition(d + 1) + " JOIN t3 ON a = b";
        if (chance(60)) q += " WHERE " + condition(d + 1);
        if (chance(30)) q += " GROUP BY a, b";
        if (chance(30)) q += " ORDER BY " + name();
        if (d < 2 && chance(20)) q += " UNION ALL " + query(d + 1);
        // Comes last because it puts text in front: the WITH then stands before the whole query,
        // including a UNION added just above. Both steps need d < 2, as each calls query() again.
        if (d < 2 && chance(15)) q = "WITH w (a, b) AS (" + query(d + 1) + ") " + q;
        return q;
    }
    std::string statement(int d) {
        // Draws 7 and 8 share the default, so a query is twice as likely as each other kind of
        // statement.
        switch (between(0, 8)) {
            case 0:
                return "UPDATE " + name() + " SET a = " + expression(d + 1) + ", b=1 WHERE " + condition(d + 1);
            case 1:
                return "INSERT INTO " + name() + " (a, b) VALUES (1, 2), (" + expression(d + 1) + ", 3)";
            case 2:
                return "DELETE FROM " + name() + " WHERE " + condition(d + 1);
            case 3:
                return "CALL p(" + expression(d + 1) + ", " + expression(d + 1) + ")";
            case 4:
                return "CREATE TABLE " + name() + " (a INT, b DECIMAL(10, 2) DEFAULT 0)";
            case 5:
                return "CREATE OR REPLACE VIEW v AS " + query(d + 1);
            case 6:
                return "SET x = " + expression(d + 1);
            default:
                return query(d);
        }
    }
    std::string body(int d) {
        std::string out;
        // Each statement leaves a blank behind it, and there is at least one, so callers can
        // append "END IF;" or "UNTIL " directly. Dropping that blank would join the closing word
        // to the semicolon before it.
        for (int i = 0, n = between(1, 3); i < n; ++i) out += block_statement(d) + " ";
        return out;
    }
    std::string block_statement(int d) {
        // Above depth 3 only draws 0 to 5 remain: a plain statement, a DECLARE or a RETURN, none
        // of which calls body(). A block opened at depth 3 therefore holds a body at depth 4
        // without further blocks.
        switch (d > 3 ? between(0, 5) : between(0, 12)) {
            case 4:
                return "DECLARE v INT DEFAULT " + expression(d + 1) + ";";
            case 5:
                return "RETURN " + expression(d + 1) + ";";
            case 6:
                return "IF " + condition(d + 1) + " THEN " + body(d + 1) +
                       (chance(40) ? "ELSEIF " + condition(d + 1) + " THEN " + body(d + 1) : "") +
                       (chance(50) ? "ELSE " + body(d + 1) : "") + "END IF;";
            case 7:
                return "WHILE " + condition(d + 1) + " DO " + body(d + 1) + "END WHILE;";
            case 8:
                return "l1: LOOP " + body(d + 1) + "LEAVE l1; END LOOP l1;";
            case 9:
                return "REPEAT " + body(d + 1) + "UNTIL " + condition(d + 1) + " END REPEAT;";
            case 10:
                return "FOR r AS c CURSOR FOR " + query(d + 1) + " DO " + body(d + 1) + "END FOR;";
            case 11:
                return "CASE x WHEN 1 THEN " + body(d + 1) + "ELSE " + body(d + 1) + "END CASE;";
            case 12:
                // The std::string is needed because the choice below yields a const char*, and two
                // C strings cannot be added. The choice covers a handler with one statement and
                // one with a compound block.
                return std::string("DECLARE CONTINUE HANDLER FOR SQLSTATE '02000' ") +
                       (chance(50) ? "SET done = 1;" : "BEGIN SET done = 1; END;");
            default:
                return statement(d) + ";";
        }
    }
    std::string routine() {
        // No terminator follows the closing END; document() appends the @ itself.
        return std::string(chance(50) ? "CREATE PROCEDURE p (IN a INT, OUT b INT) LANGUAGE SQL "
                                      : "CREATE OR REPLACE FUNCTION f (a INT) RETURNS INT LANGUAGE SQL NOT "
                                        "DETERMINISTIC READS SQL DATA ") +
               "BEGIN " + body(0) + "END";
    }
    // Replaces some single blanks by other whitespace or comments.
    std::string respace(const std::string& text) {
        // Each entry contains whitespace, so tokens separated by a blank stay separated. The line
        // comment has to end in a line break, or it would swallow the code after it.
        static const char* const gaps[] = {"  ", "\n", "\n  ", "\t", "\n\n    ", " /* c */ ", " -- c\n", "\r\n  "};
        std::string out;
        for (char c : text) {
            // Only existing blanks are candidates, so "b=1" stays joined. Blanks inside a quoted
            // name or a directive line are candidates too; the test compares against the respaced
            // text, not the one before it.
            if (c == ' ' && chance(40)) out += pick(gaps);
            else out += c;
        }
        return out;
    }

    // Shared by all choices, so adding, removing or moving one draw changes every script after it
    // for the same seed. The standard fixes this engine's output but not that of
    // uniform_int_distribution, so another standard library may give other scripts.
    std::mt19937 rng_;
};

TEST(Generated, WhitespaceOnlyAndQuietSecondPass) {
    // Created outside the loop so that each round continues the random sequence; a generator made
    // inside with the same seed would test one script 200 times.
    Generator generator(7);
    for (int round = 0; round < 200; ++round) {
        const std::string text = generator.document();
        // Both indentation styles run on the same text: four blanks, then tabs with a width of 3.
        for (test_support::Options options : {test_support::Options{4, true}, test_support::Options{3, false}}) {
            auto once = test_support::format_text(text, options);
            ASSERT_TRUE(once.has_value()) << to_string(once.error()) << "\n" << text;
            WorkCounter c1, c2;
            auto before = segments::build_segments(text, c1);
            auto after = segments::build_segments(*once, c2);
            ASSERT_TRUE(before && after);
            // Has to come before the loop, which indexes both token lists by the first one's size.
            ASSERT_EQ(before->tokens.size(), after->tokens.size()) << text;
            // Each token's text is looked up in the source it was cut from. The offsets differ
            // once whitespace has changed, so passing the other text would read the wrong
            // characters.
            for (std::size_t i = 0; i < before->tokens.size(); ++i)
                ASSERT_EQ(before->tokens[i].text(text), after->tokens[i].text(*once)) << text;
            // Calls the formatter directly to see the edits themselves. An empty list demands more
            // than an equal text does, since an edit that replaces whitespace by the same
            // whitespace would leave the text equal. The options must match those of the first
            // pass.
            auto again = format_document(*once, std::nullopt, options.tab_size, options.insert_spaces);
            ASSERT_TRUE(again.has_value()) << to_string(again.error()) << "\n" << *once;
            EXPECT_TRUE(again->empty()) << text << "\n=====\n" << *once;
        }
    }
}

// Compound blocks whose statements the formatter may not lay out (OPEN, FETCH,
// CLOSE, MERGE beside SET and CALL), nested and spread over random lines: every
// statement of a block body starts its own line right of the column of its
// block's opening line, and so does every line of a statement kept as written.
class BlockGenerator {
public:
    explicit BlockGenerator(unsigned seed) : rng_(seed) {}

    // What the generator knows about one token of its script. The test pairs these with the
    // formatted text's tokens by index, so one entry must stand for exactly one token: "l1" and
    // ":" are separate entries.
    struct Token {
        std::string text;
        int block = -1;  // the block whose body holds it (-1: none)
        bool starts_statement = false;
        bool kept = false;  // part of a statement the formatter does not lay out
    };
    std::vector<Token> tokens;
    // A block's number is its index here. It is taken before the body is generated, so an
    // enclosing block has a lower number than the blocks inside it.
    std::vector<std::size_t> openers;  // per block: its first token

    // Fills tokens and openers first and only then joins them into text. Both lists describe the
    // latest document, so a test must read them before asking for the next one.
    std::string document() {
        tokens.clear();
        openers.clear();
        for (const char* t : {"CREATE", "PROCEDURE", "p", "(", ")", "LANGUAGE", "SQL"}) emit(t, -1);
        block(-1, 0, true);
        std::string text;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // At least one blank or line break goes between any two tokens, so neighbours cannot
            // merge and shift the indexes.
            if (i > 0) text += gap();
            text += tokens[i].text;
        }
        return text;
    }

private:
    int between(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng_); }
    bool chance(int percent) { return between(1, 100) <= percent; }

    void emit(std::string text, int in, bool starts = false) { tokens.push_back({std::move(text), in, starts}); }
    void emit_all(std::initializer_list<const char*> texts, int in) {
        for (const char* t : texts) emit(t, in);
    }

    std::string gap() {
        // Half of the draws (0, 1 and 2) break the line, two of them with 0 to 14 blanks of
        // indentation. Tabs are left out, as the column helpers below count blanks only.
        switch (between(0, 5)) {
            case 0:
                return "\n";
            case 1:
            case 2:
                return "\n" + std::string(static_cast<std::size_t>(between(0, 14)), ' ');
            case 3:
                return "  ";
            default:
                return " ";
        }
    }

    // A statement of the body of block `in`.
    void statement(int in) {
        // An index rather than a reference, because emit() grows the vector and may move its
        // elements.
        const auto first = tokens.size();
        switch (between(0, 5)) {
            case 0:
                emit_all({"OPEN", "c"}, in);
                break;
            case 1:
                emit_all({"FETCH", "c", "INTO", "x"}, in);
                break;
            case 2:
                emit_all({"CLOSE", "c"}, in);
                break;
            case 3:
                emit_all({"MERGE", "INTO", "t", "USING", "u", "ON", "k", "=", "j", "WHEN", "MATCHED", "THEN", "DELETE"},
                         in);
                break;
            case 4:
                emit_all({"SET", "x", "=", "x", "+", "1"}, in);
                break;
            default:
                emit_all({"CALL", "q", "(", "x", ")"}, in);
                break;
        }
        tokens[first].starts_statement = true;
        // Follows from the first word: OPEN, FETCH, CLOSE and MERGE give true, SET and CALL false.
        // A new kind of statement that the formatter lays out has to be added here.
        const bool kept = tokens[first].text != "SET" && tokens[first].text != "CALL";
        // Emitted before the flags are set, so the semicolon of a kept statement counts as part of
        // it and is checked when it lands on a line of its own.
        emit(";", in);
        for (auto i = first; i < tokens.size(); ++i) tokens[i].kept = kept;
    }

    void body(int in, int depth) {
        for (int i = 0, n = between(1, 3); i < n; ++i) {
            // The routine's block has depth 0 and blocks stop at depth 3, so at most four are
            // nested. The body of the deepest one holds plain statements.
            if (depth < 3 && chance(30)) block(in, depth + 1, false);
            else statement(in);
        }
    }

    // A block that is a statement of block `in` (the routine body when `outer`).
    void block(int in, int depth, bool outer) {
        const int self = static_cast<int>(openers.size());
        openers.push_back(tokens.size());
        const auto first = tokens.size();
        switch (outer ? 0 : between(0, 4)) {
            case 0:
                // Opening and closing words belong to the enclosing block `in`, and only the body
                // gets `self`. With `self` here, the test would measure a block's first word
                // against its own line.
                emit("BEGIN", in);
                body(self, depth);
                emit("END", in);
                break;
            case 1:
                emit_all({"l1", ":", "LOOP"}, in);
                body(self, depth);
                emit_all({"END", "LOOP"}, in);
                break;
            case 2:
                emit_all({"WHILE", "x", "<", "3", "DO"}, in);
                body(self, depth);
                emit_all({"END", "WHILE"}, in);
                break;
            case 3:
                emit_all({"IF", "x", "=", "1", "THEN"}, in);
                body(self, depth);
                if (chance(50)) {
                    emit("ELSE", in);
                    // The ELSE branch reuses `self`, so its statements are measured against the
                    // line of the IF as well.
                    body(self, depth);
                }
                emit_all({"END", "IF"}, in);
                break;
            default:
                emit("REPEAT", in);
                body(self, depth);
                emit_all({"UNTIL", "x", ">", "1", "END", "REPEAT"}, in);
                break;
        }
        // The routine's own block has in = -1 and follows the header, so it need not start a line.
        // For a labelled loop the flag goes to the label, not to LOOP.
        tokens[first].starts_statement = in >= 0;
        if (!outer) emit(";", in);
    }

    std::mt19937 rng_;
};

// The column of the token starting at `offset` when it is the first of its
// line (spaces only before it), else nothing.
std::optional<std::size_t> line_start_column(std::string_view text, std::size_t offset) {
    // Searching from offset - 1 finds the break before the token. At offset 0 the subtraction
    // would wrap round to the largest value and search the whole text, hence the special case.
    const auto line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    const std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
    // Reached only for offset 0 in a text that begins with a line break, where the search finds
    // that very break and `from` becomes 1.
    if (offset < from) return 0;
    for (std::size_t i = from; i < offset; ++i)
        if (text[i] != ' ') return std::nullopt;
    // In "BEGIN\n    SET" the SET is at offset 10 and its line starts at 6, which gives column 4.
    return offset - from;
}

// The indentation of the line holding `offset`.
std::size_t line_indentation_at(std::string_view text, std::size_t offset) {
    // Unlike line_start_column, this gives a value even when other text stands before `offset` on
    // the line. The routine's BEGIN may follow header words, and its body is then measured against
    // that line's indentation.
    const auto line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    std::size_t i = line_start == std::string_view::npos ? 0 : line_start + 1;
    const std::size_t from = i;
    while (i < text.size() && text[i] == ' ') ++i;
    return i - from;
}

TEST(Generated, StatementsInsideBlocksStayRightOfTheirOpener) {
    BlockGenerator generator(11);
    for (int round = 0; round < 300; ++round) {
        const std::string text = generator.document();
        // Uses the default options, since the column helpers need indentation made of blanks.
        auto formatted = test_support::format_text(text);
        ASSERT_TRUE(formatted.has_value()) << to_string(formatted.error()) << "\n" << text;
        WorkCounter counter;
        auto doc = segments::build_segments(*formatted, counter);
        ASSERT_TRUE(doc.has_value());
        // Equal counts are what let index i name the same token in both lists.
        ASSERT_EQ(doc->tokens.size(), generator.tokens.size()) << *formatted;
        for (std::size_t i = 0; i < doc->tokens.size(); ++i) {
            const auto& expected = generator.tokens[i];
            // Skips the routine header and the outer BEGIN and END, which lie in no block.
            if (expected.block < 0) continue;
            const auto offset = static_cast<std::size_t>(doc->tokens[i].start);
            const auto column = line_start_column(*formatted, offset);
            if (expected.starts_statement) {
                ASSERT_TRUE(column) << "statement " << i << " does not start its line\n"
                                    << text << "\n=====\n"
                                    << *formatted;
            }
            // Leaves two groups to compare: first tokens of statements, and tokens of kept
            // statements that happen to begin a line. Words such as ELSE or END, and later lines
            // of a SET or CALL, are not measured.
            if (!column || !(expected.starts_statement || expected.kept)) continue;
            const auto opener = doc->tokens[generator.openers[static_cast<std::size_t>(expected.block)]].start;
            // Strictly greater: with WHILE at column 4, a body statement at column 8 passes and
            // one at column 4 fails.
            ASSERT_GT(*column, line_indentation_at(*formatted, static_cast<std::size_t>(opener)))
                << "token " << i << " (" << expected.text << ")\n"
                << text << "\n=====\n"
                << *formatted;
        }
    }
}

}  // namespace
}  // namespace devoro::formatting
