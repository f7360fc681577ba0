// The MCP servers' standard-stream transport and dispatch: any byte stream is
// read as messages (either framing) until it ends or the framing breaks; every
// reply the dispatcher gives is one JSON text, and nothing grows past the bound.

#include "fuzz/support/check.hpp"
#include "product-mcp/src/server/server.hpp"
#include "product-mcp/src/transport/stdio.hpp"

namespace {

class Source final : public mcp::transport::ByteSource {
public:
    explicit Source(std::string_view data) : data_(data) {}
    std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t size) override {
        const std::size_t n = std::min({size, data_.size(), std::size_t(5)});
        std::copy_n(data_.data(), n, buffer);
        data_.remove_prefix(n);
        return n;
    }

private:
    std::string_view data_;
};

class Sink final : public mcp::transport::ByteSink {
public:
    std::expected<void, std::error_code> write_all(std::string_view bytes) override {
        out.append(bytes);
        return {};
    }
    std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Source in(fuzz::as_text(data, size));
    Sink out;
    mcp::server::Server server{{"fuzz", "0"}, [] { return mcp::tools::ToolList{}; }, [](std::string_view) {}};
    mcp::transport::StdioTransport transport(in, out, server.log, 4096);
    for (int i = 0; i < 1000; ++i) {
        auto message = transport.read_message();
        if (!message || !*message) break;
        if (auto reply = mcp::server::dispatch_request(server, **message)) {
            const std::string text = mcp::server::encode_response(*reply);
            FUZZ_CHECK(mcp::json::read(text).has_value(), "a reply is not JSON: " + text);
            FUZZ_CHECK(transport.write_message(text).has_value(), "writing a reply failed");
        }
    }
    return 0;
}
