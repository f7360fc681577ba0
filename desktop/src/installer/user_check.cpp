/*
 * Finds out whether the account running this process has a graphical session, and where its home
 * folder is. The session check goes by the environment first and scans the session records only
 * when neither display variable is set. Its two error texts tell apart no graphical session at all
 * and one of another user.
 */
#include "desktop/src/installer/user_check.hpp"

#include "platform/src/files/whole_file.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace quovanta::installer {

namespace fs = std::filesystem;

namespace {

bool set_and_not_empty(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The value of `KEY=` in a session record, or empty.
std::string_view record_value(std::string_view record, std::string_view key) {
    std::size_t at = 0;
    while (at < record.size()) {
        std::size_t end = record.find('\n', at);
        if (end == std::string_view::npos) end = record.size();
        const std::string_view line = record.substr(at, end - at);
        // The '=' must follow the key directly, so UID does not match UIDX=5. From UID=1000 the
        // result is 1000, a view into the record.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') return line.substr(key.size() + 1);
        at = end + 1;
    }
    return {};
}

}  // namespace

std::expected<void, std::string> require_interactive_user(const fs::path& sessions) {
    if (set_and_not_empty("DISPLAY") || set_and_not_empty("WAYLAND_DISPLAY")) return {};
    const std::string own = std::to_string(::getuid());
    bool someone = false;
    std::error_code ec;
    // A bounded look: logind keeps one small record per session.
    constexpr std::size_t kRecordLimit = 64 * 1024;
    constexpr std::size_t kSessionLimit = 4096;
    std::size_t seen = 0;
    // A folder that cannot be opened sets ec, so the loop is skipped and the answer is no
    // interactive user.
    for (fs::directory_iterator it(sessions, ec), end; !ec && it != end && seen < kSessionLimit; it.increment(ec), ++seen) {
        auto record = platform::files::read_text_file(it->path(), kRecordLimit);
        // One unreadable record must not hide the user's own session.
        if (!record) continue;
        const std::string_view type = record_value(*record, "TYPE");
        if (type != "x11" && type != "wayland" && type != "mir") continue;
        if (record_value(*record, "UID") == own) return {};
        someone = true;
    }
    return std::unexpected(std::string(someone ? kOtherInteractiveUser : kNoInteractiveUser));
}

std::optional<fs::path> user_home() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
    // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry also returns 0, but leaves found null.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace quovanta::installer
