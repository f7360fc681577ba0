#pragma once
// Pending command launches: the command windows the Mount application is
// asked to open for a path on a mounted volume, parked by the deep links
// until it takes them.

#include "desktop/src/deep_link/pending_queue.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta_lib::mount_command {

inline constexpr std::string_view kRefusal = "Finder command launches belong to the Mount application";
inline constexpr std::string_view kFull = "Too many pending command windows";

struct CommandLaunch {
    // "/Volumes/Quovanta-<digits>/..." on a mounted volume.
    std::string path;
    // All three present or all three absent.
    std::optional<std::string> commandId;
    std::optional<std::string> revision;
    std::optional<std::string> session;

    bool operator==(const CommandLaunch&) const = default;
};

// A record equal to a queued one is accepted silently, even when full.
class Launches : public pending::Queue<CommandLaunch> {
public:
    Launches() : Queue(pending::FullCheck::AfterDuplicate, kFull) {}
};

// The records as the take answers them: absent fields written as null.
std::string to_json(const std::vector<CommandLaunch>& launches);

}  // namespace quovanta_lib::mount_command
