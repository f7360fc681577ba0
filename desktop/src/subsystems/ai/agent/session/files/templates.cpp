/*
 * Fills a session folder from the template folder: login files, skills, config, agents file and
 * rules. prepare_login_files drives the run and stops at the first error, leaving earlier steps on
 * disk. The config template is rendered as text, parsed to a value, given the client UUID and then
 * merged into the session's own config in two passes that share state only through the stored
 * file. blank_session_cookie works on that same file, removing a cookie from its string values.
 */
#include "desktop/src/subsystems/ai/agent/session/files/templates.hpp"

#include "desktop/src/config/toml_value.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/file_ops.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/login_files.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/paths.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/session_config.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/skills.hpp"
#include "desktop/src/subsystems/ai/error.hpp"
#include "desktop/src/subsystems/ai/text.hpp"

#include "base/log/log.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quovanta::subsystems::ai::agent::session::files {

namespace fs = std::filesystem;
namespace json = mcp::json;

namespace {

constexpr const char* kFilesLog = "quovanta_lib::subsystems::ai::agent::session::files";

#if defined(__x86_64__)
constexpr const char* kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "aarch64";
#else
// This word becomes part of the file name that resolve_dravenhol_binary looks for, so another
// architecture searches for a name with "unknown" in that place.
constexpr const char* kArchitecture = "unknown";
#endif


// Follows links, so a dangling link counts as missing. An error during the check also gives false,
// since the code in `ec` is dropped.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

base::Result<void> ensure_config_dir(const fs::path& session_dir) {
    const fs::path dir = codex_home(session_dir);
    if (auto made = create_private_dirs(dir); !made) return std::unexpected(ai_error("failed to create config directory " + display_path(dir), made.error()));
    return {};
}

// `failure` is the start of the error message; the path is appended to it.
base::Result<std::string> read_template(const fs::path& file, const std::string& failure) {
    auto text = read_text_file(file);
    if (!text) return std::unexpected(ai_error(failure + " " + display_path(file), text.error()));
    return text;
}

// A session without a config starts from an empty object. A config that is there but cannot be
// read is an error instead, so callers stop before they would store over it.
base::Result<json::Value> current_config(const fs::path& session_dir) {
    if (!path_present(session_config_path(session_dir))) return json::Value(json::Object());
    auto value = read_session_config(session_dir);
    if (!value) return std::unexpected(ai_error(value.error()));
    return std::move(*value);
}

base::Result<void> store(const fs::path& session_dir, const json::Value& value) {
    if (auto stored = store_session_config(session_dir, value); !stored) return std::unexpected(ai_error(stored.error()));
    return {};
}

// The path as configured: its canonical form when it exists, else as given
// (with a warning naming `what`).
base::Result<fs::path> configured_path(const fs::path& path, const char* missing_warning, const char* field, const std::string& failure) {
    // A missing path is no error: the config is still written with the path as given. `field` is
    // the key under which the path appears in the log entry.
    if (!path_exists(path)) {
        QV_WARN(kFilesLog, missing_warning, {field, display_path(path)});
        return path;
    }
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    // Reached when the path passed the check above but could not be resolved, for example because
    // it was removed in between.
    if (ec) return std::unexpected(ai_error_code(failure + " " + display_path(path), ec));
    return canonical;
}

// Creates the session's key file once; a file already present is kept, even if the template has
// changed since. Without a template an empty file is written, so the next preparation finds one
// and returns early.
base::Result<void> prepare_api_key_file(const fs::path& session_dir, const fs::path& templates) {
    const fs::path file = api_key_file(session_dir);
    if (path_present(file)) return {};
    const fs::path tmpl = templates / "openai-api-key.file";
    std::string content;
    if (path_exists(tmpl)) {
        auto text = read_template(tmpl, "failed to read OpenAI API key template");
        if (!text) return std::unexpected(text.error());
        auto sealed = sealed_key_text(*text);
        // The plain key text is wiped before the sealing result is checked, so that the failing
        // path clears the buffer too.
        base::secure_wipe(text->data(), text->size());
        if (!sealed) return std::unexpected(ai_error("failed to create OpenAI API key file " + display_path(file), sealed.error()));
        content = std::move(*sealed);
    }
    if (auto written = write_private_file(file, content); !written)
        return std::unexpected(ai_error("failed to create OpenAI API key file " + display_path(file), written.error()));
    return {};
}

// Creates the login selector once, like the key file. It must run after prepare_api_key_file,
// because a blank selector is decided by whether the session has a key by then.
base::Result<void> prepare_login_selector(const fs::path& session_dir, const fs::path& templates) {
    const fs::path file = login_file(session_dir);
    if (path_present(file)) return {};
    const fs::path tmpl = templates / "login.file";
    std::string text;
    if (path_exists(tmpl)) {
        auto read = read_template(tmpl, "failed to read login template");
        if (!read) return std::unexpected(read.error());
        text = std::move(*read);
    }
    // A missing, empty or whitespace-only template names no login. With a session key the selector
    // becomes "apiKey"; without one the blank text is written as it is. A template with other text
    // is taken over unchanged and the key is not looked at.
    if (trim_unicode(text).empty()) {
        auto key = read_session_api_key(session_dir);
        if (!key) return std::unexpected(key.error());
        if (*key) text = "apiKey";
    }
    if (auto written = write_private_file(file, text); !written)
        return std::unexpected(ai_error("failed to create login file " + display_path(file), written.error()));
    return {};
}

// Copies the agents template only if the session has no entry of that name, so an edited file
// survives later preparations.
base::Result<void> prepare_agents_file(const app_state::AppState& state, const fs::path& session_dir) {
    const fs::path file = session_dir / "AGENTS.md";
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as present and is left alone.
    if (::lstat(file.c_str(), &st) == 0) return {};
    if (errno != ENOENT) return std::unexpected(ai_error_errno("failed to check session AGENTS file " + display_path(file), errno));
    if (!path_exists(state.agents_template)) return {};
    auto text = read_template(state.agents_template, "failed to read AGENTS template");
    if (!text) return std::unexpected(text.error());
    // O_EXCL makes creation fail if anything appeared at the path since the lstat, which the next
    // check treats as already prepared. Mode 0600 keeps the file to its owner.
    base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == EEXIST) return {};
        return std::unexpected(ai_error_errno("failed to create session AGENTS file " + display_path(file), errno));
    }
    std::string_view rest = *text;
    // write may take fewer bytes than offered: of 5000 bytes it may accept 4096, and the next
    // round then offers the remaining 904. An interrupted call is repeated with the same rest.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(ai_error_errno("failed to write session AGENTS file " + display_path(file), errno));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Unlike the agents file, the rules follow the template: a session file that differs from the
