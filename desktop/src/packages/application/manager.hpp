#pragma once
// The application manager: the applications installed for the current user
// (the folders of the local application directory), listed with their
// manifests read loosely, the folder checks that decide whether a folder may
// be listed or removed (never a link, anywhere in it, and never anything
// outside that directory), the refresh announcement, and the removal: one at
// a time, the running application stopped first (its user interface must
// acknowledge within a budget, else its files are kept), the folder checked
// again just before it is deleted without following any link, the outcome
// announced.
//
// The shell's parts the removal drives (events, windows, terminals,
// processes, tray) come in as `ManagerPeers`; time as a Clock.

#include "desktop/src/packages/application/calling_view.hpp"
#include "desktop/src/packages/application/json_document.hpp"
#include "desktop/src/packages/application/registry.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/oneshot.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::application {

inline constexpr std::string_view kShellOnly = "Application management is only available in the shell";
inline constexpr std::string_view kLinkedFolder = "Linked application directories/files cannot be removed here";
inline constexpr std::string_view kInvalidFolder = "Invalid application folder";
inline constexpr std::string_view kOutsideFolder = "Application is outside the local application directory";
inline constexpr std::string_view kNoManifestId = "Application manifest has no id";
inline constexpr std::string_view kManagerUnavailable = "Application manager unavailable";
inline constexpr std::string_view kRemovalInProgress = "Another application removal is in progress";
inline constexpr std::string_view kRefreshDuringRemoval =
    "Application removal is in progress; refresh follows automatically";
inline constexpr std::string_view kNotAcknowledged = "The application UI did not acknowledge shutdown; files were kept";
inline constexpr std::string_view kLocationChanged = "Application location changed during removal";
inline constexpr std::string_view kRegistryUnavailable = "application registry unavailable";

// How long the host interface has to stop an application's interface.
inline constexpr std::chrono::seconds kStopAcknowledgeBudget{45};

using StopAnswer = std::optional<std::string>;  // none: stopped; a text: why not

class ApplicationPackageManager {
public:
    // One removal at a time; only ever tried.
    bool try_begin_removal() { return !removing_.exchange(true); }
    void end_removal() { removing_.store(false); }
    bool removal_running() const { return removing_.load(); }

    std::expected<void, std::string> add_pending_stop(std::string request_id, base::async::OneshotSender<StopAnswer> reply);
    // Takes the entry out (none when unknown).
    std::expected<std::optional<base::async::OneshotSender<StopAnswer>>, std::string> take_pending_stop(
        std::string_view request_id);

private:
    std::atomic<bool> removing_{false};
    std::mutex pending_lock_;
    std::map<std::string, base::async::OneshotSender<StopAnswer>, std::less<>> pending_stops_;
    bool pending_poisoned_ = false;
};

struct InstalledApplicationEntry {
    std::string folder;
    std::string id;
    std::string name;
    std::string version;
    json_document::Node icon;  // a string or a light/dark object
};

// The shell's side of the manager; each returns the shell's error text.
struct ManagerPeers {
    virtual ~ManagerPeers() = default;
    // "application-manager://changed" to every web view.
    virtual std::expected<void, std::string> emit_changed(std::string payload_json) = 0;
    // "application-manager://stopping" to the host interface only.
    virtual std::expected<void, std::string> emit_stopping(std::string payload_json) = 0;
    // Destroys the application's windows (no close request); the first failure.
    virtual base::async::Awaitable<std::expected<void, std::string>> destroy_windows(std::string application_id) = 0;
    virtual base::async::Awaitable<std::expected<void, std::string>> stop_terminals(std::string application_id) = 0;
    virtual base::async::Awaitable<std::expected<void, std::string>> stop_processes(std::string application_id) = 0;
    // The application's tray items set to none.
    virtual base::async::Awaitable<std::expected<void, std::string>> clear_tray_items(std::string application_id,
                                                                                     std::string name) = 0;
};

}  // namespace quovanta::application

namespace quovanta::application::manager {

std::expected<void, std::string> check_not_linked(const std::filesystem::path& path);
std::expected<void, std::string> check_tree_not_linked(const std::filesystem::path& path);

// The canonical path of `name` directly inside `root`, after every check.
std::expected<std::filesystem::path, std::string> validate_folder(const std::filesystem::path& root, std::string_view name);

std::expected<InstalledApplicationEntry, std::string> read_folder_manifest(const std::filesystem::path& folder,
                                                                          std::string_view name);

// Blocking: the entries of `root` that pass the checks, sorted by name
// (bytes, stable); an empty list when `root` cannot be examined.
std::expected<std::vector<InstalledApplicationEntry>, std::string> list_folder(const std::filesystem::path& root);

std::string write_entries(const std::vector<InstalledApplicationEntry>& entries);

// application_manager_list: host interface only; the JSON array.
base::async::Awaitable<std::expected<std::string, std::string>> list_applications(
    CallingView caller, std::expected<std::filesystem::path, std::string> local_root);

// application_manager_refresh: {"removed":false} unless a removal runs.
std::expected<void, std::string> refresh(CallingView caller, ApplicationPackageManager& manager, ManagerPeers& peers);

// Deletes the folder again checked, never following a link.
std::expected<void, std::string> removal_task(const std::filesystem::path& root, std::string_view folder,
                                              const std::filesystem::path& expected);

struct RemovalContext {
    ApplicationPackageManager& manager;
    const ApplicationPackageRegistry& registry;
    ManagerPeers& peers;
    base::async::Clock& clock;
    base::async::Duration acknowledge_budget = kStopAcknowledgeBudget;
};

// application_manager_remove.
base::async::Awaitable<std::expected<void, std::string>> remove_application(
    CallingView caller, RemovalContext context, std::expected<std::filesystem::path, std::string> local_root,
    std::string folder);

// application_manager_stopped: hands the answer to the waiting removal.
std::expected<void, std::string> stopped(CallingView caller, ApplicationPackageManager& manager,
                                         std::string_view request_id, StopAnswer error);

}  // namespace quovanta::application::manager
