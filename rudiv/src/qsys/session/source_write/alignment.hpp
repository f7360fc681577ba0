#pragma once
// How the lines of a member's new text continue the lines of its old text, so
// that the member writer keeps sequence numbers and dates of unchanged records.
// A longest common subsequence of lines, chosen by size: a table of lengths for
// small texts, Myers' greedy algorithm for large texts with few changes, and a
// linear-space divide and conquer for the rest. Lines are compared as numbers
// (equal lines, equal numbers), and the lengths of the table and of the divide
// and conquer are computed 64 cells per machine word, so none of the three
// holds a cell per pair of lines.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace rudiv::qsys::session::source_write {

using Lines = std::vector<std::string_view>;

struct LineMatch {
    std::size_t old_index;
    std::size_t new_index;
    friend bool operator==(const LineMatch&, const LineMatch&) = default;
};

struct LineAlignment {
    std::optional<std::uint64_t> old_line;  // 1-based; absent for an inserted line
    std::uint64_t new_line = 0;             // 1-based
    bool changed = false;
    friend bool operator==(const LineAlignment&, const LineAlignment&) = default;
};

struct LineRun {
    std::uint64_t old_first = 0;
    std::uint64_t old_last = 0;
    std::uint64_t new_first = 0;
    bool changed = false;
    friend bool operator==(const LineRun&, const LineRun&) = default;
};

struct ChangedLine {
    std::uint64_t line_number = 0;
    std::string_view text;  // borrowed from the new text
    friend bool operator==(const ChangedLine&, const ChangedLine&) = default;
};

inline constexpr std::uint64_t kMaxTableCells = 10'000'000;
inline constexpr std::uint64_t kMaxKeptDiagonals = 16'000'000;

// Lines cut at LF; a CR right before the LF is dropped; a last piece without LF
// counts when it is not empty.
Lines split_lines(std::string_view text);

std::vector<LineAlignment> align_lines(std::string_view old_text, std::string_view new_text);
std::vector<LineAlignment> align_line_lists(const Lines& old_lines, const Lines& new_lines);
// Absent: not an in-place edit; empty: nothing changed.
std::optional<std::vector<ChangedLine>> diff_source_lines(std::string_view old_text, std::string_view new_text);
std::vector<LineRun> coalesce_matches(const std::vector<LineAlignment>& entries);
std::vector<std::uint64_t> lcs_row(const Lines& a, const Lines& b, bool reverse);
// Where the linear-space alignment splits the new lines: the k in 0..m with
// the largest forward[k] + backward[m - k], the largest such k on a tie.
std::size_t best_split(std::span<const std::uint64_t> forward, std::span<const std::uint64_t> backward, std::size_t m);

// The three matchers (each finds a longest common subsequence, ascending).
std::vector<LineMatch> table_line_matches(const Lines& old_lines, const Lines& new_lines);
// Absent when the shortest edit takes more passes than `budget` allows: pass d
// counts as d + 1 arrays of 2 (n + m) + 3 diagonals, n and m the line counts.
std::optional<std::vector<LineMatch>> myers_line_matches(const Lines& old_lines, const Lines& new_lines,
                                                         std::uint64_t budget = kMaxKeptDiagonals);
void hirschberg_line_matches(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines,
                             std::size_t old_offset, std::size_t new_offset, std::vector<LineMatch>& matches);

// The entries of a list of matches (exactly one per new line).
std::vector<LineAlignment> alignment_from_matches(const std::vector<LineMatch>& matches, std::size_t old_count,
                                                  std::size_t new_count);

}  // namespace rudiv::qsys::session::source_write