// rendered text is overwritten, local edits included. Without a template the session's rules stay
// as they are.
base::Result<void> prepare_rules(const app_state::AppState& state, const fs::path& session_dir, const fs::path& mcp_dir) {
    if (!path_exists(state.rules_template)) return {};
    const fs::path dir = codex_home(session_dir) / "rules";
    if (auto made = create_private_dirs(dir); !made)
        return std::unexpected(ai_error("failed to create rules directory " + display_path(dir), made.error()));
    auto text = read_template(state.rules_template, "failed to read rules template");
    if (!text) return std::unexpected(text.error());
    const std::string wanted = replace_path_placeholder(std::move(*text), mcp_dir);
    const fs::path file = dir / "default.rules";
    if (!path_present(file)) {
        if (auto written = write_private_file(file, wanted); !written)
            return std::unexpected(ai_error("failed to write session rules file " + display_path(file), written.error()));
        return {};
    }
    auto current = read_text_file(file);
    if (!current) return std::unexpected(ai_error("failed to read session rules file " + display_path(file), current.error()));
    // Line endings do not count as a difference: "a\r\nb" and "a\nb" compare equal, and the file
    // is not rewritten.
    if (replace_all(*current, "\r\n", "\n") == replace_all(wanted, "\r\n", "\n")) return {};
    if (auto written = write_private_file(file, wanted); !written)
        return std::unexpected(ai_error("failed to update session rules file " + display_path(file), written.error()));
    return {};
}

