/*
 * Finds the folder that belongs to a server and readies it for the app server.
 * prepare_session_files runs the steps in order and stops at the first failure: it seeds the
 * user's own Codex configuration, makes the .codex folder, checks who owns the path when it lies
 * in the temporary folder, then writes the trust entry, makes the remaining folders and prepares
 * the login files. The ownership check needs the folders to exist, and it has to pass before
 * configuration or login files are written into them.
 */
#include "desktop/src/subsystems/ai/agent/session/files/session_folder.hpp"

#include "desktop/src/subsystems/ai/agent/session/files/file_ops.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/paths.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/session_config.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/templates.hpp"
#include "desktop/src/subsystems/ai/error.hpp"

#include "platform/src/folders/folders.hpp"

#include "base/log/log.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace quovanta::subsystems::ai::agent::session::files {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConnectionLog = "quovanta_lib::subsystems::ai::agent::session::connection";
// ensure_project_trust both looks for this exact text and writes it.
constexpr std::string_view kTrustLine = "trust_level = \"trusted\"";

bool is_blank_text(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Whether a line of the section sets trust_level (any value).
bool section_has_trust_key(std::string_view section) {
    // Goes line by line, so the key counts only at the start of a line (after blanks), not inside
    // a comment or a value.
    std::size_t at = 0;
    while (at <= section.size()) {
        const auto nl = section.find('\n', at);
        std::string_view line = section.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.starts_with("trust_level")) {
            line.remove_prefix(std::string_view("trust_level").size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            // Requiring "=" after the name keeps a longer key such as "trust_level_note" from
            // counting.
            if (line.starts_with("=")) return true;
        }
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return false;
}

// Creates the home folder if needed, but writes the template only where config.toml is absent.
// CODEX_HOME is asked before HOME, and having neither is an error.
base::Result<void> seed_user_codex_config(const app_state::AppState& state) {
    fs::path home;
    if (const char* codex_home_env = std::getenv("CODEX_HOME")) {
        home = codex_home_env;
    } else if (const char* user = std::getenv("HOME")) {
        home = fs::path(user) / ".codex";
    } else {
        return std::unexpected(ai_error("failed to resolve HOME for Codex config"));
    }
    if (auto made = create_private_dirs(home); !made)
        return std::unexpected(ai_error("failed to create Codex home directory " + display_path(home), made.error()));
    const fs::path config = home / "config.toml";
    // An existing file is the user's own and is never overwritten.
    if (path_present(config)) return {};
    auto text = read_text_file(state.config_default_template);
    if (!text)
        return std::unexpected(ai_error("failed to read default Codex config template " + display_path(state.config_default_template), text.error()));
    if (auto written = write_private_file(config, *text); !written)
        return std::unexpected(ai_error("failed to write Codex config " + display_path(config), written.error()));
    return {};
}

base::Result<void> make_folder(const fs::path& dir, const std::string& failure) {
    if (auto made = create_private_dirs(dir); !made) return std::unexpected(ai_error(failure + " " + display_path(dir), made.error()));
    return {};
}

}  // namespace

std::string server_folder_name(const std::optional<std::string>& server_url) {
    if (!server_url) return "default";
    std::string_view rest = *server_url;
    if (const auto sep = rest.find("://"); sep != std::string_view::npos) rest.remove_prefix(sep + 3);
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    std::string name;
    for (std::size_t i = 0; i < rest.size();) {
        const auto c = static_cast<unsigned char>(rest[i]);
        if (c < 0x80) {
            name.push_back(std::isalnum(c) || c == '_' || c == '-' ? static_cast<char>(c) : '_');
            ++i;
            continue;
        }
        // One "_" per character, whatever its length in UTF-8.
        name.push_back('_');
        // The lead byte tells the length: "€" starts with 0xe2, so three bytes are passed for one
        // "_". A stray continuation byte counts as one, and a cut-off character merely ends the
        // loop.
        std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        i += n;
    }
    const auto first = name.find_first_not_of('_');
    // A name of underscores only, or an empty one, falls back to the same folder as no URL.
    if (first == std::string::npos) return "default";
    const auto last = name.find_last_not_of('_');
    return name.substr(first, last - first + 1);
}

namespace {

// The temporary folder's "Quovanta", where the sessions lie when there is no
// data folder; none when there is one.
std::optional<fs::path> shared_sessions_root() {
    if (platform::folders::quovanta_data_dir()) return std::nullopt;
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    return (ec ? fs::path("/tmp") : temp) / "Quovanta";
}

// In the shared temporary folder anyone may have made these folders first:
// from "Quovanta" down to `dir`, each must be a folder of this user (not a
// link) that nobody else may write to, else its maker could put their own
// configuration (and the programs it starts) in the session's place.
base::Result<void> check_own_folders(const fs::path& root, const fs::path& dir) {
    // Starts at the root itself, so "Quovanta" is checked before anything below it.
    fs::path at = root;
    const fs::path rest = dir.lexically_relative(root);
    // The end test stands after the check, so the last folder is examined too. For
    // Quovanta/ai/default/.codex that makes four checks.
    for (auto part = rest.begin();; ++part) {
        struct stat st {};
        // lstat looks at a link itself, which then fails the folder test below; stat would report
        // the folder it points to.
        if (::lstat(at.c_str(), &st) != 0)
            return std::unexpected(ai_error_errno("failed to check " + display_path(at), errno));
        // 022 covers the write bits of group and others; either one is enough to refuse the
        // folder.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
            return std::unexpected(ai_error("the session folder lies in the temporary folder, where " +
                                            display_path(at) +
                                            " is not a folder of this user that only this user may write to"));
        if (part == rest.end()) return {};
        if (*part != ".") at /= *part;
    }
}

}  // namespace

fs::path sessions_base_dir() {
    if (auto dir = platform::folders::quovanta_data_subdir("ai")) return fs::path(*dir);
    return *shared_sessions_root() / "ai";
}

// Edits the file as text, so its comments and layout survive. A trust_level already set in the
// project's section, whatever its value, is left alone, so a project the user marked otherwise is
// not turned into a trusted one.
base::Result<void> ensure_project_trust(const fs::path& session_dir) {
    std::string header = "[projects.\"";
    // The path stands inside a quoted TOML key, where quotes and backslashes need escaping.
    header += toml_escape(display_path(session_dir));
    header += "\"]";
    const fs::path file = session_config_path(session_dir);
    std::string text;
    if (path_present(file)) {
        auto read = read_text_file(file);
        if (!read) return std::unexpected(ai_error("failed to read Codex config " + display_path(file), read.error()));
        text = std::move(*read);
    }
    std::string updated = text;
    if (const auto at = text.find(header); at != std::string::npos) {
        const auto body = at + header.size();
        // The section ends before the newline that precedes the next "[", so that newline stays
        // with the rest and leaves a blank line after the added key.
        const auto next = text.find("\n[", body);
        const auto end = next == std::string::npos ? text.size() : next;
        const std::string_view section(text.data() + at, end - at);
        // The key search skips the header, so only the section's body is scanned for it.
        if (section.find(kTrustLine) != std::string_view::npos || section_has_trust_key(section.substr(header.size()))) return {};
        std::string replaced(section);
        if (!replaced.ends_with('\n')) replaced.push_back('\n');
        replaced += kTrustLine;
        replaced.push_back('\n');
        updated = text.substr(0, at) + replaced + text.substr(end);
    } else {
        // An existing text is closed with a newline and set off by a blank line; a blank file
        // needs neither.
        if (!is_blank_text(text)) {
            if (!text.ends_with('\n')) updated.push_back('\n');
            updated.push_back('\n');
        }
        updated += header;
        updated.push_back('\n');
        updated += kTrustLine;
        updated.push_back('\n');
    }
    if (updated == text) return {};
    if (auto written = write_private_file(file, updated); !written)
        return std::unexpected(ai_error("failed to write Codex config " + display_path(file), written.error()));
    return {};
}

base::Result<fs::path> prepare_session_files(const app_state::AppState& state, const protocol::AgentRequestContext& context) {
    const fs::path session_dir = sessions_base_dir() / server_folder_name(context.server_url);
    if (auto seeded = seed_user_codex_config(state); !seeded) return std::unexpected(seeded.error());
    if (auto made = make_folder(codex_home(session_dir), "failed to create Codex home directory"); !made) return std::unexpected(made.error());
    // Runs only when sessions lie in the temporary folder. The .codex folder was made just above,
    // so each part of the path exists for the check.
    if (const auto shared = shared_sessions_root()) {
        if (auto own = check_own_folders(*shared, codex_home(session_dir)); !own) return std::unexpected(own.error());
    }
    if (auto trusted = ensure_project_trust(session_dir); !trusted) return std::unexpected(trusted.error());
    if (auto made = make_folder(session_dir, "failed to create session root directory"); !made) return std::unexpected(made.error());
    if (auto made = make_folder(codex_home(session_dir) / "history", "failed to create session history directory"); !made)
        return std::unexpected(made.error());
    if (auto made = make_folder(codex_home(session_dir) / "artifacts", "failed to create session artifacts directory"); !made)
        return std::unexpected(made.error());
    // Comes last of the steps, once the session's folders stand and have passed the check.
    if (auto files = prepare_login_files(state, session_dir, context); !files) return std::unexpected(files.error());
    QV_INFO(kConnectionLog, "created session workspace", {"session_dir", display_path(session_dir)});
    return session_dir;
}

}  // namespace quovanta::subsystems::ai::agent::session::files
