#pragma once
// Application discovery: the installed packages of the application roots
// (each a folder directly in a root with a "quovanta.package.json"), their
// manifests validated, the registry replaced as a whole with what passed,
// the folders of local view entries granted to their own applications (and
// the grants of the run before withdrawn), and the answer {applications,
// diagnostics} for the host interface, with a message for every folder that
// could not be used.

#include "desktop/src/packages/application/calling_view.hpp"
#include "desktop/src/packages/application/local_file_grants.hpp"
#include "desktop/src/packages/application/manifest.hpp"
#include "desktop/src/packages/application/registry.hpp"

#include "base/async/core.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quovanta::application::discovery {

struct DiscoveryDiagnostic {
    std::string folder;  // the folder's name, or a whole root's path
    std::string message;
};

struct ScanResult {
    std::vector<manifest::ApplicationManifest> applications;  // by `order`, then root, then folder name
    std::vector<DiscoveryDiagnostic> diagnostics;
    RegisteredPackages packages;
};

// Blocking; cannot fail: every problem is a diagnostic.
ScanResult scan_application_directories(const std::vector<std::filesystem::path>& roots);

// {"applications":[...],"diagnostics":[{"folder":...,"message":...}]}
std::string write_discovery_result(const ScanResult& result);

// The folders of the local view entries of each application, canonical.
std::expected<FolderGrants, std::string> local_view_folders(
    const std::vector<manifest::ApplicationManifest>& applications);

inline constexpr std::string_view kDiscoveryShellOnly = "Application discovery is only available in the shell";

// The command: for the host interface only (it replaces what every
// application may do); `roots` as application_roots() gave them. The
// scan runs on the blocking pool. `others` are the packages left out
// elsewhere (the subsystems' own), listed after the scan's diagnostics so
// that the workbench shows every package issue. The answer's JSON text, or
// the message.
base::async::Awaitable<std::expected<std::string, std::string>> discover_applications(
    CallingView caller, ApplicationPackageRegistry& registry, LocalFileGrants& grants,
    std::expected<std::vector<std::filesystem::path>, std::string> roots, std::vector<DiscoveryDiagnostic> others = {});

}  // namespace quovanta::application::discovery
