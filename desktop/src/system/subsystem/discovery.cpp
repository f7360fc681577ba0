#include "desktop/src/system/subsystem/discovery.hpp"

#include "desktop/src/system/subsystem/manifest.hpp"
#include "platform/src/folders/folders.hpp"

#include "base/log/log.hpp"
#include "base/unique_fd.hpp"
#include "platform/src/folders/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>

namespace quovanta::system {

namespace fs = std::filesystem;

namespace {

std::string system_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace

// A file or folder someone else could change: owned by another user than
// this one or root, or writable by group or others. Looked at on the
// descriptor that is then used.
std::optional<std::string> unsafe_node(int fd, const fs::path& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return shown.string() + ": " + system_text(std::error_code(errno, std::generic_category()));
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return shown.string() + ": not owned by the current user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return shown.string() + ": writable by other users";
    return std::nullopt;
}

namespace {

std::optional<std::string> unsafe_path(const fs::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() < 0) return path.string() + ": " + system_text(std::error_code(errno, std::generic_category()));
    return unsafe_node(fd.get(), path);
}

// The package's manifest, opened in the package folder without following a
// link and checked on that descriptor before a byte of it is trusted;
// nothing when the package has none.
std::expected<std::optional<std::string>, std::string> read_manifest_file(int package, const fs::path& shown) {
    base::UniqueFd fd(::openat(package, kManifestFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
        return std::unexpected(shown.string() + ": " + system_text(std::error_code(errno, std::generic_category())));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (auto unsafe = unsafe_node(fd.get(), shown)) return std::unexpected(*unsafe);
    std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, kMaxManifestBytes + 1)), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(shown.string() + ": " + system_text(std::error_code(errno, std::generic_category())));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

}  // namespace

// The program beneath the package folder, links followed only while they
// stay inside it; then its real path walked again one component at a time
// without following a link, every folder on the way and the program itself
// checked on their descriptors (nobody else can then swap any of them).
// The program's real path, and its descriptor, which the start runs: a name
// on the way swapped after the check changes nothing.

std::expected<CheckedProgram, std::string> check_program(int package, const fs::path& package_path, const fs::path& executable) {
    const std::string not_a_file = "Subsystem executable escapes its package or is not a file";
    auto at = platform::folders::locate_beneath(platform::folders::Root{package, package_path.native()}, executable.native());
    if (!at) {
        if (at.error().kind == platform::folders::BeneathError::Kind::System && at.error().os_code == ENOENT)
            return std::unexpected((package_path / executable).string() + ": " +
                                   system_text(std::error_code(ENOENT, std::generic_category())));
        return std::unexpected(not_a_file);
    }
    if (!at->exists)
        return std::unexpected((package_path / executable).string() + ": " +
                               system_text(std::error_code(ENOENT, std::generic_category())));
    if (at->name == ".") return std::unexpected(not_a_file);
    std::vector<std::string> parts;
    for (const auto& part : fs::path(at->relative))
        if (part != "." && !part.empty()) parts.push_back(part.string());
    parts.push_back(at->name);
    base::UniqueFd here(::openat(package, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    fs::path shown = package_path;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        base::UniqueFd next(::openat(here.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
        if (next.get() < 0) return std::unexpected(not_a_file);
        shown /= parts[i];
        struct stat st {};
        if (::fstat(next.get(), &st) != 0 || (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)))
            return std::unexpected(not_a_file);
        if (auto unsafe = unsafe_node(next.get(), shown)) return std::unexpected(*unsafe);
        here = std::move(next);
    }
    return CheckedProgram{std::move(shown), std::make_shared<const base::UniqueFd>(std::move(here))};
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto pos = text.find(from, at);
        if (pos == std::string::npos) break;
        out.append(text, at, pos - at);
        out.append(to);
        at = pos + from.size();
    }
    out.append(text, at, std::string::npos);
    return out;
}

// The executable may name only plain components and ".".
bool stays_inside(const fs::path& relative) {
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return false;
    for (const auto& part : relative) {
        const std::string p = part.string();
        if (p == ".." || p.empty()) return false;
    }
    return true;
}

// A count of milliseconds as a duration; one longer than the clock can hold
// (about 292 years) is the longest it can, so that a budget meant as
// "never" is never reached, and a drain's deadline from it cannot be held.
base::async::Duration milliseconds(std::uint64_t count) {
    constexpr auto most = std::chrono::duration_cast<std::chrono::milliseconds>(base::async::Duration::max()).count();
    if (count >= static_cast<std::uint64_t>(most)) return base::async::Duration::max();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(count));
}

struct Collected {
    fs::path package;
    Manifest manifest;
    std::shared_ptr<base::UniqueFd> folder;
    // Left out already (its id given twice in its root): the id is taken,
    // so no later root's package gets it.
    std::optional<std::string> left_out;
};

// What a package's manifest says of itself, when anything can be read of it.
std::optional<Manifest> manifest_of(int package) {
    base::UniqueFd fd(::openat(package, kManifestFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text(kMaxManifestBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    auto m = read_manifest(text);
    if (!m) return std::nullopt;
    return std::move(*m);
}

constexpr const char* kDiscoveryLog = "quovanta_lib::system::discovery";

}  // namespace

std::expected<std::vector<fs::path>, std::string> subsystem_roots(const fs::path& resource_dir) {
    auto user = platform::folders::quovanta_data_subdir("subsystems");
    if (!user) return std::unexpected(std::string("Local application data directory is unavailable"));
    // Made 0755 whatever the umask lets others do: with 002 a root made here
    // was refused by its own check as writable by others.
    if (auto ec = platform::folders::create_directories(*user, 0755))
        return std::unexpected(*user + ": " + system_text(ec));
    return std::vector<fs::path>{resource_dir / "resources/subsystems", fs::path(*user)};
}

std::string expand_placeholders(std::string text, const std::string& resource_dir, const std::string& package_dir,
                                const std::string& host_dir) {
    // One pass: a folder whose name holds a placeholder's text stays as it is.
    const std::pair<std::string_view, const std::string*> names[] = {
        {"${resourceDir}", &resource_dir}, {"${packageDir}", &package_dir}, {"${hostDir}", &host_dir}};
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        for (const auto& [name, value] : names) {
            if (text.compare(at, name.size(), name) == 0) {
                out += *value;
                at += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(text[at++]);
    }
    return out;
}

std::expected<std::vector<PackageIssue>, std::string> discover_subsystems(SubsystemManager& manager,
                                                                          const std::vector<fs::path>& roots,
                                                                          const fs::path& resource_dir,
                                                                          const DiscoveryOptions& options) {
    std::map<std::string, Collected> collected;
    std::vector<PackageIssue> issues;
    // A package that fails its checks: left out with its reason unless it is
    // required (false: discovery fails with the reason).
    const auto leave_out = [&](const fs::path& package, const std::string& reason, bool required) {
        if (required) return false;
        QV_WARN(kDiscoveryLog, "subsystem package left out", {"package", package.string()}, {"reason", reason});
        issues.push_back(PackageIssue{package.string(), reason});
        return true;
    };
    for (std::size_t root_index = 0; root_index < roots.size(); ++root_index) {
        const fs::path& root = roots[root_index];
        // The installation's own packages: one whose manifest says nothing
        // of itself is taken as required.
        const bool installed = root_index == 0 && roots.size() > 1;
        std::error_code ec;
        if (!fs::exists(root, ec)) continue;
        // The root and its parent: whoever may write either could put a package in.
        if (root.has_parent_path())
            if (auto unsafe = unsafe_path(root.parent_path())) return std::unexpected(*unsafe);
        base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root_fd.get() < 0) return std::unexpected(system_text(std::error_code(errno, std::generic_category())));
        if (auto unsafe = unsafe_node(root_fd.get(), root)) return std::unexpected(*unsafe);
        // The packages of this root by id, for its duplicates.
        std::map<std::string, fs::path> seen;
        auto names = platform::folders::read_folder_entries(root_fd.get());
        if (!names) return std::unexpected(system_text(std::error_code(names.error(), std::generic_category())));
        for (const auto& name : *names) {
            const fs::path package = root / name.name;
            const fs::path manifest_path = package / kManifestFile;
            // A package is a folder of the root itself, not a link to one elsewhere.
            auto folder = std::make_shared<base::UniqueFd>(
                ::openat(root_fd.get(), name.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (folder->get() < 0) continue;
            auto text = read_manifest_file(folder->get(), manifest_path);
            if (!text) {
                // Unsafe or unreadable: what it says of itself decides only
                // whether the start stops (never what is run).
                const auto said = manifest_of(folder->get());
                if (!leave_out(package, text.error(), said ? said->required : installed)) return std::unexpected(text.error());
                continue;
            }
            if (!*text) continue;
            auto manifest = read_manifest(**text);
            if (!manifest) {
                const std::string reason = manifest_path.string() + ": " + manifest.error();
                if (!leave_out(package, reason, installed)) return std::unexpected(reason);
                continue;
            }
            if (!valid_subsystem_id(manifest->id)) {
                const std::string reason = "Invalid subsystem id in " + manifest_path.string();
                if (!leave_out(package, reason, manifest->required)) return std::unexpected(reason);
                continue;
            }
            std::string id = manifest->id;
            if (auto first = seen.find(id); first != seen.end()) {
                // Neither of the two is taken: which one was meant is not known.
                const std::string reason = "Duplicate subsystem id: " + id;
                auto taken = collected.find(id);
                const bool first_required = taken != collected.end() && taken->second.package == first->second &&
                                            !taken->second.left_out && taken->second.manifest.required;
                if (!leave_out(package, reason, manifest->required || first_required)) return std::unexpected(reason);
                if (taken != collected.end() && taken->second.package == first->second && !taken->second.left_out) {
                    (void)leave_out(first->second, reason, false);
                    taken->second.left_out = reason;
                }
                continue;
            }
            seen.emplace(id, package);
            if (collected.contains(id)) continue;
            collected.emplace(std::move(id), Collected{package, std::move(*manifest), std::move(folder), std::nullopt});
        }
    }

    for (auto& [id, c] : collected) {
        if (c.left_out) continue;
        const Manifest& m = c.manifest;
        auto check = [&]() -> std::expected<SubsystemEntry, std::string> {
            if (m.protocol_version != 1) return std::unexpected("Unsupported subsystem protocol: " + std::to_string(m.protocol_version));
            if (m.startup_timeout_ms == 0 || m.stop_timeout_ms == 0)
                return std::unexpected(std::string("Subsystem lifecycle deadlines must be positive"));
            if (m.drain_before_applications && (!m.drain_timeout_ms || *m.drain_timeout_ms == 0))
                return std::unexpected(std::string("Opt-in subsystem drain requires a positive drainTimeoutMs"));
            // The programs of this platform carry no suffix.
            const fs::path executable(replace_all(m.executable, "${exeSuffix}", ""));
            if (!stays_inside(executable)) return std::unexpected(std::string("Subsystem executable must be inside its package"));
            std::error_code ec;
            const fs::path package = fs::canonical(c.package, ec);
            if (ec) return std::unexpected(system_text(ec));
            if (auto unsafe = unsafe_node(c.folder->get(), package)) return std::unexpected(*unsafe);
            auto checked = check_program(c.folder->get(), package, executable);
            if (!checked) return std::unexpected(checked.error());
            const fs::path program = std::move(checked->path);
            fs::path host_dir = options.host_dir;
            if (host_dir.empty()) {
                const fs::path self = fs::read_symlink("/proc/self/exe", ec);
                if (ec) return std::unexpected(system_text(ec));
                host_dir = self.parent_path();
                if (host_dir.empty()) return std::unexpected(std::string("Host executable has no parent directory"));
            }
            SubsystemEntry entry;
            entry.id = m.id;
            entry.name = m.name;
            entry.required = m.required;
            entry.messaging = m.messaging;
            auto& launch = entry.launch;
            launch.startup_deadline = milliseconds(m.startup_timeout_ms);
            launch.executable = program.string();
            launch.program = std::move(checked->file);
            for (const auto& a : m.arguments)
                launch.arguments.push_back(expand_placeholders(a, resource_dir.string(), package.string(), host_dir.string()));
            for (const auto& [name, value] : m.environment)
                launch.environment.emplace_back(
                    name, expand_placeholders(value, resource_dir.string(), package.string(), host_dir.string()));
            launch.working_directory = package.string();
            launch.stop_deadline = milliseconds(m.stop_timeout_ms);
            if (m.drain_before_applications) launch.drain_deadline = milliseconds(*m.drain_timeout_ms);
            return entry;
        };
        if (!m.enabled) continue;
        auto entry = check();
        if (!entry) {
            if (!leave_out(c.package, entry.error(), m.required)) return std::unexpected(entry.error());
            continue;
        }
        if (auto registered = manager.register_entry(std::move(*entry)); !registered)
            return std::unexpected(registered.error().debug());
    }
    manager.package_issues = issues;
    return issues;
}

}  // namespace quovanta::system
