/*
 * Decodes one identity field of a job and tests names against the rules of several languages. The
 * public name checks hand a length range, a first-character rule and a rule for the remaining
 * characters to name_of, which does the matching. Nothing here keeps state between calls.
 */
#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/watch.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <algorithm>

namespace zoredidaruv::debugger::dap::native::encoding {

bool is_supported_ccsid(std::uint16_t ccsid) {
    return std::find(kSupportedCcsids.begin(), kSupportedCcsids.end(), ccsid) != kSupportedCcsids.end();
}

Result<std::string> decode_jobi0400_identity(std::span<const std::uint8_t> receiver, std::size_t start,
                                             std::size_t end, std::uint16_t ccsid) {
    // The length is an unsigned difference, so an `end` below `start` would wrap to a huge count
    // instead of failing.
    auto text = zezuz::ccsid::decode(receiver.subspan(start, end - start), ccsid);
    if (!text) return std::unexpected(protocol_error("invalid JOBI0400 target identity"));
    // Padding goes from the end only: "QUSER     " gives "QUSER", and a field of blanks gives an
    // empty string, not an error.
    while (!text->empty() && (text->back() == ' ' || text->back() == '\t' || text->back() == '\n' ||
                              text->back() == '\r' || text->back() == '\f' || text->back() == '\v'))
        text->pop_back();
    return std::move(*text);
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_national(char c) { return c == '#' || c == '$' || c == '@'; }

// `first` for the first byte, `rest` for the others, `min` to `max` bytes.
template <class First, class Rest>
bool name_of(std::string_view name, std::size_t min, std::size_t max, First first, Rest rest) {
    // The size test runs first; with `min` at least 1, as each caller passes, front() is not
    // reached for an empty name.
    if (name.size() < min || name.size() > max || !first(name.front())) return false;
    for (std::size_t i = 1; i < name.size(); ++i)
        if (!rest(name[i])) return false;
    return true;
}

bool symbolic_start(char c) { return is_ascii_letter(c) || is_national(c) || c == '_'; }
bool symbolic_char(char c) { return symbolic_start(c) || is_ascii_digit(c); }
bool cpp_start(char c) { return is_ascii_letter(c) || c == '_'; }
bool cpp_char(char c) { return cpp_start(c) || is_ascii_digit(c); }
// Unlike symbolic_start this leaves out "_", so "_A" is an RPG name but not a plain one.
bool plain_start(char c) { return is_ascii_letter(c) || is_national(c); }

}  // namespace

bool is_language_name(AssignmentLanguage language, std::string_view name) {
    switch (language) {
    case AssignmentLanguage::Cpp: return name_of(name, 1, 128, cpp_start, cpp_char);
    case AssignmentLanguage::Rpg: return name_of(name, 1, 128, symbolic_start, symbolic_char);
    case AssignmentLanguage::Cl:
        // The "&" is not counted in the 128, so the whole text may have 129 bytes; "&" alone is
        // refused.
        return name.size() >= 2 && name.front() == '&' && name_of(name.substr(1), 1, 128, symbolic_start, symbolic_char);
    case AssignmentLanguage::C:
        return name_of(name, 1, 128, cpp_start, cpp_char) || runtime::watch::is_valid_watch_expression(name);
    }
    return false;
}

bool is_cl_variable_name(std::string_view name) {
    // One "&" at most is dropped: "&&A" still starts with "&" afterwards and fails plain_start.
    if (!name.empty() && name.front() == '&') name.remove_prefix(1);
    return name_of(name, 1, 10, plain_start, symbolic_char);
}

bool is_plain_name(std::string_view name) { return name_of(name, 1, 128, plain_start, symbolic_char); }

}  // namespace zoredidaruv::debugger::dap::native::encoding
