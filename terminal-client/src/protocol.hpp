#pragma once
// The web terminal form protocol as the client speaks it: request addresses
// and their query fields, the session cookie, the form of a key-driven
// request, and the log forms of requests and replies with the secrets
// masked. Pure code: no I/O.

#include "terminal-client/src/keys.hpp"
#include "terminal-client/src/screen.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik {

inline constexpr std::string_view kPage = "/tavrik/tavrik.aspx";
inline constexpr std::string_view kSessionCookie = "sys_sesid";

// Form fields by name (at most one value per name).
using FormMap = std::map<std::string, std::string>;

enum class RequestKind { Start, Screen, KeepAlive, Close };

// The request's address: the base URL and the page (with the session id in
// the path for all but the start), then its query fields. Fails with a text
// when the result is no valid http or https URL.
std::expected<std::string, std::string> request_url(RequestKind kind, std::string_view base_url,
                                                    std::string_view session_id);

// The value of `key` for a key that submits the screen: "ATTN", "ROLLUP",
// "F13".."F24" for Shift with F1..F12, else the upper-cased key name.
std::string key_word(const AppKeyEvent& key);

// `ses2.win.<id>` entries for the fields whose text differs from the
// reply's `dta`, compared exactly (a change of letter case is a change).
std::vector<std::pair<std::string, std::string>> changed_fields(const ScreenState& state);

// The form of a key-driven request: changed fields (none for Esc, nor
// without `fields`), key, cursor column and line.
FormMap key_form(const ScreenState& state, const AppKeyEvent& key, bool fields = true);

// Log forms with secrets replaced by "***": the session id wherever it
// stands, and the values of non-display fields.
std::string mask_session(std::string_view text, std::string_view session_id);
std::string masked_form(const FormMap& form, const ScreenState& state);
std::string masked_reply(const boost::json::value& reply, std::string_view session_id);

// Upper case of a key name or field text (Unicode simple case mapping).
std::u32string upper_case(std::u32string_view text);

}  // namespace brenvik
