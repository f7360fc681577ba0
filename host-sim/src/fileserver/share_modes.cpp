#include "host-sim/src/fileserver/share_modes.hpp"

namespace hostsim::fileserver {
namespace {

bool denies_reads(std::uint16_t share) { return share == kShareWriters || share == kShareNone; }
bool denies_writes(std::uint16_t share) { return share == kShareReaders || share == kShareNone; }

// Either open does what the other forbids.
bool conflict(const ShareClaim& a, const ShareClaim& b) {
    return (a.reads && denies_reads(b.share)) || (a.writes && denies_writes(b.share)) ||
           (b.reads && denies_reads(a.share)) || (b.writes && denies_writes(a.share));
}

}  // namespace

std::optional<std::uint64_t> ShareTable::acquire(const FileIdentity& file, const ShareClaim& claim) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, holder] : holders_) {
        if (holder.file == file && conflict(holder.claim, claim)) return std::nullopt;
    }
    auto id = next_++;
    holders_.emplace(id, Holder{file, claim});
    return id;
}

void ShareTable::release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    holders_.erase(id);
}

ShareTable& share_table() {
    static ShareTable table;
    return table;
}

bool valid_share_mode(std::uint16_t share) { return share <= kShareNone; }

}  // namespace hostsim::fileserver
