#include "rudiv/src/qsys/native_path.hpp"

#include <vector>

namespace rudiv::qsys {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string native_path_for(std::string_view path) {
    std::string p(path);
    for (auto& c : p)
        if (c == '\\') c = '/';
    if (p.empty() || p.front() != '/') return std::string(path);
    std::vector<std::string> parts;
    std::size_t at = 1;
    while (at <= p.size()) {
        const auto slash = p.find('/', at);
        const auto end = slash == std::string::npos ? p.size() : slash;
        parts.emplace_back(p.substr(at, end - at));
        at = end + 1;
    }
    if (parts.empty() || !(iequals(parts[0], "QSYS") || iequals(parts[0], "QSYS.LIB"))) return std::string(path);
    bool changed = false;
    if (iequals(parts[0], "QSYS")) {
        parts[0] = "QSYS.LIB";
        changed = true;
    }
    const char* extensions[] = {".LIB", ".FILE"};
    for (std::size_t i = 1; i < parts.size() && i <= 2; ++i) {
        if (parts[i].empty() || parts[i].find('.') != std::string::npos) continue;
        parts[i] += extensions[i - 1];
        changed = true;
    }
    if (!changed) return std::string(path);
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out;
}

}  // namespace rudiv::qsys
