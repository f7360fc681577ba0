// Properties of the formatter over a corpus of scripts (corpus/*.sql):
// formatting changes only the whitespace between tokens and never removes a line
// break, and formatting a whole document's own output again changes nothing.
//
// Why the second pass is quiet: every layout decision depends on the tokens
// alone, so the second pass plans the same separator before the same tokens;
// a gap that was rewritten now reads as planned (its line breaks kept, then the
// same prefix and indentation), and a gap that was protected (range, non-blank
// whitespace, qualified names, literals, operator pairs, numeric lists,
// comments, inline text across a line break) is protected again. A statement's
// prefix is its own indentation, which the first pass leaves in place or makes
// empty. This holds for whole-document requests that stay within the limits;
// range requests address positions of the text they were made for.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DEVORO/src/formatting/formatting.hpp"
#include "DEVORO/src/formatting/segments/segments.hpp"
#include "DEVORO/tests/formatting/format_support.hpp"
#include "base/testing/build_path.hpp"

namespace devoro::formatting {
namespace {

namespace fs = std::filesystem;

// The build names the corpus folder (relative to this program): __FILE__ may be relative to the build directory
// (compiler caches rewrite it), and the tests run from elsewhere.
fs::path corpus_dir() { return fs::path(base::testing::build_path(DEVORO_FORMATTING_CORPUS_DIR)); }

std::vector<fs::path> corpus_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(corpus_dir())) {
        if (entry.path().extension() == ".sql") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The tokens as the formatter sees them (terminator directives applied).
std::vector<SqlToken> tokens_of(std::string_view text) {
    WorkCounter counter;
    auto doc = segments::build_segments(text, counter);
    EXPECT_TRUE(doc.has_value());
    return doc ? doc->tokens : std::vector<SqlToken>{};
}

std::string breaks_of(std::string_view gap) {
    std::string out;
    for (char c : gap) {
        if (c == '\r' || c == '\n') out.push_back(c);
    }
    return out;
}

struct Variant {
    std::uint32_t tab_size;
    bool insert_spaces;
};
constexpr Variant kVariants[] = {{4, true}, {2, true}, {8, false}};

TEST(Corpus, HasScripts) { EXPECT_GE(corpus_files().size(), 5u); }

TEST(Corpus, FormattingChangesOnlyWhitespace) {
    for (const fs::path& file : corpus_files()) {
        const std::string input = read_file(file);
        const std::string_view line_ending = document_line_ending(input);
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(file.filename().string() + " tab " + std::to_string(v.tab_size));
            auto output = test_support::format_text(input, {v.tab_size, v.insert_spaces});
            ASSERT_TRUE(output.has_value()) << to_string(output.error());
            const auto before = tokens_of(input);
            const auto after = tokens_of(*output);
            ASSERT_EQ(before.size(), after.size());
            for (std::size_t i = 0; i < before.size(); ++i) {
                ASSERT_EQ(before[i].kind, after[i].kind) << "token " << i;
                ASSERT_EQ(before[i].text(input), after[i].text(*output)) << "token " << i;
                // Every line break of a gap stays; a gap without one gains at most one line ending.
                const std::uint64_t a0 = i == 0 ? 0 : before[i - 1].end;
                const std::uint64_t a1 = i == 0 ? 0 : after[i - 1].end;
                const std::string in_breaks = breaks_of(std::string_view(input).substr(a0, before[i].start - a0));
                const std::string out_gap = output->substr(a1, after[i].start - a1);
                const std::string out_breaks = breaks_of(out_gap);
                if (!in_breaks.empty()) {
                    EXPECT_EQ(in_breaks, out_breaks) << "gap before token " << i;
                } else {
                    EXPECT_TRUE(out_breaks.empty() || (out_breaks == line_ending && i > 0)) << "gap before token " << i;
                }
            }
            // What follows the last token is never touched.
            const std::uint64_t tail_in = before.empty() ? 0 : before.back().end;
            const std::uint64_t tail_out = after.empty() ? 0 : after.back().end;
            EXPECT_EQ(input.substr(tail_in), output->substr(tail_out));
        }
    }
}

TEST(Corpus, FormattingOwnOutputChangesNothing) {
    for (const fs::path& file : corpus_files()) {
        const std::string input = read_file(file);
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(file.filename().string() + " tab " + std::to_string(v.tab_size));
            auto once = test_support::format_text(input, {v.tab_size, v.insert_spaces});
            ASSERT_TRUE(once.has_value()) << to_string(once.error());
            auto again = format_document(*once, std::nullopt, v.tab_size, v.insert_spaces);
            ASSERT_TRUE(again.has_value()) << to_string(again.error());
            EXPECT_TRUE(again->empty()) << again->size() << " edits, first new text \""
                                        << (again->empty() ? "" : again->front().new_text) << "\" at line "
                                        << (again->empty() ? 0 : again->front().range.start.line) << "\n"
                                        << *once;
        }
    }
}

TEST(Corpus, UntidyScriptsAreChangedAndTidyOnesAreNot) {
    for (const fs::path& file : corpus_files()) {
        SCOPED_TRACE(file.filename().string());
        auto edits = format_document(read_file(file), std::nullopt, 4, true);
        ASSERT_TRUE(edits.has_value());
        if (file.filename() == "formatted.sql") { EXPECT_TRUE(edits->empty()); }
        else EXPECT_FALSE(edits->empty());
    }
}

}  // namespace
}  // namespace devoro::formatting
