/*
 * Links document URIs to SQL owners and turns refusal codes into JSON-RPC errors. Authorizing a
 * document first asks the owner for its context, then stores a weak reference to the owner under a
 * fresh number. A later request copies that entry under the table's lock and asks the owner again
 * after the lock is released, so the table is not blocked by an owner's answer. The resulting
 * ticket joins the owner's present context with the stored number, so tickets taken before and
 * after a new authorization of the same URI compare unequal.
 */
#include "DEVORO/src/lsp/owner/owner.hpp"

#include <limits>

#include "DEVORO/src/lsp/request_checks.hpp"

namespace devoro::lsp {

LspError owner_refusal_error(LspBridgeStatus status) {
    switch (status) {
        case LspBridgeStatus::noOwner:
            return {-32803, "Document has no authorized SQL owner"};
        case LspBridgeStatus::busy:
            return {-32803, "SQL owner is busy"};
        case LspBridgeStatus::transactionNeedsRollback:
            return {-32803, "SQL transaction requires rollback"};
        case LspBridgeStatus::contextChanged:
            return {-32801, "Document or SQL context changed"};
        case LspBridgeStatus::unavailable:
            return {-32803, "SQL completion is unavailable"};
        case LspBridgeStatus::invalidRequest:
            return {-32602, "Invalid parameters or document snapshot"};
        case LspBridgeStatus::limitReached:
            return {-32803, "LSP request or response limit reached"};
        case LspBridgeStatus::superseded:
            // Every superseded request answers as one superseded by a newer
            // one of the language server itself: -32801.
            return {-32801, "Document or SQL context changed"};
        case LspBridgeStatus::internal:
            return {-32603, "Invalid backend completion result"};
    }
    // Reached only by a value outside the enumeration, which is answered like unavailable.
    return {-32803, "SQL completion is unavailable"};
}

std::size_t DocumentOwnerTable::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

namespace owner {

std::expected<Authorized, LspBridgeStatus> authorize_document(DocumentOwnerTable& table, std::string_view uri,
                                                              const std::shared_ptr<LspOwner>& owner) {
    if (!document_uri_is_valid(uri)) return std::unexpected(LspBridgeStatus::invalidRequest);
    if (!owner) return std::unexpected(LspBridgeStatus::unavailable);
    // The owner's context is asked before the table's lock is taken.
    auto context = owner->admit_owner_request();
    // A refusal returns before the table is touched, so an earlier entry for the URI stays as it
    // was.
    if (!context) return std::unexpected(context.error());
    std::lock_guard guard(table.lock_);
    auto& entries = table.entries_;
    const auto existing = entries.find(uri);
    // Only a new URI counts against the limit: with 16 entries, a registered document can still be
    // authorized again, while a 17th is refused.
    if (existing == entries.end() && entries.size() >= kMaxAuthorizedDocuments) {
        return std::unexpected(LspBridgeStatus::limitReached);
    }
    // Tested before the increment, because an unsigned counter would wrap to 0 and hand out
    // numbers already used.
    if (table.counter_ == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(LspBridgeStatus::limitReached);
    }
    // The first number is "1". Releasing a document does not lower the counter, so a number is not
    // given out twice by one table.
    auto number = std::to_string(++table.counter_);
    DocumentAuthorization entry{number, owner};
    if (existing != entries.end()) {
        existing->second = std::move(entry);
    } else {
        entries.emplace(std::string(uri), std::move(entry));
    }
    return Authorized{std::move(*context), std::move(number)};
}

void release_document(DocumentOwnerTable& table, std::string_view uri) {
    // The entry's owner handle is released after the lock.
    DocumentAuthorization removed;
    {
        std::lock_guard guard(table.lock_);
        const auto it = table.entries_.find(uri);
        if (it == table.entries_.end()) return;
        removed = std::move(it->second);
        table.entries_.erase(it);
    }
}

std::optional<DocumentAuthorization> owner_for_document(const DocumentOwnerTable& table, std::string_view uri) {
    std::lock_guard guard(table.lock_);
    const auto it = table.entries_.find(uri);
    if (it == table.entries_.end()) return std::nullopt;
    // Returned by value, since a reference into the map could be left dangling by a release once
    // the lock is gone.
    return it->second;
}

std::expected<OwnerTicket, LspBridgeStatus> admit_with_owner(const DocumentOwnerTable& table, std::string_view uri) {
    auto entry = owner_for_document(table, uri);
    if (!entry) return std::unexpected(LspBridgeStatus::noOwner);
    // The strong reference is held until the function returns, so the owner cannot be destroyed
    // while it answers.
    auto owner = entry->owner.lock();
    if (!owner) return std::unexpected(LspBridgeStatus::unavailable);
    auto context = owner->admit_owner_request();
    if (!context) return std::unexpected(context.error());
    return OwnerTicket{std::move(context->ownerId), std::move(context->contextId), std::move(context->contextRevision),
                       std::move(entry->number), context->kind};
}

}  // namespace owner

}  // namespace devoro::lsp
