#include "mount/src/command_pipe/copy_tickets.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include <algorithm>

namespace voduzo::command_pipe {

CopyTickets::CopyTickets(base::async::Clock& clock, TicketSource source) : clock_(clock), source_(std::move(source)) {
    if (!source_) {
        source_ = []() -> std::expected<std::string, std::string> {
            auto id = platform::local_pipe::random_id();
            if (!id) return std::unexpected(id.error()->display());
            return std::move(*id);
        };
    }
}

bool CopyTickets::expired(const Entry& entry, base::async::TimePoint now) const {
    // Age in whole seconds: 3599.9 s is still valid.
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.created) >= kLifetime;
}

std::expected<windows_shell_common::CopySelection, std::string> CopyTickets::issue(windows_shell_common::CopySelection selection) {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(std::string(kTicketsUnavailable));
    try {
        const auto now = clock_.now();
        std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
        if (entries_.size() >= kCapacity) {
            auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.created < b.second.created;
            });
            entries_.erase(oldest);
        }
        auto ticket = source_();
        if (!ticket) return std::unexpected(std::move(ticket.error()));
        selection.ticket = *ticket;
        entries_.insert_or_assign(std::move(*ticket), Entry{now, selection});
        return selection;
    } catch (...) {
        // A table left half-changed is not trusted again.
        broken_ = true;
        return std::unexpected(std::string(kTicketsUnavailable));
    }
}

std::expected<windows_shell_common::CopySelection, std::string> CopyTickets::resolve(std::string_view ticket) {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(std::string(kTicketsUnavailable));
    auto found = entries_.find(ticket);
    if (found == entries_.end() || expired(found->second, clock_.now()))
        return std::unexpected(std::string(kTicketExpired));
    return found->second.selection;
}

}  // namespace voduzo::command_pipe
