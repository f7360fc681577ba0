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

class ConnectionThreads {
public:
    // Connections served at the same time; more are refused.
    static constexpr std::size_t kMaxConnections = 256;

    ConnectionThreads() = default;
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    ~ConnectionThreads();

    // A context to accept the next connection into.
    std::shared_ptr<ConnectionContext> prepare();

    // Runs `serve` on the context's own thread until it ends; false (and
    // nothing runs) when kMaxConnections are being served or no thread can
    // be started.
    bool start(std::shared_ptr<ConnectionContext> context, boost::asio::awaitable<void> serve);

    // Stops every connection and waits for its thread.
    void stop_all();
    // Ends every connection served now (their sockets close, as when the
    // host's jobs are ended); later connections are accepted as before.
    // Answers how many were ended.
    std::size_t kill_all();

    std::size_t running();

private:
    // Joins the threads whose connection has ended; with the mutex held.
    void reap();

    std::mutex mutex_;
    std::list<std::shared_ptr<ConnectionContext>> running_;
    bool stopped_ = false;
};

}  // namespace hostsim::net
