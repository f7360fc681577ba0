#pragma once
// Pending save-package launches: the restore windows the Mount application
// is asked to open, parked by the deep links until it takes them.

#include "desktop/src/deep_link/pending_queue.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quovanta_lib::mount_import {

inline constexpr std::string_view kRefusal = "Save-package launches belong to the Mount application";
inline constexpr std::string_view kFull = "Too many pending save-package windows";

struct SavePackageLaunch {
    // The absolute path of the ".savfx" package file (this system's own or
    // one in the Windows sense).
    std::string path;

    bool operator==(const SavePackageLaunch&) const = default;
};

// A record equal to a queued one is accepted silently, even when full.
class Launches : public pending::Queue<SavePackageLaunch> {
public:
    Launches() : Queue(pending::FullCheck::AfterDuplicate, kFull) {}
};

std::string to_json(const std::vector<SavePackageLaunch>& launches);

}  // namespace quovanta_lib::mount_import
