#pragma once
// Identities of language-server requests and their staleness: reading and
// echoing the JSON-RPC id, marking in-flight requests stale once (the first
// reason wins), handing back the wakers of the tasks that wait on them, and
// the JSON-RPC error a stale request answers with instead of its result.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace devoro::lsp {

// A JSON-RPC request id: a 32-bit integer or a text of 1-256 bytes without NUL.
struct LspRequestId {
    std::variant<std::int32_t, std::string> value;
    friend bool operator==(const LspRequestId&, const LspRequestId&) = default;
    friend auto operator<=>(const LspRequestId&, const LspRequestId&) = default;
};

enum class StaleReason : std::uint8_t { Current = 0, Cancelled = 1, Superseded = 2, ShuttingDown = 3 };

// Wakes the task that waits for a request; run only after every lock is released.
using LspWaker = std::function<void()>;

// The part of an in-flight request that the message loop and its worker share.
struct InFlightLspRequest {
    std::string documentUri;
    // The request kind (0 completion ... 9 rangeFormatting): a newer request of
    // the same kind on the same document supersedes this one.
    std::uint8_t kind = 0;
    std::mutex waiter_lock;
    std::optional<LspWaker> waiter;
    std::atomic<std::uint8_t> staleReason{0};
};

using InFlightTable = std::map<LspRequestId, std::shared_ptr<InFlightLspRequest>>;

struct LspStaleError {
    std::int32_t code = 0;
    std::string message;
    friend bool operator==(const LspStaleError&, const LspStaleError&) = default;
};

std::optional<LspRequestId> parse_request_id(const boost::json::value& value);
boost::json::value request_id_to_json(const LspRequestId& id);

// Sets the reason unless one is set already, and moves the waiting task's
// waker (if any) into `wakers`.
void mark_request_stale(std::vector<LspWaker>& wakers, InFlightLspRequest& request, StaleReason reason);
void mark_document_requests_stale(const InFlightTable& table, std::string_view document_uri, StaleReason reason,
                                  std::vector<LspWaker>& wakers);

std::optional<LspStaleError> stale_request_error(const InFlightLspRequest& request);

}  // namespace devoro::lsp
