#pragma once
// Copy selections and their tickets: a selection computed for some drive
// paths is kept under a ticket, so that another process can come back for the
// same selection with the ticket alone. One table per mount, shared by every
// command-pipe connection.

#include "base/async/clock.hpp"
#include "windows-shell-common/library_copy.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::command_pipe {

// The selections are the shared record of the shell-command library
// (windows_shell_common::CopySelection): what the mount issues is what
// another process reads back.

inline constexpr std::string_view kTicketsUnavailable = "Copy selections are unavailable";
inline constexpr std::string_view kTicketExpired = "Copy selection expired. Reopen the copy action";

class CopyTickets {
public:
    static constexpr std::size_t kCapacity = 64;
    static constexpr std::chrono::seconds kLifetime{3600};

    // A new ticket: 32 upper-case hexadecimal digits, or the system's error.
    using TicketSource = std::function<std::expected<std::string, std::string>()>;

    explicit CopyTickets(base::async::Clock& clock, TicketSource source = {});

    // Stores the selection under a new ticket (expired entries go first; the
    // oldest goes when 64 are held) and returns it with its ticket set.
    std::expected<windows_shell_common::CopySelection, std::string> issue(windows_shell_common::CopySelection selection);
    // The stored selection of a ticket younger than an hour.
    std::expected<windows_shell_common::CopySelection, std::string> resolve(std::string_view ticket);

private:
    struct Entry {
        base::async::TimePoint created;
        windows_shell_common::CopySelection selection;
    };
    bool expired(const Entry& entry, base::async::TimePoint now) const;

    base::async::Clock& clock_;
    TicketSource source_;
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    bool broken_ = false;
};

}  // namespace voduzo::command_pipe