// Walks arrays and objects recursively and cuts `text` out of string values; member names are not
// searched. `changed` is only ever set to true, so the caller must start it at false. `text` must
// not be empty, because an empty text is found in every string.
void remove_text_everywhere(json::Value& value, std::string_view text, bool& changed) {
    if (value.is_string()) {
        if (value.as_string().find(text) != std::string::npos) {
            // Only the matching part goes: with the text "abc", the value "sid=abc; x" becomes
            // "sid=; x".
            value = json::Value(replace_all(value.as_string(), text, ""));
            changed = true;
        }
    } else if (value.is_array()) {
        for (auto& item : value.as_array()) remove_text_everywhere(item, text, changed);
    } else if (value.is_object()) {
        for (auto& member : value.as_object()) remove_text_everywhere(member.value, text, changed);
    }
}

}  // namespace

// The other login templates and the skills are looked up beside the config template, so its
// location decides theirs.
fs::path template_dir(const app_state::AppState& state) { return state.config_template.parent_path(); }

std::string toml_escape(std::string_view text) { return config::toml_escaped(text); }

std::string render_config_template(std::string text, const fs::path& mcp_dir, const fs::path& mcp_bin, const fs::path& dravenhol_bin,
                                   const AgentRequestContext& context) {
    // The paths go into double-quoted TOML strings: on this platform a
    // folder name may hold a backslash or a quote, which must not end the
    // string.
    text = replace_all(std::move(text), "command = \"{path}/{quovanta-mcp}\"", "command = \"{mcp_command}\"");
    // Must come before the plain "{path}" replacement. With /opt/mcp as the folder, the template
    // text would otherwise turn into "/opt/mcp//opt/mcp/dravenhol-mcp", since the command is
    // already a path with its folder.
    text = replace_all(std::move(text), "{path}/{dravenhol_command}", "{dravenhol_command}");
    text = replace_all(std::move(text), "{path}", toml_escape(slash_path(mcp_dir)));
    text = replace_all(std::move(text), "{mcp_command}", toml_escape(slash_path(mcp_bin)));
    text = replace_all(std::move(text), "{dravenhol_command}", toml_escape(slash_path(dravenhol_bin)));
    // Handles the program name where it stands outside the exact command line replaced at the top;
    // there the whole path was put in instead.
    text = replace_all(std::move(text), "{quovanta-mcp}", app_state::kMcpProgram);
    // Without a URL or cookie in the request the placeholder becomes an empty string, so it does
    // not stay in the config as literal text.
    text = replace_all(std::move(text), "{server_url}", toml_escape(context.server_url.value_or("")));
    text = replace_all(std::move(text), "{server_cookie}", toml_escape(context.cookie.value_or("")));
    return text;
}

// Searches beside the MCP binary. A bare file name has no parent path, so `mcp_dir` is used for
// it. The plain name wins over the one with the architecture, such as
// "dravenhol-mcp-x86_64-unknown-linux-gnu". If neither is a regular file, the plain path is
// returned anyway, so the result may name a file that does not exist.
fs::path resolve_dravenhol_binary(const fs::path& mcp_bin, const fs::path& mcp_dir) {
    const fs::path folder = mcp_bin.has_parent_path() ? mcp_bin.parent_path() : mcp_dir;
    const fs::path plain = folder / "dravenhol-mcp";
    if (is_regular(plain)) return plain;
    const fs::path triple = folder / (std::string("dravenhol-mcp-") + kArchitecture + "-unknown-linux-gnu");
    if (is_regular(triple)) return triple;
    return plain;
}

