#pragma once
// What an accept loop does when accept(2) fails: a host that has run out of
// descriptors closes the peer waiting longest at once (with a descriptor kept
// in reserve for that), so it learns now rather than at the end of its own
// time-out; every failure is logged; and the loop waits before it tries
// again, 50 ms after the first failure, doubled after each further one up to
// 1 s, back to 50 ms after an accept that succeeds. The wait is on the host's
// clock, so tests move it by hand.

#include "base/async/clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace hostsim::net {

class AcceptFailures {
public:
    static constexpr auto kFirstBackoff = std::chrono::milliseconds(50);
    static constexpr auto kLastBackoff = std::chrono::milliseconds(1000);

    // `name` heads the log lines (the server's name).
    AcceptFailures(base::async::Clock& clock, std::string name);
    ~AcceptFailures();
    AcceptFailures(const AcceptFailures&) = delete;
    AcceptFailures& operator=(const AcceptFailures&) = delete;

    // After a failed accept on `acceptor`: false when the loop is to end (the
    // acceptor was closed, or the wait was cancelled), true once it may try
    // again.
    boost::asio::awaitable<bool> failed(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code error);
    // After an accept that succeeded.
    void succeeded() { backoff_ = kFirstBackoff; }

    // The wait after the next failure.
    std::chrono::milliseconds next_backoff() const { return backoff_; }

private:
    void refuse_one_queued(boost::asio::ip::tcp::acceptor& acceptor);

    base::async::Clock& clock_;
    std::string name_;
    std::chrono::milliseconds backoff_ = kFirstBackoff;
    int spare_ = -1;  // the descriptor kept in reserve
};

}  // namespace hostsim::net
