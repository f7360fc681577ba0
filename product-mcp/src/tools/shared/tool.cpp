#include "product-mcp/src/tools/shared/tool.hpp"

#include "base/json/writer.hpp"

namespace mcp::tools {

json::Value ToolAnnotations::to_value() const {
    json::Object o;
    if (title) o.set("title", *title);
    if (read_only_hint) o.set("readOnlyHint", *read_only_hint);
    if (destructive_hint) o.set("destructiveHint", *destructive_hint);
    if (idempotent_hint) o.set("idempotentHint", *idempotent_hint);
    if (open_world_hint) o.set("openWorldHint", *open_world_hint);
    return o;
}

json::Value ToolDescriptor::to_value() const {
    json::Object o;
    o.set("name", name);
    if (title) o.set("title", *title);
    o.set("description", description);
    o.set("inputSchema", input_schema);
    if (annotations) o.set("annotations", annotations->to_value());
    return o;
}

json::Value ToolCallResult::to_value() const {
    json::Array items;
    for (const auto& c : content) {
        json::Object item;
        if (const auto* t = std::get_if<TextContent>(&c)) {
            item.set("type", "text");
            item.set("text", t->text);
        } else {
            item.set("type", "number");
            item.set("value", std::get<NumberContent>(c).value);
        }
        items.push_back(std::move(item));
    }
    json::Object o;
    o.set("content", std::move(items));
    o.set("isError", is_error);
    return o;
}

void CallCancellation::request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (handler_) handler_();
}

bool CallCancellation::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

CallCancellation::Registration CallCancellation::on_cancel(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (requested_) handler();
    handler_ = std::move(handler);
    return Registration(this);
}

CallCancellation::Registration::~Registration() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->handler_ = nullptr;
}

namespace {
thread_local CallCancellation* current = nullptr;
}

CallCancellation* current_cancellation() { return current; }

ScopedCancellation::ScopedCancellation(CallCancellation* c) : previous_(current) { current = c; }
ScopedCancellation::~ScopedCancellation() { current = previous_; }

std::size_t fitting_prefix(std::string_view text, std::size_t budget) {
    // The literal holds two quotes; each byte of the text takes one to six.
    if (budget < 2) return 0;
    std::size_t cut = std::min(text.size(), budget - 2);
    for (;;) {
        while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        const auto size = base::json::written_string_size(text.substr(0, cut));
        if (size <= budget) break;
        // Shrunk in proportion to what the escapes added, and a little more,
        // so that a few passes find a prefix that fits.
        const auto scaled = static_cast<std::size_t>(static_cast<double>(cut) * static_cast<double>(budget) /
                                                     static_cast<double>(size) * 0.99);
        cut = std::min(scaled, cut - 1);
    }
    if (cut < text.size())
        if (const auto line_end = text.substr(0, cut).rfind('\n'); line_end != std::string_view::npos)
            cut = line_end + 1;
    return cut;
}

ToolCallResult tool_text_result(std::string text) { return ToolCallResult{{TextContent{std::move(text)}}, false}; }
ToolCallResult tool_error_result(std::string text) { return ToolCallResult{{TextContent{std::move(text)}}, true}; }

std::vector<ToolDescriptor> list_definitions(const ToolFactory& all_tools) {
    std::vector<ToolDescriptor> out;
    for (const auto& tool : all_tools()) out.push_back(tool->definition());
    return out;
}

CallOutcome call_tool(const ToolFactory& all_tools, std::string_view name, json::Value arguments) {
    for (const auto& tool : all_tools()) {
        if (tool->name() == name) return tool->call(std::move(arguments));
    }
    return std::unexpected("unknown tool: " + std::string(name));
}

}  // namespace mcp::tools
