#include "desktop/src/subsystems/yvo/server/http/admission.hpp"
#include "desktop/src/subsystems/yvo/server/http/router.hpp"

#include <cctype>

namespace quovanta::yvo::http {

Response text_reply(bhttp::status status, std::string body) {
    Response r{status, 11};
    r.set(bhttp::field::content_type, kPlainText);
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

Response json_reply(bhttp::status status, std::string body) {
    Response r{status, 11};
    r.set(bhttp::field::content_type, "application/json");
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

Response empty_reply(bhttp::status status) {
    Response r{status, 11};
    r.prepare_payload();
    return r;
}

Response bytes_reply(std::string content_type, std::string body) {
    Response r{bhttp::status::ok, 11};
    r.set(bhttp::field::content_type, content_type);
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

std::string callback_reply_to_json(bool success, const std::string& message) {
    std::string out = success ? "{\"success\":true,\"message\":" : "{\"success\":false,\"message\":";
    mcp::json::append_string(out, message);
    return out + "}";
}

Response callback_reply(bool success, const std::string& message) {
    return text_reply(bhttp::status::ok, "callback(" + callback_reply_to_json(success, message) + ")");
}

bool json_media_type(std::string_view content_type) {
    std::string type(content_type.substr(0, content_type.find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(type.begin());
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto slash = type.find('/');
    if (slash == std::string::npos || type.substr(0, slash) != "application") return false;
    const std::string sub = type.substr(slash + 1);
    if (sub.empty() || sub.find_first_of(" \t/") != std::string::npos) return false;
    return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

std::expected<mcp::json::Value, Response> parse_json_body(const Request& request) {
    auto value = mcp::json::read(request.body(), mcp::json::ReadOptions{.max_bytes = request.body().size() + 1, .max_depth = 127});
    if (!value)
        return std::unexpected(text_reply(bhttp::status::bad_request, "Failed to parse the request body as JSON: " + value.error()));
    return std::move(*value);
}

Response deserialize_refusal(const std::string& message) {
    // An array with more values than the record has keys is a syntax fault
    // of the body, as the reader that meets it first sees it.
    if (message.find("expected fewer elements") != std::string::npos)
        return text_reply(bhttp::status::bad_request, "Failed to parse the request body as JSON: " + message);
    return text_reply(bhttp::status::unprocessable_entity, "Failed to deserialize the JSON body into the target type: " + message);
}

Response query_refusal(const std::string& message) {
    return text_reply(bhttp::status::bad_request, "Failed to deserialize query string: " + message);
}

std::optional<std::string> header_value(const Request& request, bhttp::field field) {
    auto it = request.find(field);
    if (it == request.end()) return std::nullopt;
    return header_text(std::string_view(it->value().data(), it->value().size()));
}

std::optional<std::string> header_value(const Request& request, std::string_view name) {
    auto it = request.find(beast::string_view(name.data(), name.size()));
    if (it == request.end()) return std::nullopt;
    return header_text(std::string_view(it->value().data(), it->value().size()));
}

}  // namespace quovanta::yvo::http
