#include "desktop/src/main/services.hpp"

#include "desktop/src/context/context.hpp"

#include <algorithm>

namespace quovanta::app {

bool ApplicationPackageRegistry::has_permission(std::string_view application_id, std::string_view permission) const {
    std::shared_lock lock(mutex_);
    auto found = packages_.find(application_id);
    return found != packages_.end() && std::ranges::find(found->second.permissions, permission) !=
                                           found->second.permissions.end();
}

void ApplicationPackageRegistry::insert(std::string id, Package package) {
    std::unique_lock lock(mutex_);
    packages_.insert_or_assign(std::move(id), std::move(package));
}

std::optional<base::async::OneshotReceiver<ApplicationPackageManager::Acknowledgement>>
ApplicationPackageManager::expect_stop(std::string request_id) {
    std::lock_guard lock(mutex_);
    if (pending_.contains(request_id)) return std::nullopt;
    auto [tx, rx] = base::async::oneshot<Acknowledgement>();
    pending_.emplace(std::move(request_id), std::move(tx));
    return std::move(rx);
}

void ApplicationPackageManager::complete_stop(std::string_view request_id, Acknowledgement result) {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(request_id);
    if (found == pending_.end()) return;
    found->second.send(std::move(result));
    pending_.erase(found);
}

std::expected<ApplicationHttpService, std::string> build_http_service() {
    const std::string agent = std::string(context::kProductName) + "/" + std::string(context::kVersion);
    return ApplicationHttpService{.request_client = {agent, 10}, .probe_client = {agent, 10}};
}

}  // namespace quovanta::app
