#include "rudiv/src/qsys/session/source_write/alignment.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <utility>

namespace rudiv::qsys::session::source_write {
namespace {

using LineId = std::uint32_t;
using Ids = std::span<const LineId>;

// The lines of both texts as small numbers: equal lines get the same number, so
// the matchers compare numbers instead of texts.
struct NumberedLines {
    std::vector<LineId> old_ids;
    std::vector<LineId> new_ids;
    LineId count = 0;
};

NumberedLines number_lines(std::span<const std::string_view> a, std::span<const std::string_view> b) {
    NumberedLines out;
    out.old_ids.resize(a.size());
    out.new_ids.resize(b.size());
    // Open addressing over the first line of each number; at most half full.
    std::size_t slots = 16;
    while (slots < 2 * (a.size() + b.size())) slots *= 2;
    std::vector<LineId> slot(slots, 0);  // number + 1, 0 for a free slot
    std::vector<std::string_view> first;
    first.reserve(a.size() + b.size());
    const std::hash<std::string_view> hash;
    auto number = [&](std::string_view line) {
        for (std::size_t s = hash(line) & (slots - 1);; s = (s + 1) & (slots - 1)) {
            if (slot[s] == 0) {
                first.push_back(line);
                slot[s] = ++out.count;
                return out.count - 1;
            }
            if (first[slot[s] - 1] == line) return slot[s] - 1;
        }
    };
    for (std::size_t i = 0; i < a.size(); ++i) out.old_ids[i] = number(a[i]);
    for (std::size_t j = 0; j < b.size(); ++j) out.new_ids[j] = number(b[j]);
    return out;
}

// The ascending positions of every line number in one list of numbers.
class Occurrences {
public:
    Occurrences(Ids ids, LineId count) : start_(count + 1, 0), positions_(ids.size()) {
        for (LineId id : ids) ++start_[id + 1];
        for (std::size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
        std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
        for (std::size_t p = 0; p < ids.size(); ++p) positions_[next[ids[p]]++] = static_cast<std::uint32_t>(p);
    }

    std::span<const std::uint32_t> of(LineId id) const {
        return std::span(positions_).subspan(start_[id], start_[id + 1] - start_[id]);
    }
    // The positions of `id` in [first, last).
    std::span<const std::uint32_t> within(LineId id, std::size_t first, std::size_t last) const {
        const auto all = of(id);
        const auto lo = std::lower_bound(all.begin(), all.end(), first);
        const auto hi = std::lower_bound(lo, all.end(), last);
        return {lo, hi};
    }
    // The first position of `id` at or after `from`.
    std::optional<std::size_t> next(LineId id, std::size_t from) const {
        const auto all = of(id);
        const auto it = std::lower_bound(all.begin(), all.end(), from);
        if (it == all.end()) return std::nullopt;
        return *it;
    }

private:
    std::vector<std::uint32_t> start_;
    std::vector<std::uint32_t> positions_;
};

// Longest-common-subsequence rows as bit vectors, 64 cells per machine word
// (the bit-parallel row update of Allison and Dix, in Hyyro's form). A row
// over a range of "column" lines starts as all ones; after the update for
// each "row" line, bit t is 0 exactly where the row's length grows from
// column t to column t + 1, so the length up to column t is t minus the ones
// below bit t. The lengths are the same numbers the cell-by-cell recurrence
// gives.
class BitRows {
public:
    // The columns are the lines at positions [first, last) of the list that
    // `where` indexes, in that order or from the last one back when `reverse`
    // is set.
    BitRows(const Occurrences& where, std::size_t first, std::size_t last, bool reverse)
        : where_(where),
          first_(first),
          last_(last),
          reverse_(reverse),
          words_((last - first + 63) / 64),
          scratch_(words_, 0) {}

    std::vector<std::uint64_t> initial_row() const { return std::vector<std::uint64_t>(words_, ~std::uint64_t{0}); }

    // The row after one more row line.
    void advance(std::span<std::uint64_t> row, LineId line) {
        const auto hits = where_.within(line, first_, last_);
        if (hits.empty()) return;  // no match: the update leaves the row as it is
        if (hits.size() > words_) return update(row, heavy_mask(line, hits));
        for (std::uint32_t p : hits) set(scratch_, p);
        update(row, scratch_);
        for (std::uint32_t p : hits) scratch_[bit(p) / 64] = 0;
    }

