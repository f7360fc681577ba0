// Files that agent sessions leave in <session>/.codex/artifacts, served by
// name from the session folders under $XDG_DATA_HOME/Quovanta/ai. The name
// can only go down from the artifacts folder: no absolute path, no "..";
// and the file is opened beneath that folder through descriptors, so a link
// swapped in on the way never leads out of it.
#include "desktop/src/subsystems/yvo/server/logic/files.hpp"
#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"

#include "base/async/runtime.hpp"
#include "base/unique_fd.hpp"
#include "platform/src/folders/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

namespace quovanta::yvo::logic {

namespace fs = std::filesystem;

bool artifact_name_allowed(std::string_view artifact) {
    if (artifact.empty() || artifact.front() == '/' || artifact.front() == '\\' || has_nul(artifact)) return false;
    bool normal = false;
    std::size_t at = 0;
    while (at <= artifact.size()) {
        const auto sep = artifact.find_first_of("/\\", at);
        const std::string_view part = artifact.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at);
        if (part == "..") return false;
        // A drive prefix of another system ("C:") is not a name here either.
        if (part.size() >= 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]))) return false;
        if (!part.empty() && part != ".") normal = true;
        if (sep == std::string_view::npos) break;
        at = sep + 1;
    }
    return normal;
}

std::string artifact_content_type(std::string_view file_name) {
    const std::string ext = models::extension_of(file_name);
    std::string lower = ext;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "png") return "image/png";
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "gif") return "image/gif";
    if (lower == "webp") return "image/webp";
    if (lower == "svg") return "image/svg+xml";
    if (lower == "json") return "application/json";
    if (lower == "txt") return "text/plain; charset=utf-8";
    if (lower == "html" || lower == "htm") return "text/html; charset=utf-8";
    if (lower == "css") return "text/css; charset=utf-8";
    if (lower == "js") return "application/javascript; charset=utf-8";
    return "application/octet-stream";
}

namespace {

namespace beneath = platform::folders;

// The named file of one session, opened beneath its artifacts folder: the
// session folder walked beneath the root, then the name beneath its
// artifacts folder, links followed only while they stay inside it. Nothing
// when the session has no such regular file.
std::optional<base::UniqueFd> open_session_artifact(beneath::Root root, const std::string& session,
                                                    const std::string& relative) {
    auto folder = beneath::open_beneath(root, session + "/.codex/artifacts", O_PATH | O_DIRECTORY);
    if (!folder) return std::nullopt;
    const std::string folder_path = std::string(root.path) + "/" + session + "/.codex/artifacts";
    auto file = beneath::open_beneath(beneath::Root{folder->get(), folder_path}, relative, O_RDONLY | O_NONBLOCK);
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::move(*file);
}

}  // namespace

Awaitable<Artifact> get_artifact(server::ServerState& state, std::string artifact) {
    const std::size_t limit = state.config.limits.local_read;
    auto root = state.data_subdir("ai");
    auto blocking1 = base::async::spawn_blocking([artifact, limit, root]() -> Artifact {
        const std::string plain = "text/plain; charset=utf-8";
        if (!artifact_name_allowed(artifact)) return {400, plain, "invalid artifact path"};
        if (!root) return {400, plain, "failed to inspect session artifact root: " + root.error()->display()};
        std::string relative = artifact;
        for (auto& c : relative)
            if (c == '\\') c = '/';
        base::UniqueFd root_fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root_fd.get() < 0)
            return {400, plain, "failed to inspect session artifact root " + *root + ": " + os_text(errno)};
        auto sessions = beneath::read_folder_entries(root_fd.get());
        if (!sessions) return {400, plain, "failed to inspect session artifact root " + *root + ": " + os_text(sessions.error())};
        for (const auto& session : *sessions) {
            auto file = open_session_artifact(beneath::Root{root_fd.get(), *root}, session.name, relative);
            if (!file) continue;
            const std::string shown = *root + "/" + session.name + "/.codex/artifacts/" + relative;
            auto bytes = read_whole_fd(file->get(), shown, limit);
            if (!bytes) return {404, plain, "artifact not found: " + bytes.error().message};
            return {200, artifact_content_type(fs::path(relative).filename().string()), std::move(*bytes)};
        }
        return {400, plain, "artifact not found"};
    });
    co_return co_await std::move(blocking1);
}

}  // namespace quovanta::yvo::logic
