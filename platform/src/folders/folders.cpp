#include "platform/src/folders/folders.hpp"

#include "base/unique_fd.hpp"
#include "platform/src/folders/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace platform::folders {

namespace {

std::optional<std::string> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::string(value);
}

}  // namespace

base::Result<std::string> data_home() {
    if (auto data = absolute_env("XDG_DATA_HOME")) return *data;
    if (auto home = absolute_env("HOME")) return *home + "/.local/share";
    return std::unexpected(
        base::io_error(base::IoErrorKind::NotFound, "the local application data directory is unavailable"));
}

base::Result<std::string> quovanta_data_dir() {
    auto home = data_home();
    if (!home) return home;
    return *home + "/Quovanta";
}

base::Result<std::string> config_home() {
    if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config;
    if (auto home = absolute_env("HOME")) return *home + "/.config";
    return std::unexpected(base::io_error(base::IoErrorKind::NotFound, "the configuration directory is unavailable"));
}

base::Result<std::string> quovanta_data_subdir(std::string_view name) {
    auto root = quovanta_data_dir();
    if (!root) return root;
    return *root + "/" + std::string(name);
}

std::optional<std::string> user_folder(UserFolder folder) {
    const auto home = absolute_env("HOME");
    std::string_view key, fallback;
    switch (folder) {
        case UserFolder::Pictures:
            key = "XDG_PICTURES_DIR", fallback = "Pictures";
            break;
        case UserFolder::Documents:
            key = "XDG_DOCUMENTS_DIR", fallback = "Documents";
            break;
        case UserFolder::Download:
            key = "XDG_DOWNLOAD_DIR", fallback = "Downloads";
            break;
        case UserFolder::Desktop:
            key = "XDG_DESKTOP_DIR", fallback = "Desktop";
            break;
    }
    std::string config;
    if (auto c = config_home()) config = *c;
    if (!config.empty()) {
        std::ifstream in(config + "/user-dirs.dirs");
        std::string line;
        // Lines of the form XDG_PICTURES_DIR="$HOME/Pictures" (the file is
        // small; a longer line is not one of them).
        while (in && std::getline(in, line)) {
            if (line.size() > 4096 || !line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
                continue;
            std::string_view value = std::string_view(line).substr(key.size() + 1);
            if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
            value = value.substr(1, value.size() - 2);
            if (value.starts_with("$HOME")) {
                if (!home) return std::nullopt;
                return *home + std::string(value.substr(5));
            }
            if (value.starts_with("/")) return std::string(value);
        }
    }
    if (!home) return std::nullopt;
    return *home + "/" + std::string(fallback);
}

std::error_code create_directories(const std::filesystem::path& path, mode_t mode) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::error_code(ENOTDIR, std::generic_category());
            break;
        }
        if (errno != ENOENT) return std::error_code(errno, std::generic_category());
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
    }
    return {};
}

namespace {

std::error_code errno_code(int code) { return std::error_code(code, std::generic_category()); }

// Everything below the open folder `folder` set private; `depth` bounds
// the walk as remove_tree_at bounds its own.
std::error_code tighten_below(int folder, int depth) {
    if (depth > 512) return errno_code(ELOOP);
    auto entries = read_folder_entries(folder);
    if (!entries) return errno_code(entries.error());
    for (const auto& entry : *entries) {
        struct stat st {};
        if (::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            auto inner = open_subfolder(folder, entry.name.c_str());
            if (!inner) continue;
            if (::fchmod(inner->get(), 0700) != 0) return errno_code(errno);
            if (auto failed = tighten_below(inner->get(), depth + 1)) return failed;
        } else if (S_ISREG(st.st_mode)) {
            base::UniqueFd file(::openat(folder, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (file.get() >= 0 && ::fchmod(file.get(), 0600) != 0) return errno_code(errno);
        }
    }
    return {};
}

}  // namespace

std::error_code make_private_folder(const std::filesystem::path& path) {
    if (auto failed = create_directories(path, 0700)) return failed;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return errno_code(errno);
    if (::fchmod(fd.get(), 0700) != 0) return errno_code(errno);
    return {};
}

std::error_code tighten_private_tree(const std::filesystem::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT ? std::error_code() : errno_code(errno);
    if (::fchmod(fd.get(), 0700) != 0) return errno_code(errno);
    return tighten_below(fd.get(), 0);
}

}  // namespace platform::folders