    // Lengths 0..n for the first n = last - first columns.
    std::vector<std::uint64_t> lengths(std::span<const std::uint64_t> row) const {
        const std::size_t n = last_ - first_;
        std::vector<std::uint64_t> out(n + 1, 0);
        std::uint64_t ones = 0;
        for (std::size_t t = 0; t < n; ++t) {
            ones += (row[t / 64] >> (t % 64)) & 1;
            out[t + 1] = (t + 1) - ones;
        }
        return out;
    }

private:
    std::size_t bit(std::uint32_t position) const { return reverse_ ? last_ - 1 - position : position - first_; }
    void set(std::vector<std::uint64_t>& mask, std::uint32_t position) const {
        const std::size_t t = bit(position);
        mask[t / 64] |= std::uint64_t{1} << (t % 64);
    }

    // A line found more often than there are words keeps its mask for the rest
    // of the rows: at most 64 such lines fit in one range, so these masks take
    // no more words than there are columns.
    std::span<const std::uint64_t> heavy_mask(LineId line, std::span<const std::uint32_t> hits) {
        for (const auto& [id, mask] : heavy_)
            if (id == line) return mask;
        std::vector<std::uint64_t> mask(words_, 0);
        for (std::uint32_t p : hits) set(mask, p);
        heavy_.emplace_back(line, std::move(mask));
        return heavy_.back().second;
    }

    void update(std::span<std::uint64_t> row, std::span<const std::uint64_t> match) const {
        unsigned __int128 carry = 0;
        for (std::size_t w = 0; w < words_; ++w) {
            const std::uint64_t v = row[w];
            const unsigned __int128 sum = carry + v + (v & match[w]);
            row[w] = static_cast<std::uint64_t>(sum) | (v & ~match[w]);
            carry = sum >> 64;
        }
    }

    const Occurrences& where_;
    std::size_t first_;
    std::size_t last_;
    bool reverse_;
    std::size_t words_;
    std::vector<std::uint64_t> scratch_;
    std::vector<std::pair<LineId, std::vector<std::uint64_t>>> heavy_;
};

// One lcs_row over numbered lines: `rows` against the column lines [first,
// last) whose positions `where` knows.
std::vector<std::uint64_t> lcs_lengths(Ids rows, const Occurrences& where, std::size_t first, std::size_t last,
                                       bool reverse) {
    BitRows bits(where, first, last, reverse);
    auto row = bits.initial_row();
    for (std::size_t t = 0; t < rows.size(); ++t) bits.advance(row, reverse ? rows[rows.size() - 1 - t] : rows[t]);
    return bits.lengths(row);
}

// L[i][j], the length of the longest common subsequence of the row lines
// from i and the column lines from j, for rows asked in ascending order (as
// the walk of the table matcher asks them). The bit rows are built from the
// last row line back; every `stride_`-th one is kept, and the rows of one
// stretch between two kept rows are built again from the upper one when the
// walk reaches that stretch, so about two square roots of the row count are
// held at a time, each with a running count of ones per word so that one
// length costs one population count.
class SuffixLengths {
public:
    SuffixLengths(Ids rows, std::size_t column_count, const Occurrences& column_where)
        : rows_(rows),
          columns_(column_count),
          words_((column_count + 63) / 64),
          stride_(std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(static_cast<double>(rows.size()))))),
          bits_(column_where, 0, column_count, true) {
        auto row = bits_.initial_row();
        kept_.insert(kept_.end(), row.begin(), row.end());
        for (std::size_t i = rows.size(); i-- > 0;) {
            bits_.advance(row, rows[i]);
            if ((rows.size() - i) % stride_ == 0) kept_.insert(kept_.end(), row.begin(), row.end());
        }
        stretch_.resize((stride_ + 1) * words_);
        ones_.resize((stride_ + 1) * (words_ + 1));
    }

