#pragma once
// The two tables all sessions of the process share, each under a lock of its
// own (never both held at once, never held while waiting):
//   - the session-folder registry: client uuid -> session folder, so that
//     the login code finds the client of a session folder;
//   - the login waiters: client uuid -> the wake-up of a session that waits
//     for an external login to complete. Removing or replacing an entry
//     wakes its waiter; nothing is ever sent through it.

#include "base/async/oneshot.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace quovanta::subsystems::ai::agent::session {

void register_session_folder(const std::string& client_uuid, const std::filesystem::path& folder);
// The client uuid of the first entry whose folder is exactly `folder`.
std::optional<std::string> client_uuid_for_folder(const std::filesystem::path& folder);
void unregister_session_folder(const std::string& client_uuid);

// Registers a waiter under the client uuid (an older one is woken); its
// receiver ends when the entry is removed or replaced.
base::async::OneshotReceiver<std::monostate> register_login_waiter(const std::string& client_uuid);
void release_login_waiter(const std::string& client_uuid);

}  // namespace quovanta::subsystems::ai::agent::session
