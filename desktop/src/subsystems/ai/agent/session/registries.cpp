#include "desktop/src/subsystems/ai/agent/session/registries.hpp"

#include <map>
#include <mutex>

namespace quovanta::subsystems::ai::agent::session {

namespace {

struct FolderRegistry {
    std::mutex mutex;
    std::map<std::string, std::filesystem::path> folders;
};
FolderRegistry& folder_registry() {
    static FolderRegistry registry;
    return registry;
}

struct LoginWaiterTable {
    std::mutex mutex;
    std::map<std::string, base::async::OneshotSender<std::monostate>> waiters;
};
LoginWaiterTable& login_waiters() {
    static LoginWaiterTable table;
    return table;
}

}  // namespace

void register_session_folder(const std::string& client_uuid, const std::filesystem::path& folder) {
    auto& r = folder_registry();
    std::lock_guard lock(r.mutex);
    r.folders.insert_or_assign(client_uuid, folder);
}

std::optional<std::string> client_uuid_for_folder(const std::filesystem::path& folder) {
    auto& r = folder_registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [uuid, path] : r.folders)
        if (path == folder) return uuid;
    return std::nullopt;
}

void unregister_session_folder(const std::string& client_uuid) {
    auto& r = folder_registry();
    std::lock_guard lock(r.mutex);
    r.folders.erase(client_uuid);
}

base::async::OneshotReceiver<std::monostate> register_login_waiter(const std::string& client_uuid) {
    auto [tx, rx] = base::async::oneshot<std::monostate>();
    std::optional<base::async::OneshotSender<std::monostate>> replaced;
    {
        auto& t = login_waiters();
        std::lock_guard lock(t.mutex);
        if (auto it = t.waiters.find(client_uuid); it != t.waiters.end()) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(tx);
        } else {
            t.waiters.emplace(client_uuid, std::move(tx));
        }
    }
    // The older waiter wakes when its sender goes, outside the lock.
    replaced.reset();
    return std::move(rx);
}

void release_login_waiter(const std::string& client_uuid) {
    std::optional<base::async::OneshotSender<std::monostate>> released;
    {
        auto& t = login_waiters();
        std::lock_guard lock(t.mutex);
        if (auto it = t.waiters.find(client_uuid); it != t.waiters.end()) {
            released.emplace(std::move(it->second));
            t.waiters.erase(it);
        }
    }
    released.reset();
}

}  // namespace quovanta::subsystems::ai::agent::session
