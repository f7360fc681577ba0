#pragma once
// Discovery of subsystem packages: the two roots (the resource folder's
// "resources/subsystems", then the user's "$XDG_DATA_HOME/Quovanta/
// subsystems"), the manifests in their folders, the checks of each manifest
// and the registration of one entry per enabled subsystem.
//
// A root, its parent, a package, its manifest, the folders down to its
// program or the program that is neither the user's own nor root's, or that
// others may write to, is refused: whoever can change it could run code as
// the user. Each is checked on the descriptor it is then read through.

#include "desktop/src/system/subsystem/manager.hpp"

#include "base/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quovanta::system {

inline constexpr const char* kManifestFile = "quovanta.subsystem.json";

// [resource root, user root]; the user root is created when missing.
std::expected<std::vector<std::filesystem::path>, std::string> subsystem_roots(const std::filesystem::path& resource_dir);

struct DiscoveryOptions {
    // The folder of the running host program (for ${hostDir}); empty: the
    // running executable's folder.
    std::filesystem::path host_dir;
};

// Registers the packages that pass their checks. One that fails them (its
// manifest unsafe, unreadable, malformed, an invalid or repeated id, a check
// of its launch) is left out with its reason, which is logged and returned
// (and kept as the manager's package issues), unless it is required: then
// discovery fails with the reason. A package whose manifest cannot be read
// says nothing of itself: in the resource root (the installation's own
// packages) it counts as required, in the user root as optional. Failures
// of a root itself still fail discovery.
std::expected<std::vector<PackageIssue>, std::string> discover_subsystems(SubsystemManager& manager,
                                                                          const std::vector<std::filesystem::path>& roots,
                                                                          const std::filesystem::path& resource_dir,
                                                                          const DiscoveryOptions& options = {});

// The three folder placeholders (${resourceDir}, ${packageDir}, ${hostDir})
// replaced in one pass over the text: what a replacement brings in is never
// expanded again.
std::string expand_placeholders(std::string text, const std::string& resource_dir, const std::string& package_dir,
                                const std::string& host_dir);

// Why the node open as `fd` is not to be trusted (owned by neither this user
// nor root, or writable by group or others), or nothing.
std::optional<std::string> unsafe_node(int fd, const std::filesystem::path& shown);

// The program `executable` (relative) beneath the open package folder, every
// folder on the way and the program itself checked as unsafe_node checks
// them on the descriptors walked; its real path and its descriptor, which a
// start runs (execveat), so that a name swapped after the check changes
// nothing.
struct CheckedProgram {
    std::filesystem::path path;
    std::shared_ptr<const base::UniqueFd> file;
};
std::expected<CheckedProgram, std::string> check_program(int package, const std::filesystem::path& package_path,
                                                         const std::filesystem::path& executable);

}  // namespace quovanta::system
