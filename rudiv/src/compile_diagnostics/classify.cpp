#include "rudiv/src/compile_diagnostics/classify.hpp"

#include <array>
#include <cctype>
#include <set>

namespace rudiv::compile_diagnostics {
namespace {

constexpr std::array<std::string_view, 17> kCommands = {
    "CRTRPGMOD", "CRTBNDRPG", "CRTCLMOD",  "CRTBNDCL",  "CRTCLPGM",   "CRTCBLMOD", "CRTBNDCBL",  "CRTCBLPGM", "CRTCMOD",
    "CRTBNDC",   "CRTCPPMOD", "CRTBNDCPP", "CRTRPGPGM", "CRTSQLRPGI", "CRTSQLCI",  "CRTSQLCPPI", "CRTSQLCBLI"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

// A system name: 1-10 of A-Z, 0-9, $, #, @, _ and '.', not starting with a digit or '.'.
bool native_name(std::string_view s) {
    if (s.empty() || s.size() > 10) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' || c == '#' || c == '@';
        const bool other = (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!letter && !(i > 0 && other)) return false;
    }
    return true;
}

bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

CompileCommandKind classify_compile_command(std::string_view command) {
    std::size_t at = 0;
    while (at < command.size() && is_space(command[at])) ++at;
    std::size_t end = at;
    while (end < command.size() && !is_space(command[end])) ++end;
    std::string_view word = command.substr(at, end - at);
    if (word.size() >= 16) return CompileCommandKind::None;
    if (auto slash = word.find('/'); slash != std::string_view::npos) {
        if (!iequals(word.substr(0, slash), "QSYS")) return CompileCommandKind::None;
        word = word.substr(slash + 1);
    }
    const auto name = upper(word);
    for (std::size_t i = 0; i < kCommands.size(); ++i)
        if (kCommands[i] == name) return static_cast<CompileCommandKind>(i);
    return CompileCommandKind::None;
}

std::vector<std::string> split_crlf_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0, at = 0;
    while (at < text.size()) {
        if (text[at] == '\r' || text[at] == '\n') {
            lines.emplace_back(text.substr(start, at - start));
            if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
            start = ++at;
        } else {
            ++at;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

bool line_numbering_unprovable(std::string_view source) {
    if (source.size() > 262144) return true;
    if (source.find('\0') != std::string_view::npos) return true;
    for (std::size_t i = 0; i + 2 < source.size(); ++i)
        if (source[i] == '?' && source[i + 1] == '?' &&
            std::string_view("=(/)'<!>-").find(source[i + 2]) != std::string_view::npos)
            return true;
    // Join backslash-newline splices; skip a byte-order mark.
    std::string s;
    s.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\\' && i + 1 < source.size() && source[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (source[i] == '\\' && i + 2 < source.size() && source[i + 1] == '\r' && source[i + 2] == '\n') {
            i += 2;
            continue;
        }
        s += source[i];
    }
    std::size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    bool line_start = true;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n') {
            line_start = true;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const auto close = s.find("*/", i + 2);
            i = close == std::string::npos ? s.size() : close + 2;
            continue;
        }
        if (line_start) {
            line_start = false;
            if (c == '%' && i + 1 < s.size() && (s[i + 1] == ':' || s[i + 1] == '%')) return true;
            if (c == '#') {
                std::size_t j = i + 1;
                while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
                if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) return true;
                if (s.compare(j, 4, "line") == 0 && (j + 4 >= s.size() || !is_ident_char(s[j + 4]))) return true;
                i = j;
                continue;
            }
        }
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != c && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
            if (j >= s.size() || s[j] != c) return true;
            i = j + 1;
            continue;
        }
        if (is_ident_char(c)) {
            std::size_t j = i;
            while (j < s.size() && is_ident_char(s[j])) ++j;
            const auto ident = std::string_view(s).substr(i, j - i);
            if (j < s.size() && s[j] == '"' &&
                (ident == "R" || ident == "LR" || ident == "uR" || ident == "UR" || ident == "u8R"))
                return true;
            // Prefixed literals (L"..", u8'..') are scanned as literals next.
            i = j;
            continue;
        }
        ++i;
    }
    return false;
}

