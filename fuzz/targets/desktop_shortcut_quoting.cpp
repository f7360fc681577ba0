// A launcher's Exec line made of any program and arguments (the input split
// at NUL bytes): read back as a Desktop Entry reader does it (the value's
// escapes undone, then the quoting, then "%%"), it gives exactly the words
// that went in, and the line holds no bare "%" field code, no line break
// and no control character that would end or bend the key. Titles keep
// none of the characters a file name cannot hold.

#include "desktop/src/sdk/shortcut.hpp"
#include "fuzz/support/check.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

// The string value's escapes: \s \n \t \r \\.
std::optional<std::string> unescape_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

// The words of the unescaped line: spaces separate, "..." quotes with
// \" \` \$ \\ inside, "%%" is a "%" and any other "%" is a field code.
std::optional<std::vector<std::string>> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        const bool quoted = line[i] == '"';
        if (quoted) ++i;
        for (;;) {
            if (i == line.size()) {
                if (quoted) return std::nullopt;
                break;
            }
            const char c = line[i];
            if (!quoted && c == ' ') break;
            if (quoted && c == '"') {
                ++i;
                if (i < line.size() && line[i] != ' ') return std::nullopt;
                break;
            }
            if (quoted && c == '\\') {
                if (i + 1 == line.size()) return std::nullopt;
                const char next = line[i + 1];
                if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
                word += next;
                i += 2;
                continue;
            }
            if (c == '%') {
                if (i + 1 == line.size() || line[i + 1] != '%') return std::nullopt;
                word += '%';
                i += 2;
                continue;
            }
            word += c;
            ++i;
        }
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
            words.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    const std::string program = words.front();
    const std::vector<std::string> arguments(words.begin() + 1, words.end());
    const std::string title = quovanta::sdk::shortcut::shortcut_title(text);
    FUZZ_CHECK(!title.empty(), "an empty title");
    for (char c : title) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte >= 0x20 && byte != 0x7f && std::string_view("\"*/:<>?\\|").find(c) == std::string_view::npos,
                   "a title with a character a file name cannot hold");
    }
    FUZZ_CHECK(title.back() != '.' && title.back() != ' ', "a title ending in a dot or a space");
    bool fits = true;
    for (const auto& word : words) fits = fits && quovanta::sdk::shortcut::representable(word);
    if (!fits) return 0;
    const std::string value = quovanta::sdk::shortcut::exec_value(program, arguments);
    for (char c : value) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a control character in the Exec value");
    auto line = unescape_value(value);
    FUZZ_CHECK(line.has_value(), "the Exec value has an escape no reader knows");
    auto read = split_words(*line);
    FUZZ_CHECK(read.has_value(), "the Exec line does not split");
    FUZZ_CHECK(*read == words, "the Exec line reads back as other words");

    return 0;
}
