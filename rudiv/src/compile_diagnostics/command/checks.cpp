#include "rudiv/src/compile_diagnostics/command/checks.hpp"

#include <array>
#include <optional>

namespace rudiv::compile_diagnostics::command {
namespace {

constexpr std::size_t kMaxCommandBytes = 65536;
constexpr std::size_t kMaxSourceBytes = 262144;
constexpr int kMaxValueDepth = 64;

constexpr std::array<std::string_view, 31> kKeywords = {
    "MODULE", "PGM",      "SRCFILE",   "SRCMBR",    "OPTION",     "OUTPUT", "REPLACE",   "DBGVIEW",
    "DEFINE", "BNDDIR",   "BNDSRVPGM", "DFTACTGRP", "ACTGRP",     "STGMDL", "INCDIR",    "TGTRLS",
    "TEXT",   "OPTIMIZE", "TGTCCSID",  "LANGLVL",   "LOCALETYPE", "FLAG",   "TERASPACE", "PACKSTRUCT",
    "RTBND",  "AUT",      "USRPRF",    "ENBPFRCOL", "INLINE",     "ENUM",   "SYSIFCOPT"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool has_refused_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ';') return true;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// The end of a parenthesised value that starts after the opening parenthesis
// at `at`: the index of its closing parenthesis, or nothing.
std::optional<std::size_t> value_end(std::string_view text, std::size_t at) {
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\'') {
                if (i + 1 < text.size() && text[i + 1] == '\'') ++i;
                else quoted = false;
            }
        } else if (c == '\'') {
            quoted = true;
        } else if (c == '(') {
            if (++depth > kMaxValueDepth) return std::nullopt;
        } else if (c == ')') {
            if (depth == 0) return i;
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

bool proves_member_compile(CompilerKind kind, std::string_view command, const MemberIdentity& member) {
    if (!is_c_compiler(kind) || command.size() > kMaxCommandBytes || !member.is_native()) return false;
    if (has_refused_character(command) || classify_compile_command(command) != kind) return false;
    const std::string_view object_keyword =
        kind == CompilerKind::CrtCMod || kind == CompilerKind::CrtCppMod ? "MODULE" : "PGM";
    std::size_t i = 0;
    while (i < command.size() && is_space(command[i])) ++i;
    while (i < command.size() && !is_space(command[i])) ++i;
    std::array<bool, kKeywords.size()> seen{};
    bool file_matched = false, member_matched = false;
    while (true) {
        while (i < command.size() && is_space(command[i])) ++i;
        if (i == command.size()) return file_matched && member_matched;
        const auto start = i;
        while (i < command.size() && is_letter(command[i])) ++i;
        const auto keyword = command.substr(start, i - start);
        std::size_t index = kKeywords.size();
        for (std::size_t k = 0; k < kKeywords.size(); ++k)
            if (ascii_iequals(keyword, kKeywords[k])) index = k;
        if (index == kKeywords.size() || seen[index]) return false;
        seen[index] = true;
        if ((kKeywords[index] == "MODULE" || kKeywords[index] == "PGM") && kKeywords[index] != object_keyword)
            return false;
        while (i < command.size() && is_space(command[i])) ++i;
        if (i == command.size() || command[i] != '(') return false;
        const auto close = value_end(command, i);
        if (!close) return false;
        const auto value = trim(command.substr(i + 1, *close - i - 1));
        if (value.empty()) return false;
        if (kKeywords[index] == "SRCMBR") {
            if (!ascii_iequals(value, member.member)) return false;
            member_matched = true;
        } else if (kKeywords[index] == "SRCFILE") {
            const auto slash = value.find('/');
            if (slash == std::string_view::npos || !ascii_iequals(value.substr(0, slash), member.library) ||
                !ascii_iequals(value.substr(slash + 1), member.file))
                return false;
            file_matched = true;
        }
        i = *close + 1;
        if (i < command.size() && !is_space(command[i])) return false;
    }
}

bool has_unsupported_c_source(std::string_view source) {
    if (source.size() > kMaxSourceBytes || source.find('\0') != std::string_view::npos) return true;
    for (std::size_t i = 0; i + 2 < source.size(); ++i)
        if (source[i] == '?' && source[i + 1] == '?' &&
            std::string_view("=(/)'<!>-").find(source[i + 2]) != std::string_view::npos)
            return true;
    std::string s;
    s.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\\' && i + 1 < source.size() && (source[i + 1] == '\n' || source[i + 1] == '\r')) {
            i += source[i + 1] == '\r' && i + 2 < source.size() && source[i + 2] == '\n' ? 2 : 1;
            continue;
        }
        s += source[i];
    }
    std::size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    bool line_start = true, directive = false;
    const auto ident = [](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; };
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n' || c == '\r') {
            line_start = true;
            directive = false;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\f') {
            ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const auto close = s.find("*/", i + 2);
            if (close == std::string::npos) return true;
            if (s.find_first_of("\r\n", i + 2) < close) {
                line_start = true;
                directive = false;
            }
            i = close + 2;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
        } else if (line_start && c == '%' && i + 1 < s.size() && (s[i + 1] == '%' || s[i + 1] == ':')) {
            return true;
        } else if (line_start && c == '#') {
            directive = true;
            line_start = false;
            ++i;
        } else if (directive && c >= '0' && c <= '9') {
            return true;
        } else if (is_letter(c) || c == '_') {
            const auto start = i;
            while (i < s.size() && ident(s[i])) ++i;
            const auto word = std::string_view(s).substr(start, i - start);
            if (directive && word == "line") return true;
            if (i < s.size() && s[i] == '"' &&
                (word == "R" || word == "LR" || word == "UR" || word == "uR" || word == "u8R"))
                return true;
            directive = false;
            line_start = false;
        } else if (c == '"' || c == '\'') {
            for (++i;; ++i) {
                if (i >= s.size() || s[i] == '\n' || s[i] == '\r') return true;
                if (s[i] == '\\') ++i;
                else if (s[i] == c) break;
            }
            ++i;
            directive = false;
            line_start = false;
        } else {
            directive = false;
            line_start = false;
            ++i;
        }
    }
    return false;
}

}  // namespace rudiv::compile_diagnostics::command