namespace {

struct Parameter {
    std::string keyword;
    std::string value;
};

// KEYWORD(value) parameters after the command word; false on any other form.
bool parse_parameters(std::string_view text, std::vector<Parameter>& out) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    while (i < text.size() && !is_space(text[i])) ++i;  // command word
    while (true) {
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size()) return true;
        std::size_t k = i;
        while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])))) ++k;
        if (k == i || k >= text.size() || text[k] != '(') return false;
        Parameter p{upper(text.substr(i, k - i)), {}};
        int depth = 0;
        std::size_t j = k;
        bool quoted = false;
        for (; j < text.size(); ++j) {
            const char c = text[j];
            if (quoted) {
                if (c == '\'') {
                    if (j + 1 < text.size() && text[j + 1] == '\'') ++j;
                    else quoted = false;
                }
                continue;
            }
            if (c == '\'') quoted = true;
            else if (c == '(') {
                if (++depth > 64) return false;
            } else if (c == ')') {
                if (--depth == 0) break;
            }
        }
        if (j >= text.size() || quoted) return false;
        p.value = std::string(text.substr(k + 1, j - k - 1));
        out.push_back(std::move(p));
        i = j + 1;
        if (i < text.size() && !is_space(text[i])) return false;
    }
}

std::string trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

bool command_names_member(CompileCommandKind kind, std::string_view command, const MemberIdentity& member) {
    using K = CompileCommandKind;
    if (kind != K::CrtCMod && kind != K::CrtBndC && kind != K::CrtCppMod && kind != K::CrtBndCpp) return false;
    if (command.size() > 65536 || command.find(';') != std::string_view::npos) return false;
    for (char c : command)
        if ((static_cast<unsigned char>(c) < 0x20 || c == 0x7F) && !is_space(c)) return false;
    if (classify_compile_command(command) != kind) return false;
    if (!native_name(member.library) || !native_name(member.file)) return false;
    std::vector<Parameter> params;
    if (!parse_parameters(command, params)) return false;
    static const std::set<std::string> common = {
        "SRCFILE",   "SRCMBR",  "SRCSTMF",   "TEXT",     "OUTPUT",    "OPTION",    "CHECKOUT",  "OPTIMIZE",   "INLINE",
        "MODCRTOPT", "DBGVIEW", "DBGENCKEY", "DEFINE",   "LANGLVL",   "ALIAS",     "SYSIFCOPT", "LOCALETYPE", "FLAG",
        "MSGLMT",    "REPLACE", "USRPRF",    "AUT",      "TGTRLS",    "ENBPFRCOL", "PFROPT",    "STGMDL",     "DTAMDL",
        "TERASPACE", "MARGINS", "SEQCOL",    "PPGENOPT", "PPSRCFILE", "PPSRCMBR",  "PPSRCSTMF", "INCDIR",     "CSOPT",
        "LICOPT",    "DFTCHAR", "TGTCCSID",  "TEMPLATE", "TMPLREG",   "WEAKTMPL",  "ENUM",      "PACKSTRUCT", "MAKEDEP",
        "PRFDTA",    "ACTGRP",  "BNDSRVPGM", "BNDDIR",   "DECFLTRND", "CONVERT"};
    const bool module = kind == K::CrtCMod || kind == K::CrtCppMod;
    std::set<std::string> seen;
    const Parameter* srcmbr = nullptr;
    const Parameter* srcfile = nullptr;
    for (const auto& p : params) {
        const bool known = common.contains(p.keyword) || (module ? p.keyword == "MODULE" : p.keyword == "PGM");
        if (!known || !seen.insert(p.keyword).second) return false;
        if (p.keyword == "SRCMBR") srcmbr = &p;
        if (p.keyword == "SRCFILE") srcfile = &p;
    }
    if (!srcmbr || !srcfile) return false;
    return iequals(trim(srcmbr->value), member.member) &&
           iequals(trim(srcfile->value), member.library + "/" + member.file);
}

}  // namespace rudiv::compile_diagnostics

namespace rudiv::one_shot {

std::string member_native_path(const MemberIdentity& member) {
    return "/QSYS.LIB/" + member.library + ".LIB/" + member.file + ".FILE/" + member.member + ".MBR";
}

}  // namespace rudiv::one_shot
