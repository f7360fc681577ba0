#pragma once
// The tool interface both MCP servers share: how a tool describes itself
// (`ToolDescriptor`, `ToolAnnotations`), how it answers (`ToolCallResult`,
// `ToolContent`), and the registry operations over a list of tools.
//
// A tool first decodes its arguments and checks them against the input
// schema it advertises; a failure of either is an error text ("invalid
// arguments for '<tool>': ...") that the server answers as a JSON-RPC error.
// Every failure after that is a result with isError true.
//
// A reply's text stays below kMaxReplyBytes, which stock clients read whole:
// a tool whose answer can be long cuts it to fit (`fitting_prefix`) and says
// how to read the rest; the server answers any other result that would not
// fit with an error result.

#include "product-mcp/src/json/decode.hpp"
#include "product-mcp/src/json/value.hpp"
#include "product-mcp/src/tools/shared/schema_check.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mcp::tools {

struct ToolAnnotations {
    std::optional<std::string> title;
    std::optional<bool> read_only_hint;
    std::optional<bool> destructive_hint;
    std::optional<bool> idempotent_hint;
    std::optional<bool> open_world_hint;
    json::Value to_value() const;
};

struct ToolDescriptor {
    std::string name;
    std::optional<std::string> title;
    std::string description;
    json::Value input_schema;
    std::optional<ToolAnnotations> annotations;
    json::Value to_value() const;
};

// The longest JSON-RPC message a server writes: below 8 MiB.
inline constexpr std::size_t kMaxReplyBytes = (std::size_t(8) << 20) - 1;
// What a tool's text may take of it as a JSON string, leaving room for the
// envelope and a note on what was left out.
inline constexpr std::size_t kMaxTextBytes = kMaxReplyBytes - (std::size_t(64) << 10);

// The length of the longest prefix of `text` (valid UTF-8) that ends at a
// character boundary and whose JSON string literal takes at most `budget`
// bytes; when the cut falls inside the text, it is moved back to just after
// the last line feed of the prefix, if there is one.
std::size_t fitting_prefix(std::string_view text, std::size_t budget);

struct TextContent {
    std::string text;
};
struct NumberContent {
    std::int64_t value;
};
using ToolContent = std::variant<TextContent, NumberContent>;

struct ToolCallResult {
    std::vector<ToolContent> content;
    bool is_error = false;
    json::Value to_value() const;
};

ToolCallResult tool_text_result(std::string text);
ToolCallResult tool_error_result(std::string text);

using CallOutcome = std::expected<ToolCallResult, std::string>;

// A client's cancellation of the tool call that is running (its
// notifications/cancelled). A tool that waits may register a handler, which
// runs on the reading thread when the cancellation comes (at once when it came
// already); the registration ends with the returned guard.
class CallCancellation {
public:
    void request();
    bool requested() const;

    class Registration {
    public:
        explicit Registration(CallCancellation* owner) : owner_(owner) {}
        Registration(Registration&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

    private:
        CallCancellation* owner_;
    };
    [[nodiscard]] Registration on_cancel(std::function<void()> handler);

private:
    mutable std::mutex mutex_;
    bool requested_ = false;
    std::function<void()> handler_;
};

// The cancellation of the call running on this thread, or null.
CallCancellation* current_cancellation();

// Makes `c` the current cancellation of this thread while it lives.
class ScopedCancellation {
public:
    explicit ScopedCancellation(CallCancellation* c);
    ~ScopedCancellation();

private:
    CallCancellation* previous_;
};

class McpTool {
public:
    virtual ~McpTool() = default;
    virtual std::string_view name() const = 0;
    virtual ToolDescriptor definition() const = 0;
    virtual CallOutcome call(json::Value arguments) const = 0;
};

using ToolList = std::vector<std::unique_ptr<McpTool>>;
// Builds a fresh list of the server's tools, in registry order.
using ToolFactory = std::function<ToolList()>;

std::vector<ToolDescriptor> list_definitions(const ToolFactory& all_tools);
// The first tool whose name equals `name` byte for byte; "unknown tool: <name>" when none.
CallOutcome call_tool(const ToolFactory& all_tools, std::string_view name, json::Value arguments);

// A tool made of a name, a descriptor, an argument reader and a handler.
template <typename Args>
class RecordTool final : public McpTool {
public:
    using Decoder = std::function<json::DecodeResult(const json::Value&, Args&)>;
    using Handler = std::function<ToolCallResult(Args)>;

    RecordTool(std::string_view name, std::function<ToolDescriptor()> definition, Decoder decode, Handler handler)
        : name_(name), definition_(std::move(definition)), decode_(std::move(decode)), handler_(std::move(handler)) {}

    std::string_view name() const override { return name_; }
    ToolDescriptor definition() const override { return definition_(); }
    CallOutcome call(json::Value arguments) const override {
        Args args{};
        auto err = decode_(arguments, args);
        if (!err) err = shared::check_against_schema(definition_().input_schema, arguments);
        if (err) return std::unexpected("invalid arguments for '" + std::string(name_) + "': " + *err);
        return handler_(std::move(args));
    }

private:
    std::string_view name_;
    std::function<ToolDescriptor()> definition_;
    Decoder decode_;
    Handler handler_;
};

template <typename Args>
std::unique_ptr<McpTool> make_tool(std::string_view name, std::function<ToolDescriptor()> definition,
                                   typename RecordTool<Args>::Decoder decode,
                                   typename RecordTool<Args>::Handler handler) {
    return std::make_unique<RecordTool<Args>>(name, std::move(definition), std::move(decode), std::move(handler));
}

}  // namespace mcp::tools
