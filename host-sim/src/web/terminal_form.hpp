#pragma once
// The web terminal service's requests as the host reads them: pure functions,
// no I/O and no session state, so that they can be fuzzed on their own.
//
//   POST /tavrik/tavrik.aspx                                         session start (empty form, no cookie)
//   POST /<id>/tavrik/tavrik.aspx?session=<id>&func=&transLationMode=false   screen request (form, cookie)
//   POST /<id>/tavrik/tavrik.aspx?session=<id>&ping=true             keep-alive (cookie, no body)
//   POST /<id>/tavrik/tavrik.aspx?session=<id>&func=&close=on        close (empty form, no cookie)
//
// The form is application/x-www-form-urlencoded: "key" (the key word),
// "csrCol" and "csrLin" (the cursor, decimal) and "ses2.win.<id>" per changed
// input field. Every bound is checked before the text is decoded.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hostsim::web::terminal {

// Longest form body the service reads, and the most fields a form may hold.
inline constexpr std::size_t kMaxFormBytes = 64 * 1024;
inline constexpr std::size_t kMaxFormFields = 256;
// Longest field name (the prefix and the field id) and session id.
inline constexpr std::size_t kMaxFieldName = 128;
inline constexpr std::size_t kMaxSessionId = 64;

inline constexpr std::string_view kPage = "/tavrik/tavrik.aspx";
inline constexpr std::string_view kFieldPrefix = "ses2.win.";

enum class RequestKind { Start, Screen, KeepAlive, Close };
std::string_view kind_name(RequestKind kind);

// A request the service refuses: the HTTP status and the host's text.
struct Refusal {
    unsigned status = 400;
    std::string text;
};

using Form = std::map<std::string, std::string>;

// The form fields of an url-encoded body ("+" and percent escapes decoded).
// A repeated name, a malformed escape, a name over kMaxFieldName, more than
// kMaxFormFields fields or a body over kMaxFormBytes are refused.
std::expected<Form, Refusal> decode_form(std::string_view body);

// The query of a target, decoded as a form is (same bounds).
std::expected<Form, Refusal> decode_query(std::string_view target);

// The session id a path names, "" for the start page; none when the path is
// not the service's page. Repeated slashes count as one (a base URL that ends
// in a slash gives two in a row). The page is matched without regard to case.
std::optional<std::string> page_session(std::string_view path);

struct Request {
    RequestKind kind = RequestKind::Start;
    std::string session;                // from the path; empty for a start
    std::optional<std::string> cookie;  // the sys_sesid cookie's value, when sent
    Form form;
};

struct RawRequest {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> cookie;        // the Cookie header
    std::optional<std::string_view> content_type;  // the Content-Type header
    std::string_view body;
};

// Which of the four requests this is and what it carries, checked against
// the form of the table above: the session of the path, the query and the
// cookie agree, a screen request and a keep-alive carry the cookie, a form
// comes with its content type.
std::expected<Request, Refusal> decode_request(const RawRequest& raw);

// What one key-driven screen request says: the key word, the cursor and the
// changed fields by field id. An empty form (the first screen request) has
// no key.
struct KeyInput {
    std::optional<std::string> key;
    unsigned cursor_column = 0;
    unsigned cursor_line = 0;
    std::map<std::string, std::string> fields;
};

// Refuses an unknown key word, a cursor that is not a decimal number of at
// most 65535 without sign, a key without both cursor numbers (or the
// reverse), and form fields the service does not know.
std::expected<KeyInput, Refusal> key_input(const Form& form);

// The sys_sesid value of a Cookie header.
std::optional<std::string> cookie_session(std::string_view header);

}  // namespace hostsim::web::terminal
