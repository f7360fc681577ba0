#pragma once
// The byte ranges of a host record that its entries have taken, for readers
// that refuse two entries sharing bytes. Two ranges overlap when each begins
// before the other ends, so an empty range overlaps a range that holds its
// position strictly inside; empty ranges never overlap each other.

#include <cstdint>
#include <iterator>
#include <map>
#include <set>

namespace zoredidaruv::debugger::dap::interface {

struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

inline bool ranges_overlap(const ByteRange& a, const ByteRange& b) { return a.begin < b.end && b.begin < a.end; }

// Each check and insertion takes logarithmic time: the taken non-empty ranges
// are disjoint, so only the neighbours of a new range can meet it.
class TakenRanges {
public:
    // Takes `range` unless it overlaps a range already taken (a range that
    // ends before it begins is refused).
    bool occupy(ByteRange range) {
        if (range.begin >= range.end) {
            // An empty range meets only a non-empty range holding its position.
            if (range.begin > range.end) return false;
            auto after = filled_.lower_bound(range.begin);
            if (after != filled_.begin() && std::prev(after)->second > range.begin) return false;
            empty_.insert(range.begin);
            return true;
        }
        auto after = filled_.lower_bound(range.begin);
        if (after != filled_.end() && after->first < range.end) return false;
        if (after != filled_.begin() && std::prev(after)->second > range.begin) return false;
        auto point = empty_.upper_bound(range.begin);
        if (point != empty_.end() && *point < range.end) return false;
        filled_.emplace_hint(after, range.begin, range.end);
        return true;
    }

private:
    std::map<std::uint64_t, std::uint64_t> filled_;  // begin -> end
    std::set<std::uint64_t> empty_;
};

}  // namespace zoredidaruv::debugger::dap::interface
