#include "zoredidaruv/src/debugger/dap/native/runtime/watch.hpp"

namespace zoredidaruv::debugger::dap::native::runtime {

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

std::string_view without_ampersand(std::string_view name) {
    return !name.empty() && name.front() == '&' ? name.substr(1) : name;
}

}  // namespace

std::string normalize_variable_name(NameForm form, std::string_view name) {
    switch (form) {
    case NameForm::UpperCase: {
        std::string upper(name);
        for (auto& c : upper) c = ascii_upper(c);
        return upper;
    }
    case NameForm::ClVariable: {
        std::string cl = "&";
        for (char c : without_ampersand(name)) cl += ascii_upper(c);
        return cl;
    }
    case NameForm::AsWritten:
    case NameForm::CIdentity: break;
    }
    return std::string(name);
}

bool names_equal(NameForm form, std::string_view a, std::string_view b) {
    switch (form) {
    case NameForm::UpperCase: return equal_folded(a, b);
    case NameForm::ClVariable: return equal_folded(without_ampersand(a), without_ampersand(b));
    case NameForm::AsWritten:
    case NameForm::CIdentity: break;
    }
    return a == b;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::watch {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_c_name_start(char c) { return is_letter(c) || c == '_'; }
bool is_c_name_char(char c) { return is_c_name_start(c) || is_digit(c); }
bool is_rpg_name_start(char c) { return is_letter(c) || c == '#' || c == '$' || c == '@'; }
bool is_rpg_name_char(char c) { return is_rpg_name_start(c) || is_digit(c) || c == '_'; }

// A name from `at` whose first character `start` takes and the others
// `part`, at most 128 bytes; its end, or 0 for none.
template <class Start, class Part>
std::size_t name_end(std::string_view text, std::size_t at, Start start, Part part) {
    if (at >= text.size() || !start(text[at])) return 0;
    std::size_t end = at + 1;
    while (end < text.size() && part(text[end])) ++end;
    return end - at <= kMaxIdentifierBytes ? end : 0;
}

std::size_t c_name_end(std::string_view text, std::size_t at) {
    return name_end(text, at, is_c_name_start, is_c_name_char);
}
std::size_t rpg_name_end(std::string_view text, std::size_t at) {
    return name_end(text, at, is_rpg_name_start, is_rpg_name_char);
}

// An index from `at` (just after its opening bracket) up to `close`: digits
// without a leading zero, at most 2,147,483,647; the end after `close`, or 0.
std::size_t index_end(std::string_view text, std::size_t at, char close) {
    std::size_t end = at;
    while (end < text.size() && is_digit(text[end])) ++end;
    const auto digits = text.substr(at, end - at);
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) return 0;
    if (end >= text.size() || text[end] != close) return 0;
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value > 2147483647 ? 0 : end + 1;
}

// A head name and 1 to 8 suffixes, each a member (after ".") or an index
// (between `open` and `close`), names read by `name_at`; 1 to 256 bytes.
bool is_path(std::string_view text, std::size_t (*name_at)(std::string_view, std::size_t), char open, char close) {
    if (text.empty() || text.size() > kMaxPathBytes) return false;
    std::size_t at = name_at(text, 0);
    if (at == 0) return false;
    std::size_t suffixes = 0;
    while (at < text.size()) {
        if (++suffixes > kMaxPathSuffixes) return false;
        if (text[at] == '.') at = name_at(text, at + 1);
        else if (text[at] == open) at = index_end(text, at + 1, close);
        else return false;
        if (at == 0) return false;
    }
    return suffixes >= 1;
}

}  // namespace

bool is_native_identifier(std::string_view text) {
    if (!text.empty() && text.front() == '&') text.remove_prefix(1);
    if (text.empty() || text.size() > kMaxIdentifierBytes || is_digit(text.front())) return false;
    for (char c : text)
        if (!is_letter(c) && !is_digit(c) && c != '#' && c != '$' && c != '@' && c != '_') return false;
    return true;
}

bool is_assignment_expression(std::string_view text) { return text.find('=') != std::string_view::npos; }

bool is_valid_watch_expression(std::string_view text) { return is_path(text, c_name_end, '[', ']'); }

bool is_valid_rpg_path(std::string_view text) { return is_path(text, rpg_name_end, '(', ')'); }

}  // namespace zoredidaruv::debugger::dap::native::runtime::watch
