/*
 * Converts JSON ids to map keys and back, and moves in-flight requests from current to stale.
 * Marking stores the reason first and then takes the waiter into the caller's list, so that it can
 * be run once locks are released. stale_request_error later turns the stored reason into an error.
 */
#include "DEVORO/src/lsp/request_identity/request_identity.hpp"

#include <limits>

namespace devoro::lsp {

std::optional<LspRequestId> parse_request_id(const boost::json::value& value) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (value.is_int64()) {
        const std::int64_t v = value.get_int64();
        if (v < kMin || v > kMax) return std::nullopt;
        return LspRequestId{static_cast<std::int32_t>(v)};
    }
    if (value.is_uint64()) {
        const std::uint64_t v = value.get_uint64();
        // Compared before the cast, so 4294967296 is refused instead of being narrowed to 0.
        if (v > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        return LspRequestId{static_cast<std::int32_t>(v)};
    }
    if (value.is_string()) {
        const auto& s = value.get_string();
        if (s.empty() || s.size() > 256 || std::string_view(s).find('\0') != std::string_view::npos)
            return std::nullopt;
        return LspRequestId{std::string(s)};
    }
    return std::nullopt;
}

boost::json::value request_id_to_json(const LspRequestId& id) {
    if (const auto* n = std::get_if<std::int32_t>(&id.value)) return boost::json::value(static_cast<std::int64_t>(*n));
    return boost::json::value(std::get<std::string>(id.value));
}

void mark_request_stale(std::vector<LspWaker>& wakers, InFlightLspRequest& request, StaleReason reason) {
    std::uint8_t expected = 0;
    // The exchange succeeds only from 0: after Cancelled (1), a later Superseded (2) leaves 1 in
    // place. The waiter is collected either way.
    request.staleReason.compare_exchange_strong(expected, static_cast<std::uint8_t>(reason));
    std::optional<LspWaker> waker;
    {
        std::lock_guard lock(request.waiter_lock);
        // The swap empties request.waiter, so a second marking does not hand back the same waker.
        waker.swap(request.waiter);
    }
    if (waker) wakers.push_back(std::move(*waker));
}

void mark_document_requests_stale(const InFlightTable& table, std::string_view document_uri, StaleReason reason,
                                  std::vector<LspWaker>& wakers) {
    for (const auto& [id, entry] : table) {
        if (entry && entry->documentUri == document_uri) mark_request_stale(wakers, *entry, reason);
    }
}

std::optional<LspStaleError> stale_request_error(const InFlightLspRequest& request) {
    switch (request.staleReason.load()) {
        case 0:
            return std::nullopt;
        case static_cast<std::uint8_t>(StaleReason::Superseded):
            return LspStaleError{-32801, "Document or SQL context changed"};
        // Cancelled and ShuttingDown both answer as a cancellation.
        default:
            return LspStaleError{-32800, "Request cancelled"};
    }
}

}  // namespace devoro::lsp
