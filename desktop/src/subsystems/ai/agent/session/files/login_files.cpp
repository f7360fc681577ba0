/*
 * Reads and writes the login files in the session's codex_home folder: an API key stored sealed, a
 * selector naming the login in use, a ChatGPT login record and auth.json. Writers create the
 * folder first and then replace the file whole. The optional readers treat a missing or blank
 * selector or record as no login, while a file that is there but cannot be read is an error.
 * Selector and record are stored as given and trimmed when read; the key is trimmed before it is
 * sealed.
 */
#include "desktop/src/subsystems/ai/agent/session/files/login_files.hpp"

#include "desktop/src/subsystems/ai/agent/session/files/file_ops.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/paths.hpp"
#include "desktop/src/subsystems/ai/error.hpp"
#include "desktop/src/subsystems/ai/text.hpp"

#include "platform/src/secrets/sealed.hpp"

#include "base/log/log.hpp"

#include <unistd.h>

namespace quovanta::subsystems::ai::agent::session::files {

namespace fs = std::filesystem;
namespace json = mcp::json;

namespace {

constexpr const char* kLoginFilesLog = "quovanta_lib::subsystems::ai::agent::session::files";
// Passed to both seal and open, so the two calls have to go on sharing one text.
constexpr std::string_view kKeyPurpose = "quovanta openai-api-key";

base::Result<platform::secrets::Sealer> sealer() {
    auto file = platform::secrets::default_key_file();
    if (!file) return std::unexpected(file.error());
    return platform::secrets::Sealer(*file);
}

base::BoxedError with_cause_text(std::string message, const base::BoxedError& cause) {
    return ai_error(std::move(message) + ": " + cause->display());
}

// cause_in_text chooses the shape of the error: the cause written into the message, or attached to
// it as a separate error.
base::Result<void> create_config_dir(const fs::path& session_dir, bool cause_in_text) {
    const fs::path dir = codex_home(session_dir);
    if (auto made = create_private_dirs(dir); !made) {
        if (cause_in_text) return std::unexpected(with_cause_text("failed to create config directory " + display_path(dir), made.error()));
        return std::unexpected(ai_error("failed to create config directory " + display_path(dir), made.error()));
    }
    return {};
}

}  // namespace

fs::path api_key_file(const fs::path& session_dir) { return codex_home(session_dir) / "openai-api-key.file"; }
fs::path login_file(const fs::path& session_dir) { return codex_home(session_dir) / "login.file"; }
fs::path chatgpt_file(const fs::path& session_dir) { return codex_home(session_dir) / "chatgpt.file"; }
fs::path auth_file(const fs::path& session_dir) { return codex_home(session_dir) / "auth.json"; }

base::Result<std::string> sealed_key_text(std::string_view key) {
    const std::string_view trimmed = trim_unicode(key);
    // A blank key becomes empty text and is not sealed, so clearing a key needs no key file.
    if (trimmed.empty()) return std::string();
    auto s = sealer();
    if (!s) return std::unexpected(s.error());
    return s->seal(trimmed, kKeyPurpose);
}

// Sealed text is opened and returned; text in clear is returned too, after an attempt to replace
// it on disk with its sealed form. A missing file is an error here, not an empty key.
base::Result<base::SecureString> read_api_key_file(const fs::path& session_dir) {
    const fs::path file = api_key_file(session_dir);
    const std::string failure = "failed to read OpenAI API key file " + display_path(file);
    auto text = read_text_file(file);
    if (!text) return std::unexpected(with_cause_text(failure, text.error()));
    if (!platform::secrets::is_sealed(*text)) {
        base::SecureString plain{std::string_view(*text)};
        // The ordinary string still holds the key in clear after the copy, so its bytes are
        // overwritten at once.
        base::secure_wipe(text->data(), text->size());
        // A key left in clear (an older version, a template copied by hand)
        // is sealed now, so that it does not stay readable on disk.
        if (!trim_unicode(plain.view()).empty()) {
            auto sealed = sealed_key_text(plain.view());
            // A failure to seal or to write is only logged: the key has been read and the caller
            // can still use it.
            if (!sealed || !write_private_file(file, *sealed))
                QV_WARN(kLoginFilesLog, "could not seal the OpenAI API key file", {"file", display_path(file)});
        }
        // Returned as it stood in the file, outer whitespace included; read_session_api_key trims
        // it.
        return plain;
    }
    auto s = sealer();
    if (!s) return std::unexpected(with_cause_text(failure, s.error()));
    auto opened = s->open(*text, kKeyPurpose);
    if (!opened) return std::unexpected(with_cause_text(failure, opened.error()));
    return opened;
}

base::Result<std::optional<base::SecureString>> read_session_api_key(const fs::path& session_dir) {
    auto text = read_api_key_file(session_dir);
    if (!text) return std::unexpected(text.error());
    const std::string_view trimmed = trim_unicode(text->view());
    if (trimmed.empty()) return std::optional<base::SecureString>();
    return std::optional<base::SecureString>(base::SecureString(trimmed));
}

// Returns the trimmed key, the same text that was sealed, so the caller need not read the file
// back. A blank key leaves an empty file.
base::Result<base::SecureString> write_api_key_file(const fs::path& session_dir, std::string_view key) {
    if (auto made = create_config_dir(session_dir, true); !made) return std::unexpected(made.error());
    const fs::path file = api_key_file(session_dir);
    base::SecureString trimmed(trim_unicode(key));
    auto sealed = sealed_key_text(trimmed.view());
    if (!sealed) return std::unexpected(with_cause_text("failed to write OpenAI API key file " + display_path(file), sealed.error()));
    if (auto written = write_private_file(file, *sealed); !written)
        return std::unexpected(with_cause_text("failed to write OpenAI API key file " + display_path(file), written.error()));
    return trimmed;
}

std::string mask_api_key(std::string_view key) {
    if (key.empty()) return {};
    // Short keys become eight stars whatever their length, since seven shown characters would give
    // away most of them. From 12 characters on, the first three and last four are kept:
    // "sk-abcdefgh1234" becomes "sk-...1234".
    if (key.size() < 12) return std::string(8, '*');
    return std::string(key.substr(0, 3)) + "..." + std::string(key.substr(key.size() - 4));
}

base::Result<std::string> read_login_file(const fs::path& session_dir) {
    const fs::path file = login_file(session_dir);
    auto text = read_text_file(file);
    if (!text) return std::unexpected(with_cause_text("failed to read login file " + display_path(file), text.error()));
    return text;
}

base::Result<std::optional<std::string>> read_login_selector(const fs::path& session_dir) {
    // Looking first separates a login never chosen, which is no error, from a file that fails to
    // read.
    if (!metadata_readable(login_file(session_dir))) return std::optional<std::string>();
    auto text = read_login_file(session_dir);
    if (!text) return std::unexpected(text.error());
    const std::string_view trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
}

base::Result<void> write_login_selector(const fs::path& session_dir, std::string_view selector) {
    if (auto made = create_config_dir(session_dir, false); !made) return made;
    const fs::path file = login_file(session_dir);
    if (auto written = write_private_file(file, selector); !written)
        return std::unexpected(ai_error("failed to write login file " + display_path(file), written.error()));
    return {};
}

base::Result<std::string> read_chatgpt_login_file(const fs::path& session_dir) {
    const fs::path file = chatgpt_file(session_dir);
    auto text = read_text_file(file);
    if (!text) return std::unexpected(with_cause_text("failed to read ChatGPT login file " + display_path(file), text.error()));
    return text;
}

base::Result<std::optional<std::string>> read_chatgpt_login(const fs::path& session_dir) {
    if (!metadata_readable(chatgpt_file(session_dir))) return std::optional<std::string>();
    auto text = read_chatgpt_login_file(session_dir);
    if (!text) return std::unexpected(text.error());
    const std::string_view trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
}

// Stores the record only. completed_chatgpt_login does not return it until the selector says
// "chatgpt" as well.
base::Result<void> write_chatgpt_login(const fs::path& session_dir, std::string_view record) {
    if (auto made = create_config_dir(session_dir, false); !made) return made;
    const fs::path file = chatgpt_file(session_dir);
    if (auto written = write_private_file(file, record); !written)
        return std::unexpected(ai_error("failed to write ChatGPT login file " + display_path(file), written.error()));
    return {};
}

base::Result<std::optional<std::string>> completed_chatgpt_login(const fs::path& session_dir) {
    auto selector = read_login_selector(session_dir);
    if (!selector) return std::unexpected(selector.error());
    // The selector decides: a record left from an earlier login is ignored while another login, or
    // none, is selected.
    if (!*selector || **selector != "chatgpt") return std::optional<std::string>();
    return read_chatgpt_login(session_dir);
}

// Tells whether a ChatGPT login is on disk without asking the selector. A non-blank record is
// enough; otherwise auth.json must have the auth_mode "chatgpt". A missing auth.json means false,
// but one that does not parse is an error.
base::Result<bool> read_chatgpt_auth(const fs::path& session_dir) {
    auto record = read_chatgpt_login(session_dir);
    if (!record) return std::unexpected(record.error());
    if (*record) return true;
    const fs::path file = auth_file(session_dir);
    if (!metadata_readable(file)) return false;
    auto text = read_text_file(file);
    if (!text) return std::unexpected(ai_error("failed to read ChatGPT auth file " + display_path(file), text.error()));
    auto value = json::read(*text);
    if (!value)
        return std::unexpected(ai_error("failed to parse ChatGPT auth file " + display_path(file),
                                        base::io_error(base::IoErrorKind::InvalidData, value.error())));
    const json::Value* mode = value->get("auth_mode");
    return mode && mode->is_string() && mode->as_string() == "chatgpt";
}

base::Result<void> clear_chatgpt_auth(const fs::path& session_dir) {
    const fs::path file = auth_file(session_dir);
    // A file already gone counts as cleared, so the call can be repeated. Only auth.json is
    // removed; with a login record still present, read_chatgpt_auth goes on returning true.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(ai_error_errno("failed to clear ChatGPT auth file " + display_path(file), errno));
    return {};
}

// Absent text and text that is not valid JSON both give nullopt, so the caller cannot tell them
// apart.
std::optional<json::Value> parse_login_state(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = json::read(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace quovanta::subsystems::ai::agent::session::files
