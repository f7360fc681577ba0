// Files that agent sessions leave in <session>/.codex/artifacts, served by
// name from the session folders under $XDG_DATA_HOME/Quovanta/ai. The name
// can only go down from the artifacts folder: no absolute path, no "..".
#include "desktop/src/subsystems/yvo/server/logic/files.hpp"
#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"

#include "base/async/runtime.hpp"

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
        std::error_code ec;
        fs::directory_iterator it(*root, ec);
        if (ec) return {400, plain, "failed to inspect session artifact root " + *root + ": " + os_text(ec.value())};
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path candidate = it->path() / ".codex" / "artifacts" / relative;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // The candidate stays inside its session's artifacts folder, also
            // through links.
            std::error_code cec;
            const fs::path real = fs::canonical(candidate, cec);
            const fs::path folder = fs::canonical(it->path() / ".codex" / "artifacts", cec);
            if (cec || std::mismatch(folder.begin(), folder.end(), real.begin(), real.end()).first != folder.end()) continue;
            auto bytes = read_whole_file(candidate.string(), limit);
            if (!bytes) return {404, plain, "artifact not found: " + bytes.error().message};
            return {200, artifact_content_type(candidate.filename().string()), std::move(*bytes)};
        }
        return {400, plain, "artifact not found"};
    });
    co_return co_await std::move(blocking1);
}

}  // namespace quovanta::yvo::logic
