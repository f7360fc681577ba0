#include "zoredidaruv/src/debugger/dap/native/runtime/locals/window.hpp"

#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"

#include "rudiv/src/qsys/object_description.hpp"

#include "base/bytes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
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

// A hash of a short text, eight bytes at a time: names and expressions of
// window elements ("ARR(1)", "ARR(2)", ...) are a few bytes each.
std::uint64_t element_text_hash(std::string_view text) {
    constexpr std::uint64_t kMultiplier = 0xFF51AFD7ED558CCDull;
    std::uint64_t hash = 0xC4CEB9FE1A85EC53ull ^ text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        hash = (hash ^ word) * kMultiplier;
        hash ^= hash >> 32;
    }
    std::uint64_t tail = 0;
    for (; i < text.size(); ++i) tail = (tail << 8) | static_cast<unsigned char>(text[i]);
    hash = (hash ^ tail) * kMultiplier;
    return hash ^ (hash >> 29);
}

// Whether the elements are named by the indexes from `first` on, in order,
// in parentheses or (C) brackets: "(1)", "(2)", ... or "[0]", "[1]", ...
// The expected name is kept as text and its last digit advanced in place,
// written anew only where a digit carries or the index is not positive.
// `count` names: `opening` the first one's first character, and
// `equals(i, name, size)` whether the i-th is the first `size` of the 16
// bytes at `name`.
template <class Equals>
bool names_are_the_indexes(std::int32_t first, std::size_t count, char open, Equals equals) {
    if (count == 0) return true;
    const char close = open == '(' ? ')' : open == '[' ? ']' : '\0';
    if (close == '\0') return false;
    // At least 16 bytes, as NodeText::equals_short reads them.
    char name[24]{};
    name[0] = open;
    std::int64_t index = first;
    std::size_t size = 0;
    const auto write = [&] {
        auto* end = std::to_chars(name + 1, name + sizeof name - 1, index).ptr;
        *end++ = close;
        size = static_cast<std::size_t>(end - name);
    };
    write();
    for (std::size_t i = 0; i < count; ++i) {
        if (!equals(i, name, size)) return false;
        ++index;
        if (index > 0 && name[size - 2] != '9') ++name[size - 2];
        else write();
    }
    return true;
}

bool names_are_the_indexes(std::int32_t first, const std::vector<protocol::VariableNode>& elements) {
    if (elements.empty()) return true;
    const auto& opening = elements.front().name;
    // An index name is at most 13 bytes ("(-2147483648)"): a text kept in
    // the node, compared as two words.
    return names_are_the_indexes(first, elements.size(), opening.empty() ? '\0' : opening.front(),
                                 [&](std::size_t i, const char* name, std::size_t size) {
                                     return elements[i].name.equals_short(name, size);
                                 });
}

}  // namespace

Result<base::SecureBuffer> encode_window_request(const ArrayWindowRequest& request) {
    const auto& node = request.node;
    const auto range = std::to_string(request.first) + ".." + std::to_string(request.last);
    // Room for the whole payload when its texts are ASCII (two bytes a
    // character): one block instead of one for each growth, each of which
    // would be wiped and freed again.
    base::SecureBuffer payload;
    payload.reserve(4 * 11 + 2 * (node.descriptor_text.size() + node.name.size() + node.expression.size() +
                                  node.value.size() + range.size()));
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

bool packed_window_accepted(const ArrayWindowRequest& request, const protocol::VariablesEvent& event) {
    if (!event.packed || event.nodes.size() != 1 || event.message || event.number1 != 1 || event.number2 != 0 ||
        !window_identity_matches(request, event.nodes.front()))
        return false;
    const auto& packed = *event.packed;
    const std::int64_t expected = std::int64_t(request.last) - request.first + 1;
    if (static_cast<std::int64_t>(packed.size()) != expected) return false;
    const auto opening = packed.name(packed[0]);
    return names_are_the_indexes(request.first, packed.size(), opening.empty() ? '\0' : opening.front(),
                                 [&](std::size_t i, const char* name, std::size_t size) {
                                     const auto& leaf = packed[i];
                                     if (leaf.name_length != size) return false;
                                     const char* at = packed.chars() + leaf.at;
#if defined(__SSE2__)
                                     // Sixteen bytes compared at once (sixteen are readable from
                                     // any text's start), masked to the length.
                                     const __m128i mine = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
                                     const __m128i theirs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name));
                                     const auto same =
                                         static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(mine, theirs)));
                                     const unsigned wanted = (1u << size) - 1;
                                     return (same & wanted) == wanted;
#else
                                     return std::memcmp(at, name, size) == 0;
#endif
                                 });
}

bool window_elements_complete(const ArrayWindowRequest& request, const protocol::VariableNode& node) {
    const std::int64_t expected = std::int64_t(request.last) - request.first + 1;
    if (expected < 0 || static_cast<std::int64_t>(node.children.size()) != expected) return false;
    // Elements named by their indexes in order, as the host names them,
    // have distinct names and so no repeat.
    if (names_are_the_indexes(request.first, node.children)) return true;
    // Each element by a hash of its name and expression, put into an open
    // table twice the window's size: a repeated element meets its own hash.
    // Only when two hashes meet are the texts themselves compared.
    const auto& children = node.children;
    std::size_t slots = 16;
    while (slots < 2 * children.size()) slots *= 2;
    std::vector<std::uint64_t> table(slots);
    bool hashes_meet = false;
    for (std::size_t i = 0; !hashes_meet && i < children.size(); ++i) {
        const std::uint64_t name = element_text_hash(children[i].name);
        std::uint64_t hash =
            name ^ (element_text_hash(children[i].expression) + 0x9E3779B97F4A7C15ull + (name << 6) + (name >> 2));
        // 0 marks a free slot.
        hash += hash == 0;
        for (std::size_t at = hash & (slots - 1);; at = (at + 1) & (slots - 1)) {
            if (table[at] == 0) {
                table[at] = hash;
                break;
            }
            if (table[at] == hash) {
                hashes_meet = true;
                break;
            }
        }
    }
    if (!hashes_meet) return true;
    std::vector<std::pair<std::string_view, std::string_view>> seen;
    seen.reserve(children.size());
    for (const auto& child : children) seen.emplace_back(child.name, child.expression);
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
