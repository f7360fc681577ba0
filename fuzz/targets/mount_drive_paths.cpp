// Drive paths as the drive receives them (the kernel's names, the metadata
// and command pipes' paths) through a mount layout, and remote paths back to
// drive paths (voduzo). Input: a --paths JSON value up to the first NUL (a
// layout of folder mappings over IFS and QSYS paths when it is not a valid
// one), then a drive path up to the next NUL, then a remote path. Checked: a
// path with a name no entry can have is refused; a resolved path's mapping
// shows its remote path at the drive path that was resolved (its separators
// as the drive writes them, its mount folder in the layout's spelling) and
// with the mapping's readOnly; every drive path of a remote path that
// resolves names a remote path that shows at that drive path again.

#include "fuzz/support/check.hpp"
#include "mount/src/filesystem/paths/remote_path.hpp"
#include "mount/src/filesystem/paths/text.hpp"
#include "mount/src/mount_layout/drive_paths.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace layout_paths = voduzo::mount_layout;
namespace paths = voduzo::filesystem::paths;

namespace {

std::string_view next_part(std::string_view& rest) {
    const auto end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
    return part;
}

const layout_paths::MountLayout& fallback_layout() {
    static const layout_paths::MountLayout layout = [] {
        auto parsed = layout_paths::parse_paths_option(
            R"([{"path":"/home/dev","mountAt":"/Home"},{"path":"/QSYS/DEVLIB","mountAt":"/lib","readOnly":true},)"
            R"({"path":"/home/dev/src","mountAt":"/src"},{"path":"/","mountAt":"/root"}])");
        FUZZ_CHECK(parsed, parsed ? std::string() : parsed.error()->display());
        return *parsed;
    }();
    return layout;
}

// The drive path as the drive writes it: a backslash before each component.
std::string written(std::string_view drive_path) {
    std::string out;
    if (drive_path.empty() || (drive_path.front() != '\\' && drive_path.front() != '/')) out = "\\";
    out += drive_path;
    std::ranges::replace(out, '/', '\\');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    auto parsed = layout_paths::parse_paths_option(next_part(rest));
    const layout_paths::MountLayout& layout = parsed ? *parsed : fallback_layout();
    const std::string_view drive_path = next_part(rest);
    const std::string_view remote_path = rest;

    const auto target = layout_paths::resolve_drive_path(layout, drive_path);
    if (layout_paths::names_no_entry(drive_path))
        FUZZ_CHECK(!target, "a drive path with a name no entry can have was resolved");
    if (target && *target) {
        const auto& t = **target;
        FUZZ_CHECK(t.entry_index < layout.size(), "a mapping outside the layout");
        FUZZ_CHECK(t.read_only == layout[t.entry_index].read_only, "another readOnly than the mapping's");
        if (paths::validate_remote_path(t.remote_path)) {
            const auto shown = layout_paths::drive_paths_of(layout, t.remote_path);
            const std::string expected = written(drive_path);
            // The mount folder matches without regard to case; the drive
            // writes it as the layout does.
            const auto same = [&](const std::string& d) {
                const auto a = layout_paths::resolve_drive_path(layout, d);
                return paths::unicode_lower(d) == paths::unicode_lower(expected) && a && *a &&
                       (*a)->remote_path == t.remote_path;
            };
            FUZZ_CHECK(std::ranges::any_of(shown, same),
                       "the remote path " + t.remote_path + " does not show at " + expected);
            if (t.read_only)
                FUZZ_CHECK(layout_paths::is_read_only_path(layout, t.remote_path),
                           "a read-only mapping's path is writable");
        }
    }

    for (const std::string& d : layout_paths::drive_paths_of(layout, remote_path)) {
        FUZZ_CHECK(d.starts_with('\\'), "a drive path without its leading backslash: " + d);
        const auto again = layout_paths::resolve_drive_path(layout, d);
        if (!again || !*again || !paths::validate_remote_path((*again)->remote_path)) continue;
        const auto shown = layout_paths::drive_paths_of(layout, (*again)->remote_path);
        FUZZ_CHECK(std::ranges::find(shown, d) != shown.end(),
                   "the drive path " + d + " names a remote path that does not show there");
    }
    (void)layout_paths::is_mount_root(layout, remote_path);
    (void)layout_paths::is_protected_mapping(layout, remote_path);
    return 0;
}
