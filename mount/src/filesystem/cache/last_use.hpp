#pragma once
// The order in which a cache's entries were last used, oldest first. A cache
// that evicts the entry used longest ago takes its key from here instead of
// walking every entry (a full cache holds thousands, and every new entry may
// evict). The cache keeps each entry's last use beside it and tells this order
// of every store, hit, removal and change of key.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace voduzo::filesystem::cache {

class LastUseOrder {
public:
    // A new last use for `key`, whose last use so far was `previous` (0: none);
    // the new one, later than every other.
    std::uint64_t use(std::uint64_t previous, const std::string& key) {
        const std::uint64_t now = ++clock_;
        if (auto place = order_.extract(previous)) {
            place.key() = now;
            place.mapped() = key;
            order_.insert(order_.end(), std::move(place));
        } else {
            order_.emplace_hint(order_.end(), now, key);
        }
        return now;
    }

    // The entry of that last use is gone.
    void forget(std::uint64_t last_use) { order_.erase(last_use); }

    // The entry of that last use is now kept under `key`.
    void rekey(std::uint64_t last_use, const std::string& key) {
        if (auto it = order_.find(last_use); it != order_.end()) it->second = key;
    }

    // The key used longest ago, or null when there is none.
    const std::string* oldest() const { return order_.empty() ? nullptr : &order_.begin()->second; }
    void forget_oldest() {
        if (!order_.empty()) order_.erase(order_.begin());
    }

    std::size_t size() const { return order_.size(); }

private:
    std::uint64_t clock_ = 0;
    std::map<std::uint64_t, std::string> order_;
};

}  // namespace voduzo::filesystem::cache
