#include "platform/src/folders/folders.hpp"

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
    return std::unexpected(base::io_error(base::IoErrorKind::NotFound, "the local application data directory is unavailable"));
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

}  // namespace platform::folders
