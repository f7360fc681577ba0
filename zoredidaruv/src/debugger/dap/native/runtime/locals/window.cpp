#include "zoredidaruv/src/debugger/dap/native/runtime/locals/window.hpp"

#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"

#include "rudiv/src/qsys/object_description.hpp"

#include "base/bytes.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime::locals {

namespace {

// A signed 32-bit decimal with an optional sign, nothing else.
std::optional<std::int32_t> decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<base::SecureBuffer> encode_window_request(const ArrayWindowRequest& request) {
    const auto& node = request.node;
    base::SecureBuffer payload;
    const auto number = [&](std::uint32_t value) { base::append_u32(payload, value); };
    const auto text = [&](std::string_view value) { return encode_request_string(payload, value); };
    number(static_cast<std::uint32_t>(request.marker));
    number(0);
    number(1);
    if (auto r = text(node.descriptor_text); !r) return std::unexpected(r.error());
    number(node.descriptor_number);
    if (auto r = text(node.name); !r) return std::unexpected(r.error());
    if (auto r = text(node.expression); !r) return std::unexpected(r.error());
    number(node.type_code);
    if (auto r = text(node.value); !r) return std::unexpected(r.error());
    const auto range = std::to_string(request.first) + ".." + std::to_string(request.last);
    if (auto r = text(range); !r) return std::unexpected(r.error());
    number(0);
    return payload;
}

std::optional<std::pair<std::int32_t, std::int32_t>> parse_index_range(std::string_view text) {
    const auto trimmed = rudiv::qsys::trim_unicode_white(text);
    text = trimmed;
    const auto dots = text.find("..");
    if (dots == std::string_view::npos) return std::nullopt;
    auto low = decimal(text.substr(0, dots));
    auto high = decimal(text.substr(dots + 2));
    if (!low || !high) return std::nullopt;
    const auto span = std::int64_t{*high} - *low;
    if (span < 0 || span > 2147483646) return std::nullopt;
    return std::pair{*low, *high};
}

bool window_identity_matches(const ArrayWindowRequest& request, const protocol::VariableNode& node) {
    const auto& asked = request.node;
    if (node.descriptor_text != asked.descriptor_text || node.descriptor_number != asked.descriptor_number ||
        node.name != asked.name || node.expression != asked.expression || node.type_code != asked.type_code)
        return false;
    const auto range = parse_index_range(node.bounds);
    return range && range->first == request.first && range->second == request.last;
}

bool window_elements_complete(const ArrayWindowRequest& request, const protocol::VariableNode& node) {
    const std::int64_t expected = std::int64_t(request.last) - request.first + 1;
    if (expected < 0 || static_cast<std::int64_t>(node.children.size()) != expected) return false;
    // Each element by a hash of its name and expression, sorted once:
    // repeats are neighbours, and numbers sort faster than pairs of texts.
    // Only when two hashes meet are the texts themselves compared.
    std::vector<std::uint64_t> hashes;
    hashes.reserve(node.children.size());
    for (const auto& child : node.children) {
        const std::uint64_t name = std::hash<std::string_view>{}(child.name);
        const std::uint64_t expression = std::hash<std::string_view>{}(child.expression);
        hashes.push_back(name ^ (expression + 0x9E3779B97F4A7C15ull + (name << 6) + (name >> 2)));
    }
    std::sort(hashes.begin(), hashes.end());
    if (std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end()) return true;
    std::vector<std::pair<std::string_view, std::string_view>> seen;
    seen.reserve(node.children.size());
    for (const auto& child : node.children) seen.emplace_back(child.name, child.expression);
    std::sort(seen.begin(), seen.end());
    return std::adjacent_find(seen.begin(), seen.end()) == seen.end();
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints {

bool any_breakpoint_has_column(const boost::json::array* breakpoints) {
    if (!breakpoints) return false;
    for (const auto& b : *breakpoints)
        if (b.is_object() && b.as_object().contains("column")) return true;
    return false;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints
