#pragma once
// Logins that happen in the user's browser: the app server's authorization
// page for a ChatGPT account, a provider's login page from
// QUOVANTA_LOGIN_URL, an MCP server's authorization page. Every address
// handed to the browser passes one check first: an absolute http or https
// URL as browsers parse it, without a user name or password in it. The
// values put into QUOVANTA_LOGIN_URL's placeholders are percent-encoded, so
// that they cannot change the address around them.
//
// The browser is opened through the desktop's opener, installed by the
// program (tests install their own).

#include "base/async/core.hpp"
#include "base/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quovanta::subsystems::ai::agent::session::bootstrap::login {

// Opens an address with the user's default browser; the failure's text, or
// nothing when it was handed over.
using BrowserOpener = std::function<base::async::Awaitable<std::optional<std::string>>(std::string url)>;
void set_browser_opener(BrowserOpener opener);

// "" when the URL may be opened; otherwise which of the two rules it breaks.
enum class UrlVerdict { Allowed, Unparsable, NotWebOrCredentials };
UrlVerdict check_browser_url(std::string_view url);
// The address as it was checked, serialized (net::WebUrl::href): what the
// opener is handed, never the raw text. Empty when it is not Allowed.
std::string checked_browser_url(std::string_view url);

// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string percent_encode_component(std::string_view text);

// "quovanta://auth/<provider>?client_uuid=<uuid>", both values encoded.
std::string callback_address(std::string_view provider, std::string_view client_uuid);

// QUOVANTA_LOGIN_URL with every "{callback}" and then every "{client_uuid}"
// replaced by its encoded value.
std::string render_login_url(std::string_view pattern, std::string_view callback, std::string_view client_uuid);

// Opens the login page for `provider`: the authorization URL when one is
// given, else (not for "chatgpt") the rendered QUOVANTA_LOGIN_URL. The
// client uuid is the given one, else the session folder's.
base::async::Awaitable<base::Result<void>> external_browser_login(std::string provider, std::filesystem::path session_dir,
                                                                  std::optional<std::string> auth_url,
                                                                  std::optional<std::string> client_uuid);

}  // namespace quovanta::subsystems::ai::agent::session::bootstrap::login
