// The environment manager's admission rules on any text: the Host and
// Origin checks, the token sources, an agent page's server URL and session
// cookie, the masking of secrets in logged targets, the request-path
// decoding and the shell words of a PC command.

#include "desktop/src/subsystems/yvo/server/http/admission.hpp"
#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"
#include "base/json/writer.hpp"
#include "fuzz/support/check.hpp"

#include <algorithm>
#include <cctype>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = quovanta::yvo::http;
    namespace logic = quovanta::yvo::logic;
    const auto text = fuzz::as_text(data, size);
    (void)http::host_allowed(text, 4875);
    if (auto o = http::normalize_origin(text)) {
        FUZZ_CHECK(http::normalize_origin(*o) == o, "a normalized origin normalizes to something else");
        FUZZ_CHECK(http::origin_allowed(text, {*o}), "an origin is not allowed by its own normal form");
    }
    const std::string token(64, 'f');
    FUZZ_CHECK(!http::token_present({text, text, text}, token) || text.find(token) != std::string_view::npos,
               "a token found where it is not");
    if (auto cookie = http::session_cookie_from_header(text)) {
        FUZZ_CHECK(cookie->starts_with("sys_sesid="), "a session cookie of another name");
        bool alnum = false;
        for (unsigned char c : cookie->substr(10)) alnum = alnum || std::isalnum(c);
        FUZZ_CHECK(alnum, "a session cookie without a letter or digit");
    }
    if (auto url = http::server_url_from_origin(text)) FUZZ_CHECK(!url->empty(), "an empty server URL");
    // The token under its plain name and under a name that decodes to it.
    const std::string target = "/x?" + std::string(text) + "&token=" + token + "&%74oken=" + token;
    // (A text that holds the token's characters itself shows them in the log as any other query text.)
    FUZZ_CHECK(text.find(token) != std::string_view::npos || http::loggable_target(target).find(token) == std::string::npos,
               "a token reached a logged target");
    // A path names one file: "?" and "#" stay in it, and a text without
    // escapes is the path itself (made valid UTF-8).
    const std::string path = logic::decode_local_path(text);
    FUZZ_CHECK(std::count(path.begin(), path.end(), '?') >= std::count(text.begin(), text.end(), '?') &&
                   std::count(path.begin(), path.end(), '#') >= std::count(text.begin(), text.end(), '#'),
               "a decoded path lost a '?' or '#'");
    if (text.find('%') == std::string_view::npos)
        FUZZ_CHECK(path == base::json::to_valid_utf8(text), "a path without escapes changed in decoding");
    const std::string words = logic::shell_command(text);
    FUZZ_CHECK(words.empty() || (words.front() == '\'' && words.back() == '\''), "a shell word outside quotes");
    return 0;
}