    std::uint32_t at(std::size_t i, std::size_t j) {
        if (i < low_ || i > high_) load_stretch(i);
        const std::size_t r = i - low_;
        // Row i counts the last t = columns - j columns from bit 0 upward.
        const std::size_t t = columns_ - j;
        std::uint32_t ones = ones_[r * (words_ + 1) + t / 64];
        if (t % 64) ones += std::popcount(stretch_[r * words_ + t / 64] & ((std::uint64_t{1} << (t % 64)) - 1));
        return static_cast<std::uint32_t>(t - ones);
    }

private:
    // The rows from the lowest kept row above i (row n for i = n) down to
    // `stride_` rows below it (never below row 0), so that rows i and i + 1
    // are both there.
    void load_stretch(std::size_t i) {
        const std::size_t n = rows_.size();
        const std::size_t k = (n - std::min(i + 1, n)) / stride_;  // kept row k is row n - k * stride_
        high_ = n - k * stride_;
        low_ = high_ >= stride_ ? high_ - stride_ : 0;
        std::span<std::uint64_t> row(stretch_.data() + (high_ - low_) * words_, words_);
        std::copy_n(kept_.begin() + static_cast<std::ptrdiff_t>(k * words_), words_, row.begin());
        count_ones(high_ - low_);
        for (std::size_t r = high_ - low_; r-- > 0;) {
            std::span<std::uint64_t> below(stretch_.data() + r * words_, words_);
            std::copy(row.begin(), row.end(), below.begin());
            bits_.advance(below, rows_[low_ + r]);
            count_ones(r);
            row = below;
        }
    }

    void count_ones(std::size_t r) {
        std::uint32_t ones = 0;
        for (std::size_t w = 0; w < words_; ++w) {
            ones_[r * (words_ + 1) + w] = ones;
            ones += static_cast<std::uint32_t>(std::popcount(stretch_[r * words_ + w]));
        }
        ones_[r * (words_ + 1) + words_] = ones;
    }

    Ids rows_;
    std::size_t columns_;
    std::size_t words_;
    std::size_t stride_;
    BitRows bits_;
    std::vector<std::uint64_t> kept_;     // rows n, n - stride, n - 2 stride, ...
    std::vector<std::uint64_t> stretch_;  // rows low_ .. high_
    std::vector<std::uint32_t> ones_;     // ones below each word of those rows
    std::size_t low_ = 1;
    std::size_t high_ = 0;
};

std::vector<LineMatch> table_matches(Ids a, Ids b, LineId count) {
    const std::size_t n = a.size(), m = b.size();
    const Occurrences in_a(a, count), in_b(b, count);
    // The lengths are symmetric in the two lists: keep one bit row per line of
    // the shorter list over the longer one.
    const bool by_old = n <= m;
    SuffixLengths lengths = by_old ? SuffixLengths(a, m, in_b) : SuffixLengths(b, n, in_a);
    auto at = [&](std::size_t i, std::size_t j) { return by_old ? lengths.at(i, j) : lengths.at(j, i); };

    std::vector<LineMatch> matches;
    matches.reserve(std::min(n, m));
    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            matches.push_back({i, j});
            ++i;
            ++j;
            continue;
        }
        const auto skip_old = at(i + 1, j);
        const auto skip_new = at(i, j + 1);
        if (skip_old > skip_new) {
            ++i;
        } else if (skip_new > skip_old) {
            ++j;
        } else {
            // Tie: prefer the side whose line comes back sooner on the other side.
            const auto old_again = in_b.next(a[i], j + 1);  // old line i among the later new lines
            const auto new_again = in_a.next(b[j], i + 1);  // new line j among the later old lines
            if (!old_again) ++i;
            else if (!new_again || *old_again - (j + 1) < *new_again - (i + 1)) ++j;
            else ++i;
        }
    }
    return matches;
}

// Myers' greedy passes over V until the end is reached; returns the last pass,
// or nothing when pass d would need more than `budget` entries for d + 1 whole
// copies of V. `before_pass(d, diagonal)` sees V as it is before each pass,
// V[k] at diagonal[k] for every k from -d to d.
template <typename BeforePass>
std::optional<std::int64_t> myers_passes(Ids a, Ids b, std::uint64_t budget, BeforePass before_pass) {
    const std::int64_t n = static_cast<std::int64_t>(a.size()), m = static_cast<std::int64_t>(b.size());
    const std::int64_t d_max = n + m;
    const std::uint64_t size = static_cast<std::uint64_t>(2 * d_max + 3);
    // Pass d reads and writes the diagonals -(d + 1) to d + 1 only, so V needs
    // no more of them than the passes the budget allows can reach.
    const std::int64_t passes = std::min<std::int64_t>(d_max, static_cast<std::int64_t>(budget / size));
    const std::int64_t off = passes + 1;
    std::vector<std::int64_t> v(static_cast<std::size_t>(2 * passes + 3), 0);
    for (std::int64_t d = 0; d <= d_max; ++d) {
        if ((static_cast<std::uint64_t>(d) + 1) * size > budget) return std::nullopt;
        before_pass(d, std::as_const(v).data() + off);
        for (std::int64_t k = -d; k <= d; k += 2) {
            std::int64_t x =
                (k == -d || (k != d && v[k - 1 + off] < v[k + 1 + off])) ? v[k + 1 + off] : v[k - 1 + off] + 1;
            std::int64_t y = x - k;
            while (x < n && y < m && a[x] == b[y]) {
                ++x;
                ++y;
            }
            v[k + off] = x;
            if (x == n && y == m) return d;
        }
    }
    return std::nullopt;  // not reached: pass n + m always ends
}

