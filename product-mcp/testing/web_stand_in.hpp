#pragma once
// A stand-in for the web services the MCP tools call: the host web
// application's pages and the source-navigation API. It records every request
// (method, target, headers, body) and answers from a route table; knobs change
// the status, charset, byte-order mark, Set-Cookie, and how the body is sent
// (slowly, endlessly, or cut off). Plain HTTP or HTTPS with a certificate
// made for the test (its file is the authority to trust).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mcp_testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    HeaderList headers;  // in the order received
    std::string body;
    std::string path() const { return target.substr(0, target.find('?')); }
    std::optional<std::string> query(std::string_view name) const;  // form-decoded
    std::optional<std::string> header(std::string_view name) const;
};

enum class BodyMode { Whole, Slow, Endless, DropBeforeHead, DropMidBody };

struct Reply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    HeaderList headers;
    BodyMode mode = BodyMode::Whole;
};

class WebStandIn {
public:
    enum class Transport { Http, Https };
    explicit WebStandIn(Transport transport = Transport::Http);
    ~WebStandIn();
    WebStandIn(const WebStandIn&) = delete;
    WebStandIn& operator=(const WebStandIn&) = delete;

    // "http://127.0.0.1:<port>" (https for the TLS form).
    std::string base_url() const;
    unsigned short port() const { return port_; }
    // The certificate file to trust (HTTPS only).
    std::string certificate_file() const { return cert_file_; }

    // Replaces the answer of one path (exact, case-sensitive).
    void route(const std::string& path, std::function<Reply(const RecordedRequest&)> handler);
    // Every request gets this reply while it is set (the route table is not asked).
    void override_reply(std::optional<Reply> reply);

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

private:
    void serve();
    void install_default_routes();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    Transport transport_;
    unsigned short port_ = 0;
    std::string cert_dir_, cert_file_, key_file_;
    mutable std::mutex mutex_;
    std::map<std::string, std::function<Reply(const RecordedRequest&)>> routes_;
    std::optional<Reply> override_;
    std::vector<RecordedRequest> requests_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The stand-in's OpenAPI document: references through components, a chain of
// references and a cycle.
std::string sample_openapi_document();

}  // namespace mcp_testing
