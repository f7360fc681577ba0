#include "host-sim/src/net/accept_failures.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hostsim::net {

AcceptFailures::AcceptFailures(base::async::Clock& clock, std::string name)
    : clock_(clock), name_(std::move(name)), spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

AcceptFailures::~AcceptFailures() {
    if (spare_ >= 0) ::close(spare_);
}

void AcceptFailures::refuse_one_queued(boost::asio::ip::tcp::acceptor& acceptor) {
    if (spare_ >= 0) {
        ::close(spare_);
        spare_ = -1;
    }
    const int peer = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer >= 0) ::close(peer);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

boost::asio::awaitable<bool> AcceptFailures::failed(boost::asio::ip::tcp::acceptor& acceptor,
                                                    boost::system::error_code error) {
    if (error == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return false;
    const bool out_of_descriptors = error == boost::asio::error::no_descriptors || error.value() == ENFILE;
    if (out_of_descriptors) refuse_one_queued(acceptor);
    spdlog::warn("{}: accept failed: {}; trying again in {} ms{}", name_, error.message(), backoff_.count(),
                 out_of_descriptors ? " (the peer waiting longest was closed)" : "");
    const auto wait = backoff_;
    backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(kLastBackoff));
    try {
        co_await clock_.sleep_for(wait);
    } catch (const boost::system::system_error&) {
        co_return false;  // cancelled: the host stops
    }
    co_return acceptor.is_open();
}

}  // namespace hostsim::net
