#pragma once
// The user's folders on this platform (the XDG base and user directories):
// the product's data folder, where downloads, agent sessions and per-user
// subsystem packages live, and the user's own folders (pictures, documents,
// downloads, desktop) as xdg-user-dirs names them.

#include "base/error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace platform::folders {

// "$XDG_DATA_HOME/Quovanta" when XDG_DATA_HOME is an absolute path, else
// "$HOME/.local/share/Quovanta". Not created. Fails when neither variable
// gives an absolute path.
base::Result<std::string> quovanta_data_dir();

// The user's data home: "$XDG_DATA_HOME" when it is an absolute path, else
// "$HOME/.local/share" (the local application data folder, which holds the
// product's folder). Fails like quovanta_data_dir().
base::Result<std::string> data_home();

// The user's configuration home: "$XDG_CONFIG_HOME" when it is an absolute
// path, else "$HOME/.config" (where the autostart entries live). Fails when
// neither variable gives an absolute path.
base::Result<std::string> config_home();

// The folder below quovanta_data_dir() ("Downloads", "ai", "subsystems").
base::Result<std::string> quovanta_data_subdir(std::string_view name);

enum class UserFolder { Pictures, Documents, Download, Desktop };

// The folder from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config/user-dirs.dirs), else $HOME/Pictures, $HOME/Documents,
// $HOME/Downloads or $HOME/Desktop; none when $HOME is unset. Whether the
// folder exists is not checked.
std::optional<std::string> user_folder(UserFolder folder);

// Creates `path` and its missing parents, each made with `mode` (which the
// umask may narrow, never widen); folders already there are left as they
// are. The error of the first step that failed (ENOTDIR where a part
// of the path is no folder); none on success.
std::error_code create_directories(const std::filesystem::path& path, mode_t mode);

// A folder of the user's own data: made as create_directories makes it
// with 0700, and the folder itself set to 0700 whatever the umask or an
// earlier version left (through a descriptor opened without following a
// link: a link there is ELOOP).
std::error_code make_private_folder(const std::filesystem::path& path);

// A private folder's tree as it should have been made: every folder in it
// 0700 and every file 0600, walked through descriptors without following a
// link (links are left as they are). Missing: nothing to do.
std::error_code tighten_private_tree(const std::filesystem::path& path);

}  // namespace platform::folders
