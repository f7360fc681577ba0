#pragma once
// The login files of a session folder's .codex folder:
//   login.file           the login selector ("chatgpt", "apiKey", another
//                        provider; blank is none)
//   chatgpt.file         the record of a completed ChatGPT login (the
//                        app server's notification as compact JSON)
//   openai-api-key.file  the user's OpenAI API key, sealed for this user
//                        (platform/src/secrets); a plain text that an older
//                        version or a template left is read as the key and
//                        sealed on the spot
//   auth.json            the app server's own credentials (only auth_mode
//                        is read; removed at logout)
// The key is opened only where it is handed to the app server; it is never
// logged, and the client sees only whether it is there and a masked form.

#include "base/error.hpp"
#include "base/secure_buffer.hpp"
#include "product-mcp/src/json/value.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quovanta::subsystems::ai::agent::session::files {

std::filesystem::path api_key_file(const std::filesystem::path& session_dir);
std::filesystem::path login_file(const std::filesystem::path& session_dir);
std::filesystem::path chatgpt_file(const std::filesystem::path& session_dir);
std::filesystem::path auth_file(const std::filesystem::path& session_dir);

// The key as stored (opened; untrimmed). "failed to read OpenAI API key file
// <path>: <cause>" for a missing, unreadable or unopenable file.
base::Result<base::SecureString> read_api_key_file(const std::filesystem::path& session_dir);
// The trimmed key, none when blank.
base::Result<std::optional<base::SecureString>> read_session_api_key(const std::filesystem::path& session_dir);
// Trims the key, seals it into the file and returns the trimmed key.
base::Result<base::SecureString> write_api_key_file(const std::filesystem::path& session_dir, std::string_view key);
// The key file's content for a key given in clear (a template's text):
// sealed, or empty for a blank text.
base::Result<std::string> sealed_key_text(std::string_view key);

// What the client may see of a key: its first three and last four
// characters around an ellipsis, or only dots for a short key.
std::string mask_api_key(std::string_view key);

base::Result<std::string> read_login_file(const std::filesystem::path& session_dir);
base::Result<std::optional<std::string>> read_login_selector(const std::filesystem::path& session_dir);
base::Result<void> write_login_selector(const std::filesystem::path& session_dir, std::string_view selector);

base::Result<std::string> read_chatgpt_login_file(const std::filesystem::path& session_dir);
base::Result<std::optional<std::string>> read_chatgpt_login(const std::filesystem::path& session_dir);
base::Result<void> write_chatgpt_login(const std::filesystem::path& session_dir, std::string_view record);
// The ChatGPT login record when the selector is "chatgpt".
base::Result<std::optional<std::string>> completed_chatgpt_login(const std::filesystem::path& session_dir);
// Whether a ChatGPT login is stored (the record, or auth.json's auth_mode).
base::Result<bool> read_chatgpt_auth(const std::filesystem::path& session_dir);
base::Result<void> clear_chatgpt_auth(const std::filesystem::path& session_dir);

// The record as JSON; none for no text or a text that is no JSON.
std::optional<mcp::json::Value> parse_login_state(const std::optional<std::string>& text);

}  // namespace quovanta::subsystems::ai::agent::session::files
