#include "host-sim/src/net/connection_threads.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <system_error>

namespace hostsim::net {

std::size_t connection_limit(std::size_t max_connections, std::size_t open_files) {
    const std::size_t room =
        open_files > kReservedDescriptors ? (open_files - kReservedDescriptors) / kDescriptorsPerConnection : 0;
    return std::max<std::size_t>(1, std::min(max_connections, room));
}

ConnectionThreads::~ConnectionThreads() { stop_all(); }

std::shared_ptr<ConnectionContext> ConnectionThreads::prepare() { return std::make_shared<ConnectionContext>(); }

bool ConnectionThreads::start(std::shared_ptr<ConnectionContext> context, boost::asio::awaitable<void> serve) {
    std::lock_guard lock(mutex_);
    reap();
    if (stopped_ || running_.size() >= limit_) return false;
    boost::asio::co_spawn(context->io, std::move(serve), boost::asio::detached);
    bursts_->started();
    try {
        context->thread = std::thread([raw = context.get(), bursts = bursts_] {
            raw->io.run();
            raw->finished = true;
            // The last connection of a burst gone: what the connections'
            // threads freed goes back to the system.
            if (bursts->ended()) (void)base::give_back_free_memory();
        });
    } catch (const std::system_error& e) {
        // The connection's coroutine is destroyed with its context.
        spdlog::warn("no thread for a connection: {}", e.what());
        (void)bursts_->ended();
        return false;
    }
    running_.push_back(std::move(context));
    return true;
}

void ConnectionThreads::reap() {
    for (auto it = running_.begin(); it != running_.end();) {
        if (!(*it)->finished) {
            ++it;
            continue;
        }
        (*it)->thread.join();
        it = running_.erase(it);
    }
}

std::size_t ConnectionThreads::running() {
    std::lock_guard lock(mutex_);
    reap();
    return running_.size();
}

std::size_t ConnectionThreads::kill_all() {
    std::list<std::shared_ptr<ConnectionContext>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(running_);
    }
    for (auto& c : all) c->io.stop();
    for (auto& c : all) {
        if (c->thread.joinable()) c->thread.join();
    }
    // The connections' coroutines are destroyed with their contexts, here,
    // before the answer: each server ends its job as it goes (its unit of
    // work undone, its locks and QTEMP gone), and the sockets close.
    return all.size();
}

void ConnectionThreads::stop_all() {
    std::list<std::shared_ptr<ConnectionContext>> all;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        all.swap(running_);
    }
    for (auto& c : all) c->io.stop();
    for (auto& c : all) {
        if (c->thread.joinable()) c->thread.join();
    }
}

}  // namespace hostsim::net
