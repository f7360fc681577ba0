// The simulated host's web terminal service, as it reads a request: the fuzz
// input is the target (first line), the Cookie and Content-Type headers (the
// next two lines, an empty line meaning none) and the form body (the rest).
// A request is refused or decoded within the bounds; a decoded form encodes
// back to the same fields; the session id is never left in a masked target.

#include "fuzz/support/check.hpp"
#include "host-sim/src/web/terminal_form.hpp"
#include "host-sim/src/web/terminal_service.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace {

std::string_view next_line(std::string_view& rest) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return line;
}

std::string encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace t = hostsim::web::terminal;
    std::string_view rest = fuzz::as_text(data, size);
    const std::string_view target = next_line(rest);
    const std::string_view cookie = next_line(rest);
    const std::string_view content_type = next_line(rest);
    const fuzz::ExactText body(rest);
    const t::RawRequest raw{"POST", target, cookie.empty() ? std::nullopt : std::optional(cookie),
                            content_type.empty() ? std::nullopt : std::optional(content_type), body.view()};
    auto request = t::decode_request(raw);
    if (!request) {
        FUZZ_CHECK(request.error().status >= 400 && request.error().status < 600, request.error().text);
        return 0;
    }
    FUZZ_CHECK(body.view().size() <= t::kMaxFormBytes, "a form above the bound was read");
    FUZZ_CHECK(request->form.size() <= t::kMaxFormFields, "more fields than the bound");
    if (request->kind == t::RequestKind::Screen || request->kind == t::RequestKind::KeepAlive)
        FUZZ_CHECK(request->cookie == request->session, "a session cookie that differs from the path");
    if (!request->session.empty()) {
        const std::string masked = t::masked_target(target);
        const auto session = t::page_session(masked.substr(0, masked.find('?')));
        FUZZ_CHECK(session && *session == t::kMask, "the session id left in a masked target: " + masked);
        if (auto query = t::decode_query(masked)) {
            const auto it = query->find("session");
            FUZZ_CHECK(it != query->end() && it->second == t::kMask,
                       "the session id left in a masked query: " + masked);
        }
    }
    std::string again;
    for (const auto& [name, value] : request->form) {
        FUZZ_CHECK(!name.empty() && name.size() <= t::kMaxFieldName, "a field name outside the bound");
        if (!again.empty()) again += '&';
        again += encode(name) + "=" + encode(value);
    }
    // Escapes make a form longer: one past the bound is not read again.
    if (again.size() <= t::kMaxFormBytes) {
        auto reread = t::decode_form(again);
        FUZZ_CHECK(reread && *reread == request->form, "a form that does not encode back to its fields");
    }
    if (auto input = t::key_input(request->form)) {
        FUZZ_CHECK(input->cursor_column <= 65535 && input->cursor_line <= 65535, "a cursor beyond 16 bits");
        FUZZ_CHECK(input->key || input->fields.empty(), "fields without a key");
    }
    return 0;
}
