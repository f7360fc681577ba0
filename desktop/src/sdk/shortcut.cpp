#include "desktop/src/sdk/shortcut.hpp"

#include "desktop/src/main/commands.hpp"
#include "desktop/src/sdk/fs.hpp"

#include "base/error.hpp"
#include "base/json/writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace quovanta::sdk::shortcut {

namespace {

// A value of a string key: the escapes every Desktop Entry reader undoes.
std::string escape_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    // A leading space would be taken for the separator's padding.
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

bool reserved(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r': case '\v': case '\f': case '"': case '\'': case '\\': case '>':
        case '<': case '~': case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(':
        case ')': case '`':
            return true;
        default: return false;
    }
}

}  // namespace

std::string shortcut_title(std::string_view title) {
    std::string replaced;
    for (std::size_t at = 0; at < title.size();) {
        const unsigned char c = static_cast<unsigned char>(title[at]);
        // U+0080 to U+009F: C2 80 to C2 9F.
        if (c == 0xc2 && at + 1 < title.size() && static_cast<unsigned char>(title[at + 1]) <= 0x9f &&
            static_cast<unsigned char>(title[at + 1]) >= 0x80) {
            replaced += '_';
            at += 2;
            continue;
        }
        const bool bad = c < 32 || c == 127 || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
        replaced += bad ? '_' : static_cast<char>(c);
        ++at;
    }
    std::string trimmed(commands::trim_unicode_space(replaced));
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
    return trimmed.empty() ? std::string("Platform") : trimmed;
}

std::string quote_exec_argument(std::string_view argument) {
    std::string percent;
    for (char c : argument) {
        if (c == '%') percent += '%';
        percent += c;
    }
    const bool plain = !percent.empty() && std::ranges::none_of(percent, reserved);
    if (plain) return percent;
    std::string out = "\"";
    for (char c : percent) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool representable(std::string_view word) {
    if (!base::json::is_valid_utf8(word)) return false;
    return std::ranges::none_of(word, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7f;
    });
}

std::string exec_value(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line = quote_exec_argument(program);
    for (const auto& argument : arguments) line += " " + quote_exec_argument(argument);
    return escape_value(line);
}

std::string desktop_entry(std::string_view title, const std::filesystem::path& program,
                          const std::vector<std::string>& arguments) {
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    text += "Name=" + escape_value(title) + "\n";
    text += "Comment=" + escape_value("Open " + std::string(title) + " with Quovanta") + "\n";
    text += "Exec=" + exec_value(program.string(), arguments) + "\n";
    if (program.has_parent_path()) text += "Path=" + escape_value(program.parent_path().string()) + "\n";
    text += "Terminal=false\n";
    return text;
}

std::expected<std::string, std::string> create_desktop_shortcut(const std::filesystem::path& desktop_folder,
                                                                std::string_view title,
                                                                const std::filesystem::path& program,
                                                                const std::vector<std::string>& arguments) {
    if (!representable(program.string()))
        return std::unexpected(std::string("could not create shortcut: the program path cannot stand in a launcher"));
    for (const auto& argument : arguments)
        if (!representable(argument))
            return std::unexpected(std::string("could not create shortcut: an argument is not valid UTF-8 or holds a control character"));
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0)
        return std::unexpected("could not create shortcut: io:" + base::IoError::from_errno(errno).display());
    const std::filesystem::path path = desktop_folder / ("Quovanta - " + std::string(title) + ".desktop");
    const std::string text = desktop_entry(title, program, arguments);
    const auto failed = [&](const std::string& detail) -> std::expected<std::string, std::string> {
        return std::unexpected("could not write " + base::json::to_valid_utf8(path.string()) + ": io:" + detail);
    };
    std::error_code made;
    std::filesystem::create_directories(desktop_folder, made);
    if (made) return failed(base::IoError::from_error_code(made).display());
    // A launcher on the desktop runs only when it may be executed.
    const std::filesystem::path temporary = desktop_folder / (".quovanta-" + fs::fresh_uuid() + ".tmp");
    fs::TempFileGuard guard(temporary);
    if (auto written = fs::write_new_file(temporary, text, 0755); !written) return failed(written.error());
    struct stat old {};
    const bool existed = ::lstat(path.c_str(), &old) == 0;
    if (auto published = fs::publish_replacement(temporary, path, existed); !published) return failed(published.error());
    guard.disarm();
    return base::json::to_valid_utf8(path.string());
}

}  // namespace quovanta::sdk::shortcut
