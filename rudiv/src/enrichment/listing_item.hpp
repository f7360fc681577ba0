#pragma once
// One entry of a drive listing as the directory listing consumes it: the name
// the drive shows, the file service's entry completed with host metadata, and,
// for a member of a source physical file, the member it stands for.

#include "rudiv/src/ifs/protocol.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rudiv::enrichment {

struct MemberReference {
    std::string library;
    std::string file;
    std::string member;
    // The member's last source change, CYYMMDDHHMMSS as the member list gives it.
    std::optional<std::string> last_change;
    friend bool operator==(const MemberReference&, const MemberReference&) = default;
};

struct ListingItem {
    std::string display_name;
    ifs::AttributeEntry entry;
    std::optional<MemberReference> member;
    // The host showed the path outside QSYS, reached through no link into it
    // (its path conversion named no QSYS object, or the caller knew its folder
    // to be such a folder and the entry is no link): a folder of that kind
    // holds no QSYS object but through a link of its own.
    bool outside_qsys = false;
};

// A listing's items and the warnings for the metadata it could not get, in the
// order they arose.
using ListingResult = std::pair<std::vector<ListingItem>, std::vector<std::string>>;

}  // namespace rudiv::enrichment
