// The local file browser: "root" lists the user's folders (pictures,
// documents, downloads, desktop) and the mounted disks (block devices from
// the mount table, named "Label (mount point)"); "folder" lists one folder,
// one level deep, in the order the system returns; "file" opens a file with
// its default application (never a program, script or desktop entry).
// A folder's listing runs within the request's task with blocking calls: it
// is short, and with many connections the hand-over to the blocking pool and
// back cost more than the listing itself. The root listing (statvfs of every
// disk, which a stale network mount can hold) and the checks of a file to
// open run on the blocking pool.
#include "desktop/src/subsystems/yvo/server/logic/files.hpp"
#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "platform/src/folders/folders.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <map>
#include <sstream>

namespace quovanta::yvo::logic {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBrowserLog = "quovanta_lib::subsystems::yvo::server::logic";

// Mount-table fields escape blanks and the like as \NNN.
std::string unescape_mount_field(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// udev's names in /dev/disk/by-label escape as \xNN.
std::string unescape_label(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Device number -> label, from /dev/disk/by-label.
std::map<dev_t, std::string> disk_labels() {
    std::map<dev_t, std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it("/dev/disk/by-label", ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            out.emplace(st.st_rdev, unescape_label(it->path().filename().string()));
    }
    return out;
}

std::vector<models::IfsTreeNode> disks() {
    std::vector<models::IfsTreeNode> out;
    std::ifstream mounts("/proc/self/mounts");
    const auto labels = disk_labels();
    std::string line;
    while (std::getline(mounts, line)) {
        if (line.size() > 65536) continue;
        std::istringstream fields(line);
        std::string source, target;
        if (!(fields >> source >> target)) continue;
        source = unescape_mount_field(source);
        target = unescape_mount_field(target);
        struct stat st {};
        if (!source.starts_with("/dev/") || ::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        models::IfsTreeNode node;
        node.type = "folder";
        node.leaf = false;
        node.path = target;
        auto label = labels.find(st.st_rdev);
        node.name = (label == labels.end() ? std::string() : label->second) + " (" + target + ")";
        struct statvfs vfs {};
        if (::statvfs(target.c_str(), &vfs) == 0) node.size = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        out.push_back(std::move(node));
    }
    return out;
}

std::vector<models::IfsTreeNode> root_listing() {
    using platform::folders::UserFolder;
    std::vector<models::IfsTreeNode> out;
    for (auto folder : {UserFolder::Pictures, UserFolder::Documents, UserFolder::Download, UserFolder::Desktop}) {
        auto path = platform::folders::user_folder(folder);
        if (!path) continue;
        if (auto node = models::ifs_node_from_path(*path)) out.push_back(std::move(*node));
    }
    for (auto& d : disks()) out.push_back(std::move(d));
    return out;
}

std::vector<models::IfsTreeNode> folder_listing(const std::string& folder) {
    std::vector<models::IfsTreeNode> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    const bool slash = !folder.empty() && folder.back() == '/';
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = slash ? folder + name : folder + "/" + name;
        // An entry whose metadata cannot be read (a dangling link) is left out.
        if (auto node = models::ifs_node_from_path(path)) out.push_back(std::move(*node));
    }
    ::closedir(dir);
    return out;
}

}  // namespace

Awaitable<std::vector<models::IfsTreeNode>> browse_local_files(server::ServerState& state, models::IfsPost post) {
    if (post.kind == "root") {
        auto blocking = base::async::spawn_blocking([] { return root_listing(); });
        co_return co_await std::move(blocking);
    }
    if (post.kind == "folder") {
        const std::string folder = decode_local_path(post.path);
        if (has_nul(folder)) co_return std::vector<models::IfsTreeNode>{};
        co_return folder_listing(folder);
    }
    if (post.kind == "file") {
        const std::string path = decode_local_path(post.path);
        if (has_nul(path)) {
            QV_WARN(kBrowserLog, "file not opened", {"reason", std::string(kNulInPath)});
            co_return std::vector<models::IfsTreeNode>{};
        }
        auto blocking = base::async::spawn_blocking([&path] { return refuse_executable(path); });
        auto refused = co_await std::move(blocking);
        if (refused) {
            QV_WARN(kBrowserLog, "file not opened", {"reason", *refused});
            co_return std::vector<models::IfsTreeNode>{};
        }
        auto opener = state.config.opener ? state.config.opener : default_opener(state);
        if (auto failed = co_await opener(path)) QV_WARN(kBrowserLog, "file not opened", {"reason", *failed});
    }
    co_return std::vector<models::IfsTreeNode>{};
}

}  // namespace quovanta::yvo::logic
