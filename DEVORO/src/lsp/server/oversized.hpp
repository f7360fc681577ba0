#pragma once
// A message over the body bound is read and dropped, not the connection:
// while its bytes go by, a scan without memory of its own past a few short
// strings picks out what the server needs to answer it (its method, its id,
// the document it names), and the server then refuses it as a message of
// its size: a request with -32803 under its own id, a change by leaving the
// document's text unknown, and the editor told the limit in a showMessage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "DEVORO/src/lsp/server/server.hpp"

namespace devoro::lsp {

// What could be told of a dropped message.
struct OversizedMessage {
    std::uint64_t length = 0;
    std::optional<std::string> method;
    // The id as written: a string or an integer.
    std::optional<boost::json::value> id;
    // params.textDocument.uri
    std::optional<std::string> uri;
};

// Scans a JSON body piece by piece for the message's top-level "method" and
// "id" and its params.textDocument.uri. Strings longer than their bounds
// (256 bytes for the method and a key, 4,096 for an id or URI) are left out;
// the scan stops looking at a body that is not JSON.
class OversizedMessageScan {
public:
    void feed(std::string_view piece);
    // What was found; the scan starts afresh for the next body.
    OversizedMessage finish(std::uint64_t length);

private:
    enum class Role : std::uint8_t { Other, Message, Params, TextDocument };
    enum class Want : std::uint8_t { Nothing, Key, Method, Id, Uri };
    struct Frame {
        bool object = false;
        Role role = Role::Other;
        bool expecting_key = true;
        std::string key;
    };
    void on_char(char c);
    void start_value(char c);
    void end_string();
    void end_scalar();
    Want value_wanted() const;

    std::vector<Frame> stack_;
    bool broken_ = false;
    bool top_seen_ = false;
    bool in_string_ = false;
    bool escape_ = false;
    int unicode_left_ = 0;
    std::uint32_t unicode_ = 0;
    Want capturing_ = Want::Nothing;
    bool overflow_ = false;
    std::string text_;
    bool in_scalar_ = false;
    OversizedMessage found_;
};

// Refuses a dropped message as a message of its size: -32803 for a request
// (under its id when it could be read), a didChange leaves its document's
// text unknown (and its answers stale), and the editor hears the limit once
// for the message. Never ends the session.
LspAnswer serve_oversized_message(LspServer& server, const OversizedMessage& message);

// A body within the bound that is not a message the server can read (not
// JSON, or past its value, depth or key bounds) and names a didChange of a
// document: that document's text becomes unknown, told once, as for any
// change the server cannot follow.
void lose_unreadable_change(LspServer& server, std::string_view body);

}  // namespace devoro::lsp
