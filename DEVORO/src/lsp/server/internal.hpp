#pragma once
// The pieces of the message loop that its parts share: capability readers of
// initialize, the document notifications and the four admission operations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "DEVORO/src/lsp/params/validity.hpp"
#include "DEVORO/src/lsp/server/server.hpp"

namespace devoro::lsp {

enum class CapabilitySupport : std::uint8_t { NotOffered, Offered, Invalid };

struct NavigationFlags {
    bool definition = false;
    bool references = false;
    bool documentSymbols = false;
    bool formatting = false;
    bool rangeFormatting = false;
};

// An array holding the string "plaintext".
bool accepts_plaintext(const boost::json::value& value);
// 0 absent, 1 an object, 2 anything else (initialize refuses it).
std::uint8_t diagnostic_client_support(const boost::json::value& capabilities);
// Offered when the client takes CodeAction literals.
CapabilitySupport code_action_client_support(const boost::json::value& capabilities);
bool document_changes_support(const boost::json::value& capabilities);
// None when a present member is not an object.
std::optional<NavigationFlags> read_navigation_capabilities(const boost::json::value& capabilities);

namespace documents {
// Every notification: $/cancelRequest, exit, initialized and, while Running,
// the three document notifications; the others are ignored. Takes the session
// lock itself; nothing is ever answered.
void handle_document_notification(LspServer& server, const std::string& method, boost::json::value params);
// The document's text becomes unknown; the editor hears `why` once, when a
// known text is lost (the caller holds the session lock).
void lose_text(LspSessionState& session, const std::string& uri, std::string_view why);
}  // namespace documents

LspAnswer admit_navigation_request(LspServer& server, LspRequestId id, boost::json::value params,
                                   NavigationKind kind);
// The second locked gate of a navigation request: the lifecycle, repeated-id,
// capability and in-flight checks again, with the same refusals.
std::optional<LspError> recheck_navigation_admission(const LspRequestId& id, NavigationKind kind,
                                                     const LspSessionState& session);

namespace code_actions {
LspAnswer admit_code_action_request(LspServer& server, LspRequestId id, boost::json::value params);
// The second locked gate of a codeAction request (as for navigation).
std::optional<LspError> recheck_admission(const LspRequestId& id, const LspSessionState& session);
}  // namespace code_actions

namespace diagnostics {
LspAnswer admit_diagnostic_request(LspServer& server, LspRequestId id, boost::json::value params);
}  // namespace diagnostics

LspAnswer admit_position_request(LspServer& server, LspRequestId id, boost::json::value params,
                                 PositionMethod method);

namespace detail {
void wake_all(std::vector<LspWaker>& wakers);
std::vector<std::string> take_documents(LspSessionState& session);
void mark_all_stale(LspSessionState& session, StaleReason reason, std::vector<LspWaker>& wakers);
}  // namespace detail

}  // namespace devoro::lsp
