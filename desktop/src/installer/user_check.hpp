#pragma once
// The installer operations write into one user's profile (agent
// configurations, the Mount application's data, editor extensions). Run
// from another account they would change the wrong user's files, so each
// first checks that this process belongs to a graphical session of its own
// user: DISPLAY or WAYLAND_DISPLAY in its environment, or a graphical
// logind session (x11, wayland or mir) of its user id.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quovanta::installer {

inline constexpr const char* kNoInteractiveUser = "No interactive desktop user; retry VS Code migration from that user's account";
inline constexpr const char* kOtherInteractiveUser =
    "Installer account differs from the interactive desktop user. Payloads retained; retry migration from the intended user's account.";

// `sessions`: logind's session records (one file per session with UID= and
// TYPE= lines); tests give a folder of their own.
std::expected<void, std::string> require_interactive_user(const std::filesystem::path& sessions = "/run/systemd/sessions");

// The user's home folder: $HOME when it is absolute, else the passwd
// entry's; none when neither gives one.
std::optional<std::filesystem::path> user_home();

}  // namespace quovanta::installer
