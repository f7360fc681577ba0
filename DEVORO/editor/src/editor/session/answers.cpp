/*
 * Builds the plain refusal object and turns a fixed-width job identity into slash-separated text.
 * The identity is checked whole, so a caller gets a full job name or none.
 */
#include "DEVORO/editor/src/editor/session/answers.hpp"

namespace devoro::editor::session {
namespace {

// Strips trailing padding only; a leading or inner blank stays and makes is_name refuse the part.
std::string_view trim_right_blanks(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

bool is_name(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' ||
                        c == '$' || c == '@' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

boost::json::object error_answer(std::string_view code) { return boost::json::object{{"ok", false}, {"code", code}}; }

std::optional<std::string> server_job_text(std::string_view identity) {
    if (identity.size() != 26) return std::nullopt;
    for (const char c : identity) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    // Bytes 0-9 hold the name, 10-19 the user and 20-25 the number: "QZDASOINITQUSER     123456"
    // becomes "123456/QUSER/QZDASOINIT".
    const std::string_view name = trim_right_blanks(identity.substr(0, 10));
    const std::string_view user = trim_right_blanks(identity.substr(10, 10));
    const std::string_view number = identity.substr(20, 6);
    for (const char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    if (!is_name(name) || !is_name(user)) return std::nullopt;
    return std::string(number) + "/" + std::string(user) + "/" + std::string(name);
}

}  // namespace devoro::editor::session
