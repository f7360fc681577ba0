#pragma once
// A stand-in for the environment manager's /mcp WebSocket endpoint: it takes
// the first text message of a connection as a client request, checks it as
// the manager does (record, type, client UUID, a connected web client) and
// answers for the web client as the chosen behaviour says.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mcp_testing {

enum class WebClientBehaviour {
    Answer,              // {"type":"client/response","request_id":..,"payload":{"echo":<payload>}}
    ChannelClosed,       // the manager's "client response channel closed" reply
    PingThenAnswer,      // a ping first, then the answer
    CloseWithStatus,     // close 1000 "bye"
    CloseWithoutStatus,  // close frame without a status
    BinaryAnswer,        // the answer as a binary message
    BinaryNotUtf8,       // a binary message that is not UTF-8
    Silent,              // no answer at all (the connection stays open)
};

class BridgeStandIn {
public:
    BridgeStandIn();
    ~BridgeStandIn();
    BridgeStandIn(const BridgeStandIn&) = delete;
    BridgeStandIn& operator=(const BridgeStandIn&) = delete;

    unsigned short port() const { return port_; }
    // The UUID under which the one web client is connected.
    static constexpr const char* kClientUuid = "5f0c6a52-8a1e-4c1b-9e4e-2d7f3b9a1c10";

    void set_behaviour(WebClientBehaviour b);
    // The request targets and first text messages received, in order.
    std::vector<std::string> targets() const;
    std::vector<std::string> messages() const;
    std::size_t pongs_received() const { return pongs_; }

private:
    void serve();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    WebClientBehaviour behaviour_ = WebClientBehaviour::Answer;
    std::vector<std::string> targets_, messages_;
    std::atomic<std::size_t> pongs_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace mcp_testing
