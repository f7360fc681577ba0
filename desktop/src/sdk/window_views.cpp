/*
 * Decides which application view a calling web view speaks for, and builds the JSON and the script
 * exchanged between that page and the host interface. identify_window_view yields a copy of the
 * stored binding, and connect_answer and view_event_payload build on it, so the ids they send come
 * from the service and not from the page. view_event_payload wraps a message as it is, so
 * check_view_message belongs before it.
 */
#include "desktop/src/sdk/window_views.hpp"

#include "base/json/writer.hpp"
#include "desktop/src/net/web_url.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>

namespace quovanta::application::sdk::window {

namespace {

constexpr std::string_view kContentPrefix = "content-";
constexpr std::string_view kNotOwned = "this webview does not own the application view";

// The parts of a page address that identification looks at.
struct PageAddress {
    std::string scheme;  // lower case
    std::string host;
    std::string path;  // still encoded; "/" when empty
};

PageAddress split_address(std::string_view uri) {
    PageAddress out;
    const auto colon = uri.find(':');
    // Without a colon all parts stay empty, which matches neither origin form in
    // identify_window_view.
    if (colon == std::string_view::npos) return out;
    out.scheme = std::string(uri.substr(0, colon));
    std::ranges::transform(out.scheme, out.scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view rest = uri.substr(colon + 1);
    // Query and fragment go first, so a slash inside them is not taken for the end of the host.
    rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = std::min(rest.find('/'), rest.size());
        out.host = std::string(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    out.path = rest.empty() ? std::string("/") : std::string(rest);
    return out;
}

}  // namespace

std::expected<WindowViewBinding, std::string> identify_window_view(const ApplicationWindowService& service,
                                                                   const platform::webview::Caller& caller) {
    const std::string& window_id = caller.window_label;
    auto binding = service.binding(window_id);
    if (!binding) return std::unexpected(std::string("window view is not ready"));
    const bool own_webview = caller.webview_label == window_id ||
                             (caller.webview_label.starts_with(kContentPrefix) &&
                              std::string_view(caller.webview_label).substr(kContentPrefix.size()) == window_id);
    const PageAddress page = split_address(caller.page_uri);
    const std::string path = net::percent_decode(page.path);
    // Percent-decoding can produce any bytes, so the result is checked before it is compared with
    // an id.
    if (!base::json::is_valid_utf8(path)) return std::unexpected(std::string("invalid application view path"));
    // Each application is its own origin on the scheme: the host names it.
    // The "http://quovanta-ui.localhost/<id>/..." form, where the scheme
    // is presented over http with one origin for all, names it in the path.
    const std::string& id = binding->application_id;
    // For the id "notes" the path form accepts "/notes/a.html": characters 1 to 5 are the id and
    // character 6 is a slash. "/notes2/a.html" fails on character 6, and "/notes" on the length
    // test, which also keeps that last index inside the string.
    const bool own_origin =
        (page.scheme == "quovanta-ui" && page.host == id) ||
        (page.scheme == "http" && page.host == "quovanta-ui.localhost" && path.size() > id.size() + 1 &&
         path[0] == '/' && std::string_view(path).substr(1, id.size()) == id && path[id.size() + 1] == '/');
    if (!own_webview || !own_origin) return std::unexpected(std::string(kNotOwned));
    return std::move(*binding);
}

std::expected<void, std::string> check_view_message(const boost::json::value& message) {
    const auto* object = message.if_object();
    const auto* type = object ? object->if_contains("type") : nullptr;
    const bool request = type && type->is_string() && type->as_string() == "request";
    const bool ready = type && type->is_string() && type->as_string() == "ready";
    // Past this point a request is known to be an object, so the field lookups below may use the
    // pointer without another test.
    if (!request && !ready) return std::unexpected(std::string("invalid application window message"));
    if (boost::json::serialize(message).size() > kMaxViewMessage)
        return std::unexpected(std::string("invalid application window message"));
    if (request) {
        // Only requests carry these two fields; a "ready" message needs nothing beyond its type
        // and the size limit.
        for (const char* field : {"requestId", "method"}) {
            const auto* value = object->if_contains(field);
            if (!value || !value->is_string() || value->as_string().empty() ||
                value->as_string().size() > kMaxViewRequestField)
                return std::unexpected(std::string("invalid application window request"));
        }
    }
    return {};
}

namespace {

// The fields shared by both outgoing forms. The state is nested under its own key, so names inside
// it cannot collide with the ids.
boost::json::object binding_object(const WindowViewBinding& binding) {
    return {{"applicationId", binding.application_id},
            {"windowId", binding.window_id},
            {"viewId", binding.view_id},
            {"state", binding.state}};
}

}  // namespace

std::string connect_answer(const WindowViewBinding& binding, const boost::json::value& theme) {
    auto answer = binding_object(binding);
    answer["theme"] = theme;
    return boost::json::serialize(answer);
}

std::string view_event_payload(const WindowViewBinding& binding, const boost::json::value& message) {
    auto payload = binding_object(binding);
    payload["message"] = message;
    return boost::json::serialize(payload);
}

std::string delivery_script(const boost::json::value& message) {
    // The optional call makes the script do nothing, instead of throwing, in a page that has not
    // installed its receiver yet.
    return "globalThis.__quovantaWindowViewReceive?.(" + boost::json::serialize(message) + ");";
}

std::optional<std::string> webview_application(const ApplicationWindowService& service,
                                               std::string_view webview_label) {
    // "content-application-7" is looked up as "application-7". If that has no owner, the whole
    // label is tried, which is also how a native window's page, labelled with the bare id, is
    // found.
    if (webview_label.starts_with(kContentPrefix))
        if (auto owner = service.owner(webview_label.substr(kContentPrefix.size()))) return owner;
    return service.owner(webview_label);
}

}  // namespace quovanta::application::sdk::window
