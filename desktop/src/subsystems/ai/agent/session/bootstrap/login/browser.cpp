#include "desktop/src/subsystems/ai/agent/session/bootstrap/login/browser.hpp"

#include "desktop/src/net/web_url.hpp"
#include "desktop/src/subsystems/ai/agent/session/registries.hpp"
#include "desktop/src/subsystems/ai/error.hpp"
#include "desktop/src/subsystems/ai/text.hpp"

#include "base/log/log.hpp"

#include <cstdlib>
#include <mutex>

namespace quovanta::subsystems::ai::agent::session::bootstrap::login {

using base::async::Awaitable;

namespace {

constexpr const char* kBrowserLog = "quovanta_lib::subsystems::ai::agent::session::bootstrap::login::browser";

std::mutex& opener_mutex() {
    static std::mutex m;
    return m;
}
BrowserOpener& opener_slot() {
    static BrowserOpener opener;
    return opener;
}


}  // namespace

void set_browser_opener(BrowserOpener opener) {
    std::lock_guard lock(opener_mutex());
    opener_slot() = std::move(opener);
}

UrlVerdict check_browser_url(std::string_view url) {
    auto parsed = net::parse_web_url(url);
    if (!parsed) return UrlVerdict::Unparsable;
    if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->has_credentials()) return UrlVerdict::NotWebOrCredentials;
    return UrlVerdict::Allowed;
}

std::string checked_browser_url(std::string_view url) {
    if (check_browser_url(url) != UrlVerdict::Allowed) return {};
    return net::parse_web_url(url)->href;
}

std::string percent_encode_component(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string callback_address(std::string_view provider, std::string_view client_uuid) {
    return "quovanta://auth/" + percent_encode_component(provider) + "?client_uuid=" + percent_encode_component(client_uuid);
}

std::string render_login_url(std::string_view pattern, std::string_view callback, std::string_view client_uuid) {
    std::string url = replace_all(std::string(pattern), "{callback}", percent_encode_component(callback));
    return replace_all(std::move(url), "{client_uuid}", percent_encode_component(client_uuid));
}

Awaitable<base::Result<void>> external_browser_login(std::string provider, std::filesystem::path session_dir,
                                                     std::optional<std::string> auth_url, std::optional<std::string> client_uuid) {
    if (!client_uuid) client_uuid = client_uuid_for_folder(session_dir);
    if (!client_uuid) co_return std::unexpected(ai_error("external login requested but no client_uuid was available"));
    const std::string callback = callback_address(provider, *client_uuid);
    std::string url;
    if (auth_url) {
        url = *auth_url;
    } else if (provider == "chatgpt") {
        co_return std::unexpected(ai_error("missing authUrl for chatgpt login; the app-server should provide the browser authorize URL"));
    } else {
        const char* pattern = std::getenv("QUOVANTA_LOGIN_URL");
        if (!pattern)
            co_return std::unexpected(ai_error("missing QUOVANTA_LOGIN_URL for external login", ai_error("environment variable not found")));
        url = render_login_url(pattern, callback, *client_uuid);
    }
    switch (check_browser_url(url)) {
        case UrlVerdict::Allowed:
            break;
        case UrlVerdict::Unparsable:
            co_return std::unexpected(ai_error("failed to open browser for external login: the login address is not a valid URL"));
        case UrlVerdict::NotWebOrCredentials:
            co_return std::unexpected(ai_error(
                "failed to open browser for external login: the login address must be an HTTP or HTTPS URL without embedded credentials"));
    }
    BrowserOpener opener;
    {
        std::lock_guard lock(opener_mutex());
        opener = opener_slot();
    }
    if (!opener) co_return std::unexpected(ai_error("failed to open browser for external login: no browser opener is available"));
    auto opening = opener(checked_browser_url(url));
    if (auto failure = co_await std::move(opening))
        co_return std::unexpected(ai_error("failed to open browser for external login: " + *failure));
    QV_INFO(kBrowserLog, "external login browser opened", {"provider", provider}, {"client_uuid", *client_uuid});
    co_return base::Result<void>{};
}

}  // namespace quovanta::subsystems::ai::agent::session::bootstrap::login
