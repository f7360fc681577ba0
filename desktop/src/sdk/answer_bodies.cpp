#include "desktop/src/sdk/answer_bodies.hpp"

#include "desktop/src/packages/application/protocol.hpp"

#include "base/random.hpp"

#include <algorithm>
#include <cctype>

namespace quovanta::sdk::answer_bodies {

namespace {

using platform::webview::Asset;
using platform::webview::AssetRequest;

// 128 bits: an address nobody guesses.
constexpr std::size_t kTokenBytes = 16;

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string_view> header(const AssetRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (ascii_iequal(key, name)) return std::string_view(value);
    return std::nullopt;
}

// The host of "<scheme>://<host>/...", as written.
std::string_view uri_host(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto rest = uri.substr(scheme_end + 3);
    return rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
}

// Whether the request comes from the application's own origin as far as
// the web view tells: a cross-origin request carries its origin; the
// referrer names the page or the worker (a "blob:" address of the page's
// origin) that asked, and a fetch's metadata where it comes from. A
// same-origin GET carries no origin, and a page may send no referrer.
bool from_own_origin(const AssetRequest& request, std::string_view application_id) {
    const std::string origin = application::protocol::application_origin(application_id);
    if (auto sent = header(request, "Origin"); sent && *sent != origin) return false;
    if (auto referrer = header(request, "Referer")) {
        std::string_view page = *referrer;
        if (page.starts_with("blob:")) page.remove_prefix(5);
        if (page != origin && !(page.starts_with(origin) && page.substr(origin.size()).starts_with('/'))) return false;
    }
    if (auto site = header(request, "Sec-Fetch-Site"); site && *site != "same-origin") return false;
    return true;
}

Asset refusal(int status, std::string_view text) { return application::protocol::text_response(status, text); }

}  // namespace

AnswerBodies::AnswerBodies(base::async::Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

void AnswerBodies::drop_expired() {
    const auto now = clock_.now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second.deadline <= now) {
            held_ -= it->second.body.size();
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<std::string> AnswerBodies::keep_if_large(std::string_view application_id, std::string_view webview_label,
                                                       std::string& body, BodyKind kind) {
    if (body.size() <= limits_.threshold) return std::nullopt;
    auto token = base::random_hex(kTokenBytes);
    if (!token) return std::nullopt;
    std::lock_guard lock(mutex_);
    drop_expired();
    if (body.size() > limits_.max_held_bytes - held_) return std::nullopt;
    std::string address = application::protocol::application_origin(application_id) + "/" + std::string(kPath) + *token;
    held_ += body.size();
    waiting_.emplace(std::move(*token),
                     Waiting{.application_id = std::string(application_id),
                             .webview_label = std::string(webview_label),
                             .kind = kind,
                             .body = std::move(body),
                             .deadline = base::async::saturating_add(clock_.now(), limits_.lifetime)});
    return address;
}

std::optional<Asset> AnswerBodies::serve(const AssetRequest& request) {
    std::string_view path = request.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (!path.starts_with(kPath)) return std::nullopt;
    const std::string_view token = path.substr(kPath.size());
    // Only a GET takes the body; nothing else is answered from here.
    if (request.method != "GET") return refusal(405, "method not allowed");
    std::lock_guard lock(mutex_);
    drop_expired();
    const auto found = waiting_.find(token);
    // Every refusal is the same "not found", whoever asks and why, and
    // leaves the body for its own caller.
    if (found == waiting_.end() || uri_host(request.uri) != found->second.application_id ||
        request.webview_label != found->second.webview_label || !from_own_origin(request, found->second.application_id))
        return refusal(404, "answer body not found");
    Waiting taken = std::move(found->second);
    waiting_.erase(found);
    held_ -= taken.body.size();
    return Asset{.bytes = std::move(taken.body),
                 .mime = taken.kind == BodyKind::Text ? "text/plain; charset=utf-8" : "application/octet-stream",
                 .status = 200,
                 .headers = {{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}}};
}

std::size_t AnswerBodies::held_bytes() {
    std::lock_guard lock(mutex_);
    drop_expired();
    return held_;
}

}  // namespace quovanta::sdk::answer_bodies
