/*
 * Creates or removes autostart entries for the desktop session. To enable one, the code finds the
 * path of the running program, lets startup_command choose what to start, quotes that path for the
 * Exec line and writes the entry as a whole file. Turning it off needs only the entry's name, so
 * it works even when the program's own path cannot be found. The import uses the same removal for
 * the legacy names.
 */
#include "desktop/src/settings/startup_entry.hpp"

#include "desktop/src/main/program_files.hpp"

#include "platform/src/files/whole_file.hpp"
#include "platform/src/folders/folders.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

namespace quovanta_lib {

namespace {

// readlink adds no terminating null and cuts a long target short without an error. A result that
// fills the whole buffer may therefore be incomplete and is refused; a shorter one is trimmed to
// its length.
std::expected<std::string, std::string> running_executable() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return std::unexpected(os_error(errno));
    if (static_cast<std::size_t>(length) >= path.size()) return std::unexpected(os_error(ENAMETOOLONG));
    path.resize(static_cast<std::size_t>(length));
    return path;
}

std::string entry_path(const std::string& folder, std::string_view name) {
    return folder + "/" + std::string(name) + ".desktop";
}

}  // namespace

std::expected<std::string, std::string> autostart_folder() {
    auto config = platform::folders::config_home();
    if (!config) return std::unexpected(config.error()->display());
    return *config + "/autostart";
}

// Two passes, because a launcher undoes two layers, the string escapes first and the quoting
// second. The path `/opt/a$b` becomes `"/opt/a\$b"` and then `"/opt/a\\$b"`. A single backslash in
// a path ends up as four, and `50%` as `50%%`. Merging or swapping the passes would leave the
// backslashes of the quoting undoubled.
std::string desktop_exec_argument(std::string_view path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Then the key file's string escapes (a line break stays inside the
    // value, never a second line) and the field codes' %.
    std::string escaped;
    for (const char c : quoted) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else if (c == '\t') escaped += "\\t";
        else if (c == '\r') escaped += "\\r";
        else if (c == '%') escaped += "%%";
        else escaped += c;
    }
    return escaped;
}

std::string startup_command(std::string_view executable) {
    const std::filesystem::path path(executable);
    // Only the last path component is compared, and the replacement keeps the folder, so the entry
    // follows the place the program runs from. This needs the plain path, before any quoting.
    if (path.filename() != quovanta::kProgramFile) return std::string(executable);
    return (path.parent_path() / quovanta::kCommandFile).string();
}

std::string startup_entry_text(std::string_view executable) {
    return "[Desktop Entry]\nType=Application\nName=Quovanta\nComment=Starts Quovanta when you sign in\nExec=" +
           desktop_exec_argument(executable) + "\nIcon=quovanta\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> configure_os_startup(bool autostart) {
    if (!autostart) {
        if (auto removed = remove_startup_entry(kStartupEntryName); !removed) {
            return std::unexpected("could not disable OS startup: " + removed.error());
        }
        return {};
    }
    auto executable = running_executable();
    if (!executable) return std::unexpected("could not resolve the Quovanta executable: " + executable.error());
    auto folder = autostart_folder();
    if (!folder) return std::unexpected("could not enable OS startup: " + folder.error());
    if (auto failed = platform::folders::create_directories(*folder, 0700)) {
        return std::unexpected("could not enable OS startup: " + os_error(failed.value()));
    }
    // The entry is written anew on each enabling call, so one left with an older program path is
    // replaced.
    if (auto written = platform::files::replace_file(entry_path(*folder, kStartupEntryName),
                                                     startup_entry_text(startup_command(*executable)), 0644);
        !written) {
        return std::unexpected("could not enable OS startup: " + written.error()->display());
    }
    return {};
}

std::expected<void, std::string> remove_startup_entry(std::string_view name) {
    auto folder = autostart_folder();
    if (!folder) return std::unexpected(folder.error());
    // ENOENT covers a missing entry and a missing autostart folder alike, so turning the setting
    // off twice succeeds both times.
    if (::unlink(entry_path(*folder, name).c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace quovanta_lib