// Works on a copy and creates the missing tables on the way down: an empty object with the UUID
// "u1" becomes mcp_servers.quovanta_mcp.env.CLIENT_UUID = "u1". If one of these names holds
// something other than a table, the value comes back unaltered and no error is raised.
json::Value add_client_uuid(const json::Value& value, const AgentRequestContext& context) {
    json::Value copy = value;
    if (!context.client_uuid || !copy.is_object()) return copy;
    auto& root = copy.as_object();
    if (!root.find("mcp_servers")) root.set("mcp_servers", json::Object());
    // Looked up again after the insertion, so the reference is to the stored member whether it was
    // there before or has just been added.
    json::Value& servers = *root.find("mcp_servers");
    if (!servers.is_object()) return value;
    if (!servers.as_object().find("quovanta_mcp")) servers.as_object().set("quovanta_mcp", json::Object());
    json::Value& server = *servers.as_object().find("quovanta_mcp");
    if (!server.is_object()) return value;
    if (!server.as_object().find("env")) server.as_object().set("env", json::Object());
    json::Value& env = *server.as_object().find("env");
    if (!env.is_object()) return value;
    env.as_object().set("CLIENT_UUID", *context.client_uuid);
    return copy;
}

// First config pass: takes the session's config, or an empty one, passes it with the template to
// fill_missing_config and stores the result.
base::Result<json::Value> apply_config_template(const fs::path& session_dir, const json::Value& rendered) {
    auto current = current_config(session_dir);
    if (!current) return current;
    fill_missing_config(*current, rendered);
    if (auto stored = store(session_dir, *current); !stored) return std::unexpected(stored.error());
    return current;
}

// Second config pass, limited to the two servers named in the loop. It reads the config from disk
// again, so it must follow apply_config_template to build on its result. If the template has no
// mcp_servers table, the config is returned without being stored.
base::Result<json::Value> configure_mcp_servers(const fs::path& session_dir, const json::Value& rendered) {
    auto current = current_config(session_dir);
    if (!current) return current;
    const json::Value* template_servers = rendered.get("mcp_servers");
    if (!template_servers || !template_servers->is_object()) return current;
    if (!current->is_object()) return std::unexpected(ai_error("session config root was not a TOML object"));
    auto& root = current->as_object();
    if (!root.find("mcp_servers")) root.set("mcp_servers", json::Object());
    json::Value& servers = *root.find("mcp_servers");
    if (!servers.is_object()) return std::unexpected(ai_error("mcp_servers config was not a TOML object"));
    for (const char* name : {"dravenhol", "quovanta_mcp"}) {
        const json::Value* entry = template_servers->get(name);
        if (!entry) continue;
        // The entry is copied because a member may be erased from it below, while `rendered` is
        // const.
        json::Value copy = *entry;
        if (!servers.as_object().find(name)) servers.as_object().set(name, json::Object());
        json::Value& existing = *servers.as_object().find(name);
        if (std::string_view(name) == "dravenhol") {
            const json::Value* env = existing.get("env");
            // A DRAVENHOL_API_URL already in the session's config is kept: the template's value is
            // taken out of the copy, leaving the merge nothing to replace it with.
            if (env && env->is_object() && env->as_object().contains("DRAVENHOL_API_URL") && copy.is_object()) {
                if (json::Value* copy_env = copy.as_object().find("env"); copy_env && copy_env->is_object())
                    copy_env->as_object().erase("DRAVENHOL_API_URL");
            }
        }
        merge_config_value(existing, copy);
    }
    if (auto stored = store(session_dir, *current); !stored) return std::unexpected(stored.error());
    return current;
}

// Inserts the folder without TOML escaping, unlike render_config_template, so it does not suit
// text that will be parsed as TOML.
std::string replace_path_placeholder(std::string text, const fs::path& folder) {
    return replace_all(std::move(text), "{path}", slash_path(folder));
}

