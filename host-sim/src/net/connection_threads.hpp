#pragma once
// The threads that serve accepted connections. The host runs one server job
// per connection; host-sim does the same with one thread per connection,
// each with an io_context of its own, so a request that takes long (a slow
// disk, a large member, a long command) holds up its own connection only and
// no request is handed between threads. The shared host state guards itself
// (see state::State::lock).
//
// Thread-safe: the accept loops add connections while the main thread may
// stop them all.

#include "base/free_memory.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace hostsim::net {

// The io_context one connection runs on, and its thread once started.
struct ConnectionContext {
    boost::asio::io_context io{1};
    std::thread thread;
    std::atomic<bool> finished{false};
};

// Descriptors one connection holds: its socket and its io_context's epoll,
// event and timer descriptors.
inline constexpr std::size_t kDescriptorsPerConnection = 4;
// Descriptors kept for the listeners, the control endpoint, the database and
// the files the jobs open.
inline constexpr std::size_t kReservedDescriptors = 64;

// Connections that can be served at once: at most `max_connections`, and no
// more than the open-file limit leaves room for (at least one).
std::size_t connection_limit(std::size_t max_connections, std::size_t open_files);

class ConnectionThreads {
public:
    // At most `limit` connections are served at the same time; more are refused.
    explicit ConnectionThreads(std::size_t limit) : limit_(limit) {}
    std::size_t limit() const { return limit_; }
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    ~ConnectionThreads();

    // A context to accept the next connection into.
    std::shared_ptr<ConnectionContext> prepare();

    // Runs `serve` on the context's own thread until it ends; false (and
    // nothing runs) when limit() connections are being served or no thread
    // can be started.
    bool start(std::shared_ptr<ConnectionContext> context, boost::asio::awaitable<void> serve);

    // Stops every connection and waits for its thread.
    void stop_all();
    // Ends every connection served now, as when the host's jobs are ended:
    // their jobs end (the servers end them as their coroutines are
    // destroyed) and their sockets close; later connections are accepted as
    // before. Answers how many were ended.
    std::size_t kill_all();

    std::size_t running();

private:
    // Joins the threads whose connection has ended; with the mutex held.
    void reap();

    const std::size_t limit_;
    // Connections that end before freed memory is given back at a burst's end.
    static constexpr std::size_t kConnectionsPerGiveBack = 64;
    std::shared_ptr<base::BurstEnd> bursts_ = std::make_shared<base::BurstEnd>(kConnectionsPerGiveBack);
    std::mutex mutex_;
    std::list<std::shared_ptr<ConnectionContext>> running_;
    bool stopped_ = false;
};

}  // namespace hostsim::net
