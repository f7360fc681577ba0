#include "rudiv/src/compile_diagnostics/classify.hpp"

#include <array>
#include <cctype>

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

}  // namespace

CompileCommandKind classify_compile_command(std::string_view command) {
    std::size_t at = 0;
    while (at < command.size() && is_space(command[at])) ++at;
    std::size_t end = at;
    while (end < command.size() && !is_space(command[end])) ++end;
    std::string_view word = command.substr(at, end - at);
    if (word.size() >= 16) return CompileCommandKind::None;
    if (auto slash = word.find('/'); slash != std::string_view::npos) {
        if (!ascii_iequals(word.substr(0, slash), "QSYS")) return CompileCommandKind::None;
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

bool is_native_name(std::string_view s) {
    if (s.empty() || s.size() > 10) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool first = (c >= 'A' && c <= 'Z') || c == '#' || c == '$' || c == '@' || c == '_';
        if (!first && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool MemberIdentity::is_native() const {
    return is_native_name(library) && is_native_name(file) && is_native_name(member);
}

std::string MemberIdentity::display() const { return library + "/" + file + "(" + member + ")"; }

}  // namespace rudiv::compile_diagnostics

namespace rudiv::one_shot {

std::string member_native_path(const MemberIdentity& member) {
    return "/QSYS.LIB/" + member.library + ".LIB/" + member.file + ".FILE/" + member.member + ".MBR";
}

}  // namespace rudiv::one_shot
