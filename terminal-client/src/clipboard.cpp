/*
 * Sets the clipboard by building an escape sequence for the terminal or by piping text to a
 * desktop tool, and reads it back through such a tool. The tool is chosen anew on each call from
 * the environment and PATH, and without one copying does nothing and reading gives none.
 */
#include "terminal-client/src/clipboard.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace brenvik {

namespace {

bool on_path(std::string_view tool) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        std::error_code ec;
        // The error_code overload keeps exists() from throwing, so a directory that cannot be
        // examined counts as a miss.
        if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / tool, ec)) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

const char* copy_command() {
    // Wayland is tried first because such sessions often set DISPLAY as well, for X11 programs.
    if (std::getenv("WAYLAND_DISPLAY") && on_path("wl-copy")) return "wl-copy 2>/dev/null";
    if (std::getenv("DISPLAY") && on_path("xclip")) return "xclip -selection clipboard -in 2>/dev/null";
    return nullptr;
}

const char* paste_command() {
    if (std::getenv("WAYLAND_DISPLAY") && on_path("wl-paste")) return "wl-paste --no-newline 2>/dev/null";
    if (std::getenv("DISPLAY") && on_path("xclip")) return "xclip -selection clipboard -out 2>/dev/null";
    return nullptr;
}

}  // namespace

std::string osc52_copy(std::string_view text) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "\x1b]52;c;";
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        // The unsigned char casts stop bytes from 0x80 up being sign-extended over their
        // neighbours. "Man" becomes "TWFu".
        const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    // One byte left over gives two characters and two pads, so "M" becomes "TQ=="; two bytes give
    // three and one.
    if (i + 1 == text.size()) {
        const unsigned v = (unsigned char)text[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == text.size()) {
        const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    out += "\x1b\\";
    return out;
}

void copy_with_tools(std::string_view text) {
    const char* command = copy_command();
    if (!command) return;
    if (FILE* pipe = ::popen(command, "w")) {
        std::fwrite(text.data(), 1, text.size(), pipe);
        ::pclose(pipe);
    }
}

std::optional<std::string> read_clipboard(std::size_t limit) {
    const char* command = paste_command();
    if (!command) return std::nullopt;
    FILE* pipe = ::popen(command, "r");
    if (!pipe) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
        if (n == 0) break;
        // Cuts the last block to fit: with a limit of 5000, a full 4096 bytes leave room for 904.
        text.append(buffer, std::min(n, limit - text.size()));
    }
    const int status = ::pclose(pipe);
    if (status != 0 || text.empty()) return std::nullopt;
    return text;
}

}  // namespace brenvik
