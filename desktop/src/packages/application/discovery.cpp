/*
 * Finds the installed applications below a list of root folders and brings the registry and the
 * local-file grants in line with them. Each root is scanned into candidates and diagnostics; ids
 * declared more than once are then taken out across all roots, and what remains becomes the
 * manifests of the answer and the packages of the registry. The coroutine at the end runs the scan
 * as a blocking task, works out the view folders and the answer, and only then replaces the
 * registry's packages and, if that succeeded, the grants. A faulty manifest costs one package,
 * while a folder that cannot be read or resolved costs its whole root.
 */
#include "desktop/src/packages/application/discovery.hpp"

#include "base/log/log.hpp"

#include "desktop/src/packages/application/file_checks.hpp"
#include "platform/src/folders/folders.hpp"

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace quovanta::application::discovery {

namespace fs = std::filesystem;
using manifest::ApplicationManifest;

namespace {

constexpr std::string_view kDiscoveryLog = "quovanta::applications";

// One package folder that declares an application, before duplicates are
// looked for across every root.
struct Candidate {
    // The path as found under the root, not resolved; `package` holds the resolved one.
    fs::path folder;
    std::string shown;  // the folder's name as diagnostics give it
    ApplicationManifest manifest;
    RegisteredApplicationPackage package;
};

struct RootScan {
    std::vector<Candidate> candidates;
    std::vector<DiscoveryDiagnostic> diagnostics;
};

std::expected<void, std::string> create_root(const fs::path& root) {
    // With mode 0700 a folder made here is open to its owner alone.
    if (auto ec = platform::folders::create_directories(root, 0700))
        return std::unexpected("could not create application directory " + root.string() + ": " + system_text(ec));
    return {};
}

struct FolderEntry {
    std::string name;
    // True for any symbolic link, whatever it leads to; scan_root decides whether it is worth a
    // diagnostic.
    bool link = false;
};

// The folders (and links) directly in `root`, sorted by name bytes.
std::expected<std::vector<FolderEntry>, std::string> package_folders(const fs::path& root) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
    if (!dir)
        return std::unexpected("could not read application directory " + root.string() + ": " + errno_text(errno));
    std::vector<FolderEntry> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // lstat shows a link as a link, where stat would show its target. An entry that has
        // vanished since it was listed is passed over.
        if (::lstat((root / name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) entries.push_back({std::string(name), false});
        else if (S_ISLNK(st.st_mode)) entries.push_back({std::string(name), true});
    }
    // readdir promises no order; sorting keeps the candidates and diagnostics in the same order
    // from one run to the next.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

std::expected<RootScan, std::string> scan_root(const fs::path& root) {
    auto folders = package_folders(root);
    if (!folders) return std::unexpected(folders.error());
    RootScan scan;
    for (const auto& [name, link] : *folders) {
        const fs::path folder = root / name;
        const fs::path manifest_path = folder / kManifestFileName;
        // File names are bytes and need not be UTF-8; this form is for showing only, the path
        // above keeps the real name.
        const std::string shown = base::json::to_valid_utf8(name);
        struct stat st {};
        if (link) {
            // A link is never installed: what it names may change under it.
            if (::stat(manifest_path.c_str(), &st) == 0)
                scan.diagnostics.push_back({shown, "the package folder is a link; it is not loaded"});
            continue;
        }
        // lstat finds a manifest entry even when it is a dangling link. Such a link is then
        // reported below, whereas a folder without the entry is skipped without a word.
        struct stat own {};
        if (::lstat(manifest_path.c_str(), &own) != 0) continue;  // not a package
        // A manifest that is a link to a file counts as the file; to
        // anything else (a device, a pipe, a folder) it is refused unread.
        if (::stat(manifest_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            scan.diagnostics.push_back({shown, "the manifest is not a regular file"});
            continue;
        }
        // Stamped before it is read: a change made while it is read shows.
        auto stamp = stamp_of(manifest_path);
        auto m = manifest::parse_application_manifest(folder, manifest_path);
        if (!m) {
            scan.diagnostics.push_back({shown, m.error()});
            continue;
        }
        std::error_code ec;
        fs::path canonical = fs::canonical(folder, ec);
        // This return and those below it give up the whole root, including the candidates already
        // found in it.
        if (ec) return std::unexpected("could not resolve package root " + folder.string() + ": " + system_text(ec));
        fs::path main = folder;
        for (const auto& part : package_relative_parts(m->main).value_or(std::vector<std::string>{})) main /= part;
        if (!main.has_parent_path()) return std::unexpected(std::string("application main has no parent directory"));
        // Only the parent is resolved, so the main file itself is not looked for here: a main of
        // "dist/app.js" needs the folder "dist" and gives that as the main directory.
        fs::path main_directory = fs::canonical(main.parent_path(), ec);
        if (ec) return std::unexpected("could not resolve application main directory: " + system_text(ec));
        // The name and the permissions are copied, because the manifest still goes whole into the
        // candidate.
        RegisteredApplicationPackage package{m->name, std::move(canonical), std::move(main_directory), m->permissions,
                                             std::move(stamp)};
        scan.candidates.push_back({folder, shown, std::move(*m), std::move(package)});
    }
    return scan;
}

void write_text(std::string& out, std::string_view key, std::string_view value) {
    base::json::append_string(out, key);
    out += ':';
    // The value may be a raw path, so bytes that are not UTF-8 are replaced to keep the JSON
    // valid.
    base::json::append_string(out, value, base::json::InvalidUtf8::Replace);
}

}  // namespace

ScanResult scan_application_directories(const std::vector<fs::path>& roots) {
    ScanResult result;
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const fs::path& root = roots[i];
        // The last root is the user's own, made when missing; the others are
        // the installation's, only read: one that is not there holds no
        // packages (and is not made, which an ordinary user could not do).
        if (i + 1 == roots.size()) {
            if (auto made = create_root(root); !made) {
                result.diagnostics.push_back({root.string(), made.error()});
                continue;
            }
        } else {
            std::error_code ec;
            // Only a root known to be absent is skipped. One that could not be checked goes on to
            // the scan, so that its error can be reported.
            if (!fs::exists(root, ec) && !ec) continue;
        }
        auto scan = scan_root(root);
        if (!scan) {
            result.diagnostics.push_back({root.string(), scan.error()});
            continue;
        }
        for (auto& c : scan->candidates) candidates.push_back(std::move(c));
        for (auto& d : scan->diagnostics) result.diagnostics.push_back(std::move(d));
    }
    // An id declared by two folders belongs to neither: whichever came first
    // would otherwise inherit the other's data. Each is named, with the other.
    std::map<std::string, std::vector<const Candidate*>, std::less<>> declared;
    // The map points into `candidates`, which must not grow or be reordered from here on.
    for (const auto& c : candidates) declared[c.manifest.id].push_back(&c);
    for (auto& c : candidates) {
        const auto& same = declared.at(c.manifest.id);
        // Every folder of a shared id gets its own diagnostic: three folders with one id give
        // three, each naming the other two. Only `folder` is read from the others, and it is never
        // moved out.
        if (same.size() > 1) {
            std::string others;
            for (const auto* other : same) {
                if (other == &c) continue;
                if (!others.empty()) others += ", ";
                others += base::json::to_valid_utf8(other->folder.string());
            }
            result.diagnostics.push_back(
                {c.shown, "duplicate application id: " + c.manifest.id + " also declared by " + others});
            continue;
        }
        // The id is copied as the key before the next line moves the manifest away; the other way
        // round, the key would come from an emptied manifest.
        result.packages.emplace(c.manifest.id, std::move(c.package));
        result.applications.push_back(std::move(c.manifest));
    }
    // Stable, so that applications of equal `order` keep the order of their roots and, within one
    // root, of their folder names.
    std::stable_sort(result.applications.begin(), result.applications.end(),
                     [](const ApplicationManifest& a, const ApplicationManifest& b) { return a.order < b.order; });
    return result;
}

std::string write_discovery_result(const ScanResult& result) {
    std::string out = "{\"applications\":[";
    for (std::size_t i = 0; i < result.applications.size(); ++i) {
        if (i) out += ',';
        manifest::write_manifest(out, result.applications[i]);
    }
    out += "],\"diagnostics\":[";
    for (std::size_t i = 0; i < result.diagnostics.size(); ++i) {
        if (i) out += ',';
        out += '{';
        write_text(out, "folder", result.diagnostics[i].folder);
        out += ',';
        write_text(out, "message", result.diagnostics[i].message);
        out += '}';
    }
    out += "]}";
    return out;
}

// One entry that cannot be resolved fails the whole list, and with it the discovery, whose
// registry and grants then stay as they were.
std::expected<FolderGrants, std::string> local_view_folders(const std::vector<ApplicationManifest>& applications) {
    FolderGrants folders;
    for (const auto& m : applications) {
        for (const auto& view : m.contributes.views) {
            auto local = manifest::local_view_entry_path(view.entry);
            if (!local) return std::unexpected("view entry is not a valid local file URL: " + view.entry);
            // No error but no path either: the view is not a local file and needs no grant.
            if (!*local) continue;
            std::error_code ec;
            const fs::path canonical = fs::canonical(fs::path(**local), ec);
            if (ec) return std::unexpected("could not resolve local view entry " + **local + ": " + system_text(ec));
            if (!canonical.has_parent_path() || canonical.parent_path() == canonical)
                return std::unexpected("local view entry has no parent directory: " + **local);
            // The views of one application gather under its id; an application without local views
            // gets no entry at all.
            folders[m.id].insert(canonical.parent_path());
        }
    }
    return folders;
}

// `caller`, `roots` and `others` are taken by value so that they live in the coroutine across its
// suspension. `registry` and `grants` are references and must outlive it.
base::async::Awaitable<std::expected<std::string, std::string>> discover_applications(
    CallingView caller, ApplicationPackageRegistry& registry, LocalFileGrants& grants,
    std::expected<std::vector<fs::path>, std::string> roots, std::vector<DiscoveryDiagnostic> others) {
    // Decided before any file is touched, so another view can neither start a scan nor change the
    // registry.
    if (!caller.is_host_interface()) co_return std::unexpected(std::string(kDiscoveryShellOnly));
    if (!roots) co_return std::unexpected(roots.error());
    std::optional<ScanResult> scan;
    try {
        // The task borrows this list from the coroutine, which stays suspended, and so keeps it
        // alive, until the task is done.
        const auto& list = *roots;
        scan = co_await base::async::spawn_blocking([&list] { return scan_application_directories(list); });
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string("application discovery task failed: ") + e.what());
    }
    auto folders = local_view_folders(scan->applications);
    if (!folders) co_return std::unexpected(folders.error());
    // Collected now because the packages are moved into the registry below. It holds the
    // applications without local views too, which `folders` lacks.
    std::set<std::string, std::less<>> registered;
    for (const auto& [id, _] : scan->packages) registered.insert(id);
    // Whoever installed a package learns why it does not show: the log
    // names each one that discovery left out.
    for (const auto& d : scan->diagnostics)
        QV_WARN(kDiscoveryLog, "an application package was not loaded", {"folder", d.folder}, {"message", d.message});
    QV_INFO(kDiscoveryLog, "applications discovered", {"count", std::to_string(scan->applications.size())});
    // Added after the logging loop: these reach the answer but are not logged here.
    for (auto& d : others) scan->diagnostics.push_back(std::move(d));
    std::string answer = write_discovery_result(*scan);
    // The registry goes first: if it refuses the packages, the grants are left alone. Every
    // earlier return leaves both untouched.
    if (auto swapped = registry.replace_all(std::move(scan->packages)); !swapped)
        co_return std::unexpected(swapped.error());
    grants.replace_view_grants(std::move(*folders), registered);
    co_return answer;
}

}  // namespace quovanta::application::discovery