// The order matters: the key file comes before the selector that depends on it, and the config is
// stored by the first pass before the second reads it.
base::Result<void> prepare_login_files(const app_state::AppState& state, const fs::path& session_dir, const AgentRequestContext& context) {
    const fs::path templates = template_dir(state);
    if (auto made = ensure_config_dir(session_dir); !made) return made;
    if (auto key = prepare_api_key_file(session_dir, templates); !key) return key;
    if (auto made = ensure_config_dir(session_dir); !made) return made;
    if (auto selector = prepare_login_selector(session_dir, templates); !selector) return selector;
    // The session's ChatGPT file is touched here only when there is no template for it; with a
    // template present this step does nothing.
    if (!path_exists(templates / "chatgpt.file")) {
        if (auto emptied = truncate_private_file(chatgpt_file(session_dir)); !emptied)
            return std::unexpected(ai_error("failed to create ChatGPT login file", emptied.error()));
    }
    if (auto skills = unpack_shipped_skills(templates, session_dir); !skills) return skills;
    auto config_text = read_template(state.config_template, "failed to read config template");
    if (!config_text) return std::unexpected(config_text.error());
    auto mcp_dir = configured_path(state.mcp_dir, "MCP directory missing; continuing with unresolved path in agent config", "mcp_dir",
                                   "failed to resolve MCP directory");
    if (!mcp_dir) return std::unexpected(mcp_dir.error());
    auto mcp_bin = configured_path(state.mcp_bin, "MCP binary missing; continuing with unresolved path in agent config", "mcp_bin",
                                   "failed to resolve MCP binary");
    if (!mcp_bin) return std::unexpected(mcp_bin.error());
    QV_INFO(kFilesLog, "preparing session config with MCP paths", {"session_dir", display_path(session_dir)},
            {"mcp_dir", display_path(*mcp_dir)}, {"mcp_command", display_path(*mcp_bin)}, {"config_template", display_path(state.config_template)});
    const std::string rendered =
        render_config_template(std::move(*config_text), *mcp_dir, *mcp_bin, resolve_dravenhol_binary(*mcp_bin, *mcp_dir), context);
    if (auto made = ensure_config_dir(session_dir); !made) return made;
    // Parsing comes after the substitution, so an inserted value that broke the TOML syntax would
    // end the preparation here, before the session's config is touched.
    auto value = config::toml_to_value(rendered);
    if (!value)
        return std::unexpected(ai_error("failed to parse rendered session config template " + display_path(state.config_template) + " as TOML",
                                        base::io_error(base::IoErrorKind::InvalidData, value.error())));
    // The UUID is set on the parsed value and not in the text, so it needs no placeholder and no
    // escaping.
    const json::Value with_uuid = add_client_uuid(*value, context);
    if (auto applied = apply_config_template(session_dir, with_uuid); !applied) return std::unexpected(applied.error());
    if (auto configured = configure_mcp_servers(session_dir, with_uuid); !configured) return std::unexpected(configured.error());
    if (auto agents = prepare_agents_file(state, session_dir); !agents) return agents;
    // The rules get the resolved MCP folder, the same one that went into the config.
    return prepare_rules(state, session_dir, *mcp_dir);
}

// Succeeds without doing anything if the session has no config. The empty cookie is turned away
// first because remove_text_everywhere would match it in every string.
base::Result<void> blank_session_cookie(const fs::path& session_dir, std::string_view cookie) {
    if (cookie.empty() || !path_present(session_config_path(session_dir))) return {};
    auto value = read_session_config(session_dir);
    if (!value) return std::unexpected(ai_error(value.error()));
    bool changed = false;
    remove_text_everywhere(*value, cookie, changed);
    // The file is written only if the cookie was found, so a config without it stays untouched on
    // disk.
    if (!changed) return {};
    return store(session_dir, *value);
}

}  // namespace quovanta::subsystems::ai::agent::session::files