std::optional<std::vector<LineMatch>> myers_matches(Ids a, Ids b, std::uint64_t budget) {
    // A first run only finds out whether the budget suffices, and how many
    // passes it takes.
    const auto last = myers_passes(a, b, budget, [](std::int64_t, const std::int64_t*) {});
    if (!last) return std::nullopt;
    // The second run keeps what the way back reads: from the state before pass
    // d only the diagonals -(d-1), -(d-1)+2, ..., d-1, so d values per pass
    // (pass d from index d(d-1)/2).
    std::vector<std::int64_t> kept;
    kept.reserve(static_cast<std::size_t>(*last * (*last + 1) / 2));
    myers_passes(a, b, budget, [&](std::int64_t d, const std::int64_t* diagonal) {
        for (std::int64_t k = -(d - 1); k <= d - 1; k += 2) kept.push_back(diagonal[k]);
    });
    auto kept_at = [&](std::int64_t d, std::int64_t k) {
        return kept[static_cast<std::size_t>(d * (d - 1) / 2 + (k + d - 1) / 2)];
    };
    std::vector<LineMatch> matches;
    matches.reserve((a.size() + b.size() - static_cast<std::size_t>(*last)) / 2);
    std::int64_t x = static_cast<std::int64_t>(a.size()), y = static_cast<std::int64_t>(b.size());
    for (std::int64_t d = *last; d >= 1; --d) {
        const std::int64_t k = x - y;
        const std::int64_t prev_k = (k == -d || (k != d && kept_at(d, k - 1) < kept_at(d, k + 1))) ? k + 1 : k - 1;
        const std::int64_t prev_x = kept_at(d, prev_k);
        const std::int64_t prev_y = prev_x - prev_k;
        while (x > prev_x && y > prev_y) {
            matches.push_back({static_cast<std::size_t>(x - 1), static_cast<std::size_t>(y - 1)});
            --x;
            --y;
        }
        x = prev_x;
        y = prev_y;
    }
    while (x >= 1 && y >= 1) {
        matches.push_back({static_cast<std::size_t>(x - 1), static_cast<std::size_t>(y - 1)});
        --x;
        --y;
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

}  // namespace

std::size_t best_split(std::span<const std::uint64_t> forward, std::span<const std::uint64_t> backward, std::size_t m) {
    std::size_t best_k = 0;
    std::uint64_t best = 0;
    for (std::size_t k = 0; k <= m; ++k) {
        const auto score = forward[k] + backward[m - k];
        if (score >= best) {
            best = score;
            best_k = k;
        }
    }
    return best_k;
}

namespace {

// Old lines [old_first, old_last) against new lines [new_first, new_last).
void linear_matches(Ids a, const Occurrences& in_b, std::size_t old_first, std::size_t old_last, std::size_t new_first,
                    std::size_t new_last, std::vector<LineMatch>& matches) {
    if (old_first == old_last || new_first == new_last) return;
    if (old_last - old_first == 1) {
        const auto hits = in_b.within(a[old_first], new_first, new_last);
        if (!hits.empty()) matches.push_back({old_first, hits.front()});
        return;
    }
    const std::size_t half = (old_last - old_first) / 2;
    const std::size_t m = new_last - new_first;
    std::size_t best_k = 0;
    {
        const auto forward = lcs_lengths(a.subspan(old_first, half), in_b, new_first, new_last, false);
        const auto backward =
            lcs_lengths(a.subspan(old_first + half, old_last - old_first - half), in_b, new_first, new_last, true);
        best_k = best_split(forward, backward, m);
    }
    linear_matches(a, in_b, old_first, old_first + half, new_first, new_first + best_k, matches);
    linear_matches(a, in_b, old_first + half, old_last, new_first + best_k, new_last, matches);
}

void linear_matches(const NumberedLines& lines, std::size_t old_offset, std::size_t new_offset,
                    std::vector<LineMatch>& matches) {
    const Occurrences in_b(lines.new_ids, lines.count);
    const std::size_t first = matches.size();
    matches.reserve(first + std::min(lines.old_ids.size(), lines.new_ids.size()));
    linear_matches(lines.old_ids, in_b, 0, lines.old_ids.size(), 0, lines.new_ids.size(), matches);
    for (std::size_t k = first; k < matches.size(); ++k) {
        matches[k].old_index += old_offset;
        matches[k].new_index += new_offset;
    }
}

}  // namespace

Lines split_lines(std::string_view text) {
    Lines lines;
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        auto line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

std::vector<LineMatch> table_line_matches(const Lines& a, const Lines& b) {
    const auto lines = number_lines(a, b);
    return table_matches(lines.old_ids, lines.new_ids, lines.count);
}

std::optional<std::vector<LineMatch>> myers_line_matches(const Lines& a, const Lines& b, std::uint64_t budget) {
    const auto lines = number_lines(a, b);
    return myers_matches(lines.old_ids, lines.new_ids, budget);
}

std::vector<std::uint64_t> lcs_row(const Lines& a, const Lines& b, bool reverse) {
    const auto lines = number_lines(a, b);
    const Occurrences in_b(lines.new_ids, lines.count);
    return lcs_lengths(lines.old_ids, in_b, 0, b.size(), reverse);
}

void hirschberg_line_matches(std::span<const std::string_view> a, std::span<const std::string_view> b,
                             std::size_t old_offset, std::size_t new_offset, std::vector<LineMatch>& matches) {
    linear_matches(number_lines(a, b), old_offset, new_offset, matches);
}

std::vector<LineAlignment> alignment_from_matches(const std::vector<LineMatch>& matches, std::size_t n, std::size_t m) {
    std::vector<LineAlignment> out;
    out.reserve(m);
    std::size_t po = 0, pn = 0;
    auto step = [&](std::size_t c, std::size_t r, bool real) {
        const std::size_t gap = std::min(c - po, r - pn);
        for (std::size_t t = 0; t < gap; ++t) out.push_back({po + t + 1, pn + t + 1, true});
        for (std::size_t x = pn + gap + 1; x <= r; ++x) out.push_back({std::nullopt, x, true});
        if (real) {
            out.push_back({c + 1, r + 1, false});
            po = c + 1;
            pn = r + 1;
        }
    };
    for (const auto& match : matches) step(match.old_index, match.new_index, true);
    step(n, m, false);
    return out;
}

std::vector<LineAlignment> align_line_lists(const Lines& a, const Lines& b) {
    const std::uint64_t n1 = a.size() + 1, m1 = b.size() + 1;
    std::uint64_t cells = 0;
    const auto lines = number_lines(a, b);
    std::vector<LineMatch> matches;
    if (!__builtin_mul_overflow(n1, m1, &cells) && cells <= kMaxTableCells) {
        matches = table_matches(lines.old_ids, lines.new_ids, lines.count);
    } else if (auto myers = myers_matches(lines.old_ids, lines.new_ids, kMaxKeptDiagonals)) {
        matches = std::move(*myers);
    } else {
        linear_matches(lines, 0, 0, matches);
    }
    return alignment_from_matches(matches, a.size(), b.size());
}

std::vector<LineAlignment> align_lines(std::string_view old_text, std::string_view new_text) {
    return align_line_lists(split_lines(old_text), split_lines(new_text));
}

std::optional<std::vector<ChangedLine>> diff_source_lines(std::string_view old_text, std::string_view new_text) {
    const auto a = split_lines(old_text);
    const auto b = split_lines(new_text);
    if (a.size() != b.size()) return std::nullopt;
    if (a == b) return std::vector<ChangedLine>{};
    for (const auto& entry : align_line_lists(a, b))
        if (!entry.old_line || *entry.old_line != entry.new_line) return std::nullopt;
    std::vector<ChangedLine> changed;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k]) changed.push_back({k + 1, b[k]});
    return changed;
}

std::vector<LineRun> coalesce_matches(const std::vector<LineAlignment>& entries) {
    std::vector<LineRun> runs;
    for (const auto& e : entries) {
        if (!e.old_line) continue;
        const auto o = *e.old_line;
        if (!runs.empty()) {
            auto& last = runs.back();
            if (o == last.old_last + 1 && e.new_line == last.new_first + (o - last.old_first) &&
                e.changed == last.changed) {
                last.old_last = o;
                continue;
            }
        }
        runs.push_back({o, o, e.new_line, e.changed});
    }
    return runs;
}

}  // namespace rudiv::qsys::session::source_write
