#include "desktop/src/system/subsystem/discovery.hpp"

#include "desktop/src/system/subsystem/manifest.hpp"
#include "platform/src/folders/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace quovanta::system {

namespace fs = std::filesystem;

namespace {

std::string system_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Not the user's own, or writable by group or others.
std::optional<std::string> unsafe_owner(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != ::geteuid()) return path.string() + ": not owned by the current user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return path.string() + ": writable by other users";
    return std::nullopt;
}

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

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (p == path.end() || *p != *q) return false;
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
};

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
    text = replace_all(std::move(text), "${resourceDir}", resource_dir);
    text = replace_all(std::move(text), "${packageDir}", package_dir);
    return replace_all(std::move(text), "${hostDir}", host_dir);
}

std::expected<void, std::string> discover_subsystems(SubsystemManager& manager, const std::vector<fs::path>& roots,
                                                     const fs::path& resource_dir, const DiscoveryOptions& options) {
    std::map<std::string, Collected> collected;
    for (const auto& root : roots) {
        std::error_code ec;
        if (!fs::exists(root, ec)) continue;
        if (auto unsafe = unsafe_owner(root)) return std::unexpected(*unsafe);
        std::set<std::string> seen;
        fs::directory_iterator it(root, ec);
        if (ec) return std::unexpected(system_text(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(system_text(ec));
            const fs::path package = it->path();
            const fs::path manifest_path = package / kManifestFile;
            std::error_code sec;
            if (!fs::is_regular_file(manifest_path, sec)) continue;
            std::ifstream in(manifest_path, std::ios::binary);
            if (!in) return std::unexpected(system_text(std::error_code(errno, std::generic_category())));
            std::string text;
            text.resize(std::min<std::uintmax_t>(fs::file_size(manifest_path, sec), kMaxManifestBytes + 1));
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<std::size_t>(in.gcount()));
            auto manifest = read_manifest(text);
            if (!manifest) return std::unexpected(manifest_path.string() + ": " + manifest.error());
            if (!valid_subsystem_id(manifest->id)) return std::unexpected("Invalid subsystem id in " + manifest_path.string());
            if (!seen.insert(manifest->id).second) return std::unexpected(std::string("Duplicate subsystem id"));
            std::string id = manifest->id;
            if (collected.contains(id)) continue;
            collected.emplace(std::move(id), Collected{package, std::move(*manifest)});
        }
        if (ec) return std::unexpected(system_text(ec));
    }

    for (auto& [id, c] : collected) {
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
            const fs::path joined = package / executable;
            const fs::path program = fs::canonical(joined, ec);
            if (ec) return std::unexpected(joined.string() + ": " + system_text(ec));
            if (!path_starts_with(program, package) || !fs::is_regular_file(program, ec))
                return std::unexpected(std::string("Subsystem executable escapes its package or is not a file"));
            if (auto unsafe = unsafe_owner(package)) return std::unexpected(*unsafe);
            if (auto unsafe = unsafe_owner(program)) return std::unexpected(*unsafe);
            fs::path host_dir = options.host_dir;
            if (host_dir.empty()) {
                const fs::path self = fs::read_symlink("/proc/self/exe", ec);
                if (ec) return std::unexpected(system_text(ec));
                host_dir = self.parent_path();
                if (host_dir.empty()) return std::unexpected(std::string("Host executable has no parent directory"));
            }
            SubsystemEntry entry;
            entry.id = m.id;
            entry.required = m.required;
            entry.messaging = m.messaging;
            auto& launch = entry.launch;
            launch.startup_deadline = milliseconds(m.startup_timeout_ms);
            launch.executable = program.string();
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
            if (m.required) return std::unexpected(entry.error());
            continue;
        }
        if (auto registered = manager.register_entry(std::move(*entry)); !registered)
            return std::unexpected(registered.error().debug());
    }
    return {};
}

}  // namespace quovanta::system
