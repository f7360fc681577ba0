#include "rudiv/src/qsys/session/source_write/alignment.hpp"

#include <algorithm>

namespace rudiv::qsys::session::source_write {

Lines split_lines(std::string_view text) {
    Lines lines;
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
    const std::size_t n = a.size(), m = b.size();
    const std::size_t width = m + 1;
    std::vector<std::uint32_t> table((n + 1) * width, 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * width + j]; };
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    std::vector<LineMatch> matches;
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
            std::optional<std::size_t> h, g;
            for (std::size_t k = j + 1; k < m; ++k)
                if (b[k] == a[i]) {
                    h = k - (j + 1);
                    break;
                }
            for (std::size_t k = i + 1; k < n; ++k)
                if (a[k] == b[j]) {
                    g = k - (i + 1);
                    break;
                }
            if (!h) ++i;
            else if (!g || *h < *g) ++j;
            else ++i;
        }
    }
    return matches;
}

std::optional<std::vector<LineMatch>> myers_line_matches(const Lines& a, const Lines& b, std::uint64_t budget) {
    const std::int64_t n = static_cast<std::int64_t>(a.size()), m = static_cast<std::int64_t>(b.size());
    const std::int64_t d_max = n + m;
    const std::size_t size = static_cast<std::size_t>(2 * d_max + 3);
    const std::int64_t off = d_max + 1;
    std::vector<std::int64_t> v(size, 0);
    std::vector<std::vector<std::int64_t>> kept;
    std::int64_t last = -1;
    for (std::int64_t d = 0; d <= d_max; ++d) {
        if ((static_cast<std::uint64_t>(kept.size()) + 1) * size > budget) return std::nullopt;
        kept.push_back(v);
        bool done = false;
        for (std::int64_t k = -d; k <= d; k += 2) {
            std::int64_t x =
                (k == -d || (k != d && v[k - 1 + off] < v[k + 1 + off])) ? v[k + 1 + off] : v[k - 1 + off] + 1;
            std::int64_t y = x - k;
            while (x < n && y < m && a[x] == b[y]) {
                ++x;
                ++y;
            }
            v[k + off] = x;
            if (x == n && y == m) {
                done = true;
                break;
            }
        }
        if (done) {
            last = d;
            break;
        }
    }
    std::vector<LineMatch> matches;
    std::int64_t x = n, y = m;
    for (std::int64_t d = last; d >= 1; --d) {
        const auto& pv = kept[static_cast<std::size_t>(d)];
        const std::int64_t k = x - y;
        const std::int64_t prev_k = (k == -d || (k != d && pv[k - 1 + off] < pv[k + 1 + off])) ? k + 1 : k - 1;
        const std::int64_t prev_x = pv[prev_k + off];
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

namespace {
std::vector<std::uint64_t> lcs_row_span(std::span<const std::string_view> a, std::span<const std::string_view> b,
                                        bool reverse) {
    const std::size_t m = b.size();
    std::vector<std::uint64_t> row(m + 1, 0);
    for (std::size_t t = 0; t < a.size(); ++t) {
        const auto& x = reverse ? a[a.size() - 1 - t] : a[t];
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
}  // namespace

std::vector<std::uint64_t> lcs_row(const Lines& a, const Lines& b, bool reverse) { return lcs_row_span(a, b, reverse); }

void hirschberg_line_matches(std::span<const std::string_view> a, std::span<const std::string_view> b,
                             std::size_t old_offset, std::size_t new_offset, std::vector<LineMatch>& matches) {
    if (a.empty() || b.empty()) return;
    if (a.size() == 1) {
        for (std::size_t j = 0; j < b.size(); ++j)
            if (b[j] == a[0]) {
                matches.push_back({old_offset, new_offset + j});
                return;
            }
        return;
    }
    const std::size_t half = a.size() / 2;
    const auto forward = lcs_row_span(a.first(half), b, false);
    const auto backward = lcs_row_span(a.subspan(half), b, true);
    std::size_t best_k = 0;
    std::uint64_t best = 0;
    for (std::size_t k = 0; k <= b.size(); ++k) {
        const auto score = forward[k] + backward[b.size() - k];
        if (score >= best) {
            best = score;
            best_k = k;
        }
    }
    hirschberg_line_matches(a.first(half), b.first(best_k), old_offset, new_offset, matches);
    hirschberg_line_matches(a.subspan(half), b.subspan(best_k), old_offset + half, new_offset + best_k, matches);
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
    std::vector<LineMatch> matches;
    if (!__builtin_mul_overflow(n1, m1, &cells) && cells <= kMaxTableCells) {
        matches = table_line_matches(a, b);
    } else if (auto myers = myers_line_matches(a, b)) {
        matches = std::move(*myers);
    } else {
        hirschberg_line_matches(a, b, 0, 0, matches);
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
